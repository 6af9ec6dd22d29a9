/*
 * Drives RunDialogFirst through a scripted window that implements DialogFirstPorts. Each test sets
 * script fields on a FakeWindow, calls RunDialogFirst with a command id, then compares the
 * observed fields: dialogs shown, their titles and offers, and the tasks started. It checks four
 * things. The busy check comes before any dialog. A cancelled calibration clears the stored
 * calibration. The dense workspace task follows the filter, keys and display. An external tool
 * line that names the model file asks for a save first when no model file exists.
 */
#include "gui/logic/DialogFirst.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/GlobalConfig.h"

namespace {

// A window whose dialogs answer from a script and count how often they were
// shown; tasks are recorded, not run.
class FakeWindow : public DialogFirstPorts {
 public:
  // A 0 here makes RunDialogFirst refuse the command, as the first test checks.
  int TaskLockFree() override { return task_running ? 0 : 1; }
  void StartTask(unsigned id) override { tasks.push_back(id); }
  void SetStatus(const char* text) override { status = text; }
  KeyState Keys() override { return keys; }
  // An empty save_answer cancels by returning 0 and leaves file_open untouched. Otherwise the name
  // goes into file_open and the scripted filter index is returned, which is how the dense
  // workspace cases choose filter 1 or 2.
  int GetSaveFile(const char* title, const char* filters) override {
    ++dialogs;
    save_title = title;
    save_filters = filters;
    if (save_answer.empty()) return 0;
    file_open.SetFileName(save_answer.c_str());
    // Lets a test make the save produce a model file, so a later ModelPath call returns the saved
    // name.
    if (save_sets_model_path) model_path = save_answer;
    return save_filter;
  }
  int GetTextInput(const char* title, const char* suggestions) override {
    ++dialogs;
    text_title = title;
    text_suggestions = suggestions;
    // The answer becomes the argument even when it is empty, and an empty answer counts as a
    // cancel.
    argument = text_answer;
    return text_answer.empty() ? 0 : 1;
  }
  XFileOpen& FileOpen() override { return file_open; }
  const char* Argument() override { return argument.c_str(); }
  // Counts the save and opens the same save dialog. A save request therefore raises saves and,
  // through save_answer and save_sets_model_path, can set the model path.
  void SaveModel() override { ++saves, GetSaveFile("Save NView Match", XFileOpen::filter_model_save); }
  int MatchedImageCount() override { return matched; }
  bool SingleModel() override { return single_model; }
  std::string CalibrationString() override { return calibration; }
  void SetCalibrationString(const char* text) override {
    calibration_set = true;
    // A null text is stored as empty, so a cleared calibration shows up as calibration_set with an
    // empty string.
    calibration = text ? text : "";
  }
  std::string ModelPath() override { return model_path; }

