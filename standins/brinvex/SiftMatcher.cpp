/*
 * Matches the two loaded descriptor sets, either plainly or guided by each feature's location and
 * an optional H and F matrix. Each side is filled by LoadDescriptors and then LoadLocations, in
 * that order, because loading descriptors clears that side's locations. Both match calls hand the
 * sets to MatchDescriptors and return 0 on a set switch or an exception. The setting, load and
 * match calls lock mutex_.
 */
#include "SiftMatcher.h"

#include <algorithm>
#include <exception>
#include <new>

#include "StandinSwitches.h"
#include "foundation/UsableCpus.h"

namespace brinvex {

// A non-positive max_features falls back to 8192, so 0 gives a limit of 8192.
SiftMatcher::SiftMatcher(int max_features)
    : limit_(max_features > 0 ? max_features : 8192),
      threads_(UsableCpuCount()) {
  CountMatcher(1);
  NoteThreads(false, threads_);
}

SiftMatcher::~SiftMatcher() { CountMatcher(-1); }

void SiftMatcher::Destroy() { delete this; }

int SiftMatcher::PrepareContext() {
  std::lock_guard<std::mutex> lock(mutex_);
  int result = SwitchValue("KORV_BRINVEX_MATCH_CONTEXT", 1);
  // language_ starts at 1, so this second switch can only override the result after SelectDevice
  // sets a value above 2.
  if (language_ > 2) result = SwitchValue("KORV_BRINVEX_CUDA_CONTEXT", result);
  return result;
}

void SiftMatcher::SelectDevice(int language) {
  std::lock_guard<std::mutex> lock(mutex_);
  language_ = language;
  NoteLanguage(language);
}

void SiftMatcher::SetFeatureLimit(int limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (limit > 0) limit_ = limit;
}

void SiftMatcher::LoadDescriptors(int which, int count, const unsigned char* descriptors, int) {
  if (which != 0 && which != 1) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the first limit_ features fit, as in a matcher with fixed buffers.
  int n = descriptors ? std::max(0, std::min(count, limit_)) : 0;
  // Old locations would not match the new count, so guided matching returns 0 until LoadLocations
  // runs again.
  locations_[which].clear();
  try {
    sets_[which].Assign(n, descriptors);
  } catch (const std::bad_alloc&) {
    sets_[which].Assign(0, nullptr);
  }
}

void SiftMatcher::LoadLocations(int which, const float* first_x, int gap) {
  if (which != 0 && which != 1) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<float>& xy = locations_[which];
  xy.clear();
  if (!first_x || gap < 0) return;
  // The count comes from the set already loaded, so this call must follow LoadDescriptors for the
  // same side.
  int n = sets_[which].count();
  try {
    xy.resize(static_cast<size_t>(n) * 2);
  } catch (const std::bad_alloc&) {
    return;  // guided matching then finds no locations and returns 0
  }
  for (int k = 0; k < n; ++k) {
    // Each record spans 2 + gap floats; with a gap of 2, feature k reads x at 4k and y at 4k + 1.
    xy[2 * k] = first_x[static_cast<size_t>(k) * (2 + gap)];
    xy[2 * k + 1] = first_x[static_cast<size_t>(k) * (2 + gap) + 1];
  }
}

int SiftMatcher::MatchLoaded(int max, int (*out)[2], int mutual_best, float max_distance,
                             float max_ratio) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (SwitchOn("KORV_BRINVEX_FAIL_MATCH")) return 0;
  MatchRules rules;
  rules.max_distance = max_distance;
  rules.max_ratio = max_ratio;
  rules.mutual_best = mutual_best != 0;
  try {
    return MatchDescriptors(sets_[0], sets_[0].count(), sets_[1], sets_[1].count(), nullptr,
                            rules, max, out, threads_);
  } catch (const std::exception&) {
    return 0;
  }
}

int SiftMatcher::MatchLoadedGuided(int max, int (*out)[2], float H[3][3], float F[3][3],
                                   float max_distance, float max_ratio, float h_distance,
                                   float f_distance, int mutual_best) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (SwitchOn("KORV_BRINVEX_FAIL_MATCH")) return 0;
  int m = sets_[0].count(), n = sets_[1].count();
  // Both sides need one x, y pair per loaded feature, or nothing is matched.
  if (locations_[0].size() != static_cast<size_t>(m) * 2 ||
      locations_[1].size() != static_cast<size_t>(n) * 2)
    return 0;
  Guide guide;
  guide.H = H ? &H[0][0] : nullptr;
  guide.F = F ? &F[0][0] : nullptr;
  guide.xy0 = locations_[0].data();
  guide.xy1 = locations_[1].data();
  guide.h_distance = h_distance;
  guide.f_distance = f_distance;
  MatchRules rules;
  rules.max_distance = max_distance;
  rules.max_ratio = max_ratio;
  rules.mutual_best = mutual_best != 0;
  try {
    return MatchDescriptors(sets_[0], m, sets_[1], n, &guide, rules, max, out, threads_);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace brinvex
