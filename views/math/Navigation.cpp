/*
 * Turns pointer drags and wheel steps into changes of a view's GlTransform. ClassifyMouseEvent and
 * ChooseNavigationMode decide what an event means and which mode applies. NavigateView then works
 * in one of three ways: it pans and dollies by adding to the translation, zooms through ScaleView,
 * or builds a quaternion increment, composes it with the view's quaternion and rotates the
 * translation with it. The mode is passed by reference because an axis turn settles its axis at
 * the first step, so the caller must keep the mode across a drag.
 */
#include "views/math/Navigation.h"

#include <algorithm>
#include <cmath>

#include "views/math/Quaternion.h"

namespace {

// Trackball radius in normalised pointer units, where 1 is half the larger window side; a chord of
// twice this length or more gives TrackballIncrement its largest turn.
const double kTrackballRadius = 0.9;

// Increment of a trackball-like move between two points on the surface.
void TrackballIncrement(const double p0[3], const double p1[3], double dq[4]) {
  // t is the chord between the surface points over the sphere's diameter, capped at 1, and phi =
  // asin(t): a chord of 0.9 gives t = 0.5 and phi = π/6, so angle = π/3 and dq = (0.5, 0.866 ×
  // unit axis).
  const double d[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
  const double t = std::min(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / (2 * kTrackballRadius), 1.0);
  const double phi = std::asin(t);
  const double axis[3] = {p1[1] * p0[2] - p1[2] * p0[1], p1[2] * p0[0] - p1[0] * p0[2],
                          p1[0] * p0[1] - p1[1] * p0[0]};
  const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  // axis = p1 × p0 has no defined direction when the points lie on one ray from the centre, so the
  // result is a scalar of 1 with the near-zero cross product as its vector part.
  if (length > 1e-7) {
    const double angle = float(2 * phi);
    const double s = std::sin(angle) / length;
    dq[0] = std::cos(angle);
    dq[1] = s * axis[0];
    dq[2] = s * axis[1];
    dq[3] = s * axis[2];
  } else {
    dq[0] = 1;
    dq[1] = axis[0];
    dq[2] = axis[1];
    dq[3] = axis[2];
  }
}

void SurfacePoint(double u, double v, double p[3]) {
  p[0] = u;
  p[1] = v;
  p[2] = TrackballDepth(u, v);
}

// out = m^T v for a row-major 3 x 3.
void MultiplyTransposed(const double m[3][3], const double v[3], double out[3]) {
  for (int k = 0; k < 3; ++k) out[k] = m[0][k] * v[0] + m[1][k] * v[1] + m[2][k] * v[2];
}

// 0 when the step has no defined rotation.
int RotationIncrement(int mode, double ox, double oy, double nx, double ny, double dq[4]) {
  double p0[3], p1[3];
  switch (mode) {
    case kNavTrackball:
      SurfacePoint(ox, oy, p0);
      SurfacePoint(nx, ny, p1);
      TrackballIncrement(p0, p1, dq);
      return 1;
    // With v forced to 0 both points lie in the x-z plane, so p1 × p0 points along y and only
    // horizontal motion turns; kNavTurnScreenX likewise yields an x axis.
    case kNavTurnScreenY:
      SurfacePoint(ox, 0, p0);
      SurfacePoint(nx, 0, p1);
      TrackballIncrement(p0, p1, dq);
      return 1;
    case kNavTurnScreenX:
      SurfacePoint(0, oy, p0);
      SurfacePoint(0, ny, p1);
      TrackballIncrement(p0, p1, dq);
      return 1;
    case kNavRoll: {
      const double lo = std::hypot(ox, oy), ln = std::hypot(nx, ny);
      // Through the exact centre the direction is undefined.
      if (!(lo > 0) || !(ln > 0)) return 0;
      // alpha is half the angle between the two pointer directions: directions 90° apart give
      // chord √2 and alpha = π/4. k is the negated 2D cross product, so o = (1, 0) to n = (0, 1),
      // a counter-clockwise turn, gives k = -1 and dq[3] = -sin(π/4).
      const double chord = std::hypot(ox / lo - nx / ln, oy / lo - ny / ln);
      const double alpha = float(std::asin(std::min(chord / 2, 1.0)));
      const double k = oy * nx - ny * ox;
      dq[1] = dq[2] = 0;
      // Parallel directions leave k near 0, including a jump to the opposite direction, where
      // chord is 2 yet the step is the identity scalar.
      if (std::fabs(k) > 1e-7) {
        dq[0] = std::cos(alpha);
        dq[3] = k > 0 ? std::sin(alpha) : -std::sin(alpha);
      } else {
        dq[0] = 1;
        dq[3] = k;
      }
      return 1;
    }
    default:
      return 0;
  }
}

void StoreOrientation(GlTransform& view, double q[4], const double t[3]) {
  QuaternionToViewMatrix(q, view.matrix);
  // The view matrix is made from q as passed; only the stored quaternion is normalised, or reset
  // to identity when QuaternionNormalize returns 0.
  if (!QuaternionNormalize(q)) {
    q[0] = 1;
    q[1] = q[2] = q[3] = 0;
  }
  std::copy(q, q + 4, view.quaternion);
  std::copy(t, t + 3, view.translation);
}

}  // namespace

double TrackballDepth(double u, double v) {
  const double d2 = u * u + v * v;
  // u = 0.3, v = 0 gives d2 = 0.09 and depth √0.72 ≈ 0.85; u = 1 lies on the sheet, with depth
  // 0.405.
  if (d2 < 0.45) return std::sqrt(kTrackballRadius * kTrackballRadius - d2);
  return 0.405 / std::sqrt(d2);
}

int ChooseNavigationMode(unsigned state, int current_mode, int is_2d) {
  if ((state & kNavRightButton) && !is_2d) {
    if (state & kNavShift) return kNavDolly;
    if (state & kNavLeftButton) return kNavTurnModelY;
    if (state & kNavControl) {
      // Mode choice runs again on each drag step, so returning the current axis mode keeps the
      // axis NavigateView fixed at the first step.
      if (current_mode == kNavTurnScreenY || current_mode == kNavTurnScreenX) return current_mode;
      return kNavAxisPending;
    }
    return kNavTrackball;
  }
  if (state & kNavControl) return kNavRoll;
  if (state & kNavShift) return kNavZoom;
  return kNavPan;
}

MouseStep ClassifyMouseEvent(int code, unsigned state, int navigation_mode) {
  if (code == kNavLeftPress || code == kNavRightPress) return MouseStep::kStart;
  if (code != kNavMotion && code != kNavLeftRelease && code != kNavRightRelease) return MouseStep::kIgnore;
  // With only the left button held, a left release gives kFinish, while a right release with the
  // left button still held goes on.
  const bool left = state & kNavLeftButton, right = state & kNavRightButton;
  // The state of a release still holds the released button.
  const bool goes_on = left ? (code != kNavLeftRelease || right) : (right && code != kNavRightRelease);
  if (navigation_mode == kNavNone) return MouseStep::kIgnore;
  return goes_on ? MouseStep::kDrag : MouseStep::kFinish;
}

void NavigateView(GlTransform& view, int& mode, int from_x, int from_y, int to_x, int to_y, int window_width,
                  int window_height) {
  if (from_x == to_x && from_y == to_y) return;
  double* t = view.translation;
  switch (mode) {
    case kNavPan:
      t[0] += to_x - from_x;
      t[1] += from_y - to_y;
      return;
    case kNavDolly:
      t[2] += 4 * (to_y - from_y);
      return;
    case kNavZoom:
      // Dragging up 10 pixels scales by 1.1, and dragging down 10 pixels by 1/1.1.
      ScaleView(view, std::pow(1.1, (from_y - to_y) / 10.0));
      return;
    case kNavRoll:
    case kNavTrackball:
    case kNavTurnModelY:
    case kNavAxisPending:
    case kNavTurnScreenY:
    case kNavTurnScreenX:
      break;
    default:
      return;
  }
  // An 801 × 601 window gives cx = 400, cy = 300 and s = 400, so pixel (800, 300) maps to (1, 0).
  // A window at most one pixel wide and high gives s ≤ 0 and no turn.
  const double cx = (window_width - 1) / 2.0, cy = (window_height - 1) / 2.0;
  const double s = std::max(cx, cy);
  if (!(s > 0)) return;
  const double ox = (from_x - cx) / s, oy = (cy - from_y) / s;
  const double nx = (to_x - cx) / s, ny = (cy - to_y) / s;
  if (mode == kNavAxisPending) mode = std::fabs(ox - nx) > std::fabs(oy - ny) ? kNavTurnScreenY : kNavTurnScreenX;

  double q[4], t_new[3];
  if (mode == kNavTurnModelY) {
    double w = ox - nx;
    // ox - nx = 0.3 gives w = 0.5 and dq = (0.866, 0, 0.5, 0); moves beyond ±0.6 clamp w to ±1.
    w = w < -0.6 ? -1 : (w > 0.6 ? 1 : w / 0.6);
    const double dq[4] = {std::sqrt(1 - w * w), 0, w, 0};
    QuaternionMultiply(dq, view.quaternion, q);
    // Pivot on the eye origin about the model's own y axis: t' = Q^T D^T Q t.
    double rq[3][3], rd[3][3], a[3], b[3];
    QuaternionToRotation(view.quaternion, rq);
    QuaternionToRotation(dq, rd);
    for (int i = 0; i < 3; ++i) a[i] = rq[i][0] * t[0] + rq[i][1] * t[1] + rq[i][2] * t[2];
    MultiplyTransposed(rd, a, b);
    MultiplyTransposed(rq, b, t_new);
  } else {
    double dq[4];
    if (!RotationIncrement(mode, ox, oy, nx, ny, dq)) return;
    QuaternionMultiply(view.quaternion, dq, q);
    double rd[3][3];
    QuaternionToRotation(dq, rd);
    MultiplyTransposed(rd, t, t_new);
  }
  StoreOrientation(view, q, t_new);
}

void WheelView(GlTransform& view, unsigned state, int direction, int x, int y, int window_width, int window_height) {
  if (state & (kNavShift | kNavAlt)) {
    view.point_size = direction > 0 ? view.point_size * 1.2 : view.point_size / 1.2;
    return;
  }
  if (state & kNavControl) {
    view.camera_size = direction > 0 ? view.camera_size * 1.2 : view.camera_size / 1.2;
    return;
  }
  if (view.is_2d && x > 0 && x < window_width && y > 0 && y < window_height) {
    // Keeps the content point under the pointer where it is.
    const double g = direction > 0 ? 1.2 : 1 / 1.2;
    const double h = g - 1;
    double* t = view.translation;
    view.zoom *= g;
    // Width 800, pointer x = 600, zoom in: g = 1.2 and h = 0.2, so t0 becomes 1.2 t0 - 40; the y
    // offset is reversed because window y grows downward.
    t[0] = t[0] * g - (x - window_width / 2.0) * h;
    t[1] = t[1] * g - (window_height / 2.0 - y) * h;
    t[2] *= g;
    return;
  }
  ScaleView(view, direction > 0 ? double(1.2f) : double(1 / 1.2f));
}

void ViewOrigin(const GlTransform& view, double out[3]) {
  const double* m = view.matrix;
  const double* t = view.translation;
  for (int k = 0; k < 3; ++k) out[k] = -(m[4 * k] * t[0] + m[4 * k + 1] * t[1] + m[4 * k + 2] * t[2]) / view.zoom;
}
