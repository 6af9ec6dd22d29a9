/*
 * Builds, decomposes and uses PMatrix cameras. SetPK and SetFRt compose projection from intrinsics
 * and a pose. decomposeP2 goes the other way, through a LAPACK linear solve and an RQ
 * factorisation. The unprojection methods intersect a viewing ray with a plane. All three setters
 * write rotation and center before calling UpdateGLMatrix, which reads both, so the drawing matrix
 * follows each of them. RotationUtil converts between rotation matrices, quaternions and rotation
 * vectors, and testDP runs random SetPK cameras through decomposeP2.
 */
#include "geometry/PMatrix.h"

#include <cmath>

#include "foundation/GlobalTasks.h"
#include "foundation/RandomDraws.h"
#include "geometry/MatrixUtil.h"

namespace {

void Cross(const double a[3], const double b[3], double out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

double Dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Cofactor expansion along the first row; decomposeP2 uses its sign to tell a rotation from a
// reflection.
double Det3(const double m[3][3]) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

}  // namespace

// gl_matrix is column-major (entry 4 * column + row), so storing rotation[j][i] at 4j + i puts R^T
// in the upper-left block, the centre fills the last column and the bottom row becomes 0 0 0 1.
void PMatrix::UpdateGLMatrix() {
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) gl_matrix[4 * j + i] = rotation[j][i];
    gl_matrix[4 * j + 3] = 0.0;
    gl_matrix[12 + j] = center[j];
  }
  gl_matrix[15] = 1.0;
}

bool PMatrix::decomposeP2() {
  const int three = 3, one = 1, lwork = 15;
  int info = 0, ipiv[3];
  double work[15];

  // Centre: M y = p4, C = -y. LAPACK reads the arrays column-major.
  double a[9], y[3];
  // Copied column-major, so a[i + 3j] holds M[i][j]. Since P [C; 1] = 0 gives M C + p4 = 0, the
  // solution y of M y = p4 is -C.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) a[i + 3 * j] = projection[i][j];
    y[i] = projection[i][3];
  }
  dgesv_(&three, &one, a, &three, ipiv, y, &three, &info);
  for (int i = 0; i < 3; ++i) center[i] = -y[i];

  // M = K Q.
  double tau[3];
  // dgesv overwrote a with its LU factors, so M is copied again before the RQ factorisation.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i + 3 * j] = projection[i][j];
  // dgerqf leaves the triangular factor in the upper triangle of a, which the next loop copies
  // into K; dorgrq then expands the reflectors into Q, again column-major.
  dgerqf_(&three, &three, a, &three, tau, work, &lwork, &info);
  double K[3][3] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j) K[i][j] = a[i + 3 * j];
  double q[9];
  for (int i = 0; i < 9; ++i) q[i] = a[i];
  dorgrq_(&three, &three, &three, q, &three, tau, work, &lwork, &info);

  // M = (K D)(D Q) with D the signs of K's diagonal gives K a positive
  // diagonal. A Householder RQ may leave D Q a reflection (one reflector for
  // a rotation about a single axis); then M = (-K D)(-D Q), and the camera is
  // the same up to the sign of P, so the proper -D Q is the rotation.
  double d[3];
  for (int j = 0; j < 3; ++j) d[j] = K[j][j] >= 0.0 ? 1.0 : -1.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) rotation[i][j] = d[i] * q[i + 3 * j];
  if (Det3(rotation) < 0.0) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) rotation[i][j] = -rotation[i][j];
  }
  // d[2] * K[2][2] is |K[2][2]|, so K D / scale has a positive diagonal and K[2][2] = 1. Example:
  // diagonal (-800, 900, -2) gives d = (-1, 1, -1), scale 2 and diagonal (400, 450, 1).
  const double scale = d[2] * K[2][2];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) K[i][j] = K[i][j] * d[j] / scale;

  UpdateGLMatrix();
  radial_k1 = 0.0;
  radial_k2 = 0.0;
  focal = (K[0][0] + K[1][1]) / 2.0;
  // Example: K[0][0] = 1000 and K[1][1] = 1100 give focal 1050; a principal point entry of 150
  // passes (1050 > 750), one of 250 fails (1050 < 1250).
  return K[0][0] < 2.0 * K[1][1] && K[1][1] < 2.0 * K[0][0] && focal > 5.0 * std::fabs(K[0][2]) &&
         focal > 5.0 * std::fabs(K[1][2]);
}

