/*
 * Exercises how NViewMatcher picks the photo pairs that still need matching, and how its
 * detection, matching and verification steps behave when stopped. A fixture adds small photos with
 * feature files while match records are off and creates pair matchers directly in pair_matrix
 * through Pair. It runs GetMissingMatchList through List, which keeps the captured stdout in log
 * for the message checks. Other tests swap FeatureDetectHook::ExtractSIFT and GlobalConfig
 * settings, restoring them afterwards, and set GlobalTasks::__TerminateFlag as a user break,
 * clearing it after the call. The last test renders synthetic photos and matches them twice; the
 * second run finds the first run's records.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/PhotoFolder.h"
#include "foundation/tests/support/TextFiles.h"
#include "foundation/BasicImage.h"
#include "foundation/FeatureDetectHook.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewMatcher.h"
#include "matching/tests/BindingFixture.h"
#include "matching/tests/PoolLog.h"
#include "modelio/BatchSfm.h"

using korv_test::PhotoFolder;

namespace {

using korv_test::NumberBefore;

typedef std::vector<std::pair<int, int>> PairList;

// A workspace of small photos with feature files, named as the test asks;
// adding them reads no match record.
class MissingMatchTest : public ::testing::Test {
 protected:
  // The working directory is saved so TearDown can return to it whatever the code under test
  // changed.
  void SetUp() override { ASSERT_NE(getcwd(start_, sizeof(start_)), nullptr); }
  void TearDown() override {
    if (chdir(start_) != 0) ADD_FAILURE() << "cannot return to " << start_;
  }

  void AddPhotos(const std::vector<std::string>& titles, int features = 20) {
    ws.match_records_off = 1;
    for (const std::string& title : titles) {
      const std::string jpg = photos.MakePhoto(title, features);
      const std::string sift = jpg.substr(0, jpg.size() - 3) + "sift";
      ws.AddNewImage(jpg.c_str(), sift.c_str(), 1);
    }
    ws.match_records_off = 0;
  }
  int Slot(const std::string& title) { return ws.FindImageByTitle(title.c_str()); }
  // Returns the existing matcher or installs one, so repeated calls on a pair reuse one object.
  TwoViewMatcher* Pair(int i, int j) {
    TwoViewMatcher*& pair = ws.pair_matrix.at(i, j);
    if (pair == nullptr) pair = new TwoViewMatcher(*ws.image_list[i], *ws.image_list[j]);
    return pair;
  }

  // Captures what the list build prints into log and zips the two parallel slot vectors into pairs
  // in their listed order.
  PairList List(int mode) {
    std::vector<int> first, second;
    testing::internal::CaptureStdout();
    ws.GetMissingMatchList(first, second, mode);
    log = testing::internal::GetCapturedStdout();
    PairList pairs;
    for (size_t k = 0; k < first.size(); ++k) pairs.push_back({first[k], second[k]});
    return pairs;
  }
  PairList ByTitle(const std::vector<std::pair<std::string, std::string>>& titles) {
    PairList pairs;
    for (const auto& t : titles) pairs.push_back({Slot(t.first), Slot(t.second)});
    return pairs;
  }

  PhotoFolder photos;
  NViewMatcher ws;
  std::string log;
  char start_[4096];
};

TEST_F(MissingMatchTest, RegularListWalksColumnsAndLeavesOutMatchedAndUnrealPhotos) {
  EXPECT_TRUE(List(0).empty());
  EXPECT_NE(log.find("0 pairs to compute match\r\n"), std::string::npos) << log;

  AddPhotos({"a", "b", "c", "d"});
  // A photo whose title starts with '*' is virtual and appears in no listed pair.
  ws.AddNullImage("*virtual", 1000);
  ASSERT_EQ(ws.image_list.back()->title[0], '*');
  Pair(0, 2)->NM = 30;  // putative matches only: still "matched"
  Pair(1, 3)->NF = -1;  // failed verification: matched
  Pair(0, 3);           // a record without matches is still missing
  // Mode 0 walks column j from 1 up and rows i < j: (0, 2) and (1, 3) are left out as matched, the
  // virtual slot 4 is left out, and the empty (0, 3) stays listed.
  EXPECT_EQ(List(0), (PairList{{0, 1}, {1, 2}, {0, 3}, {2, 3}}));
  EXPECT_NE(log.find("4 pairs to compute match\r\n"), std::string::npos) << log;
  // Other modes list every pair of real photos.
  EXPECT_EQ(List(1), (PairList{{0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}}));
}

TEST_F(MissingMatchTest, GpsFilterDropsFarPairsOnlyWhenAllCoordinatesAreKnown) {
  AddPhotos({"a", "b", "c"});
  auto place = [&](int slot, double lat, double lon) {
    ws.image_list[slot]->latitude = lat;
    ws.image_list[slot]->longitude = lon;
  };
  // b is 0.01 degrees (about 1.1 km) north of a; c has longitude 0.
  place(0, 45.0, 7.0);
  place(1, 45.01, 7.0);
  place(2, 45.5, 0.0);
  struct Case {
    double threshold;
    PairList pairs;
    int filtered;
  };
  // At 1000 the 1.1 km pair (0, 1) goes, and at 2000 it stays. The pairs with c stay at every
  // threshold, so its longitude of 0 counts as no known position.
  const Case cases[] = {
      {0, {{0, 1}, {0, 2}, {1, 2}}, 0},
      // Below 0 is no filter either: the settings file keeps such a value.
      {-50, {{0, 1}, {0, 2}, {1, 2}}, 0},
      {2000, {{0, 1}, {0, 2}, {1, 2}}, 0},
      {1000, {{0, 2}, {1, 2}}, 1},
  };
  for (const Case& c : cases) {
    ws.param_pair_gps_threshold = c.threshold;
    EXPECT_EQ(List(0), c.pairs) << c.threshold;
    EXPECT_EQ(log.find("were filtered by GPS location") != std::string::npos, c.filtered != 0) << log;
    if (c.filtered) {
      EXPECT_NE(log.find("1 were filtered by GPS location\r\n"), std::string::npos) << log;
    }
  }
}

TEST_F(MissingMatchTest, BlockBoundaryKeepsOnlyPairsAcrossIt) {
  AddPhotos({"a", "b", "c", "d"});
  // Only pairs with i < 2 <= j are listed: photos a and b against c and d.
  ws.block_boundary = 2;
  EXPECT_EQ(List(0), (PairList{{0, 2}, {1, 2}, {0, 3}, {1, 3}}));
}

TEST_F(MissingMatchTest, UpdateModeListsVerifiedPairsWhereAPhotoHasManyFeatures) {
  AddPhotos({"small1", "small2"});
  AddPhotos({"big"}, 4100);
  const int big = Slot("big");
  ASSERT_EQ(big, 2);
  Pair(0, 1)->NF = 100;   // no photo above 4096 features
  Pair(0, big)->NF = 15;  // exactly the minimum
  Pair(1, big)->NF = 14;  // too few inliers
  ws.param_pair_inlier_num_min = 15;
  // Mode 2 lists verified pairs with at least param_pair_inlier_num_min inliers that include a
  // photo of more than 4096 features; only (0, big) qualifies.
  EXPECT_EQ(List(2), (PairList{{0, big}}));
}

TEST_F(MissingMatchTest, SequenceModeTakesNeighboursByTitleAndServesOneBuild) {
  // Added out of name order: ranks follow the titles, not the slots.
  AddPhotos({"05", "01", "10", "02", "07", "03", "09", "04", "08", "06"});
  // Expected pairs by title: each title 02 to 10 with up to range titles before it, 17 pairs for
  // range 2.
  auto neighbours = [&](int range) {
    std::vector<std::pair<std::string, std::string>> titles;
    auto name = [](int k) { return std::string(k < 10 ? "0" : "") + std::to_string(k); };
    for (int b = 2; b <= 10; ++b) {
      for (int a = std::max(1, b - range); a < b; ++a) titles.push_back({name(a), name(b)});
    }
    return titles;
  };
  // Puts each pair smaller slot first and sorts, since the sequence list follows ranks rather than
  // slots.
  auto sorted = [](PairList pairs) {
    for (auto& p : pairs) {
      if (p.first > p.second) std::swap(p.first, p.second);
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  };
  ws.match_range_a = 2;
  ws.match_range_b = 0;
  // match_range_a 2 asks for neighbours within two ranks and match_range_b 0 for no step pairs;
  // the build sets match_range_a back to 0.
  EXPECT_EQ(sorted(List(0)), sorted(ByTitle(neighbours(2))));
  EXPECT_NE(log.find("Match image sequence within range 2 (0)\r\n"), std::string::npos) << log;
  EXPECT_EQ(ws.match_range_a, 0);
  // The ten photos give 10 * 9 / 2 = 45 pairs in the following regular build.
  EXPECT_EQ(List(0).size(), 45u) << "the next build is a regular one";

  // Step 5: also the photos whose ranks (0 to 9) are both multiples of 5:
  // ranks 0 and 5, titles 01 and 06.
  ws.match_range_a = 2;
  ws.match_range_b = 5;
  auto titles = neighbours(2);
  titles.push_back({"01", "06"});
  EXPECT_EQ(sorted(List(0)), sorted(ByTitle(titles)));
  EXPECT_NE(log.find("within range 2 (5)\r\n"), std::string::npos) << log;
}

TEST_F(MissingMatchTest, PreemptionStartsWithMoreRealPhotosThanTheSwitch) {
  AddPhotos({"a", "b", "c"});
  ws.use_preemptive_matching = 1;
  GlobalConfig::param_siftmatch_sub = 100;
  // With three real photos, a switch of 3 is not exceeded, so there is no preemption; a switch of
  // 2 is, and the preempted build prints its count followed by a comma.
  for (int limit : {3, 2}) {
    ws.param_preemptive_switch = limit;
    List(0);
    const bool preempted = log.find("pairs to compute match, ") != std::string::npos;
    EXPECT_EQ(preempted, limit == 2) << log;
  }
}

TEST_F(MissingMatchTest, PairListFileNamesPairsRelativeToItsFolder) {
  AddPhotos({"a", "b", "c"});
  const int a = Slot("a"), b = Slot("b"), c = Slot("c");
  Pair(a, c)->NF = 40;
  std::filesystem::create_directories(photos.Path("lists"));
  const std::string list = photos.Path("lists/pairs.txt");
  FILE* file = fopen(list.c_str(), "w");
  ASSERT_NE(file, nullptr);
  // Later photo first, the same pair reversed, an already matched pair,
  // unknown photos (a name relative to the wrong folder among them), a photo
  // with itself, a pair split over two lines and a name left alone.
  fputs("../c.jpg ../b.jpg\n../b.jpg ../c.jpg ../a.jpg ../c.jpg\n../a.jpg none.jpg\nb.jpg c.jpg\n"
        "../a.jpg ../a.jpg ../a.jpg\n../b.jpg\n../c.jpg\n",
        file);
  fclose(file);
  std::vector<int> first, second;
  testing::internal::CaptureStdout();
  // Names resolve from the list's folder and are paired two at a time across lines; each kept pair
  // is stored smaller slot first, in file order. So ../c.jpg ../b.jpg gives (b, c), and its
  // reverse is a duplicate. (a, c) is skipped as already matched; none.jpg and the bare b.jpg
  // c.jpg are unknown. The third ../a.jpg pairs with ../b.jpg on the next line to give (a, b).
  EXPECT_EQ(ws.LoadMatchList(list.c_str(), first, second), 2);
  log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, (std::vector<int>{b, a}));
  EXPECT_EQ(second, (std::vector<int>{c, b}));
  EXPECT_NE(log.find("Loading specified match list\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WARNING: " + list + " ends with the name ../c.jpg alone; it forms no pair\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("# duplicates removed:\t1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("1 pairs are skipped\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("2 pairs to compute match\r\n"), std::string::npos) << log;
  // The warning names the list's folder fully resolved, so the expected text resolves it with
  // realpath too.
  char lists[4096];
  ASSERT_NE(realpath(photos.Path("lists").c_str(), lists), nullptr);
  EXPECT_NE(log.find("WARNING: 2 pairs ignored: they name photos that are not loaded (first: none.jpg; relative names "
                     "count from " + std::string(lists) + ")\r\n"),
            std::string::npos)
      << log;

  first.clear();
  second.clear();
  testing::internal::CaptureStdout();
  // A list that cannot be opened gives 0 pairs and reports the system error text.
  EXPECT_EQ(ws.LoadMatchList(photos.Path("lists/missing.txt").c_str(), first, second), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: Unable to read the pair list " + photos.Path("lists/missing.txt") + " (No such file or directory)\r\n");
  EXPECT_TRUE(first.empty());
}

// Titles of the photos the detector was given, with the size of their grey
// image; the third detection can ask for a user break.
std::vector<std::string> g_detected;
// Three features on a row, each with its own descriptor.
int ThreeFeatures(FeatureData& features) {
  // Three features along y 10.5 at x 10.5, 11.5 and 12.5; filling descriptor i with byte i keeps
  // the three descriptors distinct.
  features.ResizeFeatureData(3, 5);
  for (int i = 0; i < 3; ++i) {
    float* row = (*features.locations)[i];
    row[0] = 10.5f + i;
    row[1] = 10.5f;
    row[2] = 0;
    row[3] = 2;
    row[4] = 0;
    memset((*features.descriptors)[i], i, 128);
  }
  return 1;
}

int g_break_at = 0;
// Records the stem of the photo path and the grey image size of each call; the break flag is set
// when the call count reaches g_break_at, so 0 never sets it.
int TitledFeatures(Points<unsigned char>& grey, FeatureData& features, const char* photo_path) {
  const std::string name = photo_path ? std::filesystem::path(photo_path).stem().string() : "?";
  g_detected.push_back(name + " " + std::to_string(grey.width) + "x" + std::to_string(grey.height));
  if (static_cast<int>(g_detected.size()) == g_break_at) GlobalTasks::__TerminateFlag = 1;
  return ThreeFeatures(features);
}

// The next photo is read while one is detected: every photo is still
// detected once, in order, on its own pixels, and none keeps its pixels,
// also the one read ahead when a user break ends the step before it.
TEST_F(MissingMatchTest, PhotosReadAheadAreDetectedInOrderAndKeepNoPixels) {
  // The hook and the setting are global, so both are saved here and restored after the loop.
  int (*saved)(Points<unsigned char>&, FeatureData&, const char*) = FeatureDetectHook::ExtractSIFT;
  FeatureDetectHook::ExtractSIFT = TitledFeatures;
  const int saved_gpu = GlobalConfig::param_use_brinvex;
  GlobalConfig::param_use_brinvex = 0;
  for (int break_at : {0, 2}) {
    SCOPED_TRACE(break_at);
    NViewMatcher set;
    set.match_records_off = 1;
    for (const char* title : {"p1", "p2", "p3", "p4"}) {
      const std::string jpg = photos.MakePhoto(title, 5);
      const std::string sift = jpg.substr(0, jpg.size() - 3) + "sift";
      // Deleting the feature file leaves each photo to be detected.
      ASSERT_EQ(unlink(sift.c_str()), 0);
      set.AddNewImage(jpg.c_str(), sift.c_str(), 1);
    }
    set.match_records_off = 0;
    g_detected.clear();
    g_break_at = break_at;
    testing::internal::CaptureStdout();
    const int done = set.ComputeMissingFeature();
    log = testing::internal::GetCapturedStdout();
    GlobalTasks::__TerminateFlag = 0;
    const std::vector<std::string> all = {"p1 64x48", "p2 64x48", "p3 64x48", "p4 64x48"};
    // A break at the second detection stops after p1 and p2, so the step reports 2 done; with no
    // break all four are.
    const std::vector<std::string> expected(all.begin(), all.begin() + (break_at ? break_at : 4));
    EXPECT_EQ(g_detected, expected) << log;
    EXPECT_EQ(done, static_cast<int>(expected.size()));
    // No photo keeps pixels, p3 included when it was read ahead and never detected.
    for (int k = 0; k < set.image_count(); ++k)
      EXPECT_EQ(set.image_list[k]->pixels, nullptr) << set.image_list[k]->title;
  }
  GlobalConfig::param_use_brinvex = saved_gpu;
  FeatureDetectHook::ExtractSIFT = saved;
}

TEST_F(MissingMatchTest, UserBreakBeforeMatchingMatchesNoPair) {
  AddPhotos({"a", "b", "c"});
  ws.multi_threaded_match = 0;
  // The break is set before the call, so no pair may be matched and the call returns 0.
  GlobalTasks::__TerminateFlag = 1;
  testing::internal::CaptureStdout();
  const int matched = ws.ComputeMissingP(nullptr, 0);
  log = testing::internal::GetCapturedStdout();
  GlobalTasks::__TerminateFlag = 0;
  EXPECT_EQ(matched, 0);
  EXPECT_NE(log.find("User Break: the matching is not started\r\n"), std::string::npos) << log;
  for (int j = 1; j < 3; ++j) {
    for (int i = 0; i < j; ++i) {
      const TwoViewMatcher* pair = ws.GetMatcher(i, j);
      // A pair may exist but must hold neither putative nor inlier matches.
      EXPECT_TRUE(pair == nullptr || (pair->NM == 0 && pair->NF == 0)) << i << " " << j;
    }
  }
}

// The library matcher of worker 0 holds GPU memory; a pooled run gives it
// back at its end, as a serial one does.
TEST_F(MissingMatchTest, PooledMatchingReleasesTheLibraryMatcherAtTheEnd) {
  snprintf(GlobalUtil::szWorkPath, GlobalUtil::kPathMax, "%s", KORV_BIN_DIR);
  ResetBinding();
  AddPhotos({"a", "b", "c"});
  ws.multi_threaded_match = 1;
  const int saved_threads = GlobalConfig::param_cpu_siftmatch_num_thread;
  GlobalConfig::param_cpu_siftmatch_num_thread = 2;
  // The matcher as worker 0 leaves it after its first pair.
  unsigned char one[128] = {255, 255, 255, 255};
  int out[1][2];
  GlobalUtil::MatchSIFTonGPU(1, 1, one, one, out, 0.7f, 0.8f);
  ASSERT_NE(g_brinvex.matcher, nullptr);
  testing::internal::CaptureStdout();
  // Three photos give 3 pairs, all matched by the pool of 2 threads.
  EXPECT_EQ(ws.ComputeMissingP(nullptr, 0), 3);
  log = testing::internal::GetCapturedStdout();
  GlobalConfig::param_cpu_siftmatch_num_thread = saved_threads;
  EXPECT_EQ(g_brinvex.matcher, nullptr) << log;
  ResetBinding();
}

// The outside sift as the user break leaves it for the third photo: it was
// ended, so detection failed with code 6 while the break is set; the other
// photos get features.
int SiftStoppedAtTheThirdPhoto(Points<unsigned char>&, FeatureData& features, const char*) {
  // The counter is static, so it counts calls across the whole test; only the first case detects,
  // and its third call, photo p2, is the one stopped.
  static int calls = 0;
  if (++calls % 3 == 0) {
    GlobalTasks::__TerminateFlag = 1;
    GlobalConfig::param_cpu_sift_error_code = 6;
    features.changed = 1;
    return 0;
  }
  return ThreeFeatures(features);
}

// A stop during detection or matching: the timing blocks count what was
// done, the stopped photo's line says what stopped, and no pair is listed
// or counted that is not matched.
TEST_F(MissingMatchTest, AStopCountsWhatWasDoneAndListsNoPairItWillNotMatch) {
  const int saved_threads = GlobalConfig::param_cpu_siftmatch_num_thread;
  const int saved_gpu = GlobalConfig::param_use_brinvexmatch;
  const int saved_detector = GlobalConfig::param_use_brinvex;
  const int saved_sub = GlobalConfig::param_siftmatch_sub;
  GlobalConfig::param_siftmatch_sub = 100;
  int (*saved_hook)(Points<unsigned char>&, FeatureData&, const char*) = FeatureDetectHook::ExtractSIFT;
  GlobalConfig::param_cpu_siftmatch_num_thread = 2;
  GlobalConfig::param_use_brinvexmatch = 0;
  GlobalConfig::param_use_brinvex = 0;
  FeatureDetectHook::ExtractSIFT = SiftStoppedAtTheThirdPhoto;
  struct Case {
    const char* name;
    bool detect;            // the photos have no feature files
    int multi_threaded;     // the workspace's matching pool switch
    const char* press_at;   // the break is set when a line holds this
    bool preemptive;        // pairs are filtered on their leading features first
    std::vector<std::string> logged;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"the outside sift of the third photo",
       true,
       1,
       nullptr,
       false,
       {"#\r\n2 Feature Detection finished, ", "SIFT: 0002, 64x48, \tUser Break: sift was stopped; the photo keeps no features\r\n",
        "User Break: feature detection is not finished\r\n", "User Break: the matching is not started\r\n"},
       {"ERROR6", "pairs to compute match", "Image Match finished", "Verification finished", "FAQ at"}},
      {"matching on workers", false, 1, " matches, ", false, {"User Break: matching is not finished\r\n"},
       {"Verification finished"}},
      {"matching on the task thread", false, 0, " matches, ", false, {"User Break: matching is not finished\r\n"},
       {"Verification finished"}},
      {"the preemptive filter", false, 1, "Filtering pairs", true, {"User Break: the matching is not started\r\n"},
       {"pairs to compute match, ", "Image Match finished", " matches, "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhotoFolder folder;
    NViewMatcher set;
    set.multi_threaded_match = c.multi_threaded;
    set.use_preemptive_matching = c.preemptive;
    // A switch of 0 lets preemption start with any number of photos, so the preemptive case
    // filters first.
    set.param_preemptive_switch = 0;
    set.match_records_off = 1;
    // 12 photos give 12 * 11 / 2 = 66 pairs, the bound a stopped run must stay below.
    const int kPhotos = 12;
    for (int k = 0; k < kPhotos; ++k) {
      const std::string jpg = folder.MakePhoto("p" + std::to_string(k), 20);
      const std::string sift = jpg.substr(0, jpg.size() - 3) + "sift";
      if (c.detect) {
        ASSERT_EQ(unlink(sift.c_str()), 0);
      }
      set.AddNewImage(jpg.c_str(), sift.c_str(), 1);
    }
    set.match_records_off = 0;
    pool_test::PoolLog view;
    if (c.press_at) {
      const std::string press_at = c.press_at;
      // Sets the break as soon as a printed line holds the marker, e.g. the first ' matches, '
      // line of a matched pair.
      view.Watch([press_at](const std::string& text) {
        if (text.find(press_at) != std::string::npos) GlobalTasks::__TerminateFlag = 1;
      });
    }
    const int done = set.ComputeMissingMatch(nullptr, 0);
    // The watcher is removed before the flag is cleared, so no later line sets the break again.
    view.Watch(nullptr);
    GlobalTasks::__TerminateFlag = 0;
    const std::string said = view.Text();
    for (const std::string& text : c.logged) EXPECT_NE(said.find(text), std::string::npos) << text << "\n" << said;
    for (const std::string& text : c.absent) EXPECT_EQ(said.find(text), std::string::npos) << text << "\n" << said;
    int matched = 0;
    for (int j = 1; j < kPhotos; ++j)
      for (int i = 0; i < j; ++i) {
        const TwoViewMatcher* pair = set.GetMatcher(i, j);
        // A pair counts as matched when it holds putative or inlier matches.
        matched += pair != nullptr && (pair->NM != 0 || pair->NF != 0);
      }
    // A stop in detection or in the preemptive filter comes before any pair is matched.
    if (c.detect || c.preemptive) {
      EXPECT_EQ(matched, 0) << said;
      EXPECT_EQ(done, 0);
      if (c.detect) {
        EXPECT_EQ(set.image_list[2]->count, 0);
        EXPECT_EQ(GlobalConfig::param_cpu_sift_error_code, 0) << "reported at the end of detection";
      }
      continue;
    }
    // Every pair matched printed its line; those are the pairs counted.
    EXPECT_GT(matched, 0) << said;
    EXPECT_LT(matched, kPhotos * (kPhotos - 1) / 2) << said;
    // Each matched pair printed exactly one ' matches, ' line, and the finished line carries the
    // same count.
    EXPECT_EQ(view.Count(" matches, "), matched) << said;
    EXPECT_EQ(NumberBefore(said, " Image Match finished"), matched) << said;
    EXPECT_EQ(done, matched);
  }
  FeatureDetectHook::ExtractSIFT = saved_hook;
  GlobalConfig::param_siftmatch_sub = saved_sub;
  GlobalConfig::param_use_brinvex = saved_detector;
  GlobalConfig::param_use_brinvexmatch = saved_gpu;
  GlobalConfig::param_cpu_siftmatch_num_thread = saved_threads;
}

TEST_F(MissingMatchTest, VerificationTakesUnverifiedPairsWithEnoughPutativeMatches) {
  AddPhotos({"a", "b", "c", "d"});
  ws.multi_threaded_match = 0;
  const int saved_async = GlobalConfig::param_asynchronous_write;
  GlobalConfig::param_asynchronous_write = 0;
  TwoViewMatcher* many = Pair(0, 1);
  many->NM = 30;
  // Focal lengths of 500 must be back at 0 after the call, which shows this pair was verified.
  many->F1 = many->F2 = 500;
  TwoViewMatcher* few = Pair(0, 2);
  few->NM = 24;
  few->putative_matches.resize(24, 2);
  TwoViewMatcher* verified = Pair(1, 2);
  verified->NM = 40;
  verified->NF = 35;
  verified->putative_matches.resize(40, 2);
  testing::internal::CaptureStdout();
  // Only (0, 1), with 30 putative matches, is verified. (0, 2), with 24, is too few and gives back
  // its putative matches. (1, 2) already has NF 35 and is left as it is.
  EXPECT_EQ(ws.ComputeMissingFE(), 1);
  log = testing::internal::GetCapturedStdout();
  GlobalConfig::param_asynchronous_write = saved_async;
  EXPECT_EQ(many->F1, 0) << "focal lengths are taken from the photos again";
  EXPECT_EQ(few->putative_matches.width, 0) << "a pair that will not be verified gives its matches back";
  EXPECT_EQ(verified->putative_matches.width, 40);
  EXPECT_EQ(verified->NF, 35);
}

// Pairs left by a stop are not counted as verified, on workers or not.
TEST_F(MissingMatchTest, AStoppedVerificationCountsOnlyThePairsVerified) {
  AddPhotos({"a", "b", "c", "d"});
  const int saved_cores = GlobalConfig::param_compute_core_num;
  GlobalConfig::param_compute_core_num = 2;
  // The same six pairs serve the serial and the pooled run, reset to 30 putative and 0 inlier
  // matches each time.
  for (int multi_threaded : {0, 1}) {
    SCOPED_TRACE(multi_threaded);
    ws.multi_threaded_match = multi_threaded;
    for (int j = 1; j < 4; ++j)
      for (int i = 0; i < j; ++i) {
        Pair(i, j)->NM = 30;
        Pair(i, j)->NF = 0;
      }
    // The break is set before verification starts, so no pair may be counted or given inliers.
    GlobalTasks::__TerminateFlag = 1;
    testing::internal::CaptureStdout();
    const int verified = ws.ComputeMissingFE();
    log = testing::internal::GetCapturedStdout();
    GlobalTasks::__TerminateFlag = 0;
    EXPECT_EQ(verified, 0) << log;
    for (int j = 1; j < 4; ++j)
      for (int i = 0; i < j; ++i) EXPECT_EQ(Pair(i, j)->NF, 0) << i << " " << j;
  }
  GlobalConfig::param_compute_core_num = saved_cores;
}

// Renders a few synthetic photos into a fresh folder; empty when the
// generator is missing or fails.
std::string RenderPhotos(const std::string& folder, int count) {
  // Runs the renderer from the build's binary folder with quoted paths and its output dropped;
  // only exit status 0 counts as success.
  const std::string synth = std::string(KORV_BIN_DIR) + "synth";
  const std::string command = "'" + synth + "' --out '" + folder + "' --count " + std::to_string(count) +
                              " --size 256x192 --path arc --arc 40 --threads 2 > /dev/null";
  return system(command.c_str()) == 0 ? folder : std::string();
}

TEST(MissingMatchRun, EveryPairOfASyntheticSetGetsItsMatchRecordOnce) {
  snprintf(GlobalUtil::szWorkPath, GlobalUtil::kPathMax, "%s", KORV_BIN_DIR);
  PhotoFolder temp;
  const std::string folder = RenderPhotos(temp.Path("set"), 4);
  ASSERT_FALSE(folder.empty());
  std::vector<std::string> paths;
  // The rendered photos are expected as synth_0000 upward; one digit suffices for four.
  for (int k = 0; k < 4; ++k) paths.push_back(folder + "/synth_000" + std::to_string(k) + ".jpg");

  testing::internal::CaptureStdout();
  const int matched = MatchPhotoSet(paths);
  std::string log = testing::internal::GetCapturedStdout();
  // Four photos give 4 * 3 / 2 = 6 pairs, each matched once.
  EXPECT_EQ(matched, 6) << log;
  EXPECT_NE(log.find("4 Feature Detection finished"), std::string::npos) << log;
  EXPECT_NE(log.find("6 pairs to compute match\r\n"), std::string::npos) << log;
  for (int i = 0; i < 4; ++i) {
    EXPECT_GT(GlobalUtil::GetFileExistence((folder + "/synth_000" + std::to_string(i) + ".sift").c_str()), 0);
    // Match files are named by the photo path without its extension.
    MatchFile file((folder + "/synth_000" + std::to_string(i)).c_str(), 0);
    // Each photo's match file must name all three others, so each pair is stored under both of its
    // photos.
    for (int j = 0; j < 4; ++j) {
      if (j == i) continue;
      const std::string other = folder + "/synth_000" + std::to_string(j);
      EXPECT_NE(file.HaveMatchRecord(other.c_str()), 0) << i << " has no record of " << j;
    }
  }

  // A second run finds the features and matches of the first.
  NViewMatcher ws;
  testing::internal::CaptureStdout();
  // A fresh workspace adds the same photos; the existing feature files and records leave nothing
  // to detect or match, yet every pair comes back with matches.
  ws.AddMultiplePhoto(paths, 0);
  const int again = ws.ComputeMissingMatch(nullptr, 0);
  log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(again, 0) << log;
  EXPECT_EQ(log.find("Feature Detection finished"), std::string::npos) << log;
  EXPECT_NE(log.find("0 pairs to compute match\r\n"), std::string::npos) << log;
  for (int j = 1; j < 4; ++j) {
    for (int i = 0; i < j; ++i) {
      const TwoViewMatcher* pair = ws.GetMatcher(i, j);
      ASSERT_NE(pair, nullptr) << i << " " << j;
      EXPECT_TRUE(pair->NM > 0 || pair->NF != 0) << i << " " << j;
    }
  }
}

}  // namespace
