// The photo record's features: binding a photo to its feature file,
// detection through the hook, colour sampling and the write-back.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/BasicImage.h"
#include "foundation/FeatureDetectHook.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"

int (*FeatureDetectHook::ExtractSIFT)(Points<unsigned char>&, FeatureData&, const char*) = nullptr;
int (*FeatureDetectHook::DescribeRECT)(Points<unsigned char>&, FeatureData&, int) = nullptr;
const char* const FeatureDetectHook::kStoppedLine = "User Break: sift was stopped; the photo keeps no features";

// Code 6 is a failed run of the outside program; under the break, the
// break ended it, which is no fault of the program.
bool FeatureDetectHook::Stopped() {
  return GlobalConfig::param_cpu_sift_error_code == 6 && GlobalTasks::__TerminateFlag;
}

namespace {

bool IsRealTitle(const char* title) { return title[0] != 0 && title[0] != '?' && title[0] != '*'; }

int RunDetector(Points<unsigned char>& grey, FeatureData& features, const char* photo_path) {
  if (FeatureDetectHook::ExtractSIFT == nullptr) {
    GlobalTasks::GlobalPrintFormated("ERROR: unable to compute features: no feature detector\r\n");
    features.changed = 1;
    return 0;
  }
  return FeatureDetectHook::ExtractSIFT(grey, features, photo_path);
}

// SaveDefaultSIFT's rule: 5-wide locations, one row per feature.
bool IsWritable(const FeatureData& features) {
  const FeatureData::LocationData* l = features.locations;
  return l != nullptr && l->width == 5 && features.count > 0 && l->height == features.count;
}

// Whole with descriptors of the same count, else header and locations only.
// Two records of one photo take turns on its file.
int WriteFeatureFile(FeatureData& features, const std::string& file) {
  pthread_mutex_t* turn = NamedMutexRegistry::Photos().Lock(file.c_str());
  const Points<unsigned char>* d = features.descriptors;
  const int ok = d != nullptr && d->height == features.count ? features.saveSIFTB2(file.c_str()) == 0
                                                               : features.Overwrite_SIFTLOC(file.c_str()) == 0;
  pthread_mutex_unlock(turn);
  return ok;
}

// A store to read a feature file into before the photo takes it, with the
// binary reader's quiet form.
class FeatureStore : public FeatureData {
 public:
  using FeatureData::ReadBinary;
};

}  // namespace

void BasicImage::AdoptFeatures(FeatureData& found, int colours_from_file) {
  ViewLock view(*this);
  // color_state is read under either lock.
  PhotoLock lock(*this);
  std::swap(locations, found.locations);
  std::swap(descriptors, found.descriptors);
  std::swap(count, found.count);
  unsaved = found.unsaved;
  FeatureData::changed = 1;
  color_state = 0;
  if (colours_from_file) CheckFileColorData();
}

void BasicImage::SetSIFT(const char* name) {
  if (name != nullptr) {
    if (!LoadImagePathEX(name, 24)) {
      GlobalTasks::GlobalPrintFormated("SIFT #:\t0\r\n");
      return;
    }
  } else if (title[0] == 0) {
    return;
  }
  // Detected into a store of their own: the views draw the old features
  // until the new ones are handed over.
  FeatureData found;
  Points<unsigned char> grey;
  if (!GetPixelMatrix(grey)) {
    AdoptFeatures(found, 0);
    GlobalTasks::GlobalPrintFormated("SIFT #:\t0\r\n");
    return;
  }
  char full[kPathMax];
  RunDetector(grey, found, GetFullPhotoPath(full) ? full : nullptr);
  AdoptFeatures(found, 0);
  ComputeColorData(0);
  if (FeatureDetectHook::Stopped()) {
    GlobalTasks::GlobalPrintFormated("SIFT #:\t%s\r\n", FeatureDetectHook::kStoppedLine);
  } else if (GlobalConfig::param_cpu_sift_error_code) {
    GlobalTasks::GlobalPrintFormated("SIFT #:\tERROR%d\r\n", GlobalConfig::param_cpu_sift_error_code);
  } else {
    GlobalTasks::GlobalPrintFormated("SIFT #:\t%d\r\n", count);
  }
}

