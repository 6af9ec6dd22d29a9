// Missing-match scheduling: which photo pairs still need matching, in which
// order and on how many workers, and the three stages that make a workspace
// matched (features, putative matches, verification).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"
#include "foundation/ReadAhead.h"
#include "matching/MatchThread.h"
#include "matching/SaverThread.h"
#include "matching/TwoViewMatcher.h"
#include "modelio/ModelFileText.h"

namespace {

// Fewer putative matches than this are never verified.
const int kVerifyMin = 24;

// A photo that takes part in matching: a title that is neither empty, a
// placeholder ('?') nor a virtual photo ('*').
int IsRealPhoto(const BasicImage* photo) {
  return photo != nullptr && photo->title != nullptr && photo->title[0] != 0 && photo->title[0] != '?' &&
         photo->title[0] != '*';
}

int HasFeaturesAndTitle(const BasicImage* photo) {
  return photo->count > 0 && photo->title != nullptr && photo->title[0] != 0;
}

// Gives back what a pair that is not verified now does not need.
void ReleasePairArrays(TwoViewMatcher* pair) {
  pair->putative_matches.release();
  pair->points3d.release();
}

int AlreadyMatched(const TwoViewMatcher* pair) { return pair != nullptr && (pair->NF != 0 || pair->NM != 0); }

// Great-circle distance in metres as the pair filter measures it: the
// degree differences squared and summed in single precision.
double GpsDistance(const BasicImage* a, const BasicImage* b) {
  const float dlat = float(a->latitude - b->latitude);
  const float dlon = float(a->longitude - b->longitude);
  const float sum = dlat * dlat + dlon * dlon;
  return 6371000.0 * std::sqrt(double(sum)) * M_PI / 180.0;
}

// A photo still without features once detection has run (missing,
// unreadable or without a feature) takes part in no pair: the run says so
// rather than count its pairs as matched.
void SayPhotosWithoutFeatures(const std::vector<BasicImage*>& photos) {
  int real = 0, lacking = 0;
  const BasicImage* first = nullptr;
  for (const BasicImage* photo : photos) {
    if (!IsRealPhoto(photo)) continue;
    ++real;
    if (photo->count > 0) continue;
    ++lacking;
    if (first == nullptr) first = photo;
  }
  if (lacking == 0) return;
  char path[GlobalUtil::kPathMax];
  const char* name = first->GetFullPhotoPath(path) ? path : first->title;
  if (real - lacking < 2) {
    GlobalTasks::GlobalPrintFormated(
        "ERROR: %d of the %d photos have no features (missing, unreadable or without features; first: %s): no "
        "pair can be matched\r\n",
        lacking, real, name);
  } else {
    GlobalTasks::GlobalPrintFormated(
        "WARNING: %d of the %d photos have no features (missing, unreadable or without features; first: %s): "
        "their pairs are not matched\r\n",
        lacking, real, name);
  }
}

void PrintTimingBlock(const char* text) {
  GlobalTasks::GlobalPrintFormated("\r\n###########-------timing------#########\r\n%s", text);
}

}  // namespace

int NViewMatcher::ComputeMissingMatch(const char* pair_list, int mode) {
  const time_t t0 = time(nullptr);
  const int featured = ComputeMissingFeature();
  const time_t t1 = time(nullptr);
  if (featured > 0) {
    char text[256];
    snprintf(text, sizeof(text), "%d Feature Detection finished, %d sec used\r\n#############################\r\n\r\n",
             featured, int(t1 - t0));
    PrintTimingBlock(text);
  }
  // Stopped while the features were detected: no pair is listed, as none
  // would be matched.
  if (GlobalTasks::StoppedBefore("matching")) {
    SaverThread::FinishAll();
    return 0;
  }
  if (mode != 2) SayPhotosWithoutFeatures(image_list);
  // The writer exists before any worker can queue a record.
  if (GlobalConfig::param_asynchronous_write) SaverThread::InitThread();
  SetGlobalCalibrationT();
  const int matched = ComputeMissingP(pair_list, mode);
  const time_t t2 = time(nullptr);
  if (matched > 0) {
    char text[256];
    snprintf(text, sizeof(text), "%d Image Match finished, %d sec used\r\n#############################\r\n\r\n",
             matched, int(t2 - t1));
    PrintTimingBlock(text);
  }
  // Stopped while matching: what was matched is written, nothing more is
  // verified.
  const int verified = GlobalTasks::__TerminateFlag ? 0 : ComputeMissingFE();
  const time_t t3 = time(nullptr);
  if (verified > 0) {
    char text[256];
    snprintf(text, sizeof(text),
             "%d Putative Match finished, %d sec used\r\n%d Geometric Verification finished, %d sec used\r\n"
             "#############################\r\n",
             matched, int(t2 - t1), verified, int(t3 - t2));
    PrintTimingBlock(text);
  }
  SaverThread::FinishAll();
  return matched > 0 ? matched : verified;
}

