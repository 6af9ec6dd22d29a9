// The sparse model store: cameras, tracks, observations and feature maps of
// one model, their growth, reset and removal, and the model queries.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/ProcessServices.h"
#include "geometry/VisionUtil.h"
#include "matching/TwoViewMatcher.h"

namespace {

// Starting value for the running min and max of a box. Any real coordinate replaces it. A box that
// takes in no point keeps plus or minus this value.
const double kBoxStart = 3.4028234663852886e38;

// Growth step of the track arrays from a capacity c.
int GrownCapacity(int c) { return c + std::max(std::min(c, 5000), c / 10); }

}  // namespace

// ---- Small records

NViewMatcher::ObservationList::ObservationList(ObservationList&& other) noexcept
    : observations(other.observations), count(other.count), capacity(other.capacity) {
  // The source is left empty, so the buffer has a single owner.
  other.observations = nullptr;
  other.count = other.capacity = 0;
}

NViewMatcher::ObservationList& NViewMatcher::ObservationList::operator=(ObservationList&& other) noexcept {
  if (this != &other) {
    // The current buffer is freed before the other's buffer is taken over.
    ReleaseList();
    observations = other.observations;
    count = other.count;
    capacity = other.capacity;
    other.observations = nullptr;
    other.count = other.capacity = 0;
  }
  return *this;
}

void NViewMatcher::ObservationList::AllocateList(int needed, int limit) {
  if (capacity >= needed) return;
  // Doubles from the current capacity, or from 4, until the result reaches needed or limit. With
  // capacity 0, needed 5 and limit 100 the result is 8. With limit 6 it is capped at 6.
  int d = std::max(capacity, 4);
  while (d < needed && d < limit) d *= 2;
  // Never below the records in use, whatever the limit says.
  const int size = std::max(std::min(d, limit), count);
  // The limit can leave the size no larger than the current capacity, and then nothing is
  // reallocated.
  if (size <= capacity) return;
  Observation* grown = new Observation[size];
  // Only the records in use are copied into the new buffer.
  if (count > 0) std::memcpy(grown, observations, sizeof(Observation) * size_t(count));
  delete[] observations;
  observations = grown;
  capacity = size;
}

void NViewMatcher::ObservationList::ReleaseList() {
  delete[] observations;
  observations = nullptr;
  count = capacity = 0;
}

void NViewMatcher::ModelINFO::ReleaseCandidateMasks() {
  for (int* mask : candidate_masks) delete[] mask;
  candidate_masks.clear();
}

// ---- Lifecycle

NViewMatcher::ModelNV::ModelNV(NViewMatcher* owner)
    : scene_extent(0),
      camera_scale(1.0),
      image_list_ref(&owner->image_list),
      pair_matrix_ref(&owner->pair_matrix),
      image_model_count_ref(&owner->image_model_count),
      workspace(owner) {
  // The boxes and centre start at zero until UpdateBoundingBox or an alignment fills them.
  std::fill(point_box, point_box + 6, 0.0);
  std::fill(scene_box, scene_box + 6, 0.0);
  std::fill(point_centre, point_centre + 3, 0.0);
}

// The observation lists and the owned feature-map buffers are released with the model.
NViewMatcher::ModelNV::~ModelNV() { ResetObservationIndex(); }

// Identity rotation, centre at the origin and a focal of 1500 on both axes. This is the fill value
// for camera slots that have no solved pose.
PMatrix NViewMatcher::ModelNV::DefaultCamera() {
  PMatrix camera;
  std::memset(&camera, 0, sizeof(camera));
  camera.projection[0][0] = 1500;
  camera.projection[1][1] = 1500;
  camera.projection[2][2] = 1;
  for (int k = 0; k < 3; ++k) camera.rotation[k][k] = 1;
  camera.prior_focal = 1500;
  camera.focal = 1500;
  camera.UpdateGLMatrix();
  return camera;
}

// The pair matrix holds each pair once, under (smaller, larger), so the indices are ordered before
// the lookup. An index out of range gives null.
TwoViewMatcher* NViewMatcher::ModelNV::matcher(int i, int j) const {
  const int a = std::min(i, j), b = std::max(i, j);
  if (a < 0 || b >= pair_matrix_ref->size) return nullptr;
  return pair_matrix_ref->at(a, b);
}

void NViewMatcher::ModelNV::ResetDenseData() {
  DataLock lock(data_context());
  patches.clear();
  patch_cameras.clear();
  triangles.clear();
  ply_path.clear();
  selected_count = 0;
  // The dense data is cleared under the same lock that the painters read it under.
  DeleteTriangulation();
}

void NViewMatcher::ModelNV::ResetObservationIndex() {
  // Releases every owned map buffer. Observation list 0 is kept, because track id 0 is reserved
  // and never used.
  for (int* map : feature_track_map) delete[] map;
  feature_track_map.clear();
  observation_lists.clear();
  observation_lists.resize(1);
}

