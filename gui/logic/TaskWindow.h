#ifndef KORV_GUI_LOGIC_TASKWINDOW_H_
#define KORV_GUI_LOGIC_TASKWINDOW_H_

#include <string>
#include <vector>

#include "foundation/Points.h"

class BasicImage;
class NViewMatcher;

// The window a task was started from. The main window implements it; tasks
// of the batch modes have none. The queries run on the thread that starts
// the task; the view operations are called from the task thread and only
// post their work to the GUI thread, returning at once.
class TaskWindow {
 public:
  virtual ~TaskWindow() {}
  // CTRL or SHIFT held now, or flagged by the socket line being run. CTRL
  // is asked when the task starts; SHIFT by the task thread, when a task
  // reaches the step that uses it.
  virtual int IsCtrlHeld() = 0;
  virtual int IsShiftHeld() { return 0; }
  // The window's status line; safe from any thread.
  virtual void SetStatusbarMSG(const char* text, int flag) = 0;

  // What a task reads of the window, copied when it starts.
  virtual NViewMatcher* Workspace() { return nullptr; }
  virtual std::string FileName() { return std::string(); }
  virtual std::vector<std::string> FileList() { return {}; }
  virtual int ViewMode() { return 0; }
  // The points captured in the view (at most two corners); returns the count.
  virtual int CapturedPoints(float corners[2][2]) {
    (void)corners;
    return 0;
  }

  // Hands a computed thumbnail layout to the window's image view, which
  // swaps it in under its own lock before this returns (from any thread).
  virtual void SetThumLayout(const std::vector<BasicImage*>& photos, const Points<int>& grid,
                             const std::vector<int>& separators, int mode) {
    (void)photos;
    (void)grid;
    (void)separators;
    (void)mode;
  }

  // Posted to the GUI thread.
  virtual void PaintViewSwitch(int mode, int flag) {
    (void)mode;
    (void)flag;
  }
  virtual void PaintViewUpdate(int flag) { (void)flag; }
  virtual void UpdateCommandUI() {}
  virtual void NotifyInterfaceUpdate() {}
  virtual void ShowLogWindow(int show) { (void)show; }
  virtual void PostMessage(unsigned message, unsigned value) {
    (void)message;
    (void)value;
  }
};

// Everything a task works on, taken on the starting thread before the task
// thread exists: the dialogs and the socket may overwrite the window's
// buffers while the task runs.
struct TaskStart {
  unsigned id = 0;
  TaskWindow* window = nullptr;  // null: a batch task
  NViewMatcher* workspace = nullptr;
  int ctrl = 0;
  int view_mode = 0;
  std::string file_name;
  std::vector<std::string> file_list;
  std::string argument;  // GlobalUtil::szArgument
  int capture_count = 0;
  float captured[2][2] = {{0, 0}, {0, 0}};
};

// The start record of a command for a window (null: no window, no keys).
TaskStart CollectTaskStart(unsigned id, TaskWindow* window);

#endif  // KORV_GUI_LOGIC_TASKWINDOW_H_
