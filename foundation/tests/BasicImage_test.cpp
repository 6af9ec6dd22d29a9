/*
 * Tests BasicImage, the record of one photo. They cover how it names feature and combo files,
 * loads headers and pixels, reports unreadable files, samples feature colours and writes them
 * back, and runs detection through FeatureDetectHook. Further tests cover sharing descriptors and
 * file writes between threads. The fixtures make throwaway files in a private /tmp folder and put
 * back the global settings and the detector hook that tests change. Output is captured so the
 * printed lines can be compared. The last test installs counting view hooks to see which GL work a
 * record does with and without a context.
 */
#include "foundation/BasicImage.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FeatureDetectHook.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/ProcessServices.h"

namespace {

// Feature file names: a known image extension, in any case, is replaced by .sift. .jpeg and names
// without an extension get .sift appended, and a dot inside a folder name is not taken as an
// extension.
TEST(BasicImagePaths, FeatureAndComboPaths) {
  BasicImage photo;
  char out[BasicImage::kPathMax];
  struct Case {
    const char* name;
    const char* sift;
  } sift_cases[] = {
      {"dir/IMG_1.JPG", "dir/IMG_1.sift"}, {"dir/IMG_1", "dir/IMG_1.sift"}, {"a.jpeg", "a.jpeg.sift"},
      {"b.Pgm", "b.sift"},                 {"v.1/photo", "v.1/photo.sift"},
      // A photo's path is taken as it is on disk: its folders may hold '\'
      // or '"'. Only words read from a model file or list are converted.
      {"a\\b/IMG_1.JPG", "a\\b/IMG_1.sift"}, {"say \"x\"/p.bmp", "say \"x\"/p.sift"},
  };
  for (const Case& c : sift_cases) {
    ASSERT_NE(0, photo.FillSiftPath(c.name, out)) << c.name;
    EXPECT_STREQ(c.sift, out) << c.name;
  }

  // FillComboPath gives a name without an extension .jpg in place, so the name buffer must be
  // writable and kPathMax long.
  char name[BasicImage::kPathMax] = "list/a";
  ASSERT_NE(0, photo.FillComboPath(name, out));
  EXPECT_STREQ("list/a.jpg", name);
  EXPECT_STREQ("list/a.sift", out);
  // A list name's backslashes become slashes, and the extension keeps its case.
  strcpy(name, "list\\b.PPM");
  ASSERT_NE(0, photo.FillComboPath(name, out));
  EXPECT_STREQ("list/b.PPM", name);
  EXPECT_STREQ("list/b.sift", out);

  // kPathMax - 3 characters leave no room. With .jpg and the terminator the name needs kPathMax +
  // 2 bytes, and with .sift it needs kPathMax + 3.
  std::string long_name(BasicImage::kPathMax - 3, 'x');
  strcpy(name, long_name.c_str());
  EXPECT_EQ(0, photo.FillComboPath(name, out)) << "a name that cannot take \".jpg\" is refused";
  // A refused name is left as it was.
  EXPECT_EQ(long_name, name);
  EXPECT_EQ(0, photo.FillSiftPath(long_name.c_str(), out));
}

// Names of a record with no file: an empty record matches nothing, and SetVirtualImage fills
// title, extension and pinned without reading a file.
TEST(BasicImagePaths, NamesOfThePhoto) {
  BasicImage photo;
  char out[BasicImage::kPathMax];
  EXPECT_EQ(0, photo.CompareFilePath(""));
  EXPECT_EQ(0, photo.CompareFilePath("/a/b.jpg")) << "an empty record names nothing";
  EXPECT_EQ(0, photo.GetFullPhotoPath(out));

  photo.SetVirtualImage("unknown.jpg");
  // For this name the test expects '*' in place of the title's first letter.
  EXPECT_STREQ("*nknown", photo.title);
  EXPECT_STREQ("jpg", photo.extension);
  EXPECT_EQ(1, photo.pinned);
  // GetFullPhotoPath returns the length it wrote, and the string is built from that length.
  EXPECT_EQ(std::string("*nknown.jpg"), std::string(out, photo.GetFullPhotoPath(out)));

  struct Case {
    const char* name;
    const char* short_name;
  } cases[] = {{"d\\IMG_20120101.jpg", "IMG..20101"}, {"d\\IMG_0001.jpg", "IMG_0001"}, {"d\\ABCDEFGHIJKL", "CDEFGHIJKL"}};
  for (const Case& c : cases) {
    BasicImage p;
    p.SetVirtualImage(c.name);
    EXPECT_STREQ(c.short_name, p.getShortName()) << c.name;
    const std::string full = std::string(p.path) + "." + p.extension;
    // Only a name with an extension can be rebuilt as path plus extension.
    if (*p.extension) {
      EXPECT_EQ(1, p.CompareFilePath(full.c_str())) << "path untouched by getShortName";
    }
  }

  // A virtual name keeps its backslash. CompareFilePath wants the whole name, extension included,
  // and GetMatchFilePath is the path without the extension.
  BasicImage a, b;
  a.SetVirtualImage("x\\p.jpg");
  b.SetVirtualImage("x\\p.jpg");
  EXPECT_EQ(1, a.CompareFilePath("x\\p.jpg"));
  EXPECT_EQ(0, a.CompareFilePath("x\\p.jpgx"));
  EXPECT_EQ(0, a.CompareFilePath("x\\p"));
  EXPECT_EQ(1, a.CheckSamePhoto(b));
  EXPECT_EQ("x\\p", a.GetMatchFilePath());
}

// Photo files made in a temporary folder: a 64 x 48 JPEG and, on request,
// its feature file.
class PhotoFiles : public ::testing::Test {
 protected:
  // Each test gets a fresh mkdtemp folder. The three settings and the detector hook that tests
  // change are saved here and put back in TearDown, so one test's changes never reach the next.
  void SetUp() override {
    char pattern[] = "/tmp/korv_photo_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    saved_auto_ = GlobalConfig::param_sift_auto_extract;
    saved_exif_ = GlobalConfig::param_use_exif_focal_length;
    saved_error_ = GlobalConfig::param_cpu_sift_error_code;
    saved_hook_ = FeatureDetectHook::ExtractSIFT;
  }
  void TearDown() override {
    GlobalConfig::param_sift_auto_extract = saved_auto_;
    GlobalConfig::param_use_exif_focal_length = saved_exif_;
    GlobalConfig::param_cpu_sift_error_code = saved_error_;
    FeatureDetectHook::ExtractSIFT = saved_hook_;
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Flat colour (60, 120, 180): every sampled colour is known.
  std::string MakeJpeg(const std::string& name) {
    BitmapRGBI b;
    b.ResizeBitmap(64, 48, 24);
    for (int i = 0; i < 64 * 48; ++i) {
      b.pixels[3 * i] = 60;
      b.pixels[3 * i + 1] = 120;
      b.pixels[3 * i + 2] = 180;
    }
    EXPECT_EQ(1, b.SaveJPEG(Path(name).c_str(), 100));
    return Path(name);
  }
  // n SIFT features inside the photo, colour slots zero.
  std::string MakeFeatureFile(const std::string& name, int n) {
    FeatureData f;
    f.ResizeFeatureData(n, 5);
    for (int i = 0; i < n; ++i) {
      // Positions step by one pixel per feature from (5.5, 7.25). Column 2 is the colour slot,
      // left 0 so no colour is stored.
      float* row = (*f.locations)[i];
      row[0] = 5.5f + i;
      row[1] = 7.25f + i;
      row[2] = 0;
      row[3] = 2.0f + i;
      row[4] = 0.5f;
      // Every descriptor byte of feature i is 10 + i, so any byte identifies the block; feature
      // 2's are all 12.
      memset((*f.descriptors)[i], 10 + i, 128);
    }
    // saveSIFTB2 returns 0 on success.
    EXPECT_EQ(0, f.saveSIFTB2(Path(name).c_str()));
    return Path(name);
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Counts entries whose names do not start with '.', which leaves out . and .. themselves.
  int FileCount() const {
    int n = 0;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }
  // The colour slot is a float column holding bytes. Its first three are red, green and blue, read
  // here as 0xRRGGBB.
  static unsigned Colour(const float* row) {
    unsigned char b[4];
    memcpy(b, &row[2], 4);
    return unsigned(b[0]) << 16 | unsigned(b[1]) << 8 | b[2];
  }

  std::string dir_;
  // TearDown puts these back if SetUp stops at the mkdtemp assertion before saving the real
  // values.
  int saved_auto_ = 0, saved_exif_ = 1, saved_error_ = 0;
  int (*saved_hook_)(Points<unsigned char>&, FeatureData&, const char*) = nullptr;
};

// Within a JPEG's rounding of the flat colour (60, 120, 180).
bool NearFlat(unsigned rgb) {
  // Each channel must be within 3 of the flat colour: 0x3D7AB2 passes, while 0x407AB2 is 4 off in
  // red and fails.
  const int r = rgb >> 16, g = (rgb >> 8) & 255, b = rgb & 255;
  return std::abs(r - 60) <= 3 && std::abs(g - 120) <= 3 && std::abs(b - 180) <= 3;
}

// A .sift name loads the photo with the same title, here x.jpg. Bits 0 reads only the header, so
// width and height are known but no pixels are held.
TEST_F(PhotoFiles, LoadsHeaderOnlyAndFeatureNamesLoadTheJpeg) {
  MakeJpeg("x.jpg");
  MakeFeatureFile("x.sift", 2);
  BasicImage photo;
  testing::internal::CaptureStdout();
  ASSERT_EQ(1, photo.LoadImagePathEX(Path("x.sift").c_str(), 0));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("x\r\nimage_size:\t64x48\r\n")) << log;
  EXPECT_STREQ("x", photo.title);
  EXPECT_STREQ("jpg", photo.extension);
  EXPECT_EQ(0, photo.BitmapRGBI::bits);
  EXPECT_EQ(nullptr, photo.pixels);
  EXPECT_EQ(64, photo.PhotoINFO::width);
  EXPECT_EQ(48, photo.PhotoINFO::height);
  EXPECT_EQ(1, photo.CompareFilePath(Path("x.jpg").c_str()));

  const std::string before = photo.path;
  testing::internal::CaptureStdout();
  // Failed loads leave the earlier photo's path and title as they were.
  EXPECT_EQ(0, photo.LoadImagePathEX(Path("missing.jpg").c_str(), 24));
  EXPECT_EQ(0, photo.LoadImagePathEX(Path("x").c_str(), 24)) << "no extension";
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(before, photo.path);
  EXPECT_STREQ("x", photo.title);

  // GetPixelData reads the pixels from the file, at 24 bits, when none are held;
  // SafeReleasePixelData drops them again.
  ASSERT_NE(nullptr, photo.GetPixelData()) << "pixels read again on demand";
  EXPECT_EQ(24, photo.BitmapRGBI::bits);
  photo.SafeReleasePixelData();
  EXPECT_EQ(nullptr, photo.pixels);
}

// Each unreadable photo gets one whole "ERROR: " line naming it and why;
// a list position waits for the photo's report and is dropped with an error.
TEST_F(PhotoFiles, UnreadablePhotosAreNamedOnAnErrorLine) {
  MakeJpeg("x.jpg");
  std::ofstream(Path("notes.jpg")) << "These are notes";
  // realpath resolves the folder. The unreadable file is named by its resolved full path, while
  // the missing one is named as it was given.
  char folder[PATH_MAX];
  ASSERT_NE(nullptr, realpath(dir_.c_str(), folder));
  const std::string full = folder;
  BasicImage photo;
  testing::internal::CaptureStdout();
  // Number 7 goes to the first report, the notes.jpg error, and is dropped there, so the later
  // x.jpg line has no number. After 3 is set, the next success prints as "3: x".
  BasicImage::SetReportNumber(7);
  EXPECT_EQ(0, photo.LoadImagePathEX(Path("notes.jpg").c_str(), 0));
  EXPECT_EQ(0, photo.LoadImagePathEX(Path("missing.jpg").c_str(), 0));
  EXPECT_EQ(1, photo.LoadImagePathEX(Path("x.jpg").c_str(), 0));
  BasicImage::SetReportNumber(3);
  EXPECT_EQ(1, photo.LoadImagePathEX(Path("x.jpg").c_str(), 0));
  // The error for the bad file quotes its first two bytes.
  EXPECT_EQ("ERROR: Unable to read " + full + "/notes.jpg: Not a JPEG file: starts with 0x54 0x68\r\n"
            "ERROR: Unable to read " + Path("missing.jpg") + ": No such file or directory\r\n"
            "x\r\nimage_size:\t64x48\r\n"
            "3: x\r\nimage_size:\t64x48\r\n",
            testing::internal::GetCapturedStdout());

  // A model's cameras may name photos that are not there.
  testing::internal::CaptureStdout();
  // Quiet mode silences only missing files; a file with bad content is still reported.
  BasicImage::SetQuietWhenMissing(1);
  EXPECT_EQ(0, photo.LoadImagePathEX(Path("missing.jpg").c_str(), 0));
  EXPECT_EQ(0, photo.LoadImagePathEX(Path("notes.jpg").c_str(), 0));
  BasicImage::SetQuietWhenMissing(0);
  EXPECT_EQ("ERROR: Unable to read " + full + "/notes.jpg: Not a JPEG file: starts with 0x54 0x68\r\n",
            testing::internal::GetCapturedStdout());

  // Pixels asked for later, from a file that went bad meanwhile.
  std::ofstream(Path("x.jpg"), std::ios::trunc) << "";
  // The emptied x.jpg is read only when pixels are asked for, and that read reports the empty
  // file.
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, photo.GetPixelData());
  EXPECT_EQ("ERROR: Unable to read " + full + "/x.jpg: empty file\r\n", testing::internal::GetCapturedStdout());
}

TEST_F(PhotoFiles, ExifFocalLengthOnlyWhenAllowed) {
  const std::string source = std::string(KORV_SHARED_DATA_DIR) + "ET/et000.jpg";
  // The test is skipped, not failed, when the shared photos are not installed.
  if (access(source.c_str(), R_OK) != 0) GTEST_SKIP() << "shared photos missing: " << source;
  ASSERT_EQ(0, std::system(("cp '" + source + "' '" + Path("et.JPG") + "'").c_str()));
  testing::internal::CaptureStdout();
  GlobalConfig::param_use_exif_focal_length = 1;
  BasicImage trusted;
  ASSERT_EQ(1, trusted.LoadImagePathEX(Path("et.JPG").c_str(), 0));
  GlobalConfig::param_use_exif_focal_length = 0;
  BasicImage guessed;
  ASSERT_EQ(1, guessed.LoadImagePathEX(Path("et.JPG").c_str(), 0));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(PhotoINFO::FOCAL_TRUSTED, trusted.focal_state);
  EXPECT_NE(std::string::npos, log.find("focal_length:\t")) << log;
  EXPECT_EQ(PhotoINFO::FOCAL_GUESSED, guessed.focal_state);
  EXPECT_FLOAT_EQ(640 * 1.2f, guessed.focal_length);
}

// A pinned 100 x 100 photo whose pixel (x, y) is (x, y, (3x + 5y) % 256),
// so a 3 x 3 mean and a single pixel differ in the third channel at edges.
class ColourSampling : public ::testing::Test {
 protected:
  // Sets up a pinned virtual record in a private folder. The third channel is x*x + 5*y*y mod 256
  // and so is not linear: the 3 x 3 mean of a linear channel, such as the first two, equals its
  // centre pixel and could not tell a mean from a single pixel.
  void SetUp() override {
    // Colours are written back beside the photo's path: keep it private.
    char pattern[] = "/tmp/korv_colour_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    std::vector<unsigned char> rgb(100 * 100 * 3);
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 100; ++x) {
        unsigned char* p = &rgb[3 * (y * 100 + x)];
        p[0] = (unsigned char)x;
        p[1] = (unsigned char)y;
        p[2] = (unsigned char)((x * x + 5 * y * y) % 256);
      }
    }
    photo_.SetVirtualImage((dir_ + "/colour.ppm").c_str());
    // The 24-bit pixels are handed straight to the record. Because it is pinned, it keeps them
    // after sampling.
    photo_.SetPixelMatrix(100, 100, 24, rgb.data());
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  unsigned Pixel(int x, int y) const {
    const unsigned char* p = photo_.pixels + 3 * (y * 100 + x);
    return unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2];
  }
  // Mean of the 3 x 3 block, truncated per channel; valid only for 1 <= x, y <= 98.
  unsigned Mean(int x, int y) const {
    int sum[3] = {0, 0, 0};
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        for (int c = 0; c < 3; ++c) sum[c] += photo_.pixels[3 * ((y + dy) * 100 + x + dx) + c];
    return unsigned(sum[0] / 9) << 16 | unsigned(sum[1] / 9) << 8 | unsigned(sum[2] / 9);
  }
  std::string dir_;
  BasicImage photo_;
};

