#include <gtest/gtest.h>

#include "views/math/PairLayout.h"

namespace {

TEST(PairLayout, OffsetAndScaleByLayoutAndAlignment) {
  struct Case {
    int align, horizontal;
    double ox, oy, scale;
  } cases[] = {
      {1, 1, 4002, 0, 2},  // side by side, common height
      {1, 0, 0, 3002, 2},  // stacked, common width
      {0, 1, 4002, 0, 1},
      {0, 0, 0, 3002, 1},
  };
  for (const Case& c : cases) {
    const PairLayout layout(4000, 3000, 2000, 1500, c.align, c.horizontal);
    EXPECT_EQ(layout.offset_x, c.ox) << c.align << c.horizontal;
    EXPECT_EQ(layout.offset_y, c.oy) << c.align << c.horizontal;
    EXPECT_EQ(layout.scale, c.scale) << c.align << c.horizontal;
    double x, y;
    layout.Place(100, 50, x, y);
    EXPECT_EQ(x, 100 * c.scale + c.ox);
    EXPECT_EQ(y, 50 * c.scale + c.oy);
  }
  // Photo 2 without a size is not scaled.
  EXPECT_EQ(PairLayout(4000, 3000, 0, 0, 1, 1).scale, 1);
}

TEST(PairLayout, MotionVectorsMapBetweenPhotoCentres) {
  const PairLayout layout(4000, 3000, 2000, 1500, 1, 1);
  EXPECT_DOUBLE_EQ(layout.mu, 2);
  double x, y;
  layout.MapToFirst(1000, 750, x, y);  // centre to centre
  EXPECT_DOUBLE_EQ(x, 2000);
  EXPECT_DOUBLE_EQ(y, 1500);
  layout.MapToFirst(1100, 750, x, y);
  EXPECT_DOUBLE_EQ(x, 2200);
  layout.MapToSecond(2200, 1500, x, y);
  EXPECT_DOUBLE_EQ(x, 1100);
  EXPECT_DOUBLE_EQ(y, 750);
}

TEST(ClipLineToPhoto, KeepsStrictlyInsideCrossingsInSideOrder) {
  double ends[4][2];
  // Horizontal line y = 50 in a 200 x 100 photo: crosses x = 0 and x = 200.
  ASSERT_EQ(ClipLineToPhoto(0, 1, -50, 200, 100, ends), 2);
  EXPECT_DOUBLE_EQ(ends[0][0], 0);
  EXPECT_DOUBLE_EQ(ends[0][1], 50);
  EXPECT_DOUBLE_EQ(ends[1][0], 200);
  // x = 20 + y: crosses y = 0 at 20 and y = 100 at 120.
  ASSERT_EQ(ClipLineToPhoto(1, -1, -20, 200, 100, ends), 2);
  EXPECT_DOUBLE_EQ(ends[0][0], 20);
  EXPECT_DOUBLE_EQ(ends[1][0], 120);
  EXPECT_DOUBLE_EQ(ends[1][1], 100);
  // The diagonal through the corners (0,0) and (100,100) of a square photo
  // touches only corners: no crossing counts, so there is no segment.
  EXPECT_EQ(ClipLineToPhoto(1, -1, 0, 100, 100, ends), 0);
  // Through one corner (0,0) and out through the right side: one crossing.
  EXPECT_EQ(ClipLineToPhoto(1, -2, 0, 100, 100, ends), 1);
  // Outside the photo.
  EXPECT_EQ(ClipLineToPhoto(0, 1, 500, 200, 100, ends), 0);
}

}  // namespace
