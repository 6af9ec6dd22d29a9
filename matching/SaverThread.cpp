#include "matching/SaverThread.h"

#include <time.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/ProcessServices.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewMatcher.h"

pthread_t SaverThread::_SaverThread;
std::atomic<int> SaverThread::_SaverStarted(0);
pthread_mutex_t SaverThread::_SaverMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t SaverThread::_SaverEvent = PTHREAD_COND_INITIALIZER;
pthread_cond_t SaverThread::_SaverIdle = PTHREAD_COND_INITIALIZER;
std::vector<TwoViewMatcher*> SaverThread::_SaverData;
std::vector<int> SaverThread::_SaverTask;
std::atomic<int> SaverThread::_SaverFlag(0);
std::atomic<int> SaverThread::_SaverTaskNum(0);

namespace {

std::once_flag g_saver_once;

// A putative record with this many matches or fewer is not verified, so
// its arrays are not needed after writing.
const int kVerifiedMatchMin = 24;

void ReleasePairArrays(TwoViewMatcher* pair) {
  if (pair->putative_matches.width > 0 || pair->putative_matches.height > 0) pair->putative_matches.release();
  if (pair->points3d.width > 0 || pair->points3d.height > 0) pair->points3d.release();
}

// Writes record `pair` (task) from one side into the open file.
void WriteSide(MatchFile& file, TwoViewMatcher* pair, int task, int side) {
  BasicImage* other = side == 0 ? pair->image2 : pair->image1;
  const std::string other_path = other->GetMatchFilePath();
  if (task == 0) {
    if (pair->NM <= 0 || pair->putative_matches.width < pair->NM) return;
    file.WritePMatch(other_path.c_str(), other->count, pair->NM, pair->putative_matches, side);
  } else {
    file.WriteIMatch(other_path.c_str(), side, pair->NM, *pair, pair->inlier_matches);
  }
}

}  // namespace

void SaverThread::InitThread() {
  // The workspace starts the writer before any pool, but a record queued
  // by a worker first must not start a second writer.
  std::call_once(g_saver_once, [] {
    if (pthread_create(&_SaverThread, nullptr, SaverThreadProcEX, nullptr) == 0) {
      // Never joined: it lives until the process ends.
      pthread_detach(_SaverThread);
      _SaverStarted.store(1);
    }
  });
}

void SaverThread::SaveMatch(TwoViewMatcher* pair, int task) {
  if (pair == nullptr) return;
  InitThread();
  if (!_SaverStarted.load()) {
    // Without a writer the record is written at once rather than lost.
    if (task == 0) {
      pair->SaveDefaultPMatch(1);
    } else {
      pair->SaveDefaultIMatch(1);
    }
    return;
  }
  pthread_mutex_lock(&_SaverMutex);
  _SaverData.push_back(pair);
  _SaverTask.push_back(task);
  pthread_cond_signal(&_SaverEvent);
  _SaverFlag.store(int(_SaverData.size()));
  pthread_mutex_unlock(&_SaverMutex);
}

void SaverThread::FinishAll() {
  if (!_SaverStarted.load() || _SaverFlag.load() == 0) return;
  GlobalTasks::GlobalPrintFormated("Saving about %d+%d matching records...\r\n", _SaverFlag.load(),
                                   _SaverTaskNum.load());
  if (GlobalConfig::param_asynchronous_write) {
    GlobalTasks::GlobalPrintFormated("This may take a long long time on NFS\r\n");
  }
  const long start = _clock();
  // Looks at the flag every half second, and at once when the writer says
  // it went idle.
  pthread_mutex_lock(&_SaverMutex);
  while (_SaverFlag.load() != 0) {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 500000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&_SaverIdle, &_SaverMutex, &until);
  }
  pthread_mutex_unlock(&_SaverMutex);
  GlobalTasks::GlobalPrintFormated("Matching records saved. %d seconds\r\n#############################\r\n\r\n",
                                   int((_clock() - start) / 1000000));
}

