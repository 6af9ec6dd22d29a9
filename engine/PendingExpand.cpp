// Stand-ins for operations other branches provide; the real definitions
// replace these weak ones at link time.
#include <algorithm>

#include "engine/NViewMatcher.h"
#include "matching/TwoViewMatcher.h"

// ---- pending: owned elsewhere

// Without the ranking every verified pair counts as one of its photos'
// strongest, so that candidate images are not all filtered out.
__attribute__((weak)) void NViewMatcher::MarkTopImageMatches() {
  const int n = std::min(image_count(), pair_matrix.size);
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      TwoViewMatcher* m = pair_matrix.at(i, j);
      if (m) m->NP = m->NF > 0 ? 1 : 0;
    }
  }
}

__attribute__((weak)) void NViewMatcher::AdjustModelOrientation() {}

__attribute__((weak)) void NViewMatcher::PrintModelInfoAll(int) {}

__attribute__((weak)) int NViewMatcher::ModelNV::PrintModelInfo(int) { return 0; }

__attribute__((weak)) void NViewMatcher::ModelINFO::PrintBundleTiming() {}

__attribute__((weak)) int NViewMatcher::FindWeakLinkTriplet(ModelNV*, int, int, int& score, int) {
  score = 0;
  return -1;
}
