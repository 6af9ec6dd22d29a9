/*
 * Turns a normalised keysym and a snapshot of the window's state into an ordered list of steps for
 * the window to run, without touching the window itself. Decide routes digits, letters and special
 * keys to small helpers (BackSpace, Escape, Delete, StartPick, ModelStep), each adding steps to a
 * Steps collector. The collector tracks the view mode the steps will leave, so its finishing step
 * can be kShow in mode 17 and kRepaint otherwise. Helpers that return End() skip that finishing
 * step. NormalizeKeysym and GetKeyPressed prepare the key and the modifier flags before Decide
 * runs, and Help lists the keys for the README.
 */
#include "gui/logic/KeyMap.h"

#include <cstdio>

const char* KeyMap::kTaskRefusal = "Cannot do this while running a task thread";

// The carriage-return test runs first, so a key whose text begins with '\r' maps to Return
// whatever its keysym. Otherwise 'q' (113) becomes 113 - 97 + 65 = 81, 'Q', and '~' becomes '`',
// so Decide needs to match only one case of each key.
int NormalizeKeysym(int keysym, const char* text) {
  if (text && text[0] == '\r') return kKeyReturn;
  if (keysym >= 'a' && keysym <= 'z') return keysym - 'a' + 'A';
  if (keysym == '~') return '`';
  return keysym;
}

// Only the two left keysyms are replaced by the socket flags. Right Control or Shift, and every
// key when no socket command runs, fall through to `held`, and an empty `held` answers 0.
int GetKeyPressed(int keysym, const SocketKeys& socket, const std::function<int(int keysym)>& held) {
  if (socket.running && keysym == kKeyControlLeft) return socket.ctrl;
  if (socket.running && keysym == kKeyShiftLeft) return socket.shift;
  return held ? held(keysym) : 0;
}

// Digits are collected only up to the first non-digit, so "123abc" yields 123 and "abc123" yields
// nothing. An empty or digit-less title returns an empty string, which Decide's F11 case takes as
// no action.
std::string KeyMap::PhotoPageAddress(const std::string& title) {
  std::string digits;
  for (char c : title) {
    if (c < '0' || c > '9') break;
    digits += c;
  }
  if (digits.empty()) return std::string();
  return "https://www.flickr.com/photo.gne?id=" + digits;
}

namespace {

// Collects the steps of one key and tracks the view mode they leave.
class Steps {
 public:
  // Starts from the window's current mode, and mode_ then follows each kSetViewMode, so Finish
  // judges the mode the steps leave rather than the one the key arrived in.
  explicit Steps(int view_mode) : mode_(view_mode) {}
  void Add(KeyOp op, int a = 0, int b = 0, std::string text = std::string()) {
    if (op == KeyOp::kSetViewMode) mode_ = a;
    steps_.emplace_back(op, a, b, std::move(text));
  }
  void SetMode(int mode) { Add(KeyOp::kSetViewMode, mode); }
  // A step that changes the view mode by itself.
  void Assume(int mode) { mode_ = mode; }
  // The finishing step.
  std::vector<KeyStep> Finish() {
    // Checked against the mode after the steps. Tab from mode 4 sets mode 5, so it ends with
    // kRepaint, while a key such as A pressed in mode 17, which changes no mode, ends with kShow.
    Add(mode_ == 17 ? KeyOp::kShow : KeyOp::kRepaint);
    return steps_;
  }
  // The key ends without the finishing step.
  std::vector<KeyStep> End() { return steps_; }

