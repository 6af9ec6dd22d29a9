/*
 * Builds a PaintFrame snapshot from the current GL state and from the context's window, cursor and
 * keys, and fills its callbacks with lambdas that call GL or the photo drawing functions when a
 * painter runs them. Values copied here (render mode, viewport, sizes, window size, cursor, key
 * flags) stay fixed for the frame's life. The projection and model-view scale callbacks query GL
 * again on every call. The depth callbacks keep their stack in this object, so the frame and its
 * lambdas that capture this must not outlive it.
 */
#include "views/GlPaintFrame.h"

#include <GL/gl.h>
#include <GL/glu.h>
#include <X11/keysym.h>

#include <cmath>

#include "views/GLContext.h"
#include "views/PhotoTextures.h"

GlPaintFrame::GlPaintFrame(GLContext* context) : sink_(context) {
  frame.sink = &sink_;
  GLint mode = GL_RENDER;
  // A GL_SELECT render mode means this frame is a picking pass that glBeginSelection started, not
  // a drawn one.
  glGetIntegerv(GL_RENDER_MODE, &mode);
  frame.selecting = mode == GL_SELECT;
  glGetIntegerv(GL_VIEWPORT, frame.viewport);
  if (context) {
    // These pointers target the current view record and are rebound by glChangeView; a null
    // pointer leaves the frame's default size.
    if (context->camera_size) frame.camera_size = static_cast<float>(*context->camera_size);
    if (context->point_size) frame.point_size = static_cast<float>(*context->point_size);
    if (context->display && context->window) {
      Window root;
      int x, y;
      unsigned width = 0, height = 0, border, depth;
      // When the query fails, the frame keeps its default window size.
      if (XGetGeometry(context->display, context->window, &root, &x, &y, &width, &height, &border, &depth)) {
        frame.window_width = static_cast<int>(width);
        frame.window_height = static_cast<int>(height);
      }
      context->GetCursorWinPos(frame.cursor_window[0], frame.cursor_window[1]);
      float xy[2] = {0, 0};
      context->glGetCursorPos(xy);
      frame.cursor_photo[0] = xy[0];
      frame.cursor_photo[1] = xy[1];
      frame.ctrl_held = context->GetKeyPressed(XK_Control_L);
      frame.shift_held = context->GetKeyPressed(XK_Shift_L);
      // Both keysyms are tested so that the flag is set whichever case the key reports.
      frame.c_held = context->GetKeyPressed(XK_c) || context->GetKeyPressed(XK_C);
    }
  }
  frame.draw_camera = [](BasicImage& photo, int textured, int highlight, int selecting) {
    photo_gl::glDrawCameraEX(photo, textured, highlight, selecting);
  };
  frame.draw_image = [](BasicImage& photo) { photo_gl::glPaintImage(photo); };
  frame.draw_features = [](BasicImage& photo) { photo_gl::glPaintFeature2D(photo); };
  frame.draw_thumbnail = [](BasicImage& photo) { photo_gl::glPaintThumbnailC(photo); };
  frame.project = [](const double xyz[3], double window[3]) {
    GLdouble model[16], projection[16];
    GLint viewport[4];
    glGetDoublev(GL_MODELVIEW_MATRIX, model);
    glGetDoublev(GL_PROJECTION_MATRIX, projection);
    glGetIntegerv(GL_VIEWPORT, viewport);
    return gluProject(xyz[0], xyz[1], xyz[2], model, projection, viewport, &window[0], &window[1], &window[2]) ==
           GL_TRUE;
  };
  frame.model_view_scale = [] {
    GLdouble m[16];
    glGetDoublev(GL_MODELVIEW_MATRIX, m);
    // Length of the first row of the upper 3x3 block (m[0], m[4], m[8] in column-major order),
    // i.e. the model-view scale along x. For example, it is 2 after glScaled(2, 2, 2), whatever
    // rotation follows.
    return std::sqrt(m[0] * m[0] + m[4] * m[4] + m[8] * m[8]);
  };
  // Saves the current depth function on a stack before switching to GL_LEQUAL, so pop_depth can
  // restore it; pushes and pops must pair in LIFO order.
  frame.push_depth_lequal = [this] {
    GLint function = GL_LESS;
    glGetIntegerv(GL_DEPTH_FUNC, &function);
    depth_functions_.push_back(function);
    glDepthFunc(GL_LEQUAL);
  };
  frame.pop_depth = [this] {
    // An unmatched pop is ignored rather than reading an empty stack.
    if (depth_functions_.empty()) return;
    glDepthFunc(static_cast<GLenum>(depth_functions_.back()));
    depth_functions_.pop_back();
  };
}
