#include "foundation/GlobalConfig.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <istream>
#include <locale>
#include <ostream>
#include <sstream>
#include <string>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"

namespace {

long CoreCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

}  // namespace

char GlobalConfig::param_external_tools[3][256] = {
    "PoissonRecon --verbose --in %s.ply --out %s.poisson.ply --depth 10",
    "my_ply_upload_tool %s.ply",
    "my_nvm_process_tool %s.nvm",
};
int GlobalConfig::param_use_brinvex = 1;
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

int GlobalConfig::param_cpu_siftmatch_sub_thread = static_cast<int>(CoreCount());
int GlobalConfig::param_gpu_match_ftop = 1;
int GlobalConfig::param_siftmatch_sub = 100;
float GlobalConfig::param_h_large_threshold = 128.0f;
float GlobalConfig::param_twoview_error_threshold = 50.0f;
float GlobalConfig::param_twoview_visibility_threshold = 0.7f;
float GlobalConfig::param_twoview_fsv_threshold = 0.75f;
int GlobalConfig::param_twoview_accept_worst = 0;
int GlobalConfig::param_print_match_stat = 1;
int GlobalConfig::param_compute_core_num = static_cast<int>(CoreCount());
int GlobalConfig::param_brinvex_sorted = 1;
int GlobalConfig::param_brinvex_max_dim = 3200;
int GlobalConfig::param_cpu_sift_error_code = 0;
int GlobalConfig::param_sift_auto_extract = 0;
int GlobalConfig::param_use_exif_focal_length = 1;
int GlobalConfig::param_enable_huge_texture = 0;
int GlobalConfig::param_check_remote_desktop = 1;

namespace {

// Token reader over whole lines, so that a bad value can skip exactly its
// line and a value looked for on a later line can be put back.
class ConfigReader {
 public:
  explicit ConfigReader(std::istream& in) : in_(in) {}

  // Next white-space separated token, from this line or the following ones.
  bool NextToken(std::string& token) {
    while (true) {
      while (pos_ < line_.size() && IsWhite(line_[pos_])) ++pos_;
      if (pos_ < line_.size()) break;
      if (!NextLine()) return false;
    }
    token_start_ = pos_;
    token_line_ = line_no_;
    while (pos_ < line_.size() && !IsWhite(line_[pos_])) ++pos_;
    token.assign(line_, token_start_, pos_ - token_start_);
    return true;
  }

  // The key's line is over when its value stands on a later one.
  bool TokenOnLaterLine(int key_line) const { return token_line_ != key_line; }
  void PutBackToken() { pos_ = token_start_; }

  std::string RestOfLine() {
    std::string rest = line_.substr(pos_ < line_.size() ? pos_ : line_.size());
    pos_ = line_.size();
    return rest;
  }
  void SkipLine() { pos_ = line_.size(); }
  int line() const { return line_no_; }
  bool line_cut() const { return line_cut_; }

 private:
  static bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

  bool NextLine() {
    // Lines longer than this hold nothing this reader could take.
    const size_t kLineMax = 4096;
    line_.clear();
    line_cut_ = false;
    pos_ = 0;
    std::streambuf* sb = in_.rdbuf();
    int c = sb ? sb->sbumpc() : EOF;
    if (c == EOF) return false;
    while (c != EOF && c != '\n') {
      if (line_.size() < kLineMax) line_.push_back(static_cast<char>(c));
      else line_cut_ = true;
      c = sb->sbumpc();
    }
    ++line_no_;
    return true;
  }

  std::istream& in_;
  std::string line_;
  size_t pos_ = 0;
  size_t token_start_ = 0;
  int token_line_ = 0;
  int line_no_ = 0;
  bool line_cut_ = false;
};

template <class T>
bool ParseNumber(const std::string& token, T& value) {
  std::istringstream in(token);
  in.imbue(std::locale::classic());
  T v;
  if (!(in >> v)) return false;
  if (in.peek() != std::char_traits<char>::eof()) return false;
  value = v;
  return true;
}

bool KeyIs(const std::string& token, const char* key) { return strcasecmp(token.c_str(), key) == 0; }

class GlobalSectionLoader {
 public:
  explicit GlobalSectionLoader(std::istream& in) : reader_(in) {}

  int Run() {
    std::string token;
    while (reader_.NextToken(token)) {
      if (token[0] == '#') {
        reader_.SkipLine();
        continue;
      }
      key_line_ = reader_.line();
      key_ = token;
      ReadKey(token);
    }
    return bad_lines_ == 0 ? 1 : 0;
  }

 private:
  typedef GlobalConfig C;

