/*
 * Checks how a model grows tracks from feature correspondences: single matches fed through Feed
 * against a table of expected map values, track states and merge counts, the bookkeeping of a new
 * track, the blocking and freeing of contested features, the strict fit thresholds, and whole-pair
 * feeding through AddMatchFromMatcher with its gates. TrackScene supplies photos, cameras and
 * features placed on known points; the helpers here only arrange scenes and state expected
 * results. In these tests a map value above 0 names a track, 0 a free feature, -1 a blocked one,
 * and below -1 a negated competition entry of multi_track_list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/ModelInvariant.h"
#include "engine/tests/TrackScene.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"

using korv_test::ModelIsConsistent;

namespace {

const int kF = 3;  // the feature most cases work on

using korv_test::TrackScene;

// Six photos, all cameras of the model.
struct Scene : TrackScene {
  Scene() : TrackScene(6, {0, 1, 2, 3, 4, 5}) {}
};

// One correspondence in Feed's argument order; allow_new lets the feed start a new track or
// competitor.
struct Match {
  int image1, feature1, image2, feature2, allow_new;
};

struct MapValue {
  int image, feature, value;
};
// In these cases State is 0 for a dropped or never-made track, 1 for one marked as a misfit or in
// a competition, and otherwise the number of photos in the track.
struct TrackState {
  int track, state;
};

// A case arranges a fresh scene, feeds act, then checks each listed map value and state and the
// merge count; anything not listed goes unchecked.
struct RuleCase {
  const char* name;
  std::function<void(Scene&)> arrange;
  Match act;
  std::vector<MapValue> maps;
  std::vector<TrackState> states;
  int merges;
};

TEST(TrackConstruction, EveryRuleOfTheCorrespondenceTable) {
  const RuleCase cases[] = {
      {"free pair grows a two-view track", [](Scene&) {}, {0, kF, 1, kF, 1}, {{0, kF, 1}, {1, kF, 1}}, {{1, 2}},
       0},
      {"free pair without allow_new changes nothing", [](Scene&) {}, {0, kF, 1, kF, 0}, {{0, kF, 0}, {1, kF, 0}},
       {}, 0},
      {"blocked first feature", [](Scene& s) { s.model->feature_track_map[0][kF] = -1; }, {0, kF, 1, kF, 1},
       {{0, kF, -1}, {1, kF, 0}}, {}, 0},
      {"blocked second feature", [](Scene& s) { s.model->feature_track_map[1][kF] = -1; }, {0, kF, 1, kF, 1},
       {{0, kF, 0}, {1, kF, -1}}, {}, 0},
      {"same track on both features", [](Scene& s) { s.Feed(0, kF, 1, kF, 1); }, {0, kF, 1, kF, 1},
       {{0, kF, 1}, {1, kF, 1}}, {{1, 2}}, 0},
      {"free second feature extends the first's track",
       [](Scene& s) { s.Feed(0, kF, 1, kF, 1); }, {1, kF, 2, kF, 1}, {{2, kF, 1}}, {{1, 3}}, 0},
      {"free first feature extends the second's track",
       [](Scene& s) { s.Feed(1, kF, 2, kF, 1); }, {0, kF, 2, kF, 1}, {{0, kF, 1}}, {{1, 3}}, 0},
      {"misfit at a free second feature marks and competes",
       [](Scene& s) {
         s.Feed(0, kF, 1, kF, 1);
         // Photo 2 sees the point 1.3 times as deep along photo 1's ray, so track 1 misfits there:
         // it is marked, photo 1's feature goes to competition entry 2 and a new track 2 of photos
         // 1 and 2 competes for it.
         s.MoveAlongRay(2, kF, 1, 1.3);
       },
       {1, kF, 2, kF, 1}, {{0, kF, 1}, {1, kF, -2}, {2, kF, 2}}, {{1, 1}, {2, 1}}, 0},
      {"misfit at a free second feature without allow_new only marks",
       [](Scene& s) {
         s.Feed(0, kF, 1, kF, 1);
         // The same misfit without allow_new marks track 1 but leaves both map values as they
         // were.
         s.MoveAlongRay(2, kF, 1, 1.3);
       },
       {1, kF, 2, kF, 0}, {{1, kF, 1}, {2, kF, 0}}, {{1, 1}}, 0},
      {"misfit at a free first feature marks nothing",
       [](Scene& s) {
         s.Feed(1, kF, 2, kF, 1);
         // The contested feature here would be photo 2's, already in track 1; without allow_new
         // nothing changes and track 1 keeps two photos.
         s.MoveAlongRay(0, kF, 2, 1.3);
       },
       {0, kF, 2, kF, 0}, {{0, kF, 0}, {2, kF, 1}}, {{1, 2}}, 0},
      {"misfit at a free first feature competes with allow_new",
       [](Scene& s) {
         s.Feed(1, kF, 2, kF, 1);
         // With allow_new photo 2's feature goes to entry 2 and photo 0 starts a competing track
         // 2.
         s.MoveAlongRay(0, kF, 2, 1.3);
       },
       {0, kF, 2, kF, 1}, {{0, kF, 2}, {1, kF, 1}, {2, kF, -2}}, {{1, 1}, {2, 1}}, 0},
      {"two fitting tracks merge",
       [](Scene& s) {
         s.Feed(0, kF, 1, kF, 1);
         // Photos 1 and 2 link two tracks of the same point, so all four features end in track 1
         // and track 2 is left in state 0.
         s.Feed(2, kF, 3, kF, 1);
       },
       {1, kF, 2, kF, 1}, {{0, kF, 1}, {1, kF, 1}, {2, kF, 1}, {3, kF, 1}}, {{1, 4}, {2, 0}}, 1},
      {"without merging the first young track takes the feature",
       [](Scene& s) {
         s.ws.param_merge_tracks = false;
         s.Feed(0, kF, 1, kF, 1);
         // With merging off track 1 takes photo 2's feature and the dropped track 2 frees photo
         // 3's.
         s.Feed(2, kF, 3, kF, 1);
       },
       {1, kF, 2, kF, 1}, {{2, kF, 1}, {3, kF, 0}}, {{1, 3}, {2, 0}}, 0},
      {"a merge over two features of one photo is refused",
       [](Scene& s) {
         s.Feed(0, kF, 1, kF, 1);
         // Feature 7 of photo 0 duplicates feature 3.
         double X[3];
         s.GridPoint(kF, X);
         s.SetFeature(0, 7, X);
         // Track 2 holds feature 7 of photo 0, so a merge would put two features of photo 0 in one
         // track; track 1 takes photo 2's feature instead and the dropped track frees feature 7.
         s.Feed(0, 7, 2, kF, 1);
       },
       {1, kF, 2, kF, 1}, {{0, kF, 1}, {0, 7, 0}, {2, kF, 1}}, {{1, 3}, {2, 0}}, 0},
      {"an established track takes a young track's feature",
       [](Scene& s) {
         s.ws.param_merge_tracks = false;
         s.Feed(0, kF, 1, kF, 1);
         s.Feed(1, kF, 2, kF, 1);
         // Track 1 spans three photos and track 2 two, so track 1 takes photo 3's feature and
         // photo 4's is freed.
         s.Feed(4, kF, 3, kF, 1);
       },
       {2, kF, 3, kF, 1}, {{3, kF, 1}, {4, kF, 0}}, {{1, 4}, {2, 0}}, 0},
      {"a young first track is taken over by an established second",
       [](Scene& s) {
         s.ws.param_merge_tracks = false;
         s.Feed(0, kF, 1, kF, 1);
         s.Feed(3, kF, 4, kF, 1);
         // Here the three-photo track is the second: it takes photo 1's feature and reaches four
         // photos while track 1 is dropped.
         s.Feed(4, kF, 5, kF, 1);
       },
       {1, kF, 3, kF, 1}, {{0, kF, 0}, {1, kF, 2}}, {{1, 0}, {2, 4}}, 0},
      {"two established tracks are left alone",
       [](Scene& s) {
         s.ws.param_merge_tracks = false;
         s.Feed(0, kF, 1, kF, 1);
         s.Feed(1, kF, 2, kF, 1);
         s.Feed(3, kF, 4, kF, 1);
         // With three photos each neither track gives way.
         s.Feed(4, kF, 5, kF, 1);
       },
       {2, kF, 3, kF, 1}, {{2, kF, 1}, {3, kF, 2}}, {{1, 3}, {2, 3}}, 0},
      {"a sixth claimant blocks the feature and drops the other five",
       [](Scene& s) {
         for (int k = 1; k <= 5; ++k) {
           s.MoveAlongRay(k, kF, 0, 1 + 0.15 * k);
           s.Feed(0, kF, k, kF, 1);
         }
         // Five tracks compete for photo 0's feature at depths 1.15 to 1.75 along its ray; photo
         // 1's feature 8 is placed at 2.1, so the act brings a sixth claimant.
         s.MoveAlongRay(1, 8, 0, 2.1, kF);
       },
       {0, kF, 1, 8, 1}, {{0, kF, -1}, {1, 8, 0}, {1, kF, 0}, {5, kF, 0}},
       {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}}, 0},
      {"two misfitting young tracks: the first is marked and a third competes",
       [](Scene& s) {
         s.Feed(0, kF, 1, kF, 1);
         double X[3], Y[3], Z[3];
         s.GridPoint(kF, X);
         s.OnRay(1, X, 1.3, Y);
         s.SetFeature(2, kF, Y);
         s.OnRay(2, Y, 1.2, Z);
         s.SetFeature(3, kF, Z);
         // Photo 2 sees a point moved along photo 1's ray and photo 3 one moved along photo 2's,
         // so neither track fits the act: both features go to competition entries 2 and 3 and a
         // third track competes.
         s.Feed(2, kF, 3, kF, 1);
       },
       {1, kF, 2, kF, 1}, {{1, kF, -2}, {2, kF, -3}}, {{1, 1}, {2, 1}, {3, 1}}, 0},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    c.arrange(s);
    s.Feed(c.act.image1, c.act.feature1, c.act.image2, c.act.feature2, c.act.allow_new);
    for (const MapValue& m : c.maps) EXPECT_EQ(s.Map(m.image, m.feature), m.value) << m.image << ", " << m.feature;
    for (const TrackState& t : c.states) EXPECT_EQ(s.State(t.track), t.state) << "track " << t.track;
    EXPECT_EQ(s.model->model_info.track_merges, c.merges);
  }
}

TEST(TrackConstruction, NewTrackRecordsBothObservationsAndCounters) {
  Scene s;
  float* row = (*s.ws.image_list[0]->locations)[kF];
  const unsigned char rgb[4] = {10, 20, 30, 0};
  // The first four bytes of slot 2 of the location row hold the feature's colour, which the new
  // track copies.
  std::memcpy(&row[2], rgb, 4);
  s.Feed(0, kF, 1, kF, 1);
  const NViewMatcher::NVTrack& track = s.model->track_list[1];
  // change_tag is 2 on creation and 1 after the extension below; projections_added counts every
  // observation, points_added only new tracks.
  EXPECT_EQ(track.change_tag, 2);
  EXPECT_EQ(track.first_image, 0);
  EXPECT_EQ(track.second_image, 1);
  EXPECT_EQ(track.color[0], 10);
  EXPECT_EQ(track.color[2], 30);
  double X[3];
  s.GridPoint(kF, X);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(track.position[k], X[k], 1e-4);
  const NViewMatcher::ObservationList& list = s.model->observation_lists[1];
  ASSERT_EQ(list.count, 2);
  EXPECT_EQ(list.observations[1].image, 1);
  EXPECT_FLOAT_EQ(list.observations[0].x, row[0] - 400);
  EXPECT_EQ(s.model->projection_count, 2);
  EXPECT_EQ(s.model->model_info.projections_added, 2);
  EXPECT_EQ(s.model->model_info.points_added, 1);

  s.Feed(1, kF, 2, kF, 1);
  EXPECT_EQ(track.change_tag, 1);
  EXPECT_EQ(s.model->projection_count, 3);
  EXPECT_EQ(s.model->model_info.projections_added, 3);
  EXPECT_EQ(s.model->model_info.points_added, 1);
}

TEST(TrackConstruction, NewTrackNeedsAGoodTriangulation) {
  Scene s;
  // Rays of photos 0 and 1 that pass far from each other.
  s.SetFeatureAt(1, kF, 790, 10);
  s.Feed(0, kF, 1, kF, 1);
  EXPECT_EQ(s.Map(0, kF), 0);
  EXPECT_EQ(s.model->track_count, 1);
  EXPECT_EQ(s.model->projection_count, 0);
}

TEST(TrackConstruction, ASixthClaimantBlocksTheFeature) {
  Scene s;
  // Five young tracks compete for feature 3 of photo 0, each seen at a
  // different depth along photo 0's ray by another photo.
  for (int k = 1; k <= 5; ++k) {
    s.MoveAlongRay(k, kF, 0, 1 + 0.15 * k);
    s.Feed(0, kF, k, kF, 1);
  }
  // The entry is the negated map value; requiring it above 1 sets it apart from -1, the blocked
  // value.
  const int entry = -s.Map(0, kF);
  ASSERT_GT(entry, 1);
  ASSERT_EQ(s.model->multi_track_list[entry].count, 5);
  for (int t = 1; t <= 5; ++t) EXPECT_EQ(s.State(t), 1);

  s.MoveAlongRay(1, 8, 0, 2.1, kF);
  s.Feed(0, kF, 1, 8, 1);
  EXPECT_EQ(s.Map(0, kF), -1);
  EXPECT_EQ(s.Map(1, 8), 0);
  for (int t = 1; t <= 5; ++t) EXPECT_EQ(s.State(t), 0) << t;
  // track_count started at 1 and the five dropped tracks still count, so the sixth claimant made
  // none.
  EXPECT_EQ(s.model->track_count, 6) << "no sixth track";
  EXPECT_EQ(s.model->free_multi_slots.back(), entry);

  // Blocked for good: nothing joins it any more.
  s.Feed(0, kF, 2, 9, 1);
  s.Feed(2, 9, 0, kF, 1);
  EXPECT_EQ(s.Map(0, kF), -1);
  EXPECT_EQ(s.Map(2, 9), 0);
  // Nor does a live track that is handed the feature directly.
  s.Feed(2, 9, 3, 9, 1);
  const int t = s.Map(2, 9);
  ASSERT_GT(t, 0);
  const std::vector<int> free_slots = s.model->free_multi_slots;
  // Both low-level calls are refused for the blocked feature: its map value, the track's two
  // photos and the free entry list stay as they were.
  s.model->AddPointToTrack(t, 0, kF);
  s.model->AddTrackToPoint(t, 0, kF);
  EXPECT_EQ(s.Map(0, kF), -1);
  EXPECT_EQ(s.State(t), 2);
  EXPECT_EQ(s.model->free_multi_slots, free_slots);
  EXPECT_TRUE(ModelIsConsistent(*s.model));
}

TEST(TrackConstruction, EstablishingATrackRemovesItsCompetitors) {
  Scene s;
  s.Feed(0, kF, 1, kF, 1);
  s.MoveAlongRay(2, kF, 1, 1.3);
  s.Feed(1, kF, 2, kF, 1);  // track 2 competes with 1 on (1, 3)
  ASSERT_LT(s.Map(1, kF), -1);
  const int entry = -s.Map(1, kF);
  // Photo 3 sees track 1's point: track 1 is established and 2 loses.
  s.Feed(0, kF, 3, kF, 1);
  EXPECT_EQ(s.State(1), 3);
  EXPECT_EQ(s.State(2), 0);
  EXPECT_EQ(s.Map(1, kF), 1);
  EXPECT_EQ(s.Map(2, kF), 0);
  EXPECT_EQ(s.model->multi_track_list[entry].count, 0);
  ASSERT_EQ(s.model->free_multi_slots.back(), entry);
  // The freed entry is the next one handed out.
  s.Feed(0, 9, 1, 9, 1);
  s.MoveAlongRay(4, 9, 1, 1.3);
  s.Feed(1, 9, 4, 9, 1);
  EXPECT_EQ(s.Map(1, 9), -entry);
}

TEST(TrackConstruction, FitIsStrictlyBelowTheThreshold) {
  Scene s;
  s.Feed(0, kF, 1, kF, 1);
  double X[3];
  s.GridPoint(kF, X);
  s.SetFeature(2, 9, X);
  float* row = (*s.ws.image_list[2]->locations)[9];
  // A shift of 3 and 4 pixels gives an error of 3 squared plus 4 squared, 25: GetProjectionError
  // returns the squared pixel distance.
  row[0] += 3;
  row[1] += 4;
  float x, y;
  NViewMatcher::ModelNV::GetMeasuredPoint(*s.ws.image_list[2], row[0], row[1], x, y);
  const double error = s.model->GetProjectionError(s.model->camera_matrices[2], s.model->track_list[1].position, x, y);
  ASSERT_NEAR(error, 25, 0.1);
  // A fit needs the error strictly below the threshold: equal gives 0, the next double above gives
  // 1.
  EXPECT_EQ(s.model->TestProjection(1, 2, 9, error), 0);
  EXPECT_EQ(s.model->TestProjection(1, 2, 9, std::nextafter(error, 1e9)), 1);
  s.ws.param_projection_threshold = error;
  EXPECT_EQ(s.model->TestProjection(1, 2, 9, 0), 0) << "0 means the projection threshold";
  // With the projection threshold equal to the error the fit fails, so the feed without allow_new
  // only marks track 1.
  s.Feed(1, kF, 2, 9, 0);
  EXPECT_EQ(s.State(1), 1) << "not extended but marked";
  EXPECT_EQ(s.Map(2, 9), 0);
}

TEST(TrackConstruction, MergeThresholdZeroFallsBackToTheProjectionThreshold) {
  struct Case {
    double merge_threshold;
    int state, merges;
  } cases[] = {{32, 3, 0}, {0, 4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.merge_threshold);
    Scene s;
    s.ws.param_merge_track_threshold = c.merge_threshold;
    s.Feed(0, kF, 1, kF, 1);
    // A second track of the same point whose photo-2 feature lies 10
    // pixels off: track 1 fits there with an error of 100.
    (*s.ws.image_list[2]->locations)[kF][0] += 10;
    double X[3];
    s.GridPoint(kF, X);
    s.AddHandTrack({{2, kF}, {3, kF}}, X);
    // A merge threshold of 32 is below the error of 100, so the tracks stay apart; with 0 the
    // projection threshold is used instead, admits the merge and brings track 1 to four photos.
    s.Feed(1, kF, 2, kF, 1);
    EXPECT_EQ(s.State(1), c.state);
    EXPECT_EQ(s.model->model_info.track_merges, c.merges);
  }
}

// Pair feeding: photo 1 is being added to a model of photos 0 and 2.
struct PairScene : TrackScene {
  // All three photos are cameras; the pair (1, 0) gets the inliers SameFeatures(0, 9), which fed
  // alone make 10 tracks.
  PairScene() : TrackScene(3, {0, 1, 2}) { pair = SetPair(1, 0, SameFeatures(0, 9)); }
  int Tracks() const { return model->GetValidPointCount(2); }
  TwoViewMatcher* pair = nullptr;
};

void LookAlongZFrom(PairScene& s, int image, double z) {
  const double C[3] = {0, 0, z};
  const double R[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  s.SetCamera(image, C, R);
}

TEST(TrackConstruction, PairFeedMakesNewTracksOnlyWhereThePairAllowsThem) {
  struct Case {
    const char* name;
    std::function<void(PairScene&)> arrange;
    int check_pair;
    int tracks;
  } cases[] = {
      {"wide baseline", [](PairScene&) {}, 1, 10},
      {"pair not checked", [](PairScene&) {}, 0, 0},
      {"pair not checked, virtual image", [](PairScene& s) { s.ws.virtual_image_flag = 1; }, 0, 10},
      {"forward motion",
       [](PairScene& s) {
         s.ws.param_triangle_angle_min_new = 1;
         // Photo 1 moves to (0, 0, -13) looking along z, and with a new-track angle minimum of 1
         // none of the ten tracks starts.
         LookAlongZFrom(s, 1, -13);
       },
       1, 0},
      {"the same motion with no forward angle",
       [](PairScene& s) {
         s.ws.param_triangle_angle_min_new = 1;
         s.ws.param_forward_motion_threshold = 1;
         LookAlongZFrom(s, 1, -13);
       },
       1, 10},
      {"same GPS place",
       [](PairScene& s) {
         // Photos 0 and 1 share one GPS position; with gps_spread 20 the pair is refused, while
         // the next case with 5 lets it through.
         s.ws.gps_spread = 20;
         for (int k : {0, 1}) {
           s.ws.image_list[k]->latitude = 48.1;
           s.ws.image_list[k]->longitude = 11.5;
         }
       },
       1, 0},
      {"same GPS place, spread too small to tell",
       [](PairScene& s) {
         s.ws.gps_spread = 5;
         for (int k : {0, 1}) {
           s.ws.image_list[k]->latitude = 48.1;
           s.ws.image_list[k]->longitude = 11.5;
         }
       },
       1, 10},
      {"unknown GPS position counts as far",
       [](PairScene& s) {
         s.ws.gps_spread = 20;
         // Longitude is left unset, so the position counts as unknown and the pair is fed.
         s.ws.image_list[0]->latitude = 48.1;
         s.ws.image_list[1]->latitude = 48.1;
       },
       1, 10},
      {"panorama photo",
       [](PairScene& s) {
         // Photo 0, widened to 1900 pixels and placed by PlaceOnArc, starts no track with photo 1.
         s.ws.image_list[0]->PhotoINFO::width = 1900;
         s.PlaceOnArc(0, 0);
       },
       1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairScene s;
    c.arrange(s);
    // The third argument 0 feeds linked features too; with check_pair 0 no track starts unless
    // virtual_image_flag is set, and with 1 the pair must pass the gate each case sets up.
    s.model->AddMatchFromMatcher(1, 0, 0, c.check_pair);
    EXPECT_TRUE(ModelIsConsistent(*s.model));
    EXPECT_EQ(s.Tracks(), c.tracks);
  }
}

TEST(TrackConstruction, PairUseCounterIsProjectionsAddedLessPointsAdded) {
  PairScene s;
  s.SetPair(0, 2, s.SameFeatures(0, 4));
  // Photo 2 fed with photo 0 alone adds 10 projections and 5 points, so the pair's counter is 10 -
  // 5 = 5.
  s.model->AddMatchFromMatcher(2, 0, 0, 1);
  ASSERT_EQ(s.Tracks(), 5);
  EXPECT_EQ(s.ws.GetMatcher(0, 2)->reconstruction_use_count, 5);

  // Five extensions (+5) and five new tracks (+10, 5 points).
  s.model->AddMatchFromMatcher(1, 0, 0, 1);
  ASSERT_TRUE(ModelIsConsistent(*s.model));
  EXPECT_EQ(s.model->GetValidPointCount(3), 5);
  EXPECT_EQ(s.model->GetValidPointCount(2), 10);
  EXPECT_EQ(s.pair->reconstruction_use_count, 10);

  // Fed again with linked features skipped: nothing changes, the counter stays.
  s.pair->reconstruction_use_count = 77;
  const int projections = s.model->projection_count;
  s.model->AddMatchFromMatcher(1, 0, 1, 1);
  EXPECT_EQ(s.model->projection_count, projections);
  EXPECT_EQ(s.pair->reconstruction_use_count, 77);
}

TEST(TrackConstruction, PairFeedSkipsWeakPairsAndOutOfRangeFeatures) {
  PairScene s;
  // With NF at 4 the pair is not fed: track_count keeps its starting 1.
  s.pair->NF = 4;
  s.model->AddMatchFromMatcher(1, 0, 0, 1);
  EXPECT_EQ(s.model->track_count, 1);

  std::vector<std::pair<int, int>> inliers = s.SameFeatures(0, 9);
  // One inlier names the feature past the end and one a negative feature; both are skipped and the
  // ten good ones still make ten tracks.
  inliers.push_back({TrackScene::kFeatures, 1});
  inliers.push_back({-1, 2});
  s.SetPair(1, 0, inliers);
  s.model->AddMatchFromMatcher(1, 0, 0, 1);
  EXPECT_TRUE(ModelIsConsistent(*s.model));
  EXPECT_EQ(s.Tracks(), 10);
}

TEST(TrackConstruction, AggressiveTriangulationFeedsThePutativeMatches) {
  struct Case {
    int putative;
    int tracks;
  } cases[] = {{120, 20}, {100, 10}};  // more than 100 putative matches are needed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.putative);
    PairScene s;
    s.ws.param_aggressive_triangulation = 1;
    // The first 20 putative matches are real; the rest name no feature.
    s.pair->NM = c.putative;
    s.pair->putative_matches.resize(c.putative, 2);
    // Putative matches 0 to 9 repeat the inliers, so with 120 of them features 10 to 19 add ten
    // tracks; with exactly 100 only the ten inlier tracks are made.
    for (int k = 0; k < c.putative; ++k)
      s.pair->putative_matches[0][k] = s.pair->putative_matches[1][k] = k < 20 ? k : 1000 + k;
    s.model->AddMatchFromMatcher(1, 0, 0, 1);
    EXPECT_TRUE(ModelIsConsistent(*s.model));
    EXPECT_EQ(s.Tracks(), c.tracks);
  }
}

}  // namespace

namespace {

// Cameras added one by one, each fed with its pairs to every earlier camera,
// as the expansion does.
void FeedCameraByCamera(TrackScene& s, int cameras) {
  // Camera c is fed with each earlier camera in turn; a failed ASSERT leaves only this helper, and
  // the calling test goes on to its own checks.
  for (int c = 1; c < cameras; ++c) {
    for (int w = 0; w < c; ++w) {
      s.model->AddMatchFromMatcher(c, w, 0, 1);
      ASSERT_TRUE(ModelIsConsistent(*s.model)) << "camera " << c << " with " << w;
    }
  }
}

TEST(TrackConstruction, ExactPairsGrowOneTrackPerPointSeenByEveryCamera) {
  TrackScene s(6, {0, 1, 2, 3, 4, 5});
  for (int i = 0; i < 6; ++i) {
    for (int j = i + 1; j < 6; ++j) s.SetPair(i, j, s.SameFeatures(0, TrackScene::kFeatures - 1));
  }
  FeedCameraByCamera(s, 6);
  // Each point ends as one track of all six cameras: the counts at one and at six photos agree,
  // there is one projection per camera and point, and no merge was needed.
  EXPECT_EQ(s.model->GetValidPointCount(1), TrackScene::kFeatures);
  EXPECT_EQ(s.model->GetValidPointCount(6), TrackScene::kFeatures);
  EXPECT_EQ(s.model->projection_count, 6 * TrackScene::kFeatures);
  EXPECT_EQ(s.model->model_info.track_merges, 0);
}

TEST(TrackConstruction, WrongMatchesStayContainedAndConsistent) {
  TrackScene s(6, {0, 1, 2, 3, 4, 5});
  for (int i = 0; i < 6; ++i) {
    for (int j = i + 1; j < 6; ++j) {
      std::vector<std::pair<int, int>> inliers = s.SameFeatures(0, TrackScene::kFeatures - 1);
      // Pairs with photo 2 swap the partners of features 0..4 in a ring.
      if (i == 2 || j == 2) {
        for (int f = 0; f < 5; ++f) inliers[f].second = (f + 1) % 5;
      }
      s.SetPair(i, j, inliers);
    }
  }
  FeedCameraByCamera(s, 6);
  // Points 5 and beyond are untouched by the wrong matches.
  for (int f = 5; f < TrackScene::kFeatures; ++f) {
    const int t = s.Map(0, f);
    ASSERT_GT(t, 0) << f;
    EXPECT_EQ(s.State(t), 6) << f;
  }
  // The swapped features never join a track of another point.
  for (int f = 0; f < 5; ++f) {
    const int t = s.Map(0, f);
    if (t <= 0) continue;
    const NViewMatcher::ObservationList& list = s.model->observation_lists[t];
    for (int k = 0; k < list.count; ++k) {
      // Photo 2's observation may be a swapped partner, so only the other photos are checked.
      if (list.observations[k].image != 2) {
        EXPECT_EQ(list.observations[k].feature, f);
      }
    }
  }
}

}  // namespace
