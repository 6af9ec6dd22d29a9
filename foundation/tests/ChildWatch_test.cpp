// The test runners' one wait loop: a deadline that ends a child which never
// ends, output read whole while signals interrupt the waits, and a last
// drain that ends although a grandchild keeps writing.
#include "foundation/tests/support/ChildWatch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "foundation/tests/ProcessRun.h"

namespace {

using korv_test::ChildWatch;
using Clock = std::chrono::steady_clock;

pid_t StartShell(const char* script, int* out_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  *out_fd = fds[0];
  return pid;
}

TEST(ChildWatch, AChildStillRunningAtTheDeadlineIsKilledAndReaped) {
  int fd = -1;
  const pid_t pid = StartShell("echo started; exec sleep 300", &fd);
  ASSERT_GT(pid, 0);
  const Clock::time_point start = Clock::now();
  std::string output;
  // The short deadline starts once the shell has shown it runs: on a busy
  // machine its start alone may take longer.
  ChildWatch watch(pid, fd, start + std::chrono::seconds(60));
  while (output.find('\n') == std::string::npos && watch.Step(&output)) {
  }
  ASSERT_EQ(output, "started\n");
  watch.set_deadline(Clock::now() + std::chrono::milliseconds(500));
  watch.Finish(&output);
  close(fd);
  EXPECT_TRUE(watch.timed_out());
  EXPECT_TRUE(watch.ended());
  EXPECT_EQ(watch.exit_status(), -1);
  EXPECT_EQ(output, "started\n");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(90));
  // Reaped: no zombie is left to the test.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildWatch, WithoutOutputItWaitsForTheEndAlone) {
  int fd = -1;
  const pid_t pid = StartShell("exit 3", &fd);
  ASSERT_GT(pid, 0);
  close(fd);
  ChildWatch watch(pid, -1, Clock::now() + std::chrono::seconds(60));
  watch.Finish(nullptr);
  EXPECT_FALSE(watch.timed_out());
  EXPECT_EQ(watch.exit_status(), 3);
}

void Nothing(int) {}

// Signals every millisecond, none of whose calls restart: every wait of the
// runner is cut short again and again.
class Interrupted {
 public:
  Interrupted() {
    struct sigaction action = {};
    action.sa_handler = Nothing;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &saved_);
    const itimerval every_ms = {{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_ms, nullptr);
  }
  ~Interrupted() {
    const itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved_, nullptr);
  }

 private:
  struct sigaction saved_;
};

TEST(ChildWatch, RunProcessReadsTheWholeOutputWhileSignalsInterruptIt) {
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "line" + std::to_string(i) + "\n";
  korv_test::ProcessRun run;
  {
    Interrupted signals;
    run = korv_test::RunProcess(
        "", "/bin/sh", {"-c", "i=0; while [ $i -lt 20 ]; do echo line$i; i=$((i+1)); sleep 0.02; done; exit 4"});
  }
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.output, expected);
}

TEST(ChildWatch, RunProcessEndsAtItsDeadlineAndSaysSo) {
  const Clock::time_point start = Clock::now();
  const korv_test::ProcessRun run = korv_test::RunProcess("", "/bin/sh", {"-c", "exec sleep 300"}, false, 1);
  EXPECT_EQ(run.status, -1);
  EXPECT_NE(run.output.find("was still running after 1 s and was killed"), std::string::npos) << run.output;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
}

// The child ends at once; what it wrote is read, and the grandchild that
// goes on writing into the same pipe does not hold the runner.
TEST(ChildWatch, AGrandchildThatKeepsWritingDoesNotHoldTheLastDrain) {
  const Clock::time_point start = Clock::now();
  const korv_test::ProcessRun run =
      korv_test::RunProcess("", "/bin/sh", {"-c", "echo begun; (while echo more; do :; done) & echo done"}, false, 120);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("begun\n"), std::string::npos);
  EXPECT_NE(run.output.find("done\n"), std::string::npos);
  EXPECT_EQ(run.output.find("was killed"), std::string::npos);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
