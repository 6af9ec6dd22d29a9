// A main window on a server of the test's own (windows of tests running side
// by side on one server cover each other, and the screen read back would be
// theirs): the key V turns the sparse view to the current camera's,
// "Randomize Colors" recolours the feature arrows, and Up in the thumbnails
// marks the current model's photos.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/BasicImage.h"
#include "foundation/BitmapRGBI.h"
#include "foundation/GlobalTasks.h"
#include "gui/gtk/LogWindow.h"
#include "gui/logic/KeyMap.h"
#include "gui/window/RegisterGUI.h"
#include "gui/window/tests/support/GtkEvents.h"
#include "views/ViewHooks.h"
#include "views/math/GlyphPalette.h"
#include "views/math/ThumLayout.h"
#include "views/tests/support/ScreenGrab.h"
#include "views/tests/support/XvfbServer.h"

namespace {

using korv_test::RunPending;

// Palette colours are never grey: their saturation is at least 0.6.
bool IsGrey(uint32_t p) { return (p >> 16) == (p & 0xff) && ((p >> 8) & 0xff) == (p & 0xff); }
bool IsRed(uint32_t p) { return (p >> 16) == 0xff && ((p >> 8) & 0xff) < 0x30 && (p & 0xff) < 0x30; }

korv_test::XvfbServer* server = nullptr;

class CameraViewAndColours : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new korv_test::XvfbServer();
    if (!server->ok()) return;
    server->Export();
    korv_test::SharedDisplay();  // XInitThreads
    GlobalTasks::__CreateLogView = LogWindow::Create;
    GlobalTasks::InitLogWindow(nullptr, 1);
    InstallViewHooks();
  }
  void SetUp() override {
    if (GlobalTasks::__LogView.load() == nullptr) GTEST_SKIP() << "no display";
    char pattern[] = "/tmp/korv_camview_XXXXXX";
    folder_ = mkdtemp(pattern);
    window_ = RegisterWin::CreateInstance();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(korv_test::kWaitSeconds);
    while (window_->window_width <= 100 && std::chrono::steady_clock::now() < end) {
      RunPending();
      std::this_thread::yield();
    }
    ASSERT_GT(window_->window_width, 100);
    korv_test::PinGLDriver();
  }
  void TearDown() override {
    if (window_) window_->Close();
    if (!folder_.empty()) {
      unlink((folder_ + "/white.ppm").c_str());
      rmdir(folder_.c_str());
    }
  }
  // One frame drawn on this thread, then what the screen shows.
  korv_test::Grab Frame() {
    RunPending();
    window_->glPaintCurrentView(nullptr);
    XSync(window_->display, False);
    return korv_test::GrabWindow(window_->display, window_->gl_child_window);
  }
  // The point of that colour within a pixel of (x, y).
  static bool ShowsAt(const korv_test::Grab& screen, int x, int y, uint32_t rgb) {
    bool found = false;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) found = found || screen.At(x + dx, y + dy) == rgb;
    return found;
  }

  std::string folder_;
  RegisterWin* window_ = nullptr;
};

