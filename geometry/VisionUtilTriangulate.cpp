#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/Points.h"
#include "geometry/MatrixUtil.h"
#include "geometry/VisionUtil.h"
#include "geometry/fivesolver.h"

namespace {

double Det33(const double* M) {
  return M[0] * (M[4] * M[8] - M[5] * M[7]) - M[1] * (M[3] * M[8] - M[5] * M[6]) +
         M[2] * (M[3] * M[7] - M[4] * M[6]);
}

void Mul33(const double* A, const double* B, double* C) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      C[3 * i + j] = A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j] + A[3 * i + 2] * B[6 + j];
}

// The centre C of the camera P = [M | p] (M C + p = 0), or 0 when M is
// singular. Triangulation works relative to it: with world coordinates of a
// few million the linear system's last column dwarfs the others and the
// solution loses most of its digits.
void CameraCentre(const double* P, double C[3]) {
  const double M[9] = {P[0], P[1], P[2], P[4], P[5], P[6], P[8], P[9], P[10]};
  C[0] = C[1] = C[2] = 0.0;
  const double det = Det33(M);
  if (!std::isfinite(det) || det == 0.0) return;
  const double p[3] = {-P[3], -P[7], -P[11]};
  for (int k = 0; k < 3; ++k) {
    double Mk[9];
    std::copy(M, M + 9, Mk);
    for (int r = 0; r < 3; ++r) Mk[3 * r + k] = p[r];
    C[k] = Det33(Mk) / det;
  }
  for (int k = 0; k < 3; ++k)
    if (!std::isfinite(C[k])) C[0] = C[1] = C[2] = 0.0;
}

// P [X + origin; 1] = P' [X; 1]: the last column takes M origin.
void MoveCamera(const double* P, const double origin[3], double out[12]) {
  std::copy(P, P + 12, out);
  for (int r = 0; r < 3; ++r)
    out[4 * r + 3] += P[4 * r] * origin[0] + P[4 * r + 1] * origin[1] + P[4 * r + 2] * origin[2];
}

// Squared angle of the rotation vector of R; only orders the candidates.
double RotationAngleSquared(const double* R) {
  const double kPi2 = 9.869604401089358;
  const double c = (R[0] + R[4] + R[8] - 1.0) / 2.0;
  if (std::fabs(R[1] - R[3]) < 0.01 && std::fabs(R[5] - R[7]) < 0.01 &&
      std::fabs(R[2] - R[6]) < 0.01) {
    if (std::fabs(R[1] + R[3]) < 0.1 && std::fabs(R[5] + R[7]) < 0.1 &&
        std::fabs(R[2] + R[6]) < 0.1 && c > 0.9)
      return 0.0;
    // A half turn: the axis from the symmetric part.
    const double xx = (R[0] + 1) / 2, yy = (R[4] + 1) / 2, zz = (R[8] + 1) / 2;
    const double xy = (R[1] + R[3]) / 4, xz = (R[2] + R[6]) / 4, yz = (R[5] + R[7]) / 4;
    double x, y, z;
    if (xx > yy && xx > zz) {
      if (xx < 0.01) return kPi2;
      x = std::sqrt(xx);
      y = xy / x;
      z = xz / x;
    } else if (yy > zz) {
      if (yy < 0.01) return kPi2;
      y = std::sqrt(yy);
      x = xy / y;
      z = yz / y;
    } else {
      if (zz < 0.01) return kPi2;
      z = std::sqrt(zz);
      x = xz / z;
      y = yz / z;
    }
    return kPi2 * (x * x + y * y + z * z);
  }
  const double theta = std::acos(c);
  const double s = theta / (2.0 * std::sin(theta));
  const double a = R[7] - R[5], b = R[2] - R[6], d = R[3] - R[1];
  return s * s * (a * a + b * b + d * d);
}

// Counts the pairs whose two viewing rays meet in front of both cameras.
// The depths come from the closest points of the two rays in 3D: a vote in
// one image plane alone cannot decide when the baseline is perpendicular to
// it (motion along the y axis). Parallel rays give no depth and do not count.
int CountInFront(Points<double>& p1, Points<double>& p2, int n, const double* R, const double* T) {
  const double c[3] = {-(R[0] * T[0] + R[3] * T[1] + R[6] * T[2]),
                       -(R[1] * T[0] + R[4] * T[1] + R[7] * T[2]),
                       -(R[2] * T[0] + R[5] * T[1] + R[8] * T[2])};
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const double d[3] = {p1[i][0], p1[i][1], 1.0};
    const double x2 = p2[i][0], y2 = p2[i][1];
    // a = R^T (x2, y2, 1): the direction of ray 2 in camera-1 coordinates.
    const double a[3] = {R[0] * x2 + R[3] * y2 + R[6], R[1] * x2 + R[4] * y2 + R[7],
                         R[2] * x2 + R[5] * y2 + R[8]};
    const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const double aa = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
    const double da = d[0] * a[0] + d[1] * a[1] + d[2] * a[2];
    const double dc = d[0] * c[0] + d[1] * c[1] + d[2] * c[2];
    const double ac = a[0] * c[0] + a[1] * c[1] + a[2] * c[2];
    const double det = da * da - dd * aa;
    if (det == 0.0) continue;
    // Point on ray 1: depth1 * d; on ray 2: c + depth2 * a, whose z in camera 2 is depth2.
    const double depth1 = (da * ac - aa * dc) / det;
    const double depth2 = (dd * ac - da * dc) / det;
    if (depth1 >= 0 && depth2 >= 0) ++count;
  }
  return count;
}

