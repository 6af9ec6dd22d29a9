// Track and camera filters: points that no longer fit, points seen under too
// small an angle, conflicting points, weak cameras and runaway focal lengths.
#include <algorithm>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/ProcessServices.h"

using Model = NViewMatcher::ModelNV;

namespace {

// Rays from the two centres to X meet at more than the minimum angle (or at
// an obtuse one). A point at a camera centre is never wide.
bool IsWidePair(const double X[3], const double ca[3], const double cb[3], double c_min) {
  // The rays are not normalised: only their dot product and squared lengths are needed, so no
  // square root is taken.
  double da[3], db[3];
  for (int k = 0; k < 3; ++k) {
    da[k] = X[k] - ca[k];
    db[k] = X[k] - cb[k];
  }
  const double dot = da[0] * db[0] + da[1] * db[1] + da[2] * db[2];
  const double na = da[0] * da[0] + da[1] * da[1] + da[2] * da[2];
  const double nb = db[0] * db[0] + db[1] * db[1] + db[2] * db[2];
  // A zero-length ray has no direction, so no angle can be judged and the pair counts as narrow.
  if (na == 0 || nb == 0) return false;
  // This is the squared cosine of the angle between the rays, so c_min bounds cos² and a smaller c
  // means a wider angle. A negative dot product (an obtuse angle) is set to 0 and counts as wide
  // for any positive c_min. For example, da=(1,0,0) and db=(1,1,0) give dot=1, na=1, nb=2, c=0.5,
  // so the pair is wide only if c_min exceeds 0.5.
  const double c = dot < 0 ? 0.0 : dot * dot / (na * nb);
  return c < c_min;
}

// Reprojection error of one observation: the track's current position projected through the camera
// of the observing image, against the observed x and y. Both error filters below use it.
double ObservationError(const Model& model, int t, const NViewMatcher::Observation& o) {
  return model.GetProjectionError(model.camera_matrices[o.image], model.track_list[t].position, o.x, o.y);
}

// The limit scales with the photo's longer side. With a 4000×3000 photo and a focal_ratio_max of
// 10, any focal above 40000 is bad.
bool HasBadFocal(const Model& model, int image) {
  const BasicImage* p = model.photo(image);
  const double side = std::max(p->PhotoINFO::width, p->PhotoINFO::height);
  return model.camera_matrices[image].focal > side * model.workspace->focal_ratio_max;
}

// Out-of-range images and counts already at zero are left as they are, so a count never goes below
// zero.
void DropImageModelCount(std::vector<int>& counts, int image) {
  if (image >= 0 && image < static_cast<int>(counts.size()) && counts[image] > 0) --counts[image];
}

// Negative images are ignored. tried_mask grows with zeros just far enough to hold the image, so a
// caller need not size it first.
void MarkTried(Model& model, int image) {
  if (image < 0) return;
  if (image >= static_cast<int>(model.tried_mask.size())) model.tried_mask.resize(image + 1, 0);
  model.tried_mask[image] = 1;
}

}  // namespace

// Removes a track when its mean error over all its observations exceeds param_track_threshold. For
// example, errors of 1, 2 and 6 have a mean of 3, which a threshold of 2.5 removes.
// FilterErrorPoints instead removes on any single bad observation.
void Model::RemoveLargeErrorTracks() {
  const double threshold = workspace->param_track_threshold;
  int removed = 0;
  // Track 0 is never examined. The loop is bounded by both track_count and the list's size, so a
  // count larger than the list stays in range.
  for (int t = 1; t < track_count && t < static_cast<int>(track_list.size()); ++t) {
    const NVTrack& track = track_list[t];
    // Only points the last adjustment moved and nothing has touched since.
    if (track.change_tag != 0 || track.ba_flag == 0 || track.state <= 0) continue;
    const ObservationList& list = observation_lists[t];
    // A track with no observations is skipped, which also avoids dividing by zero.
    if (list.count == 0) continue;
    double sum = 0;
    for (int k = 0; k < list.count; ++k) sum += ObservationError(*this, t, list.observations[k]);
    // The test is on the mean, so one large error can be carried by several small ones.
    if (sum / list.count > threshold) {
      RemoveTrack(t);
      ++removed;
    }
  }
  if (removed) GlobalTasks::GlobalPrintFormated("#points w/ large errors:\t%d\r\n", removed);
}

