// Reconstruction drivers: the full run, the resumed run, growing several
// models side by side and opening further models on unused images.
#include <algorithm>
#include <ctime>
#include <vector>

#include "engine/LibZerkSolver.h"
#include "engine/NViewMatcher.h"
#include "foundation/GlobalTasks.h"
#include "matching/TwoViewMatcher.h"

namespace {

// Whole seconds of wall-clock time from std::time; used only for the elapsed-time messages of a
// run.
long WallSeconds() { return static_cast<long>(std::time(nullptr)); }

// Sizes every model's tried_mask to the current image count and sets it all to zero, so images
// tried in one pass become candidates again.
void ClearTriedMasks(NViewMatcher& ws) {
  for (NViewMatcher::ModelNV* model : ws.model_list) model->tried_mask.assign(ws.image_count(), 0);
}

}  // namespace

// ---- Preparation

int NViewMatcher::PrepareReconstructionNV(int full) {
  // A track capacity of zero or less means there is nothing to reconstruct: the image mask is
  // refreshed, tried masks cleared and 0 returned without touching models or calibration.
  const int m = getMaxTrack();
  nvm_path.clear();
  if (m <= 0) {
    GetModeldImageMask();
    ClearTriedMasks(*this);
    return 0;
  }
  SetGlobalCalibrationT();
  const int images = image_count();
  // A full run keeps only the first model; the others are deleted and the list shrunk while
  // DataLock is held, then the first model is reset and sized for all images and m tracks.
  if (full) {
    current_model = 0;
    {
      DataLock lock(this);
      for (size_t k = 1; k < model_list.size(); ++k) delete model_list[k];
      model_list.resize(1);
    }
    model_list[0]->ResetModelNV();
    model_list[0]->ReallocateModelNV(images, m);
  } else {
    // On resume, a model whose tracks fill its capacity c grows by min(c, 5000), capped by bound;
    // other models keep c. Bound then becomes the request. Example: m = 20000 and a full model
    // with c = 8000 asks min(13000, 20000) = 13000; a later full model with c = 10000 is then
    // capped at 13000.
    int bound = m;
    for (ModelNV* model : model_list) {
      model->UpdateObservation();
      const int c = model->track_capacity;
      const int request = model->track_count == c ? std::min(c + std::min(c, 5000), bound) : c;
      model->ReallocateModelNV(images, request);
      bound = request;
    }
  }
  // Timing totals start at zero, so the figures printed at the end cover only this run.
  bundle_time_total = bundle_time_full = solver_time_total = solver_time_full = 0;
  GetModeldImageMask();
  UpdateReconstructionCount();
  ClearTriedMasks(*this);
  // Returns 1 once calibration, capacities, image mask, use counts and tried masks are ready.
  return 1;
}

// Returns 0 when there is no track capacity. Otherwise it reuses the first model that has no
// cameras or at most one track, or appends a new model, then resets and sizes it.
int NViewMatcher::PrepareNewModelNV() {
  const int m = getMaxTrack();
  if (m < 1) return 0;
  int index = -1;
  for (size_t k = 0; k < model_list.size(); ++k) {
    if (model_list[k]->camera_list.empty() || model_list[k]->track_count <= 1) {
      index = static_cast<int>(k);
      break;
    }
  }
  if (index < 0) {
    NewModelNV();
    index = static_cast<int>(model_list.size()) - 1;
  }
  ModelNV* model = model_list[index];
  model->ResetModelNV();
  model->ReallocateModelNV(image_count(), m);
  // Callers read the new model back as model_list[current_model].
  current_model = index;
  GetModeldImageMask();
  // Lets the solver give back what the last model's adjustments reserved.
  LibZerkSolver& library = zrk_library ? *zrk_library : global_lib_zrk;
  // zrk_library is used when set, otherwise global_lib_zrk; when no solver is returned, nothing is
  // released.
  if (ZerkSolver* solver = library.GetSolver(param_zrk_prefer_gpu)) solver->Reserve(0, 0, 0);
  return 1;
}

// Returns 1 while multiple-model search is on and no stop is pending. Otherwise it is true only
// when the single model has no cameras, so that a first model is still tried even after a stop.
int NViewMatcher::ShouldLookForMoreModel() {
  if (param_search_multiple_models && !GlobalTasks::__TerminateFlag) return 1;
  return model_list.size() == 1 && model_list[0]->camera_list.empty();
}

