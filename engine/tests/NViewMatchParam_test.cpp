/*
 * Tests for how NViewMatchParam reads and writes its nv.ini settings file, checks and converts the
 * values it reads, copies them into the global settings and the detector binding, and rewrites
 * files of an older version. They also cover its geometry checks: start-pair score, pose threshold
 * and new-track test. The last group covers the calibration text and how it is applied to photos.
 * The ParamFile fixture points GlobalUtil::szWorkPath at a fresh temporary folder, so the default
 * nv.ini lands there. It saves every global a load can change and puts them back in TearDown. Load
 * captures standard output into log_, so tests can search for the exact WARNING, NOTE and ERROR
 * lines.
 */
#include "engine/NViewMatchParam.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/PhotoINFO.h"
#include "geometry/PMatrix.h"
#include "geometry/VisionUtil.h"
#include "matching/BrinvexBinding.h"

namespace {

// The reconstruction section as a fresh file holds it; the global section
// follows it directly.
const char kDefaultSection[] =
    "############################################\n"
    "#Default ratio between focal length and max(width, height)\n"
    "#This parameter is very useful for wide angle images\n"
    "#Change this parameter before launching Korvantis\n"
    "param_default_focal_ratio 1.2\n"
    "#Change this to 0 if the focal length from EXIF is too bad\n"
    "param_use_exif_focal_length 1\n"
    "#Enable radial distortion (1 to enable, 0 to disable)\n"
    "param_radial_distortion 1\n"
    "\n"
    "#Switch to preemptive matching mode when the number of images is large than\n"
    "#param_preemptive_switch and preemptive matching is enabled \n"
    "#(+subset for command-line or SfM->Pairwise Matching->Use Preemptive Matching) \n"
    "param_preemptive_switch 1000\n"
    "#Number of features used in preemptive matching (h in the preemptive matching paper)\n"
    "param_preemptive_size 100\n"
    "#Threshold for preemptive matching (t_h in the preemptive matching paper)\n"
    "param_preemptive_min 4\n"
    "\n"
    "#Bundle adjustment configuration\n"
    "param_bundle_full_step 5\n"
    "param_bundle_full_iteration 100\n"
    "param_bundle_part_size 20\n"
    "param_bundle_part_iteration 5\n"
    "param_bundle_stop_mse 0.25\n"
    "param_zrk_prefer_gpu 1\n"
    "param_zrk_use_schur 0\n"
    "\n"
    "#Skip visualization data as much as possible (use 1 to save memory)\n"
    "param_less_visualization_data 0\n"
    "#The number of images that allows thumbnail textures and pixel loading.\n"
    "param_visual_data_budget 500\n"
    "#Enable full resolution rendering for resolution larger than 4096.\n"
    "param_enable_huge_texture 0\n"
    "\n"
    "#The number of threads for image undistortion (0 means one-thread per core)\n"
    "param_undistortion_thread_num 0\n"
    "#Parameters for using CMVS/PMVS (by Yasutaka Furukawa) \n"
    "param_cmvs_max_images 50\n"
    "param_pmvs_min_image 3\n"
    "param_pmvs_level 1\n"
    "param_pmvs_csize 2\n"
    "param_pmvs_threshold 0.7\n"
    "param_pmvs_wsize 7\n"
    "param_pmvs_max_angle 10\n"
    "#Thread parameter for PMVS: 0 means one-thread per core.\n"
    "param_pmvs_max_cpus 0\n"
    "\n"
    "#GPS variance used for GPS-based 3D transformation (beta)\n"
    "param_gps_variance 10\n"
    "param_gps_ignore_exif_altitude 1\n"
    "#Do not transform the NVM or PLY. Save the transformation to aln instead. \n"
    "param_write_transformation_to_aln 0\n"
    "\n"
    "#Thresholds for triangulating a 3D point\n"
    "param_triangle_angle_min_new 4\n"
    "param_triangle_angle_min 2\n"
    "param_forward_motion_threshold 2\n"
    "#Threshold for adding a point to existing track and making new tracks\n"
    "param_projection_threshold 320\n"
    "param_new_track_threshold 320\n"
    "param_merge_track_threshold 32\n"
    "param_retriangulate_threshold 3200\n"
    "param_retriangulate_step 0.25\n"
    "#Threshold for removing tracks that have large projection errors\n"
    "param_track_threshold 8\n"
    "#Filter unstable points (small triangulation angle)\n"
    "param_remove_unstable_tracks 1\n"
    "\n"
    "#Threshold for the number of projections when adding a new camera\n"
    "param_new_cam_projection_min 20\n"
    "#Threshold for pose estimation\n"
    "param_pose_estimate_threshold 64\n"
    "#Adjust pose estimation threshold according to focal lengths\n"
    "param_pose_estimate_adaptive 1\n"
    "#Consider very large focal length as wrong\n"
    "param_pose_estimate_ratio_max 10\n"
    "param_p3p_inlier_ratio_min 0.4\n"
    "param_pose_inlier_ratio_min 0.2\n"
    "\n"
    "#The minimum inlier matches for a pair to be considered correct\n"
    "param_pair_inlier_num_min 15\n"
    "#Distance threshold in meter for pair-wise image matching (0 to disable)\n"
    "param_pair_gps_threshold 0\n"
    "#Aggressively include all putative matches in reconstruction\n"
    "param_aggressive_triangulation 0\n"
    "\n"
    "#The thresholds for selecting a starting pair \n"
    "#Homography threshold : the maximum percent of points on a plane\n"
    "param_init_h_ratio_max 0.4\n"
    "#Inlier count threshold : the minimum number of matches\n"
    "param_init_inlier_min 30\n"
    "#Triangulation angle threshold: minimum average triangulation angle\n"
    "param_init_angle_min 2\n"
    "\n"
    "#Reconstruct one model or multiple?\n"
    "param_search_multiple_models 1\n"
    "#Merge two models if the number of 3D point correspondences is large enough\n"
    "param_model_merge_min_matches 100\n"
    "#Maximum images shared by two 3D models\n"
    "param_image_reuse_max 10\n"
    "\n"
    "#Save a temporary NVM file when <Reconstruct Sparse> finishes.\n"
    "param_model_auto_saving 0\n"
    "#Write the combined PLY file in ASCII or BINARY format\n"
    "param_write_ascii_ply 0\n"
    "#Write camera indices in PLY file\n"
    "param_write_cameras_in_ply 0\n"
    "\n";

// Squared cosine of an angle given in degrees. The triangulation-angle members hold this form of
// the degrees in the file, as the round-trip check for param_triangle_angle_min 3 shows. Example:
// 60 degrees gives cos 0.5, returned as 0.25.
double Cos2(double degrees) {
  const double c = cos(degrees * M_PI / 180.0);
  return c * c;
}

// The text GlobalConfig writes for its own settings. A written nv.ini is this section appended
// right after the NViewMatchParam section, so tests use it to find where that section ends.
std::string GlobalSection() {
  std::ostringstream out;
  GlobalConfig::SaveGlobalConfig(out);
  return out.str();
}

// The leading "\n" lets the first line match, and the trailing "\n" requires the whole line to
// match. So "param_pmvs_level 2" is not found inside "param_pmvs_level 20". A last line with no
// newline after it is never found.
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// A private program folder, and the global settings a load changes put back.
class ParamFile : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, which is why the pattern is a writable array and not a
  // string literal.
  void SetUp() override {
    char pattern[] = "/tmp/korv_nvini_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = std::string(pattern) + "/";
    // The whole path buffer is saved so TearDown can restore it byte for byte. The work path gets
    // a trailing slash so the loader's default file name becomes dir_ + "nv.ini", as
    // FailedSaveIsReported checks.
    memcpy(saved_work_, GlobalUtil::szWorkPath, sizeof(saved_work_));
    snprintf(GlobalUtil::szWorkPath, sizeof(GlobalUtil::szWorkPath), "%s", dir_.c_str());
    // A load copies values into GlobalConfig, VisionUtil and g_brinvex, and these outlive the
    // test. Every global that the tests here make a load write is saved so later tests start from
    // the same state.
    saved_version_ = GlobalConfig::param_config_version;
    saved_sample_ = GlobalConfig::param_ransac_max_sample;
    saved_sub_ = GlobalConfig::param_siftmatch_sub;
    saved_exif_ = GlobalConfig::param_use_exif_focal_length;
    saved_huge_ = GlobalConfig::param_enable_huge_texture;
    saved_cap_ = VisionUtil::RANSAC_MAX_SAMPLING;
    saved_dist_ = GlobalConfig::param_sift_max_dist;
    saved_ratio_ = GlobalConfig::param_sift_max_dist_ratio;
    saved_f_ = GlobalConfig::param_ransac_f_threshold;
    saved_h_ = GlobalConfig::param_ransac_h_threshold;
    saved_detector_ = GlobalConfig::param_use_brinvex;
    saved_mode_ = g_brinvex.mode;
    saved_unsupported_ = g_brinvex.unsupported;
  }
  // Restores the saved globals, then deletes the folder with everything a load or save left in it.
  void TearDown() override {
    memcpy(GlobalUtil::szWorkPath, saved_work_, sizeof(saved_work_));
    GlobalConfig::param_config_version = saved_version_;
    GlobalConfig::param_ransac_max_sample = saved_sample_;
    GlobalConfig::param_siftmatch_sub = saved_sub_;
    GlobalConfig::param_use_exif_focal_length = saved_exif_;
    GlobalConfig::param_enable_huge_texture = saved_huge_;
    VisionUtil::RANSAC_MAX_SAMPLING = saved_cap_;
    GlobalConfig::param_sift_max_dist = saved_dist_;
    GlobalConfig::param_sift_max_dist_ratio = saved_ratio_;
    GlobalConfig::param_ransac_f_threshold = saved_f_;
    GlobalConfig::param_ransac_h_threshold = saved_h_;
    GlobalConfig::param_use_brinvex = saved_detector_;
    g_brinvex.mode = saved_mode_;
    g_brinvex.unsupported = saved_unsupported_;
    GlobalUtil::SpawnProgram({"rm", "-rf", dir_});
  }

