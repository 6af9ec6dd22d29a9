/*
 * Checks the scene painters against a DrawRecorder. The fixture adds four photos and fills the
 * pair matrix: NF 400 and 60 are above the inlier minimum of 20, and -1 marks a failed pair. It
 * also records the index of each photo whose thumbnail is drawn. The match matrix places only
 * photos that are in a verified pair unless asked for all of them, and the GPS view draws one
 * point for each photo that has a position.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"
#include "views/paint/PaintFrame.h"

namespace {

// Four photos; pairs (0,2) and (2,3) verified, (0,1) failed.
class ScenePainterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int k = 0; k < 4; ++k) ws.AddNullImage(("p" + std::to_string(k)).c_str(), 1000);
    // The matrix must be sized before Pair writes into pair_matrix.at(i, j).
    ws.EnsurePairMatrixSize(4);
    ws.param_pair_inlier_num_min = 20;
    Pair(0, 2, 400);
    Pair(2, 3, 60);
    Pair(0, 1, -1);
    frame.sink = &recorder;
    frame.window_width = 800;
    frame.window_height = 600;
    frame.draw_thumbnail = [this](BasicImage& photo) { thumbnails.push_back(photo.index); };
  }
  void Pair(int i, int j, int nf) {
    TwoViewMatcher*& entry = ws.pair_matrix.at(i, j);
    // A cell gets a matcher only once; later calls only set NF.
    if (!entry) entry = new TwoViewMatcher(*ws.image_list[i], *ws.image_list[j]);
    entry->NF = nf;
  }

  NViewMatcher ws;
  DrawRecorder recorder;
  PaintFrame frame;
  std::vector<int> thumbnails;
};

TEST_F(ScenePainterTest, MatrixCellsSitAtThePlacedPhotosPositions) {
  PaintFrame::Scope scope(frame);
  ws.glPaintMatchMatrix(0, 0);
  // Photos 0, 2, 3 placed at 0, 1, 2: q = 600 / 4 = 150, cells of 128.
  std::vector<std::vector<double>> scales;
  for (const DrawCall& c : recorder.calls) {
    if (c.op == "Scale") scales.push_back(c.args);
  }
  ASSERT_FALSE(scales.empty());
  EXPECT_EQ(scales[0], (std::vector<double>{128, 128, 1}));
  const auto quads = recorder.VerticesOf(DrawSink::kQuads);
  ASSERT_EQ(quads.size(), 4u * 4u);  // (0,2), (2,0), (2,3), (3,2) in both orders
  // The strongest pair at the top of the scale, drawn nearest; ε = 0.5.
  EXPECT_EQ(quads[0].x, 0 - 0.5);
  EXPECT_EQ(quads[0].y, 1 - 0.5);
  EXPECT_EQ(quads[0].z, -1);
  EXPECT_EQ(quads[2].x, 1 + 0.5);
  EXPECT_EQ(quads[2].y, 2 + 0.5);
  // Each placed photo's thumbnail is drawn twice, in placement order.
  EXPECT_EQ(thumbnails, (std::vector<int>{0, 0, 2, 2, 3, 3}));
  // The frame around the 4 x 4 grid.
  const auto frame_loop = recorder.VerticesOf(DrawSink::kLineLoop);
  ASSERT_EQ(frame_loop.size(), 4u);
  // The far edge sits at 4 + 0.5, the same ε as the cells.
  EXPECT_EQ(frame_loop[2].x, 4.5);
}

TEST_F(ScenePainterTest, AllPhotosWidenTheGridAndTheOverlapIsHalfAPixel) {
  // At two pixels per cell, a half-pixel overlap is ε = 0.25 in cell units.
  frame.model_view_scale = [] { return 2.0; };  // cells two pixels wide
  PaintFrame::Scope scope(frame);
  // With all photos placed, photo 2 keeps its own index as its position.
  ws.glPaintMatchMatrix(0, 1);
  const auto quads = recorder.VerticesOf(DrawSink::kQuads);
  ASSERT_EQ(quads.size(), 16u);
  EXPECT_EQ(quads[0].x, 0 - 0.25);  // photo 0 at 0, photo 2 at 2
  EXPECT_EQ(quads[0].y, 2 - 0.25);
}

TEST_F(ScenePainterTest, GpsViewDrawsOnlyPhotosWithAPosition) {
  ws.image_list[0]->latitude = 10;
  ws.image_list[0]->longitude = 20;
  ws.image_list[1]->latitude = 10.002;
  ws.image_list[1]->longitude = 20;
  ws.image_list[1]->altitude = 5;
  PaintFrame::Scope scope(frame);
  ws.glPaintSceneINFO(1, 1);
  const auto points = recorder.VerticesOf(DrawSink::kPoints);
  ASSERT_EQ(points.size(), 2u);
  // Offsets are metres from the middle of the two photos: photo 1 is 0.001 degrees of latitude
  // north of 10.001, about 111.19 m, and its altitude becomes z.
  EXPECT_NEAR(points[1].y, 111.19, 0.2);
  EXPECT_EQ(points[1].z, 5);
  EXPECT_EQ(points[0].point_size, 3);
}

}  // namespace
