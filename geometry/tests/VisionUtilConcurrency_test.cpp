/*
 * Runs the fundamental-matrix, homography, essential-matrix triangulation and five-point
 * estimators on several threads at once over synthetic two-view scenes. One test checks that each
 * thread's results are correct. The other checks that every concurrent round equals, bit for bit,
 * the same round replayed alone from the same seed. StartGate releases all workers together so
 * their estimator calls overlap. LAPACK is initialised on the main thread before any worker
 * starts.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/Points.h"
#include "foundation/RandomDraws.h"
#include "geometry/MatrixUtil.h"
#include "geometry/VisionUtil.h"
#include "geometry/fivesolver.h"
#include "geometry/tests/TwoViewScene.h"

namespace {

// Holds every thread until all have arrived, so that the estimators overlap.
class StartGate {
 public:
  explicit StartGate(int count) : waiting_(count) {}
  // Each arrival decrements the count under the lock, and the last one wakes the others. The
  // predicate wait covers spurious wakeups and lets the last thread pass at once. The count is
  // never reset, so the gate works for exactly count arrivals. A later call drives it below zero
  // and blocks forever.
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--waiting_ == 0) cv_.notify_all();
    cv_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_;
};

struct Outcome {
  // Defaults that fail every expectation, so a thread that never stored a result cannot pass.
  int f_count = -1, h_count = -1, e_ok = -1, five_ok = 0;
  double e_diff = 1, h_diff = 1, r_diff = 1;
};

void Work(unsigned seed, StartGate* gate, Outcome* out) {
  scene::Options o;
  o.n = 150;
  o.outliers = 0.3;
  o.seed = seed;
  o.outlier_margin = 1e-3;
  // Both scenes are built before the gate, using the same seed, so only the estimator calls
  // overlap.
  const scene::Scene s = scene::Make(o);
  o.planar = true;
  const scene::Scene plane = scene::Make(o);
  gate->ArriveAndWait();
  for (int round = 0; round < 5; ++round) {
    double E[9];
    std::vector<int> inliers(o.n);
    // Image points are focal-normalised, so the fundamental matrix found here is compared with the
    // true essential matrix up to scale and sign.
    out->f_count = VisionUtil::RANSAC_F(s.p.data(), s.q.data(), o.n, 1e-6, E, inliers.data());
    out->e_diff = scene::MaxDiff(scene::Canonical(E), scene::Canonical(s.E));

    double H[9];
    std::vector<char> mask(o.n);
    out->h_count = VisionUtil::RANSAC_H(plane.p.data(), plane.q.data(), o.n, H, 1e-6, mask.data());
    out->h_diff = scene::MaxDiff(scene::Canonical(H), scene::Canonical(plane.H));

    Points<double> p1, p2, X;
    p1.resize(2, s.inliers);
    p2.resize(2, s.inliers);
    // Only the true correspondences are copied, k counting up to s.inliers, so TriangulateE sees
    // no outliers.
    for (int k = 0, i = 0; i < o.n; ++i) {
      if (!s.inlier[i]) continue;
      p1[k][0] = s.p[2 * i];
      p1[k][1] = s.p[2 * i + 1];
      p2[k][0] = s.q[2 * i];
      p2[k][1] = s.q[2 * i + 1];
      ++k;
    }
    float R[9], T[3], error;
    out->e_ok = VisionUtil::TriangulateE(p1, p2, s.inliers, E, 1000, 1000, R, T, X, error, 0.3f,
                                         0.5001f, 1e-3f);
    out->r_diff = 0;
    for (int i = 0; i < 9; ++i) out->r_diff = std::max(out->r_diff, std::fabs(R[i] - s.R[i]));

    double Es[90];
    // five_ok counts rounds in which the solver returned at least one matrix. Es has room for ten
    // 3x3 solutions.
    out->five_ok += FivePointSolver::SolveEssentialMatrix(s.p.data(), s.q.data(), Es) > 0;
  }
}

TEST(GeometryThreads, EstimatorsRunConcurrently) {
  // As at program start: LAPACK's first-call constants are filled before any worker exists.
  MatrixUtil::Initialize_CLAPACK();
  const int kThreads = 6;
  StartGate gate(kThreads);
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(Work, 100u + t, &gate, &outcomes[t]);
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    const Outcome& r = outcomes[t];
    // lround(0.3 * 150) = 45 outliers leave 105 true pairs.
    EXPECT_EQ(r.f_count, 105);  // 150 pairs, 30% outliers
    EXPECT_LT(r.e_diff, 1e-6);
    EXPECT_EQ(r.h_count, 105);
    EXPECT_LT(r.h_diff, 1e-6);
    EXPECT_EQ(r.e_ok, 1);
    EXPECT_LT(r.r_diff, 1e-5);
    EXPECT_EQ(r.five_ok, 5);
  }
}

// Everything one round of the estimators returns, compared bit for bit.
struct Round {
  int f_count = 0, h_count = 0, e_ok = 0, five = 0;
  double E[9] = {}, H[9] = {}, Es[90] = {};
  std::vector<int> inliers;
  std::vector<char> mask;
  float R[9] = {}, T[3] = {}, error = 0;

  // Arrays are compared with memcmp, so any difference in bits, even one rounding step, counts as
  // a mismatch.
  bool operator==(const Round& o) const {
    return f_count == o.f_count && h_count == o.h_count && e_ok == o.e_ok && five == o.five &&
           inliers == o.inliers && mask == o.mask && !memcmp(E, o.E, sizeof(E)) &&
           !memcmp(H, o.H, sizeof(H)) && !memcmp(Es, o.Es, sizeof(Es)) && !memcmp(R, o.R, sizeof(R)) &&
           !memcmp(T, o.T, sizeof(T)) && !memcmp(&error, &o.error, sizeof(error));
  }
};

struct Scenes {
  scene::Scene general, planar;
};

Scenes MakeScenes(unsigned seed) {
  scene::Options o;
  o.n = 120;
  o.outliers = 0.4;
  // With 0.5-pixel noise no two samples give the same model, so a changed draw sequence shows up
  // in the results.
  o.noise_px = 0.5;  // so that every sample gives a slightly different model
  o.seed = seed;
  o.outlier_margin = 1e-3;
  Scenes s{scene::Make(o), {}};
  o.planar = true;
  s.planar = scene::Make(o);
  return s;
}

Round RunRound(const Scenes& s) {
  const scene::Scene& g = s.general;
  const int n = static_cast<int>(g.inlier.size());
  Round r;
  // RANSAC_F writes the indices of its inlier pairs into the first f_count entries, which are read
  // back below as r.inliers[k].
  r.inliers.assign(n, -1);
  r.f_count = VisionUtil::RANSAC_F(g.p.data(), g.q.data(), n, 4e-6, r.E, r.inliers.data());
  r.mask.assign(n, 0);
  r.h_count = VisionUtil::RANSAC_H(s.planar.p.data(), s.planar.q.data(), n, r.H, 4e-6, r.mask.data());
  if (r.f_count > 0) {
    Points<double> p1(2, r.f_count), p2(2, r.f_count), X;
    for (int k = 0; k < r.f_count; ++k) {
      const int i = r.inliers[k];
      p1[k][0] = g.p[2 * i];
      p1[k][1] = g.p[2 * i + 1];
      p2[k][0] = g.q[2 * i];
      p2[k][1] = g.q[2 * i + 1];
    }
    double E[9];
    // TriangulateE gets a copy, so r.E keeps exactly what RANSAC_F returned whatever the call does
    // with its matrix.
    memcpy(E, r.E, sizeof(E));
    r.e_ok = VisionUtil::TriangulateE(p1, p2, r.f_count, E, 1000, 1000, r.R, r.T, X, r.error, 0.3f, 0.5001f, 50.f);
  }
  r.five = FivePointSolver::SolveEssentialMatrix(g.p.data(), g.q.data(), r.Es);
  return r;
}

// Many threads run the estimators at once, each on its own scenes, drawing
// from its own generator; afterwards every thread's rounds are run again
// alone from the same seed. Any state the estimators shared between threads
// (draws, scratch memory, solver state) would make some round differ.
TEST(GeometryThreads, ConcurrentRoundsEqualTheSameRoundsRunAlone) {
  MatrixUtil::Initialize_CLAPACK();
  const int kThreads = 8, kRounds = 12;
  // The process seed is read once so that each replay below can start from it.
  const unsigned seed = RandomDraws::Seed();
  std::vector<Scenes> scenes;
  // Scenes are built on the main thread before any worker exists, and each thread only reads its
  // own.
  for (int t = 0; t < kThreads; ++t) scenes.push_back(MakeScenes(300u + t));
  std::vector<std::vector<Round>> concurrent(kThreads);
  StartGate gate(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to concurrent[t], whose outer vector is sized before the threads
    // start and never grows.
    threads.emplace_back([&, t] {
      gate.ArriveAndWait();
      // A fresh thread's own generator starts from the process seed.
      for (int r = 0; r < kRounds; ++r) concurrent[t].push_back(RunRound(scenes[t]));
    });
  }
  for (std::thread& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) {
    // Each replay opens a Scope with the process seed, the same start a fresh thread's generator
    // gets, so thread t's rounds are replayed from the same draws.
    RandomDraws::Scope alone(seed);
    for (int r = 0; r < kRounds; ++r) {
      const Round expected = RunRound(scenes[t]);
      EXPECT_GT(expected.f_count, 0) << "thread " << t << " round " << r;
      EXPECT_TRUE(concurrent[t][r] == expected) << "thread " << t << " round " << r;
    }
  }
}

}  // namespace
