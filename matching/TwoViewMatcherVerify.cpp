/*
 * Verifies putative matches with RANSAC on focal-normalised points, turns the essential matrix
 * into F, R and T, and triangulates two-view 3D points. It also counts homography support and
 * derives quality figures: the mean reprojection error GE, the average triangulation angle AA and
 * the stable-point count. ComputeIMatch runs the main path: normalise, RANSAC_F, copy the inliers,
 * TriangulateE, cull points behind the cameras, ComputeH(0), and save when NF was 0 on entry.
 * Because points3d is never stored, Assert3DPointData rebuilds it from the inliers. Inlier order
 * matters: the first NE columns pair with the rows of points3d, so any reordering moves both
 * together.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/ProcessServices.h"
#include "foundation/RandomDraws.h"
#include "geometry/MatrixUtil.h"
#include "geometry/VisionUtil.h"
#include "matching/TwoViewMatcher.h"

namespace {

// C must not alias A or B, since it is written while they are still read.
void Mul33(const double A[3][3], const double B[3][3], double C[3][3]) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) C[i][j] = A[i][0] * B[0][j] + A[i][1] * B[1][j] + A[i][2] * B[2][j];
}

void Transpose33(const double A[3][3], double B[3][3]) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) B[i][j] = A[j][i];
}

// Projects p through M (row-major 3x3) with division by the third component.
void Project(const double* M, const double* p, double* out) {
  const double w = M[6] * p[0] + M[7] * p[1] + M[8];
  out[0] = (M[0] * p[0] + M[1] * p[1] + M[2]) / w;
  out[1] = (M[3] * p[0] + M[4] * p[1] + M[5]) / w;
}

double Dot3(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Squared cosine of 2 degrees: a stable point's angle is larger.
const double kStableCosine2 = 0.9987820251299122;

}  // namespace

void TwoViewMatcher::ComputeIMatch() {
  // Fewer than 8 matches cannot support the eight-point estimate.
  if (NM <= 7) {
    NF = NE = NH = 0;
    return;
  }
  if (IsSelfPair()) {
    ComputeSelfIMatch();
    return;
  }
  // The array may have been released to save memory; it is read back from image 1's match file.
  if (putative_matches.width < NM) {
    LoadDefaultPMatch();
    if (NM < 8 || putative_matches.width < NM) {
      NF = NE = NH = 0;
      return;
    }
  }
  if (!image1->ValidateIndex(putative_matches[0], NM) || !image2->ValidateIndex(putative_matches[1], NM)) {
    GlobalTasks::GlobalPrintFormated("ERROR: indices out of range for %04d and %04d\r\n", image1->index,
                                     image2->index);
    NF = NE = NH = 0;
    return;
  }
  // Positions are read at the indices; a photo whose locations are not (all)
  // loaded cannot be verified now.
  if (!IndicesLoaded(*image1, putative_matches[0], NM) || !IndicesLoaded(*image2, putative_matches[1], NM)) {
    GlobalTasks::GlobalPrintFormated("ERROR: feature locations not loaded for %04d and %04d\r\n",
                                     image1->index, image2->index);
    NF = NE = NH = 0;
    return;
  }
  // The entry state decides at the end whether the result is written; guided matching raises it to
  // 1 to keep the files unchanged.
  const int entry = NF;
  const long start = _clock();
  // The pair's own draws: its result does not depend on which worker
  // verifies it or on what other threads draw meanwhile, and the calling
  // thread's own sequence stays where it was.
  RandomDraws::Scope draws(RandomDraws::ItemSeed(image1->index, image2->index));
  if (F1 == 0) F1 = image1->GetFocalLength();
  if (F2 == 0) F2 = image2->GetFocalLength();

  Points<double> n1, n2;
  NormalizeIndexed(*image1, F1, putative_matches[0], NM, n1);
  NormalizeIndexed(*image2, F2, putative_matches[1], NM, n2);
  // Clamps F1*F2 between 256^2 and 1024^2, then turns the pixel threshold into normalised units.
  // Example: F1 = F2 = 2000 gives 4e6, clamped to 1048576, so a pixel threshold of 2 becomes about
  // 1.9e-6.
  const float c = std::min(std::max(F1 * F2, 65536.0f), 1048576.0f);
  const double threshold = GlobalConfig::param_ransac_f_threshold / c;
  double E[3][3];
  std::vector<int> index(NM);
  // index receives the inliers' positions within the putative arrays.
  NF = VisionUtil::RANSAC_F(n1.data, n2.data, NM, threshold, &E[0][0], index.data());

  // Too few RANSAC inliers mark the pair failed (-1) rather than unverified.
  if (NF < 8) {
    NF = -1;
    NE = NH = 0;
    GE = AA = 0;
  } else {
    inlier_matches.resize(NF, 2);
    Points<double> m1(2, NF), m2(2, NF);
    for (int k = 0; k < NF; ++k) {
      inlier_matches[0][k] = putative_matches[0][index[k]];
      inlier_matches[1][k] = putative_matches[1][index[k]];
      m1[k][0] = n1[index[k]][0];
      m1[k][1] = n1[index[k]][1];
      m2[k][0] = n2[index[k]][0];
      m2[k][1] = n2[index[k]][1];
    }
    SetNormalizedFMatrix(E);
    GE = AA = 0;
    NH = 0;
    const int worst = GlobalConfig::param_twoview_accept_worst;
    // Accept-worst mode replaces the configured limits with loose fixed ones.
    const float fsv = worst ? 0.3f : GlobalConfig::param_twoview_fsv_threshold;
    const float visibility = worst ? 0.5001f : GlobalConfig::param_twoview_visibility_threshold;
    const float error = worst ? 10000.0f : GlobalConfig::param_twoview_error_threshold;
    if (VisionUtil::TriangulateE(m1, m2, NF, &E[0][0], F1, F2, &R[0][0], T, points3d, GE, fsv, visibility,
                                 error)) {
      // All NF inliers start with points; the culling below may lower NE.
      NE = NF;
      RemovePointsBehindCamera();
      GetAverageTriangulationAngle();
    } else {
      NE = 0;
      // No rows, so that Assert3DPointData rebuilds them on demand.
      points3d.release();
    }
    // Mode 0 only counts homography support; the fundamental-matrix inliers stay.
    ComputeH(0);
    if (GlobalConfig::param_print_match_stat) {
      GlobalTasks::GlobalPrintFormated("%04d and %04d: [%d/%d], H[%d], %.2fsec\r\n", image1->index,
                                       image2->index, NF, NM, NH, (_clock() - start) * 1e-6);
    }
  }
  if (entry == 0) SaveDefaultIMatch(0);
}

// A self pair skips RANSAC_F and writes nothing; the homography inliers become its inliers and NE
// stays 0.
void TwoViewMatcher::ComputeSelfIMatch() {
  if (NM <= 0) return;
  if (putative_matches.width < NM) LoadDefaultPMatch();
  NF = NE = 0;
  ComputeH(1);
}

void TwoViewMatcher::ComputeH(int mode) {
  // With NM at most 8, NH and NH2 keep their previous values.
  if (NM <= 8) return;
  if (putative_matches.width < NM) {
    LoadDefaultPMatch();
    if (NM <= 0 || putative_matches.width < NM) {
      NH2 = NH = 0;
      return;
    }
  }
  if (!IndicesLoaded(*image1, putative_matches[0], NM) || !IndicesLoaded(*image2, putative_matches[1], NM)) {
    NH2 = NH = 0;
    return;
  }
  std::vector<double> x1(size_t(NM) * 2), x2(size_t(NM) * 2);
  PixelsIndexed(*image1, putative_matches[0], NM, x1.data());
  PixelsIndexed(*image2, putative_matches[1], NM, x2.data());
  // s is the smaller of the two photos' longer sides. t scales the homography threshold by area
  // relative to 800 pixels: s = 800 gives 2 x param_ransac_h_threshold, s = 1600 gives 8 x, capped
  // by param_h_large_threshold.
  const int s = std::min(std::max(image1->PhotoINFO::width, image1->PhotoINFO::height), std::max(image2->PhotoINFO::width, image2->PhotoINFO::height));
  const float t = std::min(GlobalConfig::param_h_large_threshold,
                           float(s * s) * (2 * GlobalConfig::param_ransac_h_threshold) / 640000.0f);
  double Hd[9];
  if (mode == 0) {
    NH2 = VisionUtil::RANSAC_H(x1.data(), x2.data(), NM, Hd, GlobalConfig::param_h_large_threshold, nullptr);
  } else {
    std::vector<char> mask(NM, 0);
    NH2 = VisionUtil::RANSAC_H(x1.data(), x2.data(), NM, Hd, GlobalConfig::param_h_large_threshold, mask.data());
    if (NH2 > 0) {
      inlier_matches.resize(NH2, 2);
      int k = 0;
      // Compacts the masked matches in putative order; k stops at NH2 so a mask with extra entries
      // cannot overrun the array.
      for (int i = 0; i < NM && k < NH2; ++i) {
        if (!mask[i]) continue;
        inlier_matches[0][k] = putative_matches[0][i];
        inlier_matches[1][k] = putative_matches[1][i];
        ++k;
      }
    } else {
      inlier_matches.release();
    }
    NE = 0;
    NF = NH2;
  }
  if (NH2 > 0) {
    for (int k = 0; k < 9; ++k) H[k / 3][k % 3] = float(Hd[k]);
  }
  double Hinv[9];
  // NH counts matches whose symmetric transfer error (forward and backward squared pixel
  // distances) is below t; a singular homography gives 0.
  if ((mode == 0 ? NH2 < 1 : NF < 1) || !MatrixUtil::Matrix33_Invert(Hd, Hinv)) {
    NH = 0;
  } else {
    int count = 0;
    for (int i = 0; i < NM; ++i) {
      double a[2], b[2];
      Project(Hd, &x1[2 * i], a);
      Project(Hinv, &x2[2 * i], b);
      const double e = (a[0] - x2[2 * i]) * (a[0] - x2[2 * i]) + (a[1] - x2[2 * i + 1]) * (a[1] - x2[2 * i + 1]) +
                       (b[0] - x1[2 * i]) * (b[0] - x1[2 * i]) + (b[1] - x1[2 * i + 1]) * (b[1] - x1[2 * i + 1]);
      if (e < t) ++count;
    }
    NH = count;
  }
  if (mode == 1) GlobalTasks::GlobalPrintFormated("#Inliers:\t %d, %d \r\n", NH, NH2);
}

void TwoViewMatcher::UpdateNH() {
  // NF >> 1 is half NF, rounded down: NF 25 needs NH of at least 12.
  if (NF >= 20 && NH >= (NF >> 1)) {
    ComputeH(0);
    SaveDefaultIMatch(0);
  }
}

// F = N2^T E N1, scaled so that F[2][2] is 1.
void TwoViewMatcher::UnNormalizeFMatrix(double E[3][3], float Fout[3][3]) {
  double N1[3][3], N2[3][3], N2t[3][3], tmp[3][3], out[3][3];
  image1->GetNormalizationMatrix(N1, F1);
  image2->GetNormalizationMatrix(N2, F2);
  Transpose33(N2, N2t);
  Mul33(N2t, E, tmp);
  Mul33(tmp, N1, out);
  const double scale = out[2][2];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) Fout[i][j] = float(out[i][j] / scale);
}

void TwoViewMatcher::SetNormalizedFMatrix(double E[3][3]) { UnNormalizeFMatrix(E, F); }

// The inverse of UnNormalizeFMatrix, E = K2^T F K1, scaled to unit Frobenius norm; an all-zero F
// is left as zeros.
void TwoViewMatcher::GetNormalizedFMatrix(double E[3][3]) {
  double K1[3][3], K2[3][3], K2t[3][3], Fd[3][3], tmp[3][3];
  image1->GetUnNormalizationMatrix(K1, F1);
  image2->GetUnNormalizationMatrix(K2, F2);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) Fd[i][j] = F[i][j];
  Transpose33(K2, K2t);
  Mul33(K2t, Fd, tmp);
  Mul33(tmp, K1, E);
  double norm = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) norm += E[i][j] * E[i][j];
  norm = std::sqrt(norm);
  if (norm == 0) return;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) E[i][j] /= norm;
}

int TwoViewMatcher::ComputeNormalizedFMatrix(double E[3][3]) {
  Points<double> n1, n2;
  GetNormalizedImagePoints(n1, n2);
  if (n1.height < 1 || n1.height != NF) return 0;
  // Requires normalised points for all NF inliers; otherwise it returns 0 without fitting.
  return VisionUtil::FMatrix_8Point(n1.data, n2.data, nullptr, NF, &E[0][0]);
}

// Uses unit focal lengths in both matrices. With out null, prints the count and matrix as
// assignment lines instead.
void TwoViewMatcher::GetNormalizedHMatrix(double (*out)[3]) {
  double N2[3][3], K1[3][3], tmp[3][3], Hd[3][3], Hc[3][3];
  image2->GetNormalizationMatrix(N2, 1.0);
  image1->GetUnNormalizationMatrix(K1, 1.0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) Hd[i][j] = H[i][j];
  Mul33(N2, Hd, tmp);
  Mul33(tmp, K1, Hc);
  if (out != nullptr) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) out[i][j] = Hc[i][j];
    return;
  }
  const int i1 = image1->index, i2 = image2->index;
  GlobalTasks::GlobalPrintFormated("NH_%d_%d = %d;\r\n", i1, i2, NH2);
  GlobalTasks::GlobalPrintFormated("H_%d_%d = [%g %g %g\r\n%g %g %g\r\n%g %g %g];\r\n", i1, i2, Hc[0][0], Hc[0][1],
                                   Hc[0][2], Hc[1][0], Hc[1][1], Hc[1][2], Hc[2][0], Hc[2][1], Hc[2][2]);
  GlobalTasks::GlobalPrintFormated("HN_%d_%d = inv(K%d) * H_%d_%d * K%d;\r\n", i1, i2, i2, i1, i2, i1);
  GlobalTasks::GlobalPrintFormated("HX_%d_%d = inv(KX%d) * H_%d_%d * KX%d;\r\n\r\n", i1, i2, i2, i1, i2, i1);
}

void TwoViewMatcher::GetNormalizedImagePoints(Points<double>& n1, Points<double>& n2) {
  // Leaves n1 and n2 untouched when there are no inliers; rows follow the inlier order.
  if (NF <= 0 || inlier_matches.width < NF) return;
  if (!IndicesLoaded(*image1, inlier_matches[0], NF) || !IndicesLoaded(*image2, inlier_matches[1], NF)) {
    n1.release();
    n2.release();
    return;
  }
  NormalizeIndexed(*image1, F1, inlier_matches[0], NF, n1);
  NormalizeIndexed(*image2, F2, inlier_matches[1], NF, n2);
}

// Camera 1 is [I | 0] and camera 2 is [R | T]; one point is triangulated per row of the first NE
// inliers.
void TwoViewMatcher::ComputePoint3D(Points<double>& n1, Points<double>& n2) {
  if (NE < 1 || n1.height < NE || n2.height < NE) return;
  points3d.resize(3, NE);
  const double P1[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  const double P2[12] = {R[0][0], R[0][1], R[0][2], T[0], R[1][0], R[1][1],
                         R[1][2], T[1],    R[2][0], R[2][1], R[2][2], T[2]};
  for (int k = 0; k < NE; ++k) {
    VisionUtil::TriangulatePP(n1[k], n2[k], P1, P2, points3d[k], 1.0f, 1.0f, nullptr, nullptr, 0);
  }
  const int before = NE;
  RemovePointsBehindCamera();
  if (NE == before) {
    GE = GetProjectionError(n1, n2);
  } else {
    // The removal reordered the inliers; measure against their new order.
    Points<double> m1, m2;
    GetNormalizedImagePoints(m1, m2);
    GE = GetProjectionError(m1, m2);
  }
  GetAverageTriangulationAngle();
}

// Keeps a point only when it lies in front of both cameras: z > 0 for camera 1, and a positive
// component along R's third row from C2 for camera 2. A culled point is swapped to slot NE
// together with its inlier column, and the column moved into slot k is tested next.
void TwoViewMatcher::RemovePointsBehindCamera() {
  if (points3d.height < NE || points3d.width < 3) return;
  double C2[3];
  for (int i = 0; i < 3; ++i) C2[i] = -(R[0][i] * T[0] + R[1][i] * T[1] + R[2][i] * T[2]);
  const double r3[3] = {R[2][0], R[2][1], R[2][2]};
  int k = 0;
  while (k < NE) {
    const double* X = points3d[k];
    const double D[3] = {X[0] - C2[0], X[1] - C2[1], X[2] - C2[2]};
    if (X[2] > 0 && Dot3(D, r3) > 0) {
      ++k;
      continue;
    }
    --NE;
    // The last reconstructed point just leaves the range; no swap is needed.
    if (k == NE) break;
    std::swap_ranges(points3d[k], points3d[k] + 3, points3d[NE]);
    std::swap(inlier_matches[0][k], inlier_matches[0][NE]);
    std::swap(inlier_matches[1][k], inlier_matches[1][NE]);
  }
}

// Mean squared reprojection error in pixels: the normalised residuals in each image are scaled by
// that image's focal length squared, then averaged over 2 * NE observations.
float TwoViewMatcher::GetProjectionError(Points<double>& n1, Points<double>& n2) {
  if (NE < 1 || points3d.height < NE || n1.height < NE || n2.height < NE) return 0;
  float sum = 0;
  for (int k = 0; k < NE; ++k) {
    const double* X = points3d[k];
    const double ex = X[0] / X[2] - n1[k][0], ey = X[1] / X[2] - n1[k][1];
    sum += float(double(F1) * F1 * (ex * ex + ey * ey));
    double Y[3];
    for (int i = 0; i < 3; ++i) Y[i] = R[i][0] * X[0] + R[i][1] * X[1] + R[i][2] * X[2] + T[i];
    const double gx = Y[0] / Y[2] - n2[k][0], gy = Y[1] / Y[2] - n2[k][1];
    sum += float(double(F2) * F2 * (gx * gx + gy * gy));
  }
  return sum / (2 * NE);
}

// Averages, in degrees, the angle at each point between X and X - T; a point whose dot product is
// not positive adds a fixed amount instead.
void TwoViewMatcher::GetAverageTriangulationAngle() {
  if (NE < 1 || points3d.height < NE) {
    AA = 0;
    return;
  }
  double sum = 0;
  for (int k = 0; k < NE; ++k) {
    const double* X = points3d[k];
    const double D[3] = {X[0] - T[0], X[1] - T[1], X[2] - T[2]};
    const double xd = Dot3(X, D);
    if (xd > 0) {
      sum += std::acos(std::min(1.0, std::sqrt(xd * xd / (Dot3(X, X) * Dot3(D, D))))) * 180.0 / M_PI;
    } else {
      // Kept as stored files and the initial-pair thresholds know it.
      sum += 1.5707963267948966;
    }
  }
  AA = float(sum / NE);
}

// Counts points whose angle between X and X - T is above 2 degrees, i.e. whose squared cosine is
// below kStableCosine2; the points are rebuilt first if needed.
int TwoViewMatcher::GetStablePointCount() {
  if (NE <= 0) return 0;
  Assert3DPointData();
  int count = 0;
  const int n = std::min(NE, points3d.height);
  for (int k = 0; k < n; ++k) {
    const double* X = points3d[k];
    const double D[3] = {X[0] - T[0], X[1] - T[1], X[2] - T[2]};
    const double xd = Dot3(X, D);
    if (xd > 0 && xd * xd / (Dot3(X, X) * Dot3(D, D)) < kStableCosine2) ++count;
  }
  return count;
}

// Rebuilds points3d only when it is empty. With NE > 0 it triangulates with the stored R and T.
// With inliers but NE 0 it tries TriangulateE from the stored F under fixed loose limits. In every
// other case points3d is returned as it is.
Points<double>& TwoViewMatcher::Assert3DPointData() {
  if (NE > 0 && points3d.height == 0) {
    ShrinkMatchingFeatureSet();
    Points<double> n1, n2;
    GetNormalizedImagePoints(n1, n2);
    ComputePoint3D(n1, n2);
  } else if (NF > 0 && NE == 0 && points3d.height == 0) {
    ShrinkMatchingFeatureSet();
    if (F1 == 0) F1 = image1->GetFocalLength();
    if (F2 == 0) F2 = image2->GetFocalLength();
    Points<double> n1, n2;
    GetNormalizedImagePoints(n1, n2);
    if (NF > 0 && n1.height == NF) {
      double E[3][3];
      GetNormalizedFMatrix(E);
      if (VisionUtil::TriangulateE(n1, n2, NF, &E[0][0], F1, F2, &R[0][0], T, points3d, GE, 0.01f, 0.51f,
                                   10000.0f)) {
        NE = NF;
        RemovePointsBehindCamera();
        GetAverageTriangulationAngle();
      } else {
        NE = 0;
        points3d.release();
      }
    }
  }
  return points3d;
}
