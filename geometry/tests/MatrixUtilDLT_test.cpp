/*
 * Checks MatrixUtil's point normalisation, direct linear transform (DLT) estimators and cubic root
 * solver against inputs whose answers can be worked by hand. The normalisation tests use a square
 * with an obvious centroid and compare the matrix, inverse, masked and k-dimensional forms. The
 * DLT tests build exact correspondences from corners, a planar TwoViewScene moved into pixel
 * magnitudes, a known K [R | t] camera and a 3D projective map. Each estimate must then reproject
 * the inputs or match the truth up to scale, and too few pairs must return 0 without writing the
 * output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "geometry/MatrixUtil.h"
#include "geometry/tests/TwoViewScene.h"

namespace {

// The square's centroid is (1, 1), so the expected result is a shift by (-1, -1) with unit scale,
// and T carries -1 in its translation column.
TEST(Normalize2DPoints, SquareVariants) {
  const double square[8] = {0, 0, 2, 0, 2, 2, 0, 2};
  const double moved[8] = {-1, -1, 1, -1, 1, 1, -1, 1};
  double pts[8], T[9];
  std::copy(square, square + 8, pts);
  MatrixUtil::Normalize2DPoints(pts, T, 4);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(pts[i], moved[i], 1e-15);
  const double T_expected[9] = {1, 0, -1, 0, 1, -1, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(T[i], T_expected[i], 1e-15);

  std::copy(square, square + 8, pts);
  // The inverse transform has the opposite shift (+1, +1); only T is checked here, not the
  // rewritten points.
  MatrixUtil::Normalize2DPoints_Tinv(pts, T, 4);
  const double Tinv_expected[9] = {1, 0, 1, 0, 1, 1, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(T[i], Tinv_expected[i], 1e-15);

  // Masked form: a null mask uses every point and changes none.
  double c[2], s = 0;
  // This overload reads a const array and reports the centroid c and scale s instead of a matrix.
  MatrixUtil::Normalize2DPoints(square, c, s, 4, nullptr);
  EXPECT_NEAR(c[0], 1, 1e-15);
  EXPECT_NEAR(c[1], 1, 1e-15);
  EXPECT_NEAR(s, 1, 1e-15);
  // With a far point masked out the result is that of the square alone.
  const double five[10] = {0, 0, 2, 0, 2, 2, 0, 2, 100, 100};
  // The mask excludes (100, 100); if it were counted, the centroid x would be (0+2+2+0+100)/5 =
  // 20.8 instead of 1.
  const char mask[5] = {1, 1, 1, 1, 0};
  MatrixUtil::Normalize2DPoints(five, c, s, 5, mask);
  EXPECT_NEAR(c[0], 1, 1e-15);
  EXPECT_NEAR(s, 1, 1e-15);

  // The k-dimensional form agrees with the 2D one.
  std::copy(square, square + 8, pts);
  // The last argument is the dimension k, so T is (k+1) x (k+1), which is 3 x 3 here and equal to
  // the 2D result.
  MatrixUtil::NormalizePointsND(pts, T, 4, 2);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(T[i], T_expected[i], 1e-15);
}

TEST(Normalize3DPoints, ScaleFromMeanDistance) {
  // Six points at distance 2 from (1, 2, 3).
  double pts[18] = {3, 2, 3, -1, 2, 3, 1, 4, 3, 1, 0, 3, 1, 2, 5, 1, 2, 1};
  double T[16];
  MatrixUtil::Normalize3DPoints(pts, T, 6);
  const double s = std::sqrt(3.0) / 2;
  EXPECT_NEAR(T[0], s, 1e-15);
  EXPECT_NEAR(T[3], -s * 1, 1e-15);
  EXPECT_NEAR(T[7], -s * 2, 1e-15);
  EXPECT_NEAR(T[11], -s * 3, 1e-15);
  EXPECT_EQ(T[15], 1);
  EXPECT_NEAR(pts[0], 2 * s, 1e-15);
}

// The left corners are pushed out by 2 while the right ones stay fixed, which no affine map does,
// so a full projective H is needed; 1 means success.
TEST(DLT, HomographyOfCorners) {
  const double p[8] = {-1, -1, -1, 1, 1, -1, 1, 1};
  const double q[8] = {-2, -2, -2, 2, 1, -1, 1, 1};
  double H[9];
  ASSERT_EQ(MatrixUtil::DLT_H(p, q, 4, H), 1);
  for (int i = 0; i < 4; ++i) {
    double m[2];
    scene::Apply(H, p + 2 * i, m);
    EXPECT_NEAR(m[0], q[2 * i], 1e-12);
    EXPECT_NEAR(m[1], q[2 * i + 1], 1e-12);
  }
  // Two pairs give 6 rows, fewer than 8: nothing is written.
  double G[9] = {3, 3, 3, 3, 3, 3, 3, 3, 3};
  EXPECT_EQ(MatrixUtil::DLT_H(p, q, 2, G), 0);
  for (double v : G) EXPECT_EQ(v, 3);
}

TEST(DLT, NormalizedHomographyInPixels) {
  scene::Options o;
  o.n = 30;
  o.planar = true;
  const scene::Scene s = scene::Make(o);
  std::vector<double> p(s.p), q(s.q);
  // Different offsets and a large scale give the two images pixel-like magnitudes, so
  // normalisation has real work to do.
  for (double& v : p) v = 1000 * v + 400;
  for (double& v : q) v = 1000 * v + 300;
  // DLT_H_Normalized rewrites p and q in place, so the checks below use these untouched copies.
  std::vector<double> p0(p), q0(q);
  double H[9];
  ASSERT_EQ(MatrixUtil::DLT_H_Normalized(p.data(), q.data(), o.n, H), 1);
  EXPECT_NE(p, p0);  // normalised in place
  for (int i = 0; i < o.n; ++i) {
    double m[2];
    // H is applied to the original pixel coordinates, so the returned matrix must already be
    // denormalised.
    scene::Apply(H, &p0[2 * i], m);
    EXPECT_NEAR(m[0], q0[2 * i], 1e-6);
    EXPECT_NEAR(m[1], q0[2 * i + 1], 1e-6);
  }
}

TEST(DLT, CameraAndSpaceTransforms) {
  // Camera K [R | t] with a general rotation, from world points.
  double R[9];
  const double w[3] = {0.2, -0.1, 0.3};
  scene::Rotation(w, R);
  const double K[9] = {900, 0, 320, 0, 900, 240, 0, 0, 1};
  const double t[3] = {0.3, -0.2, 4};
  double Rt[12], P[12];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) Rt[4 * i + j] = R[3 * i + j];
    Rt[4 * i + 3] = t[i];
  }
  // P = K [R | t], written row-major as P[4i + j].
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) P[4 * i + j] = K[3 * i] * Rt[j] + K[3 * i + 1] * Rt[4 + j] + K[3 * i + 2] * Rt[8 + j];
  // Eight world points, not all coplanar, projected through P below.
  const double Xw[24] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0, 1, 0.5, -1, 1, -0.7, 0.3, -0.4};
  double x[16];
  for (int i = 0; i < 8; ++i) {
    double h[3];
    for (int k = 0; k < 3; ++k) h[k] = P[4 * k] * Xw[3 * i] + P[4 * k + 1] * Xw[3 * i + 1] + P[4 * k + 2] * Xw[3 * i + 2] + P[4 * k + 3];
    x[2 * i] = h[0] / h[2];
    x[2 * i + 1] = h[1] / h[2];
  }
  double Pe[12];
  // DLT_P gets only five of the eight points, and the estimate must be refused.
  EXPECT_EQ(MatrixUtil::DLT_P(x, Xw, 5, Pe), 0);  // 10 rows < 11
  std::vector<double> xs(x, x + 16), Xs(Xw, Xw + 24);
  ASSERT_EQ(MatrixUtil::DLT_P_Normalized(xs.data(), Xs.data(), 8, Pe, 900.0f), 1);
  // P is known only up to scale and sign, so each matrix is divided by its largest-magnitude entry
  // before comparing.
  double big = 0, bigP = 0;
  for (int i = 0; i < 12; ++i) {
    if (std::fabs(Pe[i]) > std::fabs(big)) big = Pe[i];
    if (std::fabs(P[i]) > std::fabs(bigP)) bigP = P[i];
  }
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(Pe[i] / big, P[i] / bigP, 1e-9) << i;

  // A 3D projective transform from 6 point pairs.
  const double Ht[16] = {1, 0.1, 0, 2, 0, 0.9, 0.2, -1, 0.1, 0, 1.1, 0.5, 0.01, 0.02, 0, 1};
  // The first six world points are mapped through Ht and dehomogenised by the fourth coordinate.
  std::vector<double> A(Xw, Xw + 18), B(18);
  for (int i = 0; i < 6; ++i) {
    double h[4];
    for (int k = 0; k < 4; ++k) h[k] = Ht[4 * k] * A[3 * i] + Ht[4 * k + 1] * A[3 * i + 1] + Ht[4 * k + 2] * A[3 * i + 2] + Ht[4 * k + 3];
    for (int k = 0; k < 3; ++k) B[3 * i + k] = h[k] / h[3];
  }
  double H3[16];
  ASSERT_EQ(MatrixUtil::DLT_H3_Normalized(A.data(), B.data(), 6, H3), 1);
  // Ht[15] is 1, so dividing by H3[15] fixes the scale for an entry-wise comparison.
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(H3[i] / H3[15], Ht[i], 1e-9) << i;
}

TEST(PolynomialSolveCubic, RootsInOrder) {
  struct Case {
    double a, b, c;
    std::vector<double> roots;
  };
  // Arguments are the monic coefficients of x^3 + a x^2 + b x + c. The expected list fixes both
  // count and order: a triple root is reported twice, a double root once, and the complex pair of
  // x (x^2 + 1) is dropped.
  const Case cases[] = {
      {-6, 11, -6, {3, 2, 1}},  // (x-1)(x-2)(x-3)
      {0, 0, -8, {2}},
      {-3, 3, -1, {1, 1}},  // (x-1)^3
      {0, -3, 2, {-2, 1}},  // (x-1)^2 (x+2)
      {0, 1, 0, {0}},       // x (x^2 + 1)
  };
  for (const Case& c : cases) {
    double roots[3];
    const int n = MatrixUtil::polynomial_solve_cubic(c.a, c.b, c.c, roots);
    ASSERT_EQ(n, static_cast<int>(c.roots.size())) << c.a << " " << c.b << " " << c.c;
    for (int i = 0; i < n; ++i) EXPECT_NEAR(roots[i], c.roots[i], 1e-9);
  }
}

}  // namespace
