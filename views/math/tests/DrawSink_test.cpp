/*
 * Checks that DrawRecorder stamps each recorded vertex with the point size, line width, colour and
 * selection name current when it was drawn, and counts calls by operation name. Painter tests can
 * then assert on the geometry alone.
 */
#include "views/math/DrawSink.h"

#include <gtest/gtest.h>

// Vertices carry the state they were drawn with: that is what painter tables
// assert on.
TEST(DrawRecorder, VerticesKeepColourSizeNameAndPrimitive) {
  DrawRecorder r;
  r.PointSize(2);
  r.LoadName(7);
  r.Color3ub(255, 0, 0);
  r.Begin(DrawSink::kPoints);
  r.Vertex3d(1, 2, 3);
  r.End();
  r.PushName(9);
  r.LineWidth(3);
  r.Color4f(0, 1, 0, 1);
  r.Begin(DrawSink::kLines);
  r.Vertex2d(0, 0);
  r.Vertex2d(4, 5);
  r.End();
  r.PopName();

  auto points = r.VerticesOf(DrawSink::kPoints);
  ASSERT_EQ(points.size(), 1u);
  // Colour3ub 255 is stored as 1.0f, so byte colours end up in the 0..1 float range.
  EXPECT_EQ(points[0].color[0], 1.0f);
  EXPECT_EQ(points[0].color[1], 0.0f);
  EXPECT_EQ(points[0].point_size, 2.0f);
  EXPECT_EQ(points[0].name, 7u);
  EXPECT_EQ(points[0].z, 3.0);

  auto lines = r.VerticesOf(DrawSink::kLines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].x, 4.0);
  EXPECT_EQ(lines[1].line_width, 3.0f);
  // PushName(9) on top of LoadName(7) makes 9 the name these vertices carry.
  EXPECT_EQ(lines[1].name, 9u);
  EXPECT_EQ(r.Count("Begin"), 2);
  EXPECT_EQ(r.Count("PopName"), 1);
}
