#ifndef KORV_GUI_PROGRAMENTRY_H_
#define KORV_GUI_PROGRAMENTRY_H_

// The program's modes, chosen from the command line.
enum ProgramMode {
  kModeGui,         // no argument: the window with an empty workspace
  kModeGuiModel,    // the window with the model file argv[1]
  kModeGuiListen,   // the window listening on a port for commands
  kModeSfm,         // batch reconstruction, command 33056
  kModeBrinvex,     // batch feature detection for an image list, 33997
  kModeTest,        // the test task, 33013
  kModeUsage,       // anything else: the usage text
};

struct ModeChoice {
  ProgramMode mode;
  int port;  // read from argv[2] after "listen..." (listens only from 1 to 65535); 0 otherwise
  int log;   // listening mode: 1 when the mode word holds "+log" (log lines go to the client)
};

// The mode for an argument vector (argc counts the program name).
ModeChoice ChooseProgramMode(int argc, const char* const* argv);

// The option words of a batch command line meant for the feature library:
// argv[first] and the `count` words after it (count 0: none). sfm hands on
// the words after the user-data path (after the output with neither "+import"
// nor "+pairs", so the user-data word is also the first library word);
// brinvex the words after the image list.
struct WordRange {
  int first;
  int count;
};
WordRange DetectorWords(int argc, const char* const* argv);

// The usage text, 59 lines, each ending in "\n".
const char* UsageText();

// Everything main does after start-up, for the chosen mode; returns the
// process exit status: 0 when the job succeeded, 1 when it failed, 130 when
// the user broke it off, 2 for a command line that names no mode.
int RunProgram(int argc, char** argv);

// The window modes, filled by the window library (InstallWindowModes);
// null in programs built without the window, which then say so. Returns
// the exit status: 0 after the last window closed, 1 when no window could
// be opened (no display, or no OpenGL context on it).
extern int (*__RunWindowMode)(int argc, char** argv, const ModeChoice& choice);
void InstallWindowModes();

// The exit status for a TaskOutcome.
int ExitStatusOfTask(int outcome);

#endif  // KORV_GUI_PROGRAMENTRY_H_
