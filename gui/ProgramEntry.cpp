/*
 * Turns the command line into a program mode and runs it. ChooseProgramMode picks the mode from
 * the first argument (and the port when listening), and RunProgram sends each mode to its runner.
 * The batch runners copy their arguments into the shared GlobalUtil path buffers, open the log
 * window, start the numbered task on the task thread, join it and close the log, so the task reads
 * its request from those buffers. Window modes go through the __RunWindowMode hook, and
 * ExitStatusOfTask maps task outcomes to process exit statuses.
 */
#include "gui/ProgramEntry.h"

#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "gui/TaskThread.h"
#include "modelio/BatchOptions.h"

#ifndef KORV_VERSION
#define KORV_VERSION "0.1"
#endif

namespace {

// A TCP port number; anything beyond would be cut to another port.
const int kMaxPort = 65535;

// RunUsage prints this whole text; KORV_VERSION is pasted in by string-literal concatenation, so
// the version is fixed at build time.
const char kUsageText[] =
    "\n"
    "------------------------------------------------\n"
    "Korvantis Version = " KORV_VERSION "\n"
    "\n"
    "------------------------------------------------\n"
    "Korvantis sfm[options] input output.nvm [user_data_path]\n"
    "options = [match_option][sfm_option][misc_option][mvs_option]\n"
    "match_option = [+pairs/+import/+subset/+nomatch/]\n"
    "    +pairs:   match image pairs from [user_data_path];\n"
    "              use @range,step as path for sequence mode;\n"
    "    +import:  load feature matches from [user_data_path]; \n"
    "    +subset:  enable preemptive feature matching when\n"
    "              #images >= param_preemptive_switch;\n"
    "    +nomatch: reconstruction without feature matching;\n"
    "    default:  compute missing pairwise matches. \n"
    "sfm_option = [+resume/+add/+skipsfm/+loadnvm/]\n"
    "    +resume:  load NVM file, try add new images from \n"
    "              [input].txt, and grow the existing models;\n"
    "    +add:     load NVM file, and find more points and\n"
    "              projections for the existing models;\n"
    "    +loadnvm: load NVM file and skip feature matching;\n"
    "    +skipsfm: skip sparse and dense reconstruction;\n"
    "    default:  run regular sparse reconstruction.\n"
    "misc_option = [+k=fx,cx,fy,cy/+shared][+sort][+gcp][+fixcam][+merge]\n"
    "    +k:       fixed calibration, e.g. +k=1024,800,1024,600;\n"
    "    +shared:  enforce shared calibration in the end;\n"
    "    +sort:    keep the input image order in the output NVM;\n"
    "    +gcp:     load [input].gcp and transform the 3D model.\n"
    "    +fixcam:  keep existing cameras unmodified.\n"
    "    +merge:   merge the NVM input's models before reconstructing\n"
    "mvs_option = [+pmvs/+cmvs/+cmp/]\n"
    "    +cmvs:    undistort images, run CMVS/genOption, skip PMVS;\n"
    "    +pmvs:    undistort images, run CMVS/genOption/PMVS;\n"
    "    +cmp:     undistort images, write p-matrices for CMP-MVS;\n"
    "    default: skip the entire dense reconstruction.\n"
    "The <input> can be the following: \n"
    "    a .txt file containing relative/absolute image paths,\n"
    "    a folder path to look for .jpg files, or\n"
    "    an existing NVM file.\n"
    "\n"
    "------------------------------------------------\n"
    "Korvantis listen[+log] port \n"
    "    Start the GUI and listen to a socket port for UI commands,\n"
    "    which simulate menu clicks. Each command should in the form \n"
    "    of \"id[c][s] [argument]\\n\". The [id] is an integer that \n"
    "    corresponds to a menu item, for which the complete list \n"
    "    can be found in the sample ui.ini file. The optional flag \n"
    "    [c][s] corresponds CTRL and SHIFT press; The [argument] is \n"
    "    for the input string like filepath.\n"
    "    Log messages will be send to client if +log is specified\n"
    "\n"
    "------------------------------------------------\n"
    "Korvantis sfm[export_options] input output.txt\n"
    "    +exportp: export putative feature matches\n"
    "    +exportf: export F-matrix inlier matches\n"
    "\n"
    "------------------------------------------------\n"
    "Korvantis brinvex[+ascii] image_list_file\n"
    "    Detect features for a list of images\n";

// Copies an argument into a path buffer; refuses rather than cuts.
int CopyArgument(char* buffer, const char* text) {
  const size_t len = strlen(text);
  // A string of kPathMax - 1 characters is the longest that fits, since the terminator needs the
  // last byte; the memcpy copies len + 1 bytes to carry the terminator along.
  if (len >= size_t(GlobalUtil::kPathMax)) {
    GlobalTasks::GlobalPrintFormated("ERROR: Argument too long: %.64s...\r\n", text);
    return 0;
  }
  memcpy(buffer, text, len + 1);
  return 1;
}

// Hands the option words after the batch arguments to the feature library; with none, its
// parameters stay as they are.
void HandDetectorWords(int argc, char** argv) {
  const WordRange words = DetectorWords(argc, argv);
  if (words.count > 0) GlobalUtil::ChangeParamBrinvex(words.count, argv + words.first);
}

// Runs one command on the task thread and waits for it through the handle
// the start returned (the task clears __TaskThread when it ends).
int RunBatchTask(unsigned id) {
  // A zero handle means no thread was made, which counts as a failed task.
  const pthread_t thread = TaskThread::GlobalRunTask(id);
  if (thread == 0) return ExitStatusOfTask(kTaskFailed);
  return ExitStatusOfTask(TaskThread::JoinTask(thread));
}

int RunSfmMode(int argc, char** argv) {
  // This is reached only when n >= 2, because ChooseProgramMode settles one-argument lines before
  // it tests for sfm, so argv[2] exists.
  const int n = argc - 1;
  GlobalTasks::InitLogWindow(GlobalUtil::szWorkPath, 0);
  // A copy is refused when it is too long; ok then stays 0 and the task never starts, but the log
  // window is still opened and closed.
  int ok = CopyArgument(GlobalUtil::szArgument, argv[1]) && CopyArgument(GlobalUtil::szPhotoPath, argv[2]);
  // Absolute paths from here on: later stages change the working directory.
  if (ok) GlobalUtil::ChangePhotoPath(argv[2]);
  // Emptied so that a run without an output argument does not see a path left from before.
  GlobalUtil::szOutPath[0] = 0;
  if (ok && n >= 3 && argv[3][0]) {
    // Checked as given: the full path of "." or "sub/." names no folder.
    // What the run writes there (the name or the name with ".nvm") is
    // checked by the run.
    ok = CheckOutputName(argv[3], "output", 0) && CopyArgument(GlobalUtil::szOutPath, argv[3]);
    // Whether ".nvm" is added depends on the name given, a link's own.
    if (ok) GlobalUtil::GetAbsoluteName(GlobalUtil::szOutPath);
  }
  // With +import or +pairs the fourth argument names a list or match file, so only then is it made
  // a full path; otherwise it is copied unchanged.
  const int list_option = strstr(argv[1], "+import") != nullptr || strstr(argv[1], "+pairs") != nullptr;
  GlobalUtil::szTempPath[0] = 0;
  if (ok && n >= 4 && argv[4][0]) {
    ok = CopyArgument(GlobalUtil::szTempPath, argv[4]);
    // "@range,step" names no file.
    if (ok && list_option && argv[4][0] != '@') GlobalUtil::GetFullFilePath(GlobalUtil::szTempPath);
  }
  // Called before the task starts, so the library options are already set when it runs.
  HandDetectorWords(argc, argv);
  // This stays the failure status when any argument was refused.
  int status = ExitStatusOfTask(kTaskFailed);
  if (ok) status = RunBatchTask(33056);
  GlobalTasks::TerminateLogWindow();
  return status;
}

int RunBrinvexMode(int argc, char** argv) {
  // This mode makes no workspace, which is what reads nv.ini; its output
  // is flushed line by line all the same when the file asks for it.
  GlobalConfig::LoadConsoleLineFlush(std::string(GlobalUtil::szWorkPath) + "nv.ini");
  GlobalTasks::InitLogWindow(GlobalUtil::szWorkPath, 0);
  HandDetectorWords(argc, argv);
  // argv[1] + 7 skips the seven letters of "brinvex", leaving options such as "+ascii" in
  // szTempPath for the task, while the list path goes into szPhotoPath.
  int ok = CopyArgument(GlobalUtil::szPhotoPath, argv[2]) && CopyArgument(GlobalUtil::szTempPath, argv[1] + 7);
  if (ok) {
    // Made absolute before the chdir below, so the task can still open the list afterwards.
    GlobalUtil::GetFullFilePath(GlobalUtil::szPhotoPath);
    // Relative names in the list count from the list's folder.
    char folder[GlobalUtil::kPathMax];
    // Works on a copy because szPhotoPath must keep its file name.
    memcpy(folder, GlobalUtil::szPhotoPath, sizeof(folder));
    GlobalUtil::GetFolderPath(folder);
    // An empty folder part leaves the working directory as it is.
    if (folder[0] && chdir(folder) != 0) {
      GlobalTasks::GlobalPrintFormated("ERROR: Unable to enter the folder %s\r\n", folder);
      ok = 0;
    }
  }
  int status = ExitStatusOfTask(kTaskFailed);
  if (ok) status = RunBatchTask(33997);
  GlobalTasks::TerminateLogWindow();
  return status;
}

int RunTestMode() {
  GlobalTasks::InitLogWindow(nullptr, 0);
  const int status = RunBatchTask(33013);
  GlobalTasks::TerminateLogWindow();
  return status;
}

int RunUsage(int argc, char** argv) {
  GlobalTasks::InitLogWindow(nullptr, 0);
  GlobalTasks::GlobalPrintSTR(kUsageText);
  // The message follows the first word. A listen line that reaches here had a port outside
  // 1..65535 or no number, and a lone sfm or brinvex word lacks its input. Anything else,
  // including a lone "listen", names no mode.
  if (argc > 2 && strncmp(argv[1], "listen", 6) == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: The port must be a number from 1 to %d, not %.64s\r\n", kMaxPort, argv[2]);
  } else if (argc == 2 && strncmp(argv[1], "sfm", 3) == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: The input is missing: name a photo folder (ending in /), an image list "
                                     "or a model file after %.64s\r\n", argv[1]);
  } else if (argc == 2 && strncmp(argv[1], "brinvex", 7) == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: The input is missing: name an image list after %.64s\r\n", argv[1]);
  } else {
    GlobalTasks::GlobalPrintFormated("ERROR: The command line names no mode\r\n");
  }
  GlobalTasks::TerminateLogWindow();
  // Every usage outcome returns 2, whatever message was printed.
  return 2;
}

