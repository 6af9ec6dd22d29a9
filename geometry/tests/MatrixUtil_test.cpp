#include "geometry/MatrixUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Row-major product C (m x k) = A (m x n) * B (n x k).
std::vector<double> Mul(const double* A, const double* B, int m, int n, int k) {
  // C starts at zero because the inner loop accumulates into it.
  std::vector<double> C(m * k, 0.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < k; ++j)
      for (int t = 0; t < n; ++t) C[i * k + j] += A[i * n + t] * B[t * k + j];
  return C;
}

// m x n column-major matrix with the given diagonal, zero elsewhere.
std::vector<double> DiagonalColumnMajor(int m, int n, const std::vector<double>& d) {
  std::vector<double> a(m * n, 0.0);
  // Entry (i, i) of an m-row column-major matrix lives at i + m * i.
  for (size_t i = 0; i < d.size(); ++i) a[i + m * i] = d[i];
  return a;
}

// A 2 x 3 row-major matrix: U is 2 x 2, S holds min(m, n) = 2 values, and VT is the full 3 x 3.
TEST(MatrixUtilSvd, RectangularRowMajorFactors) {
  const double A[6] = {1, 2, 3, 4, 5, 6};
  const double A_copy[6] = {1, 2, 3, 4, 5, 6};
  double U[4], S[2], VT[9];
  ASSERT_TRUE(MatrixUtil::lapack_svd(A, U, S, VT, 2, 3));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(A[i], A_copy[i]);
  EXPECT_GT(S[0], S[1]);
  EXPECT_GT(S[1], 0.0);
  // Column k of U and row k of VT are the k-th singular vectors: A v_k = s_k u_k.
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 2; ++i) {
      double av = 0;
      // Row k of VT serves as v_k, and U is read as U[i * 2 + k], so U also comes back row-major.
      for (int j = 0; j < 3; ++j) av += A[i * 3 + j] * VT[k * 3 + j];
      EXPECT_NEAR(av, S[k] * U[i * 2 + k], 1e-12);
    }
  }
  // The third row of VT spans the null space of A.
  for (int i = 0; i < 2; ++i) {
    double av = 0;
    for (int j = 0; j < 3; ++j) av += A[i * 3 + j] * VT[6 + j];
    EXPECT_NEAR(av, 0.0, 1e-12);
  }
}

TEST(MatrixUtilSvd, ValuesOnly) {
  const double A[9] = {0, 0, 2, 0, -5, 0, 3, 0, 0};
  double S[3];
  // Null U and VT ask for values only. The singular values are the absolute diagonal-like entries
  // 2, 5 and 3, returned in descending order.
  ASSERT_TRUE(MatrixUtil::lapack_svd(A, nullptr, S, nullptr, 3, 3));
  EXPECT_NEAR(S[0], 5, 1e-14);
  EXPECT_NEAR(S[1], 3, 1e-14);
  EXPECT_NEAR(S[2], 2, 1e-14);
}

