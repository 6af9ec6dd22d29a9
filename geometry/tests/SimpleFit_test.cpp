/*
 * Tests the closed-form similarity fits in 3D and 2D, the decomposition of a 4x4 similarity into
 * scale, rotation and translation, and the RANSAC fits of planes, lines and 3D similarities.
 * Helpers draw seeded random points, map them through a known Similarity, and the tests compare
 * each fit with the known parameters. Degenerate, too-small and overflowing inputs must make the
 * fits return 0 without writing their outputs where the tests check for that. RANSAC_S3 is run
 * with a lowered global sampling limit that the test restores afterwards.
 */
#include "geometry/SimpleFit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "geometry/PMatrix.h"
#include "geometry/VisionUtil.h"

namespace {

struct Similarity {
  double s;
  double R[3][3];
  double T[3];
  // Y = s R X + T for one 3-vector. X and Y must not overlap.
  void Apply(const double* X, double* Y) const {
    for (int r = 0; r < 3; ++r) Y[r] = s * (R[r][0] * X[0] + R[r][1] * X[1] + R[r][2] * X[2]) + T[r];
  }
};

Similarity MakeSimilarity(double s, double rx, double ry, double rz, double tx, double ty, double tz) {
  Similarity sim;
  sim.s = s;
  const double v[3] = {rx, ry, rz};
  RotationUtil::RotationVector2Matrix(v, sim.R);
  sim.T[0] = tx;
  sim.T[1] = ty;
  sim.T[2] = tz;
  return sim;
}

// srand(seed) makes each call repeatable. Coordinates fall in [-10, 9.99] in steps of 0.01, and
// planar sets every z to 3.
std::vector<double> RandomPoints(int n, unsigned seed, bool planar = false) {
  srand(seed);
  std::vector<double> P;
  for (int i = 0; i < n; ++i) {
    P.push_back((rand() % 2000) / 100.0 - 10.0);
    P.push_back((rand() % 2000) / 100.0 - 10.0);
    P.push_back(planar ? 3.0 : (rand() % 2000) / 100.0 - 10.0);
  }
  return P;
}

std::vector<double> Transform(const Similarity& sim, const std::vector<double>& P) {
  std::vector<double> Q(P.size());
  // Steps through P three doubles at a time, so P.size() must be a multiple of 3.
  for (size_t i = 0; i < P.size(); i += 3) sim.Apply(&P[i], &Q[i]);
  return Q;
}

TEST(SimpleFit, Similarity3DRecoversScaleRotationTranslation) {
  const Similarity truth = MakeSimilarity(2.0, 0.4, -0.3, 1.2, 5.0, -1.0, 2.5);
  for (bool planar : {false, true}) {
    // The n = 3 and planar cases check that minimal and coplanar sets still give the exact
    // similarity.
    for (int n : {3, 20}) {
      SCOPED_TRACE(std::string(planar ? "planar " : "") + std::to_string(n));
      const std::vector<double> P1 = RandomPoints(n, 7 + n, planar);
      const std::vector<double> P2 = Transform(truth, P1);
      std::vector<double> a = P1, b = P2;
      double H[16];
      // This overload returns the number of points and writes a row-major 4x4 matrix. Its top-left
      // 3x3 is s R, its last column is T and H[15] is 1.
      ASSERT_EQ(n, SimpleFit::Similarity3D(a.data(), b.data(), n, H));
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(truth.s * truth.R[r][c], H[4 * r + c], 1e-9);
        EXPECT_NEAR(truth.T[r], H[4 * r + 3], 1e-9);
      }
      EXPECT_NEAR(1.0, H[15], 1e-12);

      // a and b are refilled from P1 and P2 so the second fit sees the original coordinates
      // whatever the first call did to its buffers.
      a = P1;
      b = P2;
      double s, R[9], T[3];
      // This overload returns 1 on success and gives s, R and T separately.
      ASSERT_EQ(1, SimpleFit::Similarity3D(a.data(), b.data(), n, s, R, T));
      EXPECT_NEAR(2.0, s, 1e-9);
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(truth.R[r][c], R[3 * r + c], 1e-9);
        EXPECT_NEAR(truth.T[r], T[r], 1e-9);
      }
    }
  }
}

TEST(SimpleFit, Similarity3DOfThreePointsIsNeverAMirror) {
  // Three points are always coplanar; rounding must not turn the fit into a
  // reflection.
  const Similarity truth = MakeSimilarity(1.0, 0.1, 0.2, -0.3, 0.0, 0.0, 4.0);
  // Forty seeds of three random points must each give scale 1. A reflection or a wrong scale would
  // fail the check for some seed.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::vector<double> a = RandomPoints(3, seed), b = Transform(truth, a);
    double s, R[9], T[3];
    ASSERT_EQ(1, SimpleFit::Similarity3D(a.data(), b.data(), 3, s, R, T)) << seed;
    EXPECT_NEAR(1.0, s, 1e-9) << seed;
  }
}

