/*
 * Tests canny() on whole images and its two edge followers on hand-built candidate grids. Grid
 * keeps parallel row-major arrays of labels, gradient magnitudes and gradient components.
 * Candidate marks a pixel with label 1 and a gradient, and Follow gives a seed pixel a label and
 * runs follow_straight_edges from it. The tests then read back which label each candidate received
 * and what the follower returned.
 */
#include "geometry/canny.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

namespace {

// All four arrays hold rows*cols entries indexed by at(r, c) = r*cols + c, so in a 5x5 grid pixel
// (2, 3) is entry 13.
struct Grid {
  int rows, cols;
  std::vector<int> edge;
  std::vector<short> mag, gx, gy;
  Grid(int r, int c) : rows(r), cols(c), edge(r * c, 0), mag(r * c, 0), gx(r * c, 0), gy(r * c, 0) {}
  int at(int r, int c) const { return r * cols + c; }
  void Candidate(int r, int c, int dx, int dy) {
    edge[at(r, c)] = 1;
    gx[at(r, c)] = static_cast<short>(dx);
    gy[at(r, c)] = static_cast<short>(dy);
    // The magnitude is the rounded Euclidean norm of the gradient; a gradient of (30, 40) stores
    // 50.
    mag[at(r, c)] = static_cast<short>(std::lround(std::sqrt(double(dx * dx + dy * dy))));
  }
  int Follow(int r, int c, int label) {
    const int p = at(r, c);
    edge[p] = label;
    // The follower gets pointers to the seed pixel, low threshold 5 and row stride cols. Its
    // return value counts the new labels it handed out beyond the seed's: 0 when a neighbour keeps
    // label 3, 1 when it gets 4, and 2 when two branches get 4 and 5.
    return follow_straight_edges(&edge[p], &mag[p], &gx[p], &gy[p], 5, cols);
  }
};

TEST(Canny, UniformImageHasNoEdges) {
  const int rows = 20, cols = 30;
  std::vector<unsigned char> image(rows * cols, 77);
  std::vector<short> smoothed(rows * cols);
  std::vector<int> edge(rows * cols, -1);
  canny(image.data(), rows, cols, smoothed.data(), edge.data(), 1.0f, 0.5f, 0.8f);
  for (int i = 0; i < rows * cols; ++i) {
    // The expected smoothed value is the pixel value times 90, so a uniform image stays uniform
    // after smoothing.
    EXPECT_EQ(77 * 90, smoothed[i]);
    EXPECT_EQ(0, edge[i]);
  }
}

TEST(Canny, EmptyImageIsLeftAlone) {
  unsigned char image[1] = {0};
  short smoothed[1] = {5};
  int edge[1] = {5};
  // One call has zero rows and the other zero columns; the sentinel 5s show that neither writes
  // any output.
  canny(image, 0, 7, smoothed, edge, 1.0f, 0.5f, 0.8f);
  canny(image, 7, 0, smoothed, edge, 1.0f, 0.5f, 0.8f);
  EXPECT_EQ(5, smoothed[0]);
  EXPECT_EQ(5, edge[0]);
}

TEST(Canny, StepEdgeIsOneStraightSegmentOffTheBorder) {
  const int rows = 40, cols = 40;
  std::vector<unsigned char> image(rows * cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) image[r * cols + c] = c < 20 ? 20 : 220;
  std::vector<short> smoothed(rows * cols);
  std::vector<int> edge(rows * cols, -1);
  // The step lies between columns 19 and 20. Labels begin at 3, border pixels stay 0, and each of
  // the 38 inner rows gives exactly one edge pixel.
  canny(image.data(), rows, cols, smoothed.data(), edge.data(), 1.5f, 0.5f, 0.5f);

  std::set<int> labels, columns;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const int v = edge[r * cols + c];
      if (v == 0) continue;
      EXPECT_GE(v, 3);
      EXPECT_TRUE(r > 0 && r < rows - 1 && c > 0 && c < cols - 1) << r << "," << c;
      labels.insert(v);
      columns.insert(c);
    }
  }
  // Every inner row crosses the step once, at the step, with one label.
  EXPECT_EQ(1u, labels.size());
  ASSERT_EQ(1u, columns.size());
  // Column 19 or 20 passes, since either side of the step may be chosen.
  EXPECT_NEAR(19.5, *columns.begin(), 0.5);
  int count = 0;
  for (int v : edge) count += v != 0;
  EXPECT_EQ(rows - 2, count);
}

