#ifndef KORV_GUI_LOGIC_SETTINGSCOMMANDS_H_
#define KORV_GUI_LOGIC_SETTINGSCOMMANDS_H_

#include <cstdint>

class BitmapRGBI;
class CommandHistory;
class ConsoleInterpreter;
class NViewMatcher;

// What the settings, window and help commands need of their main window,
// the workspace aside. Every call comes on the GUI thread.
class SettingsWindow {
 public:
  virtual ~SettingsWindow() {}
  virtual int IsCtrlHeld() = 0;
  virtual int IsShiftHeld() = 0;
  virtual void SetStatusbarMSG(const char* text, int flag) = 0;
  // The text dialog: 1 when confirmed, the text then in Argument(); the
  // lines of `suggestions` are offered as choices.
  virtual int GetTextInput(const char* title, const char* suggestions) = 0;
  virtual const char* Argument() = 0;
  // The dialog state's file name: a socket command's argument.
  virtual const char* FileName() = 0;
  virtual uint64_t StartTask(unsigned id) = 0;
  // A task of any window holds the task thread.
  virtual int TaskRunning() = 0;
  virtual int AnimationState() = 0;

  // The window's and its view's switches.
  virtual int& DarkBackground() = 0;
  virtual int& VisionFlip() = 0;
  virtual int& Perspective3D() = 0;
  virtual int& WindowOnTop() = 0;
  virtual int& LowPriority() = 0;
  virtual int& CaptureZoom() = 0;
  virtual void SetCaptureReuseRegion(int reuse) = 0;
  virtual void SetKeepAbove(int above) = 0;
  // Lowers the process's scheduling priority (GlobalTasks::SetTaskLowPriority).
  virtual void LowerTaskPriority() = 0;

  // The locked view: the recorded frame is replayed while ListEnabled.
  virtual int ListEnabled() = 0;
  virtual void UnlockView() = 0;  // cleared without a repaint request
  // Under the view's context lock: record the next frame, then replay it;
  // then a repaint request.
  virtual void LockView() = 0;

  // Captures (view thread rules of the window): 1 when drawn.
  virtual int PaintToBitmapA4(BitmapRGBI& bitmap) = 0;
  virtual int PaintZoomBitmap(BitmapRGBI& bitmap, int zoom) = 0;
  virtual void SaveCurrentView(BitmapRGBI& bitmap, int flag) = 0;

  virtual void PaintViewUpdate(int flag) = 0;
  virtual void RepaintRequest() = 0;
  virtual void RandomizeFeatureColors() = 0;
  // Modal: returns once the box is closed; over the socket the text goes
  // to the log and no box shows.
  virtual void ShowAbout() = 0;
  // The paint thread ends, then the close is posted to the window's queue.
  virtual void CloseWindow() = 0;
  virtual void CreateInstance() = 0;
  virtual void QuitMainLoop() = 0;
  // The task thread has been asked to stop: quit once it has ended and been
  // joined, after flushing the log.
  virtual void QuitAfterTask() = 0;
  virtual void LaunchFile(const char* text) = 0;
};

// The help menu's pages, relative to the program folder (made by the build
// from the READMEs), and the desktop program that opens them.
extern const char* const kDocumentationPage;
extern const char* const kReadmePage;
extern const char* const kQuestionsPage;
extern const char* const kPageOpener;

// The commands the dispatcher does not route elsewhere: settings switches,
// numeric setting dialogs, captures, windows, exit and help. GUI thread only;
// ids it does not know are ignored.
class SettingsCommands {
 public:
  SettingsCommands(SettingsWindow& window, NViewMatcher& workspace, CommandHistory& history,
                   ConsoleInterpreter& console)
      : window_(window), workspace_(workspace), history_(history), console_(console) {}

  void HandleCommandMisc(unsigned id);

  // The id's switch as a pointer into the workspace or the process-wide
  // settings, or null when the id is no plain switch.
  int* Switch(unsigned id);

 private:
  bool ViewSwitch(unsigned id);
  void SaveView();
  void CopyView();
  void DetectorDialog(int mode);
  void SequenceMatch();
  void AskNumber(const char* title, const char* format, int current, void (*apply)(int));
  void ReserveMemory();
  // Opens a page of the program folder with the desktop's opener; without one
  // the log says where the page is.
  void OpenHelpPage(const char* page);
  void Exit();

  SettingsWindow& window_;
  NViewMatcher& workspace_;
  CommandHistory& history_;
  ConsoleInterpreter& console_;
};

#endif  // KORV_GUI_LOGIC_SETTINGSCOMMANDS_H_
