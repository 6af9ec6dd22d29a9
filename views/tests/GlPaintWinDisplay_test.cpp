// The view window drawing on a real GL context: what reaches the screen
// and what the GL_SELECT pass reports.
#include "views/tests/GlWindowFixture.h"

#include <GL/gl.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

void Quad(double x0, double y0, double x1, double y1, double z) {
  glBegin(GL_QUADS);
  glVertex3d(x0, y0, z);
  glVertex3d(x1, y0, z);
  glVertex3d(x1, y1, z);
  glVertex3d(x0, y1, z);
  glEnd();
}

using GlViewWindow = GlWindowTest;

TEST_F(GlViewWindow, PhotoPixelsLandWhereTheViewPutsThem) {
  win_->glChangeView(0, 1);
  win_->glSetViewSize(100, 50);
  win_->CurrentView().translation[0] = 10;
  win_->CurrentView().translation[1] = 5;
  Frame([] {
    glColor3f(1, 0, 0);
    Quad(20, 10, 30, 20, 0);  // photo pixels u 20..30, v 10..20
  });
  const korv_test::Grab screen = Screen();
  ASSERT_EQ(screen.width, kWidth);
  // (W/2 + t0 + (u - w/2), H/2 - t1 + (v - h/2)): x 80..90, y 55..65.
  EXPECT_EQ(screen.At(85, 60), 0xff0000u);
  EXPECT_EQ(screen.At(81, 56), 0xff0000u);
  EXPECT_EQ(screen.At(78, 60), kWhite);
  EXPECT_EQ(screen.At(92, 60), kWhite);
  EXPECT_EQ(screen.At(85, 53), kWhite);
  EXPECT_EQ(screen.At(85, 67), kWhite);
}

TEST_F(GlViewWindow, SelectionGivesTheNearestHitFirst) {
  win_->glChangeView(4, 0);
  win_->selection_rect[0] = kWidth / 2 - 5;
  win_->selection_rect[1] = kHeight / 2 - 5;
  win_->selection_rect[2] = 10;
  win_->selection_rect[3] = 10;
  // Eye z -30, -10, -20: depths in the order 30, 10, 20.
  win_->selection_pending = 1;
  win_->glBeginPaint();
  const double z[3] = {-30, -10, -20};
  for (int k = 0; k < 3; ++k) {
    glLoadName(k);
    Quad(-50, -50, 50, 50, z[k]);
  }
  win_->glEndPaint();
  EXPECT_EQ(win_->selection_pending, 0);
  ASSERT_EQ(win_->GetSelectionCount(), 3);
  EXPECT_EQ(std::vector<int>(win_->selection_names, win_->selection_names + 3), (std::vector<int>{1, 0, 2}));

  // More hits than the buffer holds: no hit.
  win_->selection_pending = 1;
  win_->glBeginPaint();
  for (int k = 0; k < 129; ++k) {
    glLoadName(k);
    Quad(-50, -50, 50, 50, -k);
  }
  win_->glEndPaint();
  EXPECT_EQ(win_->GetSelectionCount(), 0);
  win_->glBeginPaint();
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "the pass leaves no error behind";
  win_->glEndPaint();
}

TEST_F(GlViewWindow, ASelectionFrameNeverReachesTheScreen) {
  win_->glChangeView(4, 0);
  Frame([] {
    glColor3f(1, 0, 0);
    Quad(-30, -30, 30, 30, 0);
  });
  const korv_test::Grab before = Screen();
  ASSERT_EQ(before.At(kWidth / 2, kHeight / 2), 0xff0000u);
  win_->selection_rect[2] = win_->selection_rect[3] = 10;
  win_->selection_pending = 1;
  Frame([] {
    glColor3f(0, 0, 1);
    Quad(-60, -60, 60, 60, 0);
  });
  EXPECT_TRUE(Screen() == before);
}

