#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "views/math/ClusterLayouts.h"
#include "views/math/tests/LayoutWorkspace.h"

namespace {

typedef std::vector<std::vector<int>> Grid;

TEST_F(LayoutWorkspace, PairsFillColumnsWithEveryThirdRowEmpty) {
  AddPhotos(12);
  std::vector<int> first{2, 3, 4, 5, 6}, second{7, 8, 9, 10, 11};
  std::vector<BasicImage*> photos;
  Points<int> grid;
  GetPairGroupLayout(ws, first, second, photos, grid);
  // 5 pairs: e = ceil(sqrt(15)) = 4 columns, 3 * ceil(5 / 4) - 1 = 5 rows.
  EXPECT_EQ(Rows(grid), (Grid{{0, 2, 4, 6}, {1, 3, 5, 7}, {-1, -1, -1, -1}, {8, -1, -1, -1}, {9, -1, -1, -1}}));
  ASSERT_EQ(photos.size(), 10u);
  EXPECT_EQ(photos[8], ws.image_list[6]);
  EXPECT_EQ(photos[9], ws.image_list[11]);

  // A pair naming a missing slot is left out; no pair at all changes nothing.
  GetPairGroupLayout(ws, {2, 99}, {3, 4}, photos, grid);
  EXPECT_EQ(Rows(grid), (Grid{{0, -1}, {1, -1}}));
  GetPairGroupLayout(ws, {}, {}, photos, grid);
  EXPECT_EQ(photos.size(), 2u);
  EXPECT_EQ(grid.height, 2);
}

TEST_F(LayoutWorkspace, ClustersAreRenumberedLargestFirstAndPlacedInColumns) {
  AddPhotos(8);
  // Cluster sizes 2, 1, 3 become 3, 1, 2. The height shrinks 14, 11, 8, 5, 2
  // until the columns are not too few for it.
  std::vector<int> labels{-1, -1, 0, 0, 1, 2, 2, 2};
  std::vector<BasicImage*> photos;
  Points<int> grid;
  std::vector<int> starts{42};
  GetSubdivisionLayout(ws, labels, photos, grid, starts);
  EXPECT_EQ(labels, (std::vector<int>{-1, -1, 2, 2, 1, 0, 0, 0}));
  EXPECT_EQ(Rows(grid), (Grid{{5, 7, 4, 2}, {6, -1, -1, 3}}));
  EXPECT_EQ(starts, (std::vector<int>{2, 3}));
  EXPECT_EQ(photos, ws.image_list);
}

TEST_F(LayoutWorkspace, SmallClustersShareAColumnOneCellApart) {
  AddPhotos(16);
  // Sizes 10, 2, 2: heights 14, 11 and 8 give too few columns; at 5 the
  // large one takes two columns and the small ones share the third.
  std::vector<int> labels(16, -1);
  for (int s = 2; s < 12; ++s) labels[s] = 0;
  labels[12] = labels[13] = 1;
  labels[14] = labels[15] = 2;
  std::vector<BasicImage*> photos;
  Points<int> grid;
  std::vector<int> starts;
  GetSubdivisionLayout(ws, labels, photos, grid, starts);
  EXPECT_EQ(Rows(grid), (Grid{{2, 7, 12}, {3, 8, 13}, {4, 9, -1}, {5, 10, 14}, {6, 11, 15}}));
  EXPECT_EQ(starts, (std::vector<int>{2}));
}

TEST_F(LayoutWorkspace, LabelsWithoutClustersGiveAnEmptyGridAndNoLabelsNothing) {
  AddPhotos(3);
  std::vector<BasicImage*> photos;
  Points<int> grid(2, 2);
  std::vector<int> starts{1};
  std::vector<int> none;
  GetSubdivisionLayout(ws, none, photos, grid, starts);
  EXPECT_TRUE(photos.empty());
  EXPECT_EQ(grid.width, 2);
  EXPECT_EQ(starts.size(), 1u);

  std::vector<int> unlabelled{-1, 1000000000, -1};  // a number past the slots is no cluster
  GetSubdivisionLayout(ws, unlabelled, photos, grid, starts);
  EXPECT_EQ(grid.width, 0);
  EXPECT_EQ(grid.height, 0);
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(photos, ws.image_list);
}

TEST_F(LayoutWorkspace, LinksBetweenClustersAreLaidOutAsPairs) {
  AddPhotos(6);
  Pair(2, 3, 100);  // same cluster
  Pair(3, 4, 100);  // across, linked
  Pair(2, 5, 20);   // across, too weak without homography support
  Pair(4, 5, 100);  // across, linked
  std::vector<int> labels{-1, -1, 0, 0, 1, 1};
  std::vector<BasicImage*> photos;
  Points<int> grid;
  GetSubdivisionXLayout(ws, labels, photos, grid);
  // (3, 4) only: (4, 5) lies inside cluster 1.
  EXPECT_EQ(Rows(grid), (Grid{{0, -1}, {1, -1}}));
  EXPECT_EQ(photos, (std::vector<BasicImage*>{ws.image_list[3], ws.image_list[4]}));

  labels = {-1, -1, 0, 0, 0, 0};
  photos.clear();
  GetSubdivisionXLayout(ws, labels, photos, grid);
  EXPECT_TRUE(photos.empty());
}

TEST_F(LayoutWorkspace, KeywordsSelectPairsAndLogTheCounts) {
  AddPhotos(7);
  Pair(2, 3, 40);  // F without a model: "f"
  TwoViewMatcher& planar = Pair(2, 4, 1200);
  planar.NE = 10;
  planar.NM = 1;
  planar.NH2 = 1210;  // homography: NH2 > NF and NH2 > 85 % of NM
  planar.putative_matches.init(1, 2);
  planar.putative_matches[0][0] = planar.putative_matches[1][0] = 0;
  TwoViewMatcher& low = Pair(3, 4, 50);
  low.NE = 5;
  low.NM = 2;
  low.putative_matches.init(2, 2);
  low.putative_matches[0][0] = 250, low.putative_matches[1][0] = 10;
  low.putative_matches[0][1] = 5, low.putative_matches[1][1] = 300;
  TwoViewMatcher& early = Pair(4, 5, 60);
  early.NE = 5;
  early.NM = 1;
  early.putative_matches.init(1, 2);
  early.putative_matches[0][0] = 199, early.putative_matches[1][0] = 0;
  Pair(5, 6, 10);  // below the minimum: not even counted
  ws.GetCurrentModel()->camera_list = {2, 4};

  struct Case {
    const char* keyword;
    Grid rows;
    std::string log;
  } cases[] = {
      {"f", {{0, -1}, {1, -1}}, "1 out of 4 pairs\r\n"},
      {"  h", {{0, -1}, {1, -1}}, "1 out of 4 pairs\r\n"},
      {"ht", {{0, -1}, {1, -1}}, "1 out of 4 pairs\r\n"},
      {"low", {{0, 2, -1}, {1, 3, -1}}, "2 out of 4 pairs\r\n"},  // (2, 3) has no putative match at all
      {"ht2", {{7}}, "0 out of 4 pairs\r\n"},
      {"hx", {{7}}, ""},
      {"", {{7}}, ""},
      {nullptr, {{7}}, ""},
  };
  for (const Case& c : cases) {
    std::vector<BasicImage*> photos;
    Points<int> grid(1, 1);
    grid[0][0] = 7;
    testing::internal::CaptureStdout();
    FindSpecialImagePairs(ws, photos, grid, c.keyword);
    const std::string log = testing::internal::GetCapturedStdout();
    const std::string name = c.keyword ? c.keyword : "null";
    EXPECT_EQ(Rows(grid), c.rows) << name;
    EXPECT_NE(log.find(c.log), std::string::npos) << name << ": " << log;
    if (c.log.empty()) {
      EXPECT_EQ(log.find("pairs"), std::string::npos) << name;
    }
  }
  std::vector<BasicImage*> photos;
  Points<int> grid;
  FindSpecialImagePairs(ws, photos, grid, "low");
  EXPECT_EQ(photos, (std::vector<BasicImage*>{ws.image_list[2], ws.image_list[3], ws.image_list[3], ws.image_list[4]}));
}

}  // namespace
