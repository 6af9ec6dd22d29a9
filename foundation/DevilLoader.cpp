// DevIL is optional at run time, so it is opened with dlopen and its few
// entry points are declared here by their documented C signatures.
#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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
const unsigned kIlBmp = 0x0420;

// The entry points BindDevil fills from the opened library. ready turns true only after every
// required symbol resolved and ilInit ran, and a failed bind puts the whole struct back to its
// defaults.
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
  // Optional: reasons for a failure, and BMP files read from memory.
  unsigned (*ilGetError)() = nullptr;
  unsigned char (*ilLoadL)(unsigned, const void*, unsigned) = nullptr;
};

// One binding and one lock shared by every caller. DevilLoadImage holds the lock from binding
// through deleting its image, because the calls after ilBindImage act on DevIL's single bound
// image.
DevilBinding devil;
std::mutex devil_mutex;

// Tries the loader's own search path first, then the work folder. The folder and the name are
// joined with no separator added, so szWorkPath must already end in one.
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

// Stores the dlsym result cast to the pointer's own type; false when the library has no such
// symbol, leaving the pointer null.
template <class F>
bool Resolve(F& function, const char* name) {
  function = reinterpret_cast<F>(dlsym(devil.handle, name));
  return function != nullptr;
}

// Runs under devil_mutex. After one success every later call returns at once. After a failure
// nothing is kept, so the next call tries to open and bind the library again and sets its failure
// text anew.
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
  // The two optional entries may stay null; every use of them checks first.
  Resolve(devil.ilGetError, "ilGetError");
  Resolve(devil.ilLoadL, "ilLoadL");
  devil.ilInit();
  // With the origin set to upper left, DevIL hands out pixel rows from the top of the image down,
  // whatever row order the file itself stores.
  devil.ilEnable(kIlOriginSet);
  devil.ilOriginFunc(kIlOriginUpperLeft);
  devil.ready = true;
  return true;
}

// Byte p[bytes - 1] is the most significant. The bytes 28 00 00 00 give 0x28, which is 40.
unsigned LittleEndian(const unsigned char* p, int bytes) {
  unsigned value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

void PutLittleEndian(unsigned char* p, unsigned value) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(value >> (8 * i));
}

// DevIL 1.7 reads only BMP files with the 40-byte info header, while most
// current tools write the longer V4 and V5 headers, which begin with the
// same 40 bytes. Returns the file with its header cut back to those 40 bytes
// (and the three colour masks after them for BI_BITFIELDS, where the short
// form keeps them); empty when the file needs no change or is no such BMP.
std::vector<unsigned char> BmpWithShortHeader(const char* path) {
  std::vector<unsigned char> out;
  const char* dot = strrchr(path, '.');
  if (dot == nullptr || strcasecmp(dot, ".bmp") != 0) return out;
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return out;
  struct stat info;
  // The 14-byte file header plus the info header up to and including its compression field at
  // bytes 30 to 33.
  unsigned char head[34];
  const bool candidate = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode) &&
                         info.st_size <= BitmapRGBI::kMaxRasterBytes &&
                         fread(head, 1, sizeof(head), file) == sizeof(head) && head[0] == 'B' && head[1] == 'M';
  const unsigned header = candidate ? LittleEndian(head + 14, 4) : 0;
  const unsigned compression = candidate ? LittleEndian(head + 30, 4) : 0;
  const unsigned masks = compression == 3 ? 12 : 0;  // BI_BITFIELDS
  const unsigned size = candidate ? (unsigned)info.st_size : 0;
  // Left alone are headers of 40 bytes or fewer (nothing to cut), BI_BITFIELDS headers too short
  // to hold the masks, and headers that run past the end of the file.
  if (header <= 40 || header < 40 + masks || 14ull + header > size) {
    fclose(file);
    return out;
  }
  std::vector<unsigned char> bytes(size);
  rewind(file);
  const bool read = fread(bytes.data(), 1, size, file) == size;
  fclose(file);
  const unsigned offset = LittleEndian(bytes.data() + 10, 4);
  // The pixel data must start after the long header and inside the file. Whatever lies between the
  // header's end and the offset, such as a palette, is kept.
  if (!read || offset < 14 + header || offset > size) return out;
  // For a 124-byte V5 header with BI_BITFIELDS: cut = 124 - 40 - 12 = 72, so a pixel offset of 138
  // becomes 66, and the header field is set to 40.
  const unsigned cut = header - 40 - masks;
  out.assign(bytes.begin(), bytes.begin() + 14 + 40 + masks);
  out.insert(out.end(), bytes.begin() + 14 + header, bytes.end());
  // The file-size field at byte 2 and the pixel offset at byte 10 must match the shortened bytes,
  // or DevIL would seek to the old positions.
  PutLittleEndian(out.data() + 2, (unsigned)out.size());
  PutLittleEndian(out.data() + 10, offset - cut);
  PutLittleEndian(out.data() + 14, 40);
  return out;
}

