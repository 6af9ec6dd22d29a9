// Files a user names to the sfm batch mode that cannot be read (a folder
// in the file's place, a file without read permission, an empty file), and
// files the run cannot write (a read-only photo folder, names at the length
// a folder entry may have): each gets an "ERROR: " line naming it, and the
// program never aborts. Run as the program, on a small synthetic photo set.
// Root ignores permission bits, so when the tests run as root the program
// runs as "nobody", in folders that user owns.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/tests/ProcessRun.h"
#include "foundation/tests/support/KeptFolder.h"
#include "foundation/tests/support/TextFiles.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

const uid_t kNobody = 65534;

using ProgramRun = korv_test::ProcessRun;

using korv_test::ReadText;
using korv_test::WriteText;

bool Has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// The line of the log that holds `text`, empty when none does.
std::string LineWith(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return "";
  const size_t begin = log.rfind('\n', at);
  const size_t end = log.find('\n', at);
  return log.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin);
}

// Whether an "ERROR: " line names `path`.
bool ErrorNames(const std::string& log, const std::string& path) {
  for (size_t at = log.find("ERROR: "); at != std::string::npos; at = log.find("ERROR: ", at + 1)) {
    const size_t end = log.find('\n', at);
    if (log.substr(at, end == std::string::npos ? end : end - at).find(path) != std::string::npos) return true;
  }
  return false;
}

int Count(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

const char* const kProgramFiles[] = {"korvantis", "libbrinvex.so", "libzrk.so", "sift"};

// A program folder at `bin` (ending in '/') holding the build's program
// and stand-ins, so that its nv.ini is the test's.
void MakeProgramFolder(const std::string& bin) {
  fs::create_directories(bin);
  for (const char* file : kProgramFiles) fs::create_hard_link(std::string(KORV_BIN_DIR) + file, bin + file);
}

// Makes everything under `folder` the unprivileged user's when the test
// runs as root; the build's own files (hard links) are left alone.
void HandOver(const std::string& folder) {
  if (geteuid() != 0) return;
  auto give = [&](const fs::path& p) {
    for (const char* k : kProgramFiles)
      if (p.filename() == k) return;
    ASSERT_EQ(lchown(p.c_str(), kNobody, kNobody), 0) << p;
  };
  give(folder);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) give(e.path());
}

// Runs a program of the given program folder (or the build's) with its
// output collected, as a user whom permission bits bind.
ProgramRun RunBound(const std::string& cwd, const std::string& program, const std::vector<std::string>& args,
                    const std::string& home) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string word = *e;
    if (word.rfind("HOME=", 0) == 0 || word.rfind("XDG_", 0) == 0) continue;
    environment.push_back(word);
  }
  for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "XDG_DATA_HOME="})
    environment.push_back(name + home);
  korv_test::ProcessStart start;
  start.unprivileged = true;
  start.environment = &environment;
  return korv_test::RunProcess(cwd, program, args, false, korv_test::kProcessSeconds, start);
}

class SfmUnreadable : public korv_test::KeptFolderTest {
 protected:
  SfmUnreadable() : KeptFolderTest("korv_unreadable_") {}

  // Four photos with their features and match files, made once per test
  // program.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/korv_unreadable_set_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    set_ = pattern;
    const std::string photos = set_ + "/photos";
    MakeProgramFolder(set_ + "/bin/");
    fs::create_directories(set_ + "/home");
    HandOver(set_);
    ProgramRun made = RunBound(set_, std::string(KORV_BIN_DIR) + "synth",
                        {"--out", photos, "--count", "4", "--size", "320x240", "--path", "arc", "--arc", "45",
                         "--threads", "2"},
                        set_ + "/home");
    if (made.status == 0)
      made = RunBound(set_, set_ + "/bin/korvantis", {"sfm+skipsfm", photos + "/", set_ + "/m.nvm"}, set_ + "/home");
    if (made.status != 0) set_why_ = made.output;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (!set_.empty()) fs::remove_all(set_, ignored);
  }

  void SetUp() override {
    KeptFolderTest::SetUp();
    NewCase();
  }

  // A folder of its own for the next case: photos/ with features and match
  // files, and a program folder bin/.
  void NewCase() {
    ASSERT_TRUE(set_why_.empty()) << set_why_;
    base_ = root_ + "/case" + std::to_string(++cases_);
    fs::create_directories(base_ + "/home");
    fs::copy(set_ + "/photos", P("photos"), fs::copy_options::recursive);
    bin_ = P("bin") + "/";
    MakeProgramFolder(bin_);
  }
  std::string P(const std::string& name) const { return base_ + "/" + name; }

  // The program as the bound user, in the case's folder.
  ProgramRun Sfm(const std::vector<std::string>& args) {
    HandOver(root_);
    return RunBound(base_, bin_ + "korvantis", args, P("home"));
  }

  static std::string set_;
  static std::string set_why_;
  std::string base_;
  std::string bin_;
  int cases_ = 0;
};

std::string SfmUnreadable::set_;
std::string SfmUnreadable::set_why_;

