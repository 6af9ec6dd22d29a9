/*
 * Exercises BitmapRGBI's PNM readers and writers, grey conversion, resizing, sampling and raster
 * adoption under Google Test. The BitmapFiles fixture gives each file test its own temporary
 * directory, made in SetUp and removed in TearDown. Write places hand-made input files there, and
 * ReadAll reads output back byte for byte. File tests check the returned status, bit depth, size
 * and pixel bytes, and rejection cases also check that a raster held beforehand survives.
 */
#include "foundation/BitmapRGBI.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class BitmapFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing X characters in place, so the pattern must be a writable
    // array; on failure it returns null and ASSERT stops the test before dir_ is set.
    char pattern[] = "/tmp/korv_bitmap_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
  }
  // The quotes keep the shell from splitting the directory path.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Overwrites any earlier file of the same name and returns its full path; the temporary ofstream
  // is closed at the end of the statement, before the path is used.
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST(BitmapGrey, SinglePrecisionInFixedOrder) {
  // Values where double precision or another order would round differently.
  struct Case {
    unsigned char r, g, b, grey;
  } cases[] = {{200, 100, 50, 123}, {255, 255, 255, 255}, {1, 1, 1, 1},   {128, 128, 128, 128},
               {100, 100, 100, 100}, {255, 0, 0, 73},      {0, 255, 0, 154}, {0, 0, 255, 26}};
  // The int() casts make the failure message print numbers rather than characters.
  for (const Case& c : cases) EXPECT_EQ(c.grey, BitmapGreyValue(c.r, c.g, c.b)) << int(c.r) << "," << int(c.g);
}

TEST_F(BitmapFiles, BinaryPgmReadsAsGreyOrSpreadToRgb) {
  // The header declares width 4 and height 2, so exactly 8 raw bytes follow.
  std::string path = Write("a.pgm", std::string("P5 4 2 255\n") + "\x01\x02\x03\x04\x05\x06\x07\x08");
  BitmapRGBI grey;
  ASSERT_EQ(1, grey.OpenPGM(path.c_str(), 8));
  EXPECT_EQ(8, grey.bits);
  EXPECT_EQ(4, grey.width);
  EXPECT_EQ(2, grey.height);
  EXPECT_EQ(std::string("\x01\x02\x03\x04\x05\x06\x07\x08"), std::string((char*)grey.pixels, 8));

  BitmapRGBI rgb;
  // At 24 bits each grey sample fills all three channels, so pixel i holds i+1 at offsets 3i to
  // 3i+2.
  ASSERT_EQ(1, rgb.OpenPGM(path.c_str(), 24));
  for (int i = 0; i < 8; ++i)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(i + 1, rgb.pixels[3 * i + c]);
}

TEST_F(BitmapFiles, PpmReadAsGreyUsesUnsignedSamples) {
  BitmapRGBI binary, ascii;
  // The bytes C8 64 32 are 200, 100, 50, the first grey case, so 123 is expected.
  ASSERT_EQ(1, binary.OpenPPM(Write("b.ppm", "P6 1 1 255\n\xC8\x64\x32").c_str(), 8));
  EXPECT_EQ(123, binary.pixels[0]);
  // The ASCII sample 300 exceeds the declared maximum and is stored as 300 & 0xFF = 44.
  ASSERT_EQ(1, ascii.OpenPPM(Write("a.ppm", "P3 2 1 255\n200 100 50  300 1 2\n").c_str(), 24));
  EXPECT_EQ(200, ascii.pixels[0]);
  EXPECT_EQ(300 & 0xFF, ascii.pixels[3]) << "no rescaling, low byte kept";
  BitmapRGBI p2;
  ASSERT_EQ(1, p2.OpenPGM(Write("a.pgm", "P2 2 1 255\n7 9\n").c_str(), 8));
  EXPECT_EQ(9, p2.pixels[1]);
}

