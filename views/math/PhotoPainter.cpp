/*
 * Paints a photo in its own pixel coordinates through a DrawSink and chooses by zoom between the
 * thumbnail texture, the full texture and per-pixel quad strips. GL objects come from a
 * PhotoTextureSource. Its Assert calls run before the photo's texture fields are read, since they
 * make or refresh them. The photo's named mutex is held only briefly, to read the pinned flag and
 * while reading pixel rows. PaintImage and PaintUndistortedImage record in undistorted_drawn how
 * the photo was painted this time.
 */
#include "views/math/PhotoPainter.h"

#include <cmath>

#include "foundation/BasicImage.h"
#include "geometry/VisionUtil.h"
#include "views/math/DrawSink.h"
#include "views/math/FeaturePointsGlyphs.h"
#include "views/math/PhotoTextureMath.h"

namespace {

// A textured quad over (x0, y0)-(x1, y1) with texture (s0, t0) at the first
// corner and (s1, t1) at the opposite one; decal texturing.
void TexturedQuad(DrawSink& sink, unsigned texture, double x0, double y0, double x1, double y1, double s0,
                  double t0, double s1, double t1) {
  // Texturing is turned on only around the quad and the texture unbound after it, so later
  // untextured drawing is not textured.
  sink.Enable(DrawSink::kTexture2D);
  sink.BindTexture(texture);
  sink.Begin(DrawSink::kQuads);
  sink.TexCoord2d(s0, t0);
  sink.Vertex2d(x0, y0);
  sink.TexCoord2d(s0, t1);
  sink.Vertex2d(x0, y1);
  sink.TexCoord2d(s1, t1);
  sink.Vertex2d(x1, y1);
  sink.TexCoord2d(s1, t0);
  sink.Vertex2d(x1, y0);
  sink.End();
  sink.BindTexture(0);
  sink.Disable(DrawSink::kTexture2D);
}

void Outline(DrawSink& sink, double x0, double y0, double x1, double y1, double z) {
  sink.Begin(DrawSink::kLineLoop);
  sink.Vertex3d(x0, y0, z);
  sink.Vertex3d(x0, y1, z);
  sink.Vertex3d(x1, y1, z);
  sink.Vertex3d(x1, y0, z);
  sink.End();
}

// Pixel (j, i) of the buffer as RGB; grey buffers give grey. Never reads
// beyond the row of the buffer's own depth.
void PixelColor(const BitmapRGBI& bitmap, int j, int i, DrawSink& sink) {
  const int depth = bitmap.bits / 8;
  // depth is bytes per pixel (1 for 8 bits, 3 for 24); the offset is computed in long so large
  // width × row products fit.
  const unsigned char* p = bitmap.pixels + (long(i) * bitmap.width + j) * depth;
  if (depth >= 3)
    sink.Color3ub(p[0], p[1], p[2]);
  else
    sink.Color3ub(p[0], p[0], p[0]);
}

// The huge-photo path: one quad strip per pair of rows, each vertex coloured
// by its pixel. Under the named mutex, so the pixels are not freed meanwhile.
void PaintPixelRows(BasicImage& photo, DrawSink& sink) {
  BasicImage::PhotoLock lock(photo);
  photo.GetPixelData();
  const BitmapRGBI& bitmap = photo;
  if (bitmap.pixels && (bitmap.bits == 8 || bitmap.bits == 24)) {
    // Each strip joins row i - 1 to row i at pixel centres, so 3 rows give 2 strips and a one-row
    // photo draws nothing.
    for (int i = 1; i < bitmap.height; ++i) {
      sink.Begin(DrawSink::kQuadStrip);
      for (int j = 0; j < bitmap.width; ++j) {
        PixelColor(bitmap, j, i - 1, sink);
        sink.Vertex2d(j + 0.5, i - 0.5);
        PixelColor(bitmap, j, i, sink);
        sink.Vertex2d(j + 0.5, i + 0.5);
      }
      sink.End();
    }
  }
}

}  // namespace

bool IsDrawnPhoto(const BasicImage& photo) {
  // A null title, an empty one, or one starting with '?' is not drawn.
  return photo.title && photo.title[0] != 0 && photo.title[0] != '?';
}

void PaintImage(BasicImage& photo, DrawSink& sink, PhotoTextureSource& source, double zoom, bool huge_enabled) {
  // Cleared first, so every early return leaves the mark at 0.
  photo.undistorted_drawn = 0;
  if (!IsDrawnPhoto(photo)) return;
  const int width = photo.PhotoINFO::width, height = photo.PhotoINFO::height;
  bool pinned;
  {
    // An export's worker pins the photo while it reads the pixels.
    BasicImage::PhotoLock lock(photo);
    pinned = photo.pinned != 0;
  }
  if (!pinned && DrawFromThumbnail(zoom, width, height)) {
    source.AssertThumbnail(photo, 1);
    PaintThumbnail(photo, sink, source);
    return;
  }
  if (photo.texture &&
      DrawPixelsDirectly(huge_enabled, photo.texture_width, photo.texture_height, width, height, zoom)) {
    PaintPixelRows(photo, sink);
    photo.undistorted_drawn = 2;
    return;
  }
  const unsigned texture = source.AssertTexture(photo);
  // Without a texture or with a zero texture size nothing is drawn, and the mark stays 0.
  if (texture == 0 || photo.texture_width == 0 || photo.texture_height == 0) return;
  photo.undistorted_drawn = 1;
  // The texture can be larger than the photo: width 3000 in a 4096-wide texture gives s up to 3000
  // / 4096 ≈ 0.732.
  TexturedQuad(sink, texture, 0, 0, width, height, 0, 0, double(width) / photo.texture_width,
               double(height) / photo.texture_height);
}

