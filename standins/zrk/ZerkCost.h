#ifndef KORV_STANDINS_ZRK_ZERKCOST_H_
#define KORV_STANDINS_ZRK_ZERKCOST_H_

#include <ceres/ceres.h>
#include <ceres/rotation.h>

namespace zrk {

// Reprojection residual of one measured point (x, y), relative to the
// principal point. Parameter blocks: pose (angle-axis, t), focal length,
// k1, point. kDistortion follows ZerkSolver's distortion types.
template <int kDistortion>
struct ReprojectionResidual {
  ReprojectionResidual(double x, double y) : x_(x), y_(y) {}

  template <typename T>
  bool operator()(const T* pose, const T* focal, const T* k1, const T* point, T* residual) const {
    T p[3];
    ceres::AngleAxisRotatePoint(pose, point, p);
    p[0] += pose[3];
    p[1] += pose[4];
    p[2] += pose[5];
    const T u = focal[0] * p[0] / p[2];
    const T v = focal[0] * p[1] / p[2];
    if (kDistortion == 1) {
      const T s = T(1) + k1[0] * (u * u + v * v) / (focal[0] * focal[0]);
      residual[0] = u * s - T(x_);
      residual[1] = v * s - T(y_);
    } else if (kDistortion == -1) {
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

  static ceres::CostFunction* Create(double x, double y) {
    return new ceres::AutoDiffCostFunction<ReprojectionResidual, 2, 6, 1, 1, 3>(new ReprojectionResidual(x, y));
  }

  double x_, y_;
};

inline ceres::CostFunction* CreateReprojectionResidual(int distortion_type, double x, double y) {
  if (distortion_type == 1) return ReprojectionResidual<1>::Create(x, y);
  if (distortion_type == -1) return ReprojectionResidual<-1>::Create(x, y);
  return ReprojectionResidual<0>::Create(x, y);
}

}  // namespace zrk

#endif  // KORV_STANDINS_ZRK_ZERKCOST_H_
