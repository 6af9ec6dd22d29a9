// Construction, reset and destruction of the workspace, its model list, the
// pair matrix with its size queries, and the view hooks.
#include <algorithm>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "geometry/VisionUtil.h"
#include "matching/TwoViewMatcher.h"

// Without installed hooks every lock, unlock and paint request below is skipped.
NViewMatcherViewHooks* NViewMatcher::__ViewHooks = nullptr;

namespace {

const int kInitialPairRows = 100;
const int kMaxTrackEstimate = 20000;

}  // namespace

// ---- Small records

void NViewTransformData::ResetTransformData() {
  control_points.clear();
  typed_targets.clear();
  loaded_targets.clear();
  picked_index = -1;
}

void MaximumSpanningForest::ReleaseMatrices() {
  adjacency.release();
  hop_distance.release();
}

void NViewMatcher::ModelTransform::ResetTransformationData() {
  correspondences.clear();
  picked_point.clear();
  ecef_target = 0;
  state = 0;
}

// ---- Data lock and view requests

NViewMatcher::DataLock::DataLock(const NViewMatcher* workspace)
    : DataLock(workspace ? workspace->gl_context : nullptr) {}

// The context is stored only when it was locked, so the destructor unlocks exactly what this lock
// took.
NViewMatcher::DataLock::DataLock(GLContext* context) : context_(nullptr) {
  if (context && __ViewHooks) {
    context_ = context;
    __ViewHooks->LockContext(context_);
  }
}

NViewMatcher::DataLock::~DataLock() {
  if (context_ && __ViewHooks) __ViewHooks->UnlockContext(context_);
}

int NViewMatcher::SignalPaintScene() {
  if (gl_context && __ViewHooks) __ViewHooks->SignalPaint(gl_context);
  return 0;
}

void NViewMatcher::ComputeUpdate() {
  TwoViewMatcher* matcher = GetCurrentMatcher();
  if (matcher == nullptr) return;
  for (const BasicImage* photo : {matcher->image1, matcher->image2}) {
    // Both photos need features and a non-empty title, else nothing is computed.
    if (photo->count <= 0 || photo->title == nullptr || photo->title[0] == 0) return;
  }
  // Putative matches are loaded when none exist and refined before ComputeIMatch derives inliers
  // from them.
  if (matcher->NM <= 0) matcher->LoadDefaultPMatch();
  matcher->ComputePMatch(0, 0);
  matcher->ComputeIMatch();
}

// ---- Construction and destruction

NViewMatcher::NViewMatcher()
    : valid_image_count(0),
      gl_context(nullptr),
      current_pair_first(0),
      current_pair_second(1),
      current_image(0),
      loading_image(-1),
      current_model(0),
      match_records_off(0),
      discard_weak_pairs(0) {
  initial_pair[0] = initial_pair[1] = -1;
  match_size_mb = 0;
  loaded_match_records = 0;
  image_model_count.assign(2, 0);
  pair_matrix.init(kInitialPairRows);
  // Slots 0 and 1 start as placeholder photos with a matcher between them; reset and release code
  // below spares that pair.
  for (int k = 0; k < 2; ++k) image_list.push_back(new BasicImage(nullptr, &default_focal_ratio));
  pair_matrix.at(0, 1) = new TwoViewMatcher(*image_list[0], *image_list[1]);
  NewModelNV();
  LoadNViewMatchParam(nullptr);
  VisionUtil::TestVisionUtil();
}

NViewMatcher::~NViewMatcher() {
  // Queued pair records still point into the matchers.
  TwoViewMatcher::FinishSavingResults();
  // Matchers first: they point at the photos.
  for (int i = 0; i < pair_matrix.size; ++i) {
    // j starts at i, so diagonal cells are freed too.
    for (int j = i; j < pair_matrix.size; ++j) {
      delete pair_matrix.at(i, j);
      pair_matrix.at(i, j) = nullptr;
    }
  }
  for (BasicImage* photo : image_list) delete photo;
  image_list.clear();
  for (ModelNV* model : model_list) delete model;
  model_list.clear();
  pair_matrix.release();
}

NViewMatcher::ModelNV* NViewMatcher::NewModelNV() {
  ModelNV* model = new ModelNV(this);
  model_list.push_back(model);
  return model;
}

// ---- Reset

