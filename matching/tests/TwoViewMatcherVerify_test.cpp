// Verification of a pair against synthetic scenes with exact cameras, the
// write-once rule of its result, and the 3D-point bookkeeping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "foundation/GlobalConfig.h"
#include "foundation/RandomDraws.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewMatcher.h"
#include "matching/tests/TwoViewFixture.h"

using namespace twoview_test;

namespace {

std::string ReadFile(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_async_ = GlobalConfig::param_asynchronous_write;
    saved_stat_ = GlobalConfig::param_print_match_stat;
    GlobalConfig::param_asynchronous_write = 0;
    GlobalConfig::param_print_match_stat = 0;
    NamePhoto(a_, dir_.path(), "p1", 640, 480, 500);
    NamePhoto(b_, dir_.path(), "p2", 640, 480, 500);
    srand(2);
  }
  void TearDown() override {
    GlobalConfig::param_asynchronous_write = saved_async_;
    GlobalConfig::param_print_match_stat = saved_stat_;
  }

  // A putative record of the given pairs in both files, as matching leaves it.
  void StorePutative(TwoViewMatcher& m, const std::vector<std::pair<int, int>>& pairs) {
    std::vector<int> flat;
    for (const auto& p : pairs) flat.insert(flat.end(), {p.first, p.second});
    m.SetMatch(int(pairs.size()), reinterpret_cast<int(*)[2]>(flat.data()), 0, nullptr);
    m.NF = 0;
    m.SaveDefaultPMatch(1);
  }

  TempDir dir_;
  BasicImage a_, b_;
  int saved_async_, saved_stat_;
};

TEST_F(VerifyTest, SyntheticPairGivesTrueInliersAndPose) {
  SceneOptions o;
  o.points = 200;
  o.wrong = 30;
  o.extra2 = 20;
  const Scene s = MakeScene(a_, b_, o);
  TwoViewMatcher m(a_, b_);
  m.ComputePMatch(0, 2);
  ASSERT_GE(m.NM, 190);
  m.ComputeIMatch();

  ASSERT_GE(m.NF, 165);
  ASSERT_LE(m.NF, 170);
  for (int k = 0; k < m.NF; ++k) {
    const int j = m.inlier_matches[1][k];
    ASSERT_EQ(s.truth[j], m.inlier_matches[0][k]);
    ASSERT_FALSE(s.moved[j]) << "an outlier was taken as inlier";
  }
  EXPECT_EQ(m.NE, m.NF);
  EXPECT_EQ(m.F1, 500);
  EXPECT_LT(m.GE, 0.5);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(m.R[i][j], s.R[i][j], 2e-3) << i << "," << j;
  const double tn = std::sqrt(s.T[0] * s.T[0] + s.T[1] * s.T[1] + s.T[2] * s.T[2]);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(m.T[i], s.T[i] / tn, 5e-3);
  // The 3D points are the scene's, at the scale of a unit baseline.
  for (int k = 0; k < m.NE; ++k) {
    const double* X = &s.X[3 * m.inlier_matches[0][k]];
    for (int i = 0; i < 3; ++i) ASSERT_NEAR(m.points3d[k][i], X[i] / tn, 2e-2 * X[2] / tn);
  }
  EXPECT_GT(m.AA, 5);
  EXPECT_LT(m.AA, 20);
  EXPECT_EQ(m.IsHomography(), 0);

  // Both files hold the result; either reads back the same pair.
  for (BasicImage* photo : {&a_, &b_}) {
    MatchFile file(photo->path, 0);
    TwoViewMatcher loaded(a_, b_);
    loaded.LoadDefaultIMatch(&file);
    EXPECT_EQ(loaded.NM, m.NM);
    ASSERT_EQ(loaded.NF, m.NF);
    EXPECT_EQ(loaded.NE, m.NE);
    EXPECT_EQ(loaded.NH, m.NH);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(loaded.T[i], m.T[i], 1e-5);
      for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(loaded.R[i][j], m.R[i][j], 1e-5);
        EXPECT_NEAR(loaded.F[i][j], m.F[i][j], 1e-5 * std::fabs(m.F[i][j]) + 1e-9);
      }
    }
    for (int k = 0; k < m.NF; ++k) {
      ASSERT_EQ(loaded.inlier_matches[0][k], m.inlier_matches[0][k]);
      ASSERT_EQ(loaded.inlier_matches[1][k], m.inlier_matches[1][k]);
    }
    // Points are not stored: they come back from R and T.
    EXPECT_EQ(loaded.points3d.height, 0);
    Points<double>& X = loaded.Assert3DPointData();
    ASSERT_GE(X.height, loaded.NE);
    for (int k = 0; k < loaded.NE; ++k)
      for (int i = 0; i < 3; ++i) ASSERT_NEAR(X[k][i], m.points3d[k][i], 1e-3 * std::fabs(m.points3d[k][2]));
  }
}

