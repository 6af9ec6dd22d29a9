#ifndef KORV_GUI_LOGIC_PAINTLOOP_H_
#define KORV_GUI_LOGIC_PAINTLOOP_H_

#include <atomic>
#include <functional>
#include <mutex>

#include "gui/logic/PointCapture.h"
#include "gui/logic/ViewModes.h"

class DrawSink;
class NViewMatcher;

// The window members the GTK thread writes and the paint thread reads.
struct PaintState {
  std::atomic<int> view_mode{0};
  std::atomic<int> show_features{0};
  std::atomic<int> pick_mode{0};
  // 0 idle; 4, 15, 17: skip one frame; 19, 20: play the saved views.
  std::atomic<int> animation_state{0};
};

// What a painter is told about the frame it draws.
struct PaintRequest {
  int view_mode = 0;
  int show_features = 0;
  bool tab_held = false;
  NViewMatcher* workspace = nullptr;
};

// Draws the content of one view mode through the drawing interface. The
// photo, pair, model, matrix and thumbnail views each register theirs.
using ViewPainter = std::function<void(DrawSink& sink, const PaintRequest& request)>;

// One painter per view mode; a mode without one draws nothing.
class PainterRegistry {
 public:
  void Set(int mode, ViewPainter painter);
  const ViewPainter* Find(int mode) const;

 private:
  ViewPainter painters_[kViewModeCount];
};

// How the paint thread brackets a mode's painter.
struct PainterFrame {
  bool vision_flip;  // the 3D vision coordinate flip before centring
  bool push_pop;
  bool scale_100;    // glScalef(100, 100, 100) inside the bracket
  bool finish;       // the workspace's FinishFrame after the painter
};
PainterFrame FrameOfMode(int mode);

// The GL window as the paint loop uses it. The frame calls between
// BeginPaint and EndPaint run with the context lock held on the drawing
// thread.
class PaintPort {
 public:
  virtual ~PaintPort() {}
  // Blocks until a repaint or the exit is asked for; 0 for the exit.
  virtual int WaitForRepaint() = 0;
  virtual int WindowWidth() = 0;
  virtual int WindowHeight() = 0;
  // The 100 ms pause of a window that is not configured yet.
  virtual void PauseUnconfigured() = 0;
  virtual void PlaySavedViews() = 0;
  // A one-frame animation state (4, 15, 17) was reset: the window's command
  // side, which keeps a copy of it, learns that the animation is over.
  virtual void AnimationSkipped() = 0;
  virtual void FreeThreadBuffers() = 0;

  // Takes the context lock (held until EndPaint); false when there is no
  // GL context to draw with.
  virtual bool BeginPaint() = 0;
  // A locked view calls its display list in place of the painters: true
  // when it did.
  virtual bool ReplayLockedView() = 0;
  virtual void CoordTransformVision3D() = 0;
  virtual void CenterView() = 0;
  virtual DrawSink& Sink() = 0;
  virtual void LoadIdentity() = 0;
  virtual bool SelectionPending() = 0;
  virtual bool TabHeld() = 0;
  // glFlush and glFinish.
  virtual void Flush() = 0;
  virtual void SwapBuffers() = 0;
  // Reads the back buffer as aligned BGR rows.
  virtual void ReadBack(unsigned char* pixels) = 0;
  virtual void EndPaint() = 0;
};

// The paint thread's body and the synchronous frame of the capture path.
// Holds no toolkit object; the painters, the window's flags and captured
// points are the window's and must outlive the loop. The GTK thread
// changes the captured points only under `capture_mutex`.
class PaintLoop {
 public:
  PaintLoop(PaintPort* port, PaintState* state, const PainterRegistry* painters, const PointCapture* capture,
            std::mutex* capture_mutex, NViewMatcher* workspace);

  // The paint thread: one frame per wake-up until the exit; returns 1.
  int Run();
  // One frame on the calling thread (the capture and picking path): read
  // back into `pixels` when given, swapped otherwise; a selection pass is
  // never swapped.
  void PaintCurrentView(unsigned char* pixels);
  // Frames drawn so far (tests and diagnostics).
  long frames() const { return frames_; }

 private:
  // The content of a frame after the view transform: the painter of the
  // mode in its bracket, FinishFrame, the capture overlay.
  void DrawContent();
  void DrawCaptureOverlay(DrawSink& sink, int pick_mode);
  // Mesa's software GLX sizes a window's buffers when the window is first
  // drawn to and reads its size again only after a swap: the first frame
  // after a resize (and the first of all, the window being made at 1 x 1)
  // is drawn at the old size and shows as garbage or not at all. Such a
  // frame is drawn again at once, and read back only from a frame drawn
  // after a swap at the window's size. Both run under the context lock.
  bool BuffersStale();
  void NoteSwap();

  PaintPort* port_;
  PaintState* state_;
  const PainterRegistry* painters_;
  const PointCapture* capture_;
  std::mutex* capture_mutex_;
  NViewMatcher* workspace_;
  std::atomic<long> frames_{0};
  // The window's size at the last swap; under the context lock.
  int sized_width_ = -1;
  int sized_height_ = -1;
};

#endif  // KORV_GUI_LOGIC_PAINTLOOP_H_
