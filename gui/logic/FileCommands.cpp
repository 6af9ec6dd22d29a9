/*
 * Turns file, photo, model and match command ids into workspace actions, checking each request
 * before anything is written or started. HandleCommandFile turns every command away while a task
 * thread holds the lock; otherwise Act switches on the id and the interface is refreshed when Act
 * returns nonzero. Most handlers check that there is something to act on and print an ERROR line
 * if not, or take a file or text through the window's dialogs and hand the work to a numbered task
 * through StartTask. The window's FileOpen name and Argument buffer carry the answer from the
 * dialog to the task, so the dialog always comes first. Saves list every file they would write
 * through FilesTheSaveWrites and stop when SparesThePhotoFiles rejects that list.
 */
#include "gui/logic/FileCommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "gui/logic/CommandRoute.h"
#include "gui/logic/DenseWorkspace.h"
#include "gui/logic/FileCommandRules.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewMatcher.h"
#include "modelio/InputFiles.h"
#include "modelio/ModelFileText.h"

namespace {

// Status bar hint set just before the file dialogs of OnLoadNVMatch and OnFileAddMultiple.
const char kSkipPixels[] = "Click || Button when possible to skip pixel loading!";

// Printed line by line by ControlPoints when the current model holds no transformation in state 2;
// the closing empty entry ends the block with a blank line.
const char* const kControlPointHelp[] = {
    "Control points work under the following Views:",
    "Single Image and  NView/Dense 3D Points",
    "---------------------------------------------------------",
    "Below are the keyboard/mouse controls:",
    "CTRL  + Left: add or modify a point; ",
    "ESCAPE: quit the point selection mode.",
    "TAB: switch between dense & sparse points.",
    "---------------------------------------------------------",
    "The \"GCP-based Transform\" button reports ",
    "the estimated transformation when available;",
    "+CTRL : clear existing transformation data;",
    "+SHIFT: apply the recovered transformation.",
    "---------------------------------------------------------",
    "",
};

// Printed by GpsTransform only after an estimate leaves ecef_target set and the transformation in
// state 2.
const char* const kGpsGuide[] = {
    "Click \"GPS-based Transform\" again to re-estimate ",
    "the transformation (a MLE-SAC implementation) ",
    "+++++++++++++++++++++++++++++",
    "Use CTRL + \"GPS-based Transform\" to load a",
    "GPS location file instead of using EXIF. ",
    "+++++++++++++++++++++++++++++",
    "Press ESCAPE to clear the transformation data",
    "Press 'T' to show/hide cameras/points to examine",
    "the transformation. RED (Camera) -> BLUE (GPS).",
    "+++++++++++++++++++++++++++++",
    "Use SHIFT+ \"GPS-based Transform\" to apply the",
    "estimated transformation to the 3D model. ",
    "NOTE: You should make a backup copy of the MVM",
    "PLY files before applying the transformation!!",
    "+++++++++++++++++++++++++++++",
    "",
};

// Taking the array by reference keeps its length n in the type, so the loop prints every entry,
// the trailing empty string included, each ended with "\r\n" like the other log lines.
template <size_t n>
void PrintLines(const char* const (&lines)[n]) {
  for (const char* line : lines) GlobalTasks::GlobalPrintFormated("%s\r\n", line);
}

// The photo a photo command works on; null when the current slot holds none.
BasicImage* CurrentPhoto(NViewMatcher& workspace) {
  const int slot = workspace.current_image;
  // Checked before indexing: a negative slot, or one at or past image_count, would read outside
  // image_list; a slot whose photo fails IsValidPhoto also gives null.
  if (slot < 0 || slot >= workspace.image_count()) return nullptr;
  BasicImage* photo = workspace.image_list[slot];
  return NViewMatcher::IsValidPhoto(photo) ? photo : nullptr;
}

// A path that stat cannot reach, a missing one included, counts as no folder.
bool IsFolder(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Only an existing regular file of size 0 counts as empty; a missing path gives false, so it is
// not rejected here as empty.
bool IsEmptyFile(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// The current pair's matcher, or null with the ERROR saying why (and that
// the file named, when one is, was not written).
TwoViewMatcher* CurrentPairOrSay(NViewMatcher& workspace, const char* what, const char* unwritten = nullptr) {
  // The pair indices must be distinct, in range and name valid photos before GetCurrentMatcher is
  // asked; with i == j == 0 the check fails and no matcher is looked up.
  const int i = workspace.current_pair_first, j = workspace.current_pair_second, n = workspace.image_count();
  const bool two_photos = i >= 0 && j >= 0 && i < n && j < n && i != j &&
                          NViewMatcher::IsValidPhoto(workspace.image_list[i]) &&
                          NViewMatcher::IsValidPhoto(workspace.image_list[j]);
  // GetCurrentMatcher can still give null, which leads to the same ERROR as an invalid pair.
  TwoViewMatcher* pair = two_photos ? workspace.GetCurrentMatcher() : nullptr;
  // With a file name the line also says that file was not written, which the pair save of
  // SaveChosenFile relies on.
  if (pair == nullptr && unwritten)
    GlobalTasks::GlobalPrintFormated("ERROR: there is no current photo pair to %s; %s was not written\r\n", what,
                                     unwritten);
  else if (pair == nullptr)
    GlobalTasks::GlobalPrintFormated("ERROR: there is no current photo pair to %s\r\n", what);
  return pair;
}

// Case-sensitive: any extension containing "sift", such as "sift" or "siftb", matches by
// substring, while "mser" and "brinvex" must match whole; "SIFT" matches none.
bool IsFeatureExtension(const char* extension) {
  return strstr(extension, "sift") || strcmp(extension, "mser") == 0 || strcmp(extension, "brinvex") == 0;
}

// The path with the extension after `dot` replaced (no dot: appended).
std::string WithExtension(const std::string& path, size_t dot, const char* extension) {
  // dot is an index into path. Example: "/d/b.png" with dot 4 and "jpg" gives "/d/b.jpg"; "/d/b"
  // with npos and "sift" gives "/d/b.sift".
  return (dot == std::string::npos ? path : path.substr(0, dot)) + "." + extension;
}

// A list to add photos from must name one photo that is there; otherwise
// an ERROR line says why, and false.
bool ListGivesAPhoto(const char* path, const std::vector<std::string>& list) {
  // One regular file that stat finds is enough, however many other names are missing or are
  // folders.
  for (const std::string& photo : list) {
    struct stat info;
    if (stat(photo.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return true;
  }
  // The list is opened again only to choose the message: an unreadable list, a list naming
  // nothing, or names with no file behind them; errno is read right after the failed open.
  std::ifstream in(path, std::ios::binary);
  if (!in)
    GlobalTasks::GlobalPrintFormated("ERROR: cannot open %s: %s\r\n", path, strerror(errno));
  else if (list.empty())
    GlobalTasks::GlobalPrintFormated("ERROR: %s names no photo; nothing was loaded\r\n", path);
  else
    GlobalTasks::GlobalPrintFormated("ERROR: none of the %zu photos named by %s exists; nothing was loaded\r\n",
                                     list.size(), path);
  return false;
}

// Models that hold cameras among those `goes` picks, and their cameras.
template <class Picks>
void CountModels(const NViewMatcher& workspace, Picks goes, int* models, int* cameras) {
  *models = *cameras = 0;
  // Models with no cameras are skipped before goes is asked, so they never count. Example: camera
  // counts 5, 0 and 3 with every index picked give 2 models and 8 cameras.
  for (size_t k = 0; k < workspace.model_list.size(); ++k) {
    const int n = workspace.model_list[k]->camera_count();
    if (n == 0 || !goes(static_cast<int>(k))) continue;
    ++*models;
    *cameras += n;
  }
}

// Chooses the noun for a count: only 1 takes one; every other count, 0 included, takes more.
const char* Plural(int n, const char* one, const char* more) { return n == 1 ? one : more; }

// A photo's match file as the log names it.
std::string MatchFileName(BasicImage* photo) {
  // Only for log text: the file opened is GetMatchFilePath itself, and only its file name part,
  // with ".mat" added, is shown.
  return std::string(GlobalUtil::GetFileName(photo->GetMatchFilePath().c_str())) + ".mat";
}

// After a write of the pair's inlier matches: the match files whose record
// of the pair does not hold its inlier count (none: empty), each with why.
std::string FilesWithoutTheWrite(TwoViewMatcher& pair) {
  // Both photos are checked, since the success message names each photo's match file as holding
  // the pair's inliers.
  BasicImage* photos[2] = {pair.image1, pair.image2};
  std::string missed;
  for (int k = 0; k < 2; ++k) {
    // Each file keeps the pair under the other photo's match file path, so that path is the key
    // passed to GetMatchCount.
    const std::string path = photos[k]->GetMatchFilePath(), other = photos[1 - k]->GetMatchFilePath();
    MatchFile file(path.c_str(), 0);
    // The checks run in order and the first that fails gives why: a file stat reports missing
    // (ENOENT) holds no record, an existing file that does not open cannot be opened, an open file
    // without the key holds no record, and a record whose nf differs from NF, a negative NF taken
    // as 0, was not written.
    int nm = 0, nf = 0;
    const char* why = nullptr;
    struct stat st;
    // A save that had nothing to write leaves no file behind.
    if (!file.is_open() && stat(path.c_str(), &st) != 0 && errno == ENOENT)
      why = "holds no record of the pair";
    else if (!file.is_open())
      why = "cannot be opened";
    else if (!file.GetMatchCount(other.c_str(), nm, nf))
      why = "holds no record of the pair";
    else if (nf != std::max(pair.NF, 0))
      why = "was not written";
    // Each entry is the file name, a space and why; a second entry is joined to the first with ",
    // ".
    if (why) missed += (missed.empty() ? "" : ", ") + MatchFileName(photos[k]) + " " + why;
  }
  return missed;
}

// A model file and the point files of its models' dense points.
void AddModelFile(const NViewMatcher& workspace, const std::string& path, std::vector<WrittenFile>* files) {
  // The model file comes first with an empty label; each point file carries "The point file " as
  // its label.
  files->push_back({path, ""});
  bool dense = false;
  // One model with dense patches is enough for a point file to be listed for every model index.
  // Example: three models with patches only in #1 give the model file and the point files for k =
  // 0, 1 and 2.
  for (const NViewMatcher::ModelNV* model : workspace.model_list) dense = dense || !model->patches.empty();
  for (size_t k = 0; dense && k < workspace.model_list.size(); ++k)
    files->push_back({korv_modelio::FormNVMPlyName(path, int(k)), "The point file "});
}

// What a save under the name chosen writes (`path` with ".nvm" appended for
// a model file).
std::vector<WrittenFile> FilesTheSaveWrites(NViewMatcher& workspace, unsigned id, SaveWriter writer,
                                        const std::string& path) {
  std::vector<WrittenFile> files;
  // A PLY save also lists the .aln file AlnPathFor derives from the path, but only when the
  // current model has a transformation to save.
  if (writer == kSavePly) {
    files.push_back({path, ""});
    if (workspace.GetCurrentModel()->model_transform.HasTransformToSave())
      files.push_back({NViewMatcher::ModelTransform::AlnPathFor(path.c_str()), "The transformation file "});
  } else if (writer == kSaveTransform) {
    // A transformation save writes only the .aln file derived from the path, not the path itself.
    files.push_back({NViewMatcher::ModelTransform::AlnPathFor(path.c_str()), ""});
  } else if (writer != kSaveModel || id == 33282 || id == 33200) {
    files.push_back({path, ""});
  } else if (id == 33226 && workspace.model_list.size() != 1) {
    // One file per model and one of the photos outside them.
    std::string base = path;
    // Reached for id 33226 with other than one model; only an ".nvm" ending is cut. Example:
    // "s.nvm" with two models lists s1.nvm, s2.nvm and s-x.nvm.
    if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".nvm") == 0) base.resize(base.size() - 4);
    for (size_t i = 1; i <= workspace.model_list.size(); ++i)
      AddModelFile(workspace, base + std::to_string(i) + ".nvm", &files);
    // Listed even when model_list is empty, in which case it is the only file.
    files.push_back({base + "-x.nvm", ""});
  } else {
    AddModelFile(workspace, path, &files);
  }
  return files;
}

}  // namespace

// Joins entries 0, 1 and 2 of param_external_tools with newlines; ExternalTool offers the result
// as the dialog's default text.
std::string ExternalToolSuggestions() {
  const auto& tools = GlobalConfig::param_external_tools;
  return std::string(tools[0]) + "\n" + tools[1] + "\n" + tools[2];
}

void FileCommands::HandleCommandFile(unsigned id) {
  // While a task thread runs, every command here is turned away with a status message and Act is
  // not called.
  if (!window_.TaskLockFree()) {
    window_.SetStatusbarMSG("Cannot do this while running a task thread", 0);
    return;
  }
  // The interface is refreshed only when Act reports a nonzero result.
  if (Act(id)) window_.NotifyInterfaceUpdate();
}

// mode and single_model are read once before the switch. Every case but 33500 and the default
// returns 1, even when its handler only printed an ERROR.
int FileCommands::Act(unsigned id) {
  const int mode = window_.ViewMode();
  const bool single_model = workspace_.visual_param.single_model != 0;
  switch (id) {
    case 32928:
    case 32939: {
      BasicImage* photo = CurrentPhoto(workspace_);
      if (photo == nullptr) {
        GlobalTasks::GlobalPrintFormated("ERROR: there is no current photo to detect features in\r\n");
        break;
      }
      window_.BusyCursor(1);
      // 32928 asks the current photo for SIFT features and 32939 for MSER features; either way the
      // view then switches to mode 0, has its coordinates reset and is repainted.
      if (id == 32928) photo->SetSIFT();
      else photo->SetMSER();
      window_.SetViewMode(0);
      window_.ResetCoordinate();
      window_.PaintViewUpdate(0);
      window_.BusyCursor(0);
      break;
    }
    case 33021: OnLoadInlierMatch(); break;
    case 33028: OnFileComboPlus(); break;
    // Without CTRL, 33033 starts its task at once; with CTRL, or as 33487, a list file is chosen
    // first and task 33487 starts only if the dialog was not cancelled.
    case 33033:
    case 33487:
      // 33033 with CTRL computes the pairs of a chosen list, as 33487 does.
      if (id == 33033 && !window_.IsCtrlHeld()) {
        window_.StartTask(33033);
      } else if (GetOpenFile("Select a Match-List to Compute", XFileOpen::filter_text)) {
        window_.StartTask(33487);
      }
      break;
    case 33044:
    case 33200:
    case 33223:
    case 33226:
    case 33282: OnSaveNVMatch(id); break;
    case 33045:
    case 33202:
    case 33355: OnLoadNVMatch(id); break;
    case 33047: ClearWorkspace(); break;
    case 33048:
      // In mode 4 with one model shown, photos go with use_selection 1; in modes 0 and 1 with
      // use_selection 0; any other view only prints why nothing was deleted.
      if (mode == 4 && single_model) DeletePhotos(1, 1);
      else if (mode == 0 || mode == 1) DeletePhotos(1, 0);
      else SayNotInThisView("Delete Current Photo", "the photo and thumbnail views");
      break;
    case 33057: OnSaveInlierMatch(); break;
    case 33074: {
      const int shift = window_.IsShiftHeld(), ctrl = window_.IsCtrlHeld();
      // In mode 4 with one model shown, SHIFT sets all_models and CTRL clears use_selection:
      // SHIFT+CTRL gives DeletePhotos(1, 0), no key gives (0, 1). Mode 5 deletes the selected
      // dense points instead.
      if (mode == 4 && single_model) DeletePhotos(shift ? 1 : 0, ctrl ? 0 : 1);
      else if (mode == 5) workspace_.DelectSelectedDensePoints();
      else if (mode == 1) DeletePhotos(1, 0);
      else SayNotInThisView("Delete Selected Camera", "the thumbnail and dense views");
      break;
    }
    case 33166: OnFileAddMultiple(); break;
    case 33167: OnReplaceFeature(); break;
    case 33198: DeleteReconstructed(window_.IsCtrlHeld()); break;
    case 33205:
    case 33207:
      // 33205 and 33207 both switch to mode 4 and repaint first; then 33205 starts its task and
      // 33207 sets animation state 4.
      window_.SetViewMode(4);
      window_.PaintViewUpdate(0);
      if (id == 33205) window_.StartTask(33205);
      else window_.SetAnimationState(4);
      break;
    case 33216:
      // The hint is set before the deletion, which prints its own outcome.
      window_.SetStatusbarMSG("## +CTRL to delete the other models ##", 0);
      DeleteSelectedModel(window_.IsCtrlHeld());
      break;
    case 33225:
      // An empty workspace gets an ERROR instead of a report on nothing.
      if (workspace_.GetValidImageNum() == 0) {
        GlobalTasks::GlobalPrintFormated("ERROR: Model Information: the workspace holds no photos and no model\r\n");
        break;
      }
      workspace_.PrintModelInfoAll(1);
      break;
    case 33237: DeleteAllModels(); break;
    case 33239: OnDiscardInlierMatch(); break;
    case 33299: Calibration(); break;
    case 33471: DenseWorkspace(); break;
    case 33473:
    case 33503:
      // An export needs photos, a chosen name, and a name that SparesThePhotoFiles accepts before
      // the task of the same id starts.
      if (workspace_.GetValidImageNum() == 0)
        GlobalTasks::GlobalPrintFormated("ERROR: no images in the workspace: there are no matches to export\r\n");
      else if (window_.GetSaveFile("Save Matches to a TXT file", XFileOpen::filter_text) &&
               SparesThePhotoFiles(workspace_, window_.FileOpen().file_name))
        window_.StartTask(id);
      break;
    case 33486:
      if (GetOpenFile("Import Feature Matches & Compute F-Matrix", XFileOpen::filter_text)) window_.StartTask(33486);
      break;
    case 33489: ControlPoints(); break;
    // The only case that passes on its handler's result: 0 when the CTRL file dialog is cancelled,
    // so nothing is refreshed.
    case 33500: return GpsTransform();
    case 33536: ExternalTool(); break;
    default:
      // The research commands and unknown ids.
      ReportNoAction(id);
      // Returning 0 keeps HandleCommandFile from refreshing for ids nothing handled.
      return 0;
  }
  return 1;
}

void FileCommands::ClearWorkspace() {
  // Both counts are taken before the reset, which empties what they are counted from; a model
  // counts only when it holds a camera.
  const int photos = workspace_.GetValidImageNum();
  int models = 0;
  for (const NViewMatcher::ModelNV* model : workspace_.model_list) models += model->camera_count() > 0;
  // The reset also drops the shared calibration and the control points, so
  // an empty workspace is cleared too.
  workspace_.ResetNViewMatch();
  window_.PaintViewUpdate(1);
  if (photos == 0 && models == 0)
    GlobalTasks::GlobalPrintFormated(
        "Workspace cleared: it held no photos and no model; its shared calibration and control points are "
        "reset\r\n");
  else
    GlobalTasks::GlobalPrintFormated("Workspace cleared: %d photo(s) and %d model(s) removed\r\n", photos, models);
}

// Shared by 33048 and 33074 for the views where neither deletes anything.
void FileCommands::SayNotInThisView(const char* command, const char* views) {
  GlobalTasks::GlobalPrintFormated(
      "ERROR: %s works in %s, and in the sparse view showing one model (Show Single Model, 33218); this view shows "
      "none of them: nothing was deleted\r\n", command, views);
}

void FileCommands::DeleteReconstructed(bool unreconstructed) {
  window_.SetStatusbarMSG("## +CTRL to delete un-reconstructed photos ##", 0);
  // Counted before and after, so deleted is what the removal took. Example: 10 photos before and 7
  // after print "3 photos in a model deleted".
  const int before = workspace_.GetValidImageNum();
  // CTRL removes what RemoveUnmatchImages takes, described as outside every model; without it
  // RemoveMatchImages runs, described as in a model.
  if (unreconstructed) workspace_.RemoveUnmatchImages();
  else workspace_.RemoveMatchImages();
  const int deleted = before - workspace_.GetValidImageNum();
  const char* which = unreconstructed ? "outside every model" : "in a model";
  if (deleted > 0) {
    GlobalTasks::GlobalPrintFormated("%d %s %s deleted from the workspace\r\n", deleted,
                                     Plural(deleted, "photo", "photos"), which);
  } else {
    GlobalTasks::GlobalPrintFormated("ERROR: Delete Reconstructed%s: no photo is %s; nothing was deleted\r\n",
                                     unreconstructed ? " (+CTRL)" : "", which);
  }
}

void FileCommands::DeleteSelectedModel(bool others) {
  const int current = workspace_.current_model;
  int models = 0, cameras = 0;
  // Counted before DeleteCurrentModel changes model_list: with others every index but current is
  // picked, otherwise only current. The delete call is made whatever the counts; they only choose
  // the message.
  CountModels(workspace_, [&](int k) { return others ? k != current : k == current; }, &models, &cameras);
  workspace_.DeleteCurrentModel(others ? 1 : 0);
  if (models == 0 && others) {
    GlobalTasks::GlobalPrintFormated(
        "ERROR: Delete Selected Model (+CTRL): there is no model but the current one; nothing was deleted\r\n");
  } else if (models == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: Delete Selected Model: the current model #%d is empty; nothing was "
                                     "deleted\r\n", current);
  } else if (others) {
    GlobalTasks::GlobalPrintFormated("%d other %s deleted (%d cameras); model #%d is kept, now model #0\r\n", models,
                                     Plural(models, "model", "models"), cameras, current);
  } else {
    GlobalTasks::GlobalPrintFormated("Model #%d deleted (%d cameras)\r\n", current, cameras);
  }
}

void FileCommands::DeleteAllModels() {
  int models = 0, cameras = 0;
  // Counted before DeleteAllModelNV; models without cameras are left out, so a workspace holding
  // only empty models reports that it holds none.
  CountModels(workspace_, [](int) { return true; }, &models, &cameras);
  workspace_.DeleteAllModelNV();
  if (models == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: Delete All Models: the workspace holds no model; nothing was deleted\r\n");
  } else {
    GlobalTasks::GlobalPrintFormated("%d %s deleted (%d cameras); the photos stay\r\n", models,
                                     Plural(models, "model", "models"), cameras);
  }
}

void FileCommands::Calibration() {
  window_.SetStatusbarMSG("Calibration is disabled if you cancel the input", 0);
  // The dialog offers the current calibration text, or the format template when none is set.
  std::string suggestion = workspace_.calibration_text;
  if (suggestion.empty()) suggestion = "fx cx fy cy r";
  if (window_.GetTextInput("FORMAT: fx cx fy cy [r]", suggestion.c_str())) {
    // k only serves the check; nothing below uses its values.
    float k[5];
    // An empty answer switches the calibration off, as a cancel does.
    if (window_.Argument()[0] && !NViewMatchParam::ReadUsableCalibration(window_.Argument(), k)) {
      // Checked before the task: a value the adjustment cannot take would
      // ruin every camera of the model.
      GlobalTasks::GlobalPrintFormated(
          "ERROR: setk (Set Fixed Calibration): \"%.96s\" is no usable calibration: give fx cx fy cy [r] with fx, "
          "cx, fy and cy above 0 and at most %.0f, and r from -%.0f to %.0f; the calibration stays as it was\r\n",
          window_.Argument(), double(NViewMatchParam::kLargestCalibrationPixels),
          double(NViewMatchParam::kLargestRadialDistortion), double(NViewMatchParam::kLargestRadialDistortion));
      return;
    }
    // Reached with a usable calibration or an empty answer.
    window_.StartTask(33299);
  } else {
    // Read before SetCalibrationString(nullptr) clears it, so the message can tell a switch-off
    // from nothing set.
    const bool was_set = workspace_.fixed_calibration != 0;
    workspace_.SetCalibrationString(nullptr);
    GlobalTasks::GlobalPrintFormated("Set Fixed Calibration: no calibration given; %s\r\n",
                                     was_set ? "the fixed calibration is switched off" : "none is set");
  }
}

void FileCommands::DenseWorkspace() {
  if (workspace_.GetMatchedImageCount() == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: there is no reconstructed camera to run dense reconstruction on\r\n");
    return;
  }
  // The keys held with the command are read before the dialog and, with the filter chosen in it,
  // pick the dense task through DenseTaskChoice.
  const bool ctrl = window_.IsCtrlHeld(), shift = window_.IsShiftHeld();
  // A result of 0 means the dialog was cancelled; any other is the chosen filter, passed on to
  // DenseTaskChoice.
  const int filter = window_.GetSaveFile("Select work space for MVS", XFileOpen::filter_dense_workspace);
  if (filter == 0) return;
  XFileOpen& open = window_.FileOpen();
  // The chosen name is replaced by the one DenseWorkspaceName forms from it; if FileOpen refuses
  // that name, nothing happens.
  if (!open.SetFileName(DenseWorkspaceName(open.file_name).c_str())) return;
  const unsigned task = DenseTaskChoice(filter, ctrl, shift, workspace_.visual_param.single_model != 0);
  InputFiles photos;
  // The workspace's photo files, checked against the model file and point files the export writes.
  photos.AddPhotosOf(workspace_);
  std::vector<WrittenFile> files;
  AddModelFile(workspace_, open.file_name, &files);
  if (!SparesThePhotoFiles(photos, files)) return;
  // The export empties each model's folder in its export folder first.
  const std::string folder = std::string(open.file_name) + (task == 34011 ? ".cmp" : ".cmvs");
  // A photo file inside that folder stops the export before the task starts.
  if (const InputFiles::File* inside = photos.FindInside(folder)) {
    GlobalTasks::GlobalPrintFormated("ERROR: The dense export folder %s holds %s %s of the workspace: nothing was "
                                     "written; name another file\r\n",
                                     folder.c_str(), inside->what.c_str(), inside->name.c_str());
    return;
  }
  window_.StartTask(task);
}

void FileCommands::ExternalTool() {
  // Only the socket case prints; a cancelled dialog returns quietly.
  if (!window_.GetTextInput("Select the external tool to run", ExternalToolSuggestions().c_str())) {
    // Over the socket the line's argument is the tool: without one there
    // is nothing to run, and no dialog showed the choices.
    if (window_.SocketCommandRunning()) {
      const auto& tools = GlobalConfig::param_external_tools;
      GlobalTasks::GlobalPrintFormated(
          "ERROR: Run External Tool (33536) takes the command line to run as its argument, for example one of "
          "nv.ini's tools: \"%s\", \"%s\" or \"%s\"; nothing was run%s\r\n",
          tools[0], tools[1], tools[2],
          workspace_.nvm_path.empty() ? " (a tool whose line holds %s needs the model saved first: 33044 with a path)"
                                      : "");
    }
    return;
  }
  // Copied out at once, since later dialogs may reuse the argument buffer.
  const std::string tool = window_.Argument();
  // A tool line without %s runs at once, as does any line once nvm_path names a saved model; only
  // a %s line with no saved model needs the save below.
  if (tool.find("%s") == std::string::npos || !workspace_.nvm_path.empty()) {
    window_.StartTask(33536);
    return;
  }
  if (window_.SocketCommandRunning()) {
    // The line's one argument answered the tool question; taking it for the
    // model file's name too would save under the tool's words.
    GlobalTasks::GlobalPrintFormated("ERROR: Please save the reconstruction first (33044 with a path)\r\n");
    return;
  }
  GlobalTasks::GlobalPrintFormated("Please save the reconstruction first!\r\n");
  // model_file tells whether the chosen name picks the model writer; another writer leaves no
  // model file for the tool.
  bool cancelled = false, model_file = false;
  // The id of the started save task, or 0 when SaveChosenFile left no task to wait for.
  const uint64_t save = SaveChosenFile(33044, &cancelled, &model_file);
  if (cancelled) {
    GlobalTasks::GlobalPrintFormated("Save cancelled: the external tool was not run\r\n");
  } else if (!model_file) {
    GlobalTasks::GlobalPrintFormated("ERROR: %s is not a model file; the external tool was not run\r\n",
                                     window_.FileOpen().file_name);
  } else if (save == 0) {
    // With no task pending, RunToolOnSavedModel checks nvm_path to tell a recorded model file from
    // a save that wrote none.
    RunToolOnSavedModel(tool);
  } else {
    // The save runs as a task: the tool can only start once it has ended.
    FileCommandWindow& window = window_;
    NViewMatcher& workspace = workspace_;
    // The callback holds the window and workspace by reference and the tool line by value, and
    // builds a FileCommands on them, so it uses nothing of this object.
    window_.WhenTaskEnded(save, [&window, &workspace, tool] {
      FileCommands(window, workspace).RunToolOnSavedModel(tool);
    });
  }
}

void FileCommands::RunToolOnSavedModel(const std::string& tool) {
  // An empty nvm_path after the save means no model file was recorded.
  if (workspace_.nvm_path.empty()) {
    GlobalTasks::GlobalPrintFormated("ERROR: the model file was not written; the external tool was not run\r\n");
    return;
  }
  // Other dialogs may have taken the argument buffer while the save ran.
  window_.SetArgument(tool.c_str());
  // Task 33536 runs the tool line just put back into the argument.
  window_.StartTask(33536);
}

void FileCommands::ControlPoints() {
  // The keys decide the action: SHIFT applies the manual transformation, CTRL without SHIFT
  // clears, and neither enters point picking.
  const bool ctrl = window_.IsCtrlHeld(), shift = window_.IsShiftHeld();
  NViewMatcher::ModelTransform& transform = workspace_.GetCurrentModel()->model_transform;
  if (workspace_.GetValidImageNum() == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: no images in the workspace\r\n");
  } else if (shift) {
    workspace_.ApplyManualTransformation();
  } else if (ctrl) {
    // Counted before the resets so the message tells what was cleared: the control points belong
    // to the workspace, the correspondences to the current model.
    const size_t points = workspace_.transform_data.control_points.size();
    const size_t pairs = transform.correspondences.size();
    const int estimated = transform.state;
    transform.ResetTransformationData();
    workspace_.transform_data.ResetGlobalTransformData();
    // With nothing to clear the resets have still run; only the message differs.
    if (points == 0 && pairs == 0 && estimated == 0) {
      GlobalTasks::GlobalPrintFormated(
          "ERROR: GCP-based Transform (+CTRL): there are no control points or transformation data to clear\r\n");
    } else {
      GlobalTasks::GlobalPrintFormated(
          "Control points cleared: %zu control points, and the %zu correspondences of model #%d\r\n", points,
          pairs, int(workspace_.current_model));
    }
  } else {
    // Point picking is switched on in the single-model view, where CTRL + left click adds or moves
    // a point.
    workspace_.visual_param.single_model = 1;
    workspace_.visual_param.point_pick_mode = 1;
    window_.SetStatusbarMSG("* CTRL + left click to add or modify a point", 0);
    // A transformation in state 2 is printed and evaluated; any other state prints
    // kControlPointHelp instead.
    if (transform.state == 2) {
      transform.PrintTransformation();
      transform.EvaluateTranformation();
    } else {
      PrintLines(kControlPointHelp);
    }
  }
}

int FileCommands::GpsTransform() {
  // The view switches to mode 4 first, even when the file dialog below is later cancelled.
  window_.PaintViewSwitch(4, 0);
  const bool ctrl = window_.IsCtrlHeld(), shift = window_.IsShiftHeld();
  NViewMatcher::ModelNV* model = workspace_.GetCurrentModel();
  // SHIFT applies the transformation and returns without estimating.
  if (shift) {
    model->ManualTransform();
    return 1;
  }
  if (ctrl) {
    // CTRL estimates from a chosen list file; a cancel returns 0, so Act skips the refresh.
    if (!GetOpenFile("<Filename Lat Lng (Alt)> List", XFileOpen::filter_text)) return 0;
    model->ComputeGeoReference(window_.FileOpen().file_name);
  } else {
    // Without CTRL the estimate is given no list file.
    model->ComputeGeoReference(nullptr);
  }
  // The guide follows only an estimate that set ecef_target and left the transformation in state
  // 2.
  if (model->model_transform.ecef_target && model->model_transform.state == 2) PrintLines(kGpsGuide);
  return 1;
}

void FileCommands::LoadNVMatchEXT(const char* path) {
  // A path CheckStartModelPath rejects stops here, before FileOpen is changed.
  if (!CheckStartModelPath(path)) return;
  window_.FileOpen().SetFileName(path);
  window_.StartTask(33045);
  // Command 33037 is posted, not run here, after task 33045 was started.
  window_.PostCommand(33037);
}

void FileCommands::OnLoadNVMatch(unsigned id) {
  // The keys held with the command are read before the dialog: CTRL turns a plain load into 33202,
  // and SHIFT skips pixels.
  const bool shift = window_.IsShiftHeld(), ctrl = window_.IsCtrlHeld();
  window_.SetStatusbarMSG(kSkipPixels, 0);
  if (!GetOpenFile("Open NView Match or Image List", XFileOpen::filter_model_open)) return;
  // CTRL makes 33045 the 33202 load; 33355 hands the chosen file to DeletePhotoNotUsed and starts
  // no task.
  if (ctrl && id == 33045) {
    id = 33202;
  } else if (id == 33355) {
    workspace_.DeletePhotoNotUsed(window_.FileOpen().file_name, 1);
    return;
  }
  const char* path = window_.FileOpen().file_name;
  // Only 33202 turns away folders and empty files here; 33045 passes them to its task.
  if (id == 33202 && (IsFolder(path) || IsEmptyFile(path))) {
    GlobalTasks::GlobalPrintFormated("ERROR: %s is %s; Add NView Match takes a model file or an image list\r\n",
                                     path, IsFolder(path) ? "a folder" : "empty");
    return;
  }
  // SHIFT skips the pixels of this load only; the setting stays as it was.
  const bool skip_pixels = shift && !workspace_.param_less_visualization_data;
  // The flag is set only when it was clear, so a setting already on is never cleared afterwards.
  if (skip_pixels) workspace_.param_less_visualization_data = 1;
  const uint64_t task = window_.StartTask(id);
  if (skip_pixels) {
    NViewMatcher& workspace = workspace_;
    // With a task id of 0 nothing ends later, so the flag is restored now; otherwise it is
    // restored when the task ends, the lambda holding the workspace by reference.
    if (task == 0) workspace.param_less_visualization_data = 0;
    else window_.WhenTaskEnded(task, [&workspace] { workspace.param_less_visualization_data = 0; });
  }
  // 33202 shows mode 1; 33045 switches to view 4 with a full repaint.
  if (id == 33202) {
    window_.SetViewMode(1);
    window_.PaintViewUpdate(0);
  } else {
    window_.ChangeView(4);
    window_.SetViewMode(4);
    window_.PaintViewUpdate(1);
  }
}

// A menu save ignores the task id and needs neither output.
void FileCommands::OnSaveNVMatch(unsigned id) { SaveChosenFile(id, nullptr, nullptr); }

uint64_t FileCommands::SaveChosenFile(unsigned id, bool* cancelled, bool* model_file) {
  const int chosen = window_.GetSaveFile("Save NView Match", XFileOpen::filter_model_save);
  // cancelled and model_file may be null; model_file is set false first so each early return
  // leaves it defined when given.
  if (cancelled) *cancelled = chosen == 0;
  if (model_file) *model_file = false;
  if (!chosen) return 0;
  XFileOpen& open = window_.FileOpen();
  if (IsFolder(open.file_name)) {
    GlobalTasks::GlobalPrintFormated("ERROR: %s is a folder: nothing was saved\r\n", open.file_name);
    return 0;
  }
  // ChooseSaveWriter picks the writer from the name; choice.path is the name the model writer
  // uses, which may differ from the one chosen.
  const SaveChoice choice = ChooseSaveWriter(open.file_name);
  if (model_file) *model_file = choice.writer == kSaveModel;
  // Every file the save would write, not only the name chosen, is checked before anything is
  // written.
  if (!SparesThePhotoFiles(workspace_, FilesTheSaveWrites(workspace_, id, choice.writer, choice.path))) return 0;
  // The direct writers below use the name as chosen and return 0, as no task is left to wait for.
  const char* path = open.file_name;
  switch (choice.writer) {
    case kSavePly: SavePoints(path); return 0;
    case kSaveImageList: SaveImageList(path, id == 33200 || id == 33223); return 0;
    case kSaveCommand: SaveMoveScript(path); return 0;
    case kSaveControlPoints: SaveControlPoints(path); return 0;
    case kSaveBundler: SaveBundlerOut(path); return 0;
    case kSaveTransform: SaveTransform(path); return 0;
    case kSaveModel: break;
  }
  // From here the model writer uses choice.path; a name FileOpen refuses stops the save.
  if (!open.SetFileName(choice.path.c_str())) return 0;
  if (id == 33282) {
    // 33282 saves the current pair as a model, and only when CurrentPairOrSay finds one.
    if (CurrentPairOrSay(workspace_, "save as a model", open.file_name)) workspace_.SaveTwoViewMatch(open.file_name);
    return 0;
  }
  if (id == 33200) {
    // 33200 writes at once through SaveNVMatch with 2 and starts no task.
    workspace_.SaveNVMatch(open.file_name, 2);
    return 0;
  }
  // Said now rather than by the task, which has nothing to do.
  const int mode = id == 33044 || (id == 33226 && workspace_.model_list.size() != 1) ? 0 : 1;
  if (!workspace_.CheckNVMSave(open.file_name, mode)) return 0;
  // The started task's id is returned so ExternalTool can wait for it.
  return window_.StartTask(id);
}

// A writer asked for a file of nothing writes none: an earlier file of that
// name stays as it was, and the ERROR line says why.
void FileCommands::SavePoints(const char* path) {
  NViewMatcher::ModelNV* model = workspace_.GetCurrentModel();
  // A count of 0 from GetValidPointCount(2) stops the save before SavePLY is called.
  if (model->GetValidPointCount(2) == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: the current model has no points to save; %s was not written\r\n", path);
    return;
  }
  model->SavePLY(path, 0, 0);
}

void FileCommands::SaveMoveScript(const char* path) {
  if (workspace_.GetValidImageNum() == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: the workspace has no photo to save; %s was not written\r\n", path);
    return;
  }
  workspace_.SaveTemporaryCommand(path);
}

// The writers of these kinds say nothing themselves when there is nothing
// to write, or (image lists, Bundler) when they wrote the file: the user
// who asked for it hears. A file that cannot be written is reported by the
// whole-file writer.
void FileCommands::SaveImageList(const char* path, int current_model_only) {
  // current_model_only comes from ids 33200 and 33223; a track_count of 0 or 1 counts as nothing
  // to save.
  if (current_model_only && workspace_.GetCurrentModel()->track_count <= 1) {
    GlobalTasks::GlobalPrintFormated("ERROR: the current model has nothing to save; %s was not written\r\n", path);
    return;
  }
  // The whole-workspace list needs at least one valid photo.
  if (!current_model_only && workspace_.GetValidImageNum() == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: the workspace has no photo to save; %s was not written\r\n", path);
    return;
  }
  if (workspace_.SaveImageList(path, current_model_only)) {
    GlobalTasks::GlobalPrintFormated("Save %s ... done\r\n", path);
  }
}

void FileCommands::SaveControlPoints(const char* path) {
  // Only a non-empty list of control points is handed to the writer.
  if (workspace_.transform_data.control_points.empty()) {
    GlobalTasks::GlobalPrintFormated("ERROR: there are no control points to save; %s was not written\r\n", path);
    return;
  }
  if (workspace_.SaveControlPoints(path)) GlobalTasks::GlobalPrintFormated("Save %s ... done\r\n", path);
}

void FileCommands::SaveBundlerOut(const char* path) {
  // Same threshold as the image list: a track_count of 0 or 1 writes nothing.
  if (workspace_.GetCurrentModel()->track_count <= 1) {
    GlobalTasks::GlobalPrintFormated("ERROR: the current model has nothing to save; %s was not written\r\n", path);
    return;
  }
  if (workspace_.SaveBundlerOut(path)) GlobalTasks::GlobalPrintFormated("Save %s ... done\r\n", path);
}

void FileCommands::SaveTransform(const char* path) {
  NViewMatcher::ModelTransform& transform = workspace_.GetCurrentModel()->model_transform;
  // The same HasTransformToSave test decides whether FilesTheSaveWrites lists the .aln file for a
  // PLY save.
  if (!transform.HasTransformToSave()) {
    GlobalTasks::GlobalPrintFormated(
        "ERROR: the current model has no transformation to save; %s was not written\r\n", path);
    return;
  }
  transform.SaveTransformAsALN(path);
}

void FileCommands::DeletePhotos(int all_models, int use_selection) {
  // The status bar text is formed from the number DeleteSelectedPhoto reports removed and from
  // all_models.
  const int removed = workspace_.DeleteSelectedPhoto(all_models, use_selection);
  window_.SetStatusbarMSG(DeletedPhotosStatus(removed, all_models).c_str(), 0);
}

void FileCommands::OnFileAddMultiple() {
  window_.SetStatusbarMSG(kSkipPixels, 0);
  // The dialog allows several files; when one file is chosen file_list stays empty and the name is
  // in file_name.
  if (!window_.GetOpenFilePreview("Select Multiple Images or a Single List File", XFileOpen::filter_image_list, 1, 1)) {
    return;
  }
  XFileOpen& open = window_.FileOpen();
  std::vector<std::string>& list = open.file_list;
  // Only a single chosen name that IsImageListName accepts is read as a list of photos.
  const bool from_list = list.empty() && IsImageListName(open.file_name);
  if (list.empty()) {
    if (from_list) {
      // Copied into a writable buffer of kPathMax bytes for GetPhotoList; snprintf cuts a longer
      // name instead of overrunning.
      char path[GlobalUtil::kPathMax];
      snprintf(path, sizeof(path), "%s", open.file_name);
      GlobalUtil::GetPhotoList(path, list);
      if (!ListGivesAPhoto(path, list)) return;
    } else {
      // A single photo becomes a one-entry list so the steps below treat both cases alike.
      list.push_back(open.file_name);
    }
  }
  const size_t chosen = list.size();
  // The folders a list names are told in order with its other photos.
  if (!from_list) DropFolders(list);
  // When DropFolders leaves nothing of a non-empty choice, no task starts.
  if (chosen > 0 && list.empty()) return;
  if (!list.empty()) {
    char folder[GlobalUtil::kPathMax];
    snprintf(folder, sizeof(folder), "%s", list[0].c_str());
    GlobalUtil::GetFolderPath(folder);
    // The working directory becomes the folder of the first photo; failing to enter it is only
    // logged and the task still starts.
    if (folder[0] && chdir(folder) != 0) GlobalTasks::GlobalPrintFormated("ERROR: Unable to enter the folder %s\r\n", folder);
    // Mode 0 gives way to mode 1; other views stay as they are.
    if (window_.ViewMode() == 0) {
      window_.SetViewMode(1);
      window_.PaintViewUpdate(0);
    }
  } else {
    if (window_.ViewMode() != 1) window_.SetViewMode(0);
    window_.PaintViewUpdate(0);
  }
  // The log window is shown for more than one photo.
  if (list.size() > 1) window_.ShowLogWindow(0);
  window_.StartTask(33166);
}

void FileCommands::OnFileComboPlus() {
  if (!window_.GetOpenFilePreview("Select Image/Feature File", XFileOpen::filter_image, 1, 0)) return;
  XFileOpen& open = window_.FileOpen();
  const std::string chosen = open.file_name;
  const char* name = GlobalUtil::GetFileName(chosen.c_str());
  // The search for the last dot starts after a leading dot and stays inside the file name, so
  // ".sift" has no extension and a dot in a folder name is never taken.
  const char* dot_in_name = strrchr(name + (name[0] == '.'), '.');
  // name points into chosen's buffer, so the difference is the dot's index in the full path, as
  // WithExtension needs.
  const size_t dot = dot_in_name ? size_t(dot_in_name - chosen.c_str()) : std::string::npos;
  std::string photo, feature;
  // A feature file was chosen: its photo is guessed with .jpg, "/d/b.sift" giving "/d/b.jpg", and
  // asked for only when that file is missing; a cancel there ends the command.
  if (dot_in_name && IsFeatureExtension(dot_in_name + 1)) {
    feature = chosen;
    photo = WithExtension(chosen, dot, "jpg");
    if (!GlobalUtil::GetFileExistence(photo.c_str())) {
      if (!window_.GetOpenFilePreview("Select the Image File", XFileOpen::filter_image, 1, 0)) return;
      photo = open.file_name;
    }
  } else {
    // A photo was chosen: its feature file is guessed with .sift, "/d/b.png" giving "/d/b.sift"; a
    // name with no extension always gets the dialog.
    photo = chosen;
    feature = WithExtension(chosen, dot, "sift");
    if (dot_in_name == nullptr || !GlobalUtil::GetFileExistence(feature.c_str())) {
      // A cancelled dialog leaves the guess.
      open.SetFileName(feature.c_str());
      // The dialog's result is not checked; file_name then holds the guess or the file picked.
      GetOpenFile("Select the Feature File", XFileOpen::filter_feature);
      feature = open.file_name;
    }
  }
  window_.BusyCursor(1);
  // A photo already in the workspace is not added again, and nothing is said.
  if (workspace_.FindImageByPath(photo.c_str()) == -1) {
    workspace_.AddNewImage(photo.c_str(), feature.c_str(), 0);
    window_.SetViewMode(0);
    window_.PaintViewUpdate(0);
  }
  window_.BusyCursor(0);
}

void FileCommands::OnReplaceFeature() {
  BasicImage* photo = CurrentPhoto(workspace_);
  // A title beginning with '*' is treated as no photo.
  if (photo == nullptr || photo->title[0] == '*') {
    GlobalTasks::GlobalPrintFormated("ERROR: there is no current photo to load features into\r\n");
    return;
  }
  if (!GetOpenFile("Select the Feature File", XFileOpen::filter_feature)) return;
  const char* path = window_.FileOpen().file_name;
  // Checked here so a folder or missing path leaves the current features alone.
  if (IsFolder(path) || !GlobalUtil::GetFileExistence(path)) {
    GlobalTasks::GlobalPrintFormated("ERROR: %s is %s: the features stay as they were\r\n", path,
                                     IsFolder(path) ? "a folder" : "missing");
    return;
  }
  window_.BusyCursor(1);
  if (!photo->ReadSIFTB(path))
    GlobalTasks::GlobalPrintFormated("ERROR: %s could not be read as a feature file\r\n", path);
  else
    GlobalTasks::GlobalPrintFormated("Load Feature File: %d features of %s read from %s\r\n", photo->count,
                                     photo->title, path);
  // The view is reset and repainted after either outcome of the read.
  window_.SetViewMode(0);
  window_.ResetCoordinate();
  window_.PaintViewUpdate(0);
  window_.BusyCursor(0);
}

void FileCommands::OnLoadInlierMatch() {
  BasicImage* photo = CurrentPhoto(workspace_);
  if (photo == nullptr) {
    GlobalTasks::GlobalPrintFormated("ERROR: there is no current photo pair to load matches for\r\n");
    return;
  }
  // The photo and the pair are checked apart: the photo picks the match file, the pair receives
  // the matches.
  TwoViewMatcher* pair = CurrentPairOrSay(workspace_, "load matches for");
  if (pair == nullptr) return;
  const std::string name = MatchFileName(photo);
  // Read from the file of neither photo, the pair would only lose its result.
  if (photo != pair->image1 && photo != pair->image2) {
    GlobalTasks::GlobalPrintFormated("ERROR: the current photo %s is not in the current pair (%s, %s): its match "
                                     "file holds no record of the pair; nothing was loaded\r\n",
                                     photo->title, pair->image1->title, pair->image2->title);
    return;
  }
  // The current photo's own match file is read, the one MatchFileName names in the messages.
  MatchFile file(photo->GetMatchFilePath().c_str(), 0);
  if (!file.is_open()) {
    GlobalTasks::GlobalPrintFormated("ERROR: cannot open %s: nothing was loaded\r\n", name.c_str());
    return;
  }
  pair->LoadDefaultIMatch(&file);
  // NM above 0 after the load means a record was found; NF is shown with a negative value taken as
  // 0.
  if (pair->NM > 0) {
    GlobalTasks::GlobalPrintFormated("Load Inlier Match: %d inliers of %s and %s (of %d matches) loaded from %s\r\n",
                                     std::max(pair->NF, 0), pair->image1->title, pair->image2->title, pair->NM,
                                     name.c_str());
  } else {
    GlobalTasks::GlobalPrintFormated("ERROR: %s holds no usable record of %s and %s: no matches were loaded, and "
                                     "the pair holds none now\r\n",
                                     name.c_str(), pair->image1->title, pair->image2->title);
  }
}

void FileCommands::OnSaveInlierMatch() {
  TwoViewMatcher* pair = CurrentPairOrSay(workspace_, "save matches of");
  if (pair == nullptr) return;
  // Written with 0, then both match files are read back so the message reports what they hold.
  pair->SaveDefaultIMatch(0);
  SayInlierWrite(*pair, "Save Inlier Match", "saved to");
}

void FileCommands::OnDiscardInlierMatch() {
  TwoViewMatcher* pair = CurrentPairOrSay(workspace_, "discard matches of");
  if (pair == nullptr) return;
  // Taken before DiscardMatch; the NF left afterwards is what SayInlierWrite looks for in the
  // files.
  const int had = std::max(pair->NF, 0);
  pair->DiscardMatch();
  GlobalTasks::GlobalPrintFormated("Discard Inlier Match: the %d inliers of %s and %s are discarded\r\n", had,
                                   pair->image1->title, pair->image2->title);
  SayInlierWrite(*pair, "Discard Inlier Match", "written to");
}

void FileCommands::SayInlierWrite(TwoViewMatcher& pair, const char* command, const char* done) {
  // The saver may hold the write; what the files hold is what is said.
  TwoViewMatcher::FinishSavingResults();
  // Empty when both match files hold the pair with its inlier count.
  const std::string missed = FilesWithoutTheWrite(pair);
  if (missed.empty()) {
    GlobalTasks::GlobalPrintFormated("%s: %d inliers of %s and %s %s %s and %s\r\n", command, std::max(pair.NF, 0),
                                     pair.image1->title, pair.image2->title, done, MatchFileName(pair.image1).c_str(),
                                     MatchFileName(pair.image2).c_str());
  } else {
    // The hint to match the pair first is added only when a file lacks the record, not when a file
    // cannot be opened or holds another count.
    const bool unmatched = missed.find("holds no record") != std::string::npos;
    GlobalTasks::GlobalPrintFormated("ERROR: %s: %s%s\r\n", command, missed.c_str(),
                                     unmatched ? " (match the pair first: Feature Match, 33018)" : "");
  }
}

void FileCommands::OnFile3DModel() {
  if (!GetOpenFile("Open a Depth Model configuration file", XFileOpen::filter_depth_model)) return;
  // Task 33085 starts once a depth model configuration file is chosen, and the view then switches
  // to mode 7.
  window_.StartTask(33085);
  window_.SetViewMode(7);
  window_.PaintViewUpdate(0);
}
