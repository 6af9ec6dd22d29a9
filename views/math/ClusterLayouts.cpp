/*
 * Builds thumbnail grids for photo clusters and photo pairs from the workspace's slot list and
 * pair matrix. GetSubdivisionLayout counts and renumbers clusters, calls WalkColumns for a
 * shrinking column height, and then fills the grid. GetSubdivisionXLayout and
 * FindSpecialImagePairs each collect matching first and second slot lists from the upper triangle
 * of the pair matrix. They pass these lists to GetPairGroupLayout, which lays each pair out two
 * rows tall. Grid cells hold an index into the photo list, or -1.
 */
#include "views/math/ClusterLayouts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/GlobalTasks.h"
#include "matching/TwoViewMatcher.h"

namespace {

// Rounds up for positive b; for example, CeilDiv(15, 14) = 2 and CeilDiv(28, 14) = 2.
int CeilDiv(int a, int b) { return (a + b - 1) / b; }

// Where each cluster goes for a column height: the column it starts in and
// its first row (0 for clusters with columns of their own).
struct Placement {
  int column = -1;
  int row = 0;
};

// The column walk for height c; returns the column count.
int WalkColumns(const std::vector<int>& sizes, int c, std::vector<int>& column_starts,
                std::vector<Placement>& placements) {
  // Example with c = 14 and sizes {20, 5, 4, 3}: cluster 0 (20 >= 12) takes columns 0 and 1.
  // Cluster 1 opens column 2, using rows 0 to 4. Cluster 2 starts at row 6 (used becomes 10), and
  // cluster 3 fits because 10 + 3 < 14, so it starts at row 11. The walk returns 3 and
  // column_starts ends as {2}.
  const int count = static_cast<int>(sizes.size());
  column_starts.clear();
  placements.assign(count, Placement());
  int columns = 0;
  int k = 0;
  while (k < count) {
    const int size = sizes[k];
    // Empty clusters get no column and keep column -1.
    if (size == 0) {
      ++k;
      continue;
    }
    placements[k].column = columns;
    if (size >= c - 2) {
      columns += CeilDiv(size, c);
      ++k;
    } else {
      // A column of its own, shared by the clusters after it while they fit.
      ++columns;
      int used = size;
      // The strict test keeps the joining cluster's last row, used + sizes[k], at or below c - 1,
      // after the blank cell at row used.
      for (++k; k < count && used + sizes[k] < c; ++k) {
        placements[k].column = columns - 1;
        placements[k].row = used + 1;
        used += 1 + sizes[k];
      }
    }
    column_starts.push_back(columns);
  }
  // The value pushed last is the total column count, not a start, so it is dropped.
  if (!column_starts.empty()) column_starts.pop_back();
  return columns;
}

}  // namespace

