/*
 * Writes tiny BMP files into a temporary folder and loads them through GlobalUtil::DevilLoadImage.
 * A good file must give 1 and a 24-bit, top-row-first R G B bitmap. A bad one must give 0, leave
 * pixels null and leave a reason in BitmapRGBI::ReadFailure. TwoByTwoBmp builds the same four
 * pixels under the classic, V4 and V5 header sizes at 24 or 32 bits. The fixture skips every test
 * when libIL.so.1 cannot be opened.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/BitmapRGBI.h"
#include "foundation/GlobalUtil.h"

namespace {

// The library is opened only to probe for it and is closed again at once.
bool DevilInstalled() {
  void* handle = dlopen("libIL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

// Writes the low bytes of value, least significant first. s must already hold at least at + bytes
// characters.
void PutLE(std::string& s, size_t at, unsigned value, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = char((value >> (8 * i)) & 0xFF);
}

// A 2 x 2 BMP: rows stored bottom-up, B G R (and an unused fourth byte at
// 32 bits), padded to 4 bytes. Header 40 is the classic info header; 108 and
// 124 are the V4 and V5 headers that most current tools write, which hold
// the colour masks of a 32-bit file (BI_BITFIELDS) inside.
std::string TwoByTwoBmp(unsigned header = 40, int bpp = 24) {
  const unsigned stride = 8;  // two pixels at either depth, padded
  const unsigned offset = 14 + header;
  std::string s(offset + 2 * stride, '\0');
  s[0] = 'B';
  s[1] = 'M';
  PutLE(s, 2, (unsigned)s.size(), 4);
  PutLE(s, 10, offset, 4);
  PutLE(s, 14, header, 4);
  PutLE(s, 18, 2, 4);
  PutLE(s, 22, 2, 4);
  PutLE(s, 26, 1, 2);
  PutLE(s, 28, bpp, 2);
  // Compression 3 marks the colour masks as in use. Only 32-bit files with a longer header get it;
  // all others stay uncompressed.
  PutLE(s, 30, bpp == 32 && header > 40 ? 3 : 0, 4);
  PutLE(s, 34, 2 * stride, 4);
  if (header > 40) {
    // The masks sit right after the 40 bytes of the classic header, at 14 + 40 = 54.
    PutLE(s, 54, 0x00FF0000, 4);
    PutLE(s, 58, 0x0000FF00, 4);
    PutLE(s, 62, 0x000000FF, 4);
    PutLE(s, 70, 0x73524742, 4);  // 'sRGB'
  }
  const unsigned char bottom[2][3] = {{0, 0, 255}, {0, 255, 0}};  // red, green
  const unsigned char top[2][3] = {{255, 0, 0}, {10, 20, 30}};    // blue, (30, 20, 10)
  // At 32 bits each pixel takes 4 bytes, and the fourth byte stays zero from the string's initial
  // fill.
  const int step = bpp / 8;
  for (int x = 0; x < 2; ++x)
    for (int c = 0; c < 3; ++c) {
      // A positive height of 2 means the file stores the bottom row first.
      s[offset + x * step + c] = (char)bottom[x][c];
      s[offset + stride + x * step + c] = (char)top[x][c];
    }
  return s;
}

class DevilFiles : public ::testing::Test {
 protected:
  // dir_ stays empty when the test is skipped, so TearDown then removes nothing.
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
  // Top row first, in R G B. Stored 255, 0, 0 becomes 0, 0, 255 and stored 10, 20, 30 becomes 30,
  // 20, 10, followed by the red and green pixels of the bottom row.
  const unsigned char expected[12] = {0, 0, 255, 30, 20, 10, 255, 0, 0, 0, 255, 0};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(expected[i], bitmap.pixels[i]) << "byte " << i;

  // Through the reader hook, as start-up installs it.
  BitmapRGBI::ExternalImageLoadFunc = GlobalUtil::DevilLoadImage;
  BitmapRGBI hooked;
  EXPECT_EQ(1, hooked.LoadImagePath(path.c_str(), 24));
  EXPECT_EQ(2, hooked.width);
  // The hook is static, so it is cleared here before the next test runs.
  BitmapRGBI::ExternalImageLoadFunc = nullptr;
}

// DevIL itself refuses these headers; the loader hands it the classic form.
TEST_F(DevilFiles, LongerBmpHeadersReadAsTheClassicOne) {
  const unsigned char expected[12] = {0, 0, 255, 30, 20, 10, 255, 0, 0, 0, 255, 0};
  struct Case {
    unsigned header;
    int bpp;
  } cases[] = {{124, 24}, {108, 24}, {124, 32}, {108, 32}, {40, 32}};
  for (const Case& c : cases) {
    // Each case gets its own file name, ending in an upper-case extension.
    const std::string path = dir_ + "/p" + std::to_string(c.header) + "_" + std::to_string(c.bpp) + ".BMP";
    std::ofstream(path, std::ios::binary) << TwoByTwoBmp(c.header, c.bpp);
    BitmapRGBI bitmap;
    ASSERT_EQ(1, GlobalUtil::DevilLoadImage(&bitmap, path.c_str())) << c.header << "/" << c.bpp << ": "
                                                                     << BitmapRGBI::ReadFailure();
    ASSERT_EQ(2, bitmap.width);
    ASSERT_EQ(2, bitmap.height);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(expected[i], bitmap.pixels[i]) << c.header << "/" << c.bpp << " byte " << i;
  }
}

TEST_F(DevilFiles, UnreadableFilesGiveZeroAndSayWhy) {
  const std::string v5 = TwoByTwoBmp(124, 24);
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"g.bmp", "BM not really a bitmap", "DevIL cannot read it: "},
      {"e.bmp", "", "empty file"},
      {"cut.bmp", v5.substr(0, v5.size() - 10), "DevIL cannot read it: "},
      {"header.bmp", v5.substr(0, 40), "DevIL cannot read it: "},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ + "/" + c.name;
    std::ofstream(path, std::ios::binary) << c.bytes;
    BitmapRGBI bitmap;
    EXPECT_EQ(0, GlobalUtil::DevilLoadImage(&bitmap, path.c_str())) << c.name;
    // A result of 0 from find means the message begins with the expected text.
    EXPECT_EQ(0u, std::string(BitmapRGBI::ReadFailure()).find(c.why)) << c.name << ": " << BitmapRGBI::ReadFailure();
    EXPECT_EQ(nullptr, bitmap.pixels) << c.name;
  }
  BitmapRGBI bitmap;
  EXPECT_EQ(0, GlobalUtil::DevilLoadImage(&bitmap, (dir_ + "/missing.png").c_str()));
  EXPECT_STREQ("DevIL cannot read it: could not open the file", BitmapRGBI::ReadFailure());
}

}  // namespace
