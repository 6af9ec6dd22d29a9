// The window modes' end: every way out stops and joins the windows' paint
// threads and the listeners before the program returns, so that nothing
// draws while the GL driver is unloaded at exit. Each case runs the window
// mode in a child process of its own, on a private X server, with painters
// that are busy at the moment of exit.
//
// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "engine/NViewMatcher.h"
#include "gui/ProgramEntry.h"
#include "gui/logic/tests/LoopbackClient.h"
#include "gui/window/RegisterGUI.h"
#include "views/GlPaintWin.h"
#include "views/tests/support/ScreenGrab.h"
#include "views/tests/support/XvfbServer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

enum class Way { kExitCommand, kExitCommandTwoWindows, kCloseCommand, kLastWindowClosed };

// Exit codes of a child.
const int kStillDrawing = 3;
const int kStillConnected = 4;
const int kNoClient = 5;
const int kProgramFailed = 6;
const int kConfiguredWhileHeld = 7;

// What the painters share with the child's client thread.
struct Painting {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool hold = false;  // set on the GTK thread once it had nothing left to do
  std::map<GlPaintWin*, int> frames;  // drawn since armed, per window
  std::set<Window> views;             // their GL windows
  std::set<GlPaintWin*> holding;      // painters inside a held frame
};
Painting painting;

// A resize takes the context lock on the GTK thread, so a view configured
// while its painter holds would wait for ever, and every command queued
// behind it too. A frame count does not tell when the views have their
// final size (the first configure gives them 1 x 1, the allocation comes
// later), so holding starts only once the toolkit is quiet, after which
// nothing resizes them; should one be configured all the same, the holds
// end and the child fails with kConfiguredWhileHeld instead of hanging.
std::atomic<bool> configured_while_held{false};

// Once armed, draws frame after frame as an animation does. Once `hold` is
// set, each window's next frame stays inside its painter, with the context
// lock held as a long model draw holds it, until that window asks its paint
// thread to end.
void BusyPainter(DrawSink&, const PaintRequest& request) {
  GlPaintWin* view = request.workspace ? dynamic_cast<GlPaintWin*>(request.workspace->gl_context) : nullptr;
  if (view == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(painting.mutex);
    if (!painting.armed) return;
    ++painting.frames[view];
    painting.views.insert(view->window);
    if (!painting.hold || configured_while_held) {
      painting.changed.notify_all();
      lock.unlock();
      view->glSignalRePaint();
      return;
    }
    painting.holding.insert(view);
    painting.changed.notify_all();
  }
  {
    std::unique_lock<std::mutex> lock(view->repaint_mutex);
    view->repaint_cond.wait(lock, [view] { return view->repaint_state == -1 || configured_while_held; });
  }
  std::lock_guard<std::mutex> lock(painting.mutex);
  painting.holding.erase(view);
}

// A default filter runs on the GTK thread before the view's own, whose
// resize would block on a held frame. `hold` is set on this thread too, so
// every configure handled after it passes here first.
GdkFilterReturn WatchConfigures(GdkXEvent* raw, GdkEvent*, gpointer) {
  const XEvent* event = static_cast<XEvent*>(raw);
  if (event->type != ConfigureNotify) return GDK_FILTER_CONTINUE;
  std::set<GlPaintWin*> held;
  {
    std::lock_guard<std::mutex> lock(painting.mutex);
    if (!painting.hold || !painting.views.count(event->xconfigure.window)) return GDK_FILTER_CONTINUE;
    configured_while_held = true;
    painting.changed.notify_all();
    // Windows are closed on this thread only: none of these goes meanwhile.
    held = painting.holding;
  }
  for (GlPaintWin* view : held) {
    std::lock_guard<std::mutex> lock(view->repaint_mutex);
    view->repaint_cond.notify_all();
  }
  return GDK_FILTER_CONTINUE;
}

// On the GTK thread at the lowest priority, so after every X event and
// every size allocation that was due: quiet once a round trip to the server
// brings no further event. What the program asked of the server before has
// then been answered and handled, the views' resizes included, and until it
// asks for something new no configure can come: the painters may hold.
gboolean HoldOnceQuiet(gpointer) {
  XSync(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), False);
  if (gdk_events_pending()) return TRUE;  // looks again once they are handled
  std::lock_guard<std::mutex> lock(painting.mutex);
  painting.hold = true;
  painting.changed.notify_all();
  return FALSE;
}

template <typename Condition>
void WaitForPainting(const char* what, Condition condition) {
  std::unique_lock<std::mutex> lock(painting.mutex);
  if (painting.changed.wait_for(lock, std::chrono::seconds(korv_test::kWaitSeconds),
                                [&] { return condition() || configured_while_held; })) {
    if (!configured_while_held) return;
    fprintf(stderr, "client: a view was configured while waiting for %s\n", what);
    _exit(kConfiguredWhileHeld);
  }
  fprintf(stderr, "client: gave up waiting for %s\n", what);
  _exit(kNoClient);
}

