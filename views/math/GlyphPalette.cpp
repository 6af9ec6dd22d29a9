/*
 * Keeps the shared glyph palette and its request counter behind one mutex. Requests and colour
 * lookups both lock it and regenerate through RegenerateLocked, and the counter's parity decides
 * between palette colours and plain red.
 */
#include "views/math/GlyphPalette.h"

#include <algorithm>
#include <cstdlib>

#include "engine/NViewMatcher.h"
#include "foundation/GlobalUtil.h"

int PaletteIndex(float scale) {
  const double v = std::min(double(scale) * scale * 64, double(1 << 30));
  const int target = int(v);
  int i = 0;
  for (int p = 1; p < target; p <<= 1) ++i;
  return i;
}

void GlyphPalette::RegenerateLocked() {
  // Each draw lies in [0, 1] in steps of 1/1024; the hue of colour i stays within its own sixth of
  // the circle, set by i % 6, so neighbouring indices differ in hue.
  auto draw = [] { return (rand() % 1025) / 1024.0f; };
  for (int i = 0; i < kColors; ++i) {
    float hsv[3];
    hsv[0] = (i % 6) / 6.0f + draw() / 6;
    hsv[1] = 0.6f + 0.3f * draw();
    hsv[2] = 0.6f + 0.3f * draw();
    GlobalUtil::HSVtoRGB(hsv, colors_[i]);
  }
  ++color_init_;
}

void GlyphPalette::Request() {
  std::lock_guard<std::mutex> lock(mutex_);
  RegenerateLocked();
}

void GlyphPalette::ColorFor(float scale, float rgb[3]) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (color_init_ == 0 || scale == 0) RegenerateLocked();
  if (color_init_ % 2 == 1) {
    const float* c = colors_[std::min(PaletteIndex(scale), kColors - 1)];
    std::copy(c, c + 3, rgb);
  } else {
    rgb[0] = 1;
    rgb[1] = 0.1f;
    rgb[2] = 0.1f;
  }
}

int GlyphPalette::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return color_init_;
}

GlyphPalette& GlyphPalette::Shared() {
  // The palette is never deleted, so it outlives any paint thread still colouring glyphs at exit.
  static GlyphPalette* palette = new GlyphPalette;
  return *palette;
}

void RequestGlyphPalette(NViewMatcher& workspace) {
  {
    NViewMatcher::DataLock lock(&workspace);
    GlyphPalette::Shared().Request();
  }
  workspace.SignalPaintScene();
}