int RunWindowMode(int argc, char** argv, const ModeChoice& choice) {
  // The hook picks its window from choice; without it, every window mode ends here with status 1.
  if (__RunWindowMode) return __RunWindowMode(argc, argv, choice);
  GlobalTasks::InitLogWindow(nullptr, 0);
  GlobalTasks::GlobalPrintFormated("ERROR: The window is not built into this program yet; use the sfm, brinvex or test mode\r\n");
  GlobalTasks::TerminateLogWindow();
  return 1;
}

// The port as "%d" reads it, saturated instead of overflowing; 0 when no number.
int ReadPort(const char* text) {
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  // No digits at all reads as 0, which ChooseProgramMode rejects as a port.
  if (end == text) return 0;
  // For example, "8080x" reads as 8080 and "99999999999" clamps to INT_MAX, which is then outside
  // 1..65535 and leaves usage.
  return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : int(value);
}

}  // namespace

int (*__RunWindowMode)(int argc, char** argv, const ModeChoice& choice) = nullptr;

const char* UsageText() { return kUsageText; }

int ExitStatusOfTask(int outcome) {
  // kTaskSucceeded gives 0 and kTaskAborted 130; every other outcome, kTaskFailed included, gives
  // 1.
  switch (outcome) {
    case kTaskSucceeded: return 0;
    case kTaskAborted: return 130;
    default: return 1;
  }
}

