#ifndef KORV_GUI_LOGIC_DIALOGFIRST_H_
#define KORV_GUI_LOGIC_DIALOGFIRST_H_

#include <string>

#include "gui/logic/XFileOpen.h"

// What the dialog-first commands that ask before they start a task need of
// their window and its workspace. Implemented by the main window (and by
// fakes in tests); called on the GUI thread.
class DialogFirstPorts {
 public:
  virtual ~DialogFirstPorts() {}
  // 1 when a task could start now.
  virtual int TaskLockFree() = 0;
  // Starts task `id` by the window's starting rule (refused in the status
  // line when another task runs).
  virtual void StartTask(unsigned id) = 0;
  virtual void SetStatus(const char* text) = 0;
  // CTRL and SHIFT as the command sees them (the socket line's flags while a
  // socket command runs).
  virtual KeyState Keys() = 0;
  // The window's dialogs: the answer lands in FileOpen().file_name (save) or
  // in Argument() (text). Over the socket they answer without showing.
  virtual int GetSaveFile(const char* title, const char* filters) = 0;
  virtual int GetTextInput(const char* title, const char* suggestions) = 0;
  virtual XFileOpen& FileOpen() = 0;
  virtual const char* Argument() = 0;
  // "Save NView Match" (33044): asks for a model file and saves it.
  virtual void SaveModel() = 0;
  // The workspace.
  virtual int MatchedImageCount() = 0;
  virtual bool SingleModel() = 0;
  virtual std::string CalibrationString() = 0;
  // Null switches the fixed calibration off.
  virtual void SetCalibrationString(const char* text) = 0;
  // The model file the workspace was last loaded from or saved to; empty
  // when never.
  virtual std::string ModelPath() = 0;
};

// The commands that ask before they start a task: 33299 "Set Fixed
// Calibration", 33471 "Reconstruct Dense" and 33536 "Run External Tool".
// Every one of them is refused while a task runs, before any dialog, with
// "Cannot do this while running a task thread". Returns 1 when `id` is one
// of them (handled or refused), 0 for any other id (nothing done).
int RunDialogFirst(DialogFirstPorts& window, unsigned id);

// The external tool dialog's suggestions: the three tool templates, one a line.
std::string ExternalToolSuggestions();

#endif  // KORV_GUI_LOGIC_DIALOGFIRST_H_
