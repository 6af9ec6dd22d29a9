/*
 * Tests libbrinvex.so as the program uses it: opened by plain name with dlopen, its factories
 * found with dlsym, its detector and matcher driven through the Brinvex.h interfaces. One shared
 * Library holds the handle for every test, and each BrinvexTest's SetUp stops the test unless the
 * handle and the three factories were found. The detection tests compare the library's results
 * with OpenCV's own SIFT, and ParallelSift's DetectOctaves is checked directly against OpenCV. The
 * matcher tests compare against a brute-force reference of the program's rules. Fault switches are
 * set in the environment only for the scope of one check, because the library reads them at each
 * use.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Brinvex.h"
#include "foundation/UsableCpus.h"
#include "foundation/tests/support/PinnedThread.h"
#include "standins/brinvex/ParallelSift.h"
#include "standins/brinvex/TiledSift.h"
#include "standins/brinvex/tests/SelfTestImage.h"

namespace {

// OpenGL's enumerants for a one-channel luminance image of unsigned bytes, the pixel format and
// type DetectInPixels is given here.
constexpr unsigned kLuminance = 0x1909;
constexpr unsigned kUnsignedByte = 0x1401;
constexpr double kPi = 3.14159265358979323846;

// The library as the program opens it: by plain name, found beside the
// program through the run path.
struct Library {
  // Null until dlopen succeeds; Get tries dlopen again on each call while it stays null.
  void* handle = nullptr;
  CreateNewBrinvexFn create = nullptr;
  CreateNewBrinvexMatchFn create_match = nullptr;
  CreateRemoteBrinvexFn create_remote = nullptr;
  // Query functions the tests read the library's bookkeeping through; dlsym leaves them null when
  // the symbol is absent.
  int (*last_options)(char*, int) = nullptr;
  int (*state)(const char*) = nullptr;

  // A function-local static, so every test shares one handle, which is never closed; RTLD_LAZY
  // resolves the library's functions at their first call.
  static Library& Get() {
    static Library lib;
    if (!lib.handle) {
      lib.handle = dlopen("libbrinvex.so", RTLD_LAZY);
      if (lib.handle) {
        lib.create = reinterpret_cast<CreateNewBrinvexFn>(dlsym(lib.handle, "CreateNewBrinvex"));
        lib.create_match =
            reinterpret_cast<CreateNewBrinvexMatchFn>(dlsym(lib.handle, "CreateNewBrinvexMatch"));
        lib.create_remote =
            reinterpret_cast<CreateRemoteBrinvexFn>(dlsym(lib.handle, "CreateRemoteBrinvex"));
        lib.last_options = reinterpret_cast<int (*)(char*, int)>(
            dlsym(lib.handle, "BrinvexStandinLastOptions"));
        lib.state = reinterpret_cast<int (*)(const char*)>(dlsym(lib.handle, "BrinvexStandinState"));
      }
    }
    return lib;
  }
};

// Sets an environment switch for the scope of one check.
class ScopedSwitch {
 public:
  // The overwrite flag 1 replaces any value already set, and the destructor unsets the variable
  // rather than restoring it; `name_` keeps only the pointer, so the name must outlive the object,
  // as string literals do.
  ScopedSwitch(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedSwitch() { unsetenv(name_); }

 private:
  const char* name_;
};

struct Detection {
  int ok = 0;
  std::vector<Brinvex::SiftKeypoint> keys;
  std::vector<float> descriptors;
};

// `ok` is passed through from the caller, so Read(d, 1) reads the latest results without detecting
// again; with a count of zero or less both vectors stay empty and nothing is read.
Detection Read(Brinvex* d, int ok) {
  Detection r;
  r.ok = ok;
  int n = d->GetKeypointCount();
  if (n > 0) {
    r.keys.resize(n);
    // 128 floats per keypoint, in keypoint order.
    r.descriptors.resize(128 * static_cast<size_t>(n));
    d->ReadKeypointsAndDescriptors(r.keys.data(), r.descriptors.data());
  }
  return r;
}

Detection Detect(Brinvex* d, int width, int height, const unsigned char* pixels) {
  return Read(d, d->DetectInPixels(width, height, pixels, kLuminance, kUnsignedByte));
}

// The binding's self-test: visits the keypoints from last to first.
bool PassesSelfTest(const Detection& r) {
  // A failed detection never passes, whatever keypoints an earlier run left.
  if (!r.ok) return false;
  // The first keypoint that passes ends the search, so one good keypoint is enough.
  for (int i = static_cast<int>(r.keys.size()) - 1; i >= 0; --i) {
    const Brinvex::SiftKeypoint& k = r.keys[i];
    if (selftest::KeypointPasses(k.x, k.y, k.scale, k.orientation, &r.descriptors[128 * i]))
      return true;
  }
  return false;
}

// A zero descriptor gives 0 / 0, which compares false with every threshold the tests use.
double Cosine(const float* a, const float* b) {
  double d = 0, na = 0, nb = 0;
  for (int j = 0; j < 128; ++j) {
    d += a[j] * b[j];
    na += a[j] * a[j];
    nb += b[j] * b[j];
  }
  return d / std::sqrt(na * nb);
}

class BrinvexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = &Library::Get();
    // An ASSERT in SetUp ends the test before its body; dlerror gives the loader's own reason.
    ASSERT_NE(lib_->handle, nullptr) << "libbrinvex.so not found by plain name: " << dlerror();
    ASSERT_NE(lib_->create, nullptr);
    ASSERT_NE(lib_->create_match, nullptr);
    ASSERT_NE(lib_->create_remote, nullptr);
  }
  Library* lib_ = nullptr;
};

// A photo of the ET set, gray, as the program hands it over.
cv::Mat EtPhoto() {
  // The data directory is joined without a separator, so its definition must end in one; a missing
  // file gives an empty matrix, which the tests turn into a skip.
  return cv::imread(std::string(KORV_SHARED_DATA_DIR) + "ET/et000.jpg", cv::IMREAD_GRAYSCALE);
}

TEST_F(BrinvexTest, PassesTheBindingsDetectionSelfTest) {
  Brinvex* d = lib_->create(1);
  ASSERT_NE(d, nullptr);
  // 2 is what PrepareGLContext returns while KORV_BRINVEX_GL_RESULT is unset.
  EXPECT_EQ(d->PrepareGLContext(), 2);
  std::vector<unsigned char> image = selftest::RectangleImage();
  Detection r = Detect(d, 256, 256, image.data());
  EXPECT_TRUE(PassesSelfTest(r));
  d->Destroy();
}

TEST_F(BrinvexTest, DetectsOnAPhotoInThePhotosPixels) {
  cv::Mat photo = EtPhoto();
  if (photo.empty()) GTEST_SKIP() << "ET photos not found under " << KORV_SHARED_DATA_DIR;
  Brinvex* d = lib_->create(1);
  // The photo's bytes go over as tightly packed rows of one byte per pixel; imread returns a
  // continuous matrix.
  Detection r = Detect(d, photo.cols, photo.rows, photo.data);
  d->Destroy();
  ASSERT_TRUE(r.ok);
  EXPECT_GE(r.keys.size(), 1000u);
  for (size_t i = 0; i < r.keys.size(); ++i) {
    const Brinvex::SiftKeypoint& k = r.keys[i];
    // Strictly inside the photo, in the photo's own pixels.
    ASSERT_TRUE(k.x > 0 && k.x < photo.cols && k.y > 0 && k.y < photo.rows) << i;
    ASSERT_GT(k.scale, 0.5f);
    // Orientations in radians within (-pi, pi], with 1e-5 of slack for float rounding.
    ASSERT_TRUE(k.orientation > -kPi - 1e-5 && k.orientation <= kPi + 1e-5);
    double length = 0;
    for (int j = 0; j < 128; ++j) {
      ASSERT_GE(r.descriptors[128 * i + j], 0.0f);
      length += r.descriptors[128 * i + j] * r.descriptors[128 * i + j];
    }
    // Descriptors are nonnegative floats of unit length.
    ASSERT_NEAR(length, 1.0, 1e-4);
  }
}

// Keypoints handed back for description must land on the same image
// structure: pixel centres, sigma and angle convert both ways.
TEST_F(BrinvexTest, DescribesGivenKeypointsLikeItsOwn) {
  cv::Mat photo = EtPhoto();
  if (photo.empty()) GTEST_SKIP() << "ET photos not found under " << KORV_SHARED_DATA_DIR;
  Brinvex* d = lib_->create(1);
  Detection found = Detect(d, photo.cols, photo.rows, photo.data);
  ASSERT_GT(found.keys.size(), 100u);
  std::vector<Brinvex::SiftKeypoint> some(found.keys.begin(), found.keys.begin() + 100);

  // The keypoint array is read as consecutive floats starting at the first keypoint's x; 1 here
  // hands over keypoints, while the rectangles below use -1.
  d->SetInputKeypoints(100, &some[0].x, 1);
  Detection given = Detect(d, photo.cols, photo.rows, photo.data);
  // A run with input keypoints returns exactly those, in the same order, as the x check below
  // shows.
  ASSERT_EQ(given.keys.size(), 100u);
  // Describes the given keypoints on the image already loaded; Read(d, 1) then picks up its
  // results.
  ASSERT_TRUE(d->DescribeInputKeypoints(100, some.data(), 1));
  Detection again = Read(d, 1);
  ASSERT_EQ(again.keys.size(), 100u);
  int close = 0;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(given.keys[i].x, some[i].x);
    // At least 90 of the 100 must be near the detector's own descriptors; the conversions of sigma
    // and angle may move a few.
    if (Cosine(&given.descriptors[128 * i], &found.descriptors[128 * i]) > 0.95) ++close;
    // Both routes describe the same keypoints, so one component must agree exactly.
    EXPECT_EQ(given.descriptors[128 * i + 7], again.descriptors[128 * i + 7]);
  }
  EXPECT_GE(close, 90);

  // The input is used once; the next run detects again.
  Detection next = Detect(d, photo.cols, photo.rows, photo.data);
  // The same count as the first run shows the input keypoints were used once and then dropped.
  EXPECT_EQ(next.keys.size(), found.keys.size());

  // Rectangles: one upright feature each, centred on the rectangle.
  const float rects[2][4] = {{100, 100, 48, 48}, {300, 200, 96, 60}};
  d->SetInputKeypoints(2, rects[0], -1);
  Detection boxes = Detect(d, photo.cols, photo.rows, photo.data);
  ASSERT_EQ(boxes.keys.size(), 2u);
  EXPECT_FLOAT_EQ(boxes.keys[1].x, 348.0f);
  EXPECT_FLOAT_EQ(boxes.keys[1].y, 230.0f);
  EXPECT_EQ(boxes.keys[1].orientation, 0.0f);
  d->Destroy();
}

TEST_F(BrinvexTest, LargerImagesAreReducedButReportedInFullPixels) {
  cv::Mat photo = EtPhoto();
  if (photo.empty()) GTEST_SKIP() << "ET photos not found under " << KORV_SHARED_DATA_DIR;
  Brinvex* d = lib_->create(1);
  Detection full = Detect(d, photo.cols, photo.rows, photo.data);
  // With sides capped at 320 the photo is detected reduced; coordinates beyond 500 show they are
  // scaled back to full pixels.
  d->SetMaxImageDimension(320);
  Detection reduced = Detect(d, photo.cols, photo.rows, photo.data);
  d->Destroy();
  ASSERT_GT(reduced.keys.size(), 50u);
  EXPECT_LT(reduced.keys.size(), full.keys.size());
  float max_x = 0, min_scale = 1e9f;
  for (const auto& k : reduced.keys) {
    max_x = std::max(max_x, k.x);
    min_scale = std::min(min_scale, k.scale);
  }
  EXPECT_GT(max_x, 500.0f);
  EXPECT_LE(max_x, static_cast<float>(photo.cols));
  EXPECT_GT(min_scale, 1.2f);  // sigmas of the half-size image, doubled
}

// A large image is detected in tiles within a memory budget plus a
// half-size run (with the memory cap, the half-size image is tiled too and a
// quarter-size run gives the coarsest octaves). Either way the fine-scale
// features must be those of one whole-image run, with nothing doubled or
// lost at the seams; the coarse ones close to them.
TEST_F(BrinvexTest, LargeImagesInTilesKeepTheWholeImageFeatures) {
  cv::Mat photo = EtPhoto();
  if (photo.empty()) GTEST_SKIP() << "ET photos not found under " << KORV_SHARED_DATA_DIR;
  cv::Mat large;
  // Sides that are not multiples of 4: the windows at the far edges.
  cv::resize(photo, large, cv::Size(2558, 1917), 0, 0, cv::INTER_CUBIC);
  std::vector<cv::KeyPoint> whole;
  cv::Mat whole_descriptors;
  // The reference: OpenCV over the whole image with 3 layers and the same contrast threshold the
  // tiled runs use.
  cv::SIFT::create(0, 3, brinvex::SiftSettings().contrast_threshold)
      ->detectAndCompute(large, cv::noArray(), whole, whole_descriptors);
  // Whole-image keypoints by row, in our pixel-centre convention.
  std::vector<std::vector<int>> by_row(large.rows + 2);
  for (size_t j = 0; j < whole.size(); ++j)
    by_row[std::clamp(static_cast<int>(whole[j].pt.y + 0.5f), 0, large.rows + 1)].push_back(j);
  // OpenCV's size is twice sigma, so size / 2 compares with the binding's scale.
  const float kFine = 3.6f;  // sigmas of the two finest octaves lie below
  int whole_fine = 0;
  for (const cv::KeyPoint& w : whole) whole_fine += w.size / 2 < kFine;

  // The same checks hold both without and with the memory cap the option words select.
  for (const char* cap : {"-nomc", "-fmc"}) {
    SCOPED_TRACE(cap);
    Brinvex* d = lib_->create(1);
    d->ApplyOptions(1, const_cast<char**>(&cap));
    Detection split = Detect(d, large.cols, large.rows, large.data);
    d->Destroy();
    int fine = 0, fine_same = 0, coarse = 0, coarse_close = 0;
    for (size_t i = 0; i < split.keys.size(); ++i) {
      const Brinvex::SiftKeypoint& k = split.keys[i];
      bool is_fine = k.scale < kFine;
      float tolerance = is_fine ? 0.05f : 1.0f;
      bool found = false;
      // Neighbouring rows are searched too, since a rounded y may fall one or two rows from its
      // bucket.
      int row = static_cast<int>(k.y);
      for (int r = std::max(0, row - 2); r <= std::min(large.rows + 1, row + 2) && !found; ++r)
        for (int j : by_row[r]) {
          const cv::KeyPoint& w = whole[j];
          // OpenCV's pixel coordinates plus 0.5 give the binding's convention; fine keypoints must
          // agree within 0.05 px and 1 % of sigma, coarse ones within 1 px and 10 %.
          if (std::fabs(w.pt.x + 0.5f - k.x) > tolerance ||
              std::fabs(w.pt.y + 0.5f - k.y) > tolerance ||
              std::fabs(w.size / 2 / k.scale - 1) > (is_fine ? 0.01f : 0.1f))
            continue;
          std::vector<float> unit(128);
          // OpenCV's descriptors are scaled to unit length, like the binding's, before the cosine.
          double length = cv::norm(whole_descriptors.row(j));
          for (int q = 0; q < 128; ++q)
            unit[q] = static_cast<float>(whole_descriptors.at<float>(j, q) / length);
          if (Cosine(unit.data(), &split.descriptors[128 * i]) > (is_fine ? 0.99 : 0.9)) found = true;
        }
      (is_fine ? fine : coarse)++;
      (is_fine ? fine_same : coarse_close) += found;
    }
    ASSERT_GT(fine, 1000);
    // 99 % of the fine keypoints must reappear and their count stay within 1 % of the whole run's;
    // three quarters of the coarse ones must be close.
    EXPECT_GE(fine_same, fine * 99 / 100);
    EXPECT_LE(std::abs(fine - whole_fine), whole_fine / 100);
    EXPECT_GE(coarse_close, coarse * 3 / 4);
  }
}

// Our whole-image runs stand in for OpenCV's: the same keypoints and
// descriptors in the octaves asked for, whatever the number of threads.
TEST(ParallelSift, FindsOpenCVsKeypointsAndDescriptorsInTheOctavesAskedFor) {
  cv::Mat photo = EtPhoto();
  if (photo.empty()) GTEST_SKIP() << "ET photos not found under " << KORV_SHARED_DATA_DIR;
  // Odd sides: the octaves' halving drops a row and a column.
  const cv::Mat odd = photo(cv::Rect(0, 0, 637, 479)).clone();
  std::vector<cv::KeyPoint> reference;
  cv::Mat reference_descriptors;
  const double contrast = brinvex::SiftSettings().contrast_threshold;
  cv::SIFT::create(0, 3, contrast)->detectAndCompute(odd, cv::noArray(), reference, reference_descriptors);

  struct Case {
    int first, last, threads;
  };
  // Octaves first..last on a thread count; INT_MAX leaves no upper bound, and octaves 1..2 leave
  // out the input's two finest.
  for (const Case& c : {Case{-1, INT_MAX, 3}, Case{0, INT_MAX, 1}, Case{-1, 0, 2}, Case{1, 2, 4}}) {
    SCOPED_TRACE(testing::Message() << "octaves " << c.first << ".." << c.last << ", threads " << c.threads);
    brinvex::OctaveSettings settings;
    settings.contrast_threshold = contrast;
    settings.threads = c.threads;
    settings.first_octave = c.first;
    settings.last_octave = c.last;
    std::vector<cv::KeyPoint> ours;
    cv::Mat descriptors;
    brinvex::DetectOctaves(odd, settings, ours, descriptors);
    ASSERT_EQ(static_cast<int>(ours.size()), descriptors.rows);

    int expected = 0, same = 0;
    for (size_t j = 0; j < reference.size(); ++j) {
      // The octave is the low byte of OpenCV's packing, sign-extended so that octave -1 reads as
      // -1.
      const int octave = static_cast<signed char>(reference[j].octave & 255);
      if (octave < c.first || octave > c.last) continue;
      ++expected;
      const cv::KeyPoint& r = reference[j];
      for (size_t i = 0; i < ours.size(); ++i) {
        const cv::KeyPoint& k = ours[i];
        if (std::fabs(k.pt.x - r.pt.x) < 1e-3f && std::fabs(k.pt.y - r.pt.y) < 1e-3f &&
            std::fabs(k.size / r.size - 1) < 1e-4f && std::fabs(k.angle - r.angle) < 0.01f &&
            (k.octave & 0xffff) == (r.octave & 0xffff) &&
            cv::norm(descriptors.row(static_cast<int>(i)), reference_descriptors.row(static_cast<int>(j)),
                     cv::NORM_INF) <= 1) {
          ++same;
          break;
        }
      }
    }
    ASSERT_GT(expected, 20);
    // 99.5 % of the expected keypoints found, and the count off by at most 0.5 % plus one.
    EXPECT_GE(same, expected * 995 / 1000);
    EXPECT_LE(std::abs(static_cast<int>(ours.size()) - expected), expected / 200 + 1);
    for (const cv::KeyPoint& k : ours) {
      const int octave = static_cast<signed char>(k.octave & 255);
      EXPECT_TRUE(octave >= c.first && octave <= c.last) << octave;
    }
  }

  // Images too small for any octave give nothing, and no error.
  std::vector<cv::KeyPoint> none;
  cv::Mat none_descriptors;
  // A 3 x 2 image.
  brinvex::DetectOctaves(cv::Mat(3, 2, CV_8U, cv::Scalar(9)), brinvex::OctaveSettings(), none,
                         none_descriptors);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none_descriptors.empty());
}

TEST_F(BrinvexTest, OptionsAreAcceptedAndTheCountCapApplies) {
  cv::Mat photo = EtPhoto();
  if (photo.empty()) GTEST_SKIP() << "ET photos not found under " << KORV_SHARED_DATA_DIR;
  Brinvex* d = lib_->create(1);
  // Value words, an unknown word and the count cap -tc2 300 together; each is accepted.
  const char* words[] = {"-v", "0", "-fo", "-1", "-da", "-tc2", "300", "-nomc", "-unknown"};
  d->ApplyOptions(9, const_cast<char**>(words));
  Detection r = Detect(d, photo.cols, photo.rows, photo.data);
  d->Destroy();
  EXPECT_TRUE(r.ok);
  // Between 300 and 310 for the count cap of 300.
  EXPECT_LE(r.keys.size(), 310u);  // OpenCV keeps ties at the cut
  EXPECT_GE(r.keys.size(), 300u);
  char text[128];
  ASSERT_NE(lib_->last_options, nullptr);
  lib_->last_options(text, sizeof text);
  // The words come back joined by single spaces, in order, the unknown one kept.
  EXPECT_STREQ(text, "-v 0 -fo -1 -da -tc2 300 -nomc -unknown");
}

TEST_F(BrinvexTest, BadImagesFailWithoutFeatures) {
  Brinvex* d = lib_->create(1);
  std::vector<unsigned char> image = selftest::RectangleImage();
  // An RGB format, a zero width and null pixels each fail with 0 and leave no keypoints.
  EXPECT_EQ(d->DetectInPixels(256, 256, image.data(), 0x1907 /* GL_RGB */, kUnsignedByte), 0);
  EXPECT_EQ(d->DetectInPixels(0, 256, image.data(), kLuminance, kUnsignedByte), 0);
  EXPECT_EQ(d->DetectInPixels(256, 256, nullptr, kLuminance, kUnsignedByte), 0);
  EXPECT_EQ(d->GetKeypointCount(), 0);
  // None of the failed inputs above became the current image.
  EXPECT_EQ(d->DetectCurrentImage(), 0);  // no image yet
  d->Destroy();
}

