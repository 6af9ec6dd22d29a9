// The window's dialogs, its file commands and its socket listener.
#include <X11/keysym.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "gui/gtk/FileDialogs.h"
#include "gui/logic/FileCommands.h"
#include "gui/window/RegisterGUI.h"

// Returns 0 when GetSaveFile reports a cancel. Otherwise it returns whatever SetFileName makes of
// the chosen path, so a refused name also yields 0.
int IDialogs::GetSaveFilter(GtkWidget* parent, XFileOpen& file_open, const char* title, const char* filters) {
  std::string path;
  if (!GetSaveFile(parent, title, filters, &path)) return 0;
  return file_open.SetFileName(path.c_str());
}

// The path is typed rather than browsed: the filters string is offered as the text input's
// suggestion, and the preview and multiple flags are ignored. The file list is cleared first, so
// even a cancelled call leaves no earlier selection behind.
int IDialogs::GetOpenFilePreview(GtkWidget* parent, XFileOpen& file_open, const char* title, const char* filters,
                                 int, int) {
  file_open.file_list.clear();
  std::string path;
  if (!GetTextInput(parent, title, filters, &path)) return 0;
  return file_open.SetFileName(path.c_str());
}

int GtkDialogs::GetTextInput(GtkWidget* parent, const char* title, const char* suggestion, std::string* answer) {
  return FileDialogs::GetTextInput(parent, title, suggestion, answer);
}

// The dialog fills a local XFileOpen, so no caller's file_open is touched. The path is written
// only on success.
int GtkDialogs::GetSaveFile(GtkWidget* parent, const char* title, const char* filters, std::string* path) {
  XFileOpen file_open;
  if (!FileDialogs::GetSaveFile(parent, file_open, title, filters)) return 0;
  *path = file_open.file_name;
  return 1;
}

// Unlike GetSaveFile, this fills the caller's file_open directly with whatever the dialog chose.
int GtkDialogs::GetSaveFilter(GtkWidget* parent, XFileOpen& file_open, const char* title, const char* filters) {
  return FileDialogs::GetSaveFile(parent, file_open, title, filters);
}

int GtkDialogs::GetOpenFilePreview(GtkWidget* parent, XFileOpen& file_open, const char* title, const char* filters,
                                   int preview, int multiple) {
  return FileDialogs::GetOpenFilePreview(parent, file_open, title, filters, preview, multiple);
}

// The window as the file commands and the listener's handshake see it.
class RegisterWin::FilePort : public FileCommandWindow, public ListenerPort {
 public:
  // Keeps a pointer to the window without owning it. PrepareFileCommands creates the port and
  // ReleaseFileCommands deletes it, so the window must outlive the port.
  explicit FilePort(RegisterWin* window) : w_(window) {}