void NViewMatcher::ResetNViewMatch() {
  TwoViewMatcher::FinishSavingResults();
  // The lock is held for the whole reset, so a painter never sees a half-cleared workspace.
  DataLock lock(this);
  // Every matcher but the placeholder pair's, wherever it sits.
  for (int i = 0; i < pair_matrix.size; ++i) {
    for (int j = i; j < pair_matrix.size; ++j) {
      if (i == 0 && j == 1) continue;
      delete pair_matrix.at(i, j);
      pair_matrix.at(i, j) = nullptr;
    }
  }
  // Photos past the two placeholders are freed; the placeholders are reset in place with a guessed
  // focal of 1500.
  for (size_t k = 2; k < image_list.size(); ++k) delete image_list[k];
  image_list.resize(2, nullptr);
  for (int k = 0; k < 2; ++k) {
    if (image_list[k] == nullptr) image_list[k] = new BasicImage(nullptr, &default_focal_ratio);
    BasicImage* photo = image_list[k];
    photo->ResetBasicImage();
    photo->focal_state = PhotoINFO::FOCAL_GUESSED;
    photo->focal_length = 1500;
    photo->color_state = 0;
    photo->index = k;
  }
  image_model_count.assign(2, 0);
  current_image = 0;
  current_pair_first = 0;
  current_pair_second = 1;
  current_model = 0;
  initial_pair[0] = initial_pair[1] = -1;

  // The placeholder matcher is rebuilt if missing, otherwise only cleared, so it stays tied to
  // photos 0 and 1.
  TwoViewMatcher*& placeholder = pair_matrix.at(0, 1);
  if (placeholder == nullptr)
    placeholder = new TwoViewMatcher(*image_list[0], *image_list[1]);
  else
    ClearMatcher(placeholder);

  for (size_t k = 1; k < model_list.size(); ++k) delete model_list[k];
  model_list.resize(1);
  model_list[0]->ResetModelNV();

  visual_param.image_list_changed = 1;
  SetCalibrationString(nullptr);
  transform_data.ResetTransformData();
  match_size_mb = 0;
  loaded_match_records = 0;
}

void NViewMatcher::SetCalibrationString(const char* text) {
  ParseCalibrationString(text);
  SetGlobalCalibrationT();
}

void NViewMatcher::SetGlobalCalibrationT() {
  std::vector<PhotoINFO*> photos;
  photos.reserve(image_list.size());
  for (BasicImage* photo : image_list) photos.push_back(photo);
  ApplySharedCalibration(photos);
}

// ---- Model list

int NViewMatcher::DeleteModelNV(int index) {
  {
    DataLock lock(this);
    // The last model is reset instead of freed, so model_list never becomes empty.
    if (model_list.size() == 1) {
      model_list[0]->ResetModelNV();
    } else if (index >= 0 && index < static_cast<int>(model_list.size())) {
      delete model_list[index];
      model_list.erase(model_list.begin() + index);
      // Keep pointing at the same model when an earlier one goes, so the view
      // and commands do not silently switch models.
      if (index < current_model) --current_model;
      // With four models and current 2: deleting 0 moves current to 1; deleting 2 keeps 2, now
      // former model 3; deleting 3 while current is 3 clamps to 2.
      current_model = std::min(int(current_model), static_cast<int>(model_list.size()) - 1);
    }
    GetModeldImageMask();
  }
  // Sent after the lock scope ends.
  SignalPaintScene();
  return 1;
}

void NViewMatcher::DeleteCurrentModel(int keep_only) {
  if (keep_only == 0) {
    DeleteModelNV(current_model);
    return;
  }
  // Each DeleteModelNV(0) lowers current_model by one, so the kept model ends at index 0; later
  // models then go from index 1.
  for (int n = current_model; n > 0; --n) DeleteModelNV(0);
  while (model_list.size() > 1) DeleteModelNV(1);
  current_model = 0;
}

void NViewMatcher::DeleteAllModelNV() {
  current_model = 0;
  // Deleting from the end leaves one reset model, since the last is never freed.
  for (int k = static_cast<int>(model_list.size()) - 1; k >= 0; --k) DeleteModelNV(k);
  nvm_path.clear();
}

