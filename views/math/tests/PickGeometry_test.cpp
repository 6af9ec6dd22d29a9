#include "views/math/PickGeometry.h"

#include <gtest/gtest.h>

TEST(PickGeometry, PointInTriangleOfEitherWinding) {
  const double xs[3] = {0, 10, 0}, ys[3] = {0, 0, 10};
  const double rx[3] = {0, 0, 10}, ry[3] = {0, 10, 0};  // the other winding
  struct Case {
    double x, y;
    int inside, inside_reversed;
  } cases[] = {
      {2, 2, 1, 1}, {5, 0, 1, 1}, {5, 5, 1, 1},  // edges count as inside
      // ... except the first edge of the reversed winding, which the
      // strict sign test there leaves out.
      {0, 0, 1, 0}, {0, 5, 1, 0},
      {6, 6, 0, 0}, {-1, 2, 0, 0}, {2, -0.001, 0, 0}, {11, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const double p[2] = {c.x, c.y};
    EXPECT_EQ(PointInTriangle(xs, ys, p), c.inside) << c.x << "," << c.y;
    EXPECT_EQ(PointInTriangle(rx, ry, p), c.inside_reversed) << c.x << "," << c.y << " reversed";
  }
}