  // Binary mode writes the bytes exactly as given, with no newline translation. The temporary
  // stream is closed at the end of the statement, so the file is complete before the next Load
  // reads it.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + name, std::ios::binary) << text;
  }
  // Returns the file's exact bytes, or an empty string when the file cannot be opened, because
  // nothing is inserted from a stream that failed to open.
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Lists the folder's entries except names starting with '.', which drops "." and "..". A folder
  // that cannot be opened gives an empty list.
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    if (d) closedir(d);
    return names;
  }
  // Loads nv.ini (or the given path) into p; the log goes into log_.
  void Load(NViewMatchParam& p, const char* path = nullptr) {
    // The flush moves output still buffered in C stdio into the capture before it ends. Without
    // it, lines printed with printf could be missing from log_.
    testing::internal::CaptureStdout();
    p.LoadNViewMatchParam(path);
    fflush(stdout);
    log_ = testing::internal::GetCapturedStdout();
  }
  // The same text the loader writes to a file, as MissingFileIsCreatedFromTheValuesInMemory checks
  // by comparing the two.
  static std::string Text(const NViewMatchParam& p) {
    std::ostringstream out;
    p.WriteNViewMatchParam(out);
    return out.str();
  }

  std::string dir_;
  std::string log_;
  // Sized like szWorkPath so the memcpy calls copy the whole buffer.
  char saved_work_[GlobalUtil::kPathMax];
  int saved_version_, saved_sample_, saved_sub_, saved_exif_, saved_huge_, saved_cap_;
  float saved_dist_, saved_ratio_, saved_f_, saved_h_;
  int saved_detector_, saved_mode_, saved_unsupported_;
};

// The writer's output is compared with kDefaultSection character by character. Any change to a
// default, a comment or the order of keys in the writer must be made in kDefaultSection too.
TEST_F(ParamFile, DefaultsAreWrittenInOrderBeforeTheGlobalSection) {
  NViewMatchParam p;
  EXPECT_EQ(Text(p), std::string(kDefaultSection) + GlobalSection());
}

// With no nv.ini, Load writes the file from the object's current values: part size 33 appears
// instead of the default 20.
TEST_F(ParamFile, MissingFileIsCreatedFromTheValuesInMemory) {
  NViewMatchParam p;
  p.param_bundle_part_size = 33;
  GlobalConfig::param_ransac_max_sample = 50;
  Load(p);
  EXPECT_EQ(Read("nv.ini"), Text(p));
  EXPECT_TRUE(HasLine(Read("nv.ini"), "param_bundle_part_size 33"));
  // Nothing was read, so the load rules did not run.
  EXPECT_EQ(VisionUtil::RANSAC_MAX_SAMPLING, saved_cap_);
}

