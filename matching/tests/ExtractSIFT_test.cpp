/*
 * Tests GlobalUtil's SIFT extraction paths. It covers turning a detector's keypoints and
 * descriptors into FeatureData, the GPU library route and the route through an outside program. It
 * also covers tiled detection of huge images, describing given keypoints or rectangles, and the
 * fallbacks when the library or a remote detector cannot be used. The Detection fixture gives each
 * test a new temporary folder whose name holds spaces, quotes and shell substitutions, copies
 * shared photos into it so result files land beside them, and resets the global configuration on
 * both ends. Faults are turned on with ScopedSwitch, and messages are read through Log(), which
 * the exact comparisons show is emptied on each read.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/BasicImage.h"
#include "foundation/BitmapRGBI.h"
#include "foundation/FeaturePoints.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalUtil.h"
#include "matching/tests/BindingFixture.h"

namespace {

using G = GlobalUtil;
namespace fs = std::filesystem;

// A detector with fixed results, for the readback's conversions.
class FixedDetector : public Brinvex {
 public:
  // Keypoints in the detector's own order; the readback test expects them reordered by scale only
  // while param_brinvex_sorted is set.
  std::vector<SiftKeypoint> keys;
  std::vector<float> values;  // 128 per key
  int GetKeypointCount() override { return int(keys.size()); }
  // Keys are copied only when out is given, but descriptors are always written, so the caller's
  // buffer must hold 128 floats per key.
  void ReadKeypointsAndDescriptors(SiftKeypoint* out, float* descriptors) override {
    if (out) std::copy(keys.begin(), keys.end(), out);
    std::copy(values.begin(), values.end(), descriptors);
  }
  void SetInputKeypoints(int, const float*, int) override {}
  int PrepareGLContext() override { return 2; }
  void ApplyOptions(int, char**) override {}
  int DetectInPixels(int, int, const void*, unsigned, unsigned) override { return 1; }
  int DetectCurrentImage() override { return 1; }
  int DescribeInputKeypoints(int, const SiftKeypoint*, int) override { return 1; }
  void Destroy() override {}
  void ReservePyramid(int, int) override {}
  void SetMaxImageDimension(int) override {}
};

// Decodes the JPEG as 24-bit RGB and mixes each pixel to grey in 16-bit fixed point. The three
// weights sum to 65536, so white gives (255 * 65536 + 32768) >> 16 = 255, and the added 32768
// rounds to nearest. A file that fails to open gives an empty image.
Points<unsigned char> Grey(const std::string& jpeg) {
  BitmapRGBI bitmap;
  Points<unsigned char> grey;
  if (!bitmap.OpenJPEG(jpeg.c_str(), 24)) return grey;
  grey.resize(bitmap.width, bitmap.height);
  for (int i = 0; i < bitmap.width * bitmap.height; ++i) {
    const unsigned char* p = bitmap.pixels + 3 * i;
    grey.data[i] = static_cast<unsigned char>((p[0] * 19595 + p[1] * 38470 + p[2] * 7471 + 32768) >> 16);
  }
  return grey;
}

class Detection : public BindingTest {
 protected:
  void SetUp() override {
    BindingTest::SetUp();
    // mkdtemp fills in the XXXXXX in place and returns null on failure, so each test gets its own
    // folder, and TearDown removes that folder whole.
    char pattern[] = "/tmp/korv-detect-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Spaces, quotes, backticks and $( ) in the photo folder: a path passed unquoted through a
    // shell would run touch pwned, which the last test checks for. The trailing slash lets file
    // names be appended directly.
    dir_ = root_ + "/E T $(touch pwned);'`x`/";
    fs::create_directories(dir_);
    // Looks up the outside program before any test changes szSiftBin or szWorkPath; TearDown
    // restores szWorkPath and looks it up again, because several tests overwrite both.
    G::FindBinaryForSIFT();
    GlobalConfig::param_cpu_sift_error_code = 0;
    GlobalConfig::param_use_vlfeat_or_vesk = 0;
    // Every test starts with sorted output; the readback test clears it partway through.
    GlobalConfig::param_brinvex_sorted = 1;
  }
  void TearDown() override {
    fs::remove_all(root_);
    snprintf(G::szWorkPath, G::kPathMax, "%s", KORV_BIN_DIR);
    G::FindBinaryForSIFT();
    GlobalConfig::param_cpu_sift_error_code = 0;
    BindingTest::TearDown();
  }
  // A photo of the shared set, copied in: the program writes beside it.
  std::string CopyPhoto(const std::string& name) {
    // copy_file reports an error when the source is missing or the target already exists, and the
    // empty result then makes the test skip.
    std::string from = std::string(KORV_SHARED_DATA_DIR) + "ET/" + name;
    std::error_code error;
    fs::copy_file(from, dir_ + name, error);
    return error ? std::string() : dir_ + name;
  }
  std::string root_, dir_;
};

// Two keys and 256 floats exercise each conversion. The expected bytes are 512 times each value,
// rounded to nearest and capped at 255. Location rows hold x, y, a zero, the scale and the
// orientation.
TEST_F(Detection, ReadbackConvertsDescriptorsAndOrientation) {
  FixedDetector detector;
  detector.keys = {{10.5f, 20.5f, 2.0f, 0.5f}, {30.5f, 40.5f, 7.0f, -1.0f}};
  detector.values.assign(256, 0.0f);
  detector.values[0] = 0.25f;        // 128.5 rounds down to 128
  detector.values[1] = 0.5f;         // 256 saturates
  detector.values[2] = 0.2490234375f;  // 127.5 -> 128
  detector.values[128] = 0.1f;       // 51.2 -> 51
  FeatureData features;
  std::string path = dir_ + "f.sift";
  // A mutable, null-terminated copy of the path, passed as char* instead of path.c_str().
  std::vector<char> name(path.begin(), path.end());
  name.push_back(0);
  ASSERT_EQ(G::ReadbackSIFTonGPU(&detector, features, name.data()), 1);
  ASSERT_EQ(features.count, 2);
  // Sorted by scale: the second key first.
  const float* first = (*features.locations)[0];
  // Column 3 is the scale and column 4 the orientation with its sign flipped, so -1.0 becomes 1.0.
  EXPECT_EQ(std::vector<float>(first, first + 5), (std::vector<float>{30.5f, 40.5f, 0, 7.0f, 1.0f}));
  const float* second = (*features.locations)[1];
  EXPECT_EQ(second[4], -0.5f) << "orientation stored negated";
  EXPECT_EQ((*features.descriptors)[0][0], 51);
  EXPECT_EQ((*features.descriptors)[1][0], 128);
  EXPECT_EQ((*features.descriptors)[1][1], 255);
  EXPECT_EQ((*features.descriptors)[1][2], 128);
  EXPECT_EQ(features.locations->version, int(FeatureData::kVersionV4));

  FeatureData stored;
  // Passing a path also writes the binary file, which reads back with the same two keys in sorted
  // order.
  ASSERT_EQ(stored.ReadSIFTB(path.c_str()), 1);
  EXPECT_EQ(stored.count, 2);
  EXPECT_EQ((*stored.locations)[0][3], 7.0f);

  GlobalConfig::param_brinvex_sorted = 0;
  // With sorting off and no path, rows keep the detector order, so the scale-2 key stays first.
  ASSERT_EQ(G::ReadbackSIFTonGPU(&detector, features, nullptr), 1);
  EXPECT_EQ((*features.locations)[0][3], 2.0f) << "detector order when unsorted";

  // An empty detector result fails with a ZERO message and leaves features with no rows and no
  // location table.
  detector.keys.clear();
  detector.values.clear();
  EXPECT_EQ(G::ReadbackSIFTonGPU(&detector, features, nullptr), 0);
  EXPECT_EQ(Log(), "ZERO ");
  EXPECT_EQ(features.count, 0);
  EXPECT_EQ(features.locations, nullptr);
}

TEST_F(Detection, GpuRouteWritesTheFeatureFile) {
  std::string photo = CopyPhoto("et000.jpg");
  if (photo.empty()) GTEST_SKIP() << "no shared photo set at " << KORV_SHARED_DATA_DIR;
  Points<unsigned char> grey = Grey(photo);
  ASSERT_GT(grey.height, 0);
  FeatureData features;
  // The default route here is the GPU library; the binary file lands beside the photo and no text
  // result or PGM is left.
  ASSERT_EQ(G::ExtractSIFT(grey, features, photo.c_str()), 1) << Log();
  EXPECT_EQ(features.changed, 1);
  EXPECT_GE(features.count, 1000);
  FeatureData stored;
  ASSERT_EQ(stored.ReadSIFTB((dir_ + "et000.sift").c_str()), 1);
  EXPECT_EQ(stored.count, features.count);
  EXPECT_FALSE(fs::exists(dir_ + "et000.sift.sift"));
  EXPECT_FALSE(fs::exists(dir_ + "et000.pgm"));
}

TEST_F(Detection, GpuFailuresDoNotFallBack) {
  Points<unsigned char> grey(64, 64);
  std::memset(grey.data, 90, 64 * 64);
  std::string photo = dir_ + "g.jpg";
  FeatureData features;
  // Made and checked first: the faults below would fail its self-test.
  ASSERT_NE(g_brinvex.get_brinvex(), nullptr);
  // Drains the log, so the checks below see only the messages of the faulted calls.
  Log();
  {
    ScopedSwitch fault("KORV_BRINVEX_FAIL_DETECT", "1");
    EXPECT_EQ(G::ExtractSIFT(grey, features, photo.c_str()), 0);
    EXPECT_NE(Log().find("ERROR: Failed to run Brinvex!!\r\n"), std::string::npos);
  }
  {
    ScopedSwitch fault("KORV_BRINVEX_ZERO_FEATURES", "1");
    // Cleared so the check below shows that a failed run still marks the features as changed.
    features.changed = 0;
    EXPECT_EQ(G::ExtractSIFT(grey, features, photo.c_str()), 0);
    EXPECT_EQ(Log(), "ZERO ");
    EXPECT_EQ(features.changed, 1);
  }
  // Neither failure falls back: the outside program's error code stays 0, and the folder, which
  // never held a photo, stays empty.
  EXPECT_EQ(GlobalConfig::param_cpu_sift_error_code, 0);
  EXPECT_TRUE(fs::is_empty(dir_)) << "the outside program never ran";
}

// Whatever keeps the library from giving a working detector, the photo
// goes to the outside program, after the message saying why.
TEST_F(Detection, DetectorThatCannotBeHadSendsThePhotoOutside) {
  std::string photo = CopyPhoto("et001.jpg");
  if (photo.empty()) GTEST_SKIP() << "no shared photo set at " << KORV_SHARED_DATA_DIR;
  Points<unsigned char> grey = Grey(photo);
  // Each case breaks the library a different way: a missing file, a library without the entry
  // point, a failing create, a GL preparation result of 0, and a failing self-test. The last two
  // log the switch to CUDA before giving up.
  struct Case {
    const char* library;
    const char* fault;  // a stand-in switch and its value
    const char* value;
    std::string log;
  } cases[] = {
      {"libbrinvex-not-there.so", "KORV_NO_FAULT", "1",
       "ERROR: unable to load  libbrinvex.so\r\nERROR: unable to get function address\r\n"},
      {"libm.so.6", "KORV_NO_FAULT", "1", "ERROR: unable to get function address\r\n"},
      {"libbrinvex.so", "KORV_BRINVEX_FAIL_CREATE", "1", "ERROR: unable to create Brinvex instance!\r\n"},
      {"libbrinvex.so", "KORV_BRINVEX_GL_RESULT", "0",
       "Switch Brinvex to CUDA\r\nERROR: brinvex doesn't work !!\r\n"},
      {"libbrinvex.so", "KORV_BRINVEX_FAIL_SELFTEST", "1",
       "Switch Brinvex to CUDA\r\nERROR: brinvex failed the detection test!!\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    ResetBinding();
    g_brinvex.library_file = c.library;
    ScopedSwitch fault(c.fault, c.value);
    FeatureData features;
    // In every case the photo is still detected, by the outside program, and its text result is
    // converted to et001.sift.
    ASSERT_EQ(G::ExtractSIFT(grey, features, photo.c_str()), 1);
    EXPECT_EQ(Log(), c.log);
    EXPECT_GE(features.count, 1000);
    EXPECT_TRUE(fs::exists(dir_ + "et001.sift"));
    EXPECT_FALSE(fs::exists(dir_ + "et001.sift.sift")) << "the text result is converted and removed";
    EXPECT_FALSE(fs::exists(dir_ + "et001.pgm"));
    for (int i = 1; i < features.count; ++i) {
      ASSERT_GE((*features.locations)[i - 1][3], (*features.locations)[i][3]) << "sorted by scale";
    }
    // Removed so the next case must write it again.
    fs::remove(dir_ + "et001.sift");
  }
}

TEST_F(Detection, OutsideRouteFailures) {
  // Mode 0 sends ExtractSIFT to the outside program, so each failure below belongs to that route.
  GlobalConfig::param_use_brinvex = 0;
  Points<unsigned char> grey(32, 32);
  std::memset(grey.data, 50, 32 * 32);
  FeatureData features;

  // An empty program path gives error code 1; ReportSiftErrorCode logs the message and resets the
  // code to 0.
  G::szSiftBin[0] = 0;
  EXPECT_EQ(G::ExtractSIFT(grey, features, (dir_ + "a.jpg").c_str()), 0);
  EXPECT_EQ(GlobalConfig::param_cpu_sift_error_code, 1);
  EXPECT_EQ(features.changed, 1);
  G::ReportSiftErrorCode();
  EXPECT_EQ(Log().rfind("ERROR: unable to locate sift binary.\r\nFAQ at ", 0), 0u);
  EXPECT_EQ(GlobalConfig::param_cpu_sift_error_code, 0);

  // A program whose result cannot be read: code 7, the text stays.
  std::string program = root_ + "/garbage";
  // The script reads and discards its input, then prints text that is not a feature file. Reading
  // the result fails with code 7, the text file a.sift.sift stays, and no a.sift is made.
  std::ofstream(program) << "#!/bin/sh\ncat > /dev/null\necho not a feature file\n";
  chmod(program.c_str(), 0755);
  snprintf(G::szSiftBin, G::kPathMax, "%s", program.c_str());
  EXPECT_EQ(G::ExtractSIFT(grey, features, (dir_ + "a.jpg").c_str()), 0);
  EXPECT_EQ(GlobalConfig::param_cpu_sift_error_code, 7);
  EXPECT_TRUE(fs::exists(dir_ + "a.sift.sift"));
  EXPECT_FALSE(fs::exists(dir_ + "a.sift"));
  EXPECT_FALSE(fs::exists(dir_ + "a.pgm"));

  // Without a photo path: the program folder's temporary files.
  snprintf(G::szWorkPath, G::kPathMax, "%s/", root_.c_str());
  GlobalConfig::param_cpu_sift_error_code = 0;
  EXPECT_EQ(G::ExtractSIFT(grey, features, nullptr), 0);
  EXPECT_EQ(GlobalConfig::param_cpu_sift_error_code, 7);
  EXPECT_TRUE(fs::exists(root_ + "/temp.pgm"));
  EXPECT_TRUE(fs::exists(root_ + "/temp.sift.sift"));
}

TEST_F(Detection, OutsideRouteWithoutPhotoPath) {
  std::string photo = CopyPhoto("et002.jpg");
  if (photo.empty()) GTEST_SKIP() << "no shared photo set at " << KORV_SHARED_DATA_DIR;
  Points<unsigned char> grey = Grey(photo);
  GlobalConfig::param_use_brinvex = 0;
  // The program path found in SetUp is saved and written back after the work path changes, so the
  // run below uses it.
  std::string sift = G::szSiftBin;
  snprintf(G::szWorkPath, G::kPathMax, "%s/", root_.c_str());
  snprintf(G::szSiftBin, G::kPathMax, "%s", sift.c_str());
  FeatureData features;
  ASSERT_EQ(G::ExtractSIFT(grey, features, nullptr), 1);
  EXPECT_GE(features.count, 1000);
  // Without a photo path, the text result in the work folder is read directly and nothing is
  // written beside the photo.
  EXPECT_TRUE(fs::exists(root_ + "/temp.sift.sift")) << "read, not converted";
  EXPECT_FALSE(fs::exists(dir_ + "et002.sift"));
}

TEST_F(Detection, DescribesGivenKeypointsAndRectangles) {
  std::string photo = CopyPhoto("et003.jpg");
  if (photo.empty()) GTEST_SKIP() << "no shared photo set at " << KORV_SHARED_DATA_DIR;
  Points<unsigned char> grey = Grey(photo);
  FeatureData features;
  ASSERT_EQ(G::ExtractSIFT(grey, features, nullptr), 1);
  // At most 200 keypoints are described again; detected keeps the original descriptors, because
  // the table is zeroed next.
  const int n = std::min(features.count, 200);
  Points<unsigned char> detected(*features.descriptors);
  std::memset(features.descriptors->data, 0, size_t(features.count) * 128);
  // The stored orientation is the detector's negated: describing the stored
  // keypoints again must give back the detector's own descriptors.
  ASSERT_EQ(G::DescribeSIFTonGPU(grey, features, n), 1);
  double difference = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < 128; ++j) difference += std::abs(int(detected[i][j]) - int((*features.descriptors)[i][j]));
  }
  // The pass mark is a mean absolute difference below 2 per byte over the n * 128 compared bytes.
  EXPECT_LT(difference / (n * 128), 2.0);

  FeatureData regions;
  regions.ResizeFeatureData(1, 4, 128);
  const float rect[4] = {100, 120, 64, 48};
  std::memcpy((*regions.locations)[0], rect, sizeof(rect));
  ASSERT_EQ(G::DescribeRECTonGPU(grey, regions, 1), 1);
  double length = 0;
  for (int j = 0; j < 128; ++j) length += double((*regions.descriptors)[0][j]) * (*regions.descriptors)[0][j];
  EXPECT_NEAR(std::sqrt(length), 512, 40) << "descriptor bytes scaled to length 512";
  // Asking for 2 rectangles when the table has only 1 row fails with 0.
  EXPECT_EQ(G::DescribeRECTonGPU(grey, regions, 2), 0) << "more rectangles than rows";
}

TEST_F(Detection, HugeImagesAreDetectedInTiles) {
  std::string photo = CopyPhoto("et004.jpg");
  if (photo.empty()) GTEST_SKIP() << "no shared photo set at " << KORV_SHARED_DATA_DIR;
  Points<unsigned char> grey = Grey(photo);
  // Three by two copies: two tile columns (0-1023, 902-1919), one tile row.
  Points<unsigned char> big(grey.width * 3, grey.height * 2);
  for (int r = 0; r < big.height; ++r) {
    // Indexing modulo the photo's size repeats it 3 times across and 2 times down.
    for (int c = 0; c < big.width; ++c) big[r][c] = grey[r % grey.height][c % grey.width];
  }
  ASSERT_NE(g_brinvex.get_brinvex(), nullptr);
  Log();
  FeatureData features;
  std::string path = dir_ + "big.jpg";
  ASSERT_EQ(G::ExtractHugeSIFT(big, features, path.c_str()), 1);
  EXPECT_EQ(Log(), "use spliting SIFT.1..2.\r\n");
  // Tiled detection must leave the sorting setting as it found it.
  EXPECT_EQ(GlobalConfig::param_brinvex_sorted, 1);
  ASSERT_GT(features.count, 1000);
  for (int i = 0; i < features.count; ++i) {
    const float* row = (*features.locations)[i];
    // Every keypoint, whichever tile found it, must lie inside the big image, have a scale below
    // 20, and not break the falling order of scales.
    ASSERT_TRUE(row[0] > 0 && row[0] <= big.width - 1 && row[1] > 0 && row[1] <= big.height - 1) << i;
    ASSERT_LT(row[3], 20.0f);
    if (i) {
      ASSERT_GE((*features.locations)[i - 1][3], row[3]);
    }
  }
  FeatureData stored;
  ASSERT_EQ(stored.ReadSIFTB((dir_ + "big.sift").c_str()), 1);
  EXPECT_EQ(stored.count, features.count);
}

// Fraction of a's keypoints with one of b within 1.5 pixels and a scale
// within 25 percent.
double Overlap(FeatureData& a, FeatureData& b) {
  int found = 0;
  for (int i = 0; i < a.count; ++i) {
    const float* p = (*a.locations)[i];
    for (int j = 0; j < b.count; ++j) {
      const float* q = (*b.locations)[j];
      const float dx = p[0] - q[0], dy = p[1] - q[1];
      // 2.25 is 1.5 squared. The scale window is open, so for a p scale of 4, q must lie strictly
      // between 3.2 and 5.
      if (dx * dx + dy * dy <= 2.25f && q[3] > p[3] / 1.25f && q[3] < p[3] * 1.25f) {
        ++found;
        break;
      }
    }
  }
  // An empty a gives 0 instead of a division by zero. The measure is not symmetric, which is why
  // both directions are checked.
  return a.count ? double(found) / a.count : 0;
}

// A remote detector that cannot be reached: the photo is detected here as
// a local run detects it, so its feature file, and every match record
// made against it, stays valid.
TEST_F(Detection, UnreachableRemoteDetectorDetectsAsALocalRun) {
  std::string photo = CopyPhoto("et002.jpg");
  if (photo.empty()) GTEST_SKIP() << "no shared photo set at " << KORV_SHARED_DATA_DIR;
  Points<unsigned char> grey = Grey(photo);
  ASSERT_GT(grey.height, 0);
  FeatureData local;
  // The local run is the reference that each remote setting below must reproduce exactly.
  ASSERT_EQ(G::ExtractSIFT(grey, local, photo.c_str()), 1) << Log();
  ASSERT_GE(local.count, 1000);
  Log();

  struct Case {
    const char* setting;
    const char* message;
  } cases[] = {
      {"server 7777 -fo 0 -tc2 200",
       "ERROR: unable to reach the remote detector server at port 7777; features are detected and matched "
       "here\r\n"},
      {"server", "ERROR: the remote detector needs a server and a port (\"server\"); features are detected and "
                 "matched here\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    ResetBinding();
    fs::remove(dir_ + "et002.sift");
    // Mode -1 with a setting string selects the remote detector; the first string names a port
    // that cannot be reached, and the second has no port.
    GlobalUtil::SetModeBrinvex(-1, c.setting);
    FeatureData here;
    ASSERT_EQ(G::ExtractSIFT(grey, here, photo.c_str()), 1);
    EXPECT_NE(Log().find(c.message), std::string::npos);
    // The fallback leaves mode -1 in place instead of switching the configuration to a local mode.
    EXPECT_EQ(GlobalConfig::param_use_brinvex, -1);
    ASSERT_EQ(here.count, local.count);
    for (int i = 0; i < here.count; ++i) {
      // All five columns must equal the local run exactly, not within a tolerance.
      for (int j = 0; j < 5; ++j) ASSERT_EQ((*here.locations)[i][j], (*local.locations)[i][j]) << i << " " << j;
    }
    FeatureData stored;
    ASSERT_EQ(stored.ReadSIFTB((dir_ + "et002.sift").c_str()), 1);
    EXPECT_EQ(stored.count, local.count);
    EXPECT_FALSE(fs::exists(dir_ + "et002.sift.sift")) << "the outside program never ran";
  }
}

// The whole photo set through the photo record, on each route, with no X
// display at all: every photo gets its binary feature file.
TEST_F(Detection, EveryPhotoOfTheSetOnBothRoutes) {
  std::vector<std::string> photos;
  for (int i = 0; i < 9; ++i) {
    char name[24];
    snprintf(name, sizeof(name), "et%03d.jpg", i);
    std::string photo = CopyPhoto(name);
    if (photo.empty()) GTEST_SKIP() << "no shared photo set at " << KORV_SHARED_DATA_DIR;
    photos.push_back(photo);
  }
  const char* display = getenv("DISPLAY");
  std::string saved_display = display ? display : "";
  // DISPLAY is removed so that both routes must run without an X display; after the loops it is
  // set again only if it held a value.
  unsetenv("DISPLAY");

  FeatureData gpu[9], outside[9];
  int gpu_total = 0, outside_total = 0;
  for (int route : {1, 0}) {
    SCOPED_TRACE(route ? "GPU route" : "outside program");
    GlobalUtil::SetModeBrinvex(route, nullptr);
    for (size_t k = 0; k < photos.size(); ++k) {
      // Removing any earlier result makes SetSIFT produce the file afresh on this route.
      fs::remove(dir_ + fs::path(photos[k]).stem().string() + ".sift");
      BasicImage image;
      image.SetSIFT(photos[k].c_str());
      std::string sift = dir_ + fs::path(photos[k]).stem().string() + ".sift";
      FeatureData& stored = route ? gpu[k] : outside[k];
      ASSERT_EQ(stored.ReadSIFTB(sift.c_str()), 1) << sift << "\n" << Log();
      EXPECT_EQ(stored.count, image.count);
      EXPECT_GE(stored.count, 1000) << sift;
      (route ? gpu_total : outside_total) += stored.count;
    }
  }
  if (!saved_display.empty()) setenv("DISPLAY", saved_display.c_str(), 1);
  EXPECT_GE(gpu_total, 9000);
  EXPECT_GE(outside_total, 9000);
  EXPECT_EQ(GlobalConfig::param_cpu_sift_error_code, 0);
  // A relative path, so this checks the working folder for the file that the shell substitution in
  // the folder name would create.
  EXPECT_FALSE(fs::exists("pwned"));
  for (size_t k = 0; k < photos.size(); ++k) {
    // Skipping dir_.size() characters prints the photo name without its folder.
    printf("%s: %d features on the GPU route, %d from the outside program; overlap %.2f / %.2f\n",
           photos[k].c_str() + dir_.size(), gpu[k].count, outside[k].count, Overlap(gpu[k], outside[k]),
           Overlap(outside[k], gpu[k]));
    // More than half of each route's keypoints must have a close counterpart from the other route,
    // in each direction.
    EXPECT_GT(Overlap(gpu[k], outside[k]), 0.5) << photos[k];
    EXPECT_GT(Overlap(outside[k], gpu[k]), 0.5) << photos[k];
  }
}

}  // namespace
