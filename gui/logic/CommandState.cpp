/*
 * Computes the desired state of menus and toolbar as pure functions of a UiState record: each
 * toggle action's active flag, whether research buttons stay hidden, and each toolbar button's
 * visibility and pressed state. FillUiState loads the workspace and process-wide part of that
 * record, so the caller fills the window's own fields and calls it before reading the desired
 * states.
 */
#include "gui/logic/CommandState.h"

#include "engine/NViewMatcher.h"
#include "foundation/FeaturePoints.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalUtil.h"

// The view-mode toggles each test a different mode from 0 to 11, and mode 2 is split by
// show_putative_matches. So at most one of them is active, and none is for mode 12 or above.
// Example: mode 2 with show_putative_matches 1 activates 33019 and leaves 33007 off.
std::vector<ToggleState> DesiredToggles(const UiState& s) {
  const int mode = s.view_mode;
  // Some entries invert or merge a setting. 33298 and 33519 are active when their value is 0.
  // brinvex_mode 1 and 2 both activate 33172. use_brinvexmatch 1 activates 33275, while any value
  // above 1 activates 33478 instead.
  return {
      {32777, mode == 0},
      {32920, mode == 7},
      {33094, mode == 11},
      {33092, mode == 10},
      {33132, s.show_planes != 0},
      {33084, mode == 8},
      {33086, mode == 9},
      {32922, s.show_features != 0},
      {33025, s.random_match_subset != 0},
      {33042, s.textured_cameras != 0},
      {33034, s.match_style != 0},
      {33246, s.align_two_images != 0},
      {33344, s.horizontal_layout != 0},
      {33070, s.show_3plus_points != 0},
      {33012, s.show_bounding_box != 0},
      {33441, s.list_enabled != 0},
      {33005, mode == 3},
      {33037, mode == 4},
      {33268, mode == 6},
      {33467, mode == 5},
      {33190, mode == 1},
      {33078, s.hilight_mode == 1},
      {33038, s.hilight_mode == 2},
      {33218, s.single_model != 0},
      {33007, mode == 2 && s.show_putative_matches == 0},
      {33019, mode == 2 && s.show_putative_matches != 0},
      {33182, s.brinvex_mode == 0},
      {33172, s.brinvex_mode == 1 || s.brinvex_mode == 2},
      {33180, s.brinvex_mode == 3},
      {33372, s.brinvex_mode == -1},
      {33517, s.memory_cap != 0},
      {33185, s.radial_distortion != 0},
      {33458, s.projection_distortion != 0},
      {33201, s.remove_unstable_tracks != 0},
      {33299, s.fixed_calibration != 0},
      {33508, s.shared_calibration != 0},
      {33153, s.sift_visual_style != 0},
      {33191, s.multi_threaded_match != 0},
      {33507, s.preemptive_matching != 0},
      {33477, s.asynchronous_write != 0},
      {33203, s.low_priority != 0},
      {33210, s.search_multiple_models != 0},
      {33228, s.filetitle_identifier != 0},
      {33275, s.use_brinvexmatch == 1},
      {33478, s.use_brinvexmatch > 1},
      {33296, s.siftmatch_mbm != 0},
      {33298, s.gpu_match_ftop == 0},
      {33499, s.no_stationary_points != 0},
      {33451, s.dark_background != 0},
      {33505, s.vision_flip != 0},
      {33530, s.perspective_3d != 0},
      {33460, s.zrk_prefer_gpu != 0},
      {33229, s.less_visualization_data != 0},
      {33519, s.pmvs_level == 0},
      {33465, s.window_on_top != 0},
  };
}

// Yields 1 whenever research is off. Otherwise it is 1 only for modes above 1 that lie outside 14
// to 16. Example: with research on, mode 15 gives 0, mode 3 gives 1, and modes 0 and 1 give 0.
int ResearchFlag(const UiState& s) {
  if (s.show_research == 0) return 1;
  return s.view_mode > 1 && (s.view_mode < 14 || s.view_mode > 16);
}

