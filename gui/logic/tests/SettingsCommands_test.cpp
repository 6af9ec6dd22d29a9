/*
 * Exercises SettingsCommands::HandleCommandMisc against a fake window that turns each call it
 * receives into a short text line, so each test compares the recorded lines or the fields that
 * changed. The Settings fixture wires a real NViewMatcher workspace, command history and console
 * interpreter to that fake. Run clears the record, dispatches one id and returns what that id
 * alone caused. ToggleShown rebuilds the UI state and reports whether the menu toggle of an id
 * would be shown active. HelpPages adds a private temporary folder and PATH, so help commands go
 * through the real launcher to a scripted opener.
 */
#include "gui/logic/SettingsCommands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BitmapRGBI.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/tests/support/FileUrl.h"
#include "gui/logic/CommandState.h"
#include "gui/logic/Console.h"
#include "gui/logic/tests/FakeConsoleWindow.h"

namespace {

// Key state, dialog answers and captured pixels come from public fields the tests set; every
// override with an effect appends a line to calls through Log.
class FakeSettingsWindow : public SettingsWindow {
 public:
  int IsCtrlHeld() override { return ctrl; }
  int IsShiftHeld() override { return shift; }
  void SetStatusbarMSG(const char* text, int) override { Log(std::string("status ") + text); }
  // The dialog counts as accepted only while answer is non-null, and Argument hands that same text
  // back, so nullptr stands for a cancelled dialog.
  int GetTextInput(const char* title, const char* suggestions) override {
    Log(std::string("ask ") + title + " [" + suggestions + "]");
    return answer != nullptr;
  }
  const char* Argument() override { return answer; }
  const char* FileName() override { return file_name.c_str(); }
  // No task runs: the fake only records the requested id and returns 1 as its generation.
  uint64_t StartTask(unsigned id) override {
    Log("task " + std::to_string(id));
    return 1;
  }
  int TaskRunning() override { return task_running; }
  int AnimationState() override { return animation_state; }
  // The switch accessors return references, so commands flip the fake's fields in place, where
  // ToggleShown and the tests read them.
  int& DarkBackground() override { return dark_background; }
  int& VisionFlip() override { return vision_flip; }
  int& Perspective3D() override { return perspective_3d; }
  int& WindowOnTop() override { return window_on_top; }
  int& LowPriority() override { return low_priority; }
  int& CaptureZoom() override { return capture_zoom; }
  void SetCaptureReuseRegion(int reuse) override { Log("reuse " + std::to_string(reuse)); }
  void SetKeepAbove(int above) override { Log("above " + std::to_string(above)); }
  void LowerTaskPriority() override { Log("lower priority"); }
  int ListEnabled() override { return list_enabled; }
  // UnlockView and LockView set list_enabled, so ListEnabled reports what the last of them did.
  void UnlockView() override {
    list_enabled = 0;
    Log("unlock");
  }
  void LockView() override {
    list_enabled = 1;
    Log("lock and repaint");
  }
  // Fails when capture is empty; otherwise the bitmap gets a fresh heap copy of the bytes at
  // capture_width by capture_height, 24 bits, so capture stays intact for later runs.
  int PaintToBitmapA4(BitmapRGBI& bitmap) override {
    Log("capture");
    if (!capture.empty()) {
      // The read-back keeps its padded rows: adopted as it is.
      unsigned char* pixels = new unsigned char[capture.size()];
      std::copy(capture.begin(), capture.end(), pixels);
      bitmap.SetFullBitmap(capture_width, capture_height, 24, pixels);
    }
    return !capture.empty();
  }
  int PaintZoomBitmap(BitmapRGBI&, int zoom) override {
    Log("zoom capture " + std::to_string(zoom));
    return 1;
  }
  void SaveCurrentView(BitmapRGBI&, int flag) override { Log("save " + std::to_string(flag)); }
  void PaintViewUpdate(int flag) override { Log("paint update " + std::to_string(flag)); }
  void RepaintRequest() override { Log("repaint"); }
  void RandomizeFeatureColors() override { Log("colors"); }
  void ShowAbout() override { Log("about"); }
  void CloseWindow() override { Log("close"); }
  void CreateInstance() override { Log("new window"); }
  void QuitMainLoop() override { Log("quit"); }
  void QuitAfterTask() override { Log("quit after task"); }
  void LaunchFile(const char* text) override { Log(std::string("launch ") + text); }
  void Log(const std::string& call) { calls.push_back(call); }

