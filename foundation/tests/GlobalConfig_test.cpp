/*
 * Exercises GlobalConfig, a set of static parameters read from and written to a text stream of
 * key-value lines. The Config fixture snapshots each global the tests change in SetUp and writes
 * it back in TearDown, so every test begins from the compiled-in defaults. Load feeds a string to
 * LoadGlobalConfig and keeps what it printed in log_, while Save checks that SaveGlobalConfig
 * reports success. The tests pin down the exact default text, locale independence, round trips
 * behind unrelated lines, the matcher's optional second number, tokenizing rules, how bad lines
 * are reported and skipped, how load rules cap threads, and how a deterministic load restarts
 * random draws.
 */
#include "foundation/GlobalConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/RandomDraws.h"

namespace {

// Short alias for the class under test.
typedef GlobalConfig C;

// The exact text SaveGlobalConfig writes for the defaults, compared byte for byte, so the trailing
// spaces on some lines are part of the expectation; its version line matches
// GetLatestVersionNumber.
const char kDefaultSection[] =
    "#Some external applications to run from Korvantis.\n"
    "#%s will be replaced by the nvm or ply file title.\n"
    "param_external_tool1 PoissonRecon --verbose --in %s.ply --out %s.poisson.ply --depth 10\n"
    "param_external_tool2 my_ply_upload_tool %s.ply\n"
    "param_external_tool3 my_nvm_process_tool %s.nvm\n"
    "\n"
    "#Select the tool for feature detection \n"
    "#0: CPU (depending on param_use_vlfeat_or_vesk),\n"
    "#1: GLSL-based Brinvex, 2 CUDA-based Brinvex,\n"
    "#3: customized Brinvex (depending on param_use_brinvex_customize)\n"
    "param_use_brinvex 1\n"
    "param_use_brinvex_customize -fo -1 -v 0 -tc2 7680 -nomc \n"
    "#Use the original binary from Vesk if 0, and VLFeat binary otherwise\n"
    "param_use_vlfeat_or_vesk 0\n"
    "#Options for vlfeat sift (--peak-thresh=3.4 seems to be compatible with Vesk)\n"
    "param_vlfeat_options --peak-thresh=3.4\n"
    "\n"
    "#Select the device for feature matching \n"
    "#0: cpu, 1: glsl, 2+: cuda if compiled in Brinvex.dll\n"
    "param_use_brinvexmatch 1  \n"
    "param_cpu_siftmatch_num_thread 2\n"
    "\n"
    "#Feature matching parameters\n"
    "#Max features used in gpu sift matching\n"
    "param_gpu_match_fmax 8192\n"
    "#Max sift matching distance\n"
    "param_sift_max_dist 0.7\n"
    "#Max sift matching distance ratio\n"
    "param_sift_max_dist_ratio 0.8\n"
    "#Mutual best match or not\n"
    "param_siftmatch_mbm 1\n"
    "#Filter the stationary point matching\n"
    "param_no_stationary_points 0\n"
    "\n"
    "#Two-view geometry estimation parameters\n"
    "#Threshold for estimating F in ransac\n"
    "param_ransac_f_threshold 2\n"
    "#Threshold for estimating H in ransac\n"
    "param_ransac_h_threshold 4\n"
    "#Maximum iterations in ransac\n"
    "param_ransac_max_sample 1000\n"
    "\n"
    "#Write matches asynchronously, which may be faster for NFS.\n"
    "param_asynchronous_write 1\n"
    "#Limit the number of worker threads (experimental)\n"
    "param_maximum_cpu_usage 0\n"
    "#Flush stdout for each line of log when set to 1\n"
    "param_stdout_line_flush 0\n"
    "#When set to 1, the program will try to be deterministic by using \n"
    "#fixed seed for randomness, and disable threading in a few places\n"
    "param_deterministic_behaviour 0\n"
    "\n"
    "#Configuration version\n"
    "param_config_version 52\n"
    "\n";

// Every test starts from the compiled-in defaults and leaves them behind.
class Config : public ::testing::Test {
 protected:
  // Copies of every global the fixture restores; ints has room for the 17 pointers that Take
  // lists.
  struct Snapshot {
    char tools[3][256], customize[256], vlfeat[256];
    int ints[20];
    float floats[4];
    int flush, determinism, local_display;
  };