// Positions are truncated toward zero. Outside 0..99 the colour is black; at 2..98 on both axes it
// is the 3 x 3 mean; at 0, 1 or 99 on an axis it is a single pixel. So -0.5 truncates to 0 and
// takes pixel (0, 3), -1.5 becomes -1 and is black, and 100.0 is one past the last column.
TEST_F(ColourSampling, TruncatedPositionSinglePixelOrMean) {
  struct Case {
    float x, y;
    int kind;  // 0 black, 1 single pixel, 2 mean
    int px, py;
  } cases[] = {
      {0.7f, 5.2f, 1, 0, 5},   {50.9f, 1.5f, 1, 50, 1}, {50.9f, 2.5f, 2, 50, 2}, {-1.5f, 3, 0, 0, 0},
      {-0.5f, 3, 1, 0, 3},     {98.9f, 50, 2, 98, 50},  {99.5f, 50, 1, 99, 50},  {100.0f, 50, 0, 0, 0},
      {50, 98.5f, 2, 50, 98},  {50, 99.2f, 1, 50, 99},  {50, -7, 0, 0, 0},
  };
  const int n = int(sizeof(cases) / sizeof(cases[0]));
  photo_.ResizeFeatureData(n, 5);
  for (int i = 0; i < n; ++i) {
    float* row = (*photo_.locations)[i];
    row[0] = cases[i].x;
    row[1] = cases[i].y;
    row[2] = 0;
    row[3] = 1;
    row[4] = 0;
  }
  // color_state 2 marks colours sampled from pixels; in later tests 1 marks colours read from the
  // file.
  photo_.ComputeColorData(0);
  EXPECT_EQ(2, photo_.color_state);
  ASSERT_NE(nullptr, photo_.pixels) << "a pinned photo keeps its pixels";
  for (int i = 0; i < n; ++i) {
    const Case& c = cases[i];
    const unsigned want = c.kind == 0 ? 0 : c.kind == 1 ? Pixel(c.px, c.py) : Mean(c.px, c.py);
    unsigned char b[4];
    // The slot's bytes read as 0xRRGGBB, as in PhotoFiles::Colour.
    memcpy(b, &(*photo_.locations)[i][2], 4);
    EXPECT_EQ(want, unsigned(b[0]) << 16 | unsigned(b[1]) << 8 | b[2]) << c.x << ", " << c.y;
  }
}

