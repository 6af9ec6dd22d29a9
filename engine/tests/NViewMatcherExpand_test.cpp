#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/LibZerkSolver.h"
#include "engine/NViewMatcher.h"
#include "engine/tests/LogRecorder.h"
#include "engine/tests/ModelInvariant.h"
#include "engine/tests/PhotoFolder.h"
#include "engine/tests/SfmScene.h"
#include "engine/tests/StillSolver.h"
#include "engine/tests/TrackScene.h"
#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"
#include "foundation/RandomDraws.h"
#include "matching/TwoViewMatcher.h"
#include "modelio/tests/SfmAccuracy.h"

using korv_test::LogRecorder;
using korv_test::ModelIsConsistent;
using korv_test::PhotoFolder;
using korv_test::SfmScene;
using korv_test::StillSolver;
using korv_test::TrackScene;
using Model = NViewMatcher::ModelNV;

namespace {

class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memcpy(saved_, GlobalUtil::szWorkPath, sizeof(saved_));
    snprintf(GlobalUtil::szWorkPath, sizeof(GlobalUtil::szWorkPath), "%s", KORV_BIN_DIR);
    RandomDraws::SeedAll(7);  // the same RANSAC draws whatever ran before
  }
  void TearDown() override { memcpy(GlobalUtil::szWorkPath, saved_, sizeof(saved_)); }

  char saved_[GlobalUtil::kPathMax];
};

// The solver leaves everything as it is, so that the run is fast and every
// adjustment's held cameras can be read off; with exact features (wrong
// matches remain) resection and triangulation alone come close to the truth.
TEST_F(ExpandTest, TwentyFourPhotosGrowIntoOneModelOnTheAdjustmentSchedule) {
  StillSolver solver;
  LibZerkSolver library("libzrk_not_installed.so");
  library.solver_gpu = library.solver_cpu = &solver;
  NViewMatcher ws;
  // Reading its settings seeded the draws from the clock.
  RandomDraws::SeedAll(7);
  ws.zrk_library = &library;
  ws.top_match_count = 0;
  // Harvests are tested on their own.
  ws.param_retriangulate_step = 0;
  SfmScene scene;
  scene.cameras = 24;
  scene.points = 400;
  scene.view_degrees = 40;
  scene.noise = 0;
  {
    LogRecorder quiet;
    scene.Build(ws);
  }
  Model& model = *ws.model_list[0];
  model.ResetModelNV();
  model.ReallocateModelNV(ws.image_count(), ws.getMaxTrack());
  LogRecorder log;
  std::vector<int> used(24, 0);
  ASSERT_EQ(ws.InitializeModelNV(&model, used), 1) << log.text();
  const size_t first_run = solver.runs.size();
  ws.ExpandModelNV(&model, 1, -1);

  EXPECT_EQ(model.camera_count(), 24) << log.text();
  EXPECT_LT(scene.CentreError(model), 0.05);
  for (int image : model.camera_list) EXPECT_NEAR(model.camera_matrices[image].focal, 1000, 20) << image;
  EXPECT_LT(SfmScene::MeanReprojectionError(model), 5.0);
  EXPECT_TRUE(ModelIsConsistent(model));
  EXPECT_TRUE(log.Has("END: No more images to add [0 projs]\r\n\r\n#############################\r\n"));
  for (unsigned char v : model.tried_mask) EXPECT_EQ(v, 0);

  // One adjustment per added camera (3 .. 24), then the harvest when stuck
  // (two runs). Up to 20 cameras every adjustment is full; then the oldest
  // are held so that 20 stay free, until a full one 5 cameras after the
  // last full one.
  ASSERT_EQ(solver.runs.size(), first_run + 22 + 2) << log.text();
  for (int n = 3; n <= 24; ++n) {
    const StillSolver::Record& run = solver.runs[first_run + n - 3];
    EXPECT_EQ(run.cameras, n) << n;
    EXPECT_EQ(run.constant, n <= 20 ? 0 : n - 20) << n;
    EXPECT_EQ(run.max_iterations, n <= 20 ? ws.param_bundle_full_iteration : ws.param_bundle_part_iteration) << n;
  }
  // The harvest when stuck leaves the full-adjustment mark where it was.
  EXPECT_EQ(model.model_info.cameras_at_full_adjustment, 20);
  EXPECT_EQ(log.Count("\r\n^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\r\n"), 1);
  // Every added image's correspondences and tracks were timed.
  EXPECT_GT(model.model_info.timers[15], 0);  // tadd
  EXPECT_GT(model.model_info.timers[16], 0);  // tproj
}

