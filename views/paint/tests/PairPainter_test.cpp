#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"
#include "views/paint/PaintFrame.h"

namespace {

// Photos of 4000 x 3000 and 2000 x 1500 with feature locations given as
// (x, y) rows, and a matcher between them.
class PairPainterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Photo(first, 4000, 3000, {{100, 600}, {1000, 1000}, {3999, 10}});
    Photo(second, 2000, 1500, {{300, 0}, {500, 500}});
    frame.sink = &recorder;
    frame.draw_image = [this](BasicImage& photo) { drawn_images.push_back(&photo); };
  }

  static void Photo(BasicImage& photo, int width, int height, const std::vector<std::vector<float>>& features) {
    photo.PhotoINFO::width = width;
    photo.PhotoINFO::height = height;
    photo.ResizeFeatureData(static_cast<int>(features.size()), 5);
    for (size_t k = 0; k < features.size(); ++k) {
      (*photo.locations)[k][0] = features[k][0];
      (*photo.locations)[k][1] = features[k][1];
    }
  }

  static void SetMatches(Points<int>& list, const std::vector<std::pair<int, int>>& pairs) {
    list.init(static_cast<int>(pairs.size()), 2);
    for (size_t k = 0; k < pairs.size(); ++k) {
      list[0][k] = pairs[k].first;
      list[1][k] = pairs[k].second;
    }
  }

  std::vector<DrawRecorder::DrawnVertex> Lines() const { return recorder.VerticesOf(DrawSink::kLines); }

  BasicImage first, second;
  DrawRecorder recorder;
  PaintFrame frame;
  std::vector<BasicImage*> drawn_images;
};

TEST_F(PairPainterTest, PutativeLinesJoinFeaturesInTheLayout) {
  TwoViewMatcher pair(first, second);
  // Index 7 is beyond photo 2's two features: that match is skipped.
  SetMatches(pair.putative_matches, {{0, 0}, {1, 1}, {2, 7}});
  pair.NM = 3;
  PaintFrame::Scope scope(frame);
  pair.glPaintPutativeMatch(0, 0, 1, 1);
  ASSERT_EQ(drawn_images, (std::vector<BasicImage*>{&first, &second}));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  // Side by side with a common height: photo 2 at (4002, 0), scale 2.
  EXPECT_EQ(lines[0].x, 100);
  EXPECT_EQ(lines[0].y, 600);
  EXPECT_EQ(lines[1].x, 300 * 2 + 4002);
  EXPECT_EQ(lines[1].y, 0);
  EXPECT_EQ(lines[3].x, 500 * 2 + 4002);
  EXPECT_EQ(lines[3].y, 1000);
  EXPECT_FLOAT_EQ(lines[0].color[1], 0.9f);
  EXPECT_EQ(lines[0].line_width, 2);
}

TEST_F(PairPainterTest, EpipolarSegmentNeedsTwoBorderCrossings) {
  TwoViewMatcher pair(first, second);
  SetMatches(pair.inlier_matches, {{0, 0}});
  pair.NF = 1;
  pair.NE = 1;  // with points present, nothing is triangulated here
  pair.points3d.init(3, 1);
  // In photo 1 the line F^T x2 = (1, -1, y2) = (1, -1, 0) runs through the
  // corner (0, 0) and leaves through the bottom only: no segment. In photo 2
  // F x1 = (0, 1, x1 - y1) is the row y = 500, drawn in the stacked layout.
  pair.F[1][2] = 1;
  pair.F[2][0] = 1;
  pair.F[2][1] = -1;
  PaintFrame::Scope scope(frame);
  pair.glPaintMatch2D(2, 0, 1, 0);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u + 8u);  // the segment, then two crosses
  EXPECT_EQ(lines[0].x, 0);
  EXPECT_EQ(lines[0].y, 500 * 2 + 3002);
  EXPECT_EQ(lines[1].x, 2000 * 2);
  EXPECT_EQ(lines[1].y, 500 * 2 + 3002);
  // Style 2 marks the features themselves: red in photo 1, blue in photo 2
  // with an unscaled half-size of 8.
  EXPECT_EQ(lines[2].x, 100 - 8);
  EXPECT_EQ(lines[2].color[0], 1);
  EXPECT_EQ(lines[6].x, 300 * 2 - 8);
  EXPECT_EQ(lines[6].y, 3002);
  EXPECT_EQ(lines[6].color[2], 1);
}

TEST_F(PairPainterTest, WithoutLocationsOnlyThePhotosAreDrawn) {
  TwoViewMatcher pair(first, second);
  SetMatches(pair.inlier_matches, {{0, 0}});
  pair.NF = 1;
  pair.NM = 5;  // more than held: would read the match file
  delete second.locations;
  second.locations = nullptr;
  PaintFrame::Scope scope(frame);
  pair.glPaintPutativeMatch(0, 0, 1, 1);
  pair.glPaintMatch2D(0, 0, 1, 1);
  EXPECT_EQ(drawn_images.size(), 4u);
  EXPECT_TRUE(recorder.vertices.empty());
  EXPECT_EQ(pair.putative_matches.width, 0);
}

