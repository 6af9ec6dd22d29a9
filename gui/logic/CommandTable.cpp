/*
 * Holds the program's whole menubar as one flat list of nodes, where an opening node starts a
 * submenu and an end node closes the latest one, and derives the rest from it. From the tree come
 * the entry list behind the lookups by name and id, and the XML menubar description built from
 * node names. Beside the tree sit fixed tables for toggle ids, toolbar slots, menu-only icons and
 * tooltips, plus the lines of an embedded icon strip. The tree and the entry list are
 * function-local statics built on first call and never changed afterwards, so pointers into them
 * stay valid.
 */
#include "gui/logic/CommandTable.h"

#include <cstdio>
#include <cstring>

namespace {

// A submenu carries id 0 and is no toggle. Its name is both its action in the XML and the key
// FindByName matches.
#define MENU(name, label) {kMenuOpen, 0, name, label, false}
// An end node has neither name nor label. Each one must pair with an earlier MENU, since
// UiDescription derives its indentation and closing tags from these pairs.
#define END {kMenuEnd, 0, nullptr, nullptr, false}
// The action name is made by stringizing the id, so ITEM(33166, ...) gets the name "id33166", the
// same text ActionName(33166) builds.
#define ITEM(id, label) {kMenuItem, id, "id" #id, label, false}
// Same as ITEM except that the last field is set, marking the node as a toggle in the tree.
#define TOGGLE(id, label) {kMenuItem, id, "id" #id, label, true}
// Separators are named sep0, sep1 and so on from their argument. They have no id or label and
// never enter the entry list.
#define SEP(n) {kMenuSeparator, 0, "sep" #n, nullptr, false}

// The whole menubar. The research menus (V_iP, Rep, S_wp, Experimental)
// are built too: their widgets are destroyed after building, but their
// actions stay valid for the socket and the console.
// Built on first use, so that other files' static initialisers may use it.
const std::vector<MenuNode>& Tree() {
  // A function-local static is initialised once, on the first call, and since C++11 that
  // initialisation is thread-safe. Node order is the menubar order, and nesting comes only from
  // the MENU and END pairs.
  static const std::vector<MenuNode> tree = {
    MENU("menu_file", "_File"),
      ITEM(33166, "Open+ Multi Images"),
      ITEM(33028, "Open+ Image &  SIFT"),
      ITEM(33186, "Open Current Path"),
      SEP(0),
      ITEM(32928, "Detect Features"),
      ITEM(33167, "Load Feature File"),
      SEP(1),
      ITEM(32841, "New  _Window"),
      ITEM(105, "_Close Window"),
      SEP(2),
      ITEM(32842, "_Exit Program"),
    END,
    MENU("menu_sfm", "_SfM"),
      MENU("menu_sfm_twoview", "Two-View Match"),
        ITEM(33046, "Two-View Update"),
        SEP(3),
        ITEM(33018, "Feature Match"),
        ITEM(33023, "F-Matrix Match"),
        ITEM(33277, "Guided Match"),
        ITEM(33059, "H-Matrix Match"),
        SEP(4),
        ITEM(33057, "Save Inlier Match"),
        ITEM(33021, "Load Inlier Match"),
        ITEM(33239, "Discard Inlier Match"),
        ITEM(33282, "Save as NV Match"),
        SEP(5),
        TOGGLE(33296, "Mutual Best Match"),
        TOGGLE(33298, "Use Small Features"),
        TOGGLE(33499, "No Stationary Points"),
      END,
      MENU("menu_sfm_pairwise", "Pairwise Matching"),
        ITEM(33033, "Compute Missing Match"),
        ITEM(33487, "Compute Specified Match"),
        ITEM(33498, "Compute Sequence Match"),
        ITEM(33043, "Compute Missing F-Matrix"),
        ITEM(33220, "Update Pairwise F-Matrix"),
        SEP(6),
        TOGGLE(33507, "Use Preemptive Matching"),
        TOGGLE(33191, "Multi-threaded Match"),
        TOGGLE(33477, "Asynchronous Write"),
        TOGGLE(33228, "Use Filetitle as Identifier"),
        SEP(7),
        ITEM(33486, "Import Feature Matches"),
        ITEM(33473, "Export Feature Matches"),
        ITEM(33503, "Export F-Matrix Matches"),
        SEP(8),
        ITEM(34000, "Show Spanning Forest"),
        TOGGLE(33268, "Show Match Matrix"),
      END,
      SEP(9),
      ITEM(33041, "Reconstruct Sparse"),
      ITEM(33065, "Reconstruct Resume"),
      ITEM(33471, "Reconstruct Dense"),
      MENU("menu_sfm_more", "More Functions"),
        ITEM(33152, "Reload All Settings"),
        SEP(10),
        ITEM(33212, "Start New Model"),
        ITEM(33184, "Set Initialization Pair"),
        TOGGLE(33299, "Set Fixed Calibration"),
        ITEM(33061, "Bundle Adjustment"),
        SEP(11),
        ITEM(33205, "Merge Sparse Models"),
        ITEM(33489, "GCP-based Transform"),
        ITEM(33500, "GPS-based Transform"),
        SEP(12),
        ITEM(33066, "Find More Points"),
        ITEM(33531, "Run Constrained BA"),
        ITEM(33367, "Update Point Color"),
        ITEM(33405, "Update Thumbnails"),
        SEP(13),
        TOGGLE(33508, "Use Shared Calibration"),
        TOGGLE(33210, "Search Multiple Models"),
        TOGGLE(33185, "Use Radial Distortion"),
        TOGGLE(33201, "Filter Unstable Points"),
        TOGGLE(33229, "Less Visualization Data"),
        TOGGLE(33519, "Use Level 0 for PMVS"),
      END,
      SEP(14),
      ITEM(33045, "Load NView Match"),
      ITEM(33202, "Add  NView Match"),
      ITEM(33044, "Save NView Match"),
      ITEM(33047, "Clear Workspace"),
      MENU("menu_sfm_extra", "Extra Functions"),
        ITEM(33536, "Run External Tool"),
        SEP(15),
        ITEM(33225, "Model Information"),
        ITEM(33200, "Save Current Cameras"),
        ITEM(33223, "Save Current Model"),
        ITEM(33226, "Save Separate Models"),
        SEP(16),
        ITEM(33048, "Delete Current Photo"),
        ITEM(33198, "Delete Reconstructed"),
        ITEM(33355, "Delete Not-in-NVM"),
      END,
      SEP(17),
      ITEM(33074, "Delete Selected Camera"),
      ITEM(33216, "Delete Selected Model"),
      ITEM(33237, "Delete All Models"),
      SEP(18),
      MENU("menu_sfm_experimental", "Experimental"),
        ITEM(33523, "Reconstruct Mesh"),
        TOGGLE(33458, "Projection Distortion"),
        ITEM(33453, "Find Epipole Transfers"),
        ITEM(33236, "Filter Large Error Points"),
        ITEM(33242, "Show Self Matching"),
      END,
    END,
    MENU("menu_view", "_View"),
      TOGGLE(32777, "Single Image"),
      TOGGLE(33019, "Feature Matches"),
      TOGGLE(33007, "Inlier Matches"),
      TOGGLE(33005, "2-View 3D Points"),
      SEP(19),
      TOGGLE(33037, "N-View 3D Points"),
      TOGGLE(33467, "Dense 3D Points"),
      TOGGLE(33190, "Image Thumbnails"),
      SEP(20),
      TOGGLE(33530, "Perspective View"),
      TOGGLE(33451, "Dark Background"),
      TOGGLE(33218, "Show Single Model"),
      TOGGLE(33034, "Toggle Match Style"),
      MENU("menu_view_options", "More Options"),
        ITEM(33077, "Switch 2D <-> 3D"),
        TOGGLE(33070, "Show 3+  Points"),
        TOGGLE(33042, "Textured Camera"),
        TOGGLE(33012, "Show Bounding Box"),
        TOGGLE(33505, "Downward 3D Y-axis"),
        SEP(21),
        TOGGLE(32922, "Show Features"),
        ITEM(33234, "Tight Thumbnails"),
        SEP(22),
        TOGGLE(33025, "Show Rand Match"),
        TOGGLE(33344, "Horizontal Layout"),
        TOGGLE(33246, "Align Two Images"),
      END,
      SEP(23),
      TOGGLE(33078, "Hilight Image"),
      TOGGLE(33038, "Hilight Image Pair"),
      SEP(24),
      ITEM(33032, "Next Photo/Pair"),
      ITEM(33049, "Prev Photo/Pair"),
    END,
    MENU("menu_vip", "V_iP"),
      ITEM(33085, "Open Depth Model"),
      ITEM(33125, "Compute VIPs"),
      SEP(25),
      ITEM(33088, "Match 3D Models"),
      ITEM(33093, "Align 3D Models"),
      ITEM(33090, "Save Model Matches"),
      ITEM(33250, "Print Match Info"),
      SEP(26),
      TOGGLE(32920, "Show Textured Model"),
      TOGGLE(33084, "Show Texture Images"),
      TOGGLE(33086, "Show Facade Images"),
      TOGGLE(33092, "Show Model Match"),
      TOGGLE(33094, "Show Patch Matches"),
      MENU("menu_vip_visual", "Visual Settings"),
        TOGGLE(33083, "Show Depth Map"),
        TOGGLE(33132, "Show Planes"),
        TOGGLE(33253, "Show One VIP"),
        TOGGLE(33251, "Show One Match"),
        SEP(27),
        TOGGLE(33161, "Faster Transform"),
        SEP(28),
        ITEM(33160, "Randomize Color"),
        TOGGLE(33256, "Show Facade IN"),
      END,
      SEP(29),
      ITEM(33089, "Animate Matching"),
      ITEM(33091, "Animate Detection"),
      SEP(30),
      ITEM(33243, "Match SIFT to VIP"),
      MENU("menu_vip_experiments", "More Experiments"),
        ITEM(33247, "Re-detect on Plane"),
        ITEM(33252, "Sort VIP by SIZE"),
        SEP(31),
        ITEM(33245, "Export Texture"),
        ITEM(33102, "Export VIP as SIFT"),
        SEP(32),
        ITEM(33103, "Match SIFT + 3D"),
        ITEM(33104, "Match MSER + 3D"),
        SEP(33),
        ITEM(33096, "Compute Sim3D"),
        ITEM(33255, "Match Model3D EX"),
        SEP(34),
        ITEM(33156, "Expand Model in Path"),
        ITEM(33157, "Compute Self-Match"),
      END,
    END,
    MENU("menu_rep", "Rep"),
      ITEM(33258, "Analyze Repetition"),
      ITEM(33406, "Compute REP Descriptor"),
      ITEM(33449, "Analyze Reflective Symmetry"),
      SEP(35),
      ITEM(33385, "Analyze Dense Repetition"),
      ITEM(33447, "Analyze Ortho Repetition"),
      ITEM(33418, "Analyze Camera Param"),
      TOGGLE(33448, "Use Reflective Symmetry"),
      TOGGLE(33384, "Use More Small Intervals"),
      SEP(36),
      ITEM(33301, "Show Repetition Views"),
      ITEM(33336, "Animate Detection"),
      TOGGLE(33413, "View Transformation"),
      SEP(37),
      ITEM(33325, "Show Repeating Element"),
      ITEM(33332, "Show Distance Map"),
      ITEM(33371, "Show Response Map"),
      ITEM(33333, "Show Segmentation"),
      ITEM(33386, "Show Dense Repetition"),
      ITEM(33394, "Show Feature RECT"),
      MENU("menu_rep_visualizations", "Additional Visualizations"),
        ITEM(33322, "Show Rectified Image"),
        SEP(38),
        ITEM(33259, "Show Random Cluster (O)"),
        ITEM(33327, "Show Feature Clusters"),
        ITEM(33326, "Show Special SIFTs"),
        SEP(39),
        ITEM(33314, "Show Edgemap &  Lines (O)"),
        ITEM(33319, "Show Feature Repetition (O)"),
        ITEM(33324, "Show Feature Repetition"),
        ITEM(33323, "Show Feature Symmetries"),
        ITEM(33346, "Show Feature Element"),
        SEP(40),
        ITEM(33328, "Show Symmetry Evaluation"),
        ITEM(33335, "Show Repetition Evaluation"),
        ITEM(33383, "Show Distance Histogram"),
      END,
      SEP(41),
      ITEM(33396, "Load Current Repetition"),
      ITEM(33397, "Load Zubud Database"),
      MENU("menu_rep_experimental", "Feature-based Match"),
        ITEM(33339, "Match Repetitions"),
        ITEM(33341, "Export Rep Matches"),
        ITEM(33349, "Export Rep Images"),
        SEP(42),
        ITEM(33350, "Export Rep Matches (O)"),
        ITEM(33351, "Export Rep Images (O)"),
        SEP(43),
        ITEM(33391, "Find Repetition Patch"),
      END,
    END,
    MENU("menu_swp", "S_wp"),
      ITEM(33422, "Load Point Cloud"),
      MENU("menu_swp_operations", "Point Cloud Operations"),
        ITEM(33427, "Save Point Cloud"),
        ITEM(33423, "Export Selection"),
        ITEM(33430, "Delete Selection"),
        ITEM(33437, "Export Sparsified"),
        ITEM(33428, "Delete Point Cloud"),
        ITEM(33433, "Duplicate Surface"),
      END,
      SEP(44),
      ITEM(33429, "Extract Schematic Surfaces"),
      ITEM(33483, "Update Current Surface"),
      ITEM(33480, "Optimize Sweep Surfaces"),
      ITEM(33446, "Optimize Displacements"),
      SEP(45),
      ITEM(33426, "View Schematic Surfaces"),
      ITEM(33485, "Animate Schematic Surfaces"),
      SEP(46),
      ITEM(33435, "Load Schematic Surfaces"),
      ITEM(33434, "Save Schematic Surfaces"),
      ITEM(33506, "Export Schematic Surfaces"),
      SEP(47),
      TOGGLE(33432, "Enable Multiple Profile"),
      TOGGLE(33436, "Automatic Profile Saving"),
      SEP(48),
      MENU("menu_swp_experimental", "Experimental Functions"),
        ITEM(33479, "Poisson-based Curve"),
        ITEM(33456, "Curve Simplification"),
        SEP(49),
        ITEM(33443, "Load Cameras/Points"),
        ITEM(33474, "Compute Texture Map"),
      END,
    END,
    MENU("menu_tools", "_Tools"),
      MENU("menu_tools_gpu", "Enable GPU"),
        TOGGLE(33182, "Disable Brinvex"),
        TOGGLE(33172, "Standard Param"),
        TOGGLE(33180, "Customized Param"),
        TOGGLE(33372, "Remote Brinvex"),
        ITEM(33307, "Set Maximum DIM"),
        TOGGLE(33517, "Cap Memory Usage"),
        ITEM(33393, "Get Rectangle SIFT"),
        SEP(50),
        TOGGLE(33275, "Match using GLSL"),
        TOGGLE(33478, "Match using CUDA"),
        ITEM(33373, "Set Maximum SIFT"),
        SEP(51),
        TOGGLE(33460, "Prefer GPU-ZRK"),
        ITEM(33494, "Reserve Memory"),
      END,
      ITEM(33119, "Refresh GL Windows"),
      SEP(52),
      ITEM(33159, "Feature Display Size"),
      TOGGLE(33153, "Feature Display Style"),
      ITEM(33244, "Randomize Colors"),
      SEP(53),
      TOGGLE(33203, "Use Lower Priority"),
      ITEM(32978, "Quit Running Task"),
      ITEM(123, "Debug Break ..."),
      ITEM(33013, "Do Some Work"),
      SEP(54),
      ITEM(125, "_Copy Current View"),
      ITEM(120, "_Save Current View"),
      TOGGLE(33441, "_Lock Current View"),
      SEP(55),
      ITEM(32940, "Show Log Window"),
      ITEM(33108, "Thumbnail Viewer"),
      TOGGLE(33465, "Window on Top"),
    END,
    MENU("menu_help", "_Help"),
      ITEM(33476, "Online Documentation"),
      ITEM(33502, "Online Discussions"),
      ITEM(33484, "License &  Readme"),
      ITEM(104, "_About Korvantis"),
    END,
  };
  // The reference stays valid for the rest of the program, since the vector is static and never
  // modified.
  return tree;
}

#undef MENU
#undef END
#undef ITEM
#undef TOGGLE
#undef SEP

// Keeps submenus and items in tree order and drops separators and end nodes. Each submenu thus
// appears as an entry with id 0, just before its own items.
std::vector<CommandEntry> MakeEntries() {
  std::vector<CommandEntry> entries;
  for (const MenuNode& node : Tree()) {
    if (node.kind == kMenuOpen || node.kind == kMenuItem) entries.push_back({node.name, node.label, node.id});
  }
  return entries;
}

// The XML text of a label: '&' and '<' must be escaped in attribute values.
void AppendEscaped(std::string& out, const char* text) {
  // The text must be non-null and NUL-terminated. Each special character becomes its entity, for
  // example "a&b" becomes "a&amp;b"; every other byte is copied unchanged.
  for (const char* p = text; *p; ++p) {
    if (*p == '&') out += "&amp;";
    else if (*p == '<') out += "&lt;";
    else if (*p == '"') out += "&quot;";
    else out += *p;
  }
}

}  // namespace

