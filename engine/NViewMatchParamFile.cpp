// nv.ini: the reconstruction section is read and written here, the global
// section by GlobalConfig from the same stream.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatchParam.h"
#include "foundation/ConfigReader.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "geometry/VisionUtil.h"

namespace {

double DegToRad(double degrees) { return degrees * M_PI / 180.0; }
double RadToDeg(double radians) { return radians * 180.0 / M_PI; }

// Reads the reconstruction section into the record for one load. It looks each key up, keeps the
// degrees of the angle keys, counts the lines that could not be read, collects the first file's
// words that are no setting and follows one config_file redirect. The loader must live as long as
// the stream Run returns, since that stream may be its own member.
class SectionLoader {
 public:
  explicit SectionLoader(NViewMatchParam& p) : p_(p) {}

  // Reads the keys of the stream, following the first "config_file" line to
  // the file it names. Returns the stream the keys were read from last.
  std::istream* Run(std::istream& in, const std::string& path) {
    // Returned at the end so that the global section is read from the file the keys came from
    // last, which after a redirect is the named file.
    std::istream* current = &in;
    // The first reader outlives the switch because its unknown lines are collected after the loop;
    // those of a named file are never collected.
    ConfigReader first(in, path);
    ConfigReader* reader = &first;
    last_name_ = path;
    std::string key;
    while (reader->NextKey(key)) {
      // switched_ is set even when the named file cannot be opened, so any later config_file line
      // is skipped rather than tried.
      if (!switched_ && ConfigReader::KeyIs(key, "config_file")) {
        switched_ = true;
        std::istream* next = Follow(*reader, path);
        if (next) {
          // The first reader's bad lines are counted now because the final count adds only the
          // reader in use at the end. After the switch the rest of the first file is never read,
          // so keys below its config_file line have no effect.
          bad_lines_ += reader->bad_lines();
          current = next;
          // The stream is the member named_file_ and the reader is owned here, so both stay valid
          // after Run returns.
          named_reader_.reset(new ConfigReader(*next, last_name_));
          reader = named_reader_.get();
        }
        continue;
      }
      if (ConfigReader::KeyIs(key, "config_file")) {
        reader->SkipUnknown(" (only the first config_file is followed)");
        continue;
      }
      ReadKey(*reader, key);
    }
    // Without a redirect, or after one that failed, this is the first reader's count, added once.
    // Follow's own failure was counted separately.
    bad_lines_ += reader->bad_lines();
    unknown_lines_ = first.unknown_lines();
    return current;
  }

  int bad_lines() const { return bad_lines_; }
  bool switched() const { return switched_; }
  // The file the keys were read from last, and the words of the first file
  // that are no setting.
  const std::string& last_name() const { return last_name_; }
  const std::vector<std::string>& unknown_lines() const { return unknown_lines_; }
  // In read order with repeats. CheckParamRanges and WriteNViewMatchParam both let the last entry
  // of a key win.
  const std::vector<NViewMatchParam::AngleRead>& angles() const { return angles_; }

 private:
  // Opens the file named after "config_file"; a relative name counts from
  // the folder of the file that names it. Null when it cannot be opened:
  // reading then goes on in the current file.
  std::istream* Follow(ConfigReader& reader, const std::string& path) {
    char name[GlobalUtil::kPathMax];
    if (!reader.ReadText(name, sizeof(name)) || name[0] == 0) return nullptr;
    GlobalTasks::GlobalPrintFormated("Load NV Configuration:\t%s\r\n", name);
    const std::string full = ConfigReader::NamedFilePath(path, name);
    // A folder opens as a stream but throws at the first read.
    const std::string why = GlobalUtil::WhyUnreadable(full.c_str());
    if (why.empty()) named_file_.open(full.c_str());
    if (!named_file_.is_open()) {
      // A file that cannot be opened counts as a bad line, which keeps LoadNViewMatchParam from
      // rewriting the naming file on a version change.
      ++bad_lines_;
      GlobalTasks::GlobalPrintFormated("ERROR: unable to open configuration file %s (%s)\r\n", full.c_str(),
                                       why.empty() ? "it cannot be opened" : why.c_str());
      return nullptr;
    }
    // last_name_ changes only on success, so LoadGlobalConfig is told the name of the file it
    // actually reads.
    last_name_ = full;
    return &named_file_;
  }

