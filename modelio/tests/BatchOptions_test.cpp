/*
 * Checks how a batch request is read and judged: ParseBatchOptions turns an option word such as
 * "sfm+pmvs+sort", an input path, an output path and a user-data string into a BatchOptions, and
 * CheckBatchOptions then accepts or refuses it. Summary folds every decision of a parsed request
 * into one line, so each table row pairs raw inputs with what the run will do. Other tests compare
 * the warnings list, the derived file names and the text CheckBatchOptions prints to standard
 * output. Each case parses into a fresh BatchOptions, except one test that shows a second parse
 * clears the first.
 */
#include "modelio/BatchOptions.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Every decision of a parsed request in one line, defaults left out, so that
// a table row reads as what the run will do.
std::string Summary(const BatchOptions& o) {
  // These arrays are indexed directly by input_kind, one_shot and dense, so their order must
  // follow the enum values; the empty first entries belong to the "none" values, which are never
  // printed.
  static const char* kKinds[] = {"empty", "folder", "model", "other"};
  static const char* kOneShots[] = {"", "updatep", "exportp", "exportf", "exp", "com", "ptest"};
  static const char* kDense[] = {"", "pmvs", "cmvs", "cmp"};
  std::ostringstream s;
  s << kKinds[o.input_kind] << " out=" << o.output_model;
  if (o.one_shot != BatchOptions::kOneShotNone) s << " " << kOneShots[o.one_shot];
  switch (o.matching) {
    case BatchOptions::kMatchBlock: s << " block(" << o.block_skip << ")"; break;
    case BatchOptions::kMatchImport: s << " import"; break;
    case BatchOptions::kMatchPairList: s << " pairlist"; break;
    case BatchOptions::kMatchSequence: s << " seq(" << o.sequence_range << "," << o.sequence_step << ")"; break;
    case BatchOptions::kMatchNone: s << " nomatch"; break;
    case BatchOptions::kMatchAll: s << " all"; break;
  }
  // Only three sparse outcomes are told apart: resume, add, and anything else printed as "full".
  s << (o.sparse == BatchOptions::kSparseResume ? " resume" : o.sparse == BatchOptions::kSparseAdd ? " add" : " full");
  if (o.dense != BatchOptions::kDenseNone) s << " " << kDense[o.dense];
  // Switches always print in this table's order, not in the order of the word, so
  // "sfm+loadnvm+pmvs-export" reads "pmvs loadnvm loadonly skipexport".
  const std::pair<int, const char*> flags[] = {
      {o.preemptive, "subset"}, {o.statistics, "stat"},   {o.load_nvm, "loadnvm"}, {o.load_only, "loadonly"},
      {o.skip_export, "skipexport"}, {o.fixcam, "fixcam"}, {o.merge, "merge"},     {o.shared, "shared"},
      {o.sort, "sort"},         {o.gcp, "gcp"},          {o.skip_sfm, "skipsfm"},
  };
  for (const auto& flag : flags) {
    if (flag.first) s << " " << flag.second;
  }
  // The test is on the text, not the count, so "sfm+k=" keeps the text "k=" and prints "k0:" with
  // no values.
  if (!o.calibration_text.empty()) {
    s << " k" << o.calibration_count << ":";
    for (int i = 0; i < o.calibration_count; ++i) s << (i ? "," : "") << o.calibration[i];
  }
  return s.str();
}

// One row: the four parser inputs and the Summary line expected from them.
struct Case {
  const char* word;
  const char* input;
  const char* output;
  const char* user_data;
  const char* expected;
};

