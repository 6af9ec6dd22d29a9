/*
 * Tests reading and writing of the NVM model file through NViewMatcher. It checks the exact text
 * for a tiny scene, and round trips of several models checked by a separate reader written here.
 * It also covers the tolerant reading of hand-made and damaged files, the save modes and per-model
 * files, and PLY files of dense points beside the model. Finally it checks how writers behave on
 * failed renames and on symbolic links in a shared sticky folder. Scenes come from the korv_test
 * helpers with photos named p0.jpg, p1.jpg and so on, and Logged runs a call and returns what it
 * printed, which many checks search for exact messages.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "modelio/ModelFileText.h"
#include "modelio/tests/ModelFileScene.h"

using korv_test::BuildModel;
using korv_test::Logged;
using korv_test::PhotoFolder;
using korv_test::PhotoWorkspace;
using korv_test::ReadFile;
using korv_test::WriteFile;
using Model = NViewMatcher::ModelNV;

namespace {

// Gives the camera identity rotation, focal length f with no principal-point offset, and centre C,
// since [I | -C] moves C to the origin. k2 is cleared so only k1 is exercised. With identity
// rotation the file shows the quaternion 1 0 0 0 followed by the centre.
void SetCamera(PMatrix& camera, double f, const double C[3], double k1) {
  const double K[3][3] = {{f, 0, 0}, {0, f, 0}, {0, 0, 1}};
  const double Rt[3][4] = {{1, 0, 0, -C[0]}, {0, 1, 0, -C[1]}, {0, 0, 1, -C[2]}};
  camera.SetPK(K, Rt);
  camera.radial_k1 = k1;
  camera.radial_k2 = 0;
}

// Builds by hand one model of two cameras and one point and compares the saved text byte for byte.
// Camera 0 has f = 1000 and k1 = 1e-7, which the file holds as k1 * f^2 = 1e-7 * 1e6 = 0.1. Camera
// 1 has k1 = 0 and centre (1, 0, 0). Each camera line is name, tab, f, quaternion, centre, that
// distortion value and 0.
TEST(NVMFile, TwoCamerasOnePointGiveTheExactFile) {
  PhotoWorkspace scene(2);
  NViewMatcher& ws = scene.ws;
  Model* m = ws.model_list[0];
  m->ResetModelNV();
  m->ReallocateModelNV(ws.image_count(), 2);
  m->AddFrameToModelNV(0, 0);
  m->AddFrameToModelNV(1, 0);
  const double c0[3] = {0, 0, 0}, c1[3] = {1, 0, 0};
  SetCamera(m->camera_matrices[0], 1000, c0, 1e-7);
  SetCamera(m->camera_matrices[1], 1200, c1, 0);
  // State 2 marks the track as a finished point; the comparisons further down skip tracks below 2.
  const int t = m->AllocateTrackId();
  NViewMatcher::NVTrack& track = m->track_list[t];
  track.state = 2;
  track.position[0] = 0.5;
  track.position[1] = -0.25;
  track.position[2] = 4;
  track.color[0] = 10;
  track.color[1] = 20;
  track.color[2] = 30;
  // Observations are {image, feature, x, y}: the point is feature 3 of photo 0 and feature 5 of
  // photo 1. count is set by hand after the allocation, and the expected point line lists two
  // measurements.
  m->observation_lists[t].AllocateList(2, 2);
  m->observation_lists[t].observations[0] = {0, 3, 12.5f, -7.25f};
  m->observation_lists[t].observations[1] = {1, 5, 1.5f, 2.0f};
  m->observation_lists[t].count = 2;
  ws.GetModeldImageMask();

  const std::string path = scene.Path("scene.nvm");
  ASSERT_EQ(ws.SaveNVMatch(path.c_str(), 0), 1);
  // The point line holds position, colour, measurement count, then image index, feature, x and y
  // per measurement. After the model comes a block of 0 photos that ends the models, and the
  // commented tail ends with 0 PLY files.
  EXPECT_EQ(ReadFile(path),
            "NVM_V3 \n"
            "\n2\n"
            "p0.jpg\t1000 1 0 0 0 0 0 0 0.1 0 \n"
            "p1.jpg\t1200 1 0 0 0 1 0 0 0 0 \n"
            "\n1\n"
            "0.5 -0.25 4 10 20 30 2 0 3 12.5 -7.25 1 5 1.5 2 \n"
            "\n\n"
            "\n0\n\n"
            "#the last part of NVM file points to the PLY files\n"
            "#the first number is the number of associated PLY files\n"
            "#each following number gives a model-index that has PLY\n"
            "0");
  EXPECT_EQ(ws.nvm_path, path);

  // Read back: k1 = 0.1 / f^2 again.
  NViewMatcher back;
  Logged([&] { back.AddNVMatch(path.c_str()); });
  ASSERT_EQ(back.model_list[0]->camera_count(), 2);
  // camera_list gives the model's cameras in order as slots of camera_matrices, which is indexed
  // by photo.
  const int slot = back.model_list[0]->camera_list[0];
  EXPECT_NEAR(back.model_list[0]->camera_matrices[slot].radial_k1, 1e-7, 1e-19);
}

// An NVM reader written here from the file layout alone: rotation from the
// quaternion, centre, k1 = d1 / f^2 on the measured radius. Returns the
// largest reprojection error over all observations (pixels) and counts
// what it read.
double IndependentReprojectionError(const std::string& text, int& models, int& points) {
  // Parses only whitespace-separated tokens, so each photo name must be a single word; the saver
  // writes a space in a folder name as a quote, as checked below.
  std::istringstream in(text);
  std::string word;
  in >> word;
  // Any other header, the matrix form included, gives 1e9 so the caller's error bound fails.
  if (word != "NVM_V3") return 1e9;
  // This also discards a FixedK calibration on the header line, whose numbers would otherwise be
  // taken as the camera count.
  std::getline(in, word);  // rest of the header line
  double worst = 0;
  models = points = 0;
  int cameras = 0;
  // Each block opens with its camera count; the 0 count before the tail ends the loop, and so does
  // a failed read at the end of the text.
  while (in >> cameras && cameras > 0) {
    // Ten numbers per camera after the name: f, quaternion w x y z, centre x y z, the distortion
    // value and a trailing 0.
    std::vector<std::vector<double>> cam(cameras, std::vector<double>(10));
    for (auto& c : cam) {
      in >> word;
      for (double& v : c) in >> v;
    }
    int n = 0;
    in >> n;
    if (n == 0) break;  // the block of photos outside the models
    // Only blocks holding points are counted as models, so the photos outside the models do not
    // add one.
    ++models;
    for (int p = 0; p < n; ++p) {
      double X[3];
      int rgb[3], k = 0;
      in >> X[0] >> X[1] >> X[2] >> rgb[0] >> rgb[1] >> rgb[2] >> k;
      ++points;
      for (int j = 0; j < k; ++j) {
        int ci, fi;
        double x, y;
        in >> ci >> fi >> x >> y;
        // ci indexes this block's cameras, not the workspace's photos.
        const std::vector<double>& c = cam[ci];
        const double f = c[0], w = c[1], a = c[2], b = c[3], d = c[4];
        // The quaternion is normalised first, so a scaled one gives the same rotation. For w = d =
        // 0.7071 (90 degrees about z), R[0][1] = 2 * (0 - 0.5) = -1.
        const double s = std::sqrt(w * w + a * a + b * b + d * d);
        const double q0 = w / s, q1 = a / s, q2 = b / s, q3 = d / s;
        const double R[3][3] = {{q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3, 2 * (q1 * q2 - q0 * q3), 2 * (q1 * q3 + q0 * q2)},
                                {2 * (q1 * q2 + q0 * q3), q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3, 2 * (q2 * q3 - q0 * q1)},
                                {2 * (q1 * q3 - q0 * q2), 2 * (q2 * q3 + q0 * q1), q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3}};
        double Y[3];
        for (int r = 0; r < 3; ++r)
          Y[r] = R[r][0] * (X[0] - c[5]) + R[r][1] * (X[1] - c[6]) + R[r][2] * (X[2] - c[7]);
        const double u = f * Y[0] / Y[2], v = f * Y[1] / Y[2];
        // The file holds d1 = k1 f^2, and the distortion factor is taken on the measured point, so
        // u and v are compared with x g and y g. For f = 1000 and d1 = 0.1, k1 = 1e-7, and a
        // measurement at radius 100 scales by 1 + 1e-7 * 1e4 = 1.001.
        const double k1 = c[8] / (f * f);
        const double g = 1 + k1 * (x * x + y * y);
        worst = std::max(worst, std::hypot(u - x * g, v - y * g));
      }
    }
    // Consumes the rest of the last point line before the next block's count.
    std::getline(in, word);
  }
  return worst;
}

// Compares a saved model with its reloaded copy, matching cameras by their order in camera_list.
// map turns a's photo indices into b's for the observation check. Tracks of a below state 2 are
// skipped while b's are taken from 1 in sequence, so the reload must hold the finished points in
// their original order with no gaps. Tolerances scale with focal length, and the tiny additive
// terms let a zero k1 or k2 pass.
void ExpectSameModel(NViewMatcher& a, Model* ma, NViewMatcher& b, Model* mb) {
  ASSERT_EQ(ma->camera_count(), mb->camera_count());
  std::vector<int> map(a.image_count(), -1);
  for (int k = 0; k < ma->camera_count(); ++k) {
    const int ia = ma->camera_list[k], ib = mb->camera_list[k];
    EXPECT_STREQ(a.image_list[ia]->title, b.image_list[ib]->title);
    map[ia] = ib;
    const PMatrix& ca = ma->camera_matrices[ia];
    const PMatrix& cb = mb->camera_matrices[ib];
    EXPECT_NEAR(cb.focal, ca.focal, 1e-9 * ca.focal);
    for (int r = 0; r < 3; ++r) {
      EXPECT_NEAR(cb.center[r], ca.center[r], 1e-10);
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(cb.projection[r][c], ca.projection[r][c], 1e-8 * ca.focal);
    }
    EXPECT_NEAR(cb.radial_k1, ca.radial_k1, 1e-11 * std::fabs(ca.radial_k1) + 1e-30);
    EXPECT_NEAR(cb.radial_k2, ca.radial_k2, 1e-11 * std::fabs(ca.radial_k2) + 1e-40);
  }
  ASSERT_EQ(ma->GetValidPointCount(2), mb->GetValidPointCount(2));
  // Track ids start at 1 in both models.
  int tb = 1;
  for (int t = 1; t < ma->track_count; ++t) {
    if (ma->track_list[t].state < 2) continue;
    const NViewMatcher::NVTrack& x = ma->track_list[t];
    const NViewMatcher::NVTrack& y = mb->track_list[tb];
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(y.position[k], x.position[k], 1e-11);
      EXPECT_EQ(y.color[k], x.color[k]);
    }
    const NViewMatcher::ObservationList& la = ma->observation_lists[t];
    const NViewMatcher::ObservationList& lb = mb->observation_lists[tb];
    ASSERT_EQ(la.count, lb.count);
    for (int k = 0; k < la.count; ++k) {
      EXPECT_EQ(lb.observations[k].image, map[la.observations[k].image]);
      EXPECT_EQ(lb.observations[k].feature, la.observations[k].feature);
      EXPECT_EQ(lb.observations[k].x, la.observations[k].x);  // floats survive 12 digits exactly
      EXPECT_EQ(lb.observations[k].y, la.observations[k].y);
      // The loaded feature map leads back to the track.
      const int* fmap = mb->feature_track_map[lb.observations[k].image];
      ASSERT_NE(fmap, nullptr);
      EXPECT_EQ(fmap[lb.observations[k].feature], tb);
    }
    ++tb;
  }
}

// Saves two models, photos 0 to 2 and 3 to 4, with photos 5 and 6 outside, once plain and once
// with a fixed calibration. The text is then checked, re-projected with the independent reader,
// reloaded and saved again. The 12 and 5 points built here make the 17 points expected, and the
// radial_k2 set on model 1's camera at photo 3 checks that k2 survives too.
TEST(NVMFile, SeveralModelsRoundTripWithAndWithoutFixedCalibration) {
  for (int calibrated = 0; calibrated < 2; ++calibrated) {
    SCOPED_TRACE(calibrated ? "FixedK" : "no calibration");
    PhotoWorkspace scene(7, "my photos");
    NViewMatcher& ws = scene.ws;
    // The calibration string must come back verbatim in the FixedK header, and its third number as
    // calibration[2] after reloading.
    if (calibrated) Logged([&] { ws.SetCalibrationString("1000 32 1010 24 0"); });
    BuildModel(ws, ws.model_list[0], {0, 1, 2}, 12, 2e-8);
    BuildModel(ws, ws.NewModelNV(), {3, 4}, 5);
    ws.model_list[1]->camera_matrices[3].radial_k2 = 3e-15;
    ws.GetModeldImageMask();

    const std::string path = scene.Path("scene.nvm");
    ASSERT_EQ(Logged([&] { ws.SaveNVMatch(path.c_str(), 0); }), "Save to " + path + " ... done\r\n");
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.rfind(calibrated ? "NVM_V3 FixedK 1000 32 1010 24 0\n" : "NVM_V3 \n", 0), 0u);
    // The space in the folder name must appear as a quote character, so the name stays one token.
    EXPECT_NE(text.find("my\"photos/p0.jpg\t"), std::string::npos);
    // Photos 5 and 6 belong to no model.
    EXPECT_NE(text.find("\n2\nmy\"photos/p5.jpg "), std::string::npos);

    int models = 0, points = 0;
    // The file must agree with the saved cameras to 1e-3 pixels under this reader's own reading of
    // the layout, not only under the loader.
    EXPECT_LT(IndependentReprojectionError(text, models, points), 1e-3);
    EXPECT_EQ(models, 2);
    EXPECT_EQ(points, 17);

    NViewMatcher back;
    const std::string log = Logged([&] { back.AddNVMatch(path.c_str()); });
    // All seven photos load, the two outside ones included.
    EXPECT_NE(log.find("# images loaded:\t7\r\n"), std::string::npos) << log;
    ASSERT_EQ(back.model_list.size(), 2u);
    ExpectSameModel(ws, ws.model_list[0], back, back.model_list[0]);
    ExpectSameModel(ws, ws.model_list[1], back, back.model_list[1]);
    EXPECT_EQ(back.GetValidImageNum(), 7);
    // cameras_at_full_adjustment is expected to equal model 0's three cameras after reading.
    EXPECT_EQ(back.model_list[0]->model_info.cameras_at_full_adjustment, 3);
    EXPECT_EQ(back.calibration_valid, calibrated);
    if (calibrated) {
      EXPECT_EQ(back.calibration[2], 1010.0f);
      EXPECT_NE(log.find("fx = 1000.000000, cx = 32.000000\r\n"), std::string::npos);
    }

    // Written again, the file is the same.
    const std::string again = scene.Path("again.nvm");
    // The reload is saved in mode 0 as well, so any field lost or rounded on reading would show as
    // a difference in the text.
    Logged([&] { back.SaveNVMatch(again.c_str(), 0); });
    EXPECT_EQ(ReadFile(again), text);
  }
}

// One hand-written file for the parameterised reader test, with the log line and counts it must
// produce.
struct ReadCase {
  const char* name;
  const char* text;
  const char* logged;  // a line the reader must print ("" none)
  int models;          // models holding cameras afterwards
  int photos;          // valid photos afterwards
};

class NVMReadTest : public ::testing::TestWithParam<ReadCase> {};

// Reads each text into an empty workspace and counts only the models that got at least one camera.
TEST_P(NVMReadTest, ReadsTheForms) {
  const ReadCase& c = GetParam();
  PhotoFolder folder;
  const std::string path = folder.Path("case.nvm");
  WriteFile(path, c.text);
  NViewMatcher ws;
  const std::string log = Logged([&] { ws.AddNVMatch(path.c_str()); });
  // An empty logged string means no log check.
  if (c.logged[0]) {
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
  int models = 0;
  for (Model* m : ws.model_list) models += m->camera_count() > 0;
  EXPECT_EQ(models, c.models) << log;
  EXPECT_EQ(ws.GetValidImageNum(), c.photos) << log;
}

// In SkipsPointsWithOneAcceptedMeasurement the first point has one measurement and the second has
// one on photo 7, which the file lacks, so both are skipped and only the third is kept.
// OutsidePhotosLeaveNoModel differs from the case before only in b.jpg sharing a.jpg's centre, and
// the test expects that block read as photos outside any model. The tail case names PLY indices 0
// and 5, with no such files and no model 5, and loading must still finish.
INSTANTIATE_TEST_SUITE_P(
    NVMFile, NVMReadTest,
    ::testing::Values(
        ReadCase{"MagicOnly", "NVM_V3", "", 0, 0},
        ReadCase{"NotAModelFile", "hello world\n", "", 0, 0},
        ReadCase{"Unsupported", "NVM_V3_X\n\n1\na.jpg 1 1 0 0 0 0 0 0 0 0\n", "NVM: unsupported nvm format\r\n", 0, 0},
        ReadCase{"CommentsBeforeTheCount",
                 "# made by hand\n\nNVM_V3\n# a comment\n2\na.jpg 900 0 0 0 0 0 0 0 0 0\nb.jpg 900 2 0 0 0 1 0 0 0 0\n"
                 "1\n0 0 5 1 2 3 2 0 0 1 1 1 0 2 2\n",
                 "Loading 1 3D points...\r\n", 1, 2},
        ReadCase{"SkipsPointsWithOneAcceptedMeasurement",
                 "NVM_V3\n3\na.jpg 900 1 0 0 0 0 0 0 0 0\nb.jpg 900 1 0 0 0 1 0 0 0 0\nc.jpg 900 1 0 0 0 2 0 0 0 0\n"
                 "3\n0 0 5 1 2 3 1 0 0 1 1\n0 0 5 1 2 3 2 0 0 1 1 7 0 2 2\n0 0 5 1 2 3 2 0 0 1 1 2 0 2 2\n",
                 "Skip 2 3D points...\r\n", 1, 3},
        ReadCase{"CamerasOnlyKeptWithAWarning",
                 "NVM_V3\n2\na.jpg 900 1 0 0 0 0 0 0 0 0\nb.jpg 900 1 0 0 0 1 0 0 0 0\n0\n",
                 "WARNING: model without points or valid image files\r\n", 1, 2},
        ReadCase{"OutsidePhotosLeaveNoModel",
                 "NVM_V3\n2\na.jpg 900 1 0 0 0 0 0 0 0 0\nb.jpg 900 1 0 0 0 0 0 0 0 0\n0\n", "", 0, 2},
        ReadCase{"TailIndexWithoutModelIsSkipped",
                 "NVM_V3\n2\na.jpg 900 1 0 0 0 0 0 0 0 0\nb.jpg 900 1 0 0 0 1 0 0 0 0\n"
                 "1\n0 0 5 1 2 3 2 0 0 1 1 1 0 2 2\n\n0\n\n#c\n2 0 5",
                 "# images loaded:\t2\r\n", 1, 2}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Writes the same three cameras in the quaternion form and in the NVM_V3_R9T form. The R9T form
// gives nine rotation entries row by row, then T, distortion and 0. Both forms must give identical
// centres, rotations and projections.
TEST(NVMFile, QuaternionAndMatrixFormsGiveTheSameCameras) {
  PhotoFolder folder;
  // Zero and unnormalised quaternions read as the identity; the matrix form
  // gives the centre from -R^T T.
  const std::string quat = folder.Path("q.nvm");
  // a.jpg has the all-zero quaternion and centre (1, 2, 3), b.jpg has (2, 0, 0, 0) at the origin,
  // and c.jpg turns 90 degrees about z at (4, 5, 6).
  WriteFile(quat,
            "NVM_V3\n3\na.jpg 800 0 0 0 0 1 2 3 0 0\nb.jpg 800 2 0 0 0 0 0 0 0 0\n"
            "c.jpg 800 0.70710678118654757 0 0 0.70710678118654757 4 5 6 0 0\n"
            "1\n0 0 5 1 2 3 2 0 0 1 1 1 0 2 2\n");
  const std::string mat = folder.Path("m.nvm");
  // c.jpg: R = rotation by 90 degrees about z, T = -R (4, 5, 6) = (5, -4, -6).
  WriteFile(mat,
            "NVM_V3_R9T\n3\na.jpg 800 1 0 0 0 1 0 0 0 1 -1 -2 -3 0 0\nb.jpg 800 1 0 0 0 1 0 0 0 1 0 0 0 0 0\n"
            "c.jpg 800 0 -1 0 1 0 0 0 0 1 5 -4 -6 0 0\n"
            "1\n0 0 5 1 2 3 2 0 0 1 1 1 0 2 2\n");
  NViewMatcher a, b;
  Logged([&] {
    a.AddNVMatch(quat.c_str());
    b.AddNVMatch(mat.c_str());
  });
  const double expected_c[3][3] = {{1, 2, 3}, {0, 0, 0}, {4, 5, 6}};
  for (NViewMatcher* ws : {&a, &b}) {
    Model* m = ws->model_list[0];
    ASSERT_EQ(m->camera_count(), 3);
    for (int k = 0; k < 3; ++k) {
      const PMatrix& c = m->camera_matrices[m->camera_list[k]];
      for (int r = 0; r < 3; ++r) EXPECT_NEAR(c.center[r], expected_c[k][r], 1e-12);
      if (k < 2) {
        for (int r = 0; r < 3; ++r)
          for (int s = 0; s < 3; ++s) EXPECT_NEAR(c.rotation[r][s], r == s ? 1 : 0, 1e-15);
      }
      // Checks the z turn: row 0 of the rotation is (0, -1, 0) for c.jpg, and that entry is 0 for
      // the other two.
      EXPECT_NEAR(c.rotation[0][1], k == 2 ? -1 : 0, 1e-12);
      EXPECT_EQ(c.focal, 800);
      // With no principal-point offset, row 0's fourth column is -f (R row 0 . C); for c.jpg this
      // is -800 * (-1 * 5) = 4000.
      EXPECT_NEAR(c.projection[0][3], -800 * (c.rotation[0][0] * c.center[0] + c.rotation[0][1] * c.center[1]), 1e-9);
    }
  }
}

// A damaged file gives the models, cameras and points read before the
// damage, and says what it kept; one damaged before its first camera adds
// nothing. A replacing load takes what the file gives, and a file that gives
// nothing leaves the workspace as it was.
TEST(NVMFile, DamagedFilesKeepWhatCameBeforeTheDamage) {
  const std::string camera_lines = "a.jpg 900 1 0 0 0 0 0 0 0 0\nb.jpg 900 1 0 0 0 1 0 0 0 0\n";
  const std::string point = "0 0 5 1 2 3 2 0 0 1 1 1 0 2 2\n";
  struct Case {
    const char* name;
    std::string text;
    int models, cameras, points;  // kept from the file; -1: nothing at all
    const char* error = nullptr;  // a further line of the log
  };
  const Case cases[] = {
      {"truncated point line", "NVM_V3\n2\n" + camera_lines + "2\n" + point + "0 0 5 1 2 3 2 0 0", 1, 2, 1},
      {"camera line cut short", "NVM_V3\n2\na.jpg 900 1 0 0\n", -1, -1, -1},
      // One camera makes no model: the file gives nothing.
      {"second camera line cut short", "NVM_V3\n2\na.jpg 900 1 0 0 0 0 0 0 0 0\nb.jpg 9", -1, -1, -1},
      {"absurd camera count", "NVM_V3\n999999999\n" + camera_lines, -1, -1, -1},
      // Cameras without points are kept as a model.
      {"absurd point count", "NVM_V3\n2\n" + camera_lines + "999999999\n" + point, 1, 2, 0},
      {"absurd measurement count", "NVM_V3\n2\n" + camera_lines + "1\n0 0 5 1 2 3 999999999 0 0 1 1 1 0 2 2\n", 1,
       2, 0},
      {"negative point count", "NVM_V3\n2\n" + camera_lines + "-4\n", 1, 2, 0},
      {"point count missing", "NVM_V3\n2\n" + camera_lines, 1, 2, 0},
      {"damaged second model", "NVM_V3\n2\n" + camera_lines + "1\n" + point + "\n2\nc.jpg 9", 1, 2, 1},
      {"word where FixedK belongs", "NVM_V3 Fixed 1 2 3 4 5\n0\n", -1, -1, -1},
      {"photo twice in a model", "NVM_V3\n2\na.jpg 900 1 0 0 0 0 0 0 0 0\na.jpg 900 1 0 0 0 1 0 0 0 0\n0\n", -1, -1,
       -1},
      // Finite numbers whose squares and sums overflow in use.
      {"point too far out", "NVM_V3\n2\n" + camera_lines + "2\n" + point + "0 0 1e300 1 2 3 2 0 0 1 1 1 0 2 2\n", 1, 2,
       1, "ERROR: NVM: line 7: 1e+300 is too large a number (sizes up to 1e+50 are read)\r\n"},
      {"camera too far out", "NVM_V3\n2\na.jpg 900 1 0 0 0 0 0 0 0 0\nb.jpg 900 1 0 0 0 -1e60 0 0 0 0\n1\n" + point,
       -1, -1, -1, "ERROR: NVM: line 4: -1e+60 is too large a number"},
      {"focal length too large", "NVM_V3_R9T\n2\na.jpg 1e200 1 0 0 0 1 0 0 0 1 0 0 0 0 0\n", -1, -1, -1,
       "ERROR: NVM: line 3: 1e+200 is too large a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhotoWorkspace scene(3);
    NViewMatcher& ws = scene.ws;
    // The workspace starts with a model of photos 0 and 1 holding four points, and every case
    // checks that an added file leaves it untouched.
    BuildModel(ws, ws.model_list[0], {0, 1}, 4);
    ws.GetModeldImageMask();
    const std::string path = scene.Path("bad.nvm");
    WriteFile(path, c.text);
    // The log must hold the case's own error line, or at least some ERROR line.
    std::string log = Logged([&] { ws.AddNVMatch(path.c_str()); });
    EXPECT_NE(log.find(c.error ? c.error : "ERROR: "), std::string::npos) << log;
    // match_records_off is expected to stay 0 after a failed or partial load.
    EXPECT_EQ(ws.match_records_off, 0);
    ASSERT_GE(ws.model_list.size(), 1u);
    EXPECT_EQ(ws.model_list[0]->camera_count(), 2);
    EXPECT_EQ(ws.model_list[0]->GetValidPointCount(2), 4);
    if (c.models < 0) {
      EXPECT_EQ(log.find("# images loaded"), std::string::npos) << log;
      EXPECT_EQ(ws.image_count(), 3);
      EXPECT_EQ(ws.model_list.size(), 1u);
    } else {
      // A partial load reports what it kept, for example kept 1 models, 2 cameras and 1 points for
      // the truncated point line, and the kept models follow the existing one.
      const std::string kept = "kept " + std::to_string(c.models) + " models, " + std::to_string(c.cameras) +
                               " cameras and " + std::to_string(c.points) + " points";
      EXPECT_NE(log.find(kept), std::string::npos) << log;
      ASSERT_EQ(ws.model_list.size(), 1u + c.models);
      if (c.models) {
        EXPECT_EQ(ws.model_list[1]->camera_count(), c.cameras);
        EXPECT_EQ(ws.model_list[1]->GetValidPointCount(2), c.points);
      }
    }

    // The replacing load.
    PhotoWorkspace again(3);
    BuildModel(again.ws, again.ws.model_list[0], {0, 1}, 4);
    // With 1 the load replaces the workspace. A file that gives nothing leaves the built model
    // with two cameras and three valid photos; otherwise model 0 holds only what the file gave.
    log = Logged([&] { again.ws.LoadNVMatch(path.c_str(), 1); });
    ASSERT_EQ(again.ws.model_list.size(), 1u);
    if (c.models < 0) {
      EXPECT_EQ(again.ws.model_list[0]->camera_count(), 2);
      EXPECT_EQ(again.ws.GetValidImageNum(), 3);
    } else {
      EXPECT_EQ(again.ws.model_list[0]->camera_count(), c.cameras);
      EXPECT_EQ(again.ws.model_list[0]->GetValidPointCount(2), c.points);
    }
  }
}

// Mode 1 saves only the current model and mode 2 only its cameras. current_model = 1 selects the
// model of photos 2 and 3, so p0.jpg must be absent from both files.
TEST(NVMFile, ModesChooseModelsOutsidePhotosAndTail) {
  PhotoWorkspace scene(4);
  NViewMatcher& ws = scene.ws;
  BuildModel(ws, ws.model_list[0], {0, 1}, 3);
  BuildModel(ws, ws.NewModelNV(), {2, 3}, 2);
  ws.NewModelNV();  // no tracks: never written
  ws.GetModeldImageMask();
  ws.current_model = 1;

  const std::string one = scene.Path("one.nvm"), cams = scene.Path("cams.nvm");
  Logged([&] {
    ws.SaveNVMatch(one.c_str(), 1);
    ws.SaveNVMatch(cams.c_str(), 2);
  });
  const std::string t1 = ReadFile(one), t2 = ReadFile(cams);
  EXPECT_EQ(t1.find("p0.jpg"), std::string::npos);
  EXPECT_NE(t1.find("\n2\np2.jpg\t"), std::string::npos);
  EXPECT_NE(t1.find("#the last part"), std::string::npos);
  EXPECT_EQ(t2.find("#the last part"), std::string::npos);
  // The cameras-only file ends with the last camera line's trailing space, a 0 point count and a
  // closing 0 count, with no PLY tail.
  EXPECT_EQ(t2.substr(t2.size() - 11), " \n\n0\n\n\n\n0\n\n");
  EXPECT_TRUE(ws.nvm_path.empty());  // only mode 0 names the workspace file

  // Reading the cameras-only file keeps a model without points.
  NViewMatcher back;
  const std::string log = Logged([&] { back.AddNVMatch(cams.c_str()); });
  EXPECT_NE(log.find("WARNING: model without points"), std::string::npos);
  EXPECT_EQ(back.model_list[0]->camera_count(), 2);

  // SaveMultiNVMatch: one file per model that holds a track, and one of the
  // photos outside when there are any; the empty model and the photos
  // outside (none here) get no file, and earlier files of their names stay.
  const std::string base = scene.Path("multi");
  // Files already at the names of the empty model (3) and of the outside photos (-x) must survive
  // untouched.
  for (const char* name : {"multi3.nvm", "multi-x.nvm"}) WriteFile(scene.Path(name), "earlier\n");
  const std::string multi = Logged([&] { ws.SaveMultiNVMatch(base.c_str()); });
  // Models are numbered from 1 in the file names, so multi1 and multi2 hold the two models with
  // tracks.
  for (const char* name : {"multi1.nvm", "multi2.nvm"})
    EXPECT_TRUE(korv_test::ReadFile(scene.Path(name)).rfind("NVM_V3 ", 0) == 0) << name;
  for (const char* name : {"multi3.nvm", "multi-x.nvm"}) EXPECT_EQ(ReadFile(scene.Path(name)), "earlier\n") << name;
  EXPECT_NE(multi.find("NOTE: model 3 is empty; " + base + "3.nvm is not written\r\n"), std::string::npos) << multi;
  EXPECT_NE(multi.find("NOTE: every photo is in a model; " + base + "-x.nvm is not written\r\n"), std::string::npos)
      << multi;
  // The test expects current_model to be left at 2 after the per-model save.
  EXPECT_EQ(ws.current_model, 2);
}

// A save that would write no model and no photo writes nothing, whatever
// the mode, and says so naming the file; one of photos without a model
// writes them, and they read back.
TEST(NVMFile, ASaveOfNothingLeavesTheFileAsItWas) {
  PhotoWorkspace scene(2);
  NViewMatcher empty;
  const std::string path = scene.Path("keep.nvm");
  // Each save form is run against an empty workspace.
  const std::vector<std::pair<const char*, std::function<int(NViewMatcher&)>>> saves = {
      {"all models", [&](NViewMatcher& ws) { return ws.SaveNVMatch(path.c_str(), 0); }},
      {"current model", [&](NViewMatcher& ws) { return ws.SaveNVMatch(path.c_str(), 1); }},
      {"current cameras", [&](NViewMatcher& ws) { return ws.SaveNVMatch(path.c_str(), 2); }},
      {"photos outside", [&](NViewMatcher& ws) { return ws.SaveNVMatch(path.c_str(), -1); }},
      {"separate models", [&](NViewMatcher& ws) { return ws.SaveMultiNVMatch(path.c_str()); }},
  };
  for (const auto& [name, save] : saves) {
    SCOPED_TRACE(name);
    // The file is rewritten before each try, so a save that touched it would show.
    WriteFile(path, "earlier\n");
    int saved = 1;
    // saved starts at 1 so a save that never ran fails the check.
    const std::string log = Logged([&] { saved = save(empty); });
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(ReadFile(path), "earlier\n");
    EXPECT_NE(log.find("ERROR: "), std::string::npos) << log;
    EXPECT_NE(log.find("; " + path + " was not written\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Save to"), std::string::npos) << log;
  }

  // Photos without a model: modes 0 and -1 write them; the others have
  // nothing to write.
  for (int mode : {0, -1, 1, 2}) {
    SCOPED_TRACE(mode);
    WriteFile(path, "earlier\n");
    Logged([&] { scene.ws.SaveNVMatch(path.c_str(), mode); });
    if (mode > 0) {
      EXPECT_EQ(ReadFile(path), "earlier\n");
      continue;
    }
    NViewMatcher back;
    // Loading with 1 replaces the workspace; the two photos come back valid and the single model
    // has no cameras.
    const std::string log = Logged([&] { back.LoadNVMatch(path.c_str(), 1); });
    EXPECT_EQ(log.find("ERROR: "), std::string::npos) << log;
    EXPECT_EQ(back.GetValidImageNum(), 2) << log;
    EXPECT_EQ(back.model_list.size(), 1u);
    EXPECT_EQ(back.model_list[0]->camera_count(), 0);
  }
}

// Every photo is in the file once, in a written model or among the photos
// outside the models, whatever the per-photo model counts say.
TEST(NVMFile, EveryPhotoIsInTheFileOnce) {
  PhotoWorkspace scene(5);
  NViewMatcher& ws = scene.ws;
  BuildModel(ws, ws.model_list[0], {0, 1}, 3);
  // Photos 2 and 3 are cameras of a model without points, which is not
  // written; photo 4 keeps a count left by a pair that failed to start a model.
  Model* empty = ws.NewModelNV();
  empty->ResetModelNV();
  empty->ReallocateModelNV(ws.image_count(), 2);
  empty->AddFrameToModelNV(2, 0);
  empty->AddFrameToModelNV(3, 0);
  ws.GetModeldImageMask();
  // Set after the mask call, these counts disagree with the models: photo 4 claims a model it is
  // not in.
  ws.image_model_count[4] = 1;
  // A stale zero for a camera of a written model must not list it twice.
  ws.image_model_count[1] = 0;

  const std::string path = scene.Path("all.nvm");
  Logged([&] { ASSERT_EQ(ws.SaveNVMatch(path.c_str(), 0), 1); });
  const std::string text = ReadFile(path);
  for (int k = 0; k < 5; ++k) {
    const std::string name = "p" + std::to_string(k) + ".jpg";
    size_t count = 0;
    // Counts every occurrence of the name; p0.jpg to p4.jpg are not substrings of each other, so
    // each hit is a listing.
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << name << "\n" << text;
  }
  // Photos 2, 3 and 4 make up the outside block of three, led by p2.jpg.
  EXPECT_NE(text.find("\n3\np2.jpg "), std::string::npos) << text;

  // The file of the photos outside the models lists the same three.
  const std::string outside = scene.Path("outside.nvm");
  Logged([&] { ws.SaveNVMatch(outside.c_str(), -1); });
  EXPECT_EQ(ReadFile(outside).rfind("NVM_V3 \n3\np2.jpg", 0), 0u) << ReadFile(outside);
}

// The model summary counts the points the file holds: not the free or
// conflicting slots of the track table, nor points seen in fewer than two
// cameras of the model, which the file cannot hold and leaves out with a
// message.
TEST(NVMFile, TheSummaryCountsThePointsTheFileHolds) {
  PhotoWorkspace scene(4);
  NViewMatcher& ws = scene.ws;
  Model* m = ws.model_list[0];
  BuildModel(ws, m, {0, 1, 2}, 6);
  m->track_list[2].state = 0;  // a removed point
  m->track_list[3].state = 1;  // a conflicting one
  // Point 1 is seen by camera 0 and by photo 3, which is not a camera.
  NViewMatcher::ObservationList& list = m->observation_lists[1];
  // Moving the second observation to photo 3 leaves point 1 with one camera of the model. Six
  // points less the removed one, the conflicting one and this one give the 3 expected in the
  // summary and in the file.
  list.observations[1].image = 3;
  list.count = 2;
  ws.GetModeldImageMask();

  const std::string summary = Logged([&] { m->PrintModelInfo(0); });
  EXPECT_NE(summary.find("3 cams, 3 pts"), std::string::npos) << summary;
  const std::string path = scene.Path("points.nvm");
  const std::string log = Logged([&] { ws.SaveNVMatch(path.c_str(), 0); });
  EXPECT_NE(log.find("1 3D points seen in fewer than two cameras of the model left out\r\n"), std::string::npos)
      << log;
  NViewMatcher back;
  const std::string read = Logged([&] { back.AddNVMatch(path.c_str()); });
  // The saver already dropped the one-camera point, so the reader has nothing to skip.
  EXPECT_EQ(read.find("Skip"), std::string::npos) << read;
  EXPECT_EQ(back.model_list[0]->GetValidPointCount(2), 3);
  EXPECT_NE(read.find("Loading 3 3D points"), std::string::npos) << read;
}

// Two identical model blocks are read with nvm_model_limit = 1. Only the first is read, and the
// tail naming model 0's PLY file is not acted on.
TEST(NVMFile, ModelLimitStopsTheReader) {
  PhotoFolder folder;
  const std::string path = folder.Path("limit.nvm");
  const std::string block = "2\na.jpg 900 1 0 0 0 0 0 0 0 0\nb.jpg 900 1 0 0 0 1 0 0 0 0\n1\n0 0 5 1 2 3 2 0 0 1 1 1 0 2 2\n";
  WriteFile(path, "NVM_V3\n" + block + block + "0\n#tail\n1 0");
  NViewMatcher ws;
  ws.nvm_model_limit = 1;
  const std::string log = Logged([&] { ws.AddNVMatch(path.c_str()); });
  EXPECT_EQ(ws.model_list.size(), 1u);
  EXPECT_EQ(ws.model_list[0]->GetValidPointCount(2), 1);
  EXPECT_EQ(log.find("Loading limit.0.ply"), std::string::npos) << log;
}

// The PLY name cuts the path at the first .nvm, as in a.nvm.bak, and appends the model index. The
// match is case-sensitive, so model.NVM keeps its whole name.
TEST(NVMFile, PlyNamesFollowTheFirstNvm) {
  using korv_modelio::FormNVMPlyName;
  EXPECT_EQ(FormNVMPlyName("/a/scene.nvm", 0), "/a/scene.0.ply");
  EXPECT_EQ(FormNVMPlyName("/a/a.nvm.bak", 1), "/a/a.1.ply");
  EXPECT_EQ(FormNVMPlyName("model.NVM", 2), "model.NVM.2.ply");
}

// Only model 1 gets dense patches, so the tail is 1 1, one PLY file for model index 1, named from
// the NVM path and that index.
TEST(NVMFile, DensePointsTravelInPlyFilesBesideTheModel) {
  PhotoWorkspace scene(4);
  NViewMatcher& ws = scene.ws;
  BuildModel(ws, ws.model_list[0], {0, 1}, 3);
  BuildModel(ws, ws.NewModelNV(), {2, 3}, 3);
  ws.GetModeldImageMask();
  NViewMatcher::DensePatch p = {};
  p.position[0] = 1.5f;
  p.normal[2] = 1;
  p.size = 0.25f;
  p.color[1] = 77;
  ws.model_list[1]->patches.assign(3, p);

  const std::string path = scene.Path("dense.nvm");
  Logged([&] { ws.SaveNVMatch(path.c_str(), 0); });
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.substr(text.size() - 4), "\n1 1");
  EXPECT_EQ(ws.model_list[1]->ply_path, scene.Path("dense.1.ply"));
  ASSERT_GT(korv_test::ReadFile(scene.Path("dense.1.ply")).size(), 0u);

  NViewMatcher back;
  Logged([&] { back.AddNVMatch(path.c_str()); });
  ASSERT_EQ(back.model_list.size(), 2u);
  // Model 0 had no PLY file, so it reads back with no patches.
  EXPECT_TRUE(back.model_list[0]->patches.empty());
  ASSERT_EQ(back.model_list[1]->patches.size(), 3u);
  EXPECT_EQ(back.model_list[1]->patches[2].position[0], 1.5f);
  EXPECT_EQ(back.model_list[1]->patches[2].size, 0.25f);
  EXPECT_EQ(back.model_list[1]->patches[2].color[1], 77);
  EXPECT_EQ(back.model_list[1]->ply_path, scene.Path("dense.1.ply"));

  // A PLY file the model names that is gone is told, and the model loads.
  std::remove(scene.Path("dense.1.ply").c_str());
  NViewMatcher gone;
  // A missing PLY file is only a warning, and both models still load.
  const std::string log = Logged([&] { gone.AddNVMatch(path.c_str()); });
  EXPECT_NE(log.find("WARNING: the dense points of model 1 are not loaded: " + scene.Path("dense.1.ply")),
            std::string::npos)
      << log;
  EXPECT_EQ(gone.model_list.size(), 2u);
}

// A save into a missing folder returns 0 and logs an error without done, and nvm_path stays unset.
TEST(NVMFile, AFailedWriteIsReportedAndKeepsTheOldFile) {
  PhotoWorkspace scene(2);
  NViewMatcher& ws = scene.ws;
  BuildModel(ws, ws.model_list[0], {0, 1}, 2);
  const std::string missing = scene.Path("no/such/folder/x.nvm");
  std::string log;
  log = Logged([&] { EXPECT_EQ(ws.SaveNVMatch(missing.c_str(), 0), 0); });
  EXPECT_NE(log.find("ERROR: "), std::string::npos);
  EXPECT_EQ(log.find("done"), std::string::npos);
  EXPECT_TRUE(ws.nvm_path.empty());

  // A folder in the way of the target: the rename fails, nothing is lost.
  const std::string blocked = scene.Path("blocked.nvm");
  // The entry inside keeps the directory non-empty, so it cannot be replaced by the saved file.
  std::filesystem::create_directories(blocked + "/keep");
  log = Logged([&] { EXPECT_EQ(ws.SaveNVMatch(blocked.c_str(), 0), 0); });
  EXPECT_NE(log.find("ERROR: "), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(blocked + "/keep"));
  // No file containing .tmp may remain beside the photos after either failure.
  for (const auto& entry : std::filesystem::directory_iterator(scene.photos.folder()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

// Every writer a user can point at a name in a shared sticky folder (a
// model saved from the window or a batch run, its points, its Bundler
// file, the image list, a match export) writes through the user's own link
// there, and refuses a link another user planted there, naming it and
// leaving its target as it was. The planted link needs root to make.
TEST(ModelWriters, OnlyTheLinksTheKernelWouldFollowAreWrittenThrough) {
  PhotoWorkspace scene(2);
  NViewMatcher& ws = scene.ws;
  BuildModel(ws, ws.model_list[0], {0, 1}, 4);
  const std::string shared = scene.Path("shared");
  std::filesystem::create_directories(shared);
  // 01777 makes the folder world-writable with the sticky bit set.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::pair<const char*, std::function<int(const std::string&)>> writers[] = {
      {"model file", [&](const std::string& p) { return ws.SaveNVMatch(p.c_str(), 0); }},
      {"model by model", [&](const std::string& p) { return ws.SaveMultiNVMatch(p.c_str()); }},
      {"points", [&](const std::string& p) { return ws.model_list[0]->SavePLY(p.c_str(), 0, 0); }},
      {"Bundler file", [&](const std::string& p) { return ws.SaveBundlerOut(p.c_str()); }},
      {"image list", [&](const std::string& p) { return ws.SaveImageList(p.c_str(), 0); }},
      {"match export", [&](const std::string& p) { return ws.ExportPairwiseMatches(p.c_str(), 0); }},
  };
  // Changing a link's owner needs root, so without it only the own-link case runs.
  const bool root = geteuid() == 0;
  // k numbers every link and target across writers and both cases, so no case meets another's
  // files.
  int k = 0;
  for (const auto& w : writers) {
    for (const bool planted : {false, true}) {
      if (planted && !root) continue;
      SCOPED_TRACE(std::string(w.first) + (planted ? ", a link another user planted" : ", the user's own link"));
      const std::string target = scene.Path("kept" + std::to_string(k) + ".nvm");
      const std::string link = shared + "/out" + std::to_string(k++) + ".nvm";
      WriteFile(target, "kept\n");
      ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
      if (planted) {
        // lchown changes the link itself, not its target, to owner 65534, which differs from the
        // running root user.
        ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
      }
      int result = 0;
      const std::string log = Logged([&] { result = w.second(link); });
      if (planted) {
        EXPECT_EQ(result, 0) << log;
        EXPECT_NE(log.find("ERROR: unable to write " + link + " (the link " + link + " is another user's"),
                  std::string::npos)
            << log;
        EXPECT_EQ(ReadFile(target), "kept\n");
      } else {
        // Through the user's own link the writer must succeed and replace the target's content.
        EXPECT_NE(result, 0) << log;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        EXPECT_NE(ReadFile(target), "kept\n") << log;
      }
      // In either case the link itself must remain a link, not be replaced by a plain file.
      EXPECT_TRUE(std::filesystem::is_symlink(link));
    }
  }
  // No temporary file may remain in the shared folder.
  for (const auto& entry : std::filesystem::directory_iterator(shared))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

}  // namespace
