#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/BasicImage.h"
#include "views/math/DrawSink.h"
#include "views/math/ThumLayout.h"
#include "views/math/ThumbnailPainter.h"
#include "views/math/tests/SizedPhotos.h"

namespace {

// What the painter asked of the photo drawing: which photo, where (the cell
// origin, from the sink's last translation), in which colour, with which
// frame.
struct ThumbCall {
  int photo;
  double x, y;
  int frame;
  float color[3];
};

class RecordingPhotos : public PhotoDrawPort {
 public:
  explicit RecordingPhotos(const DrawRecorder& recorder) : recorder_(recorder) {}
  void Thumbnail(BasicImage& photo, DrawSink&, int cell_width, int cell_height, int frame) override {
    ThumbCall call{photo.index, 0, 0, frame, {-1, -1, -1}};
    for (const DrawCall& c : recorder_.calls) {
      if (c.op == "Translate") {
        call.x = c.args[0];
        call.y = c.args[1];
      } else if (c.op == "Color") {
        for (int k = 0; k < 3; ++k) call.color[k] = float(c.args[k]);
      }
    }
    cell_size = {cell_width, cell_height};
    thumbs.push_back(call);
  }
  void Image(BasicImage&, DrawSink&) override {}
  void Features(BasicImage&, DrawSink&) override {}

  std::vector<ThumbCall> thumbs;
  std::vector<int> cell_size;

 private:
  const DrawRecorder& recorder_;
};

typedef SizedPhotos Photos;

TEST(ThumbnailPainter, EachPhotoCellGetsItsLookAtItsOrigin) {
  Photos photos;
  photos.Add(4, 800, 600);  // 3 x 2 landscape cells: 0 1 2 / 3 -1 -1
  ThumLayout layout = ThumLayout::MakeAutomaticGrid(photos.list, 5);
  layout.hilight_a = 0;
  layout.SetSelectionEX({0, 2});
  layout.hover = 1;

  DrawRecorder sink;
  RecordingPhotos drawn(sink);
  PaintThumbnailGrid(layout, sink, drawn);

  struct Expected {
    int photo;
    double x, y;
    int frame;
    float r, g, b;
  } expected[] = {
      {0, 0, 0, 3, 0, 0, 1},          // highlighted and selected: blue
      {1, 261, 0, 1, 0.5f, 0.5f, 0.5f},  // under the pointer: grey
      {2, 522, 0, 1, 0.1f, 1, 0.1f},  // selected: green
      {3, 0, 197, 0, 0.1f, 1, 0.1f},  // plain: no frame, the colour left as it was
  };
  ASSERT_EQ(drawn.thumbs.size(), 4u);
  for (size_t k = 0; k < 4; ++k) {
    const ThumbCall& got = drawn.thumbs[k];
    const Expected& want = expected[k];
    EXPECT_EQ(got.photo, want.photo) << k;
    EXPECT_EQ(got.x, want.x) << k;
    EXPECT_EQ(got.y, want.y) << k;
    EXPECT_EQ(got.frame, want.frame) << k;
    EXPECT_FLOAT_EQ(got.color[0], want.r) << k;
    EXPECT_FLOAT_EQ(got.color[1], want.g) << k;
    EXPECT_FLOAT_EQ(got.color[2], want.b) << k;
  }
  EXPECT_EQ(drawn.cell_size, (std::vector<int>{256, 192}));
  // Every cell's translation is undone, and the line width goes back to 1.
  EXPECT_EQ(sink.Count("PushMatrix"), sink.Count("PopMatrix"));
  ASSERT_FALSE(sink.calls.empty());
  EXPECT_EQ(sink.calls.front().op, "LineWidth");
  EXPECT_EQ(sink.calls.front().args[0], 2);
  EXPECT_EQ(sink.calls.back().op, "LineWidth");
  EXPECT_EQ(sink.calls.back().args[0], 1);
}

TEST(ThumbnailPainter, ConnectorCellsDrawTheirLinesInTheirOwnCell) {
  Photos photos;
  photos.Add(3, 800, 600);
  // 0 1
  // -3 2   : a corner under photo 0, a branch photo beside it
  Points<int> grid(2, 2);
  grid[0][0] = 0;
  grid[0][1] = 1;
  grid[1][0] = -3;
  grid[1][1] = 2;
  const ThumLayout layout = ThumLayout::MakeComputedLayout(photos.list, grid, {}, 1, 5);

  DrawRecorder sink;
  RecordingPhotos drawn(sink);
  PaintThumbnailGrid(layout, sink, drawn);
  EXPECT_EQ(drawn.thumbs.size(), 3u);

  // The horizontal join left of photo 1 (two vertices at depth 10, in the
  // cell frame of photo 1) and the corner polyline of cell (1, 0).
  const auto lines = sink.VerticesOf(DrawSink::kLines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].x, -128);
  EXPECT_EQ(lines[0].y, 96);
  EXPECT_EQ(lines[0].z, 10);
  EXPECT_EQ(lines[1].x, 128);
  const auto corner = sink.VerticesOf(DrawSink::kLineStrip);
  ASSERT_EQ(corner.size(), 3u);
  EXPECT_EQ(corner[0].x, 128);
  EXPECT_EQ(corner[0].y, 0);
  EXPECT_EQ(corner[2].x, 256);
  EXPECT_EQ(corner[2].y, 96);
  EXPECT_FLOAT_EQ(corner[0].color[0], 0.7f);
  EXPECT_EQ(corner[0].line_width, 2);
  // The corner is drawn in the frame of its own cell, row 1 column 0.
  int translations_at_row_1 = 0;
  for (const DrawCall& c : sink.calls) {
    if (c.op == "Translate" && c.args[0] == 0 && c.args[1] == 197) ++translations_at_row_1;
  }
  EXPECT_EQ(translations_at_row_1, 1);
}

TEST(ThumbnailPainter, SeparatorsOfAnAutomaticGridComeLast) {
  Photos photos;
  photos.Add(2, 800, 600);
  ThumLayout layout = ThumLayout::MakeComputedLayout(photos.list, Points<int>(), {1}, 0, 5);
  layout.separators = {1};
  DrawRecorder sink;
  RecordingPhotos drawn(sink);
  PaintThumbnailGrid(layout, sink, drawn);
  const auto lines = sink.VerticesOf(DrawSink::kLines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].x, 261 - 2);  // (256 + 5) x 1 - 5 / 2
  EXPECT_EQ(lines[0].z, -1);
  EXPECT_EQ(lines[1].y, layout.total_height);
  EXPECT_FLOAT_EQ(lines[0].color[1], 1);
}

TEST(ThumbnailPainter, AnEmptyGridDrawsNothing) {
  const ThumLayout empty = ThumLayout::MakeAutomaticGrid({}, 5);
  DrawRecorder sink;
  RecordingPhotos drawn(sink);
  PaintThumbnailGrid(empty, sink, drawn);
  EXPECT_TRUE(sink.calls.empty());
  EXPECT_TRUE(drawn.thumbs.empty());
}

TEST(ThumbnailPainter, HoverStatusNamesSlotTitleSizeAndFeatures) {
  BasicImage photo;
  std::strcpy(photo.path, "/tmp/et003");
  photo.title = photo.path + 5;
  photo.index = 7;
  photo.PhotoINFO::width = 640;
  photo.PhotoINFO::height = 480;
  photo.count = 1234;
  EXPECT_EQ(HoverStatusText(photo), "#7: et003 [640x480] [1234]");
}

}  // namespace
