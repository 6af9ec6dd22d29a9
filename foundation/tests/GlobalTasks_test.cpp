/*
 * Exercises GlobalTasks, the process-wide log and task state. Printing goes to stdout when no log
 * view is set, and to the view hook and the external sink when one is; in both cases it also goes
 * to the open log file. The tests cover silencing, message length, console flushing, view trimming
 * and line counts, and log file naming, opening, switching and removal. They also cover task
 * framing, one-task-at-a-time termination, the log window's show, detach and move states, and
 * Ctrl+C handling in child processes. The fixture gives each test a fresh temporary folder and
 * resets every global it changes in TearDown.
 */
#include "foundation/GlobalTasks.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/GlobalUtil.h"

namespace {

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A log view that keeps its text like the window's buffer does.
class FakeView : public LogViewHook {
 public:
  void Append(const char* text) override { text_ += text; }
  // Drops the requested number of lines by stepping past that many newlines, or drops the whole
  // text when it holds fewer. It returns what Lines then counts: trimming "a\nb\nc" by 2 leaves
  // "c" and returns 1.
  int TrimFront(int lines) override {
    ++trims;
    size_t pos = 0;
    for (int i = 0; i < lines && pos != std::string::npos; ++i) {
      pos = text_.find('\n', pos);
      if (pos != std::string::npos) ++pos;
    }
    text_.erase(0, pos == std::string::npos ? text_.size() : pos);
    return Lines();
  }
  void Clear() override { text_.clear(); }
  void Destroy() override { destroyed = true; }
  int Lines() const {
    int n = 1;  // like a text buffer: the line after the last newline counts
    for (char c : text_) n += c == '\n';
    return n;
  }
  const std::string& text() const { return text_; }
  int trims = 0;
  bool destroyed = false;

 private:
  std::string text_;
};

// External sink that appends every text it is handed.
class Collector : public Functor1<const char*> {
 public:
  void Call(const char* text) override { received += text; }
  std::string received;
};

class GlobalTasksTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX and creates the folder; the trailing slash lets tests append
    // file names directly.
    char pattern[] = "/tmp/korv_tasks_XXXXXX";
    dir_ = std::string(mkdtemp(pattern)) + "/";
  }
  void TearDown() override {
    // The views and sinks are locals of the tests, so they are unhooked first, and later prints
    // cannot reach objects that no longer exist. ChangeLogFile(nullptr) closes any log file before
    // the folder is removed.
    GlobalTasks::__LogView = nullptr;
    GlobalTasks::SetExternalLogger(nullptr);
    GlobalTasks::ChangeLogFile(nullptr);
    GlobalTasks::__bSilent = 0;
    GlobalTasks::__bConsoleLineFlush = 0;
    GlobalTasks::__TerminateFlag = 0;
    GlobalTasks::__NumLogLines = 0;
    GlobalTasks::__CreateLogView = nullptr;
    GlobalUtil::SpawnProgram({"rm", "-rf", dir_});
  }
  // Runs f with standard output captured.
  template <class F>
  std::string Stdout(F f) {
    testing::internal::CaptureStdout();
    f();
    // Pushes buffered stdout into the capture before it is read.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  std::string dir_;
};

TEST_F(GlobalTasksTest, ConsoleSinkWritesStdoutAndLogFileButNotTheExternalSink) {
  const std::string log = dir_ + "a.log";
  GlobalTasks::ChangeLogFile(log.c_str());
  Collector external;
  GlobalTasks::SetExternalLogger(&external);
  const std::string out = Stdout([] {
    // Returns 1 once the text went out; the \r\n passes through as given, and nothing is added
    // after a text without a line end.
    EXPECT_EQ(GlobalTasks::GlobalPrintFormated("%d images\r\n", 9), 1);
    GlobalTasks::GlobalPrintSTR("no line end");
  });
  EXPECT_EQ(out, "9 images\r\nno line end");
  // Without a log view, the external sink gets nothing.
  EXPECT_EQ(external.received, "");
  // The file is closed first, so its contents are complete when read.
  GlobalTasks::ChangeLogFile(nullptr);
  EXPECT_EQ(ReadFile(log), "9 images\r\nno line end");
}

