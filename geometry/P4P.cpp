/*
 * Finds camera matrices with an unknown focal length from four 3D points X and their image points
 * x. Each point triple yields a row of three quadratics in (x, y), and every choice of three rows
 * gives a degree-6 determinant polynomial. The four determinants are spread into a 20x30 template,
 * reduced by LU, and turned into a 10x10 action matrix. Each real eigenvector of that matrix that
 * passes consistency and conditioning tests yields a focal length, a rotation and a translation.
 * PerspectivFourPointN wraps this with a scaling of the image coordinates.
 */
#include "geometry/P4P.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "geometry/MatrixUtil.h"
#include "geometry/PMatrix.h"

namespace {

// Monomials (1, x, x^2, y, xy, y^2) of a quadratic as powers (of x, of y).
const int kQuadPowers[6][2] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {0, 2}};

// Dense bivariate polynomial, coefficient of x^a y^b at [a][b].
struct Poly {
  // 7x7 covers total degree 6, the degree of a determinant of three quadratics; entries with a + b
  // > 6 stay 0.
  double c[7][7];
};

void FromQuadratic(const double* q, Poly& out) {
  // Only six of the 49 coefficients get written, so the rest must be cleared.
  memset(&out, 0, sizeof(out));
  for (int i = 0; i < 6; ++i) out.c[kQuadPowers[i][0]][kQuadPowers[i][1]] = q[i];
}

void Multiply(const Poly& a, const Poly& b, Poly& out) {
  memset(&out, 0, sizeof(out));
  // Terms whose total degree would pass 6 are dropped, which loses nothing for the determinant's
  // products of three quadratics. Zero coefficients of a are skipped.
  for (int i = 0; i < 7; ++i)
    for (int j = 0; i + j < 7; ++j) {
      if (a.c[i][j] == 0.0) continue;
      for (int k = 0; i + k < 7; ++k)
        for (int l = 0; j + l < 7 && k + l + i + j <= 6; ++l) out.c[i + k][j + l] += a.c[i][j] * b.c[k][l];
    }
}

void AddScaled(Poly& acc, const Poly& p, double s) {
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j) acc.c[i][j] += s * p.c[i][j];
}

// Which coefficient of a determinant fills each template column, for the
// determinant times 1, x, y, xy and y^2; -1 leaves the entry 0.
const int kTemplate[5][30] = {
    {0, 1, 7, 8, 9, 10, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, -1, -1, 25, 26, -1, -1, 27, -1, -1, -1, -1, -1},
    {-1, 0, -1, 7, 8, 9, -1, 13, 14, 15, 16, -1, 18, 19, 20, -1, 22, 23, 24, -1, -1, 25, 26, -1, -1, 27, -1, -1, -1, -1},
    {-1, -1, 0, 1, 2, 3, 7, 8, 9, 10, 11, 13, 14, 15, 16, 18, 19, 20, 21, -1, 22, 23, 24, -1, 25, 26, -1, 27, -1, -1},
    {-1, -1, -1, 0, 1, 2, -1, 7, 8, 9, 10, -1, 13, 14, 15, -1, 18, 19, 20, 21, -1, 22, 23, 24, -1, 25, 26, -1, 27, -1},
    {-1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 4, 7, 8, 9, 10, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27},
};

// Point triples of the four coefficient rows.
const int kTriples[4][3] = {{0, 1, 2}, {0, 2, 1}, {1, 3, 2}, {2, 3, 1}};

}  // namespace

