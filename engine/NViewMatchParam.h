#ifndef KORV_ENGINE_NVIEWMATCHPARAM_H_
#define KORV_ENGINE_NVIEWMATCHPARAM_H_

#include <iosfwd>
#include <string>
#include <vector>

class PhotoINFO;
struct PMatrix;

// The reconstruction parameters of one workspace: the settings of nv.ini's
// reconstruction section, the switches that commands and batch options set,
// the shared calibration and a little run state. The workspace derives from
// it, so the engine reads the members directly. No lock: loaded on the thread
// that builds the workspace or on the GUI thread while no task runs, read by
// the task thread and the views.
//
// Members with a key are read from nv.ini by that key (shown when it differs
// from the name); "no key" members are set by code only. Angles are read and
// written in degrees but held as cosines.
class NViewMatchParam {
 public:
  bool param_remove_unstable_tracks;       // 1: drop points seen under a small angle
  double param_triangle_angle_min_new;     // cos^2 4 deg: least angle of a new point
  double param_triangle_angle_min;         // cos^2 2 deg: least angle of a kept point
  double param_pose_estimate_threshold;    // 64: resection RANSAC threshold, px^2
  double param_pose_estimate_ratio_max;    // 10: largest focal length / larger side
  double pose_focal_ratio_min;             // no key; 0.1f: least focal tried by resection
  bool param_pose_estimate_adaptive;       // 1: scale the resection threshold with the focal
  double param_p3p_inlier_ratio_min;       // 0.4: least inlier ratio of three-point resection
  double param_pose_inlier_ratio_min;      // 0.2: least inlier ratio of a new pose
  double focal_ratio_max;                  // no key; 20, each load raises it to 2 * ratio_max
  float param_default_focal_ratio;         // 1.2: focal / larger side without EXIF, as read
  float default_focal_ratio;               // no key; 1.2: the ratio in effect (photos point here)
  int param_use_exif_focal_length;         // 1: use EXIF focal lengths
  int param_flip_negative_depth;           // 0: mirror new points behind both cameras
  bool param_merge_tracks;                 // 1: merge tracks meeting at one feature
  double param_merge_track_threshold;      // 32: track-merge threshold, px^2; 0 = projection threshold
  bool param_mark_conflicting_tracks;      // 1: mark tracks conflicting at a feature
  double param_projection_threshold;       // 320: adding an observation to a track, px^2
  double param_track_threshold;            // 8: mean squared error that removes a track
  double param_new_track_threshold;        // 320: new two-view point, px^2
  double param_retriangulate_threshold;    // 3200: loose threshold of re-triangulation
  int param_pair_inlier_num_min;           // 15: least verified matches of a usable pair
  double param_retriangulate_step;         // 0.25: camera growth between re-triangulations
  int count_small_angle_pairs;             // no key; 0: toggled by "rtc"
  unsigned char virtual_projection;        // no key; 0: allows virtual images
  unsigned char virtual_image_flag;        // no key; 0: a virtual image is being added
  int param_radial_distortion;             // 1: 0 none, 1 on, 2
  int param_projection_distortion;         // 0: distortion convention; 0 under a shared calibration
  int param_bundle_full_iteration;         // 100: iterations of a full adjustment
  int param_bundle_full_step;              // 5: camera growth in percent between full adjustments (>= 1)
  int bundle_full_step_max;                // no key; 0: cap of that step, 0 = none
  int param_bundle_part_size;              // 20: cameras of a partial adjustment
  int expansion_patience;                  // no key; 1: retries of the expansion
  int sort_keep_count;                     // no key; 0: newest cameras kept out of the reordering
  int param_bundle_part_iteration;         // 5: iterations of a partial adjustment
  int param_zrk_prefer_gpu;                // 1: solver on device -1 (alias param_use_gpu_zrk)
  int param_zrk_use_schur;                 // 0: the solver's Schur option
  int param_cmvs_max_images;               // 50: CMVS cluster size
  int param_pmvs_max_cpus;                 // 0: PMVS threads, 0 = one per core
  int param_pmvs_min_image;                // 3
  int param_pmvs_level;                    // 1
  int param_pmvs_csize;                    // 2
  int param_pmvs_wsize;                    // 7
  float param_pmvs_threshold;              // 0.7
  float param_pmvs_max_angle;              // 10
  bool param_model_auto_saving;            // 0: save a temporary model after a reconstruction
  int param_model_merge_min_matches;       // 100: point correspondences to merge two models
  int param_undistortion_thread_num;       // 0: undistortion threads, 0 = one per core
  int skip_existing_undistorted;           // no key; 0: set by "ur"
  double param_init_h_ratio_max;           // 0.4: initial pair, largest NH / NF
  int param_init_inlier_min;               // 30: initial pair, least inliers
  double param_init_angle_min;             // 2.0: initial pair, least mean angle in degrees
  int param_new_cam_projection_min;        // 20: least 2D-3D correspondences of a new camera
  int multi_threaded_match;                // no key; 2
  int param_search_multiple_models;        // 1: look for further models
  int param_image_reuse_max;               // 10: images two models may share
  int param_aggressive_triangulation;      // 0: use all putative matches
  int param_merge_inlier_threshold;        // 100: model merging
  int param_merge_point_min_image;         // 3: model merging
  double param_merge_proj_threshold;       // 1600: model merging, px^2
  int file_title_as_identifier;            // no key; 0
  int param_less_visualization_data;       // 0: skip visualisation data to save memory
  int experiment_flag;                     // no key; 0: set by "exp"
  int discard_low_pairs;                   // no key; 0: set by "dlp"
  int match_record_switch;                 // no key; 1: 0 makes the record loader scan every photo
  int check_nvm_consistency;               // no key; 1: set by "fixnvm"
  int top_match_count;                     // no key; 15: top pairs marked per image
  int candidate_cache;                     // no key; 0
  int incremental_candidates;              // no key; 1
  int param_visual_data_budget;            // 500: images with thumbnails and loaded pixels
  int param_enable_huge_texture;           // 0: full resolution above 4096 pixels
  int image_add_mode;                      // no key; 1: defer-pixels flag of model loading
  int nvm_match_loading;                   // no key; 1
  int match_skip_state;                    // no key; 0
  double param_forward_motion_threshold;   // cos 2 deg: forward motion below this angle
  double epipole_limit;                    // no key; 0.95
  double pure_translation_bound;           // no key; 0.99
  double param_bundle_stop_mse;            // 0.25: solver stop value
  float reserved_float;                    // no key; 2.0, read nowhere
  double param_pair_gps_threshold;         // 0: GPS match distance in metres, 0 off (alias param_gps_threshold)
  double gps_same_place;                   // no key; 0.1 m: one place
  double param_gps_variance;               // 10
  int param_gps_ignore_exif_altitude;      // 1
  int param_write_transformation_to_aln;   // 0: save a transformation instead of applying it
  int sequence_window;                     // no key; 0: set by "seqw"
  int match_range_a, match_range_b;        // no key; 0, 0
  int param_match_block_size;              // 1000: block size of pair scheduling
  int reserved_int_a;                      // no key; -1, read nowhere
  int match_load_threads;                  // no key; 0
  int print_bundle_statistics;             // no key; 0: "+stat"
  int param_harvest_delay;                 // 0
  int reserved_int_b;                      // no key; 0, read nowhere
  int use_preemptive_matching;             // no key; 0: "+subset"
  int param_preemptive_min;                // 4: preemptive threshold
  int param_preemptive_size;               // 100: features per photo in preemptive matching
  int param_preemptive_switch;             // 1000: images above which preemptive matching is used
  int param_write_ascii_ply;               // 0
  int param_write_cameras_in_ply;          // 0
  int fixed_calibration;                   // no key; 1 while the shared calibration is applied
  int common_calibration;                  // no key; 0: one focal length for all cameras
  float calibration[5];                    // no key; fx, cx, fy, cy, r (photos point here)
  char calibration_spare_text[128];        // no key; read nowhere
  char calibration_text[128];              // no key; the text that set the calibration
  int calibration_valid;                   // no key
  int calibration_invalid;                 // no key
  float bundle_time_total, bundle_time_full, solver_time_total, solver_time_full;  // no key
  int match_size_mb;                       // no key; set by the workspace
  int loaded_match_records;                // no key; 0
  double gps_spread;                       // no key; 0: GPS extent of the photos in metres

