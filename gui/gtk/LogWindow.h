#ifndef KORV_GUI_GTK_LOGWINDOW_H_
#define KORV_GUI_GTK_LOGWINDOW_H_

#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "foundation/GlobalTasks.h"
#include "gui/logic/LogFollow.h"
#include "gui/logic/LogQueue.h"

// The "Log Window": a small dialog with a read-only text view that follows
// the main window at its right edge unless detached. Closing it only hides
// it.
//
// The view keeps its newest line in sight while the user has not scrolled
// away from it (LogFollow).
//
// Text printed on the GUI thread goes into the view at once; other threads
// queue it and an idle callback on the GUI thread appends it, so no other
// thread takes the GDK lock (a printing paint thread holds its GL context
// lock, which the GTK thread takes to resize). Trims and clears go through
// the same queue, so they apply in order with the text.
class LogWindow : public LogViewHook {
 public:
  // For GlobalTasks::__CreateLogView: initialises threads and the toolkit
  // on the calling thread, which becomes the GUI thread, and builds the
  // window hidden. Null when there is no display.
  static LogViewHook* Create();

  void Append(const char* text) override;
  int TrimFront(int lines) override;
  void Clear() override;
  // GUI thread: destroys the window; the object frees itself once no idle
  // callback is pending.
  void Destroy() override;
  bool IsVisible() override;
  void SetVisible(bool show) override;
  void PlaceBeside(void* main_window, int offset) override;

  // GUI thread: applies everything queued so far.
  void Drain();
  GtkWidget* dialog() const { return dialog_; }
  GtkWidget* text_view() const { return text_view_; }
  GtkTextBuffer* buffer() const { return buffer_; }

  // The left edge beside a main window frame at frame_x, frame_width wide:
  // kept on a screen of screen_width pixels.
  static int DockedLeft(int frame_x, int frame_width, int offset, int screen_width);

 private:
  LogWindow();
  ~LogWindow() override {}
  static gboolean DrainIdle(gpointer self);
  // The vertical adjustment's "changed" (the text view laid the new text
  // out) and "value-changed" (scrolled) signals.
  static void RangeChanged(GtkAdjustment* adjustment, gpointer self);
  static void ValueChanged(GtkAdjustment* adjustment, gpointer self);
  void Schedule(bool needed);

  GtkWidget* dialog_ = nullptr;
  GtkWidget* text_view_ = nullptr;
  GtkWidget* scroll_window_ = nullptr;
  GtkTextBuffer* buffer_ = nullptr;
  std::thread::id gui_thread_;
  LogQueue queue_;
  LogFollow follow_;
  std::atomic<int> idle_pending_{0};
  bool destroyed_ = false;
};

#endif  // KORV_GUI_GTK_LOGWINDOW_H_
