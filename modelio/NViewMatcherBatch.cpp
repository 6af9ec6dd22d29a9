// The sfm batch pipeline: loading, features and matching, reconstruction,
// saving, the dense stage and control points, in a fixed order, each stage
// switched by the run's options. The stages are other operations of the
// workspace; this file only sequences them.
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/LibZerkSolver.h"
#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/UnwrittenFiles.h"
#include "matching/TwoViewMatcher.h"
#include "modelio/BatchOptions.h"
#include "modelio/InputFiles.h"
#include "modelio/ModelFileText.h"

namespace {

void FlushStreams() { fflush(nullptr); }

// One character from standard input, or a user break, whichever comes
// first: Ctrl+C must not wait for a key.
void WaitForKeyOrBreak() {
  pollfd in = {STDIN_FILENO, POLLIN, 0};
  while (!GlobalTasks::__TerminateFlag) {
    const int ready = poll(&in, 1, 100);
    if (ready > 0) {
      getchar();
      return;
    }
    if (ready < 0 && errno != EINTR) return;
  }
}

// Back to the start-up folder, so that relative names count from there.
void ReturnToStartFolder() {
  if (GlobalUtil::szStartPath[0] && chdir(GlobalUtil::szStartPath) != 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: Unable to return to the folder %s\r\n", GlobalUtil::szStartPath);
  }
}

// The name joined to the working directory unless it is absolute; the
// text is kept as it is otherwise (a folder keeps its trailing separator).
std::string AbsoluteName(const char* name) {
  if (name == nullptr || name[0] == 0 || name[0] == '/') return name ? name : "";
  char cwd[GlobalUtil::kPathMax];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return name;
  return std::string(cwd) + "/" + name;
}

// Why a list the run needs cannot be read ("" when it can): a folder opens
// as a file but reads as nothing, and an empty list names nothing.
std::string WhyUnreadable(const std::string& path) { return GlobalUtil::WhyUnreadable(path.c_str()); }

int AnyModelReconstructed(const std::vector<NViewMatcher::ModelNV*>& models) {
  for (const NViewMatcher::ModelNV* model : models) {
    if (model->HoldsSavedModel()) return 1;
  }
  return 0;
}

// A run never leaves its output poorer than it found it: while the workspace
// holds no model, nothing is written, a file already at the output stays as
// it is, and only whether it could be written is checked. 0 when the output
// cannot be written. `kept` says what happened to a file left as it is,
// `absent` that none was written ("%s" the name in both).
int SaveOutput(NViewMatcher& workspace, const std::string& path, const char* kept, const char* absent,
               bool write_models = true) {
  if (write_models && AnyModelReconstructed(workspace.model_list)) return workspace.SaveNVMatch(path.c_str(), 0);
  if (!GlobalUtil::CanWriteWholeFile(path.c_str())) return 0;
  struct stat st;
  GlobalTasks::GlobalPrintFormated(stat(path.c_str(), &st) == 0 ? kept : absent, path.c_str());
  return 1;
}

// "+skipsfm" keeps nothing but the feature and match files: a run that
// could not write some of them failed. `before` is the count at its start.
int SkippedWithEveryFileWritten(int before) {
  const int unwritten = unwritten_files::CacheFiles() - before;
  if (unwritten == 0) return 1;
  GlobalTasks::GlobalPrintFormated("ERROR: %d feature or match file writes failed (see above); they are all that "
                                   "+skipsfm keeps\r\n",
                                   unwritten);
  return 0;
}

// The stage a run goes on with once its input is loaded.
const char* StageAfterLoading(const BatchOptions& o) {
  if (o.load_only) return "dense stage";
  switch (o.one_shot) {
    case BatchOptions::kOneShotNone:
      break;
    case BatchOptions::kExportP:
    case BatchOptions::kExportF:
      return "match export";
    case BatchOptions::kCom:
      return "component listing";
    default:
      return "match statistics";
  }
  return o.matching == BatchOptions::kMatchNone ? "reconstruction" : "matching";
}

// Said when the model file could not be written before the reconstruction.
void SayModelFileUnwritable() {
  GlobalTasks::GlobalPrintFormated(
      "ERROR: The model file cannot be written: the run stops here; the feature and match files are kept\r\n");
}

// Whether any photo's file or feature file can be read; `named` counts the
// photos looked at (virtual photos name no file).
int AnyPhotoReadable(const std::vector<BasicImage*>& photos, int* named) {
  *named = 0;
  std::vector<char> name(BasicImage::kPathMax + 16), features(BasicImage::kPathMax + 16);
  for (BasicImage* photo : photos) {
    if (NViewMatcher::IsSlotFree(photo) || photo->title[0] == '*' || !photo->GetFullPhotoPath(name.data())) continue;
    ++*named;
    if (access(name.data(), R_OK) == 0 ||
        (photo->FillSiftPath(name.data(), features.data()) && access(features.data(), R_OK) == 0))
      return 1;
  }
  return 0;
}

// The cameras of the models a save writes.
int CamerasInModels(const std::vector<NViewMatcher::ModelNV*>& models) {
  int cameras = 0;
  for (const NViewMatcher::ModelNV* model : models) {
    if (model->HoldsSavedModel()) cameras += model->camera_count();
  }
  return cameras;
}

// Whether the run reaches its control-point stage: after a load only, or
// after the matching and reconstruction of a run that does both.
bool RunsControlPointStage(const BatchOptions& o) {
  return o.gcp && (o.load_only || (o.one_shot == BatchOptions::kOneShotNone && !o.skip_sfm));
}

// Every file the run reads that a name the user gives may lead to: the
// input, the lists and files of its options, and each photo with its
// feature and match files.
InputFiles FilesTheRunReads(NViewMatcher& ws, const BatchOptions& o) {
  InputFiles files;
  if (o.input_kind != BatchOptions::kInputFolder) {
    const char* ext = GlobalUtil::GetFileEXT(o.input.c_str());
    const auto is = [ext](const char* e) { return ext != nullptr && strcasecmp(ext, e) == 0; };
    files.Add(o.input, o.input_kind == BatchOptions::kInputModel ? "the model input"
                       : is("txt")                               ? "the image list"
                       : is("out")                               ? "the Bundler file"
                                                                 : "the input");
    if (is("out")) files.Add(o.input_folder + "list.txt", "the photo list");
  }
  if (o.input_kind == BatchOptions::kInputModel && o.resume) files.Add(o.resume_list, "the image list");
  // The lists of the matching and the control points, where those stages run.
  const bool matches = !o.load_only && o.one_shot == BatchOptions::kOneShotNone;
  if (matches && o.matching == BatchOptions::kMatchImport) files.Add(o.user_data, "the match file to import");
  if (matches && o.matching == BatchOptions::kMatchPairList) files.Add(o.user_data, "the pair list");
  if (RunsControlPointStage(o)) files.Add(o.gcp_file, "the control-point file");
  files.AddPhotosOf(ws);
  return files;
}

// An output that is a file the run reads would lose it: the run is refused
// before its work. The model file may be the model input, which a run
// without an output name overwrites. 1 when no output is an input.
int OutputsSpareTheInputs(NViewMatcher& ws, const BatchOptions& o) {
  const InputFiles inputs = FilesTheRunReads(ws, o);
  const bool model_input = o.input_kind == BatchOptions::kInputModel;
  const auto refuse = [&](const std::string& written, const char* as, bool model_file) {
    if (model_file && model_input && SameFile(written, o.input)) return false;
    return inputs.Refuse(written, as, "this run", "name another output") != 0;
  };
  const int exports = o.one_shot == BatchOptions::kExportP || o.one_shot == BatchOptions::kExportF ||
                      o.one_shot == BatchOptions::kCom;
  if (!o.load_only && o.one_shot != BatchOptions::kOneShotNone)
    return exports && refuse(o.output, "The output ", false) ? 0 : 1;
  if (o.skip_sfm && !o.load_only) return 1;
  // The model file, and the point files written beside it for the models
  // that hold dense points: those of the dense stage or of the input.
  if (refuse(o.output_model, o.output.empty() ? "The model file " : "The output ", true)) return 0;
  bool dense_points = o.dense == BatchOptions::kDensePMVS;
  for (const NViewMatcher::ModelNV* model : ws.model_list) dense_points = dense_points || !model->patches.empty();
  for (int k = 0; dense_points && k < ws.image_count() + static_cast<int>(ws.model_list.size()); ++k) {
    if (refuse(korv_modelio::FormNVMPlyName(o.output_model, k), "The point file ", false)) return 0;
  }
  // An export clears the model's folder in the export root before it writes.
  if (o.dense == BatchOptions::kDenseNone || o.skip_export) return 1;
  const std::string named = o.output_model + (o.dense == BatchOptions::kDenseCMP ? ".cmp" : ".cmvs");
  const InputFiles::File* inside = inputs.FindInside(named);
  if (inside == nullptr) return 1;
  GlobalTasks::GlobalPrintFormated("ERROR: The dense export folder %s of the output holds %s %s of this run: name "
                                   "another output\r\n",
                                   named.c_str(), inside->what.c_str(), inside->name.c_str());
  return 0;
}

}  // namespace

