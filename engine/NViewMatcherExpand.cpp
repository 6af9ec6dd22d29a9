// Model expansion: one image after another is posed by resection, fed into
// the tracks through its pair matches, adjusted on a schedule and checked.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/ProcessServices.h"
#include "geometry/SimpleFit.h"
#include "matching/TwoViewMatcher.h"

using Model = NViewMatcher::ModelNV;

namespace {

// A pair is usable when it is present with at least t matches, and additionally has at least 3t
// matches, t of NH, or NH2 − 5 ≥ t. Example with t = 20: NF = 40, NH = 10 and NH2 = 30 pass
// through the last test (25 ≥ 20).
bool IsUsablePair(const TwoViewMatcher* m, int t) {
  if (!m || m->NF == 0 || m->NF < t) return false;
  return m->NF >= 3 * t || m->NH >= t || m->NH2 - 5 >= t;
}

// 2D-3D correspondences of the image being added: measured points and
// track positions.
struct Correspondences {
  // Correspondence i has its image point at x[2i], x[2i+1] and its 3D point at X[3i..3i+2].
  std::vector<double> x;  // pairs
  std::vector<double> X;  // triples
  int size() const { return static_cast<int>(x.size() / 2); }
  void clear() {
    x.clear();
    X.clear();
  }
  void add(float u, float v, const double* P) {
    x.push_back(u);
    x.push_back(v);
    X.insert(X.end(), P, P + 3);
  }
};

// Tags a focal-to-image-size ratio below 0.68 as 'W' and any other ratio as 'N' in the focal
// length messages.
char WideMark(double ratio) { return ratio < 0.68 ? 'W' : 'N'; }

// Zeros the per-image counters that PrintNewTrackStat reports, so each image's figures start
// fresh.
void ZeroAdded(NViewMatcher::ModelINFO& info) {
  info.points_added = 0;
  info.projections_added = 0;
  info.track_merges = 0;
}

// Grows the mask if needed, then clears every mark except 255, so those images stay excluded
// across resets.
void ResetTried(Model& model, int images) {
  if (static_cast<int>(model.tried_mask.size()) < images) model.tried_mask.resize(images, 0);
  for (unsigned char& v : model.tried_mask)
    if (v != 255) v = 0;
}

// P = diag(f, f, 1) [R | -R C] from a decomposed camera.
void Rebuild(PMatrix& camera) {
  const double f = camera.focal;
  for (int i = 0; i < 3; ++i) {
    const double s = i < 2 ? f : 1.0;
    const double t = -(camera.rotation[i][0] * camera.center[0] + camera.rotation[i][1] * camera.center[1] +
                       camera.rotation[i][2] * camera.center[2]);
    for (int j = 0; j < 3; ++j) camera.projection[i][j] = s * camera.rotation[i][j];
    camera.projection[i][3] = s * t;
  }
  camera.UpdateGLMatrix();
}

// rows is a flat list of 12 values per camera step. The first six are printed as integers and the
// last six divided by 1000; a trailing group shorter than 12 is skipped. The output reads as a
// matrix literal named c<t>.
void PrintTable(const std::vector<int>& rows, int t) {
  GlobalTasks::GlobalPrintFormated("%% Bundle adjustment statistics - %d\r\n", t);
  GlobalTasks::GlobalPrintFormated("%% ncam\tnbc\tnpt\tnpj\tnlm\tncg\ttba\ttc\tti\ttzrk\tmseo\tmsex\r\n");
  GlobalTasks::GlobalPrintFormated("c%d = [\r\n", t);
  for (size_t r = 0; r + 12 <= rows.size(); r += 12) {
    const int* v = &rows[r];
    GlobalTasks::GlobalPrintFormated("%d %d %d %d %d %d %.3f %.3f %.3f %.3f %.3f %.3f\r\n", v[0], v[1], v[2], v[3],
                                     v[4], v[5], v[6] / 1000.0, v[7] / 1000.0, v[8] / 1000.0, v[9] / 1000.0,
                                     v[10] / 1000.0, v[11] / 1000.0);
  }
  GlobalTasks::GlobalPrintFormated("];\r\n\r\n");
}

}  // namespace

// ---- Messages

