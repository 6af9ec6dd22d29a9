/*
 * Tests the view-transform helpers. FitZoom finds the zoom that fits content into a window with a
 * margin. SetViewZoom applies a zoom and scales the translation by the ratio of new to old zoom.
 * ResetView restores fields according to a reset type.
 */
#include "views/math/GlTransform.h"

#include <gtest/gtest.h>

namespace {

TEST(GlTransformZoom, FitLeavesAFivePixelMargin) {
  float zoom = 0;
  // Each side leaves 10 pixels: (810 - 10) / 1000 = 0.8 and (410 - 10) / 500 = 0.8. In the next
  // cases the smaller side of the two gives the zoom.
  ASSERT_EQ(FitZoom(810, 410, 1000, 500, &zoom), 1);
  EXPECT_EQ(zoom, 0.8f);
  ASSERT_EQ(FitZoom(810, 410, 100, 500, &zoom), 1);
  EXPECT_EQ(zoom, 0.8f) << "the tighter side decides";
  ASSERT_EQ(FitZoom(810, 410, 1000, 100, &zoom), 1);
  EXPECT_EQ(zoom, 0.8f);
  zoom = 7;
  // A zero or negative content side returns 0 and leaves the zoom at 7.
  EXPECT_EQ(FitZoom(810, 410, 0, 500, &zoom), 0);
  EXPECT_EQ(FitZoom(810, 410, 1000, -1, &zoom), 0);
  EXPECT_EQ(zoom, 7);
}

TEST(GlTransformZoom, SettingTheZoomScalesTheTranslation) {
  GlTransform view;
  view.zoom = 2;
  view.translation[0] = 10;
  view.translation[1] = -20;
  view.translation[2] = 40;
  view.content_width = 1000;
  view.content_height = 500;
  // A zoom of 0 fits the content, giving the float 0.8. The translation scales by 0.8 / 2, the
  // ratio to the old zoom.
  SetViewZoom(view, 0, 810, 410);
  EXPECT_EQ(view.zoom, double(0.8f));
  EXPECT_DOUBLE_EQ(view.translation[0], 10 * (double(0.8f) / 2));
  EXPECT_DOUBLE_EQ(view.translation[2], 40 * (double(0.8f) / 2));
  // Going from 0.8 to 1.6 doubles the translation again.
  SetViewZoom(view, 1.6f, 810, 410);
  EXPECT_DOUBLE_EQ(view.translation[1], -20 * (double(0.8f) / 2) * 2);

  // Fitting an empty content changes nothing.
  GlTransform empty = view;
  empty.content_width = 0;
  SetViewZoom(empty, -1, 810, 410);
  EXPECT_EQ(empty.zoom, view.zoom);
  EXPECT_EQ(empty.translation[0], view.translation[0]);
}

TEST(GlTransformReset, TypesResetTheirFields) {
  GlTransform view;
  view.zoom = 3;
  view.point_size = 5;
  view.translation[0] = 7;
  view.quaternion[0] = 0;
  view.quaternion[1] = 1;
  double camera[4] = {0, 0, 0, 2};

  GlTransform kept = view;
  // Type 4 leaves zoom and translation untouched.
  ResetView(kept, 4, camera);
  EXPECT_EQ(kept.zoom, 3);
  EXPECT_EQ(kept.translation[0], 7);

  GlTransform two = view;
  ResetView(two, 2, camera);
  EXPECT_EQ(two.zoom, 3) << "type 2 keeps the zoom";
  EXPECT_EQ(two.point_size, 5);
  EXPECT_EQ(two.translation[0], 0);
  EXPECT_EQ(two.quaternion[0], 1);

  GlTransform one = view;
  // Type 1 also resets the zoom, the point size and the camera size.
  ResetView(one, 1, camera);
  EXPECT_EQ(one.zoom, 1);
  EXPECT_EQ(one.point_size, 1);
  EXPECT_EQ(one.camera_size, 0.04);

  GlTransform three = view;
  ResetView(three, 3, camera);
  EXPECT_EQ(three.zoom, 3) << "type 3 keeps zoom and translation";
  EXPECT_EQ(three.translation[0], 7);
  // The camera quaternion (0, 0, 0, 2) builds a half-turn matrix about z. ResetView then
  // overwrites the caller's array, leaving 1 at index 0 and 0 at index 3.
  EXPECT_EQ(three.quaternion[3], 2) << "the stored quaternion is the camera's as given";
  EXPECT_NEAR(three.matrix[0], -1, 1e-12);  // half turn about z
  EXPECT_NEAR(three.matrix[5], -1, 1e-12);
  EXPECT_NEAR(three.matrix[10], 1, 1e-12);
  EXPECT_EQ(camera[0], 1) << "consumed";
  EXPECT_EQ(camera[3], 0);
}

}  // namespace
