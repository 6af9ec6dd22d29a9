#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/PhotoFolder.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/RandomDraws.h"
#include "foundation/tests/ProcessRun.h"
#include "modelio/tests/ModelFileScene.h"

using korv_test::PhotoFolder;

namespace {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One pipeline run on a fresh workspace over a folder of three photos with
// feature files, from a start-up folder of the test's own.
class BatchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(saved_cwd_, sizeof(saved_cwd_)), nullptr);
    for (const char* title : {"a", "b", "c"}) photos.MakePhoto(title, 20, "set");
    start_ = photos.Path("start");
    ASSERT_EQ(system(("mkdir -p '" + start_ + "'").c_str()), 0);
    snprintf(GlobalUtil::szStartPath, GlobalUtil::kPathMax, "%s", start_.c_str());
    ASSERT_EQ(chdir(start_.c_str()), 0);
  }
  void TearDown() override {
    if (chdir(saved_cwd_) != 0) ADD_FAILURE() << "cannot return to " << saved_cwd_;
  }

  // Runs the pipeline; the log goes into `log`.
  int Run(const char* options, const std::string& input, const std::string& output = "",
          const std::string& user_data = "") {
    NViewMatcher ws;
    testing::internal::CaptureStdout();
    const int ok = ws.ExcecuteSFM(options, input.c_str(), output.c_str(), user_data.c_str());
    log = testing::internal::GetCapturedStdout();
    photo_count = ws.GetValidImageNum();
    return ok;
  }
  bool Logged(const std::string& text) const { return log.find(text) != std::string::npos; }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
  }

  // Photos of a walk rendered into the photo folder; returns the folder
  // with its trailing '/'.
  std::string RenderWalk() {
    const std::string walk = photos.Path("walk");
    const korv_test::ProcessRun made = korv_test::RunProcess(
        "", "synth", {"--out", walk, "--count", "8", "--size", "480x360", "--path", "walk", "--threads", "2"});
    EXPECT_EQ(made.status, 0) << made.output;
    return walk + "/";
  }

  // While it lives, the program folder is the build's, whose bundle adjuster
  // a reconstruction needs.
  struct BuildProgramFolder {
    BuildProgramFolder() {
      memcpy(saved, GlobalUtil::szWorkPath, sizeof(saved));
      snprintf(GlobalUtil::szWorkPath, GlobalUtil::kPathMax, "%s", KORV_BIN_DIR);
    }
    ~BuildProgramFolder() { memcpy(GlobalUtil::szWorkPath, saved, sizeof(saved)); }
    char saved[GlobalUtil::kPathMax];
  };

  PhotoFolder photos;
  std::string start_;
  std::string log;
  int photo_count = 0;
  char saved_cwd_[4096];
};