// Fills one row of three quadratics in (x, y), six coefficients each in kQuadPowers order.
// PerspectivFourPointX later weights the three columns by A, B and 1. Only ua, va, ub and vc of
// the image points enter, with differences of the three world points.
void P4P::ComputeCoeffecientsP4P(const double* X, const double* x, int a, int b, int c, double out[18]) {
  const double* Pa = X + 3 * a;
  const double* Pb = X + 3 * b;
  const double* Pc = X + 3 * c;
  const double ua = x[2 * a], va = x[2 * a + 1];
  const double ub = x[2 * b];
  const double vc = x[2 * c + 1];
  const double du = ua - ub, dv = va - vc;
  const double Xab = Pa[0] - Pb[0], Yab = Pa[1] - Pb[1], Zab = Pa[2] - Pb[2];
  const double Xac = Pa[0] - Pc[0], Yac = Pa[1] - Pc[1], Zac = Pa[2] - Pc[2];
  auto W = [&](int k) {
    return va * ub * (Pa[k] - Pb[k]) - ua * vc * (Pa[k] - Pc[k]) + ub * vc * (Pb[k] - Pc[k]);
  };
  const double WX = W(0), WY = W(1), WZ = W(2);
  // The 18 values run column by column: q[0..5] is column 0, q[6..11] column 1 and q[12..17]
  // column 2.
  const double q[18] = {-dv * Xab - du * Yac, 2 * du * Xac - 2 * dv * Yab, dv * Xab + du * Yac,
                        -2 * du * Zac,        -2 * dv * Zab,               -dv * Xab + du * Yac,
                        dv * Yab - du * Xac,  -2 * dv * Xab - 2 * du * Yac, du * Xac - dv * Yab,
                        2 * dv * Zab,         -2 * du * Zac,               -du * Xac - dv * Yab,
                        -WZ,                  0,                           -WZ,
                        2 * WY,               -2 * WX,                     WZ};
  memcpy(out, q, sizeof(q));
}

void P4P::ComputeDeterminantP4P(const double row1[18], const double row2[18], const double row3[18],
                                double out[28]) {
  Poly m[3][3];
  const double* rows[3] = {row1, row2, row3};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) FromQuadratic(rows[r] + 6 * k, m[r][k]);
  Poly det, minor, t1, t2;
  memset(&det, 0, sizeof(det));
  // This is a cofactor expansion along row 0, where the cyclic k1 and k2 give each 2x2 minor its
  // sign: det = sum over k of m0k (m1k1 m2k2 - m1k2 m2k1).
  for (int k = 0; k < 3; ++k) {
    const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
    Multiply(m[1][k1], m[2][k2], t1);
    Multiply(m[1][k2], m[2][k1], t2);
    memcpy(&minor, &t1, sizeof(minor));
    AddScaled(minor, t2, -1.0);
    Multiply(m[0][k], minor, t1);
    AddScaled(det, t1, 1.0);
  }
  // The 28 coefficients are ordered by power of y, then of x: indices 0..6 hold 1..x^6, 7 is y, 8
  // is xy, and 27 is y^6.
  int index = 0;
  for (int yb = 0; yb <= 6; ++yb)
    for (int xa = 0; xa + yb <= 6; ++xa) out[index++] = det.c[xa][yb];
}

int P4P::PerspectivFourPointN(const double* X, const double* x, double P[][3][4], double* focal, double focal_min,
                              double focal_max) {
  // c is at least 1 and at least every image radius, so the scaled points lie in the unit disc. A
  // camera for the scaled points fits the originals after left-multiplying by diag(c, c, 1), hence
  // rows 0 and 1 and the focal length are multiplied back by c. A focal_max <= 0 stays <= 0 when
  // divided.
  double c = 1.0;
  for (int i = 0; i < 4; ++i) c = std::max(c, std::sqrt(x[2 * i] * x[2 * i] + x[2 * i + 1] * x[2 * i + 1]));
  double scaled[8];
  for (int i = 0; i < 8; ++i) scaled[i] = x[i] / c;
  const int count = PerspectivFourPointX(X, scaled, P, focal, focal_min / c, focal_max / c);
  for (int m = 0; m < count; ++m) {
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 4; ++k) P[m][r][k] *= c;
    focal[m] *= c;
  }
  return count;
}

