// The feature-detection entry and the detector library route into a feature store.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/FeaturePoints.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "matching/BrinvexBinding.h"

namespace {

const size_t kPathMax = GlobalUtil::kPathMax;
// These two values go with every DetectInPixels call as the pixel format and component type.
const unsigned kLuminance = 0x1909;
const unsigned kUnsignedByte = 0x1401;
// Per call into DescribeInputKeypoints.
const int kDescribeChunk = 100000;

// The detector object serves one caller at a time; photos may ask for
// features from several threads.
std::recursive_mutex& DetectorMutex() {
  // The mutex is built on first use. It is recursive because ExtractSIFT holds it while calling
  // ExtractSIFTonGPU, which takes it again.
  static std::recursive_mutex mutex;
  return mutex;
}

unsigned char DescriptorByte(float value) {
  const float scaled = 512 * value;
  const double v = std::floor(double(scaled) + 0.5);
  return v >= 255 ? 255 : v > 0 ? static_cast<unsigned char>(v) : 0;
}

// The last run's descriptors: the first count rows into out, whatever
// number the detector holds.
void ReadDescriptors(Brinvex* detector, int count, float* out) {
  const int n = detector->GetKeypointCount();
  if (n == count) {
    detector->ReadKeypointsAndDescriptors(nullptr, out);
    return;
  }
  // When the detector holds a different number n, all rows go into a zero-filled buffer of max(n,
  // count) rows, and the first count are copied. For example, n 90 and count 100 leave rows 90..99
  // zero.
  std::vector<float> all(size_t(std::max(n, count)) * 128, 0.0f);
  detector->ReadKeypointsAndDescriptors(nullptr, all.data());
  memcpy(out, all.data(), size_t(count) * 128 * sizeof(float));
}

// values holds count rows of 128 back to back; out must already have count rows of 128 bytes.
void StoreDescriptors(const std::vector<float>& values, int count, Points<unsigned char>& out) {
  for (int i = 0; i < count; ++i) {
    unsigned char* row = out[i];
    for (int j = 0; j < 128; ++j) row[j] = DescriptorByte(values[size_t(i) * 128 + j]);
  }
}

// The pixels as one block of height rows of width bytes.
const unsigned char* ImageBlock(Points<unsigned char>& image, std::vector<unsigned char>& copy) {
  // A non-view image is used as one contiguous block. A view is copied row by row into copy, which
  // must outlive the detector call; DetectImage keeps it alive for that call.
  if (!image.is_view) return image.data;
  copy.resize(size_t(image.width) * size_t(image.height));
  for (int r = 0; r < image.height; ++r) memcpy(&copy[size_t(r) * image.width], image[r], size_t(image.width));
  return copy.data();
}

int DetectImage(Brinvex* detector, Points<unsigned char>& image) {
  std::vector<unsigned char> copy;
  const unsigned char* pixels = ImageBlock(image, copy);
  return detector->DetectInPixels(image.width, image.height, pixels, kLuminance, kUnsignedByte);
}

// Runs the detector on the keypoints already set and stores the first count
// descriptors as bytes in out.
int DescribeSetKeypoints(Brinvex* detector, Points<unsigned char>& image, int count, Points<unsigned char>& out) {
  // A failed detection returns 0 and leaves out untouched.
  if (DetectImage(detector, image) == 0) {
    GlobalTasks::GlobalPrintFormated("Failed to run Brinvex!!\r\n");
    return 0;
  }
  std::vector<float> values(size_t(count) * 128);
  ReadDescriptors(detector, count, values.data());
  StoreDescriptors(values, count, out);
  return 1;
}

// {x, y, scale, orientation} of the first count SIFT rows; the stored
// orientation is the detector's negated.
bool InputKeypoints(FeatureData& features, int count, std::vector<Brinvex::SiftKeypoint>& keys) {
  // Each location row must have at least 5 columns: x, y, a column not read here, scale and
  // orientation. Negating row[4] undoes the negation made at readback.
  if (features.locations == nullptr || features.locations->width < 5 || features.locations->height < count) {
    return false;
  }
  keys.resize(size_t(count));
  for (int i = 0; i < count; ++i) {
    const float* row = (*features.locations)[i];
    keys[i] = {row[0], row[1], row[3], -row[4]};
  }
  return true;
}

bool HasDescriptorRows(FeatureData& features, int count) {
  // Extra rows beyond count are accepted and are never written.
  return features.descriptors && features.descriptors->width == 128 && features.descriptors->height >= count;
}

void ApplyWord(Brinvex* detector, const char* word) {
  // The word is cut to 7 characters; "-unn" and "-ndes" fit.
  char text[8];
  snprintf(text, sizeof(text), "%s", word);
  char* words[1] = {text};
  detector->ApplyOptions(1, words);
}

// The photo's feature file: folder/title.sift (a photo name without an
// extension gets ".sift" added, never its own name).
void FeaturePath(const char* photo_path, char* out) {
  std::vector<char> folder(kPathMax), title(kPathMax), ext(kPathMax);
  GlobalUtil::GetFilePathTitleExt(photo_path, folder.data(), title.data(), ext.data());
  // The result is written into out, which must have kPathMax bytes.
  GlobalUtil::MakeFileName(out, folder.data(), title.data(), "sift");
}


}  // namespace

