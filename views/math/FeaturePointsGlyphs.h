#ifndef KORV_VIEWS_MATH_FEATUREPOINTSGLYPHS_H_
#define KORV_VIEWS_MATH_FEATUREPOINTSGLYPHS_H_

#include "foundation/FeaturePoints.h"

class DrawSink;
class GlyphPalette;

// Glyphs of a photo's features, in photo pixels. The kind follows the row
// width of the locations: 5 SIFT (an arrow, a point or an oriented square,
// after FeatureData::gSiftVisualStyle, scaled by gSiftDisplayScale), 6
// ellipses, 4 rectangles, 2 or 3 points. Mode 0 draws nothing, 2 forces
// oriented squares. Runs inside a frame; the caller keeps the depth test
// in the state it wants.
void PaintLocationGlyphs(const FeatureData::LocationData& locations, int mode, DrawSink& sink,
                         GlyphPalette& palette);

// One glyph of a row; the arrow and the square need the display scale.
void PaintSiftArrow(const float* row, float display_scale, DrawSink& sink);
void PaintSiftSquare(const float* row, float display_scale, DrawSink& sink);
// The ellipse a*u^2 + 2b*u*v + c*v^2 = 1 around (x, y), 65 vertices.
void PaintEllipse(const float* row, DrawSink& sink);
void PaintRect(const float* row, DrawSink& sink);
// The photo's patch under a SIFT feature as a textured square over
// (-1,-1)-(1,1): straightened onto the square (TexSIFT), or keeping its
// orientation inside it (FrontalVIP). texture_scale maps photo pixels to
// texture coordinates; the caller binds the photo's texture.
void PaintTexSift(const float* row, const float texture_scale[2], float display_scale, DrawSink& sink);
void PaintTexFrontalVip(const float* row, const float texture_scale[2], float display_scale, DrawSink& sink);

#endif  // KORV_VIEWS_MATH_FEATUREPOINTSGLYPHS_H_
