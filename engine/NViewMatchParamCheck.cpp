// Range checks of the settings read from nv.ini: a count below zero, a mode
// the program does not have or a thread number no machine runs would
// otherwise be taken as it is and fail far from its cause.
#include <climits>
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

}  // namespace

void NViewMatchParam::CheckParamRanges() {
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
      {"param_use_brinvex", &GlobalConfig::param_use_brinvex, 0, 3, 1, 1, "detector 0 to 3"},
      {"param_cpu_siftmatch_num_thread", &GlobalConfig::param_cpu_siftmatch_num_thread, 0, cores, 2, cores,
       matchers.c_str()},
  };
  for (const IntRange& r : ranges) Check(r);
}