TEST_F(BatchRun, StopPointsAndTheirLogLines) {
  const std::string set = photos.Path("set/");
  struct Case {
    const char* options;
    std::string input;
    std::string user_data;
    int ok;
    std::vector<std::string> logged;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"sfm", photos.Path("start/"), "", 0,
       {"Searching images", "ERROR: No images are loaded\r\nNOTE: the photos of a folder are its .jpg files"},
       {"Compute all"}},
      {"sfm+nomatch+skipsfm", set, "", 1,
       {"Skip the feature matching (assuming already computed)\r\n", "SKIP SFM stage\r\n"},
       {"Compute all", "ERROR"}},
      // A relative input counts from where the caller stands.
      {"sfm+nomatch+skipsfm", "../set/", "", 1, {"SKIP SFM stage\r\n"}, {"ERROR"}},
      {"sfm+loadnvm", set, "", 0, {"+loadnvm can be used only when the input is an NVM file\r\n"}, {"SKIP SFM"}},
      // "+expx" holds "+exp" but neither export word: the statistics run.
      {"sfm+expx", set, "", 1, {"\nstats 1\n", "\nstats 2\n", "\nexperiments\n"}, {"Compute all"}},
      {"sfm+exportf", set, "", 0, {"ERROR: +exportf needs an output file"}, {"Export F-matrix"}},
      {"sfm+ptest", set, "", 1, {"Test priority matching\r\n", "3 pairs to compute match\r\n"}, {"Compute all"}},
      {"sfm+subset+pairs+skipsfm", set, "@5", 1,
       {"Using preemptive matching\r\n", "Match image sequence within range 5 (0)\r\n"},
       {"Compute all"}},
      {"sfm+pairs+skipsfm", set, "", 1, {"Compute all missing matches\r\n", "3 pairs to compute match\r\n"}, {}},
      {"sfm+pmsv+nomatch+skipsfm", set, "", 1,
       {"WARNING: +pmsv in sfm+pmsv+nomatch+skipsfm is no option and is ignored\r\n", "SKIP SFM stage\r\n"},
       {}},
      // A list that cannot be read stops the run rather than match nothing
      // and reconstruct from the match files of earlier runs.
      {"sfm+import+skipsfm", set, photos.Path("none.txt"), 0,
       {"ERROR: Unable to read the feature matches " + photos.Path("none.txt") +
        " (No such file or directory): the run stops\r\n"},
       {"Compute all", "SKIP SFM"}},
      {"sfm+import+skipsfm", set, photos.Path("set"), 0,
       {"ERROR: Unable to read the feature matches " + photos.Path("set") + " (it is a folder): the run stops\r\n"},
       {"Compute all", "SKIP SFM"}},
      {"sfm+pairs+skipsfm", set, photos.Path("set"), 0,
       {"ERROR: Unable to read the pair list " + photos.Path("set") + " (it is a folder): the run stops\r\n"},
       {"Compute all", "SKIP SFM"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.options, c.input, "", c.user_data), c.ok) << c.options << "\n" << log;
    for (const std::string& text : c.logged) EXPECT_TRUE(Logged(text)) << c.options << " lacks " << text << "\n" << log;
    for (const std::string& text : c.absent) EXPECT_FALSE(Logged(text)) << c.options << " has " << text << "\n" << log;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    if (c.ok) {
      EXPECT_EQ(std::string(cwd), start_) << c.options << ": relative names count from the start folder";
    }
    ASSERT_EQ(chdir(start_.c_str()), 0);
  }
}

TEST_F(BatchRun, AnEmptyInputDoesNothingQuietly) {
  EXPECT_EQ(Run("sfm", ""), 0);
  EXPECT_EQ(log, "");
}

TEST_F(BatchRun, ARunWithoutAModelFailsAndSaysWhy) {
  // The photos' features match nothing a reconstruction could use.
  EXPECT_EQ(Run("sfm+nomatch", photos.Path("set/"), "out"), 0);
  EXPECT_EQ(photo_count, 3);
  EXPECT_TRUE(Logged("ERROR: No model was reconstructed\r\n")) << log;
}

// A damaged model input gives what was read before the damage, but a run
// that would save over it stops: the unread rest would be lost.
TEST_F(BatchRun, ADamagedModelInputIsNotOverwritten) {
  const std::string model = photos.Path("set/model.nvm");
  const std::string text =
      "NVM_V3\n2\na.jpg 900 1 0 0 0 0 0 0 0 0\nb.jpg 900 1 0 0 0 1 0 0 0 0\n"
      "2\n0 0 5 1 2 3 2 0 0 1 1 1 0 2 2\n0 0 5 1 2 3 2 0";
  Write(model, text);
  EXPECT_EQ(Run("sfm+nomatch", model), 0);
  EXPECT_TRUE(Logged("ERROR: " + model + " is damaged and is not overwritten")) << log;
  EXPECT_EQ(korv_test::ReadFile(model), text);
}

