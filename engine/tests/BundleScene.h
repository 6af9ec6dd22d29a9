// Synthetic models for bundle-adjustment tests: cameras on a ring looking at
// points in a cube, written into a workspace's model store with exact truth
// kept beside.
#ifndef KORV_ENGINE_TESTS_BUNDLESCENE_H_
#define KORV_ENGINE_TESTS_BUNDLESCENE_H_

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "geometry/PMatrix.h"

namespace korv_test {

struct BundleScene {
  // Which camera sees which point; null: every camera sees every point.
  std::function<bool(int camera, int point)> visible;
  int cameras = 6;
  int points = 40;
  double focal = 1000;
  double noise = 0;        // pixels, per coordinate
  double k1 = 0;           // true radial coefficient, in the workspace's convention
  double perturb = 0;      // start: rotation (rad) and centre offsets, point offsets are this times 2
  double centre_error = 0;  // start: further centre offsets
  double focal_error = 0;  // start focal = truth * (1 + focal_error)
  int exact_cameras = 0;   // leading cameras started at their truth
  unsigned seed = 7;

  std::vector<PMatrix> truth;             // per camera (= image slot)
  std::vector<std::vector<double>> xyz;   // per point

  // Cameras 0 .. cameras-1 on the workspace's first slots, in list order.
  // Photos are 800 x 600 with one feature per point.
  void Build(NViewMatcher& ws) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0, 1);
    std::uniform_real_distribution<double> cube(-2, 2);
    for (int k = 0; k < cameras; ++k) {
      const int slot = ws.AddNullImage(("cam" + std::to_string(k)).c_str(), focal);
      ws.image_list[slot]->ResizeFeatureData(points, 5);
    }
    NViewMatcher::ModelNV& model = *ws.model_list[0];
    model.ResetModelNV();
    model.ReallocateModelNV(ws.image_count(), points + 1);
    for (int k = 0; k < cameras; ++k) model.AddFrameToModelNV(k, 0);

    truth.resize(cameras);
    for (int k = 0; k < cameras; ++k) {
      const double a = 2 * M_PI * k / cameras;
      const double C[3] = {10 * std::sin(a), 0.5 * (k % 3 - 1), -10 * std::cos(a)};
      MakeCamera(truth[k], focal, C, 0, 0, 0);
      truth[k].radial_k1 = k1;
      PMatrix& start = model.camera_matrices[k];
      start = truth[k];
      if (k >= exact_cameras && (perturb > 0 || focal_error != 0 || centre_error > 0)) {
        const double e = perturb + centre_error;
        const double D[3] = {C[0] + e * gauss(rng), C[1] + e * gauss(rng), C[2] + e * gauss(rng)};
        MakeCamera(start, focal * (1 + focal_error), D, perturb * gauss(rng), perturb * gauss(rng),
                   perturb * gauss(rng));
        start.radial_k1 = 0;
      }
      start.prior_focal = focal;
    }