// Camera 2 is linked to the model (cameras 0 and 1, one two-view point per
// grid feature) through the given pairs and features.
struct OneImageCase {
  const char* what;
  int features;         // features 0 .. features-1 of camera 2 are matched
  bool through_both;    // matched with camera 1 as well as camera 0
  int patience;
  bool added;
  const char* message;  // expected in the log, or null
};

TEST_F(ExpandTest, OneImageIsAddedOrMarkedTried) {
  const OneImageCase cases[] = {
      {"exactly the least correspondences", 20, false, 1, false, nullptr},
      {"one more", 21, false, 1, true, "#3: [p2] sees 21 (+0) 3D points\r\n"},
      {"too few points seen, impatient", 12, true, 1, false, "ERROR: too few projections are initiated\r\n"},
      {"too few points seen, patient", 12, true, 2, true, "WARNING: too few projections are initiated\r\n"},
  };
  for (const OneImageCase& c : cases) {
    SCOPED_TRACE(c.what);
    LibZerkSolver library;
    TrackScene scene(3, {0, 1});
    NViewMatcher& ws = scene.ws;
    ws.zrk_library = &library;
    ws.expansion_patience = c.patience;
    ws.param_radial_distortion = 0;
    for (int f = 0; f < TrackScene::kFeatures; ++f) {
      double X[3];
      TrackScene::GridPoint(f, X);
      scene.AddHandTrack({{0, f}, {1, f}}, X);
    }
    scene.SetPair(0, 1, TrackScene::SameFeatures(0, TrackScene::kFeatures - 1));
    scene.SetPair(0, 2, TrackScene::SameFeatures(0, c.features - 1))->NH = c.features;
    if (c.through_both) scene.SetPair(1, 2, TrackScene::SameFeatures(0, c.features - 1))->NH = c.features;
    const PMatrix truth = scene.model->camera_matrices[2];
    scene.model->camera_matrices[2] = Model::DefaultCamera();
    scene.model->tried_mask.assign(3, 0);

    LogRecorder log;
    ws.ExpandModelNV(scene.model, 1, 2);
    EXPECT_EQ(scene.model->HaveFrame(2), c.added) << log.text();
    EXPECT_EQ(scene.model->tried_mask[2], c.added ? 0 : 1);
    EXPECT_EQ(log.Has("sees"), c.features * (c.through_both ? 2 : 1) > 20);
    if (c.message) {
      EXPECT_TRUE(log.Has(c.message)) << log.text();
    }
    if (c.added) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(scene.model->camera_matrices[2].center[k], truth.center[k], 0.05);
      EXPECT_NEAR(scene.model->camera_matrices[2].focal, 1000, 10);
      EXPECT_EQ(ws.image_model_count[2], 1);
    }
    EXPECT_EQ(scene.model->camera_count(), c.added ? 3 : 2);
    EXPECT_TRUE(ModelIsConsistent(*scene.model));
  }
}

