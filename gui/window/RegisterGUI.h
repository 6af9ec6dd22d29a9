#ifndef KORV_GUI_WINDOW_REGISTERGUI_H_
#define KORV_GUI_WINDOW_REGISTERGUI_H_

#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/NViewMatcher.h"
#include "gui/gtk/MenuBuilder.h"
#include "gui/gtk/WindowMessages.h"
#include "gui/logic/CommandDispatcher.h"
#include "gui/logic/PaintLoop.h"
#include "gui/logic/PointCapture.h"
#include "gui/logic/TaskRunner.h"
#include "gui/logic/TaskWindow.h"
#include "gui/logic/UiIni.h"
#include "gui/logic/ViewModes.h"
#include "gui/logic/XFileOpen.h"
#include "gui/logic/Listener.h"
#include "views/GlDrawSink.h"
#include "views/GlPaintWin.h"
#include "views/RegisterView.h"

class BitmapRGBI;
class CommandHistory;
struct WindowCommands;

// The feature extraction of the research views: nothing.
void ExtractVIP();

// The questions a window's handlers ask the user. The file dialogs fill it
// in; until then, and in tests, a scripted implementation answers.
class IDialogs {
 public:
  virtual ~IDialogs() {}
  // Asks for a line of text with a suggestion; 1 with the answer in
  // `answer`, 0 when cancelled. Runs a nested main loop while it asks.
  virtual int GetTextInput(GtkWidget* parent, const char* title, const char* suggestion, std::string* answer) = 0;
  // Asks for a file name to save to; 1 with it in `path`, 0 when cancelled.
  virtual int GetSaveFile(GtkWidget* parent, const char* title, const char* filters, std::string* path) = 0;
  // The same into file_open.file_name; the 1-based position of the chosen
  // filter, 0 when cancelled.
  virtual int GetSaveFilter(GtkWidget* parent, XFileOpen& file_open, const char* title, const char* filters);
  // Asks for one file (file_open.file_name) or, with `multiple`, for more
  // (two or more go to file_list); 1 when chosen, 0 when cancelled.
  virtual int GetOpenFilePreview(GtkWidget* parent, XFileOpen& file_open, const char* title, const char* filters,
                                 int preview, int multiple);
};

// The dialogs a user sees: GTK choosers and the text entry.
class GtkDialogs : public IDialogs {
 public:
  int GetTextInput(GtkWidget* parent, const char* title, const char* suggestion, std::string* answer) override;
  int GetSaveFile(GtkWidget* parent, const char* title, const char* filters, std::string* path) override;
  int GetSaveFilter(GtkWidget* parent, XFileOpen& file_open, const char* title, const char* filters) override;
  int GetOpenFilePreview(GtkWidget* parent, XFileOpen& file_open, const char* title, const char* filters,
                         int preview, int multiple) override;
};

// Answers from a list, in order; cancels once the list is used up.
class ScriptedDialogs : public IDialogs {
 public:
  std::vector<std::string> answers;
  std::vector<std::string> asked;
  int GetTextInput(GtkWidget*, const char* title, const char*, std::string* answer) override;
  int GetSaveFile(GtkWidget*, const char* title, const char*, std::string* path) override;
};

// One main window: the "Korvantis" top-level window with menubar, toolbar,
// the view's drawing area, the status line and the hidden console entry; its
// own workspace, dispatcher, task runner and paint loop. Several windows may
// be open; the main loop ends when the last one closes.
//
// The view is the GL child window over the drawing area, drawn by the
// window's paint thread; its X events come through the filter
// ___PaintWndProc on the GTK thread. Lock order: the context lock before
// the view lock and before capture_mutex.
//
// States: built (CreateInstance) -> open -> closing (Close: the user break
// is set, the window's task waited for and joined, the paint thread
// stopped and joined) -> freed. GTK thread only, except the TaskWindow
// operations, which any thread may call: they post to the GTK thread and do
// nothing once the window is gone.
class RegisterWin : public GlPaintWin, public TaskWindow, public CommandPorts {
 public:
  // The one-time GTK settings, then a new window, built and shown.
  static RegisterWin* CreateInstance();

