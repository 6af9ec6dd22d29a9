#include "CeresZerkSolver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include <Eigen/Dense>
#include <ceres/ceres.h>
#include <ceres/rotation.h>
#include <glog/logging.h>

#include "ZerkCost.h"
#include "foundation/UsableCpus.h"

namespace zrk {
namespace {

// The library has no log of its own; the program's log is not reachable
// from here, so bad input is reported on standard error.
void Report(const char* prefix, const char* what, long long index) {
  if (index >= 0) {
    std::fprintf(stderr, "%slibzrk: %s (%lld)\r\n", prefix, what, index);
  } else {
    std::fprintf(stderr, "%slibzrk: %s\r\n", prefix, what);
  }
}

void ReportError(const char* what, long long index) { Report("ERROR: ", what, index); }

// Test switch, read at each run: with KORV_ZRK_PAUSE naming a fifo, run
// number KORV_ZRK_PAUSE_AT of the process (from 1; 1 when unset) says
// "libzrk: paused" on standard error and waits until a byte is written into
// the fifo, so that a test can act on the program at a known point of a
// reconstruction.
void PauseWhenAsked() {
  static std::atomic<int> runs{0};
  const char* fifo = std::getenv("KORV_ZRK_PAUSE");
  if (fifo == nullptr || fifo[0] == 0) return;
  const char* at = std::getenv("KORV_ZRK_PAUSE_AT");
  if (++runs != (at && at[0] ? std::atoi(at) : 1)) return;
  // Open before the line goes out, so that a writer who saw it finds a
  // reader; opened for writing too, so that it never reads as ended.
  const int fd = open(fifo, O_RDWR | O_CLOEXEC);
  Report("", "paused", -1);
  char byte;
  while (fd >= 0 && read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  if (fd >= 0) close(fd);
}

// Ceres logs through glog, which writes on standard error in the middle of
// the program's own lines (a hard problem gives a warning per failed step).
// The program reports each adjustment's outcome itself, so only fatal
// messages stay. The process has one glog: its level is raised once, before
// the first solver can run, and never lowered.
void QuietSolverLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (FLAGS_minloglevel < google::GLOG_FATAL) FLAGS_minloglevel = google::GLOG_FATAL;
  });
}

bool Finite(float v) { return std::isfinite(v); }

// Up to this many free cameras the reduced camera system is small enough that
// a dense factorisation beats the sparse one, whose set-up (and the threads of
// the sparse library) dominate such small solves.
const int kDenseSchurCameras = 100;

// Ends the run at the first step that brings the mean squared error below
// the stop value; a start below it that still runs (one camera fits poorly)
// takes that step. An error far below any feature's precision ends the run
// at once, before rounding noise can walk loosely held cameras away.
class StopBelowCost : public ceres::IterationCallback {
 public:
  explicit StopBelowCost(double cost) : cost_(cost) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override {
    if (summary.cost < cost_ * kNegligible) return ceres::SOLVER_TERMINATE_SUCCESSFULLY;
    if (summary.iteration == 0 || !summary.step_is_successful || summary.cost >= cost_) return ceres::SOLVER_CONTINUE;
    return ceres::SOLVER_TERMINATE_SUCCESSFULLY;
  }

  static constexpr double kNegligible = 1e-3;  // of the stop value

 private:
  double cost_;
};

// The records hold float rotations that are orthonormal only up to rounding
// (or not at all when the caller built them by hand): take the nearest
// rotation so that the angle-axis form is well defined.
void RotationToAngleAxis(const float* row_major, double* angle_axis) {
  Eigen::Matrix3d m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(r, c) = row_major[r * 3 + c];
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d u = svd.matrixU();
  if ((u * svd.matrixV().transpose()).determinant() < 0) u.col(2) *= -1.0;
  const Eigen::Matrix3d rotation = u * svd.matrixV().transpose();
  ceres::RotationMatrixToAngleAxis(rotation.data(), angle_axis);
}

}  // namespace

CeresZerkSolver::CeresZerkSolver() {
  QuietSolverLogging();
  std::memset(&config_, 0, sizeof(config_));
  config_.max_iterations = 100;
  config_.stop_mse = 0.25f;
}

ZerkConfig* CeresZerkSolver::Config() { return &config_; }

void CeresZerkSolver::SetFixedIntrinsics(int on) { fixed_intrinsics_ = on != 0; }

void CeresZerkSolver::SetDistortionType(int type) { distortion_type_ = type > 0 ? 1 : (type < 0 ? -1 : 0); }

