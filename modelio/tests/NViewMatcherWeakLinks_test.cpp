// Triplet counts, the third-photo search, the weak-triplet report and the
// cut masks on hand-made match graphs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"

namespace {

// A workspace of n camera-only photos "p0".."p<n-1>" with 100 features each,
// whose pair records the tests write by hand.
class MatchGraph : public ::testing::Test {
 protected:
  void Slots(int n) {
    for (int k = 0; k < n; ++k) {
      const int s = ws.AddNullImage(("p" + std::to_string(k)).c_str(), 1000);
      ASSERT_EQ(s, k);
      ws.image_list[k]->count = 100;
    }
    ws.EnsurePairMatrixSize(n);
    // The placeholder pair of a fresh workspace is no match.
    ws.pair_matrix.at(0, 1)->ResetGeometry();
  }

  // Pair (i, j) in either order with nf inliers; features[k] pairs feature
  // a[k] of i with b[k] of j (default: k with k).
  TwoViewMatcher* Pair(int i, int j, int nf, std::vector<int> a = {}, std::vector<int> b = {}) {
    if (a.empty()) {
      for (int k = 0; k < std::max(nf, 0); ++k) a.push_back(k), b.push_back(k);
    }
    const int lo = std::min(i, j), hi = std::max(i, j);
    TwoViewMatcher*& m = ws.pair_matrix.at(lo, hi);
    if (!m) m = new TwoViewMatcher(*ws.image_list[lo], *ws.image_list[hi]);
    m->NF = nf;
    const int n = static_cast<int>(a.size());
    m->inlier_matches.resize(std::max(n, 1), 2);
    // Row 0 belongs to the smaller slot.
    for (int k = 0; k < n; ++k) {
      m->inlier_matches[0][k] = i < j ? a[k] : b[k];
      m->inlier_matches[1][k] = i < j ? b[k] : a[k];
    }
    return m;
  }

  // The current model with the given cameras and one track.
  NViewMatcher::ModelNV* Model(const std::vector<int>& cameras) {
    NViewMatcher::ModelNV* model = ws.GetCurrentModel();
    model->ReallocateModelNV(ws.image_count(), 4);
    model->camera_list = cameras;
    model->track_count = 2;
    return model;
  }

  NViewMatcher ws;
};

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int k = from; k < to; ++k) v.push_back(k);
  return v;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- Triplet counts

TEST_F(MatchGraph, TripletCountNeedsAVerifiedFirstPair) {
  Slots(3);
  ws.param_pair_inlier_num_min = 15;
  TwoViewMatcher* xy = Pair(0, 1, 14);
  TwoViewMatcher* xz = Pair(0, 2, 50);
  TwoViewMatcher* yz = Pair(1, 2, 50);
  EXPECT_EQ(ws.GetTripletMatch(xy, xz, yz, 0), 0);
  EXPECT_EQ(ws.GetTripletMatch(xy, nullptr, yz, 0), 0);
  xy->NF = 15;
  EXPECT_EQ(ws.GetTripletMatch(xy, xz, yz, 0), 14);  // only 14 inlier columns exist
}

TEST_F(MatchGraph, TripletCountConfirmsByEitherOrBothFeatures) {
  Slots(3);
  ws.param_pair_inlier_num_min = 2;
  // P1 = (0, 1): features k of photo 0 with 10 + k of photo 1, k < 6.
  TwoViewMatcher* p1 = Pair(0, 1, 6, Range(0, 6), Range(10, 16));
  // P2 = (0, 2) confirms the photo-0 features 0, 1, 2; P3 = (1, 2) the
  // photo-1 features 12, 13 (matches 2 and 3 of P1).
  TwoViewMatcher* p2 = Pair(0, 2, 3, {0, 1, 2}, {50, 51, 52});
  TwoViewMatcher* p3 = Pair(1, 2, 2, {12, 13}, {60, 61});
  EXPECT_EQ(ws.GetTripletMatch(p1, p2, p3, 0), 4);  // matches 0..3
  EXPECT_EQ(ws.GetTripletMatch(p1, p2, p3, 1), 1);  // match 2 only
  // A confirming pair below the minimum confirms nothing.
  p3->NF = 1;
  p3->inlier_matches.resize(1, 2);
  p3->inlier_matches[0][0] = 12;
  p3->inlier_matches[1][0] = 60;
  EXPECT_EQ(ws.GetTripletMatch(p1, p2, p3, 1), 0);
  EXPECT_EQ(ws.GetTripletMatch(p1, p2, p3, 0), 3);
}

TEST_F(MatchGraph, TripletCountTakesTheSharedPhotoOfTheSecondPairAsX) {
  Slots(3);
  ws.param_pair_inlier_num_min = 2;
  // P1 = (1, 2); P2 = (0, 2) shares photo 2 (P1's second photo), so X = 2.
  TwoViewMatcher* p1 = Pair(1, 2, 4, {0, 1, 2, 3}, {20, 21, 22, 23});
  TwoViewMatcher* p2 = Pair(0, 2, 2, {70, 71}, {22, 23});
  TwoViewMatcher* p3 = Pair(0, 1, 2, {80, 81}, {90, 91});  // confirms nothing of photo 1
  EXPECT_EQ(ws.GetTripletMatch(p1, p2, p3, 0), 2);
  EXPECT_EQ(ws.GetTripletMatch(p1, p2, p3, 1), 0);
}