void Model::PrintNewTrackStat() {
  GlobalTasks::GlobalPrintFormated("# %d projs (%d pts and %d merges)\r\n", model_info.projections_added,
                                   model_info.points_added, model_info.track_merges);
}

void Model::PrintRadialDistortion(int image) {
  // k1·f² undoes the division by f0² made when k1 is taken from shared calibration. Example:
  // calibration[4] = −0.1 and f = 1000 give k1 = −1e−7, printed as −0.100.
  if (!workspace->param_radial_distortion || image < 0 || image >= static_cast<int>(camera_matrices.size())) return;
  const PMatrix& c = camera_matrices[image];
  GlobalTasks::GlobalPrintFormated("Radial Distortion : [%.3f -> %d]\r\n", c.radial_k1 * c.focal * c.focal,
                                   GetMarginDistortion(image));
}

// ---- Expansion

namespace {

// One call of ExpandModelNV: the state it keeps between iterations.
class Expansion {
 public:
  // image of −1 lets Run pick candidates repeatedly; a valid index tries only that image once.
  Expansion(NViewMatcher& ws, Model& model, int full_adjust, int image)
      : ws_(ws), model_(model), full_adjust_(full_adjust), image_(image) {}

  void Run();

 private:
  enum Outcome { kRejected, kAdded };

  // Collects c's correspondences with the model's tracks.
  void Collect(int c);
  // Resection of c from the collected correspondences; 1 on success.
  int EstimatePose(int c, int secondary, int& strong);
  // Steps after the pose: add, feed tracks, adjust, check.
  Outcome AddCamera(int c, int strong);
  // The image chosen when no candidate is left, or -1 to stop; virtual is
  // set when its correspondences are already collected.
  int NoCandidate(bool& virtual_image);
  // Grows the mask to the image count when c lies beyond it, then sets the mark.
  void MarkTried(int c) {
    if (static_cast<int>(model_.tried_mask.size()) <= c) model_.tried_mask.resize(ws_.image_count(), 0);
    model_.tried_mask[c] = 1;
  }
  void Close();

