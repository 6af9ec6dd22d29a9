/*
 * Checks the console command layer from the typed line down to its effects. Console::Parse and
 * ParseNv turn a line into a word, numbers and defaults, while CommandHistory and HandleEntryEvent
 * decide what the text entry does with a key or a lost focus. ConsoleInterpreter carries a line
 * out against an NViewMatcher workspace and a FakeConsoleWindow that records each window call as a
 * string, so tests compare that list and the workspace fields afterwards. Messages to the user are
 * read by capturing stdout, each ending in "\r\n". Tests that write files chdir into a fresh
 * mkdtemp folder and must chdir back and empty it, because the working directory is shared by the
 * whole process.
 */
#include "gui/logic/Console.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "gui/logic/tests/FakeConsoleWindow.h"

namespace {

// Fixture that runs one console line at a time against a default workspace and the recording fake
// window.
struct Console_ : public ::testing::Test {
  // Clears the recorded calls first, so the returned list holds only the calls made by this one
  // line. The history is passed along so that words which enter lines of their own (such as
  // sweepa) leave them there too.
  std::vector<std::string> Run(const std::string& line) {
    window.calls.clear();
    interpreter.RunLine(history, line);
    return window.calls;
  }
  // Tests rely on the defaults of a freshly built workspace. For example, image_list[1] exists,
  // and the "nv clear" case expects image_list to hold two entries.
  NViewMatcher workspace;
  FakeConsoleWindow window;
  CommandHistory history;
  // Declared last on purpose: members are built in declaration order, so window and workspace
  // already exist when the interpreter is given references to them.
  ConsoleInterpreter interpreter{window, workspace};
};

// The word table is searched in order and the first entry that fits wins. An entry either matches
// as a prefix, whose text may end in a blank, or must equal the whole line. So "find" alone misses
// the "find " prefix, "locate x" misses the exact "locate", and "txt" misses the exact "tx".
TEST(ConsoleParse, WordsMatchInTableOrderPrefixOrExact) {
  struct Case {
    const char* line;
    ConsoleWord word;
  };
  // The setc entry needs a target digit from 0 to 3 followed by a blank, so "setc4 …" and "setc1x"
  // match nothing. "vmin5" shows that vmin is matched as a plain prefix with no blank.
  const Case cases[] = {
      {"find IMG_1", ConsoleWord::kFind},
      {"find", ConsoleWord::kNone},  // the prefix holds its blank
      {"locate", ConsoleWord::kLocate},
      {"locate x", ConsoleWord::kNone},
      {"tx", ConsoleWord::kTexturedPoints},
      {"txt", ConsoleWord::kNone},
      {"vmin5", ConsoleWord::kMinViews},
      {"set", ConsoleWord::kSettingsFile},
      {"set load", ConsoleWord::kSettingsLoad},
      {"setk 1 2", ConsoleWord::kCalibration},
      {"setc1 255 0 0 0", ConsoleWord::kSetColor},
      {"setc4 1 2 3 4", ConsoleWord::kNone},
      {"setc1x", ConsoleWord::kNone},
      {"amadd", ConsoleWord::kAnimate},  // "am" wins over every later word
      {"nvexp", ConsoleWord::kNv},
      {"new", ConsoleWord::kNewWindow},
      {"log", ConsoleWord::kLog},
      {"clog /tmp/x.log", ConsoleWord::kChangeLog},
      {"sweepa", ConsoleWord::kSweep},
      {"swp x", ConsoleWord::kSweepView},
      {"sift", ConsoleWord::kSift},
      {"capture20", ConsoleWord::kCapture},
      {"listen+log 9999", ConsoleWord::kListen},
      {"focal", ConsoleWord::kNone},
      {"", ConsoleWord::kNone},
      {"bogus", ConsoleWord::kNone},
  };
  // The second argument false means no task is running, so both tables are searched.
  for (const Case& c : cases) EXPECT_EQ(Console::Parse(c.line, false).word, c.word) << c.line;
}

// With a task running, only the first table is searched. Second-table words such as "mi" and "am"
// come back as kNone, while vmin and setc still parse.
TEST(ConsoleParse, SecondTableIsIgnoredWhileATaskRuns) {
  EXPECT_EQ(Console::Parse("mi", true).word, ConsoleWord::kNone);
  EXPECT_EQ(Console::Parse("am run", true).word, ConsoleWord::kNone);
  EXPECT_EQ(Console::Parse("vmin 4", true).word, ConsoleWord::kMinViews);
  EXPECT_EQ(Console::Parse("setc0 1 2 3 4", true).word, ConsoleWord::kSetColor);
}

// Each word carries its defaults in n[0], n[1] and f. has_value is true only when the line
// supplied a usable value. When a number is unreadable or left out, the default stays and
// has_value is false: "psz x" keeps 1.5, "winsz" keeps 1024x640, "rotatex" keeps 180. "listen 0"
// also reports no value. The +log suffix sets n[1] to 1 whether it is glued to the word, given
// after the port, or glued to the port.
TEST(ConsoleParse, NumbersAndTheirDefaults) {
  struct Case {
    const char* line;
    int n0, n1;
    float f;
    bool has_value;
  };
  const Case cases[] = {
      {"psz 3", 0, 0, 3, true},          {"psz x", 0, 0, 1.5f, false},    {"tsz ", 0, 0, 40, false},
      {"csz 2.5", 0, 0, 2.5f, true},     {"capture", 1, 0, 0, false},     {"capture 8", 8, 0, 0, true},
      {"rotatex", 180, 0, 0, false},     {"ff", 2, 0, 0, false},          {"sel 3 5", 3, 5, 0, true},
      {"winsz", 1024, 640, 0, false},    {"winsz 800x600", 800, 600, 0, true},
      {"listen 0", 0, 0, 0, false},       {"listen+log 9999", 9999, 1, 0, true},
      {"listen 9999 +log", 9999, 1, 0, true}, {"listen 9999+log", 9999, 1, 0, true},
      {"czoom", 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    const ConsoleCommand command = Console::Parse(c.line, false);
    EXPECT_EQ(command.n[0], c.n0) << c.line;
    EXPECT_EQ(command.n[1], c.n1) << c.line;
    // An f of 0 in a case means the float is not checked, so a float default of exactly 0 cannot
    // be expressed in this table.
    if (c.f != 0) {
      EXPECT_FLOAT_EQ(command.f, c.f) << c.line;
    }
    EXPECT_EQ(command.has_value, c.has_value) << c.line;
  }
  // The matched word text keeps its "+log" suffix, which is how the interpreter can tell the
  // logging form apart.
  EXPECT_EQ(Console::Parse("listen+log 9999", false).text, "listen+log");
}

// ParseNv skips leading blanks. Numbers given on the line replace the defaults from the front, and
// the rest keep theirs: "exp" yields 5,25,1,0 and "exp 3 -5" yields 3,-5,1,0. "mergeall" still
// matches merge as a prefix, while "clear all" matches nothing, so clear must stand alone.
TEST(ConsoleParse, NvWords) {
  NvCommand c = Console::ParseNv("   exp");
  EXPECT_EQ(c.word, NvWord::kExperiment);
  EXPECT_EQ(std::vector<int>(c.n, c.n + 4), (std::vector<int>{5, 25, 1, 0}));
  c = Console::ParseNv(" exp 3 -5");
  EXPECT_EQ(std::vector<int>(c.n, c.n + 4), (std::vector<int>{3, -5, 1, 0}));
  EXPECT_EQ(Console::ParseNv("top").word, NvWord::kNone);  // "top " needs its blank
  EXPECT_EQ(Console::ParseNv("top 7").n[0], 7);
  EXPECT_EQ(Console::ParseNv("seqw").n[0], 1);
  EXPECT_EQ(Console::ParseNv("l1").word, NvWord::kOneModel);
  EXPECT_EQ(Console::ParseNv("clear all").word, NvWord::kNone);
  EXPECT_EQ(Console::ParseNv("mergeall").word, NvWord::kMerge);
}

// Recall returns false while the history is empty, leaving Tab to the entry, and Enter refuses an
// empty line. Recall then walks from the newest line to the oldest, shows an empty line once, and
// wraps back to the newest.
TEST(ConsoleHistory, TabCyclesNewestToOldestThenEmptyThenNewest) {
  CommandHistory history;
  std::string shown = "typed";
  EXPECT_FALSE(history.Recall(&shown));  // passed on to the entry
  EXPECT_FALSE(history.Enter(""));
  for (const char* line : {"one", "two", "three"}) history.Enter(line);
  std::vector<std::string> seen;
  for (int k = 0; k < 5; ++k) {
    ASSERT_TRUE(history.Recall(&shown));
    seen.push_back(shown);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"three", "two", "one", "", "three"}));
  // A new line starts the recall from the newest again.
  history.Enter("four");
  history.Recall(&shown);
  EXPECT_EQ(shown, "four");
}