// "+resume" grows the models without new photos when its image list is
// missing or cannot be read, and says so.
TEST_F(BatchRun, AResumeListThatCannotBeReadIsWarnedOf) {
  const std::string model = photos.Path("set/m.nvm");
  Write(model, "NVM_V3\n2\na.jpg 900 1 0 0 0 0 0 0 0 0\nb.jpg 900 1 0 0 0 1 0 0 0 0\n0\n0\n");
  const std::string list = model + ".txt";
  for (const bool folder : {false, true}) {
    if (folder) {
      ASSERT_EQ(mkdir(list.c_str(), 0700), 0);
    }
    Run("sfm+resume+skipsfm", model);
    const std::string why = folder ? "it is a folder" : "No such file or directory";
    EXPECT_TRUE(Logged("WARNING: image list " + list + " not found or not readable (" + why +
                       "), no images added\r\n"))
        << folder << "\n" << log;
    EXPECT_FALSE(Logged("ERROR: ")) << "the warning says it all\n" << log;
  }
}

TEST_F(BatchRun, ControlPointsAreLookedForBesideTheRawInput) {
  const std::string set = photos.Path("set/");
  Run("sfm+nomatch+gcp", set);
  EXPECT_TRUE(Logged("\r\nTry load " + set + ".gcp\r\n")) << log;
  EXPECT_FALSE(Logged("Try transform")) << "no control-point file, no transform\n" << log;
}

TEST_F(BatchRun, PairListFileIsReadFromItsFolder) {
  const std::string list = photos.Path("set/pairs.txt");
  Write(list, "a.jpg c.jpg\n");
  EXPECT_EQ(Run("sfm+pairs+skipsfm", photos.Path("set/"), "", list), 1);
  EXPECT_TRUE(Logged("Using pair list file " + list + "\r\n")) << log;
  EXPECT_TRUE(Logged("1 pairs to compute match\r\n")) << log;
}

// The calling thread, and the threads it starts, held to one CPU while this
// lives. A solver that runs several threads sums in the order they finish,
// so two runs from one state agree only to rounding.
class OneCpu {
 public:
  OneCpu() {
    held_ = sched_getaffinity(0, sizeof(saved_), &saved_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; held_ && cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &one);
      held_ = sched_setaffinity(0, sizeof(one), &one) == 0;
      break;
    }
  }
  ~OneCpu() {
    if (held_) sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  cpu_set_t saved_;
  bool held_ = false;
};

// A run that matches the photos, and a rerun on the feature and match files
// it wrote, reconstruct from the same state: with the same draws, and one
// thread for each step, they write the same model, byte for byte.
TEST_F(BatchRun, ARerunOnTheWrittenFilesGivesTheSameModel) {
  const std::string walk = RenderWalk();
  ASSERT_FALSE(HasFailure());
  const OneCpu one_cpu;
  BuildProgramFolder program_folder;
  std::string models[2];
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run ? "rerun" : "first run");
    const std::string nvm = photos.Path(run ? "rerun.nvm" : "first.nvm");
    NViewMatcher ws;
    // The workspace's settings may have seeded from the clock.
    RandomDraws::SeedAll(7);
    testing::internal::CaptureStdout();
    const int ok = ws.ExcecuteSFM("sfm", walk.c_str(), nvm.c_str(), "");
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, 1) << log;
    EXPECT_EQ(Logged("28 pairs to compute match"), run == 0) << log;
    models[run] = ReadWholeFile(nvm);
    ASSERT_EQ(chdir(start_.c_str()), 0);
  }
  ASSERT_FALSE(models[0].empty());
  EXPECT_TRUE(models[0] == models[1]) << "the rerun reconstructed another model";
}

// Stopped (Ctrl+C) before its reconstruction, a run starts none: the first
// model of a reconstruction begun after the stop would replace the model at
// the output.
TEST_F(BatchRun, ARunStoppedBeforeItsReconstructionStartsNone) {
  const std::string walk = RenderWalk();
  ASSERT_FALSE(HasFailure());
  BuildProgramFolder program_folder;
  const std::string nvm = photos.Path("model.nvm");
  ASSERT_EQ(Run("sfm", walk, nvm), 1) << log;
  const std::string model = ReadWholeFile(nvm);
  ASSERT_EQ(chdir(start_.c_str()), 0);

  GlobalTasks::__TerminateFlag = 1;
  const int ok = Run("sfm+nomatch", walk, nvm);
  GlobalTasks::__TerminateFlag = 0;
  EXPECT_EQ(ok, 0);
  EXPECT_TRUE(Logged("User Break: the reconstruction is not started\r\n")) << log;
  EXPECT_FALSE(Logged("Initialize with")) << log;
  EXPECT_TRUE(ReadWholeFile(nvm) == model) << log;
}

