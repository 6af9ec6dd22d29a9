// Where the pair views put their two photos and how they clip epipolar
// lines: photo 1 at the origin in its own pixels, photo 2 beside it (or
// below it) and scaled to a common height (or width).
#ifndef KORV_VIEWS_MATH_PAIRLAYOUT_H_
#define KORV_VIEWS_MATH_PAIRLAYOUT_H_

struct PairLayout {
  double offset_x = 0, offset_y = 0;  // photo 2's origin
  double scale = 1;                   // photo 2's pixels to layout units
  // Half sizes of the two photos and the motion-vector factor
  // sqrt((a1 b1) / (a2 b2)), 1 when photo 2 has no size.
  double a1 = 0, b1 = 0, a2 = 0, b2 = 0, mu = 1;

  // Side by side (horizontal) or stacked, with a 2-pixel gap; align scales
  // photo 2 to photo 1's height (or width) when photo 2 has one.
  PairLayout(int width1, int height1, int width2, int height2, int align, int horizontal);

  // A photo-2 point in layout units.
  void Place(double x2, double y2, double& x, double& y) const {
    x = x2 * scale + offset_x;
    y = y2 * scale + offset_y;
  }
  // Motion vectors: a photo-2 point moved into photo 1's frame, and back.
  void MapToFirst(double x2, double y2, double& x1, double& y1) const {
    x1 = (x2 - a2) * mu + a1;
    y1 = (y2 - b2) * mu + b1;
  }
  void MapToSecond(double x1, double y1, double& x2, double& y2) const {
    x2 = (x1 - a1) / mu + a2;
    y2 = (y1 - b1) / mu + b2;
  }
};

// The ends of the line a x + b y + c = 0 inside a width x height photo: its
// crossings with y = 0, y = height, x = 0 and x = width, in that order,
// keeping a crossing only when its other coordinate lies strictly inside the
// side (a line through a corner misses it). Returns the crossings kept (at
// most four); the first two are the segment's ends, and with fewer than two
// there is no segment.
int ClipLineToPhoto(double a, double b, double c, int width, int height, double ends[4][2]);

#endif  // KORV_VIEWS_MATH_PAIRLAYOUT_H_
