#ifndef KORV_GUI_LOGIC_COMMANDTABLE_H_
#define KORV_GUI_LOGIC_COMMANDTABLE_H_

#include <string>
#include <vector>

// The static command table shared by every main window: the actions with
// their labels and menu places, the toggle set, the toolbar template, the
// icon map and picture strip, and the toolbar tooltips. Plain data; the GTK
// side (gui/gtk/MenuBuilder) turns it into widgets.

// One node of the menubar, in menu order. A menu node opens a submenu that
// the next kMenuEnd closes.
enum MenuNodeKind { kMenuOpen, kMenuEnd, kMenuItem, kMenuSeparator };

struct MenuNode {
  MenuNodeKind kind;
  int id;             // command id of an item; 0 otherwise
  const char* name;   // action name ("menu_file", "id33166") or "sepN"
  const char* label;  // GTK mnemonic label; null for ends and separators
  bool toggle;        // the item shows a check mark
};

// One action of the table: a submenu (id 0, name "menu_...") or a command
// named "id%d" after its id.
struct CommandEntry {
  const char* name;
  const char* label;
  int id;
};

// One toolbar slot: a command button with its icon slot, or a separator.
struct ToolbarSlot {
  int icon;
  int id;
  int separator;
};

class CommandTable {
 public:
  enum { kEntryCount = 241, kToggleCount = 68, kToolbarSlots = 34, kIconWidth = 16 };

  // The menubar description, in order, ending with a kMenuEnd of the bar.
  static const std::vector<MenuNode>& MenuTree();
  // The 241 actions, each menu and command once, in menu order.
  static const std::vector<CommandEntry>& Entries();
  // The command ids of the entries, in the same order; 0 for submenus.
  static std::vector<int> CommandIds();
  // The entry of an action name, or null.
  static const CommandEntry* FindByName(const char* name);
  static const CommandEntry* FindById(int id);

  // The UI-manager description of "MainMenu".
  static std::string UiDescription();

  // Ids made toggle actions (three of them have no entry).
  static const int kToggleIds[kToggleCount];
  static bool IsToggle(int id);

  static const ToolbarSlot kToolbar[kToolbarSlots];
  // Command id per icon slot, 0 for a slot no command uses; as long as the
  // highest slot used plus one.
  static std::vector<int> IconMap();

  // The icon strip in XPM form: the header, 16 colour lines, 15 pixel rows.
  static const char* const* IconStrip();
  static int IconStripLines();

  // The tooltip of a toolbar button, or null.
  static const char* GetCommandTooltip(unsigned id);

  // "id%d" of an id: the action name and stock id of a command.
  static std::string ActionName(int id);
};

#endif  // KORV_GUI_LOGIC_COMMANDTABLE_H_
