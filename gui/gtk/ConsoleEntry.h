#ifndef KORV_GUI_GTK_CONSOLEENTRY_H_
#define KORV_GUI_GTK_CONSOLEENTRY_H_

#include <gtk/gtk.h>

#include <functional>

#include "gui/logic/Console.h"

// The one-line console entry of a main window: created hidden, packed at
// the start of the status bar's box when first shown, hidden again by
// Return, Escape or losing the focus. Return runs the entered line through
// `run`; Tab recalls history lines. GTK thread only; the object keeps a
// reference to the widget until it is destroyed.
class ConsoleEntry {
 public:
  ConsoleEntry(GtkWidget* main_window, GtkWidget* status_box, CommandHistory* history, std::function<void()> run);
  // Destroys the entry.
  ~ConsoleEntry();
  ConsoleEntry(const ConsoleEntry&) = delete;
  ConsoleEntry& operator=(const ConsoleEntry&) = delete;

  // Shows the entry and gives it the keyboard.
  void Show();
  GtkWidget* widget() const { return entry_; }

 private:
  static gboolean OnEvent(GtkWidget* entry, GdkEvent* event, ConsoleEntry* self);

  GtkWidget* main_window_;
  GtkWidget* status_box_;
  GtkWidget* entry_;
  CommandHistory* history_;
  std::function<void()> run_;
};

#endif  // KORV_GUI_GTK_CONSOLEENTRY_H_
