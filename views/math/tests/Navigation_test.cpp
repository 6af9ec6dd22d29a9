#include "views/math/Navigation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "views/math/Quaternion.h"

namespace {

const unsigned kLeft = kNavLeftButton, kRight = kNavRightButton;

TEST(Navigation, ModeFromButtonsAndModifiers) {
  struct Case {
    unsigned state;
    int current, is_2d, mode;
  } cases[] = {
      {0, 0, 0, kNavPan},  // a press: the pressed button is not yet in the state
      {kLeft, 0, 0, kNavPan},
      {kLeft | kNavShift, 0, 0, kNavZoom},
      {kLeft | kNavControl, 0, 0, kNavRoll},
      {kLeft | kNavControl | kNavShift, 0, 0, kNavRoll},
      {kRight, 0, 1, kNavPan},  // a 2D view has no rotations
      {kRight | kNavShift, 0, 1, kNavZoom},
      {kRight | kNavControl, 0, 1, kNavRoll},
      {kRight, 0, 0, kNavTrackball},
      {kRight | kNavShift, kNavTrackball, 0, kNavDolly},
      {kRight | kLeft, 0, 0, kNavTurnModelY},
      {kRight | kNavControl, kNavPan, 0, kNavAxisPending},
      {kRight | kNavControl, kNavTurnScreenY, 0, kNavTurnScreenY},  // the chosen axis stays
      {kRight | kNavControl, kNavTurnScreenX, 0, kNavTurnScreenX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseNavigationMode(c.state, c.current, c.is_2d), c.mode) << std::hex << c.state << " from " << c.current;
  }
}

TEST(Navigation, EventClassification) {
  struct Case {
    int code;
    unsigned state;
    int mode;
    MouseStep step;
  } cases[] = {
      {kNavLeftPress, 0, 0, MouseStep::kStart},
      {kNavRightPress, kLeft, 3, MouseStep::kStart},
      {kNavMotion, kLeft, 1, MouseStep::kDrag},
      {kNavMotion, kRight, 5, MouseStep::kDrag},
      {kNavMotion, kLeft, 0, MouseStep::kIgnore},
      {kNavMotion, 0, 1, MouseStep::kFinish},  // the release was missed
      {kNavLeftRelease, kLeft, 1, MouseStep::kFinish},
      {kNavLeftRelease, kLeft | kRight, 6, MouseStep::kDrag},  // right still held
      {kNavRightRelease, kRight, 5, MouseStep::kFinish},
      {kNavRightRelease, kRight | kLeft, 6, MouseStep::kDrag},  // left still held
      {kNavRightRelease, kRight, 0, MouseStep::kIgnore},
      {2 * 256 + 4, 0, 1, MouseStep::kIgnore},  // the middle button
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyMouseEvent(c.code, c.state, c.mode), c.step) << c.code << " " << std::hex << c.state;
  }
}

GlTransform Translated(double x, double y, double z) {
  GlTransform view;
  view.translation[0] = x;
  view.translation[1] = y;
  view.translation[2] = z;
  return view;
}

TEST(Navigation, PanDollyAndZoomSteps) {
  GlTransform view = Translated(10, 20, 30);
  int mode = kNavPan;
  NavigateView(view, mode, 100, 100, 107, 95, 800, 600);
  EXPECT_EQ(view.translation[0], 17);
  EXPECT_EQ(view.translation[1], 25) << "content follows the pointer, y up";

  mode = kNavDolly;
  NavigateView(view, mode, 100, 100, 100, 103, 800, 600);
  EXPECT_EQ(view.translation[2], 42);

  // Ten pixels up zooms in by exactly 1.1, translation with it.
  view = Translated(10, 20, 30);
  view.zoom = 2;
  mode = kNavZoom;
  NavigateView(view, mode, 100, 100, 100, 90, 800, 600);
  EXPECT_EQ(view.zoom, 2 * 1.1);
  EXPECT_EQ(view.translation[0], 10 * 1.1);
  EXPECT_EQ(view.translation[1], 20 * 1.1);
  EXPECT_EQ(view.translation[2], 30 * 1.1);

  const GlTransform before = view;
  NavigateView(view, mode, 100, 90, 100, 90, 800, 600);
  EXPECT_EQ(view.zoom, before.zoom) << "an unmoved pointer changes nothing";
}

void ExpectConsistent(const GlTransform& view) {
  const double* q = view.quaternion;
  EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1, 1e-12);
  double m[16];
  QuaternionToViewMatrix(q, m);
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(view.matrix[k], m[k], 1e-12) << k;
}

