// SIFT on all cores. OpenCV's SIFT builds its blur stack one level after
// another on one core and keeps every level of every octave. This run builds
// the same pyramid (the same OpenCV filters on strips of rows, which read
// across the strips' edges, so every level equals the whole image's), keeps
// only the octaves it detects in (of the others only the two levels in
// progress), and finds, orients and describes keypoints by the rules of
// Lowe's SIFT in OpenCV's conventions, so that its keypoints and descriptors
// are those OpenCV's own run reports for the same octaves.
#ifndef KORV_STANDINS_BRINVEX_PARALLELSIFT_H
#define KORV_STANDINS_BRINVEX_PARALLELSIFT_H

#include <climits>
#include <vector>

#include <opencv2/core.hpp>

namespace brinvex {

struct OctaveSettings {
  int layers = 3;
  double contrast_threshold = 0.04;
  double edge_threshold = 10.0;
  double sigma = 1.6;
  int threads = 1;
  // Octaves detected in: -1 is the doubled image, 0 the image itself.
  int first_octave = -1;
  int last_octave = INT_MAX;
};

// Bytes of pyramid a run detecting from octave 0 up holds per pixel of its
// input at most (from octave -1 up it holds about what OpenCV's does).
constexpr long long kCoarseBytesPerPixel = 100;

// Keypoints of an 8-bit gray image in the settings' octaves and their
// descriptors (rows of 128 floats), as OpenCV's SIFT with the same settings
// reports them; in order of position. Throws what OpenCV throws.
void DetectOctaves(const cv::Mat& image, const OctaveSettings& settings,
                   std::vector<cv::KeyPoint>& points, cv::Mat& descriptors);

}  // namespace brinvex

#endif  // KORV_STANDINS_BRINVEX_PARALLELSIFT_H