// Headers are judged before any allocation: a rejected file costs no memory
// and leaves the raster already held untouched.
TEST_F(BitmapFiles, RejectedPnmHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"max value 256", "P5 2 2 256\n1234"},
      {"width 0", "P5 0 2 255\n"},
      {"magic P4", "P4 2 2 255\n1234"},
      {"comment line", "P5\n# made by hand\n2 2 255\n1234"},
      {"short raster", "P5 4 4 255\n12345"},
      {"raster without its separator", "P5 2 2 255\n"},
      {"short ascii raster", "P2 2 2 255\n1 2 3"},
      {"absurd size", "P5 100000 100000 255\n1234"},
      {"bogus size of a colour magic", "P6 60000 60000 255\n1234"},
      {"negative size", "P5 -3 2 255\n123456"},
      {"long magic word", std::string(5000, 'P') + " 2 2 255\n1234"},
      {"empty file", ""},
  };
  // Loaded before each attempt so a rejected file can be seen to leave width, height and bytes as
  // they were.
  const unsigned char held[3] = {1, 2, 3};
  for (const Case& c : cases) {
    BitmapRGBI bitmap;
    bitmap.SetPixelMatrix(3, 1, 8, held);
    EXPECT_EQ(0, bitmap.OpenPGM(Write("bad.pgm", c.bytes).c_str(), 8)) << c.name;
    EXPECT_EQ(3, bitmap.width) << c.name;
    EXPECT_EQ(1, bitmap.height) << c.name;
    ASSERT_NE(nullptr, bitmap.pixels) << c.name;
    EXPECT_EQ(0, memcmp(held, bitmap.pixels, 3)) << c.name;
  }
  BitmapRGBI colour;
  // colour starts with no raster, so after each failed read pixels must still be null; 3 x 3 at 24
  // bits needs 27 bytes but only 2 follow.
  EXPECT_EQ(0, colour.OpenPPM(Write("bad.ppm", "P6 3 3 255\n12").c_str(), 24));
  EXPECT_EQ(nullptr, colour.pixels);
  EXPECT_EQ(0, colour.OpenPPM(Write("bad.ppm", "P6 60000 60000 255\n12").c_str(), 24));
  EXPECT_EQ(nullptr, colour.pixels);
  EXPECT_EQ(0, colour.OpenPPM((dir_ + "/missing.ppm").c_str(), 24));
  // A raster long enough but damaged inside still fails.
  EXPECT_EQ(0, colour.OpenPPM(Write("bad.ppm", "P3 2 1 255\n1 2 3 4 x 6").c_str(), 24));
}

TEST_F(BitmapFiles, WritersConvertAndWriteExactHeaders) {
  BitmapRGBI rgb;
  const unsigned char pixels[6] = {200, 100, 50, 1, 2, 3};
  rgb.SetPixelMatrix(2, 1, 24, pixels);
  std::string pgm = dir_ + "/out.pgm";
  ASSERT_EQ(1, rgb.SavePGMB(pgm.c_str()));
  // The magic and size lines end in CR LF, the max value line in a single LF; the first pixel 200,
  // 100, 50 becomes 123.
  EXPECT_EQ(std::string("P5\r\n2 1\r\n255\n") + char(123) + char(BitmapGreyValue(1, 2, 3)), ReadAll(pgm));

  BitmapRGBI grey;
  const unsigned char g[2] = {9, 250};
  grey.SetPixelMatrix(2, 1, 8, g);
  std::string ppm = dir_ + "/out.ppm";
  ASSERT_EQ(1, grey.SavePPMB(ppm.c_str()));
  EXPECT_EQ(std::string("P6\r\n2 1\r\n255\n\x09\x09\x09\xFA\xFA\xFA"), ReadAll(ppm));

  BitmapRGBI back;
  // The test expects equal channels to convert back to the same grey value.
  ASSERT_EQ(1, back.OpenPPM(ppm.c_str(), 8));
  EXPECT_EQ(9, back.pixels[0]);
  EXPECT_EQ(250, back.pixels[1]);
}