double Length(const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

TEST(Navigation, AxisRotationsKeepTheirAxis) {
  // A mostly horizontal first step locks onto the screen's vertical axis.
  GlTransform view = Translated(30, 40, 0);
  int mode = kNavAxisPending;
  NavigateView(view, mode, 400, 300, 440, 310, 801, 601);
  EXPECT_EQ(mode, kNavTurnScreenY);
  EXPECT_EQ(view.quaternion[1], 0);
  EXPECT_EQ(view.quaternion[3], 0);
  EXPECT_NE(view.quaternion[2], 0);
  EXPECT_NEAR(Length(view.translation), 50, 1e-9) << "a rotation about the eye origin";
  ExpectConsistent(view);
  // Later vertical moves still turn about the same axis.
  NavigateView(view, mode, 440, 310, 445, 200, 801, 601);
  EXPECT_EQ(mode, kNavTurnScreenY);
  EXPECT_EQ(view.quaternion[1], 0);
  EXPECT_EQ(view.quaternion[3], 0);

  mode = kNavAxisPending;
  view = GlTransform();
  NavigateView(view, mode, 400, 300, 405, 250, 801, 601);
  EXPECT_EQ(mode, kNavTurnScreenX);
  EXPECT_EQ(view.quaternion[2], 0);
  EXPECT_NE(view.quaternion[1], 0);
}

TEST(Navigation, TrackballAndRollStayRotations) {
  GlTransform view = Translated(3, 4, 12);
  int mode = kNavTrackball;
  NavigateView(view, mode, 400, 300, 520, 180, 801, 601);
  NavigateView(view, mode, 520, 180, 700, 500, 801, 601);  // out on the hyperbolic sheet
  EXPECT_NEAR(Length(view.translation), 13, 1e-9);
  ExpectConsistent(view);

  mode = kNavRoll;
  view = GlTransform();
  NavigateView(view, mode, 500, 300, 400, 200, 801, 601);  // a quarter turn from the right to the top
  EXPECT_NEAR(view.quaternion[0], std::cos(M_PI / 4), 1e-7);
  EXPECT_NEAR(view.quaternion[3], -std::sin(M_PI / 4), 1e-7);
  ExpectConsistent(view);
}

TEST(Navigation, RollThroughTheExactCentreChangesNothing) {
  // 801 x 601: the centre is pixel (400, 300).
  for (int from_centre = 0; from_centre < 2; ++from_centre) {
    GlTransform view = Translated(1, 2, 3);
    view.quaternion[0] = 0.6;
    view.quaternion[1] = 0.8;
    const GlTransform before = view;
    int mode = kNavRoll;
    if (from_centre)
      NavigateView(view, mode, 400, 300, 450, 320, 801, 601);
    else
      NavigateView(view, mode, 450, 320, 400, 300, 801, 601);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(view.quaternion[k], before.quaternion[k]);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(view.matrix[k], before.matrix[k]);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(view.translation[k], before.translation[k]);
  }
}

TEST(Navigation, TurnAboutTheModelYAxisClampsToAHalfTurn) {
  // More than 0.6 of the half-width: W = 1, a half turn about model y that
  // pivots the translation on the eye origin.
  GlTransform view = Translated(10, 20, 30);
  int mode = kNavTurnModelY;
  NavigateView(view, mode, 600, 300, 100, 300, 801, 601);
  EXPECT_NEAR(view.quaternion[2], 1, 1e-12);
  EXPECT_NEAR(view.translation[0], -10, 1e-9);
  EXPECT_NEAR(view.translation[1], 20, 1e-9);
  EXPECT_NEAR(view.translation[2], -30, 1e-9);
  ExpectConsistent(view);
}

// Where the view puts a model point, in eye coordinates (zoom 1).
void EyeOf(const GlTransform& view, const double p[3], double eye[3]) {
  for (int k = 0; k < 3; ++k) eye[k] = view.matrix[k] * p[0] + view.matrix[4 + k] * p[1] + view.matrix[8 + k] * p[2];
}

// A tilted start, so that turning on the wrong side of it shows.
GlTransform TiltedView() {
  GlTransform view = Translated(30, -40, 120);
  double q[4] = {0.8, 0.3, -0.4, 0.33};
  QuaternionNormalize(q);
  std::copy(q, q + 4, view.quaternion);
  QuaternionToViewMatrix(q, view.matrix);
  return view;
}

TEST(Navigation, TrackballTurnsWhatFacesTheViewerWithThePointer) {
  // 801 x 601: centre (400, 300), 400 pixels to the unit. On the sphere of
  // radius 0.9 a drag from the centre by 120 pixels reaches the point at
  // angle a, sin a = 0.3 / 0.9 = 1/3, and the view turns by 2a in eye space:
  // what faces the viewer goes (4 sqrt 2 / 9, 7/9) the way the pointer went.
  const double s = 4 * std::sqrt(2.0) / 9, c = 7.0 / 9;
  // One pixel: sin a = 1 / 360.
  const double a1 = std::asin(1.0 / 360);
  struct Case {
    int mode, from_x, from_y, to_x, to_y;
    double eye[3];
  } cases[] = {
      {kNavTrackball, 400, 300, 520, 300, {s, 0, c}},
      {kNavTrackball, 400, 300, 280, 300, {-s, 0, c}},
      {kNavTrackball, 400, 300, 400, 180, {0, s, c}},  // up the screen
      {kNavTrackball, 400, 300, 400, 420, {0, -s, c}},
      {kNavTrackball, 400, 300, 401, 300, {std::sin(2 * a1), 0, std::cos(2 * a1)}},
      {kNavTurnScreenY, 400, 300, 520, 200, {s, 0, c}},  // only x counts
      {kNavTurnScreenX, 400, 300, 300, 180, {0, s, c}},  // only y counts
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << k.mode << " to " << k.to_x << "," << k.to_y);
    GlTransform view = TiltedView();
    // The model point now straight in front of the eye origin.
    double front[3], origin[3];
    for (int i = 0; i < 3; ++i) front[i] = view.matrix[4 * i + 2];
    ViewOrigin(view, origin);
    int mode = k.mode;
    NavigateView(view, mode, k.from_x, k.from_y, k.to_x, k.to_y, 801, 601);
    EXPECT_EQ(mode, k.mode);
    double eye[3];
    EyeOf(view, front, eye);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(eye[i], k.eye[i], 1e-7) << i;
    // The turn pivots on the eye origin.
    double after[3];
    ViewOrigin(view, after);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(after[i], origin[i], 1e-9) << i;
    ExpectConsistent(view);
  }
}

