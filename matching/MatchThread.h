#ifndef KORV_MATCHING_MATCHTHREAD_H_
#define KORV_MATCHING_MATCHTHREAD_H_

#include <pthread.h>

#include <atomic>
#include <deque>

class TwoViewMatcher;

// A pool of matching workers for one batch step: pair tasks (putative
// matching, verification, preemptive counting) are queued with StartMatch
// and taken from the front in batches whose size depends on the front
// task's type.
//
// States: without threads (workers <= 0: nothing runs, queued tasks are
// dropped at deletion), running, quitting (destructor). Worker 0 is the only
// thread that drives the GPU matcher and worker 1 the only one that drives
// the second GPU. The first pool switches the match files to their
// per-file mutex for the rest of the run.
//
// Threads: StartMatch, FinishAll and the destructor are called by the one
// thread that owns the pool. Each pair is queued once per step and worked
// on by one worker at a time. A user break makes the workers skip what they
// take and end.
class MatchThread {
 public:
  struct ThreadData {
    int worker;
    MatchThread* owner;
  };

  pthread_mutex_t mutex;
  pthread_cond_t work_signal;
  pthread_cond_t idle_signal;
  int worker_count;
  pthread_t* threads;
  ThreadData* workers;
  std::deque<int> task_types;
  std::deque<TwoViewMatcher*> task_pairs;  // in step with task_types
  int quit;
  // Guarded by mutex: how often a worker found the queue empty, and how
  // many workers are still running.
  long long idle_reports;
  int live_workers;
  // Queue length, readable without the lock.
  std::atomic<int> queued;
  // Tasks run to their end, by type (0 to 4); those skipped after a user
  // break are not counted.
  std::atomic<int> tasks_run[5];

  // Starts `workers` threads and prints "NOTE: using %d matching workers".
  explicit MatchThread(int workers);
  // Lets the workers finish the queue, then joins them (tasks still queued
  // when no worker is left are dropped).
  ~MatchThread();
  MatchThread(const MatchThread&) = delete;
  MatchThread& operator=(const MatchThread&) = delete;

  // Queues one task (types below) and wakes a worker.
  void StartMatch(TwoViewMatcher* pair, int type);
  // Blocks until a worker has found the queue empty after this call began,
  // or no worker is left. Workers may still run their last batches then.
  void FinishAll();
  // Lets the workers finish the queue and joins them, as the deletion does;
  // nothing more runs afterwards. Called again, it does nothing.
  void JoinWorkers();
  // How many tasks of a type were run; after JoinWorkers, what the step did.
  int TasksRun(int type) const;

  // Task types: 0 putative matching then verification when NM > 24;
  // 1 verification of an unverified pair; 2 re-verification; 3 preemptive
  // count into NP; 4 forced putative matching then verification. Other
  // values do nothing.
  static void RunTask(TwoViewMatcher* pair, int type, int worker);
  void RunMatchThread(int worker);
  static void* MatcherThreadProc(void* data);
};

#endif  // KORV_MATCHING_MATCHTHREAD_H_
