// The sparse and dense 3D views of the workspace's models. Painters run on
// the paint thread inside a PaintFrame and under the workspace data lock.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "views/paint/PaintFrame.h"

namespace {

// Draws in opaque colours, with alpha fixed at 1.
void Color(DrawSink& sink, float r, float g, float b) { sink.Color4f(r, g, b, 1.0f); }

}  // namespace

// Copies the camera's column-major GL matrix and replaces its translation (elements 12 to 14) with
// the same point mapped by ToPaintFrame, so the glyph is drawn at the camera's position in the
// paint frame.
void NViewMatcher::ModelNV::glPaintCameraGlyph(int image, int textured, int highlight, float extra_scale) {
  PaintFrame& frame = *PaintFrame::Current();
  DrawSink& sink = *frame.sink;
  const PMatrix& camera = camera_matrices[image];
  double pose[16];
  std::copy(camera.gl_matrix, camera.gl_matrix + 16, pose);
  ToPaintFrame(camera.gl_matrix + 12, pose + 12);
  sink.PushMatrix();
  sink.MultMatrixd(pose);
  // Long lenses would stretch the glyph far along the view axis: beyond a
  // ratio of 3 the stretch grows with the square root.
  double q = camera.prior_focal > 0 ? camera.focal / camera.prior_focal : 1.0;
  if (q > 3) q = std::sqrt(3 * q);
  const double k = frame.camera_size * camera_scale * extra_scale;
  sink.Scaled(k, k, q * k);
  // The frame's selecting flag is passed on, so the same glyph is drawn in the selection pass.
  frame.DrawCamera(*photo(image), textured, highlight, frame.selecting);
  sink.PopMatrix();
}

// options[0] asks for changed tracks to be marked, options[1] and options[2] are the highlighted
// images (−1 for none), and options[3] is the bounding-box style. Cameras are drawn first, then,
// outside the selection pass, the points and the box.
void NViewMatcher::ModelNV::glPaintPoint3DNV(const int* options, int textured, int min_views, int point_style) {
  PaintFrame& frame = *PaintFrame::Current();
  DrawSink& sink = *frame.sink;
  const int no_hilight = options[0];
  const int hilight = options[1];
  const int hilight2 = options[2];
  Color(sink, 1, 0, 0);
  const int selecting = frame.selecting;
  const std::vector<int> cameras = camera_list;
  // Camera indices must fall within both the image count and the camera records.
  const int slots = std::min(image_count(), static_cast<int>(camera_matrices.size()));

  std::vector<int> rank;
  int limit = -1;
  // In style 4, limit is the position of the highlighted camera in the camera list, found through
  // the reverse index. Cameras after it are skipped, and those before it are drawn at 1/100 size.
  if (point_style == 4 && hilight >= 0 && HaveFrame(hilight)) {
    GetReverseIndex(cameras, rank);
    if (hilight < static_cast<int>(rank.size())) limit = rank[hilight];
  }

  for (int k = 0; k < static_cast<int>(cameras.size()); ++k) {
    const int i = cameras[k];
    if (i < 0 || i >= slots || !IsValidPhoto(photo(i))) continue;
    // Styles 1 and 3 draw only the one or two highlighted cameras.
    if ((point_style == 1 || point_style == 3) && i != hilight && i != hilight2) continue;
    float extra = 1;
    if (point_style == 4 && limit >= 0) {
      if (k > limit) continue;
      if (k < limit) extra = 0.01f;
    }
    int highlighted;
    // When any images are selected, the selection mask decides which cameras are highlighted;
    // otherwise the highlighted images do.
    if (!selected_images.empty())
      highlighted = i < static_cast<int>(selection_mask.size()) && selection_mask[i] != 0;
    else
      highlighted = i == hilight || i == hilight2;
    // Only the low bit of textured chooses a textured glyph.
    glPaintCameraGlyph(i, textured & 1, highlighted, extra);
  }

  // Points and the box are no photo: in the selection pass they would
  // report the name of the last camera drawn.
  if (selecting) return;
  // Point size is doubled for models of up to 10000 tracks.
  const float size = (track_count <= 10000 ? 2.0f : 1.0f) * frame.point_size;
  // A nonzero minimum is raised to at least 3: 1 or 2 become 3, and 0 leaves the filter off.
  if (min_views != 0) min_views = std::max(min_views, 3);
  const double* c = point_centre;
  const bool many_cameras = camera_count() > 2;
  sink.PointSize(size);
  sink.Begin(DrawSink::kPoints);
  const int n = std::min({track_count, static_cast<int>(track_list.size()),
                          static_cast<int>(observation_lists.size())});
  // Track 0 is skipped, and n is bounded by the track count and both lists, so indexing cannot
  // pass the shorter list.
  for (int t = 1; t < n; ++t) {
    if (model_info.reallocating) break;
    const NVTrack& track = track_list[t];
    if (track.state == 0) continue;
    const double* X = track.position;
    // The changed-track colour and the minimum-views filter apply only when more than two cameras
    // exist.
    if (many_cameras) {
      if (no_hilight && track.change_tag != 0) {
        Color(sink, 1, 0.1f, 0.1f);
        sink.Vertex3d(X[0] - c[0], X[1] - c[1], X[2] - c[2]);
        continue;
      }
      // Tracks whose state is below the raised minimum are left out.
      if (min_views != 0 && min_views > track.state) continue;
    }
    // A point is red if it is visible in the first highlighted image and also in the second, when
    // one is given.
    if (hilight >= 0 && IsPointVisible(hilight, t) && (hilight2 < 0 || IsPointVisible(hilight2, t))) {
      Color(sink, 1, 0, 0);
    } else {
      if (point_style == 2 || point_style == 3) continue;
      // In style 4, non-highlighted points are kept only if visible within the ranked camera
      // range, and only when limit is above 0.
      if (point_style == 4 && limit > 0 && !IsPointVisibleInRange(rank, limit, t)) continue;
      sink.Color3ub(track.color[0], track.color[1], track.color[2]);
    }
    // All positions are taken relative to point_centre, so the scene is drawn around the origin.
    sink.Vertex3d(X[0] - c[0], X[1] - c[1], X[2] - c[2]);
  }
  sink.End();
  sink.PointSize(1);
  glPaintBoundingBox(options[3]);
}

