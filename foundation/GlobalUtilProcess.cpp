#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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

// Makes fd the descriptor `target` for the program about to be executed.
bool Redirect(int fd, int target) {
  if (fd < 0) return false;
  // Opened straight onto the target (it was closed): keep it across exec.
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) >= 0;
}

// Only async-signal-safe calls between fork and exec: the vector and the
// paths are prepared by the parent.
[[noreturn]] void RunChild(char* const* argv, const GlobalUtil::SpawnIO& io, int error_pipe, pid_t parent) {
  int fail = 0;
  // A group of its own, so that a stop reaches whatever it starts too.
  if (io.stops_on_break && setpgid(0, 0) != 0) fail = errno;
  if (!fail && io.ends_with_us) {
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
  ssize_t written = write(error_pipe, &fail, sizeof(fail));
  (void)written;
  _exit(127);
}

// Waits for the child: false when it could not be reaped. With `stops`
// the user break ends it, its group first asked (SIGTERM), then made to
// end; *stopped tells.
bool WaitForChild(pid_t pid, int* status, bool stops, bool* stopped) {
  using Clock = std::chrono::steady_clock;
  // Time to leave its files whole; the stop must not wait on a program
  // that ignores the request.
  const auto kGrace = std::chrono::seconds(2);
  bool killed = false;
  *stopped = false;
  Clock::time_point asked;
  for (;;) {
    const pid_t waited = waitpid(pid, status, stops ? WNOHANG : 0);
    if (waited == pid) {
      // What it started may outlive it, or have missed the request (a
      // child not yet past its start): the group goes with it.
      while (*stopped && kill(-pid, 0) == 0) {
        if (Clock::now() - asked > kGrace) {
          kill(-pid, SIGKILL);
          break;
        }
        poll(nullptr, 0, 20);
      }
      return true;
    }
    if (waited < 0 && errno != EINTR) return false;
    if (!stops || waited < 0) continue;
    if (!*stopped && GlobalTasks::__TerminateFlag) {
      *stopped = true;
      asked = Clock::now();
      kill(-pid, SIGTERM);
      kill(pid, SIGTERM);
    } else if (*stopped && !killed && Clock::now() - asked > kGrace) {
      killed = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
    poll(nullptr, 0, 20);
  }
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

  // The child reports a failed exec through this pipe; it closes on success.
  int error_pipe[2];
  if (pipe2(error_pipe, O_CLOEXEC) != 0) return -1;
  fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(error_pipe[0]);
    close(error_pipe[1]);
    return -1;
  }
  if (pid == 0) {
    close(error_pipe[0]);
    RunChild(args.data(), io, error_pipe[1], parent);
  }
  close(error_pipe[1]);
  // Set on both sides: a stop that comes before the child's own call
  // still reaches the group.
  if (io.stops_on_break) setpgid(pid, pid);
  int child_error = 0;
  ssize_t got;
  do {
    got = read(error_pipe[0], &child_error, sizeof(child_error));
  } while (got < 0 && errno == EINTR);
  close(error_pipe[0]);

  int status = 0;
  bool stopped = false;
  if (!WaitForChild(pid, &status, io.stops_on_break != 0, &stopped) || got > 0) return -1;
  if (io.end_signal && WIFSIGNALED(status)) *io.end_signal = WTERMSIG(status);
  // Whatever it said on its way out, a stopped program did not finish.
  if (stopped) return -1;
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
