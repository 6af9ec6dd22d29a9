// Loading the photo record's pixels and header, and its grey images.

#include <sched.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/BasicImage.h"
#include "foundation/FeatureDetectHook.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"

namespace {

thread_local int report_number = -1;
thread_local int quiet_when_missing = 0;

}  // namespace

int BasicImage::ReadImagePath(const char* name, int bits) {
  char resolved[PATH_MAX + 8];
  if (name == nullptr) return 0;
  if (realpath(name, resolved) == nullptr) {
    SetReadFailure("%s", strerror(errno));
    return 0;
  }
  // A folder opens for reading; its "pixels" would be reported as a bad JPEG.
  struct stat info;
  if (stat(resolved, &info) == 0 && S_ISDIR(info.st_mode)) {
    SetReadFailure("%s", strerror(EISDIR));
    return 0;
  }
  const char* slash = strrchr(resolved, '/');
  char* dot = strrchr(slash ? const_cast<char*>(slash) : resolved, '.');
  if (dot == nullptr) {
    SetReadFailure("no file extension");
    return 0;
  }
  if (strlen(resolved) >= size_t(kPathMax)) {
    SetReadFailure("path too long");
    return 0;
  }
  char* ext = dot + 1;
  // Decoded into a bitmap of its own with no lock held: a painter never
  // waits on the decode, and the photo changes in one step below.
  BitmapRGBI fresh;
  int ok = 0;
  double exif[4] = {0, 0, 0, 0};
  const bool jpeg = strncasecmp(ext, "jpg", 3) == 0;
  const bool from_jpeg = jpeg || strcasecmp(ext, "sift") == 0 || strcasecmp(ext, "mser") == 0;
  if (from_jpeg) {
    // A feature file stands for the JPEG photo of the same title.
    if (!jpeg) strcpy(ext, "jpg");
    ok = fresh.OpenJPEG(resolved, bits, exif);
  } else {
    ok = fresh.LoadImagePath(resolved, bits);
  }
  // A reader that failed part way may have left a raster behind; fresh's
  // goes with it.
  if (!ok) return 0;
  if (bits <= 0) {
    // Header only: readers that always decode (PGM, PPM, DevIL) drop their pixels.
    fresh.ReleasePixelData();
    fresh.bits = 0;
  }
  ViewLock view(*this);
  PhotoLock lock(*this);
  TakeBitmap(fresh);
  SetPhotoSize(BitmapRGBI::width, BitmapRGBI::height);
  if (from_jpeg) {
    if (exif[0] > 0 && GlobalConfig::param_use_exif_focal_length) {
      focal_state = FOCAL_TRUSTED;
      focal_length = float(exif[0]);
    }
    if ((exif[1] != 0 || exif[2] != 0) && !std::isnan(exif[1]) && !std::isnan(exif[2])) {
      latitude = exif[1];
      longitude = exif[2];
      altitude = exif[3];
    }
  }
  SetPhotoPath(resolved);
  return 1;
}

void BasicImage::SetReportNumber(int number) { report_number = number; }

void BasicImage::SetQuietWhenMissing(int quiet) { quiet_when_missing = quiet; }

void BasicImage::ReportImagePath() {
  char number[16] = "";
  if (report_number >= 0) snprintf(number, sizeof(number), "%d: ", report_number);
  report_number = -1;
  GlobalTasks::GlobalPrintFormated("%s%s\r\nimage_size:\t%dx%d\r\n", number, title, PhotoINFO::width,
                                   PhotoINFO::height);
  if (focal_state == FOCAL_TRUSTED) GlobalTasks::GlobalPrintFormated("focal_length:\t%.3f\r\n", focal_length);
}

void BasicImage::ReportUnreadable(const char* name) {
  report_number = -1;
  char resolved[PATH_MAX + 8];
  const bool found = name && realpath(name, resolved);
  if (!found && quiet_when_missing && (errno == ENOENT || errno == ENOTDIR)) return;
  const char* shown = found ? resolved : name ? name : "(no name)";
  GlobalTasks::GlobalPrintFormated("ERROR: Unable to read %s: %s\r\n", shown, ReadFailure());
}

int BasicImage::LoadImagePathEX(const char* name, int bits) {
  if (!ReadImagePath(name, bits)) {
    ReportUnreadable(name);
    return 0;
  }
  ReportImagePath();
  if (bits > 0 && gl_context != nullptr && __ViewHooks != nullptr) {
    const int took = __ViewHooks->EnterContext(gl_context);
    {
      PhotoLock lock(*this);
      __ViewHooks->CreateThumbnail(*this);
    }
    if (took) __ViewHooks->LeaveContext(gl_context);
  }
  return 1;
}