 private:
  int mode_;
  std::vector<KeyStep> steps_;
};

// Any nonzero value counts as on and flips to 0; only 0 flips to 1.
int Flip(int value) { return value == 0 ? 1 : 0; }

bool IsResearchMode(int mode) { return mode == 0 || mode == 1 || mode == 14 || mode == 15 || mode == 16; }

// The checks are ordered. Leaving the list of kind 3 when the view or the previous view is 13 wins
// over everything. Mode 17 and a running animation then end at once without changing the view.
// Otherwise CTRL starts task 34000, SHIFT switches to mode 6, and plain BackSpace resets the image
// list before mode 1.
std::vector<KeyStep> BackSpace(const KeyContext& c, Steps& s) {
  if ((c.previous_view == 13 || c.view_mode == 13) && c.list_kind == 3) {
    s.Add(KeyOp::kSetPreviousView);
    // kSetPreviousView changes the mode on the window's side, so the collector is told the mode it
    // will become in order to pick the right finishing step.
    s.Assume(c.previous_view);
    return s.Finish();
  }
  if (c.view_mode == 17) {
    s.Add(KeyOp::kShow);
    return s.End();
  }
  if (c.animation_state) {
    s.Add(KeyOp::kRepaint);
    return s.End();
  }
  if (c.ctrl) {
    s.Add(KeyOp::kStatus, 0, 0, "Computing scene graphs...");
    s.Add(KeyOp::kStartTask, 34000);
  } else if (c.shift) {
    s.SetMode(6);
  } else {
    s.Add(KeyOp::kResetImageList);
    s.SetMode(1);
  }
  s.Add(KeyOp::kShow);
  s.Add(KeyOp::kNotify);
  return s.Finish();
}

// Only the first matching case acts: a running animation, then point picking, then a transform
// reset in modes 4 or 5 when the model holds an earth-centred similarity. With none of these, the
// key gets only the finishing step.
std::vector<KeyStep> Escape(const KeyContext& c, Steps& s) {
  if (c.animation_state) {
    s.Add(KeyOp::kStopAnimation);
    s.Add(KeyOp::kLog, 0, 0, "Animation stopped on ESCAPE\r\n");
  } else if (c.point_pick_mode) {
    s.Add(KeyOp::kStopPointPick);
    s.Add(KeyOp::kSignalPaintScene);
    s.Add(KeyOp::kLog, 0, 0, "Point selection mode quited on ESCAPE.\r\n");
  } else if ((c.view_mode == 4 || c.view_mode == 5) && c.ecef_transform) {
    s.Add(KeyOp::kResetTransform);
  }
  return s.Finish();
}

// Only modes 1, 5, and 4 with a single model delete anything. Other modes only repaint, and mode
// 17 shows the view without deleting.
std::vector<KeyStep> Delete(const KeyContext& c, Steps& s) {
  const int mode = c.view_mode;
  if (mode == 17) {
    s.Add(KeyOp::kShow);
    return s.End();
  }
  const bool deletes = mode == 1 || mode == 5 || (mode == 4 && c.single_model);
  if (!deletes) {
    s.Add(KeyOp::kRepaint);
    return s.End();
  }
  // A task may be reading the photos, features or points being freed.
  if (c.task_running) {
    s.Add(KeyOp::kStatus, 0, 0, KeyMap::kTaskRefusal);
    s.Add(KeyOp::kRepaint);
    return s.End();
  }
  if (mode == 1) {
    s.Add(KeyOp::kDeletePhoto, 1, 0);
  } else if (mode == 5) {
    s.Add(KeyOp::kDeleteDensePoints);
  } else {
    // In mode 4 SHIFT sets a to 1 and CTRL clears b to 0. For example, CTRL alone gives
    // kDeletePhoto(0, 0) and no modifier gives (0, 1).
    s.Add(KeyOp::kDeletePhoto, c.shift ? 1 : 0, c.ctrl ? 0 : 1);
  }
  return s.Finish();
}

// Each row covers one key in one view mode. needs_single_model restricts the row to a workspace
// showing a single model, pick_mode is the value kStartPick hands the window, and a non-null log
// goes to the log after the status.
struct PickCase {
  int key;
  int mode;
  int needs_single_model;
  int pick_mode;
  const char* status;
  const char* log;
};

// Searched in order, and the first row matching key, mode and model condition wins. A key pressed
// in a mode with no row adds no step.
const PickCase kPickCases[] = {
    {kKeyF1, 4, 0, -2, "Select cameras in a rectangle", nullptr},
    {kKeyF1, 5, 0, -2, "Select dense MVS points in a rectangle",
     "Select 3D points by dragging a rectangle\r\nHold CTRL during dragging to add selection\r\n"
     "Hold SHIFT during dragging to remove selection\r\nHit DELETE key to delete the selected points\r\n"},
    {kKeyF1, 15, 0, 1, "Get point location", nullptr},
    {kKeyF2, 0, 0, 2, "Get two points locations", nullptr},
    {kKeyF2, 15, 0, 2, "Get two points locations", nullptr},
    {kKeyF2, 4, 1, -4, "Find cameras that sees the selected visible points", nullptr},
    {kKeyF2, 5, 0, -2, "Select dense MVS points in a rectangle", nullptr},
    {kKeyF2, 17, 0, -4, "Point selection", nullptr},
};

// A pick, an animation or point picking already under way blocks a new pick. Every path ends with
// End(), so even a matched row gets no finishing step from Decide.
std::vector<KeyStep> StartPick(int key, const KeyContext& c, Steps& s) {
  if (c.pick_mode != 0 || c.animation_state != 0 || c.point_pick_mode != 0) return s.End();
  for (const PickCase& p : kPickCases) {
    if (p.key != key || p.mode != c.view_mode) continue;
    if (p.needs_single_model && !c.single_model) continue;
    s.Add(KeyOp::kStartPick, p.pick_mode);
    s.Add(KeyOp::kStatus, 1, 0, p.status);
    if (p.log) s.Add(KeyOp::kLog, 0, 0, p.log);
    break;
  }
  return s.End();
}

// In modes 4 and 5 the model changes and the view shows; in 15 and 16 the view only shows. In mode
// 1 the model changes and, when several models are shown or the list kind is 2 or more, that
// model's cameras are marked. Other modes add nothing here, leaving only Decide's finishing step.
void ModelStep(const KeyContext& c, Steps& s, KeyOp step) {
  const int mode = c.view_mode;
  if (mode == 4 || mode == 5) {
    s.Add(step);
    s.Add(KeyOp::kShow);
  } else if (mode == 15 || mode == 16) {
    s.Add(KeyOp::kShow);
  } else if (mode == 1) {
    s.Add(step);
    if (c.single_model == 0 || c.list_kind >= 2) s.Add(KeyOp::kMarkModelCameras);
    s.Add(KeyOp::kShow);
  }
}

// E, R, U, W, I: research views.
int ResearchCommand(int key) {
  switch (key) {
    case 'E': return 33385;
    case 'R': return 33258;
    case 'U': return 33391;
    case 'W': return 33447;
    case 'I': return 33396;
    default: return 0;
  }
}

}  // namespace

