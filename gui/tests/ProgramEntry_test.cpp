/*
 * Checks how the program picks its mode from the command line and what each mode then does, in
 * three layers. The first layer checks ChooseProgramMode, DetectorWords, UsageText and
 * ExitStatusOfTask directly against tables. The second runs the built korvantis program as a child
 * process and checks its exit status and printed lines. The third calls RunProgram in this process
 * with the sfm pipeline or the feature detector replaced through function-pointer hooks; globals
 * carry what those replacements saw back to the test. SfmRoad gives each test a fresh temporary
 * folder as the working directory and restores the pipeline hook afterwards; BrinvexRoad adds
 * three small photos and the detector hook.
 */
#include "gui/ProgramEntry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/PhotoFolder.h"
#include "foundation/BitmapRGBI.h"
#include "foundation/FeatureDetectHook.h"
#include "foundation/FeaturePoints.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "gui/TaskThread.h"
#include "modelio/BatchOptions.h"
#include "foundation/tests/ProcessRun.h"

namespace {

// Per the table, only "test" matches in any letter case, while "sfm", "brinvex" and "listen" must
// be lower case. A first word containing ".nvm" opens a model whatever follows it, and a port is
// accepted only from 1 to 65535.
TEST(ProgramEntry, ModeFollowsTheArgumentCountAndTheTestOrder) {
  struct Case {
    std::vector<const char*> args;  // after the program name
    ProgramMode mode;
    // The port the choice carries even when the mode is usage: "-5" and "70000" keep their values,
    // "99999999999" stops at 2147483647, and words that are not numbers give 0.
    int port;
  };
  const Case cases[] = {
      {{}, kModeGui, 0},
      {{"test"}, kModeTest, 0},
      {{"TeSt"}, kModeTest, 0},
      {{"testing"}, kModeUsage, 0},
      {{"scene.nvm"}, kModeGuiModel, 0},
      {{"scene.nvm.bak"}, kModeGuiModel, 0},
      {{"scene.NVM"}, kModeUsage, 0},
      {{"sfm"}, kModeUsage, 0},
      {{"listen"}, kModeUsage, 0},
      {{"sfm", "photos/"}, kModeSfm, 0},
      {{"sfm+pmvs+shared", "photos/", "out.nvm"}, kModeSfm, 0},
      {{"SFM", "photos/"}, kModeUsage, 0},
      {{"sfmx", "photos/"}, kModeSfm, 0},
      {{"brinvex+ascii", "list.txt"}, kModeBrinvex, 0},
      {{"Brinvex", "list.txt"}, kModeUsage, 0},
      {{"TEST", "x"}, kModeTest, 0},
      {{"listen", "9999"}, kModeGuiListen, 9999},
      {{"listen+log", "9999"}, kModeGuiListen, 9999},
      {{"listen", "0"}, kModeUsage, 0},
      {{"listen", "-5"}, kModeUsage, -5},
      {{"listen", "abc"}, kModeUsage, 0},
      {{"listen", "65535"}, kModeGuiListen, 65535},
      {{"listen", "70000"}, kModeUsage, 70000},
      {{"listen", "99999999999"}, kModeUsage, 2147483647},
      {{"Listen", "9999"}, kModeUsage, 0},
      {{"listen.nvm", "abc"}, kModeGuiModel, 0},
      {{"m.nvm", "9999"}, kModeGuiModel, 0},
      {{"other", "x"}, kModeUsage, 0},
  };
  for (const Case& c : cases) {
    // The program name goes first, so argc counts it just as main's does.
    std::vector<const char*> argv = {"korvantis"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ModeChoice choice = ChooseProgramMode(int(argv.size()), argv.data());
    std::string line;
    for (const char* a : c.args) line += std::string(a) + " ";
    EXPECT_EQ(choice.mode, c.mode) << line;
    EXPECT_EQ(choice.port, c.port) << line;
    // The && also keeps the empty-argument case (mode kModeGui) from reading c.args[0], which does
    // not exist there.
    EXPECT_EQ(choice.log, int(c.mode == kModeGuiListen && strstr(c.args[0], "+log") != nullptr)) << line;
  }
}

// Per the table, the feature library gets the words after the user data path when "+pairs" or
// "+import" takes that path. Plain sfm hands over from its fourth word on, brinvex from the word
// after the list, and test and listen hand over nothing.
TEST(ProgramEntry, FeatureLibraryWordsFollowTheUserDataPath) {
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {{"sfm+pairs", "p/", "o.nvm", "pairs.txt", "-fo", "-1"}, {"-fo", "-1"}},
      {{"sfm+import", "p/", "o.nvm", "m.txt", "-fo"}, {"-fo"}},
      {{"sfm", "p/", "o.nvm", "x", "-fo"}, {"x", "-fo"}},
      {{"sfm", "p/", "o.nvm"}, {}},
      {{"sfm+pairs", "p/", "o.nvm", "pairs.txt"}, {}},
      {{"brinvex+ascii", "list.txt", "-fo", "-1"}, {"-fo", "-1"}},
      {{"brinvex", "list.txt"}, {}},
      {{"test", "-fo"}, {}},
      {{"listen", "9999", "-fo"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"korvantis"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const WordRange range = DetectorWords(int(argv.size()), argv.data());
    // range.first indexes argv including the program name. For "sfm+pairs p/ o.nvm pairs.txt -fo
    // -1" it must be 5 with a count of 2.
    std::vector<std::string> words(argv.begin() + range.first, argv.begin() + range.first + range.count);
    EXPECT_EQ(words, c.words) << c.args[0];
  }
}

TEST(ProgramEntry, UsageTextHasItsFiftyNineLines) {
  const std::string text = UsageText();
  std::vector<std::string> lines;
  size_t start = 0;
  // Each newline found closes one line; text after the last newline would be dropped, which the
  // check on start below catches.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  ASSERT_EQ(start, text.size()) << "the last line ends in a newline";
  ASSERT_EQ(lines.size(), 59u);
  EXPECT_EQ(lines[0], "");
  for (int i : {1, 4, 40, 51, 56}) EXPECT_EQ(lines[i], std::string(48, '-')) << i + 1;
  EXPECT_EQ(lines[2].rfind("Korvantis Version = ", 0), 0u);
  // Lines whose trailing blank is part of the text.
  for (int i : {10, 14, 16, 35, 41, 43, 44, 45, 46, 47}) EXPECT_EQ(lines[i].back(), ' ') << i + 1;
  // The escaped \n is a backslash and an n in the printed text, not a line break.
  EXPECT_EQ(lines[44], "    of \"id[c][s] [argument]\\n\". The [id] is an integer that ");
  EXPECT_EQ(lines[58], "    Detect features for a list of images");
}

TEST(ProgramEntry, TaskOutcomeGivesTheExitStatus) {
  EXPECT_EQ(ExitStatusOfTask(kTaskSucceeded), 0);
  EXPECT_EQ(ExitStatusOfTask(kTaskFailed), 1);
  // 130 is the shell's 128 plus SIGINT's 2, the status of a run stopped by Ctrl-C.
  EXPECT_EQ(ExitStatusOfTask(kTaskAborted), 130);
}

// ---- The program run as a process.

using korv_test::ProcessRun;

ProcessRun RunKorvantis(const std::vector<std::string>& args) { return korv_test::RunProcess("", "korvantis", args); }

// The window modes need an X display; without one they say so and fail
// rather than end in the toolkit.
TEST(ProgramEntry, WindowModesWithoutADisplaySaySoAndFail) {
  const char* display = getenv("DISPLAY");
  const std::string saved = display ? display : "";
  // The child processes inherit the environment, so removing DISPLAY here is what takes their
  // display away. EXPECT rather than ASSERT in the loop keeps the restore below reachable.
  unsetenv("DISPLAY");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"scene.nvm"}, {"listen", "9999"}, {"listen+log", "9999"}}) {
    const ProcessRun run = RunKorvantis(args);
    EXPECT_EQ(run.status, 1) << run.output;
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(run.output.rfind("ERROR: ", 0), 0u) << run.output;
  }
  if (display) setenv("DISPLAY", saved.c_str(), 1);
}