// ---- Third-photo search

TEST_F(MatchGraph, OutsideSearchTakesTheStrongestPhotoOutsideTheModelLaterSlotOnTies) {
  Slots(6);
  ws.param_pair_inlier_num_min = 15;
  NViewMatcher::ModelNV* model = Model({0, 1, 5});
  Pair(2, 0, 40), Pair(2, 1, 20);  // value 40
  Pair(3, 0, 16), Pair(3, 1, 40);  // value 40, later slot
  Pair(4, 0, 90), Pair(4, 1, 14);  // second pair too weak
  Pair(5, 0, 99), Pair(5, 1, 99);  // a camera of the model
  int score = -7;
  EXPECT_EQ(ws.FindWeakLinkTriplet(model, 0, 1, score, 1), 3);
  EXPECT_EQ(score, 40);
  // Tried photos are no candidates.
  model->tried_mask.assign(6, 0);
  model->tried_mask[3] = 1;
  EXPECT_EQ(ws.FindWeakLinkTriplet(model, 0, 1, score, 1), 2);
  EXPECT_EQ(score, 40);
  model->tried_mask[2] = 1;
  EXPECT_EQ(ws.FindWeakLinkTriplet(model, 0, 1, score, 1), -1);
  EXPECT_EQ(score, 0);
}

TEST_F(MatchGraph, InsideSearchTakesTheLinkedCameraSeeingFewestPoints) {
  Slots(5);
  ws.param_pair_inlier_num_min = 15;
  NViewMatcher::ModelNV* model = Model({0, 1, 2, 3, 4});
  int score = -7;
  EXPECT_EQ(ws.FindWeakLinkTriplet(model, 0, 1, score, 0), -1);
  EXPECT_EQ(score, 0);

  // Cameras 2, 3 and 4 see 5, 3 and 3 points through their feature maps.
  const int seen[5] = {0, 0, 5, 3, 3};
  for (int k = 2; k < 5; ++k) {
    model->feature_counts[k] = 10;
    model->feature_track_map[k] = new int[10]();
    for (int f = 0; f < seen[k]; ++f) model->feature_track_map[k][f] = 1;
  }
  Pair(2, 0, 45), Pair(2, 1, 45);           // linked: NF >= 3m
  Pair(3, 0, 45), Pair(3, 1, 44);           // 44 < 3m, no homography support
  Pair(4, 0, 45), Pair(4, 1, 30)->NH = 15;  // homography support
  EXPECT_EQ(ws.FindWeakLinkTriplet(model, 0, 1, score, 0), 4);
  EXPECT_EQ(score, 3);
  ws.GetMatcher(3, 1)->NH2 = 20;  // NH2 - 5 >= m: linked, equal count, earlier slot
  EXPECT_EQ(ws.FindWeakLinkTriplet(model, 0, 1, score, 0), 4);
  ws.GetMatcher(4, 1)->NH = 0;
  EXPECT_EQ(ws.FindWeakLinkTriplet(model, 0, 1, score, 0), 3);
}

// ---- Weak-triplet report