int NViewMatcher::ExcecuteSFM(const char* options, const char* input, const char* output, const char* user_data) {
  // The run changes the working directory; names count from where the
  // caller stands now.
  const std::string word = options ? options : "";
  const int list_option = word.find("+import") != std::string::npos || word.find("+pairs") != std::string::npos;
  const std::string data = user_data ? user_data : "";
  BatchOptions parsed;
  ParseBatchOptions(options, AbsoluteName(input).c_str(), AbsoluteName(output).c_str(),
                    list_option && data[0] != '@' ? AbsoluteName(user_data).c_str() : data.c_str(), &parsed);
  return ExcecuteSFM(parsed);
}

int NViewMatcher::ExcecuteSFM(const BatchOptions& o) {
  if (o.input_kind == BatchOptions::kInputEmpty) return 0;
  for (const std::string& warning : o.warnings) GlobalTasks::GlobalPrintSTR(warning.c_str());
  // The list and export options need a file to write to.
  if (!CheckBatchOptions(o)) return 0;
  const int unwritten_before = unwritten_files::CacheFiles();
  const char* input = o.input.c_str();
  const int model_input = o.input_kind == BatchOptions::kInputModel;

  // 1. Switches of the whole run.
  if (o.preemptive) {
    GlobalTasks::GlobalPrintFormated("Using preemptive matching\r\n");
    use_preemptive_matching = 1;
  }
  if (o.statistics) print_bundle_statistics = 1;
  // Without blocks the photos must come with their match records, or the
  // run reconstructs from none of the matches on disk.
  const int blocked = o.block && param_match_block_size > 0;
  if (o.block && !blocked) {
    GlobalTasks::GlobalPrintFormated(
        "WARNING: +block: param_match_block_size is 0, which turns blocked matching off; all missing matches "
        "are computed at once\r\n");
  }
  if (blocked) match_records_off = 1;

  // 2. The input.
  if (o.input_kind == BatchOptions::kInputFolder) {
    GlobalTasks::GlobalPrintFormated("Searching images in the specified folder\r\n");
    // The folder is listed through the working directory; without it the
    // run must not list whatever folder it happens to be in.
    if (chdir(input) == 0)
      AddPhotoPath(0);
    else
      GlobalTasks::GlobalPrintFormated("ERROR: Unable to enter the folder %s\r\n", input);
    FlushStreams();
  } else {
    if (model_input && o.load_nvm) match_records_off = 1;
    AddNVMatch(input);
    FlushStreams();
    // Saving over a damaged input would lose what could not be read of it.
    if (model_input && last_file_damaged && o.output_model == o.input) {
      GlobalTasks::GlobalPrintFormated("ERROR: %s is damaged and is not overwritten: name an output file\r\n", input);
      return 0;
    }
  }
  // A run that saves over its model input holds the user's only copy of it:
  // what a stopped run made replaces it only when it is no smaller.
  const bool in_place = model_input && SameFile(o.input, o.output_model);
  int input_cameras = CamerasInModels(model_list);
  // A stop while the model loads leaves its image list unread.
  if (model_input && o.resume && !GlobalTasks::__TerminateFlag) {
    ReturnToStartFolder();
    GlobalTasks::GlobalPrintFormated("Look for additional images in \r\n%s\r\n", o.resume_list.c_str());
    const std::string why = WhyUnreadable(o.resume_list);
    if (!why.empty())
      GlobalTasks::GlobalPrintFormated("WARNING: image list %s not found or not readable (%s), no images added\r\n",
                                       o.resume_list.c_str(), why.c_str());
    else
      AddNVMatch(o.resume_list.c_str());
    FlushStreams();
  }

  // Stopped while the input loaded: no later stage starts, and the file at
  // the output stays as it was.
  if (GlobalTasks::StoppedBefore(StageAfterLoading(o))) return 0;

  // 3. Nothing to work on.
  if (GetValidImageNum() == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: No images are loaded\r\n");
    if (o.input_kind == BatchOptions::kInputFolder) {
      GlobalTasks::GlobalPrintFormated("NOTE: the photos of a folder are its .jpg files, the extension in any letter "
                                       "case (.JPG too, but not .jpeg)\r\n");
    } else if (!model_input) {
      GlobalTasks::GlobalPrintFormated("NOTE: photo names end in .jpg, .pgm, .ppm, .bmp or .gif, in any letter case; "
                                       "any other name gets .jpg appended\r\n");
    }
    return 0;
  }
  // Photos named but none there: matching, reconstruction and the dense
  // stage would all work on nothing.
  int named = 0;
  if (!AnyPhotoReadable(image_list, &named) && named > 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: None of the %d photos of %s can be read: no photo to work on\r\n", named,
                                     input);
    return 0;
  }

  // 4. The model file; relative names count from the start-up folder.
  const std::string& model_file = o.output_model;
  ReturnToStartFolder();
  if (o.load_nvm && !o.load_only) {
    GlobalTasks::GlobalPrintFormated("+loadnvm can be used only when the input is an NVM file\r\n");
    return 0;
  }
  if (!OutputsSpareTheInputs(*this, o)) return 0;
  // The control points are read and checked before the work and before any
  // save: a file that can transform no model fails the run with the output
  // as it was. The stage applies what was read here.
  const bool gcp_stage = RunsControlPointStage(o);
  const bool gcp_there = gcp_stage && GlobalUtil::GetFileExistence(o.gcp_file.c_str());
  std::vector<std::string> gcp_lines;
  if (gcp_there && (!ReadControlPointFile(o.gcp_file.c_str(), gcp_lines) ||
                    !CheckControlPointLines(o.gcp_file.c_str(), gcp_lines))) {
    if (GlobalTasks::__TerminateFlag) return 0;
    GlobalTasks::GlobalPrintFormated("ERROR: +gcp: %s cannot be used; the run stops before its work and saves "
                                     "nothing\r\n",
                                     o.gcp_file.c_str());
    return 0;
  }
  int ok = 1;
  int no_model = 0;
  if (!o.load_only) {
    // Options that act on models only: say so rather than run without them.
    if (!model_input) {
      if (o.resume) GlobalTasks::GlobalPrintFormated("WARNING: +resume acts on an NVM input only; it is ignored\r\n");
      if (o.add) GlobalTasks::GlobalPrintFormated("WARNING: +add acts on an NVM input only; it is ignored\r\n");
    }
    int cameras_in_models = 0;
    for (const ModelNV* model : model_list) cameras_in_models += model->camera_count();
    if (o.merge && cameras_in_models == 0)
      GlobalTasks::GlobalPrintFormated("WARNING: +merge: the input holds no model to merge; it is ignored\r\n");
    if (o.merge && o.sparse != BatchOptions::kSparseFull)
      GlobalTasks::GlobalPrintFormated("WARNING: +merge is ignored with +resume or +add\r\n");
    if (o.fixcam && o.sparse == BatchOptions::kSparseFull)
      GlobalTasks::GlobalPrintFormated("WARNING: +fixcam acts with +resume or +add on an NVM input only; it is "
                                       "ignored\r\n");

    // 5. Options that run alone.
    const char* out = o.output.c_str();
    switch (o.one_shot) {
      case BatchOptions::kUpdateP: {
        GlobalTasks::GlobalPrintFormated("Look for update lists\r\n");
        std::vector<int> first, second;
        GetMissingMatchList(first, second, 2);
        if (!first.empty()) GlobalTasks::GlobalPrintFormated("%d, %d\n", first[0], second[0]);
        GlobalTasks::GlobalPrintFormated("Hit keyboard to continue ...\n");
        // Written out before the wait, also into a pipe.
        FlushStreams();
        WaitForKeyOrBreak();
        if (GlobalTasks::__TerminateFlag) return 0;
        ComputeMissingMatch(nullptr, 2);
        GlobalTasks::GlobalPrintFormated("Experimental matching..\n");
        ExperimentMatch();
        return 1;
      }
      case BatchOptions::kExportP:
      case BatchOptions::kExportF: {
        const int putative = o.one_shot == BatchOptions::kExportP;
        GlobalTasks::GlobalPrintFormated(putative ? "Export putative feature matches\n" : "Export F-matrix matches\n");
        const int photos = ExportPairwiseMatches(out, putative);
        if (photos == 1) GlobalTasks::GlobalPrintFormated("ERROR: Only one photo is loaded: nothing to export\r\n");
        return photos >= 2;
      }
      case BatchOptions::kExp:
        GlobalTasks::GlobalPrintFormated("\nstats 1\n");
        PrintSomeStatistics(1);
        GlobalTasks::GlobalPrintFormated("\nstats 2\n");
        PrintSomeStatistics(2);
        GlobalTasks::GlobalPrintFormated("\nexperiments\n");
        ExperimentMatch();
        return 1;
      case BatchOptions::kCom: {
        GlobalTasks::GlobalPrintFormated("Getting the connected components\r\n");
        std::vector<int> mask, sizes;
        GetCutMaskGreedy(mask, sizes);
        GlobalTasks::GlobalPrintFormated("%d images in the largest component\r\n", sizes.empty() ? 0 : sizes[0]);
        std::vector<std::string> lines;
        for (size_t k = 0; k < mask.size() && k < image_list.size(); ++k) {
          if (mask[k] != 0) continue;
          const BasicImage* photo = image_list[k];
          lines.push_back(std::string(photo->path) + "." + (photo->extension ? photo->extension : ""));
        }
        if (!GlobalUtil::SaveStringList(out, lines)) {
          GlobalTasks::GlobalPrintFormated("ERROR: Unable to write %s\r\n", out);
          return 0;
        }
        return 1;
      }
      case BatchOptions::kPTest: {
        GlobalTasks::GlobalPrintFormated("Test priority matching\r\n");
        use_preemptive_matching = 1;
        // Preemption for any number of photos.
        param_preemptive_switch = 0;
        std::vector<int> first, second;
        GetMissingMatchList(first, second, 1);
        return 1;
      }
      case BatchOptions::kOneShotNone:
        break;
    }

    // 6. Matching.
    const char* user_data = o.user_data.c_str();
    int matched = 0;
    const int unwritten_before_matching = unwritten_files::CacheFiles();
    switch (o.block && !blocked ? BatchOptions::kMatchAll : o.matching) {
      case BatchOptions::kMatchBlock: {
        std::vector<std::string> paths;
        GetPhotoFileList(paths);
        GlobalTasks::GlobalPrintFormated("SKIP %d matching blocks\r\n", o.block_skip);
        ComputeBlockedMatch(paths, 0, o.block_skip);
        if (o.skip_sfm) return SkippedWithEveryFileWritten(unwritten_before);
        // The blocks keep no matches: the reconstruction reads them all back
        // from the files, and would be made of what could be written.
        if (const int failed = unwritten_files::CacheFiles() - unwritten_before_matching) {
          GlobalTasks::GlobalPrintFormated("ERROR: %d feature or match file writes failed (see above): +block reads "
                                           "its matches back from those files, so the run stops here; %s is kept as "
                                           "it was\r\n",
                                           failed, model_file.c_str());
          return 0;
        }
        // Loading every photo again is of use only to the reconstruction.
        if (GlobalTasks::StoppedBefore("reconstruction")) return 0;
        AddMultiplePhoto(paths, 0);
        break;
      }
      case BatchOptions::kMatchImport:
        GlobalTasks::GlobalPrintFormated("Load user-specified feature matches %s\r\n", user_data);
        // Going on would reconstruct from whatever earlier runs matched and
        // save over the output as if the matches had been imported.
        if (const std::string why = WhyUnreadable(user_data); !why.empty()) {
          GlobalTasks::GlobalPrintFormated("ERROR: Unable to read the feature matches %s (%s): the run stops\r\n",
                                           user_data, why.c_str());
          return 0;
        }
        // Nothing imported is as good as an unreadable file.
        if (ImportPairwisePMatch(user_data) == 0) {
          GlobalTasks::GlobalPrintFormated("ERROR: No feature matches were imported from %s: the run stops\r\n",
                                           user_data);
          return 0;
        }
        matched = ComputeMissingFE();
        TwoViewMatcher::FinishSavingResults();
        break;
      case BatchOptions::kMatchSequence:
        match_range_a = o.sequence_range;
        match_range_b = o.sequence_step;
        matched = ComputeMissingMatch(nullptr, 0);
        break;
      case BatchOptions::kMatchPairList:
        GlobalTasks::GlobalPrintFormated("Using pair list file %s\r\n", user_data);
        // As with an import: no run from the matches of earlier runs.
        if (const std::string why = WhyUnreadable(user_data); !why.empty()) {
          GlobalTasks::GlobalPrintFormated("ERROR: Unable to read the pair list %s (%s): the run stops\r\n",
                                           user_data, why.c_str());
          return 0;
        }
        matched = ComputeMissingMatch(user_data, 0);
        break;
      case BatchOptions::kMatchNone:
        GlobalTasks::GlobalPrintFormated("Skip the feature matching (assuming already computed)\r\n");
        break;
      case BatchOptions::kMatchAll:
        GlobalTasks::GlobalPrintFormated("Compute all missing matches\r\n");
        matched = ComputeMissingMatch(nullptr, 0);
        break;
    }
    // A later run reads the pairs from the match files. Read them back the
    // same way now, each from its second photo's file as that photo's load
    // reads it, so that this run reconstructs from the state a rerun on the
    // same files reads: T read through the second photo's file differs from
    // the verification's own in the last bits, which a reconstruction can
    // turn into a different model.
    // Files some of whose writes failed hold less than the workspace: the
    // run goes on from what it holds, as where no file could be written.
    const int unwritten_in_matching = unwritten_files::CacheFiles() - unwritten_before_matching;
    if (matched > 0 && !match_records_off && !GlobalTasks::__TerminateFlag && unwritten_in_matching > 0) {
      GlobalTasks::GlobalPrintFormated("NOTE: %d feature or match file writes failed (see above): the run goes on "
                                       "from the matches it holds, and a later run computes again what was not "
                                       "written\r\n",
                                       unwritten_in_matching);
    } else if (matched > 0 && !match_records_off && !GlobalTasks::__TerminateFlag) {
      std::vector<int> partners(image_list.size(), 0);
      for (int k = 0; k < image_count(); ++k) LoadMatchRecord(k, image_add_mode, partners.data());
    }

    // 7. Reconstruction settings.
    param_search_multiple_models = 1;
    visual_param.single_model = 0;
    if (!o.calibration_text.empty()) SetGlobalCalibration(o.calibration_text.c_str());

    // 8.
    if (o.skip_sfm) {
      GlobalTasks::GlobalPrintFormated("SKIP SFM stage\r\n");
      // Queued match-file writes report their failures first.
      TwoViewMatcher::FinishSavingResults();
      return SkippedWithEveryFileWritten(unwritten_before);
    }

    // 9. Sparse reconstruction. Stopped before it, the run saves nothing:
    // its models are what it loaded, and the file at the output stays.
    if (GlobalTasks::StoppedBefore("reconstruction")) return 0;
    // Growing models that could not be saved would lose the work at the end.
    if (o.sparse != BatchOptions::kSparseFull && !GlobalUtil::CanWriteWholeFile(model_file.c_str())) {
      SayModelFileUnwritable();
      return 0;
    }
    LibZerkSolver& solver_library = zrk_library ? *zrk_library : global_lib_zrk;
    const int missed = solver_library.MissedRequests();
    if (o.sparse == BatchOptions::kSparseResume) {
      if (o.fixcam) SetAllExistingCamerasConstant(1);
      ResumeReconstruction();
    } else if (o.sparse == BatchOptions::kSparseAdd) {
      if (o.fixcam) GlobalTasks::GlobalPrintFormated("NOTE: keep the camera positions unmodified\r\n");
      for (size_t i = 0; i < model_list.size() && !GlobalTasks::__TerminateFlag; ++i)
        HarvestPointX(model_list[i], o.fixcam ? 1 : 0);
    } else {
      if (o.merge) {
        MergeModelNV(0);
        // Stopped during the merge, the run saves nothing.
        if (GlobalTasks::StoppedBefore("reconstruction")) return 0;
      }
      // An early save keeps the matching's outcome should the
      // reconstruction not finish. A file that cannot be written now would
      // lose the whole reconstruction at the end.
      // Without +merge the models of a model input are no outcome of this
      // run (it starts afresh): they are not written, so that a press
      // before the reconstruction leaves the output as it was.
      if (!SaveOutput(*this, model_file, "NOTE: %s is kept until a model is reconstructed\r\n",
                      "NOTE: %s is written once a model is reconstructed\r\n", o.merge)) {
        SayModelFileUnwritable();
        return 0;
      }
      // The merged models now stand in the input's place.
      if (in_place && o.merge && AnyModelReconstructed(model_list)) input_cameras = CamerasInModels(model_list);
      // Starts afresh; it says so itself when the user stopped the run meanwhile.
      RunFullReconstruction();
    }
    if (!AnyModelReconstructed(model_list)) {
      GlobalTasks::GlobalPrintFormated("ERROR: No model was reconstructed\r\n");
      ok = 0;
      no_model = 1;
    }

    // 10. Final adjustments and the save.
    if (o.shared && !GlobalTasks::StoppedBefore("final bundle adjustment")) RunBundleAdjustmentNV(1, 0, 1, 0);
    if (o.sort) RestoreFrameOrder();
    const int cameras = CamerasInModels(model_list);
    if (GlobalTasks::__TerminateFlag && in_place && cameras < input_cameras) {
      GlobalTasks::GlobalPrintFormated("NOTE: the run was stopped: %s, its model input, keeps its %d cameras and is "
                                       "not replaced by the %d reconstructed so far\r\n",
                                       input, input_cameras, cameras);
    } else if (!SaveOutput(*this, model_file, "NOTE: %s is kept as it was\r\n",
                           "NOTE: nothing is written to %s\r\n")) {
      // No later stage would be kept either.
      SayModelFileUnwritable();
      return 0;
    }
    if (solver_library.MissedRequests() != missed) {
      GlobalTasks::GlobalPrintFormated("ERROR: No bundle adjustment could run: the saved model is not adjusted\r\n");
      ok = 0;
    }
  } else {
    GlobalTasks::GlobalPrintFormated("Load NVM for dense reconstruction\r\n");
    // The dense stage saves what it loaded under the output name first.
    if (!AnyModelReconstructed(model_list)) {
      GlobalTasks::GlobalPrintFormated("ERROR: %s holds no model of two cameras and a point: nothing for the dense "
                                       "stage\r\n",
                                       input);
      return 0;
    }
  }
  // 11. The dense stage works on the saved file by its absolute name.
  FlushStreams();
  std::vector<char> dense_file(GlobalUtil::kPathMax);
  if (model_file.size() < dense_file.size()) {
    memcpy(dense_file.data(), model_file.c_str(), model_file.size() + 1);
    GlobalUtil::GetFullFilePath(dense_file.data());
  }
  int dense_ok = 1;
  // Without a model the dense stage has nothing to work on, and its first
  // save would write the empty workspace over a model file kept above.
  BatchOptions::Dense dense = no_model ? BatchOptions::kDenseNone : o.dense;
  if (dense != BatchOptions::kDenseNone && GlobalTasks::StoppedBefore("dense stage")) dense = BatchOptions::kDenseNone;
  switch (dense) {
    case BatchOptions::kDensePMVS:
      if (o.skip_export) GlobalTasks::GlobalPrintFormated("Skip the data export for txt/visualize\r\n");
      // The export reused is the input's, whatever name the model is saved
      // under.
      dense_ok = ComputeDensePMVS(dense_file.data(), o.skip_export ? 0 : 1, 0, 1,
                                  o.skip_export ? o.input.c_str() : nullptr);
      break;
    case BatchOptions::kDenseCMVS:
      dense_ok = ComputeDensePMVS(dense_file.data(), 1, 1, 1);
      GlobalTasks::GlobalPrintFormated(
          "PMVS step is skipped when using [+cmvs]. To also run PMVS,  \r\n"
          "Use [Korvantis sfm[+resume][+pmvs] input output] instead\r\n");
      break;
    case BatchOptions::kDenseCMP:
      GlobalTasks::GlobalPrintFormated("Preparing data for the CMP-MVS software\r\n");
      dense_ok = ComputeDensePMVS(dense_file.data(), 2, 1, 1);
      GlobalTasks::GlobalPrintFormated("Data exported for the CMP-MVS software.\r\n");
      break;
    case BatchOptions::kDenseNone:
      break;
  }
  if (!dense_ok) {
    // A stopped stage has said so already.
    if (!GlobalTasks::__TerminateFlag) GlobalTasks::GlobalPrintFormated("ERROR: The dense stage did not finish\r\n");
    ok = 0;
  }
  // The dense stage saves the model file with its points: on the road of a
  // loaded model that is the run's first save.
  if (dense != BatchOptions::kDenseNone && last_save_failed) {
    SayModelFileUnwritable();
    return 0;
  }

  // 12. Ground control points beside the input.
  if (o.gcp && !GlobalTasks::StoppedBefore("control-point stage")) {
    const char* gcp = o.gcp_file.c_str();
    GlobalTasks::GlobalPrintFormated("\r\nTry load %s\r\n", gcp);
    if (!gcp_there) {
      GlobalTasks::GlobalPrintFormated("WARNING: control-point file %s not found, models not transformed\r\n", gcp);
      return ok;
    }
    // A file refused whole leaves the models and the output as they were.
    if (!LoadControlPointLines(gcp, gcp_lines)) return 0;
    int changed = 0;
    for (size_t i = 0; i < model_list.size(); ++i) {
      GlobalTasks::GlobalPrintFormated("Try transform model #%d\r\n", static_cast<int>(i));
      if (model_list[i]->ManualTransform()) changed = 1;
    }
    // Without a model a transformed camera list would be saved over the output.
    if (changed && !no_model && !SaveNVMatch(model_file.c_str(), 0)) ok = 0;
    if (!changed && !GlobalTasks::__TerminateFlag) {
      GlobalTasks::GlobalPrintFormated("ERROR: the control points of %s transform no model: %s is not transformed\r\n",
                                       gcp, model_file.c_str());
      ok = 0;
    }
  }
  return ok;
}

int NViewMatcher::FindImageList(std::vector<int>& list, const char* pattern) {
  for (int k = 0; k < image_count(); ++k) {
    if (pattern != nullptr && strstr(image_list[k]->path, pattern) != nullptr) list.push_back(k);
  }
  return image_count();
}
