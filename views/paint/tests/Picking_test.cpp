/*
 * Tests picking in the paint views. A FlatFrame gives a PaintFrame an identity projection and
 * records its draw calls. Each test puts photos, tracks or dense patches on the fixture's model,
 * opens a PaintFrame::Scope on a frame and calls a glSelect method, then checks what it changed or
 * drew. The mode argument is passed by reference: 1 only shows a candidate, 2 is a click that
 * keeps it and comes back as 1, and -1 drops the last control point. Picks count only within five
 * window pixels on each axis.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "views/paint/PaintFrame.h"

namespace {

using Model = NViewMatcher::ModelNV;

// A frame whose projection drops z: window (x, y) = model (x, y).
struct FlatFrame {
  DrawRecorder recorder;
  PaintFrame frame;
  FlatFrame() {
    // The frame draws into the recorder next to it, so tests read f.recorder after the call to see
    // every line and quad drawn.
    frame.sink = &recorder;
    // The projection copies all three coordinates and always succeeds, so a track at (10, 10)
    // lands at window (10, 10) and window distances equal model distances.
    frame.project = [](const double X[3], double w[3]) {
      std::copy(X, X + 3, w);
      return true;
    };
  }
};

class PickingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three photos, so the model has three views and three camera records for the camera-centre
    // test.
    for (int k = 0; k < 3; ++k) ws.AddNullImage(("p" + std::to_string(k)).c_str(), 1000);
    model = ws.model_list[0];
    model->ResetModelNV();
    model->ReallocateModelNV(ws.image_count(), 8);
  }
  void AddTrack(double x, double y, int views) {
    const int t = model->AllocateTrackId();
    // The tests treat state as the number of views a track is seen in: 3 or more is pickable, 2 is
    // not.
    model->track_list[t].state = views;
    model->track_list[t].position[0] = x;
    model->track_list[t].position[1] = y;
  }
  // A patch is unselected unless told otherwise; the dense-rectangle test starts from a mix.
  void AddPatch(float x, float y, unsigned char selected = 0) {
    NViewMatcher::DensePatch patch{};
    patch.position[0] = x;
    patch.position[1] = y;
    patch.selected = selected;
    model->patches.push_back(patch);
  }

  NViewMatcher ws;
  Model* model = nullptr;
};

TEST_F(PickingTest, ClickInPhotoPlacesOrMovesAControlPoint) {
  ws.current_image = 1;  // 800 x 600: crosses of half-size 8
  FlatFrame f;
  f.frame.cursor_photo[0] = 120;
  f.frame.cursor_photo[1] = 45;
  PaintFrame::Scope scope(f.frame);
  int mode = 2;  // CTRL+click
  // Returns 1 when a point is placed, and mode falls back from 2 to 1 so the next pass only shows
  // a candidate.
  EXPECT_EQ(ws.glSelectPoint2D(mode), 1);
  EXPECT_EQ(mode, 1);
  ASSERT_EQ(ws.transform_data.control_points.size(), 1u);
  const auto& placed = ws.transform_data.control_points[0];
  EXPECT_EQ(placed.image, 1);
  EXPECT_EQ(placed.image_x, 120);
  EXPECT_EQ(placed.image_y, 45);

  // Armed: the point under the pointer is found and boxed, nothing added.
  ws.transform_data.control_points.emplace_back();
  ws.transform_data.control_points.back().image = 1;
  ws.transform_data.control_points.back().image_x = 400;
  f.frame.cursor_photo[0] = 125;
  // At x 125 the pointer is 5 from the point at 120, inside its half-size of 8, so index 0 is
  // picked; the point at x 400 is far off.
  EXPECT_EQ(ws.glSelectPoint2D(mode), 0);
  EXPECT_EQ(ws.transform_data.picked_index, 0);
  EXPECT_EQ(ws.transform_data.control_points.size(), 2u);

  // A click on an existing point moves it, and it becomes the last one.
  mode = 2;
  // The click moves the picked point to x 125 and moves it to the end, so the point at 400 is now
  // index 0.
  EXPECT_EQ(ws.glSelectPoint2D(mode), 1);
  ASSERT_EQ(ws.transform_data.control_points.size(), 2u);
  EXPECT_EQ(ws.transform_data.control_points[1].image_x, 125);
  EXPECT_EQ(ws.transform_data.control_points[0].image_x, 400);

  // A cancelled coordinate entry drops the last point and re-arms.
  mode = -1;
  ws.glSelectPoint2D(mode);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(ws.transform_data.control_points.size(), 1u);
}

TEST_F(PickingTest, CorrespondenceIsTheMeanOfPointsNearTheCursor) {
  AddTrack(10, 10, 3);
  AddTrack(12, 14, 4);
  AddTrack(11, 11, 2);  // too few views
  AddTrack(30, 30, 3);  // too far
  FlatFrame f;
  f.frame.cursor_window[0] = 11;
  f.frame.cursor_window[1] = 12;
  PaintFrame::Scope scope(f.frame);
  auto& list = model->model_transform.correspondences;

  int mode = 1;  // armed: the candidate is only shown
  // Only (10, 10) and (12, 14) qualify, so the candidate is their mean (11, 12) with z 0.
  EXPECT_EQ(model->glSelectPoint3D(mode, 0, 1, 1), 0);
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(model->model_transform.picked_point.size(), 3u);
  EXPECT_EQ(model->model_transform.picked_point[0], 11);
  EXPECT_EQ(model->model_transform.picked_point[1], 12);

  mode = 2;  // a click keeps it
  EXPECT_EQ(model->glSelectPoint3D(mode, 0, 1, 1), 1);
  EXPECT_EQ(mode, 1);
  ASSERT_EQ(list.size(), 1u);
  // A marked target, so the next click can show it survives a replacement.
  list[0].target[0] = 7;

  // A click near an existing source replaces it and keeps its target.
  mode = 2;
  f.frame.cursor_window[0] = 12;
  // At cursor (12, 12) the same two tracks give (11, 12) again, and since an existing source lies
  // within five pixels it is replaced instead of a second entry being added.
  EXPECT_EQ(model->glSelectPoint3D(mode, 0, 1, 1), 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].source[0], 11);
  EXPECT_EQ(list[0].target[0], 7);

  // The selection pass picks nothing.
  f.frame.selecting = 1;
  mode = 2;
  EXPECT_EQ(model->glSelectPoint3D(mode, 0, 1, 1), 0);
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(PickingTest, PointsCountWithinFivePixelsOnEachAxis) {
  AddTrack(100, 100, 3);
  struct Case {
    double dx, dy;  // the point's offset from the cursor
    bool taken;
  } cases[] = {
      {0, 0, true},     {4.9, 0, true},   {-4.9, 4.9, true}, {0, -4.9, true},
      {5, 0, false},    {-5, 0, false},   {0, 5, false},     {0, -5, false},
      {4.9, 5, false},  {5.5, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy);
    FlatFrame f;
    // The cursor sits at the point minus the offset, so (dx, dy) is where the point lies relative
    // to the cursor.
    f.frame.cursor_window[0] = 100 - c.dx;
    f.frame.cursor_window[1] = 100 - c.dy;
    PaintFrame::Scope scope(f.frame);
    int mode = 1;
    // Cameras off, so only the track can be picked; an offset of exactly 5 on either axis drops
    // it, so the bound is strictly less than five.
    model->glSelectPoint3D(mode, 0, 0, 1);
    EXPECT_EQ(model->model_transform.picked_point.size(), c.taken ? 3u : 0u);
  }
}

TEST_F(PickingTest, CameraCentresStandInWhenNoPointIsNear) {
  // No photo is a camera of this model: every camera record counts.
  ASSERT_TRUE(model->camera_list.empty());
  const double centres[3][3] = {{50, 50, 0}, {52, 54, 6}, {200, 200, 0}};
  for (int k = 0; k < 3; ++k) std::copy(centres[k], centres[k] + 3, model->camera_matrices[k].center);
  AddTrack(51, 52, 2);   // too few views
  AddTrack(90, 90, 3);   // too far
  auto picked = [&](int dense, int with_cameras, int with_points) {
    FlatFrame f;
    f.frame.cursor_window[0] = 51;
    f.frame.cursor_window[1] = 52;
    PaintFrame::Scope scope(f.frame);
    int mode = 1;
    model->glSelectPoint3D(mode, dense, with_cameras, with_points);
    return model->model_transform.picked_point;
  };
  // The tracks are excluded, so the centres within five pixels, (50, 50, 0) and (52, 54, 6), are
  // averaged to (51, 52, 3); the one at (200, 200) is too far.
  EXPECT_EQ(picked(0, 1, 1), (std::vector<double>{51, 52, 3}));
  EXPECT_TRUE(picked(0, 0, 1).empty());

  // A point near the cursor wins over the cameras, unless points are off.
  AddTrack(49, 49, 3);
  // The track at (49, 49) is 2 and 3 pixels off, so it alone is picked and the cameras are
  // ignored.
  EXPECT_EQ(picked(0, 1, 1), (std::vector<double>{49, 49, 0}));
  EXPECT_EQ(picked(0, 1, 0), (std::vector<double>{51, 52, 3}));
  // The dense view picks dense points, not tracks.
  AddPatch(53, 50);
  // The patch at (53, 50) is 2 pixels off on each axis; with dense on, tracks are not looked at.
  EXPECT_EQ(picked(1, 1, 1), (std::vector<double>{53, 50, 0}));
  EXPECT_EQ(picked(0, 1, 1), (std::vector<double>{49, 49, 0}));
}

TEST_F(PickingTest, ClickReplacesOnlyACorrespondenceWithinFivePixels) {
  AddTrack(100, 100, 3);
  auto& list = model->model_transform.correspondences;
  list.resize(2);
  list[0].source[0] = 105;  // 5 pixels off: not under the cursor, though closer in sum
  list[0].source[1] = 100;
  list[1].source[0] = 96;
  list[1].source[1] = 104;
  list[1].target[0] = 8;
  FlatFrame f;
  f.frame.cursor_window[0] = 100;
  f.frame.cursor_window[1] = 100;
  PaintFrame::Scope scope(f.frame);
  int mode = 2;
  // The picked source is the track at (100, 100). Entry 0 is exactly 5 off on x and is kept, while
  // entry 1, 4 off on each axis, gets the new source and keeps target 8.
  EXPECT_EQ(model->glSelectPoint3D(mode, 0, 0, 1), 1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].source[0], 105);
  EXPECT_EQ(list[1].source[0], 100);
  EXPECT_EQ(list[1].source[1], 100);
  EXPECT_EQ(list[1].target[0], 8);

  list.erase(list.begin() + 1);
  // Now 4.9 off, inside the bound, so this entry is replaced.
  list[0].source[0] = 104.9;
  mode = 2;
  EXPECT_EQ(model->glSelectPoint3D(mode, 0, 0, 1), 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].source[0], 100);
}

TEST_F(PickingTest, ControlPointCrossesAreAHundredthOfThePhotoAtLeastFive) {
  // h is the cross half-size, the larger side over 100 rounded down and at least 5: 1099 x 700
  // gives 10, 499 x 480 gives 5.
  struct Case {
    int width, height;
    double h;
  } cases[] = {
      {800, 600, 8}, {600, 4000, 40}, {1099, 700, 10}, {499, 480, 5}, {300, 200, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    BasicImage& photo = *ws.image_list[1];
    photo.PhotoINFO::width = c.width;
    photo.PhotoINFO::height = c.height;
    ws.current_image = 1;
    auto& points = ws.transform_data.control_points;
    points.assign(1, NViewTransformData::ControlPoint());
    points[0].image = 1;
    points[0].image_x = 200;
    points[0].image_y = 150;
    for (int inside = 1; inside >= 0; --inside) {
      FlatFrame f;
      // The cursor is half a pixel inside the cross's reach on x and then exactly at it; at
      // distance h the point is not picked.
      const double x = 200 + (inside ? c.h - 0.5 : c.h), y = 150 - 1;
      f.frame.cursor_photo[0] = x;
      f.frame.cursor_photo[1] = y;
      PaintFrame::Scope scope(f.frame);
      int mode = 1;
      ws.glSelectPoint2D(mode);
      EXPECT_EQ(ws.transform_data.picked_index, inside ? 0 : -1);
      const auto lines = f.recorder.VerticesOf(DrawSink::kLines);
      // The point's cross, its square when under the cursor, the cursor's cross.
      ASSERT_EQ(lines.size(), inside ? 4u + 8u + 4u : 4u + 4u);
      // The first four vertices are the point's horizontal stroke, then its vertical one.
      const double cross[4][2] = {{200 - c.h, 150}, {200 + c.h, 150}, {200, 150 - c.h}, {200, 150 + c.h}};
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(lines[k].x, cross[k][0]);
        EXPECT_EQ(lines[k].y, cross[k][1]);
      }
      // The cursor's own cross is drawn last, with color[1] set to 1.
      const auto& cursor = lines[lines.size() - 4];
      EXPECT_EQ(cursor.x, x - c.h);
      EXPECT_EQ(cursor.color[1], 1);
      if (inside) {
        EXPECT_EQ(lines[4].x, 200 - c.h) << "the square";
        EXPECT_EQ(lines[4].y, 150 - c.h);
      }
    }
  }
}

TEST_F(PickingTest, DenseRectangleReplacesAddsAndRemoves) {
  AddPatch(1, 1, 0);
  AddPatch(50, 50, 1);
  AddPatch(2, 3, 0);
  FlatFrame f;
  f.frame.selecting = 1;
  f.frame.viewport[2] = 10;
  f.frame.viewport[3] = 10;
  PaintFrame::Scope scope(f.frame);
  auto selected = [&] {
    std::vector<int> s;
    for (const auto& p : model->patches) s.push_back(p.selected);
    return s;
  };
  model->glSelectDensePoint3D();  // neither key: replace
  // With a 10 x 10 viewport, patches (1, 1) and (2, 3) are inside and (50, 50) is outside, so a
  // plain pass selects the two inside and clears the one outside.
  EXPECT_EQ(selected(), (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(model->selected_count, 1);
  model->patches[1].selected = 1;
  f.frame.shift_held = 1;  // SHIFT removes inside, keeps outside
  // Patch 1 is set again first, so this step shows SHIFT clears the inside ones and leaves the
  // outside one selected.
  model->glSelectDensePoint3D();
  EXPECT_EQ(selected(), (std::vector<int>{0, 1, 0}));
  f.frame.ctrl_held = 1;  // with CTRL, adds
  // CTRL with SHIFT sets the inside ones and still keeps the outside one.
  model->glSelectDensePoint3D();
  EXPECT_EQ(selected(), (std::vector<int>{1, 1, 1}));
}

}  // namespace
