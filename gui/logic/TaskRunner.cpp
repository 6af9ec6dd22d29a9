#include "gui/logic/TaskRunner.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"

TaskStart CollectTaskStart(unsigned id, TaskWindow* window) {
  TaskStart start;
  start.id = id;
  start.window = window;
  start.argument = GlobalUtil::szArgument;
  if (window == nullptr) return start;
  start.workspace = window->Workspace();
  start.ctrl = window->IsCtrlHeld();
  start.view_mode = window->ViewMode();
  start.file_name = window->FileName();
  start.file_list = window->FileList();
  start.capture_count = window->CapturedPoints(start.captured);
  return start;
}

namespace {

// The runner whose task holds the one task thread of the process, null when
// none does: windows share it, so a second window cannot start a second task.
std::atomic<TaskRunner::Shared*> task_owner{nullptr};

}  // namespace

struct TaskRunner::Shared {
  Body body;
  GuiThreadPort* gui;
  std::mutex mutex;
  std::condition_variable ended_signal;
  pthread_t thread = 0;  // the unjoined task thread, 0 when none
  uint64_t started = 0;  // generation of the last start
  uint64_t ended = 0;    // generation of the last joined task
  // Held from thread creation until the handles are published, so that a
  // short task cannot clear __TaskThread before it was written.
  std::mutex start_gate;
  // What runs once a task has been reaped, by its generation.
  std::vector<std::pair<uint64_t, std::function<void()>>> after_end;

  // Joins the thread of `generation` unless someone already did, then frees
  // the claim and runs what waited for that end.
  void Reap(uint64_t generation) {
    pthread_t joinable = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (thread == 0 || generation != started) return;
      joinable = thread;
      thread = 0;
    }
    pthread_join(joinable, nullptr);
    // A body that opened no task bracket leaves the handle of a thread
    // that no longer exists; the claim keeps new starts out meanwhile.
    if (pthread_equal(GlobalTasks::__TaskThread, joinable)) GlobalTasks::__TaskThread = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ended = generation;
    }
    Shared* self = this;
    task_owner.compare_exchange_strong(self, nullptr);
    ended_signal.notify_all();
    for (const std::function<void()>& then : TakeEnded(generation)) then();
  }

  std::vector<std::function<void()>> TakeEnded(uint64_t generation) {
    std::vector<std::function<void()>> due;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto entry = after_end.begin(); entry != after_end.end();) {
      if (entry->first > generation) {
        ++entry;
        continue;
      }
      due.push_back(std::move(entry->second));
      entry = after_end.erase(entry);
    }
    return due;
  }
};

namespace {

struct Launch {
  std::shared_ptr<TaskRunner::Shared> shared;
  TaskStart start;
  uint64_t generation;
};

}  // namespace

// Outside the anonymous namespace: it reaches the runner's private state.
static void* RunTaskThread(void* arg) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
  auto shared = launch->shared;
  { std::lock_guard<std::mutex> gate(shared->start_gate); }
  shared->body(launch->start);
  const uint64_t generation = launch->generation;
  launch.reset();
  shared->gui->Post([shared, generation] { shared->Reap(generation); });
  return nullptr;
}

TaskRunner::TaskRunner(Body body, GuiThreadPort* gui) : shared_(std::make_shared<Shared>()) {
  shared_->body = std::move(body);
  shared_->gui = gui;
}

TaskRunner::~TaskRunner() {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    generation = shared_->started;
  }
  // The posted end may never run now; join the last thread here. What
  // waited for it belongs to an owner that is going away.
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->after_end.clear();
  }
  shared_->Reap(generation);
}

uint64_t TaskRunner::TryStart(TaskStart start) {
  Shared* idle = nullptr;
  if (!task_owner.compare_exchange_strong(idle, shared_.get())) return 0;
  std::unique_lock<std::mutex> gate(shared_->start_gate);
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    generation = shared_->started + 1;
  }
  Launch* launch = new (std::nothrow) Launch{shared_, std::move(start), generation};
  pthread_t thread = 0;
  if (launch == nullptr || pthread_create(&thread, nullptr, RunTaskThread, launch) != 0) {
    delete launch;
    gate.unlock();
    task_owner.store(nullptr);
    GlobalTasks::GlobalPrintFormated("ERROR: Unable to start the task thread\r\n");
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->thread = thread;
    shared_->started = generation;
  }
  GlobalTasks::__TaskThread = thread;
  return generation;
}

bool TaskRunner::Running() const { return task_owner.load() == shared_.get(); }

bool TaskRunner::AnyRunning() { return task_owner.load() != nullptr; }

void TaskRunner::WaitForTaskEnd(uint64_t generation) { EndWaiter(generation)(); }

std::function<void()> TaskRunner::EndWaiter(uint64_t generation) const {
  std::shared_ptr<Shared> shared = shared_;
  return [shared, generation] {
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->ended_signal.wait(lock, [&] { return shared->ended >= generation; });
  };
}

uint64_t TaskRunner::LastGeneration() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->started;
}

void TaskRunner::WhenEnded(uint64_t generation, std::function<void()> then) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->ended < generation) {
      shared_->after_end.emplace_back(generation, std::move(then));
      return;
    }
  }
  then();
}