TEST_F(PairPainterTest, InlierLinesSkipFeaturesBeyondTheCount) {
  TwoViewMatcher pair(first, second);
  SetMatches(pair.inlier_matches, {{1, 1}, {9, 0}});
  pair.NF = 2;
  pair.NE = 2;
  pair.points3d.init(3, 2);
  PaintFrame::Scope scope(frame);
  pair.glPaintMatch2D(0, 0, 0, 1);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].x, 500 + 4002);  // not aligned: scale 1
  EXPECT_EQ(lines[1].color[1], 1);
}

TEST_F(PairPainterTest, TwoViewModelPlacesCameraTwoAndColoursPointsByTheirFeatures) {
  auto colour = [](BasicImage& photo, int feature, unsigned char r, unsigned char g, unsigned char b) {
    const unsigned char bytes[4] = {r, g, b, 0};
    std::memcpy(&(*photo.locations)[feature][2], bytes, 4);
  };
  colour(first, 1, 100, 0, 255);
  colour(second, 1, 200, 50, 1);
  TwoViewMatcher pair(first, second);
  SetMatches(pair.inlier_matches, {{1, 1}});
  pair.NF = pair.NE = 1;
  pair.points3d.init(3, 1);
  pair.points3d[0][2] = 4;
  // Camera 2 turned a quarter about z and moved by T = (1, 0, 0).
  const float R[3][3] = {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}};
  std::memcpy(pair.R, R, sizeof(R));
  pair.T[0] = 1;
  std::vector<std::pair<int, int>> cameras;  // (photo, highlight)
  frame.draw_camera = [&](BasicImage& photo, int, int highlight, int) {
    cameras.emplace_back(&photo == &first ? 1 : 2, highlight);
  };
  PaintFrame::Scope scope(frame);
  pair.glPaintMatch3D(2.0f, 1, 0);
  EXPECT_EQ(cameras, (std::vector<std::pair<int, int>>{{1, 1}, {2, -1}}));
  std::vector<double> pose;
  for (const DrawCall& c : recorder.calls) {
    if (c.op == "MultMatrix") pose = c.args;
  }
  ASSERT_EQ(pose.size(), 16u);
  // Rotation R^T (column-major), centre -R^T T scaled by 2.
  EXPECT_EQ(pose[1], -1);
  EXPECT_EQ(pose[4], 1);
  EXPECT_EQ(pose[12], 0);
  EXPECT_EQ(pose[13], 2);
  const auto points = recorder.VerticesOf(DrawSink::kPoints);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].z, 4);
  EXPECT_FLOAT_EQ(points[0].color[0], 150 / 255.0f);
  EXPECT_FLOAT_EQ(points[0].color[1], 25 / 255.0f);
  EXPECT_FLOAT_EQ(points[0].color[2], 128 / 255.0f);
}

}  // namespace

#include "engine/NViewMatcher.h"
#include "foundation/GlobalTasks.h"

namespace {

// Counts the workspace data lock and repaint requests.
class LockCounter : public NViewMatcherViewHooks {
 public:
  void LockContext(GLContext*) override {
    ++depth;
    ++locks;
  }
  void UnlockContext(GLContext*) override { --depth; }
  void SignalPaint(GLContext*) override { ++paints; }
  void ReleaseFullPaintTexList(BasicImage&) override {}
  void ReleaseThumbnailTexture(BasicImage&) override {}
  int AssertThumbnail(BasicImage&, int) override { return 1; }
  int depth = 0, locks = 0, paints = 0;
};

TEST(FocalSweep, EachStepChangesThePairUnderTheLockThenRepaintsAndPauses) {
  NViewMatcher ws;
  ws.AddNullImage("a", 1000);
  ws.AddNullImage("b", 1000);
  LockCounter hooks;
  NViewMatcher::__ViewHooks = &hooks;
  int dummy = 0;
  ws.gl_context = reinterpret_cast<GLContext*>(&dummy);
  struct Case {
    int kind, steps;
    float last1, last2;
  } cases[] = {{2, 21, 1, 2.25f}, {3, 41, 2.05f, 2.05f}, {0, 21, 2.25f, 1}};
  for (const Case& c : cases) {
    hooks.locks = hooks.paints = 0;
    int steps = 0;
    ws.AnimateFocalLengths(c.kind, [&] {
      ++steps;
      EXPECT_EQ(hooks.depth, 0) << "the pause holds no lock";
    });
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(hooks.paints, c.steps);
    EXPECT_GE(hooks.locks, c.steps);
    const TwoViewMatcher* pair = ws.GetCurrentMatcher();
    EXPECT_NEAR(pair->F1, c.last1 * 1000, 1e-2) << c.kind;
    EXPECT_NEAR(pair->F2, c.last2 * 1000, 1e-2) << c.kind;
  }
  // A user break ends the sweep after the step in progress.
  int steps = 0;
  ws.AnimateFocalLengths(3, [&] {
    if (++steps == 5) GlobalTasks::__TerminateFlag = 1;
  });
  GlobalTasks::__TerminateFlag = 0;
  EXPECT_EQ(steps, 5);
  ws.gl_context = nullptr;
  NViewMatcher::__ViewHooks = nullptr;
}

}  // namespace
