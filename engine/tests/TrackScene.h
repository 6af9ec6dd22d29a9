// A small exact scene for engine tests: camera-only photos of 800 x 600
// pixels on an arc around the origin, a grid of 3D points whose projections
// are the photos' features (feature f of every photo sees point f), and
// hand-made pair matchers and tracks.
#ifndef KORV_ENGINE_TESTS_TRACKSCENE_H_
#define KORV_ENGINE_TESTS_TRACKSCENE_H_

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/ModelInvariant.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"

namespace korv_test {

// Each test or table case builds its own scene, so nothing leaks between
// cases. The reconstruction settings the tests rely on are set explicitly.
class TrackScene {
 public:
  static constexpr int kFeatures = 40;
  static constexpr double kFocal = 1000;
  static constexpr double kRadius = 10;
  static constexpr double kStepDegrees = 15;

  using Model = NViewMatcher::ModelNV;

  // image_count photos, camera k at k * 15 degrees on the arc; the listed
  // images are registered as cameras.
  explicit TrackScene(int image_count, const std::vector<int>& cameras = {}) {
    ws.param_projection_threshold = 320;
    ws.param_new_track_threshold = 320;
    ws.param_merge_tracks = true;
    ws.param_merge_track_threshold = 32;
    ws.param_mark_conflicting_tracks = true;
    ws.param_projection_distortion = 0;
    ws.param_flip_negative_depth = 0;
    ws.param_aggressive_triangulation = 0;
    ws.param_pair_inlier_num_min = 5;
    ws.param_track_threshold = 8;
    ws.param_new_cam_projection_min = 20;
    ws.param_image_reuse_max = 10;
    ws.param_remove_unstable_tracks = true;
    ws.param_triangle_angle_min = CosSquared(2);
    ws.param_triangle_angle_min_new = CosSquared(4);
    ws.param_forward_motion_threshold = std::cos(2 * M_PI / 180);
    ws.focal_ratio_max = 20;
    ws.top_match_count = 15;
    for (int k = 0; k < image_count; ++k) {
      const int slot = ws.AddNullImage(("p" + std::to_string(k)).c_str(), kFocal);
      ws.image_list[slot]->ResizeFeatureData(kFeatures, 5);
    }
    ws.EnsurePairMatrixSize(ws.image_count());
    model = ws.model_list[0];
    model->ResetModelNV();
    model->ReallocateModelNV(ws.image_count(), 4);
    for (int k = 0; k < image_count; ++k) PlaceOnArc(k, k * kStepDegrees);
    AddCameras(cameras);
  }
  TrackScene(const TrackScene&) = delete;
  TrackScene& operator=(const TrackScene&) = delete;

  static double CosSquared(double degrees) {
    const double c = std::cos(degrees * M_PI / 180);
    return c * c;
  }

  static void GridPoint(int f, double X[3]) {
    X[0] = ((f % 5) - 2) * 0.6;
    X[1] = (((f / 5) % 4) - 1.5) * 0.6;
    X[2] = ((f / 20) - 0.5) * 0.6;
  }

  // Camera on the arc of radius 10 around the origin, looking at it; every
  // feature of the photo is put at its grid point's projection.
  void PlaceOnArc(int image, double degrees) {
    const double a = degrees * M_PI / 180;
    const double C[3] = {kRadius * std::sin(a), 0, -kRadius * std::cos(a)};
    const double R[3][3] = {{std::cos(a), 0, std::sin(a)}, {0, 1, 0}, {-std::sin(a), 0, std::cos(a)}};
    SetCamera(image, C, R);
  }

