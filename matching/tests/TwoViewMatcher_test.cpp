// Putative, self, preemptive and guided matching of a pair and the moving
// of its records through both photos' match files.
#include "matching/TwoViewMatcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "foundation/GlobalConfig.h"
#include "matching/MatchFile.h"
#include "matching/tests/TwoViewFixture.h"

using namespace twoview_test;

namespace {

// Each test gets two photos, p1 and p2, in a temporary folder, plus saved copies of the three
// global settings the tests change, which TearDown puts back so no test leaks them into the next.
class TwoViewMatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_async_ = GlobalConfig::param_asynchronous_write;
    saved_stationary_ = GlobalConfig::param_no_stationary_points;
    saved_stat_ = GlobalConfig::param_print_match_stat;
    GlobalConfig::param_print_match_stat = 0;
    // Records are written at once unless a test asks for the saver, which
    // would write a pair after the test's matcher is gone.
    GlobalConfig::param_asynchronous_write = 0;
    NamePhoto(a_, dir_.path(), "p1", 640, 480, 500);
    NamePhoto(b_, dir_.path(), "p2", 640, 480, 500);
    // The C random generator starts from the same seed in every test, so matching runs repeat
    // exactly.
    srand(1);
  }
  void TearDown() override {
    GlobalConfig::param_asynchronous_write = saved_async_;
    GlobalConfig::param_no_stationary_points = saved_stationary_;
    GlobalConfig::param_print_match_stat = saved_stat_;
  }

  // Every putative match links the two features of one scene point.
  static void ExpectTrue(const TwoViewMatcher& m, const Scene& s) {
    // s.truth maps a photo-2 feature to the photo-1 feature of the same scene point, so each
    // column's row-1 index, looked up, must equal its row-0 index.
    for (int k = 0; k < m.NM; ++k) {
      ASSERT_EQ(s.truth[m.putative_matches[1][k]], m.putative_matches[0][k]) << "match " << k;
    }
  }

  TempDir dir_;
  BasicImage a_, b_;
  int saved_async_, saved_stationary_, saved_stat_;
};

// Turns the first n columns of a two-row match table into pairs, so two tables compare with one
// EXPECT_EQ and print both on failure.
std::vector<std::pair<int, int>> Columns(const Points<int>& m, int n) {
  std::vector<std::pair<int, int>> out;
  for (int k = 0; k < n; ++k) out.emplace_back(m[0][k], m[1][k]);
  return out;
}

TEST_F(TwoViewMatcherTest, RowZeroHoldsImageOneIndicesWhicheverSetGoesFirst) {
  struct Case {
    int extra1, extra2;
  };
  // Photo 1 larger, photo 2 larger, or both equal: row 0 must still hold photo-1 indices.
  for (const Case& c : {Case{0, 0}, Case{40, 0}, Case{0, 40}}) {
    SCOPED_TRACE(testing::Message() << "extra " << c.extra1 << "/" << c.extra2);
    SceneOptions o;
    o.extra1 = c.extra1;
    o.extra2 = c.extra2;
    const Scene s = MakeScene(a_, b_, o);
    TwoViewMatcher m(a_, b_);
    m.ComputePMatch(0, 2);
    // With 200 common points, at least 180 matches must be found and none beyond the 200.
    EXPECT_GE(m.NM, s.common * 9 / 10);
    EXPECT_LE(m.NM, s.common);
    // Putative matching alone leaves NF at 0.
    EXPECT_EQ(m.NF, 0);
    ExpectTrue(m, s);
  }
}