// The GPU route is taken when there is a local display, GPU detection is on and a detector exists.
// Otherwise the outside program runs and its failure code is kept for later reporting: 1 for no
// binary, 7 for an unreadable result, or the code from the file step. features.changed is set on
// every path.
int GlobalUtil::ExtractSIFT(Points<unsigned char>& image, FeatureData& features, const char* photo_path) {
  if (gLocalDisplay && GlobalConfig::param_use_brinvex != 0) {
    std::lock_guard<std::recursive_mutex> lock(DetectorMutex());
    if (g_brinvex.get_brinvex()) {
      // Without a photo path feature_path stays empty, nullptr is passed, and no cache file is
      // written.
      char feature_path[kPathMax] = "";
      if (photo_path) FeaturePath(photo_path, feature_path);
      const int result = ExtractSIFTonGPU(image, features, feature_path[0] ? feature_path : nullptr);
      features.changed = 1;
      return result;
    }
  }

  int code = 0;
  if (szSiftBin[0] == 0) {
    code = 1;
  } else if (photo_path) {
    char result[kPathMax];
    // With a photo, the result lies beside it and is sorted and converted to the binary form once
    // read.
    code = ExtractSIFT_ForImageFile(image, photo_path, result);
    if (code == 0) {
      if (features.ReadSIFTA(result)) {
        features.SortSIFT();
        features.ConvertA2B(result);
        features.changed = 1;
        return 1;
      }
      code = 7;
    }
  } else {
    // Without a photo, a fixed file in the work folder is used, and its features are neither
    // sorted nor converted.
    const std::string result = std::string(szWorkPath) + "temp.sift.sift";
    code = ExtractSIFT_UsingTemp(image, result.c_str());
    if (code == 0) {
      if (features.ReadSIFTA(result.c_str())) {
        features.changed = 1;
        return 1;
      }
      code = 7;
    }
  }
  GlobalConfig::param_cpu_sift_error_code = code;
  features.changed = 1;
  return 0;
}

int GlobalUtil::ExtractSIFTonGPU(Points<unsigned char>& image, FeatureData& features, char* feature_path) {
  std::lock_guard<std::recursive_mutex> lock(DetectorMutex());
  Brinvex* detector = g_brinvex.get_brinvex();
  if (detector == nullptr) return 0;
  BrinvexContextScope scope(g_brinvex.detector_context);
  if (DetectImage(detector, image) == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: Failed to run Brinvex!!\r\n");
    return 0;
  }
  return ReadbackSIFTonGPU(detector, features, feature_path);
}

