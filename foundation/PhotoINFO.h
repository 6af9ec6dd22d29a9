#ifndef KORV_FOUNDATION_PHOTOINFO_H_
#define KORV_FOUNDATION_PHOTOINFO_H_

#include "foundation/Points.h"

// What the reconstruction knows of a photo besides pixels and features: its
// size, focal length in pixels with where that value came from, a display
// colour for its camera, GPS position, and links to workspace-wide settings.
// No lock: the photo record's owner guards it. No virtual operations: it is a
// plain base of the photo record, which sets the initial values.
class PhotoINFO {
 public:
  enum FocalState { FOCAL_GUESSED = 0, FOCAL_IMPLAUSIBLE = 1, FOCAL_TRUSTED = 2 };

  int width;
  int height;
  int focal_state;  // FocalState
  float focal_length;  // pixels
  unsigned char color[4];  // R, G, B, 0
  double latitude;  // degrees, negative south
  double longitude;  // degrees, negative west
  double altitude;  // metres
  // fx, cx, fy, cy of the workspace's shared calibration, or null when every
  // photo has its own. Its fx overrides focal_length.
  float* shared_calibration;
  // The workspace's default focal ratio; null means 1.2.
  float* focal_ratio;

  // Stores the size, judges or guesses the focal length, draws a new colour.
  void SetPhotoSize(int width, int height);
  // A trusted or implausible value is judged against the photo size; a
  // guessed one is replaced by the larger side times the focal ratio.
  void UpdateFocalLengthEXIF();

  // The focal length in effect: the shared calibration's when there is one.
  float GetFocalLength() const { return shared_calibration ? shared_calibration[0] : focal_length; }

  // Image points (x, y in the first two columns) to camera coordinates with
  // the principal point at the image centre; a third output column gets 1.
  // out must have at least as many rows as image_points.
  void NormalizePoints(const Points<float>& image_points, Points<double>& out, double focal) const;
  void GetNormalizationMatrix(double K[3][3], double focal) const;
  void GetUnNormalizationMatrix(double K[3][3], double focal) const;
};

#endif  // KORV_FOUNDATION_PHOTOINFO_H_
