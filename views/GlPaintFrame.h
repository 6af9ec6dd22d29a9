// A PaintFrame filled from the GL state of the calling thread's current
// context: the sink is GL itself, and projection, the model-view scale and
// the depth function are asked of GL when a painter needs them.
#ifndef KORV_VIEWS_GLPAINTFRAME_H_
#define KORV_VIEWS_GLPAINTFRAME_H_

#include <vector>

#include "views/GlDrawSink.h"
#include "views/paint/PaintFrame.h"

class GLContext;

class GlPaintFrame {
 public:
  // The context must be current on this thread (its lock held) for the
  // whole life of the frame.
  explicit GlPaintFrame(GLContext* context);
  PaintFrame frame;

 private:
  GlDrawSink sink_;
  std::vector<int> depth_functions_;
};

#endif  // KORV_VIEWS_GLPAINTFRAME_H_