// Detects on the image the detector already holds instead of uploading one.
int GlobalUtil::ExtractSIFTonGPU(FeatureData& features, char* feature_path) {
  std::lock_guard<std::recursive_mutex> lock(DetectorMutex());
  Brinvex* detector = g_brinvex.get_brinvex();
  if (detector == nullptr) return 0;
  BrinvexContextScope scope(g_brinvex.detector_context);
  if (detector->DetectCurrentImage() == 0) {
    GlobalTasks::GlobalPrintFormated("Failed to run Brinvex!!\r\n");
    return 0;
  }
  return ReadbackSIFTonGPU(detector, features, feature_path);
}

int GlobalUtil::ReadbackSIFTonGPU(Brinvex* detector, FeatureData& features, char* feature_path) {
  // With no keypoints the store is released and 0 returned, so the caller sees empty features
  // instead of stale ones.
  if (detector->GetKeypointCount() <= 0) {
    features.ReleaseFeatureData();
    GlobalTasks::GlobalPrintFormated("ZERO ");
    return 0;
  }
  if (features.locations == nullptr) features.locations = new FeatureData::LocationData();
  if (features.descriptors == nullptr) features.descriptors = new Points<unsigned char>();
  if (!ReadbackSIFTonGPU(detector, *features.locations, *features.descriptors)) {
    features.ReleaseFeatureData();
    return 0;
  }
  // The count comes from the rows actually read. Sorting follows param_brinvex_sorted, which
  // ExtractHugeSIFT clears so tiles stay unsorted until the merge.
  features.count = features.locations->height;
  features.locations->version = FeatureData::kVersionV4;
  if (GlobalConfig::param_brinvex_sorted) features.SortSIFT();
  // A file that cannot be written has said so; the features stay usable in
  // memory, only the cache file is missing.
  if (feature_path && feature_path[0]) features.saveSIFTB2(feature_path);
  return 1;
}

int GlobalUtil::DescribeRECTonGPU(Points<unsigned char>& image, FeatureData& regions, int count) {
  std::lock_guard<std::recursive_mutex> lock(DetectorMutex());
  Brinvex* detector = g_brinvex.get_brinvex();
  if (detector == nullptr) return 0;
  // The first 4 floats of each location row form the region. The descriptor rows must already
  // exist here and are not resized, unlike DescribeSIFTonGPU.
  if (count <= 0 || regions.locations == nullptr || regions.locations->width < 4 ||
      regions.locations->height < count || !HasDescriptorRows(regions, count)) {
    return 0;
  }
  std::vector<float> rects(size_t(count) * 4);
  for (int i = 0; i < count; ++i) memcpy(&rects[size_t(i) * 4], (*regions.locations)[i], 4 * sizeof(float));
  BrinvexContextScope scope(g_brinvex.detector_context);
  detector->SetInputKeypoints(count, rects.data(), -1);
  return DescribeSetKeypoints(detector, image, count, *regions.descriptors);
}

int GlobalUtil::DescribeRECTonGPU(Points<unsigned char>& image, FeatureData& regions, Points<float>& descriptors,
                                  int count) {
  std::lock_guard<std::recursive_mutex> lock(DetectorMutex());
  Brinvex* detector = g_brinvex.get_brinvex();
  if (detector == nullptr || count <= 0 || regions.locations == nullptr || regions.locations->width < 4 ||
      regions.locations->height < count) {
    return 0;
  }
  // A resize that could not allocate leaves a different height, which the next line catches.
  descriptors.resize(128, count);
  if (descriptors.height != count) return 0;
  std::vector<float> rects(size_t(count) * 4);
  for (int i = 0; i < count; ++i) memcpy(&rects[size_t(i) * 4], (*regions.locations)[i], 4 * sizeof(float));
  BrinvexContextScope scope(g_brinvex.detector_context);
  ApplyWord(detector, "-unn");
  detector->SetInputKeypoints(count, rects.data(), -1);
  const int ok = DetectImage(detector, image);
  if (ok) ReadDescriptors(detector, count, descriptors.data);
  // "-ndes" is applied whether or not detection succeeded, before the result is returned.
  ApplyWord(detector, "-ndes");
  if (ok) return 1;
  GlobalTasks::GlobalPrintFormated("Failed to run Brinvex!!\r\n");
  return 0;
}

