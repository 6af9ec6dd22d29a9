/*
 * Drives CommandDispatcher::HandleCommandAll with fakes and checks its effects. The port fake
 * records each call as a short word, the listener fake counts wake-ups, and the checks read
 * DispatchState and the workspace's visual parameters. Each Run empties the call log first, while
 * the status list and the counters keep adding up across a test.
 */
#include "gui/logic/CommandDispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/FeaturePoints.h"

namespace {

// Records every port call as one word, e.g. "zoom 0", "task 33041".
class FakePorts : public CommandPorts {
 public:
  // The key answers are read from `ctrl` and `shift`, so a test chooses the CTRL or SHIFT variant
  // of a command by setting those fields before Run.
  int IsCtrlHeld() override { return ctrl; }
  int IsShiftHeld() override { return shift; }
  void SetStatusbarMSG(const char* text, int) override { status.push_back(text); }
  void NotifyInterfaceUpdate() override { ++refreshes; }
  void PaintViewUpdate(int) override { ++repaints; }
  void SetZoom(float zoom) override { Log("zoom " + std::to_string(zoom)); }
  void SetZoomRatio(float ratio) override { Log("ratio " + std::to_string(ratio)); }
  void SendExpose() override { ++exposes; }
  void OnViewNext() override { Log("next"); }
  void OnViewPrev() override { Log("prev"); }
  void OnSwitch2D3D() override { Log("2d3d"); }
  void HighlightThumbnails() override { Log("highlight"); }
  void StepThumbnailSpacing() override { Log("spacing"); }
  void ResetImageList() override { Log("reset list"); }
  void ShowLogWindow(int show) override { Log("log " + std::to_string(show)); }
  void DetachLogWindow() override { Log("detach"); }
  void HandleCommandFile(unsigned id) override { Log("file " + std::to_string(id)); }
  void HandleCommandMisc(unsigned id) override { Log("misc " + std::to_string(id)); }
  // A start is logged even when it is refused; with refuse_tasks set, the 0 result lets tests
  // check that the tail still runs.
  uint64_t StartTask(unsigned id) override {
    Log("task " + std::to_string(id));
    return refuse_tasks ? 0 : 1;
  }
  void Log(const std::string& call) { calls.push_back(call); }

  int ctrl = 0, shift = 0, refuse_tasks = 0;
  int refreshes = 0, repaints = 0, exposes = 0;
  std::vector<std::string> calls, status;
};

class FakeListener : public ListenerPort {
 public:
  // Starts as true, so every command in these tests counts as coming from a socket unless a test
  // clears it.
  bool SocketCommandRunning() override { return running; }
  void CommandHandled() override { ++handled; }
  bool running = true;
  int handled = 0;
};

class Dispatcher : public testing::Test {
 protected:
  // The dispatcher is declared last, so the ports, state, workspace and listener are built before
  // the constructor is given their addresses.
  Dispatcher() : dispatcher_(&ports_, &state_, &workspace_) { dispatcher_.SetListener(&listener_); }
  std::vector<std::string> Run(unsigned id) {
    ports_.calls.clear();
    dispatcher_.HandleCommandAll(id);
    return ports_.calls;
  }