TEST_F(TwoViewMatcherTest, ResultReachesBothMatchFilesAndReloadsEqual) {
  // One pass writes directly, the other through the asynchronous saver; FinishSavingResults must
  // finish before the files are read back, or the reload could find no record.
  for (int async : {0, 1}) {
    SCOPED_TRACE(async ? "through the saver" : "direct write");
    GlobalConfig::param_asynchronous_write = async;
    SceneOptions o;
    o.seed = 11 + async;
    MakeScene(a_, b_, o);
    TwoViewMatcher m(a_, b_);
    m.ComputePMatch(1, 2);
    TwoViewMatcher::FinishSavingResults();
    ASSERT_GT(m.NM, 0);

    TwoViewMatcher loaded(a_, b_);
    loaded.LoadDefaultPMatch();
    ASSERT_EQ(loaded.NM, m.NM);
    EXPECT_EQ(Columns(loaded.putative_matches, loaded.NM), Columns(m.putative_matches, m.NM));

    // Photo 2's file speaks from its own side; the pair still reads image 1 first.
    MatchFile file2(b_.path, 0);
    TwoViewMatcher from2(a_, b_);
    // Reading from photo 2's file must give the same columns as reading from photo 1's.
    from2.LoadDefaultPMatch(&file2);
    ASSERT_EQ(from2.NM, m.NM);
    EXPECT_EQ(Columns(from2.putative_matches, from2.NM), Columns(m.putative_matches, m.NM));
  }
}

TEST_F(TwoViewMatcherTest, MatchedPairIsNotMatchedAgainUnlessForced) {
  MakeScene(a_, b_, SceneOptions());
  TwoViewMatcher m(a_, b_);
  m.ComputePMatch(0, 2);
  const int first = m.NM;
  ASSERT_GT(first, 0);

  // Photo 2 now shows something else entirely.
  SceneOptions other;
  other.seed = 99;
  BasicImage c;
  NamePhoto(c, dir_.path(), "p3", 640, 480, 500);
  // Rebuilding b_ from another scene changes photo 2's features; a first argument of 0 keeps the
  // earlier record, 1 matches afresh, finds nothing and marks the pair failed with NF = -1.
  MakeScene(c, b_, other);
  m.ComputePMatch(0, 2);
  EXPECT_EQ(m.NM, first);
  m.ComputePMatch(1, 2);
  EXPECT_EQ(m.NM, 0);
  EXPECT_EQ(m.NF, -1);
}

TEST_F(TwoViewMatcherTest, NegativeWorkerMatchesNothing) {
  MakeScene(a_, b_, SceneOptions());
  TwoViewMatcher m(a_, b_);
  // A negative second argument gives the same result as a failed pair: NM 0 and NF -1.
  m.ComputePMatch(0, -1);
  EXPECT_EQ(m.NM, 0);
  EXPECT_EQ(m.NF, -1);
}

TEST_F(TwoViewMatcherTest, StationaryFilterDropsOnlyMatchesThatStayPut) {
  // Two features that stay put (one by less than 640 / 500 pixels), one that
  // moves 2 pixels along x only, one that moves far.
  const double moves[4][2] = {{0, 0}, {1.2, -1.2}, {2, 0}, {50, 30}};
  std::mt19937 rng(3);
  struct Case {
    int filter, width2;
    int kept;
  };
  // Filter off keeps all four; on with equal widths drops features 0 and 1; on with photo 2 600
  // pixels wide keeps all four, so the filter acts only when the widths match.
  for (const Case& c : {Case{0, 640, 4}, Case{1, 640, 2}, Case{1, 600, 4}}) {
    SCOPED_TRACE(testing::Message() << "filter " << c.filter << " width " << c.width2);
    GlobalConfig::param_no_stationary_points = c.filter;
    b_.PhotoINFO::width = c.width2;
    a_.ResizeFeatureData(4, 5);
    b_.ResizeFeatureData(4, 5);
    for (int k = 0; k < 4; ++k) {
      const std::vector<double> d = RandomDescriptor(rng);
      SetFeature(a_, k, 100 + 100 * k, 200, d);
      // Feature 1 moves 1.2 pixels on each axis, below 640 / 500 = 1.28, and is dropped; feature 2
      // moves 2 pixels and stays.
      SetFeature(b_, k, 100 + 100 * k + moves[k][0], 200 + moves[k][1], d);
    }
    TwoViewMatcher m(a_, b_);
    m.ComputePMatch(0, 2);
    EXPECT_EQ(m.NM, c.kept);
    if (c.kept == 2) {
      EXPECT_EQ(m.putative_matches[0][0], 2);
      EXPECT_EQ(m.putative_matches[0][1], 3);
    }
  }
}

