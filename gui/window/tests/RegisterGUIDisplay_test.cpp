// The main window's view on a private X server: the paint thread, the event
// filter, titles, captures, and a close while everything runs.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/BasicImage.h"
#include "foundation/BitmapRGBI.h"
#include "foundation/BitmapUtil.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "gui/TaskThread.h"
#include "gui/gtk/LogWindow.h"
#include "gui/logic/Console.h"
#include "gui/window/RegisterGUI.h"
#include "gui/window/tests/support/GtkEvents.h"
#include "matching/TwoViewMatcher.h"
#include "views/ViewHooks.h"
#include "views/math/DrawSink.h"
#include "views/math/GlTransform.h"
#include "views/math/ThumLayout.h"
#include "views/tests/support/ScreenGrab.h"
#include "views/tests/support/ViewPixels.h"
#include "views/tests/support/XvfbServer.h"

namespace {

korv_test::XvfbServer* server = nullptr;

using korv_test::RunPending;

// Runs the main loop until `done` holds; false after korv_test::kWaitSeconds.
template <class F>
bool LoopUntil(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(korv_test::kWaitSeconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (gtk_events_pending()) {
      gtk_main_iteration();
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

// A painter that fills a rectangle of the content in black and counts its
// frames.
struct TestPainter {
  std::atomic<int> frames{0};
  std::atomic<int> marker_seen{0};
  std::atomic<int> marker{0};
  std::atomic<bool> request_left{false};  // a repaint was asked for since this frame's wake-up
  std::atomic<bool> draw{true};
  std::atomic<bool> log_frames{false};
  void operator()(DrawSink& sink, const PaintRequest& request) {
    const GlPaintWin* view = request.workspace ? dynamic_cast<GlPaintWin*>(request.workspace->gl_context) : nullptr;
    request_left = view && view->repaint_state != 0;
    marker_seen = marker.load();
    ++frames;
    if (log_frames) GlobalTasks::GlobalPrintFormated("9 %d\r\n", frames.load());
    if (!draw) return;
    sink.Color3ub(0, 0, 0);
    sink.Begin(DrawSink::kQuads);
    sink.Vertex2d(-40, -20);
    sink.Vertex2d(40, -20);
    sink.Vertex2d(40, 20);
    sink.Vertex2d(-40, 20);
    sink.End();
  }
};

// The capture region as the log tells it ("Image region WxH at (x, y)").
bool LoggedRegion(CaptureRegion* r) {
  RunPending();
  LogWindow* log = static_cast<LogWindow*>(GlobalTasks::__LogView.load());
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(log->buffer(), &start, &end);
  gchar* text = gtk_text_buffer_get_text(log->buffer(), &start, &end, FALSE);
  const std::string logged(text);
  g_free(text);
  const size_t at = logged.rfind("Image region ");
  return at != std::string::npos &&
         sscanf(logged.c_str() + at, "Image region %dx%d at (%d, %d)", &r->width, &r->height, &r->x, &r->y) == 4;
}

// Pixels of a capture (BGR rows padded to 4 bytes, counted from the
// bottom) that differ from the screen at the region.
int CaptureDifferences(BitmapRGBI& bitmap, const CaptureRegion& r, const korv_test::Grab& screen) {
  BitmapRGBI rgb;
  BitmapUtil::CopyBitmapFromA4F(rgb, bitmap);
  return korv_test::CaptureDifferences(rgb, r.x, r.y, screen);
}

class RegisterGUIDisplay : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new korv_test::XvfbServer();
    if (!server->ok()) return;
    server->Export();
    GlobalTasks::__CreateLogView = LogWindow::Create;
    GlobalTasks::InitLogWindow(nullptr, 1);
    InstallViewHooks();
  }
  void SetUp() override {
    if (!server->ok() || GlobalTasks::__LogView.load() == nullptr) GTEST_SKIP() << "no X server";
    window_ = RegisterWin::CreateInstance();
    window_->painters().Set(15, [this](DrawSink& sink, const PaintRequest& r) { painter_(sink, r); });
    window_->PaintViewSwitch(15, 1);
    display_ = window_->display;
    ASSERT_TRUE(LoopUntil([&] { return window_->window_width > 100 && painter_.frames > 0; }));
    korv_test::PinGLDriver();
  }
  void TearDown() override {
    if (window_) window_->Close();
  }
  // Waits for the paint thread's next frame, then draws one on this
  // thread: once it returns, the screen shows it.
  void WaitForFrame() {
    const int marker = ++painter_.marker;
    window_->glSignalRePaint();
    ASSERT_TRUE(LoopUntil([&] { return painter_.marker_seen == marker; }));
    window_->glPaintCurrentView(nullptr);
    XSync(display_, False);
  }
  korv_test::Grab Screen() { return korv_test::GrabWindow(display_, window_->gl_child_window); }
  std::string Title() { return korv_test::FetchName(display_, GDK_WINDOW_XID(gtk_widget_get_window(window_->main_window))); }

  RegisterWin* window_ = nullptr;
  Display* display_ = nullptr;
  TestPainter painter_;
};

// Until the server has nothing more for the view and no frame is asked
// for or being drawn; a failure after korv_test::kWaitSeconds.
void Settle(RegisterWin* window) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(korv_test::kWaitSeconds);
  for (int rounds = 1;; ++rounds) {
    XSync(window->display, False);
    RunPending();
    std::lock_guard<std::recursive_mutex> lock(window->mutex);
    const int state = window->repaint_state;
    const bool pending = gtk_events_pending();
    if (state == 0 && !pending) return;
    ASSERT_LT(std::chrono::steady_clock::now(), end)
        << "waited " << korv_test::kWaitSeconds << " s (" << rounds
        << " rounds) for the view to settle (no repaint asked for, no event pending); last saw repaint_state "
        << state << (pending ? " with events pending" : " and no event pending");
  }
}

// Settle, for a test that counts frames: the paint thread waits and no
// frame will follow. A check made between frames cannot tell a waiting
// thread from one that has just taken its wake-up and wants the context
// lock, so a frame of `painter`'s is asked for and awaited without running
// the main loop (nothing signals meanwhile), and its own check decides: no
// request was left behind it, and no event came since.
void SettleFrames(RegisterWin* window, TestPainter& painter) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(korv_test::kWaitSeconds);
  for (int rounds = 1;; ++rounds) {
    ASSERT_NO_FATAL_FAILURE(Settle(window));
    const int marker = ++painter.marker;
    window->glSignalRePaint();
    while (painter.marker_seen != marker) {
      ASSERT_LT(std::chrono::steady_clock::now(), end)
          << "waited " << korv_test::kWaitSeconds << " s for the frame of marker " << marker << "; last saw marker "
          << painter.marker_seen << " after " << painter.frames << " frames";
      std::this_thread::yield();
    }
    { std::lock_guard<std::recursive_mutex> frame_ended(window->mutex); }
    XSync(window->display, False);
    const bool left = painter.request_left, pending = gtk_events_pending();
    if (!left && !pending) return;
    ASSERT_LT(std::chrono::steady_clock::now(), end)
        << "waited " << korv_test::kWaitSeconds << " s (" << rounds
        << " rounds) for a frame with no repaint asked for behind it and no event since; last saw "
        << (left ? "a request left behind the frame" : "no request left") << (pending ? ", events pending" : "");
  }
}