  // Defaults: no key held, no task, animation state 0 and every switch off.
  int ctrl = 0, shift = 0, task_running = 0, animation_state = 0;
  int dark_background = 0, vision_flip = 0, perspective_3d = 0, window_on_top = 0, low_priority = 0;
  int capture_zoom = 1, list_enabled = 0;
  const char* answer = nullptr;
  std::string file_name;
  std::vector<unsigned char> capture;
  int capture_width = 0, capture_height = 0;
  std::vector<std::string> calls;
};

struct Settings : public ::testing::Test {
  // Clearing first makes the returned list hold only this command's calls.
  std::vector<std::string> Run(unsigned id) {
    window.calls.clear();
    commands.HandleCommandMisc(id);
    return window.calls;
  }
  // FillUiState supplies the workspace side; the four window switches are then copied from the
  // fake, so the result follows what the commands changed there. An id with no toggle fails the
  // test and reads as false.
  bool ToggleShown(int id) {
    UiState state;
    FillUiState(workspace, &state);
    state.dark_background = window.dark_background;
    state.vision_flip = window.vision_flip;
    state.perspective_3d = window.perspective_3d;
    state.window_on_top = window.window_on_top;
    for (const ToggleState& t : DesiredToggles(state)) {
      if (t.id == id) return t.active;
    }
    ADD_FAILURE() << "no toggle " << id;
    return false;
  }
  // Members are built in declaration order, and console and commands take references to the
  // members above them, so their declarations must stay last.
  NViewMatcher workspace;
  FakeSettingsWindow window;
  FakeConsoleWindow console_window;
  CommandHistory history;
  ConsoleInterpreter console{console_window, workspace};
  SettingsCommands commands{window, workspace, history, console};
};

// Each id runs twice: the first run must flip its shown toggle and the second must restore it.
// After the loop window_on_top is back at 0, so one more 33465 turns it on and passes 1 to
// SetKeepAbove.
TEST_F(Settings, EachSwitchTogglesAndItsMenuToggleFollows) {
  const int ids[] = {33185, 33191, 33201, 33210, 33228, 33229, 33296, 33298, 33460,
                     33477, 33499, 33507, 33508, 33519, 33451, 33505, 33530, 33465};
  for (int id : ids) {
    const bool before = ToggleShown(id);
    Run(id);
    EXPECT_NE(ToggleShown(id), before) << id;
    Run(id);
    EXPECT_EQ(ToggleShown(id), before) << id;
  }
  EXPECT_EQ(Run(33465), (std::vector<std::string>{"above 1"}));
}

// From 2 the next run goes to 0, then to 1: the step wraps around after 2.
TEST_F(Settings, PmvsLevelGoesTwoZeroOne) {
  workspace.param_pmvs_level = 2;
  Run(33519);
  EXPECT_EQ(workspace.param_pmvs_level, 0);
  Run(33519);
  EXPECT_EQ(workspace.param_pmvs_level, 1);
}

// The first run lowers the priority and sets low_priority to 1; the second run sees that flag and
// records nothing.
TEST_F(Settings, LowerPriorityOnlyOnce) {
  EXPECT_EQ(Run(33203), (std::vector<std::string>{"lower priority"}));
  EXPECT_TRUE(Run(33203).empty());
  EXPECT_EQ(window.low_priority, 1);
}

// "0" sets both fields to 0 and requests no task; "5 2" sets both and requests task 33033; a
// single number changes only match_range_a.
TEST_F(Settings, SequenceMatchRangeAndStep) {
  const std::string ask = "ask Set the range/step for matching neighbor frames [0]";
  workspace.match_range_a = workspace.match_range_b = 3;
  window.answer = "0";
  EXPECT_EQ(Run(33498), (std::vector<std::string>{ask}));
  EXPECT_EQ(workspace.match_range_a, 0);
  EXPECT_EQ(workspace.match_range_b, 0);
  window.answer = "5 2";
  EXPECT_EQ(Run(33498), (std::vector<std::string>{ask, "task 33033"}));
  EXPECT_EQ(workspace.match_range_a, 5);
  EXPECT_EQ(workspace.match_range_b, 2);
  window.answer = "7";  // the step stays
  EXPECT_EQ(Run(33498), (std::vector<std::string>{ask, "task 33033"}));
  EXPECT_EQ(workspace.match_range_a, 7);
  EXPECT_EQ(workspace.match_range_b, 2);
  window.answer = nullptr;  // cancelled
  // A cancelled dialog sets match_range_a to 0 instead of keeping the 7.
  Run(33498);
  EXPECT_EQ(workspace.match_range_a, 0);
}

TEST_F(Settings, NumberDialogsRefuseValuesOutOfRange) {
  // Answers typed or sent with the socket line: each refused answer prints
  // one "ERROR: " line and changes nothing.
  const struct {
    unsigned id;
    const char* answer;
  } refused[] = {
      {33307, "0"},    {33307, "inf"},         {33307, "99999999999"}, {33307, "1e99"},   {33307, "3000x"},
      {33373, "x"},    {33373, "nan"},         {33373, "-8192"},       {33373, "4096 2"}, {33494, "-1 2 3"},
      {33494, "1 2"},  {33494, "1 2 inf"},     {33494, "99999999999 0 0"}, {33498, "99999999999"},
      {33498, "-5 1"}, {33498, "x"},
  };
  // param_siftmatch_fmax is global, so it is saved to check that nothing changes and is restored
  // at the end.
  const int fmax = GlobalConfig::param_siftmatch_fmax;
  for (const auto& r : refused) {
    window.answer = r.answer;
    testing::internal::CaptureStdout();
    // Only the question is recorded: a refused answer requests no task and no repaint.
    EXPECT_EQ(Run(r.id).size(), 1u) << r.id << " " << r.answer << ": only the question";
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.substr(0, 7), "ERROR: ") << r.id << " " << r.answer;
    EXPECT_EQ(GlobalConfig::param_siftmatch_fmax, fmax);
    // The refused 33498 answers must also leave the fresh workspace's match_range_a at 0.
    EXPECT_EQ(workspace.match_range_a, 0);
  }
  // calls still holds the last run, so this checks that the loop ended on the range dialog.
  EXPECT_EQ(window.calls[0].substr(0, 25), "ask Set the range/step fo");
  // Blanks around the number are accepted; since 4096 on its own is taken, the refusal of "4096 2"
  // came from its second word.
  window.answer = " 4096 ";
  Run(33373);
  EXPECT_EQ(GlobalConfig::param_siftmatch_fmax, 4096);
  GlobalConfig::param_siftmatch_fmax = fmax;
}

