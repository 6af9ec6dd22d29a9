/*
 * Exercises FileCommands::HandleCommandFile and its other entry points against a real NViewMatcher
 * workspace and a scripted FakeWindow, joined in a Rig. Each test scripts dialog answers and key
 * states and issues a command id. It then checks the dialogs asked in order, tasks started with
 * their arguments, view changes, log text and files on disk. Tasks are only recorded. Work a
 * command defers until a task ends is kept in after_task with that task's generation, and a test
 * runs it by hand to play the task's end. Photo folders and log recorders supply real files and
 * captured output.
 */
#include "gui/logic/FileCommands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/LogRecorder.h"
#include "engine/tests/PhotoFolder.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalUtil.h"
#include "foundation/tests/support/TextFiles.h"
#include "gui/logic/FileCommandRules.h"
#include "modelio/tests/ModelFileScene.h"

namespace {

// A window whose dialogs answer from a script (an exhausted script cancels)
// and which records what the commands asked of it. Tasks are recorded, not
// run.
class FakeWindow : public FileCommandWindow {
 public:
  // One scripted dialog reply. result is what the dialog returns: 0 cancels, and other values can
  // serve as a filter index.
  struct Answer {
    int result;
    std::string text;                // file_name, or the text of a text dialog
    std::vector<std::string> files;  // two or more: a multiple selection
  };

  int TaskLockFree() override { return task_running ? 0 : 1; }
  // The generation returned is the number of tasks started so far, so the first task gets 1, as
  // the external tool test expects. The argument is copied at start, so a later overwrite of
  // argument does not change what the test sees.
  uint64_t StartTask(unsigned id) override {
    tasks.push_back(id);
    task_arguments.push_back(argument);
    return tasks.size();
  }
  // Deferred work is only stored; it runs only when a test calls it.
  void WhenTaskEnded(uint64_t generation, std::function<void()> then) override {
    after_task.push_back({generation, std::move(then)});
  }
  bool SocketCommandRunning() override { return socket; }
  void SetStatusbarMSG(const char* text, int) override { status = text; }
  int IsCtrlHeld() override { return keys.ctrl; }
  int IsShiftHeld() override { return keys.shift; }
  // The file list is cleared first, so a cancel or a single choice leaves no stale multi-selection
  // from an earlier call.
  int GetOpenFilePreview(const char* title, const char* filters, int, int) override {
    open.file_list.clear();
    const Answer a = Next(title, filters);
    if (a.result && a.files.size() > 1) open.file_list = a.files;
    else if (a.result) open.SetFileName(a.text.c_str());
    return a.result;
  }
  int GetSaveFile(const char* title, const char* filters) override {
    const Answer a = Next(title, filters);
    if (a.result) open.SetFileName(a.text.c_str());
    return a.result;
  }
  // The argument is overwritten even on cancel, with the answer's text.
  int GetTextInput(const char* title, const char* suggestions) override {
    const Answer a = Next(title, suggestions);
    argument = a.text;
    return a.result;
  }
  XFileOpen& FileOpen() override { return open; }
  const char* Argument() override { return argument.c_str(); }
  void SetArgument(const char* text) override { argument = text; }
  int ViewMode() override { return view_mode; }
  void SetViewMode(int mode) override { view_mode = mode; }
  void PaintViewUpdate(int) override { ++updates; }
  void PaintViewSwitch(int mode, int) override { view_mode = mode; }
  void ChangeView(int view) override { current_view = view; }
  void ResetCoordinate() override {}
  void BusyCursor(int) override {}
  void SetAnimationState(int state) override { animation = state; }
  void PostCommand(unsigned id) override { posted.push_back(id); }
  void ShowLogWindow(int show) override { log_window = show; }
  void NotifyInterfaceUpdate() override { ++refreshes; }

  // Script.
  bool task_running = false;
  bool socket = false;
  struct {
    bool ctrl = false, shift = false;
  } keys;
  std::deque<Answer> answers;
  // Observed.
  std::vector<std::string> asked;   // dialog titles in order
  std::vector<std::string> offered; // their filter lists or suggestions
  std::vector<unsigned> tasks, posted;
  std::vector<std::string> task_arguments;  // the argument each task started with
  // Work waiting for the end of a task, by the task's generation; a test
  // runs it as the end of that task would.
  std::vector<std::pair<uint64_t, std::function<void()>>> after_task;
  std::string status, argument;
  int view_mode = 0, current_view = -1, updates = 0, refreshes = 0, animation = 0, log_window = -1;
  XFileOpen open;

