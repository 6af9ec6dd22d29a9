/*
 * Builds and queries the thumbnail grid. The factories filter or take the photos, pick the cell
 * shape from the photos' orientations, then either fill an automatic grid row by row or adopt a
 * given grid trimmed to its used part. Measure always runs last. The queries map content points to
 * cells and cells to photos. From the grid, the selection mask, hover and the two highlights, they
 * derive each cell's frame colour and connector lines. The painter reads this state without
 * changing it.
 */
#include "views/math/ThumLayout.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "foundation/BasicImage.h"
#include "views/math/ForestLayout.h"

namespace {

void SetColor(float* color, float r, float g, float b) {
  color[0] = r;
  color[1] = g;
  color[2] = b;
}

// A two-point segment; y and x are in the cell's own frame, with z and colour left at their
// defaults.
ThumPolyline Line(float x0, float y0, float x1, float y1) {
  ThumPolyline line;
  line.count = 2;
  line.x[0] = x0;
  line.y[0] = y0;
  line.x[1] = x1;
  line.y[1] = y1;
  return line;
}

ThumPolyline Elbow(float x0, float y0, float x1, float y1, float x2, float y2) {
  ThumPolyline line = Line(x0, y0, x1, y1);
  line.count = 3;
  line.x[2] = x2;
  line.y[2] = y2;
  return line;
}

}  // namespace

std::vector<BasicImage*> ThumLayout::GridPhotos(const std::vector<BasicImage*>& photos) {
  std::vector<BasicImage*> shown;
  shown.reserve(photos.size());
  for (BasicImage* photo : photos) {
    // Reads the PhotoINFO part's width; photos whose width is not yet known (0 or less) get no
    // cell.
    if (photo && photo->PhotoINFO::width > 0) shown.push_back(photo);
  }
  return shown;
}

ThumLayout ThumLayout::MakeAutomaticGrid(const std::vector<BasicImage*>& photos, int spacing) {
  ThumLayout layout;
  layout.spacing = spacing;
  layout.images = GridPhotos(photos);
  // The shape is chosen before LayOutImages, because both the column count and the measured size
  // depend on thumb_width and thumb_height.
  layout.ChooseCellShape(layout.images);
  layout.LayOutImages();
  return layout;
}

ThumLayout ThumLayout::MakeComputedLayout(const std::vector<BasicImage*>& photos, const Points<int>& grid,
                                          const std::vector<int>& separators, int mode, int spacing) {
  ThumLayout layout;
  layout.spacing = spacing;
  layout.images = photos;
  // All given photos vote on the cell shape, the null ones skipped, even though the grid may not
  // show every one.
  layout.ChooseCellShape(photos);
  if (grid.width <= 0 || grid.height <= 0) {
    // Without a grid, the unfiltered photos are laid out; this also resets mode, separators and
    // selection.
    layout.LayOutImages();
    return layout;
  }
  layout.layout_mode = mode;
  layout.grid = grid;
  TrimGrid(layout.grid);
  layout.separators = separators;
  layout.Measure();
  return layout;
}

void ThumLayout::TrimGrid(Points<int>& grid) {
  // Both start at 0, so a grid with no value >= 0 is cut to 1 x 1.
  int last_row = 0, last_column = 0;
  for (int r = 0; r < grid.height; ++r) {
    for (int c = 0; c < grid.width; ++c) {
      if (grid[r][c] < 0) continue;
      last_row = std::max(last_row, r);
      last_column = std::max(last_column, c);
    }
  }
  if (grid.height == 0 || grid.width == 0) return;
  // A grid already ending at its last used row and column is kept without copying.
  if (grid.height == last_row + 1 && grid.width == last_column + 1) return;
  // Points takes width, then height; the top-left part is copied row by row. For example, a 4 x 3
  // grid whose last photo is at row 1, column 2 becomes 3 columns by 2 rows.
  Points<int> cut(last_column + 1, last_row + 1);
  for (int r = 0; r < cut.height; ++r) std::copy(grid[r], grid[r] + cut.width, cut[r]);
  grid = std::move(cut);
}

void ThumLayout::ChooseCellShape(const std::vector<BasicImage*>& photos) {
  int landscape = 0, portrait = 0;
  for (const BasicImage* photo : photos) {
    if (!photo) continue;
    landscape += photo->PhotoINFO::width > photo->PhotoINFO::height;
    portrait += photo->PhotoINFO::height > photo->PhotoINFO::width;
  }
  // Square photos count as neither, and a tie gives portrait cells. For example, 2 landscape and 2
  // portrait photos give 192 x 256 cells.
  thumb_width = portrait < landscape ? kLongSide : kShortSide;
  thumb_height = portrait < landscape ? kShortSide : kLongSide;
}

