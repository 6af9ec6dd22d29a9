/*
 * Estimates a camera pose from 2D-3D pairs with RANSAC. PerspectivePose3P turns three pairs into
 * up to four poses: it solves a quartic for the depth ratio along the image rays, then fits a
 * similarity from the world points onto the camera-frame points. RANSAC_P3P scores each candidate
 * with Count_Inlier_P and keeps the one with the most inliers, breaking ties by lower mean error,
 * while shrinking its iteration count as the inlier ratio rises. RANSAC_P does the same with
 * four-point samples from P4P, which also estimates the focal length. FinalMask then recounts the
 * winner with the same test.
 */
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/RandomDraws.h"
#include "geometry/MatrixUtil.h"
#include "geometry/P4P.h"
#include "geometry/Polynomial.h"
#include "geometry/SimpleFit.h"

namespace {

// Determinant of the upper-left 3x3 block of a row-major 4x4. A negative value means the
// similarity mirrors the points.
double Det3Of4(const double* H) {
  return H[0] * (H[5] * H[10] - H[6] * H[9]) - H[1] * (H[4] * H[10] - H[6] * H[8]) +
         H[2] * (H[4] * H[9] - H[5] * H[8]);
}

// Camera-frame coordinates of a world point.
void Apply(const double P[3][4], const double* X, double p[3]) {
  for (int r = 0; r < 3; ++r) p[r] = P[r][0] * X[0] + P[r][1] * X[1] + P[r][2] * X[2] + P[r][3];
}

// A NaN estimate fails estimate < hi and so gives hi. An all-inlier set gives L / log(0) = L /
// -inf = 0, which is clamped up to lo. Any other value is truncated: 37.8 becomes 37.
int ClampCount(double estimate, int lo, int hi) {
  if (!(estimate < hi)) return hi;
  if (estimate < lo) return lo;
  return static_cast<int>(estimate);
}

// k distinct indices below n; a repeat restarts the sample.
void DrawSample(int n, int k, int* idx) {
  // Callers must guarantee n >= k, otherwise no sample of distinct indices exists and the loop
  // never ends.
  for (int j = 0; j < k;) {
    const int r = RandomDraws::Next() % n;
    bool repeat = false;
    for (int m = 0; m < j && !repeat; ++m) repeat = idx[m] == r;
    if (repeat) {
      j = 0;
      continue;
    }
    idx[j++] = r;
  }
}

// Inlier mask of the final pose, with the same test as the scoring (in
// front of the camera and within the threshold).
int FinalMask(const double* x, const double* X, int n, const double P[3][4], double threshold, char* mask) {
  int count = 0;
  for (int i = 0; i < n; ++i) {
    double p[3];
    Apply(P, X + 3 * i, p);
    bool inlier = false;
    if (p[2] > 0.0) {
      const double du = p[0] / p[2] - x[2 * i];
      const double dv = p[1] / p[2] - x[2 * i + 1];
      // The test is strict, and a NaN error fails it, so such a point is never an inlier.
      inlier = threshold > du * du + dv * dv;
    }
    if (mask != nullptr) mask[i] = inlier ? 1 : 0;
    count += inlier ? 1 : 0;
  }
  return count;
}

}  // namespace

int SimpleFit::Count_Inlier_P(const double* x, const double* X, int n, const double P[3][4], double threshold,
                              double& mean_error) {
  int count = 0;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    double p[3];
    Apply(P, X + 3 * i, p);
    // Written as a negation so that a NaN depth is skipped along with points at or behind the
    // camera.
    if (!(p[2] > 0.0)) continue;
    const double du = p[0] / p[2] - x[2 * i];
    const double dv = p[1] / p[2] - x[2 * i + 1];
    const double e = du * du + dv * dv;
    if (threshold > e) {
      ++count;
      sum += e;
    }
  }
  mean_error = count > 0 ? sum / count : std::numeric_limits<double>::quiet_NaN();
  return count;
}