// The rows trace the precedence the parser keeps. An input ending in ".nvm" in any case is a
// model, and a model input is also the output. A folder gets kvrn.nvm inside it, and another file
// gets kvrn.nvm beside it. An output without ".nvm" gets it appended: "out.txt" becomes
// "out.txt.nvm". Of the one-shots, updatep beats exportf and com beats ptest. For matching,
// nomatch beats pairs, block beats import, and import or pairs without user data fall back to all.
// For dense work, pmvs beats cmvs, and cmvs beats cmp.
TEST(BatchOptions, OptionWordsAndPathsGiveTheRunsDecisions) {
  const Case cases[] = {
      // Input kinds and the model file name.
      {"sfm", "photos/", "", "", "folder out=photos/kvrn.nvm all full"},
      {"sfm", "d\\photos\\", "", "", "folder out=d\\photos\\kvrn.nvm all full"},
      {"sfm", "a/b/list.txt", "", "", "other out=a/b/kvrn.nvm all full"},
      {"sfm", "list.txt", "", "", "other out=kvrn.nvm all full"},
      {"sfm", "a/m.NVM", "", "", "model out=a/m.NVM all full"},
      {"sfm", "a/m.nvm.bak", "", "", "other out=a/kvrn.nvm all full"},
      {"sfm", "a/mnvm", "", "", "other out=a/kvrn.nvm all full"},
      {"sfm", "photos/", "out.txt", "", "folder out=out.txt.nvm all full"},
      {"sfm", "photos/", "out.Nvm", "", "folder out=out.Nvm all full"},
      {"sfm", "", "", "", "empty out=kvrn.nvm all full"},
      // One-shot options: the longer words hold "+exp" and are tested first.
      {"sfm+exportp", "photos/", "m.txt", "", "folder out=m.txt.nvm exportp all full"},
      {"sfm+exportf", "photos/", "m.txt", "", "folder out=m.txt.nvm exportf all full"},
      {"sfm+expx", "photos/", "", "", "folder out=photos/kvrn.nvm exp all full"},
      {"sfm+exportf+updatep", "photos/", "", "", "folder out=photos/kvrn.nvm updatep all full"},
      {"sfm+com+ptest", "photos/", "c.txt", "", "folder out=c.txt.nvm com all full"},
      {"sfm+ptest", "photos/", "", "", "folder out=photos/kvrn.nvm ptest all full"},
      // Matching: the first branch that applies.
      {"sfm+pairs", "photos/", "", "@5", "folder out=photos/kvrn.nvm seq(5,0) full"},
      {"sfm+pairs", "photos/", "", "@", "folder out=photos/kvrn.nvm seq(10,0) full"},
      {"sfm+pairs", "photos/", "", "@7,2", "folder out=photos/kvrn.nvm seq(7,2) full"},
      {"sfm+pairs", "photos/", "", "@,3", "folder out=photos/kvrn.nvm seq(10,0) full"},
      {"sfm+pairs", "photos/", "", "pairs.txt", "folder out=photos/kvrn.nvm pairlist full"},
      {"sfm+pairs", "photos/", "", "", "folder out=photos/kvrn.nvm all full"},
      {"sfm+import", "photos/", "", "m.txt", "folder out=photos/kvrn.nvm import full"},
      {"sfm+import", "photos/", "", "", "folder out=photos/kvrn.nvm all full"},
      {"sfm+pairs+import", "photos/", "", "x.txt", "folder out=photos/kvrn.nvm import full"},
      {"sfm+pairs+nomatch", "photos/", "", "", "folder out=photos/kvrn.nvm nomatch full"},
      {"sfm+block-3", "photos/", "", "", "folder out=photos/kvrn.nvm block(3) full"},
      {"sfm+block3", "photos/", "", "", "folder out=photos/kvrn.nvm block(0) full"},
      {"sfm+block", "photos/", "", "", "folder out=photos/kvrn.nvm block(0) full"},
      {"sfm+block-99999999999", "photos/", "", "", "folder out=photos/kvrn.nvm block(2147483647) full"},
      {"sfm+import+block", "photos/", "", "m.txt", "folder out=photos/kvrn.nvm block(0) full"},
      // Model inputs: load-only, resume, add.
      {"sfm+loadnvm+pmvs-export", "m.nvm", "", "", "model out=m.nvm all full pmvs loadnvm loadonly skipexport"},
      {"sfm+loadnvm-export", "m.nvm", "", "", "model out=m.nvm all full loadnvm loadonly"},
      {"sfm+loadnvm+pmvs-export", "l.txt", "", "", "other out=kvrn.nvm all full pmvs loadnvm"},
      {"sfm+resume+fixcam", "m.nvm", "", "", "model out=m.nvm all resume fixcam"},
      {"sfm+resume+add", "m.nvm", "", "", "model out=m.nvm all resume"},
      {"sfm+add", "m.nvm", "o.nvm", "", "model out=o.nvm all add"},
      {"sfm+resume+add", "l.txt", "", "", "other out=kvrn.nvm all full"},
      // Calibration: read up to the first character that does not fit.
      {"sfm+k=1024,800,1024,600+pmvs", "p/", "", "", "folder out=p/kvrn.nvm all full pmvs k4:1024,800,1024,600"},
      {"sfm+shared+k=1000,500,1000,400,0.25", "p/", "", "", "folder out=p/kvrn.nvm all full shared k5:1000,500,1000,400,0.25"},
      {"sfm+k=1,2x,3", "p/", "", "", "folder out=p/kvrn.nvm all full k2:1,2"},
      {"sfm+k=", "p/", "", "", "folder out=p/kvrn.nvm all full k0:"},
      // Dense priority and the plain switches.
      {"sfm+cmp+cmvs+pmvs", "p/", "", "", "folder out=p/kvrn.nvm all full pmvs"},
      {"sfm+cmp+cmvs", "p/", "", "", "folder out=p/kvrn.nvm all full cmvs"},
      {"sfm+cmp", "p/", "", "", "folder out=p/kvrn.nvm all full cmp"},
      {"sfm+subset+stat+merge+sort+gcp+skipsfm", "p/", "", "", "folder out=p/kvrn.nvm all full subset stat merge sort gcp skipsfm"},
      // Options are case-sensitive.
      {"sfm+PMVS+Subset", "p/", "", "", "folder out=p/kvrn.nvm all full"},
  };
  // A new BatchOptions per row keeps rows independent; the failure message repeats all four
  // inputs, as the word alone does not identify a row.
  for (const Case& c : cases) {
    BatchOptions options;
    ParseBatchOptions(c.word, c.input, c.output, c.user_data, &options);
    EXPECT_EQ(Summary(options), c.expected) << c.word << " " << c.input << " " << c.output << " " << c.user_data;
  }
}

