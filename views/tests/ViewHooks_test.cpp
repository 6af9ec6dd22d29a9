// The views' side of the core's hooks: the workspace data lock, its repaint
// request, its attachment to a window, and the detector's private contexts.
#include "views/tests/GlWindowFixture.h"

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalUtil.h"
#include "matching/tests/BindingFixture.h"
#include "views/ViewHooks.h"

namespace {

// Adds the view hooks and sends the task log into log_ on top of the GL window fixture, so that
// tests can read what the workspace logged.
class WorkspaceView : public GlWindowTest {
 protected:
  void SetUp() override {
    GlWindowTest::SetUp();
    // Installed before any test builds a workspace, so the workspace's lock, repaint and attach
    // calls go through the views' side.
    InstallViewHooks();
    GlobalTasks::__LogView.store(&log_);
  }
  void TearDown() override {
    // Cleared so that the global pointer never points at log_ once this fixture is gone.
    GlobalTasks::__LogView.store(nullptr);
    GlWindowTest::TearDown();
  }
  CapturedLog log_;
};

// From glBeginPaint to glEndPaint the window holds its context; a DataLock taken meanwhile on
// another thread must block until glEndPaint.
TEST_F(WorkspaceView, DataLockWaitsWhileAFrameHoldsTheContext) {
  NViewMatcher workspace;
  workspace.SetGLData(win_.get());
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false, acquired = false;
  win_->glBeginPaint();
  std::thread task([&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      started = true;
      changed.notify_all();
    }
    // Blocks here until the main thread calls glEndPaint.
    NViewMatcher::DataLock data(&workspace);
    std::lock_guard<std::mutex> lock(mutex);
    acquired = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Waits until the task thread is about to lock, so the 200 ms below measures the lock wait and
    // not the thread's start-up.
    changed.wait(lock, [&] { return started; });
    // wait_for returns the predicate's value at timeout, so false means the lock was still held
    // back after 200 ms.
    EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return acquired; }))
        << "the workspace changed data in the middle of a frame";
  }
  win_->glEndPaint();
  task.join();
  EXPECT_TRUE(acquired);
  // Detached before the fixture destroys win_.
  workspace.SetGLData(nullptr);
}

// Waits for the next event of `display`; false after korv_test::kWaitSeconds
// without one.
bool NextEvent(Display* display, XEvent* event) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(korv_test::kWaitSeconds);
  while (!XPending(display) && std::chrono::steady_clock::now() < end) {
    // Polling the connection's socket wakes on incoming data or after 100 ms, so XPending is
    // checked again without busy waiting.
    pollfd p = {ConnectionNumber(display), POLLIN, 0};
    poll(&p, 1, 100);
  }
  // The deadline may pass just as an event arrives, so one final check decides.
  if (!XPending(display)) return false;
  XNextEvent(display, event);
  return true;
}

TEST_F(WorkspaceView, RepaintRequestReachesOnlyAWindow) {
  NViewMatcher workspace;
  workspace.SignalPaintScene();  // no context: nothing at all

  // Prepares the display and context but creates no window, so glPaintUpdate has nothing to send
  // to.
  GlPaintWin windowless(18);
  windowless.glPrepareContext(display_, 1, 0);
  ASSERT_NE(windowless.display, nullptr);
  EXPECT_EQ(windowless.glPaintUpdate(), 0);
  workspace.SetGLData(&windowless);
  workspace.SignalPaintScene();
  // Flushes the request so that anything it caused is logged before Take reads the log.
  XSync(display_, False);
  EXPECT_EQ(log_.Take(), "") << "a request went to a window that does not exist";

  // A second connection selects Expose on the window itself and receives the events sent to it.
  Display* reader = XOpenDisplay(DisplayString(display_));
  ASSERT_NE(reader, nullptr);
  XSelectInput(reader, win_->window, ExposureMask);
  // Ensures the selection is in effect on the server before the request is sent.
  XSync(reader, False);
  workspace.SetGLData(win_.get());
  workspace.SignalPaintScene();
  XEvent event;
  bool seen = false;
  std::string others;  // the events that came instead
  while (!seen && NextEvent(reader, &event)) {
    // Only a sent (synthetic) Expose counts, covering the whole 100 x 100 window from the origin
    // with count 0; other events are listed in others.
    seen = event.type == Expose && event.xexpose.send_event && event.xexpose.width == 100 &&
           event.xexpose.height == 100 && event.xexpose.x == 0 && event.xexpose.count == 0;
    if (!seen) others += " " + std::to_string(event.type) + (event.xany.send_event ? " (sent)" : "");
  }
  EXPECT_TRUE(seen) << "waited " << korv_test::kWaitSeconds
                    << " s for a synthetic 100 x 100 Expose of the window; events seen:"
                    << (others.empty() ? " none" : others);
  XCloseDisplay(reader);
  workspace.SetGLData(nullptr);
}