  NViewMatcher& ws_;
  Model& model_;
  const int full_adjust_;
  const int image_;
  // Refilled for every candidate, by Collect or by NoCandidate for a virtual image.
  Correspondences corr_;
  // RANSAC inlier flags, grown to the largest correspondence count seen and never shrunk.
  std::vector<char> mask_;
  // Images added since NoCandidate last re-examined tried images; cleared whenever it returns −2.
  std::vector<int> added_;
  bool rejected_ = false;
  // How many times NoCandidate has cleared all tried marks; capped at max(2, expansion_patience).
  int retries_ = 0;
  // Number of cameras held constant by the last adjustment schedule; Close checks it to decide on
  // a final bounding box and time record.
  int last_constant_ = 0;
};

// For each model camera u matched to c, each inlier match maps u's feature through
// feature_track_map[u]. A live track (v > 0) gives one correspondence. A multi-track entry (v <
// −1) gives one per live member track, all sharing c's measured point. Values 0 and −1 are
// skipped.
void Expansion::Collect(int c) {
  corr_.clear();
  const BasicImage& pc = *model_.photo(c);
  if (!pc.locations) return;
  const int count_c = std::min(std::max(pc.count, 0), pc.locations->height);
  const int t = ws_.param_pair_inlier_num_min;
  for (int u : model_.camera_list) {
    if (u == c) continue;
    const TwoViewMatcher* m = model_.matcher(c, u);
    if (!IsUsablePair(m, t) || m->inlier_matches.height < 2) continue;
    const int* map = u < static_cast<int>(model_.feature_track_map.size()) ? model_.feature_track_map[u] : nullptr;
    if (!map) continue;
    const int count_u = model_.feature_counts[u];
    // Row 0 of inlier_matches holds the features of the lower-indexed image of the pair.
    const int row_c = c < u ? 0 : 1;
    const int n = std::min(m->NF, m->inlier_matches.width);
    for (int k = 0; k < n; ++k) {
      const int h = m->inlier_matches[row_c][k];
      const int g = m->inlier_matches[1 - row_c][k];
      // Match indices outside either image's feature count are skipped instead of read.
      if (h < 0 || g < 0 || h >= count_c || g >= count_u) continue;
      const int v = map[g];
      const float* loc = (*pc.locations)[h];
      float x, y;
      if (v > 0 && v < model_.track_count && model_.track_list[v].state > 0) {
        Model::GetMeasuredPoint(pc, loc[0], loc[1], x, y);
        corr_.add(x, y, model_.track_list[v].position);
      } else if (v < -1 && -v < static_cast<int>(model_.multi_track_list.size())) {
        Model::GetMeasuredPoint(pc, loc[0], loc[1], x, y);
        for (int s : model_.multi_track_list[-v].tracks) {
          if (s > 0 && s < model_.track_count && model_.track_list[s].state >= 1)
            corr_.add(x, y, model_.track_list[s].position);
        }
      }
    }
  }
}

// With shared calibration, one P3P run uses the calibrated focal. Otherwise a first try uses P3P
// with the EXIF focal when that is allowed and enabled, and a second uses RANSAC_P searching focal
// between pose_focal_ratio_min·D and param_pose_estimate_ratio_max·D, where D is the longer image
// side.
int Expansion::EstimatePose(int c, int secondary, int& strong) {
  const long start = _clock();
  BasicImage& photo = *model_.photo(c);
  PMatrix& camera = model_.camera_matrices[c];
  const int n = corr_.size();
  const double D = photo.PhotoINFO::width > photo.PhotoINFO::height ? photo.PhotoINFO::width
                                                                      : photo.PhotoINFO::height;
  const float* calibration = photo.shared_calibration;
  const double f0 = calibration ? calibration[0] : photo.focal_length;
  camera.prior_focal = f0;
  camera.focal = f0;
  // Setting -1 forces EXIF use; otherwise the focal must be trusted and below the max ratio times
  // D. With a ratio of 1.5 and D = 4000, f0 = 5000 qualifies.
  const bool exif = ws_.param_use_exif_focal_length == -1 ||
                    (photo.focal_state == PhotoINFO::FOCAL_TRUSTED && f0 < ws_.param_pose_estimate_ratio_max * D);
  int attempts = calibration ? 1 : 2;
  if (static_cast<int>(mask_.size()) < n) mask_.resize(n);
  const int min_projections = ws_.param_new_cam_projection_min;
  // The pose is estimated relative to the points' mean: the resection's
  // linear steps lose most digits on world coordinates of a few million.
  double origin[3] = {0, 0, 0};
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) origin[k] += corr_.X[3 * i + k] / n;
  // Non-finite mean components are zeroed so the shift cannot spread NaN into every point; with n
  // = 0 the mean stays 0.
  for (double& v : origin)
    if (!std::isfinite(v)) v = 0;
  std::vector<double> local(corr_.X.begin(), corr_.X.begin() + 3 * n);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) local[3 * i + k] -= origin[k];
  int m = 0;
  bool ok = false;
  for (int k = 1; k <= attempts; ++k) {
    double P[3][4];
    bool exif_p3p = false;
    if (calibration) {
      m = SimpleFit::RANSAC_P3P(corr_.x.data(), local.data(), n, P, calibration[0],
                                ws_.GetPoseEstimataionThreshold(calibration[0]), mask_.data(), 0.99f);
    } else if (k == 1 && exif && ws_.param_use_exif_focal_length != 0) {
      exif_p3p = true;
      m = SimpleFit::RANSAC_P3P(corr_.x.data(), local.data(), n, P, f0,
                                ws_.GetPoseEstimataionThreshold(std::max(f0, 0.6 * D)), mask_.data(), 0.99f);
    } else {
      m = SimpleFit::RANSAC_P(corr_.x.data(), local.data(), n, P,
                              ws_.GetPoseEstimataionThreshold(std::max(0.6 * D, f0)), mask_.data(),
                              static_cast<float>(ws_.pose_focal_ratio_min * D),
                              static_cast<float>(ws_.param_pose_estimate_ratio_max * D));
    }
    // Too few inliers moves on to the next attempt; the message appears only on the last one.
    if (m < min_projections) {
      if (k == attempts) GlobalTasks::GlobalPrintFormated("%d: too few projection inliers\r\n", m);
      continue;
    }
    // An EXIF-focal P3P pose with a low inlier share is dropped unless the image is virtual; the
    // second attempt then searches focal freely.
    if (exif_p3p && !ws_.virtual_image_flag && m < n * ws_.param_p3p_inlier_ratio_min) continue;
    // Decomposition fills focal, rotation and center from P in centred coordinates. The center is
    // shifted back to world coordinates and P rebuilt, so the camera projects world points even
    // when the pose is then discarded.
    std::copy(&P[0][0], &P[0][0] + 12, &camera.projection[0][0]);
    const bool plausible = camera.decomposeP2();
    for (int a = 0; a < 3; ++a) camera.center[a] += origin[a];
    Rebuild(camera);
    if (!plausible) continue;
    // A low inlier ratio raises attempts to 2, so a calibrated image also gets a second try, again
    // through P3P since that branch is checked first.
    if (m <= n * ws_.param_pose_inlier_ratio_min) {
      GlobalTasks::GlobalPrintFormated("Estimated Focal Length = [%.0f][%.2f%c][X]???\r\n", camera.focal,
                                       camera.focal / D, WideMark(camera.focal / D));
      attempts = 2;
      continue;
    }
    ok = true;
    break;
  }
  model_.model_info.timers[17] += (_clock() - start) * 1e-6;
  // On failure only the focal is restored to f0; projection and pose keep the last decomposed
  // values.
  if (!ok) {
    camera.prior_focal = f0;
    camera.focal = f0;
    return 0;
  }
  camera.prior_focal = f0;
  if (calibration && ws_.param_projection_distortion == 0) camera.radial_k1 = calibration[4] / (f0 * f0);
  if (exif) GlobalTasks::GlobalPrintFormated("Focal Length in EXIF  [%.3f]\r\n", f0);
  GlobalTasks::GlobalPrintFormated("Estimated Focal Length [%.0f][%.2f%c]\r\n", camera.focal, camera.focal / D,
                                   WideMark(camera.focal / D));
  // Strong means a virtual image, or at least 80% inliers with 3m above secondary. Example: n =
  // 100, m = 85 and secondary = 200 give 850 ≥ 800 and 255 > 200, so the pose is strong.
  strong = ws_.virtual_image_flag || (10 * m >= 8 * n && 3 * m > secondary);
  return 1;
}

