/*
 * Runs numbered commands on a single task thread. StartTask for batch runs and StartWindowTask,
 * through TaskRunner, for the window both capture a TaskStart for the id. On the thread, RunTask
 * finds the id in kTaskTable, opens a global task under the entry's title and runs its work
 * function. It turns the result and the terminate flag into kTaskSucceeded, kTaskFailed or
 * kTaskAborted, which JoinTask reads back. Batch commands take their request from the GlobalUtil
 * path buffers the program entry filled, window commands take the workspace and window copied into
 * the TaskStart, and the brinvex list command reads the next photo while it detects the current
 * one.
 */
#include "gui/TaskThread.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/FeatureDetectHook.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"
#include "foundation/ReadAhead.h"
#include "geometry/SimpleFit.h"
#include "gui/logic/CommandRoute.h"
#include "gui/logic/TaskRunner.h"
#include "matching/TwoViewMatcher.h"
#include "modelio/BatchOptions.h"
#include "modelio/BatchSfm.h"

TaskWindow* TaskThread::__CurrentTaskWin = nullptr;
// A pointer rather than a direct call, so the batch command can be pointed at another pipeline; it
// starts as ExecuteBatchSfm.
int (*TaskThread::__SfmPipeline)(const BatchOptions& options) = ExecuteBatchSfm;

