// Where the sparse and dense views put a model point when the view is reset
// (no translation, zoom 1, no rotation, orthographic): the model's centre c
// in the middle of the window, its size s across 1000 pixels, y down.
#ifndef KORV_VIEWS_TESTS_SUPPORT_SPARSEVIEWMATH_H_
#define KORV_VIEWS_TESTS_SUPPORT_SPARSEVIEWMATH_H_

#include <algorithm>
#include <vector>

namespace korv_test {

struct ModelFrame {
  double centre[3] = {0, 0, 0};
  double size = 1;
};

struct Pixel {
  double x, y;
};

inline Pixel SparsePixel(const ModelFrame& f, int width, int height, double x, double y) {
  return {width / 2.0 + 1000 * (x - f.centre[0]) / f.size, height / 2.0 + 1000 * (y - f.centre[1]) / f.size};
}

// A point of a model file and the number of photos that see it.
struct ModelPoint {
  double position[3];
  int views;
};

// The frame a model gets when it is loaded: over the points seen three or
// more times (else twice), per axis the median for the centre and the 1st
// to 99th percentile widened by 1% on each side for the extent; the size is
// the largest extent.
inline ModelFrame LoadedModelFrame(const std::vector<ModelPoint>& points) {
  ModelFrame frame;
  for (int least = 3; least >= 2; --least) {
    std::vector<float> axis[3];
    for (const ModelPoint& p : points) {
      if (p.views < least) continue;
      for (int a = 0; a < 3; ++a) axis[a].push_back(float(p.position[a]));
    }
    const size_t k = axis[0].size();
    if (k == 0) continue;
    frame.size = 0;
    for (int a = 0; a < 3; ++a) {
      std::sort(axis[a].begin(), axis[a].end());
      frame.centre[a] = axis[a][k / 2];
      const float lo = axis[a][k / 100], hi = axis[a][99 * k / 100];
      const float g = (hi - lo) / 100;
      frame.size = std::max(frame.size, double(hi + g) - double(lo - g));
    }
    return frame;
  }
  return frame;
}

}  // namespace korv_test

#endif  // KORV_VIEWS_TESTS_SUPPORT_SPARSEVIEWMATH_H_
