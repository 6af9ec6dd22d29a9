/*
 * Maps a command id to the dispatcher branch that handles it, and logs why a command had no
 * effect. Route is a pure function of the id: it checks single ids and fixed id lists in a set
 * order. ReportNoAction looks the id up in the command table and prints a warning or an error
 * through the global print routine.
 */
#include "gui/logic/CommandRoute.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "foundation/GlobalTasks.h"
#include "gui/logic/CommandTable.h"

namespace {

// Each list holds the ids of one branch. Route tests them in its own order and the first list that
// holds the id decides; an id found in none of them falls through to kMisc.
const unsigned kZoomIds[] = {132, 32802, 32803, 32805, 32826};
const unsigned kToggleIds[] = {32922, 33012, 33025, 33034, 33038, 33042, 33070, 33078,
                               33132, 33153, 33159, 33218, 33234, 33246, 33344};
const unsigned kRefreshIds[] = {33160, 33251, 33253, 33413, 33448};
const unsigned kViewModeIds[] = {
    32777, 32920, 33005, 33007, 33019, 33032, 33037, 33049, 33077, 33083, 33084, 33086, 33089, 33091,
    33092, 33094, 33190, 33242, 33259, 33268, 33301, 33314, 33319, 33320, 33322, 33323, 33324, 33325,
    33326, 33327, 33328, 33332, 33333, 33335, 33336, 33346, 33371, 33383, 33386, 33394, 33426, 33467,
    33485, 34000, 34005, 34006};
const unsigned kTaskIds[] = {
    32902, 32931, 32963, 33013, 33018, 33022, 33023, 33031, 33040, 33041, 33043, 33046, 33059, 33061,
    33065, 33066, 33088, 33090, 33093, 33096, 33103, 33104, 33125, 33156, 33157, 33186, 33212, 33220,
    33232, 33236, 33243, 33247, 33252, 33255, 33277, 33337, 33339, 33367, 33393, 33397, 33405, 33437,
    33444, 33446, 33456, 33458, 33474, 33479, 33480, 33483, 33491, 33523, 33531, 34008};
const unsigned kDialogIds[] = {
    32928, 32939, 33010, 33011, 33020, 33021, 33028, 33033, 33044, 33045, 33047, 33048, 33057, 33058,
    33074, 33079, 33085, 33102, 33166, 33167, 33198, 33200, 33202, 33205, 33207, 33216, 33223, 33225,
    33226, 33237, 33239, 33245, 33258, 33282, 33299, 33341, 33349, 33350, 33351, 33353, 33355, 33357,
    33385, 33391, 33396, 33406, 33418, 33422, 33423, 33427, 33428, 33429, 33430, 33433, 33434, 33435,
    33443, 33447, 33449, 33471, 33473, 33486, 33487, 33489, 33500, 33503, 33506, 33536};

// N is deduced from the array's declared length, so each call searches exactly its own list;
// std::find makes this a linear scan, which is enough for lists of a few dozen ids.
template <size_t N>
bool In(const unsigned (&ids)[N], unsigned id) {
  return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

}  // namespace

// Example: 33160 is in none of the earlier tests but is in kRefreshIds, so it routes to
// kRefreshOnly. 1081 stops at the second test with kHighlight. An id such as 12345 matches nothing
// and routes to kMisc.
CommandBranch Route(unsigned id) {
  if (In(kZoomIds, id)) return CommandBranch::kZoom;
  if (id == 1081) return CommandBranch::kHighlight;
  if (In(kToggleIds, id)) return CommandBranch::kDisplayToggle;
  if (In(kRefreshIds, id)) return CommandBranch::kRefreshOnly;
  if (id == 33108) return CommandBranch::kNothing;
  if (id == 32940) return CommandBranch::kLogWindow;
  if (id == 32978) return CommandBranch::kStop;
  if (In(kViewModeIds, id)) return CommandBranch::kViewMode;
  if (In(kTaskIds, id)) return CommandBranch::kTask;
  if (In(kDialogIds, id)) return CommandBranch::kDialogFirst;
  return CommandBranch::kMisc;
}

void ReportNoAction(unsigned id) {
  // The id is cast to int for the table. FindById returns null both for an id absent from the
  // table and for 0, so both end in the ERROR line.
  const CommandEntry* entry = CommandTable::FindById(int(id));
  if (entry == nullptr) {
    GlobalTasks::GlobalPrintFormated("ERROR: %u is no command id\r\n", id);
    return;
  }
  std::string label = entry->label;
  // Every underscore is removed from the label before printing, so the entry labelled "_Close
  // Window" is reported as "Close Window".
  label.erase(std::remove(label.begin(), label.end(), '_'), label.end());
  GlobalTasks::GlobalPrintFormated("WARNING: \"%s\" (%u) is not available in this program\r\n", label.c_str(), id);
}
