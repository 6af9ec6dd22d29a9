// The view of a main window: the GL child window, the paint thread, the X
// event filter, view modes, picking and capture.
#include <GL/gl.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/BasicImage.h"
#include "foundation/BitmapRGBI.h"
#include "foundation/BitmapUtil.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"
#include "gui/gtk/Utf8Text.h"
#include "gui/logic/WindowEvents.h"
#include "gui/window/RegisterGUI.h"
#include "gui/window/WindowCommands.h"
#include "modelio/InputFiles.h"
#include "views/math/WindowToContent.h"

// The paint loop's view of this window's GL side.
class RegisterWin::GlPaintPort : public PaintPort {
 public:
  explicit GlPaintPort(RegisterWin* window) : window_(window), sink_(window) {}
  int WaitForRepaint() override { return window_->glWaitForRePaint(); }
  int WindowWidth() override { return window_->window_width; }
  int WindowHeight() override { return window_->window_height; }
  // Polls every 100 ms while the window has no size yet.
  void PauseUnconfigured() override { usleep(100000); }
  void PlaySavedViews() override { window_->glAnimateSavedViews(); }
  // Left set, the dispatcher's copy would refuse every view-mode command and
  // capture from then on.
  void AnimationSkipped() override {
    window_->PostToWindow([](RegisterWin* window) {
      const int state = window->dispatch_state.animation_state;
      // Runs on the GTK thread. It clears only animation states 4, 15 and 17, and only once the
      // paint thread's own copy is already 0.
      if ((state == 4 || state == 15 || state == 17) && window->paint_state.animation_state == 0) {
        window->dispatch_state.animation_state = 0;
        window->NotifyInterfaceUpdate();
      }
    });
  }
  void FreeThreadBuffers() override { GetThreadLocalBuffer(nullptr, 0); }
  bool BeginPaint() override {
    // A missing GL context tells the loop that this frame cannot be drawn.
    window_->glBeginPaint();
    return window_->gl_context != nullptr;
  }
  bool ReplayLockedView() override {
    // The recorded display list is replayed only when no recording is under way, a list exists and
    // lists are enabled. Otherwise false makes the loop draw the full scene.
    if (window_->record_list || window_->list_id == 0 || !window_->list_enabled) return false;
    glCallList(window_->list_id);
    return true;
  }
  void CoordTransformVision3D() override { window_->glCoordTransformVision3D(); }
  void CenterView() override { window_->glCenterView(); }
  DrawSink& Sink() override { return sink_; }
  void LoadIdentity() override { glLoadIdentity(); }
  bool SelectionPending() override { return window_->selection_pending != 0; }
  bool TabHeld() override { return window_->GetKeyPressed(XK_Tab) != 0; }
  void Flush() override {
    // glFinish blocks until drawing completes, so a following read-back sees the finished frame.
    glFlush();
    glFinish();
  }
  void SwapBuffers() override { glXSwapBuffers(window_->display, window_->window); }
  void ReadBack(unsigned char* pixels) override { window_->glReadBuffer(GL_BACK, pixels, 4); }
  // The frame's Xlib calls share the GTK thread's connection: waiting for a
  // reply they may read its input events into Xlib's queue while the main
  // loop sleeps in its poll, which the socket then never wakes. Wake it to
  // look.
  void EndPaint() override {
    window_->glEndPaint();
    g_main_context_wakeup(nullptr);
  }

 private:
  RegisterWin* window_;
  GlDrawSink sink_;
};

// Teardown order: commands first, then the GTK window, then the paint loop. The port is deleted
// only after the loop that holds it, and the listener is stopped last.
RegisterWin::~RegisterWin() {
  commands_.reset();
  if (main_window) gtk_widget_destroy(main_window);
  paint_loop_.reset();
  delete paint_port_;
  ReleaseFileCommands();
}