int SaverThread::WriteBatch(std::vector<TwoViewMatcher*>& pairs, std::vector<int>& tasks, long long& total) {
  const int n = int(pairs.size());
  if (n <= 100) {
    total += n;
  } else {
    GlobalTasks::GlobalPrintFormated("%d match records: %d - %d \r\n", n, int(total), int(total + n));
    total += n;
  }
  _SaverTaskNum.store(n);
  const long start = _clock();

  // Entry 2r is record r on its photo 1's file, 2r + 1 on its photo 2's.
  // Entries are grouped by file photo in the order of first appearance,
  // each group in entry order, so that every file opens once per batch and
  // the records of one file keep their queue order.
  std::vector<BasicImage*> order;
  std::unordered_map<BasicImage*, std::vector<int>> groups;
  for (int e = 0; e < 2 * n; ++e) {
    BasicImage* photo = (e & 1) ? pairs[e / 2]->image2 : pairs[e / 2]->image1;
    auto found = groups.find(photo);
    if (found == groups.end()) {
      order.push_back(photo);
      groups[photo].push_back(e);
    } else {
      found->second.push_back(e);
    }
  }
  std::vector<char> sides_written(n, 0);
  std::vector<int> completed;
  MatchFile file;
  for (BasicImage* photo : order) {
    const std::vector<int>& entries = groups[photo];
    const std::string path = photo->GetMatchFilePath();
    const int open = file.OpenMatchFile(path.c_str(), 1, 0);
    completed.clear();
    for (int e : entries) {
      const int r = e / 2;
      if (open) WriteSide(file, pairs[r], tasks[r], e & 1);
      if (++sides_written[r] == 2) completed.push_back(r);
    }
    file.CloseMatchFile();
    // Freed only after the file is closed: a later entry of this group may
    // be another record of the same pair that still reads the arrays.
    for (int r : completed) {
      TwoViewMatcher* pair = pairs[r];
      if (tasks[r] == 1 || pair->NM <= kVerifiedMatchMin) ReleasePairArrays(pair);
    }
  }
  if (n > 1000) {
    GlobalTasks::GlobalPrintFormated("%d saved in %dsec; Last: %d, %d. \r\n", n, int((_clock() - start) / 1000000),
                                     pairs[n - 1]->image1->index, pairs[n - 1]->image2->index);
  }
  return n;
}

void* SaverThread::SaverThreadProcEX(void*) {
  long long total = 0;
  std::vector<TwoViewMatcher*> pairs;
  std::vector<int> tasks;
  pthread_mutex_lock(&_SaverMutex);
  for (;;) {
    while (_SaverData.empty()) pthread_cond_wait(&_SaverEvent, &_SaverMutex);
    // Queueing goes on into the swapped-in storage while this batch is
    // written.
    pairs.swap(_SaverData);
    tasks.swap(_SaverTask);
    pthread_mutex_unlock(&_SaverMutex);
    WriteBatch(pairs, tasks, total);
    pairs.clear();
    tasks.clear();
    pthread_mutex_lock(&_SaverMutex);
    if (_SaverData.empty()) {
      _SaverFlag.store(0);
      pthread_cond_broadcast(&_SaverIdle);
    }
  }
  return nullptr;
}

void* SaverThread::SaverThreadProc(void*) {
  std::vector<TwoViewMatcher*> pairs;
  std::vector<int> tasks;
  pthread_mutex_lock(&_SaverMutex);
  for (;;) {
    while (_SaverData.empty()) pthread_cond_wait(&_SaverEvent, &_SaverMutex);
    pairs.swap(_SaverData);
    tasks.swap(_SaverTask);
    pthread_mutex_unlock(&_SaverMutex);
    for (size_t r = 0; r < pairs.size(); ++r) {
      TwoViewMatcher* pair = pairs[r];
      if (tasks[r] == 1) {
        pair->SaveDefaultIMatch(1);
      } else {
        pair->SaveDefaultPMatch(1);
      }
      if (tasks[r] == 1 || pair->NM <= kVerifiedMatchMin) ReleasePairArrays(pair);
    }
    pairs.clear();
    tasks.clear();
    pthread_mutex_lock(&_SaverMutex);
    if (_SaverData.empty()) {
      _SaverFlag.store(0);
      pthread_cond_broadcast(&_SaverIdle);
    }
  }
  return nullptr;
}