// Each image point becomes the ray (x, y, focal), scaled to unit length. The cij values are
// cosines of the angles between rays.
int SimpleFit::PerspectivePose3P(const double* X, const double* x, double focal, double P[4][3][4]) {
  double b[3][3];
  for (int i = 0; i < 3; ++i) {
    b[i][0] = x[2 * i];
    b[i][1] = x[2 * i + 1];
    b[i][2] = focal;
    const double norm = std::sqrt(b[i][0] * b[i][0] + b[i][1] * b[i][1] + b[i][2] * b[i][2]);
    if (norm != 0.0)
      for (double& c : b[i]) c /= norm;
  }
  const double c12 = b[0][0] * b[1][0] + b[0][1] * b[1][1] + b[0][2] * b[1][2];
  const double c23 = b[1][0] * b[2][0] + b[1][1] * b[2][1] + b[1][2] * b[2][2];
  const double c13 = b[0][0] * b[2][0] + b[0][1] * b[2][1] + b[0][2] * b[2][2];
  // Rays that are almost parallel (cosine above 0.99996) give an ill-conditioned system, so no
  // pose is returned.
  if (std::fabs(c12) > 0.99996 || std::fabs(c23) > 0.99996 || std::fabs(c13) > 0.99996) return 0;

  auto dist2 = [X](int i, int j) {
    double s = 0.0;
    for (int k = 0; k < 3; ++k) s += (X[3 * i + k] - X[3 * j + k]) * (X[3 * i + k] - X[3 * j + k]);
    return s;
  };
  const double d12 = dist2(0, 1), d13 = dist2(0, 2), d23 = dist2(1, 2);
  // a and bb divide by d13 and d12, so coincident world points are refused here.
  if (d12 == 0.0 || d13 == 0.0) return 0;
  const double a = d23 / d13, bb = d23 / d12;
  const double p = a * bb - a - bb, q = a + a * bb - bb;

  // Quartic in the depth ratio v = s2 / s1.
  double A[5];
  A[0] = p * p - 4 * a * bb * c23 * c23;
  A[1] = 4 * bb * (1 - a) * p * c12 + 4 * a * c23 * (2 * bb * c12 * c23 + (a * bb + bb - a) * c13);
  A[2] = 4 * bb * bb * (1 - a) * (1 - a) * c12 * c12 + 2 * q * p +
         4 * a * ((a - bb) * c23 * c23 + a * (1 - bb) * c13 * c13 - 2 * bb * (1 + a) * c12 * c13 * c23);
  A[3] = 4 * q * bb * (1 - a) * c12 + 4 * a * ((a * bb + bb - a) * c13 * c23 + 2 * a * bb * c12 * c13 * c13);
  A[4] = q * q - 4 * a * a * bb * c13 * c13;
  if (A[0] == 0.0) return 0;
  Polynomial poly;
  double re[4], im[4];
  const int roots = poly.FindRoots(A, 4, re, im);

  int count = 0;
  for (int k = 0; k < roots; ++k) {
    // Only real, non-negative depth ratios are kept. l = |v b2 - b1|^2 for unit rays, so s1 =
    // sqrt(d12 / l) makes the camera points s1 b1 and s2 b2 lie exactly |X1 X2| apart.
    if (im[k] != 0.0 || re[k] < 0.0) continue;
    const double v = re[k];
    const double l = v * v - 2 * v * c12 + 1;
    if (l <= 0.0) continue;
    const double s1 = std::sqrt(d12 / l);
    const double s2 = v * s1;
    const double g = v * v * (1 - bb) + 2 * v * bb * c12 - bb;
    const double num = -2 * v * c23 * (v * v - a) - 2 * (a * c13 - v * c23) * g;
    const double den = (1 - a) * g - (v * v - a);
    // s3 = num / den * s1 must come out positive, so the signs must agree and num must be
    // non-zero.
    if (num * den < 0.0 || num == 0.0) continue;
    double s3;
    // The linear formula is used unless den is smaller than 1e-12 times num.
    if (std::fabs(num) * 1e-12 <= std::fabs(den)) {
      s3 = (num / den) * s1;
    } else {
      // The linear relation degenerates: take the root of the X1X3 distance
      // equation that best fits the X2X3 distance.
      const double h = c13 * c13 + d13 / (s1 * s1) - 1;
      if (h < 0.0) continue;
      const double r = std::sqrt(h);
      if (c13 + r < 0.0) continue;
      const double w[2] = {(c13 + r) * s1, (c13 - r) * s1};
      double e[2];
      for (int j = 0; j < 2; ++j) {
        e[j] = w[j] < 0.0 ? FLT_MAX : d23 - s2 * s2 - w[j] * w[j] + 2 * s2 * w[j] * c23;
      }
      const int pick = std::fabs(e[1]) < std::fabs(e[0]) ? 1 : 0;
      if (!(std::fabs(e[pick]) < 1e-12 * d23)) continue;
      s3 = w[pick];
    }

    const double s[3] = {s1, s2, s3};
    double world[9], camera[9];
    // Similarity3D normalises both arrays in place, so it is given copies of the inputs.
    memcpy(world, X, sizeof(world));
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) camera[3 * i + j] = s[i] * b[i][j];
    double H[16];
    // Mirrored fits are skipped. Scaling rows 0 and 1 by focal applies K = diag(focal, focal, 1)
    // to [s R | T].
    if (!SimpleFit::Similarity3D(world, camera, 3, H) || Det3Of4(H) < 0.0) continue;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) P[count][r][c] = H[4 * r + c] * (r < 2 ? focal : 1.0);
    ++count;
  }
  return count;
}

