/*
 * Tests for choosing the next photo to add to a model. Per-photo candidate masks are built from
 * usable pair matchers and the model's feature-to-track map; GetBestNextImage scores them and
 * GetBestNextImageX decides which photos qualify. Other tests cover the limit on reused images,
 * candidate lists and focal plausibility. LinkScene supplies a model with every kind of feature
 * link, and ScoreScene lets tests write masks by hand. A mask entry holds the best link found for
 * each photo feature: 3 for an established track, 2 for a two-view track, 1 for an untracked
 * feature, 0 for none.
 */
#include <gtest/gtest.h>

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

// Copies the first n mask entries, or returns an empty vector when the photo has no mask.
std::vector<int> MaskOf(const TrackScene& s, int image, int n) {
  const int* mask = s.model->model_info.candidate_masks[image];
  return mask ? std::vector<int>(mask, mask + n) : std::vector<int>();
}

// Cameras 0, 1 and 2 hold, on features 0 to 5: a three-view track, a
// two-view track, nothing, a conflicting track, a blocked feature and two
// competing tracks. Photo 3 matches them feature for feature through camera
// 0; photo 4 has no pair with the model.
struct LinkScene : TrackScene {
  LinkScene() : TrackScene(5, {0, 1, 2}) {
    double X[3];
    for (int f = 0; f < 6; ++f) {
      GridPoint(f, X);
      if (f == 0) AddHandTrack({{0, f}, {1, f}, {2, f}}, X);
      if (f == 1 || f == 3) AddHandTrack({{0, f}, {1, f}}, X);
    }
    // Setting the state to 1 makes the feature 3 track the conflicting one, which links to
    // nothing.
    model->track_list[model->feature_track_map[0][3]].state = 1;
    model->feature_track_map[0][4] = -1;
    GridPoint(5, X);
    const int a = AddHandTrack({{0, 5}, {1, 5}}, X);
    const int b = AddHandTrack({{0, 5}, {2, 5}}, X);
    NViewMatcher::MultiTrack entry;
    entry.count = 2;
    entry.tracks[0] = a;
    entry.tracks[1] = b;
    model->multi_track_list.push_back(entry);
    model->feature_track_map[0][5] = -static_cast<int>(model->multi_track_list.size() - 1);
    pair = SetPair(0, 3, SameFeatures(0, 5));
    // NH at the inlier minimum is enough to make the pair usable, as OnlyUsablePairsLinkACandidate
    // shows.
    pair->NH = ws.param_pair_inlier_num_min;
  }
  TwoViewMatcher* pair;
};

TEST(NextImage, CandidateMaskHoldsTheBestLinkOfEveryFeature) {
  LinkScene s;
  ASSERT_TRUE(ModelIsConsistent(*s.model));
  s.model->InitializeCandidateMask();
  // Photo features 0 to 5 read 3, 2, 1, then 0 for the state-1 track, the blocked feature and the
  // multi entry.
  EXPECT_EQ(MaskOf(s, 3, 7), (std::vector<int>{3, 2, 1, 0, 0, 0, 0}));
  EXPECT_EQ(s.model->model_info.candidate_masks[4], nullptr) << "no usable pair, no mask";
  EXPECT_EQ(s.model->model_info.candidate_status[3], 0) << "no top-marked pair";

  // Camera 1 links photo 3's feature 2 to the three-view track: values only rise.
  TwoViewMatcher* second = s.SetPair(1, 3, {{0, 2}, {2, 0}}, 15);
  second->NP = 1;
  s.model->UpdateCandidateFrom(1);
  EXPECT_EQ(MaskOf(s, 3, 7), (std::vector<int>{3, 2, 3, 0, 0, 0, 0}));
  EXPECT_EQ(s.model->model_info.candidate_status[3], 2);

  // A rebuild starts from zero and takes every camera's pairs again.
  second->NF = 0;
  s.model->UpdateCandidateMask(3);
  EXPECT_EQ(MaskOf(s, 3, 7), (std::vector<int>{3, 2, 1, 0, 0, 0, 0}));
  EXPECT_EQ(s.model->model_info.candidate_status[3], 0);
}

TEST(NextImage, OnlyUsablePairsLinkACandidate) {
  // Minimum 5 inliers: NF >= 15, or NH >= 5, or NH2 - 5 >= 5.
  struct Case {
    int nf, nh, nh2;
    bool usable;
  } cases[] = {{15, 0, 0, true}, {14, 0, 0, false}, {6, 5, 0, true}, {6, 4, 0, false},
               {6, 0, 10, true}, {6, 0, 9, false},  {4, 20, 20, false}, {0, 20, 20, false}};
  // NF below the minimum rejects a pair whatever NH and NH2 are, as the last two cases show.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nf << " " << c.nh << " " << c.nh2);
    LinkScene s;
    s.pair->NF = c.nf;
    s.pair->NH = c.nh;
    s.pair->NH2 = c.nh2;
    s.model->InitializeCandidateMask();
    EXPECT_EQ(s.model->model_info.candidate_masks[3] != nullptr, c.usable);
  }
}

