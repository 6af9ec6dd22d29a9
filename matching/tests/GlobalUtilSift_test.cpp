/*
 * Tests the route that runs an outside SIFT program on a photo. It covers finding the program, the
 * two command lines chosen by param_use_vlfeat_or_vesk, each failure's error code and the files it
 * leaves, the PGM writer and the error report. SiftRoute gives each test a fresh temporary folder
 * whose name is full of blanks and shell characters, and it restores the program path and option
 * afterwards. UseRecordingProgram swaps in a shell script that records its arguments and input,
 * Listing shows which files remain in the folder, and FullDisk makes file writes fail.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/GlobalConfig.h"
#include "foundation/GlobalUtil.h"
#include "foundation/Points.h"
#include "foundation/tests/support/FileUrl.h"
#include "matching/tests/BindingFixture.h"

namespace {

using G = GlobalUtil;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The temporary stream closes at the end of its statement, so the file is complete before chmod
// runs.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// Bright and dark blobs on a ramp: enough structure for a few features.
Points<unsigned char> TestImage(int width = 96, int height = 64) {
  Points<unsigned char> image(width, height);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      int v = (c * 2 + r) % 256;
      if ((c / 16 + r / 16) % 2) v = 255 - v / 4;
      image[r][c] = static_cast<unsigned char>(v);
    }
  }
  return image;
}

// The outside-program route on a temporary folder whose name holds blanks
// and shell characters: without a shell they are plain characters.
class SiftRoute : public BindingTest {
 protected:
  // mkdtemp fills in the X's in place. If any later step passed dir_ through a shell, the $(touch
  // pwned) or the backquotes would create a file named pwned, which the tests look for. The error
  // code is cleared so that no earlier failure gets reported.
  void SetUp() override {
    BindingTest::SetUp();
    char pattern[] = "/tmp/korv-sift-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ + "/a b;$(touch pwned)'`x`\"/";
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    ASSERT_EQ(G::FindBinaryForSIFT(), 1) << "the stand-in sift program is built into " << KORV_BIN_DIR;
    saved_vlfeat_ = GlobalConfig::param_use_vlfeat_or_vesk;
    GlobalConfig::param_cpu_sift_error_code = 0;
  }
  void TearDown() override {
    GlobalConfig::param_use_vlfeat_or_vesk = saved_vlfeat_;
    // Resets the work path and the program to the build folder, undoing any test that pointed
    // szSiftBin or szWorkPath elsewhere; rm gets root_ as a single argument.
    snprintf(G::szWorkPath, G::kPathMax, "%s", KORV_BIN_DIR);
    G::FindBinaryForSIFT();
    std::vector<std::string> rm{"rm", "-rf", root_};
    G::SpawnProgram(rm);
    BindingTest::TearDown();
  }

  // A stand-in for the program that writes its arguments, one a line, into
  // "args" beside itself, copies its input to "input" (the last argument
  // with -o, else standard input), writes "out" as its result and exits
  // with `status`.
  void UseRecordingProgram(int status) {
    // The colon line empties args on each run. The argument after -o is taken as the output path
    // and the last argument as the input. Without -o, the script copies standard input and prints
    // out on standard output.
    std::string script = root_ + "/rec";
    WriteFile(script,
              "#!/bin/sh\n"
              "here=$(dirname \"$0\")\n"
              ": > \"$here/args\"\n"
              "out=; prev=; last=\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$here/args\"; "
              "[ \"$prev\" = -o ] && out=$a; prev=$a; last=$a; done\n"
              "if [ -n \"$out\" ]; then cat \"$last\" > \"$here/input\"; echo out > \"$out\"; "
              "else cat > \"$here/input\"; echo out; fi\n"
              "exit " + std::to_string(status) + "\n",
              0755);
    // Set directly, so the extract calls run this script instead of the program found in the build
    // folder.
    snprintf(G::szSiftBin, G::kPathMax, "%s", script.c_str());
  }

  // ls -A also lists hidden names, though not . and .., so every leftover temporary file shows up;
  // its output goes to a file through SpawnIO, one name per line.
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    std::vector<std::string> ls{"ls", "-A", dir_};
    G::SpawnIO io;
    std::string out = root_ + "/listing";
    io.output_path = out.c_str();
    G::SpawnProgram(ls, io);
    std::istringstream in(ReadFile(out));
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  }

  std::string root_, dir_;
  int saved_vlfeat_ = 0;
};

using Names = std::vector<std::string>;

TEST_F(SiftRoute, FindsTheProgramInTheProgramFolder) {
  std::string folder = root_ + "/with blank/";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  snprintf(G::szWorkPath, G::kPathMax, "%s", folder.c_str());
  // The folder is empty, so the search fails and leaves the path empty.
  EXPECT_EQ(G::FindBinaryForSIFT(), 0);
  EXPECT_STREQ(G::szSiftBin, "");
  mkdir((folder + "sift").c_str(), 0755);
  EXPECT_EQ(G::FindBinaryForSIFT(), 0) << "a folder is not a program";
  rmdir((folder + "sift").c_str());
  WriteFile(folder + "sift", "", 0755);
  // An empty file with mode 0755 counts as the program.
  EXPECT_EQ(G::FindBinaryForSIFT(), 1);
  EXPECT_EQ(std::string(G::szSiftBin), folder + "sift") << "one argument, never quoted";
}

TEST_F(SiftRoute, BothCommandLinesRunTheProgramWithoutAShell) {
  // Runs the program found in the build folder under both options; the photo name holds a blank
  // and $x.
  for (int vlfeat : {0, 1}) {
    SCOPED_TRACE(vlfeat);
    GlobalConfig::param_use_vlfeat_or_vesk = vlfeat;
    Points<unsigned char> image = TestImage();
    std::string photo = dir_ + "ph $x.jpg";
    char result[G::kPathMax];
    EXPECT_EQ(G::ExtractSIFT_ForImageFile(image, photo.c_str(), result), 0);
    // The result is named from the photo without its extension, plus .sift.sift.
    EXPECT_EQ(std::string(result), dir_ + "ph $x.sift.sift");
    std::string text = ReadFile(result);
    ASSERT_FALSE(text.empty());
    // The reference text begins with the feature count and the descriptor length, 128.
    if (!vlfeat) {
      int n = 0, dim = 0;
      std::istringstream(text) >> n >> dim;
      EXPECT_GT(n, 0);
      EXPECT_EQ(dim, 128);
    }
    EXPECT_EQ(Listing(), Names{"ph $x.sift.sift"}) << "the temporary image is gone";
    EXPECT_FALSE(Exists(root_ + "/pwned"));
    EXPECT_FALSE(Exists("pwned"));
    unlink(result);
  }
}

TEST_F(SiftRoute, ArgumentsOfEachCommandLine) {
  UseRecordingProgram(1);  // 1 counts as success too
  Points<unsigned char> image = TestImage(4, 3);
  std::string photo = dir_ + "p.jpg";
  char result[G::kPathMax];

  GlobalConfig::param_use_vlfeat_or_vesk = 1;
  // The two blanks between options must not yield an empty argument.
  snprintf(GlobalConfig::param_vlfeat_options, 256, "--peak-thresh=3.4  --edge-thresh 9");
  EXPECT_EQ(G::ExtractSIFT_ForImageFile(image, photo.c_str(), result), 0);
  // Expected order: the options split on whitespace, then -o with the result path, and last the
  // temporary PGM, named from the photo with .pgm.
  EXPECT_EQ(ReadFile(root_ + "/args"), "--peak-thresh=3.4\n--edge-thresh\n9\n-o\n" + dir_ + "p.sift.sift\n" + dir_ + "p.pgm\n");
  std::string pgm = ReadFile(root_ + "/input");
  // A binary PGM: the P5 header with width 4, height 3 and maxval 255, followed by the 12 pixel
  // bytes row by row.
  EXPECT_EQ(pgm, std::string("P5\n4 3\n255\n") + std::string(reinterpret_cast<char*>(image.data), 12));
  EXPECT_EQ(ReadFile(result), "out\n");
  snprintf(GlobalConfig::param_vlfeat_options, 256, "--peak-thresh=3.4");

  GlobalConfig::param_use_vlfeat_or_vesk = 0;
  EXPECT_EQ(G::ExtractSIFT_ForImageFile(image, photo.c_str(), result), 0);
  EXPECT_EQ(ReadFile(root_ + "/args"), "") << "the reference program takes no arguments";
  EXPECT_EQ(ReadFile(root_ + "/input"), pgm) << "image on standard input";
  EXPECT_EQ(ReadFile(result), "out\n") << "text on standard output";
  EXPECT_EQ(Listing(), Names{"p.sift.sift"});
}

// A photo already in PGM form, with the extension in capitals, is handed over unchanged and kept.
TEST_F(SiftRoute, PgmPhotoIsGivenAsItIs) {
  UseRecordingProgram(0);
  GlobalConfig::param_use_vlfeat_or_vesk = 1;
  WriteFile(dir_ + "q.PGM", "P5\n1 1\n255\nA");
  Points<unsigned char> image = TestImage(2, 2);
  char result[G::kPathMax];
  EXPECT_EQ(G::ExtractSIFT_ForImageFile(image, (dir_ + "q.PGM").c_str(), result), 0);
  EXPECT_EQ(ReadFile(root_ + "/input"), "P5\n1 1\n255\nA");
  EXPECT_EQ(Listing(), (Names{"q.PGM", "q.sift.sift"}));
}

// A PGM of the same name beside a JPEG photo is neither overwritten nor removed. The image is
// written under another name, which is removed afterwards.
TEST_F(SiftRoute, ExistingPgmBesideThePhotoIsKept) {
  UseRecordingProgram(0);
  GlobalConfig::param_use_vlfeat_or_vesk = 1;
  WriteFile(dir_ + "r.pgm", "the user's own photo");
  Points<unsigned char> image = TestImage(4, 4);
  char result[G::kPathMax];
  EXPECT_EQ(G::ExtractSIFT_ForImageFile(image, (dir_ + "r.jpg").c_str(), result), 0);
  EXPECT_EQ(ReadFile(dir_ + "r.pgm"), "the user's own photo");
  EXPECT_EQ(ReadFile(root_ + "/input").substr(0, 9), "P5\n4 4\n25") << "the image went to another name";
  EXPECT_EQ(Listing(), (Names{"r.pgm", "r.sift.sift"}));
}

// Keeps every write beyond a few bytes failing, as a full disk does.
class FullDisk {
 public:
  FullDisk() {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved_;
    tiny.rlim_cur = 8;
    setrlimit(RLIMIT_FSIZE, &tiny);
  }
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_);
  }

 private:
  struct rlimit saved_;
  void (*old_)(int);
};

TEST_F(SiftRoute, ErrorCodesAndTheFilesTheyLeave) {
  Points<unsigned char> image = TestImage(32, 32);
  char result[G::kPathMax];

  // Code 3 means the photo's folder does not exist, and code 4 means a .pgm photo does not exist.
  EXPECT_EQ(G::ExtractSIFT_ForImageFile(image, (dir_ + "no folder/p.jpg").c_str(), result), 3);
  EXPECT_EQ(G::ExtractSIFT_ForImageFile(image, (dir_ + "missing.pgm").c_str(), result), 4);
  EXPECT_EQ(Listing(), Names{}) << "code 4 removes the result file";

  {
    FullDisk full;
    // Code 2: the temporary PGM cannot be written.
    EXPECT_EQ(G::ExtractSIFT_ForImageFile(image, (dir_ + "p.jpg").c_str(), result), 2);
  }
  EXPECT_EQ(Listing(), Names{"p.sift.sift"}) << "code 2 leaves the empty result file";
  unlink(result);

  // Exit status 2 counts as failure, unlike 0 and 1, and gives code 6, as does a program path that
  // does not exist.
  UseRecordingProgram(2);
  EXPECT_EQ(G::ExtractSIFT_ForImageFile(image, (dir_ + "p.jpg").c_str(), result), 6);
  EXPECT_EQ(Listing(), Names{}) << "code 6 removes the image and the result";
  snprintf(G::szSiftBin, G::kPathMax, "%s", (root_ + "/not there").c_str());
  EXPECT_EQ(G::ExtractSIFT_ForImageFile(image, (dir_ + "p.jpg").c_str(), result), 6);
  EXPECT_EQ(Listing(), Names{});
}

TEST_F(SiftRoute, ResultThatCannotBeLocated) {
  // Names are located against the program folder; a relative result made in
  // another working directory is not there.
  std::string work = root_ + "/work/";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  WriteFile(work + "s.pgm", "P5\n1 1\n255\nA");
  snprintf(G::szWorkPath, G::kPathMax, "%s", work.c_str());
  char cwd[G::kPathMax];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  Points<unsigned char> image = TestImage(2, 2);
  char result[G::kPathMax];
  int code = G::ExtractSIFT_ForImageFile(image, "s.pgm", result);
  // The working directory is restored before the checks, so later tests and TearDown run from
  // where they started.
  EXPECT_EQ(chdir(cwd), 0);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(Listing(), Names{});
}

TEST_F(SiftRoute, TemporaryFilesInTheProgramFolder) {
  std::string work = root_ + "/work/";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  snprintf(G::szWorkPath, G::kPathMax, "%s", work.c_str());
  GlobalConfig::param_use_vlfeat_or_vesk = 0;
  Points<unsigned char> image = TestImage();
  std::string result = work + "temp.sift.sift";
  // The reference program runs here; its temp.pgm is written in the work path.
  EXPECT_EQ(G::ExtractSIFT_UsingTemp(image, result.c_str()), 0);
  EXPECT_TRUE(Exists(work + "temp.pgm")) << "left in place";
  EXPECT_FALSE(ReadFile(result).empty());
  {
    FullDisk full;
    // The codes match ExtractSIFT_ForImageFile: 2 here, then 3 for a missing result folder and 6
    // for an empty program path.
    EXPECT_EQ(G::ExtractSIFT_UsingTemp(image, result.c_str()), 2);
  }
  EXPECT_EQ(G::ExtractSIFT_UsingTemp(image, (work + "none/r").c_str()), 3);
  G::szSiftBin[0] = 0;
  EXPECT_EQ(G::ExtractSIFT_UsingTemp(image, result.c_str()), 6);
}

TEST_F(SiftRoute, PgmWriterAndTouch) {
  Points<unsigned char> image = TestImage(3, 2);
  std::string path = dir_ + "x.pgm";
  EXPECT_EQ(G::SaveMatrixToPGMB(image, path.c_str()), 1);
  // The header P5, 3 2, 255 with its newlines is 11 bytes, followed by 6 pixel bytes.
  EXPECT_EQ(ReadFile(path), std::string("P5\n3 2\n255\n") + std::string(reinterpret_cast<char*>(image.data), 6));
  EXPECT_EQ(G::TouchFile(path.c_str()), 1);
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(G::SaveMatrixToPGMB(image, (dir_ + "none/x.pgm").c_str()), 0);
  EXPECT_EQ(G::TouchFile((dir_ + "none/x").c_str()), 0);
  FullDisk full;
  // 17 bytes exceed the 8-byte limit, and the limit stays in force until the test ends.
  EXPECT_EQ(G::SaveMatrixToPGMB(image, path.c_str()), 0) << "a failed write is a failure";
}

// Each code logs its own text, which is empty for 3, 4 and 5, then one FAQ line shared by all
// codes, and resets the stored code to 0. With code 0, nothing is logged.
TEST_F(BindingTest, ErrorCodeReport) {
  struct Case {
    int code;
    std::string text;
  } cases[] = {
      {1, "ERROR: unable to locate sift binary.\r\n"},
      {2, "ERROR: unable to create temporary pgm.\r\n"},
      {3, ""},
      {4, ""},
      {5, ""},
      {6, "ERROR: unable to execute sift binary.\r\n"},
      {7, "ERROR: unable to read the sift result.\r\n"},
  };
  std::string faq;
  for (const Case& c : cases) {
    GlobalConfig::param_cpu_sift_error_code = c.code;
    G::ReportSiftErrorCode();
    const std::string log = Log();
    ASSERT_EQ(log.compare(0, c.text.size(), c.text), 0) << c.code << ": " << log;
    if (faq.empty()) faq = log.substr(c.text.size());
    EXPECT_EQ(log.substr(c.text.size()), faq) << c.code << ": the same FAQ line for every code";
    EXPECT_EQ(GlobalConfig::param_cpu_sift_error_code, 0);
  }
  G::ReportSiftErrorCode();
  EXPECT_EQ(Log(), "") << "nothing to report";

  // The FAQ line names a section of the help pages the build put in the
  // program folder.
  const std::string prefix = "FAQ at ", anchor = "#when-feature-detection-fails\r\n";
  ASSERT_EQ(faq.compare(0, prefix.size(), prefix), 0) << faq;
  ASSERT_GT(faq.size(), prefix.size() + anchor.size());
  ASSERT_EQ(faq.compare(faq.size() - anchor.size(), anchor.size(), anchor), 0) << faq;
  // The link is a file URL. Decoded, it must name doc/questions.html in the build folder, and that
  // page must hold the anchor's section.
  const std::string page = DecodeFileUrl(faq.substr(prefix.size(), faq.size() - prefix.size() - anchor.size()));
  EXPECT_EQ(page, std::string(KORV_BIN_DIR) + "doc/questions.html");
  EXPECT_NE(ReadFile(page).find("id=\"when-feature-detection-fails\""), std::string::npos)
      << page << " lacks the section (the help pages need cmark-gfm, which scripts/install-deps.sh installs)";
}

}  // namespace