int BasicImage::LoadImageEZ(const char* name, int bits) {
  ResetBasicImage();
  char sift_path[kPathMax];
  if (!FillSiftPath(name, sift_path)) return 0;
  // Read into a store of its own: the view may be drawing the record.
  FeatureData found;
  found.ReadSIFTB_LOC(sift_path);
  AdoptFeatures(found, 0);
  if (count <= 0) {
    bits = std::max(bits, 8);
    {
      PhotoLock lock(*this);
      BitmapRGBI::bits = bits;
    }
    if (!LoadImagePathEX(name, bits)) return 0;
    SetSIFT(name);
    return 1;
  }
  if (LoadImagePathEX(name, bits)) {
    PhotoLock lock(*this);
    BitmapRGBI::bits = bits;
    return 1;
  }
  FeatureData none;
  AdoptFeatures(none, 0);
  return 0;
}

unsigned char* BasicImage::GetPixelData() {
  if (pixels != nullptr) return pixels;
  if (pinned || title[0] == 0 || title[0] == '?' || title[0] == '*') return nullptr;
  char full[kPathMax];
  if (!GetFullPhotoPath(full)) return nullptr;
  if (!LoadImagePath(full, 24)) {
    // A reader that failed part way may have left a raster behind.
    ReleasePixelData();
    GlobalTasks::GlobalPrintFormated("ERROR: Unable to read %s: %s\r\n", full, ReadFailure());
    return nullptr;
  }
  return pixels;
}

int BasicImage::ReadPixelDataAhead() {
  {
    PhotoLock lock(*this);
    // JPEG only: photo sets are JPEG, and DevIL reads one file at a time.
    if (pixels == nullptr && strcasecmp(extension, "jpg") != 0) return 0;
  }
  return ReadPixelsUnlocked();
}

void BasicImage::SafeReleasePixelData() {
  PhotoLock lock(*this);
  if (!pinned) ReleasePixelData();
}

int BasicImage::ReadPixelsUnlocked() {
  char full[kPathMax];
  {
    PhotoLock lock(*this);
    if (pixels != nullptr) return 1;
    if (pinned || title[0] == 0 || title[0] == '?' || title[0] == '*' || !GetFullPhotoPath(full)) return 0;
  }
  BitmapRGBI fresh;
  if (!fresh.LoadImagePath(full, 24)) return 0;
  PhotoLock lock(*this);
  // Another thread may have read them meanwhile.
  if (pixels == nullptr && !pinned) TakeBitmap(fresh);
  return pixels != nullptr;
}

void BasicImage::UpdateVisualData() {
  if (title[0] == 0 || title[0] == '?' || title[0] == '*') return;
  {
    PhotoLock lock(*this);
    if (BitmapRGBI::bits != 0) return;
  }
  int visual;
  {
    ViewLock view(*this);
    visual = load_visual;
  }
  if (visual) {
    // The same file again: the path stays as it is, the pixels and the
    // thumbnail come.
    char full[kPathMax];
    if (GetFullPhotoPath(full)) LoadImagePathEX(full, 24);
    sched_yield();
  }
  int saved_bits;
  {
    PhotoLock lock(*this);
    saved_bits = BitmapRGBI::bits;
  }
  SampleColours(0, 1);
  PhotoLock lock(*this);
  BitmapRGBI::bits = saved_bits;
  // A photo without features yet drops its pixels too: detection reads them
  // again when it comes to the photo, where keeping them would hold every
  // new photo's pixels at once (2.4 MB per 1024 x 768 photo) until then.
  if (!pinned) ReleasePixelData();
}

void BasicImage::SetVirtualImage(const char* name) {
  ViewLock view(*this);
  PhotoLock lock(*this);
  NameVirtualImage(name);
}

void BasicImage::SetVirtualCamera(const char* name, float focal, int w, int h) {
  ViewLock view(*this);
  PhotoLock lock(*this);
  NameVirtualImage(name);
  focal_length = focal;
  focal_state = FOCAL_TRUSTED;
  SetPhotoSize(w, h);
  // The size may have judged the focal length; the camera's own stands.
  focal_length = focal;
  focal_state = FOCAL_TRUSTED;
  ResizeBitmap(w, h, 0);
}

