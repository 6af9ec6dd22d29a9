/*
 * Tests TaskRunner, which runs a task function on its own thread and reports the end through a
 * fake GUI thread. TryStart returns a generation counting up from 1, or 0 while an earlier task
 * still holds the runner. WaitForTaskEnd waits for a given generation, and WhenEnded queues work
 * that runs after that generation ends, or at once if it already has. Promises and shared futures
 * hold the task functions at chosen points, so each test can act while a task is still running.
 * ThreadCount checks that every task thread has been joined.
 */
#include "gui/logic/TaskRunner.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "gui/logic/tests/FakeGuiThread.h"

namespace {

// Each entry of /proc/self/task other than "." and ".." is one thread of this process.
int ThreadCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  return n;
}

TEST(TaskRunner, ShortTasksLeaveNoThreadBehind) {
  korv_test::FakeGuiThread gui;
  std::atomic<int> runs{0};
  TaskRunner runner([&runs](const TaskStart&) { return ++runs; }, &gui);
  const int baseline = ThreadCount();
  // Each start follows the previous task's end, so the generations run 1 to 200; the unchanged
  // thread count shows that every thread was joined.
  for (int k = 0; k < 200; ++k) {
    TaskStart start;
    start.id = 33013;
    const uint64_t generation = runner.TryStart(start);
    ASSERT_EQ(generation, uint64_t(k + 1));
    runner.WaitForTaskEnd(generation);
    EXPECT_FALSE(runner.Running());
  }
  EXPECT_EQ(runs.load(), 200);
  EXPECT_EQ(ThreadCount(), baseline);
}

TEST(TaskRunner, RefusedStartWhileClaimedChangesNothing) {
  korv_test::FakeGuiThread gui;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  TaskRunner runner(
      [&](const TaskStart&) {
        ++runs;
        released.wait();
        return 1;
      },
      &gui);
  // The task blocks on released, so the second TryStart must get 0 and leave the generation and
  // __TaskThread as they were.
  const uint64_t first = runner.TryStart(TaskStart());
  ASSERT_EQ(first, 1u);
  const pthread_t handle = GlobalTasks::__TaskThread;
  EXPECT_NE(handle, pthread_t(0));
  EXPECT_EQ(runner.TryStart(TaskStart()), 0u);
  EXPECT_EQ(runner.LastGeneration(), 1u);
  EXPECT_TRUE(pthread_equal(GlobalTasks::__TaskThread, handle));
  release.set_value();
  runner.WaitForTaskEnd(first);
  EXPECT_EQ(runs.load(), 1);
  // Once the task has ended, __TaskThread is cleared to 0.
  EXPECT_EQ(GlobalTasks::__TaskThread, pthread_t(0));
}

// The window holds CTRL, one file name and one list entry at start; the test changes them all
// while the task waits.
class KeysAndBuffers : public TaskWindow {
 public:
  int IsCtrlHeld() override { return ctrl; }
  int IsShiftHeld() override { return shift; }
  void SetStatusbarMSG(const char*, int) override {}
  std::string FileName() override { return file_name; }
  std::vector<std::string> FileList() override { return file_list; }
  int ctrl = 1, shift = 0;
  std::string file_name = "first.nvm";
  std::vector<std::string> file_list = {"a.jpg"};
};

