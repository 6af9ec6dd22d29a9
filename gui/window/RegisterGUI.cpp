/*
 * Builds and runs the GTK main window. Creation applies the GTK settings once, installs the view
 * painters and lays out the tool bar, the drawing area and the status bar, and the event handler
 * turns key presses, scrolls, resizes and client messages into commands. Methods a task thread may
 * call, such as status text, view switches, command UI, posts and the log window, check
 * OnGtkThread and otherwise re-post themselves through PostToWindow, whose shared alive flag drops
 * work queued for a closed window. Close stops the task runner, the listeners and the paint thread
 * before deleting the window, and waits while one of the window's nested dialog loops is running.
 * The last window to close quits the GTK main loop.
 */
#include "gui/window/RegisterGUI.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "gui/TaskThread.h"
#include "gui/gtk/ProgramIconPixbuf.h"
#include "gui/gtk/Utf8Text.h"
#include "gui/logic/CommandState.h"
#include "gui/window/ViewPainters.h"
#include "gui/window/WindowCommands.h"
#include "matching/MatchFile.h"
#include "views/PhotoTextures.h"

int RegisterWin::__nRegisterWnd = 0;
bool RegisterWin::__IsRegistered = false;
// Hooks that can be replaced before a window is created: the extra painters, the task body and the
// keyboard handler.
void (*RegisterWin::__InstallPainters)(PainterRegistry& painters) = InstallModelPainters;
// The body each window's TaskRunner runs, read once in the constructor.
TaskRunner::Body RegisterWin::__TaskBody = TaskThread::TaskBody;
void (*RegisterWin::__KeyboardHandler)(RegisterWin* window, unsigned key, int flag) =
    [](RegisterWin* window, unsigned key, int) { window->HandleCommandKeyboard(key); };

namespace {

// The About box's title, name and line; over the socket they go to the log.
const char kAboutTitle[] = "About Korvantis";
const char kAboutName[] = "Korvantis";
const char kAboutText[] = "Structure from motion: photos in, cameras and points out.";

// Recorded by the first CreateInstance; before that it is a default id, which matches no running
// thread.
std::thread::id gtk_thread_id;
// The windows made and not yet closed, oldest first; GTK thread.
std::vector<RegisterWin*> open_windows;

void OneTimeGtkSettings() {
  // Overwritten only when the variable is already set.
  if (getenv("UBUNTU_MENUPROXY")) setenv("UBUNTU_MENUPROXY", "0", 1);
  GtkSettings* settings = gtk_settings_get_default();
  gtk_settings_set_string_property(settings, "gtk-icon-sizes",
                                   "gtk-menu=16,15:gtk-button=16,15:gtk-dialog=48,48:gtk-large-toolbar=16,15",
                                   "korvantis");
  gtk_settings_set_string_property(settings, "gtk-font-name", "Tahoma 8", "korvantis");
  // Taking and releasing a class reference makes GTK install the image menu item's properties, so
  // the gtk-menu-images setting below can be set.
  g_type_class_unref(g_type_class_ref(GTK_TYPE_IMAGE_MENU_ITEM));
  gtk_settings_set_long_property(settings, "gtk-menu-images", TRUE, "korvantis");
  // RC styles: a menu bar without a shadow, and an etched tool bar with tight spacing and padding.
  gtk_rc_parse_string(
      "style \"menubar-style\" { GtkMenuBar::shadow-type = GTK_SHADOW_NONE }\n"
      "class \"GtkMenuBar\" style \"menubar-style\"\n");
  gtk_rc_parse_string(
      "style \"toolbar-style\" { GtkToolbar::shadow-type = GTK_SHADOW_ETCHED_IN\n"
      "  GtkToolbar::space-size = 2\n  GtkToolbar::internal-padding = 0 }\n"
      "class \"GtkToolbar\" style \"toolbar-style\"\n");
  // The log window and the dialogs carry the program's icon too.
  if (GdkPixbuf* icon = NewProgramIconPixbuf()) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
}

}  // namespace

