#ifndef KORV_GUI_LOGIC_KEYMAP_H_
#define KORV_GUI_LOGIC_KEYMAP_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

// X keysyms the window uses.
enum Keysym {
  kKeyBackSpace = 65288,
  kKeyTab = 65289,
  kKeyReturn = 65293,
  kKeyEscape = 65307,
  kKeyLeft = 65361,
  kKeyUp = 65362,
  kKeyRight = 65363,
  kKeyDown = 65364,
  kKeyInsert = 65379,
  kKeyF1 = 65470,
  kKeyF2 = 65471,
  kKeyF3 = 65472,
  kKeyF4 = 65473,
  kKeyF5 = 65474,
  kKeyF6 = 65475,
  kKeyF11 = 65480,
  kKeyShiftLeft = 65505,
  kKeyShiftRight = 65506,
  kKeyControlLeft = 65507,
  kKeyControlRight = 65508,
  kKeyDelete = 65535,
};

// The keysym the key map takes for a pressed key: small letters as their
// capitals, the tilde as the grave accent, and (from the main window's
// handler, which has the key's text) a text starting with a carriage return
// as Return. text may be null.
int NormalizeKeysym(int keysym, const char* text);

// The socket line's modifier flags, standing for the keyboard while a socket
// command runs.
struct SocketKeys {
  bool running = false;
  bool ctrl = false;
  bool shift = false;
};

// Whether a key is held: while a socket command runs the left Control and
// left Shift keys answer with the line's flags; everything else asks the X
// server's keymap (`held`). Only the left keys ever count as CTRL and SHIFT.
int GetKeyPressed(int keysym, const SocketKeys& socket, const std::function<int(int keysym)>& held);

// What the key map reads of the window when a key arrives.
struct KeyContext {
  int view_mode = 0;
  int show_features = 0;
  int show_bounding_box = 0;
  int match_style = 0;
  int sift_style = 0;  // the global feature glyph style
  int point_style = 0;
  int single_model = 0;
  int point_pick_mode = 0;
  int pick_mode = 0;
  int animation_state = 0;
  int capture_count = 0;
  int list_kind = 0;      // the thumbnail view's list kind
  int previous_view = 0;  // the view window's previous view mode
  int ctrl = 0;           // left Control held (GetKeyPressed)
  int shift = 0;          // left Shift held
  int task_seconds = -1;  // seconds of the running task, -1 without one
  int task_running = 0;   // the task lock is taken
  int loading_image = -1; // photo whose match record is being loaded
  int ecef_transform = 0; // the current model holds an earth-centred similarity
  std::string photo_title;  // title of the current photo
};

// One thing the window does for a key. The window runs the steps in order.
enum class KeyOp {
  kSetViewMode,        // a: the mode
  kShow,               // PaintViewUpdate(0)
  kRepaint,            // wake the paint thread
  kNotify,             // menu and toolbar states refreshed
  kUpdateCommandUI,
  kSetShowBoundingBox, // a
  kSetShowFeatures,    // a
  kSetMatchStyle,      // a
  kSetSiftStyle,       // a
  kSetPointStyle,      // a
  kStartTask,          // a: task id, by the window's starting rule
  kCommandFile,        // a: id for HandleCommandFile
  kViewCurrentCamera,
  kStatus,             // text, a: the status flag
  kLog,                // text
  kResetView,          // PaintViewUpdate(1)
  kFitZoom,            // glSetZoom(0)
  kShowCommandBox,
  kViewPrev,
  kViewNext,
  kNextModel,
  kPrevModel,
  kMarkModelCameras,   // the current model's photos marked in the thumbnails
  kSetPreviousView,    // PaintViewSetPrevious
  kResetImageList,
  kStopAnimation,      // animation_state = 0
  kStopPointPick,      // point_pick_mode = 0
  kSignalPaintScene,
  kResetTransform,     // the current model's transformation cleared
  kDeletePhoto,        // a, b: DeleteSelectedPhoto arguments
  kDeleteDensePoints,
  kStartPick,          // a: pick_mode; the capture count goes to 0
  kAnimate,            // text: the saved-view words
  kRemoteDetectorDialog,
  kLaunch,             // text: opened with the desktop program
};

struct KeyStep {
  KeyOp op;
  int a = 0;
  int b = 0;
  std::string text;

  KeyStep(KeyOp o, int x = 0, int y = 0, std::string t = std::string()) : op(o), a(x), b(y), text(std::move(t)) {}
  bool operator==(const KeyStep& other) const {
    return op == other.op && a == other.a && b == other.b && text == other.text;
  }
};

// One row of the key table the README shows: the keys (as markdown), their
// keysyms and what they do. Every key the map acts on has a row.
struct KeyHelp {
  const char* name;
  std::vector<int> keys;
  const char* help;
};

// The window's key map: what a normalised key does in a state. Keeps no
// state of its own. Unless a key's action says it ends there, the steps end
// with the finishing step: kShow in view mode 17 (taken with the mode the
// action leaves), otherwise kRepaint.
class KeyMap {
 public:
  static std::vector<KeyStep> Decide(int key, const KeyContext& context);
  // The key table, in the order the README lists it.
  static const std::vector<KeyHelp>& Help();

  // The page F11 opens for a photo title: its leading decimal digits are the
  // photo's number on the sharing site. Empty when the title has none.
  static std::string PhotoPageAddress(const std::string& title);

  // Refusal of keys that would free data a task may be using.
  static const char* kTaskRefusal;
};

#endif  // KORV_GUI_LOGIC_KEYMAP_H_
