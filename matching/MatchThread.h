#ifndef KORV_MATCHING_MATCHTHREAD_H_
#define KORV_MATCHING_MATCHTHREAD_H_

class TwoViewMatcher;

// ---- pending: owned elsewhere
// The pool of matching workers. Task types: 0 putative matching then
// verification, 1 verification only, 2 re-verification, 3 preemptive count,
// 4 forced putative matching then verification.
class MatchThread {
 public:
  explicit MatchThread(int workers);
  ~MatchThread();
  void StartMatch(TwoViewMatcher* pair, int type);
  void FinishAll();
};

#endif  // KORV_MATCHING_MATCHTHREAD_H_
