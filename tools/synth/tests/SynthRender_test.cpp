#include "tools/synth/SynthRender.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "tools/synth/SynthSet.h"

namespace {

std::string TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/synth_render_XXXXXX";
  return mkdtemp(&pattern[0]) ? pattern : std::string();
}

// A ring of small views, the cameras passed through the camera file so the
// test checks what users of the file read.
std::vector<SynthCamera> RingCameras(const SynthScene& scene, int count, double k1) {
  SynthPathOptions path;
  path.count = count;
  std::vector<SynthCamera> cameras = MakeCameraPath(path, scene.offset(), &scene);
  for (size_t i = 0; i < cameras.size(); ++i) {
    SynthCamera& c = cameras[i];
    c.name = "view" + std::to_string(i) + ".jpg";
    c.width = 320;
    c.height = 240;
    c.f = 280;
    c.cx = 160;
    c.cy = 120;
    c.k1 = k1;
  }
  const std::string folder = TempFolder();
  EXPECT_FALSE(folder.empty());
  const std::string file = folder + "/cameras.txt";
  std::vector<SynthCamera> read;
  EXPECT_EQ(WriteSynthCameraFile(file, cameras, SynthSetOptions()), 1);
  EXPECT_EQ(ReadSynthCameraFile(file, &read), 1);
  std::remove(file.c_str());
  rmdir(folder.c_str());
  return read;
}

struct Marker {
  SynthVec3 centre, normal;
  double radius;
};

bool SeesPoint(const SynthScene& scene, const SynthCamera& camera, const SynthVec3& X) {
  double u, v;
  SynthHit hit;
  return camera.Project(X, &u, &v) && u > 10 && v > 10 && u < camera.width - 10 && v < camera.height - 10 &&
         scene.CastRay(camera.C, camera.PixelRay(u, v), &hit) && Norm(hit.point - X) < 1e-6 * (1 + Norm(X - camera.C));
}

// The whole disc, with a margin, lies on one face and nothing hides it: a
// marker cut by a box edge or half hidden has its centroid elsewhere.
bool SeesMarker(const SynthScene& scene, const SynthCamera& camera, const Marker& m) {
  if (!SeesPoint(scene, camera, m.centre)) return false;
  const SynthVec3 t1 = Normalized(Cross(m.normal, std::fabs(m.normal.z) < 0.9 ? SynthVec3(0, 0, 1) : SynthVec3(1, 0, 0)));
  const SynthVec3 t2 = Cross(m.normal, t1);
  for (int k = 0; k < 8; ++k) {
    const double a = k * 0.7853981633974483;
    if (!SeesPoint(scene, camera, m.centre + (1.5 * m.radius) * (std::cos(a) * t1 + std::sin(a) * t2))) return false;
  }
  return true;
}

// Marker discs painted at scene points must show up, centred, where the
// written cameras project those points: in the view they were picked from
// and in every other view that sees them.
class SynthMarkerTest : public testing::TestWithParam<double> {};