TEST_F(WorkspaceView, AttachingAndResettingTheContext) {
  NViewMatcher workspace;
  // A new workspace already holds at least one record.
  ASSERT_GE(workspace.image_count(), 1);
  workspace.SetGLData(win_.get());
  EXPECT_EQ(workspace.gl_context, win_.get());
  EXPECT_EQ(workspace.visual_param.single_model, 1);
  for (BasicImage* photo : workspace.image_list) EXPECT_EQ(photo->gl_context, win_.get());

  BasicImage* photo = workspace.image_list[0];
  // The three fields sum to 24 before ResetGL and must sum to 0 after it.
  photo->texture = 7;
  photo->thumbnail_texture = 8;
  photo->glyph_list = 9;
  workspace.painted_images = {0};
  workspace.ResetGL();
  EXPECT_EQ(photo->texture + photo->thumbnail_texture + photo->glyph_list, 0);
  EXPECT_TRUE(workspace.painted_images.empty());
  workspace.SetGLData(nullptr);
  // Detaching also clears each photo's context.
  EXPECT_EQ(photo->gl_context, nullptr);
}

// Feature files of two synthetic photos written into `folder`.
std::vector<std::string> DetectInto(const std::string& folder) {
  // Each photo is a checkerboard of grey levels 210 and 30 with 17-row cells, 14 columns wide for
  // k = 0 and 18 wide for k = 1, so the two photos differ.
  std::filesystem::create_directories(folder);
  std::vector<std::string> files;
  for (int k = 0; k < 2; ++k) {
    Points<unsigned char> grey(160, 120);
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 160; ++x) grey.data[y * 160 + x] = ((x / (14 + 4 * k) + y / 17) % 2) ? 210 : 30;
    FeatureData features;
    const std::string photo = folder + "/p" + std::to_string(k) + ".jpg";
    EXPECT_EQ(GlobalUtil::ExtractSIFT(grey, features, photo.c_str()), 1);
    EXPECT_GT(features.count, 0);
    // ExtractSIFT writes its feature file next to the photo's path; the whole file is read as
    // bytes.
    std::ifstream in(folder + "/p" + std::to_string(k) + ".sift", std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

class DetectorContexts : public BindingTest {};

TEST_F(DetectorContexts, PrivateContextsLeaveTheFeatureFilesAsTheyWere) {
  ASSERT_FALSE(korv_test::SharedDisplay().empty());
  const std::string root =
      std::filesystem::temp_directory_path() / ("korv_hooks_" + std::to_string(getpid()));
  const std::vector<std::string> without = DetectInto(root + "/plain");
  // Without the view hooks the detector logs the switch to CUDA.
  EXPECT_NE(Log().find("Switch Brinvex to CUDA"), std::string::npos);

  // Clears the binding state, so the second run starts fresh with the hooks installed.
  ResetBinding();
  InstallViewHooks();
  const std::vector<std::string> with = DetectInto(root + "/gl");
  ASSERT_NE(g_brinvex.detector_context, nullptr);
  EXPECT_EQ(g_brinvex.detector_context->HasGLContext(), 1);
  EXPECT_EQ(Log().find("Switch Brinvex to CUDA"), std::string::npos) << "the detector got a direct context";
  korv_test::PinGLDriver();
  // Removed before the comparisons, so a failing ASSERT below does not leave the folder behind.
  std::filesystem::remove_all(root);

  ASSERT_EQ(with.size(), without.size());
  for (size_t k = 0; k < with.size(); ++k) {
    EXPECT_FALSE(with[k].empty());
    // The files must match byte for byte, whether or not the detector had a private context.
    EXPECT_TRUE(with[k] == without[k]) << "feature file " << k << " differs";
  }
}

}  // namespace
