/*
 * Tests grid layouts of a maximum spanning forest over photo slots. LayoutForestTree lays out one
 * tree with the path between two chosen slots along row 0 and the other branches below it.
 * LayoutSpanningForest puts the trees of a whole forest side by side. FindLayoutOfMST builds the
 * forest from a workspace's pair records first. Example trees pin exact grids, and a seeded run
 * checks invariants on random forests. Cells below zero, down to -4, hold no slot.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"
#include "views/math/ForestLayout.h"
#include "views/math/tests/LayoutWorkspace.h"

namespace {

typedef std::vector<std::pair<int, int>> Edges;
typedef std::vector<std::vector<int>> Rows;

// A forest over n slots whose edges are exactly the given ones (equal
// weights, so Kruskal keeps every edge of an acyclic set).
void MakeForest(MaximumSpanningForest& forest, int n, const Edges& edges) {
  std::vector<MaximumSpanningForest::Link> links;
  for (const auto& e : edges) {
    const int i = std::min(e.first, e.second), j = std::max(e.first, e.second);
    // The key packs the pair as j * n + i with the smaller slot in i. Every link gets the same
    // weight, so none is preferred.
    links.emplace_back(static_cast<unsigned short>(-40), j * n + i);
  }
  // ComputeSpanningForest is expected to return n when it succeeds.
  ASSERT_EQ(forest.ComputeSpanningForest(n, links), n);
}

// Copies the grid row by row, width cells each, into plain vectors.
Rows ToRows(const Points<int>& grid) {
  Rows rows(grid.height);
  for (int r = 0; r < grid.height; ++r) rows[r].assign(grid[r], grid[r] + grid.width);
  return rows;
}

// Renders the rows as text, so a failed comparison prints both grids in full.
std::string Show(const Rows& rows) {
  std::string out;
  for (const auto& row : rows) {
    out += "(";
    for (size_t k = 0; k < row.size(); ++k) out += (k ? ", " : "") + std::to_string(row[k]);
    out += ")\n";
  }
  return out;
}

TEST(ForestTreeLayout, ExampleTreesGiveTheirRows) {
  struct Case {
    const char* what;
    int n;
    Edges edges;
    int a, b, d;
    Rows rows;
  } cases[] = {
      {"branches at one photo hang below it", 6, {{0, 1}, {1, 2}, {2, 3}, {1, 4}, {1, 5}}, 0, 3, 3,
       {{0, 1, 2, 3}, {-1, -3, 4, -1}, {-1, -3, 5, -1}}},
      {"a branch folds into its parent's column", 7, {{0, 1}, {0, 2}, {2, 3}, {0, 4}, {2, 5}, {2, 6}}, 1, 3, 3,
       {{1, 0, 2, 3}, {-1, -2, -3, 5}, {-1, 4, -3, 6}}},
      {"two branches share a row", 7, {{0, 1}, {0, 2}, {2, 3}, {1, 4}, {1, 5}, {2, 6}}, 3, 4, 4,
       {{3, 2, 0, 1, 4}, {-1, -3, 6, -3, 5}}},
      {"long connectors wrap to column 0 under a wire", 11,
       {{0, 1}, {1, 2}, {1, 3}, {1, 4}, {4, 5}, {4, 6}, {4, 7}, {6, 8}, {6, 9}, {6, 10}}, 0, 8, 4,
       {{0, 1, 4, 6, 8}, {-1, -2, -2, -3, 9}, {-4, -4, -2, -3, 10}, {-3, 3, -3, 7, -1}, {-3, 2, -3, 5, -1}}},
      {"a path is one row from a to b", 5, {{3, 0}, {0, 4}, {4, 1}, {1, 2}}, 3, 2, 4, {{3, 0, 4, 1, 2}}},
      {"a single edge", 4, {{1, 3}}, 1, 3, 1, {{1, 3}}},
  };
  for (const Case& c : cases) {
    MaximumSpanningForest forest;
    MakeForest(forest, c.n, c.edges);
    // Starts at 2 x 2 to show that the call replaces both the size and the contents.
    Points<int> grid(2, 2);  // replaced whatever its size
    ASSERT_EQ(LayoutForestTree(forest, c.a, c.b, c.d, grid), 1) << c.what;
    EXPECT_EQ(Show(ToRows(grid)), Show(c.rows)) << c.what;
  }
}

TEST(ForestTreeLayout, RefusesSlotsOutsideOneTreeAndLeavesTheGrid) {
  MaximumSpanningForest forest;
  MakeForest(forest, 6, {{0, 1}, {1, 2}, {3, 4}});
  Points<int> grid(1, 1);
  grid[0][0] = 77;
  // These are ends in different trees, an isolated slot, a negative slot and slot 6 past n on
  // either side. Each returns 0 and leaves the grid as it was.
  for (auto ab : Edges{{0, 3}, {0, 5}, {-1, 2}, {0, 6}, {6, 0}}) {
    EXPECT_EQ(LayoutForestTree(forest, ab.first, ab.second, 2, grid), 0) << ab.first << " " << ab.second;
    EXPECT_EQ(grid.width, 1);
    EXPECT_EQ(grid[0][0], 77);
  }
  // A forest that was never computed has no tree, so both calls refuse and the grid keeps 77.
  MaximumSpanningForest empty;
  EXPECT_EQ(LayoutForestTree(empty, 0, 1, 1, grid), 0);
  EXPECT_EQ(LayoutSpanningForest(empty, 6, grid), 0);
  EXPECT_EQ(grid[0][0], 77);
}

TEST(SpanningForestLayout, APathIsOneRowFromItsSmallerEnd) {
  MaximumSpanningForest forest;
  MakeForest(forest, 6, {{3, 0}, {0, 4}, {4, 1}, {1, 2}});
  Points<int> grid;
  ASSERT_EQ(LayoutSpanningForest(forest, 6, grid), 1);
  // The path 3-0-4-1-2 has ends 3 and 2, and the row starts from 2.
  EXPECT_EQ(Show(ToRows(grid)), Show({{2, 1, 4, 0, 3}}));
}

TEST(SpanningForestLayout, PlacesTheLongestTreeLeftAndTheOthersTopRight) {
  MaximumSpanningForest forest;
  // Trees: 2-3 (a pair), the path 5-0-4-1 and the isolated slot 6.
  MakeForest(forest, 7, {{2, 3}, {5, 0}, {0, 4}, {4, 1}});
  Points<int> grid;
  ASSERT_EQ(LayoutSpanningForest(forest, 7, grid), 1);
  // The path's smaller end comes first; two empty columns part the trees.
  EXPECT_EQ(Show(ToRows(grid)), Show({{1, 4, 0, 5, -1, -1, 2, 3}}));
}

TEST(SpanningForestLayout, SmallTreesStopOnceTheSideBlockIsTallerThanTheMainGrid) {
  // Main: a path of 6 (6 x 1, larger side 6). Side: a star whose leaves give
  // one row each after the first. Then a path of 3 and a pair, which
  // are dropped once the side block is taller than 6 rows.
  for (int leaves : {7, 8}) {
    Edges edges;
    for (int s = 0; s < 5; ++s) edges.push_back({s, s + 1});
    for (int k = 0; k < leaves; ++k) edges.push_back({10, 11 + k});
    edges.push_back({20, 21});
    edges.push_back({21, 22});
    edges.push_back({23, 24});
    MaximumSpanningForest forest;
    MakeForest(forest, 25, edges);
    Points<int> grid;
    ASSERT_EQ(LayoutSpanningForest(forest, 25, grid), 1);
    const int side_rows = leaves - 1;
    const bool dropped = side_rows > 6;
    std::multiset<int> shown;
    for (int r = 0; r < grid.height; ++r)
      for (int k = 0; k < grid.width; ++k)
        if (grid[r][k] >= 0) shown.insert(grid[r][k]);
    EXPECT_EQ(shown.count(20), dropped ? 0u : 1u) << leaves;
    // The pair comes after the side block has grown past 6 either way.
    EXPECT_EQ(shown.count(23), 0u) << leaves;
    EXPECT_EQ(shown.count(10), 1u);
    // The main path's 6 columns, a 2-column gap, then the side block of width 3.
    EXPECT_EQ(grid.width, 6 + 2 + 3);
    // The side block (width 3) stacks its trees below one empty row each.
    EXPECT_EQ(grid.height, dropped ? side_rows : side_rows + 1 + 1);
  }
}

// ---- Property run over random forests

// xorshift: the same forests on every standard library.
struct Random {
  unsigned long long state;
  // The starting state is always odd, so it is never zero; xorshift maps zero to zero and would
  // then repeat forever.
  explicit Random(unsigned long long seed) : state(seed * 2654435761ULL + 1) {}
  unsigned Next(unsigned bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<unsigned>(state % bound);
  }
};

Edges RandomForest(Random& random, int n) {
  std::vector<int> label(n);
  for (int s = 0; s < n; ++s) label[s] = s;
  // A Fisher-Yates shuffle, so tree shapes do not follow slot numbers.
  for (int s = n - 1; s > 0; --s) std::swap(label[s], label[random.Next(s + 1)]);
  // Between 50 and 99 percent of slots get an edge.
  const unsigned join = 50 + random.Next(50);  // percent of slots joined to the tree so far
  Edges edges;
  for (int s = 1; s < n; ++s) {
    if (random.Next(100) >= join) continue;
    // Mostly near the newest slots, which grows long paths; sometimes anywhere.
    const int parent = random.Next(3) ? s - 1 - static_cast<int>(random.Next(std::min(s, 3))) : random.Next(s);
    edges.push_back({label[s], label[parent]});
  }
  return edges;
}

// Every cell must be at least -4, and each slot of the tree must appear exactly once with no other
// slot. The last row must hold a slot. For a longest path, row 0 must also be exactly d + 1 cells
// from a to b, each cell adjacent in the forest to the one before.
void CheckTreeLayout(const MaximumSpanningForest& forest, const std::vector<int>& tree, int a, int b,
                     bool longest, const Rows& rows) {
  const int d = forest.hop_distance[a][b];
  ASSERT_FALSE(rows.empty());
  std::map<int, int> seen;
  for (const auto& row : rows) {
    for (int v : row) {
      ASSERT_GE(v, -4);
      if (v >= 0) ++seen[v];
    }
  }
  ASSERT_EQ(seen.size(), tree.size()) << (longest ? "longest" : "other") << " a=" << a << " b=" << b;
  for (int s : tree) EXPECT_EQ(seen[s], 1) << "slot " << s;
  EXPECT_TRUE(std::any_of(rows.back().begin(), rows.back().end(), [](int v) { return v >= 0; }));
  if (!longest) return;
  ASSERT_EQ(static_cast<int>(rows[0].size()), d + 1);
  EXPECT_EQ(rows[0][0], a);
  EXPECT_EQ(rows[0][d], b);
  for (int k = 1; k <= d; ++k) {
    ASSERT_GE(rows[0][k], 0);
    EXPECT_EQ(forest.adjacency[rows[0][k - 1]][rows[0][k]], 1) << "column " << k;
  }
}

TEST(ForestLayoutProperties, RandomForestsShowEveryTreeSlotOnceWithItsLongestPathFirst) {
  for (int seed = 0; seed < 500; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Random random(seed);
    // n is between 2 and 40.
    const int n = 2 + random.Next(39);
    const Edges edges = RandomForest(random, n);
    if (edges.empty()) continue;
    MaximumSpanningForest forest;
    MakeForest(forest, n, edges);

    std::vector<char> done(n, 0);
    for (int s = 0; s < n; ++s) {
      // A negative component_id marks a slot that no tree contains; done skips slots whose tree
      // was already checked.
      if (done[s] || forest.component_id[s] < 0) continue;
      std::vector<int> tree;
      for (int u = 0; u < n; ++u)
        if (forest.hop_distance[s][u] < n) {
          tree.push_back(u);
          done[u] = 1;
        }
      // The ends of a longest path, as the forest layout picks them.
      int a = -1, b = -1, best = 0;
      for (int i : tree) {
        for (int k : tree) {
          // The strict comparison keeps the first pair found among equally long paths.
          if (i < k && forest.hop_distance[i][k] > best) {
            best = forest.hop_distance[i][k];
            a = i;
            b = k;
          }
        }
      }
      Points<int> grid;
      ASSERT_EQ(LayoutForestTree(forest, a, b, best, grid), 1);
      CheckTreeLayout(forest, tree, a, b, true, ToRows(grid));
      // Ends that are not a longest path still give a sound grid.
      const int x = tree[random.Next(tree.size())], y = tree[random.Next(tree.size())];
      ASSERT_EQ(LayoutForestTree(forest, x, y, forest.hop_distance[x][y], grid), 1);
      CheckTreeLayout(forest, tree, x, y, false, ToRows(grid));
    }

    Points<int> grid;
    // For the whole forest, every cell lies in -4..n-1 and no slot appears twice. Lone slots and
    // dropped trees may be missing.
    ASSERT_EQ(LayoutSpanningForest(forest, n, grid), 1);
    std::map<int, int> seen;
    for (int r = 0; r < grid.height; ++r) {
      for (int k = 0; k < grid.width; ++k) {
        ASSERT_GE(grid[r][k], -4);
        ASSERT_LT(grid[r][k], n);
        if (grid[r][k] >= 0) {
          EXPECT_EQ(++seen[grid[r][k]], 1);
        }
      }
    }
  }
}

// ---- The workspace form

TEST_F(LayoutWorkspace, WithoutAForestBothOutputsStayAsPassed) {
  AddPhotos(5);
  // NF 10 is below param_pair_inlier_num_min of 15.
  Pair(2, 3, 10);  // below the minimum: no link, no forest
  std::vector<BasicImage*> photos{nullptr};
  Points<int> grid(3, 1);
  grid[0][0] = 9;
  FindLayoutOfMST(ws, photos, grid);
  EXPECT_EQ(photos.size(), 1u);
  EXPECT_EQ(grid.width, 3);
  EXPECT_EQ(grid[0][0], 9);
}

TEST_F(LayoutWorkspace, LaysOutTheForestOverTheSlotList) {
  // Slots 0 and 1 are the placeholders, so the linked photos start at slot 2.
  AddPhotos(7);
  const int first = 2;
  Pair(first + 0, first + 1, 100);
  Pair(first + 1, first + 2, 90);
  Pair(first + 3, first + 4, 80);
  std::vector<BasicImage*> photos;
  Points<int> grid;
  // photos becomes the full image list, and the grid cells hold slot numbers into it.
  FindLayoutOfMST(ws, photos, grid);
  EXPECT_EQ(photos, ws.image_list);
  EXPECT_EQ(Show(ToRows(grid)), Show({{first, first + 1, first + 2, -1, -1, first + 3, first + 4}}));
  Points<int> tree;
  // This overload lays out one tree from slot 4 to slot 2, two hops apart.
  FindLayoutOfMST(ws, first + 2, first, 2, tree);
  EXPECT_EQ(Show(ToRows(tree)), Show({{first + 2, first + 1, first}}));
}

}  // namespace
