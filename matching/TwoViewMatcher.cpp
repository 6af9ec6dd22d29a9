/*
 * Computes the putative feature matches of one photo pair, plus helpers that load, check and map
 * match indices. ComputePMatch reads both photos' descriptors. A photo paired with itself (same
 * title and width) goes to self-matching; any other pair is matched with the smaller descriptor
 * set first, through the worker's GPU matcher or the CPU matcher. The result lands in
 * putative_matches with row 0 indexing photo 1 and row 1 photo 2. Stationary points are then
 * dropped, a non-empty record is saved and the verification counts are reset. SetMatch fills the
 * same arrays from outside, and the index helpers read inlier positions from the photos' feature
 * locations.
 */
#include "matching/TwoViewMatcher.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"
#include "matching/FeatureMatch.h"

namespace {

// Descriptors are stored at length 512, so dot / 2^18 is the cosine.
const double kDotToCosine = 3.814697265625e-6;
// cos(0.23 rad): the self-match acceptance.
const double kSelfCosine = 0.9736663950053749;
// Cap on the matches kept for one first-photo feature in self-matching; the same number is the
// headroom kept free before each feature.
const int kSelfMaxPerFeature = 101;

// Dot product of two 128-byte descriptors; the largest sum, 128*255*255, fits in an int.
int Dot128(const unsigned char* a, const unsigned char* b) {
  int sum = 0;
  for (int k = 0; k < 128; ++k) sum += int(a[k]) * int(b[k]);
  return sum;
}

// Keeps the first `count` columns and makes room for `room`.
void GrowPairs(Points<int>& out, int count, int room) {
  // Width room and two rows; only the first count entries of each row carry over into the new
  // storage.
  Points<int> grown(room, 2);
  if (count > 0) {
    std::memcpy(grown[0], out[0], sizeof(int) * size_t(count));
    std::memcpy(grown[1], out[1], sizeof(int) * size_t(count));
  }
  out = std::move(grown);
}

// Room for one match per feature of the first photo, as two rows of indices;
// false (and nothing kept) without features.
bool StartPairs(int features, Points<int>& out) {
  if (features <= 0) {
    out.release();
    return false;
  }
  // Reallocates only when the shape differs; old contents are not cleared, and the returned count
  // bounds the valid entries.
  if (out.height != 2 || out.width != features) {
    out.release();
    out.init(features, 2);
  }
  return true;
}

}  // namespace

TwoViewMatcher::TwoViewMatcher(BasicImage& first, BasicImage& second)
    : NM(0), NP(0), reconstruction_use_count(0), image1(&first), image2(&second) {
  ResetGeometry();
}

int TwoViewMatcher::IsUsable(const BasicImage* image) {
  return image != nullptr && image->count > 0 && image->title != nullptr && image->title[0] != 0;
}

// Same title and width is taken as the same photo matched against itself.
int TwoViewMatcher::IsSelfPair() const {
  return std::strcmp(image1->title, image2->title) == 0 && image1->PhotoINFO::width == image2->PhotoINFO::width;
}

void TwoViewMatcher::ComputePMatch(int force, int worker) {
  if (!IsUsable(image1) || !IsUsable(image2)) return;
  // Without force an existing record is kept.
  if (force == 0 && NM > 0) return;
  const long start = _clock();
  Points<unsigned char>* d1 = image1->getDescriptorData(GlobalConfig::param_siftmatch_fmax);
  Points<unsigned char>* d2 = image2->getDescriptorData(GlobalConfig::param_siftmatch_fmax);
  int count = 0;
  Points<int> found;
  // A photo whose descriptors cannot be read counts as matching nothing.
  if (d1 != nullptr && d2 != nullptr && d1->height > 0 && d2->height > 0) {
    if (IsSelfPair()) {
      if (image1->locations != nullptr && image2->locations != nullptr) {
        // The photos go in swapped, so row 0 of found indexes photo 2; the copy below swaps the
        // rows back.
        count = ComputeSelfPMatch(*d2, *d1, *image2->locations, *image1->locations, found);
      }
      if (count > 0) {
        putative_matches.resize(count, 2);
        std::memcpy(putative_matches[0], found[1], sizeof(int) * size_t(count));
        std::memcpy(putative_matches[1], found[0], sizeof(int) * size_t(count));
      }
    } else {
      // The photo with fewer descriptors drives the match. With 5000 features in photo 1 and 3000
      // in photo 2 the call is swapped, and row 1 of found becomes row 0.
      const int swapped = d2->height < d1->height;
      count = swapped ? ComputePMatch(*d2, *d1, found, worker) : ComputePMatch(*d1, *d2, found, worker);
      if (count > 0) {
        putative_matches.resize(count, 2);
        std::memcpy(putative_matches[0], found[swapped ? 1 : 0], sizeof(int) * size_t(count));
        std::memcpy(putative_matches[1], found[swapped ? 0 : 1], sizeof(int) * size_t(count));
      }
      // NM is set first because the filter walks NM entries and shrinks NM.
      NM = count;
      if (count > 0) ApplyStationaryFilter();
      count = NM;
    }
  }
  NM = count;
  if (NM > 0) SaveDefaultPMatch(0);
  // A pair with no matches is marked failed (-1); otherwise it is unverified (0).
  NF = NM <= 0 ? -1 : 0;
  NE = NH = 0;
  AA = 0;
  if (GlobalConfig::param_print_match_stat) {
    GlobalTasks::GlobalPrintFormated("%04d and %04d: %d matches, %.2fsec, #%d\r\n", image1->index,
                                     image2->index, NM, (_clock() - start) * 1e-6, worker);
  }
}