  // Free means both conditions hold: no global task thread is set and TaskRunner reports nothing
  // running.
  int TaskLockFree() override { return GlobalTasks::__TaskThread == 0 && !TaskRunner::AnyRunning(); }
  uint64_t StartTask(unsigned id) override { return w_->StartTask(id); }
  // If the window has no runner, the callback is dropped and never runs.
  void WhenTaskEnded(uint64_t generation, std::function<void()> then) override {
    if (w_->runner_) w_->runner_->WhenEnded(generation, std::move(then));
  }
  void SetStatusbarMSG(const char* text, int flag) override { w_->SetStatusbarMSG(text, flag); }
  int IsCtrlHeld() override { return w_->IsCtrlHeld(); }
  int IsShiftHeld() override { return w_->IsShiftHeld(); }
  int GetOpenFilePreview(const char* title, const char* filters, int preview, int multiple) override {
    return w_->GetOpenFilePreview(title, filters, preview, multiple);
  }
  int GetSaveFile(const char* title, const char* filters) override { return w_->GetSaveFile(title, filters); }
  int GetTextInput(const char* title, const char* suggestions) override {
    return w_->GetTextInput(w_->main_window, title, suggestions);
  }
  XFileOpen& FileOpen() override { return w_->file_open; }
  const char* Argument() override { return GlobalUtil::szArgument; }
  void SetArgument(const char* text) override {
    // snprintf truncates an over-long text to the buffer and always ends it with a terminator.
    snprintf(GlobalUtil::szArgument, sizeof(GlobalUtil::szArgument), "%s", text);
  }
  int ViewMode() override { return w_->dispatch_state.view_mode; }
  void SetViewMode(int mode) override { w_->dispatch_state.view_mode = mode; }
  void PaintViewUpdate(int flag) override { w_->PaintViewUpdate(flag); }
  void PaintViewSwitch(int mode, int flag) override { w_->PaintViewSwitch(mode, flag); }
  void ChangeView(int view) override { w_->glChangeView(view, 0); }
  void ResetCoordinate() override { w_->glResetCoordinate(1); }
  void BusyCursor(int busy) override { w_->ChangeCursor(0, busy); }
  // The paint thread reads its own copy: it is told, and woken to end a
  // one-frame animation.
  void SetAnimationState(int state) override {
    w_->SetAnimationState(state);
    // Moves repaint_state from 0 to 1 only; any other value is left as it is.
    int idle = 0;
    w_->repaint_state.compare_exchange_strong(idle, 1);
    w_->glSignalRePaint();
  }
  void PostCommand(unsigned id) override { w_->PostMessage(kMessageRunCommand, id); }
  void ShowLogWindow(int show) override { w_->ShowLogWindow(show); }
  void NotifyInterfaceUpdate() override { w_->NotifyInterfaceUpdate(); }

  bool SocketCommandRunning() override { return w_->socket_command_running; }
  // Signals the process-wide handshake instance; the window keeps no state of its own for it.
  void CommandHandled() override { ListenHandshake::Instance().Signal(); }

 private:
  RegisterWin* w_;
};

// Must run before any file command, since every one dereferences file_port_. The one object serves
// both as the file commands' window and as the dispatcher's listener.
void RegisterWin::PrepareFileCommands() {
  file_port_ = new FilePort(this);
  dispatcher_.SetListener(file_port_);
}

// The order matters. The registry's listener for this window is stopped and the dispatcher
// unhooked first, so nothing can reach the port once it is deleted.
void RegisterWin::ReleaseFileCommands() {
  ListenerRegistry::Instance().Stop(this);
  dispatcher_.SetListener(nullptr);
  delete file_port_;
  file_port_ = nullptr;
}

// handler_depth_ counts the handlers now running. CloseIfDeferred runs only after the decrement,
// so a close requested during the command is acted on at the depth this call started from.
void RegisterWin::HandleCommandFile(unsigned id) {
  ++handler_depth_;
  // A FileCommands object is built for each call from the port and the workspace; nothing is kept
  // between commands.
  FileCommands(*file_port_, workspace).HandleCommandFile(id);
  --handler_depth_;
  CloseIfDeferred();
}

void RegisterWin::LoadNVMatchEXT(const char* path) { FileCommands(*file_port_, workspace).LoadNVMatchEXT(path); }

void RegisterWin::OnFile3DModel() {
  ++handler_depth_;
  FileCommands(*file_port_, workspace).OnFile3DModel();
  --handler_depth_;
  CloseIfDeferred();
}

void ExtractVIP() {}

// While a socket command runs, no dialog is shown: the answer comes from file_open's socket answer
// for the start path and title. The depth count covers the dialog, since its nested main loop can
// run other handlers.
int RegisterWin::GetOpenFilePreview(const char* title, const char* filters, int preview, int multiple) {
  if (socket_command_running) return file_open.SocketOpenAnswer(GlobalUtil::szStartPath, title);
  ++handler_depth_;
  const int result = dialogs_->GetOpenFilePreview(main_window, file_open, title, filters, preview, multiple);
  --handler_depth_;
  return result;
}

int RegisterWin::GetSaveFile(const char* title, const char* filters) {
  if (socket_command_running) return file_open.SocketSaveAnswer(GlobalUtil::szStartPath, title);
  ++handler_depth_;
  const int result = dialogs_->GetSaveFilter(main_window, file_open, title, filters);
  --handler_depth_;
  return result;
}

