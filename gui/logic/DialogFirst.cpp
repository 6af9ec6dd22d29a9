/*
 * Runs the three commands that ask the user something before a task starts, refusing all of them
 * while a task runs. Each one returns early on a cancelled dialog or a refused name, so no task
 * starts then.
 */
#include "gui/logic/DialogFirst.h"

#include <cstring>

#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "gui/logic/DenseWorkspace.h"

namespace {

void Calibration(DialogFirstPorts& window) {
  window.SetStatus("Calibration is disabled if you cancel the input");
  std::string suggestion = window.CalibrationString();
  // An empty calibration string is replaced by a template of its field names.
  if (suggestion.empty()) suggestion = "fx cx fy cy r";
  if (window.GetTextInput("FORMAT: fx cx fy cy [r]", suggestion.c_str())) {
    window.StartTask(33299);
  } else {
    window.SetCalibrationString(nullptr);
  }
}

void DenseWorkspace(DialogFirstPorts& window) {
  if (window.MatchedImageCount() == 0) return;
  // The keys are read before the save dialog opens, so the keys held when the command starts
  // choose the task.
  const KeyState keys = window.Keys();
  const int filter = window.GetSaveFile("Select work space for MVS", XFileOpen::filter_dense_workspace);
  if (filter == 0) return;
  XFileOpen& open = window.FileOpen();
  if (!open.SetFileName(DenseWorkspaceName(open.file_name).c_str())) return;
  window.StartTask(DenseTaskChoice(filter, keys.ctrl, keys.shift, window.SingleModel()));
}

void ExternalTool(DialogFirstPorts& window) {
  if (!window.GetTextInput("Select the external tool to run", ExternalToolSuggestions().c_str())) return;
  // A tool template containing %s needs a saved model path, so the user is asked to save first; if
  // the path is still empty after that, nothing runs.
  if (strstr(window.Argument(), "%s") && window.ModelPath().empty()) {
    GlobalTasks::GlobalPrintFormated("Please save the reconstruction first!\r\n");
    window.SaveModel();
    if (window.ModelPath().empty()) return;
  }
  window.StartTask(33536);
}

}  // namespace

std::string ExternalToolSuggestions() {
  const auto& tools = GlobalConfig::param_external_tools;
  return std::string(tools[0]) + "\n" + tools[1] + "\n" + tools[2];
}

int RunDialogFirst(DialogFirstPorts& window, unsigned id) {
  if (id != 33299 && id != 33471 && id != 33536) return 0;
  if (!window.TaskLockFree()) {
    window.SetStatus("Cannot do this while running a task thread");
    return 1;
  }
  if (id == 33299) Calibration(window);
  if (id == 33471) DenseWorkspace(window);
  if (id == 33536) ExternalTool(window);
  return 1;
}
