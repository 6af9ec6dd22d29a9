// Two small real photos with feature files, made once per process in
// "photos/" under the scratch folder (which FuzzInput empties of files only),
// for readers that name photos of the workspace. Match files written beside
// them are removed for every input, so inputs stay independent.
#ifndef KORV_FUZZ_FUZZPHOTOS_H_
#define KORV_FUZZ_FUZZPHOTOS_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/NViewMatcher.h"
#include "foundation/BitmapRGBI.h"
#include "foundation/FeaturePoints.h"
#include "foundation/GlobalConfig.h"
#include "fuzz/FuzzInput.h"

class FuzzPhotos {
 public:
  static constexpr int kCount = 2;
  static constexpr int kFeatures = 20;

  static FuzzPhotos& Get() {
    static FuzzPhotos photos;
    return photos;
  }

  // Adds the photos to the workspace (slots 0 and 1) and clears old match files.
  void AddTo(NViewMatcher& ws) {
    for (int k = 0; k < kCount; ++k) unlink((Base(k) + ".mat").c_str());
    ws.match_records_off = 1;
    for (int k = 0; k < kCount; ++k) ws.AddNewImage((Base(k) + ".jpg").c_str(), (Base(k) + ".sift").c_str(), 1);
    ws.match_records_off = 0;
  }

 private:
  FuzzPhotos() : folder_(FuzzInput::Folder() + "/photos") {
    GlobalConfig::param_asynchronous_write = 0;
    mkdir(folder_.c_str(), 0700);
    for (int k = 0; k < kCount; ++k) {
      BitmapRGBI bitmap;
      bitmap.ResizeBitmap(64, 48, 24);
      for (int p = 0; p < 64 * 48 * 3; ++p) bitmap.pixels[p] = static_cast<unsigned char>((p * 7 + k) & 0xff);
      FeatureData data;
      data.ResizeFeatureData(kFeatures, 5);
      for (int f = 0; f < kFeatures; ++f) {
        float* row = (*data.locations)[f];
        row[0] = 0.5f + f % 60;
        row[1] = 0.5f + f / 60;
        row[2] = 0;
        row[3] = 2;
        row[4] = 0;
        for (int d = 0; d < 128; ++d) (*data.descriptors)[f][d] = static_cast<unsigned char>((f + d + k) & 0x7f);
      }
      if (!bitmap.SaveJPEG((Base(k) + ".jpg").c_str(), 90) || data.saveSIFTB2((Base(k) + ".sift").c_str()) != 0) abort();
    }
  }
  ~FuzzPhotos() {
    for (const char* ext : {".jpg", ".sift", ".mat"})
      for (int k = 0; k < kCount; ++k) unlink((Base(k) + ext).c_str());
    rmdir(folder_.c_str());
  }
  std::string Base(int k) const { return folder_ + "/p" + std::to_string(k); }
  std::string folder_;
};

#endif  // KORV_FUZZ_FUZZPHOTOS_H_