void NViewMatcher::ModelNV::ResetModelNV() {
  DataLock lock(data_context());
  // Track id 0 is reserved, so the next id handed out is 1.
  track_count = 1;
  projection_count = 0;
  track_capacity = 0;
  ResetObservationIndex();
  free_multi_slots.clear();
  free_track_ids.clear();
  // Entries 0 and 1 of the multi-track list are never used. A map value of 0 means untracked and
  // -1 is skipped, so only values below -1 index real entries.
  multi_track_list.assign(2, MultiTrack());
  track_list.assign(1, NVTrack());
  feature_counts.clear();
  camera_matrices.clear();
  camera_list.clear();
  selection_mask.clear();
  selected_images.clear();
  // With track_count at 1 this sets the unit box.
  UpdateBoundingBox(false);
  ResetDenseData();
  model_transform.ResetTransformationData();

  ModelINFO& info = model_info;
  info.reallocating = 0;
  info.points_added = info.projections_added = info.track_merges = 0;
  info.constant_camera_count = 0;
  info.constant_count_noted = 0;
  info.cameras_at_full_adjustment = 0;
  info.images_since_adjustment = 0;
  info.cameras_at_harvest = 0;
  info.final_error = 0;
  std::fill(info.timers, info.timers + ModelINFO::kTimerCount, 0.0);
  info.candidate_status.clear();
  info.ReleaseCandidateMasks();
  source_file_name.clear();
}

// Unlike ResetModelNV, this keeps the feature maps, camera matrices, track arrays and their
// capacity, and clears only the solved structure and counters.
void NViewMatcher::ModelNV::ResetReconstruction() {
  DataLock lock(data_context());
  camera_list.clear();
  free_multi_slots.clear();
  free_track_ids.clear();
  track_count = 1;
  projection_count = 0;
  multi_track_list.assign(2, MultiTrack());
  if (track_list.empty()) track_list.resize(1);
  track_list[0].state = 0;
  std::fill(track_list[0].position, track_list[0].position + 3, 0.0);
  ModelINFO& info = model_info;
  info.points_added = info.projections_added = info.track_merges = 0;
  info.constant_camera_count = 0;
  info.constant_count_noted = 0;
  info.cameras_at_full_adjustment = 0;
  info.images_since_adjustment = 0;
  info.cameras_at_harvest = 0;
  info.final_error = 0;
  std::fill(info.timers, info.timers + ModelINFO::kTimerCount, 0.0);
  info.reallocating = 0;
  info.candidate_status.clear();
  info.ReleaseCandidateMasks();
}

GLContext* NViewMatcher::ModelNV::data_context() const {
  // The lock context is taken from photo 0. Without a photo 0 it is null.
  if (image_list_ref && !image_list_ref->empty() && (*image_list_ref)[0]) return (*image_list_ref)[0]->gl_context;
  return nullptr;
}

void NViewMatcher::ModelNV::GrowObservations(ObservationList& list, int needed, int limit) {
  // The lock is taken only when the list must grow.
  if (list.capacity >= needed) return;
  DataLock lock(data_context());
  list.AllocateList(needed, limit);
}

void NViewMatcher::ModelNV::ReallocateModelNV(int image_count, int capacity) {
  // The painters read every table grown here under this lock.
  if (static_cast<int>(feature_track_map.size()) < image_count) {
    DataLock lock(data_context());
    // New slots get no map, the default camera and zero features.
    feature_track_map.resize(image_count, nullptr);
    camera_matrices.resize(image_count, DefaultCamera());
    feature_counts.resize(image_count, 0);
    tried_mask.resize(image_count, 0);
  }
  // The track arrays never shrink: a smaller capacity leaves them as they are.
  if (track_capacity >= capacity) return;
  // The point painter also stops on the flag.
  model_info.reallocating = 1;
  {
    DataLock lock(data_context());
    observation_lists.resize(capacity);
    track_list.resize(capacity);
    track_capacity = capacity;
  }
  model_info.reallocating = 0;
}

int NViewMatcher::ModelNV::AllocateTrackId() {
  // Freed ids are reused first, last freed first.
  if (!free_track_ids.empty()) {
    const int t = free_track_ids.back();
    free_track_ids.pop_back();
    return t;
  }
  // Growing at least to track_count + 1 guarantees a free slot even when GrownCapacity(0) is 0.
  if (track_count >= track_capacity) {
    const int grown = std::max(GrownCapacity(track_capacity), track_count + 1);
    ReallocateModelNV(static_cast<int>(feature_track_map.size()), grown);
  }
  return track_count++;
}

