#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "foundation/RandomDraws.h"
#include "geometry/MatrixUtil.h"
#include "geometry/VisionUtil.h"
#include "geometry/tests/TwoViewScene.h"

namespace {

const double kFocal = 1000.0;
// Sampson bound of 2 px and transfer bound of (3 px)^2, in normalised units.
const double kThresholdF = (2.0 / kFocal) * (2.0 / kFocal);
const double kThresholdH = 9.0 / (kFocal * kFocal);

// Restores the process-wide iteration bound after a test changes it.
struct SamplingBound {
  explicit SamplingBound(int n) : saved(VisionUtil::RANSAC_MAX_SAMPLING) {
    VisionUtil::RANSAC_MAX_SAMPLING = n;
  }
  ~SamplingBound() { VisionUtil::RANSAC_MAX_SAMPLING = saved; }
  int saved;
};

// Sample models are not refined, so with pixel noise some true inliers fall
// outside the bound of the best sample's model; on exact data the mask is
// exactly the set of true inliers.
struct NoiseCase {
  double px;
  double min_recall;
  double tolerance;  // on the unit-norm matrix
};
const NoiseCase kNoiseCases[] = {{0.0, 1.0, 1e-6}, {0.25, 0.8, 0.05}};

class RansacOutliers : public ::testing::TestWithParam<double> {};

TEST_P(RansacOutliers, EssentialMatrixAndInliers) {
  // At 60% outliers 300 samples find a clean five-point sample only about 95%
  // of the time, so allow more, as a configured bound would.
  SamplingBound bound(1000);
  for (const NoiseCase& nc : kNoiseCases) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(testing::Message() << "noise " << nc.px << " seed " << seed);
      RandomDraws::SeedAll(seed);
      scene::Options o;
      o.outliers = GetParam();
      o.noise_px = nc.px;
      o.seed = seed;
      o.outlier_margin = 10 * kThresholdF;
      const scene::Scene s = scene::Make(o);
      double E[9];
      std::vector<int> inliers(o.n, -1);
      const int count =
          VisionUtil::RANSAC_F(s.p.data(), s.q.data(), o.n, kThresholdF, E, inliers.data());
      EXPECT_LE(count, s.inliers);
      EXPECT_GE(count, nc.min_recall * s.inliers);
      for (int k = 0; k < count; ++k) {
        EXPECT_TRUE(s.inlier[inliers[k]]) << inliers[k];
        if (k > 0) {
          EXPECT_LT(inliers[k - 1], inliers[k]);
        }
      }
      EXPECT_LT(scene::MaxDiff(scene::Canonical(E), scene::Canonical(s.E)), nc.tolerance);
    }
  }
}

TEST_P(RansacOutliers, HomographyAndMask) {
  for (const NoiseCase& nc : kNoiseCases) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(testing::Message() << "noise " << nc.px << " seed " << seed);
      RandomDraws::SeedAll(seed);
      scene::Options o;
      o.outliers = GetParam();
      o.noise_px = nc.px;
      o.planar = true;
      o.seed = seed;
      o.outlier_margin = 10 * kThresholdH;
      const scene::Scene s = scene::Make(o);
      double H[9];
      std::vector<char> mask(o.n, 7);
      const int count =
          VisionUtil::RANSAC_H(s.p.data(), s.q.data(), o.n, H, kThresholdH, mask.data());
      EXPECT_LE(count, s.inliers);
      EXPECT_GE(count, nc.min_recall * s.inliers);
      int ones = 0;
      for (int i = 0; i < o.n; ++i) {
        ASSERT_TRUE(mask[i] == 0 || mask[i] == 1);
        ones += mask[i];
        if (!s.inlier[i] || nc.min_recall == 1.0) {
          EXPECT_EQ(mask[i], s.inlier[i]) << i;
        }
      }
      EXPECT_EQ(ones, count);
      EXPECT_LT(scene::MaxDiff(scene::Canonical(H), scene::Canonical(s.H)), nc.tolerance);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fractions, RansacOutliers, ::testing::Values(0.0, 0.3, 0.6));

