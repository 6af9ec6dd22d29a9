#include "gui/TaskThread.h"

#include <unistd.h>

#include <cstdint>
#include <new>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"
#include "geometry/SimpleFit.h"
#include "modelio/BatchOptions.h"
#include "modelio/BatchSfm.h"

TaskWindow* TaskThread::__CurrentTaskWin = nullptr;
int (*TaskThread::__SfmPipeline)(const BatchOptions& options) = ExecuteBatchSfm;

namespace {

// Held by a starter from thread creation until the handle is published, so
// that a short task cannot clear __TaskThread before it was written.
pthread_mutex_t start_gate = PTHREAD_MUTEX_INITIALIZER;

struct TaskStart {
  unsigned id;
  TaskWindow* window;
};

int RunTestJob(int) {
  SimpleFit::RunExperiment();
  return 1;
}

// Command 33056: the sfm request held in the path buffers by the entry.
int RunBatchReconstruction(int) {
  BatchOptions options;
  const char* user_data = GlobalUtil::szTempPath[0] ? GlobalUtil::szTempPath : nullptr;
  ParseBatchOptions(GlobalUtil::szArgument, GlobalUtil::szPhotoPath, GlobalUtil::szOutPath, user_data, &options);
  int ok = CheckBatchOptions(options);
  if (ok && access(options.input.c_str(), F_OK) != 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: Unable to find the input %s\r\n", options.input.c_str());
    ok = 0;
  }
  if (ok) ok = TaskThread::__SfmPipeline(options);
  GlobalTasks::GlobalFlushTaskMsg(1);
  return ok;
}

// Command 33997: features for every photo of the list in szPhotoPath.
int RunBrinvexList(int) {
  GlobalTasks::GlobalPrintFormated("%s\r\n", GlobalUtil::szPhotoPath);
  GlobalTasks::GlobalPrintFormated("ERROR: Feature detection is not built into this program yet\r\n");
  return 0;
}

struct TaskEntry {
  unsigned id;
  const char* title;  // null: a task without a name
  int (*work)(int ctrl);
};

// The tasks that run without a window. The window adds its own.
const TaskEntry kTaskTable[] = {
    {33013, "Something testing job", RunTestJob},
    {33056, "Korvantis 3D reconstruction", RunBatchReconstruction},
    {33997, "Run BRINVEX on image list", RunBrinvexList},
};

const TaskEntry* FindTask(unsigned id) {
  for (const TaskEntry& entry : kTaskTable) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

}  // namespace

pthread_t TaskThread::StartTask(unsigned id, TaskWindow* window) {
  __CurrentTaskWin = window;
  TaskStart* start = new (std::nothrow) TaskStart{id, window};
  if (start == nullptr) {
    GlobalTasks::GlobalPrintFormated("ERROR: Unable to start the task thread\r\n");
    return 0;
  }
  pthread_mutex_lock(&start_gate);
  pthread_t thread = 0;
  const int rc = pthread_create(&thread, nullptr, TaskThreadProc, start);
  if (rc == 0) GlobalTasks::__TaskThread = thread;
  pthread_mutex_unlock(&start_gate);
  if (rc != 0) {
    delete start;
    GlobalTasks::GlobalPrintFormated("ERROR: Unable to start the task thread\r\n");
    return 0;
  }
  return thread;
}

pthread_t TaskThread::GlobalRunTask(unsigned id) { return StartTask(id, nullptr); }

int TaskThread::JoinTask(pthread_t thread) {
  void* result = nullptr;
  if (thread == 0 || pthread_join(thread, &result) != 0) return kTaskFailed;
  return int(reinterpret_cast<intptr_t>(result));
}

void* TaskThread::TaskThreadProc(void* arg) {
  const TaskStart start = *static_cast<TaskStart*>(arg);
  delete static_cast<TaskStart*>(arg);
  pthread_mutex_lock(&start_gate);
  pthread_mutex_unlock(&start_gate);
  const int ctrl = start.window ? start.window->IsCtrlHeld() : 0;
  const int outcome = RunTask(start.id, ctrl);
  GetThreadLocalBuffer(nullptr, 0);
  if (start.window) start.window->SetStatusbarMSG("Work thread terminated!", 0);
  return reinterpret_cast<void*>(intptr_t(outcome));
}

int TaskThread::RunTask(unsigned id, int ctrl) {
  const TaskEntry* entry = FindTask(id);
  if (entry == nullptr) {
    // No task was opened, so the task lock is not ours to release.
    if (pthread_equal(GlobalTasks::__TaskThread, pthread_self())) GlobalTasks::__TaskThread = 0;
    return kTaskFailed;
  }
  if (!GlobalTasks::GlobalNewTask(entry->title)) return kTaskFailed;
  const int ok = entry->work(ctrl);
  // Read before the end of the task clears the break.
  const int aborted = GlobalTasks::__TerminateFlag != 0;
  GlobalTasks::GlobalEndTask();
  if (aborted) return kTaskAborted;
  return ok ? kTaskSucceeded : kTaskFailed;
}