TEST_F(VerifyTest, FundamentalMatrixPutsEachInlierOnItsEpipolarLine) {
  MakeScene(a_, b_, SceneOptions());
  TwoViewMatcher m(a_, b_);
  m.ComputePMatch(0, 2);
  m.ComputeIMatch();
  ASSERT_GT(m.NF, 0);
  EXPECT_EQ(m.F[2][2], 1.0f);
  for (int k = 0; k < m.NF; k += 17) {
    const float* p = (*a_.locations)[m.inlier_matches[0][k]];
    const float* q = (*b_.locations)[m.inlier_matches[1][k]];
    double l2[3], l1[3];
    m.GetEpipolarLine(1, p, l2);
    m.GetEpipolarLine(0, q, l1);
    EXPECT_NEAR(l2[0] * l2[0] + l2[1] * l2[1], 1, 1e-9);
    EXPECT_NEAR(l1[0] * l1[0] + l1[1] * l1[1], 1, 1e-9);
    EXPECT_NEAR(l2[0] * q[0] + l2[1] * q[1] + l2[2], 0, 0.05);
    EXPECT_NEAR(l1[0] * p[0] + l1[1] * p[1] + l1[2], 0, 0.05);
  }
  EXPECT_EQ(m.VerifyFMatrix(m.F), 1);

  // The epipoles are the null vectors of F^T and F.
  double e2[3], e1[3];
  m.GetEpipolarPoint(1, e2);
  m.GetEpipolarPoint(0, e1);
  for (int i = 0; i < 3; ++i) {
    const double ft = m.F[0][i] * e2[0] + m.F[1][i] * e2[1] + m.F[2][i] * e2[2];
    const double f = m.F[i][0] * e1[0] + m.F[i][1] * e1[1] + m.F[i][2] * e1[2];
    EXPECT_NEAR(ft, 0, 1e-6 * (std::fabs(e2[0]) + std::fabs(e2[1]) + 1));
    EXPECT_NEAR(f, 0, 1e-6 * (std::fabs(e1[0]) + std::fabs(e1[1]) + 1));
  }
}

