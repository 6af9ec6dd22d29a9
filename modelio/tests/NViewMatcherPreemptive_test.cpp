// Preemptive counts and pair selection on hand-made feature sets, and the
// block plan of blocked matching.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/PhotoFolder.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalConfig.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewMatcher.h"
#include "modelio/MatchBlockPlan.h"

using korv_test::PhotoFolder;

namespace {

std::string Captured(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// ---- Block plan

struct PlanRow {
  MatchBlockStep::Kind kind;
  int counter, boundary;
  long a0, a1, b0, b1, load_begin, load_end;
  int first_slot, match;
};

void ExpectPlan(const MatchBlockPlan& plan, const std::vector<PlanRow>& rows) {
  ASSERT_EQ(plan.steps.size(), rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(k);
    const MatchBlockStep& s = plan.steps[k];
    const PlanRow& r = rows[k];
    EXPECT_EQ(s.kind, r.kind);
    EXPECT_EQ(s.counter, r.counter);
    EXPECT_EQ(s.boundary, r.boundary);
    EXPECT_EQ((std::vector<long>{s.a0, s.a1, s.b0, s.b1}), (std::vector<long>{r.a0, r.a1, r.b0, r.b1}));
    EXPECT_EQ(s.load_begin, r.load_begin);
    EXPECT_EQ(s.load_end, r.load_end);
    EXPECT_EQ(s.first_slot, r.first_slot);
    EXPECT_EQ(s.match, r.match);
  }
}

const MatchBlockStep::Kind kSkipped = MatchBlockStep::kSkippedPass;
const MatchBlockStep::Kind kStart = MatchBlockStep::kPassStart;
const MatchBlockStep::Kind kFurther = MatchBlockStep::kFurtherBlock;

TEST(MatchBlockPlan, ThreeBlocksOf84ForTwoHundredFiftyPhotos) {
  const MatchBlockPlan plan = GetMatchBlockPlan(250, 100, 0);
  EXPECT_EQ(plan.blocks, 3);
  EXPECT_EQ(plan.block_size, 84);
  ExpectPlan(plan, {
                       {kStart, 1, -1, 0, 168, 0, 168, 0, 168, 0, 1},
                       {kFurther, 2, -1, 0, 84, 168, 250, 168, 250, 84, 1},
                       {kStart, 3, 84, 84, 250, 84, 250, 84, 250, 0, 1},
                   });
}

TEST(MatchBlockPlan, SkippedBlockPairsLoadNothingTheyDoNotNeed) {
  // Skip 1 leaves out (block 0, block 1): block 0 alone first, then block 2.
  ExpectPlan(GetMatchBlockPlan(250, 100, 1), {
                                                 {kStart, 1, -1, 0, 168, 0, 168, 0, 84, 0, 0},
                                                 {kFurther, 2, -1, 0, 84, 168, 250, 168, 250, 84, 1},
                                                 {kStart, 3, 84, 84, 250, 84, 250, 84, 250, 0, 1},
                                             });
  // Skip 2 covers the whole first pass.
  ExpectPlan(GetMatchBlockPlan(250, 100, 2), {
                                                 {kSkipped, 2, -1, 0, 0, 0, 0, 0, 0, 0, 0},
                                                 {kStart, 3, 84, 84, 250, 84, 250, 84, 250, 0, 1},
                                             });
  ExpectPlan(GetMatchBlockPlan(250, 100, 5), {
                                                 {kSkipped, 2, -1, 0, 0, 0, 0, 0, 0, 0, 0},
                                                 {kSkipped, 3, -1, 84, 84, 84, 84, 0, 0, 0, 0},
                                             });
}

TEST(MatchBlockPlan, ShortListIsOneBlockAndNoSizeIsNoPlan) {
  ExpectPlan(GetMatchBlockPlan(5, 10, 0), {{kStart, 1, -1, 0, 5, 0, 5, 0, 5, 0, 1}});
  EXPECT_TRUE(GetMatchBlockPlan(0, 10, 0).steps.empty());
  EXPECT_TRUE(GetMatchBlockPlan(5, 0, 0).steps.empty());
}

// Plays the plan the way the matching sees it: the photos held, their
// slots, and the pairs a block boundary lets through. Every pair of the
// list must come up, and the workspace never holds more than two blocks.
TEST(MatchBlockPlan, EveryPairComesUpWithAtMostTwoBlocksHeld) {
  const std::pair<long, int> sizes[] = {{250, 100}, {10, 3}, {7, 7}, {1, 5}, {9, 2}, {30, 1}, {101, 50}};
  for (auto [n, requested] : sizes) {
    SCOPED_TRACE(std::to_string(n) + " photos, blocks of " + std::to_string(requested));
    const MatchBlockPlan plan = GetMatchBlockPlan(n, requested, 0);
    const long S = plan.block_size;
    std::set<std::pair<long, long>> matched;
    std::vector<std::pair<long, int>> held;  // list index, slot
    for (const MatchBlockStep& step : plan.steps) {
      if (step.kind == kStart) held.clear();
      if (step.kind == kFurther) {
        held.erase(std::remove_if(held.begin(), held.end(), [&](auto& h) { return h.second >= S; }), held.end());
      }
      for (long x = step.load_begin; x < step.load_end; ++x)
        held.emplace_back(x, step.first_slot + static_cast<int>(x - step.load_begin));
      EXPECT_LE(static_cast<long>(held.size()), 2 * S);
      if (!step.match) continue;
      for (auto& [p, sp] : held) {
        for (auto& [q, sq] : held) {
          if (sp >= sq) continue;
          if (step.boundary > 0 && !(sp < step.boundary && step.boundary <= sq)) continue;
          matched.emplace(std::min(p, q), std::max(p, q));
        }
      }
    }
    EXPECT_EQ(static_cast<long>(matched.size()), n * (n - 1) / 2);
  }
}

// ---- Workspaces of hand-made feature sets

// A feature's descriptor of code c (< 32): four bytes of 255 in a place of
// their own, so equal codes match exactly and different codes not at all.
class PreemptiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_sub_ = GlobalConfig::param_siftmatch_sub;
    saved_fmax_ = GlobalConfig::param_siftmatch_fmax;
    saved_cores_ = GlobalConfig::param_compute_core_num;
    GlobalConfig::param_siftmatch_sub = 10;
    GlobalConfig::param_siftmatch_fmax = 8192;
    ws.param_preemptive_min = 4;
  }
  void TearDown() override {
    GlobalConfig::param_siftmatch_sub = saved_sub_;
    GlobalConfig::param_siftmatch_fmax = saved_fmax_;
    GlobalConfig::param_compute_core_num = saved_cores_;
  }