void CeresZerkSolver::Reserve(size_t cameras, size_t points, size_t projections) {
  if (cameras == 0 && points == 0 && projections == 0) {
    std::vector<ZerkProjection>().swap(measured_);
    std::vector<int>().swap(point_index_);
    std::vector<int>().swap(camera_index_);
    std::vector<double>().swap(poses_);
    std::vector<double>().swap(focals_);
    std::vector<double>().swap(k1s_);
    std::vector<double>().swap(coords_);
    std::vector<int>().swap(focal_owner_);
    std::vector<char>().swap(camera_used_);
    std::vector<char>().swap(point_used_);
    return;
  }
  try {
    measured_.reserve(projections);
    point_index_.reserve(projections);
    camera_index_.reserve(projections);
    poses_.reserve(cameras * 6);
    focals_.reserve(cameras);
    k1s_.reserve(cameras);
    focal_owner_.reserve(cameras);
    camera_used_.reserve(cameras);
    coords_.reserve(points * 3);
    point_used_.reserve(points);
  } catch (const std::exception&) {
    // A reservation is only a hint; Run allocates what it needs.
    ReportError("cannot reserve solver storage", -1);
  }
}

void CeresZerkSolver::SetCameras(size_t n, ZerkCamera* cameras) {
  camera_count_ = cameras ? n : 0;
  cameras_ = cameras;
}

void CeresZerkSolver::SetPoints(size_t n, ZerkPoint* points) {
  point_count_ = points ? n : 0;
  points_ = points;
}

void CeresZerkSolver::SetProjections(size_t n, const ZerkProjection* measured, const int* point_index,
                                     const int* camera_index) {
  measured_.clear();
  point_index_.clear();
  camera_index_.clear();
  bad_projections_ = 0;
  if (n == 0) return;
  if (!measured || !point_index || !camera_index) {
    bad_projections_ = 1;
    return;
  }
  try {
    measured_.assign(measured, measured + n);
    point_index_.assign(point_index, point_index + n);
    camera_index_.assign(camera_index, camera_index + n);
  } catch (const std::exception&) {
    measured_.clear();
    point_index_.clear();
    camera_index_.clear();
    bad_projections_ = 1;
  }
}

void CeresZerkSolver::SetBundleMode(int mode) {
  bundle_mode_ = (mode == kModePointsHeld || mode == kModeCamerasHeld) ? mode : kModeFull;
}

void CeresZerkSolver::SetFocalMask(const int* mask, float /*weight*/) {
  focal_mask_.clear();
  has_focal_mask_ = mask != nullptr;
  bad_focal_mask_ = 0;
  if (!mask) return;
  if (camera_count_ == 0) {
    bad_focal_mask_ = 1;
    return;
  }
  focal_mask_.assign(mask, mask + camera_count_);
}

float CeresZerkSolver::MeanSquaredError() { return final_mse_; }

void CeresZerkSolver::Run() {
  PauseWhenAsked();
  const auto start = std::chrono::steady_clock::now();
  config_.iterations = 0;
  config_.cg_steps = 0;
  int ok = 0;
  try {
    ok = Adjust();
  } catch (const std::exception& e) {
    ReportError(e.what(), -1);
  } catch (...) {
    ReportError("bundle adjustment failed", -1);
  }
  if (!ok) {
    config_.initial_mse = config_.final_mse = std::numeric_limits<float>::quiet_NaN();
    config_.iterations = 0;
  }
  final_mse_ = config_.final_mse;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  config_.seconds = seconds > 0.0 ? seconds : 0.0;
  ResetAdjustment();
}

void CeresZerkSolver::ResetAdjustment() {
  fixed_intrinsics_ = 0;
  distortion_type_ = 0;
  bundle_mode_ = kModeFull;
  has_focal_mask_ = 0;
  bad_focal_mask_ = 0;
  focal_mask_.clear();
  // The caller's arrays are usually freed right after the run.
  camera_count_ = point_count_ = 0;
  cameras_ = nullptr;
  points_ = nullptr;
  measured_.clear();
  point_index_.clear();
  camera_index_.clear();
  bad_projections_ = 0;
}

