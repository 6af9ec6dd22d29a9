/*
 * Tests Polynomial::FindRoots on polynomials built from chosen roots, so the true roots are known
 * exactly. FromRoots expands prod (x - r) with complex arithmetic and keeps the real parts; Solve
 * passes descending coefficients with degree size - 1 and packs the re and im outputs.
 * ExpectSameRoots pairs each expected root with its nearest unused found root, so any order is
 * accepted, but counts and multiplicities must match. Further cases cover repeated roots, tiny
 * coefficient scales, a zero constant term, rejected inputs and a quartic without real roots.
 */
#include "geometry/Polynomial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace {

typedef std::complex<double> Root;

// Descending coefficients of prod (x - r_i) for real or conjugate-paired roots.
std::vector<double> FromRoots(const std::vector<Root>& roots) {
  std::vector<Root> c(1, Root(1.0));
  for (const Root& r : roots) {
    // Multiplying by (x - r) adds c[i] to the same position and subtracts c[i] r one position
    // lower; for example, [1] with root 2 becomes [1, -2].
    std::vector<Root> next(c.size() + 1, Root(0.0));
    for (size_t i = 0; i < c.size(); ++i) {
      next[i] += c[i];
      next[i + 1] -= c[i] * r;
    }
    c = next;
  }
  std::vector<double> out;
  // The imaginary parts cancel only when complex roots come in conjugate pairs, as every case
  // supplies them.
  for (const Root& x : c) out.push_back(x.real());
  return out;
}

std::vector<Root> Solve(const std::vector<double>& coeffs) {
  Polynomial poly;
  double re[Polynomial::MAX_DEGREE], im[Polynomial::MAX_DEGREE];
  // The degree is one less than the number of descending coefficients, and the return value is how
  // many roots were written.
  const int count = poly.FindRoots(coeffs.data(), static_cast<int>(coeffs.size()) - 1, re, im);
  std::vector<Root> roots;
  for (int i = 0; i < count; ++i) roots.push_back(Root(re[i], im[i]));
  return roots;
}

// Every expected root is matched by a distinct found root.
void ExpectSameRoots(const std::vector<Root>& expected, std::vector<Root> found, double tol) {
  ASSERT_EQ(expected.size(), found.size());
  for (const Root& r : expected) {
    auto best = std::min_element(found.begin(), found.end(), [&](const Root& x, const Root& y) {
      return std::abs(x - r) < std::abs(y - r);
    });
    EXPECT_NEAR(std::abs(*best - r), 0.0, tol) << "root " << r;
    // Erasing the match stops one found root from satisfying two expected ones, so a double root
    // needs two found roots.
    found.erase(best);
  }
}

struct RootCase {
  const char* name;
  std::vector<Root> roots;
  double tol;
};

TEST(Polynomial, FindsKnownRoots) {
  const RootCase cases[] = {
      {"four real", {Root(1), Root(-2), Root(3.5), Root(0.25)}, 1e-9},
      {"four complex", {Root(1, 2), Root(1, -2), Root(-0.5, 0.3), Root(-0.5, -0.3)}, 1e-9},
      {"mixed", {Root(2), Root(-7), Root(0.1, 4), Root(0.1, -4)}, 1e-9},
      {"wide magnitudes", {Root(1e-3), Root(1e3), Root(-5), Root(40)}, 1e-7},
      {"cubic", {Root(1), Root(2), Root(3)}, 1e-9},
      {"quadratic", {Root(-4), Root(9)}, 1e-12},
      {"linear", {Root(2.5)}, 1e-15},
      {"degree eleven", {Root(1), Root(-1), Root(2), Root(-2), Root(3), Root(0.5), Root(-0.5), Root(1, 1),
                         Root(1, -1), Root(-3, 0.5), Root(-3, -0.5)},
       1e-6},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameRoots(c.roots, Solve(FromRoots(c.roots)), c.tol);
  }
}

TEST(Polynomial, DoubleRootConverges) {
  // A double zero converges only to about the square root of the precision.
  ExpectSameRoots({Root(2), Root(2), Root(-1), Root(3)}, Solve(FromRoots({Root(2), Root(2), Root(-1), Root(3)})),
                  1e-6);
}

TEST(Polynomial, FailedShiftsReturnOnlyRootsFound) {
  // Exact triple and quadruple zeros defeat every shift; whatever comes back
  // must still be a zero.
  for (const std::vector<double>& c : {std::vector<double>{1, -3, 3, -1}, std::vector<double>{1, -4, 6, -4, 1}}) {
    const std::vector<Root> found = Solve(c);
    // c.size() is degree + 1, so at most degree roots may come back, and any that do must lie near
    // 1.
    EXPECT_LT(found.size(), c.size());
    for (const Root& r : found) EXPECT_NEAR(0.0, std::abs(r - Root(1.0)), 1e-3);
  }
}

TEST(Polynomial, ScaledCoefficientsKeepRoots) {
  std::vector<double> c = FromRoots({Root(1), Root(-2), Root(3), Root(4)});
  // Every coefficient shrinks by 1e-30, which leaves the roots unchanged, so no absolute size
  // threshold may reject the polynomial.
  for (double& x : c) x *= 1e-30;
  ExpectSameRoots({Root(1), Root(-2), Root(3), Root(4)}, Solve(c), 1e-9);
}

TEST(Polynomial, ZeroConstantTermGivesRootAtOriginFirst) {
  // x (x - 1)(x - 2)(x + 3)
  const std::vector<Root> found = Solve(FromRoots({Root(0), Root(1), Root(2), Root(-3)}));
  ASSERT_EQ(4u, found.size());
  // A zero constant term must give an exact 0 as the first root, before the remaining roots are
  // found.
  EXPECT_EQ(Root(0.0), found[0]);
  ExpectSameRoots({Root(1), Root(2), Root(-3)}, std::vector<Root>(found.begin() + 1, found.end()), 1e-12);
}

TEST(Polynomial, NoRootsForZeroLeadingCoefficientBadDegreeOrNonFiniteInput) {
  // A zero leading coefficient, a NaN or an infinity each yields no roots at all.
  EXPECT_TRUE(Solve({0, 1, 2, 3, 4}).empty());
  EXPECT_TRUE(Solve({1, NAN, 2, 3, 4}).empty());
  EXPECT_TRUE(Solve({1, 2, 3, 4, INFINITY}).empty());
  Polynomial poly;
  double re[16], im[16];
  const double c[13] = {1};
  // Degree 0 and degree 12 are both rejected, while degree eleven above succeeds; c is long enough
  // for 13 coefficients.
  EXPECT_EQ(0, poly.FindRoots(c, 0, re, im));
  EXPECT_EQ(0, poly.FindRoots(c, 12, re, im));
}

TEST(Polynomial, QuarticWithoutRealRootsHasOnlyComplexRoots) {
  // x^4 + 1
  const std::vector<Root> found = Solve({1, 0, 0, 0, 1});
  ASSERT_EQ(4u, found.size());
  for (const Root& r : found) {
    EXPECT_NE(0.0, r.imag());
    EXPECT_NEAR(1.0, std::abs(r), 1e-12);
  }
}

}  // namespace
