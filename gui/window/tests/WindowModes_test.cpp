// The program's window modes run as a user runs them, on a private X server;
// the listening mode driven by a command client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FeaturePoints.h"
#include "gui/logic/tests/LoopbackClient.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewGeometry.h"
#include "views/tests/support/ScreenGrab.h"
#include "views/tests/support/XvfbServer.h"

// After gtest: Xlib's macros clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace fs = std::filesystem;

namespace {

const int kWaitSeconds = 120;  // an ASan build on a busy machine

// Two photos, three points.
const char kModel[] =
    "NVM_V3\n\n2\n"
    "a.jpg 500 1 0 0 0 0 0 0 0 0\n"
    "b.jpg 500 1 0 0 0 1 0 0 0 0\n\n3\n"
    "0 0 5 255 0 0 2 0 0 10 20 1 0 -90 20\n"
    "1 0 5 0 255 0 2 0 1 110 20 1 1 10 20\n"
    "0 1 5 0 0 255 2 0 2 10 120 1 2 -90 120\n\n0\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The log files the window modes write beside the program.
std::set<std::string> LogFiles() {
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
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      if (chdir(folder.c_str()) != 0) _exit(126);
      for (const std::string& word : env) {
        const size_t equal = word.find('=');
        if (equal + 1 == word.size()) unsetenv(word.substr(0, equal).c_str());
        else setenv(word.substr(0, equal).c_str(), word.substr(equal + 1).c_str(), 1);
      }
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~ProgramRun() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
  }

  // The exit status once the program ended by itself; -1 when it did not
  // end within the wait (it is then killed) or was ended by a signal.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    while (!ended_ && std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // What it printed, and what its log files got.
  std::string Output() const {
    std::string text = ReadFile(output_path_);
    for (const std::string& name : LogFiles()) {
      if (!logs_before_.count(name)) text += ReadFile(name);
    }
    return text;
  }

