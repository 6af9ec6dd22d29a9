/*
 * Tests the GTK message helpers. PostMessage sends a message id and a value to a window as a
 * client event, which the window's client-event handler decodes with ReadMessage.
 * GtkGuiThread::Post runs a closure on the thread that pumps the main loop. The handler and the
 * first test share the global received list.
 */
#include "gui/gtk/WindowMessages.h"

#include <gtest/gtest.h>

#include "gui/window/tests/support/GtkEvents.h"
#include "views/tests/support/ScreenWait.h"

#include <thread>
#include <utility>
#include <vector>

namespace {

// Global because the handler is connected with nullptr user data and has nowhere else to store
// results.
std::vector<std::pair<unsigned, unsigned>> received;

gboolean OnClientEvent(GtkWidget*, GdkEventClient* event, gpointer) {
  unsigned message = 0, value = 0;
  if (ReadMessage(event, &message, &value)) received.emplace_back(message, value);
  // TRUE stops any further handling of the event.
  return TRUE;
}

TEST(WindowMessages, PostedMessagesReachTheWindowInOrder) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_signal_connect(window, "client-event", G_CALLBACK(OnClientEvent), nullptr);
  PostMessage(window, kMessageRunCommand, 33041);  // not realised: dropped
  gtk_widget_realize(window);
  // Cleared after realising, so only the two posts below are counted.
  received.clear();
  PostMessage(window, kMessageRunCommand, 32805);
  PostMessage(window, kMessageRefreshCommands, 0);
  // The messages come back through the X server: wait for them.
  EXPECT_TRUE(korv_test::WaitUntil(
      "two client messages", [&] {
        korv_test::RunPending();
        return received.size() >= 2;
      },
      [&] { return std::to_string(received.size()) + " received"; }));
  // One more pump lets any extra message arrive before the exact comparison.
  korv_test::RunPending();
  // The two messages arrive as 1000 and 1013, in the order they were posted.
  EXPECT_EQ(received, (std::vector<std::pair<unsigned, unsigned>>{{1000, 32805}, {1013, 0}}));
  gtk_widget_destroy(window);
}

// A closure posted by another thread runs on the thread of the main loop.
TEST(WindowMessages, ClosuresOfOtherThreadsRunOnTheLoopThread) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  GtkGuiThread gui;
  std::thread::id ran_on;
  std::thread poster([&] { gui.Post([&] { ran_on = std::this_thread::get_id(); }); });
  // After the join the closure has only been queued; it runs during RunPending on this thread.
  poster.join();
  korv_test::RunPending();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
