#ifndef KORV_GUI_LOGIC_XFILEOPEN_H_
#define KORV_GUI_LOGIC_XFILEOPEN_H_

#include <string>
#include <vector>

#include "gui/logic/FileCommandRules.h"

// One file-type filter of a dialog: its display name and its glob patterns.
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

// The dialog state of one window: the answer buffer that dialogs, socket
// commands and tasks share, the multiple selection, and the filter lists.
// Lives as long as its window; written by the GUI thread, and by the listener
// thread only before it posts a socket command (the command's argument).
class XFileOpen {
 public:
  XFileOpen();
  ~XFileOpen();
  XFileOpen(const XFileOpen&) = delete;
  XFileOpen& operator=(const XFileOpen&) = delete;

  // Stores a chosen path; a path of kFileNameSize characters or more is
  // refused with an "ERROR: " line and file_name keeps its text.
  int SetFileName(const char* path);

  // The answers of the dialogs while a socket command runs (no dialog is
  // shown; the line's argument in file_name is the answer).
  // A relative path counts from `start_folder` (the program's start folder,
  // null: left as it is), as a chooser would have given it: the working
  // directory moves as models load.
  // No one is there to cancel: a line without a file name gets an
  // "ERROR: " line naming the `question` (the dialog's title).
  // Open: empties file_list; 1 when file_name is not empty.
  int SocketOpenAnswer(const char* start_folder, const char* question = nullptr);
  // Save: 1 when file_name is not empty (always the first filter).
  int SocketSaveAnswer(const char* start_folder, const char* question = nullptr);
  // Text: copies file_name into `argument` (room for `size` bytes); 1 when
  // it is not empty.
  int SocketTextAnswer(char* argument, int size) const;

  // The chosen file of an open dialog with one selection or of a save
  // dialog, or the socket command's argument; kept between commands.
  char* file_name;
  // The paths of a selection of two or more files, in the chooser's order.
  std::vector<std::string> file_list;

  // Makes a relative file_name absolute against `folder`; 0 with an
  // "ERROR: " line when the result would not fit.
  int ResolveAgainst(const char* folder);

  // Filter lists: pairs of a display name and a ';'-separated pattern text,
  // each ended by a NUL, the whole closed by one more NUL.
  static const char filter_image[];
  static const char filter_image_save[];
  static const char filter_image_list[];
  static const char filter_text[];
  static const char filter_feature[];
  static const char filter_model_open[];
  static const char filter_model_save[];
  static const char filter_depth_model[];
  static const char filter_dense_workspace[];

  // The filters of a list in order. A trailing ';' gives an empty pattern;
  // a pair without a pattern text ends the list (so a list whose first pair
  // has none gives no filter).
  static std::vector<FileFilter> ParseFilterList(const char* list);
};

#endif  // KORV_GUI_LOGIC_XFILEOPEN_H_