  // TaskWindow.
  int IsCtrlHeld() override;
  int IsShiftHeld() override;
  void SetStatusbarMSG(const char* text, int on_gtk_thread) override;
  NViewMatcher* Workspace() override { return &workspace; }
  std::string FileName() override { return file_open.file_name; }
  std::vector<std::string> FileList() override { return file_open.file_list; }
  int ViewMode() override { return paint_state.view_mode; }
  int CapturedPoints(float corners[2][2]) override;
  void PaintViewSwitch(int mode, int flag) override;
  void PaintViewUpdate(int flag) override;
  void UpdateCommandUI() override;
  void NotifyInterfaceUpdate() override;
  void ShowLogWindow(int show) override;
  void PostMessage(unsigned message, unsigned value) override;
  // The image view swaps the layout in under the context lock, on the
  // calling thread.
  void SetThumLayout(const std::vector<BasicImage*>& photos, const Points<int>& grid,
                     const std::vector<int>& separators, int mode) override;

  // CommandPorts.
  void SetZoom(float zoom) override;
  void SetZoomRatio(float ratio) override;
  void SendExpose() override;
  void OnViewNext() override;
  void OnViewPrev() override;
  // The step of Next (+1) or Previous (-1) in the current view mode, then
  // a repaint.
  void StepView(int direction);
  void OnSwitch2D3D() override;
  // The pair view, stacked, keeping its place; the arguments are not used.
  void OnExportProjectRep(int, int);
  void HighlightThumbnails() override;
  void StepThumbnailSpacing() override;
  void ResetImageList() override;
  void DetachLogWindow() override;
  void HandleCommandFile(unsigned id) override;
  void HandleCommandMisc(unsigned id) override;
  uint64_t StartTask(unsigned id) override;

  void HandleCommandAll(unsigned id) { dispatcher_.HandleCommandAll(id); }

  // The dialogs. While a socket command runs they show nothing and answer
  // with its argument (a relative path counts from the start folder).
  // Open: 1 with file_name or file_list; save: the chosen filter's
  // position, 0 when cancelled; text: 1 with the text in szArgument.
  int GetOpenFilePreview(const char* title, const char* filters, int preview, int multiple);
  int GetSaveFile(const char* title, const char* filters);
  int GetTextInput(GtkWidget* parent, const char* title, const char* suggestions);
  // Held keys; while a socket command runs the left Control and Shift keys
  // are its line's flags. Any thread that may use the display.
  int GetKeyPressed(int keysym);
  // The model file of the command line: loaded, then the sparse view.
  void LoadNVMatchEXT(const char* path);
  // A depth-model file for a research view that was never built: the task
  // it starts has no work; then view mode 7.
  void OnFile3DModel();
  // Research features this program does not have: no export, no viewer.
  void OnExportVIP(int) {}
  GtkWidget* GetThumbnailViewer(int) { return nullptr; }
  // Starts a socket listener for the window (port 0: asks for "port
  // log"). Nothing while one of the window's listeners waits for a client;
  // the client of a listener that serves may start the next.
  void StartListenToCommand(int port, int log);
  // Resizes the window so that the view gets width x height; nothing
  // unless both are at least 1.
  void SetViewDimension(int width, int height);
  // The window's close: tears down in order and frees the window; the
  // last window's close ends the main loop.
  void Close();
  // Closes every open window, once the main loop has ended: no paint,
  // listener or task thread of a window outlives the program.
  static void CloseAll();
  void PaintViewSetPrevious();
  // The sparse view looks from the current photo's camera (SHIFT: the
  // variant of SetCameraView); nothing in other modes or without a camera.
  void OnViewCurrentCamera();
  // The About box (command 104): modal, runs a nested main loop; a socket
  // command prints its text to the log instead.
  void OnAbout();
  // The About box, built but not shown; OnAbout runs it.
  GtkWidget* NewAboutBox();
  // Command 33119: nothing.
  void AttachNewWindow() {}
  // Keys (a keysym as NormalizeKeysym gives it), the console, the saved
  // views; GTK thread.
  void HandleCommandKeyboard(unsigned key);
  void ShowCommandBox();
  void HandleCommandText();
  CommandHistory& command_history();
  void HandleCommandAnimate(const char* words);
  // 0 stops an animation; the dispatcher and the paint thread both see it.
  void SetAnimationState(int state);
  // The paint thread plays the saved views.
  void glAnimateSavedViews();
  // A task of this window holds the task thread.
  bool TaskRunning() const { return runner_ && runner_->Running(); }
  IDialogs* dialogs() { return dialogs_; }
  GtkActionGroup* action_group() const { return menus_.action_group(); }
  // A point of the view, clicked (commit) or followed by the mouse.
  void OnCapturePoint(int x, int y, int commit);
  void OnRectangleSelect(int arg);
  void OnPickPoint();
  void OnMouseMove(int x, int y);
  void OnDoubleClick(int x, int y, int state);
  void OnRightClick(int x, int y, int double_click, int state);
  // A photo chosen elsewhere: kind 1 shows it alone in view 14; any other
  // kind adds it to the workspace unless it is there already.
  void OnThumbnailClickNV(const char* path, int kind);
  // Starts a capture: n > 0 points, or a rectangle with -2 (names) or -4
  // (cameras).
  void StartCapture(int pick_mode);

