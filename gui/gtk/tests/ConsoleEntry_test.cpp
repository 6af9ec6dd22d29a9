/*
 * Drives a ConsoleEntry in a shown toplevel with synthetic key presses: Return hands the line over
 * and hides and empties the entry, Tab recalls history, Escape hides it without running anything.
 */
#include "gui/gtk/ConsoleEntry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/logic/KeyMap.h"

namespace {

void Press(GtkWidget* widget, guint keyval) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free releases this window reference; gtk_widget_event delivers at once without a
  // main loop but needs a realised widget, hence the shown window.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->key.keyval = keyval;
  gtk_widget_event(widget, event);
  gdk_event_free(event);
}

TEST(ConsoleEntry, ReturnRunsTheLineAndTabRecallsIt) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* box = gtk_hbox_new(FALSE, 0);
  GtkWidget* status = gtk_statusbar_new();
  gtk_box_pack_start(GTK_BOX(box), status, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  CommandHistory history;
  std::vector<std::string> ran;
  // The callback reads history.Last(), so ran records the line only if the entry stored it in
  // history before calling.
  ConsoleEntry console(window, box, &history, [&] { ran.push_back(history.Last()); });
  EXPECT_EQ(gtk_widget_get_parent(console.widget()), nullptr);

  console.Show();
  GtkWidget* entry = console.widget();
  EXPECT_EQ(gtk_widget_get_parent(entry), box);
  EXPECT_TRUE(gtk_widget_get_visible(entry));
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), entry);
  gtk_entry_set_text(GTK_ENTRY(entry), "vmin 5");
  Press(entry, kKeyReturn);
  EXPECT_FALSE(gtk_widget_get_visible(entry));
  EXPECT_EQ(ran, std::vector<std::string>{"vmin 5"});
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "");

  console.Show();
  Press(entry, kKeyTab);
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "vmin 5");
  // A second Tab steps past the only history line back to an empty entry.
  Press(entry, kKeyTab);
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "");
  Press(entry, kKeyEscape);
  EXPECT_FALSE(gtk_widget_get_visible(entry));
  EXPECT_EQ(ran.size(), 1u);
  gtk_widget_destroy(window);
}

}  // namespace