void RegisterWin::CreatePaintWnd() {
  GdkWindow* top = gtk_widget_get_window(main_window);
  Display* x_display = GDK_WINDOW_XDISPLAY(top);
  const Window parent = GDK_WINDOW_XID(top);
  // The GL child window sits inside the GTK top-level's X window. It starts as 1x1 at (100,100)
  // and selects exactly the events ___PaintWndProc handles.
  glPrepareContext(x_display, 1, 0);
  const long mask = KeyPressMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | ButtonMotionMask |
                    ExposureMask | StructureNotifyMask;
  if (visual_info && CreateChildWindow(parent, 100, 100, 1, 1, mask)) {
    gl_child_window = window;
    XMapWindow(display, gl_child_window);
  } else if (visual_info) {
    GlobalTasks::GlobalPrintFormated("ERROR: XCreateWindow returns NULL\r\n");
  }
  // The docked log window's gap on the one X server whose frames need it.
  const char* vendor = ServerVendor(x_display);
  log_window_offset = vendor && strstr(vendor, "Cygwin/X") ? 15 : 1;
  glCreateRC(false, true);
  paint_port_ = new GlPaintPort(this);
  paint_loop_.reset(new PaintLoop(paint_port_, &paint_state, &painters_, &capture, &capture_mutex, &workspace));
  // The paint thread starts even when no child window was made; the event filter below is
  // installed only when one exists and GDK can wrap it.
  StartPaintThread([this] { ___glPaintThreadProc(this); });
  if (gl_child_window == 0) return;
  gl_gdk_window = gdk_window_foreign_new(gl_child_window);
  if (gl_gdk_window == nullptr) {
    GlobalTasks::GlobalPrintFormated("ERROR: gdk_window_foreign_new returns NULL\r\n");
    return;
  }
  gdk_window_add_filter(gl_gdk_window, ___PaintWndProc, this);
}

int RegisterWin::___glPaintThreadProc(RegisterWin* window) { return window->paint_loop_->Run(); }

void RegisterWin::glPaintCurrentView(unsigned char* pixels) {
  // Does nothing before the paint loop exists. A null pixels pointer paints without reading back,
  // which the selection passes rely on.
  if (paint_loop_) paint_loop_->PaintCurrentView(pixels);
}

void RegisterWin::ResetGL() {
  workspace.ResetGL();
  register_view.ResetGL();
}

namespace {

// Lower-case letters become upper case and '~' becomes '`'; every other keysym passes through. For
// example, 'q' (113) maps to 'Q' (81).
unsigned MapKey(KeySym key) {
  if (key >= 'a' && key <= 'z') return unsigned(key - 'a' + 'A');
  if (key == '~') return '`';
  return unsigned(key);
}

}  // namespace