TEST_F(BitmapFiles, FailedWriteKeepsTheOldFile) {
  std::string path = Write("keep.pgm", "old");
  BitmapRGBI empty;
  // A bitmap with no raster can't be saved, and the existing file must stay "old".
  EXPECT_EQ(0, empty.SavePGMB(path.c_str()));

  // A disk that fills up halfway: a file size limit in a child process.
  BitmapRGBI big;
  // 200 x 200 = 40000 bytes, far over the 1000-byte limit set below, so each write fails partway.
  big.ResizeBitmap(200, 200, 8);
  memset(big.pixels, 7, 200 * 200);
  // The limit is set only in a forked child so the test process keeps writing normally; exit code
  // 0 means both savers reported failure.
  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // Ignoring SIGXFSZ makes an oversized write fail with an error instead of killing the child.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    // _exit ends the child at once, so it doesn't go on running the rest of the test program.
    _exit(big.SavePGMB(path.c_str()) == 0 && big.SavePPMB(path.c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "a short write must be reported";
  EXPECT_EQ("old", ReadAll(path));
  // The directory must hold only keep.pgm, so any other file a saver created was removed.
  EXPECT_EQ(0, std::system(("test $(ls '" + dir_ + "' | wc -l) -eq 1").c_str())) << "temporary file left behind";
}

int fake_loader_calls = 0;
// Installed as ExternalImageLoadFunc; counts calls and reports success with a 3 x 3, 24-bit raster
// without reading the file.
int FakeLoader(BitmapRGBI* bitmap, const char*) {
  ++fake_loader_calls;
  bitmap->ResizeBitmap(3, 3, 24);
  return 1;
}

TEST_F(BitmapFiles, LoadImagePathChoosesReaderByExtension) {
  Write("g.pgm", std::string("P5 1 1 255\n") + char(77));
  Write("g.ppm", std::string("P6 1 1 255\n") + "abc");
  BitmapRGBI bitmap;
  // The hook is static and shared by all bitmaps, so it is reset to null at the end for later
  // tests.
  BitmapRGBI::ExternalImageLoadFunc = nullptr;
  EXPECT_EQ(0, bitmap.LoadImagePath((dir_ + "/photo.jpeg").c_str(), 24)) << "no external loader";
  BitmapRGBI::ExternalImageLoadFunc = FakeLoader;
  fake_loader_calls = 0;
  EXPECT_EQ(1, bitmap.LoadImagePath((dir_ + "/photo.jpeg").c_str(), 24));
  EXPECT_EQ(1, bitmap.LoadImagePath((dir_ + "/photo.png").c_str(), 24));
  EXPECT_EQ(2, fake_loader_calls);
  EXPECT_EQ(0, bitmap.LoadImagePath((dir_ + "/photo.JPG").c_str(), 24)) << "JPEG reader, file missing";
  EXPECT_EQ(0, bitmap.LoadImagePath((dir_ + "/noextension").c_str(), 24));
  // The count is unchanged, so neither .JPG nor a name without an extension reached the external
  // loader.
  EXPECT_EQ(2, fake_loader_calls);
  BitmapRGBI::ExternalImageLoadFunc = nullptr;

  // Requesting 0 bits keeps the file's own depth: 8 for PGM, 24 for PPM.
  ASSERT_EQ(1, bitmap.LoadImagePath((dir_ + "/g.pgm").c_str(), 0));
  EXPECT_EQ(8, bitmap.bits);
  ASSERT_EQ(1, bitmap.LoadImagePath((dir_ + "/g.ppm").c_str(), 0));
  EXPECT_EQ(24, bitmap.bits);
  // 'c' is the third byte of "abc", the blue channel of the only pixel.
  EXPECT_EQ('c', bitmap.pixels[2]);
}

TEST(Bitmap, ResizeKeepsSameShapeAndMarksChange) {
  BitmapRGBI b;
  ASSERT_EQ(1, b.ResizeBitmap(4, 3, 24));
  unsigned char* first = b.pixels;
  b.changed = 0;
  // Resizing to the same shape keeps the same buffer but still sets changed to 1.
  ASSERT_EQ(1, b.ResizeBitmap(4, 3, 24));
  EXPECT_EQ(first, b.pixels);
  EXPECT_EQ(1, b.changed);
  // A depth of 0 records the size with no raster.
  ASSERT_EQ(1, b.ResizeBitmap(5, 5, 0));
  EXPECT_EQ(nullptr, b.pixels);
  EXPECT_EQ(5, b.width);
  // The 65500 x 65500 raster is refused, and pixels is left null.
  EXPECT_EQ(0, b.ResizeBitmap(65500, 65500, 24)) << "beyond the raster limit";
  EXPECT_EQ(nullptr, b.pixels);

  BitmapRGBI other;
  other.ResizeBitmap(2, 2, 8);
  unsigned char* raster = other.pixels;
  b.ReleasePixelData();
  // Takes over other's raster pointer and depth and nulls other's pointer, so only one bitmap owns
  // the buffer.
  b.ReplaceBitmapRGBI(other);
  EXPECT_EQ(raster, b.pixels);
  EXPECT_EQ(8, b.bits);
  EXPECT_EQ(nullptr, other.pixels);
}

TEST(Bitmap, GetPixelSamplesWithCentresAtHalfIntegers) {
  // 2 x 2: red channel 0, 100 / 200, 40.
  const unsigned char px[12] = {0, 1, 2, 100, 1, 2, 200, 1, 2, 40, 1, 2};
  BitmapRGBI b;
  b.SetPixelMatrix(2, 2, 24, px);
  struct Case {
    float x, y;
    int red;
    bool inside;
  } cases[] = {
      {0.5f, 0.5f, 0, true},      // a pixel centre, copied
      {0.2f, 0.2f, 0, false},     // clamped onto the same pixel
      {1.0f, 0.5f, 50, true},     // horizontal only
      {0.5f, 1.0f, 100, true},    // vertical only
      {1.0f, 1.0f, 85, true},     // bilinear: (0 + 100 + 200 + 40) / 4
      {1.5f, 1.5f, 40, true},     // far corner, never beyond the last column
      {9.0f, 0.5f, 100, false},   // right of the image
  };
  for (const Case& c : cases) {
    unsigned char rgb[3];
    // The return says whether the point lay inside; a point outside still fills rgb from the
    // clamped pixel, so (9.0, 0.5) reads column 1 of row 0, red 100.
    EXPECT_EQ(c.inside, b.GetPixel(rgb, c.x, c.y)) << c.x << "," << c.y;
    EXPECT_EQ(c.red, rgb[0]) << c.x << "," << c.y;
    EXPECT_EQ(1, rgb[1]);
  }
}

TEST(Bitmap, SetPixelMatrixAndSetFullBitmapRefuseBadArguments) {
  BitmapRGBI b;
  const unsigned char px[3] = {1, 2, 3};
  // A depth of 16 and a width of 0 are both refused, leaving no raster.
  b.SetPixelMatrix(1, 1, 16, px);
  EXPECT_EQ(nullptr, b.pixels);
  b.SetPixelMatrix(0, 1, 24, px);
  EXPECT_EQ(nullptr, b.pixels);
  unsigned char* adopted = new unsigned char[3];
  // The buffer is adopted as given, not copied, and the test expects changed to stay 0.
  b.SetFullBitmap(1, 1, 24, adopted);
  EXPECT_EQ(adopted, b.pixels);
  EXPECT_EQ(0, b.changed);
}

}  // namespace