Expansion::Outcome Expansion::AddCamera(int c, int strong) {
  NViewMatcher::ModelINFO& info = model_.model_info;
  model_.AddFrameToModelNV(c, 0);
  ws_.SetCurrentImage(c);
  ws_.SignalPaintScene();
  // Takes all cameras but the last, which assumes AddFrameToModelNV appended c at the end.
  const std::vector<int> earlier(model_.camera_list.begin(), model_.camera_list.end() - 1);
  const long add_start = _clock();
  for (int w : earlier) model_.AddMatchFromMatcher(c, w, 0, strong);
  info.timers[15] += (_clock() - add_start) * 1e-6;
  const int s = model_.GetPointsSeenByCamera(c);
  ws_.virtual_image_flag = 0;
  model_.PrintNewTrackStat();
  info.images_since_adjustment += 1;

  // Too few seeded projections reject the image when expansion_patience is below 2: frame removed,
  // candidate mask updated, image marked tried. With more patience only a warning is printed and
  // the image stays.
  if (s < ws_.param_new_cam_projection_min) {
    if (ws_.expansion_patience < 2) {
      GlobalTasks::GlobalPrintFormated("ERROR: too few projections are initiated\r\n");
      model_.RemoveFrameResultEX(c);
      model_.UpdateCandidateMask(c);
      MarkTried(c);
      model_.ResetNewTag();
      ZeroAdded(info);
      return kRejected;
    }
    GlobalTasks::GlobalPrintFormated("WARNING: too few projections are initiated\r\n");
  }

  ws_.SignalPaintScene();
  const double f_before = model_.camera_matrices[c].focal;

  // ---- Schedule
  const int N = model_.camera_count();
  // The full-adjustment interval is param_bundle_full_step percent of max(100, cameras at last
  // full adjustment), capped by bundle_full_step_max. Example: 200 cameras at 20% give 40.
  int step = std::max(100, info.cameras_at_full_adjustment) * ws_.param_bundle_full_step / 100;
  if (ws_.bundle_full_step_max > 0) step = std::min(step, ws_.bundle_full_step_max);
  int k = 0;
  bool run = true;
  // Up to 15 cameras every image gets a full adjustment (k = 0). Beyond that, k cameras are held
  // constant unless a full adjustment is due. Example: N = 40, part size 20 and one image pending
  // give k = 20. Adjustment is skipped when fewer than two cameras would be free, or while fewer
  // than expansion_patience images are pending. With patience 3, k drops to 18 once three are
  // pending.
  if (N > 15) {
    if (!(full_adjust_ && N >= info.cameras_at_full_adjustment + step)) {
      k = std::max(0, N - ws_.param_bundle_part_size + 1 - info.images_since_adjustment);
      if (k + 1 >= N) {
        GlobalTasks::GlobalPrintFormated("SKIP bundle adjustment after adding image\r\n");
        run = false;
      } else if (k > 0 && info.images_since_adjustment < ws_.expansion_patience) {
        GlobalTasks::GlobalPrintFormated("SKIP bundle adjustment and wait for more\r\n");
        run = false;
      }
    }
  } else if (N < 2) {
    GlobalTasks::GlobalPrintFormated("SKIP bundle adjustment after adding image\r\n");
    run = false;
  }
  last_constant_ = k;

  std::vector<int>& counts = ws_.image_model_count;
  if (static_cast<int>(counts.size()) <= c) counts.resize(ws_.image_count(), 0);
  // Without an adjustment the camera is accepted unchecked and counted in image_model_count.
  if (!run) {
    counts[c] += 1;
    added_.push_back(c);
    model_.UpdateCandidateFrom(c);
    return kAdded;
  }

  if (!model_.RunBundleAdjustment(k, 0, 0)) {
    GlobalTasks::GlobalPrintFormated("ERROR: failed to bundle image %s\r\n", model_.photo(c)->getShortName());
    model_.RemoveFrameResultEX(c);
    model_.UpdateCandidateMask(c);
  } else {
    const double f = model_.camera_matrices[c].focal;
    // The focal may change by up to a factor of 2 when the camera sees 49 points or fewer, and by
    // up to 5 otherwise. Example: from 1000 to 2100, a camera with 30 points is removed, while one
    // with 200 points stays.
    if ((s <= 49 && (f > 2 * f_before || f < 0.5 * f_before)) || f < 0.2 * f_before || f > 5 * f_before) {
      GlobalTasks::GlobalPrintFormated("ERROR: [%.3f] --> [%.3f]\r\n", f_before, f);
      model_.RemoveFrameResultEX(c);
      model_.UpdateCandidateMask(c);
      // Lowers the full-adjustment mark by the part size, so the next full adjustment comes
      // sooner.
      if (info.cameras_at_full_adjustment == model_.camera_count())
        info.cameras_at_full_adjustment -= ws_.param_bundle_part_size;
      // The adjustment moved the other free cameras as well.
      model_.RemoveBadCameras(k == 0);
    } else {
      counts[c] += 1;
      model_.RemoveBadTracks(0);
      model_.RemoveBadCameras(k == 0);
      if (model_.HaveFrame(c)) {
        const double r = ws_.param_retriangulate_step;
        // Re-triangulation runs when N exceeds cameras_at_harvest·(1 + r) and by at least two.
        // Example: 100 cameras at last harvest with r = 0.25 needs N above 125.
        if (r > 0 && N > info.cameras_at_harvest * (1 + r) && info.cameras_at_harvest + 1 < N) {
          GlobalTasks::GlobalPrintFormated("\r\n**************************************\r\n");
          ws_.HarvestPointX(&model_, 0);
          info.cameras_at_full_adjustment = model_.camera_count();
        } else if (model_.GetMarginDistortion(c) >= 11) {
          model_.PrintRadialDistortion(c);
          ZeroAdded(info);
          const std::vector<int> others = model_.camera_list;
          for (int w : others)
            if (w != c) model_.AddMatchFromMatcher(c, w, 1, 1);
          model_.PrintNewTrackStat();
          const int saved = ws_.param_bundle_full_iteration;
          ws_.param_bundle_full_iteration = ws_.param_bundle_part_iteration;
          const bool adjusted = info.projections_added > 20 && model_.RunBundleAdjustment(k == 0 ? -2 : k, 0, 0);
          ws_.param_bundle_full_iteration = saved;
          if (adjusted) model_.RemoveBadCameras(k == 0);
        }
      }
    }
  }

  // ---- Closing the iteration
  if (model_.HaveFrame(c)) {
    // A kept camera enters added_, widens the candidate set and updates the baseline; the bounding
    // box is updated only after a full adjustment.
    added_.push_back(c);
    model_.UpdateCandidateFrom(c);
    model_.AdjustBaseLine();
    if (k == 0) model_.UpdateBoundingBox(false);
    GlobalTasks::GlobalPrintFormated("Focal Length : [%.3f]->[%.3f]\r\n", f_before, model_.camera_matrices[c].focal);
    model_.PrintRadialDistortion(c);
    model_.ResetNewTag();
    ZeroAdded(info);
    ws_.SignalPaintScene();
    return kAdded;
  }
  // A camera dropped by adjustment or checks is marked tried so it is not picked again at once.
  MarkTried(c);
  model_.ResetNewTag();
  ZeroAdded(info);
  ws_.SignalPaintScene();
  return kRejected;
}