// The X event filter of the GL child window. Each event it handles is removed so GDK does not
// process it again; any other event type continues to GDK.
GdkFilterReturn RegisterWin::___PaintWndProc(GdkXEvent* raw, GdkEvent*, gpointer data) {
  XEvent* event = static_cast<XEvent*>(raw);
  RegisterWin* w = static_cast<RegisterWin*>(data);
  switch (event->type) {
    case KeyPress: {
      const bool console = w->command_entry && gtk_widget_get_visible(w->command_entry);
      if (RouteViewKey(console) == ViewKey::kMainWindow) {
        // Read next, ahead of later events, as a key of the main window.
        event->xkey.window = GDK_WINDOW_XID(gtk_widget_get_window(w->main_window));
        // Returns the rewritten key to the head of the display's queue.
        XPutBackEvent(event->xany.display, event);
        return GDK_FILTER_REMOVE;
      }
      // Index 0 takes the unshifted keysym; MapKey then normalizes it.
      if (__KeyboardHandler) __KeyboardHandler(w, MapKey(XLookupKeysym(&event->xkey, 0)), 1);
      return GDK_FILTER_REMOVE;
    }
    case ButtonPress: {
      const XButtonEvent& b = event->xbutton;
      if (b.button == 1) {
        // DecideButton chooses the action from the time since the last left press, both pick modes
        // and the modifier state. The press time is stored afterwards, so each press is compared
        // with the one before it.
        switch (DecideButton(b.time, w->last_left_press_time, w->paint_state.pick_mode,
                             w->workspace.visual_param.point_pick_mode, b.state)) {
          case LeftPress::kCapturePoint: w->OnCapturePoint(b.x, b.y, 1); break;
          case LeftPress::kDoubleClick: w->OnDoubleClick(b.x, b.y, int(b.state)); break;
          case LeftPress::kArmPointPick: w->workspace.visual_param.point_pick_mode = 2; break;
          case LeftPress::kNavigate: w->HandleMouseEvent(PressCode(1), b.state, b.x, b.y); break;
        }
        w->last_left_press_time = b.time;
      } else if (b.button == 3) {
        // A right double click does not start navigation; it only reports the double click.
        if (IsDoubleClick(b.time, w->last_right_press_time)) {
          w->OnRightClick(b.x, b.y, 1, int(b.state));
        } else {
          w->HandleMouseEvent(PressCode(3), b.state, b.x, b.y);
          w->OnRightClick(b.x, b.y, 0, int(b.state));
        }
        w->last_right_press_time = b.time;
      } else if (b.button == 2) {
        w->HandleMouseEvent(PressCode(2), b.state, b.x, b.y);
      } else if (b.button == 4 || b.button == 5) {
        // Button 4 scrolls by +1 and button 5 by -1.
        w->HandleMouseWheel(int(b.state), b.button == 4 ? 1 : -1, b.x, b.y);
      }
      // Every press asks for a repaint, including presses from buttons not handled above.
      w->glSignalRePaint();
      return GDK_FILTER_REMOVE;
    }
    case ButtonRelease: {
      const XButtonEvent& b = event->xbutton;
      if (b.button == 1) {
        // A negative pick mode makes the left release end a point capture; otherwise navigation
        // gets the release and a picked point is handled.
        if (w->paint_state.pick_mode < 0) {
          w->OnCapturePoint(b.x, b.y, 1);
        } else {
          w->HandleMouseEvent(ReleaseCode(1), b.state, b.x, b.y);
          w->OnPickPoint();
        }
      } else if (b.button == 2 || b.button == 3) {
        w->HandleMouseEvent(ReleaseCode(int(b.button)), b.state, b.x, b.y);
      }
      return GDK_FILTER_REMOVE;
    }
    case MotionNotify: {
      MotionPoint newest{event->xmotion.x, event->xmotion.y, event->xmotion.state};
      // Drains queued motion events for the child window and keeps only the newest, so a burst is
      // handled as a single move. The event struct is reused as the buffer for XCheckWindowEvent.
      TakeNewestMotion(newest, [w, event](MotionPoint& next) {
        if (!XCheckWindowEvent(w->display, w->gl_child_window, PointerMotionMask, event)) return false;
        next = MotionPoint{event->xmotion.x, event->xmotion.y, event->xmotion.state};
        return true;
      });
      ++w->motion_events_handled;
      // When navigation does not take the motion, it becomes a plain move and may complete a pick.
      if (!w->HandleMouseEvent(kMotionCode, newest.state, newest.x, newest.y)) {
        w->OnMouseMove(newest.x, newest.y);
        w->OnPickPoint();
      }
      w->glSignalRePaint();
      return GDK_FILTER_REMOVE;
    }
    case Expose:
      w->glSignalRePaint();
      return GDK_FILTER_REMOVE;
    case ConfigureNotify:
      w->glResizeWindow();
      w->glSignalRePaint();
      return GDK_FILTER_REMOVE;
    default:
      return GDK_FILTER_CONTINUE;
  }
}

// ------------------------------------------------------------- view modes