TEST_F(RegisterGUIDisplay, ExposesWakeThePaintThread) {
  // One Expose, one frame, and nothing left to draw afterwards: that frame
  // saw no request behind it, and no event came since.
  ASSERT_NO_FATAL_FAILURE(SettleFrames(window_, painter_));
  int before = painter_.frames;
  window_->glPaintUpdate();
  ASSERT_TRUE(LoopUntil([&] { return painter_.frames == before + 1; }));
  { std::lock_guard<std::recursive_mutex> frame_ended(window_->mutex); }
  XSync(display_, False);
  EXPECT_FALSE(painter_.request_left);
  EXPECT_FALSE(gtk_events_pending());
  EXPECT_EQ(painter_.frames, before + 1);

  // 200 Exposes: at least one frame, and one drawn after the last of them.
  before = painter_.frames;
  for (int i = 0; i < 200; ++i) window_->glPaintUpdate();
  XSync(display_, False);
  const int marker = ++painter_.marker;
  ASSERT_TRUE(LoopUntil([&] { return painter_.marker_seen == marker && window_->repaint_state == 0; }));
  EXPECT_GE(painter_.frames, before + 1);
  EXPECT_LE(painter_.frames, before + 200);
}

TEST_F(RegisterGUIDisplay, GlChildFollowsTheDrawingAreaAndTitlesFollowTheMode) {
  GtkAllocation area;
  gtk_widget_get_allocation(window_->drawing_area, &area);
  EXPECT_EQ(window_->window_width, area.width);
  EXPECT_EQ(window_->window_height, area.height);
  gtk_window_resize(GTK_WINDOW(window_->main_window), 500, 420);
  ASSERT_TRUE(LoopUntil([&] {
    gtk_widget_get_allocation(window_->drawing_area, &area);
    return area.width == 500 && window_->window_width == 500 && window_->window_height == area.height;
  }));
  struct Case {
    int mode;
    const char* title;
  };
  const Case cases[] = {{6, "Korvantis - Match Matrix"}, {4, "Korvantis - [Sparse Reconstruction] - [0] - []"},
                        {8, "Korvantis - []"}, {14, "Photo Selected"}, {15, "Repetition Analysis"}};
  for (const Case& c : cases) {
    window_->PaintViewSwitch(c.mode, 0);
    XSync(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), False);
    EXPECT_EQ(Title(), c.title);
    EXPECT_EQ(window_->current_view, c.mode);
  }
  // The wheel over the main window zooms the current view.
  const double zoom = window_->CurrentView().zoom;
  GdkEvent* scroll = gdk_event_new(GDK_SCROLL);
  scroll->scroll.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_->main_window)));
  scroll->scroll.direction = GDK_SCROLL_UP;
  gtk_main_do_event(scroll);
  gdk_event_free(scroll);
  EXPECT_NE(window_->CurrentView().zoom, zoom);

  // Sparse and dense views share their orientation, each its point size.
  window_->PaintViewSwitch(4, 0);
  window_->views[4].zoom = 3;
  window_->views[4].point_size = 2;
  window_->views[5].point_size = 7;
  window_->PaintViewSwitch(5, 0);
  EXPECT_EQ(window_->views[5].zoom, 3);
  EXPECT_EQ(window_->views[5].point_size, 7);
  EXPECT_EQ(window_->views[5].is_2d, 0);
}

// 2D/3D in the recognition views goes to the 2D one and clears its text;
// the project export shows the pair view stacked, keeping its place.
TEST_F(RegisterGUIDisplay, SwitchInTheRecognitionViewsAndTheStackedPairView) {
  for (int mode : {12, 13}) {
    SCOPED_TRACE(mode);
    window_->PaintViewSwitch(mode, 0);
    window_->register_view.SetScreenText("#1 match", -1, 0, 1);
    window_->HandleCommandAll(33077);
    EXPECT_EQ(window_->current_view, 13);
    EXPECT_EQ(window_->CurrentView().is_2d, 1);
    EXPECT_EQ(window_->register_view.ScreenText(), "");
    XSync(display_, False);
    EXPECT_EQ(Title(), "Recognition");
  }

  window_->PaintViewSwitch(4, 0);
  window_->workspace.visual_param.horizontal_layout = 1;
  window_->views[2].zoom = 3;
  window_->OnExportProjectRep(1, 1);
  EXPECT_EQ(window_->current_view, 2);
  EXPECT_EQ(window_->workspace.visual_param.horizontal_layout, 0);
  EXPECT_EQ(window_->views[2].zoom, 3);
}

// The depth model asks for its file, starts its task (which has no work)
// and shows view mode 7; the VIP export, the extraction and the thumbnail
// viewer are not there and change nothing.
TEST_F(RegisterGUIDisplay, DepthModelShowsModeSevenAndTheVipOperationsDoNothing) {
  ScriptedDialogs dialogs;
  window_->SetDialogs(&dialogs);
  window_->OnFile3DModel();  // cancelled
  EXPECT_EQ(window_->current_view, 15);
  EXPECT_FALSE(window_->TaskRunning());

  dialogs.answers = {"/tmp/scene.3dm"};
  window_->OnFile3DModel();
  EXPECT_EQ(dialogs.asked, (std::vector<std::string>{"Open a Depth Model configuration file",
                                                     "Open a Depth Model configuration file"}));
  EXPECT_STREQ(window_->file_open.file_name, "/tmp/scene.3dm");
  EXPECT_EQ(window_->current_view, 7);
  ASSERT_TRUE(LoopUntil([&] { return !window_->TaskRunning(); }));
  EXPECT_EQ(GlobalTasks::GlobalTestNewTask(), 1);
  XSync(display_, False);
  EXPECT_EQ(Title(), "Korvantis - []");

  const int images = window_->workspace.image_count();
  window_->OnExportVIP(1);
  ExtractVIP();
  EXPECT_EQ(window_->GetThumbnailViewer(1), nullptr);
  EXPECT_EQ(window_->current_view, 7);
  EXPECT_EQ(window_->dispatch_state.view_mode, 7);
  EXPECT_EQ(window_->workspace.image_count(), images);
  EXPECT_FALSE(window_->TaskRunning());
  window_->SetDialogs(nullptr);
}