TEST_F(CameraViewAndColours, VLooksFromTheCameraColoursChangeAndUpMarksTheModel) {
  NViewMatcher& ws = window_->workspace;
  const std::string photo_path = folder_ + "/white.ppm";
  {
    BitmapRGBI white;
    white.ResizeBitmap(512, 384, 24);
    std::memset(white.pixels, 255, size_t(512) * 384 * 3);
    ASSERT_TRUE(white.SavePPMB(photo_path.c_str()));
  }
  // Photos 0-2 stand in for cameras; photo 3 is a white photo with three
  // long arrows. The model holds cameras 0 and 3; camera 0 sees the world's
  // (y, z, x) as its (x, y, z).
  struct Point {
    double x, y, z;
    uint32_t rgb;
  };
  const Point points[] = {{1, 2, 1, 0xff0000}, {-2, 1, -1, 0x0000ff}};
  {
    NViewMatcher::DataLock lock(&ws);
    for (int k = 0; k < 3; ++k) ws.AddNullImage(("cam" + std::to_string(k)).c_str(), 1000);
  }
  const int real = ws.AddNewImage(photo_path.c_str(), (folder_ + "/white.sift").c_str(), 0);
  ASSERT_EQ(real, 3);
  {
    NViewMatcher::DataLock lock(&ws);
    BasicImage* photo = ws.image_list[real];
    photo->ResizeFeatureData(3, 5);
    for (int k = 0; k < 3; ++k) {
      const float row[5] = {100, 100 + 90.0f * k, 0, 8, 0};  // 48 px to the right
      std::memcpy((*photo->locations)[k], row, sizeof(row));
    }
    NViewMatcher::ModelNV* m = ws.model_list[0];
    m->ResetModelNV();
    m->ReallocateModelNV(ws.image_count(), 4);
    m->AddFrameToModelNV(0, 1);
    m->AddFrameToModelNV(real, 1);
    const double r[3][3] = {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}};
    std::copy(&r[0][0], &r[0][0] + 9, &m->camera_matrices[0].rotation[0][0]);
    for (const Point& p : points) {
      NViewMatcher::NVTrack& track = m->track_list[m->AllocateTrackId()];
      track.state = 3;
      track.position[0] = p.x;
      track.position[1] = p.y;
      track.position[2] = p.z;
      for (int ch = 0; ch < 3; ++ch) track.color[ch] = static_cast<unsigned char>(p.rgb >> (16 - 8 * ch));
    }
    std::fill(m->point_centre, m->point_centre + 3, 0.0);
    m->scene_extent = m->camera_scale = 20;
    ws.visual_param.hilight_mode = 0;
    ws.visual_param.show_3plus_points = 0;
    ws.current_image = 0;
  }

  // The sparse view, reset: a model unit is 50 pixels, y down the screen.
  // From camera 0 the point (x, y, z) is at the camera's (y, z).
  window_->PaintViewSwitch(4, 1);
  korv_test::Grab screen = Frame();
  ASSERT_GT(screen.width, 0);
  const int cx = screen.width / 2, cy = screen.height / 2;
  for (const Point& p : points) {
    EXPECT_TRUE(ShowsAt(screen, int(cx + 50 * p.x), int(cy + 50 * p.y), p.rgb)) << std::hex << p.rgb;
    EXPECT_FALSE(ShowsAt(screen, int(cx + 50 * p.y), int(cy + 50 * p.z), p.rgb)) << std::hex << p.rgb;
  }
  window_->HandleCommandKeyboard('V');
  screen = Frame();
  for (const Point& p : points) {
    EXPECT_TRUE(ShowsAt(screen, int(cx + 50 * p.y), int(cy + 50 * p.z), p.rgb)) << std::hex << p.rgb;
    EXPECT_FALSE(ShowsAt(screen, int(cx + 50 * p.x), int(cy + 50 * p.y), p.rgb)) << std::hex << p.rgb;
  }

  // The photo with its arrows: random palette colours, then plain red, then
  // another palette.
  GlyphPalette& palette = GlyphPalette::Shared();
  while (palette.requests() % 2 == 0) palette.Request();
  ws.SetCurrentImage(real);
  window_->dispatch_state.show_features = 1;
  window_->PaintViewSwitch(0, 1);
  const korv_test::Grab first = Frame();
  std::vector<size_t> arrows;
  for (size_t k = 0; k < first.pixels.size(); ++k) {
    if (!IsGrey(first.pixels[k])) arrows.push_back(k);
  }
  ASSERT_GT(arrows.size(), 60u);
  EXPECT_EQ(std::count_if(first.pixels.begin(), first.pixels.end(), IsRed), 0);
  window_->HandleCommandMisc(33244);
  const korv_test::Grab second = Frame();
  EXPECT_EQ(std::count_if(arrows.begin(), arrows.end(), [&](size_t k) { return IsRed(second.pixels[k]); }),
            long(arrows.size()));
  window_->HandleCommandMisc(33244);
  const korv_test::Grab third = Frame();
  EXPECT_EQ(std::count_if(third.pixels.begin(), third.pixels.end(), IsRed), 0);
  EXPECT_GT(std::count_if(arrows.begin(), arrows.end(), [&](size_t k) { return third.pixels[k] != first.pixels[k]; }),
            0);

  // Up in the thumbnails: an automatic grid of a single model's view marks
  // nothing; all models, or a computed layout, mark cameras 0 and 3.
  auto marked = [&] {
    std::vector<int> photos;
    const ThumLayout layout = window_->register_view.LayoutCopy();
    for (int row = 0; row < layout.rows(); ++row)
      for (int col = 0; col < layout.columns(); ++col)
        if (layout.IsSelected(row, col)) photos.push_back(layout.CellPhoto(row, col)->index);
    std::sort(photos.begin(), photos.end());
    return photos;
  };
  ws.visual_param.single_model = 1;
  window_->PaintViewSwitch(1, 1);
  ASSERT_EQ(window_->register_view.ListKind(), 1);
  window_->HandleCommandKeyboard(kKeyUp);
  EXPECT_TRUE(marked().empty());
  ws.visual_param.single_model = 0;
  window_->PaintViewUpdate(0);  // the grid lists every photo now
  window_->HandleCommandKeyboard(kKeyUp);
  EXPECT_EQ(marked(), (std::vector<int>{0, real}));
  ws.visual_param.single_model = 1;
  window_->SetThumLayout(window_->register_view.LayoutCopy().images, Points<int>(), {}, 1);
  ASSERT_EQ(window_->register_view.ListKind(), 2);
  EXPECT_TRUE(marked().empty());
  window_->HandleCommandKeyboard(kKeyUp);
  EXPECT_EQ(marked(), (std::vector<int>{0, real}));
}

}  // namespace
