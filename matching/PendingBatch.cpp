// Weak stand-ins for the matching pool and the saver's start, until the pool
// code is merged: every task runs at once on the caller's thread.
#include "foundation/BasicImage.h"
#include "foundation/GlobalConfig.h"
#include "matching/MatchThread.h"
#include "matching/SaverThread.h"
#include "matching/TwoViewMatcher.h"

__attribute__((weak)) MatchThread::MatchThread(int) {}

__attribute__((weak)) MatchThread::~MatchThread() {}

__attribute__((weak)) void MatchThread::FinishAll() {}

// Dispatches on type. Types 0 and 4 compute the putative matches (4 recomputes even when NM is
// already set) and verify only above 24 matches. Type 1 verifies only when both photos have
// features and titles and NF is not positive. Type 2 clears NF and NE and verifies again. Type 3
// stores the preemptive match count in NP.
__attribute__((weak)) void MatchThread::StartMatch(TwoViewMatcher* pair, int type) {
  if (pair == nullptr) return;
  switch (type) {
    case 0:
    case 4:
      pair->ComputePMatch(type == 4, 0);
      if (pair->NM > 24) pair->ComputeIMatch();
      break;
    case 1: {
      const BasicImage* a = pair->image1;
      const BasicImage* b = pair->image2;
      if (a->count <= 0 || b->count <= 0 || a->title[0] == 0 || b->title[0] == 0 || pair->NF > 0) return;
      if (pair->NM == 0) pair->LoadDefaultPMatch();
      // A failed record (NF of -1) is verified again only with at most 100 matches: NF -1 with NM
      // 150 skips, NF 0 with NM 150 verifies.
      if (pair->NF != -1 || pair->NM <= 100) pair->ComputeIMatch();
      break;
    }
    case 2:
      pair->NF = pair->NE = 0;
      pair->ComputeIMatch();
      break;
    case 3:
      pair->NP = static_cast<short>(pair->ComputeMatchPP());
      return;
    default:
      return;
  }
  // Types 0, 1 and 4 free the match arrays here unless asynchronous writing is on.
  if (type != 2 && !GlobalConfig::param_asynchronous_write) {
    pair->putative_matches.release();
    pair->points3d.release();
  }
}

__attribute__((weak)) void SaverThread::InitThread() {}
