// The stand-in dense programs run as the program runs them: fork/exec with
// one argument per word, on a small export written here (three cameras of a
// textured plane, exact projection matrices, photos rendered from them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/tests/ProcessRun.h"
#include "foundation/tests/support/TextFiles.h"

namespace fs = std::filesystem;

namespace {

// Prefix joined straight onto program names such as "cmvs", so it carries its own trailing
// separator.
const std::string kBin = KORV_BIN_DIR;
// Photo size and focal length in pixels, shared by the rendered photos, the projection matrices
// and the bundle file, so all three describe the same cameras.
constexpr int kWidth = 200, kHeight = 150;
constexpr double kFocal = 200;

struct RunResult {
  // Filled from the run's status by RunProgram; errors holds the program's error text, which the
  // failure cases expect to begin with "ERROR: ".
  int status = -1;  // exit status; -1 when the program did not exit
  std::string errors;
};

// With an empty path_env the start options are left without an environment; otherwise the child
// gets a copy of this process's environment in which every PATH entry is replaced by one PATH of
// path_env.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& path_env = "") {
  std::vector<std::string> environment;
  korv_test::ProcessStart start;
  if (!path_env.empty()) {
    // Drops each existing PATH entry so the child sees exactly one, the one pushed after the loop.
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "PATH=", 5) != 0) environment.push_back(*e);
    environment.push_back("PATH=" + path_env);
    start.environment = &environment;
  }
  const korv_test::ProcessRun run = korv_test::RunProcess("", program, args, true, korv_test::kProcessSeconds, start);
  return {run.status, run.error};
}

using korv_test::ReadText;
using korv_test::WriteText;

// Every file below a folder with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  // Keys are full paths, so comparing two snapshots also catches files that appeared, vanished or
  // moved; a missing folder gives an empty map.
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files[entry.path().string()] = ReadText(entry.path().string());
  return files;
}

// The program's reading of "pmvs.sh": from the first "option" of a line to
// its end.
std::vector<std::string> OptionNames(const std::string& batch) {
  // Lines without the word, such as the "#!/bin/sh" line, give nothing; a line `pmvs2 "$(dirname
  // "$0")/" option-0003` gives "option-0003".
  std::vector<std::string> names;
  std::istringstream lines(ReadText(batch));
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.find("option");
    if (at != std::string::npos) names.push_back(line.substr(at));
  }
  return names;
}

// A plane z = 0 painted with colours that vary on the scale of a few pixels.
void Texture(double x, double y, double rgb[3]) {
  // The finest term, 17 * y, repeats every 2 pi / 17, about 0.37 units, which is about 15 pixels
  // at depth 5 with a focal length of 200.
  rgb[0] = 128 + 60 * std::sin(7 * x + 3 * y) + 40 * std::sin(13 * y - 5 * x);
  rgb[1] = 128 + 70 * std::sin(11 * x) * std::cos(9 * y) + 30 * std::sin(4 * y);
  rgb[2] = 128 + 60 * std::cos(5 * x + 17 * y) + 30 * std::cos(8 * x);
}

struct Camera {
  // R holds the camera's x, y and z axes as rows in world coordinates, C its centre, and P = K R
  // [I | -C].
  double R[3][3];
  double C[3];
  double P[3][4];
};

