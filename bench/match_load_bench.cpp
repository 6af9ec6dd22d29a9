// The record pass of the model reader over a workspace of more than 1000
// photo slots: one photo at a time against the photo workers of
// `mlt`. The photos are small synthetic ones matched as a sequence, their
// match files written directly; the two roads alternate round by round on
// the same files (warm in the page cache), and each pass is timed from the
// reader's own "Loading matching records ..." to its "done in".
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/BitmapRGBI.h"
#include "foundation/FeaturePoints.h"
#include "foundation/GlobalTasks.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewGeometry.h"

namespace {

const int kPhotos = 1100;   // above the threshold of 1000 slots
const int kRange = 8;       // each photo matched with its next eight
const int kFeatures = 500;  // per photo
const int kPutative = 300;  // per pair
const int kInliers = 150;   // per pair
const int kRounds = 9;      // of each road, alternating

double Seconds(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return now.tv_sec + now.tv_nsec * 1e-9;
}

// Wall and process CPU seconds of one record pass.
struct Pass {
  double wall = 0, cpu = 0;
};

// Keeps the log quiet and clocks the record pass from the reader's own
// messages (the pixel pass before it also ends in "done in ").
class PassClock : public LogViewHook {
 public:
  PassClock() { GlobalTasks::__LogView.store(this); }
  ~PassClock() override { GlobalTasks::__LogView.store(nullptr); }
  void Append(const char* text) override {
    if (std::strstr(text, "Loading matching records ...")) {
      wall0_ = Seconds(CLOCK_MONOTONIC);
      cpu0_ = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    } else if (std::strstr(text, "done in ") && wall0_ > 0) {
      pass.wall = Seconds(CLOCK_MONOTONIC) - wall0_;
      pass.cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0_;
    }
  }
  int TrimFront(int) override { return 0; }
  void Clear() override {}
  void Destroy() override {}
  Pass pass;

 private:
  double wall0_ = 0, cpu0_ = 0;
};

// The photo folder with an image list, built once and removed at exit.
class SequenceSet {
 public:
  SequenceSet() {
    char pattern[] = "/tmp/korv_match_load_XXXXXX";
    folder_ = mkdtemp(pattern) ? pattern : "";
    BitmapRGBI bitmap;
    bitmap.ResizeBitmap(64, 48, 24);
    for (int k = 0; k < 64 * 48 * 3; ++k) bitmap.pixels[k] = static_cast<unsigned char>((k * 7) & 0xff);
    PassClock quiet;
    FeatureData features;
    features.ResizeFeatureData(kFeatures, 5);
    for (int f = 0; f < kFeatures; ++f) {
      float* row = (*features.locations)[f];
      row[0] = 0.5f + f % 60;
      row[1] = 0.5f + (f / 60) % 45;
      row[2] = 0;
      row[3] = 2;
      row[4] = 0;
      for (int d = 0; d < 128; ++d) (*features.descriptors)[f][d] = static_cast<unsigned char>((f + d) & 0x7f);
    }
    // Every photo starts as a link to the same two files (the first load
    // writes each photo's colours into a feature file of its own).
    const std::string jpg0 = folder_ + "/photo.jpeg", sift0 = folder_ + "/photo.features";
    bitmap.SaveJPEG(jpg0.c_str(), 90);
    features.saveSIFTB2(sift0.c_str());
    std::string list;
    std::vector<std::string> match_paths;
    NViewMatcher ws;
    ws.match_records_off = 1;
    for (int k = 0; k < kPhotos; ++k) {
      const std::string title = "s" + std::to_string(10000 + k);
      const std::string jpg = folder_ + "/" + title + ".jpg", sift = folder_ + "/" + title + ".sift";
      if (link(jpg0.c_str(), jpg.c_str()) != 0 || link(sift0.c_str(), sift.c_str()) != 0) {
        pairs = -1;
        return;
      }
      list += title + ".jpg\n";
      match_paths.push_back(ws.image_list[ws.AddNewImage(jpg.c_str(), sift.c_str(), 1)]->GetMatchFilePath());
    }
    std::ofstream(folder_ + "/list.txt") << list;
    Points<int> putative(kPutative, 2), inliers(kInliers, 2);
    for (int i = 0; i < kPhotos; ++i) {
      for (int j = i + 1; j < kPhotos && j <= i + kRange; ++j) {
        for (int k = 0; k < kPutative; ++k) {
          putative[0][k] = (k * 7 + i) % kFeatures;
          putative[1][k] = (k * 11 + j) % kFeatures;
        }
        for (int k = 0; k < kInliers; ++k) inliers[0][k] = putative[0][k], inliers[1][k] = putative[1][k];
        TwoViewGeometry g;
        g.NF = kInliers;
        g.NH = kInliers / 3;
        g.F1 = g.F2 = 1200;
        MatchFile::WritePMatch(match_paths[i].c_str(), match_paths[j].c_str(), kFeatures, kFeatures, kPutative,
                               putative);
        MatchFile::WriteIMatch(match_paths[i].c_str(), match_paths[j].c_str(), kPutative, g, inliers);
        ++pairs;
      }
    }
  }
  ~SequenceSet() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  std::string List() const { return folder_ + "/list.txt"; }
  int pairs = 0;

 private:
  std::string folder_;
};

// Reads the list into a new workspace and clocks its record pass.
Pass LoadPass(const SequenceSet& set, int pooled, int& loaded) {
  PassClock clock;
  NViewMatcher ws;
  ws.match_load_threads = pooled;
  ws.AddNVMatch(set.List().c_str());
  loaded = ws.loaded_match_records;
  return clock.pass;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_MatchRecordPass(benchmark::State& state) {
  static SequenceSet set;
  std::vector<double> wall[2], cpu[2];
  int loaded[2] = {0, 0};
  for (auto _ : state) {
    double total = 0;
    for (int r = 0; r < kRounds; ++r) {
      // Each road goes first in every other round.
      for (int pooled : {r % 2, 1 - r % 2}) {
        const Pass p = LoadPass(set, pooled, loaded[pooled]);
        wall[pooled].push_back(p.wall);
        cpu[pooled].push_back(p.cpu);
        total += p.wall;
      }
    }
    state.SetIterationTime(total);
  }
  if (loaded[0] != set.pairs || loaded[1] != set.pairs) state.SkipWithError("a road loaded another number of records");
  state.counters["photos"] = kPhotos;
  state.counters["records"] = set.pairs;
  state.counters["one_at_a_time_s"] = Median(wall[0]);
  state.counters["workers_s"] = Median(wall[1]);
  state.counters["one_at_a_time_cpu_s"] = Median(cpu[0]);
  state.counters["workers_cpu_s"] = Median(cpu[1]);
  state.counters["ratio"] = Median(wall[1]) / Median(wall[0]);
}
BENCHMARK(BM_MatchRecordPass)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
