/*
 * Finds the zeros of a real polynomial by three-stage iteration. FindRoots removes zero roots,
 * then repeats a cycle: scale the coefficients, bound the root moduli from below, run five
 * no-shift steps on the K polynomial and try up to 20 shift points through fxshfr_. Each success
 * replaces p by the deflated quotient qp, until degree two or less is left for quad_. fxshfr_
 * hands over to quadit_ or realit_ once its estimates settle. quadsd_ must fill qp, a and b for
 * the current u and v before calcsc_ runs, and calcsc_ must run before nextk_ or newest_ read the
 * scalars it sets.
 */
#include "geometry/Polynomial.h"

#include <cmath>

namespace {

const double kInfinity = 3.4e38;
const double kSmallest = 1.2e-38;
// Scale factors are powers of two, which change only exponents and add no rounding error.
const double kBase = 2.0;

}  // namespace

int Polynomial::FindRoots(const double* op, int degree, double* zeror, double* zeroi) {
  if (degree < 1 || degree > MAX_DEGREE || op[0] == 0.0) return 0;
  // The modulus bound search never ends on a NaN.
  for (int i = 0; i <= degree; ++i)
    if (!std::isfinite(op[i])) return 0;
  // are and mre bound the relative error of additions and multiplications in the acceptance tests
  // of quadit_ and realit_; both are set to eta here.
  eta = 2.22e-16;
  are = eta;
  mre = eta;
  // Scaling aims to bring the smallest nonzero coefficient up to lo.
  const double lo = kSmallest / eta;
  // Shift direction, rotated by 94 degrees before each attempt.
  double xx = 0.70710678;
  double yy = -xx;
  const double cosr = -0.069756474;
  const double sinr = 0.99756405;

  int found = 0;
  nn = degree;
  // Trailing zero coefficients are roots at zero. Example: x^3 - x^2 has op = {1, -1, 0, 0}; two
  // zero roots are stored, nn becomes 2 and the linear case adds the root 1.
  while (nn > 0 && op[nn] == 0.0) {
    zeror[found] = 0.0;
    zeroi[found] = 0.0;
    ++found;
    --nn;
  }
  ++nn;  // nn counts coefficients from here on
  for (int i = 0; i < nn; ++i) p[i] = op[i];

  double temp[MAX_DEGREE + 1];
  double pt[MAX_DEGREE + 1];
  for (;;) {
    n = nn - 1;
    if (n < 1) return found;
    if (n == 1) {
      zeror[found] = -p[1] / p[0];
      zeroi[found] = 0.0;
      return found + 1;
    }
    if (n == 2) {
      quad_(p[0], p[1], p[2], &zeror[found], &zeroi[found], &zeror[found + 1], &zeroi[found + 1]);
      return found + 2;
    }

    // Scale to keep the coefficients away from under- and overflow.
    double mx = 0.0, mn = kInfinity;
    for (int i = 0; i < nn; ++i) {
      const double x = std::fabs(p[i]);
      if (x > mx) mx = x;
      if (x != 0.0 && x < mn) mn = x;
    }
    double sc = lo / mn;
    // Scales when raising the smallest coefficient to lo cannot overflow the largest, or when the
    // factor would shrink and the largest is at least 10; l rounds log2(sc), so factor is the
    // nearest power of two.
    if ((sc > 1.0 && kInfinity / sc >= mx) || (sc <= 1.0 && mx >= 10.0)) {
      if (sc == 0.0) sc = kSmallest;
      const int l = static_cast<int>(std::log(sc) / std::log(kBase) + 0.5);
      const double factor = std::pow(kBase, l);
      if (factor != 1.0) {
        for (int i = 0; i < nn; ++i) p[i] *= factor;
      }
    }

    // Lower bound on the moduli of the zeros (Cauchy polynomial).
    for (int i = 0; i < nn; ++i) pt[i] = std::fabs(p[i]);
    // The Cauchy polynomial |p0| x^n + ... + |p(n-1)| x - |pn| has one positive root, a lower
    // bound on the moduli of the zeros of p.
    pt[n] = -pt[n];
    // The starting guess is the root of the two end terms, (|pn|/|p0|)^(1/n), or the root of the
    // last two terms if that is smaller.
    double x = std::exp((std::log(-pt[n]) - std::log(pt[0])) / n);
    if (pt[n - 1] != 0.0) {
      const double xm = -pt[n] / pt[n - 1];
      if (xm < x) x = xm;
    }
    // Divides x by 10 while the Cauchy polynomial stays positive at x/10, so x stays to the right
    // of the root.
    for (;;) {
      const double xm = x * 0.1;
      double ff = pt[0];
      for (int i = 1; i < nn; ++i) ff = ff * xm + pt[i];
      if (ff <= 0.0) break;
      x = xm;
    }
    double dx = x;
    // From the right of that convex increasing function, Newton steps move down onto the root;
    // they stop once a step is under 0.5% of x, and df accumulates the derivative next to Horner's
    // value.
    while (std::fabs(dx / x) > 0.005) {
      double ff = pt[0];
      double df = ff;
      for (int i = 1; i < n; ++i) {
        ff = ff * x + pt[i];
        df = df * x + ff;
      }
      ff = ff * x + pt[n];
      dx = ff / df;
      x -= dx;
    }
    const double bnd = x;

    // Stage 1: the scaled derivative as the first K polynomial, then
    // five no-shift steps.
    const int nm1 = n - 1;
    // p' has coefficient (n - i) p[i] at power n - 1 - i; dividing by n makes k[0] equal p[0].
    for (int i = 1; i < n; ++i) k[i] = (n - i) * p[i] / n;
    k[0] = p[0];
    const double aa = p[n];
    const double bb = p[n - 1];
    bool zerok = k[n - 1] == 0.0;
    // Each no-shift step replaces K by a multiple of (K(x) - K(0) P(x) / P(0)) / x, scaled through
    // t = -P(0)/K(0) so the leading coefficient stays p[0]; once K(0) is negligible, K is only
    // divided by x.
    for (int jj = 0; jj < 5; ++jj) {
      const double cc = k[n - 1];
      if (!zerok) {
        const double t = -aa / cc;
        for (int i = 0; i < nm1; ++i) {
          const int j = nn - i - 2;
          k[j] = t * k[j - 1] + p[j];
        }
        k[0] = p[0];
        zerok = std::fabs(k[n - 1]) <= std::fabs(bb) * eta * 10.0;
      } else {
        for (int i = 0; i < nm1; ++i) {
          const int j = nn - i - 2;
          k[j] = k[j - 1];
        }
        k[0] = 0.0;
        zerok = k[n - 1] == 0.0;
      }
    }
    // The stage-one K is saved, so each failed shift restarts from it.
    for (int i = 0; i < n; ++i) temp[i] = k[i];

    // Stages 2 and 3 from up to 20 shift points.
    bool converged = false;
    for (int cnt = 1; cnt <= 20; ++cnt) {
      const double xxx = cosr * xx - sinr * yy;
      yy = sinr * xx + cosr * yy;
      xx = xxx;
      // The shift point lies on the circle of radius bnd, and u = -2 sr is the linear coefficient
      // of the quadratic with that point and its conjugate as zeros.
      sr = bnd * xx;
      si = bnd * yy;
      u = -2.0 * sr;
      v = bnd;
      // Stage two gets longer with each attempt: 20, 40, up to 400 steps.
      int l2 = 20 * cnt;
      int nz = 0;
      fxshfr_(&l2, &nz);
      if (nz != 0) {
        zeror[found] = szr;
        zeroi[found] = szi;
        ++found;
        nn -= nz;
        n = nn - 1;
        for (int i = 0; i < nn; ++i) p[i] = qp[i];
        if (nz != 1) {
          zeror[found] = lzr;
          zeroi[found] = lzi;
          ++found;
        }
        converged = true;
        break;
      }
      for (int i = 0; i < n; ++i) k[i] = temp[i];
    }
    // When all 20 shifts fail, the zeros found so far are returned.
    if (!converged) return found;
  }
}