  // Copies the globals into s when restore is false, and back out of s when it is true. Both
  // directions walk the same pointer lists, so each slot of s.ints and s.floats always pairs with
  // the same global.
  static void Take(Snapshot& s, bool restore) {
    int* ints[] = {&C::param_use_brinvex,          &C::param_use_brinvex_init,         &C::param_use_vlfeat_or_vesk,
                   &C::param_use_brinvexmatch,     &C::param_use_brinvexmatch_init,    &C::param_use_brinvexmatch_extra,
                   &C::param_cpu_siftmatch_num_thread, &C::param_siftmatch_fmax,       &C::param_siftmatch_mbm,
                   &C::param_no_stationary_points, &C::param_ransac_max_sample,        &C::param_asynchronous_write,
                   &C::param_maximum_cpu_usage,    &C::param_config_version,           &C::param_cpu_siftmatch_sub_thread,
                   &C::param_compute_core_num,     &C::param_check_remote_desktop};
    float* floats[] = {&C::param_sift_max_dist, &C::param_sift_max_dist_ratio, &C::param_ransac_f_threshold,
                       &C::param_ransac_h_threshold};
    for (size_t i = 0; i < sizeof(ints) / sizeof(ints[0]); ++i) restore ? *ints[i] = s.ints[i] : s.ints[i] = *ints[i];
    for (size_t i = 0; i < 4; ++i) restore ? *floats[i] = s.floats[i] : s.floats[i] = *floats[i];
    if (restore) {
      // Whole buffers are copied, including the bytes after the terminator, so a restore returns
      // each text buffer exactly to its saved state.
      memcpy(C::param_external_tools, s.tools, sizeof(s.tools));
      memcpy(C::param_use_brinvex_customize, s.customize, 256);
      memcpy(C::param_vlfeat_options, s.vlfeat, 256);
      GlobalTasks::__bConsoleLineFlush = s.flush;
      GlobalTasks::__bEnableDeterminism = s.determinism;
      GlobalUtil::gLocalDisplay = s.local_display;
    } else {
      memcpy(s.tools, C::param_external_tools, sizeof(s.tools));
      memcpy(s.customize, C::param_use_brinvex_customize, 256);
      memcpy(s.vlfeat, C::param_vlfeat_options, 256);
      s.flush = GlobalTasks::__bConsoleLineFlush;
      s.determinism = GlobalTasks::__bEnableDeterminism;
      s.local_display = GlobalUtil::gLocalDisplay;
    }
  }
  // Saved before the test body runs, so TearDown undoes whatever the test changed, even when the
  // test fails.
  void SetUp() override { Take(saved_, false); }
  void TearDown() override { Take(saved_, true); }

  // Loads a text; the log goes into log_.
  int Load(const std::string& text) {
    std::istringstream in(text);
    testing::internal::CaptureStdout();
    // The tests expect 1 for a text read cleanly, and 0 once any line had to be skipped with a
    // warning.
    int clean = C::LoadGlobalConfig(in);
    log_ = testing::internal::GetCapturedStdout();
    return clean;
  }
  static std::string Save() {
    std::ostringstream out;
    EXPECT_EQ(C::SaveGlobalConfig(out), 1);
    return out.str();
  }

