// Exact synthetic scenes for tests of several models, transforms and
// geo-reference: camera-only photos "cam<k>.jpg" of 800 x 600 pixels on a
// ring around a cube of points, feature f of every photo at the projection
// of point f, and models filled with chosen cameras and points in a frame
// that a known similarity maps onto the true one.
#ifndef KORV_ENGINE_TESTS_MODELSCENE_H_
#define KORV_ENGINE_TESTS_MODELSCENE_H_

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/BundleScene.h"
#include "foundation/BasicImage.h"

namespace korv_test {

// world = s R frame + T
struct Similarity {
  double s = 1;
  double R[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double T[3] = {0, 0, 0};

  // Scale, a rotation of angle radians about an axis, and a translation.
  static Similarity Make(double s, const double axis[3], double angle, const double T[3]) {
    Similarity g;
    g.s = s;
    const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const double v[3] = {axis[0] / n * angle, axis[1] / n * angle, axis[2] / n * angle};
    RotationUtil::RotationVector2Matrix(v, g.R);
    for (int k = 0; k < 3; ++k) g.T[k] = T[k];
    return g;
  }
  void Apply(const double X[3], double Y[3]) const {
    for (int i = 0; i < 3; ++i) Y[i] = s * (R[i][0] * X[0] + R[i][1] * X[1] + R[i][2] * X[2]) + T[i];
  }
  void Invert(const double Y[3], double X[3]) const {
    const double d[3] = {Y[0] - T[0], Y[1] - T[1], Y[2] - T[2]};
    for (int i = 0; i < 3; ++i) X[i] = (R[0][i] * d[0] + R[1][i] * d[1] + R[2][i] * d[2]) / s;
  }
};

class ModelScene {
 public:
  using Model = NViewMatcher::ModelNV;

  ModelScene(int cameras, int points, unsigned seed = 11) : points_(points) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> cube(-2, 2);
    xyz.resize(points);
    for (auto& X : xyz)
      for (double& c : X) c = cube(rng);
    truth.resize(cameras);
    for (int k = 0; k < cameras; ++k) {
      const int slot = ws.AddNullImage(("cam" + std::to_string(k) + ".jpg").c_str(), 1000);
      BasicImage& photo = *ws.image_list[slot];
      photo.ResizeFeatureData(points, 5);
      const double a = 2 * M_PI * k / cameras;
      const double C[3] = {10 * std::sin(a), 0.5 * (k % 3 - 1), -10 * std::cos(a)};
      BundleScene::MakeCamera(truth[k], 1000, C, 0, 0, 0);
      for (int f = 0; f < points; ++f) {
        double x, y;
        BundleScene::Project(truth[k], 0, xyz[f].data(), x, y);
        float* loc = (*photo.locations)[f];
        loc[0] = static_cast<float>(x + 400);
        loc[1] = static_cast<float>(y + 300);
      }
    }
    ws.EnsurePairMatrixSize(ws.image_count());
  }

  // Fills model with the listed cameras and the points first..last seen by
  // all of them, in the frame that g maps onto the truth.
  void Fill(Model& model, const std::vector<int>& cameras, int first, int last, const Similarity& g = Similarity()) {
    model.ResetModelNV();
    model.ReallocateModelNV(ws.image_count(), points_ + 1);
    for (int k : cameras) {
      model.AddFrameToModelNV(k, 0);
      PMatrix& camera = model.camera_matrices[k];
      double C[3], R[3][3];
      g.Invert(truth[k].center, C);
      // world-to-camera in the frame: Rc g.R
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
          R[i][j] = truth[k].rotation[i][0] * g.R[0][j] + truth[k].rotation[i][1] * g.R[1][j] +
                    truth[k].rotation[i][2] * g.R[2][j];
      SetCamera(camera, R, C, 1000);
    }
    for (int f = first; f <= last; ++f) {
      const int t = model.AllocateTrackId();
      NViewMatcher::NVTrack& track = model.track_list[t];
      track = NViewMatcher::NVTrack();
      g.Invert(xyz[f].data(), track.position);
      NViewMatcher::ObservationList& list = model.observation_lists[t];
      list.count = 0;
      list.AllocateList(static_cast<int>(cameras.size()), ws.image_count());
      for (int k : cameras) {
        const BasicImage& photo = *ws.image_list[k];
        const float* loc = (*photo.locations)[f];
        NViewMatcher::Observation& o = list.observations[list.count++];
        o.image = k;
        o.feature = f;
        Model::GetMeasuredPoint(photo, loc[0], loc[1], o.x, o.y);
        model.feature_track_map[k][f] = t;
      }
      track.state = list.count;
      track.first_image = cameras[0];
      track.second_image = cameras.size() > 1 ? cameras[1] : cameras[0];
      model.projection_count += list.count;
    }
    model.UpdateBoundingBox(false);
  }

  static void SetCamera(PMatrix& camera, const double R[3][3], const double C[3], double f) {
    for (int i = 0; i < 3; ++i) {
      const double s = i < 2 ? f : 1.0;
      for (int j = 0; j < 3; ++j) {
        camera.rotation[i][j] = R[i][j];
        camera.projection[i][j] = s * R[i][j];
      }
      camera.projection[i][3] = -s * (R[i][0] * C[0] + R[i][1] * C[1] + R[i][2] * C[2]);
      camera.center[i] = C[i];
    }
    camera.focal = camera.prior_focal = f;
    camera.radial_k1 = camera.radial_k2 = 0;
    camera.UpdateGLMatrix();
  }

  static double Distance(const double a[3], const double b[3]) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
  }

  NViewMatcher ws;
  std::vector<PMatrix> truth;
  std::vector<std::array<double, 3>> xyz;

 private:
  int points_;
};

}  // namespace korv_test

#endif  // KORV_ENGINE_TESTS_MODELSCENE_H_
