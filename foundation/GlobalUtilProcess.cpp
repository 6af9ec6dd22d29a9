#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"
#include "foundation/UsableCpus.h"

void (*GlobalUtil::__SetClipboardHook)(BitmapRGBI& image) = nullptr;

long _clock() {
  using Clock = std::chrono::steady_clock;
  static std::once_flag once;
  static Clock::time_point start;
  bool first = false;
  std::call_once(once, [&] {
    start = Clock::now();
    first = true;
  });
  if (first) return 0;
  return long(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

void FaultHandler(int signal_number) {
  fflush(nullptr);
  GlobalUtil::RemoveOwnTemporaries();
  signal(signal_number, SIG_DFL);
  // A real fault recurs on return; a raised signal needs raising again.
  raise(signal_number);
}

void PauseWhenAsked(const std::string& point) {
  const char* fifo = getenv("KORV_PAUSE");
  const char* at = getenv("KORV_PAUSE_AT");
  if (fifo == nullptr || fifo[0] == 0 || at == nullptr || point != at) return;
  static std::atomic<int> paused{0};
  if (paused.exchange(1)) return;
  // Open before the line goes out, so that a writer who saw it finds a
  // reader; opened for writing too, so that it never reads as ended.
  const int fd = open(fifo, O_RDWR | O_CLOEXEC);
  const std::string line = "korvantis: paused at " + point + "\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nobody to tell: the test waits on its own deadline.
  }
  char byte;
  while (fd >= 0 && read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  if (fd >= 0) close(fd);
}

FILE* InitializeDll(int silent, int detector_mode) {
  GlobalTasks::__bSilent += silent ? 1 : -1;
  if (detector_mode) GlobalConfig::param_use_brinvex = detector_mode;
  GlobalUtil::InitGlobalUtil();
  GlobalTasks::SetGlobalLogPath(GlobalUtil::szWorkPath);
  return GlobalTasks::GetGlobalLogFile();
}

long GlobalUtil::GetNumberofComputeCores() { return UsableCpuCount(); }

long GlobalUtil::GetAvailableMemoryMB() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return long((static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size)) >> 20);
}

void GlobalUtil::CheckDisplayDevice() {}

namespace {

// What a child that could not start, or a keeper, says up its socket.
struct Report {
  int kind;
  int value;
};
constexpr int kNotStarted = 1;  // value: the errno of the failed step
constexpr int kEnded = 2;       // value: the program's waitpid status

// MSG_NOSIGNAL: a reader gone must not end the writer (a keeper then still
// ends the tree below it).
void Tell(int fd, int kind, int value) {
  const Report report = {kind, value};
  ssize_t sent = send(fd, &report, sizeof(report), MSG_NOSIGNAL);
  (void)sent;
}

// Makes fd the descriptor `target` for the program about to be executed.
bool Redirect(int fd, int target) {
  if (fd < 0) return false;
  // Opened straight onto the target (it was closed): keep it across exec.
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) >= 0;
}

// Only async-signal-safe calls between fork and exec: the vector and the
// paths are prepared by the parent. `parent` is the process that waits.
[[noreturn]] void RunChild(char* const* argv, const GlobalUtil::SpawnIO& io, int report_fd, pid_t parent) {
  int fail = 0;
  if (io.ends_with_us) {
    // Sent when the thread that started the program ends, which waits for
    // it, so only when the whole process ends; kept across exec. A parent
    // gone before this call would never send it.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail = errno;
    else if (getppid() != parent) _exit(127);
  }
  if (!fail && io.work_dir && chdir(io.work_dir) != 0) fail = errno;
  if (!fail && io.input_path) {
    if (!Redirect(open(io.input_path, O_RDONLY | O_CLOEXEC), STDIN_FILENO)) fail = errno;
  }
  if (!fail && io.output_path) {
    if (!Redirect(open(io.output_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), STDOUT_FILENO)) fail = errno;
  }
  if (!fail && io.merge_stderr && dup2(STDOUT_FILENO, STDERR_FILENO) < 0) fail = errno;
  if (!fail) {
    execvp(argv[0], argv);
    fail = errno;
  }
  Tell(report_fd, kNotStarted, fail);
  _exit(127);
}