void BasicImage::SetMSER(const char* name) {
  if (name != nullptr) {
    if (!LoadImagePathEX(name, 24)) return;
  } else if (title[0] == 0) {
    return;
  }
  FeatureData none;
  AdoptFeatures(none, 0);
  Points<unsigned char> grey;
  GetPixelMatrix(grey);
  // There is no region detector; the count says so.
  GlobalTasks::GlobalPrintFormated("\r\n#MSER:\t%d\r\n", count);
}

void BasicImage::SetCombo(const char* photo, const char* feature_file, int bits) {
  if (photo == nullptr) return;
  if (feature_file == nullptr) {
    GlobalTasks::GlobalPrintFormated("#sift count:\t%d\r\n\r\n", count);
    return;
  }
  // Batch runs read headers only; pixels are loaded when needed.
  if (gl_context == nullptr && !pinned) bits = 0;
  if (!LoadImagePathEX(photo, bits)) return;
  const char* dot = strrchr(feature_file, '.');
  const bool locations_only = dot != nullptr && strcmp(dot + 1, "sift") == 0;
  // Read into a store of their own and handed over whole, as a slot being
  // filled again may be drawn meanwhile. A feature file in a text layout is
  // converted below, so the binary readers keep quiet about a file that is
  // not binary.
  FeatureStore found;
  const int result = found.ReadBinary(feature_file, locations_only ? kReadLocations : kReadAll, kQuietWrongMagic);
  const bool converted = result == 0 && found.ReadSIFTA(feature_file);
  if (converted) found.ConvertA2B(feature_file);
  AdoptFeatures(found, result > 0);
  if (result <= 0 && !converted) {
    // A missing file is the usual case (not detected yet); one that is
    // there but cannot be read is said, with why where the system knows.
    struct stat st;
    if (result == 0 || lstat(feature_file, &st) == 0) {
      const std::string why = GlobalUtil::WhyUnreadable(feature_file);
      if (why.empty())
        GlobalTasks::GlobalPrintFormated("ERROR: unable to read feature file %s\r\n", feature_file);
      else
        GlobalTasks::GlobalPrintFormated("ERROR: unable to read feature file %s (%s)\r\n", feature_file, why.c_str());
    }
    if (!GlobalConfig::param_sift_auto_extract) return;
    Points<unsigned char> grey;
    if (!GetPixelMatrix(grey)) return;
    GlobalTasks::GlobalPrintFormated("SIFT:\t%s\r\n", photo);
    char full[kPathMax];
    FeatureData detected;
    RunDetector(grey, detected, GetFullPhotoPath(full) ? full : nullptr);
    AdoptFeatures(detected, 0);
    if (FeatureDetectHook::Stopped()) GlobalTasks::GlobalPrintFormated("%s\r\n", FeatureDetectHook::kStoppedLine);
  }
  ComputeColorData(0);
  GlobalTasks::GlobalPrintFormated("#sift count:\t%d\r\n\r\n", count);
}

void BasicImage::SetComboT(const char* photo, const char* feature_file) {
  if (photo == nullptr || feature_file == nullptr) return;
  if (!LoadImagePathEX(photo, 0)) return;
  FeatureData found;
  const int read = found.ReadSIFTB_LOCT(feature_file, -1);
  AdoptFeatures(found, read);
  if (read) ComputeColorData(0);
  GlobalTasks::GlobalPrintFormated("#sift count:\t%d\r\n\r\n", count);
}

