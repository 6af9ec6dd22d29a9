// One row of a model's timing table, taken after large adjustments.
#include "engine/NViewMatcher.h"
#include "foundation/ProcessServices.h"
#include "matching/TwoViewMatcher.h"

void NViewMatcher::ModelNV::SaveTimeRecordEX() {
  const int m = workspace->param_pair_inlier_num_min;
  long long features = 0, strong_matches = 0;
  int strong_pairs = 0, pairs = 0;
  for (int image : camera_list) {
    if (image >= 0 && image < static_cast<int>(feature_counts.size())) features += feature_counts[image];
  }
  for (size_t i = 0; i < camera_list.size(); ++i) {
    for (size_t j = i + 1; j < camera_list.size(); ++j) {
      const TwoViewMatcher* pair = matcher(camera_list[i], camera_list[j]);
      if (!pair) continue;
      ++pairs;
      const bool strong = pair->NF != 0 && pair->NF >= m && (pair->NF >= 3 * m || pair->NH >= m || pair->NH2 - 5 >= m);
      if (strong) {
        strong_matches += pair->NF;
        ++strong_pairs;
      }
    }
  }
  std::vector<int>& row = model_info.timing_rows;
  row.push_back(camera_count());
  row.push_back(track_count - 1);
  row.push_back(projection_count);
  row.push_back(static_cast<int>(features));
  row.push_back(static_cast<int>(strong_matches));
  row.push_back(strong_pairs);
  row.push_back(pairs);
  row.push_back(static_cast<int>((_clock() - model_info.run_start_time) * 1e-3));
  // Column order of the printed header: tba tbap tzrk tzrkp ti tc tsort
  // tnext tux tf tbox tadd tproj tpose tha th.
  static const int kColumns[] = {0, 2, 1, 3, 6, 7, 13, 11, 12, 8, 14, 15, 16, 17, 10, 9};
  for (int timer : kColumns) row.push_back(static_cast<int>(model_info.timers[timer] * 1000));
  row.push_back(model_info.cameras_at_harvest);
}