void NViewMatcher::ModelNV::AddFrameToModelNV(int image, int no_map) {
  if (image < 0) return;
  DataLock lock(data_context());
  if (image >= static_cast<int>(feature_track_map.size())) {
    feature_track_map.resize(image + 1, nullptr);
    camera_matrices.resize(image + 1, DefaultCamera());
    feature_counts.resize(image + 1, 0);
  }
  const BasicImage* p = image < image_count() ? photo(image) : nullptr;
  const int n = (p && p->locations) ? p->count : 0;
  int*& map = feature_track_map[image];
  // A map whose feature count still matches is reused and just zeroed.
  if (feature_counts[image] == n && map) {
    std::memset(map, 0, sizeof(int) * size_t(n));
  } else {
    delete[] map;
    map = nullptr;
    feature_counts[image] = n;
    // With no_map set, no track capacity or no features, the slot keeps a null map. HaveFrame then
    // finds the photo through camera_list.
    if (!no_map && track_capacity >= 1 && n >= 1) {
      std::vector<int*>& masks = model_info.candidate_masks;
      // A candidate mask buffer is taken over as the map, and its slot is nulled so that the
      // buffer has one owner.
      if (image < static_cast<int>(masks.size()) && masks[image]) {
        map = masks[image];
        masks[image] = nullptr;
      } else {
        map = new int[n];
      }
      std::memset(map, 0, sizeof(int) * size_t(n));
    }
  }
  // The photo is appended to camera_list without checking whether it is already listed.
  camera_list.push_back(image);
}

void NViewMatcher::ModelNV::AllocateFrameData(int image) {
  if (image < 0 || image >= static_cast<int>(feature_track_map.size())) return;
  if (feature_track_map[image] || feature_counts[image] <= 0) return;
  // The trailing () zero-fills the map, so every feature starts untracked.
  feature_track_map[image] = new int[feature_counts[image]]();
}

// Keeps a model that has cameras but no points. It needs at least two cameras, and fewer than two
// of them may sit at the origin. The boxes are built from camera centres alone.
int NViewMatcher::ModelNV::KeepNoPointModel() {
  if (camera_count() < 2) return 0;
  int at_origin = 0;
  for (int image : camera_list) {
    const double* c = camera_matrices[image].center;
    if (c[0] == 0 && c[1] == 0 && c[2] == 0) ++at_origin;
  }
  if (at_origin >= 2) return 0;
  // Capacity 1 makes the AllocateTrackId below grow to 2, because GrownCapacity(1) = 1 + max(1, 0)
  // = 2.
  ReallocateModelNV(static_cast<int>(feature_track_map.size()), 1);
  for (int image : camera_list) AllocateFrameData(image);
  for (int k = 0; k < 3; ++k) {
    scene_box[2 * k] = kBoxStart;
    scene_box[2 * k + 1] = -kBoxStart;
  }
  for (int image : camera_list) {
    const PMatrix& camera = camera_matrices[image];
    // Cameras whose focal is more than five times their prior are left out of the box.
    if (camera.focal > 5 * camera.prior_focal) continue;
    for (int k = 0; k < 3; ++k) {
      scene_box[2 * k] = std::min(scene_box[2 * k], camera.center[k]);
      scene_box[2 * k + 1] = std::max(scene_box[2 * k + 1], camera.center[k]);
    }
  }
  std::copy(scene_box, scene_box + 6, point_box);
  scene_extent = std::max({point_box[1] - point_box[0], point_box[3] - point_box[2], point_box[5] - point_box[4]});
  camera_scale = scene_extent;
  // One id handed out and freed again: track_count >= 2 keeps the model.
  const int t = AllocateTrackId();
  track_list[t].change_tag = 2;
  ++model_info.points_added;
  free_track_ids.push_back(t);
  return 1;
}

// ---- Removal

void NViewMatcher::ModelNV::RemoveTrack(int t) {
  // A track that is already removed, with state 0, returns at once, so its id is never pushed onto
  // the free list twice.
  if (t <= 0 || t >= static_cast<int>(track_list.size()) || track_list[t].state == 0) return;
  ObservationList& list = observation_lists[t];
  for (int k = 0; k < list.count; ++k) {
    const Observation& o = list.observations[k];
    if (o.image < 0 || o.image >= static_cast<int>(feature_track_map.size())) continue;
    int* map = feature_track_map[o.image];
    if (!map || o.feature < 0 || o.feature >= feature_counts[o.image]) continue;
    int& v = map[o.feature];
    if (v == t) {
      v = 0;
    } else if (v < -1 && -v < static_cast<int>(multi_track_list.size())) {
      MultiTrack& entry = multi_track_list[-v];
      for (int s = 0; s < MultiTrack::kMaxTracks; ++s) {
        if (entry.tracks[s] == t) entry.tracks[s] = 0;
      }
    }
  }
  // The list's buffer is kept for reuse when the id is handed out again.
  list.count = 0;
  track_list[t].state = 0;
  free_track_ids.push_back(t);
}

// Demotes tracks from state 2 to state 1. A positive v is a single track. Otherwise -v indexes a
// multi-track entry, and every listed track in that entry is demoted.
void NViewMatcher::ModelNV::AddBadPointToTrack(int v, int, int) {
  if (v > 0) {
    if (v < static_cast<int>(track_list.size()) && track_list[v].state == 2) track_list[v].state = 1;
    return;
  }
  if (-v >= static_cast<int>(multi_track_list.size())) return;
  const MultiTrack& entry = multi_track_list[-v];
  for (int s = 0; s < entry.count && s < MultiTrack::kMaxTracks; ++s) {
    const int t = entry.tracks[s];
    if (t > 0 && t < static_cast<int>(track_list.size()) && track_list[t].state == 2) track_list[t].state = 1;
  }
}

