/*
 * Turns a menu or toolbar command id into its effect. HandleCommandAll asks Route for a branch,
 * calls the matching helper or port, and then always calls Tail. The helpers change display
 * settings held in DispatchState, in the workspace's visual_param, or in FeatureData globals, and
 * reach the window through CommandPorts for repainting, zoom, the status bar, the log window and
 * starting tasks. Tail sends an interface update and, while a socket command is running, tells the
 * listener that the command was handled.
 */
#include "gui/logic/CommandDispatcher.h"

#include "engine/NViewMatcher.h"
#include "foundation/FeaturePoints.h"
#include "foundation/GlobalTasks.h"
#include "gui/logic/CommandRoute.h"
#include "matching/TwoViewMatcher.h"

namespace {

// Maps 0 to 1 and any other value to 0, e.g. 2 gives 0.
int Flip(int value) { return value == 0 ? 1 : 0; }

}  // namespace

// The pointers are stored as given and dereferenced without checks, so they must stay valid while
// commands are handled.
CommandDispatcher::CommandDispatcher(CommandPorts* ports, DispatchState* state, NViewMatcher* workspace)
    : ports_(ports), state_(state), workspace_(workspace) {}

void CommandDispatcher::HandleCommandAll(unsigned id) {
  switch (Route(id)) {
    case CommandBranch::kZoom:
      Zoom(id);
      break;
    case CommandBranch::kHighlight:
      Highlight();
      break;
    case CommandBranch::kDisplayToggle:
      DisplayToggle(id);
      break;
    case CommandBranch::kRefreshOnly:
      ports_->NotifyInterfaceUpdate();
      ports_->PaintViewUpdate(0);
      break;
    case CommandBranch::kNothing:
      // The menu keeps the item of a viewer this program does not have.
      GlobalTasks::GlobalPrintFormated(
          "ERROR: there is no Thumbnail Viewer; View -> Image Thumbnails shows the photos' thumbnails\r\n");
      break;
    case CommandBranch::kLogWindow:
      // With Ctrl the log window is detached; otherwise it is shown with -2.
      if (ports_->IsCtrlHeld()) {
        ports_->DetachLogWindow();
      } else {
        ports_->ShowLogWindow(-2);
      }
      break;
    case CommandBranch::kStop:
      GlobalTasks::TerminateCurrentTask();
      break;
    case CommandBranch::kViewMode:
      ViewMode(id);
      break;
    case CommandBranch::kTask:
      HandleCommandTask(id);
      break;
    case CommandBranch::kDialogFirst:
      ports_->HandleCommandFile(id);
      break;
    case CommandBranch::kMisc:
      ports_->HandleCommandMisc(id);
      break;
  }
  Tail();
}

void CommandDispatcher::HandleCommandTask(unsigned id) {
  // 32978 stops the current task instead of starting one.
  if (id == 32978) {
    GlobalTasks::TerminateCurrentTask();
    return;
  }
  ports_->StartTask(id);
}

void CommandDispatcher::Zoom(unsigned id) {
  switch (id) {
    case 132: {
      const unsigned last = state_->last_zoom_command;
      // 132 repeats the last ratio zoom: with last 32803 it doubles the zoom again and sends an
      // expose; with no recorded command it does nothing and sends no expose.
      if (last == 32803 || last == 32805 || last == 32826) Zoom(last);
      return;
    }
    case 32802:
      // A one-to-one zoom is never repeated by 132.
      ports_->SetZoom(1.0f);
      break;
    case 32803:
      ports_->SetZoomRatio(2.0f);
      state_->last_zoom_command = id;
      break;
    case 32805:
      ports_->SetZoom(0.0f);
      state_->last_zoom_command = id;
      break;
    case 32826:
      ports_->SetZoomRatio(0.5f);
      state_->last_zoom_command = id;
      break;
    default:
      // An unknown id returns before SendExpose.
      return;
  }
  ports_->SendExpose();
}

void CommandDispatcher::Highlight() {
  // In view mode 1 the thumbnails are highlighted; otherwise hilight_mode cycles 0, 1, 2, 0.
  if (state_->view_mode == 1) {
    ports_->HighlightThumbnails();
  } else {
    int& mode = workspace_->visual_param.hilight_mode;
    mode = (mode + 1) % 3;
  }
}