  // Looks the key up in a table built for this call, each entry pointing at the record member it
  // fills. Alias keys (param_bundle_full_frequency, param_use_gpu_zrk, param_gps_threshold) share
  // a member with their key, so whichever of the two comes last in the file wins. Keys matching no
  // entry are handed to the global section's key kinds.
  void ReadKey(ConfigReader& reader, const std::string& key) {
    // How the text becomes the stored value: a plain read, an angle in degrees stored as a cosine
    // or a squared cosine, or a read with a side effect or a clamp.
    enum Kind { kBool, kInt, kFloat, kDouble, kAngleCos2, kAngleCos, kRatioMax, kRadial, kFocalRatio };
    struct Entry {
      const char* key;
      Kind kind;
      void* value;
    };
    NViewMatchParam& p = p_;
    const Entry entries[] = {
        {"param_remove_unstable_tracks", kBool, &p.param_remove_unstable_tracks},
        {"param_triangle_angle_min_new", kAngleCos2, &p.param_triangle_angle_min_new},
        {"param_triangle_angle_min", kAngleCos2, &p.param_triangle_angle_min},
        {"param_pose_estimate_threshold", kDouble, &p.param_pose_estimate_threshold},
        {"param_pose_estimate_ratio_max", kRatioMax, &p.param_pose_estimate_ratio_max},
        {"param_pose_estimate_adaptive", kBool, &p.param_pose_estimate_adaptive},
        {"param_p3p_inlier_ratio_min", kDouble, &p.param_p3p_inlier_ratio_min},
        {"param_pose_inlier_ratio_min", kDouble, &p.param_pose_inlier_ratio_min},
        {"param_default_focal_ratio", kFocalRatio, &p.param_default_focal_ratio},
        {"param_use_exif_focal_length", kInt, &p.param_use_exif_focal_length},
        {"param_flip_negative_depth", kInt, &p.param_flip_negative_depth},
        {"param_merge_tracks", kBool, &p.param_merge_tracks},
        {"param_merge_track_threshold", kDouble, &p.param_merge_track_threshold},
        {"param_mark_conflicting_tracks", kBool, &p.param_mark_conflicting_tracks},
        {"param_projection_threshold", kDouble, &p.param_projection_threshold},
        {"param_track_threshold", kDouble, &p.param_track_threshold},
        {"param_new_track_threshold", kDouble, &p.param_new_track_threshold},
        {"param_retriangulate_threshold", kDouble, &p.param_retriangulate_threshold},
        {"param_pair_inlier_num_min", kInt, &p.param_pair_inlier_num_min},
        {"param_retriangulate_step", kDouble, &p.param_retriangulate_step},
        {"param_radial_distortion", kRadial, &p.param_radial_distortion},
        {"param_projection_distortion", kInt, &p.param_projection_distortion},
        {"param_bundle_full_iteration", kInt, &p.param_bundle_full_iteration},
        {"param_bundle_full_step", kInt, &p.param_bundle_full_step},
        {"param_bundle_full_frequency", kInt, &p.param_bundle_full_step},
        {"param_bundle_part_size", kInt, &p.param_bundle_part_size},
        {"param_bundle_part_iteration", kInt, &p.param_bundle_part_iteration},
        {"param_zrk_prefer_gpu", kInt, &p.param_zrk_prefer_gpu},
        {"param_use_gpu_zrk", kInt, &p.param_zrk_prefer_gpu},
        {"param_zrk_use_schur", kInt, &p.param_zrk_use_schur},
        {"param_cmvs_max_images", kInt, &p.param_cmvs_max_images},
        {"param_pmvs_max_cpus", kInt, &p.param_pmvs_max_cpus},
        {"param_pmvs_min_image", kInt, &p.param_pmvs_min_image},
        {"param_pmvs_level", kInt, &p.param_pmvs_level},
        {"param_pmvs_csize", kInt, &p.param_pmvs_csize},
        {"param_pmvs_wsize", kInt, &p.param_pmvs_wsize},
        {"param_pmvs_threshold", kFloat, &p.param_pmvs_threshold},
        {"param_pmvs_max_angle", kFloat, &p.param_pmvs_max_angle},
        {"param_model_auto_saving", kBool, &p.param_model_auto_saving},
        {"param_model_merge_min_matches", kInt, &p.param_model_merge_min_matches},
        {"param_undistortion_thread_num", kInt, &p.param_undistortion_thread_num},
        {"param_init_h_ratio_max", kDouble, &p.param_init_h_ratio_max},
        {"param_init_inlier_min", kInt, &p.param_init_inlier_min},
        {"param_init_angle_min", kDouble, &p.param_init_angle_min},
        {"param_new_cam_projection_min", kInt, &p.param_new_cam_projection_min},
        {"param_search_multiple_models", kInt, &p.param_search_multiple_models},
        {"param_image_reuse_max", kInt, &p.param_image_reuse_max},
        {"param_aggressive_triangulation", kInt, &p.param_aggressive_triangulation},
        {"param_merge_inlier_threshold", kInt, &p.param_merge_inlier_threshold},
        {"param_merge_point_min_image", kInt, &p.param_merge_point_min_image},
        {"param_merge_proj_threshold", kDouble, &p.param_merge_proj_threshold},
        {"param_less_visualization_data", kInt, &p.param_less_visualization_data},
        {"param_visual_data_budget", kInt, &p.param_visual_data_budget},
        {"param_enable_huge_texture", kInt, &p.param_enable_huge_texture},
        {"param_forward_motion_threshold", kAngleCos, &p.param_forward_motion_threshold},
        {"param_bundle_stop_mse", kDouble, &p.param_bundle_stop_mse},
        {"param_pair_gps_threshold", kDouble, &p.param_pair_gps_threshold},
        {"param_gps_threshold", kDouble, &p.param_pair_gps_threshold},
        {"param_gps_variance", kDouble, &p.param_gps_variance},
        {"param_gps_ignore_exif_altitude", kInt, &p.param_gps_ignore_exif_altitude},
        {"param_write_transformation_to_aln", kInt, &p.param_write_transformation_to_aln},
        {"param_match_block_size", kInt, &p.param_match_block_size},
        {"param_harvest_delay", kInt, &p.param_harvest_delay},
        {"param_preemptive_min", kInt, &p.param_preemptive_min},
        {"param_preemptive_size", kInt, &p.param_preemptive_size},
        {"param_preemptive_switch", kInt, &p.param_preemptive_switch},
        {"param_write_ascii_ply", kInt, &p.param_write_ascii_ply},
        {"param_write_cameras_in_ply", kInt, &p.param_write_cameras_in_ply},
    };
    for (const Entry& e : entries) {
      if (!ConfigReader::KeyIs(key, e.key)) continue;
      int i = 0;
      float f = 0;
      double d = 0;
      switch (e.kind) {
        case kBool:
          // A bool is read through an int so that a value such as 2 is refused and the member
          // keeps its earlier value instead of turning true.
          if (!reader.ReadValue(i)) break;
          if (i != 0 && i != 1) reader.Skip("a value other than 0 or 1");
          else *static_cast<bool*>(e.value) = i != 0;
          break;
        case kInt:
          reader.ReadValue(*static_cast<int*>(e.value));
          break;
        case kFloat:
          reader.ReadValue(*static_cast<float*>(e.value));
          break;
        case kDouble:
          reader.ReadValue(*static_cast<double*>(e.value));
          break;
        case kAngleCos2:
          // For example, 4 degrees is stored as cos(4 deg)^2, about 0.99513. The degrees are kept
          // only when the read succeeds; they serve the range check and writing the angle back as
          // given.
          if (reader.ReadValue(d)) {
            const double c = cos(DegToRad(d));
            *static_cast<double*>(e.value) = c * c;
            angles_.push_back({e.key, d});
          }
          break;
        case kAngleCos:
          if (reader.ReadValue(d)) {
            *static_cast<double*>(e.value) = cos(DegToRad(d));
            angles_.push_back({e.key, d});
          }
          break;
        case kRatioMax:
          if (reader.ReadValue(d)) {
            // focal_ratio_max only rises: from its default of 20, a ratio of 15 lifts it to 30,
            // and a later 5 leaves it at 30.
            p.param_pose_estimate_ratio_max = d;
            if (p.focal_ratio_max < 2 * d) p.focal_ratio_max = 2 * d;
          }
          break;
        case kRadial:
          // Any other value is folded onto the three modes without a message: -3 becomes 0 and 7
          // becomes 2.
          if (reader.ReadValue(i)) p.param_radial_distortion = i <= 0 ? 0 : (i == 1 ? 1 : 2);
          break;
        case kFocalRatio:
          if (reader.ReadValue(f)) {
            // The least ratio the program works with; a smaller one, 0 and
            // negatives included, is read as it.
            if (!(f > 0.02f)) {
              // A NaN also fails f > 0.02f and is set to 0.02 with the NOTE. Exactly 0.02 is taken
              // without one.
              if (f != 0.02f)
                GlobalTasks::GlobalPrintFormated(
                    "NOTE: nv.ini: param_default_focal_ratio %g is read as 0.02 (the least focal ratio)\r\n",
                    double(f));
              f = 0.02f;
            }
            // Both copies take the value: the as-read one is what a rewrite of the file gives
            // back, and the other is the ratio in effect.
            p.param_default_focal_ratio = f;
            p.default_focal_ratio = f;
          }
          break;
      }
      // The first matching entry ends the lookup, so a key is never handled twice.
      return;
    }
    // The global section's reader takes its own keys from the same text;
    // any other word is a mistake the user should hear of.
    switch (GlobalConfig::KeyKind(key)) {
      // Only words that neither section knows reach SkipUnknown. Global keys are skipped in the
      // value shape their own reader expects.
      case GlobalConfig::kNoKey: reader.SkipUnknown(); break;
      case GlobalConfig::kTextKey: reader.SkipForeignKey(ConfigReader::kTextValue); break;
      case GlobalConfig::kNumberAndIntKey: reader.SkipForeignKey(ConfigReader::kNumberAndInt); break;
      default: reader.SkipForeignKey(ConfigReader::kNumberValue);
    }
  }

