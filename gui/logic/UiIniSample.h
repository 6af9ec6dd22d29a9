#ifndef KORV_GUI_LOGIC_UIINISAMPLE_H_
#define KORV_GUI_LOGIC_UIINISAMPLE_H_

#include <string>
#include <vector>

// The sample ui.ini shipped in the program folder as "ui.ini.sample": every
// window option with its default, every menu item's id and label and the
// toolbar's ids, all as comment lines, so the program never acts on it and
// a user copies what to change into ui.ini. Made at build time from the
// command table, so it lists exactly the commands the program has.
struct UiIniOption {
  const char* key;
  const char* value;  // the default, as written in the file
  const char* comment;
};

class UiIniSample {
 public:
  static const char* const kFileName;  // "ui.ini.sample"
  // The window options that ui.ini reads, in the order the sample lists them.
  static const std::vector<UiIniOption>& Options();
  static std::string Text();
};

#endif  // KORV_GUI_LOGIC_UIINISAMPLE_H_
