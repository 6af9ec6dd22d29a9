#ifndef KORV_GUI_TASKTHREAD_H_
#define KORV_GUI_TASKTHREAD_H_

#include <pthread.h>

#include <cstdint>

#include "gui/logic/TaskWindow.h"

class TaskRunner;
struct BatchOptions;

// How a task ended, handed back to whoever joins its thread.
enum TaskOutcome {
  kTaskFailed = 0,     // the work reported a failure, or the id has no work
  kTaskSucceeded = 1,  // the work did what it was asked
  kTaskAborted = 2,    // the user break was set before the task ended
};

// The console's focal-length sweep of the current pair ("ff"), started as a
// task; its kind (2, 3 or other) is the task's argument. No menu has it.
const unsigned kFocalAnimationTask = 34012;

// The one task thread: long work of a command id, run apart from the thread
// that asked for it. One task at a time (the task mutex of GlobalTasks); the
// handle of the running thread is in GlobalTasks::__TaskThread from its
// start until the work's task bracket closes, so whoever must join the
// thread keeps the handle the start returned.
//
// The batch modes start it with GlobalRunTask and join it; a window starts
// it through its TaskRunner with StartWindowTask.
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

  // A window's start, on its GUI thread: when no window's task runs, the
  // window becomes __CurrentTaskWin, the task starts on copies of the
  // window's dialog buffers and keys, and the status line shows the start
  // time; otherwise the status line shows "Cannot have more than one task
  // thread" and nothing else changes. Returns the runner's generation or 0.
  static uint64_t StartWindowTask(TaskRunner& runner, unsigned id, TaskWindow* window);

  // The thread body: the work of the id inside its task bracket, then the
  // thread's scratch buffers freed and, with a window, its status line.
  // Returns a TaskOutcome. The TaskRunner body of every window.
  static int TaskBody(const TaskStart& start);
  // pthread entry of StartTask; takes a heap TaskStart.
  static void* TaskThreadProc(void* start);
  // The work of one id on the calling thread, with its task bracket. An id
  // without work (or a window task without a workspace) opens no bracket
  // and closes none. Returns a TaskOutcome.
  static int RunTask(const TaskStart& start);

  // The window of the last started task; not cleared when the task ends.
  static TaskWindow* __CurrentTaskWin;
  // What command 33056 runs for a parsed request (ExecuteBatchSfm); tests
  // put a job of their own here.
  static int (*__SfmPipeline)(const BatchOptions& options);
};

#endif  // KORV_GUI_TASKTHREAD_H_
