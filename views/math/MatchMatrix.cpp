/*
 * Computes the match matrix's cell size, colour scale and row placement, and maps GPS positions to
 * local metres. Scale is built once from the inlier minimum and the largest count; Drawn then
 * picks the pairs and Hue colours them. Place reads only the upper triangle of the pair matrix.
 */
#include "views/math/MatchMatrix.h"

#include <algorithm>
#include <cmath>

#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"

namespace match_matrix {

int CellSize(int width, int height, int placed) {
  // Example: a 1000x800 window with 9 placed photos gives q = 80, and halving from 256 stops at
  // 64.
  const int q = std::min(width, height) / (placed + 1);
  if (q >= 512 || q <= 0) return 512;
  int c = 256;
  while (c > q && c > 1) c /= 2;
  return c;
}

Scale::Scale(int min_inliers, int largest) : m(min_inliers), nf_max(largest) {
  lo = std::log(double(std::max(m, 1)));
  hi = std::log(double(std::max(std::min(nf_max, 512), 1)));
}

bool Scale::Drawn(int nf, int nh, int nh2) const {
  return nf > 0 && nf >= m && (nf >= 3 * m || nh >= m || nh2 - 5 >= m);
}

double Scale::Delta(int nf) const {
  if (hi <= lo) return 1.0;
  const double d = (std::log(double(std::max(nf, 1))) - lo) / (hi - lo);
  return std::max(0.0, std::min(1.0, d));
}

double Scale::Hue(int nf, int mode) const {
  const double d = Delta(nf);
  if (mode == 0) return 0.5 * d + 0.5;
  if (mode == 1) return 0.5 - 0.5 * d;
  if (nf_max <= 0) return 0.5;
  // Mode 2 is linear, not logarithmic: a pair with half the largest count already reaches the 0.5
  // cap.
  return std::min(0.5, double(nf) / nf_max);
}

std::vector<int> Place(int slots, int all_photos, const PointsT<TwoViewMatcher*>& pairs) {
  std::vector<int> position(std::max(slots, 0), -1);
  int next = 0;
  for (int i = 0; i < slots; ++i) {
    bool placed = all_photos != 0;
    for (int j = 0; j < slots && !placed; ++j) {
      // Each unordered pair is looked up at (smaller, larger), so (i, j) and (j, i) read the same
      // cell; a pair beyond the matrix size is skipped.
      const int a = std::min(i, j), b = std::max(i, j);
      if (a == b || b >= pairs.size) continue;
      const TwoViewMatcher* pair = pairs.at(a, b);
      placed = pair && pair->NF > 0;
    }
    if (placed) position[i] = next++;
  }
  return position;
}

}  // namespace match_matrix

bool GpsMap::HasPosition(const BasicImage& photo) {
  return photo.latitude != 0 && photo.longitude != 0;
}

GpsMap::GpsMap(const std::vector<BasicImage*>& photos) {
  double lat_sum = 0, lon_sum = 0;
  for (const BasicImage* photo : photos) {
    if (!photo || !HasPosition(*photo)) continue;
    lat_sum += float(photo->latitude);
    lon_sum += float(photo->longitude);
    ++count;
  }
  if (count == 0) return;
  lat0 = lat_sum / count;
  lon0 = lon_sum / count;
  if (lat0 < 0) lat_factor = -kMetresPerDegree;
  if (lon0 < 0) lon_factor = -kMetresPerDegree;
}

void GpsMap::Map(const BasicImage& photo, double xyz[3]) const {
  xyz[0] = (float(photo.longitude) - lon0) * lon_factor;
  xyz[1] = (float(photo.latitude) - lat0) * lat_factor;
  xyz[2] = float(photo.altitude);
}
