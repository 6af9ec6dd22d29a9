/*
 * Checks the command table's consistency. It holds 241 entries: 21 menus with id 0 and "menu_"
 * names, and 220 commands with unique ids. The checks cover the UI description's action and
 * separator names, the toggle set against the menu check marks, the toolbar's 28 buttons and 6
 * separators, the 42-slot icon map, and the XPM icon strip and its pixels.
 */
#include "gui/logic/CommandTable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

TEST(CommandTable, HoldsEveryMenuAndCommandOnce) {
  const auto& entries = CommandTable::Entries();
  // 21 menus plus 220 commands give 241 entries.
  ASSERT_EQ(entries.size(), 241u);
  int menus = 0;
  std::set<int> ids;
  std::set<std::string> names;
  for (const CommandEntry& entry : entries) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    ASSERT_NE(entry.label, nullptr) << entry.name;
    if (entry.id == 0) {
      ++menus;
      EXPECT_EQ(strncmp(entry.name, "menu_", 5), 0) << entry.name;
    } else {
      EXPECT_TRUE(ids.insert(entry.id).second) << entry.id;
      // For a command, the action name looked up by id must equal the entry's own name.
      EXPECT_EQ(entry.name, CommandTable::ActionName(entry.id));
    }
  }
  EXPECT_EQ(menus, 21);
  EXPECT_EQ(ids.size(), 220u);
  // Toolbar-only commands have no action.
  for (int id : {112, 132, 1081}) EXPECT_EQ(CommandTable::FindById(id), nullptr) << id;
  // Labels keep their double blanks and mnemonics.
  EXPECT_STREQ(CommandTable::FindById(33070)->label, "Show 3+  Points");
  EXPECT_STREQ(CommandTable::FindById(33043)->label, "Compute Missing F-Matrix");
  EXPECT_STREQ(CommandTable::FindById(32841)->label, "New  _Window");
  EXPECT_STREQ(CommandTable::FindByName("menu_vip")->label, "V_iP");
}

// Every action the description names has an entry, every entry is named
// once, and separators sep0..sep55 each appear once.
TEST(CommandTable, UiDescriptionNamesOnlyTableActions) {
  const std::string ui = CommandTable::UiDescription();
  std::map<std::string, int> seen;
  // Each match skips the 8 characters of "action='" and takes the name up to the next quote.
  for (size_t at = 0; (at = ui.find("action='", at)) != std::string::npos;) {
    at += 8;
    const std::string name = ui.substr(at, ui.find('\'', at) - at);
    EXPECT_NE(CommandTable::FindByName(name.c_str()), nullptr) << name;
    ++seen[name];
  }
  // 241 distinct names means every entry, menus included, is named in the description.
  EXPECT_EQ(seen.size(), 241u);
  for (const auto& name : seen) EXPECT_EQ(name.second, 1) << name.first;
  for (int n = 0; n <= 55; ++n) {
    const std::string sep = "name='sep" + std::to_string(n) + "'";
    EXPECT_NE(ui.find(sep), std::string::npos) << sep;
  }
  // Research menus sit between View and Tools.
  const size_t view = ui.find("'menu_view'"), vip = ui.find("'menu_vip'"), rep = ui.find("'menu_rep'"),
               swp = ui.find("'menu_swp'"), tools = ui.find("'menu_tools'"), help = ui.find("'menu_help'");
  // Compares where each menu name is first found.
  EXPECT_TRUE(view < vip && vip < rep && rep < swp && swp < tools && tools < help);
}

TEST(CommandTable, ToggleSetMatchesTheCheckMarks) {
  int with_entry = 0;
  for (int id : CommandTable::kToggleIds) {
    if (CommandTable::FindById(id)) {
      ++with_entry;
    } else {
      // Only these three toggle ids may lack a table entry; the other 65 have one.
      EXPECT_TRUE(id == 33189 || id == 33278 || id == 33459) << id;
    }
  }
  EXPECT_EQ(with_entry, 65);
  // A menu item's check-mark flag must agree with IsToggle for its id.
  for (const MenuNode& node : CommandTable::MenuTree()) {
    if (node.kind == kMenuItem) {
      EXPECT_EQ(node.toggle, CommandTable::IsToggle(node.id)) << node.id;
    }
  }
}