void NViewMatcher::ModelNV::RemoveFrameTrackData(int image) {
  if (image < 0 || image >= static_cast<int>(feature_track_map.size())) return;
  if (feature_counts[image] == 0 || !feature_track_map[image]) return;
  int* map = feature_track_map[image];
  const int n = feature_counts[image];
  for (int f = 0; f < n; ++f) {
    const int v = map[f];
    if (v == 0 || v == -1) continue;
    if (v > 0) {
      if (v >= static_cast<int>(track_list.size())) continue;
      NVTrack& track = track_list[v];
      if (track.state == 0) continue;
      // A track with two or fewer views would not survive losing this image, so it is removed
      // entirely.
      if (track.state <= 2) {
        RemoveTrack(v);
        continue;
      }
      ObservationList& list = observation_lists[v];
      for (int k = 0; k < list.count; ++k) {
        if (list.observations[k].image != image) continue;
        // The observation is swapped with the last one, which changes the order. For that reason
        // first_image and second_image are read again from the new first two records.
        list.observations[k] = list.observations[list.count - 1];
        --list.count;
        break;
      }
      track.state = list.count;
      if (list.count >= 1) track.first_image = list.observations[0].image;
      if (list.count >= 2) track.second_image = list.observations[1].image;
    } else if (-v < static_cast<int>(multi_track_list.size())) {
      // Every track in a shared entry is removed, and the entry's slot goes back to the free list.
      MultiTrack& entry = multi_track_list[-v];
      for (int s = 0; s < MultiTrack::kMaxTracks; ++s) {
        const int t = entry.tracks[s];
        if (t > 0 && t < static_cast<int>(track_list.size()) && track_list[t].state != 0) RemoveTrack(t);
      }
      entry.count = 0;
      free_multi_slots.push_back(-v);
    }
  }
  // Once its references are cleared, the image's map is freed and its feature count set to 0.
  delete[] feature_track_map[image];
  feature_track_map[image] = nullptr;
  feature_counts[image] = 0;
}

void NViewMatcher::ModelNV::RemoveFrameResultEX(int image) {
  if (track_count < 2) return;
  // The search runs from the back, so the latest occurrence of the photo is found.
  auto it = std::find(camera_list.rbegin(), camera_list.rend(), image);
  if (it == camera_list.rend()) return;
  // Removing one of two cameras would leave no baseline, so the whole model is reset instead.
  if (camera_count() < 3) {
    ResetModelNV();
    return;
  }
  DataLock lock(data_context());
  // The base of the next reverse iterator is the forward position of the camera that was found.
  camera_list.erase(std::next(it).base());
  RemoveFrameTrackData(image);
  while (!selected_images.empty() && !HaveFrame(selected_images.back())) selected_images.pop_back();
  if (image >= 0 && image < static_cast<int>(selection_mask.size())) selection_mask[image] = 0;
}

void NViewMatcher::ModelNV::RemoveTrackAfterImage(int image) {
  // Nothing happens when the photo is the first camera or is not in the model. Otherwise it and
  // every later camera are removed, newest first.
  if (camera_list.empty() || camera_list.front() == image) return;
  auto it = std::find(camera_list.begin(), camera_list.end(), image);
  if (it == camera_list.end()) return;
  const std::vector<int> removed(it, camera_list.end());
  for (auto r = removed.rbegin(); r != removed.rend(); ++r) RemoveFrameResultEX(*r);
  // The removals leave the count as it was; the model information reports it.
  projection_count = CountProjections();
}

int NViewMatcher::ModelNV::CountProjections() const {
  int count = 0;
  const int n = std::min(track_count, static_cast<int>(track_list.size()));
  for (int t = 0; t < n; ++t) {
    // A state-1 track counts as two projections. Any other positive state counts as its value.
    if (track_list[t].state > 0) count += track_list[t].state == 1 ? 2 : track_list[t].state;
  }
  return count;
}

// ---- Observations, tags, colours, selection

void NViewMatcher::ModelNV::GetMeasuredPoint(const BasicImage& photo, float u, float v, float& x, float& y) {
  // With a shared calibration, k[1] and k[3] are subtracted and y is scaled by k[0] / k[2].
  // Otherwise the point is centred on the photo. For example, in a 640x480 photo, (320, 240)
  // becomes (0, 0).
  if (const float* k = photo.shared_calibration) {
    x = u - k[1];
    y = (v - k[3]) * k[0] / k[2];
  } else {
    x = u - float(photo.PhotoINFO::width) * 0.5f;
    y = v - float(photo.PhotoINFO::height) * 0.5f;
  }
}