TEST_F(TwoViewMatcherTest, SelfPairFindsRepeatsButNeverTheFeatureItself) {
  // A grid of 12 copies of one pattern, 30 pixels apart, plus a copy of
  // another pattern 10 pixels from its twin, and 150 copies of a third.
  std::mt19937 rng(5);
  const std::vector<double> grid = RandomDescriptor(rng), near = RandomDescriptor(rng), many = RandomDescriptor(rng);
  const int n = 12 + 2 + 150;
  a_.ResizeFeatureData(n, 5);
  int k = 0;
  for (int i = 0; i < 12; ++i) SetFeature(a_, k++, 50 + 30 * i, 100, grid);
  SetFeature(a_, k++, 300, 300, near);
  SetFeature(a_, k++, 310, 305, near);
  // 25 features per row at 25-pixel steps, six rows 23.5 pixels apart.
  for (int i = 0; i < 150; ++i) SetFeature(a_, k++, 25 * (i % 25), 400 + 25 * (i / 25) * 0.1 + (i / 25) * 21, many);

  Points<int> out;
  const int count = TwoViewMatcher::ComputeSelfPMatch(*a_.descriptors, *a_.descriptors, *a_.locations,
                                                      *a_.locations, out);
  // Counts the matches each feature starts, which also shows a feature never matches itself.
  std::vector<int> per(n, 0);
  for (int c = 0; c < count; ++c) {
    const int i = out[0][c], j = out[1][c];
    ASSERT_NE(i, j);
    ++per[i];
  }
  // Each grid copy matches the other 11; the near pair, about 11 pixels apart, matches not at all.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(per[i], 11) << "grid feature " << i;
  EXPECT_EQ(per[12], 0);
  EXPECT_EQ(per[13], 0);
  // No feature gets more than 101 matches, and the first of the 150 copies reaches that cap.
  for (int i = 14; i < n; ++i) EXPECT_LE(per[i], 101);
  EXPECT_EQ(per[14], 101);

  // Through the pair: both photos of one title and width.
  b_.ResizeFeatureData(0, 5);
  TwoViewMatcher self(a_, a_);
  self.ComputePMatch(0, 2);
  // A self pair through the matcher must find as many as the direct call.
  EXPECT_EQ(self.NM, count);

  FeatureData empty;
  empty.ResizeFeatureData(1, 5);
  Points<unsigned char> none;
  // An empty first set gives no matches and leaves the output with width 0.
  EXPECT_EQ(TwoViewMatcher::ComputeSelfPMatch(none, *a_.descriptors, *empty.locations, *a_.locations, out), 0);
  EXPECT_EQ(out.width, 0);
}

TEST_F(TwoViewMatcherTest, SelfMatchRoomGrowsPastTheHeadroomForTinySets) {
  // Two features whose matches alone exceed a room of two pairs.
  std::mt19937 rng(8);
  const std::vector<double> d = RandomDescriptor(rng);
  a_.ResizeFeatureData(120, 5);
  for (int i = 0; i < 120; ++i) SetFeature(a_, i, 30 * (i % 20), 30 * (i / 20), d);
  Points<unsigned char> two;
  two.resize(128, 2);
  // Copies the first two features: 2 × 128 descriptor bytes and 2 × 5 location floats.
  std::memcpy(two.data, a_.descriptors->data, 256);
  FeatureData::LocationData two_loc(5, 2);
  std::memcpy(two_loc.data, a_.locations->data, sizeof(float) * 10);
  Points<int> out;
  const int count = TwoViewMatcher::ComputeSelfPMatch(two, *a_.descriptors, two_loc, *a_.locations, out);
  // Each of the two features matches 101 of the 120 copies, the cap, so the output must have grown
  // to hold 202 pairs.
  EXPECT_EQ(count, 2 * 101);
  EXPECT_GE(out.width, count);
}