void RegisterWin::PaintViewUpdate(int reset) {
  // Off the GTK thread, the call is posted to it and repeated there, so the state below is always
  // written from one thread.
  if (!OnGtkThread()) {
    PostToWindow([reset](RegisterWin* window) { window->PaintViewUpdate(reset); });
    return;
  }
  const int mode = dispatch_state.view_mode;
  paint_state.show_features = dispatch_state.show_features;
  // The saved views drive the paint thread's state themselves while they play.
  const int animation = dispatch_state.animation_state;
  if (animation != 19 && animation != 20) paint_state.animation_state = animation;
  ViewTitleData data;
  const int images = workspace.image_count();
  // An out-of-range slot, such as -1, gives null, and its title becomes an empty string.
  auto photo = [&](int slot) -> BasicImage* {
    return slot >= 0 && slot < images ? workspace.image_list[slot] : nullptr;
  };
  auto title_of = [&](int slot) -> std::string {
    BasicImage* p = photo(slot);
    return p && p->title ? p->title : "";
  };
  data.photo = title_of(workspace.current_image);
  data.pair_first = title_of(workspace.current_pair_first);
  data.pair_second = title_of(workspace.current_pair_second);
  data.model_index = workspace.current_model;
  data.model_file = workspace.GetCurrentModel()->source_file_name;
  int content_width = 0, content_height = 0;
  bool laid_out = false;
  // The content size comes from the photo in mode 0, from the pair's layout in mode 2, and from
  // register_view in modes 1 and 12 to 14. Every other mode gets 0x0.
  if (mode == 0 && photo(workspace.current_image)) {
    content_width = photo(workspace.current_image)->PhotoINFO::width;
    content_height = photo(workspace.current_image)->PhotoINFO::height;
  } else if (mode == 2) {
    BasicImage* a = photo(workspace.current_pair_first);
    BasicImage* b = photo(workspace.current_pair_second);
    PairContentSize(a ? a->PhotoINFO::width : 0, a ? a->PhotoINFO::height : 0, b ? b->PhotoINFO::width : 0,
                    b ? b->PhotoINFO::height : 0,
                    workspace.visual_param.horizontal_layout, workspace.visual_param.align_two_images,
                    &content_width, &content_height);
  } else if (mode == 1 || (mode >= 12 && mode <= 14)) {
    // A computed layout stays; otherwise the grid shows the workspace's list.
    if (mode == 1) laid_out = register_view.ShowWorkspacePhotos(workspace) != 0;
    register_view.GetViewSize(mode, content_width, content_height);
  }
  glLinkView(4, 5);
  glChangeView(mode, ViewModeIs2D(mode));
  // Only the pair view's old size is read: the paint thread sizes the
  // thumbnail view's record itself. Thumbnails laid out anew here (photos
  // added by a task, a first look at them) are fitted here, or they would
  // be drawn at the old zoom until Z.
  const bool fit = (mode == 2 && FitsWhenShown(mode, CurrentView().content_width, CurrentView().content_height,
                                               content_width, content_height)) ||
                   (laid_out && content_width > 0 && content_height > 0);
  glSetViewSize(content_width, content_height);
  paint_state.view_mode = mode;
  // A fit forces at least reset level 1 unless the caller asked for more.
  if (fit && reset == 0) reset = 1;
  if (reset) glResetCoordinate(reset);
  if (fit) glSetZoom(0);
  std::string title;
  // The title is set only when ViewModeTitle produces one; ValidUtf8 makes sure GTK is given
  // UTF-8.
  if (ViewModeTitle(mode, data, &title) && main_window)
    gtk_window_set_title(GTK_WINDOW(main_window), ValidUtf8(title).c_str());
  int idle = 0;
  repaint_state.compare_exchange_strong(idle, 1);
  glPaintUpdate();
}

void RegisterWin::PaintViewSetPrevious() {
  dispatch_state.view_mode = previous_view;
  PaintViewUpdate(0);
  NotifyInterfaceUpdate();
}

void RegisterWin::OnViewCurrentCamera() {
  double rotation[3][3];
  // Nothing changes when no camera rotation is found for this mode. Shift is passed on to
  // SetCameraView.
  if (!CurrentCameraRotation(workspace, dispatch_state.view_mode, rotation)) return;
  SetCameraView(rotation, IsShiftHeld() ? 1 : 0);
  PaintViewUpdate(3);
}

void RegisterWin::SendExpose() { glPaintUpdate(); }
void RegisterWin::SetZoom(float zoom) { glSetZoom(zoom); }
void RegisterWin::SetZoomRatio(float ratio) { glSetZoomRatio(ratio); }

void RegisterWin::OnViewNext() { StepView(+1); }
void RegisterWin::OnViewPrev() { StepView(-1); }

void RegisterWin::StepView(int direction) {
  const int models = static_cast<int>(workspace.model_list.size());
  // The step acts on the mode the paint thread shows, not the dispatcher's, and depends on
  // single_model, the model count and the highlight mode.
  switch (StepOfMode(paint_state.view_mode, workspace.visual_param.single_model, models,
                     workspace.visual_param.hilight_mode)) {
    case ViewStep::kPhoto:
      direction > 0 ? workspace.SwitchPhotoNext() : workspace.SwitchPhotoPrev();
      break;
    case ViewStep::kPair:
      direction > 0 ? workspace.SwitchToNextMatcher() : workspace.SwitchToPrevMatcher();
      break;
    case ViewStep::kModel:
      direction > 0 ? workspace.SwitchToNextModelNV() : workspace.SwitchToPrevModelNV();
      break;
    case ViewStep::kNothing:
      return;
  }
  // In the thumbnail view the new photo is the one marked.
  if (paint_state.view_mode == 1) register_view.SetHighlights(workspace.current_image, -1);
  workspace.SignalPaintScene();
}

// ------------------------------------------------------------- picking