TEST(MatrixUtilNullVector, ConditioningRules) {
  struct Case {
    const char* name;
    int m;
    std::vector<double> diagonal;  // the trailing values; the rest are 1
    int expected;
  };
  // With the other values at 1, a smallest value of 0.19 passes and 0.25 fails. Values of 5e-7
  // beside 4e-7 fail, while 5e-7 beside 1e-10 passes, so the gap between the two smallest values
  // also matters, not only their size.
  const Case cases[] = {
      {"8x9 has a null vector of its own", 8, {}, 1},
      {"smallest value 0.25 is too large", 9, {0.25}, 0},
      {"smallest value 0.19 passes", 9, {0.19}, 1},
      {"two tiny values of similar size", 9, {5e-7, 4e-7}, 0},
      {"tiny but well separated", 9, {5e-7, 1e-10}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For m = 8, the eight ones leave column 8 all zero, so the standard basis vector e9 is an
    // exact null vector.
    std::vector<double> d(std::min(c.m, 9), 1.0);
    for (size_t i = 0; i < c.diagonal.size(); ++i) d[d.size() - c.diagonal.size() + i] = c.diagonal[i];
    std::vector<double> a = DiagonalColumnMajor(c.m, 9, d);
    double x[9];
    for (double& v : x) v = 7.0;
    EXPECT_EQ(MatrixUtil::Last_Null_Vector_T(a.data(), x, c.m, 9), c.expected);
    // Written even when rejected: the last basis vector, unit length.
    for (int j = 0; j < 8; ++j) EXPECT_NEAR(x[j], 0.0, 1e-12);
    EXPECT_NEAR(std::fabs(x[8]), 1.0, 1e-12);
  }
}

TEST(MatrixUtilNullVector, TooFewRowsLeavesVectorUntouched) {
  // Only seven rows for nine unknowns: the call returns 0 and must not touch x.
  std::vector<double> a = DiagonalColumnMajor(7, 9, std::vector<double>(7, 1.0));
  double x[9];
  for (double& v : x) v = 7.0;
  EXPECT_EQ(MatrixUtil::Last_Null_Vector_T(a.data(), x, 7, 9), 0);
  for (double v : x) EXPECT_EQ(v, 7.0);
}

TEST(MatrixUtilNullVector, RowMajorFormFindsNullVectorAndKeepsInput) {
  // Rows orthogonal to n = (1, -2, 3, 0.5) / |.|, plus a random-looking part.
  const double n[4] = {1, -2, 3, 0.5};
  std::vector<double> A;
  const double seeds[6][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0},
                              {1, 1, 1, 1}, {2, -1, 0, 3}, {0.5, 0.2, -0.7, 1}};
  const double nn = 1 + 4 + 9 + 0.25;
  for (const auto& r : seeds) {
    double dot = r[0] * n[0] + r[1] * n[1] + r[2] * n[2] + r[3] * n[3];
    for (int j = 0; j < 4; ++j) A.push_back(r[j] - dot / nn * n[j]);
  }
  const std::vector<double> copy = A;
  double x[4];
  // The row-major variant, with 6 rows of 4 columns; A must be unchanged afterwards.
  ASSERT_EQ(MatrixUtil::Last_Null_Vector_NT(A.data(), x, 6, 4), 1);
  EXPECT_EQ(A, copy);
  // A null vector's sign is arbitrary, so it is fixed by x[0] before comparing with n / |n|.
  const double sign = x[0] > 0 ? 1 : -1;
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(sign * x[j], n[j] / std::sqrt(nn), 1e-12);
}

TEST(MatrixUtilInvert, IdentityGeneralAndSingular) {
  const double I3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double inv[16];
  ASSERT_EQ(MatrixUtil::Matrix33_Invert(I3, inv), 1);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(inv[i], I3[i]);

  // Not symmetric, so a transposed inverse would be caught.
  const double A[9] = {2, 1, 0, 0, 3, 1, 4, 0, 1};
  ASSERT_EQ(MatrixUtil::Matrix33_Invert(A, inv), 1);
  std::vector<double> P = Mul(A, inv, 3, 3, 3);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(P[i], I3[i], 1e-14);

  // In a 4 x 4 row-major matrix, indices 0, 5, 10 and 15 are exactly those with i % 5 == 0, the
  // diagonal.
  const double B[16] = {1, 2, 0, 0, 0, 1, 0, 5, 3, 0, 1, 0, 0, 0, 2, 1};
  ASSERT_EQ(MatrixUtil::Matrix44_Invert(B, inv), 1);
  P = Mul(B, inv, 4, 4, 4);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(P[i], i % 5 == 0 ? 1.0 : 0.0, 1e-13);

  // Row 2 is twice row 1, so the determinant is 0 and the inverse is refused.
  const double singular[9] = {1, 2, 3, 2, 4, 6, 0, 1, 1};
  EXPECT_EQ(MatrixUtil::Matrix33_Invert(singular, inv), 0);
}

TEST(MatrixUtilEigen, SymmetricAscendingAndKeepsInput) {
  // Q diag(4, 1, 3, 2) Q^T with a Householder Q.
  const double v[4] = {0.5, 0.5, 0.5, 0.5};
  double Q[16], D[16] = {4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 2};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) Q[i * 4 + j] = (i == j) - 2 * v[i] * v[j];
  std::vector<double> QD = Mul(Q, D, 4, 4, 4);
  std::vector<double> A = Mul(QD.data(), Q, 4, 4, 4);  // Q is symmetric
  const std::vector<double> copy = A;
  double values[4], vectors[16];
  // Flag 1 takes the symmetric route, which returns eigenvalues in ascending order (1, 2, 3, 4)
  // and must leave A as it was.
  ASSERT_EQ(MatrixUtil::lapack_eigen_decompose(4, A.data(), values, vectors, 1), 1);
  EXPECT_EQ(A, copy);
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(values[k], k + 1.0, 1e-12);
    // Eigenvector k is stored contiguously at vectors + 4k.
    std::vector<double> Av = Mul(A.data(), vectors + 4 * k, 4, 4, 1);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(Av[i], values[k] * vectors[4 * k + i], 1e-12);
  }
}