// False on every thread until the first window has recorded the GTK thread.
bool RegisterWin::OnGtkThread() { return std::this_thread::get_id() == gtk_thread_id; }

// Answers come from a queue and every title is logged; an empty queue returns 0 and leaves the
// answer untouched.
int ScriptedDialogs::GetTextInput(GtkWidget*, const char* title, const char*, std::string* answer) {
  asked.push_back(title ? title : "");
  if (answers.empty()) return 0;
  *answer = answers.front();
  answers.erase(answers.begin());
  return 1;
}

// Save dialogs share the same answer queue and title log.
int ScriptedDialogs::GetSaveFile(GtkWidget* parent, const char* title, const char* filters, std::string* path) {
  return GetTextInput(parent, title, filters, path);
}

RegisterWin* RegisterWin::CreateInstance() {
  // First call only: fixes the GTK thread as the caller's and applies the GTK settings.
  if (!__IsRegistered) {
    gtk_thread_id = std::this_thread::get_id();
    OneTimeGtkSettings();
    __IsRegistered = true;
  }
  RegisterWin* window = new RegisterWin();
  // Listed before PrepareWindow, so Close's erase and CloseAll see every window made here.
  open_windows.push_back(window);
  // The photo and image views; the other views' painters come through the hook.
  window->painters_.Set(0, [window](DrawSink&, const PaintRequest& request) {
    photo_gl::glPaintPhotoView(window->workspace, request.show_features, request.tab_held);
  });
  window->InstallImageViewPainters();
  // With the hook null, only the photo and image views have painters.
  if (__InstallPainters) __InstallPainters(window->painters_);
  window->PrepareWindow();
  return window;
}

// The runner takes whatever __TaskBody holds now, and the alive flag starts true for PostToWindow.
RegisterWin::RegisterWin()
    : GlPaintWin(kViewModeCount),
      runner_(new TaskRunner(__TaskBody, &gui_thread_)),
      dispatcher_(this, &dispatch_state, &workspace),
      menus_([this](unsigned id) { HandleCommandAll(id); }),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
  // The workspace draws through this window until Close clears it.
  workspace.SetGLData(this);
  commands_.reset(new WindowCommands(this));
  PrepareFileCommands();
  MatchFile::SetPrintFunction(GlobalTasks::GlobalPrintFormated);
  InitializeView2D(int(sizeof(kInitial2DViews) / sizeof(kInitial2DViews[0])), kInitial2DViews);
}

