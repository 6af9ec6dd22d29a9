// A program run with its output on a terminal, where it writes each line as
// it prints it (into a pipe it would write in blocks), for tests that act on
// the program when a line appears: kill it, or press Ctrl+C.
#ifndef KORV_GUI_TESTS_TERMINALPROGRAM_H_
#define KORV_GUI_TESTS_TERMINALPROGRAM_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/tests/support/ChildWatch.h"
#include "views/tests/support/XvfbServer.h"

namespace korv_test {

class TerminalProgram {
 public:
  // Starts args[0] (a path) with the further arguments; `environment` holds
  // "NAME=value" words added to the test's own environment.
  explicit TerminalProgram(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
                           int timeout_seconds = 600)
      : name_(args.empty() ? "" : args[0]),
        deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds)) {
    // Close-on-exec, as posix_openpt cannot ask: a program another thread
    // of the test starts meanwhile must not hold this terminal.
    terminal_ = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    // Held open here too, so the terminal reads as empty rather than closed
    // before the program has opened it and after it has ended.
    side_ = open(ptsname(terminal_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (side_ < 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    // Built before the fork: the child of a threaded test may not allocate.
    std::vector<std::string> words = args, environment_words = EnvironmentWith(environment);
    const std::vector<char*> argv = Pointers(words), envp = Pointers(environment_words);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(side_, 1);
      dup2(side_, 2);
      close(side_);
      close(terminal_);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (pid_ < 0) ADD_FAILURE() << "fork failed: " << name_;
    watch_.reset(new ChildWatch(pid_, terminal_, deadline_));
  }
  ~TerminalProgram() {
    watch_.reset();  // kills and reaps a program still running
    if (side_ >= 0) close(side_);
    if (terminal_ >= 0) close(terminal_);
  }
  TerminalProgram(const TerminalProgram&) = delete;
  TerminalProgram& operator=(const TerminalProgram&) = delete;

  // Reads the output until `text` has appeared in `occurrence` lines of it
  // in all. False when the program ended first or the deadline passed.
  bool WaitForLine(const std::string& text, int occurrence = 1) {
    for (;;) {
      if (CountLines(text) >= occurrence) return true;
      // Once the program has ended, what it wrote last still counts.
      if (!ReadSome()) return CountLines(text) >= occurrence;
    }
  }

  // Sends a signal unless the program has ended; true when sent.
  bool Signal(int signal_number) {
    if (ended() || pid_ <= 0) return false;
    ++signals_sent_;
    return kill(pid_, signal_number) == 0;
  }

  // Reads the output to the program's end; returns its waitpid status (-1
  // when it had to be killed at the deadline).
  int Finish() {
    while (ReadSome()) {
    }
    return watch_ ? watch_->status() : -1;
  }

  const std::string& output() const { return output_; }
  int signals_sent() const { return signals_sent_; }
  bool ended() const { return !watch_ || watch_->ended(); }

 private:
  // Lines of the output so far that hold `text`.
  int CountLines(const std::string& text) {
    for (size_t end; (end = output_.find('\n', scanned_)) != std::string::npos; scanned_ = end + 1)
      lines_.push_back(output_.substr(scanned_, end - scanned_));
    std::pair<size_t, int>& counted = counted_[text];  // lines looked at, lines holding it
    for (; counted.first < lines_.size(); ++counted.first)
      counted.second += lines_[counted.first].find(text) != std::string::npos;
    return counted.second;
  }

  // One step: what the terminal holds, or the program's end. False once the
  // program has ended and its output is read, or at the deadline (it is
  // then killed).
  bool ReadSome() {
    if (!watch_ || pid_ <= 0 || terminal_ < 0) return false;
    const bool more = watch_->Step(&output_, 200);
    if (watch_->timed_out() && !reported_) {
      reported_ = true;
      ADD_FAILURE() << "timed out: " << name_ << "\n" << output_;
    }
    return more;
  }

  std::string name_;
  std::chrono::steady_clock::time_point deadline_;
  int terminal_ = -1;
  int side_ = -1;
  pid_t pid_ = -1;
  std::unique_ptr<ChildWatch> watch_;
  bool reported_ = false;
  int signals_sent_ = 0;
  std::string output_;
  size_t scanned_ = 0;
  std::vector<std::string> lines_;
  std::map<std::string, std::pair<size_t, int>> counted_;
};

}  // namespace korv_test

#endif  // KORV_GUI_TESTS_TERMINALPROGRAM_H_