namespace {

// Held by a batch starter from thread creation until the handle is
// published, so that a short task cannot clear __TaskThread before it was
// written.
pthread_mutex_t start_gate = PTHREAD_MUTEX_INITIALIZER;

int RunTestJob(const TaskStart&) {
  // Runs the experiment and reports success whatever it did.
  SimpleFit::RunExperiment();
  return 1;
}

// Command 33056: the sfm request held in the path buffers by the entry.
int RunBatchReconstruction(const TaskStart&) {
  BatchOptions options;
  // An empty szTempPath means no user-data path, which is passed on as null.
  const char* user_data = GlobalUtil::szTempPath[0] ? GlobalUtil::szTempPath : nullptr;
  ParseBatchOptions(GlobalUtil::szArgument, GlobalUtil::szPhotoPath, GlobalUtil::szOutPath, user_data, &options);
  int ok = CheckBatchOptions(options);
  // The input must exist before the pipeline runs; a failed parse check or a missing input skips
  // the pipeline and returns 0 after the same flush.
  if (ok && access(options.input.c_str(), F_OK) != 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: Unable to find the input %s\r\n", options.input.c_str());
    ok = 0;
  }
  if (ok) ok = TaskThread::__SfmPipeline(options);
  // Flushed on every path, so the messages reach the log before the task ends.
  GlobalTasks::GlobalFlushTaskMsg(1);
  return ok;
}

// One photo of the list on its way: named, then read (on a thread of its
// own while the photo before it is detected), then detected and reported.
struct ListPhoto {
  char name[GlobalUtil::kPathMax];
  char feature_path[GlobalUtil::kPathMax];
  // Set to 1 when the name was longer than the buffer takes and was cut; no image or feature path
  // is made then.
  int overlong = 0;
  int named = 0;     // the feature path fits
  int featured = 0;  // its feature file exists
  int read = 0;      // 1 read ahead, 0 not (yet)
  std::string warnings;  // the decoder's, kept for the photo's report
  // Made by NextListName; it is null when the allocation failed, which leaves named at 0.
  std::unique_ptr<BasicImage> photo;
};

// Takes the next name of the list; 0 at its end. Names are whitespace-
// separated words relative to the working directory.
int NextListName(FILE* list, ListPhoto& item) {
  int c;
  // Whitespace before the name is skipped, so a list that holds only whitespace gives 0 at once.
  while ((c = fgetc(list)) != EOF && isspace(c)) {
  }
  if (c == EOF) return 0;
  // Room for the ".jpg" a name without a photo extension gets.
  const int max_word = GlobalUtil::kPathMax - 8;
  int n = 0;
  for (; c != EOF && !isspace(c); c = fgetc(list)) {
    // Characters beyond max_word are still consumed, so the next call starts at the next word
    // rather than in the middle of this one.
    if (n < max_word) item.name[n++] = char(c);
    else item.overlong = 1;
  }
  item.name[n] = 0;
  // An overlong name stops here without an image, and DetectListPhoto reports it from the flag.
  if (item.overlong) return 1;
  item.photo.reset(new (std::nothrow) BasicImage());
  // named needs both the image object and a feature path that fits.
  item.named = item.photo && item.photo->FillComboPath(item.name, item.feature_path);
  item.featured = item.named && GlobalUtil::GetFileExistence(item.feature_path, 36);
  return 1;
}

// Reads a JPEG photo that still lacks its features; prints nothing, so it
// may run beside the detection of the photo before.
void ReadListPhoto(ListPhoto& item) {
  const char* dot = strrchr(item.name, '.');
  // Anything but a named, featureless .jpg (in any letter case) is left for DetectListPhoto to
  // load itself.
  if (!item.named || item.featured || dot == nullptr || strcasecmp(dot, ".jpg") != 0) return;
  // Decoder warnings are collected in the item's string during the read instead of being printed,
  // and the sink is unset right after.
  BitmapRGBI::KeepReadWarnings(&item.warnings);
  // read stays 0 when the decode fails, so DetectListPhoto then loads the photo itself.
  item.read = item.photo->ReadImagePath(item.name, 8);
  BitmapRGBI::KeepReadWarnings(nullptr);
}

// Features of one photo of the list, unless its feature file exists. 1 when
// the photo has its features, 0 when it could not be read or written.
int DetectListPhoto(ListPhoto& item, int ascii) {
  if (item.overlong) {
    GlobalTasks::GlobalPrintFormated("ERROR: Name too long in the image list: %.64s...\r\n", item.name);
    return 0;
  }
  const char* name = item.name;
  if (!item.named) {
    GlobalTasks::GlobalPrintFormated("%s, failed\r\n", name);
    return 0;
  }
  // Looked at again: the photo before may have been this one.
  if (item.featured || GlobalUtil::GetFileExistence(item.feature_path, 36)) return 1;
  BasicImage* photo = item.photo.get();
  // A photo that was read ahead prints its kept warnings and its report now, in list order;
  // otherwise it is loaded here.
  if (item.read) {
    if (!item.warnings.empty()) GlobalTasks::GlobalPrintSTR(item.warnings.c_str());
    photo->ReportImagePath();
  } else if (!photo->LoadImagePathEX(name, 8)) {
    GlobalTasks::GlobalPrintFormated("%s, failed\r\n", name);
    return 0;
  }
  Points<unsigned char> grey;
  int ok = photo->GetPixelMatrix(grey);
  // SIFT runs only when the pixel matrix could be made.
  if (ok) FeatureDetectHook::ExtractSIFT(grey, *photo, nullptr);
  if (!ok) {
    GlobalTasks::GlobalPrintFormated("ERROR: Unable to detect features of %s\r\n", name);
  } else if (photo->count < 1 && FeatureDetectHook::Stopped()) {
    GlobalTasks::GlobalPrintFormated("# SIFT:\t%s\r\n", FeatureDetectHook::kStoppedLine);
    ok = 0;
  } else if (photo->count < 1) {
    // No feature file is written, so the photo still lacks its features.
    GlobalTasks::GlobalPrintFormated("# SIFT:\tZERO!\r\n");
    ok = 0;
  } else {
    GlobalTasks::GlobalPrintFormated("# SIFT:\t%d\r\n", photo->count);
    // The writers report their own failures.
    ok = (ascii ? photo->saveSIFTA(item.feature_path, 128) : photo->saveSIFTB2(item.feature_path)) == 0;
  }
  // A blank line closes each photo's report, whatever the outcome.
  GlobalTasks::GlobalPrintFormated("\r\n");
  return ok;
}

// Command 33997: features for every photo of the list in szPhotoPath.
int RunBrinvexList(const TaskStart&) {
  // ascii is set when "+ascii" appears anywhere in the option text, even inside a longer word.
  const int ascii = strstr(GlobalUtil::szTempPath, "+ascii") != nullptr;
  // "+ascii" is the mode's one option; a word that begins with it acts as it.
  const std::string mode = std::string("brinvex") + GlobalUtil::szTempPath;
  // For example, option text "x+asciix" makes mode "brinvexx+asciix": mode[7] is 'x', so "brinvexx
  // is read as brinvex" is printed, and the word "+asciix" is then reported as read as +ascii.
  if (mode.size() > 7 && mode[7] != '+')
    GlobalTasks::GlobalPrintFormated("WARNING: %s is read as brinvex\r\n", mode.substr(0, mode.find('+')).c_str());
  // Each "+word" runs to the next '+' or to the end, and only exactly "+ascii" passes without a
  // warning.
  for (size_t at = mode.find('+'); at != std::string::npos;) {
    const size_t next = mode.find('+', at + 1);
    const std::string word = mode.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (word != "+ascii")
      GlobalTasks::GlobalPrintFormated("WARNING: %s in %s is no option%s\r\n", word.c_str(), mode.c_str(),
                                       word.rfind("+ascii", 0) == 0 ? "; it is read as +ascii" : " and is ignored");
    at = next;
  }
  GlobalTasks::GlobalPrintFormated("%s\r\n", GlobalUtil::szPhotoPath);
  // A null hook means no detector was linked in.
  if (FeatureDetectHook::ExtractSIFT == nullptr) {
    GlobalTasks::GlobalPrintFormated("ERROR: Feature detection is not built into this program yet\r\n");
    return 0;
  }
  FILE* list = fopen(GlobalUtil::szPhotoPath, "r");
  if (list == nullptr) {
    GlobalTasks::GlobalPrintFormated("ERROR: Unable to open the image list %s\r\n", GlobalUtil::szPhotoPath);
    return 0;
  }
  // A folder opens as a file that reads as nothing.
  struct stat info;
  if (fstat(fileno(list), &info) == 0 && S_ISDIR(info.st_mode)) {
    GlobalTasks::GlobalPrintFormated("ERROR: The image list %s is a folder\r\n", GlobalUtil::szPhotoPath);
    fclose(list);
    return 0;
  }
  int failed = 0;
  // Decoding a photo is most of what its detection leaves to one core, so
  // the next photo is read while this one is detected.
  std::unique_ptr<ListPhoto> current(new ListPhoto), next(new ListPhoto);
  ReadAhead ahead;
  int more = NextListName(list, *current);
  // The first photo is read on this thread, because there is nothing to overlap it with.
  if (more) ReadListPhoto(*current);
  // Records whether the list held any name at all, for the message after the loop.
  const int named = more;
  while (more) {
    *next = ListPhoto();
    more = NextListName(list, *next);
    // The next name is taken here, so the list file is read by this thread only and just the photo
    // read runs on the helper.
    if (more) ahead.Start([item = next.get()] { ReadListPhoto(*item); });
    if (!DetectListPhoto(*current, ascii)) ++failed;
    // The wait comes before the swap because the helper writes into *next until it finishes.
    ahead.Wait();
    std::swap(current, next);
    // A user stop ends the loop after the current photo; the list is closed as usual, and the
    // result covers only the photos done.
    if (GlobalTasks::__TerminateFlag) break;
  }
  // A read error ends NextListName as if at the end of the list, so it is checked here and fails
  // the whole run.
  const int unread = ferror(list);
  fclose(list);
  if (unread) {
    GlobalTasks::GlobalPrintFormated("ERROR: Unable to read the image list %s\r\n", GlobalUtil::szPhotoPath);
    return 0;
  }
  if (!named) {
    GlobalTasks::GlobalPrintFormated("ERROR: The image list %s names no photo\r\n", GlobalUtil::szPhotoPath);
    return 0;
  }
  // Returns 1 only when every named photo ended with its features.
  return failed == 0;
}


// ---- The window's tasks: each runs against the workspace of the window it
// was started from, on the copies taken at its start.

void Repaint(const TaskStart& s) { s.workspace->SignalPaintScene(); }

const char* FileName(const TaskStart& s) { return s.file_name.c_str(); }

// SHIFT as it is when the task gets to the step that uses it: a user may
// press it once the task is under way.
int ShiftHeld(const TaskStart& s) { return s.window ? s.window->IsShiftHeld() : 0; }

// Loose thresholds for a manual two-view update; the value found is put
// back afterwards, whatever it was.
class LooseTwoViewThresholds {
 public:
  LooseTwoViewThresholds() : saved_(GlobalConfig::param_twoview_accept_worst) {
    GlobalTasks::GlobalPrintFormated("NOTE: loose thresholds used for manual update\r\n");
    // Set to 2 for the object's lifetime; the destructor restores saved_ however the task function
    // returns.
    GlobalConfig::param_twoview_accept_worst = 2;
  }
  ~LooseTwoViewThresholds() { GlobalConfig::param_twoview_accept_worst = saved_; }