void ThumLayout::LayOutImages() {
  const int n = static_cast<int>(images.size());
  int columns = 0, rows = 0;
  if (n > 0) {
    // About 4:3 in view units whatever the cell shape.
    const double area = double(n) * thumb_height * 256 / thumb_width / 192 * 1.333333;
    columns = static_cast<int>(std::ceil(std::sqrt(area)));
    columns = std::max(1, std::min(columns, n));
    rows = (n + columns - 1) / columns;
  }
  grid.resize(columns, rows);
  // The grid is filled only when it has the asked size and there is at least one photo. Cells past
  // the last photo in the bottom row stay kLayoutEmpty.
  if (grid.width == columns && grid.height == rows && n > 0) {
    std::fill(grid.data, grid.data + size_t(columns) * size_t(rows), int(kLayoutEmpty));
    for (int k = 0; k < n; ++k) grid[k / columns][k % columns] = k;
  }
  layout_mode = 0;
  hover = -1;
  separators.clear();
  // A fresh automatic grid drops the hover, the separators and the selection mask.
  selection.release();
  Measure();
}

void ThumLayout::Measure() {
  // For example, 4 columns of 256 with spacing 5 give 4 x 256 + 3 x 5 = 1039.
  total_width = grid.width > 0 ? grid.width * thumb_width + (grid.width - 1) * spacing : 0;
  total_height = grid.height > 0 ? grid.height * thumb_height + (grid.height - 1) * spacing : 0;
}

bool ThumLayout::ShowsPhotos(const std::vector<BasicImage*>& photos) const {
  // Compares pointers in order, so the same photos in a new order count as different.
  return GridPhotos(photos) == images;
}

void ThumLayout::Adopt(ThumLayout&& fresh) {
  // Spacing and highlights are saved before the move overwrites every member with fresh's.
  const int own_spacing = spacing, a = hilight_a, b = hilight_b;
  *this = std::move(fresh);
  hilight_a = a;
  hilight_b = b;
  // Measure runs again only when fresh was measured with another spacing.
  if (spacing != own_spacing) {
    spacing = own_spacing;
    Measure();
  }
}

void ThumLayout::SetSelectionEX(const std::vector<int>& photo_indices) {
  if (photo_indices.empty()) {
    selection.release();
    return;
  }
  // Keep the mask the grid's size whatever it held, so that no cell of the
  // grid lies outside it.
  if (selection.width != grid.width || selection.height != grid.height) {
    // Overlapping cells keep their old marks and new cells start at 0, so every cell of the grid
    // is covered by the mask.
    Points<int> mask(grid.width, grid.height);
    for (int r = 0; r < mask.height; ++r) {
      for (int c = 0; c < mask.width; ++c) {
        mask[r][c] = r < selection.height && c < selection.width ? selection[r][c] : 0;
      }
    }
    selection = std::move(mask);
  }
  std::vector<int> wanted(photo_indices);
  // Sorted once so each cell's photo index is found by binary search.
  std::sort(wanted.begin(), wanted.end());
  int changed = 0;
  for (int r = 0; r < selection.height; ++r) {
    for (int c = 0; c < selection.width; ++c) {
      const BasicImage* photo = CellPhoto(r, c);
      const int mark = photo && std::binary_search(wanted.begin(), wanted.end(), photo->index) ? 1 : 0;
      if (mark != selection[r][c]) ++changed;
      selection[r][c] = mark;
    }
  }
  // No mark changed, so the same list was given again and every mark is cleared. For example,
  // giving {3, 5} twice selects, then deselects.
  if (changed == 0) std::fill(selection.data, selection.data + size_t(selection.width) * selection.height, 0);
}

bool ThumLayout::IsSelected(int row, int column) const {
  // Out-of-range cells and a released mask read as unselected.
  return row >= 0 && column >= 0 && row < selection.height && column < selection.width && selection[row][column];
}

BasicImage* ThumLayout::CellPhoto(int row, int column) const {
  if (row < 0 || column < 0 || row >= grid.height || column >= grid.width) return nullptr;
  const int p = grid[row][column];
  // Marks (negative values) and positions past the photo list give null.
  return p >= 0 && p < static_cast<int>(images.size()) ? images[p] : nullptr;
}

int ThumLayout::HitCell(double u, double v) const {
  const int pitch_x = thumb_width + spacing, pitch_y = thumb_height + spacing;
  // Negative points are outside: truncating them would land in the first
  // column or row.
  if (!(u >= 0 && v >= 0) || pitch_x <= 0 || pitch_y <= 0) return -1;
  // The upper bounds are checked while still in double, so the int cast below cannot overflow.
  if (u >= double(grid.width) * pitch_x || v >= double(grid.height) * pitch_y) return -1;
  const int x = static_cast<int>(u), y = static_cast<int>(v);
  const int column = x / pitch_x, row = y / pitch_y;
  // Points in the gap after a cell miss. With 256-wide cells and spacing 5 (pitch 261), u = 300
  // hits column 1 at offset 39, while u = 258 falls in column 0's gap.
  if (x % pitch_x >= thumb_width || y % pitch_y >= thumb_height) return -1;
  return CellPhoto(row, column) ? row * grid.width + column : -1;
}