  // Script and state.
  bool task_running = false;
  KeyState keys;
  std::string save_answer, text_answer, argument;
  int save_filter = 1;
  bool save_sets_model_path = false;
  int matched = 5;
  bool single_model = true;
  std::string calibration, model_path;
  // Observed.
  int dialogs = 0, saves = 0;
  bool calibration_set = false;
  std::string status, save_title, save_filters, text_title, text_suggestions;
  std::vector<unsigned> tasks;
  XFileOpen file_open;
};

TEST(DialogFirst, EveryCommandIsRefusedWhileATaskRunsBeforeAnyDialog) {
  // These are three ids that each open a dialog when idle: the calibration, dense workspace and
  // external tool commands checked below.
  for (unsigned id : {33299u, 33471u, 33536u}) {
    FakeWindow window;
    window.task_running = true;
    // Answers are scripted so that any dialog shown would succeed; the zero dialog count proves
    // none was shown.
    window.save_answer = window.text_answer = "/d/x";
    EXPECT_EQ(RunDialogFirst(window, id), 1);
    EXPECT_EQ(window.status, "Cannot do this while running a task thread") << id;
    EXPECT_EQ(window.dialogs, 0) << id;
    EXPECT_TRUE(window.tasks.empty()) << id;
    EXPECT_FALSE(window.calibration_set) << id;
  }
  FakeWindow window;
  // An id without dialog-first handling returns 0 and shows nothing. Handled ids return 1 even
  // when refused.
  EXPECT_EQ(RunDialogFirst(window, 33045), 0);
  EXPECT_EQ(window.dialogs, 0);
}

TEST(DialogFirst, CalibrationCancelledTurnsTheFixedCalibrationOff) {
  FakeWindow window;
  // No text_answer is set, so the text dialog cancels. The stored calibration is offered as the
  // suggestion.
  window.calibration = "1000 320 1000 240";
  RunDialogFirst(window, 33299);
  EXPECT_EQ(window.text_title, "FORMAT: fx cx fy cy [r]");
  EXPECT_EQ(window.text_suggestions, "1000 320 1000 240");
  EXPECT_TRUE(window.calibration_set);
  EXPECT_EQ(window.calibration, "");
  EXPECT_TRUE(window.tasks.empty());

  FakeWindow confirmed;
  confirmed.text_answer = "1024 800 1024 600";
  RunDialogFirst(confirmed, 33299);
  // With no calibration stored, the suggestion is the format template instead.
  EXPECT_EQ(confirmed.text_suggestions, "fx cx fy cy r");
  // A confirmed answer leaves the stored calibration alone; the typed text reaches the task as the
  // argument.
  EXPECT_FALSE(confirmed.calibration_set);
  EXPECT_EQ(confirmed.tasks, std::vector<unsigned>{33299});
}

TEST(DialogFirst, DenseWorkspaceTaskAndName) {
  struct Case {
    int filter;
    KeyState keys;
    bool single_model;
    const char* answer;
    unsigned task;
    const char* name;
  };
  const Case cases[] = {
      {1, {false, false}, true, "/d/scene", 33471, "/d/scene.nvm"},
      {1, {false, true}, true, "/d/scene.NVM", 34010, "/d/scene.NVM"},
      {1, {false, false}, false, "/d/scene.nvm", 34010, "/d/scene.nvm"},
      {1, {true, true}, false, "/d/scene", 34009, "/d/scene.nvm"},
      {2, {true, true}, true, "/d/scene.nvm.bak", 34011, "/d/scene.nvm.bak.nvm"},
  };
  for (const Case& c : cases) {
    FakeWindow window;
    window.keys = c.keys;
    window.single_model = c.single_model;
    window.save_answer = c.answer;
    window.save_filter = c.filter;
    RunDialogFirst(window, 33471);
    EXPECT_EQ(window.save_title, "Select work space for MVS");
    EXPECT_EQ(window.save_filters, XFileOpen::filter_dense_workspace);
    EXPECT_EQ(window.tasks, std::vector<unsigned>{c.task}) << c.answer;
    EXPECT_STREQ(window.file_open.file_name, c.name);
  }
  FakeWindow unmatched, cancelled;
  // With no matched image, no dialog opens at all, so the scripted answer is never used.
  unmatched.matched = 0;
  unmatched.save_answer = "/d/scene";
  RunDialogFirst(unmatched, 33471);
  // cancelled has an empty save_answer: the dialog is shown once and nothing starts.
  RunDialogFirst(cancelled, 33471);
  EXPECT_EQ(unmatched.dialogs, 0);
  EXPECT_TRUE(unmatched.tasks.empty());
  EXPECT_EQ(cancelled.dialogs, 1);
  EXPECT_TRUE(cancelled.tasks.empty());
}

TEST(DialogFirst, ExternalToolOnAnUnsavedWorkspaceAsksToSaveFirst) {
  // The suggestions are the first three configured tool lines joined by newlines, with no trailing
  // newline.
  EXPECT_EQ(ExternalToolSuggestions(), std::string(GlobalConfig::param_external_tools[0]) + "\n" +
                                           GlobalConfig::param_external_tools[1] + "\n" +
                                           GlobalConfig::param_external_tools[2]);
  // The save is cancelled: nothing runs.
  FakeWindow window;
  // "%s" in the tool line names the model file and model_path is empty, so a save is requested.
  // save_answer is empty, so that save is cancelled.
  window.text_answer = "my_ply_upload_tool %s.ply";
  RunDialogFirst(window, 33536);
  EXPECT_EQ(window.text_title, "Select the external tool to run");
  EXPECT_EQ(window.text_suggestions, ExternalToolSuggestions());
  EXPECT_EQ(window.saves, 1);
  EXPECT_TRUE(window.tasks.empty());
  // Saved: the tool runs.
  FakeWindow saved;
  saved.text_answer = "my_ply_upload_tool %s.ply";
  saved.save_answer = "/d/m.nvm";
  // The save dialog now sets the model path, so the tool finds a model file and starts.
  saved.save_sets_model_path = true;
  RunDialogFirst(saved, 33536);
  EXPECT_EQ(saved.tasks, std::vector<unsigned>{33536});
  // Without "%s", or with a model file already, no save is asked.
  for (const bool has_path : {false, true}) {
    FakeWindow other;
    // "tool --help" has no "%s". "tool %s.nvm" has one, but a model path is already set.
    other.text_answer = has_path ? "tool %s.nvm" : "tool --help";
    other.model_path = has_path ? "/d/m.nvm" : "";
    RunDialogFirst(other, 33536);
    EXPECT_EQ(other.saves, 0);
    EXPECT_EQ(other.tasks, std::vector<unsigned>{33536});
  }
  FakeWindow cancelled;
  // With no text answer the tool dialog itself cancels, so no save is asked.
  RunDialogFirst(cancelled, 33536);
  EXPECT_EQ(cancelled.saves, 0);
  EXPECT_TRUE(cancelled.tasks.empty());
}

}  // namespace