// How a file the user named is made unreadable.
enum Kind { kFolder, kNoPermission, kEmpty };
const char* const kKindNames[] = {"a folder", "without read permission", "empty"};

// Puts the unreadable kind of file at `path`; `content` is what a readable
// one would hold.
void MakeUnreadable(const std::string& path, Kind kind, const std::string& content) {
  std::error_code ignored;
  fs::remove(path, ignored);
  if (kind == kFolder) {
    fs::create_directories(path);
    return;
  }
  WriteText(path, kind == kEmpty ? "" : content);
  if (kind == kNoPermission) {
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
  }
}

TEST_F(SfmUnreadable, EveryFileTheRunReadsEndsInAnErrorLineNamingIt) {
  const std::string list = "photos/synth_0000.jpg\nphotos/synth_0001.jpg\nphotos/synth_0002.jpg\n"
                           "photos/synth_0003.jpg\n";
  struct Reader {
    const char* name;
    const char* file;  // the file made unreadable; "bin/" is the program folder
    const char* content;
    std::vector<std::string> args;  // "@" stands for the test's folder
    int exit_code;                  // -1: any normal exit
    // An input that is a folder is a photo folder: its error, when it has
    // no photos.
    const char* folder_error = nullptr;
  };
  const Reader readers[] = {
      {"settings", "bin/nv.ini", "param_use_brinvex 1\n", {"sfm+nomatch+skipsfm", "@photos/", "@out.nvm"}, 0},
      {"settings named by config_file", "bin/other.ini", "param_use_brinvex 1\n",
       {"sfm+nomatch+skipsfm", "@photos/", "@out.nvm"}, 0},
      {"image list", "list.txt", "", {"sfm+nomatch+skipsfm", "@list.txt", "@out.nvm"}, 1,
       "ERROR: No images are loaded\r\n"},
      {"ground control points", "list.txt.gcp", "synth_0000.jpg 1 2 3 4 5\n",
       {"sfm+nomatch+gcp", "@list.txt", "@out.nvm"}, -1},
      {"imported matches", "m.txt", "# matches\n", {"sfm+import", "@photos/", "@out.nvm", "@m.txt"}, 1},
      {"pair list", "p.txt", "synth_0000.jpg synth_0001.jpg\n", {"sfm+pairs", "@photos/", "@out.nvm", "@p.txt"}, 1},
      {"photo", "photos/synth_0003.jpg", "", {"sfm+skipsfm", "@list.txt", "@out.nvm"}, -1},
      // A folder in its place cannot be replaced by the features found
      // again, which fails a run that keeps only those.
      {"feature file", "photos/synth_0001.sift", "", {"sfm+skipsfm", "@photos/", "@out.nvm"}, -1},
      {"match file", "photos/synth_0001.mat", "", {"sfm+nomatch", "@photos/", "@out.nvm"}, -1},
  };
  for (const Reader& reader : readers) {
    for (Kind kind : {kFolder, kNoPermission, kEmpty}) {
      // An empty match file is one without records yet, as a run that
      // stopped may leave it: no fault.
      if (std::string(reader.name) == "match file" && kind == kEmpty) continue;
      SCOPED_TRACE(std::string(reader.name) + ", " + kKindNames[kind]);
      NewCase();
      WriteText(P("list.txt"), list);
      if (std::string(reader.file) == "bin/other.ini") WriteText(bin_ + "nv.ini", "config_file other.ini\n");
      // Files already there keep their content when only made unreadable.
      const std::string content = fs::exists(P(reader.file)) ? ReadText(P(reader.file)) : reader.content;
      MakeUnreadable(P(reader.file), kind, content);
      std::vector<std::string> args;
      for (const std::string& a : reader.args) args.push_back(a[0] == '@' ? P(a.substr(1)) : a);
      const ProgramRun run = Sfm(args);
      EXPECT_EQ(run.signal, 0) << run.output;
      if (reader.exit_code >= 0) {
        EXPECT_EQ(run.status, reader.exit_code) << run.output;
      }
      if (kind == kFolder && reader.folder_error) {
        EXPECT_TRUE(Has(run.output, reader.folder_error)) << run.output;
      } else {
        EXPECT_TRUE(ErrorNames(run.output, P(reader.file))) << run.output;
      }
      EXPECT_FALSE(Has(run.output, "terminate called")) << run.output;
    }
  }
}

// A feature file that cannot be read is said, detected again and saved so
// that the next run reads it, rather than detected again on every run.
TEST_F(SfmUnreadable, AnUnreadableFeatureFileIsDetectedAgainOnce) {
  const std::string sift = P("photos/synth_0001.sift");
  ASSERT_EQ(chmod(sift.c_str(), 0), 0);
  ProgramRun run = Sfm({"sfm+skipsfm", P("photos/"), P("out.nvm")});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Has(run.output, "ERROR: unable to read feature file " + sift + " (Permission denied)")) << run.output;
  EXPECT_TRUE(Has(run.output, "SIFT: 0001,")) << run.output;
  run = Sfm({"sfm+skipsfm", P("photos/"), P("out.nvm")});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(Has(run.output, "SIFT: 0001,")) << run.output;
  EXPECT_FALSE(Has(run.output, "ERROR: ")) << run.output;
}

