#include "views/math/ForestLayout.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "engine/NViewMatcher.h"

namespace {

// One heap block per row, so that a column outside a row is outside its
// allocation too and the sanitizer would see it.
typedef std::vector<std::vector<int>> Cells;

// Counts as a photo while rows are pulled up, then becomes empty.
const int kPlaceholder = INT_MAX;

bool IsPhoto(int value) { return value >= 0; }

bool RowHasPhoto(const std::vector<int>& row) {
  return std::any_of(row.begin(), row.end(), IsPhoto);
}

bool ForestIsSquare(const MaximumSpanningForest& forest) {
  const int n = forest.hop_distance.width;
  return n > 0 && forest.hop_distance.height == n && forest.adjacency.width == n &&
         forest.adjacency.height == n && static_cast<int>(forest.component_id.size()) == n;
}

// The tree of a as leaf-to-root paths. parent and depth come from a
// breadth-first search over the forest's edges in slot order.
struct TreePaths {
  std::vector<int> parent, depth;
  std::vector<int> leaves;  // ascending slot order
  int deepest = 0;
};

TreePaths SearchTree(const MaximumSpanningForest& forest, int a) {
  const int n = forest.adjacency.width;
  TreePaths tree;
  tree.parent.assign(n, -1);
  tree.depth.assign(n, -1);
  std::vector<char> has_child(n, 0);
  std::vector<int> queue;
  queue.reserve(n);
  tree.depth[a] = 0;
  queue.push_back(a);
  for (size_t head = 0; head < queue.size(); ++head) {
    const int v = queue[head];
    const unsigned char* row = forest.adjacency[v];
    for (int u = 0; u < n; ++u) {
      if (!row[u] || tree.depth[u] >= 0) continue;
      tree.parent[u] = v;
      tree.depth[u] = tree.depth[v] + 1;
      has_child[v] = 1;
      queue.push_back(u);
    }
  }
  for (int s = 0; s < n; ++s) {
    if (tree.depth[s] < 0 || has_child[s]) continue;
    tree.leaves.push_back(s);
    tree.deepest = std::max(tree.deepest, tree.depth[s]);
  }
  return tree;
}

// First column from 1 on where two rows differ; the width when they never do.
int Agreement(const std::vector<int>& x, const std::vector<int>& y) {
  const int w = static_cast<int>(x.size());
  int k = 1;
  while (k < w && x[k] == y[k]) ++k;
  return k;
}

// Row of b first, then each next row the one that shares the longest
// beginning with the row before it.
void OrderRows(Cells& rows, std::vector<int>& lengths, int b_row) {
  const int h = static_cast<int>(rows.size());
  if (b_row > 0) {
    std::swap(rows[0], rows[b_row]);
    std::swap(lengths[0], lengths[b_row]);
  }
  for (int p = 1; p < h; ++p) {
    int best = p;
    int best_s = Agreement(rows[p], rows[p - 1]);
    for (int q = p + 1; q < h; ++q) {
      const int s = Agreement(rows[q], rows[p - 1]);
      // A leaf hanging right at the branch point never displaces another.
      if (s > best_s || (s == best_s && lengths[q] < lengths[best] && lengths[q] != s + 1)) {
        best = q;
        best_s = s;
      }
    }
    if (best != p) {
      std::swap(rows[p], rows[best]);
      std::swap(lengths[p], lengths[best]);
    }
  }
}

// Shows each photo once: the shared beginning of a row becomes empty, and a
// connector runs below each branch point down to the rows that leave it.
void BlankSharedBeginnings(Cells& cells) {
  enum { kKeep, kBlank, kLine };
  const int h = static_cast<int>(cells.size());
  const int w = static_cast<int>(cells[0].size());
  std::vector<std::vector<char>> mark(h, std::vector<char>(w, kKeep));
  for (int x = h - 1; x >= 1; --x) {
    int t = 0;
    for (int k = 0; k < w; ++k) {
      if (IsPhoto(cells[x][k]) && cells[x][k] == cells[x - 1][k]) t = k;
    }
    for (int y = x; y >= 1; --y) {
      if (y < x && cells[y - 1][t] != cells[x][t]) break;
      for (int k = 0; k < t; ++k) {
        if (mark[y][k] == kKeep) mark[y][k] = kBlank;
      }
      mark[y][t] = kLine;
    }
  }
  for (int r = 0; r < h; ++r) {
    for (int k = 0; k < w; ++k) {
      if (mark[r][k] == kBlank) cells[r][k] = kLayoutEmpty;
      if (mark[r][k] == kLine) cells[r][k] = kLayoutConnector;
    }
  }
}

// Row `above` can take row l: no photo over a different value, and no photo
// of row l diagonally below-left of a photo of `above`.
bool Compatible(const std::vector<int>& above, const std::vector<int>& row, int d) {
  const int w = static_cast<int>(row.size());
  for (int k = 0; k < w; ++k) {
    if (row[k] != above[k] && row[k] != kLayoutEmpty && above[k] != kLayoutEmpty) return false;
  }
  for (int k = 1; k < d && k + 1 < w; ++k) {
    if (IsPhoto(row[k]) && IsPhoto(above[k + 1])) return false;
  }
  return true;
}

// Folds the run (row `target`, columns j .. j + r - 1) into column j - 1 of
// the rows above when a connector there leaves room for it.
void FoldRun(Cells& cells, int target, int j, int r) {
  const int col = j - 1;
  int idx = target - 1;
  while (idx >= 0 && cells[idx][col] == kLayoutConnector) {
    int f = idx;
    if (idx > 1 && cells[idx][j] < 0) {
      while (cells[f - 1][col] == kLayoutConnector) {
        if (f - 1 == 1) {
          f = 1;
          break;
        }
        if (IsPhoto(cells[f - 1][j])) {
          --f;
          break;
        }
        --f;
      }
    }
    if (idx - f >= r) {
      for (int q = 0; q < r; ++q) {
        cells[f + 1 + q][col] = cells[target][j + q];
        cells[target][j + q] = kLayoutEmpty;
      }
      for (int y = f + r + 1; y <= target; ++y) cells[y][col] = kLayoutEmpty;
      cells[f + r + 1][col] = kPlaceholder;
      return;
    }
    idx = f - 1;
  }
}

// Packs each row up into the rows above it that have room, and folds short
// branches into their parent's column.
void PullRowsUp(Cells& cells, int d) {
  const int h = static_cast<int>(cells.size());
  const int w = static_cast<int>(cells[0].size());
  for (int l = 1; l < h; ++l) {
    std::vector<int>& row = cells[l];
    int j = 0;
    while (j < w && !IsPhoto(row[j])) ++j;
    if (j == w || j == 0) continue;  // column 0 always holds a line or nothing below row 0
    int run_end = j;
    while (run_end < w && IsPhoto(row[run_end])) ++run_end;
    const int r = run_end - j;

    bool foldable = true;
    if (l + 1 < h) {
      const std::vector<int>& below = cells[l + 1];
      if (below[j - 1] == kLayoutConnector) foldable = false;
      for (int k = j; k < run_end; ++k) {
        if (below[k] == kLayoutConnector) foldable = false;
      }
    }

    int c = 0;
    for (int y = l - 1; y >= 1 && Compatible(cells[y], row, d); --y) ++c;
    const int target = l - c;
    if (c > 0) {
      const std::vector<int> moved = row;
      const bool line_below = l + 1 < h;
      for (int k = 0; k < w; ++k) {
        if (moved[k] == kLayoutEmpty) continue;
        cells[target][k] = moved[k];
        const int fill = line_below && cells[l + 1][k] == kLayoutConnector ? kLayoutConnector : kLayoutEmpty;
        for (int y = target + 1; y <= l; ++y) cells[y][k] = fill;
      }
    }
    cells[target][j - 1] = kLayoutCorner;
    if (l != 1 && foldable) FoldRun(cells, target, j, r);
  }
  for (std::vector<int>& row : cells) {
    std::replace(row.begin(), row.end(), kPlaceholder, static_cast<int>(kLayoutEmpty));
  }
}

// Long connectors in a column are cut: the branch below moves left under a
// wire that leads back to the first column.
void WrapLongLines(Cells& cells, int d) {
  const int h = static_cast<int>(cells.size());
  struct Write {
    int row, column, value;
  };
  std::vector<Write> undo;
  // The column whose wrap last moved a cell here, -1 none.
  Cells written_by(h, std::vector<int>(cells[0].size(), -1));
  int y = 0;
  for (int c = 0; c <= d; ++c) {
    int top = y;
    for (int r = y; r < h && cells[r][c] != kLayoutConnector; ++r) {
      if (IsPhoto(cells[r][c])) top = r;
    }
    int last = top;
    for (int r = top; r < h; ++r) {
      if (cells[r][c] != kLayoutEmpty) last = r;
    }
    if (c == 0) {
      y = last;
      continue;
    }
    if (top + 2 > h - 1) return;
    int x = top + 2;
    while (x < h && cells[x][c] != kLayoutConnector) ++x;
    if (x == h) {
      y = last;
      continue;
    }
    int i = x + 1;
    while (i < h && cells[i][c] == kLayoutConnector) ++i;
    int m = i - x - 1;
    if (m <= 1) {
      y = last;
      continue;
    }
    // The branch must land on empty cells; where it would cover another
    // branch the column is left unwrapped: every write is logged to be
    // undone, and a cell this wrap wrote may be written again.
    undo.clear();
    bool covered = false;
    auto write = [&](int r, int k, int value) {
      undo.push_back({r, k, cells[r][k]});
      cells[r][k] = value;
    };
    auto move = [&](int s, int k) {
      const int r = s - m, to = k - c;
      if (cells[r][to] != kLayoutEmpty && written_by[r][to] != c) covered = true;
      write(r, to, cells[s][k]);
      written_by[r][to] = c;
      write(s, k, kLayoutEmpty);
    };
    for (int k = 0; k <= c; ++k) write(x, k, kLayoutWire);
    for (int r = x + 1; r < i; ++r) write(r, c, kLayoutEmpty);
    int next_y = top;
    int e = c;
    for (int s = i; s < h && !covered; ++s) {
      bool all_empty = true, only_lines = true;
      for (int k = c; k <= e; ++k) {
        const int value = cells[s][k];
        move(s, k);
        if (value != kLayoutEmpty) all_empty = false;
        if (value != kLayoutEmpty && value != kLayoutConnector) only_lines = false;
      }
      if (all_empty || s == h - 1) {
        next_y = std::max(s - 1 - m, top);
        break;
      }
      if (only_lines) {
        ++m;  // the next row overwrites this one
        continue;
      }
      while (e + 1 <= d && IsPhoto(cells[s][e + 1])) move(s, ++e);
    }
    if (covered) {
      for (size_t u = undo.size(); u-- > 0;) cells[undo[u].row][undo[u].column] = undo[u].value;
      next_y = last;
    }
    y = next_y;
  }
}

// A leaf with room below its corner sinks down the connector it hangs from.
void SinkLeaves(Cells& cells, int d) {
  const int h = static_cast<int>(cells.size());
  for (int k = 1; k <= d - 1; ++k) {
    int y = 0;
    while (y < h - 1) {
      if (cells[y][k - 1] != kLayoutCorner || !IsPhoto(cells[y][k])) {
        ++y;
        continue;
      }
      int at = y;
      while (at < h - 1 && !IsPhoto(cells[at][k + 1]) && cells[at + 1][k - 1] == kLayoutConnector &&
             cells[at + 1][k] == kLayoutEmpty) {
        cells[at + 1][k - 1] = kLayoutCorner;
        cells[at + 1][k] = cells[at][k];
        cells[at][k - 1] = kLayoutConnector;
        cells[at][k] = kLayoutEmpty;
        ++at;
      }
      y = at + 1;
    }
  }
}

void CopyOut(const Cells& cells, Points<int>& grid) {
  const int h = static_cast<int>(cells.size());
  const int w = h ? static_cast<int>(cells[0].size()) : 0;
  grid.resize(w, h);
  for (int r = 0; r < grid.height; ++r) std::copy(cells[r].begin(), cells[r].end(), grid[r]);
}

// The tree layout as cells; empty when a and b are not one tree's slots.
Cells LayoutTreeCells(const MaximumSpanningForest& forest, int a, int b) {
  const int n = forest.hop_distance.width;
  if (!ForestIsSquare(forest) || a < 0 || a >= n || b < 0 || b >= n) return Cells();
  if (forest.hop_distance[a][b] >= n) return Cells();
  const TreePaths tree = SearchTree(forest, a);
  if (tree.depth[b] < 0) return Cells();

  const int d = tree.deepest;
  const int h = static_cast<int>(tree.leaves.size());
  Cells cells(h, std::vector<int>(d + 1, kLayoutEmpty));
  std::vector<int> lengths(h);
  int b_row = -1;
  for (int r = 0; r < h; ++r) {
    const int leaf = tree.leaves[r];
    for (int s = leaf; s >= 0; s = tree.parent[s]) cells[r][tree.depth[s]] = s;
    lengths[r] = tree.depth[leaf] + 1;
    if (leaf == b) b_row = r;
  }
  OrderRows(cells, lengths, b_row);
  BlankSharedBeginnings(cells);
  PullRowsUp(cells, d);
  WrapLongLines(cells, d);
  SinkLeaves(cells, d);
  while (cells.size() > 1 && !RowHasPhoto(cells.back())) cells.pop_back();
  return cells;
}

}  // namespace

