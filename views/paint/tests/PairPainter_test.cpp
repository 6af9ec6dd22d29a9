#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/BasicImage.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewMatcher.h"
#include "matching/tests/TwoViewFixture.h"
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

// Both ends of every line drawn, (x0, y0, x1, y1) per line.
std::vector<std::vector<double>> Segments(const std::vector<DrawRecorder::DrawnVertex>& v) {
  std::vector<std::vector<double>> out;
  for (size_t k = 0; k + 1 < v.size(); k += 2) out.push_back({v[k].x, v[k].y, v[k + 1].x, v[k + 1].y});
  return out;
}

TEST_F(PairPainterTest, PutativeMotionVectorsInStylesOneAndTwo) {
  // Not aligned, side by side: photo 2 at (4002, 0), scale 1, while the
  // motion vectors scale by sqrt((2000 x 1500) / (1000 x 750)) = 2 about
  // the photo centres.
  const std::vector<std::vector<double>> expected = {
      {100, 600, (300 - 1000) * 2 + 2000, (0 - 750) * 2 + 1500},
      {300 + 4002, 0, (100 - 2000) / 2.0 + 1000 + 4002, (600 - 1500) / 2.0 + 750},
      {3999, 10, (500 - 1000) * 2 + 2000, (500 - 750) * 2 + 1500},
      {500 + 4002, 500, (3999 - 2000) / 2.0 + 1000 + 4002, (10 - 1500) / 2.0 + 750},
  };
  for (int style : {1, 2}) {
    for (int random : {0, 1}) {  // one feature's subset is for style 0 only
      SCOPED_TRACE(testing::Message() << "style " << style << " random " << random);
      recorder = DrawRecorder();
      TwoViewMatcher pair(first, second);
      SetMatches(pair.putative_matches, {{0, 0}, {2, 1}});
      pair.NM = 2;
      PaintFrame::Scope scope(frame);
      pair.glPaintPutativeMatch(style, random, 0, 1);
      const auto lines = Lines();
      EXPECT_EQ(Segments(lines), expected);
      for (const auto& v : lines) {
        EXPECT_EQ(v.color[0], 0);
        EXPECT_EQ(v.color[1], 1);
        EXPECT_EQ(v.color[2], 0);
        EXPECT_EQ(v.line_width, 2);
      }
    }
  }
}

TEST_F(PairPainterTest, PutativeRandomSubsetIsEveryMatchOfOnePhotoOneFeature) {
  std::vector<std::vector<float>> features;
  for (int k = 0; k < 10; ++k) features.push_back({float(10 * k), 1});
  Photo(first, 4000, 3000, features);
  // Photo-1 features 0, 5, 5, 5, 9: a pick inside the run of 5 shows all three.
  const std::vector<std::pair<int, int>> matches = {{0, 0}, {5, 0}, {5, 1}, {5, 0}, {9, 1}};
  std::vector<int> seen_sizes;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::srand(seed);
    const int r = std::rand() % 5;
    std::vector<double> starts;
    for (const auto& m : matches) {
      if (m.first == matches[r].first) starts.push_back(10 * m.first);
    }
    recorder = DrawRecorder();
    TwoViewMatcher pair(first, second);
    SetMatches(pair.putative_matches, matches);
    pair.NM = 5;
    PaintFrame::Scope scope(frame);
    std::srand(seed);
    pair.glPaintPutativeMatch(0, 1, 1, 1);
    std::vector<double> drawn;
    const auto lines = Lines();
    for (size_t k = 0; k < lines.size(); k += 2) drawn.push_back(lines[k].x);
    EXPECT_EQ(drawn, starts) << "seed " << seed << " picks " << r;
    seen_sizes.push_back(static_cast<int>(starts.size()));
  }
  // The seeds reach both a lone match and the run.
  EXPECT_NE(std::count(seen_sizes.begin(), seen_sizes.end(), 1), 0);
  EXPECT_NE(std::count(seen_sizes.begin(), seen_sizes.end(), 3), 0);
}