  void ReadKey(const std::string& key) {
    struct TextKey { const char* key; char* value; };
    struct IntKey { const char* key; int* value; };
    struct FloatKey { const char* key; float* value; };
    static const TextKey texts[] = {
        {"param_external_tool1", C::param_external_tools[0]},
        {"param_external_tool2", C::param_external_tools[1]},
        {"param_external_tool3", C::param_external_tools[2]},
        {"param_use_brinvex_customize", C::param_use_brinvex_customize},
        {"param_vlfeat_options", C::param_vlfeat_options},
    };
    static const FloatKey floats[] = {
        {"param_sift_max_dist", &C::param_sift_max_dist},
        {"param_sift_max_dist_ratio", &C::param_sift_max_dist_ratio},
        {"param_ransac_f_threshold", &C::param_ransac_f_threshold},
        {"param_ransac_h_threshold", &C::param_ransac_h_threshold},
    };
    static const IntKey ints[] = {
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
    for (const TextKey& k : texts) {
      if (KeyIs(key, k.key)) {
        Text(k.value);
        return;
      }
    }
    for (const FloatKey& k : floats) {
      if (KeyIs(key, k.key)) {
        Number(*k.value);
        return;
      }
    }
    for (const IntKey& k : ints) {
      if (KeyIs(key, k.key)) {
        Number(*k.value);
        return;
      }
    }
    if (KeyIs(key, "param_use_brinvexmatch")) {
      Matcher();
    } else if (KeyIs(key, "param_use_brinvex")) {
      if (Number(C::param_use_brinvex_init)) C::param_use_brinvex = C::param_use_brinvex_init;
    } else if (KeyIs(key, "param_check_remote_desktop")) {
      if (Number(C::param_check_remote_desktop) && C::param_check_remote_desktop == 0) GlobalUtil::gLocalDisplay = 1;
    } else {
      // Any other key, such as those of the reconstruction section.
      reader_.SkipLine();
    }
  }

  void Skip(const char* why) {
    ++bad_lines_;
    GlobalTasks::GlobalPrintFormated("WARNING: nv.ini line %d: %s for %s; line skipped\r\n", reader_.line(), why,
                                     key_.c_str());
    reader_.SkipLine();
  }

  // The value may stand on a later line. One that does not parse there is
  // most likely the next key, so it is left for the main loop.
  template <class T>
  bool Number(T& value) {
    std::string token;
    if (!reader_.NextToken(token)) {
      ++bad_lines_;
      GlobalTasks::GlobalPrintFormated("WARNING: nv.ini: no value for %s at the end\r\n", key_.c_str());
      return false;
    }
    if (ParseNumber(token, value)) return true;
    if (reader_.TokenOnLaterLine(key_line_)) {
      reader_.PutBackToken();
      ++bad_lines_;
      GlobalTasks::GlobalPrintFormated("WARNING: nv.ini line %d: no value for %s; skipped\r\n", key_line_,
                                       key_.c_str());
    } else {
      Skip("bad value");
    }
    return false;
  }

  bool Text(char* value) {
    std::string rest = reader_.RestOfLine();
    std::string clean(rest.c_str());
    if (!clean.empty()) {
      GlobalUtil::RemoveExtraWhiteSpace(&clean[0]);
      clean.resize(strlen(clean.c_str()));
      // Only white space: nothing to keep of it.
      if (clean.find_first_not_of(" \t\r\n") == std::string::npos) clean.clear();
    }
    if (reader_.line_cut() || clean.size() > 255) {
      Skip("text longer than 255 characters");
      return false;
    }
    memcpy(value, clean.c_str(), clean.size() + 1);
    return true;
  }

  // A matcher and, on the same line, an optional CUDA device for a second one.
  bool Matcher() {
    if (!Number(C::param_use_brinvexmatch_init)) return false;
    C::param_use_brinvexmatch = C::param_use_brinvexmatch_init;
    std::string rest = reader_.RestOfLine();
    if (!rest.empty()) {
      const char* p = rest.c_str();
      char* end = nullptr;
      long extra = strtol(p, &end, 10);
      if (end != p) C::param_use_brinvexmatch_extra = extra > 0 && extra < 100 ? static_cast<int>(extra) : 0;
    }
    int& extra = C::param_use_brinvexmatch_extra;
    if (!(C::param_use_brinvexmatch > 0 && extra > C::param_use_brinvexmatch && extra >= 2 && extra <= 9)) extra = 0;
    return true;
  }

  ConfigReader reader_;
  std::string key_;
  int key_line_ = 0;
  int bad_lines_ = 0;
};

}  // namespace

int GlobalConfig::LoadGlobalConfig(std::istream& in) {
  in.clear();
  in.seekg(0, std::ios::beg);
  in.clear();
  int clean = GlobalSectionLoader(in).Run();
  ApplyLoadRules(CoreCount());
  return clean;
}

void GlobalConfig::ApplyLoadRules(long core_count) {
  int cores = core_count > 0 ? static_cast<int>(core_count) : 1;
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
  if (!GlobalTasks::__bEnableDeterminism) srand(static_cast<unsigned>(time(nullptr)));
}

int GlobalConfig::SaveGlobalConfig(std::ostream& out) {
  // Numbers in the file always use a decimal point.
  std::locale old = out.imbue(std::locale::classic());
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
  value("param_use_brinvex", param_use_brinvex_init);
  value("param_use_brinvex_customize", param_use_brinvex_customize);
  line("#Use the original binary from Vesk if 0, and VLFeat binary otherwise");
  value("param_use_vlfeat_or_vesk", param_use_vlfeat_or_vesk);
  line("#Options for vlfeat sift (--peak-thresh=3.4 seems to be compatible with Vesk)");
  value("param_vlfeat_options", param_vlfeat_options);
  line("");
  line("#Select the device for feature matching ");
  line("#0: cpu, 1: glsl, 2+: cuda if compiled in Brinvex.dll");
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
  value("param_config_version", GetLatestVersionNumber());
  line("");
  out.flush();
  out.imbue(old);
  return out.good() ? 1 : 0;
}