// scene_box holds x min, x max, y min, y max, z min and z max, shifted here by point_centre like
// the points. Style 0 draws nothing, style 3 a face with coloured edges, style 2 a green wire box,
// and any other style a red one.
void NViewMatcher::ModelNV::glPaintBoundingBox(int style) {
  if (style == 0) return;
  DrawSink& sink = *PaintFrame::Current()->sink;
  const double* c = point_centre;
  const double x0 = scene_box[0] - c[0], x1 = scene_box[1] - c[0], y0 = scene_box[2] - c[1],
               y1 = scene_box[3] - c[1], z0 = scene_box[4] - c[2], z1 = scene_box[5] - c[2];
  if (style == 3) {
    // A light grey quad fills the y = y1 face.
    Color(sink, 0.95f, 0.95f, 0.95f);
    sink.Begin(DrawSink::kQuads);
    sink.Vertex3d(x0, y1, z0);
    sink.Vertex3d(x1, y1, z0);
    sink.Vertex3d(x1, y1, z1);
    sink.Vertex3d(x0, y1, z1);
    sink.End();
    sink.LineWidth(2);
    sink.Begin(DrawSink::kLines);
    // The edges are coloured by their axis: red along x, green along y and blue along z.
    Color(sink, 1, 0, 0);
    sink.Vertex3d(x0, y1, z0);
    sink.Vertex3d(x1, y1, z0);
    sink.Vertex3d(x0, y1, z1);
    sink.Vertex3d(x1, y1, z1);
    Color(sink, 0, 1, 0);
    sink.Vertex3d(x0, y0, z0);
    sink.Vertex3d(x0, y1, z0);
    Color(sink, 0, 0, 1);
    sink.Vertex3d(x0, y1, z0);
    sink.Vertex3d(x0, y1, z1);
    sink.Vertex3d(x1, y1, z0);
    sink.Vertex3d(x1, y1, z1);
    sink.End();
    return;
  }
  if (style == 2)
    Color(sink, 0, 1, 0);
  else
    Color(sink, 1, 0, 0);
  sink.Begin(DrawSink::kLineStrip);
  // The strip traces the z0 rectangle back to its start, climbs to z1 and traces that rectangle.
  // The four vertical edges below complete the box.
  const double strip[10][3] = {{x0, y0, z0}, {x1, y0, z0}, {x1, y1, z0}, {x0, y1, z0}, {x0, y0, z0},
                               {x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}, {x0, y0, z1}};
  for (const auto& v : strip) sink.Vertex3d(v[0], v[1], v[2]);
  sink.End();
  sink.Begin(DrawSink::kLines);
  const double edges[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  for (const auto& e : edges) {
    sink.Vertex3d(e[0], e[1], z0);
    sink.Vertex3d(e[0], e[1], z1);
  }
  sink.End();
}

// Draws every valid camera, textured, unhighlighted and at normal scale, with no filtering by
// style.
void NViewMatcher::ModelNV::glPaintCameraNV() {
  Color(*PaintFrame::Current()->sink, 1, 0, 0);
  const int slots = std::min(image_count(), static_cast<int>(camera_matrices.size()));
  for (int i : camera_list) {
    if (i < 0 || i >= slots || !IsValidPhoto(photo(i))) continue;
    glPaintCameraGlyph(i, 1, 0, 1);
  }
}

// Draws a grey line between the centres of each pair of listed cameras whose entry in links is
// set. The pair is looked up as links[i][j], with i the camera earlier in the list.
void NViewMatcher::ModelNV::glPaintCameraLink(Points<char>& links) {
  if (links.width <= 0) return;
  DrawSink& sink = *PaintFrame::Current()->sink;
  Color(sink, 0.5f, 0.5f, 0.5f);
  sink.LineWidth(2);
  sink.Begin(DrawSink::kLines);
  const int n = camera_count();
  const int records = static_cast<int>(camera_matrices.size());
  for (int a = 0; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      const int i = camera_list[a], j = camera_list[b];
      // Each index is checked against the link matrix (height for rows, width for columns) and
      // against the camera records.
      if (i < 0 || j < 0 || i >= links.height || j >= links.width || i >= records || j >= records) continue;
      if (!links[i][j]) continue;
      double p[3], q[3];
      ToPaintFrame(camera_matrices[i].center, p);
      ToPaintFrame(camera_matrices[j].center, q);
      sink.Vertex3d(p[0], p[1], p[2]);
      sink.Vertex3d(q[0], q[1], q[2]);
    }
  }
  sink.End();
}

