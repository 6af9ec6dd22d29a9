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
  // Size plus one, or 0 when missing or smaller than min_size.
  static int GetFileExistence(const char* path, int min_size = 0);
  static int CreateFolder(const char* path);
  // Resolves a path against the program folder into out, unquoted (outside
  // programs take it as one argument). As GetFileExistence.
  static int LocateSystemFile(const char* path, char* out, int unused = 0);
  static int ChangePhotoPath(const char* path);
  // Target relative to the folder of base, both written in the same form.
  static void GetRelativePath(const char* base, const char* target, char* out);

  // Lists. Entries are appended, never cleared.
  static void GetFileList(const char* folder, const char* ext, std::vector<std::string>& list);
  static void GetPhotoList(char* path, std::vector<std::string>& list);
  static void LoadStringList(const char* path, std::vector<std::string>& list, const char* key = nullptr);
  // Written beside the target and renamed over it. 1 on success.
  static int SaveStringList(const char* path, const std::vector<std::string>& list);
  // Replaces a whole file the same way; the old file survives any failure.
  static int WriteWholeFile(const char* path, const char* data, size_t size);

  // ---- end of paths

  // ---- Process services: mutexes, scratch buffers, outside programs (GlobalUtilProcess.cpp)

  // ---- end of process services

  // ---- Fallback image reader through DevIL (DevilLoader.cpp)

  // ---- end of DevIL reader

  // ---- Feature detection and the detector library (matching/)

  // ---- end of feature detection
};

#endif  // KORV_FOUNDATION_GLOBALUTIL_H_
