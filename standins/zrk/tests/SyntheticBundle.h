#ifndef KORV_STANDINS_ZRK_TESTS_SYNTHETICBUNDLE_H_
#define KORV_STANDINS_ZRK_TESTS_SYNTHETICBUNDLE_H_

// A synthetic bundle-adjustment problem with exact cameras: a ring of
// cameras looking at a cloud of points around the origin, measured points
// with Gaussian noise and, on request, radial distortion of either form.

#include <cmath>
#include <random>
#include <vector>

#include "ZerkSolver.h"

namespace zrk_test {

struct Scene {
  std::vector<ZerkCamera> cameras;
  std::vector<ZerkPoint> points;
  std::vector<ZerkProjection> measured;
  std::vector<int> point_index;
  std::vector<int> camera_index;
};

struct SceneOptions {
  int cameras = 20;
  int points = 2000;
  double focal = 800.0;
  double distance = 6.0;  // of the cameras from the origin; the points fill [-1, 1]^3
  double noise = 1.0;    // pixels, per coordinate
  int views_per_point = 0;  // 0: every camera sees every point; else a run of neighbours
  int distortion = 0;    // ZerkSolver distortion type
  double k1 = 0.0;
  unsigned seed = 1;
};

inline void AngleAxisToMatrix(const double* w, double* R) {
  const double theta = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  if (theta < 1e-15) {
    for (int i = 0; i < 9; ++i) R[i] = (i % 4 == 0) ? 1.0 : 0.0;
    return;
  }
  const double k[3] = {w[0] / theta, w[1] / theta, w[2] / theta};
  const double c = std::cos(theta), s = std::sin(theta), v = 1.0 - c;
  R[0] = c + k[0] * k[0] * v;        R[1] = k[0] * k[1] * v - k[2] * s; R[2] = k[0] * k[2] * v + k[1] * s;
  R[3] = k[1] * k[0] * v + k[2] * s; R[4] = c + k[1] * k[1] * v;        R[5] = k[1] * k[2] * v - k[0] * s;
  R[6] = k[2] * k[0] * v - k[1] * s; R[7] = k[2] * k[1] * v + k[0] * s; R[8] = c + k[2] * k[2] * v;
}

// Projection (u, v) of point p by camera c, in double precision.
inline void Project(const ZerkCamera& c, const ZerkPoint& p, double* u, double* v) {
  double xc[3];
  for (int r = 0; r < 3; ++r) xc[r] = c.R[r * 3] * double(p.x) + c.R[r * 3 + 1] * double(p.y) + c.R[r * 3 + 2] * double(p.z) + c.t[r];
  *u = c.f * xc[0] / xc[2];
  *v = c.f * xc[1] / xc[2];
}

inline void Residual(const ZerkCamera& c, const ZerkPoint& p, const ZerkProjection& m, int distortion, double* r) {
  double u, v;
  Project(c, p, &u, &v);
  if (distortion == 1) {
    const double s = 1.0 + c.k1 * (u * u + v * v) / (double(c.f) * c.f);
    r[0] = u * s - m.x;
    r[1] = v * s - m.y;
  } else if (distortion == -1) {
    const double s = 1.0 + c.k1 * (double(m.x) * m.x + double(m.y) * m.y);
    r[0] = u - m.x * s;
    r[1] = v - m.y * s;
  } else {
    r[0] = u - m.x;
    r[1] = v - m.y;
  }
}

// Mean over projections of the squared residual norm (px^2).
inline double MeanSquaredError(const Scene& s, int distortion) {
  double sum = 0.0;
  for (size_t j = 0; j < s.measured.size(); ++j) {
    double r[2];
    Residual(s.cameras[s.camera_index[j]], s.points[s.point_index[j]], s.measured[j], distortion, r);
    sum += r[0] * r[0] + r[1] * r[1];
  }
  return s.measured.empty() ? 0.0 : sum / s.measured.size();
}

inline Scene MakeScene(const SceneOptions& o) {
  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> cube(-1.0, 1.0);
  std::normal_distribution<double> noise(0.0, o.noise);
  Scene s;
  for (int i = 0; i < o.cameras; ++i) {
    // Cameras on an arc of 120 degrees around the origin, looking at it.
    const double a = (i - 0.5 * (o.cameras - 1)) * (2.0 * M_PI / 3.0) / std::max(1, o.cameras - 1);
    const double d = o.distance;
    const double centre[3] = {d * std::sin(a), 0.13 * d * std::sin(3.0 * a), -d * std::cos(a)};
    double z[3] = {-centre[0], -centre[1], -centre[2]};
    const double zn = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
    for (double& e : z) e /= zn;
    double x[3] = {z[2], 0.0, -z[0]};  // (0, 1, 0) x z
    const double xn = std::sqrt(x[0] * x[0] + x[2] * x[2]);
    for (double& e : x) e /= xn;
    const double y[3] = {z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]};
    ZerkCamera c{};
    c.f = static_cast<float>(o.focal);
    const double* rows[3] = {x, y, z};
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k) c.R[r * 3 + k] = static_cast<float>(rows[r][k]);
      c.t[r] = static_cast<float>(-(rows[r][0] * centre[0] + rows[r][1] * centre[1] + rows[r][2] * centre[2]));
    }
    c.k1 = static_cast<float>(o.k1);
    c.distortion_type = o.distortion;
    s.cameras.push_back(c);
  }
  for (int i = 0; i < o.points; ++i) {
    s.points.push_back(ZerkPoint{static_cast<float>(cube(rng)), static_cast<float>(cube(rng)),
                                 static_cast<float>(cube(rng)), 0.0f});
  }
  const int views = (o.views_per_point > 0 && o.views_per_point < o.cameras) ? o.views_per_point : o.cameras;
  for (int p = 0; p < o.points; ++p) {
    const int first = views == o.cameras ? 0 : static_cast<int>((static_cast<long long>(p) * 7919) % (o.cameras - views + 1));
    for (int c = first; c < first + views; ++c) {
      const ZerkCamera& cam = s.cameras[c];
      double u, v;
      Project(cam, s.points[p], &u, &v);
      double x = u, y = v;
      if (o.distortion == 1) {
        const double sc = 1.0 + o.k1 * (u * u + v * v) / (o.focal * o.focal);
        x = u * sc;
        y = v * sc;
      } else if (o.distortion == -1) {
        // Invert u = x (1 + k1 |x|^2) by fixed-point iteration.
        for (int it = 0; it < 50; ++it) {
          const double sc = 1.0 + o.k1 * (x * x + y * y);
          x = u / sc;
          y = v / sc;
        }
      }
      s.measured.push_back(ZerkProjection{static_cast<float>(x + noise(rng)), static_cast<float>(y + noise(rng))});
      s.point_index.push_back(p);
      s.camera_index.push_back(c);
    }
  }
  return s;
}

