/*
 * Tests the full, resume and start-another-model drivers of NViewMatcher end to end on synthetic
 * SfmScene photos. Each test builds a workspace, records the log with a LogRecorder, and runs a
 * driver. A recorder can also ask for a user break when a given text is logged. Checks cover
 * camera counts, accuracy bounds, log texts, per-image model counts and cleared tried masks. Some
 * tests load the real bundle library; the others route both solver pointers of an uninstalled
 * library to a StillSolver, which leaves every adjustment unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/LibZerkSolver.h"
#include "engine/NViewMatcher.h"
#include "engine/tests/LogRecorder.h"
#include "engine/tests/ModelInvariant.h"
#include "engine/tests/SfmScene.h"
#include "engine/tests/StillSolver.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/RandomDraws.h"
#include "matching/TwoViewMatcher.h"

using korv_test::LogRecorder;
using korv_test::ModelIsConsistent;
using korv_test::SfmScene;
using korv_test::StillSolver;
using Model = NViewMatcher::ModelNV;

namespace {

// Runs with the bundle-adjustment library of the program folder.
class DriversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the global work path so TearDown can put it back; later tests in the same process
    // would otherwise inherit KORV_BIN_DIR.
    memcpy(saved_, GlobalUtil::szWorkPath, sizeof(saved_));
    // snprintf bounds the copy to the buffer and always terminates it, so an overlong KORV_BIN_DIR
    // is cut rather than overflowing.
    snprintf(GlobalUtil::szWorkPath, sizeof(GlobalUtil::szWorkPath), "%s", KORV_BIN_DIR);
    // The same RANSAC draws whatever ran before.
    RandomDraws::SeedAll(7);
  }
  // Copies the whole saved buffer back, terminator included, undoing the SetUp change whatever the
  // test did.
  void TearDown() override { memcpy(GlobalUtil::szWorkPath, saved_, sizeof(saved_)); }

  // Reseeding here as well as in SetUp means two tests with equal scenes draw the same RANSAC
  // samples after the workspace is created.
  static void Build(NViewMatcher& ws, SfmScene& scene) {
    // Reading the workspace's settings seeded the draws from the clock.
    RandomDraws::SeedAll(7);
    // This recorder lives only for the build, so the build's messages stay out of the recorders
    // the tests read afterwards.
    LogRecorder quiet;
    scene.Build(ws);
  }

  // Adjustments that change nothing, on exact features: the runs test the
  // drivers' logic and stay fast. Nothing refines the two-view start here
  // (wrong matches near an epipolar line bend it a little), so their
  // accuracy bounds are looser than those of a run with the solver.
  void UseStillSolver(NViewMatcher& ws, SfmScene& scene) {
    // Both pointers lead to the same still solver, so whichever path the matcher picks, no real
    // adjustment runs even though the library file is absent.
    still_library.solver_gpu = still_library.solver_cpu = &still;
    ws.zrk_library = &still_library;
    // Zero noise gives exact feature positions; only the wrong matches near epipolar lines disturb
    // the estimates.
    scene.noise = 0;
  }

  StillSolver still;
  // Named after a file that is not present, so only the solver pointers set by UseStillSolver can
  // serve adjustments.
  LibZerkSolver still_library{"libzrk_not_installed.so"};

  // After every driver returns, no photo of any model may still be marked as tried; a 1 marks a
  // photo that was tried and rejected.
  static void ExpectAllTriedMasksClear(const NViewMatcher& ws) {
    for (const Model* model : ws.model_list)
      for (unsigned char v : model->tried_mask) EXPECT_EQ(v, 0);
  }

  // Sized like the global work path, so the memcpy calls copy exactly one buffer each way.
  char saved_[GlobalUtil::kPathMax];
};

// The only test here with the real library: eight cameras and 500 points must end in one model
// close to the truth.
TEST_F(DriversTest, FullRunRegistersEveryCameraCloseToTheTruth) {
  LibZerkSolver library;
  NViewMatcher ws;
  ws.zrk_library = &library;
  SfmScene scene;
  scene.cameras = 8;
  scene.points = 500;
  Build(ws, scene);

  LogRecorder log;
  ws.RunFullReconstruction();
  ASSERT_EQ(ws.model_list.size(), 1u) << log.text();
  const Model& model = *ws.model_list[0];
  EXPECT_EQ(model.camera_count(), 8) << log.text();
  EXPECT_LT(SfmScene::MeanReprojectionError(model), 1.0);
  EXPECT_LT(scene.CentreError(model), 0.01);
  // The scene's true focal length is 1000; the tolerance of 20 allows about 2 percent.
  for (int image : model.camera_list) EXPECT_NEAR(model.camera_matrices[image].focal, 1000, 20) << image;
  EXPECT_GT(model.GetValidPointCount(3), 250);
  EXPECT_TRUE(ModelIsConsistent(model));
  EXPECT_TRUE(log.Has("Structure-From-Motion finished, ")) << log.text();
  EXPECT_TRUE(log.Has(" seconds on Bundle Adjustment (*)\r\n#############################\r\n"));
  EXPECT_TRUE(log.Has("END: No more images to add [0 projs]\r\n"));
  EXPECT_EQ(log.Count("ERROR"), 0) << log.text();
  // Each of the eight images ends up in exactly one model.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(ws.image_model_count[k], 1) << k;
  ExpectAllTriedMasksClear(ws);
  EXPECT_GT(ws.bundle_time_total, 0.0f);
}

// Without the library, the two-view start still runs, but the first adjustment fails to load, so
// no third camera is added.
TEST_F(DriversTest, WithoutTheBundleLibraryTheRunStopsAfterTheTwoViewStart) {
  LibZerkSolver library("libzrk_not_installed.so");
  NViewMatcher ws;
  ws.zrk_library = &library;
  SfmScene scene;
  scene.cameras = 5;
  Build(ws, scene);

  LogRecorder log;
  ws.RunFullReconstruction();
  const Model& model = *ws.model_list[0];
  EXPECT_EQ(model.camera_count(), 2);
  EXPECT_TRUE(log.Has("3D points initialized from two images\r\n")) << log.text();
  EXPECT_TRUE(log.Has("ERROR: unable to Load libzrk.so")) << log.text();
  // "sees" appears only in the line announcing an added camera, so its absence shows none was
  // added.
  EXPECT_FALSE(log.Has("sees"));
  EXPECT_FALSE(log.Has("Structure-From-Motion finished"));
  EXPECT_TRUE(ModelIsConsistent(model));
}

TEST_F(DriversTest, UserBreakStopsAfterThePhotoBeingAdded) {
  NViewMatcher ws;
  SfmScene scene;
  UseStillSolver(ws, scene);
  Build(ws, scene);

  LogRecorder log;
  // The break is requested while the third camera's line is logged; that camera is still finished
  // before the run stops.
  log.BreakOn("#3: [");
  ws.RunFullReconstruction();
  ASSERT_EQ(ws.model_list.size(), 1u);
  const Model& model = *ws.model_list[0];
  // The third camera is finished; no fourth is started and no other model.
  EXPECT_EQ(model.camera_count(), 3) << log.text();
  EXPECT_FALSE(log.Has("#4: ["));
  EXPECT_TRUE(log.Has("Structure-From-Motion finished, "));
  EXPECT_LT(SfmScene::MeanReprojectionError(model), 5.0);
  EXPECT_TRUE(ModelIsConsistent(model));
  ExpectAllTriedMasksClear(ws);
}

// A stop asked for while the run prepares, before its first pair, starts no
// model at all: the few cameras a started model would reach before the stop
// is seen are no result to save.
TEST_F(DriversTest, UserBreakBeforeTheFirstPairStartsNoModel) {
  NViewMatcher ws;
  SfmScene scene;
  UseStillSolver(ws, scene);
  Build(ws, scene);

  LogRecorder log;
  // This text is logged while pairs are prepared, before any pair starts a model.
  log.BreakOn("pairs have two-view models");
  ws.RunFullReconstruction();
  EXPECT_TRUE(log.Has("User Break: the reconstruction is not started\r\n")) << log.text();
  EXPECT_FALSE(log.Has("Initialize with")) << log.text();
  // Any model the workspace already held stays empty.
  for (const Model* model : ws.model_list) EXPECT_EQ(model->camera_count(), 0) << log.text();
}

TEST_F(DriversTest, DisconnectedGroupsGiveOneModelEachUnlessOnlyOneIsWanted) {
  // 1 asks for one model per connected group, 0 for a single model.
  for (int multiple : {1, 0}) {
    SCOPED_TRACE(multiple);
    NViewMatcher ws;
    ws.param_search_multiple_models = multiple;
    SfmScene scene;
    UseStillSolver(ws, scene);
    scene.cameras = 9;
    // Images 0 to 3 form a group with no matches to images 4 to 8.
    scene.first_group_size = 4;
    Build(ws, scene);

    LogRecorder log;
    ws.RunFullReconstruction();
    if (multiple) {
      ASSERT_EQ(ws.model_list.size(), 2u) << log.text();
      // Sorted: the larger group first.
      EXPECT_EQ(ws.model_list[0]->camera_count(), 5);
      EXPECT_EQ(ws.model_list[1]->camera_count(), 4);
      // The smaller model must be made of the first group only.
      for (int image : ws.model_list[1]->camera_list) EXPECT_LT(image, 4);
    } else {
      ASSERT_EQ(ws.model_list.size(), 1u);
      // With one model wanted, either group may be the one reconstructed.
      EXPECT_TRUE(ws.model_list[0]->camera_count() == 4 || ws.model_list[0]->camera_count() == 5);
    }
    for (const Model* model : ws.model_list) {
      EXPECT_LT(SfmScene::MeanReprojectionError(*model), 5.0);
      EXPECT_LT(scene.CentreError(*model), 0.05);
      EXPECT_TRUE(ModelIsConsistent(*model));
    }
    ExpectAllTriedMasksClear(ws);
  }
}

// With the view showing one model alone, only that model grows; the
// multi-model loop (which reports "Resuming SfM finished") does not run.
TEST_F(DriversTest, ResumingGrowsTheExistingModelsWithTheRemainingPhotos) {
  for (int single : {0, 1}) {
    SCOPED_TRACE(single);
    NViewMatcher ws;
    SfmScene scene;
    UseStillSolver(ws, scene);
    Build(ws, scene);
    {
      LogRecorder log;
      // Breaking at the fourth camera leaves four of the eight photos to the resume.
      log.BreakOn("#4: [");
      ws.RunFullReconstruction();
    }
    ASSERT_EQ(ws.model_list[0]->camera_count(), 4);
    // Set only so that the resume can be seen to clear it.
    ws.nvm_path = "old.nvm";
    ws.visual_param.single_model = single;
    LogRecorder log;
    ws.ResumeReconstruction();
    ASSERT_EQ(ws.model_list.size(), 1u) << log.text();
    EXPECT_EQ(ws.model_list[0]->camera_count(), 8) << log.text();
    EXPECT_TRUE(ws.nvm_path.empty());
    // The multi-model summary line appears only when the view does not restrict work to a single
    // model.
    EXPECT_EQ(log.Has("Resuming SfM finished, "), single == 0);
    EXPECT_TRUE(log.Has("seconds on Bundle Adjustment (+)\r\n")) << log.text();
    EXPECT_LT(scene.CentreError(*ws.model_list[0]), 0.05);
    ExpectAllTriedMasksClear(ws);
  }
}

// Two unfinished models of two unconnected groups grow side by side.
TEST_F(DriversTest, ResumingSeveralModelsGrowsEachWithItsOwnPhotos) {
  NViewMatcher ws;
  SfmScene scene;
  UseStillSolver(ws, scene);
  scene.cameras = 9;
  scene.first_group_size = 4;
  Build(ws, scene);
  {
    LogRecorder log;
    // Each group gets three cameras: the first run and then StartNewModelNV each stop at their
    // third camera.
    log.BreakOn("#3: [");
    ws.RunFullReconstruction();
  }
  {
    LogRecorder log;
    log.BreakOn("#3: [");
    ws.StartNewModelNV(1);
  }
  ASSERT_EQ(ws.model_list.size(), 2u);
  ASSERT_EQ(ws.model_list[0]->camera_count() + ws.model_list[1]->camera_count(), 6);

  LogRecorder log;
  ws.ResumeReconstruction();
  ASSERT_EQ(ws.model_list.size(), 2u) << log.text();
  // The five-camera group comes first, as the drivers sort models by size.
  EXPECT_EQ(ws.model_list[0]->camera_count(), 5) << log.text();
  EXPECT_EQ(ws.model_list[1]->camera_count(), 4);
  for (const Model* model : ws.model_list) {
    // Each model is classified by its first camera; all of its cameras must then fall in the same
    // group.
    const bool first_group = model->camera_list[0] < 4;
    for (int image : model->camera_list) EXPECT_EQ(image < 4, first_group) << image;
    EXPECT_TRUE(ModelIsConsistent(*model));
  }
  for (int k = 0; k < 9; ++k) EXPECT_EQ(ws.image_model_count[k], 1) << k;
  ExpectAllTriedMasksClear(ws);
}

// A break set before a resume (the window's one-photo resume sets it so)
// still has one photo tried and added, to a model alone or to one of two;
// the last step tells which.
TEST_F(DriversTest, ABreakSetBeforeAResumeAddsOnePhoto) {
  for (int models : {1, 2}) {
    SCOPED_TRACE(models);
    NViewMatcher ws;
    SfmScene scene;
    UseStillSolver(ws, scene);
    scene.cameras = 9;
    if (models == 2) scene.first_group_size = 4;
    Build(ws, scene);
    {
      LogRecorder log;
      log.BreakOn("#3: [");
      ws.RunFullReconstruction();
    }
    if (models == 2) {
      LogRecorder log;
      log.BreakOn("#3: [");
      ws.StartNewModelNV(1);
    }
    ASSERT_EQ(static_cast<int>(ws.model_list.size()), models);
    int before = 0;
    for (const Model* model : ws.model_list) before += model->camera_count();

    LogRecorder log;
    // A step break already pending when the resume starts must still let one photo be added.
    GlobalTasks::__TerminateFlag = GlobalTasks::kStepBreak;
    // The step record is cleared so that its fields can only come from this resume.
    ws.last_expansion_step = NViewMatcher::ExpansionStep();
    ws.ResumeReconstruction();
    int after = 0;
    for (const Model* model : ws.model_list) after += model->camera_count();
    EXPECT_EQ(after, before + 1) << log.text();
    EXPECT_EQ(log.Count("sees"), 1) << log.text();
    const NViewMatcher::ExpansionStep& step = ws.last_expansion_step;
    EXPECT_EQ(step.added, 1);
    // The added photo saw more points than the minimum number of projections a new camera needs.
    EXPECT_GT(step.points, ws.param_new_cam_projection_min);
    ASSERT_GE(step.image, 0);
    EXPECT_EQ(ws.image_model_count[step.image], 1);
    ExpectAllTriedMasksClear(ws);
  }
}

TEST_F(DriversTest, WithoutVerifiedPairsNothingIsTouched) {
  LibZerkSolver library;
  NViewMatcher ws;
  ws.zrk_library = &library;
  SfmScene scene;
  scene.cameras = 4;
  Build(ws, scene);
  // An earlier model stays as it is.
  ws.NewModelNV();
  ws.model_list[1]->ResetModelNV();
  ws.model_list[1]->ReallocateModelNV(ws.image_count(), 4);
  ws.model_list[1]->AddFrameToModelNV(2, 0);
  ws.model_list[1]->tried_mask.assign(4, 1);
  for (int j = 1; j < 4; ++j)
    for (int i = 0; i < j; ++i)
      if (TwoViewMatcher* m = ws.pair_matrix.at(i, j)) m->NF = 0;
  ws.nvm_path = "old.nvm";

  LogRecorder log;
  ws.RunFullReconstruction();
  // The driver makes no new model and leaves the existing one with its single camera.
  EXPECT_EQ(ws.model_list.size(), 2u);
  EXPECT_EQ(ws.model_list[1]->camera_count(), 1);
  EXPECT_TRUE(ws.nvm_path.empty());
  EXPECT_FALSE(log.Has("Structure-From-Motion finished"));
  ExpectAllTriedMasksClear(ws);
}

TEST_F(DriversTest, StartingAnotherModelUsesOnlyPhotosNoModelHolds) {
  NViewMatcher ws;
  ws.param_search_multiple_models = 0;
  SfmScene scene;
  UseStillSolver(ws, scene);
  scene.cameras = 9;
  scene.first_group_size = 4;
  Build(ws, scene);
  LogRecorder log;
  ws.RunFullReconstruction();
  ASSERT_EQ(ws.model_list.size(), 1u);
  const int first = ws.model_list[0]->camera_count();

  // Builds a second model from the remaining photos only, so the two models together hold all nine
  // images.
  ws.StartNewModelNV(1);
  ASSERT_EQ(ws.model_list.size(), 2u) << log.text();
  EXPECT_EQ(first + ws.model_list[1]->camera_count(), 9);
  for (int image : ws.model_list[1]->camera_list) EXPECT_FALSE(ws.model_list[0]->HaveFrame(image));

  // Nothing is left: the failed model goes again.
  ws.StartNewModelNV(1);
  EXPECT_EQ(ws.model_list.size(), 2u);
  EXPECT_TRUE(log.Has("Failed to find two images for initialization\r\nDelete failed model\r\n")) << log.text();
}

TEST_F(DriversTest, ReconstructionCountersFollowTheHarvestedCameras) {
  NViewMatcher ws;
  SfmScene scene;
  scene.cameras = 4;
  scene.points = 900;
  Build(ws, scene);
  Model& model = *ws.model_list[0];
  model.ResetModelNV();
  model.ReallocateModelNV(4, 10);
  // Cameras are added in the order 3, 1, 2, and the harvest mark of 2 covers only the first two,
  // images 3 and 1.
  for (int k : {3, 1, 2}) model.AddFrameToModelNV(k, 0);
  model.model_info.cameras_at_harvest = 2;
  for (int j = 1; j < 4; ++j)
    for (int i = 0; i < j; ++i) ws.pair_matrix.at(i, j)->reconstruction_use_count = 7;
  // Pair (0,1) gets 99 matches, at the bound that decides whether its counter is reset.
  ws.pair_matrix.at(0, 1)->NF = 99;

  ws.UpdateReconstructionCount();
  // Only the pair of the first two harvested cameras (3 and 1) is used up.
  EXPECT_EQ(ws.pair_matrix.at(1, 3)->reconstruction_use_count, ws.pair_matrix.at(1, 3)->NF);
  // Pairs that include camera 2, added after the harvest, are reset to zero.
  EXPECT_EQ(ws.pair_matrix.at(1, 2)->reconstruction_use_count, 0);
  EXPECT_EQ(ws.pair_matrix.at(2, 3)->reconstruction_use_count, 0);
  EXPECT_EQ(ws.pair_matrix.at(0, 1)->reconstruction_use_count, 7);  // NF <= 99 left alone

  // Resets every pair's counter to zero, whether it was used up, raised or left alone.
  ws.ResetReconstructionCounts();
  for (int j = 1; j < 4; ++j)
    for (int i = 0; i < j; ++i) EXPECT_EQ(ws.pair_matrix.at(i, j)->reconstruction_use_count, 0);
}

}  // namespace
