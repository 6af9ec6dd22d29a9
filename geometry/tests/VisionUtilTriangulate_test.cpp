#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "foundation/Points.h"
#include "geometry/MatrixUtil.h"
#include "geometry/VisionUtil.h"
#include "geometry/tests/TwoViewScene.h"

namespace {

void ToPoints(const std::vector<double>& flat, Points<double>& out) {
  const int n = static_cast<int>(flat.size() / 2);
  out.resize(2, n);
  for (int i = 0; i < n; ++i) {
    out[i][0] = flat[2 * i];
    out[i][1] = flat[2 * i + 1];
  }
}

struct Result {
  int ok = 0;
  float R[9] = {0}, T[3] = {0}, error = -1;
  Points<double> X;
};

Result Decompose(const scene::Scene& s, int n, float fsv = 0.3f, float visibility = 0.5001f,
                 float max_error = 10000.0f) {
  Points<double> p1, p2;
  ToPoints(std::vector<double>(s.p.begin(), s.p.begin() + 2 * n), p1);
  ToPoints(std::vector<double>(s.q.begin(), s.q.begin() + 2 * n), p2);
  double E[9];
  for (int i = 0; i < 9; ++i) E[i] = -3.0 * s.E[i];  // any scale and sign
  Result r;
  r.ok = VisionUtil::TriangulateE(p1, p2, n, E, 1000.0f, 1000.0f, r.R, r.T, r.X, r.error, fsv,
                                  visibility, max_error);
  return r;
}

void ExpectPose(const Result& r, const scene::Scene& s, double tol) {
  ASSERT_EQ(r.ok, 1);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(r.R[i], s.R[i], tol) << i;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.T[i], s.t[i], tol) << i;
}