int LayoutForestTree(const MaximumSpanningForest& forest, int a, int b, int /*d*/, Points<int>& grid) {
  const Cells cells = LayoutTreeCells(forest, a, b);
  if (cells.empty()) return 0;
  CopyOut(cells, grid);
  return grid.height > 0 ? 1 : 0;
}

int LayoutSpanningForest(const MaximumSpanningForest& forest, int n, Points<int>& grid) {
  if (n <= 0 || forest.hop_distance.width != n || !ForestIsSquare(forest)) return 0;
  // Trees are taken by decreasing longest path, ties by the first pair in
  // (i, k) order. Placing a tree never changes another tree's farthest pair,
  // so each tree's is found once and the trees are sorted.
  struct TreeEnds {
    int c, i, k, size;
  };
  std::vector<TreeEnds> trees;
  std::vector<char> seen(n, 0);
  std::vector<int> members;
  for (int i = 0; i < n; ++i) {
    if (seen[i]) continue;
    members.clear();
    for (int s = 0; s < n; ++s) {
      if (forest.hop_distance[i][s] < n) members.push_back(s);
    }
    TreeEnds ends = {0, -1, -1, static_cast<int>(members.size())};
    for (size_t x = 0; x < members.size(); ++x) {
      seen[members[x]] = 1;
      const unsigned short* distance = forest.hop_distance[members[x]];
      for (size_t y = x + 1; y < members.size(); ++y) {
        if (distance[members[y]] < n && distance[members[y]] > ends.c) {
          ends.c = distance[members[y]];
          ends.i = members[x];
          ends.k = members[y];
        }
      }
    }
    if (ends.c > 0) trees.push_back(ends);
  }
  std::sort(trees.begin(), trees.end(), [](const TreeEnds& x, const TreeEnds& y) {
    if (x.c != y.c) return x.c > y.c;
    return x.i != y.i ? x.i < y.i : x.k < y.k;
  });

  Cells main, side;
  for (const TreeEnds& ends : trees) {
    if (ends.size < 4) {
      const size_t main_side = main.empty() ? 0 : std::max(main.size(), main[0].size());
      if (ends.size <= 1 || side.size() > main_side) break;
    }

    Cells tree = LayoutTreeCells(forest, ends.i, ends.k);
    if (tree.empty()) break;
    if (main.empty()) {
      main.swap(tree);
    } else if (side.empty()) {
      side.swap(tree);
    } else {
      // Trees come by decreasing longest path, so a later one is never
      // wider; the widening only keeps a damaged forest inside the block.
      const size_t width = std::max(side[0].size(), tree[0].size());
      for (std::vector<int>& row : side) row.resize(width, kLayoutEmpty);
      side.emplace_back(width, kLayoutEmpty);
      for (std::vector<int>& row : tree) {
        row.resize(width, kLayoutEmpty);
        side.push_back(row);
      }
    }
  }
  if (main.empty()) return 0;
  if (!side.empty()) {
    const size_t main_width = main[0].size();
    const size_t width = main_width + 2 + side[0].size();
    const size_t height = std::max(main.size(), side.size());
    Cells joined(height, std::vector<int>(width, kLayoutEmpty));
    for (size_t r = 0; r < main.size(); ++r) std::copy(main[r].begin(), main[r].end(), joined[r].begin());
    for (size_t r = 0; r < side.size(); ++r) {
      std::copy(side[r].begin(), side[r].end(), joined[r].begin() + main_width + 2);
    }
    main.swap(joined);
  }
  CopyOut(main, grid);
  return grid.height > 0 ? 1 : 0;
}

void FindLayoutOfMST(NViewMatcher& workspace, std::vector<BasicImage*>& photos, Points<int>& grid) {
  workspace.UpdateSpaningForest(1);
  const int n = workspace.image_count();
  if (workspace.spanning_forest.hop_distance.width != n) return;
  photos = workspace.image_list;
  LayoutSpanningForest(workspace.spanning_forest, n, grid);
}

void FindLayoutOfMST(const NViewMatcher& workspace, int a, int b, int d, Points<int>& grid) {
  LayoutForestTree(workspace.spanning_forest, a, b, d, grid);
}