// Recomputes each observation's x and y from the photo's feature locations. Records whose photo or
// feature is invalid are skipped.
void NViewMatcher::ModelNV::UpdateObservation() {
  const int slots = image_count();
  for (int t = 1; t < track_count && t < static_cast<int>(observation_lists.size()); ++t) {
    ObservationList& list = observation_lists[t];
    for (int k = 0; k < list.count; ++k) {
      Observation& o = list.observations[k];
      if (o.image < 0 || o.image >= slots) continue;
      const BasicImage* p = photo(o.image);
      if (!IsValidPhoto(p) || !p->locations || o.feature < 0 || o.feature >= p->count ||
          o.feature >= p->locations->height)
        continue;
      const float* loc = (*p->locations)[o.feature];
      GetMeasuredPoint(*p, loc[0], loc[1], o.x, o.y);
    }
  }
}

void NViewMatcher::ModelNV::ResetNewTag() {
  for (int t = 1; t < track_count && t < static_cast<int>(track_list.size()); ++t) {
    track_list[t].change_tag = 0;
    track_list[t].ba_flag = 0;
  }
}

// Greedy colouring. Each photo's coverage counts the pending tracks it observes. The photo with
// the highest coverage is decoded, every track in its map takes that feature's colour, and each
// pending track lowers the coverage of all of its photos. The loop then repeats.
void NViewMatcher::ModelNV::UpdateTrackColor(int force, int) {
  const int maps = static_cast<int>(feature_track_map.size());
  std::vector<int> coverage(maps, 0);
  int to_update = 0;
  std::vector<char> pending(track_list.size(), 0);
  for (int t = 1; t < track_count && t < static_cast<int>(track_list.size()); ++t) {
    const NVTrack& track = track_list[t];
    if (track.state <= 0) continue;
    if (!force && (track.color[0] || track.color[1] || track.color[2])) continue;
    ++to_update;
    pending[t] = 1;
    const ObservationList& list = observation_lists[t];
    for (int k = 0; k < list.count; ++k) {
      const int image = list.observations[k].image;
      if (image < 0 || image >= maps || !feature_track_map[image] || image >= image_count()) continue;
      // Photos with a bitmap width of 0 never gain coverage, so they are never chosen.
      if (photo(image)->BitmapRGBI::width != 0) ++coverage[image];
    }
  }
  GlobalTasks::GlobalPrintFormated("%d points to update... ", to_update);
  for (;;) {
    int best = -1;
    for (int image = 0; image < maps; ++image) {
      // On equal coverage the lower slot wins.
      if (feature_track_map[image] && (best < 0 || coverage[image] > coverage[best])) best = image;
    }
    if (best < 0 || coverage[best] == 0) break;
    BasicImage* p = photo(best);
    int uncoloured;
    {
      BasicImage::PhotoLock lock(*p);
      uncoloured = p->color_state == 0;
    }
    // Decoded with no lock held where it can be, so a painter of the photo
    // never waits on the decode.
    if (uncoloured) p->ReadPixelDataAhead();
    {
      BasicImage::PhotoLock lock(*p);
      if (p->color_state == 0) p->GetPixelData();
    }
    p->ComputeColorData(0);
    if (workspace->param_less_visualization_data) {
      BasicImage::PhotoLock lock(*p);
      p->bits = 0;
    }
    int coloured = 0;
    const int* map = feature_track_map[best];
    const int n = std::min(feature_counts[best], p->locations ? p->locations->height : 0);
    for (int f = 0; f < n; ++f) {
      const int t = map[f];
      if (t <= 0 || t >= static_cast<int>(track_list.size())) continue;
      // The feature's colour bytes are stored packed in column 2 of its location row.
      const unsigned char* rgb = reinterpret_cast<const unsigned char*>(&(*p->locations)[f][2]);
      std::copy(rgb, rgb + 3, track_list[t].color);
      ++coloured;
      // Tracks that are already coloured are recoloured here too, but only pending tracks lower
      // the coverage.
      if (!pending[t]) continue;
      pending[t] = 0;
      const ObservationList& list = observation_lists[t];
      for (int k = 0; k < list.count; ++k) {
        const int image = list.observations[k].image;
        if (image >= 0 && image < maps && coverage[image] > 0) --coverage[image];
      }
    }
    // A photo whose coverage stays above 0 would be picked forever.
    coverage[best] = 0;
    GlobalTasks::GlobalPrintFormated("%d, ", coloured);
  }
  GlobalTasks::GlobalPrintFormated("done\r\n");
}

void NViewMatcher::ModelNV::SetImageSelection(const int* list) {
  selection_mask.clear();
  selected_images.clear();
  if (!list) return;
  const int slots = image_count();
  selection_mask.assign(slots, 0);
  // The list ends at the first negative value. Reading also stops at the first index past the
  // slots.
  for (const int* p = list; *p >= 0; ++p) {
    if (*p >= slots) break;
    selection_mask[*p] = 1;
    selected_images.push_back(*p);
  }
}

void NViewMatcher::ModelNV::RestoreFrameOrder() { std::sort(camera_list.begin(), camera_list.end()); }

// ---- Queries

