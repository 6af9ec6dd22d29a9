/*
 * Checks the model painters by sending every draw call of a PaintFrame to a DrawRecorder and, in
 * most tests, swapping camera glyph drawing for a stub that only records its arguments. The
 * fixture makes nine null photos and fills model 0 with cameras 3, 5 and 8 and four tracks whose x
 * coordinate is their id, with the centre at the origin, so a recorded vertex identifies its
 * track. Each test sets visual parameters on the matcher and paints inside a PaintFrame::Scope. It
 * then compares the recorded glyphs, vertices, translations and scales with values worked out by
 * hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "views/math/PhotoINFOCamera.h"
#include "views/math/PhotoPainter.h"
#include "views/paint/PaintFrame.h"

namespace {

using Model = NViewMatcher::ModelNV;

// One call to draw_camera: the photo index and the three flags it was given, plus the arguments of
// the latest Scale recorded before it, so a test can read the glyph's size.
struct Glyph {
  int image, textured, highlight, selecting;
  std::vector<double> scale;  // the last Scale before the glyph
};

// A frame around a recorder whose camera glyph only records its call.
struct RecordingFrame {
  DrawRecorder recorder;
  PaintFrame frame;
  std::vector<Glyph> glyphs;
  // The sink sends every draw call to the recorder, and draw_camera is swapped so that camera
  // glyphs add a Glyph entry and no vertices.
  RecordingFrame() {
    frame.sink = &recorder;
    frame.draw_camera = [this](BasicImage& photo, int textured, int highlight, int selecting) {
      Glyph g{photo.index, textured, highlight, selecting, {}};
      // Searches backwards for the latest Scale. If there is none, scale stays empty.
      for (auto it = recorder.calls.rbegin(); it != recorder.calls.rend(); ++it) {
        if (it->op == "Scale") {
          g.scale = it->args;
          break;
        }
      }
      glyphs.push_back(g);
    };
  }
  // Photo indices in the order their glyphs were drawn, for comparison with an expected camera
  // order.
  std::vector<int> GlyphImages() const {
    std::vector<int> out;
    for (const Glyph& g : glyphs) out.push_back(g.image);
    return out;
  }
  // The result of find_if is dereferenced unchecked, so the caller must know this image's glyph
  // was drawn.
  const Glyph& GlyphOf(int image) const {
    return *std::find_if(glyphs.begin(), glyphs.end(), [&](const Glyph& g) { return g.image == image; });
  }
  // Drawn points as (x, y) -> red?, in model coordinates minus the centre.
  std::vector<DrawRecorder::DrawnVertex> Points() const { return recorder.VerticesOf(DrawSink::kPoints); }
};

// Nine photos; a model with cameras 3, 5 and 8 (in that order) and tracks
// whose x coordinate is their id, so that a drawn vertex names its track.
class ModelPainterTest : public ::testing::Test {
 protected:
  // Each null photo gets 20 features, which is more than the highest track id used as a feature
  // index in Fill.
  void SetUp() override {
    for (int k = 0; k < 9; ++k) {
      const int slot = ws.AddNullImage(("p" + std::to_string(k)).c_str(), 1000);
      ws.image_list[slot]->ResizeFeatureData(20, 5);
    }
    model = ws.model_list[0];
    // Track 1 is seen by photos 3 and 8, track 2 by 3, 5 and 8, track 3 by 5 and 8, and track 4 by
    // 3 and 5.
    Fill(*model, {3, 5, 8},
         {{{3, 8}}, {{3, 5, 8}}, {{5, 8}}, {{3, 5}}});
  }

  // Tracks 1..n over the given cameras; track t at (t, 0, 0) with colour
  // (10 t, 0, 0).
  void Fill(Model& m, const std::vector<int>& cameras, const std::vector<std::vector<int>>& tracks) {
    // Track slots are sized one past the track count, since the ids handed out start at 1.
    m.ResetModelNV();
    m.ReallocateModelNV(ws.image_count(), static_cast<int>(tracks.size()) + 1);
    for (int image : cameras) {
      m.AddFrameToModelNV(image, 0);
      PMatrix& camera = m.camera_matrices[image];
      camera.prior_focal = camera.focal = 1000;
      std::fill(camera.gl_matrix, camera.gl_matrix + 16, 0.0);
      // Puts ones on the diagonal (indices 0, 5, 10, 15) to give an identity 4x4 pose. Both focal
      // values are 1000, so glyphs stay unstretched unless a test changes focal.
      for (int k = 0; k < 4; ++k) camera.gl_matrix[5 * k] = 1;
    }
    for (const auto& views : tracks) {
      const int t = m.AllocateTrackId();
      NViewMatcher::NVTrack& track = m.track_list[t];
      track = NViewMatcher::NVTrack();
      // state holds the number of views, which the show_3plus_points filter reads.
      track.state = static_cast<int>(views.size());
      track.position[0] = t;
      // Only the red channel encodes the id, for example 30 for track 3, so a test can tell an
      // unhighlighted point by its colour.
      track.color[0] = static_cast<unsigned char>(10 * t);
      NViewMatcher::ObservationList& list = m.observation_lists[t];
      list.AllocateList(static_cast<int>(views.size()), ws.image_count());
      list.count = 0;
      for (int image : views) list.observations[list.count++] = {image, t, 0.f, 0.f};
    }
    // With the centre at 0, a drawn x equals the track's x, which is its id. The box runs from 0
    // to 10 in x, -1 to 1 in y and -2 to 2 in z.
    m.point_centre[0] = m.point_centre[1] = m.point_centre[2] = 0;
    m.scene_extent = 10;
    m.camera_scale = 10;
    const double box[6] = {0, 10, -1, 1, -2, 2};
    std::copy(box, box + 6, m.scene_box);
    std::copy(box, box + 6, m.point_box);
  }

  // Track id -> drawn red.
  std::map<int, bool> DrawnTracks(const RecordingFrame& f) const {
    // Keys by the truncated x, which is the track id. The value is true only for pure red (1, 0,
    // 0).
    std::map<int, bool> out;
    for (const auto& v : f.Points()) {
      out[static_cast<int>(v.x)] = v.color[0] == 1 && v.color[1] == 0 && v.color[2] == 0;
    }
    return out;
  }

  void Paint(RecordingFrame& f) {
    PaintFrame::Scope scope(f.frame);
    ws.glPaintPoint3DNV();
  }

  NViewMatcher ws;
  Model* model = nullptr;
};

TEST_F(ModelPainterTest, PointStylesChooseCamerasAndPoints) {
  ws.visual_param.single_model = 1;
  ws.visual_param.show_3plus_points = 0;
  ws.visual_param.hilight_mode = 1;
  struct Case {
    int style, current;
    std::vector<int> cameras;
    std::map<int, bool> tracks;  // drawn, and drawn red
  } cases[] = {
      {0, 8, {3, 5, 8}, {{1, true}, {2, true}, {3, true}, {4, false}}},
      {1, 8, {8}, {{1, true}, {2, true}, {3, true}, {4, false}}},
      {2, 8, {3, 5, 8}, {{1, true}, {2, true}, {3, true}}},
      {3, 8, {8}, {{1, true}, {2, true}, {3, true}}},
      // Replay up to camera 5 (position 1): later cameras vanish, other
      // points need two of the first two cameras.
      {4, 5, {3, 5}, {{2, true}, {3, true}, {4, true}}},
  };
  // A fresh RecordingFrame for each case keeps earlier calls out of the comparison.
  for (const Case& c : cases) {
    ws.visual_param.point_style = c.style;
    ws.current_image = c.current;
    RecordingFrame f;
    Paint(f);
    EXPECT_EQ(f.GlyphImages(), c.cameras) << "style " << c.style;
    EXPECT_EQ(DrawnTracks(f), c.tracks) << "style " << c.style;
    // In highlight mode 1 only the current photo's glyph gets highlight 1.
    for (const Glyph& g : f.glyphs) EXPECT_EQ(g.highlight, g.image == c.current ? 1 : 0);
    if (c.style == 4) {
      // In the replay, camera 3 is drawn at a hundredth of the scale of camera 5, which is the
      // current camera.
      EXPECT_NEAR(f.GlyphOf(3).scale[0] / f.GlyphOf(5).scale[0], 0.01, 1e-6);
    }
  }
}

// Mode 2 highlights the pair 3 and 8. Tracks 1 and 2 are seen by both, while track 3 (5, 8) and
// track 4 (3, 5) are not.
TEST_F(ModelPainterTest, PairHighlightMarksPointsSeenByBothPhotos) {
  ws.visual_param.single_model = 1;
  ws.visual_param.show_3plus_points = 0;
  ws.visual_param.hilight_mode = 2;
  ws.current_pair_first = 3;
  ws.current_pair_second = 8;
  ws.current_image = 8;
  RecordingFrame f;
  Paint(f);
  EXPECT_EQ(DrawnTracks(f), (std::map<int, bool>{{1, true}, {2, true}, {3, false}, {4, false}}));
  EXPECT_EQ(f.GlyphOf(3).highlight, 1);
  EXPECT_EQ(f.GlyphOf(8).highlight, 1);
  EXPECT_EQ(f.GlyphOf(5).highlight, 0);
  // Track colours pass through.
  for (const auto& v : f.Points()) {
    if (v.x == 3) {
      EXPECT_FLOAT_EQ(v.color[0], 30 / 255.0f);
    }
  }
}

// Photos without textures, for the real camera glyph.
class NoTextures : public PhotoTextureSource {
 public:
  // Returning 0 for both means PaintCamera draws every frame without a texture.
  unsigned AssertTexture(BasicImage&) override { return 0; }
  int AssertThumbnail(BasicImage&, int) override { return 0; }
};

TEST_F(ModelPainterTest, PairHighlightDrawsBothCamerasRedAndWide) {
  ws.visual_param.single_model = 1;
  ws.visual_param.hilight_mode = 2;
  ws.current_pair_first = 3;
  ws.current_pair_second = 8;
  ws.current_image = 8;
  ws.visual_param.textured_cameras = 0;
  NoTextures textures;
  RecordingFrame f;
  std::map<int, std::vector<DrawRecorder::DrawnVertex>> frames;  // per photo
  f.frame.draw_camera = [&](BasicImage& photo, int textured, int highlight, int selecting) {
    // Counts the vertices before the call, so each photo's entry holds only the vertices of its
    // own glyph.
    const size_t before = f.recorder.vertices.size();
    PaintCamera(photo, f.recorder, textures, textured, highlight, selecting);
    frames[photo.index].assign(f.recorder.vertices.begin() + before, f.recorder.vertices.end());
  };
  Paint(f);
  for (int image : {3, 5, 8}) {
    ASSERT_FALSE(frames[image].empty()) << image;
    const auto& line = frames[image].front();
    // The first vertex of a glyph shows its frame style. Pair cameras 3 and 8 expect red at width
    // 2, and camera 5 does not.
    const bool red_wide = line.color[0] == 1 && line.color[1] == 0 && line.color[2] == 0 && line.line_width == 2;
    EXPECT_EQ(red_wide, image != 5) << image;
  }
}

TEST_F(ModelPainterTest, ViewCountFilterAppliesOnlyBeyondTwoCameras) {
  ws.visual_param.single_model = 1;
  ws.visual_param.show_3plus_points = 1;
  ws.visual_param.hilight_mode = 0;
  RecordingFrame three;
  Paint(three);
  EXPECT_EQ(DrawnTracks(three).size(), 1u);  // only track 2 has three views
  // With only two cameras the three-view filter is off, so both two-view tracks are drawn.
  Fill(*model, {3, 8}, {{{3, 8}}, {{3, 8}}});
  RecordingFrame two;
  Paint(two);
  EXPECT_EQ(DrawnTracks(two).size(), 2u);
}

TEST_F(ModelPainterTest, OutOfRangeModelFallsBackToModelZero) {
  ws.visual_param.single_model = 1;
  ws.NewModelNV();
  ws.NewModelNV();
  // Three models now exist, so index 7 is out of range. Painting resets it to 0 and draws model
  // 0's cameras.
  ws.current_model = 7;
  RecordingFrame f;
  Paint(f);
  EXPECT_EQ(ws.current_model, 0);
  EXPECT_EQ(f.GlyphImages(), (std::vector<int>{3, 5, 8}));
}

TEST_F(ModelPainterTest, LongLensStretchesTheGlyphWithTheSquareRoot) {
  ws.visual_param.single_model = 1;
  model->camera_matrices[5].focal = 12000;  // f / f0 = 12
  RecordingFrame f;
  f.frame.camera_size = 0.5f;
  Paint(f);
  const Glyph& g = f.GlyphOf(5);
  EXPECT_DOUBLE_EQ(g.scale[0], 0.5 * 10);  // camera_size x camera scale
  // Camera 5's focal is 12000 against a prior of 1000, and its z scale is expected to be 6 times
  // its x scale. Camera 3 is unchanged and keeps a ratio of 1.
  EXPECT_DOUBLE_EQ(g.scale[2] / g.scale[0], 6);
  EXPECT_DOUBLE_EQ(f.GlyphOf(3).scale[2] / f.GlyphOf(3).scale[0], 1);
}

// A selection pass draws no points, but all three glyphs are still drawn, each marked as
// selecting.
TEST_F(ModelPainterTest, SelectionPassDrawsCamerasButNoPoints) {
  ws.visual_param.single_model = 1;
  ws.visual_param.show_3plus_points = 0;
  RecordingFrame f;
  f.frame.selecting = 1;
  Paint(f);
  EXPECT_TRUE(f.Points().empty());
  ASSERT_EQ(f.glyphs.size(), 3u);
  for (const Glyph& g : f.glyphs) EXPECT_EQ(g.selecting, 1);
}

// Models 1 and 2 get scale factors of 10 / 5 = 2 and 10 / 20 = 0.5 relative to model 0's extent of
// 10.
TEST_F(ModelPainterTest, ModelsSideBySideScaledToTheFirst) {
  ws.visual_param.single_model = 0;
  Model* m1 = ws.NewModelNV();
  Model* m2 = ws.NewModelNV();
  Fill(*m1, {0, 1}, {{{0, 1}}, {{0, 1}}});
  Fill(*m2, {2, 4}, {{{2, 4}}, {{2, 4}}});
  // Model 1 is half the size of model 0, model 2 twice its size.
  m1->scene_extent = 5;
  const double box1[6] = {100, 105, 7, 8, 9, 10};
  std::copy(box1, box1 + 6, m1->scene_box);
  std::copy(box1, box1 + 6, m1->point_box);
  m2->scene_extent = 20;
  const double box2[6] = {-50, -30, 0, 2, 3, 4};
  std::copy(box2, box2 + 6, m2->scene_box);
  std::copy(box2, box2 + 6, m2->point_box);
  // Centres: each model is drawn about its own.
  const double c0[3] = {4, 0, 0}, c1[3] = {102, 7.5, 9.5}, c2[3] = {-40, 1, 3.5};
  std::copy(c0, c0 + 3, model->point_centre);
  std::copy(c1, c1 + 3, m1->point_centre);
  std::copy(c2, c2 + 3, m2->point_centre);
  ws.current_model = 1;
  RecordingFrame f;
  Paint(f);
  std::vector<std::vector<double>> moves, scales;
  for (const DrawCall& call : f.recorder.calls) {
    if (call.op == "Translate") moves.push_back(call.args);
    if (call.op == "Scale") scales.push_back(call.args);
  }
  // Model 0's box ends at x = 10. Model 1 (f = 2) goes (1 * 10 - 2 * 100) *
  // 1.2 along x, its minima onto model 0's; model 2 (f = 0.5) a further
  // (2 * 105 - 0.5 * -50) * 1.2. Each is placed once, its centre scaled by
  // f less model 0's.
  const double x1 = (10 - 200) * 1.2, x2 = x1 + (2 * 105 + 25) * 1.2;
  // Worked out, x1 = -228 and x2 = -228 + 235 * 1.2 = 54. The y and z moves are 0 and -1 for model
  // 1, and -0.5 and -1.75 for model 2. Model 0 gets no Translate of its own, so only two are
  // recorded.
  const std::vector<std::vector<double>> expected = {
      {x1 + 2 * 102 - 4, -1 - 2 * 7 + 2 * 7.5, -2 - 2 * 9 + 2 * 9.5},
      {x2 + 0.5 * -40 - 4, -1 + 0.5 * 1, -2 - 1.5 + 0.5 * 3.5}};
  ASSERT_EQ(moves.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(moves[k][a], expected[k][a], 1e-9) << k << " " << a;
  }
  // The first Scale is model 0's own factor, 10 / 10.
  EXPECT_EQ(scales[0], (std::vector<double>{1, 1, 1}));  // 10 / s0
  // Model 1's factor of 2 appears among the later scales.
  EXPECT_NE(std::find(scales.begin(), scales.end(), std::vector<double>{2, 2, 2}), scales.end());
  // Box style 1 (a red line strip) around the current model only.
  const auto strip = f.recorder.VerticesOf(DrawSink::kLineStrip);
  // Ten strip vertices belong to the current model's box only. Each x is model 1's box edge, 100
  // or 105, less its centre x of 102.
  EXPECT_EQ(strip.size(), 10u);
  for (const auto& v : strip) {
    EXPECT_TRUE(v.x == 100 - 102 || v.x == 105 - 102) << v.x;
    EXPECT_EQ(v.color[0], 1);
  }
}

TEST_F(ModelPainterTest, BoundingBoxStyles) {
  struct Case {
    int style;
    size_t quads, strip, lines;
    float strip_green;
  } cases[] = {{0, 0, 0, 0, 0}, {1, 0, 10, 8, 0}, {2, 0, 10, 8, 1}, {3, 4, 0, 10, 0}};
  // Style 0 draws nothing. Styles 1 and 2 draw a 10-vertex strip and 8 line vertices, with the
  // strip's green set only in style 2. Style 3 draws 4 quad vertices and 10 line vertices.
  for (const Case& c : cases) {
    RecordingFrame f;
    PaintFrame::Scope scope(f.frame);
    model->glPaintBoundingBox(c.style);
    EXPECT_EQ(f.recorder.VerticesOf(DrawSink::kQuads).size(), c.quads) << c.style;
    EXPECT_EQ(f.recorder.VerticesOf(DrawSink::kLineStrip).size(), c.strip) << c.style;
    EXPECT_EQ(f.recorder.VerticesOf(DrawSink::kLines).size(), c.lines) << c.style;
    for (const auto& v : f.recorder.VerticesOf(DrawSink::kLineStrip)) EXPECT_EQ(v.color[1], c.strip_green);
    if (c.style == 3) {
      // The face y = y1 in grey, its edges red, green and blue, width 2.
      for (const auto& v : f.recorder.VerticesOf(DrawSink::kQuads)) EXPECT_EQ(v.y, 1);
      // In style 3 the line vertices expected to carry red, green and blue are at 0, 4 and 6.
      const auto lines = f.recorder.VerticesOf(DrawSink::kLines);
      EXPECT_EQ(lines[0].color[0], 1);
      EXPECT_EQ(lines[4].color[1], 1);
      EXPECT_EQ(lines[6].color[2], 1);
      EXPECT_EQ(lines[0].line_width, 2);
    }
  }
}

// The viewport rectangle covers x from 0 to 10 and y from -5 to 5, and the projection is the
// identity, so window coordinates equal model coordinates.
TEST_F(ModelPainterTest, RectangleSelectsCamerasByPointCountAscending) {
  Fill(*model, {3, 5, 8}, {{{3, 8}}, {{3, 5, 8}}, {{5, 8}}, {{3, 5}}, {{3, 8}}});
  // Track 3 moves to y = 100, so inside the rectangle photo 3 sees tracks 1, 2, 4 and 5, photo 8
  // sees 1, 2 and 5, and photo 5 sees 2 and 4.
  model->track_list[3].position[1] = 100;  // track 3 falls outside
  RecordingFrame f;
  f.frame.selecting = 1;
  f.frame.viewport[0] = 0;
  f.frame.viewport[1] = -5;
  f.frame.viewport[2] = 10;
  f.frame.viewport[3] = 10;
  f.frame.project = [](const double X[3], double w[3]) {
    std::copy(X, X + 3, w);
    return true;
  };
  PaintFrame::Scope scope(f.frame);
  model->glFindCameraSeeingMostPoints(0);
  // Seen inside: 3 by four tracks, 8 by three, 5 by two; threshold 4 / 3 = 1.
  EXPECT_EQ(model->selected_images, (std::vector<int>{5, 8, 3}));
  // selection_mask is indexed by photo: photo 3 is selected, and photo 4 is not in the model.
  EXPECT_EQ(model->selection_mask[3], 1);
  EXPECT_EQ(model->selection_mask[4], 0);
  // A rectangle over no point clears the selection.
  f.frame.viewport[0] = 500;
  // Moving the rectangle to x 500 leaves no projected point inside it.
  model->glFindCameraSeeingMostPoints(0);
  EXPECT_TRUE(model->selected_images.empty());
}

// A model in world coordinates (millions): every number the painters hand
// to the sink or to the projection is relative to the model's centre, taken
// in double, since GL keeps its matrices and vertices in single precision.
TEST_F(ModelPainterTest, WorldCoordinatesReachTheSinkRelativeToTheCentre) {
  // The fractional parts make any precision loss in a float copy of a world coordinate show up.
  const double far[3] = {500000.25, 5000000.25, 100.5};
  auto move = [&](Model& m) {
    // Starts at 1 because track slot 0 is not given a track by Fill.
    for (int t = 1; t < m.track_count; ++t)
      for (int a = 0; a < 3; ++a) m.track_list[t].position[a] += far[a];
    for (int image : m.camera_list) {
      PMatrix& camera = m.camera_matrices[image];
      // The camera centre and the translation column of gl_matrix (indices 12 to 14) both sit at
      // far plus the photo index.
      for (int a = 0; a < 3; ++a) camera.center[a] = camera.gl_matrix[12 + a] = far[a] + image;
    }
    for (int a = 0; a < 3; ++a) {
      // The centre is 2 further along x, which puts track 2 exactly at the centre, relative
      // position 0, under the cursor.
      m.point_centre[a] = far[a] + (a == 0 ? 2 : 0);
      for (double* box : {m.scene_box, m.point_box}) {
        box[2 * a] += far[a];
        box[2 * a + 1] += far[a];
      }
    }
    // One dense patch at far + 1, held as float, gives the dense passes a point to draw and pick.
    NViewMatcher::DensePatch patch{};
    for (int a = 0; a < 3; ++a) patch.position[a] = static_cast<float>(far[a] + 1);
    patch.size = 1;
    m.patches.push_back(patch);
    NViewTransformData::PointTransform pair;
    std::copy(m.track_list[2].position, m.track_list[2].position + 3, pair.source);
    std::copy(far, far + 3, pair.target);
    m.model_transform.correspondences.push_back(pair);
  };
  move(*model);
  Model* twin = ws.NewModelNV();
  Fill(*twin, {0, 1}, {{{0, 1}}, {{0, 1}}});
  move(*twin);
  ws.visual_param.show_bounding_box = 1;
  ws.visual_param.show_3plus_points = 0;
  NViewVisualParam& v = ws.visual_param;
  struct Pass {
    const char* name;
    int single_model, pick_mode, camera_pass, selecting, dense;
  } passes[] = {
      {"sparse, box and correspondence", 1, 1, 0, 0, 0}, {"cameras in a rectangle", 1, 0, 1, 1, 0},
      {"dense with cameras", 1, 1, 0, 0, 1},            {"dense points in a rectangle", 1, 0, 0, 1, 1},
      {"models side by side", 0, 0, 0, 0, 0},
  };
  for (const Pass& pass : passes) {
    v.single_model = pass.single_model;
    v.point_pick_mode = pass.pick_mode;
    v.camera_select_pass = pass.camera_pass;
    RecordingFrame f;
    f.frame.selecting = pass.selecting;
    // A viewport from -1000 to 2000 on both axes holds every relative coordinate, so the rectangle
    // passes select what exists.
    for (int k = 0; k < 4; ++k) f.frame.viewport[k] = k < 2 ? -1000 : 2000;
    std::vector<std::vector<double>> projected;
    f.frame.project = [&](const double X[3], double w[3]) {
      projected.emplace_back(X, X + 3);
      std::copy(X, X + 3, w);
      return true;
    };
    {
      PaintFrame::Scope scope(f.frame);
      if (pass.dense)
        ws.glPaintDensePoint3D(1);
      else
        ws.glPaintPoint3DNV();
    }
    size_t numbers = projected.size();
    for (const DrawCall& call : f.recorder.calls) {
      if (call.op != "Vertex" && call.op != "Translate" && call.op != "MultMatrix") continue;
      // Any world offset near 500000 that leaked into a vertex, translation or matrix would exceed
      // 100 here.
      for (double x : call.args) EXPECT_LT(std::fabs(x), 100) << pass.name << ": " << call.op;
      ++numbers;
    }
    for (const auto& X : projected)
      for (double x : X) EXPECT_LT(std::fabs(x), 100) << pass.name << ": projected";
    // Makes sure each pass checked at least one number, so an empty pass cannot succeed.
    EXPECT_GT(numbers, 0u) << pass.name;
    if (pass.pick_mode) {
      // The candidate under the cursor (0, 0): the point at the centre, in
      // world coordinates.
      const std::vector<double>& picked = model->model_transform.picked_point;
      ASSERT_EQ(picked.size(), 3u) << pass.name;
      // A sparse pick returns track 2's world x, far + 2. A dense pick returns the patch's x,
      // which was rounded through float when stored.
      EXPECT_EQ(picked[0], pass.dense ? double(float(far[0] + 1)) : far[0] + 2) << pass.name;
    }
  }
  // The rectangle passes found what lay inside.
  EXPECT_FALSE(model->selected_images.empty());
  EXPECT_EQ(model->patches[0].selected, 1);
}

// While the reallocating flag is set, no points are drawn, but the camera glyph loop still draws
// all three cameras.
TEST_F(ModelPainterTest, TrackLoopStopsOnTheReallocatingFlag) {
  ws.visual_param.single_model = 1;
  ws.visual_param.show_3plus_points = 0;
  model->model_info.reallocating = 1;
  RecordingFrame f;
  Paint(f);
  EXPECT_TRUE(f.Points().empty());
  EXPECT_EQ(f.glyphs.size(), 3u);
}

}  // namespace