int GlobalUtil::DescribeSIFTonGPU(Points<unsigned char>& image, FeatureData& features, int count) {
  std::lock_guard<std::recursive_mutex> lock(DetectorMutex());
  Brinvex* detector = g_brinvex.get_brinvex();
  std::vector<Brinvex::SiftKeypoint> keys;
  if (detector == nullptr || count <= 0 || !InputKeypoints(features, count, keys)) return 0;
  // The store is resized only when it is missing, is not 128 wide or is too short.
  if (!HasDescriptorRows(features, count)) {
    if (features.descriptors == nullptr) features.descriptors = new Points<unsigned char>();
    features.descriptors->resize(128, count);
    if (features.descriptors->height != count) return 0;
  }
  BrinvexContextScope scope(g_brinvex.detector_context);
  detector->SetInputKeypoints(count, &keys[0].x, 1);
  return DescribeSetKeypoints(detector, image, count, *features.descriptors);
}

int GlobalUtil::DescribeSIFTonGPU(FeatureData& features, Points<float>& descriptors, int count) {
  std::lock_guard<std::recursive_mutex> lock(DetectorMutex());
  Brinvex* detector = g_brinvex.get_brinvex();
  std::vector<Brinvex::SiftKeypoint> keys;
  if (detector == nullptr || count <= 0 || !InputKeypoints(features, count, keys)) return 0;
  descriptors.resize(128, count);
  if (descriptors.height != count) return 0;
  BrinvexContextScope scope(g_brinvex.detector_context);
  ApplyWord(detector, "-unn");
  // Keypoints go in chunks of 100000; for example, count 250000 runs chunks of 100000, 100000 and
  // 50000 starting at rows 0, 100000 and 200000.
  for (int start = 0; start < count; start += kDescribeChunk) {
    const int n = std::min(kDescribeChunk, count - start);
    if (detector->DescribeInputKeypoints(n, &keys[start], 1) == 0) return 0;
    ReadDescriptors(detector, n, descriptors[start]);
  }
  ApplyWord(detector, "-ndes");
  return 1;
}

int GlobalUtil::DescribeSIFTonGPU(FeatureData& features, int count) {
  std::lock_guard<std::recursive_mutex> lock(DetectorMutex());
  Brinvex* detector = g_brinvex.get_brinvex();
  std::vector<Brinvex::SiftKeypoint> keys;
  if (detector == nullptr || count <= 0 || !InputKeypoints(features, count, keys)) return 0;
  std::vector<float> values(size_t(count) * 128);
  {
    BrinvexContextScope scope(g_brinvex.detector_context);
    for (int start = 0; start < count; start += kDescribeChunk) {
      const int n = std::min(kDescribeChunk, count - start);
      if (detector->DescribeInputKeypoints(n, &keys[start], 1) == 0) return 0;
      ReadDescriptors(detector, n, &values[size_t(start) * 128]);
    }
  }
  if (!HasDescriptorRows(features, count)) {
    if (features.descriptors == nullptr) features.descriptors = new Points<unsigned char>();
    features.descriptors->resize(128, count);
    if (features.descriptors->height != count) return 0;
  }
  StoreDescriptors(values, count, *features.descriptors);
  return 1;
}