// Moves the free cameras (rotation, translation, focal length) and every
// point away from the truth; k1 starts at 0 unless keep_k1.
inline void Perturb(Scene* s, unsigned seed, bool keep_k1 = false) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> unit(0.0, 1.0);
  for (ZerkCamera& c : s->cameras) {
    if (c.constant != 0.0f) continue;
    const double w[3] = {0.01 * unit(rng), 0.01 * unit(rng), 0.01 * unit(rng)};
    double d[9], r[9];
    AngleAxisToMatrix(w, d);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r[i * 3 + j] = d[i * 3] * c.R[j] + d[i * 3 + 1] * c.R[3 + j] + d[i * 3 + 2] * c.R[6 + j];
    for (int k = 0; k < 9; ++k) c.R[k] = static_cast<float>(r[k]);
    for (float& t : c.t) t += static_cast<float>(0.05 * unit(rng));
    c.f *= static_cast<float>(1.0 + 0.03 * unit(rng));
    if (!keep_k1) c.k1 = 0.0f;
  }
  for (ZerkPoint& p : s->points) {
    p.x += static_cast<float>(0.03 * unit(rng));
    p.y += static_cast<float>(0.03 * unit(rng));
    p.z += static_cast<float>(0.03 * unit(rng));
  }
}

}  // namespace zrk_test

#endif  // KORV_STANDINS_ZRK_TESTS_SYNTHETICBUNDLE_H_
