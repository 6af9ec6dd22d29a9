// The two-view matcher on real photos: neighbouring ET photos match and
// verify with many inliers, an ET photo and a street photo do not. Features
// come from the detector library in the program folder.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "Brinvex.h"
#include "foundation/GlobalConfig.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewMatcher.h"
#include "matching/tests/TwoViewFixture.h"

using namespace twoview_test;

namespace {

// Least verified matches of a pair the reconstruction uses.
const int kPairInlierNumMin = 15;

class PhotoPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    library_ = dlopen(KORV_BIN_DIR "libbrinvex.so", RTLD_NOW);
    if (library_ == nullptr) return;
    auto create = reinterpret_cast<CreateNewBrinvexFn>(dlsym(library_, "CreateNewBrinvex"));
    detector_ = create ? create(0) : nullptr;
  }
  static void TearDownTestSuite() {
    if (detector_) detector_->Destroy();
    detector_ = nullptr;
  }

  void SetUp() override {
    if (!std::ifstream(KORV_SHARED_DATA_DIR "ET/et000.jpg")) GTEST_SKIP() << "no ET photos in " KORV_SHARED_DATA_DIR;
    if (detector_ == nullptr) GTEST_SKIP() << "no detector library in " KORV_BIN_DIR;
    saved_async_ = GlobalConfig::param_asynchronous_write;
    GlobalConfig::param_asynchronous_write = 0;
    srand(3);
  }
  void TearDown() override { GlobalConfig::param_asynchronous_write = saved_async_; }

  // Copies the photo into the temporary folder, loads it and detects its
  // features; the matcher reads them from memory.
  void Load(BasicImage& photo, const std::string& source, const std::string& name, int max_dimension) {
    const std::string copy = dir_.path() + "/" + name;
    {
      std::ifstream in(source, std::ios::binary);
      std::ofstream out(copy, std::ios::binary);
      out << in.rdbuf();
    }
    ASSERT_EQ(photo.LoadImagePathEX(copy.c_str(), 24), 1) << copy;
    photo.index = index_++;
    Points<unsigned char> grey;
    ASSERT_EQ(photo.GetPixelMatrix(grey), 1);
    detector_->SetMaxImageDimension(max_dimension);
    ASSERT_NE(detector_->DetectInPixels(grey.width, grey.height, grey.data, 0x1909, 0x1401), 0);
    const int n = detector_->GetKeypointCount();
    ASSERT_GT(n, 100);
    std::vector<Brinvex::SiftKeypoint> keys(n);
    std::vector<float> unit(size_t(n) * 128);
    detector_->ReadKeypointsAndDescriptors(keys.data(), unit.data());
    photo.ResizeFeatureData(n, 5);
    for (int k = 0; k < n; ++k) {
      float* loc = (*photo.locations)[k];
      loc[0] = keys[k].x;
      loc[1] = keys[k].y;
      loc[2] = 0;
      loc[3] = keys[k].scale;
      loc[4] = keys[k].orientation;
      for (int i = 0; i < 128; ++i) {
        (*photo.descriptors)[k][i] = (unsigned char)std::min(255L, std::lround(512.0f * unit[size_t(k) * 128 + i]));
      }
    }
  }

  static void* library_;
  static Brinvex* detector_;
  TempDir dir_;
  int saved_async_ = 1;
  int index_ = 0;
};

void* PhotoPairTest::library_ = nullptr;
Brinvex* PhotoPairTest::detector_ = nullptr;

TEST_F(PhotoPairTest, NeighbouringPhotosVerifyWithManyInliers) {
  BasicImage a, b;
  Load(a, KORV_SHARED_DATA_DIR "ET/et000.jpg", "et000.jpg", 3200);
  Load(b, KORV_SHARED_DATA_DIR "ET/et001.jpg", "et001.jpg", 3200);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_GT(a.GetFocalLength(), 0);

  TwoViewMatcher m(a, b);
  m.ComputePMatch(0, 2);
  ASSERT_GT(m.NM, 100);
  m.ComputeIMatch();
  EXPECT_GT(m.NF, 4 * kPairInlierNumMin);
  EXPECT_GT(m.NF, m.NM / 2);
  EXPECT_GT(m.NE, m.NF / 2);
  EXPECT_LT(m.GE, GlobalConfig::param_twoview_error_threshold);

  // Both match files hold the pair; the reload gives the same result.
  MatchFile file(b.path, 0);
  TwoViewMatcher loaded(a, b);
  loaded.LoadDefaultIMatch(&file);
  EXPECT_EQ(loaded.NM, m.NM);
  ASSERT_EQ(loaded.NF, m.NF);
  EXPECT_EQ(loaded.NE, m.NE);
  for (int k = 0; k < m.NF; ++k) {
    ASSERT_EQ(loaded.inlier_matches[0][k], m.inlier_matches[0][k]);
    ASSERT_EQ(loaded.inlier_matches[1][k], m.inlier_matches[1][k]);
  }
  loaded.LoadDefaultPMatch();
  ASSERT_EQ(loaded.NM, m.NM);
  for (int k = 0; k < m.NM; ++k) ASSERT_EQ(loaded.putative_matches[1][k], m.putative_matches[1][k]);

  // Guided matching with the pair's own geometry keeps most of the inliers.
  const int before = m.NF;
  m.ComputeGuidedMatch();
  EXPECT_GT(m.NF, before * 3 / 4);
}

TEST_F(PhotoPairTest, PhotosOfDifferentPlacesDoNotVerify) {
  if (!std::ifstream(KORV_SHARED_DATA_DIR "berlin/01.jpg")) GTEST_SKIP() << "no berlin photos";
  BasicImage a, b;
  Load(a, KORV_SHARED_DATA_DIR "ET/et000.jpg", "et000.jpg", 3200);
  // The street photo is detected at a reduced size to keep the test short.
  Load(b, KORV_SHARED_DATA_DIR "berlin/01.jpg", "01.jpg", 800);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  TwoViewMatcher m(a, b);
  m.ComputePMatch(0, 2);
  m.ComputeIMatch();
  EXPECT_LT(m.NF, kPairInlierNumMin);
  EXPECT_LE(m.NF, 0) << m.NF << " of " << m.NM << " matches verified";
}

}  // namespace
