#ifndef KORV_GUI_LOGIC_PROGRAMICON_H_
#define KORV_GUI_LOGIC_PROGRAMICON_H_

// The program's own icon, drawn by scripts/make-program-icon.py: an XPM of
// 48 x 48 pixels (header, colour lines, pixel rows) whose white is the
// transparent colour. The window's title bar and the About box show it.
class ProgramIcon {
 public:
  static const char* const* Xpm();
  static int XpmLines();
};

#endif  // KORV_GUI_LOGIC_PROGRAMICON_H_
