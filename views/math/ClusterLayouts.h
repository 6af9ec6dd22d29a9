// Thumbnail layouts of photo clusters and photo pairs. Nothing in the
// program calls them yet; they read the workspace's slot list and pair
// matrix on the calling (task) thread and keep nothing.
//
// Grids follow ForestLayout.h: cells hold a position in the photo list or -1.
#ifndef KORV_VIEWS_MATH_CLUSTERLAYOUTS_H_
#define KORV_VIEWS_MATH_CLUSTERLAYOUTS_H_

#include <vector>

#include "foundation/Points.h"

class BasicImage;
class NViewMatcher;

// Clusters in columns. labels: a cluster number per slot, or -1 (a cut
// mask); they are renumbered so that clusters of more than 2 photos come
// first by decreasing size. Each large cluster takes columns of its own, and
// small ones share a column one empty cell apart; the column height starts
// at 14 and shrinks until the columns are not too few for it. column_starts
// gets the first column of every column-taking cluster after the first. An
// empty label list changes nothing; labels without a cluster give a 0 x 0
// grid. The photo list becomes the slot list. Labels of slots beyond the slot
// list are ignored.
void GetSubdivisionLayout(NViewMatcher& workspace, std::vector<int>& labels, std::vector<BasicImage*>& photos,
                          Points<int>& grid, std::vector<int>& column_starts);

// The linked pairs between two different clusters, laid out as pairs; with
// none, both outputs stay as passed.
void GetSubdivisionXLayout(NViewMatcher& workspace, const std::vector<int>& labels,
                           std::vector<BasicImage*>& photos, Points<int>& grid);

// Pair i (first[i], second[i]) at column i mod e, rows 3 (i div e) and the
// one below, e = ceil(sqrt(3k)) for k pairs; the photo list gets the first
// photo of pair i at 2i and the second at 2i + 1. Pairs naming a slot outside
// the slot list are left out; with no pair nothing changes.
void GetPairGroupLayout(NViewMatcher& workspace, const std::vector<int>& first, const std::vector<int>& second,
                        std::vector<BasicImage*>& photos, Points<int>& grid);

// The verified pairs (NF at least the minimum) that a keyword selects ("f",
// "h", "f33=0", "ns", "ht", "ht2", "low"), laid out as pairs, and
// "%d out of %d pairs" logged. An unknown, empty or null keyword does
// nothing. "low" may load a pair's putative matches from its match file.
void FindSpecialImagePairs(NViewMatcher& workspace, std::vector<BasicImage*>& photos, Points<int>& grid,
                           const char* keyword);

#endif  // KORV_VIEWS_MATH_CLUSTERLAYOUTS_H_
