// Reconstruction from real photos (realdata): the ET photos are copied into a
// temporary folder, their features come from the detector library of the
// program folder, every pair is matched and verified, and the full run must
// place the cameras with a small error.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Brinvex.h"
#include "engine/LibZerkSolver.h"
#include "engine/NViewMatcher.h"
#include "engine/tests/LogRecorder.h"
#include "engine/tests/ModelInvariant.h"
#include "engine/tests/PhotoFolder.h"
#include "engine/tests/SfmScene.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/RandomDraws.h"
#include "matching/TwoViewMatcher.h"

using korv_test::LogRecorder;
using korv_test::ModelIsConsistent;
using korv_test::PhotoFolder;
using korv_test::SfmScene;
using Model = NViewMatcher::ModelNV;

namespace {

class RealDataReconstruction : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::ifstream(KORV_SHARED_DATA_DIR "ET/et000.jpg")) GTEST_SKIP() << "no ET photos in " KORV_SHARED_DATA_DIR;
    library_ = dlopen(KORV_BIN_DIR "libbrinvex.so", RTLD_NOW);
    if (!library_) GTEST_SKIP() << "no detector library in " KORV_BIN_DIR;
    auto create = reinterpret_cast<CreateNewBrinvexFn>(dlsym(library_, "CreateNewBrinvex"));
    detector_ = create ? create(0) : nullptr;
    if (!detector_) GTEST_SKIP() << "the detector library makes no detector";
    memcpy(saved_path_, GlobalUtil::szWorkPath, sizeof(saved_path_));
    snprintf(GlobalUtil::szWorkPath, sizeof(GlobalUtil::szWorkPath), "%s", KORV_BIN_DIR);
    saved_async_ = GlobalConfig::param_asynchronous_write;
    GlobalConfig::param_asynchronous_write = 0;
    RandomDraws::SeedAll(5);
  }
  void TearDown() override {
    if (detector_) detector_->Destroy();
    if (library_) {
      memcpy(GlobalUtil::szWorkPath, saved_path_, sizeof(saved_path_));
      GlobalConfig::param_asynchronous_write = saved_async_;
    }
  }

  // Detects the features of a photo file and writes its feature file
  // beside it, as the feature step of a batch run leaves it.
  void WriteFeatureFile(const std::string& path) {
    BasicImage photo;
    ASSERT_EQ(photo.LoadImagePathEX(path.c_str(), 24), 1) << path;
    Points<unsigned char> grey;
    ASSERT_EQ(photo.GetPixelMatrix(grey), 1) << path;
    ASSERT_NE(detector_->DetectInPixels(grey.width, grey.height, grey.data, 0x1909, 0x1401), 0);
    const int n = detector_->GetKeypointCount();
    ASSERT_GT(n, 100);
    std::vector<Brinvex::SiftKeypoint> keys(n);
    std::vector<float> unit(size_t(n) * 128);
    detector_->ReadKeypointsAndDescriptors(keys.data(), unit.data());
    FeatureData data;
    data.ResizeFeatureData(n, 5);
    for (int k = 0; k < n; ++k) {
      float* loc = (*data.locations)[k];
      loc[0] = keys[k].x;
      loc[1] = keys[k].y;
      loc[2] = 0;
      loc[3] = keys[k].scale;
      loc[4] = keys[k].orientation;
      for (int i = 0; i < 128; ++i)
        (*data.descriptors)[k][i] = (unsigned char)std::min(255L, std::lround(512.0f * unit[size_t(k) * 128 + i]));
    }
    const std::string sift = path.substr(0, path.size() - 3) + "sift";
    ASSERT_EQ(data.saveSIFTB2(sift.c_str()), 0) << sift;
  }

  void* library_ = nullptr;
  Brinvex* detector_ = nullptr;
  char saved_path_[GlobalUtil::kPathMax];
  int saved_async_ = 1;
};

TEST_F(RealDataReconstruction, EtPhotosGiveOneModelWithSmallErrors) {
  PhotoFolder folder;
  NViewMatcher ws;
  // Pairs are matched and verified here on one thread: records are written
  // at once, so no writer holds a pair's arrays meanwhile.
  GlobalConfig::param_asynchronous_write = 0;
  LibZerkSolver library;
  ws.zrk_library = &library;
  LogRecorder log;
  const int photos = 9;
  std::vector<std::string> paths;
  for (int k = 0; k < photos; ++k) {
    char name[32];
    snprintf(name, sizeof(name), "et%03d.jpg", k);
    paths.push_back(folder.Path(name));
    std::filesystem::copy_file(std::string(KORV_SHARED_DATA_DIR) + "ET/" + name, paths.back());
    WriteFeatureFile(paths.back());
    ASSERT_FALSE(HasFatalFailure());
  }
  ws.AddMultiplePhoto(paths, 0);
  ASSERT_EQ(ws.GetValidImageNum(), photos) << log.text();
  ws.EnsurePairMatrixSize(ws.image_count());
  // Verification and reconstruction draw from a fixed seed, not the clock's:
  // now and then a clock seed starts from a weak pair and the photos split
  // into two models, which is not what this test is about.
  struct FixedSeed {
    FixedSeed() {
      GlobalTasks::__bEnableDeterminism = 1;
      RandomDraws::SeedAll(1);
    }
    ~FixedSeed() { GlobalTasks::__bEnableDeterminism = 0; }
  } fixed_seed;
  for (int k = 0; k < photos; ++k) ASSERT_GT(ws.image_list[k]->count, 100) << log.text();
  int verified = 0;
  for (int j = 1; j < photos; ++j) {
    for (int i = 0; i < j; ++i) {
      TwoViewMatcher*& m = ws.pair_matrix.at(i, j);
      if (!m) m = new TwoViewMatcher(*ws.image_list[i], *ws.image_list[j]);
      m->ComputePMatch(1, 2);
      m->ComputeIMatch();
      verified += m->NF >= ws.param_pair_inlier_num_min;
    }
  }
  ASSERT_GT(verified, photos) << log.text();

  ws.RunFullReconstruction();
  ASSERT_GE(ws.model_list.size(), 1u) << log.text();
  const Model& model = *ws.model_list[0];
  EXPECT_GE(model.camera_count(), 8) << log.text();
  EXPECT_GT(model.GetValidPointCount(3), 200);
  EXPECT_LT(SfmScene::MeanReprojectionError(model), 1.5);
  EXPECT_TRUE(ModelIsConsistent(model));
  EXPECT_TRUE(log.Has("Structure-From-Motion finished, "));
  // The EXIF focal length (5.4 mm on a 5.3 mm wide sensor: about 650 px)
  // holds within a fifth.
  for (int image : model.camera_list) EXPECT_NEAR(model.camera_matrices[image].focal, 650, 130) << image;
}

}  // namespace
