/*
 * Fits similarities and simple shapes to point sets. Similarity3D and Similarity2D normalise both
 * sets, take the SVD of the cross-covariance and correct for reflections. They then wrap the
 * scaled rotation in the normalising transforms. DecomposeSimilarity3D splits the 4x4 result into
 * scale, rotation and translation. RANSAC_PLANE, RANSAC_LINE and VisionUtil::RANSAC_S3 score
 * random minimal samples on all points and shrink their iteration budget from the best inlier
 * ratio through ClampCount. A return value of 0 reports failure.
 */
#include "geometry/SimpleFit.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "foundation/RandomDraws.h"
#include "geometry/MatrixUtil.h"
#include "geometry/VisionUtil.h"

namespace {

// Row-major product of an m x k and a k x n matrix.
void MatMul(const double* A, const double* B, double* C, int m, int k, int n) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int l = 0; l < k; ++l) sum += A[i * k + l] * B[l * n + j];
      C[i * n + j] = sum;
    }
}

double Det3(const double* m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Left 3x3 block of a 4x4 matrix.
double Det3Of4(const double* H) {
  const double m[9] = {H[0], H[1], H[2], H[4], H[5], H[6], H[8], H[9], H[10]};
  return Det3(m);
}

// Adaptive iteration counts can be huge or not a number for extreme
// inlier ratios; clamp before converting.
int ClampCount(double estimate, int lo, int hi) {
  // Written as !(estimate < hi) so that NaN and +infinity also map to hi. Example: an inlier ratio
  // of 0 makes the denominator log(1) = 0, giving -infinity, which maps to lo.
  if (!(estimate < hi)) return hi;
  if (estimate < lo) return lo;
  return static_cast<int>(estimate);
}

}  // namespace

int SimpleFit::Similarity3D(double* P1, double* P2, int n, double* H) {
  if (n <= 2) return 0;
  // Sums over points that overflow make the normalisation NaN; the
  // decomposition then refuses and so does the fit.
  if (!MatrixUtil::AllFinite(P1, 3 * static_cast<size_t>(n)) || !MatrixUtil::AllFinite(P2, 3 * static_cast<size_t>(n)))
    return 0;
  double T2inv[16], T1[16];
  MatrixUtil::Normalize3DPoints_Tinv(P2, T2inv, n);
  MatrixUtil::Normalize3DPoints(P1, T1, n);

  // S is the mean of P2_i P1_i^T and sigma2 the mean squared norm of P1_i, both over the arrays as
  // they stand after the normalisation calls.
  double S[9] = {};
  double sigma2 = 0.0;
  for (int i = 0; i < n; ++i) {
    const double* a = P2 + 3 * i;
    const double* b = P1 + 3 * i;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) S[3 * r + c] += a[r] * b[c];
    sigma2 += b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
  }
  for (double& v : S) v /= n;
  sigma2 /= n;

  double U[9], d[3], VT[9];
  // There is no fit when the SVD fails or when sigma2 is zero or NaN, as when every P1 point lies
  // at the origin.
  if (!MatrixUtil::lapack_svd(S, U, d, VT, 3, 3) || !(sigma2 > 0)) return 0;
  // Coplanar sets (every three-point sample) have a rank-2 S whose
  // determinant is rounding noise of either sign; its sign must not decide
  // on a reflection there.
  const double detS = d[2] <= 1e-10 * d[0] ? 0.0 : Det3(S);
  double t;
  // Full rank: a negative det S means the best orthogonal match is a reflection, so the last row
  // of VT flips to make U VT a rotation, and the trace term loses d[2].
  if (detS != 0.0 || std::isnan(detS)) {
    if (detS < 0.0) {
      for (int j = 0; j < 3; ++j) VT[6 + j] = -VT[6 + j];
      t = d[0] + d[1] - d[2];
    } else {
      t = d[0] + d[1] + d[2];
    }
  } else {
    // Rank 2: the third singular vectors are arbitrary, so U and VT are made proper separately;
    // their product is then a rotation, and d[2] is left out of the trace term.
    if (Det3(U) < 0.0) {
      for (int i = 0; i < 3; ++i) U[3 * i + 2] = -U[3 * i + 2];
    }
    if (Det3(VT) < 0.0) {
      for (int j = 0; j < 3; ++j) VT[6 + j] = -VT[6 + j];
    }
    t = d[0] + d[1];
  }
  double R[9];
  MatMul(U, VT, R, 3, 3, 3);
  // Example: if the normalised P2 is twice the normalised P1, S is twice P1's covariance, its
  // singular values sum to 2 sigma2, and s = 2.
  const double s = t / sigma2;
  double M[16] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) M[4 * i + j] = s * R[3 * i + j];
  M[15] = 1.0;
  double tmp[16];
  // H = T2inv M T1: normalise P1, apply the similarity, then undo the normalisation of P2.
  MatMul(T2inv, M, tmp, 4, 4, 4);
  MatMul(tmp, T1, H, 4, 4, 4);
  if (std::fabs(H[15] - 1.0) > 1.1920928955078125e-07) {
    const double w = H[15];
    for (int i = 0; i < 16; ++i) H[i] /= w;
  }
  return MatrixUtil::AllFinite(H, 16) ? n : 0;
}

