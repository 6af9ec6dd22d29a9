#ifndef KORV_GUI_LOGIC_CONSOLE_H_
#define KORV_GUI_LOGIC_CONSOLE_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

class NViewMatcher;

// The words of the window's one-line console, in table order.
enum class ConsoleWord {
  kNone,
  // Taken at any time.
  kFind, kLocate, kPointSize, kCameraSize, kCaptureZoom, kMoveScript, kTextScale, kSetColor, kSelect, kChangeDir,
  kTexturedPoints, kMinViews,
  // Ignored while a task runs.
  kAnimate, kNv, kFlush, kLog, kChangeLog, kSettingsFile, kSettingsLoad, kPwd, kRepeat, kOrient, kAlignFirst,
  kRotateX, kSort, kFocalAnimation, kFocal, kCameraInfo, kModelInfo, kTrackInfo, kPairInfo, kSift, kDeleteAfter,
  kCalibration, kSaveAscii, kSweepView, kRepx, kCapture, kSkipMatches, kListen, kWindowSize, kNewWindow, kSweep,
};

// One console line, parsed. Numbers keep their defaults when they cannot be
// read; `has_value` says whether the first number was read.
struct ConsoleCommand {
  ConsoleWord word = ConsoleWord::kNone;
  int n[4] = {0, 0, 0, 0};
  int index = 0;  // setc: the colour target
  float f = 0;
  bool has_value = false;
  std::string text;  // find, cd, clog: the argument; am, nv: the rest; listen: the first word
  // A number that is not finite, does not fit, or is no size the setting
  // can use: the "ERROR: " line printed instead of running the word.
  std::string error;
};

// Workspace settings of the "nv" words, in table order.
enum class NvWord {
  kNone, kClear, kMerge, kSpanningForest, kExperiment, kPreemptiveMin, kDiscardLow, kToggleRtc, kTopMatches,
  kBlockSize, kLoadThreads, kNoTopMatches, kRepairNvm, kOneModel, kTwoModels, kSkipUndistorted, kVirtual,
  kSequenceWindow,
};

struct NvCommand {
  NvWord word = NvWord::kNone;
  int n[4] = {0, 0, 0, 0};
  bool has_value = false;
  std::string error;  // as in ConsoleCommand
};

// One word of a console table as the README lists it: the word with its
// arguments, and what it does.
struct ConsoleWordHelp {
  std::string line;
  const char* help;
};
enum class ConsoleTable { kAnyTime, kNoTask, kNv };

class Console {
 public:
  // The first word of the tables that the line matches; kNone for an empty
  // line, an unknown one, and a second-table word while a task runs.
  static ConsoleCommand Parse(const std::string& line, bool task_running);
  // An "nv" line without its first two letters.
  static NvCommand ParseNv(const std::string& rest);

  // The words of a table in the order they are matched ("nv" words
  // without their "nv ").
  static std::vector<ConsoleWordHelp> Words(ConsoleTable table);

  // Writes the "movn" script for n photos: two move lines per photo.
  static void WriteMoveScript(std::ostream& out, int n);

  // The camera "delx" drops first, the others after it with it: the one
  // that joined the model right after `photo`, the cameras having joined
  // in the order `cameras`. -1 when none goes: `photo` is not one of them,
  // is the last, or is the first (the model would keep a single camera,
  // and the model store resets such a model whole).
  static int DelxFirstDropped(const std::vector<int>& cameras, int photo);
};

// The console's history: lines oldest first, and the position of the last
// recall with Tab (0: none, the entry holds new text). GUI thread only.
class CommandHistory {
 public:
  // Return in the entry: an empty text is not kept. true when appended.
  bool Enter(const std::string& text);
  // Tab: false with an empty history (the entry handles the key). Otherwise
  // *text is the line to show: the newest first, then older ones, then an
  // empty entry, then the newest again.
  bool Recall(std::string* text);
  void Clear();
  const std::vector<std::string>& lines() const { return lines_; }
  std::string Last() const { return lines_.empty() ? std::string() : lines_.back(); }

