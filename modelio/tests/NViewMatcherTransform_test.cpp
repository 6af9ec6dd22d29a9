/*
 * Tests NViewMatcher's model transform: fitting a similarity (scale, rotation, translation) from
 * source-to-target point correspondences, applying it to a model's cameras, tracks and dense
 * patches, turning a model about the X axis, writing ALN files, and robust fitting with outliers
 * and a stop flag. The fixture builds a ModelScene of 8 cameras and 20 points whose first model
 * the tests fill. Correspondences are set on that model's model_transform, UpdateTransformation or
 * UpdateRobustTransform fits them, and ManualTransform then applies the result. In these tests
 * state reads 0 after a failed fit, 1 after the two-point scale fit and 2 after the full fit.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/ModelScene.h"
#include "foundation/GlobalTasks.h"

using korv_test::ModelScene;
using korv_test::Log;
using korv_test::Range;
using korv_test::Similarity;
using Model = NViewMatcher::ModelNV;
using Transform = NViewMatcher::ModelTransform;

namespace {

// Source point first, target point second, as the fitting code reads them.
NViewTransformData::PointTransform Pair(double sx, double sy, double sz, double tx, double ty, double tz) {
  return {{sx, sy, sz}, {tx, ty, tz}};
}

// The fixed similarity that Fill places the model in for the camera-centre test, so the fit can be
// checked against it.
Similarity Frame() {
  const double axis[3] = {1, -2, 0.5}, T[3] = {4, 1, -3};
  return Similarity::Make(3, axis, 0.8, T);
}

void ExpectSimilarity(const Transform& t, const Similarity& g, double tolerance) {
  EXPECT_NEAR(t.scale, g.s, tolerance);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(t.translation[i], g.T[i], tolerance * 100);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(t.rotation[i][j], g.R[i][j], tolerance);
  }
}

class TransformTest : public ::testing::Test {
 protected:
  // The loops below rely on these counts: cameras 0..7 and points 0..19.
  TransformTest() : scene(8, 20) {}
  Model& model() { return *scene.ws.model_list[0]; }
  ModelScene scene;
};

// Two correspondences 2 apart onto targets 10 apart: scale only, applied
// about the origin to cameras, points and dense points.
TEST_F(TransformTest, ScaleOnlyFromTwoCorrespondencesScalesEverything) {
  scene.Fill(model(), Range(0, 7), 0, 19);
  NViewMatcher::DensePatch patch{{1, 2, 3}, {0, 0, 1}, 0.5f, 0, {0, 0, 0}, 0};
  model().patches.push_back(patch);
  Transform& t = model().model_transform;
  // Sources lie 2 apart and targets 10 apart, so the fit gives 10 / 2 = 5; the patch at z 3 goes
  // to 15 and its size 0.5 to 2.5.
  t.correspondences = {Pair(0, 0, 0, 1, 1, 1), Pair(2, 0, 0, 1, 11, 1)};
  t.UpdateTransformation(0);
  ASSERT_EQ(t.state, 1);
  EXPECT_DOUBLE_EQ(t.scale, 5);
  const double c0 = model().camera_matrices[3].center[0];
  const double x0 = model().track_list[4].position[2];
  // ManualTransform returns 1 when it applies a transform.
  const std::string log = Log([&] { EXPECT_EQ(model().ManualTransform(), 1); });
  EXPECT_NE(log.find("NOTE: scaling the 3D reconstruction\r\n"), std::string::npos) << log;
  EXPECT_DOUBLE_EQ(model().camera_matrices[3].center[0], 5 * c0);
  EXPECT_DOUBLE_EQ(model().track_list[4].position[2], 5 * x0);
  EXPECT_FLOAT_EQ(model().patches[0].position[2], 15);
  EXPECT_FLOAT_EQ(model().patches[0].size, 2.5f);
  // Applied once: the transform is now the identity and the state stays.
  EXPECT_EQ(t.state, 1);
  // The reset to scale 1 is why the second apply below leaves the camera at 5 * c0 rather than 25
  // * c0.
  EXPECT_EQ(t.scale, 1);
  Log([&] { model().ManualTransform(); });
  EXPECT_DOUBLE_EQ(model().camera_matrices[3].center[0], 5 * c0);
}

TEST(Transform, TooFewOrDegenerateCorrespondencesGiveNoTransform) {
  Transform t;
  // State is set first so the test shows that a failed fit clears it; no correspondences are set
  // yet.
  t.state = 2;
  t.UpdateTransformation(0);
  EXPECT_EQ(t.state, 0);
  // All targets coincide, so the targets have no spread to take a scale from.
  t.correspondences = {Pair(0, 0, 0, 5, 5, 5), Pair(1, 0, 0, 5, 5, 5)};
  t.UpdateTransformation(0);
  EXPECT_EQ(t.state, 0);
  // Collinear sources with the full-fit flag leave the rotation undetermined.
  t.correspondences = {Pair(0, 0, 0, 5, 5, 5), Pair(1, 0, 0, 5, 5, 5), Pair(2, 0, 0, 5, 5, 5)};
  t.UpdateTransformation(1);
  EXPECT_EQ(t.state, 0);
  // With state 0 the evaluation prints nothing.
  EXPECT_EQ(Log([&] { t.EvaluateTranformation(); }), "");
  // Finite coordinates whose distances or ratios overflow.
  for (const auto& pairs : {std::vector<NViewTransformData::PointTransform>{Pair(0, 0, 0, 0, 0, 0),
                                                                           Pair(1e-150, 0, 0, 1e150, 0, 0)},
                            std::vector<NViewTransformData::PointTransform>{Pair(0, 0, 0, 1e308, 0, 0),
                                                                           Pair(1, 0, 0, 1e308, 1, 0),
                                                                           Pair(0, 1, 0, 1e308, 0, 1)}}) {
    t.correspondences = pairs;
    // State is reset to 2 on each pass so each overflowing set has to clear it again.
    t.state = 2;
    t.UpdateTransformation(0);
    EXPECT_EQ(t.state, 0);
  }
}

// The model's cameras in another frame against their true centres: the
// exact fit, its report, and applying it puts the model at the truth.
TEST_F(TransformTest, SimilarityFromCameraCentresMovesTheModelToTheTruth) {
  const Similarity g = Frame();
  scene.Fill(model(), Range(0, 7), 0, 19, g);
  Transform& t = model().model_transform;
  // Each model camera centre is paired with the true centre of the same camera.
  for (int k = 0; k < 8; ++k) {
    NViewTransformData::PointTransform c;
    std::copy(model().camera_matrices[k].center, model().camera_matrices[k].center + 3, c.source);
    std::copy(scene.truth[k].center, scene.truth[k].center + 3, c.target);
    t.correspondences.push_back(c);
  }
  // Argument 1 asks for the full similarity; with exact data the error is zero.
  std::string log = Log([&] { t.UpdateTransformation(1); });
  ASSERT_EQ(t.state, 2);
  ExpectSimilarity(t, g, 1e-9);
  EXPECT_NE(log.find("Transformation estimated successfully!\r\n"), std::string::npos);
  EXPECT_NE(log.find("8 points used to estimate the transformation.\r\n"), std::string::npos);
  EXPECT_NE(log.find("Root of mean squared error = 0.000000\r\n"), std::string::npos) << log;
  log = Log([&] { EXPECT_EQ(model().ManualTransform(), 1); });
  for (int k = 0; k < 8; ++k) {
    EXPECT_LT(ModelScene::Distance(model().camera_matrices[k].center, scene.truth[k].center), 1e-9);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(model().camera_matrices[k].projection[i][j], scene.truth[k].projection[i][j], 1e-6);
      EXPECT_NEAR(model().camera_matrices[k].gl_matrix[12 + i], scene.truth[k].center[i], 1e-9);
    }
  }
  // Tracks are offset by one: track f + 1 holds point f of the scene.
  for (int f = 0; f < 20; ++f) EXPECT_LT(ModelScene::Distance(model().track_list[f + 1].position, scene.xyz[f].data()), 1e-9);
  // The correspondences moved with the model: re-estimating gives the identity.
  t.UpdateTransformation(0);
  EXPECT_NEAR(t.scale, 1, 1e-12);
}

TEST_F(TransformTest, ApplyingRefusesWithoutTransformAndOnlyReportsWhenWrittenToAln) {
  // A fresh model has no cameras, so applying is refused with 0.
  std::string log = Log([&] { EXPECT_EQ(model().ManualTransform(), 0); });
  EXPECT_NE(log.find("ERROR : the current model is empty\r\n"), std::string::npos);
  scene.Fill(model(), Range(0, 7), 0, 19);
  // A filled model without correspondences is refused too.
  log = Log([&] { EXPECT_EQ(model().ManualTransform(), 0); });
  EXPECT_NE(log.find("ERROR: not enough point coordinates\r\n"), std::string::npos);

  Transform& t = model().model_transform;
  // Sources 1 apart and targets 3 apart give scale 3.
  t.correspondences = {Pair(0, 0, 0, 0, 0, 0), Pair(1, 0, 0, 3, 0, 0)};
  t.UpdateTransformation(0);
  // With this flag set, ManualTransform reports success but moves no camera and keeps the scale 3.
  scene.ws.param_write_transformation_to_aln = 1;
  const double c0 = model().camera_matrices[2].center[2];
  log = Log([&] { EXPECT_EQ(model().ManualTransform(), 1); });
  EXPECT_NE(log.find("WARNING: transformation is not really applied!!"), std::string::npos);
  EXPECT_EQ(model().camera_matrices[2].center[2], c0);
  EXPECT_EQ(t.scale, 3);
}

TEST_F(TransformTest, RightAngleTurnsAboutXAreExactAndOthersKeepDistances) {
  scene.Fill(model(), Range(0, 7), 0, 19);
  std::vector<PMatrix> before(model().camera_matrices);
  Log([&] {
    // 90 + 270 makes a full turn; EXPECT_EQ below requires right-angle turns to add no rounding at
    // all.
    model().TransformModelAroundX(90);
    model().TransformModelAroundX(270);
  });
  for (int k = 0; k < 8; ++k)
    for (int a = 0; a < 3; ++a) EXPECT_EQ(model().camera_matrices[k].center[a], before[k].center[a]);
  const std::string log = Log([&] { model().TransformModelAroundX(45); });
  EXPECT_EQ(log, "Rotate around X-axis by 45 degrees\r\n");
  EXPECT_NEAR(ModelScene::Distance(model().camera_matrices[1].center, model().camera_matrices[6].center),
              ModelScene::Distance(before[1].center, before[6].center), 1e-12);
  // A turn about X leaves x coordinates unchanged.
  EXPECT_NEAR(model().camera_matrices[1].center[0], before[1].center[0], 1e-12);
}

TEST(Transform, AlnFileBesideThePlyFileAndNoneForTheIdentity) {
  // The process id keeps the folders of parallel runs apart.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("korv_aln_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string ply = (dir / "m.0.ply").string(), aln = (dir / "m.0.aln").string();
  Transform t;
  t.state = 2;
  // State 2 with an identity transform writes no file.
  Log([&] { t.SaveTransformAsALN(ply.c_str()); });
  EXPECT_FALSE(std::filesystem::exists(aln)) << "identity";
  t.scale = 2;
  t.translation[0] = 1, t.translation[1] = 2, t.translation[2] = 3;
  const std::string log = Log([&] { t.SaveTransformAsALN(ply.c_str()); });
  EXPECT_EQ(log, "Save " + aln + " ...done\r\n");
  std::ifstream in(aln);
  std::stringstream text;
  text << in.rdbuf();
  // Layout: model count, PLY name, "#", the four rows of the 4x4 matrix (scale times rotation
  // beside translation), then 0.
  EXPECT_EQ(text.str(), "1\nm.0.ply\n#\n2 0 0 1\n0 2 0 2\n0 0 2 3\n0 0 0 1\n0\n");
  t.state = 0;
  std::filesystem::remove(aln);
  // A non-identity transform with state 0 writes no file either.
  t.SaveTransformAsALN(ply.c_str());
  EXPECT_FALSE(std::filesystem::exists(aln)) << "no transformation";
  std::filesystem::remove_all(dir);
}

// 21 exact correspondences and 9 gross outliers on earth-centred targets:
// both scoring modes find the similarity.
TEST(Transform, RobustEstimationIgnoresOutliers) {
  const double axis[3] = {0.3, 1, -0.2}, T[3] = {4.2e6, 0.6e6, 4.7e6};
  const Similarity g = Similarity::Make(12, axis, 2.1, T);
  for (int mode : {0, 1}) {
    // The same seed gives both modes the same sources.
    srand(5);
    Transform t;
    for (int k = 0; k < 30; ++k) {
      NViewTransformData::PointTransform c;
      // Source coordinates fall in [-10, 9.99] in steps of 0.01.
      for (double& v : c.source) v = (rand() % 2000) / 100.0 - 10;
      g.Apply(c.source, c.target);
      // k % 10 of 7, 8 or 9 marks 9 of the 30 as outliers, each shifted 400 + 10k on one axis,
      // which leaves the 21 inliers the log reports.
      if (k % 10 >= 7) c.target[k % 3] += 400 + 10 * k;
      t.correspondences.push_back(c);
    }
    // UpdateRobustTransform returns the state it leaves.
    const std::string log = Log([&] { EXPECT_EQ(t.UpdateRobustTransform(10, mode), 2); });
    EXPECT_EQ(t.state, 2);
    ExpectSimilarity(t, g, 1e-6);
    EXPECT_NE(log.find(mode ? "Mean = " : "Score = 21, "), std::string::npos) << log;
  }
}

// The sampling loop sees the user's stop before each sample: a stop given
// before it starts estimates nothing. Targets that overflow every fit give
// no estimate either.
TEST(Transform, RobustEstimationSeesTheStopAndOverflowingTargets) {
  Transform t;
  // Targets sit about 4e6 away on x, near the magnitude of the earth-centred targets.
  for (int k = 0; k < 5; ++k) t.correspondences.push_back(Pair(k, k * k, 1, 4e6 + k, k * k, 1));
  t.state = 2;
  // The flag is global, so it is cleared right after the call to keep later calls and tests
  // running.
  GlobalTasks::__TerminateFlag = 1;
  const std::string log = Log([&] { EXPECT_EQ(t.UpdateRobustTransform(10, 1), 0); });
  GlobalTasks::__TerminateFlag = 0;
  EXPECT_EQ(t.state, 0);
  EXPECT_EQ(log, "");
  // The same data without the stop fits normally.
  EXPECT_EQ(Log([&] { t.UpdateRobustTransform(10, 1); }).find("ERROR"), std::string::npos);
  EXPECT_EQ(t.state, 2);

  // Targets of 1e308 overflow every sample's fit, so no estimate survives.
  for (auto& c : t.correspondences) c.target[0] = 1e308;
  Log([&] { EXPECT_EQ(t.UpdateRobustTransform(10, 0), 0); });
  EXPECT_EQ(t.state, 0);
}

}  // namespace