// ---- the keeper
//
// A program that the user break may end runs below a keeper: a process of
// ours, forked without exec, in our own process group. In that group the
// program belongs to our job on a terminal as any child does: Ctrl+C and
// Ctrl+Z reach it, fg resumes it, it writes and asks on the terminal where
// we may. The keeper is a child subreaper, so whatever the program starts
// stays below it even when orphaned, and it reaps all of it: the tree is
// known exactly without a group of its own, and nobody else waits for any
// of it. It tells the program's status up its socket; on SIGTERM (the
// break, or our end through the parent-death signal) it ends the whole
// tree, SIGTERM with SIGCONT (a stopped process must see it), then SIGKILL
// after the grace. Only async-signal-safe calls: it is a copy of a threaded
// process.

// Time to leave its files whole; the stop must not wait on a program that
// ignores the request.
constexpr int kGraceMs = 2000;

long NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return long(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A set of at most kMostTree process numbers.
constexpr int kMostTree = 4096;
struct PidSet {
  pid_t pids[kMostTree];
  int count;
  bool Has(pid_t pid) const {
    for (int k = 0; k < count; ++k)
      if (pids[k] == pid) return true;
    return false;
  }
  bool Add(pid_t pid) {
    if (count == kMostTree || Has(pid)) return false;
    pids[count++] = pid;
    return true;
  }
};

// The number a /proc entry names, or -1.
pid_t ProcessNumber(const char* name) {
  if (*name == 0) return -1;
  long number = 0;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9' || number > 1000000000) return -1;
    number = number * 10 + (*name - '0');
  }
  return pid_t(number);
}

// The parent of the process /proc names `name`, or -1 when it is gone.
pid_t ParentOf(const char* name) {
  char path[64] = "/proc/";
  size_t at = 6;
  for (; *name && at < 50; ++name) path[at++] = *name;
  for (const char* tail = "/stat"; *tail; ++tail) path[at++] = *tail;
  path[at] = 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // "pid (name) state ppid ...": the name (at most 15 bytes) may hold
  // ") ", so the last ')' counts.
  char text[160];
  const ssize_t got = read(fd, text, sizeof(text));
  close(fd);
  ssize_t close_at = -1;
  for (ssize_t k = 0; k < got; ++k)
    if (text[k] == ')') close_at = k;
  if (close_at < 0 || close_at + 4 >= got) return -1;
  long parent = 0;
  ssize_t k = close_at + 4;
  if (text[k] < '0' || text[k] > '9') return -1;
  for (; k < got && text[k] >= '0' && text[k] <= '9'; ++k) parent = parent * 10 + (text[k] - '0');
  return pid_t(parent);
}

// Reads the numbered entries of the folder `path` again and again while
// `visit` (called with the number, the entry's name and the descriptor the
// folder is read through) says it changed something: an entry it needs may stand before the one it depends on.
// System calls only: the keeper runs it.
template <class Visit>
void RereadNumberedEntries(const char* path, Visit visit) {
  const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  for (bool changed = true; changed;) {
    changed = false;
    lseek(dir, 0, SEEK_SET);
    alignas(8) char entries[4096];
    ssize_t got;
    while ((got = getdents64(dir, entries, sizeof(entries))) > 0) {
      for (ssize_t at = 0; at < got;) {
        const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(entries + at);
        at += entry->d_reclen;
        const int number = ProcessNumber(entry->d_name);
        if (number >= 0 && visit(number, entry->d_name, dir)) changed = true;
      }
    }
  }
  close(dir);
}

// Every process below this one, found afresh: a number that has gone and
// come back for another process is never taken for one of ours.
void FindTree(PidSet* tree) {
  tree->count = 0;
  const pid_t self = getpid();
  // A child may stand before its parent in /proc.
  RereadNumberedEntries("/proc", [&](pid_t pid, const char* name, int) {
    if (pid == 0 || pid == self || tree->Has(pid)) return false;
    const pid_t parent = ParentOf(name);
    return (parent == self || tree->Has(parent)) && tree->Add(pid);
  });
}

// Ends every process below the keeper, reaping them, then the keeper.
[[noreturn]] void EndTree(pid_t program, bool told, int fd) {
  static PidSet tree, asked;
  asked.count = 0;
  const long start = NowMs();
  for (;;) {
    for (;;) {
      int status = 0;
      const pid_t ended = waitpid(-1, &status, WNOHANG);
      if (ended == program && !told) {
        Tell(fd, kEnded, status);
        told = true;
      }
      if (ended > 0 || (ended < 0 && errno == EINTR)) continue;
      // No child left: since orphans come here, nothing of the tree is.
      if (ended < 0) _exit(0);
      break;
    }
    const bool late = NowMs() - start > kGraceMs;
    FindTree(&tree);
    // Ours until reaped, so safe to name even where /proc tells nothing.
    if (!told) tree.Add(program);
    for (int k = 0; k < tree.count; ++k) {
      const pid_t pid = tree.pids[k];
      if (late) {
        kill(pid, SIGKILL);
      } else if (!asked.Has(pid)) {
        asked.Add(pid);
        kill(pid, SIGTERM);
        kill(pid, SIGCONT);
      }
    }
    poll(nullptr, 0, 20);
  }
}