  // Writes the photo and its feature file; returns the photo's path.
  std::string MakeCoded(const std::string& title, const std::vector<int>& codes) {
    const int n = static_cast<int>(codes.size());
    const std::string jpg = photos.MakePhoto(title, n);
    FeatureData data;
    data.ResizeFeatureData(n, 5);
    for (int f = 0; f < n; ++f) {
      float* row = (*data.locations)[f];
      row[0] = 0.5f + f, row[1] = 0.5f, row[2] = 0, row[3] = 2, row[4] = 0;
      std::fill((*data.descriptors)[f], (*data.descriptors)[f] + 128, 0);
      for (int k = 0; k < 4; ++k) (*data.descriptors)[f][(codes[f] * 4 + k) % 128] = 255;
    }
    const std::string sift = jpg.substr(0, jpg.size() - 3) + "sift";
    EXPECT_EQ(data.saveSIFTB2(sift.c_str()), 0);
    return jpg;
  }
  void AddCoded(const std::string& title, const std::vector<int>& codes) {
    const std::string jpg = MakeCoded(title, codes);
    const std::string sift = jpg.substr(0, jpg.size() - 3) + "sift";
    ws.match_records_off = 1;
    ws.AddNewImage(jpg.c_str(), sift.c_str(), 1);
    ws.match_records_off = 0;
  }
  static std::vector<int> Codes(int from, int to) {
    std::vector<int> v;
    for (int c = from; c < to; ++c) v.push_back(c);
    return v;
  }
  // Slots C = 0, A = 1, B = 2, D = 3. A and B share all twenty codes, C
  // shares two leading codes with them, and D holds A's codes 10..19 only
  // after its own ten leading codes.
  void AddFourPhotos() {
    std::vector<int> c = {0, 1};
    for (int k = 20; k < 28; ++k) c.push_back(k);
    std::vector<int> d = {28, 29, 30, 31};
    for (int k = 10; k < 20; ++k) d.push_back(k);
    AddCoded("c", c);
    AddCoded("a", Codes(0, 20));
    AddCoded("b", Codes(0, 20));
    AddCoded("d", d);
    ws.pair_matrix.at(0, 1)->ResetGeometry();
  }
  TwoViewMatcher* Record(int i, int j) {
    TwoViewMatcher*& m = ws.pair_matrix.at(i, j);
    if (!m) m = new TwoViewMatcher(*ws.image_list[i], *ws.image_list[j]);
    return m;
  }
  // Every pair of the four slots, column by column.
  static void AllPairs(std::vector<int>& first, std::vector<int>& second) {
    first = {0, 0, 1, 0, 1, 2};
    second = {1, 2, 2, 3, 3, 3};
  }
  std::vector<int> Counts() {
    std::vector<int> np;
    for (int j = 1; j < 4; ++j)
      for (int i = 0; i < j; ++i) np.push_back(ws.GetMatcher(i, j) ? ws.GetMatcher(i, j)->NP : -99);
    return np;
  }

