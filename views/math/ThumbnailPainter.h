// The thumbnail view's painter: every cell of a ThumLayout drawn through the
// draw sink, with the looks and lines the layout decides, and the photos
// themselves drawn by a port (the GL textures in the program, a fake in
// tests).
#ifndef KORV_VIEWS_MATH_THUMBNAILPAINTER_H_
#define KORV_VIEWS_MATH_THUMBNAILPAINTER_H_

#include <string>

class BasicImage;
class DrawSink;
class ThumLayout;

// How the image view draws one photo. Called inside a frame with the view's
// GL context current and its lock held.
class PhotoDrawPort {
 public:
  virtual ~PhotoDrawPort() {}
  // The photo's thumbnail letter-boxed in a cell_width x cell_height cell
  // whose top left is the origin; frame > 0 outlines it in the current
  // colour.
  virtual void Thumbnail(BasicImage& photo, DrawSink& sink, int cell_width, int cell_height, int frame) = 0;
  // The whole photo in its own pixels, and its feature glyphs.
  virtual void Image(BasicImage& photo, DrawSink& sink) = 0;
  virtual void Features(BasicImage& photo, DrawSink& sink) = 0;
};

// Draws the grid: per photo cell its look (colour and frame) and thumbnail,
// per cell the connector or separator lines, then the separator columns of
// an automatic grid. Line width 2 while drawing, 1 afterwards. An empty
// grid draws nothing.
void PaintThumbnailGrid(const ThumLayout& layout, DrawSink& sink, PhotoDrawPort& photos);

// The status line for the photo under the pointer: slot, title, size and
// feature count.
std::string HoverStatusText(const BasicImage& photo);

#endif  // KORV_VIEWS_MATH_THUMBNAILPAINTER_H_
