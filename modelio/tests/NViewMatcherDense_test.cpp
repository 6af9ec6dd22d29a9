// Dense runs with the stand-in programs of the program folder, started
// without a shell, and the dense points read back: patch files, ordering,
// reload, deletion, and user tools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/GlobalTasks.h"
#include "modelio/tests/DenseScene.h"

namespace fs = std::filesystem;
using korv_test::DenseScene;
using korv_test::ReadFile;
using korv_test::ReadLines;
using korv_test::WriteFileForTest;

namespace {

// Sets the program folder and PATH for one test and puts them back.
class ProgramFolder {
 public:
  // Both values are saved first so the destructor can put them back. An unset PATH comes back as
  // an empty PATH, not as an unset one.
  ProgramFolder(const std::string& folder, const std::string& path_env) {
    std::snprintf(saved_work_, sizeof(saved_work_), "%s", GlobalUtil::szWorkPath);
    const char* old = getenv("PATH");
    saved_path_ = old ? old : "";
    std::snprintf(GlobalUtil::szWorkPath, sizeof(GlobalUtil::szWorkPath), "%s", folder.c_str());
    // The last argument 1 makes setenv replace any existing PATH.
    setenv("PATH", path_env.c_str(), 1);
  }
  ~ProgramFolder() {
    std::snprintf(GlobalUtil::szWorkPath, sizeof(GlobalUtil::szWorkPath), "%s", saved_work_);
    setenv("PATH", saved_path_.c_str(), 1);
  }

 private:
  char saved_work_[GlobalUtil::kPathMax];
  std::string saved_path_;
};

void WriteScript(const std::string& path, const std::string& body) {
  WriteFileForTest(path, "#!/bin/sh\n" + body);
  // The mode makes the script executable, so it can be started directly as a program.
  chmod(path.c_str(), 0755);
}

// Camera lists of a model's patches, as the invariant defines them.
std::vector<std::vector<int>> Lists(const NViewMatcher::ModelNV& model) {
  // Patch k owns patch_cameras from its first_camera up to the next patch's first_camera; the last
  // patch owns the rest of the array. If the starts go down, a failure is reported and that list
  // comes out empty.
  std::vector<std::vector<int>> lists;
  const size_t n = model.patches.size();
  for (size_t k = 0; k < n; ++k) {
    const int begin = model.patches[k].first_camera;
    const int end = k + 1 < n ? model.patches[k + 1].first_camera : static_cast<int>(model.patch_cameras.size());
    EXPECT_LE(begin, end) << k;
    std::vector<int> list;
    for (int j = begin; j < end; ++j) list.push_back(model.patch_cameras[j]);
    lists.push_back(list);
  }
  return lists;
}

// A scene in a folder whose name holds blanks, shell characters and the word
// "option", saved as "my model.nvm".
class DenseRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalConfig::param_compute_core_num = 2;
    // The folder name holds blanks, $HOME, quotes, a semicolon and "options", so any command built
    // through a shell or by splitting on blanks would go wrong.
    root_ = temp_.path() + "/dense options $HOME 'q'; x";
    scene_.Build(root_, {-0.5, 0, 0.5});
    nvm_ = root_ + "/my model.nvm";
    // The .nvm file gets known text so the tests can prove a run leaves it unchanged.
    WriteFileForTest(nvm_, "NVM_V3 sparse model\n");
    scene_.ws.nvm_path = nvm_;
  }

  korv_test::TempFolder temp_;
  DenseScene scene_;
  std::string root_, nvm_;
};

