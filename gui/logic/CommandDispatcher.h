#ifndef KORV_GUI_LOGIC_COMMANDDISPATCHER_H_
#define KORV_GUI_LOGIC_COMMANDDISPATCHER_H_

#include <cstdint>

class NViewMatcher;

// The members of a main window that the dispatcher reads and changes.
struct DispatchState {
  int view_mode = 0;
  int animation_state = 0;               // nonzero while an animation plays
  unsigned last_zoom_command = 32805;    // repeated by 132
  int show_features = 0;
  int show_planes = 0;
};

// The main window as the dispatcher sees it. Every call comes from the GUI
// thread; the window fills them with its view, thumbnail view, log window
// and the handlers of the other command groups.
class CommandPorts {
 public:
  virtual ~CommandPorts() {}
  virtual int IsCtrlHeld() = 0;
  virtual int IsShiftHeld() = 0;
  virtual void SetStatusbarMSG(const char* text, int flag) = 0;
  // Posts the refresh of menus and toolbar.
  virtual void NotifyInterfaceUpdate() = 0;
  virtual void PaintViewUpdate(int flag) = 0;

  // The view: zoom, and the synthetic Expose that repaints it (nothing
  // while the view has no X window).
  virtual void SetZoom(float zoom) = 0;
  virtual void SetZoomRatio(float ratio) = 0;
  virtual void SendExpose() = 0;
  virtual void OnViewNext() = 0;
  virtual void OnViewPrev() = 0;
  virtual void OnSwitch2D3D() = 0;

  // The thumbnail view: marks the current photo and its partner; steps the
  // spacing 0, 5, 32; starts again from the workspace's photo list.
  virtual void HighlightThumbnails() = 0;
  virtual void StepThumbnailSpacing() = 0;
  virtual void ResetImageList() = 0;

  // The log window: show = -2 toggles (beside the main window), 0 hides.
  virtual void ShowLogWindow(int show) = 0;
  virtual void DetachLogWindow() = 0;

  // The other command groups.
  virtual void HandleCommandFile(unsigned id) = 0;
  virtual void HandleCommandMisc(unsigned id) = 0;
  // Starts the task thread with the id; shows the refusal itself. Returns
  // the task's generation, or 0 when refused.
  virtual uint64_t StartTask(unsigned id) = 0;
};

// The socket listener's side of the handshake.
class ListenerPort {
 public:
  virtual ~ListenerPort() {}
  // A socket command is being run.
  virtual bool SocketCommandRunning() = 0;
  // The dispatcher has handled it; wakes the listener.
  virtual void CommandHandled() = 0;
};

// One window's dispatcher: routes each command id to its branch and ends
// every branch with the same tail (the refresh of menus and toolbar, then,
// while a socket command runs, the listener's signal). GUI thread only.
class CommandDispatcher {
 public:
  CommandDispatcher(CommandPorts* ports, DispatchState* state, NViewMatcher* workspace);

  void SetListener(ListenerPort* listener) { listener_ = listener; }

  // Menu items, toolbar buttons and posted commands.
  void HandleCommandAll(unsigned id);
  // 32978 sets the user break; any other id starts the task thread.
  void HandleCommandTask(unsigned id);

 private:
  void Zoom(unsigned id);
  void Highlight();
  void DisplayToggle(unsigned id);
  void ViewMode(unsigned id);
  void Tail();

  CommandPorts* ports_;
  DispatchState* state_;
  NViewMatcher* workspace_;
  ListenerPort* listener_ = nullptr;
};

#endif  // KORV_GUI_LOGIC_COMMANDDISPATCHER_H_
