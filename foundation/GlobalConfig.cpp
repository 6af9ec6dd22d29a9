/*
 * Holds the program-wide settings as static fields with defaults, and reads and writes them as
 * key-value lines of a configuration stream. Three tables map key names to text, float and int
 * fields; the section loader and KeyKind both walk them, and a few keys have code of their own.
 * LoadGlobalConfig rewinds the stream, applies every recognised key, then ApplyLoadRules derives
 * thread counts from the CPU limit and reseeds the random draws unless determinism is on.
 * LoadConsoleLineFlush is a separate pass that takes only the line-flush setting, following a
 * config_file redirect. SaveGlobalConfig writes the settings back with comment lines in the
 * classic locale.
 */
#include "foundation/GlobalConfig.h"


#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <istream>
#include <locale>
#include <ostream>
#include <string>

#include "foundation/ConfigReader.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/RandomDraws.h"

namespace {

// A core count of zero or less from the query is taken as one core.
int CoreCount() {
  long n = GlobalUtil::GetNumberofComputeCores();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

// Each template holds up to 256 chars, the limit ReadText is given when the tool keys are loaded.
char GlobalConfig::param_external_tools[3][256] = {
    "PoissonRecon --verbose --in %s.ply --out %s.poisson.ply --depth 10",
    "my_ply_upload_tool %s.ply",
    "my_nvm_process_tool %s.nvm",
};
int GlobalConfig::param_use_brinvex = 1;
// The _init field is the value read from and written to the file; loading sets the working value
// from it.
int GlobalConfig::param_use_brinvex_init = 1;
char GlobalConfig::param_use_brinvex_customize[256] = "-fo -1 -v 0 -tc2 7680 -nomc ";
int GlobalConfig::param_use_vlfeat_or_vesk = 0;
char GlobalConfig::param_vlfeat_options[256] = "--peak-thresh=3.4";
int GlobalConfig::param_use_brinvexmatch = 1;
int GlobalConfig::param_use_brinvexmatch_init = 1;
int GlobalConfig::param_use_brinvexmatch_extra = 0;
int GlobalConfig::param_cpu_siftmatch_num_thread = 2;
int GlobalConfig::param_siftmatch_fmax = 8192;
float GlobalConfig::param_sift_max_dist = 0.7f;
float GlobalConfig::param_sift_max_dist_ratio = 0.8f;
int GlobalConfig::param_siftmatch_mbm = 1;
int GlobalConfig::param_no_stationary_points = 0;
float GlobalConfig::param_ransac_f_threshold = 2.0f;
float GlobalConfig::param_ransac_h_threshold = 4.0f;
int GlobalConfig::param_ransac_max_sample = 1000;
int GlobalConfig::param_asynchronous_write = 1;
int GlobalConfig::param_maximum_cpu_usage = 0;
int GlobalConfig::param_config_version = 0;

// Filled by a core-count query during static initialization, then reset by ApplyLoadRules on each
// load.
int GlobalConfig::param_cpu_siftmatch_sub_thread = CoreCount();
int GlobalConfig::param_gpu_match_ftop = 1;
int GlobalConfig::param_siftmatch_sub = 100;
float GlobalConfig::param_h_large_threshold = 128.0f;
float GlobalConfig::param_twoview_error_threshold = 50.0f;
float GlobalConfig::param_twoview_visibility_threshold = 0.7f;
float GlobalConfig::param_twoview_fsv_threshold = 0.75f;
int GlobalConfig::param_twoview_accept_worst = 0;
int GlobalConfig::param_print_match_stat = 1;
int GlobalConfig::param_compute_core_num = CoreCount();
int GlobalConfig::param_brinvex_sorted = 1;
int GlobalConfig::param_brinvex_max_dim = 3200;
int GlobalConfig::param_cpu_sift_error_code = 0;
int GlobalConfig::param_sift_auto_extract = 0;
int GlobalConfig::param_use_exif_focal_length = 1;
int GlobalConfig::param_enable_huge_texture = 0;
int GlobalConfig::param_check_remote_desktop = 1;

namespace {

typedef GlobalConfig C;

// Each table entry pairs a key name with the address of the field it sets.
struct TextKey { const char* key; char* value; };
struct IntKey { const char* key; int* value; };
struct FloatKey { const char* key; float* value; };

const TextKey kTextKeys[] = {
    {"param_external_tool1", C::param_external_tools[0]},
    {"param_external_tool2", C::param_external_tools[1]},
    {"param_external_tool3", C::param_external_tools[2]},
    {"param_use_brinvex_customize", C::param_use_brinvex_customize},
    {"param_vlfeat_options", C::param_vlfeat_options},
};
const FloatKey kFloatKeys[] = {
    {"param_sift_max_dist", &C::param_sift_max_dist},
    {"param_sift_max_dist_ratio", &C::param_sift_max_dist_ratio},
    {"param_ransac_f_threshold", &C::param_ransac_f_threshold},
    {"param_ransac_h_threshold", &C::param_ransac_h_threshold},
};
// Two names lead to the same field for fmax and for determinism; SaveGlobalConfig writes only
// param_gpu_match_fmax and param_deterministic_behaviour.
const IntKey kIntKeys[] = {
    {"param_gpu_match_fmax", &C::param_siftmatch_fmax},
    {"param_siftmatch_fmax", &C::param_siftmatch_fmax},
    {"param_ransac_max_sample", &C::param_ransac_max_sample},
    {"param_siftmatch_mbm", &C::param_siftmatch_mbm},
    {"param_cpu_siftmatch_num_thread", &C::param_cpu_siftmatch_num_thread},
    {"param_maximum_cpu_usage", &C::param_maximum_cpu_usage},
    {"param_use_vlfeat_or_vesk", &C::param_use_vlfeat_or_vesk},
    {"param_asynchronous_write", &C::param_asynchronous_write},
    {"param_no_stationary_points", &C::param_no_stationary_points},
    {"param_stdout_line_flush", &GlobalTasks::__bConsoleLineFlush},
    {"param_use_fixed_seed_random", &GlobalTasks::__bEnableDeterminism},
    {"param_deterministic_behaviour", &GlobalTasks::__bEnableDeterminism},
    {"param_config_version", &C::param_config_version},
};
// Read by code of their own in ReadKey.
const char* const kSpecialKeys[] = {"param_use_brinvex", "param_check_remote_desktop"};

class GlobalSectionLoader {
 public:
  GlobalSectionLoader(std::istream& in, const std::string& name) : reader_(in, name) {}

  int Run() {
    std::string key;
    while (reader_.NextKey(key)) ReadKey(key);
    // Values read before and after a bad line are still applied; a bad line only makes the result
    // 0.
    return reader_.bad_lines() == 0 ? 1 : 0;
  }

 private:
  // Text keys are tried first, then float, then int keys, then the keys with their own code; the
  // first match wins.
  void ReadKey(const std::string& key) {
    for (const TextKey& k : kTextKeys) {
      if (ConfigReader::KeyIs(key, k.key)) {
        reader_.ReadText(k.value, 256);
        return;
      }
    }
    for (const FloatKey& k : kFloatKeys) {
      if (ConfigReader::KeyIs(key, k.key)) {
        reader_.ReadValue(*k.value);
        return;
      }
    }
    for (const IntKey& k : kIntKeys) {
      if (ConfigReader::KeyIs(key, k.key)) {
        reader_.ReadValue(*k.value);
        return;
      }
    }
    if (ConfigReader::KeyIs(key, "param_use_brinvexmatch")) {
      Matcher();
    } else if (ConfigReader::KeyIs(key, "param_use_brinvex")) {
      // Only a successful read updates the working value; a failed one leaves both fields as they
      // were.
      if (reader_.ReadValue(C::param_use_brinvex_init)) C::param_use_brinvex = C::param_use_brinvex_init;
    } else if (ConfigReader::KeyIs(key, "param_check_remote_desktop")) {
      // A value of 0 turns gLocalDisplay on; any other value leaves gLocalDisplay as it was.
      if (reader_.ReadValue(C::param_check_remote_desktop) && C::param_check_remote_desktop == 0) {
        GlobalUtil::gLocalDisplay = 1;
      }
    } else {
      // Any other key, such as those of the reconstruction section.
      reader_.SkipLine();
    }
  }

  // A matcher and, on the same line, an optional CUDA device for a second one.
  bool Matcher() {
    // When the first number cannot be read, the device fields are left untouched.
    if (!reader_.ReadValue(C::param_use_brinvexmatch_init)) return false;
    C::param_use_brinvexmatch = C::param_use_brinvexmatch_init;
    int read = 0;
    int& extra = C::param_use_brinvexmatch_extra;
    // A second number from 2 to 9 is kept and any other becomes 0.
    if (reader_.ReadOptionalInt(read)) extra = read >= 2 && read <= 9 ? read : 0;
    // Without a second number an earlier device stays while it still fits.
    if (!(C::param_use_brinvexmatch > 0 && extra > C::param_use_brinvexmatch && extra >= 2 && extra <= 9)) extra = 0;
    return true;
  }

  ConfigReader reader_;
};

}  // namespace

// Reports the kind of value a key takes, testing the same tables as the loader and in the same
// order.
int GlobalConfig::KeyKind(const std::string& key) {
  for (const TextKey& k : kTextKeys)
    if (ConfigReader::KeyIs(key, k.key)) return kTextKey;
  for (const FloatKey& k : kFloatKeys)
    if (ConfigReader::KeyIs(key, k.key)) return kNumberKey;
  for (const IntKey& k : kIntKeys)
    if (ConfigReader::KeyIs(key, k.key)) return kNumberKey;
  for (const char* name : kSpecialKeys)
    if (ConfigReader::KeyIs(key, name)) return kNumberKey;
  // This key takes a number and an optional second integer on the same line.
  if (ConfigReader::KeyIs(key, "param_use_brinvexmatch")) return kNumberAndIntKey;
  return kNoKey;
}

int GlobalConfig::LoadGlobalConfig(std::istream& in, const std::string& name) {
  // Kept to detect a switch of determinism from off to on during this load.
  const int was_deterministic = GlobalTasks::__bEnableDeterminism;
  // The first clear lets seekg work on a stream left at its end or failed; the second drops any
  // failure the seek itself set.
  in.clear();
  in.seekg(0, std::ios::beg);
  in.clear();
  int clean = GlobalSectionLoader(in, name).Run();
  // The load rules run whether or not every line was clean.
  ApplyLoadRules(CoreCount());
  // A batch task starts, and seeds from the clock, before its workspace
  // reads this file: a file that asks for determinism restarts the
  // estimators' draws, so that such runs repeat.
  if (!was_deterministic && GlobalTasks::__bEnableDeterminism) RandomDraws::RestartDraws();
  return clean;
}

void GlobalConfig::LoadConsoleLineFlush(const std::string& path) {
  std::ifstream file, named;
  // A folder opens as a stream but throws at the first read.
  if (GlobalUtil::WhyUnreadable(path.c_str()).empty()) file.open(path.c_str());
  // An unreadable path or one that does not open leaves the line-flush setting as it was.
  if (!file.is_open()) return;
  // The counter is raised only once the file is open and lowered at the end, so it always returns
  // to its earlier value.
  ++GlobalTasks::__bSilent;
  // Without a usable config_file key the line-flush key is looked for in this file itself.
  std::istream* section = &file;
  {
    ConfigReader reader(file, path);
    std::string key;
    while (reader.NextKey(key)) {
      if (!ConfigReader::KeyIs(key, "config_file")) {
        reader.SkipLine();
        continue;
      }
      // The global section is then read from the named file.
      char name[GlobalUtil::kPathMax];
      if (reader.ReadText(name, sizeof(name)) && name[0]) {
        const std::string full = ConfigReader::NamedFilePath(path, name);
        if (GlobalUtil::WhyUnreadable(full.c_str()).empty()) named.open(full.c_str());
        if (named.is_open()) section = &named;
      }
      // Only the first config_file key counts, even when its name is empty or its file cannot be
      // opened.
      break;
    }
  }
  // The chosen stream has been read partly or to its end, so it is rewound before the second pass.
  section->clear();
  section->seekg(0, std::ios::beg);
  ConfigReader reader(*section, path);
  std::string key;
  while (reader.NextKey(key)) {
    // Only the line-flush key is applied in this pass; every other key is skipped.
    if (ConfigReader::KeyIs(key, "param_stdout_line_flush")) reader.ReadValue(GlobalTasks::__bConsoleLineFlush);
    else reader.SkipLine();
  }
  --GlobalTasks::__bSilent;
}

void GlobalConfig::ApplyLoadRules(long core_count) {
  int cores = core_count > 0 ? static_cast<int>(core_count) : 1;
  // Example on 8 cores: limit 1 gives 1 and 1; limit 0 or less gives 8 and 8; limit 4 gives 4
  // compute cores, 2 sub threads and (4 + 1) / 2 = 2 match threads.
  if (param_maximum_cpu_usage == 1) {
    param_compute_core_num = 1;
    param_cpu_siftmatch_sub_thread = 1;
  } else if (param_maximum_cpu_usage <= 0) {
    param_compute_core_num = cores;
    param_cpu_siftmatch_sub_thread = cores;
  } else {
    // Lowering the limit takes effect now; raising it waits for a restart.
    if (param_maximum_cpu_usage < param_compute_core_num) param_compute_core_num = param_maximum_cpu_usage;
    param_cpu_siftmatch_sub_thread = 2;
    param_cpu_siftmatch_num_thread = (param_compute_core_num + 1) / 2;
  }
  // Each load reseeds every generator from the clock unless determinism is on, which leaves the
  // seeds alone.
  if (!GlobalTasks::__bEnableDeterminism) RandomDraws::SeedAll(static_cast<unsigned>(time(nullptr)));
}

int GlobalConfig::SaveGlobalConfig(std::ostream& out) {
  // Numbers in the file always use a decimal point.
  std::locale old = out.imbue(std::locale::classic());
  // Each value line is flushed as soon as it is written.
  auto value = [&out](const char* key, auto v) { out << key << ' ' << v << '\n' << std::flush; };
  auto line = [&out](const char* text) { out << text << '\n'; };

  line("#Some external applications to run from Korvantis.");
  line("#%s will be replaced by the nvm or ply file title.");
  value("param_external_tool1", param_external_tools[0]);
  value("param_external_tool2", param_external_tools[1]);
  value("param_external_tool3", param_external_tools[2]);
  line("");
  line("#Select the tool for feature detection ");
  line("#0: CPU (depending on param_use_vlfeat_or_vesk),");
  line("#1: GLSL-based Brinvex, 2 CUDA-based Brinvex,");
  line("#3: customized Brinvex (depending on param_use_brinvex_customize)");
  // The _init value is written, so the file keeps what was read rather than the working value.
  value("param_use_brinvex", param_use_brinvex_init);
  value("param_use_brinvex_customize", param_use_brinvex_customize);
  line("#Use the original binary from Vesk if 0, and VLFeat binary otherwise");
  value("param_use_vlfeat_or_vesk", param_use_vlfeat_or_vesk);
  line("#Options for vlfeat sift (--peak-thresh=3.4 seems to be compatible with Vesk)");
  value("param_vlfeat_options", param_vlfeat_options);
  line("");
  line("#Select the device for feature matching ");
  line("#0: cpu, 1: glsl, 2+: cuda if compiled in Brinvex.dll");
  // Without a device the line gets a second space, as in "param_use_brinvexmatch 1  "; with device
  // 3 it reads "param_use_brinvexmatch 1 3".
  out << "param_use_brinvexmatch " << param_use_brinvexmatch_init << ' ';
  if (param_use_brinvexmatch_extra < 1) out << ' ';
  else out << param_use_brinvexmatch_extra;
  out << '\n' << std::flush;
  value("param_cpu_siftmatch_num_thread", param_cpu_siftmatch_num_thread);
  line("");
  line("#Feature matching parameters");
  line("#Max features used in gpu sift matching");
  value("param_gpu_match_fmax", param_siftmatch_fmax);
  line("#Max sift matching distance");
  value("param_sift_max_dist", param_sift_max_dist);
  line("#Max sift matching distance ratio");
  value("param_sift_max_dist_ratio", param_sift_max_dist_ratio);
  line("#Mutual best match or not");
  value("param_siftmatch_mbm", param_siftmatch_mbm);
  line("#Filter the stationary point matching");
  value("param_no_stationary_points", param_no_stationary_points);
  line("");
  line("#Two-view geometry estimation parameters");
  line("#Threshold for estimating F in ransac");
  value("param_ransac_f_threshold", param_ransac_f_threshold);
  line("#Threshold for estimating H in ransac");
  value("param_ransac_h_threshold", param_ransac_h_threshold);
  line("#Maximum iterations in ransac");
  value("param_ransac_max_sample", param_ransac_max_sample);
  line("");
  line("#Write matches asynchronously, which may be faster for NFS.");
  value("param_asynchronous_write", param_asynchronous_write);
  line("#Limit the number of worker threads (experimental)");
  value("param_maximum_cpu_usage", param_maximum_cpu_usage);
  line("#Flush stdout for each line of log when set to 1");
  value("param_stdout_line_flush", GlobalTasks::__bConsoleLineFlush);
  line("#When set to 1, the program will try to be deterministic by using ");
  line("#fixed seed for randomness, and disable threading in a few places");
  value("param_deterministic_behaviour", GlobalTasks::__bEnableDeterminism);
  line("");
  line("#Configuration version");
  // The version written is always the latest one, not the value that was loaded.
  value("param_config_version", GetLatestVersionNumber());
  line("");
  out.flush();
  out.imbue(old);
  // 1 when the stream is still good after the final flush, else 0.
  return out.good() ? 1 : 0;
}
