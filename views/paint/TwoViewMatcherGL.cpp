// The pair views of one photo pair: putative and inlier matches in 2D and
// the two-view reconstruction in 3D.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"
#include "views/math/PairLayout.h"
#include "views/paint/PaintFrame.h"

namespace {

void Color(DrawSink& sink, float r, float g, float b) { sink.Color4f(r, g, b, 1.0f); }

// Feature rows that may be read: none while the locations are not loaded.
int LoadedFeatures(const BasicImage& photo) {
  // Clamped to both the feature count and the rows of the locations.
  return photo.locations ? std::min(photo.count, photo.locations->height) : 0;
}

// Not bounds-checked: callers check indices against LoadedFeatures.
const float* Feature(const BasicImage& photo, int index) { return (*photo.locations)[index]; }

// The colour slot of a location row: its first three bytes are R, G, B.
void FeatureColor(const BasicImage& photo, int index, unsigned char rgb[3]) {
  unsigned char bytes[sizeof(float)];
  // The row's third float holds the colour bytes. The bytes are copied out, and the first three
  // are taken in memory order.
  std::memcpy(bytes, &Feature(photo, index)[2], sizeof(float));
  std::copy(bytes, bytes + 3, rgb);
}

PairLayout LayoutOf(const BasicImage& a, const BasicImage& b, int align, int horizontal) {
  return PairLayout(a.PhotoINFO::width, a.PhotoINFO::height, b.PhotoINFO::width, b.PhotoINFO::height, align,
                    horizontal);
}

void Line(DrawSink& sink, double x0, double y0, double x1, double y1) {
  sink.Vertex2d(x0, y0);
  sink.Vertex2d(x1, y1);
}

void Cross(DrawSink& sink, double u, double v) {
  // Arms of 8 units on each side.
  Line(sink, u - 8, v, u + 8, v);
  Line(sink, u, v - 8, u, v + 8);
}

// Motion vectors of one match: each point's partner moved into its photo.
void MotionVectors(DrawSink& sink, const PairLayout& layout, const float* f1, const float* f2) {
  double x, y, lx, ly;
  layout.MapToFirst(f2[0], f2[1], x, y);
  Line(sink, f1[0], f1[1], x, y);
  layout.MapToSecond(f1[0], f1[1], x, y);
  layout.Place(x, y, x, y);
  layout.Place(f2[0], f2[1], lx, ly);
  Line(sink, lx, ly, x, y);
}

}  // namespace

// Draws photo 1 at the origin and photo 2 under the layout transform. Lines are added only when
// both photos have loaded features and there are putative matches.
void TwoViewMatcher::glPaintPutativeMatch(int style, int random, int align, int horizontal) {
  PaintFrame& frame = *PaintFrame::Current();
  DrawSink& sink = *frame.sink;
  const PairLayout layout = LayoutOf(*image1, *image2, align, horizontal);
  frame.DrawImage(*image1);
  sink.PushMatrix();
  sink.Translated(layout.offset_x, layout.offset_y, 0);
  sink.Scaled(layout.scale, layout.scale, layout.scale);
  frame.DrawImage(*image2);
  sink.PopMatrix();

  const int n1 = LoadedFeatures(*image1), n2 = LoadedFeatures(*image2);
  if (n1 == 0 || n2 == 0) return;
  // Reloads the default matches when the array is narrower than NM, or when NM is 0 while NF is
  // not.
  if (putative_matches.width < NM || (NM == 0 && NF != 0)) LoadDefaultPMatch();
  if (NM <= 0) return;
  const int n = std::min(NM, putative_matches.width);
  if (n <= 0 || putative_matches.height < 2) return;
  const int* m1 = putative_matches[0];
  const int* m2 = putative_matches[1];

  frame.PushDepthLequal();
  sink.LineWidth(2);
  sink.Begin(DrawSink::kLines);
  // Skips matches whose indices fall outside the loaded rows.
  auto usable = [&](int k) { return m1[k] >= 0 && m1[k] < n1 && m2[k] >= 0 && m2[k] < n2; };
  if (style == 0) {
    int first = 0, last = n - 1;
    if (random) {
      // Every putative match of one randomly chosen photo-1 feature.
      const int r = std::rand() % n;
      first = last = r;
      while (first > 0 && m1[first - 1] == m1[r]) --first;
      while (last + 1 < n && m1[last + 1] == m1[r]) ++last;
    }
    Color(sink, 0.1f, 0.9f, 0.1f);
    for (int k = first; k <= last; ++k) {
      if (!usable(k)) continue;
      const float* f1 = Feature(*image1, m1[k]);
      const float* f2 = Feature(*image2, m2[k]);
      double x, y;
      // Photo-2 coordinates are placed into the shared two-photo frame.
      layout.Place(f2[0], f2[1], x, y);
      Line(sink, f1[0], f1[1], x, y);
    }
  } else {
    Color(sink, 0, 1, 0);
    for (int k = 0; k < n; ++k) {
      if (usable(k)) MotionVectors(sink, layout, Feature(*image1, m1[k]), Feature(*image2, m2[k]));
    }
  }
  sink.End();
  frame.PopDepth();
  sink.LineWidth(1);
}

