// A main window's keys, console, saved views and settings commands: the
// window's side of the controllers' ports.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/BasicImage.h"
#include "foundation/FeaturePoints.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "gui/TaskThread.h"
#include "gui/window/RegisterGUI.h"
#include "gui/window/WindowCommands.h"
#include "modelio/InputFiles.h"
#include "views/math/GlyphPalette.h"

namespace {

// Quits once the task asked to stop has ended and its thread was joined
// (the runner frees its claim only after the join).
gboolean QuitWhenTaskEnded(gpointer) {
  // Returning TRUE keeps this 20 ms timeout armed, so the check repeats while GlobalTestNewTask
  // reports 0 or a runner of any window still holds its thread; a task stopped but not yet joined
  // therefore still delays the quit.
  if (GlobalTasks::GlobalTestNewTask() == 0 || TaskRunner::AnyRunning()) return TRUE;
  GlobalTasks::GlobalFlushTaskMsg(1);
  // The level check skips gtk_main_quit when no main loop runs, and returning FALSE removes the
  // timeout, so the quit is asked for at most once per QuitAfterTask.
  if (gtk_main_level() > 0) gtk_main_quit();
  return FALSE;
}

}  // namespace

// Forwards the keyboard controller's questions and actions to the window; the view mode it reads
// and sets is the dispatcher's copy in dispatch_state, while the pick mode comes from paint_state.
class WindowCommands::KeyPort : public KeyWindow {
 public:
  explicit KeyPort(RegisterWin* w) : w_(w) {}
  int IsCtrlHeld() override { return w_->IsCtrlHeld(); }
  int IsShiftHeld() override { return w_->IsShiftHeld(); }
  int ViewMode() override { return w_->dispatch_state.view_mode; }
  void SetViewMode(int mode) override { w_->dispatch_state.view_mode = mode; }
  int& ShowFeatures() override { return w_->dispatch_state.show_features; }
  int PickMode() override { return w_->paint_state.pick_mode; }
  void StartPick(int pick_mode) override { w_->StartCapture(pick_mode); }
  // The count is read under capture_mutex because the paint thread reads the same capture while it
  // draws.
  int CaptureCount() override {
    std::lock_guard<std::mutex> lock(w_->capture_mutex);
    return w_->capture.count;
  }
  int AnimationState() override { return w_->dispatch_state.animation_state; }
  void StopAnimation() override { w_->SetAnimationState(0); }
  int ListKind() override { return w_->register_view.ListKind(); }
  int PreviousView() override { return w_->previous_view; }
  void PaintViewUpdate(int flag) override { w_->PaintViewUpdate(flag); }
  void SignalRePaint() override { w_->glSignalRePaint(); }
  void NotifyInterfaceUpdate() override { w_->NotifyInterfaceUpdate(); }
  void UpdateCommandUI() override { w_->UpdateCommandUI(); }
  void SetStatusbarMSG(const char* text, int flag) override { w_->SetStatusbarMSG(text, flag); }
  void FitZoom() override { w_->glSetZoom(0); }
  uint64_t StartTask(unsigned id) override { return w_->StartTask(id); }
  void HandleCommandFile(unsigned id) override { w_->HandleCommandFile(id); }
  void HandleCommandMisc(unsigned id) override { w_->HandleCommandMisc(id); }
  void HandleCommandAnimate(const char* words) override { w_->HandleCommandAnimate(words); }
  void OnViewCurrentCamera() override { w_->OnViewCurrentCamera(); }
  void OnViewPrev() override { w_->OnViewPrev(); }
  void OnViewNext() override { w_->OnViewNext(); }
  void SwitchToNextModel() override { w_->workspace.SwitchToNextModelNV(); }
  void SwitchToPrevModel() override { w_->workspace.SwitchToPrevModelNV(); }
  // The camera list is copied while the workspace data lock is held, and the selection is set only
  // after that lock is released, so SetSelectionEX never runs under it.
  void MarkModelCameras() override {
    std::vector<int> cameras;
    {
      NViewMatcher::DataLock lock(&w_->workspace);
      cameras = w_->workspace.GetCurrentModel()->camera_list;
    }
    w_->register_view.SetSelectionEX(cameras);
  }
  void PaintViewSetPrevious() override { w_->PaintViewSetPrevious(); }
  void ResetImageList() override { w_->ResetImageList(); }
  void ShowCommandBox() override { w_->ShowCommandBox(); }
  void LaunchFile(const char* text) override { GlobalUtil::GlobalLaunchFile(text); }

