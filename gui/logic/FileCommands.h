#ifndef KORV_GUI_LOGIC_FILECOMMANDS_H_
#define KORV_GUI_LOGIC_FILECOMMANDS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "gui/logic/XFileOpen.h"

class NViewMatcher;
class TwoViewMatcher;

// What the file commands need of their main window, the workspace aside.
// The main window implements it (fakes in tests); the operations it shares
// with the dispatcher's ports have their signatures. Every call comes on the
// GUI thread.
class FileCommandWindow {
 public:
  virtual ~FileCommandWindow() {}
  // 1 when a task could start now.
  virtual int TaskLockFree() = 0;
  // Starts the task thread with the id by the window's starting rule (a
  // refusal goes to the status line); its generation, 0 when refused.
  virtual uint64_t StartTask(unsigned id) = 0;
  // Runs `then` on the GUI thread once the task of `generation` has ended
  // and a new task may start; dropped when the window closes first.
  virtual void WhenTaskEnded(uint64_t generation, std::function<void()> then) = 0;
  // A command that came over the socket is running: its line's argument
  // answers the dialogs.
  virtual bool SocketCommandRunning() = 0;
  virtual void SetStatusbarMSG(const char* text, int flag) = 0;
  // CTRL and SHIFT as the command sees them: the socket line's flags while
  // a socket command runs.
  virtual int IsCtrlHeld() = 0;
  virtual int IsShiftHeld() = 0;
  // The dialogs. Answers land in FileOpen() (file_name, file_list) and in
  // Argument() (text); over the socket they answer without showing.
  virtual int GetOpenFilePreview(const char* title, const char* filters, int preview, int multiple) = 0;
  virtual int GetSaveFile(const char* title, const char* filters) = 0;
  virtual int GetTextInput(const char* title, const char* suggestions) = 0;
  virtual XFileOpen& FileOpen() = 0;
  virtual const char* Argument() = 0;
  virtual void SetArgument(const char* text) = 0;
  // The view.
  virtual int ViewMode() = 0;
  virtual void SetViewMode(int mode) = 0;
  virtual void PaintViewUpdate(int flag) = 0;
  virtual void PaintViewSwitch(int mode, int flag) = 0;
  virtual void ChangeView(int view) = 0;  // makes view record `view` current
  virtual void ResetCoordinate() = 0;     // the view transform back to its start
  virtual void BusyCursor(int busy) = 0;
  virtual void SetAnimationState(int state) = 0;
  // Posts command `id` to the window's own queue: it runs once the GUI
  // thread's main loop gets to it.
  virtual void PostCommand(unsigned id) = 0;
  virtual void ShowLogWindow(int show) = 0;
  // Refreshes the menu and toolbar states.
  virtual void NotifyInterfaceUpdate() = 0;
};

// The commands that ask something first (a file, a list, a text) or edit
// the workspace directly on the GUI thread, and the file commands built on
// the dialogs. Holds no state of its own: the window's dialog state and the
// workspace carry everything between commands. GUI thread only.
class FileCommands {
 public:
  FileCommands(FileCommandWindow& window, NViewMatcher& workspace) : window_(window), workspace_(workspace) {}

  // A dialog-first id. Every id is refused while a task runs, before any
  // dialog, with "Cannot do this while running a task thread". The menu
  // and toolbar states are refreshed after each command, except after a
  // cancelled GPS list and for ids without an action.
  void HandleCommandFile(unsigned id);

  // The model file named on the command line: loaded (task 33045, then the
  // sparse view) when its first ".nvm" ends it; otherwise an "ERROR: " line
  // names it and nothing is loaded.
  void LoadNVMatchEXT(const char* path);
  void OnLoadNVMatch(unsigned id);    // 33045, 33202, 33355
  void OnSaveNVMatch(unsigned id);    // 33044, 33200, 33223, 33226, 33282
  void OnFileAddMultiple();           // 33166
  void OnFileComboPlus();             // 33028
  void OnReplaceFeature();            // 33167
  void OnLoadInlierMatch();           // 33021
  void OnSaveInlierMatch();           // 33057
  void OnDiscardInlierMatch();        // 33239
  // A depth-model file: task 33085 (which has no work), then view mode 7
  // whether or not the task could start.
  void OnFile3DModel();

 private:
  int GetOpenFile(const char* title, const char* filters) { return window_.GetOpenFilePreview(title, filters, 0, 0); }
  // OnSaveNVMatch; the generation of the save task it started (0: none),
  // whether the dialog was cancelled and whether the name chosen is a
  // model file's (other names go to the PLY, image-list and other writers).
  uint64_t SaveChosenFile(unsigned id, bool* cancelled, bool* model_file);
  // Its PLY, image-list, script, control-point, Bundler and ".aln" writers.
  void SavePoints(const char* path);
  void SaveImageList(const char* path, int current_model_only);
  void SaveMoveScript(const char* path);
  void SaveControlPoints(const char* path);
  void SaveBundlerOut(const char* path);
  void SaveTransform(const char* path);
  // Returns 0 when the command ends without the refresh.
  int Act(unsigned id);
  // NViewMatcher::DeleteSelectedPhoto, then what went on the status line.
  void DeletePhotos(int all_models, int use_selection);
  // 33047: says what it removed, or that there was nothing to remove.
  void ClearWorkspace();
  // 33216 (CTRL: every model but the current one) and 33237: say what
  // they deleted, or that there was nothing to delete.
  void DeleteSelectedModel(bool others);
  // 33198 (CTRL: the photos outside every model): says how many went.
  void DeleteReconstructed(bool unreconstructed);
  // 33048 and 33074 outside the views they work in.
  void SayNotInThisView(const char* command, const char* views);
  void DeleteAllModels();
  // After a write of the pair's inlier matches (through the saver): what
  // both match files now hold of it, or which did not take the write.
  void SayInlierWrite(TwoViewMatcher& pair, const char* command, const char* done);
  void Calibration();
  void DenseWorkspace();
  void ExternalTool();
  // The tool runs once a model file was written for it.
  void RunToolOnSavedModel(const std::string& tool);
  void ControlPoints();
  int GpsTransform();

  FileCommandWindow& window_;
  NViewMatcher& workspace_;
};

// The external tool dialog's suggestions: the three tool templates, one a line.
std::string ExternalToolSuggestions();

#endif  // KORV_GUI_LOGIC_FILECOMMANDS_H_