// Looks from `centre` at `target`, pixel origin at the photo's corner.
Camera LookAt(std::array<double, 3> centre, std::array<double, 3> target) {
  // z points from centre to target; the target must not lie straight along the y axis from the
  // centre, or x comes out zero and its normalising divides by zero.
  Camera cam;
  double z[3], x[3], y[3], up[3] = {0, -1, 0};
  for (int k = 0; k < 3; ++k) z[k] = target[k] - centre[k];
  auto normalise = [](double* v) {
    double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int k = 0; k < 3; ++k) v[k] /= n;
  };
  normalise(z);
  // x = z x up with up the photo's -y, so rows run downwards.
  x[0] = -(up[1] * z[2] - up[2] * z[1]);
  x[1] = -(up[2] * z[0] - up[0] * z[2]);
  x[2] = -(up[0] * z[1] - up[1] * z[0]);
  // Normalised again because z and up are in general not perpendicular.
  normalise(x);
  y[0] = z[1] * x[2] - z[2] * x[1];
  y[1] = z[2] * x[0] - z[0] * x[2];
  y[2] = z[0] * x[1] - z[1] * x[0];
  for (int k = 0; k < 3; ++k) {
    cam.R[0][k] = x[k];
    cam.R[1][k] = y[k];
    cam.R[2][k] = z[k];
    cam.C[k] = centre[k];
  }
  // Principal point at the photo's centre, in pixels counted from the corner.
  double K[3][3] = {{kFocal, 0, kWidth / 2.0}, {0, kFocal, kHeight / 2.0}, {0, 0, 1}};
  // Builds P = K R in its first three columns and -K R C in the last, so P maps the centre [C; 1]
  // to zero.
  for (int r = 0; r < 3; ++r) {
    double t = 0;
    for (int c = 0; c < 3; ++c) {
      double m = 0;
      for (int k = 0; k < 3; ++k) m += K[r][k] * cam.R[k][c];
      cam.P[r][c] = m;
      t -= m * cam.C[c];
    }
    cam.P[r][3] = t;
  }
  return cam;
}

// False for points at or behind the camera (third component <= 0), and for images outside [0,
// kWidth] x [0, kHeight], edges included; x and y are still written in that last case.
bool Project(const Camera& cam, const double X[3], double& x, double& y) {
  double h[3];
  for (int r = 0; r < 3; ++r) h[r] = cam.P[r][0] * X[0] + cam.P[r][1] * X[1] + cam.P[r][2] * X[2] + cam.P[r][3];
  if (h[2] <= 0) return false;
  x = h[0] / h[2];
  y = h[1] / h[2];
  return x >= 0 && y >= 0 && x <= kWidth && y <= kHeight;
}

void WriteJpeg(const std::string& path, const std::vector<unsigned char>& rgb) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // ASSERT leaves this void function at once when the file cannot be opened.
  ASSERT_NE(f, nullptr) << path;
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, f);
  info.image_width = kWidth;
  info.image_height = kHeight;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  // Rows go out top first; rgb must hold kWidth * kHeight * 3 bytes in row order.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[info.next_scanline * kWidth * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(f);
}

// The plane seen through a camera, 2 x 2 samples per pixel; a shift paints
// it differently.
std::vector<unsigned char> Render(const Camera& cam, double shift = 0) {
  // Each of the 4 samples per pixel, at offsets 0.25 and 0.75, casts a ray R^T (local) from the
  // centre and meets the plane z = 0 at t = -C_z / d_z; cameras must not look parallel to the
  // plane.
  std::vector<unsigned char> rgb(kWidth * kHeight * 3);
  for (int j = 0; j < kHeight; ++j)
    for (int i = 0; i < kWidth; ++i) {
      double sum[3] = {0, 0, 0};
      for (int s = 0; s < 4; ++s) {
        double px = i + 0.25 + 0.5 * (s % 2), py = j + 0.25 + 0.5 * (s / 2);
        double d[3], local[3] = {(px - kWidth / 2.0) / kFocal, (py - kHeight / 2.0) / kFocal, 1};
        for (int k = 0; k < 3; ++k) d[k] = cam.R[0][k] * local[0] + cam.R[1][k] * local[1] + cam.R[2][k] * local[2];
        double t = -cam.C[2] / d[2], c[3];
        // The shift moves the texture along x, so a photo rendered with shift 0.37 shows colours
        // that no longer match the other cameras at the same points.
        Texture(cam.C[0] + t * d[0] + shift, cam.C[1] + t * d[1], c);
        for (int k = 0; k < 3; ++k) sum[k] += c[k] / 4;
      }
      // Average of the four samples, clamped to 0..255 and rounded.
      for (int k = 0; k < 3; ++k)
        rgb[(j * kWidth + i) * 3 + k] = static_cast<unsigned char>(std::lround(std::fmin(255, std::fmax(0, sum[k]))));
    }
  return rgb;
}