  NViewMatchParam& p_;
  std::ifstream named_file_;
  std::unique_ptr<ConfigReader> named_reader_;
  std::string last_name_;
  std::vector<std::string> unknown_lines_;
  std::vector<NViewMatchParam::AngleRead> angles_;
  // Counts the unreadable lines of both files, plus a named file that could not be opened.
  int bad_lines_ = 0;
  bool switched_ = false;
};

}  // namespace

// The buffer must hold GlobalUtil::kPathMax characters. A name that would be truncated comes back
// as an empty string, which LoadNViewMatchParam treats as having no file.
char* NViewMatchParam::GetMatchParamFileName(char* buffer) {
  // A name that does not fit is refused rather than cut.
  if (snprintf(buffer, GlobalUtil::kPathMax, "%s%s", GlobalUtil::szWorkPath, "nv.ini") >= GlobalUtil::kPathMax) {
    buffer[0] = 0;
  }
  return buffer;
}

// The order of steps matters. The section is read, then the global section from the same stream,
// then the globals that mirror settings are copied. An older file is then rewritten with the
// values as read, and only after that are the values range-checked, so a rewrite keeps the user's
// values while memory holds the replacements. Last, the detector and matcher bindings are
// refreshed. A given path that cannot be opened falls back to the program folder's nv.ini without
// a message.
void NViewMatchParam::LoadNViewMatchParam(const char* path) {
  std::ifstream file;
  std::string opened;
  // A folder opens as a stream but throws at the first read.
  if (path && path[0] && GlobalUtil::WhyUnreadable(path, false).empty()) {
    file.open(path);
    // opened names the file actually read; it is used in messages and for the rewrite.
    if (file.is_open()) opened = path;
  }
  if (!file.is_open()) {
    char own[GlobalUtil::kPathMax];
    // With no usable name, the values in memory stay and nothing is read or written.
    if (GetMatchParamFileName(own)[0] == 0) return;
    const std::string why = GlobalUtil::WhyUnreadable(own);
    if (why.empty()) file.open(own);
    if (file.is_open()) {
      opened = own;
    } else {
      // Only a missing or empty file is replaced: one that is there but
      // cannot be read holds the user's settings.
      struct stat st;
      // lstat does not follow links, so a dangling link is neither missing nor a regular file: it
      // gets the error and is left as it is.
      const bool missing = lstat(own, &st) != 0 && errno == ENOENT;
      const bool empty = !missing && S_ISREG(st.st_mode) && st.st_size == 0;
      if (empty)
        GlobalTasks::GlobalPrintFormated("ERROR: %s is empty: the defaults are used and written to it\r\n", own);
      else if (!missing)
        GlobalTasks::GlobalPrintFormated("ERROR: unable to read %s (%s): the defaults are used\r\n", own,
                                         why.empty() ? "it cannot be opened" : why.c_str());
      // The values in memory are written, and the load ends without the global section, the range
      // check or the rebinding.
      if (missing || empty) SaveNViewMatchParam(own);
      return;
    }
  }

  SectionLoader loader(*this);
  std::istream* last = loader.Run(file, opened);
  // CheckParamRanges has no row for this step; 0 or a negative becomes 1 here without a message.
  if (param_bundle_full_step < 1) param_bundle_full_step = 1;
  // global_clean false means the global section had lines it could not read; like the section's
  // bad lines, it blocks the rewrite.
  const int global_clean = GlobalConfig::LoadGlobalConfig(*last, loader.last_name());

  // These globals mirror settings for code that reads GlobalConfig. RANSAC sampling gets at least
  // 100, so a file value of 50 gives 100.
  GlobalConfig::param_use_exif_focal_length = param_use_exif_focal_length;
  GlobalConfig::param_enable_huge_texture = param_enable_huge_texture;
  GlobalConfig::param_siftmatch_sub = std::max(1, param_preemptive_size);
  VisionUtil::RANSAC_MAX_SAMPLING = std::max(100, GlobalConfig::param_ransac_max_sample);

  // CheckParamVersion false means the file is of an older version and is to be rewritten.
  if (!GlobalConfig::CheckParamVersion()) {
    // Closed before it is replaced, since SaveNViewMatchParam writes beside it and renames over
    // it.
    file.close();
    if (loader.bad_lines() > 0 || !global_clean) {
      // Rewriting from memory would drop the lines that could not be read.
      GlobalTasks::GlobalPrintFormated("WARNING: %s is not updated: some lines could not be read\r\n",
                                       opened.c_str());
    } else if (loader.switched()) {
      // The file only points at another one; rewriting it would lose that.
      GlobalTasks::GlobalPrintFormated("WARNING: %s is not updated: it names another configuration file\r\n",
                                       opened.c_str());
    } else {
      // The rewrite keeps the first file's unknown words and writes the angles in the degrees the
      // file gave. It runs before the range check, so values out of range are written back as
      // read.
      SaveNViewMatchParam(opened.c_str(), loader.unknown_lines(), loader.angles());
    }
  }

  CheckParamRanges(loader.angles());

  // The detector and matcher bindings keep their own copies of the modes;
  // without this they stay at their start-up values whatever the file says.
  GlobalUtil::FindBinaryForSIFT();
  GlobalUtil::SetModeBrinvex(GlobalConfig::param_use_brinvex, nullptr);
  // Negative methods are the switch's release commands, not settings; the
  // largest int would overflow the matcher's device number.
  const int method = GlobalConfig::param_use_brinvexmatch;
  // For example, INT_MAX is passed as INT_MAX - 1. A negative method makes no call, so the binding
  // keeps its mode.
  if (method >= 0) GlobalUtil::ChangeSiftMatchMethod(std::min(method, INT_MAX - 1), 0, -1);
}