void Model::RemoveUnstableTracks() {
  // Nothing is done when the option is off, when the model has fewer than 4 cameras, or when no
  // track exists past index 0.
  if (!workspace->param_remove_unstable_tracks || camera_count() < 4 || track_count <= 1) return;
  const double c_min = workspace->param_triangle_angle_min;
  int removed = 0;
  for (int t = 1; t < track_count && t < static_cast<int>(track_list.size()); ++t) {
    const NVTrack& track = track_list[t];
    // Tracks in state 0 are skipped, and so are tracks that are neither flagged by the adjustment
    // nor tagged as changed.
    if ((track.ba_flag == 0 && track.change_tag == 0) || track.state == 0) continue;
    bool keep;
    if (track.state <= 2) {
      // Young points: the pair that triangulated them.
      keep = IsWidePair(track.position, camera_matrices[track.first_image].center,
                        camera_matrices[track.second_image].center, c_min);
    } else {
      // A track in state 3 needs one wide pair among its observing cameras, and any higher state
      // needs two. Both loops stop as soon as enough pairs are found. For example, a state-4 track
      // seen by 3 cameras has 3 pairs; if only the pair (0,2) is wide, wide ends at 1 and the
      // track is removed.
      const int needed = track.state == 3 ? 1 : 2;
      const ObservationList& list = observation_lists[t];
      int wide = 0;
      for (int a = 0; a < list.count && wide < needed; ++a) {
        for (int b = a + 1; b < list.count && wide < needed; ++b) {
          wide += IsWidePair(track.position, camera_matrices[list.observations[a].image].center,
                             camera_matrices[list.observations[b].image].center, c_min);
        }
      }
      keep = wide >= needed;
    }
    if (!keep) {
      RemoveTrack(t);
      ++removed;
    }
  }
  if (removed) GlobalTasks::GlobalPrintFormated("#unstable points removed:\t%d\r\n", removed);
}

// The error pass runs before the angle pass, so a track dropped for its error is never tested for
// its angle.
void Model::RemoveBadTracks(int reset_tags) {
  const long start = _clock();
  RemoveLargeErrorTracks();
  RemoveUnstableTracks();
  // Tags are reset only after both passes, because both read change_tag to choose which tracks to
  // test.
  if (reset_tags) ResetNewTag();
  // The elapsed _clock difference, scaled by 1e-6, is added to timers[8].
  model_info.timers[8] += (_clock() - start) * 1e-6;
}

// Removes every track in state 1 and returns how many were removed. The harvest calls it before
// re-adding pair matches when param_merge_tracks is set.
int Model::RemoveConflictingTracks() {
  int removed = 0;
  for (int t = 1; t < track_count && t < static_cast<int>(track_list.size()); ++t) {
    if (track_list[t].state != 1) continue;
    RemoveTrack(t);
    ++removed;
  }
  return removed;
}

void Model::FilterErrorPoints(int max_views) {
  const double threshold = workspace->param_track_threshold;
  int removed = 0;
  for (int t = 1; t < track_count && t < static_cast<int>(track_list.size()); ++t) {
    const int state = track_list[t].state;
    const ObservationList& list = observation_lists[t];
    // Only tracks in states from 1 up to max_views−1 that have observations are tested.
    if (state <= 0 || state >= max_views || list.count == 0) continue;
    for (int k = 0; k < list.count; ++k) {
      if (ObservationError(*this, t, list.observations[k]) > threshold) {
        RemoveTrack(t);
        ++removed;
        // The track is gone after the first bad observation, so its remaining observations are not
        // read.
        break;
      }
    }
  }
  if (removed) GlobalTasks::GlobalPrintFormated("#points w/ large errors:\t%d\r\n", removed);
}

// The model filter receives n+2 as max_views, so tracks in states below n+2 are tested: for n=1
// these are states 1 and 2. Only the current model is filtered in single-model view, and every
// model otherwise.
void NViewMatcher::FilterErrorPoints(int n) {
  if (visual_param.single_model) {
    model_list[current_model]->FilterErrorPoints(n + 2);
  } else {
    for (ModelNV* model : model_list) model->FilterErrorPoints(n + 2);
  }
  SignalPaintScene();
}

