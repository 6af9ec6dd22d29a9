// The frame a painter draws in: the drawing sink and what the painters ask
// of the view (selection pass, glyph sizes, window size, zoom, cursor, keys,
// projection with the matrices in force). The paint loop and the picking
// passes fill one per frame on their thread from the GL state; tests fill
// one by hand around a DrawRecorder, so the painters run without a display.
//
// One frame is current per thread (Scope). Painters read it and never keep
// it beyond the call.
#ifndef KORV_VIEWS_PAINT_PAINTFRAME_H_
#define KORV_VIEWS_PAINT_PAINTFRAME_H_

#include <functional>

#include "views/math/DrawSink.h"

class BasicImage;

struct PaintFrame {
  DrawSink* sink = nullptr;
  int selecting = 0;        // a GL_SELECT pass
  float camera_size = 1;    // the view's glyph scales
  float point_size = 1;
  int window_width = 0;     // size of the view's window, pixels
  int window_height = 0;
  int viewport[4] = {0, 0, 0, 0};  // in the selection pass, the pick rectangle
  double cursor_window[2] = {0, 0};  // pointer in GL window coordinates (y up)
  double cursor_photo[2] = {0, 0};   // pointer in photo pixels of the photo view
  int ctrl_held = 0;        // left Control, left Shift and 'C' held now
  int shift_held = 0;
  int c_held = 0;

  // Window coordinates of a point under the matrices in force now; false
  // when it cannot be projected. Null: nothing projects.
  std::function<bool(const double xyz[3], double window[3])> project;
  // Length of the first row of the model-view matrix in force now (its scale).
  std::function<double()> model_view_scale;
  // Depth test function: push sets LEQUAL, pop restores the saved one.
  std::function<void()> push_depth_lequal;
  std::function<void()> pop_depth;
  // The photo's glyphs and pictures, drawn by the photo's own painters.
  std::function<void(BasicImage&, int textured, int highlight, int selecting)> draw_camera;
  std::function<void(BasicImage&)> draw_image;
  std::function<void(BasicImage&)> draw_features;
  std::function<void(BasicImage&)> draw_thumbnail;  // in the unit square

  static PaintFrame* Current();

  // Makes a frame current on this thread for its lifetime.
  class Scope {
   public:
    explicit Scope(PaintFrame& frame);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    PaintFrame* previous_;
  };

  // Helpers that tolerate a missing hook.
  bool Project(const double xyz[3], double window[3]) const { return project && project(xyz, window); }
  double ModelViewScale() const { return model_view_scale ? model_view_scale() : 1.0; }
  void PushDepthLequal() const { if (push_depth_lequal) push_depth_lequal(); }
  void PopDepth() const { if (pop_depth) pop_depth(); }
  void DrawCamera(BasicImage& photo, int textured, int highlight, int select) const {
    if (draw_camera) draw_camera(photo, textured, highlight, select);
  }
  void DrawImage(BasicImage& photo) const { if (draw_image) draw_image(photo); }
  void DrawFeatures(BasicImage& photo) const { if (draw_features) draw_features(photo); }
  void DrawThumbnail(BasicImage& photo) const { if (draw_thumbnail) draw_thumbnail(photo); }
  // Strictly inside the viewport.
  bool InViewport(double x, double y) const {
    return x > viewport[0] && x < viewport[0] + viewport[2] && y > viewport[1] && y < viewport[1] + viewport[3];
  }
};

#endif  // KORV_VIEWS_PAINT_PAINTFRAME_H_
