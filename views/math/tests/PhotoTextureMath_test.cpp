/*
 * Tests the pure sizing rules behind photo textures. TexRoundUp rounds to powers of two, and
 * PlanTexture halves a photo until its stored texture fits a cap while keeping the rounded size
 * for texture coordinates. The zoom thresholds choose between thumbnail and direct pixel drawing,
 * and LetterBox and CentreSquare give the geometry that places thumbnails in cells.
 */
#include "views/math/PhotoTextureMath.h"

#include <gtest/gtest.h>

TEST(PhotoTextureMath, RoundUpToPowersOfTwo) {
  // Zero and negative sizes still give 1.
  const int cases[][2] = {{-5, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 4}, {1024, 1024}, {1025, 2048}, {5000, 8192}};
  for (const auto& c : cases) EXPECT_EQ(TexRoundUp(c[0]), c[1]) << c[0];
}

// In the first case, 5000 x 3000 rounds to 8192 x 4096, and halving twice (scale 4) gets under
// 4096: 2048 x 1024 storage, with 5000/4 x 3000/4 = 1250 x 750 uploaded. For 1001 under 512 the
// scale is 2, the upload is 1001/2 = 500, and the source covers 500 x 2 = 1000 pixels.
TEST(PhotoTextureMath, LargePhotosAreHalvedUntilTheyFitTheCap) {
  struct Case {
    int width, height, limit;
    int storage_w, storage_h, scale, upload_w, upload_h, source_w, source_h;
  } cases[] = {
      {5000, 3000, 4096, 2048, 1024, 4, 1250, 750, 5000, 3000},
      {1001, 1001, 512, 512, 512, 2, 500, 500, 1000, 1000},  // the odd row and column are cut
      {2048, 1000, 16384, 2048, 1024, 1, 2048, 1000, 2048, 1000},  // the test is width > cap
      {2049, 100, 16384, 2048, 64, 2, 1024, 50, 2048, 100},
      {640, 480, 16384, 1024, 512, 1, 640, 480, 640, 480},
  };
  for (const Case& c : cases) {
    const TexturePlan p = PlanTexture(c.width, c.height, c.limit);
    EXPECT_EQ(p.texture_width, TexRoundUp(c.width));
    EXPECT_EQ(p.texture_height, TexRoundUp(c.height));
    EXPECT_EQ(p.storage_width, c.storage_w) << c.width;
    EXPECT_EQ(p.storage_height, c.storage_h) << c.width;
    EXPECT_EQ(p.scale, c.scale) << c.width;
    EXPECT_EQ(p.upload_width, c.upload_w) << c.width;
    EXPECT_EQ(p.upload_height, c.upload_h) << c.width;
    EXPECT_EQ(p.source_width, c.source_w) << c.width;
    EXPECT_EQ(p.source_height, c.source_h) << c.width;
  }
  const TexturePlan p = PlanTexture(5000, 3000, 4096);
  EXPECT_DOUBLE_EQ(p.far_s, 5000.0 / 8192);
  EXPECT_DOUBLE_EQ(p.far_t, 3000.0 / 4096);
  // cut is false when the source covers the whole photo, and true when 1001 was trimmed to 1000.
  EXPECT_FALSE(p.cut(5000, 3000));
  EXPECT_TRUE(PlanTexture(1001, 1001, 512).cut(1001, 1001));
}