// Each case writes one line plus a current-version line, loads it, and looks for the out line in
// what the object would write. Angles are stored as cosines but written back in degrees. Small
// focal ratios rise to 0.02. Radial distortion is clamped to 0..2, and a bundle step of 0 becomes
// 1. Old key names map onto current ones, and key case does not matter. A value may sit on a later
// line after empty lines, and '#' ends a line's values.
TEST_F(ParamFile, ConvertedAndAliasedKeysReadAndWriteBack) {
  struct Case {
    const char* in;
    const char* out;
    const char* warning = "";  // the one warning of the load, if any, after "WARNING: " and the file
  };
  // A warning string is matched after "WARNING: " plus the full file path, and each ends in
  // "\r\n". An empty warning means the log must contain no WARNING at all.
  const Case cases[] = {
      {"param_triangle_angle_min 3", "param_triangle_angle_min 3"},
      {"param_triangle_angle_min_new 6", "param_triangle_angle_min_new 6"},
      {"param_forward_motion_threshold 5", "param_forward_motion_threshold 5"},
      {"param_default_focal_ratio 0.01", "param_default_focal_ratio 0.02"},
      {"param_default_focal_ratio 0.9", "param_default_focal_ratio 0.9"},
      {"param_radial_distortion 7", "param_radial_distortion 2"},
      {"param_radial_distortion -3", "param_radial_distortion 0"},
      {"param_bundle_full_step 0", "param_bundle_full_step 1"},
      {"param_bundle_full_frequency 9", "param_bundle_full_step 9"},
      {"param_use_gpu_zrk 0", "param_zrk_prefer_gpu 0"},
      {"param_gps_threshold 25.5", "param_pair_gps_threshold 25.5"},
      {"PARAM_PMVS_LEVEL 2", "param_pmvs_level 2"},
      {"param_pmvs_threshold\n\n0.65", "param_pmvs_threshold 0.65"},
      {"param_model_auto_saving 1 # on", "param_model_auto_saving 1"},
      // The global section's keys are no unknown words, nor is a value of
      // theirs on a line of its own.
      {"param_sift_max_dist\n0.6", "param_sift_max_dist 0.6"},
      {"param_vlfeat_options --peak-thresh=3.4\nparam_pmvs_level 2", "param_pmvs_level 2"},
      {"param_new_cam_projecton_min 10", "param_new_cam_projection_min 20",
       " line 1: unknown setting param_new_cam_projecton_min; line skipped\r\n"},
      {"param_pmvs_level 2\nnot a setting 7 param_pmvs_csize 5", "param_pmvs_csize 2",
       " line 2: unknown setting not; line skipped\r\n"},
      {"param_pmvs_level\n2\n12", "param_pmvs_level 2", " line 3: unknown setting 12; line skipped\r\n"},
      // A value on the line after a word that is no setting is its value.
      {"param_pmvs_levle\n  2\nparam_pmvs_csize 5", "param_pmvs_csize 5",
       " line 1: unknown setting param_pmvs_levle; line skipped\r\n"},
      // Words after a value of the global section are read as after one of
      // this section's.
      {"param_sift_max_dist 0.6 junk", "param_sift_max_dist 0.6", " line 1: unknown setting junk; line skipped\r\n"},
      {"param_sift_max_dist\n0.6 junk", "param_sift_max_dist 0.6", " line 2: unknown setting junk; line skipped\r\n"},
      {"param_sift_max_dist 0.6 param_pmvs_level 4", "param_pmvs_level 4"},
      // A byte-order mark is no part of the first word.
      {"\xEF\xBB\xBFparam_pmvs_level 3", "param_pmvs_level 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Version 52 is the version these tests treat as current. A file carrying it is read without
    // being rewritten.
    Write("nv.ini", std::string(c.in) + "\nparam_config_version 52\n");
    NViewMatchParam p;
    Load(p);
    EXPECT_TRUE(HasLine(Text(p), c.out)) << log_;
    // find equals rfind both when there is exactly one WARNING and when there is none (both npos),
    // so this rules out a second warning.
    EXPECT_EQ(log_.find("WARNING"), log_.rfind("WARNING")) << log_;
    if (c.warning[0]) EXPECT_NE(log_.find("WARNING: " + dir_ + "nv.ini" + c.warning), std::string::npos) << log_;
    else EXPECT_EQ(log_.find("WARNING"), std::string::npos) << log_;
  }

  // Checks the stored forms directly. The minimum triangulation angle holds cos², while the
  // forward-motion threshold holds a plain cosine. A focal ratio of 0.01 is raised to 0.02 both in
  // the file-facing member and in default_focal_ratio.
  Write("nv.ini", "param_triangle_angle_min 3\nparam_forward_motion_threshold 5\nparam_default_focal_ratio 0.01\n"
                  "param_config_version 52\n");
  NViewMatchParam p;
  Load(p);
  EXPECT_NEAR(p.param_triangle_angle_min, Cos2(3), 1e-15);
  EXPECT_NEAR(p.param_forward_motion_threshold, cos(5 * M_PI / 180), 1e-15);
  EXPECT_EQ(p.param_default_focal_ratio, 0.02f);
  EXPECT_EQ(p.default_focal_ratio, 0.02f);
}

// Every written key, changed from its default, is read back into the member
// it was written from.
TEST_F(ParamFile, EveryWrittenKeyRoundTrips) {
  // Only the part before the global section is edited. Lines that are not settings (comments,
  // empty lines) are copied unchanged, so they must also read and write back the same.
  const std::string defaults = Text(NViewMatchParam());
  const size_t global = defaults.find(GlobalSection());
  ASSERT_NE(global, std::string::npos);
  std::istringstream lines(defaults.substr(0, global));
  std::string changed, line;
  int keys = 0;
  while (std::getline(lines, line)) {
    if (line.compare(0, 6, "param_") == 0) {
      const size_t blank = line.find(' ');
      const std::string key = line.substr(0, blank);
      // Every value in the default section is numeric. A text value here would make stod throw.
      const double v = std::stod(line.substr(blank + 1));
      std::ostringstream value;
      // These three keys are on/off switches, so their value is flipped (0 to 1, 1 to 0) instead
      // of incremented.
      if (key == "param_remove_unstable_tracks" || key == "param_pose_estimate_adaptive" ||
          key == "param_model_auto_saving") {
        value << (v == 0 ? 1 : 0);
      } else if (v > 0 && v < 1) {
        value << v / 2;  // a share stays one
      } else {
        value << v + 1;
      }
      line = key + " " + value.str();
      ++keys;
    }
    changed += line + "\n";
  }
  // Pins the number of keys in the section. Adding or removing a key in the writer means changing
  // this count.
  EXPECT_EQ(keys, 56);
  Write("nv.ini", changed + GlobalSection());
  NViewMatchParam p;
  Load(p);
  // The loaded object must write the changed section exactly. A key read into the wrong member, or
  // lost on the way back, changes a line here.
  EXPECT_EQ(Text(p).substr(0, changed.size()), changed) << log_;
}

// Comments, empty lines, the keys of both sections, text values (an empty
// one too), the matcher's second device and the keys written only when
// changed: nothing the program writes is taken for a word that is no setting.
TEST_F(ParamFile, FileTheProgramWroteReadsWithoutAWarning) {
  // These three globals are not restored by the fixture, so the test saves and restores them
  // itself.
  char saved_options[sizeof(GlobalConfig::param_vlfeat_options)];
  memcpy(saved_options, GlobalConfig::param_vlfeat_options, sizeof(saved_options));
  char saved_customize[sizeof(GlobalConfig::param_use_brinvex_customize)];
  memcpy(saved_customize, GlobalConfig::param_use_brinvex_customize, sizeof(saved_customize));
  const int saved_extra = GlobalConfig::param_use_brinvexmatch_extra;
  // An empty options string makes the writer emit a text key with an empty value. The extra
  // matcher device makes the matcher line carry a second number, "1 3".
  GlobalConfig::param_vlfeat_options[0] = 0;
  GlobalConfig::param_use_brinvexmatch_extra = 3;
  NViewMatchParam written;
  // These three values differ from their defaults, so the writer also emits keys it leaves out at
  // their default values.
  written.param_merge_tracks = false;
  written.param_harvest_delay = 4;
  written.param_match_block_size = 500;
  const std::string text = Text(written);
  EXPECT_TRUE(HasLine(text, "param_use_brinvexmatch 1 3"));
  EXPECT_TRUE(HasLine(text, "param_vlfeat_options "));
  EXPECT_TRUE(HasLine(text, "param_harvest_delay 4"));

  Write("nv.ini", text);
  NViewMatchParam p;
  Load(p);
  EXPECT_EQ(log_.find("WARNING"), std::string::npos) << log_;
  EXPECT_EQ(p.param_harvest_delay, 4);
  EXPECT_EQ(GlobalConfig::param_use_brinvexmatch_extra, 3);
  // The file is current, so it must not be rewritten. The second matcher device must also be read
  // back into the global.
  EXPECT_EQ(Read("nv.ini"), text);
  memcpy(GlobalConfig::param_vlfeat_options, saved_options, sizeof(saved_options));
  memcpy(GlobalConfig::param_use_brinvex_customize, saved_customize, sizeof(saved_customize));
  GlobalConfig::param_use_brinvexmatch_extra = saved_extra;
}

// The same object is loaded twice, which is what shows the limit only grows. A ratio of 15 sets
// focal_ratio_max to 30, and a later 5 changes only the file-facing member, leaving the limit at
// 30.
TEST_F(ParamFile, FocalRatioLimitOnlyGrows) {
  NViewMatchParam p;
  Write("nv.ini", "param_pose_estimate_ratio_max 15\nparam_config_version 52\n");
  Load(p);
  EXPECT_EQ(p.focal_ratio_max, 30);
  Write("nv.ini", "param_pose_estimate_ratio_max 5\nparam_config_version 52\n");
  Load(p);
  EXPECT_EQ(p.param_pose_estimate_ratio_max, 5);
  EXPECT_EQ(p.focal_ratio_max, 30);
}

// A preemptive size of 0 reaches the matcher as 1, and a RANSAC sample count of 50 reaches
// VisionUtil as 100. The second load shows that larger values such as 250 and 700 pass through
// unchanged.
TEST_F(ParamFile, LoadCopiesIntoTheGlobalSettings) {
  Write("nv.ini", "param_preemptive_size 0\nparam_use_exif_focal_length 0\nparam_enable_huge_texture 1\n"
                  "param_ransac_max_sample 50\nparam_config_version 52\n");
  NViewMatchParam p;
  Load(p);
  // The matcher compares at least one feature of each photo.
  EXPECT_EQ(GlobalConfig::param_siftmatch_sub, 1);
  EXPECT_EQ(GlobalConfig::param_use_exif_focal_length, 0);
  EXPECT_EQ(GlobalConfig::param_enable_huge_texture, 1);
  EXPECT_EQ(VisionUtil::RANSAC_MAX_SAMPLING, 100);

  Write("nv.ini", "param_preemptive_size 250\nparam_ransac_max_sample 700\nparam_config_version 52\n");
  Load(p);
  EXPECT_EQ(GlobalConfig::param_siftmatch_sub, 250);
  EXPECT_EQ(VisionUtil::RANSAC_MAX_SAMPLING, 700);
}

// A value its setting cannot mean is named and replaced by the default for
// the run. A value its users read as another (a least count below 0,
// iterations below 5, a negative thread count, a focal ratio at or below
// 0.02) keeps that meaning, with a NOTE saying how it is read; values with
// a meaning of their own pass unnamed. The file keeps what it says.
TEST_F(ParamFile, ValuesAreReplacedOnlyWhenTheyCanMeanNothing) {
  // value reads back a member or a global after the load. It is compared within 1e-6, so float
  // globals such as 0.8f match their double expectations. said is a substring searched in the log.
  struct Case {
    const char* line;
    const char* said;  // the line's text; empty: neither WARNING nor NOTE
    std::function<double(const NViewMatchParam&)> value;
    double expected;
  };
  using P = const NViewMatchParam&;
  // Thread-count expectations follow the machine's core count. A count 3 above the cores is read
  // as the cores, but the member keeps what the file said.
  const int cores = int(GlobalUtil::GetNumberofComputeCores());
  const std::string above_cores = "param_undistortion_thread_num " + std::to_string(cores + 3);
  const std::string read_as_cores = "NOTE: nv.ini: " + above_cores + " is read as " + std::to_string(cores) +
                                    " (one thread for each of the " + std::to_string(cores) + " cores)";
  const Case cases[] = {
      // Replaced: no setting's user gives these a meaning.
      {"param_track_threshold -1",
       "WARNING: nv.ini: param_track_threshold -1 is out of range (squared pixels above 0); 8",
       [](P p) { return p.param_track_threshold; }, 8},
      {"param_pair_inlier_num_min -2", "WARNING: nv.ini: param_pair_inlier_num_min -2 is out of range",
       [](P p) { return p.param_pair_inlier_num_min; }, 15},
      {"param_sift_max_dist_ratio 0",
       "WARNING: nv.ini: param_sift_max_dist_ratio 0 is out of range (a ratio above 0); 0.8",
       [](P) { return GlobalConfig::param_sift_max_dist_ratio; }, 0.8f},
      {"param_ransac_f_threshold -2",
       "WARNING: nv.ini: param_ransac_f_threshold -2 is out of range (pixels above 0); 2",
       [](P) { return GlobalConfig::param_ransac_f_threshold; }, 2},
      {"param_pose_inlier_ratio_min 1.5",
       "WARNING: nv.ini: param_pose_inlier_ratio_min 1.5 is out of range (a share 0 to 1); 0.2",
       [](P p) { return p.param_pose_inlier_ratio_min; }, 0.2},
      {"param_triangle_angle_min -3",
       "WARNING: nv.ini: param_triangle_angle_min -3 is out of range (degrees 0 to 90); 2",
       [](P p) { return p.param_triangle_angle_min; }, Cos2(2)},
      {"param_forward_motion_threshold 120",
       "WARNING: nv.ini: param_forward_motion_threshold 120 is out of range (degrees 0 to 90); 2",
       [](P p) { return p.param_forward_motion_threshold; }, cos(2 * M_PI / 180)},
      {"param_cpu_siftmatch_num_thread 100000",
       "WARNING: nv.ini: param_cpu_siftmatch_num_thread 100000 is out of range",
       [](P) { return GlobalConfig::param_cpu_siftmatch_num_thread; }, double(cores)},
      // Read as another value; the setting holds the value its users read.
      {"param_default_focal_ratio 0",
       "NOTE: nv.ini: param_default_focal_ratio 0 is read as 0.02 (the least focal ratio)",
       [](P p) { return p.default_focal_ratio; }, 0.02f},
      {"param_default_focal_ratio -1", "NOTE: nv.ini: param_default_focal_ratio -1 is read as 0.02",
       [](P p) { return p.param_default_focal_ratio; }, 0.02f},
      {"param_default_focal_ratio 0.01", "NOTE: nv.ini: param_default_focal_ratio 0.01 is read as 0.02",
       [](P p) { return p.default_focal_ratio; }, 0.02f},
      {"param_new_cam_projection_min -5",
       "NOTE: nv.ini: param_new_cam_projection_min -5 is read as 0 (a least number: every count reaches 0)",
       [](P p) { return p.param_new_cam_projection_min; }, 0},
      {"param_p3p_inlier_ratio_min -0.5", "NOTE: nv.ini: param_p3p_inlier_ratio_min -0.5 is read as 0",
       [](P p) { return p.param_p3p_inlier_ratio_min; }, 0},
      {"param_use_brinvex 9",
       "NOTE: nv.ini: param_use_brinvex 9 is read as 1 (the GPU detector with its fixed options)",
       [](P) { return GlobalConfig::param_use_brinvex; }, 1},
      {"param_use_brinvex -7", "NOTE: nv.ini: param_use_brinvex -7 is read as 0 (no GPU detector",
       [](P) { return GlobalConfig::param_use_brinvex; }, 0},
      // Read as another value by their users, which apply the reading; the
      // setting keeps what the file says.
      {"param_preemptive_size 0",
       "NOTE: nv.ini: param_preemptive_size 0 is read as 1 (preemptive matching compares at least 1 feature of each "
       "photo)",
       [](P p) { return p.param_preemptive_size; }, 0},
      {"param_preemptive_size -5", "NOTE: nv.ini: param_preemptive_size -5 is read as 1",
       [](P) { return GlobalConfig::param_siftmatch_sub; }, 1},
      {"param_retriangulate_step -1",
       "NOTE: nv.ini: param_retriangulate_step -1 is read as 0 (0 or less turns the periodic harvest off)",
       [](P p) { return p.param_retriangulate_step; }, -1},
      {"param_bundle_full_iteration 0",
       "NOTE: nv.ini: param_bundle_full_iteration 0 is read as 5 (an adjustment runs at least 5 iterations)",
       [](P p) { return p.param_bundle_full_iteration; }, 0},
      {"param_bundle_part_iteration -3", "NOTE: nv.ini: param_bundle_part_iteration -3 is read as 5",
       [](P p) { return p.param_bundle_part_iteration; }, -3},
      {"param_bundle_full_iteration 4", "NOTE: nv.ini: param_bundle_full_iteration 4 is read as 5",
       [](P p) { return p.param_bundle_full_iteration; }, 4},
      {"param_pair_gps_threshold -10",
       "NOTE: nv.ini: param_pair_gps_threshold -10 is read as 0 (0 or less: no GPS filter)",
       [](P p) { return p.param_pair_gps_threshold; }, -10},
      {"param_cmvs_max_images 0", "NOTE: nv.ini: param_cmvs_max_images 0 is read as 1",
       [](P p) { return p.param_cmvs_max_images; }, 0},
      {"param_cpu_siftmatch_num_thread -1", "NOTE: nv.ini: param_cpu_siftmatch_num_thread -1 is read as 0",
       [](P) { return GlobalConfig::param_cpu_siftmatch_num_thread; }, -1},
      {above_cores.c_str(), read_as_cores.c_str(), [](P p) { return p.param_undistortion_thread_num; },
       double(cores + 3)},
      {"param_sift_max_dist_ratio 1.5",
       "NOTE: nv.ini: param_sift_max_dist_ratio 1.5: above 1, every match passes the ratio test",
       [](P) { return GlobalConfig::param_sift_max_dist_ratio; }, 1.5f},
      // The last of two lines holds.
      {"param_triangle_angle_min_new -1\nparam_triangle_angle_min_new 6", "",
       [](P p) { return p.param_triangle_angle_min_new; }, Cos2(6)},
      // Values with a meaning of their own.
      {"param_use_brinvex -1", "", [](P) { return GlobalConfig::param_use_brinvex; }, -1},
      {"param_merge_track_threshold 0", "", [](P p) { return p.param_merge_track_threshold; }, 0},
      {"param_pair_gps_threshold 0", "", [](P p) { return p.param_pair_gps_threshold; }, 0},
      {"param_retriangulate_step 0", "", [](P p) { return p.param_retriangulate_step; }, 0},
      {"param_new_cam_projection_min 0", "", [](P p) { return p.param_new_cam_projection_min; }, 0},
      {"param_sift_max_dist_ratio 1", "", [](P) { return GlobalConfig::param_sift_max_dist_ratio; }, 1},
      {"param_bundle_part_iteration 5", "", [](P p) { return p.param_bundle_part_iteration; }, 5},
  };
  // The fixture does not restore the CPU matcher thread count, so the test saves it for the end.
  const int saved_matchers = GlobalConfig::param_cpu_siftmatch_num_thread;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The global settings outlive a load: each case starts from the defaults.
    GlobalConfig::param_sift_max_dist_ratio = 0.8f;
    GlobalConfig::param_cpu_siftmatch_num_thread = 2;
    GlobalConfig::param_use_brinvex = 1;
    // The version line keeps the file current, so the check below can require the file to be
    // byte-for-byte unchanged after every replacement or reading.
    const std::string text = std::string(c.line) + "\nparam_config_version 52\n";
    Write("nv.ini", text);
    NViewMatchParam p;
    Load(p);
    EXPECT_NEAR(c.value(p), c.expected, 1e-6) << log_;
    if (c.said[0]) {
      EXPECT_NE(log_.find(c.said), std::string::npos) << log_;
    } else {
      EXPECT_EQ(log_.find("WARNING"), std::string::npos) << log_;
      EXPECT_EQ(log_.find("NOTE"), std::string::npos) << log_;
    }
    EXPECT_EQ(Read("nv.ini"), text);
  }
  GlobalConfig::param_cpu_siftmatch_num_thread = saved_matchers;
  // An older file is rewritten with what it said, not with what is used.
  Write("nv.ini", "param_track_threshold -1\nparam_bundle_full_iteration 0\nparam_config_version 51\n");
  NViewMatchParam p;
  Load(p);
  EXPECT_TRUE(HasLine(Read("nv.ini"), "param_track_threshold -1")) << Read("nv.ini");
  EXPECT_TRUE(HasLine(Read("nv.ini"), "param_bundle_full_iteration 0")) << Read("nv.ini");
  EXPECT_EQ(p.param_track_threshold, 8);
}