  FakePorts ports_;
  FakeListener listener_;
  DispatchState state_;
  NViewMatcher workspace_;
  CommandDispatcher dispatcher_;
};

using Calls = std::vector<std::string>;

TEST_F(Dispatcher, ZoomRepeatsOnlyRememberedZooms) {
  // Id 132 repeats the remembered zoom command; before any zoom it repeats fit, which here reaches
  // the port as zoom 0.
  EXPECT_EQ(Run(132), Calls{"zoom 0.000000"});  // fit, remembered since construction
  EXPECT_EQ(Run(32826), Calls{"ratio 0.500000"});
  // Zoom 1 is applied but not remembered: last_zoom_command stays 32826, so the next 132 gives
  // ratio 0.5 again.
  EXPECT_EQ(Run(32802), Calls{"zoom 1.000000"});
  EXPECT_EQ(state_.last_zoom_command, 32826u);
  EXPECT_EQ(Run(132), Calls{"ratio 0.500000"});
  // Four exposes for the four zoom calls; after a non-zoom id (33005) has been planted as the
  // remembered one, 132 does nothing and sends no expose.
  EXPECT_EQ(ports_.exposes, 4);
  state_.last_zoom_command = 33005;
  EXPECT_EQ(Run(132), Calls{});
  EXPECT_EQ(ports_.exposes, 4);
}

TEST_F(Dispatcher, ViewModesSwitchAndShowTheirHints) {
  struct Case {
    int mode_before;
    unsigned id;
    int mode_after;
    const char* hint;
  };
  // The Sparse/Dense hints appear only when switching from the other of the two views; from modes
  // 0 and 1 these switches are silent.
  const Case cases[] = {
      {5, 33037, 4, "Use TAB key to switch Dense -> Sparse"},
      {0, 33037, 4, nullptr},
      {4, 33467, 5, "Use TAB key to switch Sparse -> Dense"},
      {1, 33467, 5, nullptr},
      {4, 32777, 0, nullptr},
      {0, 33005, 3, nullptr},
      {0, 33268, 6, nullptr},
      {0, 33426, 17, nullptr},
      {3, 33301, 3, nullptr},  // a research view id changes no mode
  };
  for (const Case& c : cases) {
    state_.view_mode = c.mode_before;
    ports_.status.clear();
    Run(c.id);
    EXPECT_EQ(state_.view_mode, c.mode_after) << c.id;
    EXPECT_EQ(ports_.status, c.hint ? Calls{c.hint} : Calls{}) << c.id;
  }
  // Putative matches (33019) also clear random_match_subset, and the inlier command (33007) turns
  // putative display off again.
  workspace_.visual_param.random_match_subset = 1;
  Run(33019);
  EXPECT_EQ(state_.view_mode, 2);
  EXPECT_EQ(workspace_.visual_param.show_putative_matches, 1);
  EXPECT_EQ(workspace_.visual_param.random_match_subset, 0);
  Run(33007);
  EXPECT_EQ(workspace_.visual_param.show_putative_matches, 0);
}

TEST_F(Dispatcher, ThumbnailCommandFollowsTheKeys) {
  ports_.ctrl = 1;
  // With CTRL the thumbnail command starts task 34000 and stays in mode 0; with SHIFT it shows the
  // match matrix, mode 6; with neither it resets the list and shows mode 1.
  EXPECT_EQ(Run(33190), (Calls{"task 34000"}));
  EXPECT_EQ(state_.view_mode, 0);
  EXPECT_EQ(ports_.status, Calls{"Computing scene graphs..."});
  ports_.ctrl = 0;
  ports_.shift = 1;
  Run(33190);
  EXPECT_EQ(state_.view_mode, 6);
  ports_.shift = 0;
  EXPECT_EQ(Run(33190), Calls{"reset list"});
  EXPECT_EQ(state_.view_mode, 1);
}

TEST_F(Dispatcher, AnimationFreezesViewModesUntilItEnds) {
  state_.view_mode = 4;
  // Starting the animation (33485) hides the log with "log 0" and sets both animation_state and
  // view_mode to 17.
  EXPECT_EQ(Run(33485), Calls{"log 0"});
  EXPECT_EQ(state_.animation_state, 17);
  EXPECT_EQ(state_.view_mode, 17);
  // While animation_state is nonzero these view and task ids produce no port call and leave mode
  // 17.
  for (unsigned id : {33037u, 32777u, 33190u, 33032u, 34000u, 33242u}) {
    EXPECT_EQ(Run(id), Calls{}) << id;
    EXPECT_EQ(state_.view_mode, 17) << id;
  }
  state_.animation_state = 0;
  Run(33037);
  EXPECT_EQ(state_.view_mode, 4);
}

TEST_F(Dispatcher, SelfMatchingPutsAMatcherOnTheDiagonal) {
  workspace_.current_image = 1;
  // The self-match command pairs the current photo with itself and creates a matcher at the
  // diagonal cell; a second run keeps the same object.
  Run(33242);
  EXPECT_EQ(state_.view_mode, 2);
  EXPECT_EQ(workspace_.current_pair_first, 1);
  EXPECT_EQ(workspace_.current_pair_second, 1);
  TwoViewMatcher* self = workspace_.pair_matrix.at(1, 1);
  ASSERT_NE(self, nullptr);
  Run(33242);
  EXPECT_EQ(workspace_.pair_matrix.at(1, 1), self);
}

TEST_F(Dispatcher, DisplayTogglesFlipTheirFlags) {
  NViewVisualParam& v = workspace_.visual_param;
  // A nonzero value toggles to 0, and 0 toggles to 1, so 3 -> 0 -> 1; match_style 2 likewise goes
  // to 0.
  v.show_3plus_points = 3;
  Run(33070);
  EXPECT_EQ(v.show_3plus_points, 0);
  Run(33070);
  EXPECT_EQ(v.show_3plus_points, 1);
  v.match_style = 2;
  Run(33034);
  EXPECT_EQ(v.match_style, 0);
  // 33078 counts the highlight down (2 -> 1 -> 0), and 33038 sets it straight to 2.
  v.hilight_mode = 2;
  Run(33078);
  EXPECT_EQ(v.hilight_mode, 1);
  Run(33078);
  EXPECT_EQ(v.hilight_mode, 0);
  Run(33038);
  EXPECT_EQ(v.hilight_mode, 2);
  Run(32922);
  EXPECT_EQ(state_.show_features, 1);
  // The display scale is a global, so it is saved and put back; 33159 doubles it (3 -> 6) and a
  // second run halves it again.
  const float scale = FeatureData::gSiftDisplayScale;
  FeatureData::gSiftDisplayScale = 3.0f;
  Run(33159);
  EXPECT_EQ(FeatureData::gSiftDisplayScale, 6.0f);
  Run(33159);
  EXPECT_EQ(FeatureData::gSiftDisplayScale, 3.0f);
  FeatureData::gSiftDisplayScale = scale;
  // Layout toggles repaint at once and again with the refresh.
  ports_.repaints = 0;
  Run(33246);
  EXPECT_EQ(ports_.repaints, 2);
  EXPECT_EQ(Run(33234), Calls{"spacing"});
  // The highlight button steps the highlight outside the thumbnails.
  v.hilight_mode = 2;
  // In mode 0 the highlight button takes the highlight from 2 to 0; in the thumbnail view (mode 1)
  // it calls the port and leaves the value alone.
  Run(1081);
  EXPECT_EQ(v.hilight_mode, 0);
  state_.view_mode = 1;
  EXPECT_EQ(Run(1081), Calls{"highlight"});
  EXPECT_EQ(v.hilight_mode, 0);
}

TEST_F(Dispatcher, BranchesReachTheirHandlers) {
  EXPECT_EQ(Run(33041), Calls{"task 33041"});
  EXPECT_EQ(Run(33045), Calls{"file 33045"});
  EXPECT_EQ(Run(105), Calls{"misc 105"});
  // The Thumbnail Viewer is not there: the log says so and where to look.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Run(33108), Calls{});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: there is no Thumbnail Viewer; View -> Image Thumbnails shows the photos' thumbnails\r\n");
  // Without CTRL the log command shows the log with argument -2; with CTRL it detaches the log
  // window; the stop id makes no port call here.
  EXPECT_EQ(Run(32940), Calls{"log -2"});
  ports_.ctrl = 1;
  EXPECT_EQ(Run(32940), Calls{"detach"});
  EXPECT_EQ(Run(32978), Calls{});
}

// Every dispatched id, refused and unknown ones included, refreshes the
// command states and wakes the listener exactly once.
TEST_F(Dispatcher, TailSignalsTheListenerOncePerCommand) {
  // Refused task starts must still wake the listener, so tasks are refused throughout this test.
  ports_.refuse_tasks = 1;
  const unsigned ids[] = {0, 33056, 33997, 33041, 132, 33070, 33485, 33037, 33045, 32978, 33108, 33160, 1081};
  int expected = 0;
  for (unsigned id : ids) {
    const int before = listener_.handled;
    Run(id);
    EXPECT_EQ(listener_.handled, before + 1) << id;
    ++expected;
  }
  EXPECT_EQ(listener_.handled, expected);
  // Unknown ids 0, 33056 and 33997 fall through to the misc handler.
  for (unsigned id : {0u, 33056u, 33997u}) EXPECT_EQ(Run(id), Calls{"misc " + std::to_string(id)});
  listener_.running = false;
  Run(33041);
  // Here `expected` is 13: three more wakes come from the misc runs above, and none from the run
  // made while no socket command is running.
  EXPECT_EQ(listener_.handled, expected + 3);
}

}  // namespace
