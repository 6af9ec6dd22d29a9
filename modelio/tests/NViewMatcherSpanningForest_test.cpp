#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"

namespace {

using Link = MaximumSpanningForest::Link;
using PairSet = std::set<std::pair<int, int>>;

// A workspace of camera-only photos named by the caller and hand-made pair
// records.
class MatchGraph {
 public:
  explicit MatchGraph(const std::vector<std::string>& names, int m = 15) {
    ws.param_pair_inlier_num_min = m;
    ws.top_match_count = 15;
    ws.sequence_window = 0;
    for (const std::string& name : names) ws.AddNullImage(name.c_str(), 1000);
    ws.EnsurePairMatrixSize(ws.image_count());
  }
  explicit MatchGraph(int n, int m = 15) : MatchGraph(Names(n), m) {}

  static std::vector<std::string> Names(int n) {
    std::vector<std::string> names;
    for (int k = 0; k < n; ++k) names.push_back("p" + std::to_string(k));
    return names;
  }

  TwoViewMatcher* Pair(int i, int j, int nf, int nh = 0, int nh2 = 0) {
    const int a = std::min(i, j), b = std::max(i, j);
    TwoViewMatcher*& entry = ws.pair_matrix.at(a, b);
    if (!entry) entry = new TwoViewMatcher(*ws.image_list[a], *ws.image_list[b]);
    entry->NF = nf;
    entry->NH = nh;
    entry->NH2 = nh2;
    return entry;
  }

  PairSet Marked() const {
    PairSet out;
    for (int j = 1; j < ws.image_count(); ++j)
      for (int i = 0; i < j; ++i)
        if (const TwoViewMatcher* p = ws.pair_matrix.at(i, j); p && p->NP) out.insert({i, j});
    return out;
  }

  PairSet LinkPairs() {
    std::vector<Link> links;
    ws.GetPairMatchLinks(links);
    const int n = ws.image_count();
    PairSet out;
    for (const Link& l : links) out.insert({l.second % n, l.second / n});
    return out;
  }

