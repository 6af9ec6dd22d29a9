// Where a pixel of the view window lands in the content of a 2D view
// (thumbnails, photos): the inverse of the view's orthographic projection,
// translation, zoom and rotation. Used by the thumbnail hit test and by
// point capture.
#ifndef KORV_VIEWS_MATH_WINDOWTOCONTENT_H_
#define KORV_VIEWS_MATH_WINDOWTOCONTENT_H_

// The parts of a view record that the mapping reads.
struct WindowContentMap {
  int window_width = 0;
  int window_height = 0;
  double translation[3] = {0, 0, 0};  // window pixels at zoom 1
  double zoom = 1;
  double matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // column-major rotation
  double content_width = 0;
  double content_height = 0;
};

// Window pixel (x, y), origin top left, to content (u, v) with v downwards.
// Returns 0 with u and v unchanged when the zoom is not positive.
int WindowToContent(const WindowContentMap& view, double x, double y, double& u, double& v);

#endif  // KORV_VIEWS_MATH_WINDOWTOCONTENT_H_
