#include "views/GLContext.h"

#include <GL/glu.h>
#include <X11/XKBlib.h>

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "foundation/GlobalTasks.h"
#include "views/math/LockOrder.h"
#include "views/math/PickGeometry.h"

namespace {

// The trap of the calling thread, innermost first.
thread_local XErrorTrap* current_trap = nullptr;

// Set only while ProbeAtStartup runs, before any other thread exists.
bool probing_at_startup = false;

// Messages of the set-up go to standard output: the log may not exist yet.
void PrintSetup(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

}  // namespace

// ------------------------------------------------------------- X errors

int HandleXError(Display* display, XErrorEvent* error) {
  char text[256] = {};
  XGetErrorText(display, error->error_code, text, sizeof(text) - 1);
  GlobalTasks::GlobalPrintFormated("ERROR: X error %s (request %d.%d, resource 0x%lx)\r\n", text,
                                   int(error->request_code), int(error->minor_code), error->resourceid);
  if (XErrorTrap* trap = current_trap) {
    ++trap->errors_;
    trap->last_code_ = error->error_code;
  }
  return 0;
}

void InstallXErrorHandler() {
  // Xlib's default handler ends the process, which a late request to a
  // closed window or a refused GLX context must not do.
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(HandleXError); });
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(current_trap) {
  InstallXErrorHandler();
  current_trap = this;
}

XErrorTrap::~XErrorTrap() {
  if (display_) XSync(display_, False);
  current_trap = outer_;
}

int XErrorTrap::Errors() {
  if (display_) XSync(display_, False);
  return errors_;
}

// ------------------------------------------------------------- life cycle

GLContext::GLContext(int private_window)
    : display(nullptr),
      visual_info(nullptr),
      window(0),
      colormap(0),
      gl_context(nullptr),
      font(nullptr),
      font_list_base(0),
      camera_size(nullptr),
      point_size(nullptr),
      private_window(0) {
  InstallXErrorHandler();
  if (private_window) CreatePrivateWindowGL();
}

GLContext::~GLContext() {
  if (display) {
    if (gl_context) glXDestroyContext(display, gl_context);
    if (font) XFreeFont(display, font);
    if (colormap) XFreeColormap(display, colormap);
    if (private_window == 1 && window) XDestroyWindow(display, window);
  }
  if (visual_info) XFree(visual_info);
  font = nullptr;
  gl_context = nullptr;
  window = 0;
  if (fallback_display_) XCloseDisplay(fallback_display_);
  if (own_display_) XCloseDisplay(own_display_);
}

int GLContext::ProbeAtStartup() {
  probing_at_startup = true;
  int usable = 0;
  {
    GLContext probe(1);
    usable = probe.context_made_;
  }
  probing_at_startup = false;
  return usable;
}

// ------------------------------------------------------------- set-up

namespace {

XVisualInfo* ChooseVisual(Display* display, int double_buffered) {
  int attributes[] = {GLX_RGBA, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_DEPTH_SIZE,
                      double_buffered ? 16 : 0, None, None};
  if (double_buffered) attributes[9] = GLX_DOUBLEBUFFER;
  return glXChooseVisual(display, DefaultScreen(display), attributes);
}

// A context the server refused (an X error, e.g. BadValue for indirect
// rendering on a server without it) is destroyed: null.
GLXContext CreateDirectContext(Display* display, XVisualInfo* visual) {
  XErrorTrap trap(display);
  GLXContext context = glXCreateContext(display, visual, nullptr, True);
  if (trap.Errors() && context) {
    glXDestroyContext(display, context);
    context = nullptr;
  }
  return context;
}

}  // namespace

void GLContext::glPrepareContext(Display* d, int double_buffered, int) {
  display = d;
  if (display == nullptr) return;
  visual_info = ChooseVisual(display, double_buffered);
  if (visual_info == nullptr) {
    if (probing_at_startup) {
      // Indirect rendering must be chosen for the whole process before any
      // thread or other context exists; the start-up probe is that moment.
      PrintSetup("setenv LIBGL_ALWAYS_INDIRECT=yes\r\n");
      setenv("LIBGL_ALWAYS_INDIRECT", "yes", 1);
      fallback_display_ = XOpenDisplay(nullptr);
      if (fallback_display_) {
        display = fallback_display_;
        visual_info = ChooseVisual(display, double_buffered);
      }
    } else {
      // Changing the environment now would race with the threads that read
      // it; only the start-up probe switches to indirect rendering.
      GlobalTasks::GlobalPrintFormated("ERROR: no GLX visual on this display\r\n");
    }
  }
  if (visual_info == nullptr) {
    PrintSetup("ERROR: glXChooseVisual returns NULL\r\n");
    return;
  }
  colormap = XCreateColormap(display, RootWindow(display, visual_info->screen), visual_info->visual, AllocNone);
}

int GLContext::glCreateRC(bool, bool enable_text) {
  if (window == 0 || visual_info == nullptr) return 0;
  gl_context = CreateDirectContext(display, visual_info);
  if (gl_context == nullptr) return 0;
  glXMakeCurrent(display, window, gl_context);
  glEnable(GL_DEPTH_TEST);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glFrontFace(GL_CCW);
  glEnable(GL_NORMALIZE);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_DECAL);
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, max_viewport);
  if (enable_text) glEnableText();
  glXMakeCurrent(display, None, nullptr);
  return gl_context != nullptr;
}