// Each switch drives one failure path of the program's binding.
TEST_F(BrinvexTest, FaultSwitchesReachEachFailurePath) {
  std::vector<unsigned char> image = selftest::RectangleImage();
  {
    ScopedSwitch s("KORV_BRINVEX_FAIL_CREATE", "1");
    // The switch is read at the call, so only calls inside the braces fail.
    EXPECT_EQ(lib_->create(1), nullptr);
  }
  {
    ScopedSwitch s("KORV_BRINVEX_FAIL_CREATE_MATCH", "1");
    EXPECT_EQ(lib_->create_match(8192), nullptr);
  }
  // Remote creation gives null without any switch set.
  EXPECT_EQ(lib_->create_remote(7777, "localhost"), nullptr);

  Brinvex* d = lib_->create(1);
  ASSERT_NE(d, nullptr);
  {
    ScopedSwitch s("KORV_BRINVEX_GL_RESULT", "1");
    EXPECT_EQ(d->PrepareGLContext(), 1);
  }
  // With the switch unset again, the usual result returns.
  EXPECT_EQ(d->PrepareGLContext(), 2);
  {
    ScopedSwitch s("KORV_BRINVEX_FAIL_SELFTEST", "1");
    Detection r = Detect(d, 256, 256, image.data());
    // Detection still succeeds with keypoints; only their turned orientations make the self-test
    // fail.
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.keys.empty());
    EXPECT_FALSE(PassesSelfTest(r));
  }
  {
    ScopedSwitch s("KORV_BRINVEX_FAIL_DETECT", "1");
    EXPECT_EQ(d->DetectInPixels(256, 256, image.data(), kLuminance, kUnsignedByte), 0);
  }
  {
    ScopedSwitch s("KORV_BRINVEX_ZERO_FEATURES", "1");
    // Success with no keypoints, a case distinct from a failed run.
    EXPECT_NE(d->DetectInPixels(256, 256, image.data(), kLuminance, kUnsignedByte), 0);
    EXPECT_EQ(d->GetKeypointCount(), 0);
  }
  // Once the switches are unset the same detector passes again, so none of them left state behind.
  EXPECT_TRUE(PassesSelfTest(Detect(d, 256, 256, image.data())));
  d->Destroy();

  BrinvexMatch* m = lib_->create_match(8192);
  ASSERT_NE(m, nullptr);
  // Nonzero while KORV_BRINVEX_MATCH_CONTEXT is unset.
  EXPECT_NE(m->PrepareContext(), 0);
  {
    ScopedSwitch s("KORV_BRINVEX_MATCH_CONTEXT", "0");
    EXPECT_EQ(m->PrepareContext(), 0);
  }
  {
    ScopedSwitch s("KORV_BRINVEX_CUDA_CONTEXT", "0");
    // A device above 2 brings KORV_BRINVEX_CUDA_CONTEXT into play.
    m->SelectDevice(3);
    EXPECT_EQ(m->PrepareContext(), 0);
    EXPECT_EQ(lib_->state("language"), 3);
    // Device 1 is not above 2, so the switch no longer applies and the context prepares.
    m->SelectDevice(1);
    EXPECT_NE(m->PrepareContext(), 0);
  }
  m->Destroy();
}