TEST(PhotoTextureMath, PanoramasKeepTheirSizesAndAtLeastOneTexelASide) {
  // Past 32768 pixels the rounded side is 65536: it must survive as it is.
  TexturePlan p = PlanTexture(33000, 200, 16384);
  // 33000 rounds to 65536, and scale 32 stores 2048 x 256/32 = 8 while uploading 33000/32 = 1031
  // by 200/32 = 6.
  EXPECT_EQ(p.texture_width, 65536);
  EXPECT_EQ(p.scale, 32);
  EXPECT_EQ(p.storage_width, 2048);
  EXPECT_EQ(p.storage_height, 8);
  EXPECT_EQ(p.upload_width, 1031);
  EXPECT_EQ(p.upload_height, 6);
  EXPECT_DOUBLE_EQ(p.far_s, 33000.0 / 65536);

  // Halved below one texel, the short side keeps one for all its pixels,
  // and its far edge lies at that texel's far edge.
  p = PlanTexture(70000, 10, 16384);
  EXPECT_EQ(p.scale, 64);
  EXPECT_EQ(p.storage_height, 1);
  EXPECT_EQ(p.upload_height, 1);
  EXPECT_EQ(p.source_height, 10);
  EXPECT_DOUBLE_EQ(p.far_t, 1.0);
  EXPECT_EQ(p.upload_width, 70000 / 64);
  p = PlanTexture(3, 40000, 2048);  // 3 rounds to 4 texels, halved to 1 with scale 32: no whole pixel
  EXPECT_EQ(p.storage_width, 1);
  EXPECT_EQ(p.upload_width, 1);
  EXPECT_EQ(p.source_width, 3);
  EXPECT_DOUBLE_EQ(p.far_s, 1.0);
}

TEST(PhotoTextureMath, WhichPixelsDrawAPhotoAtAZoom) {
  // With no size the answer is false whatever the zoom.
  EXPECT_TRUE(DrawFromThumbnail(0.1, 2000, 1500));  // below sqrt(131072 / 3e6) = 0.209
  EXPECT_FALSE(DrawFromThumbnail(0.25, 2000, 1500));
  EXPECT_FALSE(DrawFromThumbnail(0.1, 0, 0)) << "no size, nothing to choose";

  struct Case {
    bool enabled;
    int texture_side, side;
    double zoom;
    bool direct;
  } cases[] = {
      {true, 16384, 10000, 0.5, true},    {true, 16384, 10000, 0.4, false}, {false, 16384, 10000, 1, false},
      {true, 4096, 4096, 2, false},  // the rounded texture must exceed 4096 too
  };
  for (const Case& c : cases)
    EXPECT_EQ(DrawPixelsDirectly(c.enabled, c.texture_side, 64, c.side, 10, c.zoom), c.direct) << c.side << " " << c.zoom;
}

TEST(PhotoTextureMath, ThumbnailsAreLetterBoxedInCellsAndCroppedToSquares) {
  struct Case {
    int w, h, W, H;
    CellRect r;
  } cases[] = {
      {256, 192, 3000, 4000, {56, 0, 200, 192}},
      {256, 192, 4000, 3000, {0, 0, 256, 192}},
      {256, 192, 4000, 1000, {0, 64, 256, 128}},
      {256, 192, 0, 0, {0, 0, 256, 192}},
  };
  for (const Case& c : cases) {
    // A 4000 x 1000 photo fills the cell width and is 64 tall, centred from 64 to 128. A size of 0
    // x 0 fills the whole cell.
    const CellRect r = LetterBox(c.w, c.h, c.W, c.H);
    EXPECT_EQ(r.x0, c.r.x0) << c.W << "x" << c.H;
    EXPECT_EQ(r.y0, c.r.y0) << c.W << "x" << c.H;
    EXPECT_EQ(r.x1, c.r.x1) << c.W << "x" << c.H;
    EXPECT_EQ(r.y1, c.r.y1) << c.W << "x" << c.H;
  }
  // For a landscape photo d is the crop from each side: (4000 - 3000) / 2 / 4000 = 0.125. For a
  // portrait photo that amount moves to c.
  EXPECT_FLOAT_EQ(CentreSquare(4000, 3000).d, 0.125f);
  EXPECT_FLOAT_EQ(CentreSquare(4000, 3000).c, 0);
  EXPECT_FLOAT_EQ(CentreSquare(3000, 4000).d, 0);
  EXPECT_FLOAT_EQ(CentreSquare(3000, 4000).c, 0.125f);
}
