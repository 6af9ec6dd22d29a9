// Analyses of the match graph beyond the spanning forest: triplet counts,
// the third-photo search, the weak-triplet report and partitions of the
// photo slots (cut masks).
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "matching/TwoViewMatcher.h"

namespace {

// Epipole forwardness above which a pair is not trusted to seed a cluster.
const double kEpipoleForwardnessLimit = 0.95;

// A pair with fewer than 3m F-inliers needs homography support to count.
bool IsLinked(const TwoViewMatcher* p, int m) {
  // Worked case with m = 10: NF = 30 links on its own, NF = 25 also needs NH >= 10 or NH2 >= 15,
  // and NF < 10 never links. NF != 0 keeps m <= 0 from linking an empty pair.
  return p && p->NF >= m && p->NF != 0 && (p->NF >= 3 * m || p->NH >= m || p->NH2 - 5 >= m);
}

// Row of a pair's match arrays that holds the photo's features.
int RowOf(const TwoViewMatcher* p, const BasicImage* photo) { return p->image1 == photo ? 0 : 1; }

// The name quoted for a line of a cmd script; empty when no quoting can
// keep the script language from reading something into it.
std::string ScriptQuoted(const std::string& text) {
  // Rejects the quote, %, ! and ^ characters and any control character. For example, a b.jpg
  // becomes "a b.jpg".
  for (char c : text) {
    if (c == '"' || c == '%' || c == '!' || c == '^' || static_cast<unsigned char>(c) < 0x20) return "";
  }
  return "\"" + text + "\"";
}

// Renumbers the labels of mask (>= 0) densely in ascending label order and
// drops clusters of one slot (-1); sizes gets one entry per cluster.
int RenumberClusters(std::vector<int>& mask, std::vector<int>& sizes, int drop_singles) {
  // Worked case, mask {3,3,1,5}: with drop_singles 0 the labels 1, 3 and 5 become 0, 1 and 2,
  // giving {1,1,0,2} and sizes {1,2,1}. With drop_singles 1 only label 3 survives, giving
  // {0,0,-1,-1} and sizes {2}. Values outside [0, n) become -1.
  const int n = static_cast<int>(mask.size());
  std::vector<int> count(n, 0);
  for (int v : mask)
    if (v >= 0 && v < n) ++count[v];
  std::vector<int> label(n, -1);
  sizes.clear();
  for (int v = 0; v < n; ++v) {
    if (count[v] == 0 || (drop_singles && count[v] == 1)) continue;
    label[v] = static_cast<int>(sizes.size());
    sizes.push_back(count[v]);
  }
  for (int& v : mask) v = v >= 0 && v < n ? label[v] : -1;
  return static_cast<int>(sizes.size());
}

void PrintPartition(const std::vector<int>& sizes) {
  GlobalTasks::GlobalPrintFormated("partition into %d: ", static_cast<int>(sizes.size()));
  for (int s : sizes) GlobalTasks::GlobalPrintFormated("%d, ", s);
  GlobalTasks::GlobalPrintFormated("\r\n");
}

}  // namespace

// ---- Triplets

