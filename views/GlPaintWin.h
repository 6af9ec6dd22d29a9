#ifndef KORV_VIEWS_GLPAINTWIN_H_
#define KORV_VIEWS_GLPAINTWIN_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "views/GLContext.h"
#include "views/math/GlTransform.h"
#include "views/math/SelectionHits.h"

// The OpenGL view window shared by every main window: one view record per
// view mode, the projection, the frame bracket every painter draws inside,
// the GL_SELECT picking pass, the view title, the repaint condition the
// window's paint thread sleeps on, the locked (display-list) view, and
// mouse navigation.
//
// A frame's model-view chain, right-most applied first: translation x
// scale (zoom, zoom, zoom z_scale) x matrix x [half turn about X] x
// translation (-content/2) x [the painter's own scale].
//
// Threads and locks: the GTK thread changes view records (commands,
// navigation, wheel) under view_mutex; the paint thread holds the context
// lock from glBeginPaint to glEndPaint and reads the records under
// view_mutex inside it. Order: context lock, then view_mutex, never the
// other way round (asserted in debug builds). The paint thread must be
// stopped (StopPaintThread) before the window is destroyed.
class GlPaintWin : public GLContext {
 public:
  int mouse_x, mouse_y;  // drag anchor, window pixels, origin top left
  int window_width, window_height;
  std::atomic<int> navigation_mode;  // 0 or the drag mode; read by the paint thread's overlay
  int current_view;
  int previous_view;
  GlTransform* views;  // max(n, 1) records, owned
  double camera_quaternion[4];  // from SetCameraView, consumed by reset type 3
  std::mutex view_mutex;
  std::condition_variable repaint_cond;
  std::mutex repaint_mutex;
  double selection_rect[4];  // x, y, width, height in window pixels; sizes may be negative
  std::atomic<int> selection_pending;  // 1: the next frame is a GL_SELECT pass
  int selection_names[kSelectionBufferSize];  // select buffer; then the picked names, -1 terminated
  float text_scale;
  int dark_background;
  int vision_flip;
  int perspective;
  int perspective_3d;
  int record_list;
  int list_enabled;
  unsigned list_id;
  // 0 idle, 1 redraw requested, -1 exit requested. Only the paint thread
  // sets it back to 0.
  std::atomic<int> repaint_state;

  // Holds view_mutex for a scope and records it for the lock-order check.
  class ViewLock {
   public:
    explicit ViewLock(GlPaintWin* window);
    ~ViewLock();
    ViewLock(const ViewLock&) = delete;
    ViewLock& operator=(const ViewLock&) = delete;

   private:
    std::lock_guard<std::mutex> guard_;
  };

  explicit GlPaintWin(int view_count);
  ~GlPaintWin() override;

  GlTransform& CurrentView() { return views[current_view]; }

  // ---- View records
  void glChangeView(int index, int is_2d);
  void glLinkView(int a, int b);
  void glSetViewSize(int width, int height);
  void InitializeView2D(int count, const int* indices);
  void ResetTransformNames(int count);
  void glSetZoom(double zoom);
  void glSetZoomRatio(double ratio);
  void glResetCoordinate(int type);
  void SetCameraView(double (*rotation)[3], int variant);
  void GetViewOrigin(double* out);

  // ---- Window and projection (the projection calls need the context current)
  // Creates the GL window as an InputOutput child of `parent` with the
  // context's visual and colormap; 1 when made (it becomes `window`).
  int CreateChildWindow(Window parent, int x, int y, int width, int height, long event_mask);
  void glChooseProjection();
  // Takes the context lock.
  void glResizeWindow();
  // Only tries the context lock; returns without GL work when it is busy.
  void glResizeWindowGDI();
  void SetPerspectiveView(int on);
  void glCoordTransform();
  void glCoordTransformVision3D();
  void glCenterView();
  void glUnCenterView();
  void glResetRC();
  void glReadBuffer(unsigned buffer, unsigned char* pixels, int alignment);

  // ---- Frames
  // Takes the context lock (blocking) and makes the context current; it is
  // held until glEndPaint.
  void glBeginPaint();
  void glEndPaint();
  // Flushes the frame and shows it, unless it is a selection pass, which
  // never reaches the screen.
  void glShowFrame();
  void glBeginSelection();
  void glEndSelection();
  int GetSelectionCount();
  void glPaintText(const char* text, bool colour, int corner);

  // ---- Repaint
  // A redraw request: marks one when idle and wakes the paint thread.
  void glSignalRePaint();
  // Sleeps until a redraw or the exit is requested (a request made before
  // the wait counts); 0 when the paint thread must end, else 1.
  int glWaitForRePaint();
  void glPaintThreadExit();
  void glResetRepaint() {}
  void StartPaintThread(std::function<void()> body);
  // Requests the exit and joins the paint thread; nothing when none runs.
  void StopPaintThread();

  // ---- Navigation (GTK thread)
  int HandleMouseEvent(int code, unsigned state, int x, int y);
  int glPickNavFunction(int state);
  void glNavigate(int x, int y);
  void glExitNavigation();
  int IsNavigating() { return navigation_mode; }
  void ChangeCursor(int navigating, int busy);
  void HandleMouseWheel(int state, int direction, int x, int y);

 private:
  int view_count_;
  // The last title drawn by this window (each paint thread has its own).
  char last_title_[256] = {};
  int last_title_length_ = 0;
  int last_title_width_ = 0;
  float title_green_ = 0.65f;
  std::thread paint_thread_;
  Cursor hand_cursor_ = 0;
  Cursor busy_cursor_ = 0;
};

#endif  // KORV_VIEWS_GLPAINTWIN_H_