TEST(Canny, ParallelTestDecidesWhetherALabelContinues) {
  struct Case {
    const char* name;
    double degrees;
    bool same_label;
  } cases[] = {{"same direction", 0, true}, {"opposite", 180, true}, {"10 degrees", 10, true},
               {"20 degrees", 20, false}, {"perpendicular", 90, false}, {"170 degrees", 170, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Grid g(5, 5);
    g.Candidate(2, 2, 100, 0);
    const double a = c.degrees * M_PI / 180.0;
    // The neighbour's gradient is 100 rotated by the case angle. Angles of 10 and 170 degrees keep
    // the label, while 20 and 90 do not, so the parallel test ignores sign.
    g.Candidate(2, 3, static_cast<int>(std::lround(100 * std::cos(a))),
                static_cast<int>(std::lround(100 * std::sin(a))));
    const int used = g.Follow(2, 2, 3);
    EXPECT_EQ(c.same_label ? 3 : 4, g.edge[g.at(2, 3)]);
    EXPECT_EQ(c.same_label ? 0 : 1, used);
  }
}

TEST(Canny, BranchesFoundDeeperGetTheirOwnLabels) {
  // A straight run of three pixels with a cross branch above each end; the
  // far branch is set aside two steps down the walk, the near one by the
  // first pixel afterwards. Both need labels of their own.
  Grid g(7, 7);
  g.Candidate(3, 2, 0, 50);
  g.Candidate(3, 3, 0, 50);
  g.Candidate(3, 4, 0, 50);
  g.Candidate(2, 4, 50, 0);
  g.Candidate(2, 2, 50, 0);
  const int used = g.Follow(3, 2, 3);
  EXPECT_EQ(2, used);
  EXPECT_EQ(3, g.edge[g.at(3, 3)]);
  EXPECT_EQ(3, g.edge[g.at(3, 4)]);
  const std::set<int> branches = {g.edge[g.at(2, 2)], g.edge[g.at(2, 4)]};
  EXPECT_EQ((std::set<int>{4, 5}), branches);
}

TEST(Canny, FollowersWalkAnEdgeOfMillionsOfPixels) {
  // Every inner pixel is a candidate with the same gradient: the walk is one
  // chain as long as the image, far deeper than any call stack.
  const int rows = 1200, cols = 1200;
  Grid g(rows, cols);
  for (int r = 1; r < rows - 1; ++r)
    for (int c = 1; c < cols - 1; ++c) g.Candidate(r, c, 30, 40);

  // The copy is taken before g is walked, so follow_edges, which takes no gradient components,
  // starts from the same candidates.
  Grid h = g;
  EXPECT_EQ(0, g.Follow(1, 1, 7));
  h.edge[h.at(1, 1)] = 9;
  follow_edges(&h.edge[h.at(1, 1)], &h.mag[h.at(1, 1)], 5, cols);
  for (int r = 1; r < rows - 1; ++r) {
    for (int c = 1; c < cols - 1; ++c) {
      ASSERT_EQ(7, g.edge[g.at(r, c)]) << r << "," << c;
      ASSERT_EQ(9, h.edge[h.at(r, c)]) << r << "," << c;
    }
  }
}

TEST(Canny, FollowersSkipWeakAndTakenPixels) {
  Grid g(5, 5);
  g.Candidate(2, 2, 100, 0);
  // A magnitude of 5 equals the low threshold passed by Follow, so this pixel keeps label 1.
  g.Candidate(2, 3, 5, 0);  // magnitude not above low
  g.Candidate(1, 2, 100, 0);
  g.edge[g.at(1, 2)] = 8;  // already labelled
  EXPECT_EQ(0, g.Follow(2, 2, 3));
  EXPECT_EQ(1, g.edge[g.at(2, 3)]);
  EXPECT_EQ(8, g.edge[g.at(1, 2)]);
}

}  // namespace