int NViewMatcher::ModelNV::HaveFrame(int image) const {
  // A photo with features is in the model only if it has a map. A featureless slot falls back to a
  // search of camera_list.
  if (camera_list.empty() || image < 0 || image >= static_cast<int>(feature_counts.size())) return 0;
  if (feature_counts[image] >= 1) return image < static_cast<int>(feature_track_map.size()) && feature_track_map[image];
  return std::find(camera_list.begin(), camera_list.end(), image) != camera_list.end();
}

int NViewMatcher::ModelNV::FindNextFrame(int image, int step) const {
  const int n = camera_count();
  if (n < 2) return -1;
  const bool has_maps =
      std::any_of(feature_track_map.begin(), feature_track_map.end(), [](const int* m) { return m != nullptr; });
  // With any map present, a photo that is not in the model restarts at the first camera.
  if (has_maps && !HaveFrame(image)) return camera_list[0];
  auto it = std::find(camera_list.begin(), camera_list.end(), image);
  if (it == camera_list.end()) return camera_list[0];
  const int position = static_cast<int>(it - camera_list.begin());
  // Wraps in both directions. With 5 cameras, position 0 and step -1 give ((-1 % 5) + 5) % 5 = 4.
  return camera_list[((position + step) % n + n) % n];
}

int NViewMatcher::ModelNV::IsPointVisible(int image, int t) const {
  if (image < 0 || t < 0 || t >= static_cast<int>(observation_lists.size())) return 0;
  const ObservationList& list = observation_lists[t];
  for (int k = 0; k < list.count; ++k) {
    if (list.observations[k].image == image) return 1;
  }
  return 0;
}

// Returns 1 when at least two observations come from photos ranked 0 to last. The ranks come from
// GetReverseIndex.
int NViewMatcher::ModelNV::IsPointVisibleInRange(const std::vector<int>& rank, int last, int t) const {
  if (last < 0 || t < 0 || t >= static_cast<int>(observation_lists.size())) return 0;
  const ObservationList& list = observation_lists[t];
  int seen = 0;
  for (int k = 0; k < list.count; ++k) {
    const int image = list.observations[k].image;
    if (image < 0 || image >= static_cast<int>(rank.size())) continue;
    if (rank[image] >= 0 && rank[image] <= last && ++seen >= 2) return 1;
  }
  return 0;
}

int NViewMatcher::ModelNV::GetValidPointCount(int min_views) const {
  int n = 0;
  for (int t = 1; t < track_count && t < static_cast<int>(track_list.size()); ++t) n += track_list[t].state >= min_views;
  return n;
}

// Scans every observation list, unlike GetPointsSeenByCamera, which reads the map.
int NViewMatcher::ModelNV::GetFramePointCount(int image) const {
  int n = 0;
  for (int t = 1; t < track_count && t < static_cast<int>(observation_lists.size()); ++t) {
    const ObservationList& list = observation_lists[t];
    for (int k = 0; k < list.count; ++k) n += list.observations[k].image == image;
  }
  return n;
}

int NViewMatcher::ModelNV::GetPointsSeenByCamera(int image) const {
  if (image < 0 || image >= static_cast<int>(feature_track_map.size()) || !feature_track_map[image]) return 0;
  const int* map = feature_track_map[image];
  // Every nonzero entry counts, including -1 and multi-track references.
  return static_cast<int>(std::count_if(map, map + feature_counts[image], [](int v) { return v != 0; }));
}

// Counts inlier matches whose two features map to the same track, stopping at n. Values 0 and -1
// never count.
int NViewMatcher::ModelNV::GetPointShareCount(int i, int j, int n, int* wide) const {
  const TwoViewMatcher* m = (i == j) ? (i >= 0 && i < pair_matrix_ref->size ? pair_matrix_ref->at(i, i) : nullptr)
                                     : matcher(i, j);
  const int maps = static_cast<int>(feature_track_map.size());
  if (!m || m->NF < workspace->param_pair_inlier_num_min) return 0;
  if (i < 0 || j < 0 || i >= maps || j >= maps || !feature_track_map[i] || !feature_track_map[j]) return 0;
  if (wide) *wide = 0;
  // Row 0 of the inliers holds the smaller slot's features.
  const int row_i = (i <= j) ? 0 : 1;
  const int nf = std::min(m->NF, m->inlier_matches.width);
  if (m->inlier_matches.height < 2) return 0;
  const double c_min = workspace->param_triangle_angle_min;
  int shared = 0;
  for (int k = 0; k < nf && shared < n; ++k) {
    const int fi = m->inlier_matches[row_i][k];
    const int fj = m->inlier_matches[1 - row_i][k];
    if (fi < 0 || fj < 0 || fi >= feature_counts[i] || fj >= feature_counts[j]) continue;
    const int t = feature_track_map[i][fi];
    if (t == 0 || t == -1 || feature_track_map[j][fj] != t) continue;
    ++shared;
    if (!wide || t <= 0 || t >= static_cast<int>(track_list.size())) continue;
    const double* X = track_list[t].position;
    const double* ci = camera_matrices[i].center;
    const double* cj = camera_matrices[j].center;
    double di[3], dj[3];
    for (int a = 0; a < 3; ++a) {
      di[a] = X[a] - ci[a];
      dj[a] = X[a] - cj[a];
    }
    const double dot = di[0] * dj[0] + di[1] * dj[1] + di[2] * dj[2];
    const double ni = di[0] * di[0] + di[1] * di[1] + di[2] * di[2];
    const double nj = dj[0] * dj[0] + dj[1] * dj[1] + dj[2] * dj[2];
    // The squared cosine of the angle between the two rays, compared with
    // param_triangle_angle_min. Rays at 90 degrees or more give 0 and always count as wide.
    const double c = (dot < 0 || ni * nj == 0) ? 0.0 : dot * dot / (ni * nj);
    if (c < c_min) ++*wide;
  }
  return shared;
}