void TwoViewMatcher::ApplyStationaryFilter() {
  // Runs only when the option is on and both widths agree. The tolerance is the larger dimension
  // divided by 500, so 8 px for 4000. Matches that moved less than that in both x and y are
  // dropped, and the kept ones are compacted in order.
  if (!GlobalConfig::param_no_stationary_points || image1->PhotoINFO::width != image2->PhotoINFO::width) return;
  const FeatureData::LocationData* l1 = image1->locations;
  const FeatureData::LocationData* l2 = image2->locations;
  if (l1 == nullptr || l2 == nullptr) return;
  const float t = float(std::max(image1->PhotoINFO::width, image1->PhotoINFO::height)) / 500.0f;
  int kept = 0;
  for (int k = 0; k < NM; ++k) {
    const int i = putative_matches[0][k], j = putative_matches[1][k];
    // A matcher's index beyond the loaded rows is left for the verification
    // to refuse rather than read here.
    const int known = i >= 0 && i < l1->height && j >= 0 && j < l2->height;
    if (known && std::fabs((*l1)[i][0] - (*l2)[j][0]) < t && std::fabs((*l1)[i][1] - (*l2)[j][1]) < t) {
      continue;
    }
    putative_matches[0][kept] = i;
    putative_matches[1][kept] = j;
    ++kept;
  }
  NM = kept;
}

int TwoViewMatcher::ComputePMatch(Points<unsigned char>& first, Points<unsigned char>& second,
                                  Points<int>& out, int worker) {
  // A negative worker matches nothing and returns 0.
  if (worker < 0) return 0;
  const int n1 = first.height, n2 = second.height;
  // Worker 0 drives the feature library's matcher, worker 1 the second one.
  // A matcher that cannot be had switches its route off inside the call; the
  // pair is then matched on the CPU.
  int* const gpu_switch = worker == 0 ? &GlobalConfig::param_use_brinvexmatch
                          : worker == 1 ? &GlobalConfig::param_use_brinvexmatch_extra
                                        : nullptr;
  // The GPU route needs the local display flag and the worker's switch on; the buffer holds one
  // pair per first-photo feature.
  if (gpu_switch != nullptr && GlobalUtil::gLocalDisplay && *gpu_switch && n1 > 0 && n2 > 0) {
    std::vector<int> pairs(size_t(n1) * 2, 0);
    int(*buffer)[2] = reinterpret_cast<int(*)[2]>(pairs.data());
    const float max_distance = GlobalConfig::param_sift_max_dist;
    const float max_ratio = GlobalConfig::param_sift_max_dist_ratio;
    const int count = worker == 0
                          ? GlobalUtil::MatchSIFTonGPU(n1, n2, first.data, second.data, buffer, max_distance, max_ratio)
                          : GlobalUtil::MatchSIFTonGPU2(n1, n2, first.data, second.data, buffer, max_distance, max_ratio);
    if (count > 0) {
      out.resize(count, 2);
      for (int k = 0; k < count; ++k) {
        out[0][k] = buffer[k][0];
        out[1][k] = buffer[k][1];
      }
    }
    // When the call switched its route off, the count is dropped and the CPU matcher fills out
    // instead.
    if (*gpu_switch) return count;
  }
  return FeatureMatch::MatchPX(first.height, second.height, first.rows, second.rows, out,
                               GlobalConfig::param_sift_max_dist,
                               GlobalConfig::param_sift_max_dist_ratio,
                               GlobalConfig::param_siftmatch_mbm,
                               GlobalConfig::param_cpu_siftmatch_sub_thread);
}

