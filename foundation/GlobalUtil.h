#ifndef KORV_FOUNDATION_GLOBALUTIL_H_
#define KORV_FOUNDATION_GLOBALUTIL_H_

#include <string>
#include <vector>

class BitmapRGBI;
class Brinvex;
class FeatureData;
template <class T>
class Points;

// Static services of the whole process: start-up, path buffers and file
// lists, process services, and feature detection. Defined in several source
// files, one per responsibility.
class GlobalUtil {
 public:
  // ---- Start-up, path buffers, file names and file lists (GlobalUtilPaths.cpp)

  // Start-up, once, first, on the main thread: program folder, start folder,
  // PATH, the outside SIFT program and the "C" numeric locale. Never changes
  // the working directory.
  static void InitGlobalUtil();

  // Path buffers. Every char* output below holds at least 4096 characters;
  // results that would not fit are refused rather than cut.
  enum { kPathMax = 4096 };
  static char szWorkPath[kPathMax];   // program folder, absolute, ends in '/'
  static char szStartPath[kPathMax];  // working directory at start
  static char szPhotoPath[kPathMax];  // input of the batch command
  static char szOutPath[kPathMax];    // output of the batch command
  static char szTempPath[kPathMax];   // user-data path or shared scratch text
  static char szArgument[kPathMax];   // argument text of the current command
  static char szSiftBin[kPathMax];    // outside SIFT program, empty when absent
  static char szPhotoExt[5];          // photo extension listed in a folder
  static int gLocalDisplay;           // 1: local X display (never cleared)

  // Splitting and joining. "sep" is the last '\', else the last '/'.
  static void GetFolderPath(char* path);
  static const char* GetFileName(const char* path);
  static const char* GetFileEXT(const char* path);
  static const char* GetFileEXT(const char* path, int n);
  static void GetFileTitle(const char* path, char* title);
  static const char* GetFileTitleEXT(const char* path, char* title, char* ext);
  static void GetFilePathTitleExt(const char* path, char* folder, char* title, char* ext);
  static void BreakFileTitleExt(char* path, char*& title, char*& ext);
  static void MakeFileName(char* out, const char* folder, const char* title, const char* ext);
  static const char* ReplaceEXT(char* path, const char* ext);
  static const char* ReplaceEXT(const char* src, char* out, const char* ext);
  static void ConvertFilePath(char* path);
  static void RemoveExtraWhiteSpace(char* text);
  static void RemoveExtraWhiteSpace(std::string& text);
  static int CommandLineToArgv(char* text, char** argv, int max);

  // File system. None of these changes the working directory.
  // Absolute form of the path in place; a path that does not exist yet gets
  // its folder resolved. 1 when the path exists.
  static int GetFullFilePath(char* path);
  // Absolute form of a name to write: its folder resolved and its last name
  // kept as given, so that a link keeps its own name (and extension).
  static void GetAbsoluteName(char* path);
  // Size plus one, or 0 when missing or smaller than min_size.
  static int GetFileExistence(const char* path, int min_size = 0);
  // Why a file the user named cannot be read as a file: empty when it opens
  // for reading and is no folder (nor empty, with empty_counts); otherwise
  // the reason, for a message after the name: "it is a folder", "it is
  // empty" or the system's word. Never blocks on a pipe.
  static std::string WhyUnreadable(const char* path, bool empty_counts = true);
  // The system's word for an error number; safe on any thread.
  static std::string ErrorText(int error);
  static int CreateFolder(const char* path);
  // Resolves a path against the program folder into out, unquoted (outside
  // programs take it as one argument). As GetFileExistence.
  static int LocateSystemFile(const char* path, char* out, int unused = 0);
  static int ChangePhotoPath(const char* path);
  // Target relative to the folder of base, both written in the same form.
  static void GetRelativePath(const char* base, const char* target, char* out);
  // "file://" and the absolute path, every byte that is not plain in a URL
  // escaped, so that blanks and '#' in folder names survive.
  static std::string GetFileUrl(const char* path);

