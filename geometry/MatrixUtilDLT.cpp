/*
 * Normalises point sets and builds the linear systems for 2D and 3D homographies and for
 * projection matrices. Each system is solved as the last null vector of a column-major matrix
 * through MatrixUtil::Last_Null_Vector_T. NormalizeK yields a centroid and scale, and FillT and
 * FillTinv turn them into the forward and inverse transforms. The normalised DLT forms chain these
 * steps: normalise both sets, solve, then wrap the estimate with Mul as Tq^-1 * H * Tp. The cubic
 * solver stands apart from the rest.
 */
#include <cmath>
#include <vector>

#include "geometry/MatrixUtil.h"

namespace {

// Centroid c and scale s = sqrt(k) / mean distance of n points of k values;
// when apply is set the points become s * (p - c).
void NormalizeK(double* points, int n, int k, bool apply, double* c, double* s) {
  for (int j = 0; j < k; ++j) c[j] = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < k; ++j) c[j] += points[i * k + j];
  for (int j = 0; j < k; ++j) c[j] /= n;
  double d = 0.0;
  for (int i = 0; i < n; ++i) {
    double r2 = 0.0;
    for (int j = 0; j < k; ++j) {
      const double v = points[i * k + j] - c[j];
      r2 += v * v;
    }
    d += std::sqrt(r2);
  }
  // With n = 0 both c and d become NaN, and points that all coincide give d = 0 and an infinite s.
  // Example for k = 2 with points (0, 0) and (2, 0): c = (1, 0), d = 1, s = sqrt 2.
  d /= n;
  *s = std::sqrt(static_cast<double>(k)) / d;
  if (!apply) return;
  // Both loops above read the original points, so nothing may be overwritten before c and s are
  // final.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < k; ++j) points[i * k + j] = *s * (points[i * k + j] - c[j]);
}

// T = [s*I -s*c; 0 1], (k+1) x (k+1).
void FillT(double* T, int k, const double* c, double s) {
  const int d = k + 1;
  // The result is row-major with the translation in column k. For k = 2, c = (1, 0) and s = 2 it
  // gives T = [2 0 -2; 0 2 0; 0 0 1].
  for (int i = 0; i < d * d; ++i) T[i] = 0.0;
  for (int j = 0; j < k; ++j) {
    T[j * d + j] = s;
    T[j * d + k] = -s * c[j];
  }
  T[k * d + k] = 1.0;
}

// Tinv = [I/s c; 0 1], built directly rather than by inversion.
void FillTinv(double* T, int k, const double* c, double s) {
  const int d = k + 1;
  for (int i = 0; i < d * d; ++i) T[i] = 0.0;
  for (int j = 0; j < k; ++j) {
    // Undoing x' = s (x - c) gives x = x' / s + c, so this is FillT's inverse for the same c and
    // s.
    T[j * d + j] = 1.0 / s;
    T[j * d + k] = c[j];
  }
  T[k * d + k] = 1.0;
}

// C = A (m x n) * B (n x k), row-major; C may not alias A or B.
void Mul(const double* A, const double* B, double* C, int m, int n, int k) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < k; ++j) {
      double v = 0.0;
      for (int t = 0; t < n; ++t) v += A[i * n + t] * B[t * k + j];
      C[i * k + j] = v;
    }
}

// Builds the 3n x 9 homography system column by column; w(i) gives the
// homogeneous coordinate of p[i].
template <int kStride>
int SolveH(const double* p, const double* q, int n, double* H) {
  // Row 3i+2 equals v times row 3i minus u times row 3i+1, so each pair adds only rank 2. The nine
  // unknowns are H row-major, h0..h8.
  const int m = 3 * n;
  std::vector<double> A(static_cast<size_t>(m) * 9, 0.0);
  auto at = [&](int r, int c) -> double& { return A[r + static_cast<size_t>(m) * c]; };
  for (int i = 0; i < n; ++i) {
    const double x = p[i * kStride], y = p[i * kStride + 1];
    // For kStride 2 the homogeneous coordinate is the implied 1; for kStride 3 it is read as the
    // third value.
    const double w = kStride == 3 ? p[i * kStride + 2] : 1.0;
    const double u = q[i * 2], v = q[i * 2 + 1];
    const int r = 3 * i;
    at(r, 0) = x;  at(r, 1) = y;  at(r, 2) = w;
    at(r, 6) = -u * x;  at(r, 7) = -u * y;  at(r, 8) = -u * w;
    at(r + 1, 3) = x;  at(r + 1, 4) = y;  at(r + 1, 5) = w;
    at(r + 1, 6) = -v * x;  at(r + 1, 7) = -v * y;  at(r + 1, 8) = -v * w;
    at(r + 2, 0) = v * x;  at(r + 2, 1) = v * y;  at(r + 2, 2) = v * w;
    at(r + 2, 3) = -u * x;  at(r + 2, 4) = -u * y;  at(r + 2, 5) = -u * w;
  }
  // Last_Null_Vector_T needs 3n >= 8, so one or two pairs return 0 with H unwritten. Three or more
  // pairs give at least 9 rows for the 9 unknowns.
  return MatrixUtil::Last_Null_Vector_T(A.data(), H, m, 9);
}