TEST_F(ParamFile, FeatureSettingsReachTheDetectorBinding) {
  // The saved array covers binding and global fields the fixture does not restore. mode is
  // restored by both.
  DynamicBrinvex& b = g_brinvex;
  const int saved[] = {b.mode, b.language, b.fmax, GlobalConfig::param_use_brinvex,
                       GlobalConfig::param_use_brinvexmatch, GlobalConfig::param_siftmatch_fmax};
  Write("nv.ini", "param_use_brinvex 3\nparam_use_brinvexmatch 2\nparam_siftmatch_fmax 4096\n"
                  "param_config_version 52\n");
  NViewMatchParam p;
  Load(p);
  // A detector setting of 3 reaches the binding's mode, a matcher method of 2 puts language at 3,
  // and the feature maximum passes through unchanged.
  EXPECT_EQ(b.mode, 3);
  EXPECT_EQ(b.language, 3) << "matcher method 2 runs on the CUDA device";
  EXPECT_EQ(b.fmax, 4096);
  // A release command is no setting; the largest int is a device number.
  for (auto [method, language] : {std::make_pair("-2", 3), std::make_pair("2147483647", 2147483647)}) {
    Write("nv.ini", std::string("param_use_brinvexmatch ") + method + "\nparam_config_version 52\n");
    Load(p);
    EXPECT_EQ(b.language, language) << method;
  }

  b.mode = saved[0], b.language = saved[1], b.fmax = saved[2];
  GlobalConfig::param_use_brinvex = saved[3];
  GlobalConfig::param_use_brinvexmatch = saved[4];
  GlobalConfig::param_siftmatch_fmax = saved[5];
}

