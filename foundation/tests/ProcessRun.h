// Runs a program without a shell and collects what it prints, for tests
// that drive the program folder's executables.
#ifndef KORV_FOUNDATION_TESTS_PROCESSRUN_H_
#define KORV_FOUNDATION_TESTS_PROCESSRUN_H_

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/tests/support/ChildWatch.h"

namespace korv_test {

// How long RunProcess lets a program run before it kills it.
constexpr int kProcessSeconds = 600;

struct ProcessRun {
  int status = -1;     // exit status, -1 when it did not exit normally or was killed at the deadline
  int signal = 0;      // the signal that ended it, 0 when it exited
  std::string output;  // standard output, and standard error unless kept apart
  std::string error;   // standard error, when kept apart
};

// How a program is started beyond its arguments.
struct ProcessStart {
  // Run as the unprivileged user 65534 when the test runs as root, who
  // ignores permission bits; as the test's own user otherwise.
  bool unprivileged = false;
  // The whole environment ("NAME=value" words); null keeps the test's.
  const std::vector<std::string>* environment = nullptr;
  // Above 0: no file the program writes may grow past this many bytes, and
  // a write that would fails as on a full disk (EFBIG, no signal).
  long long file_size_limit = 0;
};

// `name` without a '/' is a program of the program folder; an empty `cwd`
// keeps the test's own folder. With `error_apart`, standard error goes to a
// temporary file, read into `error` once the program has ended. A program
// still running after `seconds` is killed, and the output says so.
inline ProcessRun RunProcess(const std::string& cwd, const std::string& name, const std::vector<std::string>& args,
                             bool error_apart = false, int seconds = kProcessSeconds,
                             const ProcessStart& start = ProcessStart()) {
  ProcessRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  int error_file = -1;
  if (error_apart) {
    // In the test's own temporary folder (its private home, which the test
    // main clears), unnamed at once; close-on-exec, so that only the
    // program's standard error holds it.
    const char* home = getenv("KORV_TEST_HOME");
    const char* tmp = getenv("TMPDIR");
    std::string error_path = std::string(home && *home ? home : tmp && *tmp ? tmp : "/tmp") + "/stderr_XXXXXX";
    error_file = mkostemp(&error_path[0], O_CLOEXEC);
    if (error_file < 0) {
      close(fds[0]);
      close(fds[1]);
      return run;
    }
    unlink(error_path.c_str());
  }
  const std::string program = name.find('/') == std::string::npos ? std::string(KORV_BIN_DIR) + name : name;
  // Made before the fork: the child of a threaded test may not allocate
  // (another thread may have held the allocator's lock at the fork).
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (start.environment != nullptr) {
    for (const std::string& w : *start.environment) envp.push_back(const_cast<char*>(w.c_str()));
    envp.push_back(nullptr);
  }
  const bool drop = start.unprivileged && geteuid() == 0;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(error_apart ? error_file : fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    if (drop && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
    if (start.file_size_limit > 0) {
      // Ignored signals stay ignored in the program it becomes.
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {rlim_t(start.file_size_limit), rlim_t(start.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(124);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (start.environment != nullptr)
      execve(program.c_str(), argv.data(), envp.data());
    else
      execv(program.c_str(), argv.data());
    _exit(127);
  }
  const int fork_error = errno;
  close(fds[1]);
  if (pid < 0) {
    // Nothing to wait for: waitpid(-1) would reap another child of the
    // test, such as its X server.
    run.output = std::string("fork failed: ") + strerror(fork_error);
    close(fds[0]);
    if (error_file >= 0) close(error_file);
    return run;
  }
  ChildWatch watch(pid, fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
  watch.Finish(&run.output);
  close(fds[0]);
  run.status = watch.exit_status();
  if (watch.ended() && watch.status() != -1 && WIFSIGNALED(watch.status())) run.signal = WTERMSIG(watch.status());
  if (watch.timed_out()) {
    run.output += "\n(" + program + " was still running after " + std::to_string(seconds) + " s and was killed)\n";
  }
  if (error_apart) {
    lseek(error_file, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t n; (n = read(error_file, buffer, sizeof(buffer))) != 0;) {
      if (n > 0) run.error.append(buffer, size_t(n));
      else if (errno != EINTR) break;
    }
    close(error_file);
  }
  return run;
}

}  // namespace korv_test

#endif  // KORV_FOUNDATION_TESTS_PROCESSRUN_H_
