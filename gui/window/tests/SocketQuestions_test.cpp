// The real program over its command socket on a private X server: every
// question a command asks is answered from the socket line, never by a
// dialog on screen; commands that name files or run programs act as from the
// menus and the console; a web request runs nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gui/window/tests/support/ProgramWindow.h"

namespace {

using korv_test::ProgramRun;
using korv_test::ReadFile;
using korv_test::WriteFile;
using SocketQuestionsTest = korv_test::ProgramWindowTest;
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
    ASSERT_TRUE(client.SendLine(c.line)) << client.LastStep();
    // Waits for the reply, or for a dialog that would wait for a person.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(korv_test::kWaitSeconds);
    bool replied = false;
    std::vector<Window> dialogs;
    std::vector<std::string> titles;
    while (!replied && dialogs.empty() && std::chrono::steady_clock::now() < deadline) {
      replied = client.ReadReplyWithin(200);
      titles.clear();
      dialogs = Dialogs(display_, &titles);
    }
    EXPECT_TRUE(replied && dialogs.empty())
        << c.line << (titles.empty() ? ": no reply" : ": a dialog asked " + titles[0]);
    if (!replied) {
      // Cancel what a person would have had to answer, and go on.
      for (Window dialog : dialogs) Xdotool({"key", "--window", std::to_string(dialog), "Escape"});
      ASSERT_TRUE(client.ReadReply()) << client.LastStep() << "\n" << run->Output();
    }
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

  EndProgram(&client, run.get(), MainWindow());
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
