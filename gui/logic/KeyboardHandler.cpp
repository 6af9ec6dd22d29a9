/*
 * Connects the stateless key map to the live window and workspace. Context reads the window, the
 * workspace and the task globals into a KeyContext. KeyMap::Decide turns the key into steps, and
 * Apply runs each step in the given order against the window, the workspace's visual parameters or
 * the global feature style. Context only reads; every change happens in Apply.
 */
#include "gui/logic/KeyboardHandler.h"

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/FeaturePoints.h"
#include "foundation/GlobalTasks.h"
#include "gui/logic/DesktopPrograms.h"
#include "gui/logic/FileCommandRules.h"

// The current model is fetched for its transform without a check, so GetCurrentModel must return a
// model here. The photo title is copied only when current_image is in range and both the photo and
// its title are non-null; otherwise it stays empty and F11 does nothing.
KeyContext KeyboardHandler::Context() {
  NViewMatcher& w = workspace_;
  const NViewVisualParam& v = w.visual_param;
  KeyContext c;
  c.view_mode = window_.ViewMode();
  c.show_features = window_.ShowFeatures();
  c.show_bounding_box = v.show_bounding_box;
  c.match_style = v.match_style;
  c.sift_style = FeatureData::gSiftVisualStyle;
  c.point_style = v.point_style;
  c.single_model = v.single_model;
  c.point_pick_mode = v.point_pick_mode;
  c.pick_mode = window_.PickMode();
  c.animation_state = window_.AnimationState();
  c.capture_count = window_.CaptureCount();
  c.list_kind = window_.ListKind();
  c.previous_view = window_.PreviousView();
  c.ctrl = window_.IsCtrlHeld();
  c.shift = window_.IsShiftHeld();
  c.task_seconds = GlobalTasks::GetTaskElapsedTime();
  // GlobalTestNewTask answering 0 is read as the task lock being taken, and Delete then refuses.
  c.task_running = GlobalTasks::GlobalTestNewTask() == 0;
  c.loading_image = w.loading_image;
  const NViewMatcher::ModelTransform& t = w.GetCurrentModel()->model_transform;
  // This counts as an earth-centred transform only when a target is set and the state is 2; Escape
  // resets the transform only then.
  c.ecef_transform = t.ecef_target != 0 && t.state == 2;
  if (w.current_image >= 0 && w.current_image < w.image_count() && w.image_list[w.current_image] &&
      w.image_list[w.current_image]->title) {
    c.photo_title = w.image_list[w.current_image]->title;
  }
  return c;
}

void KeyboardHandler::HandleCommandKeyboard(int key) {
  // The context is taken once, before any step runs, so steps that change the mode or the styles
  // do not alter the decision already made for this key.
  for (const KeyStep& step : KeyMap::Decide(key, Context())) Apply(step);
}

void KeyboardHandler::Apply(const KeyStep& s) {
  NViewMatcher& w = workspace_;
  NViewVisualParam& v = w.visual_param;
  switch (s.op) {
    case KeyOp::kSetViewMode: window_.SetViewMode(s.a); break;
    case KeyOp::kShow: window_.PaintViewUpdate(0); break;
    case KeyOp::kRepaint: window_.SignalRePaint(); break;
    case KeyOp::kNotify: window_.NotifyInterfaceUpdate(); break;
    case KeyOp::kUpdateCommandUI: window_.UpdateCommandUI(); break;
    case KeyOp::kSetShowBoundingBox: v.show_bounding_box = s.a; break;
    case KeyOp::kSetShowFeatures: window_.ShowFeatures() = s.a; break;
    case KeyOp::kSetMatchStyle: v.match_style = s.a; break;
    case KeyOp::kSetSiftStyle: FeatureData::gSiftVisualStyle = s.a; break;
    case KeyOp::kSetPointStyle: v.point_style = s.a; break;
    case KeyOp::kStartTask: window_.StartTask(unsigned(s.a)); break;
    case KeyOp::kCommandFile: window_.HandleCommandFile(unsigned(s.a)); break;
    case KeyOp::kViewCurrentCamera: window_.OnViewCurrentCamera(); break;
    case KeyOp::kStatus: window_.SetStatusbarMSG(s.text.c_str(), s.a); break;
    case KeyOp::kLog: GlobalTasks::GlobalPrintFormated("%s", s.text.c_str()); break;
    case KeyOp::kResetView: window_.PaintViewUpdate(1); break;
    case KeyOp::kFitZoom: window_.FitZoom(); break;
    case KeyOp::kShowCommandBox: window_.ShowCommandBox(); break;
    case KeyOp::kViewPrev: window_.OnViewPrev(); break;
    case KeyOp::kViewNext: window_.OnViewNext(); break;
    case KeyOp::kNextModel: window_.SwitchToNextModel(); break;
    case KeyOp::kPrevModel: window_.SwitchToPrevModel(); break;
    case KeyOp::kMarkModelCameras: window_.MarkModelCameras(); break;
    case KeyOp::kSetPreviousView: window_.PaintViewSetPrevious(); break;
    case KeyOp::kResetImageList: window_.ResetImageList(); break;
    case KeyOp::kStopAnimation: window_.StopAnimation(); break;
    case KeyOp::kStopPointPick: v.point_pick_mode = 0; break;
    case KeyOp::kSignalPaintScene: w.SignalPaintScene(); break;
    case KeyOp::kResetTransform: w.GetCurrentModel()->model_transform.ResetTransformationData(); break;
    case KeyOp::kDeletePhoto:
      // The delete result and the flag in a are turned into the status text.
      window_.SetStatusbarMSG(DeletedPhotosStatus(w.DeleteSelectedPhoto(s.a, s.b), s.a).c_str(), 0);
      break;
    case KeyOp::kDeleteDensePoints: w.DelectSelectedDensePoints(); break;
    case KeyOp::kStartPick: window_.StartPick(s.a); break;
    case KeyOp::kAnimate: window_.HandleCommandAnimate(s.text.c_str()); break;
    case KeyOp::kRemoteDetectorDialog:
      window_.HandleCommandMisc(33372);
      window_.NotifyInterfaceUpdate();
      break;
    case KeyOp::kLaunch:
      // The page is opened only when a desktop program to open it is found.
      if (DesktopProgramFound(s.text.c_str(), "the photo's page", s.text.c_str())) window_.LaunchFile(s.text.c_str());
      break;
  }
}
