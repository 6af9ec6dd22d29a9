// The viewer's selection: current photo, pair and model, and the steps that
// move them. Each step reads the fields once into locals and writes each
// field once, so a painter reading without a lock sees whole values.
#include <algorithm>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewMatcher.h"

namespace {

// True only for a slot in range that some model holds.
int InAnyModel(const std::vector<int>& model_count, int slot) {
  return slot >= 0 && slot < static_cast<int>(model_count.size()) && model_count[slot] > 0;
}

}  // namespace

void NViewMatcher::SetCurrentImage(int image) {
  const int current = current_image;
  if (image < 0 || image >= image_count() || image == current) return;
  int first = current_pair_first, second = current_pair_second;
  // The member equal to the current photo stays and the other is replaced: with pair (2, 5), photo
  // 2 current and new photo 7, it becomes (2, 7).
  if (current == first)
    second = image;
  else
    first = image;
  if (first > second) std::swap(first, second);
  current_pair_first = first;
  current_pair_second = second;
  current_image = image;
}

TwoViewMatcher* NViewMatcher::GetCurrentMatcher() {
  // The lock spans the lookup and the creation of a missing matcher.
  DataLock lock(this);
  int i = current_pair_first, j = current_pair_second;
  if (i > j) std::swap(i, j);
  // A pair beyond the list (left by a removal or a loader) falls back to the
  // placeholder pair, which every workspace holds.
  if (i < 0 || j >= image_count()) {
    i = 0;
    j = 1;
  }
  EnsurePairMatrixSize(j + 1);
  TwoViewMatcher*& entry = pair_matrix.at(i, j);
  // A matcher is built once per pair and kept in pair_matrix, so later calls return the same
  // object.
  if (entry) return entry;
  BasicImage* a = image_list[i];
  BasicImage* b = image_list[j];
  entry = new TwoViewMatcher(*a, *b);
  // Stored matches are loaded only when both photos are valid and the match file opens; otherwise
  // the matcher is returned without loaded matches.
  if (IsValidPhoto(a) && IsValidPhoto(b)) {
    MatchFile file(a->GetMatchFilePath().c_str(), 0);
    if (file.is_open()) entry->LoadDefaultIMatch(&file);
  }
  return entry;
}

void NViewMatcher::SwitchToNextMatcher() {
  const int n = image_count();
  if (n < 2) return;
  int i = current_pair_first, j = current_pair_second, image = current_image;
  if (visual_param.hilight_mode != 2) {
    // Pairs run column by column with i below j: with 4 photos, (0, 1), (0, 2), (1, 2), (0, 3),
    // (1, 3), (2, 3), then back to (0, 1); the shown photo is the higher member.
    if (++i >= j) {
      if (++j >= n) j = 1;
      i = 0;
    }
    image = j;
  } else {
    // With hilight_mode 2 the walk stops at the first pair whose photos are both in a model; a
    // column whose j is in none is left at once, and after 2n steps the walk stops wherever it is.
    for (int step = 0; step < 2 * n; ++step) {
      if (++i >= j) {
        i = 0;
        if (++j >= n) j = 1;
      }
      image = j;
      if (!InAnyModel(image_model_count, j)) {
        i = 0;
        j = (j + 1 >= n) ? 1 : j + 1;
      } else if (InAnyModel(image_model_count, i)) {
        break;
      }
    }
  }
  current_pair_first = i;
  current_pair_second = j;
  current_image = image;
}

void NViewMatcher::SwitchToPrevMatcher() {
  const int n = image_count();
  if (n < 2) return;
  int i = current_pair_first, j = current_pair_second, image = current_image;
  // Moves to the previous column, wrapping from 1 to n - 1, and starts at its last row: with 4
  // photos, (0, 1) steps back to (2, 3).
  auto previous_column = [n](int& i, int& j) {
    if (--j <= 0) j = n - 1;
    i = j - 1;
  };
  if (visual_param.hilight_mode != 2) {
    if (--i < 0) previous_column(i, j);
    image = i;
  } else {
    for (int step = 0; step < 2 * n; ++step) {
      if (--i < 0) previous_column(i, j);
      image = i;
      if (!InAnyModel(image_model_count, j))
        previous_column(i, j);
      else if (InAnyModel(image_model_count, i))
        break;
    }
  }
  current_pair_first = i;
  current_pair_second = j;
  current_image = image;
}

namespace {

// The photo after (step +1) or before (step -1) a, and the pair that follows.
void StepPhoto(NViewMatcher& w, int step) {
  const int n = w.image_count();
  const int a = w.current_image;
  const int m = w.current_model;
  const NViewMatcher::ModelNV* model =
      (m >= 0 && m < static_cast<int>(w.model_list.size())) ? w.model_list[m] : nullptr;
  int b;
  // Within a model of two or more cameras in single-model view, the model picks the neighbouring
  // frame; otherwise the index wraps around the photo list.
  if (w.visual_param.single_model && model && model->camera_count() >= 2)
    b = model->FindNextFrame(a, step);
  else if (step > 0)
    b = n > 0 ? (a + 1) % n : 0;
  else
    b = a - 1 < 0 ? n - 1 : a - 1;
  if (b == a || b < 0) return;
  if (b == 0 || b >= n) {
    // Back to the first photo. The pair's first member becomes 1; with the
    // second already 1 that would pair photo 1 with itself, so (0, 1).
    const int second = w.current_pair_second;
    w.current_image = 0;
    if (second <= 1) {
      w.current_pair_first = 0;
      w.current_pair_second = 1;
    } else {
      w.current_pair_first = 1;
    }
    return;
  }
  // The new pair joins the previous and the new photo, in order.
  w.current_pair_first = std::min(a, b);
  w.current_pair_second = std::max(a, b);
  w.current_image = b;
}

}  // namespace

