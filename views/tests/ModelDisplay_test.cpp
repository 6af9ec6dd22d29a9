// The model and scene painters on a real GL context: points land where the
// view math puts them, in their colours.
#include "views/tests/GlWindowFixture.h"

#include <GL/gl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"
#include "foundation/GlobalUtil.h"
#include "views/GlPaintFrame.h"
#include "views/tests/support/SparseViewMath.h"

namespace {

class ModelDisplay : public GlWindowTest {
 protected:
  // One frame of the sparse view, as the paint thread draws view mode 4.
  void PaintSparse(NViewMatcher& ws) {
    // The scale of 100 is applied before the painter, so model coordinates are stretched before
    // the view's own mapping.
    Frame([&] {
      glScalef(100, 100, 100);
      GlPaintFrame frame(win_.get());
      PaintFrame::Scope scope(frame.frame);
      // The points are drawn inside a PaintFrame scope built on the window, as for every painter
      // in these tests.
      ws.glPaintPoint3DNV();
    });
  }
};

struct ColouredPoint {
  double x, y;
  unsigned char r, g, b;
};

// A model of three cameras and points in the plane z = 0, every point seen
// by all three cameras, centred at c with size s.
void FillModel(NViewMatcher& ws, const std::vector<ColouredPoint>& points, const double c[3], double s) {
  for (int k = 0; k < 3; ++k) ws.AddNullImage(("p" + std::to_string(k)).c_str(), 1000);
  NViewMatcher::ModelNV* m = ws.model_list[0];
  m->ResetModelNV();
  // Room is made for one track more than the points. Track ids come out from 1, which the
  // camera-selection test relies on when it loops t = 1..3.
  m->ReallocateModelNV(ws.image_count(), static_cast<int>(points.size()) + 1);
  for (int k = 0; k < 3; ++k) m->AddFrameToModelNV(k, 1);
  for (const ColouredPoint& p : points) {
    const int t = m->AllocateTrackId();
    NViewMatcher::NVTrack& track = m->track_list[t];
    track.state = 3;
    track.position[0] = p.x;
    track.position[1] = p.y;
    track.color[0] = p.r;
    track.color[1] = p.g;
    track.color[2] = p.b;
    NViewMatcher::ObservationList& list = m->observation_lists[t];
    // Every point is observed by cameras 0, 1 and 2 at image position (0, 0).
    list.AllocateList(3, 3);
    list.count = 3;
    for (int k = 0; k < 3; ++k) list.observations[k] = {k, t, 0.f, 0.f};
  }
  // The centre and size set here are the ones the test's ModelFrame copies to predict each point's
  // pixel.
  std::copy(c, c + 3, m->point_centre);
  m->scene_extent = s;
  m->camera_scale = s;
  ws.visual_param.single_model = 1;
  ws.visual_param.hilight_mode = 0;
}

// Whether the colour is within 1 pixel of (x, y).
bool Near(const korv_test::Grab& screen, double x, double y, uint32_t colour) {
  // A 3 x 3 neighbourhood absorbs one pixel of rounding. int() truncates before the offsets are
  // added.
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (screen.At(int(x) + dx, int(y) + dy) == colour) return true;
  return false;
}

TEST_F(ModelDisplay, SparsePointsLandAtTheirComputedPixels) {
  NViewMatcher ws;
  const double c[3] = {5, -2, 0};
  const double s = 20;
  const std::vector<ColouredPoint> points = {
      {5, -2, 255, 0, 0}, {6, -2, 0, 255, 0}, {4, -1.5, 0, 0, 255}, {6.5, -0.8, 255, 0, 255}};
  FillModel(ws, points, c, s);
  win_->glChangeView(4, 0);
  PaintSparse(ws);
  const korv_test::Grab screen = Screen();
  ASSERT_EQ(screen.width, kWidth);
  korv_test::ModelFrame frame;
  std::copy(c, c + 3, frame.centre);
  frame.size = s;
  for (const ColouredPoint& p : points) {
    // SparsePixel predicts the pixel from the same centre and size that FillModel gave the model.
    const korv_test::Pixel at = korv_test::SparsePixel(frame, kWidth, kHeight, p.x, p.y);
    // The colour is packed as 0xRRGGBB, the same layout as Grab::At.
    const uint32_t colour = (uint32_t(p.r) << 16) | (uint32_t(p.g) << 8) | p.b;
    EXPECT_TRUE(Near(screen, at.x, at.y, colour)) << "point at " << at.x << ", " << at.y;
  }
}

TEST_F(ModelDisplay, InlierLinesJoinTheFeaturesInThePairLayout) {
  BasicImage first, second;
  first.PhotoINFO::width = 100;
  first.PhotoINFO::height = 60;
  second.PhotoINFO::width = 50;
  second.PhotoINFO::height = 30;
  first.ResizeFeatureData(1, 5);
  second.ResizeFeatureData(1, 5);
  (*first.locations)[0][0] = 10;
  (*first.locations)[0][1] = 20;
  (*second.locations)[0][0] = 20;
  (*second.locations)[0][1] = 10;
  TwoViewMatcher pair(first, second);
  pair.inlier_matches.init(1, 2);
  // One inlier pairs feature 0 of the first photo with feature 0 of the second.
  pair.inlier_matches[0][0] = pair.inlier_matches[1][0] = 0;
  pair.NF = pair.NE = 1;
  pair.points3d.init(3, 1);
  // Side by side, photo 2 scaled by 2 at (102, 0): content 202 x 60.
  win_->glChangeView(2, 1);
  win_->glSetViewSize(202, 60);
  Frame([&] {
    GlPaintFrame frame(win_.get());
    PaintFrame::Scope scope(frame.frame);
    pair.glPaintMatch2D(0, 0, 1, 1);
  });
  const korv_test::Grab screen = Screen();
  ASSERT_EQ(screen.width, kWidth);
  // This is the content-to-window mapping at zoom 1 with no translation. For example, (10, 20)
  // goes to (100 + 10 - 101, 75 + 20 - 30) = (9, 65).
  auto at = [](double u, double v, double& x, double& y) {
    x = kWidth / 2.0 + (u - 101);
    y = kHeight / 2.0 + (v - 30);
  };
  double x, y;
  at(10, 20, x, y);
  // The probe steps one pixel inward from each end, since the endpoint pixel itself may not be
  // lit.
  EXPECT_TRUE(Near(screen, x + 1, y, 0x00ff00)) << x << ", " << y;
  // The second feature, scaled by 2 and offset by 102, is at content (142, 20), which is window
  // (141, 65). So the line is horizontal at y 65.
  at(20 * 2 + 102, 10 * 2, x, y);
  EXPECT_TRUE(Near(screen, x - 1, y, 0x00ff00)) << x << ", " << y;
  // Content (80, 20) is window (79, 65), which lies between the two ends at x 9 and 141.
  at(80, 20, x, y);  // on the way
  EXPECT_TRUE(Near(screen, x, y, 0x00ff00)) << x << ", " << y;
}

TEST_F(ModelDisplay, MatchMatrixCellsFillTheirSquares) {
  NViewMatcher ws;
  for (int k = 0; k < 3; ++k) ws.AddNullImage(("p" + std::to_string(k)).c_str(), 1000);
  ws.EnsurePairMatrixSize(3);
  // NF of 400 is far above the minimum of 20, which puts this pair at the top of the colour scale.
  ws.param_pair_inlier_num_min = 20;
  TwoViewMatcher*& entry = ws.pair_matrix.at(0, 1);
  // The pair matrix may already hold a matcher for (0, 1), and a new one is made only if it does
  // not.
  if (!entry) entry = new TwoViewMatcher(*ws.image_list[0], *ws.image_list[1]);
  entry->NF = 400;
  ws.gl_context = win_.get();
  win_->glChangeView(6, 1);
  win_->glSetViewSize(0, 0);
  Frame([&] {
    GlPaintFrame frame(win_.get());
    PaintFrame::Scope scope(frame.frame);
    ws.glPaintMatchMatrix(0, 0);
  });
  ws.gl_context = nullptr;
  const korv_test::Grab screen = Screen();
  ASSERT_EQ(screen.width, kWidth);
  // Photos 0 and 1 placed: a 3 x 3 grid of 32-pixel cells (150 / 3 = 50)
  // centred in the window, from (52, 27). Cells (0, 1) and (1, 0) hold the
  // pair, at the top of the colour scale.
  float rgb[3];
  GlobalUtil::GetJetColor(1.0f, rgb);
  // Each channel of the colour is rounded to the nearest 8-bit value.
  const uint32_t colour = (uint32_t(rgb[0] * 255 + 0.5f) << 16) | (uint32_t(rgb[1] * 255 + 0.5f) << 8) |
                          uint32_t(rgb[2] * 255 + 0.5f);
  auto cell_centre = [](int i, int j, int& x, int& y) {
    x = 52 + 32 * i + 16;
    y = 27 + 32 * j + 16;
  };
  int x, y;
  cell_centre(0, 1, x, y);
  // The 0xf0f0f0 mask keeps only the top four bits of each channel, allowing small differences in
  // how the cell colour is drawn.
  EXPECT_EQ(screen.At(x, y) & 0xf0f0f0, colour & 0xf0f0f0) << x << ", " << y;
  cell_centre(1, 0, x, y);
  EXPECT_EQ(screen.At(x, y) & 0xf0f0f0, colour & 0xf0f0f0);
  cell_centre(0, 0, x, y);
  EXPECT_EQ(screen.At(x, y), kWhite);
  // (83, 75) is the last column of cell (0, 1), which spans x 52..83 and y 59..90.
  EXPECT_EQ(screen.At(52 + 31, 27 + 32 + 16) & 0xf0f0f0, colour & 0xf0f0f0);
  // (68, 93) lies in cell (0, 2). Photo 2 is in no pair, so its cell stays white.
  EXPECT_EQ(screen.At(52 + 16, 27 + 64 + 2), kWhite);
}

TEST_F(ModelDisplay, RectangleSelectsTheCamerasSeeingItsPointsFewestFirst) {
  NViewMatcher ws;
  const double c[3] = {0, 0, 0};
  // s = 20: one model unit is 50 pixels from the window centre (100, 75).
  FillModel(ws, {{0, 0, 255, 0, 0}, {-1, 0, 0, 255, 0}, {1, 0, 0, 0, 255}}, c, 20);
  NViewMatcher::ModelNV* m = ws.model_list[0];
  // Tracks 1, 2 and 3 are the points at x 100, 50 and 150. The rectangle x 40..110 covers tracks 1
  // and 2, whose cameras are {0, 1} and {1, 2}.
  const std::vector<std::vector<int>> seen = {{0, 1}, {1, 2}, {2}};
  for (int t = 1; t <= 3; ++t) {
    NViewMatcher::ObservationList& list = m->observation_lists[t];
    list.count = 0;
    for (int image : seen[t - 1]) list.observations[list.count++] = {image, t, 0.f, 0.f};
  }
  ws.visual_param.show_3plus_points = 0;
  ws.visual_param.camera_select_pass = 1;
  win_->glChangeView(4, 0);
  // Over the centre and left points (x 50 and 100), not the right one (150).
  win_->selection_rect[0] = 40;
  win_->selection_rect[1] = 65;
  win_->selection_rect[2] = 70;
  win_->selection_rect[3] = 20;
  win_->selection_pending = 1;
  PaintSparse(ws);
  // Counts: photo 0 one point, 1 two, 2 one; the threshold 2 / 3 is 0.
  EXPECT_EQ(m->selected_images, (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(win_->GetSelectionCount(), 0) << "the rectangle pass draws nothing";
}


TEST_F(ModelDisplay, SelectionPassNamesTheCameraUnderThePointerOnly) {
  NViewMatcher ws;
  const double c[3] = {0, 0, 0};
  FillModel(ws, {{0, 0.5, 255, 0, 0}, {0.4, -0.6, 0, 255, 0}}, c, 20);
  NViewMatcher::ModelNV* m = ws.model_list[0];
  // Camera k centred at x = k - 1 (pixels 50, 100, 150 on row 75).
  for (int k = 0; k < 3; ++k) {
    // gl_matrix is column-major, so g[12] is the x translation. This places camera k at model x =
    // k - 1.
    double* g = m->camera_matrices[k].gl_matrix;
    std::fill(g, g + 16, 0.0);
    g[0] = g[5] = g[10] = g[15] = 1;
    g[12] = k - 1;
    m->camera_matrices[k].focal = m->camera_matrices[k].prior_focal = 1000;
  }
  // The photos and the workspace are given the window as their GL context for the picks. Both are
  // reset to null at the end of the test.
  for (BasicImage* photo : ws.image_list) photo->gl_context = win_.get();
  ws.gl_context = win_.get();
  win_->glChangeView(4, 0);
  // Each pick selects a 4 x 4 box around (x, y) and returns the first, nearest name, or -1 when
  // nothing is hit.
  auto pick = [&](double x, double y) {
    win_->selection_rect[0] = x - 2;
    win_->selection_rect[1] = y - 2;
    win_->selection_rect[2] = 4;
    win_->selection_rect[3] = 4;
    win_->selection_pending = 1;
    PaintSparse(ws);
    return win_->GetSelectionCount() > 0 ? win_->selection_names[0] : -1;
  };
  EXPECT_EQ(pick(150, 75), 2);
  EXPECT_EQ(pick(50, 75), 0);
  EXPECT_EQ(pick(100, 100), -1) << "a point alone names no camera";
  EXPECT_EQ(pick(120, 45), -1) << "empty space";
  for (BasicImage* photo : ws.image_list) photo->gl_context = nullptr;
  ws.gl_context = nullptr;
}

}  // namespace