int NViewMatcher::ComputeMissingFeature() {
  const int half = GlobalConfig::param_brinvex_max_dim / 2;
  int needed = 0, max_width = 0, max_height = 0;
  for (BasicImage* photo : image_list) {
    if (!IsRealPhoto(photo) || photo->count > 0) continue;
    int w = photo->PhotoINFO::width, h = photo->PhotoINFO::height;
    while ((w > half || h > half) && (w > 0 || h > 0)) {
      w /= 2;
      h /= 2;
    }
    max_width = std::max(max_width, w);
    max_height = std::max(max_height, h);
    needed = 1;
  }
  GlobalConfig::param_cpu_sift_error_code = 0;
  GlobalUtil::FindBinaryForSIFT();
  if (needed) {
    if (GlobalConfig::param_use_brinvex) {
      const long long mb = (static_cast<long long>(max_width) * max_height * 384) >> 20;
      GlobalTasks::GlobalPrintFormated(
          "********* WARNING ***********\r\nMore than %lldMB of graphic memory may be allocated\r\n"
          "under the default settings. If the program halts here,\r\n"
          "adjust parameters to save memory and rerun the task: \r\n"
          "    [Tools->Enable GPU->Set Maximum DIM]\r\nNote some octaves may be automatically skipped\r\n",
          mb);
    } else {
      GlobalTasks::GlobalPrintFormated("NOTE: using CPU feature detection\r\n");
      GlobalTasks::GlobalPrintFormated("%s\r\n", GlobalUtil::szSiftBin);
    }
  }
  // `ran`: detections run to their end; `done`: photos that got features.
  int ran = 0, done = 0;
  const size_t n = image_list.size();
  auto lacks_features = [this](size_t k) { return IsRealPhoto(image_list[k]) && image_list[k]->count <= 0; };
  // Decoding a photo is most of what its detection leaves to one core, so
  // the next photo is read while this one is detected.
  ReadAhead ahead;
  size_t next = 0;  // the photo read ahead, or n
  size_t k = 0;
  for (; k < n && GlobalConfig::param_cpu_sift_error_code == 0; ++k) {
    if (GlobalTasks::__TerminateFlag) break;
    if (!lacks_features(k)) continue;
    ahead.Wait();
    for (next = k + 1; next < n && !lacks_features(next); ++next) {
    }
    if (next < n) ahead.Start([photo = image_list[next]] { photo->ReadPixelDataAhead(); });
    if (image_list[k]->ValidateFeatureData() == 0) continue;
    ++ran;
    done += image_list[k]->count > 0;
  }
  ahead.Wait();
  // A photo read ahead but not reached keeps no pixels, as photos without
  // features never do.
  if (next < n && next >= k) image_list[next]->SafeReleasePixelData();
  if (GlobalTasks::__TerminateFlag) {
    int left = 0;
    for (size_t m = 0; m < n; ++m) left += lacks_features(m);
    if (left > 0) GlobalTasks::GlobalPrintFormated("User Break: feature detection is not finished\r\n");
  }
  if (ran > 0 && GlobalConfig::param_use_brinvex) GlobalUtil::SetModeBrinvex(-2, nullptr);
  if (ran > 0) ReturnFreedMemory();
  if (needed) GlobalUtil::ReportSiftErrorCode();
  return done;
}

