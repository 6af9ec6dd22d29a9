/*
 * Checks camera resection on synthetic scenes whose true camera is known exactly: the three-point
 * pose solver, the four-point pose-and-focal solver, and the RANSAC wrappers around both. Scene
 * builds P = K [R | -R C] and adds world points by solving for the point that projects to a chosen
 * image offset at a chosen depth, so every inlier image point is exact. CameraDistance compares an
 * estimate with Scene::P up to the projective scale. Each test fills a Scene, calls one estimator,
 * and compares its camera, inlier count and mask with the known values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/RandomDraws.h"
#include "geometry/P4P.h"
#include "geometry/PMatrix.h"
#include "geometry/SimpleFit.h"

namespace {

// A camera K [R | -R C], K = diag(f, f, 1), looking at points spread in
// front of it; image points relative to the principal point.
struct Scene {
  double f;
  double P[3][4];
  std::vector<double> X, x;
  std::vector<char> inlier;

  // Rows 0 and 1 of R and of -R C are scaled by f and row 2 by 1, which is K [R | -R C] for K =
  // diag(f, f, 1) written out row by row.
  Scene(double focal, const double rv[3], const double C[3]) : f(focal) {
    double R[3][3];
    RotationUtil::RotationVector2Matrix(rv, R);
    for (int r = 0; r < 3; ++r) {
      const double s = r < 2 ? f : 1.0;
      for (int c = 0; c < 3; ++c) P[r][c] = s * R[r][c];
      P[r][3] = -s * (R[r][0] * C[0] + R[r][1] * C[1] + R[r][2] * C[2]);
    }
  }

  // A world point at camera-frame offset (a, b) times depth, at that depth.
  void AddPoint(double a, double b, double depth, bool good = true) {
    // Solve P (X, 1) = depth * (f a, f b, 1) for X.
    const double rhs[3] = {depth * f * a - P[0][3], depth * f * b - P[1][3], depth - P[2][3]};
    // M is the left 3x3 block of P, which is f-scaled R and is invertible for any f other than
    // zero.
    double M[3][3];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) M[r][c] = P[r][c];
    // det and the three determinants below solve M X = rhs by Cramer's rule. Column k of M is
    // replaced by rhs to give coordinate k of the world point.
    const double det = M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) -
                       M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
                       M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
    double out[3];
    for (int k = 0; k < 3; ++k) {
      double N[3][3];
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) N[r][c] = c == k ? rhs[r] : M[r][c];
      out[k] = (N[0][0] * (N[1][1] * N[2][2] - N[1][2] * N[2][1]) - N[0][1] * (N[1][0] * N[2][2] - N[1][2] * N[2][0]) +
                N[0][2] * (N[1][0] * N[2][1] - N[1][1] * N[2][0])) /
               det;
    }
    // P (X, 1) equals depth * (f a, f b, 1) by construction, so (f a, f b) is the exact image
    // point and the point lies at positive depth.
    X.insert(X.end(), out, out + 3);
    x.push_back(f * a);
    x.push_back(f * b);
    inlier.push_back(good ? 1 : 0);
  }

  // The generator is seeded through RandomDraws::SeedAll before any rand() draw, so each seed
  // gives a fixed point set. Offsets a and b fall in [-0.5, 0.499] and depth in [4, 7.996].
  void AddRandom(int count, unsigned seed) {
    RandomDraws::SeedAll(seed);
    for (int i = 0; i < count; ++i) {
      AddPoint((rand() % 1000) / 1000.0 - 0.5, (rand() % 1000) / 1000.0 - 0.5, 4.0 + (rand() % 1000) / 250.0);
    }
  }

  // Image point moved far off its true position.
  void AddOutliers(int count) {
    for (int i = 0; i < count; ++i) {
      // Each outlier is first added as an exact point at depth 5 and flagged 0. Then the x
      // coordinate just pushed, at x.size() - 2, is moved by 0.1 f plus 0 to 99 pixels. For f =
      // 1000 that is at least 100 pixels, far beyond the 4-pixel thresholds used below.
      AddPoint((rand() % 1000) / 1000.0 - 0.5, (rand() % 1000) / 1000.0 - 0.5, 5.0, false);
      x[x.size() - 2] += f * 0.1 + (rand() % 100);
    }
  }

  int size() const { return static_cast<int>(inlier.size()); }
};

// Largest difference of two cameras after scaling both to the same third row.
double CameraDistance(const double A[3][4], const double B[3][4]) {
  // na and nb are squared norms of the left three entries of the third row. For K [R | t] this row
  // is a row of R, so its norm is 1, and dividing by it removes any overall scale an estimator
  // puts on its camera.
  double na = 0, nb = 0;
  for (int c = 0; c < 3; ++c) {
    na += A[2][c] * A[2][c];
    nb += B[2][c] * B[2][c];
  }
  const double sa = 1.0 / std::sqrt(na), sb = 1.0 / std::sqrt(nb);
  double d = 0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) d = std::max(d, std::fabs(A[r][c] * sa - B[r][c] * sb) / (r < 2 ? 1000.0 : 1.0));
  return d;
}

const double kRot[3] = {0.2, -0.4, 0.15};
const double kCentre[3] = {1.0, -2.0, -3.0};

TEST(Resection, ThreePointPoseFindsTheTrueCamera) {
  Scene s(900.0, kRot, kCentre);
  s.AddPoint(-0.3, 0.2, 5.0);
  s.AddPoint(0.25, 0.1, 7.0);
  s.AddPoint(0.05, -0.3, 4.5);
  // The solver can return up to four poses. The test only requires that the true camera is among
  // them.
  double poses[4][3][4];
  const int count = SimpleFit::PerspectivePose3P(s.X.data(), s.x.data(), s.f, poses);
  ASSERT_GE(count, 1);
  double best = 1e9;
  for (int i = 0; i < count; ++i) best = std::min(best, CameraDistance(poses[i], s.P));
  EXPECT_LT(best, 1e-8);
}

TEST(Resection, ThreePointPoseRejectsDegenerateSamples) {
  Scene s(900.0, kRot, kCentre);
  s.AddPoint(-0.3, 0.2, 5.0);
  s.AddPoint(0.25, 0.1, 7.0);
  s.AddPoint(0.05, -0.3, 4.5);
  double poses[4][3][4];
  // Two image points nearly the same ray.
  std::vector<double> x = s.x;
  // x[2], x[3] is the second image point. Placing it 1e-3 pixel from the first at f = 900 makes
  // the two rays almost parallel, and the solver is expected to return no pose.
  x[2] = x[0] + 1e-3;
  x[3] = x[1];
  EXPECT_EQ(0, SimpleFit::PerspectivePose3P(s.X.data(), x.data(), s.f, poses));
  // Two world points the same.
  std::vector<double> X = s.X;
  // The second world point is overwritten with the first, so only two distinct points remain.
  for (int k = 0; k < 3; ++k) X[3 + k] = X[k];
  EXPECT_EQ(0, SimpleFit::PerspectivePose3P(X.data(), s.x.data(), s.f, poses));
}

TEST(Resection, FourPointSolverFindsPoseAndFocal) {
  for (double f : {400.0, 1500.0}) {
    SCOPED_TRACE(f);
    Scene s(f, kRot, kCentre);
    s.AddPoint(-0.3, 0.2, 5.0);
    s.AddPoint(0.25, 0.1, 7.0);
    s.AddPoint(0.05, -0.3, 4.5);
    s.AddPoint(-0.2, -0.25, 6.0);
    // Room for up to ten solutions, each with its own focal length.
    double P[10][3][4], focal[10];
    // The fifth argument acts as a lower focal bound and the sixth as an upper one. The test
    // passes 0.0 as the upper bound and still expects the true f, for both f = 400 and f = 1500.
    int count = P4P::PerspectivFourPointN(s.X.data(), s.x.data(), P, focal, 100.0, 0.0);
    ASSERT_GE(count, 1);
    int best = 0;
    for (int i = 1; i < count; ++i)
      if (CameraDistance(P[i], s.P) < CameraDistance(P[best], s.P)) best = i;
    EXPECT_LT(CameraDistance(P[best], s.P), 1e-6);
    EXPECT_NEAR(f, focal[best], 1e-6 * f);

    // Bounds that exclude the true focal length exclude its solution.
    count = P4P::PerspectivFourPointN(s.X.data(), s.x.data(), P, focal, 1.2 * f, 0.0);
    for (int i = 0; i < count; ++i) EXPECT_GE(focal[i], 1.2 * f);
    count = P4P::PerspectivFourPointN(s.X.data(), s.x.data(), P, focal, 10.0, 0.8 * f);
    for (int i = 0; i < count; ++i) EXPECT_LE(focal[i], 0.8 * f);
  }
}

TEST(Resection, RobustThreePointPoseWithOutliers) {
  Scene s(1000.0, kRot, kCentre);
  s.AddRandom(60, 11);
  s.AddOutliers(25);
  double P[3][4];
  // The mask is filled with 7 so that the comparison with s.inlier proves every entry was
  // rewritten to exactly 0 or 1.
  std::vector<char> mask(s.size(), 7);
  const int count = SimpleFit::RANSAC_P3P(s.x.data(), s.X.data(), s.size(), P, s.f, 4.0, mask.data(), 0.99f);
  EXPECT_EQ(60, count);
  EXPECT_LT(CameraDistance(P, s.P), 1e-6);
  EXPECT_EQ(s.inlier, mask);
  double error = -1;
  // Recounting with the returned camera must give the same 60 inliers and an error near zero,
  // because inliers are exact.
  EXPECT_EQ(60, SimpleFit::Count_Inlier_P(s.x.data(), s.X.data(), s.size(), P, 4.0, error));
  EXPECT_LT(error, 1e-6);
}

TEST(Resection, RobustFourPointPoseWithOutliers) {
  Scene s(1200.0, kRot, kCentre);
  s.AddRandom(50, 5);
  s.AddOutliers(15);
  double P[3][4];
  std::vector<char> mask(s.size(), 7);
  const int count = SimpleFit::RANSAC_P(s.x.data(), s.X.data(), s.size(), P, 4.0, mask.data(), 300.0f, 5000.0f);
  EXPECT_EQ(50, count);
  EXPECT_LT(CameraDistance(P, s.P), 1e-5);
  EXPECT_EQ(s.inlier, mask);
  PMatrix camera;
  // sizeof(P) is twelve doubles, a full 3x4 camera copied into the PMatrix before decomposing it
  // for its focal length.
  memcpy(camera.projection, P, sizeof(P));
  EXPECT_TRUE(camera.decomposeP2());
  EXPECT_NEAR(1200.0, camera.focal, 1e-3);
}

TEST(Resection, FourPointPoseOnAPlanarScene) {
  // Every point has the same z, which the solver handles in turned
  // coordinates.
  const double rv[3] = {0.3, 0.1, -0.2};
  const double C[3] = {0.5, 0.2, -6.0};
  Scene s(800.0, rv, C);
  double R[3][3];
  RotationUtil::RotationVector2Matrix(rv, R);
  RandomDraws::SeedAll(3);
  for (int i = 0; i < 30; ++i) {
    const double X[3] = {(rand() % 1000) / 250.0 - 2.0, (rand() % 1000) / 250.0 - 2.0, 1.0};
    double p[3];
    // Points are projected directly through s.P instead of using AddPoint, so every point keeps z
    // = 1 and the scene is planar.
    for (int r = 0; r < 3; ++r) p[r] = s.P[r][0] * X[0] + s.P[r][1] * X[1] + s.P[r][2] * X[2] + s.P[r][3];
    s.X.insert(s.X.end(), X, X + 3);
    s.x.push_back(p[0] / p[2]);
    s.x.push_back(p[1] / p[2]);
    s.inlier.push_back(1);
  }
  double P[3][4];
  std::vector<char> mask(s.size());
  EXPECT_EQ(30, SimpleFit::RANSAC_P(s.x.data(), s.X.data(), s.size(), P, 1.0, mask.data(), 200.0f, 0.0f));
  EXPECT_LT(CameraDistance(P, s.P), 1e-5);
}

TEST(Resection, PointsBehindTheCameraAreNeverInliers) {
  // Mirroring a point through the camera centre keeps its image point but
  // puts it behind the camera.
  Scene s(1000.0, kRot, kCentre);
  s.AddRandom(40, 21);
  for (int i = 0; i < 10; ++i) {
    // P (C, 1) = 0, so P (2C - X, 1) = -P (X, 1). The mirrored point projects to the same image
    // point but with negative depth, which must not count as an inlier.
    for (int k = 0; k < 3; ++k) s.X.push_back(2 * kCentre[k] - s.X[3 * i + k]);
    s.x.push_back(s.x[2 * i]);
    s.x.push_back(s.x[2 * i + 1]);
    s.inlier.push_back(0);
  }
  double P[3][4];
  std::vector<char> mask(s.size(), 7);
  EXPECT_EQ(40, SimpleFit::RANSAC_P3P(s.x.data(), s.X.data(), s.size(), P, s.f, 4.0, mask.data(), 0.99f));
  EXPECT_EQ(s.inlier, mask);
  // The mask is refilled with 7 so the second estimator's mask is checked independently of the
  // first.
  std::fill(mask.begin(), mask.end(), 7);
  EXPECT_EQ(40, SimpleFit::RANSAC_P(s.x.data(), s.X.data(), s.size(), P, 4.0, mask.data(), 300.0f, 3000.0f));
  EXPECT_EQ(s.inlier, mask);
}

TEST(Resection, TooFewInliersFailWithoutTouchingTheMask) {
  Scene s(1000.0, kRot, kCentre);
  s.AddRandom(3, 2);
  s.AddOutliers(6);
  double P[3][4];
  std::vector<char> mask(s.size(), 7);
  // Only three exact points are hidden among six outliers. Both estimators must return 0 and leave
  // every mask entry at 7.
  EXPECT_EQ(0, SimpleFit::RANSAC_P3P(s.x.data(), s.X.data(), s.size(), P, s.f, 4.0, mask.data(), 0.99f));
  EXPECT_EQ(0, SimpleFit::RANSAC_P(s.x.data(), s.X.data(), s.size(), P, 4.0, mask.data(), 100.0f, 0.0f));
  EXPECT_EQ(std::vector<char>(s.size(), 7), mask);
  // Point counts below what each sampler draws (2 for three-point, 3 for four-point) must also
  // return 0.
  EXPECT_EQ(0, SimpleFit::RANSAC_P3P(s.x.data(), s.X.data(), 2, P, s.f, 4.0, mask.data(), 0.99f));
  EXPECT_EQ(0, SimpleFit::RANSAC_P(s.x.data(), s.X.data(), 3, P, 4.0, mask.data(), 100.0f, 0.0f));
  double error = 0;
  // With no points the count is 0 and the reported error is NaN rather than a number.
  EXPECT_EQ(0, SimpleFit::Count_Inlier_P(s.x.data(), s.X.data(), 0, P, 4.0, error));
  EXPECT_TRUE(std::isnan(error));
}

}  // namespace