void Polynomial::fxshfr_(int* l2, int* nz) {
  // betav and betas are the convergence thresholds of the quadratic and the real test; each failed
  // iteration quarters its own threshold, so a retry needs closer agreement.
  double betav = 0.25, betas = 0.25;
  double oss = sr, ovv = v;
  double otv = 0.0, ots = 0.0;
  double ui = 0.0, vi = 0.0, s = 0.0;
  double svu = 0.0, svv = 0.0;
  int type = 0;
  *nz = 0;
  // Divides p by x^2 + u x + v into qp, with remainder coefficients a and b, which calcsc_ reads.
  quadsd_(nn, u, v, p, qp, &a, &b);
  calcsc_(&type);
  for (int j = 1; j <= *l2; ++j) {
    nextk_(&type);
    calcsc_(&type);
    newest_(&type, &ui, &vi);
    const double vv = vi;
    double ss = 0.0;
    // ss is the real shift estimate -P(0)/K(0), taken from the constant terms.
    if (k[n - 1] != 0.0) ss = -p[nn - 1] / k[n - 1];
    double tv = 1.0, ts = 1.0;
    if (j != 1 && type != 3) {
      if (vv != 0.0) tv = std::fabs((vv - ovv) / vv);
      if (ss != 0.0) ts = std::fabs((ss - oss) / ss);
      // A test passes only when the relative change fell on two consecutive steps and their
      // product is under the threshold. Example: changes of 0.3 and then 0.2 give 0.06, under
      // 0.25.
      const double tvv = tv < otv ? tv * otv : 1.0;
      const double tss = ts < ots ? ts * ots : 1.0;
      const bool vpass = tvv < betav;
      const bool spass = tss < betas;
      if (spass || vpass) {
        // u, v and K are saved, so a failed iteration can be undone.
        svu = u;
        svv = v;
        for (int i = 0; i < n; ++i) svk[i] = k[i];
        s = ss;
        bool vtry = false, stry = false;
        // Each step picks the next iteration: 'q' quadratic, 'r' real,
        // 'x' restore and maybe retry quadratic.
        char step = (spass && (!vpass || tss < tvv)) ? 'r' : 'q';
        for (;;) {
          if (step == 'q') {
            quadit_(&ui, &vi, nz);
            if (*nz > 0) return;
            vtry = true;
            betav *= 0.25;
            // After a failed quadratic iteration, the real one runs only if its test passed and it
            // has not been tried; K is restored first.
            if (stry || !spass) {
              step = 'x';
              continue;
            }
            for (int i = 0; i < n; ++i) k[i] = svk[i];
            step = 'r';
          } else if (step == 'r') {
            int iflag = 0;
            realit_(&s, nz, &iflag);
            if (*nz > 0) return;
            stry = true;
            betas *= 0.25;
            if (iflag == 0) {
              step = 'x';
              continue;
            }
            // An almost double real zero: try the quadratic iteration.
            ui = -(s + s);
            vi = s * s;
            step = 'q';
          } else {
            // Restores the saved shift. An untried quadratic test that passed runs now; otherwise
            // the quotient and scalars are recomputed and stage two goes on.
            u = svu;
            v = svv;
            for (int i = 0; i < n; ++i) k[i] = svk[i];
            if (vpass && !vtry) {
              step = 'q';
              continue;
            }
            quadsd_(nn, u, v, p, qp, &a, &b);
            calcsc_(&type);
            break;
          }
        }
      }
    }
    ovv = vv;
    oss = ss;
    otv = tv;
    ots = ts;
  }
}