TEST(SimpleFit, Similarity3DNeedsThreePoints) {
  std::vector<double> a = RandomPoints(2, 1), b = a;
  double H[16];
  // H is prefilled with 42 so that the checks below prove a failed fit wrote nothing.
  for (double& h : H) h = 42.0;
  EXPECT_EQ(0, SimpleFit::Similarity3D(a.data(), b.data(), 2, H));
  for (double h : H) EXPECT_EQ(42.0, h);
  double s = 0, R[9], T[3];
  EXPECT_EQ(0, SimpleFit::Similarity3D(a.data(), b.data(), 2, s, R, T));
}

// Coordinates that are finite but whose sums overflow (camera positions of
// X = 1e308) gave a NaN matrix on which the decomposition never returned.
TEST(SimpleFit, SimilarityOfPointsWhoseSumsOverflowFails) {
  struct Case {
    const char* name;
    std::vector<double> a, b;
  };
  const Case cases[] = {
      {"targets", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {1e308, 0, 0, 1e308, 1, 0, 1e308, 0, 1}},
      {"sources", {-1e308, 0, 0, -1e308, 0, 1e308, 1e308, 1, 1}, {0, 0, 0, 1, 0, 0, 0, 1, 0}},
      {"a NaN", {0, 0, 0, 1, 0, 0, std::nan(""), 1, 0}, {0, 0, 0, 1, 0, 0, 0, 1, 0}},
      {"one point three times", {1, 2, 3, 1, 2, 3, 1, 2, 3}, {0, 0, 0, 1, 0, 0, 0, 1, 0}},
  };
  // Each case must fail in 3D and, with the z coordinates dropped, in 2D. The cases are sums that
  // overflow to infinity, a NaN, and a single point repeated three times, which leaves no
  // direction to fit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> a = c.a, b = c.b;
    double s = 0, R[9], T[3];
    EXPECT_EQ(0, SimpleFit::Similarity3D(a.data(), b.data(), 3, s, R, T));
    // The same points seen from above.
    std::vector<double> p = {c.a[0], c.a[1], c.a[3], c.a[4], c.a[6], c.a[7]};
    std::vector<double> q = {c.b[0], c.b[1], c.b[3], c.b[4], c.b[6], c.b[7]};
    double H[9];
    EXPECT_EQ(0, SimpleFit::Similarity2D(p.data(), q.data(), 3, H));
  }
}

TEST(SimpleFit, DecomposeSimilarityRefusesNonPositiveDeterminant) {
  // The determinant of the top-left block is -2 * 2 * 2 = -8. Decomposition fails, s holds that
  // determinant, and R stays all zero.
  const double H[16] = {-2, 0, 0, 1, 0, 2, 0, 2, 0, 0, 2, 3, 0, 0, 0, 1};
  double s = 0, R[9] = {}, T[3] = {};
  EXPECT_FALSE(SimpleFit::DecomposeSimilarity3D(H, s, R, T));
  EXPECT_EQ(-8.0, s);
  for (double r : R) EXPECT_EQ(0.0, r);

  // The block [[0, -3, 0], [3, 0, 0], [0, 0, 3]] has determinant 27, so s = cbrt(27) = 3. R[1] =
  // -3 / 3 = -1, and T[2] is H[11] = 3.
  const double G[16] = {0, -3, 0, 1, 3, 0, 0, 2, 0, 0, 3, 3, 0, 0, 0, 1};
  EXPECT_TRUE(SimpleFit::DecomposeSimilarity3D(G, s, R, T));
  EXPECT_NEAR(3.0, s, 1e-12);
  EXPECT_NEAR(-1.0, R[1], 1e-12);
  EXPECT_EQ(3.0, T[2]);
}

