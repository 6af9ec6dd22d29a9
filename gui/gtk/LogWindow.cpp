/*
 * Shows log text in a GTK dialog that any thread can feed. Append, TrimFront and Clear record an
 * operation in a LogQueue; on the GUI thread the queue is drained at once, from other threads a
 * GLib idle callback drains it later on the main loop. Scrolling is left to a LogFollow, told of
 * each scroll and asked for a new top when the text's range changes. Destroy and pending idle
 * drains share the deletion: whichever comes last deletes the object.
 */
#include "gui/gtk/LogWindow.h"

#include <X11/Xlib.h>

#include "gui/gtk/Utf8Text.h"

LogViewHook* LogWindow::Create() {
  // Set up once per process; a failed gtk_init_check returns null and leaves the flag unset, so
  // the next call tries again.
  static bool toolkit_ready = false;
  if (!toolkit_ready) {
    XInitThreads();
    gdk_threads_init();
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    toolkit_ready = true;
  }
  return new LogWindow();
}

// The constructing thread counts as the GUI thread; Schedule compares the caller against it.
LogWindow::LogWindow() : gui_thread_(std::this_thread::get_id()) {
  dialog_ = gtk_dialog_new();
  gtk_window_set_default_size(GTK_WINDOW(dialog_), 300, 544);
  gtk_window_set_title(GTK_WINDOW(dialog_), "Log Window");
  // Realized now so that its GdkWindow exists for gdk_window_set_functions below.
  gtk_widget_realize(dialog_);
  gtk_window_set_type_hint(GTK_WINDOW(dialog_), GDK_WINDOW_TYPE_HINT_UTILITY);
  gdk_window_set_functions(gtk_widget_get_window(dialog_), GDK_FUNC_ALL);
  // Closing the window only hides it; the widgets live until Destroy.
  g_signal_connect(dialog_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog_));
  gtk_container_set_border_width(GTK_CONTAINER(content), 0);
  scroll_window_ = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_container_set_border_width(GTK_CONTAINER(scroll_window_), 0);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll_window_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_box_pack_end(GTK_BOX(content), scroll_window_, TRUE, TRUE, 0);

  text_view_ = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(text_view_), FALSE);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(text_view_), 2);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(text_view_), 2);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text_view_), GTK_WRAP_CHAR);
  gtk_widget_set_can_focus(text_view_, FALSE);
  gtk_scrolled_window_add_with_viewport(GTK_SCROLLED_WINDOW(scroll_window_), text_view_);
  gtk_widget_show(text_view_);
  gtk_widget_show(scroll_window_);
  buffer_ = gtk_text_view_get_buffer(GTK_TEXT_VIEW(text_view_));

  GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll_window_));
  // A range change (more or less text, a new page size) asks LogFollow for the top to move to; a
  // value change reports the current position to it.
  g_signal_connect(adjustment, "changed", G_CALLBACK(RangeChanged), this);
  g_signal_connect(adjustment, "value-changed", G_CALLBACK(ValueChanged), this);
}

void LogWindow::RangeChanged(GtkAdjustment* adjustment, gpointer data) {
  const LogFollow& follow = static_cast<LogWindow*>(data)->follow_;
  const double value = gtk_adjustment_get_value(adjustment);
  const double top = follow.Follow(value, gtk_adjustment_get_page_size(adjustment), gtk_adjustment_get_upper(adjustment));
  if (top != value) gtk_adjustment_set_value(adjustment, top);
}

void LogWindow::ValueChanged(GtkAdjustment* adjustment, gpointer data) {
  static_cast<LogWindow*>(data)->follow_.Scrolled(gtk_adjustment_get_value(adjustment),
                                                  gtk_adjustment_get_page_size(adjustment),
                                                  gtk_adjustment_get_upper(adjustment));
}

void LogWindow::Schedule(bool needed) {
  // On the GUI thread the queue drains directly. Elsewhere an idle drain is added only when the
  // queue call says one is needed, and counted in idle_pending_ so the object is not deleted while
  // it is queued.
  if (std::this_thread::get_id() == gui_thread_) {
    Drain();
  } else if (needed) {
    ++idle_pending_;
    g_idle_add(DrainIdle, this);
  }
}

