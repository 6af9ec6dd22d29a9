// Picking in the model and photo views: correspondences of a model
// transform, dense points and cameras inside a rectangle, control points on
// a photo. Paint thread, inside a PaintFrame, under the data lock.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "views/paint/PaintFrame.h"

namespace {

// Every colour set by these pickers is fully opaque.
void Color(DrawSink& sink, float r, float g, float b) { sink.Color4f(r, g, b, 1.0f); }

// Target mapped back into the model frame: R^T (target - T) / scale.
void BackMap(const NViewMatcher::ModelTransform& transform, const double target[3], double out[3]) {
  double d[3];
  for (int k = 0; k < 3; ++k) d[k] = target[k] - transform.translation[k];
  for (int k = 0; k < 3; ++k) {
    double sum = 0;
    // rotation[r][k] walks column k, so this multiplies by the transpose of the rotation.
    for (int r = 0; r < 3; ++r) sum += transform.rotation[r][k] * d[r];
    // A zero scale leaves the rotated difference undivided. Example: identity rotation,
    // translation (1,0,0), scale 2 and target (5,0,0) give (2,0,0).
    out[k] = transform.scale != 0 ? sum / transform.scale : sum;
  }
}

}  // namespace

// Averages the model points whose projections lie within 5 pixels of the cursor on both axes into
// a candidate correspondence source, then draws every correspondence. pick_mode is read and
// written: -1 first drops the last correspondence; 2 keeps the candidate and returns 1 if one was
// added; other modes draw the candidate for this frame only. Returns 0 in a selection pass without
// drawing.
int NViewMatcher::ModelNV::glSelectPoint3D(int& pick_mode, int dense, int with_cameras, int with_points) {
  PaintFrame& frame = *PaintFrame::Current();
  DrawSink& sink = *frame.sink;
  ModelTransform& transform = model_transform;
  std::vector<NViewTransformData::PointTransform>& list = transform.correspondences;
  // Cleared on each call, so it holds a point only when this frame found one.
  transform.picked_point.clear();
  if (pick_mode == -1) {
    if (!list.empty()) list.pop_back();
    pick_mode = 1;
  }
  // The undo done for mode -1 has already happened here, even in a selection pass.
  if (frame.selecting) return 0;

  const bool placing = pick_mode == 2;
  const bool geo = transform.ecef_target && transform.state == 2;
  bool added = false;
  // With an ECEF target in state 2, hovering alone never picks; only holding C does.
  if ((pick_mode >= 1 && !geo) || frame.c_held) {
    const double cx = frame.cursor_window[0], cy = frame.cursor_window[1];
    auto near_cursor = [&](const double X[3], double& dx, double& dy) {
      double local[3], w[3];
      ToPaintFrame(X, local);
      if (!frame.Project(local, w)) return false;
      dx = std::fabs(w[0] - cx);
      dy = std::fabs(w[1] - cy);
      // A point that cannot be projected never counts as near.
      return dx < 5 && dy < 5;
    };
    // A correspondence under the cursor gives up its source and keeps its
    // target for the new one.
    bool have_target = false;
    double kept_target[3] = {0, 0, 0};
    if (pick_mode == 2) {
      int best = -1;
      // Any near point has dx + dy below 10, so 100 never rejects one; the nearest by Manhattan
      // distance wins.
      double best_sum = 100;
      for (int k = 0; k < static_cast<int>(list.size()); ++k) {
        double dx, dy;
        if (near_cursor(list[k].source, dx, dy) && dx + dy < best_sum) {
          best_sum = dx + dy;
          best = k;
        }
      }
      if (best >= 0) {
        // Swapping with the back makes the removal constant-time but reorders the list: the former
        // last entry takes the removed one's index.
        std::swap(list[best], list.back());
        std::copy(list.back().target, list.back().target + 3, kept_target);
        have_target = true;
        list.pop_back();
      }
      // placing was captured earlier, so the placing branch at the end still applies.
      pick_mode = 1;
    }
    double sum[3] = {0, 0, 0};
    int found = 0;
    auto take = [&](const double X[3]) {
      double dx, dy;
      if (!near_cursor(X, dx, dy)) return;
      for (int k = 0; k < 3; ++k) sum[k] += X[k];
      ++found;
    };
    // Dense patches take precedence. Tracks are used only when dense is off or there are no
    // patches; track 0 is skipped, and only tracks with state 3 or more count.
    if (dense && !patches.empty() && with_points) {
      for (const DensePatch& patch : patches) {
        const double X[3] = {patch.position[0], patch.position[1], patch.position[2]};
        take(X);
      }
    } else if (track_count > 1 && with_points) {
      const int n = std::min(track_count, static_cast<int>(track_list.size()));
      for (int t = 1; t < n; ++t) {
        if (track_list[t].state >= 3) take(track_list[t].position);
      }
    }
    // Camera centres are tried only when no point was near.
    if (found == 0 && with_cameras) {
      for (const PMatrix& camera : camera_matrices) take(camera.center);
    }
    if (found > 0) {
      NViewTransformData::PointTransform candidate;
      for (int k = 0; k < 3; ++k) {
        // The mean of the near points. Example: (0,0,0) and (2,4,0) give the source (1,2,0).
        candidate.source[k] = sum[k] / found;
        // The target is carried over from a removed correspondence, or is zero.
        candidate.target[k] = have_target ? kept_target[k] : 0.0;
      }
      list.push_back(candidate);
      transform.picked_point.assign(candidate.source, candidate.source + 3);
      added = true;
    }
  }

  if (!list.empty()) {
    auto vertex = [&](const double X[3]) {
      double local[3];
      ToPaintFrame(X, local);
      sink.Vertex3d(local[0], local[1], local[2]);
    };
    const int n = static_cast<int>(list.size());
    // A candidate added this frame is the last entry and has no target yet, so it is left out of
    // the target drawing.
    const int settled = added ? n - 1 : n;
    if (geo) {
      sink.PointSize(3);
      sink.LineWidth(1);
      Color(sink, 0.5f, 0.5f, 0.5f);
      sink.Begin(DrawSink::kLines);
      for (int k = 0; k < settled; ++k) {
        double back[3];
        // Each settled correspondence becomes a grey segment from its source to its target mapped
        // back into the model frame.
        BackMap(transform, list[k].target, back);
        vertex(list[k].source);
        vertex(back);
      }
      sink.End();
      sink.Begin(DrawSink::kPoints);
      for (int k = 0; k < n; ++k) {
        Color(sink, 1, 0, 0);
        vertex(list[k].source);
        if (k >= settled) continue;
        double back[3];
        BackMap(transform, list[k].target, back);
        Color(sink, 0, 0, 1);
        vertex(back);
      }
      sink.End();
    } else {
      const double z = frame.ModelViewScale();
      // Dense points grow with the zoom and the scene extent. Otherwise the size is fixed:
      // point_size 1 gives 10.
      sink.PointSize(static_cast<float>(frame.point_size * (dense ? z * scene_extent / 100 : 9) + 1));
      sink.Begin(DrawSink::kPoints);
      // The last point is blue when it is this frame's candidate, or in mode 3.
      const bool last_blue = added || pick_mode == 3;
      for (int k = 0; k < n; ++k) {
        if (last_blue && k == n - 1)
          Color(sink, 0, 0, 1);
        else
          Color(sink, 1, 0, 0);
        vertex(list[k].source);
      }
      sink.End();
    }
    // Sizes are reset so that later painters start from 1.
    sink.PointSize(1);
    sink.LineWidth(1);
  }

  // One click places at most one point; the mode falls back to 1.
  if (placing) {
    pick_mode = 1;
    return added ? 1 : 0;
  }
  // Only shown: the candidate was no pick.
  if (added) list.pop_back();
  return 0;
}

