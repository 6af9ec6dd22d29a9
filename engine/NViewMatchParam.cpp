/*
 * Sets the defaults of the n-view reconstruction parameters and holds the checks that read them.
 * These checks score a candidate initial pair, scale the pose threshold with focal length, test a
 * new two-view track, and parse a shared calibration text. ParseCalibrationString clears the
 * calibration fields and refills them from the text. ApplySharedCalibration then gives every photo
 * a pointer to that array and fixes calibration, or, when no valid calibration is held, detaches
 * the photos. A new calibration text therefore takes effect only when it is parsed before
 * ApplySharedCalibration runs.
 */
#include "engine/NViewMatchParam.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/GlobalTasks.h"
#include "foundation/PhotoINFO.h"
#include "geometry/PMatrix.h"

namespace {

double CosDeg(double degrees) { return cos(degrees * M_PI / 180.0); }

double Dot3(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Returns the offset of X from the camera centre projected on the third rotation row. The caller
// treats a positive value as in front of the camera.
double Depth(const PMatrix& p, const double X[3]) {
  const double d[3] = {X[0] - p.center[0], X[1] - p.center[1], X[2] - p.center[2]};
  return Dot3(d, p.rotation[2]);
}

// X is projected through the 3x4 matrix and divided by w. When w is zero the result is inf or NaN,
// which the caller's negated comparison rejects.
double SquaredReprojection(const PMatrix& p, const double X[3], const double x[2]) {
  const double* r = p.projection[2];
  const double w = r[0] * X[0] + r[1] * X[1] + r[2] * X[2] + r[3];
  const double* r0 = p.projection[0];
  const double* r1 = p.projection[1];
  const double u = (r0[0] * X[0] + r0[1] * X[1] + r0[2] * X[2] + r0[3]) / w;
  const double v = (r1[0] * X[0] + r1[1] * X[1] + r1[2] * X[2] + r1[3]) / w;
  return (u - x[0]) * (u - x[0]) + (v - x[1]) * (v - x[1]);
}

}  // namespace

NViewMatchParam::NViewMatchParam() {
  // The angle limits are stored as squared cosines, to be compared with the squared cosine in
  // IsGoodNewTrack. cos 4° ≈ 0.99756, which squares to ≈ 0.99513.
  const double cos4 = CosDeg(4.0), cos2 = CosDeg(2.0);
  param_remove_unstable_tracks = true;
  param_triangle_angle_min_new = cos4 * cos4;
  param_triangle_angle_min = cos2 * cos2;
  param_pose_estimate_threshold = 64.0;
  param_pose_estimate_ratio_max = 10.0;
  pose_focal_ratio_min = 0.1f;
  param_pose_estimate_adaptive = true;
  param_p3p_inlier_ratio_min = 0.4;
  param_pose_inlier_ratio_min = 0.2;
  focal_ratio_max = 20.0;
  param_default_focal_ratio = 1.2f;
  default_focal_ratio = 1.2f;
  param_use_exif_focal_length = 1;
  param_flip_negative_depth = 0;
  param_merge_tracks = true;
  param_merge_track_threshold = 32.0;
  param_mark_conflicting_tracks = true;
  param_projection_threshold = 320.0;
  param_track_threshold = 8.0;
  param_new_track_threshold = 320.0;
  param_retriangulate_threshold = 3200.0;
  param_pair_inlier_num_min = 15;
  param_retriangulate_step = 0.25;
  count_small_angle_pairs = 0;
  virtual_projection = 0;
  virtual_image_flag = 0;
  param_radial_distortion = 1;
  param_projection_distortion = 0;
  param_bundle_full_iteration = 100;
  param_bundle_full_step = 5;
  bundle_full_step_max = 0;
  param_bundle_part_size = 20;
  expansion_patience = 1;
  sort_keep_count = 0;
  param_bundle_part_iteration = 5;
  param_zrk_prefer_gpu = 1;
  param_zrk_use_schur = 0;
  param_cmvs_max_images = 50;
  param_pmvs_max_cpus = 0;
  param_pmvs_min_image = 3;
  param_pmvs_level = 1;
  param_pmvs_csize = 2;
  param_pmvs_wsize = 7;
  param_pmvs_threshold = 0.7f;
  param_pmvs_max_angle = 10.0f;
  param_model_auto_saving = false;
  param_model_merge_min_matches = 100;
  param_undistortion_thread_num = 0;
  skip_existing_undistorted = 0;
  param_init_h_ratio_max = 0.4;
  param_init_inlier_min = 30;
  param_init_angle_min = 2.0;
  param_new_cam_projection_min = 20;
  multi_threaded_match = 2;
  param_search_multiple_models = 1;
  param_image_reuse_max = 10;
  param_aggressive_triangulation = 0;
  param_merge_inlier_threshold = 100;
  param_merge_point_min_image = 3;
  param_merge_proj_threshold = 1600.0;
  file_title_as_identifier = 0;
  param_less_visualization_data = 0;
  experiment_flag = 0;
  discard_low_pairs = 0;
  match_record_switch = 1;
  check_nvm_consistency = 1;
  top_match_count = 15;
  candidate_cache = 0;
  incremental_candidates = 1;
  param_visual_data_budget = 500;
  param_enable_huge_texture = 0;
  image_add_mode = 1;
  nvm_match_loading = 1;
  match_skip_state = 0;
  // Unlike the triangle limits, this is the plain cosine of 2°, not its square.
  param_forward_motion_threshold = cos2;
  epipole_limit = 0.95;
  pure_translation_bound = 0.99;
  param_bundle_stop_mse = 0.25;
  reserved_float = 2.0f;
  param_pair_gps_threshold = 0.0;
  gps_same_place = 0.1;
  param_gps_variance = 10.0;
  param_gps_ignore_exif_altitude = 1;
  param_write_transformation_to_aln = 0;
  sequence_window = 0;
  match_range_a = 0;
  match_range_b = 0;
  param_match_block_size = 1000;
  reserved_int_a = -1;
  match_load_threads = 0;
  print_bundle_statistics = 0;
  param_harvest_delay = 0;
  reserved_int_b = 0;
  use_preemptive_matching = 0;
  param_preemptive_min = 4;
  param_preemptive_size = 100;
  param_preemptive_switch = 1000;
  param_write_ascii_ply = 0;
  param_write_cameras_in_ply = 0;
  fixed_calibration = 0;
  common_calibration = 0;
  memset(calibration, 0, sizeof(calibration));
  calibration_spare_text[0] = 0;
  calibration_text[0] = 0;
  calibration_valid = 0;
  calibration_invalid = 0;
  bundle_time_total = bundle_time_full = solver_time_total = solver_time_full = 0.0f;
  // Computed by the workspace; zero keeps a premature read harmless.
  match_size_mb = 0;
  loaded_match_records = 0;
  gps_spread = 0.0;
}

// Returns -1 to reject a pair, and otherwise uses the inlier count ne as the score. With the
// defaults, nf=100 and nh=50 is rejected because 50 > 40. nf=100, nh=30, ne=40 and an angle of 3
// scores 40.
int NViewMatchParam::GetMatcherInitializationScore(int nf, int ne, int nh, double angle) const {
  if (ne < param_init_inlier_min) return -1;
  if (angle < param_init_angle_min) return -1;
  if (nh > nf * param_init_h_ratio_max) return -1;
  return ne;
}

// Examples with the default 64: focal 1000 gives scale 0.5 and a threshold of 32. Focal 2000 gives
// 2 and 128. Focal 4000 gives 8, capped to 4, and 256. Focal 100 gives 0.32, which is raised to 8.
double NViewMatchParam::GetPoseEstimataionThreshold(double focal) const {
  if (focal == 0 || !param_pose_estimate_adaptive) return param_pose_estimate_threshold;
  // Longer focal lengths see the same pixel noise as a smaller angle, so
  // they get more room, within [8, 4 x threshold].
  const double scale = std::min(4.0, focal * focal / 2000000.0);
  return std::max(8.0, scale * param_pose_estimate_threshold);
}

int NViewMatchParam::IsGoodNewTrack(const PMatrix& p1, const PMatrix& p2, const double x1[2], const double x2[2],
                                    double X[3]) const {
  const bool front1 = Depth(p1, X) > 0, front2 = Depth(p2, X) > 0;
  bool flipped = false;
  if (!front1 || !front2) {
    // A point in front of only one camera is always rejected. Flipping is tried only when the
    // point is behind both cameras and the option is on.
    if (!param_flip_negative_depth || front1 || front2) return 0;
    // Behind both cameras: mirror through the midpoint of the centres and
    // push it ten times as far out.
    for (int k = 0; k < 3; ++k) X[k] = 5.5 * (p1.center[k] + p2.center[k]) - 10.0 * X[k];
    if (!(Depth(p1, X) > 0 && Depth(p2, X) > 0)) return 0;
    flipped = true;
  }
  // When virtual_image_flag is set, the reprojection test is skipped and even a flipped point goes
  // on to the angle test.
  if (!virtual_image_flag) {
    const double error = SquaredReprojection(p1, X, x1) + SquaredReprojection(p2, X, x2);
    // The negated comparison also rejects a NaN error. With the default 320, the two squared
    // errors must sum to less than 640.
    if (!(error < 2.0 * param_new_track_threshold)) return 0;
    // A flipped point that passes reprojection is accepted without the angle test.
    if (flipped) return 1;
  }
  const double a[3] = {X[0] - p1.center[0], X[1] - p1.center[1], X[2] - p1.center[2]};
  const double b[3] = {X[0] - p2.center[0], X[1] - p2.center[1], X[2] - p2.center[2]};
  const double ab = Dot3(a, b);
  // Squared cosine of the angle at the point; obtuse angles count as 0.
  const double c = ab < 0 ? 0.0 : ab * ab / (Dot3(a, a) * Dot3(b, b));
  // A squared cosine below that of 4° means the rays meet at more than 4°. Obtuse angles count as
  // 0 and are always accepted.
  return c < param_triangle_angle_min_new ? 1 : 0;
}

// Accepts "K=" or "k=" followed by comma-separated values, or plain values separated by spaces. k
// is zeroed first and is filled whenever at least four numbers are read, even if the values are
// then refused. The function returns 1 only when the first four lie in (0,
// kLargestCalibrationPixels] and the fifth is within ±kLargestRadialDistortion.
int NViewMatchParam::ReadUsableCalibration(const char* text, float k[5]) {
  for (int i = 0; i < 5; ++i) k[i] = 0;
  if (text == nullptr) return 0;
  float v[5] = {0, 0, 0, 0, 0};
  int n;
  if ((text[0] == 'K' || text[0] == 'k') && text[1] == '=') {
    n = sscanf(text + 2, "%f,%f,%f,%f,%f", &v[0], &v[1], &v[2], &v[3], &v[4]);
  } else {
    n = sscanf(text, "%f %f %f %f %f", &v[0], &v[1], &v[2], &v[3], &v[4]);
  }
  // Example: "1200 0 640 1200 480" gives k = 1200, 640, 1200, 480 with a distortion of 0.
  if (n == 5 && v[1] == 0) {
    // The top row of K (fx, 0, cx) followed by fy and cy.
    k[0] = v[0], k[1] = v[2], k[2] = v[3], k[3] = v[4];
  } else if (n >= 4) {
    // Otherwise the order is fx cx fy cy, with an optional distortion. With four values the
    // distortion stays 0.
    k[0] = v[0], k[1] = v[1], k[2] = v[2], k[3] = v[3];
    if (n == 5) k[4] = v[4];
  }
  // sscanf returns EOF, which is negative, for an empty text, so that case also ends here.
  if (n < 4) return 0;
  // Beyond these bounds the adjustment's arithmetic overflows and every
  // camera of the model is lost; NaN fails every comparison.
  for (int i = 0; i < 4; ++i) {
    if (!(k[i] > 0 && k[i] <= kLargestCalibrationPixels)) return 0;
  }
  return std::fabs(k[4]) <= kLargestRadialDistortion ? 1 : 0;
}

int NViewMatchParam::ParseCalibrationString(const char* text) {
  memset(calibration, 0, sizeof(calibration));
  calibration_spare_text[0] = 0;
  calibration_text[0] = 0;
  calibration_valid = 0;
  calibration_invalid = 0;
  // Null or empty text returns 0 without setting calibration_invalid. "No calibration" therefore
  // stays distinct from "bad calibration", while any earlier value is still cleared.
  if (text == nullptr || text[0] == 0) return 0;

  float k[5];
  const int usable = ReadUsableCalibration(text, k);
  // The text is compared later to tell whether the calibration changed, so
  // one that does not fit is refused rather than cut.
  const bool fits = strlen(text) < sizeof(calibration_text);
  if (usable && fits) {
    memcpy(calibration, k, sizeof(calibration));
    memcpy(calibration_text, text, strlen(text) + 1);
    calibration_valid = 1;
    GlobalTasks::GlobalPrintFormated("fx = %f, cx = %f\r\nfy = %f, cy = %f\r\nradial_distortion = %f\r\n", k[0],
                                     k[1], k[2], k[3], k[4]);
    return 1;
  }
  calibration_invalid = 1;
  GlobalTasks::GlobalPrintFormated("ERROR: invalid calibration was specified\r\n");
  return 0;
}

// Photos receive a pointer to this object's calibration array, not a copy. The object must
// therefore outlive them, and a later parse changes what they read. Null photo entries are
// skipped.
void NViewMatchParam::ApplySharedCalibration(const std::vector<PhotoINFO*>& photos) {
  if (calibration_valid) {
    for (PhotoINFO* photo : photos) {
      if (photo) photo->shared_calibration = calibration;
    }
    fixed_calibration = 1;
    param_projection_distortion = 0;
  } else {
    // Without a valid calibration, each photo's shared pointer is cleared and
    // UpdateFocalLengthEXIF is run on it. Fixed calibration is then turned off.
    for (PhotoINFO* photo : photos) {
      if (!photo) continue;
      photo->shared_calibration = nullptr;
      photo->UpdateFocalLengthEXIF();
    }
    fixed_calibration = 0;
  }
}