// A tool that names the model file, on a workspace never saved: the save
// asked for first runs as a task, and the tool runs on the file it wrote.
TEST_F(RegisterGUIDisplay, ExternalToolRunsOnTheModelOnceItsSaveHasWrittenIt) {
  char pattern[] = "/tmp/korv_toolsave_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  // A model added to the workspace leaves it without a model file.
  std::ofstream(folder + "/added.nvm") << "NVM_V3\n\n2\na.jpg 500 1 0 0 0 0 0 0 0 0\nb.jpg 500 1 0 0 0 1 0 0 0 0\n\n"
                                          "1\n0 0 5 255 0 0 2 0 0 10 20 1 0 -90 20\n\n0\n";
  ScriptedDialogs dialogs;
  dialogs.answers = {folder + "/added.nvm", "touch %s.ran", folder + "/m"};
  window_->SetDialogs(&dialogs);
  window_->HandleCommandAll(33202);
  ASSERT_TRUE(LoopUntil([&] { return !window_->TaskRunning(); }));
  ASSERT_TRUE(window_->workspace.nvm_path.empty());
  window_->HandleCommandAll(33536);
  EXPECT_TRUE(LoopUntil([&] { return std::filesystem::exists(folder + "/m.ran"); }));
  EXPECT_TRUE(std::filesystem::exists(folder + "/m.nvm"));
  EXPECT_EQ(dialogs.asked, (std::vector<std::string>{"Open NView Match or Image List", "Select the external tool to run",
                                                     "Save NView Match"}));
  ASSERT_TRUE(LoopUntil([&] { return !window_->TaskRunning(); }));
  window_->SetDialogs(nullptr);
  std::filesystem::remove_all(folder);
}

// The log window, detached and moved away, is docked beside the main
// window again when a model load shows it.
TEST_F(RegisterGUIDisplay, ModelLoadDocksTheDetachedLogWindowAgain) {
  char pattern[] = "/tmp/korv_logdock_XXXXXX";
  const std::string path = std::string(mkdtemp(pattern)) + "/m.nvm";
  std::ofstream(path) << "NVM_V3\n\n2\na.jpg 500 1 0 0 0 0 0 0 0 0\nb.jpg 500 1 0 0 0 1 0 0 0 0\n\n"
                         "1\n0 0 5 255 0 0 2 0 0 10 20 1 0 -90 20\n\n0\n";
  LogWindow* log = static_cast<LogWindow*>(GlobalTasks::__LogView.load());
  GlobalTasks::ShowLogWindow(1);
  window_->DetachLogWindow();
  ASSERT_EQ(GlobalTasks::__bShowLogWindow, 2);
  gtk_window_move(GTK_WINDOW(log->dialog()), 3, 4);
  GlobalTasks::MoveLogWindow(window_->main_window, window_->log_window_offset, false);  // stays put
  RunPending();

  ScriptedDialogs dialogs;
  dialogs.answers = {path};
  window_->SetDialogs(&dialogs);
  window_->HandleCommandAll(33045);
  ASSERT_TRUE(LoopUntil([&] { return !window_->TaskRunning(); }));
  RunPending();
  EXPECT_EQ(window_->workspace.image_count(), 2);
  EXPECT_EQ(GlobalTasks::__bShowLogWindow, 1);
  EXPECT_TRUE(gtk_widget_get_visible(log->dialog()));
  XSync(display_, False);
  GdkRectangle frame;
  gdk_window_get_frame_extents(gtk_widget_get_window(window_->main_window), &frame);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(log->dialog()), &x, &y);
  EXPECT_EQ(x, LogWindow::DockedLeft(frame.x, frame.width, window_->log_window_offset,
                                     gdk_screen_get_width(gtk_widget_get_screen(window_->main_window))));
  EXPECT_EQ(y, frame.y);
  window_->SetDialogs(nullptr);
  unlink(path.c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());
}

// A dialog whose nested main loop brings the window's close.
class ClosingDialogs : public IDialogs {
 public:
  explicit ClosingDialogs(RegisterWin* window) : window_(window) {}
  int GetTextInput(GtkWidget*, const char*, const char*, std::string*) override {
    std::thread other([this] {
      lock_free = window_->mutex.try_lock();
      if (lock_free) window_->mutex.unlock();
    });
    other.join();
    window_->Close();
    return 0;
  }
  int GetSaveFile(GtkWidget*, const char*, const char*, std::string*) override { return 0; }
  bool lock_free = false;

 private:
  RegisterWin* window_;
};

TEST_F(RegisterGUIDisplay, CloseInsideTheCoordinateDialogWaitsForTheHandler) {
  RegisterWin* other = RegisterWin::CreateInstance();
  ClosingDialogs dialogs(other);
  other->SetDialogs(&dialogs);
  other->PaintViewSwitch(4, 0);
  other->workspace.visual_param.point_picked = 1;
  other->OnPickPoint();
  EXPECT_TRUE(dialogs.lock_free);  // the paint thread could draw meanwhile
  EXPECT_EQ(other->workspace.visual_param.point_pick_mode, -1);  // still there
  EXPECT_EQ(RegisterWin::__nRegisterWnd, 2);
  RunPending();
  EXPECT_EQ(RegisterWin::__nRegisterWnd, 1);
}

TEST_F(RegisterGUIDisplay, CaptureEqualsTheScreenAtTheLoggedRegion) {
  WaitForFrame();
  const korv_test::Grab screen = Screen();
  ASSERT_EQ(screen.width, window_->window_width);
  BitmapRGBI bitmap;
  ASSERT_EQ(window_->glPaintToBitmapA4(bitmap), 1);
  CaptureRegion r;
  ASSERT_TRUE(LoggedRegion(&r));
  EXPECT_EQ(bitmap.width, r.width);
  EXPECT_EQ(bitmap.height, r.height);
  // The black quad of 80 x 40 with its one-pixel margin.
  EXPECT_NEAR(r.width, 82, 2);
  EXPECT_NEAR(r.height, 42, 2);
  EXPECT_EQ(CaptureDifferences(bitmap, r, screen), 0);

  // Saved under a name ending in PPM: a PPM of the same pixels, top row first.
  ScriptedDialogs dialogs;
  char pattern[] = "/tmp/korv_save_XXXXXX";
  const std::string path = std::string(mkdtemp(pattern)) + "/view.PPM";
  dialogs.answers = {path};
  window_->SetDialogs(&dialogs);
  window_->OnSaveCurrentView(bitmap, 1);
  BitmapRGBI saved;
  ASSERT_TRUE(saved.OpenPPM(path.c_str(), 24));
  ASSERT_EQ(saved.width, r.width);
  const int top = screen.height - 1 - (r.y + r.height - 1);
  for (int col = 0; col < saved.width; col += 9) {
    const unsigned char* p = saved.pixels + 3 * col;
    EXPECT_EQ(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2], screen.At(r.x + col, top)) << col;
  }
  unlink(path.c_str());

  // Twice the size from 2 x 2 tiles.
  BitmapRGBI zoomed;
  ASSERT_EQ(window_->glPaintZoomBitmap(zoomed, 2), 1);
  EXPECT_EQ(zoomed.width, 2 * r.width);
  EXPECT_EQ(zoomed.height, 2 * r.height);
  EXPECT_EQ(window_->capture_reuse_region, 0);

  // Nothing drawn: no region, nothing kept.
  painter_.draw = false;
  BitmapRGBI empty;
  EXPECT_EQ(window_->glPaintToBitmapA4(empty), 0);
  EXPECT_EQ(empty.pixels, nullptr);
  // A dark background is all region.
  window_->dark_background = 1;
  ASSERT_EQ(window_->glPaintToBitmapA4(empty), 1);
  EXPECT_GE(empty.width, window_->window_width - 2);
  EXPECT_GE(empty.height, window_->window_height - 2);
}

