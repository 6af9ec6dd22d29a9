/*
 * Runs the paint thread's frame loop, and the one-shot frame of the capture path, against an
 * abstract window port. Run waits for a repaint and handles the animation states that skip a frame
 * or play the saved views. Otherwise it draws one frame between BeginPaint and EndPaint.
 * DrawContent takes the mode's painter from the registry, wraps it in the bracket FrameOfMode
 * chooses, then draws the capture overlay under the capture mutex. The window size noted at each
 * swap lets both paths spot buffers of an old size and draw again.
 */
#include "gui/logic/PaintLoop.h"

#include "engine/NViewMatcher.h"
#include "views/math/DrawSink.h"

void PainterRegistry::Set(int mode, ViewPainter painter) {
  // Modes outside the array are ignored, so a registration never writes past it.
  if (mode >= 0 && mode < kViewModeCount) painters_[mode] = std::move(painter);
}

const ViewPainter* PainterRegistry::Find(int mode) const {
  // An empty std::function counts as no painter; DrawContent still applies the mode's bracket
  // around nothing.
  if (mode < 0 || mode >= kViewModeCount || !painters_[mode]) return nullptr;
  return &painters_[mode];
}

PainterFrame FrameOfMode(int mode) {
  PainterFrame frame{true, false, false, false};
  // Every mode but 7, 10, 11 and 12 gets the flip, and the switch adds the rest: mode 3 gets flip,
  // push/pop, scale and finish; mode 12 only push/pop; mode 6 only the flip.
  frame.vision_flip = !(mode == 7 || mode == 10 || mode == 11 || mode == 12);
  switch (mode) {
    case 0: frame.finish = true; break;
    case 1: frame.push_pop = true; break;
    case 2: frame.push_pop = frame.finish = true; break;
    case 3: case 4: case 5: frame.push_pop = frame.scale_100 = frame.finish = true; break;
    case 12: case 13: case 14: case 15: case 16: frame.push_pop = true; break;
    default: break;
  }
  return frame;
}

PaintLoop::PaintLoop(PaintPort* port, PaintState* state, const PainterRegistry* painters,
                     const PointCapture* capture, std::mutex* capture_mutex, NViewMatcher* workspace)
    : port_(port),
      state_(state),
      painters_(painters),
      capture_(capture),
      capture_mutex_(capture_mutex),
      workspace_(workspace) {}

int PaintLoop::Run() {
  bool again = false;
  for (;;) {
    // `again` skips the wait once, so a frame swapped from stale buffers is redrawn at once; a 0
    // from the wait ends the loop after freeing the thread's buffers.
    if (!again && port_->WaitForRepaint() == 0) {
      port_->FreeThreadBuffers();
      return 1;
    }
    again = false;
    const int animation = state_->animation_state;
    if (animation == 4 || animation == 15 || animation == 17) {
      state_->animation_state = 0;
      port_->AnimationSkipped();
      continue;
    }
    if (animation == 19 || animation == 20) {
      // The state is cleared only after PlaySavedViews returns, so it reads 19 or 20 for the whole
      // play.
      port_->PlaySavedViews();
      state_->animation_state = 0;
      continue;
    }
    // An unconfigured window is never drawn; the next wake-up tries again.
    if (port_->WindowWidth() == 0) {
      port_->PauseUnconfigured();
      continue;
    }
    // Cleared before drawing, so a state the GTK thread writes during this frame survives to the
    // next wake-up.
    state_->animation_state = 0;
    if (!port_->BeginPaint()) {
      port_->EndPaint();
      continue;
    }
    // Measured before the swap: after a resize from 640 x 480 to 800 x 600 this is true, NoteSwap
    // then records 800 x 600, and `again` redraws at the new size.
    const bool stale = BuffersStale();
    const bool replayed = port_->ReplayLockedView();
    if (!replayed) DrawContent();
    port_->Flush();
    // A selection pass is never shown.
    if (replayed || !port_->SelectionPending()) {
      port_->SwapBuffers();
      NoteSwap();
      again = stale;
    }
    port_->EndPaint();
    ++frames_;
  }
}

bool PaintLoop::BuffersStale() {
  // The -1 starting sizes make the very first check stale.
  return port_->WindowWidth() != sized_width_ || port_->WindowHeight() != sized_height_;
}

void PaintLoop::NoteSwap() {
  sized_width_ = port_->WindowWidth();
  sized_height_ = port_->WindowHeight();
}

