// The image view's painters on the GL context current in the frame.
#include "views/GlDrawSink.h"
#include "views/RegisterView.h"

void GlPhotoDraw::Thumbnail(BasicImage&, DrawSink& sink, int cell_width, int cell_height, int frame) {
  // The cell's frame; the thumbnail texture is drawn inside it.
  if (frame <= 0) return;
  const double z = -(frame + 10);
  sink.Begin(DrawSink::kLineLoop);
  sink.Vertex3d(0, 0, z);
  sink.Vertex3d(cell_width, 0, z);
  sink.Vertex3d(cell_width, cell_height, z);
  sink.Vertex3d(0, cell_height, z);
  sink.End();
}

void GlPhotoDraw::Image(BasicImage&, DrawSink&) {}

void GlPhotoDraw::Features(BasicImage&, DrawSink&) {}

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
