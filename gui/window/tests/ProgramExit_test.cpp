// The window modes' end: every way out stops and joins the windows' paint
// threads and the listeners before the program returns, so that nothing
// draws while the GL driver is unloaded at exit. Each case runs the window
// mode in a child process of its own, on a private X server, with painters
// that are busy at the moment of exit.
//
// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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

// What the painters share with the child's client thread.
struct Painting {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool hold = false;
  std::map<GlPaintWin*, int> frames;  // drawn since armed, per window
  int holding = 0;                     // painters inside a frame
};
Painting painting;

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
    if (!painting.hold) {
      painting.changed.notify_all();
      lock.unlock();
      view->glSignalRePaint();
      return;
    }
    ++painting.holding;
    painting.changed.notify_all();
  }
  {
    std::unique_lock<std::mutex> lock(view->repaint_mutex);
    view->repaint_cond.wait(lock, [view] { return view->repaint_state == -1; });
  }
  std::lock_guard<std::mutex> lock(painting.mutex);
  --painting.holding;
}

template <typename Condition>
void WaitForPainting(Condition condition) {
  std::unique_lock<std::mutex> lock(painting.mutex);
  if (!painting.changed.wait_for(lock, std::chrono::seconds(korv_test::kWaitSeconds), condition)) _exit(kNoClient);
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
// hold inside a frame, then ends the program the case's way.
void Drive(Way way, int port, LoopbackClient* client) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(korv_test::kWaitSeconds);
  while (!client->Connect(port)) {
    if (std::chrono::steady_clock::now() > deadline) _exit(kNoClient);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    std::lock_guard<std::mutex> lock(painting.mutex);
    painting.armed = true;
  }
  if (!client->SendLine("112") || !client->ReadReply()) _exit(kNoClient);
  const size_t windows = way == Way::kExitCommandTwoWindows ? 2 : 1;
  if (windows == 2 && (!client->SendLine("32841") || !client->ReadReply())) _exit(kNoClient);
  // Settled: every window has drawn a few frames at its final size.
  WaitForPainting([windows] {
    if (painting.frames.size() != windows) return false;
    for (const auto& window : painting.frames) {
      if (window.second < 10) return false;
    }
    return true;
  });
  {
    std::lock_guard<std::mutex> lock(painting.mutex);
    painting.hold = true;
  }
  WaitForPainting([windows] { return painting.holding == int(windows); });
  switch (way) {
    case Way::kExitCommand:
    case Way::kExitCommandTwoWindows:
      if (!client->SendLine("32842") || !client->ReadReply()) _exit(kNoClient);
      break;
    case Way::kCloseCommand:
      if (!client->SendLine("105") || !client->ReadReply()) _exit(kNoClient);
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
  LoopbackClient client;
  std::thread driver(Drive, way, port, &client);
  const std::string port_text = std::to_string(port);
  char* argv[] = {const_cast<char*>("korvantis"), const_cast<char*>("listen"), const_cast<char*>(port_text.c_str()),
                  nullptr};
  const int status = RunProgram(3, argv);
  {
    std::lock_guard<std::mutex> lock(painting.mutex);
    if (painting.holding > 0) _exit(kStillDrawing);
  }
  driver.join();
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