void RegisterWin::ContentPoint(int x, int y, double* u, double* v) {
  WindowContentMap map;
  {
    // The view fields are copied under ViewLock; the conversion runs on the copy after the lock is
    // released.
    ViewLock lock(this);
    const GlTransform& view = CurrentView();
    map.window_width = window_width;
    map.window_height = window_height;
    std::copy(view.translation, view.translation + 3, map.translation);
    map.zoom = view.zoom;
    std::copy(view.matrix, view.matrix + 16, map.matrix);
    map.content_width = view.content_width;
    map.content_height = view.content_height;
  }
  *u = x;
  *v = y;
  WindowToContent(map, x, y, *u, *v);
}

void RegisterWin::StartCapture(int mode) {
  std::lock_guard<std::mutex> lock(capture_mutex);
  capture.Start(mode);
  // The paint thread's pick mode mirrors the capture's, updated under the same lock.
  paint_state.pick_mode = capture.pick_mode;
}

void RegisterWin::OnCapturePoint(int x, int y, int commit) {
  double u = x, v = y;
  // Only a positive pick mode maps to content coordinates; otherwise u and v stay the window's x
  // and y.
  if (paint_state.pick_mode > 0) ContentPoint(x, y, &u, &v);
  PointCapture::Step step;
  {
    std::lock_guard<std::mutex> lock(capture_mutex);
    step = capture.OnPoint(x, y, u, v, commit != 0);
    paint_state.pick_mode = capture.pick_mode;
  }
  // These follow-ups run after capture_mutex is released. OnRectangleSelect locks capture_mutex
  // itself, and a std::mutex cannot be locked twice by one thread.
  if (!step.status.empty()) SetStatusbarMSG(step.status.c_str(), 1);
  if (step.select_rectangle) OnRectangleSelect(step.select_arg);
  if (step.repaint) glSignalRePaint();
}

void RegisterWin::OnRectangleSelect(int arg) {
  // Only when no animation is playing, and only in modes 4, 5 and 17.
  if (paint_state.animation_state != 0) return;
  const int mode = dispatch_state.view_mode;
  if (mode != 4 && mode != 5 && mode != 17) return;
  float p[2][2];
  {
    std::lock_guard<std::mutex> lock(capture_mutex);
    std::memcpy(p, capture.points, sizeof(p));
  }
  // The flag and the pass it asks for belong together: the paint thread
  // cannot take the pass while this thread holds the (recursive) lock.
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (mode == 17) {
    // Mode 17 keeps the signed extent from the first point to the second, and zero becomes 1.
    // Points (10,20) and (4,20) give {10, 20, -6, 1}.
    const double dx = p[1][0] - p[0][0], dy = p[1][1] - p[0][1];
    const double rect[4] = {p[0][0], p[0][1], dx == 0 ? 1 : dx, dy == 0 ? 1 : dy};
    std::copy(rect, rect + 4, selection_rect);
    selection_pending = 1;
    glPaintCurrentView(nullptr);
    return;
  }
  const double w = std::fabs(p[1][0] - p[0][0]), h = std::fabs(p[1][1] - p[0][1]);
  // The other modes use the top-left corner and absolute extents. Points (10,20) and (4,30) give
  // {4, 20, 6, 10}.
  const double rect[4] = {std::min(p[0][0], p[1][0]), std::min(p[0][1], p[1][1]), w == 0 ? 1 : w, h == 0 ? 1 : h};
  std::copy(rect, rect + 4, selection_rect);
  selection_pending = 1;
  if (mode == 5) {
    glPaintCurrentView(nullptr);
    return;
  }
  NViewMatcher::ModelNV* model = workspace.GetCurrentModel();
  char text[128];
  // A nonzero arg runs a camera pass that fills the model's selected_images, and the last of them
  // becomes current. Otherwise the pass fills selection_names: the first hit becomes current, the
  // model takes the list, and entry 0 is reset to -1, the same value tested for "no hit" here.
  if (arg) {
    workspace.visual_param.camera_select_pass = 1;
    glPaintCurrentView(nullptr);
    workspace.visual_param.camera_select_pass = 0;
    if (!model->selected_images.empty()) {
      snprintf(text, sizeof(text), "%d cameras selected", int(model->selected_images.size()));
      workspace.SetCurrentImage(model->selected_images.back());
    } else {
      snprintf(text, sizeof(text), "No camera selected");
    }
  } else {
    glPaintCurrentView(nullptr);
    snprintf(text, sizeof(text), "%d cameras are selected", GetSelectionCount());
    if (selection_names[0] >= 0) workspace.SetCurrentImage(selection_names[0]);
    model->SetImageSelection(selection_names);
    selection_names[0] = -1;
  }
  SetStatusbarMSG(text, 1);
}

