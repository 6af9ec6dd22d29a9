#ifndef KORV_GUI_LOGIC_UIINI_H_
#define KORV_GUI_LOGIC_UIINI_H_

#include <istream>
#include <string>
#include <utility>
#include <vector>

// The window options of ui.ini, read once per window while it is built; the
// file is never written. Words are separated by white space; a line or a
// word beginning '#' starts a comment that runs to the end of its line.
struct UiIniSettings {
  // The view's flags before reading; the file may change them.
  int dark_background = 0;
  int perspective_3d = 0;
  // The window's own options.
  int view_width = 0;  // 0: no size asked for
  int view_height = 0;
  int show_research = 1;
  // ui_listen_address: the address the socket listener binds; other than
  // the loopback one, other machines may send commands.
  std::string listen_address = "127.0.0.1";
  // One entry per ui_logviewer_detached line, in file order: the window
  // docks the log window and then detaches it when the value differs from
  // whether it was detached before reading.
  std::vector<int> log_detached;
  // (action name, label): "id%d" for a command, the "menu_" key for a
  // submenu. The first pair that names an action wins.
  std::vector<std::pair<std::string, std::string>> label_overrides;
};

class UiIni {
 public:
  // Reads keys until the stream fails. A value that cannot be read as an
  // int leaves its option unchanged and ends the reading, except
  // ui_perspective_view, which then counts as 0. A background, view size or
  // listen address that is no such value gets a WARNING naming the key and
  // value, and the default stays.
  static void Parse(std::istream& in, UiIniSettings& settings);
  // Parse on "<folder>/ui.ini"; a missing file changes nothing. Returns 1
  // when the file was read.
  static int Load(const std::string& folder, UiIniSettings& settings);
};

#endif  // KORV_GUI_LOGIC_UIINI_H_
