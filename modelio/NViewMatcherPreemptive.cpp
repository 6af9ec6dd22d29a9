// Ways to keep pairwise matching affordable for large photo sets:
// preemptive pair selection on the leading descriptors, blocked matching of
// long photo lists, and subset match files.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewMatcher.h"
#include "modelio/MatchBlockPlan.h"

namespace {

// Photos that are matched: not emptied, not placeholders, not virtual.
bool IsRealPhoto(const BasicImage* photo) {
  // Returns false for a null photo and for a title whose first character is 0, '?' or '*'. Callers
  // rely on this check before touching a photo's descriptors.
  return photo && photo->title[0] != 0 && photo->title[0] != '?' && photo->title[0] != '*';
}

// clock() counts processor time for the whole process. When several threads run, the figure can
// exceed the wall-clock time.
double ProcessorSeconds(clock_t since) { return double(clock() - since) / CLOCKS_PER_SEC; }

// NP of every listed pair. The trial reads only the photos, so different
// pairs run on different threads; the thread count never changes a result.
void ComputePreemptiveCounts(const std::vector<TwoViewMatcher*>& pairs, int threads) {
  // Shared work counter. Each thread claims the next index by an atomic post-increment, so each
  // listed pair is tried by exactly one thread.
  std::atomic<size_t> next(0);
  auto work = [&]() {
    for (size_t k = next++; k < pairs.size(); k = next++) {
      // The flag is checked between pairs. Pairs not reached after a stop keep whatever NP they
      // held before.
      if (GlobalTasks::__TerminateFlag) return;
      const int np = pairs[k]->ComputeMatchPP();
      // NP is a short, so larger counts are clamped. For example, 40000 is stored as 32767.
      pairs[k]->NP = static_cast<short>(std::min(np, int(SHRT_MAX)));
    }
  };
  // There are never more threads than pairs. An empty list, one pair, or a thread count of 1 or
  // less runs the loop on the calling thread without creating any thread.
  threads = std::min<int>(threads, static_cast<int>(pairs.size()));
  if (threads <= 1) {
    work();
    return;
  }
  std::vector<std::thread> pool;
  // Each thread runs the same claiming loop. The joins make every NP final before the caller reads
  // it.
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
}

}  // namespace

// ---- Preemptive matching

void NViewMatcher::ComputePreemptiveMatch(std::vector<int>& first, std::vector<int>& second, int mode) {
  GlobalTasks::GlobalPrintFormated(
      "**************************************\r\nPreemptive matching mode is enabled. Use this\r\n"
      "feature with caution. Connectivities can be easily\r\nlost under large viewpoint changes\r\n"
      "**************************************\r\n");
  // Only the first sub descriptor rows of each photo take part in the trial. With sub at 0 or
  // below, no photo gets a trial buffer.
  const int sub = GlobalConfig::param_siftmatch_sub;
  for (BasicImage* photo : image_list) {
    if (!IsRealPhoto(photo) || sub <= 0) continue;
    Points<unsigned char>* d = photo->getDescriptorData(GlobalConfig::param_siftmatch_fmax);
    // k is the number of rows actually available. For example, with sub 100 and a photo holding 60
    // descriptors, 60 rows are copied and 40 stay zero.
    const int k = d ? std::min(sub, d->height) : 0;
    if (k <= 0) continue;
    // Zeroed beyond k, so that the unused rows never match.
    unsigned short* widened = new unsigned short[size_t(sub) * 128]();
    for (int r = 0; r < k; ++r)
      for (int c = 0; c < 128; ++c) widened[size_t(r) * 128 + c] = (*d)[r][c];
    // Any buffer left from an earlier call is freed before the new one is attached.
    delete[] photo->preemptive_descriptors;
    photo->preemptive_descriptors = widened;
  }

  GlobalTasks::GlobalPrintFormated("Filtering pairs to reduce computation cost\r\n");
  const clock_t start = clock();
  // Only as many entries as the shorter list holds are read; extra entries in the longer list are
  // ignored.
  const size_t listed = std::min(first.size(), second.size());
  std::vector<TwoViewMatcher*> trials;
  for (size_t k = 0; k < listed; ++k) {
    // Each pair is put in i < j order to address the upper triangle. So (5,2) and (2,5) reach the
    // same matcher.
    const int i = std::min(first[k], second[k]), j = std::max(first[k], second[k]);
    // Negative indices, self-pairs and indices past the last photo are dropped without creating a
    // matcher.
    if (i < 0 || i == j || j >= image_count()) continue;
    EnsurePairMatrixSize(j + 1);
    TwoViewMatcher*& m = pair_matrix.at(i, j);
    // Missing matchers are created here and stay in pair_matrix after this call, whether or not
    // the pair survives.
    if (m == nullptr) m = new TwoViewMatcher(*image_list[i], *image_list[j]);
    // Pairs whose NP already reaches param_preemptive_min are not tried again. In mode 0, a pair
    // is tried only if it has no NF and no NM yet; any other mode retries every pair below the
    // threshold.
    if (m->NP < param_preemptive_min && (mode != 0 || (m->NF == 0 && m->NM == 0))) trials.push_back(m);
  }
  ComputePreemptiveCounts(trials, GlobalConfig::param_compute_core_num);
  GlobalTasks::GlobalPrintFormated("%.0f seconds used on filtering\r\n", ProcessorSeconds(start));

  std::vector<int> kept_first, kept_second;
  for (size_t k = 0; k < listed; ++k) {
    // The output keeps the caller's order and each pair's orientation. A pair survives only with
    // NP at or above param_preemptive_min, including pairs that already passed before this call.
    const TwoViewMatcher* m = first[k] != second[k] ? GetMatcher(first[k], second[k]) : nullptr;
    if (m && m->NP >= param_preemptive_min) {
      kept_first.push_back(first[k]);
      kept_second.push_back(second[k]);
    }
  }
  // The caller's lists are replaced by the surviving pairs.
  first.swap(kept_first);
  second.swap(kept_second);

  // Trial buffers are freed on every non-null photo, including those skipped above.
  for (BasicImage* photo : image_list) {
    if (!photo) continue;
    delete[] photo->preemptive_descriptors;
    photo->preemptive_descriptors = nullptr;
    // Descriptors read with the trial's cap must not stand in for the full set.
    if (GlobalConfig::param_siftmatch_sub == GlobalConfig::param_siftmatch_fmax && photo->descriptors) {
      delete photo->descriptors;
      photo->descriptors = nullptr;
    }
  }
}