int RegisterWin::GetTextInput(GtkWidget* parent, const char* title, const char* suggestions) {
  // The socket answer goes straight into the argument buffer, bounded by kPathMax.
  if (socket_command_running) return file_open.SocketTextAnswer(GlobalUtil::szArgument, GlobalUtil::kPathMax);
  std::string answer;
  ++handler_depth_;
  const int result = dialogs_->GetTextInput(parent, title, suggestions, &answer);
  --handler_depth_;
  if (!result) return 0;
  // The argument buffer's size bounds a typed text.
  const size_t size = std::min(answer.size(), size_t(GlobalUtil::kPathMax - 1));
  // With kPathMax 8, a 20-character answer keeps its first 7 characters, and the terminator goes
  // at index 7.
  memcpy(GlobalUtil::szArgument, answer.data(), size);
  GlobalUtil::szArgument[size] = 0;
  return 1;
}

// During a socket command, left Ctrl and Shift read the command line's flags instead of the
// keyboard. Every other key is asked of GlPaintWin.
int RegisterWin::GetKeyPressed(int keysym) {
  if (socket_command_running && keysym == XK_Control_L) return socket_ctrl;
  if (socket_command_running && keysym == XK_Shift_L) return socket_shift;
  return GlPaintWin::GetKeyPressed(keysym);
}

// GTK thread: the listener's line becomes the command being dispatched.
void RegisterWin::SocketCommand(const SocketLine& command) {
  socket_ctrl = command.ctrl;
  socket_shift = command.shift;
  file_open.file_list.clear();
  // An argument that SetFileName refuses empties the name, so the command never sees the previous
  // command's file.
  if (!file_open.SetFileName(command.argument.c_str())) file_open.file_name[0] = 0;
  // Records the runner's generation before dispatch. The listener's wait can then tell whether the
  // command started a task.
  socket_generation_ = runner_->LastGeneration();
  // Set before dispatch, so the command's dialogs and modifier queries take the socket answers
  // from this line.
  socket_command_running = true;
  HandleCommandAll(command.id);
}

// The listener gets three callbacks. post copies each line into a closure run on the GTK thread.
// wait blocks until any task the command started has ended. status shows the listener's text in
// the status bar.
void RegisterWin::StartListenToCommand(int port, int log) {
  std::unique_ptr<Listener> listener;
  {
    ListenerPorts ports;
    ports.post = [this](const SocketLine& command) {
      PostToWindow([command](RegisterWin* window) { window->SocketCommand(command); });
    };
    ports.wait = [this] {
      // The runner goes first when the window closes; its waiter stays
      // valid and is woken by that close.
      std::function<void()> waiter;
      {
        std::lock_guard<std::mutex> lock(runner_mutex_);
        // An unchanged generation means the command started no task, so wait returns at once. The
        // waiter is taken under runner_mutex_ but called after the lock is released, so nothing
        // waiting on that lock is held up while it blocks.
        if (runner_ && runner_->LastGeneration() != socket_generation_) {
          waiter = runner_->EndWaiter(runner_->LastGeneration());
        }
      }
      if (waiter) waiter();
      // Cleared only after any waited task has ended, so the task still sees socket answers.
      socket_command_running = false;
    };
    ports.status = [this](const char* text) { SetStatusbarMSG(text, 0); };
    ListenerSettings settings;
    settings.address = listen_address;
    listener.reset(new Listener(ports, settings));
  }
  // The registry keeps the listener under this window's key. The last callback lets the registry
  // ask for text; during a socket command, GetTextInput returns the socket answer instead of
  // showing a dialog.
  ListenerRegistry::Instance().Start(this, std::move(listener), port, log,
                                     [this](const char* title, const char* text, std::string* answer) {
                                       if (!GetTextInput(main_window, title, text)) return 0;
                                       *answer = GlobalUtil::szArgument;
                                       return 1;
                                     });
}