void PaintThumbnail(BasicImage& photo, DrawSink& sink, PhotoTextureSource& source) {
  source.AssertThumbnail(photo, 0);
  if (photo.thumbnail_texture == 0) return;
  TexturedQuad(sink, photo.thumbnail_texture, 0, 0, photo.PhotoINFO::width, photo.PhotoINFO::height, 0, 0, 1, 1);
}

void PaintThumbnailInCell(BasicImage& photo, DrawSink& sink, PhotoTextureSource& source, int cell_width,
                          int cell_height, int frame) {
  // A zero width is skipped before LetterBox sees it.
  if (!IsDrawnPhoto(photo) || photo.PhotoINFO::width == 0) return;
  const CellRect r = LetterBox(cell_width, cell_height, photo.PhotoINFO::width, photo.PhotoINFO::height);
  // AssertThumbnail (0) gives none for a photo whose pixels were never loaded.
  const bool thumbnail = source.AssertThumbnail(photo, 0) && photo.thumbnail_texture;
  if (thumbnail) TexturedQuad(sink, photo.thumbnail_texture, r.x0, r.y0, r.x1, r.y1, 0, 0, 1, 1);
  if (frame == -1) {
    sink.Enable(DrawSink::kLineStipple);
    sink.LineStipple(1, 0xFFF0);
    Outline(sink, r.x0, r.y0, r.x1, r.y1, -10);
    sink.Disable(DrawSink::kLineStipple);
  } else if (frame > 0) {
    Outline(sink, r.x0, r.y0, r.x1, r.y1, -(frame + 10));
  } else if (!thumbnail) {
    sink.Color4f(0.1f, 0.1f, 0.1f, 1);
    Outline(sink, r.x0, r.y0, r.x1, r.y1, 0);
  }
}

void PaintThumbnailCentre(BasicImage& photo, DrawSink& sink, PhotoTextureSource& source) {
  if (!IsDrawnPhoto(photo) || !source.AssertThumbnail(photo, 0) || photo.thumbnail_texture == 0) return;
  // s runs from crop.d to 1 - crop.d and t from crop.c to 1 - crop.c, so the crop is taken
  // symmetrically from both sides.
  const CentreCrop crop = CentreSquare(photo.PhotoINFO::width, photo.PhotoINFO::height);
  TexturedQuad(sink, photo.thumbnail_texture, 0, 0, 1, 1, crop.d, crop.c, 1 - crop.d, 1 - crop.c);
}

void PaintUndistortedImage(BasicImage& photo, DrawSink& sink, PhotoTextureSource& source, const double k[2],
                           int projection_distortion) {
  if (!IsDrawnPhoto(photo)) return;
  const unsigned texture = source.AssertTexture(photo);
  if (texture == 0 || photo.texture_width == 0 || photo.texture_height == 0) return;
  const int W = photo.PhotoINFO::width, H = photo.PhotoINFO::height;
  const double F = photo.GetFocalLength();
  const double tw = photo.texture_width, th = photo.texture_height;
  auto corner = [&](double u, double v) {
    // Offsets are taken from the photo's centre, and a vertex moves by a times its offset, so the
    // centre stays fixed: k0 = 1e-8, k1 = 0 at x = 1000, y = 0 gives a = 0.01, a 10-pixel move
    // outward.
    const double x = u - W / 2.0, y = v - H / 2.0, r2 = x * x + y * y;
    double a;
    if (projection_distortion == 0) {
      a = k[0] * r2 + k[1] * r2 * r2;
    } else {
      const double rho = std::sqrt(r2) / F;
      // At the centre rho is 0, and a is set to 0 instead of dividing by it.
      a = rho > 0 ? VisionUtil::SolveInverseDistortion(rho, k[0]) / rho - 1 : 0;
    }
    sink.TexCoord2d(u / tw, v / th);
    sink.Vertex2d(u + a * x, v + a * y);
  };
  sink.Enable(DrawSink::kTexture2D);
  sink.BindTexture(texture);
  sink.Begin(DrawSink::kQuads);
  // Cells start below W - 1 and H - 1, so the last cell can reach up to 9 pixels past the edge: W
  // = 25 gives cells at 0, 10 and 20, the last spanning 20 to 30.
  for (int py = 0; py < H - 1; py += 10) {
    for (int px = 0; px < W - 1; px += 10) {
      corner(px, py);
      corner(px, py + 10);
      corner(px + 10, py + 10);
      corner(px + 10, py);
    }
  }
  sink.End();
  sink.BindTexture(0);
  sink.Disable(DrawSink::kTexture2D);
  photo.undistorted_drawn = 1;
}

void PaintFeatures(BasicImage& photo, DrawSink& sink, GlyphPalette& palette) {
  // Without locations the changed flag is left as it was.
  if (photo.locations == nullptr) return;
  PaintLocationGlyphs(*photo.locations, 1, sink, palette);
  photo.FeatureData::changed = 0;
}