std::string Real(double v) {
  char text[64];
  // Twelve significant digits, so matrices written to text read back close enough for the checks
  // below.
  std::snprintf(text, sizeof(text), "%.12g", v);
  return text;
}

// The test's own record of one PLY vertex, read with whole-number colours.
struct DensePoint {
  double X[3], n[3];
  int rgb[3];
};

// Reads an ASCII PLY of x y z nx ny nz and the three diffuse colours, in
// that order; fails the test on any other layout.
std::vector<DensePoint> ReadPly(const std::string& path) {
  std::vector<DensePoint> points;
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> header;
  while (std::getline(in, line) && line != "end_header") header.push_back(line);
  EXPECT_EQ(line, "end_header") << path;
  if (header.size() != 12) {
    ADD_FAILURE() << "header of " << header.size() << " lines in " << path;
    return points;
  }
  EXPECT_EQ(header[0], "ply");
  EXPECT_EQ(header[1], "format ascii 1.0");
  // Stays -1 if the element line does not parse, and then no vertex is read.
  int count = -1;
  EXPECT_EQ(std::sscanf(header[2].c_str(), "element vertex %d", &count), 1);
  const char* properties[] = {"property float x",        "property float y",           "property float z",
                              "property float nx",       "property float ny",          "property float nz",
                              "property uchar diffuse_red", "property uchar diffuse_green",
                              "property uchar diffuse_blue"};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(header[3 + k], properties[k]);
  for (int k = 0; k < count; ++k) {
    DensePoint p;
    if (!(in >> p.X[0] >> p.X[1] >> p.X[2] >> p.n[0] >> p.n[1] >> p.n[2] >> p.rgb[0] >> p.rgb[1] >> p.rgb[2])) {
      ADD_FAILURE() << "PLY cut short at vertex " << k;
      break;
    }
    points.push_back(p);
  }
  std::string rest;
  // Any token after the counted vertices fails the test, so the count must match the body.
  EXPECT_FALSE(in >> rest) << "text after the vertices: " << rest;
  return points;
}

struct Patch {
  double size = 0;
  std::vector<int> cameras;
};

// Reads a patch file line by line as the program does.
std::vector<Patch> ReadPatches(const std::string& path) {
  std::vector<Patch> patches;
  std::ifstream in(path);
  std::string word, line;
  size_t count = 0;
  EXPECT_TRUE(in >> word >> count) << path;
  EXPECT_EQ(word, "PATCHES");
  for (size_t k = 0; k < count; ++k) {
    Patch p;
    // After a >> read the rest of the previous line is still pending; this getline consumes it
    // before the next word.
    std::getline(in, line);  // rest of the previous line
    if (!(in >> word) || word != "PATCHS") {
      ADD_FAILURE() << "record " << k << " starts with " << word;
      break;
    }
    std::getline(in, line);
    std::getline(in, line);  // position
    std::getline(in, line);  // normal
    std::getline(in, line);  // score, size, unused
    double score = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "%lf %lf", &score, &p.size), 2) << line;
    int m = 0;
    in >> m;
    EXPECT_GE(m, 1);
    for (int c = 0, camera; c < m && in >> camera; ++c) p.cameras.push_back(camera);
    std::getline(in, line);
    std::getline(in, line);  // count of the second list
    std::getline(in, line);  // the second list
    patches.push_back(p);
  }
  // Fails only on a read error, not on reaching the end of the file.
  EXPECT_TRUE(in.good() || in.eof());
  return patches;
}

class DenseToolsTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary folder, removed whole in TearDown.
  void SetUp() override {
    char name[] = "/tmp/dense_test_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    // Blanks, quotes and shell characters, and the word the program looks
    // for in "pmvs.sh".
    folder_ = root_ + "/my options 'a' \"b\" $(touch x) `y`;&.nvm.cmvs/00/";
    // Three cameras about 5 units off on -z, all looking at the origin, so each sees the plane z =
    // 0 nearly head on.
    cameras_ = {LookAt({-1, 0.2, -5}, {0, 0, 0}), LookAt({0, -0.3, -5.5}, {0, 0, 0}), LookAt({1, 0.1, -5}, {0, 0, 0})};
    // A 5 x 5 grid of sparse points on the plane, 0.4 apart in x and 0.3 in y, spanning x
    // -0.8..0.8 and y -0.6..0.6.
    for (int j = -2; j <= 2; ++j)
      for (int i = -2; i <= 2; ++i) sparse_.push_back({0.4 * i, 0.3 * j, 0});
    WriteExport(folder_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes, per camera, "txt/NNNNNNNN.txt" with "CONTOUR" and P, the rendered photo and a list.txt
  // line, then a bundle file with every camera and sparse point.
  void WriteExport(const std::string& folder) {
    fs::create_directories(folder + "txt");
    fs::create_directories(folder + "visualize");
    fs::create_directories(folder + "models");
    std::string list, bundle = "# Bundle file v0.3\n" + std::to_string(cameras_.size()) + " " +
                               std::to_string(sparse_.size()) + "\n";
    for (size_t k = 0; k < cameras_.size(); ++k) {
      char name[32];
      std::snprintf(name, sizeof(name), "%08zu", k);
      std::string projection = "CONTOUR\n";
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) projection += Real(cameras_[k].P[r][c]) + " ";
        projection += "\n";
      }
      WriteText(folder + "txt/" + name + ".txt", projection);
      WriteJpeg(folder + "visualize/" + name + ".jpg", Render(cameras_[k]));
      list += std::string("visualize/") + name + ".jpg\n";
      const Camera& c = cameras_[k];
      double T[3];
      // T = -R C, the camera's translation.
      for (int r = 0; r < 3; ++r) T[r] = -(c.R[r][0] * c.C[0] + c.R[r][1] * c.C[1] + c.R[r][2] * c.C[2]);
      bundle += Real(kFocal) + " 0 0\n";
      // The second and third rows of R and of T are negated, flipping the camera's y and z axes:
      // the bundle's cameras keep y up and look along -z, while these look along +z with y down.
      for (int r = 0; r < 3; ++r)
        bundle += Real((r ? -1 : 1) * c.R[r][0]) + " " + Real((r ? -1 : 1) * c.R[r][1]) + " " +
                  Real((r ? -1 : 1) * c.R[r][2]) + "\n";
      bundle += Real(T[0]) + " " + Real(-T[1]) + " " + Real(-T[2]) + "\n";
    }
    for (const auto& X : sparse_) {
      std::string seen;
      int n = 0;
      for (size_t k = 0; k < cameras_.size(); ++k) {
        double x, y;
        // Only cameras whose photo holds the point are listed, and n counts them, so the view
        // count written below matches the list.
        if (!Project(cameras_[k], X.data(), x, y)) continue;
        // Each view is camera, key index and the image position measured from the photo's centre
        // with y upwards.
        seen += " " + std::to_string(k) + " " + std::to_string(n) + " " + Real(x - kWidth / 2.0) + " " +
                Real(kHeight / 2.0 - y);
        ++n;
      }
      double c[3];
      Texture(X[0], X[1], c);
      // Colours are truncated by int(), not rounded.
      bundle += Real(X[0]) + " " + Real(X[1]) + " " + Real(X[2]) + "\n" + std::to_string(int(c[0])) + " " +
                std::to_string(int(c[1])) + " " + std::to_string(int(c[2])) + "\n" + std::to_string(n) + seen + "\n";
    }
    WriteText(folder + "list.txt", list);
    WriteText(folder + "bundle.rd.out", bundle);
  }

  // cmvs and genOption with the program's command lines.
  void Prepare(const std::string& folder, int max_images, int threads) {
    // A max_images of 50 keeps all three photos in one cluster; 2 splits them into two clusters.
    RunResult cmvs = RunProgram(kBin + "cmvs", {folder, std::to_string(max_images), "4"});
    ASSERT_EQ(cmvs.status, 0) << cmvs.errors;
    // genOption arguments: level 1, csize 2, threshold 0.7, wsize 7, minImageNum 2, then the CPU
    // count.
    RunResult gen = RunProgram(kBin + "genOption", {folder, "1", "2", "0.700000", "7", "2", std::to_string(threads)});
    ASSERT_EQ(gen.status, 0) << gen.errors;
  }

  std::string root_, folder_;
  std::vector<Camera> cameras_;
  std::vector<std::array<double, 3>> sparse_;
};

