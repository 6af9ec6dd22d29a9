/*
 * Tests KeyboardHandler, which takes a KeyWindow and an NViewMatcher workspace, handles a key, and
 * applies the result to both. FakeKeyWindow returns fixed state and records each call as a string
 * in calls, so tests compare the exact order of window calls. The workspace is checked directly
 * for the effects that do not go through the window: the bounding box flag and its toggle, the
 * model transform, and the camera list after Delete.
 */
#include "gui/logic/KeyboardHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/PhotoFolder.h"
#include "foundation/GlobalTasks.h"
#include "gui/logic/CommandState.h"

namespace {

// Modifiers, pick mode, captures, animation, list kind and previous view all report 0. Only
// view_mode and show_features hold state.
class FakeKeyWindow : public KeyWindow {
 public:
  int IsCtrlHeld() override { return 0; }
  int IsShiftHeld() override { return 0; }
  int ViewMode() override { return view_mode; }
  void SetViewMode(int mode) override { view_mode = mode; }
  // Returning a reference lets the handler write the feature flag straight into this field.
  int& ShowFeatures() override { return show_features; }
  int PickMode() override { return 0; }
  void StartPick(int mode) override { Log("pick " + std::to_string(mode)); }
  int CaptureCount() override { return 0; }
  int AnimationState() override { return 0; }
  void StopAnimation() override { Log("stop"); }
  int ListKind() override { return 0; }
  int PreviousView() override { return 0; }
  void PaintViewUpdate(int flag) override { Log("show " + std::to_string(flag)); }
  void SignalRePaint() override { Log("repaint"); }
  void NotifyInterfaceUpdate() override { Log("notify"); }
  void UpdateCommandUI() override { Log("ui"); }
  void SetStatusbarMSG(const char* text, int) override { Log(std::string("status ") + text); }
  void FitZoom() override { Log("fit"); }
  // Every started task reports 1, whatever the id.
  uint64_t StartTask(unsigned id) override {
    Log("task " + std::to_string(id));
    return 1;
  }
  void HandleCommandFile(unsigned id) override { Log("file " + std::to_string(id)); }
  void HandleCommandMisc(unsigned id) override { Log("misc " + std::to_string(id)); }
  void HandleCommandAnimate(const char* words) override { Log(std::string("am ") + words); }
  void OnViewCurrentCamera() override { Log("camera"); }
  void OnViewPrev() override { Log("prev"); }
  void OnViewNext() override { Log("next"); }
  void SwitchToNextModel() override { Log("next model"); }
  void SwitchToPrevModel() override { Log("prev model"); }
  void MarkModelCameras() override { Log("mark"); }
  void PaintViewSetPrevious() override { Log("previous"); }
  void ResetImageList() override { Log("reset list"); }
  void ShowCommandBox() override { Log("console"); }
  void LaunchFile(const char* text) override { Log(std::string("launch ") + text); }
  void Log(const std::string& call) { calls.push_back(call); }

  int view_mode = 4, show_features = 0;
  std::vector<std::string> calls;
};

// Fills a UiState from the workspace and returns the active flag of the toggle with id 33012, or
// false when no such toggle is present.
bool BoundingBoxToggle(const NViewMatcher& workspace) {
  UiState state;
  FillUiState(workspace, &state);
  for (const ToggleState& t : DesiredToggles(state)) {
    if (t.id == 33012) return t.active;
  }
  return false;
}

TEST(KeyboardHandler, SmallAFlipsTheBoundingBoxAndItsToggle) {
  NViewMatcher workspace;
  FakeKeyWindow window;
  KeyboardHandler keys(window, workspace);
  EXPECT_FALSE(BoundingBoxToggle(workspace));
  // The box change lands on the workspace field, not on the window. The window sees only notify,
  // show 0 and repaint.
  keys.HandleCommandKeyboard(NormalizeKeysym('a', "a"));
  EXPECT_EQ(workspace.visual_param.show_bounding_box, 1);
  EXPECT_TRUE(BoundingBoxToggle(workspace));
  EXPECT_EQ(window.calls, (std::vector<std::string>{"notify", "show 0", "repaint"}));
}

TEST(KeyboardHandler, EscapeClearsAnEarthCentredTransformAndF3AsksForTheServer) {
  NViewMatcher workspace;
  FakeKeyWindow window;
  KeyboardHandler keys(window, workspace);
  // A reference into the current model, so the effects of Escape are read back directly.
  NViewMatcher::ModelTransform& t = workspace.GetCurrentModel()->model_transform;
  t.ecef_target = 1;
  t.state = 2;
  keys.HandleCommandKeyboard(kKeyEscape);
  EXPECT_EQ(t.state, 0);
  EXPECT_EQ(t.ecef_target, 0);
  window.calls.clear();
  keys.HandleCommandKeyboard(kKeyF3);
  // The handler carries out F3 as misc command 33372 followed by notify.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"misc 33372", "notify"}));
}

TEST(KeyboardHandler, DeleteWaitsForTheTask) {
  NViewMatcher workspace;
  FakeKeyWindow window;
  window.view_mode = 1;
  KeyboardHandler keys(window, workspace);
  ASSERT_EQ(GlobalTasks::GlobalNewTask(""), 1);
  // Context() reflects the global task as soon as it starts.
  EXPECT_EQ(keys.Context().task_running, 1);
  keys.HandleCommandKeyboard(kKeyDelete);
  // The global task is ended right after the key, so it does not stay running into other tests.
  GlobalTasks::GlobalEndTask();
  EXPECT_EQ(window.calls, (std::vector<std::string>{"status Cannot do this while running a task thread", "repaint"}));
}

// Delete takes the selected cameras out of the model; the status line then
// says what went, in place of the count of the selection.
TEST(KeyboardHandler, DeleteSaysWhatWent) {
  korv_test::PhotoFolder photos;
  NViewMatcher workspace;
  for (int k = 0; k < 6; ++k) {
    const std::string jpg = photos.MakePhoto("p" + std::to_string(k), 30);
    // Each photo gets a descriptor path made by replacing the last three characters of its name
    // with "sift".
    workspace.AddNewImage(jpg.c_str(), (jpg.substr(0, jpg.size() - 3) + "sift").c_str(), 1);
  }
  NViewMatcher::ModelNV* model = workspace.model_list[0];
  model->ResetModelNV();
  // The model is sized for all images before cameras 1 to 5 are added to it.
  model->ReallocateModelNV(workspace.image_count(), 4);
  for (int c : {1, 2, 3, 4, 5}) model->AddFrameToModelNV(c, 0);
  model->track_count = 3;
  // The selection ends at -1 and picks cameras 3 and 4.
  const int selection[] = {3, 4, -1};
  model->SetImageSelection(selection);
  workspace.visual_param.single_model = 1;
  FakeKeyWindow window;
  KeyboardHandler keys(window, workspace);
  // Stdout is captured to check the removal message, including its "\r\n" ending.
  testing::internal::CaptureStdout();
  keys.HandleCommandKeyboard(kKeyDelete);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "2 cameras removed from model #0\r\n");
  EXPECT_EQ(window.calls, (std::vector<std::string>{"status 2 cameras removed", "repaint"}));
  // Only the unselected cameras 1, 2 and 5 remain, in their original order.
  EXPECT_EQ(model->camera_list, (std::vector<int>{1, 2, 5}));
}

}  // namespace