TEST(Harvest, AdjustsPointsOnlyForStructureAndBothWithHalfTheIterationsOtherwise) {
  for (int structure_only : {1, 0}) {
    SCOPED_TRACE(structure_only);
    StillSolver solver;
    LibZerkSolver library("libzrk_not_installed.so");
    library.solver_gpu = library.solver_cpu = &solver;
    TrackScene scene(3, {0, 1, 2});
    NViewMatcher& ws = scene.ws;
    ws.zrk_library = &library;
    ws.param_bundle_full_iteration = 100;
    ws.param_remove_unstable_tracks = false;
    // Pairs above 99 matches are fed; their counters are used up.
    for (int f = 0; f < TrackScene::kFeatures; ++f) {
      double X[3];
      TrackScene::GridPoint(f, X);
      scene.AddHandTrack({{0, f}, {1, f}}, X);
    }
    scene.SetPair(0, 2, TrackScene::SameFeatures(0, TrackScene::kFeatures - 1), 120);
    scene.SetPair(1, 2, TrackScene::SameFeatures(0, TrackScene::kFeatures - 1), 50);
    scene.model->model_info.cameras_at_full_adjustment = 3;

    LogRecorder log;
    ws.HarvestPointX(nullptr, structure_only);
    EXPECT_EQ(scene.model->model_info.cameras_at_harvest, 3);
    EXPECT_TRUE(log.Has("#3/3:  40 projs and 0 pts added.\r\n")) << log.text();
    // Every grid point is now seen by all three cameras.
    EXPECT_EQ(scene.State(scene.Map(2, 7)), 3);
    EXPECT_EQ(ws.pair_matrix.at(0, 2)->reconstruction_use_count, 120);
    EXPECT_EQ(ws.pair_matrix.at(1, 2)->reconstruction_use_count, 0);
    EXPECT_EQ(ws.param_bundle_full_iteration, 100);
    if (structure_only) {
      ASSERT_EQ(solver.runs.size(), 1u);
      EXPECT_EQ(solver.runs[0].mode, 2);
    } else {
      ASSERT_EQ(solver.runs.size(), 2u);
      for (const StillSolver::Record& run : solver.runs) {
        EXPECT_EQ(run.mode, 0);
        EXPECT_EQ(run.max_iterations, 50);
        EXPECT_EQ(run.constant, 0);
      }
    }
    EXPECT_TRUE(ModelIsConsistent(*scene.model));
  }
}

}  // namespace

namespace {

TEST(Triplet, ThreePhotosMakeAModelOnlyWhenAllThreePairsExist) {
  StillSolver solver;
  LibZerkSolver library("libzrk_not_installed.so");
  library.solver_gpu = library.solver_cpu = &solver;
  NViewMatcher ws;
  ws.zrk_library = &library;
  SfmScene scene;
  scene.cameras = 4;
  scene.noise = 0;
  // The third photo brings points of its own.
  scene.view_degrees = 25;
  {
    LogRecorder quiet;
    scene.Build(ws);
  }
  Model& model = *ws.model_list[0];
  LogRecorder log;
  int triplet[3] = {2, 0, 3};
  EXPECT_TRUE(ws.GenerateTripletModel(triplet, model, 1, 0)) << log.text();
  EXPECT_EQ(model.camera_count(), 3);
  EXPECT_FALSE(model.HaveFrame(1));
  EXPECT_LT(scene.CentreError(model), 0.05);
  EXPECT_TRUE(ModelIsConsistent(model));

  ws.DeleteMatcher(0, 3);
  EXPECT_FALSE(ws.GenerateTripletModel(triplet, model, 1, 0));
}

}  // namespace