TEST_F(BrinvexTest, ObjectsAreFreedByDestroy) {
  // Counts are compared with what they were before, so objects left by other tests do not matter.
  int detectors = lib_->state("detectors"), matchers = lib_->state("matchers");
  Brinvex* d = lib_->create(1);
  BrinvexMatch* m = lib_->create_match(100);
  EXPECT_EQ(lib_->state("detectors"), detectors + 1);
  EXPECT_EQ(lib_->state("matchers"), matchers + 1);
  d->Destroy();
  m->Destroy();
  EXPECT_EQ(lib_->state("detectors"), detectors);
  EXPECT_EQ(lib_->state("matchers"), matchers);
}

TEST_F(BrinvexTest, ObjectsRunAsManyThreadsAsTheProcessMayUse) {
  const std::vector<int> allowed = korv_test::AllowedCpus();
  ASSERT_FALSE(allowed.empty());
  // A quota above zero caps the expected thread count; zero or less leaves it at the CPUs used.
  const int quota = CgroupCpuQuota();
  // One CPU and then two, as far as the allowed set reaches.
  for (int wanted = 1; wanted <= std::min(2, static_cast<int>(allowed.size())); ++wanted) {
    int detector = 0, matcher = 0;
    // Both objects are created and queried inside the narrowed run, before Destroy, so their
    // thread counts reflect the CPUs it allows.
    const int narrowed = korv_test::RunOnFirstCpus(allowed, wanted, [&] {
      Brinvex* d = lib_->create(1);
      BrinvexMatch* m = lib_->create_match(100);
      detector = lib_->state("detector threads");
      matcher = lib_->state("matcher threads");
      d->Destroy();
      m->Destroy();
    });
    ASSERT_EQ(narrowed, 0);
    const int expected = quota > 0 ? std::min(wanted, quota) : wanted;
    EXPECT_EQ(detector, expected) << wanted << " CPUs";
    EXPECT_EQ(matcher, expected) << wanted << " CPUs";
  }
}