TEST_F(Settings, LockRecordsOnceAndUnlocksWithoutARepaint) {
  EXPECT_EQ(Run(33441), (std::vector<std::string>{"lock and repaint"}));
  EXPECT_EQ(Run(33441), (std::vector<std::string>{"unlock"}));
}

// The 1 x 1 capture is three pixel bytes padded to four. With SHIFT the zoomed capture at
// capture_zoom 2 is saved with 0; with CTRL the plain capture is saved with 1. Animation state 19
// makes both 120 and 125 record nothing.
TEST_F(Settings, CapturesAndTheirVariants) {
  window.capture = {0, 0, 0, 0};
  window.capture_width = window.capture_height = 1;
  window.capture_zoom = 2;
  window.shift = 1;
  EXPECT_EQ(Run(120), (std::vector<std::string>{"reuse 0", "zoom capture 2", "save 0"}));
  window.shift = 0;
  window.ctrl = 1;
  EXPECT_EQ(Run(120), (std::vector<std::string>{"reuse 1", "capture", "save 1"}));
  window.animation_state = 19;
  EXPECT_TRUE(Run(120).empty());
  EXPECT_TRUE(Run(125).empty());
}

// Filled by RecordClipboard, which copies width times height times 3 bytes: tight rows with no
// padding.
std::vector<unsigned char> clipboard;
int clipboard_width = 0, clipboard_height = 0;
void RecordClipboard(BitmapRGBI& image) {
  clipboard.assign(image.pixels, image.pixels + size_t(image.width) * image.height * 3);
  clipboard_width = image.width, clipboard_height = image.height;
}

