/*
 * Checks GlobalUtil's GPU SIFT matching calls against the CPU matcher FeatureMatch::MatchPX on
 * random descriptor sets, and checks how an unusable matcher switches matching off. Sets builds
 * both sets and the CPU reference. AsPairs hands a flat int vector to the GPU calls as rows of
 * two, and ToPairs reads back the first count rows. GpuMatchTest resets the matching globals
 * around each test, so no test inherits another's matcher state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "matching/FeatureMatch.h"
#include "matching/tests/BindingFixture.h"

namespace {

using Pairs = std::vector<std::pair<int, int>>;

// m descriptors and n descriptors, the first of set 2 noisy copies of set 1's
// in shuffled order, scaled to length about 512.
struct Sets {
  // Flat storage: descriptor i of set 1 runs from a[128*i] to a[128*i+127], and b is laid out the
  // same way.
  std::vector<unsigned char> a, b;
  // These are filled only after a and b stop growing, since a later push_back could reallocate and
  // leave the pointers dangling.
  std::vector<unsigned char*> rows_a, rows_b;
  int m, n;

  // Base entries are cubes of uniform numbers, so most of them sit near zero. Descriptor k of set
  // 2 copies base row (7k) mod m; with m = 180, k = 1 takes row 7 and k = 26 takes row 2. No m
  // used here is a multiple of 7, so the rows taken are distinct. The noise stays within ±0.15 and
  // is clamped at zero.
  Sets(unsigned seed, int m_, int n_) : m(m_), n(n_) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::vector<std::vector<double>> base;
    auto add = [](std::vector<unsigned char>& out, const std::vector<double>& v) {
      double length = 0;
      for (double x : v) length += x * x;
      for (double x : v) out.push_back((unsigned char)std::min(255.0, 512 * x / std::sqrt(length)));
    };
    for (int i = 0; i < m; ++i) {
      std::vector<double> v(128);
      for (double& x : v) x = std::pow(uniform(rng), 3);
      base.push_back(v);
      add(a, v);
    }
    for (int k = 0; k < n; ++k) {
      std::vector<double> v = base[(k * 7) % m];
      for (double& x : v) x = std::max(0.0, x + 0.3 * uniform(rng) * (uniform(rng) - 0.5));
      add(b, v);
    }
    for (int i = 0; i < m; ++i) rows_a.push_back(&a[size_t(i) * 128]);
    for (int k = 0; k < n; ++k) rows_b.push_back(&b[size_t(k) * 128]);
  }

  // Row 0 of out holds indices into set 1 and row 1 holds indices into set 2; the current
  // param_siftmatch_mbm is passed on.
  Pairs OnCpu() {
    Points<int> out;
    const int count = FeatureMatch::MatchPX(m, n, rows_a.data(), rows_b.data(), out, 0.7, 0.8,
                                            GlobalConfig::param_siftmatch_mbm, 1);
    Pairs pairs;
    for (int c = 0; c < count; ++c) pairs.push_back({out[0][c], out[1][c]});
    return pairs;
  }
};

// Pair c sits at out[2c] and out[2c+1], so count must not exceed out.size()/2.
Pairs ToPairs(const std::vector<int>& out, int count) {
  Pairs pairs;
  for (int c = 0; c < count; ++c) pairs.push_back({out[2 * c], out[2 * c + 1]});
  return pairs;
}

// The vector must hold two ints for every pair the callee may write.
int (*AsPairs(std::vector<int>& v))[2] { return reinterpret_cast<int(*)[2]>(v.data()); }

class GpuMatchTest : public BindingTest {
 protected:
  void SetUp() override {
    BindingTest::SetUp();
    GlobalConfig::param_use_brinvexmatch_extra = 0;
    GlobalConfig::param_siftmatch_mbm = 1;
    GlobalTasks::__TerminateFlag = 0;
  }
  void TearDown() override {
    // Calls ChangeSiftMatchMethod with -3 and clears the flags SetUp set, before the base
    // fixture's own teardown.
    GlobalUtil::ChangeSiftMatchMethod(-3, 0, -1);
    GlobalConfig::param_use_brinvexmatch_extra = 0;
    GlobalTasks::__TerminateFlag = 0;
    BindingTest::TearDown();
  }
};

TEST_F(GpuMatchTest, LibraryMatchersGiveTheCpuMatches) {
  Sets s(3, 180, 150);
  const Pairs cpu = s.OnCpu();
  // Keeps the equality checks below from passing on two empty results.
  ASSERT_GT(cpu.size(), 20u);
  std::vector<int> out(2 * 150);
  int count = GlobalUtil::MatchSIFTonGPU(s.m, s.n, s.a.data(), s.b.data(), AsPairs(out), 0.7f, 0.8f);
  EXPECT_EQ(ToPairs(out, count), cpu);

  GlobalConfig::param_use_brinvexmatch_extra = 1;
  ASSERT_EQ(g_brinvex.matching_test, 1);
  // Without this, stale pairs from the first call could let a short second result pass.
  std::fill(out.begin(), out.end(), -1);
  count = GlobalUtil::MatchSIFTonGPU2(s.m, s.n, s.a.data(), s.b.data(), AsPairs(out), 0.7f, 0.8f);
  EXPECT_EQ(ToPairs(out, count), cpu);
  EXPECT_NE(g_brinvex.second_matcher, nullptr);
  EXPECT_NE(g_brinvex.second_matcher, g_brinvex.matcher);
  // Log() is read as the text logged since its previous call.
  EXPECT_EQ(Log().find("ERROR"), std::string::npos);
}

TEST_F(GpuMatchTest, NoMatcherSwitchesMatchingToTheCpu) {
  ScopedSwitch fail("KORV_BRINVEX_FAIL_CREATE_MATCH", "1");
  GlobalConfig::param_use_brinvexmatch_extra = 1;
  Sets s(4, 20, 20);
  std::vector<int> out(40);
  EXPECT_EQ(GlobalUtil::MatchSIFTonGPU(s.m, s.n, s.a.data(), s.b.data(), AsPairs(out), 0.7f, 0.8f), 0);
  EXPECT_EQ(GlobalConfig::param_use_brinvexmatch, 0);
  EXPECT_EQ(GlobalConfig::param_use_brinvexmatch_extra, 0);
  EXPECT_NE(Log().find("WARNING: GPU feature matching is disabled\r\n"
                       "WARNING: further matching will use CPU!\r\n"),
            std::string::npos);
  // Once matching is switched off, the call still returns no pairs and does not repeat the
  // warnings.
  EXPECT_EQ(GlobalUtil::MatchSIFTonGPU(s.m, s.n, s.a.data(), s.b.data(), AsPairs(out), 0.7f, 0.8f), 0);
  EXPECT_EQ(Log(), "");
}

// One row of the table below: the globals set before MatchSIFTonGPU2 and the exact log it must
// produce.
struct SecondGpuCase {
  const char* label;
  int gpu_matching;   // param_use_brinvexmatch
  int first_check;    // matching_test of worker 0's matcher
  int user_break;
  const char* context_switch;  // KORV_BRINVEX_MATCH_CONTEXT, or null
  const char* log;
};

// Each case makes the second GPU unusable in a different way. The call must return no pairs, turn
// the extra matcher off, create no second matcher and log the case's text exactly once.
TEST_F(GpuMatchTest, SecondGpuIsDisabledOnceWhenUnusable) {
  const SecondGpuCase cases[] = {
      {"GPU matching off", 0, 1, 0, nullptr, "ERROR: second GPU is disabled\r\n"},
      {"first matcher failed its check", 1, 0, 0, nullptr, "ERROR: second GPU is disabled\r\n"},
      {"user break while waiting", 1, -1, 1, nullptr,
       "INFO: waiting for the second GPU\r\nERROR: second GPU is disabled\r\n"},
      {"context check fails", 1, 1, 0, "0", "ERROR: second GPU is disabled\r\n"},
  };
  Sets s(5, 20, 20);
  std::vector<int> out(40);
  for (const SecondGpuCase& c : cases) {
    SCOPED_TRACE(c.label);
    GlobalConfig::param_use_brinvexmatch = c.gpu_matching;
    GlobalConfig::param_use_brinvexmatch_extra = 1;
    g_brinvex.matching_test = c.first_check;
    GlobalTasks::__TerminateFlag = c.user_break;
    if (c.context_switch) setenv("KORV_BRINVEX_MATCH_CONTEXT", c.context_switch, 1);
    // Drains the previous pass's text, so only this call's log is compared.
    Log();
    EXPECT_EQ(GlobalUtil::MatchSIFTonGPU2(s.m, s.n, s.a.data(), s.b.data(), AsPairs(out), 0.7f, 0.8f), 0);
    EXPECT_EQ(GlobalConfig::param_use_brinvexmatch_extra, 0);
    EXPECT_EQ(g_brinvex.second_matcher, nullptr);
    EXPECT_EQ(Log(), c.log);
    // Switched off: later calls are silent.
    EXPECT_EQ(GlobalUtil::MatchSIFTonGPU2(s.m, s.n, s.a.data(), s.b.data(), AsPairs(out), 0.7f, 0.8f), 0);
    EXPECT_EQ(Log(), "");
    unsetenv("KORV_BRINVEX_MATCH_CONTEXT");
    GlobalTasks::__TerminateFlag = 0;
  }
}

TEST_F(GpuMatchTest, GuidedMatchingFollowsTheHomography) {
  const int m = 60;
  Sets s(6, m, m);
  // Set 2 is set 1 itself; photo 2 is photo 1 moved 100 pixels right.
  std::vector<float> xy1, xy2;
  // Point i is (10i, 7·(i mod 9)) in photo 1 and 100 pixels to the right in photo 2; for i = 12
  // these are (120, 21) and (220, 21).
  for (int i = 0; i < m; ++i) {
    const float x = 10.0f * i, y = 7.0f * (i % 9);
    for (float v : {x, y, 0.0f, 1.0f, 0.0f}) xy1.push_back(v);
    for (float v : {x + 100, y, 0.0f, 1.0f, 0.0f}) xy2.push_back(v);
  }
  double shift[3][3] = {{1, 0, 100}, {0, 1, 0}, {0, 0, 1}};
  double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  std::vector<int> out(2 * m);
  int count = GlobalUtil::MatchSIFTonGPU_G(m, m, s.a.data(), s.a.data(), xy1.data(), xy2.data(), 3,
                                           shift, 4.0f, nullptr, 16.0f, 0.7f, 0.8f, m, AsPairs(out));
  // Under the shift each descriptor meets its own copy at the predicted spot, so all m pairs come
  // back as (i, i).
  ASSERT_EQ(count, m);
  for (int c = 0; c < count; ++c) EXPECT_EQ(out[2 * c], out[2 * c + 1]);
  // The identity predicts every point 100 pixels from its copy, and no pair is found.
  count = GlobalUtil::MatchSIFTonGPU_G(m, m, s.a.data(), s.a.data(), xy1.data(), xy2.data(), 3,
                                       identity, 4.0f, nullptr, 16.0f, 0.7f, 0.8f, m, AsPairs(out));
  EXPECT_EQ(count, 0);
}

// A matcher answering with pairs outside the sets or beyond the room given.
class LyingMatcher : public BrinvexMatch {
 public:
  int PrepareContext() override { return 1; }
  void SelectDevice(int) override {}
  void SetFeatureLimit(int) override {}
  void Destroy() override {}
  void LoadDescriptors(int, int, const unsigned char*, int) override {}
  int MatchLoaded(int, int (*out)[2], int, float, float) override {
    const int pairs[4][2] = {{0, 0}, {7, -1}, {1, 50}, {2, 3}};
    for (int k = 0; k < 4; ++k) {
      out[k][0] = pairs[k][0];
      out[k][1] = pairs[k][1];
    }
    return 1000000;
  }
  void LoadLocations(int, const float*, int) override {}
  int MatchLoadedGuided(int, int (*)[2], float[3][3], float[3][3], float, float, float, float,
                        int) override {
    return 0;
  }
  ~LyingMatcher() = default;
};

TEST_F(GpuMatchTest, PairsOutsideTheSetsAreDropped) {
  LyingMatcher lying;
  g_brinvex.matcher = &lying;
  g_brinvex.language = 3;  // an existing CUDA matcher is used as it is
  Sets s(7, 4, 4);
  std::vector<int> out(8);
  const int count = GlobalUtil::MatchSIFTonGPU(4, 4, s.a.data(), s.b.data(), AsPairs(out), 0.7f, 0.8f);
  // Only the in-range pairs survive, in their order, and the count comes from them rather than
  // from the matcher's claim.
  EXPECT_EQ(ToPairs(out, count), (Pairs{{0, 0}, {2, 3}}));
  EXPECT_NE(Log().find("ERROR: feature matcher returned 2 invalid pairs"), std::string::npos);
  // Cleared before lying is destroyed, so teardown finds no pointer to a dead object.
  g_brinvex.matcher = nullptr;
}

TEST_F(GpuMatchTest, MethodSwitch) {
  GlobalConfig::param_use_brinvexmatch = 2;
  GlobalUtil::ChangeSiftMatchMethod(2, 1, -1);  // toggling the current method: CPU
  EXPECT_EQ(GlobalConfig::param_use_brinvexmatch, 0);
  GlobalUtil::ChangeSiftMatchMethod(2, 1, -1);  // and back to CUDA
  EXPECT_EQ(GlobalConfig::param_use_brinvexmatch, 2);
  EXPECT_EQ(g_brinvex.language, 3);
  // An accepted method also sets param_siftmatch_mbm from the third argument.
  GlobalUtil::ChangeSiftMatchMethod(1, 0, 0);
  EXPECT_EQ(GlobalConfig::param_use_brinvexmatch, 1);
  EXPECT_EQ(g_brinvex.language, 1);
  EXPECT_EQ(GlobalConfig::param_siftmatch_mbm, 0);
  GlobalUtil::ChangeSiftMatchMethod(0, 0, 1);  // below 1: nothing changes
  EXPECT_EQ(GlobalConfig::param_use_brinvexmatch, 1);
  EXPECT_EQ(GlobalConfig::param_siftmatch_mbm, 0);

  GlobalConfig::param_siftmatch_mbm = 1;
  Sets s(8, 30, 30);
  std::vector<int> out(60);
  // One match creates a matcher, so the -2 call has one to release while the method stays 1.
  GlobalUtil::MatchSIFTonGPU(s.m, s.n, s.a.data(), s.b.data(), AsPairs(out), 0.7f, 0.8f);
  ASSERT_NE(g_brinvex.matcher, nullptr);
  GlobalUtil::ChangeSiftMatchMethod(-2, 0, -1);
  EXPECT_EQ(g_brinvex.matcher, nullptr);
  EXPECT_EQ(GlobalConfig::param_use_brinvexmatch, 1);
}

}  // namespace
