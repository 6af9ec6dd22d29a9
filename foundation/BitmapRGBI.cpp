/*
 * Manages an owned new[] raster and moves it between bitmaps, reads and writes binary and ASCII
 * PGM/PPM, picks a loader by file extension and samples colours bilinearly. Every writer first
 * creates an exclusive temporary file beside the target with OpenTempBeside and must end with
 * FinishTempFile, which renames it over the target only when all writes, the flush and the close
 * succeeded. Readers check the header and, for regular files, the remaining file size before
 * ResizeBitmap allocates, then fill the raster in place. Failure reasons and decoder warnings go
 * through thread-local state, so each thread sees only its own messages.
 */
#include "foundation/BitmapRGBI.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <new>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"

// Stays null until set elsewhere; while it is null, LoadImagePath reports that no reader exists
// for other extensions.
int (*BitmapRGBI::ExternalImageLoadFunc)(BitmapRGBI*, const char*) = nullptr;

namespace {

// An empty first byte makes ReadFailure fall back to a generic phrase, so a thread that never set
// a reason still gets a message.
thread_local char read_failure[256];
// Null sends warnings straight to the global log. The string is not owned, so the caller must
// reset this before the string goes away.
thread_local std::string* kept_warnings = nullptr;

}  // namespace

const char* BitmapRGBI::ReadFailure() { return read_failure[0] ? read_failure : "unreadable file"; }

void BitmapRGBI::SetReadFailure(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf truncates to the buffer and always terminates, so an overlong reason is cut to 255
  // characters.
  vsnprintf(read_failure, sizeof(read_failure), format, args);
  va_end(args);
}

void BitmapRGBI::KeepReadWarnings(std::string* keep) { kept_warnings = keep; }

void BitmapRGBI::ReportReadWarning(const char* path, const char* text) {
  char line[1024];
  // A longer path or text is cut to fit the 1024-byte line.
  snprintf(line, sizeof(line), "WARNING: %s: %s\r\n", path, text);
  if (kept_warnings) {
    kept_warnings->append(line);
  } else {
    GlobalTasks::GlobalPrintFormated("%s", line);
  }
}

// Starts with 24 bits, no size and no raster, so the object begins in the empty state.
BitmapRGBI::BitmapRGBI() : bits(24), height(0), width(0), pixels(nullptr), changed(0) {}

BitmapRGBI::~BitmapRGBI() { ReleasePixelData(); }

void BitmapRGBI::ReleasePixelData() {
  delete[] pixels;
  pixels = nullptr;
}

int BitmapRGBI::ResizeBitmap(int new_width, int new_height, int new_bits) {
  // Every call marks the bitmap changed, even when the existing raster is kept.
  changed = 1;
  // Same shape with a raster already present keeps the old bytes and allocates nothing.
  if (pixels && new_width == width && new_height == height && new_bits == bits) return 1;
  ReleasePixelData();
  width = new_width;
  height = new_height;
  bits = new_bits;
  // A zero or negative value stores the shape without pixels and still counts as success, which
  // lets a header-only read keep its size.
  if (new_width < 1 || new_height < 1 || new_bits < 1) return 1;
  // Bytes per pixel come from bits / 8 in 64-bit arithmetic; for example 4000 x 3000 at 24 bits is
  // 4000 * 3 * 3000 = 36,000,000 bytes. A depth below 8 gives 0 bytes and leaves pixels null.
  long long bytes = (long long)new_width * (new_bits / 8) * new_height;
  if (bytes <= 0) return 1;
  // The old raster is already freed here, so a refused size leaves the new shape with null pixels.
  if (bytes > kMaxRasterBytes) return 0;
  // nothrow turns an allocation failure into a 0 return instead of an exception.
  pixels = new (std::nothrow) unsigned char[(size_t)bytes];
  return pixels != nullptr;
}

// Transfers ownership by nulling the other's pointer through const_cast. The receiver's own raster
// is overwritten, not freed, so it must be empty first.
void BitmapRGBI::ReplaceBitmapRGBI(const BitmapRGBI& other) {
  bits = other.bits;
  width = other.width;
  height = other.height;
  pixels = other.pixels;
  changed = other.changed;
  const_cast<BitmapRGBI&>(other).pixels = nullptr;
}