// Every word of the option word that is no option, and every value that
// cannot be read whole, gets one warning saying what the run makes of it.
TEST(BatchOptions, WordsThatAreNoOptionAndUnreadableValuesAreWarnedOf) {
  // Warnings are compared as a whole list, so both the count and the order of warnings matter, and
  // each ends in "\r\n".
  struct WarnCase {
    const char* word;
    const char* user_data;
    std::vector<std::string> warnings;
  };
  // Rows show the rules: a '+' inside a number such as "1e+3" is not a separator, and "@-3" passes
  // without a warning. A word that starts with an option is read as that option but warned of,
  // e.g. "+pmvsx" as "+pmvs". An unreadable "+block" value falls back to the digits read, "-2x"
  // giving 2. Pairs and import warn about a missing file only when no other matching or one-shot
  // choice takes over.
  const WarnCase cases[] = {
      // Every option, and "-export" glued on: no warning.
      {"sfm+subset+stat+block-2+loadnvm+resume+updatep+exportp+exportf+exp+com+ptest+import+pairs+nomatch", "", {}},
      {"sfm+skipsfm+k=1,2,3,4,0.1+fixcam+add+merge+shared+sort+pmvs-export+cmvs+cmp+gcp", "", {}},
      {"sfm+loadnvm+pmvs+-export", "", {}},
      // A '+' that names no option.
      {"sfm+", "", {"WARNING: a + without an option in sfm+ is ignored\r\n"}},
      {"sfm+sort++pmvs", "", {"WARNING: a + without an option in sfm+sort++pmvs is ignored\r\n"}},
      {"sfm-export+loadnvm+pmvs", "", {}},
      {"sfm+block", "", {}},
      {"sfm+k=1e+3,2,3,4+sort", "", {}},
      {"sfm+k=", "", {}},
      {"sfm+pairs", "@", {}},
      {"sfm+pairs", "@7,2", {}},
      {"sfm+pairs", "@-3", {}},
      {"sfm+pairs", "pairs.txt", {}},
      // Words that are no option.
      {"sfm+pmsv", "", {"WARNING: +pmsv in sfm+pmsv is no option and is ignored\r\n"}},
      {"sfm+nomatch+Pmvs+x", "",
       {"WARNING: +Pmvs in sfm+nomatch+Pmvs+x is no option and is ignored\r\n",
        "WARNING: +x in sfm+nomatch+Pmvs+x is no option and is ignored\r\n"}},
      {"sfmx+sort", "", {"WARNING: x in sfmx+sort is no option and is ignored\r\n"}},
      {"sfm+pmvsx", "", {"WARNING: +pmvsx in sfm+pmvsx is no option; it is read as +pmvs\r\n"}},
      {"sfm+expx", "", {"WARNING: +expx in sfm+expx is no option; it is read as +exp\r\n"}},
      {"sfm+exportpp", "", {"WARNING: +exportpp in sfm+exportpp is no option; it is read as +exportp\r\n"}},
      // Values that cannot be read whole.
      {"sfm+block-x", "", {"WARNING: +block-x in sfm+block-x: only -N after +block skips blocks; 0 are skipped\r\n"}},
      {"sfm+block3", "", {"WARNING: +block3 in sfm+block3: only -N after +block skips blocks; 0 are skipped\r\n"}},
      {"sfm+block-2x", "", {"WARNING: +block-2x in sfm+block-2x: only -N after +block skips blocks; 2 are skipped\r\n"}},
      {"sfm+k=1,2x,3+sort", "",
       {"WARNING: +k=1,2x,3 in sfm+k=1,2x,3+sort: only \"1,2\" is read as fx,cx,fy,cy,r\r\n"}},
      {"sfm+k=1,2,3,4,5,6", "", {"WARNING: +k=1,2,3,4,5,6 in sfm+k=1,2,3,4,5,6: only \"1,2,3,4,5\" is read as fx,cx,fy,cy,r\r\n"}},
      {"sfm+pairs", "@x", {"WARNING: +pairs: @x is not @range,step; range 10 and step 0 are used\r\n"}},
      {"sfm+pairs", "@5,", {"WARNING: +pairs: @5, is not @range,step; range 5 and step 0 are used\r\n"}},
      {"sfm+pairs", "@,3", {"WARNING: +pairs: @,3 is not @range,step; range 10 and step 0 are used\r\n"}},
      {"sfm+pairs", "@4,2;", {"WARNING: +pairs: @4,2; is not @range,step; range 4 and step 2 are used\r\n"}},
      // "@..." names a sequence only for "+pairs".
      {"sfm+import", "@x", {}},
      // The list options without their file match every pair.
      {"sfm+pairs", "", {"WARNING: +pairs without a pair list (no user_data_path was named): every missing pair is "
                         "matched\r\n"}},
      {"sfm+import+pmvs", "", {"WARNING: +import without a match file (no user_data_path was named): every missing "
                               "pair is matched\r\n"}},
      {"sfm+pairs+nomatch", "", {}},
      {"sfm+import+block", "", {}},
      {"sfm+pairs+exportf", "", {}},
  };
  // Input and output are fixed, because only the warnings are checked here.
  for (const WarnCase& c : cases) {
    BatchOptions options;
    ParseBatchOptions(c.word, "p/", "", c.user_data, &options);
    EXPECT_EQ(options.warnings, c.warnings) << c.word << " " << c.user_data;
  }
}

