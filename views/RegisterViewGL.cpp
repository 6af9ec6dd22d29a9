// The image view's painters on the GL context current in the frame.
#include "views/GlDrawSink.h"
#include "views/PhotoTextures.h"
#include "views/RegisterView.h"
#include "views/math/PhotoPainter.h"

// Builds a GlPhotoTextures for this one call and passes it to PaintThumbnailInCell, so the cell's
// thumbnail is painted from GL textures through the given sink.
void GlPhotoDraw::Thumbnail(BasicImage& photo, DrawSink& sink, int cell_width, int cell_height, int frame) {
  GlPhotoTextures textures;
  PaintThumbnailInCell(photo, sink, textures, cell_width, cell_height, frame);
}

// Image and Features ignore the sink and paint directly with the photo_gl calls on whichever
// context is current.
void GlPhotoDraw::Image(BasicImage& photo, DrawSink&) { photo_gl::glPaintImage(photo); }

void GlPhotoDraw::Features(BasicImage& photo, DrawSink&) { photo_gl::glPaintFeature2D(photo); }

// Each view painter wraps gl_context in a GlDrawSink and pairs it with a GlPhotoDraw before
// calling the matching RegisterView painter.
void RegisterView::glPaintThumbnails() {
  GlDrawSink sink(gl_context);
  GlPhotoDraw photos;
  PaintThumbnails(sink, photos);
}

void RegisterView::glPaintView2D(int show_features) {
  GlDrawSink sink(gl_context);
  GlPhotoDraw photos;
  PaintView2D(sink, photos, show_features);
}

void RegisterView::glPaintViewA(int show_features) {
  GlDrawSink sink(gl_context);
  GlPhotoDraw photos;
  PaintViewA(sink, photos, show_features);
}