TEST(RansacH, TooFewPairsAndMinimalSetFail) {
  scene::Options o;
  o.n = 4;
  o.planar = true;
  const scene::Scene s = scene::Make(o);
  double H[9] = {5, 5, 5, 5, 5, 5, 5, 5, 5};
  char mask[4] = {7, 7, 7, 7};
  EXPECT_EQ(VisionUtil::RANSAC_H(s.p.data(), s.q.data(), 3, H, kThresholdH, mask), 0);
  // Four exact pairs fit, but four inliers are not enough; nothing is written.
  EXPECT_EQ(VisionUtil::RANSAC_H(s.p.data(), s.q.data(), 4, H, kThresholdH, mask), 0);
  for (double v : H) EXPECT_EQ(v, 5);
  for (char m : mask) EXPECT_EQ(m, 7);
}

TEST(RansacF, NeedsNineConsistentPairs) {
  scene::Options o;
  o.n = 9;
  const scene::Scene s = scene::Make(o);
  double F[9];
  int inliers[9];
  RandomDraws::SeedAll(3);
  EXPECT_EQ(VisionUtil::RANSAC_F(s.p.data(), s.q.data(), 8, kThresholdF, F, inliers), 0);
  ASSERT_EQ(VisionUtil::RANSAC_F(s.p.data(), s.q.data(), 9, kThresholdF, F, inliers), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(inliers[i], i);
}

TEST(RansacF, PairsSharingACoordinateNeverCompleteASample) {
  // Every candidate is refused, so each iteration draws the first index and
  // then min(n - 1, 100) candidates for the second slot; from iteration 100 on
  // one more draw chooses the sample size. The thread's draws show it.
  scene::Options o;
  o.n = 40;
  scene::Scene s = scene::Make(o);
  for (int i = 0; i < o.n; ++i) s.p[2 * i] = 0.125;
  for (int iterations : {100, 150}) {
    SCOPED_TRACE(iterations);
    SamplingBound bound(iterations);
    double F[9];
    std::vector<int> inliers(o.n);
    RandomDraws::SeedAll(21);
    EXPECT_EQ(VisionUtil::RANSAC_F(s.p.data(), s.q.data(), o.n, kThresholdF, F, inliers.data()), 0);
    const int after = RandomDraws::Next();
    RandomDraws::SeedAll(21);
    const int draws = iterations * o.n + (iterations - 100);
    for (int k = 0; k < draws; ++k) RandomDraws::Next();
    EXPECT_EQ(after, RandomDraws::Next());
  }
}

TEST(RansacF, NoIterationsWithoutSamplingBound) {
  scene::Options o;
  o.n = 20;
  const scene::Scene s = scene::Make(o);
  SamplingBound bound(0);
  double F[9];
  int inliers[20];
  EXPECT_EQ(VisionUtil::RANSAC_F(s.p.data(), s.q.data(), o.n, kThresholdF, F, inliers), 0);
}

// Pixel-coordinate pairs of a scene seen by two cameras of focal length f and
// principal point (320, 240), with the true F = K^-T E K^-1.
struct PixelPairs {
  std::vector<double> p, q;
  double F[9];
};

PixelPairs ToPixels(const scene::Scene& s, double f) {
  PixelPairs out;
  for (size_t i = 0; i < s.p.size(); i += 2) {
    out.p.push_back(f * s.p[i] + 320);
    out.p.push_back(f * s.p[i + 1] + 240);
    out.q.push_back(f * s.q[i] + 320);
    out.q.push_back(f * s.q[i + 1] + 240);
  }
  const double Kinv[9] = {1 / f, 0, -320 / f, 0, 1 / f, -240 / f, 0, 0, 1};
  const double KinvT[9] = {1 / f, 0, 0, 0, 1 / f, 0, -320 / f, -240 / f, 1};
  double tmp[9];
  scene::Mul33(KinvT, s.E, tmp);
  scene::Mul33(tmp, Kinv, out.F);
  return out;
}

// Pairs of a scene in skewed coordinates, x' = K1 x in image 1 and K2 x in
// image 2, where essential matrices do not fit: only seven-point samples
// (drawn after the first 100 iterations) find F = K2^-T E K1^-1.
PixelPairs ToSkewed(const scene::Scene& s) {
  const double K[2][9] = {{1, 0.5, 0.1, 0, 0.3, -0.05, 0, 0, 1},
                          {0.4, -0.3, 0, 0, 1.5, 0.2, 0, 0, 1}};
  PixelPairs out;
  for (size_t i = 0; i < s.p.size(); i += 2) {
    for (int v = 0; v < 2; ++v) {
      const double* x = v == 0 ? &s.p[i] : &s.q[i];
      std::vector<double>& dst = v == 0 ? out.p : out.q;
      dst.push_back(K[v][0] * x[0] + K[v][1] * x[1] + K[v][2]);
      dst.push_back(K[v][4] * x[1] + K[v][5]);
    }
  }
  double K1inv[9], K2inv[9];
  MatrixUtil::Matrix33_Invert(K[0], K1inv);
  MatrixUtil::Matrix33_Invert(K[1], K2inv);
  const double K2invT[9] = {K2inv[0], K2inv[3], K2inv[6], K2inv[1], K2inv[4],
                            K2inv[7], K2inv[2], K2inv[5], K2inv[8]};
  double tmp[9];
  scene::Mul33(K2invT, s.E, tmp);
  scene::Mul33(tmp, K1inv, out.F);
  return out;
}

TEST(RansacF, SevenPointWinnerIsRefittedByEightPoint) {
  SamplingBound bound(1000);
  struct Case {
    const char* name;
    int n;
    double outliers, noise_px, threshold_px, min_recall, tolerance;
  };
  const Case cases[] = {
      {"exact", 200, 0.0, 0.0, 1.0, 1.0, 1e-6},
      {"exact with outliers", 200, 0.3, 0.0, 1.0, 1.0, 1e-6},
      // A large noisy inlier set must survive the least-squares refit.
      {"large and noisy", 8000, 0.0, 1.0, 3.0, 0.8, 0.02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RandomDraws::SeedAll(11);
    scene::Options o;
    o.n = c.n;
    o.outliers = c.outliers;
    o.noise_px = c.noise_px;
    o.outlier_margin = 1e-4;
    const scene::Scene s = scene::Make(o);
    const PixelPairs px = ToSkewed(s);
    const double threshold = std::pow(c.threshold_px / kFocal, 2);
    double F[9];
    std::vector<int> inliers(o.n);
    const int count = VisionUtil::RANSAC_F(px.p.data(), px.q.data(), o.n, threshold, F, inliers.data());
    ASSERT_GE(count, c.min_recall * s.inliers);
    EXPECT_LE(count, s.inliers);
    for (int k = 0; k < count; ++k) EXPECT_TRUE(s.inlier[inliers[k]]);
    EXPECT_EQ(F[8], 1.0);  // scaled by the eight-point refit
    EXPECT_LT(scene::MaxDiff(scene::Canonical(F), scene::Canonical(px.F)), c.tolerance);
  }
}

// Few noisy inliers among many outliers, in skewed coordinates where only
// seven-point samples fit: the least-squares refit of the winner's inliers
// may lose some of them, and every index returned must still lie within the
// threshold of the matrix returned.
TEST(RansacF, ReturnedInliersLieWithinTheThresholdOfTheReturnedMatrix) {
  const double threshold = std::pow(2.0 / kFocal, 2);
  int found = 0;
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    RandomDraws::SeedAll(seed);
    scene::Options o;
    o.n = 26;
    o.outliers = 0.55;
    o.noise_px = 0.7;
    o.seed = seed;
    o.outlier_margin = 1e-4;
    const PixelPairs px = ToSkewed(scene::Make(o));
    double F[9];
    std::vector<int> inliers(o.n);
    const int count = VisionUtil::RANSAC_F(px.p.data(), px.q.data(), o.n, threshold, F, inliers.data());
    if (count == 0) continue;
    ++found;
    for (int k = 0; k < count; ++k) {
      const int i = inliers[k];
      EXPECT_LT(scene::Sampson(F, &px.p[2 * i], &px.q[2 * i]), threshold) << "inlier " << i;
    }
  }
  EXPECT_GT(found, 20);
}

TEST(FMatrix7Point, TrueMatrixAmongSolutions) {
  scene::Options o;
  o.n = 7;
  const PixelPairs px = ToPixels(scene::Make(o), kFocal);
  double F[27];
  const int count = VisionUtil::FMatrix_7Point(px.p.data(), px.q.data(), F);
  ASSERT_GE(count, 1);
  ASSERT_LE(count, 3);
  double best = 1e9;
  for (int k = 0; k < count; ++k) {
    EXPECT_EQ(F[9 * k + 8], 1.0);
    double scaled[9];
    for (int i = 0; i < 9; ++i) scaled[i] = px.F[i] / px.F[8];
    double d = 0;
    for (int i = 0; i < 9; ++i) d = std::max(d, std::fabs(F[9 * k + i] - scaled[i]) / (std::fabs(scaled[i]) + 1e-9));
    best = std::min(best, d);
  }
  EXPECT_LT(best, 1e-6);
}

TEST(FMatrix8Point, MaskedCountsRankTwoAndScale) {
  scene::Options o;
  o.n = 12;
  o.noise_px = 0.3;
  const PixelPairs px = ToPixels(scene::Make(o), kFocal);
  char mask[12] = {1, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 0};  // 7 selected
  double F[9];
  EXPECT_EQ(VisionUtil::FMatrix_8Point(px.p.data(), px.q.data(), mask, 12, F), 0);
  mask[2] = 1;
  ASSERT_EQ(VisionUtil::FMatrix_8Point(px.p.data(), px.q.data(), mask, 12, F), 8);
  EXPECT_EQ(F[8], 1.0);
  double S[3];
  ASSERT_TRUE(MatrixUtil::lapack_svd(F, nullptr, S, nullptr, 3, 3));
  EXPECT_LT(S[2], 1e-12 * S[0]);
  ASSERT_EQ(VisionUtil::FMatrix_8Point(px.p.data(), px.q.data(), nullptr, 12, F), 12);
  EXPECT_LT(scene::MaxDiff(scene::Canonical(F), scene::Canonical(px.F)), 0.05);
}

TEST(FMatrix8Point, LargeNoisyInlierSetIsAccepted) {
  // Thousands of good pairs with pixel noise: the algebraic residual grows
  // with the number of pairs, which must not count as a bad fit.
  scene::Options o;
  o.n = 8000;
  o.noise_px = 1.0;
  const PixelPairs px = ToPixels(scene::Make(o), kFocal);
  double F[9];
  ASSERT_EQ(VisionUtil::FMatrix_8Point(px.p.data(), px.q.data(), nullptr, o.n, F), o.n);
  EXPECT_LT(scene::MaxDiff(scene::Canonical(F), scene::Canonical(px.F)), 0.01);
  // Random pairs have no epipolar geometry and are still refused.
  std::vector<double> random_q(px.q);
  std::mt19937 rng(5);
  std::shuffle(random_q.begin(), random_q.end(), rng);
  EXPECT_EQ(VisionUtil::FMatrix_8Point(px.p.data(), random_q.data(), nullptr, o.n, F), 0);
}

}  // namespace
