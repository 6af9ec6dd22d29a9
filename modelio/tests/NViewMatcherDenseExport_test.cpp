// Dense export folders of a small synthetic model: layout, file formats and
// the geometry the projection files carry.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "modelio/tests/DenseScene.h"

namespace fs = std::filesystem;
using korv_test::DenseScene;
using korv_test::Numbers;
using korv_test::ReadFile;
using korv_test::ReadLines;

namespace {

class DenseExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run settings are global, so every test sets the core count itself; the later cmvs and
    // genOption command lines show this 2 as their last number.
    GlobalConfig::param_compute_core_num = 2;
    // The blank in the folder name makes every exported path carry a space.
    root_ = temp_.path() + "/scene dir";
    // The scene gets one camera per listed value, three here, which the checks below for three
    // photos and three camera blocks depend on.
    scene_.Build(root_, {-0.5, 0, 0.5});
    // This fixture never writes the .nvm file; its path only names the ".cmvs" and ".cmp" export
    // folders beside it.
    nvm_ = root_ + "/scene.nvm";
  }

  korv_test::TempFolder temp_;
  DenseScene scene_;
  std::string root_, nvm_;
};

// Lists one folder level only, sorted, so the comparisons with literal name lists do not depend on
// the order the directory iterator returns.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(DenseExportTest, CmvsLayoutHoldsEveryFileAndProjectsThePointsAtTheirPixels) {
  testing::internal::CaptureStdout();
  // The last argument picks the layout: 1 writes the ".cmvs" folder checked here, and 2 writes the
  // ".cmp" folder checked in the next test. The return value is the number of models exported.
  const int exported = scene_.ws.model_list[0]->ExportPMVS(nvm_.c_str(), 0, 1);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(exported, 1);
  EXPECT_NE(log.find("Undistorting 3 images in model #0\r\n"), std::string::npos) << log;

  // Model #0 is written to the subfolder "00".
  const std::string F = nvm_ + ".cmvs/00";
  EXPECT_EQ(Entries(F), (std::vector<std::string>{"bundle.rd.out", "cameras_v2.txt", "list.txt", "models", "txt",
                                                  "visualize"}));
  // The "models" folder is created empty; the dense run fills it later.
  EXPECT_TRUE(Entries(F + "/models").empty());
  EXPECT_EQ(Entries(F + "/txt"), (std::vector<std::string>{"00000000.txt", "00000001.txt", "00000002.txt"}));
  EXPECT_EQ(Entries(F + "/visualize"), (std::vector<std::string>{"00000000.jpg", "00000001.jpg", "00000002.jpg"}));
  EXPECT_EQ(ReadFile(F + "/list.txt"), "visualize/00000000.jpg\nvisualize/00000001.jpg\nvisualize/00000002.jpg\n");
  EXPECT_EQ(ReadLines(F + "/bundle.rd.out").at(0), "# Bundle file v0.3");

  // Every sparse point lands at its measured pixel, counted from the corner.
  const NViewMatcher::ModelNV& model = *scene_.ws.model_list[0];
  // Each camera's "txt" file is the word CONTOUR followed by three rows of four numbers, and every
  // row ends with a blank.
  for (int k = 0; k < 3; ++k) {
    char name[32];
    std::snprintf(name, sizeof(name), "/txt/%08d.txt", k);
    const std::string text = ReadFile(F + name);
    ASSERT_EQ(text.compare(0, 8, "CONTOUR\n"), 0);
    const std::vector<std::string> lines = ReadLines(F + name);
    ASSERT_EQ(lines.size(), 4u);
    double P[3][4];
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(lines[r + 1].back(), ' ');
      const std::vector<double> row = Numbers(lines[r + 1]);
      ASSERT_EQ(row.size(), 4u);
      for (int c = 0; c < 4; ++c) P[r][c] = row[c];
    }
    for (int t = 1; t < model.track_count; ++t) {
      const double* X = model.track_list[t].position;
      double h[3];
      // Multiplying by [X;1] and dividing by h[2] gives the pixel. Observations are measured from
      // the photo centre, so half the width and height are added: an observation at x = 0 in a 320
      // x 240 photo must land at column 160.
      for (int r = 0; r < 3; ++r) h[r] = P[r][0] * X[0] + P[r][1] * X[1] + P[r][2] * X[2] + P[r][3];
      const NViewMatcher::Observation& o = model.observation_lists[t].observations[k];
      EXPECT_NEAR(h[0] / h[2], o.x + DenseScene::kWidth / 2.0, 1e-3);
      EXPECT_NEAR(h[1] / h[2], o.y + DenseScene::kHeight / 2.0, 1e-3);
    }
  }

  // Camera file: the comment block, the count, 13 lines per camera.
  const std::vector<std::string> lines = ReadLines(F + "/cameras_v2.txt");
  // There are 15 comment lines, the count line, a blank line, and then 13 lines for each camera:
  // 18 + 39 = 57 lines.
  ASSERT_EQ(lines.size(), 18u + 3 * 13);
  EXPECT_EQ(lines[0], "# Camera parameter file. ");
  EXPECT_EQ(lines[15], "# The nubmer of cameras in this reconstruction");
  EXPECT_EQ(lines[16], "3");
  EXPECT_EQ(lines[17], "");
  // The block of camera 1 starts after the 18 header lines and the 13 lines of camera 0.
  const int e = 18 + 13;  // camera 1
  const PMatrix& c = scene_.cameras[1];
  EXPECT_EQ(lines[e], "00000001.jpg");
  EXPECT_EQ(lines[e + 1], scene_.photos[1]);
  EXPECT_EQ(lines[e + 2], "300");
  // The principal point is half of the 320 x 240 photo size.
  EXPECT_EQ(lines[e + 3], "160 120");
  const std::vector<double> T = Numbers(lines[e + 4]), C = Numbers(lines[e + 5]);
  for (int k = 0; k < 3; ++k) {
    // The translation is the projection's last column. The first two rows carry the focal factor
    // and the third row does not, so only k < 2 is divided by it.
    EXPECT_NEAR(T[k], c.projection[k][3] / (k < 2 ? c.focal : 1), 1e-9);
    EXPECT_NEAR(C[k], c.center[k], 1e-9);
  }
  // The axis-angle vector turns back into the rotation.
  const std::vector<double> v = Numbers(lines[e + 6]);
  double R[3][3];
  // The axis-angle line is checked by turning it back into a matrix. The three matrix lines that
  // follow are compared directly, with the tighter tolerance.
  RotationUtil::RotationVector2Matrix(v.data(), R);
  for (int r = 0; r < 3; ++r) {
    const std::vector<double> row = Numbers(lines[e + 8 + r]);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(R[r][k], c.rotation[r][k], 1e-9);
      EXPECT_NEAR(row[k], c.rotation[r][k], 1e-11);
    }
  }
  // The photos are written undistorted, so the distortion line is 0, and a photo without GPS gets
  // "0 0 0".
  EXPECT_EQ(lines[e + 11], "0");
  EXPECT_EQ(lines[e + 12], "0 0 0");
}