// Weak pairs: a dozen noisy true matches among twice as many wrong ones.
// Every inlier a match file holds lies within the verification's threshold
// (Sampson distance in focal-normalised units) of the matrix stored with it.
TEST_F(VerifyTest, StoredInliersLieWithinTheThresholdOfTheStoredMatrix) {
  SceneOptions o;
  o.points = 36;
  o.wrong = 24;
  MakeScene(a_, b_, o);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> shift(-1.2f, 1.2f);
  for (int k = 0; k < b_.count; ++k) {
    (*b_.locations)[k][0] += shift(rng);
    (*b_.locations)[k][1] += shift(rng);
  }
  TwoViewMatcher m(a_, b_);
  m.ComputePMatch(0, 2);
  ASSERT_GE(m.NM, 30);
  int verified = 0;
  for (unsigned seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE(seed);
    // The pair's samples follow the seed of the run.
    RandomDraws::SeedAll(seed);
    m.NF = m.NE = 0;
    m.ComputeIMatch();
    if (m.NF <= 0) continue;
    ++verified;
    MatchFile file(a_.path, 0);
    TwoViewMatcher stored(a_, b_);
    stored.LoadDefaultIMatch(&file);
    ASSERT_EQ(stored.NF, m.NF);
    double E[3][3];
    stored.GetNormalizedFMatrix(E);
    const double threshold = GlobalConfig::param_ransac_f_threshold / (double(stored.F1) * stored.F2);
    for (int k = 0; k < stored.NF; ++k) {
      const float* x1 = (*a_.locations)[stored.inlier_matches[0][k]];
      const float* x2 = (*b_.locations)[stored.inlier_matches[1][k]];
      const double p[2] = {(x1[0] - 320.0) / stored.F1, (x1[1] - 240.0) / stored.F1};
      const double q[2] = {(x2[0] - 320.0) / stored.F2, (x2[1] - 240.0) / stored.F2};
      double Fp[3], Ftq[3];
      for (int i = 0; i < 3; ++i) Fp[i] = E[i][0] * p[0] + E[i][1] * p[1] + E[i][2];
      for (int j = 0; j < 3; ++j) Ftq[j] = E[0][j] * q[0] + E[1][j] * q[1] + E[2][j];
      const double e = q[0] * Fp[0] + q[1] * Fp[1] + Fp[2];
      const double sampson = e * e / (Fp[0] * Fp[0] + Fp[1] * Fp[1] + Ftq[0] * Ftq[0] + Ftq[1] * Ftq[1]);
      // The stored matrix is rounded to single precision.
      EXPECT_LT(sampson, threshold * 1.001) << "inlier " << k << " of " << stored.NF;
    }
  }
  EXPECT_GT(verified, 15);
}

TEST_F(VerifyTest, PrintoutsAndConflictCheck) {
  MakeScene(a_, b_, SceneOptions());
  TwoViewMatcher m(a_, b_);
  m.ComputePMatch(0, 2);
  m.ComputeIMatch();
  ASSERT_GT(m.NE, 0);
  testing::internal::CaptureStdout();
  m.PrintMatchInfo();
  std::string log = testing::internal::GetCapturedStdout();
  for (const char* line : {"# features : 200 and 200", "[NM = ", "[NF = ", "[index] [", "NS = ", "SV = "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
  }
  // Without a scale column the scaling lines give way to the counts.
  a_.ShrinkLocationData(2);
  testing::internal::CaptureStdout();
  m.PrintMatchInfo();
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("NM = " + std::to_string(m.NM) + ", NF = " + std::to_string(m.NF)), std::string::npos);

  EXPECT_EQ(m.FindConflictPMatch(), 0);
  m.putative_matches[1][3] = m.putative_matches[1][2];
  EXPECT_EQ(m.FindConflictPMatch(), 1);
}

TEST_F(VerifyTest, TooFewMatchesAndTooFewInliers) {
  SceneOptions o;
  o.points = 20;
  MakeScene(a_, b_, o);
  // Photo 1's features 0..n-1 show the same points as photo 2's features
  // that the scene's shuffle put them at; take them from a first matching.
  TwoViewMatcher probe(a_, b_);
  probe.ComputePMatch(0, 2);
  ASSERT_GE(probe.NM, 8);
  std::vector<std::pair<int, int>> pairs;
  for (int k = 0; k < 8; ++k) pairs.emplace_back(probe.putative_matches[0][k], probe.putative_matches[1][k]);

  struct Case {
    int nm, nf;
  };
  // Seven matches: never verified, nothing written. Eight consistent ones
  // are still too few inliers: a failure, which is written.
  for (const Case& c : {Case{7, 0}, Case{8, -1}}) {
    SCOPED_TRACE(c.nm);
    TwoViewMatcher m(a_, b_);
    StorePutative(m, std::vector<std::pair<int, int>>(pairs.begin(), pairs.begin() + c.nm));
    m.ComputeIMatch();
    EXPECT_EQ(m.NF, c.nf);
    EXPECT_EQ(m.NE, 0);
    MatchFile file(b_.path, 0);
    TwoViewMatcher loaded(a_, b_);
    loaded.LoadDefaultIMatch(&file);
    EXPECT_EQ(loaded.NM, c.nm);
    EXPECT_EQ(loaded.NF, c.nf);
  }
}