 private:
  std::string output_path_;
  std::set<std::string> logs_before_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

class WindowModesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new korv_test::XvfbServer();
    if (server_->ok()) display_ = XOpenDisplay(server_->name().c_str());
  }
  static void TearDownTestSuite() {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!display_) GTEST_SKIP() << "no private X server";
    char pattern[] = "/tmp/korv_windowmodes_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  std::unique_ptr<ProgramRun> Start(const std::vector<std::string>& words) {
    std::vector<std::string> args = {KORV_PROGRAM};
    args.insert(args.end(), words.begin(), words.end());
    return std::unique_ptr<ProgramRun>(new ProgramRun(args, server_->Environment(), folder_));
  }

  // The titles of the program's main windows (top-level, mapped).
  static std::vector<Window> MainWindows(std::vector<std::string>* titles = nullptr) {
    std::vector<Window> found;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      const std::string title = korv_test::FetchName(display_, children[i]);
      if (title.compare(0, 9, "Korvantis") != 0) continue;
      found.push_back(children[i]);
      if (titles) titles->push_back(title);
    }
    if (children) XFree(children);
    return found;
  }

  // Waits until `count` main windows show and the first one's title
  // holds `part`.
  static bool WaitForWindows(size_t count, const std::string& part = "Korvantis") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> titles;
      if (MainWindows(&titles).size() == count && (count == 0 || titles[0].find(part) != std::string::npos)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // What a window manager sends when the user closes a window.
  static void CloseWindow(Window window) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  // A client connected to the listening program.
  static bool Connect(LoopbackClient* client, int port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (client->Connect(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static korv_test::XvfbServer* server_;
  static Display* display_;
  std::string folder_;
};
korv_test::XvfbServer* WindowModesTest::server_ = nullptr;
Display* WindowModesTest::display_ = nullptr;

TEST_F(WindowModesTest, ModelArgumentsAndTheEmptyWindow) {
  WriteFile(folder_ + "/m.nvm", kModel);
  WriteFile(folder_ + "/m.nvm.bak", kModel);
  struct Case {
    const char* argument;  // null: none
    const char* title_part;
    bool error;
  };
  const Case cases[] = {
      {nullptr, "Korvantis", false},
      {"m.nvm", "m.nvm", false},  // the sparse view names its model file
      {"m.nvm.bak", "Korvantis", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument ? c.argument : "(no argument)");
    std::unique_ptr<ProgramRun> run = Start(c.argument ? std::vector<std::string>{c.argument} : std::vector<std::string>{});
    ASSERT_TRUE(WaitForWindows(1, c.title_part)) << run->Output();
    CloseWindow(MainWindows()[0]);
    EXPECT_EQ(run->Wait(), 0);
    const std::string output = run->Output();
    EXPECT_EQ(output.find("ERROR:") != std::string::npos, c.error) << output;
    if (c.error) {
      EXPECT_NE(output.find("m.nvm.bak"), std::string::npos) << output;
    }
  }
}

TEST_F(WindowModesTest, SocketCommandsLoadSaveAndAddModels) {
  WriteFile(folder_ + "/m.nvm", kModel);
  std::string second = kModel;
  for (const char* from : {"a.jpg", "b.jpg"}) second.replace(second.find(from), 1, from[0] == 'a' ? "c" : "d");
  WriteFile(folder_ + "/m2.nvm", second);
  fs::create_directory(folder_ + "/sub");
  WriteFile(folder_ + "/sub/p.jpg", "");

  const int port = LoopbackClient::FreePort();
  std::unique_ptr<ProgramRun> run = Start({"listen+log", std::to_string(port)});
  LoopbackClient client;
  ASSERT_TRUE(Connect(&client, port)) << run->Output();
  std::string before;

  // The reply follows the task's closing line.
  ASSERT_TRUE(client.SendLine("33045 m.nvm") && client.ReadReply(&before)) << run->Output();
  EXPECT_NE(before.find("Load existing NView match, finished"), std::string::npos) << before;

  ASSERT_TRUE(client.SendLine("33044 out.nvm") && client.ReadReply(&before)) << before;
  ASSERT_TRUE(client.SendLine("33045 out.nvm") && client.ReadReply(&before)) << before;
  ASSERT_TRUE(client.SendLine("33044 again.nvm") && client.ReadReply(&before)) << before;
  const std::string saved = ReadFile(folder_ + "/out.nvm");
  EXPECT_NE(saved.find("a.jpg"), std::string::npos) << saved;
  EXPECT_EQ(ReadFile(folder_ + "/again.nvm"), saved);

  // Adding a photo moves the working directory to its folder; the next
  // relative name still counts from the start folder. CTRL adds the model.
  ASSERT_TRUE(client.SendLine("33166 sub/p.jpg") && client.ReadReply(&before)) << before;
  ASSERT_TRUE(client.SendLine("33045c m2.nvm") && client.ReadReply(&before)) << before;
  ASSERT_TRUE(client.SendLine("33044 both.nvm") && client.ReadReply(&before)) << before;
  const std::string both = ReadFile(folder_ + "/both.nvm");
  EXPECT_NE(both.find("a.jpg"), std::string::npos) << both;
  EXPECT_NE(both.find("c.jpg"), std::string::npos) << both;

  ASSERT_TRUE(client.SendLine("32978"));
  EXPECT_TRUE(client.ReadUntilClosed());
  CloseWindow(MainWindows().at(0));
  EXPECT_EQ(run->Wait(), 0);
}

// Every match file of the folder opens and each of its putative records
// reads against its partner's feature count. Returns the records read.
int ReadableMatchRecords(const std::string& folder) {
  int records = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".mat") continue;
    const std::string path = (entry.path().parent_path() / entry.path().stem()).string();
    MatchFile file;
    if (!file.OpenMatchFile(path.c_str(), 0, 0)) {
      ADD_FAILURE() << "cannot open " << path << ".mat";
      continue;
    }
    for (int r = 0; r < file.header().record_count; ++r) {
      const std::string other = folder + "/" + fs::path(file.EntryName(r)).stem().string();
      FeatureData features;
      EXPECT_EQ(features.ReadSIFTB((other + ".sift").c_str()), 1) << other;
      int nm = 0;
      Points<int> matches;
      EXPECT_GT(file.GetPMatch(other.c_str(), features.count, nm, matches), 0) << path << " -> " << other;
      ++records;
    }
    file.CloseMatchFile();
  }
  return records;
}

TEST_F(WindowModesTest, ClosingTheLastWindowDuringATaskWaitsForItAndItsFiles) {
  const std::string photos = folder_ + "/photos";
  std::string output;
  ASSERT_EQ(korv_test::RunProgram({(fs::path(KORV_PROGRAM).parent_path() / "synth").string(), "--out", photos,
                                   "--count", "8", "--size", "320x240", "--path", "arc", "--arc", "60"},
                                  {}, &output), 0) << output;
  std::string list;
  for (int k = 0; k < 8; ++k) list += "photos/synth_000" + std::to_string(k) + ".jpg\n";
  WriteFile(folder_ + "/list.txt", list);

  const int port = LoopbackClient::FreePort();
  std::unique_ptr<ProgramRun> run = Start({"listen+log", std::to_string(port)});
  LoopbackClient client;
  ASSERT_TRUE(Connect(&client, port)) << run->Output();
  ASSERT_TRUE(client.SendLine("33166 list.txt") && client.ReadReply()) << run->Output();
  // Matching is under way once the first pair reports its matches.
  ASSERT_TRUE(client.SendLine("33033") && client.ReadUntil(" matches, ")) << client.log;
  CloseWindow(MainWindows().at(0));
  // The command still gets its reply, once its task has ended.
  EXPECT_TRUE(client.ReadReply()) << client.log;
  EXPECT_NE(client.log.find("User Break"), std::string::npos) << client.log;
  EXPECT_EQ(run->Wait(), 0) << run->Output();
  EXPECT_GT(ReadableMatchRecords(photos), 0);
}

}  // namespace