// Sends a command line and waits for its reply; a client that gives up
// says where it stopped.
void Command(LoopbackClient* client, const std::string& line) {
  if (client->SendLine(line) && client->ReadReply()) return;
  fprintf(stderr, "client: %s\n", client->LastStep().c_str());
  _exit(kNoClient);
}

// What a window manager sends when the user closes the window.
void CloseMainWindow() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) _exit(kNoClient);
  for (const korv_test::TopLevel& top : korv_test::MappedTopLevels(display)) {
    if (top.title.compare(0, 9, "Korvantis") != 0) continue;
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = top.window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, top.window, False, NoEventMask, &event);
  }
  XCloseDisplay(display);
}

// The user's side: connects, lets every window draw, makes each painter
// hold inside a frame once the toolkit is quiet, then ends the program the
// case's way.
void Drive(Way way, int port, LoopbackClient* client) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(korv_test::kWaitSeconds);
  while (!client->Connect(port)) {
    if (std::chrono::steady_clock::now() > deadline) {
      fprintf(stderr, "client: %s\n", client->LastStep().c_str());
      _exit(kNoClient);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    std::lock_guard<std::mutex> lock(painting.mutex);
    painting.armed = true;
  }
  Command(client, "112");
  const size_t windows = way == Way::kExitCommandTwoWindows ? 2 : 1;
  if (windows == 2) Command(client, "32841");
  WaitForPainting("a frame of every window", [windows] { return painting.frames.size() == windows; });
  g_idle_add_full(G_PRIORITY_LOW, HoldOnceQuiet, nullptr, nullptr);
  WaitForPainting("every painter to hold", [windows] { return painting.holding.size() == windows; });
  switch (way) {
    case Way::kExitCommand:
    case Way::kExitCommandTwoWindows:
      Command(client, "32842");
      break;
    case Way::kCloseCommand:
      Command(client, "105");
      break;
    case Way::kLastWindowClosed:
      CloseMainWindow();
      break;
  }
}

// The child: `korvantis listen PORT` with busy painters, driven by a client
// thread; its exit code tells what was still running once the program ended.
int RunChild(Way way, int port) {
  RegisterWin::__InstallPainters = [](PainterRegistry& painters) {
    for (int mode = 0; mode < kViewModeCount; ++mode) painters.Set(mode, BusyPainter);
  };
  InstallWindowModes();
  gdk_window_add_filter(nullptr, WatchConfigures, nullptr);
  LoopbackClient client;
  std::thread driver(Drive, way, port, &client);
  const std::string port_text = std::to_string(port);
  char* argv[] = {const_cast<char*>("korvantis"), const_cast<char*>("listen"), const_cast<char*>(port_text.c_str()),
                  nullptr};
  const int status = RunProgram(3, argv);
  {
    std::lock_guard<std::mutex> lock(painting.mutex);
    if (!painting.holding.empty()) _exit(kStillDrawing);
  }
  driver.join();
  if (configured_while_held) return kConfiguredWhileHeld;
  if (!client.PeerClosed()) return kStillConnected;
  return status == 0 ? 0 : kProgramFailed;
}

const char* Meaning(int code) {
  switch (code) {
    case 0: return "ended cleanly";
    case kStillDrawing: return "a paint thread was still drawing after the program ended";
    case kStillConnected: return "the listener still held its client after the program ended";
    case kNoClient: return "the client could not drive the program";
    case kProgramFailed: return "the program returned a failure";
    case kConfiguredWhileHeld: return "a view was configured while its painter held a frame";
    default: return "ended otherwise";
  }
}

class ProgramExitTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new korv_test::XvfbServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->ok()) GTEST_SKIP() << "no private X server";
    char pattern[] = "/tmp/korv_exit_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  // The child's exit code, or -1 when it ended otherwise or not in time.
  int RunCase(Way way, const std::string& output) {
    const int port = LoopbackClient::FreePort();
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      if (chdir(folder_.c_str()) != 0) _exit(126);
      server_->Export();
      _exit(RunChild(way, port));
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2 * korv_test::kWaitSeconds);
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static inline korv_test::XvfbServer* server_ = nullptr;
  std::string folder_;
};

TEST_F(ProgramExitTest, EveryWayOutStopsThePaintThreadsAndListenersBeforeTheProgramEnds) {
  const struct {
    Way way;
    const char* name;
  } cases[] = {
      {Way::kExitCommand, "exit"},
      {Way::kExitCommandTwoWindows, "exit_two_windows"},
      {Way::kCloseCommand, "close_command"},
      {Way::kLastWindowClosed, "window_closed"},
  };
  for (const auto& c : cases) {
    const std::string output = folder_ + "/" + c.name + ".out";
    const int code = RunCase(c.way, output);
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(code, 0) << c.name << ": " << Meaning(code) << "\n" << text.str();
  }
}

}  // namespace
