// Consistency check of a model's tracks, observations and feature maps, for
// tests that mutate a model: run it after every mutating call.
#ifndef KORV_ENGINE_TESTS_MODELINVARIANT_H_
#define KORV_ENGINE_TESTS_MODELINVARIANT_H_

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "engine/NViewMatcher.h"

namespace korv_test {

// Holds when:
// - track_list and observation_lists have the same length, at least
//   track_capacity, and track_count does not exceed it;
// - every free id is a free track below track_count, listed once;
// - every observation (image, feature) of a live track t is found through
//   the image's map, when the image has one (value t, or a multi-track entry
//   listing t), and a track lists each image at most once;
// - every map value v > 0 names a live track with an observation on that
//   image and feature; every track a multi-track entry lists (slots below
//   its count) is 0 or such a track, and empty slots past count stay 0.
inline ::testing::AssertionResult ModelIsConsistent(const NViewMatcher::ModelNV& model) {
  std::ostringstream why;
  const int tracks = static_cast<int>(model.track_list.size());
  if (static_cast<int>(model.observation_lists.size()) != tracks && model.track_capacity > 0)
    why << "track_list has " << tracks << " entries, observation_lists " << model.observation_lists.size() << "; ";
  if (model.track_capacity > 0 && (tracks < model.track_capacity || model.track_count > model.track_capacity))
    why << "capacity " << model.track_capacity << ", entries " << tracks << ", track_count " << model.track_count
        << "; ";
  std::set<int> free_ids;
  for (int t : model.free_track_ids) {
    if (!free_ids.insert(t).second) why << "free id " << t << " listed twice; ";
    if (t <= 0 || t >= model.track_count || t >= tracks || model.track_list[t].state != 0)
      why << "free id " << t << " is not a free track; ";
  }
  auto map_of = [&](int image) -> const int* {
    if (image < 0 || image >= static_cast<int>(model.feature_track_map.size())) return nullptr;
    return model.feature_track_map[image];
  };
  auto observes = [&](int t, int image, int feature) {
    const NViewMatcher::ObservationList& list = model.observation_lists[t];
    for (int k = 0; k < list.count; ++k) {
      if (list.observations[k].image == image && list.observations[k].feature == feature) return true;
    }
    return false;
  };
  auto live = [&](int t) { return t > 0 && t < model.track_count && t < tracks && model.track_list[t].state > 0; };

  const int last = std::min(model.track_count, std::min(tracks, static_cast<int>(model.observation_lists.size())));
  for (int t = 1; t < last; ++t) {
    if (model.track_list[t].state <= 0) continue;
    const NViewMatcher::ObservationList& list = model.observation_lists[t];
    std::set<int> images;
    for (int k = 0; k < list.count; ++k) {
      const NViewMatcher::Observation& o = list.observations[k];
      if (!images.insert(o.image).second) why << "track " << t << " sees image " << o.image << " twice; ";
      const int* map = map_of(o.image);
      if (!map) continue;
      if (o.feature < 0 || o.feature >= model.feature_counts[o.image]) {
        why << "track " << t << " names feature " << o.feature << " beyond image " << o.image << "'s map; ";
        continue;
      }
      const int v = map[o.feature];
      bool found = v == t;
      if (v < -1 && -v < static_cast<int>(model.multi_track_list.size())) {
        for (int s : model.multi_track_list[-v].tracks) found = found || s == t;
      }
      if (!found) why << "track " << t << " at (" << o.image << ", " << o.feature << ") has map value " << v << "; ";
    }
  }
  for (size_t image = 0; image < model.feature_track_map.size(); ++image) {
    const int* map = model.feature_track_map[image];
    if (!map) continue;
    for (int f = 0; f < model.feature_counts[image]; ++f) {
      const int v = map[f];
      if (v > 0) {
        if (!live(v) || !observes(v, static_cast<int>(image), f))
          why << "map (" << image << ", " << f << ") names track " << v << " that does not observe it; ";
      } else if (v < -1) {
        if (-v >= static_cast<int>(model.multi_track_list.size())) {
          why << "map (" << image << ", " << f << ") names multi entry " << -v << " beyond the list; ";
          continue;
        }
        const NViewMatcher::MultiTrack& entry = model.multi_track_list[-v];
        for (int s = 0; s < NViewMatcher::MultiTrack::kMaxTracks; ++s) {
          const int t = entry.tracks[s];
          if (s >= entry.count && t != 0) why << "multi entry " << -v << " holds a track past its count; ";
          if (t != 0 && (!live(t) || !observes(t, static_cast<int>(image), f)))
            why << "multi entry " << -v << " lists track " << t << " that does not observe (" << image << ", " << f
                << "); ";
        }
      }
    }
  }
  const std::string text = why.str();
  if (text.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text;
}

}  // namespace korv_test

#endif  // KORV_ENGINE_TESTS_MODELINVARIANT_H_
