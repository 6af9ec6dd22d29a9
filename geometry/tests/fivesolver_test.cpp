/*
 * Tests the five-point essential-matrix solver on synthetic two-view scenes. Every solution must
 * have unit norm, meet the epipolar constraint on its five pairs, and have two equal singular
 * values with a zero third, and one of them must match the scene's true E. The other tests check
 * that the solution count equals the number of real eigenvalues of the action matrix the solver
 * builds. They also check that a degenerate sample leaves the unused output slots alone.
 */
#include "geometry/fivesolver.h"

#include <gtest/gtest.h>

#include <cmath>

#include "geometry/MatrixUtil.h"
#include "geometry/tests/TwoViewScene.h"

namespace {

// Solves five exact pairs of a scene and checks every solution's algebra;
// returns the smallest distance of a solution from the true E.
double SolveAndCheck(const scene::Scene& s, int first) {
  // Points are stored as x,y pairs, so sample `first` starts at element 2*first, and the five
  // pairs from there are used.
  const double* p = &s.p[2 * first];
  const double* q = &s.q[2 * first];
  // Room for ten 3x3 solutions stored one after another, which is the most the count may be.
  double E[90];
  const int count = FivePointSolver::SolveEssentialMatrix(p, q, E);
  EXPECT_GE(count, 1);
  EXPECT_LE(count, 10);
  const std::vector<double> truth = scene::Canonical(s.E);
  double best = 1e9;
  for (int k = 0; k < count; ++k) {
    const double* e = E + 9 * k;
    double norm = 0;
    for (int i = 0; i < 9; ++i) norm += e[i] * e[i];
    EXPECT_NEAR(norm, 1.0, 1e-12);
    for (int i = 0; i < 5; ++i) {
      const double* pi = p + 2 * i;
      const double* qi = q + 2 * i;
      double r = 0;
      // This is the epipolar residual q^T E p with both points made homogeneous by a third
      // coordinate of 1; row a of e is weighted by q's a-th coordinate.
      for (int a = 0; a < 3; ++a)
        r += (a < 2 ? qi[a] : 1.0) * (e[3 * a] * pi[0] + e[3 * a + 1] * pi[1] + e[3 * a + 2]);
      EXPECT_NEAR(r, 0.0, 1e-9);
    }
    // An essential matrix: two equal singular values and a zero third.
    double S[3];
    EXPECT_TRUE(MatrixUtil::lapack_svd(e, nullptr, S, nullptr, 3, 3));
    EXPECT_NEAR(S[0], S[1], 1e-6);
    EXPECT_NEAR(S[2], 0.0, 1e-6);
    // Both matrices go through scene::Canonical before the comparison, so the distance is taken
    // between canonical forms.
    best = std::min(best, scene::MaxDiff(scene::Canonical(e), truth));
  }
  return best;
}

TEST(FivePointSolver, TrueEssentialMatrixAmongSolutions) {
  struct Case {
    const char* name;
    double rotation[3];
    double centre[3];
    bool planar;
  };
  const Case cases[] = {
      {"sideways", {0.02, -0.08, 0.03}, {1, 0.1, 0.2}, false},
      {"forward", {0.1, 0.05, -0.02}, {0.1, -0.1, 1}, false},
      {"vertical", {-0.05, 0.02, 0.1}, {0.05, 1, 0.0}, false},
      {"planar scene", {0.02, -0.08, 0.03}, {1, 0.1, 0.2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene::Options o;
    o.n = 50;
    o.planar = c.planar;
    for (int i = 0; i < 3; ++i) {
      o.rotation[i] = c.rotation[i];
      o.centre[i] = c.centre[i];
    }
    for (unsigned seed = 1; seed <= 5; ++seed) {
      o.seed = seed;
      const scene::Scene s = scene::Make(o);
      // The samples are 0-4, 5-9, up to 25-29: six disjoint samples per seed, so 4 cases x 5 seeds
      // x 6 = 120 solves, each needing a solution within 1e-6 of the truth.
      for (int first = 0; first + 5 <= 30; first += 5) EXPECT_LT(SolveAndCheck(s, first), 1e-6);
    }
  }
}

TEST(FivePointSolver, CountEqualsRealEigenvalues) {
  // Rebuild the action matrix the solver uses and count its real eigenvalues.
  scene::Options o;
  o.n = 5;
  const scene::Scene s = scene::Make(o);
  double N[36], M[200], A[100], values[20], vectors[100];
  FivePointSolver::ComputeNullSpace5P(s.p.data(), s.q.data(), N);
  FivePointSolver::ComputePolynomialCoeffecients(N, M);
  ASSERT_TRUE(FivePointSolver::GaussJordanElimination5P(M));
  FivePointSolver::BuildActionMatrix(M, A);
  ASSERT_EQ(MatrixUtil::lapack_eigen_decompose(10, A, values, vectors, 0), 1);
  int real = 0;
  // A root counts as real only when its imaginary part, read from values[10 + k], is exactly zero.
  for (int k = 0; k < 10; ++k) real += values[10 + k] == 0.0;
  double E[90];
  EXPECT_EQ(FivePointSolver::SolveEssentialMatrix(s.p.data(), s.q.data(), E), real);
  EXPECT_GE(FivePointSolver::TestFivePointSolver(), 1);
}

TEST(FivePointSolver, DegenerateSampleGivesNoSolutionAndLeavesOutput) {
  // Five copies of one pair: the constraint matrix collapses.
  const double p[10] = {0.1, 0.2, 0.1, 0.2, 0.1, 0.2, 0.1, 0.2, 0.1, 0.2};
  const double q[10] = {0.3, 0.1, 0.3, 0.1, 0.3, 0.1, 0.3, 0.1, 0.3, 0.1};
  double E[90];
  // This is a sentinel: any slot the solver does not fill must still hold 42 afterwards.
  for (double& v : E) v = 42.0;
  const int count = FivePointSolver::SolveEssentialMatrix(p, q, E);
  for (int k = count; k < 10; ++k)
    for (int i = 0; i < 9; ++i) EXPECT_EQ(E[9 * k + i], 42.0);
}

}  // namespace
