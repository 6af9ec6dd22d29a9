#include "views/math/WindowToContent.h"

int WindowToContent(const WindowContentMap& view, double x, double y, double& u, double& v) {
  const double z = view.zoom;
  if (!(z > 0)) return 0;
  // Eye coordinates: the orthographic projection centres the window, y up.
  const double ex = (x - view.window_width / 2.0 - view.translation[0]) / z;
  const double ey = (view.window_height / 2.0 - y - view.translation[1]) / z;
  const double ez = (0 - view.translation[2]) / z;
  // The rotation's transpose undoes it; the content is drawn flipped about X
  // and centred, so v grows downwards from the content's top left.
  const double* m = view.matrix;
  u = view.content_width / 2 + (m[0] * ex + m[1] * ey + m[2] * ez);
  v = view.content_height / 2 - (m[4] * ex + m[5] * ey + m[6] * ez);
  return 1;
}
