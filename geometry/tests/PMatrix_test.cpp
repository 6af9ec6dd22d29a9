/*
 * Tests PMatrix's decomposition of a 3x4 projection into focal length, rotation, centre and a 4x4
 * OpenGL-style matrix, its plausibility test on intrinsics, its unprojection onto a plane or to a
 * given depth, and its log printout. It also tests RotationUtil's conversions between rotation
 * matrices and quaternions. Build composes P = K [R | -R C] through SetPK, then multiplies P by a
 * factor so that the decomposition must undo both sign and scale. It also presets prior_focal and
 * the radial terms so the tests can see which fields decomposeP2 resets and which it keeps.
 */
#include "geometry/PMatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

struct Camera {
  double K[3][3];
  double R[3][3];
  double C[3];
};

void Rotation(double rx, double ry, double rz, double R[3][3]) {
  const double v[3] = {rx, ry, rz};
  RotationUtil::RotationVector2Matrix(v, R);
}

PMatrix Build(const Camera& cam, double sign) {
  double Rt[3][4];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) Rt[i][j] = cam.R[i][j];
    // The translation is t = -R C, so the camera centre C maps to the origin of the camera frame.
    Rt[i][3] = -(cam.R[i][0] * cam.C[0] + cam.R[i][1] * cam.C[1] + cam.R[i][2] * cam.C[2]);
  }
  PMatrix p;
  // Zeroing first gives every field that SetPK does not set a known value.
  memset(&p, 0, sizeof(p));
  p.SetPK(cam.K, Rt);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) p.projection[i][j] *= sign;
  p.prior_focal = 777.0;
  p.radial_k1 = 0.3;
  p.radial_k2 = 0.4;
  return p;
}

double Det3(const double m[3][3]) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

TEST(PMatrix, DecomposesGeneralAndSingleAxisCameras) {
  struct Case {
    const char* name;
    double rx, ry, rz;
  } cases[] = {{"general", 0.3, -0.7, 1.1}, {"identity", 0, 0, 0},     {"roll only", 0, 0, 0.6},
               {"tilt only", 0.5, 0, 0},    {"pan only", 0, -0.9, 0},  {"half turn about z", 0, 0, M_PI},
               {"half turn about x", M_PI, 0, 0}};
  for (const Case& c : cases) {
    for (double sign : {1.0, -1.0}) {
      SCOPED_TRACE(std::string(c.name) + (sign < 0 ? " negated" : ""));
      // Focal length 1000 with the principal point at 0, so decomposeP2 must report focal 1000.
      Camera cam = {{{1000, 0, 0}, {0, 1000, 0}, {0, 0, 1}}, {}, {1.5, -2.0, 4.0}};
      Rotation(c.rx, c.ry, c.rz, cam.R);
      PMatrix p = Build(cam, sign);
      double before[3][4];
      memcpy(before, p.projection, sizeof(before));

      EXPECT_TRUE(p.decomposeP2());
      EXPECT_NEAR(1000.0, p.focal, 1e-6);
      EXPECT_NEAR(1.0, Det3(p.rotation), 1e-12);
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(cam.R[i][j], p.rotation[i][j], 1e-9) << i << "," << j;
        EXPECT_NEAR(cam.C[i], p.center[i], 1e-9);
        // The layout puts the rotation in gl_matrix[4i + j] and the centre in entries 12 to 14,
        // with zeros at 3, 7 and 11 and a 1 at 15.
        EXPECT_NEAR(cam.C[i], p.gl_matrix[12 + i], 1e-9);
        for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(p.rotation[i][j], p.gl_matrix[4 * i + j]);
        EXPECT_EQ(0.0, p.gl_matrix[4 * i + 3]);
      }
      EXPECT_EQ(1.0, p.gl_matrix[15]);
      // decomposeP2 clears the radial terms but keeps prior_focal and leaves projection
      // byte-for-byte unchanged.
      EXPECT_EQ(0.0, p.radial_k1);
      EXPECT_EQ(0.0, p.radial_k2);
      EXPECT_EQ(777.0, p.prior_focal);
      EXPECT_EQ(0, memcmp(before, p.projection, sizeof(before)));

      // A point in front of the true camera is in front of the decomposed one.
      const double X[3] = {cam.C[0] + cam.R[2][0], cam.C[1] + cam.R[2][1], cam.C[2] + cam.R[2][2]};
      double depth = 0;
      for (int k = 0; k < 3; ++k) depth += p.rotation[2][k] * (X[k] - p.center[k]);
      EXPECT_GT(depth, 0.0);
    }
  }
}