TEST_F(VerifyTest, UnrelatedPhotosAreNotVerified) {
  // Photos of two different scenes share no descriptor: at most a few
  // chance matches, too few to verify (or none at all: a failed pair).
  BasicImage c, d;
  NamePhoto(c, dir_.path(), "p3", 640, 480, 500);
  NamePhoto(d, dir_.path(), "p4", 640, 480, 500);
  MakeScene(a_, c, SceneOptions());
  SceneOptions other;
  other.seed = 77;
  MakeScene(b_, d, other);
  TwoViewMatcher m(a_, b_);
  m.ComputePMatch(0, 2);
  EXPECT_LE(m.NM, 7);
  EXPECT_EQ(m.NF, m.NM == 0 ? -1 : 0);
  m.ComputeIMatch();
  EXPECT_EQ(m.NF, 0);
  EXPECT_EQ(m.NE, 0);
}

TEST_F(VerifyTest, IndicesOutOfRangeAreRefused) {
  MakeScene(a_, b_, SceneOptions());
  std::vector<std::pair<int, int>> pairs;
  for (int k = 0; k < 20; ++k) pairs.emplace_back(k, k);
  pairs[5].second = 200;  // photo 2 has 200 features
  TwoViewMatcher m(a_, b_);
  StorePutative(m, pairs);
  testing::internal::CaptureStdout();
  m.ComputeIMatch();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(m.NF, 0);
  EXPECT_NE(log.find("ERROR: indices out of range for"), std::string::npos);
}

TEST_F(VerifyTest, ReverifyingAVerifiedPairLeavesTheFiles) {
  MakeScene(a_, b_, SceneOptions());
  TwoViewMatcher m(a_, b_);
  m.ComputePMatch(0, 2);
  m.ComputeIMatch();
  ASSERT_GT(m.NF, 0);
  const std::string f1 = ReadFile(std::string(a_.path) + ".mat");
  const std::string f2 = ReadFile(std::string(b_.path) + ".mat");
  m.F1 = 450;  // a changed result must stay in memory
  m.ComputeIMatch();
  EXPECT_GT(m.NF, 0);
  EXPECT_EQ(ReadFile(std::string(a_.path) + ".mat"), f1);
  EXPECT_EQ(ReadFile(std::string(b_.path) + ".mat"), f2);
}

TEST_F(VerifyTest, PlanarSceneIsAHomography) {
  SceneOptions o;
  o.planar = 1;
  MakeScene(a_, b_, o);
  TwoViewMatcher m(a_, b_);
  m.ComputePMatch(0, 2);
  m.ComputeH(0);
  EXPECT_GT(m.NH2, m.NM * 9 / 10);
  EXPECT_GT(m.NH, m.NM * 9 / 10);
  // F and H fit the same points; the homography wins only by having more.
  m.NF = m.NH2 - 1;
  EXPECT_EQ(m.IsHomography(), 1);
}

TEST_F(VerifyTest, HomographyCountsAndSelfPairs) {
  TwoViewMatcher m(a_, b_);
  struct Case {
    int nm, nf, nh2, expected;
  };
  for (const Case& c : {Case{100, 80, 85, 0}, Case{100, 80, 86, 1}, Case{100, 90, 86, 0}}) {
    m.NM = c.nm;
    m.NF = c.nf;
    m.NH2 = c.nh2;
    EXPECT_EQ(m.IsHomography(), c.expected) << c.nh2;
  }
  m.NE = 0;
  m.R[2][2] = 1;
  EXPECT_EQ(m.IsPureTranslation(0.99), 0);
  m.NE = 5;
  EXPECT_EQ(m.IsPureTranslation(0.99), 1);

  // A self pair of 8 matches is too few for the homography.
  SceneOptions o;
  o.planar = 1;
  MakeScene(a_, b_, o);
  TwoViewMatcher self(a_, a_);
  std::vector<int> flat;
  for (int k = 0; k < 8; ++k) flat.insert(flat.end(), {k, k + 8});
  self.SetMatch(8, reinterpret_cast<int(*)[2]>(flat.data()), 0, nullptr);
  self.NF = 3;
  self.ComputeIMatch();
  EXPECT_EQ(self.NF, 0);
  EXPECT_EQ(self.NE, 0);
}