TEST_F(PairPainterTest, PutativeMatchesComeFromTheMatchFileWhenNotHeld) {
  twoview_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  twoview_test::NamePhoto(first, dir.path(), "a.jpg", 4000, 3000, 3000);
  twoview_test::NamePhoto(second, dir.path(), "b.jpg", 2000, 1500, 1500);
  Points<int> stored;
  SetMatches(stored, {{0, 1}, {2, 0}});
  MatchFile::WritePMatch(first.GetMatchFilePath().c_str(), second.GetMatchFilePath().c_str(), first.count,
                         second.count, 2, stored);
  const std::vector<double> from_file = {100, 3999};  // photo-1 ends of the stored matches
  struct Case {
    const char* what;
    int nm, nf;
    std::vector<std::pair<int, int>> held;
    std::vector<double> starts;
  } cases[] = {
      {"count above the held columns", 2, 0, {}, from_file},
      {"count above the held columns, verified", 2, 7, {{1, 1}}, from_file},
      {"no count but verified", 0, 3, {}, from_file},
      {"nothing computed", 0, 0, {}, {}},
      {"all held", 1, 3, {{1, 1}}, {1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder = DrawRecorder();
    TwoViewMatcher pair(first, second);
    if (!c.held.empty()) SetMatches(pair.putative_matches, c.held);
    pair.NM = c.nm;
    pair.NF = c.nf;
    PaintFrame::Scope scope(frame);
    pair.glPaintPutativeMatch(0, 0, 1, 1);
    std::vector<double> drawn;
    const auto lines = Lines();
    for (size_t k = 0; k < lines.size(); k += 2) drawn.push_back(lines[k].x);
    EXPECT_EQ(drawn, c.starts);
  }
}

TEST_F(PairPainterTest, InlierCrossesMarkReprojectionsOfTheTriangulatedInliers) {
  TwoViewMatcher pair(first, second);
  SetMatches(pair.inlier_matches, {{0, 0}, {2, 1}});
  pair.NF = 2;
  pair.NE = 1;  // only the first inlier has a 3D point
  pair.points3d.init(3, 1);
  pair.points3d[0][0] = 0.5;
  pair.points3d[0][1] = -0.25;
  pair.points3d[0][2] = 2;
  pair.F1 = 1000;
  pair.F2 = 800;
  // Camera 2 turned a quarter about z and moved by T = (1, 0, 0):
  // Q = R P + T = (1.25, 0.5, 2).
  const float R[3][3] = {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}};
  std::memcpy(pair.R, R, sizeof(R));
  pair.T[0] = 1;
  for (int random : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "random " << random);
    recorder = DrawRecorder();
    PaintFrame::Scope scope(frame);
    pair.glPaintMatch2D(1, random, 0, 1);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u * 4u + 2u * 8u);  // motion vectors, then two crosses per inlier
    EXPECT_EQ(lines[0].x, 100);
    EXPECT_EQ(lines[2].x, 300 + 4002);
    // Inlier 0: its point projected, about the pixel centre ((W - 1) / 2).
    const double u1 = 0.5 * 1000 / 2 + 1999.5, v1 = -0.25 * 1000 / 2 + 1499.5;
    const double u2 = 1.25 * 800 / 2 + 999.5 + 4002, v2 = 0.5 * 800 / 2 + 749.5;
    EXPECT_EQ(lines[8].x, u1 - 8);
    EXPECT_EQ(lines[8].y, v1);
    EXPECT_EQ(lines[11].y, v1 + 8);
    EXPECT_EQ(lines[8].color[0], 1);
    EXPECT_EQ(lines[12].x, u2 - 8);
    EXPECT_EQ(lines[12].y, v2);
    EXPECT_EQ(lines[12].color[2], 1);
    // Inlier 1 has no point: its crosses mark the features.
    EXPECT_EQ(lines[16].x, 3999 - 8);
    EXPECT_EQ(lines[16].y, 10);
    EXPECT_EQ(lines[20].x, 500 + 4002 - 8);
    EXPECT_EQ(lines[20].y, 500);
  }
  // Style 0 with the random subset: one inlier, its line and its crosses.
  std::vector<int> picks;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::srand(seed);
    const int r = std::rand() % 2;
    picks.push_back(r);
    recorder = DrawRecorder();
    PaintFrame::Scope scope(frame);
    std::srand(seed);
    pair.glPaintMatch2D(0, 1, 0, 1);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u + 8u) << "seed " << seed;
    EXPECT_EQ(lines[0].x, r == 0 ? 100 : 3999);
    EXPECT_EQ(lines[2].x, (r == 0 ? 0.5 * 1000 / 2 + 1999.5 : 3999) - 8);
  }
  EXPECT_NE(std::count(picks.begin(), picks.end(), 0), 0);
  EXPECT_NE(std::count(picks.begin(), picks.end(), 1), 0);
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
