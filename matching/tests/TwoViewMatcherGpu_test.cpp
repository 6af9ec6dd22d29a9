// Putative and guided matching of a pair on the feature library's matchers
// (the stand-in library of the program folder): the same pairs as the CPU
// route, and the CPU route when no matcher can be had.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matching/TwoViewMatcher.h"
#include "matching/tests/BindingFixture.h"
#include "matching/tests/TwoViewFixture.h"

using namespace twoview_test;

namespace {

class GpuPairTest : public BindingTest {
 protected:
  void SetUp() override {
    BindingTest::SetUp();
    // The write mode is saved here and restored in TearDown, because GlobalConfig is shared across
    // tests.
    saved_async_ = GlobalConfig::param_asynchronous_write;
    GlobalConfig::param_asynchronous_write = 0;
    GlobalConfig::param_use_brinvexmatch_extra = 0;
    NamePhoto(a_, dir_.path(), "p1", 640, 480, 500);
    NamePhoto(b_, dir_.path(), "p2", 640, 480, 500);
    SceneOptions o;
    // There are 150 shared points, 15 of which photo 2 sees at random places. Photo 1 has 40
    // features of its own and photo 2 has 25.
    o.points = 150;
    o.extra1 = 40;
    o.extra2 = 25;
    o.wrong = 15;
    scene_ = MakeScene(a_, b_, o);
  }
  void TearDown() override {
    GlobalConfig::param_asynchronous_write = saved_async_;
    GlobalConfig::param_use_brinvexmatch_extra = 0;
    GlobalUtil::ChangeSiftMatchMethod(-3, 0, -1);  // the second matcher
    BindingTest::TearDown();
  }

  static std::vector<std::pair<int, int>> Pairs(const TwoViewMatcher& m) {
    std::vector<std::pair<int, int>> out;
    // Row 0 holds the feature index in photo a, and row 1 the matching index in photo b.
    for (int k = 0; k < m.NM; ++k) out.emplace_back(m.putative_matches[0][k], m.putative_matches[1][k]);
    return out;
  }
  std::vector<std::pair<int, int>> CpuPairs() {
    TwoViewMatcher cpu(a_, b_);
    // Worker 2 gives the reference pairs, while workers 0 and 1 are the ones checked on the
    // library's matchers.
    cpu.ComputePMatch(0, 2);
    return Pairs(cpu);
  }

  TempDir dir_;
  BasicImage a_, b_;
  Scene scene_;
  int saved_async_;
};

TEST_F(GpuPairTest, WorkersZeroAndOneMatchOnTheLibraryWithTheCpuResult) {
  const auto expected = CpuPairs();
  ASSERT_GT(expected.size(), 120u);

  TwoViewMatcher m(a_, b_);
  m.ComputePMatch(0, 0);
  EXPECT_NE(g_brinvex.matcher, nullptr) << "worker 0 did not use the library";
  EXPECT_EQ(GlobalConfig::param_use_brinvexmatch, 1);
  EXPECT_EQ(Pairs(m), expected);

  // Worker 1 is expected to use the second matcher only while this flag is on.
  GlobalConfig::param_use_brinvexmatch_extra = 1;
  TwoViewMatcher second(a_, b_);
  second.ComputePMatch(0, 1);
  EXPECT_NE(g_brinvex.second_matcher, nullptr) << "worker 1 did not use the second matcher";
  EXPECT_EQ(GlobalConfig::param_use_brinvexmatch_extra, 1);
  EXPECT_EQ(Pairs(second), expected);
  EXPECT_EQ(Log().find("ERROR"), std::string::npos);
}

TEST_F(GpuPairTest, WithoutTheLibraryWorkerZeroMatchesOnTheCpu) {
  const auto expected = CpuPairs();
  // With the library file missing and the work path unusable, no matcher can be loaded. The
  // library flag is then expected to drop to 0 and matching to fall back to the CPU.
  g_brinvex.library_file = "libbrinvex-missing.so";
  snprintf(GlobalUtil::szWorkPath, GlobalUtil::kPathMax, "%s", "/nonexistent/");
  TwoViewMatcher m(a_, b_);
  m.ComputePMatch(0, 0);
  EXPECT_EQ(GlobalConfig::param_use_brinvexmatch, 0);
  EXPECT_EQ(Pairs(m), expected);
  EXPECT_NE(Log().find("WARNING: further matching will use CPU!\r\n"), std::string::npos);
}

TEST_F(GpuPairTest, GuidedMatchingOnTheLibraryAgreesWithTheCpu) {
  TwoViewMatcher m(a_, b_);
  m.ComputePMatch(0, 2);
  m.ComputeIMatch();
  ASSERT_GT(m.NF, 100);

  TwoViewMatcher gpu(a_, b_), cpu(a_, b_);
  for (TwoViewMatcher* g : {&gpu, &cpu}) {
    // Only the TwoViewGeometry part of m is assigned. The match counts and lists are copied after
    // it, so both matchers start guided matching from the same state.
    static_cast<TwoViewGeometry&>(*g) = m;
    g->NM = m.NM;
    g->putative_matches = m.putative_matches;
    g->inlier_matches = m.inlier_matches;
  }
  gpu.ComputeGuidedMatch();
  EXPECT_NE(Log().find("GPU Guided Matching"), std::string::npos);
  // Clearing the library flag sends this call down the CPU route.
  GlobalConfig::param_use_brinvexmatch = 0;
  cpu.ComputeGuidedMatch();
  // rfind with position 0 tests for a prefix: the log must start with the CPU route's message.
  EXPECT_EQ(Log().rfind("Guided Matching [th=", 0), 0u) << "the CPU route";
  EXPECT_EQ(gpu.NF, cpu.NF);
  for (int k = 0; k < gpu.NF; ++k) {
    // Every inlier from guided matching on the library must be a true correspondence from the
    // scene.
    ASSERT_EQ(scene_.truth[gpu.inlier_matches[1][k]], gpu.inlier_matches[0][k]);
  }
  EXPECT_EQ(gpu.NM, m.NM) << "the putative matches come back after guided matching";
}

}  // namespace
