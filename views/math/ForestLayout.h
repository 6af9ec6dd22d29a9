// Thumbnail layouts of the match graph's maximum spanning forest: each tree
// drawn as a grid of photo cells and line marks, its longest path along the
// first row and its branches hanging below.
//
// Grid cells hold a position in the accompanying photo list (0 and up) or a
// mark: kLayoutEmpty, kLayoutConnector (a vertical line through the cell),
// kLayoutCorner (the line from above turning right into a branch's first
// photo) or kLayoutWire (part of the line that leads a wrapped branch back to
// the first column). Rows are numbered from the top.
//
// Plain code without a lock: the layouts read the forest of the moment and
// keep nothing; callers run them on the task thread (one task at a time) and
// hand finished copies to the thumbnail view.
#ifndef KORV_VIEWS_MATH_FORESTLAYOUT_H_
#define KORV_VIEWS_MATH_FORESTLAYOUT_H_

#include <vector>

#include "foundation/Points.h"

class BasicImage;
class NViewMatcher;
struct MaximumSpanningForest;

enum LayoutMark {
  kLayoutEmpty = -1,
  kLayoutConnector = -2,
  kLayoutCorner = -3,
  kLayoutWire = -4,
};

// The layout of the one tree that holds slots a and b, the two ends of a
// longest path of it (d forest edges apart). The grid is replaced: longest
// path plus one columns, one row per leaf before trailing empty rows are
// dropped. The width comes from the tree itself (the farthest slot from a),
// so a d that does not fit the tree cannot overrun the grid. Returns 1; 0 with
// the grid untouched when the forest is not square and consistent or a and b
// are not two slots of one tree.
int LayoutForestTree(const MaximumSpanningForest& forest, int a, int b, int d, Points<int>& grid);

// Every tree of the forest over n slots, the one with the longest path at the
// top left and the others stacked in a side block two columns to its right;
// trees of 2 or 3 photos are dropped once the side block is taller than the
// main grid's larger side. Cells hold slot numbers. Returns 0 with the grid
// untouched when the forest is not n wide or holds no tree; 1 otherwise.
int LayoutSpanningForest(const MaximumSpanningForest& forest, int n, Points<int>& grid);

// The workspace forms: the forest layout first rebuilds the forest (forced),
// sets the photo list to the workspace's slot list and lays out every tree;
// with no forest of the slot count both outputs stay as passed. The tree form
// reads the forest as it is.
void FindLayoutOfMST(NViewMatcher& workspace, std::vector<BasicImage*>& photos, Points<int>& grid);
void FindLayoutOfMST(const NViewMatcher& workspace, int a, int b, int d, Points<int>& grid);

#endif  // KORV_VIEWS_MATH_FORESTLAYOUT_H_
