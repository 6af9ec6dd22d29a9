// A synthetic photo set with GPS positions in its EXIF, read by the
// workspace and geo-referenced: the model's cameras land on their true
// places on the earth.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "tools/synth/SynthSet.h"

namespace {

TEST(SynthGeoReference, ExifGpsPutsTheModelCamerasAtTheirTruePlaces) {
  const char* base = std::getenv("TMPDIR");
  std::string folder = std::string(base && base[0] ? base : "/tmp") + "/synth_geo_XXXXXX";
  ASSERT_NE(mkdtemp(&folder[0]), nullptr);
  SynthSetOptions options;
  options.folder = folder;
  options.width = 160;
  options.height = 120;
  options.path.count = 8;
  options.gps = 1;
  options.origin.altitude = 35;
  options.origin.scale = 3;  // metres per scene unit
  options.threads = 2;
  std::vector<SynthCamera> cameras;
  ASSERT_EQ(GenerateSynthSet(options, &cameras), 8);

  NViewMatcher ws;
  ws.param_gps_ignore_exif_altitude = 0;
  testing::internal::CaptureStdout();
  std::vector<int> slots;
  // Camera-only slots that then read their photo's header, EXIF included.
  for (const SynthCamera& camera : cameras) {
    const int slot = ws.AddNullImage(camera.name.c_str(), camera.f);
    ASSERT_EQ(ws.image_list[slot]->LoadImagePathEX((folder + "/" + camera.name).c_str(), 0), 1);
    slots.push_back(slot);
  }
  ws.EstimateSpatialExtent();

  // The model holds the true cameras in scene units, as a reconstruction
  // up to a similarity would.
  NViewMatcher::ModelNV& model = *ws.model_list[0];
  model.ResetModelNV();
  model.ReallocateModelNV(ws.image_count(), 1);
  for (size_t k = 0; k < cameras.size(); ++k) {
    ASSERT_GE(slots[k], 0);
    ASSERT_NE(ws.image_list[slots[k]]->latitude, 0);
    model.AddFrameToModelNV(slots[k], 0);
    PMatrix& P = model.camera_matrices[slots[k]];
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) P.rotation[i][j] = cameras[k].R.m[i][j];
      P.center[i] = cameras[k].C[i];
    }
    P.focal = cameras[k].f;
  }
  // One point, so that the model counts as reconstructed.
  const int t = model.AllocateTrackId();
  model.track_list[t].state = 2;
  srand(2);
  model.ComputeGeoReference(nullptr);
  const int state = model.model_transform.state;
  const int applied = model.ManualTransform();
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(state, 2) << log;
  EXPECT_EQ(applied, 1);
  EXPECT_NE(log.find("8 GPS coordinates found for the current model"), std::string::npos) << log;
  EXPECT_NEAR(model.model_transform.scale, 1, 1e-12) << "applied";

  for (size_t k = 0; k < cameras.size(); ++k) {
    double latitude, longitude, altitude;
    SceneToGeodetic(options.origin, cameras[k].C, &latitude, &longitude, &altitude);
    const SynthVec3 truth = GeodeticToEcef(latitude, longitude, altitude);
    const double* C = model.camera_matrices[slots[k]].center;
    const double error = std::sqrt((C[0] - truth.x) * (C[0] - truth.x) + (C[1] - truth.y) * (C[1] - truth.y) +
                                   (C[2] - truth.z) * (C[2] - truth.z));
    EXPECT_LT(error, 0.01) << cameras[k].name;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