TEST_F(RegisterGUIDisplay, SelectionPassLeavesTheScreenUnchanged) {
  WaitForFrame();
  const korv_test::Grab before = Screen();
  painter_.draw = false;  // a frame now would be white
  window_->painters().Set(4, [this](DrawSink& sink, const PaintRequest& r) { painter_(sink, r); });
  window_->PaintViewSwitch(4, 0);
  RunPending();
  WaitForFrame();
  const korv_test::Grab white = Screen();
  EXPECT_FALSE(before == white);
  {
    // Only the selection pass draws the quad: the paint thread waits.
    std::lock_guard<std::recursive_mutex> lock(window_->mutex);
    painter_.draw = true;
    window_->OnRightClick(10, 10, 0, 0);  // a GL_SELECT pass of the sparse view
    painter_.draw = false;
  }
  XSync(display_, False);
  EXPECT_TRUE(Screen() == white);
}

TEST_F(RegisterGUIDisplay, SparseViewPutsTheModelsPointsAtTheirPixels) {
  NViewMatcher& ws = window_->workspace;
  // Points in the plane z = 0 around c = (1, 2, 0), model size 20: a model
  // unit is 50 pixels from the window's centre.
  const double c[3] = {1, 2, 0};
  struct Point {
    double x, y;
    uint32_t rgb;
  };
  const Point points[] = {{1, 2, 0xff0000}, {2, 2, 0x00ff00}, {0.5, 1.2, 0x0000ff}, {-0.5, 2.8, 0xff00ff}};
  {
    NViewMatcher::DataLock lock(&ws);
    for (int k = 0; k < 3; ++k) ws.AddNullImage(("p" + std::to_string(k)).c_str(), 1000);
    NViewMatcher::ModelNV* m = ws.model_list[0];
    m->ResetModelNV();
    m->ReallocateModelNV(ws.image_count(), 8);
    for (int k = 0; k < 3; ++k) m->AddFrameToModelNV(k, 1);
    for (const Point& p : points) {
      const int t = m->AllocateTrackId();
      NViewMatcher::NVTrack& track = m->track_list[t];
      track.state = 3;
      track.position[0] = p.x;
      track.position[1] = p.y;
      for (int ch = 0; ch < 3; ++ch) track.color[ch] = static_cast<unsigned char>(p.rgb >> (16 - 8 * ch));
    }
    std::copy(c, c + 3, m->point_centre);
    m->scene_extent = m->camera_scale = 20;
    ws.visual_param.hilight_mode = 0;
  }
  window_->PaintViewSwitch(4, 0);
  RunPending();
  window_->glPaintCurrentView(nullptr);
  XSync(display_, False);
  const korv_test::Grab screen = Screen();
  ASSERT_GT(screen.width, 0);
  for (const Point& p : points) {
    const korv_test::Pixel at = korv_test::SparsePixel(screen.width, screen.height, c, 20, p.x, p.y);
    EXPECT_TRUE(korv_test::ColourNear(screen, at, p.rgb)) << "point at " << at.x << ", " << at.y;
  }
}

// Three cameras in a row, 100 pixels apart on the window's middle row (the
// model's size is 20), and points 100 pixels below them at x = -2, 0, 2 in
// model units, seen by cameras {0}, {0, 1} and {1, 2}.
void AddCameraRow(NViewMatcher& ws) {
  NViewMatcher::DataLock lock(&ws);
  for (int k = 0; k < 3; ++k) ws.AddNullImage(("cam" + std::to_string(k)).c_str(), 1000);
  NViewMatcher::ModelNV* m = ws.model_list[0];
  m->ResetModelNV();
  m->ReallocateModelNV(ws.image_count(), 4);
  for (int k = 0; k < 3; ++k) {
    m->AddFrameToModelNV(k, 1);
    double* g = m->camera_matrices[k].gl_matrix;
    std::fill(g, g + 16, 0.0);
    g[0] = g[5] = g[10] = g[15] = 1;
    g[12] = 2.0 * (k - 1);
    m->camera_matrices[k].focal = m->camera_matrices[k].prior_focal = 1000;
  }
  const std::vector<std::vector<int>> seen = {{0}, {0, 1}, {1, 2}};
  for (int k = 0; k < 3; ++k) {
    const int t = m->AllocateTrackId();
    m->track_list[t].state = int(seen[k].size());
    m->track_list[t].position[0] = 2.0 * (k - 1);
    m->track_list[t].position[1] = 2;
    NViewMatcher::ObservationList& list = m->observation_lists[t];
    list.AllocateList(3, 3);
    for (int image : seen[k]) list.observations[list.count++] = {image, 0, 0.f, 0.f};
  }
  std::fill(m->point_centre, m->point_centre + 3, 0.0);
  m->scene_extent = m->camera_scale = 20;
  ws.visual_param.show_3plus_points = 0;
}

TEST_F(RegisterGUIDisplay, DoubleRightClickOnACameraShowsItsPhotoAndElsewhereTheThumbnails) {
  NViewMatcher& ws = window_->workspace;
  AddCameraRow(ws);
  const int cx = window_->window_width / 2, cy = window_->window_height / 2;
  window_->PaintViewSwitch(4, 0);
  RunPending();
  window_->OnRightClick(cx + 100, cy, 1, 0);
  EXPECT_EQ(window_->current_view, 0);
  EXPECT_EQ(int(ws.current_image), 2);
  XSync(display_, False);
  EXPECT_EQ(Title(), "Korvantis - [cam2]");
  window_->PaintViewSwitch(4, 0);
  window_->OnRightClick(cx, cy + 100, 1, 0);  // over the point only
  EXPECT_EQ(window_->current_view, 1);
  window_->PaintViewSwitch(4, 0);
  window_->OnRightClick(cx + 50, cy - 60, 1, 0);  // empty space
  EXPECT_EQ(window_->current_view, 1);
}

