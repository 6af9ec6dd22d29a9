#include "gui/gtk/WindowMessages.h"

namespace {

gboolean RunPosted(gpointer data) {
  std::function<void()>* work = static_cast<std::function<void()>*>(data);
  (*work)();
  delete work;
  return FALSE;
}

}  // namespace

void PostMessage(GtkWidget* main_window, unsigned message, unsigned value) {
  GdkWindow* window = main_window ? gtk_widget_get_window(main_window) : nullptr;
  if (window == nullptr) return;
  GdkEvent* event = gdk_event_new(GDK_CLIENT_EVENT);
  // Freeing the event releases this reference.
  event->client.window = GDK_WINDOW(g_object_ref(window));
  event->client.send_event = TRUE;
  event->client.message_type = GDK_NONE;
  event->client.data_format = 32;
  event->client.data.l[0] = long(message);
  event->client.data.l[1] = long(value);
  gdk_event_put(event);
  gdk_event_free(event);
}

bool ReadMessage(const GdkEventClient* event, unsigned* message, unsigned* value) {
  if (event == nullptr || event->type != GDK_CLIENT_EVENT || event->message_type != GDK_NONE) return false;
  *message = unsigned(event->data.l[0]);
  *value = unsigned(event->data.l[1]);
  return true;
}

void GtkGuiThread::Post(std::function<void()> work) {
  // Under the GDK lock, as event handlers run: a dialog run by the closure
  // leaves and retakes that lock around its own loop.
  gdk_threads_add_idle(RunPosted, new std::function<void()>(std::move(work)));
}