// The calibration text runs from the 'k' to the end of the word, so a later "+sort" stays in it;
// null output and user-data pointers become empty strings.
TEST(BatchOptions, CalibrationTextStartsAtTheLetterK) {
  BatchOptions options;
  ParseBatchOptions("sfm+pmvs+k=1,2,3,4+sort", "p/", nullptr, nullptr, &options);
  EXPECT_EQ(options.calibration_text, "k=1,2,3,4+sort");
  EXPECT_EQ(options.output, "");
  EXPECT_EQ(options.user_data, "");
}

// Both names are the raw input plus a suffix, so a folder input yields a file named only ".gcp"
// inside that folder. The second parse reuses the same options object.
TEST(BatchOptions, ResumeListAndControlPointsAreFormedFromTheRawInput) {
  BatchOptions options;
  ParseBatchOptions("sfm+resume+gcp", "/d/m.nvm", "", "", &options);
  EXPECT_EQ(options.resume_list, "/d/m.nvm.txt");
  EXPECT_EQ(options.gcp_file, "/d/m.nvm.gcp");
  ParseBatchOptions("sfm+gcp", "/d/photos/", "", "", &options);
  EXPECT_EQ(options.gcp_file, "/d/photos/.gcp");
}

// block_skip and calibration_text are checked apart from the summary, because Summary prints
// neither of them when they sit at their defaults.
TEST(BatchOptions, ParsingAgainLeavesNothingOfTheEarlierRequest) {
  BatchOptions options;
  ParseBatchOptions("sfm+block-2+k=1,2,3,4+pmvs+stat", "m.nvm", "o", "@4", &options);
  ParseBatchOptions("sfm", "p/", "", "", &options);
  EXPECT_EQ(Summary(options), "folder out=p/kvrn.nvm all full");
  EXPECT_EQ(options.block_skip, 0);
  EXPECT_EQ(options.calibration_text, "");
}