// Styles: 0 draws match lines (all, or one random match with crosses), 1 draws motion vectors, 2
// draws epipolar lines. Styles 1 and 2 then mark each inlier with crosses. These sit at the 3D
// point's reprojections where one exists, and at the features for style 2.
void TwoViewMatcher::glPaintMatch2D(int style, int random, int align, int horizontal) {
  PaintFrame& frame = *PaintFrame::Current();
  DrawSink& sink = *frame.sink;
  const PairLayout layout = LayoutOf(*image1, *image2, align, horizontal);
  sink.PushMatrix();
  sink.Translated(0, 0, 1);
  frame.DrawImage(*image1);
  sink.Translated(layout.offset_x, layout.offset_y, 0);
  sink.Scaled(layout.scale, layout.scale, 1);
  frame.DrawImage(*image2);
  sink.PopMatrix();
  // Without inliers only the photos are drawn.
  if (NF < 1) return;
  const int n1 = LoadedFeatures(*image1), n2 = LoadedFeatures(*image2);
  if (n1 == 0 || n2 == 0) return;
  // May rebuild the inlier arrays: read them only afterwards.
  const Points<double>& points = Assert3DPointData();
  const int ne = std::min(NE, points.height);
  const int nf = std::min(NF, inlier_matches.width);
  if (nf <= 0 || inlier_matches.height < 2) return;
  const int* m1 = inlier_matches[0];
  const int* m2 = inlier_matches[1];
  auto usable = [&](int k) { return m1[k] >= 0 && m1[k] < n1 && m2[k] >= 0 && m2[k] < n2; };

  frame.PushDepthLequal();
  int first = 0, last = nf - 1;
  if (style == 0 && random) first = last = std::rand() % nf;
  sink.LineWidth(2);
  sink.Begin(DrawSink::kLines);
  if (style == 1) {
    Color(sink, 0, 1, 0);
    for (int k = 0; k < nf; ++k) {
      if (usable(k)) MotionVectors(sink, layout, Feature(*image1, m1[k]), Feature(*image2, m2[k]));
    }
  } else if (style == 2) {
    Color(sink, 0, 1, 0);
    const int w1 = image1->PhotoINFO::width, h1 = image1->PhotoINFO::height;
    const int w2 = image2->PhotoINFO::width, h2 = image2->PhotoINFO::height;
    for (int k = 0; k < nf; ++k) {
      if (!usable(k)) continue;
      const float* f1 = Feature(*image1, m1[k]);
      const float* f2 = Feature(*image2, m2[k]);
      double ends[4][2];
      // In photo 1 the line F^T x2, in photo 2 the line F x1.
      double a = F[0][0] * f2[0] + F[1][0] * f2[1] + F[2][0];
      double b = F[0][1] * f2[0] + F[1][1] * f2[1] + F[2][1];
      double c = F[0][2] * f2[0] + F[1][2] * f2[1] + F[2][2];
      // Drawn only when clipping yields two ends.
      if (ClipLineToPhoto(a, b, c, w1, h1, ends) >= 2) Line(sink, ends[0][0], ends[0][1], ends[1][0], ends[1][1]);
      a = F[0][0] * f1[0] + F[0][1] * f1[1] + F[0][2];
      b = F[1][0] * f1[0] + F[1][1] * f1[1] + F[1][2];
      c = F[2][0] * f1[0] + F[2][1] * f1[1] + F[2][2];
      if (ClipLineToPhoto(a, b, c, w2, h2, ends) >= 2) {
        double x0, y0, x1, y1;
        // The photo-2 line's ends are placed into the shared frame.
        layout.Place(ends[0][0], ends[0][1], x0, y0);
        layout.Place(ends[1][0], ends[1][1], x1, y1);
        Line(sink, x0, y0, x1, y1);
      }
    }
  }
  for (int k = first; k <= last; ++k) {
    if (!usable(k)) continue;
    const float* f1 = Feature(*image1, m1[k]);
    const float* f2 = Feature(*image2, m2[k]);
    double x2, y2;
    layout.Place(f2[0], f2[1], x2, y2);
    if (style == 0) {
      Color(sink, 0, 1, 0);
      Line(sink, f1[0], f1[1], x2, y2);
    }
    if (style == 0 && !random) continue;
    double u1 = f1[0], v1 = f1[1], u2 = x2, v2 = y2;
    // The points are in camera 1's frame, under a pinhole model with the principal point at the
    // photo centre. Example: width 1001 gives cx 500.
    if (style != 2 && k < ne) {
      // The reprojections of the inlier's 3D point.
      const double* P = points[k];
      const double cx1 = (image1->PhotoINFO::width - 1) / 2.0, cy1 = (image1->PhotoINFO::height - 1) / 2.0;
      const double cx2 = (image2->PhotoINFO::width - 1) / 2.0, cy2 = (image2->PhotoINFO::height - 1) / 2.0;
      u1 = P[0] * F1 / P[2] + cx1;
      v1 = P[1] * F1 / P[2] + cy1;
      double Q[3];
      // Camera 2's frame: Q = R P + T.
      for (int r = 0; r < 3; ++r) Q[r] = R[r][0] * P[0] + R[r][1] * P[1] + R[r][2] * P[2] + T[r];
      layout.Place(Q[0] * F2 / Q[2] + cx2, Q[1] * F2 / Q[2] + cy2, u2, v2);
    }
    Color(sink, 1, 0, 0);
    Cross(sink, u1, v1);
    Color(sink, 0, 0, 1);
    Cross(sink, u2, v2);
  }
  sink.End();
  frame.PopDepth();
  sink.LineWidth(1);
}