TEST_F(DenseRunTest, FullRunReadsPointsOnTheSurfaceBackAndReloadsThem) {
  ProgramFolder programs(KORV_BIN_DIR, getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  testing::internal::CaptureStdout();
  // In these calls the second argument 1 exports first (0 assumes an export exists), and the third
  // argument 1 only writes the batch file, without running pmvs2.
  const int done = scene_.ws.ComputeDensePMVS(nvm_.c_str(), 1, 0, 1);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(done, 1) << log;
  const std::string F = nvm_ + ".cmvs/00/";
  // cmvs gets the canonical folder with a trailing slash, a cluster size of 50, and 2 as its last
  // number.
  EXPECT_NE(log.find("cmvs " + fs::canonical(F).string() + "/ 50 2\r\n"), std::string::npos) << log;
  // The fifth number is the minimum number of photos per point, 3 here. With two cameras the
  // settings test below sees 2.
  EXPECT_NE(log.find("genOption " + fs::canonical(F).string() + "/ 1 2 0.700000 7 3 2\r\n"), std::string::npos);
  EXPECT_NE(log.find("1 cluster is generated for pmvs reconstruction.\r\n"), std::string::npos);
  EXPECT_NE(log.find("seconds were used by PMVS\r\n"), std::string::npos);
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(F + "option-0000"));
  EXPECT_TRUE(fs::exists(F + "models/option-0000.ply"));
  EXPECT_TRUE(fs::exists(F + "models/option-0000.patch"));

  const NViewMatcher::ModelNV& model = *scene_.ws.model_list[0];
  ASSERT_GT(model.patches.size(), 20u);
  const std::vector<std::vector<int>> lists = Lists(model);
  // Sizes come back in ascending order, and every size past the 95% index equals the size at that
  // index. With 150 points, index 142 is the cap.
  const size_t cap = 95 * model.patches.size() / 100;
  for (size_t k = 0; k < model.patches.size(); ++k) {
    const NViewMatcher::DensePatch& p = model.patches[k];
    // The stand-in finds points only where the export's cameras agree: on
    // the photographed plane.
    EXPECT_NEAR(p.position[2], 0, 0.02);
    EXPECT_LT(std::fabs(p.position[0]), 1.5);
    EXPECT_GT(p.size, 0);
    if (k > 0) {
      EXPECT_GE(p.size, model.patches[k - 1].size);
    }
    if (k > cap) {
      EXPECT_EQ(p.size, model.patches[cap].size);
    }
    // On this plane each dense point is seen by all three cameras.
    EXPECT_EQ(lists[k].size(), 3u);
    for (int c : lists[k]) EXPECT_LT(c, 3);
  }

  // Reading the run's files again gives the same points.
  std::vector<float> sizes;
  for (const auto& p : model.patches) sizes.push_back(p.size);
  testing::internal::CaptureStdout();
  // Reloading from workspace.txt reads the same patch files again, so the sorted sizes must match
  // one for one.
  scene_.ws.ReloadDenseReconstruction((nvm_ + ".cmvs/workspace.txt").c_str());
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(model.patches.size(), sizes.size());
  for (size_t k = 0; k < sizes.size(); ++k) EXPECT_EQ(model.patches[k].size, sizes[k]);
}

// Tool mode 1 leaves a batch file that a shell runs, whatever the folder name.
// A model of cameras without points gives the dense tools nothing: the run
// refuses it before it saves or exports anything.
TEST_F(DenseRunTest, CamerasWithoutPointsAreNoModelForTheDenseRun) {
  NViewMatcher::ModelNV& model = *scene_.ws.model_list[0];
  // Zeroing every observation count keeps the cameras but leaves no measured point.
  for (int t = 0; t < static_cast<int>(model.observation_lists.size()); ++t) model.observation_lists[t].count = 0;
  ASSERT_GE(model.camera_count(), 2);
  scene_.ws.nvm_path.clear();
  // The file's text is taken now to prove the refused run neither saves nor rewrites it.
  const std::string before = ReadFile(nvm_);
  ProgramFolder programs(KORV_BIN_DIR, getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  testing::internal::CaptureStdout();
  const int done = scene_.ws.ComputeDensePMVS(nvm_.c_str(), 1, 0, 1);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(done, 0) << log;
  EXPECT_NE(log.find("ERROR: no model of two cameras and a point for the dense reconstruction\r\n"), std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(nvm_), before);
  EXPECT_FALSE(fs::exists(nvm_ + ".cmvs"));
}

TEST_F(DenseRunTest, BatchOnlyRunLeavesARunnableScript) {
  // KORV_BIN_DIR is put first on PATH so that the later `sh pmvs.sh` finds pmvs2 by its bare name.
  const std::string path_env = std::string(KORV_BIN_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  ProgramFolder programs(KORV_BIN_DIR, path_env);
  testing::internal::CaptureStdout();
  const int done = scene_.ws.ComputeDensePMVS(nvm_.c_str(), 1, 1, 1);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(done, 1) << log;
  EXPECT_NE(log.find("PMVS Batch file generated.\r\n"), std::string::npos);
  EXPECT_TRUE(scene_.ws.model_list[0]->patches.empty());
  const std::string F = nvm_ + ".cmvs/00/";
  const std::vector<std::string> lines = ReadLines(F + "pmvs.sh");
  ASSERT_EQ(lines.size(), 1u);
  // The folder is written in single quotes because of the characters in its name. The settings
  // test below shows a plain folder written without quotes.
  EXPECT_EQ(lines[0].compare(0, 7, "pmvs2 '"), 0) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 12), " option-0000");
  EXPECT_FALSE(fs::exists(F + "models/option-0000.ply"));

  // Running the script by hand produces the PLY file that the batch-only run did not.
  EXPECT_EQ(GlobalUtil::SpawnProgram({"sh", F + "pmvs.sh"}), 0);
  EXPECT_TRUE(fs::exists(F + "models/option-0000.ply"));
}