void RegisterWin::PrepareWindow() {
  main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_position(GTK_WINDOW(main_window), GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(GTK_WINDOW(main_window), 664, 544);
  gtk_window_set_title(GTK_WINDOW(main_window), "Korvantis");
  if (GdkPixbuf* icon = NewProgramIconPixbuf()) {
    gtk_window_set_icon(GTK_WINDOW(main_window), icon);
    g_object_unref(icon);
  }
  g_object_set_data(G_OBJECT(main_window), "win", this);
  // Key, structure and property events all reach __HandleMainEvent through the generic event
  // signal.
  gtk_widget_add_events(main_window, GDK_KEY_PRESS_MASK | GDK_STRUCTURE_MASK | GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(main_window, "event", G_CALLBACK(__HandleMainEvent), this);
  // Realized before LoadWindowSetting, which places the log window against it.
  gtk_widget_realize(main_window);

  LoadWindowSetting();

  main_box = gtk_vbox_new(FALSE, 0);
  gtk_container_add(GTK_CONTAINER(main_window), main_box);
  menus_.CreateToolBar(main_box, label_overrides);
  menus_.HideSecretFeatures();
  toolbar = menus_.toolbar();

  drawing_area = gtk_drawing_area_new();
  g_object_set_data(G_OBJECT(drawing_area), "win", this);
  // CreatePaintWnd sets up the GL window over the drawing area; the configure handler keeps it
  // sized to the area.
  CreatePaintWnd();
  g_signal_connect(drawing_area, "configure-event", G_CALLBACK(__HandlePaintWidgetEvent), this);
  gtk_box_pack_start(GTK_BOX(main_box), drawing_area, TRUE, TRUE, 0);

  status_bar = gtk_statusbar_new();
  gtk_container_set_border_width(GTK_CONTAINER(status_bar), 0);
  gtk_box_pack_end(GTK_BOX(main_box), status_bar, FALSE, TRUE, 0);

  // The console's entry: made here, packed when the console first shows it.
  MakeConsoleEntry();

  gtk_widget_show_all(main_window);
  // The GL window is shown on its own, since show_all reaches only widgets.
  if (gl_gdk_window) gdk_window_show(gl_gdk_window);
  NotifyInterfaceUpdate();
  // Applies the size read from the settings; zero sizes are ignored there.
  SetViewDimension(view_width, view_height);
  GlobalTasks::ShowLogWindow(1);
  // Counted only once the window is fully built; Close decrements it.
  ++__nRegisterWnd;
}

void RegisterWin::LoadWindowSetting() {
  // Sizes start at zero so a failed load leaves no size to apply; the other fields go in as
  // defaults and keep their values if the load fails.
  view_width = view_height = 0;
  const bool was_detached = GlobalTasks::__bShowLogWindow == 2;
  UiIniSettings settings;
  settings.dark_background = dark_background;
  settings.perspective_3d = perspective_3d;
  settings.show_research = show_research;
  if (!UiIni::Load(GlobalUtil::szWorkPath, settings)) return;
  dark_background = settings.dark_background;
  perspective_3d = settings.perspective_3d;
  view_width = settings.view_width;
  view_height = settings.view_height;
  show_research = settings.show_research;
  listen_address = settings.listen_address;
  label_overrides = settings.label_overrides;
  // For each stored entry, the log window is moved beside the main window and its detachment
  // toggled when the entry differs from the state at load time.
  for (int detached : settings.log_detached) {
    GlobalTasks::MoveLogWindow(main_window, log_window_offset, false);
    if ((detached != 0) != was_detached) GlobalTasks::DetachLogWindow();
  }
}

gboolean RegisterWin::__HandleMainEvent(GtkWidget*, GdkEvent* event, RegisterWin* window) {
  switch (event->type) {
    case GDK_KEY_PRESS: {
      // While the console entry is visible, the keys go to it, not to the commands.
      if (window->command_entry && gtk_widget_get_visible(window->command_entry)) return FALSE;
      unsigned key = event->key.keyval;
      // A carriage return in the event text becomes Return, lower-case letters become upper case
      // and '~' becomes '`', so 'a' and 'A' both reach the handler as 'A'.
      if (event->key.string && event->key.string[0] == '\r') {
        key = XK_Return;
      } else if (key >= 'a' && key <= 'z') {
        key = key - 'a' + 'A';
      } else if (key == '~') {
        key = '`';
      }
      event->key.keyval = key;
      if (__KeyboardHandler) __KeyboardHandler(window, key, 1);
      // Every key press is consumed once it has been passed on.
      return TRUE;
    }
    case GDK_CONFIGURE:
      GlobalTasks::MoveLogWindow(window->main_window, window->log_window_offset, false);
      break;
    case GDK_WINDOW_STATE:
      // The log window follows the main window and is told when the main window is iconified.
      GlobalTasks::MoveLogWindow(window->main_window, window->log_window_offset,
                                 (event->window_state.new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
      break;
    case GDK_SCROLL:
      // Scroll up passes +1 and any other direction -1; the two -1 positions are passed as they
      // are.
      window->HandleMouseWheel(int(event->scroll.state), event->scroll.direction == GDK_SCROLL_UP ? 1 : -1, -1, -1);
      break;
    case GDK_CLIENT_EVENT: {
      unsigned message = 0, value = 0;
      // Messages that ReadMessage cannot read are ignored.
      if (!ReadMessage(&event->client, &message, &value)) break;
      if (message == kMessageRefreshCommands) {
        window->UpdateCommandUI();
      } else if (message == kMessageRunCommand && value == 105) {
        window->Close();
        return TRUE;
      } else if (message == kMessageRunCommand) {
        window->HandleCommandAll(value);
      }
      break;
    }
    case GDK_DELETE:
      // Close deletes the window or defers its close; returning TRUE keeps GTK from destroying the
      // widget on its own.
      window->Close();
      return TRUE;
    default:
      break;
  }
  return FALSE;
}

gboolean RegisterWin::__HandlePaintWidgetEvent(GtkWidget*, GdkEvent* event, RegisterWin* window) {
  // Only configure events are handled; any other event returns TRUE, which stops its further
  // handling.
  if (event->type != GDK_CONFIGURE) return TRUE;
  if (window->gl_gdk_window) {
    gdk_window_move_resize(window->gl_gdk_window, event->configure.x, event->configure.y, event->configure.width,
                           event->configure.height);
  }
  window->area_width = event->configure.width;
  window->area_height = event->configure.height;
  // Once the area reaches the size SetViewDimension asked for, the request is dropped: asking for
  // 800x600 holds the area there until a configure reports 800x600.
  if (window->pending_view_width && event->configure.width == window->pending_view_width &&
      event->configure.height == window->pending_view_height) {
    window->pending_view_width = window->pending_view_height = 0;
    gtk_widget_set_size_request(window->drawing_area, -1, -1);
  }
  return FALSE;
}

void RegisterWin::PostToWindow(std::function<void(RegisterWin*)> work) {
  // The shared flag is copied into the closure, so queued work can still test it after the window
  // is deleted, and runs only while the window is alive.
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  gui_thread_.Post([this, alive, work] {
    if (*alive) work(this);
  });
}

int RegisterWin::IsCtrlHeld() {
  // During a socket command the keys come from the command, not from the keyboard.
  if (socket_command_running) return socket_ctrl;
  return GetKeyPressed(XK_Control_L);
}

int RegisterWin::IsShiftHeld() {
  if (socket_command_running) return socket_shift;
  return GetKeyPressed(XK_Shift_L);
}

void RegisterWin::SetStatusbarMSG(const char* text, int) {
  // Other threads never touch the widget: the text goes to the GTK thread.
  if (!OnGtkThread()) {
    // Copied because the caller's buffer need not live until the GTK thread runs the post.
    std::string copy = text ? text : "";
    PostToWindow([copy](RegisterWin* window) { window->SetStatusbarMSG(copy.c_str(), 1); });
    return;
  }
  // Does nothing before the status bar exists.
  if (status_bar == nullptr) return;
  // Popping before pushing keeps a single message on context 0.
  gtk_statusbar_pop(GTK_STATUSBAR(status_bar), 0);
  gtk_statusbar_push(GTK_STATUSBAR(status_bar), 0, ValidUtf8(text ? text : "").c_str());
  // Repaints at once, so the text shows even while the GTK thread is inside a long handler.
  if (gtk_widget_get_window(status_bar)) gdk_window_process_updates(gtk_widget_get_window(status_bar), TRUE);
}

int RegisterWin::CapturedPoints(float corners[2][2]) {
  // Guarded because a task thread reads the capture; the count is capped at 2, while both corners
  // are copied whatever the count.
  std::lock_guard<std::mutex> lock(capture_mutex);
  const int count = capture.count < 2 ? capture.count : 2;
  for (int i = 0; i < 2; ++i) {
    corners[i][0] = capture.points[i][0];
    corners[i][1] = capture.points[i][1];
  }
  return count;
}

void RegisterWin::PaintViewSwitch(int mode, int flag) {
  if (!OnGtkThread()) {
    PostToWindow([mode, flag](RegisterWin* window) { window->PaintViewSwitch(mode, flag); });
    return;
  }
  dispatch_state.view_mode = mode;
  PaintViewUpdate(flag);
  NotifyInterfaceUpdate();
}

void RegisterWin::UpdateCommandUI() {
  if (!OnGtkThread()) {
    PostToWindow([](RegisterWin* window) { window->UpdateCommandUI(); });
    return;
  }
  UiState state;
  // Built fresh each time from the workspace and the window's flags, then handed to the menus in
  // one call.
  FillUiState(workspace, &state);
  state.view_mode = dispatch_state.view_mode;
  state.show_research = show_research;
  state.show_features = dispatch_state.show_features;
  state.show_planes = dispatch_state.show_planes;
  state.dark_background = dark_background;
  state.perspective_3d = perspective_3d;
  state.list_enabled = list_enabled;
  state.vision_flip = vision_flip;
  state.low_priority = low_priority;
  state.window_on_top = window_on_top;
  menus_.UpdateCommandUI(state);
}

// The refresh goes out as a message and comes back through __HandleMainEvent, which then calls
// UpdateCommandUI from the main loop.
void RegisterWin::NotifyInterfaceUpdate() { PostMessage(kMessageRefreshCommands, 0); }

void RegisterWin::PostMessage(unsigned message, unsigned value) {
  if (!OnGtkThread()) {
    PostToWindow([message, value](RegisterWin* window) { window->PostMessage(message, value); });
    return;
  }
  ::PostMessage(main_window, message, value);
}

void RegisterWin::ShowLogWindow(int show) {
  if (!OnGtkThread()) {
    PostToWindow([show](RegisterWin* window) { window->ShowLogWindow(show); });
    return;
  }
  GlobalTasks::ShowLogWindow(show);
  // The log window is repositioned only when it is shown.
  if (show) GlobalTasks::MoveLogWindow(main_window, log_window_offset, false);
}

void RegisterWin::DetachLogWindow() { GlobalTasks::DetachLogWindow(); }

void RegisterWin::OnSwitch2D3D() {
  // A non-negative result is the next mode; a negative one hands the switch to the register view's
  // 3D view.
  const int next = Switch2D3D(dispatch_state.view_mode, workspace.visual_param.hilight_mode);
  if (next >= 0) {
    dispatch_state.view_mode = next;
    return;
  }
  register_view.SwitchView3D();
  dispatch_state.view_mode = register_view.GetRecognitionView();
}

void RegisterWin::OnExportProjectRep(int, int) {
  // Clears horizontal_layout before switching to view mode 2.
  workspace.visual_param.horizontal_layout = 0;
  PaintViewSwitch(2, 0);
}


// Returns the runner's generation, or 0 when the start is refused.
uint64_t RegisterWin::StartTask(unsigned id) { return TaskThread::StartWindowTask(*runner_, id, this); }

GtkWidget* RegisterWin::NewAboutBox() {
  // Modal and centered on the main window.
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(main_window), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", kAboutName);
  gtk_window_set_title(GTK_WINDOW(box), kAboutTitle);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", kAboutText);
  if (GdkPixbuf* icon = NewProgramIconPixbuf()) {
    GtkWidget* image = gtk_image_new_from_pixbuf(icon);
    // The image widget keeps its own reference, so the pixbuf is released here.
    g_object_unref(icon);
    gtk_widget_show(image);
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(box), image);
  }
  return box;
}

void RegisterWin::OnAbout() {
  // The box would hold a socket line's reply until someone clicks OK on
  // the screen: the client reads its text in the log instead.
  if (socket_command_running) {
    GlobalTasks::GlobalPrintFormated("%s\r\n%s\r\n%s\r\n", kAboutTitle, kAboutName, kAboutText);
    return;
  }
  GtkWidget* box = NewAboutBox();
  // The depth marks the nested dialog loop; a Close that arrives inside it waits until the loop
  // returns.
  ++handler_depth_;
  gtk_dialog_run(GTK_DIALOG(box));
  --handler_depth_;
  gtk_widget_destroy(box);
  // Runs any close that was deferred while the dialog was open.
  CloseIfDeferred();
}

void RegisterWin::CloseIfDeferred() {
  if (!close_deferred_ || handler_depth_ > 0) return;
  // The handler may still be inside the view's event filter, and closing
  // there would pull the filter away under GDK: the close runs from the
  // main loop instead.
  PostToWindow([](RegisterWin* window) {
    window->close_deferred_ = false;
    window->Close();
  });
}

void RegisterWin::SetViewDimension(int width, int height) {
  // Non-positive sizes are ignored, and so is any call before the window is built.
  if (width < 1 || height < 1 || main_window == nullptr) return;
  // Asking X for more than the screen, or GL for more than its viewport,
  // fails with an X error that would end the program.
  GdkScreen* screen = gtk_widget_get_screen(main_window);
  // The menus, tool bar and status bar sit above and below the view and
  // must stay on the screen with it.
  GtkRequisition whole, view;
  gtk_widget_size_request(main_window, &whole);
  gtk_widget_size_request(drawing_area, &view);
  // The height of everything around the view: a 544-high window with a 480-high view leaves 64.
  const int around = std::max(0, whole.height - view.height);
  int max_width = std::min(kMaxViewSide, gdk_screen_get_width(screen));
  int max_height = std::min(kMaxViewSide, gdk_screen_get_height(screen) - around);
  // A positive max_viewport narrows the limits further; zero or less leaves them as they are.
  if (max_viewport[0] > 0) max_width = std::min(max_width, max_viewport[0]);
  if (max_viewport[1] > 0) max_height = std::min(max_height, max_viewport[1]);
  if (width > max_width || height > max_height) {
    GlobalTasks::GlobalPrintFormated("ERROR: a view of %dx%d cannot be shown here; at most %dx%d\r\n", width, height,
                                     max_width, max_height);
    return;
  }
  // The view asks for the size and the window shrinks around it; once the
  // view has it, the request is dropped so the user can resize freely. This
  // holds before the view's first size is known, when the window's and
  // the view's sizes cannot be compared yet.
  pending_view_width = width;
  pending_view_height = height;
  gtk_widget_set_size_request(drawing_area, width, height);
  // Resizing to 1x1 lets the window shrink to the sizes its children request.
  gtk_window_resize(GTK_WINDOW(main_window), 1, 1);
}

void RegisterWin::Close() {
  // A close that arrives inside a nested main loop of one of this window's
  // handlers waits until that handler has returned.
  if (handler_depth_ > 0) {
    close_deferred_ = true;
    return;
  }
  // A second Close, such as one from a message already queued, returns at once.
  if (closing_) return;
  closing_ = true;
  *alive_ = false;
  // Asks a running task to end before the runner is destroyed.
  if (runner_->Running()) GlobalTasks::TerminateCurrentTask();
  // Joins the window's task thread once its work has ended: a task never
  // outlives the workspace and the view it draws into.
  std::unique_ptr<TaskRunner> runner;
  {
    // Taken under the mutex so other users of runner_ see it gone; the runner is destroyed outside
    // the lock.
    std::lock_guard<std::mutex> lock(runner_mutex_);
    runner = std::move(runner_);
  }
  runner.reset();
  // Clears the global current task window only if it points at this window.
  if (TaskThread::__CurrentTaskWin == this) TaskThread::__CurrentTaskWin = nullptr;
  // The listeners' threads point at this window: they end before the window.
  ListenerRegistry::Instance().Stop(this);
  if (stop_listener) stop_listener();
  StopPaintThread();
  if (gl_gdk_window) {
    gdk_window_remove_filter(gl_gdk_window, ___PaintWndProc, this);
    g_object_unref(gl_gdk_window);
    gl_gdk_window = nullptr;
  }
  // Nothing is drawing or running now: repaint requests find no window.
  workspace.SetGLData(nullptr);
  // Every window made by CreateInstance is in the list.
  open_windows.erase(std::find(open_windows.begin(), open_windows.end(), this));
  --__nRegisterWnd;
  // Read before delete this, since no member may be touched after it.
  const bool last = __nRegisterWnd <= 0;
  delete this;
  // Quits the main loop only for the last window, and only while a main loop is running.
  if (last && gtk_main_level() > 0) gtk_main_quit();
}

void RegisterWin::CloseAll() {
  // Closes the newest first; each Close removes its own window from the list, so the loop ends.
  while (!open_windows.empty()) {
    RegisterWin* window = open_windows.back();
    // No handler runs once the main loop has ended: nothing defers the close.
    window->handler_depth_ = 0;
    window->Close();
  }
}
