/*
 * Draws a photo's camera glyph through a DrawSink: a wire viewing pyramid with its image
 * rectangle, and the thumbnail on that rectangle, or the same shapes as pick surfaces in the
 * selection pass. PaintCamera pushes the matrix, draws the face and then the frame; the face
 * pushes its own matrix to work in photo pixels and pops it, so the frame is drawn back in the
 * glyph's frame.
 */
#include "views/math/PhotoINFOCamera.h"

#include "foundation/BasicImage.h"
#include "views/math/DrawSink.h"
#include "views/math/PhotoPainter.h"

namespace {

const double kPixel = 1.0 / 4000;

// A camera whose image plane is this far away is picked on its edges only.
bool FilledWhenPicked(double focal, int width) { return focal < 100.0 * width; }

}  // namespace

void PaintCameraFrame(const PhotoINFO& info, DrawSink& sink, int highlight, int selecting) {
  const double f = info.GetFocalLength();
  // Half sizes use integer division first, so an odd width 4001 gives d = 2000 / 4000 = 0.5.
  const double d = (info.width / 2) * kPixel, e = (info.height / 2) * kPixel, z = f * kPixel;
  if (selecting) {
    sink.Begin(FilledWhenPicked(f, info.width) ? DrawSink::kTriangleFan : DrawSink::kLineStrip);
    sink.Vertex3d(0, 0, 0);
    sink.Vertex3d(d, e, z);
    sink.Vertex3d(-d, e, z);
    sink.Vertex3d(d, -e, z);
    sink.Vertex3d(-d, -e, z);
    sink.Vertex3d(d, e, z);
    sink.End();
    return;
  }
  if (highlight > 0) {
    sink.LineWidth(2);
    sink.Color4f(1, 0, 0, 1);
  } else if (highlight < 0) {
    sink.LineWidth(1);
    sink.Color4f(0, 1, 0, 1);
  } else {
    sink.Color3ub(info.color[0], info.color[1], info.color[2]);
  }
  sink.Begin(DrawSink::kLines);
  for (const double sx : {1.0, -1.0}) {
    for (const double sy : {1.0, -1.0}) {
      sink.Vertex3d(0, 0, 0);
      sink.Vertex3d(sx * d, sy * e, z);
    }
  }
  // A tick from the rectangle's centre to its right edge marks the photo's x direction.
  sink.Vertex3d(0, 0, z);
  sink.Vertex3d(d, 0, z);
  sink.End();
  sink.Begin(DrawSink::kLineLoop);
  sink.Vertex3d(d, e, z);
  sink.Vertex3d(-d, e, z);
  sink.Vertex3d(-d, -e, z);
  sink.Vertex3d(d, -e, z);
  sink.End();
  sink.PointSize(3);
  sink.Begin(DrawSink::kPoints);
  sink.Vertex3d(0, 0, 0);
  sink.End();
  // Point size and line width go back to 1 after drawing, while the colour stays as set above.
  sink.PointSize(1);
  sink.LineWidth(1);
}

void PaintCameraFace(BasicImage& photo, DrawSink& sink, PhotoTextureSource& source, int textured, int selecting) {
  const int W = photo.PhotoINFO::width, H = photo.PhotoINFO::height;
  const double f = photo.GetFocalLength();
  sink.PushMatrix();
  // Moves to the rectangle's top-left corner at depth f/4000, then scales by a pixel, so (0,
  // 0)-(W, H) spans the image rectangle.
  sink.Translated(-W * kPixel * 0.5, -H * kPixel * 0.5, f * kPixel);
  sink.Scaled(kPixel, kPixel, kPixel);
  if (selecting) {
    sink.LoadName(static_cast<unsigned>(photo.index));
    sink.Begin(FilledWhenPicked(f, W) ? DrawSink::kQuads : DrawSink::kLineLoop);
    sink.Vertex2d(0, 0);
    sink.Vertex2d(0, H);
    sink.Vertex2d(W, H);
    sink.Vertex2d(W, 0);
    sink.End();
  } else if (textured) {
    PaintThumbnail(photo, sink, source);
  }
  sink.PopMatrix();
}

void PaintCamera(BasicImage& photo, DrawSink& sink, PhotoTextureSource& source, int textured, int highlight,
                 int selecting) {
  sink.PushMatrix();
  PaintCameraFace(photo, sink, source, textured, selecting);
  PaintCameraFrame(photo, sink, highlight, selecting);
  sink.PopMatrix();
}
