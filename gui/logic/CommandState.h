#ifndef KORV_GUI_LOGIC_COMMANDSTATE_H_
#define KORV_GUI_LOGIC_COMMANDSTATE_H_

#include <vector>

class NViewMatcher;

// Everything the refresh of menus and toolbar reads, gathered in one record
// so that the desired states are a plain function of it.
struct UiState {
  int view_mode = 0;
  int show_research = 0;  // ui.ini
  // Window and view.
  int show_features = 0;
  int show_planes = 0;
  int list_enabled = 0;  // locked view
  int dark_background = 0;
  int vision_flip = 0;
  int perspective_3d = 0;
  int low_priority = 0;
  int window_on_top = 0;
  // The workspace's view flags.
  int random_match_subset = 0;
  int textured_cameras = 0;
  int match_style = 0;
  int align_two_images = 0;
  int horizontal_layout = 0;
  int show_3plus_points = 0;
  int show_bounding_box = 0;
  int hilight_mode = 0;
  int single_model = 0;
  int show_putative_matches = 0;
  // The workspace's switches.
  int fixed_calibration = 0;
  int shared_calibration = 0;
  int multi_threaded_match = 0;
  int preemptive_matching = 0;
  int filetitle_identifier = 0;
  // Process-wide settings.
  int brinvex_mode = 0;  // GetModeBrinvex: -1 remote, 0 none, 1/2 standard, 3 customised
  int memory_cap = 0;
  int radial_distortion = 0;
  int projection_distortion = 0;
  int remove_unstable_tracks = 0;
  int sift_visual_style = 0;
  int asynchronous_write = 0;
  int search_multiple_models = 0;
  int use_brinvexmatch = 0;
  int siftmatch_mbm = 0;
  int gpu_match_ftop = 0;
  int no_stationary_points = 0;
  int zrk_prefer_gpu = 0;
  int less_visualization_data = 0;
  int pmvs_level = 0;
};

struct ToggleState {
  int id;
  bool active;
};

// The 55 toggle actions the refresh sets, in refresh order.
std::vector<ToggleState> DesiredToggles(const UiState& state);

// 1 while the research buttons stay hidden.
int ResearchFlag(const UiState& state);

enum class ButtonVisibility { kKeep, kShown, kHidden };

struct ButtonState {
  ButtonVisibility visibility;
  bool pressed;
};

// The visibility and pressed state of the toolbar button of an id.
ButtonState ToolbarState(int id, const UiState& state);

// Fills the workspace's and the process-wide fields of a record; the
// window's own fields stay as they are.
void FillUiState(const NViewMatcher& workspace, UiState* state);

#endif  // KORV_GUI_LOGIC_COMMANDSTATE_H_
