#ifndef KORV_STANDINS_ZRK_ZERKCOST_H_
#define KORV_STANDINS_ZRK_ZERKCOST_H_

#include <cstddef>
#include <vector>

#include <ceres/ceres.h>
#include <ceres/rotation.h>

namespace zrk {

// Reprojection residual of one measured point (x, y), relative to the
// principal point. Parameter blocks: pose (angle-axis, t), focal length,
// k1, point. `distortion` follows ZerkSolver's distortion types.
struct ReprojectionResidual {
  ReprojectionResidual(double x, double y, int distortion)
      : x_(x), y_(y), distortion_(distortion > 0 ? 1 : (distortion < 0 ? -1 : 0)) {}

  template <typename T>
  bool operator()(const T* pose, const T* focal, const T* k1, const T* point, T* residual) const {
    T p[3];
    ceres::AngleAxisRotatePoint(pose, point, p);
    p[0] += pose[3];
    p[1] += pose[4];
    p[2] += pose[5];
    const T u = focal[0] * p[0] / p[2];
    const T v = focal[0] * p[1] / p[2];
    if (distortion_ == 1) {
      const T s = T(1) + k1[0] * (u * u + v * v) / (focal[0] * focal[0]);
      residual[0] = u * s - T(x_);
      residual[1] = v * s - T(y_);
    } else if (distortion_ == -1) {
      // The measured point is fixed, so its radius is a constant.
      const double r2 = x_ * x_ + y_ * y_;
      const T s = T(1) + k1[0] * T(r2);
      residual[0] = u - T(x_) * s;
      residual[1] = v - T(y_) * s;
    } else {
      residual[0] = u - T(x_);
      residual[1] = v - T(y_);
    }
    return true;
  }

  double x_, y_;
  int distortion_;
};

// The same residual on one block of 8 per camera: angle-axis, t, focal
// length, k1.
struct CameraReprojectionResidual {
  CameraReprojectionResidual(double x, double y, int distortion) : residual(x, y, distortion) {}

  template <typename T>
  bool operator()(const T* camera, const T* point, T* out) const {
    return residual(camera, camera + 6, camera + 7, point, out);
  }

  ReprojectionResidual residual;
};

inline ceres::CostFunction* CreateReprojectionResidual(int distortion_type, double x, double y) {
  return new ceres::AutoDiffCostFunction<ReprojectionResidual, 2, 6, 1, 1, 3>(
      new ReprojectionResidual(x, y, distortion_type));
}

// The residuals of one solve in two arrays instead of two heap objects each:
// with hundreds of thousands of projections per call, the allocator (and its
// arena locks) took a fifth of the time. A problem that holds these costs
// must not own them and must go before the store does.
template <typename Functor, int... kBlocks>
class CostStore {
 public:
  explicit CostStore(size_t capacity) {
    functors_.reserve(capacity);
    costs_.reserve(capacity);
  }
  CostStore(const CostStore&) = delete;
  CostStore& operator=(const CostStore&) = delete;

  // Null once the capacity is used: growing would move the costs a problem
  // already points at.
  ceres::CostFunction* Add(int distortion_type, double x, double y) {
    if (costs_.size() == costs_.capacity()) return nullptr;
    functors_.emplace_back(x, y, distortion_type);
    costs_.emplace_back(&functors_.back(), ceres::DO_NOT_TAKE_OWNERSHIP);
    return &costs_.back();
  }
  void DropLast() {
    costs_.pop_back();
    functors_.pop_back();
  }
  ceres::CostFunction* operator[](size_t i) { return &costs_[i]; }

 private:
  std::vector<Functor> functors_;
  std::vector<ceres::AutoDiffCostFunction<Functor, 2, kBlocks...>> costs_;
};

}  // namespace zrk

#endif  // KORV_STANDINS_ZRK_ZERKCOST_H_
