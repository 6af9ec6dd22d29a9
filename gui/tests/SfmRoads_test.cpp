// The sfm batch mode run as a program, option road by option road, on a
// small synthetic photo set (ten 320 x 240 photos on an arc): exit statuses,
// log lines and the files each road leaves. The set with its features,
// matches and a plain model is made once per build and copied into each
// test's own folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "foundation/FeaturePoints.h"
#include "foundation/tests/ProcessRun.h"
#include "foundation/tests/support/TextFiles.h"
#include "foundation/tests/support/KeptFolder.h"
#include "foundation/tests/support/ChildWatch.h"
#include "gui/tests/JobTerminal.h"
#include "gui/tests/TerminalProgram.h"
#include "modelio/tests/SfmAccuracy.h"

namespace fs = std::filesystem;

namespace {

using korv_test::ProcessRun;

ProcessRun RunIn(const std::string& cwd, const std::string& name, const std::vector<std::string>& args) {
  return korv_test::RunProcess(cwd, name, args);
}

using korv_test::NumberBefore;
using korv_test::ReadText;
using korv_test::WriteText;

using sfm_accuracy::Camera;
using sfm_accuracy::NvmFile;

NvmFile ReadNvm(const std::string& path) { return sfm_accuracy::ReadNvmFile(path); }

double Distance(const double a[3], const double b[3]) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

// The vertex count of a PLY file's header.
int PlyVertexCount(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || line != "ply") return -1;
  while (std::getline(in, line) && line != "end_header") {
    if (line.rfind("element vertex ", 0) == 0) return std::atoi(line.c_str() + 15);
  }
  return -1;
}

// Pairs (slot i, slot j) of a verified-match export and their match counts.
std::map<std::pair<int, int>, int> ReadVerifiedExport(const std::string& path) {
  std::map<std::pair<int, int>, int> pairs;
  std::ifstream in(path);
  std::string line;
  while (in.peek() == '#' && std::getline(in, line)) {
  }
  for (;;) {
    int i, j, n;
    std::string path1, path2;
    if (!(in >> i >> path1 >> j >> path2 >> n) || n < 0) break;
    pairs[{i, j}] = n;
    double value;
    for (int k = 0; k < 6 * n; ++k) in >> value;
  }
  return pairs;
}

// Identity of the programs that make the prepared set: a rebuilt program
// never reuses another build's features and matches.
std::string ProgramsKey() {
  std::string key;
  for (const char* name : {"korvantis", "synth", "libbrinvex.so", "libzrk.so"}) {
    struct stat info;
    if (stat((std::string(KORV_BIN_DIR) + name).c_str(), &info) != 0) return "";
    key += "-" + std::to_string(info.st_mtime) + "_" + std::to_string(info.st_size);
  }
  return std::to_string(std::hash<std::string>()(key));
}

constexpr int kPhotos = 10;
const char* const kRenderArgs[] = {"--count", "10", "--size", "320x240", "--path", "arc", "--arc", "90", "--threads", "2"};

// Renders the photo set into `folder` (absolute).
ProcessRun Render(const std::string& folder) {
  std::vector<std::string> args = {"--out", folder};
  args.insert(args.end(), std::begin(kRenderArgs), std::end(kRenderArgs));
  return RunIn("/", "synth", args);
}

// The photo set with its features, matches and a plain model "model.nvm",
// made once per build and shared by the test processes under a file lock;
// every test works on a copy of its own. Returns the folder, empty on failure.
std::string PreparedSet(std::string* why) {
  const std::string key = ProgramsKey();
  if (key.empty()) {
    *why = "programs missing in " KORV_BIN_DIR;
    return "";
  }
  const std::string cache = std::string(KORV_BIN_DIR) + "../sfmroads-" + key;
  const int lock = open((cache + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    *why = "cannot lock " + cache;
    if (lock >= 0) close(lock);
    return "";
  }
  if (!fs::exists(cache + "/done")) {
    std::error_code ignored;
    // Sets of earlier builds are of no further use.
    for (const fs::directory_entry& entry : fs::directory_iterator(std::string(KORV_BIN_DIR) + "..", ignored)) {
      const std::string name = entry.path().filename().string();
      const std::string own = fs::path(cache).filename().string();
      if (name.rfind("sfmroads-", 0) == 0 && name != own && name != own + ".lock") fs::remove_all(entry.path(), ignored);
    }
    fs::remove_all(cache, ignored);
    fs::create_directories(cache);
    ProcessRun run = Render(cache + "/photos");
    if (run.status == 0) run = RunIn(cache, "korvantis", {"sfm", cache + "/photos/", cache + "/model.nvm"});
    if (run.status == 0) WriteText(cache + "/done", "");
    else *why = run.output;
  }
  close(lock);
  return fs::exists(cache + "/done") ? cache : "";
}

class SfmRoads : public korv_test::KeptFolderTest {
 protected:
  SfmRoads() : KeptFolderTest("korv_roads_") {}

  // photos/ with features and match files, and model.nvm reconstructed
  // from them, in the test's folder.
  void UsePreparedSet() {
    std::string why;
    const std::string cache = PreparedSet(&why);
    ASSERT_FALSE(cache.empty()) << why;
    fs::copy(cache + "/photos", Path("photos"), fs::copy_options::recursive);
    fs::copy_file(cache + "/model.nvm", Path("model.nvm"));
  }

  // A program folder of the test's own holding these files of the build's
  // program folder; returns it with a trailing '/'.
  std::string ProgramFolder(const std::string& name, const std::vector<const char*>& files) {
    const std::string bin = Path(name) + "/";
    fs::create_directories(bin);
    for (const char* file : files) fs::create_hard_link(std::string(KORV_BIN_DIR) + file, bin + file);
    return bin;
  }

  bool Exists(const std::string& name) const { return fs::exists(Path(name)); }

  ProcessRun Sfm(const std::vector<std::string>& args) { return RunIn(root_, "korvantis", args); }
  // A run expected to succeed; returns its log.
  std::string SfmOk(const std::vector<std::string>& args) {
    const ProcessRun run = Sfm(args);
    EXPECT_EQ(run.status, 0) << args[0] << "\n" << run.output;
    return run.output;
  }

  // A copy of the prepared photos with the files of the given extensions.
  void CopyPhotos(const std::string& to, const std::vector<std::string>& extensions) {
    fs::create_directories(Path(to));
    for (const fs::directory_entry& entry : fs::directory_iterator(Path("photos"))) {
      const std::string ext = entry.path().extension().string();
      if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end())
        fs::copy_file(entry.path(), Path(to) + "/" + entry.path().filename().string());
    }
  }

  // An image list of photos first..last of photos/, paths relative to the list.
  void WriteList(const std::string& name, int first, int last) {
    std::string text;
    for (int k = first; k <= last; ++k) {
      char line[64];
      snprintf(line, sizeof(line), "photos/synth_%04d.jpg\n", k);
      text += line;
    }
    WriteText(Path(name), text);
  }

};

bool Has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

TEST_F(SfmRoads, PlainRunReconstructsEveryPhoto) {
  ASSERT_EQ(Render(Path("photos")).status, 0);
  const std::string log = SfmOk({"sfm", Path("photos/"), "out"});
  EXPECT_TRUE(Has(log, "Compute all missing matches\r\n")) << log;
  // A name without the extension gets ".nvm" and counts from the start-up folder.
  const NvmFile nvm = ReadNvm(Path("out.nvm"));
  ASSERT_TRUE(nvm.ok) << log;
  ASSERT_EQ(nvm.models.size(), 1u) << log;
  EXPECT_EQ(nvm.models[0].cameras.size(), size_t(kPhotos));
  EXPECT_GT(nvm.models[0].points, 100);
  EXPECT_TRUE(nvm.ply_models.empty());
  // Features and matches are kept beside the photos for later runs.
  EXPECT_TRUE(Exists("photos/synth_0000.sift"));
  EXPECT_TRUE(Exists("photos/synth_0000.mat"));
}

TEST_F(SfmRoads, SkipSfmMatchesButSavesNothing) {
  UsePreparedSet();
  CopyPhotos("fresh", {".jpg", ".sift"});
  const std::string log = SfmOk({"sfm+skipsfm", Path("fresh/"), Path("none.nvm")});
  EXPECT_TRUE(Has(log, "Compute all missing matches\r\n")) << log;
  EXPECT_TRUE(Has(log, "SKIP SFM stage\r\n")) << log;
  EXPECT_TRUE(Exists("fresh/synth_0000.mat"));
  EXPECT_FALSE(Exists("none.nvm"));
}

// Features in each photo's feature file, by photo name; -1 for a photo
// without a readable one.
std::map<std::string, int> FeatureCounts(const std::string& folder) {
  std::map<std::string, int> counts;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".jpg") continue;
    FeatureData features;
    const std::string sift = fs::path(entry.path()).replace_extension(".sift").string();
    counts[entry.path().filename().string()] = features.ReadSIFTB(sift.c_str()) == 1 ? features.count : -1;
  }
  return counts;
}

// Detector words given after the arguments the road reads (from the fourth
// on, the fifth with a pair list) hold for the run over the program
// folder's nv.ini, whose own words decide only when none are given.
TEST_F(SfmRoads, DetectorWordsOnTheCommandLineDecideTheFeaturesOfEveryPhoto) {
  UsePreparedSet();
  // The photos give more features than any cap below.
  const std::map<std::string, int> uncapped = FeatureCounts(Path("photos"));
  ASSERT_EQ(uncapped.size(), size_t(kPhotos));
  for (const auto& photo : uncapped) ASSERT_GT(photo.second, 100) << photo.first;

  const std::string bin = ProgramFolder("bin", {"korvantis", "libbrinvex.so", "libzrk.so", "sift"});
  WriteText(bin + "nv.ini", "param_use_brinvex 3\nparam_use_brinvex_customize -tc2 30\n");

  struct Case {
    std::vector<std::string> args;  // the mode word, then what follows the output
    int features;
  };
  const Case cases[] = {
      {{"sfm+skipsfm", "-tc2", "50"}, 50},
      {{"sfm+pairs+skipsfm", "@3", "-tc2", "40"}, 40},
      {{"sfm+skipsfm"}, 30},
  };
  // Four photos a run keep the detection short.
  const int photos = 4;
  int k = 0;
  for (const Case& c : cases) {
    const std::string folder = "run" + std::to_string(k++);
    fs::create_directories(Path(folder));
    for (int i = 0; i < photos; ++i) {
      const std::string name = "synth_000" + std::to_string(i) + ".jpg";
      fs::copy_file(Path("photos/" + name), Path(folder + "/" + name));
    }
    std::vector<std::string> args = {c.args[0], Path(folder + "/"), Path(folder + ".nvm")};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const ProcessRun run = RunIn(root_, bin + "korvantis", args);
    EXPECT_EQ(run.status, 0) << c.args[0] << "\n" << run.output;
    const std::map<std::string, int> counts = FeatureCounts(Path(folder));
    EXPECT_EQ(counts.size(), size_t(photos));
    for (const auto& photo : counts) EXPECT_EQ(photo.second, c.features) << c.args[0] << " " << photo.first;
  }
}

// The verified matches of one copy, written as putative index lists and
// imported into a fresh copy, verify into the same pairs.
TEST_F(SfmRoads, ExportedVerifiedMatchesImportIntoTheSamePairs) {
  UsePreparedSet();
  std::string log = SfmOk({"sfm+exportf", Path("photos/"), Path("f.txt")});
  EXPECT_TRUE(Has(log, "Export F-matrix matches\n")) << log;
  EXPECT_FALSE(Exists("f.txt.nvm"));
  const std::map<std::pair<int, int>, int> exported = ReadVerifiedExport(Path("f.txt"));
  ASSERT_GE(exported.size(), size_t(kPhotos - 1)) << ReadText(Path("f.txt"));

  // The import layout: two paths (relative to the file), N, then the N
  // indices of each photo. One pair is given larger slot first.
  CopyPhotos("fresh", {".jpg", ".sift"});
  std::ifstream in(Path("f.txt"));
  std::string line;
  while (in.peek() == '#' && std::getline(in, line)) {
  }
  std::ostringstream import;
  import << "# imported\n";
  bool swapped = false;
  for (int i, j, n; in >> i >> line;) {
    const std::string first = fs::path(line).filename().string();
    in >> j >> line >> n;
    const std::string second = fs::path(line).filename().string();
    std::vector<int> a(n), b(n);
    double x, y;
    for (int k = 0; k < n; ++k) in >> a[k] >> x >> y >> b[k] >> x >> y;
    const bool swap = !swapped && i + 1 < j;
    swapped = swapped || swap;
    import << (swap ? second : first) << "\n" << (swap ? first : second) << "\n" << n << "\n";
    for (int v : swap ? b : a) import << v << " ";
    import << "\n";
    for (int v : swap ? a : b) import << v << " ";
    import << "\n\n";
  }
  ASSERT_TRUE(swapped);
  // A broken last record is reported; those before it stay imported.
  import << "synth_0000.jpg synth_0001.jpg 2\n5 x\n";
  WriteText(Path("fresh/import.txt"), import.str());

  log = SfmOk({"sfm+import+skipsfm", Path("fresh/"), Path("x.nvm"), Path("fresh/import.txt")});
  EXPECT_TRUE(Has(log, "Load user-specified feature matches " + Path("fresh/import.txt") + "\r\n")) << log;
  EXPECT_TRUE(Has(log, "Something is wrong with the file\r\n")) << log;
  EXPECT_TRUE(Has(log, "NOTE: " + std::to_string(exported.size()) + " pairs of the records before it are imported; "
                       "the rest of the file is not read\r\n")) << log;
  EXPECT_FALSE(Has(log, "Compute all missing matches")) << log;
  log = SfmOk({"sfm+exportf", Path("fresh/"), Path("g.txt")});
  const std::map<std::pair<int, int>, int> again = ReadVerifiedExport(Path("g.txt"));
  // Pairs of 24 putative matches or fewer are not verified; every other
  // pair verifies again, keeping most of its matches (a fresh RANSAC may
  // drop a few near its threshold, a larger share of a small pair).
  int verified = 0;
  for (const auto& p : exported) {
    if (p.second <= 24) continue;
    ++verified;
    const auto found = again.find(p.first);
    ASSERT_NE(found, again.end()) << p.first.first << " " << p.first.second << "\n" << log;
    EXPECT_GE(found->second, p.second * 3 / 4) << p.first.first << " " << p.first.second;
    EXPECT_LE(found->second, p.second) << p.first.first << " " << p.first.second;
  }
  EXPECT_GE(verified, kPhotos - 1);
  for (const auto& p : again) EXPECT_EQ(exported.count(p.first), 1u) << p.first.first << " " << p.first.second;
}

