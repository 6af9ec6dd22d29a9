/*
 * Builds a PairLayout from two photo sizes and clips lines to a photo's sides; the layout keeps
 * only offsets, a scale and half sizes, so its mapping methods need no photo.
 */
#include "views/math/PairLayout.h"

#include <cmath>

PairLayout::PairLayout(int width1, int height1, int width2, int height2, int align, int horizontal) {
  if (horizontal) {
    offset_x = width1 + 2;
    scale = (align && height2 > 0) ? double(height1) / height2 : 1.0;
  } else {
    offset_y = height1 + 2;
    scale = (align && width2 > 0) ? double(width1) / width2 : 1.0;
  }
  a1 = width1 / 2.0;
  b1 = height1 / 2.0;
  a2 = width2 / 2.0;
  b2 = height2 / 2.0;
  const double area2 = a2 * b2;
  // Photo 1 of 400 × 300 and photo 2 of 200 × 150 give area ratio 30000 / 7500 = 4 and mu = 2, so
  // MapToFirst doubles distances from photo 2's centre.
  mu = (area2 > 0 && a1 * b1 > 0) ? std::sqrt((a1 * b1) / area2) : 1.0;
}

int ClipLineToPhoto(double a, double b, double c, int width, int height, double ends[4][2]) {
  int n = 0;
  auto keep = [&](double x, double y) {
    ends[n][0] = x;
    ends[n][1] = y;
    ++n;
  };
  const double w = width, h = height;
  if (a != 0) {
    double x = -c / a;
    if (x > 0 && x < w) keep(x, 0);
    x = (-c - b * h) / a;
    if (x > 0 && x < w) keep(x, h);
  }
  if (b != 0) {
    double y = -c / b;
    if (y > 0 && y < h) keep(0, y);
    y = (-c - a * w) / b;
    if (y > 0 && y < h) keep(w, y);
  }
  return n;
}
