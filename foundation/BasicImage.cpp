// The photo record: construction, reset and the names derived from its path.

#include "foundation/BasicImage.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"

// Stays null until the views install their hooks; while null, the destructor does no GL work and
// ViewLock takes no lock.
BasicImageViewHooks* BasicImage::__ViewHooks = nullptr;

namespace {

// The text after the last '.' within the last 5 characters of name, when it
// is one of the five photo extensions; the position of that '.' or -1.
int ImageExtensionDot(const char* name) {
  // The scan looks back at most 5 characters and stops at the first '.' it meets, so a
  // non-matching suffix gives -1 without looking further back. For example, "a.b.jpg" gives 3,
  // while "x.jpeg" finds the '.' at 1, fails to match "jpeg", and gives -1.
  static const char* const kExtensions[] = {"gif", "jpg", "pgm", "ppm", "bmp"};
  const int len = int(strlen(name));
  for (int i = len - 1; i >= 0 && i >= len - 5; --i) {
    if (name[i] != '.') continue;
    for (const char* ext : kExtensions) {
      if (strcasecmp(name + i + 1, ext) == 0) return i;
    }
    return -1;
  }
  return -1;
}

// Copies text into a path buffer; 0 when it does not fit (out unchanged).
int CopyPath(char* out, const char* text, size_t length) {
  // The length must leave room for the terminating zero.
  if (length >= size_t(BasicImage::kPathMax)) return 0;
  memmove(out, text, length);
  out[length] = 0;
  return 1;
}

}  // namespace

BasicImage::BasicImage(GLContext* context, float* ratio)
    : preemptive_descriptors(nullptr),
      extension(path),
      title(path),
      gl_context(context),
      texture(0),
      thumbnail_texture(0),
      glyph_list(0),
      index(-1),
      load_visual(1),
      texture_scale(1),
      texture_width(0),
      texture_height(0),
      pinned(0),
      undistorted_drawn(0),
      color_state(0) {
  // title and extension were pointed at path in the initialisers, so once path holds an empty
  // string both read as empty.
  path[0] = 0;
  short_name_[0] = 0;
  pthread_mutex_init(&pixel_mutex_, nullptr);
  PhotoINFO::width = 0;
  PhotoINFO::height = 0;
  focal_state = FOCAL_GUESSED;
  focal_length = 1500;
  latitude = longitude = altitude = 0;
  shared_calibration = nullptr;
  focal_ratio = ratio;
  // Each channel gets a random value from 56 to 235.
  color[0] = (unsigned char)(rand() % 180 + 56);
  color[1] = (unsigned char)(rand() % 180 + 56);
  color[2] = (unsigned char)(rand() % 180 + 56);
  color[3] = 0;
}

BasicImage::~BasicImage() {
  // The hooks need a context to make current. LeaveContext runs only when EnterContext reported
  // that it took the lock.
  if (gl_context != nullptr && __ViewHooks != nullptr) {
    const int took = __ViewHooks->EnterContext(gl_context);
    __ViewHooks->DeleteGLObjects(*this);
    if (took) __ViewHooks->LeaveContext(gl_context);
  }
  pthread_mutex_destroy(&pixel_mutex_);
  // Features and pixels go with the bases.
}

BasicImage::PhotoLock::PhotoLock(const BasicImage& photo) : mutex_(&photo.pixel_mutex_) { LockPhotoMutex(mutex_); }

BasicImage::PhotoLock::~PhotoLock() { ReleaseNamedMutex(mutex_); }

// The context is kept only when hooks exist, so the destructor unlocks exactly what the
// constructor locked.
BasicImage::ViewLock::ViewLock(const BasicImage& photo)
    : context_(__ViewHooks != nullptr ? photo.gl_context : nullptr) {
  if (context_) __ViewHooks->LockContext(context_);
}

BasicImage::ViewLock::~ViewLock() {
  if (context_) __ViewHooks->UnlockContext(context_);
}

void BasicImage::ResetBasicImage() {
  // The slot may be the one a painter shows.
  ViewLock view(*this);
  PhotoLock lock(*this);
  ReleasePixelData();
  BitmapRGBI::changed = 1;
  path[0] = 0;
  title = extension = path;
  ReleaseFeatureData();
  color_state = 0;
  PhotoINFO::width = 0;
  PhotoINFO::height = 0;
  focal_state = FOCAL_GUESSED;
  focal_length = 1500;
  latitude = longitude = altitude = 0;
  shared_calibration = nullptr;
  FeatureData::changed = 1;
  load_visual = 1;
}