TEST_F(DenseExportTest, CmpLayoutNumbersFromOneAndWritesMvsIni) {
  testing::internal::CaptureStdout();
  // Layout 2 numbers the photos from 00001 and puts each projection file, with its three rows,
  // beside its photo in "data".
  const int exported = scene_.ws.model_list[0]->ExportPMVS(nvm_.c_str(), 0, 2);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("mvs.ini generated for CMP-MVS.\r\n"), std::string::npos);
  ASSERT_EQ(exported, 1);
  const std::string F = nvm_ + ".cmp/00";
  EXPECT_EQ(Entries(F), (std::vector<std::string>{"_tmp", "bundle.rd.out", "cameras_v2.txt", "data", "list.txt",
                                                  "mvs.ini"}));
  EXPECT_TRUE(Entries(F + "/_tmp").empty());
  EXPECT_EQ(Entries(F + "/data"), (std::vector<std::string>{"00001.jpg", "00001_P.txt", "00002.jpg", "00002_P.txt",
                                                            "00003.jpg", "00003_P.txt"}));
  EXPECT_EQ(ReadLines(F + "/data/00001_P.txt").size(), 3u);
  const std::string ini = ReadFile(F + "/mvs.ini");
  // The folder name inside dirName ends in a backslash before the closing quote, and the values
  // come from the three 320 x 240 photos.
  const std::string head = "[global]\ndirName=\"" + F + "/data\\\"\nprefix=\"\"\nimgExt=\"jpg\"\nncams=3\n"
                           "width=320\nheight=240\nscale=1\nworkDirName=\"_tmp\"\ndoPrepareData=TRUE\n";
  EXPECT_EQ(ini.compare(0, head.size(), head), 0) << ini;
  EXPECT_NE(ini.find("\n\n[DEM]\ndemW=8000\ndemH=8000\n\n#EOF\n\n\n"), std::string::npos);
  // The file must end with exactly "#EOF" and two empty lines.
  EXPECT_EQ(ini.substr(ini.size() - 7), "#EOF\n\n\n");
}