// Returns −2 to retry, an image index for a virtual image, or −1 to stop, trying in order: un-mark
// tried images that now pair usably with a newly added camera; harvest after growth; clear all
// tried marks up to max(2, patience) times; find a virtual image.
int Expansion::NoCandidate(bool& virtual_image) {
  virtual_image = false;
  const int images = ws_.image_count();
  NViewMatcher::ModelINFO& info = model_.model_info;
  if (rejected_ && !added_.empty()) {
    const int t = ws_.param_pair_inlier_num_min;
    for (int i = 0; i < images && i < static_cast<int>(model_.tried_mask.size()); ++i) {
      if (model_.HaveFrame(i) || model_.tried_mask[i] != 1) continue;
      for (int a : added_) {
        if (model_.HaveFrame(a) && IsUsablePair(ws_.GetMatcher(i, a), t)) {
          model_.tried_mask[i] = 0;
          break;
        }
      }
    }
    added_.clear();
    rejected_ = false;
    return -2;
  }
  const int n = model_.camera_count();
  // Harvest requires more than two new cameras and over 5% growth. Example: 100 at harvest and n =
  // 106 gives 102 < 106 and 106 > 105.
  if (info.cameras_at_harvest + 2 < n && n > 1.05 * info.cameras_at_harvest) {
    GlobalTasks::GlobalPrintFormated("\r\n^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\r\n");
    ws_.HarvestPointX(&model_, 0);
    info.candidate_status.clear();
    ResetTried(model_, images);
    added_.clear();
    return -2;
  }
  if (retries_ < std::max(2, ws_.expansion_patience)) {
    ++retries_;
    info.candidate_status.clear();
    ResetTried(model_, images);
    added_.clear();
    rejected_ = false;
    return -2;
  }
  int image = -1;
  Points<double> image_points, model_points;
  // A virtual image's correspondences are filled here, which is why Run then skips Collect.
  const int found = ws_.FindNextVirtualImage(&model_, image, image_points, model_points);
  if (found > 0 && image >= 0) {
    ws_.virtual_image_flag = 1;
    corr_.clear();
    for (int k = 0; k < found && k < image_points.height && k < model_points.height; ++k)
      corr_.add(static_cast<float>(image_points[k][0]), static_cast<float>(image_points[k][1]), model_points[k]);
    virtual_image = true;
    return image;
  }
  GlobalTasks::GlobalPrintFormated("END: No more images to add [%d projs]\r\n\r\n#############################\r\n", 0);
  return -1;
}