// Undoes radial distortion of x (in place) for a view of focal length w.
void CorrectDistortion(double* x, double w, const double* d, int flag) {
  const double r2 = x[0] * x[0] + x[1] * x[1];
  double scale;
  if (flag) {
    const double rd = std::sqrt(r2) / w;
    // At the image centre the scale tends to 1.
    scale = rd == 0.0 ? 1.0 : VisionUtil::SolveInverseDistortion(rd, d[0]) / rd;
  } else {
    scale = 1.0 + d[0] * r2 + d[1] * r2 * r2;
  }
  x[0] *= scale;
  x[1] *= scale;
}

}  // namespace

int VisionUtil::TriangulateE(Points<double>& p1, Points<double>& p2, int n, double* E, float f1,
                             float f2, float* R, float* T, Points<double>& X, float& error,
                             float fsv, float visibility, float max_error) {
  double norm = 0.0;
  for (int i = 0; i < 9; ++i) norm += E[i] * E[i];
  norm = std::sqrt(norm);
  for (int i = 0; i < 9; ++i) E[i] /= norm;
  if (Det33(E) < 0)
    for (int i = 0; i < 9; ++i) E[i] = -E[i];

  double U[9], S[3], VT[9];
  if (!MatrixUtil::lapack_svd(E, U, S, VT, 3, 3)) return 0;
  if (Det33(VT) < 0)
    for (int j = 0; j < 3; ++j) VT[6 + j] = -VT[6 + j];
  if (S[1] <= fsv * S[0]) return 0;
  const double required = n <= 8 ? n : static_cast<double>(visibility) * n;

  const double W[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
  const double Wt[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  double Ra[9], Rb[9], tmp[9];
  Mul33(U, W, tmp);
  Mul33(tmp, VT, Ra);
  Mul33(U, Wt, tmp);
  Mul33(tmp, VT, Rb);
  for (double* Rc : {Ra, Rb})
    if (Det33(Rc) < 0)
      for (int i = 0; i < 9; ++i) Rc[i] = -Rc[i];
  // Equal or undefined angles put Rb first.
  const bool ra_first = RotationAngleSquared(Ra) < RotationAngleSquared(Rb);
  const double* candidates[2] = {ra_first ? Ra : Rb, ra_first ? Rb : Ra};

  const double u3[3] = {U[2], U[5], U[8]};
  std::vector<double*> r1, r2, rx;
  for (const double* Rc : candidates) {
    if (Rc[8] < 0) continue;  // camera 2 would look backwards
    for (double sign : {1.0, -1.0}) {
      const double Tc[3] = {sign * u3[0], sign * u3[1], sign * u3[2]};
      if (CountInFront(p1, p2, n, Rc, Tc) < required) continue;
      if (X.width != 3 || X.height != n) X.resize(3, n);
      if (X.height != n) return 0;
      const double P1[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
      const double P2[12] = {Rc[0], Rc[1], Rc[2], Tc[0], Rc[3], Rc[4],
                             Rc[5], Tc[1], Rc[6], Rc[7], Rc[8], Tc[2]};
      // A pair that cannot be triangulated gets (0, 0, 0) and stays out of
      // the error, so that no stale row decides the acceptance.
      r1.clear();
      r2.clear();
      rx.clear();
      for (int i = 0; i < n; ++i) {
        if (TriangulatePP(p1[i], p2[i], P1, P2, X[i], 1.0f, 1.0f, nullptr, nullptr, 0)) {
          r1.push_back(p1[i]);
          r2.push_back(p2[i]);
          rx.push_back(X[i]);
        } else {
          X[i][0] = X[i][1] = X[i][2] = 0.0;
        }
      }
      if (rx.empty()) continue;
      const float e = ComputeProjectionError(r1.data(), r2.data(), rx.data(),
                                             static_cast<int>(rx.size()), Rc, Tc, f1, f2);
      if (e < max_error) {
        for (int i = 0; i < 9; ++i) R[i] = static_cast<float>(Rc[i]);
        for (int i = 0; i < 3; ++i) T[i] = static_cast<float>(Tc[i]);
        error = e;
        return 1;
      }
    }
  }
  return 0;
}

float VisionUtil::ComputeProjectionError(double** p1, double** p2, double** X, int n,
                                         const double* R, const double* T, double f1, double f2) {
  if (n <= 0) return 0.0f;
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) {
    const double* P = X[i];
    const double ex = P[0] / P[2] - p1[i][0], ey = P[1] / P[2] - p1[i][1];
    sum += static_cast<float>(f1 * f1 * (ex * ex + ey * ey));
    double Y[3];
    for (int k = 0; k < 3; ++k) Y[k] = R[3 * k] * P[0] + R[3 * k + 1] * P[1] + R[3 * k + 2] * P[2] + T[k];
    const double gx = Y[0] / Y[2] - p2[i][0], gy = Y[1] / Y[2] - p2[i][1];
    sum += static_cast<float>(f2 * f2 * (gx * gx + gy * gy));
  }
  return sum / (2 * n);
}

int VisionUtil::TriangulatePP(const double* x1, const double* x2, const double* P1,
                              const double* P2, double* X, float w1, float w2, const double* d1,
                              const double* d2, int flag) {
  double a[2] = {x1[0], x1[1]}, b[2] = {x2[0], x2[1]};
  if (d1 && d2) {
    CorrectDistortion(a, w1, d1, flag);
    CorrectDistortion(b, w2, d2, flag);
  }
  double origin[3], Q1[12], Q2[12];
  CameraCentre(P1, origin);
  MoveCamera(P1, origin, Q1);
  MoveCamera(P2, origin, Q2);
  double A[16];
  for (int j = 0; j < 4; ++j) {
    A[j] = (Q1[8 + j] * a[0] - Q1[j]) / w1;
    A[4 + j] = (Q1[8 + j] * a[1] - Q1[4 + j]) / w1;
    A[8 + j] = (Q2[8 + j] * b[0] - Q2[j]) / w2;
    A[12 + j] = (Q2[8 + j] * b[1] - Q2[4 + j]) / w2;
  }
  double U[16], S[4], VT[16];
  if (!MatrixUtil::lapack_svd(A, U, S, VT, 4, 4)) return 0;
  const double* v = VT + 12;
  if (v[3] == 0.0) {
    X[0] = X[1] = X[2] = 0.0;
    return 0;
  }
  for (int k = 0; k < 3; ++k) X[k] = v[k] / v[3] + origin[k];
  return 1;
}

int VisionUtil::TriangulateNP(int n, const double* P, const double* f, const double* x,
                              const double* d, double* X, int flag) {
  if (n < 2) return 0;
  double origin[3];
  CameraCentre(P, origin);
  std::vector<double> A(static_cast<size_t>(8) * n);
  for (int i = 0; i < n; ++i) {
    double Pi[12];
    MoveCamera(P + 12 * i, origin, Pi);
    double xi[2] = {x[2 * i], x[2 * i + 1]};
    CorrectDistortion(xi, f[i], d + 2 * i, flag);
    for (int j = 0; j < 4; ++j) {
      A[8 * i + j] = (Pi[8 + j] * xi[0] - Pi[j]) / f[i];
      A[8 * i + 4 + j] = (Pi[8 + j] * xi[1] - Pi[4 + j]) / f[i];
    }
  }
  double v[4];
  if (!MatrixUtil::Last_Null_Vector_NT(A.data(), v, 2 * n, 4)) return 0;
  if (v[3] == 0.0) return 0;
  for (int k = 0; k < 3; ++k) X[k] = v[k] / v[3] + origin[k];
  return 1;
}

void VisionUtil::CheckEssentialMatrix(const double* E, double& epipole, double& ratio) {
  double U[9], S[3], VT[9];
  MatrixUtil::lapack_svd(E, U, S, VT, 3, 3);
  ratio = S[1] / S[0];
  epipole = std::max(std::fabs(U[8]), std::fabs(VT[8]));
}

double VisionUtil::SolveInverseDistortion(double rd, double k) {
  if (k == 0.0) return rd;
  double roots[3];
  const int count = MatrixUtil::polynomial_solve_cubic(0.0, 1.0 / k, -rd / k, roots);
  if (count == 1) return roots[0];
  int best = 0;
  for (int i = 1; i < count; ++i)
    if (std::fabs(roots[i] - rd) < std::fabs(roots[best] - rd)) best = i;
  return roots[best];
}

int VisionUtil::FitPlaneNormNP(const double* X, int n, double* normal) {
  if (n <= 0) return 1;
  double c[3] = {0, 0, 0};
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) c[k] += X[3 * i + k];
  for (double& v : c) v /= n;
  std::vector<double> A(static_cast<size_t>(3) * n);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) A[i + static_cast<size_t>(n) * k] = X[3 * i + k] - c[k];
  MatrixUtil::Last_Null_Vector_T(A.data(), normal, n, 3);
  return 1;
}

void VisionUtil::TestVisionUtil() {
  FivePointSolver::TestFivePointSolver();
  const double p[8] = {-1, -1, -1, 1, 1, -1, 1, 1};
  const double q[8] = {-2, -2, -2, 2, 1, -1, 1, 1};
  double H[9];
  MatrixUtil::DLT_H(p, q, 4, H);
}