// Two passes. First, every pair with more than 99 matches (NF) in the upper triangle, limited to
// min(image_count, pair_matrix.size), gets a use count of 0. Second, each pair among a model's
// first cameras_at_harvest cameras, capped at camera_count, gets its NF. Pairs with NF of 99 or
// less are left unchanged by both passes.
void NViewMatcher::UpdateReconstructionCount() {
  const int n = std::min(image_count(), pair_matrix.size);
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      TwoViewMatcher* m = pair_matrix.at(i, j);
      if (m && m->NF > 99) m->reconstruction_use_count = 0;
    }
  }
  for (ModelNV* model : model_list) {
    const int c = std::min(model->model_info.cameras_at_harvest, model->camera_count());
    for (int p = 0; p < c; ++p) {
      for (int q = p + 1; q < c; ++q) {
        TwoViewMatcher* m = GetMatcher(model->camera_list[p], model->camera_list[q]);
        if (m && m->NF > 99) m->reconstruction_use_count = static_cast<short>(m->NF);
      }
    }
  }
}

// Unlike UpdateReconstructionCount, this zeros every present pair regardless of NF, over the full
// pair_matrix size.
void NViewMatcher::ResetReconstructionCounts() {
  for (int j = 1; j < pair_matrix.size; ++j) {
    for (int i = 0; i < j; ++i) {
      if (TwoViewMatcher* m = pair_matrix.at(i, j)) m->reconstruction_use_count = 0;
    }
  }
}

// ---- Runs

void NViewMatcher::RunFullReconstruction() {
  const long start = WallSeconds();
  DiscardFeatureMatches();
  PrintPairMatchInfo();
  // When nothing can be reconstructed, no model is seeded and no timing is printed.
  if (!PrepareReconstructionNV(1)) return;
  MarkTopImageMatches();
  SignalPaintScene();
  // A stop asked for before the first model would otherwise be seen only
  // once a few cameras are added, and that model saved as the run's result.
  if (GlobalTasks::__TerminateFlag || !InitializeModelNV(model_list[0], image_model_count)) {
    if (GlobalTasks::__TerminateFlag)
      GlobalTasks::GlobalPrintFormated("User Break: the reconstruction is not started\r\n");
    return;
  }
  // Grows the seeded model, then opens further models while ShouldLookForMoreModel allows.
  ResumeMultiReconstruction();
  PrintModelInfoAll(0);
  // Reports elapsed wall seconds and the four bundle-adjustment timers that
  // PrepareReconstructionNV zeroed.
  GlobalTasks::GlobalPrintFormated(
      "\r\n########-------timing------#########\r\nStructure-From-Motion finished, %d sec used\r\n"
      "%.1f(%.1f) seconds on Bundle Adjustment (+)\r\n%.1f(%.1f) seconds on Bundle Adjustment (*)\r\n"
      "#############################\r\n",
      static_cast<int>(WallSeconds() - start), bundle_time_total, bundle_time_full, solver_time_total,
      solver_time_full);
}

void NViewMatcher::ResumeReconstruction() {
  if (!PrepareReconstructionNV(0)) return;
  MarkTopImageMatches();
  // An out-of-range current_model gives nullptr, which sends the resume down the multi-model path.
  ModelNV* model = current_model >= 0 && current_model < static_cast<int>(model_list.size())
                       ? model_list[current_model]
                       : nullptr;
  // In single-model mode, a current model holding more than one track has its dense data and
  // transformation cleared and is grown alone with automatic image choice.
  if (visual_param.single_model && model && model->track_count > 1) {
    model->ResetDenseData();
    model->model_transform.ResetTransformationData();
    model->model_transform.state = 0;
    ExpandModelNV(model, 1, -1);
  } else {
    ResumeMultiReconstruction();
  }
  // The timing lines are printed only when some bundle adjustment time accrued during the resume.
  if (bundle_time_total > 0)
    GlobalTasks::GlobalPrintFormated(
        "%.1f(%.1f) seconds on Bundle Adjustment (+)\r\n%.1f(%.1f) seconds on Bundle Adjustment (*)\r\n",
        bundle_time_total, bundle_time_full, solver_time_total, solver_time_full);
  PrintModelInfoAll(0);
}

