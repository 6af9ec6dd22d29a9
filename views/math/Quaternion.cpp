/*
 * Quaternion arithmetic for views and cameras, with conversions between quaternions and row-major
 * rotation matrices. The matrix builders normalise a copy first and fall back to the identity.
 * RotationToQuaternion picks one of four formulas so it never divides by a value near zero.
 * CameraViewQuaternion feeds it either the camera rotation or that rotation turned by a fixed
 * matrix.
 */
#include "views/math/Quaternion.h"

#include <cmath>

void QuaternionMultiply(const double a[4], const double b[4], double out[4]) {
  out[0] = a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3];
  out[1] = a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2];
  out[2] = a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1];
  out[3] = a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0];
}

int QuaternionNormalize(double q[4]) {
  const double length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // Written as !(length > 0) so that a NaN length is refused along with zero.
  if (!(length > 0)) return 0;
  for (int k = 0; k < 4; ++k) q[k] /= length;
  return 1;
}

void QuaternionToRotation(const double q[4], double r[3][3]) {
  // A copy is normalised so the caller's q stays as it was.
  double n[4] = {q[0], q[1], q[2], q[3]};
  if (!QuaternionNormalize(n)) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r[i][j] = i == j ? 1 : 0;
    return;
  }
  const double w = n[0], x = n[1], y = n[2], z = n[3];
  r[0][0] = w * w + x * x - y * y - z * z;
  r[0][1] = 2 * (x * y - w * z);
  r[0][2] = 2 * (x * z + w * y);
  r[1][0] = 2 * (x * y + w * z);
  r[1][1] = w * w - x * x + y * y - z * z;
  r[1][2] = 2 * (y * z - w * x);
  r[2][0] = 2 * (x * z - w * y);
  r[2][1] = 2 * (y * z + w * x);
  r[2][2] = w * w - x * x - y * y + z * z;
}

void QuaternionToViewMatrix(const double q[4], double m[16]) {
  double r[3][3];
  QuaternionToRotation(q, r);
  // Column c of the column-major array holds row c of the rotation.
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < 4; ++k) m[4 * c + k] = (c < 3 && k < 3) ? r[c][k] : (c == k ? 1 : 0);
}

void RotationToQuaternion(const double m[3][3], double q[4]) {
  // For a rotation, t equals 4w². Above 1e-9, w is far enough from zero to divide by.
  const double t = 1 + m[0][0] + m[1][1] + m[2][2];
  if (t > 1e-9) {
    const double w = std::sqrt(t) / 2;
    q[0] = w;
    q[1] = (m[2][1] - m[1][2]) / (4 * w);
    q[2] = (m[0][2] - m[2][0]) / (4 * w);
    q[3] = (m[1][0] - m[0][1]) / (4 * w);
  } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
    const double s = 2 * std::sqrt(1 + m[0][0] - m[1][1] - m[2][2]);
    q[1] = s / 4;
    q[2] = (m[0][1] + m[1][0]) / s;
    q[3] = (m[0][2] + m[2][0]) / s;
    q[0] = (m[2][1] - m[1][2]) / s;
  } else if (m[1][1] > m[2][2]) {
    const double s = 2 * std::sqrt(1 + m[1][1] - m[0][0] - m[2][2]);
    q[2] = s / 4;
    q[1] = (m[0][1] + m[1][0]) / s;
    q[3] = (m[1][2] + m[2][1]) / s;
    q[0] = (m[0][2] - m[2][0]) / s;
  } else {
    const double s = 2 * std::sqrt(1 + m[2][2] - m[0][0] - m[1][1]);
    q[3] = s / 4;
    q[1] = (m[0][2] + m[2][0]) / s;
    q[2] = (m[1][2] + m[2][1]) / s;
    q[0] = (m[1][0] - m[0][1]) / s;
  }
}

void CameraViewQuaternion(const double r[3][3], int variant, double q[4]) {
  // Only variant 0 uses r as it is; every other value applies the fixed turn first.
  if (variant == 0) {
    RotationToQuaternion(r, q);
    return;
  }
  // r times rows (1, 0, 0), (0, 0, 1), (0, -1, 0): column 1 becomes -column 2
  // of r and column 2 becomes column 1.
  double m[3][3];
  for (int i = 0; i < 3; ++i) {
    m[i][0] = r[i][0];
    m[i][1] = -r[i][2];
    m[i][2] = r[i][1];
  }
  RotationToQuaternion(m, q);
}