namespace {

struct Tile {
  int start, end;  // first and last pixel, inclusive
};

// Tiles of 1024 pixels every 902, so neighbours overlap by 122; the last
// one runs to the edge once less than 1536 pixels remain.
std::vector<Tile> TilesAlong(int length) {
  std::vector<Tile> tiles;
  // Worked example, length 3000: most is ceil(2878 / 902) = 4. The tiles are [0, 1023], then [902,
  // 1925], then, with 1196 < 1536 left, [1804, 2999], and the loop stops. A length up to 122 gives
  // most 0 and no tiles.
  const int most = int(std::ceil((length - 122) / 902.0));
  for (int k = 0, start = 0; k < most; ++k, start += 902) {
    if (length - start < 1536) {
      tiles.push_back({start, length - 1});
      break;
    }
    tiles.push_back({start, start + 1023});
  }
  return tiles;
}

}  // namespace

// Each tile is detected without a photo path, so no tile file is written. Sorting stays off during
// the tiles and is turned back on for one sort of the merged set. The function returns 1 even when
// no features were found.
int GlobalUtil::ExtractHugeSIFT(Points<unsigned char>& image, FeatureData& features, const char* photo_path) {
  GlobalTasks::GlobalPrintFormated("use spliting SIFT");
  GlobalConfig::param_brinvex_sorted = 0;
  const std::vector<Tile> rows = TilesAlong(image.height), columns = TilesAlong(image.width);
  std::vector<FeatureData*> stores, clips;
  int total = 0, number = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = 0; j < columns.size(); ++j) {
      const Tile& ty = rows[i];
      const Tile& tx = columns[j];
      Points<unsigned char> tile(tx.end - tx.start + 1, ty.end - ty.start + 1);
      if (tile.height == 0) continue;
      for (int r = 0; r < tile.height; ++r) memcpy(tile[r], image[ty.start + r] + tx.start, size_t(tile.width));
      GlobalTasks::GlobalPrintFormated(".%d.", ++number);
      FeatureData* store = new FeatureData();
      stores.push_back(store);
      // A failed tile is released and skipped; its store stays in stores so it is still deleted
      // below.
      if (!ExtractSIFT(tile, *store, nullptr) || store->locations == nullptr || store->descriptors == nullptr) {
        store->ReleaseFeatureData();
        continue;
      }
      // Kept ranges of neighbouring tiles meet without overlapping.
      const int x0 = j == 0 ? 0 : 1, x1 = j + 1 == columns.size() ? tile.width - 1 : 903;
      const int y0 = i == 0 ? 0 : 1, y1 = i + 1 == rows.size() ? tile.height - 1 : 903;
      FeatureData* clip = new FeatureData();
      clip->CreateFeatureClip(*store, x0, x1, y0, y1, 20);
      // The tile's coordinates are moved by its start, giving positions in the whole image.
      clip->offsetFeatures(tx.start, ty.start);
      clips.push_back(clip);
      total += clip->count;
    }
  }
  features.ResizeFeatureData(total, 5, 128);
  int row = 0;
  // The rows are copied only when the resize produced exactly total rows; otherwise features keeps
  // the resized rows without data.
  if (total > 0 && features.count == total) {
    for (FeatureData* clip : clips) {
      for (int k = 0; k < clip->count; ++k, ++row) {
        memcpy((*features.locations)[row], (*clip->locations)[k], 5 * sizeof(float));
        memcpy((*features.descriptors)[row], (*clip->descriptors)[k], 128);
      }
    }
  }
  for (FeatureData* clip : clips) delete clip;
  for (FeatureData* store : stores) delete store;
  // The flag is set to 1 whatever it was before this call.
  GlobalConfig::param_brinvex_sorted = 1;
  features.SortSIFT();
  GlobalTasks::GlobalPrintFormated("\r\n");
  // The merged set is saved beside the photo only when a photo path is given and at least one
  // feature was kept.
  if (photo_path && total > 0) {
    char path[kPathMax];
    FeaturePath(photo_path, path);
    features.saveSIFTB2(path);
  }
  features.changed = 1;
  return 1;
}