void PaintLoop::PaintCurrentView(unsigned char* pixels) {
  if (!port_->BeginPaint()) {
    port_->EndPaint();
    return;
  }
  const bool selection = port_->SelectionPending();
  // Only a read-back needs the extra frame; a swapped frame simply shows the old size once, as in
  // Run.
  if (pixels && !selection && BuffersStale()) {
    // Read back now, the frame would come from buffers of the old size:
    // show one frame first, after which the buffers take the window's size.
    if (!port_->ReplayLockedView()) DrawContent();
    port_->Flush();
    port_->SwapBuffers();
    NoteSwap();
    port_->EndPaint();
    ++frames_;
    if (!port_->BeginPaint()) {
      port_->EndPaint();
      return;
    }
  }
  if (!port_->ReplayLockedView()) DrawContent();
  port_->Flush();
  // A read-back frame is not swapped, so the noted size stays as it was.
  if (pixels) {
    port_->ReadBack(pixels);
  } else if (!selection) {
    port_->SwapBuffers();
    NoteSwap();
  }
  port_->EndPaint();
  ++frames_;
}

void PaintLoop::DrawContent() {
  const int mode = state_->view_mode;
  const PainterFrame frame = FrameOfMode(mode);
  if (frame.vision_flip) port_->CoordTransformVision3D();
  port_->CenterView();
  DrawSink& sink = port_->Sink();
  const ViewPainter* painter = painters_ ? painters_->Find(mode) : nullptr;
  if (frame.push_pop) sink.PushMatrix();
  if (frame.scale_100) sink.Scaled(100, 100, 100);
  if (painter) {
    PaintRequest request;
    request.view_mode = mode;
    request.show_features = state_->show_features;
    request.tab_held = (mode == 0 || mode == 6) && port_->TabHeld();
    request.workspace = workspace_;
    (*painter)(sink, request);
  }
  if (frame.push_pop) sink.PopMatrix();
  // The workspace changes only under the context lock, held here.
  if (frame.finish && workspace_) workspace_->FinishFrame();
  const int pick_mode = state_->pick_mode;
  // The lock spans the whole overlay, so the GTK thread cannot move points halfway through drawing
  // them.
  if (pick_mode != 0 && capture_) {
    std::lock_guard<std::mutex> lock(*capture_mutex_);
    DrawCaptureOverlay(sink, pick_mode);
  }
}

void PaintLoop::DrawCaptureOverlay(DrawSink& sink, int pick_mode) {
  const int count = capture_->count;
  // The moving point sits at points[count], so count must stay below kMaxPoints or the read would
  // leave the array.
  if (count < 0 || count >= PointCapture::kMaxPoints) return;
  const float(*p)[2] = capture_->points;
  sink.Color3ub(0, 0, 0);
  sink.PushMatrix();
  // An odd count means the moving point pairs with the last committed one; the loop below always
  // takes points 0 and 1 as opposite corners.
  const bool rectangle = count % 2 == 1;
  if (pick_mode > 0) {
    sink.Translated(0, 0, -40);
    // The cross arms reach 50 content units either way, or 5000 while Tab is held.
    const double half = port_->TabHeld() ? 5000 : 50;
    sink.Begin(DrawSink::kLines);
    if (rectangle) {
      sink.Vertex2d(p[count - 1][0], p[count - 1][1]);
      sink.Vertex2d(p[count][0], p[count][1]);
    }
    sink.Vertex2d(p[count][0] - half, p[count][1]);
    sink.Vertex2d(p[count][0] + half, p[count][1]);
    sink.Vertex2d(p[count][0], p[count][1] - half);
    sink.Vertex2d(p[count][0], p[count][1] + half);
    sink.End();
  } else if (count == 1) {
    // Window pixels, origin top left, onto the orthographic view.
    port_->LoadIdentity();
    sink.Scaled(1, -1, 1);
    sink.Translated(-port_->WindowWidth() / 2, -port_->WindowHeight() / 2, -40);
  }
  if (rectangle) {
    sink.Begin(DrawSink::kLineLoop);
    sink.Vertex2d(p[0][0], p[0][1]);
    sink.Vertex2d(p[0][0], p[1][1]);
    sink.Vertex2d(p[1][0], p[1][1]);
    sink.Vertex2d(p[1][0], p[0][1]);
    sink.End();
  }
  sink.PopMatrix();
}
