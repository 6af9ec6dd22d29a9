// The scene overview: the match matrix, or the photos' GPS positions while
// Tab is held.
#include <algorithm>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalUtil.h"
#include "matching/TwoViewMatcher.h"
#include "views/math/MatchMatrix.h"
#include "views/paint/PaintFrame.h"

// The features flag is inverted into all_photos.
void NViewMatcher::glPaintSceneINFO(int show_features, int tab_held) {
  if (tab_held)
    glPaintGlobalPosition();
  else
    glPaintMatchMatrix(FeatureData::gSiftVisualStyle, !show_features);
}

// Place gives each photo slot a grid index, or -1 when it is left out. Each pair fills the cells
// at (i,j) and (j,i), so the matrix is symmetric. Thumbnails line the extra row and column at
// index placed.
void NViewMatcher::glPaintMatchMatrix(int colour_mode, int all_photos) {
  PaintFrame& frame = *PaintFrame::Current();
  DrawSink& sink = *frame.sink;
  const int slots = image_count();
  const std::vector<int> position = match_matrix::Place(slots, all_photos, pair_matrix);
  const int placed = static_cast<int>(std::count_if(position.begin(), position.end(), [](int p) { return p >= 0; }));

  sink.PushMatrix();
  sink.Translated(0, 0, -10);
  const int cell = match_matrix::CellSize(frame.window_width, frame.window_height, placed);
  sink.Scaled(cell, cell, 1);
  // Half a screen pixel in cell units: the scale in force after the cell scale.
  const double z = frame.ModelViewScale();
  // Widening each cell by half a pixel makes neighbouring cells overlap, leaving no gaps.
  const double eps = z > 0 ? 0.5 / z : 0.5;
  const match_matrix::Scale scale(param_pair_inlier_num_min, getMaxIMatch());
  // Centres the placed+1 cells on the origin. Example: 4 placed photos shift by 2.5.
  const double half = (placed + 1) / 2.0;
  sink.Translated(-half, -half, 0);

  sink.Disable(DrawSink::kTexture2D);
  sink.Begin(DrawSink::kQuads);
  const int rows = std::min(slots, pair_matrix.size);
  for (int i = 0; i < rows; ++i) {
    if (position[i] < 0) continue;
    for (int j = 0; j < rows; ++j) {
      if (j == i || position[j] < 0) continue;
      // Each pair is stored once, under (smaller, larger), and is read for both orders.
      const TwoViewMatcher* pair = pair_matrix.at(std::min(i, j), std::max(i, j));
      if (!pair || !scale.Drawn(pair->NF, pair->NH, pair->NH2)) continue;
      const double depth = -scale.Delta(pair->NF);
      float rgb[3];
      GlobalUtil::GetJetColor(static_cast<float>(scale.Hue(pair->NF, colour_mode)), rgb);
      sink.Color4f(rgb[0], rgb[1], rgb[2], 1.0f);
      const double x = position[i], y = position[j];
      sink.Vertex3d(x - eps, y - eps, depth);
      sink.Vertex3d(x - eps, y + 1 + eps, depth);
      sink.Vertex3d(x + 1 + eps, y + 1 + eps, depth);
      sink.Vertex3d(x + 1 + eps, y - eps, depth);
    }
  }
  sink.End();

  for (int i = 0; i < slots; ++i) {
    if (position[i] < 0 || !image_list[i]) continue;
    const int k = position[i];
    // One thumbnail after the last column and one after the last row.
    const int at[2][2] = {{k, placed}, {placed, k}};
    for (const auto& xy : at) {
      sink.PushMatrix();
      sink.Translated(xy[0], xy[1], 0);
      frame.DrawThumbnail(*image_list[i]);
      sink.PopMatrix();
    }
  }

  sink.Color4f(0.5f, 0.5f, 0.5f, 1.0f);
  sink.Begin(DrawSink::kLineLoop);
  const double far = placed + 1 + eps;
  sink.Vertex2d(-eps, -eps);
  sink.Vertex2d(far, -eps);
  sink.Vertex2d(far, far);
  sink.Vertex2d(-eps, far);
  sink.End();
  sink.PopMatrix();
}

// Photos without a GPS position are skipped; nothing is drawn when the map holds none.
void NViewMatcher::glPaintGlobalPosition() {
  if (image_list.empty()) return;
  const GpsMap map(image_list);
  if (map.count == 0) return;
  DrawSink& sink = *PaintFrame::Current()->sink;
  sink.PointSize(3);
  sink.PushMatrix();
  sink.Begin(DrawSink::kPoints);
  for (const BasicImage* photo : image_list) {
    if (!photo || !GpsMap::HasPosition(*photo)) continue;
    double xyz[3];
    map.Map(*photo, xyz);
    sink.Vertex3d(xyz[0], xyz[1], xyz[2]);
  }
  sink.End();
  sink.PopMatrix();
}
