// A bundle-adjustment solver that leaves cameras and points as they are,
// for engine tests that need adjustments to run but not to move anything.
#ifndef KORV_ENGINE_TESTS_STILLSOLVER_H_
#define KORV_ENGINE_TESTS_STILLSOLVER_H_

#include <vector>

#include "ZerkSolver.h"

namespace korv_test {

// Keeps the mode, iteration limit, camera count and held cameras of every
// run; can scale the focal lengths once, and can make one run's result run
// away.
class StillSolver final : public ZerkSolver {
 public:
  struct Record {
    int mode, max_iterations, cameras, constant;
  };
  std::vector<Record> runs;
  // The next run multiplies the free cameras' focal lengths by this.
  float focal_factor = 1;
  // A result that runs away: the run with this index (its place in runs)
  // gives the camera record at this index this focal length.
  struct Runaway {
    int run = -1, record = 0;
    float focal = 0;
  } runaway;

  ZerkConfig* Config() override { return &config_; }
  void SetFixedIntrinsics(int) override {}
  void SetDistortionType(int) override {}
  void Reserve(size_t, size_t, size_t) override {}
  void SetCameras(size_t n, ZerkCamera* cameras) override { cameras_ = cameras, camera_count_ = n; }
  void SetPoints(size_t, ZerkPoint*) override {}
  void SetProjections(size_t, const ZerkProjection*, const int*, const int*) override {}
  void SetBundleMode(int mode) override { mode_ = mode; }
  void Run() override {
    int constant = 0;
    for (size_t k = 0; k < camera_count_; ++k) {
      constant += cameras_[k].constant != 0;
      if (cameras_[k].constant == 0) cameras_[k].f *= focal_factor;
    }
    focal_factor = 1;
    if (static_cast<int>(runs.size()) == runaway.run && static_cast<size_t>(runaway.record) < camera_count_)
      cameras_[runaway.record].f = runaway.focal;
    runs.push_back({mode_, config_.max_iterations, static_cast<int>(camera_count_), constant});
    config_.initial_mse = config_.final_mse = 0.1f;
  }
  float MeanSquaredError() override { return config_.final_mse; }
  void SetFocalMask(const int*, float) override {}

 private:
  ZerkConfig config_{};
  ZerkCamera* cameras_ = nullptr;
  size_t camera_count_ = 0;
  int mode_ = -1;
};

}  // namespace korv_test

#endif  // KORV_ENGINE_TESTS_STILLSOLVER_H_