TEST(ProgramEntry, UnknownCommandLinePrintsTheUsageAndFails) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"frobnicate"}, "ERROR: The command line names no mode\r\n"},
      {{"SFM", "photos/"}, "ERROR: The command line names no mode\r\n"},
      {{"listen"}, "ERROR: The command line names no mode\r\n"},
      {{"sfm+pmvs"},
       "ERROR: The input is missing: name a photo folder (ending in /), an image list or a model file after "
       "sfm+pmvs\r\n"},
      {{"brinvex"}, "ERROR: The input is missing: name an image list after brinvex\r\n"},
  };
  for (const Case& c : cases) {
    const ProcessRun run = RunKorvantis(c.args);
    // Command-line errors exit with 2, apart from the 1 of runs that start and fail. The output is
    // the whole usage text followed by one CRLF-ended error line.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, UsageText() + c.error);
  }
}

// Read as a number and handed on, 70000 or 99999999999 would listen on
// another port (65535 once cut to 16 bits).
TEST(ProgramEntry, ListenWithoutAPortFrom1To65535NamesTheArgumentAndBindsNothing) {
  for (const char* port : {"0", "abc", "-5", "70000", "99999999999"}) {
    const ProcessRun run = RunKorvantis({"listen+log", port});
    EXPECT_EQ(run.status, 2) << port;
    // The usage text still comes first, before the error naming the rejected port word as given.
    EXPECT_EQ(run.output.rfind(UsageText(), 0), 0u) << run.output;
    EXPECT_NE(run.output.find(std::string("ERROR: The port must be a number from 1 to 65535, not ") + port),
              std::string::npos)
        << run.output;
  }
}