TEST_F(TwoViewMatcherTest, PreemptiveCountUsesOnlyTheLeadingFeatures) {
  SceneOptions o;
  o.points = 150;
  MakeScene(a_, b_, o);
  TwoViewMatcher m(a_, b_);
  // With no preemptive descriptors set, the preemptive count is 0.
  EXPECT_EQ(m.ComputeMatchPP(), 0);  // no preemptive descriptors yet

  std::vector<unsigned short, std::allocator<unsigned short>> s1, s2;
  auto fill = [](BasicImage& img, std::vector<unsigned short>& s) {
    // Eight spare entries let the start move up to 7 shorts (14 bytes) to reach a 16-byte boundary
    // and still hold every row.
    s.assign(size_t(img.count) * 128 + 8, 0);
    // 16-byte aligned rows for the vector products.
    unsigned short* base = s.data();
    while (reinterpret_cast<uintptr_t>(base) % 16) ++base;
    for (int k = 0; k < img.count; ++k)
      for (int i = 0; i < 128; ++i) base[k * 128 + i] = (*img.descriptors)[k][i];
    img.preemptive_descriptors = base;
  };
  fill(a_, s1);
  fill(b_, s2);

  const int saved = GlobalConfig::param_siftmatch_sub;
  GlobalConfig::param_siftmatch_sub = 100;
  // The reference: the CPU matcher on the first 100 features of each photo.
  Points<unsigned char> d1, d2;
  d1.resize(128, 100);
  d2.resize(128, 100);
  std::memcpy(d1.data, a_.descriptors->data, 128 * 100);
  std::memcpy(d2.data, b_.descriptors->data, 128 * 100);
  Points<int> ref;
  const int expected = TwoViewMatcher::ComputePMatch(d1, d2, ref, 2);
  EXPECT_GT(expected, 0);
  EXPECT_EQ(m.ComputeMatchPP(), expected);
  // The preemptive count is returned only; NM stays 0.
  EXPECT_EQ(m.NM, 0);
  GlobalConfig::param_siftmatch_sub = saved;
  // s1 and s2 die with this test, so the photos must not keep pointers into them.
  a_.preemptive_descriptors = b_.preemptive_descriptors = nullptr;
}

TEST_F(TwoViewMatcherTest, GuidedMatchingKeepsPutativeMatchesAndFiles) {
  SceneOptions o;
  o.points = 300;
  MakeScene(a_, b_, o);
  GlobalConfig::param_asynchronous_write = 0;
  TwoViewMatcher m(a_, b_);
  m.ComputePMatch(0, 2);
  m.ComputeIMatch();
  ASSERT_GT(m.NF, 100);
  const int nm = m.NM;
  const auto putative = Columns(m.putative_matches, nm);
  const std::string mat = std::string(a_.path) + ".mat";
  auto read = [](const std::string& p) {
    FILE* f = fopen(p.c_str(), "rb");
    std::string s;
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    if (f) fclose(f);
    return s;
  };
  // The match file's bytes are kept to prove guided matching writes nothing.
  const std::string before = read(mat);

  testing::internal::CaptureStdout();
  const int nf = m.ComputeGuidedMatch();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(nf, m.NF);
  EXPECT_GE(m.NF, 100);
  EXPECT_NE(log.find("Guided Matching [th="), std::string::npos);
  EXPECT_NE(log.find("Guided Match: ["), std::string::npos);
  EXPECT_EQ(m.NM, nm);
  EXPECT_EQ(Columns(m.putative_matches, nm), putative);
  EXPECT_EQ(read(mat), before);

  // Too few inliers: nothing happens.
  TwoViewMatcher few(a_, b_);
  // Fewer than 8 inliers: guided matching returns 0 and leaves NF as it was.
  few.NF = 7;
  EXPECT_EQ(few.ComputeGuidedMatch(), 0);
  EXPECT_EQ(few.NF, 7);
}