// Selects the patches that project strictly inside the viewport, which is the pick rectangle in a
// selection pass. Ctrl adds to the selection. Shift without Ctrl removes. Neither replaces it.
// count counts only the patches selected by this call.
void NViewMatcher::ModelNV::glSelectDensePoint3D() {
  PaintFrame& frame = *PaintFrame::Current();
  const bool add = frame.ctrl_held != 0;
  const bool remove = !add && frame.shift_held != 0;
  int count = 0;
  for (DensePatch& patch : patches) {
    const double X[3] = {patch.position[0], patch.position[1], patch.position[2]};
    double local[3], w[3];
    ToPaintFrame(X, local);
    if (frame.Project(local, w) && frame.InViewport(w[0], w[1])) {
      if (remove) {
        patch.selected = 0;
      } else {
        patch.selected = 1;
        ++count;
      }
    } else if (!add && !remove) {
      patch.selected = 0;
    }
  }
  // This is set to 1 as a flag, not to the count, and is never cleared here.
  if (count > 0) selected_count = 1;
  GlobalTasks::GlobalPrintFormated("# of selected points: %d\r\n", count);
}

// For each photo, counts the observations of tracks whose projections fall inside the viewport. It
// then selects the cameras whose counts exceed a threshold, in ascending order of count. A nonzero
// min_views keeps only tracks with state 3 or more.
void NViewMatcher::ModelNV::glFindCameraSeeingMostPoints(int min_views) {
  PaintFrame& frame = *PaintFrame::Current();
  std::vector<int> counts(image_count(), 0);
  // Track 0 is skipped, so fewer than two tracks means none; the selection is then cleared.
  if (track_count < 2 || model_info.reallocating) {
    SetImageSelection(nullptr);
    return;
  }
  int seen = 0;
  const int n = std::min({track_count, static_cast<int>(track_list.size()),
                          static_cast<int>(observation_lists.size())});
  for (int t = 1; t < n; ++t) {
    // Checked on each track: the loop stops early and the counts gathered so far are still used.
    if (model_info.reallocating) break;
    const NVTrack& track = track_list[t];
    if (track.state == 0 || (min_views != 0 && track.state < 3)) continue;
    double local[3], w[3];
    ToPaintFrame(track.position, local);
    if (!frame.Project(local, w) || !frame.InViewport(w[0], w[1])) continue;
    const ObservationList& list = observation_lists[t];
    for (int k = 0; k < list.count; ++k) {
      const int image = list.observations[k].image;
      if (image >= 0 && image < static_cast<int>(counts.size())) ++counts[image];
    }
    ++seen;
  }
  SetImageSelection(nullptr);
  if (seen == 0) return;
  // Example: with 90 visible tracks and a parameter of 50, the threshold is 30, so a camera needs
  // 31 observations.
  const int threshold = std::min(workspace->param_new_cam_projection_min, seen / 3);
  std::vector<std::pair<int, int>> chosen;  // (count, slot)
  for (int image : camera_list) {
    if (image >= 0 && image < static_cast<int>(counts.size()) && counts[image] > threshold)
      chosen.emplace_back(counts[image], image);
  }
  // Ascending, so that the last one sees the most points.
  std::sort(chosen.begin(), chosen.end());
  std::vector<int> slots;
  for (const auto& c : chosen) slots.push_back(c.second);
  // -1 terminates the slot list passed to SetImageSelection.
  slots.push_back(-1);
  SetImageSelection(slots.data());
}