void GLContext::CreatePrivateWindow() {
  own_display_ = XOpenDisplay(nullptr);
  if (own_display_ == nullptr) return;
  glPrepareContext(own_display_, 0, 0);
  if (visual_info == nullptr) return;
  XSetWindowAttributes attributes = {};
  attributes.event_mask = 0;
  attributes.colormap = colormap;
  XErrorTrap trap(display);
  Window made = XCreateWindow(display, RootWindow(display, visual_info->screen), 0, 0, 100, 100, 0,
                              visual_info->depth, InputOutput, visual_info->visual, CWColormap | CWEventMask,
                              &attributes);
  if (trap.Errors() == 0) window = made;
}

void GLContext::CreatePrivateWindowGL() {
  CreatePrivateWindow();
  if (window == 0) return;
  gl_context = CreateDirectContext(display, visual_info);
  context_made_ = gl_context != nullptr;
  if (gl_context && !glXIsDirect(display, gl_context)) {
    PrintSetup("Indirect OpenGL Context; Brinvex must enable CUDA.\r\n");
    glXDestroyContext(display, gl_context);
    gl_context = nullptr;
  }
  private_window = 1;
}

void GLContext::DestroyPrivateWindow() {
  if (window) XDestroyWindow(display, window);
}

// ------------------------------------------------------------- lock

void GLContext::ActivateContext() {
  assert(lock_order::ContextLockAllowed() && "context lock taken while holding a view lock");
  mutex.lock();
  if (gl_context) glXMakeCurrent(display, window, gl_context);
}

void GLContext::DeactiveContext() {
  // Released before unlocking: the next holder may make it current at once.
  if (gl_context) glXMakeCurrent(display, None, nullptr);
  mutex.unlock();
}

GLContext::Helper::Helper(GLContext* context) : held_(nullptr) {
  if (context == nullptr) return;
  if (context->gl_context && glXGetCurrentContext() == context->gl_context) return;
  context->ActivateContext();
  held_ = context;
}

GLContext::Helper::~Helper() {
  if (held_) held_->DeactiveContext();
}

// ------------------------------------------------------------- text, cursor, keys

void GLContext::ClearGLErrors() {
  // Bounded: without a current context glGetError may not settle.
  for (int k = 0; k < 64 && glGetError() != GL_NO_ERROR; ++k) {
  }
}

void GLContext::glEnableText() {
  // After the two Arial names: the first font of the pattern of every font
  // may have no Latin glyphs (xfonts-base's Arabic Newspaper comes first),
  // so Latin-1 fonts of a definite pixel size go before it, sans-serif
  // first; a scalable font matches them at that size, never at size 0.
  // "fixed" is built into every X server.
  static const char* const kFonts[] = {"-*-arial-medium-r-normal-*-20-*-*-*-p-*-*-*",
                                       "-*-arial-*-*-*-*-*-*-*-*-*-*-*-*",
                                       "-*-helvetica-medium-r-normal-*-20-*-*-*-p-*-iso8859-1",
                                       "-*-*-medium-r-normal-sans-20-*-*-*-p-*-iso8859-1",
                                       "-*-*-medium-r-normal-*-20-*-*-*-*-*-iso8859-1",
                                       "fixed",
                                       "-*-*-*-*-*-*-*-*-*-*-*-*-*-*"};
  for (const char* name : kFonts) {
    font = XLoadQueryFont(display, name);
    if (font) break;
  }
  if (font == nullptr) return;
  const int first = font->min_char_or_byte2, last = font->max_char_or_byte2;
  font_list_base = glGenLists(last + 1);
  if (font_list_base == 0) return;
  glXUseXFont(font->fid, first, last - first + 1, font_list_base + first);
  // Mesa compiles a glyph without ink (the space) into a list that does
  // not move the raster position, so words would run together: such
  // glyphs get a blank bitmap that advances by the glyph's width. Row 0 of
  // the font holds the single-byte characters only when its first row is 0.
  if (font->min_byte1 == 0) {
    static const GLubyte kBlank[4] = {};
    for (int c = first; c <= last; ++c) {
      const XCharStruct& glyph = font->per_char ? font->per_char[c - first] : font->max_bounds;
      if (glyph.rbearing > glyph.lbearing && glyph.ascent + glyph.descent > 0) continue;
      glNewList(font_list_base + c, GL_COMPILE);
      glBitmap(1, 1, 0, 0, glyph.width, 0, kBlank);
      glEndList();
    }
  }
  glCullFace(GL_BACK);
  glHint(GL_LINE_SMOOTH_HINT, GL_NICEST);
  glDisable(GL_MULTISAMPLE);
  // Mesa's glXUseXFont leaves GL_OUT_OF_MEMORY pending from the glyphs
  // without ink; it must not be blamed on the next caller.
  ClearGLErrors();
}