// ---- matcher ----

using Pairs = std::vector<std::pair<int, int>>;

// Brute force of the program's CPU matcher rules: the first column reaching
// a row's maximum wins, a tie with the best makes the second equal to it;
// columns likewise over rows. `allowed` drops a pair as a product of 0.
template <typename Allowed>
Pairs Reference(const std::vector<unsigned char>& a, int m, const std::vector<unsigned char>& b,
                int n, bool mutual, double max_distance, double max_ratio, Allowed allowed) {
  // Best and second product and best index, per row (r) and per column (c); starting at 0 and -1,
  // a row whose products are all zero has no match.
  std::vector<int> rb(m, 0), rs(m, 0), ri(m, -1), cb(n, 0), cs(n, 0), ci(n, -1);
  for (int i = 0; i < m; ++i)
    for (int k = 0; k < n; ++k) {
      int p = 0;
      if (allowed(i, k))
        for (int j = 0; j < 128; ++j) p += a[128 * i + j] * b[128 * k + j];
      // A strict > keeps the first column reaching the maximum; an equal product goes to the
      // second through max, so a tie makes the second equal to the best.
      if (p > rb[i]) { rs[i] = rb[i]; rb[i] = p; ri[i] = k; } else rs[i] = std::max(rs[i], p);
      if (p > cb[k]) { cs[k] = cb[k]; cb[k] = p; ci[k] = i; } else cs[k] = std::max(cs[k], p);
    }
  auto passes = [&](int best, int second) {
    // 262144 is 512 * 512, so a product of two descriptors of length about 512 over it is their
    // cosine; the min keeps rounding above 1 from making acos fail.
    double t1 = std::acos(std::min(best / 262144.0, 1.0));
    double t2 = std::acos(std::min(second / 262144.0, 1.0));
    // Example: cosines 0.9 and 0.6 give angles 0.451 and 0.927; 0.451 < 0.7 and 0.451 < 0.927 *
    // 0.8 = 0.742, so the pair passes. A tie gives t1 = t2, which passes only with a ratio above
    // 1.
    return t1 < max_distance && t1 < t2 * max_ratio;
  };
  Pairs out;
  for (int i = 0; i < m; ++i) {
    int k = ri[i];
    if (k < 0 || !passes(rb[i], rs[i])) continue;
    // With `mutual`, the column's own best row must be i and pass the same test.
    if (mutual && (ci[k] != i || !passes(cb[k], cs[k]))) continue;
    out.emplace_back(i, k);
  }
  return out;
}