// The settings in the program folder are the user's: an unreadable file is
// kept as it is, while an empty one holds nothing to lose and gets the
// defaults.
TEST_F(SfmUnreadable, UnreadableSettingsAreKeptAndEmptyOnesRewritten) {
  WriteText(bin_ + "nv.ini", "param_use_brinvex 1\n");
  ASSERT_EQ(chmod((bin_ + "nv.ini").c_str(), 0), 0);
  ProgramRun run = Sfm({"sfm+nomatch+skipsfm", P("photos/"), P("out.nvm")});
  EXPECT_TRUE(Has(run.output, "ERROR: unable to read " + bin_ + "nv.ini (Permission denied): the defaults are used"))
      << run.output;
  ASSERT_EQ(chmod((bin_ + "nv.ini").c_str(), 0644), 0);
  EXPECT_EQ(ReadText(bin_ + "nv.ini"), "param_use_brinvex 1\n");

  WriteText(bin_ + "nv.ini", "");
  run = Sfm({"sfm+nomatch+skipsfm", P("photos/"), P("out.nvm")});
  EXPECT_TRUE(Has(run.output, "ERROR: " + bin_ + "nv.ini is empty: the defaults are used and written to it"))
      << run.output;
  EXPECT_TRUE(Has(ReadText(bin_ + "nv.ini"), "param_config_version 52")) << run.output;
}

// A photo folder the run cannot write in: one line for each feature file
// that could not be saved, with the reason, and one for the match files;
// "+skipsfm", which keeps nothing else, fails.
TEST_F(SfmUnreadable, AReadOnlyPhotoFolderSaysOnceWhatCouldNotBeWritten) {
  for (const fs::directory_entry& e : fs::directory_iterator(P("photos"))) {
    if (e.path().extension() != ".jpg") fs::remove(e.path());
  }
  HandOver(root_);
  ASSERT_EQ(chmod(P("photos").c_str(), 0555), 0);
  const ProgramRun run = Sfm({"sfm+skipsfm", P("photos/"), P("out.nvm")});
  EXPECT_EQ(run.signal, 0) << run.output;
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(Has(run.output, "they are all that +skipsfm keeps\r\n")) << run.output;
  for (int k = 0; k < 4; ++k) {
    char name[64];
    snprintf(name, sizeof(name), "photos/synth_%04d.sift", k);
    SCOPED_TRACE(name);
    EXPECT_EQ(Count(run.output, P(name)), 1) << run.output;
    EXPECT_TRUE(Has(LineWith(run.output, P(name)), "ERROR: unable to write " + P(name) + " (Permission denied)"))
        << run.output;
  }
  EXPECT_EQ(Count(run.output, "ERROR: unable to write the match file " + P("photos/synth_")), 1) << run.output;
  EXPECT_TRUE(Has(run.output, ".mat (Permission denied)")) << run.output;
  ASSERT_EQ(chmod(P("photos").c_str(), 0755), 0);
}

// Names a folder entry may have (up to 255 bytes) are saved under those
// names, features, matches and model alike; a name one byte longer fails
// with the reason.
TEST_F(SfmUnreadable, FilesWithNamesOfLegalLengthAreSaved) {
  fs::create_directories(P("long"));
  // Photo titles of 250 characters: "<title>.sift" is 255 bytes long.
  const std::string title(250, 'p');
  std::vector<std::string> titles;
  for (int k = 0; k < 4; ++k) {
    char name[64];
    snprintf(name, sizeof(name), "photos/synth_%04d.jpg", k);
    std::string t = title;
    t[0] = char('a' + k);
    titles.push_back(t);
    fs::copy_file(P(name), P("long/" + t + ".jpg"));
  }
  const std::string model = std::string(NAME_MAX - 4, 'm') + ".nvm";
  ProgramRun run = Sfm({"sfm", P("long/"), P(model)});
  EXPECT_EQ(run.status, 0) << run.output;
  for (const std::string& t : titles) {
    EXPECT_TRUE(fs::exists(P("long/" + t + ".sift"))) << t << "\n" << run.output;
    EXPECT_TRUE(fs::exists(P("long/" + t + ".mat"))) << t << "\n" << run.output;
  }
  EXPECT_TRUE(fs::exists(P(model))) << run.output;
  // A second run finds every feature file.
  run = Sfm({"sfm+nomatch", P("long/"), P(model)});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(Has(run.output, "ERROR: ")) << run.output;

  const std::string too_long = std::string(NAME_MAX - 3, 'n') + ".nvm";
  run = Sfm({"sfm+nomatch", P("long/"), P(too_long)});
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_TRUE(Has(run.output, "ERROR: The output " + P(too_long) + " cannot be written (File name too long)"))
      << run.output;
}

}  // namespace