TEST_F(RegisterGUIDisplay, RectangleSelectsCamerasByTheirPointsFewestFirst) {
  NViewMatcher& ws = window_->workspace;
  AddCameraRow(ws);
  const int cx = window_->window_width / 2, cy = window_->window_height / 2;
  window_->PaintViewSwitch(4, 0);
  RunPending();
  auto select = [&](float x0, float y0, float x1, float y1, int by_points) {
    {
      std::lock_guard<std::mutex> lock(window_->capture_mutex);
      window_->capture.points[0][0] = x0;
      window_->capture.points[0][1] = y0;
      window_->capture.points[1][0] = x1;
      window_->capture.points[1][1] = y1;
    }
    window_->OnRectangleSelect(by_points);
    return ws.model_list[0]->selected_images;
  };
  // Over the points at x = 0 and 2: camera 1 sees two of them, 0 and 2 one.
  EXPECT_EQ(select(cx - 50, cy + 80, cx + 150, cy + 120, 1), (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(int(ws.current_image), 1);
  // By names, over the same points: no camera is there.
  EXPECT_TRUE(select(cx - 50, cy + 80, cx + 150, cy + 120, 0).empty());
  EXPECT_EQ(select(cx + 90, cy - 10, cx + 110, cy + 10, 0), (std::vector<int>{2}));
}

TEST_F(RegisterGUIDisplay, ArmedClickInThePhotoViewPlacesAControlPointUnderThePointer) {
  NViewMatcher& ws = window_->workspace;
  {
    NViewMatcher::DataLock lock(&ws);
    const int slot = ws.AddNullImage("gcp", 1000);  // 800 x 600
    ws.current_image = slot;
    ws.visual_param.point_pick_mode = 1;  // armed
  }
  window_->PaintViewSwitch(0, 0);
  RunPending();
  const GlTransform& view = window_->views[0];
  // Where a photo pixel lands, and so which pixel is under the pointer.
  const double u = 300, v = 200;
  const int x = int(window_->window_width / 2.0 + view.translation[0] + view.zoom * (u - view.content_width / 2.0));
  const int y = int(window_->window_height / 2.0 - view.translation[1] + view.zoom * (v - view.content_height / 2.0));
  ScriptedDialogs dialogs;
  dialogs.answers = {"A 1 2 3"};
  window_->SetDialogs(&dialogs);
  {
    // A frame the paint thread began before the pointer moved would place
    // the point where the pointer was: none runs until the pick is taken.
    std::lock_guard<decltype(window_->mutex)> no_other_frame(window_->mutex);
    XWarpPointer(display_, 0, window_->gl_child_window, 0, 0, 0, 0, x, y);
    XSync(display_, False);
    ws.visual_param.point_pick_mode = 2;  // what a CTRL+click does
    window_->glPaintCurrentView(nullptr);
    ASSERT_EQ(ws.visual_param.point_picked, 1);
    window_->OnPickPoint();
  }
  window_->SetDialogs(nullptr);
  ASSERT_EQ(ws.transform_data.control_points.size(), 1u);
  const NViewTransformData::ControlPoint& p = ws.transform_data.control_points[0];
  EXPECT_NEAR(p.image_x, u, 1.0 / view.zoom + 0.5);
  EXPECT_NEAR(p.image_y, v, 1.0 / view.zoom + 0.5);
  EXPECT_EQ(p.world_x, 1);
  EXPECT_EQ(p.world_y, 2);
  EXPECT_EQ(p.world_z, 3);
  EXPECT_EQ(ws.visual_param.point_pick_mode, 1);
}

TEST_F(RegisterGUIDisplay, LeftDragMovesThe2DView) {
  const char* xdotool = "/usr/bin/xdotool";
  if (access(xdotool, X_OK) != 0) GTEST_SKIP() << "no xdotool";
  window_->PaintViewSwitch(15, 1);
  RunPending();
  const double t0 = window_->views[15].translation[0], t1 = window_->views[15].translation[1];
  const std::string id = std::to_string(window_->gl_child_window);
  std::string output;
  const auto env = server->Environment();
  ASSERT_EQ(korv_test::RunProgram({xdotool, "mousemove", "--window", id, "100", "100"}, env, &output), 0) << output;
  ASSERT_EQ(korv_test::RunProgram({xdotool, "mousedown", "1"}, env, &output), 0) << output;
  ASSERT_EQ(korv_test::RunProgram({xdotool, "mousemove", "--window", id, "120", "100"}, env, &output), 0);
  ASSERT_EQ(korv_test::RunProgram({xdotool, "mousemove", "--window", id, "140", "100"}, env, &output), 0);
  ASSERT_EQ(korv_test::RunProgram({xdotool, "mouseup", "1"}, env, &output), 0) << output;
  ASSERT_TRUE(LoopUntil([&] { return window_->navigation_mode == 0 && window_->views[15].translation[0] != t0; }));
  RunPending();
  EXPECT_DOUBLE_EQ(window_->views[15].translation[0] - t0, 40);
  EXPECT_DOUBLE_EQ(window_->views[15].translation[1] - t1, 0);
}

TEST_F(RegisterGUIDisplay, QueuedMotionsAreHandledOnceAtTheNewestPosition) {
  ASSERT_NO_FATAL_FAILURE(Settle(window_));
  window_->StartCapture(1);  // the moving point follows the mouse
  const long before = window_->motion_events_handled;
  for (int i = 1; i <= 50; ++i) {
    XEvent event = {};
    event.xmotion.type = MotionNotify;
    event.xmotion.display = display_;
    event.xmotion.window = window_->gl_child_window;
    event.xmotion.x = 10 + i;
    event.xmotion.y = 20 + i;
    event.xmotion.same_screen = True;
    XSendEvent(display_, window_->gl_child_window, False, PointerMotionMask, &event);
  }
  XSync(display_, False);
  RunPending();
  EXPECT_EQ(window_->motion_events_handled, before + 1);
  const float u = window_->capture.points[0][0], v = window_->capture.points[0][1];
  window_->OnCapturePoint(60, 70, 0);  // the newest position again
  EXPECT_EQ(window_->capture.points[0][0], u);
  EXPECT_EQ(window_->capture.points[0][1], v);
  window_->StartCapture(0);
}

// The paint thread prints every frame, a worker prints 10k lines and the
// GTK thread resizes and captures; nobody waits for another's lock.
// Checks that the lines "1 n" (worker) and "9 n" (paint thread) of a text
// come in increasing n; returns the worker's last n.
int CheckThreadOrder(const std::string& text) {
  std::istringstream in(text);
  int last[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  std::string line;
  while (std::getline(in, line)) {
    int t = 0, n = 0;
    if (sscanf(line.c_str(), "%d %d", &t, &n) != 2 || (t != 1 && t != 9)) continue;
    EXPECT_GT(n, last[t]) << line;
    last[t] = n;
  }
  return last[1];
}

TEST_F(RegisterGUIDisplay, PrintingFromEveryThreadNeverDeadlocks) {
  char pattern[] = "/tmp/korv_logfile_XXXXXX";
  const std::string log_path = std::string(mkdtemp(pattern)) + "/run.log";
  GlobalTasks::ChangeLogFile(log_path.c_str());
  painter_.log_frames = true;
  std::atomic<bool> worker_done{false};
  std::thread worker([&] {
    for (int i = 0; i < 10000; ++i) GlobalTasks::GlobalPrintFormated("1 %d\r\n", i);
    worker_done = true;
  });
  BitmapRGBI bitmap;
  for (int i = 0; i < 200; ++i) {
    gtk_window_resize(GTK_WINDOW(window_->main_window), 500 + (i % 7) * 20, 400 + (i % 5) * 20);
    RunPending();
    if (i % 40 == 0) window_->glPaintToBitmapA4(bitmap);
  }
  ASSERT_TRUE(LoopUntil([&] { return worker_done.load(); }));
  worker.join();
  painter_.log_frames = false;
  RunPending();
  // Each thread's lines in order in the view.
  LogWindow* log = static_cast<LogWindow*>(GlobalTasks::__LogView.load());
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(log->buffer(), &start, &end);
  gchar* text = gtk_text_buffer_get_text(log->buffer(), &start, &end, FALSE);
  const std::string view(text);
  g_free(text);
  EXPECT_EQ(CheckThreadOrder(view), 9999);
  GlobalTasks::ChangeLogFile(nullptr);
  std::ifstream file(log_path);
  std::stringstream whole;
  whole << file.rdbuf();
  EXPECT_EQ(CheckThreadOrder(whole.str()), 9999);
  unlink(log_path.c_str());
}

// Closing while the paint thread draws and the window's task runs.
std::atomic<int> task_state{0};

int RunUntilBreak(const TaskStart& start) {
  GlobalTasks::GlobalNewTask("Display close task");
  task_state = 1;
  while (!GlobalTasks::__TerminateFlag) {
    start.workspace->SignalPaintScene();
    start.window->SetStatusbarMSG("busy", 0);
  }
  GlobalTasks::GlobalEndTask();
  task_state = 2;
  return 2;
}

TEST_F(RegisterGUIDisplay, CloseWaitsForTheTaskAndThePaintThread) {
  RegisterWin::__TaskBody = RunUntilBreak;
  RegisterWin* other = RegisterWin::CreateInstance();
  RegisterWin::__TaskBody = TaskThread::TaskBody;
  other->painters().Set(0, [this](DrawSink& sink, const PaintRequest& r) { painter_(sink, r); });
  task_state = 0;
  ASSERT_NE(other->StartTask(33040), 0u);
  ASSERT_TRUE(LoopUntil([&] { return task_state == 1; }));
  other->Close();
  EXPECT_EQ(task_state.load(), 2);
  RunPending();  // posted status texts find the window gone
  EXPECT_EQ(RegisterWin::__nRegisterWnd, 1);
}

bool ToggleActive(RegisterWin* window, const char* name) {
  GtkAction* action = gtk_action_group_get_action(window->action_group(), name);
  return action && gtk_toggle_action_get_active(GTK_TOGGLE_ACTION(action));
}

// The console's focal sweep pauses half a second per step: as a task it
// leaves the window live, so a command-state refresh posted meanwhile from
// another thread is handled at once, and the stop command ends the sweep.
TEST_F(RegisterGUIDisplay, FocalSweepRunsAsATaskAndTheWindowAnswersMeanwhile) {
  NViewMatcher& ws = window_->workspace;
  {
    NViewMatcher::DataLock lock(&ws);
    ws.AddNullImage("f0", 1000);
    ws.AddNullImage("f1", 1000);
  }
  window_->PaintViewSwitch(2, 0);
  ASSERT_TRUE(window_->command_history().Enter("ff 3"));
  window_->HandleCommandText();
  ASSERT_TRUE(window_->TaskRunning());
  RunPending();
  EXPECT_FALSE(ToggleActive(window_, "id33012"));
  ws.visual_param.show_bounding_box = 1;  // shown once the states are refreshed
  std::chrono::steady_clock::time_point posted;
  std::thread([&] {
    posted = std::chrono::steady_clock::now();
    window_->PostMessage(kMessageRefreshCommands, 0);
  }).join();
  ASSERT_TRUE(LoopUntil([&] { return ToggleActive(window_, "id33012"); }));
  // Handled while the sweep still runs: the window was not held by it. The
  // latency is recorded, not held to a bound (a loaded machine stretches it).
  const auto latency = std::chrono::steady_clock::now() - posted;
  RecordProperty("refresh_latency_ms",
                 int(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));
  EXPECT_TRUE(window_->TaskRunning()) << "41 steps of half a second";
  window_->HandleCommandAll(32978);
  ASSERT_TRUE(LoopUntil([&] { return !window_->TaskRunning(); }));
  const TwoViewMatcher* pair = ws.GetCurrentMatcher();
  EXPECT_GE(pair->F1, 0.05 * 1000 - 1e-3);
  EXPECT_LT(pair->F1, 2.05 * 1000) << "stopped before the last step";
}

TEST_F(RegisterGUIDisplay, PhotoViewOnScreenEqualsItsCapture) {
  // A photo in four colours, added while the paint thread runs.
  char pattern[] = "/tmp/korv_photo_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string path = folder + "/quad.ppm";
  {
    BitmapRGBI quad;
    quad.ResizeBitmap(512, 384, 24);
    const unsigned char colours[2][2][3] = {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {255, 255, 0}}};
    for (int v = 0; v < 384; ++v)
      for (int u = 0; u < 512; ++u) memcpy(quad.pixels + 3 * (size_t(v) * 512 + u), colours[v >= 192][u >= 256], 3);
    ASSERT_TRUE(quad.SavePPMB(path.c_str()));
  }
  ASSERT_EQ(window_->workspace.AddNewImage(path.c_str(), (folder + "/quad.sift").c_str(), 0), 0);
  window_->PaintViewSwitch(0, 1);
  window_->glPaintCurrentView(nullptr);
  XSync(display_, False);
  const korv_test::Grab screen = Screen();
  ASSERT_EQ(screen.width, window_->window_width);
  int red = 0, green = 0, blue = 0, yellow = 0;
  for (uint32_t pixel : screen.pixels) {
    red += pixel == 0xff0000u;
    green += pixel == 0x00ff00u;
    blue += pixel == 0x0000ffu;
    yellow += pixel == 0xffff00u;
  }
  EXPECT_GT(red, 100);
  EXPECT_GT(green, 100);
  EXPECT_GT(blue, 100);
  EXPECT_GT(yellow, 100);
  BitmapRGBI bitmap;
  ASSERT_EQ(window_->glPaintToBitmapA4(bitmap), 1);
  CaptureRegion r;
  ASSERT_TRUE(LoggedRegion(&r));
  EXPECT_EQ(CaptureDifferences(bitmap, r, screen), 0);
  unlink(path.c_str());
  rmdir(folder.c_str());
}

// Keys typed on the server: a flips the bounding box and its menu toggle;
// Return opens the console, whose line then runs.
TEST_F(RegisterGUIDisplay, KeysReachTheKeyMapAndTheConsole) {
  const char* xdotool = "/usr/bin/xdotool";
  if (access(xdotool, X_OK) != 0) GTEST_SKIP() << "no xdotool";
  const std::string top = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window_->main_window)));
  const auto env = server->Environment();
  std::string output;
  auto run = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), xdotool);
    return korv_test::RunProgram(argv, env, &output);
  };
  // The pointer rests on the status line: keys go to the main window.
  ASSERT_EQ(run({"windowfocus", "--sync", top}), 0) << output;
  GtkAllocation status;
  gtk_widget_get_allocation(window_->status_bar, &status);
  ASSERT_EQ(run({"mousemove", "--window", top, std::to_string(status.x + 5), std::to_string(status.y + 5)}), 0);
  EXPECT_FALSE(ToggleActive(window_, "id33012"));
  ASSERT_EQ(run({"key", "a"}), 0) << output;
  ASSERT_TRUE(LoopUntil([&] { return window_->workspace.visual_param.show_bounding_box == 1; }));
  EXPECT_TRUE(LoopUntil([&] { return ToggleActive(window_, "id33012"); }));

  ASSERT_EQ(run({"key", "Return"}), 0) << output;
  ASSERT_TRUE(LoopUntil([&] { return gtk_widget_get_visible(window_->command_entry); }));
  ASSERT_EQ(run({"type", "vmin 5"}), 0) << output;
  ASSERT_EQ(run({"key", "Return"}), 0) << output;
  ASSERT_TRUE(LoopUntil([&] { return window_->workspace.visual_param.show_3plus_points == 5; }));
  EXPECT_FALSE(gtk_widget_get_visible(window_->command_entry));
  EXPECT_EQ(window_->command_history().Last(), "vmin 5");
}