// A current-version file keeps its comment and its unknown key untouched, while the known keys are
// still read.
TEST_F(ParamFile, CurrentVersionKeepsTheUsersFile) {
  const std::string text =
      "# my own settings\nparam_bundle_part_size 33\nparam_something_else 4\nparam_merge_tracks 0\n"
      "param_config_version 52\n";
  Write("nv.ini", text);
  NViewMatchParam p;
  Load(p);
  EXPECT_EQ(p.param_bundle_part_size, 33);
  EXPECT_FALSE(p.param_merge_tracks);
  EXPECT_EQ(Read("nv.ini"), text);
}

// Version 51 makes the loader rewrite the file from the values it read. The user's comment is
// dropped, and unknown lines are appended as they were, including a value on its own line after an
// unknown word.
TEST_F(ParamFile, OlderVersionIsRewrittenWithTheSettingsRead) {
  Write("nv.ini",
        "# my own settings\nparam_bundle_part_size 33\nparam_something_else 4 # mine\nparam_merge_tracks 0\n"
        "param_sift_max_dist 0.6\nparam_misspelt\n7\nparam_config_version 51\n");
  NViewMatchParam p;
  Load(p);
  const std::string text = Read("nv.ini");
  // Words that are no setting keep their lines, under a comment at the end.
  EXPECT_EQ(text, Text(p) +
                      "#Lines of the earlier file that are no setting of this version, kept as they were\n"
                      "param_something_else 4 # mine\nparam_misspelt\n7\n");
  EXPECT_TRUE(HasLine(text, "param_bundle_part_size 33"));
  EXPECT_TRUE(HasLine(text, "param_sift_max_dist 0.6"));
  EXPECT_TRUE(HasLine(text, "param_config_version 52"));
  EXPECT_EQ(text.find("my own settings"), std::string::npos);
  // A key the writer leaves out at its default keeps the user's value.
  EXPECT_TRUE(HasLine(text, "param_merge_tracks 0"));
  // Loading the rewritten file, now current, still names the kept unknown words. It also reads the
  // user's merge setting and leaves the file unchanged.
  NViewMatchParam again;
  Load(again);
  EXPECT_FALSE(again.param_merge_tracks);
  // The kept words are still named, and the file of this version stays.
  EXPECT_NE(log_.find("unknown setting param_something_else"), std::string::npos) << log_;
  EXPECT_NE(log_.find("unknown setting param_misspelt"), std::string::npos) << log_;
  EXPECT_EQ(Read("nv.ini"), text);
  // Written beside and renamed: nothing else is left in the folder.
  EXPECT_EQ(Files(), std::vector<std::string>{"nv.ini"});
}

