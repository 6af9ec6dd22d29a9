// Choice of the photo to add as a virtual image when matching places none.
#include <algorithm>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "matching/TwoViewMatcher.h"

// Picks two model cameras and a photo outside the model, then predicts that photo's points through
// FindVirtualProjections. Returns the point count, or 0 when the feature is off or no pair
// qualifies.
int NViewMatcher::FindNextVirtualImage(ModelNV* model, int& image, Points<double>& image_points,
                                       Points<double>& model_points) {
  if (!virtual_projection) return 0;
  image = -1;
  GlobalTasks::GlobalPrintFormated("Searching for virtual projection ...");
  const std::vector<int>& cameras = model->camera_list;
  const int n = static_cast<int>(cameras.size());
  const int min_nf = param_pair_inlier_num_min;
  // linked[p] is set when camera p has enough inliers with some photo not in the model; only such
  // cameras are paired below.
  std::vector<char> linked(n, 0);
  for (int p = 0; p < n; ++p) {
    for (int k = 0; k < image_count() && !linked[p]; ++k) {
      if (k == cameras[p] || model->HaveFrame(k)) continue;
      const TwoViewMatcher* m = GetMatcher(cameras[p], k);
      linked[p] = m && m->NF >= min_nf;
    }
  }
  int best_score = 0, best_shared = 0, best_a = -1, best_b = -1, best_f = -1;
  for (int p = 1; p < n; ++p) {
    if (!linked[p]) continue;
    for (int q = 0; q < p; ++q) {
      if (!linked[q]) continue;
      const int a = cameras[p], b = cameras[q];
      const TwoViewMatcher* m = GetMatcher(a, b);
      if (!m || m->NF < min_nf) continue;
      // A pair needs enough inliers and at least param_new_cam_projection_min shared points before
      // FindWeakLinkTriplet is asked for a third photo.
      const int shared = model->GetPointShareCount(a, b, param_new_cam_projection_min, nullptr);
      if (shared < param_new_cam_projection_min) continue;
      int score = 0;
      const int f = FindWeakLinkTriplet(model, a, b, score, 1);
      if (f < 0) continue;
      // Among candidates above the minimum the last one found wins.
      if (score >= best_score || score >= param_new_cam_projection_min) {
        best_score = score;
        best_shared = shared;
        best_a = a;
        best_b = b;
        best_f = f;
      }
    }
  }
  // The best score must still reach the minimum, else nothing qualified.
  if (best_f < 0 || best_score < param_new_cam_projection_min) {
    GlobalTasks::GlobalPrintFormated(" not found\r\n");
    return 0;
  }
  GlobalTasks::GlobalPrintFormated(" %d, %d\r\n", best_score, best_shared);
  GlobalTasks::GlobalPrintFormated("%s + %s -> %s\r\n", image_list[best_a]->getShortName(),
                                   image_list[best_b]->getShortName(), image_list[best_f]->getShortName());
  image = best_f;
  SetCurrentImage(best_a);
  SetCurrentImage(best_b);
  return FindVirtualProjections(best_a, best_b, best_f, image_points, model_points);
}
