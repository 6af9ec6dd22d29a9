#ifndef KORV_GUI_LOGIC_TASKRUNNER_H_
#define KORV_GUI_LOGIC_TASKRUNNER_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "gui/logic/TaskWindow.h"

// Runs a closure on the GUI thread later; callable from any thread.
class GuiThreadPort {
 public:
  virtual ~GuiThreadPort() {}
  virtual void Post(std::function<void()> work) = 0;
};

// Owner of a window's task thread.
//
// States: idle, or claimed by one task from a successful TryStart until the
// thread that ran it has been joined. The claim is the process's: while a
// task of any runner holds it, every other runner's start is refused. A
// start claims with one atomic compare-and-set, so of two starts at once
// exactly one runs and the other is refused without touching anything. The thread body, when it returns,
// posts "task ended" to the GUI thread, which joins the thread and only
// then frees the claim: two task threads never live at once, and no ended
// thread is left unjoined. Only the runner calls pthread_join on its
// threads. The GUI port must outlive the runner.
class TaskRunner {
 public:
  // The work of one task on the task thread; returns a TaskOutcome.
  using Body = std::function<int(const TaskStart&)>;

  TaskRunner(Body body, GuiThreadPort* gui);
  // Blocks until a running task ended and joins its thread.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Claims the task and starts its thread; GlobalTasks::__TaskThread holds
  // the handle before the body runs. Returns the task's generation (1, 2,
  // ...), or 0 when a task of any runner holds the claim or no thread could
  // be made.
  uint64_t TryStart(TaskStart start);
  // A task of this runner holds the claim.
  bool Running() const;
  // A task of some runner holds the claim.
  static bool AnyRunning();
  // Blocks until the task of `generation` ended and its thread was joined.
  // Never call it on the GUI thread: the join runs there. A thread that had
  // a command dispatched learns whether it started a task by comparing
  // LastGeneration before posting and after the command was handled.
  void WaitForTaskEnd(uint64_t generation);
  // WaitForTaskEnd as a closure that may outlive the runner: the runner's
  // destructor joins the task and wakes it.
  std::function<void()> EndWaiter(uint64_t generation) const;
  // The generation of the last started task; 0 before the first.
  uint64_t LastGeneration() const;
  // Runs `then` on the GUI thread once the task of `generation` has been
  // joined and the claim freed, so that it may start the next task; at once
  // when that has already happened. Never run when the runner is destroyed
  // first. GUI thread only.
  void WhenEnded(uint64_t generation, std::function<void()> then);

  // The state the task thread and the posted end share with the runner.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

#endif  // KORV_GUI_LOGIC_TASKRUNNER_H_