 private:
  RegisterWin* w_;
};

// The console interpreter's side of the window: view settings under the view lock, and commands
// forwarded to the window's handlers.
class WindowCommands::ConsolePort : public ConsoleWindow {
 public:
  explicit ConsolePort(RegisterWin* w) : w_(w) {}
  void SetStatusbarMSG(const char* text, int flag) override { w_->SetStatusbarMSG(text, flag); }
  void Repaint() override { w_->glPaintUpdate(); }
  void UpdateCommandUI() override { w_->UpdateCommandUI(); }
  void SetPointSize(float size) override {
    GlPaintWin::ViewLock lock(w_);
    w_->CurrentView().point_size = size;
  }
  // The new size is checked before it is stored: size 2 with factor 0.5 gives 1 and is kept;
  // factor 0 gives 0 and is refused, which leaves the size unchanged and prints the error once the
  // view lock is released.
  void ScaleCameraSize(float factor) override {
    {
      GlPaintWin::ViewLock lock(w_);
      const double size = w_->CurrentView().camera_size * factor;
      if (size > 0 && size <= kMaxCameraSize) {
        w_->CurrentView().camera_size = size;
        return;
      }
    }
    GlobalTasks::GlobalPrintFormated("ERROR: the camera size must stay above 0 and at most %g\r\n", kMaxCameraSize);
  }
  void SetTextScale(float scale) override { w_->text_scale = scale; }
  int& CaptureZoom() override { return w_->capture_zoom; }
  void SetCaptureLimit(int points) override { w_->StartCapture(points); }
  // Only the dispatcher's mode is set here; PaintViewUpdate(0) then carries it into the view.
  void SetViewMode(int mode) override {
    w_->dispatch_state.view_mode = mode;
    w_->PaintViewUpdate(0);
  }
  void ShowView() override { w_->PaintViewUpdate(0); }
  void SetViewDimension(int width, int height) override { w_->SetViewDimension(width, height); }
  void CreateInstance() override { RegisterWin::CreateInstance(); }
  void HandleCommandAnimate(const char* words) override { w_->HandleCommandAnimate(words); }
  void HandleCommandFile(unsigned id) override { w_->HandleCommandFile(id); }
  void HandleCommandMisc(unsigned id) override { w_->HandleCommandMisc(id); }
  uint64_t StartTask(unsigned id) override { return w_->StartTask(id); }
  void PostCommand(unsigned id) override { w_->PostMessage(kMessageRunCommand, id); }
  void StartListenToCommand(int port, int log) override { w_->StartListenToCommand(port, log); }
  // A task, so that the window stays live through the sweep's pauses.
  void AnimateFocalLengths(int kind) override {
    // The kind reaches the task as decimal text in the shared argument buffer, so kind 3 becomes
    // "3"; snprintf cuts the text to fit the buffer.
    snprintf(GlobalUtil::szArgument, sizeof(GlobalUtil::szArgument), "%d", kind);
    w_->StartTask(kFocalAnimationTask);
  }
  void PrintCurrentCameraInfo() override { w_->workspace.PrintCurrentCameraInfo(); }
  void LaunchFile(const char* text) override { GlobalUtil::GlobalLaunchFile(text); }

 private:
  RegisterWin* w_;
};