void Expansion::Run() {
  const int images = ws_.image_count();
  if (static_cast<int>(model_.tried_mask.size()) < images) model_.tried_mask.resize(images, 0);
  // Photos added since the model was sized get their camera records.
  if (static_cast<int>(model_.camera_matrices.size()) < images)
    model_.ReallocateModelNV(images, std::max(model_.track_capacity, 1));
  bool duplicates_checked = false;
  std::vector<char> scratch;
  for (;;) {
    ws_.virtual_image_flag = 0;
    int c = image_;
    int secondary = 0;
    bool virtual_image = false;
    if (image_ < 0) {
      // CheckDuplicate is called on each automatic iteration until it returns 1, then no more in
      // this run.
      if (!duplicates_checked) duplicates_checked = model_.CheckDuplicate(ws_.image_model_count) == 1;
      int seen = 0;
      c = model_.GetBestNextImage(scratch, seen, secondary, 1);
      if (c == -1) {
        c = NoCandidate(virtual_image);
        // A harvest can leave the model without cameras.
        if (c == -2 && model_.camera_count() == 0) break;
        if (c == -2) continue;
        if (c == -1) break;
        // Images from NoCandidate carry no secondary count into the strength test.
        secondary = 0;
      }
    }
    // Stops on an invalid index or on an image already in the model.
    if (c < 0 || c >= images || model_.HaveFrame(c)) break;

    if (!virtual_image) {
      const long collect_start = _clock();
      Collect(c);
      model_.model_info.timers[16] += (_clock() - collect_start) * 1e-6;
    }
    const int n = corr_.size();
    Outcome outcome = kRejected;
    // At or below the minimum, the image is marked tried without a pose attempt.
    if (n <= ws_.param_new_cam_projection_min) {
      MarkTried(c);
    } else {
      const int held = c < static_cast<int>(ws_.image_model_count.size()) ? ws_.image_model_count[c] : 0;
      // '+' marks an image already counted in some model by image_model_count.
      GlobalTasks::GlobalPrintFormated("\r\n#############################\r\n%c%d: [%s] sees %d (+%d) 3D points\r\n",
                                       held > 0 ? '+' : '#', model_.camera_count() + 1,
                                       model_.photo(c)->getShortName(), n, secondary);
      int strong = 0;
      if (!EstimatePose(c, secondary, strong)) {
        MarkTried(c);
      } else {
        outcome = AddCamera(c, strong);
      }
    }
    ws_.virtual_image_flag = 0;
    ws_.last_expansion_step = {c, n, outcome == kAdded && model_.HaveFrame(c)};
    if (outcome == kRejected) rejected_ = true;
    // A single-image run ends after one try, and so does any run that left the model empty.
    if (image_ >= 0 || model_.camera_count() == 0) break;
    if (GlobalTasks::__TerminateFlag) break;
  }
  Close();
}

