// The photo view drawn on a thread of its own, as the window's paint thread
// draws it, while work on another thread reads and replaces the same photo's
// pixels and features. The painter uploads the pixels to its texture and
// frees them (the feature file holds the colours), so every round of the
// work loads them again. Under ASan a load or a replacement outside the
// photo's locks shows up as a write into freed memory or a read of freed
// features; under TSan as a race.
#include "views/tests/GlWindowFixture.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/NViewMatcher.h"
#include "engine/tests/PhotoFolder.h"
#include "foundation/BasicImage.h"
#include "foundation/FeatureDetectHook.h"
#include "foundation/GlobalTasks.h"
#include "foundation/ProcessServices.h"
#include "gui/TaskThread.h"
#include "gui/logic/TaskWindow.h"
#include "views/PhotoTextures.h"
#include "views/ViewHooks.h"

namespace {

const int kPhotoWidth = 640, kPhotoHeight = 480;
// Frames drawn while one round of the work runs.
const int kFramesPerRound = 4;

// The window the rectangle task is started from: the photo view with two
// points captured.
class PhotoViewWindow : public TaskWindow {
 public:
  explicit PhotoViewWindow(NViewMatcher* workspace) : workspace_(workspace) {}
  int IsCtrlHeld() override { return 0; }
  void SetStatusbarMSG(const char*, int) override {}
  NViewMatcher* Workspace() override { return workspace_; }
  int ViewMode() override { return 0; }
  int CapturedPoints(float corners[2][2]) override {
    corners[0][0] = 100;
    corners[0][1] = 80;
    corners[1][0] = 300;
    corners[1][1] = 200;
    return 2;
  }

 private:
  NViewMatcher* workspace_;
};

// What the detector library was given: the grey image is read whole, so a
// photo freed under it would be seen.
std::atomic<long> described{0};
int DescribeByReading(Points<unsigned char>& grey, FeatureData&, int) {
  long sum = 0;
  for (long k = 0; k < long(grey.width) * grey.height; ++k) sum += grey.data[k];
  if (grey.width == kPhotoWidth && grey.height == kPhotoHeight && sum > 0) ++described;
  return 1;
}

// A detector that finds a new set of features each time, spread over the
// photo.
std::atomic<int> detections{0};
int DetectNewSet(Points<unsigned char>& grey, FeatureData& features, const char*) {
  const int n = 300 + 50 * (detections++ % 4);
  features.ResizeFeatureData(n, 5);
  for (int f = 0; f < n; ++f) {
    float* row = (*features.locations)[f];
    row[0] = float(f * 7 % grey.width) + 0.5f;
    row[1] = float(f * 13 % grey.height) + 0.5f;
    row[2] = 0;
    row[3] = 3;
    row[4] = 0.5f;
  }
  return 1;
}

class PaintWhileTasks : public GlWindowTest {
 protected:
  void SetUp() override {
    GlWindowTest::SetUp();
    if (HasFatalFailure()) return;
    InstallViewHooks();
    GlobalTasks::__bSilent = 1;
    saved_describe_ = FeatureDetectHook::DescribeRECT;
    saved_extract_ = FeatureDetectHook::ExtractSIFT;
    workspace_.reset(new NViewMatcher());
    workspace_->match_records_off = 1;
    workspace_->SetGLData(win_.get());
    const std::string jpg = MakeColouredPhoto("shown");
    const int slot = workspace_->AddNewImage(jpg.c_str(), photos_.Path("shown.sift").c_str(), 0);
    ASSERT_GE(slot, 0);
    workspace_->current_image = slot;
    photo_ = workspace_->image_list[slot];
    ASSERT_EQ(photo_->color_state, 1) << "the colours come from the feature file";
    // At zoom 1 the photo is drawn from its full texture.
    win_->glChangeView(0, 1);
    win_->glSetViewSize(kPhotoWidth, kPhotoHeight);
    win_->glSetZoom(1);
  }
  void TearDown() override {
    StopPainter();
    // Its photos' pictures go with the window's context.
    workspace_.reset();
    FeatureDetectHook::DescribeRECT = saved_describe_;
    FeatureDetectHook::ExtractSIFT = saved_extract_;
    GlobalTasks::__bSilent = 0;
    GlWindowTest::TearDown();
  }

  // A photo with a feature file that holds the features' colours.
  std::string MakeColouredPhoto(const std::string& title) {
    BitmapRGBI bitmap;
    bitmap.ResizeBitmap(kPhotoWidth, kPhotoHeight, 24);
    for (int k = 0; k < kPhotoWidth * kPhotoHeight * 3; ++k) bitmap.pixels[k] = (unsigned char)(k * 7 % 251 + 1);
    const std::string jpg = photos_.Path(title + ".jpg");
    EXPECT_TRUE(bitmap.SaveJPEG(jpg.c_str(), 90));
    FeatureData features;
    features.ResizeFeatureData(200, 5);
    for (int f = 0; f < 200; ++f) {
      float* row = (*features.locations)[f];
      row[0] = float(f * 3) + 0.5f;
      row[1] = float(f * 2) + 0.5f;
      const unsigned char rgb[4] = {200, 100, 50, 0};
      memcpy(&row[2], rgb, 4);
      row[3] = 2;
      row[4] = 0;
    }
    EXPECT_EQ(features.saveSIFTB2(photos_.Path(title + ".sift").c_str()), 0);
    return jpg;
  }