void BitmapRGBI::SetPixelMatrix(int new_width, int new_height, int new_bits, const unsigned char* source) {
  // Zero sizes, depths other than 8 and 24, or a null source leave the bitmap untouched.
  if (new_width == 0 || new_height == 0 || (new_bits != 8 && new_bits != 24) || source == nullptr) return;
  if (!ResizeBitmap(new_width, new_height, new_bits) || pixels == nullptr) return;
  // source must hold width * height * bits / 8 packed bytes.
  memcpy(pixels, source, (size_t)new_width * new_height * (new_bits / 8));
}

void BitmapRGBI::SetFullBitmap(int new_width, int new_height, int new_bits, unsigned char* buffer) {
  if (new_width == 0 || new_height == 0 || (new_bits != 8 && new_bits != 24) || buffer == nullptr) return;
  // The old raster is freed, and from here the bitmap owns buffer and will delete[] it.
  ReleasePixelData();
  width = new_width;
  height = new_height;
  bits = new_bits;
  pixels = buffer;
}

FILE* BitmapRGBI::OpenTempBeside(const char* path, std::string& temp_path) {
  temp_path = GlobalUtil::TempNameBeside(path);
  // O_EXCL refuses a file that already has this name, so an existing temporary is never reused.
  // The umask reduces mode 0666.
  int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "wb");
  // If no stream can be built, the descriptor and the empty file are both removed, so null leaves
  // nothing behind.
  if (file == nullptr) {
    close(fd);
    unlink(temp_path.c_str());
  }
  return file;
}

int BitmapRGBI::FinishTempFile(FILE* file, const std::string& temp_path, const char* path, int ok) {
  // Buffered data can fail only at flush or close, so both count against ok even when every fwrite
  // succeeded.
  if (fflush(file) != 0 || ferror(file)) ok = 0;
  if (fclose(file) != 0) ok = 0;
  if (ok) GlobalUtil::KeepReplacedMode(path, temp_path.c_str());
  if (ok && GlobalUtil::RenameOver(temp_path.c_str(), path) != 0) ok = 0;
  // On any failure the temporary is unlinked and the old target stays as it was.
  if (!ok) unlink(temp_path.c_str());
  return ok;
}

// ---- PGM and PPM

namespace {

// Writes header and raster; the raster goes out a row at a time so that a
// converted copy never needs the whole picture.
int WritePNM(const BitmapRGBI& bitmap, const char* path, bool colour) {
  if (bitmap.pixels == nullptr) return 0;
  std::string temp_path;
  FILE* file = BitmapRGBI::OpenTempBeside(path, temp_path);
  if (file == nullptr) return 0;
  // The header ends with the maximum 255 followed by a single newline byte, so the binary raster
  // starts right after one whitespace byte.
  int ok = fprintf(file, colour ? "P6\r\n%d %d\r\n255" : "P5\r\n%d %d\r\n255", bitmap.width, bitmap.height) > 0;
  ok = ok && fputc('\n', file) != EOF;
  const int in_channels = bitmap.bits / 8;
  const int out_channels = colour ? 3 : 1;
  // For depths other than 8 and 24, only the header is written.
  if (ok && (bitmap.bits == 8 || bitmap.bits == 24)) {
    // One row buffer of width * 3 bytes serves both conversions: grey to colour needs 3 bytes per
    // pixel, colour to grey needs 1.
    unsigned char* row = new unsigned char[(size_t)bitmap.width * 3];
    for (int y = 0; ok && y < bitmap.height; ++y) {
      const unsigned char* src = bitmap.pixels + (size_t)y * bitmap.width * in_channels;
      const unsigned char* out = src;
      // When the depths match, the source row is written directly without a copy.
      if (in_channels != out_channels) {
        for (int x = 0; x < bitmap.width; ++x) {
          if (colour) {
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = src[x];
          } else {
            const unsigned char* p = src + 3 * x;
            row[x] = BitmapGreyValue(p[0], p[1], p[2]);
          }
        }
        out = row;
      }
      size_t count = (size_t)bitmap.width * out_channels;
      ok = fwrite(out, 1, count, file) == count;
    }
    delete[] row;
  }
  // FinishTempFile also closes the file, so every path after a successful open ends here.
  return BitmapRGBI::FinishTempFile(file, temp_path, path, ok);
}

// Closes the stream on each return from ReadPNM.
class ScopedFile {
 public:
  explicit ScopedFile(FILE* file) : file_(file) {}
  ~ScopedFile() {
    if (file_) fclose(file_);
  }
  FILE* get() const { return file_; }

 private:
  FILE* file_;
};

}  // namespace

int BitmapRGBI::SavePGMB(const char* path) { return WritePNM(*this, path, false); }