// Cube root with the sign of t, through pow as the rest of the system does.
double SignedCbrt(double t) {
  // pow gives NaN for a negative base with a fractional exponent, so the sign is taken out first;
  // t = 0 yields -0.
  return t > 0 ? std::pow(t, 0.3333333333333333) : -std::pow(-t, 0.3333333333333333);
}

}  // namespace

void MatrixUtil::Normalize2DPoints(double* points, double* T, int n) {
  double c[2], s;
  NormalizeK(points, n, 2, true, c, &s);
  FillT(T, 2, c, s);
}

void MatrixUtil::Normalize2DPoints_Tinv(double* points, double* Tinv, int n) {
  double c[2], s;
  NormalizeK(points, n, 2, true, c, &s);
  FillTinv(Tinv, 2, c, s);
}

void MatrixUtil::Normalize2DPoints(double* points, double* c, double& s, int n) {
  NormalizeK(points, n, 2, true, c, &s);
}

void MatrixUtil::Normalize2DPoints(const double* points, double* c, double& s, int n,
                                   const char* mask) {
  // count is the number of selected points, so a mask that selects none divides by zero and leaves
  // c and s NaN.
  c[0] = c[1] = 0.0;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    if (mask && !mask[i]) continue;
    c[0] += points[2 * i];
    c[1] += points[2 * i + 1];
    ++count;
  }
  c[0] /= count;
  c[1] /= count;
  double d = 0.0;
  for (int i = 0; i < n; ++i) {
    if (mask && !mask[i]) continue;
    d += std::hypot(points[2 * i] - c[0], points[2 * i + 1] - c[1]);
  }
  // This is the k = 2 case of NormalizeK's scale, sqrt(k) over the mean distance.
  s = 1.4142135623730951 / (d / count);
}

void MatrixUtil::Normalize3DPoints(double* points, double* T, int n) {
  double c[3], s;
  NormalizeK(points, n, 3, true, c, &s);
  FillT(T, 3, c, s);
}

void MatrixUtil::Normalize3DPoints_Tinv(double* points, double* Tinv, int n) {
  double c[3], s;
  NormalizeK(points, n, 3, true, c, &s);
  FillTinv(Tinv, 3, c, s);
}

void MatrixUtil::Normalize3DPoints(double* points, double* c, double& s, int n) {
  NormalizeK(points, n, 3, true, c, &s);
}

void MatrixUtil::NormalizePointsND(double* points, double* T, int n, int k) {
  // Any other k returns without touching the points or T, and c has room for at most three values.
  if (k < 1 || k > 3) return;
  double c[3], s;
  NormalizeK(points, n, k, true, c, &s);
  FillT(T, k, c, s);
}

int MatrixUtil::DLT_H(const double* p, const double* q, int n, double* H) {
  if (n <= 0) return 0;
  return SolveH<2>(p, q, n, H);
}

int MatrixUtil::DLT_H_Homogeneous(const double* p, const double* q, int n, double* H) {
  if (n <= 0) return 0;
  return SolveH<3>(p, q, n, H);
}

int MatrixUtil::DLT_H3(const double* p, const double* q, int n, double* H) {
  if (n <= 0) return 0;
  // Row 3i+r states (row r of H) . P - q_r (row 3 of H) . P = 0, with P = (X, Y, Z, 1) and H
  // row-major 4x4. Last_Null_Vector_T needs 3n >= 15, so at least five pairs are needed.
  const int m = 3 * n;
  std::vector<double> A(static_cast<size_t>(m) * 16, 0.0);
  auto at = [&](int r, int c) -> double& { return A[r + static_cast<size_t>(m) * c]; };
  for (int i = 0; i < n; ++i) {
    const double P[4] = {p[3 * i], p[3 * i + 1], p[3 * i + 2], 1.0};
    for (int row = 0; row < 3; ++row) {
      const double target = q[3 * i + row];
      for (int j = 0; j < 4; ++j) {
        at(3 * i + row, 4 * row + j) = P[j];
        at(3 * i + row, 12 + j) = -target * P[j];
      }
    }
  }
  return Last_Null_Vector_T(A.data(), H, m, 16);
}