void Expansion::Close() {
  NViewMatcher::ModelINFO& info = model_.model_info;
  // A single-image run only finalizes the bounding box, keeping tried marks and statistics for the
  // caller.
  if (image_ >= 0) {
    model_.UpdateBoundingBox(true);
    return;
  }
  model_.tried_mask.assign(ws_.image_count(), 0);
  model_.RemoveConflictingTracks();
  // A partial last adjustment leaves the bounding box unfinalized, so it is updated here.
  if (last_constant_ > 0) {
    model_.UpdateBoundingBox(true);
    model_.SaveTimeRecordEX();
  }
  if (ws_.print_bundle_statistics && model_.camera_count() > 50) {
    PrintTable(info.statistics_full, 0);
    PrintTable(info.statistics_harvest, 1);
    PrintTable(info.statistics_partial, 2);
    info.PrintBundleTiming();
  }
  fflush(stdout);
}

}  // namespace

void NViewMatcher::ExpandModelNV(ModelNV* model, int full_adjust, int image) {
  // Nothing happens when the model is null, has fewer than two cameras, already holds as many
  // cameras as there are images, or when image is past the last index.
  if (!model || model->camera_count() < 2 || model->camera_count() >= image_count()) return;
  if (image >= image_count()) return;
  // Only automatic runs reset timers, statistics and candidate state; single-image runs accumulate
  // into the current figures.
  if (image < 0) {
    ModelINFO& info = model->model_info;
    std::fill(info.timers, info.timers + ModelINFO::kTimerCount, 0.0);
    info.run_start_time = _clock();
    info.timing_rows.clear();
    info.statistics_full.clear();
    info.statistics_harvest.clear();
    info.statistics_partial.clear();
    info.images_since_adjustment = 0;
    info.ReleaseCandidateMasks();
    info.candidate_masks.clear();
    info.candidate_status.clear();
  }
  Expansion(*this, *model, full_adjust, image).Run();
}

// ---- Operations nothing calls