int BitmapRGBI::SavePPMB(const char* path) { return WritePNM(*this, path, true); }

namespace {

// Shared body of OpenPGM (P5, P2) and OpenPPM (P6, P3). The magic word is
// width-limited: the header comes from outside.
int ReadPNM(BitmapRGBI& bitmap, const char* path, int bits, bool colour) {
  const char* format = colour ? "PPM" : "PGM";
  ScopedFile holder(fopen(path, "rb"));
  FILE* file = holder.get();
  if (file == nullptr) {
    BitmapRGBI::SetReadFailure("%s", strerror(errno));
    return 0;
  }
  char magic[16];
  int width = 0, height = 0, max_value = 0;
  const char* binary = colour ? "P6" : "P5";
  const char* ascii = colour ? "P3" : "P2";
  // A header with fewer than four fields, or the other format's magic (for example P6 in OpenPGM),
  // is rejected.
  if (fscanf(file, "%15s %d %d %d", magic, &width, &height, &max_value) < 4 ||
      (strcmp(magic, binary) != 0 && strcmp(magic, ascii) != 0)) {
    BitmapRGBI::SetReadFailure("not a %s file", format);
    return 0;
  }
  const bool is_binary = strcmp(magic, binary) == 0;
  // Maximum values above 255 are rejected. A smaller maximum is accepted, and its samples are
  // stored unscaled.
  if (max_value > 255 || width <= 0 || height <= 0) {
    BitmapRGBI::SetReadFailure("unsupported %s header (%d x %d, maximum value %d)", format, width, height, max_value);
    return 0;
  }
  // Every later failure is a raster that ends early or does not fit.
  BitmapRGBI::SetReadFailure("truncated %s file", format);
  const size_t count = (size_t)width * height;
  // The header is judged before any allocation: a few bogus bytes must not
  // cost gigabytes, and a rejected header leaves the raster held as it was.
  // A binary raster needs its separator byte and every sample; an ASCII one
  // at least a separator and a digit per number.
  struct stat info;
  const long header_end = ftell(file);
  // Pipes and other non-regular files skip the size check and rely on the reads to fail.
  if (header_end >= 0 && fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode)) {
    const unsigned long long samples = (unsigned long long)count * (colour ? 3 : 1);
    // For example, a binary 100 x 50 PPM needs 100 * 50 * 3 + 1 = 15,001 bytes after the header,
    // and an ASCII PGM of that size needs at least 10,000.
    const unsigned long long needed = is_binary ? samples + 1 : samples * 2;
    if ((unsigned long long)(info.st_size - header_end) < needed) return 0;
  }
  // From here on, a failure leaves the bitmap resized with partly filled pixels.
  if (!bitmap.ResizeBitmap(width, height, bits) || bitmap.pixels == nullptr) {
    BitmapRGBI::SetReadFailure("image too large (%d x %d)", width, height);
    return 0;
  }
  unsigned char* out = bitmap.pixels;
  if (is_binary) {
    char space;
    // Consumes the single whitespace byte that fscanf left after the maximum value.
    if (fscanf(file, "%c", &space) != 1) return 0;
    if (!colour) {
      // A short file is damaged, not a picture with a black end.
      if (fread(out, 1, count, file) != count) return 0;
      if (bits == 24) {
        // Expands grey in place from the last pixel backwards, so each grey byte is read before
        // triples overwrite its slot; for example, byte 1 moves to bytes 3 to 5 while bytes 0 to 2
        // still wait for byte 0.
        for (size_t i = count; i-- > 0;) out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = out[i];
      }
    } else if (bits == 24) {
      if (fread(out, 1, count * 3, file) != count * 3) return 0;
    } else {
      unsigned char rgb[3];
      // Reads colour one triple at a time, so no full-colour buffer is needed for a grey result.
      for (size_t i = 0; i < count; ++i) {
        if (fread(rgb, 1, 3, file) != 3) return 0;
        out[i] = BitmapGreyValue(rgb[0], rgb[1], rgb[2]);
      }
    }
    return 1;
  }
  // ASCII samples are parsed as decimal ints and narrowed to unsigned char.
  for (size_t i = 0; i < count; ++i) {
    int v[3];
    if (!colour) {
      if (fscanf(file, "%d", v) != 1) return 0;
      if (bits == 24)
        out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = (unsigned char)v[0];
      else
        out[i] = (unsigned char)v[0];
    } else {
      if (fscanf(file, "%d %d %d", v, v + 1, v + 2) != 3) return 0;
      if (bits == 24) {
        out[3 * i] = (unsigned char)v[0];
        out[3 * i + 1] = (unsigned char)v[1];
        out[3 * i + 2] = (unsigned char)v[2];
      } else {
        out[i] = BitmapGreyValue((unsigned char)v[0], (unsigned char)v[1], (unsigned char)v[2]);
      }
    }
  }
  return 1;
}

}  // namespace

