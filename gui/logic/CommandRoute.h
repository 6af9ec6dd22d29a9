#ifndef KORV_GUI_LOGIC_COMMANDROUTE_H_
#define KORV_GUI_LOGIC_COMMANDROUTE_H_

// The branch of the dispatcher that handles a command id. Every branch ends
// with the same tail (the command-state refresh and the listener signal).
enum class CommandBranch {
  kZoom,           // 132, 32802, 32803, 32805, 32826
  kHighlight,      // 1081
  kDisplayToggle,  // view flags flipped at once
  kRefreshOnly,    // only the refresh and a repaint
  kNothing,        // 33108: a viewer the program lacks; says so
  kLogWindow,      // 32940
  kStop,           // 32978: the user break
  kViewMode,       // view-mode switches, ignored during an animation
  kTask,           // started on the task thread
  kDialogFirst,    // asks on the GUI thread first
  kMisc,           // settings and window commands; unknown ids land here
};

CommandBranch Route(unsigned id);

// Says why a command did nothing: a WARNING naming a menu command that has
// no action in this program, an ERROR for an id that is no command.
void ReportNoAction(unsigned id);

#endif  // KORV_GUI_LOGIC_COMMANDROUTE_H_
