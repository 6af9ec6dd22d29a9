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

  // ---- end of process services

  // ---- Fallback image reader through DevIL (DevilLoader.cpp)

  // ---- end of DevIL reader

  // ---- Feature detection and the detector library (matching/)

  // ---- end of feature detection
};

#endif  // KORV_FOUNDATION_GLOBALUTIL_H_
