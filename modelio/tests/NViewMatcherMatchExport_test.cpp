// Pairwise match export in its three layouts, import of outside matches
// (round trip and damaged files), and the two-camera and script writers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/PhotoFolder.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalConfig.h"
#include "matching/TwoViewMatcher.h"

using korv_test::PhotoFolder;

namespace {

const int kFeatures = 30;

// Reads the whole file into one string, so the checks below compare exact bytes, including
// trailing blanks and blank lines.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before any import reads it.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Returns everything f printed to stdout; the log lines checked here end in "\r\n" as printed.
std::string Captured(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// Photos p0, p1, p2 with 30 features on a grid (feature f at x = 0.5 + f,
// y = 0.5 for f < 60), added to workspaces without reading match records.
// A workspace reads its settings when made; these tests read back what the
// import wrote, so pair records are written at once.
struct SyncWorkspace : NViewMatcher {
  // SetUp has already cleared the flag before any workspace exists, and TearDown restores it; this
  // body keeps it at 0 after the NViewMatcher base is built.
  SyncWorkspace() { GlobalConfig::param_asynchronous_write = 0; }
};

class MatchExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The saved value is put back in TearDown so the synchronous-write setting does not leak into
    // other suites.
    saved_async_ = GlobalConfig::param_asynchronous_write;
    GlobalConfig::param_asynchronous_write = 0;
    // Photo k is jpgs_[k]; once AddPhotos has run, it is also image k of the workspace.
    for (int k = 0; k < 3; ++k) jpgs_.push_back(photos_.MakePhoto("p" + std::to_string(k), kFeatures));
  }
  void TearDown() override { GlobalConfig::param_asynchronous_write = saved_async_; }

  void AddPhotos(NViewMatcher& ws, int n) {
    // Match records are off while photos are added so AddNewImage reads no pair records; they are
    // switched back on so that later imports write pair records to disk.
    ws.match_records_off = 1;
    for (int k = 0; k < n; ++k) {
      // The feature file path replaces the last three characters ("jpg") with "sift", so this
      // assumes a three-letter extension.
      const std::string sift = jpgs_[k].substr(0, jpgs_[k].size() - 3) + "sift";
      // A failure here ends only this helper, not the calling test.
      ASSERT_EQ(ws.AddNewImage(jpgs_[k].c_str(), sift.c_str(), 1), k);
    }
    ws.match_records_off = 0;
  }

  static TwoViewMatcher* Record(NViewMatcher& ws, int i, int j) {
    // Takes a reference to the matrix slot so a new matcher is stored in the workspace; a record
    // that already exists is returned unchanged.
    TwoViewMatcher*& m = ws.pair_matrix.at(i, j);
    if (!m) m = new TwoViewMatcher(*ws.image_list[i], *ws.image_list[j]);
    return m;
  }
  // Putative matches k -> k + shift, k < n.
  static TwoViewMatcher* Putative(NViewMatcher& ws, int i, int j, int n, int shift) {
    TwoViewMatcher* m = Record(ws, i, j);
    // Two rows of n entries: row 0 holds feature indices in image i, row 1 in image j. For
    // example, n = 3 and shift = 2 gives rows {0,1,2} and {2,3,4}.
    m->putative_matches.resize(n, 2);
    for (int k = 0; k < n; ++k) {
      m->putative_matches[0][k] = k;
      m->putative_matches[1][k] = k + shift;
    }
    // Only NM is set; callers set NF themselves where a test depends on it.
    m->NM = n;
    return m;
  }
  // canonical needs the photo to exist; the exporter writes resolved absolute paths, so
  // expectations are built from this.
  std::string FullPath(int k) { return std::filesystem::canonical(jpgs_[k]).string(); }

  PhotoFolder photos_;
  std::vector<std::string> jpgs_;
  int saved_async_ = 1;
};

// Copies the first NM entries of row r, so the array must hold at least NM columns.
std::vector<int> Row(const TwoViewMatcher* m, int r) {
  return std::vector<int>(m->putative_matches[r], m->putative_matches[r] + m->NM);
}