void Model::GetUnderProjectedFrames(std::vector<int>& out) {
  const int images = image_count();
  // Projections are counted per image over the live tracks (state above 0). Observations of images
  // outside the image list are not counted.
  std::vector<int> projections(images, 0);
  for (int t = 1; t < track_count && t < static_cast<int>(track_list.size()); ++t) {
    if (track_list[t].state <= 0) continue;
    const ObservationList& list = observation_lists[t];
    for (int k = 0; k < list.count; ++k) {
      const int image = list.observations[k].image;
      if (image >= 0 && image < images) ++projections[image];
    }
  }
  // Integer half of the minimum for a new camera. For a minimum of 25 the bar is 12, so a camera
  // with 11 projections is listed.
  const int weak = workspace->param_new_cam_projection_min / 2;
  // The camera list is walked from its end, so erasing entry k shifts only entries already
  // visited.
  for (int k = camera_count() - 1; k >= 0; --k) {
    const int b = camera_list[k];
    // A camera whose image is outside the image list counts as having 0 projections and is erased.
    const int n = (b >= 0 && b < images) ? projections[b] : 0;
    // A camera with no projections is erased right here under the data lock and also listed. Weak
    // cameras and cameras with a bad focal are only listed, and their removal is left to the
    // caller.
    if (n == 0) {
      DataLock lock(data_context());
      camera_list.erase(camera_list.begin() + k);
      // Its map links nothing live; freeing it keeps HaveFrame in step.
      RemoveFrameTrackData(b);
      out.push_back(b);
    } else if (n < weak) {
      out.push_back(b);
      GlobalTasks::GlobalPrintFormated("ERROR: image #%d has only %d projs\r\n", b, n);
    } else if (HasBadFocal(*this, b)) {
      out.push_back(b);
      GlobalTasks::GlobalPrintFormated("ERROR: images #%d has bad focal lengths\r\n", b);
    }
  }
}

void Model::RemoveUnderProjectedCamera() {
  std::vector<int> out;
  GetUnderProjectedFrames(out);
  // tried_mask is grown to cover every image before the loop, so MarkTried only sets entries.
  if (static_cast<int>(tried_mask.size()) < image_count()) tried_mask.resize(image_count(), 0);
  // Each listed camera loses its frame results and one from its image's model count, and is marked
  // as tried.
  for (int b : out) {
    RemoveFrameResultEX(b);
    DropImageModelCount(*image_model_count_ref, b);
    MarkTried(*this, b);
  }
  // Candidate masks are updated in a second loop, so every one of them is computed after all
  // listed cameras have gone.
  for (int b : out) UpdateCandidateMask(b);
}

// Walks the cameras from the end for the same reason as the projection check: erasing entry k
// leaves unvisited entries in place.
void Model::RemoveBadFocalFrames() {
  for (int k = camera_count() - 1; k >= 0; --k) {
    const int b = camera_list[k];
    if (!HasBadFocal(*this, b)) continue;
    // Removing a camera from a two-camera model would leave a single camera, so the whole model is
    // reset and the walk ends.
    if (camera_count() == 2) {
      GlobalTasks::GlobalPrintFormated("ERROR: 3D model is discarded\r\n");
      ResetModelNV();
      return;
    }
    GlobalTasks::GlobalPrintFormated("ERROR: images #%d has bad focal lengths\r\n", b);
    {
      // The camera list and its track data change together under the data lock. The count and the
      // tried mask are updated after the lock is released.
      DataLock lock(data_context());
      camera_list.erase(camera_list.begin() + k);
      RemoveFrameTrackData(b);
    }
    DropImageModelCount(*image_model_count_ref, b);
    MarkTried(*this, b);
  }
}

// Without whole, only the focal check runs, and cameras with few projections stay.
void Model::RemoveBadCameras(bool whole) {
  RemoveBadFocalFrames();
  if (whole) RemoveUnderProjectedCamera();
}

// Appends the photo of each camera whose margin distortion lies outside [lo, hi]; both bounds
// count as inside. out is not cleared first.
void Model::GetLargeDistortionFrames(std::vector<BasicImage*>& out, int lo, int hi) {
  for (int b : camera_list) {
    const int d = GetMarginDistortion(b);
    if (d < lo || d > hi) out.push_back(photo(b));
  }
}