 private:
  std::vector<std::string> lines_;
  uint64_t cursor_ = 0;
};

// The console entry's answer to one of its events.
struct EntryAction {
  bool hide = false;      // the entry is hidden
  bool consumed = false;  // the entry does not handle the event itself
  bool set_text = false;  // the entry's text becomes `text`
  std::string text;
  bool run = false;       // the history's last line is run
};
enum class EntryEvent { kFocusOut, kKeyPress, kOther };
// Return enters a non-empty text into the history (and runs it), Escape and
// losing the focus hide the entry, Tab recalls history lines. Keys are told
// apart by the low byte of their key value.
EntryAction HandleEntryEvent(EntryEvent event, unsigned key, const std::string& text, CommandHistory& history);

// The largest view side X (16-bit signed coordinates) and GL can be asked
// for; a window's screen and GL driver may allow less.
const int kMaxViewSide = 32767;
// The largest camera glyph size "csz" may scale the view's to: the painters
// take it as a float, and a saved view holding "inf" cannot be read again.
const double kMaxCameraSize = 1e6;
// "movn" renames the files of one dense export, numbered to four digits in
// their new names: more photos than that cannot be meant.
const int kMaxMoveScriptPhotos = 10000;
// "czoom": a zoomed capture is cut to 25000 pixels a side, which a region
// of 250 pixels reaches at this factor; more would only add tiles.
const int kMaxCaptureZoom = 100;

// What the console needs of its window besides the workspace. GUI thread.
class ConsoleWindow {
 public:
  virtual ~ConsoleWindow() {}
  virtual void SetStatusbarMSG(const char* text, int flag) = 0;
  virtual void Repaint() = 0;  // repaint request to the view
  virtual void UpdateCommandUI() = 0;
  virtual void SetPointSize(float size) = 0;
  // Refused with an "ERROR: " line when the scaled size would not be usable.
  virtual void ScaleCameraSize(float factor) = 0;
  virtual void SetTextScale(float scale) = 0;
  virtual int& CaptureZoom() = 0;
  // The number of screen points to capture; the captured count goes to 0.
  virtual void SetCaptureLimit(int points) = 0;
  virtual void SetViewMode(int mode) = 0;  // then PaintViewUpdate(0)
  // PaintViewUpdate(0): the title, size and picture of the view as the
  // current photo, pair and model now stand.
  virtual void ShowView() = 0;
  // Refused with an "ERROR: " line beyond what the screen and GL can give.
  virtual void SetViewDimension(int width, int height) = 0;
  virtual void CreateInstance() = 0;
  virtual void HandleCommandAnimate(const char* words) = 0;
  virtual void HandleCommandFile(unsigned id) = 0;
  virtual void HandleCommandMisc(unsigned id) = 0;
  virtual uint64_t StartTask(unsigned id) = 0;
  virtual void PostCommand(unsigned id) = 0;
  virtual void StartListenToCommand(int port, int log) = 0;
  virtual void AnimateFocalLengths(int step) = 0;
  virtual void PrintCurrentCameraInfo() = 0;
  // Opens a text with the desktop programs (GlobalLaunchFile).
  virtual void LaunchFile(const char* text) = 0;
};

// Runs console lines on a window and its workspace. GUI thread only.
class ConsoleInterpreter {
 public:
  ConsoleInterpreter(ConsoleWindow& window, NViewMatcher& workspace) : window_(window), workspace_(workspace) {}

  // Runs the history's last line (HandleCommandText).
  void Run(CommandHistory& history);
  // Runs one line as the history's last.
  void RunLine(CommandHistory& history, const std::string& line);

 private:
  void Execute(CommandHistory& history, const ConsoleCommand& command);
  void ExecuteNv(const NvCommand& command);
  void ShowStatus(const char* text) { window_.SetStatusbarMSG(text, 0); }

  ConsoleWindow& window_;
  NViewMatcher& workspace_;
};

#endif  // KORV_GUI_LOGIC_CONSOLE_H_
