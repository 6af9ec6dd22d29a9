/*
 * Draws feature-location glyphs through a DrawSink. PaintLocationGlyphs chooses the shape from the
 * location table's row width: ellipses for 6, SIFT arrows, squares or points for 5, rectangles for
 * 4, and points for 2 or 3. It sets the colour and point size before each batch. The SIFT glyphs
 * are drawn inside a frame pushed by EnterSiftFrame and popped by the painter. The textured
 * painters map a feature's rotated square onto photo texture coordinates.
 */
#include "views/math/FeaturePointsGlyphs.h"

#include <cmath>
#include <initializer_list>
#include <utility>

#include "views/math/DrawSink.h"
#include "views/math/GlyphPalette.h"

namespace {

const double kPi = 3.14159265358979323846;

// Into the frame of a SIFT feature: origin at the feature, x along its
// orientation, one unit = scale * display scale pixels.
void EnterSiftFrame(const float* row, float display_scale, DrawSink& sink) {
  sink.PushMatrix();
  sink.Translated(row[0], row[1], 0);
  // row[4] is in radians and is converted to degrees for a turn about z. With scale 4 and display
  // scale 2.5, one unit is 10 pixels.
  sink.Rotated(row[4] * 180.0 / kPi, 0, 0, 1);
  const double s = double(row[3]) * display_scale;
  sink.Scaled(s, s, 1);
}

// Draws one primitive with the listed vertices between Begin and End.
void Shape(DrawSink& sink, int primitive, std::initializer_list<std::pair<double, double>> points) {
  sink.Begin(primitive);
  for (const auto& p : points) sink.Vertex2d(p.first, p.second);
  sink.End();
}

void SetColor(DrawSink& sink, float r, float g, float b) { sink.Color4f(r, g, b, 1); }

// The colour comes from the palette for the given scale value, with alpha 1.
void SetPaletteColor(float scale, DrawSink& sink, GlyphPalette& palette) {
  float rgb[3];
  palette.ColorFor(scale, rgb);
  SetColor(sink, rgb[0], rgb[1], rgb[2]);
}

}  // namespace

void PaintSiftArrow(const float* row, float display_scale, DrawSink& sink) {
  EnterSiftFrame(row, display_scale, sink);
  // In feature units, this is the shaft from the origin to 1, a head triangle at the tip, and a
  // point just behind the tip.
  Shape(sink, DrawSink::kLines, {{0, 0}, {1, 0}});
  Shape(sink, DrawSink::kTriangles, {{1, 0}, {0.85, 0.07}, {0.85, -0.07}});
  Shape(sink, DrawSink::kPoints, {{0.95, 0}});
  sink.PopMatrix();
}

void PaintSiftSquare(const float* row, float display_scale, DrawSink& sink) {
  EnterSiftFrame(row, display_scale, sink);
  Shape(sink, DrawSink::kLines, {{0, 0}, {1, 0}});
  // The square spans -1 to 1, so each side is two units long; the shaft from the origin shows the
  // orientation.
  Shape(sink, DrawSink::kLineLoop, {{-1, -1}, {-1, 1}, {1, 1}, {1, -1}});
  sink.PopMatrix();
}

void PaintEllipse(const float* row, DrawSink& sink) {
  // row[3..5] are a, b, c of the form a x² + 2b xy + c y² = 1. Each direction (cos t, sin t) is
  // divided by q to land on the curve. For example, a = c = 0.01 and b = 0 give q = 0.1, which is
  // a circle of radius 10. The 65th vertex repeats the first.
  const double a = row[3], b = row[4], c = row[5];
  sink.PushMatrix();
  sink.Translated(row[0], row[1], 0);
  sink.Begin(DrawSink::kLineLoop);
  for (int k = 0; k <= 64; ++k) {
    const double t = k * kPi / 32, ct = std::cos(t), st = std::sin(t);
    const double q = std::sqrt(a * ct * ct + 2 * b * ct * st + c * st * st);
    sink.Vertex2d(ct / q, st / q);
  }
  sink.End();
  sink.PopMatrix();
}

