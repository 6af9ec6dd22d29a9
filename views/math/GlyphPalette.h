#ifndef KORV_VIEWS_MATH_GLYPHPALETTE_H_
#define KORV_VIEWS_MATH_GLYPHPALETTE_H_

#include <mutex>

class NViewMatcher;

// Index into the glyph palette for a feature of this scale: the number of
// doublings of 1 needed to reach int(scale^2 * 64), so each doubling of the
// scale adds 2 (0.1 -> 0, 1 -> 6, 4 -> 10).
int PaletteIndex(float scale);

// The 100 random colours of SIFT glyphs and the count of palette requests.
// Each request alternates between a new random palette (odd counts) and
// plain red glyphs (even counts), starting with a palette.
//
// Shared by every view: the GUI thread requests a new palette while paint
// threads colour glyphs, so both go through the palette's own lock (a leaf:
// nothing else is taken while it is held). A glyph drawn during a request
// takes a colour of either palette, never a half-made one.
class GlyphPalette {
 public:
  enum { kColors = 100 };

  // A palette request: a new random palette, and the counter goes up.
  void Request();
  // The colour of a glyph of that scale. The first use, and any use with
  // scale 0, is a request first.
  void ColorFor(float scale, float rgb[3]);
  int requests();

  // The one palette of the program.
  static GlyphPalette& Shared();

 private:
  void RegenerateLocked();
  std::mutex mutex_;
  float colors_[kColors][3] = {};
  int color_init_ = 0;
};

// The "Randomize Colors" command of a window: a palette request under the
// workspace's data lock, which a paint thread holds for its whole frame, so
// no frame mixes two palettes; then a repaint.
void RequestGlyphPalette(NViewMatcher& workspace);

#endif  // KORV_VIEWS_MATH_GLYPHPALETTE_H_