void RegisterWin::OnPickPoint() {
  const int mode = dispatch_state.view_mode;
  NViewVisualParam& v = workspace.visual_param;
  // Acts only in modes 0, 4 and 5, and only once a point has been picked. point_pick_mode is 3
  // while the dialog is open, -1 after a cancel and 1 after a valid entry.
  if ((mode != 0 && mode != 4 && mode != 5) || !v.point_picked) return;
  v.point_picked = 0;
  v.point_pick_mode = 3;
  std::string suggestion;
  {
    NViewMatcher::DataLock lock(&workspace);
    const char* target = workspace.GetTransformTarget(mode == 0, 1);
    suggestion = target ? target : "";
  }
  // The dialog is shown again until the entry is accepted, the user cancels, or a close has been
  // deferred.
  for (;;) {
    std::string answer;
    // No lock across the dialog: its nested main loop runs other handlers
    // and the paint thread keeps drawing. A close in it waits for us.
    ++handler_depth_;
    const int ok = dialogs_->GetTextInput(main_window, "[ID] X Y Z, ID is optional and must start non-numerically",
                                          suggestion.c_str(), &answer);
    --handler_depth_;
    if (!ok) {
      v.point_pick_mode = -1;
      break;
    }
    // The answer is copied, truncated to the buffer's size, into the shared argument buffer, which
    // SetTransformTarget then parses.
    snprintf(GlobalUtil::szArgument, sizeof(GlobalUtil::szArgument), "%s", answer.c_str());
    int set = 0;
    {
      NViewMatcher::DataLock lock(&workspace);
      set = workspace.SetTransformTarget(mode == 0, GlobalUtil::szArgument);
    }
    if (set) {
      v.point_pick_mode = 1;
      break;
    }
    SetStatusbarMSG("ERROR: you must enter 3 values (X Y Z)", 1);
    if (close_deferred_) break;
  }
  glSignalRePaint();
  CloseIfDeferred();
}

void RegisterWin::OnMouseMove(int x, int y) {
  bool follows;
  {
    std::lock_guard<std::mutex> lock(capture_mutex);
    follows = capture.FollowsMouse();
  }
  // A capture that follows the mouse gets each move as an uncommitted point.
  if (follows) OnCapturePoint(x, y, 0);
  const int mode = dispatch_state.view_mode;
  NViewVisualParam& v = workspace.visual_param;
  char text[256];
  // Mode 13 uses the hover only when register_view's list kind is nonzero.
  if (mode == 1 || (mode == 13 && register_view.ListKind() != 0)) {
    OnThumbnailHover(x, y, mode);
  } else if (mode == 4 || mode == 5) {
    int found;
    {
      NViewMatcher::DataLock lock(&workspace);
      found = workspace.GetTransformSource(0, text, sizeof(text));
    }
    if (found) SetStatusbarMSG(text, 1);
    if (v.point_pick_mode) glSignalRePaint();
  } else if (mode == 0 && v.point_pick_mode) {
    if (workspace.GetTransformSource(1, text, sizeof(text))) SetStatusbarMSG(text, 1);
    glSignalRePaint();
  }
}

void RegisterWin::OnDoubleClick(int x, int y, int) {
  // Only in the thumbnail view with no animation playing. The slot's range is checked under the
  // workspace lock before the photo is opened in mode 0.
  if (paint_state.animation_state != 0 || dispatch_state.view_mode != 1) return;
  double u = 0, v = 0;
  ContentPoint(x, y, &u, &v);
  int slot = -1;
  if (!register_view.HitPhoto(u, v, &slot) || slot < 0) return;
  {
    NViewMatcher::DataLock lock(&workspace);
    if (slot >= workspace.image_count()) return;
    workspace.SetCurrentImage(slot);
  }
  PaintViewSwitch(0, 0);
}

