/*
 * Tests ground-control-point handling in NViewMatcher. A ModelScene is filled into model 0 through
 * a known similarity `frame`, so a transform estimated from control points can be checked against
 * frame.s and against the true camera centres shifted by kWorld. Mark turns a scene point into
 * control points in two photos at its world position. Tests save and reload .gcp files, load
 * camera-position files and target lists, and feed damaged files that must leave points and
 * transform unchanged. Others stop a load with the terminate flag, type targets by hand, and
 * format picked points, including in latitude and longitude.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/ModelScene.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"

using korv_test::ModelScene;
using korv_test::Log;
using korv_test::Contains;
using korv_test::Range;
using korv_test::Similarity;
using ControlPoint = NViewTransformData::ControlPoint;

namespace {

// World coordinates far from the origin, as earth-centred ones are.
const double kWorld[3] = {4198765.123456789, 712345.987654321, 4765432.555555555};

class ControlPointTest : public ::testing::Test {
 protected:
  // Filled through `frame`, the model holds the scene's points mapped by frame's inverse, so frame
  // takes model coordinates to scene ones. A good estimate therefore has scale frame.s.
  ControlPointTest() : scene(8, 20) {
    const double axis[3] = {2, 1, -1}, T[3] = {1, -2, 0.5};
    frame = Similarity::Make(0.4, axis, 0.6, T);
    scene.Fill(*ws().model_list[0], Range(0, 7), 0, 19, frame);
    // The folder name holds the process id, so concurrent test processes do not share files. The
    // destructor removes the folder.
    dir = std::filesystem::temp_directory_path() / ("korv_gcp_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  ~ControlPointTest() override { std::filesystem::remove_all(dir); }

  NViewMatcher& ws() { return scene.ws; }
  NViewMatcher::ModelNV& model() { return *ws().model_list[0]; }
  std::vector<ControlPoint>& points() { return ws().transform_data.control_points; }

  // Adds the kWorld offset, so the transform must cope with coordinates of about 4e6 as well as
  // with scale and rotation.
  void World(int f, double out[3]) const {
    for (int k = 0; k < 3; ++k) out[k] = scene.xyz[f][k] + kWorld[k];
  }

  // Point f of the scene marked in photos a and b, at its world position.
  void Mark(int f, int a, int b) {
    for (int image : {a, b}) {
      ControlPoint p;
      p.image = image;
      p.has_target = 1;
      // Feature f of each photo is scene point f, so its stored location is the pixel where the
      // point was seen.
      const float* loc = (*ws().image_list[image]->locations)[f];
      p.image_x = loc[0];
      p.image_y = loc[1];
      double X[3];
      World(f, X);
      p.world_x = X[0], p.world_y = X[1], p.world_z = X[2];
      points().push_back(p);
    }
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  ModelScene scene;
  Similarity frame;
  std::filesystem::path dir;
};

// Exact comparison, so a save and load must reproduce every double and float bit for bit.
// has_target is not compared.
bool SamePoints(const std::vector<ControlPoint>& a, const std::vector<ControlPoint>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k].image != b[k].image || a[k].image_x != b[k].image_x || a[k].image_y != b[k].image_y ||
        a[k].world_x != b[k].world_x || a[k].world_y != b[k].world_y || a[k].world_z != b[k].world_z)
      return false;
  }
  return true;
}

// Saved and loaded again, the points come back bit for bit, and the model
// gets the transform that puts it into the world frame.
TEST_F(ControlPointTest, GcpFileRoundTripGeoReferencesTheModel) {
  // Six points, each in photos f and (f + 3) % 8, give 12 control points and 6 shared world
  // points, hence the 6 correspondences below.
  for (int f = 0; f < 6; ++f) Mark(f, f % 8, (f + 3) % 8);
  const std::vector<ControlPoint> saved = points();
  const std::string path = (dir / "scene.gcp").string();
  ws().SaveControlPoints(path.c_str());
  std::ifstream in(path);
  std::string first, second, third;
  std::getline(in, first), std::getline(in, second), std::getline(in, third);
  EXPECT_EQ(first, "# Each line of the GCP is as follows: ");
  // The third line belongs to the first point, which Mark(0, 0, 3) put in photo 0.
  EXPECT_EQ(third.substr(0, 9), "cam0.jpg ");

  points().clear();
  const std::string log = Log([&] { ws().LoadControlPoints(path.c_str()); });
  EXPECT_TRUE(Contains(log, "Loading GCP coordinates\r\n12 ground control points are loaded\r\n")) << log;
  EXPECT_TRUE(Contains(log, "Model #0: 12 (out of 12) GCPs can be used\r\n")) << log;
  EXPECT_TRUE(SamePoints(points(), saved));
  ASSERT_EQ(model().model_transform.state, 2);
  EXPECT_EQ(model().model_transform.correspondences.size(), 6u);
  EXPECT_NEAR(model().model_transform.scale, frame.s, 1e-6);

  // Applying the transform must bring every camera centre to its true position plus kWorld, within
  // 1e-3 despite the 4e6 offsets.
  Log([&] { EXPECT_EQ(model().ManualTransform(), 1); });
  for (int k = 0; k < 8; ++k) {
    double X[3];
    for (int a = 0; a < 3; ++a) X[a] = scene.truth[k].center[a] + kWorld[a];
    EXPECT_LT(ModelScene::Distance(model().camera_matrices[k].center, X), 1e-3) << k;
  }
}

struct DamagedCase {
  const char* name;
  const char* text;
  const char* error;
};

class DamagedFileTest : public ControlPointTest, public ::testing::WithParamInterface<DamagedCase> {};

// A damaged file reports an error and leaves the control points and the
// model's transform as they were.
TEST_P(DamagedFileTest, LeavesTheWorkspaceUnchanged) {
  for (int f = 0; f < 6; ++f) Mark(f, f, f + 1);
  Log([&] { ws().UpdateManualTransformation(); });
  const std::vector<ControlPoint> before = points();
  // Set before the load, so the test can show that a failing load keeps typed targets too.
  ws().transform_data.typed_targets = {"1 2 3"};
  ASSERT_EQ(model().model_transform.state, 2);
  const double scale = model().model_transform.scale;

  // A null text leaves the file uncreated, which gives the "cannot open" case.
  const std::string path =
      GetParam().text ? Write(GetParam().name, GetParam().text) : (dir / GetParam().name).string();
  const std::string log = Log([&] { ws().LoadControlPoints(path.c_str()); });
  EXPECT_TRUE(Contains(log, GetParam().error)) << log;
  EXPECT_TRUE(SamePoints(points(), before));
  EXPECT_EQ(ws().transform_data.typed_targets.size(), 1u);
  EXPECT_EQ(model().model_transform.state, 2);
  EXPECT_EQ(model().model_transform.scale, scale);
  EXPECT_EQ(model().model_transform.correspondences.size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedFileTest,
    ::testing::Values(DamagedCase{"five.gcp", "# comment\ncam0.jpg 1 2 3 4\n", "ERROR: bad file format in "},
                      DamagedCase{"mixed.gcp", "cam0.jpg 1 2 3 4 5\ncam1.jpg 1 2 3\n",
                                  "ERROR: different number of arguments at lines\r\n"},
                      DamagedCase{"cut.gcp", "cam0.jpg 400 300 1 2 3\ncam1.jpg 400.5 30",
                                  "ERROR: different number of arguments at lines\r\n"},
                      DamagedCase{"binary.gcp", "\x01\x02\xff\xfe garbage\n\x7f", "ERROR: bad file format in "},
                      DamagedCase{"missing.gcp", nullptr, "ERROR: cannot open "},
                      DamagedCase{"same.gcp", "cam0.jpg 5 5 5\ncam1.jpg 5 5 5\n", "ERROR: insufficient points\r\n"},
                      // Finite numbers whose squares and sums overflow.
                      DamagedCase{"huge.gcp", "cam0.jpg 1e308 0 0\ncam1.jpg 1e308 1 0\ncam2.jpg 1e308 0 1\n",
                                  "huge.gcp, line 1: 1e+308 is too large a number (sizes up to 1e+50 are read)\r\n"},
                      DamagedCase{"hugepixel.gcp", "# points\ncam0.jpg 1 2 3 4 5\ncam1.jpg 1 -2e200 3 4 5\n",
                                  "hugepixel.gcp, line 3: -2e+200 is too large a number"}),
    [](const ::testing::TestParamInfo<DamagedCase>& info) {
      // The test name is the file name up to its dot, e.g. "five".
      std::string name = info.param.name;
      return name.substr(0, name.find('.'));
    });

TEST_F(ControlPointTest, CameraPositionsEstimateTheModelTransform) {
  std::string text = "# camera positions\n";
  for (int k = 0; k < 6; ++k) {
    std::ostringstream line;
    // 17 significant digits, so the centres are written without loss and the scale can be checked
    // to 1e-9.
    line.precision(17);
    line << "cam" << k << ".jpg " << scene.truth[k].center[0] << ' ' << scene.truth[k].center[1] << ' '
         << scene.truth[k].center[2] << "\n";
    text += line.str();
  }
  text += "nothere.jpg 1 2 3\n";
  // Marked first, so the empty list afterwards shows that the camera file replaced the control
  // points.
  Mark(0, 0, 1);
  const std::string log = Log([&] { ws().LoadControlPoints(Write("cams.gcp", text).c_str()); });
  EXPECT_TRUE(Contains(log, "Loading camera coordinates\r\n")) << log;
  EXPECT_TRUE(Contains(log, "ERROR: nothere not found.\r\n")) << log;
  EXPECT_TRUE(Contains(log, "6 camera coordinate are loaded\r\n")) << log;
  EXPECT_TRUE(Contains(log, "Click \"GCP-based Transform\" for instructions\r\n")) << log;
  EXPECT_TRUE(points().empty()) << "a camera file replaces the control points";
  const NViewMatcher::ModelTransform& t = model().model_transform;
  // State 2 holds an estimate, here made from the six camera centres.
  ASSERT_EQ(t.state, 2);
  EXPECT_NEAR(t.scale, frame.s, 1e-9);
  EXPECT_EQ(ws().visual_param.point_pick_mode, 1);
  EXPECT_EQ(ws().visual_param.single_model, 1);
}

// The reading loop sees the user's stop before each line; what was read
// before it stays, without the summary or an estimate, and the load says
// it did not finish.
TEST_F(ControlPointTest, AStopEndsTheReadingAndKeepsWhatWasRead) {
  // A transform is estimated first, so the reset to state 0 after the stop is observable.
  for (int f = 0; f < 6; ++f) Mark(f, f, f + 1);
  Log([&] { ws().UpdateManualTransformation(); });
  ASSERT_EQ(model().model_transform.state, 2);
  const std::string path = Write("cams.gcp", "cam0.jpg 1 2 3\ncam1.jpg 4 5 6\ncam2.jpg 7 8 9\n");
  // Raised before the load, so the stop is seen before the first line. It is cleared afterwards so
  // later tests run normally.
  GlobalTasks::__TerminateFlag = 1;
  int loaded = -1;
  const std::string log = Log([&] { loaded = ws().LoadControlPoints(path.c_str()); });
  GlobalTasks::__TerminateFlag = 0;
  EXPECT_EQ(loaded, 0);
  EXPECT_EQ(log.find("camera coordinate are loaded"), std::string::npos) << log;
  EXPECT_TRUE(points().empty());
  EXPECT_EQ(model().model_transform.state, 0);
  EXPECT_TRUE(model().model_transform.correspondences.empty());
}

TEST_F(ControlPointTest, CamerasOutsideTheCurrentModelAreReported) {
  // Refills the model from a narrower camera range, so cam7 falls outside the current model.
  scene.Fill(model(), Range(0, 6), 0, 19);
  const std::string log = Log([&] { ws().LoadControlPoints(Write("c.gcp", "cam7.jpg 1 2 3\n").c_str()); });
  EXPECT_TRUE(Contains(log, "ERROR: cam7 not in current model\r\n")) << log;
  EXPECT_TRUE(Contains(log, "ERROR: insufficient points\r\n")) << log;
}

// Only groups of two or more control points with exactly the same world
// coordinates give a correspondence, and a model needs six points in all.
TEST_F(ControlPointTest, GroupsOfEqualWorldPointsGiveCorrespondences) {
  struct Case {
    int total;
    bool shared;
    const char* line;
    size_t correspondences;
  };
  // Six points with no shared world point give no correspondence and print no usage line. With the
  // last point sharing, 2 of 6 are usable and give one correspondence. With only five points the
  // line is still printed, but no correspondence is kept.
  for (const Case& c : {Case{6, false, nullptr, 0}, Case{6, true, "Model #0: 2 (out of 6) GCPs can be used\r\n", 1},
                        Case{5, true, "Model #0: 2 (out of 5) GCPs can be used\r\n", 0}}) {
    points().clear();
    for (int k = 0; k < c.total; ++k) {
      Mark(k, k, k);
      // Mark pushes two entries, both in photo k; dropping the second leaves one control point per
      // scene point.
      points().pop_back();
    }
    if (c.shared) {
      // The last point marks the first one's world point in another photo.
      const float* loc = (*ws().image_list[7]->locations)[0];
      points().back().image = 7;
      points().back().image_x = loc[0];
      points().back().image_y = loc[1];
      points().back().world_x = points()[0].world_x;
      points().back().world_y = points()[0].world_y;
      points().back().world_z = points()[0].world_z;
    }
    const std::string log = Log([&] { ws().UpdateManualTransformation(); });
    if (c.line)
      EXPECT_TRUE(Contains(log, c.line)) << log;
    else
      EXPECT_FALSE(Contains(log, "GCPs can be used")) << log;
    ASSERT_EQ(model().model_transform.correspondences.size(), c.correspondences) << c.total;
    if (c.correspondences) {
      // Triangulated at point 0 in the model's frame.
      double X[3];
      // The correspondence source should be scene point 0 in the model's frame, which is frame's
      // inverse applied to it.
      frame.Invert(scene.xyz[0].data(), X);
      EXPECT_LT(ModelScene::Distance(model().model_transform.correspondences[0].source, X), 1e-4);
    }
  }
}

TEST_F(ControlPointTest, TargetListsAndTypedTargets) {
  const std::string path =
      Write("t.gcpx", "# targets\n12 5 3.5\nA7 12 5 3.5\nA8 12 5\n  -1.5   2 3  \n\nB 1 2 x\nC 1 2 1e300\n");
  const std::string log = Log([&] { ws().LoadControlPoints(path.c_str()); });
  EXPECT_TRUE(Contains(log, "3 3D coordinates are loaded\r\n")) << log;
  EXPECT_TRUE(Contains(log, "ERROR: line 4 of ")) << log;
  EXPECT_TRUE(Contains(log, "t.gcpx, line 8: 1e+300 is too large a number")) << log;
  EXPECT_EQ(ws().transform_data.loaded_targets, (std::vector<std::string>{"12 5 3.5", "A7 12 5 3.5", "-1.5   2 3"}));

  Mark(0, 0, 1);
  struct Case {
    const char* line;
    int accepted;
  };
  // Accepted lines are plain or named triples. A named line with two numbers, an empty line and
  // coordinates beyond the 1e+50 limit are refused.
  for (const Case& c : {Case{"12 5 3.5", 1}, Case{"A9  12\t5 3.5", 1}, Case{"A7 12 5", 0}, Case{"", 0},
                        Case{"A9 12 5 3.5", 1}, Case{"+7 8 9", 1}, Case{"+7  8 9", 1}, Case{"1 2 1e300", 0},
                        Case{"D -1e51 2 3", 0}}) {
    Log([&] { EXPECT_EQ(ws().SetTransformTarget(1, c.line), c.accepted) << c.line; });
  }
  // The expected list is newest first and holds each line at most once. "12 5 3.5" is absent
  // because it is already a loaded target. The space run after the first token is expected to
  // become one space, so "+7  8 9" repeats "+7 8 9" and adds nothing.
  EXPECT_EQ(ws().transform_data.typed_targets, (std::vector<std::string>{"+7 8 9", "A9 12 5 3.5", "A9 12\t5 3.5"}));
  // The last accepted target gave its coordinates to the newest control point.
  EXPECT_EQ(points().back().world_x, 7);
  EXPECT_EQ(points().back().world_z, 9);
  // Typed targets come first, then the loaded ones, each ending in a newline.
  EXPECT_EQ(std::string(ws().GetTransformTarget(1, 1)),
            "+7 8 9\nA9 12 5 3.5\nA9 12\t5 3.5\n12 5 3.5\nA7 12 5 3.5\n-1.5   2 3\n");
  EXPECT_FALSE(ws().SetTransformTarget(1, nullptr));

  // Saving after marking a point without typing its target keeps its stored coordinates.
  ControlPoint untyped = points().back();
  untyped.has_target = 0;
  untyped.world_x = 0.1;
  points().push_back(untyped);
  const std::string gcp = (dir / "u.gcp").string();
  ws().SaveControlPoints(gcp.c_str());
  std::ifstream in(gcp);
  std::stringstream text;
  text << in.rdbuf();
  // The stored world_x 0.1 is written with the y and z of 8 and 9 set by "+7 8 9".
  EXPECT_TRUE(Contains(text.str(), " 0.1 8 9\n")) << text.str();
}

TEST_F(ControlPointTest, PickedModelPointIsShownInLatitudeAndLongitude) {
  char buffer[256];
  NViewMatcher::ModelTransform& t = model().model_transform;
  // Returns 0 until a model point is picked.
  EXPECT_EQ(ws().GetTransformSource(0, buffer), 0);
  t.picked_point = {1, 2, 3};
  EXPECT_EQ(ws().GetTransformSource(0, buffer), 1);
  EXPECT_STREQ(buffer, "1.000000 2.000000 3.000000");
  // Identity onto the earth-centred frame: a point on the equator at 90 degrees east.
  t.ecef_target = 1;
  t.state = 2;
  // 6378137 m is the WGS84 equatorial radius, so this point lies 25 m above the equator at
  // longitude 90 east.
  t.picked_point = {0, 6378137 + 25, 0};
  ws().GetTransformSource(0, buffer);
  double lat, lon, height;
  const char* lla = strstr(buffer, "LLA: ");
  ASSERT_NE(lla, nullptr) << buffer;
  ASSERT_EQ(sscanf(lla, "LLA: %lf, %lf %lf", &lat, &lon, &height), 3);
  EXPECT_NEAR(lat, 0, 1e-9);
  EXPECT_NEAR(lon, 90, 1e-9);
  EXPECT_NEAR(height, 25, 1e-6);

  ws().transform_data.picked_x = 10;
  ws().transform_data.picked_y = 20.5;
  // Mode 1 formats the picked pixel, in parentheses, to three decimals.
  ws().GetTransformSource(1, buffer);
  EXPECT_STREQ(buffer, "(10.000 20.500)");
}

}  // namespace
