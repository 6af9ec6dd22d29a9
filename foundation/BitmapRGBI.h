#ifndef KORV_FOUNDATION_BITMAPRGBI_H_
#define KORV_FOUNDATION_BITMAPRGBI_H_

#include <cstdio>
#include <string>

// An 8-bit grey or 24-bit RGB raster, top row first, rows without padding,
// with its PGM, PPM and JPEG readers and writers.
//
// States: empty (no size, no pixels), size only (bits 0 after a header-only
// JPEG read) and loaded. Readers resize the bitmap before they know whether
// the rest of the file is good, so a failed read may leave a size with
// undefined pixels. No lock: the owner guards the bitmap. Decoding on several
// threads at once is fine, each bitmap on its own thread.
//
// No virtual operations: it is a plain base of the photo record.
class BitmapRGBI {
 public:
  int bits;  // 24 RGB, 8 grey, 0 size without pixels
  int height;
  int width;
  unsigned char* pixels;  // new[], owned
  int changed;  // set on every (re)allocation; cleared by whoever keeps a derived copy

  // Reader for every format other than jpg, ppm and pgm; null until start-up
  // points it at the DevIL loader.
  static int (*ExternalImageLoadFunc)(BitmapRGBI* bitmap, const char* path);

  // Largest raster a reader or ResizeBitmap allocates, in bytes; sizes taken
  // from files must keep every byte count representable as an int.
  static const long long kMaxRasterBytes = 0x7fffffffLL;

  BitmapRGBI();
  ~BitmapRGBI();
  BitmapRGBI(const BitmapRGBI&) = delete;
  BitmapRGBI& operator=(const BitmapRGBI&) = delete;

  void ReleasePixelData();
  // Keeps an existing raster of the same shape. Contents are not initialised.
  // Returns 1 when the shape is stored (with pixels when all three values are
  // at least 1), 0 when the raster would be too large or allocation failed
  // (pixels stay null).
  int ResizeBitmap(int width, int height, int bits);
  // Takes over the other's raster; the receiver must hold none.
  void ReplaceBitmapRGBI(const BitmapRGBI& other);
  void SetPixelMatrix(int width, int height, int bits, const unsigned char* source);
  // Adopts buffer (from new[]) as the raster.
  void SetFullBitmap(int width, int height, int bits, unsigned char* buffer);

  int SavePGMB(const char* path);
  int SavePPMB(const char* path);
  int OpenPGM(const char* path, int bits);
  int OpenPPM(const char* path, int bits);

  // bits 0 reads the header only. exif (4 doubles): focal length in pixels,
  // latitude, longitude, altitude. app1: the largest APP1 segment as new[]
  // bytes, its 2-byte big-endian length field (counting itself) first, null
  // when the file has none. memory_size > 0: path is the address of that many
  // bytes of JPEG data.
  int OpenJPEG(const char* path, int bits, double* exif = nullptr, unsigned char** app1 = nullptr,
               int memory_size = 0);
  // app1 as handed out by OpenJPEG: length field first, then the payload.
  int SaveJPEG(const char* path, int quality, const unsigned char* app1 = nullptr);

  int LoadImagePath(const char* path, int bits);

  // Why this thread's last read that gave 0 failed, in a few words ("empty
  // file", "Not a JPEG file: starts with 0x74 0x65"): readers and the hook
  // set it, callers name the file in their message.
  static const char* ReadFailure();
  static void SetReadFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // A decoder's warning about a file it still read goes to the log as a
  // "WARNING: " line naming the file. While a thread has set `keep`, its
  // warnings are appended to it instead, for a reader that runs ahead of its
  // photo's report; null prints again.
  static void KeepReadWarnings(std::string* keep);
  static void ReportReadWarning(const char* path, const char* text);

  // Bilinear colour at (x, y) with pixel centres at half-integers; 24-bit
  // rasters only. True when (x, y) lies inside the image.
  bool GetPixel(unsigned char* rgb, float x, float y) const;

  // The writers put a new file beside its target and rename it over the
  // target only when every byte was written, so a failure keeps the old file.
  static FILE* OpenTempBeside(const char* path, std::string& temp_path);
  static int FinishTempFile(FILE* file, const std::string& temp_path, const char* path, int ok);
};

// Grey value of an RGB pixel, in single precision and in exactly this order.
inline unsigned char BitmapGreyValue(unsigned char r, unsigned char g, unsigned char b) {
  return (unsigned char)(int)((b * 0.10454f + g * 0.60581f) + r * 0.28965f);
}

#endif  // KORV_FOUNDATION_BITMAPRGBI_H_