TEST(NextImage, MasksAreBuiltOncePerExpansion) {
  LinkScene s;
  // A camera added before the first search links its pairs; the search
  // still builds the status from every camera.
  s.model->UpdateCandidateFrom(0);
  EXPECT_TRUE(s.model->model_info.candidate_status.empty());
  EXPECT_EQ(MaskOf(s, 3, 3), (std::vector<int>{3, 2, 1}));
  s.model->InitializeCandidateMask();
  s.model->feature_track_map[0][2] = -1;
  s.model->InitializeCandidateMask();
  EXPECT_EQ(MaskOf(s, 3, 3), (std::vector<int>{3, 2, 1})) << "a built status keeps the masks";
  // Emptying the status makes the next search link again on top of the masks.
  s.model->model_info.candidate_status.clear();
  // Feature 1 would now link as 1, but the mask keeps its 2 because values only rise.
  s.model->feature_track_map[0][1] = 0;
  s.model->InitializeCandidateMask();
  EXPECT_EQ(MaskOf(s, 3, 3), (std::vector<int>{3, 2, 1}));
}

// Ten photos with cameras 0 and 1; candidate masks are written by hand.
struct ScoreScene : TrackScene {
  ScoreScene() : TrackScene(10, {0, 1}) {
    model->model_info.candidate_status.assign(10, 2);
    model->model_info.candidate_masks.assign(10, nullptr);
  }
  // e features linked to established tracks, w to two-view tracks, u to
  // untracked features.
  void SetMask(int image, int e, int w, int u) {
    // Value-initialised, so entries after the e + w + u written ones stay 0. Any older mask for
    // the photo is freed.
    int* mask = new int[kFeatures]();
    int f = 0;
    for (int k = 0; k < e; ++k) mask[f++] = 3;
    for (int k = 0; k < w; ++k) mask[f++] = 2;
    for (int k = 0; k < u; ++k) mask[f++] = 1;
    delete[] model->model_info.candidate_masks[image];
    model->model_info.candidate_masks[image] = mask;
  }
};

TEST(NextImage, ScoreAndThePhaseSwitch) {
  struct Candidate {
    int image, e, w, u;
  };
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    int result, seen, secondary;
  } cases[] = {
      {"more than 20 established points reset the choice", {{4, 15, 10, 10}, {9, 25, 0, 0}}, 9, 25, 0},
      {"two-view points count before the switch", {{5, 5, 20, 12}}, 5, 25, 12},
      {"two-view points stop counting after it", {{2, 21, 0, 0}, {3, 0, 30, 0}}, 2, 21, 0},
      {"untracked links alone are never enough", {{5, 0, 0, 40}}, -1, 0, -7},
      {"a tie keeps the smaller index", {{3, 0, 25, 0}, {6, 0, 25, 0}}, 3, 25, 0},
      {"none above the minimum reports the most seen", {{3, 10, 5, 0}, {6, 5, 5, 0}}, -1, 15, -7},
      {"exactly the minimum is not enough", {{3, 0, 20, 0}}, -1, 20, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScoreScene s;
    for (const Candidate& k : c.candidates) s.SetMask(k.image, k.e, k.w, k.u);
    // The sentinels show what is written: seen is always set, while secondary keeps -7 when no
    // photo is chosen. A photo needs more than 20 points. Two-view links count until some photo
    // has more than 20 established ones, so 15 + 10 = 25 loses to 25 established.
    int seen = -5, secondary = -7;
    std::vector<char> scratch;
    EXPECT_EQ(s.model->GetBestNextImage(scratch, seen, secondary, 0), c.result);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(secondary, c.secondary);
  }
}

TEST(NextImage, WhoMayBeACandidate) {
  struct Case {
    const char* name;
    std::function<void(ScoreScene&)> arrange;
    int reuse;
    int result;
  } cases[] = {
      {"plain candidate", [](ScoreScene&) {}, 0, 4},
      {"tried", [](ScoreScene& s) { s.model->tried_mask[4] = 1; }, 0, -1},
      {"excluded", [](ScoreScene& s) { s.model->tried_mask[4] = 255; }, 0, -1},
      {"beyond the tried mask", [](ScoreScene& s) { s.model->tried_mask.resize(3); }, 0, 4},
      {"placeholder photo", [](ScoreScene& s) { s.ws.image_list[4]->title[0] = '?'; }, 0, -1},
      {"emptied slot", [](ScoreScene& s) { s.ws.image_list[4]->title[0] = 0; }, 0, -1},
      {"a camera already", [](ScoreScene& s) { s.model->camera_list.push_back(4); }, 0, -1},
      {"in another model", [](ScoreScene& s) { s.ws.image_model_count[4] = 1; }, 0, -1},
      {"in another model, reuse", [](ScoreScene& s) { s.ws.image_model_count[4] = 1; }, 1, 4},
      {"in two other models, reuse", [](ScoreScene& s) { s.ws.image_model_count[4] = 2; }, 1, -1},
      {"no top-marked pair", [](ScoreScene& s) { s.model->model_info.candidate_status[4] = 0; }, 0, -1},
      {"no top-marked pair, top matches not required",
       [](ScoreScene& s) {
         s.model->model_info.candidate_status[4] = 0;
         s.ws.top_match_count = 0;
       },
       0, 4},
  };
  // Tried (1) and excluded (255) photos are skipped, but a tried mask shorter than the photo index
  // does not exclude it. Membership in one other model is allowed only with reuse, and never in
  // two. A missing top-marked pair excludes only while top matches are required.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScoreScene s;
    s.SetMask(4, 30, 0, 0);
    c.arrange(s);
    int seen = 0, secondary = 0;
    EXPECT_EQ(s.model->GetBestNextImageX(seen, secondary, c.reuse), c.result);
  }
}