TEST_F(DenseToolsTest, FullRunGrowsColouredPointsOnTheSurface) {
  Prepare(folder_, 50, 4);
  // All three photos fit under 50, so there is exactly one option file.
  ASSERT_EQ(OptionNames(folder_ + "pmvs.sh"), std::vector<std::string>{"option-0000"});
  std::string options = ReadText(folder_ + "option-0000");
  ASSERT_NE(options.find("\nmaxAngle 10\n"), std::string::npos) << options;
  // What the program writes for a maximum angle of 15.
  options.replace(options.find("\nmaxAngle 10\n"), 13, "\nmaxAngle 15.000000\n");
  WriteText(folder_ + "option-0000", options);

  RunResult pmvs = RunProgram(kBin + "pmvs2", {folder_, "option-0000"});
  ASSERT_EQ(pmvs.status, 0) << pmvs.errors;
  std::vector<DensePoint> points = ReadPly(folder_ + "models/option-0000.ply");
  std::vector<Patch> patches = ReadPatches(folder_ + "models/option-0000.patch");
  ASSERT_EQ(points.size(), patches.size());
  // More than five times the 25 seeds, that is more than 125 points.
  EXPECT_GT(points.size(), 5 * sparse_.size());

  double colour_error = 0;
  for (size_t k = 0; k < points.size(); ++k) {
    const DensePoint& p = points[k];
    EXPECT_NEAR(p.X[2], 0, 1e-4);
    // The cameras stand at z about -5, so a normal facing them is close to (0, 0, -1).
    EXPECT_NEAR(p.n[2], -1, 1e-3) << "normal must face the cameras";
    EXPECT_GT(patches[k].size, 0);
    EXPECT_LT(patches[k].size, 0.2);
    ASSERT_GE(patches[k].cameras.size(), 2u);
    for (int c : patches[k].cameras) {
      ASSERT_GE(c, 0);
      ASSERT_LT(c, 3);
      double x, y;
      EXPECT_TRUE(Project(cameras_[c], p.X, x, y)) << "point " << k << " outside photo " << c;
    }
    double truth[3];
    Texture(p.X[0], p.X[1], truth);
    for (int c = 0; c < 3; ++c) colour_error += std::fabs(std::fmin(255, std::fmax(0, truth[c])) - p.rgb[c]);
  }
  // Mean absolute error per colour channel against the texture, clamped as the photos were.
  EXPECT_LT(colour_error / (3 * points.size()), 12);
}

// A projection matrix means the same times any non-zero factor, negative
// ones included; a wrong reading of its sign puts every point behind.
TEST_F(DenseToolsTest, ProjectionMatrixScaleAndSignAreFree) {
  Prepare(folder_, 50, 2);
  ASSERT_EQ(RunProgram(kBin + "pmvs2", {folder_, "option-0000"}).status, 0);
  std::vector<Patch> plain = ReadPatches(folder_ + "models/option-0000.patch");
  ASSERT_FALSE(plain.empty());

  std::string scaled = "CONTOUR\n";
  for (int r = 0; r < 3; ++r) {
    // Camera 1's matrix times -3: the same camera, so the same photos must agree on each patch.
    for (int c = 0; c < 4; ++c) scaled += Real(-3 * cameras_[1].P[r][c]) + " ";
    scaled += "\n";
  }
  WriteText(folder_ + "txt/00000001.txt", scaled);
  ASSERT_EQ(RunProgram(kBin + "pmvs2", {folder_, "option-0000"}).status, 0);
  std::vector<Patch> negated = ReadPatches(folder_ + "models/option-0000.patch");
  ASSERT_EQ(negated.size(), plain.size());
  for (size_t k = 0; k < plain.size(); ++k) EXPECT_EQ(negated[k].cameras, plain[k].cameras) << k;
}