// Two saved views of one mode: the first frame is drawn by the painter and
// recorded, the flight and the second view replay it; the view ends where
// the second was taken.
TEST_F(RegisterGUIDisplay, SavedViewsPlayOnThePaintThread) {
  ASSERT_NO_FATAL_FAILURE(SettleFrames(window_, painter_));
  window_->HandleCommandAnimate("break 1");
  window_->HandleCommandAnimate("speed 3");
  window_->HandleCommandAnimate("add");
  {
    GlPaintWin::ViewLock lock(window_);
    window_->views[15].zoom = 2;
  }
  window_->HandleCommandAnimate("add");
  window_->ShowLogWindow(1);
  LogViewHook* log = GlobalTasks::__LogView.load();
  ASSERT_TRUE(log->IsVisible());
  const int before = painter_.frames;
  window_->HandleCommandAnimate("run");
  EXPECT_EQ(window_->dispatch_state.animation_state, 19);
  EXPECT_FALSE(log->IsVisible()) << "hidden while the views play";
  ASSERT_TRUE(LoopUntil([&] { return window_->paint_state.animation_state == 0; }));
  ASSERT_TRUE(LoopUntil([&] { return window_->dispatch_state.animation_state == 0; }));
  EXPECT_EQ(painter_.frames - before, 1);
  EXPECT_DOUBLE_EQ(window_->views[15].zoom, 2);
  EXPECT_EQ(window_->list_enabled, 0);
  EXPECT_TRUE(LoopUntil([&] { return log->IsVisible(); })) << "the log window back once the playing ended";
}