// Closes what the program would not get either: the keeper holds no more
// of ours than the program it runs (a socket or pipe of ours must read as
// closed when we close it).
void CloseOnExecDescriptors(int kept, int also_kept) {
  RereadNumberedEntries("/proc/self/fd", [&](int fd, const char*, int dir) {
    if (fd == dir || fd == kept || fd == also_kept) return false;
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) && close(fd) == 0;
  });
}

// The signals the keeper changes; the program gets them as they were.
constexpr int kKeptSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD};
constexpr size_t kKeptCount = sizeof(kKeptSignals) / sizeof(kKeptSignals[0]);

// `fd` is the keeper's socket; the parent blocked kKeptSignals before the
// fork, so none came in before the keeper's own dispositions.
[[noreturn]] void RunKeeper(char* const* argv, const GlobalUtil::SpawnIO& io, int fd, pid_t parent,
                            const sigset_t& thread_mask) {
  struct sigaction ignore = {}, plain = {};
  ignore.sa_handler = SIG_IGN;
  plain.sa_handler = SIG_DFL;
  bool was_ignored[kKeptCount];
  bool hangup_ignored = false;
  for (size_t k = 0; k < kKeptCount; ++k) {
    struct sigaction old;
    sigaction(kKeptSignals[k], &plain, &old);
    was_ignored[k] = old.sa_handler == SIG_IGN;
    if (kKeptSignals[k] == SIGHUP) hangup_ignored = was_ignored[k];
  }
  // Ctrl+C and Ctrl+\ reach the whole job: the keeper stays to tell the
  // program's end and to end what it left. A hangup ends the tree, unless
  // the process ignores it (nohup).
  sigaction(SIGINT, &ignore, nullptr);
  sigaction(SIGQUIT, &ignore, nullptr);
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGCHLD);
  if (hangup_ignored) sigaction(SIGHUP, &ignore, nullptr);
  else sigaddset(&watched, SIGHUP);
  const int signals = signalfd(-1, &watched, SFD_CLOEXEC);
  if (signals < 0 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    Tell(fd, kNotStarted, errno);
    _exit(127);
  }
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
  CloseOnExecDescriptors(fd, signals);
  const pid_t keeper = getpid();
  const pid_t program = fork();
  if (program < 0) {
    Tell(fd, kNotStarted, errno);
    _exit(127);
  }
  if (program == 0) {
    // Signals as the program's children always had them: exec resets the
    // handlers, an ignored signal stays ignored.
    for (size_t k = 0; k < kKeptCount; ++k) sigaction(kKeptSignals[k], was_ignored[k] ? &ignore : &plain, nullptr);
    sigprocmask(SIG_SETMASK, &thread_mask, nullptr);
    RunChild(argv, io, fd, keeper);
  }
  bool told = false;
  for (;;) {
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(-1, &status, WNOHANG)) > 0 || (ended < 0 && errno == EINTR)) {
      if (ended == program) {
        Tell(fd, kEnded, status);
        told = true;
      }
    }
    // Once the program has ended, the parent says whether what it left
    // goes on (a byte) or is ended (SIGTERM); its socket closing means it
    // is gone.
    struct pollfd wait_for[2] = {{signals, POLLIN, 0}, {fd, POLLIN, 0}};
    if (poll(wait_for, told ? 2 : 1, -1) < 0) continue;
    if (wait_for[0].revents) {
      struct signalfd_siginfo info;
      if (read(signals, &info, sizeof(info)) == ssize_t(sizeof(info)) && int(info.ssi_signo) != SIGCHLD)
        EndTree(program, told, fd);
    }
    if (told && wait_for[1].revents) {
      char word;
      if (read(fd, &word, 1) == 1) _exit(0);
      EndTree(program, told, fd);
    }
  }
}

