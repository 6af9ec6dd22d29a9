// The view window's records, projection, frame bracket, picking pass and
// title.
#include "views/GlPaintWin.h"

#include <GL/glu.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "views/math/LockOrder.h"
#include "views/math/Quaternion.h"

namespace {

// tan 25 degrees: the window height spans 50 degrees at this distance per
// half-height, so content at z = 0 keeps its pixel size in perspective.
const double kTanHalfFieldOfView = 0.4663076581549986;

}  // namespace

// The mutex is locked first and the lock-order check entered after it; on destruction the check is
// left before the guard unlocks.
GlPaintWin::ViewLock::ViewLock(GlPaintWin* window) : guard_(window->view_mutex) { lock_order::EnterViewLock(); }

GlPaintWin::ViewLock::~ViewLock() { lock_order::LeaveViewLock(); }

// Passing 0 means no private window: the window is later made by CreateChildWindow.
GlPaintWin::GlPaintWin(int view_count)
    : GLContext(0),
      mouse_x(0),
      mouse_y(0),
      window_width(0),
      window_height(0),
      navigation_mode(0),
      current_view(0),
      previous_view(0),
      camera_quaternion{1, 0, 0, 0},
      selection_rect{0, 0, 0, 0},
      selection_pending(0),
      text_scale(40.0f),
      dark_background(0),
      vision_flip(1),
      perspective(0),
      perspective_3d(0),
      record_list(0),
      list_enabled(0),
      list_id(0),
      repaint_state(0),
      view_count_(std::max(view_count, 1)) {
  // The count is clamped to at least 1, so views[0] exists even for a count of 0 or less.
  views = new GlTransform[view_count_];
  // An empty, -1 terminated pick list, so GetSelectionCount gives 0 before any selection pass.
  selection_names[0] = -1;
}

GlPaintWin::~GlPaintWin() {
  // The paint thread reads this object; it must have been stopped by the
  // owner before the owner's own parts went away.
  assert(!paint_thread_.joinable() && "paint thread still running");
  // In builds without asserts this still asks a running paint thread to exit and joins it.
  StopPaintThread();
  delete[] views;
  // Deleting the display list needs the context current; Helper locks and makes it current unless
  // this thread already has it.
  if (list_id && gl_context) {
    GLContext::Helper current(this);
    glDeleteLists(list_id, 1);
  }
  // The cursors exist only once ChangeCursor has created them, and they are freed on the same
  // display.
  if (display) {
    if (hand_cursor_) XFreeCursor(display, hand_cursor_);
    if (busy_cursor_) XFreeCursor(display, busy_cursor_);
  }
}

// ------------------------------------------------------------- view records

void GlPaintWin::glChangeView(int index, int is_2d) {
  ViewLock lock(this);
  // previous_view changes only on a real switch, so reselecting the current view keeps the earlier
  // one; an is_2d of -1 leaves the flag as it was.
  if (index != current_view) previous_view = current_view;
  current_view = index;
  if (is_2d != -1) views[index].is_2d = is_2d;
  // With lists enabled, switching views makes the next frame record a fresh display list.
  if (list_enabled) record_list = 1;
  // GlPaintFrame reads the sizes through these pointers, so they must follow the current record.
  camera_size = &views[index].camera_size;
  point_size = &views[index].point_size;
}

void GlPaintWin::glLinkView(int a, int b) {
  if (a != current_view && b != current_view) return;
  // Copies from whichever index is current to the other; for example, with a=1, b=3 and current 3,
  // record 3 is copied over record 1. When neither index is current, nothing happens.
  const int from = a == current_view ? a : b, to = from == a ? b : a;
  const double kept = views[to].point_size;
  views[to] = views[from];
  // The target keeps its own point size; everything else is taken from the current view.
  views[to].point_size = kept;
}

void GlPaintWin::glSetViewSize(int width, int height) {
  views[current_view].content_width = width;
  views[current_view].content_height = height;
}

void GlPaintWin::InitializeView2D(int count, const int* indices) {
  for (int k = 0; k < count; ++k) views[indices[k]].is_2d = 1;
}

void GlPaintWin::ResetTransformNames(int count) {
  // Clamped to the array size; an empty name makes glPaintText draw no title.
  for (int k = 0; k < std::min(count, view_count_); ++k) views[k].name[0] = 0;
}

void GlPaintWin::glSetZoom(double zoom) {
  ViewLock lock(this);
  SetViewZoom(views[current_view], zoom, window_width, window_height);
}

void GlPaintWin::glSetZoomRatio(double ratio) {
  ViewLock lock(this);
  ScaleView(views[current_view], ratio);
}