// Points lie csize pixels apart on photos shrunk by 2^level.
TEST_F(DenseToolsTest, LevelAndCellSizeSetTheSpacing) {
  ASSERT_EQ(RunProgram(kBin + "cmvs", {folder_, "50", "2"}).status, 0);
  struct Row {
    int level, csize;
  };
  // Least spacing per pixel of the full-size photo: the same seed and photo
  // give it on every row.
  std::vector<double> unit;
  for (Row row : {Row{0, 2}, Row{1, 1}, Row{1, 2}, Row{2, 1}}) {
    SCOPED_TRACE("level " + std::to_string(row.level) + " csize " + std::to_string(row.csize));
    RunResult gen = RunProgram(kBin + "genOption", {folder_, std::to_string(row.level), std::to_string(row.csize),
                                                    "0.700000", "7", "2", "2"});
    ASSERT_EQ(gen.status, 0) << gen.errors;
    ASSERT_EQ(RunProgram(kBin + "pmvs2", {folder_, "option-0000"}).status, 0);
    std::vector<Patch> patches = ReadPatches(folder_ + "models/option-0000.patch");
    ASSERT_FALSE(patches.empty());
    double least = patches[0].size;
    for (const Patch& p : patches) least = std::min(least, p.size);
    // csize << level is the spacing in full-size pixels: rows give 2, 2, 4 and 4, so every row
    // should give the same spacing per pixel.
    unit.push_back(least / (row.csize << row.level));
  }
  for (double u : unit) EXPECT_NEAR(u / unit[0], 1, 0.01);
  // About depth / focal length: the cameras stand some 5.3 units off.
  EXPECT_NEAR(unit[0], 5.3 / kFocal, 0.003);
}

TEST_F(DenseToolsTest, PhotosThatDisagreeAreLeftOut) {
  // Camera 2's photo is redrawn with the texture shifted by 0.37, so its colours disagree with
  // cameras 0 and 1.
  WriteJpeg(folder_ + "visualize/00000002.jpg", Render(cameras_[2], 0.37));
  Prepare(folder_, 50, 2);
  ASSERT_EQ(RunProgram(kBin + "pmvs2", {folder_, "option-0000"}).status, 0);
  std::vector<Patch> patches = ReadPatches(folder_ + "models/option-0000.patch");
  // More than three times the 25 seeds, so leaving camera 2 out must not stop growth.
  EXPECT_GT(patches.size(), 3 * sparse_.size());
  for (const Patch& p : patches) EXPECT_EQ(p.cameras, (std::vector<int>{0, 1}));

  // Three photos must agree now: none does, and the run still succeeds.
  RunResult gen = RunProgram(kBin + "genOption", {folder_, "1", "2", "0.700000", "7", "3", "2"});
  ASSERT_EQ(gen.status, 0) << gen.errors;
  ASSERT_EQ(RunProgram(kBin + "pmvs2", {folder_, "option-0000"}).status, 0);
  // An empty result still needs the full 12-line PLY header and a "PATCHES 0" file for these reads
  // to pass.
  EXPECT_TRUE(ReadPly(folder_ + "models/option-0000.ply").empty());
  EXPECT_TRUE(ReadPatches(folder_ + "models/option-0000.patch").empty());
}

