// The model and scene painters on a real GL context: points land where the
// view math puts them, in their colours.
#include "views/tests/GlWindowFixture.h"

#include <GL/gl.h>

#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"
#include "views/GlPaintFrame.h"

namespace {

using ModelDisplay = GlWindowTest;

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
    list.AllocateList(3, 3);
    list.count = 3;
    for (int k = 0; k < 3; ++k) list.observations[k] = {k, t, 0.f, 0.f};
  }
  std::copy(c, c + 3, m->point_centre);
  m->scene_extent = s;
  m->camera_scale = s;
  ws.visual_param.single_model = 1;
  ws.visual_param.hilight_mode = 0;
}

TEST_F(ModelDisplay, SparsePointsLandAtTheirComputedPixels) {
  NViewMatcher ws;
  const double c[3] = {5, -2, 0};
  const double s = 20;
  const std::vector<ColouredPoint> points = {
      {5, -2, 255, 0, 0}, {6, -2, 0, 255, 0}, {4, -1.5, 0, 0, 255}, {6.5, -0.8, 255, 0, 255}};
  FillModel(ws, points, c, s);
  win_->glChangeView(4, 0);
  Frame([&] {
    glScalef(100, 100, 100);
    GlPaintFrame frame(win_.get());
    PaintFrame::Scope scope(frame.frame);
    ws.glPaintPoint3DNV();
  });
  const korv_test::Grab screen = Screen();
  ASSERT_EQ(screen.width, kWidth);
  for (const ColouredPoint& p : points) {
    const double x = kWidth / 2.0 + 1000 * (p.x - c[0]) / s;
    const double y = kHeight / 2.0 + 1000 * (p.y - c[1]) / s;
    const uint32_t colour = (uint32_t(p.r) << 16) | (uint32_t(p.g) << 8) | p.b;
    bool found = false;
    for (int dy = -1; dy <= 1 && !found; ++dy)
      for (int dx = -1; dx <= 1 && !found; ++dx)
        found = screen.At(int(x) + dx, int(y) + dy) == colour;
    EXPECT_TRUE(found) << "point at " << x << ", " << y;
  }
}

}  // namespace