void GlPaintWin::glResetCoordinate(int type) {
  int idle = 0;
  // The swap happens only when idle, so a pending exit request (-1) is never overwritten by a
  // redraw request.
  repaint_state.compare_exchange_strong(idle, 1);
  {
    ViewLock lock(this);
    ResetView(views[current_view], type, camera_quaternion);
  }
  // Cleared after the view lock is released.
  navigation_mode = 0;
}

void GlPaintWin::SetCameraView(double (*rotation)[3], int variant) {
  CameraViewQuaternion(rotation, variant, camera_quaternion);
}

// ------------------------------------------------------------- window and projection

int GlPaintWin::CreateChildWindow(Window parent, int x, int y, int width, int height, long event_mask) {
  // Needs the visual and colormap that glPrepareContext set up.
  if (display == nullptr || visual_info == nullptr) return 0;
  XSetWindowAttributes attributes = {};
  attributes.colormap = colormap;
  attributes.event_mask = event_mask;
  XErrorTrap trap(display);
  const Window made = XCreateWindow(display, parent, x, y, width, height, 0, visual_info->depth, InputOutput,
                                    visual_info->visual, CWColormap | CWEventMask, &attributes);
  // Errors() waits for the server's reply, so a failed creation is seen here and `window` keeps
  // its old value.
  if (trap.Errors()) return 0;
  window = made;
  return 1;
}

// Multiplies onto the current projection matrix. Callers first load the identity or a pick matrix.
void GlPaintWin::glChooseProjection() {
  const double w = window_width, h = window_height;
  if (perspective == 1) {
    // Distance at which the window height spans the field of view. For example, h = 600 gives d =
    // 300 / 0.4663 ≈ 643, a near plane of about 64 and a far plane of about 6434; content at z = 0
    // then keeps one unit per pixel.
    const double d = (h / 2) / kTanHalfFieldOfView;
    gluPerspective(50, float(w) / float(h), 0.1 * d, 10 * d);
    glTranslated(0, 0, -d);
  } else {
    // Centred on the window with one unit per pixel; the depth range of ±2000 holds the dolly
    // cross drawn at z = ±2000.
    glOrtho(-w / 2, w / 2, -h / 2, h / 2, -2000, 2000);
  }
}

namespace {

// Leaves width and height unchanged when there is no window or the query fails.
int ReadWindowSize(Display* display, Window window, int* width, int* height) {
  if (display == nullptr || window == 0) return 0;
  Window root;
  int x, y;
  unsigned w, h, border, depth;
  XErrorTrap trap(display);
  if (!XGetGeometry(display, window, &root, &x, &y, &w, &h, &border, &depth) || trap.Errors()) return 0;
  *width = int(w);
  *height = int(h);
  return 1;
}

}  // namespace

void GlPaintWin::glResizeWindow() {
  {
    // The size is read and the projection rebuilt under the context lock, so no frame is mid-draw
    // while the viewport changes.
    GLContext::Helper current(this);
    ReadWindowSize(display, window, &window_width, &window_height);
    if (gl_context) {
      glViewport(0, 0, window_width, window_height);
      glMatrixMode(GL_PROJECTION);
      glLoadIdentity();
      glChooseProjection();
      glMatrixMode(GL_MODELVIEW);
    }
  }
  // The redraw is requested after the lock is released and only when idle, as in
  // glResetCoordinate.
  int idle = 0;
  repaint_state.compare_exchange_strong(idle, 1);
}

