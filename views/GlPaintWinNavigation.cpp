// Mouse navigation of the view window (GTK thread).
#include <X11/cursorfont.h>

#include "views/GlPaintWin.h"
#include "views/math/Navigation.h"

int GlPaintWin::glPickNavFunction(int state) {
  // Returns 1 only when the chosen mode differs from the current one.
  const int mode = ChooseNavigationMode(unsigned(state), navigation_mode, views[current_view].is_2d);
  if (mode == navigation_mode) return 0;
  navigation_mode = mode;
  return 1;
}

void GlPaintWin::glNavigate(int x, int y) {
  // An unmoved mouse neither takes the lock nor changes the view.
  if (x == mouse_x && y == mouse_y) return;
  ViewLock lock(this);
  // NavigateView works on a plain copy of the atomic mode, which is then stored back.
  int mode = navigation_mode;
  NavigateView(views[current_view], mode, mouse_x, mouse_y, x, y, window_width, window_height);
  navigation_mode = mode;
  mouse_x = x;
  mouse_y = y;
}

void GlPaintWin::glExitNavigation() {
  navigation_mode = 0;
  glPaintUpdate();
  ChangeCursor(0, 0);
}

int GlPaintWin::HandleMouseEvent(int code, unsigned state, int x, int y) {
  switch (ClassifyMouseEvent(code, state, navigation_mode)) {
    case MouseStep::kStart:
      // The mode is reset first, so the pick always starts from no mode.
      navigation_mode = 0;
      glPickNavFunction(int(state));
      mouse_x = x;
      mouse_y = y;
      ChangeCursor(1, 0);
      return 1;
    case MouseStep::kDrag:
      glPickNavFunction(int(state));
      glNavigate(x, y);
      glPaintUpdate();
      return 1;
    case MouseStep::kFinish:
      // The last drag step is applied before navigation ends.
      glNavigate(x, y);
      glExitNavigation();
      return 0;
    case MouseStep::kIgnore:
      break;
  }
  return 0;
}

// The cursor is set on the root window. Each cursor is created once and then reused; busy takes
// precedence over navigating.
void GlPaintWin::ChangeCursor(int navigating, int busy) {
  if (display == nullptr) return;
  const Window root = DefaultRootWindow(display);
  if (busy) {
    if (busy_cursor_ == 0) busy_cursor_ = XCreateFontCursor(display, XC_watch);
    XDefineCursor(display, root, busy_cursor_);
  } else if (navigating) {
    if (hand_cursor_ == 0) hand_cursor_ = XCreateFontCursor(display, XC_hand2);
    XDefineCursor(display, root, hand_cursor_);
  } else {
    XUndefineCursor(display, root);
  }
  // Flushed so the cursor change is sent at once.
  XFlush(display);
}

void GlPaintWin::HandleMouseWheel(int state, int direction, int x, int y) {
  {
    ViewLock lock(this);
    // The wheel changes the record under the view lock, and the repaint is requested after it is
    // released.
    WheelView(views[current_view], unsigned(state), direction, x, y, window_width, window_height);
  }
  glPaintUpdate();
}

void GlPaintWin::GetViewOrigin(double* out) {
  ViewLock lock(this);
  ViewOrigin(views[current_view], out);
}