// A record made with two columns gets the colour column added. The feature at (-3, 4) lies outside
// and is black, so its fourth byte is set to 1 and the slot is not all zero.
TEST_F(ColourSampling, BlackFirstFeatureIsMarkedAndGreyFillsAllChannels) {
  photo_.ResizeFeatureData(1, 2);
  (*photo_.locations)[0][0] = -3;
  (*photo_.locations)[0][1] = 4;
  photo_.ComputeColorData(0);
  ASSERT_EQ(3, photo_.locations->width) << "points are widened to take a colour";
  unsigned char b[4];
  memcpy(b, &(*photo_.locations)[0][2], 4);
  EXPECT_EQ(0, b[0] | b[1] | b[2]);
  EXPECT_EQ(1, b[3]) << "a coloured store never starts with an all-zero slot";
  EXPECT_EQ(1, photo_.CheckFileColorData());

  // An 8-bit photo's grey value fills all three channels.
  BasicImage grey;
  grey.SetVirtualImage((dir_ + "/grey.pgm").c_str());
  std::vector<unsigned char> g(16 * 16, 77);
  grey.SetPixelMatrix(16, 16, 8, g.data());
  grey.ResizeFeatureData(1, 5);
  (*grey.locations)[0][0] = 8;
  (*grey.locations)[0][1] = 8;
  grey.ComputeColorData(0);
  memcpy(b, &(*grey.locations)[0][2], 4);
  EXPECT_EQ(77, b[0]);
  EXPECT_EQ(77, b[1]);
  EXPECT_EQ(77, b[2]);

  // GetPixelMatrix returns the grey photo as it is. Colour becomes a rounded weighted sum whose
  // weights add up to 65536. At (30, 40) the pixel is (30, 40, 196), so (30*19595 + 40*38470 +
  // 196*7471 + 32768) >> 16 = 55.
  Points<unsigned char> out;
  ASSERT_EQ(1, grey.GetPixelMatrix(out));
  EXPECT_EQ(77, out[15][15]);
  ASSERT_EQ(1, photo_.GetPixelMatrix(out));
  const unsigned char* p = photo_.pixels + 3 * (40 * 100 + 30);
  EXPECT_EQ((p[0] * 19595 + p[1] * 38470 + p[2] * 7471 + 32768) >> 16, out[40][30]);
}

