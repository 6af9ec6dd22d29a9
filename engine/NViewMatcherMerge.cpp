// Several models of one workspace: which photos they share, the robust
// similarity that aligns two of them, and merging one model into another.
#include <algorithm>
#include <utility>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "geometry/SimpleFit.h"
#include "geometry/VisionUtil.h"
#include "matching/TwoViewMatcher.h"

namespace {

using ModelNV = NViewMatcher::ModelNV;

// Map value of a feature; a camera without a map (a model read from a file)
// counts as untracked.
int MapValue(const ModelNV& model, int image, int feature) {
  // A feature counts as untracked and reads 0 when its image slot lies outside the maps, the slot
  // has no map, or the index is past the slot's feature count. Readers in this file therefore
  // treat 0 as "not in the model" and any negative value as a special map entry.
  if (image < 0 || image >= static_cast<int>(model.feature_track_map.size())) return 0;
  const int* map = model.feature_track_map[image];
  if (!map || feature < 0 || feature >= model.feature_counts[image]) return 0;
  return map[feature];
}

// Track 0 is never joinable, and neither is an id at or past track_count. A state of at least 2 is
// required, so state-1 tracks never take part in an alignment.
bool IsJoinable(const ModelNV& model, int t) {
  return t > 0 && t < model.track_count && t < static_cast<int>(model.track_list.size()) &&
         model.track_list[t].state >= 2;
}

// Signed distance of X from the camera centre along the third row of the camera rotation. The
// alignment takes the median of these values to set a scale for its thresholds.
double Depth(const PMatrix& camera, const double X[3]) {
  double d = 0;
  for (int k = 0; k < 3; ++k) d += (X[k] - camera.center[k]) * camera.rotation[2][k];
  return d;
}

bool HasFeatures(const BasicImage* photo) { return photo && photo->locations && photo->count > 0; }

// Counts tracks 1 through min(track_count, size) - 1 that have a nonzero state, so slot 0 and
// freed ids are left out. The merge uses this count to size the track arrays.
int LiveTracks(const ModelNV& model) {
  int n = 0;
  const int last = std::min(model.track_count, static_cast<int>(model.track_list.size()));
  for (int t = 1; t < last; ++t) n += model.track_list[t].state >= 1;
  return n;
}

// nth_element reorders the caller's vector. For an even count it returns the upper middle value:
// {3, 1, 2, 4} picks index 2, which is 3. An empty vector gives 0, which makes the thresholds that
// depend on it 0.
double Median(std::vector<double>& values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

}  // namespace

// ---- Counts

int NViewMatcher::ModelNV::GetImageShareCount(ModelNV* other) {
  // Compares only the slots both models index, up to the smaller image_count. A model compared
  // with itself, or with null, shares 0 images.
  if (other == nullptr || other == this) return 0;
  int n = 0;
  const int images = std::min(image_count(), other->image_count());
  for (int image = 0; image < images; ++image) n += HaveFrame(image) && other->HaveFrame(image);
  return n;
}

// Only other models that hold the photo are considered. For each one, the count is how many of
// this model's cameras it also holds, and the largest count is returned. The result is 0 when no
// other model has the photo.
int NViewMatcher::GetMaxImageShare(ModelNV* model, int image) {
  int best = 0;
  for (ModelNV* other : model_list) {
    if (other == model || !other->HaveFrame(image)) continue;
    int n = 0;
    for (int c : model->camera_list) n += other->HaveFrame(c);
    best = std::max(best, n);
  }
  return best;
}

// ---- Alignment

int NViewMatcher::ComputeModelAlignment(int i, int j, ModelTransform& transform) {
  const int models = static_cast<int>(model_list.size());
  if (i < 0 || j < 0 || i >= models || j >= models || i == j) return 0;
  const ModelNV& A = *model_list[i];
  const ModelNV& B = *model_list[j];
  // With fewer than two cameras, a model has no baseline to give reliable point positions.
  if (A.camera_count() < 2 || B.camera_count() < 2) return 0;

  std::vector<std::pair<int, int>> pairs;
  std::vector<double> depth_a, depth_b;
  // Stores one A-track/B-track pair only when both tracks are joinable. Each point's depth is
  // taken in the camera it was seen from, image_a for A and image_b for B, so each model's depths
  // stay in its own units.
  auto record = [&](int ta, int tb, int image_a, int image_b) {
    if (ta <= 0 || tb <= 0 || !IsJoinable(A, ta) || !IsJoinable(B, tb)) return;
    pairs.emplace_back(ta, tb);
    depth_a.push_back(Depth(A.camera_matrices[image_a], A.track_list[ta].position));
    depth_b.push_back(Depth(B.camera_matrices[image_b], B.track_list[tb].position));
  };
  // A photo of A is linked to a photo of B only through a two-view match with at least four times
  // the pair inlier minimum.
  const int linked = 4 * param_pair_inlier_num_min;
  for (int b : A.camera_list) {
    if (b < 0 || b >= image_count() || !HasFeatures(image_list[b])) continue;
    // When B also holds photo b, the same feature index in both models identifies the
    // correspondence directly, and no two-view matching is needed.
    if (B.HaveFrame(b)) {
      for (int f = 0; f < image_list[b]->count; ++f) record(MapValue(A, b, f), MapValue(B, b, f), b, b);
      continue;
    }
    for (int c : B.camera_list) {
      if (c < 0 || c >= image_count() || c == b || !HasFeatures(image_list[c])) continue;
      const TwoViewMatcher* pair = GetMatcher(b, c);
      if (!pair || pair->NF < linked) continue;
      // Row 0 of a match list holds the smaller slot's features.
      const int row_b = b < c ? 0 : 1;
      // Clamped to the stored width, so a match count larger than the stored list cannot read past
      // it.
      const int nf = std::min(pair->NF, pair->inlier_matches.width);
      if (pair->inlier_matches.height < 2) continue;
      for (int k = 0; k < nf; ++k) {
        const int fb = pair->inlier_matches[row_b][k], fc = pair->inlier_matches[1 - row_b][k];
        record(MapValue(A, b, fb), MapValue(B, c, fc), b, c);
      }
    }
  }

  // The same track pair can be reached through several photos. Sorting brings duplicates together
  // so that unique can remove them and each pair is weighted once.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  const int n = static_cast<int>(pairs.size());
  // The n < 1 test also stops an empty fit when the minimum parameter is 0 or negative.
  if (n < param_pair_inlier_num_min || n < 1) return 0;
  std::vector<double> PA(3 * n), PB(3 * n);
  for (int k = 0; k < n; ++k) {
    std::copy(A.track_list[pairs[k].first].position, A.track_list[pairs[k].first].position + 3, &PA[3 * k]);
    std::copy(B.track_list[pairs[k].second].position, B.track_list[pairs[k].second].position + 3, &PB[3 * k]);
  }
  // Each model gets an inlier distance of 5% of its median point depth. For example, a median
  // depth of 20 gives a threshold of 1.0 in that model's units.
  const double thresholds[2] = {0.05 * Median(depth_a), 0.05 * Median(depth_b)};
  double H[16];
  // B's points are the source and A's points the target. The fit therefore brings B into A's
  // frame, which is how MergeModelNV applies it to B.
  const int inliers = VisionUtil::RANSAC_S3(PB.data(), PA.data(), n, thresholds, H, nullptr);
  GlobalTasks::GlobalPrintFormated("Model #%d and #%d has %d/%d matches.\r\n", i, j, inliers, n);
  if (inliers == 0) return 0;
  double s, R[3][3], T[3];
  // A mirrored fit cannot be applied to a model: no alignment.
  if (!SimpleFit::DecomposeSimilarity3D(H, s, &R[0][0], T)) return 0;
  transform.scale = s;
  std::copy(&R[0][0], &R[0][0] + 9, &transform.rotation[0][0]);
  std::copy(T, T + 3, transform.translation);
  // The inlier count is the pair's score. MergeModelNV keeps the highest score and compares it
  // with param_model_merge_min_matches.
  return inliers;
}

void NViewMatcher::ModelNV::AlignWithModelNV(ModelNV* other) {
  // Both models need at least one real track, because track id 0 is reserved.
  if (other == nullptr || other == this || track_count <= 1 || other->track_count <= 1) return;
  ModelTransform& transform = model_transform;
  transform.ResetTransformationData();
  // The correspondences are the camera centres of the photos both models hold, taken from this
  // model (source) and from the other model (target).
  for (int a : camera_list) {
    if (!other->HaveFrame(a)) continue;
    NViewTransformData::PointTransform c;
    std::copy(camera_matrices[a].center, camera_matrices[a].center + 3, c.source);
    std::copy(other->camera_matrices[a].center, other->camera_matrices[a].center + 3, c.target);
    transform.correspondences.push_back(c);
  }
  const int n = static_cast<int>(transform.correspondences.size());
  // The fit needs more than 9 shared cameras and at least a third of this model's cameras. With 30
  // cameras, at least 10 must be shared.
  if (n > 9 && n >= camera_count() / 3) {
    // The robust threshold is a thousandth of this model's scene extent.
    transform.UpdateRobustTransform(scene_extent / 1000, 1);
    if (transform.state == 2) {
      double R[3][3], T[3];
      std::copy(&transform.rotation[0][0], &transform.rotation[0][0] + 9, &R[0][0]);
      std::copy(transform.translation, transform.translation + 3, T);
      TransformModelNV(transform.scale, R, T);
      // After the transform this model lies in the other model's frame, so the other model's
      // boxes, centre and scales are taken over as they are.
      std::copy(other->point_box, other->point_box + 6, point_box);
      std::copy(other->point_centre, other->point_centre + 3, point_centre);
      std::copy(other->scene_box, other->scene_box + 6, scene_box);
      scene_extent = other->scene_extent;
      camera_scale = other->camera_scale;
    }
    transform.correspondences.clear();
    return;
  }
  // State 0 records that the alignment was not attempted for lack of shared cameras.
  transform.state = 0;
  transform.correspondences.clear();
}

// ---- Merging

void NViewMatcher::ModelNV::MergeWithModelNV(ModelNV* other) {
  ModelNV& A = *this;
  ModelNV& B = *other;
  std::vector<int> common, added;
  // Every camera B shares with A takes A's pose, so B is anchored to A before it is adjusted.
  for (int c : B.camera_list) {
    if (A.HaveFrame(c)) {
      common.push_back(c);
      B.camera_matrices[c] = A.camera_matrices[c];
    } else {
      added.push_back(c);
    }
  }
  // If B brings no new photo there is nothing to merge. The poses B took over from A stay in B.
  if (added.empty()) return;
  if (!common.empty()) {
    {
      DataLock lock(B.data_context());
      // Shared cameras are moved to the front, so that constant_camera_count covers exactly those
      // cameras.
      B.camera_list = common;
      B.camera_list.insert(B.camera_list.end(), added.begin(), added.end());
    }
    B.model_info.constant_camera_count = static_cast<int>(common.size());
    // Moves B's new cameras and points to fit A's cameras held fixed.
    B.RunBundleAdjustment(0, 1, 0);
  }

  const int images = image_count();
  GLContext* context = images > 0 && photo(0) ? photo(0)->gl_context : nullptr;
  {
    DataLock lock(context);
    // Reserves room up front for every live track of both models, plus slot 0.
    A.ReallocateModelNV(static_cast<int>(A.feature_track_map.size()),
                        std::max(A.track_capacity, LiveTracks(A) + LiveTracks(B) + 1));
    // The added photos get fresh zeroed maps, so MapValue reads 0 for them until B's tracks are
    // entered. Each added photo takes B's adjusted pose.
    for (int c : added) {
      A.AddFrameToModelNV(c, 0);
      A.camera_matrices[c] = B.camera_matrices[c];
    }

    const int last = std::min(B.track_count, static_cast<int>(B.track_list.size()));
    for (int t = 1; t < last; ++t) {
      if (B.track_list[t].state < 2) continue;
      const ObservationList& list = B.observation_lists[t];
      int d = 0;
      bool drop = false;
      // Every observation is looked up in A. A negative map value drops the track. Observations
      // that map to two different A tracks also drop it. For example, map values 0, 7, 7 join the
      // track to A's track 7, while 7, 9 drops it.
      for (int k = 0; k < list.count && !drop; ++k) {
        const int v = MapValue(A, list.observations[k].image, list.observations[k].feature);
        if (v < 0) drop = true;
        else if (v > 0 && d == 0) d = v;
        else if (v > 0 && v != d) drop = true;
      }
      if (drop) continue;
      // Every observation that joins A is entered in A's feature maps, so
      // that later removal, matching and merging find it.
      if (d > 0) {
        ObservationList& target = A.observation_lists[d];
        for (int k = 0; k < list.count; ++k) {
          const Observation& o = list.observations[k];
          // An image that already observes track d is skipped, so a track never holds two
          // observations from one photo.
          if (A.IsPointVisible(o.image, d)) continue;
          target.AllocateList(target.count + 1, images);
          target.observations[target.count++] = o;
          if (o.image < static_cast<int>(A.feature_track_map.size()) && A.feature_track_map[o.image] &&
              o.feature >= 0 && o.feature < A.feature_counts[o.image])
            A.feature_track_map[o.image][o.feature] = d;
          ++A.projection_count;
        }
        // The state holds the track's observation count.
        A.track_list[d].state = target.count;
        continue;
      }
      const int id = A.AllocateTrackId();
      // B's record is copied whole, including its position. That position is already in A's frame,
      // because MergeModelNV transformed B before calling.
      A.track_list[id] = B.track_list[t];
      ObservationList& target = A.observation_lists[id];
      target.count = 0;
      target.AllocateList(list.count, images);
      for (int k = 0; k < list.count; ++k) {
        const Observation& o = list.observations[k];
        target.observations[target.count++] = o;
        if (o.image < static_cast<int>(A.feature_track_map.size()) && A.feature_track_map[o.image] &&
            o.feature >= 0 && o.feature < A.feature_counts[o.image])
          A.feature_track_map[o.image][o.feature] = id;
      }
      A.projection_count += list.count;
      ++A.model_info.points_added;
    }
  }
  // The merged model is adjusted once more, after which badly fitting tracks and cameras are
  // pruned.
  A.RunBundleAdjustment(0, 1, 0);
  A.RemoveLargeErrorTracks();
  A.RemoveBadCameras(true);
}

void NViewMatcher::MergeModelNV(int once) {
  nvm_path.clear();
  GlobalTasks::GlobalPrintFormated("param_model_merge_min_matches = %d\r\n", param_model_merge_min_matches);
  // Each pass merges the strongest pair found. The loop ends when fewer than two models remain, or
  // when the best score falls below param_model_merge_min_matches.
  while (model_list.size() >= 2) {
    const int models = static_cast<int>(model_list.size());
    int best = 0, best_i = -1, best_j = -1;
    ModelTransform best_transform;
    for (int i = 0; i < models; ++i) {
      for (int j = i + 1; j < models; ++j) {
        ModelTransform transform;
        const int count = ComputeModelAlignment(i, j, transform);
        // A strict comparison means that on a tie the first pair found, with the lowest indices,
        // wins.
        if (count > best) {
          best = count;
          best_i = i;
          best_j = j;
          best_transform.scale = transform.scale;
          std::copy(&transform.rotation[0][0], &transform.rotation[0][0] + 9, &best_transform.rotation[0][0]);
          std::copy(transform.translation, transform.translation + 3, best_transform.translation);
        }
      }
    }
    if (best_i < 0 || best < param_model_merge_min_matches) {
      GlobalTasks::GlobalPrintFormated("The strongest model pair has %d matches\r\n", best);
      return;
    }
    ModelNV* A = model_list[best_i];
    ModelNV* B = model_list[best_j];
    // Only sparse data is merged, so B's dense patches are lost.
    if (!B->patches.empty()) GlobalTasks::GlobalPrintFormated("WARNING: dense points in model #2 is discarded\r\n");
    A->RemoveConflictingTracks();
    // best_transform came from ComputeModelAlignment(i, j) with B's points as the source, so it
    // maps B into A's frame.
    B->TransformModelNV(best_transform.scale, best_transform.rotation, best_transform.translation);
    A->MergeWithModelNV(B);
    DeleteModelNV(best_j);
    GlobalTasks::GlobalPrintFormated("Model#%d has %d cams and %d pts\r\n", best_i, A->camera_count(),
                                     A->track_count);
    // A nonzero once stops after a single merge.
    if (once) return;
  }
}
