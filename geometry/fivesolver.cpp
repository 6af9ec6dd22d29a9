#include "geometry/fivesolver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "geometry/MatrixUtil.h"

namespace {

// Polynomials in x, y, z by coefficient vectors:
//   linear    x y z 1
//   quadratic x^2 xy y^2 xz yz z^2 x y z 1
//   cubic     x^3 x^2y xy^2 y^3 x^2z xyz y^2z xz^2 yz^2 z^3 x^2 xy y^2 xz yz z^2 x y z 1
void MulLinLin(const double* a, const double* b, double* q) {
  q[0] = a[0] * b[0];
  q[1] = a[0] * b[1] + a[1] * b[0];
  q[2] = a[1] * b[1];
  q[3] = a[0] * b[2] + a[2] * b[0];
  q[4] = a[1] * b[2] + a[2] * b[1];
  q[5] = a[2] * b[2];
  q[6] = a[0] * b[3] + a[3] * b[0];
  q[7] = a[1] * b[3] + a[3] * b[1];
  q[8] = a[2] * b[3] + a[3] * b[2];
  q[9] = a[3] * b[3];
}

// c += q * l
void AddMulQuadLin(const double* q, const double* l, double* c) {
  c[0] += q[0] * l[0];
  c[1] += q[0] * l[1] + q[1] * l[0];
  c[2] += q[1] * l[1] + q[2] * l[0];
  c[3] += q[2] * l[1];
  c[4] += q[0] * l[2] + q[3] * l[0];
  c[5] += q[1] * l[2] + q[3] * l[1] + q[4] * l[0];
  c[6] += q[2] * l[2] + q[4] * l[1];
  c[7] += q[3] * l[2] + q[5] * l[0];
  c[8] += q[4] * l[2] + q[5] * l[1];
  c[9] += q[5] * l[2];
  c[10] += q[0] * l[3] + q[6] * l[0];
  c[11] += q[1] * l[3] + q[6] * l[1] + q[7] * l[0];
  c[12] += q[2] * l[3] + q[7] * l[1];
  c[13] += q[3] * l[3] + q[6] * l[2] + q[8] * l[0];
  c[14] += q[4] * l[3] + q[7] * l[2] + q[8] * l[1];
  c[15] += q[5] * l[3] + q[8] * l[2];
  c[16] += q[6] * l[3] + q[9] * l[0];
  c[17] += q[7] * l[3] + q[9] * l[1];
  c[18] += q[8] * l[3] + q[9] * l[2];
  c[19] += q[9] * l[3];
}

// Quadratic a*b - c*d of four linear polynomials.
void MinorLin(const double* a, const double* b, const double* c, const double* d, double* q) {
  double t[10];
  MulLinLin(a, b, q);
  MulLinLin(c, d, t);
  for (int i = 0; i < 10; ++i) q[i] -= t[i];
}

}  // namespace

void FivePointSolver::ComputeNullSpace5P(const double* p, const double* q, double* N) {
  double A[45];
  for (int i = 0; i < 5; ++i) {
    const double x1 = p[2 * i], y1 = p[2 * i + 1], x2 = q[2 * i], y2 = q[2 * i + 1];
    const double row[9] = {x2 * x1, x2 * y1, x2, y2 * x1, y2 * y1, y2, x1, y1, 1.0};
    for (int j = 0; j < 9; ++j) A[i + 5 * j] = row[j];
  }
  const int m = 5, n = 9, one = 1, lwork = 50;
  double s[5], vt[81], work[50], dummy = 0.0;
  int info = 0;
  // dgesvd may never return on a NaN or an infinity.
  if (!MatrixUtil::AllFinite(A, 45)) {
    std::fill(N, N + 36, std::numeric_limits<double>::quiet_NaN());
    return;
  }
  dgesvd_("N", "A", &m, &n, A, &m, s, &dummy, &one, vt, &n, work, &lwork, &info, 1, 1);
  // Rows 5 to 8 of V^T; vt is column-major, so row r, column j is vt[r + 9j].
  for (int b = 0; b < 4; ++b)
    for (int j = 0; j < 9; ++j) N[9 * b + j] = vt[(5 + b) + 9 * j];
}