bool NViewMatcher::GenerateTripletModel(int triplet[3], ModelNV& model, int full_adjust, int) {
  const int pairs[3][2] = {{triplet[0], triplet[1]}, {triplet[0], triplet[2]}, {triplet[1], triplet[2]}};
  TwoViewMatcher* m[3];
  for (int k = 0; k < 3; ++k) {
    m[k] = GetMatcher(pairs[k][0], pairs[k][1]);
    if (!m[k]) return false;
  }
  int score[3];
  for (int k = 0; k < 3; ++k) {
    score[k] = 0;
    // A pair is scored only when NE is under 90% of NM. The score is then zeroed for pure
    // translation or an epipole not below epipole_limit.
    if (m[k]->NE * 10 < m[k]->NM * 9) score[k] = GetMatcherInitializationScore(m[k]->NF, m[k]->NE, m[k]->NH, m[k]->AA);
    if (score[k] > 0) {
      double epipole = 0, ratio = 0;
      m[k]->CheckEssentialMatrix(epipole, ratio);
      if (m[k]->IsPureTranslation(pure_translation_bound) || !(epipole < epipole_limit)) score[k] = 0;
    }
  }
  // At least one pair holding triplet[0] must score, or no model is built.
  if (score[0] <= 0 && score[1] <= 0) return false;
  // Pair 2 wins only when strictly above both others; otherwise pair 1 needs to beat pair 0.
  const int best = score[2] > std::max(score[0], score[1]) ? 2 : (score[1] > score[0] ? 1 : 0);
  const int a = std::min(pairs[best][0], pairs[best][1]), b = std::max(pairs[best][0], pairs[best][1]);
  // The third image is the triplet sum minus the chosen pair. Example: {4, 7, 9} with pair (7, 9)
  // gives 4.
  int third = triplet[0] + triplet[1] + triplet[2] - pairs[best][0] - pairs[best][1];
  model.ResetModelNV();
  model.ReallocateModelNV(image_count(), std::max(getMaxTrack(), 1));
  if (!model.InitializeWithTwo(a, b, 1)) return false;
  const int projections = model.projection_count;
  // As for a first pair: the focal rule only.
  if (full_adjust && model.RunBundleAdjustment(0, 0, 0)) model.RemoveBadCameras(false);
  model.tried_mask.assign(image_count(), 0);
  ExpandModelNV(&model, full_adjust, third);
  // Success needs the third camera added and projections grown past 1.5 times the two-view count.
  return model.camera_count() == 3 && model.projection_count > 1.5 * projections;
}

void Model::CompareFocalLengths(std::vector<int>& images, std::vector<float>& focal_a,
                                std::vector<float>& focal_b) {
  // Only entries present in all three vectors take part.
  const size_t n = std::min(images.size(), std::min(focal_a.size(), focal_b.size()));
  double sum[3] = {0, 0, 0}, worst[3] = {0, 0, 0};
  int compared = 0;
  for (int image : camera_list) {
    int count = 0;
    double a = 0, b = 0;
    for (size_t k = 0; k < n; ++k) {
      if (images[k] != image) continue;
      ++count;
      a += focal_a[k];
      b += focal_b[k];
    }
    if (count == 0) continue;
    a /= count;
    b /= count;
    const double photo_focal = photo(image)->GetFocalLength();
    const double f = camera_matrices[image].focal;
    GlobalTasks::GlobalPrintFormated("%02d [%02d]: %.0f -> %.0f ->%.0f | %.0f\r\n", image, count, photo_focal, a, b,
                                     f);
    // Errors are relative to the model's focal. Example: photo 1200, a 1100, b 1050 and f 1000
    // give 0.2, 0.1 and 0.05.
    const double errors[3] = {std::fabs(photo_focal - f) / f, std::fabs(a - f) / f, std::fabs(b - f) / f};
    for (int k = 0; k < 3; ++k) {
      sum[k] += errors[k];
      worst[k] = std::max(worst[k], errors[k]);
    }
    ++compared;
  }
  // Nothing is printed when no model camera appears in images.
  if (compared == 0) return;
  GlobalTasks::GlobalPrintFormated("MAE [%.2f -> %.4f -> %f]\r\nMAX [%.2f -> %.4f -> %f]\r\n", sum[0] / compared,
                                   sum[1] / compared, sum[2] / compared, worst[0], worst[1], worst[2]);
}
