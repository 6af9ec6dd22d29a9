#include "foundation/GlobalTasks.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/GlobalUtil.h"
#include "foundation/RandomDraws.h"

volatile int GlobalTasks::__TerminateFlag = 0;
int GlobalTasks::__bSilent = 0;
int GlobalTasks::__bConsoleLineFlush = 0;
int GlobalTasks::__bEnableDeterminism = 0;
int GlobalTasks::__bShowLogWindow = 0;
std::atomic<int> GlobalTasks::__NumLogLines{0};
FILE* GlobalTasks::__LogFile = nullptr;
char GlobalTasks::__LogFileName[4096] = {0};
char GlobalTasks::__TaskName[4096] = {0};
pthread_t GlobalTasks::__TaskThread = 0;
double GlobalTasks::__tTaskBegin = 0;
LogViewHook* (*GlobalTasks::__CreateLogView)() = nullptr;
std::atomic<LogViewHook*> GlobalTasks::__LogView{nullptr};

static Functor1<const char*>* __external_logger = nullptr;
// Calls into the external sink in flight, counted by the installation they
// started under (its generation's parity), so that a replacement waits only
// for calls into the sink it replaces.
static std::mutex logger_mutex;
static std::condition_variable logger_calls_ended;
static unsigned logger_generation = 0;
static int logger_calls[2] = {0, 0};
// One replacement at a time: each waits for the calls of the generation it ends.
static std::mutex logger_setter_mutex;
static pthread_mutex_t __TaskMutex = PTHREAD_MUTEX_INITIALIZER;
// Guards the log file handle and name; never held while the view or the
// external sink runs, since those may take the toolkit's lock.
static pthread_mutex_t log_file_mutex = PTHREAD_MUTEX_INITIALIZER;
// The log file's descriptor for the Ctrl+C handler, which may not use stdio.
static volatile sig_atomic_t log_file_fd = -1;
// Why the log folder could not be made (0: it was, or is there).
static int log_folder_error = 0;
static std::atomic<bool> trimming{false};

static const int kMaxLogLines = 2000;
static const int kTrimLines = 1700;

int GlobalTasks::GlobalPrintFormated(const char* format, ...) {
  if (__bSilent > 0) return 0;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  GlobalPrintSTR(text);
  return 1;
}

static void WriteLogFile(const char* text) {
  pthread_mutex_lock(&log_file_mutex);
  if (GlobalTasks::__LogFile) fputs(text, GlobalTasks::__LogFile);
  pthread_mutex_unlock(&log_file_mutex);
}

static void CallExternalLogger(const char* text) {
  Functor1<const char*>* logger;
  unsigned slot;
  {
    std::lock_guard<std::mutex> lock(logger_mutex);
    logger = __external_logger;
    if (logger == nullptr) return;
    slot = logger_generation & 1;
    ++logger_calls[slot];
  }
  logger->Call(text);
  std::lock_guard<std::mutex> lock(logger_mutex);
  if (--logger_calls[slot] == 0) logger_calls_ended.notify_all();
}

void GlobalTasks::GlobalPrintSTR(const char* text) {
  if (__bSilent > 0 || text == nullptr) return;
  if (SendStringToGUI(text, 0)) {
    WriteLogFile(text);
    CallExternalLogger(text);
    return;
  }
  fputs(text, stdout);
  const size_t length = strlen(text);
  if (__bConsoleLineFlush && length > 1 && text[length - 1] == '\n') fflush(stdout);
  WriteLogFile(text);
}

int GlobalTasks::SendStringToGUI(const char* text, int) {
  LogViewHook* view = __LogView.load();
  if (view == nullptr) return 0;
  view->Append(text);
  GlobalAddLineCount(text);
  return 1;
}

void GlobalTasks::GlobalAddLineCount(const char* text) {
  if (text == nullptr) return;
  int lines = 0;
  for (const char* p = text; *p; ++p) lines += *p == '\n';
  if (lines == 0) return;
  const int total = __NumLogLines.fetch_add(lines) + lines;
  // One thread trims; others keep appending and are counted after the trim.
  if (total > kMaxLogLines && !trimming.exchange(true)) {
    GlobalFlushTaskMsg(0);
    trimming = false;
  }
}

void GlobalTasks::GlobalFlushTaskMsg(int flag) {
  LogViewHook* view = __LogView.load();
  if (view && flag == 0) {
    __NumLogLines = view->TrimFront(kTrimLines);
    return;
  }
  if (view) {
    view->Clear();
    __NumLogLines = 0;
  }
  pthread_mutex_lock(&log_file_mutex);
  if (__LogFile) {
    fflush(__LogFile);
  } else if (view == nullptr) {
    fflush(nullptr);
  }
  pthread_mutex_unlock(&log_file_mutex);
}

void GlobalTasks::SetExternalLogger(Functor1<const char*>* logger) {
  std::lock_guard<std::mutex> setter(logger_setter_mutex);
  std::unique_lock<std::mutex> lock(logger_mutex);
  const unsigned ended = logger_generation & 1;
  __external_logger = logger;
  ++logger_generation;
  logger_calls_ended.wait(lock, [ended] { return logger_calls[ended] == 0; });
}