  // Lists. Entries are appended, never cleared.
  static void GetFileList(const char* folder, const char* ext, std::vector<std::string>& list);
  static void GetPhotoList(char* path, std::vector<std::string>& list);
  static void LoadStringList(const char* path, std::vector<std::string>& list, const char* key = nullptr);
  // Written beside the target and renamed over it. 1 on success.
  static int SaveStringList(const char* path, const std::vector<std::string>& list);
  // Replaces a whole file the same way; the old file survives any failure.
  static int WriteWholeFile(const char* path, const char* data, size_t size);
  // Whether WriteWholeFile could replace the file now, found without touching
  // it: a file is made beside it and removed. 1 when it could; otherwise the
  // same error as a failed write.
  static int CanWriteWholeFile(const char* path);
  // A name for a new file beside `target`, in its folder (so that a rename
  // over the target is atomic) and unique in the process. The target's own
  // name is shortened where it would make the name longer than a folder
  // entry may be, so every target whose own name is legal gets one.
  static std::string TempNameBeside(const char* target);
  // Removes the files that names from TempNameBeside gave in this process
  // and that are still there: for ways out that skip the writers' own
  // clean-up (the third Ctrl+C, a fault). Only system calls: safe in a
  // signal handler.
  static void RemoveOwnTemporaries();
  // Before a file made beside `target` (created with 0666, so the umask
  // decides as for any new file) is renamed over it: a replaced target's
  // permissions go to the new file, so others who could read it still can.
  static void KeepReplacedMode(const char* target, const char* temp);
  // Renames a file made beside `target` over it: 0, or the error
  // (ErrorText gives its text). A target that is there but no regular file
  // (a device such as /dev/full, a pipe) is never replaced: the rename would
  // put a plain file in its place.
  static int RenameOver(const char* temp, const char* target);
  static constexpr int kNotRegularFile = -1;
  // A link that another user made in a sticky folder that anyone may write
  // in (a shared /tmp): the kernel's protected-symlinks rule does not follow
  // it, and neither do the writers, which resolve links by hand. Its
  // ErrorText names the link, on the thread that was refused.
  static constexpr int kLinkNotFollowed = -2;

  // ---- end of paths

  // ---- Process services: mutexes, scratch buffers, outside programs (GlobalUtilProcess.cpp)

  // Named mutexes, scratch buffers, _clock and FaultHandler are free
  // functions of foundation/ProcessServices.h.

  // The CPUs this process may use (UsableCpuCount, foundation/UsableCpus.h).
  static long GetNumberofComputeCores();
  // Total physical memory in MB.
  static long GetAvailableMemoryMB();
  static void CheckDisplayDevice();

  // Redirections of an outside program, made by the spawn helper itself.
  struct SpawnIO {
    SpawnIO()
        : input_path(nullptr), output_path(nullptr), merge_stderr(0), work_dir(nullptr), end_signal(nullptr),
          ends_with_us(0), stops_on_break(0) {}
    const char* input_path;   // standard input read from this file
    const char* output_path;  // standard output written (truncated) to this file
    int merge_stderr;         // standard error goes where standard output goes
    const char* work_dir;     // the program starts in this folder
    int* end_signal;          // when set: receives the signal that ended the program, 0 when none did
    int ends_with_us;         // the program gets SIGTERM should this process end first, however it ends
    int stops_on_break;       // the user break ends the program and all it started; the run then counts as failed
  };
  // With stops_on_break the program runs below a keeper, a process of ours
  // that stays in this process's group: on a terminal the program is of our
  // job as any child (its output and questions reach the terminal where
  // ours do, Ctrl+Z stops it with us, fg resumes both). The wait checks the
  // break every 20 ms; a program stopped alone holds it only until a break.
  // Runs argv[0] (looked up on PATH) with the argument vector, never through
  // a shell, and waits for it. Returns its exit status, or -1 when it could
  // not start, did not exit normally, or was ended by the user break.
  static int SpawnProgram(const std::vector<std::string>& argv, const SpawnIO& io = SpawnIO());
  // 1 when the program exited with status 0 or 1, else 0. Reports nothing.
  // The program (a tool writing into our folders) and all it started never
  // outlive this process: they end with it, and with the user break
  // (stops_on_break), which is then 0 whatever the program returned. What
  // it leaves running when it ends by itself goes on.
  static int ExecuteSystemCommand(const std::vector<std::string>& argv, const SpawnIO& io = SpawnIO());
  // Opens a path in the text editor, a web or file:// link with xdg-open, "locate "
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
  static void SetBitmapToClipboard(BitmapRGBI& image);
  static void (*__SetClipboardHook)(BitmapRGBI& image);

  // ---- end of process services

  // ---- Fallback image reader through DevIL (DevilLoader.cpp)

  // Reads any format DevIL reads into a 24-bit RGB bitmap; 1 loaded, 0
  // failed. DevIL is opened on first use and looked for again after a failed
  // attempt. Calls are serialised: DevIL binds one image at a time.
  static int DevilLoadImage(BitmapRGBI* bitmap, const char* path);

  // ---- end of DevIL reader

  // ---- Feature detection and the detector library (matching/)

  // Detector library switches (BrinvexBinding.cpp). Callers must not switch
  // while a detection or matching call is running.
  // -2 releases the detector; -1 remote; 0 outside program; 1 GPU; 2 CUDA;
  // 3 GPU with the customised words (params, or param_use_brinvex_customize).
  static void SetModeBrinvex(int new_mode, const char* params);
  // Copies the parameter string (room for 256) when out is not null.
  static int GetModeBrinvex(char* out);
  // -1 toggles, other negatives query, 0 or more sets; returns the value.
  static int SetMemoryCapModeBrinvex(int value);
  // Extra option words of the batch modes; they hold over every later switch.
  static void ChangeParamBrinvex(int count, char** words);
  static void SetMaxDimensionBrinvex(int n);
  static void SetSiftMatchFmax(int n);
  static void AllocateSiftPyramid(int width, int height);

