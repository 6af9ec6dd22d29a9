// Track construction: every verified correspondence of a newly placed camera
// extends, merges, marks, blocks or creates tracks of the model.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "geometry/VisionUtil.h"
#include "matching/TwoViewMatcher.h"

using Model = NViewMatcher::ModelNV;

namespace {

// The measured point of a feature; false when the photo has no such row.
bool MeasuredPointOf(const Model& model, int image, int feature, float& x, float& y) {
  // Negative ids and images past the model's photo count are rejected before the photo is touched,
  // so callers may pass unchecked values.
  if (image < 0 || image >= model.image_count() || feature < 0) return false;
  const BasicImage* p = model.photo(image);
  // A location table narrower than two columns has no x and y, so the feature counts as missing,
  // just like a row past the table's height.
  if (!p || !p->locations || feature >= p->locations->height || p->locations->width < 2) return false;
  const float* loc = (*p->locations)[feature];
  // The raw location is turned into the measured point here, so every caller compares and stores
  // the same corrected coordinates.
  Model::GetMeasuredPoint(*p, loc[0], loc[1], x, y);
  return true;
}

// The map slot of a feature, or null when the image has no map or the
// feature lies beyond it.
int* MapSlot(Model& model, int image, int feature) {
  if (image < 0 || image >= static_cast<int>(model.feature_track_map.size())) return nullptr;
  int* map = model.feature_track_map[image];
  // Features are bounded by feature_counts for that image; a null map pointer also yields null,
  // which callers treat as a feature that cannot be recorded.
  if (!map || feature < 0 || feature >= model.feature_counts[image]) return nullptr;
  return &map[feature];
}

// Map values follow one scheme: 0 is free, -1 is blocked, a positive value is one track id, and a
// value below -1 names entry -v of multi_track_list, which lists competing tracks. For example -5
// is entry 5 when the list holds at least six entries.
bool IsEntry(const Model& model, int v) { return v < -1 && -v < static_cast<int>(model.multi_track_list.size()); }

// Removes every member of entry -v other than the kept ones and frees the
// entry; the caller rewrites the map value.
void DissolveEntry(Model& model, int v, int keep_a, int keep_b) {
  NViewMatcher::MultiTrack& entry = model.multi_track_list[-v];
  // All kMaxTracks slots are scanned, not only the first count, since emptied slots may sit among
  // them; keep values of 0 remove every member.
  for (int s = 0; s < NViewMatcher::MultiTrack::kMaxTracks; ++s) {
    const int t = entry.tracks[s];
    if (t != 0 && t != keep_a && t != keep_b) model.RemoveTrack(t);
  }
  entry.count = 0;
  // The index goes to free_multi_slots for AddTrackToPoint to reuse; the tracks array is left as
  // is and is cleared only on reuse.
  model.free_multi_slots.push_back(-v);
}

// Ids outside track_list read as state 0, the same as a freed track, so callers need no separate
// range check.
int TrackState(const Model& model, int t) {
  return (t > 0 && t < static_cast<int>(model.track_list.size())) ? model.track_list[t].state : 0;
}

// Two map values that already tie the features together.
bool AreLinked(const Model& model, int va, int vb) {
  // Zero means no track on that side, which never links; equal nonzero values, the same entry
  // included, always do.
  if (va == 0 || vb == 0) return false;
  if (va == vb) return true;
  const bool ea = IsEntry(model, va), eb = IsEntry(model, vb);
  if (ea && eb) {
    // Empty slots count as shared values too.
    const NViewMatcher::MultiTrack& a = model.multi_track_list[-va];
    const NViewMatcher::MultiTrack& b = model.multi_track_list[-vb];
    for (int s : a.tracks) {
      for (int r : b.tracks) {
        if (s == r) return true;
      }
    }
    return false;
  }
  // A lone track links to an entry only while it is still a competitor (state 2 or less) and sits
  // in one of the entry's slots; va = 7 in state 1 and vb = -4 whose slots hold 7 are linked.
  auto member = [&](int t, int entry_value) {
    if (t <= 0 || TrackState(model, t) > 2 || !IsEntry(model, entry_value)) return false;
    for (int s : model.multi_track_list[-entry_value].tracks) {
      if (s == t) return true;
    }
    return false;
  };
  return member(va, vb) || member(vb, va);
}

// True when the baseline runs within the forward-motion angle of the
// camera's optical axis.
bool IsForwardMotion(const PMatrix& camera, const double b[3], double cos2) {
  // The third row of the rotation is used as the optical axis.
  const double* z = camera.rotation[2];
  const double d = z[0] * b[0] + z[1] * b[1] + z[2] * b[2];
  // Squared cosines avoid a square root: a threshold of 0.9 gives cos2 = 0.81, and a baseline
  // along the axis has d² equal to its squared length, so it counts. Squaring makes a baseline
  // pointing backward along the axis count too.
  return d * d > cos2 * (b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
}

// Metres between two GPS positions; the largest float when one is unknown.
float GpsDistance(const BasicImage& a, const BasicImage& b) {
  // A zero latitude or longitude reads as unknown; FLT_MAX then keeps the pair out of any
  // closeness test.
  if (a.latitude == 0 || a.longitude == 0 || b.latitude == 0 || b.longitude == 0) return FLT_MAX;
  const float dlat = static_cast<float>(a.latitude - b.latitude);
  const float dlon = static_cast<float>(a.longitude - b.longitude);
  const float sum = dlat * dlat + dlon * dlon;
  // Degree differences are scaled by the earth radius times pi/180; 0.001 degree of latitude gives
  // about 111 metres.
  return static_cast<float>(std::sqrt(sum) * 6371000.0 * M_PI / 180.0);
}

}  // namespace

// Returns the first live candidate whose reprojection error in the photo is below the threshold,
// or 0. A threshold of 0 means the workspace default. A single track id gives one candidate, an
// entry gives each nonzero member in slot order, and 0 or -1 give none.
int Model::TestProjection(int map_value, int image, int feature, double threshold) {
  if (threshold == 0) threshold = workspace->param_projection_threshold;
  if (image < 0 || image >= static_cast<int>(camera_matrices.size())) return 0;
  float x, y;
  if (!MeasuredPointOf(*this, image, feature, x, y)) return 0;
  int candidates[MultiTrack::kMaxTracks];
  int n = 0;
  if (map_value > 0) {
    candidates[n++] = map_value;
  } else if (IsEntry(*this, map_value)) {
    for (int t : multi_track_list[-map_value].tracks) {
      if (t != 0) candidates[n++] = t;
    }
  }
  const PMatrix& camera = camera_matrices[image];
  for (int k = 0; k < n; ++k) {
    const int t = candidates[k];
    // Freed tracks may still sit in an entry's slots; state 0 skips them.
    if (TrackState(*this, t) == 0) continue;
    // Strictly below: an error equal to the threshold does not fit.
    if (threshold > GetProjectionError(camera, track_list[t].position, x, y)) return t;
  }
  return 0;
}

// Track t gains no observation when it is dead, when it already sees this photo, or when the
// feature already belongs to t or is blocked.
void Model::AddPointToTrack(int t, int image, int feature) {
  if (TrackState(*this, t) == 0) return;
  ObservationList& list = observation_lists[t];
  // One track keeps at most one feature per photo; the first observation of a photo wins.
  for (int k = 0; k < list.count; ++k) {
    if (list.observations[k].image == image) return;
  }
  int* slot = MapSlot(*this, image, feature);
  // A blocked feature never joins a track again.
  if (slot && (*slot == t || *slot == -1)) return;
  float x, y;
  if (!MeasuredPointOf(*this, image, feature, x, y)) return;

  NVTrack& track = track_list[t];
  // State 2 or less marks a new or competing track; its first extra photo lifts it to 3 and
  // settles each of its features for it.
  if (track.state <= 2) {
    // Established now: competitors on its features lose.
    for (int k = 0; k < list.count; ++k) {
      int* own = MapSlot(*this, list.observations[k].image, list.observations[k].feature);
      if (!own || !IsEntry(*this, *own)) continue;
      // Keeping t in both keep arguments removes only the rival tracks; the map value then becomes
      // t itself.
      DissolveEntry(*this, *own, t, t);
      *own = t;
    }
    track.state = 3;
  } else {
    ++track.state;
  }

  if (slot) {
    const int v = *slot;
    // The feature's previous single owner is removed outright, as a feature holds one settled
    // track; v equal to t was ruled out above.
    if (v > 0) {
      RemoveTrack(v);
    } else if (IsEntry(*this, v)) {
      DissolveEntry(*this, v, t, t);
    }
    *slot = t;
  }

  GrowObservations(list, list.count + 1, std::max(image_count(), list.count + 1));
  list.observations[list.count++] = {image, feature, x, y};
  ++projection_count;
  ++model_info.projections_added;
  // Change tag 1 marks an extended track, while AddNewTrackFromMatch gives new tracks 2.
  track.change_tag = 1;
}

// Records t as a claimant of the feature without adding observations: a free slot takes t, a slot
// with one track becomes a two-member entry, and an entry takes t into a spare slot.
void Model::AddTrackToPoint(int t, int image, int feature) {
  int* slot = MapSlot(*this, image, feature);
  if (!slot || *slot == t || *slot == -1) return;
  const int v = *slot;
  if (v == 0) {
    *slot = t;
    return;
  }
  if (v > 0) {
    int index;
    // An index released by DissolveEntry is reused before multi_track_list grows.
    if (!free_multi_slots.empty()) {
      index = free_multi_slots.back();
      free_multi_slots.pop_back();
    } else {
      index = static_cast<int>(multi_track_list.size());
      multi_track_list.emplace_back();
    }
    MultiTrack& entry = multi_track_list[index];
    // Clears leftovers from the entry's previous use.
    entry = MultiTrack();
    entry.count = 2;
    entry.tracks[0] = v;
    entry.tracks[1] = t;
    *slot = -index;
    // Both tracks drop to state 1, marking them as competitors for this feature until one gets
    // established.
    track_list[v].state = 1;
    track_list[t].state = 1;
    return;
  }
  if (!IsEntry(*this, v)) return;
  MultiTrack& entry = multi_track_list[-v];
  // An emptied slot among the first count is filled first; slots {4, 0, 9} with count 3 put t in
  // slot 1 and count stays 3.
  const int counted = std::min(entry.count, static_cast<int>(MultiTrack::kMaxTracks));
  for (int s = 0; s < counted; ++s) {
    if (entry.tracks[s] == 0) {
      entry.tracks[s] = t;
      track_list[t].state = 1;
      return;
    }
  }
  // When the entry is full with no empty slot, t is not recorded for this feature and its state is
  // unchanged.
  if (entry.count < MultiTrack::kMaxTracks) {
    entry.tracks[entry.count++] = t;
    track_list[t].state = 1;
  }
}

// Triangulates a fresh two-view track from a match, returning 1 when one was created and 0
// otherwise.
int Model::AddNewTrackFromMatch(int image1, int feature1, int image2, int feature2) {
  int* slot1 = MapSlot(*this, image1, feature1);
  int* slot2 = MapSlot(*this, image2, feature2);
  if (!slot1 || !slot2 || image1 == image2) return 0;
  // A sixth claimant blocks the feature instead.
  bool blocked = false;
  // An entry holding more than four competitors is dissolved with no track kept and the feature
  // blocked; both slots are handled before the return, so one can be blocked even when the other
  // already was.
  for (int* slot : {slot1, slot2}) {
    if (IsEntry(*this, *slot) && multi_track_list[-*slot].count > 4) {
      DissolveEntry(*this, *slot, 0, 0);
      *slot = -1;
    }
    blocked = blocked || *slot == -1;
  }
  if (blocked) return 0;

  float x1f, y1f, x2f, y2f;
  if (!MeasuredPointOf(*this, image1, feature1, x1f, y1f) || !MeasuredPointOf(*this, image2, feature2, x2f, y2f))
    return 0;
  const PMatrix& camera1 = camera_matrices[image1];
  const PMatrix& camera2 = camera_matrices[image2];
  const double x1[2] = {x1f, y1f}, x2[2] = {x2f, y2f};
  const double d1[2] = {camera1.radial_k1, camera1.radial_k2};
  const double d2[2] = {camera2.radial_k1, camera2.radial_k2};
  double X[3];
  // Triangulation uses each camera's projection matrix, focal length and two radial terms; a
  // failure here or a rejection by IsGoodNewTrack leaves the model unchanged.
  if (!VisionUtil::TriangulatePP(x1, x2, &camera1.projection[0][0], &camera2.projection[0][0], X,
                                 static_cast<float>(camera1.focal), static_cast<float>(camera2.focal), d1, d2,
                                 workspace->param_projection_distortion))
    return 0;
  if (!workspace->IsGoodNewTrack(camera1, camera2, x1, x2, X)) return 0;

  const int t = AllocateTrackId();
  NVTrack& track = track_list[t];
  track.change_tag = 2;
  ObservationList& list = observation_lists[t];
  list.count = 0;
  GrowObservations(list, 4, 4);
  list.observations[list.count++] = {image1, feature1, x1f, y1f};
  list.observations[list.count++] = {image2, feature2, x2f, y2f};
  track.first_image = image1;
  track.second_image = image2;
  // State 2 marks a track seen in exactly two photos and not yet established.
  track.state = 2;
  std::copy(X, X + 3, track.position);
  const FeatureData::LocationData& rows = *photo(image1)->locations;
  // A third location column holds the colour, its bytes read as three unsigned chars; narrower
  // tables give black.
  if (rows.width >= 3) {
    const unsigned char* rgb = reinterpret_cast<const unsigned char*>(&rows[feature1][2]);
    std::copy(rgb, rgb + 3, track.color);
  } else {
    std::fill(track.color, track.color + 3, 0);
  }
  projection_count += 2;
  model_info.projections_added += 2;
  ++model_info.points_added;
  // The track enters the feature maps only now; a feature already claimed by another track becomes
  // a competition entry instead of being overwritten.
  AddTrackToPoint(t, image1, feature1);
  AddTrackToPoint(t, image2, feature2);
  return 1;
}

// Applies one correspondence, choosing the case from the two map values: blocked or shared
// features are left alone, a mapped side tries to take the other feature by reprojection, two
// mapped sides may merge, and otherwise a new track is triangulated when allow_new is set.
void Model::AddMatch(int image1, int feature1, int image2, int feature2, int allow_new) {
  int* slot1 = MapSlot(*this, image1, feature1);
  int* slot2 = MapSlot(*this, image2, feature2);
  if (!slot1 || !slot2) return;
  const int t1 = *slot1, t2 = *slot2;
  const bool mark = workspace->param_mark_conflicting_tracks;

  if (t1 == -1 || t2 == -1) return;
  if (t2 > 0 && t1 == t2) return;
  if (t1 == 0 && t2 == 0) {
    if (allow_new) AddNewTrackFromMatch(image1, feature1, image2, feature2);
    return;
  }
  if (t2 == 0) {
    // Feature 2 joins whichever track of t1 reprojects within the default threshold.
    const int c = TestProjection(t1, image2, feature2, 0);
    if (c) {
      AddPointToTrack(c, image2, feature2);
      return;
    }
    // Only this branch and the final fallback call AddBadPointToTrack, and only for t1.
    if (mark) AddBadPointToTrack(t1);
    // An established t1 that fails to reproject prevents a new track; an entry or a young track
    // does not.
    if (allow_new && (t1 < -1 || TrackState(*this, t1) <= 2))
      AddNewTrackFromMatch(image1, feature1, image2, feature2);
    return;
  }
  if (t1 == 0) {
    const int c = TestProjection(t2, image1, feature1, 0);
    if (c) {
      AddPointToTrack(c, image1, feature1);
      return;
    }
    if (allow_new && (t2 < -1 || TrackState(*this, t2) <= 2))
      AddNewTrackFromMatch(image1, feature1, image2, feature2);
    return;
  }

  if (workspace->param_merge_tracks) {
    // A merge threshold of 0 falls back to the general projection threshold.
    const double threshold = workspace->param_merge_track_threshold != 0 ? workspace->param_merge_track_threshold
                                                                         : workspace->param_projection_threshold;
    const int a = TestProjection(t1, image2, feature2, threshold);
    // b is tested only when a passed; when both fit, track a takes b's observations.
    const int b = a ? TestProjection(t2, image1, feature1, threshold) : 0;
    if (a && b) {
      if (a == b) return;
      ObservationList& la = observation_lists[a];
      ObservationList& lb = observation_lists[b];
      const int old_count = la.count;
      GrowObservations(la, old_count + lb.count, std::max(image_count(), old_count + lb.count));
      bool refused = false;
      // Copying stops at the first photo both tracks see with different features; the same feature
      // in the same photo is skipped rather than copied twice.
      for (int k = 0; k < lb.count && !refused; ++k) {
        const Observation& o = lb.observations[k];
        bool copy = true;
        for (int j = 0; j < old_count; ++j) {
          if (la.observations[j].image != o.image) continue;
          copy = false;
          // One track may not see two features of one photo.
          refused = la.observations[j].feature != o.feature;
          break;
        }
        if (copy) la.observations[la.count++] = o;
      }
      // Every feature of a is repointed to a; blocked features stay blocked, and entries are
      // dissolved keeping a and b so neither is removed, since b is freed by hand below.
      if (!refused) {
        lb.count = 0;
        for (int k = 0; k < la.count; ++k) {
          int* slot = MapSlot(*this, la.observations[k].image, la.observations[k].feature);
          if (!slot) continue;
          if (*slot >= 0) {
            *slot = a;
          } else if (IsEntry(*this, *slot)) {
            DissolveEntry(*this, *slot, a, b);
            *slot = a;
          }
        }
        // State becomes the merged observation count: 3 observations plus 4, one sharing a photo
        // and feature, give 6.
        track_list[a].state = la.count;
        track_list[b].state = 0;
        free_track_ids.push_back(b);
        ++model_info.track_merges;
        track_list[a].change_tag = 1;
        return;
      }
      // On refusal the copied observations are dropped by restoring the count; the grown capacity
      // stays.
      la.count = old_count;
    }
  }

  const int s1 = TrackState(*this, t1), s2 = TrackState(*this, t2);
  // Two established tracks are never merged here; an established track takes the other feature
  // only when it itself reprojects there.
  if (t1 > 0 && s1 >= 3) {
    if (t2 > 0 && s2 >= 3) return;
    if (TestProjection(t1, image2, feature2, 0)) AddPointToTrack(t1, image2, feature2);
    return;
  }
  if (t2 > 0 && s2 >= 3) {
    if (TestProjection(t2, image1, feature1, 0)) AddPointToTrack(t2, image1, feature1);
    return;
  }
  // With neither side established, every candidate of either side gets a reprojection test before
  // a new track is tried.
  if (const int c = TestProjection(t1, image2, feature2, 0)) {
    AddPointToTrack(c, image2, feature2);
    return;
  }
  if (const int c = TestProjection(t2, image1, feature1, 0)) {
    AddPointToTrack(c, image1, feature1);
    return;
  }
  if (!allow_new) return;
  if (mark) AddBadPointToTrack(t1);
  AddNewTrackFromMatch(image1, feature1, image2, feature2);
}

// Pairs with fewer than param_pair_inlier_num_min inliers, or with an image outside the photos or
// camera matrices, are skipped.
void Model::AddMatchFromMatcher(int image_a, int image_b, int skip_linked, int check_pair) {
  TwoViewMatcher* m = matcher(image_a, image_b);
  const NViewMatcher& ws = *workspace;
  if (!m || m->NF < ws.param_pair_inlier_num_min) return;
  const int images = image_count();
  if (image_a < 0 || image_b < 0 || image_a >= images || image_b >= images) return;
  if (image_a >= static_cast<int>(camera_matrices.size()) || image_b >= static_cast<int>(camera_matrices.size()))
    return;

  const PMatrix& ca = camera_matrices[image_a];
  const PMatrix& cb = camera_matrices[image_b];
  const double base[3] = {cb.center[0] - ca.center[0], cb.center[1] - ca.center[1], cb.center[2] - ca.center[2]};
  const double cos2 = ws.param_forward_motion_threshold * ws.param_forward_motion_threshold;
  const BasicImage& pa = *photo(image_a);
  const BasicImage& pb = *photo(image_b);
  int allow_new = 1;
  // New tracks fall back to virtual_image_flag when the baseline runs near either camera's axis,
  // when check_pair is 0, when GPS spread exceeds 10 and the photos are closer than
  // gps_same_place, or when either photo is over three times wider than tall.
  if (IsForwardMotion(ca, base, cos2) || !check_pair || IsForwardMotion(cb, base, cos2) ||
      (ws.gps_spread > 10 && GpsDistance(pa, pb) < ws.gps_same_place) ||
      pa.PhotoINFO::width > 3 * pa.PhotoINFO::height || pb.PhotoINFO::width > 3 * pb.PhotoINFO::height)
    allow_new = ws.virtual_image_flag;

  const Points<int>* list = &m->inlier_matches;
  int n = m->NF;
  // With aggressive triangulation the putative matches replace the inliers when there are over 100
  // and under 80% are inliers: NM 200 and NF 150 give 1500 < 1600, so all 200 are used.
  if (ws.param_aggressive_triangulation && m->NM > 100 && m->NF * 10 < m->NM * 8) {
    if (m->putative_matches.width < m->NM) m->LoadDefaultPMatch();
    list = &m->putative_matches;
    n = m->NM;
  }
  // Two rows are needed, one per photo; n is then clipped to the list's width.
  if (list->height < 2) return;
  n = std::min(n, list->width);

  const int points_before = model_info.points_added;
  const int projections_before = model_info.projections_added;
  // Row 0 holds the smaller slot's features.
  const int row_a = image_a < image_b ? 0 : 1;
  const int count_a = image_a < static_cast<int>(feature_counts.size()) ? feature_counts[image_a] : 0;
  const int count_b = image_b < static_cast<int>(feature_counts.size()) ? feature_counts[image_b] : 0;
  for (int k = 0; k < n; ++k) {
    const int fa = (*list)[row_a][k];
    const int fb = (*list)[1 - row_a][k];
    if (fa < 0 || fb < 0 || fa >= count_a || fb >= count_b) continue;
    if (skip_linked) {
      const int* va = MapSlot(*this, image_a, fa);
      const int* vb = MapSlot(*this, image_b, fb);
      if (va && vb && AreLinked(*this, *va, *vb)) continue;
    }
    // Image b is passed first, so AddMatch's t1 is image b's map value.
    AddMatch(image_b, fb, image_a, fa, allow_new);
  }
  // Only a full pass records usage: projections added minus points added. A new track adds 2 and
  // 1, an extension 1 and 0, so 10 new tracks and 5 extensions give 25 - 10 = 15.
  if (!skip_linked) {
    m->reconstruction_use_count = static_cast<short>((model_info.projections_added - projections_before) -
                                                     (model_info.points_added - points_before));
  }
}