void CommandDispatcher::DisplayToggle(unsigned id) {
  NViewVisualParam& v = workspace_->visual_param;
  bool repaint_now = false;
  switch (id) {
    case 32922: state_->show_features = (state_->show_features + 1) % 2; break;
    case 33012: v.show_bounding_box = Flip(v.show_bounding_box); break;
    case 33025: v.random_match_subset = Flip(v.random_match_subset); break;
    case 33034: v.match_style = (v.match_style + 1) % 3; break;
    // 33038 and 33078 each switch between 0 and their own mode: with mode 1, 33038 gives 2, and a
    // second 33038 gives 0.
    case 33038: v.hilight_mode = v.hilight_mode == 2 ? 0 : 2; break;
    case 33042: v.textured_cameras = Flip(v.textured_cameras); break;
    case 33070: v.show_3plus_points = Flip(v.show_3plus_points); break;
    case 33078: v.hilight_mode = v.hilight_mode == 1 ? 0 : 1; break;
    case 33132: state_->show_planes = Flip(state_->show_planes); break;
    case 33153: FeatureData::gSiftVisualStyle = (FeatureData::gSiftVisualStyle + 1) % 3; break;
    case 33159:
      // Only an exact 3.0 becomes 6.0; any other scale goes back to 3.0.
      FeatureData::gSiftDisplayScale = FeatureData::gSiftDisplayScale == 3.0f ? 6.0f : 3.0f;
      break;
    case 33218:
      v.single_model = Flip(v.single_model);
      repaint_now = true;
      break;
    case 33234: ports_->StepThumbnailSpacing(); break;
    case 33246:
      v.align_two_images = Flip(v.align_two_images);
      repaint_now = true;
      break;
    case 33344:
      v.horizontal_layout = Flip(v.horizontal_layout);
      repaint_now = true;
      break;
    default: break;
  }
  // The three layout toggles repaint twice, once before and once after the interface update.
  if (repaint_now) ports_->PaintViewUpdate(0);
  ports_->NotifyInterfaceUpdate();
  ports_->PaintViewUpdate(0);
}

void CommandDispatcher::ViewMode(unsigned id) {
  // While an animation runs, view-mode commands are ignored, including the repaint and the
  // notification.
  if (state_->animation_state != 0) return;
  NViewVisualParam& v = workspace_->visual_param;
  int& mode = state_->view_mode;
  switch (id) {
    case 32777: mode = 0; break;
    case 33005:
      mode = 3;
      v.random_match_subset = 0;
      break;
    case 33007:
    case 33019:
      mode = 2;
      // 33019 shows the putative matches and 33007 hides them; both switch to mode 2.
      v.show_putative_matches = id == 33019;
      v.random_match_subset = 0;
      break;
    case 33032: ports_->OnViewNext(); break;
    case 33049: ports_->OnViewPrev(); break;
    case 33037:
      // The status hint appears only when switching from Dense (5) to Sparse (4).
      if (mode == 5) ports_->SetStatusbarMSG("Use TAB key to switch Dense -> Sparse", 1);
      mode = 4;
      break;
    case 33467:
      if (mode == 4) ports_->SetStatusbarMSG("Use TAB key to switch Sparse -> Dense", 1);
      mode = 5;
      break;
    case 33077: ports_->OnSwitch2D3D(); break;
    case 33190:
      // Ctrl starts the 34000 task, Shift picks mode 6, and a plain click resets the image list
      // and picks mode 1.
      if (ports_->IsCtrlHeld()) {
        ports_->SetStatusbarMSG("Computing scene graphs...", 1);
        HandleCommandTask(34000);
      } else if (ports_->IsShiftHeld()) {
        mode = 6;
      } else {
        ports_->ResetImageList();
        mode = 1;
      }
      break;
    case 34000:
      ports_->SetStatusbarMSG("Computing scene graphs...", 1);
      HandleCommandTask(34000);
      break;
    case 33242: {
      mode = 2;
      v.show_putative_matches = 1;
      v.random_match_subset = 0;
      const int image = workspace_->current_image;
      // The pair indices are set even when the image index is out of range, e.g. -1.
      workspace_->current_pair_first = workspace_->current_pair_second = image;
      if (image >= 0 && image < workspace_->image_count() && workspace_->image_list[image]) {
        NViewMatcher::DataLock lock(workspace_);
        // Under the data lock the matrix grows to image + 1, e.g. image 3 needs at least 4, and
        // the matcher of the image against itself is created only once.
        workspace_->EnsurePairMatrixSize(image + 1);
        TwoViewMatcher*& self = workspace_->pair_matrix.at(image, image);
        if (self == nullptr) self = new TwoViewMatcher(*workspace_->image_list[image], *workspace_->image_list[image]);
      }
      break;
    }
    case 33268: mode = 6; break;
    case 33426: mode = 17; break;
    case 33485:
      // Only 33485 can make animation_state nonzero here, which then shows the log window with 0
      // below.
      state_->animation_state = 17;
      mode = 17;
      break;
    default: break;
  }
  if (state_->animation_state != 0) ports_->ShowLogWindow(0);
  ports_->PaintViewUpdate(0);
  ports_->NotifyInterfaceUpdate();
}

void CommandDispatcher::Tail() {
  ports_->NotifyInterfaceUpdate();
  // listener_ may be null; CommandHandled is sent only while a socket command is running.
  if (listener_ && listener_->SocketCommandRunning()) listener_->CommandHandled();
}
