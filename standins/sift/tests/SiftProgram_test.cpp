/*
 * Tests the sift program as a separate process. Each test writes a PGM into a temporary folder
 * whose name is full of shell metacharacters, runs the binary through fork and execv with standard
 * input and output redirected to files, and parses what it wrote in the reference or the VLFeat
 * layout. The tests check that both command lines give the same features once the half-pixel shift
 * and the orientation sign are applied, and that the synthetic rectangle image yields a keypoint
 * that passes the self-test check. They also check that bad input exits with status 2 and leaves
 * an existing result unchanged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "standins/brinvex/tests/SelfTestImage.h"

namespace {

// The prefix is joined without a separator, so KORV_BIN_DIR must end in one.
const std::string kSift = std::string(KORV_BIN_DIR) + "sift";

// Runs the program with an argument vector; stdin/stdout go to the given
// files when named. Returns the exit status, -1 when it did not exit.
int RunSift(const std::vector<std::string>& args, const std::string& in, const std::string& out) {
  // In the child, a failed redirection or exec exits with 127, which the parent sees as a status
  // that is neither 0 nor 2.
  pid_t pid = fork();
  if (pid == 0) {
    if (!in.empty()) {
      int fd = open(in.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, 0) < 0) _exit(127);
    }
    if (!out.empty()) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
    }
    // Standard error goes to /dev/null, so the program's ERROR lines do not fill the test log.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kSift.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  // The result is -1 when fork or waitpid fails or when the child ends on a signal.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Pgm(int width, int height, const std::vector<unsigned char>& pixels) {
  // maxval is 255, so the raster is one byte per pixel and must hold width times height bytes.
  std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  return header + std::string(pixels.begin(), pixels.end());
}

// Soft blobs of random size and contrast: plenty of scale-space extrema.
std::vector<unsigned char> Blobs(int width, int height) {
  // The fixed seed makes the image, and so the feature count, the same on every run.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<float> v(width * height, 60);
  for (int b = 0; b < 60; ++b) {
    // Blob spreads run from 2 to 12 pixels and amplitudes from -60 to 100, so blobs are darker or
    // brighter than the background of 60; sums are clamped to 0..255 below.
    float cx = u(rng) * width, cy = u(rng) * height, s = 2 + 10 * u(rng), a = 160 * u(rng) - 60;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        v[y * width + x] += a * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * s * s));
  }
  std::vector<unsigned char> out(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    out[i] = static_cast<unsigned char>(std::min(255.f, std::max(0.f, v[i])));
  return out;
}

struct Feature {
  double a, b, scale, orientation;  // reference: row, column; VLFeat: x, y
  std::vector<int> d;
};

std::vector<Feature> ParseReference(const std::string& text, bool& ok) {
  std::istringstream in(text);
  int n = 0, dim = 0;
  // ok needs the header "n 128" and every feature read in full, and at 559 no token left over.
  ok = static_cast<bool>(in >> n >> dim) && n >= 0 && dim == 128;
  std::vector<Feature> out(ok ? n : 0);
  for (Feature& f : out) {
    ok = ok && static_cast<bool>(in >> f.a >> f.b >> f.scale >> f.orientation);
    f.d.resize(128);
    for (int& x : f.d) ok = ok && static_cast<bool>(in >> x);
  }
  std::string rest;
  ok = ok && !(in >> rest);
  return out;
}

std::vector<Feature> ParseVlfeat(const std::string& text) {
  std::istringstream in(text);
  std::vector<Feature> out;
  Feature f;
  // Reading stops at the first line without four numbers; descriptors are preset to -1 so a short
  // one differs from the reference descriptor.
  while (in >> f.a >> f.b >> f.scale >> f.orientation) {
    f.d.assign(128, -1);
    for (int& x : f.d) in >> x;
    out.push_back(f);
  }
  return out;
}

double Length(const std::vector<int>& d) {
  double s = 0;
  for (int x : d) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

// A folder whose name a shell would take apart.
class SiftProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[] = "/tmp/korv_sift_XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    base_ = base;
    // dir_ ends in a slash, so file names are appended directly, and any path handed to a shell
    // would split or run the touch commands; TearDown looks for pwned in base_.
    dir_ = base_ + "/a b;$(touch pwned) `touch pwned2` 'q\" &/";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(access(kSift.c_str(), X_OK), 0) << kSift;
  }
  void TearDown() override {
    EXPECT_NE(access((base_ + "/pwned").c_str(), F_OK), 0);
    std::error_code error;
    std::filesystem::remove_all(base_, error);
  }
  std::string base_, dir_;
};

TEST_F(SiftProgramTest, BothFormsGiveTheSameFeaturesInTheirLayouts) {
  const int width = 320, height = 240;
  std::string image = dir_ + "photo one.pgm";
  WriteFile(image, Pgm(width, height, Blobs(width, height)));

  std::string reference_out = dir_ + "photo one.sift.sift";
  ASSERT_EQ(RunSift({}, image, reference_out), 0);
  bool ok = false;
  std::vector<Feature> reference = ParseReference(ReadFile(reference_out), ok);
  ASSERT_TRUE(ok);
  // At least 20 features make the layout comparison meaningful.
  ASSERT_GE(reference.size(), 20u);

  std::string vlfeat_out = dir_ + "photo one.vl.sift";
  ASSERT_EQ(RunSift({"-o", vlfeat_out, image}, "", ""), 0);
  std::vector<Feature> vlfeat = ParseVlfeat(ReadFile(vlfeat_out));
  ASSERT_EQ(vlfeat.size(), reference.size());

  // The reference reader adds half a pixel and negates the orientation; the
  // VLFeat reader takes values as they are. Both must store the same.
  for (size_t i = 0; i < reference.size(); ++i) {
    const Feature& r = reference[i];
    const Feature& v = vlfeat[i];
    // Reference row 100.00 and column 50.00 give x 50.5 and y 100.5; 0.011 covers the two-decimal
    // rounding of the reference layout.
    ASSERT_NEAR(v.a, r.b + 0.5, 0.011) << i;
    ASSERT_NEAR(v.b, r.a + 0.5, 0.011) << i;
    ASSERT_NEAR(v.scale, r.scale, 0.011);
    ASSERT_NEAR(v.orientation, -r.orientation, 0.002);
    ASSERT_EQ(v.d, r.d);
    ASSERT_TRUE(r.b > -0.5 && r.b < width - 0.5 && r.a > -0.5 && r.a < height - 0.5);
    // At 400 or more the text reader keeps the values (below it rescales
    // and swaps x and y).
    ASSERT_GT(Length(r.d), 450);
    ASSERT_LT(Length(r.d), 560);
  }

  // Options reach the detector.
  ASSERT_EQ(RunSift({"--peak-thresh", "12", "--edge-thresh=5", "-o", vlfeat_out, image}, "", ""), 0);
  // A peak threshold of 12, above the default 2.55, and an edge threshold of 5 instead of 10
  // should drop features.
  EXPECT_LT(ParseVlfeat(ReadFile(vlfeat_out)).size(), reference.size());
}

// Features read from the program must mean what the GPU detector's mean:
// the binding's self-test keypoint, seen through the reference reader.
TEST_F(SiftProgramTest, FollowsTheDetectorConventions) {
  std::string image = dir_ + "rect.pgm", out = dir_ + "rect.sift.sift";
  WriteFile(image, Pgm(256, 256, selftest::RectangleImage()));
  ASSERT_EQ(RunSift({}, image, out), 0);
  bool ok = false;
  std::vector<Feature> features = ParseReference(ReadFile(out), ok);
  ASSERT_TRUE(ok);
  bool found = false;
  for (const Feature& f : features) {
    float d[128];
    // Dividing by 512 undoes the program's byte scaling.
    for (int j = 0; j < 128; ++j) d[j] = f.d[j] / 512.0f;
    // Stored orientation is the negated reference value; the detector's is
    // the negated stored one.
    found = found || selftest::KeypointPasses(static_cast<float>(f.b + 0.5), static_cast<float>(f.a + 0.5),
                                              static_cast<float>(f.scale),
                                              static_cast<float>(f.orientation), d);
  }
  EXPECT_TRUE(found);
}

TEST_F(SiftProgramTest, BadInputFailsAndLeavesTheResultAlone) {
  std::vector<unsigned char> pixels(64 * 64, 128);
  struct Case {
    const char* name;
    std::string image;
    std::vector<std::string> extra;  // before "-o result image"
  };
  std::string good = Pgm(64, 64, pixels);
  // Each case fails before any write; for example, 99999999 squared exceeds the program's pixel
  // limit. In the second-input case, other.pgm and the image both name inputs.
  const Case cases[] = {
      {"short raster", good.substr(0, good.size() - 10), {}},
      {"colour magic", "P6\n64 64\n255\n" + std::string(64 * 64 * 3, 'x'), {}},
      {"ascii magic", "P2\n2 1\n255\n0 0\n", {}},
      {"huge size", "P5\n99999999 99999999\n255\n", {}},
      {"no size", "P5\n\n", {}},
      {"unknown option", good, {"--fast"}},
      {"bad option value", good, {"--peak-thresh=abc"}},
      {"second input", good, {"other.pgm"}},
  };
  for (const Case& c : cases) {
    std::string image = dir_ + "in.pgm", result = dir_ + "in.sift.sift";
    WriteFile(image, c.image);
    // A failed run must not replace the result, which the program writes beside it and renames
    // only on success.
    WriteFile(result, "earlier result");
    std::vector<std::string> args = c.extra;
    args.insert(args.end(), {"-o", result, image});
    EXPECT_EQ(RunSift(args, "", ""), 2) << c.name;
    EXPECT_EQ(ReadFile(result), "earlier result") << c.name;
  }
  // The input file does not exist.
  EXPECT_EQ(RunSift({"-o", dir_ + "x.sift", dir_ + "missing.pgm"}, "", ""), 2);
  std::string empty = dir_ + "empty.pgm";
  WriteFile(empty, "");
  // Empty standard input fails the P5 magic check.
  EXPECT_EQ(RunSift({}, empty, dir_ + "out.txt"), 2);
}

}  // namespace