// Digits and research keys are handled before the switch because each group shares one rule; in
// mode 16 a digit returns to mode 15. Cases that break fall through to Finish, and cases that
// return End() skip it.
std::vector<KeyStep> KeyMap::Decide(int key, const KeyContext& c) {
  Steps s(c.view_mode);
  const int mode = c.view_mode;
  if (key >= '0' && key <= '9') {
    if (mode == 16) {
      s.SetMode(15);
      s.Add(KeyOp::kShow);
    }
    return s.Finish();
  }
  if (const int research = ResearchCommand(key)) {
    if (mode == 17) {
      s.Add(KeyOp::kShow);
      return s.End();
    }
    if (!IsResearchMode(mode)) {
      s.Add(KeyOp::kRepaint);
      return s.End();
    }
    s.Add(KeyOp::kCommandFile, research);
    return s.Finish();
  }
  switch (key) {
    case 'A':
      s.Add(KeyOp::kSetShowBoundingBox, Flip(c.show_bounding_box));
      s.Add(KeyOp::kNotify);
      s.Add(KeyOp::kShow);
      break;
    case 'F':
      // (show_features + 1) % 2 maps 0 to 1 and 1 to 0. In the same way the match and feature
      // styles cycle 0, 1, 2, 0 and the point style cycles through four values.
      s.Add(KeyOp::kSetShowFeatures, (c.show_features + 1) % 2);
      s.Add(KeyOp::kNotify);
      s.Add(KeyOp::kShow);
      break;
    case 'S':
      if (mode == 2) {
        s.Add(KeyOp::kSetMatchStyle, (c.match_style + 1) % 3);
      } else {
        s.Add(KeyOp::kSetSiftStyle, (c.sift_style + 1) % 3);
      }
      s.Add(KeyOp::kNotify);
      s.Add(KeyOp::kShow);
      break;
    case 'O':
      if (mode == 15) {
        s.Add(KeyOp::kNotify);
        s.Add(KeyOp::kShow);
      }
      break;
    case 'Q':
      if (mode == 15) {
        s.SetMode(16);
        s.Add(KeyOp::kShow);
      }
      break;
    case 'T':
      if (mode == 4) {
        s.Add(KeyOp::kSetPointStyle, (c.point_style + 1) % 4);
        s.Add(KeyOp::kRepaint);
        return s.End();
      }
      if (mode == 0) {
        // Detection in the captured rectangle needs exactly two captured points; with any other
        // count the key only repaints.
        if (c.capture_count != 2) {
          s.Add(KeyOp::kRepaint);
          return s.End();
        }
        s.Add(KeyOp::kStartTask, 33393);
      }
      break;
    case 'V':
      s.Add(KeyOp::kViewCurrentCamera);
      break;
    case 'X':
      // task_seconds is -1 without a task, so X then adds only the finishing step. The 128-byte
      // buffer holds either message with two ints, and snprintf truncates anything longer.
      if (c.task_seconds >= 0) {
        char text[128];
        if (c.loading_image != -1) {
          snprintf(text, sizeof(text), "Loading matching record of %d, %d seconds", c.loading_image, c.task_seconds);
        } else {
          snprintf(text, sizeof(text), "Task running for %d seconds; Press X to update timing.", c.task_seconds);
        }
        s.Add(KeyOp::kStatus, 0, 0, text);
      }
      break;
    case 'Z':
      s.Add(KeyOp::kResetView);
      s.Add(KeyOp::kFitZoom);
      break;
    case '\\':
      if (c.animation_state == 0) {
        s.Add(KeyOp::kShow);
        s.Add(KeyOp::kNotify);
      }
      break;
    case '`':
      // The grave key, which also stands for the tilde after NormalizeKeysym, issues its command
      // only in mode 17.
      if (mode != 17) {
        s.Add(KeyOp::kRepaint);
        return s.End();
      }
      s.Add(KeyOp::kCommandFile, 33429);
      break;
    case 'K':
      s.Add(KeyOp::kCommandFile, 33418);
      break;
    case 'Y':
      if (mode == 15) s.Add(KeyOp::kCommandFile, 33406);
      break;
    case kKeyBackSpace:
      return BackSpace(c, s);
    case kKeyTab:
      // Tab swaps modes 4 and 5 only while no animation runs, and it ends with kRepaint because
      // the new mode is never 17.
      if (c.animation_state == 0 && (mode == 4 || mode == 5)) {
        s.SetMode(mode == 4 ? 5 : 4);
        s.Add(KeyOp::kShow);
        s.Add(KeyOp::kUpdateCommandUI);
      }
      break;
    case kKeyReturn:
      s.Add(KeyOp::kShowCommandBox);
      return s.End();
    case kKeyEscape:
      return Escape(c, s);
    case kKeyLeft:
    case kKeyRight:
      s.Add(key == kKeyLeft ? KeyOp::kViewPrev : KeyOp::kViewNext);
      s.Add(KeyOp::kShow);
      return s.End();
    case kKeyUp:
      ModelStep(c, s, KeyOp::kNextModel);
      break;
    case kKeyDown:
      ModelStep(c, s, KeyOp::kPrevModel);
      break;
    case kKeyInsert:
      if (c.animation_state == 0) {
        s.SetMode(0);
        s.Add(KeyOp::kShow);
        s.Add(KeyOp::kNotify);
      }
      break;
    case kKeyDelete:
      return Delete(c, s);
    case kKeyF1:
    case kKeyF2:
      return StartPick(key, c, s);
    case kKeyF3:
      s.Add(KeyOp::kRemoteDetectorDialog);
      return s.End();
    case kKeyF4:
      s.Add(KeyOp::kAnimate, 0, 0, "add");
      break;
    case kKeyF5:
      s.Add(KeyOp::kAnimate, 0, 0, "run");
      break;
    case kKeyF6:
      s.Add(KeyOp::kAnimate, 0, 0, "view 0");
      break;
    case kKeyF11: {
      // A title without leading digits gives no address, and the key then ends with no step at
      // all.
      const std::string address = PhotoPageAddress(c.photo_title);
      if (address.empty()) return s.End();
      s.Add(KeyOp::kStatus, 1, 0, address);
      s.Add(KeyOp::kLaunch, 0, 0, address);
      break;
    }
    default:
      break;
  }
  return s.Finish();
}