void GetSubdivisionLayout(NViewMatcher& workspace, std::vector<int>& labels, std::vector<BasicImage*>& photos,
                          Points<int>& grid, std::vector<int>& column_starts) {
  if (labels.empty()) return;
  // Limiting to both counts means labels beyond the slot list are ignored, and so are slots beyond
  // the label list.
  const int n = std::min(workspace.image_count(), static_cast<int>(labels.size()));
  // A cut mask numbers its clusters below the slot count; a larger number
  // counts as no cluster.
  auto cluster = [&](int s) { return labels[s] < n ? labels[s] : -1; };
  int count = 0;
  // count is one past the largest valid label; labels need not be contiguous, so unused numbers
  // become clusters of size 0.
  for (int s = 0; s < n; ++s) count = std::max(count, cluster(s) + 1);
  // The photo list is replaced before the empty check, so it changes even when the grid is
  // released.
  photos = workspace.image_list;
  column_starts.clear();
  if (count == 0) {
    grid.release();
    return;
  }

  std::vector<int> sizes(count, 0);
  for (int s = 0; s < n; ++s) {
    if (cluster(s) >= 0) ++sizes[cluster(s)];
  }
  // Clusters of more than 2 photos first, by decreasing size.
  std::vector<int> order(count);
  for (int k = 0; k < count; ++k) order[k] = k;
  // Selection pass: for each position j, it picks the largest later size that exceeds sizes[j],
  // and swaps only when that size is above 2. For example, sizes {1, 2, 5} become {5, 2, 1} with
  // order {2, 1, 0}.
  for (int j = 0; j < count; ++j) {
    int pick = -1;
    for (int q = j + 1; q < count; ++q) {
      if (sizes[q] > sizes[j] && (pick < 0 || sizes[q] > sizes[pick])) pick = q;
    }
    if (pick >= 0 && sizes[pick] > 2) {
      std::swap(sizes[j], sizes[pick]);
      std::swap(order[j], order[pick]);
    }
  }
  std::vector<int> renumber(count);
  // order[k] is the old number now at position k, so renumber maps old to new. With order {2, 1,
  // 0}, old cluster 2 becomes 0. sizes is already permuted to match.
  for (int k = 0; k < count; ++k) renumber[order[k]] = k;
  for (int s = 0; s < n; ++s) {
    if (cluster(s) >= 0) labels[s] = renumber[labels[s]];
  }

  std::vector<Placement> placements;
  // The height goes 14, 11, 8, 5, 2 (minus 3 while at least 5, otherwise halved). It stops at the
  // first height whose walk gives at least 3c/4 columns, for example 10 columns at c = 14.
  int c = 14;
  int columns = WalkColumns(sizes, c, column_starts, placements);
  while (columns < (3 * c) / 4 && c > 2) {
    c = c < 5 ? c / 2 : c - 3;
    columns = WalkColumns(sizes, c, column_starts, placements);
  }

  grid.resize(columns, c);
  // If resize does not produce columns x c, the grid is left unfilled.
  if (grid.width != columns || grid.height != c) return;
  std::fill(grid.data, grid.data + size_t(columns) * size_t(c), -1);
  std::vector<int> member(count, 0);
  for (int s = 0; s < n; ++s) {
    const int k = cluster(s);
    if (k < 0) continue;
    const Placement& at = placements[k];
    // member[k] counts the photos of cluster k placed so far, in slot order.
    const int h = member[k]++;
    // A joining cluster fills downward from its start row. A column-taking cluster uses h % c as
    // the row and h / c as the extra column, so with c = 14 its 15th photo lands at row 0 of its
    // second column.
    if (at.row > 0) {
      grid[at.row + h][at.column] = s;  // shares the column of an earlier cluster
    } else {
      grid[h % c][at.column + h / c] = s;
    }
  }
}

void GetPairGroupLayout(NViewMatcher& workspace, const std::vector<int>& first, const std::vector<int>& second,
                        std::vector<BasicImage*>& photos, Points<int>& grid) {
  const int n = workspace.image_count();
  std::vector<std::pair<int, int>> pairs;
  // Only the shorter list's length counts, and pairs naming a slot outside 0..n-1 are dropped.
  const size_t given = std::min(first.size(), second.size());
  for (size_t i = 0; i < given; ++i) {
    if (first[i] >= 0 && first[i] < n && second[i] >= 0 && second[i] < n) pairs.emplace_back(first[i], second[i]);
  }
  const int k = static_cast<int>(pairs.size());
  if (k == 0) return;
  // There are e columns, and each group of pairs takes three rows except the last, which has no
  // blank row. For k = 5: e = ceil(sqrt(15)) = 4, CeilDiv(5, 4) = 2, g = 5, and pair 4 sits in
  // column 0, rows 3 and 4.
  const int e = static_cast<int>(std::ceil(std::sqrt(3.0 * k)));
  const int g = 3 * CeilDiv(k, e) - 1;
  grid.resize(e, g);
  if (grid.width != e || grid.height != g) return;
  std::fill(grid.data, grid.data + size_t(e) * size_t(g), -1);
  // The photo list becomes one entry per pair member, so a slot that appears in several pairs is
  // listed several times; cells index this list, not slots.
  photos.resize(2 * size_t(k));
  for (int i = 0; i < k; ++i) {
    photos[2 * i] = workspace.image_list[pairs[i].first];
    photos[2 * i + 1] = workspace.image_list[pairs[i].second];
    grid[3 * (i / e)][i % e] = 2 * i;
    grid[3 * (i / e) + 1][i % e] = 2 * i + 1;
  }
}

void GetSubdivisionXLayout(NViewMatcher& workspace, const std::vector<int>& labels,
                           std::vector<BasicImage*>& photos, Points<int>& grid) {
  const int n = std::min({workspace.image_count(), workspace.pair_matrix.size, static_cast<int>(labels.size())});
  std::vector<int> first, second;
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      // Only i < j is visited, so each unordered pair is seen once. Pairs with a negative label,
      // or with both photos in one cluster, are skipped.
      if (labels[i] < 0 || labels[j] < 0 || labels[i] == labels[j]) continue;
      if (NViewMatcher::IsLinkedPair(workspace.pair_matrix.at(i, j), workspace.param_pair_inlier_num_min)) {
        first.push_back(i);
        second.push_back(j);
      }
    }
  }
  GetPairGroupLayout(workspace, first, second, photos, grid);
}