// Takes the log in place of standard output and presses Ctrl+C, as it were,
// the moment a line holding `press_at` is printed.
class PressAtLine : public LogViewHook {
 public:
  explicit PressAtLine(const std::string& press_at) : press_at_(press_at) { GlobalTasks::__LogView = this; }
  ~PressAtLine() override { GlobalTasks::__LogView = nullptr; }
  void Append(const char* text) override {
    log += text;
    if (log.find(press_at_) != std::string::npos) GlobalTasks::__TerminateFlag = 1;
  }
  int TrimFront(int) override { return 0; }
  void Clear() override {}
  void Destroy() override {}
  std::string log;

 private:
  std::string press_at_;
};

// Pressed while the matches are computed or the models merged, before the
// reconstruction: no model is grown or reconstructed, and the file at the
// output stays as it was, on every road of a model input.
TEST_F(BatchRun, APressWhileMatchingSavesNothing) {
  const std::string walk = RenderWalk();
  ASSERT_FALSE(HasFailure());
  BuildProgramFolder program_folder;
  const std::string nvm = photos.Path("model.nvm"), out = photos.Path("out.nvm");
  ASSERT_EQ(Run("sfm", walk, nvm), 1) << log;
  const std::string earlier = ReadWholeFile(nvm) + "# an earlier model\n";
  ASSERT_EQ(chdir(start_.c_str()), 0);
  struct Case {
    const char* options;
    const char* press_at;
    int block_size = 1000;
  };
  const Case cases[] = {
      {"sfm", "Compute all missing matches"},
      {"sfm+resume", "Compute all missing matches"},
      {"sfm+resume+fixcam", "Compute all missing matches"},
      {"sfm+add", "Compute all missing matches"},
      {"sfm+merge+pmvs+gcp", "Compute all missing matches"},
      // Pressed as the merge begins: its models are not saved early.
      {"sfm+merge+nomatch", "param_model_merge_min_matches = "},
      // The blocks after the one pressed in are neither loaded nor matched.
      {"sfm+block", "Matching block 1:", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Write(out, earlier);
    int ok = -1;
    std::string said;
    {
      PressAtLine press(c.press_at);
      NViewMatcher ws;
      ws.param_match_block_size = c.block_size;
      ok = ws.ExcecuteSFM(c.options, nvm.c_str(), out.c_str(), "");
      said = press.log;
    }
    GlobalTasks::__TerminateFlag = 0;
    EXPECT_EQ(ok, 0) << said;
    EXPECT_NE(said.find("User Break: the reconstruction is not started\r\n"), std::string::npos) << said;
    for (const char* stage : {"Save to", "Resuming SfM finished", "pts added", "Initialize with", "Model#0 has",
                              "#############################", "Try load", "Matching block 2"})
      EXPECT_EQ(said.find(stage), std::string::npos) << stage << "\n" << said;
    EXPECT_TRUE(ReadWholeFile(out) == earlier) << said;
    ASSERT_EQ(chdir(start_.c_str()), 0);
  }
}

TEST(BatchImageList, FindImageListMatchesPathsWithoutExtension) {
  PhotoFolder photos;
  NViewMatcher ws;
  ws.match_records_off = 1;
  for (const char* title : {"alpha", "beta", "alphabet"}) {
    const std::string jpg = photos.MakePhoto(title, 5);
    ws.AddNewImage(jpg.c_str(), (jpg.substr(0, jpg.size() - 3) + "sift").c_str(), 1);
  }
  std::vector<int> list;
  EXPECT_EQ(ws.FindImageList(list, "alpha"), 3);
  EXPECT_EQ(list, (std::vector<int>{0, 2}));
  list.clear();
  ws.FindImageList(list, ".jpg");
  EXPECT_TRUE(list.empty());
}

}  // namespace