// The record holds an angle as a cosine, which folds 200 degrees onto 20:
// the rewrite writes what the file said, and only the run uses the default.
TEST_F(ParamFile, OlderVersionRewriteWritesAnglesAsTheFileGaveThem) {
  Write("nv.ini",
        "param_triangle_angle_min_new 200\nparam_triangle_angle_min -2\nparam_forward_motion_threshold 3\n"
        "param_config_version 51\n");
  NViewMatchParam p;
  Load(p);
  const std::string text = Read("nv.ini");
  EXPECT_TRUE(HasLine(text, "param_triangle_angle_min_new 200")) << text;
  EXPECT_TRUE(HasLine(text, "param_triangle_angle_min -2")) << text;
  EXPECT_TRUE(HasLine(text, "param_forward_motion_threshold 3")) << text;
  EXPECT_TRUE(HasLine(text, "param_config_version 52")) << text;
  EXPECT_NE(log_.find("param_triangle_angle_min_new 200 is out of range"), std::string::npos) << log_;
  EXPECT_NEAR(p.param_triangle_angle_min_new, Cos2(4), 1e-15);
}

// The file has no version line, yet an unreadable value blocks the rewrite. A merge value of 2
// reads as true, and "many" leaves part size at its default 20. The lines after the bad one are
// still applied.
TEST_F(ParamFile, UnreadableLinesAreSkippedAndBlockTheRewrite) {
  const std::string text =
      "param_merge_tracks 2\nparam_bundle_part_size many\nparam_pmvs_level 4\n"
      "param_ransac_max_sample 500\n";
  Write("nv.ini", text);
  NViewMatchParam p;
  Load(p);
  EXPECT_TRUE(p.param_merge_tracks);
  EXPECT_EQ(p.param_bundle_part_size, 20);
  EXPECT_EQ(p.param_pmvs_level, 4);
  EXPECT_EQ(VisionUtil::RANSAC_MAX_SAMPLING, 500);
  EXPECT_NE(log_.find("WARNING: "), std::string::npos);
  EXPECT_NE(log_.find("is not updated"), std::string::npos);
  EXPECT_EQ(Read("nv.ini"), text);
}

