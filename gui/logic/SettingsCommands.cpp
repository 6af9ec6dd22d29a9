/*
 * Carries out the menu, key and socket command ids that toggle settings, open dialogs, capture the
 * view, manage windows, open help pages and quit. HandleCommandMisc tries the plain switches of
 * Switch first, then the window's view switches, and only then its own case list, so an id found
 * earlier never reaches the later ones. The window is reached only through SettingsWindow. Numeric
 * answers come back through its text dialog's Argument() and are read with the number-input
 * helpers before any setting changes. Captures are refused while an animation state is set, and
 * quitting waits for a running task to stop.
 */
#include "gui/logic/SettingsCommands.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/NViewMatcher.h"
#include "foundation/BitmapRGBI.h"
#include "foundation/BitmapUtil.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "gui/logic/CommandRoute.h"
#include "gui/logic/Console.h"
#include "gui/logic/DesktopPrograms.h"
#include "gui/logic/NumberInput.h"
#include "matching/BrinvexBinding.h"
#include "matching/MatchFile.h"

// OpenHelpPage appends these paths to GlobalUtil::szWorkPath as they stand and checks that the
// file exists before opening it.
const char* const kDocumentationPage = "doc/index.html";
const char* const kReadmePage = "doc/README.html";
const char* const kQuestionsPage = "doc/questions.html";
const char* const kPageOpener = "xdg-open";

namespace {

// Any non-zero value turns into 0 and only 0 turns into 1, so a switch holding 2 is switched off,
// not to 1 or 3.
int Flip(int value) { return value == 0 ? 1 : 0; }

}  // namespace

// Only the ids listed here count as plain switches. Each points either into this window's
// workspace or into a static GlobalConfig setting, and a static setting is shared by the whole
// process.
int* SettingsCommands::Switch(unsigned id) {
  NViewMatcher& w = workspace_;
  switch (id) {
    case 33185: return &w.param_radial_distortion;
    case 33191: return &w.multi_threaded_match;
    case 33210: return &w.param_search_multiple_models;
    case 33228: return &w.file_title_as_identifier;
    case 33229: return &w.param_less_visualization_data;
    case 33296: return &GlobalConfig::param_siftmatch_mbm;
    case 33298: return &GlobalConfig::param_gpu_match_ftop;
    case 33460: return &w.param_zrk_prefer_gpu;
    case 33477: return &GlobalConfig::param_asynchronous_write;
    case 33499: return &GlobalConfig::param_no_stationary_points;
    case 33507: return &w.use_preemptive_matching;
    case 33508: return &w.common_calibration;
    case 33519: return &w.param_pmvs_level;
    default: return nullptr;
  }
}

bool SettingsCommands::ViewSwitch(unsigned id) {
  int* flag = nullptr;
  switch (id) {
    case 33451: flag = &window_.DarkBackground(); break;
    case 33505: flag = &window_.VisionFlip(); break;
    case 33530: flag = &window_.Perspective3D(); break;
    case 33465:
      // Window-on-top is applied at once through SetKeepAbove and needs no scene repaint, so it
      // returns before the paint signal below.
      window_.WindowOnTop() = Flip(window_.WindowOnTop());
      window_.SetKeepAbove(window_.WindowOnTop());
      return true;
    default: return false;
  }
  *flag = Flip(*flag);
  // The other view switches only change how the scene is drawn, so the workspace is asked to
  // repaint it.
  workspace_.SignalPaintScene();
  return true;
}