TEST_F(SfmRoads, ExportedPutativeMatchesReadBackAsTheyAre) {
  UsePreparedSet();
  std::string log = SfmOk({"sfm+exportp", Path("photos/"), Path("p.txt")});
  EXPECT_TRUE(Has(log, "Export putative feature matches\n")) << log;
  EXPECT_FALSE(Exists("p.txt.nvm"));
  CopyPhotos("fresh", {".jpg", ".sift"});
  // The export names full paths of the first copy: the import finds the
  // fresh copy's photos only by relative names, so point them there.
  std::string text = ReadText(Path("p.txt"));
  const std::string from = Path("photos/");
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), "");
  WriteText(Path("fresh/p.txt"), text);
  log = SfmOk({"sfm+import+skipsfm", Path("fresh/"), "", Path("fresh/p.txt")});
  EXPECT_TRUE(Has(log, "000 and 001: ")) << log;
  EXPECT_FALSE(Has(log, "Something is wrong")) << log;
  SfmOk({"sfm+exportp", Path("fresh/"), Path("q.txt")});
  // Same pairs, same index lists; only the folder in the paths differs.
  std::string again = ReadText(Path("q.txt"));
  const std::string fresh = Path("fresh/");
  for (size_t at; (at = again.find(fresh)) != std::string::npos;) again.replace(at, fresh.size(), "");
  EXPECT_EQ(again, text);
}

// The model's name reaches the dense tools as one argument, never through
// a shell; the old export is removed only inside the model's own folder.
TEST_F(SfmRoads, DenseRunTakesAModelNameWithShellCharacters) {
  UsePreparedSet();
  const std::string name = "my model; $(touch pwned) 'q' &";
  fs::copy_file(Path("model.nvm"), Path(name + ".nvm"));
  fs::create_directories(Path(name + ".nvm.cmvs/00"));
  WriteText(Path(name + ".nvm.cmvs/00/stale.txt"), "old");
  WriteText(Path(name + ".nvm.cmvs/keep.txt"), "mine");
  const std::string log = SfmOk({"sfm+loadnvm+pmvs", Path(name + ".nvm")});
  EXPECT_GT(PlyVertexCount(Path(name + ".0.ply")), 0) << log;
  EXPECT_EQ(ReadNvm(Path(name + ".nvm")).ply_models, std::vector<int>{0}) << log;
  EXPECT_FALSE(Exists(name + ".nvm.cmvs/00/stale.txt")) << log;
  EXPECT_TRUE(Exists(name + ".nvm.cmvs/keep.txt")) << log;
  for (const std::string& folder : {root_ + "/", std::string(KORV_BIN_DIR), Path("photos/")})
    EXPECT_FALSE(fs::exists(folder + "pwned")) << folder;
}

// A program folder of the test's own in which cmvs is missing or fails, or
// in which pmvs2 is ended by SIGINT, as a Ctrl+C ends it: the run counts as
// stopped, though the program itself got no SIGINT.
TEST_F(SfmRoads, AMissingFailingOrStoppedDenseProgramLeavesTheSparseModel) {
  UsePreparedSet();
  const NvmFile sparse = ReadNvm(Path("model.nvm"));
  ASSERT_EQ(sparse.models.size(), 1u);
  struct Case {
    const char* folder;
    const char* build_program;  // the build's cmvs or pmvs2
    const char* program;        // written as a script; null: none written
    const char* script;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"bin-missing", "pmvs2", nullptr, nullptr, 1, "ERROR: the above CMVS command failed!\r\n"},
      {"bin-failing", "pmvs2", "cmvs", "exit 3", 1, "ERROR: the above CMVS command failed!\r\n"},
      {"bin-stopped", "cmvs", "pmvs2", "kill -INT $$", 130,
       "pmvs2 was stopped\r\nDense reconstruction canceled\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string bin = ProgramFolder(
        c.folder, {"korvantis", "libbrinvex.so", "libzrk.so", "sift", "genOption", "nv.ini", c.build_program});
    if (c.program) {
      WriteText(bin + c.program, std::string("#!/bin/sh\n") + c.script + "\n");
      fs::permissions(bin + c.program, fs::perms::owner_all);
    }
    const ProcessRun run = RunIn(root_, bin + "korvantis", {"sfm+loadnvm+pmvs", Path("model.nvm")});
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_TRUE(Has(run.output, c.message)) << run.output;
    if (c.status == 130) {
      EXPECT_FALSE(Has(run.output, "ERROR")) << run.output;
    }
    const NvmFile after = ReadNvm(Path("model.nvm"));
    ASSERT_EQ(after.models.size(), 1u) << run.output;
    EXPECT_EQ(after.models[0].cameras.size(), sparse.models[0].cameras.size());
    EXPECT_EQ(after.models[0].points, sparse.models[0].points);
    EXPECT_TRUE(after.ply_models.empty());
    EXPECT_FALSE(Exists("model.0.ply"));
  }
}

// An output in a folder that does not exist fails at the early save: the
// run stops there rather than reconstruct a model it could not keep.
TEST_F(SfmRoads, AnOutputThatCannotBeWrittenStopsTheRunAtTheEarlySave) {
  UsePreparedSet();
  const ProcessRun run = Sfm({"sfm", Path("photos/"), Path("missing/model.nvm")});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(Has(run.output, "ERROR: unable to write " + Path("missing/model.nvm") +
                                  " (No such file or directory)\r\nERROR: The model file cannot be written: the run stops here; the feature "
                                  "and match files are kept\r\n"))
      << run.output;
  EXPECT_FALSE(Has(run.output, "Initialize with")) << run.output;
  EXPECT_FALSE(Exists("missing"));
  EXPECT_TRUE(Exists("photos/synth_0000.mat"));
}

