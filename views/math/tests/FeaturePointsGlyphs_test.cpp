/*
 * Tests how feature locations become glyphs on a DrawSink. GlyphPalette picks a colour by scale
 * and switches between a palette and plain red as requests are counted. PaintLocationGlyphs
 * chooses arrows, points, squares, ellipses or rectangles from the row width, the global visual
 * style and the mode. The textured-patch painters map a turned feature square to texture
 * coordinates. The fixture tests reset the FeatureData globals they change.
 */
#include "views/math/FeaturePointsGlyphs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/NViewMatcher.h"
#include "views/math/DrawSink.h"
#include "views/math/GlyphPalette.h"
#include "views/math/tests/RecordedGeometry.h"

using korv_test::PlacedVertices;

namespace {

// Returns one palette colour as a vector, so whole colours can be compared with ==.
std::vector<float> Color(GlyphPalette& palette, float scale) {
  std::vector<float> rgb(3);
  palette.ColorFor(scale, rgb.data());
  return rgb;
}

// The plain red that ColorFor yields when the palette is switched off.
const std::vector<float> kRed{1, 0.1f, 0.1f};

TEST(GlyphPalette, IndexCountsDoublingsOfTheSquaredScale) {
  const struct {
    float scale;
    int index;
  } cases[] = {{0.1f, 0}, {0.125f, 0}, {0.5f, 4}, {0.9f, 6}, {1, 6}, {2, 8}, {4, 10}, {8, 12}, {1e6f, 30}};
  for (const auto& c : cases) EXPECT_EQ(PaletteIndex(c.scale), c.index) << c.scale;
}

TEST(GlyphPalette, RequestsAlternateBetweenAPaletteAndRed) {
  GlyphPalette palette;
  // No Request has been made yet, but the first ColorFor already counts as request 1 and gives
  // palette colours.
  const std::vector<float> first = Color(palette, 1);  // the first use makes a palette
  EXPECT_EQ(palette.requests(), 1);
  EXPECT_NE(first, kRed);
  EXPECT_EQ(Color(palette, 0.9f), first) << "same index, same colour";
  // From here an even count gives red and an odd count gives the palette: 2 is red, 3 is palette,
  // 4 is red.
  palette.Request();
  EXPECT_EQ(Color(palette, 1), kRed);
  palette.Request();
  EXPECT_EQ(palette.requests(), 3);
  EXPECT_NE(Color(palette, 1), kRed);
  palette.Request();
  EXPECT_EQ(Color(palette, 4), kRed);
  EXPECT_NE(Color(palette, 0), kRed) << "scale 0 is a request: counter 5";
  EXPECT_EQ(palette.requests(), 5);
}

// The window's command: under the data lock, then a repaint.
class PaletteHooks : public NViewMatcherViewHooks {
 public:
  // Records the shared counter at lock and at unlock, so the test can see whether the request fell
  // between them.
  void LockContext(GLContext*) override { requests_when_locked = GlyphPalette::Shared().requests(); }
  void UnlockContext(GLContext*) override { requests_when_unlocked = GlyphPalette::Shared().requests(); }
  void SignalPaint(GLContext*) override { ++paints; }
  void ReleaseFullPaintTexList(BasicImage&) override {}
  void ReleaseThumbnailTexture(BasicImage&) override {}
  int AssertThumbnail(BasicImage&, int) override { return 0; }
  int requests_when_locked = -1, requests_when_unlocked = -1, paints = 0;
};

TEST(GlyphPalette, TheWindowCommandRequestsUnderTheDataLock) {
  PaletteHooks hooks;
  NViewMatcher::__ViewHooks = &hooks;
  NViewMatcher workspace;
  int context_stand_in = 0;
  workspace.gl_context = reinterpret_cast<GLContext*>(&context_stand_in);
  const int before = GlyphPalette::Shared().requests();
  RequestGlyphPalette(workspace);
  // The counter is unchanged while locking and one higher at unlock, so the request happens inside
  // the locked region, and exactly one repaint follows.
  EXPECT_EQ(hooks.requests_when_locked, before);
  EXPECT_EQ(hooks.requests_when_unlocked, before + 1);
  EXPECT_EQ(hooks.paints, 1);
  workspace.gl_context = nullptr;
  // __ViewHooks is a static of NViewMatcher, so it is cleared before hooks goes out of scope.
  NViewMatcher::__ViewHooks = nullptr;
}

// Copies width values from each inner vector into one LocationData row; each inner vector needs at
// least width entries.
FeatureData::LocationData Rows(int width, std::vector<std::vector<float>> rows) {
  FeatureData::LocationData loc(width, int(rows.size()));
  for (size_t r = 0; r < rows.size(); ++r)
    for (int c = 0; c < width; ++c) loc[int(r)][c] = rows[r][c];
  return loc;
}

class SiftGlyphs : public testing::Test {
 protected:
  // gSiftVisualStyle and gSiftDisplayScale are globals, so each test puts back 0 and 6 to keep
  // later tests unaffected.
  void TearDown() override {
    FeatureData::gSiftVisualStyle = 0;
    FeatureData::gSiftDisplayScale = 6;
  }
  GlyphPalette palette;
  DrawRecorder sink;
};

TEST_F(SiftGlyphs, ArrowLengthIsScaleTimesDisplayScale) {
  const double half_pi = M_PI / 2;
  // As the expected tip shows, column 3 holds the scale and column 4 the orientation in radians.
  const FeatureData::LocationData loc = Rows(5, {{100, 50, 0, 2, float(half_pi)}});
  for (const float display : {6.0f, 3.0f}) {
    FeatureData::gSiftDisplayScale = display;
    DrawRecorder rec;
    PaintLocationGlyphs(loc, 1, rec, palette);
    const auto placed = PlacedVertices(rec);
    ASSERT_GE(placed.size(), 2u);
    EXPECT_EQ(placed[0].primitive, DrawSink::kLines);
    EXPECT_NEAR(placed[0].x, 100, 1e-9);
    EXPECT_NEAR(placed[0].y, 50, 1e-9);
    // Orientation pi/2 points down the photo (y grows downwards).
    EXPECT_NEAR(placed[1].x, 100, 1e-6);
    // With scale 2 the tip is at y 50 + 2 * 6 = 62 for display scale 6, and at 56 for display
    // scale 3.
    EXPECT_NEAR(placed[1].y, 50 + 2 * display, 1e-6);
    EXPECT_EQ(rec.VerticesOf(DrawSink::kTriangles).size(), 3u) << "arrow head";
  }
}

TEST_F(SiftGlyphs, StyleChoosesArrowsPointsOrSquares) {
  const FeatureData::LocationData loc = Rows(5, {{10, 10, 0, 1, 0}, {20, 20, 0, 4, 0}});
  struct Case {
    int style, mode;
    int lines, loops, triangles, points;
  } cases[] = {
      {0, 1, 4, 0, 6, 2},  // arrows: shaft, head, tip point each
      {1, 1, 0, 0, 0, 2},  // points only
      {2, 1, 4, 8, 0, 0},  // oriented squares
      {0, 2, 4, 8, 0, 0},  // mode 2 forces squares
      {0, 0, 0, 0, 0, 0},  // mode 0 draws nothing
  };
  for (const Case& c : cases) {
    FeatureData::gSiftVisualStyle = c.style;
    DrawRecorder rec;
    PaintLocationGlyphs(loc, c.mode, rec, palette);
    EXPECT_EQ(rec.VerticesOf(DrawSink::kLines).size(), size_t(c.lines)) << c.style << c.mode;
    EXPECT_EQ(rec.VerticesOf(DrawSink::kLineLoop).size(), size_t(c.loops)) << c.style << c.mode;
    EXPECT_EQ(rec.VerticesOf(DrawSink::kTriangles).size(), size_t(c.triangles)) << c.style << c.mode;
    EXPECT_EQ(rec.VerticesOf(DrawSink::kPoints).size(), size_t(c.points)) << c.style << c.mode;
  }
  // Points keep plain red; arrows and squares take the palette by scale.
  FeatureData::gSiftVisualStyle = 1;
  PaintLocationGlyphs(loc, 1, sink, palette);
  for (const auto& v : sink.vertices) EXPECT_EQ(std::vector<float>(v.color, v.color + 3), kRed);
  FeatureData::gSiftVisualStyle = 0;
  DrawRecorder arrows;
  PaintLocationGlyphs(loc, 1, arrows, palette);
  const auto shafts = arrows.VerticesOf(DrawSink::kLines);
  // Line vertices 0 and 2 start the two shafts, so they carry the colours for scales 1 and 4.
  EXPECT_EQ(std::vector<float>(shafts[0].color, shafts[0].color + 3), Color(palette, 1));
  EXPECT_EQ(std::vector<float>(shafts[2].color, shafts[2].color + 3), Color(palette, 4));
}

TEST(FeatureGlyphs, EllipsesRectanglesAndPlainPoints) {
  GlyphPalette palette;
  DrawRecorder rec;
  // a = c = 1/25: a circle of radius 5 round (30, 40).
  PaintLocationGlyphs(Rows(6, {{30, 40, 0, 0.04f, 0, 0.04f}}), 1, rec, palette);
  const auto ring = PlacedVertices(rec);
  ASSERT_EQ(ring.size(), 65u);
  for (const auto& v : ring) EXPECT_NEAR(std::hypot(v.x - 30, v.y - 40), 5, 1e-4);
  EXPECT_NEAR(ring.front().x, ring.back().x, 1e-9);
  EXPECT_EQ(rec.vertices[0].color[1], 1.0f) << "green";

  DrawRecorder rect;
  // Width 4 draws a rectangle from corner (1, 2) with extent (10, 20), hence y 22 and x 11 among
  // its corners.
  PaintLocationGlyphs(Rows(4, {{1, 2, 10, 20}}), 1, rect, palette);
  const auto loop = rect.VerticesOf(DrawSink::kLineLoop);
  ASSERT_EQ(loop.size(), 4u);
  EXPECT_EQ(loop[0].y, 22);
  EXPECT_EQ(loop[1].x, 11);

  for (const int width : {2, 3}) {
    DrawRecorder points;
    // Widths 2 and 3 draw plain points of size 2 in a single batch, while width 7 matches no glyph
    // and issues no call.
    PaintLocationGlyphs(Rows(width, {{1, 2, 0}, {3, 4, 0}}), 1, points, palette);
    EXPECT_EQ(points.VerticesOf(DrawSink::kPoints).size(), 2u);
    EXPECT_EQ(points.Count("Begin"), 1) << "one batch";
    EXPECT_EQ(points.vertices[0].point_size, 2);
  }
  DrawRecorder other;
  PaintLocationGlyphs(Rows(7, {{1, 2, 3, 4, 5, 6, 7}}), 1, other, palette);
  EXPECT_TRUE(other.calls.empty());
}

TEST(FeatureGlyphs, TexturedPatchesSampleTheTurnedFeatureSquare) {
  const float row[5] = {100, 50, 0, 2, float(M_PI / 2)};
  const float scale[2] = {0.5f, 0.25f};
  for (const bool frontal : {false, true}) {
    DrawRecorder rec;
    if (frontal)
      PaintTexFrontalVip(row, scale, 3, rec);
    else
      PaintTexSift(row, scale, 3, rec);
    ASSERT_EQ(rec.vertices.size(), 4u);
    // Corner (-1, -1) turned by 90 degrees is (1, -1): photo point (106, 44).
    const DrawCall& st = rec.calls[1];
    ASSERT_EQ(st.op, "TexCoord");
    EXPECT_NEAR(st.args[0], 0.5 * 106, 1e-5);  // the orientation is a float
    EXPECT_NEAR(st.args[1], 0.25 * 44, 1e-5);
    // PaintTexSift draws the unit square unturned, at (-1, -1). The frontal patch turns the drawn
    // square instead, so its first vertex is at (1, -1).
    EXPECT_NEAR(rec.vertices[0].x, frontal ? 1 : -1, 1e-6);
    EXPECT_NEAR(rec.vertices[0].y, -1, 1e-6);
  }
  // At 45 degrees the frontal square shrinks to stay inside the unit square.
  const float turned[5] = {0, 0, 0, 1, float(M_PI / 4)};
  DrawRecorder rec;
  // At 45 degrees the turned corner lands on the unit square's edge at (0, -1).
  PaintTexFrontalVip(turned, scale, 1, rec);
  EXPECT_NEAR(rec.vertices[0].x, 0, 1e-6);
  EXPECT_NEAR(rec.vertices[0].y, -1, 1e-6);
}

}  // namespace