  // One frame on the calling thread, read back into `pixels` (aligned BGR
  // rows, bottom row first) when given. Waits for the context lock.
  void glPaintCurrentView(unsigned char* pixels);
  // The view cropped to what is not white, aligned BGR rows bottom first;
  // 0 when nothing is drawn (and the bitmap is left as it was).
  // `report`: the region captured, or why nothing was, goes to the log.
  int glPaintToBitmapA4(BitmapRGBI& bitmap, int report = 1);
  // The view at k times its size from k x k tiles, RGB rows top first;
  // holds the context lock throughout. 0 when the image cannot be made.
  int glPaintZoomBitmap(BitmapRGBI& bitmap, int k);
  // Asks for a file and writes the captured image: aligned BGR rows bottom
  // first when `aligned` (the plain capture), else RGB rows top first.
  void OnSaveCurrentView(BitmapRGBI& bitmap, int aligned);

  // The paint thread's body.
  static int ___glPaintThreadProc(RegisterWin* window);
  static GdkFilterReturn ___PaintWndProc(GdkXEvent* xevent, GdkEvent* event, gpointer window);
  void ResetGL();

  // What the window was built with, for tests and the paint thread.
  PainterRegistry& painters() { return painters_; }
  void SetDialogs(IDialogs* dialogs) { dialogs_ = dialogs; }
  // Fills each new window's painters (one per view mode) before it is
  // shown; the photo, pair, model and thumbnail views install theirs here.
  static void (*__InstallPainters)(PainterRegistry& painters);
  // The work of the window's task thread: TaskThread::TaskBody unless a
  // test puts its own here before the window is made.
  static TaskRunner::Body __TaskBody;
  // The key map (filled by the keyboard commands): key and a flag.
  static void (*__KeyboardHandler)(RegisterWin* window, unsigned key, int flag);

