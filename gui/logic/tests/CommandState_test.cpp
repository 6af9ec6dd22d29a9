/*
 * Checks the command states derived from a UiState. DesiredToggles gives 55 distinct toggles, each
 * a known toggle action with a table entry, and its active set must follow each state field.
 * ToolbarState is checked for which toolbar buttons are shown per view mode and which are pressed.
 * Every case starts from a fresh UiState, so settings never carry from one case to the next.
 */
#include "gui/logic/CommandState.h"

#include <gtest/gtest.h>

#include <set>

#include "gui/logic/CommandTable.h"

namespace {

// Keeps only the ids marked active and drops inactive toggles.
std::set<int> ActiveToggles(const UiState& state) {
  std::set<int> active;
  for (const ToggleState& toggle : DesiredToggles(state)) {
    if (toggle.active) active.insert(toggle.id);
  }
  return active;
}

TEST(DesiredToggles, CoverFiftyFiveDistinctToggleActions) {
  const auto toggles = DesiredToggles(UiState());
  ASSERT_EQ(toggles.size(), 55u);
  std::set<int> ids;
  for (const ToggleState& toggle : toggles) {
    EXPECT_TRUE(ids.insert(toggle.id).second) << toggle.id;
    EXPECT_TRUE(CommandTable::IsToggle(toggle.id)) << toggle.id;
    EXPECT_NE(CommandTable::FindById(toggle.id), nullptr) << toggle.id;
  }
}

TEST(DesiredToggles, FollowTheState) {
  struct Case {
    const char* what;
    void (*set)(UiState&);
    std::set<int> active;
  };
  // The defaults of the record: mode 0, brinvex mode 0, matcher 0, pmvs level 0, ftop 0.
  const std::set<int> base = {32777, 33182, 33298, 33519};
  // Removals are applied before additions. Thumbnails, for example, gives {33182, 33298, 33519,
  // 33190}, with 32777 replaced.
  auto with = [&base](std::set<int> add, std::set<int> remove = {}) {
    std::set<int> out = base;
    for (int id : remove) out.erase(id);
    out.insert(add.begin(), add.end());
    return out;
  };
  const Case cases[] = {
      {"defaults", [](UiState&) {}, base},
      {"thumbnails", [](UiState& s) { s.view_mode = 1; }, with({33190}, {32777})},
      {"inlier matches", [](UiState& s) { s.view_mode = 2; }, with({33007}, {32777})},
      {"putative matches",
       [](UiState& s) {
         s.view_mode = 2;
         s.show_putative_matches = 1;
       },
       with({33019}, {32777})},
      {"dense", [](UiState& s) { s.view_mode = 5; }, with({33467}, {32777})},
      {"research 11", [](UiState& s) { s.view_mode = 11; }, with({33094}, {32777})},
      {"hilight pair", [](UiState& s) { s.hilight_mode = 2; }, with({33038})},
      {"match style 2", [](UiState& s) { s.match_style = 2; }, with({33034})},
      {"remote detector", [](UiState& s) { s.brinvex_mode = -1; }, with({33372}, {33182})},
      {"standard detector", [](UiState& s) { s.brinvex_mode = 2; }, with({33172}, {33182})},
      {"CUDA matcher", [](UiState& s) { s.use_brinvexmatch = 2; }, with({33478})},
      {"GLSL matcher", [](UiState& s) { s.use_brinvexmatch = 1; }, with({33275})},
      {"pmvs level 1 and ftop", [](UiState& s) {
         s.pmvs_level = 1;
         s.gpu_match_ftop = 1;
       }, with({}, {33519, 33298})},
      {"view flags",
       [](UiState& s) {
         s.show_3plus_points = 3;
         s.single_model = 1;
         s.list_enabled = 1;
         s.window_on_top = 1;
       },
       with({33070, 33218, 33441, 33465})},
  };
  for (const Case& c : cases) {
    UiState state;
    c.set(state);
    EXPECT_EQ(ActiveToggles(state), c.active) << c.what;
  }
}

// Separators are skipped; a button counts only when its visibility is kShown, so kKeep and kHidden
// both leave it out.
std::set<int> ShownButtons(const UiState& state) {
  std::set<int> shown;
  for (const ToolbarSlot& slot : CommandTable::kToolbar) {
    if (!slot.separator && ToolbarState(slot.id, state).visibility == ButtonVisibility::kShown) {
      shown.insert(slot.id);
    }
  }
  return shown;
}

TEST(ToolbarState, VisibilityPerViewMode) {
  UiState photo;
  const auto mode0 = ShownButtons(photo);
  // Button 132 is shown in the photo view but hidden in the sparse view.
  EXPECT_TRUE(mode0.count(33033) && mode0.count(33489) && mode0.count(132));
  EXPECT_FALSE(mode0.count(33471));
  UiState sparse;
  sparse.view_mode = 4;
  const auto mode4 = ShownButtons(sparse);
  EXPECT_TRUE(mode4.count(33471) && mode4.count(33070) && mode4.count(33061));
  EXPECT_FALSE(mode4.count(132) || mode4.count(33074));
  // In the sparse view, button 33074 additionally needs single_model.
  sparse.single_model = 1;
  EXPECT_TRUE(ShownButtons(sparse).count(33074));
  // Unlisted buttons keep whatever visibility they have.
  EXPECT_EQ(ToolbarState(32940, sparse).visibility, ButtonVisibility::kKeep);
  // Research buttons show only with show_research and outside the plain views.
  UiState research;
  research.view_mode = 15;
  // The same research button 33413 is hidden in mode 15 until show_research is set. Button 33258,
  // shown in mode 15, is hidden in mode 4 even with show_research.
  EXPECT_EQ(ToolbarState(33413, research).visibility, ButtonVisibility::kHidden);
  research.show_research = 1;
  EXPECT_EQ(ToolbarState(33413, research).visibility, ButtonVisibility::kShown);
  EXPECT_EQ(ToolbarState(33258, research).visibility, ButtonVisibility::kShown);
  research.view_mode = 4;
  EXPECT_EQ(ToolbarState(33258, research).visibility, ButtonVisibility::kHidden);
}

TEST(ToolbarState, OnlyStateButtonsStayPressed) {
  UiState state;
  state.view_mode = 4;
  state.show_features = 1;
  state.show_3plus_points = 1;
  state.single_model = 1;
  state.align_two_images = 1;
  std::set<int> pressed;
  for (const ToolbarSlot& slot : CommandTable::kToolbar) {
    if (!slot.separator && ToolbarState(slot.id, state).pressed) pressed.insert(slot.id);
  }
  // Only these four ids are pressed; view_mode 4 by itself presses no button.
  EXPECT_EQ(pressed, (std::set<int>{32922, 33070, 33218, 33246}));
}

}  // namespace