// Settings commands reach the window through this port; the int& members hand out the window's own
// flags, so the controller changes them in place.
class WindowCommands::SettingsPort : public SettingsWindow {
 public:
  explicit SettingsPort(RegisterWin* w) : w_(w) {}
  int IsCtrlHeld() override { return w_->IsCtrlHeld(); }
  int IsShiftHeld() override { return w_->IsShiftHeld(); }
  void SetStatusbarMSG(const char* text, int flag) override { w_->SetStatusbarMSG(text, flag); }
  // The window's own question, so that a socket command is answered from
  // its line and never waits for a dialog.
  int GetTextInput(const char* title, const char* suggestions) override {
    return w_->GetTextInput(w_->main_window, title, suggestions);
  }
  const char* Argument() override { return GlobalUtil::szArgument; }
  const char* FileName() override { return w_->file_open.file_name; }
  uint64_t StartTask(unsigned id) override { return w_->StartTask(id); }
  // The task of any window: the exit waits for it.
  int TaskRunning() override { return TaskRunner::AnyRunning(); }
  int AnimationState() override { return w_->dispatch_state.animation_state; }
  int& DarkBackground() override { return w_->dark_background; }
  int& VisionFlip() override { return w_->vision_flip; }
  int& Perspective3D() override { return w_->perspective_3d; }
  int& WindowOnTop() override { return w_->window_on_top; }
  int& LowPriority() override { return w_->low_priority; }
  int& CaptureZoom() override { return w_->capture_zoom; }
  void SetCaptureReuseRegion(int reuse) override { w_->capture_reuse_region = reuse; }
  void SetKeepAbove(int above) override { gtk_window_set_keep_above(GTK_WINDOW(w_->main_window), above); }
  void LowerTaskPriority() override { GlobalTasks::SetTaskLowPriority(1); }
  int ListEnabled() override { return w_->list_enabled; }
  // The flag is cleared under the GL context lock, so a frame in progress on the paint thread
  // never sees it change halfway.
  void UnlockView() override {
    GLContext::Helper lock(w_);
    w_->list_enabled = 0;
  }
  void LockView() override {
    {
      // The paint thread must never see one flag without the other.
      GLContext::Helper lock(w_);
      w_->list_enabled = 1;
      w_->record_list = 1;
    }
    // The repaint is asked for after the lock scope has ended, not while the context lock is held.
    w_->glPaintUpdate();
  }
  int PaintToBitmapA4(BitmapRGBI& bitmap) override { return w_->glPaintToBitmapA4(bitmap); }
  int PaintZoomBitmap(BitmapRGBI& bitmap, int zoom) override { return w_->glPaintZoomBitmap(bitmap, zoom); }
  void SaveCurrentView(BitmapRGBI& bitmap, int flag) override { w_->OnSaveCurrentView(bitmap, flag); }
  void PaintViewUpdate(int flag) override { w_->PaintViewUpdate(flag); }
  void RepaintRequest() override { w_->glPaintUpdate(); }
  void RandomizeFeatureColors() override { RequestGlyphPalette(w_->workspace); }
  void ShowAbout() override { w_->OnAbout(); }
  // Close stops the paint thread before the window goes.
  void CloseWindow() override { w_->PostMessage(kMessageRunCommand, 105); }
  void CreateInstance() override { RegisterWin::CreateInstance(); }
  // Without the level check gtk_main_quit would run when no main loop is active.
  void QuitMainLoop() override {
    if (gtk_main_level() > 0) gtk_main_quit();
  }
  // Polls every 20 ms on the main loop instead of blocking, so the GTK thread keeps handling
  // events while the task finishes.
  void QuitAfterTask() override { g_timeout_add(20, QuitWhenTaskEnded, nullptr); }
  void LaunchFile(const char* text) override { GlobalUtil::GlobalLaunchFile(text); }

 private:
  RegisterWin* w_;
};

// Called on the paint thread while the saved views play.
class WindowCommands::AnimationPort : public AnimationWindow {
 public:
  explicit AnimationPort(RegisterWin* w) : w_(w) {}
  GlTransform& CurrentView() override { return w_->CurrentView(); }
  // A snapshot of the state one saved view records: the window's paint mode, the current photo and
  // model, and the global and workspace drawing styles.
  SavedViewSource Source() override {
    SavedViewSource s;
    s.view_mode = w_->paint_state.view_mode;
    s.current_photo = w_->workspace.current_image;
    s.current_model = w_->workspace.current_model;
    s.show_features = w_->paint_state.show_features;
    s.sift_style = FeatureData::gSiftVisualStyle;
    s.point_style = w_->workspace.visual_param.point_style;
    return s;
  }
  // Sets the paint thread's mode and switches the GL view to it; dispatch_state is left alone here
  // and is brought back into line after playback.
  void SetViewMode(int mode) override {
    w_->paint_state.view_mode = mode;
    w_->glChangeView(mode, -1);
  }
  void SetCurrentImage(int photo) override { w_->workspace.SetCurrentImage(photo); }
  // An index out of range is ignored: with 3 models, 3 or -1 leaves the current model as it was.
  void SetCurrentModel(int model) override {
    if (model >= 0 && model < int(w_->workspace.model_list.size())) w_->workspace.current_model = model;
  }
  void SetShowFeatures(int value) override { w_->paint_state.show_features = value; }
  void SetSiftStyle(int value) override { FeatureData::gSiftVisualStyle = value; }
  void SetPointStyle(int value) override { w_->workspace.visual_param.point_style = value; }
  int PhotoCount() override { return w_->workspace.image_count(); }
  // The exchange moves repaint_state from 0 (idle) to 1 only; any other value, such as -1 for
  // exit, is left as it is, so a pending exit is never overwritten.
  void RequestRepaint() override {
    int idle = 0;
    w_->repaint_state.compare_exchange_strong(idle, 1);
    w_->glSignalRePaint();
  }
  // Reports whether the log view was visible before hiding it, so the player can show it again
  // only in that case.
  bool HideLogWindow() override {
    LogViewHook* view = GlobalTasks::__LogView.load();
    const bool shown = view && view->IsVisible();
    w_->ShowLogWindow(0);
    return shown;
  }
  void ShowLogWindow() override { w_->ShowLogWindow(1); }
  int SparesThePhotoFiles(const char* path) override { return ::SparesThePhotoFiles(w_->workspace, path); }
  // Draws one frame at once on the calling thread with the given flags, then clears list_enabled
  // so that later frames do not use it; record_list keeps its value.
  void DrawFrame(int list_enabled, int record_list) override {
    w_->list_enabled = list_enabled;
    w_->record_list = record_list;
    w_->glPaintCurrentView(nullptr);
    w_->list_enabled = 0;
  }
  // The steady clock does not jump when the wall clock is changed, so the timing between views
  // stays even.
  int64_t NowMicroseconds() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // In slices, so that closing the window does not wait out a long pause.
  void SleepMilliseconds(int ms) override {
    // A 120 ms pause sleeps 50, 50 and then 20 ms, and the exit flag is checked before each slice,
    // so a close waits at most about 50 ms.
    for (int left = ms; left > 0 && !ExitRequested(); left -= 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 50)));
    }
  }
  // -1 in repaint_state is the exit signal, which RequestRepaint never replaces.
  bool ExitRequested() override { return w_->repaint_state == -1; }

 private:
  RegisterWin* w_;
};