gboolean LogWindow::DrainIdle(gpointer data) {
  LogWindow* self = static_cast<LogWindow*>(data);
  self->Drain();
  // FALSE removes the idle source. After Destroy, Drain does nothing because buffer_ is null, and
  // the last pending drain deletes the object.
  if (--self->idle_pending_ == 0 && self->destroyed_) delete self;
  return FALSE;
}

void LogWindow::Append(const char* text) { Schedule(queue_.Append(text)); }

int LogWindow::TrimFront(int lines) {
  int left = 0;
  // The count comes from LogQueue::TrimFront and is returned even when the trim has not yet
  // reached the buffer.
  Schedule(queue_.TrimFront(lines, &left));
  return left;
}

void LogWindow::Clear() { Schedule(queue_.Clear()); }

void LogWindow::Drain() {
  std::vector<LogQueue::Op> ops = queue_.TakeAll();
  if (ops.empty() || buffer_ == nullptr) return;
  for (const LogQueue::Op& op : ops) {
    GtkTextIter start, end;
    if (op.kind == LogQueue::Op::kAppend) {
      gtk_text_buffer_get_end_iter(buffer_, &end);
      const std::string text = ValidUtf8(op.text);
      gtk_text_buffer_insert(buffer_, &end, text.data(), static_cast<gint>(text.size()));
    } else if (op.kind == LogQueue::Op::kClear) {
      gtk_text_buffer_set_text(buffer_, "", 0);
    } else {
      gtk_text_buffer_get_start_iter(buffer_, &start);
      gtk_text_buffer_get_iter_at_line(buffer_, &end, op.lines);
      gtk_text_buffer_delete(buffer_, &start, &end);
    }
  }
  // The view scrolls once it has laid the text out (RangeChanged).
}

void LogWindow::Destroy() {
  // Pending operations are dropped so that a later idle drain finds nothing.
  queue_.TakeAll();
  if (scroll_window_) {
    // Handlers carrying this pointer are removed before the widgets go.
    g_signal_handlers_disconnect_by_data(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll_window_)),
                                         this);
  }
  if (dialog_) {
    gtk_widget_hide(dialog_);
    gtk_widget_destroy(dialog_);
  }
  dialog_ = text_view_ = scroll_window_ = nullptr;
  buffer_ = nullptr;
  destroyed_ = true;
  // With idle drains still queued the object stays alive until the last DrainIdle deletes it.
  if (idle_pending_ == 0) delete this;
}

bool LogWindow::IsVisible() { return dialog_ && gtk_widget_get_visible(dialog_); }

void LogWindow::SetVisible(bool show) {
  if (dialog_ == nullptr) return;
  if (show) {
    gtk_widget_show_all(dialog_);
  } else {
    gtk_widget_hide(dialog_);
  }
}

int LogWindow::DockedLeft(int frame_x, int frame_width, int offset, int screen_width) {
  const int left = frame_x + frame_width + offset;
  // Right of the main frame, clamped to the last pixel column: x 100, width 800 and offset 4 give
  // 904, or 899 on a 900-wide screen.
  return left >= screen_width ? screen_width - 1 : left;
}

void LogWindow::PlaceBeside(void* main_window, int offset) {
  GtkWidget* main_widget = static_cast<GtkWidget*>(main_window);
  GdkWindow* window = main_widget ? gtk_widget_get_window(main_widget) : nullptr;
  if (dialog_ == nullptr || window == nullptr) return;
  GdkRectangle frame;
  gdk_window_get_frame_extents(window, &frame);
  const int left = DockedLeft(frame.x, frame.width, offset, gdk_screen_get_width(gtk_widget_get_screen(main_widget)));
  // Top edge aligned with the main window's frame.
  gtk_window_move(GTK_WINDOW(dialog_), left, frame.y);
}
