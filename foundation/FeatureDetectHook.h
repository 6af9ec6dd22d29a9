#ifndef KORV_FOUNDATION_FEATUREDETECTHOOK_H_
#define KORV_FOUNDATION_FEATUREDETECTHOOK_H_

#include "foundation/Points.h"

class FeatureData;

// The detection entries the photo record calls, set by the feature-detection
// code at start-up. Null means no detector is linked: the photo record then
// reports that it cannot compute features. Both may be called from any
// thread; the detection code serialises what it must.
struct FeatureDetectHook {
  // Detects SIFT features of the grey image into features; photo_path (the
  // photo file, may be null) names where the feature file goes. 1 when
  // features were made.
  static int (*ExtractSIFT)(Points<unsigned char>& grey, FeatureData& features, const char* photo_path);
  // Descriptors of `count` 4-wide rectangles held in regions. 1 on success.
  static int (*DescribeRECT)(Points<unsigned char>& grey, FeatureData& regions, int count);

  // Whether the last failed detection failed because the user break ended
  // the outside program; then kStoppedLine says so on the photo's line.
  static bool Stopped();
  static const char* const kStoppedLine;
};

#endif  // KORV_FOUNDATION_FEATUREDETECTHOOK_H_