void GLContext::glPaintText2(const char* text, int length) {
  if (font_list_base == 0 || text == nullptr || length <= 0) return;
  glEnable(GL_MULTISAMPLE);
  glPushMatrix();
  glListBase(font_list_base);
  glCallLists(length, GL_UNSIGNED_BYTE, text);
  glPopMatrix();
  glDisable(GL_MULTISAMPLE);
  glListBase(0);
}

void GLContext::glSetAlphaBlend(float alpha) {
  if (alpha > 0) {
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    glColor4f(1, 1, 1, alpha);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  } else {
    glDisable(GL_BLEND);
    glEnable(GL_DEPTH_TEST);
  }
}

float GLContext::glGetCurrentZoom() {
  double m[16];
  glGetDoublev(GL_MODELVIEW_MATRIX, m);
  return float(std::sqrt(m[0] * m[0] + m[4] * m[4] + m[8] * m[8]));
}

namespace {

// Pointer position in the window, origin top left; 0 without one.
int QueryPointer(Display* display, Window window, int* x, int* y) {
  if (display == nullptr || window == 0) return 0;
  Window root, child;
  int root_x, root_y;
  unsigned mask;
  return XQueryPointer(display, window, &root, &child, &root_x, &root_y, x, y, &mask);
}

}  // namespace

void GLContext::GetCursorWinPos(double& x, double& y) {
  int wx = 0, wy = 0;
  QueryPointer(display, window, &wx, &wy);
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  x = wx;
  y = viewport[3] - wy - 0.5;
}

void GLContext::glGetCursorPos(float* xy) {
  int wx = 0, wy = 0;
  QueryPointer(display, window, &wx, &wy);
  GLint viewport[4];
  double model[16], projection[16], object[3];
  glGetIntegerv(GL_VIEWPORT, viewport);
  glGetDoublev(GL_MODELVIEW_MATRIX, model);
  glGetDoublev(GL_PROJECTION_MATRIX, projection);
  gluUnProject(wx, viewport[3] - wy - 0.5, 0, model, projection, viewport, &object[0], &object[1], &object[2]);
  xy[0] = float(object[0]);
  xy[1] = float(object[1]);
}

int GLContext::IsPointInTriangle(double* xs, double* ys, double* p) { return PointInTriangle(xs, ys, p); }

int GLContext::IsCursorInQuadProjection(float (*corners)[3]) {
  double model[16], projection[16];
  GLint viewport[4];
  glGetDoublev(GL_MODELVIEW_MATRIX, model);
  if (model[15] != 1) return 0;
  glGetDoublev(GL_PROJECTION_MATRIX, projection);
  glGetIntegerv(GL_VIEWPORT, viewport);
  double xs[4], ys[4], z;
  for (int k = 0; k < 4; ++k)
    gluProject(corners[k][0], corners[k][1], corners[k][2], model, projection, viewport, &xs[k], &ys[k], &z);
  int wx = 0, wy = 0;
  QueryPointer(display, window, &wx, &wy);
  double cursor[2] = {wx + 0.5, viewport[3] - wy - 0.5};
  double ax[3] = {xs[2], xs[3], xs[0]}, ay[3] = {ys[2], ys[3], ys[0]};
  return PointInTriangle(xs, ys, cursor) || PointInTriangle(ax, ay, cursor);
}

int GLContext::GetKeyPressed(int keysym) {
  if (display == nullptr) return 0;
  // Key codes come from the server's mapping, not from Xlib's cached
  // keyboard map: Xlib (re)loads that cache inside a lookup without its
  // display lock, and threads loading it at once leak all copies but one.
  int first = 0, last = 0, per_code = 0;
  XDisplayKeycodes(display, &first, &last);
  KeySym* map = XGetKeyboardMapping(display, KeyCode(first), last - first + 1, &per_code);
  if (map == nullptr) return 0;
  char keys[32];
  XQueryKeymap(display, keys);
  int held = 0;
  for (int code = first; code <= last && !held; ++code) {
    for (int k = 0; k < per_code; ++k) {
      if (map[(code - first) * per_code + k] != KeySym(keysym)) continue;
      held = (keys[code / 8] >> (code % 8)) & 1;
      break;
    }
  }
  XFree(map);
  return held;
}

int GLContext::GetCapsLock() {
  if (display == nullptr) return 0;
  unsigned state = 0;
  XkbGetIndicatorState(display, XkbUseCoreKbd, &state);
  return state & 1;
}

int GLContext::glPaintUpdate() {
  if (display == nullptr || window == 0) return 0;
  XEvent event = {};
  event.xexpose.type = Expose;
  event.xexpose.send_event = True;
  event.xexpose.display = display;
  event.xexpose.window = window;
  event.xexpose.x = event.xexpose.y = 0;
  event.xexpose.width = event.xexpose.height = 100;
  event.xexpose.count = 0;
  // No round trip here: a repaint request may come from any thread, and
  // reading the connection from a thread other than the GUI's would queue
  // the GUI's events where its main loop does not look. An error (the
  // window closed meanwhile) reaches the logging handler instead.
  InstallXErrorHandler();
  XSendEvent(display, window, False, ExposureMask, &event);
  XFlush(display);
  return 1;
}