// Returns 1 only when the fit and its decomposition both succeed.
int SimpleFit::Similarity3D(double* P1, double* P2, int n, double& s, double* R, double* T) {
  double H[16];
  if (!Similarity3D(P1, P2, n, H)) return 0;
  return DecomposeSimilarity3D(H, s, R, T) ? 1 : 0;
}

bool SimpleFit::DecomposeSimilarity3D(const double* H, double& s, double* R, double* T) {
  // The left block is s R with det R = 1, so its determinant is s^3. Example: a block of 2R gives
  // 8 and s = 2. A non-positive or NaN determinant fails and is left in s.
  const double det = Det3Of4(H);
  s = det;
  if (!(det > 0.0)) return false;
  s = std::cbrt(det);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) R[3 * i + j] = H[4 * i + j] / s;
    T[i] = H[4 * i + 3];
  }
  return true;
}

int SimpleFit::Similarity2D(double* p1, double* p2, int n, double* H) {
  if (n <= 2) return 0;
  if (!MatrixUtil::AllFinite(p1, 2 * static_cast<size_t>(n)) || !MatrixUtil::AllFinite(p2, 2 * static_cast<size_t>(n)))
    return 0;
  double T2inv[9], T1[9];
  MatrixUtil::Normalize2DPoints_Tinv(p2, T2inv, n);
  MatrixUtil::Normalize2DPoints(p1, T1, n);
  double S[4] = {};
  double sigma2 = 0.0;
  for (int i = 0; i < n; ++i) {
    const double* a = p2 + 2 * i;
    const double* b = p1 + 2 * i;
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) S[2 * r + c] += a[r] * b[c];
    sigma2 += b[0] * b[0] + b[1] * b[1];
  }
  for (double& v : S) v /= n;
  sigma2 /= n;
  double U[4], d[2], VT[4];
  if (!MatrixUtil::lapack_svd(S, U, d, VT, 2, 2) || !(sigma2 > 0)) return 0;
  double t;
  // Negative det S: flipping the second row of VT turns the reflection into a rotation, and the
  // trace term becomes d[0] - d[1].
  if (S[0] * S[3] - S[1] * S[2] < 0.0) {
    VT[2] = -VT[2];
    VT[3] = -VT[3];
    t = d[0] - d[1];
  } else {
    t = d[0] + d[1];
  }
  double R[4];
  MatMul(U, VT, R, 2, 2, 2);
  const double s = t / sigma2;
  const double M[9] = {s * R[0], s * R[1], 0, s * R[2], s * R[3], 0, 0, 0, 1};
  double tmp[9];
  MatMul(T2inv, M, tmp, 3, 3, 3);
  MatMul(tmp, T1, H, 3, 3, 3);
  return MatrixUtil::AllFinite(H, 9) ? n : 0;
}

