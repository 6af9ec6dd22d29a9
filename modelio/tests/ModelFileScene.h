// Workspaces with exact models for the model-file tests: photos on disk
// (or camera-only photos), cameras on an arc looking at the origin, and
// points whose measurements are their exact projections.
#ifndef KORV_MODELIO_TESTS_MODELFILESCENE_H_
#define KORV_MODELIO_TESTS_MODELFILESCENE_H_

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/PhotoFolder.h"
#include "foundation/BasicImage.h"

namespace korv_test {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// What the log sink printed (batch runs print to standard output).
inline std::string Logged(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Camera k: focal 1000 + 10 k, on an arc of radius 10 at 20 k degrees,
// looking at the origin.
inline void ArcCamera(int k, PMatrix& camera, double k1 = 0) {
  const double f = 1000 + 10 * k;
  const double a = 20 * k * M_PI / 180;
  const double C[3] = {10 * std::sin(a), 0.5 * k, -10 * std::cos(a)};
  const double R[3][3] = {{std::cos(a), 0, std::sin(a)}, {0, 1, 0}, {-std::sin(a), 0, std::cos(a)}};
  const double K[3][3] = {{f, 0, 0}, {0, f, 0}, {0, 0, 1}};
  double Rt[3][4];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) Rt[r][c] = R[r][c];
    Rt[r][3] = -(R[r][0] * C[0] + R[r][1] * C[1] + R[r][2] * C[2]);
  }
  camera.SetPK(K, Rt);
  camera.prior_focal = 1000;
  camera.radial_k1 = k1;
  camera.radial_k2 = 0;
}

inline void GridPoint(int p, double X[3]) {
  X[0] = (p % 4 - 1.5) * 0.5;
  X[1] = ((p / 4) % 3 - 1) * 0.5;
  X[2] = (p / 12) * 0.5;
}

// Fills a model with cameras for the listed photo slots and `points` points
// seen by every camera, feature p of each photo seeing point p.
// With k1, the cameras carry that distortion and the measurements are
// distorted to match (projection = measurement * (1 + k1 r^2), r measured).
inline void BuildModel(NViewMatcher& ws, NViewMatcher::ModelNV* m, const std::vector<int>& images, int points,
                       double k1 = 0) {
  m->ResetModelNV();
  m->ReallocateModelNV(ws.image_count(), points + 1);
  for (size_t k = 0; k < images.size(); ++k) {
    m->AddFrameToModelNV(images[k], 0);
    ArcCamera(static_cast<int>(k), m->camera_matrices[images[k]], k1);
  }
  for (int p = 0; p < points; ++p) {
    const int t = m->AllocateTrackId();
    NViewMatcher::NVTrack& track = m->track_list[t];
    track = NViewMatcher::NVTrack();
    GridPoint(p, track.position);
    track.color[0] = static_cast<unsigned char>(10 * p);
    track.color[1] = 200;
    track.color[2] = static_cast<unsigned char>(255 - p);
    track.state = static_cast<int>(images.size());
    track.first_image = images[0];
    track.second_image = images[1];
    NViewMatcher::ObservationList& list = m->observation_lists[t];
    list.AllocateList(static_cast<int>(images.size()), ws.image_count());
    for (int image : images) {
      const PMatrix& P = m->camera_matrices[image];
      double q[3];
      for (int r = 0; r < 3; ++r)
        q[r] = P.projection[r][0] * track.position[0] + P.projection[r][1] * track.position[1] +
               P.projection[r][2] * track.position[2] + P.projection[r][3];
      const double u = q[0] / q[2], v = q[1] / q[2];
      double x = u, y = v;
      for (int it = 0; it < 20; ++it) {
        const double s = 1 + k1 * (x * x + y * y);
        x = u / s;
        y = v / s;
      }
      list.observations[list.count++] = {image, p, static_cast<float>(x), static_cast<float>(y)};
      if (m->feature_track_map[image] && p < m->feature_counts[image]) m->feature_track_map[image][p] = t;
    }
    m->projection_count += list.count;
  }
  m->UpdateBoundingBox(false);
}

// A workspace of real photos p0, p1, ... in a folder (a sub-folder with a
// blank in its name when asked), added without match records.
class PhotoWorkspace {
 public:
  explicit PhotoWorkspace(int n, const std::string& sub = "", int features = 30) {
    ws.match_records_off = 1;
    for (int k = 0; k < n; ++k) {
      const std::string jpg = photos.MakePhoto("p" + std::to_string(k), features, sub);
      const std::string sift = jpg.substr(0, jpg.size() - 3) + "sift";
      slots.push_back(ws.AddNewImage(jpg.c_str(), sift.c_str(), 1));
    }
    ws.match_records_off = 0;
  }
  std::string Path(const std::string& name) const { return photos.Path(name); }

  PhotoFolder photos;
  NViewMatcher ws;
  std::vector<int> slots;
};

}  // namespace korv_test

#endif  // KORV_MODELIO_TESTS_MODELFILESCENE_H_