  // The defaults; does not read the file.
  NViewMatchParam();

  // Loads nv.ini from the given file, else from the program folder's, into
  // this record and the global settings. Without any file the values in
  // memory are written as a new nv.ini. A file of an older version is
  // rewritten with the values read, unless a line of it could not be read;
  // the lines of words that are no setting are kept at its end.
  void LoadNViewMatchParam(const char* path = nullptr);
  // An angle as the file gave it, in degrees; the record holds its cosine.
  struct AngleRead {
    const char* key;
    double degrees;
  };
  // Settings whose value lies outside what they can mean are replaced by
  // their defaults (or nearest sound value) in memory, with a "WARNING: "
  // line naming the key, the value and what is used; values their users
  // read as another (a least count below 0, iterations below 5, a negative
  // thread count) keep that meaning, with a "NOTE: " line saying how they
  // are read. The file is left alone. `angles` are the angles the file
  // gave, which the record no longer holds.
  void CheckParamRanges(const std::vector<AngleRead>& angles = {});
  // Writes both sections beside the file and renames it over the file,
  // then the kept lines (those a rewrite keeps of the user's file) under a
  // comment. 1 when written, else 0 with an error logged. Angles the file
  // gave are written as given: the cosine the record holds folds those
  // beyond 90 degrees.
  int SaveNViewMatchParam(const char* path, const std::vector<std::string>& kept_lines = {},
                          const std::vector<AngleRead>& as_read = {});
  // Both sections as the file holds them.
  void WriteNViewMatchParam(std::ostream& out, const std::vector<AngleRead>& as_read = {}) const;
  // Program folder + "nv.ini" into a buffer of 4096 characters.
  static char* GetMatchParamFileName(char* buffer);