// Each event yields an EntryAction. consumed says whether the entry's own handling is skipped,
// set_text/text replace the entry's contents, run asks for the line to be executed, and hide
// closes the entry.
TEST(ConsoleEntry, ReturnEscapeTabAndFocus) {
  CommandHistory history;
  EntryAction a = HandleEntryEvent(EntryEvent::kKeyPress, 0xff0d, "", history);
  EXPECT_TRUE(a.hide && a.consumed && !a.run);  // an empty Return runs nothing
  EXPECT_TRUE(history.lines().empty());
  a = HandleEntryEvent(EntryEvent::kKeyPress, 0xff09, "", history);
  EXPECT_FALSE(a.consumed);  // Tab with no history: the entry's own
  // A Return with text stores the line in the history, asks for it to run, and clears the entry to
  // an empty string.
  a = HandleEntryEvent(EntryEvent::kKeyPress, 0xff0d, "vmin 4", history);
  EXPECT_TRUE(a.hide && a.consumed && a.run && a.set_text);
  EXPECT_EQ(a.text, "");
  EXPECT_EQ(history.Last(), "vmin 4");
  a = HandleEntryEvent(EntryEvent::kKeyPress, 0xff09, "", history);
  EXPECT_TRUE(a.consumed && a.set_text && !a.hide);
  EXPECT_EQ(a.text, "vmin 4");
  // Escape and focus-out hide the entry but leave the event unconsumed, and an ordinary key press
  // changes nothing.
  a = HandleEntryEvent(EntryEvent::kKeyPress, 0xff1b, "x", history);
  EXPECT_TRUE(a.hide && !a.consumed);
  a = HandleEntryEvent(EntryEvent::kFocusOut, 0, "x", history);
  EXPECT_TRUE(a.hide && !a.consumed);
  a = HandleEntryEvent(EntryEvent::kKeyPress, 'a', "x", history);
  EXPECT_FALSE(a.hide || a.consumed);
}