void NViewMatcher::SwitchPhotoNext() { StepPhoto(*this, +1); }

void NViewMatcher::SwitchPhotoPrev() { StepPhoto(*this, -1); }

void NViewMatcher::SwitchToNextModelNV() {
  const int count = static_cast<int>(model_list.size());
  // Wraps to model 0 after the last; from -1 it also lands on 0.
  if (count > 0) current_model = (current_model + 1) % count;
}

void NViewMatcher::SwitchToPrevModelNV() {
  const int count = static_cast<int>(model_list.size());
  if (count == 0) return;
  const int m = current_model - 1;
  // Before the first or from an out-of-range index, moves to the last model.
  current_model = (m < 0 || m >= count) ? count - 1 : m;
}

void NViewMatcher::FindCurrentModelNV() {
  const int count = static_cast<int>(model_list.size());
  if (count == 0) return;
  const int image = current_image;
  int m = current_model;
  if (m < 0 || m >= count) m = 0;
  // Searches from the current model, wrapping once around the list; the current model is left as
  // is when no model holds the photo.
  for (int k = 0; k < count; ++k, m = (m + 1) % count) {
    if (model_list[m]->HaveFrame(image)) {
      current_model = m;
      return;
    }
  }
}

void NViewMatcher::SeekBestMatcher() {
  const int n = image_count();
  const int image = current_image;
  if (n == 0 || image < 0 || image >= n) return;
  int best = -1, best_nf = 0;
  for (int d = 0; d < n; ++d) {
    if (d == image) continue;
    const TwoViewMatcher* m = GetMatcher(image, d);
    // Picks the partner with most NF, the lowest index on ties; null matchers or all-zero counts
    // leave the pair unchanged, and the current photo never changes.
    if (m && m->NF > best_nf) {
      best_nf = m->NF;
      best = d;
    }
  }
  if (best < 0) return;
  current_pair_first = std::min(image, best);
  current_pair_second = std::max(image, best);
}

namespace {

// The current model when it holds the current photo as a camera.
const NViewMatcher::ModelNV* ModelHoldingCurrent(const NViewMatcher& w, int image) {
  const int m = w.current_model;
  if (m < 0 || m >= static_cast<int>(w.model_list.size())) return nullptr;
  const NViewMatcher::ModelNV* model = w.model_list[m];
  // Also requires a camera matrix slot for the photo, so callers can index camera_matrices
  // directly.
  if (!model->HaveFrame(image) || image >= static_cast<int>(model->camera_matrices.size())) return nullptr;
  return model;
}

}  // namespace

int NViewMatcher::GetCurrentImageDistortion(double k[2]) {
  const int image = current_image;
  const ModelNV* model = ModelHoldingCurrent(*this, image);
  if (!model) return 0;
  const PMatrix& camera = model->camera_matrices[image];
  k[0] = camera.radial_k1;
  k[1] = camera.radial_k2;
  // Coefficients are written whenever a model holds the photo; the result tells only whether
  // either is nonzero.
  return k[0] != 0 || k[1] != 0;
}

int NViewMatcher::GetCurrentCameraMatrixT(double R[3][3]) {
  const int image = current_image;
  const ModelNV* model = ModelHoldingCurrent(*this, image);
  if (!model) return 0;
  // D R^T D, D = diag(1, -1, -1): the camera's axes in the view's convention
  // (y up, looking along -z).
  const double(&r)[3][3] = model->camera_matrices[image].rotation;
  static const double d[3] = {1, -1, -1};
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) R[a][b] = d[a] * r[b][a] * d[b];
  return 1;
}

void NViewMatcher::PrintCurrentCameraInfo() {
  const int image = current_image;
  if (image < 0 || image >= image_count() || !IsValidPhoto(image_list[image])) return;
  BasicImage* photo = image_list[image];
  GlobalTasks::GlobalPrintFormated("\r\n%s\r\n[%d x %d] [F0 = %.0f%c][%d]\r\n", photo->title, photo->PhotoINFO::width,
                                   photo->PhotoINFO::height, double(photo->GetFocalLength()),
                                   photo->focal_state == PhotoINFO::FOCAL_TRUSTED ? 'x' : ' ', photo->count);
  for (const ModelNV* model : model_list) {
    if (!model->HaveFrame(image) || image >= static_cast<int>(model->camera_matrices.size())) continue;
    const PMatrix& camera = model->camera_matrices[image];
    GlobalTasks::GlobalPrintFormated("F = %.0f, D = [%.3f -> %d] < [%d]\r\n", camera.focal,
                                     camera.radial_k1 * camera.focal * camera.focal,
                                     model->GetMarginDistortion(image), model->GetFramePointCount(image));
  }
}

void NViewMatcher::GetCurrentImageLinks(std::vector<int>& out) {
  const int image = current_image;
  // The pair member other than the current photo, when the current photo is one of the pair.
  const int other = current_pair_first + current_pair_second - image;
  auto linked = [this](int a, int b) {
    const TwoViewMatcher* m = GetMatcher(a, b);
    return m && m->NF >= param_pair_inlier_num_min;
  };
  for (int r = 0; r < image_count(); ++r) {
    // Appends without clearing out; with hilight_mode 2, photos linked to either pair member
    // count.
    if (linked(image, r) || (visual_param.hilight_mode == 2 && linked(other, r))) out.push_back(r);
  }
}
