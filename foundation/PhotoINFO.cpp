/*
 * Derives a photo's focal length in pixels from its size and maps pixel coordinates to camera
 * coordinates and back. SetPhotoSize must come first, since both the focal judgement and the
 * principal point at the image centre read width and height.
 */
#include "foundation/PhotoINFO.h"

#include <cstdlib>

void PhotoINFO::SetPhotoSize(int new_width, int new_height) {
  width = new_width;
  height = new_height;
  UpdateFocalLengthEXIF();
  color[0] = (unsigned char)(rand() % 180 + 56);
  color[1] = (unsigned char)(rand() % 180 + 56);
  color[2] = (unsigned char)(rand() % 180 + 56);
  color[3] = 0;
}

void PhotoINFO::UpdateFocalLengthEXIF() {
  // With ratio 1.2 and a 4000×3000 photo, a guess becomes 4800; a stored 3000 lies within
  // 2400..24000 and is trusted, while 2000 is implausible. Implausible values are judged again on
  // every call.
  const int larger = width > height ? width : height;
  const float ratio = focal_ratio ? *focal_ratio : 1.2f;
  if (larger == 0) {
    focal_state = FOCAL_GUESSED;
    focal_length = 1500;
  } else if (focal_state != FOCAL_GUESSED && focal_length != 0) {
    const float m = (float)larger;
    focal_state = (focal_length < ratio * 0.5f * m || focal_length > 6 * m) ? FOCAL_IMPLAUSIBLE : FOCAL_TRUSTED;
  } else {
    focal_state = FOCAL_GUESSED;
    focal_length = larger * ratio;
  }
}

void PhotoINFO::NormalizePoints(const Points<float>& image_points, Points<double>& out, double focal) const {
  const double cx = width * 0.5, cy = height * 0.5;
  for (int i = 0; i < image_points.height; ++i) {
    out[i][0] = (image_points[i][0] - cx) / focal;
    out[i][1] = (image_points[i][1] - cy) / focal;
    if (out.width == 3) out[i][2] = 1;
  }
}

void PhotoINFO::GetNormalizationMatrix(double K[3][3], double focal) const {
  // Matrix form of NormalizePoints; GetUnNormalizationMatrix below is its inverse.
  const double inv = 1.0 / focal;
  K[0][0] = inv;
  K[0][1] = 0;
  K[0][2] = -width * 0.5 * inv;
  K[1][0] = 0;
  K[1][1] = inv;
  K[1][2] = -height * 0.5 * inv;
  K[2][0] = 0;
  K[2][1] = 0;
  K[2][2] = 1;
}

void PhotoINFO::GetUnNormalizationMatrix(double K[3][3], double focal) const {
  K[0][0] = focal;
  K[0][1] = 0;
  K[0][2] = width * 0.5;
  K[1][0] = 0;
  K[1][1] = focal;
  K[1][2] = height * 0.5;
  K[2][0] = 0;
  K[2][1] = 0;
  K[2][2] = 1;
}