// ---- The thumbnail view

// The ET photos copied into a fresh folder and added to a workspace.
class EtPhotos {
 public:
  explicit EtPhotos(NViewMatcher& workspace) {
    if (!std::ifstream(KORV_SHARED_DATA_DIR "ET/et000.jpg")) return;
    char pattern[] = "/tmp/korv_et_XXXXXX";
    if (!mkdtemp(pattern)) return;
    folder_ = pattern;
    for (int k = 0; k < 9; ++k) {
      const std::string name = "et00" + std::to_string(k) + ".jpg";
      const std::string path = folder_ + "/" + name;
      std::filesystem::copy_file(std::string(KORV_SHARED_DATA_DIR) + "ET/" + name, path);
      workspace.AddNewImage(path.c_str(), (path + ".sift").c_str(), 0);
      paths.push_back(path);
    }
    ok = workspace.image_count() == 9;
  }
  ~EtPhotos() {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  bool ok = false;
  std::vector<std::string> paths;

 private:
  std::string folder_;
};

struct MeanColour {
  double rgb[3] = {0, 0, 0};
};

// The mean colour of the centre half of a photo file: the part of its cell
// a test reads back (ET photos fill their 4:3 cells).
MeanColour PhotoCentreMean(const std::string& path) {
  MeanColour mean;
  BasicImage photo;
  if (!photo.LoadImagePathEX(path.c_str(), 24)) return mean;
  const unsigned char* p = photo.GetPixelData();
  const int w = photo.PhotoINFO::width, h = photo.PhotoINFO::height;
  long n = 0;
  for (int v = h / 4; v < h * 3 / 4; ++v) {
    for (int u = w / 4; u < w * 3 / 4; ++u, ++n) {
      for (int c = 0; c < 3; ++c) mean.rgb[c] += p[3 * (long(v) * w + u) + c];
    }
  }
  for (double& c : mean.rgb) c /= double(n);
  return mean;
}

// The mean colour of the screen between two window pixels.
MeanColour ScreenMean(const korv_test::Grab& screen, int x0, int y0, int x1, int y1) {
  MeanColour mean;
  long n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x, ++n) {
      const uint32_t c = screen.At(x, y);
      mean.rgb[0] += (c >> 16) & 0xff;
      mean.rgb[1] += (c >> 8) & 0xff;
      mean.rgb[2] += c & 0xff;
    }
  }
  for (double& c : mean.rgb) c /= double(n > 0 ? n : 1);
  return mean;
}

std::string StatusText(RegisterWin* window) {
  GtkWidget* area = gtk_statusbar_get_message_area(GTK_STATUSBAR(window->status_bar));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  std::string text;
  for (GList* child = children; child; child = child->next) {
    if (GTK_IS_LABEL(child->data)) text = gtk_label_get_text(GTK_LABEL(child->data));
  }
  g_list_free(children);
  return text;
}

// The window pixel of content point (u, v) in a reset, unrotated 2D view.
void WindowPoint(RegisterWin* window, double u, double v, int* x, int* y) {
  const GlTransform& view = window->CurrentView();
  *x = int(window->window_width / 2.0 + view.translation[0] + view.zoom * (u - view.content_width / 2.0));
  *y = int(window->window_height / 2.0 - view.translation[1] + view.zoom * (v - view.content_height / 2.0));
}

// Mid-grey pixels (the hover frame) within r pixels of (x, y).
int GreyPixelsNear(const korv_test::Grab& screen, int x, int y, int r) {
  int count = 0;
  for (int j = std::max(0, y - r); j <= std::min(screen.height - 1, y + r); ++j) {
    for (int i = std::max(0, x - r); i <= std::min(screen.width - 1, x + r); ++i) {
      const uint32_t c = screen.At(i, j);
      const int red = (c >> 16) & 0xff, green = (c >> 8) & 0xff, blue = c & 0xff;
      if (red == green && green == blue && red > 100 && red < 160) ++count;
    }
  }
  return count;
}