namespace {

// The adjustment after adding photo 2 changes its focal length; whether it
// stays depends on the change and on how many points it sees.
TEST(FocalCheck, ALargeFocalChangeRejectsACameraThatSeesFewPoints) {
  struct Case {
    int points;
    float factor;
    bool kept;
  } cases[] = {{45, 3, false}, {60, 3, true}, {60, 6, false}, {45, 1.9f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.points << " points, x" << c.factor);
    StillSolver solver;
    LibZerkSolver library("libzrk_not_installed.so");
    library.solver_gpu = library.solver_cpu = &solver;
    NViewMatcher ws;
    ws.zrk_library = &library;
    ws.param_retriangulate_step = 0;
    SfmScene scene;
    scene.cameras = 3;
    scene.points = c.points;
    scene.noise = 0;
    scene.view_degrees = 90;
    {
      LogRecorder quiet;
      scene.Build(ws);
    }
    Model& model = *ws.model_list[0];
    model.ResetModelNV();
    model.ReallocateModelNV(3, ws.getMaxTrack());
    ws.initial_pair[0] = 0;
    ws.initial_pair[1] = 1;
    std::vector<int> used(3, 0);
    LogRecorder log;
    ASSERT_EQ(ws.InitializeModelNV(&model, used), 1) << log.text();
    model.tried_mask.assign(3, 0);
    solver.focal_factor = c.factor;
    ws.ExpandModelNV(&model, 1, 2);
    EXPECT_EQ(model.HaveFrame(2), c.kept) << log.text();
    EXPECT_EQ(log.Has("ERROR: [1000.000] --> ["), !c.kept);
    EXPECT_EQ(model.tried_mask[2], c.kept ? 0 : 1);
    EXPECT_TRUE(ModelIsConsistent(model));
  }
}

}  // namespace

namespace {

// A model of 51 cameras with nothing left to add is harvested once and then
// prints its three adjustment tables when asked to.
TEST(ExpandStatistics, TablesArePrintedForLargeModelsWhenAsked) {
  for (int asked : {1, 0}) {
    SCOPED_TRACE(asked);
    StillSolver solver;
    LibZerkSolver library("libzrk_not_installed.so");
    library.solver_gpu = library.solver_cpu = &solver;
    std::vector<int> cameras;
    for (int k = 0; k < 51; ++k) cameras.push_back(k);
    TrackScene scene(52, cameras);
    NViewMatcher& ws = scene.ws;
    ws.zrk_library = &library;
    ws.print_bundle_statistics = asked;
    // Every camera sees every grid point, so that none is dropped as weak.
    scene.AddGridTracksSeenByAll(cameras);
    // Rows and a start time left by an earlier expansion.
    NViewMatcher::ModelINFO& info = scene.model->model_info;
    info.timing_rows.assign(NViewMatcher::ModelINFO::kTimingColumns, 777);
    info.run_start_time = -1e12;
    const long before = _clock();
    LogRecorder log;
    ws.ExpandModelNV(scene.model, 1, -1);
    EXPECT_TRUE(log.Has("END: No more images to add [0 projs]\r\n"));
    EXPECT_GE(info.run_start_time, before);
    // The timing tables come with the others, and hold this expansion's rows only.
    EXPECT_EQ(log.Has("% Bundle Adjusment Timing\r\n"), asked == 1);
    EXPECT_EQ(log.Has("% Havest Timing\r\n"), asked == 1);
    EXPECT_FALSE(log.Has("777 777"));
    for (size_t r = 0; r < info.timing_rows.size(); r += NViewMatcher::ModelINFO::kTimingColumns)
      EXPECT_EQ(info.timing_rows[r], 51) << "ncam of row " << r;
    const std::string header = "% ncam\tnbc\tnpt\tnpj\tnlm\tncg\ttba\ttc\tti\ttzrk\tmseo\tmsex\r\n";
    const std::string full = "% Bundle adjustment statistics - 0\r\n" + header + "c0 = [\r\n];\r\n\r\n";
    // The two harvest adjustments; their times vary.
    const std::string harvest = "% Bundle adjustment statistics - 1\r\n" + header + "c1 = [\r\n51 51 40 2040 0 0 ";
    const std::string partial = "];\r\n\r\n% Bundle adjustment statistics - 2\r\n" + header + "c2 = [\r\n];\r\n\r\n";
    EXPECT_EQ(log.Has(full + harvest), asked == 1) << log.text();
    EXPECT_EQ(log.Has(" 0.100 0.100\r\n" + partial), asked == 1);
    EXPECT_EQ(log.Count("\r\n51 51 40 2040 0 0 "), asked == 1 ? 2 : 0);
  }
}

}  // namespace