  PhotoFolder photos;
  NViewMatcher ws;
  int saved_sub_ = 0, saved_fmax_ = 0, saved_cores_ = 0;
};

TEST_F(PreemptiveTest, CountsComeFromLeadingDescriptorsAndSelectPairsAboveTheMinimum) {
  AddFourPhotos();
  ASSERT_EQ(ws.image_count(), 4);
  Record(1, 2)->NM = 5;  // matched before: mode 0 leaves it alone
  Record(0, 3)->NP = 7;  // already above the minimum: never recomputed
  std::vector<int> first, second;
  AllPairs(first, second);
  GlobalConfig::param_compute_core_num = 1;
  const std::string log = Captured([&] { ws.ComputePreemptiveMatch(first, second, 0); });
  EXPECT_NE(log.find("Preemptive matching mode is enabled"), std::string::npos);
  EXPECT_NE(log.find("Filtering pairs to reduce computation cost\r\n"), std::string::npos);
  EXPECT_EQ(first, (std::vector<int>{0}));
  EXPECT_EQ(second, (std::vector<int>{3}));
  // (0,1) (0,2) (1,2) (0,3) (1,3) (2,3): D's codes shared with A and B lie
  // beyond its leading ten, so they count nothing.
  EXPECT_EQ(Counts(), (std::vector<int>{2, 2, 0, 7, 0, 0}));

  // Mode 1 recomputes every pair below the minimum, on several threads.
  AllPairs(first, second);
  GlobalConfig::param_compute_core_num = 4;
  Captured([&] { ws.ComputePreemptiveMatch(first, second, 1); });
  EXPECT_EQ(first, (std::vector<int>{1, 0}));
  EXPECT_EQ(second, (std::vector<int>{2, 3}));
  EXPECT_EQ(Counts(), (std::vector<int>{2, 2, 10, 7, 0, 0}));
  for (const BasicImage* photo : ws.image_list) {
    EXPECT_EQ(photo->preemptive_descriptors, nullptr);
    EXPECT_NE(photo->descriptors, nullptr);  // the full set stays loaded
  }
}

TEST_F(PreemptiveTest, RecomputedCountsDecideWhichPairsAreDiscarded) {
  AddFourPhotos();
  Record(1, 2)->NF = 20;  // A-B
  Record(1, 3)->NF = 20;  // A-D
  Record(0, 2)->NF = 5;   // weak: not recomputed
  Record(0, 2)->NP = 3;
  std::string log = Captured([&] { ws.ComputePreemption(1); });
  EXPECT_NE(log.find(" second used on PM at speed of "), std::string::npos);
  EXPECT_EQ(GlobalConfig::param_siftmatch_fmax, 8192);
  EXPECT_EQ(ws.GetMatcher(1, 2)->NP, 10);
  EXPECT_EQ(ws.GetMatcher(1, 3)->NP, 0);
  EXPECT_EQ(ws.GetMatcher(0, 2)->NP, 3);
  // Read under the trial's cap, so they are not kept as the photos' sets.
  for (const BasicImage* photo : ws.image_list) EXPECT_EQ(photo->descriptors, nullptr);

  ws.GetMatcher(1, 2)->NP = 0;  // stale: the discard recomputes it first and keeps the pair
  ws.discard_low_pairs = 1;
  log = Captured([&] { ws.DiscardFeatureMatches(); });
  EXPECT_NE(log.find("0+2 (0MB) matching records are discarded\r\n"), std::string::npos) << log;
  // One recomputation: each costs a pass over the descriptors of every pair.
  const size_t first_pass = log.find(" second used on PM");
  EXPECT_EQ(log.find(" second used on PM", first_pass + 1), std::string::npos) << log;
  EXPECT_NE(ws.GetMatcher(1, 2), nullptr);
  EXPECT_EQ(ws.GetMatcher(1, 3), nullptr);
  EXPECT_EQ(ws.GetMatcher(0, 2), nullptr);
  EXPECT_EQ(ws.discard_low_pairs, 0);
}