void PMatrix::SetPK(const double K[3][3], const double Rt[3][4]) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      projection[i][j] = K[i][0] * Rt[0][j] + K[i][1] * Rt[1][j] + K[i][2] * Rt[2][j];
    }
    for (int j = 0; j < 3; ++j) rotation[i][j] = Rt[i][j];
  }
  // C = -R^T t, the point that Rt maps to the camera origin.
  for (int i = 0; i < 3; ++i) {
    center[i] = -(Rt[0][i] * Rt[0][3] + Rt[1][i] * Rt[1][3] + Rt[2][i] * Rt[2][3]);
  }
  UpdateGLMatrix();
  focal = (K[0][0] + K[1][1]) / 2.0;
  radial_k1 = 0.0;
  radial_k2 = 0.0;
}

void PMatrix::SetFRt(double f, const double R[3][3], const double t[3]) {
  for (int i = 0; i < 3; ++i) {
    const double s = i < 2 ? f : 1.0;
    for (int j = 0; j < 3; ++j) {
      rotation[i][j] = R[i][j];
      projection[i][j] = s * R[i][j];
    }
    projection[i][3] = s * t[i];
  }
  for (int j = 0; j < 3; ++j) center[j] = -(R[0][j] * t[0] + R[1][j] * t[1] + R[2][j] * t[2]);
  focal = f;
  UpdateGLMatrix();
}

// Since R R^T = I, M R^T recovers the calibration; a projection lambda K [R | t] yields lambda K,
// so K[2][2] is 1 only when P is scaled that way.
void PMatrix::GetK(double K[3][3]) const {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      K[i][j] = projection[i][0] * rotation[j][0] + projection[i][1] * rotation[j][1] +
                projection[i][2] * rotation[j][2];
}

// Cramer's rule in vector form: with normals n (first three coefficients) and offsets d, X = -(d_a
// n_b x n_c + d_b n_c x n_a + d_c n_a x n_b) / (n_a . (n_b x n_c)); the denominator vanishes for
// dependent normals.
void PMatrix::Intersec3Planes(const double a[4], const double b[4], const double c[4], float X[3]) {
  double bc[3], ca[3], ab[3];
  Cross(b, c, bc);
  Cross(c, a, ca);
  Cross(a, b, ab);
  const double det = Dot3(a, bc);
  for (int i = 0; i < 3; ++i) X[i] = static_cast<float>(-(a[3] * bc[i] + b[3] * ca[i] + c[3] * ab[i]) / det);
}

// Each image coordinate puts X on a plane through the centre: x0 = (P0 . X) / (P2 . X) gives (P0 -
// x0 P2) . X = 0, likewise for x1; these two planes meet in the viewing ray.
void PMatrix::SolveUnProjection(const double plane[4], const double x[2], float X[3]) const {
  double p0[4], p1[4];
  for (int j = 0; j < 4; ++j) {
    p0[j] = projection[0][j] - x[0] * projection[2][j];
    p1[j] = projection[1][j] - x[1] * projection[2][j];
  }
  Intersec3Planes(p0, p1, plane, X);
}

void PMatrix::SolveUnProjectionD(double depth, const double x[2], float X[3]) const {
  // The normal is the optical axis, the third row of R, and the offset gives R2 . (X - C) = depth.
  // Example: R = I, C = 0 and depth 5 give the plane Z = 5.
  const double plane[4] = {rotation[2][0], rotation[2][1], rotation[2][2], -Dot3(rotation[2], center) - depth};
  SolveUnProjection(plane, x, X);
}

void PMatrix::PrintPMatrix(int i) const {
  GlobalTasks::GlobalPrintFormated("P%d = [", i);
  for (int r = 0; r < 3; ++r) {
    GlobalTasks::GlobalPrintFormated("%g %g %g %g %s", projection[r][0], projection[r][1], projection[r][2],
                                     projection[r][3], r < 2 ? "\r\n" : "");
  }
  GlobalTasks::GlobalPrintFormated("];\r\nF%d = %g;\r\n", i, focal);
  GlobalTasks::GlobalPrintFormated("K%d = diag([F%d, F%d, 1]);\r\n", i, i, i);
  GlobalTasks::GlobalPrintFormated("C%d= [%g %g %g];\r\n", i, center[0], center[1], center[2]);
  GlobalTasks::GlobalPrintFormated("R%d = [", i);
  for (int r = 0; r < 3; ++r) {
    GlobalTasks::GlobalPrintFormated("%g %g %g%s", rotation[r][0], rotation[r][1], rotation[r][2],
                                     r < 2 ? "\r\n" : "");
  }
  GlobalTasks::GlobalPrintFormated("];\r\n\r\n");
}

