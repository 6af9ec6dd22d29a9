/*
 * Decides what the view's X event filter does with a press and folds queued motion into one step;
 * these functions keep no state, so callers pass in the last press time and the queue reader.
 */
#include "gui/logic/WindowEvents.h"

bool IsDoubleClick(unsigned long time, unsigned long last_press_time) {
  // Subtracting in 32-bit unsigned and then reading the result as signed survives the server
  // clock's wrap: time 10 after a last press at 4294967290 gives 16, a double click.
  const int32_t difference = static_cast<int32_t>(static_cast<uint32_t>(time) - static_cast<uint32_t>(last_press_time));
  return difference > -500 && difference < 500;
}

LeftPress DecideButton(unsigned long time, unsigned long last_press_time, int pick_mode, int point_pick_mode,
                       unsigned state) {
  // The capture check comes first, so a press that commits a capture point is never read as a
  // double click or as navigation.
  if (pick_mode != 0) return LeftPress::kCapturePoint;
  if (IsDoubleClick(time, last_press_time)) return LeftPress::kDoubleClick;
  if (point_pick_mode == 1 && (state & kStateControl)) return LeftPress::kArmPointPick;
  return LeftPress::kNavigate;
}

// `newest` changes only when `take_next` yields an event, so with an empty queue it keeps the
// handled event and 0 is returned.
int TakeNewestMotion(MotionPoint& newest, const std::function<bool(MotionPoint&)>& take_next) {
  int taken = 0;
  MotionPoint next;
  while (take_next(next)) {
    newest = next;
    ++taken;
  }
  return taken;
}
