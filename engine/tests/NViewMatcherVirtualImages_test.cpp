/*
 * Checks that FindVirtualProjections predicts where model tracks fall in a third photo by crossing
 * epipolar lines from two cameras. Synthetic points are projected exactly into three
 * identity-rotation cameras. The model holds the two observing cameras, and each camera is paired
 * with the third photo through a matcher carrying the exact fundamental matrix. The test runs
 * twice, so the predicted photo sits once after and once before both cameras in slot order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"

namespace {

const double kFocal = 1000, kCx = 400, kCy = 300;

// Pinhole camera with identity rotation at centre c, pixel coordinates.
void Project(const double c[3], const double X[3], float uv[2]) {
  // Coordinates are taken relative to the centre, so z must be nonzero; every test point has depth
  // 8 to 9.5 and every camera depth 0 or 0.5.
  const double x = X[0] - c[0], y = X[1] - c[1], z = X[2] - c[2];
  uv[0] = static_cast<float>(kFocal * x / z + kCx);
  uv[1] = static_cast<float>(kFocal * y / z + kCy);
}

// F with x2^T F x1 = 0 for cameras of identity rotation at c1 and c2:
// E = [t]x with t = c1 - c2, F = K^-T E K^-1.
void Fundamental(const double c1[3], const double c2[3], float F[3][3]) {
  const double t[3] = {c1[0] - c2[0], c1[1] - c2[1], c1[2] - c2[2]};
  const double E[3][3] = {{0, -t[2], t[1]}, {t[2], 0, -t[0]}, {-t[1], t[0], 0}};
  // Inverse of K = [[f, 0, cx], [0, f, cy], [0, 0, 1]].
  const double Ki[3][3] = {{1 / kFocal, 0, -kCx / kFocal}, {0, 1 / kFocal, -kCy / kFocal}, {0, 0, 1}};
  double EK[3][3] = {};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) EK[r][c] += E[r][k] * Ki[k][c];
  // Reading Ki by column gives Ki^T times EK, so F = Ki^T E Ki without a transposed copy.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += Ki[k][r] * EK[k][c];
      F[r][c] = static_cast<float>(v);
    }
}

TEST(VirtualImages, EpipolarLinesOfTwoCamerasMeetAtThePointsInTheThirdPhoto) {
  const double centres[3][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1.5, 0.5}};
  // (a, b, v) slots of the two cameras and the predicted photo.
  const int layouts[2][3] = {{2, 3, 4}, {3, 4, 2}};
  for (const auto& layout : layouts) {
    NViewMatcher ws;
    // Five camera-only photos, so slots 2 to 4 can hold the scene in either layout.
    for (int k = 0; k < 5; ++k) ws.AddNullImage(("v" + std::to_string(k)).c_str(), kFocal);
    const int slot[3] = {layout[0], layout[1], layout[2]};
    const int n = 12;
    for (int s : slot) ws.image_list[s]->ResizeFeatureData(n, 5);
    NViewMatcher::ModelNV* model = ws.model_list[0];
    model->ResetModelNV();
    // n + 2 track slots leave room beyond the n tracks allocated below.
    model->ReallocateModelNV(ws.image_count(), n + 2);
    model->AddFrameToModelNV(slot[0], 0);
    model->AddFrameToModelNV(slot[1], 0);
    for (int p = 0; p < n; ++p) {
      // Depth cycles through 8, 8.5, 9, 9.5 every four points, which the final z check relies on.
      const double X[3] = {-2 + 0.4 * p, 1 - 0.15 * p, 8 + 0.5 * (p % 4)};
      for (int c = 0; c < 3; ++c) {
        float uv[2];
        Project(centres[c], X, uv);
        (*ws.image_list[slot[c]]->locations)[p][0] = uv[0];
        (*ws.image_list[slot[c]]->locations)[p][1] = uv[1];
      }
      const int t = model->AllocateTrackId();
      model->track_list[t].state = 2;
      std::copy(X, X + 3, model->track_list[t].position);
      NViewMatcher::ObservationList& list = model->observation_lists[t];
      list.AllocateList(2, ws.image_count());
      // The last point is seen by one camera only: no prediction.
      list.observations[0] = {slot[0], p, 0, 0};
      // The last point has no observation in camera b, so only n - 1 = 11 predictions are
      // expected.
      list.observations[1] = {p == n - 1 ? slot[2] : slot[1], p, 0, 0};
      list.count = 2;
    }
    for (int c = 0; c < 2; ++c) {
      // The pair matrix is filled only at (lo, hi), so each camera-to-photo pair is stored with
      // the lower slot first.
      const int lo = std::min(slot[c], slot[2]), hi = std::max(slot[c], slot[2]);
      TwoViewMatcher* m = new TwoViewMatcher(*ws.image_list[lo], *ws.image_list[hi]);
      // F must map the lo image to the hi image, so the centre of whichever photo sits in lo comes
      // first. With layout {3, 4, 2} and c = 0, lo is slot 2, giving first = 2 (the predicted
      // photo) and second = 0.
      const int first = lo == slot[c] ? c : 2, second = lo == slot[c] ? 2 : c;
      Fundamental(centres[first], centres[second], m->F);
      ws.pair_matrix.at(lo, hi) = m;
    }

    // Both start at 4 rows, fewer than the 11 results, so the call must grow them.
    Points<double> image_points(2, 4), model_points(3, 4);
    const int k = ws.FindVirtualProjections(slot[0], slot[1], slot[2], image_points, model_points);
    ASSERT_EQ(k, n - 1) << layout[0];
    ASSERT_GE(image_points.height, k) << "grown, rows kept";
    for (int r = 0; r < k; ++r) {
      float uv[2];
      Project(centres[2], model_points[r], uv);
      // Predictions are offset by the principal point, so kCx and kCy are subtracted from the
      // expected pixel.
      EXPECT_NEAR(image_points[r][0], uv[0] - kCx, 0.05) << r;
      EXPECT_NEAR(image_points[r][1], uv[1] - kCy, 0.05) << r;
      // Rows come out in track order, so row r carries the depth of point r.
      EXPECT_DOUBLE_EQ(model_points[r][2], 8 + 0.5 * (r % 4));
    }
    // Without the matcher from camera a to the predicted photo there is no line pair, so nothing
    // is predicted.
    ws.DeleteMatcher(slot[0], slot[2]);
    EXPECT_EQ(ws.FindVirtualProjections(slot[0], slot[1], slot[2], image_points, model_points), 0);
  }
}

}  // namespace
