// Where the views put things in a window whose view is reset (zoom 1, no
// translation, no rotation), for display tests to hold against a grab.
#ifndef KORV_VIEWS_TESTS_SUPPORT_VIEWPIXELS_H_
#define KORV_VIEWS_TESTS_SUPPORT_VIEWPIXELS_H_

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/BitmapRGBI.h"
#include "foundation/GlobalUtil.h"
#include "views/math/MatchMatrix.h"
#include "views/tests/support/ScreenGrab.h"

namespace korv_test {

struct Pixel {
  double x = 0, y = 0;  // from the window's top left
};

inline uint32_t Rgb(unsigned r, unsigned g, unsigned b) { return (r & 0xff) << 16 | (g & 0xff) << 8 | (b & 0xff); }

// The colour a GL colour in [0, 1] becomes on screen.
inline uint32_t RgbOf(const float rgb[3]) {
  return Rgb(unsigned(rgb[0] * 255 + 0.5f), unsigned(rgb[1] * 255 + 0.5f), unsigned(rgb[2] * 255 + 0.5f));
}

// The match matrix's colour of the value h.
inline uint32_t JetColour(double h) {
  float rgb[3];
  GlobalUtil::GetJetColor(float(h), rgb);
  return RgbOf(rgb);
}

// Every channel within `tolerance` (GL rounds colours its own way).
inline bool CloseColour(uint32_t a, uint32_t b, int tolerance = 8) {
  for (int shift = 0; shift <= 16; shift += 8) {
    if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > tolerance) return false;
  }
  return true;
}

// Whether the colour is exactly found within `radius` pixels of p.
inline bool ColourNear(const Grab& screen, Pixel p, uint32_t colour, int radius = 1) {
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      const int x = int(p.x) + dx, y = int(p.y) + dy;
      if (x >= 0 && y >= 0 && x < screen.width && y < screen.height && screen.At(x, y) == colour) return true;
    }
  }
  return false;
}

// A point (X, Y) of the sparse view's model, whose centre is c and size s:
// the model's largest side spans 1000 pixels.
inline Pixel SparsePixel(int width, int height, const double c[3], double s, double X, double Y) {
  return {width / 2.0 + 1000 * (X - c[0]) / s, height / 2.0 + 1000 * (Y - c[1]) / s};
}

// The centre and size a model gets when it is loaded.
struct ModelFrame {
  double centre[3] = {0, 0, 0};
  double size = 1;
};

inline Pixel SparsePixel(const ModelFrame& f, int width, int height, double X, double Y) {
  return SparsePixel(width, height, f.centre, f.size, X, Y);
}

// A point of a model file and the number of photos that see it.
struct ModelPoint {
  double position[3];
  int views;
};

// Over the points seen three or more times (else twice), per axis the
// median for the centre and the 1st to 99th percentile widened by 1% on
// each side for the extent; the size is the largest extent.
inline ModelFrame LoadedModelFrame(const std::vector<ModelPoint>& points) {
  ModelFrame frame;
  for (int least = 3; least >= 2; --least) {
    std::vector<double> axis[3];
    for (const ModelPoint& p : points) {
      if (p.views < least) continue;
      for (int a = 0; a < 3; ++a) axis[a].push_back(p.position[a]);
    }
    const size_t k = axis[0].size();
    if (k == 0) continue;
    frame.size = 0;
    for (int a = 0; a < 3; ++a) {
      std::sort(axis[a].begin(), axis[a].end());
      frame.centre[a] = axis[a][k / 2];
      const double lo = axis[a][k / 100], hi = axis[a][99 * k / 100];
      const double g = (hi - lo) / 100;
      frame.size = std::max(frame.size, (hi + g) - (lo - g));
    }
    return frame;
  }
  return frame;
}

// A point (u, v) of a 2D view's content (a photo, a pair) of the given
// size, centred in the window and drawn at `zoom`.
inline Pixel ContentPixel(int width, int height, int content_width, int content_height, double u, double v,
                          double zoom = 1) {
  return {width / 2.0 + zoom * (u - content_width / 2.0), height / 2.0 + zoom * (v - content_height / 2.0)};
}

// The zoom that fits a content into a window with 5 pixels to spare on
// every side (the key Z), in the view's single precision.
inline double FittedZoom(int width, int height, int content_width, int content_height) {
  return std::min(float(width - 10) / float(content_width), float(height - 10) / float(content_height));
}

// The match matrix of `placed` photos: a square grid of placed + 1 cells,
// centred in the window, the photos' thumbnails in its last row and column.
struct MatrixGrid {
  int cell = 0;           // pixels
  double x0 = 0, y0 = 0;  // the grid's top left corner
  MatrixGrid(int width, int height, int placed)
      : cell(match_matrix::CellSize(width, height, placed)),
        x0(width / 2.0 - cell * (placed + 1) / 2.0),
        y0(height / 2.0 - cell * (placed + 1) / 2.0) {}
  // Cell (i, j): column i, row j, from the top left.
  Pixel Centre(int i, int j) const { return {x0 + cell * (i + 0.5), y0 + cell * (j + 0.5)}; }
};

// A capture of the view (RGB, top row first) against the screen, the
// capture's region at x and y, y counted from the window's bottom as the
// program logs it. Returns the pixels that differ.
inline int CaptureDifferences(const BitmapRGBI& capture, int x, int y, const Grab& screen) {
  const int top = screen.height - y - capture.height;
  int differences = 0;
  for (int row = 0; row < capture.height; ++row) {
    for (int col = 0; col < capture.width; ++col) {
      const unsigned char* p = capture.pixels + 3 * (size_t(row) * capture.width + col);
      const int sx = x + col, sy = top + row;
      const bool inside = sx >= 0 && sy >= 0 && sx < screen.width && sy < screen.height;
      differences += !inside || Rgb(p[0], p[1], p[2]) != screen.At(sx, sy);
    }
  }
  return differences;
}

}  // namespace korv_test

#endif  // KORV_VIEWS_TESTS_SUPPORT_VIEWPIXELS_H_