// GetPixelMatrixN brightens a dark photo, returns the factor it used and prints a note when that
// factor is not 1. 60 times 3.2 gives 192, while 64 and 200 are left alone.
TEST(BasicImageGrey, DarkPhotosAreBrightenedForDetection) {
  struct Case {
    unsigned char value;
    float factor;
    unsigned char grey;
  } cases[] = {{40, 3.5f, 139}, {60, 3.2f, 192}, {64, 1.0f, 64}, {200, 1.0f, 200}};  // 40 * 3.5 truncates from 139.99
  for (const Case& c : cases) {
    std::vector<unsigned char> rgb(8 * 8 * 3, c.value);
    Points<unsigned char> out;
    testing::internal::CaptureStdout();
    EXPECT_FLOAT_EQ(c.factor, BasicImage::GetPixelMatrixN(rgb.data(), 8, 8, out)) << int(c.value);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(8, out.height);
    EXPECT_EQ(c.grey, out[7][7]) << int(c.value);
    EXPECT_EQ(c.factor != 1.0f, log.find("(pixel intensity is normalized)") != std::string::npos);
  }
}

// SetCombo with 24 bits still reads only the header and the locations; descriptors and colours
// come later.
TEST_F(PhotoFiles, BatchBindingReadsLocationsAndSamplesColoursLater) {
  MakeJpeg("p.jpg");
  const std::string sift = MakeFeatureFile("p.sift", 3);
  const std::string before = ReadAll(sift);
  BasicImage photo;
  testing::internal::CaptureStdout();
  photo.SetCombo(Path("p.jpg").c_str(), sift.c_str(), 24);
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("#sift count:\t3\r\n\r\n"));
  EXPECT_EQ(0, photo.BitmapRGBI::bits) << "batch runs read headers only";
  EXPECT_EQ(3, photo.count);
  EXPECT_EQ(nullptr, photo.descriptors);
  EXPECT_EQ(0, photo.color_state);

  testing::internal::CaptureStdout();
  // UpdateVisualData reads the pixels, samples colours into the locations, writes them back to the
  // feature file and drops the pixels.
  photo.UpdateVisualData();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(2, photo.color_state);
  EXPECT_EQ(nullptr, photo.pixels) << "pixels dropped once colours are sampled";
  EXPECT_TRUE(NearFlat(Colour((*photo.locations)[2]))) << std::hex << Colour((*photo.locations)[2]);

  const std::string after = ReadAll(sift);
  // The write-back keeps the file's size and everything past the first 80 bytes, where the
  // descriptors lie.
  ASSERT_EQ(before.size(), after.size());
  EXPECT_EQ(before.substr(80), after.substr(80)) << "descriptors untouched by the colour write-back";
  BasicImage again;
  testing::internal::CaptureStdout();
  // A fresh binding of the same file finds colours in it. Descriptors load on demand, and feature
  // 2's are all 12.
  again.SetCombo(Path("p.jpg").c_str(), sift.c_str(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, again.color_state) << "colours now come from the file";
  ASSERT_NE(nullptr, again.getDescriptorData());
  EXPECT_EQ(12, (*again.descriptors)[2][127]);
  // Only the photo and its feature file remain; the write-back leaves no temporary file.
  EXPECT_EQ(2, FileCount());
}