// An output that is a symbolic link is written through it, its target made
// when it is not there yet; a link into a folder that is not there stops the
// run at the early save. The link stays a link.
TEST_F(SfmRoads, AnOutputLinkIsWrittenThroughOrRefused) {
  UsePreparedSet();
  ASSERT_EQ(symlink("made.nvm", Path("link.nvm").c_str()), 0);
  ASSERT_EQ(symlink("missing/made.nvm", Path("nowhere.nvm").c_str()), 0);
  const std::string log = SfmOk({"sfm+nomatch", Path("photos/"), Path("link.nvm")});
  const NvmFile made = ReadNvm(Path("made.nvm"));
  ASSERT_EQ(made.models.size(), 1u) << log;
  EXPECT_EQ(made.models[0].cameras.size(), size_t(kPhotos)) << log;

  const ProcessRun run = Sfm({"sfm+nomatch", Path("photos/"), Path("nowhere.nvm")});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(Has(run.output, "ERROR: unable to write " + Path("nowhere.nvm") + " (No such file or directory)\r\n"))
      << run.output;
  EXPECT_FALSE(Has(run.output, "Initialize with")) << run.output;
  EXPECT_FALSE(Exists("missing"));
  // The name given decides whether ".nvm" is added, not its target's.
  WriteText(Path("plainfile"), "kept until the run replaces it\n");
  ASSERT_EQ(symlink("plainfile", Path("plain.nvm").c_str()), 0);
  const std::string through = SfmOk({"sfm+nomatch", Path("photos/"), Path("plain.nvm")});
  EXPECT_EQ(ReadNvm(Path("plainfile")).models.size(), 1u) << through;
  EXPECT_FALSE(Exists("plainfile.nvm")) << through;

  ASSERT_EQ(mkfifo(Path("afifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("afifo", Path("pipe.nvm").c_str()), 0);
  const ProcessRun pipe = Sfm({"sfm+nomatch", Path("photos/"), Path("pipe.nvm")});
  EXPECT_EQ(pipe.status, 1) << pipe.output;
  EXPECT_TRUE(Has(pipe.output, "ERROR: ")) << pipe.output;
  EXPECT_FALSE(Has(pipe.output, "Initialize with")) << pipe.output;
  EXPECT_FALSE(Exists("afifo.nvm")) << pipe.output;
  for (const char* link : {"link.nvm", "nowhere.nvm", "plain.nvm", "pipe.nvm"}) {
    EXPECT_TRUE(fs::is_symlink(Path(link))) << link;
  }

  // In a sticky folder that anyone may write in, a link another user
  // planted at the output name is not followed: the run stops before the
  // work, and the file the link points at stays. Making it needs root.
  if (geteuid() != 0) return;
  fs::create_directories(Path("shared"));
  ASSERT_EQ(chmod(Path("shared").c_str(), 01777), 0);
  WriteText(Path("precious.nvm"), "kept\n");
  const std::string planted = Path("shared/out.nvm");
  ASSERT_EQ(symlink(Path("precious.nvm").c_str(), planted.c_str()), 0);
  ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
  const ProcessRun refused = Sfm({"sfm+nomatch", Path("photos/"), planted});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_TRUE(Has(refused.output, "ERROR: unable to write " + planted + " (the link " + planted +
                                      " is another user's, in a sticky folder that anyone may write in: it is "
                                      "not followed)\r\n"))
      << refused.output;
  EXPECT_FALSE(Has(refused.output, "Initialize with")) << refused.output;
  EXPECT_EQ(ReadText(Path("precious.nvm")), "kept\n");
  EXPECT_TRUE(fs::is_symlink(planted));
}

// Feature and match files that cannot be written, as on a disk that fills
// up, leave no empty or cut file under their names; the run goes on from
// what it holds, as where the photo folder is read-only, and when it cannot
// write the model either it fails and the model at the output stays. A
// later run with room computes what was not written.
TEST_F(SfmRoads, CacheFilesThatCannotBeWrittenLeaveNothingCutAndTheModelNeverShrinks) {
  UsePreparedSet();
  const std::string earlier = ReadText(Path("model.nvm"));
  struct Case {
    const char* folder;
    std::vector<std::string> copied;  // the prepared files copied with the photos
    // Each match file a link to /dev/full: created, but every write fails.
    bool full_match_files;
    long long size_limit;  // no file may grow past it; 0: no limit
    int status;
    const char* mode = "sfm";
    std::string said = "feature or match file writes failed (see above): the run goes on from the matches it holds";
  };
  const Case cases[] = {
      {"fullmat", {".jpg", ".sift"}, true, 0, 0},
      // Below a feature file, a match file's first record and the model.
      {"limited", {".jpg"}, false, 60000, 1},
      // Blocked matching keeps no matches but those of its files.
      {"fullblock", {".jpg", ".sift"}, true, 0, 1, "sfm+block",
       "feature or match file writes failed (see above): +block reads its matches back from those files, so the run "
       "stops here; " + Path("out.nvm") + " is kept as it was\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    CopyPhotos(c.folder, c.copied);
    if (c.full_match_files) {
      for (int k = 0; k < kPhotos; ++k) {
        char name[64];
        snprintf(name, sizeof(name), "/synth_%04d.mat", k);
        ASSERT_EQ(symlink("/dev/full", (Path(c.folder) + name).c_str()), 0);
      }
    }
    WriteText(Path("out.nvm"), earlier);
    korv_test::ProcessStart start;
    start.file_size_limit = c.size_limit;
    const ProcessRun run = korv_test::RunProcess(root_, "korvantis", {c.mode, Path(c.folder) + "/", Path("out.nvm")},
                                                 false, korv_test::kProcessSeconds, start);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_FALSE(Has(run.output, "damaged")) << run.output;
    if (c.full_match_files) {
      EXPECT_TRUE(Has(run.output, c.said)) << run.output;
    }
    if (c.status == 0) {
      const NvmFile out = ReadNvm(Path("out.nvm"));
      ASSERT_EQ(out.models.size(), 1u) << run.output;
      EXPECT_EQ(out.models[0].cameras.size(), size_t(kPhotos)) << run.output;
    } else {
      EXPECT_TRUE(ReadText(Path("out.nvm")) == earlier) << run.output;
    }
    // Every file under a cache's name is whole, and no temporary is left.
    for (const fs::directory_entry& entry : fs::directory_iterator(Path(c.folder))) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
      if (fs::is_symlink(entry.path()) || entry.path().extension() == ".jpg") continue;
      EXPECT_GT(fs::file_size(entry.path()), 0u) << name;
      if (entry.path().extension() == ".sift") {
        FeatureData features;
        EXPECT_EQ(features.ReadSIFTB(entry.path().c_str()), 1) << name;
      }
    }
    // With room again, what was not written is computed and kept.
    for (int k = 0; k < kPhotos; ++k) {
      char name[64];
      snprintf(name, sizeof(name), "/synth_%04d.mat", k);
      if (fs::is_symlink(Path(c.folder) + name)) fs::remove(Path(c.folder) + name);
    }
    const std::string log = SfmOk({"sfm", Path(c.folder) + "/", Path(std::string(c.folder) + ".nvm")});
    EXPECT_TRUE(Has(log, " Image Match finished")) << log;
    EXPECT_FALSE(Has(log, "ERROR")) << log;
    const NvmFile again = ReadNvm(Path(std::string(c.folder) + ".nvm"));
    ASSERT_EQ(again.models.size(), 1u) << log;
    EXPECT_EQ(again.models[0].cameras.size(), size_t(kPhotos)) << log;
    EXPECT_TRUE(Exists(std::string(c.folder) + "/synth_0000.mat"));
    EXPECT_TRUE(Exists(std::string(c.folder) + "/synth_0000.sift"));
  }
}

// Without the bundle-adjustment library no camera can be adjusted: the
// model saved stays, but the run fails.
TEST_F(SfmRoads, ARunWithoutTheAdjustmentLibraryFails) {
  UsePreparedSet();
  const std::string bin = ProgramFolder("bin", {"korvantis", "libbrinvex.so", "sift", "nv.ini"});
  const ProcessRun run = RunIn(root_, bin + "korvantis", {"sfm+nomatch", Path("photos/"), Path("n.nvm")});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(Has(run.output, "ERROR: unable to Load libzrk.so")) << run.output;
  EXPECT_TRUE(Has(run.output, "ERROR: No bundle adjustment could run: the saved model is not adjusted\r\n"))
      << run.output;
  EXPECT_TRUE(ReadNvm(Path("n.nvm")).ok) << run.output;
}

TEST_F(SfmRoads, SubsetMatchingReconstructs) {
  UsePreparedSet();
  CopyPhotos("fresh", {".jpg", ".sift"});
  const std::string log = SfmOk({"sfm+subset", Path("fresh/"), Path("s.nvm")});
  EXPECT_TRUE(Has(log, "Using preemptive matching\r\n")) << log;
  const NvmFile nvm = ReadNvm(Path("s.nvm"));
  ASSERT_EQ(nvm.models.size(), 1u) << log;
  EXPECT_EQ(nvm.models[0].cameras.size(), size_t(kPhotos)) << log;
}

// Runs the program as the unprivileged user 65534 when the test runs as
// root (who ignores permission bits); otherwise as the test's own user.
ProcessRun RunUnprivileged(const std::string& cwd, const std::string& program, const std::vector<std::string>& args) {
  korv_test::ProcessStart start;
  start.unprivileged = true;
  return korv_test::RunProcess(cwd, program, args, false, korv_test::kProcessSeconds, start);
}

// Settings, outputs and option values a run cannot use are named before any
// long work, with what the run does instead; nothing lands outside the
// folder the user named.
TEST_F(SfmRoads, UnusableSettingsOutputsAndValuesAreNamedBeforeTheWork) {
  UsePreparedSet();
  const std::string bin = ProgramFolder("bin", {"korvantis", "libbrinvex.so", "libzrk.so", "sift"});
  fs::create_directories(Path("dir.nvm"));
  fs::create_directories(Path("result"));
  ASSERT_EQ(mkfifo(Path("fifo.nvm").c_str(), 0600), 0);
  fs::create_directories(Path("sub"));
  WriteText(Path("blank_pairs.txt"), "\n \n");
  // The unprivileged rows read the photos and model through the test folder.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(Path("open/d.nvm.cmvs"));
  // A link, in a folder anyone may write in, to a model in a folder nobody may.
  fs::create_directories(Path("ro"));
  fs::create_directories(Path("open"));
  WriteText(Path("ro/kept.nvm"), "# an earlier model\n");
  fs::permissions(Path("ro"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(Path("open"), fs::perms::all);
  fs::create_symlink(Path("ro/kept.nvm"), Path("open/link.nvm"));
  // Outputs that lead to files the run reads: through "..", a link, and
  // the dense export folder of the output, which holds the photos.
  WriteList("list.txt", 0, kPhotos - 1);
  const std::string up = "../" + fs::path(root_).filename().string() + "/list.txt";
  fs::create_symlink(Path("list.txt"), Path("listlink.txt"));
  fs::create_symlink(Path("photos/synth_0001.jpg"), Path("photolink.nvm"));
  CopyPhotos("e.nvm.cmvs/00/visualize", {".jpg", ".sift", ".mat"});
  WriteText(Path("pl.0.ply"), "synth_0000.jpg synth_0001.jpg\n");

  const std::string photos = Path("photos/");
  const std::string parent = fs::path(root_).parent_path().string();
  struct Row {
    std::string what;
    std::string settings;  // the program folder's nv.ini
    std::vector<std::string> args;
    bool unprivileged;
    int status;
    std::vector<std::string> said;
    std::vector<std::string> unsaid;
    std::vector<std::string> never_written;
    std::vector<std::string> kept = {};  // files that stay byte for byte
  };
  const std::string warm_block = "param_match_block_size 0\nparam_use_brinvex 3\n";
  const std::string bad_settings =
      "param_match_block_size -3\nparam_preemptive_switch -5\nparam_visual_data_budget -1\n"
      "param_use_brinvex 9\nparam_cpu_siftmatch_num_thread 100000\n";
  const std::vector<std::string> refused_early = {"Searching images", "Compute all missing", "Initialize with"};
  const Row rows[] = {
      {"block size 0: matching without blocks, from the match files",
       warm_block,
       {"sfm+block", photos, Path("b.nvm")},
       false,
       0,
       {"WARNING: +block: param_match_block_size is 0, which turns blocked matching off"},
       {"ERROR"},
       {}},
      {"settings out of range",
       bad_settings,
       {"sfm+nomatch+skipsfm", photos, Path("s.nvm")},
       false,
       0,
       {"WARNING: nv.ini: param_match_block_size -3 is out of range", "; 1000 is used\r\n",
        "NOTE: nv.ini: param_preemptive_switch -5 is read as 0",
        "NOTE: nv.ini: param_visual_data_budget -1 is read as 0",
        "NOTE: nv.ini: param_use_brinvex 9 is read as 1 (the GPU detector with its fixed options)\r\n",
        "WARNING: nv.ini: param_cpu_siftmatch_num_thread 100000 is out of range"},
       {},
       {}},
      {"output .", "", {"sfm+nomatch", photos, "."}, false, 1, {"ERROR: The output . names a folder"},
       refused_early, {root_ + ".nvm"}},
      {"output ..", "", {"sfm+nomatch", photos, ".."}, false, 1, {"ERROR: The output .. names a folder"},
       refused_early, {parent + ".nvm"}},
      {"output sub/.", "", {"sfm+nomatch", photos, "sub/."}, false, 1, {"ERROR: The output sub/. names a folder"},
       refused_early, {Path("sub.nvm")}},
      {"output /", "", {"sfm+nomatch", photos, "/"}, false, 1, {"ERROR: The output / names a folder"},
       refused_early, {"/.nvm"}},
      {"output a folder", "", {"sfm+nomatch", photos, Path("dir.nvm")}, false, 1,
       {"ERROR: The output " + Path("dir.nvm") + " names a folder"}, refused_early, {}},
      {"output a pipe", "", {"sfm+nomatch", photos, Path("fifo.nvm")}, false, 1,
       {"ERROR: The output " + Path("fifo.nvm") + " is no regular file"}, refused_early, {}},
      // The run writes result.nvm beside the folder result.
      {"output named as a folder beside it", "", {"sfm+nomatch", photos, Path("result")}, false, 0,
       {"Save to " + Path("result.nvm")}, {"names a folder"}, {}},
      {"the remote detector", "param_use_brinvex -1\n", {"sfm+nomatch+skipsfm", photos, Path("s.nvm")}, false, 0,
       {}, {"param_use_brinvex -1"}, {}},
      {"output name of 256 bytes", "", {"sfm+nomatch", photos, Path(std::string(256, 'n'))}, false, 1,
       {"ERROR: The output " + Path(std::string(256, 'n')) + " cannot be written (File name too long)"},
       refused_early, {}},
      {"+pairs @-5,-1", "", {"sfm+pairs", photos, Path("p.nvm"), "@-5,-1"}, false, 1,
       {"ERROR: +pairs @-5,-1: the range is out of range", "ERROR: +pairs @-5,-1: the step is out of range"},
       refused_early, {Path("p.nvm")}},
      {"+pairs @0,0", "", {"sfm+pairs", photos, Path("p.nvm"), "@0,0"}, false, 1,
       {"ERROR: +pairs @0,0: the range is out of range"}, refused_early, {Path("p.nvm")}},
      {"+pairs @99999999999,0", "", {"sfm+pairs", photos, Path("p.nvm"), "@99999999999,0"}, false, 1,
       {"ERROR: +pairs @99999999999,0: the range is out of range"}, refused_early, {Path("p.nvm")}},
      {"+block-99999999999999", "", {"sfm+block-99999999999999", photos, Path("p.nvm")}, false, 1,
       {"ERROR: +block-99999999999999: the number is out of range"}, refused_early, {Path("p.nvm")}},
      {"a pair list without pairs", "", {"sfm+pairs+skipsfm", photos, Path("p.nvm"), Path("blank_pairs.txt")},
       false, 0, {"WARNING: the pair list " + Path("blank_pairs.txt") + " names no pair\r\n"}, {}, {}},
      {"+merge and +add on a folder", "", {"sfm+merge+add+nomatch+skipsfm", photos, Path("m.nvm")}, false, 0,
       {"WARNING: +add acts on an NVM input only; it is ignored\r\n",
        "WARNING: +merge: the input holds no model to merge; it is ignored\r\n"},
       {}, {}},
      // As every run, the models are grown only when they can be saved.
      {"+resume with an output that cannot be written", "", {"sfm+resume+nomatch", Path("model.nvm"),
       Path("missing/r.nvm")}, false, 1,
       {"ERROR: unable to write " + Path("missing/r.nvm") + " (No such file or directory)\r\nERROR: The model file "
        "cannot be written: the run stops here"},
       {"Resuming SfM finished", "Save to"}, {Path("missing")}},
      {"+add with an output that cannot be written", "", {"sfm+add+nomatch", Path("model.nvm"),
       Path("missing/a.nvm")}, false, 1,
       {"ERROR: unable to write " + Path("missing/a.nvm") + " (No such file or directory)\r\nERROR: The model file "
        "cannot be written: the run stops here"},
       {"pts added", "Save to"}, {Path("missing")}},
      {"+add with a link to a file that cannot be written", "", {"sfm+add+nomatch", Path("model.nvm"),
       Path("open/link.nvm")}, true, 1,
       {"ERROR: unable to write " + Path("open/link.nvm") + " (Permission denied)\r\nERROR: The model file "
        "cannot be written: the run stops here"},
       {"pts added", "Save to"}, {}},
      {"log folder not writable", "", {"sfm+nomatch+skipsfm", photos, Path("l.nvm")}, true, 0,
       {"ERROR: Unable to write to log file \r\n" + bin + "log/[", "].log (Permission denied)\r\n"},
       {"__LogFile:"}, {}},
      {"dense export folder not writable", "", {"sfm+loadnvm+cmvs", Path("model.nvm"), Path("open/d.nvm")}, true, 1,
       {"ERROR: Unable to create folder: " + Path("open/d.nvm.cmvs/00") + " (Permission denied)\r\n"}, {}, {}},
      {"+exportp over a photo, named relatively", "", {"sfm+exportp", "list.txt", "photos/synth_0000.jpg"}, false, 1,
       {"ERROR: The output " + Path("photos/synth_0000.jpg") + " is the photo " + Path("photos/synth_0000.jpg") +
        " of this run: name another output\r\n"},
       {"Export putative"}, {}, {Path("photos/synth_0000.jpg")}},
      {"+exportf over the image list, named absolutely", "", {"sfm+exportf", Path("list.txt"), Path("list.txt")},
       false, 1, {"ERROR: The output " + Path("list.txt") + " is the image list " + Path("list.txt")},
       {"Export F-matrix"}, {}, {Path("list.txt")}},
      {"+com over the image list through ..", "", {"sfm+com", "list.txt", up}, false, 1,
       {" is the image list " + Path("list.txt") + " of this run"}, {"Getting the connected"}, {}, {Path("list.txt")}},
      {"+com over a link to the image list", "", {"sfm+com", "list.txt", "listlink.txt"}, false, 1,
       {"ERROR: The output " + Path("listlink.txt") + " is the image list " + Path("list.txt")},
       {"Getting the connected"}, {}, {Path("list.txt")}},
      {"+exportf over a feature file", "", {"sfm+exportf", "list.txt", "photos/synth_0002.sift"}, false, 1,
       {"is the feature file " + Path("photos/synth_0002.sift")}, {"Export F-matrix"}, {},
       {Path("photos/synth_0002.sift")}},
      {"+exportp over a match file", "", {"sfm+exportp", "list.txt", "photos/synth_0003.mat"}, false, 1,
       {"ERROR: The output " + Path("photos/synth_0003.mat") + " is the match file " +
        Path("photos/synth_0003.mat") + " of this run: name another output\r\n"},
       {"Export putative"}, {}, {Path("photos/synth_0003.mat")}},
      {"+exportp over the model input", "", {"sfm+exportp", "model.nvm", "model.nvm"}, false, 1,
       {"ERROR: The output " + Path("model.nvm") + " is the model input " + Path("model.nvm")}, {"Export putative"},
       {}, {Path("model.nvm")}},
      {"the model file through a link to a photo", "", {"sfm+nomatch", "list.txt", "photolink.nvm"}, false, 1,
       {"ERROR: The output " + Path("photolink.nvm") + " is the photo " + Path("photos/synth_0001.jpg")},
       refused_early, {}, {Path("photos/synth_0001.jpg")}},
      {"a point file of the output is the pair list", "",
       {"sfm+pairs+pmvs", "photos/", "pl.nvm", "pl.0.ply"}, false, 1,
       {"ERROR: The point file " + Path("pl.0.ply") + " is the pair list " + Path("pl.0.ply")},
       {"Compute all missing", "Using pair list"}, {Path("pl.nvm")}, {Path("pl.0.ply")}},
      {"the dense export folder of the output holds the photos", "",
       {"sfm+nomatch+pmvs", "e.nvm.cmvs/00/visualize/", "e.nvm"}, false, 1,
       {"ERROR: The dense export folder " + Path("e.nvm.cmvs") + " of the output holds the photo " +
        Path("e.nvm.cmvs/00/visualize/synth_0000.jpg")},
       {"Compute all missing", "Initialize with"}, {Path("e.nvm")}, {Path("e.nvm.cmvs/00/visualize/synth_0000.jpg")}},
  };
  for (const Row& row : rows) {
    std::vector<bool> there;
    for (const std::string& file : row.never_written) there.push_back(fs::exists(file));
    std::vector<std::string> kept;
    for (const std::string& file : row.kept) kept.push_back(ReadText(file));
    WriteText(bin + "nv.ini", row.settings.empty() ? "param_use_brinvex 3\n" : row.settings);
    const ProcessRun run = row.unprivileged ? RunUnprivileged(root_, bin + "korvantis", row.args)
                                            : RunIn(root_, bin + "korvantis", row.args);
    EXPECT_EQ(run.status, row.status) << row.what << "\n" << run.output;
    for (const std::string& text : row.said)
      EXPECT_TRUE(Has(run.output, text)) << row.what << ": " << text << "\n" << run.output;
    for (const std::string& text : row.unsaid)
      EXPECT_FALSE(Has(run.output, text)) << row.what << ": " << text << "\n" << run.output;
    for (size_t k = 0; k < row.kept.size(); ++k) {
      EXPECT_FALSE(kept[k].empty()) << row.what << ": " << row.kept[k];
      EXPECT_TRUE(ReadText(row.kept[k]) == kept[k]) << row.what << ": " << row.kept[k] << " was written over";
    }
    for (size_t k = 0; k < row.never_written.size(); ++k) {
      if (there[k]) continue;
      EXPECT_FALSE(fs::exists(row.never_written[k])) << row.what << ": " << row.never_written[k];
      std::error_code ignored;
      fs::remove(row.never_written[k], ignored);
    }
  }
  EXPECT_EQ(ReadText(Path("ro/kept.nvm")), "# an earlier model\n");
  fs::permissions(Path("ro"), fs::perms::owner_all, fs::perm_options::add);
  // Without blocks the run still reconstructs from the match files.
  const NvmFile blocked = ReadNvm(Path("b.nvm"));
  ASSERT_EQ(blocked.models.size(), 1u);
  EXPECT_EQ(blocked.models[0].cameras.size(), size_t(kPhotos));
  EXPECT_TRUE(ReadNvm(Path("result.nvm")).ok);
  EXPECT_TRUE(fs::is_directory(Path("result")));
}

TEST_F(SfmRoads, PmvsRunsTheDenseToolsAndSavesThePointsBeside) {
  UsePreparedSet();
  const std::string log = SfmOk({"sfm+pmvs", Path("photos/"), Path("d.nvm")});
  const NvmFile nvm = ReadNvm(Path("d.nvm"));
  ASSERT_TRUE(nvm.ok) << log;
  ASSERT_EQ(nvm.models.size(), 1u) << log;
  EXPECT_EQ(nvm.ply_models, std::vector<int>{0}) << log;
  EXPECT_GT(PlyVertexCount(Path("d.0.ply")), 0) << log;
  EXPECT_GT(PlyVertexCount(Path("d.nvm.cmvs/00/models/option-0000.ply")), 0) << log;
  EXPECT_TRUE(Exists("d.nvm.cmvs/00/visualize/00000000.jpg"));
  EXPECT_EQ(ReadText(Path("d.nvm.cmvs/workspace.txt")), "Open this file to reload dense reconstruction.");
}

TEST_F(SfmRoads, CmvsAndCmpLeaveTheirFolders) {
  UsePreparedSet();
  fs::copy_file(Path("model.nvm"), Path("model.nvm.orig"));
  std::string log = SfmOk({"sfm+loadnvm+cmvs", Path("model.nvm")});
  EXPECT_TRUE(Has(log, "Load NVM for dense reconstruction\r\n")) << log;
  EXPECT_TRUE(Has(log, "PMVS step is skipped when using [+cmvs]")) << log;
  EXPECT_TRUE(Exists("model.nvm.cmvs/00/ske.dat")) << log;
  EXPECT_TRUE(Exists("model.nvm.cmvs/00/option-0000")) << log;
  // The batch file names pmvs2 with the export folder and the option file.
  EXPECT_TRUE(Has(ReadText(Path("model.nvm.cmvs/00/pmvs.sh")), "pmvs2 " + Path("model.nvm.cmvs/00/") + " option-0000\n"))
      << ReadText(Path("model.nvm.cmvs/00/pmvs.sh"));
  EXPECT_FALSE(Exists("model.nvm.cmvs/00/models/option-0000.ply")) << "pmvs2 does not run";

  log = SfmOk({"sfm+loadnvm+cmp", Path("model.nvm")});
  EXPECT_TRUE(Has(log, "Data exported for the CMP-MVS software.\r\n")) << log;
  EXPECT_TRUE(Has(ReadText(Path("model.nvm.cmp/00/mvs.ini")), "ncams=" + std::to_string(kPhotos))) << log;
  EXPECT_TRUE(Exists("model.nvm.cmp/00/data/00001.jpg")) << log;
  EXPECT_TRUE(Exists("model.nvm.cmp/00/_tmp")) << log;
  // The dense run saves the loaded model once, so that the workspace has a
  // model file; the model itself stays as it was.
  const NvmFile before = ReadNvm(Path("model.nvm.orig")), after = ReadNvm(Path("model.nvm"));
  ASSERT_EQ(after.models.size(), 1u);
  EXPECT_EQ(after.models[0].cameras.size(), before.models[0].cameras.size());
  EXPECT_EQ(after.models[0].points, before.models[0].points);
}

TEST_F(SfmRoads, LoadNvmPmvsAndItsReuseOfTheExport) {
  UsePreparedSet();
  std::string log = SfmOk({"sfm+loadnvm+pmvs", Path("model.nvm")});
  NvmFile nvm = ReadNvm(Path("model.nvm"));
  EXPECT_EQ(nvm.ply_models, std::vector<int>{0}) << log;
  const int points = PlyVertexCount(Path("model.0.ply"));
  EXPECT_GT(points, 0) << log;

  // "-export" runs the tools on the folder as it is: nothing is exported again.
  WriteText(Path("model.nvm.cmvs/00/keep.txt"), "x");
  fs::remove(Path("model.0.ply"));
  log = SfmOk({"sfm+loadnvm+pmvs-export", Path("model.nvm")});
  EXPECT_TRUE(Has(log, "Skip the data export for txt/visualize\r\n")) << log;
  EXPECT_TRUE(Exists("model.nvm.cmvs/00/keep.txt")) << log;
  EXPECT_EQ(PlyVertexCount(Path("model.0.ply")), points) << log;
  nvm = ReadNvm(Path("model.nvm"));
  EXPECT_EQ(nvm.models.size(), 1u);
  EXPECT_EQ(nvm.ply_models, std::vector<int>{0}) << log;

  // With an output named, the export reused is still the input's; the
  // model and its points are saved under the output's name.
  log = SfmOk({"sfm+loadnvm+pmvs-export", Path("model.nvm"), Path("out.nvm")});
  EXPECT_FALSE(Exists("out.nvm.cmvs")) << log;
  EXPECT_EQ(PlyVertexCount(Path("out.0.ply")), points) << log;
  nvm = ReadNvm(Path("out.nvm"));
  EXPECT_EQ(nvm.models.size(), 1u);
  EXPECT_EQ(nvm.ply_models, std::vector<int>{0}) << log;
}

TEST_F(SfmRoads, ResumeAddsThePhotosOfTheImageList) {
  UsePreparedSet();
  WriteList("part.txt", 0, 5);
  std::string log = SfmOk({"sfm", Path("part.txt"), Path("r.nvm")});
  NvmFile nvm = ReadNvm(Path("r.nvm"));
  ASSERT_EQ(nvm.models.size(), 1u) << log;
  ASSERT_EQ(nvm.models[0].cameras.size(), 6u) << log;

  WriteList("r.nvm.txt", 0, kPhotos - 1);
  log = SfmOk({"sfm+resume", Path("r.nvm")});
  EXPECT_TRUE(Has(log, "Look for additional images in \r\n" + Path("r.nvm.txt") + "\r\n")) << log;
  nvm = ReadNvm(Path("r.nvm"));
  ASSERT_EQ(nvm.models.size(), 1u) << log;
  EXPECT_EQ(nvm.models[0].cameras.size(), size_t(kPhotos)) << log;
}

TEST_F(SfmRoads, AddHarvestsMorePointsIntoTheModel) {
  UsePreparedSet();
  const NvmFile before = ReadNvm(Path("model.nvm"));
  ASSERT_EQ(before.models.size(), 1u);
  const std::string log = SfmOk({"sfm+add", Path("model.nvm"), Path("more.nvm")});
  const NvmFile after = ReadNvm(Path("more.nvm"));
  ASSERT_EQ(after.models.size(), 1u) << log;
  EXPECT_EQ(after.models[0].cameras.size(), before.models[0].cameras.size()) << log;
  EXPECT_GE(after.models[0].points, before.models[0].points) << log;
}

TEST_F(SfmRoads, MergeJoinsTheModelsOfTheFile) {
  UsePreparedSet();
  // Two overlapping halves reconstructed apart, then put into one file.
  WriteList("a.txt", 0, 6);
  WriteList("b.txt", 3, kPhotos - 1);
  SfmOk({"sfm", Path("a.txt"), Path("a.nvm")});
  SfmOk({"sfm", Path("b.txt"), Path("b.nvm")});
  const std::string terminator = "\n0\n\n#the last part";
  const std::string a = ReadText(Path("a.nvm")), b = ReadText(Path("b.nvm"));
  const size_t a_end = a.find(terminator), b_end = b.find(terminator);
  ASSERT_NE(a_end, std::string::npos);
  ASSERT_NE(b_end, std::string::npos);
  const size_t b_start = b.find('\n');
  WriteText(Path("both.nvm"), a.substr(0, a_end) + b.substr(b_start, b_end - b_start) + "\n0\n\n");
  ASSERT_EQ(ReadNvm(Path("both.nvm")).models.size(), 2u) << ReadText(Path("both.nvm"));

  const std::string log = SfmOk({"sfm+merge", Path("both.nvm"), Path("merged.nvm")});
  // The input's models are merged and saved, and then reconstructed anew.
  const size_t merged = log.find("Model#0 has " + std::to_string(kPhotos) + " cams");
  const size_t saved = log.find("Save to " + Path("merged.nvm"));
  const size_t reconstructed = log.find("Initialize with");
  ASSERT_NE(merged, std::string::npos) << log;
  EXPECT_LT(merged, saved) << log;
  EXPECT_LT(saved, reconstructed) << log;
  EXPECT_NE(reconstructed, std::string::npos) << log;
  const NvmFile nvm = ReadNvm(Path("merged.nvm"));
  ASSERT_EQ(nvm.models.size(), 1u) << log;
  EXPECT_EQ(nvm.models[0].cameras.size(), size_t(kPhotos)) << log;
}

TEST_F(SfmRoads, GcpCameraPositionsMoveTheModelIntoTheWorldFrame) {
  UsePreparedSet();
  const std::map<std::string, Camera> truth = sfm_accuracy::ReadTruth(Path("photos/cameras.txt"));
  ASSERT_EQ(truth.size(), size_t(kPhotos));
  std::ostringstream gcp;
  gcp << "# camera positions\n";
  for (const auto& c : truth) gcp << c.first << " " << c.second.C[0] << " " << c.second.C[1] << " " << c.second.C[2] << "\n";
  // The file is formed from the input path: photos/ gives photos/.gcp.
  WriteText(Path("photos/.gcp"), gcp.str());

  const std::string log = SfmOk({"sfm+nomatch+gcp", Path("photos/"), Path("g.nvm")});
  EXPECT_TRUE(Has(log, "Try transform model #0\r\n")) << log;
  const NvmFile nvm = ReadNvm(Path("g.nvm"));
  ASSERT_EQ(nvm.models.size(), 1u) << log;
  ASSERT_EQ(nvm.models[0].cameras.size(), size_t(kPhotos)) << log;
  for (const Camera& camera : nvm.models[0].cameras) {
    ASSERT_EQ(truth.count(camera.name), 1u) << camera.name;
    // Cameras stand 4 m from the room's centre and about 0.6 m apart.
    EXPECT_LT(Distance(camera.C, truth.at(camera.name).C), 0.15) << camera.name << "\n" << log;
  }
}

// A control-point file that cannot be used (a number that is finite but too
// large to use, a line that is no line of the file's layout, no data, too
// few lines naming photos of the run) is read and refused whole before the
// work: an error names the file, the run fails, and the output already
// there stays as it was. A file that can be used but transforms no model
// fails the run too.
TEST_F(SfmRoads, GcpFilesThatCannotBeUsedFailTheRunBeforeAnySave) {
  UsePreparedSet();
  struct Case {
    const char* name;
    const char* options;
    const char* input;  // the control points are the input's name with ".gcp"
    const char* text;
    std::vector<std::string> errors;  // the name of the control-point file goes before each without "ERROR: "
  };
  const std::vector<std::string> refused = {" is not loaded; nothing was changed\r\n",
                                            " cannot be used; the run stops before its work and saves nothing\r\n"};
  const std::string unusable = " cannot be used; the run stops before its work and saves nothing\r\n";
  const Case cases[] = {
      {"camera positions", "sfm+loadnvm+gcp", "model.nvm",
       "synth_0000.jpg 1e308 0 0\nsynth_0004.jpg 1e308 1 0\nsynth_0003.jpg 1e308 0 1\n",
       {", line 1: 1e+308 is too large a number", refused[0], refused[1]}},
      {"a camera position on a later line", "sfm+loadnvm+gcp", "model.nvm",
       "# cameras\nsynth_0000.jpg 0 0 0\nsynth_0004.jpg 1 0 0\nsynth_0003.jpg 0 -1e300 1\n",
       {", line 4: -1e+300 is too large a number", refused[0]}},
      {"a control point's photo position", "sfm+loadnvm+gcp", "model.nvm",
       "synth_0000.jpg 10 20 1 2 3\nsynth_0001.jpg 1e200 20 1 2 3\n",
       {", line 2: 1e+200 is too large a number", refused[0]}},
      // On the road of a reconstruction the output was saved before the
      // control points were read.
      {"a number too large for a reconstruction", "sfm+nomatch+gcp", "photos/",
       "synth_0000.jpg 1e308 0 0\nsynth_0004.jpg 1 1 0\n", {", line 1: 1e+308 is too large a number", unusable}},
      {"inf", "sfm+nomatch+gcp", "photos/", "synth_0000.jpg inf 0 0\nsynth_0004.jpg 1 1 0\n",
       {"ERROR: bad file format in ", unusable}},
      {"a short line", "sfm+nomatch+gcp", "photos/", "synth_0000.jpg 0 0 0\nsynth_0004.jpg 1 1\n",
       {"ERROR: different number of arguments at lines\r\n", unusable}},
      {"an empty file", "sfm+nomatch+gcp", "photos/", "", {" (it is empty)\r\n", unusable}},
      {"names of no photo of the run", "sfm+nomatch+gcp", "photos/",
       "zz000.jpg 0 0 0\nzz001.jpg 1 2 3\nzz002.jpg 3 4 5\n",
       {" can transform no model: none of its 3 photos is loaded (first not loaded: zz000)\r\n", unusable}},
      {"five control points", "sfm+nomatch+gcp", "photos/",
       "synth_0000.jpg 1 1 0 0 0\nsynth_0001.jpg 1 1 0 0 0\nsynth_0002.jpg 1 1 0 0 0\nsynth_0003.jpg 1 1 0 0 0\n"
       "synth_0004.jpg 1 1 0 0 0\n",
       {" can transform no model: it gives 5 control points in loaded photos; a transformation needs at least 6"
        "\r\n",
        unusable}},
      {"six control points on six world points", "sfm+nomatch+gcp", "photos/",
       "synth_0000.jpg 1 1 0 0 0\nsynth_0001.jpg 1 1 0 0 1\nsynth_0002.jpg 1 1 0 0 2\nsynth_0003.jpg 1 1 0 0 3\n"
       "synth_0004.jpg 1 1 0 0 4\nsynth_0005.jpg 1 1 0 0 5\n",
       {" can transform no model: no two of its control points share a world point\r\n", unusable}},
      // Read whole, but the two positions give no transformation.
      {"camera positions that transform no model", "sfm+loadnvm+gcp", "model.nvm",
       "synth_0000.jpg 5 5 5\nsynth_0001.jpg 5 5 5\n",
       {"ERROR: insufficient points\r\n", " transform no model: " + Path("g2.nvm") + " is not transformed\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gcp = Path(c.input) + ".gcp";
    WriteText(gcp, c.text);
    WriteText(Path("g2.nvm"), "kept\n");
    const ProcessRun run = Sfm({c.options, Path(c.input), Path("g2.nvm")});
    EXPECT_EQ(run.signal, 0) << run.output;
    EXPECT_EQ(run.status, 1) << run.output;
    for (const std::string& error : c.errors) {
      const std::string line = error.rfind("ERROR: ", 0) == 0 ? error : gcp + error;
      EXPECT_TRUE(Has(run.output, line)) << line << "\n" << run.output;
    }
    for (const char* stage : {"Save to", "Compute all", "Initialize with"})
      EXPECT_FALSE(Has(run.output, stage)) << stage << "\n" << run.output;
    EXPECT_EQ(Has(run.output, "Try transform model"), c.errors.back().find("transform no model") != std::string::npos)
        << run.output;
    EXPECT_EQ(ReadText(Path("g2.nvm")), "kept\n");
    fs::remove(gcp);
  }
  // Without an output already there none is written.
  fs::remove(Path("g2.nvm"));
  WriteText(Path("model.nvm.gcp"), cases[0].text);
  const ProcessRun run = Sfm({"sfm+loadnvm+gcp", Path("model.nvm"), Path("g2.nvm")});
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_FALSE(Exists("g2.nvm")) << run.output;
}

// Files a road names that are not there, a pair list written for another
// folder and an option word with a typo leave the run going as without
// them, with a warning.
TEST_F(SfmRoads, MissingFilesUnknownNamesAndWordsAreWarnedOf) {
  UsePreparedSet();
  fs::create_directories(Path("lists"));
  WriteText(Path("lists/pairs.txt"), "photos/synth_0000.jpg photos/synth_0001.jpg\n"
                                     "photos/synth_0001.jpg photos/synth_0002.jpg\nphotos/synth_0003.jpg\n");
  std::string log = SfmOk({"sfm+pairs+skipsfm+pmsv", Path("photos/"), Path("p.nvm"), Path("lists/pairs.txt")});
  EXPECT_TRUE(Has(log, "WARNING: +pmsv in sfm+pairs+skipsfm+pmsv is no option and is ignored\r\n")) << log;
  EXPECT_TRUE(Has(log, "WARNING: " + Path("lists/pairs.txt") + " ends with the name photos/synth_0003.jpg alone; it "
                       "forms no pair\r\n")) << log;
  EXPECT_TRUE(Has(log, "WARNING: 2 pairs ignored: they name photos that are not loaded (first: "
                       "photos/synth_0000.jpg; relative names count from " + Path("lists") + ")\r\n")) << log;
  EXPECT_TRUE(Has(log, "0 pairs to compute match\r\n")) << log;
  EXPECT_TRUE(Has(log, "SKIP SFM stage\r\n")) << log;

  log = SfmOk({"sfm+resume+gcp", Path("model.nvm"), Path("r.nvm")});
  EXPECT_TRUE(Has(log, "WARNING: image list " + Path("model.nvm.txt") + " not found or not readable (No such file "
                       "or directory), no images added\r\n")) << log;
  EXPECT_TRUE(Has(log, "\r\nTry load " + Path("model.nvm.gcp") + "\r\nWARNING: control-point file " +
                       Path("model.nvm.gcp") + " not found, models not transformed\r\n")) << log;
  const NvmFile nvm = ReadNvm(Path("r.nvm"));
  ASSERT_EQ(nvm.models.size(), 1u) << log;
  EXPECT_EQ(nvm.models[0].cameras.size(), size_t(kPhotos)) << log;
}

// However a run ends, the model file already at its output is never left
// poorer: while the run has no model, the file stays byte for byte as it
// was; a model the run made replaces it, Ctrl+C once included, except where
// the output is the run's own model input, which a stopped run replaces
// with no fewer cameras. The stand-in bundle adjuster holds the run inside
// its reconstruction (its third adjustment) while Ctrl+C is pressed, or the
// program holds it at a load or a save. Pressed before the reconstruction,
// while a model input loads, no later stage starts and nothing is saved. A
// first save that fails (the test takes its temporary away while it is
// held) ends the run: no later stage starts. No run leaves a file of its
// own beside the output or the photos.
TEST_F(SfmRoads, ARunReplacesTheModelAtItsOutputOnlyWithAModel) {
  UsePreparedSet();
  // A Bundler file with the photos beside it, exported from the model.
  SfmOk({"sfm+loadnvm+cmvs", Path("model.nvm")});
  const std::string bundle = "model.nvm.cmvs/00/bundle.rd.out";
  ASSERT_TRUE(Exists(bundle));
  CopyPhotos("fresh", {".jpg", ".sift"});
  // The program with a pair threshold no pair of the set reaches.
  const std::string strict = ProgramFolder("strict", {"korvantis", "libbrinvex.so", "libzrk.so", "sift"});
  WriteText(strict + "nv.ini", "param_pair_inlier_num_min 1000\n");
  const std::string pause = Path("pause"), hold = Path("hold");
  ASSERT_EQ(mkfifo(pause.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(hold.c_str(), 0600), 0);
  const std::string earlier = ReadText(Path("model.nvm")) + "# an earlier model\n";
  // Two cameras, a metre apart, of photos without match files, and no point.
  WriteText(Path("cameras.nvm"), "NVM_V3\n\n2\nfresh/synth_0000.jpg 288 1 0 0 0 0 0 0 0 0\n"
                                 "fresh/synth_0001.jpg 288 1 0 0 0 1 0 0 0 0\n0\n\n0\n");
  // The photos outside any model, as the program writes them: cameras at
  // the origin, no points.
  std::string outside = "NVM_V3 \n" + std::to_string(kPhotos) + "\n";
  for (int k = 0; k < kPhotos; ++k) {
    char line[64];
    snprintf(line, sizeof(line), "photos/synth_%04d.jpg 288 1 0 0 0 0 0 0 0 0\n", k);
    outside += line;
  }
  WriteText(Path("outside.nvm"), outside + "0\n\n0\n\n");
  // Control points the roads with +gcp can use: the true camera positions.
  std::ostringstream gcp;
  for (const auto& c : sfm_accuracy::ReadTruth(Path("photos/cameras.txt")))
    gcp << c.first << " " << c.second.C[0] << " " << c.second.C[1] << " " << c.second.C[2] << "\n";
  WriteText(Path("photos/.gcp"), gcp.str());
  WriteText(Path("model.nvm.gcp"), gcp.str());
  const std::string model = ReadText(Path("model.nvm"));

  struct End {
    const char* name;
    const char* program_folder;  // "" for the build's
    const char* options;
    const char* photos;
    const char* user_data;
    int presses;  // Ctrl+C while the reconstruction is held
    int exit_code;
    bool replaced;
    bool absent = false;             // no file at the output before the run
    const char* held_at = nullptr;  // where the program holds the run for the presses
    bool in_place = false;           // the input is the output, which holds the model
    bool fail_save = false;          // the save held at fails: its temporary is taken away
    const char* said = nullptr;
    const char* unsaid = nullptr;
  };
  const End ends[] = {
      {"no model reconstructed", "strict", "sfm+nomatch", "photos/", "", 0, 1, false},
      {"no model reconstructed, no file at the output", "strict", "sfm+nomatch", "photos/", "", 0, 1, false, true},
      // The models of a model input are not saved early over the output.
      {"no model reconstructed from a model input", "strict", "sfm+nomatch", "model.nvm", "", 0, 1, false},
      {"a model input of cameras without points", "", "sfm+nomatch", "cameras.nvm", "", 0, 1, false},
      {"cameras without points for the dense stage", "", "sfm+loadnvm+pmvs", "cameras.nvm", "", 0, 1, false},
      {"unreadable import", "", "sfm+import", "fresh/", "missing.txt", 0, 1, false},
      {"no match files", "", "sfm+nomatch", "fresh/", "", 0, 1, false},
      {"Ctrl+C once", "", "sfm+nomatch", "photos/", "", 1, 130, true},
      // The model of the stopped reconstruction is saved; no dense stage starts.
      {"Ctrl+C once before the dense stage", "", "sfm+nomatch+pmvs", "photos/", "", 1, 130, true},
      {"Ctrl+C three times", "", "sfm+nomatch", "photos/", "", 3, 130, false},
      {"success", "", "sfm+nomatch", "photos/", "", 0, 0, true},
      {"a model file of photos without a model", "", "sfm", "outside.nvm", "", 0, 0, true},
      // Nothing of the input is saved, neither early nor by a stage after.
      {"Ctrl+C once while the model input loads", "", "sfm", "model.nvm", "", 1, 130, false, false, "load model.nvm"},
      {"+resume", "", "sfm+resume", "model.nvm", "", 1, 130, false, false, "load model.nvm"},
      {"+resume+fixcam", "", "sfm+resume+fixcam", "model.nvm", "", 1, 130, false, false, "load model.nvm"},
      {"+add", "", "sfm+add", "model.nvm", "", 1, 130, false, false, "load model.nvm"},
      {"+add+fixcam", "", "sfm+add+fixcam+nomatch", "model.nvm", "", 1, 130, false, false, "load model.nvm"},
      {"+merge", "", "sfm+merge+nomatch", "model.nvm", "", 1, 130, false, false, "load model.nvm"},
      {"+gcp and the dense stage", "", "sfm+nomatch+gcp+pmvs", "model.nvm", "", 1, 130, false, false,
       "load model.nvm"},
      {"+loadnvm", "", "sfm+loadnvm+cmvs", "model.nvm", "", 1, 130, false, false, "load model.nvm"},
      {"a Bundler input", "", "sfm+nomatch", bundle.c_str(), "", 1, 130, false, false, "load bundle.rd.out"},
      // The third press ends the program with the model half saved.
      {"Ctrl+C three times while the model is saved", "", "sfm+nomatch", "photos/", "", 3, 130, false, false,
       "save out.nvm"},
      // A stopped run overwriting its model input in place keeps it.
      {"Ctrl+C once, the model input overwritten in place", "", "sfm+nomatch", "out.nvm", "", 1, 130, false, false,
       nullptr, true, false, "NOTE: the run was stopped: "},
      {"+merge, the model input overwritten in place", "", "sfm+merge+nomatch", "out.nvm", "", 1, 130, false, false,
       nullptr, true, false, "NOTE: the run was stopped: "},
      // Nothing starts after a first save that fails.
      {"the first save fails", "", "sfm+nomatch+pmvs+gcp", "photos/", "", 0, 1, false, false, "save out.nvm", false,
       true, "ERROR: The model file cannot be written: the run stops here", "Try load"},
      {"the first save of a loaded model fails", "", "sfm+loadnvm+pmvs+gcp", "model.nvm", "", 0, 1, false, false,
       "save out.nvm", false, true, "ERROR: The model file cannot be written: the run stops here", "Try load"},
  };
  for (const End& end : ends) {
    SCOPED_TRACE(end.name);
    fs::remove(Path("out.nvm"));
    fs::remove_all(Path("out.nvm.cmvs"));
    // A model input in place is the model itself, which the file must load as.
    const std::string before = end.in_place ? model : earlier;
    if (!end.absent) WriteText(Path("out.nvm"), before);
    const std::string program = end.program_folder[0] ? strict + "korvantis" : std::string(KORV_BIN_DIR) + "korvantis";
    std::vector<std::string> args = {program, end.options, Path(end.photos)};
    if (!end.in_place) args.push_back(Path("out.nvm"));
    if (end.user_data[0]) args.push_back(Path(end.user_data));
    const std::string held = end.held_at ? std::string("korvantis: paused at ") + end.held_at : "libzrk: paused";
    const std::string& fifo = end.held_at ? hold : pause;
    korv_test::TerminalProgram run(args, end.held_at ? std::vector<std::string>{"KORV_PAUSE=" + hold,
                                                                                "KORV_PAUSE_AT=" + std::string(end.held_at)}
                                                     : std::vector<std::string>{"KORV_ZRK_PAUSE=" + pause,
                                                                                "KORV_ZRK_PAUSE_AT=3"});
    // A model input in place as the press finds it: +merge has saved its
    // merged models over it before the reconstruction.
    std::string at_press = before;
    if (end.presses > 0) {
      ASSERT_TRUE(run.WaitForLine(held)) << run.output();
      if (end.in_place) at_press = ReadText(Path("out.nvm"));
      for (int k = 1; k <= end.presses; ++k) {
        run.Signal(SIGINT);
        // Each press is taken before the next, so that none merges with it.
        if (k < 3) {
          ASSERT_TRUE(run.WaitForLine("Notifying the working threads to quit", k)) << run.output();
        }
      }
    }
    // After three presses the program is on its way out: a release now would
    // let the held save run on while the handler, on another thread, ends it.
    if (end.presses < 3 && run.WaitForLine(held)) {
      if (end.fail_save) {
        for (const fs::directory_entry& entry : fs::directory_iterator(root_)) {
          if (entry.path().extension() == ".tmp") fs::remove(entry.path());
        }
      }
      // Let the held run go on.
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) {
        EXPECT_EQ(write(writer, "x", 1), 1);
        close(writer);
      }
    }
    const int status = run.Finish();
    const std::string log = run.output();
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), end.exit_code) << log;
    EXPECT_FALSE(Exists("out.nvm.cmvs")) << log;
    if (end.said) {
      EXPECT_TRUE(Has(log, end.said)) << end.said << "\n" << log;
    }
    if (end.unsaid) {
      EXPECT_FALSE(Has(log, end.unsaid)) << end.unsaid << "\n" << log;
    }
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_)) {
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path() << "\n" << log;
    }
    if (end.held_at && std::string(end.held_at).rfind("load ", 0) == 0) {
      EXPECT_TRUE(Has(log, "User Break: the ")) << log;
      for (const char* stage : {"Save to", "Compute all missing", "Initialize with", "Resuming SfM finished",
                                "pts added", "Model#0 has", "Try load", "#############################"})
        EXPECT_FALSE(Has(log, stage)) << stage << "\n" << log;
    }
    if (end.absent) {
      EXPECT_FALSE(Exists("out.nvm")) << log;
      EXPECT_FALSE(Has(log, "kept as it was")) << log;
      continue;
    }
    const std::string after = ReadText(Path("out.nvm"));
    if (!end.replaced) {
      EXPECT_TRUE(after == at_press) << "the earlier model became " << after.size() << " bytes\n" << log;
      continue;
    }
    EXPECT_TRUE(after != earlier) << "the earlier model was kept\n" << log;
    const NvmFile nvm = ReadNvm(Path("out.nvm"));
    ASSERT_TRUE(nvm.ok) << log;
    ASSERT_GE(nvm.models.size(), 1u) << log;
    EXPECT_GE(nvm.models[0].cameras.size(), end.presses ? 3u : size_t(kPhotos)) << log;
    EXPECT_GT(nvm.models[0].points, 0) << log;
  }
}

// Runs that cannot do what they were asked end with exit 1 and an ERROR line
// saying why, and leave the file at their output as it was.
TEST_F(SfmRoads, RunsWithNothingToWorkOnFailWithAnError) {
  UsePreparedSet();
  WriteText(Path("garbage.txt"), "x\n");
  // The model's photo names count from its folder: none are there.
  fs::create_directories(Path("elsewhere"));
  fs::copy_file(Path("model.nvm"), Path("elsewhere/model.nvm"));
  const std::string earlier = ReadText(Path("model.nvm")) + "# an earlier model\n";
  struct Failure {
    const char* name;
    const char* options;
    const char* input;
    const char* output;  // holds an earlier model when it can
    const char* user_data;
    std::string message;
  };
  const Failure failures[] = {
      {"an import file of nothing readable", "sfm+import", "photos/", "out.nvm", "garbage.txt",
       "ERROR: No feature matches were imported from " + Path("garbage.txt") + ": the run stops\r\n"},
      {"putative matches to an unwritable file", "sfm+exportp", "photos/", "missing/p.txt", "",
       "ERROR: unable to write " + Path("missing/p.txt") + " (No such file or directory)\r\n"},
      {"verified matches to an unwritable file", "sfm+exportf", "photos/", "missing/f.txt", "",
       "ERROR: unable to write " + Path("missing/f.txt") + " (No such file or directory)\r\n"},
      {"a model whose photos are all missing", "sfm+nomatch", "elsewhere/model.nvm", "out.nvm", "",
       "ERROR: None of the " + std::to_string(kPhotos) + " photos of " + Path("elsewhere/model.nvm") +
           " can be read: no photo to work on\r\n"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    const bool writable = fs::exists(fs::path(Path(f.output)).parent_path());
    if (writable) WriteText(Path(f.output), earlier);
    std::vector<std::string> args = {f.options, Path(f.input), Path(f.output)};
    if (f.user_data[0]) args.push_back(Path(f.user_data));
    const ProcessRun run = Sfm(args);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(Has(run.output, f.message)) << run.output;
    if (writable) {
      EXPECT_TRUE(ReadText(Path(f.output)) == earlier) << run.output;
    } else {
      EXPECT_FALSE(fs::exists(fs::path(Path(f.output)).parent_path())) << run.output;
    }
  }
}

// A Bundler file's camera i is the photo on line i of the list beside it,
// as a dense export folder holds them; cameras without a photo there are
// loaded without one, with a warning. Without matching, the file's model is
// what the run saves, so each camera can be held against the model exported.
TEST_F(SfmRoads, ABundlerInputTakesItsPhotosFromTheListBesideIt) {
  UsePreparedSet();
  SfmOk({"sfm+loadnvm+cmvs", Path("model.nvm")});
  const NvmFile exported = ReadNvm(Path("model.nvm"));
  ASSERT_EQ(exported.models.size(), 1u);
  ASSERT_EQ(exported.models[0].cameras.size(), size_t(kPhotos));
  const std::string folder = Path("model.nvm.cmvs/00/");
  const std::string bundle = folder + "bundle.rd.out";

  struct Step {
    const char* name;
    const char* remove;  // in the export folder, before the run
    std::string warning;
    int photos;
  };
  const Step steps[] = {
      {"list and photos", "", "", kPhotos},
      {"a photo missing", "visualize/00000003.jpg",
       "WARNING: 1 of the 10 cameras of " + bundle + " have no photo in " + folder + "list.txt\r\n", kPhotos - 1},
      {"no list", "list.txt",
       "WARNING: no photo list " + folder + "list.txt: the cameras of " + bundle + " are loaded without photos\r\n",
       0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.remove[0]) fs::remove(folder + step.remove);
    const std::string log = SfmOk({"sfm+nomatch", bundle, Path("b.nvm")});
    EXPECT_TRUE(Has(log, "# images loaded:\t" + std::to_string(step.photos) + "\r\n")) << log;
    if (step.warning.empty()) {
      EXPECT_FALSE(Has(log, "WARNING: ")) << log;
    } else {
      EXPECT_TRUE(Has(log, step.warning)) << log;
    }
    const NvmFile nvm = ReadNvm(Path("b.nvm"));
    ASSERT_EQ(nvm.models.size(), 1u) << log;
    ASSERT_EQ(nvm.models[0].cameras.size(), size_t(kPhotos)) << log;
    for (int k = 0; k < kPhotos; ++k) {
      const Camera& camera = nvm.models[0].cameras[size_t(k)];
      char photo[32];
      snprintf(photo, sizeof(photo), step.photos ? "%08d.jpg" : "*%d.jpg", k);
      EXPECT_EQ(camera.name, photo);
      EXPECT_LT(Distance(camera.C, exported.models[0].cameras[size_t(k)].C), 1e-6) << photo;
    }
  }
}

TEST_F(SfmRoads, FixedCalibrationIsSavedAndUsedByEveryCamera) {
  UsePreparedSet();
  // The set's true calibration: f = 0.9 x 320, principal point at the centre;
  // with and without a small radial distortion r, which every camera takes,
  // the two of the initial pair included.
  for (const char* r : {"", "0.0078125"}) {
    SCOPED_TRACE(r);
    const std::string calibration = std::string("288,160,288,120") + (r[0] ? "," : "") + r;
    const std::string log = SfmOk({"sfm+k=" + calibration + "+nomatch", Path("photos/"), Path("k.nvm")});
    const NvmFile nvm = ReadNvm(Path("k.nvm"));
    EXPECT_EQ(nvm.header, std::string("NVM_V3 FixedK 288 160 288 120 ") + (r[0] ? r : "0")) << nvm.header;
    ASSERT_EQ(nvm.models.size(), 1u) << log;
    EXPECT_EQ(nvm.models[0].cameras.size(), size_t(kPhotos)) << log;
    for (const Camera& camera : nvm.models[0].cameras) {
      EXPECT_EQ(camera.f, 288) << camera.name;
      // Adjusted in single precision.
      EXPECT_NEAR(camera.k1, std::atof(r), 1e-8) << camera.name;
    }
  }
}

// The model of an NVM file with every camera centre and point moved by
// `off`, written with 17 digits so that nothing is lost on the way.
std::string MovedNvm(const std::string& path, const double off[3]) {
  std::ifstream in(path);
  std::string header;
  std::getline(in, header);
  std::ostringstream out;
  out.precision(17);
  out << header << "\n";
  int cameras = 0;
  while (in >> cameras && cameras > 0) {
    out << "\n" << cameras << "\n";
    for (int i = 0; i < cameras; ++i) {
      std::string name;
      double v[10];
      in >> name;
      for (double& x : v) in >> x;
      for (int k = 0; k < 3; ++k) v[5 + k] += off[k];
      out << name;
      for (double x : v) out << " " << x;
      out << "\n";
    }
    int points = 0;
    in >> points;
    out << "\n" << points << "\n";
    for (int p = 0; p < points; ++p) {
      double X[3];
      int rgb[3], n = 0;
      in >> X[0] >> X[1] >> X[2] >> rgb[0] >> rgb[1] >> rgb[2] >> n;
      out << X[0] + off[0] << " " << X[1] + off[1] << " " << X[2] + off[2] << " " << rgb[0] << " " << rgb[1] << " "
          << rgb[2] << " " << n;
      for (int m = 0; m < 4 * n; ++m) {
        std::string word;
        in >> word;
        out << " " << word;
      }
      out << "\n";
    }
  }
  out << "\n0\n\n0\n";
  return out.str();
}

// A model moved to UTM-like coordinates (x about 500000, y about 5000000)
// grows as the same model near the origin: "+fixcam" keeps its cameras
// where they were and the model fits its photos as well. "+add" draws no
// random samples, so there the points found and the first bundle
// adjustment's starting error are the same too; "+resume" poses its new
// cameras from random samples.
TEST_F(SfmRoads, AModelAtWorldCoordinatesGrowsAsItDoesNearTheOrigin) {
  UsePreparedSet();
  WriteList("part.txt", 0, 5);
  SfmOk({"sfm+nomatch", Path("part.txt"), Path("part.nvm")});
  WriteList("part.nvm.txt", 0, kPhotos - 1);
  WriteList("far-part.nvm.txt", 0, kPhotos - 1);
  const double off[3] = {500000, 5000000, 0};
  WriteText(Path("far.nvm"), MovedNvm(Path("model.nvm"), off));
  WriteText(Path("far-part.nvm"), MovedNvm(Path("part.nvm"), off));

  struct Case {
    const char* options;
    const char* near_in;
    const char* far_in;
    bool same_draws;
  } cases[] = {{"sfm+add+fixcam+nomatch", "model.nvm", "far.nvm", true},
               {"sfm+resume+fixcam+nomatch", "part.nvm", "far-part.nvm", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const NvmFile input = ReadNvm(Path(c.near_in));
    ASSERT_EQ(input.models.size(), 1u);
    const std::string near_log = SfmOk({c.options, Path(c.near_in), Path("near-out.nvm")});
    const std::string far_log = SfmOk({c.options, Path(c.far_in), Path("far-out.nvm")});
    EXPECT_TRUE(Has(far_log, "NOTE: keep")) << far_log;
    const NvmFile near_out = ReadNvm(Path("near-out.nvm"));
    const NvmFile far_out = ReadNvm(Path("far-out.nvm"));
    ASSERT_EQ(near_out.models.size(), 1u) << near_log;
    ASSERT_EQ(far_out.models.size(), 1u) << far_log;
    const sfm_accuracy::Model& near = near_out.models[0];
    const sfm_accuracy::Model& far = far_out.models[0];
    EXPECT_EQ(far.cameras.size(), size_t(kPhotos)) << far_log;
    EXPECT_EQ(near.cameras.size(), size_t(kPhotos)) << near_log;
    EXPECT_LT(near.reprojection_mean, 0.5) << near_log;
    EXPECT_NEAR(far.reprojection_mean, near.reprojection_mean, c.same_draws ? 0.01 : 0.1) << far_log;
    if (c.same_draws) {
      const double start = korv_test::FirstAdjustmentStartError(near_log);
      EXPECT_GT(start, 0) << near_log;
      EXPECT_NEAR(korv_test::FirstAdjustmentStartError(far_log), start, 0.01 * start + 0.001) << far_log;
      EXPECT_NEAR(far.points, near.points, near.points / 100 + 1) << far_log;
    }

    std::map<std::string, const Camera*> kept;
    for (const Camera& camera : input.models[0].cameras) kept[camera.name] = &camera;
    for (const Camera& camera : far.cameras) {
      if (!kept.count(camera.name)) continue;
      double moved = 0;
      for (int k = 0; k < 3; ++k) moved = std::max(moved, std::fabs(camera.C[k] - off[k] - kept[camera.name]->C[k]));
      // A held camera keeps its centre to the 12 digits of the file.
      EXPECT_LT(moved, 2e-5) << camera.name;
    }
  }
}

TEST_F(SfmRoads, SortAndSharedShapeTheFinalModel) {
  UsePreparedSet();
  const std::string log = SfmOk({"sfm+sort+shared", Path("photos/"), Path("s.nvm")});
  const NvmFile nvm = ReadNvm(Path("s.nvm"));
  ASSERT_EQ(nvm.models.size(), 1u) << log;
  std::vector<std::string> names;
  for (const Camera& camera : nvm.models[0].cameras) names.push_back(camera.name);
  ASSERT_EQ(names.size(), size_t(kPhotos)) << log;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << log;
  // One common calibration: one focal length for all.
  for (const Camera& camera : nvm.models[0].cameras) EXPECT_EQ(camera.f, nvm.models[0].cameras[0].f);
  // Without "+sort" the order is the order cameras joined the model.
  std::vector<std::string> plain;
  const NvmFile plain_model = ReadNvm(Path("model.nvm"));
  ASSERT_EQ(plain_model.models.size(), 1u);
  for (const Camera& camera : plain_model.models[0].cameras) plain.push_back(camera.name);
  EXPECT_FALSE(std::is_sorted(plain.begin(), plain.end())) << "the plain order says nothing about +sort";
}

// Calibrations that no camera could use are refused before anything is
// loaded, detected or matched: the run fails, naming the word, and the file
// at the output stays as it was.
TEST_F(SfmRoads, AnUnusableCalibrationStopsTheRunBeforeAnyWork) {
  UsePreparedSet();
  const std::string earlier = "# an earlier model\n";
  for (const char* values : {"288,160,288", "0,160,288,120", "288,-160,288,120", "nan,160,288,120",
                             "1e30,160,288,120", "288,160,288,120,1e30"}) {
    SCOPED_TRACE(values);
    WriteText(Path("out.nvm"), earlier);
    const std::string word = std::string("+k=") + values;
    const ProcessRun run = Sfm({"sfm" + word + "+nomatch", Path("photos/"), Path("out.nvm")});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(Has(run.output, "ERROR: " + word + " in sfm" + word + "+nomatch is no usable calibration")) << run.output;
    EXPECT_FALSE(Has(run.output, "Searching images")) << run.output;
    EXPECT_FALSE(Has(run.output, "Initialize with")) << run.output;
    EXPECT_EQ(ReadText(Path("out.nvm")), earlier);
  }
}

// Two photos of one title in the folder, synth_0003.jpg and synth_0003.JPG
// (another view), would read and write one feature file and one match
// file: the second would take the first's features and its camera would
// sit on the first's. The run keeps the first in name order, says which
// photo it left out and why, and places every other camera apart.
// Two photos of one title share one feature file and one match file, and
// which of them made the files on disk cannot be told: a photo added after
// a run, sorting before or after the photo of its title, or both there from
// the start. Both are left out, each line naming the other, the files stay
// as they were, and no camera is posed from another photo's features.
TEST_F(SfmRoads, PhotosOfOneTitleAreLeftOutTogether) {
  UsePreparedSet();
  struct Case {
    const char* name;
    const char* folder;
    const char* jpg;  // the photo of the title made before the run
    const char* JPG;  // the other
  };
  const Case cases[] = {
      {"a copy added after a run, sorting first", "first", "synth_0003.jpg", "synth_0003.JPG"},
      {"a copy added after a run, sorting second", "second", "synth_0003.JPG", "synth_0003.jpg"},
      {"both there before any feature file", "fresh", "synth_0003.jpg", "synth_0003.JPG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = c.folder;
    if (folder == "fresh")
      CopyPhotos(folder, {".jpg"});
    else
      CopyPhotos(folder, {".jpg", ".sift", ".mat"});
    fs::rename(Path(folder + "/synth_0003.jpg"), Path(folder + "/" + c.jpg));
    // The newcomer is a copy of another photo of the set: posed from its own
    // features it would stand on that photo's spot, from the title's on
    // synth_0003's.
    fs::copy_file(Path("photos/synth_0007.jpg"), Path(folder + "/" + c.JPG));
    const std::string sift = ReadText(Path(folder + "/synth_0003.sift"));
    const std::string mat = ReadText(Path(folder + "/synth_0003.mat"));
    const std::string log = SfmOk({"sfm", Path(folder + "/"), Path(folder + ".nvm")});
    const std::string base = Path(folder + "/synth_0003");
    for (int k = 0; k < 2; ++k) {
      const std::string left = Path(folder + "/" + (k ? c.JPG : c.jpg));
      const std::string other = Path(folder + "/" + (k ? c.jpg : c.JPG));
      EXPECT_TRUE(Has(log, "WARNING: " + left + " is left out: " + other + ", named with it, has the same feature "
                      "file (" + base + ".sift) and match file (" + base + ".mat); photos of one title are left out "
                      "together, since which of them made those files cannot be told (rename one to use both)\r\n"))
          << log;
    }
    EXPECT_EQ(ReadText(Path(folder + "/synth_0003.sift")), sift) << "the feature file is left as it was";
    EXPECT_EQ(ReadText(Path(folder + "/synth_0003.mat")), mat) << "the match file is left as it was";
    const NvmFile nvm = ReadNvm(Path(folder + ".nvm"));
    ASSERT_TRUE(nvm.ok) << log;
    ASSERT_FALSE(nvm.models.empty()) << log;
    const std::vector<Camera>& cameras = nvm.models[0].cameras;
    EXPECT_EQ(cameras.size(), size_t(kPhotos - 1)) << log;
    double nearest = 1e300, farthest = 0;
    for (size_t a = 0; a < cameras.size(); ++a) {
      EXPECT_EQ(cameras[a].name.rfind("synth_0003.", 0), std::string::npos) << cameras[a].name;
      for (size_t b = a + 1; b < cameras.size(); ++b) {
        nearest = std::min(nearest, Distance(cameras[a].C, cameras[b].C));
        farthest = std::max(farthest, Distance(cameras[a].C, cameras[b].C));
      }
    }
    EXPECT_GT(nearest, 0.02 * farthest) << "two cameras on one spot\n" << log;
  }
}

// A model file names its photos relative to its own folder: photos in a
// folder whose name holds '"', '\', a tab or a blank are reconstructed from
// their own features and matches beside them, and a model saved beside
// them reads back, as a model input, with every photo.
TEST_F(SfmRoads, PhotosInFoldersOfAnyNameAreReconstructedAndTheirModelReadsBack) {
  UsePreparedSet();
  for (const char* name : {"My \"Trip\"", "a\\b", "tab\there", "my trip"}) {
    SCOPED_TRACE(name);
    const std::string folder = std::string(name) + "/photos";
    fs::create_directories(Path(name));
    fs::copy(Path("photos"), Path(folder), fs::copy_options::recursive);
    std::string log = SfmOk({"sfm", Path(folder + "/"), Path(folder + "/in.nvm")});
    EXPECT_FALSE(Has(log, "ERROR")) << log;
    EXPECT_FALSE(Has(log, "SIFT:")) << "the features beside the photos are theirs\n" << log;
    EXPECT_TRUE(Has(log, "\n0 pairs to compute match")) << "the matches beside the photos are theirs\n" << log;
    EXPECT_FALSE(Has(log, "will not read back")) << log;
    const NvmFile in = ReadNvm(Path(folder + "/in.nvm"));
    ASSERT_TRUE(in.ok) << log;
    ASSERT_FALSE(in.models.empty()) << log;
    EXPECT_EQ(in.models[0].cameras.size(), size_t(kPhotos)) << log;
    EXPECT_TRUE(Has(ReadText(Path(folder + "/in.nvm")), "\nsynth_0")) << "named without folders";

    log = SfmOk({"sfm", Path(folder + "/in.nvm"), Path(folder + "/back.nvm")});
    EXPECT_TRUE(Has(log, "# images loaded:\t" + std::to_string(kPhotos) + "\r\n")) << log;
    EXPECT_FALSE(Has(log, "not loaded")) << log;
    EXPECT_FALSE(Has(log, "will not read back")) << log;
    const NvmFile back = ReadNvm(Path(folder + "/back.nvm"));
    ASSERT_TRUE(back.ok) << log;
    ASSERT_FALSE(back.models.empty()) << log;
    EXPECT_EQ(back.models[0].cameras.size(), size_t(kPhotos)) << log;
  }
}

// "+pairs" and "+import" without their file match every missing pair, as a
// plain run does, and say so.
TEST_F(SfmRoads, ListOptionsWithoutTheirFileWarnAndMatchEveryPair) {
  UsePreparedSet();
  struct Case {
    const char* options;
    const char* warning;
  };
  const Case cases[] = {
      {"sfm+pairs+skipsfm", "WARNING: +pairs without a pair list (no user_data_path was named): every missing pair "
                            "is matched\r\n"},
      {"sfm+import+skipsfm", "WARNING: +import without a match file (no user_data_path was named): every missing "
                             "pair is matched\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string log = SfmOk({c.options, Path("photos/"), Path("none.nvm")});
    EXPECT_TRUE(Has(log, c.warning)) << log;
    EXPECT_TRUE(Has(log, "Compute all missing matches\r\n")) << log;
    EXPECT_FALSE(Exists("none.nvm"));
  }
}

// The program with pipes for its input and output, as in a user's pipeline:
// `keys` are written once `prompt` has come through the output pipe. With a
// `signal_number`, that signal is sent to the program instead, and its input
// stays open and silent until it ends.
ProcessRun RunWithPipes(const std::string& cwd, const std::vector<std::string>& args, const std::string& prompt,
                        const std::string& keys, bool* prompted, int signal_number = 0) {
  ProcessRun run;
  *prompted = false;
  std::vector<std::string> words = args;
  words.insert(words.begin(), std::string(KORV_BIN_DIR) + "korvantis");
  const std::vector<char*> argv = korv_test::Pointers(words);
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0) return run;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return run;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], 0);
    dup2(output[1], 1);
    dup2(output[1], 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(input[0]);
  close(output[1]);
  korv_test::ChildWatch watch(pid, output[0],
                              std::chrono::steady_clock::now() + std::chrono::seconds(signal_number ? 60 : 300));
  while (!Has(run.output, prompt) && watch.Step(&run.output)) {
  }
  if (Has(run.output, prompt) && signal_number != 0) {
    *prompted = true;
    kill(pid, signal_number);
  } else if (Has(run.output, prompt)) {
    *prompted = true;
    // A program already gone must not end the test with SIGPIPE.
    sigset_t pipe_signal, saved;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved);
    if (write(input[1], keys.data(), keys.size()) < 0 && errno == EPIPE) {
      const timespec none = {0, 0};
      sigtimedwait(&pipe_signal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  if (signal_number == 0) close(input[1]);
  watch.Finish(&run.output);
  close(output[0]);
  if (signal_number != 0) close(input[1]);
  run.status = watch.exit_status();
  return run;
}

// "+updatep" waits for a key after its prompt; the prompt reaches a pipe
// before the wait, so a user or script watching the output sees it.
TEST_F(SfmRoads, UpdatePPromptsBeforeItWaitsForAKey) {
  UsePreparedSet();
  WriteText(Path("out.nvm"), "# an earlier model\n");
  bool prompted = false;
  const ProcessRun run =
      RunWithPipes(root_, {"sfm+updatep", Path("photos/"), Path("out.nvm")}, "Hit keyboard to continue", "\n", &prompted);
  EXPECT_TRUE(prompted) << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Has(run.output, "Experimental matching..")) << run.output;
  EXPECT_EQ(ReadText(Path("out.nvm")), "# an earlier model\n");

  // Ctrl+C at the prompt ends the wait: no key is needed to stop.
  const ProcessRun stopped = RunWithPipes(root_, {"sfm+updatep", Path("photos/"), Path("out.nvm")},
                                          "Hit keyboard to continue", "", &prompted, SIGINT);
  EXPECT_TRUE(prompted) << stopped.output;
  EXPECT_EQ(stopped.status, 130) << stopped.output;
  EXPECT_FALSE(Has(stopped.output, "Experimental matching..")) << stopped.output;
  EXPECT_EQ(ReadText(Path("out.nvm")), "# an earlier model\n");
}

// No process of a fifo's readers is left; waits with a deadline, since the
// kernel ends an orphaned reader after its parent is gone.
bool FifoReadersGone(const std::string& fifo, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0 && errno == ENXIO) return true;
    if (writer >= 0) close(writer);
    if (std::chrono::steady_clock::now() > deadline) return false;
    poll(nullptr, 0, 20);
  }
}

// A program ended by SIGTERM or SIGHUP, sent to it alone while pmvs2 runs,
// takes pmvs2 with it: nothing writes into the export folder afterwards.
// The stand-in pmvs2 holds before it writes its points.
TEST_F(SfmRoads, AProgramEndedBySignalTakesItsRunningDenseToolWithIt) {
  UsePreparedSet();
  const std::string pause = Path("pause");
  ASSERT_EQ(mkfifo(pause.c_str(), 0600), 0);
  for (const int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    fs::remove_all(Path("model.nvm.cmvs"));
    korv_test::TerminalProgram run({std::string(KORV_BIN_DIR) + "korvantis", "sfm+loadnvm+pmvs", Path("model.nvm")},
                                   {"KORV_PMVS_PAUSE=" + pause});
    ASSERT_TRUE(run.WaitForLine("pmvs2: paused")) << run.output();
    ASSERT_TRUE(run.Signal(signal_number));
    const int status = run.Finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status << "\n" << run.output();
    const bool gone = FifoReadersGone(pause, 60);
    EXPECT_TRUE(gone) << "pmvs2 outlived the program";
    if (!gone) {
      // Let it go, so that no test leaves it behind.
      const int writer = open(pause.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) {
        EXPECT_EQ(write(writer, "x", 1), 1);
        close(writer);
      }
      continue;
    }
    EXPECT_FALSE(Exists("model.nvm.cmvs/00/models/option-0000.ply")) << run.output();
  }
}

// Releases a stand-in pmvs2 held at its pause, so that no test leaves it
// behind.
void ReleasePause(const std::string& fifo) {
  const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer < 0) return;
  EXPECT_EQ(write(writer, "x", 1), 1);
  close(writer);
}

// SIGINT sent to the program alone (a job runner, `timeout -s INT`), not
// to pmvs2, while pmvs2 runs: the first one stops pmvs2 and the run ends as
// a stopped run; nothing of the stopped cluster is read or saved.
TEST_F(SfmRoads, ACtrlCToTheProgramAloneStopsItsRunningDenseTool) {
  UsePreparedSet();
  const std::string pause = Path("pause");
  ASSERT_EQ(mkfifo(pause.c_str(), 0600), 0);
  const std::string model = ReadText(Path("model.nvm"));
  korv_test::TerminalProgram run({std::string(KORV_BIN_DIR) + "korvantis", "sfm+loadnvm+pmvs", Path("model.nvm")},
                                 {"KORV_PMVS_PAUSE=" + pause});
  ASSERT_TRUE(run.WaitForLine("pmvs2: paused")) << run.output();
  ASSERT_TRUE(run.Signal(SIGINT));
  const bool gone = FifoReadersGone(pause, 60);
  EXPECT_TRUE(gone) << "pmvs2 ran on after the Ctrl+C";
  if (!gone) ReleasePause(pause);
  const int status = run.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << run.output();
  for (const char* line : {"pmvs2 was stopped", "Dense reconstruction canceled", "3D reconstruction, aborted"}) {
    EXPECT_TRUE(Has(run.output(), line)) << line << "\n" << run.output();
  }
  EXPECT_FALSE(Has(run.output(), "seconds were used by PMVS")) << run.output();
  EXPECT_FALSE(Exists("model.nvm.cmvs/00/models/option-0000.ply")) << run.output();
  // The sparse model, saved before the dense stage, stays: its cameras are
  // there and its tail names no dense points.
  const std::string saved = ReadText(Path("model.nvm"));
  EXPECT_EQ(saved.substr(0, 12), model.substr(0, 12));
  EXPECT_EQ(saved.substr(saved.find_last_not_of("\r\n \t")), "0");
  EXPECT_FALSE(Exists("model.0.ply"));
}

int CountOf(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Ctrl+C while the outside sift detects the third photo (the stand-in holds
// each run until the test lets it go), in an sfm run and in the brinvex
// mode: the stopped photo's line says what stopped and nothing is written
// for it; sfm counts the photos that got features and lists no pair, and a
// photo's time holds the outside program's run, here the hold of the first.
TEST_F(SfmRoads, AStopWhileTheOutsideSiftRunsCountsThePhotosDetected) {
  UsePreparedSet();
  const std::string bin = ProgramFolder("cpu", {"korvantis", "libbrinvex.so", "libzrk.so", "sift"});
  WriteText(bin + "nv.ini", "param_use_brinvex 0\n");
  // The brinvex mode takes the detector library whatever nv.ini says; the
  // outside sift stands in for a library that is not there.
  const std::string nolib = ProgramFolder("nolib", {"korvantis", "sift"});
  const std::string pause = Path("pause");
  ASSERT_EQ(mkfifo(pause.c_str(), 0600), 0);
  struct Road {
    const char* mode;
    std::vector<std::string> logged;  // the terminal ends each line with "\r\r\n"
    std::vector<std::string> absent;
  };
  const Road roads[] = {
      {"sfm",
       {"SIFT: 0002, 320x240, \tUser Break: sift was stopped; the photo keeps no features\r",
        "User Break: feature detection is not finished\r", "\n2 Feature Detection finished, ",
        "User Break: the matching is not started\r", "3D reconstruction, aborted"},
       {"ERROR6", "ERROR: unable to execute", "pairs to compute match", "Image Match finished"}},
      {"brinvex",
       {"# SIFT:\tUser Break: sift was stopped; the photo keeps no features\r", ", aborted"},
       {"ZERO", "synth_0003"}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.mode);
    const std::string photos = Path(road.mode);
    fs::create_directories(photos);
    std::string list;
    for (int k = 0; k < kPhotos; ++k) {
      char name[64];
      snprintf(name, sizeof(name), "/synth_%04d.jpg", k);
      fs::copy_file(Path("photos") + name, photos + name);
      list += photos + name + "\n";
    }
    WriteText(Path("list.txt"), list);
    const bool sfm = road.mode == std::string("sfm");
    korv_test::TerminalProgram run(sfm ? std::vector<std::string>{bin + "korvantis", "sfm", photos + "/", Path("out.nvm")}
                                       : std::vector<std::string>{nolib + "korvantis", "brinvex", Path("list.txt")},
                                   {"KORV_SIFT_PAUSE=" + pause});
    const auto hold = std::chrono::milliseconds(600);
    for (int k = 1; k <= 2; ++k) {
      ASSERT_TRUE(run.WaitForLine("sift: paused", k)) << run.output();
      // Not a wait for anything: the held time is what the log must show.
      if (k == 1) std::this_thread::sleep_for(hold);
      ReleasePause(pause);
    }
    ASSERT_TRUE(run.WaitForLine("sift: paused", 3)) << run.output();
    ASSERT_TRUE(run.Signal(SIGINT));
    const bool gone = FifoReadersGone(pause, 60);
    EXPECT_TRUE(gone) << "sift ran on after the Ctrl+C";
    if (!gone) ReleasePause(pause);
    const int status = run.Finish();
    const std::string log = run.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << log;
    for (const std::string& line : road.logged) EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
    for (const std::string& line : road.absent) EXPECT_FALSE(Has(log, line)) << line << "\n" << log;
    if (sfm) {
      const size_t first = log.find("SIFT: 0000, 320x240, \t");
      ASSERT_NE(first, std::string::npos) << log;
      double seconds = -1;
      ASSERT_EQ(sscanf(log.c_str() + first, "SIFT: %*d, %*dx%*d, \t%*d, %lfsec", &seconds), 1) << log;
      EXPECT_GE(seconds, std::chrono::duration<double>(hold).count() - 0.005) << log;
      EXPECT_FALSE(Exists("out.nvm"));
    }
    for (int k = 0; k < kPhotos; ++k) {
      char name[64];
      snprintf(name, sizeof(name), "/synth_%04d.sift", k);
      EXPECT_EQ(fs::exists(photos + name), k < 2) << name << "\n" << log;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(photos)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(entry.path().extension() == ".jpg" || entry.path().extension() == ".sift") << name;
      EXPECT_EQ(name.find(".sift.sift"), std::string::npos) << name;
    }
  }
}

// Ctrl+C once the first pair is matched: the count is of the pairs matched
// (each says so on its line), and no verification is counted.
TEST_F(SfmRoads, AStopWhileMatchingCountsThePairsMatched) {
  UsePreparedSet();
  CopyPhotos("fresh", {".jpg", ".sift"});
  korv_test::TerminalProgram run({std::string(KORV_BIN_DIR) + "korvantis", "sfm", Path("fresh/"), Path("out.nvm")});
  ASSERT_TRUE(run.WaitForLine(" matches, ")) << run.output();
  ASSERT_TRUE(run.Signal(SIGINT));
  const int status = run.Finish();
  const std::string log = run.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << log;
  const int matched = CountOf(log, " matches, ");
  EXPECT_GE(matched, 1) << log;
  EXPECT_EQ(NumberBefore(log, " Image Match finished"), matched) << log;
  EXPECT_TRUE(Has(log, "User Break: ")) << log;
  if (matched < kPhotos * (kPhotos - 1) / 2) {
    EXPECT_FALSE(Has(log, "Verification finished")) << log;
  }
}

// ---- the program as a shell runs it: a job on a terminal

// True once the process is gone or a zombie; waits up to `seconds`.
bool ProcessGone(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    poll(nullptr, 0, 20);
  }
}

using Session = std::map<pid_t, korv_test::JobTerminal::Process>;

// Processes of the session named `name`.
int Named(const Session& session, const std::string& name) {
  return int(std::count_if(session.begin(), session.end(), [&](const Session::value_type& p) { return p.second.name == name; }));
}

bool AllStopped(const Session& session) {
  return std::all_of(session.begin(), session.end(), [](const Session::value_type& p) { return p.second.state == 'T'; });
}

bool NoneStopped(const Session& session) {
  return std::none_of(session.begin(), session.end(), [](const Session::value_type& p) { return p.second.state == 'T'; });
}

// The dense tools are the program's children on its terminal like any
// other: with stty tostop their output does not stop them (the program's
// own output would not stop it either), and a question they ask on the
// terminal reaches the user, whose answer reaches them.
TEST_F(SfmRoads, DenseToolsWriteAndAskOnTheProgramsTerminal) {
  UsePreparedSet();
  struct Case {
    const char* name;
    const char* cmvs;    // a script standing before the build's cmvs; null: the build's own
    const char* answer;  // typed once the question is on the terminal
  };
  const Case cases[] = {
      {"cmvs writes its lines", nullptr, nullptr},
      {"cmvs asks on the terminal", "printf 'cmvs asks: go on? ' > /dev/tty; read answer < /dev/tty; echo \"$answer\" > ",
       "yes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("out.nvm.cmvs"));
    fs::remove(Path("answer"));
    const std::string folder = std::string("bin-") + (c.cmvs ? "asks" : "plain");
    const std::string bin = ProgramFolder(folder, {"korvantis", "libbrinvex.so", "libzrk.so", "sift", "genOption", "nv.ini"});
    if (c.cmvs) {
      WriteText(bin + "cmvs", std::string("#!/bin/sh\n") + c.cmvs + Path("answer") + "\nexec " + KORV_BIN_DIR + "cmvs \"$@\"\n");
      fs::permissions(bin + "cmvs", fs::perms::owner_all);
    } else {
      fs::create_hard_link(std::string(KORV_BIN_DIR) + "cmvs", bin + "cmvs");
    }
    korv_test::JobTerminal run({bin + "korvantis", "sfm+loadnvm+cmvs", Path("model.nvm"), Path("out.nvm")}, {}, true, 180);
    if (c.answer) {
      ASSERT_TRUE(run.WaitForLine("cmvs asks: go on?")) << run.output();
      ASSERT_TRUE(run.Type(c.answer));
    }
    const int status = run.Finish();
    if (c.answer) {
      EXPECT_EQ(ReadText(Path("answer")), c.answer) << run.output();
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << run.Describe();
    EXPECT_TRUE(Has(run.output(), "cmvs: " + std::to_string(kPhotos) + " photos")) << run.output();
    EXPECT_TRUE(Exists("out.nvm.cmvs/00/option-0000")) << run.output();
  }
}

// Ctrl+Z while pmvs2 runs stops the program, pmvs2 and all between them, as
// it stops any job; fg (the whole job continued) resumes them where they
// were, and the run finishes as if nothing had happened.
TEST_F(SfmRoads, CtrlZStopsTheDenseToolWithTheProgramAndFgResumesBoth) {
  UsePreparedSet();
  const std::string pause = Path("pause");
  ASSERT_EQ(mkfifo(pause.c_str(), 0600), 0);
  korv_test::JobTerminal run({std::string(KORV_BIN_DIR) + "korvantis", "sfm+loadnvm+pmvs", Path("model.nvm")},
                             {"KORV_PMVS_PAUSE=" + pause}, false, 180);
  ASSERT_TRUE(run.WaitForLine("pmvs2: paused")) << run.Describe();
  ASSERT_TRUE(run.Type("\x1a"));
  EXPECT_TRUE(run.WaitForProcesses("Ctrl+Z to stop the program and pmvs2", [](const Session& session) {
    return Named(session, "korvantis") >= 1 && Named(session, "pmvs2") == 1 && AllStopped(session);
  }));
  ASSERT_TRUE(run.Continue());
  EXPECT_TRUE(run.WaitForProcesses("fg to resume the program and pmvs2", NoneStopped));
  ReleasePause(pause);
  const int status = run.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << run.Describe();
  EXPECT_TRUE(Has(run.output(), "seconds were used by PMVS")) << run.output();
  EXPECT_FALSE(Has(run.output(), "was stopped")) << run.output();
  EXPECT_GT(PlyVertexCount(Path("model.nvm.cmvs/00/models/option-0000.ply")), 0) << run.output();
}

// Ctrl+C on the terminal, and SIGINT sent to the program alone, end the
// running pmvs2 and all it started within seconds, also a child that
// ignores SIGINT (as a non-interactive shell's background command does) and
// one that left the session (as a daemon does).
TEST_F(SfmRoads, CtrlCEndsTheRunningDenseToolAndAllItStarted) {
  UsePreparedSet();
  const std::string pause = Path("pause");
  ASSERT_EQ(mkfifo(pause.c_str(), 0600), 0);
  const std::string bin =
      ProgramFolder("bin", {"korvantis", "libbrinvex.so", "libzrk.so", "sift", "cmvs", "genOption", "nv.ini"});
  // The daemon names itself once it has its own session.
  WriteText(bin + "pmvs2", "#!/bin/sh\nsleep 300 &\necho $! > " + Path("helper") + "\nsetsid sh -c 'echo $$ > " +
                               Path("daemon") + "; exec sleep 300' &\nwhile [ ! -s " + Path("daemon") +
                               " ]; do sleep 0.02; done\nexec " + KORV_BIN_DIR + "pmvs2 \"$@\"\n");
  fs::permissions(bin + "pmvs2", fs::perms::owner_all);
  for (const bool on_the_terminal : {true, false}) {
    SCOPED_TRACE(on_the_terminal ? "Ctrl+C on the terminal" : "SIGINT to the program alone");
    fs::remove_all(Path("model.nvm.cmvs"));
    fs::remove(Path("helper"));
    fs::remove(Path("daemon"));
    korv_test::JobTerminal run({bin + "korvantis", "sfm+loadnvm+pmvs", Path("model.nvm")}, {"KORV_PMVS_PAUSE=" + pause},
                               false, 180);
    ASSERT_TRUE(run.WaitForLine("pmvs2: paused")) << run.Describe();
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(on_the_terminal ? run.Type("\x03") : run.Signal(SIGINT));
    const bool gone = FifoReadersGone(pause, 60);
    EXPECT_TRUE(gone) << "pmvs2 ran on";
    if (!gone) ReleasePause(pause);
    const int status = run.Finish();
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(60)) << run.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << run.Describe();
    EXPECT_TRUE(Has(run.output(), "pmvs2 was stopped")) << run.output();
    // Looked at before the session ends: its end would hang up the terminal.
    for (const char* started : {"helper", "daemon"}) {
      const pid_t pid = std::atoi(ReadText(Path(started)).c_str());
      EXPECT_GT(pid, 0) << started;
      if (pid > 0 && !ProcessGone(pid, 30)) {
        ADD_FAILURE() << "the " << started << " pmvs2 started ran on";
        kill(pid, SIGKILL);
      }
    }
    run.Release();
    EXPECT_FALSE(Exists("model.nvm.cmvs/00/models/option-0000.ply")) << run.output();
  }
}

// The block size is no key of a fresh nv.ini: a line the user adds is read,
// and kept when the program rewrites a file of an older version.
TEST_F(SfmRoads, ABlockSizeAddedToTheSettingsFileShapesTheBlocks) {
  UsePreparedSet();
  CopyPhotos("fresh", {".jpg", ".sift"});
  const std::string bin = ProgramFolder("bin", {"korvantis", "libbrinvex.so", "libzrk.so", "sift"});
  WriteText(bin + "nv.ini", "param_match_block_size 4\n");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const ProcessRun blocked = RunIn(root_, bin + "korvantis", {"sfm+block+skipsfm", Path("fresh/"), Path("b.nvm")});
    EXPECT_EQ(blocked.status, 0) << blocked.output;
    EXPECT_TRUE(Has(blocked.output, "Actual block size = 4, 3 blocks.\r\n")) << blocked.output;
    EXPECT_TRUE(Has(ReadText(bin + "nv.ini"), "param_match_block_size 4")) << ReadText(bin + "nv.ini");
  }
}

// Settings read as another value hold that meaning through the run, where
// their users apply it: a retriangulation step below 0 turns the periodic
// harvest off (harvests only when the model stops growing, none every
// quarter of growth), and a preemptive size below 1 compares one
// feature of each photo, which keeps no pair at the least count 4.
TEST_F(SfmRoads, SettingsReadAsAnotherValueKeepTheirMeaningInTheRun) {
  UsePreparedSet();
  CopyPhotos("fresh", {".jpg", ".sift"});
  const std::string bin = ProgramFolder("bin", {"korvantis", "libbrinvex.so", "libzrk.so", "sift"});
  auto harvests = [](const std::string& log) {
    int n = 0;
    for (size_t at = log.find(" pts added.\r\n"); at != std::string::npos; at = log.find(" pts added.\r\n", at + 1))
      ++n;
    return n;
  };
  // The periodic harvests alone: the one when the model stops growing comes
  // whenever no photo is ready, which the adjustment's last digits may decide.
  auto periodic_harvests = [](const std::string& log) {
    const std::string marker = "**************************************\r\n#";
    int n = 0;
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) ++n;
    return n;
  };
  auto kept_pairs = [](const std::string& log) {
    const size_t at = log.find(" pairs to compute match, ");
    if (at == std::string::npos) return -1;
    return std::atoi(log.c_str() + log.rfind('\n', at) + 1);
  };
  struct Row {
    std::string settings;
    std::vector<std::string> args;
    std::string note;
    std::function<bool(const std::string&)> holds;
    const char* meaning;
  };
  const Row rows[] = {
      {"param_retriangulate_step -1\n", {"sfm+nomatch", Path("photos/"), Path("r.nvm")},
       "NOTE: nv.ini: param_retriangulate_step -1 is read as 0 (0 or less turns the periodic harvest off)\r\n",
       [&](const std::string& log) { return periodic_harvests(log) == 0 && harvests(log) >= 1; },
       "no periodic harvest, a harvest when the model stops growing"},
      // The photo set grows a harvest every quarter of its cameras.
      {"", {"sfm+nomatch", Path("photos/"), Path("r.nvm")}, "",
       [&](const std::string& log) { return periodic_harvests(log) > 2; }, "a harvest every quarter"},
      {"param_preemptive_size 0\nparam_preemptive_switch 0\n", {"sfm+subset+skipsfm", Path("fresh/"), Path("p.nvm")},
       "NOTE: nv.ini: param_preemptive_size 0 is read as 1 (preemptive matching compares at least 1 feature of each "
       "photo)\r\n",
       [&](const std::string& log) { return kept_pairs(log) == 0; }, "no pair kept"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.settings);
    WriteText(bin + "nv.ini", row.settings + "param_config_version 52\n");
    const ProcessRun run = RunIn(root_, bin + "korvantis", row.args);
    if (!row.note.empty()) {
      EXPECT_TRUE(Has(run.output, row.note)) << run.output;
    }
    EXPECT_FALSE(Has(run.output, "WARNING: nv.ini")) << run.output;
    EXPECT_TRUE(row.holds(run.output)) << row.meaning << "\n" << run.output;
  }
}

}  // namespace