void BasicImage::NameVirtualImage(const char* name) {
  if (strlen(name) < size_t(kPathMax)) {
    strcpy(path, name);
  } else {
    path[0] = 0;
  }
  const char* back = strrchr(path, '\\');
  title = back ? const_cast<char*>(back) + 1 : path;
  if (strcmp(title, "unknown.jpg") == 0) title[0] = '*';
  char* dot = strrchr(title, '.');
  if (dot) {
    *dot = 0;
    extension = dot + 1;
  } else {
    extension = title + strlen(title);
  }
  pinned = 1;
}

int BasicImage::LoadMemImage(const char* name, int w, int h, int bits, const unsigned char* source) {
  ViewLock view(*this);
  PhotoLock lock(*this);
  SetPixelMatrix(w, h, bits, source);
  SetPhotoSize(w, h);
  char resolved[PATH_MAX + 8];
  const char* full = realpath(name, resolved) ? resolved : name;
  return SetPhotoPath(full);
}

int BasicImage::SetMaskedImage(unsigned char* rgb, int w, int h, const unsigned char* mask, int detect,
                               int normalise) {
  if (rgb == nullptr || h < 1) return 0;
  if (w < 0) return 1;
  float factor = 1;
  FeatureData found;
  if (detect) {
    Points<unsigned char> grey;
    factor = GetPixelMatrixN(rgb, w, h, grey);
    if (FeatureDetectHook::ExtractSIFT) {
      FeatureDetectHook::ExtractSIFT(grey, found, nullptr);
    } else {
      GlobalTasks::GlobalPrintFormated("ERROR: no feature detector is available\r\n");
    }
  }
  AdoptFeatures(found, 0);
  const size_t n = size_t(w) * size_t(h);
  if (mask) {
    for (size_t i = 0; i < n; ++i) {
      if (mask[i] == 0) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = 255;
    }
  }
  if (factor != 1 && normalise) {
    for (size_t i = 0; i < 3 * n; ++i) rgb[i] = (unsigned char)std::min(255.0f, rgb[i] * factor);
  }
  ViewLock view(*this);
  PhotoLock lock(*this);
  SetFullBitmap(w, h, 24, rgb);
  BitmapRGBI::changed = 1;
  SetPhotoSize(w, h);
  SetPhotoPath("Plane3D");
  return 0;
}

// ---- Grey images

int BasicImage::GetPixelMatrix(Points<unsigned char>& out) {
  ReadPixelsUnlocked();
  // GetPixelData reads them again when they went meanwhile, and reports a
  // photo that cannot be read.
  PhotoLock lock(*this);
  const unsigned char* p = GetPixelData();
  if (p == nullptr || (BitmapRGBI::bits != 8 && BitmapRGBI::bits != 24)) return 0;
  const int w = BitmapRGBI::width, h = BitmapRGBI::height;
  out.resize(w, h);
  if (out.height != h) return 0;
  const size_t n = size_t(w) * size_t(h);
  if (BitmapRGBI::bits == 8) {
    memcpy(out.data, p, n);
    return 1;
  }
  for (size_t i = 0; i < n; ++i, p += 3) {
    out.data[i] = (unsigned char)((p[0] * 19595 + p[1] * 38470 + p[2] * 7471 + 32768) >> 16);
  }
  return 1;
}

float BasicImage::GetPixelMatrixN(const unsigned char* rgb, int w, int h, Points<unsigned char>& out) {
  out.resize(w, h);
  if (out.height != h || w <= 0) return 1;
  const size_t n = size_t(w) * size_t(h);
  size_t histogram[256] = {0};
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* p = rgb + 3 * i;
    const unsigned char g = (unsigned char)(int)(p[0] * 0.28965f + p[1] * 0.60581f + p[2] * 0.10454f);
    out.data[i] = g;
    ++histogram[g];
  }
  const size_t mark = size_t(double(n) * 0.8);
  if (mark >= n) return 1;
  // From 255 down, the first level below which at most 80 % of the pixels lie.
  size_t below = n;
  int m = 255;
  for (; m > 0; --m) {
    below -= histogram[m];
    if (below <= mark) break;
  }
  if (m > 63 || m <= 0) return 1;
  const float factor = std::min(3.5f, 192.0f / m);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* p = rgb + 3 * i;
    const float g = (p[0] * 0.28965f + p[1] * 0.60581f + p[2] * 0.10454f) * factor;
    out.data[i] = (unsigned char)std::min(255, int(g));
  }
  GlobalTasks::GlobalPrintFormated("(pixel intensity is normalized)\r\n");
  return factor;
}