    xyz.assign(points, std::vector<double>(3));
    for (int j = 0; j < points; ++j) {
      for (double& c : xyz[j]) c = cube(rng);
      const int t = model.AllocateTrackId();
      NViewMatcher::NVTrack& track = model.track_list[t];
      track = NViewMatcher::NVTrack();
      for (int c = 0; c < 3; ++c) track.position[c] = xyz[j][c] + 2 * perturb * gauss(rng);
      NViewMatcher::ObservationList& list = model.observation_lists[t];
      list.AllocateList(cameras, cameras);
      list.count = 0;
      for (int k = 0; k < cameras; ++k) {
        if (visible && !visible(k, j)) continue;
        double x, y;
        Project(truth[k], ws.param_projection_distortion, xyz[j].data(), x, y);
        // A feature location in pixels from the top-left corner, so that the
        // measured point can be derived again from the photo.
        BasicImage& photo = *ws.image_list[k];
        float* loc = (*photo.locations)[j];
        loc[0] = static_cast<float>(x + noise * gauss(rng) + 400);
        loc[1] = static_cast<float>(y + noise * gauss(rng) + 300);
        NViewMatcher::Observation& o = list.observations[list.count++];
        o.image = k;
        o.feature = j;
        NViewMatcher::ModelNV::GetMeasuredPoint(photo, loc[0], loc[1], o.x, o.y);
        model.feature_track_map[k][j] = t;
      }
      track.state = list.count;
      track.first_image = list.count > 0 ? list.observations[0].image : 0;
      track.second_image = list.count > 1 ? list.observations[1].image : 0;
      model.projection_count += list.count;
    }
  }

  // Camera at centre C looking at the origin, turned by a small rotation
  // vector (rx, ry, rz) afterwards.
  static void MakeCamera(PMatrix& camera, double f, const double C[3], double rx, double ry, double rz) {
    double z[3] = {-C[0], -C[1], -C[2]};
    Normalize(z);
    double x[3] = {z[2], 0, -z[0]};  // (0, 1, 0) x z
    Normalize(x);
    const double y[3] = {z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]};
    double look[3][3], turn[3][3], R[3][3];
    for (int j = 0; j < 3; ++j) {
      look[0][j] = x[j];
      look[1][j] = y[j];
      look[2][j] = z[j];
    }
    const double v[3] = {rx, ry, rz};
    RotationUtil::RotationVector2Matrix(v, turn);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) R[i][j] = turn[i][0] * look[0][j] + turn[i][1] * look[1][j] + turn[i][2] * look[2][j];
    std::memset(&camera, 0, sizeof(camera));
    for (int i = 0; i < 3; ++i) {
      const double s = i < 2 ? f : 1.0;
      const double t = -(R[i][0] * C[0] + R[i][1] * C[1] + R[i][2] * C[2]);
      for (int j = 0; j < 3; ++j) {
        camera.rotation[i][j] = R[i][j];
        camera.projection[i][j] = s * R[i][j];
      }
      camera.projection[i][3] = s * t;
      camera.center[i] = C[i];
    }
    camera.focal = camera.prior_focal = f;
    camera.UpdateGLMatrix();
  }

  // The measured point of X, distorted as the solver's model expects for
  // the convention (0: the measurement carries the distortion).
  static void Project(const PMatrix& camera, int projection_distortion, const double X[3], double& x, double& y) {
    double p[3];
    for (int i = 0; i < 3; ++i)
      p[i] = camera.projection[i][0] * X[0] + camera.projection[i][1] * X[1] + camera.projection[i][2] * X[2] +
             camera.projection[i][3];
    const double u = p[0] / p[2], v = p[1] / p[2], k1 = camera.radial_k1, f = camera.focal;
    if (projection_distortion) {
      const double s = 1 + k1 * (u * u + v * v) / (f * f);
      x = u * s;
      y = v * s;
      return;
    }
    // x (1 + k1 |x|^2) = u
    x = u, y = v;
    for (int it = 0; it < 50; ++it) {
      const double s = 1 + k1 * (x * x + y * y);
      x = u / s;
      y = v / s;
    }
  }

  // Mean squared residual of the model's observations under given cameras
  // and points (the solver's error measure).
  static double MeanSquaredError(const NViewMatcher::ModelNV& model, int projection_distortion,
                                 const std::vector<PMatrix>& cameras,
                                 const std::vector<std::vector<double>>* points) {
    double sum = 0;
    int n = 0;
    for (int t = 1; t < model.track_count; ++t) {
      if (model.track_list[t].state <= 0) continue;
      const double* X = points ? (*points)[t - 1].data() : model.track_list[t].position;
      const NViewMatcher::ObservationList& list = model.observation_lists[t];
      for (int k = 0; k < list.count; ++k) {
        const NViewMatcher::Observation& o = list.observations[k];
        const PMatrix& c = cameras[o.image];
        double p[3];
        for (int i = 0; i < 3; ++i)
          p[i] = c.projection[i][0] * X[0] + c.projection[i][1] * X[1] + c.projection[i][2] * X[2] +
                 c.projection[i][3];
        const double u = p[0] / p[2], v = p[1] / p[2];
        double ex, ey;
        if (projection_distortion) {
          const double s = 1 + c.radial_k1 * (u * u + v * v) / (c.focal * c.focal);
          ex = u * s - o.x, ey = v * s - o.y;
        } else {
          const double s = 1 + c.radial_k1 * (double(o.x) * o.x + double(o.y) * o.y);
          ex = u - o.x * s, ey = v - o.y * s;
        }
        sum += ex * ex + ey * ey;
        ++n;
      }
    }
    return n ? sum / n : 0;
  }

  static void Normalize(double v[3]) {
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int k = 0; k < 3; ++k) v[k] /= n;
  }
};

}  // namespace korv_test

#endif  // KORV_ENGINE_TESTS_BUNDLESCENE_H_