// While this runs, fmax equals sub, so descriptor reads are capped at the trial size. That also
// makes the cleanup at the end of ComputePreemptiveMatch drop every photo's descriptors.
void NViewMatcher::ComputePreemption(int which) {
  const int saved_fmax = GlobalConfig::param_siftmatch_fmax;
  GlobalConfig::param_siftmatch_fmax = GlobalConfig::param_siftmatch_sub;
  std::vector<int> first, second;
  // Bounded by both the photo count and the matrix size, so at(i, j) stays inside the matrix.
  const int n = std::min(image_count(), pair_matrix.size);
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      const TwoViewMatcher* m = pair_matrix.at(i, j);
      if (!m) continue;
      // which 0 takes pairs with any NF or NM, which 1 takes pairs with NF of at least
      // param_pair_inlier_num_min, and any other value takes every existing matcher.
      const bool take = which == 0   ? (m->NF != 0 || m->NM != 0)
                        : which == 1 ? m->NF >= param_pair_inlier_num_min
                                     : true;
      if (!take) continue;
      first.push_back(i);
      second.push_back(j);
    }
  }
  const size_t listed = first.size();
  const clock_t start = clock();
  // Mode 1 retries every listed pair below the threshold. Only the NP values left on the matchers
  // matter here; the filtered lists are discarded.
  ComputePreemptiveMatch(first, second, 1);
  const double seconds = ProcessorSeconds(start);
  GlobalTasks::GlobalPrintFormated("%.0f second used on PM at speed of %.0f\r\n", seconds,
                                   seconds > 0 ? listed / seconds : 0.0);
  GlobalConfig::param_siftmatch_fmax = saved_fmax;
}

void NViewMatcher::GetSortedLinks(std::vector<int>& first, std::vector<int>& second, std::vector<int>& counts,
                                  int min) {
  // New links are appended after any entries already present, and only the appended part is
  // sorted.
  const size_t start = first.size();
  const int n = std::min(image_count(), pair_matrix.size);
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      const TwoViewMatcher* m = pair_matrix.at(i, j);
      // Missing matchers and pairs with NF below min give no link.
      if (!m || m->NF < min) continue;
      first.push_back(i);
      second.push_back(j);
      counts.push_back(m->NF);
    }
  }
  // The three vectors must have equal lengths on entry, since counts is indexed by positions in
  // first.
  std::vector<size_t> order(first.size() - start);
  for (size_t k = 0; k < order.size(); ++k) order[k] = start + k;
  // Sorted by descending NF. The stable sort keeps equal counts in enumeration order (by j, then
  // i): for example, counts 30, 50, 30 become 50, 30, 30, with the two 30s in their original
  // order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return counts[a] > counts[b]; });
  std::vector<int> f, s, c;
  for (size_t k : order) {
    f.push_back(first[k]);
    s.push_back(second[k]);
    c.push_back(counts[k]);
  }
  // The sorted copies overwrite only the appended segment.
  std::copy(f.begin(), f.end(), first.begin() + start);
  std::copy(s.begin(), s.end(), second.begin() + start);
  std::copy(c.begin(), c.end(), counts.begin() + start);
}

