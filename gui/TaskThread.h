#ifndef KORV_GUI_TASKTHREAD_H_
#define KORV_GUI_TASKTHREAD_H_

#include <pthread.h>

struct BatchOptions;

// The window a task was started from. The main window implements it; tasks
// of the batch modes have none. Called from the task thread.
class TaskWindow {
 public:
  virtual ~TaskWindow() {}
  // CTRL held now, or flagged by the socket line being run.
  virtual int IsCtrlHeld() = 0;
  // The window's status line; takes the toolkit lock itself.
  virtual void SetStatusbarMSG(const char* text, int flag) = 0;
};

// How a task ended, handed back to whoever joins its thread.
enum TaskOutcome {
  kTaskFailed = 0,     // the work reported a failure, or the id has no work
  kTaskSucceeded = 1,  // the work did what it was asked
  kTaskAborted = 2,    // the user break was set before the task ended
};

// The one task thread: long work of a command id, run apart from the thread
// that asked for it. One task at a time (the task mutex of GlobalTasks); the
// handle of the running thread is in GlobalTasks::__TaskThread from its
// start until the work's task bracket closes, so whoever must join the
// thread keeps the handle the start returned.
class TaskThread {
 public:
  // Starts the task thread on `id` for `window` (null: no window) without
  // testing the task lock, and publishes the handle in __TaskThread before
  // the work can begin. Returns the handle, or 0 with an "ERROR: " line when
  // no thread could be made.
  static pthread_t StartTask(unsigned id, TaskWindow* window);
  // The batch modes' start: no window.
  static pthread_t GlobalRunTask(unsigned id);
  // Blocks until the thread ends; returns its TaskOutcome.
  static int JoinTask(pthread_t thread);

  // The thread body: the work of the id inside its task bracket, then the
  // thread's scratch buffers freed and, with a window, its status line.
  static void* TaskThreadProc(void* id);
  // The work of one id on the calling thread, with its task bracket; `ctrl`
  // is the CTRL state sampled at the start. Returns a TaskOutcome.
  static int RunTask(unsigned id, int ctrl);

  // The window of the last started task; not cleared when the task ends.
  static TaskWindow* __CurrentTaskWin;
  // What command 33056 runs for a parsed request (ExecuteBatchSfm); tests
  // put a job of their own here.
  static int (*__SfmPipeline)(const BatchOptions& options);
};

#endif  // KORV_GUI_TASKTHREAD_H_
