// The strong core of the match graph: top-match marks on the pair matchers
// and the maximum spanning forest over the marked links.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"

// A pair with NF of 0 or below min_inliers fails outright. Otherwise any one of three tests
// suffices. For example, with min 20, NF 60 passes on NF alone, while NF 45 needs NH of at least
// 20 or NH2 of at least 25.
int NViewMatcher::IsLinkedPair(const TwoViewMatcher* pair, int min_inliers) {
  const int m = min_inliers;
  if (!pair || pair->NF == 0 || pair->NF < m) return 0;
  return pair->NF >= 3 * m || pair->NH >= m || pair->NH2 - 5 >= m;
}

// NP doubles here as the top-match mark, so any preemptive count it held is overwritten with 0 or
// 1.
void NViewMatcher::MarkTopImageMatches() {
  const int n = std::min(image_count(), pair_matrix.size);
  const int m = param_pair_inlier_num_min;
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      if (TwoViewMatcher* pair = pair_matrix.at(i, j)) pair->NP = 0;
    }
  }
  const int top = top_match_count;
  // With top at 0, every mark stays cleared.
  if (top <= 0) return;

  // Per photo its `top` strongest partners, sorted by descending NF; an
  // equal count never displaces an earlier partner. A photo has at most
  // n - 1 partners, whatever count was typed.
  std::vector<std::pair<int, int>> best(std::min(top, std::max(n - 1, 1)));
  for (int i = 0; i < n; ++i) {
    // Unfilled slots hold count 0 and partner -1.
    std::fill(best.begin(), best.end(), std::make_pair(0, -1));
    for (int k = 0; k < n; ++k) {
      if (k == i) continue;
      const TwoViewMatcher* pair = GetMatcher(i, k);
      // A partner must beat the last kept count. With top 2 and three partners at NF 50, the first
      // two are kept and the third is rejected because 50 is not greater than 50.
      if (!pair || pair->NF < m || pair->NF <= best.back().first) continue;
      int p = 0;
      while (best[p].first >= pair->NF) ++p;
      // The strict comparison above guarantees a slot p with a smaller count exists. Inserting
      // there and dropping the last entry keeps the list sorted and its length fixed.
      best.insert(best.begin() + p, std::make_pair(pair->NF, k));
      best.pop_back();
    }
    for (const auto& entry : best) {
      // Slots still at count 0 end the filled part of the list.
      if (entry.first <= 0) break;
      // A pair is marked when either of its photos selects it.
      GetMatcher(i, entry.second)->NP = 1;
    }
  }

  // Photo sequences: each photo also keeps its successors in name order.
  const int window = sequence_window;
  if (window <= 0) return;
  std::vector<std::pair<std::string, int>> names;
  names.reserve(n);
  for (int i = 0; i < n; ++i) {
    const BasicImage* photo = image_list[i];
    // Sorted by title, with equal titles ordered by photo index. Null photos sort first under an
    // empty name.
    names.emplace_back(photo && photo->title ? photo->title : "", i);
  }
  std::sort(names.begin(), names.end());
  for (int p = 0; p < n; ++p) {
    // With window 2 and names a, b, c, d, the pairs ab, ac, bc, bd and cd are marked when their NF
    // reaches the minimum.
    for (int q = p + 1; q < n && q <= p + window; ++q) {
      TwoViewMatcher* pair = GetMatcher(names[p].second, names[q].second);
      if (pair && pair->NF >= m) pair->NP = 1;
    }
  }
}

void NViewMatcher::GetPairMatchLinks(std::vector<MaximumSpanningForest::Link>& links) {
  MarkTopImageMatches();
  const int n = image_count();
  const int rows = std::min(n, pair_matrix.size);
  const int m = param_pair_inlier_num_min;
  for (int i = 0; i + 1 < rows; ++i) {
    for (int j = i + 1; j < rows; ++j) {
      const TwoViewMatcher* pair = pair_matrix.at(i, j);
      if (!pair) continue;
      // When top_match_count is nonzero, only pairs marked by MarkTopImageMatches become links.
      if (top_match_count != 0 && pair->NP == 0) continue;
      if (!IsLinkedPair(pair, m)) continue;
      // The weight is 65536 - NF (for example, NF 200 gives 65336), so stronger pairs carry
      // smaller weights and an ascending sort visits them first. The code j * n + i is decoded
      // with the same n from image_count().
      links.emplace_back(static_cast<unsigned short>(-pair->NF), j * n + i);
    }
  }
}

