#ifndef KORV_GUI_LOGIC_POINTCAPTURE_H_
#define KORV_GUI_LOGIC_POINTCAPTURE_H_

#include <string>

// What a left click captures in one window's view: with pick_mode n > 0, n
// points in content coordinates, one per click; with pick_mode -2 or -4, a
// rectangle of two corners in window pixels, after which the selection runs
// and pick_mode returns to 0. The entry at `count` is the moving point that
// follows the mouse. Each window has its own; GTK thread only.
struct PointCapture {
  static constexpr int kMaxPoints = 8;
  float points[kMaxPoints][2] = {};
  int count = 0;      // committed points
  int pick_mode = 0;  // 0 normal; > 0 points left to take; < 0 rectangle

  // What the window does after a point.
  struct Step {
    bool repaint = false;
    // The second corner was committed: run the rectangle selection with
    // this argument (the pick_mode after the corner, -1 or -3 + 1).
    bool select_rectangle = false;
    int select_arg = 0;
    std::string status;  // status-line text, empty for none
  };

  // Starts a capture of n points (n > 0, at most 8) or of a rectangle (n < 0).
  void Start(int mode);
  // A click (commit) or mouse motion at window pixel (x, y); (u, v) is the
  // same pixel in content coordinates, used when pick_mode > 0.
  Step OnPoint(int x, int y, double u, double v, bool commit);
  // Mouse motion moves the moving point only while something is captured.
  bool FollowsMouse() const { return pick_mode > 0 || (pick_mode != 0 && count > 0); }
};

#endif  // KORV_GUI_LOGIC_POINTCAPTURE_H_
