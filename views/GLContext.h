#ifndef KORV_VIEWS_GLCONTEXT_H_
#define KORV_VIEWS_GLCONTEXT_H_

#include <GL/glx.h>
#include <X11/Xlib.h>

#include <mutex>

#include "views/math/PhotoLockOrder.h"

// One OpenGL drawing context: an X display connection, a GLX visual, the
// window drawn on, the GLX context and a recursive lock.
//
// The lock has two roles. It is the GL ownership lock: a thread makes the
// context current only while holding it and releases the context before
// unlocking, so a context is current on at most one thread. It is also the
// workspace data lock: the workspace takes it around changes the paint
// thread must not see half done, and the paint thread holds it for a whole
// frame. Lock order: this lock before the view lock of GlPaintWin and before
// per-photo named mutexes.
//
// States: constructed (handles empty, lock ready) -> visual chosen
// (glPrepareContext) -> window known (a private window, or the owner's
// child window) -> GL context made (glCreateRC, CreatePrivateWindowGL) ->
// destroyed. Without a visual, window or GL context every drawing operation
// of the owner finds nothing to draw with; Helper and DeactiveContext still
// lock and unlock.
//
// X errors never end the process: the context installs an error handler
// that logs them (see XErrorTrap).
class GLContext {
 public:
  Display* display;
  XVisualInfo* visual_info;  // null when no visual was found
  Window window;             // 0 = none
  Colormap colormap;
  GLXContext gl_context;     // null = none
  XFontStruct* font;         // for GL text; null = none
  int font_list_base;        // display list of character 0; 0 = none
  ContextMutex mutex;  // recursive; checks the order against photo mutexes
  double* camera_size;  // the current view's sizes, not owned (set by GlPaintWin)
  double* point_size;
  int private_window;   // 1: `window` is ours
  int max_viewport[2] = {0, 0};  // GL_MAX_VIEWPORT_DIMS, read when the context is made; 0 unknown

  // Scoped make-current. Holds nothing for a null context or one whose GL
  // context is already current on the calling thread; otherwise locks the
  // context (blocking) and makes its GL context current when it has one,
  // and at the end of the scope releases it as DeactiveContext does.
  class Helper {
   public:
    explicit Helper(GLContext* context);
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

   private:
    GLContext* held_;
  };

  // Nonzero: opens its own display connection with an unmapped 100 x 100
  // window and a direct GL context; an indirect one is refused.
  explicit GLContext(int private_window);
  virtual ~GLContext();
  GLContext(const GLContext&) = delete;
  GLContext& operator=(const GLContext&) = delete;

  // Once, at program start and before any other thread or window exists: a
  // private context whose set-up may switch the whole process to indirect
  // rendering (the only place that changes the environment). 1 when the
  // display gave a visual and a GL context on it (an indirect one counts,
  // though refused here); 0 when nothing could be drawn on it.
  static int ProbeAtStartup();

  // Chooses an RGBA visual on the display's default screen: double buffered
  // with a 16-bit depth buffer when `double_buffered`, else single buffered
  // without one; the last argument is unused. On failure visual_info stays
  // null and the reason is printed.
  void glPrepareContext(Display* display, int double_buffered, int unused);
  // Creates the GL context on `window` with the default state and text when
  // asked; 1 when a context exists. Takes no lock: runs before other
  // threads use the context.
  int glCreateRC(bool unused, bool enable_text);
  void CreatePrivateWindow();
  void CreatePrivateWindowGL();
  void DestroyPrivateWindow();
  // Releases the calling thread's current context (when there is a GL
  // context), then unlocks. Only the thread holding the lock calls it.
  void DeactiveContext();
  // Locks and makes current; the blocking half of Helper.
  void ActivateContext();

  // ---- Text, cursor and keys (the context current)
  // Drops every pending GL error of the current context.
  static void ClearGLErrors();
  // Loads the first font of its list (Arial, then Latin-1 fonts of 20
  // pixels, then "fixed", then any) and builds a display list per
  // character; without a font no text is drawn.
  void glEnableText();
  void glPaintText2(const char* text, int length);
  void glSetAlphaBlend(float alpha);
  float glGetCurrentZoom();
  void GetCursorWinPos(double& x, double& y);
  void glGetCursorPos(float* xy);
  static int IsPointInTriangle(double* xs, double* ys, double* p);
  int IsCursorInQuadProjection(float (*corners)[3]);
  int GetKeyPressed(int keysym);
  int GetCapsLock();
  // Asks the window's owner for a repaint with a synthetic Expose; 1 when
  // the request was sent, 0 without a window.
  int glPaintUpdate();

 private:
  // Connections this context opened (private window, visual fall-back);
  // closed by the destructor. The display passed in is never closed.
  Display* own_display_ = nullptr;
  Display* fallback_display_ = nullptr;
  int context_made_ = 0;  // CreatePrivateWindowGL got a context, kept or refused
};

// Counts X errors raised on the calling thread while it lives, and waits
// for the server's answers (XSync) before the count is read. Every X error
// is also logged as "ERROR: X error ..." instead of ending the process.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  // Errors seen so far, after a round trip to the server.
  int Errors();
  // Code of the last error seen, 0 for none.
  int LastErrorCode() const { return last_code_; }
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

 private:
  friend int HandleXError(Display*, XErrorEvent*);
  Display* display_;
  XErrorTrap* outer_;
  int errors_ = 0;
  int last_code_ = 0;
};

// Installs the logging X error handler (once; idempotent).
void InstallXErrorHandler();

#endif  // KORV_VIEWS_GLCONTEXT_H_