TEST_F(PhotoFiles, ReconstructionBindingKeepsThreeColumns) {
  MakeJpeg("r.jpg");
  const std::string sift = MakeFeatureFile("r.sift", 4);
  FeatureData coloured;
  ASSERT_EQ(1, coloured.ReadSIFTB(sift.c_str()));
  (*coloured.locations)[0][2] = 1.0f;
  ASSERT_EQ(0, coloured.saveSIFTB2(sift.c_str()));

  BasicImage photo;
  testing::internal::CaptureStdout();
  // SetComboT keeps three location columns and reads colours from the file, again without pixels.
  photo.SetComboT(Path("r.jpg").c_str(), sift.c_str());
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("#sift count:\t4\r\n\r\n")) << log;
  ASSERT_NE(nullptr, photo.locations);
  EXPECT_EQ(3, photo.locations->width);
  EXPECT_EQ(1.0f, (*photo.locations)[0][2]);
  EXPECT_EQ(1, photo.color_state);
  EXPECT_EQ(0, photo.BitmapRGBI::bits);

  // Other formats than JPEG are header-only too, whatever their reader does.
  BitmapRGBI grey;
  // A PGM is loaded header-only as well: width 6 comes from its header, and no pixels are held.
  grey.ResizeBitmap(6, 4, 8);
  memset(grey.pixels, 9, 24);
  ASSERT_EQ(1, grey.SavePGMB(Path("g.pgm").c_str()));
  BasicImage pgm;
  testing::internal::CaptureStdout();
  ASSERT_EQ(1, pgm.LoadImagePathEX(Path("g.pgm").c_str(), 0));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, pgm.BitmapRGBI::bits);
  EXPECT_EQ(nullptr, pgm.pixels);
  EXPECT_EQ(6, pgm.PhotoINFO::width);
}

TEST_F(PhotoFiles, TextFeatureFileIsConvertedAndDamagedOneReported) {
  MakeJpeg("t.jpg");
  // Automatic extraction is off, so a failed read cannot be covered by detecting again.
  GlobalConfig::param_sift_auto_extract = 0;
  // One feature with a 128-value descriptor in text form; the first read rewrites the file in
  // binary.
  std::string text = "1 128\n3 4 2 0.5\n";
  for (int j = 0; j < 128; ++j) text += "40 ";
  std::ofstream(Path("t.sift")) << text;
  BasicImage photo;
  testing::internal::CaptureStdout();
  photo.SetCombo(Path("t.jpg").c_str(), Path("t.sift").c_str(), 0);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string::npos, log.find("ERROR")) << log;
  EXPECT_EQ(1, photo.count);
  EXPECT_EQ(0u, ReadAll(Path("t.sift")).find("SIFTV4.0")) << "the text file became binary";

  std::string bytes = ReadAll(Path("t.sift"));
  // Cutting 100 bytes off the binary file makes the next read fail with an ERROR line and leave an
  // empty record.
  std::ofstream(Path("t.sift"), std::ios::binary) << bytes.substr(0, bytes.size() - 100);
  BasicImage damaged;
  testing::internal::CaptureStdout();
  damaged.SetCombo(Path("t.jpg").c_str(), Path("t.sift").c_str(), 0);
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("ERROR: ")) << log;
  EXPECT_EQ(0, damaged.count);
  EXPECT_EQ(nullptr, damaged.locations);
}