TEST_F(PreemptiveTest, SortedLinksStrongestFirstEqualCountsInMatrixOrder) {
  AddFourPhotos();
  Record(0, 2)->NF = 30;
  Record(1, 2)->NF = 50;
  Record(0, 3)->NF = 30;
  Record(2, 3)->NF = 10;
  std::vector<int> first, second, counts;
  ws.GetSortedLinks(first, second, counts, 15);
  EXPECT_EQ(first, (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(second, (std::vector<int>{2, 2, 3}));
  EXPECT_EQ(counts, (std::vector<int>{50, 30, 30}));
  first.clear(), second.clear(), counts.clear();
  ws.GetSortedLinks(first, second, counts, 51);
  EXPECT_TRUE(first.empty() && second.empty() && counts.empty());
}

TEST_F(PreemptiveTest, SubsetMatchFilesHoldOnlyTheRecordsOfTheWorkspacesPhotos) {
  std::vector<std::string> stems;
  for (int k = 0; k < 3; ++k) {
    const std::string jpg = photos.MakePhoto("s" + std::to_string(k), 12);
    stems.push_back(jpg.substr(0, jpg.size() - 4));
  }
  Points<int> matches(3, 2);
  for (int k = 0; k < 3; ++k) matches[0][k] = matches[1][k] = k;
  MatchFile::WritePMatch(stems[0].c_str(), stems[1].c_str(), 12, 12, 3, matches);
  MatchFile::WritePMatch(stems[0].c_str(), stems[2].c_str(), 12, 12, 3, matches);
  ws.match_records_off = 1;
  for (int k = 0; k < 2; ++k) ws.AddNewImage((stems[k] + ".jpg").c_str(), (stems[k] + ".sift").c_str(), 1);

  EXPECT_EQ(Captured([&] { ws.SaveSubsetMatchFile(); }), "..");
  MatchFile subset(stems[0].c_str(), 2);
  EXPECT_GT(subset.HaveMatchRecord(stems[1].c_str()), 0);
  EXPECT_EQ(subset.HaveMatchRecord(stems[2].c_str()), 0);
  MatchFile full(stems[0].c_str(), 0);
  EXPECT_GT(full.HaveMatchRecord(stems[2].c_str()), 0);
}

// ---- Blocked matching on photos

TEST_F(PreemptiveTest, BlockedMatchingWalksThePlanAndRestoresItsSettings) {
  std::vector<std::string> paths;
  for (int k = 0; k < 7; ++k) paths.push_back(photos.MakePhoto("b" + std::to_string(k), 12));
  ws.param_match_block_size = 3;
  ws.param_less_visualization_data = 0;
  ws.match_records_off = 1;
  const std::string log = Captured([&] { ws.ComputeBlockedMatch(paths, 0, 0); });
  const char* expected[] = {
      "7 images in current workspace\r\n",
      "Matching images with blocksize = 3\r\n",
      "Matching with blocksize = 3\r\n",
      "Actual block size = 3, 3 blocks.\r\n",
      "Matching block 1: [0-6] to [0-6]\r\n",
      "Adding 6 images to workspace...",
      " matching records are loaded\r\n",
      "Matching block 2: [0-3] to [6-7]\r\n",
      "Adding 1 images to workspace...",
      " matching records are loaded\r\n",
      "Matching block 3: [3-7] to [3-7]\r\n",
      "Adding 4 images to workspace...",
  };
  size_t at = 0;
  for (const char* line : expected) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found + 1;
  }
  EXPECT_EQ(log.find("Skipping"), std::string::npos);
  EXPECT_EQ(log.find("Matching block 4"), std::string::npos);
  EXPECT_EQ(ws.block_boundary, -1);
  EXPECT_EQ(ws.param_less_visualization_data, 0);
  EXPECT_EQ(ws.match_records_off, 0);
  EXPECT_EQ(GlobalConfig::param_print_match_stat, 1);
  // The last pass's blocks remain, named by their place in the list.
  ASSERT_EQ(ws.image_count(), 4);
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(std::string(ws.image_list[s]->title), "b" + std::to_string(3 + s));
    EXPECT_EQ(ws.image_list[s]->index, 3 + s);
  }

  ws.param_match_block_size = 0;
  EXPECT_EQ(Captured([&] { ws.ComputeBlockedMatch(paths, 0, 0); }), "");

  // Skipping what an earlier run matched: only a skip of every pair warns.
  ws.param_match_block_size = 3;
  const struct {
    int skip;
    bool warned;
  } skips[] = {{2, false}, {3, true}, {2147483647, true}};
  for (const auto& k : skips) {
    SCOPED_TRACE(k.skip);
    const std::string skipped = Captured([&] { ws.ComputeBlockedMatch(paths, 0, k.skip); });
    EXPECT_EQ(skipped.find("WARNING: skipping " + std::to_string(k.skip) + " of the 3 block pairs leaves none to "
                           "match\r\n") != std::string::npos,
              k.warned)
        << skipped;
  }
}