// Two cameras ask for at least two photos per point whatever the setting;
// a cluster size of 0 means one photo per cluster.
TEST(DenseRunSettings, SmallModelsAndClusterSize) {
  korv_test::TempFolder temp;
  DenseScene scene;
  // The two values give two cameras.
  scene.Build(temp.path(), {-0.3, 0.3});
  GlobalConfig::param_compute_core_num = 2;
  // A cluster size of 0 reaches cmvs as 1, and a minimum of 5 photos reaches genOption as 2, the
  // camera count.
  scene.ws.param_cmvs_max_images = 0;
  scene.ws.param_pmvs_min_image = 5;
  const std::string nvm = temp.path() + "/m.nvm";
  scene.ws.nvm_path = nvm;
  ProgramFolder programs(KORV_BIN_DIR, getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  testing::internal::CaptureStdout();
  const int done = scene.ws.ComputeDensePMVS(nvm.c_str(), 1, 1, 1);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(done, 1) << log;
  const std::string D = fs::canonical(nvm + ".cmvs/00").string() + "/";
  EXPECT_NE(log.find("cmvs " + D + " 1 2\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("genOption " + D + " 1 2 0.700000 7 2 2\r\n"), std::string::npos) << log;
  // One photo per cluster gives two clusters, so the batch file holds one pmvs2 line for each
  // option file.
  EXPECT_EQ(ReadFile(nvm + ".cmvs/00/pmvs.sh"), "pmvs2 " + D + " option-0000\npmvs2 " + D + " option-0001\n");
}

// A dense program that is missing or fails gives its message; the export
// and the model file stay as they were.
TEST_F(DenseRunTest, FailingProgramsLeaveExportAndModelFile) {
  struct Case {
    const char* name;
    const char* cmvs;       // script body; null: the stand-in; "" : missing
    const char* genOption;
    const char* pmvs2;
    const char* message;
  };
  const Case cases[] = {
      {"all missing", "", "", "", "ERROR: the above CMVS command failed!\r\n"},
      {"cmvs fails", "exit 3\n", nullptr, nullptr, "ERROR: the above CMVS command failed!\r\n"},
      {"pmvs2 missing", nullptr, nullptr, "", "ERROR: the above CMVS command failed!\r\n"},
      {"pmvs2 crashes", nullptr, nullptr, "kill -SEGV $$\n", "ERROR: the above CMVS command failed!\r\n"},
      // Ctrl+C reaches the program too: the run was stopped, nothing failed.
      {"pmvs2 ended by Ctrl+C", nullptr, nullptr, "kill -INT $$\n", "pmvs2 was stopped\r\nDense reconstruction canceled\r\n"},
      {"no option file", nullptr, "printf '#!/bin/sh\\n' > \"$1pmvs.sh\"\n", nullptr,
       "ERROR: cmvs/genOption produces no batch file\r\n"},
      {"no points", nullptr, nullptr, "/bin/mkdir -p \"$1models\"; printf 'ply\\n' > \"$1models/$2.ply\"\n",
       "ERROR: no points generated by pmvs2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own program folder with a blank in its name, so the links and scripts of
    // earlier cases cannot interfere.
    const std::string bin = temp_.path() + "/bin " + c.name + "/";
    fs::create_directories(bin);
    const std::pair<const char*, const char*> programs[] = {{"cmvs", c.cmvs}, {"genOption", c.genOption},
                                                            {"pmvs2", c.pmvs2}};
    for (const auto& program : programs) {
      if (program.second == nullptr) {
        fs::create_symlink(std::string(KORV_BIN_DIR) + program.first, bin + program.first);
      } else if (program.second[0]) {
        WriteScript(bin + program.first, program.second);
      }
    }
    // The work folder and PATH both point only at this folder, so a missing program cannot be
    // found anywhere else.
    ProgramFolder folder(bin, bin);
    testing::internal::CaptureStdout();
    const int done = scene_.ws.ComputeDensePMVS(nvm_.c_str(), 1, 0, 1);
    const std::string log = testing::internal::GetCapturedStdout();
    // The Ctrl+C case sets the global terminate flag. It is read, then cleared, so the next case
    // and the later tests do not start stopped.
    const int stopped = GlobalTasks::__TerminateFlag;
    GlobalTasks::__TerminateFlag = 0;
    EXPECT_EQ(done, 0);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // Only the Ctrl+C case must leave the flag set, and it must log no ERROR.
    EXPECT_EQ(stopped, std::string(c.message).find("stopped") != std::string::npos ? 1 : 0);
    if (stopped) {
      EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    }
    EXPECT_TRUE(scene_.ws.model_list[0]->patches.empty());
    // Every case exports again first, and a failed program must not remove that export or its
    // photos.
    EXPECT_TRUE(fs::exists(nvm_ + ".cmvs/00/cameras_v2.txt"));
    EXPECT_TRUE(fs::exists(nvm_ + ".cmvs/00/visualize/00000002.jpg"));
    EXPECT_EQ(ReadFile(nvm_), "NVM_V3 sparse model\n");
  }
}

// Without an export there is nothing to run on; a user break after the
// export ends the run before any program starts.
TEST_F(DenseRunTest, MissingExportAndUserBreakStopBeforeThePrograms) {
  ProgramFolder programs(KORV_BIN_DIR, getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  testing::internal::CaptureStdout();
  // With export off and no folder on disk, the run fails with an error about the dense folder.
  const int unexported = scene_.ws.ComputeDensePMVS(nvm_.c_str(), 0, 0, 1);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(unexported, 0);
  EXPECT_NE(log.find("Assuming the images/cameras already exported\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR: the dense folder "), std::string::npos) << log;

  // The flag is set before the run starts and cleared right after it, so the checks below and the
  // later tests run normally.
  GlobalTasks::__TerminateFlag = 1;
  testing::internal::CaptureStdout();
  const int cancelled = scene_.ws.ComputeDensePMVS(nvm_.c_str(), 1, 0, 1);
  log = testing::internal::GetCapturedStdout();
  GlobalTasks::__TerminateFlag = 0;
  EXPECT_EQ(cancelled, 0);
  // The photo pool drops its queue on a break, so the export itself may be
  // the step that stops.
  EXPECT_TRUE(log.find("Dense reconstruction canceled\r\n") != std::string::npos ||
              log.find("was not written") != std::string::npos)
      << log;
  // No cmvs command line is logged, so no program was started.
  EXPECT_EQ(log.find("cmvs "), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(nvm_ + ".cmvs/00/cameras_v2.txt"));
  EXPECT_EQ(ReadFile(nvm_), "NVM_V3 sparse model\n");
}

TEST(DenseOptionFile, OnlyExactMaxAngleLinesChangeAndOnlyForOtherAngles) {
  korv_test::TempFolder temp;
  const std::string path = temp.path() + "/option-0000";
  const std::string text = "level 1\nmaxAngle 10\nmaxAngle 10 \nmaxAngle 100\n";
  NViewMatcher ws;
  NViewMatcher::ModelNV& model = *ws.model_list[0];
  for (float angle : {10.0f, 15.0f}) {
    WriteFileForTest(path, text);
    ws.param_pmvs_max_angle = angle;
    // Only a line that is exactly "maxAngle 10" is rewritten, and only when the setting differs
    // from it; the new value is printed with six decimals. The line with a trailing blank and
    // "maxAngle 100" are left alone.
    model.ModifyOptionFile(path.c_str());
    EXPECT_EQ(ReadFile(path), angle == 10.0f ? text : "level 1\nmaxAngle 15.000000\nmaxAngle 10 \nmaxAngle 100\n");
  }
}

// Two virtual 400 x 300 photos looking at the plane z = 0, and patches on it.
struct PatchScene {
  NViewMatcher ws;
  NViewMatcher::ModelNV* model;
  korv_test::TempFolder temp;

  // The model is emptied first. Then two cameras 0.5 apart are placed at z = -4, and each patch
  // starts zeroed with only its position set.
  explicit PatchScene(const std::vector<std::array<float, 3>>& positions) {
    model = ws.model_list[0];
    model->ResetModelNV();
    for (int k = 0; k < 2; ++k) {
      const int slot = ws.AddNullImage(("cam" + std::to_string(k)).c_str(), 500);
      // The model is reallocated after each image is added, so its arrays cover the new slot.
      model->ReallocateModelNV(ws.image_count(), 2);
      model->AddFrameToModelNV(slot, 1);
      const double C[3] = {0.5 * k, 0, -4};
      model->camera_matrices[slot] = DenseScene::LookAt(C, 500);
    }
    for (const auto& X : positions) {
      NViewMatcher::DensePatch p = {};
      for (int c = 0; c < 3; ++c) p.position[c] = X[c];
      model->patches.push_back(p);
    }
  }

  // One record per entry: its file size and camera positions.
  std::string Write(const std::vector<std::pair<double, std::vector<int>>>& records, int count = -1) {
    // A count given explicitly can claim more records than are written, which makes a file that is
    // cut short. Each record's third line carries its size as the second number, followed by the
    // camera count and the camera ids.
    std::string text = "PATCHES\n" + std::to_string(count < 0 ? records.size() : count) + "\n";
    for (const auto& r : records) {
      text += "PATCHS\n0 0 0 1\n0 0 -1 0\n0.9 " + std::to_string(r.first) + " 0\n" +
              std::to_string(r.second.size()) + "\n";
      for (int c : r.second) text += std::to_string(c) + " ";
      text += "\n0\n\n\n";
    }
    // Every call writes the same p.patch, and callers that need several files rename it.
    const std::string path = temp.path() + "/p.patch";
    WriteFileForTest(path, text);
    return path;
  }
};

TEST(DensePatchFile, SizesShrinkToTheNearestNeighbourSeenInTheSamePhoto) {
  PatchScene s({{0, 0, 0}, {0.01f, 0, 0}, {0.5f, 0.5f, 0}});
  testing::internal::CaptureStdout();
  // Points 0 and 1 are 0.01 apart and share photo 1, so their size 0.5 shrinks to 0.01. Point 2 is
  // much farther from both, so it keeps its own 0.05.
  const int read = s.model->LoadPatch(s.Write({{0.5, {0, 1}}, {0.5, {1}}, {0.05, {0, 1}}}).c_str(), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(read, 1);
  EXPECT_NEAR(s.model->patches[0].size, 0.01, 1e-6);
  EXPECT_NEAR(s.model->patches[1].size, 0.01, 1e-6);
  EXPECT_FLOAT_EQ(s.model->patches[2].size, 0.05f);
  EXPECT_EQ(Lists(*s.model), (std::vector<std::vector<int>>{{0, 1}, {1}, {0, 1}}));
}

TEST(DensePatchFile, DamagedFilesAreRefusedWithinTheModelsLists) {
  struct Case {
    const char* name;
    std::string text;  // empty: written from records
    std::vector<std::pair<double, std::vector<int>>> records;
    int count;
  };
  // The cases are an empty count, a wrong header word, three records for two points, camera 2 in a
  // two-camera model, a record with no camera, and a count of 2 with only one record. Each must be
  // refused.
  const Case cases[] = {
      {"count 0", "PATCHES\n0\n", {}, -1},
      {"wrong word", "PATCHE\n1\n", {}, -1},
      {"more records than points", "", {{1, {0}}, {1, {0}}, {1, {0}}}, -1},
      {"camera outside the model", "", {{1, {0}}, {1, {0, 2}}}, -1},
      {"no camera", "", {{1, {0}}, {1, {}}}, -1},
      {"cut short", "", {{1, {0, 1}}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchScene s({{0, 0, 0}, {0.1f, 0, 0}});
    std::string path = s.temp.path() + "/p.patch";
    if (c.text.empty()) {
      path = s.Write(c.records, c.count);
    } else {
      WriteFileForTest(path, c.text);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(s.model->LoadPatch(path.c_str(), 0), 0);
    testing::internal::GetCapturedStdout();
    // Even a refused file must leave lists that name only cameras 0 and 1.
    for (const std::vector<int>& list : Lists(*s.model))
      for (int camera : list) EXPECT_LT(camera, 2);
  }
}

// The reload stops at the first option whose patch file is damaged; the
// points its PLY file added stay, with empty lists after the good ones.
TEST(DensePatchFile, ReloadStopsAtADamagedOptionAndKeepsListsInOrder) {
  PatchScene s({});
  s.model->AllocateTrackId();
  const std::string models = s.temp.path() + "/m.nvm.cmvs/00/models/";
  fs::create_directories(models);
  // Each option's PLY file adds two points.
  const std::string ply = "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
                          "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
                          "end_header\n0 0 0 1 2 3\n1 0 0 1 2 3\n";
  for (const char* option : {"option-0000", "option-0001", "option-0002"}) WriteFileForTest(models + option + ".ply", ply);
  // Option 0 is good, with lists {0, 1} and {1}. Option 1's patch file is refused, so its two PLY
  // points keep empty lists, and option 2 is never read: 4 points in all.
  fs::rename(s.Write({{0.5, {0, 1}}, {0.5, {1}}}), models + "option-0000.patch");
  WriteFileForTest(models + "option-0001.patch", "PATCHES\n0\n");
  fs::rename(s.Write({{0.5, {0}}, {0.5, {0}}}), models + "option-0002.patch");
  testing::internal::CaptureStdout();
  s.ws.ReloadDenseReconstruction((s.temp.path() + "/m.nvm.cmvs/workspace.txt").c_str());
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(s.model->patches.size(), 4u) << log;
  std::vector<std::vector<int>> lists = Lists(*s.model);
  // The lists are sorted before comparing because reloading sorts the points by size, which can
  // change their order.
  std::sort(lists.begin(), lists.end());
  EXPECT_EQ(lists, (std::vector<std::vector<int>>{{}, {}, {0, 1}, {1}}));
}

TEST(DensePoints, SortingKeepsListsWithTheirPatchesAndCapsTheLargest) {
  NViewMatcher ws;
  NViewMatcher::ModelNV& model = *ws.model_list[0];
  for (int q = 0; q < 150; ++q) {
    NViewMatcher::DensePatch p = {};
    // Since 37 and 150 share no factor, this gives every size from 1 to 150 exactly once.
    p.size = static_cast<float>((q * 37) % 150 + 1);
    p.first_camera = static_cast<int>(model.patch_cameras.size());
    // Each patch gets one to three camera entries equal to its own size, so a list moved away from
    // its patch would show up as a wrong value.
    for (int j = 0; j <= q % 3; ++j) model.patch_cameras.push_back(static_cast<unsigned short>(p.size));
    model.patches.push_back(p);
  }
  model.SortDensePoints();
  const std::vector<std::vector<int>> lists = Lists(model);
  for (int k = 0; k < 150; ++k) {
    // 150 * 95 / 100 = 142, so every size from index 142 on is capped at 143, the size at that
    // index.
    EXPECT_EQ(model.patches[k].size, k < 142 ? k + 1 : 143) << k;
    ASSERT_FALSE(lists[k].empty());
    for (int c : lists[k]) EXPECT_EQ(c, k + 1);
  }
}

TEST(DensePoints, DeletingSelectedPointsKeepsListsAndTriangles) {
  NViewMatcher ws;
  NViewMatcher::ModelNV& model = *ws.model_list[0];
  const std::vector<std::vector<int>> start = {{1}, {2, 3, 4}, {5, 6}, {7}};
  for (const auto& list : start) {
    NViewMatcher::DensePatch p = {};
    p.first_camera = static_cast<int>(model.patch_cameras.size());
    for (int c : list) model.patch_cameras.push_back(static_cast<unsigned short>(c));
    model.patches.push_back(p);
  }
  // The triangles hold patch indices: removing patch 1 must drop (0, 1, 2) and renumber (0, 2, 3)
  // to (0, 1, 2).
  model.triangles = {0, 1, 2, 0, 2, 3};
  model.patches[1].selected = 1;

  ws.DelectSelectedDensePoints();  // nothing is marked as selected yet
  EXPECT_EQ(model.patches.size(), 4u);

  model.selected_count = 1;
  // With the count set, patch 1 and its three entries go, so the next patch's list now starts at
  // 3, after the entries 1, 5 and 6.
  ws.DelectSelectedDensePoints();
  EXPECT_EQ(Lists(model), (std::vector<std::vector<int>>{{1}, {5, 6}, {7}}));
  EXPECT_EQ(model.patches[2].first_camera, 3);
  EXPECT_EQ(model.triangles, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(model.selected_count, 0);
}

class ExternalToolTest : public ::testing::Test {
 protected:
  std::string Run(const char* nvm, const char* tool) {
    // The work folder is pointed at the temp folder, and the model path the tool uses is set
    // before the run.
    ProgramFolder folder(temp_.path() + "/", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    ws_.nvm_path = nvm;
    testing::internal::CaptureStdout();
    ws_.RunExternalTool(tool);
    return testing::internal::GetCapturedStdout();
  }
  korv_test::TempFolder temp_;
  NViewMatcher ws_;
};

// A model path with blanks (and even "%s") reaches the tool as one argument.
TEST_F(ExternalToolTest, ModelNamesBecomeWholeArguments) {
  const std::string nvm = temp_.path() + "/d d/m %s.nvm";
  fs::create_directories(temp_.path() + "/d d");
  WriteFileForTest(nvm, "x");
  WriteFileForTest(temp_.path() + "/d d/m %s.0.ply", "x");
  // %s.nvm stands for the model path as one argument, while the %n meant for stat is left alone.
  std::string log = Run(nvm.c_str(), "stat -c %n %s.nvm");
  EXPECT_NE(log.find("Command = stat -c %n " + nvm + " ...\r\n" + nvm + "\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  // %s.ply stands for the numbered PLY file beside the model, and the %s inside that file's name
  // is not replaced again.
  log = Run(nvm.c_str(), "stat -c %n %s.ply");
  EXPECT_NE(log.find("\r\n" + temp_.path() + "/d d/m %s.0.ply\r\n"), std::string::npos) << log;
}

TEST_F(ExternalToolTest, FailuresAreReported) {
  // Without a model path the tool is not started.
  EXPECT_NE(Run("", "my_ply_upload_tool %s.ply").find("ERROR: no nvm file path\r\n"), std::string::npos);
  const std::string nvm = temp_.path() + "/m.nvm";
  // Exit status 1 still counts as success, as for every outside program.
  EXPECT_EQ(Run(nvm.c_str(), "false").find("ERROR"), std::string::npos);
  // Exit status 2 and a program that cannot be found both count as failures.
  EXPECT_NE(Run(nvm.c_str(), "sh -c \"exit 2\"").find("ERROR: failed to execute the command!\r\n"),
            std::string::npos);
  EXPECT_NE(Run(nvm.c_str(), "no_such_tool_here %s.ply").find("ERROR: failed to execute the command!\r\n"),
            std::string::npos);
}

}  // namespace
