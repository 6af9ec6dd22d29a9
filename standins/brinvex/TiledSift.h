// SIFT detection on all cores within a memory budget. A SIFT run keeps every
// level of its pyramid, about 230 bytes per input pixel (the doubled first
// octave is most of it), so a large image is cut into tiles whose runs
// together stay within the budget: the tiles give the two finest octaves,
// whose support is small enough for a fixed margin to make seams invisible,
// and one run on the half-size image, beside them, gives the coarser
// octaves. When even that run is over the budget, the half-size image is
// tiled in turn for its finest kept octave and a quarter-size run gives the
// rest. Images below `tile_min_pixels` take one plain run. The tiles are
// OpenCV's runs, one core each; the whole runs are our own (ParallelSift.h),
// which build the same pyramid on every core and keep only what they detect
// in.
#ifndef KORV_STANDINS_BRINVEX_TILEDSIFT_H
#define KORV_STANDINS_BRINVEX_TILEDSIFT_H

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

namespace brinvex {

struct SiftSettings {
  int max_features = 0;  // 0 = all; otherwise the strongest by response
  // OpenCV's default is 0.04; 0.03 gives small photos of plain scenes
  // (640 x 480) over 1000 features. It matches the `sift` program's peak
  // threshold of 2.55 on 0..255 (0.03 / 3 layers), so both routes keep
  // finding the same keypoints.
  double contrast_threshold = 0.03;
  double edge_threshold = 10.0;
  int threads = 1;
  // Images with fewer pixels take one plain run.
  long long tile_min_pixels = 1000000;
  // Bytes the pyramids of the runs in progress may hold together; 0 = no
  // bound. A run larger than the budget still runs, alone.
  long long memory_budget = 0;
};

// Bytes of pyramid OpenCV's SIFT holds per pixel of its input (a tile's run).
constexpr long long kSiftBytesPerPixel = 240;

// Detects and describes on an 8-bit gray image; keypoints in OpenCV's
// conventions. Throws what OpenCV throws.
void DetectSift(const cv::Mat& image, const SiftSettings& settings,
                std::vector<cv::KeyPoint>& points, cv::Mat& descriptors);

// Returns the blocks kept for the pyramids of later detections to the system.
void ReleasePyramidPool();

}  // namespace brinvex

#endif  // KORV_STANDINS_BRINVEX_TILEDSIFT_H