// Counts the times the hook runs, so a test can tell whether detection happened.
int fake_detections = 0;
int FakeDetector(Points<unsigned char>& grey, FeatureData& features, const char*) {
  ++fake_detections;
  features.ResizeFeatureData(4, 5);
  for (int i = 0; i < 4; ++i) {
    float* row = (*features.locations)[i];
    row[0] = grey.width / 2.0f + i;
    row[1] = grey.height / 2.0f;
    row[2] = 0;
    row[3] = 4.0f - i;
    row[4] = 0;
    memset((*features.descriptors)[i], i, 128);
  }
  features.changed = 1;
  return 1;
}

TEST_F(PhotoFiles, DetectionGoesThroughTheHook) {
  MakeJpeg("d.jpg");
  GlobalConfig::param_cpu_sift_error_code = 0;
  BasicImage photo;
  testing::internal::CaptureStdout();
  ASSERT_EQ(1, photo.LoadImagePathEX(Path("d.jpg").c_str(), 0));
  photo.index = 7;

  // With no hook set, ValidateFeatureData reports an error, keeps no features and writes no file.
  FeatureDetectHook::ExtractSIFT = nullptr;
  EXPECT_EQ(0, photo.ValidateFeatureData()) << "no detector, no detection";
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("ERROR: unable to compute features")) << log;
  EXPECT_EQ(0, photo.count);
  EXPECT_NE(0, access(Path("d.sift").c_str(), F_OK));

  FeatureDetectHook::ExtractSIFT = FakeDetector;
  fake_detections = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, photo.ValidateFeatureData());
  // The second call finds the four features and does not detect again. The log shows the index
  // padded to four digits.
  EXPECT_EQ(0, photo.ValidateFeatureData()) << "a photo with features is left alone";
  log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, fake_detections);
  EXPECT_NE(std::string::npos, log.find("SIFT: 0007, 64x48, \t4, ")) << log;
  // Detection also samples the colours and stores them in d.sift.
  EXPECT_EQ(2, photo.color_state);
  FeatureData stored;
  ASSERT_EQ(1, stored.ReadSIFTB(Path("d.sift").c_str()));
  EXPECT_EQ(4, stored.count);
  EXPECT_TRUE(NearFlat(Colour((*stored.locations)[0])));

  BasicImage placeholder;
  // A "?" placeholder record is never detected, so the count stays 1.
  placeholder.SetVirtualImage("?");
  EXPECT_EQ(0, placeholder.ValidateFeatureData());
  EXPECT_EQ(1, fake_detections);

  // Missing feature file with automatic extraction on.
  MakeJpeg("e.jpg");
  // With extraction on, binding a photo whose feature file is missing detects the features and
  // writes the file.
  GlobalConfig::param_sift_auto_extract = 1;
  BasicImage added;
  testing::internal::CaptureStdout();
  added.SetCombo(Path("e.jpg").c_str(), Path("e.sift").c_str(), 24);
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("#sift count:\t4")) << log;
  EXPECT_EQ(0, access(Path("e.sift").c_str(), F_OK));
}

// The outside sift as the user break leaves it: ended, so the run failed
// with code 6 while the break is set.
int StoppedSift(Points<unsigned char>&, FeatureData& features, const char*) {
  GlobalConfig::param_cpu_sift_error_code = 6;
  features.changed = 1;
  return 0;
}

// Every road that detects a photo's features says that sift was stopped and
// that the photo keeps none, not an error code or a count of zero; the
// detection of missing features does not count the photo.
TEST_F(PhotoFiles, AStoppedSiftIsSaidOnEveryRoadThatDetects) {
  // Each road runs with the stopped detector and the terminate flag set. Each must print its own
  // form of the User Break line, with no ERROR, no features and no feature file.
  FeatureDetectHook::ExtractSIFT = StoppedSift;
  GlobalConfig::param_sift_auto_extract = 1;
  const std::string stopped = "User Break: sift was stopped; the photo keeps no features\r\n";
  struct Road {
    const char* name;
    std::string line;
  };
  const Road roads[] = {{"missing features", "SIFT: 0004, 64x48, \t" + stopped},
                        {"single-image view", "SIFT #:\t" + stopped},
                        {"adding a photo", "SIFT:\t" + Path("v.jpg") + "\r\n" + stopped + "#sift count:\t0\r\n"}};
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    // The photo is made anew for each road, and v.sift must never appear.
    MakeJpeg("v.jpg");
    GlobalConfig::param_cpu_sift_error_code = 0;
    // __TerminateFlag stands for the user break. It is cleared right after the output is taken, so
    // later tests do not see it.
    GlobalTasks::__TerminateFlag = 1;
    BasicImage photo;
    testing::internal::CaptureStdout();
    const std::string name = road.name;
    if (name == "missing features") {
      ASSERT_EQ(1, photo.LoadImagePathEX(Path("v.jpg").c_str(), 0));
      photo.index = 4;
      EXPECT_EQ(0, photo.ValidateFeatureData()) << "a stopped photo is not counted as detected";
    } else if (name == "single-image view") {
      photo.LoadImageEZ(Path("v.jpg").c_str(), 24);
    } else {
      photo.SetCombo(Path("v.jpg").c_str(), Path("v.sift").c_str(), 24);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    GlobalTasks::__TerminateFlag = 0;
    EXPECT_NE(std::string::npos, log.find(road.line)) << log;
    EXPECT_EQ(std::string::npos, log.find("ERROR")) << log;
    EXPECT_EQ(0, photo.count);
    EXPECT_NE(0, access(Path("v.sift").c_str(), F_OK));
  }
}