// The table is built once, on the first call, as a function-local static and is returned by
// reference, so it lives for the rest of the program.
const std::vector<KeyHelp>& KeyMap::Help() {
  static const std::vector<KeyHelp> keys = {
      {"Return", {kKeyReturn}, "opens the console (below)"},
      {"Left, Right", {kKeyLeft, kKeyRight},
       "the previous or next photo; pair in the pair views; model in the dense view and in the sparse view "
       "showing all models"},
      {"Up, Down", {kKeyUp, kKeyDown}, "the next or previous model (sparse, dense and thumbnail views)"},
      {"Tab", {kKeyTab},
       "switches between the sparse and the dense view. Held down: the match matrix view shows the photos' GPS "
       "positions instead, the photo view the photo undistorted (when its camera has distortion); the view "
       "changes at the next mouse motion over it"},
      {"Insert", {kKeyInsert}, "shows the current photo"},
      {"BackSpace", {kKeyBackSpace},
       "shows the thumbnails; with SHIFT the match matrix; with CTRL lays the thumbnails out as the match "
       "graph's spanning forest (a task)"},
      {"A", {'A'}, "bounding box on or off"},
      {"F", {'F'}, "features on or off"},
      {"S", {'S'}, "the next feature style; in the pair view the next match style"},
      {"T", {'T'},
       "sparse view: the next point style; photo view with two points captured (F2): feature detection in "
       "that rectangle (a task)"},
      {"V", {'V'}, "sparse view: looks from the current camera"},
      {"X", {'X'}, "the running task's time on the status line"},
      {"Z", {'Z'},
       "resets the view; the 2D views then fit their content into the window; the 3D views show the points' "
       "longest side 1000 pixels long (see \"The mouse and the views\")"},
      {"`\\`", {'\\'}, "shows the view again and refreshes the menus"},
      {"Delete", {kKeyDelete},
       "thumbnails: takes the current photo out of every model and frees it; dense view: deletes the selected "
       "points; sparse view showing one model: takes the selected cameras (none selected: the current photo) "
       "out of that model, with SHIFT out of every model, with CTRL only the current photo. Refused while a "
       "task runs"},
      {"Escape", {kKeyEscape},
       "stops playing saved views; else leaves control-point picking; else, in the sparse and dense views, "
       "clears the current model's GPS transformation"},
      {"F1", {kKeyF1},
       "drag a rectangle: selects cameras in the sparse view, dense points in the dense view (CTRL while "
       "dragging adds, SHIFT removes; Delete deletes them)"},
      {"F2", {kKeyF2},
       "photo view: capture two points; sparse view showing one model: drag a rectangle to select the cameras "
       "that see most of its points; dense view: as F1"},
      {"F3", {kKeyF3}, "asks for the remote detector's server, port and option words (as command 33372)"},
      {"F4, F5, F6", {kKeyF4, kKeyF5, kKeyF6},
       "saved views: `am add`, `am run`, `am view 0` (below)"},
      {"F11", {kKeyF11}, "opens the current photo's page on Flickr when its title begins with its number"},
      {"0 to 9, O, Q", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'O', 'Q'},
       "switch the research repetition views"},
      {"E, R, U, W, I, K, Y, `` ` ``", {'E', 'R', 'U', 'W', 'I', 'K', 'Y', '`'},
       "research commands without an action"},
  };
  return keys;
}