int BasicImage::SetPhotoPath(const char* full_path) {
  char current[kPathMax + 8];
  // The same path again returns 1 without rewriting path, so readers of title and extension see no
  // change. An overlong path returns 0 and leaves everything as it was.
  if (GetFullPhotoPath(current) && strcmp(current, full_path) == 0) return 1;
  if (!CopyPath(path, full_path, strlen(full_path))) return 0;
  GlobalUtil::BreakFileTitleExt(path, title, extension);
  return 1;
}

void BasicImage::TakeBitmap(BitmapRGBI& fresh) {
  ReleasePixelData();
  ReplaceBitmapRGBI(fresh);
  BitmapRGBI::changed = 1;
}

// ---- Paths

std::string BasicImage::GetMatchFilePath() { return std::string(path); }

int BasicImage::FillSiftPath(const char* name, char* out) {
  const size_t len = strlen(name);
  // The 6 extra bytes are for ".sift" and the zero. For example, "img.JPG" becomes "img.sift", and
  // "img" also becomes "img.sift".
  if (len + 6 > size_t(kPathMax)) return 0;
  memmove(out, name, len + 1);
  const int dot = ImageExtensionDot(out);
  strcpy(out + (dot >= 0 ? size_t(dot) : len), ".sift");
  return 1;
}

char* BasicImage::FillPhotoPath(const char* name, char* out) {
  char named[kPathMax + 8];
  const size_t len = strlen(name);
  // The 5 extra bytes are for a possible ".jpg" and the zero.
  if (len + 5 > size_t(kPathMax)) return nullptr;
  memcpy(named, name, len + 1);
  if (ImageExtensionDot(named) < 0) strcat(named, ".jpg");
  return realpath(named, out);
}

int BasicImage::FillComboPath(char* name, char* out) {
  GlobalUtil::ConvertFilePath(name);
  const size_t len = strlen(name);
  // A match always leaves exactly three characters after the '.', so the '.' sits at len - 4. The
  // result then needs len - 4 + 5 + 1 = len + 2 bytes; name keeps its extension.
  if (ImageExtensionDot(name) >= 0) {
    if (len + 2 > size_t(kPathMax)) return 0;
    memmove(out, name, len - 4);
    strcpy(out + len - 4, ".sift");
    return 1;
  }
  // The check covers the ".sift" copy into out and the ".jpg" written in place into name, which
  // the caller's buffer must hold.
  if (len + 6 > size_t(kPathMax)) return 0;
  memmove(out, name, len);
  strcpy(out + len, ".sift");
  strcpy(name + len, ".jpg");
  return 1;
}

int BasicImage::GetFullPhotoPath(char* out) const {
  if (path[0] == 0) return 0;
  // snprintf returns the full length even when it truncates, so a truncated result gives 0. For
  // example, path "a/b" with extension "jpg" gives "a/b.jpg" and 7.
  const int n = snprintf(out, kPathMax, "%s.%s", path, extension);
  return n < kPathMax ? n : 0;
}

int BasicImage::CompareFilePath(const char* full_path) const {
  if (path[0] == 0) return 0;
  const size_t len = strlen(path);
  if (strncmp(full_path, path, len) != 0) return 0;
  // Compared without writing the '.' back into path, so threads that derive
  // file names from path at the same time never see it changed.
  if (*extension == 0) return full_path[len] == 0;
  return full_path[len] == '.' && strcmp(full_path + len + 1, extension) == 0;
}

// Only the text before the extension is compared.
int BasicImage::CheckSamePhoto(const BasicImage& other) const { return strcmp(path, other.path) == 0; }

const char* BasicImage::getShortName() {
  const size_t len = strlen(title);
  // A long title without an extension keeps its last 10 characters and the zero. Otherwise
  // "holiday_photo" becomes "hol..photo", 11 bytes with the zero, which fits short_name_.
  if (len <= 10) return title;
  if (*extension == 0) {
    memcpy(short_name_, title + len - 10, 11);
  } else {
    snprintf(short_name_, sizeof(short_name_), "%.3s..%s", title, title + len - 5);
  }
  return short_name_;
}
