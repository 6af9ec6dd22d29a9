#ifndef KORV_GEOMETRY_POLYNOMIAL_H_
#define KORV_GEOMETRY_POLYNOMIAL_H_

// Jenkins-Traub three-stage root finder for polynomials with real
// coefficients (RPOLY), degree at most 11. One object holds the working state
// of one solve and owns no heap memory; use one object per thread.
class Polynomial {
 public:
  static const int MAX_DEGREE = 11;

  // Roots of op[0] x^degree + ... + op[degree] (descending powers). Real and
  // imaginary parts go to zeror/zeroi (degree entries each) in the order
  // found. Returns the number of roots found: 0 for a zero leading or a
  // non-finite coefficient or a degree outside 1..11, fewer than degree when all 20
  // shifts fail on the remaining polynomial.
  int FindRoots(const double* op, int degree, double* zeror, double* zeroi);

  // Stage 2 with l2 fixed-shift steps, then stage 3. nz: 0 nothing converged,
  // 1 a real zero in szr, 2 a pair in (szr, szi) and (lzr, lzi). The deflated
  // quotient is left in qp.
  void fxshfr_(int* l2, int* nz);

 private:
  void quadit_(double* uu, double* vv, int* nz);
  void realit_(double* sss, int* nz, int* iflag);
  void calcsc_(int* type);
  void nextk_(int* type);
  void newest_(int* type, double* uu, double* vv);
  static void quadsd_(int nn, double u, double v, const double* p, double* q, double* a, double* b);
  static void quad_(double a, double b1, double c, double* sr, double* si, double* lr, double* li);

  double p[MAX_DEGREE + 1], qp[MAX_DEGREE + 1], k[MAX_DEGREE + 1], qk[MAX_DEGREE + 1],
      svk[MAX_DEGREE + 1];
  double sr, si, u, v, a, b, c, d, a1, a3, a7, e, f, g, h;
  double szr, szi, lzr, lzi;
  double eta, are, mre;
  int n, nn;
};

#endif  // KORV_GEOMETRY_POLYNOMIAL_H_
