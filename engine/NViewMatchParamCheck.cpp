// Range checks of the settings read from nv.ini: a count below zero, a mode
// the program does not have, a thread number no machine runs, or a
// threshold, ratio or angle outside what it can mean would otherwise be
// taken as it is and fail far from its cause. Values a setting gives a
// meaning of its own (0 for "off", the detector's negative modes) pass.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "engine/NViewMatchParam.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"

namespace {

struct IntRange {
  const char* key;
  int* value;
  int low, high;
  int below, above;  // used instead of a value under low or over high
  const char* meaning;
};

void Check(const IntRange& r) {
  const int v = *r.value;
  if (v >= r.low && v <= r.high) return;
  const int used = v < r.low ? r.below : r.above;
  GlobalTasks::GlobalPrintFormated("WARNING: nv.ini: %s %d is out of range (%s); %d is used\r\n", r.key, v, r.meaning,
                                   used);
  *r.value = used;
}

// A number whose meaning bounds it: a ratio, a threshold, a share. `low`
// itself is allowed only when `low_open` is false.
template <typename T>
struct NumberRange {
  const char* key;
  T* value;
  double low, high;
  bool low_open;
  T fallback;
  const char* meaning;
};

template <typename T>
bool Check(const NumberRange<T>& r) {
  const double v = *r.value;
  if ((r.low_open ? v > r.low : v >= r.low) && v <= r.high) return false;
  GlobalTasks::GlobalPrintFormated("WARNING: nv.ini: %s %g is out of range (%s); %g is used\r\n", r.key, v, r.meaning,
                                   double(r.fallback));
  *r.value = r.fallback;
  return true;
}

constexpr double kHuge = std::numeric_limits<double>::max();

}  // namespace