  // Feature detection (GlobalUtilSift.cpp, GlobalUtilSiftLibrary.cpp). The
  // images are 8-bit gray, top row first. Results are 1 on success and 0 on
  // failure unless stated. Calls into the detector are serialised, so any
  // thread may detect; the outside route uses per-photo files.
  // The one entry: the GPU detector when one can be had, else the outside
  // program. Always sets the store's changed flag.
  static int ExtractSIFT(Points<unsigned char>& image, FeatureData& features, const char* photo_path);
  // feature_path null or empty: no file is written.
  static int ExtractSIFTonGPU(Points<unsigned char>& image, FeatureData& features, char* feature_path);
  static int ExtractSIFTonGPU(FeatureData& features, char* feature_path);
  static int ReadbackSIFTonGPU(Brinvex* detector, FeatureData& features, char* feature_path);
  // The readback without a store: count x 5 locations {x, y, 0, scale,
  // -orientation} and count x 128 descriptor bytes. 0 when nothing was found.
  static int ReadbackSIFTonGPU(Brinvex* detector, Points<float>& locations,
                               Points<unsigned char>& descriptors);
  // Descriptors of `count` rectangles {x, y, width, height} in the regions'
  // location rows, into their descriptor rows.
  static int DescribeRECTonGPU(Points<unsigned char>& image, FeatureData& regions, int count);
  // Tiled detection of images too large for the detector.
  static int ExtractHugeSIFT(Points<unsigned char>& image, FeatureData& features, const char* photo_path);
  // Descriptors of given SIFT keypoints (first count location rows).
  static int DescribeSIFTonGPU(Points<unsigned char>& image, FeatureData& features, int count);
  static int DescribeSIFTonGPU(FeatureData& features, Points<float>& descriptors, int count);
  static int DescribeSIFTonGPU(FeatureData& features, int count);
  static int DescribeRECTonGPU(Points<unsigned char>& image, FeatureData& regions, Points<float>& descriptors,
                               int count);
  // 1 when the outside program exists in the program folder; sets szSiftBin.
  static int FindBinaryForSIFT();
  // Outside program for a photo; returns the error code (0 = success) and
  // the text result's path (room for kPathMax).
  static int ExtractSIFT_ForImageFile(Points<unsigned char>& image, const char* photo_path, char* result_path);
  static int ExtractSIFT_UsingTemp(Points<unsigned char>& image, const char* result_path);
  // Prints the last outside-program error and resets it.
  static void ReportSiftErrorCode();
  // Binary PGM of the image.
  static int SaveMatrixToPGMB(Points<unsigned char>& image, const char* path);
  // Creates the file empty, or empties it.
  static int TouchFile(const char* path);

  // ---- end of feature detection

  // ---- Descriptor matching on the feature library (GlobalUtilMatch.cpp)

  // Matches m descriptors of set1 with n of set2 (128 bytes each, back to
  // back) on the library's matcher of worker 0; out has room for min(m, n)
  // pairs. Returns the pairs written; 0 when GPU matching is off or has just
  // been switched off, and the caller then matches on the CPU.
  static int MatchSIFTonGPU(int m, int n, unsigned char* set1, unsigned char* set2, int (*out)[2],
                            float max_distance, float max_ratio);
  // The same on the second matcher of worker 1. Waits (polling every half
  // second, for at most a minute or until a user break) for worker 0's
  // matcher check.
  static int MatchSIFTonGPU2(int m, int n, unsigned char* set1, unsigned char* set2, int (*out)[2],
                             float max_distance, float max_ratio);
  // Guided matching; locations address each photo's first x, with `gap`
  // floats after each (x, y). out has room for `max` pairs.
  static int MatchSIFTonGPU_G(int m, int n, unsigned char* set1, unsigned char* set2,
                              float* locations1, float* locations2, int gap, double (*H)[3],
                              float h_distance, float (*F)[3], float f_distance,
                              float max_distance, float max_ratio, int max, int (*out)[2]);
  // method -2 releases the GPU matcher, -3 the second one; 0 CPU only;
  // 1 OpenGL; 2 or more CUDA. toggle with the current method switches to
  // the CPU. mutual_best >= 0 sets param_siftmatch_mbm.
  static void ChangeSiftMatchMethod(int method, int toggle, int mutual_best);
  // Timing exercise of the CPU product kernel: two sets of 8192 constant
  // descriptors multiplied 100 times on one thread into a 256 MB product
  // matrix. Returns the seconds taken, or -1 when the matrix cannot be had.
  static double TestSpeed();

  // ---- end of descriptor matching
};

#endif  // KORV_FOUNDATION_GLOBALUTIL_H_
