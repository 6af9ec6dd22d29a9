// The sfm program killed part way and run twice at once: the feature and
// match files beside the photos must stay readable and complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/FeaturePoints.h"
#include "gui/tests/TerminalProgram.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewGeometry.h"

namespace fs = std::filesystem;

namespace {

// Checks that the korvantis sfm command leaves feature (.sift) and match (.mat) files that read
// whole and agree with each other, both when it is killed with SIGKILL at chosen points of its
// output and when two runs over overlapping photo lists share one folder. SetUpTestSuite makes
// eight synthetic photos once and runs one uninterrupted reconstruction, whose registered photos
// and match partners are the reference for both tests. Each kill case copies the photos, and
// optionally the reference features, into a fresh folder, kills the run, checks the files with
// CheckFolder, reruns to completion and compares the registered photos. The concurrent case forks
// two runs, drains their output with poll, then requires every pair the reference matched to have
// records on both sides.
const int kPhotoCount = 8;
// Generous: an ASan build on a busy machine.
const int kRunTimeoutSeconds = 600;

// Collects what MatchFile prints while CheckFolder has redirected its print function; it is
// cleared before each match file so the ERROR and Unsupported searches cover only that file.
std::string g_matchfile_log;

// Has printf's signature so it can be passed to MatchFile::SetPrintFunction. A message longer than
// 8191 characters is cut short in the log, though n still gives its full formatted length.
int CaptureMatchFileLog(const char* format, ...) {
  char line[8192];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  g_matchfile_log += line;
  return n;
}

// Pads k to four digits, so 7 gives synth_0007; callers add the extension.
std::string PhotoTitle(int k) {
  char title[32];
  std::snprintf(title, sizeof(title), "synth_%04d", k);
  return title;
}

// Owns a unique folder made by mkdtemp and removes it with all its contents on destruction; if
// mkdtemp fails, path_ stays empty and nothing is removed.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/korv_sfmkill_XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "";
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ProgramRun {
  int status = -1;      // waitpid status
  bool killed = false;  // we sent SIGKILL
  std::string output;
};

// Runs a program on a terminal. When `kill_after` is not empty, sends
// SIGKILL as soon as the `occurrence`-th line holding it appears.
ProgramRun RunProgram(const std::vector<std::string>& args, const std::string& kill_after = "",
                      int occurrence = 1) {
  korv_test::TerminalProgram program(args, {}, kRunTimeoutSeconds);
  // SIGKILL is sent only when WaitForLine returns true; otherwise the program is left to run until
  // Finish.
  if (!kill_after.empty() && program.WaitForLine(kill_after, occurrence)) program.Signal(SIGKILL);
  ProgramRun run;
  run.status = program.Finish();
  // Counts the signals the harness sent, not how the program ended.
  run.killed = program.signals_sent() > 0;
  run.output = program.output();
  return run;
}

// KORV_BIN_DIR is joined without a separator, so it must end with one.
std::string Program(const char* name) { return std::string(KORV_BIN_DIR) + name; }

ProgramRun RunSfm(const std::string& input, const std::string& model,
                  const std::string& kill_after = "", int occurrence = 1) {
  return RunProgram({Program("korvantis"), "sfm", input, model}, kill_after, occurrence);
}

// A death by signal and a nonzero exit both count as failure.
bool FinishedWell(const ProgramRun& run) { return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0; }

// Titles of the photos in every model of an NVM file.
std::set<std::string> RegisteredPhotos(const std::string& nvm) {
  // Reads models one after another: a camera count, that many camera lines whose name runs to the
  // first tab, then a point count and that many point lines, which are skipped. A zero or
  // unreadable camera count stops parsing, so a missing file gives an empty set. Only stems are
  // kept, so synth_0003.jpg becomes synth_0003.
  std::set<std::string> titles;
  std::ifstream in(nvm);
  std::string line;
  std::getline(in, line);  // NVM_V3
  for (;;) {
    int cameras = 0;
    if (!(in >> cameras) || cameras <= 0) break;
    // Consumes the rest of the count line before the camera lines.
    std::getline(in, line);
    for (int c = 0; c < cameras && std::getline(in, line); ++c) {
      const std::string name = line.substr(0, line.find('\t'));
      titles.insert(fs::path(name).stem().string());
    }
    int points = 0;
    if (!(in >> points)) break;
    std::getline(in, line);
    for (int p = 0; p < points && std::getline(in, line); ++p) {
    }
  }
  return titles;
}

// Feature count of a photo's binary feature file; -1 when it does not read.
int FeatureCount(const std::string& photo_path) {
  FeatureData data;
  // Any result other than 1, including a missing or truncated file, becomes -1, which fails
  // CheckFolder's count > 0 expectation.
  if (data.ReadSIFTB((photo_path + ".sift").c_str()) != 1) return -1;
  return data.count;
}

// Every feature and match file in the folder reads without complaint, and
// every match record reads whole. Returns the partners recorded per photo.
std::map<std::string, std::set<std::string>> CheckFolder(const std::string& folder,
                                                         const std::string& when) {
  std::map<std::string, std::set<std::string>> partners;
  std::map<std::string, int> counts;
  // A photo without a .sift file is skipped rather than failed, since a killed run may not have
  // reached it.
  for (int k = 0; k < kPhotoCount; ++k) {
    const std::string path = folder + "/" + PhotoTitle(k);
    if (!fs::exists(path + ".sift")) continue;
    const int count = FeatureCount(path);
    EXPECT_GT(count, 0) << when << ": " << path << ".sift";
    counts[PhotoTitle(k)] = count;
  }
  // Restored to printf at the end; nothing in between returns early, because only EXPECT and
  // ADD_FAILURE are used.
  MatchFile::SetPrintFunction(CaptureMatchFileLog);
  for (int k = 0; k < kPhotoCount; ++k) {
    const std::string title = PhotoTitle(k);
    const std::string path = folder + "/" + title;
    if (!fs::exists(path + ".mat")) continue;
    EXPECT_TRUE(counts.count(title)) << when << ": match file without features: " << title;
    g_matchfile_log.clear();
    MatchFile file;
    if (!file.OpenMatchFile(path.c_str(), 0, 0)) {
      ADD_FAILURE() << when << ": cannot open " << path << ".mat";
      continue;
    }
    // 0: not stored yet.
    if (file.header().feature_count != 0) {
      EXPECT_EQ(file.header().feature_count, counts[title]) << when << ": " << title;
    }
    // Each record must name a photo that has features, and its inlier record must read back
    // exactly as many matches as its putative one; if GetPMatch sets nm to 40, GetIMatch must
    // return 40.
    for (int r = 0; r < file.header().record_count; ++r) {
      const std::string other = fs::path(file.EntryName(r)).stem().string();
      const std::string other_path = folder + "/" + other;
      if (!counts.count(other)) {
        ADD_FAILURE() << when << ": " << title << " names " << other;
        continue;
      }
      int nm = 0;
      Points<int> matches, inliers;
      TwoViewGeometry g;
      EXPECT_GT(file.GetPMatch(other_path.c_str(), counts[other], nm, matches), 0)
          << when << ": putative record " << title << " -> " << other;
      EXPECT_EQ(file.GetIMatch(other_path.c_str(), counts[other], g, inliers), nm)
          << when << ": inlier record " << title << " -> " << other;
      // Only records that reached this point count as partners.
      partners[title].insert(other);
    }
    file.CloseMatchFile();
    // MatchFile's complaints are found by searching its printed text.
    EXPECT_EQ(g_matchfile_log.find("ERROR"), std::string::npos) << when << ": " << g_matchfile_log;
    EXPECT_EQ(g_matchfile_log.find("Unsupported"), std::string::npos) << when << ": " << g_matchfile_log;
  }
  MatchFile::SetPrintFunction(std::printf);
  return partners;
}

// For each photo A that lists B, B must list A too. If B has no .mat file at all, it is absent
// from the map, and that also fails.
void ExpectBothSidesRecorded(const std::map<std::string, std::set<std::string>>& partners,
                             const std::string& when) {
  for (const auto& photo : partners) {
    for (const std::string& other : photo.second) {
      auto back = partners.find(other);
      EXPECT_TRUE(back != partners.end() && back->second.count(photo.first))
          << when << ": " << photo.first << " -> " << other << " has no record the other way";
    }
  }
}

// copy_file throws when the destination already exists, so each target folder must be new.
void CopyPhotos(const std::string& from, const std::string& to, bool with_features) {
  fs::create_directories(to);
  for (int k = 0; k < kPhotoCount; ++k) {
    fs::copy_file(from + "/" + PhotoTitle(k) + ".jpg", to + "/" + PhotoTitle(k) + ".jpg");
    if (with_features) fs::copy_file(from + "/" + PhotoTitle(k) + ".sift", to + "/" + PhotoTitle(k) + ".sift");
  }
}

// One small photo set shared by the tests of this file.
class SfmKill : public ::testing::Test {
 protected:
  // Runs once for both tests. The reference run starts without features, so it detects them
  // itself. If an ASSERT fails here, registered_ stays null, which the first test checks.
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    const std::string photos = folder_->path() + "/photos";
    const ProgramRun synth = RunProgram({Program("synth"), "--out", photos, "--count", std::to_string(kPhotoCount),
                                  "--size", "320x240", "--path", "arc", "--arc", "60"});
    ASSERT_TRUE(FinishedWell(synth)) << synth.output;
    // The uninterrupted run every interrupted one is held against.
    const std::string base = folder_->path() + "/base";
    CopyPhotos(photos, base, false);
    const ProgramRun run = RunSfm(base + "/", base + "/model.nvm");
    ASSERT_TRUE(FinishedWell(run)) << run.output;
    registered_ = new std::set<std::string>(RegisteredPhotos(base + "/model.nvm"));
  }
  static void TearDownTestSuite() {
    delete registered_;
    delete folder_;
  }