  Snapshot saved_;
  std::string log_;
};

TEST_F(Config, DefaultsAreWrittenLineByLine) {
  EXPECT_EQ(Save(), kDefaultSection);
  EXPECT_EQ(C::GetLatestVersionNumber(), 52);
}

// A locale that writes 16384.5 as "16.384,5".
struct CommaPunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST_F(Config, WrittenNumbersIgnoreTheStreamLocale) {
  std::ostringstream out;
  // The locale takes ownership of the facet and deletes it when the last copy of the locale goes
  // away.
  std::locale comma(std::locale::classic(), new CommaPunct);
  out.imbue(comma);
  // Five digits, so a writer that honoured the grouping would print 16.384.
  C::param_siftmatch_fmax = 16384;
  C::SaveGlobalConfig(out);
  // The float must still be written with a point, not as 0,7.
  EXPECT_NE(out.str().find("param_sift_max_dist 0.7\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("param_gpu_match_fmax 16384\n"), std::string::npos) << out.str();
  EXPECT_TRUE(out.getloc() == comma) << "the caller's locale comes back";
}

TEST_F(Config, RoundTripAfterAnotherSection) {
  C::param_use_brinvex = 0;  // the run-time value is not what is written
  // The writer takes the init value, so loading the text must set both the run-time value and the
  // init value to 2.
  C::param_use_brinvex_init = 2;
  // Matcher device 2 with second device 3 is written as two numbers on one line.
  C::param_use_brinvexmatch_init = 2;
  C::param_use_brinvexmatch_extra = 3;
  C::param_sift_max_dist = 0.65f;
  C::param_ransac_max_sample = 4000;
  strcpy(C::param_external_tools[1], "viewer %s.ply");
  strcpy(C::param_vlfeat_options, "--peak-thresh=2 --edge-thresh=8");
  GlobalTasks::__bConsoleLineFlush = 1;
  // Lines for other settings placed before this section must be skipped without warnings or
  // errors.
  std::string text = "# reconstruction settings\nparam_use_exif_focal_length 0\nparam_min_track 3 4\n\n" + Save();
  EXPECT_NE(text.find("param_use_brinvexmatch 2 3\n"), std::string::npos);

  // Back to defaults, so every value checked below can only have come from the text.
  Take(saved_, true);
  EXPECT_EQ(Load(text), 1) << log_;
  EXPECT_EQ(log_, "");
  EXPECT_EQ(C::param_use_brinvex, 2);
  EXPECT_EQ(C::param_use_brinvex_init, 2);
  EXPECT_EQ(C::param_use_brinvexmatch, 2);
  EXPECT_EQ(C::param_use_brinvexmatch_extra, 3);
  EXPECT_FLOAT_EQ(C::param_sift_max_dist, 0.65f);
  EXPECT_EQ(C::param_ransac_max_sample, 4000);
  EXPECT_STREQ(C::param_external_tools[1], "viewer %s.ply");
  EXPECT_STREQ(C::param_vlfeat_options, "--peak-thresh=2 --edge-thresh=8");
  EXPECT_EQ(GlobalTasks::__bConsoleLineFlush, 1);
  // The text carries a version line, so no rewrite is needed.
  EXPECT_EQ(C::CheckParamVersion(), 1);
}

TEST_F(Config, SecondMatcherDevice) {
  struct Case {
    const char* line;
    int matcher, extra;
  } cases[] = {
      {"param_use_brinvexmatch 2 3", 2, 3},
      {"param_use_brinvexmatch 2 2", 2, 0},
      {"param_use_brinvexmatch 0 3", 0, 0},
      {"param_use_brinvexmatch 1 12", 1, 0},
      {"param_use_brinvexmatch 1 9 # comment", 1, 9},
      {"param_use_brinvexmatch 3", 3, 0},
  };
  // Per the cases, the second number survives only when the first is nonzero, the two numbers
  // differ, and the second is small enough (9 passes, 12 does not). A trailing comment is ignored,
  // and a missing second number leaves the value at the 0 set below.
  for (const Case& c : cases) {
    // Cleared each round, so a case whose second number is not kept shows 0.
    C::param_use_brinvexmatch_extra = 0;
    EXPECT_EQ(Load(c.line), 1) << c.line;
    EXPECT_EQ(C::param_use_brinvexmatch, c.matcher) << c.line;
    EXPECT_EQ(C::param_use_brinvexmatch_init, c.matcher) << c.line;
    EXPECT_EQ(C::param_use_brinvexmatch_extra, c.extra) << c.line;
  }
  // A line without a second number keeps an earlier device that still fits.
  C::param_use_brinvexmatch_extra = 4;
  // The matcher is 2 and the earlier value is 4; the pair differs, so 4 stays.
  Load("param_use_brinvexmatch 2");
  EXPECT_EQ(C::param_use_brinvexmatch_extra, 4);
}

TEST_F(Config, TokenRules) {
  // One text covers each tokenizing rule. Keys match regardless of case, a # comment line sets
  // nothing, and a value may follow blank lines with another key after it on the same line. An
  // unknown key discards the rest of its line, and the old key name still sets the determinism
  // flag. None of this counts as an error, so Load returns 1.
  EXPECT_EQ(Load("PARAM_SIFT_MAX_DIST 0.6\n"
                 "# param_siftmatch_mbm 0\n"
                 "param_ransac_f_threshold\n\n   3.5 param_siftmatch_fmax 4096\n"
                 "param_unknown_key 1 2 3 param_siftmatch_mbm 0\n"
                 "param_use_fixed_seed_random 1 # old name\n"
                 "param_check_remote_desktop 0\n"),
            1)
      << log_;
  EXPECT_FLOAT_EQ(C::param_sift_max_dist, 0.6f);
  EXPECT_FLOAT_EQ(C::param_ransac_f_threshold, 3.5f) << "a value may stand on a later line";
  EXPECT_EQ(C::param_siftmatch_fmax, 4096);
  EXPECT_EQ(C::param_siftmatch_mbm, 1) << "comments and unknown keys skip their line";
  EXPECT_EQ(GlobalTasks::__bEnableDeterminism, 1);
  // Reading param_check_remote_desktop 0 leaves gLocalDisplay at 1.
  EXPECT_EQ(GlobalUtil::gLocalDisplay, 1);
  EXPECT_EQ(C::CheckParamVersion(), 0) << "no version: the file needs a rewrite";
}

TEST_F(Config, TextValuesAreCleaned) {
  // Runs of spaces inside the value shrink to one, trailing spaces and the carriage return are
  // dropped, and a text key with nothing after it on its line becomes empty.
  Load("param_external_tool1    viewer    %s.ply  \r\nparam_use_brinvex_customize\n");
  EXPECT_STREQ(C::param_external_tools[0], "viewer %s.ply");
  EXPECT_STREQ(C::param_use_brinvex_customize, "");
}

TEST_F(Config, BadLinesAreSkippedAndLaterSettingsSurvive) {
  // Each text line tests one case. The first has a comma decimal, the second a 300-character text
  // too long for its 256-byte buffer, and the third a key whose next token is another key. The
  // fifth has an integer too large to fit, and the last key has no value at all. The fourth line's
  // key is read on its own rather than taken as the third line's value.
  std::string text =
      "param_sift_max_dist 0,6\n"
      "param_external_tool2 " + std::string(300, 'x') + "\n"
      "param_ransac_max_sample\n"
      "param_siftmatch_mbm 0\n"
      "param_siftmatch_fmax 99999999999\n"
      "param_ransac_h_threshold 5\n"
      "param_config_version 52\n"
      "param_maximum_cpu_usage";
  EXPECT_EQ(Load(text), 0) << "the caller must not rewrite this file";
  // Each rejected value leaves its default: 0.7, the upload tool, 1000 samples and 8192 features.
  EXPECT_FLOAT_EQ(C::param_sift_max_dist, 0.7f);
  EXPECT_STREQ(C::param_external_tools[1], "my_ply_upload_tool %s.ply");
  EXPECT_EQ(C::param_ransac_max_sample, 1000);
  EXPECT_EQ(C::param_siftmatch_mbm, 0) << "a key on the line after a missing value is still read";
  EXPECT_EQ(C::param_siftmatch_fmax, 8192);
  EXPECT_FLOAT_EQ(C::param_ransac_h_threshold, 5.0f);
  EXPECT_EQ(C::param_config_version, 52);
  // The warnings cite the rejected lines by number and the valueless last key by name. The fourth
  // line, which was read, draws none, and the log opens with the WARNING: prefix.
  for (const char* line : {"line 1:", "line 2:", "line 3:", "line 5:", "param_maximum_cpu_usage"}) {
    EXPECT_NE(log_.find(line), std::string::npos) << line << " in\n" << log_;
  }
  EXPECT_EQ(log_.find("line 4:"), std::string::npos) << log_;
  EXPECT_EQ(log_.rfind("WARNING: ", 0), 0u) << log_;
}

TEST_F(Config, LoadReadsTheWholeStreamAgain) {
  // Load must read this text from its start, even though the caller has consumed it and left the
  // stream failed.
  std::istringstream in("param_siftmatch_mbm 0\nparam_no_stationary_points 1\n");
  std::string first;
  in >> first >> first >> first >> first;
  // Puts the already consumed stream into a failed state as well.
  in.setstate(std::ios::failbit);
  C::LoadGlobalConfig(in);
  EXPECT_EQ(C::param_siftmatch_mbm, 0);
  EXPECT_EQ(C::param_no_stationary_points, 1);
}

TEST_F(Config, ThreadLimits) {
  struct Case {
    int usage, compute_before, compute, sub, num_thread;
  } cases[] = {
      {1, 8, 1, 1, 2},
      {4, 8, 4, 2, 2},
      {3, 8, 3, 2, 2},
      {0, 1, 8, 8, 2},
      {-1, 3, 8, 8, 2},
      {6, 4, 4, 2, 2},  // raising the limit waits for a restart
  };
  // On 8 cores, a limit of 1, 3 or 4 cuts param_compute_core_num to that count, 0 or -1 restores
  // all 8, and a limit of 6 above a current 4 leaves 4. The sub-thread count becomes 1 for limit
  // 1, 2 for limits 3, 4 and 6, and 8 for limits 0 and -1, while the matcher thread count stays 2.
  for (const Case& c : cases) {
    C::param_maximum_cpu_usage = c.usage;
    C::param_compute_core_num = c.compute_before;
    // Reset so each case starts from the same matcher thread count.
    C::param_cpu_siftmatch_num_thread = 2;
    C::ApplyLoadRules(8);
    EXPECT_EQ(C::param_compute_core_num, c.compute) << "limit " << c.usage;
    EXPECT_EQ(C::param_cpu_siftmatch_sub_thread, c.sub) << "limit " << c.usage;
    EXPECT_EQ(C::param_cpu_siftmatch_num_thread, c.num_thread) << "limit " << c.usage;
  }
  // With a limit of 7 on 8 cores, the matcher thread count rises from 2 to 4.
  C::param_maximum_cpu_usage = 7;
  C::param_compute_core_num = 8;
  C::ApplyLoadRules(8);
  EXPECT_EQ(C::param_cpu_siftmatch_num_thread, 4);
}

TEST_F(Config, DeterministicLoadRestartsTheDrawsButNotRand) {
  // Records the first three values rand() gives after srand(1).
  srand(1);
  const int d0 = rand(), d1 = rand(), d2 = rand();
  // As a batch task start does before its workspace reads the file.
  GlobalTasks::__bEnableDeterminism = 0;
  // SeedAll(7) runs twice so that rand() stands at the same point both times; expected is the
  // value rand() gives there.
  RandomDraws::SeedAll(7);
  const int expected = rand();
  RandomDraws::SeedAll(7);
  // One draw is taken, so a restart of the draws shows up as Next returning d0 again.
  RandomDraws::Next();
  Load("param_deterministic_behaviour 1\n");
  // Switching determinism on must not reseed rand().
  EXPECT_EQ(rand(), expected);
  // The draws, however, restart at the sequence that srand(1) gives rand().
  EXPECT_EQ(RandomDraws::Next(), d0);
  EXPECT_EQ(RandomDraws::Next(), d1);
  // Determinism already on: the load leaves both alone.
  Load("param_deterministic_behaviour 1\n");
  EXPECT_EQ(RandomDraws::Next(), d2);
}

}  // namespace
