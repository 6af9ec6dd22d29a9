#ifndef KORV_GUI_WINDOW_TESTS_SUPPORT_PROGRAMWINDOW_H_
#define KORV_GUI_WINDOW_TESTS_SUPPORT_PROGRAMWINDOW_H_

// The program run as a user runs it, on a private X server: a run in a
// folder of its own, its main windows found by title, a command client.
// Test programs that include this are given KORV_PROGRAM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tests/support/ChildWatch.h"
#include "gui/logic/tests/LoopbackClient.h"
#include "views/tests/support/ScreenGrab.h"
#include "views/tests/support/ScreenWait.h"
#include "views/tests/support/XvfbServer.h"

// After gtest: Xlib's macros clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korv_test {

namespace fs = std::filesystem;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The log files the window modes write beside the program.
inline std::set<std::string> LogFiles() {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(fs::path(KORV_PROGRAM).parent_path() / "log", ignored)) {
    names.insert(entry.path().string());
  }
  return names;
}

// One run of the program in a folder of its own, its output in a file.
class ProgramRun {
 public:
  ProgramRun(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& folder)
      : output_path_(folder + "/program.out"), logs_before_(LogFiles()) {
    // Made before the fork: the child of a threaded process may not
    // allocate (another thread may have held the allocator's lock).
    std::vector<std::string> words = args, environment = EnvironmentWith(env);
    const std::vector<char*> argv = Pointers(words), envp = Pointers(environment);
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      if (chdir(folder.c_str()) != 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    // A run that never started has ended, with no status: waitpid(-1)
    // would reap another child of the test, such as its X server.
    if (pid_ < 0) ADD_FAILURE() << "fork failed: " << strerror(errno);
    watch_.reset(new ChildWatch(pid_, -1, std::chrono::steady_clock::now()));
  }
  // A program still running is killed and reaped by the watch.
  ~ProgramRun() {}

  // The exit status once the program ended by itself; -1 when it did not
  // end within the wait (it is then killed) or was ended by a signal.
  int Wait() {
    watch_->set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds));
    do {
      NoteOwnLogs();
    } while (watch_->Step(nullptr));
    return watch_->exit_status();
  }
  // Without waiting: true once the program has ended.
  bool Ended() {
    return watch_->Ended();
  }
  // Waits until the program holds its log file open, which the window
  // modes do only once the toolkit holds its display connection: a sign
  // that needs no connection of the caller's. false when the program ended
  // or the wait passed first.
  bool WaitForOwnLog() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      NoteOwnLogs();
      if (!own_logs_.empty()) return true;
      if (Ended()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // What it printed, and what its log files got.
  std::string Output() const {
    NoteOwnLogs();
    std::string text = ReadFile(output_path_);
    // Programs of tests running beside this one write to the same log
    // folder: only the files this run was seen holding count, unless it
    // ended before it was seen holding any.
    if (!own_logs_.empty()) {
      for (const std::string& name : own_logs_) text += ReadFile(name);
      return text;
    }
    for (const std::string& name : LogFiles()) {
      if (!logs_before_.count(name)) text += ReadFile(name);
    }
    return text;
  }

 private:
  std::string output_path_;
  // The log files the running program holds open.
  void NoteOwnLogs() const {
    if (watch_->ended()) return;
    std::error_code ignored;
    const fs::path logs = fs::weakly_canonical(fs::path(KORV_PROGRAM).parent_path() / "log", ignored);
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ignored)) {
      const fs::path target = fs::read_symlink(entry.path(), ignored);
      if (target.parent_path() == logs) own_logs_.insert(target.string());
    }
  }

  std::set<std::string> logs_before_;
  mutable std::set<std::string> own_logs_;
  pid_t pid_ = -1;
  std::unique_ptr<ChildWatch> watch_;
};

class ProgramWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new korv_test::XvfbServer();
    if (server_->ok()) display_ = XOpenDisplay(server_->name().c_str());
    // The program's windows can go between any two requests of ours (a
    // window listed by XQueryTree is gone at XGetWindowAttributes): such a
    // request fails, it must not end the test process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  static void TearDownTestSuite() {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!display_) GTEST_SKIP() << "no private X server";
    char pattern[] = "/tmp/korv_program_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  // Returns once the program holds its log file: a program never seen
  // holding one would be given the logs of every program that started
  // beside it. One that ended first, or did not open it within the wait,
  // fails the test here, where its output says why.
  std::unique_ptr<ProgramRun> Start(const std::vector<std::string>& words) {
    std::vector<std::string> args = {KORV_PROGRAM};
    args.insert(args.end(), words.begin(), words.end());
    std::unique_ptr<ProgramRun> run(new ProgramRun(args, server_->Environment(), folder_));
    EXPECT_TRUE(run->WaitForOwnLog()) << "the program never held its log file\n" << run->Output();
    return run;
  }

  // `count` synthetic photos of 320 x 240 along an arc of `arc` degrees in
  // photos/ of the run's folder, listed in its list.txt. Empty when made,
  // else what the generator said.
  std::string MakePhotos(int count, int arc) {
    std::string output;
    const std::string synth = (fs::path(KORV_PROGRAM).parent_path() / "synth").string();
    if (korv_test::RunProgram({synth, "--out", folder_ + "/photos", "--count", std::to_string(count), "--size",
                               "320x240", "--path", "arc", "--arc", std::to_string(arc)},
                              {}, &output) != 0) {
      return output.empty() ? "synth failed" : output;
    }
    std::string list;
    for (int k = 0; k < count; ++k) {
      char name[64];
      snprintf(name, sizeof(name), "photos/synth_%04d.jpg\n", k);
      list += name;
    }
    WriteFile(folder_ + "/list.txt", list);
    return "";
  }

  // The program's main windows (top-level, mapped) and their titles, on the
  // suite's server or on the one `display` is connected to.
  static std::vector<Window> MainWindows(std::vector<std::string>* titles = nullptr, Display* display = nullptr) {
    std::vector<Window> found;
    for (const TopLevel& top : MappedTopLevels(display ? display : display_)) {
      if (top.title.compare(0, 9, "Korvantis") != 0) continue;
      found.push_back(top.window);
      if (titles) titles->push_back(top.title);
    }
    return found;
  }

  // Waits until `count` main windows show and the first one's title
  // holds `part`.
  static testing::AssertionResult WaitForWindows(size_t count, const std::string& part = "Korvantis",
                                                 Display* display = nullptr) {
    return korv_test::WaitUntilShown<std::vector<std::string>>(
        std::to_string(count) + " main window(s), the first titled with \"" + part + "\"",
        [display] {
          std::vector<std::string> titles;
          MainWindows(&titles, display);
          return titles;
        },
        [&](const std::vector<std::string>& titles) {
          return titles.size() == count && (count == 0 || titles[0].find(part) != std::string::npos);
        },
        [](const std::vector<std::string>& titles) {
          std::string seen = std::to_string(titles.size()) + " main window(s)";
          for (const std::string& t : titles) seen += ", \"" + t + "\"";
          return seen;
        });
  }

  // The first main window once one shows; a failure (and 0) when none does.
  static Window MainWindow() {
    EXPECT_TRUE(WaitForWindows(1));
    const std::vector<Window> found = MainWindows();
    return found.empty() ? 0 : found[0];
  }

  // Waits until a menu pops up (a mapped override-redirect window) and
  // gives its place and size on the screen.
  static testing::AssertionResult WaitForPopupMenu(XWindowAttributes* menu) {
    return korv_test::WaitUntil(
        "a menu (a mapped override-redirect window wider than 10 pixels)",
        [&] {
          Window root, parent, *children = nullptr;
          unsigned count = 0;
          XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
          bool found = false;
          for (unsigned i = 0; i < count && !found; ++i) {
            found = XGetWindowAttributes(display_, children[i], menu) && menu->map_state == IsViewable &&
                    menu->override_redirect && menu->width > 10;
          }
          if (children) XFree(children);
          return found;
        },
        [] {
          std::string seen = "the mapped top-level windows";
          for (const TopLevel& top : MappedTopLevels(display_)) {
            seen += " \"" + top.title + "\"" + (top.override_redirect ? " (override-redirect)" : "");
          }
          return seen;
        });
  }

  // What a window manager sends when the user closes a window.
  static void CloseWindow(Window window, Display* display = nullptr) {
    if (display == nullptr) display = display_;
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
  }

  // The GL view of a main window: the child drawn with a colormap of its own
  // (the toolkit's windows use the default one), once it has been given the
  // drawing area's size. 0 when none shows within the wait.
  static Window GlChild(Window top) {
    Window found = 0;
    EXPECT_TRUE(korv_test::WaitUntil(
        "the main window's GL view (a child with a colormap of its own, larger than 1 x 1)",
        [&] {
          found = 0;
          for (const ChildWindow& child : Children(top)) {
            if (!found && child.own_colormap && child.width > 1 && child.height > 1) found = child.window;
          }
          return found != 0;
        },
        [&] {
          std::string seen = "children";
          for (const ChildWindow& child : Children(top)) {
            seen += " " + std::to_string(child.width) + "x" + std::to_string(child.height) +
                    (child.own_colormap ? " (own colormap)" : "");
          }
          return seen == "children" ? std::string("no child window") : seen;
        }));
    return found;
  }
  struct ChildWindow {
    Window window;
    int width, height;
    bool own_colormap;
  };
  // The window's children that can be read (one may go meanwhile).
  static std::vector<ChildWindow> Children(Window top) {
    std::vector<ChildWindow> found;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(display_, top, &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(display_, children[i], &a)) {
        found.push_back({children[i], a.width, a.height, a.colormap != DefaultColormap(display_, 0)});
      }
    }
    if (children) XFree(children);
    return found;
  }

  // Runs xdotool on the private server; its exit status (127 when missing).
  static int Xdotool(const std::vector<std::string>& words, std::string* output = nullptr) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string ignored;
    return korv_test::RunProgram(argv, server_->Environment(), output ? output : &ignored);
  }

  // The paint thread draws a command's view after the reply: grabs the view
  // until `shown` holds or the wait ends, and returns the last grab; a wait
  // that gives up fails the test, naming `awaited`.
  static Grab WaitForScreen(Window view, const std::function<bool(const Grab&)>& shown,
                            const std::string& awaited = "the view to show the expected frame") {
    Grab grab;
    EXPECT_TRUE(korv_test::WaitForGrab(display_, view, awaited, shown, &grab));
    return grab;
  }

  // Waits until the window's title is `title`.
  static testing::AssertionResult WaitForTitle(Window window, const std::string& title) {
    return korv_test::WaitForTitleIs(display_, window, title);
  }

  // `korvantis listen+log` on a free port, with `client` connected to it;
  // null, and a failure, when no connection came within the wait.
  std::unique_ptr<ProgramRun> StartListening(LoopbackClient* client) {
    const int port = LoopbackClient::FreePort();
    std::unique_ptr<ProgramRun> run = Start({"listen+log", std::to_string(port)});
    if (Connect(client, port, run.get())) return run;
    ADD_FAILURE() << "no connection: " << client->LastStep() << "\n" << run->Output();
    return nullptr;
  }

  // Ends the served connection with 32978, closes the main window as the
  // user would, and expects the program to end with status 0.
  static void EndProgram(LoopbackClient* client, ProgramRun* run, Window main) {
    ASSERT_TRUE(client->SendLine("32978")) << client->LastStep();
    EXPECT_TRUE(client->ReadUntilClosed()) << client->LastStep();
    CloseWindow(main);
    EXPECT_EQ(run->Wait(), 0) << run->Output();
  }

  // A client connected to the listening program; gives up early once `run`
  // (when given) has ended.
  static bool Connect(LoopbackClient* client, int port, ProgramRun* run = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (client->Connect(port)) return true;
      if (run && run->Ended()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static inline korv_test::XvfbServer* server_ = nullptr;
  static inline Display* display_ = nullptr;
  std::string folder_;
};
}  // namespace korv_test

#endif  // KORV_GUI_WINDOW_TESTS_SUPPORT_PROGRAMWINDOW_H_