// nv.ini's first line is applied before the switch, and its line after config_file is not: the
// level ends at other.ini's 3, not 9. In other.ini a second config_file is named and ignored. A
// bad value later on a line does not undo an earlier setting on that line (700).
TEST_F(ParamFile, ConfigFileSwitchReadsTheNamedFile) {
  const std::string pointer = "param_bundle_part_size 7\nconfig_file other.ini\nparam_pmvs_level 9\n";
  Write("nv.ini", pointer);
  Write("other.ini", "param_pmvs_level 3\nconfig_file nv.ini\nparam_ransac_max_sample 700 param_pmvs_csize x\n");
  NViewMatchParam p;
  Load(p);
  EXPECT_EQ(p.param_bundle_part_size, 7);
  EXPECT_EQ(p.param_pmvs_level, 3);
  EXPECT_EQ(VisionUtil::RANSAC_MAX_SAMPLING, 700);
  EXPECT_NE(log_.find("Load NV Configuration:\tother.ini\r\n"), std::string::npos);
  // Warnings name the file whose line it is.
  EXPECT_NE(log_.find("WARNING: " + dir_ + "other.ini line 2: unknown setting config_file (only the first "
                      "config_file is followed)"),
            std::string::npos)
      << log_;
  EXPECT_NE(log_.find("WARNING: " + dir_ + "other.ini line 3: bad value for param_pmvs_csize"), std::string::npos)
      << log_;
  // Neither file is of the current version; the pointer must survive.
  EXPECT_EQ(Read("nv.ini"), pointer);

  // A config_file naming a missing file logs an ERROR, and reading continues in nv.ini, so level 5
  // still applies.
  Write("nv.ini", "config_file missing.ini\nparam_pmvs_level 5\nparam_config_version 52\n");
  Load(p);
  EXPECT_NE(log_.find("ERROR: "), std::string::npos);
  EXPECT_EQ(p.param_pmvs_level, 5);
}

// A given path is read when it exists. When it does not, nv.ini in the program folder is read,
// which the same object shows by changing from 8 to 6.
TEST_F(ParamFile, GivenPathFallsBackToTheProgramFolder) {
  Write("nv.ini", "param_pmvs_level 6\nparam_config_version 52\n");
  Write("mine.ini", "param_pmvs_level 8\nparam_config_version 52 param_sift_max_dist x\n");
  NViewMatchParam p;
  Load(p, (dir_ + "mine.ini").c_str());
  EXPECT_EQ(p.param_pmvs_level, 8);
  EXPECT_NE(log_.find("WARNING: " + dir_ + "mine.ini line 2: bad value for param_sift_max_dist"), std::string::npos)
      << log_;
  Load(p, (dir_ + "absent.ini").c_str());
  EXPECT_EQ(p.param_pmvs_level, 6);
}

