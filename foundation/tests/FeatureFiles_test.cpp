/*
 * Exercises FeatureData's feature files, in a fresh temporary folder for each test. The binary
 * layout is a 20-byte header (four-byte magic, four-byte version, then point count, location width
 * and descriptor width as ints), float location rows, 128-byte descriptor rows and a four-byte end
 * marker. The tests cover the full and partial readers, overwriting in place and appending, the
 * two text layouts chosen by GlobalConfig::param_use_vlfeat_or_vesk, text-to-binary conversion,
 * and the static readers and exports. Writers return 0 and readers 1 on success. On failure they
 * print a line with "ERROR: ", keep existing files intact and leave no extra files behind, which
 * FileCount checks.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/FeaturePoints.h"
#include "foundation/GlobalConfig.h"

namespace {

// Features with distinct, non-round values so that a byte out of place shows.
void MakeFeatures(FeatureData& f, int n, int width = 5) {
  // The store gets n rows of width floats and n rows of 128 descriptor bytes.
  f.ResizeFeatureData(n, width);
  for (int i = 0; i < n; ++i) {
    // Row 1, column 2 for instance holds 0.37 + 2 + 0.125 = 2.495.
    for (int c = 0; c < width; ++c) (*f.locations)[i][c] = 0.37f * i + c + 0.125f;
    // The cast keeps the low byte, so large products wrap round.
    for (int j = 0; j < 128; ++j) (*f.descriptors)[i][j] = (unsigned char)(i * 7 + j * 3);
  }
}

// The counts are appended in host byte order, which the first test shows matches the header
// saveSIFTB2 writes.
std::string Header(const char* magic, const char* version, int npoint, int locdim, int desdim) {
  std::string h = std::string(magic, 4) + std::string(version, 4);
  const int counts[3] = {npoint, locdim, desdim};
  h.append(reinterpret_cast<const char*>(counts), 12);
  return h;
}

class FeatureFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korv_features_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    // The global text layout switch is saved here and restored in TearDown, because several tests
    // set it.
    saved_layout_ = GlobalConfig::param_use_vlfeat_or_vesk;
  }
  void TearDown() override {
    GlobalConfig::param_use_vlfeat_or_vesk = saved_layout_;
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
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
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  // Counts entries whose names do not start with a dot. Tests use it to find temporary files left
  // behind.
  int FileCount() const {
    int n = 0;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }

  std::string dir_;
  int saved_layout_ = 0;
};

TEST_F(FeatureFiles, BinaryLayoutAndBitIdenticalRoundTrip) {
  FeatureData f;
  MakeFeatures(f, 2);
  const std::string path = Path("a.sift");
  ASSERT_EQ(0, f.saveSIFTB2(path.c_str()));
  const std::string bytes = ReadAll(path);
  ASSERT_EQ(320u, bytes.size()) << "20 + 2*5*4 + 2*128 + 4";
  EXPECT_EQ(Header("SIFT", "V4.0", 2, 5, 128), bytes.substr(0, 20));
  // The last four bytes, at 320 - 4 = 316, are the end marker.
  EXPECT_EQ(std::string("\xff" "EOF"), bytes.substr(316));

  FeatureData back;
  ASSERT_EQ(1, back.ReadSIFTB(path.c_str()));
  EXPECT_EQ(2, back.count);
  // A freshly read store is marked changed and keeps the file's version.
  EXPECT_EQ(1, back.changed);
  EXPECT_EQ(FeatureData::kVersionV4, back.locations->version);
  // 40 bytes are 2 rows of 5 floats, and 256 bytes are 2 descriptors of 128.
  EXPECT_EQ(0, memcmp(f.locations->data, back.locations->data, 40));
  EXPECT_EQ(0, memcmp(f.descriptors->data, back.descriptors->data, 256));
  // Writing the read copy again must reproduce the file byte for byte.
  ASSERT_EQ(0, back.saveSIFTB2(Path("b.sift").c_str()));
  EXPECT_EQ(bytes, ReadAll(Path("b.sift")));
}

TEST_F(FeatureFiles, ViewsAreWrittenRowByRow) {
  FeatureData f;
  MakeFeatures(f, 4);
  const int picks[] = {3, 1};
  FeatureData view;
  // The checks below show that the view's location row 0 is source row 3 and its descriptor row 1
  // is source row 1. So the writer must follow the picked rows rather than the source's storage.
  view.SetFeatureClip(f, 2, picks, 1);
  ASSERT_EQ(0, view.saveSIFTB2(Path("v.sift").c_str()));
  FeatureData back;
  ASSERT_EQ(1, back.ReadSIFTB(Path("v.sift").c_str()));
  EXPECT_EQ(0, memcmp((*f.locations)[3], (*back.locations)[0], 20));
  EXPECT_EQ(0, memcmp((*f.descriptors)[1], (*back.descriptors)[1], 128));
}

TEST_F(FeatureFiles, MserMagicAndVersionFiveAreRead) {
  FeatureData f;
  MakeFeatures(f, 3);
  ASSERT_EQ(0, f.saveSIFTB2(Path("m.sift").c_str()));
  std::string bytes = ReadAll(Path("m.sift"));
  // The first eight bytes are the magic and the version.
  bytes.replace(0, 8, "MSERV5.0");
  const std::string path = Write("m.sift", bytes);
  FeatureData back;
  ASSERT_EQ(1, back.ReadSIFTB(path.c_str()));
  EXPECT_EQ(3, back.count);
  EXPECT_EQ(0x302E3556, back.locations->version);
  int npoint = 0, desdim = 0;
  EXPECT_EQ(0, FeatureData::OpenSeekSIFT(path.c_str(), npoint, desdim)) << "the descriptor export wants SIFT";
}

TEST_F(FeatureFiles, MissingFileAndWrongMagicLeaveTheStore) {
  FeatureData f;
  MakeFeatures(f, 2);
  // A missing file gives -1 and leaves the two features in place. A file with the wrong magic
  // gives 0, prints an error and also keeps them.
  EXPECT_EQ(-1, f.ReadSIFTB(Path("none.sift").c_str()));
  EXPECT_EQ(2, f.count);
  const std::string text = Write("t.sift", "2 128\n1 2 3 4\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, f.ReadSIFTB(text.c_str()));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("ERROR: ")) << out;
  EXPECT_EQ(2, f.count);
  ASSERT_NE(nullptr, f.descriptors);
}

// Every reader refuses a damaged file with a message and an empty store;
// none of them may report success or read beyond the file.
TEST_F(FeatureFiles, DamagedFilesAreFailuresForEveryReader) {
  FeatureData good;
  MakeFeatures(good, 3);
  ASSERT_EQ(0, good.saveSIFTB2(Path("good.sift").c_str()));
  const std::string bytes = ReadAll(Path("good.sift"));
  // Each case damages a valid 3-feature file: it is cut at various points, has counts that are too
  // large, zero or negative, has a descriptor width other than 128, or claims more points than its
  // bytes hold.
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"cut in the descriptors", bytes.substr(0, bytes.size() - 40)},
      {"cut in the locations", bytes.substr(0, 30)},
      {"header only", bytes.substr(0, 20)},
      {"half a header", bytes.substr(0, 12)},
      {"absurd npoint", Header("SIFT", "V4.0", 0x7fffffff, 5, 128) + bytes.substr(20)},
      {"absurd locdim", Header("SIFT", "V4.0", 3, 0x40000000, 128) + bytes.substr(20)},
      {"npoint zero", Header("SIFT", "V4.0", 0, 5, 128) + bytes.substr(20)},
      {"negative npoint", Header("SIFT", "V4.0", -3, 5, 128) + bytes.substr(20)},
      {"negative locdim", Header("SIFT", "V4.0", 3, -5, 128) + bytes.substr(20)},
      {"desdim 64", Header("SIFT", "V4.0", 3, 5, 64) + bytes.substr(20)},
      {"npoint larger than the data", Header("SIFT", "V4.0", 4, 5, 128) + bytes.substr(20)},
  };
  for (const Case& c : cases) {
    const std::string path = Write("bad.sift", c.data);
    // Readers 0 to 2 replace the whole store and must leave it empty. Reader 3 reads descriptors
    // only and must keep the two descriptor rows the store already had.
    for (int reader = 0; reader < 4; ++reader) {
      FeatureData f;
      MakeFeatures(f, 2);
      testing::internal::CaptureStdout();
      int result = 0;
      switch (reader) {
        case 0: result = f.ReadSIFTB(path.c_str()); break;
        case 1: result = f.ReadSIFTB_LOC(path.c_str()); break;
        case 2: result = f.ReadSIFTB_LOCT(path.c_str(), -1); break;
        case 3: result = f.ReadSIFTB_DES(path.c_str(), 0); break;
      }
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(0, result) << c.what << ", reader " << reader;
      EXPECT_NE(std::string::npos, out.find("ERROR: ")) << c.what << ", reader " << reader;
      if (reader < 3) {
        EXPECT_EQ(0, f.count) << c.what << ", reader " << reader;
        EXPECT_EQ(nullptr, f.locations) << c.what << ", reader " << reader;
      } else {
        EXPECT_EQ(2, f.descriptors->height) << "descriptors kept: " << c.what;
      }
    }
    // The static readers get buffers large enough for 3 rows and must refuse the file as well.
    float loc[64];
    unsigned char des[512];
    EXPECT_EQ(0, FeatureData::ReadSIFTB(path.c_str(), loc, des, 3)) << c.what;
    int npoint = 0, desdim = 0;
    EXPECT_EQ(0, FeatureData::OpenSeekSIFT(path.c_str(), npoint, desdim)) << c.what;
  }
}

TEST_F(FeatureFiles, PartialReaders) {
  FeatureData f;
  MakeFeatures(f, 100);
  const std::string path = Path("p.sift");
  ASSERT_EQ(0, f.saveSIFTB2(path.c_str()));

  FeatureData loc;
  MakeFeatures(loc, 1);
  // The location reader fills count and locations from the file, replacing the single feature that
  // was there, and leaves descriptors null.
  ASSERT_EQ(1, loc.ReadSIFTB_LOC(path.c_str()));
  EXPECT_EQ(100, loc.count);
  EXPECT_EQ(nullptr, loc.descriptors) << "descriptors stay on disk";
  EXPECT_EQ(0, memcmp(f.locations->data, loc.locations->data, 100 * 5 * 4));

  FeatureData all;
  // With -1 every row is read, but only three of the five columns are kept. They go into a store
  // that owns its data rather than viewing another.
  ASSERT_EQ(1, all.ReadSIFTB_LOCT(path.c_str(), -1));
  ASSERT_EQ(3, all.locations->width);
  EXPECT_EQ(100, all.locations->height);
  EXPECT_EQ(0, all.locations->is_view);
  EXPECT_EQ((*f.locations)[99][2], (*all.locations)[99][2]);

  FeatureData ten;
  // A limit of 10 reads the first 10 rows and lowers count to match.
  ASSERT_EQ(1, ten.ReadSIFTB_LOCT(path.c_str(), 10));
  EXPECT_EQ(10, ten.locations->height);
  EXPECT_EQ(10, ten.count) << "a loop over count must stay within the rows read";

  FeatureData des;
  // count is preset so the test shows that the descriptor reader leaves it alone while reading 7
  // rows.
  des.count = 5;
  ASSERT_EQ(1, des.ReadSIFTB_DES(path.c_str(), 7));
  EXPECT_EQ(7, des.descriptors->height);
  EXPECT_EQ(5, des.count);
  EXPECT_EQ(0, memcmp(f.descriptors->data, des.descriptors->data, 7 * 128));

  FeatureData two;
  MakeFeatures(two, 2, 2);
  ASSERT_EQ(0, two.saveSIFTB2(Path("two.sift").c_str()));
  // A two-column file is not widened to three.
  ASSERT_EQ(1, two.ReadSIFTB_LOCT(Path("two.sift").c_str(), -1));
  EXPECT_EQ(2, two.locations->width) << "2-wide files keep 2 columns";
}

TEST_F(FeatureFiles, OverwriteLocationsChangesOnlyHeaderAndLocations) {
  FeatureData f;
  MakeFeatures(f, 6);
  const std::string path = Path("o.sift");
  ASSERT_EQ(0, f.saveSIFTB2(path.c_str()));
  const std::string before = ReadAll(path);

  FeatureData loc;
  ASSERT_EQ(1, loc.ReadSIFTB_LOC(path.c_str()));
  for (int i = 0; i < 6; ++i) (*loc.locations)[i][2] = 99.5f + i;
  // Only the first 20 + 6 * 5 * 4 = 140 bytes, header and locations, may change. The descriptors
  // and the end marker must stay as they were.
  ASSERT_EQ(0, loc.Overwrite_SIFTLOC(path.c_str()));
  const std::string after = ReadAll(path);
  ASSERT_EQ(before.size(), after.size());
  const size_t block = 20 + 6 * 5 * 4;
  EXPECT_EQ(before.substr(block), after.substr(block));
  EXPECT_NE(before.substr(0, block), after.substr(0, block));
  FeatureData back;
  ASSERT_EQ(1, back.ReadSIFTB(path.c_str()));
  // Row 5 was set to 99.5 + 5.
  EXPECT_EQ(104.5f, (*back.locations)[5][2]);

  // A file of other features would be left lying about its descriptors.
  FeatureData other;
  MakeFeatures(other, 5);
  testing::internal::CaptureStdout();
  // A store of 5 features against a 6-feature file is refused with a negative result and an error,
  // and the file is left unchanged. A missing target is refused without being created, so the
  // folder holds only o.sift.
  EXPECT_GT(0, other.Overwrite_SIFTLOC(path.c_str()));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("ERROR: "));
  EXPECT_EQ(after, ReadAll(path));
  EXPECT_GT(0, other.Overwrite_SIFTLOC(Path("missing.sift").c_str()));
  EXPECT_FALSE(Exists(Path("missing.sift")));
  EXPECT_EQ(1, FileCount());
}

TEST_F(FeatureFiles, FailedWriteKeepsTheGoodCopy) {
  FeatureData small;
  MakeFeatures(small, 2);
  const std::string path = Path("keep.sift");
  ASSERT_EQ(0, small.saveSIFTB2(path.c_str()));
  const std::string good = ReadAll(path);

  // A disk that fills up halfway: a file size limit in a child process.
  FeatureData big;
  // 200 features need 20 + 200 * 20 + 200 * 128 + 4 = 29624 bytes in binary, far beyond the
  // 2000-byte limit.
  MakeFeatures(big, 200);
  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {2000, 2000};
    setrlimit(RLIMIT_FSIZE, &limit);
    const int whole = big.saveSIFTB2(path.c_str());
    const int text = big.saveSIFTA(path.c_str(), 128);
    // _exit leaves the child without running exit handlers. The status is 0 only when both writers
    // reported failure.
    _exit(whole < 0 && text < 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "a short write must be reported";
  // The earlier 2-feature file must survive both failed writes byte for byte.
  EXPECT_EQ(good, ReadAll(path));
  EXPECT_EQ(1, FileCount()) << "temporary file left behind";

  FeatureData none;
  testing::internal::CaptureStdout();
  // An empty store and a folder that does not exist both give negative results.
  EXPECT_GT(0, none.saveSIFTB2(path.c_str()));
  testing::internal::GetCapturedStdout();
  EXPECT_GT(0, small.saveSIFTB2(Path("no/such/folder.sift").c_str()));
  EXPECT_EQ(good, ReadAll(path));
}

TEST_F(FeatureFiles, ReferenceTextLayout) {
  GlobalConfig::param_use_vlfeat_or_vesk = 0;
  // The header gives count and width, and each feature has four location numbers followed by 128
  // values that may span lines. The first value, 300, shows that only its low byte, 44, is kept.
  std::string text = "2 128\n10 20 1.5 0.25\n";
  for (int j = 0; j < 128; ++j) text += std::to_string(j == 0 ? 300 : j) + (j % 20 == 19 ? "\n" : " ");
  text += "\n3.5 4 2 -1\n";
  for (int j = 0; j < 128; ++j) text += "7 ";
  FeatureData f;
  ASSERT_EQ(1, f.ReadSIFTA(Write("r.sift", text).c_str()));
  ASSERT_EQ(2, f.count);
  const float* row = (*f.locations)[0];
  // Row and column of the file become y and x with pixel centres at halves.
  EXPECT_EQ(20.5f, row[0]);
  EXPECT_EQ(10.5f, row[1]);
  // Column 2 is set to 0, the third number lands in column 3, and the fourth is negated into
  // column 4, so 0.25 becomes -0.25.
  EXPECT_EQ(0.0f, row[2]);
  EXPECT_EQ(1.5f, row[3]);
  EXPECT_EQ(-0.25f, row[4]);
  EXPECT_EQ(300 & 0xFF, (*f.descriptors)[0][0]);
  EXPECT_EQ(127, (*f.descriptors)[0][127]);
  EXPECT_EQ(7, (*f.descriptors)[1][127]);
  // Text files carry version 0.
  EXPECT_EQ(0, f.locations->version);
  EXPECT_EQ(1, f.changed);
}

TEST_F(FeatureFiles, VlfeatTextLayout) {
  // Layout 1 has no header line. Each line holds four location numbers and 128 values, read until
  // the file ends.
  GlobalConfig::param_use_vlfeat_or_vesk = 1;
  std::string text;
  for (int i = 0; i < 3; ++i) {
    text += std::to_string(i + 1) + ".5 " + std::to_string(2 * i) + " 3 0.5";
    for (int j = 0; j < 128; ++j) text += " " + std::to_string(i);
    text += "\n";
  }
  FeatureData f;
  ASSERT_EQ(1, f.ReadSIFTA(Write("v.sift", text).c_str()));
  ASSERT_EQ(3, f.count);
  EXPECT_EQ(3.5f, (*f.locations)[2][0]);
  EXPECT_EQ(4.0f, (*f.locations)[2][1]);
  EXPECT_EQ(0.5f, (*f.locations)[2][4]);
  EXPECT_EQ(2, (*f.descriptors)[2][100]);
  // An empty file gives 0 features and a result of 0.
  EXPECT_EQ(0, f.ReadSIFTA(Write("empty.sift", "").c_str()));
  EXPECT_EQ(0, f.count);
}

TEST_F(FeatureFiles, DamagedTextFiles) {
  GlobalConfig::param_use_vlfeat_or_vesk = 0;
  // Every case must fail with 0 and an empty store. A message is printed only for damage found
  // after a valid header: too few features, a count the file cannot hold, or a word among the
  // numbers.
  struct Case {
    const char* what;
    std::string text;
    bool message;
  } cases[] = {
      {"zero features", "0 128\n", false},
      {"negative dimension", "3 -1\n", false},
      {"no header", "hello", false},
      {"fewer features than the header", "2 4\n1 2 3 4 1 2 3 4\n", true},
      {"count the file cannot hold", "2000000000 128\n1 2 3 4\n", true},
      {"word in a descriptor", "1 4\n1 2 3 4 1 x 3 4\n", true},
  };
  for (const Case& c : cases) {
    FeatureData f;
    MakeFeatures(f, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, f.ReadSIFTA(Write("d.sift", c.text).c_str())) << c.what;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, f.count) << c.what;
    EXPECT_EQ(c.message, out.find("ERROR: ") != std::string::npos) << c.what << ": " << out;
  }
  GlobalConfig::param_use_vlfeat_or_vesk = 1;
  FeatureData f;
  testing::internal::CaptureStdout();
  // Seven numbers cannot hold four location values and 128 descriptor values.
  EXPECT_EQ(0, f.ReadSIFTA(Write("d.sift", "1 2 3 4 5 6 7").c_str())) << "descriptor cut short";
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("ERROR: "));
}

TEST_F(FeatureFiles, TextWrittenAndReadBackGivesTheSameFeatures) {
  GlobalConfig::param_use_vlfeat_or_vesk = 0;
  FeatureData f;
  MakeFeatures(f, 3);
  (*f.locations)[1][4] = -2.5f;
  const std::string path = Path("w.sifta");
  ASSERT_EQ(0, f.saveSIFTA(path.c_str(), 128));
  const std::string text = ReadAll(path);
  // The text starts with the count and the descriptor width.
  EXPECT_EQ(0u, text.find("3 128\n")) << text.substr(0, 40);
  FeatureData back;
  ASSERT_EQ(1, back.ReadSIFTA(path.c_str()));
  ASSERT_EQ(3, back.count);
  // Column 2 is not compared, because the reference reader sets it to 0, as ReferenceTextLayout
  // shows.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR((*f.locations)[i][0], (*back.locations)[i][0], 1e-4) << i;
    EXPECT_NEAR((*f.locations)[i][1], (*back.locations)[i][1], 1e-4) << i;
    EXPECT_NEAR((*f.locations)[i][3], (*back.locations)[i][3], 1e-4) << i;
    EXPECT_NEAR((*f.locations)[i][4], (*back.locations)[i][4], 1e-4) << i;
  }
  EXPECT_EQ(0, memcmp(f.descriptors->data, back.descriptors->data, 3 * 128));
  FeatureData empty;
  // An empty store is refused with a negative result, and no file is created.
  EXPECT_GT(0, empty.saveSIFTA(Path("e.sifta").c_str(), 128));
  EXPECT_FALSE(Exists(Path("e.sifta")));
}

// A descriptor of length 5 * sqrt(128) (all fives), one with a single value.
void MakeShortTextFeatures(FeatureData& f) {
  // Row 0 is all fives, of length sqrt(128 * 25) = 5 * sqrt(128), about 56.6. Row 1 holds a single
  // 9, of length 9. The locations are (1 + i, 10 + i, 0, 0, 0).
  f.ResizeFeatureData(2, 5);
  memset(f.descriptors->data, 5, 256);
  memset((*f.descriptors)[1], 0, 128);
  (*f.descriptors)[1][3] = 9;
  for (int i = 0; i < 2; ++i) {
    float* row = (*f.locations)[i];
    row[0] = 1.0f + i;
    row[1] = 10.0f + i;
    row[2] = row[3] = row[4] = 0;
  }
}

TEST_F(FeatureFiles, ConvertRescalesShortDescriptorsAndSwapsXY) {
  FeatureData f;
  MakeShortTextFeatures(f);
  ASSERT_EQ(0, f.ConvertA2B(Path("c.sift").c_str()));
  FeatureData back;
  ASSERT_EQ(1, back.ReadSIFTB(Path("c.sift").c_str()));
  // The short row is scaled to length 512: 5 * 512 / 56.57 = 45.25, rounded to 45. The lone 9
  // would become 512 and is clamped. The first two location columns come back exchanged, so (1,
  // 10) reads as (10, 1).
  const int v = int(std::floor(5 * 512.0 / (5 * std::sqrt(128.0)) + 0.5));
  EXPECT_EQ(v, (*back.descriptors)[0][77]);
  EXPECT_EQ(255, (*back.descriptors)[1][3]) << "a value above 255 saturates instead of wrapping";
  EXPECT_EQ(0, (*back.descriptors)[1][4]);
  EXPECT_EQ(10.0f, (*back.locations)[0][0]);
  EXPECT_EQ(1.0f, (*back.locations)[0][1]);

  FeatureData long_enough;
  MakeShortTextFeatures(long_enough);
  // With every value at 60, the descriptors keep their values and the locations keep their order.
  memset(long_enough.descriptors->data, 60, 256);
  ASSERT_EQ(0, long_enough.ConvertA2B(Path("l.sift").c_str()));
  ASSERT_EQ(1, back.ReadSIFTB(Path("l.sift").c_str()));
  EXPECT_EQ(60, (*back.descriptors)[1][3]);
  EXPECT_EQ(1.0f, (*back.locations)[0][0]);
}

TEST_F(FeatureFiles, ConvertChoosesItsTargetByName) {
  FeatureData f;
  MakeShortTextFeatures(f);
  Write("a.sift.sift", "text");
  // A name ending in .sift.sift is written without its last .sift, and the input is removed. A
  // plain .sift name is overwritten in place.
  ASSERT_EQ(0, f.ConvertA2B(Path("a.sift.sift").c_str()));
  EXPECT_FALSE(Exists(Path("a.sift.sift")));
  EXPECT_EQ(0u, ReadAll(Path("a.sift")).find("SIFTV4.0"));

  Write("b.sift", "text");
  ASSERT_EQ(0, f.ConvertA2B(Path("b.sift").c_str()));
  EXPECT_EQ(0u, ReadAll(Path("b.sift")).find("SIFTV4.0"));

  const std::string txt = Path("c.txt");
  // Any other name returns the length of the path and writes nothing.
  EXPECT_EQ(int(txt.size()), f.ConvertA2B(txt.c_str()));
  EXPECT_FALSE(Exists(txt));
}

TEST_F(FeatureFiles, ConvertNeverDeletesTheOnlyCopy) {
  FeatureData f;
  MakeShortTextFeatures(f);
  // The binary target cannot be made: a folder of that name is in the way.
  ASSERT_EQ(0, mkdir(Path("d.sift").c_str(), 0700));
  const std::string text = Write("d.sift.sift", "text");
  testing::internal::CaptureStdout();
  // Writing d.sift fails because it is a folder, so the result is nonzero and the text input is
  // still there.
  EXPECT_NE(0, f.ConvertA2B(text.c_str()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("text", ReadAll(text));

  // An empty store is refused before anything is written.
  FeatureData empty;
  testing::internal::CaptureStdout();
  EXPECT_NE(0, empty.ConvertA2B(text.c_str())) << "nothing to convert";
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("ERROR: "));
  EXPECT_EQ("text", ReadAll(text));
}

TEST_F(FeatureFiles, StaticReadersAndExports) {
  FeatureData f;
  MakeFeatures(f, 5);
  (*f.descriptors)[4][0] = 0;
  const std::string path = Path("s.sift");
  ASSERT_EQ(0, f.saveSIFTB2(path.c_str()));

  float loc[5 * 5];
  unsigned char des[5 * 128];
  // Asking for 3 rows returns 3 and fills only those. The descriptor reader, given room for 9,
  // returns the 5 the file has.
  EXPECT_EQ(3, FeatureData::ReadSIFTB(path.c_str(), loc, des, 3));
  EXPECT_EQ(0, memcmp(f.locations->data, loc, 3 * 5 * 4));
  EXPECT_EQ(0, memcmp(f.descriptors->data, des, 3 * 128));
  EXPECT_EQ(5, FeatureData::ReadSIFTB_DES(path.c_str(), des, 9));
  EXPECT_EQ(0, memcmp(f.descriptors->data, des, 5 * 128));

  Points<double> unit;
  // The export returns 1 and fills one double row per feature, scaled to unit length, so the
  // ratios within a row stay those of the bytes.
  ASSERT_EQ(1, FeatureData::ExportSIFT(path.c_str(), unit));
  ASSERT_EQ(5, unit.height);
  for (int i = 0; i < 5; ++i) {
    double sum = 0;
    for (int j = 0; j < 128; ++j) sum += unit[i][j] * unit[i][j];
    EXPECT_NEAR(1.0, sum, 1e-12);
  }
  EXPECT_DOUBLE_EQ(unit[2][5] / unit[2][6], double((*f.descriptors)[2][5]) / (*f.descriptors)[2][6]);

  const std::string doubles = Path("s.d");
  FILE* out = fopen(doubles.c_str(), "wb");
  ASSERT_NE(nullptr, out);
  // The file-descriptor export returns the row count, 5, and writes the same doubles. For a
  // missing file it returns 0 and writes nothing.
  EXPECT_EQ(5, FeatureData::ExportSIFT(path.c_str(), fileno(out)));
  EXPECT_EQ(0, FeatureData::ExportSIFT(Path("missing.sift").c_str(), fileno(out)));
  fclose(out);
  const std::string exported = ReadAll(doubles);
  ASSERT_EQ(5u * 128 * sizeof(double), exported.size());
  EXPECT_EQ(0, memcmp(exported.data(), unit.data, exported.size())) << "both exports agree";

  unsigned char one[128];
  // The index is drawn from the file's 5 rows, and the matching descriptor is copied. A descriptor
  // width of 64 does not match the file and gives -1.
  const int index = FeatureData::ReadRandomFeature(path.c_str(), one, 128);
  ASSERT_GE(index, 0);
  ASSERT_LT(index, 5);
  EXPECT_EQ(0, memcmp((*f.descriptors)[index], one, 128));
  EXPECT_EQ(-1, FeatureData::ReadRandomFeature(path.c_str(), one, 64));

  // Rows wider than any layout would overflow a buffer sized for max rows.
  std::string wide = Header("SIFT", "V4.0", 2, 40, 128);
  wide.append(2 * 40 * 4 + 2 * 128, '\x01');
  const std::string wide_path = Write("wide.sift", wide);
  // There is room for two rows of the widest layout. The readers that would copy the 40-wide
  // locations refuse the file, while the descriptor reader still reads both rows.
  float buffer[2 * FeatureData::kMaxLocationWidth];
  EXPECT_EQ(0, FeatureData::ReadSIFTB_LOC(wide_path.c_str(), buffer, 2));
  EXPECT_EQ(0, FeatureData::ReadSIFTB(wide_path.c_str(), buffer, des, 2));
  EXPECT_EQ(2, FeatureData::ReadSIFTB_DES(wide_path.c_str(), des, 2));
}

TEST_F(FeatureFiles, AppendFillsRowsOfASizedStore) {
  FeatureData a, b;
  MakeFeatures(a, 2);
  MakeFeatures(b, 3);
  (*b.locations)[0][0] = -1;
  ASSERT_EQ(0, a.saveSIFTB2(Path("a.sift").c_str()));
  ASSERT_EQ(0, b.saveSIFTB2(Path("b.sift").c_str()));
  FeatureData all;
  all.ResizeFeatureData(5, 5);
  // appendSIFTB copies the file into rows starting at the given one and returns the next free row.
  // Here 0 gives 2, then b's three rows give 5.
  int row = all.appendSIFTB(Path("a.sift").c_str(), 0);
  EXPECT_EQ(2, row);
  row = all.appendSIFTB(Path("b.sift").c_str(), row);
  EXPECT_EQ(5, row);
  EXPECT_EQ(-1, (*all.locations)[2][0]);
  EXPECT_EQ(0, memcmp((*b.descriptors)[2], (*all.descriptors)[4], 128));
  // With no room left, or with a missing file, the start row comes back unchanged.
  EXPECT_EQ(5, all.appendSIFTB(Path("a.sift").c_str(), 5)) << "no room left";
  EXPECT_EQ(1, all.appendSIFTB(Path("missing.sift").c_str(), 1));
}

TEST_F(FeatureFiles, RawLocationAndDescriptorFiles) {
  FeatureData f;
  MakeFeatures(f, 3);
  ASSERT_EQ(0, f.SaveLocationFile(Path("f.sl").c_str()));
  ASSERT_EQ(0, f.SaveDescriptorFile(Path("f.sd").c_str()));
  const std::string sl = ReadAll(Path("f.sl"));
  // 3 features at 8 bytes each is two floats per feature. The sixth float matches row 2's column
  // 1, so columns 0 and 1 are written packed.
  ASSERT_EQ(24u, sl.size());
  float xy[6];
  memcpy(xy, sl.data(), 24);
  EXPECT_EQ((*f.locations)[2][1], xy[5]);
  // The descriptor file is the 3 * 128 descriptor bytes as they lie in memory.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.descriptors->data), 384), ReadAll(Path("f.sd")));
}

}  // namespace
