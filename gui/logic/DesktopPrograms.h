#ifndef KORV_GUI_LOGIC_DESKTOPPROGRAMS_H_
#define KORV_GUI_LOGIC_DESKTOPPROGRAMS_H_

// The desktop programs the window opens files and pages with (a text
// editor, a file manager, a web opener), as GlobalUtil::GlobalLaunchFile
// starts them. They are found on PATH only when the program starts, on a
// thread of its own, which cannot report a missing one; so each opening is
// checked here first.

// True when the program on PATH that GlobalUtil::GlobalLaunchFile starts
// for `text` is there. Otherwise an "ERROR: " line names the program and
// says where `what` is (`where`), so that it can be opened by hand.
bool DesktopProgramFound(const char* text, const char* what, const char* where);

// True when an executable file `name` lies in one of PATH's folders.
bool ProgramOnPath(const char* name);

#endif  // KORV_GUI_LOGIC_DESKTOPPROGRAMS_H_