void PMatrix::testDP() {
  for (int k = 0; k < 100; ++k) {
    double v[3], c[3], R[3][3];
    for (int i = 0; i < 3; ++i) v[i] = (RandomDraws::Next() % 400) / 200.0;
    for (int i = 0; i < 3; ++i) c[i] = (RandomDraws::Next() % 800) / 400.0 - 1.0;
    RotationUtil::RotationVector2Matrix(v, R);
    const double K[3][3] = {{static_cast<double>(RandomDraws::Next() % 40000 + 200), 0, 0},
                            {0, static_cast<double>(RandomDraws::Next() % 40000 + 200), 0},
                            {0, 0, 1}};
    double Rt[3][4];
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) Rt[i][j] = R[i][j];
      Rt[i][3] = -Dot3(R[i], c);
    }
    PMatrix camera;
    camera.SetPK(K, Rt);
    camera.decomposeP2();
  }
}

// The trace branch runs while 1 + trace (that is 4 w^2) is clearly positive; otherwise the largest
// diagonal entry picks the component taken from a square root, keeping s away from zero. Example:
// diag(1, -1, -1) has 1 + trace = 0, takes the second branch with s = 4 and gives (0, 1, 0, 0).
void RotationUtil::Matrix2Quaternion(const double R[3][3], double q[4]) {
  const double t = 1.0 + R[0][0] + R[1][1] + R[2][2];
  if (t > 1e-9) {
    q[0] = std::sqrt(t) / 2.0;
    q[1] = (R[2][1] - R[1][2]) / (4.0 * q[0]);
    q[2] = (R[0][2] - R[2][0]) / (4.0 * q[0]);
    q[3] = (R[1][0] - R[0][1]) / (4.0 * q[0]);
  } else if (R[0][0] > R[1][1] && R[0][0] > R[2][2]) {
    const double s = 2.0 * std::sqrt(1.0 + R[0][0] - R[1][1] - R[2][2]);
    q[0] = (R[2][1] - R[1][2]) / s;
    q[1] = s / 4.0;
    q[2] = (R[0][1] + R[1][0]) / s;
    q[3] = (R[0][2] + R[2][0]) / s;
  } else if (R[1][1] > R[2][2]) {
    const double s = 2.0 * std::sqrt(1.0 + R[1][1] - R[0][0] - R[2][2]);
    q[0] = (R[0][2] - R[2][0]) / s;
    q[1] = (R[0][1] + R[1][0]) / s;
    q[2] = s / 4.0;
    q[3] = (R[1][2] + R[2][1]) / s;
  } else {
    const double s = 2.0 * std::sqrt(1.0 + R[2][2] - R[0][0] - R[1][1]);
    q[0] = (R[1][0] - R[0][1]) / s;
    q[1] = (R[0][2] + R[2][0]) / s;
    q[2] = (R[1][2] + R[2][1]) / s;
    q[3] = s / 4.0;
  }
}

void RotationUtil::Quaternion2Matrix(const double q[4], double R[3][3]) {
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (norm == 0.0) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) R[i][j] = i == j ? 1.0 : 0.0;
    return;
  }
  const double w = q[0] / norm, x = q[1] / norm, y = q[2] / norm, z = q[3] / norm;
  R[0][0] = w * w + x * x - y * y - z * z;
  R[0][1] = 2 * x * y - 2 * w * z;
  R[0][2] = 2 * x * z + 2 * w * y;
  R[1][0] = 2 * x * y + 2 * w * z;
  R[1][1] = w * w - x * x + y * y - z * z;
  R[1][2] = 2 * y * z - 2 * w * x;
  R[2][0] = 2 * x * z - 2 * w * y;
  R[2][1] = 2 * y * z + 2 * w * x;
  R[2][2] = w * w - x * x - y * y + z * z;
}

// q = (cos(theta/2), sin(theta/2) v / theta) with theta = |v|; the zero vector keeps the identity.
// Example: v = (0, 0, pi/2) gives a quarter turn about z.
void RotationUtil::RotationVector2Matrix(const double v[3], double R[3][3]) {
  const double angle = std::sqrt(Dot3(v, v));
  double q[4] = {1.0, 0.0, 0.0, 0.0};
  if (angle > 0.0) {
    const double s = std::sin(angle / 2.0) / angle;
    q[0] = std::cos(angle / 2.0);
    for (int i = 0; i < 3; ++i) q[i + 1] = v[i] * s;
  }
  Quaternion2Matrix(q, R);
}
