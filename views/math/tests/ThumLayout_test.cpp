/*
 * Tests the thumbnail layout built from photos that have only a size and an index.
 * MakeAutomaticGrid picks the cell shape and the column count and fills cells row by row.
 * MakeComputedLayout takes a given grid of photo positions and negative connector marks and trims
 * it. The resulting layout answers selection toggles, hit tests on content coordinates produced by
 * WindowToContent, hover updates, the frame and colour of each cell, and connector and separator
 * lines. ThumbnailList shows the expected call order: NeedsGrid, then MakeGrid and Install only
 * when a new grid is needed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/BasicImage.h"
#include "views/math/ThumLayout.h"
#include "views/math/WindowToContent.h"
#include "views/math/tests/SizedPhotos.h"

namespace {

typedef std::vector<std::vector<int>> Grid;

typedef SizedPhotos Photos;

// grid[r] yields a pointer to row r, so each of grid.height rows is copied as grid.width ints.
Grid Rows(const Points<int>& grid) {
  Grid rows(grid.height);
  for (int r = 0; r < grid.height; ++r) rows[r].assign(grid[r], grid[r] + grid.width);
  return rows;
}

TEST(ThumbnailGrid, CellCountAndSizeFollowPhotoCountAndShape) {
  struct Case {
    int landscape, portrait;
    int columns, rows, width, height, cell_width, cell_height;
  } cases[] = {
      {1, 0, 1, 1, 256, 192, 256, 192},   {3, 0, 2, 2, 517, 389, 256, 192},
      {4, 0, 3, 2, 778, 389, 256, 192},   {12, 0, 4, 3, 1039, 586, 256, 192},
      {0, 4, 4, 1, 783, 256, 192, 256},   {2, 2, 4, 1, 783, 256, 192, 256},  // a tie takes portrait cells
      {0, 0, 0, 0, 0, 0, 192, 256},                                         // nothing to draw, no 0 / 0
  };
  for (const Case& c : cases) {
    Photos photos;
    photos.Add(c.landscape, 800, 600);
    photos.Add(c.portrait, 600, 800);
    const ThumLayout layout = ThumLayout::MakeAutomaticGrid(photos.list, 5);
    const std::string what = std::to_string(c.landscape) + "L+" + std::to_string(c.portrait) + "P";
    EXPECT_EQ(layout.columns(), c.columns) << what;
    EXPECT_EQ(layout.rows(), c.rows) << what;
    // Totals are columns × cell size plus one gap of 5 between neighbours. For example, 3
    // landscape photos give 2 × 256 + 5 = 517 by 2 × 192 + 5 = 389, and 12 give 4 × 256 + 3 × 5 =
    // 1039 by 3 × 192 + 2 × 5 = 586.
    EXPECT_EQ(layout.total_width, c.width) << what;
    EXPECT_EQ(layout.total_height, c.height) << what;
    EXPECT_EQ(layout.thumb_width, c.cell_width) << what;
    EXPECT_EQ(layout.thumb_height, c.cell_height) << what;
    EXPECT_EQ(layout.layout_mode, 0);
  }
  Photos three;
  three.Add(3, 800, 600);
  // Cells fill row by row, and the unused fourth cell of the 2 × 2 grid holds −1.
  EXPECT_EQ(Rows(ThumLayout::MakeAutomaticGrid(three.list, 5).grid), (Grid{{0, 1}, {2, -1}}));
}

TEST(ThumbnailGrid, PhotosWithoutSizeOrRecordAreLeftOut) {
  Photos photos;
  photos.Add(800, 600);
  BasicImage* unknown = photos.Add(0, 0);
  photos.Add(800, 600);
  std::vector<BasicImage*> list = photos.list;
  // A null entry is inserted at position 1. Both it and the zero-size photo are left out of
  // images, and the grid names the two kept photos as 0 and 1.
  list.insert(list.begin() + 1, nullptr);
  const ThumLayout layout = ThumLayout::MakeAutomaticGrid(list, 5);
  EXPECT_EQ(layout.images, (std::vector<BasicImage*>{photos.list[0], photos.list[2]}));
  EXPECT_EQ(Rows(layout.grid), (Grid{{0, 1}}));
  // The same photos given again (the sizeless one included) need no new
  // layout; another photo list does.
  EXPECT_TRUE(layout.ShowsPhotos(list));
  // After the sizeless photo gets a width, the same pointer list no longer matches, so ShowsPhotos
  // also looks at photo sizes.
  unknown->PhotoINFO::width = 640;
  EXPECT_FALSE(layout.ShowsPhotos(list));
}

TEST(ThumbnailGrid, TheSameListAndKindAgainKeepsTheSelection) {
  Photos photos;
  photos.Add(3, 800, 600);
  ThumbnailList view;
  auto offer = [&](const std::vector<BasicImage*>& list, int kind) {
    // A grid is rebuilt only when NeedsGrid asks for one, so state such as the selection survives
    // a repeated offer.
    if (view.NeedsGrid(list, kind)) view.Install(view.MakeGrid(list), kind);
  };
  offer(photos.list, 1);
  view.layout.SetSelectionEX({1});
  offer(photos.list, 1);
  EXPECT_TRUE(view.layout.IsSelected(0, 1));
  offer(photos.list, 2);  // another kind lays out anew
  EXPECT_FALSE(view.layout.IsSelected(0, 1));
  EXPECT_EQ(view.list_kind, 2);
  int width = 0, height = 0;
  // The view size is the layout's total size: 3 landscape photos in a 2 × 2 grid give 517 × 389.
  ASSERT_TRUE(view.GetViewSize(width, height));
  EXPECT_EQ(width, 517);
  EXPECT_EQ(height, 389);
}

TEST(ThumbnailGrid, AdoptingANewLayoutKeepsTheViewsSpacingAndHighlights) {
  Photos photos;
  photos.Add(3, 800, 600);
  ThumLayout shown = ThumLayout::MakeAutomaticGrid(photos.list, 5);
  shown.spacing = 32;  // changed since the new layout was started
  shown.hilight_a = 2;
  shown.hover = 1;
  shown.SetSelectionEX({0});
  // Points<int>(width, height) is indexed [row][column], so this is one row of two cells holding
  // photos 1 and 0.
  Points<int> grid(2, 1);
  grid[0][0] = 1;
  grid[0][1] = 0;
  // The arguments are the photos, the grid, the separators, the layout mode and the spacing.
  shown.Adopt(ThumLayout::MakeComputedLayout(photos.list, grid, {}, 1, 5));
  EXPECT_EQ(shown.spacing, 32);
  // The adopted width uses the shown layout's spacing of 32, not the 5 it was built with: 2 × 256
  // + 32 = 544.
  EXPECT_EQ(shown.total_width, 2 * 256 + 32);
  EXPECT_EQ(shown.hilight_a, 2);
  // Adopt keeps highlights but clears hover to −1 and empties the selection mask.
  EXPECT_EQ(shown.hover, -1);
  EXPECT_EQ(shown.selection.width, 0);
  EXPECT_EQ(shown.layout_mode, 1);
}

TEST(ThumbnailSelection, MarksListedPhotosAndTheSameListAgainUnmarks) {
  Photos photos;
  photos.Add(3, 800, 600);  // indices 0, 1, 2 in a 2 x 2 grid
  ThumLayout layout = ThumLayout::MakeAutomaticGrid(photos.list, 5);
  // Index 7 is past the three photos and marks nothing. Photos 2 and 0 sit in column 0 of rows 1
  // and 0.
  layout.SetSelectionEX({2, 0, 7});
  EXPECT_EQ(Rows(layout.selection), (Grid{{1, 0}, {1, 0}}));
  layout.SetSelectionEX({1});
  EXPECT_EQ(Rows(layout.selection), (Grid{{0, 1}, {0, 0}}));
  // Giving the same list again clears those marks.
  layout.SetSelectionEX({1});
  EXPECT_EQ(Rows(layout.selection), (Grid{{0, 0}, {0, 0}}));
  // An empty list drops the mask to width 0, and IsSelected then reports false.
  layout.SetSelectionEX({});
  EXPECT_EQ(layout.selection.width, 0);
  EXPECT_FALSE(layout.IsSelected(0, 0));

  // A mask of another size (wider, less high) is brought to the grid's size.
  layout.selection = Points<int>(3, 1);
  layout.selection[0][0] = layout.selection[0][1] = layout.selection[0][2] = 1;
  layout.SetSelectionEX({1});
  // Only photo 1 ends up marked; none of the three old marks carry over.
  EXPECT_EQ(Rows(layout.selection), (Grid{{0, 1}, {0, 0}}));
}

// Photos sit at (0, 0), (0, 3) and (2, 1), so the grid keeps columns 0 to 3 and rows 0 to 2. The
// −2 at (1, 1) lies inside that box, while the −3 at (5, 7) would extend it and is dropped.
TEST(ThumbnailComputedLayout, IsCutToItsLastPhotoRowAndColumn) {
  Photos photos;
  photos.Add(4, 600, 800);
  Points<int> grid(8, 6);
  std::fill(grid.data, grid.data + 48, -1);
  grid[0][0] = 0;
  grid[0][3] = 1;
  grid[2][1] = 2;
  grid[1][1] = -2;
  grid[5][7] = -3;  // a mark alone keeps nothing
  ThumLayout layout = ThumLayout::MakeComputedLayout(photos.list, grid, {2}, 1, 5);
  EXPECT_EQ(layout.columns(), 4);
  EXPECT_EQ(layout.rows(), 3);
  EXPECT_EQ(Rows(layout.grid), (Grid{{0, -1, -1, 1}, {-1, -2, -1, -1}, {-1, 2, -1, -1}}));
  EXPECT_EQ(layout.thumb_width, 192);
  // Portrait cells are 192 wide: 4 × 192 + 3 gaps of 5 = 783.
  EXPECT_EQ(layout.total_width, 4 * 192 + 3 * 5);
  EXPECT_EQ(layout.separators, (std::vector<int>{2}));

  std::fill(grid.data, grid.data + 48, -1);
  // A grid holding no photo reduces to a single empty cell.
  EXPECT_EQ(Rows(ThumLayout::MakeComputedLayout(photos.list, grid, {}, 1, 5).grid), (Grid{{-1}}));

  // No grid: the photos as given (a null one too) in an automatic grid.
  std::vector<BasicImage*> list{photos.list[0], nullptr, photos.list[1]};
  // With an empty Points, the list is laid out as an automatic grid in mode 0. The null entry
  // keeps its cell, and the separators are not carried over.
  layout = ThumLayout::MakeComputedLayout(list, Points<int>(), {3}, 1, 5);
  EXPECT_EQ(Rows(layout.grid), (Grid{{0, 1, 2}}));
  EXPECT_EQ(layout.layout_mode, 0);
  EXPECT_TRUE(layout.separators.empty());
  EXPECT_EQ(layout.CellPhoto(0, 1), nullptr);
}

TEST(WindowToContent, UndoesZoomTranslationAndRotation) {
  WindowContentMap view;
  view.window_width = 800;
  view.window_height = 600;
  view.content_width = 400;
  view.content_height = 300;
  double u = 0, v = 0;
  // The return value 1 marks success. The window centre (400, 300) maps to the content centre
  // (200, 150).
  ASSERT_EQ(WindowToContent(view, 400, 300, u, v), 1);  // window centre: content centre
  EXPECT_DOUBLE_EQ(u, 200);
  EXPECT_DOUBLE_EQ(v, 150);
  view.zoom = 2;
  view.translation[0] = 10;
  view.translation[1] = -20;
  // The centre moves to (400 + 10, 300 + 20) = (410, 320), so window y grows the other way from
  // translation y. Then u = 200 + 100 / 2 = 250 and v = 150 + 60 / 2 = 180.
  WindowToContent(view, 410 + 2 * 50, 320 + 2 * 30, u, v);  // 50 right, 30 down of the centre
  EXPECT_DOUBLE_EQ(u, 250);
  EXPECT_DOUBLE_EQ(v, 180);
  // A quarter turn about the view axis: window right is content up.
  const double turn[16] = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::copy(turn, turn + 16, view.matrix);
  // After the quarter turn, 100 pixels right of the centre become 50 content units up: u stays 200
  // and v = 150 − 50 = 100.
  WindowToContent(view, 410 + 2 * 50, 320, u, v);
  EXPECT_DOUBLE_EQ(u, 200);
  EXPECT_DOUBLE_EQ(v, 100);
  view.zoom = 0;
  // A zoom of 0 makes WindowToContent return 0.
  EXPECT_EQ(WindowToContent(view, 1, 1, u, v), 0);
}

TEST(ThumbnailHitTest, FindsThePhotoCellUnderAWindowPixel) {
  Photos photos;
  photos.Add(3, 800, 600);  // 2 x 2 cells of 256 x 192, gap 5, 517 x 389 in all
  const ThumLayout layout = ThumLayout::MakeAutomaticGrid(photos.list, 5);
  WindowContentMap view;
  view.window_width = 1000;
  view.window_height = 800;
  view.zoom = 2;
  view.translation[0] = 10;
  view.translation[1] = -20;
  view.content_width = layout.total_width;
  // Columns span u from 0 to 256 and from 261 to 517, and rows span v from 0 to 192 and from 197
  // to 389. For example, x = 509 gives u = 258.5 − 0.5 = 258, inside the gap, and x = −27 gives u
  // = −10.
  view.content_height = layout.total_height;
  // u = 258.5 + (x - 510) / 2, v = 194.5 + (y - 420) / 2.
  struct Case {
    const char* what;
    int x, y;
    int cell;
  } cases[] = {
      {"inside cell 0", 193, 231, 0},        {"inside cell 1", 593, 131, 1},
      {"inside cell 2", 193, 631, 2},        {"gap between columns", 509, 231, -1},
      {"gap between rows", 193, 419, -1},    {"empty cell", 593, 631, -1},
      {"right of the grid", 1193, 231, -1},  {"just left of the grid", -27, 231, -1},
      {"just above the grid", 193, 21, -1},
  };
  for (const Case& c : cases) {
    double u = 0, v = 0;
    ASSERT_EQ(WindowToContent(view, c.x, c.y, u, v), 1);
    EXPECT_EQ(layout.HitCell(u, v), c.cell) << c.what << " at " << u << ", " << v;
    EXPECT_EQ(layout.HitPhoto(u, v), c.cell < 0 ? nullptr : photos.list[c.cell]) << c.what;
  }

  ThumLayout pointer = layout;
  // UpdateHover returns 1 when the hovered cell changes and 0 when it stays. (120, 90) is still in
  // cell 0, and (258, 100) lies in the gap, which sets hover to −1.
  EXPECT_EQ(pointer.UpdateHover(100, 100), 1);
  EXPECT_EQ(pointer.hover, 0);
  EXPECT_EQ(pointer.UpdateHover(120, 90), 0);
  EXPECT_EQ(pointer.UpdateHover(258, 100), 1);  // into the gap
  EXPECT_EQ(pointer.hover, -1);

  // Cells naming a position beyond the list or a missing photo are no hit.
  Points<int> grid(3, 1);
  grid[0][0] = 0;
  grid[0][1] = 1;
  grid[0][2] = 9;
  // Cell 1 names the null entry and cell 2 names position 9, past the two-entry list; neither
  // counts as a hit. Cells step by 256 + 5 = 261.
  const ThumLayout computed = ThumLayout::MakeComputedLayout({photos.list[0], nullptr}, grid, {}, 1, 5);
  EXPECT_EQ(computed.HitCell(10, 10), 0);
  EXPECT_EQ(computed.HitCell(261 + 10, 10), -1);
  EXPECT_EQ(computed.HitCell(2 * 261 + 10, 10), -1);
}

TEST(ThumbnailPainting, CellLookFollowsHighlightSelectionAndHover) {
  Photos photos;
  photos.Add(4, 800, 600);
  ThumLayout layout = ThumLayout::MakeAutomaticGrid(photos.list, 5);  // 3 x 2
  layout.hilight_a = 0;
  layout.hilight_b = 1;
  layout.SetSelectionEX({1, 2});
  layout.hover = 2;
  struct Case {
    int row, column;
    int frame;
    float red, green, blue;
  } cases[] = {
      {0, 0, 3, 1, 0, 0},         // highlighted
      {0, 1, 3, 0, 0, 1},         // highlighted and selected
      {0, 2, 2, 0.1f, 1, 0.1f},   // selected under the pointer
      {1, 0, 0, 0, 0, 0},         // plain
  };
  for (const Case& c : cases) {
    // The look is frame 3 for a highlighted photo: red, or blue when it is also selected. A
    // selected photo under the pointer gets frame 2 in green (0.1, 1, 0.1). A plain photo gets
    // frame 0 and sets no colour.
    const ThumCellLook look = layout.CellLook(c.row, c.column);
    EXPECT_EQ(look.frame, c.frame) << c.row << "," << c.column;
    if (c.frame == 0) {
      EXPECT_FALSE(look.set_color);
      continue;
    }
    EXPECT_EQ(look.color[0], c.red);
    EXPECT_EQ(look.color[1], c.green);
    EXPECT_EQ(look.color[2], c.blue);
  }
  layout.SetSelectionEX({});
  layout.hover = 3;
  // With no selection, the photo under the pointer gets frame 1 in grey at 0.5.
  EXPECT_EQ(layout.CellLook(1, 0).frame, 1);
  EXPECT_EQ(layout.CellLook(1, 0).color[0], 0.5f);
  // No highlight does not frame photos that have no index.
  layout.hilight_a = layout.hilight_b = -1;
  // Both highlights equal −1, and so does this photo's index, yet the photo gets no frame.
  photos.list[1]->index = -1;
  EXPECT_EQ(layout.CellLook(0, 1).frame, 0);
}

TEST(ThumbnailPainting, ConnectorMarksDrawTheirLines) {
  Photos photos;
  photos.Add(4, 800, 600);
  Points<int> grid(4, 3);
  // Among the marks, −4 carries a wire across a row, −2 is a vertical connector and −3 a corner.
  // Line coordinates are in the cell's own frame, where the centre of a 256 × 192 cell is (128,
  // 96).
  const int cells[3][4] = {{0, 1, -1, -1}, {-4, -4, -4, -2}, {-3, 2, -3, 3}};
  for (int r = 0; r < 3; ++r) std::copy(cells[r], cells[r] + 4, grid[r]);
  const ThumLayout layout = ThumLayout::MakeComputedLayout(photos.list, grid, {}, 1, 5);
  typedef std::vector<float> Points2;  // x0, y0, x1, y1[, x2, y2]
  struct Case {
    int row, column;
    std::vector<Points2> lines;
  } cases[] = {
      {0, 0, {}},                                      // a photo at the left edge
      {0, 1, {{-128, 96, 128, 96}}},                   // joined to the photo on its left
      {0, 2, {}},                                      // empty
      {1, 0, {{128, 192, 128, 96, 256, 96}}},          // a wire starts: down and right
      {1, 1, {{0, 96, 256, 96}}},                      // a wire goes on
      {1, 2, {{128, 0, 128, 96, 0, 96}}},              // a wire ends: up and left
      {1, 3, {{128, 0, 128, 192}}},                    // a connector
      {2, 0, {{128, 0, 128, 96, 256, 96}}},            // a corner with nothing below
  };
  for (const Case& c : cases) {
    ThumPolyline out[2];
    const int count = layout.CellLines(c.row, c.column, out);
    ASSERT_EQ(count, static_cast<int>(c.lines.size())) << c.row << "," << c.column;
    for (int k = 0; k < count; ++k) {
      Points2 got;
      for (int p = 0; p < out[k].count; ++p) {
        got.push_back(out[k].x[p]);
        got.push_back(out[k].y[p]);
      }
      EXPECT_EQ(got, c.lines[k]) << c.row << "," << c.column;
      EXPECT_EQ(out[k].color[0], 0.7f);
    }
  }
  ThumPolyline out[2];
  EXPECT_EQ(layout.CellLines(0, 1, out), 1);
  // Connector lines are drawn at depth 10.
  EXPECT_EQ(out[0].z, 10);

  // A corner with a mark below is a tee.
  Points<int> tee(2, 2);
  tee[0][0] = -3, tee[0][1] = 0, tee[1][0] = -2, tee[1][1] = 1;
  const ThumLayout branching = ThumLayout::MakeComputedLayout(photos.list, tee, {}, 1, 5);
  // A corner with a −2 mark below it gives two lines: a vertical one down to 192 and one to the
  // right edge at 256.
  ASSERT_EQ(branching.CellLines(0, 0, out), 2);
  EXPECT_EQ(out[0].count, 2);
  EXPECT_EQ(out[0].y[1], 192);
  EXPECT_EQ(out[1].x[1], 256);

  // Automatic grids draw no connectors, only separator joints and lines.
  ThumLayout automatic = ThumLayout::MakeAutomaticGrid({photos.list[0], photos.list[1], photos.list[2]}, 5);
  EXPECT_EQ(automatic.CellLines(1, 1, out), 0);
  automatic.separators = {1};
  // The line for separator 1 is not drawn where the cell above holds a photo. Below an empty cell,
  // it is drawn in green, from −96, half a cell up, to x = 261.
  EXPECT_EQ(automatic.CellLines(1, 0, out), 0);  // the cell above holds a photo
  Points<int> gapped(2, 2);
  gapped[0][0] = 0, gapped[0][1] = -1, gapped[1][0] = 1, gapped[1][1] = 2;
  const ThumLayout sectioned = ThumLayout::MakeComputedLayout(photos.list, gapped, {1}, 0, 5);
  ASSERT_EQ(sectioned.CellLines(1, 1, out), 1);  // below an empty cell
  EXPECT_EQ(out[0].x[1], 261);
  EXPECT_EQ(out[0].y[0], -96);
  EXPECT_EQ(out[0].color[1], 1);
  const ThumPolyline separator = automatic.SeparatorLine(1);
  // A separator sits at column 1's start minus half the gap in integer arithmetic: 261 − 5 / 2 =
  // 259. It runs to the grid's total height at depth −1.
  EXPECT_EQ(separator.x[0], 261 - 2);
  EXPECT_EQ(separator.y[1], automatic.total_height);
  EXPECT_EQ(separator.z, -1);
}

}  // namespace