// Draws camera 1 at the origin and camera 2 at the pose taken from R and T. Each camera's depth
// axis is stretched by the ratio of F to the photo's focal length. The inlier 3D points follow,
// scaled by scale and coloured from their features. random adds a path through one point.
void TwoViewMatcher::glPaintMatch3D(float scale, int textured, int random) {
  PaintFrame& frame = *PaintFrame::Current();
  DrawSink& sink = *frame.sink;
  const double k = frame.camera_size;
  const double f1 = image1->GetFocalLength(), f2 = image2->GetFocalLength();
  sink.PushMatrix();
  // With no positive focal length, the depth axis gets plain k.
  sink.Scaled(k, k, f1 > 0 ? k * F1 / f1 : k);
  frame.DrawCamera(*image1, textured, 1, 0);
  sink.PopMatrix();

  // Camera 2's pose: rotation R^T, centre -R^T T (scaled).
  double centre[3];
  for (int r = 0; r < 3; ++r) centre[r] = -(R[0][r] * T[0] + R[1][r] * T[1] + R[2][r] * T[2]);
  double m[16] = {0};
  for (int c = 0; c < 3; ++c) {
    // m is column-major, and column c holds row c of R, so its upper 3x3 block is R transposed.
    for (int r = 0; r < 3; ++r) m[c * 4 + r] = R[c][r];
  }
  // Only the matrix translation is scaled here; centre is reused later under Scaled(scale).
  for (int r = 0; r < 3; ++r) m[12 + r] = centre[r] * scale;
  m[15] = 1;
  sink.PushMatrix();
  sink.MultMatrixd(m);
  sink.Scaled(k, k, f2 > 0 ? k * F2 / f2 : k);
  frame.DrawCamera(*image2, textured, -1, 0);
  sink.PopMatrix();
  if (NE <= 0) return;

  const Points<double>& points = Assert3DPointData();
  const int n1 = LoadedFeatures(*image1), n2 = LoadedFeatures(*image2);
  // Clamped to NE, the point rows and the match columns.
  const int ne = std::min({NE, points.height, inlier_matches.width});
  if (ne <= 0 || inlier_matches.height < 2) return;
  const int* m1 = inlier_matches[0];
  const int* m2 = inlier_matches[1];
  // The mean of the two features' colours, white without their locations.
  auto color_of = [&](int i, unsigned char rgb[3]) {
    rgb[0] = rgb[1] = rgb[2] = 255;
    if (m1[i] < 0 || m1[i] >= n1 || m2[i] < 0 || m2[i] >= n2) return;
    unsigned char c1[3], c2[3];
    FeatureColor(*image1, m1[i], c1);
    FeatureColor(*image2, m2[i], c2);
    // The sum is taken in int, so it cannot overflow. Example: 200 and 101 give 150.
    for (int ch = 0; ch < 3; ++ch) rgb[ch] = static_cast<unsigned char>((c1[ch] + c2[ch]) >> 1);
  };
  sink.PushMatrix();
  sink.Scaled(scale, scale, scale);
  sink.PointSize(3 * frame.point_size);
  sink.Begin(DrawSink::kPoints);
  for (int i = 0; i < ne; ++i) {
    unsigned char rgb[3];
    color_of(i, rgb);
    sink.Color3ub(rgb[0], rgb[1], rgb[2]);
    sink.Vertex3d(points[i][0], points[i][1], points[i][2]);
  }
  sink.End();
  sink.PointSize(1);
  // A path from camera 1's centre through one random point to camera 2's centre.
  if (random) {
    const int i = std::rand() % ne;
    unsigned char rgb[3];
    color_of(i, rgb);
    sink.Color3ub(rgb[0], rgb[1], rgb[2]);
    sink.Begin(DrawSink::kLineStrip);
    sink.Vertex3d(0, 0, 0);
    sink.Vertex3d(points[i][0], points[i][1], points[i][2]);
    sink.Vertex3d(centre[0], centre[1], centre[2]);
    sink.End();
  }
  sink.PopMatrix();
}
