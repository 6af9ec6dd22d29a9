// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "gui/window/RegisterGUI.h"
#include "gui/window/tests/support/GtkEvents.h"
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "gui/TaskThread.h"
#include "gui/gtk/LogWindow.h"
#include "gui/logic/TaskRunner.h"

namespace {

using korv_test::RunPending;

class RegisterGUITest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    GlobalTasks::__CreateLogView = LogWindow::Create;
    GlobalTasks::InitLogWindow(nullptr, 1);
  }
  void SetUp() override {
    if (GlobalTasks::__LogView.load() == nullptr) GTEST_SKIP() << "no display";
    char pattern[] = "/tmp/korv_regwin_XXXXXX";
    folder_ = std::string(mkdtemp(pattern)) + "/";
    strcpy(saved_work_path_, GlobalUtil::szWorkPath);
    strcpy(GlobalUtil::szWorkPath, folder_.c_str());
  }
  void TearDown() override {
    if (!folder_.empty()) strcpy(GlobalUtil::szWorkPath, saved_work_path_);
    RegisterWin::__TaskBody = TaskThread::TaskBody;
  }
  void WriteUiIni(const std::string& text) { std::ofstream(folder_ + "ui.ini") << text; }

  std::string folder_;
  char saved_work_path_[sizeof(GlobalUtil::szWorkPath)];
};

// The text the window's status line shows.
std::string StatusText(RegisterWin* window) {
  GtkWidget* area = gtk_statusbar_get_message_area(GTK_STATUSBAR(window->status_bar));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  std::string text;
  for (GList* child = children; child; child = child->next) {
    if (GTK_IS_LABEL(child->data)) {
      text = gtk_label_get_text(GTK_LABEL(child->data));
      break;
    }
  }
  g_list_free(children);
  return text;
}

gboolean CloseWindow(gpointer window) {
  static_cast<RegisterWin*>(window)->Close();
  return FALSE;
}

TEST_F(RegisterGUITest, BuildsTheMainWindowAndEndsTheLoopWithTheLastClose) {
  RegisterWin* first = RegisterWin::CreateInstance();
  RegisterWin* second = RegisterWin::CreateInstance();
  RunPending();
  EXPECT_EQ(RegisterWin::__nRegisterWnd, 2);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(first->main_window)), "Korvantis");
  // Our own icon, white made transparent, on the window and in the About box.
  auto check_icon = [](GdkPixbuf* icon) {
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 48);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    const guchar* pixels = gdk_pixbuf_get_pixels(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon);
    EXPECT_EQ(pixels[3], 0);  // a corner
    EXPECT_EQ(pixels[24 * stride + 24 * 4 + 3], 255);  // the middle
  };
  check_icon(gtk_window_get_icon(GTK_WINDOW(first->main_window)));
  GtkWidget* about = first->NewAboutBox();
  GtkWidget* image = gtk_message_dialog_get_image(GTK_MESSAGE_DIALOG(about));
  ASSERT_TRUE(GTK_IS_IMAGE(image));
  check_icon(gtk_image_get_pixbuf(GTK_IMAGE(image)));
  gtk_widget_destroy(about);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(first->main_window), &width, &height);
  EXPECT_EQ(width, 664);
  EXPECT_EQ(height, 544);
  // Menubar, toolbar, view and status line, in that order.
  GList* children = gtk_container_get_children(GTK_CONTAINER(first->main_box));
  ASSERT_EQ(g_list_length(children), 4u);
  EXPECT_TRUE(GTK_IS_MENU_BAR(g_list_nth_data(children, 0)));
  EXPECT_TRUE(GTK_IS_TOOLBAR(g_list_nth_data(children, 1)));
  EXPECT_EQ(g_list_nth_data(children, 2), first->drawing_area);
  EXPECT_EQ(g_list_nth_data(children, 3), first->status_bar);
  g_list_free(children);
  EXPECT_FALSE(gtk_widget_get_visible(first->command_entry));
  EXPECT_EQ(gtk_widget_get_parent(first->command_entry), nullptr);
  // The view takes what the bars leave.
  GtkAllocation area;
  gtk_widget_get_allocation(first->drawing_area, &area);
  EXPECT_EQ(area.width, 664);
  EXPECT_GT(area.height, 300);
  EXPECT_EQ(first->window_width, area.width);

  // Each window has its own status line.
  first->SetStatusbarMSG("one", 1);
  second->SetStatusbarMSG("two", 1);

  // Closing one keeps the loop; closing the last ends it.
  g_idle_add(CloseWindow, first);
  g_idle_add(CloseWindow, second);
  gtk_main();
  EXPECT_EQ(RegisterWin::__nRegisterWnd, 0);
}

TEST_F(RegisterGUITest, UiIniSetsTheViewSizeFlagsAndLabels) {
  WriteUiIni(
      "# ui_view_dimension 100 100\n"
      "ui_dark_background -1\n"
      "ui_view_dimension 800 600 #ui_perspective_view 1\n"
      "menu_104   About   it\n");
  RegisterWin* window = RegisterWin::CreateInstance();
  RunPending();
  GtkAllocation area;
  gtk_widget_get_allocation(window->drawing_area, &area);
  EXPECT_EQ(area.width, 800);
  EXPECT_EQ(area.height, 600);
  EXPECT_EQ(window->dark_background, 1);
  EXPECT_EQ(window->perspective_3d, 0);
  ASSERT_EQ(window->label_overrides.size(), 1u);
  EXPECT_EQ(window->label_overrides[0].first, "id104");
  EXPECT_EQ(window->label_overrides[0].second, "About it");
  window->Close();
}

