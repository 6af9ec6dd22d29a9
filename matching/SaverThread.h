#ifndef KORV_MATCHING_SAVERTHREAD_H_
#define KORV_MATCHING_SAVERTHREAD_H_

#include <pthread.h>

#include <atomic>
#include <vector>

class TwoViewMatcher;

// The one asynchronous writer of pair records per process. The two-view
// matcher queues a pair (SaveMatch) when asynchronous writes are on; the
// writer takes the whole queue at each wake-up and writes every record into
// both photos' match files, opening each file once per batch.
//
// States: not started (_SaverStarted 0), idle (waiting for records),
// writing. It is started once (InitThread, or the first SaveMatch) and never
// stopped; it lives until the process ends.
//
// Between queueing and writing, a queued pair's NM, geometry and match
// arrays belong to the writer: nobody may change or free them until
// FinishAll has returned. After writing a verified record (task 1), or a
// putative record with NM <= 24 (no verification follows), the writer frees
// the pair's putative_matches and points3d.
class SaverThread {
 public:
  // Started once; later calls do nothing. Safe to call from any thread.
  static void InitThread();
  // task 0: the putative record; 1: geometry and inliers. Takes the queue
  // lock briefly; never waits for the files.
  static void SaveMatch(TwoViewMatcher* pair, int task);
  // Blocks until everything queued so far is written; prints how long it
  // waited. Returns at once when nothing is pending.
  static void FinishAll();

  // The writer loops. SaverThreadProcEX is the one started; SaverThreadProc
  // writes record by record with the pair writes and is started by nobody.
  static void* SaverThreadProcEX(void*);
  static void* SaverThreadProc(void*);

  static pthread_t _SaverThread;
  static std::atomic<int> _SaverStarted;
  static pthread_mutex_t _SaverMutex;
  static pthread_cond_t _SaverEvent;
  // Signalled when the writer finds the queue empty after a batch.
  static pthread_cond_t _SaverIdle;
  static std::vector<TwoViewMatcher*> _SaverData;
  static std::vector<int> _SaverTask;  // in step with _SaverData
  // Records queued at the last SaveMatch; 0 once the writer found the queue
  // empty. Written under the lock, read without it.
  static std::atomic<int> _SaverFlag;
  // Size of the batch being written.
  static std::atomic<int> _SaverTaskNum;

  // Writes one batch; returns the number of records. Exposed for the
  // writer loops only.
  static int WriteBatch(std::vector<TwoViewMatcher*>& pairs, std::vector<int>& tasks, long long& total);
};

#endif  // KORV_MATCHING_SAVERTHREAD_H_