int P4P::PerspectivFourPointX(const double* X, const double* x, double P[][3][4], double* focal, double focal_min,
                              double focal_max) {
  double rows[4][18];
  // Each of the four rows comes from one point triple of kTriples.
  for (int i = 0; i < 4; ++i) ComputeCoeffecientsP4P(X, x, kTriples[i][0], kTriples[i][1], kTriples[i][2], rows[i]);
  double D[4][28];
  // The four determinants cover every choice of three of the four rows.
  ComputeDeterminantP4P(rows[0], rows[1], rows[2], D[0]);
  ComputeDeterminantP4P(rows[0], rows[1], rows[3], D[1]);
  ComputeDeterminantP4P(rows[0], rows[2], rows[3], D[2]);
  ComputeDeterminantP4P(rows[1], rows[2], rows[3], D[3]);

  // 20x30 template, column-major for LAPACK.
  const int m = 20, n = 30;
  double T[20 * 30] = {};
  // Row 4k + i holds determinant i placed by kTemplate[k]; entries marked -1 keep the zero from
  // the initialiser.
  for (int k = 0; k < 5; ++k)
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 30; ++j)
        if (kTemplate[k][j] >= 0) T[(4 * k + i) + m * j] = D[i][kTemplate[k][j]];
  int ipiv[20], info = 0;
  // dgetrf pivots rows and leaves the upper trapezoid in T. A positive info reports an exactly
  // zero pivot, and the solve then gives no solutions.
  dgetrf_(&m, &n, T, &m, ipiv, &info);
  if (info != 0) return 0;
  // Working from column 19 back to 16 leaves rows 15..19 with only their diagonal inside columns
  // 15..19. Each of those rows then ties one monomial to columns 20..29 alone.
  auto U = [&T](int r, int c) -> double& { return T[r + 20 * c]; };
  // Clear the block of rows 15..19 above its diagonal.
  for (int f = 19; f >= 16; --f) {
    if (U(f, f) == 0.0) return 0;
    for (int row = f - 1; row >= 15; --row) {
      const double factor = U(row, f) / U(f, f);
      for (int col = f; col < 30; ++col) U(row, col) -= factor * U(f, col);
    }
  }
  if (U(15, 15) == 0.0) return 0;

  // Multiplication by 1/y on the monomials of columns 20..29, handed over
  // column-major so that LAPACK returns right eigenvectors.
  double action[100] = {};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 10; ++c) action[10 * c + r] = -U(15 + r, 20 + c) / U(15 + r, 15 + r);
  const int unit_columns[6] = {0, 1, 2, 4, 5, 7};
  // Rows 4..9 are unit rows that copy columns 0, 1, 2, 4, 5 and 7 in turn.
  for (int r = 4; r < 10; ++r) action[10 * unit_columns[r - 4] + r] = 1.0;
  double values[20], vectors[100];
  // The right eigenvectors come back one per row of vectors, and a failed decomposition gives no
  // solutions.
  if (!MatrixUtil::lapack_eigen_decompose(10, action, values, vectors, 0)) return 0;

  int count = 0;
  for (int s = 0; s < 10; ++s) {
    // Only eigenvalues whose imaginary part is exactly zero are used, which is how dgeev reports
    // real ones.
    if (values[10 + s] != 0.0) continue;
    // With e[4..9] proportional to (1, x, x^2, y, xy, y^2), e[9] e[4] = e[7]^2 and e[9] e[6] =
    // e[8]^2 must hold. The tolerance is absolute, applied to the unit-length eigenvector dgeev
    // returns.
    const double* e = vectors + 10 * s;
    // e[4..9] stand for y^6 (1, x, x^2, y, xy, y^2).
    if (e[9] == 0.0 || std::fabs(e[9] * e[4] - e[7] * e[7]) > 0.001 || std::fabs(e[9] * e[6] - e[8] * e[8]) > 0.001)
      continue;

    double sys[12];
    // Each row's three quadratics are evaluated at e and scaled by their largest magnitude, so the
    // absolute thresholds of Last_Null_Vector_T see comparable rows. sys is 4x3 column-major.
    for (int i = 0; i < 4; ++i) {
      double row[3];
      for (int k = 0; k < 3; ++k) {
        row[k] = 0.0;
        for (int t = 0; t < 6; ++t) row[k] += rows[i][6 * k + t] * e[4 + t];
      }
      const double largest = std::max(std::fabs(row[0]), std::max(std::fabs(row[1]), std::fabs(row[2])));
      for (int k = 0; k < 3; ++k) sys[i + 4 * k] = largest > 0.0 ? row[k] / largest : row[k];
    }
    double ab[3];
    // The null vector is (A, B, 1) up to scale, and a system that fails the conditioning test
    // drops this eigenvector.
    if (!MatrixUtil::Last_Null_Vector_T(sys, ab, 4, 3)) continue;
    const double A = ab[0] / ab[2], B = ab[1] / ab[2];
    const double f2 = A * A + B * B;
    // The negated form rejects a NaN f2. f2 = A^2 + B^2 is the squared focal length, and focal_max
    // <= 0 sets no upper bound.
    if (!(f2 >= focal_min * focal_min) || !(f2 >= 1e-12)) continue;
    if (focal_max > 0.0 && f2 > focal_max * focal_max) continue;

    // The quaternion is built from e[9], e[7] and e[8], with a zero last component.
    const double quat[4] = {e[9], e[7], e[8], 0.0};
    double R[3][3];
    RotationUtil::Quaternion2Matrix(quat, R);
    double M[3][3];
    // M = [[A, B, 0], [-B, A, 0], [0, 0, 1]] R. Its upper 2x2 block is sqrt(f2) times a rotation
    // about the optical axis, so the focal length sits in rows 0 and 1.
    for (int j = 0; j < 3; ++j) {
      M[0][j] = A * R[0][j] + B * R[1][j];
      M[1][j] = -B * R[0][j] + A * R[1][j];
      M[2][j] = R[2][j];
    }

    // Translation and scale from points 0, 1, 2: (t0, t1, t2, s).
    double lin[24];
    // For each of points 0..2, rows 2k and 2k+1 of the 6x4 column-major system state t0 - u t2 + s
    // (mk0 - u mk2) = 0 and t1 - v t2 + s (mk1 - v mk2) = 0. Together they say s M X + t projects
    // to (u, v).
    for (int k = 0; k < 3; ++k) {
      double mk[3];
      for (int r = 0; r < 3; ++r) mk[r] = M[r][0] * X[3 * k] + M[r][1] * X[3 * k + 1] + M[r][2] * X[3 * k + 2];
      const double u = x[2 * k], v = x[2 * k + 1];
      const int r0 = 2 * k, r1 = 2 * k + 1;
      lin[r0 + 6 * 0] = 1.0;
      lin[r0 + 6 * 1] = 0.0;
      lin[r0 + 6 * 2] = -u;
      lin[r0 + 6 * 3] = mk[0] - u * mk[2];
      lin[r1 + 6 * 0] = 0.0;
      lin[r1 + 6 * 1] = 1.0;
      lin[r1 + 6 * 2] = -v;
      lin[r1 + 6 * 3] = mk[1] - v * mk[2];
    }
    double ts[4];
    if (!MatrixUtil::Last_Null_Vector_T(lin, ts, 6, 4)) continue;
    // Dividing by s gives P = [M | t/s]. count can reach 10, one per eigenvalue, so P and focal
    // need room for 10 solutions.
    for (int r = 0; r < 3; ++r) {
      for (int j = 0; j < 3; ++j) P[count][r][j] = M[r][j];
      P[count][r][3] = ts[r] / ts[3];
    }
    focal[count] = std::sqrt(f2);
    ++count;
  }
  return count;
}