TEST_F(MatchExportTest, PutativeIndexListsRoundTripThroughAFreshWorkspace) {
  SyncWorkspace ws;
  AddPhotos(ws, 3);
  // With a threshold of 15, pairs (0,1) with 20 matches and (1,2) with 16 are written and (0,2)
  // with 14 is not; in this layout, NF = -1 does not keep (1,2) out.
  ws.param_pair_inlier_num_min = 15;
  Putative(ws, 0, 1, 20, 1);
  Putative(ws, 0, 2, 14, 0);  // below the threshold
  Putative(ws, 1, 2, 16, 3)->NF = -1;
  const std::string file = photos_.Path("matches.txt");
  // In these tests the return value equals the number of loaded photos (3 here, 2 and 1 below),
  // and 0 when the target cannot be opened.
  EXPECT_EQ(ws.ExportPairwiseMatches(file.c_str(), 1), 3);

  // Each expected record is two absolute paths, the count, then row 0 (k) and row 1 (k + shift),
  // each value followed by a blank, then an empty line. For n = 20 and shift = 1, row 1 reads "1 2
  // … 20 ".
  auto record = [&](int i, int j, int n, int shift) {
    std::string text = FullPath(i) + "\n" + FullPath(j) + "\n" + std::to_string(n) + "\n";
    for (int r = 0; r < 2; ++r) {
      for (int k = 0; k < n; ++k) text += std::to_string(k + r * shift) + " ";
      text += "\n";
    }
    return text + "\n";
  };
  EXPECT_EQ(ReadFile(file),
            "#This file contains the pairwise feature matches between many images\n"
            "# path1 path2 number\n# feature index in image1\n# feature index in image2\n\n" +
                record(0, 1, 20, 1) + record(1, 2, 16, 3));

  SyncWorkspace fresh;
  AddPhotos(fresh, 3);
  // Pair indices are printed zero-padded to three digits; (0,2) is not in the file, so fresh gets
  // no record for it, as checked below.
  EXPECT_EQ(Captured([&] { fresh.ImportPairwisePMatch(file.c_str()); }),
            "000 and 001: 20 matches\r\n001 and 002: 16 matches\r\n");
  for (auto [i, j] : {std::pair<int, int>{0, 1}, {1, 2}}) {
    SCOPED_TRACE(std::to_string(i) + "-" + std::to_string(j));
    const TwoViewMatcher* a = ws.GetMatcher(i, j);
    const TwoViewMatcher* b = fresh.GetMatcher(i, j);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->NM, a->NM);
    EXPECT_EQ(b->NF, 0);  // imported pairs wait for verification
    EXPECT_EQ(Row(b, 0), Row(a, 0));
    EXPECT_EQ(Row(b, 1), Row(a, 1));
    // And they were written to the match files.
    TwoViewMatcher stored(*fresh.image_list[i], *fresh.image_list[j]);
    // A separate matcher loading from disk shows the import wrote the pair records, which relies
    // on the synchronous writes set in SetUp.
    stored.LoadDefaultPMatch();
    ASSERT_EQ(stored.NM, a->NM);
    EXPECT_EQ(Row(&stored, 0), Row(a, 0));
    EXPECT_EQ(Row(&stored, 1), Row(a, 1));
  }
  EXPECT_EQ(fresh.GetMatcher(0, 2), nullptr);

  // Exported again with the arrays released, the matches come back from the
  // match files: the same file results.
  fresh.param_pair_inlier_num_min = 15;
  for (int j = 1; j < 3; ++j)
    for (int i = 0; i < j; ++i)
      if (fresh.GetMatcher(i, j)) fresh.GetMatcher(i, j)->putative_matches.release();
  const std::string again = photos_.Path("again.txt");
  EXPECT_EQ(fresh.ExportPairwiseMatches(again.c_str(), 1), 3);
  EXPECT_EQ(ReadFile(again), ReadFile(file));
}