void NViewMatcher::ResumeMultiReconstruction() {
  const long start = WallSeconds();
  // One model grows alone, two or more grow interleaved, and an empty list grows nothing.
  if (model_list.size() == 1)
    ExpandModelNV(model_list[0], 1, -1);
  else if (model_list.size() >= 2)
    ExpandMultiModelNV2(1, 1);
  // A running copy of image_model_count. Each round merges it with the live counts by maximum and
  // marks the new model's first two cameras, so later InitializeModelNV calls see those images as
  // used.
  std::vector<int> used = image_model_count;
  while (ShouldLookForMoreModel() && PrepareNewModelNV()) {
    ModelNV* model = model_list[current_model];
    // image_model_count can grow while models expand; the copy is padded with zeros to match.
    if (used.size() < image_model_count.size()) used.resize(image_model_count.size(), 0);
    for (size_t k = 0; k < image_model_count.size(); ++k) used[k] = std::max(used[k], image_model_count[k]);
    // A model that cannot be seeded ends the search for further models.
    if (!InitializeModelNV(model, used)) break;
    for (int p = 0; p < 2 && p < model->camera_count(); ++p) used[model->camera_list[p]] = 1;
    ExpandModelNV(model, 1, -1);
  }
  SortModelNV();
  AdjustModelOrientation();
  GlobalTasks::GlobalPrintFormated("Resuming SfM finished, %d sec used\r\n", static_cast<int>(WallSeconds() - start));
}

int NViewMatcher::ExpandMultiModelNV2(int full_adjust, int check_reuse) {
  // A single scratch buffer, sized to the larger of point and feature capacity, is shared by every
  // GetBestNextImage call.
  std::vector<char> scratch(std::max(getMaxPoint(), getMaxFeature()), 0);
  const int n = static_cast<int>(model_list.size());
  std::vector<int> best(n, -1), count(n, 0), secondary(n, 0);
  for (int k = 0; k < n; ++k) {
    ModelNV* model = model_list[k];
    if (static_cast<int>(model->tried_mask.size()) < image_count()) model->tried_mask.resize(image_count(), 0);
    best[k] = model->GetBestNextImage(scratch, count[k], secondary[k], check_reuse);
  }
  int result = 0;
  // The break is looked at after each photo tried, so that one set before
  // the loop (a resume of a single photo) still has one tried.
  do {
    int k = -1;
    for (int q = 0; q < n; ++q) {
      // Picks the model whose candidate has the most count above param_new_cam_projection_min;
      // ties go to the lower index because the comparison is strict. Example: counts {40, 55, 55}
      // with minimum 30 picks model 1.
      if (best[q] >= 0 && count[q] > param_new_cam_projection_min && (k < 0 || count[q] > count[k])) k = q;
    }
    // No model has a candidate above the minimum, so the interleaving stops.
    if (k < 0) break;
    ModelNV* model = model_list[k];
    const int image = best[k];
    current_model = k;
    ExpandModelNV(model, full_adjust, image);
    // A rejected image is marked tried only in this model, which then proposes another; the other
    // models' proposals stay as they were.
    if (!model->HaveFrame(image)) {
      model->tried_mask[image] = 1;
      best[k] = model->GetBestNextImage(scratch, count[k], secondary[k], check_reuse);
      continue;
    }
    if (check_reuse) model->CheckDuplicate(image_model_count);
    // Every model that proposed the added image, including this one, picks again, so one image is
    // not offered twice.
    for (int q = 0; q < n; ++q) {
      if (best[q] == image)
        best[q] = model_list[q]->GetBestNextImage(scratch, count[q], secondary[q], check_reuse);
    }
    result = 1;
  } while (!GlobalTasks::__TerminateFlag);
  // Tried marks are cleared on exit so the next expansion considers every image again.
  ClearTriedMasks(*this);
  return result;
}

// Seeds a fresh model from image_model_count and grows it. On failure the model is deleted only if
// others remain, so the list never becomes empty.
void NViewMatcher::StartNewModelNV(int full_adjust) {
  if (!PrepareNewModelNV()) return;
  ClearTriedMasks(*this);
  ModelNV* model = model_list[current_model];
  if (InitializeModelNV(model, image_model_count)) {
    ExpandModelNV(model, full_adjust, -1);
    model->PrintModelInfo(0);
    return;
  }
  if (model_list.size() >= 2) {
    GlobalTasks::GlobalPrintFormated("Delete failed model\r\n");
    DeleteModelNV(current_model);
    GetModeldImageMask();
  }
}