// CheckBatchOptions returns 1 or 0 and explains a refusal on standard output, which is captured
// around the single call so that each row sees only its own message.
TEST(BatchOptions, CheckRefusesRunsWithNothingToReadOrNowhereToWrite) {
  struct CheckCase {
    const char* word;
    const char* input;
    const char* output;
    int ok;
    const char* message;
  };
  // Only exportp, exportf and com demand an output file; exp passes without one. A calibration
  // needs at least four values, so three values or "k=" alone are refused with the full wording of
  // the rule.
  const CheckCase cases[] = {
      {"sfm", "p/", "", 1, ""},
      {"sfm", "", "o.nvm", 0, "ERROR: No input was given\r\n"},
      {"sfm+exportp", "p/", "", 0, "ERROR: +exportp needs an output file\r\n"},
      {"sfm+exportf", "p/", "", 0, "ERROR: +exportf needs an output file\r\n"},
      {"sfm+com", "p/", "", 0, "ERROR: +com needs an output file\r\n"},
      {"sfm+exportp", "p/", "m.txt", 1, ""},
      {"sfm+exp", "p/", "", 1, ""},
      // A calibration is judged before any work, as the workspace takes it.
      {"sfm+k=288,160,288,120+sort", "p/", "", 1, ""},
      {"sfm+k=288,160,288,120,-0.25", "p/", "", 1, ""},
      {"sfm+k=288,0,160,288,120", "p/", "", 1, ""},
      {"sfm+k=288,160,288+sort", "p/", "", 0,
       "ERROR: +k=288,160,288 in sfm+k=288,160,288+sort is no usable calibration: give fx,cx,fy,cy[,r] with fx, cx, "
       "fy and cy above 0 and at most 1000000, and |r| at most 10\r\n"},
      {"sfm+k=", "p/", "", 0,
       "ERROR: +k= in sfm+k= is no usable calibration: give fx,cx,fy,cy[,r] with fx, cx, fy and cy above 0 and at "
       "most 1000000, and |r| at most 10\r\n"},
  };
  for (const CheckCase& c : cases) {
    BatchOptions options;
    ParseBatchOptions(c.word, c.input, c.output, "", &options);
    testing::internal::CaptureStdout();
    const int ok = CheckBatchOptions(options);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.ok) << c.word;
    EXPECT_EQ(printed, c.message) << c.word;
  }
  // Each of these words breaks the value ranges in one way: a zero or negative value, NaN,
  // infinity, or a value too large.
  for (const char* word : {"sfm+k=0,160,288,120", "sfm+k=288,-160,288,120", "sfm+k=288,160,288,0", "sfm+k=nan,160,288,120",
                           "sfm+k=1e30,160,288,120", "sfm+k=288,160,288,120,1e30", "sfm+k=288,160,288,120,nan",
                           "sfm+k=288,0,160,288,0", "sfm+k=inf,160,288,120"}) {
    BatchOptions options;
    ParseBatchOptions(word, "p/", "", "", &options);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckBatchOptions(options), 0) << word;
    const std::string printed = testing::internal::GetCapturedStdout();
    // rfind with position 0 checks only the start of the message, and word + 3 drops the leading
    // "sfm" so the quoted part begins at "+k=".
    EXPECT_EQ(printed.rfind(std::string("ERROR: ") + (word + 3) + " in " + word + " is no usable calibration", 0), 0u)
        << printed;
  }
}

}  // namespace
