// Next-image selection: per-feature links of candidate images to the model's
// tracks, kept up to date camera by camera, and the candidate score.
#include <algorithm>
#include <cstring>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/ProcessServices.h"
#include "matching/TwoViewMatcher.h"

using Model = NViewMatcher::ModelNV;

namespace {

// Mask values: how a candidate's feature links to the model.
enum { kLinkUntracked = 1, kLinkTwoView = 2, kLinkEstablished = 3 };

// Needs at least t inlier matches (NF); then NF must reach 3t, or NH or NH2 minus 5 must reach t.
// With t = 20, NF 25, NH 10, NH2 22 fails all three.
bool IsUsablePair(const TwoViewMatcher* m, int t) {
  if (!m || m->NF == 0 || m->NF < t) return false;
  return m->NF >= 3 * t || m->NH >= t || m->NH2 - 5 >= t;
}

// Zero for a null photo or one without locations, so callers skip it and allocate no mask.
int FeatureCount(const BasicImage* p) { return (p && p->locations) ? p->count : 0; }

std::vector<char> CameraFlags(const Model& model) {
  std::vector<char> flags(model.image_count(), 0);
  for (int c : model.camera_list) {
    if (c >= 0 && c < static_cast<int>(flags.size())) flags[c] = 1;
  }
  return flags;
}

// Raises the mask of image i by the links of camera c; the pair is usable.
void ApplyLinks(const Model& model, const TwoViewMatcher& m, int c, int i, int* mask) {
  if (c < 0 || c >= static_cast<int>(model.feature_track_map.size())) return;
  const int* map = model.feature_track_map[c];
  if (!map || m.inlier_matches.height < 2) return;
  const int count_c = model.feature_counts[c];
  const int count_i = FeatureCount(model.photo(i));
  // Row 0 of inlier_matches holds the lower-indexed image's features, so row_c picks camera c's
  // row and the other row holds image i's features.
  const int row_c = c < i ? 0 : 1;
  const int n = std::min(m.NF, m.inlier_matches.width);
  for (int k = 0; k < n; ++k) {
    const int g = m.inlier_matches[row_c][k];
    const int h = m.inlier_matches[1 - row_c][k];
    if (g < 0 || h < 0 || g >= count_c || h >= count_i) continue;
    const int v = map[g];
    int link = 0;
    // A positive track index gives the two-view level for state 2 and established for any state
    // above 2; lower states or out-of-range or negative indices give no link, and index 0 marks an
    // untracked feature.
    if (v > 0 && v < static_cast<int>(model.track_list.size())) {
      const int state = model.track_list[v].state;
      if (state > 1) link = state == 2 ? kLinkTwoView : kLinkEstablished;
    } else if (v == 0) {
      link = kLinkUntracked;
    }
    // Taking the maximum lets cameras add up: a feature established through any camera stays
    // established whatever later cameras report.
    mask[h] = std::max(mask[h], link);
  }
}

// Grows the per-image candidate tables to the workspace size; an empty
// status stays empty, so that the next search rebuilds every link.
void SizeCandidateTables(Model& model) {
  NViewMatcher::ModelINFO& info = model.model_info;
  const size_t n = model.image_count();
  if (info.candidate_masks.size() < n) info.candidate_masks.resize(n, nullptr);
  if (!info.candidate_status.empty() && info.candidate_status.size() < n) info.candidate_status.resize(n, 0);
}

}  // namespace

void Model::InitializeCandidateMask() {
  // Runs once: a non-empty status marks the tables as built.
  if (!model_info.candidate_status.empty()) return;
  model_info.candidate_status.assign(image_count(), 0);
  SizeCandidateTables(*this);
  for (size_t k = 0; k < camera_list.size(); ++k) UpdateCandidateFrom(camera_list[k]);
}

void Model::UpdateCandidateFrom(int camera) {
  const long start = _clock();
  SizeCandidateTables(*this);
  const std::vector<char> is_camera = CameraFlags(*this);
  const int t = workspace->param_pair_inlier_num_min;
  std::vector<int>& status = model_info.candidate_status;
  for (int i = 0; i < image_count(); ++i) {
    if (is_camera[i] || i == camera) continue;
    const int n = FeatureCount(photo(i));
    if (n <= 0) continue;
    const TwoViewMatcher* m = matcher(i, camera);
    if (!IsUsablePair(m, t)) continue;
    int*& mask = model_info.candidate_masks[i];
    // Zeroed on first allocation; after that UpdateCandidateFrom only raises entries, never clears
    // them.
    if (!mask) mask = new int[n]();
    ApplyLinks(*this, *m, camera, i, mask);
    // Status 2 is what the top_match_count filter in GetBestNextImageX requires.
    if (m->NP != 0 && i < static_cast<int>(status.size())) status[i] = 2;
  }
  model_info.timers[12] += (_clock() - start) * 1e-6;
}