  std::string Photos() const { return folder_->path() + "/photos"; }
  std::string Base() const { return folder_->path() + "/base"; }

  static TempFolder* folder_;
  static std::set<std::string>* registered_;
};

TempFolder* SfmKill::folder_ = nullptr;
std::set<std::string>* SfmKill::registered_ = nullptr;

TEST_F(SfmKill, KilledRunLeavesReadableFilesAndARerunRegistersTheSamePhotos) {
  ASSERT_TRUE(registered_ != nullptr);
  // Allows at most one of the eight photos to be left unregistered by the reference run.
  ASSERT_GE(registered_->size(), size_t(kPhotoCount - 1)) << "the uninterrupted run itself fell short";
  ExpectBothSidesRecorded(CheckFolder(Base(), "uninterrupted"), "uninterrupted");

  struct Point {
    const char* line;  // kill once this text has appeared ...
    int occurrence;    // ... this many times
    bool features;     // start with the feature files of the uninterrupted run
  };
  // Each point chooses a moment by output text. Points with features set start from the reference
  // .sift files, so the kill lands in matching or later.
  const Point points[] = {
      {"SIFT: 0001", 1, false},           // detecting
      {"SIFT: 0006", 1, false},           // detecting, most files written
      {" matches, ", 3, true},            // putative matching
      {"], H[", 12, true},                // verifying, records being saved
      {"Image Match finished", 1, true},  // saving the last records
      {"Save to ", 1, true},              // saving the model
      {"#5: [", 1, true},                 // reconstructing
  };
  int n = 0;
  for (const Point& point : points) {
    const std::string when =
        std::string("killed after \"") + point.line + "\" #" + std::to_string(point.occurrence);
    // Gives each point its own folder, kill0 to kill6, because CopyPhotos needs a new destination.
    const std::string folder = folder_->path() + "/kill" + std::to_string(n++);
    CopyPhotos(point.features ? Base() : Photos(), folder, point.features);
    const ProgramRun killed = RunSfm(folder + "/", folder + "/model.nvm", point.line, point.occurrence);
    EXPECT_TRUE(killed.killed) << when << ": the program ended before the kill\n" << killed.output;
    // Only readability is required right after the kill; symmetry is required after the rerun.
    CheckFolder(folder, when);

    const ProgramRun rerun = RunSfm(folder + "/", folder + "/model.nvm");
    ASSERT_TRUE(FinishedWell(rerun)) << when << ": the rerun failed\n" << rerun.output;
    ExpectBothSidesRecorded(CheckFolder(folder, when + ", rerun"), when + ", rerun");
    // The rerun must register exactly the reference stems, no more and no fewer.
    EXPECT_EQ(RegisteredPhotos(folder + "/model.nvm"), *registered_) << when;
  }
}