int SimpleFit::RANSAC_PLANE(float** points, int n, double* plane, double threshold, int* excluded, int /*flag*/) {
  if (n < 3) return 0;
  // Sampling needs three distinct usable points or it never completes.
  int usable = 0;
  for (int i = 0; i < n; ++i) usable += (excluded == nullptr || excluded[i] == 0) ? 1 : 0;
  if (usable < 3) return 0;

  int best = 0;
  int N = 500;
  for (int k = 0; k < N; ++k) {
    int idx[3];
    // Draws three distinct indices that are not excluded; any clash restarts the whole triple.
    for (int j = 0; j < 3;) {
      const int r = RandomDraws::Next() % n;
      bool bad = excluded != nullptr && excluded[r] != 0;
      for (int m = 0; m < j && !bad; ++m) bad = idx[m] == r;
      if (bad) {
        j = 0;
        continue;
      }
      idx[j++] = r;
    }
    double q[3][3];
    for (int j = 0; j < 3; ++j)
      for (int c = 0; c < 3; ++c) q[j][c] = points[idx[j]][c];
    const double u[3] = {q[1][0] - q[0][0], q[1][1] - q[0][1], q[1][2] - q[0][2]};
    const double v[3] = {q[2][0] - q[0][0], q[2][1] - q[0][1], q[2][2] - q[0][2]};
    double normal[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double len = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
    // Collinear samples give a zero normal and are skipped.
    if (len == 0.0) continue;
    for (double& c : normal) c /= len;
    const double d = -(normal[0] * q[0][0] + normal[1] * q[0][1] + normal[2] * q[0][2]);

    int count = 0;
    for (int i = 0; i < n; ++i) {
      if (excluded != nullptr && excluded[i] != 0) continue;
      const float* X = points[i];
      if (std::fabs(normal[0] * X[0] + normal[1] * X[1] + normal[2] * X[2] + d) < threshold) ++count;
    }
    // A plane needs more than four inliers to be kept, so best ends either 0 or at least 5.
    if (count > 4 && count > best) {
      plane[0] = normal[0];
      plane[1] = normal[1];
      plane[2] = normal[2];
      plane[3] = d;
      best = count;
      const double w = static_cast<double>(count) / n;
      // Draws needed for a 99% chance of an all-inlier triple. Example: w = 0.3 gives 168, which
      // replaces N; w = 0.5 gives 34, not above 40, so N stays. N can rise to 1000.
      const int estimate = ClampCount(std::log(0.01) / std::log(1.0 - w * w * w), 0, 1000);
      if (estimate > 40) N = estimate;
    }
  }
  return best > 3 ? best : 0;
}

int SimpleFit::RANSAC_LINE(int n, float** points, double* line, double threshold, double confidence,
                           int min_iterations, int max_iterations, int soft) {
  if (n < 2) return 0;
  int best = 0;
  double best_line[3] = {0, 0, 0};
  for (int k = 0; k < max_iterations; ++k) {
    const int i1 = RandomDraws::Next() % n;
    int i2 = RandomDraws::Next() % n;
    // Equal draws move to the next index, so the pair is distinct whenever n >= 2.
    if (i2 == i1) i2 = (i2 + 1) % n;
    const double dx = points[i2][0] - points[i1][0];
    const double dy = points[i2][1] - points[i1][1];
    const double len = std::sqrt(dx * dx + dy * dy);
    if (len < 1e-6) continue;
    // (a, b) is the unit normal of the line through the pair and c puts the pair on it, so |a x +
    // b y + c| is a point's distance.
    const double a = -dy / len, b = dx / len;
    const double c = -(a * points[i1][0] + b * points[i1][1]);
    int score = 0, hard = 0;
    double soft_sum = 0.0;
    for (int i = 0; i < n; ++i) {
      const double e = std::fabs(a * points[i][0] + b * points[i][1] + c);
      if (e < threshold) ++hard;
      const double r = e / threshold;
      if (r <= 1.0) soft_sum += std::exp(-4.5 * r * r);
    }
    score = soft ? static_cast<int>(1000.0 * soft_sum) : hard;
    if (score > 1 && score > best) {
      best = score;
      best_line[0] = a;
      best_line[1] = b;
      best_line[2] = c;
      if (hard == n) break;
      // A soft score counts up to 1000 per point.
      const double w = soft ? score / (1000.0 * n) : static_cast<double>(score) / n;
      // Pair samples: draws for the given confidence at inlier ratio w. Example: confidence 0.99
      // and w = 0.5 give 16, which is then clamped between min_iterations and the current budget.
      const double estimate = std::log(1.0 - confidence) / std::log(1.0 - w * w);
      max_iterations = ClampCount(estimate, min_iterations, max_iterations);
    }
  }
  if (best == 0) return 0;

  // Inliers are recounted against the best line with the hard threshold, whichever score chose it.
  std::vector<int> inliers;
  for (int i = 0; i < n; ++i) {
    const double e = std::fabs(best_line[0] * points[i][0] + best_line[1] * points[i][1] + best_line[2]);
    if (e < threshold) inliers.push_back(i);
  }
  const int count = static_cast<int>(inliers.size());
  if (count <= 2) return 0;
  double cx = 0.0, cy = 0.0;
  for (int i : inliers) {
    cx += points[i][0];
    cy += points[i][1];
  }
  cx /= count;
  cy /= count;
  // Rows are centred on the inlier centroid; the v from Last_Null_Vector_NT is read as the line v0
  // x' + v1 y' + v2 = 0 in these centred coordinates.
  std::vector<double> rows(3 * count);
  for (int k = 0; k < count; ++k) {
    rows[3 * k] = points[inliers[k]][0] - cx;
    rows[3 * k + 1] = points[inliers[k]][1] - cy;
    rows[3 * k + 2] = 1.0;
  }
  double v[3];
  MatrixUtil::Last_Null_Vector_NT(rows.data(), v, count, 3);
  const double norm = std::sqrt(v[0] * v[0] + v[1] * v[1]);
  if (norm == 0.0) return 0;
  line[0] = v[0] / norm;
  line[1] = v[1] / norm;
  // Back to the original frame: c = v2 - v0 cx - v1 cy, all divided by |(v0, v1)| to keep a unit
  // normal. The return value is the number of hard inliers of the sampled line.
  line[2] = (v[2] - v[0] * cx - v[1] * cy) / norm;
  return count;
}

void SimpleFit::RunExperiment() {}

// RANSAC over three-point samples with Similarity3D as the minimal solver. Points with a nonzero
// mask entry are left out of the scoring, and the final pass rewrites mask for every point.
int VisionUtil::RANSAC_S3(double* P1, double* P2, int n, const double* thresholds, double* H, char* mask) {
  int N = RANSAC_MAX_SAMPLING;
  if (N <= 0 || n < 1) return 0;
  int best = 0;
  double Hs[16];
  for (int k = 0; k < N; ++k) {
    double s1[9], s2[9];
    for (int rep = 0; rep < 100; ++rep) {
      for (int j = 0; j < 3; ++j) {
        const int r = RandomDraws::Next() % n;
        memcpy(s1 + 3 * j, P1 + 3 * r, 3 * sizeof(double));
        memcpy(s2 + 3 * j, P2 + 3 * r, 3 * sizeof(double));
      }
    }
    // A failed minimal fit skips the iteration.
    if (!SimpleFit::Similarity3D(s1, s2, 3, Hs)) continue;
    // The block determinant is s^3, so w = s^-2 and e2 * w is the squared error over the squared
    // scale. thresholds[1] bounds the raw squared error and thresholds[0] the scaled one. Example:
    // s = 2 gives w = 0.25.
    const double w = std::pow(Det3Of4(Hs), -2.0 / 3.0);
    int count = 0;
    for (int i = 0; i < n; ++i) {
      if (mask != nullptr && mask[i] != 0) continue;
      const double* X = P1 + 3 * i;
      const double* Y = P2 + 3 * i;
      double p[4];
      for (int r = 0; r < 4; ++r) p[r] = Hs[4 * r] * X[0] + Hs[4 * r + 1] * X[1] + Hs[4 * r + 2] * X[2] + Hs[4 * r + 3];
      double e2 = 0.0;
      for (int r = 0; r < 3; ++r) {
        const double d = Y[r] - p[r] / p[3];
        e2 += d * d;
      }
      if (e2 < thresholds[1] && e2 * w < thresholds[0]) ++count;
    }
    // A model needs more than 8 inliers; the budget then follows the cubed inlier ratio, clamped
    // between 100 and the larger of 100 and RANSAC_MAX_SAMPLING.
    if (count > 8 && count > best) {
      memcpy(H, Hs, sizeof(Hs));
      best = count;
      const double ratio = static_cast<double>(count) / n;
      const double estimate = -9.210340371976294 / std::log(1.0 - ratio * ratio * ratio);
      N = ClampCount(estimate, 100, RANSAC_MAX_SAMPLING > 100 ? RANSAC_MAX_SAMPLING : 100);
    }
  }
  if (best <= 8) return 0;

  const double w = std::pow(Det3Of4(H), -2.0 / 3.0);
  std::vector<double> in1, in2;
  // Final pass with the best sample's H over all points, masked ones included, collecting the
  // inliers for the refit.
  for (int i = 0; i < n; ++i) {
    const double* X = P1 + 3 * i;
    const double* Y = P2 + 3 * i;
    double p[4];
    for (int r = 0; r < 4; ++r) p[r] = H[4 * r] * X[0] + H[4 * r + 1] * X[1] + H[4 * r + 2] * X[2] + H[4 * r + 3];
    double e2 = 0.0;
    for (int r = 0; r < 3; ++r) {
      const double d = Y[r] - p[r] / p[3];
      e2 += d * d;
    }
    const bool inlier = e2 < thresholds[1] && e2 * w < thresholds[0];
    if (mask != nullptr) mask[i] = inlier ? 1 : 0;
    if (inlier) {
      in1.insert(in1.end(), X, X + 3);
      in2.insert(in2.end(), Y, Y + 3);
    }
  }
  const int count = static_cast<int>(in1.size() / 3);
  // A refit that fails keeps the best sample's similarity.
  double refit[16];
  if (SimpleFit::Similarity3D(in1.data(), in2.data(), count, refit)) memcpy(H, refit, sizeof(refit));
  return count;
}