namespace {

// Focal lengths of the cameras of each model block of a saved file (the
// photos outside the models come as a block of their own, without points).
std::vector<std::vector<double>> SavedFocalLengths(const std::string& path) {
  std::vector<std::vector<double>> blocks;
  for (const sfm_accuracy::Model& model : sfm_accuracy::ReadNvm(path)) {
    if (model.points == 0) continue;
    blocks.emplace_back();
    for (const sfm_accuracy::Camera& camera : model.cameras) blocks.back().push_back(camera.f);
  }
  return blocks;
}

// The last adjustment of each road leaves camera record 2 (or 1 of two) at
// a focal length of 224 times the photos' width, far beyond the bound of 20
// times: that camera is neither kept in the model nor saved with it.
TEST(RunawayCamera, NoModelKeepsACameraItsLastAdjustmentRanAwayWith) {
  struct Case {
    const char* what;
    int cameras;   // cameras 0 .. cameras-1 of five photos, seeing every grid point
    int last_run;  // index of the road's last adjustment
    std::function<void(NViewMatcher&, Model&)> road;
    std::vector<int> kept;
    const char* message;
  };
  const char* bad_focal = "ERROR: images #2 has bad focal lengths\r\n";
  const Case cases[] = {
      // Photo 4 is linked to nothing: the expansion harvests, then ends.
      {"expansion that ends in a harvest", 4, 1,
       [](NViewMatcher& ws, Model& m) { ws.ExpandModelNV(&m, 1, -1); }, {0, 1, 3}, bad_focal},
      {"switch of the distortion convention", 4, 0, [](NViewMatcher& ws, Model&) { ws.ChangeDistortionType(); },
       {0, 1, 3}, bad_focal},
      {"shared calibration", 4, 1,
       [](NViewMatcher& ws, Model&) { ws.SetGlobalCalibration("1000 400 1000 300"); }, {0, 1, 3}, bad_focal},
      {"harvest of a model of two cameras", 2, 1, [](NViewMatcher& ws, Model& m) { ws.HarvestPointX(&m, 0); }, {},
       "ERROR: 3D model is discarded\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StillSolver solver;
    LibZerkSolver library("libzrk_not_installed.so");
    library.solver_gpu = library.solver_cpu = &solver;
    std::vector<int> cameras;
    for (int k = 0; k < c.cameras; ++k) cameras.push_back(k);
    TrackScene scene(5, cameras);
    NViewMatcher& ws = scene.ws;
    ws.zrk_library = &library;
    // The points still fit: a solver that runs away moves the camera back
    // as it widens the focal length.
    ws.param_track_threshold = 1e12;
    scene.AddGridTracksSeenByAll(cameras);
    ws.GetModeldImageMask();
    const double bound = ws.focal_ratio_max * 800;
    solver.runaway = {c.last_run, c.cameras == 2 ? 1 : 2, static_cast<float>(224 * 800)};

    LogRecorder log;
    c.road(ws, *scene.model);
    EXPECT_EQ(static_cast<int>(solver.runs.size()), c.last_run + 1) << log.text();
    EXPECT_EQ(scene.model->camera_list, c.kept) << log.text();
    for (int image : scene.model->camera_list) EXPECT_LE(scene.model->camera_matrices[image].focal, bound) << image;
    EXPECT_TRUE(log.Has(c.message)) << log.text();
    EXPECT_TRUE(ModelIsConsistent(*scene.model));

    PhotoFolder folder;
    const std::string nvm = folder.Path("model.nvm");
    ASSERT_EQ(ws.SaveNVMatch(nvm.c_str(), 0), 1);
    const std::vector<std::vector<double>> saved = SavedFocalLengths(nvm);
    ASSERT_EQ(saved.size(), c.kept.empty() ? 0u : 1u);
    for (const std::vector<double>& block : saved) {
      EXPECT_EQ(block.size(), c.kept.size());
      for (double f : block) EXPECT_LE(f, bound);
    }
  }
}

}  // namespace
