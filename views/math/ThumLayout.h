// The thumbnail grid of the image view: photos in cells of one size, a
// selection mask, optional separator columns, the cell under the pointer and
// two highlighted photos, with the decisions its painter and pointer
// handlers take (cell looks, connector lines, the hit test).
//
// A value type. A new layout is built off any lock (MakeAutomaticGrid,
// MakeComputedLayout) and the view swaps it in whole with Adopt under its GL
// context lock, the lock the paint thread holds for a frame; the GUI thread
// writes hover, the highlights and the selection under the same lock. The
// class itself locks nothing.
#ifndef KORV_VIEWS_MATH_THUMLAYOUT_H_
#define KORV_VIEWS_MATH_THUMLAYOUT_H_

#include <vector>

#include "foundation/Points.h"

class BasicImage;

// How the painter frames one photo cell. frame 0 leaves the colour as it is.
struct ThumCellLook {
  int frame = 0;
  bool set_color = false;
  float color[3] = {0, 0, 0};
};

// A line of up to three points in a cell's own frame (origin at the cell's
// top left, y downwards), at depth z, in one colour.
struct ThumPolyline {
  int count = 0;
  float x[3] = {0, 0, 0};
  float y[3] = {0, 0, 0};
  float z = 0;
  float color[3] = {0, 0, 0};
};

class ThumLayout {
 public:
  // Cell orientation and the default gap.
  enum { kLongSide = 256, kShortSide = 192, kDefaultSpacing = 5 };

  std::vector<BasicImage*> images;  // the photos that cells refer to; not owned
  Points<int> grid;                 // a position in images, -1 empty, below -1 a connector mark
  Points<int> selection;            // empty, or the grid's size: non-zero marks a selected cell
  std::vector<int> separators;      // columns before which a vertical separator is drawn
  int thumb_width = kLongSide;
  int thumb_height = kShortSide;
  int total_width = 0;   // columns x thumb_width + (columns - 1) x spacing; 0 without columns
  int total_height = 0;
  int spacing = kDefaultSpacing;
  int layout_mode = 0;   // 0 automatic grid; else the mode of a computed layout
  int hover = -1;        // linear cell (row x columns + column) under the pointer
  int hilight_a = -1;    // photo indices (BasicImage::index) of the current photo or pair
  int hilight_b = -1;

  // The photos an automatic grid shows: every non-null photo of known width.
  static std::vector<BasicImage*> GridPhotos(const std::vector<BasicImage*>& photos);

  // An automatic grid of GridPhotos(photos), filled row by row, about 4:3
  // in cells; no photo gives a 0 x 0 grid and a 0 x 0 size.
  static ThumLayout MakeAutomaticGrid(const std::vector<BasicImage*>& photos, int spacing);

  // A computed layout: the photos as given, the grid cut to its last row
  // and column that hold a photo (at least 1 x 1). An empty grid lays the
  // photos out as an automatic grid (without filtering them).
  static ThumLayout MakeComputedLayout(const std::vector<BasicImage*>& photos, const Points<int>& grid,
                                       const std::vector<int>& separators, int mode, int spacing);

  // Cuts the grid to its last row and last column holding a value >= 0,
  // keeping the top-left part; 1 x 1 when none does.
  static void TrimGrid(Points<int>& grid);

  // True when GridPhotos(photos) are exactly this layout's photos, in order:
  // then laying the same photos out again would only lose the selection.
  bool ShowsPhotos(const std::vector<BasicImage*>& photos) const;

  // Takes fresh's photos, grid, cell size, mode and cleared pointer state;
  // keeps this view's spacing (re-measuring the size when it differs) and
  // highlights.
  void Adopt(ThumLayout&& fresh);

  // Marks the cells whose photo's index is in the list. Giving a list that
  // changes no mark clears every mark instead, so the same list twice in a
  // row switches the marking off; an empty list removes the mask.
  void SetSelectionEX(const std::vector<int>& photo_indices);
  // A new gap between cells; the whole size follows it.
  void SetSpacing(int gap) {
    spacing = gap;
    Measure();
  }

  int columns() const { return grid.width; }
  int rows() const { return grid.height; }
  int CellX(int column) const { return column * (thumb_width + spacing); }
  int CellY(int row) const { return row * (thumb_height + spacing); }
  bool IsSelected(int row, int column) const;
  // The photo of a cell; null for marks, positions beyond the list and
  // cells outside the grid.
  BasicImage* CellPhoto(int row, int column) const;

  // The cell at content point (u, v) (v downwards): its linear number when
  // the point lies inside a cell (not in a gap) that shows a photo, else -1.
  // Points left of or above the grid are outside.
  int HitCell(double u, double v) const;
  BasicImage* HitPhoto(double u, double v) const;
  // The pointer moved to content point (u, v): hover becomes the hit cell
  // or -1. Returns 1 when it changed (the view then repaints, and a photo
  // under the pointer is named in the status line).
  int UpdateHover(double u, double v);

  // The frame and colour of a photo cell.
  ThumCellLook CellLook(int row, int column) const;
  // The lines drawn in a cell besides its photo (connectors of a computed
  // layout, the separator joint of an automatic grid); returns their count.
  int CellLines(int row, int column, ThumPolyline out[2]) const;
  // The vertical separator line of an automatic grid before column s.
  ThumPolyline SeparatorLine(int s) const;

 private:
  // Cell orientation from the photos' shapes, then the whole size.
  void ChooseCellShape(const std::vector<BasicImage*>& photos);
  void Measure();
  // Fills a fresh automatic grid over images.
  void LayOutImages();
};

// What the thumbnail view lists and its layout. The paint thread offers it
// the workspace's display list often; laying the same photos out again would
// lose the selection, so a new grid is made only when the photos or the kind
// changed. Build with MakeGrid off any lock; Install under the view's GL
// context lock.
struct ThumbnailList {
  // 0 nothing, 1 an automatic grid of workspace photos, 2 a computed layout,
  // 3 photos the view loaded itself.
  int list_kind = 0;
  ThumLayout layout;

  bool NeedsGrid(const std::vector<BasicImage*>& photos, int kind) const {
    return kind != list_kind || !layout.ShowsPhotos(photos);
  }
  ThumLayout MakeGrid(const std::vector<BasicImage*>& photos) const {
    return ThumLayout::MakeAutomaticGrid(photos, layout.spacing);
  }
  void Install(ThumLayout&& fresh, int kind) {
    layout.Adopt(static_cast<ThumLayout&&>(fresh));
    list_kind = kind;
  }
  // The content size of the list: the grid's, or 0 x 0 for single photos.
  bool GetViewSize(int& width, int& height) const {
    if (list_kind == 0) return false;
    width = layout.total_width;
    height = layout.total_height;
    return true;
  }
};

#endif  // KORV_VIEWS_MATH_THUMLAYOUT_H_
