/*
 * Exercises FeatureData, which keeps one location row and one 128-byte descriptor row per feature.
 * The tests cover resizing, clipping to bounds, picking rows as views or copies, copying a view
 * into an owning store, sorting by scale, index checks and in-place location edits. Fill gives
 * every row values that name its source row, so each test can check which source row ended up
 * where, and whether it was shared or copied.
 */
#include "foundation/FeaturePoints.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Input for Fill: x and y go to location columns 0 and 1, and scale goes to column 3.
struct Feature {
  float x, y, scale;
};

// A SIFT store whose descriptor row i starts with the byte i, so a row can
// be traced through clips and sorts.
void Fill(FeatureData& f, const std::vector<Feature>& features) {
  // Five location columns per feature; the memset below writes 128 bytes into each descriptor row.
  f.ResizeFeatureData(int(features.size()), 5);
  for (size_t i = 0; i < features.size(); ++i) {
    float* row = (*f.locations)[int(i)];
    row[0] = features[i].x;
    row[1] = features[i].y;
    row[2] = 0;
    row[3] = features[i].scale;
    // Column 4 also tracks the row index; for example, row 2 holds 0.5.
    row[4] = 0.25f * i;
    memset((*f.descriptors)[int(i)], int(i), 128);
  }
}

TEST(FeatureData, ResizeKeepsSameShapeAndReleasesOnZero) {
  FeatureData f;
  Fill(f, {{1, 2, 3}, {4, 5, 6}});
  EXPECT_EQ(FeatureData::kVersionV4, f.locations->version);
  // This is the shape Fill made, so the contents must survive: row 1 still has x = 4, and its
  // descriptor bytes are all 1.
  f.ResizeFeatureData(2, 5, 128);
  EXPECT_EQ(4.0f, (*f.locations)[1][0]) << "same shape keeps the contents";
  EXPECT_EQ(1, (*f.descriptors)[1][127]);

  // A new shape; only the counts and widths are checked afterwards, not the contents.
  f.ResizeFeatureData(3, 2, 128);
  EXPECT_EQ(3, f.count);
  EXPECT_EQ(2, f.locations->width);
  EXPECT_EQ(3, f.descriptors->height);

  // Set before the release to show that releasing with a count of 0 does not reset it.
  f.changed = 1;
  f.ResizeFeatureData(0, 5, 128);
  EXPECT_EQ(nullptr, f.locations);
  EXPECT_EQ(nullptr, f.descriptors);
  EXPECT_EQ(0, f.count);
  EXPECT_EQ(1, f.changed) << "release leaves the changed flag";
}

TEST(FeatureData, ClipKeepsFeaturesInsideBoundsAsViews) {
  FeatureData source;
  // Against bounds 0..100 and scale 20: row 0 stays (x = y = 100 is inside, and 19.9 is below 20),
  // row 1 goes (x = 0 is outside), row 2 goes (y = 100.5), row 3 goes (scale 20 is not below 20),
  // and row 4 stays. The clip therefore holds rows 0 and 4 in source order.
  Fill(source, {{100, 100, 19.9f}, {0, 50, 1}, {50, 100.5f, 1}, {50, 50, 20}, {0.5f, 1, 1}});
  FeatureData clip;
  clip.CreateFeatureClip(source, 0, 100, 0, 100, 20);
  ASSERT_EQ(2, clip.count);
  EXPECT_EQ(1, clip.changed);
  EXPECT_EQ(1, clip.locations->is_view);
  // Unlike a store made by resizing, the clip reports version 0.
  EXPECT_EQ(0, clip.locations->version);
  EXPECT_EQ((*source.locations)[0], (*clip.locations)[0]) << "rows are the source's, not copies";
  EXPECT_EQ((*source.locations)[4], (*clip.locations)[1]);
  EXPECT_EQ((*source.descriptors)[4], (*clip.descriptors)[1]);
}

TEST(FeatureData, SetFeatureClipAsViewSharesRowsAndCountsThem) {
  FeatureData source;
  Fill(source, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}});
  // View row 0 is source row 2, and view row 1 is source row 0.
  const int picks[] = {2, 0};
  FeatureData view;
  view.SetFeatureClip(source, 2, picks, 1);
  EXPECT_EQ(2, view.count) << "a view of n rows reports n features";
  EXPECT_EQ(1, view.changed);
  (*view.locations)[0][0] = 42;
  // Writing through view row 0 changes source row 2, because the view holds the source's own rows.
  EXPECT_EQ(42, (*source.locations)[2][0]);

  FeatureData copy;
  copy.SetFeatureClip(source, 2, picks, 0);
  EXPECT_EQ(2, copy.count);
  EXPECT_EQ(0, copy.locations->is_view);
  EXPECT_EQ(FeatureData::kVersionV4, copy.locations->version);
  (*copy.locations)[1][0] = -7;
  // Copy row 1 came from source row 0, which keeps its x of 1 after the write above.
  EXPECT_EQ(1, (*source.locations)[0][0]) << "a copy is independent";
  // Copy row 0 came from source row 2, whose descriptor bytes are all 2.
  EXPECT_EQ(2, (*copy.descriptors)[0][5]);
}