void PaintRect(const float* row, DrawSink& sink) {
  const double x = row[0], y = row[1], w = row[2], h = row[3];
  // The loop visits the four corners of the rectangle from (x, y) with width w and height h.
  Shape(sink, DrawSink::kLineLoop, {{x, y + h}, {x + w, y + h}, {x + w, y}, {x, y}});
}

namespace {

// Corner (u, v) of the unit square takes the photo point of the patch
// turned by the feature's orientation; frontal puts the vertex on that
// turned corner too, shrunk to stay inside the square.
void TexturedPatch(const float* row, const float texture_scale[2], float display_scale, bool frontal,
                   DrawSink& sink) {
  const double c = std::cos(row[4]), s = std::sin(row[4]), size = double(row[3]) * display_scale;
  // A turned unit corner reaches |c| + |s| on an axis, so scaling by shrink keeps it inside the
  // square; at 45 degrees, shrink is about 0.707.
  const double shrink = 1 / (std::fabs(c) + std::fabs(s));
  const double corners[4][2] = {{-1, -1}, {-1, 1}, {1, 1}, {1, -1}};
  sink.Begin(DrawSink::kQuads);
  for (const auto& q : corners) {
    const double ru = c * q[0] - s * q[1], rv = s * q[0] + c * q[1];
    // The texture coordinate is the turned corner scaled by the feature size, offset to the
    // feature's pixel location, and then multiplied into texture units by texture_scale.
    sink.TexCoord2d(texture_scale[0] * (ru * size + row[0]), texture_scale[1] * (rv * size + row[1]));
    if (frontal)
      sink.Vertex2d(ru * shrink, rv * shrink);
    else
      sink.Vertex2d(q[0], q[1]);
  }
  sink.End();
}

}  // namespace

void PaintTexSift(const float* row, const float texture_scale[2], float display_scale, DrawSink& sink) {
  TexturedPatch(row, texture_scale, display_scale, false, sink);
}

void PaintTexFrontalVip(const float* row, const float texture_scale[2], float display_scale, DrawSink& sink) {
  TexturedPatch(row, texture_scale, display_scale, true, sink);
}

void PaintLocationGlyphs(const FeatureData::LocationData& locations, int mode, DrawSink& sink,
                         GlyphPalette& palette) {
  // Mode 0 draws nothing, and the row width alone picks the glyph.
  if (mode == 0) return;
  const int n = locations.height;
  switch (locations.width) {
    case 6:
      SetColor(sink, 0.1f, 1, 0.1f);
      for (int k = 0; k < n; ++k) PaintEllipse(locations[k], sink);
      break;
    case 5: {
      SetColor(sink, 1, 0.1f, 0.1f);
      sink.PointSize(2);
      const int style = FeatureData::gSiftVisualStyle;
      const float display_scale = FeatureData::gSiftDisplayScale;
      // For SIFT rows: style 1 outside mode 2 draws plain points, mode 2 or style 2 draws squares,
      // and any other case draws arrows. Both globals are read once per call.
      if (mode != 2 && style == 1) {
        // Points keep the red set above, not palette colours.
        sink.Begin(DrawSink::kPoints);
        for (int k = 0; k < n; ++k) sink.Vertex2d(locations[k][0], locations[k][1]);
        sink.End();
        break;
      }
      for (int k = 0; k < n; ++k) {
        const float* row = locations[k];
        if (mode == 2 || style == 2) {
          // Each square or arrow takes its palette colour from the feature's scale, row[3].
          SetPaletteColor(row[3], sink, palette);
          PaintSiftSquare(row, display_scale, sink);
        } else {
          SetPaletteColor(row[3], sink, palette);
          PaintSiftArrow(row, display_scale, sink);
        }
      }
      break;
    }
    case 4:
      SetColor(sink, 0.1f, 1, 0.1f);
      for (int k = 0; k < n; ++k) PaintRect(locations[k], sink);
      break;
    case 2:
    case 3:
      SetColor(sink, 1, 0.1f, 0.1f);
      sink.PointSize(2);
      sink.Begin(DrawSink::kPoints);
      for (int k = 0; k < n; ++k) sink.Vertex2d(locations[k][0], locations[k][1]);
      sink.End();
      break;
    // Other row widths draw nothing and set no colour.
    default:
      break;
  }
}