TEST(ProgramEntry, TestModeRunsItsTaskAndSucceeds) {
  // Mixed case still selects the test mode, as the mode table expects.
  const ProcessRun run = RunKorvantis({"Test"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Something testing job, begin...\r\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Something testing job, finished\r\n"), std::string::npos) << run.output;
}

TEST(ProgramEntry, BatchModesWithAMissingOrOverlongInputFail) {
  // 5005 characters, longer than any path the system accepts.
  const std::string overlong = "/tmp/" + std::string(5000, 'a');
  for (const std::vector<std::string>& args : {std::vector<std::string>{"sfm", "/no/such/folder/", "out.nvm"},
                                              {"sfm+pmvs", "/no/such/list.txt"},
                                              {"sfm", overlong},
                                              {"sfm", "/tmp/", overlong},
                                              {"brinvex", "/no/such/list.txt"},
                                              {"brinvex", overlong}}) {
    const ProcessRun run = RunKorvantis(args);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("ERROR: "), std::string::npos) << run.output;
  }
}

// A folder in place of the list, or a list that names no photo, fails as a
// missing list does, and writes nothing.
TEST(ProgramEntry, BrinvexWithAFolderOrAListNamingNoPhotoFails) {
  korv_test::PhotoFolder photos;
  photos.MakePhoto("a", 20, "set");
  // With its feature file removed, a run that wrongly went ahead would write set/a.sift again,
  // which the check below would see.
  ASSERT_EQ(unlink(photos.Path("set/a.sift").c_str()), 0);
  FILE* blanks = fopen(photos.Path("blanks.txt").c_str(), "w");
  ASSERT_NE(blanks, nullptr);
  // Only blanks and a tab, so the list holds lines but no photo name.
  fputs(" \n\t\n", blanks);
  fclose(blanks);
  // open with O_CREAT makes a zero-byte file; its descriptor is closed at once.
  ASSERT_EQ(close(open(photos.Path("empty.txt").c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  struct Case {
    std::string list;
    std::string message;
  };
  const Case cases[] = {
      {photos.Path("set"), "ERROR: The image list " + photos.Path("set") + " is a folder\r\n"},
      {photos.Path("set/"), "ERROR: The image list " + photos.Path("set") + " is a folder\r\n"},
      {photos.Path("empty.txt"), "ERROR: The image list " + photos.Path("empty.txt") + " names no photo\r\n"},
      {photos.Path("blanks.txt"), "ERROR: The image list " + photos.Path("blanks.txt") + " names no photo\r\n"},
  };
  for (const Case& c : cases) {
    const ProcessRun run = RunKorvantis({"brinvex", c.list});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    // F_OK access failing means no feature file was written for the photo.
    EXPECT_EQ(access(photos.Path("set/a.sift").c_str(), F_OK), -1) << c.list;
  }
}

// Words of the mode word that are no option are named; one that begins
// with "+ascii" acts as it.
TEST(ProgramEntry, BrinvexNamesWordsThatAreNoOption) {
  korv_test::PhotoFolder photos;
  photos.MakePhoto("a", 20, "set");
  FILE* list = fopen(photos.Path("list.txt").c_str(), "w");
  ASSERT_NE(list, nullptr);
  // Relative to the list's folder, as BrinvexRoad's list test shows.
  fputs("set/a.jpg\n", list);
  fclose(list);
  struct Case {
    const char* mode;
    const char* warning;
  };
  const Case cases[] = {
      {"brinvex+asci", "WARNING: +asci in brinvex+asci is no option and is ignored\r\n"},
      {"brinvex+asciix", "WARNING: +asciix in brinvex+asciix is no option; it is read as +ascii\r\n"},
      {"brinvexx+ascii", "WARNING: brinvexx is read as brinvex\r\n"},
      {"brinvex+ascii", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const ProcessRun run = RunKorvantis({c.mode, photos.Path("list.txt")});
    // The run goes on in every case; a bad option word only warns.
    EXPECT_NE(run.output.find("Run BRINVEX on image list"), std::string::npos) << run.output;
    if (c.warning[0]) {
      EXPECT_NE(run.output.find(c.warning), std::string::npos) << run.output;
    } else {
      // A case with an empty warning must print no warning at all.
      EXPECT_EQ(run.output.find("WARNING"), std::string::npos) << run.output;
    }
  }
}

// brinvex makes no workspace, which is what reads nv.ini; a program folder
// whose nv.ini asks for param_stdout_line_flush still gets each line onto a
// pipe as it is printed. The list is a fifo that holds the run at its third
// name, after the first photo's lines were printed.
TEST(ProgramEntry, BrinvexFlushesItsLinesWhenNvIniAsks) {
  korv_test::PhotoFolder photos;
  for (const char* title : {"a", "b"}) {
    photos.MakePhoto(title, 20, "set");
    // Both feature files are removed so each photo is detected and printed.
    ASSERT_EQ(unlink(photos.Path(std::string("set/") + title + ".sift").c_str()), 0);
  }
  const std::string bin = photos.Path("bin/");
  std::filesystem::create_directories(bin);
  for (const char* file : {"korvantis", "libbrinvex.so", "sift"})
    std::filesystem::create_hard_link(std::string(KORV_BIN_DIR) + file, bin + file);
  const std::string program = bin + "korvantis", list = photos.Path("list.txt");
  // A fifo list blocks the program's read until the test writes names, and again after them while
  // the write end stays open.
  ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
  for (const char* flush : {"1", "0"}) {
    SCOPED_TRACE(flush);
    FILE* settings = fopen((bin + "nv.ini").c_str(), "w");
    ASSERT_NE(settings, nullptr);
    fprintf(settings, "param_stdout_line_flush %s\n", flush);
    fclose(settings);
    int out[2];
    // O_CLOEXEC keeps the original pipe ends out of the program; only the duplicates on fds 1 and
    // 2 survive exec. The read end then sees end of file once the program exits.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      execl(program.c_str(), program.c_str(), "brinvex", list.c_str(), static_cast<char*>(nullptr));
      // Reached only if exec fails; _exit leaves without running this test process's exit handlers
      // in the child.
      _exit(127);
    }
    // The parent drops its write end, or reading would never see end of file.
    close(out[1]);
    ASSERT_GT(pid, 0);
    // Read and write: the open does not wait for the program's.
    const int writer = open(list.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const char names[] = "set/a.jpg\nset/b.jpg\n";
    // Both names at once; the program then waits at the fifo for a third.
    ASSERT_EQ(write(writer, names, sizeof(names) - 1), ssize_t(sizeof(names) - 1));
    // The run has read both names once the fifo holds nothing more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int unread = 1;
    // FIONREAD reports the bytes still unread in the fifo; this polls every 20 ms up to the 60 s
    // deadline that the later waits share.
    while (ioctl(writer, FIONREAD, &unread) == 0 && unread > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(unread, 0) << "the run never read its list";
    std::string printed;
    // Waits up to the given milliseconds for output and appends it. It returns false on timeout,
    // end of file or error, which ends the drain loop below.
    auto read_some = [&](int milliseconds) {
      pollfd readable = {out[0], POLLIN, 0};
      if (poll(&readable, 1, milliseconds) <= 0) return false;
      char bytes[4096];
      const ssize_t n = read(out[0], bytes, sizeof(bytes));
      if (n > 0) printed.append(bytes, size_t(n));
      return n > 0;
    };
    if (flush[0] == '1') {
      // The first photo's count comes while the run waits for the list.
      while (printed.find("# SIFT:") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        read_some(100);
      }
      EXPECT_NE(printed.find("# SIFT:"), std::string::npos) << printed;
    } else {
      // Held output stays in the program until it ends: nothing comes
      // while it waits at the list (a short look: without the flush it
      // can only come at the end).
      read_some(500);
      EXPECT_EQ(printed.find("# SIFT:"), std::string::npos) << printed;
    }
    // Closing the only writer gives the program end of file on its list, so it can finish.
    close(writer);
    // Drains until the program's exit closes the pipe, or 60 s pass with nothing.
    while (read_some(60000)) {
    }
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << printed;
    // Different first and last positions mean at least two counts: one per photo.
    EXPECT_NE(printed.find("# SIFT:"), printed.rfind("# SIFT:")) << printed << ": both photos";
  }
}

TEST(ProgramEntry, SfmExitStatusFollowsThePipeline) {
  korv_test::PhotoFolder photos;
  photos.MakePhoto("a", 20, "set");
  photos.MakePhoto("b", 20, "set");
  ASSERT_EQ(mkdir(photos.Path("empty").c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
    // Checked only when not null: its absence shows the run stopped before that stage.
    const char* absent;  // a line of a later stage, or null
  };
  // An empty folder and +loadnvm without a model fail with 1, and a skipped sfm stage succeeds. A
  // missing pair list fails before any save.
  const Case cases[] = {
      {{"sfm", photos.Path("empty/")}, 1, "ERROR: No images are loaded\r\n", nullptr},
      {{"sfm+nomatch+skipsfm", photos.Path("set/"), photos.Path("out.nvm")}, 0, "SKIP SFM stage\r\n", nullptr},
      {{"sfm+loadnvm", photos.Path("set/")}, 1, "+loadnvm can be used only when the input is an NVM file\r\n",
       nullptr},
      {{"sfm+pairs", photos.Path("set/"), photos.Path("out.nvm"), photos.Path("nosuchpairs.txt")}, 1,
       "ERROR: Unable to read the pair list " + photos.Path("nosuchpairs.txt") +
           " (No such file or directory): the run stops\r\n",
       "Save to "},
  };
  for (const Case& c : cases) {
    const ProcessRun run = RunKorvantis(c.args);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    if (c.absent) {
      EXPECT_EQ(run.output.find(c.absent), std::string::npos) << run.output;
    }
  }
}

// ---- The sfm road in this process, with a job of the test's own in place
// of the pipeline.

class SfmRoad : public testing::Test {
 protected:
  void SetUp() override {
    GlobalUtil::InitGlobalUtil();
    char pattern[] = "/tmp/korv_entry_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    char resolved[PATH_MAX];
    // Resolved so folder_ matches the absolute paths the program builds, even where /tmp is
    // reached through a link.
    ASSERT_NE(realpath(pattern, resolved), nullptr);
    folder_ = resolved;
    // getcwd returns its buffer on success; TearDown goes back to this folder.
    ASSERT_EQ(getcwd(start_, sizeof(start_)), start_);
    ASSERT_EQ(chdir(folder_.c_str()), 0);
    saved_pipeline_ = TaskThread::__SfmPipeline;
  }
  void TearDown() override {
    TaskThread::__SfmPipeline = saved_pipeline_;
    if (chdir(start_) != 0) ADD_FAILURE() << "cannot return to " << start_;
    // rmdir removes only an empty folder, so tests unlink the files they made.
    rmdir(folder_.c_str());
  }
  int RunMain(std::vector<std::string> args) {
    args.insert(args.begin(), "korvantis");
    std::vector<char*> argv;
    // Pointers into args stay valid for the call; the list ends in null like main's argv.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // This RunProgram is the program's own entry taking argc and argv, not a helper of this file.
    return RunProgram(int(args.size()), argv.data());
  }

  std::string folder_;
  char start_[4096];
  int (*saved_pipeline_)(const BatchOptions&) = nullptr;
};

// Globals, since a plain function pointer hook cannot capture test state.
BatchOptions g_seen;
int g_job_result = 0;

int RecordingJob(const BatchOptions& options) {
  g_seen = options;
  return g_job_result;
}

// A pipeline result of 1 gives exit 0 and 0 gives exit 1: the pipeline returns nonzero on success.
TEST_F(SfmRoad, PipelineResultBecomesTheExitStatus) {
  TaskThread::__SfmPipeline = RecordingJob;
  for (int result : {1, 0}) {
    g_job_result = result;
    EXPECT_EQ(RunMain({"sfm", folder_ + "/"}), result ? 0 : 1);
  }
}

TEST_F(SfmRoad, PathsReachThePipelineAbsolute) {
  TaskThread::__SfmPipeline = RecordingJob;
  g_job_result = 1;
  // "./" and the relative words must arrive absolute; "out" gains ".nvm" for the model path.
  ASSERT_EQ(RunMain({"sfm+pairs+pmvs", "./", "out", "pairs.txt", "-fo", "-1"}), 0);
  EXPECT_EQ(g_seen.option_word, "sfm+pairs+pmvs");
  EXPECT_EQ(g_seen.input, folder_ + "/");
  EXPECT_EQ(g_seen.output, folder_ + "/out");
  EXPECT_EQ(g_seen.output_model, folder_ + "/out.nvm");
  EXPECT_EQ(g_seen.user_data, folder_ + "/pairs.txt");
  EXPECT_EQ(g_seen.matching, BatchOptions::kMatchPairList);
  EXPECT_EQ(g_seen.dense, BatchOptions::kDensePMVS);

  // A sequence is no path; without "+pairs" or "+import" nothing reads it.
  ASSERT_EQ(RunMain({"sfm+pairs", "./", "", "@5,2"}), 0);
  // An empty output word gives kvrn.nvm in the input folder.
  EXPECT_EQ(g_seen.user_data, "@5,2");
  EXPECT_EQ(g_seen.output_model, folder_ + "/kvrn.nvm");
  // Without +pairs or +import the fourth word still reaches the options as given.
  ASSERT_EQ(RunMain({"sfm", "./", "o.nvm", "x"}), 0);
  EXPECT_EQ(g_seen.user_data, "x");
}

// Set by the job once it runs, so the test sends the break only while the task is under way.
std::promise<void>* g_started = nullptr;

int JobWaitingForTheBreak(const BatchOptions&) {
  g_started->set_value();
  while (GlobalTasks::__TerminateFlag == 0) sched_yield();
  return 1;
}

TEST_F(SfmRoad, CtrlCDuringTheTaskGivesANonZeroExit) {
  std::promise<void> started;
  g_started = &started;
  TaskThread::__SfmPipeline = JobWaitingForTheBreak;
  int status = -1;
  std::thread program([&] { status = RunMain({"sfm", folder_ + "/"}); });
  started.get_future().wait();
  // The console handler is in place once the log has started.
  kill(getpid(), SIGINT);
  program.join();
  EXPECT_EQ(status, 130);
  EXPECT_EQ(GlobalTasks::__TerminateFlag, 0) << "the end of the task clears the break";
  EXPECT_EQ(GlobalTasks::GlobalTestNewTask(), 1) << "the task lock is free again";
}

// ---- The brinvex road in this process, with a detector of the test's own.

int g_detections = 0;

// Counts each call and gives four features beside the photo's centre, with descriptors filled with
// 0, 10, 20 and 30.
int FourFeatures(Points<unsigned char>& grey, FeatureData& features, const char*) {
  ++g_detections;
  features.ResizeFeatureData(4, 5);
  for (int i = 0; i < 4; ++i) {
    float* row = (*features.locations)[i];
    row[0] = grey.width / 2.0f + i;
    row[1] = grey.height / 2.0f;
    row[2] = 0;
    row[3] = 2.0f;
    row[4] = 0;
    memset((*features.descriptors)[i], 10 * i, 128);
  }
  return 1;
}

// Returns 0 with no features, a detection that found nothing.
int NoFeatures(Points<unsigned char>&, FeatureData& features, const char*) {
  features.ResizeFeatureData(0, 5);
  return 0;
}

class BrinvexRoad : public SfmRoad {
 protected:
  void SetUp() override {
    SfmRoad::SetUp();
    saved_hook_ = FeatureDetectHook::ExtractSIFT;
    FeatureDetectHook::ExtractSIFT = FourFeatures;
    g_detections = 0;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
      BitmapRGBI photo;
      photo.ResizeBitmap(64, 48, 24);
      for (int i = 0; i < 64 * 48 * 3; ++i) photo.pixels[i] = (unsigned char)(i * 7);
      ASSERT_EQ(photo.SaveJPEG((folder_ + "/" + name).c_str(), 90), 1);
    }
    // A 40-byte feature file that is no real one, so c.jpg counts as already detected; it must
    // stay untouched.
    WriteFile("c.sift", std::string(40, 'x'));
  }
  void TearDown() override {
    FeatureDetectHook::ExtractSIFT = saved_hook_;
    SfmRoad::TearDown();
  }
  // This helper writes inside folder_ rather than the working directory. An ASSERT here leaves
  // only this helper, not the test.
  void WriteFile(const std::string& name, const std::string& text) {
    FILE* file = fopen((folder_ + "/" + name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
  }
  int (*saved_hook_)(Points<unsigned char>&, FeatureData&, const char*) = nullptr;
};

// The list is split on any white space, and "b" has no extension yet finds b.jpg.
TEST_F(BrinvexRoad, ListPhotosGetFeatureFilesAndExistingOnesAreKept) {
  // Relative names count from the list's folder, wherever the run starts.
  WriteFile("list.txt", "a.jpg\n  b\tc.jpg\n");
  // From "/" the relative names can resolve only against the list's folder.
  ASSERT_EQ(chdir("/"), 0);
  testing::internal::CaptureStdout();
  const int status = RunMain({"brinvex+ascii", folder_ + "/list.txt"});
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0) << log;
  EXPECT_EQ(g_detections, 2) << "c.jpg has its feature file already";
  EXPECT_NE(log.find("# SIFT:\t4\r\n"), std::string::npos) << log;
  for (const char* name : {"a.sift", "b.sift"}) {
    FeatureData stored;
    ASSERT_EQ(stored.ReadSIFTA((folder_ + "/" + name).c_str()), 1) << name;
    EXPECT_EQ(stored.count, 4);
  }
  // The test expects 41 for the 40-byte file from SetUp, which shows it was not rewritten.
  EXPECT_EQ(GlobalUtil::GetFileExistence((folder_ + "/c.sift").c_str()), 41);

  // Binary files without "+ascii".
  WriteFile("list2.txt", "b.jpg");
  // Removing b.sift makes b.jpg detected again, this time written in binary form.
  ASSERT_EQ(unlink((folder_ + "/b.sift").c_str()), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunMain({"brinvex", folder_ + "/list2.txt"}), 0);
  // Captured only to keep the run's lines out of the test output.
  testing::internal::GetCapturedStdout();
  FeatureData binary;
  ASSERT_EQ(binary.ReadSIFTB((folder_ + "/b.sift").c_str()), 1);
  EXPECT_EQ(binary.count, 4);
  // Empties the folder so TearDown's rmdir can remove it.
  for (const char* name : {"a.sift", "b.sift", "c.sift", "list.txt", "list2.txt", "a.jpg", "b.jpg", "c.jpg"}) {
    unlink((folder_ + "/" + name).c_str());
  }
}

TEST_F(BrinvexRoad, PhotosWithoutFeaturesMakeTheRunFail) {
  struct Case {
    const char* list;
    int (*detector)(Points<unsigned char>&, FeatureData&, const char*);
    const char* message;
  };
  // A missing photo, a detector finding nothing and no detector at all each make the run exit with
  // 1.
  const Case cases[] = {
      {"a.jpg missing.jpg", FourFeatures, "missing.jpg, failed\r\n"},
      {"a.jpg", NoFeatures, "# SIFT:\tZERO!\r\n"},
      {"a.jpg", nullptr, "ERROR: "},
  };
  for (const Case& c : cases) {
    // Each case starts with a.jpg undetected, so the detector is called.
    unlink((folder_ + "/a.sift").c_str());
    WriteFile("list.txt", c.list);
    FeatureDetectHook::ExtractSIFT = c.detector;
    testing::internal::CaptureStdout();
    const int status = RunMain({"brinvex", folder_ + "/list.txt"});
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1) << c.list;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
  // Restored before the next run, since the last case left the hook null.
  FeatureDetectHook::ExtractSIFT = FourFeatures;
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunMain({"brinvex", folder_ + "/no-such-list.txt"}), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: Unable to open the image list"), std::string::npos);
  for (const char* name : {"a.sift", "c.sift", "list.txt", "a.jpg", "b.jpg", "c.jpg"}) {
    unlink((folder_ + "/" + name).c_str());
  }
}

// Each photo is read while the one before it is detected; the log must still
// tell the photos in list order, failures included.
TEST_F(BrinvexRoad, PhotosReadAheadAreReportedInListOrder) {
  // Not a photo, so reading it fails.
  WriteFile("broken.jpg", "\xff\xd8\xff\xe0 not a photo");
  // kPathMax characters, one name too long for the list reader.
  const std::string overlong(GlobalUtil::kPathMax, 'n');
  // a.jpg twice: the second has the feature file the first wrote.
  WriteFile("list.txt", "a.jpg a.jpg broken.jpg " + overlong + " missing.jpg b c.jpg\n");
  g_detections = 0;
  testing::internal::CaptureStdout();
  const int status = RunMain({"brinvex", folder_ + "/list.txt"});
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1) << log;
  // Only the first a.jpg and b are detected: the second a.jpg finds the file the first wrote, and
  // c.jpg has its own.
  EXPECT_EQ(g_detections, 2) << log;
  const char* in_order[] = {"a\r\nimage_size:\t64x48\r\n", "# SIFT:\t4\r\n", "broken.jpg, failed\r\n",
                            "ERROR: Name too long in the image list", "missing.jpg, failed\r\n",
                            "b\r\nimage_size:\t64x48\r\n", "# SIFT:\t4\r\n"};
  size_t at = 0;
  for (const char* line : in_order) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "\"" << line << "\" not after offset " << at << " in\n" << log;
    // Starting the next search one past this match makes each expected line come after the last.
    // The two "# SIFT:\t4" lines must therefore be different occurrences.
    at = found + 1;
  }
  // The last count is b's; c.jpg prints none.
  EXPECT_EQ(log.find("# SIFT:", at), std::string::npos) << "c.jpg has its feature file already";
  for (const char* name : {"a.sift", "b.sift"})
    EXPECT_GT(GlobalUtil::GetFileExistence((folder_ + "/" + name).c_str()), 0) << name;
  for (const char* name : {"a.sift", "b.sift", "c.sift", "list.txt", "broken.jpg", "a.jpg", "b.jpg", "c.jpg"}) {
    unlink((folder_ + "/" + name).c_str());
  }
}

TEST(TaskThread, AnIdWithoutWorkOpensNoTaskAndFails) {
  // Id 34008 has no work, yet a thread is still started and returned.
  const pthread_t thread = TaskThread::GlobalRunTask(34008);
  ASSERT_NE(thread, pthread_t(0));
  EXPECT_EQ(TaskThread::JoinTask(thread), kTaskFailed);
  // A failed task leaves no task thread recorded and the task lock free.
  EXPECT_EQ(GlobalTasks::__TaskThread, pthread_t(0));
  EXPECT_EQ(GlobalTasks::GlobalTestNewTask(), 1);
  EXPECT_EQ(TaskThread::__CurrentTaskWin, nullptr);
}

// Counts each Ctrl query and keeps the last status text and flag.
class FakeWindow : public TaskWindow {
 public:
  int IsCtrlHeld() override { return ++ctrl_queries; }
  void SetStatusbarMSG(const char* text, int flag) override {
    status = text;
    status_flag = flag;
  }
  int ctrl_queries = 0;
  std::string status;
  int status_flag = -1;
};

TEST(TaskThread, TaskOfAWindowSamplesCtrlOnceAndReportsItsEnd) {
  FakeWindow window;
  const pthread_t thread = TaskThread::StartTask(33013, &window);
  ASSERT_NE(thread, pthread_t(0));
  EXPECT_EQ(TaskThread::JoinTask(thread), kTaskSucceeded);
  EXPECT_EQ(TaskThread::__CurrentTaskWin, &window);
  // One query per task, taken as the task starts.
  EXPECT_EQ(window.ctrl_queries, 1);
  EXPECT_EQ(window.status, "Work thread terminated!");
  EXPECT_EQ(window.status_flag, 0);
  // The task leaves its window recorded; clearing it keeps later tests from seeing this stack
  // object once it is gone.
  TaskThread::__CurrentTaskWin = nullptr;
}

}  // namespace