int NViewMatcher::GetTripletMatch(TwoViewMatcher* p1, TwoViewMatcher* p2, TwoViewMatcher* p3, int both) {
  // Counts p1's inlier matches confirmed by the two other pairs. X is the photo p1 shares with p2,
  // and Y is p1's other photo, which p3 must contain. Marks go 1 for a feature in p1's inliers and
  // 2 once the other pair also matched it. With both set, a match needs both ends confirmed.
  const int m = param_pair_inlier_num_min;
  if (!p1 || !p2 || !p3 || p1->NF < m || p1->NF <= 0) return 0;
  BasicImage* X = (p1->image2 == p2->image1 || p1->image2 == p2->image2) ? p1->image2 : p1->image1;
  BasicImage* Y = X == p1->image1 ? p1->image2 : p1->image1;
  const int nx = std::max(X->count, 0), ny = std::max(Y->count, 0);
  std::vector<unsigned char> mx(nx, 0), my(ny, 0);
  // Only rows that exist and at most NF columns are read, so a short inlier array limits the
  // count.
  auto usable = [](const TwoViewMatcher* p) { return p->inlier_matches.height >= 2 ? std::min(p->NF, p->inlier_matches.width) : 0; };

  const int n1 = usable(p1);
  const int* x1 = p1->inlier_matches[RowOf(p1, X)];
  const int* y1 = p1->inlier_matches[RowOf(p1, Y)];
  for (int k = 0; k < n1; ++k) {
    if (x1[k] >= 0 && x1[k] < nx) mx[x1[k]] = 1;
    if (y1[k] >= 0 && y1[k] < ny) my[y1[k]] = 1;
  }
  // Confirmed: a feature of P1 that the third photo's pair also matched.
  auto confirm = [](const TwoViewMatcher* p, const int* row, std::vector<unsigned char>& marks) {
    const int n = p->inlier_matches.height >= 2 ? std::min(p->NF, p->inlier_matches.width) : 0;
    for (int k = 0; k < n; ++k) {
      const int f = row[k];
      if (f >= 0 && f < static_cast<int>(marks.size()) && marks[f]) marks[f] = 2;
    }
  };
  // A pair below m confirms nothing, so with both set the result is then 0.
  if (p2->NF >= m && usable(p2) > 0) confirm(p2, p2->inlier_matches[RowOf(p2, X)], mx);
  if (p3->NF >= m && usable(p3) > 0) confirm(p3, p3->inlier_matches[RowOf(p3, Y)], my);

  int count = 0;
  for (int k = 0; k < n1; ++k) {
    const bool cx = x1[k] >= 0 && x1[k] < nx && mx[x1[k]] == 2;
    const bool cy = y1[k] >= 0 && y1[k] < ny && my[y1[k]] == 2;
    count += both ? (cx && cy) : (cx || cy);
  }
  return count;
}

// With outside set, picks a photo outside the model, not yet tried, matched to both with NF >= m,
// maximising the larger NF. Otherwise picks a model photo IsLinked to both that sees the fewest
// points. Ties go to the later slot, and -1 means none found.
int NViewMatcher::FindWeakLinkTriplet(ModelNV* model, int i1, int i2, int& score, int outside) {
  const int m = param_pair_inlier_num_min;
  const int n = image_count();
  // Slots past the end of tried_mask count as untried.
  auto tried = [&](int a) { return a < static_cast<int>(model->tried_mask.size()) && model->tried_mask[a] != 0; };
  int result = -1;
  if (outside) {
    score = 0;
    for (int a = 0; a < n; ++a) {
      if (a == i1 || a == i2 || tried(a) || model->HaveFrame(a)) continue;
      const TwoViewMatcher* p1 = GetMatcher(a, i1);
      const TwoViewMatcher* p2 = GetMatcher(a, i2);
      if (!p1 || !p2 || p1->NF < m || p2->NF < m) continue;
      const int value = std::max(p1->NF, p2->NF);
      if (value >= score) {
        score = value;
        result = a;
      }
    }
    return result;
  }
  // INT_MAX lets the first candidate win; score is reset to 0 when none qualifies.
  score = INT_MAX;
  for (int a = 0; a < n; ++a) {
    if (a == i1 || a == i2 || tried(a) || !model->HaveFrame(a)) continue;
    if (!IsLinked(GetMatcher(a, i1), m) || !IsLinked(GetMatcher(a, i2), m)) continue;
    const int value = model->GetPointsSeenByCamera(a);
    if (value <= score) {
      score = value;
      result = a;
    }
  }
  if (result < 0) score = 0;
  return result;
}

// Both photos must be in the current model and share at least param_new_cam_projection_min points
// as counted by GetPointShareCount.
int NViewMatcher::FindWeakLinkTriplet(int i1, int i2, int outside) {
  ModelNV* model = GetCurrentModel();
  if (!model->HaveFrame(i1) || !model->HaveFrame(i2)) return -1;
  const int least = param_new_cam_projection_min;
  if (model->GetPointShareCount(i1, i2, least, nullptr) < least) return -1;
  int score = 0;
  return FindWeakLinkTriplet(model, i1, i2, score, outside);
}