  // Initial-pair score of a verified pair from its F, E and H inlier counts
  // and its mean triangulation angle (degrees): NE, or -1 when unfit.
  int GetMatcherInitializationScore(int nf, int ne, int nh, double angle) const;
  // Resection RANSAC threshold (px^2) for a focal length in pixels.
  double GetPoseEstimataionThreshold(double focal) const;
  // Test of a new two-view point X seen at x1, x2 (measured points); may
  // mirror X in place when param_flip_negative_depth is set. 1 accepts.
  int IsGoodNewTrack(const PMatrix& p1, const PMatrix& p2, const double x1[2], const double x2[2],
                     double X[3]) const;

  // Parses a shared calibration text ("K=fx,cx,fy,cy[,r]" or numbers
  // separated by blanks) into calibration; a null or empty text clears it.
  // 1 when a valid calibration was set.
  int ParseCalibrationString(const char* text);
  // The bounds of a usable calibration: fx, cx, fy and cy in pixels above 0
  // and at most the first; |r| (on normalised coordinates) at most the second.
  static constexpr float kLargestCalibrationPixels = 1e6f;
  static constexpr float kLargestRadialDistortion = 10.0f;
  // Reads a calibration text as ParseCalibrationString does into k (fx, cx,
  // fy, cy, r), changing nothing else; 1 when it is within the bounds above.
  static int ReadUsableCalibration(const char* text, float k[5]);
  // Points every photo at the shared calibration while it is valid, else
  // releases them and judges their EXIF focal lengths again. Null entries
  // (empty slots) are skipped.
  void ApplySharedCalibration(const std::vector<PhotoINFO*>& photos);
};

#endif  // KORV_ENGINE_NVIEWMATCHPARAM_H_