// Variable-shift iteration on the factor x^2 + u x + v; it accepts when the remainder at the zero
// is within 20 times the rounding-error bound ee.
void Polynomial::quadit_(double* uu, double* vv, int* nz) {
  *nz = 0;
  bool tried = false;
  u = *uu;
  v = *vv;
  int j = 0;
  double omp = 0.0, relstp = 0.0;
  int type = 0;
  for (;;) {
    quad_(1.0, u, v, &szr, &szi, &lzr, &lzi);
    // Real zeros that are not nearly equal in modulus: not a quadratic factor.
    if (std::fabs(std::fabs(szr) - std::fabs(lzr)) > 0.01 * std::fabs(lzr)) return;
    quadsd_(nn, u, v, p, qp, &a, &b);
    const double mp = std::fabs(a - szr * b) + std::fabs(szi * b);
    // Rigorous bound on the rounding error of evaluating p.
    const double zm = std::sqrt(std::fabs(v));
    double ee = 2.0 * std::fabs(qp[0]);
    const double t = -szr * b;
    for (int i = 1; i < n; ++i) ee = ee * zm + std::fabs(qp[i]);
    ee = ee * zm + std::fabs(a + t);
    ee = (5.0 * mre + 4.0 * are) * ee -
         (5.0 * mre + 2.0 * are) * (std::fabs(a + t) + std::fabs(b) * zm) + 2.0 * are * std::fabs(t);
    if (mp <= 20.0 * ee) {
      *nz = 2;
      return;
    }
    ++j;
    // At most 20 steps, plus a fresh 20 after the single cluster perturbation.
    if (j > 20) return;
    if (j >= 2 && !(relstp > 0.01 || mp < omp || tried)) {
      // A cluster stalls the convergence: five fixed-shift steps near it.
      if (relstp < eta) relstp = eta;
      // Example: relstp 1e-4 gives a 1% perturbation, with u shrinking and v growing by that
      // fraction.
      relstp = std::sqrt(relstp);
      u = u - u * relstp;
      v = v + v * relstp;
      quadsd_(nn, u, v, p, qp, &a, &b);
      for (int i = 0; i < 5; ++i) {
        calcsc_(&type);
        nextk_(&type);
      }
      tried = true;
      j = 0;
    }
    omp = mp;
    calcsc_(&type);
    nextk_(&type);
    calcsc_(&type);
    double ui = 0.0, vi = 0.0;
    newest_(&type, &ui, &vi);
    // newest_ signals failure with zeros.
    if (vi == 0.0) return;
    relstp = std::fabs((vi - v) / vi);
    u = ui;
    v = vi;
  }
}

