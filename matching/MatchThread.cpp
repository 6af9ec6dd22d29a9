/*
 * Runs the matching worker pool. The constructor starts the threads, and StartMatch appends typed
 * pair tasks to two parallel deques under one mutex. Each worker takes a batch from the front,
 * runs the tasks through RunTask outside the lock and counts finished tasks per type. A worker
 * that finds the queue empty bumps idle_reports and broadcasts idle_signal, which is what
 * FinishAll waits on. Once quit or the user break flag is set, an idle worker leaves. JoinWorkers
 * sets quit and joins every thread that started.
 */
#include "matching/MatchThread.h"

#include <time.h>

#include <algorithm>
#include <vector>

#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/ProcessServices.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewMatcher.h"

namespace {

// Verification follows putative matching only above this many matches.
const int kVerifyMatchMin = 24;
// A failed pair with this many putative matches is not tried again.
const int kRetryMatchMax = 100;
// Seconds between the workers' speed reports.
const int kReportPeriod = 300;

int MonotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int(now.tv_sec);
}

// Type 3 asks for 1000 and types 1 and 2 for 16; the caller caps these at the queue length. Other
// types take half the queue, rounded up, at most 10: a queue of 7 gives 4, a queue of 1 gives 1, a
// queue of 30 gives 10.
int BatchSize(int front_type, int queue_length) {
  if (front_type == 3) return 1000;
  if (front_type == 1 || front_type == 2) return 16;
  return std::min(10, (queue_length + 1) / 2);
}

int HasFeaturesAndTitle(const BasicImage* image) {
  return image != nullptr && image->count > 0 && image->title != nullptr && image->title[0] != 0;
}

}  // namespace

MatchThread::MatchThread(int n)
    : worker_count(n), threads(nullptr), workers(nullptr), quit(0), idle_reports(0), live_workers(0), queued(0) {
  for (std::atomic<int>& run : tasks_run) run.store(0);
  pthread_mutex_init(&mutex, nullptr);
  pthread_cond_init(&work_signal, nullptr);
  pthread_cond_init(&idle_signal, nullptr);
  // With no workers, multi_thread_mode is left as it was and nothing is started.
  if (n <= 0) return;
  // From now on every open of a match file also takes its named mutex.
  if (!MatchFile::multi_thread_mode) MatchFile::multi_thread_mode = 1;
  threads = new pthread_t[n];
  workers = new ThreadData[n];
  // Held while starting so that a worker that exits at once cannot decrement live_workers before
  // it has been counted.
  pthread_mutex_lock(&mutex);
  for (int i = 0; i < n; ++i) {
    workers[i] = ThreadData{i, this};
    // A worker that cannot start is simply missing: the others take its share.
    if (pthread_create(&threads[i], nullptr, MatcherThreadProc, &workers[i]) == 0) {
      ++live_workers;
    } else {
      // A null owner marks the slot, so JoinWorkers skips joining a thread that never existed.
      workers[i].owner = nullptr;
    }
  }
  pthread_mutex_unlock(&mutex);
  GlobalTasks::GlobalPrintFormated("NOTE: using %d matching workers\r\n", n);
}

MatchThread::~MatchThread() {
  JoinWorkers();
  delete[] threads;
  delete[] workers;
  pthread_cond_destroy(&work_signal);
  pthread_cond_destroy(&idle_signal);
  pthread_mutex_destroy(&mutex);
}

void MatchThread::StartMatch(TwoViewMatcher* pair, int type) {
  pthread_mutex_lock(&mutex);
  task_types.push_back(type);
  task_pairs.push_back(pair);
  // Mirrors the queue length so FinishAll can check it without taking the lock.
  queued.store(int(task_types.size()));
  pthread_cond_signal(&work_signal);
  pthread_mutex_unlock(&mutex);
}

void MatchThread::FinishAll() {
  if (queued.load() == 0) return;
  pthread_mutex_lock(&mutex);
  // The queue may have run empty since the look above; then the report
  // waited for may already have been given.
  const long long seen = idle_reports;
  // Returns when the queue is empty, when any worker has reported idle since `seen`, or when no
  // worker is left. With no live workers it returns at once and leaves tasks queued.
  while (!task_types.empty() && idle_reports == seen && live_workers > 0) {
    pthread_cond_wait(&idle_signal, &mutex);
  }
  pthread_mutex_unlock(&mutex);
}

void MatchThread::JoinWorkers() {
  if (worker_count <= 0) return;
  pthread_mutex_lock(&mutex);
  // Only idle workers read quit, so the tasks already queued are still drained before the workers
  // end.
  quit = 1;
  pthread_cond_broadcast(&work_signal);
  pthread_mutex_unlock(&mutex);
  for (int i = 0; i < worker_count; ++i) {
    if (workers[i].owner == nullptr) continue;
    pthread_join(threads[i], nullptr);
    workers[i].owner = nullptr;
  }
}