void GlPaintWin::glResizeWindowGDI() {
  // Never blocks: when the paint thread holds the lock for a frame, neither the size nor the
  // projection is updated.
  if (!mutex.try_lock()) return;
  ReadWindowSize(display, window, &window_width, &window_height);
  if (gl_context) {
    // The context is made current only when needed and released afterwards, so it is current only
    // while the lock is held.
    const bool was_current = glXGetCurrentContext() == gl_context;
    if (!was_current) glXMakeCurrent(display, window, gl_context);
    glViewport(0, 0, window_width, window_height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // Top-left origin: y = 0 maps to the top edge and y = window_height to the bottom.
    glOrtho(0, window_width, window_height, 0, -1000, 2000);
    glMatrixMode(GL_MODELVIEW);
    if (!was_current) glXMakeCurrent(display, None, nullptr);
  }
  mutex.unlock();
}

// glBeginPaint calls this every frame, so the window is resized only when the mode actually
// changes.
void GlPaintWin::SetPerspectiveView(int on) {
  if (on == perspective) return;
  perspective = on;
  glResizeWindow();
}

// Locked because the GTK thread changes the view records. The matrix applies first, then the scale
// (z scaled by z_scale too), then the translation.
void GlPaintWin::glCoordTransform() {
  ViewLock lock(this);
  const GlTransform& view = views[current_view];
  glTranslated(view.translation[0], view.translation[1], view.translation[2]);
  glScaled(view.zoom, view.zoom, view.z_scale * view.zoom);
  glMultMatrixd(view.matrix);
}

void GlPaintWin::glCoordTransformVision3D() {
  // A half turn about X maps y to -y and z to -z.
  if (vision_flip || views[current_view].is_2d) glRotatef(180, 1, 0, 0);
}

// glUnCenterView undoes this shift. For example, 640 x 480 content moves by (-320, -240), which
// puts its centre at the origin.
void GlPaintWin::glCenterView() {
  const GlTransform& view = views[current_view];
  glTranslatef(-float(view.content_width) / 2, -float(view.content_height) / 2, 0);
}

void GlPaintWin::glUnCenterView() {
  const GlTransform& view = views[current_view];
  glTranslatef(float(view.content_width) / 2, float(view.content_height) / 2, 0);
}

// Always clears to white, whatever dark_background says, and resets only the model-view matrix.
void GlPaintWin::glResetRC() {
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glClearColor(1, 1, 1, 1);
  glClearDepth(1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void GlPaintWin::glReadBuffer(unsigned buffer, unsigned char* pixels, int alignment) {
  ::glReadBuffer(buffer);
  glPixelStorei(GL_PACK_ALIGNMENT, alignment);
  // Reads the whole window. Rows are padded to `alignment`: at width 101 and alignment 4, each row
  // takes 304 bytes instead of 303, and `pixels` must hold that many per row. Alignment 4 reads
  // BGR order, any other alignment RGB. Afterwards the pack alignment is set to 1.
  glReadPixels(0, 0, window_width, window_height, alignment == 4 ? GL_BGR : GL_RGB, GL_UNSIGNED_BYTE, pixels);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
}

// ------------------------------------------------------------- frames

void GlPaintWin::glBeginPaint() {
  // Perspective is used only when perspective_3d is set and the view is 3D. A change runs
  // glResizeWindow, which takes the lock itself, before this frame locks.
  SetPerspectiveView(perspective_3d ? !views[current_view].is_2d : 0);
  ActivateContext();
  // The lock is held even here, so glEndPaint must still be called to release it.
  if (gl_context == nullptr) return;  // locked only: nothing to draw with
  if (selection_pending) glBeginSelection();
  if (dark_background)
    glClearColor(0, 0, 0, 1);
  else
    glClearColor(1, 1, 1, 1);
  glClearDepth(1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();

  // Copied under the view lock so that the GTK thread cannot change them mid-read; the terminator
  // guards against a name that fills the whole array.
  char title[sizeof(views[0].name)];
  double matrix[16];
  {
    ViewLock lock(this);
    std::memcpy(title, views[current_view].name, sizeof(title));
    std::memcpy(matrix, views[current_view].matrix, sizeof(matrix));
  }
  title[sizeof(title) - 1] = 0;
  // Read once, since the GTK thread may change the atomic mode during the frame.
  const int mode = navigation_mode;
  // Axes 20 units long: red along x, blue along z, green along y.
  if (mode >= 4 && mode <= 9) {
    // The model's axes while rotating.
    glPushMatrix();
    glMultMatrixd(matrix);
    glLineWidth(3);
    glBegin(GL_LINES);
    glColor3f(1, 0, 0);
    glVertex3f(0, 0, 0);
    glVertex3f(20, 0, 0);
    glColor3f(0, 0, 1);
    glVertex3f(0, 0, 0);
    glVertex3f(0, 0, 20);
    glColor3f(0, 1, 0);
    glVertex3f(0, 0, 0);
    glVertex3f(0, 20, 0);
    glEnd();
    glLineWidth(1);
    glPopMatrix();
  } else if (mode == 2) {
    // The dolly cross: lines converging on the far centre.
    glLineWidth(11);
    glBegin(GL_LINES);
    const float ends[4][3] = {{-50, 0, 1}, {50, 0, 1}, {0, -50, 0}, {0, 50, 0}};
    for (const float* e : ends) {
      // The third value picks the colour: 1 gives red (the horizontal pair), 0 gives green (the
      // vertical pair). Each line runs from z = -2000 to a black end at the centre at z = 2000.
      glColor3f(e[2], 1 - e[2], 0);
      glVertex3f(e[0], e[1], -2000);
      glColor3f(0, 0, 0);
      glVertex3f(0, 0, 2000);
    }
    glEnd();
    glLineWidth(1);
  }
  // The title is drawn before the view transform and before recording starts, so it stays out of
  // the display list.
  glPaintText(title, true, 0);
  glCoordTransform();
  if (record_list) {
    // One list id is made and then reused; compile-and-execute draws the frame while it records
    // it.
    if (list_id == 0) list_id = glGenLists(1);
    glNewList(list_id, GL_COMPILE_AND_EXECUTE);
  }
}

void GlPaintWin::glEndPaint() {
  // Without a GL context only the unlock is done, which balances ActivateContext.
  if (gl_context) {
    // The selection pass and the list end while the context is still current, before
    // DeactiveContext releases it.
    if (selection_pending) glEndSelection();
    if (record_list) {
      glEndList();
      record_list = 0;
    }
  }
  DeactiveContext();
}

void GlPaintWin::glShowFrame() {
  if (gl_context == nullptr) return;
  glFlush();
  glFinish();
  // A selection pass is never swapped, so the screen keeps the previous frame.
  if (!selection_pending) glXSwapBuffers(display, window);
}

void GlPaintWin::glBeginSelection() {
  // selection_names serves as GL's select buffer, with kSelectionBufferSize entries.
  glSelectBuffer(kSelectionBufferSize, reinterpret_cast<GLuint*>(selection_names));
  glRenderMode(GL_SELECT);
  glInitNames();
  // Keeps the name stack non-empty, so a painter's LoadName has an entry to replace.
  glPushName(~0u);
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  const double x = selection_rect[0], y = selection_rect[1], w = selection_rect[2], h = selection_rect[3];
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  // The y value is flipped because selection_rect has a top-left origin. With viewport height 600,
  // y = 100 and h = 50, the centre is 600 - 100 - 25 = 475. A negative width still centres
  // correctly: x = 200, w = -40 gives 180.
  gluPickMatrix(x + w / 2, viewport[3] - y - h / 2, std::fabs(w), std::fabs(h), viewport);
  // The same projection as a drawn frame, so picks match what was shown.
  glChooseProjection();
  glMatrixMode(GL_MODELVIEW);
}

void GlPaintWin::glEndSelection() {
  if (!selection_pending) return;
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  // Leaving GL_SELECT returns the hit count.
  const int hits = glRenderMode(GL_RENDER);
  // Reads the hit records from selection_names and writes the picked names back into the same
  // array.
  OrderSelectionHits(reinterpret_cast<const unsigned*>(selection_names), hits, selection_names);
  selection_pending = 0;
  // Drops any GL error left by the pass, so that later frames do not find it.
  ClearGLErrors();
}

int GlPaintWin::GetSelectionCount() {
  // Counts up to the first negative entry, or the whole buffer when no terminator is present.
  int count = 0;
  while (count < kSelectionBufferSize && selection_names[count] >= 0) ++count;
  return count;
}

void GlPaintWin::glPaintText(const char* text, bool colour, int corner) {
  if (text == nullptr || text[0] == 0) return;
  // Compares at most 255 characters. The width is measured only when the title changes.
  if (std::strncmp(text, last_title_, sizeof(last_title_) - 1) != 0) {
    std::strncpy(last_title_, text, sizeof(last_title_) - 1);
    last_title_[sizeof(last_title_) - 1] = 0;
    last_title_length_ = int(std::strlen(last_title_));
    last_title_width_ = font ? XTextWidth(font, last_title_, last_title_length_) : 0;
    // Each new title swaps the shade between 0.65 and 0.75, which makes a title change visible.
    title_green_ = 1.4f - title_green_;
  }
  // A title is no pickable object: a selection pass skips it.
  if (font_list_base == 0 || gl_context == nullptr || selection_pending) return;
  if (colour) {
    if (corner)
      glColor3f(0, 0.3f, 0);
    else
      glColor3f(0.1f, title_green_, 0.1f);
  }
  // Glyph bitmaps are neither moved nor scaled by the model-view matrix:
  // the raster position is set in window pixels (origin bottom left).
  glPushMatrix();
  // In a corner, the title is right-aligned 5 pixels from the bottom-right. Otherwise it is
  // centred, text_scale pixels below the top: with a height of 600 and a scale of 40, at y = 560.
  if (corner)
    glWindowPos2d(window_width - last_title_width_ - 5, 5);
  else
    glWindowPos2d((window_width - last_title_width_) / 2.0, window_height - text_scale);
  glPaintText2(last_title_, last_title_length_);
  glPopMatrix();
}