// Ids without a case get kKeep, leaving their button as it is. Only buttons that mirror a flag
// ever report pressed. Example: 33074 is shown in mode 5, or in mode 4 when single_model is
// nonzero, and hidden otherwise.
ButtonState ToolbarState(int id, const UiState& s) {
  const int m = s.view_mode;
  auto shown = [](bool on) { return on ? ButtonVisibility::kShown : ButtonVisibility::kHidden; };
  switch (id) {
    case 132: return {shown(m != 4 && m != 5), false};
    case 1081: return {shown(m == 1 || m == 4), false};
    case 32922: return {shown(m != 1 && m != 4), s.show_features != 0};
    case 33033: return {shown(m == 0 || m == 1 || m == 4 || m == 6), false};
    case 33046:
    case 33057: return {shown(m == 2 || m == 3), false};
    case 33061: return {shown(m == 1 || m == 4), false};
    case 33070: return {shown(m == 4), s.show_3plus_points != 0};
    case 33074: return {shown(m == 5 || (m == 4 && s.single_model)), false};
    case 33218: return {shown(m == 0 || m == 1 || m == 4), s.single_model != 0};
    case 33246: return {shown(m == 2), s.align_two_images != 0};
    case 33258:
    case 33385: return {shown(ResearchFlag(s) == 0), false};
    // ResearchFlag is 0 in mode 15 whenever research is on, so this button shows exactly in mode
    // 15 with show_research nonzero.
    case 33413: return {shown(m == 15 && ResearchFlag(s) == 0), false};
    case 33471:
    case 33536: return {shown(m == 4 || m == 5), false};
    case 33489: return {shown(m == 0 || m == 4 || m == 5), false};
    default: return {ButtonVisibility::kKeep, false};
  }
}

// Some names differ between sides: shared_calibration comes from common_calibration,
// preemptive_matching from use_preemptive_matching. The Brinvex, feature-style and matching fields
// come from globals, so every record filled here gets the same values for them.
void FillUiState(const NViewMatcher& w, UiState* s) {
  const NViewVisualParam& v = w.visual_param;
  s->random_match_subset = v.random_match_subset;
  s->textured_cameras = v.textured_cameras;
  s->match_style = v.match_style;
  s->align_two_images = v.align_two_images;
  s->horizontal_layout = v.horizontal_layout;
  s->show_3plus_points = v.show_3plus_points;
  s->show_bounding_box = v.show_bounding_box;
  s->hilight_mode = v.hilight_mode;
  s->single_model = v.single_model;
  s->show_putative_matches = v.show_putative_matches;
  s->fixed_calibration = w.fixed_calibration;
  s->shared_calibration = w.common_calibration;
  s->multi_threaded_match = w.multi_threaded_match;
  s->preemptive_matching = w.use_preemptive_matching;
  s->filetitle_identifier = w.file_title_as_identifier;
  s->radial_distortion = w.param_radial_distortion;
  s->projection_distortion = w.param_projection_distortion;
  s->remove_unstable_tracks = w.param_remove_unstable_tracks;
  s->search_multiple_models = w.param_search_multiple_models;
  s->zrk_prefer_gpu = w.param_zrk_prefer_gpu;
  s->less_visualization_data = w.param_less_visualization_data;
  s->pmvs_level = w.param_pmvs_level;
  s->brinvex_mode = GlobalUtil::GetModeBrinvex(nullptr);
  s->memory_cap = GlobalUtil::SetMemoryCapModeBrinvex(-2);
  s->sift_visual_style = FeatureData::gSiftVisualStyle;
  s->asynchronous_write = GlobalConfig::param_asynchronous_write;
  s->use_brinvexmatch = GlobalConfig::param_use_brinvexmatch;
  s->siftmatch_mbm = GlobalConfig::param_siftmatch_mbm;
  s->gpu_match_ftop = GlobalConfig::param_gpu_match_ftop;
  s->no_stationary_points = GlobalConfig::param_no_stationary_points;
}
