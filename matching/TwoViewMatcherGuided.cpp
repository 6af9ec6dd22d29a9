/*
 * Re-matches a verified pair's descriptors under two constraints: a Sampson bound from a
 * fundamental matrix and a box around the position that a similarity, fitted to the current
 * inliers, predicts in image 2. ComputeGuidedMatch() fits that similarity with ComputeFH and picks
 * the box size from its residual. The three-argument form then moves the putative matches aside,
 * puts ComputeGuidedMatchP's result in their place and runs the ordinary verification on it.
 * Afterwards it restores the original putative matches and NM, so only the geometry and the
 * inliers change. ComputeGuidedMatchP takes the library's GPU matcher when it is enabled and both
 * location tables have the same width; otherwise it fills an n1 x n2 dot-product matrix and hands
 * it to FeatureMatch::GetMatchFromDotMatrix.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <vector>

#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"
#include "geometry/SimpleFit.h"
#include "matching/FeatureMatch.h"
#include "matching/TwoViewMatcher.h"

namespace {

// Sampson bound of the guided matcher, squared pixels.
const double kGuidedSampson = 16.0;

// Treats S as a homogeneous 3x3 map and divides by the third row's value at (x, y), so any
// projective S is applied correctly, not only an affine one.
void ApplySimilarity(const double S[3][3], double x, double y, double& X, double& Y) {
  const double w = S[2][0] * x + S[2][1] * y + S[2][2];
  X = (S[0][0] * x + S[0][1] * y + S[0][2]) / w;
  Y = (S[1][0] * x + S[1][1] * y + S[1][2]) / w;
}

}  // namespace

// The residual is the largest per-axis gap, in pixels, between S applied to an image-1 inlier and
// its image-2 partner; it stays 0 when the fit fails.
int TwoViewMatcher::ComputeFH(double S[3][3], double& residual) {
  residual = 0;
  if (NF <= 0 || inlier_matches.width < NF) return 0;
  std::vector<double> x1(size_t(NF) * 2), x2(size_t(NF) * 2);
  PixelsIndexed(*image1, inlier_matches[0], NF, x1.data());
  PixelsIndexed(*image2, inlier_matches[1], NF, x2.data());
  // The fit normalises its arguments in place.
  std::vector<double> y1(x1), y2(x2);
  const int result = SimpleFit::Similarity2D(y1.data(), y2.data(), NF, &S[0][0]);
  // Points that all coincide (or overflow) give no similarity: the identity
  // stands in, so that S is never read unset.
  if (!result) {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) S[r][c] = r == c ? 1 : 0;
    return 0;
  }
  // Example: S maps (100, 50) to (210, 98) and the partner is at (212, 95); the gaps are 2 and 3,
  // so this inlier raises the residual to at least 3.
  for (int k = 0; k < NF; ++k) {
    double X, Y;
    ApplySimilarity(S, x1[2 * k], x1[2 * k + 1], X, Y);
    residual = std::max(residual, std::max(std::fabs(X - x2[2 * k]), std::fabs(Y - x2[2 * k + 1])));
  }
  return result;
}

int TwoViewMatcher::ComputeGuidedMatch() {
  // Needs at least 8 inliers; this also turns away failed pairs (NF -1) and unverified ones (NF
  // 0).
  if (NF <= 7) return 0;
  // Guided matching reads the inliers' positions; callers load them first.
  if (inlier_matches.width < NF || !IndicesLoaded(*image1, inlier_matches[0], NF) ||
      !IndicesLoaded(*image2, inlier_matches[1], NF)) {
    return 0;
  }
  double S[3][3];
  double residual;
  ComputeFH(S, residual);
  // Integer division: a 4000 x 3000 image 2 gives d = 500.
  const int d = std::max(image2->PhotoINFO::width, image2->PhotoINFO::height) / 8;
  // With d = 500, a residual of 10 gives min(40, 500) = 40; a residual of 2 gives 8, which is
  // raised to 16; a residual of 600 (not below d) is used as it is.
  const double threshold = residual < d ? std::max(std::min(4 * residual, double(d)), 16.0) : residual;
  return ComputeGuidedMatch(F, S, threshold);
}

// The original putative matches and NM come back on every path; NF, the inliers and the geometry
// keep whatever the verification of the guided set produced, including NF -1 when it fails.
int TwoViewMatcher::ComputeGuidedMatch(float Fg[3][3], double S[3][3], double threshold) {
  // A zero threshold falls back to one eighth of image 2's longer side.
  if (threshold == 0) threshold = std::max(image2->PhotoINFO::width, image2->PhotoINFO::height) / 8;
  // The move leaves putative_matches empty, so ComputeGuidedMatchP can fill it and ComputeIMatch
  // reads the guided set as if it were putative.
  Points<int> kept_matches(std::move(putative_matches));
  const int kept_nm = NM;
  const int before = NF;
  NM = ComputeGuidedMatchP(Fg, S, threshold);
  // A non-zero entry state keeps the verification from writing its result.
  NF = std::max(NF, 1);
  // With fewer than 8 guided matches this only zeroes NF, NE and NH; a self pair goes through the
  // homography path instead.
  ComputeIMatch();
  putative_matches = std::move(kept_matches);
  NM = kept_nm;
  GlobalTasks::GlobalPrintFormated("Guided Match: [%d -> %d]\r\n\r\n", before, NF);
  return NF;
}

int TwoViewMatcher::ComputeGuidedMatchP(float Fg[3][3], double S[3][3], double th) {
  // Each count is capped by both the descriptor rows and the location rows, so features beyond
  // either table are never indexed.
  Points<unsigned char>* d1 = image1->getDescriptorData(-1);
  Points<unsigned char>* d2 = image2->getDescriptorData(-1);
  // Released up front, so every early return leaves an empty array matching the 0 it returns.
  putative_matches.release();
  if (d1 == nullptr || d2 == nullptr || image1->locations == nullptr || image2->locations == nullptr) {
    return 0;
  }
  const int n1 = std::min(d1->height, image1->locations->height);
  const int n2 = std::min(d2->height, image2->locations->height);
  if (n1 <= 0 || n2 <= 0) return 0;
  const long start = _clock();
  const float max_distance = GlobalConfig::param_sift_max_dist;
  // 0.9 of the configured ratio makes the ratio test stricter than in ordinary putative matching.
  const float max_ratio = GlobalConfig::param_sift_max_dist_ratio * 0.9f;

  // The library's guided matcher reads both location tables with one row
  // gap; tables of different widths go to the CPU route instead.
  if (GlobalUtil::gLocalDisplay && GlobalConfig::param_use_brinvexmatch &&
      image1->locations->width == image2->locations->width && image1->locations->width >= 2) {
    GlobalTasks::GlobalPrintFormated("GPU Guided Matching [th=%.0f]...", th);
    // Room for n1 pairs, the same capacity passed to the matcher as its last-but-one argument.
    std::vector<int> pairs(size_t(n1) * 2, 0);
    int(*buffer)[2] = reinterpret_cast<int(*)[2]>(pairs.data());
    const int count = GlobalUtil::MatchSIFTonGPU_G(
        n1, n2, d1->data, d2->data, (*image1->locations)[0], (*image2->locations)[0], image1->locations->width - 2, S,
        float(th), Fg, float(kGuidedSampson), max_distance, max_ratio, n1, buffer);
    if (count > 0) {
      putative_matches.resize(count, 2);
      for (int k = 0; k < count; ++k) {
        putative_matches[0][k] = buffer[k][0];
        putative_matches[1][k] = buffer[k][1];
      }
    }
    // Once the GPU route has run, its count is returned even when it is zero; the CPU route is not
    // tried afterwards.
    if (GlobalConfig::param_use_brinvexmatch) {
      GlobalTasks::GlobalPrintFormated("%d pmatches,  %.1f sec\r\n", count, (_clock() - start) * 1e-6);
      return count;
    }
  }
  GlobalTasks::GlobalPrintFormated("Guided Matching [th=%.0f]...", th);

  // The scratch is n1 * n2 ints; pairs too large for the thread's buffer
  // (a 32-bit byte count) get a heap block of their own.
  const size_t cells = size_t(n1) * size_t(n2);
  std::vector<int> large;
  int* products = nullptr;
  // Keeps the byte count within an int. For example, 20000 x 20000 features need 1.6e9 bytes and
  // use the thread buffer, while 30000 x 30000 need 3.6e9 bytes and go to the heap.
  if (cells <= size_t(INT_MAX) / sizeof(int)) {
    products = static_cast<int*>(GetThreadLocalBuffer("match", int(cells * sizeof(int))));
  } else {
    try {
      large.resize(cells);
      products = large.data();
    } catch (const std::bad_alloc&) {
      products = nullptr;
    }
  }
  if (products == nullptr) {
    GlobalTasks::GlobalPrintFormated("\r\nERROR: no memory for guided matching of %d x %d features\r\n", n1, n2);
    return 0;
  }

  const FeatureData::LocationData& l1 = *image1->locations;
  const FeatureData::LocationData& l2 = *image2->locations;
  // F^T x2 for every feature of image 2, computed once.
  std::vector<double> ft(Fg ? size_t(n2) * 3 : 0);
  for (int j = 0; Fg && j < n2; ++j) {
    const double x = l2[j][0], y = l2[j][1];
    for (int r = 0; r < 3; ++r) ft[size_t(j) * 3 + r] = Fg[0][r] * x + Fg[1][r] * y + Fg[2][r];
  }
  // F x1 is the epipolar line of this image-1 feature in image 2; it is computed once per row.
  for (int i = 0; i < n1; ++i) {
    const double x = l1[i][0], y = l1[i][1];
    double fx[3] = {0, 0, 0};
    if (Fg) {
      for (int r = 0; r < 3; ++r) fx[r] = Fg[r][0] * x + Fg[r][1] * y + Fg[r][2];
    }
    double X, Y;
    ApplySimilarity(S, x, y, X, Y);
    int* row = products + size_t(i) * size_t(n2);
    for (int j = 0; j < n2; ++j) {
      const double u = l2[j][0], v = l2[j][1];
      // A zero product marks a pair that is not a candidate; every rejected cell keeps it.
      row[j] = 0;
      if (Fg) {
        const double e = u * fx[0] + v * fx[1] + fx[2];
        const double* t = &ft[size_t(j) * 3];
        const double den = fx[0] * fx[0] + fx[1] * fx[1] + t[0] * t[0] + t[1] * t[1];
        // Sampson distance squared e^2 / den against 16, i.e. 4 pixels from the epipolar geometry.
        if (e * e > kGuidedSampson * den) continue;
      }
      // The negated test also rejects NaN predictions, since every comparison with NaN is false.
      if (!(std::fabs(X - u) < th && std::fabs(Y - v) < th)) continue;
      const unsigned char* a = (*d1)[i];
      const unsigned char* b = (*d2)[j];
      int dot = 0;
      // Descriptors are 128 bytes; a larger dot product means more similar features.
      for (int k = 0; k < 128; ++k) dot += int(a[k]) * int(b[k]);
      row[j] = dot;
    }
  }
  const int count = FeatureMatch::GetMatchFromDotMatrix(
      n1, n2, products, putative_matches, GlobalConfig::param_sift_max_dist,
      GlobalConfig::param_sift_max_dist_ratio * 0.9, GlobalConfig::param_siftmatch_mbm,
      GlobalConfig::param_compute_core_num);
  GlobalTasks::GlobalPrintFormated("%d pmatches,  %.1f sec\r\n", count, (_clock() - start) * 1e-6);
  return count;
}