TEST_F(RegisterGUIDisplay, ThumbnailsShowTheirPhotosAndThePointersCellIsFramedGrey) {
  const char* xdotool = "/usr/bin/xdotool";
  if (access(xdotool, X_OK) != 0) GTEST_SKIP() << "no xdotool";
  GlobalTasks::__bSilent = 1;
  EtPhotos photos(window_->workspace);
  GlobalTasks::__bSilent = 0;
  if (!photos.ok) GTEST_SKIP() << "no ET photos";
  window_->PaintViewSwitch(1, 1);
  window_->SetZoom(0);
  RunPending();
  const ThumLayout layout = window_->register_view.LayoutCopy();
  ASSERT_EQ(layout.columns(), 4);  // 9 landscape photos: 4 x 3 cells
  ASSERT_EQ(layout.rows(), 3);
  EXPECT_EQ(window_->CurrentView().content_width, layout.total_width);

  // Each cell, read back, has the colours of its photo.
  ASSERT_NO_FATAL_FAILURE(Settle(window_));
  window_->glPaintCurrentView(nullptr);
  XSync(display_, False);
  const korv_test::Grab cells = Screen();
  std::vector<MeanColour> wanted;
  for (const std::string& path : photos.paths) wanted.push_back(PhotoCentreMean(path));
  auto distance = [](const MeanColour& a, const MeanColour& b) {
    double d = 0;
    for (int c = 0; c < 3; ++c) d += std::abs(a.rgb[c] - b.rgb[c]);
    return d;
  };
  for (int k = 0; k < 9; ++k) {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    WindowPoint(window_, layout.CellX(k % 4) + 64, layout.CellY(k / 4) + 48, &x0, &y0);
    WindowPoint(window_, layout.CellX(k % 4) + 192, layout.CellY(k / 4) + 144, &x1, &y1);
    const MeanColour got = ScreenMean(cells, x0, y0, x1, y1);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got.rgb[c], wanted[k].rgb[c], 12) << "cell " << k << " channel " << c;
    // Closer to its own photo than to any other: the cells are in order.
    for (int other = 0; other < 9; ++other) {
      if (other == k) continue;
      EXPECT_LT(distance(got, wanted[k]), distance(got, wanted[other])) << k << " vs " << other;
    }
  }

  // The pointer into the middle of cell 5 (row 1, column 1).
  const int cell = 5, row = cell / 4, column = cell % 4;
  int x = 0, y = 0;
  WindowPoint(window_, layout.CellX(column) + 128, layout.CellY(row) + 96, &x, &y);
  std::string output;
  const std::string id = std::to_string(window_->gl_child_window);
  ASSERT_EQ(korv_test::RunProgram({xdotool, "mousemove", "--window", id, std::to_string(x), std::to_string(y)},
                                  server->Environment(), &output),
            0)
      << output;
  ASSERT_TRUE(LoopUntil([&] { return window_->register_view.LayoutCopy().hover == cell; }));
  RunPending();
  const BasicImage& photo = *window_->workspace.image_list[cell];
  EXPECT_EQ(StatusText(window_), "#5: et005 [640x480] [" + std::to_string(photo.count) + "]");

  ASSERT_NO_FATAL_FAILURE(Settle(window_));
  window_->glPaintCurrentView(nullptr);
  XSync(display_, False);
  const korv_test::Grab screen = Screen();
  // The middle of each cell's top edge: grey only on the hovered one.
  for (int k = 0; k < 9; ++k) {
    int ex = 0, ey = 0;
    WindowPoint(window_, layout.CellX(k % 4) + 128, layout.CellY(k / 4), &ex, &ey);
    if (k == cell) {
      EXPECT_GT(GreyPixelsNear(screen, ex, ey, 3), 0) << k;
    } else {
      EXPECT_EQ(GreyPixelsNear(screen, ex, ey, 3), 0) << k;
    }
  }

  // A right click makes the photo current and marks it red with its pair
  // partner; a double click on a thumbnail shows the model, outside any
  // thumbnail it goes back to the previous view.
  window_->OnRightClick(x, y, 0, 0);
  EXPECT_EQ(window_->workspace.current_image, cell);
  int a = -1, b = -1;
  window_->register_view.GetHighlights(a, b);
  EXPECT_EQ(a, cell);
  EXPECT_EQ(b, window_->workspace.current_pair_first == cell ? window_->workspace.current_pair_second
                                                             : window_->workspace.current_pair_first);
  window_->OnRightClick(1, 1, 0, 0);  // above the fitted grid: no photo
  window_->register_view.GetHighlights(a, b);
  EXPECT_EQ(a, -1);
  window_->OnRightClick(x, y, 1, 0);
  EXPECT_EQ(window_->dispatch_state.view_mode, 4);
}

// Command 34000 again and again while the paint thread draws and the
// pointer moves over the view: the forest's layout ends up shown, fitted,
// in view mode 1 (and the sanitizers see no race on the layout).
std::atomic<int> tasks_done{0};

int CountedTaskBody(const TaskStart& start) {
  const int outcome = TaskThread::TaskBody(start);
  ++tasks_done;
  return outcome;
}

TEST_F(RegisterGUIDisplay, SpanningForestLayoutShowsFittedWhileDrawingAndPointing) {
  RegisterWin::__TaskBody = CountedTaskBody;
  RegisterWin* window = RegisterWin::CreateInstance();
  RegisterWin::__TaskBody = TaskThread::TaskBody;
  ASSERT_TRUE(LoopUntil([&] { return window->window_width > 100; }));
  GlobalTasks::__bSilent = 1;
  EtPhotos photos(window->workspace);
  GlobalTasks::__bSilent = 0;
  if (!photos.ok) {
    window->Close();
    GTEST_SKIP() << "no ET photos";
  }
  NViewMatcher& ws = window->workspace;
  ws.param_pair_inlier_num_min = 15;
  ws.top_match_count = 0;
  // Two trees: a path 0-1-2-3-4 and a pair 5-6.
  const int links[][3] = {{0, 1, 90}, {1, 2, 80}, {2, 3, 70}, {3, 4, 60}, {5, 6, 50}};
  for (const auto& l : links) {
    TwoViewMatcher*& pair = ws.pair_matrix.at(l[0], l[1]);
    if (!pair) pair = new TwoViewMatcher(*ws.image_list[l[0]], *ws.image_list[l[1]]);
    pair->NF = l[2];
  }
  tasks_done = 0;
  for (int round = 0; round < 30; ++round) {
    window->HandleCommandAll(34000);
    for (int i = 0; i < 5; ++i) {
      XEvent event = {};
      event.xmotion.type = MotionNotify;
      event.xmotion.display = window->display;
      event.xmotion.window = window->gl_child_window;
      event.xmotion.x = (round * 53 + i * 97) % window->window_width;
      event.xmotion.y = (round * 31 + i * 41) % window->window_height;
      event.xmotion.same_screen = True;
      XSendEvent(window->display, window->gl_child_window, False, PointerMotionMask, &event);
    }
    XSync(window->display, False);
    // The body counts before it returns; the runner frees its claim only
    // when the posted end has joined the thread, and refuses the next
    // round's start until then.
    ASSERT_TRUE(LoopUntil([&] { return tasks_done == round + 1 && !window->TaskRunning(); })) << round;
    RunPending();  // the view switch and the fit the task posted
  }
  Settle(window);  // a failure goes on, so that the window is closed
  EXPECT_EQ(window->current_view, 1);
  EXPECT_EQ(window->register_view.ListKind(), 2);
  const ThumLayout layout = window->register_view.LayoutCopy();
  // The path's row, two empty columns, then the pair.
  ASSERT_EQ(layout.rows(), 1);
  EXPECT_EQ(std::vector<int>(layout.grid[0], layout.grid[0] + layout.columns()),
            (std::vector<int>{0, 1, 2, 3, 4, -1, -1, 5, 6}));
  const GlTransform& view = window->CurrentView();
  EXPECT_EQ(view.content_width, layout.total_width);
  EXPECT_EQ(view.content_height, layout.total_height);
  float fit = 0;
  ASSERT_EQ(FitZoom(window->window_width, window->window_height, layout.total_width, layout.total_height, &fit), 1);
  EXPECT_FLOAT_EQ(float(view.zoom), fit);
  window->Close();
}

}  // namespace