// "vmin 2" is stored as 0, as its status text "0+" shows, while "vmin 5" is stored as 5. Each vmin
// line makes three window calls: status, ui and repaint.
TEST_F(Console_, ViewAndCaptureWords) {
  EXPECT_EQ(Run("vmin 2"), (std::vector<std::string>{"status Show points seen by 0+ cameras", "ui", "repaint"}));
  EXPECT_EQ(workspace.visual_param.show_3plus_points, 0);
  Run("vmin 5");
  EXPECT_EQ(workspace.visual_param.show_3plus_points, 5);
  EXPECT_EQ(Run("capture 8"), (std::vector<std::string>{"capture 8"}));
  // CaptureStdout must start before the line runs; GetCapturedStdout ends the capture and returns
  // what was printed.
  testing::internal::CaptureStdout();
  // A capture count above 8 is clamped to 8 with one WARNING line rather than refused.
  EXPECT_EQ(Run("capture 99"), (std::vector<std::string>{"capture 8"}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: capture takes at most 8 points; capturing 8\r\n");
  EXPECT_EQ(Run("capture"), (std::vector<std::string>{"capture 1"}));
  // czoom sets the window's capture_zoom directly without a recorded call. An unreadable value
  // leaves the previous zoom of 3 in place.
  Run("czoom 3");
  EXPECT_EQ(window.capture_zoom, 3);
  Run("czoom x");
  EXPECT_EQ(window.capture_zoom, 3);
  // tx makes no window call; it only sets point_style to 4.
  EXPECT_EQ(Run("tx"), std::vector<std::string>{});
  EXPECT_EQ(workspace.visual_param.point_style, 4);
}

// A number that is not finite, does not fit its type, or is no size the
// setting can use is refused with an "ERROR: " line; nothing reaches the
// window or the workspace. A saved view holding "inf" could not be loaded.
TEST_F(Console_, NumbersNoSettingCanUseAreRefused) {
  // Every setting any refused line could touch is snapshotted here, so after the loop each can be
  // shown unchanged.
  const int top = workspace.top_match_count, block = workspace.param_match_block_size;
  const int preemptive = workspace.param_preemptive_min, views = workspace.visual_param.show_3plus_points;
  const float ratio = workspace.default_focal_ratio;
  const unsigned char colour[3] = {workspace.image_list[1]->color[0], workspace.image_list[1]->color[1],
                                   workspace.image_list[1]->color[2]};
  const int pair[3] = {workspace.current_image, workspace.current_pair_first, workspace.current_pair_second};
  const int window_on_entry = workspace.sequence_window;
  // Words with something that is no number, with a number out of range, or
  // without the number they need; words that match nothing.
  const char* const lines[] = {
      "psz inf", "psz nan", "psz -1e30", "psz 0", "psz 1e39", "psz 1e-50", "psz 1001", "psz 3 4", "psz 3x",
      "csz inf", "csz -2", "csz 0", "tsz inf", "tsz -40", "tsz abc", "focal inf", "focal 0", "focal nan",
      "focal abc", "winsz 100000x100000", "winsz 0x0", "winsz 800x-1", "winsz 99999999999x5", "winsz 32768",
      "winsz abc", "winsz 800 600", "czoom 99999999999", "czoom 0", "czoom x", "vmin 3000000000", "vmin x",
      "sel 1 5000000000", "sel 0 99", "sel -1 x", "sel -1 2", "sel 3", "sel 2 2", "sel", "setc1 1 2 99999999999 4",
      "setc9 1 2 3 4", "setc2 abc", "setc1 256 0 0 0", "setc1x", "setc", "capture -1", "capture x",
      "rotatex abc", "rotatex 90 90", "ff x", "listen x", "listen 80 x", "nv top 99999999999", "nv top -3",
      "nv bsz -1", "nv pmm -99999999999", "nv pmm x", "nv mlt -2", "nv seqw -1", "nv seqw x",
      "nv exp 1 2 3 99999999999", "nv exp a", "nv bogus", "nv", "nv clear all", "bogus", "mi 3", "find nothing",
  };

  // Each refused line must record no window call and print exactly one line. The first "\r\n"
  // found has to be the last two bytes, and the text has to start with "ERROR: ".
  for (const char* line : lines) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(Run(line), std::vector<std::string>{}) << line;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.substr(0, 7), "ERROR: ") << line;
    EXPECT_EQ(printed.find("\r\n"), printed.size() - 2) << line << ": one line";
  }
  // Every czoom line above was refused, so the zoom keeps the fresh window's value of 1.
  EXPECT_EQ(window.capture_zoom, 1);
  EXPECT_EQ(workspace.top_match_count, top);
  EXPECT_EQ(workspace.param_match_block_size, block);
  EXPECT_EQ(workspace.param_preemptive_min, preemptive);
  EXPECT_EQ(workspace.visual_param.show_3plus_points, views);
  EXPECT_EQ(workspace.default_focal_ratio, ratio);
  // All "nv exp" lines were refused, so the full-adjustment step still equals that of a newly
  // built workspace.
  EXPECT_EQ(workspace.param_bundle_full_step, NViewMatcher().param_bundle_full_step);
  EXPECT_EQ(workspace.sequence_window, window_on_entry);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(workspace.image_list[1]->color[k], colour[k]);
  EXPECT_EQ(workspace.current_image, pair[0]);
  EXPECT_EQ(workspace.current_pair_first, pair[1]);
  EXPECT_EQ(workspace.current_pair_second, pair[2]);

  testing::internal::CaptureStdout();
  // 100000 exceeds the 32767 limit of either side, so the whole view size is refused.
  Run("winsz 100000x100000");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: winsz takes a view size from 1x1 to 32767x32767\r\n");
  // The line says what the word takes.
  const struct {
    const char* line;
    const char* said;
  } said[] = {
      {"capture -1", "ERROR: capture takes a number of points, 0 or more (at most 8 are captured)\r\n"},
      {"rotatex abc", "ERROR: rotatex takes a whole number of degrees\r\n"},
      {"sel 0 99", "ERROR: sel takes two different photo positions from 0 to 1\r\n"},
      {"nv top -3", "ERROR: nv top takes a number of partners, 0 or more\r\n"},
      {"nv bogus", "ERROR: no nv word matches \"bogus\"\r\n"},
      {"setc9 1 2 3 4",
       "ERROR: setc takes a target digit 0 to 3, a blank and up to four colour values from 0 to 255 "
       "(setc1 255 0 0 0)\r\n"},
      {"bogus", "ERROR: no console word matches \"bogus\"\r\n"},
      {"movn", "ERROR: \"movn\" needs a blank and its arguments: movn N\r\n"},
      {"find nothing", "ERROR: no photo's title contains \"nothing\"\r\n"},
  };
  // Each refusal names the word and what it takes, and unmatched text is quoted back.
  for (const auto& c : said) {
    testing::internal::CaptureStdout();
    Run(c.line);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said) << c.line;
  }
  // At the edges of the ranges the words act.
  EXPECT_EQ(Run("winsz 32767x1"), (std::vector<std::string>{"winsz 32767x1"}));
  EXPECT_EQ(Run("winsz 800"), (std::vector<std::string>{"winsz 800x640"}));
  EXPECT_EQ(Run("psz 1000")[0], "psz 1000.000000");
  EXPECT_EQ(Run("csz 0.5")[0], "csz 0.500000");
  EXPECT_EQ(Run("tsz 1e-3"), (std::vector<std::string>{"tsz 0.001000"}));
  EXPECT_EQ(Run("nv bsz 1"), (std::vector<std::string>{"status match block size = 1"}));
  EXPECT_EQ(Run("capture 0"), (std::vector<std::string>{"capture 0"}));
  EXPECT_EQ(Run("capture8"), (std::vector<std::string>{"capture 8"}));
  EXPECT_EQ(Run("nv top 0"), (std::vector<std::string>{"status Top 0"}));
  // Taken: only the empty model stops it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Run("rotatex -90 "), std::vector<std::string>{});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: rotatex: the current model has no cameras; nothing was done\r\n");
  // Both positions are valid and different, so the selection goes through, triggers "show", and
  // makes 0 the current photo.
  EXPECT_EQ(Run("sel 1 0"), std::vector<std::string>{"show"});
  EXPECT_EQ(workspace.current_image, 0);
}