TEST_F(MatchExportTest, CoordinateLayoutsOfVerifiedAndPutativeMatches) {
  SyncWorkspace ws;
  AddPhotos(ws, 2);
  // A threshold of 2 lets the two inlier matches qualify.
  ws.param_pair_inlier_num_min = 2;
  TwoViewMatcher* m = Record(ws, 0, 1);
  m->NF = 2;
  m->inlier_matches.resize(2, 2);
  // Inliers 3→4 and 5→7 are exported with grid coordinates, for example 3 as "3.5 0.5" and 7 as
  // "7.5 0.5".
  m->inlier_matches[0][0] = 3, m->inlier_matches[1][0] = 4;
  m->inlier_matches[0][1] = 5, m->inlier_matches[1][1] = 7;
  // These putative matches 0→2, 1→3 and 2→4 appear only in layout 2; layout 0 writes the inliers.
  Putative(ws, 0, 1, 3, 2);

  const std::string header =
      "#Each pairwise matching record is in following format:\n#[index of image1] [filepath of image1]\n"
      "#[index of image2] [filepath of image2]\n#[N = number of matches between the two images]\n"
      "# N feature match records follow the number, and each feature match is\n"
      "#[Feature index in image1] [X] [Y] [Feature index in image2] [X] [Y]\n"
      "#You should repeat the reading until end of the file\n\n";
  // The coordinate layouts put each image's index before its path.
  const std::string pair = "0 " + FullPath(0) + "\n1 " + FullPath(1) + "\n";
  const std::string file = photos_.Path("export.txt");
  EXPECT_EQ(ws.ExportPairwiseMatches(file.c_str(), 0), 2);
  EXPECT_EQ(ReadFile(file), "#This file contains the pairwise matches between many images.\n" + header + pair +
                                "2\n3 3.5 0.5 4 4.5 0.5\n5 5.5 0.5 7 7.5 0.5\n\n");
  EXPECT_EQ(ws.ExportPairwiseMatches(file.c_str(), 2), 2);
  EXPECT_EQ(ReadFile(file), "#This file contains the feature matches between many images.\n" + header + pair +
                                "3\n0 0.5 0.5 2 2.5 0.5\n1 1.5 0.5 3 3.5 0.5\n2 2.5 0.5 4 4.5 0.5\n\n");

  // A failed pair is never exported under a positive threshold.
  m->NF = -1;
  // With NF = -1 and a threshold of 2, only the header remains, yet the return value is still 2.
  EXPECT_EQ(ws.ExportPairwiseMatches(file.c_str(), 0), 2);
  EXPECT_EQ(ReadFile(file), "#This file contains the pairwise matches between many images.\n" + header);
  // Threshold 0 exports every pair with a record, matched or not.
  ws.param_pair_inlier_num_min = 0;
  // With no matches and a threshold of 0, layout 1 still writes the pair: count "0", two empty
  // index rows, then the record's blank line.
  m->NM = 0;
  m->NF = 0;
  EXPECT_EQ(ws.ExportPairwiseMatches(file.c_str(), 1), 2);
  EXPECT_NE(ReadFile(file).find(FullPath(0) + "\n" + FullPath(1) + "\n0\n\n\n\n"), std::string::npos);
}

TEST_F(MatchExportTest, ExportNeedsTwoRealPhotosAndAWritableTarget) {
  SyncWorkspace ws;
  AddPhotos(ws, 1);
  const std::string file = photos_.Path("none.txt");
  // A single photo gives no pair, so no file is created even though the call returns 1.
  EXPECT_EQ(ws.ExportPairwiseMatches(file.c_str(), 1), 1);
  EXPECT_FALSE(std::filesystem::exists(file));

  SyncWorkspace two;
  AddPhotos(two, 2);
  // The parent folder does not exist; the bracketed text in the log is the C library's message for
  // that error.
  const std::string unwritable = photos_.Path("no/such/folder.txt");
  const std::string log = Captured([&] { EXPECT_EQ(two.ExportPairwiseMatches(unwritable.c_str(), 0), 0); });
  EXPECT_EQ(log, "ERROR: unable to write " + unwritable + " (No such file or directory)\r\n");
}

// For each pair in rows, an empty vector means no matches are expected, and kept means pair (1,2)
// is left untouched.
struct ImportCase {
  const char* name;
  const char* text;
  const char* log;  // expected log, or the text an error line must hold
  // Expected NM, row 0 and row 1 of the pairs (0, 1), (0, 2), (1, 2).
  std::vector<std::vector<int>> rows[3];
};

