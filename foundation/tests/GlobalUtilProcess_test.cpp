/*
 * Exercises process-level helpers: named mutex registries, per-thread scratch buffers, the clock,
 * running outside programs through SpawnProgram and ExecuteSystemCommand, the user break, launch
 * commands, colour maps, descriptor printing, library start-up and the fault handler. Most checks
 * go through small local helpers: ReadFile, TempDir, and the /proc pollers ProcessGone,
 * WaitForFile and ProcessState. Several tests change process-wide state
 * (GlobalTasks::__TerminateFlag, PATH, GlobalConfig::param_use_brinvex, the log file) and put it
 * back before they end, because later tests run programs and read the config in the same process.
 * Threads that take scratch buffers free them with GetThreadLocalBuffer(nullptr, 0) before they
 * exit.
 */
#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"

namespace {

// Returns the whole file as bytes; a missing or unreadable file gives an empty string, which
// ProcessGone reads as a process that is gone and WaitForFile as text not yet written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes a fresh folder under /tmp for one test and deletes it, with everything in it, when the
// object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a string
    // literal.
    char pattern[] = "/tmp/korv_process_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    // Passed as separate arguments with no shell, so the path reaches rm as one word.
    GlobalUtil::SpawnProgram({"rm", "-rf", path_});
  }
  // Joins a name under the folder: dir / "out.txt" gives <folder>/out.txt.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- named mutexes

TEST(NamedMutex, ReturnedLockedAndSharedByName) {
  // CreateNamedMutex hands the mutex back already locked by the caller, so a try-lock from the
  // same thread finds it busy.
  pthread_mutex_t* a = CreateNamedMutex("photo_a");
  EXPECT_EQ(pthread_mutex_trylock(a), EBUSY);
  std::atomic<int> value{0};
  int seen = -1;
  // This thread blocks inside CreateNamedMutex until the main thread releases the name, and the
  // same name must give the same mutex.
  std::thread other([&] {
    pthread_mutex_t* again = CreateNamedMutex("photo_a");
    seen = value.load();
    EXPECT_EQ(again, a);
    // Counts only this thread's holds: the main thread let go of its own before this thread could
    // take the lock.
    EXPECT_EQ(NamedMutexesHeld(), 1);
    ReleaseNamedMutex(again);
  });
  value = 1;  // written before the holder unlocks, so the waiter must see it
  EXPECT_EQ(NamedMutexesHeld(), 1) << "counted per thread";
  ReleaseNamedMutex(a);
  other.join();
  EXPECT_EQ(seen, 1);
  // Both holds were released, so the main thread's count is back to zero.
  EXPECT_EQ(NamedMutexesHeld(), 0);
}

TEST(NamedMutex, PhotosAndMatchFilesKeepSeparateRegistries) {
  // The two registries map names independently, so one image name used in both gives two different
  // mutexes that can be held at once.
  pthread_mutex_t* photo = NamedMutexRegistry::Photos().Lock("IMG_1");
  pthread_mutex_t* match = NamedMutexRegistry::MatchFiles().Lock("IMG_1");
  EXPECT_NE(photo, match);
  pthread_mutex_unlock(match);
  pthread_mutex_unlock(photo);
}

TEST(NamedMutex, MoreThanSixteenNamesSweepsOnlyUnheldMutexes) {
  // A registry of its own, so names from other tests do not change the counts below.
  NamedMutexRegistry registry;
  // Each Lock returns the mutex locked; unlocking at once leaves the entry free, which makes it a
  // candidate for the sweep.
  for (int i = 0; i < 16; ++i) pthread_mutex_unlock(registry.Lock(("n" + std::to_string(i)).c_str()));
  // Another thread holds one name, as a photo loader would.
  std::atomic<int> stage{0};
  pthread_mutex_t* held = nullptr;
  std::thread holder([&] {
    held = registry.Lock("held");
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    pthread_mutex_unlock(held);
  });
  while (stage != 1) std::this_thread::yield();
  EXPECT_EQ(registry.Size(), 17);
  // 17 names: the next new one sweeps every free entry, the held one stays.
  pthread_mutex_unlock(registry.Lock("fresh"));
  // The 16 free names are dropped; what remains is the held name plus the new one.
  EXPECT_EQ(registry.Size(), 2);
  stage = 2;
  holder.join();
  // The held entry survived the sweep, so its name still maps to the same mutex.
  pthread_mutex_t* again = registry.Lock("held");
  EXPECT_EQ(again, held);
  pthread_mutex_unlock(again);
}

