#include "views/math/PickGeometry.h"

// Each side value is the cross product of an edge with the vector from its start to p. All three
// non-negative passes for one winding; s01 negative with the other two non-positive passes for the
// other.
int PointInTriangle(const double xs[3], const double ys[3], const double p[2]) {
  auto side = [&](int a, int b) { return (p[1] - ys[a]) * (xs[b] - xs[a]) - (p[0] - xs[a]) * (ys[b] - ys[a]); };
  const double s01 = side(0, 1), s12 = side(1, 2), s20 = side(2, 0);
  if (s01 >= 0 && s12 >= 0 && s20 >= 0) return 1;
  return s01 < 0 && s12 <= 0 && s20 <= 0;
}