// Waits for a program started below a keeper; false when its end was not
// told. The user break, or the program ended by SIGINT (Ctrl+C reached the
// job), ends the tree; *stopped then tells.
bool WaitForKeeper(pid_t keeper, int fd, int* status, int* start_error, bool* stopped) {
  using Clock = std::chrono::steady_clock;
  // The keeper kills at the grace; past this it is stuck itself.
  const auto kGiveUp = std::chrono::milliseconds(kGraceMs + 8000);
  bool told = false, released = false, gave_up = false;
  Clock::time_point asked;
  *stopped = false;
  char pending[sizeof(Report)];
  size_t have = 0;
  auto end_tree = [&] {
    // Once the program's end is told and what it left is let go, the run
    // is over.
    if (*stopped || released) return;
    *stopped = true;
    asked = Clock::now();
    kill(keeper, SIGTERM);
    kill(keeper, SIGCONT);
  };
  for (;;) {
    if (GlobalTasks::__TerminateFlag) end_tree();
    if (*stopped && !gave_up && Clock::now() - asked > kGiveUp) {
      gave_up = true;
      kill(keeper, SIGKILL);
    }
    struct pollfd from_keeper = {fd, POLLIN, 0};
    if (poll(&from_keeper, 1, 20) <= 0) continue;
    const ssize_t got = read(fd, pending + have, sizeof(pending) - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the keeper has gone
    have += size_t(got);
    if (have < sizeof(pending)) continue;
    have = 0;
    Report report;
    memcpy(&report, pending, sizeof(report));
    if (report.kind == kNotStarted) *start_error = report.value;
    if (report.kind != kEnded) continue;
    told = true;
    *status = report.value;
    if (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) end_tree();
    if (*stopped) continue;
    if (send(fd, "g", 1, MSG_NOSIGNAL) == 1) released = true;
    else end_tree();
  }
  int keeper_status;
  while (waitpid(keeper, &keeper_status, 0) < 0 && errno == EINTR) {
  }
  return told;
}

// Starts argv below a keeper: the program's status, or -1 as SpawnProgram.
int SpawnKept(char* const* argv, const GlobalUtil::SpawnIO& io) {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return -1;
  // Held off until the keeper has its own handlers (and ignores SIGINT).
  sigset_t held, thread_mask;
  sigemptyset(&held);
  for (const int signal_number : kKeptSignals) sigaddset(&held, signal_number);
  pthread_sigmask(SIG_BLOCK, &held, &thread_mask);
  fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t keeper = fork();
  if (keeper == 0) {
    close(sockets[0]);
    RunKeeper(argv, io, sockets[1], parent, thread_mask);
  }
  pthread_sigmask(SIG_SETMASK, &thread_mask, nullptr);
  close(sockets[1]);
  if (keeper < 0) {
    close(sockets[0]);
    return -1;
  }
  int status = 0, start_error = 0;
  bool stopped = false;
  const bool told = WaitForKeeper(keeper, sockets[0], &status, &start_error, &stopped);
  close(sockets[0]);
  if (!told || start_error) return -1;
  if (io.end_signal && WIFSIGNALED(status)) *io.end_signal = WTERMSIG(status);
  // Whatever it said on its way out, a stopped program did not finish.
  if (stopped || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

int GlobalUtil::SpawnProgram(const std::vector<std::string>& argv, const SpawnIO& io) {
  if (io.end_signal) *io.end_signal = 0;
  if (argv.empty() || argv[0].empty()) return -1;
  // A stopped task starts no further program.
  if (io.stops_on_break && GlobalTasks::__TerminateFlag) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (io.stops_on_break) return SpawnKept(args.data(), io);

  // The child reports a failed exec here; it closes on success.
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return -1;
  fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(sockets[0]);
    RunChild(args.data(), io, sockets[1], parent);
  }
  close(sockets[1]);
  if (pid < 0) {
    close(sockets[0]);
    return -1;
  }
  Report report = {0, 0};
  ssize_t got;
  do {
    got = read(sockets[0], &report, sizeof(report));
  } while (got < 0 && errno == EINTR);
  close(sockets[0]);

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid || got > 0) return -1;
  if (io.end_signal && WIFSIGNALED(status)) *io.end_signal = WTERMSIG(status);
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int GlobalUtil::ExecuteSystemCommand(const std::vector<std::string>& argv, const SpawnIO& io) {
  SpawnIO own = io;
  own.ends_with_us = 1;
  own.stops_on_break = 1;
  const int status = SpawnProgram(argv, own);
  return status == 0 || status == 1 ? 1 : 0;
}

static bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

std::vector<std::string> GlobalUtil::GetLaunchCommand(const char* text) {
  if (text == nullptr) return {};
  for (const char* program : {"gedit", "xdg-open", "nautilus"}) {
    if (!StartsWith(text, program)) continue;
    // A complete command: the program word, then the rest as one argument
    // (a path may hold blanks).
    const char* rest = text + std::strlen(program);
    if (*rest != '\0' && *rest != ' ' && *rest != '\t') break;
    while (*rest == ' ' || *rest == '\t') ++rest;
    std::string argument(rest);
    while (!argument.empty() && (argument.back() == ' ' || argument.back() == '\t')) argument.pop_back();
    if (argument.empty()) return {program};
    return {program, argument};
  }
  if (StartsWith(text, "http://") || StartsWith(text, "https://") || StartsWith(text, "file://")) {
    return {"xdg-open", text};
  }
  if (StartsWith(text, "locate ")) return {"nautilus", text + 7};
  return {"gedit", text};
}

static int RunLaunchCommand(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  printf("%s\n", line.c_str());
  return GlobalUtil::SpawnProgram(argv);
}

int GlobalUtil::GlobalLaunchFile(const char* text) {
  if (text == nullptr) return -1;
  std::vector<std::string> argv = GetLaunchCommand(text);
  if (StartsWith(text, "gedit") || StartsWith(text, "xdg-open") || StartsWith(text, "nautilus")) {
    return RunLaunchCommand(argv);
  }
  // The thread owns its copy of the command; the desktop program outlives
  // nothing of ours, so the thread is not waited for.
  try {
    std::thread([argv] { RunLaunchCommand(argv); }).detach();
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

void GlobalUtil::GetJetColor(float value, float rgb[3]) {
  const float v = value < 0 ? 0 : (value > 1 ? 1 : value);
  const float offsets[3] = {-0.25f, 0.0f, 0.25f};
  for (int k = 0; k < 3; ++k) {
    const float t = v + offsets[k];
    if (t < 0.125f || t > 0.875f) {
      rgb[k] = 0;
    } else if (t < 0.375f) {
      rgb[k] = 4 * (t - 0.125f);
    } else if (t < 0.625f) {
      rgb[k] = 1;
    } else {
      rgb[k] = 1 - 4 * (t - 0.625f);
    }
  }
}

float* GlobalUtil::GetJetColorMap(int m) {
  if (m <= 0) return nullptr;
  const int n = (m + 3) / 4;
  // The ramp: 1/n .. (n-1)/n, n + 1 ones, (n-1)/n .. 1/n.
  std::vector<float> u;
  for (int i = 1; i < n; ++i) u.push_back(float(i) / n);
  for (int i = 0; i <= n; ++i) u.push_back(1.0f);
  for (int i = n - 1; i >= 1; --i) u.push_back(float(i) / n);
  const int h = (n + 1) / 2 - (m % 4 == 1 ? 1 : 0);
  float* map = new float[size_t(m) * 3]();
  const int len = int(u.size());
  for (int i = 0; i < len; ++i) {
    const int green = h + i, red = h + n + i, blue = h - n + i;
    if (green >= 0 && green < m) map[green * 3 + 1] = u[i];
    if (red >= 0 && red < m) map[red * 3 + 0] = u[i];
    if (blue >= 0 && blue < m) map[blue * 3 + 2] = u[i];
  }
  return map;
}

void GlobalUtil::HSVtoRGB(const float hsv[3], float rgb[3]) {
  const float h = hsv[0], s = hsv[1], v = hsv[2];
  if (s == 0) {
    rgb[0] = rgb[1] = rgb[2] = v;
    return;
  }
  const float c = 6 * h;
  if (!(c >= 0 && c < 6)) {
    rgb[0] = rgb[1] = rgb[2] = 0;
    return;
  }
  const int i = int(c);
  const float f = c - i;
  const float p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  float r = 0, g = 0, b = 0;
  switch (i) {
    case 0: r = v, g = t, b = p; break;
    case 1: r = q, g = v, b = p; break;
    case 2: r = p, g = v, b = t; break;
    case 3: r = p, g = q, b = v; break;
    case 4: r = t, g = p, b = v; break;
    case 5: r = v, g = p, b = q; break;
    default: break;
  }
  rgb[0] = r, rgb[1] = g, rgb[2] = b;
}

void GlobalUtil::GlobalPrintUC128(const unsigned char* values) {
  std::string text, line;
  for (int k = 0; k < 128; ++k) {
    line += std::to_string(int(values[k])) + ",";
    if (k % 16 == 7) line += line.size() > 18 ? "\t" : "\t\t";
    if (k % 16 == 15) {
      text += line + "\r\n";
      line.clear();
    }
  }
  GlobalTasks::GlobalPrintFormated("%s", text.c_str());
}

void GlobalUtil::SetBitmapToClipboard(BitmapRGBI& image) {
  if (__SetClipboardHook) __SetClipboardHook(image);
}