// Blocked matching takes the workspace's photos back by their names on
// disk: a path with a blank must not be lost on the way.
TEST_F(PreemptiveTest, BlockedMatchingKeepsPhotosWhosePathHoldsABlank) {
  std::vector<std::string> paths;
  for (int k = 0; k < 4; ++k) paths.push_back(photos.MakePhoto("s" + std::to_string(k), 12, "a folder"));
  ws.param_less_visualization_data = 0;
  Captured([&] { ws.AddMultiplePhoto(paths, 0); });
  ASSERT_EQ(ws.image_count(), 4);
  std::vector<std::string> listed;
  ws.GetPhotoFileList(listed);
  ASSERT_EQ(listed.size(), 4u);
  ws.param_match_block_size = 3;
  const std::string log = Captured([&] {
    ws.ComputeBlockedMatch(listed, 0, 0);
    ws.AddMultiplePhoto(listed, 0);
  });
  EXPECT_EQ(log.find("do not exist"), std::string::npos) << log;
  ASSERT_EQ(ws.image_count(), 4) << log;
  std::set<std::string> titles;
  for (int s = 0; s < 4; ++s) titles.insert(ws.image_list[s]->title);
  EXPECT_EQ(titles, (std::set<std::string>{"s0", "s1", "s2", "s3"}));
}

// Small blocks ask for a cross count of S * S / 50 = 0, which no block pair
// could stay below, so nothing was ever matched.
TEST_F(PreemptiveTest, SmallBlocksAreMatchedAcrossEveryBlockPair) {
  std::vector<std::string> paths;
  for (int k = 0; k < 7; ++k) paths.push_back(MakeCoded("m" + std::to_string(k), Codes(0, 20)));
  ws.param_match_block_size = 3;
  GlobalConfig::param_compute_core_num = 1;
  Captured([&] { ws.ComputeBlockedMatch(paths, 0, 0); });
  // Blocks [0-3), [3-6), [6-7): pairs inside blocks 0 and 1, and across each block pair.
  const std::pair<int, int> pairs[] = {{0, 1}, {0, 4}, {2, 6}, {3, 6}, {4, 5}};
  for (auto [a, b] : pairs) {
    SCOPED_TRACE(std::to_string(a) + "-" + std::to_string(b));
    const std::string stem_a = paths[a].substr(0, paths[a].size() - 4);
    const std::string stem_b = paths[b].substr(0, paths[b].size() - 4);
    MatchFile file(stem_a.c_str(), 0);
    EXPECT_GT(file.HaveMatchRecord(stem_b.c_str()), 0);
  }
}

}  // namespace