// Sums the unit directions from the point to each observing camera and normalises the result. It
// returns the observation count and leaves a zero vector when there are no usable rays.
int NViewMatcher::ModelNV::GetCameraSeeingPoint(int t, double dir[3]) const {
  dir[0] = dir[1] = dir[2] = 0;
  if (t <= 0 || t >= static_cast<int>(observation_lists.size())) return 0;
  const ObservationList& list = observation_lists[t];
  if (list.count == 0) return 0;
  const double* X = track_list[t].position;
  for (int k = 0; k < list.count; ++k) {
    const double* c = camera_matrices[list.observations[k].image].center;
    double d[3] = {c[0] - X[0], c[1] - X[1], c[2] - X[2]};
    const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (len == 0) continue;
    for (int a = 0; a < 3; ++a) dir[a] += d[a] / len;
  }
  const double len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
  if (len > 0)
    for (int a = 0; a < 3; ++a) dir[a] /= len;
  return list.count;
}

double NViewMatcher::ModelNV::GetProjectionError(const PMatrix& camera, const double X[3], float x, float y) const {
  double p[3];
  for (int r = 0; r < 3; ++r)
    p[r] = camera.projection[r][0] * X[0] + camera.projection[r][1] * X[1] + camera.projection[r][2] * X[2] +
           camera.projection[r][3];
  const double u = p[0] / p[2], v = p[1] / p[2];
  const double k1 = camera.radial_k1, k2 = camera.radial_k2;
  // With mode 0, the measurement is corrected by distortion taken at its own radius. Otherwise the
  // projection is distorted, with its radius normalised by the focal. Either way the squared pixel
  // error is returned.
  if (workspace->param_projection_distortion == 0) {
    const float r2 = x * x + y * y;
    const double s = 1 + k1 * r2 + k2 * double(r2) * r2;
    return (u - x * s) * (u - x * s) + (v - y * s) * (v - y * s);
  }
  const double r2 = (u * u + v * v) / (camera.focal * camera.focal);
  const double s = 1 + k1 * r2 + k2 * r2 * r2;
  return (u * s - x) * (u * s - x) + (v * s - y) * (v * s - y);
}

double NViewMatcher::ModelNV::GetTrackGeometricError(int t) const {
  if (t <= 0 || t >= static_cast<int>(track_list.size()) || track_list[t].state == 0) return 0;
  const ObservationList& list = observation_lists[t];
  if (list.count == 0) return 0;
  double sum = 0;
  for (int k = 0; k < list.count; ++k) {
    const Observation& o = list.observations[k];
    sum += GetProjectionError(camera_matrices[o.image], track_list[t].position, o.x, o.y);
  }
  // The mean squared error over the track's observations.
  return sum / list.count;
}

int NViewMatcher::ModelNV::GetMarginDistortion(int image) const {
  const BasicImage* p = photo(image);
  const PMatrix& camera = camera_matrices[image];
  // h is half the photo's longer side.
  const double h = std::max(p->PhotoINFO::width, p->PhotoINFO::height) / 2;
  const double f = camera.focal;
  if (workspace->param_projection_distortion) {
    const double r = h / f;
    return static_cast<int>(std::floor((VisionUtil::SolveInverseDistortion(r, camera.radial_k1) - r) * f));
  }
  // Without the projection-distortion mode this is the radial shift k1 h^3 + k2 h^5 at the margin.
  return static_cast<int>(std::floor((camera.radial_k1 + camera.radial_k2 * h * h) * h * h * h));
}

void NViewMatcher::ModelNV::GetReverseIndex(const std::vector<int>& list, std::vector<int>& out) const {
  // Maps each photo to its position in the list, with -1 for photos that are not listed. A later
  // duplicate overwrites an earlier one.
  out.assign(image_count(), -1);
  for (size_t k = 0; k < list.size(); ++k) {
    if (list[k] >= 0 && list[k] < static_cast<int>(out.size())) out[list[k]] = static_cast<int>(k);
  }
}

int NViewMatcher::ModelNV::GetAverageImageBytes() const {
  if (camera_list.empty()) return 0;
  long long total = 0;
  // The returned value is the mean width times height of the cameras' photos.
  for (int image : camera_list) total += (long long)photo(image)->PhotoINFO::width * photo(image)->PhotoINFO::height;
  return static_cast<int>(total / camera_count());
}

