/*
 * Tests that reconstruction models in one workspace are aligned and merged. A `ModelScene` fills
 * each model with exact cameras and points, and may move the second model by a known similarity.
 * `ComputeModelAlignment` must recover that similarity from shared cameras, or from a strongly
 * matched camera pair when no camera is shared. `MergeModelNV` must then join the models into one,
 * keeping each point and each feature-map entry. Each test builds its models first and only then
 * calls the alignment or merge under `Log`, so the printed counts can be checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/LibZerkSolver.h"
#include "engine/NViewMatcher.h"
#include "engine/tests/ModelInvariant.h"
#include "engine/tests/ModelScene.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"

using korv_test::ModelIsConsistent;
using korv_test::ModelScene;
using korv_test::Similarity;
using Model = NViewMatcher::ModelNV;

namespace {

// Both ends are included, so `Range(4, 9)` gives six cameras; if `first > last` the result is
// empty.
std::vector<int> Range(int first, int last) {
  std::vector<int> out;
  for (int k = first; k <= last; ++k) out.push_back(k);
  return out;
}

// The axis and the y and z translation are fixed. Only the scale, the angle and the x translation
// change between tests, and the tests compare against the returned `Similarity`.
Similarity Frame(double s, double angle, double tx) {
  const double axis[3] = {1, 2, 3}, T[3] = {tx, -1, 4};
  return Similarity::Make(s, axis, angle, T);
}

// A scene whose models the tests fill; bundle adjustment finds no solver,
// so exact models stay exact through a merge.
class MergeTest : public ::testing::Test {
 protected:
  // Both minimums are set to 15. The linked-pair cases of 60 and 59 inliers sit exactly at and
  // just under four times this inlier minimum.
  explicit MergeTest(int cameras = 10, int points = 60) : scene(cameras, points) {
    ws().zrk_library = &library;
    ws().param_pair_inlier_num_min = 15;
    ws().param_model_merge_min_matches = 15;
  }
  NViewMatcher& ws() { return scene.ws; }
  Model& model(int k) { return *ws().model_list[k]; }
  Model& AddModel() { return *ws().NewModelNV(); }

  template <class F>
  std::string Log(F f) {
    // gtest's stdout capture cannot be nested, so `f` must not call `Log` itself.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }

  // Every model observation of feature f on camera k reaches a track at
  // point f's true position.
  void ExpectTracksAtTruth(const Model& m, double tolerance) {
    // Tracks start at index 1, and tracks whose state is 0 or less are skipped. The scene gives
    // point `f` feature `f` on every camera, so the first observation's feature names the true
    // point.
    for (int t = 1; t < m.track_count; ++t) {
      if (m.track_list[t].state <= 0) continue;
      const NViewMatcher::ObservationList& list = m.observation_lists[t];
      ASSERT_GT(list.count, 0);
      const int f = list.observations[0].feature;
      EXPECT_LT(ModelScene::Distance(m.track_list[t].position, scene.xyz[f].data()), tolerance) << "track " << t;
      for (int k = 0; k < list.count; ++k) EXPECT_EQ(list.observations[k].feature, f) << "track " << t;
    }
  }

  // Takes a track's observation on an image out of the track and the map.
  static void RemoveObservation(Model& m, int t, int image) {
    NViewMatcher::ObservationList& list = m.observation_lists[t];
    for (int k = 0; k < list.count; ++k) {
      if (list.observations[k].image != image) continue;
      m.feature_track_map[image][list.observations[k].feature] = 0;
      // The last observation is moved into slot `k`, so the list is compacted without keeping its
      // order.
      list.observations[k] = list.observations[--list.count];
    }
    // The state is set to the remaining view count, which is how the tests read the number of
    // views of a track.
    m.track_list[t].state = list.count;
  }

  // Moves a track's observation on an image to another feature.
  static void MoveObservation(Model& m, int t, int image, int feature) {
    NViewMatcher::ObservationList& list = m.observation_lists[t];
    for (int k = 0; k < list.count; ++k) {
      NViewMatcher::Observation& o = list.observations[k];
      if (o.image != image) continue;
      // The old feature is cleared before the new one is written, so the image's feature map
      // points at this track through one feature only.
      m.feature_track_map[image][o.feature] = 0;
      o.feature = feature;
      m.feature_track_map[image][feature] = t;
    }
  }

  LibZerkSolver library{"libzrk_not_installed.so"};
  ModelScene scene;
};

TEST_F(MergeTest, SharedCamerasGiveTheSimilarityAndTheMergeKeepsEveryTrack) {
  const Similarity g = Frame(2.5, 0.7, 3);
  scene.Fill(model(0), Range(0, 5), 0, 39);
  scene.Fill(AddModel(), Range(4, 9), 20, 59, g);

  NViewMatcher::ModelTransform transform;
  // Cameras 4 and 5 are in both models, and points 20..39 are in both, which gives 20 matches.
  std::string log = Log([&] { EXPECT_EQ(ws().ComputeModelAlignment(0, 1, transform), 20); });
  EXPECT_NE(log.find("Model #0 and #1 has 20/20 matches.\r\n"), std::string::npos) << log;
  EXPECT_NEAR(transform.scale, 2.5, 1e-9);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(transform.translation[i], g.T[i], 1e-8);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(transform.rotation[i][j], g.R[i][j], 1e-9);
  }

  log = Log([&] { ws().MergeModelNV(0); });
  ASSERT_EQ(ws().model_list.size(), 1u) << log;
  EXPECT_NE(log.find("Model#0 has 10 cams and 61 pts\r\n"), std::string::npos) << log;
  const Model& merged = model(0);
  EXPECT_EQ(merged.camera_count(), 10);
  EXPECT_EQ(merged.GetValidPointCount(1), 60);
  EXPECT_TRUE(ModelIsConsistent(merged));
  ExpectTracksAtTruth(merged, 1e-7);
  for (int k = 6; k <= 9; ++k) {
    EXPECT_LT(ModelScene::Distance(merged.camera_matrices[k].center, scene.truth[k].center), 1e-7) << k;
    EXPECT_NEAR(merged.camera_matrices[k].rotation[2][0], scene.truth[k].rotation[2][0], 1e-9) << k;
  }
  // Every observation of every photo is reachable through the feature maps.
  for (int k = 0; k <= 9; ++k) {
    // Cameras 0..3 are only in the first model and see features 0..39. Cameras 6..9 are only in
    // the second and see 20..59. Cameras 4 and 5 are in both and see 0..59.
    const int first = k <= 5 ? 0 : 20;
    const int last = k <= 3 ? 39 : 59;
    for (int f = first; f <= last; ++f) {
      const int t = merged.feature_track_map[k][f];
      ASSERT_GT(t, 0) << "camera " << k << " feature " << f;
      EXPECT_EQ(merged.observation_lists[t].observations[0].feature, f);
    }
  }
  // Points seen by both models have all ten views in one track.
  EXPECT_EQ(merged.track_list[merged.feature_track_map[0][30]].state, 10);
  // Point 50 is only in the second model, so its track has cameras 4..9, six views; point 30 above
  // has all ten.
  EXPECT_EQ(merged.track_list[merged.feature_track_map[9][50]].state, 6);
  EXPECT_TRUE(ws().nvm_path.empty());
}

TEST_F(MergeTest, ATrackMeetingBlockedOrDifferentTracksIsNotJoined) {
  scene.Fill(model(0), Range(0, 5), 0, 39);
  Model& a = model(0);
  // Point 25 is blocked on camera 4; camera 5's feature 26 belongs to point 27's track.
  const int t25 = a.feature_track_map[4][25];
  RemoveObservation(a, t25, 4);
  a.feature_track_map[4][25] = -1;
  // Both track ids are read on camera 4 before camera 5 is changed. After the move, camera 5's
  // feature 26 belongs to `t27`.
  const int t26 = a.feature_track_map[4][26], t27 = a.feature_track_map[4][27];
  RemoveObservation(a, t26, 5);
  MoveObservation(a, t27, 5, 26);
  ASSERT_TRUE(ModelIsConsistent(a));
  scene.Fill(AddModel(), Range(4, 9), 20, 59, Frame(0.5, -0.4, 1));

  const std::string log = Log([&] { ws().MergeModelNV(1); });
  ASSERT_EQ(ws().model_list.size(), 1u) << log;
  EXPECT_TRUE(ModelIsConsistent(a));
  EXPECT_EQ(a.track_list[t25].state, 5) << "the blocked point gains nothing";
  EXPECT_EQ(a.observation_lists[t26].count, 5) << "B's point 26 meets two A tracks";
  // Point 27's track already sees camera 5 (through feature 26): it gains only 6..9.
  EXPECT_EQ(a.track_list[t27].state, 10);
  EXPECT_EQ(a.feature_track_map[5][27], 0);
  for (int k = 6; k <= 9; ++k) {
    EXPECT_EQ(a.feature_track_map[k][25], 0);
    EXPECT_EQ(a.feature_track_map[k][26], 0);
    EXPECT_EQ(a.feature_track_map[k][27], t27);
  }
  // The 40 points of the first model plus points 40..59, which only the second model had.
  EXPECT_EQ(a.GetValidPointCount(1), 40 + 20);
}

struct LinkCase {
  int nf;
  int expected;
};

class LinkedPairTest : public MergeTest, public ::testing::WithParamInterface<LinkCase> {};

// Without a common camera, a camera pair with at least 4 x 15 verified
// matches links the models through the tracks at those matches.
TEST_P(LinkedPairTest, ModelsWithoutCommonCameraAlignThroughAStrongPair) {
  const Similarity g = Frame(1.5, 1.1, -2);
  scene.Fill(model(0), Range(0, 4), 0, 39);
  scene.Fill(AddModel(), Range(5, 9), 10, 59, g);
  // The reference is to the matrix slot itself, so the next line stores the new matcher in the
  // workspace.
  TwoViewMatcher*& pair = ws().pair_matrix.at(4, 5);
  pair = new TwoViewMatcher(*ws().image_list[4], *ws().image_list[5]);
  pair->inlier_matches.resize(60, 2);
  // Feature `k` of photo 4 is matched with feature `k` of photo 5. Camera 4 sees 0..39 in model 0
  // and camera 5 sees 10..59 in model 1, so the matches at 10..39 link 30 tracks.
  for (int k = 0; k < 60; ++k) pair->inlier_matches[0][k] = pair->inlier_matches[1][k] = k;
  pair->NF = GetParam().nf;

  NViewMatcher::ModelTransform transform;
  Log([&] { EXPECT_EQ(ws().ComputeModelAlignment(0, 1, transform), GetParam().expected); });
  if (GetParam().expected > 0) {
    EXPECT_NEAR(transform.scale, 1.5, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, LinkedPairTest, ::testing::Values(LinkCase{60, 30}, LinkCase{59, 0}));

// With points 0..19 and 12..40, the shared points are 12..19, which is 8, one short of the minimum
// of 9. Refilling the second model from 11 gives 11..19, which is 9.
TEST_F(MergeTest, NineConsistentPairsAlignAndEightDoNot) {
  ws().param_pair_inlier_num_min = 5;
  ws().param_model_merge_min_matches = 9;
  scene.Fill(model(0), Range(0, 5), 0, 19);
  scene.Fill(AddModel(), Range(4, 9), 12, 40, Frame(2, 0.3, 1));
  NViewMatcher::ModelTransform transform;
  std::string log = Log([&] { EXPECT_EQ(ws().ComputeModelAlignment(0, 1, transform), 0); });
  EXPECT_NE(log.find("Model #0 and #1 has 0/8 matches.\r\n"), std::string::npos) << log;
  log = Log([&] { ws().MergeModelNV(0); });
  EXPECT_NE(log.find("The strongest model pair has 0 matches\r\n"), std::string::npos) << log;
  EXPECT_EQ(ws().model_list.size(), 2u);

  scene.Fill(model(1), Range(4, 9), 11, 40, Frame(2, 0.3, 1));
  Log([&] { EXPECT_EQ(ws().ComputeModelAlignment(0, 1, transform), 9); });
  // Invalid and equal indices, and a model of one camera.
  EXPECT_EQ(ws().ComputeModelAlignment(0, 0, transform), 0);
  EXPECT_EQ(ws().ComputeModelAlignment(-1, 1, transform), 0);
  // Only models 0 and 1 exist, so index 2 is out of range.
  EXPECT_EQ(ws().ComputeModelAlignment(0, 2, transform), 0);
  // The second model is refilled with camera 4 alone.
  scene.Fill(model(1), {4}, 11, 40);
  EXPECT_EQ(ws().ComputeModelAlignment(0, 1, transform), 0);
}

TEST_F(MergeTest, OnceMergesOnePairAndZeroMergesUntilOneModelIsLeft) {
  for (int once : {1, 0}) {
    while (ws().model_list.size() > 1) ws().DeleteModelNV(1);
    // The camera ranges overlap as 0..4 with 3..7 and 3..7 with 6..9. One merge gives the 8
    // cameras 0..7, and a full merge gives 10 cameras and points 0..49.
    scene.Fill(model(0), Range(0, 4), 0, 29);
    scene.Fill(AddModel(), Range(3, 7), 10, 39, Frame(2, 0.5, 1));
    scene.Fill(AddModel(), Range(6, 9), 20, 49, Frame(0.7, -1.2, 5));
    const std::string log = Log([&] { ws().MergeModelNV(once); });
    SCOPED_TRACE(log);
    if (once) {
      ASSERT_EQ(ws().model_list.size(), 2u);
      EXPECT_EQ(model(0).camera_count(), 8);
      EXPECT_EQ(model(1).camera_count(), 4);
      continue;
    }
    ASSERT_EQ(ws().model_list.size(), 1u);
    EXPECT_EQ(model(0).camera_count(), 10);
    EXPECT_EQ(model(0).GetValidPointCount(1), 50);
    EXPECT_TRUE(ModelIsConsistent(model(0)));
    ExpectTracksAtTruth(model(0), 1e-6);
  }
}

TEST_F(MergeTest, SharedImageCounts) {
  scene.Fill(model(0), Range(0, 5), 0, 39);
  scene.Fill(AddModel(), Range(4, 9), 20, 59);
  // The models share cameras 4 and 5. A model compared with itself, or with null, counts 0.
  EXPECT_EQ(model(0).GetImageShareCount(&model(1)), 2);
  EXPECT_EQ(model(0).GetImageShareCount(&model(0)), 0);
  EXPECT_EQ(model(0).GetImageShareCount(nullptr), 0);
  EXPECT_EQ(ws().GetMaxImageShare(&model(0), 4), 2);
  EXPECT_EQ(ws().GetMaxImageShare(&model(0), 0), 0);
}

class AlignTest : public MergeTest {
 protected:
  AlignTest() : MergeTest(30, 20) {}
};

// Nine common cameras are too few; twelve of thirty (> 9 and >= 10) move the
// model onto the other one.
TEST_F(AlignTest, CommonCamerasMoveTheModelOnlyWhenEnough) {
  for (int common : {9, 12}) {
    while (ws().model_list.size() > 1) ws().DeleteModelNV(1);
    // The fixed model holds the last `common` cameras, so for 12 these are 18..29.
    scene.Fill(model(0), Range(30 - common, 29), 0, 19);
    Model& moving = AddModel();
    scene.Fill(moving, Range(0, 29), 0, 19, Frame(3, 0.9, 2));
    // Camera 0 is never in the fixed model, so its center shows whether the moving model was
    // moved.
    const double before = moving.camera_matrices[0].center[0];
    Log([&] { moving.AlignWithModelNV(&model(0)); });
    EXPECT_TRUE(moving.model_transform.correspondences.empty());
    if (common == 9) {
      EXPECT_EQ(moving.camera_matrices[0].center[0], before);
      EXPECT_EQ(moving.model_transform.state, 0);
      continue;
    }
    EXPECT_EQ(moving.model_transform.state, 2);
    for (int k = 0; k < 30; ++k)
      EXPECT_LT(ModelScene::Distance(moving.camera_matrices[k].center, scene.truth[k].center), 1e-6) << k;
    ExpectTracksAtTruth(moving, 1e-6);
    // After a successful alignment, the moving model takes the fixed model's extent.
    EXPECT_EQ(moving.scene_extent, model(0).scene_extent);
  }
}

}  // namespace