TEST(NamedMutex, SixteenNamesAreNotSwept) {
  // Adding the seventeenth name finds sixteen entries, which is not more than sixteen, so no sweep
  // runs and all 17 stay; in the test above it is the eighteenth name that sweeps.
  NamedMutexRegistry registry;
  for (int i = 0; i < 17; ++i) pthread_mutex_unlock(registry.Lock(("n" + std::to_string(i)).c_str()));
  EXPECT_EQ(registry.Size(), 17);
}

// ---- per-thread scratch buffers

TEST(ThreadLocalBuffer, ShrinkKeepsMemoryAndGrowthZeroes) {
  static const char kName[] = "jpeg";
  // A first request returns zeroed memory of the asked size.
  unsigned char* first = static_cast<unsigned char*>(GetThreadLocalBuffer(kName, 16));
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(first[i], 0);
  memset(first, 0xAB, 16);
  // Shrinking keeps the same block and its bytes.
  unsigned char* second = static_cast<unsigned char*>(GetThreadLocalBuffer(kName, 8));
  EXPECT_EQ(second, first);
  EXPECT_EQ(second[7], 0xAB);
  // Growing from 8 to 32 keeps the first 8 bytes and zeroes 8 through 31, even bytes 8 to 15 that
  // held 0xAB, so the shrink lowered the size that growth zeroes from.
  unsigned char* third = static_cast<unsigned char*>(GetThreadLocalBuffer(kName, 32));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(third[i], 0xAB);
  for (int i = 8; i < 32; ++i) EXPECT_EQ(third[i], 0) << i;

  // A null name frees all of this thread's buffers and returns null; the same name afterwards
  // starts again from zeroed memory.
  EXPECT_EQ(GetThreadLocalBuffer(nullptr, 0), nullptr);
  unsigned char* fresh = static_cast<unsigned char*>(GetThreadLocalBuffer(kName, 4));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fresh[i], 0);
  // A size of 0 gives null.
  EXPECT_EQ(GetThreadLocalBuffer("empty", 0), nullptr);
  // Frees again so this thread leaves no buffers behind.
  GetThreadLocalBuffer(nullptr, 0);
}

TEST(ThreadLocalBuffer, ThreadsOwnTheirBuffers) {
  // Fills the main thread's buffer, so a buffer shared between threads would show 'm' in the other
  // thread.
  char* mine = static_cast<char*>(GetThreadLocalBuffer("match", 64));
  memset(mine, 'm', 64);
  char* theirs = nullptr;
  std::thread other([&] {
    theirs = static_cast<char*>(GetThreadLocalBuffer("match", 64));
    EXPECT_EQ(theirs[0], 0);
    memset(theirs, 't', 64);
    GetThreadLocalBuffer(nullptr, 0);  // frees only this thread's buffers
  });
  other.join();
  EXPECT_NE(theirs, mine);
  // The other thread's free left this buffer alone: same pointer, same contents.
  EXPECT_EQ(static_cast<char*>(GetThreadLocalBuffer("match", 64)), mine);
  EXPECT_EQ(mine[63], 'm');
  GetThreadLocalBuffer(nullptr, 0);
}

// ---- time and machine

TEST(Clock, FirstCallIsZeroThenMicrosecondsCount) {
  // The first call reads 0; the loop spins until the count moves.
  EXPECT_EQ(_clock(), 0);
  long later = 0;
  while ((later = _clock()) == 0) {
  }
  EXPECT_GT(later, 0);
  // The machine checks need only plausible values: at least one core and some free memory.
  EXPECT_GE(GlobalUtil::GetNumberofComputeCores(), 1);
  EXPECT_GT(GlobalUtil::GetAvailableMemoryMB(), 0);
}

// ---- outside programs

