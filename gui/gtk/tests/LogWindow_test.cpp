#include "gui/gtk/LogWindow.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/window/tests/support/GtkEvents.h"
#include "views/tests/support/ScreenWait.h"

namespace {

class LogWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korv_logwin_XXXXXX";
    folder_ = std::string(mkdtemp(pattern)) + "/";
    GlobalTasks::__CreateLogView = LogWindow::Create;
    GlobalTasks::InitLogWindow(folder_.c_str(), 1);
    view_ = static_cast<LogWindow*>(GlobalTasks::__LogView.load());
    if (view_ == nullptr) GTEST_SKIP() << "no display";
    log_path_ = GlobalTasks::__LogFileName;
  }
  void TearDown() override {
    if (view_) GlobalTasks::TerminateLogWindow();
    GlobalTasks::__CreateLogView = nullptr;
  }
  static void RunPending() { korv_test::RunPending(); }
  std::string ViewText() {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(view_->buffer(), &start, &end);
    gchar* text = gtk_text_buffer_get_text(view_->buffer(), &start, &end, FALSE);
    std::string copy(text);
    g_free(text);
    return copy;
  }
  std::string folder_;
  std::string log_path_;
  LogWindow* view_ = nullptr;
};

// Checks that every thread's lines "t i" appear in increasing i; returns
// how many lines each thread has in the text.
std::vector<int> CheckOrder(const std::string& text, int threads) {
  std::vector<int> last(threads, -1), count(threads, 0);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    int t = 0, i = 0;
    if (sscanf(line.c_str(), "%d %d", &t, &i) != 2 || t < 0 || t >= threads) continue;
    EXPECT_GT(i, last[t]) << "thread " << t;
    last[t] = i;
    ++count[t];
  }
  return count;
}

// Other threads print while the GUI thread is blocked (here in join): the
// text waits in the queue, nobody waits for the GUI thread, and the idle
// callback appends it in each thread's order. The log file gets every line
// at once; the view is trimmed as it passes 2000 lines.
TEST_F(LogWindowTest, OtherThreadsQueueTheirTextInOrder) {
  const int kThreads = 2, kLines = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) GlobalTasks::GlobalPrintFormated("%d %d\r\n", t, i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  RunPending();
  const std::string view = ViewText();
  const std::vector<int> in_view = CheckOrder(view, kThreads);
  int lines = 1;
  for (char c : view) lines += c == '\n';
  EXPECT_LE(lines, 2001);
  EXPECT_GE(lines, 300);
  EXPECT_GT(in_view[0] + in_view[1], 0);
  // The newest line of the last thread to print is in the view.
  EXPECT_NE(view.find(" 9999\r\n"), std::string::npos);

  GlobalTasks::TerminateLogWindow();
  view_ = nullptr;
  std::ifstream file(log_path_);
  std::stringstream whole;
  whole << file.rdbuf();
  EXPECT_EQ(CheckOrder(whole.str(), kThreads), (std::vector<int>{kLines, kLines}));
}

TEST_F(LogWindowTest, TheLineThatPassesTwoThousandDeletesTheFirst1700) {
  for (int i = 0; i < 2000; ++i) GlobalTasks::GlobalPrintFormated("line %d\r\n", i);
  RunPending();
  EXPECT_EQ(GlobalTasks::__NumLogLines.load(), 2000);
  GlobalTasks::GlobalPrintSTR("line 2000\r\n");
  RunPending();
  const std::string view = ViewText();
  EXPECT_EQ(view.compare(0, 11, "line 1700\r\n"), 0) << view.substr(0, 20);
  EXPECT_EQ(gtk_text_buffer_get_line_count(view_->buffer()), 302);
  EXPECT_EQ(GlobalTasks::__NumLogLines.load(), 302);
}