TEST(MatrixUtilEigen, GeneralRouteComplexPairAndOverwrite) {
  // A 90-degree rotation block beside the real eigenvalues 2 and 3.
  double A[16] = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 3};
  const double copy[16] = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 3};
  // The general route fills values with n real parts followed by n imaginary parts, hence 8
  // entries for n = 4.
  double values[8], vectors[16];
  ASSERT_EQ(MatrixUtil::lapack_eigen_decompose(4, A, values, vectors, 0), 1);
  bool changed = false;
  for (int i = 0; i < 16; ++i) changed |= A[i] != copy[i];
  // Unlike the symmetric route, flag 0 overwrites A.
  EXPECT_TRUE(changed);
  std::vector<double> imag(values + 4, values + 8);
  std::sort(imag.begin(), imag.end());
  EXPECT_NEAR(imag[0], -1, 1e-12);
  // Zero tolerance: real eigenvalues must report an imaginary part of exactly 0, which the != 0
  // skip below relies on.
  EXPECT_NEAR(imag[1], 0, 0);
  EXPECT_NEAR(imag[2], 0, 0);
  EXPECT_NEAR(imag[3], 1, 1e-12);
  // LAPACK decomposes the column-major view, the transpose of the rows given.
  for (int k = 0; k < 4; ++k) {
    if (values[4 + k] != 0) continue;
    for (int i = 0; i < 4; ++i) {
      double atv = 0;
      for (int j = 0; j < 4; ++j) atv += copy[j * 4 + i] * vectors[4 * k + j];
      EXPECT_NEAR(atv, values[k] * vectors[4 * k + i], 1e-12);
    }
  }
}

TEST(MatrixUtilDeNormalize, MatchesExplicitProduct) {
  const double M0[9] = {1, 2, 3, -1, 0.5, 2, 0.1, 0.2, 1};
  const double c1[2] = {10, -4}, c2[2] = {3, 7};
  const double s1 = 0.25, s2 = 4;
  // T1 shifts by -c1 and then scales by s1; T2inv undoes the scale s2 and the shift c2. The
  // expected result is T2inv M0 T1.
  const double T1[9] = {s1, 0, -s1 * c1[0], 0, s1, -s1 * c1[1], 0, 0, 1};
  const double T2inv[9] = {1 / s2, 0, c2[0], 0, 1 / s2, c2[1], 0, 0, 1};
  std::vector<double> MT1 = Mul(M0, T1, 3, 3, 3);
  std::vector<double> expected = Mul(T2inv, MT1.data(), 3, 3, 3);
  double M[9];
  std::copy(M0, M0 + 9, M);
  MatrixUtil::DeNormalize_HT(M, 3, 3, c1, c2, s1, s2);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(M[i], expected[i], 1e-12);
}

// A NaN or an infinity anywhere is refused before LAPACK sees it: its SVD
// may never return on one, and its general eigen solver ends the process.
TEST(MatrixUtilNonFinite, EveryWrapperRefusesIt) {
  for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    SCOPED_TRACE(bad);
    double A[9] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    A[4] = bad;
    double U[9], S[3], VT[9];
    EXPECT_FALSE(MatrixUtil::lapack_svd(A, U, S, VT, 3, 3));
    // On refusal, S is filled with NaN, so callers cannot mistake it for real values.
    for (double v : S) EXPECT_TRUE(std::isnan(v));
    double x[3];
    EXPECT_EQ(MatrixUtil::Last_Null_Vector_NT(A, x, 3, 3), 0);
    double inverse[9];
    EXPECT_EQ(MatrixUtil::Matrix33_Invert(A, inverse), 0);
    double values[6], vectors[9], copy[9];
    // A is copied before each call because the general route overwrites its input.
    std::copy(A, A + 9, copy);
    EXPECT_EQ(MatrixUtil::lapack_eigen_decompose(3, copy, values, vectors, 0), 0);
    std::copy(A, A + 9, copy);
    EXPECT_EQ(MatrixUtil::lapack_eigen_decompose(3, copy, values, vectors, 1), 0);
  }
}

}  // namespace
