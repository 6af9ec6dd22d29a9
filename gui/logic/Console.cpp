/*
 * Turns a typed console line into a command and carries it out on the workspace and the main
 * window. Console::Parse matches the line against two word tables in order, the second only when
 * task_running is false, and fills the command's numbers, text and error line. The word nv hands
 * its rest to ParseNv and a third table. ConsoleInterpreter::Run takes the newest line of a
 * CommandHistory, parses it and passes it to Execute, which prints any error line instead of
 * acting; ExecuteNv does the same for nv words. HandleEntryEvent maps key presses in the entry box
 * onto the history and onto hiding and running.
 */
#include "gui/logic/Console.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "gui/logic/DesktopPrograms.h"
#include "gui/logic/NumberInput.h"
#include "gui/logic/PointCapture.h"
#include "matching/TwoViewMatcher.h"
#include "modelio/InputFiles.h"

namespace {

// One console word. Matches compares its text with the line, and word holds the enum value Parse
// stores. args and help are only joined into the rows Console::Words lists.
struct WordEntry {
  const char* text;
  // true: the whole line must equal text. false: text is a prefix, so a trailing blank in text
  // makes the blank part of the word ('psz 2' matches 'psz ', 'psz' does not).
  bool exact;
  int word;  // ConsoleWord or NvWord
  const char* args;  // as the README shows them after the word's text
  const char* help;
};

// Casts a ConsoleWord to the int the tables store; Parse casts it back.
#define W(x) static_cast<int>(ConsoleWord::x)
// Words Parse tries first, whether or not a task runs. Within a table the first entry that matches
// wins, so an entry's place decides which of two overlapping prefixes is taken.
const WordEntry kFirstTable[] = {
    {"find ", false, W(kFind), "TEXT", "the first photo whose title contains TEXT becomes the current photo"},
    {"locate", true, W(kLocate), "", "opens the file manager at the current photo"},
    {"psz ", false, W(kPointSize), "[SIZE]", "the view's point size (1.5)"},
    {"csz ", false, W(kCameraSize), "FACTOR", "multiplies the view's camera size"},
    {"czoom", false, W(kCaptureZoom), " [N]",
     "sets the zoom factor of SHIFT + Save Current View (4 at start), and prints it"},
    {"movn ", false, W(kMoveScript), "N",
     "writes `moven.bat` in the working directory: move lines for N photos' files"},
    {"tsz ", false, W(kTextScale), "[SCALE]",
     "puts the view title SCALE pixels below the top of the view (40); the letters keep their size"},
    {"setc", false, W(kSetColor), "D R G B A",
     "colours, D being a digit: 0 the points of every model, 1 to 3 every camera"},
    {"sel ", false, W(kSelect), "I J", "photos number I and J become the current pair (see \"Photo numbers\")"},
    {"cd ", false, W(kChangeDir), "FOLDER", "changes the working directory (not while a task runs)"},
    {"tx", true, W(kTexturedPoints), "", "point style 4: the cameras added up to the current photo, and their points"},
    {"vmin", false, W(kMinViews), " N", "shows only points seen by N or more cameras (N below 3: every point)"},
};
// Words tried only when no task runs. While one runs, NoWordError gives a line matching one of
// them an empty error, so no error line is printed for it.
const WordEntry kSecondTable[] = {
    {"am", false, W(kAnimate), " WORD ...", "saved views (below)"},
    {"nv", false, W(kNv), " WORD ...", "workspace settings (below)"},
    {"flush", true, W(kFlush), "", "empties the log window and flushes the log file"},
    {"log", true, W(kLog), "", "the same, then opens the log file in the text editor"},
    {"clog ", false, W(kChangeLog), "FILE", "logs into FILE (made anew) from now on"},
    {"set", true, W(kSettingsFile), "", "opens `nv.ini` in the text editor"},
    {"set load", true, W(kSettingsLoad), "", "reads `nv.ini` again (as SfM -> More Functions -> Reload All Settings)"},
    {"pwd", true, W(kPwd), "", "prints the working directory"},
    {"rrep", true, W(kRepeat), "", "runs command 33259 (research)"},
    {"ao", true, W(kOrient), "", "adjusts the orientation of the models"},
    {"align0", true, W(kAlignFirst), "", "aligns the current model with model 0"},
    {"rotatex", false, W(kRotateX), " [DEGREES]", "turns the current model about the X axis (180)"},
    {"sort", true, W(kSort), "", "every model's cameras back in photo order"},
    {"ff", false, W(kFocalAnimation), " [N]",
     "animates the current pair's focal lengths: N 1 the first photo's, 2 the second's, 3 both (2)"},
    {"focal ", false, W(kFocal), "[RATIO]", "sets the default focal ratio for this session, and prints it"},
    {"ci", true, W(kCameraInfo), "", "prints the current camera"},
    {"mi", true, W(kModelInfo), "", "prints the current model"},
    {"ti", true, W(kTrackInfo), "", "prints the current model's track statistics"},
    {"pi", true, W(kPairInfo), "", "prints the current pair's matches"},
    {"sift", true, W(kSift), "", "detects the current photo's features again"},
    {"delx", false, W(kDeleteAfter), "",
     "the current model drops the cameras added after the current photo, which stays (nothing when it is the "
     "model's first camera)"},
    {"setk", false, W(kCalibration), "",
     "asks for a fixed calibration (command 33299): fx cx fy cy [r], fx to cy above 0 and at most 1000000, r from "
     "-10 to 10"},
    {"savea", true, W(kSaveAscii), "", "writes the current photo's features as text"},
    {"swp ", false, W(kSweepView), "...", "view 17 (research)"},
    {"repx", true, W(kRepx), "", "view 15 (research)"},
    {"capture", false, W(kCapture), " [N]", "the next N clicks, at most 8, capture points in the view (1)"},
    {"skipm", true, W(kSkipMatches), "", "match records are not loaded from now on"},
    {"listen", false, W(kListen), "[+log] PORT", "a further socket listener (see `listen` above)"},
    {"winsz", false, W(kWindowSize), " [WxH]", "the view's size in pixels (1024x640)"},
    {"new", true, W(kNewWindow), "", "opens a further main window"},
    {"sweepa", true, W(kSweep), "", "runs `am load animation.txt`, then `winsz 1024x640`"},
};
#undef W

#define N(x) static_cast<int>(NvWord::x)
// The words after 'nv', matched by ParseNv against the rest of the line with its leading blanks
// removed.
const WordEntry kNvTable[] = {
    {"clear", true, N(kClear), "", "clears the workspace (command 33047)"},
    {"merge", false, N(kMerge), "", "tries to merge the models (a task)"},
    {"mst", true, N(kSpanningForest), "", "lays the thumbnails out as the match graph's spanning forest"},
    {"exp", false, N(kExperiment), " [A B C D]",
     "experiment settings (5 25 1 0); it also turns SfM -> More Functions -> Less Visualization Data on, so photos "
     "loaded from then on get no pixels and no thumbnails until that item (33229) is switched off"},
    {"pmm", false, N(kPreemptiveMin), " [N]",
     "sets `param_preemptive_min`; the status bar shows \"pmm = \" and the value in force"},
    {"dlp", true, N(kDiscardLow), "", "drops pairs of low preemptive count at the next loading of match records"},
    {"rtc", true, N(kToggleRtc), "", "switches counting small-angle pairs on or off"},
    {"top ", false, N(kTopMatches), "[N]", "the number of best partners marked per photo (15)"},
    {"bsz ", false, N(kBlockSize), "[N]", "`param_match_block_size` (15)"},
    {"mlt ", false, N(kLoadThreads), "[N]", "threads that load match records (15)"},
    {"npt", true, N(kNoTopMatches), "", "no best partners marked"},
    {"fixnvm", true, N(kRepairNvm), "",
     "checks NVM files of old versions for inconsistencies when loading (on at start)"},
    {"l1", true, N(kOneModel), "", "loads only the first model of an NVM file"},
    {"l2", true, N(kTwoModels), "", "loads only the first two models of an NVM file"},
    {"ur", true, N(kSkipUndistorted), "", "undistortion skips photos whose undistorted copy exists"},
    {"virtual", true, N(kVirtual), "", "virtual projection on"},
    {"seqw", false, N(kSequenceWindow), " [N]", "the sequence window of the spanning forest (1)"},
};
#undef N

// A prefix test with compare. A line shorter than the text compares unequal, so 'clog' alone does
// not match 'clog '. Text after a non-exact word is left for FillArguments.
bool Matches(const WordEntry& e, const std::string& line) {
  if (e.exact) return line == e.text;
  return line.compare(0, strlen(e.text), e.text) == 0;
}

// "setc" takes a target digit 0 to 3 and a blank; other forms fall through.
bool IsSetColor(const std::string& line) {
  // Checked after Matches has found the 'setc' prefix: index 4 is the target digit and index 5 the
  // blank before the colours. So 'setc1 255 0 0 0' passes, while 'setc 1 ...' and 'setc4 ...' fail
  // and end in NoWordError's setc message.
  return line.size() >= 6 && line[4] >= '0' && line[4] <= '3' && line[5] == ' ';
}

// Sizes and scale factors typed for the view and the focal ratio: above 0,
// and small enough that the view's float fields and their products stay
// finite (a saved view holding "inf" cannot be loaded again).
const double kMaxSizeValue = 1000;

// "nv exp": retries of a model that stopped growing.
const int kMaxRetries = 100;

// Shared by FillArguments' range error and NoWordError, so a malformed setc line gets the same
// explanation either way.
const char* const kSetColorTakes =
    "a target digit 0 to 3, a blank and up to four colour values from 0 to 255 (setc1 255 0 0 0)";

// The word as typed, for messages: "psz " -> "psz".
std::string WordName(const char* word) {
  // Only trailing blanks go. A word without one, such as 'vmin', comes back unchanged, which is
  // how NoWordError tells which words need a blank.
  std::string name(word);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

// What the int arguments of a word may be.
struct IntArguments {
  int count;     // the numbers the word reads
  int required;  // those that must be given
  // kAny and kMost as bounds let every int through, leaving only the count check.
  int low, high;  // the range of every number given
  const char* takes;  // for the error line: "<word> takes <takes>"
};

// The word's arguments into values, and nothing else on the line; a
// missing number keeps its default. Otherwise `error` gets the line that
// says what the word takes, and nothing is to run. true when one was read.
bool ReadIntArgs(const char* text, int* values, const IntArguments& a, const std::string& word,
                 std::string* error) {
  // The result of ReadIntArguments is used as the count of numbers read into values. Numbers not
  // read keep whatever the caller put there, and those defaults are not range-checked.
  int read = ReadIntArguments(text, values, a.count);
  // Example, setc with count 4, required 0, range 0 to 255: '255 0 300' reads three numbers, the
  // third is above 255, so ok turns false and the error line is set.
  bool ok = read >= a.required;
  for (int k = 0; ok && k < read; ++k) ok = values[k] >= a.low && values[k] <= a.high;
  if (!ok) {
    *error = "ERROR: " + word + " takes " + a.takes + "\r\n";
    // Zeroing read makes the result false, so the caller's has_value is false whenever error is
    // set.
    read = 0;
  }
  // A valid line that gives no number also returns false. 'czoom' alone leaves has_value false,
  // and Execute then only prints the zoom in force.
  return read > 0;
}

// A size or factor; a missing one leaves the default.
void ReadSize(const char* text, const char* word, ConsoleCommand& c) {
  double value = 0;
  const NumberRead read = ReadFinite(&text, &value);
  // Nothing but blanks after the word: c.f keeps the default FillArguments set and has_value stays
  // false.
  if (read == NumberRead::kMissing && IsBlank(text)) return;
  // Tiny values are refused too: as floats they would become 0.
  if (read == NumberRead::kRead && IsBlank(text) && static_cast<float>(value) > 0 && value <= kMaxSizeValue) {
    c.f = static_cast<float>(value);
    c.has_value = true;
    return;
  }
  // Every other case lands here: a malformed number, text after it, or a value out of range.
  // Execute prints the error and stops before using c.f.
  char text_error[128];
  snprintf(text_error, sizeof(text_error), "ERROR: %s takes a number above 0 and at most %g\r\n",
           WordName(word).c_str(), kMaxSizeValue);
  c.error = text_error;
}

// "winsz": "%dx%d", each side 1 to kMaxViewSide; a missing side keeps its default.
void ReadViewSize(const char* text, ConsoleCommand& c) {
  // The width goes into n[0] and the height into n[1]; both start at the defaults set by
  // FillArguments.
  NumberRead read = ReadInt(&text, c.n);
  if (read == NumberRead::kRead) {
    c.has_value = true;
    // Only an 'x' right after the width starts a height. 'winsz 800' keeps the default height of
    // 640; 'winsz 800x600' sets both.
    if (*text == 'x') {
      ++text;
      // "700x" names no height: taking the default would be a guess.
      read = ReadInt(&text, c.n + 1);
      if (read == NumberRead::kMissing) read = NumberRead::kBad;
    }
  }
  // The range is checked on the sides in force, read or default, so a width of 0 or above
  // kMaxViewSide is refused even without a height.
  const bool fits = c.n[0] >= 1 && c.n[0] <= kMaxViewSide && c.n[1] >= 1 && c.n[1] <= kMaxViewSide;
  // A bad number, trailing text or an out-of-range side all give one error line. has_value may
  // already be true, but Execute returns on the error.
  if (read == NumberRead::kBad || !IsBlank(text) || !fits) {
    char text_error[128];
    snprintf(text_error, sizeof(text_error), "ERROR: winsz takes a view size from 1x1 to %dx%d\r\n", kMaxViewSide,
             kMaxViewSide);
    c.error = text_error;
  }
}

// Bounds for IntArguments that let every int pass the range check.
const int kAny = INT_MIN, kMost = INT_MAX;

// Sets per-word defaults in c before reading, since ReadIntArgs keeps a default for every number
// not given. rest points just past the matched word text, blank included.
void FillArguments(ConsoleCommand& c, const std::string& line, const char* word) {
  const char* rest = line.c_str() + strlen(word);
  const std::string name = WordName(word);
  std::string* error = &c.error;
  switch (c.word) {
    case ConsoleWord::kFind:
    case ConsoleWord::kChangeDir:
    case ConsoleWord::kChangeLog:
    case ConsoleWord::kAnimate:
    case ConsoleWord::kNv:
      // These words take the rest unparsed. For 'am' and 'nv', whose text has no blank, rest keeps
      // its leading blank, which ParseNv strips for nv.
      c.text = rest;
      break;
    case ConsoleWord::kPointSize:
    case ConsoleWord::kCameraSize:
    case ConsoleWord::kTextScale:
    case ConsoleWord::kFocal:
      // Defaults: point size 1.5, text scale 40, camera factor and focal ratio 1. Execute applies
      // psz and tsz even without a typed value, so 'psz ' resets the point size to 1.5.
      c.f = c.word == ConsoleWord::kPointSize ? 1.5f : c.word == ConsoleWord::kTextScale ? 40.0f : 1.0f;
      ReadSize(rest, word, c);
      break;
    case ConsoleWord::kCaptureZoom: {
      // takes is a local string that lives until ReadIntArgs returns, so its c_str stays valid for
      // the call.
      const std::string takes = "a zoom factor from 1 to " + std::to_string(kMaxCaptureZoom);
      // One optional number, 1 to kMaxCaptureZoom; without one, Execute only reports the zoom.
      c.has_value = ReadIntArgs(rest, c.n, {1, 0, 1, kMaxCaptureZoom, takes.c_str()}, name, error);
      break;
    }
    case ConsoleWord::kMoveScript: {
      // Without its count the script would be emptied.
      const std::string takes =
          "the number of photos, 0 to " + std::to_string(kMaxMoveScriptPhotos) + "; moven.bat is left as it is";
      // required is 1, so 'movn ' alone is an error and WriteMoveScriptFile only runs with a typed
      // count.
      c.has_value = ReadIntArgs(rest, c.n, {1, 1, 0, kMaxMoveScriptPhotos, takes.c_str()}, name, error);
      break;
    }
    case ConsoleWord::kMinViews:
      // Any int is accepted here; Execute turns values below 3 into 0.
      c.has_value = ReadIntArgs(rest, c.n, {1, 0, kAny, kMost, "a whole number of cameras"}, name, error);
      break;
    case ConsoleWord::kRotateX:
      c.n[0] = 180;
      // Default 180 degrees; any int is accepted.
      c.has_value = ReadIntArgs(rest, c.n, {1, 0, kAny, kMost, "a whole number of degrees"}, name, error);
      break;
    case ConsoleWord::kFocalAnimation:
      c.n[0] = 2;
      // Default 2; only 1, 2 or 3 pass.
      c.has_value = ReadIntArgs(
          rest, c.n, {1, 0, 1, 3, "1 (the first photo's focal length), 2 (the second's) or 3 (both)"}, name, error);
      break;
    case ConsoleWord::kCapture:
      c.n[0] = 1;
      // More than the overlay holds is cut to it when the line runs.
      c.has_value = ReadIntArgs(rest, c.n, {1, 0, 0, kMost, "a number of points, 0 or more (at most 8 are captured)"},
                                name, error);
      break;
    case ConsoleWord::kSetColor:
      // IsSetColor has already checked index 4, so index is 0 to 3. The colours are read from
      // index 5, after the digit, since the word text 'setc' ends before it.
      c.index = line[4] - '0';
      c.has_value = ReadIntArgs(line.c_str() + 5, c.n, {4, 0, 0, 255, kSetColorTakes}, "setc", error);
      break;
    case ConsoleWord::kSelect:
      // The range is the workspace's, checked when the line runs.
      c.n[0] = c.n[1] = -1;
      // Both numbers are required and must be 0 or more; 'sel 3' is an error.
      c.has_value = ReadIntArgs(rest, c.n, {2, 2, 0, kMost, "two photo positions"}, name, error);
      break;
    case ConsoleWord::kWindowSize:
      // Defaults for a bare 'winsz', which Execute still applies.
      c.n[0] = 1024, c.n[1] = 640;
      ReadViewSize(rest, c);
      break;
    case ConsoleWord::kListen: {
      // end is the first blank or tab, or the line's end. c.text is the first token as typed, cut
      // to kPathMax - 1 characters for the later copy into szArgument.
      const size_t end = std::min(line.find_first_of(" \t"), line.size());
      c.text = line.substr(0, std::min<size_t>(end, GlobalUtil::kPathMax - 1));
      // "+log" counts wherever it stands, so it is no stray text after the port.
      std::string port = line.substr(end);
      // Example: 'listen 5000 +log' leaves port as ' 5000' followed by blanks, which reads the
      // single number 5000.
      for (size_t at; (at = port.find("+log")) != std::string::npos;) port.replace(at, 4, " ");
      c.has_value = ReadIntArgs(port.c_str(), c.n, {1, 1, 1, kMost, ""}, name, error);
      // The takes text is empty, so any failure gets this fixed line instead.
      if (!error->empty()) *error = "ERROR: a positive port number is required\r\n";
      // n[1] is 1 when '+log' appears anywhere in the line, the first token included, as in
      // 'listen+log 5000'.
      c.n[1] = line.find("+log") != std::string::npos;
      break;
    }
    default:
      break;
  }
}

// The line matches no word: what the user is told.
std::string NoWordError(const std::string& line, bool task_running) {
  // "setc" with another target or without its blank falls through every word.
  if (line.compare(0, 4, "setc") == 0) return std::string("ERROR: setc takes ") + kSetColorTakes + "\r\n";
  // While a task runs the second table's words are passed over in silence.
  if (task_running) {
    for (const WordEntry& e : kSecondTable) {
      if (Matches(e, line)) return std::string();
    }
  }
  // A word that takes its arguments after a blank, typed without it.
  std::string error;
  // Looks for a word whose text ends in a blank (so WordName differs from it) typed alone without
  // the blank. Only the first such word in the scanned order sets error.
  auto without_blank = [&line, &error](const auto& table) {
    for (const WordEntry& e : table) {
      // 'psz' finds 'psz ', whose args start with '[', and gets 'needs a blank after it: psz
      // [SIZE]'. 'find' gets 'needs a blank and its arguments: find TEXT'.
      if (error.empty() && !e.exact && WordName(e.text) != e.text && line == WordName(e.text)) {
        // The blank belongs to the word; an argument in brackets may still be left out.
        error = e.args[0] == '['
                    ? "ERROR: \"" + line + "\" needs a blank after it: " + e.text + e.args + "\r\n"
                    : "ERROR: \"" + line + "\" needs a blank and its arguments: " + e.text + e.args + "\r\n";
      }
    }
  };
  // Both tables are scanned whatever the task state, so a bare 'focal' gets the blank hint even
  // while a task runs. nv words are not checked here.
  without_blank(kFirstTable);
  without_blank(kSecondTable);
  if (!error.empty()) return error;
  // The line is cut to 200 characters in the message.
  return "ERROR: no console word matches \"" + line.substr(0, 200) + "\"\r\n";
}

}  // namespace

ConsoleCommand Console::Parse(const std::string& line, bool task_running) {
  ConsoleCommand c;
  // An empty line returns c untouched: no error is set and FillArguments is not called.
  if (line.empty()) return c;
  for (const WordEntry& e : kFirstTable) {
    if (!Matches(e, line)) continue;
    // A setc line with a bad target skips the entry and the scan goes on. No later word matches
    // it, so it ends in NoWordError.
    if (e.word == static_cast<int>(ConsoleWord::kSetColor) && !IsSetColor(line)) continue;
    c.word = static_cast<ConsoleWord>(e.word);
    FillArguments(c, line, e.text);
    return c;
  }
  // The second table is reached only when task_running is false.
  if (!task_running) {
    for (const WordEntry& e : kSecondTable) {
      if (!Matches(e, line)) continue;
      c.word = static_cast<ConsoleWord>(e.word);
      FillArguments(c, line, e.text);
      return c;
    }
  }
  c.error = NoWordError(line, task_running);
  return c;
}

NvCommand Console::ParseNv(const std::string& rest) {
  NvCommand c;
  // Leading blanks go. A line of blanks only gives npos, which min turns into the size, so text is
  // empty and gets the 'nv needs a word' error.
  const std::string text = rest.substr(std::min(rest.find_first_not_of(' '), rest.size()));
  for (const WordEntry& e : kNvTable) {
    // The first matching entry is the only one used: the switch fills its numbers and the function
    // returns.
    if (!Matches(e, text)) continue;
    c.word = static_cast<NvWord>(e.word);
    const char* args = text.c_str() + strlen(e.text);
    const std::string name = "nv " + WordName(e.text);
    std::string* error = &c.error;
    switch (c.word) {
      case NvWord::kExperiment:
        // Defaults 5 25 1 0, as the help lists; each typed number replaces one in order.
        c.n[0] = 5, c.n[1] = 25, c.n[2] = 1, c.n[3] = 0;
        c.has_value = ReadIntArgs(args, c.n, {4, 0, kAny, kMost, "up to four whole numbers"}, name, error);
        // Each retry is a further pass over every photo left out, made
        // when the model cannot grow: a huge count never lets it end.
        if (c.error.empty() && c.n[2] > kMaxRetries) {
          c.error = "ERROR: nv exp takes at most " + std::to_string(kMaxRetries) + " retries (its third number)\r\n";
          c.has_value = false;
        }
        break;
      case NvWord::kPreemptiveMin:
        // A least count below 0 is read as 0, as in nv.ini.
        c.has_value = ReadIntArgs(args, c.n, {1, 0, kAny, kMost, "a whole number of matches"}, name, error);
        break;
      case NvWord::kTopMatches:
        // Default 15 for top, bsz and mlt alike; each takes 0 or more.
        c.n[0] = 15;
        c.has_value = ReadIntArgs(args, c.n, {1, 0, 0, kMost, "a number of partners, 0 or more"}, name, error);
        break;
      case NvWord::kBlockSize:
        // 0 turns blocked matching off, as in nv.ini.
        c.n[0] = 15;
        c.has_value = ReadIntArgs(args, c.n, {1, 0, 0, kMost, "a block size, 0 or more (0 for no blocks)"}, name,
                                  error);
        break;
      case NvWord::kLoadThreads:
        c.n[0] = 15;
        c.has_value = ReadIntArgs(args, c.n, {1, 0, 0, kMost, "a number of threads, 0 or more"}, name, error);
        break;
      case NvWord::kSequenceWindow:
        // Default 1; 0 or more.
        c.n[0] = 1;
        c.has_value = ReadIntArgs(args, c.n, {1, 0, 0, kMost, "a number of photos, 0 or more"}, name, error);
        break;
      default:
        break;
    }
    return c;
  }
  // An unknown word is quoted, cut to 200 characters.
  c.error = text.empty() ? "ERROR: nv needs a word\r\n" : "ERROR: no nv word matches \"" + text.substr(0, 200) + "\"\r\n";
  return c;
}

// Each row joins text and args: 'psz ' and '[SIZE]' give 'psz [SIZE]', and 'czoom' and ' [N]' give
// 'czoom [N]'. Rows keep table order.
std::vector<ConsoleWordHelp> Console::Words(ConsoleTable table) {
  std::vector<ConsoleWordHelp> words;
  auto add = [&words](const auto& entries) {
    for (const WordEntry& e : entries) words.push_back({std::string(e.text) + e.args, e.help});
  };
  switch (table) {
    case ConsoleTable::kAnyTime: add(kFirstTable); break;
    case ConsoleTable::kNoTask: add(kSecondTable); break;
    case ConsoleTable::kNv: add(kNvTable); break;
  }
  return words;
}

// Writes two move lines per photo index i from 0 to n - 1, renaming 8-digit padded names to
// 4-digit padded ones. i = 7 gives 'move txt\00000007.txt txt\0007.txt' and the same for the
// visualize jpg. n of 0 writes nothing, and a failed stream stops the loop.
void Console::WriteMoveScript(std::ostream& out, int n) {
  char text[160];
  for (int i = 0; i < n && out; ++i) {
    snprintf(text, sizeof(text), "move txt\\%08d.txt txt\\%04d.txt\nmove visualize\\%08d.jpg visualize\\%04d.jpg\n", i,
             i, i, i);
    out << text;
  }
}

namespace {

// The script is made whole in memory (its count is bounded) and replaces
// moven.bat at once; a failed write leaves the old one and nothing beside it.
void WriteMoveScriptFile(int n) {
  std::ostringstream text;
  Console::WriteMoveScript(text, n);
  const std::string script = text.str();
  GlobalUtil::WriteWholeFile("moven.bat", script.data(), script.size());
}

}  // namespace

// Returns the camera that follows photo in cameras, the first one delx drops. It returns -1 when
// photo is absent, is the first camera, or is the last. Example with cameras {4, 9, 2, 7}: photo 9
// gives 2; photo 4 and photo 7 give -1.
int Console::DelxFirstDropped(const std::vector<int>& cameras, int photo) {
  const auto at = std::find(cameras.begin(), cameras.end(), photo);
  if (at == cameras.end() || at == cameras.begin() || at + 1 == cameras.end()) return -1;
  return *(at + 1);
}

// Empty text is refused. Anything else, a repeat included, is appended, and the cursor goes back
// to 0 so the next Recall starts at the newest line.
bool CommandHistory::Enter(const std::string& text) {
  if (text.empty()) return false;
  cursor_ = 0;
  lines_.push_back(text);
  return true;
}

bool CommandHistory::Recall(std::string* text) {
  if (lines_.empty()) return false;
  // cursor_ counts back from the newest line and wraps through 0, which gives an empty text.
  // Example with lines a, b, c: calls give c, b, a, then empty, then c again.
  cursor_ = (cursor_ + 1) % (lines_.size() + 1);
  *text = cursor_ == 0 ? std::string() : lines_[lines_.size() - cursor_];
  return true;
}

void CommandHistory::Clear() {
  lines_.clear();
  cursor_ = 0;
}

EntryAction HandleEntryEvent(EntryEvent event, unsigned key, const std::string& text, CommandHistory& history) {
  EntryAction a;
  // Focus leaving the entry only hides it; other events that are not key presses do nothing.
  if (event == EntryEvent::kFocusOut) {
    a.hide = true;
    return a;
  }
  if (event != EntryEvent::kKeyPress) return a;
  // The low byte of the key is compared with the ASCII codes of carriage return (13), escape (27)
  // and tab (9).
  switch (key & 0xff) {
    case 13:
      // Enter always hides and consumes the key, but sets text and runs only when history accepted
      // a non-empty line.
      a.hide = a.consumed = true;
      if (history.Enter(text)) {
        a.set_text = true;
        a.run = true;
      }
      break;
    case 27:
      // Escape hides without consuming the key.
      a.hide = true;
      break;
    case 9:
      // Tab steps back through the history. With an empty history nothing is consumed and the text
      // stays.
      a.consumed = a.set_text = history.Recall(&a.text);
      break;
    default:
      break;
  }
  return a;
}

void ConsoleInterpreter::RunLine(CommandHistory& history, const std::string& line) {
  // Lines go through the history first, so an empty line is dropped and every line run can be
  // recalled.
  if (!history.Enter(line)) return;
  Run(history);
}

void ConsoleInterpreter::Run(CommandHistory& history) {
  // Run acts on the newest history line, so Enter must have stored it first.
  const std::string line = history.Last();
  if (line.empty()) return;
  // The task state is read once, when the line is parsed: a zero from GlobalTestNewTask is what
  // Parse treats as a running task.
  Execute(history, Console::Parse(line, GlobalTasks::GlobalTestNewTask() == 0));
}

void ConsoleInterpreter::Execute(CommandHistory& history, const ConsoleCommand& c) {
  NViewMatcher& w = workspace_;
  // photo is null when current_image is outside the photo list, as with -1.
  BasicImage* photo = w.current_image >= 0 && w.current_image < w.image_count() ? w.image_list[w.current_image]
                                                                                : nullptr;
  // Sized for a path plus a message: getcwd writes into it for pwd, and status lines are formatted
  // in it.
  char text[GlobalUtil::kPathMax + 64];
  // A parse error prints its line and nothing runs.
  if (!c.error.empty()) {
    GlobalTasks::GlobalPrintFormated("%s", c.error.c_str());
    return;
  }
  // Words that work on the current model, or on every model, do nothing
  // without cameras: they say so.
  const auto cameras_or_say = [&w](const char* word, bool any_model) {
    // any_model asks whether any photo is matched in the workspace; otherwise the current model
    // must exist and hold a camera. On failure the lambda prints the word and returns false, and
    // the caller breaks.
    const NViewMatcher::ModelNV* model = w.GetCurrentModel();
    if (any_model ? w.GetMatchedImageCount() > 0 : model && model->camera_count() > 0) return true;
    GlobalTasks::GlobalPrintFormated("ERROR: %s: %s no cameras; nothing was done\r\n", word,
                                     any_model ? "the models have" : "the current model has");
    return false;
  };
  switch (c.word) {
    case ConsoleWord::kNone:
      break;
    case ConsoleWord::kFind: {
      const int found = w.FindImageByPartialTitle(c.text.c_str());
      // A negative result means no title contains the text; the view is shown again only on a hit.
      if (found >= 0) {
        w.SetCurrentImage(found);
        window_.ShowView();
      } else {
        GlobalTasks::GlobalPrintFormated("ERROR: no photo's title contains \"%s\"\r\n", c.text.c_str());
      }
      break;
    }
    case ConsoleWord::kLocate: {
      char path[GlobalUtil::kPathMax];
      // Both a current photo and its full path are needed before the file manager is looked for.
      if (!photo || !photo->GetFullPhotoPath(path)) {
        GlobalTasks::GlobalPrintFormated("ERROR: there is no current photo to locate\r\n");
        break;
      }
      const std::string text = std::string("locate ") + path;
      // The window launches the text only when DesktopProgramFound returns true.
      if (DesktopProgramFound(text.c_str(), "the photo's folder", path)) window_.LaunchFile(text.c_str());
      break;
    }
    case ConsoleWord::kPointSize:
      // Runs even without a typed size, applying the default 1.5.
      window_.SetPointSize(c.f);
      window_.Repaint();
      ShowStatus("You can use Alt/Shift+Mouse Wheel to change point size");
      break;
    case ConsoleWord::kCameraSize:
      if (c.f > 0) window_.ScaleCameraSize(c.f);
      window_.Repaint();
      break;
    case ConsoleWord::kCaptureZoom:
      // Only a typed value changes the zoom; the line printed shows the value in force either way.
      if (c.has_value) window_.CaptureZoom() = c.n[0];
      GlobalTasks::GlobalPrintFormated("Set screen capture zoom to %d\r\n", window_.CaptureZoom());
      break;
    case ConsoleWord::kMoveScript:
      // n[0] was required by FillArguments, so the script is never written from a default count.
      WriteMoveScriptFile(c.n[0]);
      break;
    case ConsoleWord::kTextScale:
      window_.SetTextScale(c.f);
      break;
    case ConsoleWord::kSetColor: {
      // The casts keep the values, which FillArguments held to 0 to 255.
      const unsigned char rgba[4] = {(unsigned char)c.n[0], (unsigned char)c.n[1], (unsigned char)c.n[2],
                                     (unsigned char)c.n[3]};
      w.SetColorModelNV(c.index, rgba);
      break;
    }
    case ConsoleWord::kSelect:
      // FillArguments only ensured both are 0 or more; here each must be below image_count and the
      // two must differ. Example with 5 photos: 'sel 1 4' runs, while 'sel 2 5' and 'sel 3 3' are
      // refused.
      if (c.n[0] >= w.image_count() || c.n[1] >= w.image_count() || c.n[0] == c.n[1]) {
        GlobalTasks::GlobalPrintFormated("ERROR: sel takes two different photo positions from 0 to %d\r\n",
                                         w.image_count() - 1);
        break;
      }
      w.SetCurrentImage(c.n[0]);
      w.SetCurrentImage(c.n[1]);
      // The title names the pair and photo shown, and a client of the
      // socket sees no other repaint.
      window_.ShowView();
      break;
    case ConsoleWord::kChangeDir:
      // A running task may still resolve paths against the working directory.
      if (GlobalTasks::GlobalTestNewTask() == 0) {
        GlobalTasks::GlobalPrintFormated("ERROR: the working directory is not changed while a task runs\r\n");
      } else if (chdir(c.text.c_str()) != 0) {
        GlobalTasks::GlobalPrintFormated("ERROR: cannot change the working directory to %s\r\n", c.text.c_str());
      }
      break;
    case ConsoleWord::kTexturedPoints:
      // The style is kept for a model loaded later.
      if (w.GetCurrentModel()->camera_count() == 0) {
        GlobalTasks::GlobalPrintFormated(
            "WARNING: tx: the current model has no cameras; the style shows once it has\r\n");
      }
      // The style is set even after the warning.
      w.visual_param.point_style = 4;
      break;
    case ConsoleWord::kMinViews:
      // Example: 'vmin 2' stores 0, shown as 'Show points seen by 0+ cameras', which shows every
      // point. 'vmin 5' stores 5.
      w.visual_param.show_3plus_points = c.n[0] > 2 ? c.n[0] : 0;
      snprintf(text, sizeof(text), "Show points seen by %d+ cameras", w.visual_param.show_3plus_points);
      ShowStatus(text);
      window_.UpdateCommandUI();
      window_.Repaint();
      break;
    case ConsoleWord::kAnimate:
      window_.HandleCommandAnimate(c.text.c_str());
      break;
    case ConsoleWord::kNv:
      // c.text is everything after 'nv', so a second parse picks out the nv word.
      ExecuteNv(Console::ParseNv(c.text));
      break;
    case ConsoleWord::kFlush:
      GlobalTasks::GlobalFlushTaskMsg(1);
      break;
    case ConsoleWord::kLog:
      GlobalTasks::GlobalFlushTaskMsg(1);
      // An empty log file name means no log file to open; the flush above has run either way.
      if (!GlobalTasks::__LogFileName[0]) {
        GlobalTasks::GlobalPrintFormated("ERROR: there is no log file to open\r\n");
      } else if (DesktopProgramFound(GlobalTasks::__LogFileName, "the log file", GlobalTasks::__LogFileName)) {
        window_.LaunchFile(GlobalTasks::__LogFileName);
      }
      break;
    case ConsoleWord::kChangeLog:
      // The log is switched only when SparesThePhotoFiles returns true for the path; otherwise the
      // current log stays.
      if (SparesThePhotoFiles(workspace_, c.text)) GlobalTasks::ChangeLogFile(c.text.c_str());
      break;
    case ConsoleWord::kSettingsFile: {
      char path[GlobalUtil::kPathMax];
      const char* settings = NViewMatchParam::GetMatchParamFileName(path);
      if (DesktopProgramFound(settings, "the settings file", settings)) window_.LaunchFile(settings);
      // The hint about reloading is printed whether or not an editor was found.
      GlobalTasks::GlobalPrintFormated(
          "To apply the modified parameters,  please use \r\ncommand \"set load\" or use the menu item\r\n"
          "SfM -> More Functions -> Reload All Settings\r\n\r\n");
      break;
    }
    case ConsoleWord::kSettingsLoad:
      window_.HandleCommandMisc(33152);
      break;
    case ConsoleWord::kPwd:
      // Nothing is printed if getcwd fails, for example when the path is longer than text.
      if (getcwd(text, sizeof(text))) GlobalTasks::GlobalPrintFormated("pwd: %s\r\n", text);
      break;
    case ConsoleWord::kRepeat:
      window_.PostCommand(33259);
      break;
    case ConsoleWord::kOrient:
      if (!cameras_or_say("ao", true)) break;
      ShowStatus("Adjust the orientation of the 3D models");
      w.AdjustModelOrientation();
      GlobalTasks::GlobalPrintFormated("ao: the orientation of every model is adjusted\r\n");
      window_.Repaint();
      break;
    case ConsoleWord::kAlignFirst:
      if (!cameras_or_say("align0", false)) break;
      // The first model cannot be aligned with itself, so model 0 is refused with a message.
      if (w.current_model == 0) {
        GlobalTasks::GlobalPrintFormated("ERROR: align0: the current model is the first model; nothing was done\r\n");
        break;
      }
      ShowStatus("Align with the first model");
      if (w.current_model != 0) w.GetCurrentModel()->AlignWithModelNV(w.model_list[0]);
      window_.Repaint();
      break;
    case ConsoleWord::kRotateX:
      if (!cameras_or_say("rotatex", false)) break;
      w.GetCurrentModel()->TransformModelAroundX(c.n[0]);
      window_.Repaint();
      break;
    case ConsoleWord::kSort:
      if (!cameras_or_say("sort", true)) break;
      w.RestoreFrameOrder();
      GlobalTasks::GlobalPrintFormated("sort: the cameras of every model are in photo order\r\n");
      window_.Repaint();
      break;
    case ConsoleWord::kFocalAnimation:
      window_.AnimateFocalLengths(c.n[0]);
      break;
    case ConsoleWord::kFocal:
      // A ratio of 0 or less would put every camera without EXIF behind itself.
      if (c.has_value && c.f > 0) w.default_focal_ratio = c.f;
      GlobalTasks::GlobalPrintFormated("Set default focal ratio to %f\r\n", w.default_focal_ratio);
      break;
    case ConsoleWord::kCameraInfo:
      if (photo && NViewMatcher::IsValidPhoto(photo)) {
        window_.PrintCurrentCameraInfo();
      } else {
        GlobalTasks::GlobalPrintFormated("ERROR: there is no current photo whose camera to print\r\n");
      }
      break;
    case ConsoleWord::kModelInfo:
      if (!cameras_or_say("mi", false)) break;
      w.GetCurrentModel()->PrintModelInfo(1);
      break;
    case ConsoleWord::kTrackInfo:
      w.GetCurrentModel()->PrintTrackStat();
      break;
    case ConsoleWord::kPairInfo:
      // Prints only when there is a current pair.
      if (TwoViewMatcher* pair = w.GetCurrentMatcher()) pair->PrintMatchInfo(0);
      break;
    case ConsoleWord::kSift:
      if (photo && NViewMatcher::IsValidPhoto(photo)) {
        photo->SetSIFT(nullptr);
      } else {
        GlobalTasks::GlobalPrintFormated("ERROR: there is no current photo to detect features in\r\n");
      }
      break;
    case ConsoleWord::kDeleteAfter: {
      // The current photo stays: it is the last camera kept.
      if (!cameras_or_say("delx", false)) break;
      NViewMatcher::ModelNV* model = w.GetCurrentModel();
      // first is the camera right after the current photo; -1 covers the three cases
      // DelxFirstDropped refuses.
      const int first = Console::DelxFirstDropped(model->camera_list, w.current_image);
      if (first < 0) {
        GlobalTasks::GlobalPrintFormated(
            "ERROR: delx: the current photo is not in the current model, is its first camera or has no camera "
            "after it; nothing was done\r\n");
      } else {
        const int before = model->camera_count();
        model->RemoveTrackAfterImage(first);
        // The count of models holding each photo ("modeled") follows.
        w.GetModeldImageMask();
        // The count reported is the difference between the camera counts before and after the
        // removal.
        GlobalTasks::GlobalPrintFormated("delx: %d cameras after %s removed from model #%d\r\n",
                                         before - model->camera_count(), photo->title, int(w.current_model));
        window_.Repaint();
      }
      break;
    }
    case ConsoleWord::kCalibration:
      window_.HandleCommandFile(33299);
      break;
    case ConsoleWord::kSaveAscii:
      if (photo && NViewMatcher::IsValidPhoto(photo)) {
        photo->SaveAsciiSIFT();
      } else {
        GlobalTasks::GlobalPrintFormated("ERROR: there is no current photo whose features to write\r\n");
      }
      break;
    case ConsoleWord::kSweepView:
      window_.SetViewMode(17);
      break;
    case ConsoleWord::kRepx:
      window_.SetViewMode(15);
      window_.StartTask(34008);
      break;
    case ConsoleWord::kCapture:
      // A larger count is cut to PointCapture::kMaxPoints with a warning; 0 passes through
      // unchanged.
      if (c.n[0] > PointCapture::kMaxPoints)
        GlobalTasks::GlobalPrintFormated("WARNING: capture takes at most %d points; capturing %d\r\n",
                                         PointCapture::kMaxPoints, PointCapture::kMaxPoints);
      window_.SetCaptureLimit(std::min(c.n[0], PointCapture::kMaxPoints));
      break;
    case ConsoleWord::kSkipMatches:
      w.match_records_off = 1;
      ShowStatus("Will not load matching records");
      break;
    case ConsoleWord::kListen:
      // The first token of the listen line is copied into GlobalUtil::szArgument, bounded by its
      // size. The listener then starts on port n[0] with the +log flag n[1].
      snprintf(GlobalUtil::szArgument, sizeof(GlobalUtil::szArgument), "%s", c.text.c_str());
      window_.StartListenToCommand(c.n[0], c.n[1]);
      break;
    case ConsoleWord::kWindowSize:
      // Applies the defaults 1024x640 when no size was typed.
      window_.SetViewDimension(c.n[0], c.n[1]);
      break;
    case ConsoleWord::kNewWindow:
      window_.CreateInstance();
      break;
    case ConsoleWord::kSweep:
      // Each line goes through RunLine, which enters it in history, parses it and runs it, in
      // order. Afterwards the newest history line is 'winsz 1024x640'.
      RunLine(history, "am load animation.txt");
      RunLine(history, "winsz 1024x640");
      break;
  }
}

void ConsoleInterpreter::ExecuteNv(const NvCommand& c) {
  NViewMatcher& w = workspace_;
  char text[128];
  // As in Execute, a parse error prints and stops.
  if (!c.error.empty()) {
    GlobalTasks::GlobalPrintFormated("%s", c.error.c_str());
    return;
  }
  switch (c.word) {
    case NvWord::kNone:
      break;
    case NvWord::kClear:
      // Even an empty workspace has a shared calibration and control points
      // to clear; the command says what it removed.
      window_.PostCommand(33047);
      break;
    case NvWord::kMerge:
      window_.StartTask(33205);
      break;
    case NvWord::kSpanningForest:
      // Without a valid photo the command is not posted.
      if (w.GetValidImageNum() == 0) {
        GlobalTasks::GlobalPrintFormated("ERROR: nv mst: the workspace holds no photos; nothing was done\r\n");
        break;
      }
      window_.PostCommand(34000);
      break;
    case NvWord::kExperiment: {
      // The experiment's settings take values below their least as that
      // least; the user hears which value went in.
      const struct {
        int least;
        const char* what;
      } kExperimentValues[4] = {{1, "the full-adjustment step, 1 or more"},
                                {0, "the retriangulation step in percent, 0 or more"},
                                {1, "the retries, 1 or more"},
                                {0, "the absolute step, 0 or more"}};
      for (int k = 0; k < 4; ++k) {
        // Values at or above the least pass silently; the clamping itself happens when the fields
        // are set below.
        if (c.n[k] >= kExperimentValues[k].least) continue;
        GlobalTasks::GlobalPrintFormated("WARNING: nv exp: %d is read as %d (%s)\r\n", c.n[k],
                                         kExperimentValues[k].least, kExperimentValues[k].what);
      }
      GlobalTasks::GlobalPrintFormated(
          "NOTE: nv exp turns Less Visualization Data on: photos loaded from now on get no pixel data and no "
          "thumbnails; SfM -> More Functions -> Less Visualization Data (command 33229) turns pixel loading back "
          "on\r\n");
      // Every nv exp sets these flags, whatever numbers were typed.
      w.experiment_flag = 1;
      w.param_search_multiple_models = 0;
      w.param_less_visualization_data = 1;
      w.discard_weak_pairs = 1;
      w.check_nvm_consistency = 1;
      // Example: 'nv exp 0 -10 0 -1' gives full step 1, retriangulation step 0, retries 1 and
      // absolute step 0, with four warnings. The defaults 5 25 1 0 give the status 'FF  = 5, 25,
      // P1, T0'.
      w.param_bundle_full_step = c.n[0] > 0 ? c.n[0] : 1;
      // The second number is a percentage stored as a fraction, so 25 becomes 0.25.
      const float step = float(std::max(c.n[1], 0)) / 100.0f;
      w.param_retriangulate_step = step;
      w.expansion_patience = c.n[2] > 0 ? c.n[2] : 1;
      w.bundle_full_step_max = c.n[3] >= 0 ? c.n[3] : 0;
      snprintf(text, sizeof(text), "FF  = %d, %.0f, P%d, T%d", w.param_bundle_full_step, step * 100,
               w.expansion_patience, w.bundle_full_step_max);
      ShowStatus(text);
      window_.UpdateCommandUI();
      break;
    }
    case NvWord::kPreemptiveMin:
      // A negative value is stored as typed, with a note. Without a number, only the status shows
      // the value in force.
      if (c.has_value && c.n[0] < 0)
        GlobalTasks::GlobalPrintFormated("NOTE: nv pmm %d is read as 0 (a least number: every count reaches 0)\r\n",
                                         c.n[0]);
      if (c.has_value) w.param_preemptive_min = c.n[0];
      snprintf(text, sizeof(text), "pmm = %d", w.param_preemptive_min);
      ShowStatus(text);
      break;
    case NvWord::kDiscardLow:
      w.discard_low_pairs = 1;
      ShowStatus("Discard LOWP");
      break;
    case NvWord::kToggleRtc:
      // Flips between 0 and 1 on each call.
      w.count_small_angle_pairs = w.count_small_angle_pairs ? 0 : 1;
      ShowStatus(w.count_small_angle_pairs ? "RTC" : "NORTC");
      break;
    case NvWord::kTopMatches:
      w.top_match_count = c.n[0];
      snprintf(text, sizeof(text), "Top %d", c.n[0]);
      ShowStatus(text);
      break;
    case NvWord::kBlockSize:
      if (c.n[0] == 0) GlobalTasks::GlobalPrintFormated("NOTE: nv bsz 0 turns blocked matching off\r\n");
      // Zero is stored like any other size, after the note above.
      w.param_match_block_size = c.n[0];
      snprintf(text, sizeof(text), "match block size = %d", c.n[0]);
      ShowStatus(text);
      break;
    case NvWord::kLoadThreads:
      w.match_load_threads = c.n[0];
      snprintf(text, sizeof(text), "match load thread = %d", c.n[0]);
      ShowStatus(text);
      break;
    case NvWord::kNoTopMatches:
      ShowStatus("Not requiring top matches");
      // The same field as nv top, set to 0.
      w.top_match_count = 0;
      break;
    case NvWord::kRepairNvm:
      w.check_nvm_consistency = 1;
      ShowStatus("Check inconsistency bug for NVM generated by V13-V14");
      break;
    case NvWord::kOneModel:
      w.nvm_model_limit = 1;
      ShowStatus("Load only one model from NVM");
      break;
    case NvWord::kTwoModels:
      w.nvm_model_limit = 2;
      ShowStatus("Load only two models from NVM");
      break;
    case NvWord::kSkipUndistorted:
      w.skip_existing_undistorted = 1;
      ShowStatus("Undistortion will skip existing image");
      break;
    case NvWord::kVirtual:
      w.virtual_projection = 1;
      ShowStatus("Enable virtual projection");
      break;
    case NvWord::kSequenceWindow:
      // 0 is stored too, but the status changes only for a window above 0.
      w.sequence_window = c.n[0];
      if (c.n[0] > 0) ShowStatus("Sequence window set.");
      break;
  }
}
