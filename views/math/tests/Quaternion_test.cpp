/*
 * Checks the conversions between 3 × 3 rotations, quaternions and a 4 × 4 view matrix by round
 * trips over a table of rotations that includes half turns. Each rotation goes to a quaternion,
 * which must have unit length, and back both to a rotation and to a view matrix. The half-turn
 * checks pin down the component order: q[0] is the scalar part and q[1..3] the axis part. Separate
 * tests cover a zero quaternion and the camera variant, which applies a fixed turn only when its
 * flag is set.
 */
#include "views/math/Quaternion.h"

#include <gtest/gtest.h>

#include <cmath>


namespace {

struct Rotation {
  const char* what;
  double r[3][3];
};

// Half turns have trace -1: the conversion must not divide by w ~ 0.
const Rotation kRotations[] = {
    {"half turn about x", {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}},
    {"half turn about y", {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}},
    {"half turn about z", {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}},
    {"quarter turn about z", {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}},
    {"half turn about (1, 1, 0)", {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}},
    {"identity", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
};

TEST(Quaternion, MatrixToQuaternionToMatrixRoundTrips) {
  for (const Rotation& c : kRotations) {
    SCOPED_TRACE(c.what);
    double q[4];
    RotationToQuaternion(c.r, q);
    // A proper rotation must give a unit quaternion; the sum of squares is checked rather than
    // each sign, since q and −q are the same turn.
    EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0, 1e-12);
    double back[3][3];
    QuaternionToRotation(q, back);
    double m[16];
    QuaternionToViewMatrix(q, m);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(back[i][j], c.r[i][j], 1e-12) << i << "," << j;
        // The view matrix is column-major and transposed: its column i is
        // row i of the rotation.
        EXPECT_NEAR(m[4 * i + j], c.r[i][j], 1e-12) << i << "," << j;
      }
    // In the column-major layout, m[3] is the bottom row of column 0 and m[12] is the translation
    // x. Zero in both, with m[15] = 1, means a pure rotation.
    EXPECT_EQ(m[3], 0);
    EXPECT_EQ(m[12], 0);
    EXPECT_EQ(m[15], 1);
  }
}

TEST(Quaternion, HalfTurnsTakeTheLargestDiagonalBranch) {
  double q[4];
  RotationToQuaternion(kRotations[0].r, q);
  EXPECT_NEAR(std::fabs(q[1]), 1, 1e-12);
  RotationToQuaternion(kRotations[1].r, q);
  EXPECT_NEAR(std::fabs(q[2]), 1, 1e-12);
  RotationToQuaternion(kRotations[2].r, q);
  EXPECT_NEAR(std::fabs(q[3]), 1, 1e-12);
  EXPECT_NEAR(q[0], 0, 1e-12);
}

TEST(Quaternion, ZeroLengthGivesTheIdentity) {
  const double zero[4] = {0, 0, 0, 0};
  double m[16];
  QuaternionToViewMatrix(zero, m);
  // k % 5 == 0 picks indices 0, 5, 10 and 15, the diagonal of a 4 × 4 matrix.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(m[k], k % 5 == 0 ? 1 : 0) << k;
}

TEST(Quaternion, CameraVariantTurnsByTheFixedMatrix) {
  const double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double q[4];
  CameraViewQuaternion(identity, 1, q);
  double r[3][3];
  QuaternionToRotation(q, r);
  const double fixed[3][3] = {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(r[i][j], fixed[i][j], 1e-12);
  CameraViewQuaternion(identity, 0, q);
  // With the flag at 0, the identity rotation stays the identity quaternion, so no fixed turn is
  // mixed in.
  EXPECT_EQ(q[0], 1);
}

}  // namespace
