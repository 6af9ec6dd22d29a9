/*
 * Wraps a GTK entry so that each focus-out or key press becomes an EntryEvent, is decided by
 * HandleEntryEvent against the shared history, and the returned EntryAction is applied to the
 * widget: hide it, replace its text, run the callback.
 */
#include "gui/gtk/ConsoleEntry.h"

#include <string>
#include <utility>

#include "gui/gtk/Utf8Text.h"

ConsoleEntry::ConsoleEntry(GtkWidget* main_window, GtkWidget* status_box, CommandHistory* history,
                           std::function<void()> run)
    : main_window_(main_window), status_box_(status_box), entry_(gtk_entry_new()), history_(history),
      run_(std::move(run)) {
  // Held by this object whether packed or not.
  g_object_ref_sink(entry_);
  // Every GDK event on the entry reaches OnEvent with this object as data, so the object must
  // outlive the widget's signals.
  g_signal_connect(entry_, "event", G_CALLBACK(OnEvent), this);
}

ConsoleEntry::~ConsoleEntry() {
  gtk_widget_destroy(entry_);
  g_object_unref(entry_);
}

void ConsoleEntry::Show() {
  if (gtk_widget_get_parent(entry_) == nullptr) {
    gtk_box_pack_start(GTK_BOX(status_box_), entry_, FALSE, TRUE, 0);
    // Packed only on first show; index 0 puts it before the status box's other children.
    gtk_box_reorder_child(GTK_BOX(status_box_), entry_, 0);
    gtk_widget_set_can_focus(entry_, TRUE);
  }
  gtk_widget_show(entry_);
  gtk_window_set_focus(GTK_WINDOW(main_window_), entry_);
}

gboolean ConsoleEntry::OnEvent(GtkWidget* entry, GdkEvent* event, ConsoleEntry* self) {
  EntryEvent kind = EntryEvent::kOther;
  unsigned key = 0;
  if (event->type == GDK_FOCUS_CHANGE && !event->focus_change.in) {
    kind = EntryEvent::kFocusOut;
  } else if (event->type == GDK_KEY_PRESS) {
    kind = EntryEvent::kKeyPress;
    key = event->key.keyval;
  }
  const std::string text = gtk_entry_get_text(GTK_ENTRY(entry));
  const EntryAction action = HandleEntryEvent(kind, key, text, *self->history_);
  if (action.hide) gtk_widget_hide(entry);
  if (action.set_text) {
    gtk_entry_set_text(GTK_ENTRY(entry), ValidUtf8(action.text).c_str());
    // Position -1 puts the cursor after the last character of the new text.
    gtk_editable_set_position(GTK_EDITABLE(entry), -1);
  }
  if (action.run && self->run_) self->run_();
  // TRUE keeps GTK's own handling from seeing the event.
  return action.consumed ? TRUE : FALSE;
}