int NViewMatcher::ComputeMissingP(const char* pair_list, int mode) {
  std::vector<int> first, second;
  if (pair_list != nullptr && pair_list[0] != 0)
    LoadMatchList(pair_list, first, second);
  else
    GetMissingMatchList(first, second, mode);
  // Stopped while the list was built (the preemptive filter).
  if (GlobalTasks::StoppedBefore("matching")) return 0;
  const int n = static_cast<int>(first.size());
  if (n == 0) return 0;

  int workers = std::max(GlobalConfig::param_cpu_siftmatch_num_thread, 0);
  if (GlobalConfig::param_use_brinvexmatch) workers = n < 100 ? std::min(workers, 2) : workers + 1;
  MatchThread* pool = nullptr;
  if (GlobalTasks::__bEnableDeterminism == 0 && multi_threaded_match != 0 && workers >= 2)
    pool = new MatchThread(workers);

  EnsurePairMatrixSize(image_count());
  int count = 0;
  for (int k = 0; k < n; ++k) {
    const int i = first[k], j = second[k];
    if (i < 0 || j <= i || j >= image_count()) continue;
    // Records are made on this thread, before any worker sees the pair.
    TwoViewMatcher*& slot = pair_matrix.at(i, j);
    if (slot == nullptr) slot = new TwoViewMatcher(*image_list[i], *image_list[j]);
    TwoViewMatcher* pair = slot;
    pair->F1 = pair->F2 = 0;
    int match = 0;
    if (mode == 2) {
      if (pair->NF >= 1) {
        if (pool)
          pool->StartMatch(pair, 4);
        else
          pair->ComputePMatch(1, 0);
        ++count;
      }
      continue;
    }
    if (mode == 0) {
      if (pair->NF != 0) {
        ReleasePairArrays(pair);
      } else if (pair->NM == 0) {
        match = 1;
      } else if (pair->NM <= kVerifyMin) {
        ReleasePairArrays(pair);
      } else if (pool) {
        pool->StartMatch(pair, 1);
      }
    } else {
      match = 1;
    }
    if (!match) continue;
    if (pool) {
      pool->StartMatch(pair, 0);
    } else {
      if (GlobalTasks::__TerminateFlag) {
        GlobalTasks::GlobalPrintFormated("User Break: matching is not finished\r\n");
        GlobalUtil::ChangeSiftMatchMethod(-2, 0, -1);
        ReleaseDescriptorData();
        return count;
      }
      pair->ComputePMatch(mode, 0);
    }
    ++count;
  }
  if (pool) {
    pool->FinishAll();
    pool->JoinWorkers();
    // After a user break the workers skipped what they took: the count is
    // of the pairs matched.
    count = pool->TasksRun(mode == 2 ? 4 : 0);
    delete pool;
  }
  // Worker 0's library matcher holds GPU memory; its workers are joined now.
  if (mode != 2) GlobalUtil::ChangeSiftMatchMethod(-2, 0, -1);
  ReleaseDescriptorData();
  ReturnFreedMemory();
  return count;
}