TEST_F(MatchGraph, ReportNamesPoorlyConfirmedTripletsWithTheirStrongestModelPair) {
  Slots(5);
  ws.param_pair_inlier_num_min = 15;
  ws.param_new_cam_projection_min = 20;
  Model({0, 1, 2});
  // Photo 3 links to 0, 1 and 2 through features that no other pair
  // matches, so none of its triplets is confirmed. Model pairs: (0, 1) NF 39, (0, 2) and (1, 2) NF 40.
  Pair(0, 1, 39)->NE = 30;
  Pair(0, 2, 40)->NE = 30;
  Pair(1, 2, 40)->NE = 30;
  Pair(3, 0, 55, Range(0, 55), Range(300, 355));
  Pair(3, 1, 70, Range(100, 170), Range(300, 370));
  Pair(3, 2, 55, Range(200, 255), Range(300, 355));
  for (int k = 0; k < 5; ++k) ws.image_list[k]->count = 400;
  // Photo 4 is linked to one camera only.
  Pair(4, 0, 90);

  char folder[] = "/tmp/korv_triplets_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/triplets.cmd";
  testing::internal::CaptureStdout();
  ws.FindAllWeakTriplets(script.c_str());
  const std::string log = testing::internal::GetCapturedStdout();
  // (0, 2) and (1, 2) both give 55: the earlier pair stays; (0, 1) is too weak.
  EXPECT_EQ(log, "1: 2, 0, 3 :  55\r\n");
  std::istringstream lines(ReadFile(script));
  std::string mkdir_line, b_line, a_line, c_line, extra;
  std::getline(lines, mkdir_line), std::getline(lines, b_line), std::getline(lines, a_line);
  std::getline(lines, c_line);
  EXPECT_FALSE(std::getline(lines, extra));
  ASSERT_EQ(mkdir_line.size(), 6u + 7u) << mkdir_line;
  const std::string d = mkdir_line.substr(6);
  EXPECT_GE(std::stoi(d), 1000000);
  EXPECT_EQ(b_line, "copy \"p2.*\" " + d + "\\");
  EXPECT_EQ(a_line, "copy \"p0.*\" " + d + "\\");
  EXPECT_EQ(c_line, "copy \"p3.*\" " + d + "\\");

  // A triplet confirmed by the pair's own matches is not weak.
  Pair(0, 2, 40, Range(300, 340), Range(0, 40))->NE = 30;
  testing::internal::CaptureStdout();
  ws.FindAllWeakTriplets(script.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "1: 2, 1, 3 :  55\r\n");
  // NF 40 is the least for a model pair.
  ws.GetMatcher(1, 2)->NF = 39;
  testing::internal::CaptureStdout();
  ws.FindAllWeakTriplets(script.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(ReadFile(script), "");
  unlink(script.c_str());
  rmdir(folder);
}

TEST_F(MatchGraph, ReportOnAModelWithoutTracksLeavesAnEmptyScript) {
  Slots(3);
  Model({0, 1})->track_count = 1;
  Pair(0, 1, 90)->NE = 50;
  Pair(0, 2, 90);
  Pair(1, 2, 90);
  char folder[] = "/tmp/korv_triplets_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/t.cmd";
  { std::ofstream(script) << "old text"; }
  ws.FindAllWeakTriplets(script.c_str());
  EXPECT_EQ(ReadFile(script), "");
  unlink(script.c_str());
  rmdir(folder);
}

// ---- Cut masks

struct ComponentCase {
  const char* name;
  int slots;
  std::vector<std::vector<int>> pairs;  // i, j, NF
  std::vector<int> mask;
  std::vector<int> sizes;
};

TEST_F(MatchGraph, ConnectedComponentsLargestFirst) {
  const ComponentCase cases[] = {
      {"one verified pair of three", 3, {{0, 2, 20}}, {0, 1, 0}, {2, 1}},
      {"weak and failed pairs do not join", 3, {{0, 1, 14}, {1, 2, -1}}, {0, 1, 2}, {1, 1, 1}},
      // {0, 3} and {1, 2} have size 2: the one with the lower highest slot first.
      {"equal sizes keep the order of their highest slots",
       5,
       {{0, 3, 30}, {1, 2, 30}},
       {1, 0, 0, 1, 2},
       {2, 2, 1}},
      {"chains merge through later slots",
       6,
       {{0, 4, 15}, {2, 3, 15}, {3, 4, 15}, {1, 5, 15}},
       {0, 1, 0, 0, 0, 1},
       {4, 2}},
  };
  for (const ComponentCase& c : cases) {
    SCOPED_TRACE(c.name);
    NViewMatcher graph;
    for (int k = 0; k < c.slots; ++k) graph.AddNullImage(("p" + std::to_string(k)).c_str(), 1000);
    graph.EnsurePairMatrixSize(c.slots);
    graph.param_pair_inlier_num_min = 15;
    graph.pair_matrix.at(0, 1)->ResetGeometry();
    for (const std::vector<int>& p : c.pairs) {
      TwoViewMatcher*& m = graph.pair_matrix.at(p[0], p[1]);
      if (!m) m = new TwoViewMatcher(*graph.image_list[p[0]], *graph.image_list[p[1]]);
      m->NF = p[2];
    }
    std::vector<int> mask = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    std::vector<int> sizes = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(graph.GetCutMaskGreedy(mask, sizes), static_cast<int>(c.sizes.size()));
    EXPECT_EQ(mask, c.mask);
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST_F(MatchGraph, ParentPartitionJoinsStrongestPartnersAndDropsSingles) {
  Slots(7);
  ws.param_pair_inlier_num_min = 15;
  // Trees {0, 1, 2} and {3, 4}; 5 and 6 only weakly linked (single slots).
  Pair(0, 1, 90), Pair(1, 2, 80), Pair(3, 4, 70), Pair(5, 6, 20);
  std::vector<int> mask, sizes;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ws.GetCutMaskParent(mask, sizes, 10), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "partition into 2: 3, 2, \r\n");
  EXPECT_EQ(mask, (std::vector<int>{0, 0, 0, 1, 1, -1, -1}));
  // A strong pair across two small clusters joins them.
  Pair(2, 3, 35);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ws.GetCutMaskParent(mask, sizes, 10), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(mask, (std::vector<int>{0, 0, 0, 0, 0, -1, -1}));
  EXPECT_EQ(sizes, (std::vector<int>{5}));
}

TEST_F(MatchGraph, SeedPartitionWithoutReconstructablePairsIsEmpty) {
  Slots(4);
  Pair(0, 1, 90), Pair(2, 3, 90);  // no two-view reconstruction (NE 0)
  std::vector<int> mask, sizes;
  EXPECT_EQ(ws.GetCutMaskNew(mask, sizes, 8), 0);
  EXPECT_EQ(mask, (std::vector<int>{-1, -1, -1, -1}));
  EXPECT_TRUE(sizes.empty());
}

}  // namespace