TEST_F(MatchExportTest, ImportReadsWhatItCanAndReportsDamage) {
  // Before each import the pair (1, 2) holds 5 putative matches of its own.
  const std::vector<std::vector<int>> kept = {{10, 11, 12, 13, 14}, {10, 11, 12, 13, 14}};
  const std::vector<std::vector<int>> none;
  // In the first case the file names p2 before p0, so its rows are swapped into pair (0,2) as
  // {7,8},{5,6}, while the log keeps the file's order. Index 30 in the third case equals
  // kFeatures, one past the last valid index of 29.
  const ImportCase cases[] = {
      {"comments, then the larger slot named first",
       "# made elsewhere\n# two lines\np2.jpg p0.jpg 2\n5 6\n7 8\n",
       "002 and 000: 2 matches\r\n",
       {none, {{7, 8}, {5, 6}}, kept}},
      {"a record of no matches is followed directly by the next",
       "p0.jpg p1.jpg 0 p1.jpg p2.jpg 1\n3\n4\n",
       "001 and 002: 1 matches\r\n",
       {none, none, {{3}, {4}}}},
      {"indices out of range skip one record only",
       "p0.jpg p1.jpg 1\n30\n0\np0.jpg p2.jpg 1\n1\n2\n",
       "000 and 001: 1 matches\r\nERROR: indices out of range\r\n000 and 002: 1 matches\r\nWARNING: 1 records of "
       "{folder}/import.txt, the first record 1, name features the photos do not have and are left out; 1 pairs are "
       "imported\r\n",
       {none, {{1}, {2}}, kept}},
      {"records naming unknown photos are counted, a photo with itself is skipped",
       "p0.jpg nothere.jpg 1\n1\n2\np1.jpg p1.jpg 1\n1\n2\nelse.jpg p0.jpg 1\n1\n2\np0.jpg p1.jpg 1\n4\n5\n",
       "000 and 001: 1 matches\r\nWARNING: 2 records ignored: they name photos that are not loaded (first: "
       "nothere.jpg; relative names count from {folder})\r\n",
       {{{4}, {5}}, none, kept}},
      {"a truncated record stops the import and keeps what came before",
       "p0.jpg p1.jpg 1\n1\n2\np0.jpg p2.jpg 3\n1 2 3\n4\n",
       "Something is wrong with the file",
       {{{1}, {2}}, none, kept}},
      {"a negative count stops the import", "p0.jpg p1.jpg -2\n1 2\n", "Something is wrong with the file",
       {none, none, kept}},
      {"a count that is no number stops the import", "p0.jpg p1.jpg x\n1\n2\n", "Something is wrong with the file",
       {none, none, kept}},
      {"a huge count reserves nothing", "p0.jpg p1.jpg 99999999999\n1 2\n", "Something is wrong with the file",
       {none, none, kept}},
      {"a large count runs out of numbers", "p0.jpg p1.jpg 100000000\n1 2\n", "Something is wrong with the file",
       {none, none, kept}},
      {"a record missing its count", "p0.jpg p1.jpg 1\n1\n2\np0.jpg\n", "Something is wrong with the file",
       {{{1}, {2}}, none, kept}},
      {"unknown photos before damage are still counted", "x.jpg p1.jpg 1\n1\n2\np0.jpg p1.jpg 1\n1\n",
       "Something is wrong with the file", {none, none, kept}},
  };
  // Same order as ImportCase::rows.
  const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (const ImportCase& c : cases) {
    SCOPED_TRACE(c.name);
    SyncWorkspace ws;
    AddPhotos(ws, 3);
    // A fresh workspace is made per case, so no case sees another's imports.
    Putative(ws, 1, 2, 5, 0);
    for (int k = 0; k < 5; ++k) ws.GetMatcher(1, 2)->putative_matches[0][k] += 10;
    for (int k = 0; k < 5; ++k) ws.GetMatcher(1, 2)->putative_matches[1][k] += 10;
    const std::string file = photos_.Path("import.txt");
    WriteFile(file, c.text);
    int imported = -1;
    // Starts at -1 so an import that never assigns the result fails the count check.
    const std::string log = Captured([&] { imported = ws.ImportPairwisePMatch(file.c_str()); });
    // Every pair whose matches changed was imported.
    int changed = 0;
    // A pair counts as changed when its expected rows differ from its starting state. For the
    // first case, only (0,2) differs, so 1 import is expected.
    for (int p = 0; p < 3; ++p) changed += c.rows[p] != (p == 2 ? kept : none);
    EXPECT_EQ(imported, changed);
    // A log starting with "Something" marks a damaged file, for which only substrings are checked;
    // the NOTE line appears only if records before the damage were imported.
    if (std::string(c.log).rfind("Something", 0) == 0) {
      const std::string note = "NOTE: " + std::to_string(changed) + " pairs of the records before it are imported; "
                               "the rest of the file is not read\r\n";
      EXPECT_EQ(log.find(note) != std::string::npos, changed > 0) << log;
      EXPECT_NE(log.find("ERROR: "), std::string::npos) << log;
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      // The unknown-photo warning is expected exactly when the case text begins with x.jpg.
      EXPECT_EQ(log.find("WARNING: 1 records ignored: they name photos that are not loaded (first: x.jpg;") !=
                    std::string::npos,
                std::string(c.text).rfind("x.jpg", 0) == 0)
          << log;
    } else {
      std::string expected = c.log;
      const size_t at = expected.find("{folder}");
      // "{folder}" has 8 characters and is replaced with the import file's folder, which relative
      // names count from.
      if (at != std::string::npos) expected.replace(at, 8, file.substr(0, file.rfind('/')));
      EXPECT_EQ(log, expected);
    }
    for (int p = 0; p < 3; ++p) {
      SCOPED_TRACE(p);
      const TwoViewMatcher* m = ws.GetMatcher(pairs[p][0], pairs[p][1]);
      // A missing record and an expected empty pair are both treated as NM = 0.
      const int nm = c.rows[p].empty() ? 0 : static_cast<int>(c.rows[p][0].size());
      EXPECT_EQ(m ? m->NM : 0, nm);
      if (nm == 0 || !m) continue;
      EXPECT_EQ(Row(m, 0), c.rows[p][0]);
      EXPECT_EQ(Row(m, 1), c.rows[p][1]);
    }
  }
}