TEST(SimpleFit, Similarity2DRecoversAndRefusesMirrors) {
  // p2 = 1.5 R(30 degrees) p1 + (4, -2).
  const double c = std::cos(M_PI / 6) * 1.5, s = std::sin(M_PI / 6) * 1.5;
  const double p1[10] = {0, 0, 3, 1, -2, 4, 5, -3, 1, 1};
  double p2[10];
  for (int i = 0; i < 5; ++i) {
    p2[2 * i] = c * p1[2 * i] - s * p1[2 * i + 1] + 4;
    p2[2 * i + 1] = s * p1[2 * i] + c * p1[2 * i + 1] - 2;
  }
  double a[10], b[10], H[9];
  std::copy(p1, p1 + 10, a);
  std::copy(p2, p2 + 10, b);
  ASSERT_EQ(5, SimpleFit::Similarity2D(a, b, 5, H));
  const double expected[9] = {c, -s, 4, s, c, -2, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(expected[i], H[i], 1e-9);

  // Mirrored target: the fit stays a proper similarity.
  std::copy(p1, p1 + 10, a);
  // The target is p1 mirrored in x. A proper similarity cannot match it, but the fit must still
  // have a positive determinant and the rotation-and-scale form checked below.
  for (int i = 0; i < 5; ++i) {
    b[2 * i] = -p1[2 * i];
    b[2 * i + 1] = p1[2 * i + 1];
  }
  ASSERT_EQ(5, SimpleFit::Similarity2D(a, b, 5, H));
  EXPECT_GT(H[0] * H[4] - H[1] * H[3], 0.0);
  EXPECT_NEAR(H[0], H[4], 1e-9);
  EXPECT_NEAR(H[1], -H[3], 1e-9);
  // Two point pairs are too few and give 0.
  EXPECT_EQ(0, SimpleFit::Similarity2D(a, b, 2, H));
}

std::vector<float> PlanePoints(int n, unsigned seed) {
  // Points on 0.6 x + 0.8 z = 2, i.e. unit normal (0.6, 0, 0.8), d = -2.
  srand(seed);
  std::vector<float> pts;
  for (int i = 0; i < n; ++i) {
    // With x = 1.2 + 0.8 t and z = 1.6 - 0.6 t, 0.6 x + 0.8 z = 0.72 + 1.28 = 2 for every t and y.
    const float y = (rand() % 1000) / 100.0f, t = (rand() % 1000) / 100.0f - 5.0f;
    pts.push_back(1.2f + 0.8f * t);
    pts.push_back(y);
    pts.push_back(1.6f - 0.6f * t);
  }
  return pts;
}

// One pointer per point of dim floats. The pointers stay valid only while pts is not resized.
std::vector<float*> Pointers(std::vector<float>& pts, int dim) {
  std::vector<float*> out;
  for (size_t i = 0; i < pts.size(); i += dim) out.push_back(&pts[i]);
  return out;
}

TEST(SimpleFit, RansacPlaneFindsThePlaneAmongOutliers) {
  std::vector<float> pts = PlanePoints(100, 3);
  // Points (i, 5, 10 + i) give 0.6 x + 0.8 z = 8 + 1.4 i, at least 6 away from the plane, so none
  // is within the 0.01 threshold.
  for (int i = 0; i < 30; ++i) {
    pts.push_back(float(i));
    pts.push_back(5.0f);
    pts.push_back(10.0f + i);
  }
  std::vector<float*> ptr = Pointers(pts, 3);
  double plane[4];
  EXPECT_EQ(100, SimpleFit::RANSAC_PLANE(ptr.data(), 130, plane, 0.01, nullptr, 0));
  // The normal's sign is not fixed, so it is flipped to a positive x component before comparing.
  // plane[3] = -2 means the form n . X + d = 0.
  const double sign = plane[0] > 0 ? 1 : -1;
  EXPECT_NEAR(0.6, sign * plane[0], 1e-5);
  EXPECT_NEAR(0.0, sign * plane[1], 1e-5);
  EXPECT_NEAR(0.8, sign * plane[2], 1e-5);
  EXPECT_NEAR(-2.0, sign * plane[3], 1e-4);
  EXPECT_NEAR(1.0, plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2], 1e-12);
}

TEST(SimpleFit, RansacPlaneNeedsFiveInliers) {
  std::vector<float> pts = PlanePoints(4, 9);
  std::vector<float*> ptr = Pointers(pts, 3);
  double plane[4];
  // Four exact coplanar points, and likewise two, still give no plane.
  EXPECT_EQ(0, SimpleFit::RANSAC_PLANE(ptr.data(), 4, plane, 0.01, nullptr, 0));
  EXPECT_EQ(0, SimpleFit::RANSAC_PLANE(ptr.data(), 2, plane, 0.01, nullptr, 0));
}

TEST(SimpleFit, RansacPlaneIgnoresExcludedPoints) {
  // The excluded points lie on a second, larger plane z = 50.
  std::vector<float> pts = PlanePoints(20, 4);
  for (int i = 0; i < 60; ++i) {
    pts.push_back(float(i % 8));
    pts.push_back(float(i / 8));
    pts.push_back(50.0f);
  }
  std::vector<float*> ptr = Pointers(pts, 3);
  std::vector<int> excluded(80, 0);
  // A nonzero entry excludes a point. The 60 points on z = 50 outnumber the 20 on the wanted plane
  // and would win if they were searched.
  for (int i = 20; i < 80; ++i) excluded[i] = 1;
  double plane[4];
  EXPECT_EQ(20, SimpleFit::RANSAC_PLANE(ptr.data(), 80, plane, 0.01, excluded.data(), 0));
  EXPECT_NEAR(0.8, std::fabs(plane[2]), 1e-5);
}

