// The view window without a display: navigation by event sequences, view
// records and the repaint condition.
// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "views/GlPaintWin.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "views/math/Navigation.h"

namespace {

// These are short names for the button masks the drag tests pass as the state argument.
const unsigned kLeft = kNavLeftButton, kRight = kNavRightButton;

// The window is never given a display. Only its view and navigation state are exercised.
class ViewWindow : public testing::Test {
 protected:
  ViewWindow() : win_(18) {
    win_.window_width = 801;
    win_.window_height = 601;
    const int two_d[] = {0, 1, 2};
    // Views 0, 1 and 2 are handed to InitializeView2D. The tests use view 0 as a 2D view and view
    // 4 as a 3D one.
    win_.InitializeView2D(3, two_d);
  }
  GlTransform& view() { return win_.CurrentView(); }
  GlPaintWin win_;
};

TEST_F(ViewWindow, RightDragIn2DPans) {
  win_.glChangeView(0, -1);
  EXPECT_EQ(win_.HandleMouseEvent(kNavRightPress, 0, 100, 100), 1);
  EXPECT_EQ(win_.navigation_mode, kNavPan) << "a press starts like a left press";
  // The pointer moves +10 in x and -5 in y, and the translation becomes (10, 5), so screen y runs
  // against the view's y.
  EXPECT_EQ(win_.HandleMouseEvent(kNavMotion, kRight, 110, 95), 1);
  EXPECT_EQ(win_.navigation_mode, kNavPan);
  EXPECT_EQ(view().translation[0], 10);
  EXPECT_EQ(view().translation[1], 5);
  // The release applies the last step and ends the drag.
  EXPECT_EQ(win_.HandleMouseEvent(kNavRightRelease, kRight, 120, 95), 0);
  EXPECT_EQ(view().translation[0], 20);
  EXPECT_EQ(win_.navigation_mode, 0);
  // A motion with no button held changes nothing and returns 0.
  EXPECT_EQ(win_.HandleMouseEvent(kNavMotion, 0, 150, 95), 0);
  EXPECT_EQ(view().translation[0], 20) << "no drag, no change";
}

TEST_F(ViewWindow, ShiftDuringARight3DDragSwitchesToDollyAtTheNextMotion) {
  win_.glChangeView(4, -1);
  win_.HandleMouseEvent(kNavRightPress, 0, 400, 300);
  win_.HandleMouseEvent(kNavMotion, kRight, 420, 290);
  EXPECT_EQ(win_.navigation_mode, kNavTrackball);
  const GlTransform turned = view();
  EXPECT_NE(turned.quaternion[0], 1) << "the trackball turned the view";

  // Shift is only seen on a motion. This move of 10 pixels down gives +40 in translation z and
  // leaves the rotation unchanged.
  win_.HandleMouseEvent(kNavMotion, kRight | kNavShift, 420, 300);
  EXPECT_EQ(win_.navigation_mode, kNavDolly);
  EXPECT_EQ(view().translation[2], turned.translation[2] + 40);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(view().quaternion[k], turned.quaternion[k]) << "no turn in the dolly step";
}

TEST_F(ViewWindow, ControlRightDragStartingHorizontallyStaysInMode8) {
  win_.glChangeView(4, -1);
  win_.HandleMouseEvent(kNavRightPress, kNavControl, 400, 300);
  // The first move is 40 across and 5 down, so it is mostly horizontal and picks the turn about
  // the screen's vertical axis.
  win_.HandleMouseEvent(kNavMotion, kRight | kNavControl, 440, 305);
  EXPECT_EQ(win_.navigation_mode, kNavTurnScreenY);
  // Two long vertical moves follow, and the mode picked by the first move stays in place.
  win_.HandleMouseEvent(kNavMotion, kRight | kNavControl, 441, 200);
  win_.HandleMouseEvent(kNavMotion, kRight | kNavControl, 441, 100);
  EXPECT_EQ(win_.navigation_mode, kNavTurnScreenY);
  EXPECT_EQ(view().quaternion[1], 0) << "only the screen's vertical axis";
  EXPECT_EQ(view().quaternion[3], 0);
  EXPECT_NE(view().quaternion[2], 0);
}

TEST_F(ViewWindow, ViewRecordsChangeLinkAndReset) {
  win_.glChangeView(4, -1);
  // camera_size points into the current view's record, so changing view moves the pointer to the
  // new record.
  EXPECT_EQ(win_.camera_size, &win_.views[4].camera_size);
  win_.glChangeView(5, 0);
  EXPECT_EQ(win_.previous_view, 4);
  EXPECT_EQ(win_.point_size, &win_.views[5].point_size);

  win_.views[5].zoom = 3;
  win_.views[5].point_size = 2;
  win_.views[4].point_size = 7;
  // Linking does nothing unless one of the two views is the current one. View 5 is current here,
  // so view 4 keeps its zoom of 1.
  win_.glLinkView(3, 4);  // neither is current
  EXPECT_EQ(win_.views[4].zoom, 1);
  win_.glLinkView(4, 5);
  EXPECT_EQ(win_.views[4].zoom, 3) << "the current view is copied over the other";
  EXPECT_EQ(win_.views[4].point_size, 7) << "which keeps its point size";

  win_.views[5].content_width = 1000;
  win_.views[5].content_height = 500;
  win_.window_width = 810;
  win_.window_height = 410;
  // Zoom 0 asks for a fit. With 1000 x 500 content and an 810 x 410 window, the expected zoom is
  // 0.8, stored as a float.
  win_.glSetZoom(0);
  EXPECT_EQ(win_.views[5].zoom, double(0.8f));

  win_.navigation_mode = kNavPan;
  win_.glResetCoordinate(1);
  EXPECT_EQ(win_.views[5].zoom, 1);
  EXPECT_EQ(win_.navigation_mode, 0);
  EXPECT_EQ(win_.repaint_state, 1) << "a reset asks for a frame";

  // From a camera: the half turn about x of a camera looking down +z.
  double rotation[3][3] = {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
  // SetCameraView stores the rotation, and reset mode 3 then builds the view from it. A flip of y
  // and z puts -1 at matrix[5].
  win_.SetCameraView(rotation, 0);
  win_.glResetCoordinate(3);
  EXPECT_NEAR(win_.views[5].matrix[5], -1, 1e-12);
  EXPECT_EQ(win_.camera_quaternion[0], 1);
}

TEST_F(ViewWindow, ASignalBeforeTheWaitStillGivesAFrame) {
  win_.glSignalRePaint();
  // The signal was kept in repaint_state, so the wait returns without blocking and clears the
  // state.
  EXPECT_EQ(win_.glWaitForRePaint(), 1);  // returns at once
  EXPECT_EQ(win_.repaint_state, 0);
  win_.glPaintThreadExit();
  // The exit state outranks a repaint, so a later signal cannot turn it back into a frame.
  win_.glSignalRePaint();  // never overwrites the exit
  EXPECT_EQ(win_.glWaitForRePaint(), 0);
}

TEST_F(ViewWindow, AnExitRequestDuringAFrameEndsThePaintThread) {
  std::mutex mutex;
  std::condition_variable changed;
  bool in_frame = false, go_on = false;
  std::promise<void> ended;
  std::future<void> thread_end = ended.get_future();
  int frames = 0;
  win_.StartPaintThread([&] {
    while (win_.glWaitForRePaint()) {
      ++frames;
      std::unique_lock<std::mutex> lock(mutex);
      in_frame = true;
      changed.notify_all();
      // The frame blocks until the test has posted the exit, so the exit always arrives mid-frame.
      changed.wait(lock, [&] { return go_on; });
    }
    ended.set_value();
  });
  win_.glSignalRePaint();
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return in_frame; });
    // The exit arrives while the frame is being drawn; nothing signals later.
    win_.glPaintThreadExit();
    go_on = true;
    changed.notify_all();
  }
  // This long timeout only bounds a hang. A paint thread that misses the exit would wait forever.
  EXPECT_EQ(thread_end.wait_for(std::chrono::seconds(120)), std::future_status::ready)
      << "the paint thread missed the exit request";
  win_.StopPaintThread();
  // Exactly one frame shows the exit was not taken as another repaint request.
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(win_.repaint_state, 0);
}

}  // namespace
