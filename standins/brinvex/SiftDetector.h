// CPU SIFT detector behind the Brinvex interface, on OpenCV's SIFT.
// Owns a copy of the last image and the last run's keypoints and unit
// descriptors. One thread at a time (the binding serialises its calls);
// separate detectors share nothing, so they may run at the same time.
#ifndef KORV_STANDINS_BRINVEX_SIFTDETECTOR_H
#define KORV_STANDINS_BRINVEX_SIFTDETECTOR_H

#include <vector>

#include "Brinvex.h"

namespace brinvex {

class SiftDetector final : public Brinvex {
 public:
  SiftDetector();

  int GetKeypointCount() override;
  void ReadKeypointsAndDescriptors(SiftKeypoint* keys, float* descriptors) override;
  void SetInputKeypoints(int count, const float* records, int flag) override;
  int PrepareGLContext() override;
  void ApplyOptions(int count, char** words) override;
  int DetectInPixels(int width, int height, const void* pixels, unsigned format,
                     unsigned type) override;
  int DetectCurrentImage() override;
  int DescribeInputKeypoints(int count, const SiftKeypoint* keys, int flag) override;
  void Destroy() override;
  void ReservePyramid(int width, int height) override;
  void SetMaxImageDimension(int dimension) override;

 private:
  ~SiftDetector();
  // Detects, or describes `input` when it is not empty; fills keys_/descriptors_.
  int Run(const std::vector<SiftKeypoint>& input);

  int width_ = 0;
  int height_ = 0;
  std::vector<unsigned char> image_;
  std::vector<SiftKeypoint> keys_;
  std::vector<float> descriptors_;
  // One-shot input of SetInputKeypoints, already turned into keypoints.
  std::vector<SiftKeypoint> pending_;

  int max_features_ = 0;  // 0 = no cap
  int max_dimension_ = 3200;
  double edge_threshold_ = 10.0;
  bool memory_cap_ = false;  // "-fmc"; "-nomc" turns it off
  int threads_;
};

}  // namespace brinvex

#endif  // KORV_STANDINS_BRINVEX_SIFTDETECTOR_H