// Point size follows the patch size at the current model-view scale. The points are batched, and a
// new Begin is issued only when the size changes, so runs of equal size share one batch.
void NViewMatcher::ModelNV::glPaintDensePoint3D() {
  PaintFrame& frame = *PaintFrame::Current();
  DrawSink& sink = *frame.sink;
  const double p = frame.point_size;
  const double* c = point_centre;
  const double z = frame.ModelViewScale();
  float current = 1;
  sink.PointSize(current);
  sink.Begin(DrawSink::kPoints);
  for (const DensePatch& patch : patches) {
    // Rounds down to half-pixel steps. For example, z × patch.size = 1 with a point size of 1
    // gives (0.5 + 1.25) × 2 = 3.5, which floors to 3, for a size of 1.5.
    const float size = static_cast<float>(std::floor((z * patch.size * 0.5 + 1.25) * 2 * p) / 2);
    if (size != current) {
      sink.End();
      current = size;
      sink.PointSize(current);
      sink.Begin(DrawSink::kPoints);
    }
    if (patch.selected)
      Color(sink, 1, 0, 0);
    else
      sink.Color3ub(patch.color[0], patch.color[1], patch.color[2]);
    sink.Vertex3d(patch.position[0] - c[0], patch.position[1] - c[1], patch.position[2] - c[2]);
  }
  sink.End();
}

// ---- Workspace views