  NViewMatcher ws;
};

// Links of equal strength over (i, j) pairs of n slots.
std::vector<Link> EqualLinks(int n, const std::vector<std::pair<int, int>>& pairs, int nf = 40) {
  std::vector<Link> links;
  for (const auto& p : pairs) {
    const int i = std::min(p.first, p.second), j = std::max(p.first, p.second);
    links.emplace_back(static_cast<unsigned short>(-nf), j * n + i);
  }
  return links;
}

PairSet Edges(const MaximumSpanningForest& forest) {
  PairSet out;
  for (int i = 0; i < forest.adjacency.height; ++i)
    for (int j = i + 1; j < forest.adjacency.width; ++j) {
      EXPECT_EQ(forest.adjacency[i][j], forest.adjacency[j][i]);
      if (forest.adjacency[i][j]) out.insert({i, j});
    }
  return out;
}

TEST(LinkTest, NeedsMinimumInliersAndHomographySupportBelowThreeTimesTheMinimum) {
  struct Case {
    int nf, nh, nh2, m, linked;
  } cases[] = {
      {45, 0, 0, 15, 1},    // 3m alone suffices
      {44, 14, 19, 15, 0},  // 3m - 1, NH = m - 1, NH2 = m + 4
      {44, 14, 20, 15, 1},  // NH2 = m + 5
      {44, 15, 0, 15, 1},   // NH = m
      {15, 15, 0, 15, 1},   // NF exactly m
      {14, 99, 99, 15, 0},  // below the minimum
      {-1, 99, 99, 0, 0},   // failed pair
      {0, 99, 99, 0, 0},    // unverified pair, even with m = 0
  };
  MatchGraph g(2);
  for (const Case& c : cases) {
    const TwoViewMatcher* pair = g.Pair(0, 1, c.nf, c.nh, c.nh2);
    EXPECT_EQ(NViewMatcher::IsLinkedPair(pair, c.m), c.linked) << c.nf << " " << c.nh << " " << c.nh2;
  }
  EXPECT_EQ(NViewMatcher::IsLinkedPair(nullptr, 15), 0);
}

TEST(TopMatches, EachPhotoMarksItsStrongestPartnersAndTiesKeepTheEarlierSlot) {
  // Photo 1's partners: 3 (50), 5 (40), 7 (40). Whether (1, 7) is marked
  // depends on photo 7's own two strongest pairs.
  for (int seven_strong : {2, 1}) {
    MatchGraph g(8);
    g.ws.top_match_count = 2;
    g.Pair(1, 3, 50);
    g.Pair(1, 5, 40);
    g.Pair(1, 7, 40);
    g.Pair(2, 7, 60);
    g.Pair(4, 7, 45 - 10 * (2 - seven_strong));  // 45 outranks (1, 7); 35 does not
    g.Pair(0, 6, 14);                             // below m: never marked
    g.Pair(0, 4, -1);
    TwoViewMatcher* preemptive = g.Pair(3, 6, 0);
    preemptive->NP = 37;  // a preemptive count is cleared, not kept as a mark
    g.ws.MarkTopImageMatches();
    PairSet expected = {{1, 3}, {1, 5}, {2, 7}, {4, 7}};
    if (seven_strong == 1) expected.insert({1, 7});
    EXPECT_EQ(g.Marked(), expected) << seven_strong;
  }
}

TEST(TopMatches, ACountBeyondThePhotosMarksEveryPartner) {
  MatchGraph g(3);
  g.ws.top_match_count = std::numeric_limits<int>::max();  // as "nv top 2147483647" sets it
  g.Pair(0, 1, 50);
  g.Pair(0, 2, 40);
  g.Pair(1, 2, 14);  // below m
  g.ws.MarkTopImageMatches();
  EXPECT_EQ(g.Marked(), (PairSet{{0, 1}, {0, 2}}));
}

TEST(TopMatches, NoMarksWithoutTopCountAndEveryLinkedPairBecomesALink) {
  MatchGraph g(4);
  g.ws.top_match_count = 0;
  g.ws.sequence_window = 3;  // not applied either
  g.Pair(0, 1, 100);
  g.Pair(0, 2, 20, 15);   // linked through NH
  g.Pair(1, 2, 20);       // not linked: below 3m without homography support
  g.Pair(2, 3, 45)->NP = 5;
  EXPECT_EQ(g.LinkPairs(), (PairSet{{0, 1}, {0, 2}, {2, 3}}));
  EXPECT_TRUE(g.Marked().empty());

  // With marking on, an unmarked linked pair is no link.
  g.ws.top_match_count = 1;
  g.ws.sequence_window = 0;
  EXPECT_EQ(g.LinkPairs(), (PairSet{{0, 1}, {2, 3}}));
}

TEST(TopMatches, SequenceWindowMarksSuccessorsInTitleOrder) {
  // Title order: a (1), b (2), c (0), d (3). The strongest pairs (0, 2) and
  // (1, 3) are marked by top 1; (0, 3) is below the minimum.
  struct Case {
    int window;
    PairSet marked;
  } cases[] = {
      {0, {{0, 2}, {1, 3}}},
      {1, {{0, 2}, {1, 3}, {1, 2}}},
      {2, {{0, 2}, {1, 3}, {1, 2}, {0, 1}, {2, 3}}},
  };
  for (const Case& c : cases) {
    MatchGraph g({"c", "a", "b", "d"});
    g.ws.top_match_count = 1;
    g.ws.sequence_window = c.window;
    g.Pair(0, 2, 90);
    g.Pair(1, 3, 80);
    g.Pair(0, 1, 20);
    g.Pair(1, 2, 20);
    g.Pair(2, 3, 20);
    g.Pair(0, 3, 14);
    g.ws.MarkTopImageMatches();
    EXPECT_EQ(g.Marked(), c.marked) << c.window;
  }
}

TEST(SpanningForest, EqualCountsGoInPairCodeOrder) {
  // (2, 3) has code 20 and (0, 5) code 30 over six slots.
  MaximumSpanningForest forest;
  std::vector<Link> links = EqualLinks(6, {{0, 5}, {2, 3}});
  links.emplace_back(static_cast<unsigned short>(-41), 1 * 6 + 0);
  ASSERT_EQ(forest.ComputeSpanningForest(6, links), 6);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].second, 6);
  EXPECT_EQ(links[1].second, 20);
  EXPECT_EQ(links[2].second, 30);
}

TEST(SpanningForest, RingOfFiveDropsTheLastEqualLinkAndMeasuresHops) {
  // Slot 5 has no link at all.
  const int n = 6;
  MaximumSpanningForest forest;
  std::vector<Link> links = EqualLinks(n, {{0, 4}, {1, 4}, {1, 2}, {2, 3}, {0, 3}});
  ASSERT_EQ(forest.ComputeSpanningForest(n, links), n);
  EXPECT_EQ(Edges(forest), (PairSet{{0, 4}, {1, 2}, {2, 3}, {0, 3}}));
  EXPECT_EQ(forest.component_id, (std::vector<int>{0, 0, 0, 0, 0, -1}));
  EXPECT_EQ(forest.component_size, (std::vector<int>{5, 0}));

  // The forest path is 4 - 0 - 3 - 2 - 1.
  const int order[] = {4, 0, 3, 2, 1};
  for (int a = 0; a < 5; ++a)
    for (int b = 0; b < 5; ++b)
      EXPECT_EQ(forest.hop_distance[order[a]][order[b]], std::abs(a - b)) << order[a] << " " << order[b];
  EXPECT_EQ(forest.hop_distance[5][5], 0);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(forest.hop_distance[5][k], n);
    EXPECT_EQ(forest.hop_distance[k][5], n);
  }
}

