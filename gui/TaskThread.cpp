#include "gui/TaskThread.h"

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/BasicImage.h"
#include "foundation/FeatureDetectHook.h"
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

// Features of one photo of the list, unless its feature file exists. 1 when
// the photo has its features, 0 when it could not be read or written.
int DetectPhotoFeatures(char* name, int ascii) {
  std::unique_ptr<BasicImage> photo(new (std::nothrow) BasicImage());
  char feature_path[GlobalUtil::kPathMax];
  if (!photo || !photo->FillComboPath(name, feature_path)) {
    GlobalTasks::GlobalPrintFormated("%s, failed\r\n", name);
    return 0;
  }
  if (GlobalUtil::GetFileExistence(feature_path, 36)) return 1;
  if (!photo->LoadImagePathEX(name, 8)) {
    GlobalTasks::GlobalPrintFormated("%s, failed\r\n", name);
    return 0;
  }
  Points<unsigned char> grey;
  int ok = photo->GetPixelMatrix(grey);
  if (ok) FeatureDetectHook::ExtractSIFT(grey, *photo, nullptr);
  if (!ok) {
    GlobalTasks::GlobalPrintFormated("ERROR: Unable to detect features of %s\r\n", name);
  } else if (photo->count < 1) {
    // No feature file is written, so the photo still lacks its features.
    GlobalTasks::GlobalPrintFormated("# SIFT:\tZERO!\r\n");
    ok = 0;
  } else {
    GlobalTasks::GlobalPrintFormated("# SIFT:\t%d\r\n", photo->count);
    // The writers report their own failures.
    ok = (ascii ? photo->saveSIFTA(feature_path, 128) : photo->saveSIFTB2(feature_path)) == 0;
  }
  GlobalTasks::GlobalPrintFormated("\r\n");
  return ok;
}

// Command 33997: features for every photo of the list in szPhotoPath, whose
// names are whitespace-separated words relative to the working directory.
int RunBrinvexList(int) {
  const int ascii = strstr(GlobalUtil::szTempPath, "+ascii") != nullptr;
  GlobalTasks::GlobalPrintFormated("%s\r\n", GlobalUtil::szPhotoPath);
  if (FeatureDetectHook::ExtractSIFT == nullptr) {
    GlobalTasks::GlobalPrintFormated("ERROR: Feature detection is not built into this program yet\r\n");
    return 0;
  }
  FILE* list = fopen(GlobalUtil::szPhotoPath, "r");
  if (list == nullptr) {
    GlobalTasks::GlobalPrintFormated("ERROR: Unable to open the image list %s\r\n", GlobalUtil::szPhotoPath);
    return 0;
  }
  int failed = 0;
  char name[GlobalUtil::kPathMax];
  // Room for the ".jpg" a name without a photo extension gets.
  const int max_word = GlobalUtil::kPathMax - 8;
  for (;;) {
    int c;
    while ((c = fgetc(list)) != EOF && isspace(c)) {
    }
    if (c == EOF) break;
    int n = 0, overlong = 0;
    for (; c != EOF && !isspace(c); c = fgetc(list)) {
      if (n < max_word) name[n++] = char(c);
      else overlong = 1;
    }
    name[n] = 0;
    if (overlong) {
      GlobalTasks::GlobalPrintFormated("ERROR: Name too long in the image list: %.64s...\r\n", name);
      ++failed;
    } else if (!DetectPhotoFeatures(name, ascii)) {
      ++failed;
    }
    if (GlobalTasks::__TerminateFlag) break;
  }
  fclose(list);
  return failed == 0;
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
