#ifndef KORV_VIEWS_MATH_NAVIGATION_H_
#define KORV_VIEWS_MATH_NAVIGATION_H_

#include "views/math/GlTransform.h"

// Mouse navigation of a view as plain arithmetic on its GlTransform. Pointer
// positions are window pixels, origin top left; modifier states use the X
// bit values below.

enum NavigationModifier : unsigned {
  kNavShift = 1,
  kNavControl = 4,
  kNavAlt = 8,  // Mod1
  kNavLeftButton = 0x100,
  kNavRightButton = 0x400,
};

// Event codes: X event type + 256 x button.
enum NavigationEventCode {
  kNavMotion = 6,
  kNavLeftPress = 260,
  kNavLeftRelease = 261,
  kNavRightPress = 772,
  kNavRightRelease = 773,
};

enum NavigationMode {
  kNavNone = 0,
  kNavPan = 1,
  kNavDolly = 2,
  kNavZoom = 3,
  kNavRoll = 4,
  kNavTrackball = 5,
  kNavTurnModelY = 6,
  kNavAxisPending = 7,  // becomes 8 or 9 at the first step
  kNavTurnScreenY = 8,
  kNavTurnScreenX = 9,
};

// The mode a drag with this state asks for. A right drag in a 3D view:
// SHIFT dolly, both buttons turn, CTRL axis rotation (an axis once chosen
// stays for the drag), else trackball. Otherwise CTRL roll, SHIFT zoom,
// else pan.
int ChooseNavigationMode(unsigned state, int current_mode, int is_2d);

// What a button or motion event means for navigation.
enum class MouseStep {
  kIgnore,  // not navigation
  kStart,   // a press: choose a provisional mode and anchor the pointer
  kDrag,    // the drag goes on: re-choose the mode, apply a step
  kFinish,  // the last navigation button went up: last step, then stop
};
MouseStep ClassifyMouseEvent(int code, unsigned state, int navigation_mode);

// Applies the move from (from_x, from_y) to (to_x, to_y) in the given mode
// to the view; mode 7 turns into 8 or 9 here. Nothing for an unmoved
// pointer, mode 0, or a rotation whose direction is undefined (a roll
// through the exact centre, a window without size).
void NavigateView(GlTransform& view, int& mode, int from_x, int from_y, int to_x, int to_y, int window_width,
                  int window_height);

// One wheel step: SHIFT or ALT scales point_size, CTRL camera_size, by 1.2;
// otherwise zoom, about the pointer in a 2D view when it lies inside the
// window, else about the window centre.
void WheelView(GlTransform& view, unsigned state, int direction, int x, int y, int window_width, int window_height);

// The model point that lies at the eye origin.
void ViewOrigin(const GlTransform& view, double out[3]);

// Depth of the trackball surface under a normalised pointer: a sphere of
// radius 0.9 joined at d^2 = 0.45 to a hyperbolic sheet.
double TrackballDepth(double u, double v);

#endif  // KORV_VIEWS_MATH_NAVIGATION_H_
