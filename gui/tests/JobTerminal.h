// A program run as a shell runs a job on a terminal: a session of its own
// whose leader (the stand-in shell) puts the program in a process group of
// its own and gives it the terminal's foreground. The test types the
// terminal's characters (Ctrl+C, Ctrl+Z, an answer), sees the state of every
// process of the session, and continues a stopped job as fg does.
#ifndef KORV_GUI_TESTS_JOBTERMINAL_H_
#define KORV_GUI_TESTS_JOBTERMINAL_H_

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/tests/support/ChildWatch.h"
#include "views/tests/support/XvfbServer.h"

namespace korv_test {

class JobTerminal {
 public:
  using Clock = std::chrono::steady_clock;

  // One process of the session: its state letter (T stopped) and name.
  struct Process {
    char state;
    std::string name;
  };

  // Starts args[0] (a path) with the further arguments as the terminal's
  // foreground job, in `folder` when one is given; `environment` holds
  // "NAME=value" changes to the test's own. `tostop` is stty tostop: output
  // of a background job stops it. Every wait ends at the deadline.
  JobTerminal(const std::vector<std::string>& args, const std::vector<std::string>& environment, bool tostop,
              int timeout_seconds, const std::string& folder = "")
      : name_(args.empty() ? "" : args[0]),
        deadline_(Clock::now() + std::chrono::seconds(timeout_seconds)) {
    terminal_ = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    const std::string side_name = ptsname(terminal_);
    // Held open here too, so the terminal never reads as closed while the
    // job starts or after it has ended.
    side_ = open(side_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios mode;
    if (side_ < 0 || tcgetattr(side_, &mode) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    if (tostop) mode.c_lflag |= TOSTOP;
    else mode.c_lflag &= ~TOSTOP;
    tcsetattr(side_, TCSANOW, &mode);
    int status_pipe[2], release_pipe[2], go_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0 || pipe2(release_pipe, O_CLOEXEC) != 0 || pipe2(go_pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    // Built before the fork: the child of a threaded test may not allocate.
    std::vector<std::string> words = args, environment_words = EnvironmentWith(environment);
    const std::vector<char*> argv = Pointers(words), envp = Pointers(environment_words);
    const char* side_path = side_name.c_str();
    const char* work_folder = folder.empty() ? nullptr : folder.c_str();
    leader_ = fork();
    if (leader_ == 0) {
      // The stand-in shell: a session leader whose terminal this is.
      close(status_pipe[0]);
      close(release_pipe[1]);
      setsid();
      const int tty = open(side_path, O_RDWR | O_CLOEXEC);
      if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(126);
      const pid_t job = fork();
      if (job == 0) {
        setpgid(0, 0);
        char go;
        if (read(go_pipe[0], &go, 1) != 1) _exit(126);
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        if (work_folder && chdir(work_folder) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
      }
      // Set on both sides, as shells do, before the job runs.
      setpgid(job, job);
      if (tcsetpgrp(tty, job) != 0 || write(go_pipe[1], "g", 1) != 1) _exit(126);
      int status = 0;
      while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
      }
      if (write(status_pipe[1], &status, sizeof(status)) != sizeof(status)) _exit(126);
      // Held until the test has looked: a leader that ends hangs up its
      // terminal, and the hangup would end what the job left.
      char release;
      while (read(release_pipe[0], &release, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    if (leader_ < 0) ADD_FAILURE() << "fork failed: " << name_;
    watch_.reset(new ChildWatch(leader_, -1, deadline_));
    close(status_pipe[1]);
    close(release_pipe[0]);
    close(go_pipe[0]);
    close(go_pipe[1]);
    status_ = status_pipe[0];
    release_ = release_pipe[1];
  }
  ~JobTerminal() {
    // A job left running at the end is ended with its session.
    const pid_t job = Job();
    if (job > 0 && !ended_) kill(-job, SIGKILL);
    if (release_ >= 0) close(release_);
    watch_.reset();  // reaps the leader, killing it at the deadline
    if (status_ >= 0) close(status_);
    if (side_ >= 0) close(side_);
    if (terminal_ >= 0) close(terminal_);
  }
  JobTerminal(const JobTerminal&) = delete;
  JobTerminal& operator=(const JobTerminal&) = delete;

  // Reads the output until a line holds `text`. False when the job ended
  // first or the deadline passed.
  bool WaitForLine(const std::string& text) {
    for (;;) {
      if (output_.find(text) != std::string::npos) return true;
      if (!ReadSome(200)) return output_.find(text) != std::string::npos;
    }
  }

  // Characters as typed on the terminal: "\x03" is Ctrl+C, "\x1a" Ctrl+Z.
  bool Type(const std::string& characters) {
    return terminal_ >= 0 && write(terminal_, characters.data(), characters.size()) == ssize_t(characters.size());
  }

  // Sends a signal to the program alone; true when sent.
  bool Signal(int signal_number) { return Job() > 0 && !ended_ && kill(Job(), signal_number) == 0; }

  // What fg does to a stopped job: the whole group continues.
  bool Continue() { return Job() > 0 && kill(-Job(), SIGCONT) == 0; }

  // The processes of the session other than its leader (the program, and
  // what it started that did not leave the session), by process number.
  std::map<pid_t, Process> Processes() const {
    std::map<pid_t, Process> found;
    if (leader_ <= 0) return found;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return found;
    while (struct dirent* entry = readdir(dir)) {
      const pid_t pid = atoi(entry->d_name);
      if (pid <= 0 || pid == leader_) continue;
      std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      long parent = 0, group = 0, session = 0;
      if (!(rest >> state >> parent >> group >> session) || session != leader_) continue;
      found[pid] = {state, stat.substr(open + 1, close - open - 1)};
    }
    closedir(dir);
    return found;
  }

  // Text for a failure message: every process of the session.
  std::string Describe() const {
    std::string text;
    for (const auto& process : Processes())
      text += std::to_string(process.first) + " " + process.second.name + " " + process.second.state + "\n";
    return text + "output:\n" + output_;
  }

  // Waits until `ready` holds for the session's processes; false at the
  // deadline, with a message saying what was waited for.
  bool WaitForProcesses(const std::string& what, const std::function<bool(const std::map<pid_t, Process>&)>& ready,
                        int seconds = 60) {
    const Clock::time_point end = std::min(deadline_, Clock::now() + std::chrono::seconds(seconds));
    for (;;) {
      if (ready(Processes())) return true;
      if (Clock::now() > end) {
        ADD_FAILURE() << "waited for " << what << "\n" << Describe();
        return false;
      }
      ReadSome(20);
    }
  }

  // Reads the output to the program's end; returns its waitpid status (-1
  // at the deadline).
  int Finish() {
    while (ReadSome(200)) {
    }
    return ended_ ? status_value_ : -1;
  }

  // Lets the leader go: the session ends, its terminal hangs up.
  void Release() {
    if (release_ >= 0) close(release_);
    release_ = -1;
    if (watch_) watch_->Finish(nullptr);
  }

  const std::string& output() const { return output_; }

 private:
  // The program's process number: the one process of the session whose
  // group is its own and whose parent is the leader.
  pid_t Job() const {
    if (job_ > 0) return job_;
    for (const auto& process : Processes()) {
      std::ifstream in("/proc/" + std::to_string(process.first) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      long parent = 0, group = 0;
      if (rest >> state >> parent >> group && parent == leader_ && group == process.first) job_ = process.first;
    }
    return job_;
  }

  // One step: what the terminal holds, and the job's status once the leader
  // has it. False once the job has ended (its status read), or at the
  // deadline.
  bool ReadSome(int wait_ms) {
    if (ended_ || terminal_ < 0 || status_ < 0) return false;
    Job();  // known before the job ends
    pollfd ready[2] = {{terminal_, POLLIN, 0}, {status_, POLLIN, 0}};
    if (poll(ready, 2, wait_ms) > 0) {
      char buffer[4096];
      if (ready[0].revents & POLLIN) {
        const ssize_t n = read(terminal_, buffer, sizeof(buffer));
        if (n > 0) output_.append(buffer, size_t(n));
      }
      if (ready[1].revents) {
        // What the job wrote last is in the terminal already.
        for (ssize_t n; Drained() && (n = read(terminal_, buffer, sizeof(buffer))) > 0;) output_.append(buffer, size_t(n));
        ended_ = read(status_, &status_value_, sizeof(status_value_)) == ssize_t(sizeof(status_value_));
        if (!ended_) ADD_FAILURE() << "the stand-in shell said nothing of " << name_;
        return false;
      }
    }
    if (Clock::now() > deadline_) {
      ADD_FAILURE() << "timed out: " << name_ << "\n" << Describe();
      return false;
    }
    return true;
  }

  // True while the terminal has more to read at once.
  bool Drained() const {
    pollfd ready = {terminal_, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
  }

  std::string name_;
  Clock::time_point deadline_;
  int terminal_ = -1;
  int side_ = -1;
  int status_ = -1;
  int release_ = -1;
  pid_t leader_ = -1;
  mutable pid_t job_ = -1;
  std::unique_ptr<ChildWatch> watch_;
  bool ended_ = false;
  int status_value_ = -1;
  std::string output_;
};

}  // namespace korv_test

#endif  // KORV_GUI_TESTS_JOBTERMINAL_H_
