// Guided re-matching of the current pair with a reconstructed model's cameras.
#include "engine/NViewMatcher.h"
#include "foundation/GlobalTasks.h"
#include "matching/TwoViewMatcher.h"

// Uses the first model whose F and H matrices both exist for the current pair, handing the pair
// that model's focal lengths.
void NViewMatcher::ComputeGuidedMatchNV() {
  GetModeldImageMask();
  const int i = current_pair_first, j = current_pair_second;
  TwoViewMatcher* pair = GetCurrentMatcher();
  if (!pair) return;
  const int slots = static_cast<int>(image_model_count.size());
  // Both photos must have a slot in image_model_count and belong to at least one model. Otherwise,
  // or when no model gives both matrices, the pair runs its own guided match without arguments.
  if (i >= 0 && j >= 0 && i < slots && j < slots && image_model_count[i] > 0 && image_model_count[j] > 0) {
    for (ModelNV* model : model_list) {
      float F[3][3];
      double H[3][3];
      if (!model->GetFMatrix(i, j, F) || !model->GetHMatrix(i, j, H)) continue;
      GlobalTasks::GlobalPrintFormated("Using recovered camera locations\r\n");
      pair->F1 = static_cast<float>(model->camera_matrices[i].focal);
      pair->F2 = static_cast<float>(model->camera_matrices[j].focal);
      pair->ComputeGuidedMatch(F, H, 0.0);
      return;
    }
  }
  pair->ComputeGuidedMatch();
}
