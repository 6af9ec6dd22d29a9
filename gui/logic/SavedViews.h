#ifndef KORV_GUI_LOGIC_SAVEDVIEWS_H_
#define KORV_GUI_LOGIC_SAVEDVIEWS_H_

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "views/math/GlTransform.h"

// The saved-view list file ("capture.txt"): the count, then one line of 17
// numbers per view (seven ints, ten doubles at 6 significant digits), no
// names. Writes in the classic locale.
void WriteSavedViews(std::ostream& out, const std::vector<GlTransform>& views);
// Reads a list file into `views`: entries keep the fields the file does not
// hold (the name); new entries start as default records. The list ends up
// as long as the view lines read, at most the file's count, so a count
// larger than the file holds keeps only the lines present. Returns the views
// read; 0 (list untouched) when the count is not a positive number or no
// view line could be read.
int ReadSavedViews(std::istream& in, std::vector<GlTransform>& views);

// One frame of a camera flight from a to b at m in [0, 1]: `view` (a copy of
// a's record) gets the interpolated content size, zoom, orientation (the
// shorter way: b's quaternion is flipped when the two point apart) and the
// translation that puts the interpolated centre where it belongs.
void FlightFrame(const GlTransform& a, const GlTransform& b, double m, GlTransform* view);
// The photo shown at m of a flight from photo a to photo b among n slots,
// going round the shorter way.
int FlightPhoto(int a, int b, int n, double m);

// What a saved view takes from the window when it is added, set or inserted.
struct SavedViewSource {
  int view_mode = 0;
  int current_photo = 0;  // the photo index of the current photo
  int current_model = 0;
  int show_features = 0;
  int sift_style = 0;
  int point_style = 0;
};
// Fills the first four fields of a saved view from the window's state.
void FillSavedViewFields(const SavedViewSource& source, GlTransform* view);

// The saved views of a window. `speed` is read by the paint thread while
// it plays; the list itself is only changed while nothing plays.
struct SavedViewList {
  int break_ms = 1000;        // pause of views added or inserted from now on
  std::atomic<float> speed{1.0f};
  std::atomic<bool> playing{false};  // the paint thread is inside Play
  std::vector<GlTransform> views;
};

// What the animation needs of its window.
class AnimationWindow {
 public:
  virtual ~AnimationWindow() {}
  // GUI thread, and the paint thread while it plays.
  virtual GlTransform& CurrentView() = 0;
  virtual SavedViewSource Source() = 0;
  virtual void SetViewMode(int mode) = 0;  // view_mode, then glChangeView(mode, -1)
  virtual void SetCurrentImage(int photo) = 0;
  virtual void SetCurrentModel(int model) = 0;
  virtual void SetShowFeatures(int value) = 0;
  virtual void SetSiftStyle(int value) = 0;
  virtual void SetPointStyle(int value) = 0;
  virtual int PhotoCount() = 0;
  // GUI thread: wake the paint thread for a repaint; hide the log window,
  // saying whether it was shown.
  virtual void RequestRepaint() = 0;
  virtual bool HideLogWindow() = 0;
  // Any thread: show the log window again.
  virtual void ShowLogWindow() = 0;
  // GUI thread: 1 when a file of that name may be written; 0, with an
  // "ERROR: " line, when it is a photo of the workspace or a photo's
  // feature or match file.
  virtual int SparesThePhotoFiles(const char* path) = 0;
  // Paint thread: one frame with the view's recording flags; the clock in
  // microseconds; a sleep; whether the window is closing.
  virtual void DrawFrame(int list_enabled, int record_list) = 0;
  virtual int64_t NowMicroseconds() = 0;
  virtual void SleepMilliseconds(int ms) = 0;
  virtual bool ExitRequested() = 0;
};

// The "am" words (GUI thread) and the playing (paint thread) of a window's
// saved views. `state` is the window's animation state that its paint
// thread watches: 0 idle, 19 play the list once, 20 loop. While the list
// plays, words that would change it are refused: the paint thread reads it
// without a lock.
class SavedViewAnimator {
 public:
  SavedViewAnimator(SavedViewList& list, std::atomic<int>& state, AnimationWindow& window)
      : list_(list), state_(state), window_(window) {}

  // The text after "am" of a console line, or a key's word.
  void HandleCommandAnimate(const char* words);
  // Plays the list; returns when it ends (the caller sets the state to 0).
  void Play();

  static const char* kUsage;

  // The words, as the README lists them: word, arguments, what it does.
  struct WordHelp {
    const char* word;
    const char* args;
    const char* help;
  };
  static const std::vector<WordHelp>& Words();

 private:
  void Add();
  void Run();
  void Save(const char* path);
  void Load(const char* path);
  void Numbered(const char* word, const char* rest);
  void Fly(const GlTransform& a, const GlTransform& b);
  bool Playing() const { return state_ == 19 || state_ == 20 || list_.playing; }

  SavedViewList& list_;
  std::atomic<int>& state_;
  AnimationWindow& window_;
  // The playing hid the log window: its end shows it again.
  std::atomic<bool> log_hidden_{false};
};

#endif  // KORV_GUI_LOGIC_SAVEDVIEWS_H_