void FivePointSolver::ComputePolynomialCoeffecients(const double* N, double* M) {
  const double* X = N;
  const double* Y = N + 9;
  const double* Z = N + 18;
  const double* W = N + 27;
  double E[9][4];
  for (int e = 0; e < 9; ++e) {
    E[e][0] = X[e];
    E[e][1] = Y[e];
    E[e][2] = Z[e];
    E[e][3] = W[e];
  }
  // D = E E^T - trace(E E^T)/2 I, symmetric.
  double D[9][10];
  for (int i = 0; i < 3; ++i) {
    for (int j = i; j < 3; ++j) {
      double t[10];
      MulLinLin(E[3 * i], E[3 * j], D[3 * i + j]);
      for (int k = 1; k < 3; ++k) {
        MulLinLin(E[3 * i + k], E[3 * j + k], t);
        for (int c = 0; c < 10; ++c) D[3 * i + j][c] += t[c];
      }
      if (i != j) std::memcpy(D[3 * j + i], D[3 * i + j], sizeof(D[0]));
    }
  }
  double half_trace[10];
  for (int c = 0; c < 10; ++c) half_trace[c] = 0.5 * (D[0][c] + D[4][c] + D[8][c]);
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 10; ++c) D[4 * i][c] -= half_trace[c];

  std::memset(M, 0, sizeof(double) * 200);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) AddMulQuadLin(D[3 * i + k], E[3 * k + j], M + 20 * (3 * i + j));

  double m0[10], m1[10], m2[10];
  MinorLin(E[1], E[5], E[4], E[2], m0);  // E01 E12 - E11 E02
  MinorLin(E[2], E[3], E[0], E[5], m1);  // E02 E10 - E00 E12
  MinorLin(E[0], E[4], E[1], E[3], m2);  // E00 E11 - E01 E10
  AddMulQuadLin(m0, E[6], M + 180);
  AddMulQuadLin(m1, E[7], M + 180);
  AddMulQuadLin(m2, E[8], M + 180);
}

bool FivePointSolver::GaussJordanElimination5P(double* M) {
  auto row = [M](int r) { return M + 20 * r; };
  for (int i = 0; i < 10; ++i) {
    if (i < 9) {
      int best = i;
      for (int r = i + 1; r < 10; ++r)
        if (std::fabs(row(r)[i]) > std::fabs(row(best)[i])) best = r;
      if (best != i)
        for (int c = i; c < 20; ++c) std::swap(row(i)[c], row(best)[c]);
    }
    const double pivot = row(i)[i];
    if (std::fabs(pivot) < 1e-36) return false;
    for (int c = i; c < 20; ++c) row(i)[c] /= pivot;
    for (int r = i + 1; r < 10; ++r) {
      const double f = row(r)[i];
      for (int c = i; c < 20; ++c) row(r)[c] -= f * row(i)[c];
    }
  }
  for (int a = 9; a >= 1; --a) {
    for (int r = 0; r < a; ++r) {
      const double f = row(r)[a];
      for (int c = a; c < 20; ++c) row(r)[c] -= f * row(a)[c];
    }
  }
  return true;
}

void FivePointSolver::BuildActionMatrix(const double* M, double* A) {
  // x times the basis monomials x^2 xy y^2 xz yz z^2 are the reduced cubic rows below.
  static const int kCubicRows[6] = {0, 1, 2, 4, 5, 7};
  double Mx[100] = {0};
  for (int k = 0; k < 6; ++k)
    for (int j = 0; j < 10; ++j) Mx[10 * k + j] = -M[20 * kCubicRows[k] + 10 + j];
  // x * x, x * y, x * z, x * 1 stay in the basis.
  Mx[10 * 6 + 0] = 1.0;
  Mx[10 * 7 + 1] = 1.0;
  Mx[10 * 8 + 3] = 1.0;
  Mx[10 * 9 + 6] = 1.0;
  for (int i = 0; i < 10; ++i)
    for (int k = 0; k < 10; ++k) A[10 * i + k] = Mx[10 * k + i];
}

int FivePointSolver::SolveEssentialMatrix(const double* p, const double* q, double* E) {
  double N[36], M[200], A[100];
  ComputeNullSpace5P(p, q, N);
  ComputePolynomialCoeffecients(N, M);
  if (!GaussJordanElimination5P(M)) return 0;
  BuildActionMatrix(M, A);
  double values[20], vectors[100];
  if (!MatrixUtil::lapack_eigen_decompose(10, A, values, vectors, 0)) return 0;
  int count = 0;
  for (int k = 0; k < 10; ++k) {
    if (values[10 + k] != 0.0) continue;
    const double* v = vectors + 10 * k;
    const double x = v[6] / v[9], y = v[7] / v[9], z = v[8] / v[9];
    double* e = E + 9 * count;
    double norm = 0.0;
    for (int i = 0; i < 9; ++i) {
      e[i] = x * N[i] + y * N[9 + i] + z * N[18 + i] + N[27 + i];
      norm += e[i] * e[i];
    }
    norm = std::sqrt(norm);
    for (int i = 0; i < 9; ++i) e[i] /= norm;
    ++count;
  }
  return count;
}

int FivePointSolver::TestFivePointSolver() {
  // Five points seen by [I | 0] and by a camera turned 0.1 rad about y and moved sideways.
  static const double p[10] = {
      0.074999999999999997,  -0.050000000000000003, -0.10000000000000001, 0.080000000000000002,
      0.13333333333333333,   0.099999999999999992,  -0.15555555555555556, -0.1111111111111111,
      0.018181818181818184,  0.16363636363636364};
  static const double q[10] = {
      -0.07554001253402165, -0.024999583531200128, -0.19671867733860168, 0.098523380155894416,
      0.066497189960905867, 0.11784197820250628,   -0.27129507144458587, -0.087005658460820895,
      -0.063748438921891332, 0.18140459361420949};
  double E[90];
  return SolveEssentialMatrix(p, q, E);
}
