// A small dense-export scene: a textured plane z = 0 photographed by a few
// exact cameras. The photos are rendered here and added to a workspace as
// real photo files; model 0 holds the cameras and a grid of sparse points on
// the plane seen by every camera.
#ifndef KORV_MODELIO_TESTS_DENSESCENE_H_
#define KORV_MODELIO_TESTS_DENSESCENE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/BitmapRGBI.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalUtil.h"
#include "geometry/PMatrix.h"

namespace korv_test {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFileForTest(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Lines split on '\n' only; a '\r' before it stays at the end of the line.
inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Reading stops at the first piece that is not a number, and whatever follows it is dropped.
inline std::vector<double> Numbers(const std::string& line) {
  std::istringstream in(line);
  std::vector<double> values;
  double v;
  while (in >> v) values.push_back(v);
  return values;
}

// A temporary folder, removed with everything in it.
class TempFolder {
 public:
  // mkdtemp fills in the XXXXXX part of the pattern; if it fails the path stays empty and the
  // destructor removes nothing.
  TempFolder() {
    char pattern[] = "/tmp/korv_dense_XXXXXX";
    const char* made = mkdtemp(pattern);
    folder_ = made ? made : "";
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  // Copying is deleted, so exactly one object removes a given folder.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return folder_; }

 private:
  std::string folder_;
};

struct DenseScene {
  // Render and the cameras share these values, so a projected point lands on the pixel that shows
  // it.
  static constexpr int kWidth = 320, kHeight = 240;
  static constexpr double kFocal = 300;

  NViewMatcher ws;
  // Entry k is also workspace photo slot k, which Build asserts as each photo is added.
  std::vector<PMatrix> cameras;  // per camera position = photo slot
  std::vector<std::string> photos;

  // Colours that vary on the scale of a few pixels.
  static void Texture(double x, double y, double rgb[3]) {
    rgb[0] = 128 + 60 * std::sin(7 * x + 3 * y) + 40 * std::sin(13 * y - 5 * x);
    rgb[1] = 128 + 70 * std::sin(11 * x) * std::cos(9 * y) + 30 * std::sin(4 * y);
    rgb[2] = 128 + 60 * std::cos(5 * x + 17 * y) + 30 * std::cos(8 * x);
  }

  // Camera at C looking at the origin; pixels relative to the photo centre.
  static PMatrix LookAt(const double C[3], double f) {
    // The z axis points from C to the origin, x = (z2, 0, -z0) is horizontal and at right angles
    // to z, and y is z cross x. For C = (0, 0, -4) this gives x = (1,0,0), y = (0,1,0) and z =
    // (0,0,1).
    double z[3] = {-C[0], -C[1], -C[2]};
    Normalize(z);
    double x[3] = {z[2], 0, -z[0]};
    Normalize(x);
    const double y[3] = {z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]};
    double R[3][3];
    for (int j = 0; j < 3; ++j) R[0][j] = x[j], R[1][j] = y[j], R[2][j] = z[j];
    return FromRotation(R, C, f);
  }

  // The projection is diag(f, f, 1) times [R | -R C], with no principal point, so image
  // coordinates are measured from the photo centre; the memset zeroes every other field first.
  static PMatrix FromRotation(const double R[3][3], const double C[3], double f) {
    PMatrix camera;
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
    return camera;
  }

  static void Normalize(double v[3]) {
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int k = 0; k < 3; ++k) v[k] /= n;
  }

  // Projection relative to the photo centre.
  static void Project(const PMatrix& c, const double X[3], double& x, double& y) {
    double p[3];
    for (int i = 0; i < 3; ++i)
      p[i] = c.projection[i][0] * X[0] + c.projection[i][1] * X[1] + c.projection[i][2] * X[2] + c.projection[i][3];
    x = p[0] / p[2];
    y = p[1] / p[2];
  }

  // Renders one photo of the plane into a JPEG file.
  static void Render(const PMatrix& c, const std::string& path) {
    std::vector<unsigned char> rgb(kWidth * kHeight * 3);
    for (int v = 0; v < kHeight; ++v)
      for (int u = 0; u < kWidth; ++u) {
        // The ray through the pixel centre is taken into world coordinates with the transpose of R
        // and meets the plane z = 0 at t = -Cz / dz. With Cz = -4 and a ray toward the plane, t is
        // positive.
        const double m[3] = {(u + 0.5 - kWidth / 2.0) / kFocal, (v + 0.5 - kHeight / 2.0) / kFocal, 1};
        double d[3];
        for (int k = 0; k < 3; ++k) d[k] = c.rotation[0][k] * m[0] + c.rotation[1][k] * m[1] + c.rotation[2][k] * m[2];
        const double t = -c.center[2] / d[2];
        double colour[3];
        Texture(c.center[0] + t * d[0], c.center[1] + t * d[1], colour);
        for (int k = 0; k < 3; ++k)
          rgb[(v * kWidth + u) * 3 + k] = static_cast<unsigned char>(std::max(0.0, std::min(255.0, colour[k])));
      }
    BitmapRGBI bitmap;
    bitmap.SetPixelMatrix(kWidth, kHeight, 24, rgb.data());
    // An ASSERT failure here ends only Render, not the calling Build.
    ASSERT_TRUE(bitmap.SaveJPEG(path.c_str(), 95)) << path;
  }

  // Photos in `folder` (created), cameras at the given x offsets, a grid of
  // grid x grid sparse points in [-0.8, 0.8]^2.
  void Build(const std::string& folder, const std::vector<double>& offsets, int grid = 7) {
    std::filesystem::create_directories(folder);
    ws.match_records_off = 1;
    // This global setting is not restored, so it stays in force for later tests in the same
    // process.
    GlobalConfig::param_sift_auto_extract = 0;
    const int n = static_cast<int>(offsets.size());
    for (int k = 0; k < n; ++k) {
      // Each camera sits 4 units from the plane; its height alternates between 0 and 0.3, so the
      // cameras are not all on one line.
      const double C[3] = {offsets[k], 0.3 * (k % 2), -4};
      cameras.push_back(LookAt(C, kFocal));
      photos.push_back(folder + "/photo " + std::to_string(k) + ".jpg");
      Render(cameras[k], photos[k]);
      // Header only; the dense export needs no features.
      const std::string features = folder + "/photo " + std::to_string(k) + ".sift";
      const int slot = ws.AddNewImage(photos[k].c_str(), features.c_str(), 1);
      ASSERT_EQ(slot, k);
      ASSERT_EQ(ws.image_list[k]->PhotoINFO::width, kWidth);
    }
    NViewMatcher::ModelNV& model = *ws.model_list[0];
    model.ResetModelNV();
    // Track storage is one larger than the grid x grid points added.
    model.ReallocateModelNV(ws.image_count(), grid * grid + 1);
    for (int k = 0; k < n; ++k) {
      model.AddFrameToModelNV(k, 1);
      model.camera_matrices[k] = cameras[k];
    }
    for (int a = 0; a < grid; ++a)
      for (int b = 0; b < grid; ++b) {
        // Coordinates run from -0.8 at index 0 to 0.8 at index grid - 1, with a step of 1.6 /
        // (grid - 1), about 0.267 for grid 7; grid must therefore be at least 2.
        const double X[3] = {-0.8 + 1.6 * a / (grid - 1), -0.8 + 1.6 * b / (grid - 1), 0};
        const int t = model.AllocateTrackId();
        NViewMatcher::NVTrack& track = model.track_list[t];
        track = NViewMatcher::NVTrack();
        for (int c = 0; c < 3; ++c) track.position[c] = X[c];
        track.color[0] = 200, track.color[1] = 100, track.color[2] = 50;
        NViewMatcher::ObservationList& list = model.observation_lists[t];
        // The count is reset to 0 so that the loop below places exactly one observation per
        // camera.
        list.AllocateList(n, n);
        list.count = 0;
        for (int k = 0; k < n; ++k) {
          double x, y;
          Project(cameras[k], X, x, y);
          NViewMatcher::Observation& o = list.observations[list.count++];
          o.image = k;
          // a * grid + b gives each point its own feature number, from 0 to grid*grid - 1, the
          // same in every photo.
          o.feature = a * grid + b;
          o.x = static_cast<float>(x);
          o.y = static_cast<float>(y);
        }
        track.state = list.count;
        track.first_image = 0;
        track.second_image = 1;
        // Every point adds one observation per camera, so with 3 cameras and grid 7 the total is
        // 49 * 3 = 147.
        model.projection_count += list.count;
      }
    model.UpdateBoundingBox(false);
  }
};

}  // namespace korv_test

#endif  // KORV_MODELIO_TESTS_DENSESCENE_H_
