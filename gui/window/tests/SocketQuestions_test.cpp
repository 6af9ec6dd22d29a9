// The real program over its command socket on a private X server: every
// question a command asks is answered from the socket line, never by a
// dialog on screen; commands that name files or run programs act as from the
// menus and the console; a web request runs nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gui/logic/CommandTable.h"
#include "gui/tests/JobTerminal.h"
#include "gui/window/tests/support/ProgramWindow.h"

namespace {

using korv_test::ProgramRun;
using korv_test::ReadFile;
using korv_test::WriteFile;
namespace fs = korv_test::fs;

// Two cameras on photos that need not exist, and a few points.
const char kModel[] =
    "NVM_V3\n\n2\n"
    "a.jpg 500 1 0 0 0 0 0 0 0 0\n"
    "b.jpg 500 1 0 0 0 1 0 0 0 0\n\n4\n"
    "-5 0 5 90 90 90 2 0 0 10 20 1 0 -90 20\n"
    "5 0 5 90 90 90 2 0 1 10 20 1 1 -90 20\n"
    "0 0 5 255 0 0 2 0 2 10 20 1 2 -90 20\n"
    "0 0.8 5 0 0 255 2 0 3 10 20 1 3 -90 20\n"
    "\n0\n";

// Three cameras on the first photos that MakePhotos makes.
const char kPhotoModel[] =
    "NVM_V3\n\n3\n"
    "photos/synth_0000.jpg 400 1 0 0 0 -1 0 0 0 0\n"
    "photos/synth_0001.jpg 400 1 0 0 0 0 0 0 0 0\n"
    "photos/synth_0002.jpg 400 1 0 0 0 1 0 0 0 0\n\n4\n"
    "-2 0 10 90 90 90 3 0 0 -40 20 1 1 -20 20 2 2 0 20\n"
    "2 0 10 90 90 90 3 0 1 0 20 1 3 20 20 2 4 40 20\n"
    "0 -1 10 255 0 0 2 0 5 -20 -40 1 6 0 -40\n"
    "0 1 10 0 0 255 2 1 7 0 40 2 8 -20 40\n"
    "\n0\n";

// The program's dialogs: mapped top-level windows other than the main
// windows and the log window (menus and tooltips are override-redirect).
std::vector<Window> Dialogs(Display* display, std::vector<std::string>* titles) {
  std::vector<Window> found;
  for (const korv_test::TopLevel& top : korv_test::MappedTopLevels(display)) {
    if (top.override_redirect) continue;
    const std::string& title = top.title;
    Window owner = 0;
    const bool transient = XGetTransientForHint(display, top.window, &owner) != 0;
    if (!transient && (title.empty() || title.compare(0, 9, "Korvantis") == 0 || title == "Log Window")) continue;
    found.push_back(top.window);
    titles->push_back(title);
  }
  return found;
}

class SocketQuestionsTest : public korv_test::ProgramWindowTest {
 protected:
  // Sends a line and waits for its reply, or for a dialog that would wait
  // for a person: such a dialog fails the line and is cancelled, so that the
  // line ends and the next one can follow. *ended says whether the reply
  // came in the end; the text before it goes to *before.
  testing::AssertionResult RepliedWithoutADialog(LoopbackClient& client, const std::string& line, bool* ended,
                                                 std::string* before = nullptr) {
    *ended = false;
    if (!client.SendLine(line)) return testing::AssertionFailure() << client.LastStep();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(korv_test::kWaitSeconds);
    bool replied = false;
    std::vector<Window> dialogs;
    std::vector<std::string> titles;
    while (!replied && dialogs.empty() && std::chrono::steady_clock::now() < deadline) {
      replied = client.ReadReplyWithin(200, before);
      titles.clear();
      dialogs = Dialogs(display_, &titles);
    }
    *ended = replied;
    if (replied && dialogs.empty()) return testing::AssertionSuccess();
    if (dialogs.empty()) return testing::AssertionFailure() << line << ": no reply; " << client.LastStep();
    for (Window dialog : dialogs) Xdotool({"key", "--window", std::to_string(dialog), "Escape"});
    if (!replied) *ended = replied = client.ReadReply(before);
    return testing::AssertionFailure() << line << ": a dialog asked \"" << titles[0] << "\""
                                       << (replied ? "" : "; no reply once it was cancelled: " + client.LastStep());
  }
};

// Each line is a command whose route asks a question (text, number, file
// name to open or to save), with the answer as its argument. The workspace
// holds a model and a current photo, so every one reaches its question.
TEST_F(SocketQuestionsTest, EveryQuestionIsAnsweredFromTheLineWithoutADialog) {
  WriteFile(folder_ + "/m.nvm", kModel);
  WriteFile(folder_ + "/pairs.txt", "a.jpg b.jpg\n");
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  ASSERT_TRUE(client.Command("33045 m.nvm")) << run->Output();
  ASSERT_TRUE(client.Command("32979 sel 0 1")) << client.log;
  ASSERT_TRUE(WaitForWindows(1, "Sparse Reconstruction"));

  struct Case {
    std::string line;
    std::string written;  // a file the answer names, made by the command
  };
  const std::string tool_mark = folder_ + "/tool_ran";
  const Case cases[] = {
      {"120 view.ppm", "view.ppm"},
      {"33471 dense", ""},
      {"33473 pairs_f.txt", ""},
      {"33503 pairs_h.txt", ""},
      {"33167 a.sift", ""},
      {"33299 500 160 500 120", ""},
      {"32979 setk 500 160 500 120", ""},
      {"33498 5 1", ""},
      {"33033c pairs.txt", ""},
      {"33487 pairs.txt", ""},
      {"33486 matches.txt", ""},
      {"33500c gps.txt", ""},
      {"33044 saved.nvm", "saved.nvm"},
      // The calibration's adjustment above has left the current model
      // empty: there is no list to write.
      {"33200 list_out.txt", ""},
      {"33223 current.nvm", ""},
      {"33226 all.nvm", ""},
      {"33282 two.txt", ""},
      {"33536 touch " + tool_mark, ""},
      {"33028 a.jpg", ""},
      {"33166 a.jpg", ""},
      {"33202 m.nvm", ""},
      {"33355 m.nvm", ""},
      {"33307 3000", ""},
      {"33373 8192", ""},
      {"33494 64 128 256", ""},
      {"33180 -v 1 -tc2 7680", ""},
      {"33372 host 7777", ""},
  };
  for (const Case& c : cases) {
    bool ended = false;
    EXPECT_TRUE(RepliedWithoutADialog(client, c.line, &ended));
    ASSERT_TRUE(ended) << run->Output();
    if (!c.written.empty()) {
      EXPECT_TRUE(fs::exists(folder_ + "/" + c.written)) << c.line;
    }
  }
  // 33536's tool runs as a child of its task.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(korv_test::kWaitSeconds);
  while (!fs::exists(tool_mark) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::exists(tool_mark)) << client.log;

  // Console words that name files and folders act as typed in the console.
  fs::create_directory(folder_ + "/sub");
  std::string before;
  auto console = [&](const std::string& words) { return client.Command("32979 " + words, &before); };
  ASSERT_TRUE(console("cd " + folder_ + "/sub") && console("pwd")) << client.LastStep() << "\n" << client.log;
  EXPECT_NE(before.find("pwd: " + folder_ + "/sub"), std::string::npos) << before;
  ASSERT_TRUE(console("movn 1") && console("am add") && console("am save views.txt"))
      << client.LastStep() << "\n" << client.log;
  EXPECT_NE(ReadFile(folder_ + "/sub/moven.bat").find("move txt\\00000000.txt txt\\0000.txt"), std::string::npos);
  EXPECT_EQ(ReadFile(folder_ + "/sub/views.txt").substr(0, 2), "1\n");
  EXPECT_EQ(before.find("ERROR: "), std::string::npos) << before;

  // A command's file argument counts from the start folder, a console line's
  // from the folder of the model loaded last.
  fs::create_directory(folder_ + "/models");
  WriteFile(folder_ + "/models/m.nvm", kModel);
  ASSERT_TRUE(client.SendLine("33045 models/m.nvm") && client.ReadReply(&before)) << client.log;
  EXPECT_NE(before.find("Load m.nvm"), std::string::npos) << before;
  ASSERT_TRUE(console("pwd") && console("am save loaded.txt")) << client.log;
  EXPECT_TRUE(fs::exists(folder_ + "/models/loaded.txt")) << client.log;
  ASSERT_TRUE(client.SendLine("120 shot") && client.ReadReply(&before)) << client.log;
  EXPECT_EQ(ReadFile(folder_ + "/shot.jpg").substr(0, 3), "\xFF\xD8\xFF") << before;
  // Without a name there is no one to ask: the view is captured and the
  // line is told why nothing was written.
  ASSERT_TRUE(client.SendLine("120") && client.ReadReply(&before)) << client.log;
  EXPECT_NE(before.find("Image region "), std::string::npos) << before;
  EXPECT_NE(before.find("ERROR: \"Save Image to\" asks for a file name and the line gave none: nothing was done\r\n"),
            std::string::npos)
      << before;

  EndProgram(&client, run.get(), MainWindow());
}

// Every command of the table, sent as its bare id on an empty workspace, on
// photos and on a model, and with CTRL and SHIFT held on the model, gets its
// reply, and none shows a dialog that waits for a click. Left out of the
// rounds: 105 and 32842 end the program (the exit ends the test) and 32978
// ends the connection (it does so at the end).
TEST_F(SocketQuestionsTest, EveryCommandOfTheTableGetsItsReplyWithoutADialog) {
  ASSERT_EQ(MakePhotos(4, 24), "");
  WriteFile(folder_ + "/model.nvm", kPhotoModel);
  // The help pages and the settings file open in desktop programs that do
  // nothing here.
  fs::create_directory(folder_ + "/bin");
  for (const char* name : {"xdg-open", "gedit", "nautilus"}) {
    WriteFile(folder_ + "/bin/" + name, "#!/bin/sh\nexit 0\n");
    fs::permissions(folder_ + "/bin/" + name, fs::perms::owner_all);
  }
  std::vector<std::string> env = server_->Environment();
  env.push_back("PATH=" + folder_ + "/bin:" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
  const int port = LoopbackClient::FreePort();
  ProgramRun run({KORV_PROGRAM, "listen+log", std::to_string(port)}, env, folder_);
  ASSERT_TRUE(run.WaitForOwnLog()) << run.Output();
  LoopbackClient client;
  ASSERT_TRUE(Connect(&client, port, &run)) << client.LastStep() << "\n" << run.Output();

  struct Workspace {
    const char* name;
    std::vector<std::string> load;  // lines that make it
    const char* flags;              // glued to each id
  };
  const Workspace workspaces[] = {
      {"an empty workspace", {"33047"}, ""},
      {"photos", {"33047", "33166 list.txt"}, ""},
      {"a model", {"33045 model.nvm"}, ""},
      {"a model with CTRL and SHIFT held", {"33047", "33045 model.nvm"}, "cs"},
  };
  const std::set<int> left_out = {105, 32842, 32978};
  // Commands that take photos or models away: the workspace is made again.
  const std::set<int> taking = {33047, 33048, 33074, 33198, 33216, 33237};
  for (const Workspace& w : workspaces) {
    SCOPED_TRACE(w.name);
    auto load = [&] {
      for (const std::string& line : w.load) ASSERT_TRUE(client.Command(line)) << run.Output();
    };
    load();
    for (int id : CommandTable::CommandIds()) {
      if (id == 0 || left_out.count(id)) continue;
      bool ended = false;
      EXPECT_TRUE(RepliedWithoutADialog(client, std::to_string(id) + w.flags, &ended)) << "on " << w.name;
      ASSERT_TRUE(ended) << run.Output();
      if (taking.count(id)) load();
    }
  }

  // The stop ends the connection; a listener started before it serves the
  // exit, which quits with every window open.
  const int next = LoopbackClient::FreePort();
  ASSERT_TRUE(client.Command("32979 listen " + std::to_string(next))) << run.Output();
  ASSERT_TRUE(client.SendLine("32978")) << client.LastStep();
  EXPECT_TRUE(client.ReadUntilClosed()) << client.LastStep();
  LoopbackClient last;
  ASSERT_TRUE(Connect(&last, next, &run)) << last.LastStep() << "\n" << run.Output();
  ASSERT_TRUE(last.Command("32842")) << run.Output();
  EXPECT_TRUE(last.ReadUntilClosed()) << last.LastStep();
  EXPECT_EQ(run.Wait(), 0) << run.Output();
}

// The files of a folder, by name.
std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A tool line naming the model file on a workspace never saved: its one
// argument answers the tool question, not a save question too, so nothing
// is written or run and an ERROR line says to save first. Once the model is
// saved, the same line runs the tool on it.
TEST_F(SocketQuestionsTest, ToolNamingTheModelOnAnUnsavedWorkspaceAsksToSaveFirst) {
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  ASSERT_TRUE(WaitForWindows(1));
  // A model added to the workspace leaves it without a model file.
  WriteFile(folder_ + "/added.nvm", kModel);
  ASSERT_TRUE(client.Command("33202 added.nvm")) << client.log;
  const std::set<std::string> before = FilesIn(folder_);
  std::string said;
  ASSERT_TRUE(client.Command("33536 touch %s.ran", &said)) << client.log;
  EXPECT_NE(said.find("ERROR: Please save the reconstruction first (33044 with a path)\r\n"), std::string::npos)
      << said;
  EXPECT_EQ(FilesIn(folder_), before);

  ASSERT_TRUE(client.Command("33044 m.nvm")) << client.log;
  ASSERT_TRUE(client.Command("33536 touch %s.ran", &said)) << client.log;
  EXPECT_TRUE(fs::exists(folder_ + "/m.ran")) << said;
  EXPECT_EQ(said.find("ERROR: "), std::string::npos) << said;

  EndProgram(&client, run.get(), MainWindow());
}

// The window started from a shell on a terminal (stty tostop): a user's
// tool that asks on the terminal is of the program's job there, so its
// question shows, the answer typed reaches it, and the task ends.
TEST_F(SocketQuestionsTest, AToolAskingOnTheTerminalGetsTheAnswerTyped) {
  const int port = LoopbackClient::FreePort();
  korv_test::JobTerminal run({KORV_PROGRAM, "listen+log", std::to_string(port)}, server_->Environment(), true, 180,
                             folder_);
  LoopbackClient client;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(korv_test::kWaitSeconds);
  bool connected = false;
  while (!(connected = client.Connect(port)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(connected) << "waited for the listener: " << client.LastStep() << "\n" << run.Describe();
  const std::string answer = folder_ + "/answer";
  ASSERT_TRUE(client.SendLine("33536 sh -c \"printf 'tool asks: go on? ' > /dev/tty; read a < /dev/tty; echo $a > " +
                              answer + "\""))
      << client.LastStep();
  ASSERT_TRUE(run.WaitForLine("tool asks: go on?")) << run.Describe();
  ASSERT_TRUE(run.Type("yes\n"));
  EXPECT_TRUE(client.ReadReply()) << client.LastStep() << "\n" << client.log;
  EXPECT_EQ(ReadFile(answer), "yes\n") << client.log;
  EXPECT_EQ(client.log.find("ERROR"), std::string::npos) << client.log;
  ASSERT_TRUE(client.SendLine("32978")) << client.LastStep();
  EXPECT_TRUE(client.ReadUntilClosed()) << client.LastStep();
  CloseWindow(MainWindow());
  const int status = run.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << run.Describe();
}

// A browser's form post to the listening port: the connection is closed at
// the request line and the command in its body does not run.
TEST_F(SocketQuestionsTest, AWebRequestRunsNothing) {
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  const std::string body = "32979 movn 1\r\n";
  ASSERT_TRUE(client.SendBytes("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body))
      << client.LastStep();
  EXPECT_TRUE(client.ReadUntilClosed()) << client.LastStep();
  EXPECT_NE(client.log.find("looked like a web request"), std::string::npos) << client.log;
  ASSERT_TRUE(WaitForWindows(1));
  CloseWindow(MainWindow());
  EXPECT_EQ(run->Wait(), 0) << run->Output();
  EXPECT_FALSE(fs::exists(folder_ + "/moven.bat"));
  const std::string output = run->Output();
  EXPECT_NE(output.find("ERROR: The connection on port"), std::string::npos) << output;
}

}  // namespace