// A save into a folder that does not exist returns 0 and logs an ERROR. A save into the program
// folder returns 1.
TEST_F(ParamFile, FailedSaveIsReported) {
  NViewMatchParam p;
  testing::internal::CaptureStdout();
  EXPECT_EQ(p.SaveNViewMatchParam((dir_ + "no/such/folder/nv.ini").c_str()), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: "), std::string::npos);
  EXPECT_EQ(p.SaveNViewMatchParam((dir_ + "nv.ini").c_str()), 1);
  // GetMatchParamFileName fills the given buffer and returns it. Its result must be the work path
  // plus nv.ini.
  char name[GlobalUtil::kPathMax];
  EXPECT_EQ(std::string(NViewMatchParam::GetMatchParamFileName(name)), dir_ + "nv.ini");
}

TEST(NViewMatchParam, InitializationScore) {
  struct Case {
    int nf, ne, nh;
    double angle;
    int score;
  };
  const Case cases[] = {
      {200, 150, 80, 3.0, 150}, {200, 150, 81, 3.0, -1}, {200, 150, 80, 1.5, -1},
      {200, 29, 0, 3.0, -1},    {200, 30, 0, 2.0, 30},
  };
  NViewMatchParam p;
  for (const Case& c : cases) {
    EXPECT_EQ(p.GetMatcherInitializationScore(c.nf, c.ne, c.nh, c.angle), c.score)
        << c.nf << " " << c.ne << " " << c.nh << " " << c.angle;
  }
}

// With adaptation on, the threshold rises with focal length from 8 at 300 to 256 at 3000, and
// stays 256 at 8000. A focal length of 0 gives the plain 64, and so does any focal length once
// adaptation is off.
TEST(NViewMatchParam, PoseThresholdFollowsTheFocalLength) {
  const double cases[][2] = {{0, 64}, {300, 8}, {1000, 32}, {2000, 128}, {3000, 256}, {8000, 256}};
  NViewMatchParam p;
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(p.GetPoseEstimataionThreshold(c[0]), c[1]) << c[0];
  p.param_pose_estimate_adaptive = false;
  EXPECT_DOUBLE_EQ(p.GetPoseEstimataionThreshold(2000), 64);
}

// Camera looking down +z from centre c with K = diag(f, f, 1).
PMatrix Camera(double cx, double cy, double cz, double f = 1000) {
  // Zeroing first leaves every PMatrix field not set below at 0.
  PMatrix p;
  memset(&p, 0, sizeof(p));
  const double c[3] = {cx, cy, cz};
  for (int i = 0; i < 3; ++i) {
    p.rotation[i][i] = 1;
    p.center[i] = c[i];
    // Builds the projection as K[I | -c]. Example: centre (1, 0, 0) and point (0.5, 0, 10) give x
    // = 1000 * (0.5 - 1) / 10 = -50.
    const double k = i < 2 ? f : 1;
    p.projection[i][i] = k;
    p.projection[i][3] = -k * c[i];
  }
  return p;
}

// Divides by the third homogeneous coordinate, which for these cameras is the point's depth. The
// tests never project a point at depth 0.
void Project(const PMatrix& p, const double X[3], double x[2]) {
  double h[3];
  for (int r = 0; r < 3; ++r) h[r] = p.projection[r][0] * X[0] + p.projection[r][1] * X[1] + p.projection[r][2] * X[2] + p.projection[r][3];
  x[0] = h[0] / h[2];
  x[1] = h[1] / h[2];
}

// c2 is one unit along x. A point at depth 10 sees that baseline at about 5.7 degrees, and one at
// depth 100 at about 0.57 degrees, on either side of the default 4-degree minimum for new tracks.
// A virtual image accepts a 300-pixel error but still rejects the narrow angle. The ahead camera
// sits past the point, so the point is in front of only one camera and flipping does not help.
TEST(NViewMatchParam, NewTrackTest) {
  const PMatrix c1 = Camera(0, 0, 0), c2 = Camera(1, 0, 0), ahead = Camera(0, 0, 20);
  struct Case {
    const char* what;
    const PMatrix* second;
    double X[3];
    double noise;  // pixels added to x1
    int flip, virtual_image;
    int accept;
  };
  const Case cases[] = {
      {"near point, wide angle", &c2, {0.5, 0, 10}, 0, 0, 0, 1},
      {"far point, narrow angle", &c2, {0.5, 0, 100}, 0, 0, 0, 0},
      {"small reprojection error", &c2, {0.5, 0, 10}, 20, 0, 0, 1},
      {"large reprojection error", &c2, {0.5, 0, 10}, 30, 0, 0, 0},
      {"large error on a virtual image", &c2, {0.5, 0, 10}, 300, 0, 1, 1},
      {"narrow angle on a virtual image", &c2, {0.5, 0, 100}, 0, 0, 1, 0},
      {"behind both cameras", &c2, {0.5, 0, -10}, 0, 0, 0, 0},
      {"in front of one camera only", &ahead, {0, 0.5, 10}, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NViewMatchParam p;
    p.param_flip_negative_depth = c.flip;
    p.virtual_image_flag = static_cast<unsigned char>(c.virtual_image);
    // X is copied into a local array because IsGoodNewTrack may rewrite the point, as the
    // mirroring test shows.
    double X[3] = {c.X[0], c.X[1], c.X[2]}, x1[2], x2[2];
    Project(c1, X, x1);
    Project(*c.second, X, x2);
    // The error is added after projection and only to x1's x coordinate.
    x1[0] += c.noise;
    EXPECT_EQ(p.IsGoodNewTrack(c1, *c.second, x1, x2, X), c.accept);
  }
}

TEST(NViewMatchParam, PointBehindBothCamerasIsMirroredWhenAsked) {
  const PMatrix c1 = Camera(0, 0, 0), c2 = Camera(1, 0, 0);
  // Mirrored through (0.5, 0, 0) and pushed ten times out: (0.5, 0, 100),
  // whose narrow angle does not matter once the point was flipped.
  const double mirrored[3] = {0.5, 0, 100};
  double x1[2], x2[2];
  Project(c1, mirrored, x1);
  Project(c2, mirrored, x2);
  NViewMatchParam p;
  double X[3] = {0.5, 0, -10};
  // Without flipping, a point behind both cameras is rejected. With flipping, it is accepted and X
  // is rewritten to the mirrored point.
  EXPECT_EQ(p.IsGoodNewTrack(c1, c2, x1, x2, X), 0);
  p.param_flip_negative_depth = 1;
  EXPECT_EQ(p.IsGoodNewTrack(c1, c2, x1, x2, X), 1);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(X[k], mirrored[k], 1e-12);
}

TEST(NViewMatchParam, CalibrationText) {
  struct Case {
    const char* text;
    int valid;
    float k[5];
  };
  const Case cases[] = {
      {"K=1200,640,1200,480", 1, {1200, 640, 1200, 480, 0}},
      {"1200 0 640 1200 480", 1, {1200, 640, 1200, 480, 0}},
      {"k=1000,500,1100,400,0.1", 1, {1000, 500, 1100, 400, 0.1f}},
      {"1200 640 1200", 0, {0, 0, 0, 0, 0}},
      {"1200 -640 1200 480", 0, {0, 0, 0, 0, 0}},
      {"K=1200 640 1200 480", 0, {0, 0, 0, 0, 0}},
      {"focal", 0, {0, 0, 0, 0, 0}},
      // Not finite: a camera cannot be built on it.
      {"inf 640 1200 480", 0, {0, 0, 0, 0, 0}},
      {"1200 640 1e39 480", 0, {0, 0, 0, 0, 0}},
      {"K=1200,640,1200,480,nan", 0, {0, 0, 0, 0, 0}},
      // Finite but beyond what the adjustment can take: every camera would
      // be lost.
      {"600 320 600 240 1e30", 0, {0, 0, 0, 0, 0}},
      {"600 320 600 240 -10.5", 0, {0, 0, 0, 0, 0}},
      {"1e7 320 600 240", 0, {0, 0, 0, 0, 0}},
      {"600 320 600 2e6", 0, {0, 0, 0, 0, 0}},
      {"1000000 320 600 240 -10", 1, {1000000, 320, 600, 240, -10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case starts from an accepted calibration, so a refusal must visibly clear it: zeroed
    // numbers, empty text, calibration_invalid 1, and exactly one error line.
    NViewMatchParam p;
    p.ParseCalibrationString("K=1,1,1,1");
    testing::internal::CaptureStdout();
    EXPECT_EQ(p.ParseCalibrationString(c.text), c.valid);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.calibration_valid, c.valid);
    EXPECT_EQ(p.calibration_invalid, 1 - c.valid);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(p.calibration[i], c.k[i]) << i;
    if (c.valid) {
      EXPECT_STREQ(p.calibration_text, c.text);
      EXPECT_NE(log.find("fx = "), std::string::npos);
    } else {
      EXPECT_STREQ(p.calibration_text, "");
      EXPECT_EQ(log, "ERROR: invalid calibration was specified\r\n");
    }
  }

  // Both null and "" clear the calibration without printing anything and leave both flags at 0.
  NViewMatchParam p;
  for (const char* clear : {static_cast<const char*>(nullptr), ""}) {
    p.ParseCalibrationString("K=1200,640,1200,480");
    testing::internal::CaptureStdout();
    EXPECT_EQ(p.ParseCalibrationString(clear), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(p.calibration_valid + p.calibration_invalid, 0);
    EXPECT_EQ(p.calibration[0], 0);
    EXPECT_STREQ(p.calibration_text, "");
  }
  // Too long to keep for comparison: refused, not cut.
  const std::string padded = "K=1200,640,1200,480" + std::string(120, ' ');
  testing::internal::CaptureStdout();
  EXPECT_EQ(p.ParseCalibrationString(padded.c_str()), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(p.calibration_invalid, 1);
}

// The null entry in the middle must be skipped. a's guessed focal length follows a.focal_ratio,
// which points at the object's default ratio.
TEST(NViewMatchParam, SharedCalibrationIsAppliedAndRemoved) {
  PhotoINFO a, b;
  // Zeroing the photos starts them with null shared_calibration pointers.
  memset(&a, 0, sizeof(a));
  memset(&b, 0, sizeof(b));
  a.width = 1000, a.height = 800, a.focal_state = PhotoINFO::FOCAL_GUESSED;
  b.width = 640, b.height = 480, b.focal_state = PhotoINFO::FOCAL_TRUSTED, b.focal_length = 700;
  std::vector<PhotoINFO*> photos = {&a, nullptr, &b};
  NViewMatchParam p;
  p.param_projection_distortion = 1;
  testing::internal::CaptureStdout();
  p.ParseCalibrationString("K=1200,640,1200,480");
  testing::internal::GetCapturedStdout();
  a.focal_ratio = &p.default_focal_ratio;
  // Applying points a at the shared numbers and sets b's focal length to fx, 1200, even though b's
  // 700 was trusted. It also fixes the calibration and turns projection distortion off.
  p.ApplySharedCalibration(photos);
  EXPECT_EQ(a.shared_calibration, p.calibration);
  EXPECT_EQ(b.GetFocalLength(), 1200);
  EXPECT_EQ(p.fixed_calibration, 1);
  EXPECT_EQ(p.param_projection_distortion, 0);

  // Clearing the calibration and applying again removes both pointers. a's focal length is guessed
  // again from the ratio now in effect: 0.8 * max(1000, 800) = 800. b returns to its own 700.
  p.default_focal_ratio = 0.8f;
  p.ParseCalibrationString(nullptr);
  p.ApplySharedCalibration(photos);
  EXPECT_EQ(a.shared_calibration, nullptr);
  EXPECT_EQ(b.shared_calibration, nullptr);
  EXPECT_EQ(p.fixed_calibration, 0);
  EXPECT_FLOAT_EQ(a.GetFocalLength(), 800);  // guessed again from the ratio in effect
  EXPECT_EQ(b.GetFocalLength(), 700);
}

}  // namespace