// ---- Blocked matching

MatchBlockPlan GetMatchBlockPlan(long n, int requested, int skip) {
  MatchBlockPlan plan;
  // With no paths or a non-positive block size, the plan has no steps and ComputeBlockedMatch
  // returns at once.
  if (n <= 0 || requested <= 0) return plan;
  // The block count is rounded up, then the size is spread evenly over it. For example, n 250 with
  // requested 100 gives 3 blocks and S 84 (blocks of 84, 84 and 82).
  const long blocks = (n + requested - 1) / requested;
  const long S = (n + blocks - 1) / blocks;
  plan.blocks = static_cast<int>(blocks);
  plan.block_size = static_cast<int>(S);
  int counter = 0;
  // Each pass keeps the block starting at w and matches it against itself, its next block, and
  // then each later block in turn. For n 250 and S 84, steps 1 to 3 pair [0,84)+[84,168),
  // [0,84)+[168,250) and [84,168)+[168,250).
  for (long w = 0;; w += S) {
    const long E = w + S;
    // For n 250 and S 84: (249 - 0) / 84 = 2 at w 0, and (249 - 84) / 84 = 1 at w 84.
    const long D = (n - 1 - w) / S;  // blocks after the pass's first
    // A pass with no later block still counts as one block pair.
    const int pairs = static_cast<int>(std::max(D, 1L));
    // When skip covers every block pair of a pass, the pass becomes one skipped step whose counter
    // jumps by the pass's pair count. With skip 2 in the example, pass 0 is skipped with counter
    // 2.
    if (skip >= counter + pairs) {
      counter += pairs;
      plan.steps.push_back({MatchBlockStep::kSkippedPass, counter, -1, w, w, w, w, 0, 0, 0, 0});
    } else {
      // The first pass gets -1 and every later pass gets S; ComputeBlockedMatch copies this into
      // block_boundary.
      const int boundary = w > 0 ? static_cast<int>(S) : -1;
      ++counter;
      long index = std::min(E + S, n);
      // An unmatched pass start loads only its first block, leaving slots S and up to the further
      // steps. With skip 1 in the example, step 1 loads [0,84) and step 2 loads [168,250).
      int match = skip < counter;
      plan.steps.push_back({MatchBlockStep::kPassStart, counter, boundary, w, index, w, index, w,
                            match ? index : std::min(E, n), 0, match});
      while (index < n) {
        const long last = std::min(index + S, n);
        ++counter;
        match = skip < counter;
        plan.steps.push_back({MatchBlockStep::kFurtherBlock, counter, boundary, w, E, index, last, index,
                              match ? last : index, static_cast<int>(S), match});
        index = last;
      }
    }
    // Passes stop once the first block and one more reach n, so the last block never starts its
    // own pass. For a single block (n at most requested), there is one step that loads and matches
    // the whole list.
    if (E + S >= n) break;
  }
  return plan;
}

