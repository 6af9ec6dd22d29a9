/*
 * Checks the pure decisions behind pointer events: what a left press means given its time, the
 * previous press, the pick modes and the modifier state, the X button codes, and how queued
 * motions collapse to the newest position.
 */
#include "gui/logic/WindowEvents.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(WindowEvents, LeftPressDecisions) {
  struct Case {
    unsigned long time, last;
    int pick_mode, point_pick_mode;
    unsigned state;
    LeftPress want;
  };
  // 499 apart is a double click and 500 is not, in either order. Times compare modulo 2^32:
  // 0xFFFFFF00 to 200 is 456 apart, to 244 exactly 500. A nonzero pick mode, 2 or -2, captures
  // even outside the double-click window. Point picking is armed only with mode 1 and Control.
  const Case cases[] = {
      {10499, 10000, 0, 0, 0, LeftPress::kDoubleClick},
      {10500, 10000, 0, 0, 0, LeftPress::kNavigate},
      {10000, 10499, 0, 0, 0, LeftPress::kDoubleClick},  // either order
      {10000, 10500, 0, 0, 0, LeftPress::kNavigate},
      // Across the wrap of the server's 32-bit clock.
      {200, 0xFFFFFF00ul, 0, 0, 0, LeftPress::kDoubleClick},
      {244, 0xFFFFFF00ul, 0, 0, 0, LeftPress::kNavigate},
      {0x100000000ul + 100, 0xFFFFFFF0ul, 0, 0, 0, LeftPress::kDoubleClick},
      // Capture comes before the double click.
      {10100, 10000, 2, 0, 0, LeftPress::kCapturePoint},
      {90000, 10000, -2, 0, 0, LeftPress::kCapturePoint},
      {90000, 10000, 0, 1, kStateControl, LeftPress::kArmPointPick},
      {90000, 10000, 0, 1, 0, LeftPress::kNavigate},
      {90000, 10000, 0, 2, kStateControl, LeftPress::kNavigate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.time << " after " << c.last);
    EXPECT_EQ(DecideButton(c.time, c.last, c.pick_mode, c.point_pick_mode, c.state), c.want);
  }
  // The codes work out as 256*button + 4 for a press (260, 772) and + 5 for a release (261).
  EXPECT_EQ(PressCode(1), 260);
  EXPECT_EQ(PressCode(3), 772);
  EXPECT_EQ(ReleaseCode(1), 261);
}

TEST(WindowEvents, QueuedMotionsGiveTheNewestPosition) {
  std::vector<MotionPoint> queue;
  for (int i = 1; i <= 49; ++i) queue.push_back(MotionPoint{i, 2 * i, 0});
  size_t next = 0;
  MotionPoint newest{0, 0, 0};
  // The callback is pulled until it returns false: all 49 are counted and the last (49, 98) wins.
  // With none queued the count is 0 and the point is untouched.
  const int taken = TakeNewestMotion(newest, [&](MotionPoint& point) {
    if (next == queue.size()) return false;
    point = queue[next++];
    return true;
  });
  EXPECT_EQ(taken, 49);
  EXPECT_EQ(newest.x, 49);
  EXPECT_EQ(newest.y, 98);
  MotionPoint alone{7, 8, 0};
  EXPECT_EQ(TakeNewestMotion(alone, [](MotionPoint&) { return false; }), 0);
  EXPECT_EQ(alone.x, 7);
}

}  // namespace
