// DevIL is optional at run time, so it is opened with dlopen and its few
// entry points are declared here by their documented C signatures.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "foundation/BitmapRGBI.h"
#include "foundation/GlobalUtil.h"

namespace {

// DevIL enumerants (il.h of DevIL 1.7).
const unsigned kIlOriginSet = 0x0600;
const unsigned kIlOriginUpperLeft = 0x0602;
const unsigned kIlRgb = 0x1907;
const unsigned kIlUnsignedByte = 0x1401;
const unsigned kIlImageWidth = 0x0DE4;
const unsigned kIlImageHeight = 0x0DE5;

struct DevilBinding {
  void* handle = nullptr;
  bool ready = false;
  void (*ilInit)() = nullptr;
  unsigned char (*ilOriginFunc)(unsigned) = nullptr;
  unsigned char (*ilEnable)(unsigned) = nullptr;
  void (*ilGenImages)(int, unsigned*) = nullptr;
  void (*ilBindImage)(unsigned) = nullptr;
  unsigned char (*ilLoadImage)(const char*) = nullptr;
  int (*ilGetInteger)(unsigned) = nullptr;
  void (*ilDeleteImages)(int, const unsigned*) = nullptr;
  unsigned char (*ilConvertImage)(unsigned, unsigned) = nullptr;
  unsigned char* (*ilGetData)() = nullptr;
  // Optional: the reason for a failure.
  unsigned (*ilGetError)() = nullptr;
};

DevilBinding devil;
std::mutex devil_mutex;

void* OpenDevil() {
  // Debian's runtime package ships only the versioned name.
  const char* names[] = {"libIL.so.1", "libIL.so"};
  for (const char* name : names)
    if (void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return handle;
  const std::string folder = GlobalUtil::szWorkPath;
  if (folder.empty()) return nullptr;
  for (const char* name : names)
    if (void* handle = dlopen((folder + name).c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
  return nullptr;
}

template <class F>
bool Resolve(F& function, const char* name) {
  function = reinterpret_cast<F>(dlsym(devil.handle, name));
  return function != nullptr;
}

bool BindDevil() {
  if (devil.ready) return true;
  devil.handle = OpenDevil();
  if (devil.handle == nullptr) {
    BitmapRGBI::SetReadFailure("the DevIL image library (libIL.so.1) is not installed");
    return false;
  }
  bool ok = Resolve(devil.ilInit, "ilInit") && Resolve(devil.ilOriginFunc, "ilOriginFunc") &&
            Resolve(devil.ilEnable, "ilEnable") && Resolve(devil.ilGenImages, "ilGenImages") &&
            Resolve(devil.ilBindImage, "ilBindImage") && Resolve(devil.ilLoadImage, "ilLoadImage") &&
            Resolve(devil.ilGetInteger, "ilGetInteger") && Resolve(devil.ilDeleteImages, "ilDeleteImages") &&
            Resolve(devil.ilConvertImage, "ilConvertImage") && Resolve(devil.ilGetData, "ilGetData");
  if (!ok) {
    BitmapRGBI::SetReadFailure("the DevIL image library lacks an entry point");
    dlclose(devil.handle);
    devil = DevilBinding();
    return false;
  }
  Resolve(devil.ilGetError, "ilGetError");
  devil.ilInit();
  devil.ilEnable(kIlOriginSet);
  devil.ilOriginFunc(kIlOriginUpperLeft);
  devil.ready = true;
  return true;
}

// DevIL's error codes (il.h) in words.
std::string DevilErrorText(unsigned code) {
  switch (code) {
    case 0: return "not readable";
    case 0x0502: return "out of memory";
    case 0x0503: return "format not supported";
    case 0x0505: return "invalid value in the file";
    case 0x0507: return "illegal value in the file";
    case 0x0508: return "invalid file header";
    case 0x050A: return "could not open the file";
    case 0x050B: return "unknown file extension";
    case 0x0511: return "bad dimensions";
    case 0x0512: return "truncated or unreadable file";
  }
  char text[32];
  snprintf(text, sizeof(text), "error 0x%x", code);
  return text;
}

}  // namespace

int GlobalUtil::DevilLoadImage(BitmapRGBI* bitmap, const char* path) {
  if (bitmap == nullptr || path == nullptr) return 0;
  std::lock_guard<std::mutex> lock(devil_mutex);
  if (!BindDevil()) return 0;
  // DevIL keeps a stack of errors: start from an empty one.
  if (devil.ilGetError)
    while (devil.ilGetError() != 0) {
    }
  unsigned image = 0;
  devil.ilGenImages(1, &image);
  devil.ilBindImage(image);
  if (!devil.ilLoadImage(path)) {
    struct stat info;
    if (stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) {
      BitmapRGBI::SetReadFailure("empty file");
    } else {
      const unsigned code = devil.ilGetError ? devil.ilGetError() : 0;
      BitmapRGBI::SetReadFailure("DevIL cannot read it: %s", DevilErrorText(code).c_str());
    }
    devil.ilDeleteImages(1, &image);
    return 0;
  }
  int result = 0;
  if (devil.ilConvertImage(kIlRgb, kIlUnsignedByte)) {
    int width = devil.ilGetInteger(kIlImageWidth);
    int height = devil.ilGetInteger(kIlImageHeight);
    const unsigned char* data = devil.ilGetData();
    if (width > 0 && height > 0 && data &&
        (long long)width * height * 3 <= BitmapRGBI::kMaxRasterBytes) {
      bitmap->SetPixelMatrix(width, height, 24, data);
      result = bitmap->pixels != nullptr && bitmap->width == width && bitmap->height == height;
    }
    if (!result) BitmapRGBI::SetReadFailure("image too large (%d x %d)", width, height);
  } else {
    BitmapRGBI::SetReadFailure("DevIL cannot convert it to RGB");
  }
  devil.ilDeleteImages(1, &image);
  return result;
}