  // Members the other window parts read and change.
  XFileOpen file_open;
  NViewMatcher workspace;
  // The thumbnail view and the single-photo slots (modes 1, 12 to 15).
  RegisterView register_view{this};
  GtkWidget* status_bar = nullptr;
  GtkWidget* main_window = nullptr;
  GtkWidget* command_entry = nullptr;
  GtkWidget* toolbar = nullptr;
  GtkWidget* main_box = nullptr;
  GtkWidget* drawing_area = nullptr;
  unsigned long last_left_press_time = 0;
  unsigned long last_right_press_time = 0;
  std::atomic<bool> socket_command_running{false};
  bool socket_ctrl = false;
  bool socket_shift = false;
  int log_window_offset = 1;
  int capture_reuse_region = 0;
  int capture_zoom = 4;
  int view_width = 0;
  int view_height = 0;
  int show_research = 1;
  Window gl_child_window = 0;
  GdkWindow* gl_gdk_window = nullptr;
  int window_on_top = 0;
  int low_priority = 0;
  std::vector<std::pair<std::string, std::string>> label_overrides;
  PaintState paint_state;
  DispatchState dispatch_state;
  // This window's captured points; the paint thread reads them under
  // capture_mutex.
  PointCapture capture;
  std::mutex capture_mutex;
  CaptureRegion capture_region;
  // The drawing area's size as last configured.
  int area_width = 0;
  int area_height = 0;
  // Called where Close stops the window's socket listeners: once the
  // window's task has ended (a listener's stop waits for that task).
  std::function<void()> stop_listener;
  long motion_events_handled = 0;  // MotionNotify events after compression
  int pending_view_width = 0;  // SetViewDimension's size until the view has it
  int pending_view_height = 0;
  // ui.ini's address for the listener to bind.
  std::string listen_address = "127.0.0.1";

  static bool OnGtkThread();
  static int __nRegisterWnd;
  static bool __IsRegistered;

 private:
  RegisterWin();
  ~RegisterWin() override;
  void PrepareWindow();
  // Runs `work` on the GTK thread while this window lives.
  void PostToWindow(std::function<void(RegisterWin*)> work);
  void CreatePaintWnd();
  // The painters of the image view's modes: 1 and 12 to 15.
  void InstallImageViewPainters();
  // Mode 1's pointer, clicks and double clicks on the thumbnails.
  void OnThumbnailHover(int x, int y, int mode);
  void OnThumbnailRightClick(int x, int y, int double_click, unsigned state);
  // The current view record as the window-to-content mapping reads it.
  void ContentPoint(int x, int y, double* u, double* v);
  // A close that came during a handler's nested main loop, once the
  // handler is done.
  void CloseIfDeferred();
  void LoadWindowSetting();
  void MakeConsoleEntry();

  static gboolean __HandleMainEvent(GtkWidget* widget, GdkEvent* event, RegisterWin* window);
  static gboolean __HandlePaintWidgetEvent(GtkWidget* widget, GdkEvent* event, RegisterWin* window);

  GtkGuiThread gui_thread_;
  std::unique_ptr<WindowCommands> commands_;
  std::unique_ptr<TaskRunner> runner_;
  CommandDispatcher dispatcher_;
  MenuBuilder menus_;
  PainterRegistry painters_;
  class GlPaintPort;
  GlPaintPort* paint_port_ = nullptr;  // owned
  std::unique_ptr<PaintLoop> paint_loop_;
  GtkDialogs gtk_dialogs_;
  IDialogs* dialogs_ = &gtk_dialogs_;
  // The file commands and the listener on the window's ports.
  class FilePort;
  FilePort* file_port_ = nullptr;  // owned
  // The task generation before the current socket command was handled.
  std::atomic<uint64_t> socket_generation_{0};
  void SocketCommand(const SocketLine& command);
  void PrepareFileCommands();
  void ReleaseFileCommands();
  // Guards runner_ against the listener's wait while the window closes.
  std::mutex runner_mutex_;
  // Cleared when the window starts closing; posted work checks it.
  std::shared_ptr<std::atomic<bool>> alive_;
  bool closing_ = false;
  int handler_depth_ = 0;      // nested main loops inside a handler
  bool close_deferred_ = false;  // a close arrived inside one
};

#endif  // KORV_GUI_WINDOW_REGISTERGUI_H_