// setc4 is an invalid target and setc1x lacks the blank, so neither changes any colour. A valid
// setc1 sets the colour of every photo in image_list.
TEST_F(Console_, SetColorNeedsATargetDigitAndABlank) {
  const unsigned char before[3] = {workspace.image_list[1]->color[0], workspace.image_list[1]->color[1],
                                   workspace.image_list[1]->color[2]};
  Run("setc4 1 2 3 4");
  Run("setc1x");
  for (int k = 0; k < 3; ++k) EXPECT_EQ(workspace.image_list[1]->color[k], before[k]);
  Run("setc1 255 0 0 0");
  for (BasicImage* photo : workspace.image_list) {
    EXPECT_EQ(photo->color[0], 255);
    EXPECT_EQ(photo->color[1], 0);
    EXPECT_EQ(photo->color[2], 0);
  }
}

// "find" and "sel" change what the view shows: its title, size and picture
// follow at once (over the socket nothing else would redraw it).
TEST_F(Console_, SelectionWordsShowTheViewAgain) {
  // Five titled placeholder photos are added so that find has titles to search and sel has more
  // positions.
  for (int k = 0; k < 5; ++k) workspace.AddNullImage(("IMG_" + std::to_string(k)).c_str(), 1000);
  // The pair is stored in ascending order whatever order it was typed in: "sel 3 1" gives first 1
  // and second 3.
  EXPECT_EQ(Run("sel 3 1"), std::vector<std::string>{"show"});
  EXPECT_EQ(workspace.current_pair_first, 1);
  EXPECT_EQ(workspace.current_pair_second, 3);
  EXPECT_EQ(Run("find IMG_4"), std::vector<std::string>{"show"});
  EXPECT_EQ(workspace.current_image, 4);
  // A title search that matches nothing makes no window call.
  EXPECT_EQ(Run("find nothing like it"), std::vector<std::string>{});
}