  void SetCamera(int image, const double C[3], const double R[3][3]) {
    const double K[3][3] = {{kFocal, 0, 0}, {0, kFocal, 0}, {0, 0, 1}};
    double Rt[3][4];
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) Rt[r][c] = R[r][c];
      Rt[r][3] = -(R[r][0] * C[0] + R[r][1] * C[1] + R[r][2] * C[2]);
    }
    model->camera_matrices[image].SetPK(K, Rt);
    model->camera_matrices[image].prior_focal = kFocal;
    for (int f = 0; f < kFeatures; ++f) {
      double X[3];
      GridPoint(f, X);
      SetFeature(image, f, X);
    }
  }

  // Puts a feature where the camera sees X.
  void SetFeature(int image, int f, const double X[3]) {
    const PMatrix& P = model->camera_matrices[image];
    double p[3];
    for (int r = 0; r < 3; ++r)
      p[r] = P.projection[r][0] * X[0] + P.projection[r][1] * X[1] + P.projection[r][2] * X[2] + P.projection[r][3];
    const BasicImage& photo = *ws.image_list[image];
    SetFeatureAt(image, f, static_cast<float>(p[0] / p[2] + 0.5 * photo.PhotoINFO::width),
                 static_cast<float>(p[1] / p[2] + 0.5 * photo.PhotoINFO::height));
  }

  void SetFeatureAt(int image, int f, float u, float v) {
    float* row = (*ws.image_list[image]->locations)[f];
    row[0] = u;
    row[1] = v;
  }

  // A point on the ray from camera image's centre through X, at s times the
  // distance of X.
  void OnRay(int image, const double X[3], double s, double out[3]) const {
    const double* C = model->camera_matrices[image].center;
    for (int k = 0; k < 3; ++k) out[k] = C[k] + s * (X[k] - C[k]);
  }

  void AddCameras(const std::vector<int>& images) {
    for (int image : images) model->AddFrameToModelNV(image, 0);
  }

  // The matcher of a pair with the given inliers (feature of i, feature of
  // j); NF is their number unless given.
  TwoViewMatcher* SetPair(int i, int j, const std::vector<std::pair<int, int>>& inliers, int nf = -1) {
    const int a = std::min(i, j), b = std::max(i, j);
    TwoViewMatcher*& entry = ws.pair_matrix.at(a, b);
    if (!entry) entry = new TwoViewMatcher(*ws.image_list[a], *ws.image_list[b]);
    const int n = static_cast<int>(inliers.size());
    entry->inlier_matches.resize(n, 2);
    for (int k = 0; k < n; ++k) {
      entry->inlier_matches[0][k] = i < j ? inliers[k].first : inliers[k].second;
      entry->inlier_matches[1][k] = i < j ? inliers[k].second : inliers[k].first;
    }
    entry->NF = nf >= 0 ? nf : n;
    return entry;
  }

  static std::vector<std::pair<int, int>> SameFeatures(int first, int last) {
    std::vector<std::pair<int, int>> out;
    for (int f = first; f <= last; ++f) out.emplace_back(f, f);
    return out;
  }

  // One track per grid point, seen by every one of `cameras`.
  void AddGridTracksSeenByAll(const std::vector<int>& cameras) {
    for (int f = 0; f < kFeatures; ++f) {
      std::vector<std::pair<int, int>> obs;
      for (int k : cameras) obs.emplace_back(k, f);
      double X[3];
      GridPoint(f, X);
      AddHandTrack(obs, X);
    }
  }

  // A track over (image, feature) pairs at a position, linked into the maps
  // as track construction leaves an uncontested track.
  int AddHandTrack(const std::vector<std::pair<int, int>>& obs, const double X[3]) {
    const int t = model->AllocateTrackId();
    NViewMatcher::NVTrack& track = model->track_list[t];
    track = NViewMatcher::NVTrack();
    track.state = static_cast<int>(obs.size());
    track.first_image = obs[0].first;
    track.second_image = obs[1].first;
    for (int k = 0; k < 3; ++k) track.position[k] = X[k];
    NViewMatcher::ObservationList& list = model->observation_lists[t];
    list.count = 0;
    list.AllocateList(static_cast<int>(obs.size()), ws.image_count());
    for (const auto& o : obs) {
      const float* loc = (*ws.image_list[o.first]->locations)[o.second];
      float x, y;
      Model::GetMeasuredPoint(*ws.image_list[o.first], loc[0], loc[1], x, y);
      list.observations[list.count++] = {o.first, o.second, x, y};
      model->feature_track_map[o.first][o.second] = t;
    }
    model->projection_count += static_cast<int>(obs.size());
    return t;
  }

  // One correspondence, with the consistency check after it.
  void Feed(int image1, int feature1, int image2, int feature2, int allow_new) {
    model->AddMatch(image1, feature1, image2, feature2, allow_new);
    EXPECT_TRUE(ModelIsConsistent(*model)) << "after (" << image1 << ", " << feature1 << ") - (" << image2 << ", "
                                           << feature2 << ")";
  }

  // Moves a feature to where its photo sees grid point `point` (default:
  // the feature's own) pushed to s times its distance along the ray of
  // another camera.
  void MoveAlongRay(int image, int feature, int ray_camera, double s, int point = -1) {
    double X[3], Y[3];
    GridPoint(point >= 0 ? point : feature, X);
    OnRay(ray_camera, X, s, Y);
    SetFeature(image, feature, Y);
  }

  int Map(int image, int feature) const { return model->feature_track_map[image][feature]; }
  int State(int t) const { return model->track_list[t].state; }

  NViewMatcher ws;
  Model* model = nullptr;
};

}  // namespace korv_test

#endif  // KORV_ENGINE_TESTS_TRACKSCENE_H_