void SettingsCommands::HandleCommandMisc(unsigned id) {
  if (int* setting = Switch(id)) {
    *setting = Flip(*setting);
    // Right after the flip, the file-title switch is copied into MatchFile's static mode, which
    // keeps the two equal.
    if (id == 33228) MatchFile::file_title_mode = *setting;
    return;
  }
  if (ViewSwitch(id)) return;
  switch (id) {
    case 33201:
      workspace_.param_remove_unstable_tracks = !workspace_.param_remove_unstable_tracks;
      break;
    case 104:
      window_.ShowAbout();
      break;
    case 105:
      window_.CloseWindow();
      break;
    case 112:
      window_.PaintViewUpdate(1);
      break;
    case 120:
      SaveView();
      break;
    case 125:
      CopyView();
      break;
    case 32841:
      window_.CreateInstance();
      break;
    case 32842:
      Exit();
      break;
    case 32979:
      history_.Clear();
      // The history is emptied before the window's file name is run through the console as a line.
      console_.RunLine(history_, window_.FileName());
      break;
    case 33152:
      // With CTRL, the settings file named from GlobalUtil::szArgument is opened in a desktop
      // program when one is found. Without CTRL, the settings are read into the workspace again.
      if (window_.IsCtrlHeld()) {
        const char* settings = NViewMatchParam::GetMatchParamFileName(GlobalUtil::szArgument);
        if (DesktopProgramFound(settings, "the settings file", settings)) window_.LaunchFile(settings);
      } else {
        workspace_.LoadNViewMatchParam(nullptr);
        window_.SetStatusbarMSG("Settings are reloaded from nv.ini", 0);
      }
      break;
    case 33172:
      GlobalUtil::SetModeBrinvex(1, nullptr);
      break;
    case 33182:
      GlobalUtil::SetModeBrinvex(0, nullptr);
      break;
    case 33180:
      DetectorDialog(3);
      break;
    case 33372:
      DetectorDialog(-1);
      break;
    case 33184:
      workspace_.SetInitializingPair();
      break;
    case 33203:
      // The priority only ever goes down once.
      if (!window_.LowPriority()) {
        window_.LowPriority() = 1;
        window_.LowerTaskPriority();
      }
      break;
    case 33244:
      window_.RandomizeFeatureColors();
      // New colours only show after a repaint, hence the request right after.
      window_.RepaintRequest();
      break;
    case 33275:
      GlobalUtil::ChangeSiftMatchMethod(1, 1, -1);
      break;
    case 33478:
      GlobalUtil::ChangeSiftMatchMethod(2, 1, -1);
      break;
    case 33307:
      // The dialog offers the current value first, then 2048 and 4096; for example, a current 3000
      // gives the choices 3000, 2048, 4096.
      AskNumber("Brinvex SetMaxDimension", "%d\n2048\n4096", GlobalConfig::param_brinvex_max_dim,
                GlobalUtil::SetMaxDimensionBrinvex);
      break;
    case 33373:
      AskNumber("SiftMatch SetMaxSIFT", "%d\n4096\n8192", GlobalConfig::param_siftmatch_fmax,
                GlobalUtil::SetSiftMatchFmax);
      break;
    case 33441:
      // This case acts as a toggle: a view that is replaying its recorded frame is unlocked, and
      // any other view is locked.
      if (window_.ListEnabled()) {
        window_.UnlockView();
      } else {
        window_.LockView();
      }
      break;
    case 33494:
      ReserveMemory();
      break;
    case 33498:
      SequenceMatch();
      break;
    case 33517:
      GlobalUtil::SetMemoryCapModeBrinvex(-1);
      break;
    case 33476:
      OpenHelpPage(kDocumentationPage);
      break;
    case 33484:
      OpenHelpPage(kReadmePage);
      break;
    case 33502:
      OpenHelpPage(kQuestionsPage);
      break;
    case 33119:
      break;  // GL windows refresh on their own
    default:
      ReportNoAction(id);
      break;
  }
}

void SettingsCommands::OpenHelpPage(const char* page) {
  const std::string path = std::string(GlobalUtil::szWorkPath) + page;
  // The existence check comes first, so a missing page is reported in the log instead of being
  // handed to the desktop opener.
  if (!GlobalUtil::GetFileExistence(path.c_str())) {
    GlobalTasks::GlobalPrintFormated("ERROR: the help page %s is missing\r\n", path.c_str());
    return;
  }
  const std::string url = GlobalUtil::GetFileUrl(path.c_str());
  if (DesktopProgramFound(url.c_str(), "the help page", path.c_str())) window_.LaunchFile(url.c_str());
}

void SettingsCommands::SaveView() {
  // Captures are skipped while the animation state is non-zero. CTRL sets the capture's
  // reuse-region flag.
  if (window_.AnimationState()) return;
  window_.SetCaptureReuseRegion(window_.IsCtrlHeld());
  const int shift = window_.IsShiftHeld();
  BitmapRGBI bitmap;
  const int zoom = window_.CaptureZoom();
  // A zoomed capture needs SHIFT and a zoom above 1; for example, SHIFT with zoom 2 paints a
  // zoomed bitmap and saves it with flag 0. Every other case takes the A4 capture and saves it
  // with flag 1. A failed paint saves nothing.
  if (shift && zoom > 1) {
    GlobalTasks::GlobalPrintFormated("Screen capture with Zoom factor %d\r\n", zoom);
    if (window_.PaintZoomBitmap(bitmap, zoom)) window_.SaveCurrentView(bitmap, 0);
  } else if (window_.PaintToBitmapA4(bitmap)) {
    window_.SaveCurrentView(bitmap, 1);
  }
}

void SettingsCommands::CopyView() {
  if (window_.AnimationState()) return;
  window_.SetCaptureReuseRegion(window_.IsCtrlHeld());
  BitmapRGBI capture;
  if (!window_.PaintToBitmapA4(capture)) return;
  // The capture is the GL read-back (BGR, bottom row first, padded rows);
  // the clipboard takes RGB, top row first.
  BitmapRGBI image;
  BitmapUtil::CopyBitmapFromA4F(image, capture);
  GlobalUtil::SetBitmapToClipboard(image);
}