void NViewMatcher::ComputeBlockedMatch(const std::vector<std::string>& paths, int mode, int skip) {
  const long n = static_cast<long>(paths.size());
  const int requested = param_match_block_size;
  const MatchBlockPlan plan = GetMatchBlockPlan(n, requested, skip);
  // Nothing is printed or changed for an empty plan.
  if (plan.steps.empty()) return;
  const int S = plan.block_size;
  GlobalTasks::GlobalPrintFormated("%d images in current workspace\r\n", static_cast<int>(n));
  GlobalTasks::GlobalPrintFormated("Matching images with blocksize = %d\r\n", requested);
  GlobalTasks::GlobalPrintFormated("Matching with blocksize = %d\r\n", requested);
  GlobalTasks::GlobalPrintFormated("Actual block size = %d, %d blocks.\r\n", S, plan.blocks);
  if (skip != 0) GlobalTasks::GlobalPrintFormated("Skipping %d blocks\r\n", skip);
  int pairs = 0, matched = 0;
  // pairs ends as the highest counter, which is the total number of block pairs. matched counts
  // the steps that will actually match.
  for (const MatchBlockStep& step : plan.steps) {
    pairs = std::max(pairs, step.counter);
    matched += step.kind != MatchBlockStep::kSkippedPass && step.counter > skip;
  }
  if (skip != 0 && matched == 0)
    GlobalTasks::GlobalPrintFormated("WARNING: skipping %d of the %d block pairs leaves none to match\r\n", skip,
                                     pairs);

  match_records_off = 0;
  const int saved_less_visualization = param_less_visualization_data;
  // Forced for the run and restored at the end. param_print_match_stat, by contrast, is set back
  // to 1 regardless of its earlier value.
  param_less_visualization_data = 1;
  GlobalConfig::param_print_match_stat = 0;
  // Cross records already reaching S^2 / 50 mean the block pair was matched.
  // Blocks under 8 photos give 0, which no count stays below; there one
  // cross record counts as matched.
  const int threshold = std::max((S * S / 2) / 25, 1);

  // Adds paths [begin, end) silently; returns the records across slot S.
  auto add_photos = [&](long begin, long end) {
    // __bSilent is raised and lowered around the load, so the load itself prints nothing.
    ++GlobalTasks::__bSilent;
    fflush(stdout);
    const clock_t start = clock();
    AddMultiplePhoto(std::vector<std::string>(paths.begin() + begin, paths.begin() + end), 1);
    // Outside mode 0, cross stays 0. That is below any threshold, so every matched step computes.
    const int cross = mode == 0 ? GetCrossMatchNum(S) : 0;
    --GlobalTasks::__bSilent;
    GlobalTasks::GlobalPrintFormated("%.0fsec\r\n", ProcessorSeconds(start));
    return cross;
  };

  // Steps run in plan order. Within a pass, the first block stays in slots 0 to S-1 while later
  // blocks replace slots S and up.
  for (const MatchBlockStep& step : plan.steps) {
    // A stopped run loads and matches no further block.
    if (GlobalTasks::__TerminateFlag) break;
    // A skipped pass still clears the workspace, so the next pass starts empty.
    if (step.kind == MatchBlockStep::kSkippedPass) {
      ResetNViewMatch();
      continue;
    }
    if (step.kind == MatchBlockStep::kPassStart) {
      ResetNViewMatch();
      block_boundary = step.boundary;
      GlobalTasks::GlobalPrintFormated("Matching block %d: [%ld-%ld] to [%ld-%ld]\r\n", step.counter, step.a0,
                                       step.a1, step.b0, step.b1);
      GlobalTasks::GlobalPrintFormated("Adding %d images to workspace...", static_cast<int>(step.a1 - step.a0));
      const int cross = add_photos(step.load_begin, step.load_end);
      GlobalTasks::GlobalPrintFormated("%d (%d) matching records are loaded\r\n", loaded_match_records, cross);
      // Log lines name the photos by their place in the whole list.
      for (int s = 0; s < image_count(); ++s)
        if (image_list[s]) image_list[s]->index = static_cast<int>(step.a0) + s;
      // For example, S 84 gives a threshold of 141: a block pair with 141 or more cross records
      // already loaded is taken as matched and not recomputed.
      if (step.match && cross < threshold) ComputeMissingMatch(nullptr, mode);
      fflush(stdout);
      continue;
    }
    // The previous later block is dropped from slots S to 2S-1 before the next one is loaded. The
    // first block is kept.
    for (int s = S; s < 2 * S && s < image_count(); ++s) RemoveImage(s, 1, 0);
    GlobalTasks::GlobalPrintFormated("Matching block %d: [%ld-%ld] to [%ld-%ld]\r\n", step.counter, step.a0,
                                     step.a1, step.b0, step.b1);
    // A step still covered by skip only prints its block range and loads nothing.
    if (step.match) {
      // Reset so that the printed count covers this block only.
      loaded_match_records = 0;
      GlobalTasks::GlobalPrintFormated("Adding %d images to workspace...", static_cast<int>(step.b1 - step.b0));
      const int cross = add_photos(step.load_begin, step.load_end);
      GlobalTasks::GlobalPrintFormated("%d(%d) matching records are loaded\r\n", loaded_match_records, cross);
      for (int s = S; s < image_count(); ++s)
        if (image_list[s]) image_list[s]->index = static_cast<int>(step.b0) + (s - S);
      if (cross < threshold) ComputeMissingMatch(nullptr, mode);
    }
    fflush(stdout);
  }

  // The boundary and visualization setting are restored even after a stop.
  block_boundary = -1;
  param_less_visualization_data = saved_less_visualization;
  GlobalConfig::param_print_match_stat = 1;
}

// ---- Subset match files

void NViewMatcher::SaveSubsetMatchFile() {
  std::vector<std::string> paths;
  std::vector<int> counts;
  std::vector<BasicImage*> photos;
  for (BasicImage* photo : image_list) {
    // Unlike IsRealPhoto, photos whose title starts with '*' are included here.
    if (!photo || photo->title[0] == 0 || photo->title[0] == '?') continue;
    paths.push_back(photo->GetMatchFilePath());
    counts.push_back(photo->count);
    photos.push_back(photo);
  }
  // Every listed photo's match file receives the full path and count lists. Files that fail to
  // open are skipped silently, and a dot is printed for each file written.
  for (size_t k = 0; k < photos.size(); ++k) {
    MatchFile file;
    if (!file.OpenMatchFile(paths[k].c_str(), 0, 0)) continue;
    file.SaveSubsetMatch(paths, counts);
    GlobalTasks::GlobalPrintFormated(".");
    file.CloseMatchFile();
  }
}