TEST_F(DenseExportTest, ExportingAgainReplacesTheFolderUnlessPhotosAreKept) {
  NViewMatcher::ModelNV& model = *scene_.ws.model_list[0];
  testing::internal::CaptureStdout();
  const int first = model.ExportPMVS(nvm_.c_str(), 0, 1);
  const std::string F = nvm_ + ".cmvs/00";
  // This stray file must be gone after the second export, which shows the folder is replaced
  // rather than added to.
  korv_test::WriteFileForTest(F + "/stray.txt", "old");
  const int second = model.ExportPMVS(nvm_.c_str(), 0, 1);
  const bool stray_left = fs::exists(F + "/stray.txt");

  // Kept: a photo of 150000 bytes or more; a smaller one is written again.
  const std::string big(150000, 'x');
  korv_test::WriteFileForTest(F + "/visualize/00000000.jpg", big);
  korv_test::WriteFileForTest(F + "/visualize/00000001.jpg", "small");
  scene_.ws.skip_existing_undistorted = 1;
  const int third = model.ExportPMVS(nvm_.c_str(), 0, 1);
  const std::string log = testing::internal::GetCapturedStdout();
  // Each of the three exports counts one model.
  EXPECT_EQ(first + second + third, 3);
  EXPECT_FALSE(stray_left);
  EXPECT_NE(log.find("Will keep existing undistorted images\r\n"), std::string::npos);
  EXPECT_EQ(ReadFile(F + "/visualize/00000000.jpg"), big);
  EXPECT_GT(fs::file_size(F + "/visualize/00000001.jpg"), 1000u);
}

TEST_F(DenseExportTest, ModelWithoutPointsExportsNothing) {
  NViewMatcher::ModelNV& model = *scene_.ws.model_list[0];
  // After the reset the model has no points, so the export returns 0 and creates no folder at all.
  model.ResetModelNV();
  EXPECT_EQ(model.ExportPMVS(nvm_.c_str(), 0, 1), 0);
  EXPECT_FALSE(fs::exists(nvm_ + ".cmvs"));
}

// The old folder goes without a shell: a model name that a shell would read
// as "remove x, keep, and what $(...) prints" removes and runs nothing else.
TEST_F(DenseExportTest, ShellCharactersInTheModelNameAreOnlyNames) {
  char start[4096];
  // The test changes into the scene folder so that the relative names "keep" and "ran" resolve
  // there. The old folder is restored before the checks that use absolute paths.
  ASSERT_NE(getcwd(start, sizeof(start)), nullptr);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  fs::create_directories("keep");
  // The name holds quotes, a blank and $(touch ran). The second export must remove the first one's
  // folder, and a shell reading that command would also delete "keep" and create "ran".
  const std::string nvm = root_ + "/x\" \"keep\" $(touch ran); \"y.nvm";
  testing::internal::CaptureStdout();
  const int first = scene_.ws.model_list[0]->ExportPMVS(nvm.c_str(), 0, 1);
  const int second = scene_.ws.model_list[0]->ExportPMVS(nvm.c_str(), 0, 1);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::exists("keep"));
  EXPECT_FALSE(fs::exists("ran"));
  ASSERT_EQ(chdir(start), 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  // The odd name was used literally as the folder name.
  EXPECT_TRUE(fs::exists(nvm + ".cmvs/00/cameras_v2.txt"));
}

// Axis-angle and quaternion of special rotations, and the GPS line.
TEST(DenseExportCamera, RotationFormsAndGps) {
  // A null quaternion means that case's quaternion line is not checked.
  struct Case {
    double R[3][3];
    const char* axis_angle;
    const char* quaternion;
  };
  // The cases are the identity, a half turn about y and a quarter turn about x, printed at 12
  // significant digits.
  const Case cases[] = {
      {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, "0 0 0", "1 0 0 0"},
      {{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}, "0 3.14159265359 0", nullptr},
      {{{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, "1.57079632679 0 0", nullptr},
  };
  for (const Case& c : cases) {
    NViewMatcher ws;
    const int slot = ws.AddNullImage("cam", 500);
    ws.image_list[slot]->latitude = 47.5;
    ws.image_list[slot]->longitude = 8.25;
    ws.image_list[slot]->altitude = 400;
    NViewMatcher::ModelNV& model = *ws.model_list[0];
    model.ReallocateModelNV(ws.image_count(), 2);
    model.AddFrameToModelNV(slot, 1);
    const double C[3] = {1, 2, 3};
    model.camera_matrices[slot] = DenseScene::FromRotation(c.R, C, 500);
    // The distortion line written is k1 times f squared: 1e-7 * 500^2 = 0.025.
    model.camera_matrices[slot].radial_k1 = 1e-7;
    std::ostringstream cameras, projection;
    cameras.precision(12);
    projection.precision(12);
    // The stream gets 12 lines for the camera, one fewer ahead of the axis-angle line than a
    // cameras_v2.txt block.
    model.ExportCameraEX(cameras, projection, 0, 1.0);
    std::vector<std::string> lines;
    std::istringstream in(cameras.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[5], c.axis_angle);
    if (c.quaternion) {
      EXPECT_EQ(lines[6], c.quaternion);
    }
    EXPECT_EQ(lines[10], "0.025");  // k1 f^2
    // The GPS line prints latitude, longitude and altitude as set on the photo.
    EXPECT_EQ(lines[11], "47.5 8.25 400");
  }
}

}  // namespace
