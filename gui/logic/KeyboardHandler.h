#ifndef KORV_GUI_LOGIC_KEYBOARDHANDLER_H_
#define KORV_GUI_LOGIC_KEYBOARDHANDLER_H_

#include <cstdint>

#include "gui/logic/KeyMap.h"

class NViewMatcher;

// What the key map needs of its main window, the workspace aside. Every
// call comes on the GUI thread.
class KeyWindow {
 public:
  virtual ~KeyWindow() {}
  // CTRL and SHIFT: the left keys, or the socket line's flags.
  virtual int IsCtrlHeld() = 0;
  virtual int IsShiftHeld() = 0;
  virtual int ViewMode() = 0;
  virtual void SetViewMode(int mode) = 0;
  virtual int& ShowFeatures() = 0;
  virtual int PickMode() = 0;
  // Starts a selection or capture: pick_mode, captured count 0.
  virtual void StartPick(int pick_mode) = 0;
  virtual int CaptureCount() = 0;
  virtual int AnimationState() = 0;
  virtual void StopAnimation() = 0;
  virtual int ListKind() = 0;      // the thumbnail view's list kind
  virtual int PreviousView() = 0;  // the view window's previous view mode

  virtual void PaintViewUpdate(int flag) = 0;
  virtual void SignalRePaint() = 0;
  virtual void NotifyInterfaceUpdate() = 0;
  virtual void UpdateCommandUI() = 0;
  virtual void SetStatusbarMSG(const char* text, int flag) = 0;
  virtual void FitZoom() = 0;  // glSetZoom(0)
  virtual uint64_t StartTask(unsigned id) = 0;
  virtual void HandleCommandFile(unsigned id) = 0;
  virtual void HandleCommandMisc(unsigned id) = 0;
  virtual void HandleCommandAnimate(const char* words) = 0;
  virtual void OnViewCurrentCamera() = 0;
  virtual void OnViewPrev() = 0;
  virtual void OnViewNext() = 0;
  virtual void SwitchToNextModel() = 0;
  virtual void SwitchToPrevModel() = 0;
  // The thumbnails of the current model's photos are marked.
  virtual void MarkModelCameras() = 0;
  virtual void PaintViewSetPrevious() = 0;
  virtual void ResetImageList() = 0;
  virtual void ShowCommandBox() = 0;
  virtual void LaunchFile(const char* text) = 0;
};

// A main window's keys (HandleCommandKeyboard): reads the state the key map
// decides on, then carries its steps out on the window and the workspace.
// GUI thread only.
class KeyboardHandler {
 public:
  KeyboardHandler(KeyWindow& window, NViewMatcher& workspace) : window_(window), workspace_(workspace) {}

  // key: a keysym as NormalizeKeysym gives it.
  void HandleCommandKeyboard(int key);

  KeyContext Context();
  void Apply(const KeyStep& step);

 private:
  KeyWindow& window_;
  NViewMatcher& workspace_;
};

#endif  // KORV_GUI_LOGIC_KEYBOARDHANDLER_H_