int BasicImage::ValidateFeatureData() {
  if (!IsRealTitle(title) || count > 0) return 0;
  if (FeatureDetectHook::ExtractSIFT == nullptr) {
    // Counted by the caller as photos detected: none was.
    GlobalTasks::GlobalPrintFormated("ERROR: unable to compute features: no feature detector\r\n");
    return 0;
  }
  Points<unsigned char> grey;
  if (!GetPixelMatrix(grey)) return 0;
  char full[kPathMax];
  FeatureData found;
  // What the user waits for: the outside program's run and the library's
  // threads are in it, as neither shows in this process's own time.
  const auto start = std::chrono::steady_clock::now();
  RunDetector(grey, found, GetFullPhotoPath(full) ? full : nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  AdoptFeatures(found, 0);
  if (FeatureDetectHook::Stopped()) {
    GlobalTasks::GlobalPrintFormated("SIFT: %04d, %dx%d, \t%s\r\n", index, PhotoINFO::width, PhotoINFO::height,
                                     FeatureDetectHook::kStoppedLine);
    return 0;
  }
  if (GlobalConfig::param_cpu_sift_error_code) {
    GlobalTasks::GlobalPrintFormated("SIFT: %04d, %dx%d, \tERROR%d\r\n", index, PhotoINFO::width, PhotoINFO::height,
                                     GlobalConfig::param_cpu_sift_error_code);
  } else {
    ComputeColorData(0);
    GlobalTasks::GlobalPrintFormated("SIFT: %04d, %dx%d, \t%d, %.2fsec\r\n", index, PhotoINFO::width,
                                     PhotoINFO::height, count, seconds);
  }
  return 1;
}

void BasicImage::ComputeColorData(int force) { SampleColours(force, 0); }

void BasicImage::SampleColours(int force, int header_only) {
  // Where the features lie, copied under the view's lock, which owns them.
  const LocationData* sampled;
  std::vector<float> at;
  int features;
  {
    ViewLock view(*this);
    PhotoLock lock(*this);
    if (locations == nullptr || (BitmapRGBI::bits == 0 && !header_only)) return;
    if (locations->width == 4 || locations->width == 6 || locations->height == 0) return;
    if (color_state && !force) return;
    sampled = locations;
    at.resize(2 * size_t(locations->height));
    for (int i = 0; i < locations->height; ++i) {
      at[2 * i] = (*locations)[i][0];
      at[2 * i + 1] = (*locations)[i][1];
    }
    features = count;
  }
  ReadPixelsUnlocked();
  const int n = int(at.size() / 2);
  std::vector<unsigned char> rgb;
  {
    PhotoLock lock(*this);
    // Reports a photo that cannot be read.
    if (pixels == nullptr) GetPixelData();
    if (pixels != nullptr && (BitmapRGBI::bits == 8 || BitmapRGBI::bits == 24)) {
      rgb.assign(3 * size_t(n), 0);
      const int w = BitmapRGBI::width, h = BitmapRGBI::height;
      const int channels = BitmapRGBI::bits == 8 ? 1 : 3;
      for (int i = 0; i < n; ++i) {
        const float x = at[2 * i], y = at[2 * i + 1];
        unsigned char* out = &rgb[3 * size_t(i)];
        // Truncation toward zero: (-1, 0) still lands in column or row 0.
        if (!(x > -1.0f && x < float(w) && y > -1.0f && y < float(h))) continue;
        const int X = int(x), Y = int(y);
        if (X >= 1 && X <= w - 2 && Y >= 2 && Y <= h - 2) {
          int sum[3] = {0, 0, 0};
          for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
              const unsigned char* p = pixels + (size_t(Y + dy) * w + size_t(X + dx)) * channels;
              for (int c = 0; c < 3; ++c) sum[c] += p[channels == 3 ? c : 0];
            }
          }
          for (int c = 0; c < 3; ++c) out[c] = (unsigned char)(sum[c] / 9);
        } else {
          const unsigned char* p = pixels + (size_t(Y) * w + size_t(X)) * channels;
          for (int c = 0; c < 3; ++c) out[c] = p[channels == 3 ? c : 0];
        }
      }
    }
    if (!pinned && features > 0) ReleasePixelData();
  }
  // The colours go into the features they were sampled for, unless those
  // were replaced meanwhile; the file is written from a copy.
  FeatureData copy;
  std::string file;
  {
    ViewLock view(*this);
    PhotoLock lock(*this);
    bool same = !rgb.empty() && locations == sampled && locations->height == n;
    for (int i = 0; same && i < n; ++i) same = memcmp((*locations)[i], &at[2 * size_t(i)], 2 * sizeof(float)) == 0;
    if (same) {
      if (locations->width == 2) {
        LocationData* wide = new LocationData(3, n);
        if (wide->height == n) {
          for (int i = 0; i < n; ++i) {
            (*wide)[i][0] = (*locations)[i][0];
            (*wide)[i][1] = (*locations)[i][1];
            (*wide)[i][2] = 0;
          }
          wide->version = locations->version;
          delete locations;
          locations = wide;
        } else {
          delete wide;
        }
      }
      if (locations->width >= 3) {
        for (int i = 0; i < n; ++i) memcpy(&(*locations)[i][2], &rgb[3 * size_t(i)], 3);
        float first;
        memcpy(&first, &(*locations)[0][2], 4);
        if (first == 0.0f) reinterpret_cast<unsigned char*>(&(*locations)[0][2])[3] = 1;
        color_state = 2;
      }
    }
    if (!color_state || !IsWritable(*this)) return;
    if (unsaved) {
      // Detection's own write has just failed and said why.
      unsaved = 0;
      return;
    }
    copy.locations = new LocationData(*locations);
    copy.count = count;
    if (descriptors != nullptr && descriptors->height == count) copy.descriptors = new Points<unsigned char>(*descriptors);
    file = std::string(path) + ".sift";
  }
  WriteFeatureFile(copy, file);
}

