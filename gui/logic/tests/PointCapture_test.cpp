/*
 * Checks PointCapture as a small state machine. Start sets how many points to take, and OnPoint
 * takes each position and returns a Step that tells the caller whether to repaint, run a rectangle
 * selection, or show a status text. Negative starts take window pixels as rectangle corners.
 * Positive starts take content points and keep their count. Each object holds its own points.
 */
#include "gui/logic/PointCapture.h"

#include <gtest/gtest.h>

namespace {

TEST(PointCapture, RectangleOfTwoCornersRunsTheSelectionOnce) {
  // For both starts, pick_mode rises by one at the first commit and is 0 after the second.
  for (int start : {-2, -4}) {
    PointCapture capture;
    capture.Start(start);
    EXPECT_FALSE(capture.OnPoint(5, 5, 0, 0, false).repaint);  // nothing committed yet
    PointCapture::Step first = capture.OnPoint(100, 80, 0, 0, true);
    EXPECT_FALSE(first.select_rectangle);
    EXPECT_EQ(capture.pick_mode, start + 1);
    EXPECT_EQ(capture.points[1][0], 100);  // the moving point starts at the corner
    EXPECT_TRUE(capture.OnPoint(60, 20, 0, 0, false).repaint);
    PointCapture::Step second = capture.OnPoint(40, 10, 0, 0, true);
    EXPECT_TRUE(second.select_rectangle);
    EXPECT_EQ(second.select_arg, start + 2);  // -2 gives 0, -4 gives -2 (cameras)
    EXPECT_EQ(capture.points[0][0], 100);
    EXPECT_EQ(capture.points[1][0], 40);
    EXPECT_EQ(capture.points[1][1], 10);
    EXPECT_EQ(capture.pick_mode, 0);
    EXPECT_EQ(capture.count, 0);
  }
}

TEST(PointCapture, ContentPointsAndTheStatusText) {
  PointCapture capture;
  capture.Start(2);
  // Content coordinates are rounded in the status, so 10.2 and 20.7 show as (10, 21).
  EXPECT_EQ(capture.OnPoint(0, 0, 10.2, 20.7, false).status, "(10, 21)");
  capture.OnPoint(0, 0, 10, 20, true);
  // The delta is taken from the committed point: (15 - 10, 18 - 20) gives <5, -2>.
  EXPECT_EQ(capture.OnPoint(0, 0, 15, 18, false).status, "(15, 18) Delta<5, -2>");
  capture.OnPoint(0, 0, 15, 18, true);
  EXPECT_EQ(capture.pick_mode, 0);
  EXPECT_EQ(capture.count, 2);
  EXPECT_FALSE(capture.FollowsMouse());
  EXPECT_EQ(capture.points[1][0], 15);
  // A start past kMaxPoints is clamped to it.
  capture.Start(100);
  EXPECT_EQ(capture.pick_mode, PointCapture::kMaxPoints);
}

TEST(PointCapture, WindowsKeepTheirOwnPoints) {
  PointCapture a, b;
  a.Start(-2);
  b.Start(1);
  a.OnPoint(100, 100, 0, 0, true);
  b.OnPoint(0, 0, 7, 8, true);
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(a.points[0][0], 100);
  EXPECT_EQ(b.points[0][0], 7);
}

}  // namespace