int BitmapRGBI::OpenPGM(const char* path, int new_bits) {
  // Only 8 and 24 are accepted, so the header-only depth 0 is not available here.
  if (new_bits != 8 && new_bits != 24) {
    SetReadFailure("unsupported bit depth %d", new_bits);
    return 0;
  }
  return ReadPNM(*this, path, new_bits, false);
}

int BitmapRGBI::OpenPPM(const char* path, int new_bits) {
  if (new_bits != 8 && new_bits != 24) {
    SetReadFailure("unsupported bit depth %d", new_bits);
    return 0;
  }
  return ReadPNM(*this, path, new_bits, true);
}

int BitmapRGBI::LoadImagePath(const char* path, int new_bits) {
  const char* dot = strrchr(path, '.');
  if (dot == nullptr) {
    SetReadFailure("no file extension");
    return 0;
  }
  const char* ext = dot + 1;
  // jpg matches in any letter case, ppm and pgm only in lower case. A depth of 0 or below picks
  // each format's native depth: 24 for PPM and 8 for PGM.
  if (strcasecmp(ext, "jpg") == 0) return OpenJPEG(path, new_bits);
  if (strcmp(ext, "ppm") == 0) return OpenPPM(path, new_bits <= 0 ? 24 : new_bits);
  if (strcmp(ext, "pgm") == 0) return OpenPGM(path, new_bits <= 0 ? 8 : new_bits);
  if (ExternalImageLoadFunc == nullptr) {
    SetReadFailure("no reader for .%s files", ext);
    return 0;
  }
  // Set beforehand, so a hook that fails without its own message still leaves a reason naming the
  // extension.
  SetReadFailure("unreadable .%s file", ext);
  return ExternalImageLoadFunc(this, path);
}

bool BitmapRGBI::GetPixel(unsigned char* rgb, float x, float y) const {
  // Pixel centres sit at half-integers, so the inside range runs from the first centre at 0.5 to
  // the last at width - 0.5.
  const float right = width - 0.5f, bottom = height - 0.5f;
  bool inside = x >= 0.5f && x <= right && y >= 0.5f && y <= bottom;
  // A point outside is clamped to the nearest edge centre and sampled there, and false is
  // returned.
  if (x < 0.5f) x = 0.5f;
  if (x > right) x = right;
  if (y < 0.5f) y = 0.5f;
  if (y > bottom) y = bottom;
  // i and j name the pixel whose centre lies at or before the point, and fx and fy are the
  // fractions toward the next centre; for example, x = 2.25 gives i = 1 and fx = 0.75.
  int i = (int)std::floor(x - 0.5f), j = (int)std::floor(y - 0.5f);
  float fx = x - 0.5f - i, fy = y - 0.5f - j;
  // On a clamp edge the neighbour would lie outside the raster.
  bool horizontal = x != 0.5f && x != right;
  bool vertical = y != 0.5f && y != bottom;
  // The stride assumes 3 bytes per pixel, which is why only 24-bit rasters may be sampled.
  const size_t stride = (size_t)width * 3;
  const unsigned char* p00 = pixels + j * stride + 3 * i;
  for (int c = 0; c < 3; ++c) {
    float v;
    if (horizontal && vertical) {
      const unsigned char* p01 = p00 + stride;
      // The four weights sum to 1; with fx = 0.75 and fy = 0, the result is 0.25 of p00 plus 0.75
      // of its right neighbour.
      v = p00[c] * (1 - fx) * (1 - fy) + p01[c] * (1 - fx) * fy + p00[3 + c] * fx * (1 - fy) + p01[3 + c] * fx * fy;
    } else if (vertical) {
      v = p00[c] * (1 - fy) + p00[stride + c] * fy;
    } else if (horizontal) {
      v = p00[c] * (1 - fx) + p00[3 + c] * fx;
    } else {
      v = p00[c];
    }
    // The result is truncated, not rounded.
    rgb[c] = (unsigned char)(int)v;
  }
  return inside;
}
