#ifndef KORV_FOUNDATION_GLOBALTASKS_H_
#define KORV_FOUNDATION_GLOBALTASKS_H_

#include <pthread.h>

#include <atomic>
#include <cstdio>

// The system's one-operation callback interface.
template <class T>
class Functor1 {
 public:
  virtual ~Functor1() {}
  virtual void Call(T value) = 0;
};

// The GUI's log view, filled in by the window layer; null in console runs.
// Each operation may be called from any thread and takes the toolkit's lock
// itself when the caller is not the GUI thread.
class LogViewHook {
 public:
  virtual ~LogViewHook() {}
  // Appends the text at the end of the view and scrolls to it.
  virtual void Append(const char* text) = 0;
  // Deletes the first `lines` lines; returns the lines the view then holds.
  virtual int TrimFront(int lines) = 0;
  // Empties the view.
  virtual void Clear() = 0;
  // Hides, empties and destroys the window; the object is not used again.
  virtual void Destroy() = 0;

  // The window itself; GUI thread only.
  virtual bool IsVisible() { return false; }
  virtual void SetVisible(bool show) { (void)show; }
  // Moves the window to the right edge of the main window's frame, `offset`
  // pixels beyond it. `main_window` is the main window's toolkit widget.
  virtual void PlaceBeside(void* main_window, int offset) {
    (void)main_window;
    (void)offset;
  }
};

// The one message sink, the log file, and tasks with the user-break flag.
// All state is process-wide. Any thread may print; texts are written whole,
// so messages of different threads never interleave.
//
// Tasks run one at a time: GlobalNewTask blocks while another task holds the
// task mutex, and GlobalEndTask, on the same thread, releases it.
class GlobalTasks {
 public:
  // Formats at most 1023 characters (longer text is cut) and passes them to
  // GlobalPrintSTR. Returns 1 when printed, 0 when dropped because silent.
  // Outside text never goes in as the format: pass it through "%s".
  static int GlobalPrintFormated(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // The sink: the log view (GUI) or standard output, then the log file, then
  // in GUI runs the external sink. Writes the text unchanged.
  static void GlobalPrintSTR(const char* text);
  static int SendStringToGUI(const char* text, int flag);
  static void GlobalAddLineCount(const char* text);
  // 1: empty the log view and flush the log file; 0: trim the view. Without a
  // view only flushes the log file (every stream when there is none).
  static void GlobalFlushTaskMsg(int flag);

  // Installs the extra sink of GUI runs (null removes it). Blocks until every
  // call into the sink it replaces has returned, so the caller may destroy
  // the old sink, or close what it writes to, as soon as this returns.
  // Never call it from inside a sink's Call.
  static void SetExternalLogger(Functor1<const char*>* logger);

  // Starts logging; gui != 0 builds the log view through __CreateLogView.
  // With a folder, names and opens the log file under folder + "log/".
  static FILE* InitLogWindow(const char* folder, int gui);
  // Ends logging; a log file nothing was written to is deleted.
  static void TerminateLogWindow();
  static void SetGlobalLogPath(const char* folder);
  static FILE* GetGlobalLogFile();
  // Logs into `path` (made anew) from now on; null ends the log file. A
  // file that cannot be made is reported and the log stays where it was.
  static void ChangeLogFile(const char* path);

  // The log window's place; GUI thread only, nothing without a log window.
  // 0 hides, -2 toggles, anything else shows. A detached window is docked
  // again (the next MoveLogWindow puts it beside the main window).
  static void ShowLogWindow(int show);
  // Hidden: shows it (it then follows the main window); shown: it stops
  // following the main window.
  static void DetachLogWindow();
  // Docks the window at the right edge of `main_window` (a toolkit widget)
  // unless detached; hide_with_main hides it along with an iconified main
  // window, to be shown again with it.
  static void MoveLogWindow(void* main_window, int offset, bool hide_with_main);
  // Would keep the log window above `main_window`; does nothing, so the
  // log window's stacking stays with the window manager.
  static void SetTaskDialogOnTOP(int on_top, void* main_window);

  static int GlobalNewTask(const char* title);
  static void GlobalEndTask();
  static int GlobalTestNewTask();
  static int GetTaskElapsedTime();
  static void TerminateCurrentTask();
  static void WaitForThreadExit();
  static void SetTaskLowPriority(int);
  static void ReplaceConsoleHandler();
  // SIGINT handler: the first two presses ask the task to stop, the third
  // removes the files being written beside their targets and ends the
  // process with status 130. Async-signal-safe.
  static void ConsoleHandlerRoutine(int signal_number);

  static volatile int __TerminateFlag;
  // The break as a task sets it itself, to have the work stop after one
  // step; a stop (the stop command, Ctrl+C, a closing window) sets 1.
  static constexpr int kStepBreak = 2;
  // 1, with "User Break: the <stage> is not started", when the user has
  // stopped the work; a stopped run starts no further stage.
  static int StoppedBefore(const char* stage);
  static int __bSilent;
  static int __bConsoleLineFlush;
  static int __bEnableDeterminism;
  static int __bShowLogWindow;
  static std::atomic<int> __NumLogLines;
  static FILE* __LogFile;
  static char __LogFileName[4096];
  static char __TaskName[4096];
  static pthread_t __TaskThread;
  static double __tTaskBegin;

  // Set by the window layer before InitLogWindow(folder, 1): builds the log
  // window (and initialises the toolkit) on the calling thread.
  static LogViewHook* (*__CreateLogView)();
  static std::atomic<LogViewHook*> __LogView;
};

#endif  // KORV_FOUNDATION_GLOBALTASKS_H_
