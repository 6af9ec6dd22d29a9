// The program's window modes: the main window with an empty workspace, with
// a model file, or listening for commands on a port.
#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <cstring>
#include <memory>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "gui/ProgramEntry.h"
#include "gui/gtk/Clipboard.h"
#include "gui/gtk/LogWindow.h"
#include "gui/window/RegisterGUI.h"
#include "matching/SaverThread.h"
#include "views/GLContext.h"
#include "views/ViewHooks.h"

namespace {

const char* DisplayName() {
  const char* name = getenv("DISPLAY");
  return name && name[0] ? name : "(DISPLAY is not set)";
}

// The window modes end here when they cannot draw: an "ERROR: " line on the
// console, status 1.
int RefuseWindow(const char* reason) {
  GlobalTasks::InitLogWindow(nullptr, 0);
  GlobalTasks::GlobalPrintFormated("ERROR: %s %s; the window modes need one\r\n", reason, DisplayName());
  GlobalTasks::TerminateLogWindow();
  return 1;
}

int RunWindow(int argc, char** argv, const ModeChoice& choice) {
  XInitThreads();
  // Without a display nothing below can run; say so instead of failing in
  // the toolkit. The connection is held until the toolkit has its own: a
  // server that resets or ends when its last client leaves (Xvfb's default)
  // would refuse the probe or the toolkit after any moment without one.
  std::unique_ptr<Display, int (*)(Display*)> held(XOpenDisplay(nullptr), XCloseDisplay);
  if (held == nullptr) return RefuseWindow("Unable to open the X display");
  // Settles the GLX fall-back for every later context. A display without
  // GLX (or one refusing every context) would give a window that draws
  // nothing and photo code that calls GL without a context.
  if (!GLContext::ProbeAtStartup()) return RefuseWindow("No OpenGL (GLX) context can be made on the X display");
  GlobalTasks::__CreateLogView = LogWindow::Create;
  GlobalTasks::InitLogWindow(GlobalUtil::szWorkPath, 1);
  if (GlobalTasks::__LogView.load() == nullptr) {
    GlobalTasks::GlobalPrintFormated("ERROR: Unable to start the window toolkit\r\n");
    GlobalTasks::TerminateLogWindow();
    return 1;
  }
  held.reset();
  InstallViewHooks();
  InstallClipboardHook();

  RegisterWin* window = RegisterWin::CreateInstance();
  if (choice.mode == kModeGuiListen) {
    window->StartListenToCommand(choice.port, choice.log);
  } else if (argc > 1) {
    // The model's path counts from the start folder, whatever the working
    // directory is by the time the task reads it.
    char path[GlobalUtil::kPathMax];
    if (strlen(argv[1]) < sizeof(path)) {
      strcpy(path, argv[1]);
      GlobalUtil::GetFullFilePath(path);
      window->LoadNVMatchEXT(path);
    } else {
      window->LoadNVMatchEXT(argv[1]);
    }
  }
  gtk_main();
  // Each way out has let the task end and joined its thread; the match
  // records the tasks queued are written before the process ends.
  SaverThread::FinishAll();
  // The exit command leaves the windows open: their paint threads would
  // still draw while the GL driver is unloaded, and their listeners still
  // wait on their clients.
  RegisterWin::CloseAll();
  ListenerRegistry::Instance().StopAll();
  GlobalTasks::TerminateLogWindow();
  return 0;
}

}  // namespace

void InstallWindowModes() { __RunWindowMode = RunWindow; }