// __bShowLogWindow: 0 hidden, 1 shown beside the main window, 2 detached,
// 3 hidden with the main window.
void GlobalTasks::ShowLogWindow(int show) {
  LogViewHook* view = __LogView.load();
  if (view == nullptr) return;
  // A detached window is docked again: whoever shows it wants it beside
  // the main window.
  if (__bShowLogWindow == 3) {
    __bShowLogWindow = 1;
  } else {
    __bShowLogWindow = view->IsVisible() ? 1 : 0;
  }
  if (show == -2) show = __bShowLogWindow == 0;
  if (show) {
    view->SetVisible(true);
    if (__bShowLogWindow == 0) __bShowLogWindow = 1;
  } else {
    view->SetVisible(false);
    __bShowLogWindow = 0;
  }
}

void GlobalTasks::DetachLogWindow() {
  LogViewHook* view = __LogView.load();
  if (view == nullptr) return;
  if (__bShowLogWindow == 0) {
    ShowLogWindow(2);
  } else {
    __bShowLogWindow = 2;
  }
}

void GlobalTasks::MoveLogWindow(void* main_window, int offset, bool hide_with_main) {
  LogViewHook* view = __LogView.load();
  if (view == nullptr || __bShowLogWindow == 2) return;
  if (hide_with_main) {
    __bShowLogWindow = view->IsVisible() ? 3 : 0;
    view->SetVisible(false);
    return;
  }
  if (__bShowLogWindow == 3) view->SetVisible(true);
  if (view->IsVisible()) {
    view->PlaceBeside(main_window, offset);
    __bShowLogWindow = 1;
  }
}

FILE* GlobalTasks::InitLogWindow(const char* folder, int gui) {
  if (gui == 0) {
    ReplaceConsoleHandler();
  } else if (__CreateLogView) {
    __LogView = __CreateLogView();
  }
  SetGlobalLogPath(folder);
  return GetGlobalLogFile();
}

void GlobalTasks::TerminateLogWindow() {
  LogViewHook* view = __LogView.exchange(nullptr);
  if (view) {
    view->Destroy();
    __NumLogLines = 0;
  } else if (__LogFileName[0]) {
    GlobalPrintFormated("__LogFile: %s\n", __LogFileName);
  }
  pthread_mutex_lock(&log_file_mutex);
  if (__LogFile) {
    const long written = ftell(__LogFile);
    log_file_fd = -1;
    fclose(__LogFile);
    __LogFile = nullptr;
    if (written == 0) unlink(__LogFileName);
  }
  pthread_mutex_unlock(&log_file_mutex);
}

void GlobalTasks::SetGlobalLogPath(const char* folder) {
  char name[sizeof(__LogFileName)] = {0};
  int too_long = 0;
  if (folder) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    char stamp[64];
    strftime(stamp, sizeof(stamp), "[%y_%m_%d][%H_%M_%S]", &local);
    const int n = snprintf(name, sizeof(name), "%slog/%s[%d].log", folder, stamp, int(now.tv_usec / 1000));
    char log_folder[sizeof(__LogFileName)];
    const int m = snprintf(log_folder, sizeof(log_folder), "%slog", folder);
    too_long = n < 0 || n >= int(sizeof(name)) || m < 0 || m >= int(sizeof(log_folder));
    // No set-id or sticky bits: an ordinary folder under the umask.
    log_folder_error = too_long || mkdir(log_folder, 0777) == 0 ? 0 : errno;
    if (log_folder_error == EEXIST) log_folder_error = 0;
  }
  if (too_long) {
    name[0] = 0;
    GlobalPrintFormated("ERROR: Unable to write to log file \r\n%slog/\r\n", folder);
  }
  pthread_mutex_lock(&log_file_mutex);
  memcpy(__LogFileName, name, sizeof(name));
  pthread_mutex_unlock(&log_file_mutex);
}

FILE* GlobalTasks::GetGlobalLogFile() {
  char failed[sizeof(__LogFileName)] = {0};
  int error = 0;
  pthread_mutex_lock(&log_file_mutex);
  if (__LogFile == nullptr && __LogFileName[0]) {
    __LogFile = fopen(__LogFileName, "w");
    if (__LogFile) {
      // Whole lines reach the file at once, so a forced exit loses no line.
      setvbuf(__LogFile, nullptr, _IOLBF, BUFSIZ);
      log_file_fd = fileno(__LogFile);
    } else {
      // A folder that could not be made says more than the missing file.
      error = errno == ENOENT && log_folder_error ? log_folder_error : errno;
      memcpy(failed, __LogFileName, sizeof(failed));
      // No file: no later line may name one.
      __LogFileName[0] = 0;
    }
  }
  FILE* file = __LogFile;
  pthread_mutex_unlock(&log_file_mutex);
  if (failed[0]) GlobalPrintFormated("ERROR: Unable to write to log file \r\n%s (%s)\r\n", failed, strerror(error));
  return file;
}

