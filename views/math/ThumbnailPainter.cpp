/*
 * Walks every cell of a ThumLayout row by row. It applies the cell's look, has the PhotoDrawPort
 * draw the thumbnail, and adds the layout's lines in cell-local coordinates through the DrawSink;
 * separator columns of an automatic grid follow. The layout makes every decision, so this code
 * only orders the sink calls. HoverStatusText formats one photo for the status line.
 */
#include "views/math/ThumbnailPainter.h"

#include <cstdio>

#include "foundation/BasicImage.h"
#include "views/math/DrawSink.h"
#include "views/math/ThumLayout.h"

namespace {

void DrawPolyline(DrawSink& sink, const ThumPolyline& line) {
  sink.Color4f(line.color[0], line.color[1], line.color[2], 1);
  // Two points are drawn as one segment and three as a strip, so an elbow is a bent line.
  sink.Begin(line.count == 2 ? DrawSink::kLines : DrawSink::kLineStrip);
  for (int k = 0; k < line.count; ++k) sink.Vertex3d(line.x[k], line.y[k], line.z);
  sink.End();
}

}  // namespace

void PaintThumbnailGrid(const ThumLayout& layout, DrawSink& sink, PhotoDrawPort& photos) {
  if (layout.columns() <= 0 || layout.rows() <= 0) return;
  sink.LineWidth(2);
  for (int r = 0; r < layout.rows(); ++r) {
    for (int c = 0; c < layout.columns(); ++c) {
      BasicImage* photo = layout.CellPhoto(r, c);
      ThumPolyline lines[2];
      const int line_count = layout.CellLines(r, c, lines);
      // Cells with neither a photo nor a line are skipped without touching the matrix stack.
      if (!photo && line_count == 0) continue;
      int frame = 0;
      if (photo) {
        const ThumCellLook look = layout.CellLook(r, c);
        // Frame 0 keeps whatever colour the previous cell left.
        if (look.set_color) sink.Color4f(look.color[0], look.color[1], look.color[2], 1);
        frame = look.frame;
      }
      // Each cell is drawn in its own frame: the push and translate move the origin to the cell's
      // top left, and the pop restores it for the next cell.
      sink.PushMatrix();
      sink.Translated(layout.CellX(c), layout.CellY(r), 0);
      if (photo) photos.Thumbnail(*photo, sink, layout.thumb_width, layout.thumb_height, frame);
      for (int k = 0; k < line_count; ++k) DrawPolyline(sink, lines[k]);
      sink.PopMatrix();
    }
  }
  if (layout.layout_mode == 0) {
    // Separators are drawn after all cells, in content coordinates, and only for an automatic
    // grid.
    for (int s : layout.separators) DrawPolyline(sink, layout.SeparatorLine(s));
  }
  sink.LineWidth(1);
}

std::string HoverStatusText(const BasicImage& photo) {
  // snprintf truncates a title too long for the buffer instead of overrunning it; the result is
  // always terminated.
  char text[BasicImage::kPathMax + 64];
  snprintf(text, sizeof(text), "#%d: %s [%dx%d] [%d]", photo.index, photo.title, photo.PhotoINFO::width,
           photo.PhotoINFO::height, photo.count);
  return text;
}
