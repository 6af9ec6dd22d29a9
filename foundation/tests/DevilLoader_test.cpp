#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/BitmapRGBI.h"
#include "foundation/GlobalUtil.h"

namespace {

bool DevilInstalled() {
  void* handle = dlopen("libIL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

void PutLE(std::string& s, size_t at, unsigned value, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = char((value >> (8 * i)) & 0xFF);
}

// A 2 x 2 24-bit BMP: rows stored bottom-up, B G R, padded to 8 bytes.
std::string TwoByTwoBmp() {
  std::string s(54 + 16, '\0');
  s[0] = 'B';
  s[1] = 'M';
  PutLE(s, 2, (unsigned)s.size(), 4);
  PutLE(s, 10, 54, 4);
  PutLE(s, 14, 40, 4);
  PutLE(s, 18, 2, 4);
  PutLE(s, 22, 2, 4);
  PutLE(s, 26, 1, 2);
  PutLE(s, 28, 24, 2);
  PutLE(s, 34, 16, 4);
  const unsigned char bottom[6] = {0, 0, 255, 0, 255, 0};   // red, green
  const unsigned char top[6] = {255, 0, 0, 10, 20, 30};      // blue, (30, 20, 10)
  for (int i = 0; i < 6; ++i) {
    s[54 + i] = (char)bottom[i];
    s[62 + i] = (char)top[i];
  }
  return s;
}

class DevilFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DevilInstalled()) GTEST_SKIP() << "DevIL (libIL.so.1) is not installed";
    char pattern[] = "/tmp/korv_devil_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_;
};

TEST_F(DevilFiles, ReadsOtherFormatsTopRowFirst) {
  const std::string path = dir_ + "/p.bmp";
  std::ofstream(path, std::ios::binary) << TwoByTwoBmp();
  BitmapRGBI bitmap;
  ASSERT_EQ(1, GlobalUtil::DevilLoadImage(&bitmap, path.c_str()));
  ASSERT_EQ(2, bitmap.width);
  ASSERT_EQ(2, bitmap.height);
  ASSERT_EQ(24, bitmap.bits);
  const unsigned char expected[12] = {0, 0, 255, 30, 20, 10, 255, 0, 0, 0, 255, 0};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(expected[i], bitmap.pixels[i]) << "byte " << i;

  // Through the reader hook, as start-up installs it.
  BitmapRGBI::ExternalImageLoadFunc = GlobalUtil::DevilLoadImage;
  BitmapRGBI hooked;
  EXPECT_EQ(1, hooked.LoadImagePath(path.c_str(), 24));
  EXPECT_EQ(2, hooked.width);
  BitmapRGBI::ExternalImageLoadFunc = nullptr;
}

TEST_F(DevilFiles, UnreadableFilesGiveZeroAndSayWhy) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"g.bmp", "BM not really a bitmap", "DevIL cannot read it: "},
      {"e.bmp", "", "empty file"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ + "/" + c.name;
    std::ofstream(path, std::ios::binary) << c.bytes;
    BitmapRGBI bitmap;
    EXPECT_EQ(0, GlobalUtil::DevilLoadImage(&bitmap, path.c_str())) << c.name;
    EXPECT_EQ(0u, std::string(BitmapRGBI::ReadFailure()).find(c.why)) << c.name << ": " << BitmapRGBI::ReadFailure();
    EXPECT_EQ(nullptr, bitmap.pixels) << c.name;
  }
  BitmapRGBI bitmap;
  EXPECT_EQ(0, GlobalUtil::DevilLoadImage(&bitmap, (dir_ + "/missing.png").c_str()));
  EXPECT_STREQ("DevIL cannot read it: could not open the file", BitmapRGBI::ReadFailure());
}

}  // namespace