// IsToggle answers from this table alone, not from the TOGGLE marks in the tree.
const int CommandTable::kToggleIds[kToggleCount] = {
    32777, 32920, 32922, 33005, 33007, 33012, 33019, 33025, 33034, 33037, 33038, 33042, 33070, 33078,
    33083, 33084, 33086, 33092, 33094, 33132, 33153, 33161, 33172, 33180, 33182, 33185, 33189, 33190,
    33191, 33201, 33203, 33210, 33218, 33228, 33229, 33246, 33251, 33253, 33256, 33268, 33275, 33278,
    33296, 33298, 33299, 33344, 33372, 33384, 33413, 33432, 33436, 33441, 33448, 33451, 33458, 33459,
    33460, 33465, 33467, 33477, 33478, 33499, 33505, 33507, 33508, 33517, 33519, 33530};

// Each slot holds an icon number, a command id and a separator flag. Separator slots are {0, 0, 1}
// and name no command; IconMap reads the icon and id of all others.
const ToolbarSlot CommandTable::kToolbar[kToolbarSlots] = {
    {21, 32940, 0}, {0, 0, 1},      {26, 33045, 0}, {16, 33166, 0}, {0, 0, 1},      {5, 120, 0},
    {10, 125, 0},   {0, 0, 1},      {25, 33049, 0}, {24, 33032, 0}, {32, 33077, 0}, {14, 33190, 0},
    {0, 0, 1},      {18, 132, 0},   {20, 112, 0},   {19, 32922, 0}, {30, 33070, 0}, {35, 1081, 0},
    {36, 33218, 0}, {38, 33246, 0}, {0, 0, 1},      {2, 33033, 0},  {7, 33041, 0},  {29, 33065, 0},
    {28, 33061, 0}, {1, 33471, 0},  {22, 32978, 0}, {0, 0, 1},      {33, 33152, 0}, {31, 33074, 0},
    {23, 33046, 0}, {27, 33057, 0}, {41, 33489, 0}, {6, 33536, 0}};