TEST_F(GlobalTasksTest, GuiSinkWritesViewLogFileAndExternalSinkButNotStdout) {
  const std::string log = dir_ + "a.log";
  GlobalTasks::ChangeLogFile(log.c_str());
  FakeView view;
  Collector external;
  GlobalTasks::__LogView = &view;
  GlobalTasks::SetExternalLogger(&external);
  const std::string out = Stdout([] { GlobalTasks::GlobalPrintSTR("line\r\n"); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(view.text(), "line\r\n");
  EXPECT_EQ(external.received, "line\r\n");
  // One \r\n counts as one line for the view.
  EXPECT_EQ(GlobalTasks::__NumLogLines.load(), 1);
  GlobalTasks::ChangeLogFile(nullptr);
  EXPECT_EQ(ReadFile(log), "line\r\n");
}

// The socket listener closes its socket as soon as its sink is removed: a
// printer still inside the sink's Call must finish first.
TEST_F(GlobalTasksTest, RemovingTheExternalSinkWaitsForCallsInFlight) {
  // Holds the printer inside Call until it is released, and signals through changed when it gets
  // there.
  class BlockingSink : public Functor1<const char*> {
   public:
    void Call(const char* text) override {
      std::unique_lock<std::mutex> lock(mutex);
      received += text;
      inside = true;
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, released = false;
    std::string received;
  };
  FakeView view;
  BlockingSink sink;
  GlobalTasks::__LogView = &view;
  GlobalTasks::SetExternalLogger(&sink);
  // This print blocks inside the sink's Call.
  std::thread printer([] { GlobalTasks::GlobalPrintSTR("in flight\r\n"); });
  {
    std::unique_lock<std::mutex> lock(sink.mutex);
    // Waits until the printer is inside Call before starting the removal.
    sink.changed.wait(lock, [&sink] { return sink.inside; });
  }
  std::atomic<bool> removing{false}, removed{false};
  // SetExternalLogger(nullptr) must block here until the printer leaves Call.
  std::thread remover([&] {
    removing = true;
    GlobalTasks::SetExternalLogger(nullptr);
    removed = true;
  });
  while (!removing) std::this_thread::yield();
  // Gives the remover many chances to finish early; removed turning true here means it did not
  // wait.
  for (int i = 0; i < 20000 && !removed; ++i) std::this_thread::yield();
  EXPECT_FALSE(removed) << "the sink was removed while a call was inside it";
  {
    // Releasing the printer lets both threads finish.
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.released = true;
    sink.changed.notify_all();
  }
  printer.join();
  remover.join();
  EXPECT_TRUE(removed);
  // Printed after the removal, so only the view receives it.
  GlobalTasks::GlobalPrintSTR("after\r\n");
  EXPECT_EQ(sink.received, "in flight\r\n");
  EXPECT_EQ(view.text(), "in flight\r\nafter\r\n");
}

TEST_F(GlobalTasksTest, SilentDropsEverySinkAndNestingCounts) {
  const std::string log = dir_ + "a.log";
  GlobalTasks::ChangeLogFile(log.c_str());
  FakeView view;
  Collector external;
  GlobalTasks::SetExternalLogger(&external);
  // Silence nests: 2 and 1 both silence the console, the view, the external sink and the log file,
  // and the formatted print reports 0 for a dropped message; -1 does not silence.
  GlobalTasks::__bSilent = 2;
  std::string out = Stdout([] { EXPECT_EQ(GlobalTasks::GlobalPrintFormated("console %s\r\n", "x"), 0); });
  GlobalTasks::__LogView = &view;
  EXPECT_EQ(GlobalTasks::GlobalPrintFormated("gui\r\n"), 0);
  GlobalTasks::GlobalPrintSTR("gui\r\n");
  GlobalTasks::__bSilent = 1;
  EXPECT_EQ(GlobalTasks::GlobalPrintFormated("still silent\r\n"), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(view.text(), "");
  EXPECT_EQ(external.received, "");
  GlobalTasks::__bSilent = -1;
  EXPECT_EQ(GlobalTasks::GlobalPrintFormated("heard\r\n"), 1);
  EXPECT_EQ(view.text(), "heard\r\n");
  GlobalTasks::ChangeLogFile(nullptr);
  // The file received only the one message printed while not silent.
  EXPECT_EQ(ReadFile(log), "heard\r\n");
}

TEST_F(GlobalTasksTest, FormattedMessageIsCutAt1023Characters) {
  const std::string big(3000, 'x');
  // A 3000-character argument comes out as its first 1023 characters.
  const std::string out = Stdout([&] { GlobalTasks::GlobalPrintFormated("%s", big.c_str()); });
  EXPECT_EQ(out, std::string(1023, 'x'));
  // Outside text passed through "%s" is never interpreted.
  EXPECT_EQ(Stdout([] { GlobalTasks::GlobalPrintFormated("%s", "100%d %n"); }), "100%d %n");
}

TEST_F(GlobalTasksTest, ConsoleFlushOnlyForLinesOfTwoOrMoreCharacters) {
  struct Case {
    int flag;
    const char* text;
    bool flushed;
  };
  // Each case gives the flag and the text; flushed says whether the text must reach the file
  // before the test's own fflush.
  const Case cases[] = {{1, "ab\n", true}, {1, "\n", false}, {1, "ab", false}, {0, "ab\n", false}};
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const std::string path = dir_ + "stdout";
  // Full buffering into a 64 KiB buffer means nothing reaches the file unless the print flushes.
  // The buffer is static because stdout keeps using it after each loop round, until the setvbuf
  // call at the end replaces it.
  static char buffer[1 << 16];
  for (const Case& c : cases) {
    // Truncated so each case's file starts empty.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Points stdout at the file; the extra descriptor is closed once dup2 has made the copy.
    dup2(fd, STDOUT_FILENO);
    close(fd);
    setvbuf(stdout, buffer, _IOFBF, sizeof(buffer));
    GlobalTasks::__bConsoleLineFlush = c.flag;
    GlobalTasks::GlobalPrintSTR(c.text);
    // Read before fflush, so only text that the print itself flushed is seen.
    const std::string reached = ReadFile(path);
    // Writes out the rest, so no bytes from this case are left in the buffer when stdout moves to
    // the next file.
    fflush(stdout);
    EXPECT_EQ(reached == c.text, c.flushed) << c.flag << " '" << c.text << "'";
  }
  // Restores the saved stdout and its default buffering.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}

TEST_F(GlobalTasksTest, ViewIsTrimmedOnceAbove2000Lines) {
  FakeView view;
  GlobalTasks::__LogView = &view;
  // 2000 lines reach the limit without passing it.
  for (int i = 0; i < 2000; ++i) GlobalTasks::GlobalPrintFormated("line %d\r\n", i);
  EXPECT_EQ(view.trims, 0);
  // There is no \r\n, so the count stays at 2000 and no trim happens.
  GlobalTasks::GlobalPrintSTR("no newline keeps the count");
  EXPECT_EQ(view.trims, 0);
  EXPECT_EQ(GlobalTasks::__NumLogLines.load(), 2000);
  // The next line passes the limit and triggers one trim.
  GlobalTasks::GlobalPrintSTR("\r\n");
  EXPECT_EQ(view.trims, 1);
  // The first 1700 lines went; the count is what the view then holds.
  EXPECT_EQ(view.text().substr(0, 10), "line 1700\r");
  EXPECT_EQ(GlobalTasks::__NumLogLines.load(), view.Lines());
  EXPECT_EQ(view.Lines(), 302);
}

TEST_F(GlobalTasksTest, ViewCountSurvivesPrintingThreads) {
  FakeView view;
  // Serializes calls into the fake buffer, whose string cannot be shared between threads
  // unguarded.
  struct Locked : LogViewHook {
    explicit Locked(FakeView* v) : inner(v) {}
    void Append(const char* t) override {
      std::lock_guard<std::mutex> g(m);
      inner->Append(t);
    }
    int TrimFront(int n) override {
      std::lock_guard<std::mutex> g(m);
      return inner->TrimFront(n);
    }
    void Clear() override {}
    void Destroy() override {}
    FakeView* inner;
    std::mutex m;
  } locked(&view);
  GlobalTasks::__LogView = &locked;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) GlobalTasks::GlobalPrintSTR("x\r\n");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(GlobalTasks::__NumLogLines.load(), 2000);
  EXPECT_EQ(view.trims, 0);
}

TEST_F(GlobalTasksTest, LogFileNamePatternAndFolderMode) {
  // Names a log file inside a log folder under the given path and creates the folder, but not the
  // file.
  GlobalTasks::SetGlobalLogPath(dir_.c_str());
  const std::string name = GlobalTasks::__LogFileName;
  // Two bracketed groups of three two-digit fields, then one to three digits in brackets.
  EXPECT_THAT(name, testing::MatchesRegex(dir_ + "log/\\[[0-9]{2}_[0-9]{2}_[0-9]{2}\\]"
                                                 "\\[[0-9]{2}_[0-9]{2}_[0-9]{2}\\]\\[[0-9]{1,3}\\]\\.log"));
  struct stat info;
  ASSERT_EQ(stat((dir_ + "log").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The folder has no setuid, setgid or sticky bits.
  EXPECT_EQ(info.st_mode & 07000, 0u);
  EXPECT_FALSE(Exists(name));  // named, not opened
  GlobalTasks::SetGlobalLogPath(nullptr);
  EXPECT_STREQ(GlobalTasks::__LogFileName, "");
}

TEST_F(GlobalTasksTest, ConsoleRunKeepsItsLogFileWithTheClosingLine) {
  std::string name;
  const std::string out = Stdout([&] {
    // Console mode (0) with a log folder returns non-null and opens the named file.
    ASSERT_NE(GlobalTasks::InitLogWindow(dir_.c_str(), 0), nullptr);
    name = GlobalTasks::__LogFileName;
    GlobalTasks::GlobalPrintSTR("work\r\n");
    GlobalTasks::TerminateLogWindow();
  });
  // Ending the run prints a closing line naming the file, and the file holds everything stdout
  // got, that line included.
  EXPECT_EQ(out, "work\r\n__LogFile: " + name + "\n");
  EXPECT_EQ(ReadFile(name), out);
  EXPECT_EQ(GlobalTasks::__LogFile, nullptr);
}

TEST_F(GlobalTasksTest, GuiRunDeletesAnEmptyLogFileAndKeepsAWrittenOne) {
  // Static, because the factory below is a captureless lambda that must still report the view it
  // made.
  static FakeView* made = nullptr;
  GlobalTasks::__CreateLogView = [] { return static_cast<LogViewHook*>(made = new FakeView); };
  for (bool write : {false, true}) {
    // In GUI mode (1) the view comes from __CreateLogView, and the log file exists right after
    // initialization.
    ASSERT_NE(GlobalTasks::InitLogWindow(dir_.c_str(), 1), nullptr);
    ASSERT_EQ(GlobalTasks::__LogView.load(), made);
    const std::string name = GlobalTasks::__LogFileName;
    ASSERT_TRUE(Exists(name));
    if (write) GlobalTasks::GlobalPrintSTR("something\r\n");
    GlobalTasks::TerminateLogWindow();
    // TerminateLogWindow destroys and unhooks the view; an unwritten log file is deleted and a
    // written one is kept.
    EXPECT_TRUE(made->destroyed);
    EXPECT_EQ(GlobalTasks::__LogView.load(), nullptr);
    EXPECT_EQ(Exists(name), write);
    if (write) {
      EXPECT_EQ(ReadFile(name), "something\r\n");
    }
    // Destroy only marks FakeView, so the test frees it itself.
    delete made;
    // Cleanup for the next round; unlinking a file that was already removed just fails.
    unlink(name.c_str());
    GlobalTasks::ChangeLogFile(nullptr);
  }
}

TEST_F(GlobalTasksTest, UnwritableLogFileIsReportedAndLoggingGoesOn) {
  // A folder that does not exist, so the log file cannot be opened.
  const std::string missing = dir_ + "no/such/";
  std::string out = Stdout([&] {
    // Reports nullptr but keeps logging to stdout.
    EXPECT_EQ(GlobalTasks::InitLogWindow(missing.c_str(), 0), nullptr);
    GlobalTasks::GlobalPrintSTR("still here\r\n");
  });
  // Named with the reason once; no later line may name a file never written.
  const std::string head = "ERROR: Unable to write to log file \r\n" + missing + "log/[";
  const std::string tail = "].log (No such file or directory)\r\nstill here\r\n";
  EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
  ASSERT_GE(out.size(), tail.size()) << out;
  EXPECT_EQ(out.compare(out.size() - tail.size(), tail.size(), tail), 0) << out;
  EXPECT_STREQ(GlobalTasks::__LogFileName, "");
  // InitLogWindow sets up Ctrl+C handling, as the death tests show; restoring the default keeps
  // that handling out of later tests.
  signal(SIGINT, SIG_DFL);
}

TEST_F(GlobalTasksTest, ChangeLogFileSwitchesKeepsOrStops) {
  const std::string first = dir_ + "first.log", second = dir_ + "second.log";
  // Console output is discarded; the checks read the files.
  Stdout([&] {
    GlobalTasks::ChangeLogFile(first.c_str());
    GlobalTasks::GlobalPrintSTR("one\r\n");
    GlobalTasks::ChangeLogFile((dir_ + "no/dir.log").c_str());  // said so, and kept
    GlobalTasks::GlobalPrintSTR("two\r\n");
    GlobalTasks::ChangeLogFile(second.c_str());
    GlobalTasks::GlobalPrintSTR("three\r\n");
    GlobalTasks::ChangeLogFile(nullptr);
    GlobalTasks::GlobalPrintSTR("four\r\n");
  });
  // A failed switch writes its reason into the current file and keeps that file. A good switch
  // names the new file in the old one before closing the old one. "four" went to stdout only,
  // after nullptr cleared the name.
  EXPECT_EQ(ReadFile(first), "one\r\nERROR: unable to write the log file " + dir_ +
                                 "no/dir.log (No such file or directory); the log still goes to " + first +
                                 "\r\ntwo\r\nLogfile changed to " + second + "\r\n");
  EXPECT_EQ(ReadFile(second), "three\r\n");
  EXPECT_STREQ(GlobalTasks::__LogFileName, "");
}

TEST_F(GlobalTasksTest, TaskBeginLineAndClosingBlock) {
  struct Case {
    int seconds;
    int abort;
    const char* tail;
  };
  const Case cases[] = {
      {12, 0, "finished\r\nTotally 12.000 seconds used\r\n\r\n"},
      {600, 0, "finished\r\nTotally 600.000 seconds used\r\n\r\n"},
      {601, 0, "finished\r\nTotally 10.017 minutes used\r\n\r\n"},
      {3, 1, "aborted\r\nTotally 3.000 seconds used\r\n\r\n"},
  };
  const std::string title = "Compute Missing Pairwise Matching";
  for (const Case& c : cases) {
    const std::string out = Stdout([&] {
      ASSERT_EQ(GlobalTasks::GlobalNewTask(title.c_str()), 1);
      // Moving the start back fakes the elapsed time.
      GlobalTasks::__tTaskBegin -= c.seconds;
      GlobalTasks::__TerminateFlag = c.abort;
      GlobalTasks::GlobalEndTask();
    });
    // Up to 600 seconds, the time is shown in seconds; above that it is shown in minutes, so 601 /
    // 60 prints as 10.017. A set terminate flag turns "finished" into "aborted".
    EXPECT_EQ(out, "\r\n" + title + ", begin...\r\n" + std::string(64, '-') + "\r\n" + title + ", " + c.tail);
    // Ending a task clears the terminate flag and the task name.
    EXPECT_EQ(GlobalTasks::__TerminateFlag, 0);
    EXPECT_STREQ(GlobalTasks::__TaskName, "");
  }
  // An untitled task prints nothing but is a full task.
  const std::string quiet = Stdout([] {
    ASSERT_EQ(GlobalTasks::GlobalNewTask(nullptr), 1);
    // A task is running, so a new one may not start yet.
    EXPECT_EQ(GlobalTasks::GlobalTestNewTask(), 0);
    GlobalTasks::GlobalEndTask();
    ASSERT_EQ(GlobalTasks::GlobalNewTask(""), 1);
    GlobalTasks::GlobalEndTask();
  });
  EXPECT_EQ(quiet, "");
}

TEST_F(GlobalTasksTest, OneTaskAtATimeAndTheBreakStopsOnlyTheRunningTask) {
  // With no task yet, a new task may start, and the elapsed time is -1.
  EXPECT_EQ(GlobalTasks::GlobalTestNewTask(), 1);
  EXPECT_EQ(GlobalTasks::GetTaskElapsedTime(), -1);
  GlobalTasks::TerminateCurrentTask();
  EXPECT_EQ(GlobalTasks::__TerminateFlag, 0);  // no task thread: nothing to stop

  std::atomic<int> stage{0};
  int flag_seen_by_second = -1;
  std::string out = Stdout([&] {
    std::thread first([&] {
      GlobalTasks::GlobalNewTask("first");
      stage = 1;
      while (stage != 2) std::this_thread::yield();
      GlobalTasks::GlobalEndTask();
    });
    while (stage != 1) std::this_thread::yield();
    // Tells TerminateCurrentTask which thread runs the task; on POSIX, native_handle is the
    // pthread_t.
    GlobalTasks::__TaskThread = first.native_handle();
    EXPECT_EQ(GlobalTasks::GlobalTestNewTask(), 0);
    EXPECT_GE(GlobalTasks::GetTaskElapsedTime(), 0);
    // With a task thread set, the break raises the terminate flag.
    GlobalTasks::TerminateCurrentTask();
    EXPECT_EQ(GlobalTasks::__TerminateFlag, 1);
    stage = 2;
    // The second task waits for the first to end and starts unbroken.
    std::thread second([&] {
      GlobalTasks::GlobalNewTask("second");
      // Sampled inside the second task, to see whether the first task's break carried over.
      flag_seen_by_second = GlobalTasks::__TerminateFlag;
      GlobalTasks::GlobalEndTask();
    });
    first.join();
    second.join();
  });
  EXPECT_EQ(flag_seen_by_second, 0);
  EXPECT_THAT(out, testing::HasSubstr("first, aborted\r\n"));
  EXPECT_THAT(out, testing::HasSubstr("second, finished\r\n"));
  // Ending the tasks clears the task thread.
  EXPECT_EQ(GlobalTasks::__TaskThread, pthread_t(0));
}

TEST_F(GlobalTasksTest, WaitForThreadExitJoinsTheTaskThread) {
  std::atomic<bool> done{false};
  pthread_t thread;
  // A thread that only records that it ran.
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* arg) -> void* {
                  static_cast<std::atomic<bool>*>(arg)->store(true);
                  return nullptr;
                },
                &done),
            0);
  GlobalTasks::__TaskThread = thread;
  // Returns only after the thread has finished, so done is already true.
  GlobalTasks::WaitForThreadExit();
  EXPECT_TRUE(done);
  GlobalTasks::__TaskThread = 0;
  GlobalTasks::WaitForThreadExit();  // no task: returns at once
}

TEST_F(GlobalTasksTest, FlushTaskMsgEmptiesTheView) {
  FakeView view;
  GlobalTasks::__LogView = &view;
  GlobalTasks::GlobalPrintSTR("a\r\nb\r\n");
  // Clears the view and resets the line count to 0.
  GlobalTasks::GlobalFlushTaskMsg(1);
  EXPECT_EQ(view.text(), "");
  EXPECT_EQ(GlobalTasks::__NumLogLines.load(), 0);
}

// The log window's place: shown, docked, detached, hidden with the main
// window. Each row starts from a state and a visibility and applies one call.
class PlacedView : public FakeView {
 public:
  // Visibility and placement are recorded so each row can check them; placed_offset stays -1
  // unless PlaceBeside was called.
  bool IsVisible() override { return visible; }
  void SetVisible(bool show) override { visible = show; }
  void PlaceBeside(void*, int offset) override { placed_offset = offset; }
  bool visible = false;
  int placed_offset = -1;
};

TEST_F(GlobalTasksTest, LogWindowStatesFollowShowDetachAndMove) {
  enum Call { kShow, kHide, kToggle, kDetach, kMove, kMoveIconified };
  struct Case {
    int state;
    bool visible;
    Call call;
    int want_state;
    bool want_visible;
    bool want_placed;
  };
  // In these rows, 0 is hidden, 1 shown and docked, 2 detached, and 3 hidden with the main window.
  // ShowLogWindow takes 1 to show, 0 to hide and -2 to toggle. A move places the window beside the
  // main one only in state 1. An iconified move from state 1 hides it into state 3, and a plain
  // move from state 3 shows and places it again.
  const Case cases[] = {
      {0, false, kShow, 1, true, false},
      {1, true, kHide, 0, false, false},
      {0, false, kToggle, 1, true, false},
      {1, true, kToggle, 0, false, false},
      {2, true, kShow, 1, true, false},      // shown again: docked
      {2, true, kToggle, 0, false, false},
      {2, false, kShow, 1, true, false},     // detached, then closed by the user
      {0, false, kDetach, 1, true, false},   // hidden: shown, still docked
      {1, true, kDetach, 2, true, false},
      {1, true, kMove, 1, true, true},
      {2, true, kMove, 2, true, false},      // detached: left where it is
      {0, false, kMove, 0, false, false},
      {1, true, kMoveIconified, 3, false, false},
      {0, false, kMoveIconified, 0, false, false},
      {3, false, kMove, 1, true, true},      // shown again with the main window
      {3, false, kShow, 1, true, false},
  };
  for (const Case& c : cases) {
    PlacedView view;
    view.visible = c.visible;
    GlobalTasks::__LogView = &view;
    GlobalTasks::__bShowLogWindow = c.state;
    switch (c.call) {
      case kShow: GlobalTasks::ShowLogWindow(1); break;
      case kHide: GlobalTasks::ShowLogWindow(0); break;
      case kToggle: GlobalTasks::ShowLogWindow(-2); break;
      case kDetach: GlobalTasks::DetachLogWindow(); break;
      case kMove: GlobalTasks::MoveLogWindow(nullptr, 15, false); break;
      case kMoveIconified: GlobalTasks::MoveLogWindow(nullptr, 15, true); break;
    }
    SCOPED_TRACE(testing::Message() << "state " << c.state << " call " << c.call);
    EXPECT_EQ(GlobalTasks::__bShowLogWindow, c.want_state);
    EXPECT_EQ(view.visible, c.want_visible);
    EXPECT_EQ(view.placed_offset == 15, c.want_placed);
    // Unhooks the local view before it goes out of scope.
    GlobalTasks::__LogView = nullptr;
  }
  // Back to hidden for later tests.
  GlobalTasks::__bShowLogWindow = 0;
}

using GlobalTasksDeathTest = GlobalTasksTest;

TEST_F(GlobalTasksDeathTest, ThirdCtrlCEndsTheProcessWithAFailureStatus) {
  const std::string out = dir_ + "out.txt";
  // In the child, stdout goes to a file and the first press raises the terminate flag. The flag is
  // then cleared and the second press raises it again. The third press ends the process with
  // status 130, even though the flag was cleared in between. Exit codes 3 and 4 tell which check
  // failed.
  EXPECT_EXIT(
      {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        GlobalTasks::InitLogWindow(nullptr, 0);
        raise(SIGINT);
        if (GlobalTasks::__TerminateFlag != 1) _exit(3);
        GlobalTasks::__TerminateFlag = 0;  // as when a task ended between presses
        raise(SIGINT);
        if (GlobalTasks::__TerminateFlag != 1) _exit(4);
        raise(SIGINT);
        _exit(0);
      },
      testing::ExitedWithCode(130), "");
  const std::string notice =
      "**\nNotifying the working threads to quit **\n**Press Ctrl + C 3 times to force exit **\n";
  // One notice for each of the first two presses, and none for the third.
  EXPECT_EQ(ReadFile(out), notice + notice);
}

// The third press ends the process in the middle of whatever it writes: the
// files it was writing beside their targets go with it, in every folder it
// wrote in (a relative target counts from the folder it was written from),
// and nothing else does.
TEST_F(GlobalTasksDeathTest, ThirdCtrlCRemovesTheFilesBeingWrittenBesideTheirTargets) {
  mkdir((dir_ + "sub").c_str(), 0700);
  // Targets and look-alike names that must survive: the targets themselves, other .tmp names, and
  // the feature file in sub.
  const std::vector<std::string> kept = {"model.nvm", "model.nvm.1.0.tmp", "notes.tmp", "model.nvm.x.0.tmp",
                                         "sub/feat.sift"};
  for (const std::string& name : kept) std::ofstream(dir_ + name) << "x";
  // In the child, one temporary file is written beside the absolute model path and another beside
  // a relative name from sub. The child then moves to /, so the relative file must be found from
  // the folder it was written in, not the current one. Three presses then end the process.
  EXPECT_EXIT(
      {
        GlobalTasks::InitLogWindow(nullptr, 0);
        const std::string beside = GlobalUtil::TempNameBeside((dir_ + "model.nvm").c_str());
        std::ofstream(beside) << "half a model";
        if (chdir((dir_ + "sub").c_str()) != 0) _exit(3);
        const std::string relative = GlobalUtil::TempNameBeside("feat.sift");
        std::ofstream(relative) << "half a feature file";
        if (chdir("/") != 0) _exit(4);
        for (int k = 0; k < 3; ++k) raise(SIGINT);
        _exit(0);
      },
      testing::ExitedWithCode(130), "");
  std::vector<std::string> left;
  for (const char* folder : {"", "sub/"}) {
    DIR* dir = opendir((dir_ + folder).c_str());
    ASSERT_TRUE(dir != nullptr);
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // Skips the entries for the folder itself, its parent and the sub folder.
      if (name != "." && name != ".." && name != "sub") left.push_back(folder + name);
    }
    closedir(dir);
  }
  // Only the kept files remain: both temporary files were removed, and nothing else was.
  EXPECT_THAT(left, testing::UnorderedElementsAreArray(kept));
}

}  // namespace