TEST(Navigation, TurnAboutTheModelYAxisFollowsTheDragSideways) {
  // W = (old x - new x) / 0.6 half-widths, limited to 1; the model turns by
  // 2 asin W about its own y axis: a drag to the left turns its front left.
  struct Case {
    int to_x, to_y;
    double w;
  } cases[] = {
      {340, 300, 0.25},  // 60 pixels = 0.15 half-widths
      {280, 300, 0.5},
      {280, 100, 0.5},  // vertical motion does not count
      {520, 300, -0.5},
      {184, 300, 0.9},
      {160, 300, 1},  // 0.6: a half turn
      {20, 300, 1},   // beyond: still a half turn
      {780, 300, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "to " << k.to_x << "," << k.to_y);
    const GlTransform start = TiltedView();
    GlTransform view = start;
    double origin[3];
    ViewOrigin(view, origin);
    int mode = kNavTurnModelY;
    NavigateView(view, mode, 400, 300, k.to_x, k.to_y, 801, 601);
    // The model turned first, then seen as before: eye = M Ry(-2 asin W) p.
    const double angle = -2 * std::asin(k.w);
    const double axes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (const auto& p : axes) {
      const double turned[3] = {std::cos(angle) * p[0] + std::sin(angle) * p[2], p[1],
                                -std::sin(angle) * p[0] + std::cos(angle) * p[2]};
      double expected[3], eye[3];
      EyeOf(start, turned, expected);
      EyeOf(view, p, eye);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(eye[i], expected[i], 1e-9) << p[0] << p[1] << p[2] << " " << i;
    }
    double after[3];
    ViewOrigin(view, after);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(after[i], origin[i], 1e-9) << i;
    ExpectConsistent(view);
  }
  // From the identity, 120 pixels to the left (W = 0.5, a 60 degree turn)
  // move the model's front to the left.
  GlTransform view;
  int mode = kNavTurnModelY;
  NavigateView(view, mode, 400, 300, 280, 300, 801, 601);
  const double front[3] = {0, 0, 1};
  double eye[3];
  EyeOf(view, front, eye);
  EXPECT_NEAR(eye[0], -std::sqrt(3.0) / 2, 1e-12);
  EXPECT_NEAR(eye[2], 0.5, 1e-12);
}

