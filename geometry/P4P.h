#ifndef KORV_GEOMETRY_P4P_H_
#define KORV_GEOMETRY_P4P_H_

// Camera pose and focal length from four 2D-3D pairs. The camera is
// P = [M | t], M = [[A, B, 0], [-B, A, 0], [0, 0, 1]] R, with R the rotation
// of the quaternion (y, 1, x, 0) and f = |(A, B)|; each point triple gives
// A q0(x, y) + B q1(x, y) + q2(x, y) = 0 with quadratics q, so the minors of
// the four triples' rows vanish, which is solved through a 10x10 action
// matrix. Stateless; may run on several threads at once.
class P4P {
 public:
  static const int MAX_SOLUTIONS = 10;

  // X: 4 world points, x: 4 image points (pixels from the principal point).
  // Writes up to 10 cameras and their focal lengths within
  // [focal_min, focal_max] (focal_max <= 0: no upper bound). Returns the count.
  static int PerspectivFourPointN(const double* X, const double* x, double P[][3][4], double* focal,
                                  double focal_min, double focal_max);
  // The same on image points and bounds already scaled to about unit size.
  static int PerspectivFourPointX(const double* X, const double* x, double P[][3][4], double* focal,
                                  double focal_min, double focal_max);
  // Equation of points a, b, c: q0, q1, q2 in out[0..5], [6..11], [12..17],
  // each over the monomials (1, x, x^2, y, xy, y^2).
  static void ComputeCoeffecientsP4P(const double* X, const double* x, int a, int b, int c, double out[18]);
  // Determinant of the 3x3 matrix of three coefficient rows: 28
  // coefficients, x^a y^b at index a + sum over j < b of (7 - j).
  static void ComputeDeterminantP4P(const double row1[18], const double row2[18], const double row3[18],
                                    double out[28]);
};

#endif  // KORV_GEOMETRY_P4P_H_
