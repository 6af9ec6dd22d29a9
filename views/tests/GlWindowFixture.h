// A mapped GL view window on a server of the test's own: windows of tests
// running side by side on one server would cover each other, and the
// screen read back would be theirs.
#ifndef KORV_VIEWS_TESTS_GLWINDOWFIXTURE_H_
#define KORV_VIEWS_TESTS_GLWINDOWFIXTURE_H_

// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "views/GlPaintWin.h"
#include "views/tests/support/ScreenGrab.h"
#include "views/tests/support/XvfbServer.h"

class GlWindowTest : public testing::Test {
 protected:
  static constexpr int kWidth = 200;
  static constexpr int kHeight = 150;
  static constexpr uint32_t kWhite = 0xffffff;

  void SetUp() override {
    korv_test::SharedDisplay();  // XInitThreads
    server_.reset(new korv_test::XvfbServer(ServerWords()));
    const std::string name = server_->name();
    ASSERT_FALSE(name.empty()) << "no X server for the display tests";
    display_ = XOpenDisplay(name.c_str());
    ASSERT_NE(display_, nullptr) << name << " " << strerror(errno);
    win_.reset(new GlPaintWin(18));
    win_->glPrepareContext(display_, 1, 0);
    ASSERT_NE(win_->visual_info, nullptr);
    ASSERT_EQ(win_->CreateChildWindow(DefaultRootWindow(display_), 0, 0, kWidth, kHeight,
                                      ExposureMask | StructureNotifyMask),
              1);
    XMapWindow(display_, win_->window);
    XSync(display_, False);
    ASSERT_EQ(win_->glCreateRC(true, true), 1);
    win_->glResizeWindow();
    korv_test::PinGLDriver();
  }

  // Extra words for the test's X server.
  virtual std::vector<std::string> ServerWords() const { return {}; }

  void TearDown() override {
    if (win_) {
      win_->StopPaintThread();
      const Window window = win_->window;
      win_.reset();
      if (window) XDestroyWindow(display_, window);
    }
    if (display_) XCloseDisplay(display_);
    server_.reset();
  }

  // One frame as the paint thread draws it: view transform, flip, centring,
  // the painter, then shown unless it is a selection pass.
  void Frame(const std::function<void()>& paint) {
    win_->glBeginPaint();
    win_->glCoordTransformVision3D();
    win_->glCenterView();
    paint();
    win_->glShowFrame();
    win_->glEndPaint();
  }

  korv_test::Grab Screen() { return korv_test::GrabWindow(display_, win_->window); }

  std::unique_ptr<korv_test::XvfbServer> server_;
  Display* display_ = nullptr;
  std::unique_ptr<GlPaintWin> win_;
};

#endif  // KORV_VIEWS_TESTS_GLWINDOWFIXTURE_H_
