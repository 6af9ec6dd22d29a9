// Pair records of the workspace: loading them from the photos' match files,
// discarding weak ones before a reconstruction, and counting them.
#include <algorithm>
#include <utility>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewMatcher.h"

void NViewMatcher::AddLoadedMatchRecords(int n) {
  __atomic_fetch_add(&loaded_match_records, n, __ATOMIC_RELAXED);
}

int NViewMatcher::LoadMatchRecord(int image, int defer, int* partners) {
  if (image < 0 || image >= image_count() || match_records_off) return 0;
  BasicImage* photo = image_list[image];
  if (!photo || photo->title[0] == 0 || photo->title[0] == '?' || photo->title[0] == '*') return 0;

  MatchFile file;
  if (!file.OpenMatchFile(photo->GetMatchFilePath().c_str(), 0, 0)) return 0;
  file.VerifyFeatureCount(photo->count);
  if (!file.is_open()) {
    file.CloseMatchFile();
    return 0;
  }
  const int release = defer || param_less_visualization_data;
  // Partners beyond the matrix cannot hold a record; nothing else indexes them.
  const int slots = std::min(image_count(), pair_matrix.size);
  std::vector<std::pair<int, int>> found;  // (offset, slot)
  for (int i = 0; i < slots; ++i) {
    if (i == image) continue;
    BasicImage* other = image_list[i];
    if (!other || other->title[0] == 0 || other->title[0] == '?') continue;
    if (partners && partners[i] == 0 && i > image) continue;
    const int offset = file.HaveMatchRecord(other->GetMatchFilePath().c_str());
    if (offset > 0) {
      found.emplace_back(offset, i);
    } else if (release) {
      // Only a record that is there is released: storing null into every
      // empty entry would have concurrent loads of neighbouring photos
      // fight over the same cache lines of the matrix.
      const int a = std::min(i, image), b = std::max(i, image);
      if (!(a == 0 && b == 1) && pair_matrix.at(a, b)) DeleteMatcher(a, b);
    }
  }
  // Records in the order they lie in the file.
  std::sort(found.begin(), found.end());
  for (const auto& entry : found) {
    const int i = entry.second;
    const int a = std::min(i, image), b = std::max(i, image);
    TwoViewMatcher*& m = pair_matrix.at(a, b);
    if (m)
      ClearMatcher(m);
    else
      m = new TwoViewMatcher(*image_list[a], *image_list[b]);
    m->LoadDefaultIMatch(&file);
    // After the inliers: loading them releases the putative matches.
    if (param_aggressive_triangulation) m->LoadDefaultPMatch(&file);
  }
  const int n = static_cast<int>(found.size());
  AddLoadedMatchRecords(n);
  file.CloseMatchFile();
  return n;
}

void NViewMatcher::DiscardFeatureMatches() {
  // Counts of earlier runs may predate the current preemption settings.
  if (discard_low_pairs) ComputePreemption(1);
  int weak = 0, preempted = 0;
  long long bytes = 0;
  const int n = std::min(image_count(), pair_matrix.size);
  if (n >= 2 && (discard_weak_pairs || discard_low_pairs)) {
    for (int j = 1; j < n; ++j) {
      for (int i = 0; i < j; ++i) {
        if (i == 0 && j == 1) continue;
        TwoViewMatcher* m = pair_matrix.at(i, j);
        if (!m) continue;
        if (discard_weak_pairs) {
          if (m->NF >= param_pair_inlier_num_min) continue;
          ++weak;
        } else {
          if (m->NP >= param_preemptive_min) continue;
          ++preempted;
        }
        bytes += MatcherBytes(m);
        DeleteMatcher(i, j);
      }
    }
  }
  if (weak + preempted > 0)
    GlobalTasks::GlobalPrintFormated("%d+%d (%dMB) matching records are discarded\r\n", weak, preempted,
                                     static_cast<int>(bytes >> 20));
  discard_weak_pairs = 0;
  discard_low_pairs = 0;
}

int NViewMatcher::GetCrossMatchNum(int c) {
  const int n = std::min(image_count(), pair_matrix.size);
  int count = 0;
  for (int i = 0; i < c && i < n; ++i) {
    for (int j = std::max(i + 1, c); j < n; ++j) {
      const TwoViewMatcher* m = pair_matrix.at(i, j);
      if (m && (m->NF != 0 || m->NM != 0)) ++count;
    }
  }
  return count;
}

void NViewMatcher::PrintPairMatchInfo() {
  int models = 0, fundamentals = 0;
  const int n = std::min(image_count(), pair_matrix.size);
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      const TwoViewMatcher* m = pair_matrix.at(i, j);
      if (!m) continue;
      models += m->NE > 0;
      fundamentals += m->NF > 0;
    }
  }
  GlobalTasks::GlobalPrintFormated("%d pairs have two-view models\r\n%d pairs have fundamental matrices\r\n", models,
                                   fundamentals);
}