// For each photo c outside the model, finds the model pair a, b with the strongest links to c,
// min(NF of a–c, NF of b–c), whose three-view support stays below param_new_cam_projection_min. It
// then writes cmd lines that copy the three photos' files into a new numbered folder. The file is
// written even when the script is empty.
void NViewMatcher::FindAllWeakTriplets(const char* path) {
  const char* file = path ? path : "triplets.cmd";
  std::string script;
  ModelNV* model = GetCurrentModel();
  const int n = image_count();
  const int m = param_pair_inlier_num_min;
  int triplets = 0;
  if (model->track_count > 1 && n >= 2) {
    std::vector<int> cameras;
    for (int s = 0; s < n; ++s)
      if (model->HaveFrame(s)) cameras.push_back(s);
    for (int c = 0; c < n; ++c) {
      if (model->HaveFrame(c)) continue;
      int best = 0, best_a = -1, best_b = -1;
      for (size_t ib = 0; ib < cameras.size(); ++ib) {
        const int b = cameras[ib];
        for (size_t ia = 0; ia < ib; ++ia) {
          const int a = cameras[ia];
          TwoViewMatcher* ab = GetMatcher(a, b);
          TwoViewMatcher* ac = GetMatcher(a, c);
          TwoViewMatcher* bc = GetMatcher(b, c);
          if (!ab || ab->NF < 40 || !IsLinked(ac, m) || !IsLinked(bc, m)) continue;
          if (ab->NE <= 0 && ac->NE <= 0 && bc->NE <= 0) continue;
          const int w = std::min(ac->NF, bc->NF);
          if (w <= best) continue;
          // Here X is c and Y is a, so this counts a–c inliers whose c feature b–c also matched or
          // whose a feature a–b also matched. Triplets reaching the threshold are not weak and are
          // skipped.
          if (GetTripletMatch(ac, bc, ab, 0) >= param_new_cam_projection_min) continue;
          best = w;
          best_a = a;
          best_b = b;
        }
      }
      if (best <= 0) continue;
      const int r1 = rand();
      const int r2 = rand();
      // Gives a seven-digit name from 1000000 to 9999999. For example, r1 = 20 and r2 = 1234567
      // give 3·1000000 + 234567 = 3234567.
      const int folder = (r1 % 9 + 1) * 1000000 + r2 % 1000000;
      const std::string d = std::to_string(folder);
      const std::string names[3] = {ScriptQuoted(std::string(image_list[best_b]->path) + ".*"),
                                    ScriptQuoted(std::string(image_list[best_a]->path) + ".*"),
                                    ScriptQuoted(std::string(image_list[c]->path) + ".*")};
      if (names[0].empty() || names[1].empty() || names[2].empty()) {
        GlobalTasks::GlobalPrintFormated("WARNING: photo paths of %d, %d, %d cannot be named safely in a script\r\n",
                                         best_b, best_a, c);
      } else {
        script += "mkdir " + d + "\n";
        // The trailing ".*" wildcard copies every file named by the photo path plus any extension,
        // and the backslash targets the folder.
        for (const std::string& name : names) script += "copy " + name + " " + d + "\\\n";
      }
      // The count also grows for triplets whose names were rejected, so printed numbers and script
      // folders can differ.
      ++triplets;
      GlobalTasks::GlobalPrintFormated("%d: %d, %d, %d :  %d\r\n", triplets, best_b, best_a, c, best);
    }
  }
  GlobalUtil::WriteWholeFile(file, script.data(), script.size());
}

// ---- Cut masks

int NViewMatcher::GetCutMaskGreedy(std::vector<int>& mask, std::vector<int>& sizes) {
  // Joins slots through pairs with NF >= m by relabelling i's whole component to j. Worked case,
  // links 0–1 and 1–2 in three slots: {0,1,2} becomes {1,1,2} at j = 1 and {2,2,2} at j = 2.
  // Labels are then renumbered so that cluster 0 is the largest.
  const int n = image_count();
  const int m = param_pair_inlier_num_min;
  mask.resize(n);
  std::iota(mask.begin(), mask.end(), 0);
  // Each component ends up numbered by its highest slot.
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      if (mask[i] == j) continue;
      const TwoViewMatcher* p = GetMatcher(i, j);
      if (!p || p->NF < m) continue;
      const int old = mask[i];
      for (int k = 0; k < j; ++k)
        if (mask[k] == old) mask[k] = j;
    }
  }
  const int count = RenumberClusters(mask, sizes, 0);
  // Largest first; equal sizes keep their order.
  std::vector<int> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sizes[a] > sizes[b]; });
  std::vector<int> rank(count), sorted(count);
  for (int r = 0; r < count; ++r) {
    rank[order[r]] = r;
    sorted[r] = sizes[order[r]];
  }
  // rank maps each dense label to its place by size, and sizes is reordered to match.
  for (int& v : mask) v = rank[v];
  sizes.swap(sorted);
  return count;
}

