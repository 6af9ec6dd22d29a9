#ifndef KORV_GUI_GTK_WINDOWMESSAGES_H_
#define KORV_GUI_GTK_WINDOWMESSAGES_H_

#include <gtk/gtk.h>

#include "gui/logic/TaskRunner.h"

// The messages a main window posts to itself as GDK client events, handled
// later by its "client-event" handler on the GTK thread.
enum WindowMessage : unsigned {
  kMessageRunCommand = 1000,     // value: the command id to dispatch
  kMessageRefreshCommands = 1013,  // the refresh of menus and toolbar
};

// Queues a client event for `main_window` with data.l[0] = message and
// data.l[1] = value. GTK thread only: other threads post a closure through
// GtkGuiThread that calls it. Nothing when the window is not realised.
void PostMessage(GtkWidget* main_window, unsigned message, unsigned value);
// The message and value of a client event made by PostMessage; false for
// any other event.
bool ReadMessage(const GdkEventClient* event, unsigned* message, unsigned* value);

// Runs posted closures on the GTK thread from its main loop, holding the
// GDK lock there as event handlers do. Any thread may post; the posting
// thread takes no lock.
class GtkGuiThread : public GuiThreadPort {
 public:
  void Post(std::function<void()> work) override;
};

#endif  // KORV_GUI_GTK_WINDOWMESSAGES_H_