TEST_F(DenseToolsTest, ClustersSplitThePhotosAndResultsDoNotDependOnThreads) {
  // The caller may quote a folder holding blanks for a shell.
  Prepare("\"" + folder_ + "\"", 2, 1);
  std::vector<std::string> names = OptionNames(folder_ + "pmvs.sh");
  ASSERT_EQ(names, (std::vector<std::string>{"option-0000", "option-0001"}));
  std::set<int> seen;
  std::map<std::string, std::string> one_thread;
  for (const std::string& name : names) {
    RunResult pmvs = RunProgram(kBin + "pmvs2", {folder_, name});
    ASSERT_EQ(pmvs.status, 0) << pmvs.errors;
    std::vector<Patch> patches = ReadPatches(folder_ + "models/" + name + ".patch");
    EXPECT_GT(patches.size(), 0u) << name;
    for (const Patch& p : patches) seen.insert(p.cameras.begin(), p.cameras.end());
    one_thread[name] = ReadText(folder_ + "models/" + name + ".ply") + ReadText(folder_ + "models/" + name + ".patch");
  }
  // The two clusters together must cover all three photos.
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));

  // Rewrites the option files with 8 threads; the outputs must match the one-thread run byte for
  // byte.
  Prepare(folder_, 2, 8);
  for (const std::string& name : names) {
    ASSERT_EQ(RunProgram(kBin + "pmvs2", {folder_, name}).status, 0);
    EXPECT_EQ(ReadText(folder_ + "models/" + name + ".ply") + ReadText(folder_ + "models/" + name + ".patch"),
              one_thread[name]);
  }
}

TEST_F(DenseToolsTest, BatchFileRunsPmvs2ThroughTheShell) {
  Prepare(folder_, 2, 2);
  const char* path = std::getenv("PATH");
  // PATH starts with kBin so that the bare "pmvs2" of each batch line resolves to the program
  // under test.
  RunResult shell = RunProgram("/bin/sh", {folder_ + "pmvs.sh"}, kBin + ":" + (path ? path : "/usr/bin:/bin"));
  ASSERT_EQ(shell.status, 0) << shell.errors;
  EXPECT_TRUE(fs::exists(folder_ + "models/option-0000.ply"));
  EXPECT_TRUE(fs::exists(folder_ + "models/option-0001.patch"));
  // A file x under root_ would mean the folder's name had been expanded as shell text.
  EXPECT_FALSE(fs::exists(root_ + "/x")) << "the folder name ran as a command";
}

