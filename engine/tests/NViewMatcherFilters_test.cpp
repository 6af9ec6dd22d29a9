/*
 * Runs the N-view model's track and camera filters on hand-built TrackScene setups. Each test
 * places cameras or tracks, sets the fields a filter reads (state, change_tag, ba_flag, focal,
 * radial_k1), runs the filter, and checks three things: what survived, the exact stdout log, and
 * that ModelIsConsistent still holds. CentresAt fixes the ray angles by geometry and ShiftedTrack
 * fixes reprojection errors by pixel offsets, so the case tables read as thresholds. The camera
 * tests share WeakCameraScene, whose cameras have known projection counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/ModelInvariant.h"
#include "engine/tests/TrackScene.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"

using korv_test::ModelIsConsistent;
using korv_test::TrackScene;

namespace {

// Returns all that run printed to stdout, so a filter's log line can be compared exactly; an empty
// string means nothing was printed.
std::string Captured(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  run();
  return testing::internal::GetCapturedStdout();
}

// Camera centres on a circle of radius 10 around the origin at the given
// angles (degrees): a point at the origin is seen from cameras a and b
// under exactly |angle a - angle b|.
void CentresAt(TrackScene& s, const std::vector<double>& degrees) {
  // Only the first degrees.size() cameras are moved; any others keep their TrackScene positions.
  // Example: 1 degree gives centre (10 sin 1°, 0, -10 cos 1°) ≈ (0.1745, 0, -9.9985).
  for (size_t k = 0; k < degrees.size(); ++k) {
    const double a = degrees[k] * M_PI / 180;
    // Writes straight into the model's camera matrix, so the filter sees the new centre with no
    // further update.
    double* c = s.model->camera_matrices[k].center;
    c[0] = 10 * std::sin(a);
    c[1] = 0;
    c[2] = -10 * std::cos(a);
  }
}

// The cases pin when a track counts as unstable. At 1 degree a two-view track goes with four
// cameras but stays with three. It goes when change_tag is 2 or ba_flag is set, and stays when
// neither is. Three views need one wide pair: with 0, 1.5 and 3 degrees only 0 to 3 is wide. Four
// views need two wide pairs: 0, 0.7, 1.4, 2.1 is not enough, while 0, 0.5, 1, 2.6 has 0 to 3 at
// 2.6 and 1 to 3 at 2.1.
TEST(TrackFilters, UnstableTracksByTheirWidestRays) {
  struct Case {
    const char* name;
    int cameras;
    std::vector<double> degrees;  // centre of image k
    std::vector<int> images;      // the track's observations
    // Value written to the track's state before filtering; 1 marks the conflicting case, and for
    // this test the other cases use the observation count.
    int state;
    int change_tag, ba_flag;
    bool kept;
  } cases[] = {
      {"two-view at 1 degree", 4, {0, 1, 20, 40}, {0, 1}, 2, 2, 0, false},
      {"two-view at 1 degree, three cameras", 3, {0, 1, 20}, {0, 1}, 2, 2, 0, true},
      {"two-view at 3 degrees", 4, {0, 3, 20, 40}, {0, 1}, 2, 2, 0, true},
      {"two-view at 1 degree, adjusted only", 4, {0, 1, 20, 40}, {0, 1}, 2, 0, 1, false},
      {"two-view at 1 degree, untouched", 4, {0, 1, 20, 40}, {0, 1}, 2, 0, 0, true},
      {"conflicting at 1 degree", 4, {0, 1, 20, 40}, {0, 1}, 1, 1, 0, false},
      {"obtuse rays", 4, {0, 120, 20, 40}, {0, 1}, 2, 2, 0, true},
      {"three-view with one wide pair", 4, {0, 1.5, 3, 40}, {0, 1, 2}, 3, 1, 0, true},
      {"three-view with none", 4, {0, 0.5, 1, 40}, {0, 1, 2}, 3, 1, 0, false},
      {"four-view with one wide pair", 4, {0, 0.7, 1.4, 2.1}, {0, 1, 2, 3}, 4, 1, 0, false},
      {"four-view with two wide pairs", 4, {0, 0.5, 1, 2.6}, {0, 1, 2, 3}, 4, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> cameras;
    for (int k = 0; k < c.cameras; ++k) cameras.push_back(k);
    // Four photos in every case; only the first c.cameras are cameras of the model, which is how
    // the three-camera case differs.
    TrackScene s(4, cameras);
    CentresAt(s, c.degrees);
    std::vector<std::pair<int, int>> obs;
    // Feature 0 of each listed photo; one track per scene, so no feature is shared.
    for (int image : c.images) obs.emplace_back(image, 0);
    // A point at the origin makes each pair's ray angle exactly the difference of the two camera
    // angles set above.
    const double origin[3] = {0, 0, 0};
    const int t = s.AddHandTrack(obs, origin);
    s.model->track_list[t].state = c.state;
    s.model->track_list[t].change_tag = c.change_tag;
    s.model->track_list[t].ba_flag = c.ba_flag;
    const std::string log = Captured([&] { s.model->RemoveUnstableTracks(); });
    // State 0 is how a removed track reads; anything else counts as kept.
    EXPECT_EQ(s.State(t) != 0, c.kept);
    EXPECT_EQ(log, c.kept ? "" : "#unstable points removed:\t1\r\n");
    EXPECT_TRUE(ModelIsConsistent(*s.model));
  }
}

// Covers two cases. Track t is judged by its triangulating pair, 0 and 1 at 1 degree, not by the
// 20 degrees between its observations, so it goes. Track u sits on camera 3's centre and goes.
// With param_remove_unstable_tracks off, a 1-degree track stays.
TEST(TrackFilters, YoungTracksAreJudgedByTheirTriangulatingPair) {
  TrackScene s(4, {0, 1, 2, 3});
  CentresAt(s, {0, 1, 20, 40});
  const double origin[3] = {0, 0, 0};
  // Seen by 0 and 2 (20 degrees) but triangulated by 0 and 1 (1 degree).
  const int t = s.AddHandTrack({{0, 0}, {2, 0}}, origin);
  // second_image overrides the second observation as the partner of image 0 when the angle is
  // measured.
  s.model->track_list[t].second_image = 1;
  s.model->track_list[t].change_tag = 2;
  // A point at a camera centre is never stable.
  const double* c3 = s.model->camera_matrices[3].center;
  // Feature 1 so that u does not reuse feature 0 of image 2, which t already holds.
  const int u = s.AddHandTrack({{2, 1}, {3, 1}}, c3);
  s.model->track_list[u].change_tag = 2;
  const std::string log = Captured([&] { s.model->RemoveUnstableTracks(); });
  EXPECT_EQ(s.State(t), 0);
  EXPECT_EQ(s.State(u), 0);
  EXPECT_EQ(log, "#unstable points removed:\t2\r\n");

  s.ws.param_remove_unstable_tracks = false;
  // Feature 2 keeps v apart from t and u. Cameras 0 and 1 are 1 degree apart, which would remove v
  // if the filter were on.
  const int v = s.AddHandTrack({{0, 2}, {1, 2}}, origin);
  s.model->track_list[v].change_tag = 2;
  s.model->RemoveUnstableTracks();
  EXPECT_EQ(s.State(v), 2) << "switched off";
}

// Cameras 0 to 2 of the exact scene; a track of grid point f whose
// observations are moved by the given offsets (pixels along x) before the
// track is made, so its squared errors are the offsets squared.
int ShiftedTrack(TrackScene& s, int f, const std::vector<float>& offsets) {
  // The shift is written into the photo's feature locations before AddHandTrack, and the point
  // stays the exact grid point. An offset of 10 therefore gives a squared error of 100 on that
  // observation.
  std::vector<std::pair<int, int>> obs;
  for (size_t k = 0; k < offsets.size(); ++k) {
    (*s.ws.image_list[k]->locations)[f][0] += offsets[k];
    obs.emplace_back(static_cast<int>(k), f);
  }
  double X[3];
  s.GridPoint(f, X);
  return s.AddHandTrack(obs, X);
}

TEST(TrackFilters, LargeErrorsOnlyOnAdjustedUntaggedTracks) {
  struct Case {
    std::vector<float> offsets;
    int change_tag, ba_flag;
    bool kept;
  } cases[] = {
      {{10, 10}, 0, 1, false}, {{10, 10}, 1, 1, true}, {{10, 10}, 0, 0, true}, {{10, 10}, 2, 1, true},
      {{3.9f, 0}, 0, 1, true}, {{4.1f, 0}, 0, 1, false},
      {{4.1f, 0, 0}, 0, 1, true},  // the mean decides, not the worst
  };
  for (const Case& c : cases) {
    // Case has no name, so the trace message is built from its fields.
    SCOPED_TRACE(::testing::Message() << c.offsets[0] << " x" << c.offsets.size() << " tag " << c.change_tag
                                      << " flag " << c.ba_flag);
    TrackScene s(3, {0, 1, 2});
    const int t = ShiftedTrack(s, 7, c.offsets);
    s.model->track_list[t].change_tag = c.change_tag;
    s.model->track_list[t].ba_flag = c.ba_flag;
    const std::string log = Captured([&] { s.model->RemoveLargeErrorTracks(); });
    EXPECT_EQ(s.State(t) != 0, c.kept);
    EXPECT_EQ(log, c.kept ? "" : "#points w/ large errors:\t1\r\n");
    EXPECT_TRUE(ModelIsConsistent(*s.model));
  }
}

// One call runs both filters. The bad track, with offsets of 10 and ba_flag 1, goes for its error.
// The good one stays on angle, and its change_tag is reset to 0 afterwards.
TEST(TrackFilters, RemoveBadTracksRunsBothFiltersAndClearsTags) {
  TrackScene s(4, {0, 1, 2, 3});
  const int bad = ShiftedTrack(s, 7, {10, 10});
  s.model->track_list[bad].ba_flag = 1;
  const int good = ShiftedTrack(s, 8, {0, 0});
  s.model->track_list[good].change_tag = 1;
  // The log is captured only to keep it off the test output; its text is not checked.
  testing::internal::CaptureStdout();
  s.model->RemoveBadTracks(1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.State(bad), 0);
  EXPECT_EQ(s.State(good), 2) << "15 degrees apart";
  EXPECT_EQ(s.model->track_list[good].change_tag, 0);
}

// With argument 1 only two-view tracks are examined. Offsets 1 and 3 give squared errors 1 and 9,
// and that track goes; offsets 1 and 2 give 1 and 4, and it stays. Argument 2 also reaches the
// three-view track with the same 1 and 3.
TEST(TrackFilters, FilterErrorPointsRemovesYoungTracksAtTheirFirstBadObservation) {
  TrackScene s(3, {0, 1, 2});
  const int two = ShiftedTrack(s, 7, {1, 3});
  const int three = ShiftedTrack(s, 8, {1, 3, 0});
  const int fine = ShiftedTrack(s, 9, {1, 2});
  const std::string log = Captured([&] { s.ws.FilterErrorPoints(1); });
  EXPECT_EQ(s.State(two), 0);
  EXPECT_EQ(s.State(three), 3) << "three-view tracks are not examined";
  EXPECT_EQ(s.State(fine), 2);
  EXPECT_EQ(log, "#points w/ large errors:\t1\r\n");
  Captured([&] { s.ws.FilterErrorPoints(2); });
  EXPECT_EQ(s.State(three), 0);
  EXPECT_TRUE(ModelIsConsistent(*s.model));
}

// Four two-view tracks on features 0 to 3. Two are marked state 1, and the return value counts
// exactly those. A second call finds none and returns 0.
TEST(TrackFilters, RemoveConflictingTracksCountsWhatItRemoved) {
  TrackScene s(3, {0, 1, 2});
  const double X[3] = {0, 0, 0};
  std::vector<int> ids;
  for (int f = 0; f < 4; ++f) ids.push_back(s.AddHandTrack({{0, f}, {1, f}}, X));
  s.model->track_list[ids[0]].state = 1;
  s.model->track_list[ids[2]].state = 1;
  EXPECT_EQ(s.model->RemoveConflictingTracks(), 2);
  EXPECT_EQ(s.State(ids[0]), 0);
  EXPECT_EQ(s.State(ids[1]), 2);
  EXPECT_EQ(s.model->RemoveConflictingTracks(), 0);
  EXPECT_TRUE(ModelIsConsistent(*s.model));
}

// Cameras 0 to 4: photos 0 and 1 see 20 points, photo 3 ten of them, photo
// 4 nine others and photo 2 none.
struct WeakCameraScene : TrackScene {
  // Six photos with cameras 0 to 4; photo 5 is in no model. The counts are 20 projections for
  // cameras 0 and 1, 10 for camera 3, 9 for camera 4 and none for camera 2.
  WeakCameraScene() : TrackScene(6, {0, 1, 2, 3, 4}) {
    for (int f = 0; f < 20; ++f) {
      std::vector<std::pair<int, int>> obs = {{0, f}, {1, f}};
      if (f < 10) obs.push_back({3, f});
      if (f >= 10 && f < 19) obs.push_back({4, f});
      double X[3];
      GridPoint(f, X);
      AddHandTrack(obs, X);
    }
    // Each camera counts as in one model, so removing it is expected to bring its count to 0.
    for (int k = 0; k < 5; ++k) ws.image_model_count[k] = 1;
  }
};

// The list is built from the back of camera_list. Camera 4, with 9 projections, is listed and
// logged, while camera 3 with 10 is not. Camera 2, with no projections, is listed without a log
// line and is the only one already erased from camera_list.
TEST(CameraFilters, UnderProjectedFramesAreListedFromTheBack) {
  WeakCameraScene s;
  std::vector<int> out;
  const std::string log = Captured([&] { s.model->GetUnderProjectedFrames(out); });
  EXPECT_EQ(out, (std::vector<int>{4, 2}));
  EXPECT_EQ(log, "ERROR: image #4 has only 9 projs\r\n");
  EXPECT_EQ(s.model->camera_list, (std::vector<int>{0, 1, 3, 4})) << "only the empty camera is erased here";
  EXPECT_FALSE(s.model->HaveFrame(2)) << "its feature map goes with it";
  EXPECT_TRUE(ModelIsConsistent(*s.model));
}

// A focal length of 20 times the width is the last one accepted: 20 × 1000 = 20000 is kept, 20001
// is listed. The same factor gives 16000 for 800-pixel photos below.
TEST(CameraFilters, RunawayFocalLengthsAreListed) {
  struct Case {
    double focal;
    bool listed;
  } cases[] = {{20000, false}, {20001, true}};
  for (const Case& c : cases) {
    WeakCameraScene s;
    s.ws.image_list[0]->PhotoINFO::width = 1000;
    s.ws.image_list[0]->PhotoINFO::height = 800;
    s.model->camera_matrices[0].focal = c.focal;
    std::vector<int> out;
    const std::string log = Captured([&] { s.model->GetUnderProjectedFrames(out); });
    // The bad-focal camera is appended after the under-projected ones, so it is checked at the
    // back.
    EXPECT_EQ(out.back() == 0, c.listed) << c.focal;
    EXPECT_EQ(log.find("ERROR: images #0 has bad focal lengths\r\n") != std::string::npos, c.listed) << log;
  }
}

// Removes camera 4 (9 projections) and camera 2 (none). Both are marked tried and their model
// counts are lowered, but image 2 stays at 0. Tracks 10 to 18 become two-view, so only the ten
// tracks that also include camera 3 still count three views. Photo 4 becomes a candidate again
// through its pair with photo 0.
TEST(CameraFilters, RemovedWeakCamerasBecomeTriedCandidates) {
  WeakCameraScene s;
  s.model->model_info.candidate_status.assign(s.ws.image_count(), 0);
  s.model->model_info.candidate_masks.assign(s.ws.image_count(), nullptr);
  // Features 0 to 19 of photos 0 and 4 are paired one to one. NP = 1 is set on this pair only.
  s.SetPair(0, 4, s.SameFeatures(0, 19))->NP = 1;
  s.ws.image_model_count[2] = 0;
  testing::internal::CaptureStdout();
  s.model->RemoveUnderProjectedCamera();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.model->camera_list, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(s.model->tried_mask[4], 1);
  EXPECT_EQ(s.model->tried_mask[2], 1);
  EXPECT_EQ(s.model->tried_mask[3], 0);
  EXPECT_EQ(s.ws.image_model_count[4], 0);
  EXPECT_EQ(s.ws.image_model_count[2], 0) << "never below 0";
  EXPECT_EQ(s.model->GetValidPointCount(3), 10) << "photo 4's points are two-view again";
  ASSERT_NE(s.model->model_info.candidate_masks[4], nullptr) << "photo 4 is a candidate again";
  // The expected 3 and 2 equal the view counts, after the removal, of the tracks for grid points 0
  // and 15.
  EXPECT_EQ(s.model->model_info.candidate_masks[4][0], 3);
  EXPECT_EQ(s.model->model_info.candidate_masks[4][15], 2);
  EXPECT_EQ(s.model->model_info.candidate_status[4], 2);
  EXPECT_TRUE(ModelIsConsistent(*s.model));
}

// 16000 is the largest accepted focal length for these 800-pixel photos. Removal runs from the
// back of camera_list. When a removal would leave one camera, the whole model is discarded with
// only that log line. So "two of three" logs camera 2 and then the discard, and "one of two" logs
// only the discard.
TEST(CameraFilters, BadFocalLengthsRemoveCamerasButNeverLeaveOne) {
  struct Case {
    const char* name;
    std::vector<int> cameras;
    std::vector<int> bad;
    std::vector<int> left;
    std::string log;
  } cases[] = {
      {"largest allowed", {0, 1, 2}, {}, {0, 1, 2}, ""},
      {"one of three", {0, 1, 2}, {1}, {0, 2}, "ERROR: images #1 has bad focal lengths\r\n"},
      {"one of two", {0, 1}, {1}, {}, "ERROR: 3D model is discarded\r\n"},
      {"two of three", {0, 1, 2}, {0, 2}, {}, "ERROR: images #2 has bad focal lengths\r\nERROR: 3D model is discarded\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackScene s(3, c.cameras);
    double X[3];
    for (int f = 0; f < 5; ++f) {
      s.GridPoint(f, X);
      std::vector<std::pair<int, int>> obs;
      for (int k : c.cameras) obs.emplace_back(k, f);
      s.AddHandTrack(obs, X);
    }
    for (int k : c.cameras) {
      s.ws.image_model_count[k] = 1;
      // 800 x 600 photos: 16000 is the largest plausible focal length.
      s.model->camera_matrices[k].focal = 16000;
    }
    for (int k : c.bad) s.model->camera_matrices[k].focal = 16001;
    const std::string log = Captured([&] { s.model->RemoveBadFocalFrames(); });
    EXPECT_EQ(s.model->camera_list, c.left);
    EXPECT_EQ(log, c.log);
    EXPECT_TRUE(ModelIsConsistent(*s.model));
    // std::string makes this a text comparison instead of a pointer comparison.
    if (c.name == std::string("one of three")) {
      EXPECT_EQ(s.model->tried_mask[1], 1);
      EXPECT_EQ(s.ws.image_model_count[1], 0);
      // After camera 1 goes, all five tracks are two-view: five valid points at two views, none at
      // three.
      EXPECT_EQ(s.model->GetValidPointCount(2), 5);
      EXPECT_EQ(s.model->GetValidPointCount(3), 0);
    }
    if (c.left.empty()) {
      // A discarded model is reset, and its track_count reads 1.
      EXPECT_EQ(s.model->track_count, 1);
    }
  }
}

TEST(CameraFilters, LargeDistortionFramesOutsideTheRange) {
  // 800 x 600 photos: a margin of 400 pixels, k1 = 1e-7 moves it 6.4 pixels.
  TrackScene s(3, {0, 1, 2});
  s.model->camera_matrices[0].radial_k1 = 1e-7;
  s.model->camera_matrices[2].radial_k1 = -1e-7;
  std::vector<BasicImage*> out;
  // 1e-7 × 400³ = 6.4 pixels, in either direction, lies outside the range 0 to 5, so both signs
  // are listed. Camera 1 keeps the k1 the scene gave it.
  s.model->GetLargeDistortionFrames(out, 0, 5);
  EXPECT_EQ(out, (std::vector<BasicImage*>{s.ws.image_list[0], s.ws.image_list[2]}));
}

}  // namespace