// Draws the current photo's control points as crosses: red when match_state is 1, blue otherwise.
// A square marks the point under the cursor, and a green cross marks the cursor. Mode 0 only
// draws. Mode 1 records the index under the cursor in picked_index. Mode 2 moves that point to the
// end and overwrites its image and position, or appends a new one, then returns 1. Mode -1 first
// drops the last point.
int NViewMatcher::glSelectPoint2D(int& pick_mode) {
  NViewTransformData& data = transform_data;
  std::vector<NViewTransformData::ControlPoint>& points = data.control_points;
  data.picked_index = -1;
  if (pick_mode == 0 && points.empty()) return 0;
  if (pick_mode == -1) {
    if (!points.empty()) points.pop_back();
    pick_mode = 1;
  }
  PaintFrame& frame = *PaintFrame::Current();
  DrawSink& sink = *frame.sink;
  const double x = frame.cursor_photo[0], y = frame.cursor_photo[1];
  // The cursor is stored even when there is no photo.
  data.picked_x = x;
  data.picked_y = y;
  const BasicImage* photo =
      current_image >= 0 && current_image < image_count() ? image_list[current_image] : nullptr;
  if (!photo) return 0;
  Color(sink, 1, 0, 0);
  sink.LineWidth(3);
  // Half-size of the crosses: 1% of the photo's larger side, at least 5. Example: 4000x3000 gives
  // 40.
  const int h = std::max(std::max(photo->PhotoINFO::width, photo->PhotoINFO::height) / 100, 5);
  // Called only when picking, before any point is read.
  if (pick_mode != 0) MatchControlPoints(current_model);

  int under = -1;
  sink.Begin(DrawSink::kLines);
  auto cross = [&](double px, double py) {
    sink.Vertex3d(px - h, py, -10);
    sink.Vertex3d(px + h, py, -10);
    sink.Vertex3d(px, py - h, -10);
    sink.Vertex3d(px, py + h, -10);
  };
  for (int k = 0; k < static_cast<int>(points.size()); ++k) {
    const NViewTransformData::ControlPoint& p = points[k];
    if (p.image != current_image) continue;
    if (p.match_state == 1)
      Color(sink, 1, 0, 0);
    else
      Color(sink, 0, 0, 1);
    const double px = p.image_x, py = p.image_y;
    cross(px, py);
    // The hit box has half-width h. When boxes overlap, the last point in the list wins.
    if (pick_mode != 0 && std::fabs(px - x) < h && std::fabs(py - y) < h) {
      const double square[4][4] = {{px - h, py - h, px + h, py - h},
                                   {px - h, py + h, px + h, py + h},
                                   {px - h, py - h, px - h, py + h},
                                   {px + h, py - h, px + h, py + h}};
      for (const auto& s : square) {
        sink.Vertex3d(s[0], s[1], -10);
        sink.Vertex3d(s[2], s[3], -10);
      }
      under = k;
    }
  }
  // Display-only mode ends without the cursor cross.
  if (pick_mode == 0) {
    sink.End();
    return 0;
  }
  Color(sink, 0, 1, 0);
  cross(x, y);
  sink.End();
  if (pick_mode != 2) {
    data.picked_index = under;
    return 0;
  }
  // A moved point keeps its other fields; a new one is default-constructed.
  if (under < 0)
    points.emplace_back();
  else
    std::swap(points[under], points.back());
  NViewTransformData::ControlPoint& last = points.back();
  last.image = current_image;
  last.image_x = x;
  last.image_y = y;
  pick_mode = 1;
  return 1;
}
