/*
 * Tests BitmapRGBI's JPEG reader and writer: round trips in colour and grey, header-only reads,
 * reads from bytes in memory, cut and damaged data, warnings and failure reasons, EXIF focal
 * length and GPS values, the returned APP1 segment, and decoding from several threads. OpenJPEG's
 * bits argument asks for 24 (RGB), 8 (grey) or 0 (header only); the optional exif array comes back
 * as focal length, latitude, longitude and altitude, and a size as last argument makes the first
 * argument a byte buffer instead of a path. The JpegFiles fixture gives each test its own /tmp
 * folder, removed in TearDown, and exif_fixture supplies the EXIF payloads and segments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "foundation/BitmapRGBI.h"
#include "foundation/ProcessServices.h"
#include "foundation/tests/exif_fixture.h"

namespace {

// Fixture for tests that write and read files; each test gets a new folder.
class JpegFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korv_jpeg_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
  }
  // Removes the folder and every file the test wrote.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Writes the bytes as they are and returns the path, so a test can write and open in one
  // expression.
  std::string Write(const std::string& name, const std::string& bytes) {
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A smooth colour picture, which JPEG keeps within a few levels at quality 100.
  static void Gradient(BitmapRGBI& b, int width, int height) {
    b.ResizeBitmap(width, height, 24);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // Rows are packed at three bytes per pixel with no padding, as the index 3 * (y * width +
        // x) assumes.
        unsigned char* p = b.pixels + 3 * (y * width + x);
        // Red rises across and green down: at x = 20 of 40, red is 20 * 255 / 40 = 127.
        p[0] = (unsigned char)(x * 255 / width);
        p[1] = (unsigned char)(y * 255 / height);
        p[2] = 128;
      }
  }

  // A 40 x 30 JPEG carrying the given EXIF payload (none when empty).
  std::string JpegWithExif(const std::string& name, const std::vector<uint8_t>& payload) {
    BitmapRGBI b;
    Gradient(b, 40, 30);
    std::vector<uint8_t> segment = exif_fixture::Segment(payload);
    // With no payload a null segment is passed, so the file carries no EXIF; SaveJPEG returns 1 on
    // success.
    EXPECT_EQ(1, b.SaveJPEG(Path(name).c_str(), 100, payload.empty() ? nullptr : segment.data()));
    return Path(name);
  }

  std::string dir_;
};

TEST_F(JpegFiles, RoundTripInColourAndGrey) {
  BitmapRGBI source;
  Gradient(source, 64, 48);
  // At quality 100 each channel decodes to within 4 levels of the source.
  ASSERT_EQ(1, source.SaveJPEG(Path("c.jpg").c_str(), 100));

  BitmapRGBI rgb, grey;
  ASSERT_EQ(1, rgb.OpenJPEG(Path("c.jpg").c_str(), 24));
  ASSERT_EQ(64, rgb.width);
  ASSERT_EQ(48, rgb.height);
  int worst = 0;
  for (int i = 0; i < 64 * 48 * 3; ++i) worst = std::max(worst, std::abs(rgb.pixels[i] - source.pixels[i]));
  EXPECT_LE(worst, 4);

  // Asking for 8 bits converts to grey; every 97th pixel is checked against BitmapGreyValue of the
  // colour decode.
  ASSERT_EQ(1, grey.OpenJPEG(Path("c.jpg").c_str(), 8));
  EXPECT_EQ(8, grey.bits);
  for (int i = 0; i < 64 * 48; i += 97) {
    const unsigned char* p = rgb.pixels + 3 * i;
    EXPECT_EQ(BitmapGreyValue(p[0], p[1], p[2]), grey.pixels[i]);
  }

  // A grey file: one component, spread to three when RGB is asked for.
  ASSERT_EQ(1, grey.SaveJPEG(Path("g.jpg").c_str(), 100));
  BitmapRGBI spread;
  // Pixel 100 spans bytes 300 to 302; all three carry the one grey sample.
  ASSERT_EQ(1, spread.OpenJPEG(Path("g.jpg").c_str(), 24));
  EXPECT_EQ(spread.pixels[300], spread.pixels[301]);
  EXPECT_EQ(spread.pixels[300], spread.pixels[302]);
}

TEST_F(JpegFiles, HeaderOnlyAndMemoryReads) {
  BitmapRGBI source;
  Gradient(source, 33, 17);
  ASSERT_EQ(1, source.SaveJPEG(Path("m.jpg").c_str(), 90));

  BitmapRGBI header;
  // Bits 0 reads only the header: size set, no pixels allocated, bits left at 0.
  ASSERT_EQ(1, header.OpenJPEG(Path("m.jpg").c_str(), 0));
  EXPECT_EQ(33, header.width);
  EXPECT_EQ(17, header.height);
  EXPECT_EQ(0, header.bits);
  EXPECT_EQ(nullptr, header.pixels);

  std::string bytes = ReadAll(Path("m.jpg"));
  const std::string untouched = bytes;
  BitmapRGBI from_file, from_memory;
  ASSERT_EQ(1, from_file.OpenJPEG(Path("m.jpg").c_str(), 24));
  // The size as last argument makes the first a byte buffer; both decodes must match byte for
  // byte.
  ASSERT_EQ(1, from_memory.OpenJPEG(bytes.data(), 24, nullptr, nullptr, (int)bytes.size()));
  EXPECT_EQ(0, memcmp(from_file.pixels, from_memory.pixels, 33 * 17 * 3));
  // The reader must not write into the caller's buffer.
  EXPECT_EQ(untouched, bytes);

  // Cut inside the scan in memory: the fake end marker comes from the
  // reader's own bytes.
  BitmapRGBI cut;
  // Dropping the last 40 bytes still decodes and returns 1.
  EXPECT_EQ(1, cut.OpenJPEG(bytes.data(), 24, nullptr, nullptr, (int)bytes.size() - 40));
  EXPECT_EQ(untouched, bytes);
}

TEST_F(JpegFiles, TruncatedFileDecodesToItsEnd) {
  BitmapRGBI source;
  Gradient(source, 64, 64);
  ASSERT_EQ(1, source.SaveJPEG(Path("t.jpg").c_str(), 95));
  std::string bytes = ReadAll(Path("t.jpg"));
  BitmapRGBI b;
  // Two thirds of the file still returns 1, with the full width and pixels allocated.
  EXPECT_EQ(1, b.OpenJPEG(Write("cut.jpg", bytes.substr(0, bytes.size() * 2 / 3)).c_str(), 24));
  EXPECT_EQ(64, b.width);
  ASSERT_NE(nullptr, b.pixels);
  for (int c = 0; c < 3; ++c) EXPECT_LE(std::abs(source.pixels[c] - b.pixels[c]), 4) << "the top rows are decoded";
}

// The warning reaches the log with the file's name, not standard error;
// a reader running ahead keeps it for later.
TEST_F(JpegFiles, TruncatedFileWarnsInTheLog) {
  BitmapRGBI source;
  Gradient(source, 64, 64);
  ASSERT_EQ(1, source.SaveJPEG(Path("t.jpg").c_str(), 95));
  const std::string bytes = ReadAll(Path("t.jpg"));
  const std::string cut = Write("cut.jpg", bytes.substr(0, bytes.size() / 2));
  // The line names the cut file and ends in \r\n, as the log on standard output does.
  const std::string line = "WARNING: " + cut + ": Corrupt JPEG data: premature end of data segment\r\n";
  BitmapRGBI b;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, b.OpenJPEG(cut.c_str(), 24));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(line, testing::internal::GetCapturedStdout());

  std::string kept;
  // From here warnings go into kept instead of the log, until nullptr is passed.
  BitmapRGBI::KeepReadWarnings(&kept);
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, b.OpenJPEG(cut.c_str(), 8));
  // The whole file adds no warning, so kept holds exactly the one line from the cut read.
  EXPECT_EQ(1, b.OpenJPEG(Path("t.jpg").c_str(), 8));
  BitmapRGBI::KeepReadWarnings(nullptr);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(line, kept);
}

// libjpeg's fatal errors come back as 0; the process goes on.
TEST_F(JpegFiles, DamagedFilesAreRefused) {
  BitmapRGBI source;
  Gradient(source, 16, 16);
  ASSERT_EQ(1, source.SaveJPEG(Path("ok.jpg").c_str(), 90));
  const std::string good = ReadAll(Path("ok.jpg"));
  size_t sof = good.find("\xFF\xC0");
  ASSERT_NE(std::string::npos, sof);
  std::string huge = good;
  // Height and width sit big-endian in bytes 5 to 8 after the frame marker; 0xFFDC is 65500.
  huge[sof + 5] = huge[sof + 7] = '\xFF';  // 65500 x 65500
  huge[sof + 6] = huge[sof + 8] = '\xDC';
  std::string zero_width = good;
  // Both width bytes set to 0.
  zero_width[sof + 7] = zero_width[sof + 8] = 0;
  std::string twelve_bits = good;
  // The precision byte, 4 after the marker, set to 12.
  twelve_bits[sof + 4] = 12;

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"start marker only", "\xFF\xD8"},
      {"not a JPEG", "P5 2 2 255\n1234"},
      {"random bytes", std::string("\xFF\xD8\xFF\xC0\x00\x03\x01\x02\x03\x04\x05", 11)},
      {"65500 x 65500 frame", huge},
      {"zero width", zero_width},
      {"12-bit samples", twelve_bits},
  };
  for (const Case& c : cases) {
    BitmapRGBI b;
    // Each is written to bad.jpg and must give 0 without ending the process.
    EXPECT_EQ(0, b.OpenJPEG(Write("bad.jpg", c.bytes).c_str(), 24)) << c.name;
  }
  BitmapRGBI missing;
  EXPECT_EQ(0, missing.OpenJPEG(Path("missing.jpg").c_str(), 24));
  // For a file that cannot be opened, ReadFailure gives the system's error text.
  EXPECT_STREQ("No such file or directory", BitmapRGBI::ReadFailure());

  // Why, for the caller's message.
  const struct {
    std::string bytes;
    const char* why;
  } said[] = {{"", "empty file"},
              {"P5 2 2 255\n1234", "Not a JPEG file: starts with 0x50 0x35"},
              {twelve_bits, "Unsupported JPEG data precision 12"}};
  for (const auto& c : said) {
    BitmapRGBI b;
    EXPECT_EQ(0, b.OpenJPEG(Write("bad.jpg", c.bytes).c_str(), 24)) << c.why;
    EXPECT_STREQ(c.why, BitmapRGBI::ReadFailure());
  }

  // Every prefix of a good file and scattered damage: any result, no crash.
  for (size_t n = 0; n < good.size(); n += 7) {
    BitmapRGBI b;
    // The size passed is n + 1, so lengths 1, 8, 15 and so on up to the whole file are tried.
    b.OpenJPEG(good.data(), 24, nullptr, nullptr, (int)n + 1);
  }
  // A fixed seed makes the damaged files the same on every run.
  srand(11);
  for (int round = 0; round < 200; ++round) {
    std::string damaged = good;
    // Three random bytes per round, never the first two, so the start marker stays and the reader
    // goes past it.
    for (int k = 0; k < 3; ++k) damaged[2 + rand() % (damaged.size() - 2)] = (char)rand();
    BitmapRGBI b;
    double exif[4];
    // Grey output with the exif array too, so the EXIF parser also sees the damage.
    b.OpenJPEG(damaged.data(), 8, exif, nullptr, (int)damaged.size());
  }
}

TEST_F(JpegFiles, CmykFileIsRefused) {
  // Builds an 8 x 8 four-component CMYK file with libjpeg directly, all samples 0.
  FILE* file = fopen(Path("cmyk.jpg").c_str(), "wb");
  ASSERT_NE(nullptr, file);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = 8;
  cinfo.image_height = 8;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // One row holds 8 pixels of 4 components and is written 8 times.
  unsigned char row[32] = {0};
  JSAMPROW rows[1] = {row};
  for (int y = 0; y < 8; ++y) jpeg_write_scanlines(&cinfo, rows, 1);
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  fclose(file);

  BitmapRGBI b;
  EXPECT_EQ(0, b.OpenJPEG(Path("cmyk.jpg").c_str(), 24));
  EXPECT_STREQ("unsupported colour layout (4 components)", BitmapRGBI::ReadFailure());
  EXPECT_EQ(1, b.OpenJPEG(Path("cmyk.jpg").c_str(), 0)) << "the header alone is fine";
}

TEST_F(JpegFiles, ExifFocalLengthIsScaledToTheDecodedSize) {
  exif_fixture::Builder b(false);
  int ifd0 = b.AddDirectory(), sub = b.AddDirectory();
  // ifd0 only points at sub, where every value read below is stored.
  b.Add(ifd0, b.Pointer(34665, sub));
  b.Add(sub, b.Rational(37386, 5, 1));
  b.Add(sub, b.Short(40962, 4000));
  b.Add(sub, b.Short(40963, 3000));
  b.Add(sub, b.Rational(41486, 4000, 1));
  b.Add(sub, b.Rational(41487, 3000, 1));
  b.Add(sub, b.Short(41488, 2));
  std::string path = JpegWithExif("f.jpg", b.Build());

  double exif[4] = {-1, -1, -1, -1};
  BitmapRGBI bitmap;
  ASSERT_EQ(1, bitmap.OpenJPEG(path.c_str(), 0, exif));
  // Focal length 5 mm at 4000 and 3000 per inch (25.4 mm) gives 787.4 and 590.55 pixels at the
  // 4000 x 3000 size in the EXIF; scaled to the decoded 40 x 30 they are 7.874 and 5.906, averaged
  // to about 6.89.
  const double fx = 4000 * 5 / 25.4, fy = 3000 * 5 / 25.4;
  EXPECT_DOUBLE_EQ((40 * fx / 4000 + 30 * fy / 3000) * 0.5, exif[0]);
  // No GPS in this file, so latitude and altitude read 0.
  EXPECT_EQ(0, exif[1]);
  EXPECT_EQ(0, exif[3]);

  // A file with no EXIF resets all four values to 0 rather than leaving the earlier ones.
  ASSERT_EQ(1, bitmap.OpenJPEG(JpegWithExif("plain.jpg", {}).c_str(), 24, exif));
  EXPECT_EQ(0, exif[0]);
  EXPECT_EQ(0, exif[1]);
  EXPECT_EQ(0, exif[2]);
  EXPECT_EQ(0, exif[3]);
}

TEST_F(JpegFiles, GpsPositionInSignedDegrees) {
  // Degrees are a rational, so {105, 2} is 52.5 and with 15 minutes 52.75; S, W and below sea
  // level make values negative, and altitude is in tenths, so 345 gives 34.5.
  struct Case {
    char lat_ref;
    std::pair<int, int> lat_deg;
    int lat_min;
    char lon_ref;
    int lon_deg, lon_min, altitude_dm;
    bool below;
    double lat, lon, alt;
  } cases[] = {
      {'N', {0, 1}, 30, 'E', 13, 24, 345, false, 0.5, 13.4, 34.5},
      {'S', {0, 1}, 30, 'W', 70, 30, 120, true, -0.5, -70.5, -12.0},
      {'N', {105, 2}, 15, 'E', 0, 0, 0, false, 52.75, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    // Each case is written in both byte orders.
    for (bool motorola : {false, true}) {
      std::string path = JpegWithExif("gps.jpg", exif_fixture::GpsPayload(motorola, c.lat_ref, c.lat_deg, c.lat_min,
                                                                          c.lon_ref, c.lon_deg, c.lon_min,
                                                                          c.altitude_dm, c.below));
      double exif[4] = {-1, -1, -1, -1};
      BitmapRGBI bitmap;
      ASSERT_EQ(1, bitmap.OpenJPEG(path.c_str(), 24, exif));
      // A GPS-only payload has no focal length, so exif[0] is 0.
      EXPECT_EQ(0, exif[0]);
      EXPECT_DOUBLE_EQ(c.lat, exif[1]) << c.lat_ref << motorola;
      EXPECT_DOUBLE_EQ(c.lon, exif[2]) << c.lon_ref << motorola;
      EXPECT_DOUBLE_EQ(c.alt, exif[3]);
    }
  }
}

TEST_F(JpegFiles, EveryApp1SegmentIsReadAndTheLongestKept) {
  std::vector<uint8_t> gps = exif_fixture::GpsPayload(false, 'N', {52, 1}, 0, 'E', 13, 0, 0, false);
  std::string path = JpegWithExif("two.jpg", gps);
  // A longer XMP segment ahead of the EXIF one.
  std::string xmp = "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') + std::string(400, 'x');
  std::string segment = "\xFF\xE1";
  // The segment length is big-endian and counts its own two bytes.
  segment += char((xmp.size() + 2) >> 8);
  segment += char((xmp.size() + 2) & 0xFF);
  std::string bytes = ReadAll(path);
  // Inserted right after the start marker, ahead of the existing segments.
  bytes.insert(2, segment + xmp);
  Write("two.jpg", bytes);

  double exif[4];
  unsigned char* app1 = nullptr;
  BitmapRGBI bitmap;
  ASSERT_EQ(1, bitmap.OpenJPEG(path.c_str(), 24, exif, &app1));
  EXPECT_EQ(52.0, exif[1]) << "the EXIF segment after the XMP one is read too";
  ASSERT_NE(nullptr, app1);
  // app1 points at the longest APP1 segment, the XMP one here, starting with its two length bytes.
  EXPECT_EQ(xmp.size() + 2, (size_t)((app1[0] << 8) | app1[1]));
  EXPECT_EQ(xmp, std::string((char*)app1 + 2, xmp.size()));

  // Written back, the segment reads back the same.
  ASSERT_EQ(1, bitmap.SaveJPEG(Path("copy.jpg").c_str(), 100, app1));
  unsigned char* again = nullptr;
  ASSERT_EQ(1, bitmap.OpenJPEG(Path("copy.jpg").c_str(), 0, nullptr, &again));
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(0, memcmp(app1, again, xmp.size() + 2));
  // The returned segments are new[] arrays owned by the caller.
  delete[] app1;
  delete[] again;

  // Any non-null start value; a file without APP1 must overwrite it with null.
  unsigned char* none = reinterpret_cast<unsigned char*>(1);
  ASSERT_EQ(1, bitmap.OpenJPEG(JpegWithExif("plain.jpg", {}).c_str(), 0, nullptr, &none));
  EXPECT_EQ(nullptr, none);
}

TEST_F(JpegFiles, WriterRefusesWhatItCannotEncode) {
  BitmapRGBI empty;
  // A bitmap with no pixels gives 0.
  EXPECT_EQ(0, empty.SaveJPEG(Path("e.jpg").c_str(), 100));
  BitmapRGBI odd;
  odd.ResizeBitmap(4, 4, 16);
  // Sixteen bits per pixel is refused.
  EXPECT_EQ(0, odd.SaveJPEG(Path("o.jpg").c_str(), 100));
  BitmapRGBI ok;
  Gradient(ok, 4, 4);
  // A folder that does not exist fails the open and gives 0.
  EXPECT_EQ(0, ok.SaveJPEG(Path("no/folder.jpg").c_str(), 100));
}

TEST_F(JpegFiles, ThreadsDecodeAtOnce) {
  BitmapRGBI source;
  Gradient(source, 300, 200);
  ASSERT_EQ(1, source.SaveJPEG(Path("p.jpg").c_str(), 90));
  BitmapRGBI reference;
  ASSERT_EQ(1, reference.OpenJPEG(Path("p.jpg").c_str(), 24));
  const std::string path = Path("p.jpg");
  // One counter per thread, so no thread writes another's slot.
  std::vector<int> same(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) {
        BitmapRGBI b;
        // Counts decodes that succeed and match the single-thread reference exactly.
        same[t] += b.OpenJPEG(path.c_str(), 24) && memcmp(b.pixels, reference.pixels, 300 * 200 * 3) == 0;
      }
      // Frees this thread's scratch buffers before it ends.
      GetThreadLocalBuffer(nullptr, 0);
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(5, same[t]);
}

TEST(JpegRealPhotos, EtPhotosGiveSizeAndFocalLength) {
  // KORV_SHARED_DATA_DIR names the shared photo folder; the test skips when the set is absent.
  const std::string dir = std::string(KORV_SHARED_DATA_DIR) + "ET/";
  if (!std::ifstream(dir + "et000.jpg")) GTEST_SKIP() << "photo set ET is missing in " << dir;
  // 5.40625 mm lens; focal-plane resolution 320000/103 and 96000/31 per inch,
  // EXIF size 640 x 480, the size of the photos themselves.
  const double fx = 320000.0 / 103 * 5.40625 / 25.4, fy = 96000.0 / 31 * 5.40625 / 25.4;
  for (int i = 0; i < 9; ++i) {
    char name[24];
    snprintf(name, sizeof(name), "et%03d.jpg", i);
    double exif[4] = {0, 0, 0, 0};
    BitmapRGBI b;
    // Only the first photo is decoded fully; the rest are header reads, which must still give the
    // size and focal length.
    ASSERT_EQ(1, b.OpenJPEG((dir + name).c_str(), i == 0 ? 24 : 0, exif)) << name;
    EXPECT_EQ(640, b.width);
    EXPECT_EQ(480, b.height);
    // fx is about 661.27 and fy about 659.13, so the expected value is about 660.2 pixels at the
    // photos' own size.
    EXPECT_NEAR((fx + fy) * 0.5, exif[0], 1e-3) << name;
    // These photos carry no GPS position.
    EXPECT_EQ(0, exif[1]);
    EXPECT_EQ(0, exif[2]);
  }
}

TEST(JpegRealPhotos, BerlinPhotosCarryGps) {
  const std::string path = std::string(KORV_SHARED_DATA_DIR) + "berlin/01.jpg";
  if (!std::ifstream(path)) GTEST_SKIP() << "photo set berlin is missing: " << path;
  double exif[4] = {0, 0, 0, 0};
  BitmapRGBI b;
  // Read as grey, with the position checked only to a few tenths of a degree.
  ASSERT_EQ(1, b.OpenJPEG(path.c_str(), 8, exif));
  EXPECT_EQ(3264, b.width);
  EXPECT_EQ(2448, b.height);
  EXPECT_NEAR(52.5, exif[1], 0.2);
  EXPECT_NEAR(13.4, exif[2], 0.3);
  // A focal length is present as well.
  EXPECT_GT(exif[0], 0);
}

}  // namespace