TEST_F(SfmKill, TwoRunsOnOverlappingListsLoseNoMatchRecord) {
  const std::string folder = folder_->path() + "/shared";
  CopyPhotos(Photos(), folder, false);
  // Photos 0-5 and 2-7: four photos in both lists.
  std::vector<std::vector<int>> sets = {{0, 1, 2, 3, 4, 5}, {2, 3, 4, 5, 6, 7}};
  std::vector<std::string> lists;
  for (size_t s = 0; s < sets.size(); ++s) {
    lists.push_back(folder + "/list" + std::to_string(s) + ".txt");
    std::ofstream out(lists.back());
    for (int k : sets[s]) out << PhotoTitle(k) << ".jpg\n";
  }
  std::vector<pid_t> children;
  // Both at once, each from a child of its own so neither waits on the other.
  std::vector<std::string> outputs(sets.size());
  std::vector<int> pipes(sets.size());
  for (size_t s = 0; s < sets.size(); ++s) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string program = Program("korvantis");
    const std::string model = folder + "/model" + std::to_string(s) + ".nvm";
    // In the child, stdout and stderr both go to the pipe's write end.
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      execl(program.c_str(), program.c_str(), "sfm", lists[s].c_str(), model.c_str(), (char*)nullptr);
      _exit(127);
    }
    // The parent must drop its own copy of the write end, or read never reports end of file and
    // the loop runs until the deadline.
    close(fds[1]);
    children.push_back(pid);
    pipes[s] = fds[0];
  }
  // Drains both pipes until both close.
  std::vector<bool> open(sets.size(), true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunTimeoutSeconds);
  // Tests exactly two entries, so it relies on sets having two lists.
  while (open[0] || open[1]) {
    std::vector<pollfd> p;
    std::vector<size_t> which;
    for (size_t s = 0; s < sets.size(); ++s) {
      if (!open[s]) continue;
      p.push_back({pipes[s], POLLIN, 0});
      which.push_back(s);
    }
    // The one-second timeout lets the deadline be checked even when neither run prints. POLLHUP is
    // included so a closed pipe gets read: read returns 0 and the pipe is marked closed.
    if (poll(p.data(), p.size(), 1000) > 0) {
      for (size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        char buffer[4096];
        const ssize_t n = read(p[i].fd, buffer, sizeof(buffer));
        if (n <= 0) {
          open[which[i]] = false;
        } else {
          outputs[which[i]].append(buffer, size_t(n));
        }
      }
    }
    // After a timeout both children are killed; waitpid below reaps them, and their exit
    // expectations fail as well.
    if (std::chrono::steady_clock::now() > deadline) {
      for (pid_t pid : children) kill(pid, SIGKILL);
      ADD_FAILURE() << "timed out";
      break;
    }
  }
  for (size_t s = 0; s < sets.size(); ++s) {
    close(pipes[s]);
    int status = -1;
    waitpid(children[s], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << s << "\n" << outputs[s];
  }

  // Both runs wrote into this one folder.
  const auto partners = CheckFolder(folder, "two writers");
  ExpectBothSidesRecorded(partners, "two writers");
  // Every pair of this arc overlaps (the uninterrupted run matched all of
  // them), so every pair of each list must have its record on both sides.
  const auto base = CheckFolder(Base(), "uninterrupted");
  // A pair is required only if the reference matched it, for example photos 2 and 3 in either
  // list; pairs the reference never matched are skipped.
  for (const auto& set : sets) {
    for (int a : set) {
      for (int b : set) {
        if (a == b || !base.count(PhotoTitle(a)) || !base.at(PhotoTitle(a)).count(PhotoTitle(b))) continue;
        auto found = partners.find(PhotoTitle(a));
        EXPECT_TRUE(found != partners.end() && found->second.count(PhotoTitle(b)))
            << PhotoTitle(a) << " has lost its record of " << PhotoTitle(b);
      }
    }
  }
}

}  // namespace
