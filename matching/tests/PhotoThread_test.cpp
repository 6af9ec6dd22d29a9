// The photo pool: undistorted photos with both radial models, plain copies,
// scaled output, match-record loading on workers and in the caller, and the
// user break.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/PhotoFolder.h"
#include "foundation/BasicImage.h"
#include "foundation/BitmapRGBI.h"
#include "foundation/GlobalTasks.h"
#include "geometry/VisionUtil.h"
#include "matching/PhotoThread.h"
#include "matching/TwoViewMatcher.h"
#include "matching/tests/PoolLog.h"

using korv_test::PhotoFolder;
using pool_test::PoolLog;

namespace {

const int kW = 200, kH = 150;

// Gives the whole file byte for byte. A file that cannot be opened gives an empty string, so two
// missing files compare equal.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Nonzero when stat succeeds, that is, when the path exists.
int Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class UndistortTest : public ::testing::Test {
 protected:
  // A photo whose red and green channels give each pixel's own x and y, so
  // the output tells where it was sampled.
  std::string MakeGradient(const char* name) {
    BitmapRGBI b;
    b.ResizeBitmap(kW, kH, 24);
    for (int i = 0; i < kH; ++i) {
      for (int j = 0; j < kW; ++j) {
        unsigned char* p = b.pixels + 3 * (i * kW + j);
        // The pixel centre j + 0.5 is scaled to 0..255: j = 0 gives lround(0.6375) = 1, and j =
        // 199 gives lround(254.36) = 254.
        p[0] = (unsigned char)std::lround(255.0 * (j + 0.5) / kW);
        p[1] = (unsigned char)std::lround(255.0 * (i + 0.5) / kH);
        p[2] = 128;
      }
    }
    const std::string path = folder_.Path(name);
    // The last three letters choose the encoder: "ppm" is written raw, and anything else is
    // written as JPEG at quality 95.
    const std::string ext = path.substr(path.size() - 3);
    EXPECT_TRUE(ext == "ppm" ? b.SavePPMB(path.c_str()) : b.SaveJPEG(path.c_str(), 95));
    return path;
  }
  void Load(BasicImage& photo, const std::string& path) { ASSERT_TRUE(photo.LoadImagePathEX(path.c_str(), 0)); }

  // Where output pixel (j, i) was sampled, from its colour.
  static void SampledAt(const BitmapRGBI& out, int j, int i, double& x, double& y) {
    // Reverses the encoding: value v maps back to v/255 * kW. For example, 1 gives 0.78 for column
    // 0, whose centre is 0.5.
    const unsigned char* p = out.pixels + 3 * (i * out.width + j);
    x = p[0] / 255.0 * kW;
    y = p[1] / 255.0 * kH;
  }

  PhotoFolder folder_;
};

TEST_F(UndistortTest, UndistortedJpgIsCopiedOthersAreWrittenAgain) {
  const std::string jpg = MakeGradient("a.jpg");
  BasicImage photo;
  Load(photo, jpg);
  // With k = 0, a lowercase .jpg source and a bound of 0, the output is expected to be the
  // source's exact bytes.
  ASSERT_TRUE(PhotoThread::UndistortPhoto(&photo, 0, 0, folder_.Path("copy.jpg").c_str(), 0));
  EXPECT_EQ(ReadAll(folder_.Path("copy.jpg")), ReadAll(jpg));
  ASSERT_TRUE(PhotoThread::UndistortPhoto(&photo, 0, 0, folder_.Path("copy2.jpg").c_str(), kW));
  EXPECT_EQ(ReadAll(folder_.Path("copy2.jpg")), ReadAll(jpg)) << "a bound at the size is no bound";

  // Capitals are not "jpg": decoded and written again, at full size.
  ASSERT_EQ(std::rename(jpg.c_str(), folder_.Path("b.JPG").c_str()), 0);
  BasicImage capital;
  Load(capital, folder_.Path("b.JPG"));
  ASSERT_TRUE(PhotoThread::UndistortPhoto(&capital, 0, 0, folder_.Path("b_out.jpg").c_str(), 0));
  EXPECT_NE(ReadAll(folder_.Path("b_out.jpg")), ReadAll(folder_.Path("b.JPG")));
  BitmapRGBI out;
  ASSERT_TRUE(out.OpenJPEG(folder_.Path("b_out.jpg").c_str(), 24));
  EXPECT_EQ(out.width, kW);
  EXPECT_EQ(out.height, kH);
  EXPECT_EQ(capital.pixels, nullptr) << "the pixels are released afterwards";
  EXPECT_EQ(capital.pinned, 0);

  // Half the larger side: a half-size photo resampled at pixel centres.
  BasicImage again;
  Load(again, folder_.Path("b.JPG"));
  // A bound of kW / 2 = 100 on the larger side scales 200 x 150 down to 100 x 75.
  ASSERT_TRUE(PhotoThread::UndistortPhoto(&again, 0, 0, folder_.Path("half.jpg").c_str(), kW / 2));
  ASSERT_TRUE(out.OpenJPEG(folder_.Path("half.jpg").c_str(), 24));
  ASSERT_EQ(out.width, kW / 2);
  ASSERT_EQ(out.height, kH / 2);
  for (int i = 5; i < kH / 2; i += 17) {
    for (int j = 5; j < kW / 2; j += 23) {
      double x, y;
      SampledAt(out, j, i, x, y);
      // The centre j + 0.5 of a half-size pixel lies at 2(j + 0.5) = 2j + 1 in the source. The 2
      // px tolerance absorbs colour quantisation and JPEG loss.
      EXPECT_NEAR(x, 2 * j + 1.0, 2.0);
      EXPECT_NEAR(y, 2 * i + 1.0, 2.0);
    }
  }

  // Placeholders and virtual photos are skipped.
  BasicImage none;
  // A default BasicImage has no photo loaded, so the call is expected to fail without creating the
  // output file.
  EXPECT_FALSE(PhotoThread::UndistortPhoto(&none, 0, 0, folder_.Path("none.jpg").c_str(), 0));
  EXPECT_FALSE(Exists(folder_.Path("none.jpg")));
}

TEST_F(UndistortTest, ForwardAndInverseRadialModels) {
  const std::string ppm = MakeGradient("g.ppm");
  BasicImage photo;
  Load(photo, ppm);
  // At r = 100 px, k r² = 0.1. The forward model samples at r = 110, and the inverse model samples
  // near 92.2, so the two differ clearly from each other and from no correction.
  const double k = 1e-5;
  const double cx = kW / 2.0, cy = kH / 2.0;
  BitmapRGBI out;
  for (int forward = 0; forward < 2; ++forward) {
    SCOPED_TRACE(forward ? "forward" : "inverse");
    const std::string path = folder_.Path(forward ? "f.jpg" : "i.jpg");
    // The third argument picks the model: 1 is forward, 0 is inverse.
    ASSERT_TRUE(PhotoThread::UndistortPhoto(&photo, k, forward, path.c_str(), 0));
    ASSERT_TRUE(out.OpenJPEG(path.c_str(), 24));
    ASSERT_EQ(out.width, kW);
    int checked = 0;
    for (int i = 3; i < kH; i += 11) {
      for (int j = 3; j < kW; j += 13) {
        // Offsets from the photo centre, measured at pixel centres, as in MakeGradient.
        const double x = j + 0.5 - cx, y = i + 0.5 - cy, r = std::hypot(x, y);
        double sx, sy;
        SampledAt(out, j, i, sx, sy);
        // Expected source point, from the model's definition.
        double ex, ey;
        if (forward) {
          ex = cx + x * (1 + k * r * r);
          ey = cy + y * (1 + k * r * r);
        } else {
          // The source radius d solves d + k d^3 = r.
          double d = r;
          // Fixed-point iteration d = r / (1 + k d²). For r = 100 it settles near 92.2, since 92.2
          // + 1e-5 · 92.2³ ≈ 100.
          for (int it = 0; it < 50; ++it) d = r / (1 + k * d * d);
          ex = cx + (r > 0 ? x * d / r : 0);
          ey = cy + (r > 0 ? y * d / r : 0);
        }
        // Source points within 2 px of the border are skipped, because the colour code only spans
        // about 0.8..199.2 in x and 0.6..149.4 in y, so positions outside cannot be read back.
        if (ex < 2 || ex > kW - 2 || ey < 2 || ey > kH - 2) continue;
        // The colour code and the JPEG output blur positions by up to 2 px;
        // the models differ from each other and from none by up to 10.
        EXPECT_NEAR(sx, ex, 2.5) << j << "," << i;
        EXPECT_NEAR(sy, ey, 2.5) << j << "," << i;
        ++checked;
      }
    }
    // The grid has 14 x 16 = 224 points. This check guards against the border filter skipping
    // nearly all of them.
    EXPECT_GT(checked, 100);
  }
  EXPECT_EQ(photo.pixels, nullptr);
}

TEST(PhotoPoolTest, WorkersUndistortEveryPhotoAndABreakDropsTheQueue) {
  PhotoFolder folder;
  std::vector<std::unique_ptr<BasicImage>> photos;
  for (int k = 0; k < 6; ++k) {
    photos.emplace_back(new BasicImage());
    const std::string jpg = folder.MakePhoto("p" + std::to_string(k), 4);
    ASSERT_TRUE(photos[k]->LoadImagePathEX(jpg.c_str(), 0));
  }
  PoolLog log;
  {
    // Three workers. The pool ends with this scope, and the checks after it expect all six files
    // written by then.
    PhotoThread pool(3);
    for (int k = 0; k < 6; ++k) {
      // k % 2 alternates between the inverse and forward models across the six jobs.
      pool.UndistortPhotoMT(photos[k].get(), 1e-4, k % 2, folder.Path("u" + std::to_string(k) + ".jpg").c_str(), 0);
    }
  }
  EXPECT_EQ(log.Count("NOTE: using 3 threads...\r\n"), 1);
  for (int k = 0; k < 6; ++k) {
    EXPECT_TRUE(Exists(folder.Path("u" + std::to_string(k) + ".jpg"))) << k;
    // Each photo's log line appears exactly once, so no job ran twice or was lost.
    EXPECT_EQ(log.Count("p" + std::to_string(k) + " -> u" + std::to_string(k) + ".jpg, "), 1) << log.Text();
  }
  EXPECT_EQ(log.Count("#03:"), 0) << "workers are numbered from 0";

  // The terminate flag is global and is set before anything is queued. None of the six queued jobs
  // is then expected to leave a file.
  GlobalTasks::__TerminateFlag = 1;
  {
    PhotoThread pool(2);
    for (int k = 0; k < 6; ++k) {
      pool.UndistortPhotoMT(photos[k].get(), 1e-4, 0, folder.Path("b" + std::to_string(k) + ".jpg").c_str(), 0);
    }
  }
  // Cleared at once, because the flag is shared by every later test in the process.
  GlobalTasks::__TerminateFlag = 0;
  for (int k = 0; k < 6; ++k) EXPECT_FALSE(Exists(folder.Path("b" + std::to_string(k) + ".jpg"))) << k;
}

TEST(PhotoPoolTest, MatchRecordsLoadOnWorkersOrAtOnceInTheCaller) {
  PhotoFolder folder;
  NViewMatcher ws;
  const int n = 5;
  // Set only while the photos are added, and cleared before the records below are saved and
  // loaded.
  ws.match_records_off = 1;
  for (int k = 0; k < n; ++k) {
    const std::string jpg = folder.MakePhoto("p" + std::to_string(k), 30);
    ws.AddNewImage(jpg.c_str(), (jpg.substr(0, jpg.size() - 3) + "sift").c_str(), 1);
  }
  ws.match_records_off = 0;
  ASSERT_EQ(ws.image_count(), n);
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      TwoViewMatcher m(*ws.image_list[i], *ws.image_list[j]);
      int pairs[20][2];
      // Feature k of photo i is paired with feature (k + i + j) mod 30 of photo j, since each
      // photo was made with 30 features.
      for (int k = 0; k < 20; ++k) pairs[k][0] = k, pairs[k][1] = (k + i + j) % 30;
      m.SetMatch(10 + i + j, pairs, 10 + i + j, pairs);
      m.SaveDefaultPMatch(1);
      m.SaveDefaultIMatch(1);
    }
  }

  PoolLog log;
  {
    // A pool of one runs the job at once in the calling thread, which is why the matcher is ready
    // before the scope ends and nothing is logged.
    PhotoThread inline_pool(1);
    // Slot 0 with no selection loads the pair (0, 3) among others.
    inline_pool.LoadMatchRecords(&ws, 0, nullptr);
    ASSERT_NE(ws.GetMatcher(0, 3), nullptr) << "run at once, before the pool ends";
    EXPECT_EQ(ws.GetMatcher(0, 3)->NF, 13);
  }
  EXPECT_EQ(log.Text(), "");

  // A zeroed selection has each photo load only its pairs with lower
  // slots, so no pair is loaded by two workers at once.
  std::vector<int> selection(n, 0);
  {
    PhotoThread pool(3);
    // Slot 0 is not queued, as it has no lower slots. Each pair (i, j) is then loaded only by the
    // job for j.
    for (int k = 1; k < n; ++k) pool.LoadMatchRecords(&ws, k, selection.data());
  }
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      ASSERT_NE(ws.GetMatcher(i, j), nullptr) << i << " " << j;
      EXPECT_EQ(ws.GetMatcher(i, j)->NF, 10 + i + j);
    }
  }
}

}  // namespace