// DelxFirstDropped returns the camera that joined right after the given photo, which is the first
// one delx drops. It returns -1 when nothing should go: the photo is the last camera, the first
// camera, not in the list, or the list is empty. Worked case: photo 8 stands second in
// {7,8,6,5,4}, so 6 is returned and 6, 5 and 4 would be dropped.
TEST(ConsoleDelx, KeepsTheCurrentPhotoAndDropsTheCamerasAddedAfterIt) {
  const std::vector<int> cameras = {7, 8, 6, 5, 4};  // in the order they joined
  const struct {
    int photo, first_dropped;
    const char* what;
  } cases[] = {
      {6, 5, "the cameras from the next one on"},
      {8, 6, "down to the first two cameras"},
      {5, 4, "the last camera alone"},
      {4, -1, "the last camera: nothing after it"},
      {7, -1, "the first camera: a model of one camera would be reset whole"},
      {3, -1, "a photo that is no camera of the model"},
  };
  for (const auto& c : cases) EXPECT_EQ(Console::DelxFirstDropped(cameras, c.photo), c.first_dropped) << c.what;
  EXPECT_EQ(Console::DelxFirstDropped({}, 0), -1);
}

// The photos a model holds are counted anew: "modeled" in the model
// information follows what "delx" dropped, and the log says what went.
TEST_F(Console_, DelxCountsThePhotosLeftInTheModels) {
  for (int k = 0; k < 5; ++k) workspace.AddNullImage(("IMG_" + std::to_string(k)).c_str(), 1000);
  NViewMatcher::ModelNV* model = workspace.model_list[0];
  // The model is reset and then reallocated for the workspace's photo count before frames are
  // added. The frames go in joining order 0 to 4, so camera_list starts as {0,1,2,3,4}.
  model->ResetModelNV();
  model->ReallocateModelNV(workspace.image_count(), 4);
  for (int c = 0; c < 5; ++c) model->AddFrameToModelNV(c, 0);
  model->track_count = 3;
  ASSERT_EQ(workspace.GetModeldImageMask(), 5);
  // With photo 2 current, cameras 3 and 4 joined after it. Those two are dropped, leaving {0,1,2},
  // and the matched-photo count follows down to 3.
  workspace.current_image = 2;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Run("delx"), std::vector<std::string>{"repaint"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "delx: 2 cameras after IMG_2 removed from model #0\r\n");
  EXPECT_EQ(model->camera_list, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(workspace.GetMatchedImageCount(), 3);
}

// On an empty workspace the words that work on photos or cameras say why
// they did nothing, and change nothing.
TEST_F(Console_, WordsWithoutPhotosOrCamerasSayWhy) {
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"mi", "ERROR: mi: the current model has no cameras; nothing was done\r\n"},
      {"tx", "WARNING: tx: the current model has no cameras; the style shows once it has\r\n"},
      {"ao", "ERROR: ao: the models have no cameras; nothing was done\r\n"},
      {"align0", "ERROR: align0: the current model has no cameras; nothing was done\r\n"},
      {"sort", "ERROR: sort: the models have no cameras; nothing was done\r\n"},
      {"rotatex", "ERROR: rotatex: the current model has no cameras; nothing was done\r\n"},
      {"delx", "ERROR: delx: the current model has no cameras; nothing was done\r\n"},
      {"nv mst", "ERROR: nv mst: the workspace holds no photos; nothing was done\r\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(Run(c.line), std::vector<std::string>{}) << c.line;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.error) << c.line;
  }
}

// Values the settings give a meaning of their own are taken, with a NOTE
// where their users read them as another, as nv.ini's are; clearing posts
// the window's Clear Workspace even when the workspace is empty, since the
// shared calibration and the control points go with it.
TEST_F(Console_, ValuesWithAMeaningOfTheirOwnAreTakenAsNvIniTakesThem) {
  // Each case carries the expected printout, the expected window calls and a function selecting
  // which workspace value to check. That lets a single loop check settings of different types.
  struct Case {
    const char* line;
    const char* said;
    std::vector<std::string> calls;
    std::function<double(const NViewMatcher&)> value;
    double expected;
  };
  using W = const NViewMatcher&;
  // "nv pmm -1" is stored as -1 but announced as read as 0. "nv bsz 0" is stored and announced as
  // switching blocked matching off. "nv clear" only posts a request to the window, so image_list
  // keeps its two entries here.
  const Case cases[] = {
      {"nv pmm -1", "NOTE: nv pmm -1 is read as 0 (a least number: every count reaches 0)\r\n",
       {"status pmm = -1"}, [](W w) { return w.param_preemptive_min; }, -1},
      {"nv bsz 0", "NOTE: nv bsz 0 turns blocked matching off\r\n", {"status match block size = 0"},
       [](W w) { return w.param_match_block_size; }, 0},
      {"nv clear", "", {"post 33047"}, [](W w) { return double(w.image_list.size()); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Run(c.line), c.calls);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said);
    EXPECT_NEAR(c.value(workspace), c.expected, 1e-7);
  }
}

TEST_F(Console_, MoveScriptBytes) {
  std::ostringstream out;
  Console::WriteMoveScript(out, 2);
  EXPECT_EQ(out.str(),
            "move txt\\00000000.txt txt\\0000.txt\nmove visualize\\00000000.jpg visualize\\0000.jpg\n"
            "move txt\\00000001.txt txt\\0001.txt\nmove visualize\\00000001.jpg visualize\\0001.jpg\n");
}

