#ifndef KORV_GEOMETRY_FIVESOLVER_H_
#define KORV_GEOMETRY_FIVESOLVER_H_

// Minimal relative orientation: every real essential matrix through five
// correspondences in focal-normalised coordinates (q^T E p = 0), from the
// Groebner-basis form of the five-point problem. Stateless; the solver uses
// fixed stack arrays so that RANSAC workers can run it concurrently.
class FivePointSolver {
 public:
  // p, q: 5 points of 2 doubles each. E: room for 10 row-major 3x3 matrices.
  // Returns the number of solutions (0 to 10), each of unit Frobenius norm and
  // arbitrary sign; E is untouched when there are none.
  static int SolveEssentialMatrix(const double* p, const double* q, double* E);

  // The steps, in the order SolveEssentialMatrix runs them.
  // N (4 x 9): the null-space basis X, Y, Z, W of the 5 x 9 epipolar system.
  static void ComputeNullSpace5P(const double* p, const double* q, double* N);
  // M (10 x 20): rows 0-8 the entries of E E^T E - trace(E E^T) E / 2, row 9
  // det E, for E = x X + y Y + z Z + W, in the cubic monomial order
  // x^3 x^2y xy^2 y^3 x^2z xyz y^2z xz^2 yz^2 z^3 x^2 xy y^2 xz yz z^2 x y z 1.
  static void ComputePolynomialCoeffecients(const double* N, double* M);
  // Reduces M in place; false when a pivot is too small (degenerate sample).
  static bool GaussJordanElimination5P(double* M);
  // A (10 x 10): the action matrix of multiplication by x on the basis
  // x^2 xy y^2 xz yz z^2 x y z 1, stored transposed for LAPACK.
  static void BuildActionMatrix(const double* M, double* A);

  // Solves five fixed pairs; the start-up self-test ignores the count.
  static int TestFivePointSolver();
};

#endif  // KORV_GEOMETRY_FIVESOLVER_H_