TEST_P(SynthMarkerTest, MarkersAppearWhereCamerasProjectThem) {
  const double k1 = GetParam();
  SynthScene scene;
  SynthSceneOptions scene_options;
  scene_options.seed = 7;
  scene.Build(scene_options);
  const std::vector<SynthCamera> cameras = RingCameras(scene, 12, k1);
  ASSERT_EQ(cameras.size(), 12u);

  // Points spread over the first view, each hit at a pixel position off the pixel grid.
  std::vector<Marker> markers;
  const SynthCamera& first = cameras[0];
  const float magenta[3] = {255, 0, 255};
  for (double fy : {0.22, 0.5, 0.78}) {
    for (double fx : {0.15, 0.4, 0.63, 0.87}) {
      SynthHit hit;
      ASSERT_TRUE(scene.CastRay(first.C, first.PixelRay(fx * first.width + 0.37, fy * first.height + 0.71), &hit));
      const double depth = (first.R * (hit.point - first.C)).z;
      markers.push_back({hit.point, hit.normal, 3.0 * depth / first.f});
    }
  }
  std::vector<std::vector<unsigned char>> plain(3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(RenderSynthView(scene, cameras[i], 2, &plain[i]), 1);
  for (const Marker& m : markers) ASSERT_EQ(scene.PaintMarker(m.centre, m.radius, magenta), 1);

  int checked = 0;
  for (int i = 0; i < 3; ++i) {
    const SynthCamera& camera = cameras[i];
    std::vector<unsigned char> marked;
    ASSERT_EQ(RenderSynthView(scene, camera, 3, &marked), 1);
    for (const Marker& m : markers) {
      double u, v;
      if (!SeesMarker(scene, camera, m) || !camera.Project(m.centre, &u, &v)) continue;
      // Centroid of the change the marker made, around where it should be.
      double sum = 0, su = 0, sv = 0;
      for (int row = static_cast<int>(v) - 9; row <= static_cast<int>(v) + 9; ++row) {
        for (int col = static_cast<int>(u) - 9; col <= static_cast<int>(u) + 9; ++col) {
          if (row < 0 || col < 0 || row >= camera.height || col >= camera.width) continue;
          const size_t at = (static_cast<size_t>(row) * camera.width + col) * 3;
          double w = 0;
          for (int c = 0; c < 3; ++c) w += std::abs(marked[at + c] - plain[i][at + c]);
          sum += w;
          su += w * (col + 0.5);
          sv += w * (row + 0.5);
        }
      }
      ASSERT_GT(sum, 500.0) << "no marker near (" << u << ", " << v << ") in view " << i;
      EXPECT_NEAR(su / sum, u, 0.35) << "view " << i;
      EXPECT_NEAR(sv / sum, v, 0.35) << "view " << i;
      ++checked;
    }
  }
  // Most markers whole in the first view, and the neighbours see some of them too.
  EXPECT_GE(checked, 14);
}

INSTANTIATE_TEST_SUITE_P(Distortion, SynthMarkerTest, testing::Values(0.0, -0.12, 0.08));

TEST(SynthRender, ProjectionInvertsPixelRays) {
  SynthCamera camera;
  camera.width = 1024;
  camera.height = 768;
  camera.f = 700;
  camera.cx = 512;
  camera.cy = 384;
  camera.R = LookAtRotation(SynthVec3(3, -2, 1.5), SynthVec3(0, 0, 0.5), 0.03);
  camera.C = SynthVec3(3, -2, 1.5);
  for (double k1 : {0.0, -0.2, 0.15}) {
    camera.k1 = k1;
    for (double u : {0.5, 300.25, 512.0, 1023.5}) {
      for (double v : {0.5, 100.75, 767.5}) {
        double pu, pv;
        ASSERT_TRUE(camera.Project(camera.C + 4.5 * camera.PixelRay(u, v), &pu, &pv));
        EXPECT_NEAR(pu, u, 1e-9) << k1;
        EXPECT_NEAR(pv, v, 1e-9) << k1;
      }
    }
  }
  double u, v;
  EXPECT_FALSE(camera.Project(camera.C - 2.0 * camera.PixelRay(512, 384), &u, &v));
}

TEST(SynthRender, SameImageWithAnyThreadCount) {
  SynthScene scene;
  scene.Build(SynthSceneOptions());
  SynthPathOptions path;
  path.count = 3;
  SynthCamera camera = MakeCameraPath(path, scene.offset(), &scene)[1];
  camera.width = 96;
  camera.height = 64;
  camera.f = 80;
  camera.cx = 48;
  camera.cy = 32;
  std::vector<unsigned char> one, many;
  ASSERT_EQ(RenderSynthView(scene, camera, 1, &one), 1);
  ASSERT_EQ(RenderSynthView(scene, camera, 5, &many), 1);
  EXPECT_EQ(one, many);
  camera.width = 0;
  EXPECT_EQ(RenderSynthView(scene, camera, 1, &one), 0);
}

}  // namespace
