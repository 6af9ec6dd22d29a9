#ifndef KORV_STANDINS_ZRK_CERESZERKSOLVER_H_
#define KORV_STANDINS_ZRK_CERESZERKSOLVER_H_

#include <vector>

#include "ZerkSolver.h"

namespace zrk {

// The stand-in solver: Levenberg-Marquardt with a Schur-complement linear
// solver (Ceres), on all cores. Owns its configuration record, a copy of the
// projections and the focal mask; the camera and point arrays belong to the
// caller and are written in place by Run. States: empty (no arrays), loaded
// (arrays set), and back to empty after each Run. One thread at a time.
class CeresZerkSolver final : public ZerkSolver {
 public:
  CeresZerkSolver();
  ~CeresZerkSolver() = default;

  ZerkConfig* Config() override;
  void SetFixedIntrinsics(int on) override;
  void SetDistortionType(int type) override;
  void Reserve(size_t cameras, size_t points, size_t projections) override;
  void SetCameras(size_t n, ZerkCamera* cameras) override;
  void SetPoints(size_t n, ZerkPoint* points) override;
  void SetProjections(size_t n, const ZerkProjection* measured, const int* point_index,
                      const int* camera_index) override;
  void SetBundleMode(int mode) override;
  void Run() override;
  float MeanSquaredError() override;
  void SetFocalMask(const int* mask, float weight) override;

 private:
  // Returns 1 after a usable adjustment (records written), 0 after bad input
  // or a failed solve (records untouched).
  int Adjust();
  int CheckInput() const;
  void ResetAdjustment();

  ZerkConfig config_;
  float final_mse_ = 0.0f;

  int fixed_intrinsics_ = 0;
  int distortion_type_ = 0;
  int bundle_mode_ = 0;
  int has_focal_mask_ = 0;
  int bad_focal_mask_ = 0;  // set before the cameras, or for a different count
  std::vector<int> focal_mask_;

  size_t camera_count_ = 0;
  ZerkCamera* cameras_ = nullptr;
  size_t point_count_ = 0;
  ZerkPoint* points_ = nullptr;
  int bad_projections_ = 0;  // counts given with null arrays
  std::vector<ZerkProjection> measured_;
  std::vector<int> point_index_;
  std::vector<int> camera_index_;

  // Double-precision parameter blocks of one run, kept to reuse their storage.
  std::vector<double> poses_;   // 6 per camera: angle-axis, t
  std::vector<double> focals_;  // 1 per camera; a shared focal lives in its group's first camera
  std::vector<double> k1s_;     // 1 per camera
  std::vector<double> coords_;  // 3 per point
  std::vector<double> blocks_;  // 8 per camera (pose, focal, k1) when no focal is shared
  std::vector<int> focal_owner_;
  std::vector<char> camera_used_;
  std::vector<char> point_used_;
};

}  // namespace zrk

#endif  // KORV_STANDINS_ZRK_CERESZERKSOLVER_H_