void GlobalTasks::ChangeLogFile(const char* path) {
  if (path == nullptr) {
    pthread_mutex_lock(&log_file_mutex);
    if (__LogFile) {
      log_file_fd = -1;
      fclose(__LogFile);
      __LogFile = nullptr;
    }
    __LogFileName[0] = 0;
    pthread_mutex_unlock(&log_file_mutex);
    return;
  }
  FILE* file = fopen(path, "w");
  if (file == nullptr) {
    const int error = errno;
    if (__LogFileName[0]) {
      GlobalPrintFormated("ERROR: unable to write the log file %s (%s); the log still goes to %s\r\n", path,
                          strerror(error), __LogFileName);
    } else {
      GlobalPrintFormated("ERROR: unable to write the log file %s (%s)\r\n", path, strerror(error));
    }
    return;
  }
  setvbuf(file, nullptr, _IOLBF, BUFSIZ);
  GlobalPrintFormated("Logfile changed to %s\r\n", path);
  pthread_mutex_lock(&log_file_mutex);
  if (__LogFile) fclose(__LogFile);
  __LogFile = file;
  log_file_fd = fileno(file);
  snprintf(__LogFileName, sizeof(__LogFileName), "%s", path);
  pthread_mutex_unlock(&log_file_mutex);
}

void GlobalTasks::SetTaskDialogOnTOP(int, void*) {}

int GlobalTasks::GlobalNewTask(const char* title) {
  if (pthread_mutex_lock(&__TaskMutex) != 0) return 0;
  if (title) {
    snprintf(__TaskName, sizeof(__TaskName), "%s", title);
    if (__TaskName[0]) GlobalPrintFormated("\r\n%s, begin...\r\n", __TaskName);
  }
  const time_t now = time(nullptr);
  __tTaskBegin = double(now);
  if (!__bEnableDeterminism) RandomDraws::SeedAll(unsigned(now));
  return 1;
}

void GlobalTasks::GlobalEndTask() {
  if (__TaskName[0]) {
    float elapsed = float(long(double(time(nullptr)) - __tTaskBegin));
    const char* unit = "seconds";
    if (elapsed > 600) {
      elapsed /= 60;
      unit = "minutes";
    }
    GlobalPrintFormated(
        "----------------------------------------------------------------\r\n"
        "%s, %s\r\nTotally %.3f %s used\r\n\r\n",
        __TaskName, __TerminateFlag ? "aborted" : "finished", elapsed, unit);
  }
  // Cleared before the mutex is released, so the next task starts clean.
  __TaskName[0] = 0;
  __TaskThread = 0;
  __TerminateFlag = 0;
  pthread_mutex_unlock(&__TaskMutex);
}

int GlobalTasks::GlobalTestNewTask() {
  if (pthread_mutex_trylock(&__TaskMutex) != 0) return 0;
  pthread_mutex_unlock(&__TaskMutex);
  return 1;
}

int GlobalTasks::GetTaskElapsedTime() {
  if (__TaskThread == 0) return -1;
  return int(double(time(nullptr)) - __tTaskBegin);
}

void GlobalTasks::TerminateCurrentTask() {
  if (__TaskThread != 0) __TerminateFlag = 1;
}

int GlobalTasks::StoppedBefore(const char* stage) {
  if (!__TerminateFlag) return 0;
  GlobalPrintFormated("User Break: the %s is not started\r\n", stage);
  return 1;
}

void GlobalTasks::WaitForThreadExit() {
  const pthread_t thread = __TaskThread;
  if (thread != 0) pthread_join(thread, nullptr);
}

void GlobalTasks::SetTaskLowPriority(int) {
  if (nice(5) == -1) {
    // A refused priority change leaves the task running as it was.
  }
}

void GlobalTasks::ReplaceConsoleHandler() {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = ConsoleHandlerRoutine;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

void GlobalTasks::ConsoleHandlerRoutine(int signal_number) {
  // Counted before anything is written: handlers of presses close together
  // run at once on different threads, and one may wait in a write (a stopped
  // terminal) while the next arrives.
  static std::atomic<int> counter{0};
  static_assert(ATOMIC_INT_LOCK_FREE == 2, "the count is kept in a signal handler");
  if (signal_number != SIGINT) return;
  if (++counter <= 2) {
    __TerminateFlag = 1;
    static const char notice[] =
        "**\nNotifying the working threads to quit **\n**Press Ctrl + C 3 times to force exit **\n";
    ssize_t written = write(STDOUT_FILENO, notice, sizeof(notice) - 1);
    const int fd = log_file_fd;
    if (fd >= 0) written = write(fd, notice, sizeof(notice) - 1);
    (void)written;
    return;
  }
  // Presses after the third find the process on its way out.
  static std::atomic<int> leaving{0};
  if (leaving.exchange(1)) return;
  // A file being written beside its target would stay there for good.
  GlobalUtil::RemoveOwnTemporaries();
  // The log file is line-buffered, so every finished line is on disk already;
  // stdio cannot be used here. An aborted run must not look successful.
  _exit(130);
}
