// One child program watched to its end under a deadline: what it writes to
// one descriptor is collected, the child is reaped, and a child still running
// at the deadline is killed. The test runners (RunProcess, RunProgram,
// TerminalProgram, ProgramRun) all wait through this one loop.
#ifndef KORV_FOUNDATION_TESTS_SUPPORT_CHILDWATCH_H_
#define KORV_FOUNDATION_TESTS_SUPPORT_CHILDWATCH_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace korv_test {

class ChildWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // `pid` is a child of this process (none when not above 0); `fd` the read
  // end of its output, -1 when none is watched. The caller keeps owning fd.
  ChildWatch(pid_t pid, int fd, Clock::time_point deadline) : pid_(pid), fd_(fd), deadline_(deadline) {
    if (pid_ <= 0) ended_ = true;
  }
  // A child left running is killed and reaped.
  ~ChildWatch() { Kill(); }
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // One step: waits up to `wait_ms` for output, appends what there is to
  // *output (may be null when no fd is watched), and reaps the child once it
  // has ended. False once the child has ended and what it wrote is read, or
  // when the deadline passed: the child is then killed (timed_out()).
  bool Step(std::string* output, int wait_ms = 50) {
    if (ended_) return Drain(output);
    if (open_) {
      pollfd p = {fd_, POLLIN, 0};
      // A signal that cuts the wait short is no end of the output.
      if (poll(&p, 1, wait_ms) > 0) ReadOnce(output);
    } else {
      poll(nullptr, 0, wait_ms);
    }
    if (Reap(0)) {
      drain_left_ = DrainBound();
      return true;
    }
    if (Clock::now() > deadline_) {
      Kill();
      timed_out_ = true;
      return false;
    }
    return true;
  }

  // Steps until the child has ended and its output is read, or the deadline.
  void Finish(std::string* output) {
    while (Step(output)) {
    }
  }

  // Kills and reaps a child still running; its status then stays -1.
  void Kill() {
    if (ended_) return;
    kill(pid_, SIGKILL);
    Reap(1);
    status_ = -1;
  }

  // Without waiting: true once the child has ended (reaped).
  bool Ended() {
    if (!ended_) Reap(0);
    return ended_;
  }

  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  bool ended() const { return ended_; }
  bool timed_out() const { return timed_out_; }
  // The waitpid status once ended by itself; -1 before, or when killed here.
  int status() const { return status_; }
  // The exit status, -1 when the child did not exit normally.
  int exit_status() const { return ended_ && status_ != -1 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  // Reads once; marks the output closed at its end or on a lasting error
  // (EIO: a terminal whose last writer is gone). Returns the bytes read.
  ssize_t ReadOnce(std::string* output) {
    char buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof(buffer));
    if (n > 0 && output) output->append(buffer, size_t(n));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) open_ = false;
    return n;
  }

  // 1 when the child has ended and is reaped; `block` waits for it.
  bool Reap(int block) {
    pid_t got;
    int status = 0;
    do {
      got = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got != pid_) return false;
    ended_ = true;
    status_ = status;
    return true;
  }

  // All the child wrote before it ended is in the pipe, at most its
  // capacity; a grandchild may keep writing, so the last drain reads no
  // more than that and never passes the deadline.
  long DrainBound() const {
    const long capacity = open_ ? fcntl(fd_, F_GETPIPE_SZ) : 0;
    return capacity > 0 ? capacity : 1L << 20;
  }

  bool Drain(std::string* output) {
    while (open_ && drain_left_ > 0 && Clock::now() <= deadline_) {
      pollfd p = {fd_, POLLIN, 0};
      const int ready = poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = ReadOnce(output);
      if (n > 0) drain_left_ -= n;
    }
    return false;
  }

  pid_t pid_;
  int fd_;
  Clock::time_point deadline_;
  bool open_ = fd_ >= 0;
  bool ended_ = false;
  bool timed_out_ = false;
  int status_ = -1;
  long drain_left_ = 0;
};

}  // namespace korv_test

#endif  // KORV_FOUNDATION_TESTS_SUPPORT_CHILDWATCH_H_
