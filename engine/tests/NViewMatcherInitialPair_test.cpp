#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/LibZerkSolver.h"
#include "engine/NViewMatcher.h"
#include "engine/tests/LogRecorder.h"
#include "engine/tests/ModelInvariant.h"
#include "engine/tests/SfmScene.h"
#include "engine/tests/StillSolver.h"
#include "engine/tests/TrackScene.h"
#include "foundation/GlobalUtil.h"
#include "foundation/RandomDraws.h"
#include "matching/TwoViewMatcher.h"

using korv_test::LogRecorder;
using korv_test::ModelIsConsistent;
using korv_test::SfmScene;
using korv_test::StillSolver;
using korv_test::TrackScene;
using Model = NViewMatcher::ModelNV;

namespace {

// A verified workspace of a few photos on an arc, to choose pairs from.
class InitialPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memcpy(saved_, GlobalUtil::szWorkPath, sizeof(saved_));
    snprintf(GlobalUtil::szWorkPath, sizeof(GlobalUtil::szWorkPath), "%s", KORV_BIN_DIR);
    RandomDraws::SeedAll(7);  // the same RANSAC draws whatever ran before
  }
  void TearDown() override { memcpy(GlobalUtil::szWorkPath, saved_, sizeof(saved_)); }

  void Build(int cameras, int points = 300) {
    scene.cameras = cameras;
    scene.points = points;
    scene.view_degrees = 90;
    LogRecorder quiet;
    scene.Build(ws);
    ws.zrk_library = &library;
    model().ResetModelNV();
    model().ReallocateModelNV(ws.image_count(), ws.getMaxTrack());
  }
  TwoViewMatcher& pair(int i, int j) { return *ws.pair_matrix.at(i, j); }
  Model& model() { return *ws.model_list[0]; }
  std::pair<int, int> Best(const std::vector<int>& used = {}) {
    int i = -1, j = -1;
    if (!ws.FindBestTwo(used, i, j, 0)) return {-1, -1};
    return {i, j};
  }

  char saved_[GlobalUtil::kPathMax];
  LibZerkSolver library;
  NViewMatcher ws;
  SfmScene scene;
};

TEST_F(InitialPairTest, TheBestScoringPairPassingEveryTestIsChosen) {
  Build(4);
  // Every pair is fit; the score is NE, so the strongest pair wins.
  for (int j = 1; j < 4; ++j) {
    for (int i = 0; i < j; ++i) {
      const TwoViewMatcher& m = pair(i, j);
      ASSERT_GT(ws.GetMatcherInitializationScore(m.NF, m.NE, m.NH, m.AA), 0);
    }
  }
  pair(1, 3).NE += 1000;
  pair(1, 3).NF += 1000;
  pair(1, 3).NM += 2000;
  EXPECT_EQ(Best(), std::make_pair(1, 3));
  // Used photos are never part of the pair.
  const std::pair<int, int> other = Best({0, 1, 0, 0});
  EXPECT_GE(other.first, 0);
  EXPECT_NE(other.first, 1);
  EXPECT_NE(other.second, 1);
  EXPECT_EQ(Best({1, 1, 1, 0}), std::make_pair(-1, -1));
}

TEST_F(InitialPairTest, StrictPassesPreferPairsWithoutTooManyInlierMatches) {
  Build(3);
  // (0, 2) scores highest but its inliers are over 80% of its putative matches.
  pair(0, 2).NE = pair(0, 2).NF = 900;
  pair(0, 2).NM = 1000;
  pair(0, 1).NM = 2 * pair(0, 1).NF;
  pair(1, 2).NM = 2 * pair(1, 2).NF;
  const std::pair<int, int> strict = Best();
  EXPECT_NE(strict, std::make_pair(0, 2));
  EXPECT_NE(strict.first, -1);
  // Alone, it is chosen in a loose pass.
  EXPECT_EQ(Best({0, 1, 0}), std::make_pair(0, 2));
}

