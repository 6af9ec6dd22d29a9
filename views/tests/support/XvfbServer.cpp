#include "views/tests/support/XvfbServer.h"

// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "foundation/tests/support/ChildWatch.h"

namespace korv_test {

std::vector<char*> Pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& w : words) out.push_back(&w[0]);
  out.push_back(nullptr);
  return out;
}

namespace {

// Reads until a newline or end of file, giving up after `ms` of silence.
std::string ReadLine(int fd, int ms) {
  std::string line;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return line;
    char c;
    if (read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

}  // namespace

XvfbServer::XvfbServer(const std::vector<std::string>& extra) {
  int fds[2];
  if (pipe(fds) != 0) return;
  std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                                   "-nolisten", "tcp",
                                   // no reset when the last client leaves: a test's next
                                   // connection would be refused meanwhile
                                   "-noreset"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<char*> args = Pointers(argv);
  pid_ = fork();
  if (pid_ == 0) {
    // A test that crashes or is killed takes its server with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid_ > 0) {
    // The server writes its display number once it accepts connections.
    const std::string number = ReadLine(fds[0], 1000 * kWaitSeconds);
    if (!number.empty()) name_ = ":" + number;
  }
  close(fds[0]);
}

XvfbServer::~XvfbServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
}

void XvfbServer::Export() const {
  setenv("DISPLAY", name_.c_str(), 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("LP_NUM_THREADS", "2", 1);
}

std::vector<std::string> XvfbServer::Environment() const {
  return {"DISPLAY=" + name_, "LIBGL_ALWAYS_SOFTWARE=1", "LP_NUM_THREADS=2"};
}

std::string SharedDisplay() {
  XInitThreads();
  static std::unique_ptr<XvfbServer> own;
  const char* display = getenv("DISPLAY");
  if (display && display[0]) return display;
  if (!own) {
    own.reset(new XvfbServer());
    if (own->ok()) own->Export();
  }
  return own->name();
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> words;
  for (char** e = environ; *e; ++e) words.push_back(*e);
  for (const std::string& change : changes) {
    const size_t eq = change.find('=');
    // Without a name the change would match every word and empty the
    // environment.
    if (eq == std::string::npos || eq == 0) {
      ADD_FAILURE() << "\"" << change << "\" is no NAME=value change of the environment; left out";
      continue;
    }
    const std::string prefix = change.substr(0, eq + 1);
    words.erase(std::remove_if(words.begin(), words.end(),
                               [&](const std::string& w) { return w.compare(0, prefix.size(), prefix) == 0; }),
                words.end());
    if (eq + 1 < change.size()) words.push_back(change);
  }
  return words;
}

int RunProgram(const std::vector<std::string>& argv_in, const std::vector<std::string>& env, std::string* output,
               int seconds) {
  output->clear();
  // Made before the fork: the child of a threaded process may not allocate
  // (another thread may have held the allocator's lock at the fork).
  std::vector<std::string> argv = argv_in;
  std::vector<char*> args = Pointers(argv);
  std::vector<std::string> environment = EnvironmentWith(env);
  std::vector<char*> envp = Pointers(environment);
  // Close-on-exec: a child that another thread of the test starts meanwhile
  // must not hold the pipe open after this child has ended.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  // Reads until the child ends: a program of its own that keeps the
  // output open (and may keep writing) does not hold the test.
  ChildWatch watch(pid, fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
  watch.Finish(output);
  close(fds[0]);
  if (watch.timed_out()) {
    *output += "\n(" + argv[0] + " was still running after " + std::to_string(seconds) + " s and was killed)\n";
    return kRunTimedOut;
  }
  return watch.exit_status();
}

void PinGLDriver() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        if (info->dlpi_name && std::strstr(info->dlpi_name, "_dri.so")) dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
        return 0;
      },
      nullptr);
}

}  // namespace korv_test
