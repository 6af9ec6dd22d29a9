#ifndef KORV_GEOMETRY_TESTS_TWOVIEWSCENE_H_
#define KORV_GEOMETRY_TESTS_TWOVIEWSCENE_H_

// Synthetic two-view scenes with exact cameras for the geometry tests.
// Camera 1 is [I | 0], camera 2 is [R | t] with |t| = 1; image points are
// focal-normalised (pixel offsets divided by the focal length).

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace scene {

inline void Mul33(const double* A, const double* B, double* C) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      C[3 * i + j] = A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j] + A[3 * i + 2] * B[6 + j];
}

// Rotation of angle |w| about w.
inline void Rotation(const double* w, double* R) {
  const double a = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  const double k[3] = {w[0] / a, w[1] / a, w[2] / a};
  const double c = std::cos(a), s = std::sin(a), v = 1 - c;
  const double M[9] = {c + k[0] * k[0] * v,        k[0] * k[1] * v - k[2] * s, k[0] * k[2] * v + k[1] * s,
                       k[1] * k[0] * v + k[2] * s, c + k[1] * k[1] * v,        k[1] * k[2] * v - k[0] * s,
                       k[2] * k[0] * v - k[1] * s, k[2] * k[1] * v + k[0] * s, c + k[2] * k[2] * v};
  for (int i = 0; i < 9; ++i) R[i] = M[i];
}

// Unit-Frobenius matrix with the sign that makes its largest entry positive,
// so that matrices equal up to scale compare equal.
inline std::vector<double> Canonical(const double* M) {
  double norm = 0, big = 0;
  for (int i = 0; i < 9; ++i) {
    norm += M[i] * M[i];
    if (std::fabs(M[i]) > std::fabs(big)) big = M[i];
  }
  norm = std::sqrt(norm) * (big < 0 ? -1 : 1);
  std::vector<double> out(9);
  for (int i = 0; i < 9; ++i) out[i] = M[i] / norm;
  return out;
}

inline double MaxDiff(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0;
  for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

inline double Sampson(const double* F, const double* p, const double* q) {
  double Fp[3], Ftq[3];
  for (int i = 0; i < 3; ++i) Fp[i] = F[3 * i] * p[0] + F[3 * i + 1] * p[1] + F[3 * i + 2];
  for (int j = 0; j < 3; ++j) Ftq[j] = F[j] * q[0] + F[3 + j] * q[1] + F[6 + j];
  const double e = q[0] * Fp[0] + q[1] * Fp[1] + Fp[2];
  return e * e / (Fp[0] * Fp[0] + Fp[1] * Fp[1] + Ftq[0] * Ftq[0] + Ftq[1] * Ftq[1]);
}

inline void Apply(const double* H, const double* p, double* out) {
  const double w = H[6] * p[0] + H[7] * p[1] + H[8];
  out[0] = (H[0] * p[0] + H[1] * p[1] + H[2]) / w;
  out[1] = (H[3] * p[0] + H[4] * p[1] + H[5]) / w;
}

struct Options {
  int n = 200;
  double outliers = 0.0;     // fraction of pairs replaced by random ones
  double noise_px = 0.0;     // Gaussian pixel noise on both images
  double focal = 1000.0;     // pixels, for noise and thresholds
  bool planar = false;       // points on the plane Z = 5 + 0.2 X - 0.1 Y
  double rotation[3] = {0.02, -0.08, 0.03};
  double centre[3] = {1.0, 0.1, 0.2};  // camera 2 centre, scaled to unit baseline
  double outlier_margin = 0.0;  // outliers are drawn with true error above this
  unsigned seed = 1;
};

struct Scene {
  std::vector<double> p, q;  // n pairs of (x, y)
  std::vector<double> X;     // n points of camera 1
  std::vector<char> inlier;  // 1 for a true correspondence
  double R[9], t[3];
  double E[9];               // [t]x R
  double H[9];               // of the plane, when planar
  int inliers = 0;
};

inline Scene Make(const Options& o) {
  Scene s;
  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::normal_distribution<double> noise(0.0, o.noise_px / o.focal);
  Rotation(o.rotation, s.R);
  double c[3] = {o.centre[0], o.centre[1], o.centre[2]};
  const double cn = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
  for (double& v : c) v /= cn;
  for (int i = 0; i < 3; ++i) s.t[i] = -(s.R[3 * i] * c[0] + s.R[3 * i + 1] * c[1] + s.R[3 * i + 2] * c[2]);
  const double tx[9] = {0, -s.t[2], s.t[1], s.t[2], 0, -s.t[0], -s.t[1], s.t[0], 0};
  Mul33(tx, s.R, s.E);
  // Plane n^T X = d with n = (-0.2, 0.1, 1), d = 5: H = R + t n^T / d.
  const double pn[3] = {-0.2, 0.1, 1.0}, pd = 5.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s.H[3 * i + j] = s.R[3 * i + j] + s.t[i] * pn[j] / pd;

  const int n_out = static_cast<int>(std::lround(o.outliers * o.n));
  for (int i = 0; i < o.n; ++i) {
    double P[3];
    double y[3];
    do {
      P[0] = 2.0 * uni(rng);
      P[1] = 1.5 * uni(rng);
      P[2] = o.planar ? 5.0 + 0.2 * P[0] - 0.1 * P[1] : 6.0 + 2.0 * uni(rng);
      for (int k = 0; k < 3; ++k) y[k] = s.R[3 * k] * P[0] + s.R[3 * k + 1] * P[1] + s.R[3 * k + 2] * P[2] + s.t[k];
    } while (y[2] < 1.0 || std::fabs(y[0] / y[2]) > 0.5 || std::fabs(y[1] / y[2]) > 0.4);
    s.X.insert(s.X.end(), P, P + 3);
    s.p.push_back(P[0] / P[2] + noise(rng));
    s.p.push_back(P[1] / P[2] + noise(rng));
    s.q.push_back(y[0] / y[2] + noise(rng));
    s.q.push_back(y[1] / y[2] + noise(rng));
  }
  s.inlier.assign(o.n, 1);
  s.inliers = o.n;
  // Outliers at evenly spread indices, each far from the true geometry.
  for (int k = 0; k < n_out; ++k) {
    const int i = static_cast<int>(static_cast<long>(k) * o.n / n_out);
    double* q = &s.q[2 * i];
    const double* p = &s.p[2 * i];
    for (;;) {
      q[0] = 0.5 * uni(rng);
      q[1] = 0.4 * uni(rng);
      double h[2];
      Apply(s.H, p, h);
      const double dh = (h[0] - q[0]) * (h[0] - q[0]) + (h[1] - q[1]) * (h[1] - q[1]);
      if (Sampson(s.E, p, q) > o.outlier_margin && dh > o.outlier_margin) break;
    }
    s.inlier[i] = 0;
    --s.inliers;
  }
  return s;
}

}  // namespace scene

#endif  // KORV_GEOMETRY_TESTS_TWOVIEWSCENE_H_
