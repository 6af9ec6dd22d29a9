// A workspace of k camera-only photos p0..p(k-1) in slots 0..k-1 (the first
// two take the placeholder slots), with hand-made pair records.
#ifndef KORV_VIEWS_MATH_TESTS_LAYOUTWORKSPACE_H_
#define KORV_VIEWS_MATH_TESTS_LAYOUTWORKSPACE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"

class LayoutWorkspace : public ::testing::Test {
 protected:
  void AddPhotos(int k) {
    ws.param_pair_inlier_num_min = 15;
    ws.top_match_count = 0;
    for (int p = 0; p < k; ++p) ws.AddNullImage(("p" + std::to_string(p)).c_str(), 1000);
    ws.EnsurePairMatrixSize(ws.image_count());
  }
  // The record of slots i < j.
  TwoViewMatcher& Pair(int i, int j, int nf) {
    TwoViewMatcher*& entry = ws.pair_matrix.at(i, j);
    if (!entry) entry = new TwoViewMatcher(*ws.image_list[i], *ws.image_list[j]);
    entry->NF = nf;
    return *entry;
  }
  static std::vector<std::vector<int>> Rows(const Points<int>& grid) {
    std::vector<std::vector<int>> rows(grid.height);
    for (int r = 0; r < grid.height; ++r) rows[r].assign(grid[r], grid[r] + grid.width);
    return rows;
  }

  NViewMatcher ws;
};

#endif  // KORV_VIEWS_MATH_TESTS_LAYOUTWORKSPACE_H_