int SimpleFit::RANSAC_P3P(const double* x, const double* X, int n, double P[3][4], double focal, double threshold,
                          char* mask, float confidence) {
  if (n < 3) return 0;
  // With confidence 0.99, L = log 0.01. Example: if half the points are inliers, w^3 = 0.125 and N
  // = -4.605 / log 0.875, about 34. The loop condition reads N each time, so lowering it ends the
  // search early.
  const double L = std::log(static_cast<double>(1.0f - confidence));
  int N = 1000;
  int best = 0;
  double best_error = 0.0;
  for (int k = 0; k < N; ++k) {
    int idx[3];
    DrawSample(n, 3, idx);
    double sx[6], sX[9];
    for (int j = 0; j < 3; ++j) {
      memcpy(sx + 2 * j, x + 2 * idx[j], 2 * sizeof(double));
      memcpy(sX + 3 * j, X + 3 * idx[j], 3 * sizeof(double));
    }
    double poses[4][3][4];
    const int count = PerspectivePose3P(sX, sx, focal, poses);
    for (int m = 0; m < count; ++m) {
      double error = 0.0;
      const int inliers = Count_Inlier_P(x, X, n, poses[m], threshold, error);
      if (inliers > best) {
        memcpy(P, poses[m], sizeof(poses[m]));
        best = inliers;
        best_error = error;
        const double w = static_cast<double>(inliers) / n;
        N = ClampCount(L / std::log(1.0 - w * w * w), 10, 1000);
      } else if (inliers == best && error < best_error) {
        memcpy(P, poses[m], sizeof(poses[m]));
        best_error = error;
      }
    }
  }
  // FinalMask applies the same test as Count_Inlier_P, so the recount matches best. A null mask is
  // allowed.
  if (best <= 3) return 0;
  const int count = FinalMask(x, X, n, P, threshold, mask);
  return count >= 4 ? count : 0;
}

int SimpleFit::RANSAC_P(const double* x, const double* X, int n, double P[3][4], double threshold, char* mask,
                        float focal_min, float focal_max) {
  if (n < 4) return 0;
  // Confidence is fixed at 99%. Example: with w = 0.5, w^4 = 0.0625 and N = -4.605 / log 0.9375,
  // about 71, never fewer than 20.
  const double L = std::log(0.01);
  int N = 1000;
  int best = 0;
  double best_error = 0.0;
  for (int k = 0; k < N; ++k) {
    int idx[4];
    DrawSample(n, 4, idx);
    double sx[8], sX[12];
    for (int j = 0; j < 4; ++j) {
      memcpy(sx + 2 * j, x + 2 * idx[j], 2 * sizeof(double));
      memcpy(sX + 3 * j, X + 3 * idx[j], 3 * sizeof(double));
    }
    double poses[P4P::MAX_SOLUTIONS][3][4], focals[P4P::MAX_SOLUTIONS];
    int count;
    // Every sample point's z lies within 1e-16 of the first point's z.
    const bool planar = std::fabs(sX[2] - sX[5]) < 1e-16 && std::fabs(sX[2] - sX[8]) < 1e-16 &&
                        std::fabs(sX[2] - sX[11]) < 1e-16;
    if (planar) {
      // Constant z is degenerate for the four-point solver: solve on
      // (x, -z, y) and turn the cameras back.
      double turned[12];
      for (int j = 0; j < 4; ++j) {
        turned[3 * j] = sX[3 * j];
        turned[3 * j + 1] = -sX[3 * j + 2];
        turned[3 * j + 2] = sX[3 * j + 1];
      }
      count = P4P::PerspectivFourPointN(turned, sx, poses, focals, focal_min, focal_max);
      // Solving on (x, -z, y) computes P'1 (-z) + P'2 y. So in original coordinates the y column
      // is P'2 and the z column is -P'1.
      for (int m = 0; m < count; ++m) {
        for (int r = 0; r < 3; ++r) {
          const double c1 = poses[m][r][1], c2 = poses[m][r][2];
          poses[m][r][1] = c2;
          poses[m][r][2] = -c1;
        }
      }
    } else {
      count = P4P::PerspectivFourPointN(sX, sx, poses, focals, focal_min, focal_max);
    }
    for (int m = 0; m < count; ++m) {
      // The fourth point must agree in y, and every sample point must lie in
      // front of the camera.
      bool keep = true;
      for (int j = 0; j < 4 && keep; ++j) {
        double p[3];
        Apply(poses[m], sX + 3 * j, p);
        keep = p[2] > 0.0;
        // The tolerance scales with the estimated focal length. For example, at focal 1000 the
        // fourth point's y may be off by up to 10 pixels.
        if (keep && j == 3) keep = std::fabs(p[1] / p[2] - sx[7]) < 0.01 * focals[m];
      }
      if (!keep) continue;
      double error = 0.0;
      const int inliers = Count_Inlier_P(x, X, n, poses[m], threshold, error);
      if (inliers > best) {
        memcpy(P, poses[m], sizeof(poses[m]));
        best = inliers;
        best_error = error;
        const double w = static_cast<double>(inliers) / n;
        N = ClampCount(L / std::log(1.0 - w * w * w * w), 20, 1000);
      } else if (inliers == best && error < best_error) {
        memcpy(P, poses[m], sizeof(poses[m]));
        best_error = error;
      }
    }
  }
  // Fewer than 5 inliers for the best pose counts as failure, and the mask is left unwritten.
  if (best < 5) return 0;
  const int count = FinalMask(x, X, n, P, threshold, mask);
  return count >= 5 ? count : 0;
}