TEST_F(InitialPairTest, TheHomographyLimitIsWidenedStepByStepAndRestored) {
  Build(3);
  const double limit = ws.param_init_h_ratio_max;
  struct Case {
    double nh_ratio;  // NH / NF of every pair
    bool found;
  } cases[] = {{0.3, true}, {0.7, true}, {1.9, true}, {2.1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nh_ratio);
    for (int j = 1; j < 3; ++j)
      for (int i = 0; i < j; ++i) pair(i, j).NH = static_cast<int>(c.nh_ratio * pair(i, j).NF);
    EXPECT_EQ(Best().first >= 0, c.found);
    EXPECT_EQ(ws.param_init_h_ratio_max, limit);
  }
}

// Pairs the strict passes set aside: photos taken at one place (when the
// photos carry GPS over more than 10 m) and near pure translations with a
// small angle. Alone, such a pair is still taken by a loose pass.
TEST_F(InitialPairTest, StrictPassesSetAsideSamePlaceAndPureTranslationPairs) {
  struct Case {
    const char* what;
    void (*spoil)(NViewMatcher&, TwoViewMatcher&);
  } cases[] = {
      {"same place",
       [](NViewMatcher& w, TwoViewMatcher&) {
         w.gps_spread = 100;
         for (int k = 0; k < 3; ++k) {
           w.image_list[k]->latitude = 48 + 0.01 * k;
           w.image_list[k]->longitude = 11;
         }
         w.image_list[1]->latitude = w.image_list[0]->latitude;
       }},
      {"pure translation",
       [](NViewMatcher&, TwoViewMatcher& m) {
         m.AA = 2.5f;
         m.R[2][2] = 0.995f;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NViewMatcher w;
    SfmScene s;
    s.cameras = 3;
    s.view_degrees = 90;
    {
      LogRecorder quiet;
      s.Build(w);
    }
    // The other pairs pass the strict share of inliers among putative
    // matches whatever the scene's draws were.
    for (TwoViewMatcher* other : {w.pair_matrix.at(0, 2), w.pair_matrix.at(1, 2)}) {
      ASSERT_NE(other, nullptr);
      other->NM = std::max(other->NM, other->NE * 2);
    }
    TwoViewMatcher& m = *w.pair_matrix.at(0, 1);
    // (0, 1) is the strongest pair.
    m.NE += 500;
    m.NF += 500;
    m.NM += 1000;
    ASSERT_EQ(w.GetMatcherInitializationScore(m.NF, m.NE, m.NH, m.AA), m.NE);
    c.spoil(w, m);
    std::vector<int> used(3, 0);
    int i = -1, j = -1;
    ASSERT_TRUE(w.FindBestTwo(used, i, j, 0));
    EXPECT_NE(std::make_pair(i, j), std::make_pair(0, 1));
    used[2] = 1;
    ASSERT_TRUE(w.FindBestTwo(used, i, j, 0));
    EXPECT_EQ(std::make_pair(i, j), std::make_pair(0, 1));
  }
}

TEST_F(InitialPairTest, PairsFailingTheScoreOrTheInlierShareAreNeverChosen) {
  Build(3);
  struct Case {
    const char* what;
    void (*spoil)(TwoViewMatcher&);
  } cases[] = {
      {"few inliers", [](TwoViewMatcher& m) { m.NE = 29; }},
      {"small angle", [](TwoViewMatcher& m) { m.AA = 1.9f; }},
      {"few points of its inliers", [](TwoViewMatcher& m) { m.NE = m.NF / 2 - 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NViewMatcher& w = ws;
    for (int j = 1; j < 3; ++j)
      for (int i = 0; i < j; ++i) {
        w.pair_matrix.at(i, j)->ComputeIMatch();  // fresh counts
        c.spoil(*w.pair_matrix.at(i, j));
      }
    EXPECT_EQ(Best(), std::make_pair(-1, -1));
  }
}

TEST(InitialPair, TwoPhotosAreTakenAsTheyAreAndFailWithoutPoints) {
  TrackScene scene(2);
  NViewMatcher& ws = scene.ws;
  std::vector<int> used(2, 0);
  int i = -1, j = -1;
  EXPECT_EQ(ws.FindBestTwo(used, i, j, 0), 1);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(j, 1);
  used[1] = 1;
  EXPECT_EQ(ws.FindBestTwo(used, i, j, 0), 0);

  // The placeholder pair has no geometry.
  scene.model->ResetModelNV();
  scene.model->ReallocateModelNV(2, 4);
  for (int min : {15, 1}) {
    SCOPED_TRACE(min);
    ws.param_pair_inlier_num_min = min;
    LogRecorder log;
    const int built = scene.model->InitializeWithTwo(0, 1, 0);
    EXPECT_EQ(built, min <= 1);
    EXPECT_EQ(scene.model->camera_count(), min <= 1 ? 2 : 0);
    EXPECT_EQ(log.Has("Failed to initialize with the chosen pair\r\n"), min > 1);
    EXPECT_EQ(scene.model->track_count, 1);
    scene.model->ResetModelNV();
  }
}

TEST_F(InitialPairTest, ThirtyThreePhotosNeedThirdPhotoSupport) {
  // 33 photos: only (0, 1) and (1, 2) are matched, (0, 2) not: neither pair
  // has a third photo matched with both of its photos.
  TrackScene exact(33);
  NViewMatcher& w = exact.ws;
  Build(3);
  w.DeleteMatcher(0, 1);
  // The real geometry comes from a verified scene; copy its counts and
  // matrices into the large workspace.
  for (auto [i, j] : {std::make_pair(0, 1), std::make_pair(1, 2)}) {
    TwoViewMatcher* m = new TwoViewMatcher(*w.image_list[i], *w.image_list[j]);
    static_cast<TwoViewGeometry&>(*m) = pair(i, j);
    m->NM = pair(i, j).NM;
    w.pair_matrix.at(i, j) = m;
  }
  std::vector<int> used(33, 0);
  int i, j;
  EXPECT_EQ(w.FindBestTwo(used, i, j, 0), 0);
  EXPECT_EQ(w.GetTripletScore(0, 1), 0);
  // A third photo matched with both makes both pairs eligible.
  for (auto [a, b] : {std::make_pair(0, 2)}) {
    TwoViewMatcher* m = new TwoViewMatcher(*w.image_list[a], *w.image_list[b]);
    static_cast<TwoViewGeometry&>(*m) = pair(a, b);
    m->NM = pair(a, b).NM;
    w.pair_matrix.at(a, b) = m;
  }
  EXPECT_EQ(w.GetTripletScore(0, 1), std::min(pair(0, 1).NF, std::max(pair(0, 2).NF, pair(1, 2).NF)));
  EXPECT_EQ(w.FindBestTwo(used, i, j, 0), 1);
}

TEST_F(InitialPairTest, TwoViewModelKeepsOnlyWellSeparatedRaysUnlessAllAreKept) {
  Build(2);
  ws.param_pair_inlier_num_min = 15;
  const TwoViewMatcher& m = pair(0, 1);
  ASSERT_GT(m.NE, 100);
  // The rays of this pair meet at about 10 degrees.
  ws.param_triangle_angle_min_new = TrackScene::CosSquared(30);
  for (int keep_all : {1, 0}) {
    SCOPED_TRACE(keep_all);
    model().ResetModelNV();
    model().ReallocateModelNV(2, 4);
    LogRecorder log;
    const int built = model().InitializeWithTwo(0, 1, keep_all);
    if (keep_all) {
      EXPECT_EQ(built, 1);
      // A wrong match may share a feature with a right one: only one of
      // them becomes a point.
      EXPECT_LE(model().track_count - 1, m.NE);
      EXPECT_GE(model().track_count - 1, m.NE * 97 / 100);
      EXPECT_EQ(model().projection_count, 2 * (model().track_count - 1));
      EXPECT_EQ(m.reconstruction_use_count, model().track_count - 1);
      // Camera 0 at the origin, camera 1 at the pair's pose.
      EXPECT_EQ(model().camera_matrices[0].center[0], 0);
      EXPECT_NEAR(model().camera_matrices[1].focal, m.F2, 1e-3);
      const NViewMatcher::NVTrack& t = model().track_list[1];
      EXPECT_EQ(t.state, 2);
      EXPECT_EQ(t.first_image, 0);
      EXPECT_EQ(t.second_image, 1);
    } else {
      EXPECT_EQ(built, 0);
      EXPECT_TRUE(log.Has("Failed to initialize with the chosen pair\r\n"));
      EXPECT_EQ(model().camera_count(), 0);
      EXPECT_EQ(model().track_count, 1);
      EXPECT_EQ(model().projection_count, 0);
    }
    EXPECT_TRUE(ModelIsConsistent(model()));
  }
}

TEST_F(InitialPairTest, AManualPairIsUsedOnceAndAFailedPairGivesWayToTheNext) {
  Build(4);
  ws.initial_pair[0] = 0;
  ws.initial_pair[1] = 3;
  std::vector<int> used(4, 0);
  {
    LogRecorder log;
    ASSERT_EQ(ws.InitializeModelNV(&model(), used), 1) << log.text();
    EXPECT_TRUE(log.Has("Using manually selected initialization pair\r\nInitialize with v0 and v3\r\n"));
    EXPECT_TRUE(log.Has("Focal Length : ["));
  }
  EXPECT_EQ(ws.initial_pair[0], -1);
  EXPECT_TRUE(model().HaveFrame(0) && model().HaveFrame(3));
  EXPECT_EQ(ws.image_model_count[0], 1);
  EXPECT_EQ(ws.image_model_count[3], 1);
  // The first baseline keeps a length near 1 after the adjustment.
  const double* a = model().camera_matrices[0].center;
  const double* b = model().camera_matrices[3].center;
  const double d = std::sqrt(std::pow(a[0] - b[0], 2) + std::pow(a[1] - b[1], 2) + std::pow(a[2] - b[2], 2));
  EXPECT_GE(d, 0.8);
  EXPECT_LE(d, 5);

  // The best pair cannot give enough points: its photos are set aside.
  model().ResetModelNV();
  model().ReallocateModelNV(4, ws.getMaxTrack());
  int bi, bj;
  ASSERT_TRUE(ws.FindBestTwo(used, bi, bj, 0));
  // Its inliers name features the photos do not have.
  for (int k = 0; k < pair(bi, bj).NF; ++k) pair(bi, bj).inlier_matches[0][k] = 1 << 20;
  LogRecorder log;
  ASSERT_EQ(ws.InitializeModelNV(&model(), used), 1) << log.text();
  EXPECT_TRUE(log.Has("Failed to initialize with the chosen pair\r\n"));
  EXPECT_FALSE(model().HaveFrame(bi) && model().HaveFrame(bj));
  EXPECT_EQ(used, std::vector<int>(4, 0));
  EXPECT_TRUE(ModelIsConsistent(model()));
}

// Of three photos every other pair shares a photo with the failed one. The
// model counts, which the runs pass as the used marks, only count the
// photos of the model that was started.
TEST_F(InitialPairTest, AFailedPairGivesWayToAPairSharingOneOfItsPhotos) {
  Build(3);
  ws.image_model_count.assign(3, 0);
  int bi, bj;
  ASSERT_TRUE(ws.FindBestTwo(ws.image_model_count, bi, bj, 0));
  for (int k = 0; k < pair(bi, bj).NF; ++k) pair(bi, bj).inlier_matches[0][k] = 1 << 20;
  LogRecorder log;
  ASSERT_EQ(ws.InitializeModelNV(&model(), ws.image_model_count), 1) << log.text();
  EXPECT_EQ(log.Count("Failed to initialize with the chosen pair\r\n"), 1);
  ASSERT_EQ(model().camera_count(), 2);
  EXPECT_FALSE(model().HaveFrame(bi) && model().HaveFrame(bj));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(ws.image_model_count[k], model().HaveFrame(k)) << k;
  EXPECT_TRUE(ModelIsConsistent(model()));

  // When every pair fails, the search ends.
  model().ResetModelNV();
  model().ReallocateModelNV(3, ws.getMaxTrack());
  ws.image_model_count.assign(3, 0);
  for (auto [a, b] : {std::make_pair(0, 1), std::make_pair(0, 2), std::make_pair(1, 2)})
    for (int k = 0; k < pair(a, b).NF; ++k) pair(a, b).inlier_matches[0][k] = 1 << 20;
  LogRecorder none;
  EXPECT_EQ(ws.InitializeModelNV(&model(), ws.image_model_count), 0);
  EXPECT_EQ(none.Count("Failed to initialize with the chosen pair\r\n"), 3);
  EXPECT_TRUE(none.Has("Failed to find two images for initialization\r\n"));
  EXPECT_EQ(ws.image_model_count, std::vector<int>(3, 0));
}

// The first adjustment of the best pair gives its second camera a focal
// length far beyond the bound: that two-camera model is discarded, and the
// model starts from another pair.
TEST_F(InitialPairTest, APairWhoseFirstAdjustmentRunsAwayIsDiscardedForTheNext) {
  Build(3);
  StillSolver solver;
  LibZerkSolver still("libzrk_not_installed.so");
  still.solver_gpu = still.solver_cpu = &solver;
  ws.zrk_library = &still;
  ws.image_model_count.assign(3, 0);
  int bi, bj;
  ASSERT_TRUE(ws.FindBestTwo(ws.image_model_count, bi, bj, 0));
  solver.runaway = {0, 1, static_cast<float>(224 * 800)};
  LogRecorder log;
  ASSERT_EQ(ws.InitializeModelNV(&model(), ws.image_model_count), 1) << log.text();
  EXPECT_EQ(log.Count("ERROR: 3D model is discarded\r\n"), 1);
  EXPECT_EQ(solver.runs.size(), 2u);
  ASSERT_EQ(model().camera_count(), 2);
  EXPECT_FALSE(model().HaveFrame(bi) && model().HaveFrame(bj));
  for (int image : model().camera_list) EXPECT_LE(model().camera_matrices[image].focal, ws.focal_ratio_max * 800);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(ws.image_model_count[k], model().HaveFrame(k)) << k;
  EXPECT_TRUE(ModelIsConsistent(model()));
}

// Only the focal rule judges the first adjustment. In a two-camera model
// both cameras see every point: the weak-camera rule would set aside every
// pair with fewer points than half the projection minimum, however low the
// inlier minimum that let it start.
TEST_F(InitialPairTest, OnlyARunawayAdjustmentSetsAStartedPairAside) {
  struct Case {
    int inlier_min, projection_min, points;
    bool runaway, started;
  };
  const Case cases[] = {
      {15, 20, 14, false, true},
      {10, 20, 9, false, true},
      {5, 20, 4, false, true},
      {15, 40, 19, false, true},
      {15, 20, 13, false, false},  // too few for the inlier minimum: never built
      {15, 20, 100, true, false},
  };
  scene.outliers = 0;  // every inlier with a point becomes one
  Build(2);
  TwoViewMatcher& m = pair(0, 1);
  ASSERT_GE(m.NE, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inlier_min << " " << c.projection_min << " " << c.points);
    StillSolver solver;
    LibZerkSolver still("libzrk_not_installed.so");
    still.solver_gpu = still.solver_cpu = &solver;
    ws.zrk_library = &still;
    if (c.runaway) solver.runaway = {0, 1, static_cast<float>(224 * 800)};
    ws.param_pair_inlier_num_min = c.inlier_min;
    ws.param_new_cam_projection_min = c.projection_min;
    m.NE = c.points;  // the pair's first NE inliers carry its points
    model().ResetModelNV();
    model().ReallocateModelNV(2, ws.getMaxTrack());
    ws.image_model_count.assign(2, 0);
    LogRecorder log;
    EXPECT_EQ(ws.InitializeModelNV(&model(), ws.image_model_count), c.started ? 1 : 0) << log.text();
    if (c.started) {
      EXPECT_TRUE(log.Has(std::to_string(c.points) + " 3D points initialized from two images\r\n")) << log.text();
      EXPECT_EQ(solver.runs.size(), 1u);
    }
    if (c.runaway) {
      EXPECT_TRUE(log.Has("ERROR: 3D model is discarded\r\n")) << log.text();
    }
    EXPECT_EQ(model().camera_count(), c.started ? 2 : 0);
    EXPECT_EQ(ws.image_model_count, std::vector<int>(2, c.started ? 1 : 0));
    EXPECT_TRUE(ModelIsConsistent(model()));
  }
  ws.zrk_library = &library;
}

// A verified pair stored without 3D points gets them from its inliers.
TEST_F(InitialPairTest, APairWithoutPointsIsReconstructedFromItsInliers) {
  Build(2);
  TwoViewMatcher& m = pair(0, 1);
  ASSERT_GT(m.NF, 100);
  m.NE = 0;
  m.points3d.release();
  LogRecorder log;
  ASSERT_EQ(model().InitializeWithTwo(0, 1, 1), 1) << log.text();
  EXPECT_GT(m.NE, m.NF * 9 / 10);
  EXPECT_GE(model().track_count - 1, m.NE * 97 / 100);
  EXPECT_TRUE(ModelIsConsistent(model()));
}

TEST(InitialPair, FundamentalMatrixOfTwoCamerasHoldsForTheirFeatures) {
  TrackScene scene(3, {0, 2});
  float F[3][3];
  EXPECT_EQ(scene.model->GetFMatrix(0, 1, F), 0);  // 1 is not a camera
  ASSERT_EQ(scene.model->GetFMatrix(0, 2, F), 1);
  EXPECT_FLOAT_EQ(F[2][2], 1);
  for (int f = 0; f < TrackScene::kFeatures; ++f) {
    const float* a = (*scene.ws.image_list[0]->locations)[f];
    const float* b = (*scene.ws.image_list[2]->locations)[f];
    double l[3];
    for (int r = 0; r < 3; ++r) l[r] = F[r][0] * a[0] + F[r][1] * a[1] + F[r][2];
    // Distance of the feature in photo 2 from its epipolar line.
    EXPECT_LT(std::fabs(l[0] * b[0] + l[1] * b[1] + l[2]) / std::hypot(l[0], l[1]), 0.01) << f;
  }
}

TEST(InitialPair, CriticalMotionOfThreeCameras) {
  struct Case {
    double degrees[3];
    bool critical;
  } cases[] = {{{0, 15, 30}, false}, {{0, 1, 2}, true}};
  for (const Case& c : cases) {
    TrackScene scene(3);
    for (int k = 0; k < 3; ++k) scene.PlaceOnArc(k, c.degrees[k]);
    scene.AddCameras({0, 1, 2});
    EXPECT_EQ(scene.model->IsCriticalMotion3V(), c.critical) << c.degrees[1];
  }
  TrackScene two(2, {0, 1});
  EXPECT_FALSE(two.model->IsCriticalMotion3V());
}

}  // namespace

namespace {

TEST(InitialPair, ImageSimilarityNeedsTwentyPointPairs) {
  for (int tracks : {19, 20}) {
    SCOPED_TRACE(tracks);
    TrackScene scene(5, {0, 1, 2, 3});
    for (int f = 0; f < tracks; ++f) {
      double X[3];
      TrackScene::GridPoint(f, X);
      // Not seen by photo 1: its place there is projected.
      scene.AddHandTrack({{0, f}, {2, f}, {3, f}}, X);
    }
    double H[3][3] = {};
    EXPECT_EQ(scene.model->GetHMatrix(0, 4, H), 0);  // 4 is not a camera
    ASSERT_EQ(scene.model->GetHMatrix(0, 1, H), tracks == 20 ? 20 : 0);
    if (tracks < 20) continue;
    // Neighbouring photos of the arc: close to a shift along x.
    const float* a = (*scene.ws.image_list[0]->locations)[5];
    const float* b = (*scene.ws.image_list[1]->locations)[5];
    const double x = H[0][0] * a[0] + H[0][1] * a[1] + H[0][2];
    const double y = H[1][0] * a[0] + H[1][1] * a[1] + H[1][2];
    EXPECT_NEAR(x, b[0], 20);
    EXPECT_NEAR(y, b[1], 20);
  }
}

}  // namespace