void NViewMatchParam::CheckParamRanges(const std::vector<AngleRead>& angles) {
  const long cores_long = GlobalUtil::GetNumberofComputeCores();
  const int cores = cores_long < 1 ? 1 : cores_long > 4096 ? 4096 : int(cores_long);
  const std::string threads = "0 to the " + std::to_string(cores) + " cores, 0 for one per core";
  const std::string matchers = "0 to the " + std::to_string(cores) + " cores";
  const IntRange ranges[] = {
      {"param_match_block_size", &param_match_block_size, 0, INT_MAX, 1000, INT_MAX,
       "photos a block, 0 for no blocks"},
      {"param_preemptive_switch", &param_preemptive_switch, 0, INT_MAX, 1000, INT_MAX, "a number of photos"},
      {"param_visual_data_budget", &param_visual_data_budget, 0, INT_MAX, 500, INT_MAX, "a number of photos"},
      {"param_bundle_part_size", &param_bundle_part_size, 1, INT_MAX, 20, INT_MAX, "a number of cameras"},
      {"param_cmvs_max_images", &param_cmvs_max_images, 1, INT_MAX, 50, INT_MAX, "a number of photos"},
      {"param_pmvs_max_cpus", &param_pmvs_max_cpus, 0, cores, 0, cores, threads.c_str()},
      {"param_undistortion_thread_num", &param_undistortion_thread_num, 0, cores, 0, cores, threads.c_str()},
      // -2 and -1 are the switch's release command and the remote detector.
      {"param_use_brinvex", &GlobalConfig::param_use_brinvex, -2, 3, 1, 1, "detector -2 to 3"},
      {"param_cpu_siftmatch_num_thread", &GlobalConfig::param_cpu_siftmatch_num_thread, 0, cores, 2, cores,
       matchers.c_str()},
      {"param_pair_inlier_num_min", &param_pair_inlier_num_min, 0, INT_MAX, 15, INT_MAX, "a number of matches"},
      {"param_bundle_full_iteration", &param_bundle_full_iteration, 0, INT_MAX, 100, INT_MAX,
       "a number of iterations"},
      {"param_bundle_part_iteration", &param_bundle_part_iteration, 0, INT_MAX, 5, INT_MAX, "a number of iterations"},
      {"param_model_merge_min_matches", &param_model_merge_min_matches, 0, INT_MAX, 100, INT_MAX,
       "a number of points"},
      {"param_init_inlier_min", &param_init_inlier_min, 0, INT_MAX, 30, INT_MAX, "a number of matches"},
      {"param_new_cam_projection_min", &param_new_cam_projection_min, 0, INT_MAX, 20, INT_MAX, "a number of points"},
      {"param_image_reuse_max", &param_image_reuse_max, 0, INT_MAX, 10, INT_MAX, "a number of photos"},
      {"param_merge_inlier_threshold", &param_merge_inlier_threshold, 0, INT_MAX, 100, INT_MAX, "a number of points"},
      {"param_merge_point_min_image", &param_merge_point_min_image, 0, INT_MAX, 3, INT_MAX, "a number of photos"},
      {"param_preemptive_min", &param_preemptive_min, 0, INT_MAX, 4, INT_MAX, "a number of matches"},
      {"param_preemptive_size", &param_preemptive_size, 1, INT_MAX, 100, INT_MAX, "a number of features, at least 1"},
  };
  for (const IntRange& r : ranges) Check(r);
  GlobalConfig::param_siftmatch_sub = std::max(1, param_preemptive_size);

  const char* const squared = "squared pixels above 0";
  const NumberRange<double> doubles[] = {
      {"param_pose_estimate_threshold", &param_pose_estimate_threshold, 0, kHuge, true, 64, squared},
      {"param_pose_estimate_ratio_max", &param_pose_estimate_ratio_max, 0, kHuge, true, 10, "a focal ratio above 0"},
      {"param_p3p_inlier_ratio_min", &param_p3p_inlier_ratio_min, 0, 1, false, 0.4, "a share 0 to 1"},
      {"param_pose_inlier_ratio_min", &param_pose_inlier_ratio_min, 0, 1, false, 0.2, "a share 0 to 1"},
      {"param_merge_track_threshold", &param_merge_track_threshold, 0, kHuge, false, 32,
       "squared pixels, 0 for param_projection_threshold"},
      {"param_projection_threshold", &param_projection_threshold, 0, kHuge, true, 320, squared},
      {"param_track_threshold", &param_track_threshold, 0, kHuge, true, 8, squared},
      {"param_new_track_threshold", &param_new_track_threshold, 0, kHuge, true, 320, squared},
      {"param_retriangulate_threshold", &param_retriangulate_threshold, 0, kHuge, true, 3200, squared},
      {"param_retriangulate_step", &param_retriangulate_step, 0, kHuge, false, 0.25,
       "a share of the cameras, 0 or more"},
      {"param_init_h_ratio_max", &param_init_h_ratio_max, 0, kHuge, false, 0.4, "a ratio, 0 or more"},
      {"param_init_angle_min", &param_init_angle_min, 0, 180, false, 2, "degrees 0 to 180"},
      {"param_merge_proj_threshold", &param_merge_proj_threshold, 0, kHuge, true, 1600, squared},
      {"param_bundle_stop_mse", &param_bundle_stop_mse, 0, kHuge, false, 0.25, "squared pixels, 0 or more"},
      {"param_pair_gps_threshold", &param_pair_gps_threshold, 0, kHuge, false, 0, "metres, 0 for off"},
      {"param_gps_variance", &param_gps_variance, 0, kHuge, true, 10, "square metres above 0"},
  };
  for (const NumberRange<double>& r : doubles) Check(r);

  const NumberRange<float> floats[] = {
      {"param_default_focal_ratio", &param_default_focal_ratio, 0, kHuge, true, 1.2f, "a focal ratio above 0"},
      {"param_sift_max_dist", &GlobalConfig::param_sift_max_dist, 0, kHuge, true, 0.7f, "a distance above 0"},
      {"param_sift_max_dist_ratio", &GlobalConfig::param_sift_max_dist_ratio, 0, 1, true, 0.8f,
       "a ratio above 0, at most 1"},
      {"param_ransac_f_threshold", &GlobalConfig::param_ransac_f_threshold, 0, kHuge, true, 2.0f, "pixels above 0"},
      {"param_ransac_h_threshold", &GlobalConfig::param_ransac_h_threshold, 0, kHuge, true, 4.0f, "pixels above 0"},
  };
  for (const NumberRange<float>& r : floats) Check(r);
  default_focal_ratio = param_default_focal_ratio;

  // Minimum angles between rays, and the forward-motion bound, as cosines.
  for (size_t k = 0; k < angles.size(); ++k) {
    const AngleRead& a = angles[k];
    // A key given twice holds its last value.
    bool later = false;
    for (size_t j = k + 1; j < angles.size(); ++j) later = later || strcmp(angles[j].key, a.key) == 0;
    if (later || (a.degrees >= 0 && a.degrees <= 90)) continue;
    const bool forward = strcmp(a.key, "param_forward_motion_threshold") == 0;
    const double fallback = forward || strcmp(a.key, "param_triangle_angle_min") == 0 ? 2 : 4;
    GlobalTasks::GlobalPrintFormated("WARNING: nv.ini: %s %g is out of range (degrees 0 to 90); %g is used\r\n", a.key,
                                     a.degrees, fallback);
    const double c = cos(fallback * M_PI / 180.0);
    if (forward) param_forward_motion_threshold = c;
    else if (strcmp(a.key, "param_triangle_angle_min") == 0) param_triangle_angle_min = c * c;
    else param_triangle_angle_min_new = c * c;
  }
}