TEST(FeatureData, CopyFromViewIsOwningAndContiguous) {
  FeatureData source;
  Fill(source, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}});
  const int picks[] = {2, 1};
  FeatureData view;
  view.SetFeatureClip(source, 2, picks, 1);
  FeatureData target;
  view.CopyToFeatureData(target);
  ASSERT_EQ(2, target.count);
  EXPECT_EQ(0, target.locations->is_view);
  // With width 5, row 1 of an owning store starts five floats after the start of the block.
  EXPECT_EQ(target.locations->data + 5, (*target.locations)[1]);
  // Row 0 came from pick 2 (x = 3), and row 1 from pick 1 (descriptor byte 1).
  EXPECT_EQ(3, (*target.locations)[0][0]);
  EXPECT_EQ(1, (*target.descriptors)[1][0]);

  FeatureData empty;
  // A store with no features leaves the target as it was.
  empty.CopyToFeatureData(target);
  EXPECT_EQ(2, target.count) << "an empty store copies nothing";
}

TEST(FeatureData, SortByDescendingScaleLaterFeatureFirstOnTies) {
  FeatureData f;
  // Scales 2, 5, 2, 7 sort to row 3 (7), then row 1 (5); the tie at 2 puts row 2 before row 0.
  Fill(f, {{0, 0, 2}, {1, 0, 5}, {2, 0, 2}, {3, 0, 7}});
  f.SortSIFT();
  const int expected[] = {3, 1, 2, 0};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(float(expected[k]), (*f.locations)[k][0]) << k;
    EXPECT_EQ(expected[k], (*f.descriptors)[k][64]) << "descriptors follow their features";
  }
  EXPECT_EQ(0, f.locations->is_view);
}

TEST(FeatureData, ValidateIndex) {
  FeatureData f;
  Fill(f, {{0, 0, 1}, {1, 1, 1}, {2, 2, 2}});
  struct Case {
    std::vector<int> indices;
    int n, valid;
  } cases[] = {{{}, 0, 1}, {{5}, -1, 1}, {{0, 2}, 2, 1}, {{0, 3}, 2, 0}, {{-1}, 1, 0}};
  // No indices with n = 0 is valid; n = -1 checks nothing, so index 5 passes; {0, 2} fits three
  // features; index 3 is past the end; -1 is below zero.
  for (const Case& c : cases) EXPECT_EQ(c.valid, f.ValidateIndex(c.indices.data(), c.n)) << c.n;
}

TEST(FeatureData, OffsetFlipAndShrinkLocations) {
  FeatureData f;
  Fill(f, {{10, 20, 1}, {30, 40, 2}});
  // (10, 20) becomes (0, 25), and (30, 40) becomes (20, 45).
  f.offsetFeatures(-10, 5);
  EXPECT_EQ(0, (*f.locations)[0][0]);
  EXPECT_EQ(45, (*f.locations)[1][1]);
  // FlipLocation(100) maps y to 100 - y, so 25 becomes 75.
  f.FlipLocation(100);
  EXPECT_EQ(75, (*f.locations)[0][1]);

  // Keeps 3 columns of 1 row, and the first row's values stay in place.
  f.ShrinkLocationData(3, 1);
  ASSERT_EQ(3, f.locations->width);
  EXPECT_EQ(1, f.locations->height);
  EXPECT_EQ(75, (*f.locations)[0][1]);
  EXPECT_EQ(2, f.count) << "count is not the shrink's business";
  f.ShrinkLocationData(4, -1);
  EXPECT_EQ(3, f.locations->width) << "cannot widen";

  FeatureData ellipse;
  // For a six-column row, FlipLocation(10) maps y to 10 - y and negates column 4.
  ellipse.ResizeFeatureData(1, 6);
  float* row = (*ellipse.locations)[0];
  row[1] = 1;
  row[4] = 2;
  ellipse.FlipLocation(10);
  EXPECT_EQ(9, row[1]);
  EXPECT_EQ(-2, row[4]);
}

}  // namespace
