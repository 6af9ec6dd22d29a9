/*
 * Tests how the matcher ties a reconstructed model to earth positions and how it levels a model. A
 * hand-made scene is carried into earth-centred metres by a known similarity. Its true camera
 * centres are turned back into WGS84 photo positions or list-file lines, and the fitted
 * geo-reference, its correspondences and its log lines are checked against that truth. Other tests
 * place cameras or tracks on a tilted plane. They check that orientation adjustment makes that
 * plane horizontal without scaling, and that plane fitting over chosen tracks refines over nearby
 * tracks and refuses a volume.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/BundleScene.h"
#include "engine/tests/ModelScene.h"
#include "foundation/BasicImage.h"

using korv_test::BundleScene;
using korv_test::ModelScene;
using korv_test::Log;
using korv_test::Contains;
using korv_test::Range;
using korv_test::Similarity;
using Model = NViewMatcher::ModelNV;

namespace {

// Earth-centred to WGS84 latitude, longitude (degrees) and height, by
// fixed-point iteration: an independent check of the forward conversion.
void Geodetic(const double X[3], double& latitude, double& longitude, double& height) {
  // a and e2 are the WGS84 equatorial radius and squared eccentricity; the fixture's forward
  // conversion uses the same 0.9933056200196506 as 1 - e2.
  const double a = 6378137, e2 = 1 - 0.9933056200196506;
  const double p = std::hypot(X[0], X[1]);
  // phi starts where a point at height zero would lie; each pass recomputes the prime-vertical
  // radius N and the height from phi, then phi from that height, for a fixed twenty passes with no
  // convergence test.
  double phi = std::atan2(X[2], p * (1 - e2)), N = a;
  for (int k = 0; k < 20; ++k) {
    N = a / std::sqrt(1 - e2 * std::sin(phi) * std::sin(phi));
    height = p / std::cos(phi) - N;
    phi = std::atan2(X[2], p * (1 - e2 * N / (N + height)));
  }
  // N and the height are recomputed once more so that they match the final phi, not the phi before
  // the last update.
  N = a / std::sqrt(1 - e2 * std::sin(phi) * std::sin(phi));
  height = p / std::cos(phi) - N;
  latitude = phi * 180 / M_PI;
  longitude = std::atan2(X[1], X[0]) * 180 / M_PI;
}

TEST(GpsExtent, NeedsElevenPositionsAndTakesTheMedianDistance) {
  // With ten of eleven photos positioned, the extent must stay 0 and nothing may be logged; eleven
  // positions are the fewest that produce a spread.
  for (int valid : {10, 11}) {
    NViewMatcher ws;
    for (int k = 0; k < 11; ++k) {
      BasicImage& photo = *ws.image_list[ws.AddNullImage(("g" + std::to_string(k) + ".jpg").c_str(), 1000)];
      photo.latitude = k < valid ? 47 + 0.001 * k : 0;  // latitude 0: no position
      photo.longitude = 8;
    }
    const std::string log = Log([&] { ws.EstimateSpatialExtent(); });
    if (valid == 10) {
      EXPECT_EQ(ws.gps_spread, 0);
      EXPECT_EQ(log, "");
      continue;
    }
    // The expected spread is 0.003 degrees of arc on a 6371 km sphere, about 333.6 m, checked to
    // within 1 m.
    EXPECT_EQ(log, "11 gps coordinates are found\r\n");
    // Distances 0, 1, 1, 2, 2, 3, ... thousandths of a degree: the sixth is 3.
    EXPECT_NEAR(ws.gps_spread, 0.003 * 6371000 * M_PI / 180, 1.0);
  }
}

class GeoReferenceTest : public ::testing::Test {
 protected:
  GeoReferenceTest() : scene(12, 10) {
    scene.Fill(model(), Range(0, 11), 0, 9);
    // The scene in metres near Zurich: 25 m to a model unit.
    double base[3];
    // N is the prime-vertical radius at 47.37 N, 8.54 E, and base is that point 400 m above the
    // ellipsoid in earth-centred coordinates; Z uses N times (1 - e2).
    const double lat = 47.37 * M_PI / 180, lon = 8.54 * M_PI / 180, N = 6378137 / std::sqrt(1 - 0.00669438 * std::sin(lat) * std::sin(lat));
    base[0] = (N + 400) * std::cos(lat) * std::cos(lon);
    base[1] = (N + 400) * std::cos(lat) * std::sin(lon);
    base[2] = (N * 0.9933056200196506 + 400) * std::sin(lat);
    const double axis[3] = {0.2, 1, 0.4};
    // geo is built from scale 25, the axis, the angle 1.3 and base, and it carries model
    // coordinates into earth-centred metres near base.
    geo = Similarity::Make(25, axis, 1.3, base);
  }
  NViewMatcher& ws() { return scene.ws; }
  Model& model() { return *ws().model_list[0]; }

  // This is the earth-centred position that a perfect geo-reference would give camera k.
  void TruePosition(int k, double X[3]) const { geo.Apply(scene.truth[k].center, X); }

  // EXIF positions of the true camera centres.
  void SetExif() {
    for (int k = 0; k < 12; ++k) {
      double X[3];
      TruePosition(k, X);
      BasicImage& photo = *ws().image_list[k];
      // Geodetic inverts the forward conversion, so the EXIF fields reproduce the true centres up
      // to its iteration error.
      Geodetic(X, photo.latitude, photo.longitude, photo.altitude);
    }
  }

  ModelScene scene;
  Similarity geo;
};

// EXIF positions with two wrong ones: the applied geo-reference puts the
// other cameras at their true earth-centred positions.
TEST_F(GeoReferenceTest, ExifPositionsPutTheCamerasAtTheirTruePositions) {
  // Altitudes count here, so the fit is fully three-dimensional; photo 3 is then moved about 111 m
  // north and photo 8 0.002 degrees west, and both are left out of the final check.
  ws().param_gps_ignore_exif_altitude = 0;
  SetExif();
  ws().image_list[3]->latitude += 0.001;
  ws().image_list[8]->longitude -= 0.002;
  // Seeding rand() keeps the run repeatable.
  srand(3);
  std::string log = Log([&] { model().ComputeGeoReference(nullptr); });
  EXPECT_TRUE(Contains(log, "12 GPS coordinates found for the current model\r\n")) << log;
  EXPECT_TRUE(Contains(log, "12 GPS coordinates are found in EXIF\r\n")) << log;
  // State 2 with an earth-centred target must hold before ManualTransform applies it and returns
  // 1; the 1 cm bound below is in earth-centred metres.
  ASSERT_EQ(model().model_transform.state, 2);
  EXPECT_EQ(model().model_transform.ecef_target, 1);
  log = Log([&] { EXPECT_EQ(model().ManualTransform(), 1); });
  EXPECT_TRUE(Contains(log, "NOTE: transformed to ECEF coordinate\r\n")) << log;
  for (int k = 0; k < 12; ++k) {
    if (k == 3 || k == 8) continue;
    double X[3];
    TruePosition(k, X);
    EXPECT_LT(ModelScene::Distance(model().camera_matrices[k].center, X), 0.01) << k;
  }
}

TEST_F(GeoReferenceTest, IgnoredAltitudesAndTooFewPositions) {
  SetExif();
  // Photo 1 gets photo 0's latitude and longitude but 300 m more altitude; with altitudes ignored,
  // the two targets must still match exactly.
  ws().image_list[1]->latitude = ws().image_list[0]->latitude;
  ws().image_list[1]->longitude = ws().image_list[0]->longitude;
  ws().image_list[1]->altitude = ws().image_list[0]->altitude + 300;
  ws().param_gps_ignore_exif_altitude = 1;
  Log([&] { model().ComputeGeoReference(nullptr); });
  const auto& c = model().model_transform.correspondences;
  ASSERT_EQ(c.size(), 12u);
  for (int a = 0; a < 3; ++a) EXPECT_EQ(c[0].target[a], c[1].target[a]);

  // Longitude 0 now marks photos 3 to 11 as having no position, which leaves three; the failed fit
  // must also clear the state, the target and the correspondences set by the call above.
  for (int k = 3; k < 12; ++k) ws().image_list[k]->longitude = 0;
  const std::string log = Log([&] { model().ComputeGeoReference(nullptr); });
  EXPECT_TRUE(Contains(log, "3 GPS coordinates found for the current model\r\nERROR: Not enough GPS coordinates\r\n"))
      << log;
  EXPECT_EQ(model().model_transform.state, 0);
  EXPECT_EQ(model().model_transform.ecef_target, 0);
  EXPECT_TRUE(model().model_transform.correspondences.empty());
}

TEST_F(GeoReferenceTest, ListFileMatchesExactTitles) {
  // The process id keeps the temporary name apart from other runs; the file is removed straight
  // after the load, before any assertion can return early.
  const std::string path = std::filesystem::temp_directory_path() / ("korv_gps_" + std::to_string(getpid()) + ".txt");
  // Only cam0, cam1, cam4 and cam5 give correspondences: cam1's folder and extension are dropped
  // before matching, CAM2 differs in case, cam3 lacks a longitude and cam6 is refused. A missing
  // altitude counts as zero, as the polar-radius check on cam1 shows.
  std::ofstream(path) << "cam0.jpg 0 0 0\n"
                         "/some/folder/cam1.JPG 90 0\n"
                         "CAM2.jpg 47.1 8.2\n"
                         "cam3.jpg 47.1\n"
                         "cam4 47.1 8.2 120\n"
                         "cam5.jpg 47.2 8.3 50\n"
                         // An altitude whose earth-centred position overflows the fit.
                         "cam6.jpg 47.2 8.3 1e300\n";
  ws().param_gps_ignore_exif_altitude = 0;
  const std::string log = Log([&] { model().ComputeGeoReference(path.c_str()); });
  std::filesystem::remove(path);
  EXPECT_TRUE(Contains(log, "ERROR: " + path + ", line 7: 1e+300 is too large a number (sizes up to 1e+50 are "
                            "read); the line is skipped\r\n")) << log;
  EXPECT_TRUE(Contains(log, "4 GPS coordinates found for the current model\r\n")) << log;
  const auto& c = model().model_transform.correspondences;
  ASSERT_EQ(c.size(), 4u);
  // Latitude and longitude 0 at height 0 give exactly the equatorial radius on the X axis.
  EXPECT_EQ(c[0].target[0], 6378137);
  EXPECT_EQ(c[0].target[1], 0);
  EXPECT_EQ(c[0].target[2], 0);
  EXPECT_NEAR(c[1].target[2], 6356752.314, 1e-3);  // the polar radius
  EXPECT_NEAR(c[1].target[0], 0, 1e-6);
  double lat, lon, h;
  Geodetic(c[2].target, lat, lon, h);
  EXPECT_NEAR(lat, 47.1, 1e-9);
  EXPECT_NEAR(lon, 8.2, 1e-9);
  EXPECT_NEAR(h, 120, 1e-6);
  Geodetic(c[3].target, lat, lon, h);
  EXPECT_NEAR(h, 50, 1e-6);
  // Correspondences keep the file's line order and take the model camera centre as their source,
  // so the fourth one is cam5.
  for (int a = 0; a < 3; ++a) EXPECT_EQ(c[3].source[a], model().camera_matrices[5].center[a]);
}

// Cameras placed by hand, looking at the origin with a small turn each.
class LevelTest : public ::testing::Test {
 protected:
  void Place(const std::vector<std::array<double, 3>>& centres) {
    // Fixed seeds give each camera the same small random turns on every run, with a standard
    // deviation of 0.05.
    std::mt19937 rng(9);
    std::normal_distribution<double> turn(0, 0.05);
    for (size_t k = 0; k < centres.size(); ++k) ws.AddNullImage(("l" + std::to_string(k) + ".jpg").c_str(), 1000);
    model().ResetModelNV();
    // The model is sized for every workspace image, and each image becomes a frame before its
    // camera matrix is written.
    model().ReallocateModelNV(ws.image_count(), 1);
    for (size_t k = 0; k < centres.size(); ++k) {
      model().AddFrameToModelNV(static_cast<int>(k), 0);
      BundleScene::MakeCamera(model().camera_matrices[k], 1000, centres[k].data(), turn(rng), turn(rng), turn(rng));
    }
  }
  Model& model() { return *ws.model_list[0]; }
  double Distance(int a, int b) {
    return ModelScene::Distance(model().camera_matrices[a].center, model().camera_matrices[b].center);
  }
  NViewMatcher ws;
};

// Twelve centres on a tilted floor and two above it: the floor becomes
// y = 0, and the model only turns and shifts.
TEST_F(LevelTest, TheFloorOfMostCameraCentresBecomesHorizontal) {
  double n[3] = {0.3, 1, -0.4};
  BundleScene::Normalize(n);
  // u is horizontal and orthogonal to n, and v = n × u, so u and v span the tilted floor and n is
  // its unit normal.
  double u[3] = {n[1], -n[0], 0};
  BundleScene::Normalize(u);
  const double v[3] = {n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]};
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> spread(-8, 8);
  std::vector<std::array<double, 3>> centres;
  for (int k = 0; k < 14; ++k) {
    // Cameras 12 and 13 sit 3 units above the floor along n, so they must end at a height of ±3
    // while the twelve floor cameras end at 0.
    const double a = spread(rng), b = spread(rng), h = k >= 12 ? 3 : 0;
    centres.push_back({2 + a * u[0] + b * v[0] + h * n[0], -3 + a * u[1] + b * v[1] + h * n[1],
                       1 + a * u[2] + b * v[2] + h * n[2]});
  }
  Place(centres);
  // The distance between a floor camera and a raised one must hold to 1e-9, which rules out any
  // scaling.
  const double d = Distance(2, 13);
  model().AdjustModelOrientation();
  for (int k = 0; k < 12; ++k) EXPECT_NEAR(model().camera_matrices[k].center[1], 0, 1e-4) << k;
  for (int k = 12; k < 14; ++k) EXPECT_NEAR(std::fabs(model().camera_matrices[k].center[1]), 3, 1e-4) << k;
  EXPECT_NEAR(Distance(2, 13), d, 1e-9);
}

// Coplanar centres that already share one height give no threshold from
// the heights; the refits still end and the floor goes to y = 0.
TEST_F(LevelTest, ALevelFloorEndsAtHeightZero) {
  std::vector<std::array<double, 3>> centres;
  // Nine centres on a circle of radius 10 at height 2, at angles 0 to 8 radians, all coplanar at
  // one height.
  for (int k = 0; k < 9; ++k) centres.push_back({10.0 * std::cos(k), 2, 10.0 * std::sin(k)});
  Place(centres);
  model().AdjustModelOrientation();
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(model().camera_matrices[k].center[1], 0, 1e-5) << k;
}

TEST_F(LevelTest, FewCamerasTurnTheReferenceCameraToTheIdentity) {
  // Exactly one camera's rotation must become the identity, and every centre must keep its
  // distance from the origin, so the model only turns about the origin.
  Place({{{10, 0, 0}}, {{0, 1, 10}}, {{-10, 0, 1}}, {{0, -1, -10}}});
  std::vector<double> norms;
  for (int k = 0; k < 4; ++k) norms.push_back(ModelScene::Distance(model().camera_matrices[k].center, std::array<double, 3>{0, 0, 0}.data()));
  model().AdjustModelOrientation();
  int identity = 0;
  for (int k = 0; k < 4; ++k) {
    const PMatrix& c = model().camera_matrices[k];
    bool is_identity = true;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) is_identity = is_identity && std::fabs(c.rotation[i][j] - (i == j)) < 1e-12;
    identity += is_identity;
    EXPECT_NEAR(ModelScene::Distance(c.center, std::array<double, 3>{0, 0, 0}.data()), norms[k], 1e-12);
  }
  EXPECT_EQ(identity, 1);
}

TEST_F(LevelTest, ConstantCamerasOrTooFewLeaveTheModelAlone) {
  Place({{{10, 0, 0}}, {{0, 1, 10}}, {{-10, 0, 1}}, {{0, -1, -10}}});
  const PMatrix before = model().camera_matrices[1];
  // With two constant cameras the rotation must stay bit for bit; with none constant, two listed
  // cameras are too few, and the centre must not move.
  model().model_info.constant_camera_count = 2;
  ws.AdjustModelOrientation();
  EXPECT_EQ(model().camera_matrices[1].rotation[0][0], before.rotation[0][0]);
  model().model_info.constant_camera_count = 0;
  model().camera_list.resize(2);
  ws.AdjustModelOrientation();
  EXPECT_EQ(model().camera_matrices[1].center[2], before.center[2]);
}

}  // namespace

namespace {

// Tracks on a tilted plane (and a few above it): the plane of a chosen
// subset, refined over the tracks near it.
TEST(PlaneFromPoints, FitsThePlaneOfTheChosenTracksAndRefusesAVolume) {
  NViewMatcher ws;
  Model& model = *ws.model_list[0];
  model.ResetModelNV();
  model.ReallocateModelNV(ws.image_count(), 8);
  double n[3] = {0.2, 1, 0.5};
  BundleScene::Normalize(n);
  double u[3] = {n[1], -n[0], 0};
  BundleScene::Normalize(u);
  const double v[3] = {n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]};
  const double origin[3] = {1, 2, 3};
  std::mt19937 rng(6);
  std::uniform_real_distribution<double> spread(-5, 5), noise(-0.001, 0.001);
  std::vector<int> tracks;
  for (int k = 0; k < 40; ++k) {
    const int t = model.AllocateTrackId();
    model.track_list[t].state = 3;
    // Tracks 30 to 39 sit 4 units above the plane, and the rest lie within 0.001 of it.
    const double a = spread(rng), b = spread(rng), h = k >= 30 ? 4 : noise(rng);
    for (int c = 0; c < 3; ++c) model.track_list[t].position[c] = origin[c] + a * u[c] + b * v[c] + h * n[c];
    tracks.push_back(t);
  }
  auto height = [&](const double* p) {
    return (p[0] - origin[0]) * n[0] + (p[1] - origin[1]) * n[1] + (p[2] - origin[2]) * n[2];
  };
  std::vector<char> use(40, 0);
  // Only the first twelve tracks, all near the plane, are chosen; the output must hold three
  // coordinates per chosen track, each within 0.002 of the true plane.
  for (int k = 0; k < 12; ++k) use[k] = 1;
  double corners[4][3];
  std::vector<double> points;
  ASSERT_EQ(model.GetPlaneFromPoints(tracks, use, corners, points), 1);
  ASSERT_EQ(points.size(), 36u);
  for (int k = 0; k < 12; ++k) EXPECT_LT(std::fabs(height(&points[3 * k])), 0.002) << k;
  for (int k = 0; k < 4; ++k) EXPECT_LT(std::fabs(height(corners[k])), 0.002) << k;
  // Opposite corners more than 1 apart show that the rectangle has not collapsed.
  EXPECT_GT(ModelScene::Distance(corners[0], corners[2]), 1);

  // Chosen tracks that fill a volume are no plane.
  for (int k = 0; k < 40; ++k) use[k] = k % 4 == 0 || k >= 30;
  EXPECT_EQ(model.GetPlaneFromPoints(tracks, use, corners, points), 0);
}

// The refined plane takes every track inside the rectangle within 5 times
// the third singular value (here 2 sqrt(2) e) of the first plane. The chosen
// tracks lie on the rectangle's edge, so only the unchosen ones refine: four
// at height 0 and one at 8 e, whose plane lies at height 8 e / 5.
TEST(PlaneFromPoints, RefinesOverTheTracksWithinFiveSingularValues) {
  NViewMatcher ws;
  Model& model = *ws.model_list[0];
  model.ResetModelNV();
  model.ReallocateModelNV(ws.image_count(), 16);
  const double e = 0.01;
  const double chosen[8][3] = {{2, 1, e},  {-2, 1, e}, {2, -1, e}, {-2, -1, e},
                               {0, 1, -e}, {0, -1, -e}, {2, 0, -e}, {-2, 0, -e}};
  // Eight chosen heights of ±e give sqrt(8 e²) = 2√2 e, so the band is 10√2 e ≈ 0.141, wider than
  // the raised track's 8 e = 0.08; the mean of the five others is 8 e / 5 = 0.016.
  const double others[5][3] = {{1, 0.5, 0}, {-1, 0.5, 0}, {1, -0.5, 0}, {-1, -0.5, 0}, {0, 0, 8 * e}};
  std::vector<int> tracks;
  auto add = [&](const double X[3]) {
    const int t = model.AllocateTrackId();
    model.track_list[t].state = 3;
    std::copy(X, X + 3, model.track_list[t].position);
    tracks.push_back(t);
  };
  for (const auto& X : chosen) add(X);
  for (const auto& X : others) add(X);
  std::vector<char> use(13, 0);
  std::fill(use.begin(), use.begin() + 8, 1);
  double corners[4][3];
  std::vector<double> points;
  ASSERT_EQ(model.GetPlaneFromPoints(tracks, use, corners, points), 1);
  ASSERT_EQ(points.size(), 24u);
  // Each chosen point and each corner must lie on the refined plane z = 0.016, to within 1e-12.
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(points[3 * k + 2], 8 * e / 5, 1e-12) << k;
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(corners[k][2], 8 * e / 5, 1e-12) << k;
}

}  // namespace