TEST(SpawnProgram, SuccessIsExitStatusZeroOrOne) {
  // SpawnProgram gives the exit status, or -1 when the program could not run or died of a signal;
  // ExecuteSystemCommand turns that into 1 for status 0 or 1 and 0 otherwise, so exit 2 gives 2
  // and 0.
  struct Case {
    std::vector<std::string> argv;
    int status;
    int success;
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 0"}, 0, 1},
      {{"sh", "-c", "exit 1"}, 1, 1},
      {{"sh", "-c", "exit 2"}, 2, 0},
      // Death by a signal is never success, whatever its number.
      {{"sh", "-c", "kill -HUP $$"}, -1, 0},
      {{"korv-no-such-program"}, -1, 0},
      {{}, -1, 0},
  };
  for (const Case& c : cases) {
    // The last argument labels a failure; an empty argv gets an empty label.
    EXPECT_EQ(GlobalUtil::SpawnProgram(c.argv), c.status) << (c.argv.empty() ? "" : c.argv.back());
    EXPECT_EQ(GlobalUtil::ExecuteSystemCommand(c.argv), c.success);
  }
}

TEST(SpawnProgram, ArgumentsReachTheProgramUnchangedAndUninterpreted) {
  TempDir dir;
  // Shell syntax of every kind in one argument: spaces, a separator, command substitution, quotes
  // and backticks.
  const std::string hostile = "a b; touch " + (dir / "pwned") + " $(touch " + (dir / "pwned2") + ") 'q\"`x`";
  GlobalUtil::SpawnIO io;
  const std::string out = dir / "out.txt";
  io.output_path = out.c_str();
  // printf "%s" writes its argument untouched, so the output file shows exactly what the program
  // received.
  ASSERT_EQ(GlobalUtil::ExecuteSystemCommand({"printf", "%s", hostile}, io), 1);
  EXPECT_EQ(ReadFile(out), hostile);
  // No shell ran the text, so neither touch target exists.
  EXPECT_NE(access((dir / "pwned").c_str(), F_OK), 0);
  EXPECT_NE(access((dir / "pwned2").c_str(), F_OK), 0);
}

TEST(SpawnProgram, RedirectionsAndFolderAreMadeByTheHelper) {
  TempDir dir;
  // in gets two lines, written and closed in the block below before cat reads it.
  const std::string in = dir / "in.pgm", out = dir / "out.txt";
  { std::ofstream(in) << "line one\nline two\n"; }
  GlobalUtil::SpawnIO io;
  io.input_path = in.c_str();
  io.output_path = out.c_str();
  // Standard input comes from in and standard output goes to out, both opened by the helper.
  ASSERT_EQ(GlobalUtil::SpawnProgram({"cat"}, io), 0);
  EXPECT_EQ(ReadFile(out), "line one\nline two\n");

  GlobalUtil::SpawnIO merged;
  merged.output_path = out.c_str();
  // merge_stderr sends standard error into the same file, so "err" follows the pwd line.
  merged.merge_stderr = 1;
  merged.work_dir = dir.path().c_str();
  ASSERT_EQ(GlobalUtil::SpawnProgram({"sh", "-c", "pwd; echo err >&2"}, merged), 0);
  // The child reports the folder's resolved path, so the expected text uses realpath in case /tmp
  // is a link.
  char real[4096];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(ReadFile(out), std::string(real) + "\nerr\n");

  GlobalUtil::SpawnIO missing;
  const std::string none = dir / "none/x";
  missing.input_path = none.c_str();
  // An input file that cannot be opened gives -1 and cat does not run.
  EXPECT_EQ(GlobalUtil::SpawnProgram({"cat"}, missing), -1);
}

// True once the process is gone or a zombie (an orphan's reaper may be
// slow); waits up to a minute.
bool ProcessGone(pid_t pid) {
  // Polls every 20 ms until the deadline.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the last ')' because the command name inside the parentheses may
    // itself hold spaces or ')'.
    const size_t close = stat.rfind(')');
    // An empty read means /proc no longer lists the process; ") Z" means it is a zombie waiting to
    // be reaped.
    if (stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0)) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits up to a minute for `path` to hold `text`.