int MatchThread::TasksRun(int type) const {
  return type >= 0 && type < 5 ? tasks_run[type].load() : 0;
}

void MatchThread::RunTask(TwoViewMatcher* pair, int type, int worker) {
  if (pair == nullptr) return;
  switch (type) {
    case 0:
      pair->ComputePMatch(0, worker);
      // 24 putative matches is not enough; 25 leads to verification.
      if (pair->NM > kVerifyMatchMin) pair->ComputeIMatch();
      break;
    case 1:
      if (HasFeaturesAndTitle(pair->image1) && HasFeaturesAndTitle(pair->image2) && pair->NF <= 0) {
        if (pair->NM == 0) pair->LoadDefaultPMatch();
        // A pair whose earlier verification failed (NF == -1) with more than 100 putative matches
        // is not tried again.
        if (!(pair->NF == -1 && pair->NM > kRetryMatchMax)) pair->ComputeIMatch();
      }
      break;
    case 2:
      // Inlier counts are cleared before re-verifying. Types 2 and 3 return early and skip the
      // buffer release below.
      pair->NF = 0;
      pair->NE = 0;
      pair->ComputeIMatch();
      return;
    case 3:
      pair->NP = short(pair->ComputeMatchPP());
      return;
    case 4:
      pair->ComputePMatch(1, worker);
      if (pair->NM > kVerifyMatchMin) pair->ComputeIMatch();
      break;
    default:
      return;
  }
  // Written already; with asynchronous writes the saver frees them instead.
  if (GlobalConfig::param_asynchronous_write == 0) {
    if (pair->putative_matches.width > 0 || pair->putative_matches.height > 0) pair->putative_matches.release();
    if (pair->points3d.width > 0 || pair->points3d.height > 0) pair->points3d.release();
  }
}

void MatchThread::RunMatchThread(int w) {
  const int start = MonotonicSeconds();
  int count = 0;
  int last_remainder = 0;
  std::vector<int> batch_types;
  std::vector<TwoViewMatcher*> batch_pairs;
  for (;;) {
    pthread_mutex_lock(&mutex);
    while (task_types.empty()) {
      // Every pass over an empty queue counts as an idle report, which releases FinishAll.
      ++idle_reports;
      pthread_cond_broadcast(&idle_signal);
      if (quit || GlobalTasks::__TerminateFlag) {
        // Passes the wake-up on, so every waiting worker ends too.
        pthread_cond_signal(&work_signal);
        --live_workers;
        // Broadcast again after the decrement, so a waiting FinishAll sees the worker count fall.
        pthread_cond_broadcast(&idle_signal);
        pthread_mutex_unlock(&mutex);
        if (GlobalTasks::__TerminateFlag) {
          GlobalTasks::GlobalPrintFormated("User Break: matching is not finished\r\n");
        }
        return;
      }
      pthread_cond_wait(&work_signal, &mutex);
    }
    // Example: with type 3 at the front and 50 tasks queued, all 50 are taken.
    const int take = std::min(BatchSize(task_types.front(), int(task_types.size())), int(task_types.size()));
    batch_types.assign(task_types.begin(), task_types.begin() + take);
    batch_pairs.assign(task_pairs.begin(), task_pairs.begin() + take);
    task_types.erase(task_types.begin(), task_types.begin() + take);
    task_pairs.erase(task_pairs.begin(), task_pairs.begin() + take);
    queued.store(int(task_types.size()));
    // StartMatch wakes only one worker, so the rest of the queue is handed on here.
    if (!task_types.empty()) pthread_cond_signal(&work_signal);
    pthread_mutex_unlock(&mutex);

    for (int k = 0; k < take; ++k) {
      if (GlobalTasks::__TerminateFlag) break;
      RunTask(batch_pairs[k], batch_types[k], w);
      // Tasks skipped by the break above are not counted.
      if (batch_types[k] >= 0 && batch_types[k] < 5) ++tasks_run[batch_types[k]];
    }
    count += take;
    const int elapsed = MonotonicSeconds() - start;
    const int remainder = elapsed % kReportPeriod;
    // The remainder wraps when a new 300-second period begins: 290 followed by 10 prints a report.
    // This can only happen once elapsed is at least 300, so the division never divides by zero.
    if (remainder < last_remainder) {
      GlobalTasks::GlobalPrintFormated("#%d: %d matched at speed %.2fhz\r\n", w, count,
                                       double(float(count) / float(elapsed)));
    }
    last_remainder = remainder;
  }
}

void* MatchThread::MatcherThreadProc(void* data) {
  ThreadData* record = static_cast<ThreadData*>(data);
  record->owner->RunMatchThread(record->worker);
  GetThreadLocalBuffer(nullptr, 0);
  return nullptr;
}