TEST_F(Settings, CopyPutsRgbTopRowFirstOnTheClipboard) {
  // 2 x 2 read-back: BGR, bottom row first, rows padded to 8 bytes.
  window.capture = {
      1, 2, 3, 4, 5, 6, 0, 0,      // bottom row: (3,2,1) (6,5,4)
      11, 12, 13, 14, 15, 16, 0, 0  // top row: (13,12,11) (16,15,14)
  };
  window.capture_width = window.capture_height = 2;
  // The hook is set only around this run and cleared after it, so no later test writes to these
  // globals.
  GlobalUtil::__SetClipboardHook = RecordClipboard;
  Run(125);
  GlobalUtil::__SetClipboardHook = nullptr;
  EXPECT_EQ(clipboard_width, 2);
  EXPECT_EQ(clipboard_height, 2);
  // The top row's BGR 11,12,13 becomes RGB 13,12,11 and comes first; both padding pairs are
  // dropped, which leaves 12 bytes for 2 x 2 pixels.
  EXPECT_EQ(clipboard, (std::vector<unsigned char>{13, 12, 11, 16, 15, 14, 3, 2, 1, 6, 5, 4}));
}

// With no task the command quits at once. With a task running on the current thread it asks to
// quit after the task and sets __TerminateFlag to 1; both globals are reset afterwards.
TEST_F(Settings, ExitWaitsForARunningTask) {
  EXPECT_EQ(Run(32842), (std::vector<std::string>{"quit"}));
  window.task_running = 1;
  GlobalTasks::__TaskThread = pthread_self();
  EXPECT_EQ(Run(32842), (std::vector<std::string>{"quit after task"}));
  EXPECT_EQ(GlobalTasks::__TerminateFlag, 1);
  GlobalTasks::__TaskThread = 0;
  GlobalTasks::__TerminateFlag = 0;
}

TEST_F(Settings, WindowHelpAndConsoleLines) {
  EXPECT_EQ(Run(105), (std::vector<std::string>{"close"}));
  EXPECT_EQ(Run(32841), (std::vector<std::string>{"new window"}));
  EXPECT_EQ(Run(112), (std::vector<std::string>{"paint update 1"}));
  // Ids 0 and 33119 record nothing.
  EXPECT_TRUE(Run(0).empty());
  EXPECT_TRUE(Run(33119).empty());
  history.Enter("old line");
  window.file_name = "vmin 6";
  // The window's file name is taken as a console line: afterwards the history holds only "vmin 6",
  // and the console has set show_3plus_points to 6.
  Run(32979);
  EXPECT_EQ(history.lines(), std::vector<std::string>{"vmin 6"});
  EXPECT_EQ(workspace.visual_param.show_3plus_points, 6);
}

TEST_F(Settings, DetectorDialogsOfferTheBuiltInLines) {
  // The dialogs are cancelled, so only their titles and suggestions are checked; the 33180
  // suggestion holds two lines separated by a newline.
  window.answer = nullptr;
  EXPECT_EQ(Run(33180),
            (std::vector<std::string>{"ask Parameters for Brinvex [-v 1 -fo -1 -tc2 7680\n-v 1 -tc2 7680]"}));
  EXPECT_EQ(Run(33372), (std::vector<std::string>{"ask server port [YOUR-Brinvex-server 7777 -fo -1]"}));
}

// The remote detector's answer must name a server and its port; any other
// is refused with an "ERROR: " line and the detector stays as it was.
TEST_F(Settings, RemoteDetectorNeedsAServerAndAPort) {
  // The mode is read first, so each refused answer can be shown to leave it unchanged.
  const int mode = GlobalUtil::GetModeBrinvex(nullptr);
  // The cases are a server alone, a port that is no number, port 0, a port above 65535, and a
  // number with no server.
  for (const char* answer : {"server", "server x", "server 0", "server 70000", "7777"}) {
    window.answer = answer;
    testing::internal::CaptureStdout();
    Run(33372);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("ERROR: the remote detector takes a server, a port from 1 to 65535 and option words; \"") +
                  answer + "\" is not taken\r\n");
    EXPECT_EQ(GlobalUtil::GetModeBrinvex(nullptr), mode) << answer;
  }
}

// ---- help pages