int TwoViewMatcher::ComputeSelfPMatch(Points<unsigned char>& first, Points<unsigned char>& second,
                                      FeatureData::LocationData& first_locations,
                                      FeatureData::LocationData& second_locations, Points<int>& out) {
  // Only features that have both a descriptor and a location are scanned, while the room is sized
  // by the descriptor count.
  const int n1 = std::min(first.height, first_locations.height);
  const int n2 = std::min(second.height, second_locations.height);
  if (!StartPairs(first.height, out)) return 0;
  int count = 0;
  for (int a = 0; a < n1; ++a) {
    // Headroom for one feature's matches; doubling until it fits, since a
    // room below 101 is not made large enough by a single doubling.
    if (count + kSelfMaxPerFeature >= out.width) {
      int room = out.width;
      while (count + kSelfMaxPerFeature >= room) room *= 2;
      GrowPairs(out, count, room);
    }
    const float xa = first_locations[a][0], ya = first_locations[a][1];
    int found = 0;
    for (int b = 0; b < n2 && found < kSelfMaxPerFeature; ++b) {
      // Candidates within 20 px on both axes are skipped, so a feature never matches itself or its
      // close neighbourhood.
      if (std::fabs(xa - second_locations[b][0]) < 20 && std::fabs(ya - second_locations[b][1]) < 20) {
        continue;
      }
      const double c = std::min(1.0, Dot128(first[a], second[b]) * kDotToCosine);
      if (c >= kSelfCosine) {
        out[0][count] = a;
        out[1][count] = b;
        ++count;
        ++found;
      }
    }
  }
  return count;
}

// For each first-photo feature, cosines at or above the acceptance go straight to the match list
// and the five best below it are ranked. A feature with more than four direct matches is skipped.
// Otherwise the ranked ones are added up to the first clear drop in angle.
int TwoViewMatcher::ComputePMatchM(Points<unsigned char>& first, Points<unsigned char>& second,
                                   FeatureData::LocationData& first_locations,
                                   FeatureData::LocationData& second_locations, Points<int>& out) {
  const int n1 = std::min(first.height, first_locations.height);
  const int n2 = std::min(second.height, second_locations.height);
  if (!StartPairs(first.height, out)) return 0;
  int count = 0;
  for (int a = 0; a < n1; ++a) {
    std::vector<int> direct;
    int best[5];
    double best_cos[5];
    int kept = 0;
    for (int b = 0; b < n2; ++b) {
      const double c = std::min(1.0, Dot128(first[a], second[b]) * kDotToCosine);
      if (c >= kSelfCosine) {
        direct.push_back(b);
        continue;
      }
      // The five largest cosines in decreasing order.
      int pos = kept < 5 ? kept : 5;
      while (pos > 0 && best_cos[pos - 1] < c) --pos;
      if (pos >= 5) continue;
      // Shifts the lower entries down one place; when five are kept, the smallest falls off.
      for (int k = std::min(kept, 4); k > pos; --k) {
        best[k] = best[k - 1];
        best_cos[k] = best_cos[k - 1];
      }
      best[pos] = b;
      best_cos[pos] = c;
      kept = std::min(kept + 1, 5);
    }
    // A feature with that many near-identical copies is ambiguous.
    if (direct.size() > 4) continue;
    std::vector<int> added(direct);
    double angle[5];
    for (int k = 0; k < kept; ++k) angle[k] = std::acos(best_cos[k]);
    int tries = 4;
    // Without direct matches 4 ranks are tried. With them, none are tried if the best remaining
    // angle exceeds 0.2875, else 4 minus the number of direct matches.
    if (!direct.empty()) tries = (kept > 0 && angle[0] > 0.2875) ? 0 : 4 - int(direct.size());
    for (int k = 0; k < tries && k + 1 < kept; ++k) {
      // Adds best[0..k] at the first rank below 0.7 rad that is under 0.8 of the next one. Angles
      // 0.3, 0.5: rank 0 qualifies (0.3 < 0.4). Angles 0.4, 0.45, 0.9: rank 1 qualifies (0.45 <
      // 0.72), so two are added.
      if (angle[k] < 0.7 && angle[k] < 0.8 * angle[k + 1]) {
        for (int i = 0; i <= k; ++i) added.push_back(best[i]);
        break;
      }
    }
    while (count + int(added.size()) + 6 > out.width) GrowPairs(out, count, out.width * 2);
    for (int b : added) {
      out[0][count] = a;
      out[1][count] = b;
      ++count;
    }
  }
  return count;
}

