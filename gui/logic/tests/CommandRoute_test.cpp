/*
 * Checks Route against a branch table written out by hand, for every menu command id plus the
 * toolbar-only ids 112, 132 and 1081. Ids missing from the table must route to kMisc. Ids in the
 * table that no menu holds are checked on their own, and so are unknown ids.
 */
#include "gui/logic/CommandRoute.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "gui/logic/CommandTable.h"

namespace {

// The branch lists of the dispatcher, written out on their own.
std::map<unsigned, CommandBranch> ExpectedBranches() {
  // When an id is added twice, the later add wins through map assignment.
  std::map<unsigned, CommandBranch> branches;
  auto add = [&branches](CommandBranch branch, std::vector<unsigned> ids) {
    for (unsigned id : ids) branches[id] = branch;
  };
  add(CommandBranch::kZoom, {132, 32802, 32803, 32805, 32826});
  add(CommandBranch::kHighlight, {1081});
  add(CommandBranch::kDisplayToggle, {32922, 33012, 33025, 33034, 33038, 33042, 33070, 33078, 33132, 33153,
                                      33159, 33218, 33234, 33246, 33344});
  add(CommandBranch::kRefreshOnly, {33160, 33251, 33253, 33413, 33448});
  add(CommandBranch::kNothing, {33108});
  add(CommandBranch::kLogWindow, {32940});
  add(CommandBranch::kStop, {32978});
  add(CommandBranch::kViewMode, {32777, 32920, 33005, 33007, 33019, 33032, 33037, 33049, 33077, 33083, 33084,
                                 33086, 33089, 33091, 33092, 33094, 33190, 33242, 33259, 33268, 33301, 33314,
                                 33319, 33320, 33332, 33333, 33335, 33336, 33346, 33371, 33383, 33386, 33394,
                                 33426, 33467, 33485, 34000, 34005, 34006});
  // The run 33322..33328 is filled by a loop rather than listed.
  for (unsigned id = 33322; id <= 33328; ++id) branches[id] = CommandBranch::kViewMode;
  add(CommandBranch::kTask, {32902, 32931, 32963, 33013, 33018, 33022, 33023, 33031, 33040, 33041, 33043,
                             33046, 33059, 33061, 33065, 33066, 33088, 33090, 33093, 33096, 33103, 33104,
                             33125, 33156, 33157, 33186, 33212, 33220, 33232, 33236, 33243, 33247, 33252,
                             33255, 33277, 33337, 33339, 33367, 33393, 33397, 33405, 33437, 33444, 33446,
                             33456, 33458, 33474, 33479, 33480, 33483, 33491, 33523, 33531, 34008});
  add(CommandBranch::kDialogFirst,
      {32928, 32939, 33010, 33011, 33020, 33021, 33028, 33033, 33044, 33045, 33047, 33048, 33057, 33058,
       33074, 33079, 33085, 33102, 33166, 33167, 33198, 33200, 33202, 33205, 33207, 33216, 33223, 33225,
       33226, 33237, 33239, 33245, 33258, 33282, 33299, 33341, 33349, 33350, 33351, 33353, 33355, 33357,
       33385, 33391, 33396, 33406, 33418, 33422, 33423, 33427, 33428, 33429, 33430, 33433, 33434, 33435,
       33443, 33447, 33449, 33471, 33473, 33486, 33487, 33489, 33500, 33503, 33506, 33536});
  return branches;
}

TEST(Route, EveryCommandAndToolbarIdTakesItsBranch) {
  const auto expected = ExpectedBranches();
  std::vector<unsigned> ids = {112, 132, 1081};
  for (int id : CommandTable::CommandIds()) {
    // Menu entries carry id 0 and are skipped, so only command ids are added.
    if (id) ids.push_back(unsigned(id));
  }
  // 220 command ids plus the 3 toolbar-only ids give 223.
  ASSERT_EQ(ids.size(), 223u);
  for (unsigned id : ids) {
    const auto it = expected.find(id);
    const CommandBranch want = it == expected.end() ? CommandBranch::kMisc : it->second;
    EXPECT_EQ(int(Route(id)), int(want)) << id;
  }
  // Ids outside the menus keep their branch too.
  for (const auto& entry : expected) EXPECT_EQ(int(Route(entry.first)), int(entry.second)) << entry.first;
  // Id 0, menu-less ids and an id past every table, 99999, all route to kMisc.
  for (unsigned id : {0u, 104u, 105u, 120u, 33056u, 33997u, 99999u}) {
    EXPECT_EQ(int(Route(id)), int(CommandBranch::kMisc)) << id;
  }
}

}  // namespace