// A new photo's pixels are not held from the delayed loading until its
// detection: a set of hundreds of photos would hold all of them at once.
TEST_F(PhotoFiles, NewPhotoDropsItsPixelsAndDetectionReadsThemAgain) {
  MakeJpeg("n.jpg");
  GlobalConfig::param_cpu_sift_error_code = 0;
  FeatureDetectHook::ExtractSIFT = FakeDetector;
  BasicImage photo;
  testing::internal::CaptureStdout();
  ASSERT_EQ(1, photo.LoadImagePathEX(Path("n.jpg").c_str(), 0));
  photo.index = 3;
  // UpdateVisualData on a photo with no features yet still drops the pixels, while keeping the
  // 24-bit format.
  photo.UpdateVisualData();
  EXPECT_EQ(nullptr, photo.pixels) << "no features yet, pixels dropped all the same";
  EXPECT_EQ(24, photo.BitmapRGBI::bits);

  fake_detections = 0;
  // Detection reads the pixels again, samples colours from them and then drops them once more.
  EXPECT_EQ(1, photo.ValidateFeatureData());
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, fake_detections);
  EXPECT_NE(std::string::npos, log.find("SIFT: 0003, 64x48, \t4, ")) << log;
  EXPECT_EQ(2, photo.color_state) << "colours sampled from the pixels read again";
  EXPECT_TRUE(NearFlat(Colour((*photo.locations)[0]))) << std::hex << Colour((*photo.locations)[0]);
  EXPECT_EQ(nullptr, photo.pixels);
}

TEST_F(PhotoFiles, SingleImageViewDetectsWhenTheFileHasNoFeatures) {
  MakeJpeg("s.jpg");
  FeatureDetectHook::ExtractSIFT = FakeDetector;
  BasicImage photo;
  testing::internal::CaptureStdout();
  // LoadImageEZ detects when the photo has no feature file and stores the result. The second load
  // reads s.sift instead: locations only, with the colours already in them.
  ASSERT_EQ(1, photo.LoadImageEZ(Path("s.jpg").c_str(), 24));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("SIFT #:\t4\r\n"));
  EXPECT_EQ(4, photo.count);

  BasicImage from_file;
  testing::internal::CaptureStdout();
  ASSERT_EQ(1, from_file.LoadImageEZ(Path("s.jpg").c_str(), 24));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(4, from_file.count);
  EXPECT_EQ(nullptr, from_file.descriptors) << "locations only from the file";
  EXPECT_EQ(1, from_file.CheckFileColorData());
}

// Two records of one photo (same title, same feature file) sampling and
// writing back colours on two threads: the file must always be whole.
TEST_F(PhotoFiles, TwoThreadsOnOnePhotoKeepItsFeatureFileWhole) {
  MakeJpeg("c.jpg");
  const std::string sift = MakeFeatureFile("c.sift", 50);
  BasicImage a, b;
  testing::internal::CaptureStdout();
  a.SetCombo(Path("c.jpg").c_str(), sift.c_str(), 0);
  b.SetCombo(Path("c.jpg").c_str(), sift.c_str(), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(50, a.count);
  // One record writes with descriptors (whole file), the other without.
  ASSERT_NE(nullptr, b.getDescriptorData());
  a.BitmapRGBI::bits = 24;
  b.BitmapRGBI::bits = 24;
  auto work = [](BasicImage* photo) {
    // Forty write-backs from each thread onto the same feature file.
    for (int k = 0; k < 40; ++k) photo->ComputeColorData(1);
    GetThreadLocalBuffer(nullptr, 0);
  };
  std::thread ta(work, &a), tb(work, &b);
  ta.join();
  tb.join();
  FeatureData stored;
  // Afterwards the file must read whole: all 50 features, sampled colours, feature 49's descriptor
  // still 59, and no temporary file left.
  ASSERT_EQ(1, stored.ReadSIFTB(sift.c_str()));
  EXPECT_EQ(50, stored.count);
  EXPECT_TRUE(NearFlat(Colour((*stored.locations)[30])));
  EXPECT_EQ(10 + 49, (*stored.descriptors)[49][0]);
  EXPECT_EQ(2, FileCount()) << "no temporary file left behind";
}

// Matching workers ask for one photo's descriptors at once: all of them get
// the one block that stays loaded, never one another thread has replaced or
// freed. Rounds load again into the same record (its block deleted) or into
// a fresh one.
TEST_F(PhotoFiles, ThreadsAskingForDescriptorsShareOneLoad) {
  struct Case {
    const char* name;
    int features, threads;
    bool fresh_record;
  };
  // The same-record case uses 2000 features and 4 threads, the fresh case 400 and 6; each runs 20
  // rounds.
  const Case cases[] = {{"same record", 2000, 4, false}, {"fresh records", 400, 6, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeJpeg("m.jpg");
    const std::string sift = MakeFeatureFile("m.sift", c.features);
    std::unique_ptr<BasicImage> photo;
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      if (c.fresh_record || !photo) {
        photo.reset(new BasicImage);
        testing::internal::CaptureStdout();
        photo->SetCombo(Path("m.jpg").c_str(), sift.c_str(), 0);
        testing::internal::GetCapturedStdout();
        // A fresh binding holds no descriptors, so the round's threads race to load them.
        ASSERT_EQ(nullptr, photo->descriptors);
      } else {
        // Deleting the block and clearing the pointer makes the next round load again into the
        // same record.
        delete photo->descriptors;
        photo->descriptors = nullptr;
      }
      std::vector<Points<unsigned char>*> got(c.threads, nullptr);
      std::vector<long> sums(c.threads, 0);
      std::atomic<int> waiting{c.threads};
      std::vector<std::thread> threads;
      for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&, t] {
          // Each thread counts itself in and spins until all have, so the getDescriptorData calls
          // start as close together as possible.
          --waiting;
          while (waiting > 0) std::this_thread::yield();
          got[t] = photo->getDescriptorData(0);
          // Summing every byte reads the whole block, so a block freed or replaced by another
          // thread would give a different sum.
          if (got[t] != nullptr)
            for (int i = 0; i < got[t]->height * got[t]->width; ++i) sums[t] += got[t]->data[i];
        });
      }
      for (std::thread& t : threads) t.join();
      for (int t = 0; t < c.threads; ++t) {
        // Every thread must hold the block the record keeps, and all the sums must agree.
        EXPECT_EQ(photo->descriptors, got[t]) << "thread " << t;
        EXPECT_EQ(sums[0], sums[t]);
      }
      ASSERT_NE(nullptr, photo->descriptors);
      EXPECT_EQ(c.features, photo->descriptors->height);
    }
  }
}