TEST(NextImage, FirstSearchBuildsTheMasksFromTheModel) {
  // Camera 0 and 1 share 25 three-view points with photo 2 (through a third
  // camera); photo 3 sees only 10 of them.
  TrackScene s(5, {0, 1, 4});
  double X[3];
  for (int f = 0; f < 25; ++f) {
    s.GridPoint(f, X);
    s.AddHandTrack({{0, f}, {1, f}, {4, f}}, X);
  }
  s.SetPair(0, 2, s.SameFeatures(0, 24))->NP = 1;
  s.SetPair(0, 3, s.SameFeatures(0, 9))->NP = 1;
  int seen = 0, secondary = 0;
  // The search builds the status for every photo and links photo 2 to all 25 three-view tracks,
  // more than the 20 needed. Photo 3 sees only 10.
  EXPECT_EQ(s.model->GetBestNextImageX(seen, secondary, 0), 2);
  EXPECT_EQ(seen, 25);
  EXPECT_EQ(s.model->model_info.candidate_status.size(), s.ws.image_list.size());
}

TEST(NextImage, CheckDuplicateLimitsSharedImages) {
  struct Case {
    const char* name;
    int cameras;
    std::vector<int> counts;  // per slot
    int result;
  } cases[] = {
      {"10 cameras, 6 shared", 10, {2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0}, 0},
      {"10 cameras, sum 21", 10, {3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 0}, 1},
      {"2 cameras, sum above 3 per camera", 2, {4, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
      {"2 cameras, 3 per camera", 2, {3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"no camera", 0, {9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> cameras;
    for (int k = 0; k < c.cameras; ++k) cameras.push_back(k);
    TrackScene s(12, cameras);
    std::vector<int> counts = c.counts;
    testing::internal::CaptureStdout();
    // The counts of the first cameras slots are summed: 16 passes and 21 fails for 10 cameras, and
    // 6 passes and 7 fails for 2. On failure every slot with a nonzero count, even past the
    // cameras, is marked 255, and the log reports the sum minus the camera count.
    EXPECT_EQ(s.model->CheckDuplicate(counts), c.result);
    const std::string log = testing::internal::GetCapturedStdout();
    for (int k = 0; k < 12; ++k) {
      const int expected = (c.result && counts[k] != 0) ? 255 : 0;
      EXPECT_EQ(s.model->tried_mask[k], expected) << k;
    }
    if (c.result) {
      int sum = 0;
      for (int k = 0; k < c.cameras; ++k) sum += counts[k];
      EXPECT_NE(log.find("ERROR: reusing too many images : " + std::to_string(sum - c.cameras) + "\r\n"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST(NextImage, SetNextCandidateKeepsOnlyTheListedImages) {
  TrackScene s(4, {0, 1});
  std::vector<int> images = {2, 99, -1};
  // Every photo but the listed valid ones is marked 255. 99 and -1 are ignored.
  s.model->SetNextCandidate(images);
  EXPECT_EQ(s.model->tried_mask, (std::vector<unsigned char>{255, 255, 0, 255}));
}

TEST(NextImage, RecentCameraFocalPlausibility) {
  struct Case {
    int points;
    double focal;
    bool plausible;
  } cases[] = {{49, 2001, false}, {50, 2001, true},  {49, 2000, true},  {49, 499, false}, {49, 500, true},
               {100, 199, false}, {100, 200, true}, {100, 5000, true}, {100, 5001, false}};
  TrackScene s(3, {0, 1});
  for (const Case& c : cases) {
    s.model->camera_matrices[1].focal = c.focal;
    // Below 50 points the focal must lie in [500, 2000]. From 50 points on it may lie in [200,
    // 5000]. Both bounds are included.
    EXPECT_EQ(s.model->VerifyRecentAddedImage(1, c.points, 1000), c.plausible) << c.points << " " << c.focal;
  }
}

}  // namespace