// Reads the file as raw bytes so the comparison is byte for byte. If nothing can be read, the
// result is an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A bad or missing count leaves moven.bat as it was, and so does a write
// that fails; a good one replaces it whole.
TEST_F(Console_, MoveScriptIsReplacedOnlyWithItsCount) {
  // mkdtemp needs a writable array whose trailing X's it replaces. The test chdirs into the new
  // folder because movn writes moven.bat into the working directory.
  char folder[] = "/tmp/korv_movn_XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  char start[4096];
  ASSERT_TRUE(getcwd(start, sizeof(start)));
  ASSERT_EQ(chdir(folder), 0);
  // The old contents act as a marker: any refused line that touched the file would change them.
  std::ofstream("moven.bat") << "old\n";
  // A trailing blank with no number, a non-number, a negative, a number with trailing text and two
  // numbers are all refused with the same message.
  for (const char* line : {"movn ", "movn x", "movn -1", "movn 2x", "movn 1 2"}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(Run(line), std::vector<std::string>{}) << line;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: movn takes the number of photos, 0 to 10000; moven.bat is left as it is\r\n")
        << line;
    EXPECT_EQ(ReadText("moven.bat"), "old\n") << line;
  }
  Run("movn 1");
  const std::string one = "move txt\\00000000.txt txt\\0000.txt\nmove visualize\\00000000.jpg visualize\\0000.jpg\n";
  EXPECT_EQ(ReadText("moven.bat"), one);
  // A count of 0 is valid and replaces the file with an empty one.
  Run("movn 0");
  EXPECT_EQ(ReadText("moven.bat"), "");

  // A folder in its place cannot be replaced: said so, nothing left behind.
  ASSERT_EQ(unlink("moven.bat"), 0);
  // A directory in the file's place makes the write fail, and the message carries the system's
  // error text. The later rmdir of the folder succeeds only if it is empty, which proves no
  // partial or temporary file was left.
  ASSERT_EQ(mkdir("moven.bat", 0700), 0);
  testing::internal::CaptureStdout();
  Run("movn 1");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: unable to write moven.bat (Is a directory)\r\n");
  ASSERT_EQ(rmdir("moven.bat"), 0);
  ASSERT_EQ(chdir(start), 0);
  EXPECT_EQ(rmdir(folder), 0) << "a temporary file was left in " << folder;
}

// Counts that drive work, memory or a file's size have a bound: a line
// above it is refused with one "ERROR: " line naming the word and the
// bound, reaches neither the window nor the disk, and leaves nothing in the
// working directory. At the bound the word acts.
TEST_F(Console_, CountsAboveTheirBoundAreRefused) {
  // Each refused line is checked for its message, for recording no window call, and for not
  // creating moven.bat in the fresh folder.
  char folder[] = "/tmp/korv_bounds_XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  char start[4096];
  ASSERT_TRUE(getcwd(start, sizeof(start)));
  ASSERT_EQ(chdir(folder), 0);
  // The retries setting is snapshotted so the refused "nv exp" with 101 retries can be shown to
  // have changed nothing.
  const int retries = workspace.expansion_patience;
  const struct {
    const char* line;
    const char* said;
  } refused[] = {
      {"movn 10001", "ERROR: movn takes the number of photos, 0 to 10000; moven.bat is left as it is\r\n"},
      {"movn 2147483647", "ERROR: movn takes the number of photos, 0 to 10000; moven.bat is left as it is\r\n"},
      {"czoom 101", "ERROR: czoom takes a zoom factor from 1 to 100\r\n"},
      {"czoom 2147483647", "ERROR: czoom takes a zoom factor from 1 to 100\r\n"},
      {"nv exp 5 25 101 0", "ERROR: nv exp takes at most 100 retries (its third number)\r\n"},
      {"ff 4", "ERROR: ff takes 1 (the first photo's focal length), 2 (the second's) or 3 (both)\r\n"},
  };
  for (const auto& c : refused) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(Run(c.line), std::vector<std::string>{}) << c.line;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said) << c.line;
    EXPECT_EQ(access("moven.bat", F_OK), -1) << c.line << " wrote moven.bat";
  }
  EXPECT_EQ(window.capture_zoom, 1);
  EXPECT_EQ(workspace.expansion_patience, retries);

  // At the bound czoom 100 is taken; like any czoom it records no call and only sets the zoom.
  EXPECT_EQ(Run("czoom 100"), std::vector<std::string>{});
  EXPECT_EQ(window.capture_zoom, 100);
  Run("nv exp 5 25 100 0");
  EXPECT_EQ(workspace.expansion_patience, 100);
  // The largest count, 10000, is written in full. Its last index, 9999, still fits the four-digit
  // target name.
  Run("movn 10000");
  std::ostringstream script;
  Console::WriteMoveScript(script, 10000);
  EXPECT_EQ(ReadText("moven.bat"), script.str());
  EXPECT_NE(script.str().find("move visualize\\00009999.jpg visualize\\9999.jpg\n"), std::string::npos);
  ASSERT_EQ(unlink("moven.bat"), 0);
  ASSERT_EQ(chdir(start), 0);
  EXPECT_EQ(rmdir(folder), 0) << "a file was left in " << folder;
}

