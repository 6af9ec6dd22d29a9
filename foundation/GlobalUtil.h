#ifndef KORV_FOUNDATION_GLOBALUTIL_H_
#define KORV_FOUNDATION_GLOBALUTIL_H_

#include <string>
#include <vector>

// Static services of the whole process: start-up, path buffers and file
// lists, process services, and feature detection. Defined in several source
// files, one per responsibility.
class GlobalUtil {
 public:
  // ---- Start-up, path buffers, file names and file lists (GlobalUtilPaths.cpp)

  // ---- end of paths

  // ---- Process services: mutexes, scratch buffers, outside programs (GlobalUtilProcess.cpp)

  // Named mutexes, scratch buffers, _clock and FaultHandler are free
  // functions of foundation/ProcessServices.h.

  static long GetNumberofComputeCores();
  // Total physical memory in MB.
  static long GetAvailableMemoryMB();
  static void CheckDisplayDevice();

  // Redirections of an outside program, made by the spawn helper itself.
  struct SpawnIO {
    SpawnIO() : input_path(nullptr), output_path(nullptr), merge_stderr(0), work_dir(nullptr) {}
    const char* input_path;   // standard input read from this file
    const char* output_path;  // standard output written (truncated) to this file
    int merge_stderr;         // standard error goes where standard output goes
    const char* work_dir;     // the program starts in this folder
  };
  // Runs argv[0] (looked up on PATH) with the argument vector, never through
  // a shell, and waits for it. Returns its exit status, or -1 when it could
  // not start or did not exit normally.
  static int SpawnProgram(const std::vector<std::string>& argv, const SpawnIO& io = SpawnIO());
  // 1 when the program exited with status 0 or 1, else 0. Reports nothing.
  static int ExecuteSystemCommand(const std::vector<std::string>& argv, const SpawnIO& io = SpawnIO());
  // Opens a path in the text editor, a web link with xdg-open, "locate "
  // plus a folder in the file manager, on a thread of its own; returns 0
  // when that thread started. A text beginning with "gedit", "xdg-open" or
  // "nautilus" is a complete command run on the calling thread: its result
  // is the program's exit status.
  static int GlobalLaunchFile(const char* text);
  // The argument vector GlobalLaunchFile runs for a text.
  static std::vector<std::string> GetLaunchCommand(const char* text);

  // Jet colour of a value clamped to [0, 1].
  static void GetJetColor(float value, float rgb[3]);
  // A jet table of m RGB rows, new[]-allocated and owned by the caller.
  static float* GetJetColorMap(int m);
  static void HSVtoRGB(const float hsv[3], float rgb[3]);
  // Prints a 128-byte descriptor as 8 lines of 16 values.
  static void GlobalPrintUC128(const unsigned char* values);
  // Puts the bitmap on the clipboard through the window's hook (null in
  // batch runs, then nothing happens). GUI thread only.
  static void SetBitmapToClipboard(class BitmapRGBI& image);
  static void (*__SetClipboardHook)(BitmapRGBI& image);

  // ---- end of process services

  // ---- Fallback image reader through DevIL (DevilLoader.cpp)

  // ---- end of DevIL reader

  // ---- Feature detection and the detector library (matching/)

  // ---- end of feature detection
};

#endif  // KORV_FOUNDATION_GLOBALUTIL_H_