 private:
  int saved_;
};

int RunPutativeMatch(const TaskStart& s) {
  TwoViewMatcher* matcher = s.workspace->GetCurrentMatcher();
  if (matcher) matcher->ComputePMatch(1, 0);
  Repaint(s);
  // Fails when the workspace has no current pair, but the view is repainted either way.
  return matcher != nullptr;
}

int RunInlierMatch(const TaskStart& s) {
  LooseTwoViewThresholds loose;
  TwoViewMatcher* matcher = s.workspace->GetCurrentMatcher();
  if (matcher) matcher->ComputeIMatch();
  Repaint(s);
  return matcher != nullptr;
}

int RunTwoViewUpdate(const TaskStart& s) {
  LooseTwoViewThresholds loose;
  s.workspace->ComputeUpdate();
  Repaint(s);
  return 1;
}

int RunHomography(const TaskStart& s) {
  TwoViewMatcher* matcher = s.workspace->GetCurrentMatcher();
  if (matcher) matcher->ComputeH(1);
  Repaint(s);
  return matcher != nullptr;
}

// A null name matches all missing pairs; RunSpecifiedMatch passes the task's file name instead.
int RunMissingMatch(const TaskStart& s) { return s.workspace->ComputeMissingMatch(nullptr, 0); }

int RunSpecifiedMatch(const TaskStart& s) { return s.workspace->ComputeMissingMatch(FileName(s), 0); }

int RunTestDots(const TaskStart&) {
  // Prints 1000 dots with a line break after every tenth and a 1 ms pause each; a user break ends
  // it early, and RunTask then reports the abort.
  for (int k = 1; k <= 1000 && !GlobalTasks::__TerminateFlag; ++k) {
    GlobalTasks::GlobalPrintFormated(k % 10 == 0 ? ".\r\n" : ".");
    usleep(1000);
  }
  return 1;
}

// A frame every half second; the user break cuts the pause short.
int RunFocalAnimation(const TaskStart& s) {
  int kind = 2;
  // kind stays 2 when the argument does not start with a number.
  sscanf(s.argument.c_str(), "%d", &kind);
  s.workspace->AnimateFocalLengths(kind, [] {
    // Fifty pauses of 10 ms make the half second, and the break is checked every 10 ms.
    for (int k = 0; k < 50 && !GlobalTasks::__TerminateFlag; ++k) usleep(10000);
  });
  return 1;
}

int TwoViewModelPairs(const NViewMatcher& w) {
  int pairs = 0;
  // Each unordered pair i < j is counted once, when the pair exists and has NE > 0.
  for (int j = 1; j < w.image_count(); ++j) {
    for (int i = 0; i < j; ++i) {
      const TwoViewMatcher* pair = w.GetMatcher(i, j);
      pairs += pair != nullptr && pair->NE > 0;
    }
  }
  return pairs;
}

int ModelCount(const NViewMatcher& w) {
  int models = 0;
  // Only models for which HoldsSavedModel is true are counted.
  for (const NViewMatcher::ModelNV* model : w.model_list) models += model->HoldsSavedModel();
  return models;
}

int AnyModel(const NViewMatcher& w) { return ModelCount(w) > 0; }

// Work on the models of a workspace that has none would end as if done.
int SayWhenNoModelTo(const NViewMatcher& w, const char* what) {
  // Returns 1 when it printed, meaning the caller must stop; every caller then returns 0.
  if (AnyModel(w)) return 0;
  GlobalTasks::GlobalPrintFormated("ERROR: there is no reconstructed model to %s\r\n", what);
  return 1;
}

// A reconstruction that ends without a model says so and why; a stopped
// one has its own closing word. Returns whether a model is there.
int SayWhenNoModel(NViewMatcher& w, int two_view_pairs) {
  // A stopped run returns 1 and prints nothing, leaving RunTask to report the abort.
  if (AnyModel(w) || GlobalTasks::__TerminateFlag) return 1;
  if (w.GetValidImageNum() == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: there are no photos to reconstruct\r\n");
  } else if (two_view_pairs == 0) {
    GlobalTasks::GlobalPrintFormated(
        "ERROR: no model was reconstructed: no photo pair has a two-view model; match the photos first "
        "(Compute Missing Match, 33033)\r\n");
  } else {
    GlobalTasks::GlobalPrintFormated(
        "ERROR: no model was reconstructed: none of the %d photo pairs with a two-view model gave a model of two "
        "cameras and a point\r\n",
        two_view_pairs);
  }
  return 0;
}

int RunFullReconstruction(const TaskStart& s) {
  if (s.workspace->GetValidImageNum() == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: there are no photos to reconstruct\r\n");
    return 0;
  }
  if (s.window) s.window->PaintViewSwitch(4, 0);
  // Counted before the run, so the message afterwards describes the pairs it started from.
  const int two_view_pairs = TwoViewModelPairs(*s.workspace);
  s.workspace->RunFullReconstruction();
  const int ok = SayWhenNoModel(*s.workspace, two_view_pairs);
  // Without auto-saving, the result is whether a model exists.
  if (!s.workspace->param_model_auto_saving) return ok;
  const std::string path = std::string(GlobalUtil::szWorkPath) + "auto_saved.nvm";
  GlobalTasks::GlobalPrintFormated("%s\r\n", path.c_str());
  // The save happens even when no model resulted, and the task fails if either the save or the
  // model check failed.
  return s.workspace->SaveNVMatch(path.c_str(), 0) && ok;
}

int RunMissingFE(const TaskStart& s) {
  const int ok = s.workspace->ComputeMissingFE();
  TwoViewMatcher::FinishSavingResults();
  return ok;
}

int RunSaveAllModels(const TaskStart& s) { return s.workspace->SaveNVMatch(FileName(s), 0); }

int RunSaveCurrentModel(const TaskStart& s) { return s.workspace->SaveNVMatch(FileName(s), 1); }

int RunSaveSeparateModels(const TaskStart& s) { return s.workspace->SaveMultiNVMatch(FileName(s)); }

void ShowLoadedWorkspace(const TaskStart& s) {
  if (s.window == nullptr) return;
  s.window->PaintViewUpdate(0);
  s.window->UpdateCommandUI();
  s.window->ShowLogWindow(1);
}

int RunLoadModel(const TaskStart& s) {
  s.workspace->LoadNVMatch(FileName(s), 1);
  ShowLoadedWorkspace(s);
  return 1;
}

int RunAddModel(const TaskStart& s) {
  s.workspace->LoadNVMatch(FileName(s), 0);
  ShowLoadedWorkspace(s);
  return 1;
}

int RunBundleAdjustment(const TaskStart& s) {
  s.workspace->RunBundleAdjustmentNV(1, 0, ShiftHeld(s), 0);
  Repaint(s);
  // The adjustment and repaint run first; a workspace without a model is then reported and the
  // task fails.
  return !SayWhenNoModelTo(*s.workspace, "adjust");
}

// Why a resume of one photo added none; the engine's own lines above
// tell more of a photo it tried.
void SayWhyNoPhotoWasAdded(NViewMatcher& w) {
  const char* head = "ERROR: Reconstruct Resume (+CTRL) added no photo:";
  int outside = 0;
  for (int k = 0; k < w.image_count(); ++k) {
    // Photos beyond the length of image_model_count count as belonging to no model.
    const int held = k < static_cast<int>(w.image_model_count.size()) ? w.image_model_count[k] : 0;
    outside += NViewMatcher::IsValidPhoto(w.image_list[k]) && held == 0;
  }
  const NViewMatcher::ExpansionStep& step = w.last_expansion_step;
  if (w.GetValidImageNum() == 0) {
    GlobalTasks::GlobalPrintFormated("%s there are no photos\r\n", head);
  } else if (!AnyModel(w)) {
    GlobalTasks::GlobalPrintFormated(
        "%s there is no reconstructed model to add one to (Reconstruct Resume without CTRL, or Reconstruct Sparse, "
        "33041, starts one)\r\n", head);
  } else if (step.image >= 0 && step.image < w.image_count() && step.points <= w.param_new_cam_projection_min) {
    GlobalTasks::GlobalPrintFormated("%s %s, the photo tried, sees %d points of the model (more than %d are "
                                     "needed)\r\n", head, w.image_list[step.image]->title, step.points,
                                     w.param_new_cam_projection_min);
  } else if (step.image >= 0 && step.image < w.image_count()) {
    GlobalTasks::GlobalPrintFormated("%s %s, the photo tried, was not taken by the model (see the lines above)\r\n",
                                     head, w.image_list[step.image]->title);
  } else if (outside == 0) {
    GlobalTasks::GlobalPrintFormated("%s every photo is in a model already\r\n", head);
  } else {
    GlobalTasks::GlobalPrintFormated("%s none of the %d photos outside the models sees more than %d points of a "
                                     "model\r\n", head, outside, w.param_new_cam_projection_min);
  }
}

int RunResume(const TaskStart& s) {
  NViewMatcher& w = *s.workspace;
  if (s.window) s.window->PaintViewSwitch(4, 0);
  // The break makes the engine stop after one photo; a stop of the user's
  // own writes another value over it.
  if (s.ctrl && GlobalTasks::__TerminateFlag == 0) GlobalTasks::__TerminateFlag = GlobalTasks::kStepBreak;
  // SHIFT holds the existing cameras constant for this run; they are set free again right after
  // it.
  if (ShiftHeld(s)) w.SetAllExistingCamerasConstant(1);
  const int two_view_pairs = TwoViewModelPairs(w);
  // Cleared so that a step from an earlier run is not reported as this one's.
  w.last_expansion_step = NViewMatcher::ExpansionStep();
  w.ResumeReconstruction();
  w.SetAllExistingCamerasConstant(0);
  if (!s.ctrl) return SayWhenNoModel(w, two_view_pairs);
  // Any other non-zero flag is a user stop; it returns 1, and RunTask, seeing the flag, reports
  // the task as aborted.
  if (GlobalTasks::__TerminateFlag != GlobalTasks::kStepBreak) return 1;  // stopped: "aborted"
  // Nothing stopped it: the task finished.
  GlobalTasks::__TerminateFlag = 0;
  const NViewMatcher::ExpansionStep& step = w.last_expansion_step;
  if (!step.added) {
    SayWhyNoPhotoWasAdded(w);
    return 0;
  }
  int model = 0;
  while (model < static_cast<int>(w.model_list.size()) && !w.model_list[model]->HaveFrame(step.image)) ++model;
  GlobalTasks::GlobalPrintFormated("Reconstruct Resume (+CTRL): %s added to model #%d\r\n",
                                   w.image_list[step.image]->title, model);
  return 1;
}

int RunHarvest(const TaskStart& s) {
  // The hint is printed first, even when there is no model.
  GlobalTasks::GlobalPrintFormated("# +CTRL to keep cameras unchanged.\r\n");
  if (SayWhenNoModelTo(*s.workspace, "find more points for")) return 0;
  s.workspace->ResetReconstructionCounts();
  s.workspace->HarvestPointX(nullptr, s.ctrl);
  // Conflicting tracks are removed from the current model after the harvest.
  s.workspace->GetCurrentModel()->RemoveConflictingTracks();
  return 1;
}

int RunAddPhotos(const TaskStart& s) {
  const int ok = s.workspace->AddMultiplePhoto(s.file_list, 0);
  if (s.window) {
    s.window->PaintViewUpdate(0);
    s.window->ShowLogWindow(1);
  }
  return ok;
}

int RunCurrentPath(const TaskStart& s) {
  if (!s.ctrl) {
    std::vector<std::string> photos;
    // Without CTRL, the working directory must hold files with an extension from szPhotoExt, or
    // nothing is added.
    GlobalUtil::GetFileList(".", GlobalUtil::szPhotoExt, photos);
    if (photos.empty()) {
      char folder[GlobalUtil::kPathMax] = ".";
      // When getcwd fails, the message shows "." instead.
      if (!getcwd(folder, sizeof(folder))) snprintf(folder, sizeof(folder), ".");
      GlobalTasks::GlobalPrintFormated("ERROR: there are no photos (%s) in the working directory %s\r\n",
                                       GlobalUtil::szPhotoExt, folder);
      return 0;
    }
    return s.workspace->AddPhotoPath(0);
  }
  // Block matching works on the workspace's own photos, wherever they lie.
  std::vector<std::string> list;
  s.workspace->GetPhotoFileList(list);
  if (list.empty()) {
    GlobalTasks::GlobalPrintFormated("ERROR: there are no photos in the workspace to match in blocks\r\n");
    return 0;
  }
  s.workspace->ComputeBlockedMatch(list, 0, 0);
  return s.workspace->AddMultiplePhoto(list, 0);
}

int RunMerge(const TaskStart& s) {
  const int models = ModelCount(*s.workspace);
  // For example, one model prints "there is 1 reconstructed model: nothing to merge", and none
  // prints "there are 0 reconstructed models".
  if (models < 2) {
    GlobalTasks::GlobalPrintFormated("ERROR: there %s %d reconstructed model%s: nothing to merge\r\n",
                                     models == 1 ? "is" : "are", models, models == 1 ? "" : "s");
    return 0;
  }
  s.workspace->MergeModelNV(s.ctrl);
  return 1;
}

int RunNewModel(const TaskStart& s) {
  if (s.window) s.window->PaintViewSwitch(4, 0);
  const int models = ModelCount(*s.workspace), two_view_pairs = TwoViewModelPairs(*s.workspace);
  s.workspace->StartNewModelNV(1);
  // A new model or a user stop counts as success; otherwise the counts taken before the run choose
  // the explanation.
  if (ModelCount(*s.workspace) > models || GlobalTasks::__TerminateFlag) return 1;
  if (s.workspace->GetValidImageNum() == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: no new model was started: the workspace holds no photos\r\n");
  } else if (two_view_pairs == 0) {
    GlobalTasks::GlobalPrintFormated(
        "ERROR: no new model was started: no photo pair has a two-view model; match the photos first (Compute "
        "Missing Match, 33033)\r\n");
  } else {
    GlobalTasks::GlobalPrintFormated(
        "ERROR: no new model was started: no pair of photos outside the models gave a model of two cameras and a "
        "point\r\n");
  }
  return 0;
}

int RunUpdateFE(const TaskStart& s) {
  s.workspace->SetGlobalCalibrationT();
  if (!s.ctrl) GlobalTasks::GlobalPrintFormated("+CTRL to loosen the thresholds\r\n");
  s.workspace->ComputeUpdateFE(s.ctrl);
  TwoViewMatcher::FinishSavingResults();
  return 1;
}

int RunFilterErrors(const TaskStart& s) {
  if (SayWhenNoModelTo(*s.workspace, "filter")) return 0;
  s.workspace->FilterErrorPoints(s.ctrl);
  return 1;
}

int RunGuidedMatch(const TaskStart& s) {
  s.workspace->ComputeGuidedMatchNV();
  return 1;
}

int RunSetCalibration(const TaskStart& s) {
  s.workspace->SetGlobalCalibration(s.argument.c_str());
  if (s.window) s.window->UpdateCommandUI();
  return 1;
}

int RunPointColor(const TaskStart& s) {
  if (SayWhenNoModelTo(*s.workspace, "colour")) return 0;
  s.workspace->UpdateTrackColor(s.ctrl, 0);
  return 1;
}

int RunRectangleSift(const TaskStart& s) {
  NViewMatcher& w = *s.workspace;
  // Three checks run in order, each with its own message: current_image must index a valid photo,
  // view_mode must be 0, and exactly two points must be captured.
  if (w.current_image < 0 || w.current_image >= w.image_count() ||
      !NViewMatcher::IsValidPhoto(w.image_list[w.current_image])) {
    GlobalTasks::GlobalPrintFormated("ERROR: there is no current photo to extract a rectangle's features in\r\n");
    return 0;
  }
  if (s.view_mode != 0) {
    GlobalTasks::GlobalPrintFormated(
        "ERROR: Get Rectangle SIFT works in the photo view (View -> Single Image, 32777); nothing was done\r\n");
    return 0;
  }
  if (s.capture_count != 2) {
    GlobalTasks::GlobalPrintFormated(
        "ERROR: Get Rectangle SIFT takes a rectangle of two points captured in the photo view (F2, then two "
        "clicks); %d captured: nothing was done\r\n", s.capture_count);
    return 0;
  }
  // The two captured points become the rectangle's corners.
  float corners[2][2] = {{s.captured[0][0], s.captured[0][1]}, {s.captured[1][0], s.captured[1][1]}};
  return w.image_list[w.current_image]->DescribeRECT(corners);
}

int RunThumbnails(const TaskStart& s) {
  s.workspace->UpdatePhotoThumbnails();
  return 1;
}

int RunDistortionType(const TaskStart& s) {
  s.workspace->ChangeDistortionType();
  if (s.window) s.window->NotifyInterfaceUpdate();
  return 1;
}

int RunDense(const TaskStart& s) {
  // Command 34010 always takes all models; 33471 takes them only when visual_param.single_model is
  // 0.
  const int all = s.id == 34010 || s.workspace->visual_param.single_model == 0;
  return s.workspace->ComputeDensePMVS(FileName(s), 1, 0, all);
}

int RunDenseExport(const TaskStart& s) { return s.workspace->ComputeDensePMVS(FileName(s), 1, 1, 1); }

int RunDenseExportCmp(const TaskStart& s) { return s.workspace->ComputeDensePMVS(FileName(s), 2, 1, 1); }

// The export writes nothing for fewer than two photos; without a path it
// only counts them.
int ExportMatchesOrSay(const TaskStart& s, int mode) {
  if (s.workspace->ExportPairwiseMatches(nullptr, mode) < 2) {
    GlobalTasks::GlobalPrintFormated("ERROR: there are fewer than two photos: no matches to export; %s was not "
                                     "written\r\n", FileName(s));
    return 0;
  }
  // The first call only counted; this one writes the file.
  return s.workspace->ExportPairwiseMatches(FileName(s), mode);
}

// The mode is s.ctrl + 1, so 1 without CTRL, while the F-matrix export below uses mode 0.
int RunExportMatches(const TaskStart& s) { return ExportMatchesOrSay(s, s.ctrl + 1); }

int RunExportFMatches(const TaskStart& s) { return ExportMatchesOrSay(s, 0); }

int RunImportMatches(const TaskStart& s) {
  s.workspace->ImportPairwisePMatch(FileName(s));
  // Imported matches go on to the F-matrix step, and that step's result is the task's.
  return RunMissingFE(s);
}

int RunConstrainedBundle(const TaskStart& s) {
  GlobalTasks::GlobalPrintFormated(
      "## +CTRL:  keep all intrinsics unchanged.\r\n## +SHIFT: keep all cameras unchanged.\r\n"
      "## default: keep all points unchanged.\r\n");
  GlobalTasks::GlobalPrintFormated("%s\r\n", std::string(64, '-').c_str());
  const int shift = ShiftHeld(s);
  // SHIFT, with or without CTRL, passes 2. CTRL alone passes 0 with CTRL as the last argument, and
  // neither passes 1 and 0.
  if (s.ctrl || shift) s.workspace->RunBundleAdjustmentNV(1, shift ? 2 : 0, 0, s.ctrl);
  else s.workspace->RunBundleAdjustmentNV(1, 1, 0, 0);
  Repaint(s);
  // Checked after the adjustment and repaint, so an empty workspace still runs the adjustment and
  // then fails.
  if (SayWhenNoModelTo(*s.workspace, "adjust")) return 0;
  return 1;
}

// Command 34000: the spanning forest of the match graph as a thumbnail
// layout, shown fitted in the thumbnail view. The layout is built here on
// the task thread; the view only swaps the finished copy in.
int RunSpanningForestLayout(const TaskStart& s) {
  std::vector<BasicImage*> photos;
  Points<int> grid;
  s.workspace->FindLayoutOfMST(photos, grid);
  if (s.window) {
    s.window->SetThumLayout(photos, grid, std::vector<int>(), 1);
    s.window->PaintViewSwitch(1, 0);
    s.window->PostMessage(1000, 32805);
  }
  return 1;
}

int RunExternalTool(const TaskStart& s) {
  s.workspace->RunExternalTool(s.argument.c_str());
  return 1;
}

// RunTask refuses entries with needs_workspace when the start has no workspace, as with batch
// starts.
struct TaskEntry {
  unsigned id;
  const char* title;       // null: a task without a name
  const char* ctrl_title;  // the title with CTRL held, when it differs
  int (*work)(const TaskStart& start);
  bool needs_workspace;
};

// Looked up by id in this order, so the first entry with an id wins; entries without a title open
// their task with a null title.
const TaskEntry kTaskTable[] = {
    // Without a window.
    {33013, "Something testing job", nullptr, RunTestJob, false},
    {33056, "Korvantis 3D reconstruction", nullptr, RunBatchReconstruction, false},
    {33997, "Run BRINVEX on image list", nullptr, RunBrinvexList, false},
    // The window's.
    {33018, "Compute putative matches", nullptr, RunPutativeMatch, true},
    {33023, "Use RANSAC to find inliers", nullptr, RunInlierMatch, true},
    {33033, "Compute Missing Pairwise Matching", nullptr, RunMissingMatch, true},
    {33040, "Test tasks", nullptr, RunTestDots, false},
    {33041, "Run full 3D reconstruction", nullptr, RunFullReconstruction, true},
    {33043, "Compute  Missing Pairwise F-Matrix", nullptr, RunMissingFE, true},
    {33044, nullptr, nullptr, RunSaveAllModels, true},
    {33223, nullptr, nullptr, RunSaveCurrentModel, true},
    {33045, "Load existing NView match", nullptr, RunLoadModel, true},
    {33202, "Add existing NView match", nullptr, RunAddModel, true},
    {33046, "Compute structures from two images", nullptr, RunTwoViewUpdate, true},
    {33059, "Find homography matches", nullptr, RunHomography, true},
    {33061, "Compute Bundle Adjustment", nullptr, RunBundleAdjustment, true},
    {33065, "Compute remaining photos", nullptr, RunResume, true},
    {33066, "Find more 3D points and projections", nullptr, RunHarvest, true},
    {33166, nullptr, nullptr, RunAddPhotos, true},
    {33186, "Add all JPEGs in current path", "Compute image matching in block mode", RunCurrentPath, true},
    {33205, "Try merging sparse models", nullptr, RunMerge, true},
    {33212, "Compute a new 3D model", nullptr, RunNewModel, true},
    {33220, "Update Fundamental Matrices", nullptr, RunUpdateFE, true},
    {33226, nullptr, nullptr, RunSaveSeparateModels, true},
    {33236, "Filter 3D points by largest projectoin error", nullptr, RunFilterErrors, true},
    {33277, "Compute guided matches", nullptr, RunGuidedMatch, true},
    {33299, "Modifying Calibration", nullptr, RunSetCalibration, true},
    {33367, "Update 3D Point Color", nullptr, RunPointColor, true},
    {33393, "Extract SIFT for a rectangle", nullptr, RunRectangleSift, true},
    {33405, "Update Photo Thumbnails", nullptr, RunThumbnails, true},
    {33458, "Converting Projection Model", nullptr, RunDistortionType, true},
    {33471, "Run dense reconstruction", nullptr, RunDense, true},
    {34010, "Run dense reconstruction", nullptr, RunDense, true},
    {33473, "Export Pairwise Feature Matches", nullptr, RunExportMatches, true},
    {33486, "Import Pairwise Feature Matches", nullptr, RunImportMatches, true},
    {33487, "Compute Specified Pairwise Matching", nullptr, RunSpecifiedMatch, true},
    {33503, "Export Pairwise F-Matrix Matches", nullptr, RunExportFMatches, true},
    {33531, "Compute Constrained Bundle Adjustment", nullptr, RunConstrainedBundle, true},
    {33536, "Run external tool", nullptr, RunExternalTool, true},
    {34009, "Export Data for CMVS/PMVS or CMP-MVS", nullptr, RunDenseExport, true},
    {34011, "Export Data for CMP-MVS", nullptr, RunDenseExportCmp, true},
    {34000, nullptr, nullptr, RunSpanningForestLayout, true},
    {kFocalAnimationTask, "Animate focal lengths", nullptr, RunFocalAnimation, true},
};

// A linear search that returns null for an id not in the table.
const TaskEntry* FindTask(unsigned id) {
  for (const TaskEntry& entry : kTaskTable) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

}  // namespace

pthread_t TaskThread::StartTask(unsigned id, TaskWindow* window) {
  // Set before the start is captured, even when the start then fails.
  __CurrentTaskWin = window;
  // The thread takes ownership of start; on every failure before that, it is freed here.
  TaskStart* start = new (std::nothrow) TaskStart(CollectTaskStart(id, window));
  if (start == nullptr) {
    GlobalTasks::GlobalPrintFormated("ERROR: Unable to start the task thread\r\n");
    return 0;
  }
  // The gate is held across pthread_create and the write of __TaskThread. TaskThreadProc locks it
  // once before running, so the task cannot finish and clear __TaskThread before the handle is
  // written.
  pthread_mutex_lock(&start_gate);
  pthread_t thread = 0;
  const int rc = pthread_create(&thread, nullptr, TaskThreadProc, start);
  if (rc == 0) GlobalTasks::__TaskThread = thread;
  pthread_mutex_unlock(&start_gate);
  if (rc != 0) {
    delete start;
    GlobalTasks::GlobalPrintFormated("ERROR: Unable to start the task thread\r\n");
    return 0;
  }
  return thread;
}

pthread_t TaskThread::GlobalRunTask(unsigned id) { return StartTask(id, nullptr); }

int TaskThread::JoinTask(pthread_t thread) {
  void* result = nullptr;
  // A zero handle or a failed join counts as a failed task; otherwise the outcome comes back
  // through the thread's pointer-sized result.
  if (thread == 0 || pthread_join(thread, &result) != 0) return kTaskFailed;
  return int(reinterpret_cast<intptr_t>(result));
}

uint64_t TaskThread::StartWindowTask(TaskRunner& runner, unsigned id, TaskWindow* window) {
  // One task thread per process, whichever window started it.
  if (TaskRunner::AnyRunning()) {
    window->SetStatusbarMSG("Cannot have more than one task thread", 1);
    return 0;
  }
  // TryStart returns 0 on failure and otherwise the start's generation, which is handed back to
  // the caller.
  const uint64_t generation = runner.TryStart(CollectTaskStart(id, window));
  if (generation == 0) {
    // Lost the claim to a start of another thread, or no thread could be made.
    window->SetStatusbarMSG("Cannot have more than one task thread", 1);
    return 0;
  }
  __CurrentTaskWin = window;
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // The status line is formatted into szTempPath, at most 128 bytes of it.
  strftime(GlobalUtil::szTempPath, 128, "Thread started at %H:%M:%S; Press X to refresh timing.", &local);
  window->SetStatusbarMSG(GlobalUtil::szTempPath, 1);
  return generation;
}

void* TaskThread::TaskThreadProc(void* arg) {
  // Owning the start here frees it when the thread ends, after the task has run.
  std::unique_ptr<TaskStart> start(static_cast<TaskStart*>(arg));
  // Waits until a batch starter has written __TaskThread and released the gate.
  pthread_mutex_lock(&start_gate);
  pthread_mutex_unlock(&start_gate);
  // The outcome travels as the thread's result, which JoinTask reads back.
  return reinterpret_cast<void*>(intptr_t(TaskBody(*start)));
}

int TaskThread::TaskBody(const TaskStart& start) {
  const int outcome = RunTask(start);
  GetThreadLocalBuffer(nullptr, 0);
  // The window is told the thread ended, whatever the outcome.
  if (start.window) start.window->SetStatusbarMSG("Work thread terminated!", 0);
  return outcome;
}

int TaskThread::RunTask(const TaskStart& start) {
  const TaskEntry* entry = FindTask(start.id);
  // A workspace task started without a workspace is treated as an unknown id.
  if (entry && entry->needs_workspace && start.workspace == nullptr) entry = nullptr;
  if (entry == nullptr) {
    // ReportNoAction is called only for starts that carry a workspace.
    if (start.workspace) ReportNoAction(start.id);
    // No task was opened, so the task lock is not ours to release.
    if (pthread_equal(GlobalTasks::__TaskThread, pthread_self())) GlobalTasks::__TaskThread = 0;
    return kTaskFailed;
  }
  const char* title = start.ctrl && entry->ctrl_title ? entry->ctrl_title : entry->title;
  // When no global task can be opened, kTaskFailed is returned without running the work.
  if (!GlobalTasks::GlobalNewTask(title)) return kTaskFailed;
  const int ok = entry->work(start);
  // Read before the end of the task clears the break.
  const int aborted = GlobalTasks::__TerminateFlag != 0;
  GlobalTasks::GlobalEndTask();
  // A set flag outranks the work's result, so a stopped task counts as aborted even when it
  // returned 1.
  if (aborted) return kTaskAborted;
  return ok ? kTaskSucceeded : kTaskFailed;
}