WordRange DetectorWords(int argc, const char* const* argv) {
  WordRange words = {0, 0};
  const ProgramMode mode = ChooseProgramMode(argc, argv).mode;
  if (mode == kModeSfm) {
    const int lists = strstr(argv[1], "+import") != nullptr || strstr(argv[1], "+pairs") != nullptr;
    // For example, "sfm+pairs in out.nvm pairs.txt a b" has argc 7; with +pairs the words start at
    // 5, so a and b (count 2) go to the library, while without a list option they would start at
    // 4.
    words.first = lists ? 5 : 4;
  } else if (mode == kModeBrinvex) {
    words.first = 3;
  }
  // A line that ends at or before the first word gives count 0.
  if (words.first > 0 && argc > words.first) words.count = argc - words.first;
  return words;
}

ModeChoice ChooseProgramMode(int argc, const char* const* argv) {
  const int n = argc - 1;
  ModeChoice choice = {kModeUsage, 0, 0};
  // No argument at all opens the window with an empty workspace.
  if (n <= 0) {
    choice.mode = kModeGui;
    return choice;
  }
  const char* word = argv[1];
  // With one argument, only "test" (in any case) or a word holding ".nvm" names a mode; "sfm",
  // "brinvex" or "listen" alone fall to usage.
  if (n == 1) {
    if (strcasecmp(word, "test") == 0) choice.mode = kModeTest;
    else if (strstr(word, ".nvm")) choice.mode = kModeGuiModel;
    return choice;
  }
  // The port is read for any word beginning with "listen", so "listen+log" works too; listening is
  // only chosen after the sfm, brinvex and test words are ruled out.
  if (strncmp(word, "listen", 6) == 0) choice.port = ReadPort(argv[2]);
  if (strncmp(word, "sfm", 3) == 0) {
    choice.mode = kModeSfm;
  } else if (strncmp(word, "brinvex", 7) == 0) {
    choice.mode = kModeBrinvex;
  } else if (strcasecmp(word, "test") == 0) {
    choice.mode = kModeTest;
  } else if (choice.port > 0 && choice.port <= kMaxPort) {
    choice.mode = kModeGuiListen;
    choice.log = strstr(word, "+log") != nullptr;
  } else if (strstr(word, ".nvm")) {
    choice.mode = kModeGuiModel;
  }
  return choice;
}

int RunProgram(int argc, char** argv) {
  // The sfm, brinvex and test runners return the task's exit status; every window mode goes to
  // RunWindowMode with the whole choice.
  const ModeChoice choice = ChooseProgramMode(argc, argv);
  switch (choice.mode) {
    case kModeSfm: return RunSfmMode(argc, argv);
    case kModeBrinvex: return RunBrinvexMode(argc, argv);
    case kModeTest: return RunTestMode();
    case kModeUsage: return RunUsage(argc, argv);
    default: return RunWindowMode(argc, argv, choice);
  }
}