// The ports are built first because each controller keeps a reference to its port; the console is
// built before the settings controller, which takes *console, and the animator shares
// paint_state.animation_state by reference.
WindowCommands::WindowCommands(RegisterWin* w)
    : window(w),
      key_port(new KeyPort(w)),
      console_port(new ConsolePort(w)),
      settings_port(new SettingsPort(w)),
      animation_port(new AnimationPort(w)) {
  keys.reset(new KeyboardHandler(*key_port, w->workspace));
  console.reset(new ConsoleInterpreter(*console_port, w->workspace));
  settings.reset(new SettingsCommands(*settings_port, w->workspace, history, *console));
  animator.reset(new SavedViewAnimator(saved_views, w->paint_state.animation_state, *animation_port));
}

WindowCommands::~WindowCommands() = default;

// ------------------------------------------------------------- RegisterWin

void RegisterWin::HandleCommandKeyboard(unsigned key) { commands_->keys->HandleCommandKeyboard(int(key)); }

void RegisterWin::HandleCommandMisc(unsigned id) { commands_->settings->HandleCommandMisc(id); }

// Does nothing until MakeConsoleEntry has created the entry.
void RegisterWin::ShowCommandBox() {
  if (commands_->entry) commands_->entry->Show();
}

// The console interpreter runs against the window's history, so lines entered here can be recalled
// later.
void RegisterWin::HandleCommandText() { commands_->console->Run(commands_->history); }

CommandHistory& RegisterWin::command_history() { return commands_->history; }

void RegisterWin::HandleCommandAnimate(const char* words) {
  commands_->animator->HandleCommandAnimate(words);
  // The dispatcher keeps its own copy of the state, which the view-mode
  // commands look at.
  dispatch_state.animation_state = paint_state.animation_state;
}

// Both copies are set together, so the dispatcher and the paint thread see the same state.
void RegisterWin::SetAnimationState(int state) {
  dispatch_state.animation_state = state;
  paint_state.animation_state = state;
}

// Play returns once playback has ended; the mode is read after that, so it is the one the
// animation left. The follow-up is posted because dispatch_state belongs to the GTK thread, and
// states 19 and 20 are cleared there.
void RegisterWin::glAnimateSavedViews() {
  commands_->animator->Play();
  const int mode = paint_state.view_mode;
  PostToWindow([mode](RegisterWin* window) {
    const int state = window->dispatch_state.animation_state;
    if (state == 19 || state == 20) window->dispatch_state.animation_state = 0;
    window->dispatch_state.view_mode = mode;
    window->NotifyInterfaceUpdate();
  });
}

// The entry calls back into HandleCommandText with the window's history, and command_entry keeps
// its widget for the rest of the window.
void RegisterWin::MakeConsoleEntry() {
  commands_->entry.reset(
      new ConsoleEntry(main_window, status_bar, &commands_->history, [this] { HandleCommandText(); }));
  command_entry = commands_->entry->widget();
}