void SettingsCommands::DetectorDialog(int mode) {
  // The detector's current mode and parameters are read first. The parameters are also copied into
  // GlobalUtil::szArgument, truncated to its size.
  char current[256] = {0};
  const int in_use = GlobalUtil::GetModeBrinvex(current);
  snprintf(GlobalUtil::szArgument, sizeof(GlobalUtil::szArgument), "%s", current);
  const char* builtin = mode == 3 ? "-v 1 -fo -1 -tc2 7680\n-v 1 -tc2 7680" : "YOUR-Brinvex-server 7777 -fo -1";
  char suggestions[512];
  // The current parameters head the suggestions only when the detector in use has the dialog's
  // mode and the string is non-empty. For example, with mode 3 in use and "-v 1", the dialog
  // offers "-v 1" and then the two built-in lines.
  if (in_use == mode && current[0]) {
    snprintf(suggestions, sizeof(suggestions), "%s\n%s", current, builtin);
  } else {
    snprintf(suggestions, sizeof(suggestions), "%s", builtin);
  }
  if (!window_.GetTextInput(mode == 3 ? "Parameters for Brinvex" : "server port", suggestions)) return;
  std::string server;
  int port = 0;
  // Only the remote mode (-1) has its answer checked for a server and a port before it is applied.
  // A refused answer leaves the detector as it was.
  if (mode == -1 && !ReadRemoteServer(window_.Argument(), &server, &port)) {
    GlobalTasks::GlobalPrintFormated(
        "ERROR: the remote detector takes a server, a port from 1 to 65535 and option words; \"%s\" is not "
        "taken\r\n",
        window_.Argument());
    return;
  }
  GlobalUtil::SetModeBrinvex(mode, window_.Argument());
}

void SettingsCommands::AskNumber(const char* title, const char* format, int current, void (*apply)(int)) {
  char suggestions[64];
  // format must hold exactly one %d, which takes current. The suggestion buffer is 64 bytes, so
  // snprintf truncates longer texts.
  snprintf(suggestions, sizeof(suggestions), format, current);
  if (!window_.GetTextInput(title, suggestions)) return;
  int value = 0;
  // Exactly one integer is read, and it must be at least 1. apply is called only then, so a
  // refused answer leaves the setting untouched.
  if (ReadIntAnswer(window_.Argument(), &value, 1) && value >= 1) {
    apply(value);
  } else {
    GlobalTasks::GlobalPrintFormated("ERROR: %s takes a whole number from 1 to %d\r\n", title, INT_MAX);
  }
}

void SettingsCommands::ReserveMemory() {
  if (!window_.GetTextInput("#camera #point #observation", "0 0 0")) return;
  int counts[3] = {0, 0, 0};
  // All three counts must be read and be non-negative; zeros are passed on as they are.
  if (ReadIntAnswer(window_.Argument(), counts, 3) && counts[0] >= 0 && counts[1] >= 0 && counts[2] >= 0) {
    workspace_.ReserveGraphicStorage(counts[0], counts[1], counts[2]);
  } else {
    GlobalTasks::GlobalPrintFormated("ERROR: three whole numbers from 0 to %d are needed\r\n", INT_MAX);
  }
}

void SettingsCommands::SequenceMatch() {
  NViewMatcher& w = workspace_;
  if (window_.GetTextInput("Set the range/step for matching neighbor frames", "0")) {
    // A range alone keeps the step in force.
    int range[2] = {0, w.match_range_b};
    // ReadIntList returns how many numbers it read. For example, "5" gives read 1 and leaves the
    // step unchanged, while "5 2" sets range 5 and step 2; either way the task then starts.
    const int read = ReadIntList(window_.Argument(), range, 2);
    if (read >= 1 && range[0] > 0) {
      w.match_range_a = range[0];
      w.match_range_b = range[1];
      window_.StartTask(33033);
      return;
    }
    // 0 is the way to say no.
    if (read < 1 || range[0] < 0)
      GlobalTasks::GlobalPrintFormated("ERROR: the range must be a whole number from 0 to %d\r\n", INT_MAX);
  }
  // Every path that does not start the task, a cancelled dialog included, clears both the range
  // and the step.
  w.match_range_a = w.match_range_b = 0;
}

void SettingsCommands::Exit() {
  // A task cut off mid-write leaves damaged match and model files: it is
  // asked to stop, and the program quits once its thread has ended.
  if (window_.TaskRunning()) {
    GlobalTasks::TerminateCurrentTask();
    window_.QuitAfterTask();
    return;
  }
  // With no task running, pending task messages are flushed before the main loop is told to quit.
  GlobalTasks::GlobalFlushTaskMsg(1);
  window_.QuitMainLoop();
}
