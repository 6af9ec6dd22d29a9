#include "geometry/MatrixUtil.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// In-place transpose of a square column-major block into row-major.
void TransposeSquare(double* a, int n) {
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) std::swap(a[i * n + j], a[j * n + i]);
  }
}

}  // namespace

bool MatrixUtil::AllFinite(const double* v, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

bool MatrixUtil::lapack_svd(const double* A, double* U, double* S, double* VT, int m, int n) {
  if (m <= 0 || n <= 0) return false;
  // dgesvd's bidiagonal iteration never ends on a NaN or an infinity: such
  // a matrix has no decomposition, and the outputs say so with NaN.
  if (!AllFinite(A, static_cast<size_t>(m) * n)) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::fill(S, S + std::min(m, n), nan);
    if (U) std::fill(U, U + static_cast<size_t>(m) * m, nan);
    if (VT) std::fill(VT, VT + static_cast<size_t>(n) * n, nan);
    return false;
  }
  const int lwork = 8 * std::max(m, n);
  std::vector<double> scratch(static_cast<size_t>(lwork) + static_cast<size_t>(m) * n);
  double* work = scratch.data();
  double* a = work + lwork;
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) a[i + m * j] = A[i * n + j];
  }
  const char jobu = U ? 'A' : 'N';
  const char jobvt = VT ? 'A' : 'N';
  double dummy = 0.0;
  const int ldu = m, ldvt = n;
  int info = 0;
  dgesvd_(&jobu, &jobvt, &m, &n, a, &m, S, U ? U : &dummy, &ldu, VT ? VT : &dummy, &ldvt, work,
          &lwork, &info, 1, 1);
  if (U) TransposeSquare(U, m);
  if (VT) TransposeSquare(VT, n);
  return info == 0;
}

int MatrixUtil::Last_Null_Vector_T(double* A, double* x, int m, int n) {
  if (n < 2 || m < n - 1) return 0;
  if (!AllFinite(A, static_cast<size_t>(m) * n)) {
    std::fill(x, x + n, std::numeric_limits<double>::quiet_NaN());
    return 0;
  }
  const int lwork = 8 * std::max(m, n);
  const int ns = std::min(m, n);
  std::vector<double> scratch(static_cast<size_t>(lwork) + ns + static_cast<size_t>(n) * n);
  double* work = scratch.data();
  double* s = work + lwork;
  double* vt = s + ns;
  double dummy = 0.0;
  const int one = 1;
  int info = 0;
  dgesvd_("N", "A", &m, &n, A, &m, s, &dummy, &one, vt, &n, work, &lwork, &info, 1, 1);
  for (int j = 0; j < n; ++j) x[j] = vt[(n - 1) + n * j];
  // With m = n - 1 the system has a null vector of its own.
  const double s_min = m >= n ? s[n - 1] : 0.0;
  const double s_2 = s[n - 2];
  if (info != 0 || s_min > 0.2 || (s_2 < 1e-6 && s_min > 0.01 * s_2)) return 0;
  return 1;
}

int MatrixUtil::Last_Null_Vector_NT(const double* A, double* x, int m, int n) {
  if (m <= 0 || n <= 0) return 0;
  std::vector<double> a(static_cast<size_t>(m) * n);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) a[i + static_cast<size_t>(m) * j] = A[i * n + j];
  }
  return Last_Null_Vector_T(a.data(), x, m, n);
}

namespace {

// A row-major copy is the transpose to LAPACK, and the inverse of the
// transpose read back row-major is the inverse itself.
template <int N>
int InvertSmall(const double* A, double* Ainv) {
  if (!MatrixUtil::AllFinite(A, N * N)) return 0;
  std::memcpy(Ainv, A, sizeof(double) * N * N);
  const int n = N;
  const int lwork = N == 3 ? 15 : 30;
  double work[30];
  int ipiv[N];
  int info = 0;
  dgetrf_(&n, &n, Ainv, &n, ipiv, &info);
  if (info != 0) return 0;
  dgetri_(&n, Ainv, &n, ipiv, work, &lwork, &info);
  return info == 0 ? 1 : 0;
}

}  // namespace

int MatrixUtil::Matrix33_Invert(const double* A, double* Ainv) { return InvertSmall<3>(A, Ainv); }

int MatrixUtil::Matrix44_Invert(const double* A, double* Ainv) { return InvertSmall<4>(A, Ainv); }

int MatrixUtil::lapack_eigen_decompose(int n, double* A, double* values, double* vectors,
                                       int symmetric) {
  if (n <= 0) return 0;
  // dgeev stops the whole process on a NaN (its balancing calls xerbla).
  if (!AllFinite(A, static_cast<size_t>(n) * n)) return 0;
  // dgeev needs 4n and dsyev 3n - 1; n * n covers both from n = 4 on.
  const int lwork = std::max(n * n, 4 * n);
  std::vector<double> work(lwork);
  int info = 0;
  if (symmetric) {
    std::memcpy(vectors, A, sizeof(double) * n * n);
    dsyev_("V", "U", &n, vectors, &n, values, work.data(), &lwork, &info, 1, 1);
  } else {
    double dummy = 0.0;
    const int one = 1;
    dgeev_("N", "V", &n, A, &n, values, values + n, &dummy, &one, vectors, &n, work.data(),
           &lwork, &info, 1, 1);
  }
  return info == 0 ? 1 : 0;
}

void MatrixUtil::Initialize_CLAPACK() {
  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double s[3];
  lapack_svd(I, nullptr, s, nullptr, 3, 3);
}

void MatrixUtil::DeNormalize_HT(double* M, int rows, int cols, const double* c1, const double* c2,
                                double s1, double s2) {
  // Right-multiply by T1 = [s1*I | -s1*c1; 0 1].
  for (int k = 0; k < rows; ++k) {
    double* row = M + k * cols;
    double dot = 0.0;
    for (int j = 0; j < cols - 1; ++j) {
      row[j] *= s1;
      dot += row[j] * c1[j];
    }
    row[cols - 1] -= dot;
  }
  // Left-multiply by T2^-1 = [I/s2 | c2; 0 1]; the last row stays.
  const double* last = M + (rows - 1) * cols;
  for (int k = 0; k < rows - 1; ++k) {
    double* row = M + k * cols;
    for (int j = 0; j < cols; ++j) row[j] = row[j] / s2 + c2[k] * last[j];
  }
}