TEST(TriangulateE, ChoosesTruePoseForEveryBaselineDirection) {
  // Motion along the y axis is the case a vote in the x-z plane cannot decide.
  struct Case {
    const char* name;
    double centre[3];
  };
  const Case cases[] = {
      {"sideways", {1, 0.1, 0.2}},      {"leftwards", {-1, 0.05, -0.1}},
      {"up", {0, 1, 0}},                {"down", {0, -1, 0}},
      {"mostly down", {0.02, -1, 0.01}}, {"forward", {0.1, 0.1, 1}},
      {"backward", {-0.1, 0.1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene::Options o;
    o.n = 40;
    for (int i = 0; i < 3; ++i) o.centre[i] = c.centre[i];
    const scene::Scene s = scene::Make(o);
    const Result r = Decompose(s, o.n);
    ExpectPose(r, s, 1e-5);
    EXPECT_LT(r.error, 1e-6);
    ASSERT_EQ(r.X.height, o.n);
    for (int i = 0; i < o.n; ++i)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.X[i][k], s.X[3 * i + k], 1e-6);
  }
}

TEST(TriangulateE, NoisyPairsGivePoseAndSmallError) {
  scene::Options o;
  o.n = 100;
  o.noise_px = 0.5;
  const scene::Scene s = scene::Make(o);
  const Result r = Decompose(s, o.n, 0.3f, 0.5001f, 4.0f);
  ExpectPose(r, s, 0.02);
  EXPECT_LT(r.error, 1.0);
}

TEST(TriangulateE, VisibilityVote) {
  scene::Options o;
  o.n = 9;
  scene::Scene s = scene::Make(o);
  // Swapping the images of a pair puts its rays behind one camera.
  auto spoil = [&s](int i) {
    std::swap(s.p[2 * i], s.q[2 * i]);
    std::swap(s.p[2 * i + 1], s.q[2 * i + 1]);
  };
  // n = 8: every pair must pass.
  EXPECT_EQ(Decompose(s, 8).ok, 1);
  spoil(0);
  EXPECT_EQ(Decompose(s, 8).ok, 0);
  // n = 9 with visibility 0.7: 7 of 9 (6.3 rounded up) suffice.
  spoil(1);
  EXPECT_EQ(Decompose(s, 9, 0.3f, 0.7f).ok, 1);
  spoil(2);
  EXPECT_EQ(Decompose(s, 9, 0.3f, 0.7f).ok, 0);
}

TEST(TriangulateE, RejectsBeforeWritingOutputs) {
  scene::Options o;
  o.n = 20;
  const scene::Scene s = scene::Make(o);
  Points<double> p1, p2, X;
  ToPoints(s.p, p1);
  ToPoints(s.q, p2);
  float R[9], T[3], error = -5;
  for (float& v : R) v = 9;
  // Singular values 1, 0.5, 0: below the ratio bound of 0.75.
  double E[9] = {1, 0, 0, 0, 0.5, 0, 0, 0, 0};
  EXPECT_EQ(VisionUtil::TriangulateE(p1, p2, o.n, E, 1000, 1000, R, T, X, error, 0.75f, 0.5f, 1e4f), 0);
  // The true E with an error bound nothing can meet.
  double Et[9];
  for (int i = 0; i < 9; ++i) Et[i] = s.E[i];
  EXPECT_EQ(VisionUtil::TriangulateE(p1, p2, o.n, Et, 1000, 1000, R, T, X, error, 0.3f, 0.5f, 0.0f), 0);
  for (float v : R) EXPECT_EQ(v, 9);
  EXPECT_EQ(error, -5);
}

TEST(TriangulateE, UntriangulablePairStaysOutOfTheError) {
  // One pair with a coordinate that is not finite cannot be triangulated; the
  // pose is still found from the others and its row holds no stale values.
  scene::Options o;
  o.n = 20;
  scene::Scene s = scene::Make(o);
  s.q[2 * 7] = std::numeric_limits<double>::infinity();
  Points<double> p1, p2, X;
  ToPoints(s.p, p1);
  ToPoints(s.q, p2);
  X.resize(3, o.n);
  for (int i = 0; i < o.n; ++i) X[i][0] = X[i][1] = X[i][2] = 1e30;
  float R[9], T[3], error = -1;
  double E[9];
  for (int i = 0; i < 9; ++i) E[i] = s.E[i];
  ASSERT_EQ(VisionUtil::TriangulateE(p1, p2, o.n, E, 1000, 1000, R, T, X, error, 0.3f, 0.5001f, 1.0f), 1);
  EXPECT_LT(error, 1e-6);
  for (int i = 0; i < o.n; ++i) {
    for (int k = 0; k < 3; ++k) {
      if (i == 7) {
        EXPECT_EQ(X[i][k], 0.0);
      } else {
        EXPECT_NEAR(X[i][k], s.X[3 * i + k], 1e-6);
      }
    }
  }
}

TEST(TriangulateE, NeverTriesACameraLookingBackwards) {
  // Camera 2 turned 100 degrees about y (R22 < 0) looks at the points from the
  // side; the true pose is a candidate but is never tried.
  scene::Scene s;
  const double w[3] = {0, 100 * M_PI / 180, 0};
  scene::Rotation(w, s.R);
  ASSERT_LT(s.R[8], 0);
  // Centre 5 units back from (0, 0, 5) along camera 2's optical axis.
  const double axis[3] = {s.R[6], s.R[7], s.R[8]};
  const double c[3] = {-5 * axis[0], -5 * axis[1], 5 - 5 * axis[2]};
  for (int i = 0; i < 3; ++i) s.t[i] = -(s.R[3 * i] * c[0] + s.R[3 * i + 1] * c[1] + s.R[3 * i + 2] * c[2]);
  const double tx[9] = {0, -s.t[2], s.t[1], s.t[2], 0, -s.t[0], -s.t[1], s.t[0], 0};
  scene::Mul33(tx, s.R, s.E);
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> uni(-0.5, 0.5);
  for (int i = 0; i < 20; ++i) {
    const double P[3] = {uni(rng), uni(rng), 5 + uni(rng)};
    double y[3];
    for (int k = 0; k < 3; ++k) y[k] = s.R[3 * k] * P[0] + s.R[3 * k + 1] * P[1] + s.R[3 * k + 2] * P[2] + s.t[k];
    ASSERT_GT(y[2], 0);
    s.p.insert(s.p.end(), {P[0] / P[2], P[1] / P[2]});
    s.q.insert(s.q.end(), {y[0] / y[2], y[1] / y[2]});
  }
  EXPECT_EQ(Decompose(s, 20).ok, 0);
}

TEST(TriangulatePP, ReproducesPointAndFlagsInfinity) {
  const double P1[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  const double P2[12] = {1, 0, 0, -1, 0, 1, 0, 0, 0, 0, 1, 0};
  const double Xt[3] = {0.4, -0.3, 5.0};
  const double x1[2] = {Xt[0] / Xt[2], Xt[1] / Xt[2]};
  const double x2[2] = {(Xt[0] - 1) / Xt[2], Xt[1] / Xt[2]};
  double X[3];
  ASSERT_EQ(VisionUtil::TriangulatePP(x1, x2, P1, P2, X, 1, 1, nullptr, nullptr, 0), 1);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(X[k], Xt[k], 1e-9);
  // The same image point in both views: the rays meet at infinity.
  const double c[2] = {0, 0};
  ASSERT_EQ(VisionUtil::TriangulatePP(c, c, P1, P2, X, 1, 1, nullptr, nullptr, 0), 0);
  for (double v : X) EXPECT_EQ(v, 0.0);
}

TEST(TriangulatePP, UndoesBothDistortionModels) {
  // Cameras in pixels (focal 800) and measured points distorted by each model:
  // flag 1 radius rd = ru (1 + k ru^2) in focal units, flag 0 the measured
  // point m with m (1 + k1 |m|^2) = u in pixels.
  const double f = 800;
  const double P1[12] = {f, 0, 0, 0, 0, f, 0, 0, 0, 0, 1, 0};
  const double P2[12] = {f, 0, 0, -f, 0, f, 0, 0, 0, 0, 1, 0};
  const double Xt[3] = {0.8, -0.6, 4.0};
  const double u[2][2] = {{f * Xt[0] / Xt[2], f * Xt[1] / Xt[2]},
                          {f * (Xt[0] - 1) / Xt[2], f * Xt[1] / Xt[2]}};
  for (int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    const double d[2] = {flag ? -0.1 : -2e-7, 0.0};
    double x[2][2];
    for (int v = 0; v < 2; ++v) {
      const double r2 = (u[v][0] * u[v][0] + u[v][1] * u[v][1]) / (flag ? f * f : 1.0);
      double scale = 1.0 + d[0] * r2;
      if (!flag) {
        double m2 = r2;
        for (int it = 0; it < 200; ++it) {
          scale = 1.0 / (1.0 + d[0] * m2);
          m2 = r2 * scale * scale;
        }
      }
      x[v][0] = u[v][0] * scale;
      x[v][1] = u[v][1] * scale;
    }
    double X[3];
    ASSERT_EQ(VisionUtil::TriangulatePP(x[0], x[1], P1, P2, X, f, f, d, d, flag), 1);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(X[k], Xt[k], 1e-6);
    // Without the coefficients the distorted points give another point.
    ASSERT_EQ(VisionUtil::TriangulatePP(x[0], x[1], P1, P2, X, f, f, nullptr, d, flag), 1);
    EXPECT_GT(std::fabs(X[2] - Xt[2]), 1e-3);
  }
}

TEST(TriangulateNP, ThreeViewsAndTooFew) {
  const double Xt[3] = {0.3, 0.2, 6.0};
  double P[36];
  double f[3] = {1, 1, 1}, x[6], d[6] = {0};
  for (int v = 0; v < 3; ++v) {
    const double c = v - 1.0;
    const double Pv[12] = {1, 0, 0, -c, 0, 1, 0, 0.5 * c, 0, 0, 1, 0};
    std::copy(Pv, Pv + 12, P + 12 * v);
    x[2 * v] = (Xt[0] - c) / Xt[2];
    x[2 * v + 1] = (Xt[1] + 0.5 * c) / Xt[2];
  }
  double X[3] = {7, 7, 7};
  ASSERT_EQ(VisionUtil::TriangulateNP(3, P, f, x, d, X, 0), 1);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(X[k], Xt[k], 1e-9);
  double Y[3] = {7, 7, 7};
  EXPECT_EQ(VisionUtil::TriangulateNP(1, P, f, x, d, Y, 0), 0);
  for (double v : Y) EXPECT_EQ(v, 7);
}

// Cameras and points moved to world coordinates of a few million (UTM):
// the triangulated points are as exact as near the origin, for both the
// two-view and the multi-view form.
TEST(Triangulate, WorldCoordinatesFarFromTheOriginKeepTheirDetail) {
  const double f = 700;
  auto camera = [f](double angle, const double C[3], double P[12]) {
    const double R[3][3] = {{std::cos(angle), 0, std::sin(angle)}, {0, 1, 0}, {-std::sin(angle), 0, std::cos(angle)}};
    for (int i = 0; i < 3; ++i) {
      const double s = i < 2 ? f : 1;
      P[4 * i + 3] = 0;
      for (int j = 0; j < 3; ++j) {
        P[4 * i + j] = s * R[i][j];
        P[4 * i + 3] -= s * R[i][j] * C[j];
      }
    }
  };
  for (const double shift : {0.0, 1.0}) {
    SCOPED_TRACE(shift);
    const double off[3] = {500000 * shift, 5000000 * shift, 0};
    double worst = 0;
    for (int k = 0; k < 50; ++k) {
      const double local[3][3] = {{0, 0, -3}, {1 + 0.01 * k, 0.1, -3}, {-0.8, -0.1, -2.9}};
      const double angles[3] = {0, 0.05 + 0.004 * k, -0.2};
      const double Xl[3] = {-1 + 0.04 * k, std::sin(0.3 * k), 0.5 * std::cos(0.7 * k)};
      double P[36], x[6], Xt[3];
      for (int a = 0; a < 3; ++a) Xt[a] = Xl[a] + off[a];
      for (int v = 0; v < 3; ++v) {
        double C[3];
        for (int a = 0; a < 3; ++a) C[a] = local[v][a] + off[a];
        camera(angles[v], C, P + 12 * v);
        // The image point from the local frame, exact whatever the shift.
        double Pl[12], p[3];
        camera(angles[v], local[v], Pl);
        for (int i = 0; i < 3; ++i) p[i] = Pl[4 * i] * Xl[0] + Pl[4 * i + 1] * Xl[1] + Pl[4 * i + 2] * Xl[2] + Pl[4 * i + 3];
        x[2 * v] = p[0] / p[2];
        x[2 * v + 1] = p[1] / p[2];
      }
      double X[3], Y[3];
      const double fs[3] = {f, f, f}, d[6] = {0};
      ASSERT_EQ(VisionUtil::TriangulatePP(x, x + 2, P, P + 12, X, float(f), float(f), nullptr, nullptr, 0), 1);
      ASSERT_EQ(VisionUtil::TriangulateNP(3, P, fs, x, d, Y, 0), 1);
      for (int a = 0; a < 3; ++a) worst = std::max({worst, std::fabs(X[a] - Xt[a]), std::fabs(Y[a] - Xt[a])});
    }
    EXPECT_LT(worst, 1e-7);
  }
}

TEST(SolveInverseDistortion, InvertsForwardModel) {
  EXPECT_EQ(VisionUtil::SolveInverseDistortion(0.5, 0.0), 0.5);
  for (double k : {0.1, -0.1, 0.3, -0.05}) {
    for (double r : {0.0, 0.05, 0.3, 0.5, 0.8}) {
      const double rd = r + k * r * r * r;
      EXPECT_NEAR(VisionUtil::SolveInverseDistortion(rd, k), r, 1e-9) << "k " << k << " r " << r;
    }
  }
}

TEST(CheckEssentialMatrix, SidewaysTranslation) {
  const double E[9] = {0, 0, 0, 0, 0, -1, 0, 1, 0};  // [t]x with t = (1, 0, 0)
  double epipole = -1, ratio = -1;
  VisionUtil::CheckEssentialMatrix(E, epipole, ratio);
  EXPECT_NEAR(epipole, 0.0, 1e-12);
  EXPECT_NEAR(ratio, 1.0, 1e-12);
}

}  // namespace
