#ifndef KORV_FOUNDATION_GLOBALUTIL_H_
#define KORV_FOUNDATION_GLOBALUTIL_H_

#include <string>
#include <vector>

class BitmapRGBI;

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

  // Reads any format DevIL reads into a 24-bit RGB bitmap; 1 loaded, 0
  // failed. DevIL is opened on first use and looked for again after a failed
  // attempt. Calls are serialised: DevIL binds one image at a time.
  static int DevilLoadImage(BitmapRGBI* bitmap, const char* path);

  // ---- end of DevIL reader

  // ---- Feature detection and the detector library (matching/)

  // ---- end of feature detection
};

#endif  // KORV_FOUNDATION_GLOBALUTIL_H_