TEST(SimpleFit, RansacPlaneWithTooFewUsablePointsReturns) {
  std::vector<float> pts = PlanePoints(10, 5);
  std::vector<float*> ptr = Pointers(pts, 3);
  double plane[4] = {9, 9, 9, 9};
  for (int usable : {0, 1, 2}) {
    std::vector<int> excluded(10, 1);
    for (int i = 0; i < usable; ++i) excluded[i] = 0;
    EXPECT_EQ(0, SimpleFit::RANSAC_PLANE(ptr.data(), 10, plane, 0.01, excluded.data(), 0)) << usable;
  }
  // plane is untouched after every failed call with 0, 1 or 2 usable points.
  EXPECT_EQ(9.0, plane[0]);
}

TEST(SimpleFit, RansacLineFitsInliers) {
  // y = 0.5 x + 1 with outliers, hard and soft scoring.
  std::vector<float> pts;
  for (int i = 0; i < 40; ++i) {
    pts.push_back(float(i) * 0.25f);
    // Inliers lie on y = 0.5 x + 1 with jitter of -0.001, 0 or +0.001. Outliers (i, 20 + i) are at
    // least 19 above the line.
    pts.push_back(0.5f * float(i) * 0.25f + 1.0f + ((i % 3) - 1) * 0.001f);
  }
  for (int i = 0; i < 10; ++i) {
    pts.push_back(float(i));
    pts.push_back(20.0f + i);
  }
  std::vector<float*> ptr = Pointers(pts, 2);
  for (int soft : {0, 1}) {
    SCOPED_TRACE(soft);
    // Reseeding before each scoring mode gives both the same sample draws.
    srand(1);
    double line[3];
    EXPECT_EQ(40, SimpleFit::RANSAC_LINE(50, ptr.data(), line, 0.01, 0.99, 20, 500, soft));
    const double k = line[1] > 0 ? 1 : -1;
    // The line -0.5 x + y - 1 = 0, divided by sqrt(0.25 + 1), has a unit normal. k fixes the sign
    // so that the y coefficient is positive.
    const double norm = std::sqrt(1.25);
    EXPECT_NEAR(-0.5 / norm, k * line[0], 1e-3);
    EXPECT_NEAR(1.0 / norm, k * line[1], 1e-3);
    EXPECT_NEAR(-1.0 / norm, k * line[2], 1e-3);
  }
  double line[3];
  EXPECT_EQ(0, SimpleFit::RANSAC_LINE(2, ptr.data(), line, 0.01, 0.99, 20, 500, 0));
}

TEST(SimpleFit, RansacS3RecoversSimilarityAndRewritesTheMask) {
  const Similarity truth = MakeSimilarity(0.5, -0.2, 0.7, 0.1, 1.0, 2.0, 3.0);
  std::vector<double> P1 = RandomPoints(60, 17);
  std::vector<double> P2 = Transform(truth, P1);
  // Shifting x by 3.0 puts pairs 40 to 59 far beyond the 0.01 thresholds.
  for (int i = 40; i < 60; ++i) P2[3 * i] += 3.0;  // outliers
  const int saved = VisionUtil::RANSAC_MAX_SAMPLING;
  // RANSAC_MAX_SAMPLING is a global, so the test saves it and restores it at the end. Only
  // non-fatal EXPECTs come between, so the restore always runs.
  VisionUtil::RANSAC_MAX_SAMPLING = 300;
  const double thresholds[2] = {0.01, 0.01};
  std::vector<char> mask(60, 0);
  for (int i = 0; i < 60; i += 2) mask[i] = 1;  // kept out of the search only
  double H[16];
  srand(2);
  EXPECT_EQ(40, VisionUtil::RANSAC_S3(P1.data(), P2.data(), 60, thresholds, H, mask.data()));
  // The returned mask counts all 40 true pairs, including the even indices that were flagged 1 on
  // input. The input flags therefore do not carry into the output.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(i < 40 ? 1 : 0, mask[i]) << i;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(0.5 * truth.R[r][c], H[4 * r + c], 1e-9);
    EXPECT_NEAR(truth.T[r], H[4 * r + 3], 1e-9);
  }

  // Eight consistent pairs are not enough.
  std::vector<double> Q1(P1.begin(), P1.begin() + 24), Q2(P2.begin(), P2.begin() + 24);
  // Eight exact pairs, even with no outliers, give 0.
  EXPECT_EQ(0, VisionUtil::RANSAC_S3(Q1.data(), Q2.data(), 8, thresholds, H, nullptr));
  VisionUtil::RANSAC_MAX_SAMPLING = saved;
}

}  // namespace