 private:
  // Records the title and offer before consuming an answer, so even a cancelled dialog appears in
  // asked and offered. A null offer is recorded as empty.
  Answer Next(const char* title, const char* offer) {
    asked.push_back(title);
    offered.push_back(offer ? offer : "");
    // An exhausted script behaves as a cancel.
    if (answers.empty()) return {0, "", {}};
    const Answer a = answers.front();
    answers.pop_front();
    return a;
  }
};

// A workspace, a window and the commands joined to both.
struct Rig {
  NViewMatcher workspace;
  FakeWindow window;
  // commands is declared after workspace and window, so both are constructed before it binds to
  // them and destroyed after it.
  FileCommands commands{window, workspace};
};

TEST(FileCommands, EveryIdIsRefusedWhileATaskRunsBeforeAnyDialog) {
  // Every listed id must be refused while a task runs.
  const unsigned ids[] = {32928, 32939, 33021, 33028, 33033, 33487, 33044, 33200, 33223, 33226, 33282, 33045,
                          33202, 33355, 33047, 33048, 33057, 33074, 33166, 33167, 33198, 33205, 33207, 33216,
                          33225, 33237, 33239, 33299, 33471, 33473, 33503, 33486, 33489, 33500, 33536, 33010};
  for (const unsigned id : ids) {
    Rig s;
    s.window.task_running = true;
    // CTRL and SHIFT are held, the workspace counts are set, and a calibration and a save answer
    // are in place. Any path that could open a dialog or change state would therefore show it.
    s.window.keys.ctrl = s.window.keys.shift = true;
    s.workspace.image_model_count = {1, 1};
    s.workspace.SetCalibrationString("1000 320 1000 240");
    s.window.answers.push_back({1, "/tmp/x.nvm", {}});
    s.commands.HandleCommandFile(id);
    EXPECT_EQ(s.window.status, "Cannot do this while running a task thread") << id;
    EXPECT_TRUE(s.window.asked.empty()) << id;
    EXPECT_TRUE(s.window.tasks.empty()) << id;
    EXPECT_EQ(s.window.refreshes, 0) << id;
    // The untouched calibration shows the refusal comes before the calibration step could clear
    // it.
    EXPECT_STREQ(s.workspace.calibration_text, "1000 320 1000 240") << id;
  }
}

TEST(FileCommands, IdsWithoutAnActionDoNothingNotEvenTheRefresh) {
  // These ids reach no action and not even the interface refresh. A handled command such as the
  // calibration one refreshes once even when cancelled.
  for (const unsigned id : {33010u, 33085u, 33506u, 104u}) {
    Rig s;
    s.commands.HandleCommandFile(id);
    EXPECT_TRUE(s.window.asked.empty());
    EXPECT_EQ(s.window.refreshes, 0) << id;
  }
}

TEST(FileCommands, CalibrationCancelledTurnsTheFixedCalibrationOff) {
  Rig s;
  s.workspace.SetCalibrationString("1000 320 1000 240");
  // No answer is scripted, so the calibration dialog cancels. It clears the calibration text and
  // starts nothing.
  s.commands.HandleCommandFile(33299);
  EXPECT_EQ(s.window.asked, std::vector<std::string>{"FORMAT: fx cx fy cy [r]"});
  EXPECT_EQ(s.window.offered[0], "1000 320 1000 240");
  EXPECT_STREQ(s.workspace.calibration_text, "");
  EXPECT_TRUE(s.window.tasks.empty());
  EXPECT_EQ(s.window.refreshes, 1);

  Rig confirmed;
  confirmed.window.answers.push_back({1, "1024 800 1024 600", {}});
  confirmed.commands.HandleCommandFile(33299);
  // No calibration was stored here, so the format template is offered.
  EXPECT_EQ(confirmed.window.offered[0], "fx cx fy cy r");
  EXPECT_EQ(confirmed.window.tasks, std::vector<unsigned>{33299});
  // The typed calibration reaches the task as the window argument.
  EXPECT_EQ(confirmed.window.argument, "1024 800 1024 600");
}

TEST(FileCommands, DenseWorkspaceStartsTheTaskForFilterKeysAndDisplay) {
  struct Case {
    int filter;
    bool ctrl, shift;
    bool single_model;
    const char* answer;
    unsigned task;
    const char* name;
  };
  // Row 4 shows that filter 1 with CTRL held picks 34009 whatever SHIFT is, and "/d/scene" gains
  // ".nvm".
  const Case cases[] = {
      {1, false, false, true, "/d/scene", 33471, "/d/scene.nvm"},
      {1, false, true, true, "/d/scene.NVM", 34010, "/d/scene.NVM"},
      {1, false, false, false, "/d/scene.nvm", 34010, "/d/scene.nvm"},
      {1, true, true, false, "/d/scene", 34009, "/d/scene.nvm"},
      {2, true, true, true, "/d/scene.nvm.bak", 34011, "/d/scene.nvm.bak.nvm"},
  };
  for (const Case& c : cases) {
    Rig s;
    s.workspace.image_model_count = {1, 1};
    s.workspace.visual_param.single_model = c.single_model;
    s.window.keys.ctrl = c.ctrl;
    s.window.keys.shift = c.shift;
    s.window.answers.push_back({c.filter, c.answer, {}});
    s.commands.HandleCommandFile(33471);
    EXPECT_EQ(s.window.asked, std::vector<std::string>{"Select work space for MVS"});
    EXPECT_EQ(s.window.offered[0], XFileOpen::filter_dense_workspace);
    EXPECT_EQ(s.window.tasks, std::vector<unsigned>{c.task}) << c.answer;
    EXPECT_STREQ(s.window.open.file_name, c.name);
  }
  Rig unmatched;  // no photo in a model: no dialog
  // The workspace counts are left at their defaults here, unlike the rows above.
  unmatched.commands.HandleCommandFile(33471);
  EXPECT_TRUE(unmatched.window.asked.empty());
  EXPECT_TRUE(unmatched.window.tasks.empty());
}

// From the menu, a tool that names the model file on a workspace that has
// none asks for the file, and runs once the save task has written it; a
// save that was cancelled, failed or wrote another kind of file runs
// nothing and says which.
TEST(FileCommands, ExternalToolOnAnUnsavedWorkspaceRunsOnceTheSaveHasWrittenTheModel) {
  korv_test::PhotoFolder folder;
  const std::string tool = "my_ply_upload_tool %s.ply";
  struct Case {
    const char* what;
    int save_answer;          // the save dialog: 0 cancels
    std::string save_name;
    bool save_writes;         // the save task's end finds the model file written
    std::vector<unsigned> tasks;
    std::string said;
  };
  // Each row scripts the save dialog's answer after the tool answer. Rows with a save task also
  // say whether the model file exists when that task ends. An image list or ".ply" name selects a
  // writer that starts no model-save task, so the tool is refused at once.
  const Case cases[] = {
      {"saved", 1, folder.Path("m"), true, {33044, 33536}, ""},
      {"cancelled", 0, "", false, {}, "Save cancelled: the external tool was not run\r\n"},
      {"failed", 1, folder.Path("m"), false, {33044},
       "ERROR: the model file was not written; the external tool was not run\r\n"},
      {"image list", 1, folder.Path("list.txt"), false, {},
       "ERROR: " + folder.Path("list.txt") + " is not a model file; the external tool was not run\r\n"},
      {"points", 1, folder.Path("m.ply"), false, {},
       "ERROR: " + folder.Path("m.ply") + " is not a model file; the external tool was not run\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    korv_test::LogRecorder log;
    Rig s;
    // A model to save: two cameras and a point.
    const int a = s.workspace.AddNullImage(folder.Path("a.jpg").c_str(), 1000);
    const int b = s.workspace.AddNullImage(folder.Path("b.jpg").c_str(), 1000);
    korv_test::BuildModel(s.workspace, s.workspace.model_list[0], {a, b}, 1);
    s.window.answers.push_back({1, tool, {}});
    // This answer is consumed by the save dialog that the tool question leads to.
    s.window.answers.push_back({c.save_answer, c.save_name, {}});
    s.commands.HandleCommandFile(33536);
    EXPECT_EQ(s.window.asked, (std::vector<std::string>{"Select the external tool to run", "Save NView Match"}));
    EXPECT_EQ(s.window.offered[0], ExternalToolSuggestions());
    // The request to save is logged whenever the save dialog is reached, cancelled or not.
    EXPECT_TRUE(log.Has("Please save the reconstruction first!\r\n"));
    // The tool waits for the save task; nothing else does.
    const bool save_task = !c.tasks.empty();
    // ASSERT rather than EXPECT, so after_task[0] below is only read when it exists.
    ASSERT_EQ(s.window.after_task.size(), save_task ? 1u : 0u);
    EXPECT_EQ(s.window.tasks, save_task ? std::vector<unsigned>{33044} : std::vector<unsigned>{});
    if (save_task) {
      // The save writer rules append ".nvm" to the chosen name.
      EXPECT_STREQ(s.window.open.file_name, (c.save_name + ".nvm").c_str());
      // The generation is 1 because the save was the first task started.
      EXPECT_EQ(s.window.after_task[0].first, 1u);
      // While the save ran, another dialog took the argument buffer.
      s.window.argument = "500 320";
      // Only the writing row sets nvm_path to the saved name. The deferred work then starts the
      // tool, or otherwise reports that the model file was not written.
      if (c.save_writes) s.workspace.nvm_path = s.window.open.file_name;
      s.window.after_task[0].second();
    }
    EXPECT_EQ(s.window.tasks, c.tasks);
    if (c.tasks.size() == 2) {
      // The tool starts with its own line, not the "500 320" left in the argument, so the deferred
      // work keeps its own copy of the tool line.
      EXPECT_EQ(s.window.task_arguments[1], tool);
    }
    if (!c.said.empty()) {
      EXPECT_TRUE(log.Has(c.said)) << log.text();
    }
    // Only the failed row may report that the model file was not written.
    if (c.what != std::string("failed")) {
      EXPECT_FALSE(log.Has("the model file was not written")) << log.text();
    }
  }

  // Without "%s", or with a model file, nothing is asked beyond the tool.
  for (const bool has_path : {false, true}) {
    Rig other;
    // The tool line with "%s" is paired with an existing model path; the other line has no "%s" at
    // all.
    other.workspace.nvm_path = has_path ? "/d/m.nvm" : "";
    other.window.answers.push_back({1, has_path ? "tool %s.nvm" : "tool --help", {}});
    other.commands.HandleCommandFile(33536);
    EXPECT_EQ(other.window.asked.size(), 1u);
    EXPECT_EQ(other.window.tasks, std::vector<unsigned>{33536});
  }
}

// Over the socket the line's one argument answers the tool question only: it
// does not name a model file too, and nothing is saved or run.
TEST(FileCommands, ExternalToolOverTheSocketOnAnUnsavedWorkspaceSaysToSaveFirst) {
  korv_test::LogRecorder log;
  Rig s;
  s.window.socket = true;
  s.window.answers.push_back({1, "touch %s.ran", {}});
  // This second answer is never consumed: over the socket only the tool question is asked.
  s.window.answers.push_back({1, "touch %s.ran", {}});  // what a save question would be given
  s.commands.HandleCommandFile(33536);
  EXPECT_EQ(s.window.asked, std::vector<std::string>{"Select the external tool to run"});
  EXPECT_TRUE(s.window.tasks.empty());
  EXPECT_TRUE(s.window.after_task.empty());
  // The error names the save command id to use, instead of opening a save dialog or printing the
  // window's message.
  EXPECT_TRUE(log.Has("ERROR: Please save the reconstruction first (33044 with a path)\r\n")) << log.text();
  EXPECT_FALSE(log.Has("Please save the reconstruction first!"));
  // The interface still refreshes once even though nothing ran.
  EXPECT_EQ(s.window.refreshes, 1);
}

// Over the socket a line without its argument is a tool question left
// unanswered: it says what the command takes, saved model or not, whatever
// the keys. A cancel in the window stays silent.
TEST(FileCommands, ExternalToolWithoutAToolLineSaysWhatItTakes) {
  const char kTakes[] = "ERROR: Run External Tool (33536) takes the command line to run as its argument";
  const char kSaveFirst[] = "needs the model saved first: 33044 with a path)\r\n";
  const struct {
    bool socket, saved, ctrl, shift;
  } cases[] = {
      {true, false, false, false}, {true, true, false, false}, {true, true, true, false},
      {true, false, false, true},  {true, true, true, true},   {false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.socket ? "socket" : "window") + (c.saved ? ", saved" : "") + (c.ctrl ? ", c" : "") +
                 (c.shift ? ", s" : ""));
    korv_test::LogRecorder log;
    Rig s;
    s.window.socket = c.socket;
    s.window.keys.ctrl = c.ctrl;
    s.window.keys.shift = c.shift;
    if (c.saved) s.workspace.nvm_path = "/tmp/m.nvm";
    // A cancelled tool question, which over the socket stands for a line with no argument.
    s.window.answers.push_back({0, "", {}});
    s.commands.HandleCommandFile(33536);
    EXPECT_TRUE(s.window.tasks.empty());
    // The explanation and the third configured tool line appear only over the socket. The
    // save-first hint appears only there and only for an unsaved workspace. CTRL and SHIFT change
    // nothing.
    EXPECT_EQ(log.Has(kTakes), c.socket) << log.text();
    EXPECT_EQ(log.Has(GlobalConfig::param_external_tools[2]), c.socket) << log.text();
    EXPECT_EQ(log.Has(kSaveFirst), c.socket && !c.saved) << log.text();
    if (!c.socket) {
      EXPECT_EQ(log.text(), "");
    }
  }
}

// Clearing and describing the workspace say what they did, or that there
// was nothing to do. Clear always resets: an empty workspace still has a
// shared calibration and control points to lose.
TEST(FileCommands, ClearAndModelInformationSayWhatTheyDid) {
  korv_test::PhotoFolder folder;
  const struct {
    unsigned id;
    bool photos;
    const char* said;
  } cases[] = {
      {33047, false,
       "Workspace cleared: it held no photos and no model; its shared calibration and control points are reset\r\n"},
      {33225, false, "ERROR: Model Information: the workspace holds no photos and no model\r\n"},
      {33047, true, "Workspace cleared: 2 photo(s) and 0 model(s) removed\r\n"},
      {33225, true, "0 model(s) reconstructed from 2 images;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Rig s;
    s.workspace.SetCalibrationString("1000 320 1000 240");
    // A typed target is added so that the clear's reset of the control point data is visible.
    s.workspace.transform_data.typed_targets.push_back("1 2 3");
    if (c.photos) {
      s.workspace.AddMultiplePhoto({folder.MakePhoto("a", 40), folder.MakePhoto("b", 40)}, 0);
      ASSERT_EQ(s.workspace.GetValidImageNum(), 2);
    }
    korv_test::LogRecorder log;
    s.commands.HandleCommandFile(c.id);
    EXPECT_TRUE(log.Has(c.said)) << log.text();
    // Only describing an empty workspace is an error; clearing an empty one is not.
    EXPECT_EQ(log.Has("ERROR: "), c.id == 33225 && !c.photos) << log.text();
    // Clearing drops the photos and resets the calibration and typed targets even when there were
    // no photos.
    if (c.id == 33047) {
      EXPECT_EQ(s.workspace.GetValidImageNum(), 0);
      EXPECT_EQ(s.workspace.calibration_valid, 0);
      EXPECT_TRUE(s.workspace.transform_data.typed_targets.empty());
    }
  }
}

TEST(FileCommands, MatchListAndMatchFileDialogs) {
  Rig plain;
  // Without CTRL the match command starts its task directly, with no dialog.
  plain.commands.HandleCommandFile(33033);
  EXPECT_TRUE(plain.window.asked.empty());
  EXPECT_EQ(plain.window.tasks, std::vector<unsigned>{33033});

  Rig ctrl;
  ctrl.window.keys.ctrl = true;
  ctrl.window.answers.push_back({1, "/d/pairs.txt", {}});
  // With CTRL a match-list file is asked for, and task 33487 starts instead of 33033.
  ctrl.commands.HandleCommandFile(33033);
  EXPECT_EQ(ctrl.window.asked, std::vector<std::string>{"Select a Match-List to Compute"});
  EXPECT_EQ(ctrl.window.tasks, std::vector<unsigned>{33487});

  Rig no_photos;  // match export needs photos; control points say so
  korv_test::LogRecorder log;
  // Both ids run on an empty workspace. Neither opens a dialog, and the no-images error is logged.
  no_photos.commands.HandleCommandFile(33473);
  no_photos.commands.HandleCommandFile(33489);
  EXPECT_TRUE(no_photos.window.asked.empty());
  EXPECT_TRUE(log.Has("ERROR: no images in the workspace\r\n"));
}

TEST(FileCommands, SaveWriterFollowsTheExtension) {
  korv_test::PhotoFolder folder;
  struct Case {
    unsigned id;
    std::string name;
    std::vector<unsigned> tasks;
    std::string file_name;  // afterwards
    bool written;           // a file exists there now
  };
  // Model names start the save task after gaining ".nvm" where it is missing. Id 33200 writes its
  // file at once with no task. A ".txt" name picks the image list writer, which also writes at
  // once.
  const Case cases[] = {
      {33044, folder.Path("model"), {33044}, folder.Path("model.nvm"), false},
      {33044, folder.Path("m.nvm.bak"), {33044}, folder.Path("m.nvm.bak.nvm"), false},
      {33226, folder.Path("m.NVM"), {33226}, folder.Path("m.NVM"), false},
      {33200, folder.Path("cameras"), {}, folder.Path("cameras.nvm"), true},
      {33044, folder.Path("list.txt"), {}, folder.Path("list.txt"), true},
  };
  for (const Case& c : cases) {
    Rig s;
    const int a = s.workspace.AddNullImage(folder.Path("a.jpg").c_str(), 1000);
    const int b = s.workspace.AddNullImage(folder.Path("b.jpg").c_str(), 1000);
    korv_test::BuildModel(s.workspace, s.workspace.model_list[0], {a, b}, 1);
    s.window.answers.push_back({1, c.name, {}});
    s.commands.HandleCommandFile(c.id);
    EXPECT_EQ(s.window.asked, std::vector<std::string>{"Save NView Match"});
    EXPECT_EQ(s.window.tasks, c.tasks) << c.name;
    EXPECT_EQ(s.window.open.file_name, c.file_name);
    // access confirms the immediate writers created the file. The task-based saves never ran, so
    // nothing is there.
    EXPECT_EQ(access(c.file_name.c_str(), F_OK) == 0, c.written) << c.file_name;
  }
}

// The writers that run at once say what they wrote, or why nothing was
// written; a save or export with nothing to write (a cleared workspace)
// leaves the file already there as it was, and starts no task.
TEST(FileCommands, SaveSaysWhatItWroteOrWhyNothing) {
  korv_test::PhotoFolder folder;
  enum Setup { kEmpty, kControlPoint, kTransform };
  struct Case {
    std::string name;
    Setup setup;
    std::string written;  // the file there afterwards, or empty
    std::string said;
    unsigned id = 33044;
  };
  const std::string nowhere = folder.Path("no-such-folder/m.gcp");
  const std::string keep = folder.Path("keep.nvm");
  const std::string nothing_at_all = "ERROR: the workspace has no model and no photo to save; ";
  const std::string empty_model = "ERROR: the current model has nothing to save; ";
  const std::string no_photo = "ERROR: the workspace has no photo to save; ";
  const std::string not_written = " was not written\r\n";
  const std::string no_matches = "ERROR: no images in the workspace: there are no matches to export\r\n";
  // Each row names a file and how the emptied workspace is set up. Ids other than 33044 go through
  // other save and export commands, and each must refuse without touching the file or write it as
  // the row says.
  const Case cases[] = {
      {folder.Path("m.gcp"), kEmpty, "",
       "ERROR: there are no control points to save; " + folder.Path("m.gcp") + not_written},
      {folder.Path("m.gcp"), kControlPoint, folder.Path("m.gcp"), "Save " + folder.Path("m.gcp") + " ... done\r\n"},
      {folder.Path("m.aln"), kEmpty, "",
       "ERROR: the current model has no transformation to save; " + folder.Path("m.aln") + not_written},
      {folder.Path("m.aln"), kTransform, folder.Path("m.aln"), "Save " + folder.Path("m.aln") + " ...done\r\n"},
      {folder.Path("m.out"), kEmpty, "", empty_model + folder.Path("m.out") + not_written},
      {folder.Path("m.txt"), kEmpty, "", no_photo + folder.Path("m.txt") + not_written},
      {nowhere, kControlPoint, "", "ERROR: unable to write " + nowhere + " (No such file or directory)\r\n"},
      {keep, kEmpty, "", nothing_at_all + keep + not_written, 33044},
      {keep, kEmpty, "", empty_model + keep + not_written, 33223},
      {keep, kEmpty, "", empty_model + keep + not_written, 33226},
      {keep, kEmpty, "", empty_model + keep + not_written, 33200},
      {keep, kEmpty, "", "ERROR: there is no current photo pair to save as a model; " + keep + not_written, 33282},
      {folder.Path("keep.ply"), kEmpty, "",
       "ERROR: the current model has no points to save; " + folder.Path("keep.ply") + not_written},
      {folder.Path("keep.txt"), kEmpty, "", empty_model + folder.Path("keep.txt") + not_written, 33200},
      {folder.Path("keep.txt"), kEmpty, "", empty_model + folder.Path("keep.txt") + not_written, 33223},
      {folder.Path("keep.cmd"), kEmpty, "", no_photo + folder.Path("keep.cmd") + not_written},
      {folder.Path("keep.txt"), kEmpty, "", no_matches, 33473},
      {folder.Path("keep.txt"), kEmpty, "", no_matches, 33503},
      {keep, kEmpty, "", "ERROR: there is no reconstructed camera to run dense reconstruction on\r\n", 33471},
  };
  // Written beforehand so that a refused save shows as the file staying unchanged.
  const std::string earlier = "NVM_V3 \n\n9\nan earlier file\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " by " + std::to_string(c.id));
    // The nowhere row's folder does not exist, so nothing is pre-written. The row instead checks
    // that no file appears.
    const bool there = c.name != nowhere;
    if (there) korv_test::WriteText(c.name, earlier);
    korv_test::LogRecorder log;
    Rig s;
    // As Clear Workspace leaves it.
    s.workspace.ResetNViewMatch();
    // One default control point is enough for the ".gcp" writer to write.
    if (c.setup == kControlPoint) s.workspace.transform_data.control_points.push_back({});
    if (c.setup == kTransform) {
      // Setting the current model's transform fields gives the ".aln" writer something to save.
      NViewMatcher::ModelTransform& t = s.workspace.GetCurrentModel()->model_transform;
      t.state = 2;
      t.scale = 2;
    }
    s.window.answers.push_back({1, c.name, {}});
    s.commands.HandleCommandFile(c.id);
    // No row starts a task: refusals and immediate writers alike finish inside the call.
    EXPECT_TRUE(s.window.tasks.empty());
    EXPECT_EQ(log.text(), c.said);
    if (!c.written.empty()) {
      EXPECT_NE(korv_test::ReadText(c.name), earlier);
    } else if (there) {
      EXPECT_TRUE(korv_test::ReadText(c.name) == earlier)
          << "the file became " << korv_test::ReadText(c.name).size() << " bytes";
    } else {
      EXPECT_NE(access(c.name.c_str(), F_OK), 0);
    }
    // Each row removes its file, so a later row reusing the name starts from its own pre-written
    // content.
    unlink(c.name.c_str());
  }
}

TEST(FileCommands, AddMultipleTakesATxtFileAsAListAndATXTFileAsOnePhoto) {
  korv_test::PhotoFolder folder;
  const std::string a = folder.MakePhoto("a", 4), b = folder.MakePhoto("b", 4);
  // The two lists have the same content and differ only in the case of the extension.
  std::ofstream(folder.Path("list.txt")) << "a.jpg\nb.jpg\n";
  std::ofstream(folder.Path("list.TXT")) << "a.jpg\nb.jpg\n";
  // The starting directory is saved because the list path changes the working directory and the
  // test must restore it.
  char start[4096];
  ASSERT_TRUE(getcwd(start, sizeof(start)));

  Rig list;
  list.window.answers.push_back({1, folder.Path("list.txt"), {}});
  list.commands.HandleCommandFile(33166);
  EXPECT_EQ(list.window.asked, std::vector<std::string>{"Select Multiple Images or a Single List File"});
  // The lower-case ".txt" is read as a list of two photos. This also switches to view mode 1,
  // hides the log window and moves the working directory into the photo folder.
  EXPECT_EQ(list.window.open.file_list.size(), 2u);
  EXPECT_EQ(list.window.tasks, std::vector<unsigned>{33166});
  EXPECT_EQ(list.window.view_mode, 1);
  EXPECT_EQ(list.window.log_window, 0);
  char now[4096];
  ASSERT_TRUE(getcwd(now, sizeof(now)));
  EXPECT_EQ(std::string(now), folder.folder());

  Rig one;
  one.window.answers.push_back({1, folder.Path("list.TXT"), {}});
  one.commands.HandleCommandFile(33166);
  // The upper-case ".TXT" is taken as one photo. The log window stays at its initial -1, so it is
  // never touched.
  EXPECT_EQ(one.window.open.file_list, std::vector<std::string>{folder.Path("list.TXT")});
  EXPECT_EQ(one.window.log_window, -1);
  EXPECT_EQ(one.window.tasks, std::vector<unsigned>{33166});
  ASSERT_EQ(chdir(start), 0);

  // A folder is no photo and no list: said so, and nothing else happens.
  const std::string sub = folder.Path("sub");
  folder.MakePhoto("c", 4, "sub");
  // The folder is tried both with and without a trailing slash.
  for (const std::string& chosen : {sub, sub + "/"}) {
    korv_test::LogRecorder log;
    Rig dir;
    dir.window.answers.push_back({1, chosen, {}});
    dir.commands.HandleCommandFile(33166);
    EXPECT_TRUE(dir.window.tasks.empty()) << chosen;
    EXPECT_EQ(dir.window.view_mode, 0) << chosen;
    EXPECT_TRUE(log.Has("ERROR: " + chosen + " is a folder; Open+ Multi Images takes photos or an image list"))
        << log.text();
    ASSERT_TRUE(getcwd(now, sizeof(now)));
    // A refused folder leaves the working directory as it was.
    EXPECT_EQ(std::string(now), std::string(start));
  }
  // Among chosen photos it is left out.
  korv_test::LogRecorder log;
  Rig mixed;
  // In a multi-selection of three, the folder is dropped with an error and the two photos go on to
  // the task.
  mixed.window.answers.push_back({1, "", {sub, a, b}});
  mixed.commands.HandleCommandFile(33166);
  EXPECT_EQ(mixed.window.open.file_list, (std::vector<std::string>{a, b}));
  EXPECT_EQ(mixed.window.tasks, std::vector<unsigned>{33166});
  EXPECT_TRUE(log.Has("ERROR: " + sub + " is a folder")) << log.text();
  ASSERT_EQ(chdir(start), 0);
}

// Deleting cameras or photos puts what went on the status line, which
// still showed the count of the selection.
TEST(FileCommands, DeletingCamerasSaysWhatWent) {
  Rig s;
  // View mode 1 is the mode the deletion runs in here.
  s.window.view_mode = 1;
  s.window.status = "8 cameras are selected";
  s.commands.HandleCommandFile(33074);  // the placeholder photo is nothing to delete
  EXPECT_EQ(s.window.status, "No photo deleted");
  // The status wording by its two counts: (8, 0) removes cameras, (1, 1) deletes a photo, and (0,
  // 0) removes none.
  EXPECT_EQ(DeletedPhotosStatus(8, 0), "8 cameras removed");
  EXPECT_EQ(DeletedPhotosStatus(1, 1), "1 photo deleted");
  EXPECT_EQ(DeletedPhotosStatus(0, 0), "No camera removed");
}

TEST(FileCommands, StartModelFileLoadsOnlyWhenItsFirstNvmEndsIt) {
  for (const char* path : {"/d/m.nvm", "/d/m.nvm2", "/d/m.NVM", "/d/a.nvm.nvm", "/d/m.nvm.bak"}) {
    korv_test::LogRecorder log;
    Rig s;
    // A path passing the start-model rule starts the load task and posts a follow-up command. The
    // others only log an error naming the path.
    s.commands.LoadNVMatchEXT(path);
    const bool loads = std::string(path) == "/d/m.nvm";
    EXPECT_EQ(s.window.tasks, loads ? std::vector<unsigned>{33045} : std::vector<unsigned>{}) << path;
    EXPECT_EQ(s.window.posted, loads ? std::vector<unsigned>{33037} : std::vector<unsigned>{}) << path;
    EXPECT_EQ(log.Has(std::string("ERROR: ")) && log.Has(path), !loads) << log.text();
    if (loads) {
      EXPECT_STREQ(s.window.open.file_name, path);
    }
  }
}

TEST(FileCommands, DepthModelStartsItsTaskAndShowsModeSevenUnlessCancelled) {
  for (const bool chosen : {true, false}) {
    SCOPED_TRACE(chosen);
    Rig s;
    // The view starts in mode 4, so a cancel can be seen to leave it unchanged.
    s.window.view_mode = 4;
    if (chosen) s.window.answers.push_back({1, "/d/scene.3dm", {}});
    s.commands.OnFile3DModel();
    EXPECT_EQ(s.window.asked, std::vector<std::string>{"Open a Depth Model configuration file"});
    EXPECT_EQ(s.window.offered[0], "3D Model File (3dm,wrl,ppm)");
    EXPECT_EQ(s.window.tasks, chosen ? std::vector<unsigned>{33085} : std::vector<unsigned>{});
    // A chosen depth model switches to view mode 7 and repaints once; a cancel changes neither.
    EXPECT_EQ(s.window.view_mode, chosen ? 7 : 4);
    EXPECT_EQ(s.window.updates, chosen ? 1 : 0);
    EXPECT_STREQ(s.window.open.file_name, chosen ? "/d/scene.3dm" : "");
  }
}

TEST(FileCommands, LoadModelVariantsByKeysAndId) {
  struct Case {
    unsigned id;
    bool ctrl, shift;
    std::vector<unsigned> tasks;
    int view_mode;
    int less_data;
  };
  // CTRL turns the load into 33202 with view mode 1. SHIFT keeps 33045 but sets the
  // less-visualization flag. Id 33355 asks the same question but starts no task and leaves the
  // view mode at 0.
  const Case cases[] = {
      {33045, false, false, {33045}, 4, 0},
      {33045, true, false, {33202}, 1, 0},
      {33045, false, true, {33045}, 4, 1},
      {33202, false, false, {33202}, 1, 0},
      {33355, false, false, {}, 0, 0},
  };
  for (const Case& c : cases) {
    Rig s;
    s.workspace.param_less_visualization_data = 0;
    s.window.keys.ctrl = c.ctrl;
    s.window.keys.shift = c.shift;
    // The file does not exist. Only the dispatch is checked, since recorded tasks never run.
    s.window.answers.push_back({1, "/no/such/m.nvm", {}});
    s.commands.HandleCommandFile(c.id);
    EXPECT_EQ(s.window.asked, std::vector<std::string>{"Open NView Match or Image List"});
    EXPECT_EQ(s.window.tasks, c.tasks) << c.id;
    EXPECT_EQ(s.window.view_mode, c.view_mode) << c.id;
    EXPECT_EQ(s.workspace.param_less_visualization_data, c.less_data) << c.id;
  }
  Rig cancelled;
  cancelled.commands.HandleCommandFile(33045);
  EXPECT_TRUE(cancelled.window.tasks.empty());
  EXPECT_EQ(cancelled.window.view_mode, 0);
}

TEST(FileCommands, PhotoWithFeatureFileAddsTheMatchingPhotoWithoutAskingAgain) {
  korv_test::PhotoFolder folder;
  const std::string photo = folder.MakePhoto("p", 6);
  Rig s;
  // Choosing the ".sift" feature file adds the photo of the same name beside it, without a second
  // dialog and without changing the view mode.
  s.window.answers.push_back({1, folder.Path("p.sift"), {}});
  s.commands.HandleCommandFile(33028);
  EXPECT_EQ(s.window.asked, std::vector<std::string>{"Select Image/Feature File"});
  ASSERT_GE(s.workspace.FindImageByPath(photo.c_str()), 0);
  EXPECT_EQ(s.window.view_mode, 0);

  // A photo whose feature file is elsewhere: asked for, the guess kept on cancel.
  korv_test::PhotoFolder other;
  const std::string lone = other.MakePhoto("q", 6);
  // The feature file is removed, so the command must ask for it.
  ASSERT_EQ(unlink(other.Path("q.sift").c_str()), 0);
  Rig t;
  t.window.answers.push_back({1, lone, {}});
  t.commands.HandleCommandFile(33028);
  EXPECT_EQ(t.window.asked, (std::vector<std::string>{"Select Image/Feature File", "Select the Feature File"}));
  // The script is exhausted, so the second dialog cancels and the guessed ".sift" path beside the
  // photo stays as the file name.
  EXPECT_STREQ(t.window.open.file_name, other.Path("q.sift").c_str());
}

}  // namespace