// Descriptors of length about 512 as the program stores them.
std::vector<unsigned char> RandomDescriptors(int count, std::mt19937& rng) {
  // Each component is a product of two uniform values, so small ones dominate; scaled to length
  // 512, rounded and capped at 255, so the length is only about 512.
  std::vector<unsigned char> out(128 * static_cast<size_t>(count));
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < count; ++i) {
    double v[128], len = 0;
    for (double& x : v) { x = u(rng) * u(rng); len += x * x; }
    len = std::sqrt(len);
    for (int j = 0; j < 128; ++j)
      out[128 * i + j] = static_cast<unsigned char>(std::min(255.0, std::floor(512 * v[j] / len + 0.5)));
  }
  return out;
}

// Set 1 holds noisy copies of some of set 0, unrelated descriptors and
// exact repeats, so that the distance, ratio and tie rules all decide.
std::vector<unsigned char> Related(const std::vector<unsigned char>& a, int m, int n,
                                   std::mt19937& rng) {
  std::vector<unsigned char> b = RandomDescriptors(n, rng);
  std::uniform_int_distribution<int> noise(-12, 12), pick(0, m - 1);
  // Even columns are noisy copies, within 12 per component and clamped to bytes, of randomly
  // picked rows of set 0; odd columns stay unrelated.
  for (int k = 0; k < n; k += 2) {
    int i = pick(rng);
    for (int j = 0; j < 128; ++j)
      b[128 * k + j] = static_cast<unsigned char>(std::clamp(a[128 * i + j] + noise(rng), 0, 255));
  }
  // Columns 1, 38, 75, ... are copied 8 later, to 9, 46, 83, ..., so those pairs tie exactly on
  // every row.
  for (int k = 1; k + 8 < n; k += 37)  // repeated columns: tied products
    std::copy_n(&b[128 * k], 128, &b[128 * (k + 8)]);
  return b;
}