void NViewMatcher::glPaintPoint3DNV() {
  // An out-of-range current_model is written back as 0 before the empty check, so it stays in
  // range whenever a model exists.
  if (current_model < 0 || current_model >= static_cast<int>(model_list.size())) current_model = 0;
  if (model_list.empty()) return;
  PaintFrame& frame = *PaintFrame::Current();
  DrawSink& sink = *frame.sink;
  NViewVisualParam& v = visual_param;
  int* options = sparse_paint_options;
  options[0] = v.hilight_mode == 0;
  options[1] = (v.hilight_mode == 1 || v.hilight_mode == 2) ? int(current_image) : -1;
  // In mode 2 the second highlight is the other image of the current pair. For example, with a
  // pair of (4, 9) and current image 4, this gives 9.
  options[2] = v.hilight_mode == 2 ? current_pair_first + current_pair_second - current_image : -1;
  options[4] = v.extra_hilight_image;

  if (v.single_model) {
    ModelNV* m = model_list[current_model];
    const double s = m->scene_extent;
    // Returns before any matrix push, so a zero extent never reaches the 10 / s scale.
    if (m->track_count < 2 || s == 0) return;
    options[3] = v.show_bounding_box ? 3 : 0;
    sink.PushMatrix();
    // Scales the model so that its scene extent spans 10 units.
    sink.Scaled(10 / s, 10 / s, 10 / s);
    // While points are being picked, no images are highlighted.
    if (v.point_pick_mode != 0) options[1] = options[2] = -1;
    const int with_cameras = v.point_style == 0 || v.point_style == 2;
    if (m->glSelectPoint3D(v.point_pick_mode, 0, with_cameras, 1)) v.point_picked = 1;
    // The camera-selection pass searches for the camera seeing the most points instead of
    // painting.
    if (v.camera_select_pass)
      m->glFindCameraSeeingMostPoints(v.show_3plus_points);
    else
      m->glPaintPoint3DNV(options, v.textured_cameras, v.show_3plus_points, v.point_style);
    sink.PopMatrix();
    return;
  }

  // Every model side by side along x, each scaled to model 0's size.
  ModelNV* m0 = model_list[0];
  const double s0 = m0->scene_extent;
  // Written as !(s0 > 0) so that a NaN extent is rejected too.
  if (!(s0 > 0)) return;
  sink.PushMatrix();
  sink.Scaled(10 / s0, 10 / s0, 10 / s0);
  // Only the current model gets box style 1; the others get none.
  options[3] = current_model == 0 ? 1 : 0;
  m0->glPaintPoint3DNV(options, v.textured_cameras, v.show_3plus_points, v.point_style);
  // Model i's point X lands at place + f X - c0: each model past the
  // previous one's box along x, its minima on model 0's. The sum of world
  // coordinates is taken here in double; GL gets one move per model.
  const double* c0 = m0->point_centre;
  double g = 1, shift = 0;
  const ModelNV* previous = m0;
  for (int i = 1; i < static_cast<int>(model_list.size()); ++i) {
    ModelNV* m = model_list[i];
    // An empty model has no size to scale by; it takes no room.
    if (!(m->scene_extent > 0)) continue;
    const double f = s0 / m->scene_extent;
    // g × previous max x is the previous model's right edge at its own scale, and f × this model's
    // min x is where this model starts. The 1.2 factor widens each step. Example: with s0 = 10 and
    // an extent of 5, f = 2; after model 0 with max x 4 and this model's min x of −1, shift grows
    // by (4 + 2) × 1.2 = 7.2.
    shift += (g * previous->scene_box[1] - f * m->scene_box[0]) * 1.2;
    // The y and z values line this model's scaled point-box minima up with model 0's.
    const double place[3] = {shift, m0->point_box[2] - f * m->point_box[2], m0->point_box[4] - f * m->point_box[4]};
    const double* c = m->point_centre;
    sink.PushMatrix();
    // The model's painter subtracts its own centre c. This translation plus the f scale turns that
    // into place + f X − c0.
    sink.Translated(place[0] + f * c[0] - c0[0], place[1] + f * c[1] - c0[1], place[2] + f * c[2] - c0[2]);
    sink.Scaled(f, f, f);
    options[3] = current_model == i ? 1 : 0;
    m->glPaintPoint3DNV(options, v.textured_cameras, v.show_3plus_points, v.point_style);
    sink.PopMatrix();
    // Keeps this model's scale, so the next step measures its right edge correctly.
    g = f;
    previous = m;
  }
  sink.PopMatrix();
}

void NViewMatcher::glPaintDensePoint3D(int show_cameras) {
  if (model_list.empty()) return;
  // Unlike the sparse view, an out-of-range current_model is not written back here.
  const int index = (current_model < 0 || current_model >= static_cast<int>(model_list.size())) ? 0 : int(current_model);
  ModelNV* m = model_list[index];
  const double s = m->scene_extent;
  if (m->track_count < 2 || m->patches.empty() || s == 0) return;
  PaintFrame& frame = *PaintFrame::Current();
  DrawSink& sink = *frame.sink;
  NViewVisualParam& v = visual_param;
  sink.PushMatrix();
  sink.Scaled(10 / s, 10 / s, 10 / s);
  // The selection pass only runs the dense point selection. Cameras, the box and the points are
  // drawn only outside it.
  if (frame.selecting) {
    m->glSelectDensePoint3D();
  } else {
    if (m->glSelectPoint3D(v.point_pick_mode, 1, show_cameras, 1)) v.point_picked = 1;
    if (show_cameras) m->glPaintCameraNV();
    if (v.show_bounding_box) m->glPaintBoundingBox(3);
    m->glPaintDensePoint3D();
  }
  sink.PopMatrix();
}

void NViewMatcher::glPaintCurrentImage(int show_features) {
  if (current_image < 0 || current_image >= image_count() || !image_list[current_image]) return;
  PaintFrame& frame = *PaintFrame::Current();
  DrawSink& sink = *frame.sink;
  BasicImage& photo = *image_list[current_image];
  sink.PushMatrix();
  // The image and the features are each drawn inside their own push/pop, so neither leaves its
  // transforms to the other or to the picking step.
  frame.DrawImage(photo);
  sink.PopMatrix();
  if (show_features) {
    sink.PushMatrix();
    frame.DrawFeatures(photo);
    sink.PopMatrix();
  }
  // 2D picking runs after drawing on every call, and a successful pick is recorded in
  // point_picked.
  if (glSelectPoint2D(visual_param.point_pick_mode)) visual_param.point_picked = 1;
}