TEST(Navigation, TrackballSurfaceSwitchesAtTheStatedRadius) {
  EXPECT_DOUBLE_EQ(TrackballDepth(0, 0), 0.9);
  EXPECT_DOUBLE_EQ(TrackballDepth(0.6, 0), std::sqrt(0.81 - 0.36));
  // d^2 = 0.45 is already on the sheet: 0.405 / sqrt(0.45), not the sphere.
  EXPECT_DOUBLE_EQ(TrackballDepth(std::sqrt(0.45), 0), 0.405 / std::sqrt(0.45));
}

TEST(Navigation, WheelIn2DKeepsTheContentUnderThePointer) {
  const int W = 800, H = 600;
  struct Case {
    int x, y, direction;
    double t0, t1, zoom;
  } cases[] = {
      {1, 1, 1, 0, 0, 1},       {400, 300, 1, 0, 0, 1},    {799, 599, -1, 0, 0, 1},
      {123, 456, 1, 35, -12, 0.7}, {650, 80, -1, -200, 90, 2.5}, {20, 590, 1, 3, 4, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " dir " << c.direction);
    GlTransform view;
    view.is_2d = 1;
    view.zoom = c.zoom;
    view.translation[0] = c.t0;
    view.translation[1] = c.t1;
    // Content coordinates (relative to the content centre) under the pointer.
    const double u = (c.x - W / 2.0 - c.t0) / c.zoom;
    const double v = (H / 2.0 - c.y - c.t1) / c.zoom;
    WheelView(view, 0, c.direction, c.x, c.y, W, H);
    EXPECT_NEAR(view.zoom, c.direction > 0 ? c.zoom * 1.2 : c.zoom / 1.2, 1e-12);
    EXPECT_NEAR(W / 2.0 + view.translation[0] + view.zoom * u, c.x, 1e-9);
    EXPECT_NEAR(H / 2.0 - view.translation[1] - view.zoom * v, c.y, 1e-9);
  }
}

TEST(Navigation, WheelOutsideOrIn3DZoomsAboutTheCentre) {
  struct Case {
    int is_2d, x, y, direction;
  } cases[] = {
      {1, 0, 300, 1}, {1, 800, 300, 1}, {1, 400, -5, 1}, {1, 400, 600, -1}, {0, 400, 300, 1}, {0, 400, 300, -1},
  };
  for (const Case& c : cases) {
    GlTransform view = Translated(10, -20, 5);
    view.is_2d = c.is_2d;
    WheelView(view, 0, c.direction, c.x, c.y, 800, 600);
    const double g = c.direction > 0 ? 1.2000000476837158 : 0.8333333134651184;
    EXPECT_EQ(view.zoom, g) << c.x << "," << c.y;
    EXPECT_EQ(view.translation[0], 10 * g);
    EXPECT_EQ(view.translation[1], -20 * g);
    EXPECT_EQ(view.translation[2], 5 * g);
  }
}

TEST(Navigation, WheelWithModifiersChangesSizesOnly) {
  for (unsigned state : {unsigned(kNavShift), unsigned(kNavAlt), unsigned(kNavControl)}) {
    GlTransform view;
    WheelView(view, state, 1, 400, 300, 800, 600);
    WheelView(view, state, 1, 400, 300, 800, 600);
    WheelView(view, state, -1, 400, 300, 800, 600);
    EXPECT_EQ(view.zoom, 1) << state;
    if (state == kNavControl) {
      EXPECT_NEAR(view.camera_size, 0.048, 1e-15);
      EXPECT_EQ(view.point_size, 1);
    } else {
      EXPECT_NEAR(view.point_size, 1.2, 1e-15);
      EXPECT_EQ(view.camera_size, 0.04);
    }
  }
}

TEST(Navigation, ViewOriginUndoesTheViewTransform) {
  GlTransform view = Translated(10, 20, 30);
  view.zoom = 2;
  const double q[4] = {0, 0, 1, 0};  // half turn about y
  QuaternionToViewMatrix(q, view.matrix);
  double origin[3];
  ViewOrigin(view, origin);
  // The model point p with translation + zoom * R p = 0.
  EXPECT_NEAR(origin[0], 5, 1e-12);
  EXPECT_NEAR(origin[1], -10, 1e-12);
  EXPECT_NEAR(origin[2], 15, 1e-12);
}

}  // namespace