// Lines that look like a word with its argument but are not one are
// refused, not run with a default: a view size with its height cut off,
// an animation kind of the focal lengths that does not exist.
TEST_F(Console_, ArgumentsCutShortAreRefused) {
  const struct {
    const char* line;
    const char* said;
  } cases[] = {
      {"winsz 12x", "ERROR: winsz takes a view size from 1x1 to 32767x32767\r\n"},
      {"winsz 700x", "ERROR: winsz takes a view size from 1x1 to 32767x32767\r\n"},
      {"ff 0", "ERROR: ff takes 1 (the first photo's focal length), 2 (the second's) or 3 (both)\r\n"},
      {"ff -1", "ERROR: ff takes 1 (the first photo's focal length), 2 (the second's) or 3 (both)\r\n"},
      // The blank is part of these words; their argument may be left out.
      {"psz", "ERROR: \"psz\" needs a blank after it: psz [SIZE]\r\n"},
      {"tsz", "ERROR: \"tsz\" needs a blank after it: tsz [SCALE]\r\n"},
      {"focal", "ERROR: \"focal\" needs a blank after it: focal [RATIO]\r\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(Run(c.line), std::vector<std::string>{}) << c.line;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said) << c.line;
  }
  // A lone width is still valid and takes the default height, and ff without a number takes its
  // default 2.
  EXPECT_EQ(Run("winsz 700"), std::vector<std::string>{"winsz 700x640"});
  EXPECT_EQ(Run("ff"), std::vector<std::string>{"ff 2"});
  EXPECT_EQ(Run("ff 1"), std::vector<std::string>{"ff 1"});
  EXPECT_EQ(Run("ff 3"), std::vector<std::string>{"ff 3"});
  // With the blank present and no value, psz uses 1.5 and tsz uses 40.
  EXPECT_EQ(Run("psz ")[0], "psz 1.500000");
  EXPECT_EQ(Run("tsz "), std::vector<std::string>{"tsz 40.000000"});
  testing::internal::CaptureStdout();
  Run("focal ");
  // Only the start of the message is compared.
  EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, 25), "Set default focal ratio t");
}

// Words that print what the workspace holds say so when it holds nothing.
TEST_F(Console_, InformationWordsOnAnEmptyWorkspaceSaySo) {
  const struct {
    const char* line;
    const char* said;
  } cases[] = {
      {"ci", "ERROR: there is no current photo whose camera to print\r\n"},
      {"sift", "ERROR: there is no current photo to detect features in\r\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(Run(c.line), std::vector<std::string>{}) << c.line;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said) << c.line;
  }
}

// "log" and "set" open their files in the text editor, which is looked for
// on PATH first: without one the log says where the file is.
TEST_F(Console_, DesktopProgramsAreLookedForFirst) {
  // A fake gedit, an executable shell script, is placed in a bin folder. PATH first points at the
  // parent folder, which has no gedit, and then at bin.
  char folder[] = "/tmp/korv_desktop_XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  const std::string bin = std::string(folder) + "/bin", log = std::string(folder) + "/run.log";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  std::ofstream(bin + "/gedit") << "#!/bin/sh\n";
  ASSERT_EQ(chmod((bin + "/gedit").c_str(), 0700), 0);
  const std::string old_path = getenv("PATH");
  testing::internal::CaptureStdout();
  // The log is redirected into the temporary folder so its path is known, and the settings file
  // name is fetched for the same reason.
  GlobalTasks::ChangeLogFile(log.c_str());
  char settings[4096];
  NViewMatchParam::GetMatchParamFileName(settings);

  // Without gedit on PATH, log and set make no call and print where the file is. locate fails
  // because there is no current photo.
  setenv("PATH", folder, 1);
  EXPECT_EQ(Run("log"), std::vector<std::string>{});
  EXPECT_EQ(Run("set"), std::vector<std::string>{});
  EXPECT_EQ(Run("locate"), std::vector<std::string>{});  // the placeholder photo has no file
  // With gedit found, each word records a launch call carrying the file's full path.
  setenv("PATH", bin.c_str(), 1);
  EXPECT_EQ(Run("log"), std::vector<std::string>{"launch " + log});
  EXPECT_EQ(Run("set"), std::vector<std::string>{"launch " + std::string(settings)});
  // PATH and the log file are restored before stdout is read, so later tests see the normal
  // environment. The folder is removed with rm -rf because it still holds bin and the log.
  setenv("PATH", old_path.c_str(), 1);
  GlobalTasks::ChangeLogFile(nullptr);
  const std::string printed = testing::internal::GetCapturedStdout();
  // The three messages are searched for anywhere in the output, because the log change may print
  // lines of its own.
  for (const std::string& line : {"ERROR: no program to open the log file (gedit); it is " + log + "\r\n",
                                  "ERROR: no program to open the settings file (gedit); it is " + std::string(settings) +
                                      "\r\n",
                                  std::string("ERROR: there is no current photo to locate\r\n")}) {
    EXPECT_NE(printed.find(line), std::string::npos) << line << "\nin\n" << printed;
  }
  const std::string rm = "rm -rf " + std::string(folder);
  EXPECT_EQ(system(rm.c_str()), 0);
}

// Port 0 is refused, since the port must be positive. Both spellings of +log produce the same
// call, with 1 as the logging flag.
TEST_F(Console_, ListenNeedsAPositivePort) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(Run("listen 0"), std::vector<std::string>{});
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: a positive port number is required\r\n"),
            std::string::npos);
  EXPECT_EQ(Run("listen+log 9999"), (std::vector<std::string>{"listen 9999 1"}));
  EXPECT_EQ(Run("listen 9999 +log"), (std::vector<std::string>{"listen 9999 1"}));
}

