// Harvesting: the matches of every pair of a model's cameras are fed into
// its tracks again, with looser thresholds for pairs that share few points,
// and the model is filtered and adjusted.
#include <algorithm>

#include "engine/NViewMatcher.h"
#include "foundation/GlobalTasks.h"
#include "foundation/ProcessServices.h"
#include "matching/TwoViewMatcher.h"

void NViewMatcher::HarvestPointX(ModelNV* model, int structure_only) {
  // A null model means the current one. A model with fewer than two cameras has no pair to
  // harvest.
  if (!model) model = GetCurrentModel();
  const int count = model->camera_count();
  if (count < 2) return;
  const long start = _clock();
  ModelINFO& info = model->model_info;
  info.cameras_at_harvest = count;
  // With param_harvest_delay set, only the first cameras of camera_list are paired, up to the
  // count at the last full adjustment. For example, 10 cameras with a full adjustment at 7 pair
  // only the first 7.
  const int n = param_harvest_delay ? std::min(info.cameras_at_full_adjustment, count) : count;
  if (param_merge_tracks) model->RemoveConflictingTracks();
  const int projections_before = info.projections_added, points_before = info.points_added;
  const double cos2 = param_forward_motion_threshold * param_forward_motion_threshold;
  for (int b = 1; b < n; ++b) {
    for (int a = 0; a < b; ++a) {
      const int A = model->camera_list[b], B = model->camera_list[a];
      TwoViewMatcher* m = GetMatcher(A, B);
      // Pairs with no matcher, or with at most 99 matches (NF), are not harvested.
      if (!m || m->NF <= 99) continue;
      const PMatrix& ca = model->camera_matrices[A];
      const PMatrix& cb = model->camera_matrices[B];
      const double d[3] = {cb.center[0] - ca.center[0], cb.center[1] - ca.center[1], cb.center[2] - ca.center[2]};
      const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      const double za = ca.rotation[2][0] * d[0] + ca.rotation[2][1] * d[1] + ca.rotation[2][2] * d[2];
      const double zb = cb.rotation[2][0] * d[0] + cb.rotation[2][1] * d[1] + cb.rotation[2][2] * d[2];
      // za and zb are the baseline's components along each camera's third rotation row. Comparing
      // their squares with cos2·dd avoids square roots. With a threshold of 0.9, cos2 is 0.81, so
      // a baseline lying along that row (za² = dd) marks the pair as forward.
      const bool forward = za * za > cos2 * dd || zb * zb > cos2 * dd;
      const int r = m->reconstruction_use_count;
      // The target share is half of NF for a pair used before that is not forward, and a quarter
      // otherwise. For NF = 400 that is 200 or 100.
      const int t = (r > 0 && !forward) ? m->NF / 2 : m->NF / 4;
      int u = r;
      int small = 0;
      // Shared points are counted only when the target exceeds what the pair already recorded;
      // otherwise u stays at r.
      if (t > r) u = model->GetPointShareCount(A, B, t, count_small_angle_pairs ? &small : nullptr);
      // A pair whose recorded use has reached its match count is skipped, even after its shared
      // points were counted.
      if (r >= m->NF) continue;
      if ((u > 50 && count_small_angle_pairs && small < u / 8) || u >= t || forward) {
        model->AddMatchFromMatcher(A, B, 2, 1);
      } else {
        // The two thresholds are raised to at least the retriangulation threshold for this one
        // call and restored right after it, so only this pair's matches are added under the looser
        // values.
        const double new_track = param_new_track_threshold, projection = param_projection_threshold;
        param_new_track_threshold = std::max(new_track, param_retriangulate_threshold);
        param_projection_threshold = std::max(projection, param_retriangulate_threshold);
        model->AddMatchFromMatcher(A, B, 2, 1);
        param_new_track_threshold = new_track;
        param_projection_threshold = projection;
      }
      // The recorded use becomes NF for a newer camera index below the full-adjustment count,
      // which makes later harvests skip the pair. Otherwise it becomes the larger of the share and
      // the target.
      m->reconstruction_use_count = static_cast<short>(b < info.cameras_at_full_adjustment ? m->NF : std::max(u, t));
    }
  }
  GlobalTasks::GlobalPrintFormated("#%d/%d:  %d projs and %d pts added.\r\n", count, n,
                                   info.projections_added - projections_before, info.points_added - points_before);
  info.timers[10] += (_clock() - start) * 1e-6;
  const long adjust_start = _clock();
  // Structure-only harvests run a single adjustment with the last argument 2. Otherwise two
  // adjustments run at half the full iteration count, with track and camera filtering between
  // them, and the count is restored afterwards.
  if (structure_only) {
    model->RunBundleAdjustment(-1, 1, 2);
  } else {
    const int saved = param_bundle_full_iteration;
    param_bundle_full_iteration = saved / 2;
    model->RunBundleAdjustment(-1, 1, 0);
    model->RemoveBadTracks(0);
    model->RemoveUnderProjectedCamera();
    model->RunBundleAdjustment(-1, 1, 0);
    param_bundle_full_iteration = saved;
  }
  // This filtering pass resets the change tags.
  model->RemoveBadTracks(1);
  // Held cameras cannot have run away; moved ones are judged once more.
  if (!structure_only) model->RemoveBadCameras(true);
  info.timers[9] += (_clock() - adjust_start) * 1e-6;
}