std::string ReadText(const std::string& path) {
  // On the fifo, opening blocks until the opener script opens it for writing, and reading ends
  // when the script closes it, so OpenThroughDesktop waits for the launch here.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program folder and a PATH of the test's own: the fake opener records
// its arguments in a pipe, so reading it waits for the launch.
struct HelpPages : public Settings {
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX; the blank in the name tests the quoting on every path.
    char pattern[] = "/tmp/korv help XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    bin = dir + "/bin";
    mkdir(bin.c_str(), 0700);
    fifo = dir + "/argv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string opener = bin + "/" + kPageOpener;
    // The script writes its own basename and then each argument, one per line, into the fifo; the
    // fifo path is single-quoted because it contains a blank.
    std::ofstream(opener) << "#!/bin/sh\n{ basename \"$0\"; for a; do echo \"$a\"; done; } > '" << fifo << "'\n";
    chmod(opener.c_str(), 0700);
    old_path = getenv("PATH");
    // Putting bin first makes PATH find the fake opener before any installed one.
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    // szWorkPath is global, so it is saved here and restored in TearDown.
    strcpy(saved_work_path, GlobalUtil::szWorkPath);
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    strcpy(GlobalUtil::szWorkPath, saved_work_path);
    // The folder is single-quoted for the blank in its name; a failing removal fails the test.
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0) ADD_FAILURE() << rm;
  }
  // The help command through the real launcher; the path the opener got.
  std::string OpenThroughDesktop(unsigned id) {
    const std::vector<std::string> calls = Run(id);
    // Exactly one recorded call is expected, and it must be the launch.
    if (calls.size() != 1 || calls[0].compare(0, 7, "launch ") != 0) {
      ADD_FAILURE() << id << ": no launch";
      return "";
    }
    const std::string url = calls[0].substr(7);
    // Captures the launcher's console output so it stays out of the test log.
    testing::internal::CaptureStdout();
    EXPECT_EQ(GlobalUtil::GlobalLaunchFile(url.c_str()), 0);
    const std::string argv = ReadText(fifo);
    testing::internal::GetCapturedStdout();
    // The opener must receive the URL as one argument, unsplit by the blanks in the folder name.
    EXPECT_EQ(argv, std::string(kPageOpener) + "\n" + url + "\n");
    // The file URL is turned back into a path, so callers can compare it with the folder or read
    // the page.
    return DecodeFileUrl(url);
  }
  std::string dir, bin, fifo, old_path;
  char saved_work_path[sizeof(GlobalUtil::szWorkPath)];
};

TEST_F(HelpPages, EachHelpCommandOpensAPageThatTheBuildShipped) {
  // Each of the three help ids must open a page below the folder named by KORV_BIN_DIR that holds
  // both HTML tags.
  strcpy(GlobalUtil::szWorkPath, KORV_BIN_DIR);
  std::vector<std::string> pages;
  for (unsigned id : {33476u, 33484u, 33502u}) {
    const std::string path = OpenThroughDesktop(id);
    EXPECT_EQ(path.compare(0, strlen(KORV_BIN_DIR), KORV_BIN_DIR), 0) << path;
    const std::string page = ReadText(path);
    EXPECT_NE(page.find("<html>"), std::string::npos) << id << ": " << path;
    EXPECT_NE(page.find("</html>"), std::string::npos) << id << ": " << path;
    pages.push_back(page);
  }
  // The contents page links the README's page, which is the README itself.
  EXPECT_NE(pages[0].find("<a href=\"README.html\">Korvantis</a>"), std::string::npos);
  EXPECT_NE(pages[1].find("Korvantis is a structure-from-motion system"), std::string::npos);
  EXPECT_NE(pages[2].find("Questions and problems"), std::string::npos);
}

TEST_F(HelpPages, AFolderWithBlanksMissingPagesAndNoOpener) {
  // The trailing slash means the page path is formed as folder plus "doc/index.html", as the
  // messages below show.
  const std::string folder = dir + "/program folder/";
  mkdir(folder.c_str(), 0700);
  strcpy(GlobalUtil::szWorkPath, folder.c_str());

  // A page that is not there: said so, nothing opened.
  testing::internal::CaptureStdout();
  // When the page is missing, the command prints the error and records no launch.
  EXPECT_TRUE(Run(33476).empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: the help page " + folder + "doc/index.html is missing\r\n");

  // Blanks in the program folder reach the opener intact.
  mkdir((folder + "doc").c_str(), 0700);
  std::ofstream(folder + "doc/index.html") << "<html></html>\n";
  EXPECT_EQ(OpenThroughDesktop(33476), folder + "doc/index.html");

  // Without an opener the log says where the page is.
  setenv("PATH", dir.c_str(), 1);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(Run(33476).empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: no program to open the help page (xdg-open); it is " + folder + "doc/index.html\r\n");
}

}  // namespace
