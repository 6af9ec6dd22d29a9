/*
 * Builds the text of the sample settings file from three sources: the option table in Options(),
 * the menu tree and the toolbar of CommandTable, and a short fixed list of commands. Each option
 * is written as its comment line followed by a commented-out "key value" line. Menu items become
 * commented menu_ lines whose notes are padded into one column, and toolbar ids are listed with
 * their tooltips. Every line Text() emits begins with '#', so UiIni::Parse skips the whole file
 * even if it is copied unchanged into ui.ini. Options() builds its table once, on its first call,
 * as a function-local static.
 */
#include "gui/logic/UiIniSample.h"

#include <string>

#include "gui/logic/CommandTable.h"

const char* const UiIniSample::kFileName = "ui.ini.sample";

const std::vector<UiIniOption>& UiIniSample::Options() {
  static const std::vector<UiIniOption> options = {
      {"ui_dark_background", "0", "view background: 1 dark, 0 light, -1 the opposite of the current one"},
      {"ui_perspective_view", "0", "3D views: 1 perspective, 0 orthographic"},
      {"ui_view_dimension", "0 0",
       "width and height of the view in pixels, the window sized around it (0 0: the window's own 664 x 544)"},
      {"ui_logviewer_detached", "0",
       "log window: it starts beside the main window and follows it either way (1 shows it earlier)"},
      {"ui_show_research", "1", "0 hides the research toolbar buttons in every view mode"},
      {"ui_listen_address", "127.0.0.1",
       "address the listen socket binds; any other lets every machine that reaches it command as you"},
  };
  return options;
}

namespace {

// With the default argument this appends an empty line, which gives the blank separator lines.
void Line(std::string& out, const std::string& text = "") { out += text + "\n"; }

// "#key value" padded so that the comments line up; a '#' word ends the
// value when the line is taken into ui.ini as it stands.
void Setting(std::string& out, const std::string& key_and_value, const char* note) {
  // Example: "#menu_5 Open" is 12 characters, so 36 blanks bring it to column 48 before "  #
  // note". A line that is already 48 or more characters gets the note directly after it. A null or
  // empty note adds neither padding nor note, which is how the option lines are written.
  std::string line = "#" + key_and_value;
  if (note && note[0]) {
    if (line.size() < 48) line.append(48 - line.size(), ' ');
    line += std::string("  # ") + note;
  }
  Line(out, line);
}

std::string OneLine(const char* text) {
  std::string line;
  // Each newline in a tooltip becomes "; ", so "Open\nphoto" is written as "Open; photo" and stays
  // on one comment line.
  for (const char* p = text; *p; ++p) line += *p == '\n' ? std::string("; ") : std::string(1, *p);
  return line;
}

}  // namespace

std::string UiIniSample::Text() {
  std::string out;
  Line(out, "# Korvantis: sample ui.ini, made from the program's command table when it was built.");
  Line(out, "# The program reads only \"ui.ini\" in its own folder, never this file: copy the lines");
  Line(out, "# you want into ui.ini there and remove their leading '#'.");
  Line(out, "# Words are separated by blanks; a line or word that begins with '#' is a comment");
  Line(out, "# to the end of its line. Keys are matched exactly (letter case matters).");
  Line(out);
  Line(out, "# ---- Window options, shown with their defaults");
  Line(out);
  for (const UiIniOption& option : Options()) {
    Line(out, std::string("# ") + option.comment);
    Setting(out, std::string(option.key) + " " + option.value, nullptr);
  }
  Line(out);
  Line(out, "# ---- Menu labels");
  Line(out, "# menu_<id> <label> renames the menu item of command <id>; menu_<name> renames a");
  Line(out, "# submenu. An underscore marks the letter used with Alt. The id is also what a");
  Line(out, "# client of \"korvantis listen port\" sends to run the command: a line \"id[c][s]");
  Line(out, "# [argument]\", c and s standing for CTRL and SHIFT held. Toggles show a check mark.");
  Line(out, "# The submenus V_iP, Rep, S_wp and SfM > Experimental are not shown in the window;");
  Line(out, "# their commands still run over the socket.");
  // depth counts the menus that are open. Only a top-level menu gets a blank line before it and
  // the note "menu"; nested menus get "submenu". Separators write nothing.
  int depth = 0;
  for (const MenuNode& node : CommandTable::MenuTree()) {
    switch (node.kind) {
      case kMenuOpen:
        if (depth == 0) Line(out);
        Setting(out, std::string(node.name) + " " + node.label, depth == 0 ? "menu" : "submenu");
        ++depth;
        break;
      case kMenuEnd:
        --depth;
        break;
      case kMenuItem:
        // Writes the "menu_<id>" form that UiIni maps to the action name "id<id>". A non-toggle
        // item passes an empty note, so it gets no note and no padding.
        Setting(out, "menu_" + std::to_string(node.id) + " " + node.label, node.toggle ? "toggle" : "");
        break;
      case kMenuSeparator:
        break;
    }
  }
  Line(out);
  Line(out, "# ---- Toolbar buttons, in order (| a separator), with their tooltips; the ids are");
  Line(out, "# commands as above, some of them without a menu item");
  Line(out);
  for (const ToolbarSlot& slot : CommandTable::kToolbar) {
    if (slot.separator) {
      Line(out, "# |");
      continue;
    }
    // The tooltip is preferred over the entry's label, and an empty string is used when there is
    // neither. A toolbar id with no command entry is marked "(no menu item)".
    const char* tip = CommandTable::GetCommandTooltip(unsigned(slot.id));
    const CommandEntry* entry = CommandTable::FindById(slot.id);
    std::string line = "# " + std::to_string(slot.id);
    line += "  " + OneLine(tip ? tip : entry ? entry->label : "");
    if (entry == nullptr) line += "  (no menu item)";
    Line(out, line);
  }
  Line(out);
  Line(out, "# ---- Commands with neither a menu item nor a button");
  Line(out);
  Line(out, "# 32979  runs the rest of the line as a console line (32979 psz 3)");
  Line(out, "# 32939  detects MSER features on the current photo");
  Line(out, "# 33207  switches to the 3D model view");
  return out;
}