Pairs RunMatch(BrinvexMatch* matcher, int max, int mutual, float distance, float ratio) {
  // Room for at least one pair even when `max` is 0; the -7 fill is never read, since only `count`
  // pairs are taken.
  std::vector<int> out(2 * static_cast<size_t>(std::max(max, 1)), -7);
  // The flat vector is passed as consecutive (row, column) pairs.
  int count = matcher->MatchLoaded(max, reinterpret_cast<int(*)[2]>(out.data()), mutual, distance, ratio);
  Pairs pairs;
  for (int i = 0; i < count; ++i) pairs.emplace_back(out[2 * i], out[2 * i + 1]);
  return pairs;
}

TEST_F(BrinvexTest, MatchesLikeTheBruteForceRules) {
  struct Case {
    int m, n;
    int mutual;
    float distance, ratio;
  };
  // 700 rows run on all threads, 20 on one; ratio 1.3 lets ties through, so
  // the lowest-index rule shows. 1203 columns span several cache blocks and
  // end in a part of a SIMD tile.
  const Case cases[] = {{700, 500, 1, 0.7f, 0.8f}, {700, 500, 0, 0.7f, 0.8f},
                        {301, 1203, 1, 1.2f, 1.3f}, {301, 1203, 0, 0.7f, 0.8f},
                        {700, 500, 1, 0.5f, 0.6f}, {700, 500, 0, 1.2f, 1.3f},
                        {700, 500, 1, 1.2f, 1.3f}, {20, 30, 1, 0.7f, 0.8f},
                        {20, 30, 0, 1.2f, 1.3f}};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    std::vector<unsigned char> a = RandomDescriptors(c.m, rng);
    // Row m - 2 repeats row 3.
    std::copy_n(&a[128 * 3], 128, &a[128 * (c.m - 2)]);  // tied rows, far apart
    std::vector<unsigned char> b = Related(a, c.m, c.n, rng);
    // Column 0 is nearest to both tied rows; they fall to different threads.
    for (int j = 0; j < 128; ++j) b[j] = static_cast<unsigned char>(std::max(0, a[3 * 128 + j] - (j % 3)));
    BrinvexMatch* matcher = lib_->create_match(8192);
    matcher->LoadDescriptors(0, c.m, a.data(), -1);
    matcher->LoadDescriptors(1, c.n, b.data(), -1);
    Pairs got = RunMatch(matcher, c.m, c.mutual, c.distance, c.ratio);
    matcher->Destroy();
    Pairs want = Reference(a, c.m, b, c.n, c.mutual, c.distance, c.ratio,
                           [](int, int) { return true; });
    // A nonempty reference keeps the comparison from passing vacuously.
    EXPECT_GT(want.size(), 0u);
    EXPECT_EQ(got, want) << c.m << "x" << c.n << " mutual " << c.mutual << " distance "
                         << c.distance << " ratio " << c.ratio;
  }
}