// A line holding bytes that are not UTF-8 (a socket line, a file name)
// reaches the view with those bytes as U+FFFD, from the GUI thread and from
// another; the log file keeps the bytes as they were.
TEST_F(LogWindowTest, LinesThatAreNotUtf8AreShownWithReplacementCharacters) {
  GlobalTasks::GlobalPrintSTR("ERROR: \xff\xfe.nvm is not there\r\n");
  std::thread([] { GlobalTasks::GlobalPrintSTR("garbage \x80\x81 h\xc3\xa9\r\n"); }).join();
  RunPending();
  const std::string view = ViewText();
  EXPECT_NE(view.find("ERROR: \xef\xbf\xbd\xef\xbf\xbd.nvm is not there\r\n"), std::string::npos) << view;
  EXPECT_NE(view.find("garbage \xef\xbf\xbd\xef\xbf\xbd h\xc3\xa9\r\n"), std::string::npos) << view;
  GlobalTasks::GlobalFlushTaskMsg(1);
  std::ifstream in(log_path_, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(file.find("ERROR: \xff\xfe.nvm is not there"), std::string::npos);
}

TEST_F(LogWindowTest, DialogStartsHiddenAndClosingOnlyHidesIt) {
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(view_->dialog())), "Log Window");
  EXPECT_FALSE(view_->IsVisible());
  GlobalTasks::ShowLogWindow(1);
  EXPECT_TRUE(view_->IsVisible());
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view_->dialog())));
  gtk_main_do_event(event);
  gdk_event_free(event);
  EXPECT_FALSE(view_->IsVisible());
  EXPECT_NE(view_->dialog(), nullptr);
  EXPECT_EQ(LogWindow::DockedLeft(100, 664, 1, 1280), 765);
  EXPECT_EQ(LogWindow::DockedLeft(700, 580, 1, 1280), 1279);
}

// The view lays new text out some time after it was appended; the newest
// line must come into sight then, unless the user scrolled away from the
// end, and again once they scroll back.
TEST_F(LogWindowTest, KeepsTheNewestLineInSightUntilTheUserScrollsAway) {
  GlobalTasks::ShowLogWindow(1);
  GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(
      GTK_SCROLLED_WINDOW(gtk_widget_get_parent(gtk_widget_get_parent(view_->text_view()))));
  auto value = [adjustment] { return gtk_adjustment_get_value(adjustment); };
  auto upper = [adjustment] { return gtk_adjustment_get_upper(adjustment); };
  auto state = [&] {
    return "top " + std::to_string(value()) + ", page " + std::to_string(gtk_adjustment_get_page_size(adjustment)) +
           ", text " + std::to_string(upper());
  };
  auto print = [](int from, int count) {
    for (int i = from; i < from + count; ++i) GlobalTasks::GlobalPrintFormated("line %d\r\n", i);
  };
  // Pumps the toolkit until the text is laid out past `height` and `shown`
  // holds.
  auto wait = [&](const std::string& awaited, double height, const std::function<bool()>& shown) {
    return korv_test::WaitUntil(
        awaited,
        [&] {
          RunPending();
          return upper() > height && shown();
        },
        state);
  };
  auto at_end = [&] { return LogFollow::AtEnd(value(), gtk_adjustment_get_page_size(adjustment), upper()); };

  print(0, 200);
  ASSERT_TRUE(wait("the last of 200 lines in sight", gtk_adjustment_get_page_size(adjustment), at_end));

  gtk_adjustment_set_value(adjustment, 0);  // the user scrolls to the top
  const double read_up_to = upper();
  print(200, 100);
  ASSERT_TRUE(wait("100 more lines laid out", read_up_to, [] { return true; }));
  RunPending();
  EXPECT_EQ(value(), 0) << "scrolled away: the view stays where the user put it; " << state();

  gtk_adjustment_set_value(adjustment, upper() - gtk_adjustment_get_page_size(adjustment));  // back to the end
  const double followed_to = upper();
  print(300, 100);
  EXPECT_TRUE(wait("the newest line in sight again", followed_to, at_end));
}

}  // namespace
