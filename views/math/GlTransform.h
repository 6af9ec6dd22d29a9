#ifndef KORV_VIEWS_MATH_GLTRANSFORM_H_
#define KORV_VIEWS_MATH_GLTRANSFORM_H_

// One view of the view window: where its content sits on screen. A plain
// record, copied whole by view linking, the saved-view list and the tiled
// capture. Units: window pixels at zoom 1; `matrix` is column-major and is
// the transpose of the usual rotation matrix of `quaternion`.
struct GlTransform {
  // Meaningful only in the saved-view list's copies.
  int view_mode = 0;
  int index_a = 0;
  int index_b = 0;
  int style = 0;
  int break_ms = 1000;
  char name[64] = {};  // title drawn at the top of the frame
  int is_2d = 0;       // 1: images, thumbnails, matrices
  int content_width = 0;
  int content_height = 0;
  double quaternion[4] = {1, 0, 0, 0};  // scalar part first
  double translation[3] = {0, 0, 0};
  double zoom = 1;
  double z_scale = 1;
  double matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  double camera_size = 0.04;
  double point_size = 1.0;
};

// Multiplies zoom and the three translation components by ratio: the
// content scales about the window centre.
void ScaleView(GlTransform& view, double ratio);

// The zoom that fits the content into a window with a 5-pixel margin on
// every side, computed in single precision; 0 (and zoom untouched) when the
// content is empty.
int FitZoom(int window_width, int window_height, int content_width, int content_height, float* zoom);

// Sets the zoom and keeps the view centre: a value <= 0 means fit the
// content (nothing happens for an empty content).
void SetViewZoom(GlTransform& view, double zoom, int window_width, int window_height);

// Type 1 resets zoom, sizes and orientation; type 2 orientation and
// translation; type 3 takes camera_quaternion (normalised, then set back to
// identity) as the orientation and keeps translation and zoom. Other types
// change nothing.
void ResetView(GlTransform& view, int type, double camera_quaternion[4]);

#endif  // KORV_VIEWS_MATH_GLTRANSFORM_H_