BasicImage* ThumLayout::HitPhoto(double u, double v) const {
  const int cell = HitCell(u, v);
  // Splits the linear number back into row and column.
  return cell < 0 ? nullptr : CellPhoto(cell / grid.width, cell % grid.width);
}

int ThumLayout::UpdateHover(double u, double v) {
  const int cell = HitCell(u, v);
  if (cell == hover) return 0;
  hover = cell;
  return 1;
}

ThumCellLook ThumLayout::CellLook(int row, int column) const {
  ThumCellLook look;
  const BasicImage* photo = CellPhoto(row, column);
  if (!photo) return look;
  const int cell = row * grid.width + column;
  const bool selected = IsSelected(row, column);
  look.set_color = true;
  // The index >= 0 test keeps the -1 default of an unset highlight from matching a photo whose
  // index is -1. A highlighted photo gets frame 3, blue when selected and red otherwise.
  if (photo->index >= 0 && (photo->index == hilight_a || photo->index == hilight_b)) {
    look.frame = 3;
    if (selected) {
      SetColor(look.color, 0, 0, 1);
    } else {
      SetColor(look.color, 1, 0, 0);
    }
  } else if (selected) {
    // A selected cell is green, with a thicker frame under the pointer. Hover alone is grey, frame
    // 1. Any other cell sets no colour and has frame 0.
    look.frame = cell == hover ? 2 : 1;
    SetColor(look.color, 0.1f, 1, 0.1f);
  } else if (cell == hover) {
    look.frame = 1;
    SetColor(look.color, 0.5f, 0.5f, 0.5f);
  } else {
    look.set_color = false;
  }
  return look;
}

int ThumLayout::CellLines(int row, int column, ThumPolyline out[2]) const {
  if (row < 0 || column < 0 || row >= grid.height || column >= grid.width) return 0;
  const int value = grid[row][column];
  const bool photo = CellPhoto(row, column) != nullptr;
  const float w = static_cast<float>(thumb_width), h = static_cast<float>(thumb_height);
  const float w2 = static_cast<float>(thumb_width / 2), h2 = static_cast<float>(thumb_height / 2);
  int count = 0;
  if (layout_mode == 0) {
    // Only in an automatic grid with separators: a green line half a cell above a photo whose
    // upper neighbour is empty. It spans the cell and the gap after it.
    if (photo && !separators.empty() && row > 0 && grid[row - 1][column] == kLayoutEmpty) {
      out[count] = Line(0, -h2, w + spacing, -h2);
      SetColor(out[count++].color, 0, 1, 0);
    }
    return count;
  }
  // Beyond the left edge counts as empty, so a first-column wire always starts with an elbow.
  const int left = column > 0 ? grid[row][column - 1] : kLayoutEmpty;
  const bool right_wire = column + 1 < grid.width && grid[row][column + 1] == kLayoutWire;
  if (photo) {
    if (column > 0 && left >= 0) {
      // A photo with a photo to its left gets a horizontal line at mid height, from half a cell
      // left of this cell's origin to this cell's centre, at depth 10.
      out[count] = Line(-w2, h2, w2, h2);
      out[count++].z = 10;
    }
  } else if (value == kLayoutConnector) {
    out[count++] = Line(w2, 0, w2, h);
  } else if (value == kLayoutWire) {
    // A wire run has three pieces. Its first cell turns from the bottom centre up to mid height
    // and out to the right edge. A cell with wire on both sides is straight across. The last cell
    // comes down from the top centre and turns left.
    if (left != kLayoutWire) {
      out[count++] = Elbow(w2, h, w2, h2, w, h2);
    } else if (right_wire) {
      out[count++] = Line(0, h2, w, h2);
    } else {
      out[count++] = Elbow(w2, 0, w2, h2, 0, h2);
    }
  } else if (value < kLayoutEmpty) {
    // Other marks below kLayoutEmpty join down and to the right. With another such mark below, the
    // vertical line runs the full cell height (two lines, the most out can take); otherwise it is
    // an elbow.
    if (row + 1 < grid.height && grid[row + 1][column] < kLayoutEmpty) {
      out[count++] = Line(w2, 0, w2, h);  // a tee: the line goes on down
      out[count++] = Line(w2, h2, w, h2);
    } else {
      out[count++] = Elbow(w2, 0, w2, h2, w, h2);
    }
  }
  // Every line of a computed layout is grey.
  for (int k = 0; k < count; ++k) SetColor(out[k].color, 0.7f, 0.7f, 0.7f);
  return count;
}

ThumPolyline ThumLayout::SeparatorLine(int s) const {
  // The line sits in the middle of the gap before column s. For example, s = 2 with pitch 261 and
  // spacing 5 gives x = 522 − 2 = 520. It spans the full content height at depth −1.
  const float x = static_cast<float>((thumb_width + spacing) * s - spacing / 2);
  ThumPolyline line = Line(x, 0, x, static_cast<float>(total_height));
  line.z = -1;
  SetColor(line.color, 0, 1, 0);
  return line;
}
