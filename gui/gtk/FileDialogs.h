#ifndef KORV_GUI_GTK_FILEDIALOGS_H_
#define KORV_GUI_GTK_FILEDIALOGS_H_

#include <gtk/gtk.h>

#include <string>

#include "gui/logic/XFileOpen.h"

// The modal dialogs that ask the user for a file or a line of text: an open
// chooser (with an optional image preview and multiple selection), a save
// chooser that also tells which filter was active, and a text entry over a
// list of suggestions. Each runs a nested main loop and gives the keyboard
// back to its parent afterwards. GTK thread only. They always ask: a window
// answers socket commands itself before it gets here.
class FileDialogs {
 public:
  // Adds one filter per pair of `list` (an XFileOpen filter list) to the
  // chooser, each ';'-separated pattern a glob; the number added.
  static int SetPatternList(GtkWidget* chooser, const char* list);

  // Open: 0 when cancelled. One chosen file goes to file_name, two or more
  // to file_list in the chooser's order (file_name keeps its text);
  // file_list is emptied first either way. A path too long for file_name is
  // refused with an "ERROR: " line and counts as cancelled.
  static int GetOpenFilePreview(GtkWidget* parent, XFileOpen& file_open, const char* title,
                                const char* filters, int preview, int multiple);
  // Save: 0 when cancelled; else the path is in file_name and the result is
  // the 1-based position of the active filter (1 with fewer than two).
  static int GetSaveFile(GtkWidget* parent, XFileOpen& file_open, const char* title, const char* filters);
  // Text: 1 with the entry's text in *answer, 0 otherwise. The lines of
  // `suggestions` (may be null) are offered as SplitSuggestions gives them;
  // the first is the initial text.
  static int GetTextInput(GtkWidget* parent, const char* title, const char* suggestions, std::string* answer);
};

#endif  // KORV_GUI_GTK_FILEDIALOGS_H_