TEST_F(VerifyTest, PointsBehindEitherCameraMoveBehindTheReconstructedOnes) {
  a_.ResizeFeatureData(10, 5);
  b_.ResizeFeatureData(10, 5);
  TwoViewMatcher m(a_, b_);
  // Camera 2 is camera 1 moved by (1, 0, 0): R = I, T = (-1, 0, 0).
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m.R[i][j] = i == j;
  m.T[0] = -1;
  m.T[1] = m.T[2] = 0;
  const double points[4][3] = {{0, 0, 5}, {0, 0, 0}, {1, 1, 4}, {2, 0, -1}};
  m.NF = m.NE = 4;
  m.points3d.resize(3, 4);
  m.inlier_matches.resize(4, 2);
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 3; ++i) m.points3d[k][i] = points[k][i];
    m.inlier_matches[0][k] = m.inlier_matches[1][k] = k;
  }
  m.RemovePointsBehindCamera();
  EXPECT_EQ(m.NE, 2);
  EXPECT_EQ(m.NF, 4);
  EXPECT_EQ(m.inlier_matches[0][0], 0);
  EXPECT_EQ(m.inlier_matches[0][1], 2);
  EXPECT_EQ(m.points3d[1][2], 4);

  m.NE = 0;
  m.AA = 3;
  m.GetAverageTriangulationAngle();
  EXPECT_EQ(m.AA, 0);
  // A point whose rays meet at an obtuse angle adds pi/2 to the degree sum.
  m.NE = 1;
  m.points3d[0][0] = -2;
  m.points3d[0][1] = 0;
  m.points3d[0][2] = 0.5;
  m.T[0] = -3;
  m.GetAverageTriangulationAngle();
  EXPECT_FLOAT_EQ(m.AA, 1.5707963267948966f);
}

TEST_F(VerifyTest, RebuiltPointsAreMeasuredAgainstTheirOwnObservations) {
  // Camera 2 at (1, 0, 0), no rotation. Points 1..3 at depth 5 are seen
  // exactly; point 0's second observation sends it behind both cameras.
  a_.ResizeFeatureData(4, 5);
  b_.ResizeFeatureData(4, 5);
  const double x[4] = {0, -1, 0.5, 1.5}, y[4] = {0, 0.5, -0.5, 1};
  std::mt19937 rng(9);
  for (int k = 0; k < 4; ++k) {
    const std::vector<double> d = RandomDescriptor(rng);
    const double u2 = k == 0 ? 0.2 : (x[k] - 1) / 5;
    SetFeature(a_, k, 320 + 500 * x[k] / 5, 240 + 500 * y[k] / 5, d);
    SetFeature(b_, k, 320 + 500 * u2, 240 + 500 * y[k] / 5, d);
  }
  TwoViewMatcher m(a_, b_);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m.R[i][j] = i == j;
  m.T[0] = -1;
  m.T[1] = m.T[2] = 0;
  m.F1 = m.F2 = 500;
  m.NF = m.NE = 4;
  m.inlier_matches.resize(4, 2);
  for (int k = 0; k < 4; ++k) m.inlier_matches[0][k] = m.inlier_matches[1][k] = k;
  Points<double>& X = m.Assert3DPointData();
  ASSERT_EQ(m.NE, 3);
  EXPECT_EQ(m.inlier_matches[0][0], 3);
  EXPECT_NEAR(X[0][2], 5, 1e-9);
  EXPECT_LT(m.GE, 1e-6);
}

TEST_F(VerifyTest, FocalRatioReverificationKeepsTheScaledFocals) {
  MakeScene(a_, b_, SceneOptions());
  TwoViewMatcher m(a_, b_);
  m.ComputePMatch(0, 2);
  m.ComputeIMatch();
  const int nf = m.NF;
  testing::internal::CaptureStdout();
  m.MatchWithFocalRatio(1.0f, 1.2f);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(m.F1, 500);
  EXPECT_EQ(m.F2, 600);
  EXPECT_NE(log.find("FF (500, 600) ["), std::string::npos) << log;
  EXPECT_GT(m.NF, nf / 2);
}

}  // namespace