TEST_F(TwoViewMatcherTest, GuidedThresholdFollowsTheSimilarityResidual) {
  // Two centred squares shifted by (40, 10), each corner pushed along x by
  // +r or -r in a pattern no similarity can follow: the fitted similarity is
  // the shift and every residual is exactly r. Photo 2 is 1600 pixels wide.
  struct Case {
    double r;
    const char* th;
  };
  std::mt19937 rng(4);
  for (const Case& c : {Case{2, "[th=16]"}, Case{10, "[th=40]"}, Case{300, "[th=300]"}}) {
    SCOPED_TRACE(c.th);
    a_.ResizeFeatureData(8, 5);
    b_.ResizeFeatureData(8, 5);
    b_.PhotoINFO::width = 1600;
    const int sx[4] = {1, -1, -1, 1}, sy[4] = {1, 1, -1, -1};
    for (int k = 0; k < 8; ++k) {
      const double half = k < 4 ? 50 : 120;
      const double x = 320 + sx[k % 4] * half, y = 240 + sy[k % 4] * half;
      const std::vector<double> d = RandomDescriptor(rng);
      SetFeature(a_, k, x, y, d);
      // The x offset sx·sy·r alternates +r, -r around each square, which no similarity can absorb,
      // so the fitted similarity is the (40, 10) shift and each residual is r.
      SetFeature(b_, k, x + 40 + c.r * sx[k % 4] * sy[k % 4], y + 10, d);
    }
    TwoViewMatcher m(a_, b_);
    // NF and identity inliers are set by hand so ComputeFH and guided matching run without a
    // verification.
    m.NF = 8;
    m.inlier_matches.resize(8, 2);
    for (int k = 0; k < 8; ++k) m.inlier_matches[0][k] = m.inlier_matches[1][k] = k;
    double S[3][3], residual;
    m.ComputeFH(S, residual);
    EXPECT_NEAR(S[0][2] / S[2][2], 40, 1e-6);
    EXPECT_NEAR(residual, c.r, 1e-6);
    testing::internal::CaptureStdout();
    m.ComputeGuidedMatch();
    const std::string log = testing::internal::GetCapturedStdout();
    // The printed threshold follows the residual: r = 2 gives 16, r = 10 gives 40, r = 300 gives
    // 300.
    EXPECT_NE(log.find(c.th), std::string::npos) << log;
  }
}

TEST_F(TwoViewMatcherTest, DiscardWritesAnEmptyResultIntoBothFiles) {
  MakeScene(a_, b_, SceneOptions());
  GlobalConfig::param_asynchronous_write = 0;
  TwoViewMatcher m(a_, b_);
  m.ComputePMatch(0, 2);
  m.ComputeIMatch();
  ASSERT_GT(m.NF, 0);
  // Discarding sets NF 0 and GE 100 and writes that into both files, while NM keeps the putative
  // count.
  m.DiscardMatch();
  EXPECT_EQ(m.NF, 0);
  EXPECT_EQ(m.GE, 100);
  for (BasicImage* photo : {&a_, &b_}) {
    MatchFile file(photo->path, 0);
    TwoViewMatcher loaded(a_, b_);
    loaded.LoadDefaultIMatch(&file);
    EXPECT_EQ(loaded.NM, m.NM);
    EXPECT_EQ(loaded.NF, 0);
    EXPECT_EQ(loaded.GE, 100);
  }
}

TEST_F(TwoViewMatcherTest, ShrinkKeepsReconstructedInliersFirst) {
  a_.ResizeFeatureData(10, 5);
  b_.ResizeFeatureData(10, 5);
  TwoViewMatcher m(a_, b_);
  m.NF = 5;
  m.NE = 3;
  m.inlier_matches.resize(5, 2);
  for (int k = 0; k < 5; ++k) m.inlier_matches[0][k] = m.inlier_matches[1][k] = k;
  // All of photo 1's rows are loaded, so no inlier is out of reach and the call changes nothing.
  m.ShrinkMatchingFeatureSet();  // all rows loaded: nothing changes
  EXPECT_EQ(m.NF, 5);

  // Only part of photo 1's features loaded; inlier 0 names one beyond them.
  m.inlier_matches[0][0] = 8;
  // Only 6 of 10 location rows count as loaded, so inlier 0, naming feature 8, must go.
  a_.locations->height = 6;
  a_.count = 10;
  m.ShrinkMatchingFeatureSet();
  // Restores the full height so photo 1's table is whole again after the call.
  a_.locations->height = 10;
  // Inlier 0 was reconstructed, so NE drops 3 to 2 and NF 5 to 4; the test expects order 2, 1, 4,
  // 3, with reconstructed inliers still ahead of the rest.
  EXPECT_EQ(m.NE, 2);
  EXPECT_EQ(m.NF, 4);
  EXPECT_EQ(m.inlier_matches[1][0], 2);
  EXPECT_EQ(m.inlier_matches[1][1], 1);
  EXPECT_EQ(m.inlier_matches[1][2], 4);
  EXPECT_EQ(m.inlier_matches[1][3], 3);
}

}  // namespace
