// The workspace's pair views: the current pair's matcher draws itself.
#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "matching/TwoViewMatcher.h"

namespace {

// The current pair's matcher, its photos marked as shown.
TwoViewMatcher* ShownPair(NViewMatcher& ws) {
  TwoViewMatcher* pair = ws.GetCurrentMatcher();
  pair->image1->load_visual = 1;
  pair->image2->load_visual = 1;
  return pair;
}

}  // namespace

void NViewMatcher::glPaintPutativeMatch() {
  const NViewVisualParam& v = visual_param;
  ShownPair(*this)->glPaintPutativeMatch(v.match_style, v.random_match_subset, v.align_two_images,
                                         v.horizontal_layout);
}

void NViewMatcher::glPaintMatch2D() {
  const NViewVisualParam& v = visual_param;
  ShownPair(*this)->glPaintMatch2D(v.match_style, v.random_match_subset, v.align_two_images, v.horizontal_layout);
}

void NViewMatcher::glPaintMatch3D() {
  // The entry is not created here: an empty pair shows nothing.
  const TwoViewMatcher* entry = GetMatcher(current_pair_first, current_pair_second);
  if (!entry || entry->NE <= 0) return;
  const NViewVisualParam& v = visual_param;
  GetCurrentMatcher()->glPaintMatch3D(1.0f, v.textured_cameras, v.random_match_subset);
}

void NViewMatcher::AnimateFocalLengths(int kind, const std::function<void()>& step_done) {
  const int steps = kind == 3 ? 41 : 21;
  for (int k = 0; k < steps && !GlobalTasks::__TerminateFlag; ++k) {
    float r1 = 1, r2 = 1;
    if (kind == 2) {
      r2 = 0.25f + 0.1f * k;
    } else if (kind == 3) {
      r1 = r2 = 0.05f + 0.05f * k;
    } else {
      r1 = 0.25f + 0.1f * k;
    }
    {
      // The paint thread draws this pair: it must never see half a step.
      DataLock lock(this);
      GetCurrentMatcher()->MatchWithFocalRatio(r1, r2);
    }
    SignalPaintScene();
    if (step_done) step_done();
  }
}
