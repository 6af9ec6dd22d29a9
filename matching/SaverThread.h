#ifndef KORV_MATCHING_SAVERTHREAD_H_
#define KORV_MATCHING_SAVERTHREAD_H_

class TwoViewMatcher;

// Writer of the pair records that the two-view matcher hands over when
// asynchronous writes are on. This build writes each record at once on the
// caller's thread, so FinishAll has nothing to wait for; the queueing writer
// thread takes over these two entry points.
class SaverThread {
 public:
  // task 0: the putative record; 1: geometry and inliers. Blocks on the
  // match files' locks while it writes.
  static void SaveMatch(TwoViewMatcher* pair, int task);
  static void FinishAll();

  // ---- pending: owned elsewhere
  static void InitThread();
};

#endif  // KORV_MATCHING_SAVERTHREAD_H_