void Polynomial::realit_(double* sss, int* nz, int* iflag) {
  *nz = 0;
  double s = *sss;
  *iflag = 0;
  int j = 0;
  double omp = 0.0, t = 0.0;
  for (;;) {
    // Horner's scheme: pv ends as P(s), and qp holds the partial sums, the quotient of deflation
    // by x - s.
    double pv = p[0];
    qp[0] = pv;
    for (int i = 1; i < nn; ++i) {
      pv = pv * s + p[i];
      qp[i] = pv;
    }
    const double mp = std::fabs(pv);
    const double ms = std::fabs(s);
    double ee = (mre / (are + mre)) * std::fabs(qp[0]);
    for (int i = 1; i < nn; ++i) ee = ee * ms + std::fabs(qp[i]);
    if (mp <= 20.0 * ((are + mre) * ee - mre * mp)) {
      *nz = 1;
      szr = s;
      szi = 0.0;
      return;
    }
    ++j;
    if (j > 10) return;
    if (j >= 2 && !(std::fabs(t) > 0.001 * std::fabs(s - t) || mp <= omp)) {
      // A cluster of zeros near the real axis: hand over to the quadratic
      // iteration.
      *iflag = 1;
      *sss = s;
      return;
    }
    omp = mp;
    // The next K is (K - K(s)/P(s) P) / (x - s) in scaled form, or a plain shift when K(s) is
    // negligible; t = -P(s)/K(s) from the new K then updates s.
    double kv = k[0];
    qk[0] = kv;
    for (int i = 1; i < n; ++i) {
      kv = kv * s + k[i];
      qk[i] = kv;
    }
    if (std::fabs(kv) > std::fabs(k[n - 1]) * 10.0 * eta) {
      t = -pv / kv;
      k[0] = qp[0];
      for (int i = 1; i < n; ++i) k[i] = t * qk[i - 1] + qp[i];
    } else {
      k[0] = 0.0;
      for (int i = 1; i < n; ++i) k[i] = qk[i - 1];
    }
    kv = k[0];
    for (int i = 1; i < n; ++i) kv = kv * s + k[i];
    t = 0.0;
    if (std::fabs(kv) > std::fabs(k[n - 1]) * 10.0 * eta) t = -pv / kv;
    s += t;
  }
}

void Polynomial::calcsc_(int* type) {
  // Divides K by the current quadratic into qk with remainder c and d. Type 3 means a negligible
  // remainder; otherwise the formulas divide by the larger of d and c.
  quadsd_(n, u, v, k, qk, &c, &d);
  if (std::fabs(c) <= std::fabs(k[n - 1]) * 100.0 * eta &&
      std::fabs(d) <= std::fabs(k[n - 2]) * 100.0 * eta) {
    *type = 3;  // the quadratic is almost a factor of k
    return;
  }
  if (std::fabs(d) >= std::fabs(c)) {
    *type = 2;  // formulas divided by d
    e = a / d;
    f = c / d;
    g = u * b;
    h = v * b;
    a3 = a * e + (h / d + g * f) * b;
    a1 = b * f - a;
    a7 = a + g * d + h * f;
    return;
  }
  *type = 1;  // formulas divided by c
  e = a / c;
  f = d / c;
  g = u * e;
  h = v * b;
  a3 = a * e + (h / c + g) * b;
  a1 = b - a * (d / c);
  a7 = a + g * d + h * f;
}

