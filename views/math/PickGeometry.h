#ifndef KORV_VIEWS_MATH_PICKGEOMETRY_H_
#define KORV_VIEWS_MATH_PICKGEOMETRY_H_

// 1 when the point (p[0], p[1]) lies in the triangle (xs[i], ys[i]) of
// either winding; points on an edge count as inside.
int PointInTriangle(const double xs[3], const double ys[3], const double p[2]);

#endif  // KORV_VIEWS_MATH_PICKGEOMETRY_H_
