// The scene overview's geometry: the match matrix (which photos get a row,
// how big a cell is, which pairs are drawn and in what colour) and the map
// of the photos' GPS positions.
#ifndef KORV_VIEWS_MATH_MATCHMATRIX_H_
#define KORV_VIEWS_MATH_MATCHMATRIX_H_

#include <vector>

#include "foundation/Points.h"

class BasicImage;
class TwoViewMatcher;

namespace match_matrix {

// Cell size in window pixels for P placed photos in a width x height
// window: a power of two at most min(width, height) / (P + 1), from 256
// down; 512 when that quotient is 512 or more, or not positive.
int CellSize(int width, int height, int placed);

// The log scale of the cell colours: m the inlier minimum, nf_max the
// largest inlier count of any pair. The scale runs from ln m to
// ln min(nf_max, 512); a minimum below 1 counts as 1 and an empty range
// puts every drawn pair at the top, so the colours stay finite.
struct Scale {
  int m;
  int nf_max;
  double lo, hi;
  Scale(int min_inliers, int largest);
  // Whether a pair with these counts gets a cell: NF > 0, NF >= m, and
  // NF >= 3m or NH >= m or NH2 - 5 >= m.
  bool Drawn(int nf, int nh, int nh2) const;
  // Position of NF on the scale, in [0, 1].
  double Delta(int nf) const;
  // The colour value of a drawn pair for colour modes 0, 1 and 2.
  double Hue(int nf, int mode) const;
};

// One position per photo slot: all_photos gives slot i position i;
// otherwise the photos with a pair of NF > 0 take 0, 1, 2 ... in slot order
// and the others -1. The pair matrix may be smaller than the slot count.
std::vector<int> Place(int slots, int all_photos, const PointsT<TwoViewMatcher*>& pairs);

}  // namespace match_matrix

// The GPS overview: metres around the mean position, with one factor of
// metres per degree (the sign of the mean's latitude or longitude) and no
// cosine of the latitude, so southern and western scenes come out mirrored.
// Photos whose latitude or longitude is exactly 0 have no position.
struct GpsMap {
  static constexpr double kMetresPerDegree = 111194.92664455873;
  int count = 0;  // photos with a position
  double lat0 = 0, lon0 = 0;
  double lat_factor = kMetresPerDegree, lon_factor = kMetresPerDegree;

  explicit GpsMap(const std::vector<BasicImage*>& photos);
  static bool HasPosition(const BasicImage& photo);
  // x east, y north (by the factors' signs), z the altitude.
  void Map(const BasicImage& photo, double xyz[3]) const;
};

#endif  // KORV_VIEWS_MATH_MATCHMATRIX_H_
