/*
 * Geometric queries and printouts for a verified pair, plus one operation that re-verifies it with
 * scaled focal lengths. The queries read F, R, T, the NF/NE/NH counts, the inlier columns and the
 * photos' feature locations. PrintMatchInfo may first reload the putative matches from image 1's
 * match file. MatchWithFocalRatio changes the pair's focal lengths and verification result while
 * holding image 1's view-context lock, and it releases the lock before printing.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "geometry/MatrixUtil.h"
#include "geometry/VisionUtil.h"
#include "matching/TwoViewMatcher.h"

void TwoViewMatcher::CheckEssentialMatrix(double& epipole, double& ratio) {
  double E[3][3];
  GetNormalizedFMatrix(E);
  VisionUtil::CheckEssentialMatrix(&E[0][0], epipole, ratio);
}

// Integer percent: with NM = 200, NH2 must exceed 170 and also exceed NF.
int TwoViewMatcher::IsHomography() { return NH2 > NF && NH2 > NM * 85 / 100; }

// For a rotation matrix, R[2][2] is the cosine of the angle between the two optical axes; a bound
// of 0.99 accepts axes within about 8.1 degrees.
int TwoViewMatcher::IsPureTranslation(double bound) { return NE >= 1 && std::fabs(R[2][2]) >= bound; }

// A nonzero into_image2 gives F x, the line in image 2 of an image-1 point; otherwise F^T x. After
// scaling (a, b) to unit length, a*u + b*v + c is the signed pixel distance. A line with zero (a,
// b) is returned unscaled, and the result is 1 in every case.
int TwoViewMatcher::GetEpipolarLine(int into_image2, const float x[2], double line[3]) {
  for (int i = 0; i < 3; ++i) {
    line[i] = into_image2 ? F[i][0] * x[0] + F[i][1] * x[1] + F[i][2] : F[0][i] * x[0] + F[1][i] * x[1] + F[2][i];
  }
  const double norm = std::sqrt(line[0] * line[0] + line[1] * line[1]);
  if (norm > 0) {
    for (int i = 0; i < 3; ++i) line[i] /= norm;
  }
  return 1;
}

int TwoViewMatcher::GetEpipolarPoint(int which, double e[3]) {
  // The epipole in image 2 is the null vector of F^T, the one in image 1 that of F.
  double A[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) A[3 * i + j] = which == 1 ? F[j][i] : F[i][j];
  double v[3] = {0, 0, 1};
  MatrixUtil::Last_Null_Vector_NT(A, v, 3, 3);
  e[0] = v[0] / v[2];
  e[1] = v[1] / v[2];
  e[2] = 1;
  return 1;
}

// Accepts Fv when more than 40 percent of the inliers have Sampson error below 4 times the RANSAC
// F threshold; with NF = 25 that means at least 11.
int TwoViewMatcher::VerifyFMatrix(float Fv[3][3]) {
  if (NF <= 7 || inlier_matches.width < NF) return 0;
  if (!IndicesLoaded(*image1, inlier_matches[0], NF) || !IndicesLoaded(*image2, inlier_matches[1], NF)) return 0;
  std::vector<double> x1(size_t(NF) * 2), x2(size_t(NF) * 2);
  PixelsIndexed(*image1, inlier_matches[0], NF, x1.data());
  PixelsIndexed(*image2, inlier_matches[1], NF, x2.data());
  const double bound = 4.0 * GlobalConfig::param_ransac_f_threshold;
  int count = 0;
  for (int k = 0; k < NF; ++k) {
    const double p[3] = {x1[2 * k], x1[2 * k + 1], 1}, q[3] = {x2[2 * k], x2[2 * k + 1], 1};
    double fp[3], ftq[3];
    for (int i = 0; i < 3; ++i) {
      fp[i] = Fv[i][0] * p[0] + Fv[i][1] * p[1] + Fv[i][2];
      ftq[i] = Fv[0][i] * q[0] + Fv[1][i] * q[1] + Fv[2][i];
    }
    const double e = q[0] * fp[0] + q[1] * fp[1] + fp[2];
    const double den = fp[0] * fp[0] + fp[1] * fp[1] + ftq[0] * ftq[0] + ftq[1] * ftq[1];
    // den > 0 keeps a degenerate point from being counted or dividing by zero.
    if (den > 0 && e * e / den < bound) ++count;
  }
  return count > (4 * NF) / 10;
}

// Returns 1 when any putative match names a feature out of range or reuses a feature of either
// photo, and 0 otherwise, including when NM is at most 7 or the array is not loaded.
int TwoViewMatcher::FindConflictPMatch() {
  if (NM <= 7 || putative_matches.width < NM) return 0;
  std::vector<char> used1(std::max(image1->count, 0), 0), used2(std::max(image2->count, 0), 0);
  for (int k = 0; k < NM; ++k) {
    const int i = putative_matches[0][k], j = putative_matches[1][k];
    if (i < 0 || i >= image1->count || j < 0 || j >= image2->count) return 1;
    if (used1[i] || used2[j]) return 1;
    used1[i] = used2[j] = 1;
  }
  return 0;
}

// F1 and F2 are overwritten by the scaled focal lengths before verification; ComputeIMatch writes
// the match files only when NF was 0 on entry.
void TwoViewMatcher::MatchWithFocalRatio(float ratio1, float ratio2) {
  // The views draw this pair under the same lock while it changes.
  BasicImageViewHooks* hooks = BasicImage::__ViewHooks;
  const int locked = hooks != nullptr && image1->gl_context != nullptr && hooks->EnterContext(image1->gl_context);
  F1 = ratio1 * image1->GetFocalLength();
  F2 = ratio2 * image2->GetFocalLength();
  // The counter is raised and lowered in pairs around the verification, so nested uses restore its
  // previous value.
  ++GlobalTasks::__bSilent;
  ComputeIMatch();
  --GlobalTasks::__bSilent;
  if (locked) hooks->LeaveContext(image1->gl_context);
  double epipole = 1, ratio = 1;
  char mark = 'X';
  // 'E' marks a result with triangulated points; with 'X' the printed ratio and epipole stay at 1.
  if (NE > 0) {
    CheckEssentialMatrix(epipole, ratio);
    mark = 'E';
  }
  GlobalTasks::GlobalPrintFormated("FF (%.0f, %.0f) [%d%c]: %.3f, %.3f, %.3f\r\n", F1, F2, NF, mark, ratio, epipole,
                                   R[2][2]);
}

// Reloads the putative matches when the array is narrower than NM, or when NM is 0 while the pair
// has a verification state.
void TwoViewMatcher::PrintMatchInfo(int) {
  if (putative_matches.width < NM || (NM == 0 && NF != 0)) LoadDefaultPMatch();
  GlobalTasks::GlobalPrintFormated("\r\n# features : %d and %d\r\n", image1->count, image2->count);
  const FeatureData::LocationData* l1 = image1->locations;
  const FeatureData::LocationData* l2 = image2->locations;
  // Column 3 of the locations is read as the feature scale, so both tables need more than 3
  // columns.
  const int scaled = l1 != nullptr && l2 != nullptr && l1->width > 3 && l2->width > 3;
  auto scaling = [&](const char* label, const Points<int>& m, int n) {
    if (n <= 0 || m.width < n || !IndicesLoaded(*image1, m[0], n) || !IndicesLoaded(*image2, m[1], n)) return;
    double sum = 0, sum2 = 0;
    for (int k = 0; k < n; ++k) {
      // Example: if every image-1 scale is twice its partner's, each log ratio is 0.693, so the
      // average prints 2.000 and the spread prints exp(0) = 1.000.
      const double d = std::log((*l1)[m[0][k]][3] / (*l2)[m[1][k]][3]);
      sum += d;
      sum2 += d * d;
    }
    const double mean = sum / n;
    const double spread = std::sqrt(std::max(0.0, sum2 / n - mean * mean));
    GlobalTasks::GlobalPrintFormated("[%s = %d] [average scaling %.3f] [cov %.3f]\r\n", label, n, std::exp(mean),
                                     std::exp(spread));
  };
  if (scaled) {
    scaling("NM", putative_matches, NM);
    scaling("NF", inlier_matches, NF);
  } else {
    GlobalTasks::GlobalPrintFormated("NM = %d, NF = %d\r\n", NM, NF);
  }
  if (NF > 0 && inlier_matches.width >= NF) {
    // Per row: the mean, minimum and maximum feature index among the inliers.
    int stats[2][3];
    for (int r = 0; r < 2; ++r) {
      long long sum = 0;
      int lo = 1000000, hi = 0;
      for (int k = 0; k < NF; ++k) {
        const int v = inlier_matches[r][k];
        sum += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      stats[r][0] = int(sum / NF);
      stats[r][1] = lo;
      stats[r][2] = hi;
    }
    GlobalTasks::GlobalPrintFormated("[index] [%d: %d-%d] [%d: %d-%d]\r\n", stats[0][0], stats[0][1], stats[0][2],
                                     stats[1][0], stats[1][1], stats[1][2]);
  }
  if (NH > 0) GlobalTasks::GlobalPrintFormated("NH = %d - %d\r\n", NH, NH2);
  if (NE >= 1) {
    GlobalTasks::GlobalPrintFormated("F1 = %f, F2 = %f\r\n", F1, F2);
    double C2[3];
    // C2 = -R^T T, camera 2's center in camera-1 coordinates.
    for (int i = 0; i < 3; ++i) C2[i] = -(R[0][i] * T[0] + R[1][i] * T[1] + R[2][i] * T[2]);
    GlobalTasks::GlobalPrintFormated("C2 = [%.3f, %.3f, %.3f]\r\n", C2[0], C2[1], C2[2]);
    GlobalTasks::GlobalPrintFormated("Rz = [%.3f, %.3f, %.3f]\r\n", R[2][0], R[2][1], R[2][2]);
    const int stable = GetStablePointCount();
    GlobalTasks::GlobalPrintFormated("NS = %d, AA = %.3f, GE=%.1f\r\n", stable, AA, GE);
    double epipole, ratio;
    CheckEssentialMatrix(epipole, ratio);
    GlobalTasks::GlobalPrintFormated("SV = %.3f, Forward = %.3f, Z = %.3f\r\n", ratio, epipole, R[2][2]);
  }
}
