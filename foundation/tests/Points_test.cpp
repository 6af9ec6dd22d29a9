/*
 * Tests of Points, a matrix whose row-pointer table and elements share one allocation, and of
 * PointsT, a growable table. They cover empty results for non-positive or overflowing sizes,
 * resize keeping elements only for an unchanged shape, views that borrow another matrix's data
 * through a list of row indices, copies that turn a view into an owning contiguous matrix, and
 * release.
 */
#include "foundation/Points.h"

#include <gtest/gtest.h>

namespace {

// The empty state: zero sizes and null data and row table, whether the matrix never held data or
// was emptied.
template <class T>
void ExpectEmpty(const Points<T>& p) {
  EXPECT_EQ(p.width, 0);
  EXPECT_EQ(p.height, 0);
  EXPECT_EQ(p.data, nullptr);
  EXPECT_EQ(p.rows, nullptr);
}

// Rows 0..h-1 hold r * 10 + c.
Points<int> Numbered(int w, int h) {
  Points<int> p(w, h);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) p[r][c] = r * 10 + c;
  return p;
}

TEST(Points, NonPositiveSizeGivesEmptyMatrix) {
  // A zero or negative size in either dimension leaves no allocation and is_view at 0.
  const int shapes[][2] = {{0, 5}, {5, 0}, {-1, 3}, {3, -1}, {0, 0}};
  for (const auto& s : shapes) {
    Points<float> p;
    p.init(s[0], s[1]);
    ExpectEmpty(p);
    EXPECT_EQ(p.is_view, 0);
  }
}

TEST(Points, OverflowingSizeGivesEmptyMatrix) {
  Points<double> p;
  // The element count, 2^60, cannot be allocated, and init gives an empty matrix.
  p.init(1 << 30, 1 << 30);
  ExpectEmpty(p);
}

TEST(Points, RowTableAndElementsShareOneBlock) {
  Points<unsigned char> p(3, 2);
  ASSERT_NE(p.rows, nullptr);
  // The 2 row pointers come first and the elements start right after them. Row 1 begins width = 3
  // elements after row 0.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(p.rows + 2), p.data);
  EXPECT_EQ(p.rows[0], p.data);
  EXPECT_EQ(p.rows[1], p.data + 3);
  EXPECT_EQ(p.width, 3);
  EXPECT_EQ(p.height, 2);
}

TEST(Points, ResizeKeepsElementsOnlyForTheSameShape) {
  Points<int> p = Numbered(4, 3);
  int* before = p.data;
  // The same shape keeps the block and its contents. A new shape lays rows out again: row 4 of a
  // 2-wide matrix starts at 4 × 2 = 8.
  p.resize(4, 3);
  EXPECT_EQ(p.data, before);
  EXPECT_EQ(p[2][3], 23);
  p.resize(2, 5);
  EXPECT_EQ(p.width, 2);
  EXPECT_EQ(p.height, 5);
  EXPECT_EQ(p.rows[4], p.data + 8);
  p.resize(0, 5);
  ExpectEmpty(p);
}

TEST(Points, CopyOfAViewIsAnOwningContiguousMatrix) {
  Points<int> src = Numbered(3, 4);
  const int index[] = {3, 1};
  Points<int> view;
  // The view lists rows 3 and 1 of src. It shares src's data pointer, and its row 0 is src's row
  // 3.
  view.view(src, index, 2);
  ASSERT_EQ(view.is_view, 1);
  EXPECT_EQ(view.data, src.data);
  EXPECT_EQ(view[0], src[3]);

  Points<int> copy;
  // The copy gathers the viewed rows into its own block in view order: 30, 31, 32 then 10, 11, 12.
  copy.copy(view);
  EXPECT_EQ(copy.is_view, 0);
  ASSERT_EQ(copy.height, 2);
  ASSERT_EQ(copy.width, 3);
  EXPECT_EQ(copy.rows[1], copy.data + 3);
  const int expected[] = {30, 31, 32, 10, 11, 12};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(copy.data[k], expected[k]);

  Points<int> whole(src);
  EXPECT_NE(whole.data, src.data);
  for (int k = 0; k < 12; ++k) EXPECT_EQ(whole.data[k], src.data[k]);

  Points<int> empty_copy = Numbered(2, 2);
  // Copying an empty matrix empties the target.
  empty_copy.copy(Points<int>());
  ExpectEmpty(empty_copy);
}

TEST(Points, ReleasingAViewLeavesTheSourceIntact) {
  Points<int> src = Numbered(2, 3);
  {
    const int index[] = {2, 0, 1};
    Points<int> view;
    view.view(src, index, 3);
    // Releasing a view drops only its own row table. Src's data and rows stay as they were.
    view.release();
    EXPECT_EQ(view.height, 0);
  }
  EXPECT_EQ(src[2][1], 21);
  EXPECT_EQ(src.rows[2], src.data + 4);
}

TEST(Points, ViewOfNoRowsBorrowsDataWithoutRowTable) {
  Points<int> src = Numbered(2, 3);
  Points<int> view;
  // A view of no rows builds no row table but still borrows the data pointer and the width.
  view.view(src, nullptr, 0);
  EXPECT_EQ(view.is_view, 1);
  EXPECT_EQ(view.height, 0);
  EXPECT_EQ(view.rows, nullptr);
  EXPECT_EQ(view.data, src.data);
  EXPECT_EQ(view.width, 2);
}

TEST(Points, WritingIntoAResizedViewNeverTouchesTheViewedMatrix) {
  Points<int> src = Numbered(3, 2);
  const int index[] = {1, 0};
  Points<int> view;
  view.view(src, index, 2);
  Points<int> other(3, 2);
  for (int k = 0; k < 6; ++k) other.data[k] = -1;
  // A copy into a view allocates the view's own block instead of writing through to the viewed
  // rows.
  view.copy(other);  // same shape as the view
  EXPECT_EQ(view.is_view, 0);
  EXPECT_NE(view.data, src.data);
  EXPECT_EQ(view[1][2], -1);
  EXPECT_EQ(src[0][0], 0);
  EXPECT_EQ(src[1][2], 12);
}

TEST(PointsT, GrowthKeepsEntriesAndNullsNewOnes) {
  // The tests use entries with j ≥ i only. New tables start with every entry null.
  PointsT<int*> m(3);
  static int cells[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j) {
      EXPECT_EQ(m[i][j], nullptr);
      m[i][j] = &cells[i][j];
    }
  // Growing to 6 keeps entries with j < 3 and nulls all those added. at(5, 5) reads the same cell
  // as [5][5].
  m.grow(6);
  ASSERT_EQ(m.size, 6);
  for (int i = 0; i < 6; ++i)
    for (int j = i; j < 6; ++j) {
      if (j < 3) {
        EXPECT_EQ(m[i][j], &cells[i][j]) << i << "," << j;
      } else {
        EXPECT_EQ(m[i][j], nullptr) << i << "," << j;
      }
    }
  m[5][5] = &cells[0][0];
  EXPECT_EQ(m.at(5, 5), &cells[0][0]);
}

TEST(PointsT, GrowthFromEmptyAndReleaseTwice) {
  PointsT<int*> m;
  // Calling release on an empty table, or twice, leaves rows null and size 0.
  m.release();
  EXPECT_EQ(m.rows, nullptr);
  m.grow(2);
  EXPECT_EQ(m[0][1], nullptr);
  EXPECT_EQ(m[1][1], nullptr);
  m.release();
  EXPECT_EQ(m.rows, nullptr);
  EXPECT_EQ(m.size, 0);
  m.release();
  EXPECT_EQ(m.size, 0);
}

}  // namespace