int NViewMatcher::GetMissingMatchList(std::vector<int>& first, std::vector<int>& second, int mode) {
  const int n = image_count();
  if (match_range_a > 0) {
    const int range = match_range_a;
    const int step = match_range_b >= 1 ? std::max(match_range_b, range) : 0;
    // Rank of every slot in title order (placeholders too), ties by slot.
    std::vector<int> order(n);
    for (int k = 0; k < n; ++k) order[k] = k;
    auto title = [this](int k) -> const char* {
      const BasicImage* photo = image_list[k];
      return photo && photo->title ? photo->title : "";
    };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return strcmp(title(a), title(b)) < 0; });
    std::vector<int> rank(n);
    for (int r = 0; r < n; ++r) rank[order[r]] = r;
    GlobalTasks::GlobalPrintFormated("Match image sequence within range %d (%d)\r\n", range, step);
    for (int j = 1; j < n; ++j) {
      if (!IsRealPhoto(image_list[j])) continue;
      for (int k = 0; k < j; ++k) {
        if (!IsRealPhoto(image_list[k])) continue;
        if (mode == 0 && AlreadyMatched(GetMatcher(k, j))) continue;
        const int near = std::abs(rank[j] - rank[k]) <= range;
        const int stride = step >= 1 && rank[j] % step == 0 && rank[k] % step == 0;
        if (!near && !stride) continue;
        first.push_back(k);
        second.push_back(j);
      }
    }
    // One build only: the next one is a regular one.
    match_range_a = match_range_b = 0;
    return static_cast<int>(first.size());
  }

  const int boundary = block_boundary;
  int filtered = 0, real = 0;
  for (int j = 0; j < n; ++j) real += IsRealPhoto(image_list[j]);
  for (int j = 1; j < n; ++j) {
    const BasicImage* b = image_list[j];
    if (!IsRealPhoto(b)) continue;
    for (int k = 0; k < j; ++k) {
      const BasicImage* a = image_list[k];
      if (!IsRealPhoto(a)) continue;
      if (boundary > 0 && !(k < boundary && boundary <= j)) continue;
      const TwoViewMatcher* pair = GetMatcher(k, j);
      if (mode == 2) {
        if (pair && pair->NF >= param_pair_inlier_num_min && (a->count > 4096 || b->count > 4096)) {
          first.push_back(k);
          second.push_back(j);
        }
        continue;
      }
      if (mode == 0 && AlreadyMatched(pair)) continue;
      if (param_pair_gps_threshold > 0 && a->latitude != 0 && a->longitude != 0 && b->latitude != 0 &&
          b->longitude != 0 && GpsDistance(a, b) > param_pair_gps_threshold) {
        ++filtered;
        continue;
      }
      first.push_back(k);
      second.push_back(j);
    }
  }
  GlobalTasks::GlobalPrintFormated("%d pairs to compute match\r\n", static_cast<int>(first.size()));
  if (filtered > 0) GlobalTasks::GlobalPrintFormated("%d were filtered by GPS location\r\n", filtered);
  if (use_preemptive_matching && real > param_preemptive_switch && GlobalConfig::param_siftmatch_sub >= 1) {
    const clock_t start = clock();
    ComputePreemptiveMatch(first, second, mode);
    // Stopped while filtering, the list is not matched (the caller says so).
    if (!GlobalTasks::__TerminateFlag)
      GlobalTasks::GlobalPrintFormated("%d pairs to compute match, %.0fsec\r\n", static_cast<int>(first.size()),
                                       double(clock() - start) / CLOCKS_PER_SEC);
  }
  return static_cast<int>(first.size());
}

int NViewMatcher::LoadMatchList(const char* path, std::vector<int>& first, std::vector<int>& second) {
  // A folder opens as a stream and reads as nothing.
  const std::string why = GlobalUtil::WhyUnreadable(path);
  std::ifstream in;
  if (why.empty()) in.open(path);
  if (!in.is_open()) {
    GlobalTasks::GlobalPrintFormated("ERROR: Unable to read the pair list %s (%s)\r\n", path,
                                     why.empty() ? "it cannot be opened" : why.c_str());
    return 0;
  }
  // Names in the list count from its folder; the folder stays the working
  // directory afterwards, so later relative names count from there too.
  std::string folder(path);
  const size_t sep = folder.find_last_of("\\/");
  folder = sep == std::string::npos ? std::string() : folder.substr(0, sep + 1);
  if (!folder.empty() && chdir(folder.c_str()) != 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: Unable to enter the folder %s\r\n", folder.c_str());
    return 0;
  }
  GlobalTasks::GlobalPrintFormated("Loading specified match list\r\n");
  std::vector<char> name;
  auto find = [&](const std::string& token) {
    return korv_modelio::ResolvePathWord(token, std::string(), name) ? FindImageByRelativePath(name.data()) : -1;
  };
  int skipped = 0, unknown = 0, named = 0;
  std::string a, b, first_unknown;
  while (in >> a) {
    // Pairs follow the names, not the lines: a name left over at the end
    // has no partner.
    if (!(in >> b)) {
      GlobalTasks::GlobalPrintFormated("WARNING: %s ends with the name %s alone; it forms no pair\r\n", path,
                                       a.c_str());
      break;
    }
    ++named;
    const int i = find(a), j = find(b);
    if (i < 0 || j < 0) {
      if (unknown++ == 0) first_unknown = i < 0 ? a : b;
      continue;
    }
    if (i == j) continue;
    const int lo = std::min(i, j), hi = std::max(i, j);
    if (AlreadyMatched(GetMatcher(lo, hi))) {
      ++skipped;
      continue;
    }
    first.push_back(lo);
    second.push_back(hi);
  }
  if (named == 0) GlobalTasks::GlobalPrintFormated("WARNING: the pair list %s names no pair\r\n", path);
  char here[GlobalUtil::kPathMax];
  korv_modelio::WarnUnknownPhotos(unknown, "pairs", first_unknown, getcwd(here, sizeof(here)) ? here : folder);
  FilterMatchList(first, second);
  GlobalTasks::GlobalPrintFormated("%d pairs are skipped\r\n", skipped);
  GlobalTasks::GlobalPrintFormated("%d pairs to compute match\r\n", static_cast<int>(first.size()));
  return static_cast<int>(first.size());
}