// Matches the first param_siftmatch_sub features of each photo through their full dot-product
// matrix; only the count is returned, and the pairs themselves are discarded.
int TwoViewMatcher::ComputeMatchPP() {
  const int sub = GlobalConfig::param_siftmatch_sub;
  const int n1 = image1->locations ? std::min(sub, image1->locations->height) : 0;
  const int n2 = image2->locations ? std::min(sub, image2->locations->height) : 0;
  if (n1 <= 0 || n2 <= 0) return 0;
  if (image1->preemptive_descriptors == nullptr || image2->preemptive_descriptors == nullptr) return 0;
  std::vector<int> scratch(size_t(n1) * size_t(n2));
  FeatureMatch::MultiplyDescriptorMatrix(n1, n2, image1->preemptive_descriptors,
                                         image2->preemptive_descriptors, scratch.data());
  Points<int> found;
  return FeatureMatch::GetMatchFromDotMatrix(n1, n2, scratch.data(), found,
                                             GlobalConfig::param_sift_max_dist,
                                             GlobalConfig::param_sift_max_dist_ratio,
                                             GlobalConfig::param_siftmatch_mbm, 1);
}

// With no pairs nothing changes. Inliers are taken only when some are given; NE is then zeroed
// because no inlier has a triangulated point yet.
void TwoViewMatcher::SetMatch(int n, int (*pairs)[2], int ni, int (*inliers)[2]) {
  if (n <= 0 || pairs == nullptr) return;
  putative_matches.resize(n, 2);
  for (int k = 0; k < n; ++k) {
    putative_matches[0][k] = pairs[k][0];
    putative_matches[1][k] = pairs[k][1];
  }
  NM = n;
  if (ni > 0 && inliers != nullptr) {
    inlier_matches.resize(ni, 2);
    for (int k = 0; k < ni; ++k) {
      inlier_matches[0][k] = inliers[k][0];
      inlier_matches[1][k] = inliers[k][1];
    }
    NF = ni;
    NE = 0;
  }
}

void TwoViewMatcher::GetInlierFeatureScales(std::vector<float>& out) {
  // Needs at least 40 inliers, a scale column (location width 4 or more) and every inlier index
  // among the loaded rows. It appends two scales per inlier, photo 1 first.
  if (NF < 40) return;
  const FeatureData::LocationData* l1 = image1->locations;
  const FeatureData::LocationData* l2 = image2->locations;
  if (l1 == nullptr || l2 == nullptr || l1->width < 4 || l2->width < 4) return;
  if (!IndicesLoaded(*image1, inlier_matches[0], NF) || !IndicesLoaded(*image2, inlier_matches[1], NF)) return;
  for (int k = 0; k < NF; ++k) {
    out.push_back((*l1)[inlier_matches[0][k]][3]);
    out.push_back((*l2)[inlier_matches[1][k]][3]);
  }
  GlobalTasks::GlobalPrintFormated("# Matches:\t%d\r\n", NF);
}

// Fails at the first index outside [0, rows); without locations any n above 0 fails, and n of 0
// always passes.
int TwoViewMatcher::IndicesLoaded(const BasicImage& image, const int* index, int n) {
  const int rows = image.locations ? image.locations->height : 0;
  for (int k = 0; k < n; ++k) {
    if (index[k] < 0 || index[k] >= rows) return 0;
  }
  return 1;
}

void TwoViewMatcher::NormalizeIndexed(const BasicImage& image, double focal, const int* index, int n,
                                      Points<double>& out) {
  // n rows of x and y, taken relative to the image centre as principal point and divided by the
  // focal length; the indices are not bounds-checked here.
  out.resize(2, n);
  const double cx = image.PhotoINFO::width * 0.5, cy = image.PhotoINFO::height * 0.5;
  const FeatureData::LocationData& loc = *image.locations;
  for (int k = 0; k < n; ++k) {
    out[k][0] = (loc[index[k]][0] - cx) / focal;
    out[k][1] = (loc[index[k]][1] - cy) / focal;
  }
}

// Writes x and y interleaved, so out must hold 2n doubles.
void TwoViewMatcher::PixelsIndexed(const BasicImage& image, const int* index, int n, double* out) {
  const FeatureData::LocationData& loc = *image.locations;
  for (int k = 0; k < n; ++k) {
    out[2 * k] = loc[index[k]][0];
    out[2 * k + 1] = loc[index[k]][1];
  }
}