TEST_F(GlViewWindow, TitleDrawsAtTopCentreWithNoErrorLeft) {
  {
    GLContext::Helper current(win_.get());
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "text set-up left an error pending";
  }
  ASSERT_NE(win_->font, nullptr) << "no X font on the server";
  XStoreName(display_, win_->window, "Korvantis");
  EXPECT_EQ(korv_test::FetchName(display_, win_->window), "Korvantis");
  snprintf(win_->views[4].name, sizeof(win_->views[4].name), "%s", "Korvantis 3D");
  win_->glChangeView(4, 0);
  Frame([] {});
  const korv_test::Grab screen = Screen();
  ASSERT_EQ(screen.width, kWidth);
  const int top = int(win_->text_scale) + 4;
  EXPECT_GT(screen.CountOther(kWidth / 2 - 50, 0, kWidth / 2 + 50, top, kWhite), 20);
  EXPECT_EQ(screen.CountOther(0, top, kWidth, kHeight, kWhite), 0) << "only the title was drawn";
  EXPECT_EQ(screen.CountOther(0, 0, kWidth / 2 - 50, top, kWhite), 0) << "centred";
}

TEST_F(GlViewWindow, CursorAndKeyQueriesReadTheServer) {
  XWarpPointer(display_, None, win_->window, 0, 0, 0, 0, 100, 75);
  XSync(display_, False);
  win_->glChangeView(4, 0);
  win_->glBeginPaint();
  double x = -1, y = -1;
  win_->GetCursorWinPos(x, y);
  EXPECT_EQ(x, 100);
  EXPECT_EQ(y, kHeight - 75 - 0.5) << "GL window coordinates, origin bottom left";
  float around[4][3] = {{-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}};
  float aside[4][3] = {{20, -10, 0}, {40, -10, 0}, {40, 10, 0}, {20, 10, 0}};
  EXPECT_EQ(win_->IsCursorInQuadProjection(around), 1);
  EXPECT_EQ(win_->IsCursorInQuadProjection(aside), 0);
  win_->glEndPaint();

  const char* xdotool = "/usr/bin/xdotool";
  if (access(xdotool, X_OK) != 0) GTEST_SKIP() << "no xdotool";
  const std::vector<std::string> env = {"DISPLAY=" + server_->name()};
  std::string output;
  ASSERT_EQ(korv_test::RunProgram({xdotool, "keydown", "Control_L"}, env, &output), 0) << output;
  EXPECT_EQ(win_->GetKeyPressed(XK_Control_L), 1);
  EXPECT_EQ(win_->GetKeyPressed(XK_Shift_L), 0);
  ASSERT_EQ(korv_test::RunProgram({xdotool, "keyup", "Control_L"}, env, &output), 0) << output;
  EXPECT_EQ(win_->GetKeyPressed(XK_Control_L), 0);
  EXPECT_EQ(win_->GetCapsLock(), 0);
}

// Reads the window's synthetic Exposes on a connection of its own, as the
// window's event filter does, and turns each into a redraw request.
class ExposeReader {
 public:
  ExposeReader(const char* name, GlPaintWin* win) : win_(win) {
    display_ = XOpenDisplay(name);
    XSelectInput(display_, win->window, ExposureMask);
    XSync(display_, False);
    thread_ = std::thread([this] { Run(); });
  }
  ~ExposeReader() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  std::atomic<int> handled{0};

 private:
  void Run() {
    while (!stop_) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == Expose && event.xexpose.send_event && event.xexpose.width == 100) {
          ++handled;
          win_->glSignalRePaint();
        }
      }
      pollfd p = {ConnectionNumber(display_), POLLIN, 0};
      poll(&p, 1, 20);
    }
  }
  GlPaintWin* win_;
  Display* display_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(GlViewWindow, ManyRepaintRequestsFromManyThreadsEndInAFrameAfterTheLast) {
  std::mutex mutex;
  std::condition_variable framed;
  int frames = 0, handled_at_last_frame = -1;
  ExposeReader reader(DisplayString(display_), win_.get());
  win_->StartPaintThread([&] {
    while (win_->glWaitForRePaint()) {
      const int seen = reader.handled;
      win_->glBeginPaint();
      win_->glEndPaint();
      std::lock_guard<std::mutex> lock(mutex);
      ++frames;
      handled_at_last_frame = seen;
      framed.notify_all();
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      for (int k = 0; k < 250; ++k) win_->glPaintUpdate();
    });
  for (std::thread& s : senders) s.join();
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(framed.wait_for(lock, std::chrono::seconds(korv_test::kWaitSeconds), [&] { return handled_at_last_frame == 1000; }))
        << "the last frame saw " << handled_at_last_frame << " requests";
    EXPECT_GE(frames, 1);
  }
  win_->StopPaintThread();
  EXPECT_EQ(reader.handled, 1000);
}

}  // namespace