void NViewMatcher::FilterMatchList(std::vector<int>& first, std::vector<int>& second) {
  const size_t n = image_list.size();
  std::vector<unsigned char> seen(n * n, 0);
  size_t kept = 0;
  int removed = 0;
  for (size_t k = 0; k < first.size() && k < second.size(); ++k) {
    const int i = first[k], j = second[k];
    if (i >= 0 && j >= 0 && size_t(i) < n && size_t(j) < n) {
      unsigned char& mark = seen[size_t(i) * n + size_t(j)];
      if (mark) {
        ++removed;
        continue;
      }
      mark = 1;
    }
    first[kept] = i;
    second[kept] = j;
    ++kept;
  }
  first.resize(kept);
  second.resize(kept);
  if (removed > 0) GlobalTasks::GlobalPrintFormated("# duplicates removed:\t%d\r\n", removed);
}

int NViewMatcher::ComputeMissingFE() {
  const int workers =
      (multi_threaded_match == 0 || GlobalTasks::__bEnableDeterminism) ? 1 : GlobalConfig::param_compute_core_num;
  MatchThread* pool = nullptr;
  int count = 0;
  for (int i = 0; i < pair_matrix.size; ++i) {
    for (int j = i + 1; j < pair_matrix.size; ++j) {
      TwoViewMatcher* pair = pair_matrix.at(i, j);
      if (pair == nullptr || pair->NF != 0) continue;
      if (pair->NM > kVerifyMin) {
        pair->F1 = pair->F2 = 0;
        if (workers <= 1) {
          // The serial road polls the break once per pair, as the workers
          // do; a pair left after a break is not counted.
          if (GlobalTasks::__TerminateFlag) continue;
          ++count;
          if (HasFeaturesAndTitle(pair->image1) && HasFeaturesAndTitle(pair->image2)) pair->ComputeIMatch();
        } else {
          if (pool == nullptr) pool = new MatchThread(workers);
          pool->StartMatch(pair, 1);
        }
      } else if (!GlobalConfig::param_asynchronous_write) {
        ReleasePairArrays(pair);
      }
    }
  }
  if (pool) {
    pool->FinishAll();
    pool->JoinWorkers();
    count = pool->TasksRun(1);
    delete pool;
  }
  return count;
}

void NViewMatcher::ComputeUpdateFE(int accept_worst) {
  const int cores = GlobalConfig::param_compute_core_num;
  MatchThread* pool = multi_threaded_match != 0 && cores >= 2 ? new MatchThread(cores) : nullptr;
  if (GlobalConfig::param_asynchronous_write) SaverThread::InitThread();
  GlobalConfig::param_twoview_accept_worst = accept_worst;
  for (int i = 0; i < pair_matrix.size; ++i) {
    for (int j = i + 1; j < pair_matrix.size; ++j) {
      TwoViewMatcher* pair = pair_matrix.at(i, j);
      if (pair == nullptr || pair->NM <= kVerifyMin) continue;
      pair->F1 = pair->F2 = 0;
      if (pool) {
        pool->StartMatch(pair, 2);
      } else if (GlobalTasks::__TerminateFlag == 0) {
        pair->NE = pair->NF = 0;
        pair->ComputeIMatch();
      }
    }
  }
  if (pool) {
    pool->FinishAll();
    delete pool;
  }
  GlobalConfig::param_twoview_accept_worst = 0;
  SaverThread::FinishAll();
}
