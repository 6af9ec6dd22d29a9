/*
 * Tests of PhotoINFO: SetPhotoSize judges or guesses the focal length and draws a display colour,
 * a shared calibration takes over the stored focal length, and point normalisation and its
 * matrices centre and scale image coordinates. Each test starts from Fresh.
 */
#include "foundation/PhotoINFO.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// A value-initialised record whose only set field is the focal length, so that every case starts
// from one state.
PhotoINFO Fresh() {
  PhotoINFO p{};
  p.focal_length = 1500;
  return p;
}

// The guessed value is the ratio times the larger side: 1.2 × 4000 = 4800 for 4000 x 3000 and for
// 3000 x 4000. A focal length is judged plausible (state 2) between half that guess and six times
// the larger side. So 2000 < 2400 gives state 1, and 24001 > 24000 gives state 1.
TEST(PhotoINFO, FocalLengthIsJudgedOrGuessed) {
  float ratio = 1.2f;
  struct Case {
    const char* name;
    int width, height;
    int state_before;
    float focal_before;
    float* ratio;
    int state;
    float focal;
  } cases[] = {
      {"no EXIF, no ratio pointer", 4000, 3000, 0, 1500, nullptr, 0, 4800},
      {"below half the ratio", 4000, 3000, 2, 2000, &ratio, 1, 2000},
      {"plausible", 4000, 3000, 2, 3000, &ratio, 2, 3000},
      {"above six times the side", 4000, 3000, 2, 24001, &ratio, 1, 24001},
      {"implausible judged again", 4000, 3000, 1, 3000, &ratio, 2, 3000},
      {"zero focal is guessed", 3000, 4000, 2, 0, nullptr, 0, 4800},
      {"size 0 x 0", 0, 0, 2, 3000, &ratio, 0, 1500},
  };
  for (const Case& c : cases) {
    PhotoINFO p = Fresh();
    p.focal_state = c.state_before;
    p.focal_length = c.focal_before;
    // In the 0 x 0 case nothing is judged: state 0 and 1500 are expected, not the 3000 that was
    // set.
    p.focal_ratio = c.ratio;
    p.SetPhotoSize(c.width, c.height);
    EXPECT_EQ(c.state, p.focal_state) << c.name;
    EXPECT_FLOAT_EQ(c.focal, p.focal_length) << c.name;
  }
  // A ratio of 0.8 on 640 x 480 gives 0.8 × 640 = 512.
  float wide = 0.8f;
  PhotoINFO p = Fresh();
  p.focal_ratio = &wide;
  p.SetPhotoSize(640, 480);
  EXPECT_FLOAT_EQ(512.0f, p.focal_length);
}

TEST(PhotoINFO, EachSizeSettingDrawsAColour) {
  // A fixed seed makes the drawn colours repeatable. Each channel must lie in 56..235, the fourth
  // byte stays 0, and more than 190 of 200 draws must differ from the one before.
  srand(3);
  PhotoINFO p = Fresh();
  int changes = 0;
  unsigned char last[3] = {0, 0, 0};
  for (int i = 0; i < 200; ++i) {
    p.SetPhotoSize(100, 100);
    for (int c = 0; c < 3; ++c) {
      EXPECT_GE(p.color[c], 56);
      EXPECT_LE(p.color[c], 235);
    }
    EXPECT_EQ(0, p.color[3]);
    changes += memcmp(last, p.color, 3) != 0;
    memcpy(last, p.color, 3);
  }
  EXPECT_GT(changes, 190);
}

TEST(PhotoINFO, SharedCalibrationOverridesTheFocalLength) {
  PhotoINFO p = Fresh();
  float calibration[4] = {900, 320, 905, 240};
  // Without a calibration the record's own 1500 is returned. Once one is pointed to, its first
  // value, 900, is returned.
  EXPECT_FLOAT_EQ(1500, p.GetFocalLength());
  p.shared_calibration = calibration;
  EXPECT_FLOAT_EQ(900, p.GetFocalLength());
}

TEST(PhotoINFO, NormalisationMapsTheCentreToTheOrigin) {
  PhotoINFO p = Fresh();
  p.SetPhotoSize(640, 480);
  Points<float> in(2, 2);
  in[0][0] = 320;
  in[0][1] = 240;
  in[1][0] = 420;
  in[1][1] = 40;
  Points<double> out3(3, 2);
  // With 640 x 480 the centre is (320, 240). At focal 100, (420, 40) maps to ((420 − 320) / 100,
  // (40 − 240) / 100) = (1, −2). The third column is the homogeneous 1.
  p.NormalizePoints(in, out3, 100.0);
  EXPECT_EQ(0.0, out3[0][0]);
  EXPECT_EQ(0.0, out3[0][1]);
  EXPECT_EQ(1.0, out3[0][2]);
  EXPECT_DOUBLE_EQ(1.0, out3[1][0]);
  EXPECT_DOUBLE_EQ(-2.0, out3[1][1]);
  // Rows of an owning matrix follow each other: a third column written into
  // a 2-column output would land in the next row.
  Points<float> one(2, 1);
  one[0][0] = 420;
  one[0][1] = 40;
  Points<double> out2(2, 2);
  out2[1][0] = 7;
  p.NormalizePoints(one, out2, 100.0);
  EXPECT_DOUBLE_EQ(1.0, out2[0][0]);
  EXPECT_EQ(7.0, out2[1][0]) << "no third column written into the next row";

  // K and U are expected to be inverses. K's translation is −centre / focal, while U's is the
  // centre itself.
  double K[3][3], U[3][3];
  p.GetNormalizationMatrix(K, 700);
  p.GetUnNormalizationMatrix(U, 700);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double sum = 0;
      for (int k = 0; k < 3; ++k) sum += K[i][k] * U[k][j];
      EXPECT_NEAR(i == j ? 1.0 : 0.0, sum, 1e-12);
    }
  EXPECT_DOUBLE_EQ(-320.0 / 700, K[0][2]);
  EXPECT_EQ(240.0, U[1][2]);
}

}  // namespace