int CeresZerkSolver::CheckInput() const {
  // Block offsets (6 per camera, 3 per point) are computed in int.
  const size_t max_count = static_cast<size_t>(INT_MAX);
  if (camera_count_ > max_count / 6 || point_count_ > max_count / 3 || measured_.size() > max_count) {
    ReportError("too many records", -1);
    return 0;
  }
  if (bad_projections_) {
    ReportError("projections given without their arrays", -1);
    return 0;
  }
  if (bad_focal_mask_ || (has_focal_mask_ && focal_mask_.size() != camera_count_)) {
    ReportError("focal mask does not match the cameras", -1);
    return 0;
  }
  for (size_t i = 0; i < camera_count_; ++i) {
    const ZerkCamera& c = cameras_[i];
    bool finite = Finite(c.f) && Finite(c.k1) && Finite(c.constant);
    for (int k = 0; k < 3; ++k) finite = finite && Finite(c.t[k]);
    for (int k = 0; k < 9; ++k) finite = finite && Finite(c.R[k]);
    if (!finite || !(c.f > 0.0f)) {
      ReportError("camera with a focal length <= 0 or a value that is not finite", static_cast<long long>(i));
      return 0;
    }
  }
  for (size_t i = 0; i < point_count_; ++i) {
    const ZerkPoint& p = points_[i];
    if (!Finite(p.x) || !Finite(p.y) || !Finite(p.z)) {
      ReportError("point with a value that is not finite", static_cast<long long>(i));
      return 0;
    }
  }
  for (size_t j = 0; j < measured_.size(); ++j) {
    if (!Finite(measured_[j].x) || !Finite(measured_[j].y) || point_index_[j] < 0 ||
        static_cast<size_t>(point_index_[j]) >= point_count_ || camera_index_[j] < 0 ||
        static_cast<size_t>(camera_index_[j]) >= camera_count_) {
      ReportError("projection with an index out of range or a value that is not finite",
                  static_cast<long long>(j));
      return 0;
    }
  }
  return 1;
}