void Polynomial::nextk_(int* type) {
  // Type 3: the quadratic nearly divides K, so the next K is the quotient qk moved down two
  // places.
  if (*type == 3) {
    k[0] = 0.0;
    k[1] = 0.0;
    for (int i = 2; i < n; ++i) k[i] = qk[i - 2];
    return;
  }
  const double temp = *type == 1 ? b : a;
  // When a1 is negligible the unscaled recurrence avoids dividing by it; otherwise dividing by a1
  // keeps k[0] = qp[0].
  if (std::fabs(a1) <= std::fabs(temp) * eta * 10.0) {
    k[0] = 0.0;
    k[1] = -a7 * qp[0];
    for (int i = 2; i < n; ++i) k[i] = a3 * qk[i - 2] - a7 * qp[i - 1];
    return;
  }
  a7 /= a1;
  a3 /= a1;
  k[0] = qp[0];
  k[1] = qp[1] - a7 * qp[0];
  for (int i = 2; i < n; ++i) k[i] = a3 * qk[i - 2] - a7 * qp[i - 1] + qp[i];
}

// New quadratic coefficients from K, P and the scalars of calcsc_; type 3 or a zero denominator
// returns (0, 0), which quadit_ treats as failure.
void Polynomial::newest_(int* type, double* uu, double* vv) {
  if (*type != 3) {
    double a4, a5;
    if (*type == 2) {
      a4 = (a + g) * f + h;
      a5 = (f + u) * c + v * d;
    } else {
      a4 = a + u * b + h * f;
      a5 = c + (u + v * f) * d;
    }
    const double b1 = -k[n - 1] / p[nn - 1];
    const double b2 = -(k[n - 2] + b1 * p[n - 1]) / p[nn - 1];
    const double c1 = v * b2 * a1;
    const double c2 = b1 * a7;
    const double c3 = b1 * b1 * a3;
    const double c4 = c1 - c2 - c3;
    const double temp = a5 + b1 * a4 - c4;
    if (temp != 0.0) {
      *uu = u - (u * (c3 + c2) + v * (b1 * a1 + b2 * a7)) / temp;
      *vv = v * (1.0 + c4 / temp);
      return;
    }
  }
  *uu = 0.0;
  *vv = 0.0;
}

// Synthetic division: p = q (x^2 + u x + v) + b (x + u) + a, with the quotient in q[0..nn-3].
// Example: p = x^2 + 3x + 2 with u = 3 and v = 2 gives q[0] = 1 and a = b = 0.
void Polynomial::quadsd_(int nn, double u, double v, const double* p, double* q, double* a, double* b) {
  *b = p[0];
  q[0] = *b;
  *a = p[1] - u * *b;
  q[1] = *a;
  for (int i = 2; i < nn; ++i) {
    const double c = p[i] - u * *a - v * *b;
    q[i] = c;
    *b = *a;
    *a = c;
  }
}

// Example: for x^2 - 3x + 2, b = -1.5 and |b| < |c|, so e = 1.125 - 1 = 0.125 and d = sqrt(0.125)
// sqrt(2) = 0.5; then lr = 1.5 + 0.5 = 2 and sr = 2 / 2 = 1.
void Polynomial::quad_(double a, double b1, double c, double* sr, double* si, double* lr, double* li) {
  *si = 0.0;
  *li = 0.0;
  // With a = 0 only the linear zero -c/b1 exists, and lr is set to 0.
  if (a == 0.0) {
    *sr = b1 != 0.0 ? -c / b1 : 0.0;
    *lr = 0.0;
    return;
  }
  if (c == 0.0) {
    *sr = 0.0;
    *lr = -b1 / a;
    return;
  }
  // Discriminant without overflow.
  const double b = b1 / 2.0;
  double e, d;
  if (std::fabs(b) >= std::fabs(c)) {
    e = 1.0 - (a / b) * (c / b);
    d = std::sqrt(std::fabs(e)) * std::fabs(b);
  } else {
    e = c < 0.0 ? -a : a;
    e = b * (b / std::fabs(c)) - e;
    d = std::sqrt(std::fabs(e)) * std::sqrt(std::fabs(c));
  }
  if (e >= 0.0) {
    // Larger real zero by the formula, the smaller from the product c/a.
    if (b >= 0.0) d = -d;
    *lr = (-b + d) / a;
    *sr = *lr != 0.0 ? (c / *lr) / a : 0.0;
    return;
  }
  *sr = -b / a;
  *lr = *sr;
  *si = std::fabs(d / a);
  *li = -*si;
}
