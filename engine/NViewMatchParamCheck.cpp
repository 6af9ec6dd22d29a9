// Range checks of the settings read from nv.ini. A value that can mean
// nothing (a negative squared distance, a mode the program does not have)
// would otherwise be taken as it is and fail far from its cause: it is
// named and replaced. A value the setting's users give a meaning of their
// own (a least count below 0, a ratio that lets everything pass, 0 for
// "off") is kept; where it is read as another value a NOTE says so.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "engine/NViewMatchParam.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"

namespace {

// What a value past one end of a range becomes.
template <typename T>
struct Past {
  // Check picks its message and whether it stores by this kind. Only kReplaced prints a WARNING;
  // the other three print a NOTE. Only kReplaced and kReadAs overwrite the setting.
  enum Kind {
    kReplaced,    // named with a WARNING; `used` takes its place
    kReadAs,      // its users read it as `used`, which is stored
    kReadAsKept,  // its users read it as `used` themselves; it stays
    kKept,        // it stays; the NOTE says what it does
  };
  Kind kind;
  // For kKept this is T(). Check formats it but never prints or stores it.
  T used;
  const char* why;  // the NOTE's reason, for all but kReplaced
};

// Shorthands that let each table row state each of its two ends in one call. Replaced carries no
// reason because its WARNING prints the row's meaning instead.
template <typename T>
Past<T> Replaced(T used) {
  return {Past<T>::kReplaced, used, nullptr};
}
template <typename T>
Past<T> ReadAs(T used, const char* why) {
  return {Past<T>::kReadAs, used, why};
}
template <typename T>
Past<T> ReadAsKept(T used, const char* why) {
  return {Past<T>::kReadAsKept, used, why};
}
template <typename T>
Past<T> Kept(const char* why) {
  return {Past<T>::kKept, T(), why};
}

// One row of a check table. The bounds are doubles so that int, float and double rows share them.
// high is always inclusive; low is inclusive only while low_open is false, so a row with low 0 and
// low_open set refuses 0 itself. value points at the record member or GlobalConfig setting that
// Check may overwrite.
template <typename T>
struct Range {
  const char* key;
  T* value;
  double low, high;
  bool low_open;  // `low` itself lies outside
  Past<T> below, above;
  const char* meaning;  // what the setting holds, for the WARNING
};

template <typename T>
std::string Number(T v) {
  char text[64];
  if (std::is_integral<T>::value) snprintf(text, sizeof(text), "%lld", static_cast<long long>(v));
  else snprintf(text, sizeof(text), "%g", static_cast<double>(v));
  return text;
}

template <typename T>
void Check(const Range<T>& r) {
  const T v = *r.value;
  const double d = static_cast<double>(v);
  // A NaN fails both comparisons, so it counts as below the range and takes the row's `below`
  // treatment; a NaN param_gps_variance, for example, becomes 10.
  const bool under = r.low_open ? !(d > r.low) : !(d >= r.low);
  // An infinite float or double is above even kHuge and takes the row's `above` treatment, for
  // example FLT_MAX for param_ransac_f_threshold.
  if (!under && d <= r.high) return;
  const Past<T>& past = under ? r.below : r.above;
  const std::string given = Number(v), used = Number(past.used);
  switch (past.kind) {
    case Past<T>::kReplaced:
      GlobalTasks::GlobalPrintFormated("WARNING: nv.ini: %s %s is out of range (%s); %s is used\r\n", r.key,
                                       given.c_str(), r.meaning, used.c_str());
      *r.value = past.used;
      break;
    case Past<T>::kReadAs:
    case Past<T>::kReadAsKept:
      GlobalTasks::GlobalPrintFormated("NOTE: nv.ini: %s %s is read as %s (%s)\r\n", r.key, given.c_str(),
                                       used.c_str(), past.why);
      // kReadAsKept leaves the file's value in place because the setting's users apply that
      // reading themselves. kReadAs stores the value named in the NOTE.
      if (past.kind == Past<T>::kReadAs) *r.value = past.used;
      break;
    case Past<T>::kKept:
      GlobalTasks::GlobalPrintFormated("NOTE: nv.ini: %s %s: %s\r\n", r.key, given.c_str(), past.why);
      break;
  }
}

// Upper end of the unbounded double and float rows. Int rows use INT_MAX instead, which converts
// to double exactly.
constexpr double kHuge = std::numeric_limits<double>::max();

}  // namespace