// Hands out the same single tree the other functions use. A caller walking it tracks nesting
// itself through the MENU and END nodes.
const std::vector<MenuNode>& CommandTable::MenuTree() { return Tree(); }

// Built once from the tree on first call. The pointers FindByName and FindById return point into
// this vector and stay valid because it is never modified.
const std::vector<CommandEntry>& CommandTable::Entries() {
  static const std::vector<CommandEntry> entries = MakeEntries();
  return entries;
}

// Ids come in tree order, including one 0 for each submenu, since submenus are entries with id 0.
std::vector<int> CommandTable::CommandIds() {
  std::vector<int> ids;
  for (const CommandEntry& entry : Entries()) ids.push_back(entry.id);
  return ids;
}

// Linear search by exact, case-sensitive match; name must be non-null. Submenu names such as
// "menu_file" and item names such as "id33166" are both found; null is returned when nothing
// matches.
const CommandEntry* CommandTable::FindByName(const char* name) {
  for (const CommandEntry& entry : Entries()) {
    if (strcmp(entry.name, name) == 0) return &entry;
  }
  return nullptr;
}

// Id 0 is rejected first, because every submenu entry has id 0 and the first submenu would
// otherwise be returned. For an id listed more than once, the first occurrence in tree order wins.
const CommandEntry* CommandTable::FindById(int id) {
  if (id == 0) return nullptr;
  for (const CommandEntry& entry : Entries()) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// Depth starts at 2 because the menubar element sits at depth 1. Each node is indented by the
// current depth; an opening menu raises it after writing, and an end node lowers it before
// writing, so closing tags line up with their openings. Example: menu_file is written with 2
// spaces, its items with 3, and its closing tag with 2.
std::string CommandTable::UiDescription() {
  std::string ui = "<ui>\n <menubar name='MainMenu'>\n";
  int depth = 2;
  for (const MenuNode& node : Tree()) {
    if (node.kind == kMenuEnd) {
      --depth;
      ui += std::string(depth, ' ') + "</menu>\n";
      continue;
    }
    ui += std::string(depth, ' ');
    if (node.kind == kMenuOpen) {
      ui += "<menu action='";
      ui += node.name;
      ui += "'>\n";
      ++depth;
    } else if (node.kind == kMenuSeparator) {
      ui += "<separator name='";
      ui += node.name;
      ui += "'/>\n";
    } else {
      ui += "<menuitem action='";
      // Only item names pass through the escaping; submenu and separator names are written as they
      // are. Labels never enter this XML, which refers to items by action name alone.
      AppendEscaped(ui, node.name);
      ui += "'/>\n";
    }
  }
  // Once every END has closed its MENU, depth is back at 2, and the menubar closes with its fixed
  // single-space indent.
  ui += " </menubar>\n</ui>\n";
  return ui;
}

// Linear scan of kToggleIds; any id missing from that table, 0 included, counts as no toggle.
bool CommandTable::IsToggle(int id) {
  for (int toggle : kToggleIds) {
    if (toggle == id) return true;
  }
  return false;
}

// Builds a vector indexed by icon number whose value is the command id using that icon, growing it
// on demand and filling new slots with 0. Toolbar slots are written first and the menu-only icons
// after, so a later pair would overwrite an earlier one with the same icon number. Example: slot
// {21, 32940} sets map[21] to 32940; the largest icon number, 41, makes the vector 42 long;
// numbers no pair names, such as 0 or 4, stay 0.
std::vector<int> CommandTable::IconMap() {
  // Menu items that show an icon without a toolbar button.
  static const int kMenuIcons[][2] = {{9, 32841}, {8, 123}, {34, 33202}, {17, 33108}, {13, 104}, {3, 33523}};
  std::vector<int> map;
  auto put = [&map](int slot, int id) {
    if (slot >= int(map.size())) map.resize(slot + 1, 0);
    map[slot] = id;
  };
  for (const ToolbarSlot& slot : kToolbar) {
    // Separator slots carry no icon and are skipped.
    if (!slot.separator) put(slot.icon, slot.id);
  }
  for (const auto& pair : kMenuIcons) put(pair[0], pair[1]);
  return map;
}

// Linear search; returns null for ids without a tooltip. The text is a static literal; where it
// has further lines, they say what holding SHIFT or CTRL changes.
const char* CommandTable::GetCommandTooltip(unsigned id) {
  struct Tip {
    unsigned id;
    const char* text;
  };
  static const Tip kTips[] = {
      {112, "Reset Coordinate"},
      {120, "Save Current View\n+SHIFT: Zoomed View\n+CTRL : Use Previous Region"},
      {123, "Enter Debug Break"},
      {125, "Copy Current View"},
      {132, "Zoom fit for 2D view; \nReset for 3D View"},
      {1081, "Hilight Current Image/Pair"},
      {32841, "New Window"},
      {32922, "Show/Hide Features [F]"},
      {32940, "Show/Hide Log Window"},
      {32978, "Stop Running Task Thread"},
      {33032, "Next Image or Pair [Right]"},
      {33033, "Compute Missing Matches\n+CTRL: Match Specified Pairs"},
      {33041, "Compute 3D Reconstruction"},
      {33045, "Load NView Match\n+CTRL: Add NView Match\n+SHIFT: Skip Pixel Loading"},
      {33046, "Update 2-View Match"},
      {33049, "Prev Image or Pair [Left]"},
      {33057, "Save 2-View Matching"},
      {33061, "Run Bundle Adjustment\n+SHIFT: use shared calibration"},
      {33065, "Resume 3D Reconstruction\n+CTRL: Add a Single Image\n+SHIFT: Existing Cameras Unmodified"},
      {33070, "Show Points Seen by 3+ Cameras"},
      {33074, "Remove Selected Cameras/Points"},
      {33077, "Switch Between 2D and 3D"},
      {33085, "Open 3D Model for VIP"},
      {33108, "Show/Hide Thumbnail Viewer"},
      {33152, "Reload Settings From nv.ini\n+CTRL: Open nv.ini In Editor"},
      {33166, "Open Multiple Images"},
      {33190, "Show Image Thumbnails\n+CTRL : Show Spanning Trees\n+SHIFT: Show Match Matrix"},
      {33218, "Show Single/Multiple Models"},
      {33246, "Equalize the Display Height or Width"},
      {33258, "Analyze Repetition"},
      {33385, "Analyze Dense Repetition"},
      {33413, "Show Transformed Repetitions"},
      {33422, "Open Point Cloud File for\nSchematic Surface Reconsruction"},
      {33471, "Run Dense Reconstruction\n+SHIFT: Process All Models\n+CTRL : Export The Data"},
      {33489, "GCP-based Transformation\n+CTRL : Clear Control Points;\n+SHIFT: Apply Transformation"},
      {33536, "Run External Tool"},
  };
  for (const Tip& tip : kTips) {
    if (tip.id == id) return tip.text;
  }
  return nullptr;
}

// 24 bytes hold "id", the sign and digits of any 32-bit int, and the terminating NUL, so snprintf
// does not truncate. Example: 33166 gives "id33166", the name ITEM(33166, ...) gives its node, so
// the result can be passed to FindByName.
std::string CommandTable::ActionName(int id) {
  char name[24];
  snprintf(name, sizeof(name), "id%d", id);
  return name;
}

namespace {
// The array's elements are the string lines supplied by the included file. Its length is fixed at
// compile time.
const char* const kIconStripXpm[] = {
#include "gui/logic/IconStrip.inc"
};
}  // namespace

const char* const* CommandTable::IconStrip() { return kIconStripXpm; }

// Divides the array's total size by the size of one element, so the count follows whatever lines
// the included file supplies.
int CommandTable::IconStripLines() { return int(sizeof(kIconStripXpm) / sizeof(kIconStripXpm[0])); }