TEST(CommandTable, ToolbarAndIconMap) {
  int buttons = 0, separators = 0;
  for (const ToolbarSlot& slot : CommandTable::kToolbar) {
    if (slot.separator) {
      ++separators;
      continue;
    }
    ++buttons;
    const bool toolbar_only = slot.id == 112 || slot.id == 132 || slot.id == 1081;
    // Only the three toolbar-only ids lack an entry, yet every button still has a tooltip.
    EXPECT_EQ(CommandTable::FindById(slot.id) == nullptr, toolbar_only) << slot.id;
    EXPECT_NE(CommandTable::GetCommandTooltip(slot.id), nullptr) << slot.id;
  }
  EXPECT_EQ(buttons, 28);
  EXPECT_EQ(separators, 6);
  // The index is the icon slot and the value the command id using it; the 34 listed slots are used
  // and the other 8 hold 0.
  const std::vector<int> map = CommandTable::IconMap();
  ASSERT_EQ(map.size(), 42u);
  const std::map<int, int> expected = {{21, 32940}, {26, 33045}, {16, 33166}, {5, 120},   {10, 125},
                                       {25, 33049}, {24, 33032}, {32, 33077}, {14, 33190}, {18, 132},
                                       {20, 112},   {19, 32922}, {30, 33070}, {35, 1081},  {36, 33218},
                                       {38, 33246}, {2, 33033},  {7, 33041},  {29, 33065}, {28, 33061},
                                       {1, 33471},  {22, 32978}, {33, 33152}, {31, 33074}, {23, 33046},
                                       {27, 33057}, {41, 33489}, {6, 33536},  {9, 32841},  {8, 123},
                                       {34, 33202}, {17, 33108}, {13, 104},   {3, 33523}};
  for (int slot = 0; slot < 42; ++slot) {
    const auto it = expected.find(slot);
    EXPECT_EQ(map[slot], it == expected.end() ? 0 : it->second) << slot;
  }
  EXPECT_STREQ(CommandTable::GetCommandTooltip(33190),
               "Show Image Thumbnails\n+CTRL : Show Spanning Trees\n+SHIFT: Show Match Matrix");
  // An id with no tooltip, here 33042, gives null.
  EXPECT_EQ(CommandTable::GetCommandTooltip(33041 + 1), nullptr);
}

TEST(CommandTable, IconStripIsAnXpmOf51Icons) {
  const char* const* xpm = CommandTable::IconStrip();
  // The header reads as width 816, height 15, 16 colours and 1 character per pixel; 816 / 16 gives
  // 51 icons of 16 pixels each.
  EXPECT_STREQ(xpm[0], "   816    15       16            1");
  int width = 0, height = 0, colours = 0, chars = 0;
  ASSERT_EQ(sscanf(xpm[0], "%d %d %d %d", &width, &height, &colours, &chars), 4);
  // 1 header line, 16 colour lines and 15 pixel rows give 32 lines.
  ASSERT_EQ(CommandTable::IconStripLines(), 1 + colours + height);
  std::set<char> palette;
  bool transparent = false;
  for (int c = 0; c < colours; ++c) {
    // The first character of each colour line is its pixel key; the palette must hold 16 distinct
    // keys.
    palette.insert(xpm[1 + c][0]);
    if (strcmp(xpm[1 + c] + 1, " c #C0C0C0") == 0) transparent = true;
  }
  EXPECT_EQ(palette.size(), 16u);
  EXPECT_TRUE(transparent);
  for (int y = 0; y < height; ++y) {
    const char* row = xpm[1 + colours + y];
    ASSERT_EQ(int(strlen(row)), width) << y;
    for (int x = 0; x < width; ++x) ASSERT_TRUE(palette.count(row[x])) << x << "," << y;
  }
  // Every icon a command uses draws something.
  const std::vector<int> map = CommandTable::IconMap();
  for (int slot = 0; slot < int(map.size()); ++slot) {
    if (map[slot] == 0) continue;
    int drawn = 0;
    for (int y = 0; y < height; ++y) {
      // Slot s covers columns 16s to 16s+15; the highest used slot, 41, ends at column 671, inside
      // the 816-wide strip. Pixels keyed ' ' are not counted.
      for (int x = 16 * slot; x < 16 * slot + 16; ++x) drawn += xpm[1 + colours + y][x] != ' ';
    }
    EXPECT_GT(drawn, 20) << slot;
  }
}

}  // namespace
