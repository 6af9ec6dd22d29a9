/*
 * Tests the match-matrix helpers. CellSize picks a power-of-two cell edge for a grid of photos.
 * Scale decides which pairs get a cell and turns their count into a colour value. Place numbers
 * the slots that take part. GpsMap turns latitude, longitude and altitude into metres around the
 * mean position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "foundation/BasicImage.h"
#include "foundation/GlobalUtil.h"
#include "matching/TwoViewMatcher.h"
#include "views/math/MatchMatrix.h"

namespace {

using match_matrix::CellSize;
using match_matrix::Scale;

TEST(MatchMatrix, CellSizeIsAPowerOfTwoThatFitsTheGrid) {
  // Each result is the largest power of two not above the smaller window side over count + 1,
  // capped at 512. A quotient of 0 also gives 512.
  EXPECT_EQ(CellSize(800, 600, 9), 32);    // 600 / 10 = 60
  EXPECT_EQ(CellSize(800, 600, 1), 256);   // 300
  EXPECT_EQ(CellSize(800, 600, 0), 512);   // 600 is above 512
  EXPECT_EQ(CellSize(2000, 1100, 1), 512);  // 550
  EXPECT_EQ(CellSize(0, 0, 3), 512);       // no window yet
  EXPECT_EQ(CellSize(100, 100, 199), 512);  // quotient 0
}

TEST(MatchMatrix, DrawnPairsAndTheirLogScale) {
  const Scale scale(20, 400);
  EXPECT_TRUE(scale.Drawn(60, 0, 0));
  // Delta is ln(nf / m) / ln(nf_max / m): ln(60 / 20) / ln(400 / 20) = ln 3 / ln 20.
  EXPECT_NEAR(scale.Delta(60), std::log(3.0) / std::log(20.0), 1e-12);
  EXPECT_NEAR(scale.Delta(60), 0.367, 1e-3);
  EXPECT_NEAR(scale.Hue(60, 0), 0.683, 1e-3);
  // Mode 1 mirrors mode 0, and mode 2 is plainly nf / nf_max.
  EXPECT_NEAR(scale.Hue(60, 1), 1 - 0.683, 1e-3);
  EXPECT_NEAR(scale.Hue(60, 2), 60.0 / 400, 1e-12);
  // 50 < 3m, NH and NH2 - 5 below m: no cell; NH2 25 is enough.
  EXPECT_FALSE(scale.Drawn(50, 0, 0));
  // 25 - 5 reaches m = 20, and NH 20 equals m. An NF of 19, below m, is refused whatever NH and
  // NH2 are.
  EXPECT_TRUE(scale.Drawn(50, 0, 25));
  EXPECT_TRUE(scale.Drawn(50, 20, 0));
  EXPECT_FALSE(scale.Drawn(19, 100, 100));
  EXPECT_FALSE(scale.Drawn(-1, 100, 100));
  // The scale is capped at 512, colour mode 2 is not.
  const Scale big(20, 2000);
  // nf_max 2000 is capped to 512, so 512 and anything above it give Delta 1. Mode 2 still divides
  // by 2000: 1000 / 2000 = 0.5.
  EXPECT_DOUBLE_EQ(big.Delta(512), 1);
  EXPECT_DOUBLE_EQ(big.Delta(1500), 1);
  EXPECT_DOUBLE_EQ(big.Hue(1000, 2), 0.5);
  EXPECT_DOUBLE_EQ(big.Hue(100, 2), 0.05);
}

TEST(MatchMatrix, DegenerateScalesGiveFiniteColours) {
  // NF_max = m: an empty range. m = 0: ln 0.
  const Scale cases[] = {Scale(20, 20), Scale(0, 100), Scale(0, 0), Scale(600, 600)};
  for (const Scale& scale : cases) {
    for (int nf : {1, 20, 60, 600}) {
      for (int mode = 0; mode < 3; ++mode) {
        const double h = scale.Hue(nf, mode);
        EXPECT_TRUE(std::isfinite(h)) << scale.m << " " << scale.nf_max << " " << nf;
        float rgb[3];
        GlobalUtil::GetJetColor(static_cast<float>(h), rgb);
        for (float c : rgb) EXPECT_TRUE(std::isfinite(c));
      }
    }
  }
  EXPECT_DOUBLE_EQ(Scale(20, 20).Delta(20), 1);
}

TEST(MatchMatrix, PlacesMatchedPhotosInSlotOrder) {
  std::vector<std::unique_ptr<BasicImage>> photos;
  for (int k = 0; k < 4; ++k) photos.emplace_back(new BasicImage());
  PointsT<TwoViewMatcher*> pairs(4);
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) pairs.at(i, j) = nullptr;
  TwoViewMatcher matched(*photos[1], *photos[3]);
  matched.NF = 30;
  TwoViewMatcher failed(*photos[0], *photos[2]);
  failed.NF = -1;
  pairs.at(1, 3) = &matched;
  pairs.at(0, 2) = &failed;
  // Mode 0 numbers, in slot order, only slots in a pair with a usable NF. The NF -1 pair counts
  // for neither slot. Mode 1 numbers every slot.
  EXPECT_EQ(match_matrix::Place(4, 0, pairs), (std::vector<int>{-1, 0, -1, 1}));
  EXPECT_EQ(match_matrix::Place(4, 1, pairs), (std::vector<int>{0, 1, 2, 3}));
  // More slots than the matrix holds.
  EXPECT_EQ(match_matrix::Place(5, 0, pairs), (std::vector<int>{-1, 0, -1, 1, -1}));
}

TEST(GpsMap, MetresAroundTheMeanWithTheQuirkySigns) {
  std::vector<std::unique_ptr<BasicImage>> owned;
  std::vector<BasicImage*> photos;
  auto add = [&](double lat, double lon, double alt) {
    owned.emplace_back(new BasicImage());
    owned.back()->latitude = lat;
    owned.back()->longitude = lon;
    owned.back()->altitude = alt;
    photos.push_back(owned.back().get());
  };
  // Southern hemisphere, east of Greenwich; one photo on the equator.
  add(-33.001, 151.0, 10);
  add(-33.003, 151.002, 20);
  add(0, 151.0, 30);
  // The photo at latitude 0 has no position, so two photos count and set the mean.
  const GpsMap map(photos);
  ASSERT_EQ(map.count, 2);
  EXPECT_LT(map.lat_factor, 0);
  EXPECT_GT(map.lon_factor, 0);
  EXPECT_FALSE(GpsMap::HasPosition(*photos[2]));
  double xyz[3];
  map.Map(*photos[0], xyz);
  // 0.001 degrees north of the mean lands 111.19 m south.
  EXPECT_NEAR(xyz[1], -111.19, 0.2);
  EXPECT_NEAR(xyz[0], -111.19, 0.2);
  EXPECT_EQ(xyz[2], 10);
  // A set with no positioned photo gives a count of 0.
  EXPECT_EQ(GpsMap(std::vector<BasicImage*>{photos[2]}).count, 0);
}

}  // namespace