// Runs once the file's values are in the record and in GlobalConfig, and changes only memory,
// printing one line for each value outside its row. Rows are checked in table order (ints,
// doubles, floats, then angles), each on its own.
void NViewMatchParam::CheckParamRanges(const std::vector<AngleRead>& angles) {
  const long cores_long = GlobalUtil::GetNumberofComputeCores();
  // The core count is the top of the thread ranges. It is held to 1..4096, so a query that returns
  // 0 or less still gives 1 as the largest thread count.
  const int cores = cores_long < 1 ? 1 : cores_long > 4096 ? 4096 : int(cores_long);
  const double most_threads = cores;
  // These strings are built before the table and live to the end of the function, because the rows
  // keep only their c_str() pointers.
  const std::string threads = "0 to the " + std::to_string(cores) + " cores, 0 for one per core";
  const std::string matchers = "0 to the " + std::to_string(cores) + " cores";
  const std::string one_per_core = "one thread for each of the " + std::to_string(cores) + " cores";
  const char* const per_core = "0 or less gives one thread per core";
  const char* const least_count = "a least number: every count reaches 0";
  using I = Range<int>;
  // Worked cases on 8 cores: param_pmvs_max_cpus 12 is replaced by 8 with a WARNING.
  // param_undistortion_thread_num 12 gets a NOTE that it is read as 8 and stays 12.
  // param_init_inlier_min -5 gets a NOTE and is stored as 0. param_bundle_part_size 0 is replaced
  // by 20.
  const I ints[] = {
      {"param_match_block_size", &param_match_block_size, 0, INT_MAX, false, Replaced<int>(1000),
       Replaced<int>(INT_MAX), "photos a block, 0 for no blocks"},
      {"param_preemptive_switch", &param_preemptive_switch, 0, INT_MAX, false,
       ReadAs<int>(0, "preemptive matching, when on, applies to any number of photos"), Replaced<int>(INT_MAX),
       "a number of photos"},
      {"param_visual_data_budget", &param_visual_data_budget, 0, INT_MAX, false,
       ReadAs<int>(0, "no photo gets its pixels and thumbnail ahead of its view"), Replaced<int>(INT_MAX),
       "a number of photos"},
      {"param_bundle_part_size", &param_bundle_part_size, 1, INT_MAX, false, Replaced<int>(20),
       Replaced<int>(INT_MAX), "a number of cameras"},
      {"param_cmvs_max_images", &param_cmvs_max_images, 1, INT_MAX, false,
       ReadAsKept<int>(1, "cmvs is given clusters of at least 1 photo"), Replaced<int>(INT_MAX),
       "a number of photos"},
      {"param_pmvs_max_cpus", &param_pmvs_max_cpus, 0, most_threads, false, ReadAsKept<int>(0, per_core),
       Replaced<int>(cores), threads.c_str()},
      {"param_undistortion_thread_num", &param_undistortion_thread_num, 0, most_threads, false,
       ReadAsKept<int>(0, per_core), ReadAsKept<int>(cores, one_per_core.c_str()), threads.c_str()},
      // -2 and -1 are the switch's release command and the remote detector;
      // the switch takes any mode above 3 as the GPU detector with its fixed
      // options and any below -2 as none.
      {"param_use_brinvex", &GlobalConfig::param_use_brinvex, -2, 3, false,
       ReadAs<int>(0, "no GPU detector: features come from the outside sift program"),
       ReadAs<int>(1, "the GPU detector with its fixed options"), "detector -2 to 3"},
      {"param_cpu_siftmatch_num_thread", &GlobalConfig::param_cpu_siftmatch_num_thread, 0, most_threads, false,
       ReadAsKept<int>(0, "pairs are matched without worker threads"), Replaced<int>(cores), matchers.c_str()},
      {"param_pair_inlier_num_min", &param_pair_inlier_num_min, 0, INT_MAX, false, Replaced<int>(15),
       Replaced<int>(INT_MAX), "a number of matches"},
      {"param_bundle_full_iteration", &param_bundle_full_iteration, 5, INT_MAX, false,
       ReadAsKept<int>(5, "an adjustment runs at least 5 iterations"), Replaced<int>(INT_MAX),
       "a number of iterations"},
      {"param_bundle_part_iteration", &param_bundle_part_iteration, 5, INT_MAX, false,
       ReadAsKept<int>(5, "an adjustment runs at least 5 iterations"), Replaced<int>(INT_MAX),
       "a number of iterations"},
      {"param_model_merge_min_matches", &param_model_merge_min_matches, 0, INT_MAX, false,
       ReadAs<int>(0, least_count), Replaced<int>(INT_MAX), "a number of points"},
      {"param_init_inlier_min", &param_init_inlier_min, 0, INT_MAX, false, ReadAs<int>(0, least_count),
       Replaced<int>(INT_MAX), "a number of matches"},
      {"param_new_cam_projection_min", &param_new_cam_projection_min, 0, INT_MAX, false,
       ReadAs<int>(0, least_count), Replaced<int>(INT_MAX), "a number of points"},
      {"param_image_reuse_max", &param_image_reuse_max, 0, INT_MAX, false, Replaced<int>(10),
       Replaced<int>(INT_MAX), "a number of photos"},
      {"param_merge_inlier_threshold", &param_merge_inlier_threshold, 0, INT_MAX, false, Replaced<int>(100),
       Replaced<int>(INT_MAX), "a number of points"},
      {"param_merge_point_min_image", &param_merge_point_min_image, 0, INT_MAX, false, Replaced<int>(3),
       Replaced<int>(INT_MAX), "a number of photos"},
      {"param_preemptive_min", &param_preemptive_min, 0, INT_MAX, false, ReadAs<int>(0, least_count),
       Replaced<int>(INT_MAX), "a number of matches"},
      // The matcher compares at least one feature; the setting keeps what
      // the file says.
      {"param_preemptive_size", &param_preemptive_size, 1, INT_MAX, false,
       ReadAsKept<int>(1, "preemptive matching compares at least 1 feature of each photo"), Replaced<int>(INT_MAX),
       "a number of features"},
  };
  for (const I& r : ints) Check(r);
  // The loader set this before the check. It is set again because param_preemptive_size may have
  // been kept below 1: a file value of 0 stays 0 in the record and gives 1 here.
  GlobalConfig::param_siftmatch_sub = std::max(1, param_preemptive_size);

  const char* const squared = "squared pixels above 0";
  const char* const least_share = "a least share: every share reaches 0";
  using D = Range<double>;
  // The thresholds in squared pixels set low_open, so 0 is replaced along with negatives.
  // param_merge_track_threshold does not, since 0 there means param_projection_threshold. For the
  // shares, param_p3p_inlier_ratio_min 1.5 is replaced by 0.4, while -0.1 is stored as 0 with a
  // NOTE.
  const D doubles[] = {
      {"param_pose_estimate_threshold", &param_pose_estimate_threshold, 0, kHuge, true, Replaced<double>(64),
       Replaced<double>(kHuge), squared},
      {"param_pose_estimate_ratio_max", &param_pose_estimate_ratio_max, 0, kHuge, true, Replaced<double>(10),
       Replaced<double>(kHuge), "a focal ratio above 0"},
      {"param_p3p_inlier_ratio_min", &param_p3p_inlier_ratio_min, 0, 1, false, ReadAs<double>(0, least_share),
       Replaced<double>(0.4), "a share 0 to 1"},
      {"param_pose_inlier_ratio_min", &param_pose_inlier_ratio_min, 0, 1, false, ReadAs<double>(0, least_share),
       Replaced<double>(0.2), "a share 0 to 1"},
      {"param_merge_track_threshold", &param_merge_track_threshold, 0, kHuge, false, Replaced<double>(32),
       Replaced<double>(kHuge), "squared pixels, 0 for param_projection_threshold"},
      {"param_projection_threshold", &param_projection_threshold, 0, kHuge, true, Replaced<double>(320),
       Replaced<double>(kHuge), squared},
      {"param_track_threshold", &param_track_threshold, 0, kHuge, true, Replaced<double>(8), Replaced<double>(kHuge),
       squared},
      {"param_new_track_threshold", &param_new_track_threshold, 0, kHuge, true, Replaced<double>(320),
       Replaced<double>(kHuge), squared},
      {"param_retriangulate_threshold", &param_retriangulate_threshold, 0, kHuge, true, Replaced<double>(3200),
       Replaced<double>(kHuge), squared},
      {"param_retriangulate_step", &param_retriangulate_step, 0, kHuge, false,
       ReadAsKept<double>(0, "0 or less turns the periodic harvest off"), Replaced<double>(kHuge),
       "a share of the cameras"},
      {"param_init_h_ratio_max", &param_init_h_ratio_max, 0, kHuge, false, Replaced<double>(0.4),
       Replaced<double>(kHuge), "a ratio, 0 or more"},
      {"param_init_angle_min", &param_init_angle_min, 0, 180, false,
       ReadAs<double>(0, "a least angle: every angle reaches 0"), Replaced<double>(2), "degrees 0 to 180"},
      {"param_merge_proj_threshold", &param_merge_proj_threshold, 0, kHuge, true, Replaced<double>(1600),
       Replaced<double>(kHuge), squared},
      {"param_bundle_stop_mse", &param_bundle_stop_mse, 0, kHuge, false, Replaced<double>(0.25),
       Replaced<double>(kHuge), "squared pixels, 0 or more"},
      {"param_pair_gps_threshold", &param_pair_gps_threshold, 0, kHuge, false,
       ReadAsKept<double>(0, "0 or less: no GPS filter"), Replaced<double>(kHuge), "metres, 0 for off"},
      {"param_gps_variance", &param_gps_variance, 0, kHuge, true, Replaced<double>(10), Replaced<double>(kHuge),
       "square metres above 0"},
  };
  for (const D& r : doubles) Check(r);

  // param_default_focal_ratio is read as at least 0.02 by the loader.
  using F = Range<float>;
  // param_sift_max_dist_ratio replaces 0 and below with 0.8 but keeps anything above 1 with a
  // NOTE, since such a ratio only lets every match pass.
  const F floats[] = {
      {"param_sift_max_dist", &GlobalConfig::param_sift_max_dist, 0, kHuge, true, Replaced<float>(0.7f),
       Replaced<float>(FLT_MAX), "a distance above 0"},
      {"param_sift_max_dist_ratio", &GlobalConfig::param_sift_max_dist_ratio, 0, 1, true, Replaced<float>(0.8f),
       Kept<float>("above 1, every match passes the ratio test"), "a ratio above 0"},
      {"param_ransac_f_threshold", &GlobalConfig::param_ransac_f_threshold, 0, kHuge, true, Replaced<float>(2.0f),
       Replaced<float>(FLT_MAX), "pixels above 0"},
      {"param_ransac_h_threshold", &GlobalConfig::param_ransac_h_threshold, 0, kHuge, true, Replaced<float>(4.0f),
       Replaced<float>(FLT_MAX), "pixels above 0"},
  };
  for (const F& r : floats) Check(r);

  // Minimum angles between rays, and the forward-motion bound, as cosines.
  for (size_t k = 0; k < angles.size(); ++k) {
    // The record's cosines cannot show an angle out of range: the squared cosine of 100 degrees
    // equals that of 80, and -4 gives the same as 4. So the degrees the loader saved are checked
    // instead.
    const AngleRead& a = angles[k];
    // A key given twice holds its last value.
    bool later = false;
    // Only the last entry of a key is judged. With 100 and then 3 for param_triangle_angle_min,
    // the 100 is skipped and the 3 passes, matching the record, which holds 3.
    for (size_t j = k + 1; j < angles.size(); ++j) later = later || strcmp(angles[j].key, a.key) == 0;
    // 0 and 90 themselves pass. A NaN fails both comparisons and is replaced.
    if (later || (a.degrees >= 0 && a.degrees <= 90)) continue;
    const bool forward = strcmp(a.key, "param_forward_motion_threshold") == 0;
    // The fallbacks are the defaults: 2 degrees for the forward-motion bound and for a kept point,
    // and 4 for a new point.
    const double fallback = forward || strcmp(a.key, "param_triangle_angle_min") == 0 ? 2 : 4;
    GlobalTasks::GlobalPrintFormated("WARNING: nv.ini: %s %g is out of range (degrees 0 to 90); %g is used\r\n", a.key,
                                     a.degrees, fallback);
    // The replacement is stored in the form the loader uses: cos 2 deg, about 0.99939, for the
    // forward bound; its square, about 0.99878, for param_triangle_angle_min; and cos^2 4 deg,
    // about 0.99513, for param_triangle_angle_min_new.
    const double c = cos(fallback * M_PI / 180.0);
    if (forward) param_forward_motion_threshold = c;
    else if (strcmp(a.key, "param_triangle_angle_min") == 0) param_triangle_angle_min = c * c;
    else param_triangle_angle_min_new = c * c;
  }
}