TEST(PMatrix, PlausibilityOfIntrinsics) {
  struct Case {
    const char* name;
    double fx, fy, cx, cy;
    bool plausible;
  } cases[] = {{"square pixels", 1000, 1000, 10, -20, true},  {"fy over twice fx", 1000, 2100, 0, 0, false},
               {"fx over twice fy", 2100, 1000, 0, 0, false}, {"principal point x far", 1000, 1000, 250, 0, false},
               {"principal point y far", 1000, 1000, 0, -201, false},
               {"principal point just inside", 1000, 1000, 199, 199, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam = {{{c.fx, 0, c.cx}, {0, c.fy, c.cy}, {0, 0, 1}}, {}, {0.2, 0.1, -3.0}};
    Rotation(0.1, 0.2, 0.3, cam.R);
    // A scale of 2.5 on P checks that both the verdict and the focal length do not depend on P's
    // scale.
    PMatrix p = Build(cam, 2.5);
    EXPECT_EQ(c.plausible, p.decomposeP2());
    // focal is the mean of fx and fy even when the intrinsics are judged implausible.
    EXPECT_NEAR((c.fx + c.fy) / 2, p.focal, 1e-6);
    double K[3][3];
    p.GetK(K);
    // GetK keeps the scale of projection.
    EXPECT_NEAR(c.cx / c.fx, K[0][2] / K[0][0], 1e-9);
    EXPECT_NEAR(c.fy / c.fx, K[1][1] / K[0][0], 1e-9);
  }
}

TEST(PMatrix, UnprojectionLandsOnThePlaneAndProjectsBack) {
  Camera cam = {{{800, 0, 0}, {0, 800, 0}, {0, 0, 1}}, {}, {1.0, 2.0, -10.0}};
  Rotation(0.05, -0.1, 0.2, cam.R);
  PMatrix p = Build(cam, 1.0);
  ASSERT_TRUE(p.decomposeP2());
  // The plane (a, b, c, d) means aX + bY + cZ + d = 0, so (0, 0, 1, -5) is Z = 5.
  const double plane[4] = {0, 0, 1, -5};  // Z = 5
  const double x[2] = {37.5, -12.25};
  // The output is float, so these tolerances are far looser than in the double-precision tests.
  float X[3];
  p.SolveUnProjection(plane, x, X);
  EXPECT_NEAR(5.0, X[2], 1e-5);
  double h[3];
  for (int i = 0; i < 3; ++i) h[i] = p.projection[i][0] * X[0] + p.projection[i][1] * X[1] + p.projection[i][2] * X[2] + p.projection[i][3];
  EXPECT_NEAR(x[0], h[0] / h[2], 1e-3);
  EXPECT_NEAR(x[1], h[1] / h[2], 1e-3);

  float Y[3];
  // The point must land on the ray through x at depth 7, measured the same way as above with the
  // third rotation row.
  p.SolveUnProjectionD(7.0, x, Y);
  double depth = 0;
  for (int k = 0; k < 3; ++k) depth += p.rotation[2][k] * (Y[k] - p.center[k]);
  EXPECT_NEAR(7.0, depth, 1e-4);
}

TEST(PMatrix, PrintsAssignmentsToTheLog) {
  const double K[3][3] = {{1000, 0, 0}, {0, 1000, 0}, {0, 0, 1}};
  const double Rt[3][4] = {{1, 0, 0, -1}, {0, 1, 0, -2}, {0, 0, 1, -3}};
  PMatrix p;
  p.SetPK(K, Rt);
  testing::internal::CaptureStdout();
  // The argument 2 is the index that appears in the printed names P2, F2, K2, C2 and R2.
  p.PrintPMatrix(2);
  EXPECT_EQ(
      "P2 = [1000 0 0 -1000 \r\n0 1000 0 -2000 \r\n0 0 1 -3 ];\r\nF2 = 1000;\r\n"
      "K2 = diag([F2, F2, 1]);\r\nC2= [1 2 3];\r\nR2 = [1 0 0\r\n0 1 0\r\n0 0 1];\r\n\r\n",
      testing::internal::GetCapturedStdout());
}

TEST(RotationUtil, Matrix2QuaternionCases) {
  // s = sqrt(0.5) is both the cosine and the sine of 45 degrees, the half-angle of a 90-degree
  // turn.
  const double s = std::sqrt(0.5);
  struct Case {
    const char* name;
    double R[3][3];
    // The scalar comes first, since the identity expects (1, 0, 0, 0).
    double q[4];
  } cases[] = {
      {"identity", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1, 0, 0, 0}},
      {"90 degrees about z", {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}, {s, 0, 0, s}},
      {"half turn about x", {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}, {0, 1, 0, 0}},
      {"half turn about y", {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}, {0, 0, 1, 0}},
      {"half turn about z", {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}, {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double q[4];
    RotationUtil::Matrix2Quaternion(c.R, q);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(c.q[i], q[i], 1e-12) << i;
  }
}

TEST(RotationUtil, QuaternionRoundTripKeepsTheRotation) {
  // Includes rotations near a half turn, where the trace branch is not taken.
  const double vectors[][3] = {{0.3, -0.2, 0.9}, {M_PI, 0, 0}, {0, 0.999 * M_PI, 0.01}, {2.0, 2.0, -0.5}, {0, 0, 0}};
  for (const auto& v : vectors) {
    double R[3][3], back[3][3], q[4];
    RotationUtil::RotationVector2Matrix(v, R);
    RotationUtil::Matrix2Quaternion(R, q);
    // The quaternion must come out unit length for every rotation, including the zero vector and
    // near half turns.
    EXPECT_NEAR(1.0, q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1e-9);
    RotationUtil::Quaternion2Matrix(q, back);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(R[i][j], back[i][j], 1e-9);
  }
}

}  // namespace