MaximumSpanningForest::~MaximumSpanningForest() { ReleaseMatrices(); }

// Returns n when the forest is built and 0 when it is not. An empty link list also returns 0.
int MaximumSpanningForest::ComputeSpanningForest(int n, std::vector<Link>& links) {
  // Distances are 16-bit and the matrices n x n.
  if (links.empty() || n < 1 || n >= 65536) return 0;
  adjacency.resize(n, n);
  hop_distance.resize(n, n);
  // If either matrix does not report n rows after resizing, both are released and nothing is
  // computed.
  if (adjacency.height != n || hop_distance.height != n) {
    ReleaseMatrices();
    return 0;
  }
  std::memset(adjacency.data, 0, sizeof(unsigned char) * size_t(n) * size_t(n));
  // n marks unreachable, since any real hop count in an n-node forest is below n.
  std::fill(hop_distance.data, hop_distance.data + size_t(n) * size_t(n), static_cast<unsigned short>(n));
  component_id.assign(n, -1);

  std::sort(links.begin(), links.end());

  // Kruskal with dense tree numbers 0 .. trees - 1.
  int trees = 0;
  const long long codes = static_cast<long long>(n) * n;
  for (const Link& link : links) {
    // Codes outside 0 to n*n - 1 are dropped. For a valid code, u is the larger index and v the
    // smaller.
    if (link.second < 0 || link.second >= codes) continue;
    const int u = link.second / n, v = link.second % n;
    int& a = component_id[u];
    int& b = component_id[v];
    // Both ends in the same tree would close a cycle, so the link is skipped.
    if (a >= 0 && a == b) continue;
    if (a < 0 && b < 0) {
      a = b = trees++;
    } else if (a < 0) {
      a = b;
    } else if (b < 0) {
      b = a;
    } else {
      // For example, with trees numbered 0, 1 and 2, merging 0 and 1 relabels 1 as 0 and then 2 as
      // 1, leaving trees 0 and 1.
      const int s = std::min(a, b), l = std::max(a, b);
      --trees;
      // The highest number moves into the gap the merged tree leaves.
      for (int& id : component_id) {
        if (id == l) id = s;
      }
      for (int& id : component_id) {
        if (id == trees) id = l;
      }
    }
    // Only links accepted by Kruskal enter the adjacency, so it holds a forest.
    adjacency[u][v] = adjacency[v][u] = 1;
  }

  std::vector<int> queue(n);
  // One breadth-first search runs per source over the full adjacency rows. In a forest, each photo
  // is queued at most once per source, so a queue of n suffices.
  for (int s = 0; s < n; ++s) {
    unsigned short* distance = hop_distance[s];
    distance[s] = 0;
    int head = 0, tail = 0;
    queue[tail++] = s;
    while (head < tail) {
      const int v = queue[head++];
      const unsigned char* row = adjacency[v];
      for (int u = 0; u < n; ++u) {
        if (u == v || !row[u] || distance[v] + 1 >= distance[u]) continue;
        distance[u] = static_cast<unsigned short>(distance[v] + 1);
        queue[tail++] = u;
      }
    }
  }

  // Sizes are indexed by tree number. Photos in no accepted link keep id -1 and are not counted.
  component_size.assign(trees + 1, 0);
  for (int id : component_id) {
    if (id >= 0) ++component_size[id];
  }
  return n;
}

void NViewMatcher::UpdateSpaningForest(int force) {
  const int valid = GetValidImageNum();
  if (valid == 0) return;
  // Without force, the forest is rebuilt only when the valid photo count has changed. A count of 0
  // leaves the previous forest in place.
  if (force == 0 && valid == valid_image_count) return;
  valid_image_count = valid;
  std::vector<MaximumSpanningForest::Link> links;
  GetPairMatchLinks(links);
  spanning_forest.ComputeSpanningForest(image_count(), links);
}