TEST_F(BrinvexTest, MatchLimitsAndEmptySets) {
  std::mt19937 rng(11);
  std::vector<unsigned char> a = RandomDescriptors(200, rng);
  std::vector<unsigned char> b = Related(a, 200, 300, rng);
  BrinvexMatch* matcher = lib_->create_match(8192);
  matcher->LoadDescriptors(0, 200, a.data(), -1);
  matcher->LoadDescriptors(1, 300, b.data(), -1);
  Pairs all = RunMatch(matcher, 200, 1, 0.7f, 0.8f);
  ASSERT_GT(all.size(), 20u);
  Pairs first = RunMatch(matcher, 10, 1, 0.7f, 0.8f);
  // A smaller `max` keeps the first pairs of the full result, so results come in a fixed order.
  EXPECT_EQ(first, Pairs(all.begin(), all.begin() + 10));

  // The feature limit keeps only the first features of each set.
  matcher->SetFeatureLimit(100);
  matcher->LoadDescriptors(0, 200, a.data(), -1);
  matcher->LoadDescriptors(1, 300, b.data(), -1);
  Pairs limited = RunMatch(matcher, 200, 1, 0.7f, 0.8f);
  EXPECT_EQ(limited, Reference(a, 100, b, 100, true, 0.7, 0.8, [](int, int) { return true; }));

  // An empty set 1 gives no matches and no error.
  matcher->LoadDescriptors(1, 0, b.data(), -1);
  EXPECT_TRUE(RunMatch(matcher, 200, 1, 0.7f, 0.8f).empty());
  matcher->Destroy();
}

// The binding's matching self-test, with its own descriptor recipe.
TEST_F(BrinvexTest, PassesTheBindingsMatchingSelfTest) {
  // 512 descriptors from rand() seeded with 1, scaled to length 512 and capped at 255.
  std::vector<unsigned char> set(512 * 128);
  std::srand(1);
  for (int i = 0; i < 512; ++i) {
    int v[128];
    double sum = 0;
    for (int j = 0; j < 128; ++j) {
      v[j] = std::rand() % 1024;
      sum += static_cast<double>(v[j]) * v[j];
    }
    double s = 512 / std::sqrt(sum);
    for (int j = 0; j < 128; ++j)
      set[128 * i + j] = v[j] * s > 255 ? 255 : static_cast<unsigned char>(v[j] * s);
  }
  BrinvexMatch* matcher = lib_->create_match(8192);
  matcher->SelectDevice(1);
  ASSERT_NE(matcher->PrepareContext(), 0);
  matcher->SetFeatureLimit(8192);
  matcher->LoadDescriptors(0, 512, set.data(), -1);
  // The same set on both sides, so every match must pair a row with itself.
  matcher->LoadDescriptors(1, 512, set.data(), -1);
  Pairs pairs = RunMatch(matcher, 512, 1, 0.7f, 0.8f);
  EXPECT_FALSE(pairs.empty());
  for (const auto& p : pairs) ASSERT_EQ(p.first, p.second);
  {
    ScopedSwitch s("KORV_BRINVEX_FAIL_MATCH", "1");
    // The matcher is still alive and loaded; only the switch empties the result.
    EXPECT_TRUE(RunMatch(matcher, 512, 1, 0.7f, 0.8f).empty());
  }
  matcher->Destroy();
}