// "nv exp" with only blanks after nv takes the defaults 5, 25, 1 and 0 and sets several switches
// at once. It records a status line and a ui refresh.
TEST_F(Console_, NvExperimentDefaults) {
  EXPECT_EQ(Run("nv   exp"), (std::vector<std::string>{"status FF  = 5, 25, P1, T0", "ui"}));
  EXPECT_EQ(workspace.param_bundle_full_step, 5);
  // The retriangulation step is given in percent and stored as a float fraction: 25 becomes 0.25f.
  // That is why the comparison is against double(0.25f).
  EXPECT_DOUBLE_EQ(workspace.param_retriangulate_step, double(0.25f));
  EXPECT_EQ(workspace.expansion_patience, 1);
  EXPECT_EQ(workspace.bundle_full_step_max, 0);
  EXPECT_EQ(workspace.param_search_multiple_models, 0);
  EXPECT_EQ(workspace.param_less_visualization_data, 1);
  EXPECT_EQ(workspace.discard_weak_pairs, 1);
  EXPECT_EQ(workspace.experiment_flag, 1);
  // nvrtc toggles between RTC and NORTC on each call. "nv pmm" without a number reports 4, and "nv
  // merge" queues a task.
  EXPECT_EQ(Run("nvrtc"), (std::vector<std::string>{"status RTC"}));
  EXPECT_EQ(Run("nvrtc"), (std::vector<std::string>{"status NORTC"}));
  EXPECT_EQ(Run("nv pmm"), (std::vector<std::string>{"status pmm = 4"}));
  EXPECT_EQ(Run("nv merge"), (std::vector<std::string>{"task 33205"}));
}

// The experiment keeps its settings, and says that photo pixels stay
// unloaded and how they come back; values below a setting's least go in as
// that least, each with its WARNING line.
TEST_F(Console_, NvExperimentSaysWhatItSwitchesOff) {
  const std::string note =
      "NOTE: nv exp turns Less Visualization Data on: photos loaded from now on get no pixel data and no thumbnails; "
      "SfM -> More Functions -> Less Visualization Data (command 33229) turns pixel loading back on\r\n";
  const struct {
    const char* line;
    const char* status;
    std::string printed;
  } cases[] = {
      {"nv exp", "status FF  = 5, 25, P1, T0", note},
      {"nv exp 5 25 1 0", "status FF  = 5, 25, P1, T0", note},
      {"nv exp -1 -1 -1 -1", "status FF  = 1, 0, P1, T0",
       "WARNING: nv exp: -1 is read as 1 (the full-adjustment step, 1 or more)\r\n"
       "WARNING: nv exp: -1 is read as 0 (the retriangulation step in percent, 0 or more)\r\n"
       "WARNING: nv exp: -1 is read as 1 (the retries, 1 or more)\r\n"
       "WARNING: nv exp: -1 is read as 0 (the absolute step, 0 or more)\r\n" +
           note},
      {"nv exp 0 3 0 2", "status FF  = 1, 3, P1, T2",
       "WARNING: nv exp: 0 is read as 1 (the full-adjustment step, 1 or more)\r\n"
       "WARNING: nv exp: 0 is read as 1 (the retries, 1 or more)\r\n" +
           note},
  };
  for (const auto& c : cases) {
    // The switch is turned off before each case, so each case starts from the same state and must
    // turn it back on.
    workspace.param_less_visualization_data = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Run(c.line), (std::vector<std::string>{c.status, "ui"})) << c.line;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.line;
    EXPECT_EQ(workspace.param_less_visualization_data, 1) << c.line;
  }
}

// GlobalNewTask starting a task must return 1 here. GlobalEndTask has to run before the test ends,
// or later tests would see a running task.
TEST_F(Console_, SecondTableWordsDoNothingWhileATaskRuns) {
  ASSERT_EQ(GlobalTasks::GlobalNewTask(""), 1);
  // While the task runs, second-table words, capture among them, record nothing; vmin still makes
  // its three calls.
  EXPECT_EQ(Run("am run"), std::vector<std::string>{});
  EXPECT_EQ(Run("nv merge"), std::vector<std::string>{});
  EXPECT_EQ(Run("capture 3"), std::vector<std::string>{});
  // First-table words still act.
  EXPECT_EQ(Run("vmin 4").size(), 3u);
  // The working directory stays while the task runs.
  char before[4096], after[4096];
  ASSERT_TRUE(getcwd(before, sizeof(before)));
  // cd is not carried out while a task runs, so the working directory stays the same.
  Run("cd /");
  ASSERT_TRUE(getcwd(after, sizeof(after)));
  EXPECT_STREQ(before, after);
  // Lines that match no word are still told apart from the words waiting.
  testing::internal::CaptureStdout();
  // A waiting second-table word such as mi prints nothing, while an unmatched line still gets its
  // ERROR.
  Run("mi");
  Run("bogus");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: no console word matches \"bogus\"\r\n");
  GlobalTasks::GlobalEndTask();
  // Once the task has ended, the same line goes through.
  EXPECT_EQ(Run("am run"), (std::vector<std::string>{"am  run"}));
}

// sweepa enters its two lines into the history and runs them, so the history shows them after
// sweepa itself. The recorded animation call has two blanks after "am", as the interpreter writes
// it.
TEST_F(Console_, SweepRunsItsTwoLinesThroughTheHistory) {
  EXPECT_EQ(Run("sweepa"), (std::vector<std::string>{"am  load animation.txt", "winsz 1024x640"}));
  EXPECT_EQ(history.lines(), (std::vector<std::string>{"sweepa", "am load animation.txt", "winsz 1024x640"}));
}

}  // namespace