void RegisterWin::OnRightClick(int x, int y, int double_click, int state) {
  if (paint_state.animation_state != 0) return;
  const int mode = dispatch_state.view_mode;
  if (mode == 1) {
    OnThumbnailRightClick(x, y, double_click, unsigned(state));
  } else if (mode == 4) {
    // Mode 4 runs a 1x1 selection pass at the pointer's window coordinates to find the name under
    // it.
    int name;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex);
      const double rect[4] = {double(x), double(y), 1, 1};
      std::copy(rect, rect + 4, selection_rect);
      selection_pending = 1;
      glPaintCurrentView(nullptr);
      name = selection_names[0];
    }
    if (name >= 0 && name < workspace.image_count()) {
      workspace.SetCurrentImage(name);
      workspace.GetCurrentModel()->SetImageSelection(nullptr);
      BasicImage* photo = workspace.image_list[name];
      const char* title = photo && photo->title ? photo->title : "";
      // A double click opens a photo in mode 0 only when its title is non-empty and does not begin
      // with '*' or '?'. Otherwise the photo is marked for loading and reported as "#name :
      // title".
      if (double_click && title[0] && title[0] != '*' && title[0] != '?') {
        PaintViewSwitch(0, 0);
      } else if (photo) {
        photo->load_visual = 1;
        workspace.SignalPaintScene();
        char text[300];
        snprintf(text, sizeof(text), "#%d : %s", name, title);
        SetStatusbarMSG(text, 1);
      }
    } else if (double_click) {
      // A double click that misses every photo returns to the thumbnail view.
      PaintViewSwitch(1, 0);
    }
  } else if (double_click && (mode == 5 || mode == 2 || mode == 6)) {
    PaintViewSwitch(1, 0);
  } else if (double_click && (mode == 0 || mode == 3)) {
    PaintViewSetPrevious();
  }
}

// ------------------------------------------------------------- capture

int RegisterWin::glPaintToBitmapA4(BitmapRGBI& bitmap, int report) {
  const int W = window_width, H = window_height;
  if (W < 1 || H < 1) {
    if (report) GlobalTasks::GlobalPrintFormated("ERROR: the view has no size yet; nothing was captured\r\n");
    return 0;
  }
  // Each row is padded to a multiple of 4 bytes: W=101 gives 303, and (303+3)&~3 is 304.
  const size_t row = (size_t(3) * W + 3) & ~size_t(3);
  // nothrow turns a failed allocation into a reported 0 rather than an exception.
  unsigned char* pixels = new (std::nothrow) unsigned char[row * H];
  if (pixels == nullptr) {
    if (report) GlobalTasks::GlobalPrintFormated("ERROR: no memory for a capture of %dx%d\r\n", W, H);
    return 0;
  }
  glPaintCurrentView(pixels);
  int x = 0, y = 0, w = 0, h = 0;
  // A stored region is reused when ReuseCaptureRegion allows it; otherwise the white margin of
  // this frame decides the region.
  if (ReuseCaptureRegion(capture_reuse_region, capture_region, W, H)) {
    x = capture_region.x;
    y = capture_region.y;
    w = capture_region.width;
    h = capture_region.height;
  } else {
    BitmapUtil::FindBitmapWhiteMargin(W, H, pixels, x, y, w, h, 4);
  }
  if (w < 1 || h < 1) {
    delete[] pixels;
    if (report) {
      GlobalTasks::GlobalPrintFormated(
          "ERROR: the view is blank (white from edge to edge, %dx%d); nothing was captured\r\n", W, H);
    }
    return 0;
  }
  if (report) GlobalTasks::GlobalPrintFormated("Image region %dx%d at (%d, %d)\r\n", w, h, x, y);
  BitmapUtil::RemoveBitmapMargin(W, H, pixels, x, y, w, h, 4);
  bitmap.SetFullBitmap(w, h, 24, pixels);
  // Stores the window size together with the region, for the next reuse check and for
  // glPaintZoomBitmap.
  capture_region = CaptureRegion{W, H, x, y, w, h};
  return 1;
}

