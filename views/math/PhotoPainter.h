#ifndef KORV_VIEWS_MATH_PHOTOPAINTER_H_
#define KORV_VIEWS_MATH_PHOTOPAINTER_H_

class BasicImage;
class DrawSink;
class GlyphPalette;

// What the photo painters need of a photo's GL objects: the GL layer in the
// program, a fake in tests. Called inside a frame with the photo's context
// current and its lock held; both may take the photo's named mutex (after
// the context lock, never before).
class PhotoTextureSource {
 public:
  virtual ~PhotoTextureSource() {}
  // The full texture, made or refreshed from the pixels; 0 when there is none.
  virtual unsigned AssertTexture(BasicImage& photo) = 0;
  // Makes sure the thumbnail exists; 1 when it does. force 0 loads no pixels
  // for a photo whose pixels were never loaded.
  virtual int AssertThumbnail(BasicImage& photo, int force) = 0;
};

// A photo is drawn unless its slot is emptied or a placeholder.
bool IsDrawnPhoto(const BasicImage& photo);

// The painters draw in photo pixels: (0, 0) the top-left corner, (width,
// height) the bottom-right one, of the photo's recorded size.
//
// The photo at the current zoom: from its thumbnail when it would cover
// fewer than 131072 screen pixels (unless pinned), from its pixel rows when
// huge_enabled and it is huge on screen, else from its full texture. Sets
// the photo's paint mark (0, 1 texture, 2 pixels) for the frame's
// housekeeping.
void PaintImage(BasicImage& photo, DrawSink& sink, PhotoTextureSource& source, double zoom, bool huge_enabled);
// The thumbnail stretched over the photo's pixel rectangle.
void PaintThumbnail(BasicImage& photo, DrawSink& sink, PhotoTextureSource& source);
// The thumbnail letter-boxed in a cell, with a frame: -1 stippled at depth
// -10, > 0 in the current colour at depth -(frame + 10), otherwise a grey
// outline only when there is no thumbnail.
void PaintThumbnailInCell(BasicImage& photo, DrawSink& sink, PhotoTextureSource& source, int cell_width,
                          int cell_height, int frame);
// The thumbnail cropped to its centre square over the unit square.
void PaintThumbnailCentre(BasicImage& photo, DrawSink& sink, PhotoTextureSource& source);
// The photo warped by its radial distortion k on a grid of 10-pixel cells:
// projection_distortion 0 moves a pixel by k0 r^2 + k1 r^4 (pixel units),
// otherwise by the inverse of the normalised model with k0.
void PaintUndistortedImage(BasicImage& photo, DrawSink& sink, PhotoTextureSource& source, const double k[2],
                           int projection_distortion);
// The photo's feature glyphs; clears the feature set's changed flag.
void PaintFeatures(BasicImage& photo, DrawSink& sink, GlyphPalette& palette);

#endif  // KORV_VIEWS_MATH_PHOTOPAINTER_H_