int MatrixUtil::DLT_P(const double* x, const double* X, int n, double* P) {
  if (n <= 0) return 0;
  // Each correspondence gives two rows over P's 12 row-major entries: v (row 2 . W) - (row 1 . W)
  // = 0 and (row 0 . W) - u (row 2 . W) = 0. The 11 rows Last_Null_Vector_T asks for take at least
  // six points.
  const int m = 2 * n;
  std::vector<double> A(static_cast<size_t>(m) * 12, 0.0);
  auto at = [&](int r, int c) -> double& { return A[r + static_cast<size_t>(m) * c]; };
  for (int i = 0; i < n; ++i) {
    const double u = x[2 * i], v = x[2 * i + 1];
    const double W[4] = {X[3 * i], X[3 * i + 1], X[3 * i + 2], 1.0};
    for (int j = 0; j < 4; ++j) {
      at(2 * i, 4 + j) = -W[j];
      at(2 * i, 8 + j) = v * W[j];
      at(2 * i + 1, j) = W[j];
      at(2 * i + 1, 8 + j) = -u * W[j];
    }
  }
  return Last_Null_Vector_T(A.data(), P, m, 12);
}

int MatrixUtil::DLT_H_Normalized(double* p, double* q, int n, double* H) {
  double Tq_inv[9], Tp[9], tmp[9];
  // q gets the inverse transform because the solved H maps normalised p onto normalised q: q ~
  // Tq^-1 H' Tp p.
  Normalize2DPoints_Tinv(q, Tq_inv, n);
  Normalize2DPoints(p, Tp, n);
  const int result = DLT_H(p, q, n, H);
  // Mul may not alias its operands, hence tmp between the two products.
  Mul(Tq_inv, H, tmp, 3, 3, 3);
  Mul(tmp, Tp, H, 3, 3, 3);
  return result;
}

int MatrixUtil::DLT_H3_Normalized(double* p, double* q, int n, double* H) {
  double Tq_inv[16], Tp[16], tmp[16];
  Normalize3DPoints_Tinv(q, Tq_inv, n);
  Normalize3DPoints(p, Tp, n);
  // A rejected solve returns before de-normalising, so H keeps whatever DLT_H3 left there in
  // normalised coordinates.
  if (!DLT_H3(p, q, n, H)) return 0;
  Mul(Tq_inv, H, tmp, 4, 4, 4);
  Mul(tmp, Tp, H, 4, 4, 4);
  return 1;
}

int MatrixUtil::DLT_P_Normalized(double* x, double* X, int n, double* P, float f) {
  if (f != 1.0f) {
    // Dividing x by f now and multiplying rows 0 and 1 of P by f at the end amounts to P = diag(f,
    // f, 1) * P'. f = 1 skips both steps.
    for (int i = 0; i < 2 * n; ++i) x[i] /= f;
  }
  double Tx_inv[9], TX[16], tmp[12];
  Normalize2DPoints_Tinv(x, Tx_inv, n);
  Normalize3DPoints(X, TX, n);
  const int result = DLT_P(x, X, n, P);
  // A 3x3 times 3x4 product, then 3x4 times 4x4, gives P = Tx^-1 * P' * TX.
  Mul(Tx_inv, P, tmp, 3, 3, 4);
  Mul(tmp, TX, P, 3, 4, 4);
  if (f != 1.0f) {
    for (int i = 0; i < 8; ++i) P[i] *= f;
  }
  return result;
}

int MatrixUtil::polynomial_solve_cubic(double a, double b, double c, double* roots) {
  // Substituting x = t - a/3 gives t^3 + p t + q. The sign of D then picks the case: one real root
  // for D > 0, three distinct roots for D < 0, a repeated root for D = 0.
  const double p = b - a * a / 3.0;
  const double q = (2.0 * a * a * a - 9.0 * a * b + 27.0 * c) / 27.0;
  const double D = p * p * p / 27.0 + q * q / 4.0;
  const double h = -q / 2.0;
  const double shift = a / 3.0;
  if (D > 0) {
    const double sd = std::sqrt(D);
    // Example x^3 - 1: p = 0, q = -1, D = 1/4, h = sd = 1/2, and the root is cbrt(1) + cbrt(0) =
    // 1.
    roots[0] = SignedCbrt(h + sd) + SignedCbrt(h - sd) - shift;
    return 1;
  }
  // D < 0 forces p < 0, so |p| / 3 equals -p / 3. A NaN D also lands here and yields NaN roots.
  if (D < 0 || std::isnan(D)) {
    const double r = std::fabs(p) / 3.0;
    // The three roots are 2 sqrt(r) cos(theta/3 - 2 pi k / 3) for k = 0, 1, 2, written here
    // through shifts of pi.
    const double theta = std::acos(h / std::sqrt(r * r * r));
    const double sr = 2.0 * std::sqrt(r);
    roots[0] = sr * std::cos(theta / 3.0) - shift;
    roots[1] = -sr * std::cos((theta + M_PI) / 3.0) - shift;
    roots[2] = -sr * std::cos((theta - M_PI) / 3.0) - shift;
    return 3;
  }
  // Example x^3 - 3x + 2: p = -3, q = 2, D = 0, h = -1 and u = -1, giving -2 and the double root
  // 1. With p = q = 0 both entries equal -a/3.
  const double u = SignedCbrt(h);
  roots[0] = 2.0 * u - shift;
  roots[1] = -u - shift;
  return 2;
}