// Image 1 sees every feature of image 0 moved by t = (10, 5). Each true
// match has two decoys with the same descriptor: one near it but off the
// epipolar line, one on the line but far. Only H and F together leave the
// true match alone; unguided, every row ties and nothing matches.
TEST_F(BrinvexTest, GuidedMatchingUsesBothHomographyAndFundamental) {
  const int m = 150;
  std::mt19937 rng(3);
  std::vector<unsigned char> a = RandomDescriptors(m, rng);
  std::uniform_real_distribution<float> where(50, 950);
  std::vector<float> loc0(5 * m), loc1;  // 5-float rows: x, y, colour, scale, orientation
  std::vector<unsigned char> b;
  std::vector<int> truth;  // index in image 1 of each true match
  const float tx = 10, ty = 5;
  // (-3.58, 7.16) has length about 8 and is perpendicular to t: 10 * -3.58 + 5 * 7.16 = 0.
  const float off_line[2] = {-3.58f, 7.16f};  // 8 px across the line
  for (int i = 0; i < m; ++i) {
    float x = where(rng), y = where(rng);
    loc0[5 * i] = x;
    loc0[5 * i + 1] = y;
    // The far decoy is 4t = (40, 20) beyond the predicted place; the off-line one lies 8 px across
    // the line through the truth.
    const float places[3][2] = {{x + 5 * tx, y + 5 * ty},  // on the line, far
                                {x + tx, y + ty},          // truth
                                {x + tx + off_line[0], y + ty + off_line[1]}};
    for (int p = 0; p < 3; ++p) {
      loc1.insert(loc1.end(), {places[p][0], places[p][1], 0, 1, 0});
      b.insert(b.end(), a.begin() + 128 * i, a.begin() + 128 * (i + 1));
    }
    truth.push_back(3 * i + 1);
  }
  const int n = 3 * m;
  float H[3][3] = {{1, 0, tx}, {0, 1, ty}, {0, 0, 1}};
  // x1' F x0 = ty (x1 - x0) - tx (y1 - y0), which is zero when the shift is parallel to t.
  float F[3][3] = {{0, 0, ty}, {0, 0, -tx}, {-ty, tx, 0}};  // [t]x for t = (tx, ty, 0)

  BrinvexMatch* matcher = lib_->create_match(8192);
  matcher->SetFeatureLimit(8192);
  matcher->LoadDescriptors(0, m, a.data(), -1);
  matcher->LoadLocations(0, loc0.data(), 3);
  matcher->LoadDescriptors(1, n, b.data(), -1);
  matcher->LoadLocations(1, loc1.data(), 3);

  struct Case {
    bool h, f;
    bool all_match;
  };
  for (const Case& c : {Case{true, true, true}, Case{true, false, false},
                        Case{false, true, false}, Case{false, false, false}}) {
    std::vector<int> out(2 * m, -1);
    // Arguments after F: distance 0.7, ratio 0.72, 20 px for H, 16 for F's Sampson distance, and
    // mutual set.
    int count = matcher->MatchLoadedGuided(m, reinterpret_cast<int(*)[2]>(out.data()),
                                           c.h ? H : nullptr, c.f ? F : nullptr, 0.7f, 0.72f,
                                           20.0f, 16.0f, 1);
    if (c.all_match) {
      ASSERT_EQ(count, m);
      for (int i = 0; i < m; ++i) {
        EXPECT_EQ(out[2 * i], i);
        EXPECT_EQ(out[2 * i + 1], truth[i]);
      }
    } else {
      // With one test alone a decoy with the same descriptor stays, the tie makes the second equal
      // to the best, and the ratio 0.72 rejects every row.
      EXPECT_EQ(count, 0) << "H " << c.h << " F " << c.f;
    }
  }
  // Unguided, each row ties across its three equal columns, so nothing matches.
  EXPECT_TRUE(RunMatch(matcher, m, 1, 0.7f, 0.8f).empty());

  // The same geometry decides as in the brute-force rules: both tests,
  // Sampson distance at most 16, |H x0 - x1| below 20 on both axes.
  auto allowed = [&](int i, int k) {
    double x0 = loc0[5 * i], y0 = loc0[5 * i + 1], x1 = loc1[5 * k], y1 = loc1[5 * k + 1];
    double fx[3], ft[2];
    for (int r = 0; r < 3; ++r) fx[r] = F[r][0] * x0 + F[r][1] * y0 + F[r][2];
    for (int c = 0; c < 2; ++c) ft[c] = F[0][c] * x1 + F[1][c] * y1 + F[2][c];
    double e = x1 * fx[0] + y1 * fx[1] + fx[2];
    // Sampson distance; for the off-line decoy e = 5 * 6.42 - 10 * 12.16 = -89.5 and the
    // denominator is 25 + 100 + 25 + 100 = 250, so 89.5² / 250 ≈ 32 > 16 rejects it, while the
    // truth gives e = 0.
    if (e * e / (fx[0] * fx[0] + fx[1] * fx[1] + ft[0] * ft[0] + ft[1] * ft[1]) > 16) return false;
    // The far decoy is off by 40 in x, beyond 20, so the H test rejects it.
    return std::fabs(x0 + tx - x1) < 20 && std::fabs(y0 + ty - y1) < 20;
  };
  std::vector<int> out(2 * m, -1);
  int count = matcher->MatchLoadedGuided(m, reinterpret_cast<int(*)[2]>(out.data()), H, F, 0.7f,
                                         0.72f, 20.0f, 16.0f, 0);
  Pairs got;
  for (int i = 0; i < count; ++i) got.emplace_back(out[2 * i], out[2 * i + 1]);
  // Without `mutual`, guided matching must equal the brute-force rules with disallowed pairs
  // counted as a product of 0.
  EXPECT_EQ(got, Reference(a, m, b, n, false, 0.7, 0.72, allowed));
  matcher->Destroy();
}

}  // namespace