int BasicImage::CheckFileColorData() {
  if (locations == nullptr || locations->width <= 2 || locations->height < 1) return 0;
  float first;
  memcpy(&first, &(*locations)[0][2], 4);
  if (first == 0.0f) return 0;
  color_state = 1;
  return 1;
}

int BasicImage::SaveDefaultSIFT() {
  if (!IsWritable(*this)) return 0;
  if (unsaved) {
    // Detection's own write has just failed and said why.
    unsaved = 0;
    return 0;
  }
  return WriteFeatureFile(*this, std::string(path) + ".sift");
}

Points<unsigned char>* BasicImage::getDescriptorData(int n) {
  // Matching workers ask for the same photo at once; without the photo's
  // lock a second reader would free the descriptors the first one uses.
  PhotoLock lock(*this);
  Points<unsigned char>* loaded = descriptors;
  char file[kPathMax];
  if (loaded == nullptr && FillSiftPath(path, file) && ReadSIFTB_DES(file, n) == 1) loaded = descriptors;
  return loaded;
}

int BasicImage::SaveAsciiSIFT() {
  getDescriptorData(0);
  return saveSIFTA((std::string(path) + ".sifta").c_str(), kDescriptorWidth);
}

int BasicImage::SaveDescriptorFile() {
  getDescriptorData(0);
  return FeatureData::SaveDescriptorFile((std::string(path) + ".sd").c_str());
}

int BasicImage::SaveLocationFile() { return FeatureData::SaveLocationFile((std::string(path) + ".sl").c_str()); }

void BasicImage::ExportSIFT(FeatureData& out) {
  if (locations == nullptr || locations->width != 5) SetSIFT(nullptr);
  CopyToFeatureData(out);
}

void BasicImage::ExportMSER(FeatureData& out) {
  if (locations == nullptr || locations->width != 6) SetMSER(nullptr);
  CopyToFeatureData(out);
}

int BasicImage::DescribeRECT(float corners[2][2]) {
  FeatureData region;
  region.ResizeFeatureData(1, 4, kDescriptorWidth);
  if (region.count != 1 || region.locations->height != 1 || region.descriptors->height != 1) {
    GlobalTasks::GlobalPrintFormated("ERROR: out of memory for a rectangle's feature\r\n");
    return 0;
  }
  float* row = (*region.locations)[0];
  row[0] = std::min(corners[0][0], corners[1][0]);
  row[1] = std::min(corners[0][1], corners[1][1]);
  row[2] = std::abs(corners[0][0] - corners[1][0]);
  row[3] = std::abs(corners[0][1] - corners[1][1]);
  Points<unsigned char> grey;
  if (!GetPixelMatrix(grey)) {
    GlobalTasks::GlobalPrintFormated("ERROR: the pixels of %s cannot be read: the rectangle was not described\r\n",
                                     title);
    return 0;
  }
  if (FeatureDetectHook::DescribeRECT == nullptr) {
    GlobalTasks::GlobalPrintFormated("ERROR: unable to describe regions: no feature detector\r\n");
    return 0;
  }
  if (!FeatureDetectHook::DescribeRECT(grey, region, 1)) {
    GlobalTasks::GlobalPrintFormated("ERROR: the feature detector could not describe the rectangle of %s\r\n", title);
    return 0;
  }
  GlobalTasks::GlobalPrintFormated("The feature of the rectangle %.0fx%.0f at (%.0f, %.0f) of %s:\r\n", row[2], row[3],
                                   row[0], row[1], title);
  GlobalUtil::GlobalPrintUC128((*region.descriptors)[0]);
  return 1;
}