TEST(SpanningForest, MergingTreesKeepsNumbersDense) {
  // Trees 0..3 from (0,1) (2,3) (4,5) (6,7); then (1,5) joins trees 0 and 2,
  // and the former tree 3 becomes tree 2.
  const int n = 8;
  std::vector<Link> links;
  const int pairs[][3] = {{0, 1, 100}, {2, 3, 90}, {4, 5, 80}, {6, 7, 70}, {1, 5, 60}};
  for (const auto& p : pairs) links.emplace_back(static_cast<unsigned short>(-p[2]), p[1] * n + p[0]);
  MaximumSpanningForest forest;
  ASSERT_EQ(forest.ComputeSpanningForest(n, links), n);
  EXPECT_EQ(forest.component_id, (std::vector<int>{0, 0, 1, 1, 0, 0, 2, 2}));
  EXPECT_EQ(forest.component_size, (std::vector<int>{4, 2, 2, 0}));
  EXPECT_EQ(forest.hop_distance[0][4], 3);
  EXPECT_EQ(forest.hop_distance[0][2], n);
}

TEST(SpanningForest, EmptyListKeepsTheForestAndARebuildClearsOldEdges) {
  const int n = 5;
  MaximumSpanningForest forest;
  std::vector<Link> ring = EqualLinks(n, {{0, 4}, {1, 4}, {1, 2}, {2, 3}, {0, 3}});
  ASSERT_EQ(forest.ComputeSpanningForest(n, ring), n);
  const PairSet before = Edges(forest);

  std::vector<Link> none;
  EXPECT_EQ(forest.ComputeSpanningForest(n, none), 0);
  EXPECT_EQ(Edges(forest), before);
  EXPECT_EQ(forest.component_size, (std::vector<int>{5, 0}));

  // Same size again: storage is reused, but nothing of the ring survives.
  std::vector<Link> one = EqualLinks(n, {{1, 3}});
  ASSERT_EQ(forest.ComputeSpanningForest(n, one), n);
  EXPECT_EQ(Edges(forest), (PairSet{{1, 3}}));
  EXPECT_EQ(forest.component_id, (std::vector<int>{-1, 0, -1, 0, -1}));
  EXPECT_EQ(forest.hop_distance[0][4], n);
  EXPECT_EQ(forest.hop_distance[1][3], 1);
}

TEST(SpanningForest, UpdateRunsWhenThePhotoCountChangesOrWhenForced) {
  MatchGraph g(4);
  g.Pair(0, 1, 100);
  g.Pair(2, 3, 90);
  EXPECT_EQ(g.ws.spanning_forest.adjacency.width, 0);
  g.ws.UpdateSpaningForest(0);
  EXPECT_EQ(g.ws.valid_image_count, 4);
  EXPECT_EQ(Edges(g.ws.spanning_forest), (PairSet{{0, 1}, {2, 3}}));

  // A new match alone does not reach the forest until forced.
  g.Pair(1, 2, 80);
  g.ws.UpdateSpaningForest(0);
  EXPECT_EQ(Edges(g.ws.spanning_forest), (PairSet{{0, 1}, {2, 3}}));
  g.ws.UpdateSpaningForest(1);
  EXPECT_EQ(Edges(g.ws.spanning_forest), (PairSet{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(g.ws.spanning_forest.component_size, (std::vector<int>{4, 0}));

  // One more photo changes the count.
  g.ws.AddNullImage("p4", 1000);
  g.ws.EnsurePairMatrixSize(g.ws.image_count());
  g.Pair(3, 4, 70);
  g.ws.UpdateSpaningForest(0);
  EXPECT_EQ(g.ws.valid_image_count, 5);
  EXPECT_EQ(g.ws.spanning_forest.hop_distance[0][4], 4);
}

TEST(SpanningForest, UpdateOnAWorkspaceWithoutPhotosDoesNothing) {
  NViewMatcher ws;
  ws.UpdateSpaningForest(1);
  EXPECT_EQ(ws.valid_image_count, 0);
  EXPECT_EQ(ws.spanning_forest.adjacency.width, 0);
  EXPECT_TRUE(ws.spanning_forest.component_id.empty());
}

}  // namespace