  // The window's paint thread in the photo view with the features shown: it
  // draws the frames asked for, each ending with the workspace's
  // housekeeping, and waits for the next request as the window's does.
  void StartPainter() {
    painter_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(frame_mutex_);
      for (;;) {
        frame_signal_.wait(lock, [this] { return stop_ || drawn_ < wanted_; });
        if (stop_) break;
        lock.unlock();
        Frame([this] {
          photo_gl::glPaintPhotoView(*workspace_, 1, false);
          workspace_->FinishFrame();
        });
        lock.lock();
        ++drawn_;
        frame_signal_.notify_all();
      }
      lock.unlock();
      GetThreadLocalBuffer(nullptr, 0);
    });
  }
  void StopPainter() {
    {
      std::lock_guard<std::mutex> lock(frame_mutex_);
      stop_ = true;
    }
    frame_signal_.notify_all();
    if (painter_.joinable()) painter_.join();
  }
  // Asks for frames that the painter draws while the work goes on.
  void RequestFrames(int n) {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    wanted_ += n;
    frame_signal_.notify_all();
  }
  // Returns once every frame asked for is drawn: the last one uploaded what
  // the work left.
  void AwaitFrames() {
    std::unique_lock<std::mutex> lock(frame_mutex_);
    frame_signal_.wait(lock, [this] { return drawn_ >= wanted_; });
  }

  korv_test::PhotoFolder photos_;
  std::unique_ptr<NViewMatcher> workspace_;
  BasicImage* photo_ = nullptr;
  std::thread painter_;
  std::mutex frame_mutex_;
  std::condition_variable frame_signal_;
  bool stop_ = false;
  int wanted_ = 0, drawn_ = 0;
  int (*saved_describe_)(Points<unsigned char>&, FeatureData&, int) = nullptr;
  int (*saved_extract_)(Points<unsigned char>&, FeatureData&, const char*) = nullptr;
};

TEST_F(PaintWhileTasks, RectangleTaskLoadsThePixelsThePhotoViewUploadsAndFrees) {
  FeatureDetectHook::DescribeRECT = DescribeByReading;
  described = 0;
  PhotoViewWindow window(workspace_.get());
  const int rounds = 100;
  StartPainter();
  for (int k = 0; k < rounds; ++k) {
    RequestFrames(kFramesPerRound);
    EXPECT_EQ(TaskThread::TaskBody(CollectTaskStart(33393, &window)), kTaskSucceeded);
    AwaitFrames();
  }
  StopPainter();
  EXPECT_EQ(described.load(), rounds) << "every round described the rectangle on the whole photo";
}

// "Extract SIFT" of the shown photo runs on the GUI thread while the paint
// thread draws the photo's feature glyphs.
TEST_F(PaintWhileTasks, FeatureDetectionReplacesTheFeaturesThePhotoViewDraws) {
  FeatureDetectHook::ExtractSIFT = DetectNewSet;
  detections = 0;
  const int rounds = 40;
  StartPainter();
  for (int k = 0; k < rounds; ++k) {
    RequestFrames(kFramesPerRound);
    photo_->SetSIFT();
    AwaitFrames();
  }
  StopPainter();
  EXPECT_EQ(detections.load(), rounds);
  EXPECT_EQ(photo_->count, 300 + 50 * ((rounds - 1) % 4));
}

// Adding a model file adds its cameras' photos while the paint thread draws
// the photo view: the list of photos may move only under the view's lock.
TEST_F(PaintWhileTasks, AModelFileAddsPhotosWhileThePhotoViewPaints) {
  const int rounds = 20, cameras = 8;
  const int before = workspace_->image_count();
  StartPainter();
  for (int k = 0; k < rounds; ++k) {
    const std::string path = photos_.Path("m" + std::to_string(k) + ".nvm");
    {
      std::ofstream file(path);
      file << "NVM_V3\n\n" << cameras << "\n";
      for (int c = 0; c < cameras; ++c) file << "r" << k << "c" << c << ".jpg 500 1 0 0 0 " << c << " 0 0 0 0\n";
      file << "\n0\n\n0\n";
    }
    RequestFrames(kFramesPerRound);
    workspace_->AddNVMatch(path.c_str());
    AwaitFrames();
  }
  StopPainter();
  EXPECT_EQ(workspace_->image_count(), before + rounds * cameras);
}

}  // namespace