bool WaitForFile(const std::string& path, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 20 ms; the final read decides, so text that lands right at the deadline still
  // counts.
  while (ReadFile(path) != text && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ReadFile(path) == text;
}

// The user break ends an outside program and what it started, though the
// program takes the request and exits 0: a stopped run is no success. What
// it started is ended wherever it went: a child of its own, and a daemon
// that left the session and whose parent is gone. A child of ours that the
// run did not start is left to its own waiter. A program asked for after
// the break does not start.
TEST(SpawnProgram, TheUserBreakEndsTheProgramAndItsChildren) {
  TempDir dir;
  // The script writes the pid of its background sleep to child, the daemon writes its own pid once
  // setsid has run, and started is written last, after both pids exist.
  const std::string started = dir / "started", child = dir / "child", daemon = dir / "daemon";
  // The daemon names itself once it has its own session.
  const std::string script = "trap 'exit 0' TERM; sleep 300 & echo $! > " + child + "; (setsid sh -c 'echo $$ > " +
                             daemon + "; exec sleep 300' &); while [ ! -s " + daemon + " ]; do sleep 0.02; done; echo go > " +
                             started + "; wait; wait";
  int hold[2];
  // O_CLOEXEC keeps the write end out of programs spawned later, so only this process holds it and
  // closing it at the end gives the child end of file.
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  const pid_t ours = fork();
  if (ours == 0) {
    // The child drops its copy of the write end so end of file can arrive once the parent closes
    // its own.
    close(hold[1]);
    char byte;
    // Exit 7 means the read saw end of file, so the child lived until the test let it go; 8 means
    // it read a byte.
    _exit(read(hold[0], &byte, 1) == 0 ? 7 : 8);
  }
  close(hold[0]);
  std::thread breaker([&] {
    // Once the program has shown that it runs.
    WaitForFile(started, "go\n");
    // Raised only after started reads go, so both pids are on disk before the break.
    GlobalTasks::__TerminateFlag = 1;
  });
  int end_signal = -1;
  GlobalUtil::SpawnIO io;
  io.end_signal = &end_signal;
  // The TERM trap makes the script exit 0, which alone would count as success; the break turns the
  // result into 0.
  EXPECT_EQ(GlobalUtil::ExecuteSystemCommand({"sh", "-c", script}, io), 0);
  breaker.join();
  EXPECT_EQ(ReadFile(started), "go\n");
  EXPECT_EQ(end_signal, 0) << "it exited by itself";
  for (const std::string& path : {child, daemon}) {
    // Each pid the run started must disappear, including the daemon that left the session.
    const pid_t started_there = std::atoi(ReadFile(path).c_str());
    EXPECT_GT(started_there, 0) << path;
    if (started_there > 0) {
      EXPECT_TRUE(ProcessGone(started_there)) << path << " outlived the stop";
    }
  }
  // Closing the write end lets our own child read end of file and exit 7, which shows the break
  // neither killed nor reaped it.
  close(hold[1]);
  int status = 0;
  EXPECT_EQ(waitpid(ours, &status, 0), ours);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;

  const std::string late = dir / "late";
  // While the flag is still raised a new program does not start: result 0 and no file.
  EXPECT_EQ(GlobalUtil::ExecuteSystemCommand({"touch", late}), 0);
  EXPECT_NE(access(late.c_str(), F_OK), 0);
  // Cleared here so the rest of this test and later tests can run programs.
  GlobalTasks::__TerminateFlag = 0;
  // Without a break, the same program runs.
  EXPECT_EQ(GlobalUtil::ExecuteSystemCommand({"touch", late}), 1);
  EXPECT_EQ(access(late.c_str(), F_OK), 0);
}

// The state letter of a process in /proc (T stopped), 0 when it is gone.
char ProcessState(pid_t pid) {
  // /proc/<pid>/stat reads "pid (name) S ...", so the letter sits two characters after the last
  // ')'; a missing file gives 0.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// A program stopped alone (SIGSTOP, or a read from the terminal in a
// background job) never holds the wait for good: the break continues it
// with its SIGTERM, so it may leave as it chooses before the grace ends.
TEST(SpawnProgram, TheUserBreakEndsAStoppedProgramAskingFirst) {
  TempDir dir;
  const std::string started = dir / "started", asked = dir / "asked";
  // The script writes its pid, then stops itself with SIGSTOP; only a SIGTERM handled once it is
  // continued can run the trap that writes yes.
  const std::string script =
      "trap 'echo yes > " + asked + "; exit 0' TERM; echo $$ > " + started + "; kill -STOP $$; sleep 300";
  char state = 0;
  std::thread breaker([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t pid = 0;
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = ReadFile(started);
      // The pid is parsed only once its line ends in a newline, so a half-written number is never
      // used.
      if (pid == 0 && !text.empty() && text.back() == '\n') pid = std::atoi(text.c_str());
      if (pid > 0 && (state = ProcessState(pid)) == 'T') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Raised even after the minute runs out, so the run still ends; the state check below then
    // reports the stall.
    GlobalTasks::__TerminateFlag = 1;
  });
  // Ended by the break, so no success even though the trap exits 0.
  EXPECT_EQ(GlobalUtil::ExecuteSystemCommand({"sh", "-c", script}), 0);
  breaker.join();
  // Cleared at once so later tests run programs.
  GlobalTasks::__TerminateFlag = 0;
  EXPECT_EQ(state, 'T') << "waited a minute for the program to stop itself";
  EXPECT_EQ(ReadFile(asked), "yes\n") << "the stopped program was ended without being asked";
}

TEST(LaunchFile, CommandForEachKindOfText) {
  using V = std::vector<std::string>;
  // Text after "locate " opens in nautilus.
  EXPECT_EQ(GlobalUtil::GetLaunchCommand("locate /data/run"), (V{"nautilus", "/data/run"}));
  EXPECT_EQ(GlobalUtil::GetLaunchCommand("/tmp/a.txt"), (V{"gedit", "/tmp/a.txt"}));
  // Text with spaces and shell separators stays one argument.
  EXPECT_EQ(GlobalUtil::GetLaunchCommand("/tmp/my notes; rm x.txt"), (V{"gedit", "/tmp/my notes; rm x.txt"}));
  // Web and file URLs go to xdg-open whole, query strings included.
  EXPECT_EQ(GlobalUtil::GetLaunchCommand("http://example.org/a?b&c"), (V{"xdg-open", "http://example.org/a?b&c"}));
  EXPECT_EQ(GlobalUtil::GetLaunchCommand("https://example.org/"), (V{"xdg-open", "https://example.org/"}));
  EXPECT_EQ(GlobalUtil::GetLaunchCommand("file:///k/a%20b.html"), (V{"xdg-open", "file:///k/a%20b.html"}));
  // A leading "gedit " or "nautilus " names the program and is stripped from the argument.
  EXPECT_EQ(GlobalUtil::GetLaunchCommand("gedit /opt/k/nv.ini"), (V{"gedit", "/opt/k/nv.ini"}));
  EXPECT_EQ(GlobalUtil::GetLaunchCommand("nautilus /a b/"), (V{"nautilus", "/a b/"}));
  // Without a space after gedit the text is not taken as a program name, so it opens in gedit as a
  // file.
  EXPECT_EQ(GlobalUtil::GetLaunchCommand("geditor.txt"), (V{"gedit", "geditor.txt"}));
}

TEST(LaunchFile, DesktopProgramsOnPathGetTheTextAsOneArgument) {
  TempDir dir;
  const std::string fifo = dir / "argv";
  // A FIFO rather than a file: opening it for reading blocks until a fake program opens it for
  // writing, so the read waits for the launch.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const char* program : {"gedit", "nautilus", "xdg-open"}) {
    const std::string path = dir / program;
    // Each fake program writes its own name, then each argument in brackets on its own line, so
    // one argument with spaces shows as one bracketed line.
    std::ofstream(path) << "#!/bin/sh\n{ basename \"$0\"; for a; do echo \"[$a]\"; done; } > " << fifo << "\n";
    chmod(path.c_str(), 0700);
  }
  const std::string old_path = getenv("PATH");
  // The fake programs come first on PATH, ahead of any installed ones.
  setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
  struct Case {
    const char* text;
    const char* argv;
  };
  const Case cases[] = {
      {"locate /photos/a b/", "nautilus\n[/photos/a b/]\n"},
      {"https://korvantis.example.org/docs/?a=1&b=$(id)", "xdg-open\n[https://korvantis.example.org/docs/?a=1&b=$(id)]\n"},
      {"/tmp/my log; rm -rf x.log", "gedit\n[/tmp/my log; rm -rf x.log]\n"},
  };
  for (const Case& c : cases) {
    // Output from the launch is captured and thrown away so it stays out of the test log.
    testing::internal::CaptureStdout();
    EXPECT_EQ(GlobalUtil::GlobalLaunchFile(c.text), 0) << c.text;
    // Opening the pipe waits for the program the launch thread started.
    EXPECT_EQ(ReadFile(fifo), c.argv);
    testing::internal::GetCapturedStdout();
  }
  // Restored so later tests find the usual programs.
  setenv("PATH", old_path.c_str(), 1);
}

// ---- colours and descriptors

TEST(Colors, JetColorTable) {
  struct Case {
    float value, r, g, b;
  };
  // Values are clamped: -1 reads as 0, giving (0, 0, 0.5), and 2 as 1, giving (0.5, 0, 0); 0.25
  // gives (0, 0.5, 1) and 0.5 gives (0.5, 1, 0.5).
  const Case cases[] = {{-1, 0, 0, 0.5f}, {0, 0, 0, 0.5f}, {0.5f, 0.5f, 1, 0.5f}, {1, 0.5f, 0, 0}, {2, 0.5f, 0, 0},
                        {0.25f, 0, 0.5f, 1}};
  for (const Case& c : cases) {
    float rgb[3];
    GlobalUtil::GetJetColor(c.value, rgb);
    EXPECT_FLOAT_EQ(rgb[0], c.r) << c.value;
    EXPECT_FLOAT_EQ(rgb[1], c.g) << c.value;
    EXPECT_FLOAT_EQ(rgb[2], c.b) << c.value;
  }
}

TEST(Colors, JetColorMapRows) {
  const float rows8[8][3] = {{0, 0, 1}, {0, 0.5f, 1}, {0, 1, 1}, {0.5f, 1, 0.5f},
                             {1, 1, 0}, {1, 0.5f, 0}, {1, 0, 0}, {0.5f, 0, 0}};
  const float rows4[4][3] = {{0, 0, 1}, {0, 1, 1}, {1, 1, 0}, {1, 0, 0}};
  // The map is m rows of r, g, b floats from new[], owned and freed by the caller.
  float* map8 = GlobalUtil::GetJetColorMap(8);
  for (int i = 0; i < 24; ++i) EXPECT_FLOAT_EQ(map8[i], rows8[i / 3][i % 3]) << i;
  delete[] map8;
  float* map4 = GlobalUtil::GetJetColorMap(4);
  // Four rows run blue, cyan, yellow, red, without the dark red that ends the eight-row map.
  for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(map4[i], rows4[i / 3][i % 3]) << i;
  delete[] map4;
  for (int m : {1, 5, 9, 13}) delete[] GlobalUtil::GetJetColorMap(m);  // odd sizes stay in bounds
  // Zero rows gives null.
  EXPECT_EQ(GlobalUtil::GetJetColorMap(0), nullptr);
}

TEST(Colors, HsvToRgbTable) {
  struct Case {
    float h, s, v, r, g, b;
  };
  // Hue runs over [0, 1): 0 is red, 0.5 cyan, 0.75 gives (0.5, 0, 1); a hue of 1 or below 0 gives
  // black, and zero saturation gives grey at the value, 0.4 here.
  const Case cases[] = {{0, 1, 1, 1, 0, 0},     {0.5f, 1, 1, 0, 1, 1}, {1, 1, 1, 0, 0, 0},
                        {0.3f, 0, 0.4f, 0.4f, 0.4f, 0.4f}, {-0.1f, 1, 1, 0, 0, 0}, {0.75f, 1, 1, 0.5f, 0, 1}};
  for (const Case& c : cases) {
    const float hsv[3] = {c.h, c.s, c.v};
    float rgb[3];
    GlobalUtil::HSVtoRGB(hsv, rgb);
    EXPECT_FLOAT_EQ(rgb[0], c.r) << c.h;
    EXPECT_FLOAT_EQ(rgb[1], c.g) << c.h;
    EXPECT_FLOAT_EQ(rgb[2], c.b) << c.h;
  }
}

TEST(Descriptor, PrintsEightLinesOfSixteenValues) {
  unsigned char zeros[128] = {0};
  testing::internal::CaptureStdout();
  // Each line is two groups of eight values, each value followed by a comma, a tab gap between the
  // groups and \r\n at the end.
  GlobalUtil::GlobalPrintUC128(zeros);
  // Flushes buffered output so the capture sees all of it.
  fflush(stdout);
  const std::string text = testing::internal::GetCapturedStdout();
  // Eight zeros take 16 characters and are followed by two tabs.
  std::string line = "0,0,0,0,0,0,0,0,\t\t0,0,0,0,0,0,0,0,\r\n";
  std::string expected;
  for (int i = 0; i < 8; ++i) expected += line;
  EXPECT_EQ(text, expected);

  unsigned char big[128];
  for (int i = 0; i < 128; ++i) big[i] = 200;
  testing::internal::CaptureStdout();
  GlobalUtil::GlobalPrintUC128(big);
  fflush(stdout);
  const std::string wide = testing::internal::GetCapturedStdout();
  // Eight values of 200 take 32 characters and here are followed by one tab, so the gap depends on
  // how wide the first group is.
  EXPECT_EQ(wide.substr(0, 34), "200,200,200,200,200,200,200,200,\t2");
}

// ---- library start-up

TEST(InitializeDll, SilencesStoresDetectorModeAndOpensALogInTheProgramFolder) {
  // The detector mode is saved so it can be put back at the end.
  const int mode = GlobalConfig::param_use_brinvex;
  // A first argument of 1 silences output; a mode of 0 leaves param_use_brinvex as it was, and the
  // log is opened under szWorkPath/log/.
  FILE* log = InitializeDll(1, 0);
  EXPECT_EQ(GlobalTasks::__bSilent, 1);
  EXPECT_EQ(GlobalConfig::param_use_brinvex, mode);
  ASSERT_NE(log, nullptr);
  const std::string name = GlobalTasks::__LogFileName;
  EXPECT_EQ(name.rfind(std::string(GlobalUtil::szWorkPath) + "log/", 0), 0u) << name;
  // Closes the log so the file can be removed.
  GlobalTasks::ChangeLogFile(nullptr);
  unlink(name.c_str());

  // A non-zero mode replaces the stored one.
  InitializeDll(0, 2);
  EXPECT_EQ(GlobalTasks::__bSilent, 0);
  EXPECT_EQ(GlobalConfig::param_use_brinvex, 2);
  const std::string second = GlobalTasks::__LogFileName;
  GlobalTasks::ChangeLogFile(nullptr);
  unlink(second.c_str());
  // Puts back the mode other tests expect.
  GlobalConfig::param_use_brinvex = mode;
}

// ---- fault handler

TEST(FaultHandlerDeathTest, FlushesStreamsThenDiesOfTheFault) {
  TempDir dir;
  const std::string path = dir / "log.txt";
  // The block runs in a child process: the text sits in a 64 KiB stdio buffer, not yet on disk,
  // when SIGSEGV arrives, so it reaches the file only if FaultHandler flushes open streams;
  // _exit(0) runs only if the handler returns, and then the child would not die of SIGSEGV as
  // required.
  EXPECT_EXIT(
      {
        FILE* f = fopen(path.c_str(), "w");
        setvbuf(f, nullptr, _IOFBF, 1 << 16);
        fputs("kept before the fault\n", f);
        signal(SIGSEGV, FaultHandler);
        raise(SIGSEGV);
        _exit(0);
      },
      testing::KilledBySignal(SIGSEGV), "");
  // Read in the parent after the child has died.
  EXPECT_EQ(ReadFile(path), "kept before the fault\n");
}

}  // namespace