int NViewMatcher::GetModeldImageMask() {
  // image_model_count[i] becomes the number of models holding image i; the result counts images in
  // at least one model.
  image_model_count.assign(image_list.size(), 0);
  for (ModelNV* model : model_list) {
    for (int image : model->camera_list) {
      if (image >= 0 && image < static_cast<int>(image_model_count.size())) ++image_model_count[image];
    }
  }
  return GetMatchedImageCount();
}

int NViewMatcher::GetMatchedImageCount() {
  int n = 0;
  for (int c : image_model_count) n += c > 0;
  return n;
}

// Counts cameras in no other model; image_model_count must be current.
int NViewMatcher::GetExclusiveFrameCount(ModelNV* model) {
  int n = 0;
  for (int image : model->camera_list) {
    if (image >= 0 && image < static_cast<int>(image_model_count.size()) && image_model_count[image] == 1) ++n;
  }
  return n;
}

void NViewMatcher::DeleteRedundantModels() {
  GetModeldImageMask();
  // Models need 3 exclusive cameras when 31 or more images are matched, else 2.
  const int t = GetMatchedImageCount() >= 31 ? 3 : 2;
  int deleted = 0;
  // Walking from the end keeps lower indices valid, and recounting after each deletion lets
  // cameras shared with a deleted model count as exclusive for earlier ones.
  for (int k = static_cast<int>(model_list.size()) - 1; k >= 0; --k) {
    if (GetExclusiveFrameCount(model_list[k]) < t) {
      DeleteModelNV(k);
      GetModeldImageMask();
      ++deleted;
    }
  }
  for (ModelNV* model : model_list) model->tried_mask.assign(image_list.size(), 0);
  if (deleted > 0) GlobalTasks::GlobalPrintFormated("NOTE: %d small models are deleted\r\n", deleted);
}

void NViewMatcher::SortModelNV() {
  for (int k = static_cast<int>(model_list.size()) - 1; k >= 0; --k) {
    // Models with a track_count of 1 or less go first.
    if (model_list[k]->track_count <= 1) DeleteModelNV(k);
  }
  DeleteRedundantModels();
  const int n = static_cast<int>(model_list.size());
  // Bubble sort, largest first by camera count, then track count; cameras [3, 5] swap to [5, 3]
  // and a current_model of 1 becomes 0.
  for (int i = 0; i < n; ++i) {
    for (int k = n - 1; k > i; --k) {
      ModelNV* a = model_list[k - 1];
      ModelNV* b = model_list[k];
      const bool swap = b->camera_count() > a->camera_count() ||
                        (b->camera_count() == a->camera_count() && b->track_count > a->track_count);
      if (!swap) continue;
      std::swap(model_list[k - 1], model_list[k]);
      if (current_model == k)
        current_model = k - 1;
      else if (current_model == k - 1)
        current_model = k;
    }
  }
  SignalPaintScene();
}

void NViewMatcher::RestoreFrameOrder() {
  for (ModelNV* model : model_list) model->RestoreFrameOrder();
}

// ---- Pair matrix

TwoViewMatcher* NViewMatcher::GetMatcher(int i, int j) const {
  // Only cells with the smaller index first are used, so (i, j) and (j, i) name one matcher; ids
  // out of range give null.
  const int a = std::min(i, j), b = std::max(i, j);
  if (a < 0 || b >= pair_matrix.size) return nullptr;
  return pair_matrix.at(a, b);
}

void NViewMatcher::DeleteMatcher(int i, int j) {
  const int a = std::min(i, j), b = std::max(i, j);
  if (a < 0 || b >= pair_matrix.size) return;
  delete pair_matrix.at(a, b);
  pair_matrix.at(a, b) = nullptr;
}

void NViewMatcher::EnsurePairMatrixSize(int n) {
  // The unlocked check skips the lock when no growth is needed; it is repeated under the lock.
  if (n <= pair_matrix.size) return;
  // Growing moves the rows a painter may be walking.
  DataLock lock(this);
  if (n > pair_matrix.size) pair_matrix.grow(n);
}

void NViewMatcher::ClearMatcher(TwoViewMatcher* matcher) {
  matcher->ResetGeometry();
  // With NM at 0, ComputeUpdate reloads putative matches.
  matcher->NM = 0;
}

// Estimate: 304 bytes per matcher, 4 per element of both match tables and 8 per element of
// points3d; 2 by 1000 inliers add 8000 bytes.
long long NViewMatcher::MatcherBytes(const TwoViewMatcher* m) {
  return 304 + 4LL * m->putative_matches.width * m->putative_matches.height +
         4LL * m->inlier_matches.width * m->inlier_matches.height +
         8LL * m->points3d.width * m->points3d.height;
}