int CeresZerkSolver::Adjust() {
  if (!CheckInput()) return 0;
  const int nc = static_cast<int>(camera_count_);
  const int np = static_cast<int>(point_count_);
  const int nproj = static_cast<int>(measured_.size());
  const bool cameras_held = bundle_mode_ == kModeCamerasHeld;
  const bool points_held = bundle_mode_ == kModePointsHeld;
  const bool k1_free = distortion_type_ != 0 && !fixed_intrinsics_;

  poses_.assign(static_cast<size_t>(nc) * 6, 0.0);
  focals_.assign(nc, 0.0);
  k1s_.assign(nc, 0.0);
  focal_owner_.assign(nc, 0);
  camera_used_.assign(nc, 0);
  coords_.assign(static_cast<size_t>(np) * 3, 0.0);
  point_used_.assign(np, 0);

  auto held = [&](int i) { return cameras_held || cameras_[i].constant != 0.0f; };

  // Free cameras with the same mask value share the focal block of the
  // group's first camera, started at the group's mean.
  std::map<int, std::pair<int, int>> groups;  // value -> (owner, members)
  for (int i = 0; i < nc; ++i) {
    const ZerkCamera& c = cameras_[i];
    RotationToAngleAxis(c.R, &poses_[i * 6]);
    for (int k = 0; k < 3; ++k) poses_[i * 6 + 3 + k] = c.t[k];
    focals_[i] = c.f;
    k1s_[i] = c.k1;
    focal_owner_[i] = i;
    if (has_focal_mask_ && focal_mask_[i] >= 0 && !held(i)) {
      auto it = groups.find(focal_mask_[i]);
      if (it == groups.end()) {
        groups[focal_mask_[i]] = std::make_pair(i, 1);
      } else {
        focal_owner_[i] = it->second.first;
        focals_[it->second.first] += c.f;
        ++it->second.second;
      }
    }
  }
  for (const auto& g : groups) focals_[g.second.first] /= g.second.second;
  for (int i = 0; i < np; ++i) {
    coords_[i * 3 + 0] = points_[i].x;
    coords_[i * 3 + 1] = points_[i].y;
    coords_[i * 3 + 2] = points_[i].z;
  }

  // Without shared focal lengths each camera is one block of 8 (pose, focal
  // length, k1): the Schur complement then has one cell per pair of cameras
  // instead of nine, which is most of a large solve's time.
  bool shared = false;
  for (const auto& g : groups) shared = shared || g.second.second > 1;
  const bool merged = !shared;
  if (merged) {
    blocks_.resize(static_cast<size_t>(nc) * 8);
    for (int i = 0; i < nc; ++i) {
      std::copy(&poses_[i * 6], &poses_[i * 6] + 6, &blocks_[i * 8]);
      blocks_[i * 8 + 6] = focals_[i];
      blocks_[i * 8 + 7] = k1s_[i];
    }
  }
  auto parameter_blocks = [&](int c, int p, double** out) {
    if (merged) {
      out[0] = &blocks_[c * 8];
      out[1] = &coords_[p * 3];
      return 2;
    }
    out[0] = &poses_[c * 6];
    out[1] = &focals_[focal_owner_[c]];
    out[2] = &k1s_[c];
    out[3] = &coords_[p * 3];
    return 4;
  };

  // The residuals are made and measured before any problem is built: many
  // calls end right away (the error already below the stop value), and
  // building a problem of every projection costs more than measuring them.
  CostStore<CameraReprojectionResidual, 8, 3> merged_costs(merged ? nproj : 0);
  CostStore<ReprojectionResidual, 6, 1, 1, 3> split_costs(merged ? 0 : nproj);
  std::vector<int> kept;
  kept.reserve(nproj);
  double initial_sum = 0.0;
  int used = 0;
  std::vector<double> camera_sum(nc, 0.0);
  std::vector<int> camera_projections(nc, 0);
  for (int j = 0; j < nproj; ++j) {
    const int c = camera_index_[j];
    const int p = point_index_[j];
    const double x = measured_[j].x, y = measured_[j].y;
    ceres::CostFunction* cost =
        merged ? merged_costs.Add(distortion_type_, x, y) : split_costs.Add(distortion_type_, x, y);
    // A point on a camera's focal plane has no projection: leave it out
    // rather than hand Ceres a residual it cannot evaluate.
    double residual[2];
    double* blocks[4];
    parameter_blocks(c, p, blocks);
    if (!cost->Evaluate(blocks, residual, nullptr) || !std::isfinite(residual[0]) ||
        !std::isfinite(residual[1])) {
      if (merged) {
        merged_costs.DropLast();
      } else {
        split_costs.DropLast();
      }
      continue;
    }
    initial_sum += residual[0] * residual[0] + residual[1] * residual[1];
    camera_sum[c] += residual[0] * residual[0] + residual[1] * residual[1];
    camera_projections[c] += 1;
    kept.push_back(j);
    camera_used_[c] = 1;
    point_used_[p] = 1;
    ++used;
  }
  if (used < nproj) {
    Report("WARNING: ", "projections left out, their points lie on the camera plane", nproj - used);
  }

  int free_blocks = 0;
  for (int i = 0; i < nc; ++i)
    if (camera_used_[i] && !held(i)) ++free_blocks;
  const int free_cameras = free_blocks;
  for (int i = 0; i < np; ++i)
    if (point_used_[i] && !points_held) ++free_blocks;

  const double initial_mse = used ? initial_sum / used : 0.0;
  config_.initial_mse = config_.final_mse = static_cast<float>(initial_mse);
  const int max_iterations = std::min(std::max(config_.max_iterations, 0), 100000);
  const double stop_mse = std::isfinite(config_.stop_mse) ? config_.stop_mse : 0.0;
  // The start is good enough only when every free camera fits below the stop
  // value on its own: the mean over all cameras can hide one far from its
  // best pose, focal length and distortion (a camera just added).
  double worst_mse = initial_mse;
  for (int i = 0; i < nc; ++i)
    if (!held(i) && camera_projections[i] > 0) worst_mse = std::max(worst_mse, camera_sum[i] / camera_projections[i]);
  if (used == 0 || free_blocks == 0 || max_iterations == 0 || worst_mse < stop_mse ||
      initial_mse < stop_mse * StopBelowCost::kNegligible) {
    // Nothing to solve, but the error above was measured with each focal
    // group at its mean: the cameras take that value, or a shared
    // calibration would leave them apart.
    for (int i = 0; i < nc; ++i) {
      if (camera_used_[i] && !held(i) && !fixed_intrinsics_) cameras_[i].f = static_cast<float>(focals_[focal_owner_[i]]);
    }
    return 1;
  }

  ceres::Problem::Options problem_options;
  problem_options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  problem_options.manifold_ownership = ceres::TAKE_OWNERSHIP;
  ceres::Problem problem(problem_options);
  for (size_t r = 0; r < kept.size(); ++r) {
    const int j = kept[r];
    double* blocks[4];
    const int count = parameter_blocks(camera_index_[j], point_index_[j], blocks);
    ceres::CostFunction* cost = merged ? merged_costs[r] : split_costs[r];
    problem.AddResidualBlock(cost, nullptr, blocks, count);
  }
  for (int i = 0; i < nc; ++i) {
    if (!camera_used_[i]) continue;
    const bool focal_held = held(i) || fixed_intrinsics_;
    const bool k1_held = held(i) || !k1_free;
    if (merged) {
      double* block = &blocks_[i * 8];
      if (held(i)) {
        problem.SetParameterBlockConstant(block);
      } else if (focal_held || k1_held) {
        std::vector<int> constant;
        if (focal_held) constant.push_back(6);
        if (k1_held) constant.push_back(7);
        problem.SetManifold(block, new ceres::SubsetManifold(8, constant));
      }
      continue;
    }
    if (held(i)) problem.SetParameterBlockConstant(&poses_[i * 6]);
    if (focal_held) problem.SetParameterBlockConstant(&focals_[focal_owner_[i]]);
    if (k1_held) problem.SetParameterBlockConstant(&k1s_[i]);
  }
  if (points_held)
    for (int i = 0; i < np; ++i)
      if (point_used_[i]) problem.SetParameterBlockConstant(&coords_[i * 3]);

  ceres::Solver::Options options;
  options.max_num_iterations = max_iterations;
  options.num_threads = UsableCpuCount();
  options.logging_type = ceres::SILENT;
  options.minimizer_progress_to_stdout = false;
  if (config_.use_schur) {
    options.linear_solver_type = ceres::ITERATIVE_SCHUR;
    options.preconditioner_type = ceres::SCHUR_JACOBI;
  } else if (free_cameras > kDenseSchurCameras &&
             ceres::IsSparseLinearAlgebraLibraryTypeAvailable(options.sparse_linear_algebra_library_type)) {
    options.linear_solver_type = ceres::SPARSE_SCHUR;
  } else {
    options.linear_solver_type = ceres::DENSE_SCHUR;
  }
  if (!cameras_held && !points_held) {
    // Points eliminated first, as Ceres would find for itself; naming the
    // groups spares it building the whole block graph on every call.
    auto ordering = std::make_shared<ceres::ParameterBlockOrdering>();
    for (int i = 0; i < np; ++i)
      if (point_used_[i]) ordering->AddElementToGroup(&coords_[i * 3], 0);
    for (int i = 0; i < nc; ++i) {
      if (!camera_used_[i]) continue;
      if (merged) {
        ordering->AddElementToGroup(&blocks_[i * 8], 1);
        continue;
      }
      ordering->AddElementToGroup(&poses_[i * 6], 1);
      ordering->AddElementToGroup(&focals_[focal_owner_[i]], 1);
      ordering->AddElementToGroup(&k1s_[i], 1);
    }
    options.linear_solver_ordering = ordering;
  }
  // Ceres' cost is half the sum of squared residuals.
  StopBelowCost stop(0.5 * stop_mse * used);
  if (stop_mse > 0.0) options.callbacks.push_back(&stop);
  std::string invalid;
  if (!options.IsValid(&invalid)) {
    ReportError(invalid.c_str(), -1);
    return 0;
  }

  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  // iterations[0] is the starting point, not an iteration.
  config_.iterations = std::max(0, static_cast<int>(summary.iterations.size()) - 1);
  int cg_steps = 0;
  for (const ceres::IterationSummary& it : summary.iterations) cg_steps += it.linear_solver_iterations;
  config_.cg_steps = cg_steps;
  if (!summary.IsSolutionUsable()) {
    ReportError(summary.message.c_str(), -1);
    return 0;
  }
  config_.final_mse = static_cast<float>(2.0 * summary.final_cost / used);

  if (merged) {
    for (int i = 0; i < nc; ++i) {
      std::copy(&blocks_[i * 8], &blocks_[i * 8] + 6, &poses_[i * 6]);
      focals_[i] = blocks_[i * 8 + 6];
      k1s_[i] = blocks_[i * 8 + 7];
    }
  }
  for (int i = 0; i < nc; ++i) {
    if (!camera_used_[i] || held(i)) continue;
    ZerkCamera& c = cameras_[i];
    double rotation[9];
    ceres::AngleAxisToRotationMatrix(&poses_[i * 6], ceres::RowMajorAdapter3x3(rotation));
    for (int k = 0; k < 9; ++k) c.R[k] = static_cast<float>(rotation[k]);
    for (int k = 0; k < 3; ++k) c.t[k] = static_cast<float>(poses_[i * 6 + 3 + k]);
    if (!fixed_intrinsics_) c.f = static_cast<float>(focals_[focal_owner_[i]]);
    if (k1_free) c.k1 = static_cast<float>(k1s_[i]);
  }
  if (!points_held) {
    for (int i = 0; i < np; ++i) {
      if (!point_used_[i]) continue;
      points_[i].x = static_cast<float>(coords_[i * 3 + 0]);
      points_[i].y = static_cast<float>(coords_[i * 3 + 1]);
      points_[i].z = static_cast<float>(coords_[i * 3 + 2]);
    }
  }
  return 1;
}

}  // namespace zrk