// While the test holds the photo's PhotoLock, a worker's colour write-back must leave the file
// unchanged; once the lock is released the write goes through.
TEST_F(PhotoFiles, ColourWriteBackWaitsForThePhotosMutex) {
  MakeJpeg("w.jpg");
  const std::string sift = MakeFeatureFile("w.sift", 5);
  const std::string before = ReadAll(sift);
  BasicImage photo;
  testing::internal::CaptureStdout();
  photo.SetCombo(Path("w.jpg").c_str(), sift.c_str(), 0);
  testing::internal::GetCapturedStdout();
  photo.BitmapRGBI::bits = 24;

  std::unique_ptr<BasicImage::PhotoLock> held(new BasicImage::PhotoLock(photo));
  std::atomic<int> started{0};
  std::thread worker([&] {
    started = 1;
    photo.ComputeColorData(1);
    GetThreadLocalBuffer(nullptr, 0);
  });
  while (!started) std::this_thread::yield();
  // The yields give the worker time to reach the lock before the file is checked.
  for (int k = 0; k < 2000; ++k) std::this_thread::yield();
  EXPECT_EQ(before, ReadAll(sift)) << "written while another thread held the photo's mutex";
  // Releasing the lock lets the write-back finish, and join waits for it.
  held.reset();
  worker.join();
  EXPECT_NE(before, ReadAll(sift));
  EXPECT_EQ(2, photo.color_state);
}

// Counts every view hook call; EnterContext reports success.
class CountingHooks : public BasicImageViewHooks {
 public:
  int EnterContext(GLContext*) override {
    ++entered;
    return 1;
  }
  void LeaveContext(GLContext*) override { ++left; }
  void LockContext(GLContext*) override { ++locked; }
  void UnlockContext(GLContext*) override { ++unlocked; }
  void CreateThumbnail(BasicImage&) override { ++thumbnails; }
  void DeleteGLObjects(BasicImage&) override { ++deleted; }
  int entered = 0, left = 0, locked = 0, unlocked = 0, thumbnails = 0, deleted = 0;
};

// View work goes only through BasicImage::__ViewHooks, and only for a record made with a context.
TEST_F(PhotoFiles, ViewWorkOnlyThroughTheHooksAndOnlyWithAContext) {
  MakeJpeg("g.jpg");
  CountingHooks hooks;
  BasicImage::__ViewHooks = &hooks;
  testing::internal::CaptureStdout();
  {
    // A record without a context makes no GL calls, even with hooks installed and pixels read.
    BasicImage batch;
    ASSERT_EQ(1, batch.LoadImagePathEX(Path("g.jpg").c_str(), 24));
  }
  EXPECT_EQ(0, hooks.thumbnails + hooks.deleted) << "no context, no GL work";
  {
    GLContext* context = reinterpret_cast<GLContext*>(&hooks);  // never dereferenced here
    BasicImage shown(context);
    ASSERT_EQ(1, shown.LoadImagePathEX(Path("g.jpg").c_str(), 0));
    EXPECT_EQ(0, hooks.thumbnails) << "no thumbnail from a header";
    // UpdateVisualData makes the thumbnail inside an entered context.
    shown.UpdateVisualData();
    EXPECT_EQ(1, hooks.thumbnails);
    EXPECT_EQ(1, hooks.entered);
  }
  testing::internal::GetCapturedStdout();
  BasicImage::__ViewHooks = nullptr;
  // Destroying the shown record deletes its GL objects in a second entered context. Every enter is
  // matched by a leave, and every lock by an unlock.
  EXPECT_EQ(1, hooks.deleted);
  EXPECT_EQ(2, hooks.entered);
  EXPECT_EQ(hooks.entered, hooks.left);
  EXPECT_EQ(hooks.locked, hooks.unlocked);
}

}  // namespace