// ---- Size queries

int NViewMatcher::getMaxTrack() {
  const int n = std::min(image_count(), pair_matrix.size);
  if (image_count() < 2) return 0;
  long long total = 0;
  for (int j = 1; j < n; ++j) {
    int best = 0;
    for (int i = 0; i < j; ++i) {
      const TwoViewMatcher* m = pair_matrix.at(i, j);
      if (m && m->NF > best) best = m->NF;
    }
    // Each image adds twice its strongest inlier count with an earlier image; best counts 100 and
    // 300 give 800, capped at kMaxTrackEstimate.
    total += 2LL * best;
    if (total >= kMaxTrackEstimate) return kMaxTrackEstimate;
  }
  return static_cast<int>(total);
}

int NViewMatcher::getMaxIMatch() {
  const int n = std::min(image_count(), pair_matrix.size);
  int best = 0;
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      const TwoViewMatcher* m = pair_matrix.at(i, j);
      if (m && m->NF > best) best = m->NF;
    }
  }
  return best;
}

int NViewMatcher::getMaxPoint() { return getMaxIMatch(); }

int NViewMatcher::getMaxFeature() {
  int best = 0;
  for (const BasicImage* photo : image_list) {
    if (photo && photo->count > best) best = photo->count;
  }
  return best;
}

// n > 0 caps each photo's features at n; a feature takes 4 bytes times 3 or 5 values, so 10 photos
// of 8000 features at 5 values give 1,600,000 bytes, shifted down to 1 MB.
int NViewMatcher::getFeatureSizeMB(int n) {
  long long features = 0;
  for (const BasicImage* photo : image_list) {
    if (!photo || photo->count <= 0) continue;
    features += (n > 0) ? std::min(photo->count, n) : photo->count;
  }
  const int w = param_less_visualization_data ? 3 : 5;
  return static_cast<int>((4LL * features * w) >> 20);
}

int NViewMatcher::getMatchSizeMB() {
  // Half of a size-by-size table of 8-byte cells: size 100 gives 40,000 bytes.
  long long bytes = static_cast<long long>(pair_matrix.size) * pair_matrix.size * 8 / 2;
  const int n = std::min(image_count(), pair_matrix.size);
  int counted = 0;
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      const TwoViewMatcher* m = pair_matrix.at(i, j);
      if (!m) continue;
      bytes += MatcherBytes(m);
      ++counted;
    }
  }
  const int r = static_cast<int>(bytes >> 20);
  // Cached in match_size_mb; printed only above 100 MB with at least two records.
  match_size_mb = r;
  if (r > 100 && counted >= 2)
    GlobalTasks::GlobalPrintFormated("%dMB used to store %d matching records;\r\n", r, counted);
  return r;
}

// ---- Releases

void NViewMatcher::ReleaseFeatureData() {
  for (BasicImage* photo : image_list) {
    if (!photo) continue;
    photo->ReleaseFeatureData();
    photo->color_state = 0;
  }
}

void NViewMatcher::ReleaseDescriptorData() {
  for (BasicImage* photo : image_list) {
    if (!photo || !photo->descriptors) continue;
    delete photo->descriptors;
    // Nulling the pointer lets a later call skip this photo.
    photo->descriptors = nullptr;
  }
}

void NViewMatcher::ReleaseMatches() {
  // Only pairs within the image count are released; the placeholder pair (0, 1) is kept.
  const int n = std::min(image_count(), pair_matrix.size);
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      if (i == 0 && j == 1) continue;
      DeleteMatcher(i, j);
    }
  }
}

// Frees the matcher of every pair of this model's cameras.
void NViewMatcher::ReleaseUsedMatch(ModelNV* model) {
  if (!model) return;
  const std::vector<int>& cameras = model->camera_list;
  for (size_t p = 0; p < cameras.size(); ++p) {
    for (size_t q = p + 1; q < cameras.size(); ++q) {
      // The placeholder pair's matcher lives as long as the workspace.
      if (std::min(cameras[p], cameras[q]) == 0 && std::max(cameras[p], cameras[q]) == 1) continue;
      DeleteMatcher(cameras[p], cameras[q]);
    }
  }
}