int NViewMatcher::ModelNV::GetTrackMatrixSizeMB() const {
  long long bytes = static_cast<long long>(observation_lists.capacity()) * sizeof(ObservationList);
  for (int t = 1; t < track_count && t < static_cast<int>(observation_lists.size()); ++t)
    bytes += 16LL * observation_lists[t].capacity;
  return static_cast<int>(bytes >> 20);
}

bool NViewMatcher::ModelNV::IsFarFromOrigin() const {
  const double d = std::sqrt(point_centre[0] * point_centre[0] + point_centre[1] * point_centre[1] +
                             point_centre[2] * point_centre[2]);
  // True when the extent is less than 0.1% of the centre's distance from the origin. For example,
  // an extent of 10 with the centre 20000 away gives 0.0005.
  return scene_extent / d < 0.001;
}

void NViewMatcher::ModelNV::UpdateBoundingBox(bool robust) {
  const long start = _clock();
  bool found = false;
  if (track_count > 2) {
    const int last = std::min(track_count, static_cast<int>(track_list.size()));
    // Tracks with at least three views are tried first. Only if there are none is the box built
    // from two-view tracks.
    for (int m = 3; m >= 2 && !found; --m) {
      double sum[3] = {0, 0, 0};
      // Doubles: in float a box of world coordinates (millions) would have
      // steps of half a unit.
      std::vector<double> axis[3];
      int k = 0;
      for (int a = 0; a < 3; ++a) {
        point_box[2 * a] = kBoxStart;
        point_box[2 * a + 1] = -kBoxStart;
      }
      for (int t = 1; t < last; ++t) {
        if (track_list[t].state < m) continue;
        const double* X = track_list[t].position;
        ++k;
        for (int a = 0; a < 3; ++a) {
          point_box[2 * a] = std::min(point_box[2 * a], X[a]);
          point_box[2 * a + 1] = std::max(point_box[2 * a + 1], X[a]);
          sum[a] += X[a];
          if (robust) axis[a].push_back(X[a]);
        }
      }
      if (k == 0) continue;
      found = true;
      for (int a = 0; a < 3; ++a) {
        if (!robust) {
          point_centre[a] = sum[a] / k;
          continue;
        }
        std::vector<double>& values = axis[a];
        // The robust centre is the median. The box spans the 1st to 99th percentile, widened by 1%
        // of that range on each side. With k = 1000 the bounds are values[10] and values[990].
        std::nth_element(values.begin(), values.begin() + k / 2, values.end());
        point_centre[a] = values[k / 2];
        std::nth_element(values.begin(), values.begin() + k / 100, values.end());
        const double lo = values[k / 100];
        std::nth_element(values.begin(), values.begin() + 99 * k / 100, values.end());
        const double hi = values[99 * k / 100];
        const double g = (hi - lo) / 100;
        point_box[2 * a] = lo - g;
        point_box[2 * a + 1] = hi + g;
      }
    }
  }
  if (found) {
    std::copy(point_box, point_box + 6, scene_box);
    scene_extent = std::max({point_box[1] - point_box[0], point_box[3] - point_box[2], point_box[5] - point_box[4]});
    camera_scale = scene_extent;
    for (int image : camera_list) {
      if (image < 0 || image >= static_cast<int>(camera_matrices.size())) continue;
      const PMatrix& camera = camera_matrices[image];
      // Camera centres widen the scene box, except those of cameras with a focal far above their
      // prior.
      if (camera.focal > 5 * camera.prior_focal) continue;
      for (int a = 0; a < 3; ++a) {
        scene_box[2 * a] = std::min(scene_box[2 * a], camera.center[a]);
        scene_box[2 * a + 1] = std::max(scene_box[2 * a + 1], camera.center[a]);
      }
    }
  } else {
    // No tracks, or none seen twice: the unit box.
    for (int a = 0; a < 3; ++a) {
      point_box[2 * a] = scene_box[2 * a] = -1;
      point_box[2 * a + 1] = scene_box[2 * a + 1] = 1;
      point_centre[a] = 0;
    }
    scene_extent = 2;
    camera_scale = 1;
  }
  model_info.timers[14] += (_clock() - start) * 1e-6;
}

// ---- Workspace side

void NViewMatcher::SetColorModelNV(int target, const unsigned char* rgb) {
  // A nonzero target paints every photo. Otherwise every track slot of every model is painted,
  // including slot 0 and slots past track_count.
  if (target) {
    for (BasicImage* p : image_list) {
      if (p) std::copy(rgb, rgb + 3, p->color);
    }
    return;
  }
  for (ModelNV* model : model_list) {
    for (NVTrack& track : model->track_list) std::copy(rgb, rgb + 3, track.color);
  }
}

void NViewMatcher::UpdateTrackColor(int force, int second) {
  // In single-model view only the current model is coloured, unless force is -1.
  if (visual_param.single_model && force != -1) {
    model_list[current_model]->UpdateTrackColor(force, second);
    return;
  }
  for (ModelNV* model : model_list) model->UpdateTrackColor(force, second);
}