// DevIL's error codes (il.h) in words.
std::string DevilErrorText(unsigned code) {
  // Code 0 also stands for an ilGetError that could not be resolved, since the caller passes 0
  // then.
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
  // Unknown codes are shown in hex.
  char text[32];
  snprintf(text, sizeof(text), "error 0x%x", code);
  return text;
}

}  // namespace

// 1 when bitmap holds the image as 24-bit RGB; 0 with a read-failure text set for every other
// outcome.
int GlobalUtil::DevilLoadImage(BitmapRGBI* bitmap, const char* path) {
  if (bitmap == nullptr || path == nullptr) return 0;
  std::lock_guard<std::mutex> lock(devil_mutex);
  if (!BindDevil()) return 0;
  // DevIL keeps a stack of errors: start from an empty one.
  if (devil.ilGetError)
    while (devil.ilGetError() != 0) {
    }
  // The image made here is deleted on every return path below.
  unsigned image = 0;
  devil.ilGenImages(1, &image);
  devil.ilBindImage(image);
  // The shortened copy can only be handed over through ilLoadL, so without that entry DevIL always
  // opens the file itself.
  const std::vector<unsigned char> bmp = devil.ilLoadL ? BmpWithShortHeader(path) : std::vector<unsigned char>();
  const bool loaded = bmp.empty() ? devil.ilLoadImage(path) : devil.ilLoadL(kIlBmp, bmp.data(), (unsigned)bmp.size());
  if (!loaded) {
    struct stat info;
    // An empty regular file is named as such rather than by DevIL's code for it.
    if (stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) {
      BitmapRGBI::SetReadFailure("empty file");
    } else {
      // The error stack was emptied before loading, so the code read here belongs to this failed
      // load.
      const unsigned code = devil.ilGetError ? devil.ilGetError() : 0;
      BitmapRGBI::SetReadFailure("DevIL cannot read it: %s", DevilErrorText(code).c_str());
    }
    devil.ilDeleteImages(1, &image);
    return 0;
  }
  int result = 0;
  // After the conversion the data holds 3 bytes per pixel, which is what the size limit and the
  // 24-bit matrix count on.
  if (devil.ilConvertImage(kIlRgb, kIlUnsignedByte)) {
    int width = devil.ilGetInteger(kIlImageWidth);
    int height = devil.ilGetInteger(kIlImageHeight);
    const unsigned char* data = devil.ilGetData();
    // The product is taken in 64 bits: 40000 x 40000 x 3 is 4.8e9, which an int would wrap.
    if (width > 0 && height > 0 && data &&
        (long long)width * height * 3 <= BitmapRGBI::kMaxRasterBytes) {
      bitmap->SetPixelMatrix(width, height, 24, data);
      // SetPixelMatrix counts as a success only when it left pixels of exactly the asked size.
      result = bitmap->pixels != nullptr && bitmap->width == width && bitmap->height == height;
    }
    if (!result) BitmapRGBI::SetReadFailure("image too large (%d x %d)", width, height);
  } else {
    BitmapRGBI::SetReadFailure("DevIL cannot convert it to RGB");
  }
  devil.ilDeleteImages(1, &image);
  return result;
}