// A failing run exits with 2 and a message, and leaves every file of the
// folder, earlier results included, as it was.
TEST_F(DenseToolsTest, DamagedInputFailsAndKeepsWhatWasThere) {
  // A healthy export with one successful pmvs2 run, so each case starts from folders that already
  // hold results which a failing run must leave alone.
  std::string base = root_ + "/base.nvm.cmvs/00/";
  WriteExport(base);
  Prepare(base, 50, 2);
  ASSERT_EQ(RunProgram(kBin + "pmvs2", {base, "option-0000"}).status, 0);

  auto truncate = [](const std::string& path, size_t keep) { fs::resize_file(path, keep); };
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> args;  // "F" stands for the folder
    std::function<void(const std::string&)> damage;
  };
  const std::vector<std::string> gen = {"F", "1", "2", "0.700000", "7", "2", "2"};
  std::vector<Case> cases = {
      {"no folder", "cmvs", {"F/nothing/", "50", "4"}, nullptr},
      {"missing camera file", "cmvs", {"F", "50", "4"}, [](const std::string& f) { fs::remove(f + "txt/00000001.txt"); }},
      {"camera file without CONTOUR", "cmvs", {"F", "50", "4"},
       [](const std::string& f) { WriteText(f + "txt/00000001.txt", "1 0 0 0\n0 1 0 0\n0 0 1 0\n"); }},
      {"camera file of 11 numbers", "cmvs", {"F", "50", "4"},
       [](const std::string& f) { WriteText(f + "txt/00000002.txt", "CONTOUR\n1 0 0 0\n0 1 0 0\n0 0 1\n"); }},
      {"photo cut short", "cmvs", {"F", "50", "4"},
       [&](const std::string& f) { truncate(f + "visualize/00000001.jpg", 2000); }},
      {"photo not a JPEG", "cmvs", {"F", "50", "4"},
       [](const std::string& f) { WriteText(f + "visualize/00000000.jpg", "P6\n2 2\n255\n............"); }},
      {"no bundle header", "cmvs", {"F", "50", "4"},
       [](const std::string& f) { WriteText(f + "bundle.rd.out", "3 0\n"); }},
      {"bundle cut short", "cmvs", {"F", "50", "4"},
       [&](const std::string& f) { truncate(f + "bundle.rd.out", fs::file_size(f + "bundle.rd.out") / 2); }},
      {"bundle names camera 7", "cmvs", {"F", "50", "4"},
       [](const std::string& f) {
         std::string b = ReadText(f + "bundle.rd.out");
         // The newline before the last line, so the last point's view list is replaced by one
         // naming camera 7 of three.
         size_t at = b.rfind('\n', b.size() - 2);
         WriteText(f + "bundle.rd.out", b.substr(0, at + 1) + "2 7 0 1 1 0 0 1 1\n");
       }},
      {"list longer than bundle", "cmvs", {"F", "50", "4"},
       [](const std::string& f) {
         WriteText(f + "list.txt", ReadText(f + "list.txt") + "visualize/00000000.jpg\n");
         fs::copy_file(f + "txt/00000000.txt", f + "txt/00000003.txt");
       }},
      {"no cluster size", "cmvs", {"F", "0", "4"}, nullptr},
      {"cluster size not a number", "cmvs", {"F", "5x", "4"}, nullptr},
      {"cmvs argument missing", "cmvs", {"F", "50"}, nullptr},
      {"no cluster file", "genOption", gen, [](const std::string& f) { fs::remove(f + "ske.dat"); }},
      {"damaged cluster file", "genOption", gen, [](const std::string& f) { WriteText(f + "ske.dat", "SKE\n3 1\n4 0\n"); }},
      {"threshold not a number", "genOption", {"F", "1", "2", "high", "7", "2", "2"}, nullptr},
      {"genOption argument missing", "genOption", {"F", "1", "2", "0.7", "7", "2"}, nullptr},
      {"no option file", "pmvs2", {"F", "option-0009"}, nullptr},
      {"option names photo 9", "pmvs2", {"F", "option-0000"},
       [](const std::string& f) { WriteText(f + "option-0000", "level 1\ntimages 2 0 9\n"); }},
      {"option without photos", "pmvs2", {"F", "option-0000"},
       [](const std::string& f) { WriteText(f + "option-0000", "level 1\ncsize 2\n"); }},
      {"photo cut short for pmvs2", "pmvs2", {"F", "option-0000"},
       [&](const std::string& f) { truncate(f + "visualize/00000002.jpg", 1500); }},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    // Each case gets its own copy of the base, damaged only there.
    std::string folder = root_ + "/case" + std::to_string(k) + ".nvm.cmvs/00/";
    fs::create_directories(folder);
    fs::copy(base, folder, fs::copy_options::recursive);
    if (c.damage) c.damage(folder);
    // Taken at the case's top folder, so files created beside "00" are caught as well.
    std::map<std::string, std::string> before = Snapshot(root_ + "/case" + std::to_string(k) + ".nvm.cmvs");
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
      if (a.compare(0, 1, "F") == 0) a = folder.substr(0, folder.size() - 1) + a.substr(1) + (a == "F" ? "/" : "");
    RunResult run = RunProgram(kBin + c.program, args);
    EXPECT_EQ(run.status, 2) << run.errors;
    // The error text must begin with "ERROR: ".
    EXPECT_EQ(run.errors.rfind("ERROR: ", 0), 0u) << run.errors;
    EXPECT_EQ(Snapshot(root_ + "/case" + std::to_string(k) + ".nvm.cmvs"), before);
  }
}

}  // namespace
