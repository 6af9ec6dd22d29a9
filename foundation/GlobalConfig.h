#ifndef KORV_FOUNDATION_GLOBALCONFIG_H_
#define KORV_FOUNDATION_GLOBALCONFIG_H_

#include <iosfwd>
#include <string>

// Process-wide settings, kept in the global section of nv.ini. The file's
// owner opens it and hands the stream over: LoadGlobalConfig reads the whole
// stream again from its start and skips every key it does not know, so other
// sections may stand anywhere in the file; SaveGlobalConfig appends the
// section where the stream stands. Plain statics without locks: load and
// save on the thread that owns the workspace while no worker runs.
class GlobalConfig {
 public:
  // Declared in the order the section is written; each comment gives the
  // nv.ini key, the meaning and the default.

  // param_external_tool1..3: menu tools, "%s" standing for the model file's
  // title; "PoissonRecon ...", "my_ply_upload_tool %s.ply", "my_nvm_process_tool %s.nvm".
  static char param_external_tools[3][256];
  // param_use_brinvex: detector, 0 outside SIFT program, 1 GLSL, 2 CUDA,
  // 3 customised; 1. The run-time value, changed by the detector switch.
  static int param_use_brinvex;
  static int param_use_brinvex_init;  // as read, and written back; 1
  // param_use_brinvex_customize: parameter words of detector mode 3; "-fo -1 -v 0 -tc2 7680 -nomc ".
  static char param_use_brinvex_customize[256];
  // param_use_vlfeat_or_vesk: outside program, 0 the reference one, else VLFeat; 0.
  static int param_use_vlfeat_or_vesk;
  // param_vlfeat_options: options of the VLFeat program; "--peak-thresh=3.4".
  static char param_vlfeat_options[256];
  // param_use_brinvexmatch: matcher, 0 CPU, 1 GLSL, 2+ CUDA; 1. Run-time value.
  static int param_use_brinvexmatch;
  static int param_use_brinvexmatch_init;   // as read, and written back; 1
  static int param_use_brinvexmatch_extra;  // second number: CUDA device of a second matcher; 0 none
  // param_cpu_siftmatch_num_thread: CPU matching threads of the scheduler; 2.
  static int param_cpu_siftmatch_num_thread;
  // param_gpu_match_fmax (alias param_siftmatch_fmax): features per photo in GPU matching; 8192.
  static int param_siftmatch_fmax;
  // param_sift_max_dist: largest descriptor distance of a match; 0.7.
  static float param_sift_max_dist;
  // param_sift_max_dist_ratio: largest best to second-best distance ratio; 0.8.
  static float param_sift_max_dist_ratio;
  // param_siftmatch_mbm: 1 keeps mutual best matches only; 1.
  static int param_siftmatch_mbm;
  // param_no_stationary_points: 1 drops matches that do not move; 0.
  static int param_no_stationary_points;
  // param_ransac_f_threshold: RANSAC threshold of F and E; 2.
  static float param_ransac_f_threshold;
  // param_ransac_h_threshold: RANSAC threshold of H; 4.
  static float param_ransac_h_threshold;
  // param_ransac_max_sample: most RANSAC iterations; 1000.
  static int param_ransac_max_sample;
  // param_asynchronous_write: 1 writes match files on the saver thread; 1.
  static int param_asynchronous_write;
  // param_maximum_cpu_usage: limit of worker threads, 0 none (see ApplyLoadRules); 0.
  static int param_maximum_cpu_usage;
  // param_config_version: version of the file's contents; 0 until read.
  static int param_config_version;

  // Not in the file, or read but never written.
  static int param_cpu_siftmatch_sub_thread;      // - threads of one CPU match; cores
  static int param_gpu_match_ftop;                // - flag toggled by a window command
  static int param_siftmatch_sub;                 // - features per photo in preemptive matching; 100
  static float param_h_large_threshold;           // - loose homography threshold; 128
  static float param_twoview_error_threshold;     // - largest mean two-view error; 50
  static float param_twoview_visibility_threshold;  // - least fraction in front; 0.7
  static float param_twoview_fsv_threshold;       // - least second/first singular value of E; 0.75
  static int param_twoview_accept_worst;          // - loose two-view thresholds; 0
  static int param_print_match_stat;              // - per-pair statistics; 1
  static int param_compute_core_num;              // - worker threads of the pools; cores
  static int param_brinvex_sorted;                // - sort features from the GPU detector; 1
  static int param_brinvex_max_dim;               // - largest dimension given to the GPU detector; 3200
  static int param_cpu_sift_error_code;           // - code of the last CPU extraction; 0
  static int param_sift_auto_extract;             // - extract missing features on load; 0
  static int param_use_exif_focal_length;         // - copied from the reconstruction section; 1
  static int param_enable_huge_texture;           // - copied from the reconstruction section; 0
  static int param_check_remote_desktop;          // param_check_remote_desktop, read only; 1

  // Reads the global keys of the whole stream (it seeks to the start) and
  // applies the load rules. A line that cannot be read is skipped with a
  // warning and reading goes on. Returns 1 when every line was read, 0 when
  // some were skipped: the caller must then not rewrite the file, or the
  // user's own lines would be lost. A load that turns determinism on
  // restarts the threads' RandomDraws (RestartDraws); rand() is not reseeded.
  // Warnings name the file by `name`.
  static int LoadGlobalConfig(std::istream& in, const std::string& name = "nv.ini");
  // Whether a word is a key of this section (aliases included), and how its
  // value is read: a number (which may stand on a later line), the rest of
  // the key's line, or a number and an optional device number after it
  // (param_use_brinvexmatch). Lets the other section's reader tell its
  // neighbour's keys from words that are no setting.
  enum { kNoKey = 0, kNumberKey = 1, kTextKey = 2, kNumberAndIntKey = 3 };
  static int KeyKind(const std::string& key);
  // Only param_stdout_line_flush, from the settings file at `path` or from
  // the file its first config_file line names, as the full load would take
  // it: for the modes that make no workspace and so never load the file.
  // Silent: a workspace's load reports the file's faults.
  static void LoadConsoleLineFlush(const std::string& path);
  // Appends the section at the stream's position. 1 when the stream took it.
  static int SaveGlobalConfig(std::ostream& out);
  // Worker-thread counts from param_maximum_cpu_usage and the core count;
  // reseeds rand() and the threads' RandomDraws unless determinism is asked for.
  static void ApplyLoadRules(long core_count);

  static int GetLatestVersionNumber() { return 52; }
  static int CheckParamVersion() { return param_config_version == GetLatestVersionNumber() ? 1 : 0; }
};

#endif  // KORV_FOUNDATION_GLOBALCONFIG_H_