std::vector<unsigned> keys_seen;

void RecordKey(RegisterWin*, unsigned key, int) { keys_seen.push_back(key); }

TEST_F(RegisterGUITest, KeysReachTheKeyMapInCapitalsUnlessTheConsoleHasThem) {
  RegisterWin* window = RegisterWin::CreateInstance();
  RunPending();
  RegisterWin::__KeyboardHandler = RecordKey;
  keys_seen.clear();
  auto press = [&](unsigned keyval, const char* text) {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window->main_window)));
    event->key.keyval = keyval;
    event->key.string = g_strdup(text);
    event->key.length = gint(strlen(text));
    gtk_main_do_event(event);
    gdk_event_free(event);
  };
  press('a', "a");
  press('~', "~");
  press(0xff8d, "\r");
  press('Q', "Q");
  gtk_widget_show(window->command_entry);  // the console owns the keyboard
  press('b', "b");
  EXPECT_EQ(keys_seen, (std::vector<unsigned>{'A', '`', 65293, 'Q'}));
  RegisterWin::__KeyboardHandler = nullptr;
  window->Close();
}

// A task that runs until the user break, printing and asking for repaints
// all the while.
std::atomic<int> task_state{0};  // 1 running, 2 ended

int WaitForBreak(const TaskStart& start) {
  GlobalTasks::GlobalNewTask("Closing test task");
  task_state = 1;
  while (!GlobalTasks::__TerminateFlag) {
    start.window->SetStatusbarMSG("working", 0);
    start.workspace->SignalPaintScene();
    usleep(1000);
  }
  start.window->SetStatusbarMSG("after the break", 0);
  GlobalTasks::GlobalEndTask();
  task_state = 2;
  return 2;
}

TEST_F(RegisterGUITest, CloseStopsTheWindowsTaskBeforeFreeingIt) {
  RegisterWin::__TaskBody = WaitForBreak;
  RegisterWin* window = RegisterWin::CreateInstance();
  RunPending();
  task_state = 0;
  ASSERT_NE(window->StartTask(33040), 0u);
  while (task_state == 0) std::this_thread::yield();
  int stopped_with_task = -1;
  window->stop_listener = [&] { stopped_with_task = task_state; };
  window->Close();
  // The break was set, and the task had ended before Close returned; the
  // listener was stopped after it.
  EXPECT_EQ(task_state.load(), 2);
  EXPECT_EQ(stopped_with_task, 2);
  // Status texts the task posted find the window gone and do nothing.
  RunPending();
  EXPECT_EQ(GlobalTasks::__TerminateFlag, 0);
}

// Collects what is printed while it is installed.
class LogText : public Functor1<const char*> {
 public:
  void Call(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex);
    all += text;
  }
  std::mutex mutex;
  std::string all;
};

gboolean ExitProgram(gpointer window) {
  static_cast<RegisterWin*>(window)->HandleCommandAll(32842);
  return FALSE;
}

// Exit while a task runs: the task is stopped (its closing line says
// aborted) and the main loop ends only once its thread has been joined.
TEST_F(RegisterGUITest, ExitStopsTheTaskAndQuitsAfterItsThreadEnded) {
  RegisterWin::__TaskBody = WaitForBreak;
  RegisterWin* window = RegisterWin::CreateInstance();
  RunPending();
  LogText log;
  GlobalTasks::SetExternalLogger(&log);
  task_state = 0;
  ASSERT_NE(window->StartTask(33040), 0u);
  while (task_state == 0) std::this_thread::yield();
  g_idle_add(ExitProgram, window);
  gtk_main();
  EXPECT_EQ(task_state.load(), 2);
  EXPECT_FALSE(window->TaskRunning());
  GlobalTasks::SetExternalLogger(nullptr);
  EXPECT_NE(log.all.find("Closing test task, aborted"), std::string::npos) << log.all;
  window->Close();
  RunPending();
}

// One task thread per process: while the first window's task runs, the
// second window's "Reconstruct Sparse" is refused, its stop command breaks
// the first window's task, and its exit waits for that task.
TEST_F(RegisterGUITest, SecondWindowStartsNoSecondTaskAndItsBreakAndExitReachTheRunningOne) {
  RegisterWin::__TaskBody = WaitForBreak;
  RegisterWin* first = RegisterWin::CreateInstance();
  RegisterWin* second = RegisterWin::CreateInstance();
  RunPending();
  task_state = 0;
  ASSERT_NE(first->StartTask(33040), 0u);
  while (task_state == 0) std::this_thread::yield();
  second->HandleCommandAll(33041);
  EXPECT_EQ(StatusText(second), "Cannot have more than one task thread");
  EXPECT_FALSE(second->TaskRunning());
  second->HandleCommandAll(32978);
  while (task_state != 2) std::this_thread::yield();
  while (first->TaskRunning()) RunPending();  // the ended thread is joined on the GTK thread

  task_state = 0;
  ASSERT_NE(first->StartTask(33040), 0u);
  while (task_state == 0) std::this_thread::yield();
  g_idle_add(ExitProgram, second);
  gtk_main();
  EXPECT_EQ(task_state.load(), 2);
  EXPECT_FALSE(first->TaskRunning());
  first->Close();
  second->Close();
  RunPending();
}

}  // namespace