namespace {

enum Keyword { kUnknown, kF, kH, kF33, kNs, kHt, kHt2, kLow };

Keyword ReadKeyword(const char* text) {
  if (!text) return kUnknown;
  while (*text == ' ' || *text == '\t') ++text;
  static const struct {
    const char* word;
    Keyword keyword;
  } table[] = {{"f", kF}, {"h", kH}, {"f33=0", kF33}, {"ns", kNs}, {"ht", kHt}, {"ht2", kHt2}, {"low", kLow}};
  for (const auto& entry : table) {
    if (std::strcmp(text, entry.word) == 0) return entry.keyword;
  }
  return kUnknown;
}

// No putative match joins two features that are both among the first 200
// of their photos; a pair without putative matches counts as such.
bool HasNoLowIndexMatch(TwoViewMatcher& pair) {
  // Loads the default putative matches when fewer than NM columns are loaded, so this test can
  // change the pair's putative_matches.
  if (pair.putative_matches.width < pair.NM) pair.LoadDefaultPMatch();
  const Points<int>& matches = pair.putative_matches;
  if (matches.height < 2) return true;
  for (int k = 0; k < matches.width; ++k) {
    if (matches[0][k] < 200 && matches[1][k] < 200) return false;
  }
  return true;
}

bool Selects(Keyword keyword, TwoViewMatcher& pair, const std::vector<char>& is_camera, int i, int j) {
  switch (keyword) {
    case kF:
      // "f" needs at least 30 F inliers and NE equal to 0.
      return pair.NF >= 30 && pair.NE == 0;
    case kH:
      return pair.IsHomography();
    case kF33: {
      double E[3][3];
      pair.GetNormalizedFMatrix(E);
      // "f33=0" tests the bottom-right entry of the normalized F matrix against 1e-5 in magnitude.
      return std::fabs(E[2][2]) < 1e-5;
    }
    case kNs: {
      if (pair.NE <= 0) return false;
      double forwardness = 0, ratio = 0;
      pair.CheckEssentialMatrix(forwardness, ratio);
      // "ns" needs a positive NE and a forwardness of at least 0.95 from CheckEssentialMatrix.
      return forwardness >= 0.95;
    }
    case kHt:
      // 9 * NM / 10 uses integer division, so with NM = 2000 a pair needs NF above 1800, as well
      // as NF above 1000, both photos being cameras, and a homography.
      return pair.NF > 1000 && is_camera[i] && is_camera[j] && pair.IsHomography() && pair.NF > 9 * pair.NM / 10;
    case kLow:
      return HasNoLowIndexMatch(pair);
    case kHt2:  // accepted; what it should select is not settled
    case kUnknown:
      break;
  }
  return false;
}

}  // namespace

void FindSpecialImagePairs(NViewMatcher& workspace, std::vector<BasicImage*>& photos, Points<int>& grid,
                           const char* keyword) {
  const Keyword which = ReadKeyword(keyword);
  if (which == kUnknown) return;
  const int n = std::min(workspace.image_count(), workspace.pair_matrix.size);
  // is_camera marks the slots listed as cameras of the current model. An invalid model index
  // leaves every entry 0, so "ht" then selects nothing.
  std::vector<char> is_camera(n, 0);
  const int model = workspace.current_model;
  if (model >= 0 && model < static_cast<int>(workspace.model_list.size())) {
    for (int camera : workspace.model_list[model]->camera_list) {
      if (camera >= 0 && camera < n) is_camera[camera] = 1;
    }
  }
  std::vector<int> first, second;
  int counted = 0;
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      TwoViewMatcher* pair = workspace.pair_matrix.at(i, j);
      // Null entries and pairs below the inlier minimum are neither counted nor tested; counted is
      // the second number in the log line.
      if (!pair || pair->NF < workspace.param_pair_inlier_num_min) continue;
      ++counted;
      if (!Selects(which, *pair, is_camera, i, j)) continue;
      first.push_back(i);
      second.push_back(j);
    }
  }
  GetPairGroupLayout(workspace, first, second, photos, grid);
  // The line is logged even when nothing is selected, and in that case photos and grid stay as
  // passed.
  GlobalTasks::GlobalPrintFormated("%d out of %d pairs\r\n", static_cast<int>(first.size()), counted);
}
