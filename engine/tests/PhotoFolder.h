// A temporary folder of small photos with feature files beside them, for
// tests that add photos to a workspace. Removed with everything the program
// wrote into it (match files included).
#ifndef KORV_ENGINE_TESTS_PHOTOFOLDER_H_
#define KORV_ENGINE_TESTS_PHOTOFOLDER_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/BitmapRGBI.h"
#include "foundation/FeaturePoints.h"

namespace korv_test {

class PhotoFolder {
 public:
  PhotoFolder() {
    char pattern[] = "/tmp/korv_photos_XXXXXX";
    const char* made = mkdtemp(pattern);
    folder_ = made ? made : "";
  }
  ~PhotoFolder() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  PhotoFolder(const PhotoFolder&) = delete;
  PhotoFolder& operator=(const PhotoFolder&) = delete;

  const std::string& folder() const { return folder_; }
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  // "<title>.jpg" of 64 x 48 pixels and "<title>.sift" with the given number
  // of features on a grid. Returns the photo's path.
  std::string MakePhoto(const std::string& title, int features, const std::string& sub = "") {
    const std::string dir = sub.empty() ? folder_ : folder_ + "/" + sub;
    std::filesystem::create_directories(dir);
    const std::string jpg = dir + "/" + title + ".jpg";
    BitmapRGBI bitmap;
    bitmap.ResizeBitmap(64, 48, 24);
    for (int k = 0; k < 64 * 48 * 3; ++k) bitmap.pixels[k] = static_cast<unsigned char>((k * 7) & 0xff);
    EXPECT_TRUE(bitmap.SaveJPEG(jpg.c_str(), 90)) << jpg;
    FeatureData data;
    data.ResizeFeatureData(features, 5);
    for (int f = 0; f < features; ++f) {
      float* row = (*data.locations)[f];
      row[0] = 0.5f + f % 60;
      row[1] = 0.5f + (f / 60) % 45;
      row[2] = 0;
      row[3] = 2;
      row[4] = 0;
      for (int d = 0; d < 128; ++d) (*data.descriptors)[f][d] = static_cast<unsigned char>((f + d) & 0x7f);
    }
    EXPECT_EQ(data.saveSIFTB2((dir + "/" + title + ".sift").c_str()), 0);
    return jpg;
  }

  // Another name for an existing photo and its feature file.
  std::string LinkPhoto(const std::string& from_title, const std::string& title) {
    const std::string jpg = Path(title + ".jpg");
    EXPECT_EQ(link(Path(from_title + ".jpg").c_str(), jpg.c_str()), 0);
    EXPECT_EQ(link(Path(from_title + ".sift").c_str(), Path(title + ".sift").c_str()), 0);
    return jpg;
  }

 private:
  std::string folder_;
};

}  // namespace korv_test

#endif  // KORV_ENGINE_TESTS_PHOTOFOLDER_H_