// First pairs up free slots: it repeatedly takes the seed with the highest NE whose two slots are
// both unassigned. Then it merges clusters over the strongest pair with NF > m whose joined size
// fits a bound of 4, 8, 16 and so on. Slots in no seed stay -1. Returns the cluster count.
int NViewMatcher::GetCutMaskNew(std::vector<int>& mask, std::vector<int>& sizes, int largest) {
  const int n = std::min(image_count(), pair_matrix.size);
  const int m = param_pair_inlier_num_min;
  mask.assign(image_count(), -1);
  sizes.clear();

  // Pairs fit to start a reconstruction, in matrix walk order.
  struct Seed {
    int i, j, ne;
  };
  std::vector<Seed> seeds;
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      TwoViewMatcher* p = pair_matrix.at(i, j);
      if (!p || GetMatcherInitializationScore(p->NF, p->NE, p->NH, p->AA) <= 0) continue;
      double epipole = 0, ratio = 0;
      p->CheckEssentialMatrix(epipole, ratio);
      if (epipole < kEpipoleForwardnessLimit) seeds.push_back({i, j, p->NE});
    }
  }
  int clusters = 0;
  for (;;) {
    const Seed* best = nullptr;
    for (const Seed& s : seeds)
      if (mask[s.i] < 0 && mask[s.j] < 0 && (!best || s.ne > best->ne)) best = &s;
    if (!best) break;
    mask[best->i] = mask[best->j] = clusters++;
    sizes.push_back(2);
  }
  // Up to 2 only the disjoint seed pairs are returned.
  if (largest <= 2) return clusters;

  for (int bound = 4;;) {
    int merged = 0;
    for (;;) {
      int bi = -1, bj = -1, best_nf = 0;
      for (int j = 1; j < n; ++j) {
        for (int i = 0; i < j; ++i) {
          const int ci = mask[i], cj = mask[j];
          if (ci < 0 || cj < 0 || ci == cj || sizes[ci] + sizes[cj] > bound) continue;
          const TwoViewMatcher* p = pair_matrix.at(i, j);
          if (!p || p->NF <= m) continue;
          // Strictly greater keeps the first such pair in walk order on ties.
          if (bi < 0 || p->NF > best_nf) {
            bi = i;
            bj = j;
            best_nf = p->NF;
          }
        }
      }
      if (bi < 0) break;
      const int keep = std::min(mask[bi], mask[bj]), gone = std::max(mask[bi], mask[bj]);
      const int last = clusters - 1;
      for (int& v : mask)
        if (v == gone) v = keep;
      sizes[keep] += sizes[gone];
      // Moving the last label into the freed one keeps labels dense from 0, so sizes can simply
      // pop its last entry.
      if (gone != last) {
        for (int& v : mask)
          if (v == last) v = gone;
        sizes[gone] = sizes[last];
      }
      sizes.pop_back();
      --clusters;
      ++merged;
    }
    // A bound that allows no merge ends the loop without trying a larger bound. Worked case,
    // largest = 10: rounds run at bounds 4 and 8, then 16 >= 10 stops, so clusters reach at most
    // 8.
    if (!merged) break;
    bound *= 2;
    if (largest <= bound) break;
  }
  return clusters;
}

