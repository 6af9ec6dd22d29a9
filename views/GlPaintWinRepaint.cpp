// The repaint condition and the paint thread's life.
#include <cassert>

#include "foundation/GlobalTasks.h"
#include "views/GlPaintWin.h"

void GlPaintWin::glSignalRePaint() {
  std::lock_guard<std::mutex> lock(repaint_mutex);
  // The request is recorded under the mutex, so a wait that starts later
  // still sees it; an exit request is never overwritten.
  int idle = 0;
  repaint_state.compare_exchange_strong(idle, 1);
  repaint_cond.notify_all();
}

int GlPaintWin::glWaitForRePaint() {
  std::unique_lock<std::mutex> lock(repaint_mutex);
  repaint_cond.wait(lock, [this] { return repaint_state.load() != 0; });
  if (repaint_state.exchange(0) == -1) return 0;
  return 1;
}

void GlPaintWin::glPaintThreadExit() {
  std::lock_guard<std::mutex> lock(repaint_mutex);
  repaint_state = -1;
  repaint_cond.notify_all();
}

void GlPaintWin::StartPaintThread(std::function<void()> body) {
  assert(!paint_thread_.joinable());
  paint_thread_ = std::thread(std::move(body));
}

void GlPaintWin::StopPaintThread() {
  if (!paint_thread_.joinable()) return;
  if (paint_thread_.get_id() == std::this_thread::get_id()) {
    GlobalTasks::GlobalPrintFormated("ERROR: the paint thread cannot stop itself\r\n");
    return;
  }
  glPaintThreadExit();
  paint_thread_.join();
  // A thread that had ended already left this exit request unread.
  repaint_state = 0;
}