// The whole text is built in memory first, so the file is touched only once the text is complete.
// The result is WriteWholeFile's.
int NViewMatchParam::SaveNViewMatchParam(const char* path, const std::vector<std::string>& kept_lines,
                                         const std::vector<AngleRead>& as_read) {
  std::ostringstream out;
  WriteNViewMatchParam(out, as_read);
  if (!kept_lines.empty()) {
    out << "#Lines of the earlier file that are no setting of this version, kept as they were\n";
    for (const std::string& line : kept_lines) out << line << '\n';
  }
  // A failure anywhere in building the text shows in the stream state, and the file is then left
  // unchanged.
  if (!out.good()) {
    GlobalTasks::GlobalPrintFormated("ERROR: unable to write %s\r\n", path);
    return 0;
  }
  const std::string text = out.str();
  return GlobalUtil::WriteWholeFile(path, text.data(), text.size());
}

void NViewMatchParam::WriteNViewMatchParam(std::ostream& out, const std::vector<AngleRead>& as_read) const {
  // Numbers in the file always use a decimal point.
  std::locale old = out.imbue(std::locale::classic());
  auto line = [&out](const char* text) { out << text << '\n'; };
  // Bools print as 0 and 1 because boolalpha is not set. Floating values use the stream's
  // precision, six significant digits on a fresh stream, so 0.123456789 is written as 0.123457 and
  // a rewrite rounds it.
  auto value = [&out](const char* key, auto v) { out << key << ' ' << v << '\n'; };
  // The last value the file gave for the key, else the record's.
  auto degrees = [&as_read](const char* key, double from_record) {
    // Searched from the end so that the last value given for the key wins, as it did when read.
    for (auto a = as_read.rbegin(); a != as_read.rend(); ++a) {
      if (strcmp(a->key, key) == 0) return a->degrees;
    }
    return from_record;
  };
  // Turns a squared cosine back into degrees: about 0.99513 gives 4. The square loses the sign of
  // the cosine, so 100 degrees would come back as 80 and -4 as 4; the degrees from as_read restore
  // them.
  auto angle2 = [&degrees](const char* key, double cos2) { return degrees(key, RadToDeg(acos(sqrt(cos2)))); };

  line("############################################");
  line("#Default ratio between focal length and max(width, height)");
  line("#This parameter is very useful for wide angle images");
  line("#Change this parameter before launching Korvantis");
  // The as-read ratio is written, which after the loader's NOTE is 0.02, not the file's smaller
  // number.
  value("param_default_focal_ratio", param_default_focal_ratio);
  line("#Change this to 0 if the focal length from EXIF is too bad");
  value("param_use_exif_focal_length", param_use_exif_focal_length);
  line("#Enable radial distortion (1 to enable, 0 to disable)");
  value("param_radial_distortion", param_radial_distortion);
  line("");
  line("#Switch to preemptive matching mode when the number of images is large than");
  line("#param_preemptive_switch and preemptive matching is enabled ");
  line("#(+subset for command-line or SfM->Pairwise Matching->Use Preemptive Matching) ");
  value("param_preemptive_switch", param_preemptive_switch);
  line("#Number of features used in preemptive matching (h in the preemptive matching paper)");
  value("param_preemptive_size", param_preemptive_size);
  line("#Threshold for preemptive matching (t_h in the preemptive matching paper)");
  value("param_preemptive_min", param_preemptive_min);
  line("");
  line("#Bundle adjustment configuration");
  value("param_bundle_full_step", param_bundle_full_step);
  value("param_bundle_full_iteration", param_bundle_full_iteration);
  value("param_bundle_part_size", param_bundle_part_size);
  value("param_bundle_part_iteration", param_bundle_part_iteration);
  value("param_bundle_stop_mse", param_bundle_stop_mse);
  value("param_zrk_prefer_gpu", param_zrk_prefer_gpu);
  value("param_zrk_use_schur", param_zrk_use_schur);
  line("");
  line("#Skip visualization data as much as possible (use 1 to save memory)");
  value("param_less_visualization_data", param_less_visualization_data);
  line("#The number of images that allows thumbnail textures and pixel loading.");
  value("param_visual_data_budget", param_visual_data_budget);
  line("#Enable full resolution rendering for resolution larger than 4096.");
  value("param_enable_huge_texture", param_enable_huge_texture);
  line("");
  line("#The number of threads for image undistortion (0 means one-thread per core)");
  value("param_undistortion_thread_num", param_undistortion_thread_num);
  line("#Parameters for using CMVS/PMVS (by Yasutaka Furukawa) ");
  value("param_cmvs_max_images", param_cmvs_max_images);
  value("param_pmvs_min_image", param_pmvs_min_image);
  value("param_pmvs_level", param_pmvs_level);
  value("param_pmvs_csize", param_pmvs_csize);
  value("param_pmvs_threshold", param_pmvs_threshold);
  value("param_pmvs_wsize", param_pmvs_wsize);
  value("param_pmvs_max_angle", param_pmvs_max_angle);
  line("#Thread parameter for PMVS: 0 means one-thread per core.");
  value("param_pmvs_max_cpus", param_pmvs_max_cpus);
  line("");
  line("#GPS variance used for GPS-based 3D transformation (beta)");
  value("param_gps_variance", param_gps_variance);
  value("param_gps_ignore_exif_altitude", param_gps_ignore_exif_altitude);
  line("#Do not transform the NVM or PLY. Save the transformation to aln instead. ");
  value("param_write_transformation_to_aln", param_write_transformation_to_aln);
  line("");
  line("#Thresholds for triangulating a 3D point");
  value("param_triangle_angle_min_new", angle2("param_triangle_angle_min_new", param_triangle_angle_min_new));
  value("param_triangle_angle_min", angle2("param_triangle_angle_min", param_triangle_angle_min));
  // acos covers 0 to 180 degrees, so only a negative angle folds here: without as_read, -2 would
  // come back as 2.
  value("param_forward_motion_threshold",
        degrees("param_forward_motion_threshold", RadToDeg(acos(param_forward_motion_threshold))));
  line("#Threshold for adding a point to existing track and making new tracks");
  value("param_projection_threshold", param_projection_threshold);
  value("param_new_track_threshold", param_new_track_threshold);
  value("param_merge_track_threshold", param_merge_track_threshold);
  value("param_retriangulate_threshold", param_retriangulate_threshold);
  value("param_retriangulate_step", param_retriangulate_step);
  line("#Threshold for removing tracks that have large projection errors");
  value("param_track_threshold", param_track_threshold);
  line("#Filter unstable points (small triangulation angle)");
  value("param_remove_unstable_tracks", param_remove_unstable_tracks);
  line("");
  line("#Threshold for the number of projections when adding a new camera");
  value("param_new_cam_projection_min", param_new_cam_projection_min);
  line("#Threshold for pose estimation");
  value("param_pose_estimate_threshold", param_pose_estimate_threshold);
  line("#Adjust pose estimation threshold according to focal lengths");
  value("param_pose_estimate_adaptive", param_pose_estimate_adaptive);
  line("#Consider very large focal length as wrong");
  value("param_pose_estimate_ratio_max", param_pose_estimate_ratio_max);
  value("param_p3p_inlier_ratio_min", param_p3p_inlier_ratio_min);
  value("param_pose_inlier_ratio_min", param_pose_inlier_ratio_min);
  line("");
  line("#The minimum inlier matches for a pair to be considered correct");
  value("param_pair_inlier_num_min", param_pair_inlier_num_min);
  line("#Distance threshold in meter for pair-wise image matching (0 to disable)");
  value("param_pair_gps_threshold", param_pair_gps_threshold);
  line("#Aggressively include all putative matches in reconstruction");
  value("param_aggressive_triangulation", param_aggressive_triangulation);
  line("");
  line("#The thresholds for selecting a starting pair ");
  line("#Homography threshold : the maximum percent of points on a plane");
  value("param_init_h_ratio_max", param_init_h_ratio_max);
  line("#Inlier count threshold : the minimum number of matches");
  value("param_init_inlier_min", param_init_inlier_min);
  line("#Triangulation angle threshold: minimum average triangulation angle");
  value("param_init_angle_min", param_init_angle_min);
  line("");
  line("#Reconstruct one model or multiple?");
  value("param_search_multiple_models", param_search_multiple_models);
  line("#Merge two models if the number of 3D point correspondences is large enough");
  value("param_model_merge_min_matches", param_model_merge_min_matches);
  line("#Maximum images shared by two 3D models");
  value("param_image_reuse_max", param_image_reuse_max);
  line("");
  line("#Save a temporary NVM file when <Reconstruct Sparse> finishes.");
  value("param_model_auto_saving", param_model_auto_saving);
  line("#Write the combined PLY file in ASCII or BINARY format");
  value("param_write_ascii_ply", param_write_ascii_ply);
  line("#Write camera indices in PLY file");
  value("param_write_cameras_in_ply", param_write_cameras_in_ply);

  // Keys the section above leaves out: a user's change to one of them must
  // survive a rewrite of the file, so changed ones follow here.
  const NViewMatchParam d;
  bool header = false;
  auto changed = [&](const char* key, auto v, auto dv) {
    // The comparison is exact: a param_merge_proj_threshold of 1600 is not written, while 1600.5
    // is. The heading appears once, before the first changed key, and not at all when none
    // changed.
    if (v == dv) return;
    if (!header) line("#Further settings changed from their defaults");
    header = true;
    value(key, v);
  };
  changed("param_flip_negative_depth", param_flip_negative_depth, d.param_flip_negative_depth);
  changed("param_merge_tracks", param_merge_tracks, d.param_merge_tracks);
  changed("param_mark_conflicting_tracks", param_mark_conflicting_tracks, d.param_mark_conflicting_tracks);
  changed("param_projection_distortion", param_projection_distortion, d.param_projection_distortion);
  changed("param_merge_inlier_threshold", param_merge_inlier_threshold, d.param_merge_inlier_threshold);
  changed("param_merge_point_min_image", param_merge_point_min_image, d.param_merge_point_min_image);
  changed("param_merge_proj_threshold", param_merge_proj_threshold, d.param_merge_proj_threshold);
  changed("param_harvest_delay", param_harvest_delay, d.param_harvest_delay);
  changed("param_match_block_size", param_match_block_size, d.param_match_block_size);
  line("");

  // The global section follows in the same stream, written by GlobalConfig after the
  // reconstruction keys.
  GlobalConfig::SaveGlobalConfig(out);
  out.imbue(old);
}
