/*
 * Checks how NViewMatcher reads stored pair records back from per-photo match files, frees pairs
 * while loading or discarding, and counts pairs. The fixture adds photos with feature files while
 * match_records_off is 1, so no record is read then. It then writes each record itself through
 * MatchFile into the file of one or both photos of a pair. Tests call LoadMatchRecord with a slot,
 * a release flag and an optional partner mask, then inspect the matchers held in pair_matrix and
 * the loaded_match_records counter. Releasing and discarding leave the pair (0, 1) in place in
 * every test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/PhotoFolder.h"
#include "foundation/BasicImage.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewMatcher.h"

using korv_test::PhotoFolder;

namespace {

// Features per test photo; every feature index WriteRecord stores must stay below it, e.g. nf 25
// with shift 2 reaches index 24 + 2 = 26 < 30.
const int kFeatures = 30;

// A workspace of photos with feature files whose match files the tests
// write themselves; adding the photos reads no record.
class MatchRecordTest : public ::testing::Test {
 protected:
  void AddPhotos(int n) {
    // Set only while photos are added, so AddNewImage reads no record; it must be 0 again
    // afterwards, as LoadMatchRecord returns 0 while it is set.
    ws.match_records_off = 1;
    for (int k = 0; k < n; ++k) {
      const std::string jpg = photos.MakePhoto("p" + std::to_string(k), kFeatures);
      // The feature file sits beside the photo with its three-letter extension swapped: p0.jpg
      // gives p0.sift.
      const std::string sift = jpg.substr(0, jpg.size() - 3) + "sift";
      ws.AddNewImage(jpg.c_str(), sift.c_str(), 1);
    }
    ws.match_records_off = 0;
  }

  std::string MatchPath(int slot) { return ws.image_list[slot]->GetMatchFilePath(); }

  // Writes the pair (i, j), i < j, into the match file of `owner` only, with
  // nf inliers pairing feature k of i with feature k + shift of j.
  void WriteRecord(int owner, int i, int j, int nf, int shift = 1) {
    // The record goes into the owner's file and names the other photo; reversed is 1 when the
    // owner is j, because the rows still list photo i's features first, which the first test
    // checks when it reads (0, 3) from photo 3's file.
    const int other = owner == i ? j : i;
    const int reversed = owner == i ? 0 : 1;
    // Two rows of nf columns: row 0 holds feature k of i, row 1 feature k + shift of j; the same
    // array is written as putative and as inlier matches.
    Points<int> matches(nf, 2);
    for (int k = 0; k < nf; ++k) {
      matches[0][k] = k;
      matches[1][k] = k + shift;
    }
    TwoViewGeometry g;
    g.NF = nf;
    // The first test expects NH 3 back after loading.
    g.NH = 3;
    MatchFile file;
    // A failed ASSERT_TRUE returns from this helper only; the calling test body goes on.
    ASSERT_TRUE(file.OpenMatchFile(MatchPath(owner).c_str(), 1, 0));
    file.WritePMatch(MatchPath(other).c_str(), ws.image_list[other]->count, nf, matches, reversed);
    file.WriteIMatch(MatchPath(other).c_str(), reversed, nf, g, matches);
    file.CloseMatchFile();
  }
  // Writes the record into both photos' files, so a load of either photo finds it.
  void WritePair(int i, int j, int nf, int shift = 1) {
    WriteRecord(i, i, j, nf, shift);
    WriteRecord(j, i, j, nf, shift);
  }

  // Frees every pair matcher but (0, 1), whose object is kept and only has its geometry reset, the
  // pair the tests below see releasing and discarding keep.
  void DropAllMatchers() {
    for (int j = 1; j < ws.image_count(); ++j)
      for (int i = 0; i < j; ++i)
        if (!(i == 0 && j == 1)) ws.DeleteMatcher(i, j);
    ws.pair_matrix.at(0, 1)->ResetGeometry();
  }

  PhotoFolder photos;
  NViewMatcher ws;
};

TEST_F(MatchRecordTest, LoadsEveryStoredPairOfThePhotoWithRowsOfTheSmallerSlotFirst) {
  AddPhotos(4);
  // Written out of slot order, so the file order differs from it.
  WritePair(0, 3, 25, 2);
  WritePair(2, 3, 20);
  WritePair(0, 1, 18);
  ASSERT_EQ(ws.loaded_match_records, 0);

  // Photo 3's file holds (0, 3) and (2, 3), so 2 records load; (0, 1) was written only to photos 0
  // and 1, so nothing creates (1, 3).
  EXPECT_EQ(ws.LoadMatchRecord(3, 0, nullptr), 2);
  ASSERT_NE(ws.GetMatcher(0, 3), nullptr);
  TwoViewMatcher* m = ws.GetMatcher(0, 3);
  EXPECT_EQ(m->NF, 25);
  EXPECT_EQ(m->NH, 3);
  EXPECT_EQ(m->image1, ws.image_list[0]);
  // With shift 2, feature 4 of photo 0 pairs with feature 6 of photo 3, the values read at column
  // 4 below.
  ASSERT_GE(m->inlier_matches.width, 25);
  EXPECT_EQ(m->inlier_matches[0][4], 4) << "photo 0's features in row 0, though read from photo 3's file";
  EXPECT_EQ(m->inlier_matches[1][4], 6);
  EXPECT_EQ(ws.GetMatcher(2, 3)->NF, 20);
  EXPECT_EQ(ws.GetMatcher(1, 3), nullptr);
  EXPECT_EQ(ws.loaded_match_records, 2);

  // A loaded pair replaces what the matcher held; the placeholder pair's
  // matcher object is reused.
  TwoViewMatcher* placeholder = ws.GetMatcher(0, 1);
  // Overwrites the loaded values so the reload below must replace them.
  m->NF = 99;
  m->NM = 7;
  // Photo 0's file holds (0, 3) and (0, 1); the (0, 3) record is counted again, so the counter
  // goes from 2 to 4.
  EXPECT_EQ(ws.LoadMatchRecord(0, 0, nullptr), 2);
  EXPECT_EQ(ws.GetMatcher(0, 3), m);
  EXPECT_EQ(m->NF, 25);
  EXPECT_EQ(ws.GetMatcher(0, 1), placeholder);
  EXPECT_EQ(placeholder->NF, 18);
  EXPECT_EQ(ws.loaded_match_records, 4);
}

TEST_F(MatchRecordTest, PutativeMatchesLoadOnlyForAggressiveTriangulation) {
  AddPhotos(3);
  WritePair(1, 2, 16);
  // Without param_aggressive_triangulation the putative matches stay empty; after setting it,
  // reloading the same record brings all 16.
  ws.LoadMatchRecord(2, 0, nullptr);
  EXPECT_EQ(ws.GetMatcher(1, 2)->putative_matches.width, 0);
  ws.param_aggressive_triangulation = 1;
  ws.LoadMatchRecord(2, 0, nullptr);
  EXPECT_GE(ws.GetMatcher(1, 2)->putative_matches.width, 16);
}

TEST_F(MatchRecordTest, PartnerMaskLeavesLaterUnloadedPhotosToTheirOwnLoad) {
  AddPhotos(10);
  WritePair(5, 6, 16);
  WritePair(5, 7, 17);
  WritePair(6, 7, 18);
  WritePair(5, 9, 19);
  WritePair(2, 5, 20);
  std::vector<int> mask(10, 1);
  // Slots 5 to 9 are marked 0; the results show a record is skipped when its partner has a larger
  // slot and is marked 0, but loaded when the marked partner has a smaller slot.
  for (int k = 5; k < 10; ++k) mask[k] = 0;
  // Of photo 5's pairs only (2, 5) loads; (5, 6), (5, 7) and (5, 9) wait for the larger photo's
  // load.
  EXPECT_EQ(ws.LoadMatchRecord(5, 0, mask.data()), 1);
  EXPECT_EQ(ws.GetMatcher(2, 5)->NF, 20);
  EXPECT_EQ(ws.GetMatcher(5, 6), nullptr);
  // Photo 7 takes (5, 7) and (6, 7) from smaller marked partners; (5, 9) is not in its file, so it
  // stays null until photo 9 loads.
  EXPECT_EQ(ws.LoadMatchRecord(7, 0, mask.data()), 2);
  EXPECT_EQ(ws.GetMatcher(5, 7)->NF, 17);
  EXPECT_EQ(ws.GetMatcher(6, 7)->NF, 18);
  EXPECT_EQ(ws.GetMatcher(5, 9), nullptr);
}

TEST_F(MatchRecordTest, VirtualPhotosArePartnersOnlyAndPlaceholdersNeither) {
  AddPhotos(2);
  const int v = ws.AddNullImage("*v", 1000);
  const int q = ws.AddNullImage("?q", 1000);
  // Sizes both null photos' feature data like the real photos' before records are written against
  // them.
  for (int slot : {v, q}) ws.image_list[slot]->ResizeFeatureData(kFeatures, 5);
  WriteRecord(0, 0, v, 16);
  WriteRecord(0, 0, q, 17);
  // Loading the virtual photo itself reads nothing; loading photo 0 takes its pair with v but not
  // the one with the ?-titled photo.
  EXPECT_EQ(ws.LoadMatchRecord(v, 0, nullptr), 0);
  EXPECT_EQ(ws.LoadMatchRecord(0, 0, nullptr), 1);
  EXPECT_EQ(ws.GetMatcher(0, v)->NF, 16);
  EXPECT_EQ(ws.GetMatcher(0, q), nullptr);
  EXPECT_EQ(access((MatchPath(v) + ".mat").c_str(), F_OK), -1) << "nothing written for the virtual photo";
}

TEST_F(MatchRecordTest, ReleasingLoadsFreePairsWithoutRecordsButNotThePlaceholderPair) {
  AddPhotos(4);
  WritePair(0, 2, 16);
  // pair_matrix.at returns a reference to the stored pointer, so this installs a pair with inliers
  // but no record on disk; (2, 3) below is an empty one.
  ws.pair_matrix.at(1, 2) = new TwoViewMatcher(*ws.image_list[1], *ws.image_list[2]);
  ws.pair_matrix.at(1, 2)->NF = 40;
  ws.pair_matrix.at(2, 3) = new TwoViewMatcher(*ws.image_list[2], *ws.image_list[3]);
  EXPECT_EQ(ws.LoadMatchRecord(2, 0, nullptr), 1);
  EXPECT_NE(ws.GetMatcher(1, 2), nullptr) << "kept without release";
  // With the release flag, photo 2's pairs that have no record are freed while the stored (0, 2)
  // is loaded.
  EXPECT_EQ(ws.LoadMatchRecord(2, 1, nullptr), 1);
  EXPECT_EQ(ws.GetMatcher(1, 2), nullptr);
  EXPECT_EQ(ws.GetMatcher(2, 3), nullptr);
  EXPECT_EQ(ws.GetMatcher(0, 2)->NF, 16);
  // Releasing from photo 0 still keeps the placeholder pair (0, 1), though no record for it was
  // written.
  EXPECT_EQ(ws.LoadMatchRecord(0, 1, nullptr), 1);
  EXPECT_NE(ws.GetMatcher(0, 1), nullptr);

  ws.param_less_visualization_data = 1;
  ws.pair_matrix.at(1, 2) = new TwoViewMatcher(*ws.image_list[1], *ws.image_list[2]);
  ws.LoadMatchRecord(2, 0, nullptr);
  EXPECT_EQ(ws.GetMatcher(1, 2), nullptr) << "less visualisation data releases too";
}

TEST_F(MatchRecordTest, NothingLoadsWhenSwitchedOffOrWithoutAFile) {
  AddPhotos(3);
  WritePair(0, 2, 16);
  ws.match_records_off = 1;
  EXPECT_EQ(ws.LoadMatchRecord(2, 0, nullptr), 0);
  EXPECT_EQ(ws.GetMatcher(0, 2), nullptr);
  ws.match_records_off = 0;
  EXPECT_EQ(ws.LoadMatchRecord(1, 0, nullptr), 0) << "photo 1 has no match file";
  // Slots outside 0 to 2 load nothing: -1 below the range and 3 one past the three photos.
  EXPECT_EQ(ws.LoadMatchRecord(-1, 0, nullptr), 0);
  EXPECT_EQ(ws.LoadMatchRecord(3, 0, nullptr), 0);
  EXPECT_EQ(ws.loaded_match_records, 0);
}

TEST_F(MatchRecordTest, AMatchFileOfAnotherFeatureSetIsDeletedAndLoadsNothing) {
  AddPhotos(3);
  WritePair(0, 2, 16);
  ASSERT_EQ(ws.LoadMatchRecord(2, 0, nullptr), 1);  // stores the feature count
  // One more feature than the record was written against makes the stored file disagree with the
  // photo.
  ws.image_list[2]->ResizeFeatureData(kFeatures + 1, 5);
  // Stdout is captured only to keep the mismatch message out of the test output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(ws.LoadMatchRecord(2, 0, nullptr), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(access((MatchPath(2) + ".mat").c_str(), F_OK), -1);
}

TEST_F(MatchRecordTest, ConcurrentLoadsOfDifferentPhotosFillEveryPairOnce) {
  const int n = 8;
  AddPhotos(n);
  for (int j = 1; j < n; ++j)
    for (int i = 0; i < j; ++i) WritePair(i, j, 15 + i + j);
  // With every partner marked 0, each pair is taken only by the load of its larger slot. So the
  // four threads, thread w loading slots w and w + 4, never load a pair twice, and the counter
  // ends at 8 * 7 / 2 = 28.
  std::vector<int> mask(n, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int slot = w; slot < n; slot += 4) ws.LoadMatchRecord(slot, 1, mask.data());
    });
  }
  for (std::thread& t : threads) t.join();
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      ASSERT_NE(ws.GetMatcher(i, j), nullptr) << i << " " << j;
      // NF 15 + i + j tells pairs apart, e.g. (2, 5) must hold 22.
      EXPECT_EQ(ws.GetMatcher(i, j)->NF, 15 + i + j);
    }
  }
  EXPECT_EQ(ws.loaded_match_records, n * (n - 1) / 2);
}

TEST_F(MatchRecordTest, DiscardFreesWeakOrPreemptedPairsOnceAndDisarms) {
  AddPhotos(4);
  // Installs a matcher for (i, j) if none exists and sets its inlier count NF and the count NP
  // that low-preemption discarding compares.
  auto set = [&](int i, int j, int nf, int np) {
    TwoViewMatcher*& m = ws.pair_matrix.at(i, j);
    if (!m) m = new TwoViewMatcher(*ws.image_list[i], *ws.image_list[j]);
    m->NF = nf;
    m->NP = static_cast<short>(np);
  };
  set(0, 1, 2, 0);
  set(0, 2, 10, 10);
  set(1, 3, 40, 1);
  set(2, 3, 15, 9);

  testing::internal::CaptureStdout();
  // Neither mode is armed, so the call prints nothing and frees nothing.
  ws.DiscardFeatureMatches();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(ws.GetMatcher(0, 2), nullptr);

  ws.discard_weak_pairs = 1;
  ws.discard_low_pairs = 1;
  testing::internal::CaptureStdout();
  // Weak mode frees (0, 2) with NF 10 but keeps (2, 3) with NF 15 and (1, 3) with NF 40; low mode
  // frees nothing at the minimum then in force, hence 1+0.
  ws.DiscardFeatureMatches();
  {
    // Armed low-preemption discarding first recomputes the counts and says so.
    const std::string log = testing::internal::GetCapturedStdout();
    const std::string tail = "1+0 (0MB) matching records are discarded\r\n";
    // Only the tail is compared, because other lines come before it.
    EXPECT_EQ(log.substr(log.size() - std::min(log.size(), tail.size())), tail) << log;
  }
  EXPECT_EQ(ws.GetMatcher(0, 2), nullptr);
  EXPECT_NE(ws.GetMatcher(0, 1), nullptr) << "the placeholder pair stays";
  EXPECT_NE(ws.GetMatcher(1, 3), nullptr) << "weak-pair mode looks at NF only";
  // Each call disarms both modes, so an armed discard runs once.
  EXPECT_EQ(ws.discard_weak_pairs, 0);
  EXPECT_EQ(ws.discard_low_pairs, 0);

  ws.discard_low_pairs = 1;
  // With a minimum of 4, (1, 3) with NP 1 falls below it and is freed while (2, 3) with NP 9
  // stays: 0+1.
  ws.param_preemptive_min = 4;
  testing::internal::CaptureStdout();
  ws.DiscardFeatureMatches();
  {
    // Armed low-preemption discarding first recomputes the counts and says so.
    const std::string log = testing::internal::GetCapturedStdout();
    const std::string tail = "0+1 (0MB) matching records are discarded\r\n";
    EXPECT_EQ(log.substr(log.size() - std::min(log.size(), tail.size())), tail) << log;
  }
  EXPECT_EQ(ws.GetMatcher(1, 3), nullptr);
  EXPECT_NE(ws.GetMatcher(2, 3), nullptr);
}

TEST_F(MatchRecordTest, DiscardEstimateCountsAllThreeArraysOfAReleasedPair) {
  AddPhotos(3);
  TwoViewMatcher*& m = ws.pair_matrix.at(1, 2);
  m = new TwoViewMatcher(*ws.image_list[1], *ws.image_list[2]);
  m->NF = 3;
  // 800000 + 800000 + 1200000 + 304 bytes: 2 MB, but 1 MB when any array
  // is left out of the estimate.
  m->putative_matches.resize(100000, 2);
  m->inlier_matches.resize(100000, 2);
  m->points3d.resize(3, 50000);
  // Weak mode alone frees this NF 3 pair and reports its arrays in whole megabytes.
  ws.discard_weak_pairs = 1;
  testing::internal::CaptureStdout();
  ws.DiscardFeatureMatches();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "1+0 (2MB) matching records are discarded\r\n");
  EXPECT_EQ(ws.GetMatcher(1, 2), nullptr);
}

TEST_F(MatchRecordTest, PairCounts) {
  testing::internal::CaptureStdout();
  // An empty workspace prints both counts as 0 and has no crossing pairs.
  ws.PrintPairMatchInfo();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "0 pairs have two-view models\r\n0 pairs have fundamental matrices\r\n");
  EXPECT_EQ(ws.GetCrossMatchNum(0), 0);

  AddPhotos(5);
  struct Pair {
    int i, j, nf, ne, nm;
  } pairs[] = {{0, 2, 20, 10, 0}, {1, 3, 0, 0, 50}, {2, 4, 30, 0, 60}, {0, 1, 0, 0, 0}, {3, 4, 0, 0, 0}};
  for (const Pair& p : pairs) {
    TwoViewMatcher*& m = ws.pair_matrix.at(p.i, p.j);
    if (!m) m = new TwoViewMatcher(*ws.image_list[p.i], *ws.image_list[p.j]);
    m->NF = p.nf;
    m->NE = p.ne;
    m->NM = p.nm;
  }
  testing::internal::CaptureStdout();
  ws.PrintPairMatchInfo();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "1 pairs have two-view models\r\n2 pairs have fundamental matrices\r\n");
  // Pairs i < c <= j with a record.
  EXPECT_EQ(ws.GetCrossMatchNum(2), 2);
  // For c = 3, (1, 3) and (2, 4) cross, while (3, 4) fails 3 < 3. For c = 4 only (2, 4) counts:
  // (3, 4) crosses but holds no matches, so it is no record.
  EXPECT_EQ(ws.GetCrossMatchNum(3), 2);
  EXPECT_EQ(ws.GetCrossMatchNum(4), 1);
  EXPECT_EQ(ws.GetCrossMatchNum(5), 0);
}

}  // namespace
