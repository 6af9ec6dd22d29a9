/*
 * Adjusts a view record's zoom, translation and orientation. Scaling, fitting and setting the zoom
 * all multiply the translation by the same ratio as the zoom, so the point at the window centre
 * stays where it is. Resetting restores the identity orientation or takes a camera's.
 */
#include "views/math/GlTransform.h"

#include <algorithm>

#include "views/math/Quaternion.h"

void ScaleView(GlTransform& view, double ratio) {
  view.zoom *= ratio;
  for (double& t : view.translation) t *= ratio;
}

int FitZoom(int window_width, int window_height, int content_width, int content_height, float* zoom) {
  if (content_width <= 0 || content_height <= 0) return 0;
  *zoom = std::min(float(window_width - 10) / float(content_width), float(window_height - 10) / float(content_height));
  return 1;
}

void SetViewZoom(GlTransform& view, double zoom, int window_width, int window_height) {
  if (zoom <= 0) {
    float fit;
    if (!FitZoom(window_width, window_height, view.content_width, view.content_height, &fit)) return;
    zoom = fit;
  }
  // The ratio is taken against the old zoom before it is overwritten, so going from zoom 2 to zoom
  // 4 doubles the translation.
  const double ratio = zoom / view.zoom;
  view.zoom = zoom;
  for (double& t : view.translation) t *= ratio;
}

void ResetView(GlTransform& view, int type, double camera_quaternion[4]) {
  static const double kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  if (type == 1 || type == 2) {
    if (type == 1) {
      view.zoom = 1;
      view.z_scale = 1;
      view.camera_size = 0.04;
      view.point_size = 1;
    }
    const double identity_q[4] = {1, 0, 0, 0};
    std::copy(identity_q, identity_q + 4, view.quaternion);
    std::fill(view.translation, view.translation + 3, 0.0);
    std::copy(kIdentity, kIdentity + 16, view.matrix);
  } else if (type == 3) {
    std::copy(camera_quaternion, camera_quaternion + 4, view.quaternion);
    QuaternionNormalize(camera_quaternion);
    QuaternionToViewMatrix(camera_quaternion, view.matrix);
    camera_quaternion[0] = 1;
    camera_quaternion[1] = camera_quaternion[2] = camera_quaternion[3] = 0;
  }
}