// A slow task keeps what it was started with while the dialogs and the
// socket overwrite the window's buffers and keys.
TEST(TaskRunner, TaskWorksOnCopiesTakenAtItsStart) {
  korv_test::FakeGuiThread gui;
  KeysAndBuffers window;
  // szArgument is a global buffer that CollectTaskStart reads together with the window's keys and
  // names.
  snprintf(GlobalUtil::szArgument, sizeof(GlobalUtil::szArgument), "%s", "1000 320 1000 240 0");
  std::promise<void> overwritten;
  std::shared_future<void> ready = overwritten.get_future().share();
  TaskStart seen;
  TaskRunner runner(
      [&](const TaskStart& start) {
        ready.wait();
        seen = start;
        return 1;
      },
      &gui);
  // CollectTaskStart copies the id, keys, file name, file list and argument at this call.
  const uint64_t generation = runner.TryStart(CollectTaskStart(33299, &window));
  ASSERT_NE(generation, 0u);
  window.ctrl = 0;
  window.shift = 1;
  window.file_name = "second.nvm";
  window.file_list.clear();
  snprintf(GlobalUtil::szArgument, sizeof(GlobalUtil::szArgument), "%s", "overwritten");
  overwritten.set_value();
  runner.WaitForTaskEnd(generation);
  EXPECT_EQ(seen.id, 33299u);
  EXPECT_EQ(seen.ctrl, 1);
  EXPECT_EQ(seen.file_name, "first.nvm");
  EXPECT_EQ(seen.file_list, std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(seen.argument, "1000 320 1000 240 0");
  // Clears the global buffer so later tests start with an empty argument.
  GlobalUtil::szArgument[0] = 0;
}

TEST(TaskRunner, DestroyingTheRunnerJoinsItsTask) {
  korv_test::FakeGuiThread gui;
  const int baseline = ThreadCount();
  std::atomic<int> done{0};
  {
    TaskRunner runner([&done](const TaskStart&) { return ++done; }, &gui);
    // The runner leaves its scope without waiting; the task must still have run, and no thread may
    // be left.
    ASSERT_NE(runner.TryStart(TaskStart()), 0u);
  }
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(ThreadCount(), baseline);
}

// The window's "run the tool once the save has ended": the waiting work runs
// after the save's thread was joined, so it can start the next task.
TEST(TaskRunner, WorkWaitingForATaskRunsAfterItsEndAndMayStartTheNext) {
  korv_test::FakeGuiThread gui;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  TaskRunner runner(
      [&](const TaskStart& start) {
        // Only the save id blocks; the tool task started afterwards runs straight through.
        if (start.id == 33044) released.wait();
        ++runs;
        return 1;
      },
      &gui);
  TaskStart save;
  save.id = 33044;
  const uint64_t first = runner.TryStart(save);
  ASSERT_EQ(first, 1u);
  std::promise<uint64_t> next;
  // Registered while the save is blocked; the callback starts the tool and hands its generation
  // over through next.
  runner.WhenEnded(first, [&] {
    TaskStart tool;
    tool.id = 33536;
    next.set_value(runner.TryStart(tool));
  });
  EXPECT_EQ(runs.load(), 0);
  release.set_value();
  const uint64_t second = next.get_future().get();
  EXPECT_EQ(second, 2u);
  runner.WaitForTaskEnd(second);
  EXPECT_EQ(runs.load(), 2);

  // Waiting for a task that has already ended: runs at once.
  bool ran = false;
  runner.WhenEnded(second, [&ran] { ran = true; });
  // The callback ran inside WhenEnded itself, since ran is already true on return.
  EXPECT_TRUE(ran);
}

// A window that closes while its save runs: what waited for the save never
// runs, since it would act on a window that is gone.
TEST(TaskRunner, WorkWaitingForATaskIsDroppedWhenTheRunnerGoesFirst) {
  korv_test::FakeGuiThread gui;
  std::promise<void> open_gui;
  std::shared_future<void> gui_open = open_gui.get_future().share();
  // Holds the GUI thread, so the task's posted end comes after the runner.
  gui.Post([gui_open] { gui_open.wait(); });
  std::atomic<bool> ran{false};
  {
    TaskRunner runner([](const TaskStart&) { return 1; }, &gui);
    const uint64_t generation = runner.TryStart(TaskStart());
    ASSERT_NE(generation, 0u);
    runner.WhenEnded(generation, [&ran] { ran = true; });
  }
  open_gui.set_value();
  std::promise<void> drained;
  // Posts a marker and takes the GUI thread's work as done once the marker has run, so the dropped
  // callback has had its chance.
  gui.Post([&drained] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(TaskRunner::AnyRunning());
}

}  // namespace
