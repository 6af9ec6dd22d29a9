#ifndef KORV_GUI_LOGIC_WINDOWEVENTS_H_
#define KORV_GUI_LOGIC_WINDOWEVENTS_H_

#include <cstdint>
#include <functional>

// The decisions of the view's X event filter, in plain code.

// X's modifier bit of the Control keys in an event's state.
constexpr unsigned kStateControl = 1u << 2;
constexpr unsigned kStateShift = 1u << 0;

// Two presses of one button within 499 ms of each other (either order)
// make a double click. X server times are 32-bit milliseconds that wrap,
// so the difference is taken in 32 bits.
bool IsDoubleClick(unsigned long time, unsigned long last_press_time);

// What a left-button press does.
enum class LeftPress {
  kCapturePoint,  // pick_mode is set: commit a capture point
  kDoubleClick,   // second press within the double-click time
  kArmPointPick,  // CTRL with point picking ready: pick in the next frame
  kNavigate,      // hand the press to the view's navigation
};
LeftPress DecideButton(unsigned long time, unsigned long last_press_time, int pick_mode, int point_pick_mode,
                       unsigned state);

// Mouse codes handed to navigation: button x 256 + 4 for a press, + 5 for a
// release; 6 for motion.
constexpr int PressCode(int button) { return button * 256 + 4; }
constexpr int ReleaseCode(int button) { return button * 256 + 5; }
constexpr int kMotionCode = 6;

// Where a key pressed on the view goes. While the console entry shows, the
// console owns the keyboard; X gives a key to the window under the pointer
// when that lies inside the focused window, so with the pointer over the
// view the key comes here and is handed on to the main window, which gives
// it to its focus widget, the entry.
enum class ViewKey { kKeyMap, kMainWindow };
constexpr ViewKey RouteViewKey(bool console_shows) { return console_shows ? ViewKey::kMainWindow : ViewKey::kKeyMap; }

// A pointer position of a motion event.
struct MotionPoint {
  int x = 0;
  int y = 0;
  unsigned state = 0;
};

// Motion compression: `newest` starts as the event being handled; each
// further queued motion that `take_next` yields replaces it, so a burst of
// motions gives one navigation step for the newest position. Returns the
// number of events taken from the queue.
int TakeNewestMotion(MotionPoint& newest, const std::function<bool(MotionPoint&)>& take_next);

#endif  // KORV_GUI_LOGIC_WINDOWEVENTS_H_