// Each slot joins its strongest IsLinked partner by highest NF, first on ties, in a union-find
// with path halving. Single slots are dropped to -1. The clusters are then joined first over
// seed-worthy links while the joined size stays below largest, then over links with NF > 30 when
// either side has at most 4 slots.
int NViewMatcher::GetCutMaskParent(std::vector<int>& mask, std::vector<int>& sizes, int largest) {
  const int slots = image_count();
  const int n = std::min(slots, pair_matrix.size);
  const int m = param_pair_inlier_num_min;

  // Trees of the strongest-partner relation, as labels by their root.
  std::vector<int> label(slots);
  std::iota(label.begin(), label.end(), 0);
  auto root = [&](int v) {
    while (label[v] != v) v = label[v] = label[label[v]];
    return v;
  };
  for (int i = 0; i < n; ++i) {
    int parent = -1, best = 0;
    for (int k = 0; k < n; ++k) {
      if (k == i) continue;
      const TwoViewMatcher* p = GetMatcher(i, k);
      if (IsLinked(p, m) && (parent < 0 || p->NF > best)) {
        parent = k;
        best = p->NF;
      }
    }
    // Slots at or beyond n have no partners and so end up as dropped singletons.
    if (parent >= 0) label[root(i)] = root(parent);
  }
  mask.resize(slots);
  for (int i = 0; i < slots; ++i) mask[i] = root(i);
  RenumberClusters(mask, sizes, 1);

  struct Link {
    int i, j, nf;
  };
  std::vector<Link> fit, other;
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      TwoViewMatcher* p = pair_matrix.at(i, j);
      if (!p || mask[i] < 0 || mask[j] < 0 || mask[i] == mask[j]) continue;
      // Starting at 1 keeps pairs that are not seed-worthy out of fit, since 1 is never below the
      // 0.95 limit.
      double epipole = 1, ratio = 0;
      const bool seed = GetMatcherInitializationScore(p->NF, p->NE, p->NH, p->AA) > 0;
      if (seed) p->CheckEssentialMatrix(epipole, ratio);
      if (seed && epipole < kEpipoleForwardnessLimit)
        fit.push_back({i, j, p->NF});
      else if (p->NF > 30)
        other.push_back({i, j, p->NF});
    }
  }
  auto merge = [&](int a, int b) {
    const int keep = std::min(mask[a], mask[b]), gone = std::max(mask[a], mask[b]);
    for (int& v : mask)
      if (v == gone) v = keep;
    sizes[keep] += sizes[gone];
    // Zeroed sizes need no compaction; the final RenumberClusters recounts sizes from mask.
    sizes[gone] = 0;
  };
  auto prune = [&](std::vector<Link>& links) {
    links.erase(std::remove_if(links.begin(), links.end(), [&](const Link& l) { return mask[l.i] == mask[l.j]; }),
                links.end());
  };
  // accept(ci, cj): whether the two clusters may be joined.
  auto merge_all = [&](std::vector<Link>& links, auto accept) {
    for (;;) {
      // Links inside one cluster are removed each round, and each merge removes a cluster, so the
      // loop ends.
      prune(links);
      const Link* best = nullptr;
      for (const Link& l : links)
        if (accept(mask[l.i], mask[l.j]) && (!best || l.nf > best->nf)) best = &l;
      if (!best) return;
      merge(best->i, best->j);
    }
  };
  merge_all(fit, [&](int a, int b) { return sizes[a] + sizes[b] < largest; });
  merge_all(other, [&](int a, int b) { return sizes[a] <= 4 || sizes[b] <= 4; });

  const int count = RenumberClusters(mask, sizes, 1);
  PrintPartition(sizes);
  return count;
}

// The third argument is ignored, and the partition is the spanning forest's components.
int NViewMatcher::GetCutMaskMST(std::vector<int>& mask, std::vector<int>& sizes, int) {
  UpdateSpaningForest(0);
  mask = spanning_forest.component_id;
  sizes = spanning_forest.component_size;
  PrintPartition(sizes);
  return static_cast<int>(sizes.size());
}

// For slots i and j that are two forest hops apart through a k adjacent to both, e counts k–j
// inliers confirmed by i–j at j or by i–k at k, and f counts i–k inliers confirmed by i–j at i or
// by k–j at k. When e is below 10 the pair (i, k) is appended, and when f is below 10 the pair (j,
// k). Output vectors are appended to, not cleared.
void NViewMatcher::FindWeakLinksT(std::vector<int>& first, std::vector<int>& second) {
  UpdateSpaningForest(0);
  const int n = image_count();
  const Points<unsigned short>& hops = spanning_forest.hop_distance;
  // A hop matrix that is not n by n yields no pairs.
  if (n == 0 || hops.width != n || hops.height != n) return;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      if (hops[i][j] != 2) continue;
      for (int k = 0; k < n; ++k) {
        if (hops[i][k] != 1 || hops[k][j] != 1) continue;
        TwoViewMatcher* ij = GetMatcher(i, j);
        TwoViewMatcher* kj = GetMatcher(k, j);
        TwoViewMatcher* ik = GetMatcher(i, k);
        if (!ij || !kj || !ik) continue;
        const int e = GetTripletMatch(kj, ij, ik, 0);
        const int f = GetTripletMatch(ik, ij, kj, 0);
        if (e < 10) {
          first.push_back(i);
          second.push_back(k);
        }
        if (f < 10) {
          first.push_back(j);
          second.push_back(k);
        }
      }
    }
  }
}