TEST_F(MatchExportTest, ImportNamesAreRelativeToTheFilesFolder) {
  SyncWorkspace ws;
  AddPhotos(ws, 2);
  std::filesystem::create_directories(photos_.Path("lists"));
  const std::string file = photos_.Path("lists/import.txt");
  // "../p1.jpg" resolves from lists/ to photo p1, and the second name is absolute, so this record
  // names pair (1,0).
  WriteFile(file, "../p1.jpg " + FullPath(0) + " 1\n3\n4\n");
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(Captured([&] { ws.ImportPairwisePMatch(file.c_str()); }), "001 and 000: 1 matches\r\n");
  // The import must leave the process's current directory as it found it.
  EXPECT_EQ(std::filesystem::current_path().string(), cwd);
  ASSERT_EQ(ws.GetMatcher(0, 1)->NM, 1);
  // Row 0 belongs to image 0, which gets 4 from the second index line because the pair was named
  // in reverse.
  EXPECT_EQ(ws.GetMatcher(0, 1)->putative_matches[0][0], 4);

  // A missing list file still yields an ERROR line.
  EXPECT_NE(Captured([&] { ws.ImportPairwisePMatch(photos_.Path("missing.txt").c_str()); }).find("ERROR: "),
            std::string::npos);
}

TEST_F(MatchExportTest, TwoCameraFileWritesBlanksInPathsAsQuotes) {
  // Both photos sit in a folder whose name contains a blank.
  const std::string a = photos_.MakePhoto("a", kFeatures, "my photos");
  const std::string b = photos_.MakePhoto("b", kFeatures, "my photos");
  SyncWorkspace ws;
  ws.match_records_off = 1;
  ws.AddNewImage(a.c_str(), (a.substr(0, a.size() - 3) + "sift").c_str(), 1);
  ws.AddNewImage(b.c_str(), (b.substr(0, b.size() - 3) + "sift").c_str(), 1);
  // The current pair selects which two images SaveTwoViewMatch writes.
  ws.current_pair_first = 0;
  ws.current_pair_second = 1;
  const std::string file = photos_.Path("pair.nvm");
  ws.SaveTwoViewMatch(file.c_str());
  std::ostringstream focal0, focal1;
  focal0 << ws.image_list[0]->GetFocalLength();
  focal1 << ws.image_list[1]->GetFocalLength();
  // The blank in the folder name is written as a double quote, and a tab ends each name. Focal
  // lengths are formatted through a default ostream to match the writer's number formatting.
  EXPECT_EQ(ReadFile(file), "NVM_V3\n2\nmy\"photos/a.jpg\t" + focal0.str() + " 1 0 0 0 0 0 0 0 0\nmy\"photos/b.jpg\t" +
                                focal1.str() + " 1 0 0 0 0 0 0 0 0\n0\n0\n");

  // Only a pair of two real photos is written.
  std::filesystem::remove(file);
  ws.current_pair_second = 2;
  // Image 2 is added with AddNullImage, so the selected pair no longer holds two real photos and
  // no file is written.
  ws.AddNullImage("?", 1000);
  ws.SaveTwoViewMatch(file.c_str());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(MatchExportTest, MoveScriptQuotesEveryName) {
  const std::string spaced = photos_.MakePhoto("a b", kFeatures);
  SyncWorkspace ws;
  AddPhotos(ws, 1);
  // AddPhotos switched match records back on, so they are turned off again before adding the
  // spaced photo.
  ws.match_records_off = 1;
  ws.AddNewImage(spaced.c_str(), (spaced.substr(0, spaced.size() - 3) + "sift").c_str(), 1);
  const std::string file = photos_.Path("move.cmd");
  ws.SaveTemporaryCommand(file.c_str());
  // Names appear without their folder, each quoted with a ".*" pattern and moved to "temp\".
  EXPECT_EQ(ReadFile(file), "mkdir temp\nmove \"p0.*\" temp\\\nmove \"a b.*\" temp\\\n");
}

}  // namespace