void Model::UpdateCandidateMask(int image) {
  // Does nothing before the tables exist; InitializeCandidateMask builds them on the first search.
  if (model_info.candidate_masks.empty() || image < 0 || image >= image_count()) return;
  const int n = FeatureCount(photo(image));
  if (n <= 0) return;
  SizeCandidateTables(*this);
  int*& mask = model_info.candidate_masks[image];
  if (!mask) mask = new int[n];
  // Rebuilt from zero over all current cameras, so links lost since the last update disappear.
  std::memset(mask, 0, sizeof(int) * size_t(n));
  const int t = workspace->param_pair_inlier_num_min;
  int top = 0;
  for (int c : camera_list) {
    const TwoViewMatcher* m = matcher(image, c);
    if (c == image || !IsUsablePair(m, t)) continue;
    ApplyLinks(*this, *m, c, image, mask);
    if (m->NP != 0) top = 2;
  }
  std::vector<int>& status = model_info.candidate_status;
  if (image < static_cast<int>(status.size())) status[image] = top;
}

int Model::GetBestNextImageX(int& seen, int& secondary, int reuse) {
  const long start = _clock();
  InitializeCandidateMask();
  seen = 0;
  int result = -1;
  double best = 0;
  int phase = 2;
  const int min_points = workspace->param_new_cam_projection_min;
  const std::vector<char> is_camera = CameraFlags(*this);
  const std::vector<int>& model_counts = *image_model_count_ref;
  const std::vector<int>& status = model_info.candidate_status;
  // Skips cameras, untitled or '?'-titled photos, images marked in tried_mask, images already in a
  // model unless reuse is set and they are held once, images without a mask, and zero-status
  // images when top_match_count is set.
  for (int i = 0; i < image_count(); ++i) {
    if (is_camera[i]) continue;
    const BasicImage* p = photo(i);
    if (!p || !p->title || p->title[0] == 0 || p->title[0] == '?') continue;
    if (i < static_cast<int>(tried_mask.size()) && tried_mask[i] != 0) continue;
    const int held = i < static_cast<int>(model_counts.size()) ? model_counts[i] : 0;
    if (held != 0 && !(reuse && held < 2)) continue;
    if (i >= static_cast<int>(model_info.candidate_masks.size()) || !model_info.candidate_masks[i]) continue;
    if (workspace->top_match_count != 0 && (i >= static_cast<int>(status.size()) || status[i] == 0)) continue;

    const int* mask = model_info.candidate_masks[i];
    int e = 0, w = 0, u = 0;
    for (int f = 0, n = FeatureCount(p); f < n; ++f) {
      e += mask[f] == kLinkEstablished;
      w += mask[f] == kLinkTwoView;
      u += mask[f] == kLinkUntracked;
    }
    // The first image with more than min_points established links moves the rest of the scan to
    // phase 3 and drops any phase-2 choice; that image then wins at once, as its score exceeds 0.
    if (phase == 2 && e > min_points) {
      // Enough established points somewhere: two-view points stop counting.
      phase = 3;
      result = -1;
      best = 0;
    }
    int n;
    double score;
    if (phase == 2) {
      n = e + w;
      // Untracked links add at half weight, capped by the tracked count. With e = 30, w = 10, u =
      // 40: phase 2 gives 20 + 7.5 + 10 = 37.5, phase 3 gives 20 + 7.5 = 27.5.
      score = std::min(0.5 * u, double(e + w)) + 0.25 * e + w;
    } else {
      n = e;
      score = std::min(0.5 * u, double(e)) + 0.25 * e;
    }
    if (score > best && n > min_points) {
      result = i;
      best = score;
      seen = n;
      secondary = u;
    } else if (result == -1) {
      seen = std::max(seen, n);
    }
  }
  model_info.timers[11] += (_clock() - start) * 1e-6;
  return result;
}

int Model::GetBestNextImage(std::vector<char>&, int& seen, int& secondary, int reuse) {
  return GetBestNextImageX(seen, secondary, reuse);
}

int Model::CheckDuplicate(std::vector<int>& counts) {
  if (camera_list.empty()) return 0;
  const int images = static_cast<int>(counts.size());
  int s = 0;
  for (int c : camera_list) {
    if (c >= 0 && c < images) s += counts[c];
  }
  const int c = camera_count();
  // Allows param_image_reuse_max extra uses and at most three per camera: with 10 cameras and a
  // limit of 5, a sum of 15 passes, while 16 prints 6 and returns 1.
  if (s <= c + workspace->param_image_reuse_max && s <= 3 * c) return 0;
  GlobalTasks::GlobalPrintFormated("ERROR: reusing too many images : %d\r\n", s - c);
  if (static_cast<int>(tried_mask.size()) < images) tried_mask.resize(images, 0);
  for (int i = 0; i < images; ++i) {
    // Every image with a nonzero count is barred from later searches.
    if (counts[i] != 0) tried_mask[i] = 255;
  }
  return 1;
}

void Model::SetNextCandidate(std::vector<int>& images) {
  // Only the listed images stay open to the next search; out-of-range entries are ignored.
  tried_mask.assign(image_count(), 255);
  for (int i : images) {
    if (i >= 0 && i < static_cast<int>(tried_mask.size())) tried_mask[i] = 0;
  }
}

bool Model::VerifyRecentAddedImage(int image, int points, double f0) {
  if (image < 0 || image >= static_cast<int>(camera_matrices.size())) return false;
  const double f = camera_matrices[image].focal;
  // Focal must stay within 0.2 to 5 times f0, tightened to 0.5 to 2 times with 49 points or fewer;
  // with f0 = 1000 and f = 2500, 40 points fail and 60 pass.
  if ((points <= 49 && (f > 2 * f0 || f < 0.5 * f0)) || f < 0.2 * f0) return false;
  return f <= 5 * f0;
}
