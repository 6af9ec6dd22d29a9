#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/RandomDraws.h"
#include "geometry/MatrixUtil.h"
#include "geometry/VisionUtil.h"
#include "geometry/fivesolver.h"

int VisionUtil::RANSAC_MAX_SAMPLING = 300;

namespace {

// Iterations needed for 99% confidence of one all-inlier sample of size s,
// bounded by RANSAC_MAX_SAMPLING from above and by floor from below.
int AdaptiveIterations(int inliers, int n, int s, int floor) {
  const double w = static_cast<double>(inliers) / n;
  const double estimate = -4.605170185988091 / std::log(1.0 - std::pow(w, s));
  const int N = static_cast<int>(std::min(estimate, static_cast<double>(VisionUtil::RANSAC_MAX_SAMPLING)));
  return std::max(N, floor);
}

void MulVec3(const double* M, double x, double y, double* out) {
  for (int i = 0; i < 3; ++i) out[i] = M[3 * i] * x + M[3 * i + 1] * y + M[3 * i + 2];
}

// Sum of the squared distances of H p from q and of H^-1 q from p.
double TransferError(const double* H, const double* Hinv, const double* p, const double* q) {
  double a[3], b[3];
  MulVec3(H, p[0], p[1], a);
  MulVec3(Hinv, q[0], q[1], b);
  const double ex = a[0] / a[2] - q[0], ey = a[1] / a[2] - q[1];
  const double fx = b[0] / b[2] - p[0], fy = b[1] / b[2] - p[1];
  return ex * ex + ey * ey + fx * fx + fy * fy;
}

double SampsonDistance(const double* F, const double* p, const double* q) {
  double Fp[3];
  MulVec3(F, p[0], p[1], Fp);
  double Ftq[3];
  for (int j = 0; j < 3; ++j) Ftq[j] = F[j] * q[0] + F[3 + j] * q[1] + F[6 + j];
  const double e = q[0] * Fp[0] + q[1] * Fp[1] + Fp[2];
  return e * e / (Fp[0] * Fp[0] + Fp[1] * Fp[1] + Ftq[0] * Ftq[0] + Ftq[1] * Ftq[1]);
}

// NaN errors never count, as the comparisons are written.
int CountH(const double* H, const double* Hinv, const double* p, const double* q, int n,
           double threshold) {
  int count = 0;
  for (int i = 0; i < n; ++i)
    if (TransferError(H, Hinv, p + 2 * i, q + 2 * i) < threshold) ++count;
  return count;
}

int CountF(const double* F, const double* p, const double* q, int n, double threshold) {
  int count = 0;
  for (int i = 0; i < n; ++i)
    if (SampsonDistance(F, p + 2 * i, q + 2 * i) < threshold) ++count;
  return count;
}

// Writes the indices of the pairs within the threshold, in increasing order.
int ListInliersF(const double* F, const double* p, const double* q, int n, double threshold, int* inliers) {
  int count = 0;
  for (int i = 0; i < n; ++i)
    if (SampsonDistance(F, p + 2 * i, q + 2 * i) < threshold) inliers[count++] = i;
  return count;
}

double Det3(const double* r0, const double* r1, const double* r2) {
  return r0[0] * (r1[1] * r2[2] - r1[2] * r2[1]) - r0[1] * (r1[0] * r2[2] - r1[2] * r2[0]) +
         r0[2] * (r1[0] * r2[1] - r1[1] * r2[0]);
}

// Draws a sample of size s for RANSAC_F. A candidate sharing an index or any
// single coordinate with a chosen pair is refused (duplicate features make
// degenerate samples); a slot gives up after min(n - c, 100) refusals.
bool DrawSampleF(const double* p, const double* q, int n, int s, int* idx) {
  idx[0] = RandomDraws::Next() % n;
  for (int c = 1; c < s; ++c) {
    const int tries = std::min(n - c, 100);
    bool found = false;
    for (int t = 0; t < tries && !found; ++t) {
      const int cand = RandomDraws::Next() % n;
      bool refused = false;
      for (int j = 0; j < c && !refused; ++j) {
        const int o = idx[j];
        refused = cand == o || p[2 * cand] == p[2 * o] || p[2 * cand + 1] == p[2 * o + 1] ||
                  q[2 * cand] == q[2 * o] || q[2 * cand + 1] == q[2 * o + 1];
      }
      if (!refused) {
        idx[c] = cand;
        found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

int VisionUtil::RANSAC_H(const double* p, const double* q, int n, double* H, double threshold,
                         char* mask) {
  if (n < 4) return 0;
  int best = 0, N = 100;
  double Hinv[9];
  for (int k = 0; k < N; ++k) {
    int idx[4];
    for (int c = 0; c < 4;) {
      idx[c] = RandomDraws::Next() % n;
      c = std::find(idx, idx + c, idx[c]) == idx + c ? c + 1 : 0;
    }
    double ps[8], qs[8], Hs[9], Hs_inv[9];
    for (int j = 0; j < 4; ++j) {
      ps[2 * j] = p[2 * idx[j]];
      ps[2 * j + 1] = p[2 * idx[j] + 1];
      qs[2 * j] = q[2 * idx[j]];
      qs[2 * j + 1] = q[2 * idx[j] + 1];
    }
    if (!MatrixUtil::DLT_H(ps, qs, 4, Hs) || !MatrixUtil::Matrix33_Invert(Hs, Hs_inv)) continue;
    const int count = CountH(Hs, Hs_inv, p, q, n, threshold);
    if (count > 4 && count > best) {
      std::copy(Hs, Hs + 9, H);
      best = count;
      N = AdaptiveIterations(count, n, 4, 20);
    }
  }
  if (best > 3 && mask && MatrixUtil::Matrix33_Invert(H, Hinv)) {
    std::vector<double> pi, qi;
    pi.reserve(2 * best);
    qi.reserve(2 * best);
    best = 0;
    for (int i = 0; i < n; ++i) {
      const bool in = TransferError(H, Hinv, p + 2 * i, q + 2 * i) < threshold;
      mask[i] = in ? 1 : 0;
      if (!in) continue;
      pi.insert(pi.end(), p + 2 * i, p + 2 * i + 2);
      qi.insert(qi.end(), q + 2 * i, q + 2 * i + 2);
      ++best;
    }
    MatrixUtil::DLT_H_Normalized(pi.data(), qi.data(), best, H);
  }
  return best > 4 ? best : 0;
}

int VisionUtil::RANSAC_F(const double* p, const double* q, int n, double threshold, double* F,
                         int* inliers) {
  int N = RANSAC_MAX_SAMPLING;
  if (N <= 0 || n < 1) return 0;
  int best = 0, winner_size = 7;
  double solutions[90];
  for (int k = 0; k < N; ++k) {
    int s = 5;
    if (k >= 100) s = RandomDraws::Next() % 4 == 3 ? 7 : 5;
    int idx[7];
    if (!DrawSampleF(p, q, n, s, idx)) continue;
    double ps[14], qs[14];
    for (int j = 0; j < s; ++j) {
      ps[2 * j] = p[2 * idx[j]];
      ps[2 * j + 1] = p[2 * idx[j] + 1];
      qs[2 * j] = q[2 * idx[j]];
      qs[2 * j + 1] = q[2 * idx[j] + 1];
    }
    const int count_solutions = s == 5 ? FivePointSolver::SolveEssentialMatrix(ps, qs, solutions)
                                       : FMatrix_7Point(ps, qs, solutions);
    if (count_solutions <= 0 || (s == 7 && count_solutions > 3)) continue;
    for (int j = 0; j < count_solutions; ++j) {
      const double* Fs = solutions + 9 * j;
      const int count = CountF(Fs, p, q, n, threshold);
      if (count > 8 && count > best) {
        std::copy(Fs, Fs + 9, F);
        best = count;
        winner_size = s;
        N = AdaptiveIterations(count, n, s, 10);
      }
    }
  }
  if (best <= 7) return 0;
  std::vector<double> pi, qi;
  pi.reserve(2 * best);
  qi.reserve(2 * best);
  best = ListInliersF(F, p, q, n, threshold, inliers);
  for (int k = 0; k < best; ++k) {
    pi.insert(pi.end(), p + 2 * inliers[k], p + 2 * inliers[k] + 2);
    qi.insert(qi.end(), q + 2 * inliers[k], q + 2 * inliers[k] + 2);
  }
  if (winner_size == 7) {
    double refit[9];
    if (!FMatrix_8Point(pi.data(), qi.data(), nullptr, best, refit)) return 0;
    // The least-squares fit of a few noisy inliers can move its epipolar
    // lines away from some of them. The inliers returned are always those
    // of the matrix returned: the refit with its own inliers when it keeps
    // at least as many, else the seven-point model with its list.
    std::vector<int> refit_inliers(n);
    const int count = ListInliersF(refit, p, q, n, threshold, refit_inliers.data());
    if (count >= best) {
      std::copy(refit, refit + 9, F);
      std::copy(refit_inliers.begin(), refit_inliers.begin() + count, inliers);
      best = count;
    }
  }
  return best;
}

int VisionUtil::FMatrix_7Point(const double* p, const double* q, double* F) {
  double A[63], S[7], VT[81];
  for (int i = 0; i < 7; ++i) {
    const double x1 = p[2 * i], y1 = p[2 * i + 1], x2 = q[2 * i], y2 = q[2 * i + 1];
    const double row[9] = {x2 * x1, x2 * y1, x2, y2 * x1, y2 * y1, y2, x1, y1, 1.0};
    std::copy(row, row + 9, A + 9 * i);
  }
  if (!MatrixUtil::lapack_svd(A, nullptr, S, VT, 7, 9)) return 0;
  // Every F = lambda * Fa + Fb mixes the two null vectors with weights lambda and 1 - lambda.
  double Fa[9], Fb[9];
  for (int j = 0; j < 9; ++j) {
    Fa[j] = VT[63 + j] - VT[72 + j];
    Fb[j] = VT[72 + j];
  }
  const double *a0 = Fa, *a1 = Fa + 3, *a2 = Fa + 6, *b0 = Fb, *b1 = Fb + 3, *b2 = Fb + 6;
  const double c3 = Det3(a0, a1, a2);
  const double c2 = Det3(a0, a1, b2) + Det3(a0, b1, a2) + Det3(b0, a1, a2);
  const double c1 = Det3(a0, b1, b2) + Det3(b0, a1, b2) + Det3(b0, b1, a2);
  const double c0 = Det3(b0, b1, b2);
  double roots[3];
  const int count = MatrixUtil::polynomial_solve_cubic(c2 / c3, c1 / c3, c0 / c3, roots);
  if (count < 1 || count > 3) return 0;
  for (int r = 0; r < count; ++r) {
    double* f = F + 9 * r;
    for (int j = 0; j < 9; ++j) f[j] = roots[r] * Fa[j] + Fb[j];
    const double f22 = f[8];
    if (std::fabs(f22) > 2.220446049250313e-16) {
      for (int j = 0; j < 8; ++j) f[j] /= f22;
      f[8] = 1.0;
    } else {
      f[8] = 0.0;
    }
  }
  return count;
}

int VisionUtil::FMatrix_8Point(const double* p, const double* q, const char* mask, int n,
                               double* F) {
  int m = 0;
  double c1[2] = {0, 0}, c2[2] = {0, 0};
  for (int i = 0; i < n; ++i) {
    if (mask && !mask[i]) continue;
    c1[0] += p[2 * i];
    c1[1] += p[2 * i + 1];
    c2[0] += q[2 * i];
    c2[1] += q[2 * i + 1];
    ++m;
  }
  if (m < 8) return 0;
  for (int j = 0; j < 2; ++j) {
    c1[j] /= m;
    c2[j] /= m;
  }
  double d1 = 0, d2 = 0;
  for (int i = 0; i < n; ++i) {
    if (mask && !mask[i]) continue;
    d1 += std::hypot(p[2 * i] - c1[0], p[2 * i + 1] - c1[1]);
    d2 += std::hypot(q[2 * i] - c2[0], q[2 * i + 1] - c2[1]);
  }
  const double s1 = 1.4142135623730951 * m / d1, s2 = 1.4142135623730951 * m / d2;
  // The null-vector test has absolute thresholds; dividing every row by
  // sqrt(m) makes it judge the residual per pair, so that a large noisy
  // inlier set is not rejected for its size alone.
  const double row_scale = 1.0 / std::sqrt(static_cast<double>(m));
  std::vector<double> A(static_cast<size_t>(m) * 9);
  int r = 0;
  for (int i = 0; i < n; ++i) {
    if (mask && !mask[i]) continue;
    const double x1 = s1 * (p[2 * i] - c1[0]), y1 = s1 * (p[2 * i + 1] - c1[1]);
    const double x2 = s2 * (q[2 * i] - c2[0]), y2 = s2 * (q[2 * i + 1] - c2[1]);
    const double row[9] = {x2 * x1, x2 * y1, x2, y2 * x1, y2 * y1, y2, x1, y1, 1.0};
    for (int j = 0; j < 9; ++j) A[r + static_cast<size_t>(m) * j] = row[j] * row_scale;
    ++r;
  }
  double Fn[9];
  if (!MatrixUtil::Last_Null_Vector_T(A.data(), Fn, m, 9)) return 0;
  double U[9], S[3], VT[9];
  if (!MatrixUtil::lapack_svd(Fn, U, S, VT, 3, 3)) return 0;
  // Rank 2: U diag(s1, s2, 0) V^T.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) Fn[3 * i + j] = U[3 * i] * S[0] * VT[j] + U[3 * i + 1] * S[1] * VT[3 + j];
  // F = T2^T Fn T1 with T = [s 0 -s*cx; 0 s -s*cy; 0 0 1].
  const double T1[9] = {s1, 0, -s1 * c1[0], 0, s1, -s1 * c1[1], 0, 0, 1};
  const double T2[9] = {s2, 0, -s2 * c2[0], 0, s2, -s2 * c2[1], 0, 0, 1};
  double tmp[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += Fn[3 * i + k] * T1[3 * k + j];
      tmp[3 * i + j] = v;
    }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += T2[3 * k + i] * tmp[3 * k + j];
      F[3 * i + j] = v;
    }
  if (std::fabs(F[8]) > 1.1920928955078125e-07) {
    const double f22 = F[8];
    for (int j = 0; j < 9; ++j) F[j] /= f22;
  }
  return m;
}
