#include "gui/logic/LogFollow.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A view 100 high over a text whose height changes: each step either
// scrolls to a top, or grows or shrinks the text.
struct Step {
  enum Kind { kScroll, kText } kind;
  double amount;  // the new top, or the new text height
  double want_top;
  bool want_following;
};

TEST(LogFollow, FollowsTheEndUntilTheUserScrollsAwayAndAgainOnceBack) {
  const double page = 100;
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"text that grows keeps its end in sight",
       {{Step::kText, 150, 50, true}, {Step::kText, 400, 300, true}}},
      {"scrolled up: growing text leaves the view where the user put it",
       {{Step::kText, 400, 300, true}, {Step::kScroll, 120, 120, false}, {Step::kText, 900, 120, false}}},
      {"scrolled back to the end: following again",
       {{Step::kText, 400, 300, true},
        {Step::kScroll, 0, 0, false},
        {Step::kScroll, 300, 300, true},
        {Step::kText, 500, 400, true}}},
      {"within a pixel of the end counts as the end",
       {{Step::kText, 400, 300, true}, {Step::kScroll, 299.5, 299.5, true}, {Step::kText, 450, 350, true}}},
      {"text shorter than the view stays at the top",
       {{Step::kText, 60, 0, true}, {Step::kText, 90, 0, true}, {Step::kText, 101, 1, true}}},
      {"a trim that pulls the end up to the view follows again",
       {{Step::kText, 4000, 3900, true}, {Step::kScroll, 3000, 3000, false}, {Step::kText, 700, 600, true}}},
  };
  for (const Case& c : cases) {
    LogFollow follow;
    double top = 0, upper = 0;
    for (size_t k = 0; k < c.steps.size(); ++k) {
      const Step& s = c.steps[k];
      if (s.kind == Step::kScroll) {
        top = s.amount;
      } else {
        upper = s.amount;
        // The view clamps its top to the new height, tells that the range
        // changed, then that the top moved.
        if (top > upper - page) top = upper > page ? upper - page : 0;
        top = follow.Follow(top, page, upper);
      }
      follow.Scrolled(top, page, upper);
      EXPECT_EQ(top, s.want_top) << c.what << ", step " << k;
      EXPECT_EQ(follow.following(), s.want_following) << c.what << ", step " << k;
    }
  }
}

}  // namespace