int RegisterWin::glPaintZoomBitmap(BitmapRGBI& bitmap, int k) {
  const int first = glPaintToBitmapA4(bitmap);
  // k below 2, or a failed first capture, returns the first capture's result unchanged.
  // ZoomCaptureFactor may then lower k for this region's size.
  if (!first || k < 2) return first;
  const CaptureRegion region = capture_region;
  const int w = region.width, h = region.height;
  k = ZoomCaptureFactor(k, w, h);
  BitmapRGBI scratch;
  // scratch receives the first capture, and bitmap is resized to hold k by k tiles of the region.
  scratch.ReplaceBitmapRGBI(bitmap);
  if (!bitmap.ResizeBitmap(k * w, k * h, 24) || bitmap.pixels == nullptr) {
    GlobalTasks::GlobalPrintFormated("ERROR: no memory for a zoomed image of %dx%d\r\n", k * w, k * h);
    return 0;
  }
  GlobalTasks::GlobalPrintFormated("Zoomed image size %dx%d\r\n", k * w, k * h);

  // The paint thread stays out until every tile is drawn.
  std::lock_guard<std::recursive_mutex> lock(mutex);
  GlTransform saved;
  {
    ViewLock view_lock(this);
    saved = CurrentView();
  }
  const int W = window_width, H = window_height;
  {
    GLContext::Helper current(this);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // The depth range grows with k; k=3 gives -6000 to 6000.
    glOrtho(-W / 2, W / 2, -H / 2, H / 2, -2000.0 * k, 2000.0 * k);
    glMatrixMode(GL_MODELVIEW);
  }
  const int reuse = capture_reuse_region;
  // Reusing the region crops every tile to the same rectangle as the first capture.
  capture_reuse_region = 1;
  int ok = 1;
  for (int i = 0; i < k && ok; ++i) {
    for (int j = 0; j < k && ok; ++j) {
      const ZoomTile tile =
          ZoomCaptureTile(saved.translation, saved.zoom, k, region.x, region.y, w, h, W, H, i, j);
      {
        ViewLock view_lock(this);
        std::copy(tile.translation, tile.translation + 3, CurrentView().translation);
        CurrentView().zoom = tile.zoom;
      }
      BitmapRGBI rgb;
      // The region is the first capture's, reported once above.
      ok = glPaintToBitmapA4(scratch, 0);
      if (ok) BitmapUtil::CopyBitmapFromA4F(rgb, scratch);
      if (!ok || rgb.pixels == nullptr || rgb.width != w || rgb.height != h) {
        ok = 0;
        break;
      }
      for (int r = 0; r < h; ++r) {
        // Tile (i,j) fills rows i*h to i*h+h-1, starting j*w pixels in. With k=2, w=100 and h=50,
        // row r of tile (1,0) starts at byte (50+r)*600, and row r of tile (0,1) at byte
        // r*600+300.
        std::memcpy(bitmap.pixels + (size_t(i) * h + r) * size_t(k) * w * 3 + size_t(j) * w * 3,
                    rgb.pixels + size_t(r) * w * 3, size_t(w) * 3);
      }
    }
  }
  // The reuse flag, the view and the projection are restored even when a tile failed.
  capture_reuse_region = reuse;
  if (!ok) GlobalTasks::GlobalPrintFormated("ERROR: a tile of the zoomed capture could not be drawn\r\n");
  {
    ViewLock view_lock(this);
    CurrentView() = saved;
  }
  {
    GLContext::Helper current(this);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glChooseProjection();
    glMatrixMode(GL_MODELVIEW);
  }
  return ok;
}

void RegisterWin::OnSaveCurrentView(BitmapRGBI& bitmap, int aligned) {
  // An empty bitmap is ignored. The path goes through the save dialog, or the socket answer during
  // a socket command, and ChooseImageSave then picks the format and final path.
  if (bitmap.pixels == nullptr) return;
  std::string path;
  if (!GetSaveFile("Save Image to", XFileOpen::filter_image_save)) return;
  const ImageSaveFormat format = ChooseImageSave(file_open.file_name, &path);
  // Nothing is written when SparesThePhotoFiles rejects the path.
  if (!SparesThePhotoFiles(workspace, path)) return;
  BitmapRGBI rgb;
  // Aligned bitmaps have 4-byte-padded rows and are converted with CopyBitmapFromA4F; any other
  // bitmap is taken as it is.
  if (aligned) {
    BitmapUtil::CopyBitmapFromA4F(rgb, bitmap);
  } else {
    rgb.ReplaceBitmapRGBI(bitmap);
  }
  int ok = 0;
  switch (format) {
    case ImageSaveFormat::kPgm: ok = rgb.SavePGMB(path.c_str()); break;
    case ImageSaveFormat::kPpm: ok = rgb.SavePPMB(path.c_str()); break;
    case ImageSaveFormat::kJpeg: ok = rgb.SaveJPEG(path.c_str(), 100); break;
  }
  if (!ok) GlobalTasks::GlobalPrintFormated("ERROR: Unable to write %s\r\n", path.c_str());
}
