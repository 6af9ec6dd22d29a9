/*
 * Exercises the model's bundle-adjustment driver from both ends: what it packs for the solver and
 * what it writes back afterwards. RecordingSolver replaces the library's solver and records each
 * run. It moves every free camera's focal length and every point's z by known steps, so the
 * write-back can be seen. BundleDriverTest wires that solver into a LibZerkSolver whose library
 * cannot be found, builds a synthetic BundleScene into the workspace, and checks both the records
 * and the stdout log. FinalizeTest builds two-view tracks by hand. BundleLibraryTest loads the
 * real library from the binary directory and compares the results with the scene's truth.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/LibZerkSolver.h"
#include "engine/NViewMatcher.h"
#include "engine/tests/BundleScene.h"
#include "engine/tests/ModelInvariant.h"
#include "foundation/GlobalUtil.h"
#include "foundation/tests/support/TextFiles.h"

using korv_test::BundleScene;
using korv_test::ModelIsConsistent;
using Model = NViewMatcher::ModelNV;

namespace {

// Keeps what the driver hands over, one record per run, and moves every
// free camera and every point by a known step so that the write-back shows.
class RecordingSolver final : public ZerkSolver {
 public:
  // One record per Run call. The cameras and points are copied before the solver steps them, so
  // they show exactly what the driver packed.
  struct RunRecord {
    std::vector<ZerkCamera> cameras;
    std::vector<ZerkPoint> points;
    std::vector<ZerkProjection> measured;
    std::vector<int> point_index, camera_index;
    // Sentinels for switches the driver did not set in this run, because pending_ is reset after
    // every Run. The -9 differs from every distortion value the tests expect (-1, 0 and 1).
    int fixed_intrinsics = -1, distortion = -9, mode = -1;
    // False both when SetFocalMask was never called and when it got a null mask.
    bool mask_given = false;
    std::vector<int> mask;
    ZerkConfig config;
  };

  // One entry per Run in call order, so tests index runs by the order of their adjustments.
  std::vector<RunRecord> runs;
  // Reported as final_mse. It appears as the "1.500" in the log line the full-adjustment test
  // checks.
  float final_error = 1.5f;
  bool refuse = false;  // report the NaN error of a refused run
  // Added to f of each camera whose constant is 0 and to z of every point. Tests set them to 0
  // when the geometry must stay untouched.
  float focal_step = 10, point_step = 0.5f;

  // Returns the persistent config_, so the driver writes its settings into it before Run and reads
  // the results from it after Run.
  ZerkConfig* Config() override { return &config_; }
  void SetFixedIntrinsics(int on) override { pending_.fixed_intrinsics = on; }
  void SetDistortionType(int type) override { pending_.distortion = type; }
  // Only the counts are kept; ReserveAsksTheGpuSolverOnly compares them.
  void Reserve(size_t c, size_t p, size_t j) override { reserved = {c, p, j}; }
  // Keeps the driver's pointer rather than a copy, so Run can both snapshot the array and step it
  // in place; that in-place change is the write-back the tests observe.
  void SetCameras(size_t n, ZerkCamera* cameras) override { cameras_ = cameras, camera_count_ = n; }
  void SetPoints(size_t n, ZerkPoint* points) override { points_ = points, point_count_ = n; }
  // Copies the three arrays at once, so the driver may free or reuse its buffers before Run.
  void SetProjections(size_t n, const ZerkProjection* m, const int* p, const int* c) override {
    pending_.measured.assign(m, m + n);
    pending_.point_index.assign(p, p + n);
    pending_.camera_index.assign(c, c + n);
  }
  void SetBundleMode(int mode) override { pending_.mode = mode; }
  // Snapshot first, then step, then fill the results, then push and reset pending_. The reset is
  // what lets EverySwitchIsSetOnEveryRun catch a switch the driver left unset.
  void Run() override {
    pending_.cameras.assign(cameras_, cameras_ + camera_count_);
    pending_.points.assign(points_, points_ + point_count_);
    pending_.config = config_;
    if (!refuse) {
      for (size_t k = 0; k < camera_count_; ++k) {
        // Held cameras carry constant 1 and keep their focal length. This is how the
        // partial-adjustment test tells passed held cameras from free ones.
        if (cameras_[k].constant == 0) cameras_[k].f += focal_step;
      }
      for (size_t k = 0; k < point_count_; ++k) points_[k].z += point_step;
    }
    // With the 7 iterations and 0.25 s below, these values produce "ZRK: 9.000 -> 1.500 (7 LMs in
    // 0.25sec)". A refused run reports NaN errors and 0 iterations, which the driver must treat as
    // failure.
    config_.initial_mse = refuse ? std::numeric_limits<float>::quiet_NaN() : 9.0f;
    config_.final_mse = refuse ? std::numeric_limits<float>::quiet_NaN() : final_error;
    config_.iterations = refuse ? 0 : 7;
    config_.cg_steps = 21;
    config_.seconds = 0.25;
    runs.push_back(pending_);
    // Starts the next run's record from the sentinels.
    pending_ = RunRecord();
  }
  float MeanSquaredError() override { return config_.final_mse; }
  // Copies camera_count_ entries, so the mask is read only correctly after SetCameras. The float
  // argument is not recorded.
  void SetFocalMask(const int* mask, float) override {
    pending_.mask_given = mask != nullptr;
    if (mask) pending_.mask.assign(mask, mask + camera_count_);
  }

  // Empty until Reserve is called; the Reserve test clears it to see whether a second call reaches
  // the solver.
  std::vector<size_t> reserved;

 private:
  // Zero-initialised and never reset between runs, so a setting the driver writes once persists
  // unless the driver rewrites it.
  ZerkConfig config_{};
  RunRecord pending_;
  ZerkCamera* cameras_ = nullptr;
  ZerkPoint* points_ = nullptr;
  size_t camera_count_ = 0, point_count_ = 0;
};

// Runs f with stdout captured and returns what it printed. The fflush pushes any buffered output
// into the capture before it is read; the driver's log lines end in "\r\n".
template <class F>
std::string Log(F f) {
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

bool Contains(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// Compares every byte, so "unchanged" means bit-for-bit: any pass through the float solver fields
// and back would show.
bool SameCamera(const PMatrix& a, const PMatrix& b) { return std::memcmp(&a, &b, sizeof(PMatrix)) == 0; }

// Largest entry of |R·Rᵀ − I|. d starts at −1 on the diagonal and at 0 elsewhere before the dot
// product of rows i and j is added.
double MaxOrthonormalityError(const PMatrix& p) {
  double worst = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double d = -(i == j);
      for (int k = 0; k < 3; ++k) d += p.rotation[i][k] * p.rotation[j][k];
      worst = std::max(worst, std::fabs(d));
    }
  return worst;
}

// A binding that finds no library, with the recording solver put in as its
// kept solver for both devices.
class BundleDriverTest : public ::testing::Test {
 protected:
  // Both device slots point at the one recording solver, so every run is recorded whichever device
  // the driver picks.
  void SetUp() override {
    library.solver_gpu = library.solver_cpu = &solver;
    ws.zrk_library = &library;
  }

  // The first model of the workspace; it exists only after Build.
  Model& model() { return *ws.model_list[0]; }

  // The scene's own log is discarded, and the built model must pass the consistency check before a
  // test uses it.
  void Build() {
    Log([&] { scene.Build(ws); });
    ASSERT_TRUE(ModelIsConsistent(model()));
  }

  // A library name that does not exist, so only the solvers put in by SetUp are used.
  LibZerkSolver library{"libzrk_not_installed.so"};
  RecordingSolver solver;
  NViewMatcher ws;
  BundleScene scene;
};

// Full adjustment of 5 cameras and 12 points, where every camera sees every point.
TEST_F(BundleDriverTest, PacksEveryCameraPointAndProjectionOfAFullAdjustment) {
  scene.cameras = 5;
  scene.points = 12;
  Build();
  // A nonzero k1 on one camera shows that k1 is packed per camera.
  model().camera_matrices[3].radial_k1 = -2e-7;
  model().track_list[4].state = 1;  // a conflicting track is still passed
  model().track_list[4].change_tag = 2;
  // Reference copy: packing and write-back are both compared against the cameras as they were
  // before the run.
  const std::vector<PMatrix> before = model().camera_matrices;

  // The third argument reaches the solver as its bundle mode, as EverySwitchIsSetOnEveryRun shows
  // by varying it.
  std::string log = Log([&] { EXPECT_EQ(model().RunBundleAdjustment(0, 1, 0), 1); });
  ASSERT_EQ(solver.runs.size(), 1u);
  const RecordingSolver::RunRecord& run = solver.runs[0];
  ASSERT_EQ(run.cameras.size(), 5u);
  // Cameras and points go relative to the mean of the cameras' centres.
  double origin[3] = {0, 0, 0};
  // Mean of the five camera centres, the origin the driver shifts everything to.
  for (int k = 0; k < 5; ++k)
    for (int i = 0; i < 3; ++i) origin[i] += before[k].center[i] / 5;
  for (int k = 0; k < 5; ++k) {
    const ZerkCamera& c = run.cameras[k];
    const PMatrix& p = before[k];
    double t[3];
    // t = −R·(C − origin), the translation of a camera once the world is shifted to the mean
    // centre.
    for (int i = 0; i < 3; ++i)
      t[i] = -(p.rotation[i][0] * (p.center[0] - origin[0]) + p.rotation[i][1] * (p.center[1] - origin[1]) +
               p.rotation[i][2] * (p.center[2] - origin[2]));
    EXPECT_FLOAT_EQ(c.f, p.focal);
    EXPECT_NEAR(c.t[0], t[0], 1e-5);
    EXPECT_NEAR(c.t[1], t[1], 1e-5);
    EXPECT_NEAR(c.t[2], t[2], 1e-5);
    EXPECT_FLOAT_EQ(c.R[5], p.rotation[1][2]);
    EXPECT_FLOAT_EQ(c.k1, p.radial_k1);
    // With projection distortion off, each packed camera carries distortion type −1.
    EXPECT_EQ(c.distortion_type, -1);
    EXPECT_EQ(c.constant, 0.0f);
  }
  ASSERT_EQ(run.points.size(), 12u);
  EXPECT_FLOAT_EQ(run.points[3].x, scene.xyz[3][0] - origin[0]);
  EXPECT_EQ(run.points[3].w, 0.0f);
  // 12 points × 5 cameras = 60 projections, packed track by track.
  ASSERT_EQ(run.measured.size(), 60u);
  // Track 2, camera 3: the observation's measured point, indices into the arrays.
  EXPECT_EQ(run.point_index[5 + 3], 1);
  EXPECT_EQ(run.camera_index[5 + 3], 3);
  EXPECT_EQ(run.measured[5 + 3].x, model().observation_lists[2].observations[3].x);

  // Configuration written for a thorough full run: 100 iterations, stop value 0.25, no Schur
  // option.
  EXPECT_EQ(run.config.max_iterations, 100);
  EXPECT_FLOAT_EQ(run.config.stop_mse, 0.25f);
  EXPECT_EQ(run.config.use_schur, 0);
  EXPECT_EQ(run.config.unknown_60, 2.0f);
  EXPECT_EQ(run.config.unknown_76, 0);
  EXPECT_EQ(run.config.unknown_86, 0);  // thorough: the quick-run bytes are not written
  EXPECT_EQ(run.fixed_intrinsics, 0);
  EXPECT_EQ(run.distortion, ZerkSolver::kDistortionMeasurement);
  EXPECT_EQ(run.mode, ZerkSolver::kModeFull);
  EXPECT_FALSE(run.mask_given);  // version 103: the mask is never touched

  // Counts logged before the run, then the solver's initial and final errors, iterations and time.
  EXPECT_TRUE(Contains(log, "ZRK: 12 3D pts, 5 cams and 60 projs...\r\n")) << log;
  EXPECT_TRUE(Contains(log, "ZRK: 9.000 -> 1.500 (7 LMs in 0.25sec)\r\n")) << log;

  // Written back: f moved by the solver's step, the rest rebuilt from R and t.
  for (int k = 0; k < 5; ++k) {
    const PMatrix& p = model().camera_matrices[k];
    // The focal length goes through the solver's float field, so the expected value is rounded to
    // float before the step of 10 is added.
    EXPECT_FLOAT_EQ(p.focal, float(before[k].focal) + 10);
    // The ratio is the x translation. The solver left t alone, so undoing the origin shift must
    // return the same value.
    EXPECT_NEAR(p.projection[0][3] / p.focal, before[k].projection[0][3] / before[k].focal, 1e-6);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p.center[i], before[k].center[i], 1e-5);
    // Write-back clears the second radial coefficient.
    EXPECT_EQ(p.radial_k2, 0);
  }
  // Track 1 is scene point 0: its z moved by the point step of 0.5, and it is flagged as adjusted.
  EXPECT_NEAR(model().track_list[1].position[2], scene.xyz[0][2] + 0.5, 1e-6);
  EXPECT_EQ(model().track_list[1].ba_flag, 1);
  EXPECT_FLOAT_EQ(model().model_info.final_error, 1.5f);
  // The camera count at the last full adjustment is recorded.
  EXPECT_EQ(model().model_info.cameras_at_full_adjustment, 5);
  EXPECT_TRUE(ModelIsConsistent(model()));
}

// Two cameras and one point are still enough for a run, and no error is logged.
TEST_F(BundleDriverTest, TooFewCamerasOrNoPointRunsNothing) {
  scene.cameras = 2;
  scene.points = 1;
  Build();
  EXPECT_EQ(Log([&] { EXPECT_EQ(model().RunBundleAdjustment(0, 1, 0), 1); }).find("ERROR"), std::string::npos);
  ASSERT_EQ(solver.runs.size(), 1u);
  EXPECT_EQ(solver.runs[0].points.size(), 1u);

  // An emptied model with two frames and no tracks returns 0 without calling the solver.
  model().ResetModelNV();
  model().ReallocateModelNV(ws.image_count(), 4);
  model().AddFrameToModelNV(0, 0);
  model().AddFrameToModelNV(1, 0);
  EXPECT_EQ(model().RunBundleAdjustment(0, 1, 0), 0);
  // One camera and one empty track also return 0. Only the first run of this test reached the
  // solver.
  model().camera_list.pop_back();
  model().AllocateTrackId();
  EXPECT_EQ(model().RunBundleAdjustment(0, 1, 0), 0);
  EXPECT_EQ(solver.runs.size(), 1u);
}

// Cameras 1..5 see points 0..19, cameras 0, 6, 7 see points 20..39. With the
// first six held, only camera 0 of them shares a point with the free ones:
// 1..5 are left out, and camera 0 goes to the solver as a held camera.
TEST_F(BundleDriverTest, PartialAdjustmentLeavesOutHeldCamerasNoAdjustedPointSees) {
  scene.cameras = 8;
  scene.points = 40;
  scene.visible = [](int camera, int point) {
    const bool late = camera == 0 || camera >= 6;
    return point < 20 ? !late : late;
  };
  Build();
  // Partial iterations of 3 are below 5, so the run uses 5, as checked below.
  ws.param_bundle_part_iteration = 3;
  const std::vector<PMatrix> before = model().camera_matrices;
  const std::vector<int> order = model().camera_list;

  // First six cameras held, quick run.
  std::string log = Log([&] { EXPECT_EQ(model().RunBundleAdjustment(6, 0, 0), 1); });
  ASSERT_EQ(solver.runs.size(), 1u);
  const RecordingSolver::RunRecord& run = solver.runs[0];
  // Three cameras are passed: held camera 0 first, then free cameras 6 and 7.
  ASSERT_EQ(run.cameras.size(), 3u);
  EXPECT_EQ(run.cameras[0].constant, 1.0f);
  // Relative to the mean centre of the cameras passed (0, 6 and 7).
  double origin[3];
  for (int i = 0; i < 3; ++i)
    origin[i] = (before[0].center[i] + before[6].center[i] + before[7].center[i]) / 3;
  const double* r2 = before[0].rotation[2];
  EXPECT_NEAR(run.cameras[0].t[2],
              -(r2[0] * (before[0].center[0] - origin[0]) + r2[1] * (before[0].center[1] - origin[1]) +
                r2[2] * (before[0].center[2] - origin[2])),
              1e-5);
  EXPECT_EQ(run.cameras[1].constant, 0.0f);
  EXPECT_EQ(run.cameras[2].constant, 0.0f);
  // Points 20..39 only: 20 points × 3 cameras = 60 projections.
  EXPECT_EQ(run.points.size(), 20u);
  EXPECT_EQ(run.measured.size(), 60u);
  // Camera indices are remapped to positions in the packed array, 0..2.
  for (int c : run.camera_index) EXPECT_TRUE(c >= 0 && c < 3);
  EXPECT_EQ(run.config.max_iterations, 5);  // max(5, partial iterations)
  EXPECT_EQ(run.config.unknown_86, 1);
  EXPECT_EQ(run.config.unknown_87, 0);
  // The skip line counts the left-out cameras and their projections (5 × 20 = 100). The ZRK line
  // counts only the 2 free cameras, although 3 were passed.
  EXPECT_TRUE(Contains(log, "SKIP: 5 cams, 21 points, 100 projs\r\n")) << log;
  EXPECT_TRUE(Contains(log, "ZRK: 20 3D pts, 2 cams and 60 projs...\r\n")) << log;

  // A partial run does not reorder the camera list.
  EXPECT_EQ(model().camera_list, order);
  // Held cameras stay bit-identical, including camera 0, which went to the solver.
  for (int k = 0; k < 6; ++k) EXPECT_TRUE(SameCamera(model().camera_matrices[k], before[k])) << k;
  for (int k = 6; k < 8; ++k) EXPECT_FLOAT_EQ(model().camera_matrices[k].focal, float(before[k].focal) + 10);
  // Points of the held cameras only were neither passed nor moved.
  EXPECT_NEAR(model().track_list[1].position[2], scene.xyz[0][2], 1e-12);
  EXPECT_EQ(model().track_list[1].ba_flag, 0);
  EXPECT_NEAR(model().track_list[21].position[2], scene.xyz[20][2] + 0.5, 1e-6);
  // Partial runs fill the twelve-entry partial statistics rather than the full ones.
  EXPECT_EQ(model().model_info.statistics_partial.size(), 12u);
  EXPECT_EQ(model().model_info.statistics_partial[1], 3);
  EXPECT_TRUE(ModelIsConsistent(model()));
}

// With a held count of 5 out of 8 cameras, the note is logged and five packed cameras carry
// constant 1.
TEST_F(BundleDriverTest, ExistingCamerasStayHeldWhileTheCountIsSet) {
  scene.cameras = 8;
  Build();
  model().model_info.constant_camera_count = 5;
  std::string log = Log([&] { model().RunBundleAdjustment(0, 1, 0); });
  EXPECT_TRUE(Contains(log, "NOTE: keep 5 cameras unmodified\r\n")) << log;
  ASSERT_EQ(solver.runs.size(), 1u);
  int held = 0;
  for (const ZerkCamera& c : solver.runs[0].cameras) held += c.constant == 1.0f;
  EXPECT_EQ(held, 5);

  // Cameras removed since the count was taken: every remaining one is held.
  model().camera_list.resize(4);
  const std::vector<PMatrix> before = model().camera_matrices;
  log = Log([&] { model().RunBundleAdjustment(0, 1, 0); });
  ASSERT_EQ(solver.runs.size(), 2u);
  EXPECT_FALSE(Contains(log, "NOTE: keep")) << "said once for the same count\n" << log;
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(SameCamera(model().camera_matrices[k], before[k])) << k;

  // Passing 0 clears the count; passing 1 sets it to the current number of cameras, 4.
  ws.SetAllExistingCamerasConstant(0);
  EXPECT_EQ(model().model_info.constant_camera_count, 0);
  ws.SetAllExistingCamerasConstant(1);
  EXPECT_EQ(model().model_info.constant_camera_count, 4);
}

// The solver is shared, so a constrained run must not leave its switches to
// the next one.
// Iteration settings below 5, 0 and negatives included, run 5: the
// settings file keeps such values, and the adjustment reads them so.
TEST_F(BundleDriverTest, IterationSettingsBelowFiveRunFive) {
  // Each setting gets its own run. Only a value of 5 or more is used as given.
  scene.cameras = 4;
  Build();
  const int settings[] = {0, -7, 4, 12};
  for (int iterations : settings) {
    ws.param_bundle_full_iteration = iterations;
    Log([&] { model().RunBundleAdjustment(0, 1, 0); });
  }
  ASSERT_EQ(solver.runs.size(), 4u);
  const int run[] = {5, 5, 5, 12};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(solver.runs[k].config.max_iterations, run[k]) << settings[k];
}

// The distortion switch begins at radial 2 and is changed between runs, so each run must set every
// switch afresh.
TEST_F(BundleDriverTest, EverySwitchIsSetOnEveryRun) {
  scene.cameras = 4;
  Build();
  ws.param_radial_distortion = 2;
  Log([&] {
    model().RunBundleAdjustment(0, 1, 1);
    ws.fixed_calibration = 1;
    model().RunBundleAdjustment(0, 1, 2);
    model().RunBundleAdjustment(0, 1, 0);
    ws.fixed_calibration = 0;
    ws.param_projection_distortion = 1;
    model().RunBundleAdjustment(0, 1, 0);
    ws.param_radial_distortion = 0;
    model().RunBundleAdjustment(0, 1, 0);
  });
  ASSERT_EQ(solver.runs.size(), 5u);
  // The mode follows the third argument. The mode-2 run reports fixed intrinsics 0 although
  // fixed_calibration is already 1; only the following mode-0 run reports 1. Distortion is −1
  // while projection distortion is off, 1 once it is on, and 0 with radial distortion at 0.
  const int modes[] = {1, 2, 0, 0, 0};
  const int fixed[] = {0, 0, 1, 0, 0};
  const int distortion[] = {-1, -1, -1, 1, 0};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(solver.runs[k].mode, modes[k]) << k;
    EXPECT_EQ(solver.runs[k].fixed_intrinsics, fixed[k]) << k;
    EXPECT_EQ(solver.runs[k].distortion, distortion[k]) << k;
  }
  // Each packed camera's distortion type follows the run's switch, and with radial distortion 0
  // the k1 packed is 0.
  EXPECT_EQ(solver.runs[3].cameras[0].distortion_type, 1);
  EXPECT_EQ(solver.runs[4].cameras[0].distortion_type, 0);
  EXPECT_EQ(solver.runs[4].cameras[0].k1, 0.0f);
  // The value stays at 0 after a run. Set back to 2, a run with projection distortion on leaves it
  // at 1.
  EXPECT_EQ(ws.param_radial_distortion, 0);
  ws.param_radial_distortion = 2;
  Log([&] { model().RunBundleAdjustment(0, 1, 0); });
  EXPECT_EQ(ws.param_radial_distortion, 1);
}

// Large models in the expansion loop leave untagged two-view points to
// triangulation; their full adjustments are timed and counted.
TEST_F(BundleDriverTest, LargeModelsLeaveUntouchedTwoViewPointsOut) {
  // Points 0..4 (tracks 1..5) are seen by cameras 0 and 1 only; points 5..9 by all four cameras.
  scene.cameras = 4;
  scene.points = 10;
  scene.visible = [](int camera, int point) { return point >= 5 || camera < 2; };
  Build();
  model().track_list[3].change_tag = 2;
  // A projection count this large marks the model as large. The driver recounts it, to 30.
  model().projection_count = 30000;
  solver.focal_step = 0;
  // Passed: the 5 four-view points plus tagged two-view track 3, 6 points with 5 × 4 + 2 = 22
  // projections. The focal step is 0, so re-triangulated points must return to the truth.
  Log([&] { EXPECT_EQ(model().RunBundleAdjustment(0, 0, 0), 1); });
  ASSERT_EQ(solver.runs.size(), 1u);
  EXPECT_EQ(solver.runs[0].points.size(), 6u);
  EXPECT_EQ(solver.runs[0].measured.size(), 22u);
  EXPECT_EQ(model().projection_count, 30);
  // The untagged two-view tracks were left out, then re-triangulated from unchanged cameras and
  // flagged as adjusted.
  for (int t : {1, 2, 4, 5}) {
    EXPECT_EQ(model().track_list[t].ba_flag, 1) << t;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(model().track_list[t].position[i], scene.xyz[t - 1][i], 1e-4) << t;
  }
  EXPECT_NEAR(model().track_list[3].position[2], scene.xyz[2][2] + 0.5, 1e-6);

  const std::vector<int>& full = model().model_info.statistics_full;
  ASSERT_EQ(full.size(), 12u);
  // Entries 3 to 5 are the 22 projections and the solver's 7 iterations and 21 CG steps. Entries
  // 10 and 11 are its errors 9.0 and 1.5 times 1000.
  EXPECT_EQ(std::vector<int>(full.begin(), full.begin() + 6), (std::vector<int>{4, 4, 6, 22, 7, 21}));
  EXPECT_EQ(full[10], 9000);
  EXPECT_EQ(full[11], 1500);
  ASSERT_EQ(model().model_info.timing_rows.size(), 25u);
  EXPECT_EQ(model().model_info.timing_rows[0], 4);
  // Timing row 2 holds the recounted projection count of 30.
  EXPECT_EQ(model().model_info.timing_rows[2], 30);
  EXPECT_EQ(model().model_info.cameras_at_full_adjustment, 4);
  EXPECT_GT(ws.bundle_time_full, 0.0f);

  // A harvest is a full adjustment counted apart.
  const float full_time = ws.bundle_time_full;
  // The −1 first argument runs a harvest. It fills the harvest statistics, leaves the full ones at
  // twelve entries, and still adds to the full-adjustment time.
  Log([&] { model().RunBundleAdjustment(-1, 1, 0); });
  EXPECT_EQ(model().model_info.statistics_harvest.size(), 12u);
  EXPECT_EQ(model().model_info.statistics_full.size(), 12u);
  EXPECT_GT(ws.bundle_time_full, full_time);
  EXPECT_GE(ws.bundle_time_total, ws.bundle_time_full);
  EXPECT_TRUE(ModelIsConsistent(model()));
}

// The refusing solver reports NaN errors. The driver returns 0, logs an error, and writes nothing
// back.
TEST_F(BundleDriverTest, RefusedRunChangesNothingAndFails) {
  scene.cameras = 4;
  Build();
  solver.refuse = true;
  const std::vector<PMatrix> before = model().camera_matrices;
  const double z = model().track_list[3].position[2];
  std::string log = Log([&] { EXPECT_EQ(model().RunBundleAdjustment(0, 1, 0), 0); });
  EXPECT_TRUE(Contains(log, "ERROR: bundle adjustment failed\r\n")) << log;
  // Bit-identical cameras and the unchanged point show that no write-back happened at all.
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(SameCamera(model().camera_matrices[k], before[k])) << k;
  EXPECT_EQ(model().track_list[3].position[2], z);
  // The model's final error stays at 0.
  EXPECT_EQ(model().model_info.final_error, 0.0f);
}

TEST_F(BundleDriverTest, SortMovesOlderCamerasLeastTouchedByChangesToTheFront) {
  scene.cameras = 14;
  scene.points = 14;
  // Point j is seen by cameras j and j + 1 only.
  scene.visible = [](int camera, int point) { return camera == point || camera == (point + 1) % 14; };
  // Track t holds point t − 1, so tags of 20 land on tracks 3 and 8, above the threshold 15. The
  // tag of 1 on track 9 stays below it.
  Build();
  // Tags on tracks 3 (cameras 2, 3) and 8 (cameras 7, 8): 20 each, above 15.
  model().track_list[3].change_tag = 20;
  model().track_list[8].change_tag = 20;
  model().track_list[9].change_tag = 1;
  model().model_info.constant_camera_count = 0;
  // Newest 2: the older 12 are sorted, keeping the order within each group.
  EXPECT_EQ(model().SortFramesByNewT(2, 1, 15), 8);
  EXPECT_EQ(model().camera_list, (std::vector<int>{0, 1, 4, 5, 6, 9, 10, 11, 2, 3, 7, 8, 12, 13}));

  model().camera_list = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  ws.sort_keep_count = 3;  // the newest three of the older ones stay put
  // Cameras 9..11 stay in place, so only 0..8 are sorted: 0, 1, 4, 5 and 6 go in front, returning
  // 5.
  EXPECT_EQ(model().SortFramesByNewT(2, 1, 15), 5);
  EXPECT_EQ(model().camera_list, (std::vector<int>{0, 1, 4, 5, 6, 2, 3, 7, 8, 9, 10, 11, 12, 13}));

  // Held cameras count as untouched.
  model().camera_list = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  ws.sort_keep_count = 0;
  model().model_info.constant_camera_count = 3;
  // Held cameras 0..2 join the untouched group even though camera 2 sees a tagged point, making 9.
  EXPECT_EQ(model().SortFramesByNewT(2, 1, 15), 9);
  EXPECT_EQ(model().camera_list, (std::vector<int>{0, 1, 2, 4, 5, 6, 9, 10, 11, 3, 7, 8, 12, 13}));

  // Ten older cameras or fewer: nothing.
  model().camera_list = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  ws.sort_keep_count = 0;
  // With the newest 4 excluded, ten older cameras remain, too few to sort: 0 is returned and the
  // order stays.
  EXPECT_EQ(model().SortFramesByNewT(4, 1, 15), 0);
  EXPECT_EQ(model().camera_list[2], 2);
}

// Three cameras on the x axis looking down +z; tracks given by hand.
class FinalizeTest : public BundleDriverTest {
 protected:
  // Replaces each camera with identity rotation, centre (k, 0, −10) and P = diag(1000, 1000, 1)·[R
  // | −R·C]. A point X then projects to x = 1000·(X₀ − k)/(X₂ + 10). Every other field is zeroed
  // by the memset.
  void SetUp() override {
    BundleDriverTest::SetUp();
    scene.cameras = 3;
    scene.points = 1;
    Build();
    for (int k = 0; k < 3; ++k) {
      const double C[3] = {double(k), 0, -10};
      double R[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
      PMatrix& p = model().camera_matrices[k];
      std::memset(&p, 0, sizeof(p));
      for (int i = 0; i < 3; ++i) {
        const double s = i < 2 ? 1000 : 1;
        for (int j = 0; j < 3; ++j) p.projection[i][j] = s * R[i][j];
        p.projection[i][3] = -s * C[i];
        for (int j = 0; j < 3; ++j) p.rotation[i][j] = R[i][j];
        p.center[i] = C[i];
      }
      p.focal = p.prior_focal = 1000;
    }
  }

  // A track of the first two cameras at X with exact measured points.
  int TwoViewTrack(const double X[3], int state, int tag, int feature) {
    // Feature indices up to 7 must be valid in both images, so the feature data and each model's
    // track map grow to 8 entries; the copy keeps the old entries and the new ones start at 0.
    ws.image_list[0]->ResizeFeatureData(8, 5);
    ws.image_list[1]->ResizeFeatureData(8, 5);
    Model& m = model();
    for (int k = 0; k < 2; ++k) {
      if (m.feature_counts[k] < 8) {
        int* grown = new int[8]();
        std::copy(m.feature_track_map[k], m.feature_track_map[k] + m.feature_counts[k], grown);
        delete[] m.feature_track_map[k];
        m.feature_track_map[k] = grown;
        m.feature_counts[k] = 8;
      }
    }
    // Each new track gets exact projections from the first two cameras. Both features point back
    // to the track, and the projection count grows by 2.
    const int t = m.AllocateTrackId();
    NViewMatcher::NVTrack& track = m.track_list[t];
    track = NViewMatcher::NVTrack();
    track.state = state;
    track.change_tag = tag;
    track.first_image = 0;
    track.second_image = 1;
    for (int c = 0; c < 3; ++c) track.position[c] = X[c];
    NViewMatcher::ObservationList& list = m.observation_lists[t];
    list.AllocateList(2, 3);
    list.count = 0;
    for (int k = 0; k < 2; ++k) {
      double x, y;
      BundleScene::Project(m.camera_matrices[k], 0, X, x, y);
      list.observations[list.count++] = {k, feature, float(x), float(y)};
      m.feature_track_map[k][feature] = t;
    }
    m.projection_count += 2;
    return t;
  }
};

TEST_F(FinalizeTest, UnadjustedPointsAreTriangulatedAgainAndDroppedBehindOrNarrow) {
  // min_views 3: two-view tracks are not adjusted but re-triangulated.
  const double ahead[3] = {0.5, 0.2, 0}, far[3] = {0.5, 0, 400};
  // Arguments are position, state, change tag and feature index. Each track uses its own feature,
  // so no two tracks share a map entry.
  const int kept = TwoViewTrack(ahead, 2, 0, 1);
  const int narrow = TwoViewTrack(far, 1, 0, 2);   // conflicting, under 0.15 degrees
  const int wide = TwoViewTrack(ahead, 1, 0, 3);   // conflicting, under 5.7 degrees
  // Camera 1 sees it at x = 150 instead of -50: the rays meet at
  // (-0.5, -0.2, -20), behind both cameras.
  const int behind = TwoViewTrack(ahead, 2, 0, 4);
  // Camera 0 sees the point at x = 50; this changes camera 1's observation from −50 to 150.
  model().observation_lists[behind].observations[1].x = 150;
  model().track_list[kept].position[0] = 99;  // no adjusted position to take

  // Track 1 is the scene's own three-view point: the only one adjusted.
  std::vector<int> excluded(model().track_count, 0);
  double adjusted[1][3] = {{1, 2, 3}};
  std::string log = Log([&] { model().FinalizeBundleAdjustment(0, excluded.data(), 3, adjusted); });

  EXPECT_EQ(model().track_list[1].position[2], 3);
  // The kept track's bogus 99 is replaced by re-triangulation.
  EXPECT_NEAR(model().track_list[kept].position[0], 0.5, 1e-6);
  EXPECT_EQ(model().track_list[kept].ba_flag, 1);
  // The narrow conflicting track is removed, the wide one stays, and the behind-camera track is
  // removed and counted in the log.
  EXPECT_EQ(model().track_list[narrow].state, 0);
  EXPECT_EQ(model().track_list[wide].state, 1);
  EXPECT_EQ(model().track_list[behind].state, 0);
  EXPECT_TRUE(Contains(log, "#points behind cam :\t1\r\n")) << log;
  // The count is taken before the removals.
  EXPECT_EQ(model().projection_count, 3 + 4 * 2);
  EXPECT_TRUE(ModelIsConsistent(model()));

  // Without the unstable-track removal an untagged narrow point stays.
  ws.param_remove_unstable_tracks = false;
  const int narrow2 = TwoViewTrack(far, 1, 0, 5);
  const int tagged = TwoViewTrack(far, 1, 1, 6);
  excluded.assign(model().track_count, 0);
  double again[3][3] = {{1, 2, 3}, {0.5, 0, 400}, {0, 0, 0}};
  Log([&] { model().FinalizeBundleAdjustment(0, excluded.data(), 3, again); });
  // Without the unstable-track removal, the untagged narrow track survives.
  EXPECT_EQ(model().track_list[narrow2].state, 1);
  // A tagged conflicting track was adjusted: it keeps its adjusted place but
  // still has to pass the angle test.
  EXPECT_EQ(model().track_list[tagged].state, 0);
  EXPECT_TRUE(ModelIsConsistent(model()));
}

TEST_F(BundleDriverTest, ChangingTheDistortionConventionTwiceRestoresK1) {
  scene.cameras = 4;
  Build();
  // Each camera gets its own k1 so the round trip can be checked per camera. Both steps are 0, so
  // only the conversion changes the cameras.
  for (int k = 0; k < 4; ++k) model().camera_matrices[k].radial_k1 = -1e-7 * (k + 1);
  solver.focal_step = 0;
  solver.point_step = 0;
  Log([&] { ws.ChangeDistortionType(); });
  EXPECT_EQ(ws.param_projection_distortion, 1);
  // The switch goes to 1 and camera 1's k1 of −2e-7 becomes 0.2, its sign flipped and its value
  // multiplied by 1e6. The conversion makes one solver run in projection convention.
  EXPECT_NEAR(model().camera_matrices[1].radial_k1, 2e-7 * 1e6, 1e-6);
  ASSERT_EQ(solver.runs.size(), 1u);
  EXPECT_EQ(solver.runs[0].distortion, ZerkSolver::kDistortionProjection);
  Log([&] { ws.ChangeDistortionType(); });
  EXPECT_EQ(ws.param_projection_distortion, 0);
  // Switching back restores every original k1 to 1e-13.
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(model().camera_matrices[k].radial_k1, -1e-7 * (k + 1), 1e-13) << k;
}

TEST_F(BundleDriverTest, RotationsAreMadeOrthonormalBeforeTheyAreAdjusted) {
  scene.cameras = 3;
  Build();
  // Drifted by 1e-4 off a rotation, as repeated single-precision rounding leaves it.
  PMatrix& bent = model().camera_matrices[1];
  const double drift[3][3] = {{1e-4, -2e-4, 0}, {0, 1e-4, 1e-4}, {-1e-4, 0, 2e-4}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) bent.rotation[i][j] += drift[i][j];
  bent.radial_k1 = -1e-7;
  bent.radial_k2 = 1e-12;
  // The scene's true camera, compared against the packed rotation.
  const PMatrix truth = scene.truth[1];
  solver.focal_step = 0;
  solver.point_step = 0;
  Log([&] { ws.RegularizeRotation(); });
  ASSERT_EQ(solver.runs.size(), 1u);
  const ZerkCamera& packed = solver.runs[0].cameras[1];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // The packed rotation stays within 1e-3 of the truth and is orthonormal in float precision.
      EXPECT_NEAR(packed.R[3 * i + j], truth.rotation[i][j], 1e-3);
      double d = -(i == j);
      for (int k = 0; k < 3; ++k) d += double(packed.R[3 * i + k]) * packed.R[3 * j + k];
      EXPECT_NEAR(d, 0, 1e-6) << i << j;
    }
  }
  EXPECT_FLOAT_EQ(packed.k1, -1e-7f);
  // k1 is packed unchanged and k2 is cleared. The written-back rotation is also orthonormal.
  EXPECT_EQ(model().camera_matrices[1].radial_k2, 0);
  EXPECT_LT(MaxOrthonormalityError(model().camera_matrices[1]), 1e-6);
}

TEST_F(BundleDriverTest, SharedCalibrationIsAppliedThenAdjustedWithIntrinsicsHeld) {
  scene.cameras = 4;
  Build();
  // The applied values are visible below: focal length 800, and the last number gives k1 = −0.064
  // / 800².
  Log([&] { ws.SetGlobalCalibration("K=800,400,800,300,-0.064"); });
  EXPECT_EQ(ws.fixed_calibration, 1);
  ASSERT_EQ(solver.runs.size(), 2u);
  // Cameras held first with the new focal, then everything with the intrinsics held.
  EXPECT_EQ(solver.runs[0].mode, 2);
  EXPECT_EQ(solver.runs[0].fixed_intrinsics, 0);
  EXPECT_EQ(solver.runs[0].cameras[2].f, 800.0f);
  EXPECT_FLOAT_EQ(solver.runs[0].cameras[2].k1, -0.064f / (800 * 800));
  EXPECT_EQ(solver.runs[1].mode, 0);
  EXPECT_EQ(solver.runs[1].fixed_intrinsics, 1);
  // Camera centres stay at the truth through both runs.
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(model().camera_matrices[k].center[i], scene.truth[k].center[i], 1e-4);

  // The same text again changes nothing.
  Log([&] { ws.SetGlobalCalibration("K=800,400,800,300,-0.064"); });
  EXPECT_EQ(solver.runs.size(), 2u);
  // An invalid text clears the calibration and adjusts nothing.
  Log([&] { ws.SetGlobalCalibration("K=800"); });
  EXPECT_EQ(ws.fixed_calibration, 0);
  EXPECT_EQ(solver.runs.size(), 2u);
}

TEST_F(BundleDriverTest, WorkspaceAdjustmentTakesTheFlagsForOneCallOnly) {
  scene.cameras = 4;
  Build();
  // A second, empty model in the workspace.
  Model* second = ws.NewModelNV();
  model().patches.resize(3);
  model().model_transform.state = 2;
  model().model_info.points_added = 9;
  model().observation_lists[1].observations[0].x = 12345;

  // The third argument turns common calibration on for this call only; it is back at 0 afterwards.
  // The model's patches, transform state and added-points count are also reset by the call.
  std::string log = Log([&] { ws.RunBundleAdjustmentNV(1, 0, 1, 0); });
  EXPECT_TRUE(Contains(log, "Enable common calibration temporarily\r\n")) << log;
  EXPECT_EQ(ws.common_calibration, 0);
  EXPECT_EQ(solver.runs.size(), 1u);  // the empty second model runs nothing
  EXPECT_TRUE(model().patches.empty());
  EXPECT_EQ(model().model_transform.state, 0);
  EXPECT_EQ(model().model_info.points_added, 0);
  // Measured points come again from the photos' feature locations.
  EXPECT_EQ(solver.runs[0].measured[0].x, (*ws.image_list[0]->locations)[0][0] - 400);

  // The fourth argument turns on fixed calibration for one call, which shows as fixed intrinsics
  // in the run and leaves the setting at 0.
  log = Log([&] { ws.RunBundleAdjustmentNV(1, 0, 0, 1); });
  EXPECT_TRUE(Contains(log, "Enable fixed calibration temporarily\r\n")) << log;
  ASSERT_EQ(solver.runs.size(), 2u);
  EXPECT_EQ(solver.runs[1].fixed_intrinsics, 1);
  EXPECT_EQ(ws.fixed_calibration, 0);

  // Only the current model when the view shows it alone.
  ws.visual_param.single_model = 1;
  ws.current_model = 1;
  Log([&] { ws.RunBundleAdjustmentNV(1, 0, 0, 0); });
  EXPECT_EQ(solver.runs.size(), 2u);
  EXPECT_EQ(second->camera_count(), 0);
}

TEST_F(BundleDriverTest, ReserveAsksTheGpuSolverOnly) {
  // The GPU is preferred by default, so the counts reach the solver and are logged. Both device
  // slots hold the same solver, so the second check only shows whether Reserve is called at all.
  std::string log = Log([&] { ws.ReserveGraphicStorage(3, 40, 120); });
  EXPECT_EQ(solver.reserved, (std::vector<size_t>{3, 40, 120}));
  EXPECT_TRUE(Contains(log, "Reserve for 3, 40, 120\r\n"));
  solver.reserved.clear();
  ws.param_zrk_prefer_gpu = 0;
  ws.ReserveGraphicStorage(3, 40, 120);
  EXPECT_TRUE(solver.reserved.empty());
}

// ---- With the library

class BundleLibraryTest : public ::testing::Test {
 protected:
  // Points the global work path at the build's binary directory so the library loads from there.
  // TearDown restores the saved path for later tests.
  void SetUp() override {
    memcpy(saved_, GlobalUtil::szWorkPath, sizeof(saved_));
    snprintf(GlobalUtil::szWorkPath, sizeof(GlobalUtil::szWorkPath), "%s", KORV_BIN_DIR);
  }
  void TearDown() override { memcpy(GlobalUtil::szWorkPath, saved_, sizeof(saved_)); }

  char saved_[GlobalUtil::kPathMax];
};

// 20 cameras, 2000 points, 1 px noise, a perturbed start; two cameras held
// fix the frame so that the result can be compared with the truth.
TEST_F(BundleLibraryTest, ConvergesToTheNoiseFloorInBothDistortionConventions) {
  // One case per distortion convention, each with its own k1 value.
  struct Case {
    int projection_distortion;
    double k1;
  } cases[] = {{0, -4e-7}, {1, -0.2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.projection_distortion);
    LibZerkSolver library;
    NViewMatcher ws;
    ws.zrk_library = &library;
    ws.param_projection_distortion = c.projection_distortion;
    ws.param_bundle_part_iteration = 100;
    BundleScene scene;
    scene.cameras = 20;
    scene.points = 2000;
    scene.noise = 1;
    scene.k1 = c.k1;
    scene.perturb = 0.01;
    scene.centre_error = 0.3;
    scene.focal_error = 0.02;
    scene.exact_cameras = 2;
    Log([&] { scene.Build(ws); });
    Model& model = *ws.model_list[0];
    const std::vector<PMatrix> start = model.camera_matrices;
    // The floor is the error of the true cameras and points against the noisy measurements; its
    // range is checked before the floor is used as a bound.
    const double floor = BundleScene::MeanSquaredError(model, c.projection_distortion, scene.truth, &scene.xyz);
    EXPECT_GT(floor, 1.6);
    EXPECT_LT(floor, 2.4);

    // Two cameras held: 18 free, 2000 × 20 = 40000 projections.
    std::string log = Log([&] { EXPECT_EQ(model.RunBundleAdjustment(2, 1, 0), 1); });
    EXPECT_TRUE(Contains(log, "ZRK: 2000 3D pts, 18 cams and 40000 projs...\r\n")) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    // At or below the error of the true scene, and consistent with the model.
    EXPECT_LE(model.model_info.final_error, floor * 1.001);
    EXPECT_GT(model.model_info.final_error, floor * 0.85);
    EXPECT_NEAR(BundleScene::MeanSquaredError(model, c.projection_distortion, model.camera_matrices, nullptr),
                model.model_info.final_error, 0.01);

    for (int k = 0; k < 2; ++k) EXPECT_TRUE(SameCamera(model.camera_matrices[k], start[k])) << k;
    for (int k = 2; k < 20; ++k) {
      const PMatrix& p = model.camera_matrices[k];
      EXPECT_LT(MaxOrthonormalityError(p), 1e-6) << k;
      // Within the focal length's coupling with depth at this noise.
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(p.center[i], scene.truth[k].center[i], 0.05) << k;
      EXPECT_NEAR(p.focal, 1000, 5) << k;
      EXPECT_NEAR(p.radial_k1, c.k1, std::fabs(c.k1) * 0.1) << k;
      EXPECT_EQ(p.radial_k2, 0);
    }
    double worst = 0;
    // Tracks are numbered from 1, so scene point j is track j + 1.
    for (int j = 0; j < 2000; ++j)
      for (int i = 0; i < 3; ++i)
        worst = std::max(worst, std::fabs(model.track_list[j + 1].position[i] - scene.xyz[j][i]));
    EXPECT_LT(worst, 0.02);
    EXPECT_EQ(model.camera_list.size(), 20u);
    EXPECT_TRUE(ModelIsConsistent(model));
  }
}

TEST_F(BundleLibraryTest, FullAdjustmentWithOneSharedFocalLength) {
  LibZerkSolver library;
  NViewMatcher ws;
  ws.zrk_library = &library;
  ws.common_calibration = 1;
  // A stop value of 0 keeps the solver from ending early.
  ws.param_bundle_stop_mse = 0;
  BundleScene scene;
  scene.cameras = 8;
  scene.points = 300;
  scene.perturb = 0.005;
  scene.focal_error = 0.03;
  Log([&] { scene.Build(ws); });
  Model& model = *ws.model_list[0];
  // Each camera starts from its own wrong focal length.
  for (int k = 0; k < 8; ++k) {
    PMatrix& p = model.camera_matrices[k];
    // Scaling rows 0 and 1 of P and the focal length by the same s changes only the focal length.
    // Camera k starts at 1000 + 5k.
    const double s = (1000 + 5 * k) / p.focal;
    for (int j = 0; j < 4; ++j) p.projection[0][j] *= s, p.projection[1][j] *= s;
    p.focal *= s;
  }
  std::string log = Log([&] { EXPECT_EQ(model.RunBundleAdjustment(0, 1, 0), 1); });
  EXPECT_LT(model.model_info.final_error, 1e-3) << log;
  // With common calibration, every camera ends with exactly camera 0's focal length, near 1000.
  for (int k = 1; k < 8; ++k) EXPECT_EQ(model.camera_matrices[k].focal, model.camera_matrices[0].focal);
  EXPECT_NEAR(model.camera_matrices[0].focal, 1000, 1);
}

TEST_F(BundleLibraryTest, OneCameraIsRefinedAgainstFixedPointsOrLeftAlone) {
  LibZerkSolver library;
  NViewMatcher ws;
  ws.zrk_library = &library;
  BundleScene scene;
  scene.cameras = 2;
  scene.points = 60;
  Log([&] { scene.Build(ws); });
  Model& model = *ws.model_list[0];
  const PMatrix truth = scene.truth[1];
  // Exact projections of the true camera. Every fourth point is flagged unused, leaving 45 of 60.
  double x[60][2], X[60][3];
  char use[60];
  for (int j = 0; j < 60; ++j) {
    for (int i = 0; i < 3; ++i) X[j][i] = scene.xyz[j][i];
    BundleScene::Project(truth, 0, X[j], x[j][0], x[j][1]);
    use[j] = j % 4 != 0;
  }
  x[0][0] += 500;  // an outlier, left out by the flags
  PMatrix start;
  const double C[3] = {truth.center[0] + 0.2, truth.center[1] - 0.1, truth.center[2]};
  // Start: centre off by 0.2 and 0.1, focal length 1050, and small rotation angles.
  BundleScene::MakeCamera(start, 1050, C, 0.01, 0, -0.01);

  PMatrix camera = start;
  std::string log;
  // The result is the number of projections used, 45.
  log = Log([&] { EXPECT_EQ(model.BundleCameraMatrix(camera, x, X, 60, use, 0, 1.0), 45); });
  EXPECT_TRUE(Contains(log, "Pose Estimation with Bundle [45 projs] \r\n")) << log;
  EXPECT_TRUE(Contains(log, "Focal Length [1050.000] -> [")) << log;
  // From 0.2 and 50 px off to the solver's stop value (a fraction of a pixel).
  EXPECT_NEAR(camera.focal, 1000, 2);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(camera.center[i], truth.center[i], 0.02);
  EXPECT_LT(MaxOrthonormalityError(camera), 1e-6);

  // An error bound below what the fit reaches keeps the camera as it was.
  camera = start;
  // A negative error bound is never met. The result is 0, an error is logged, and the camera stays
  // bit-identical to the start.
  log = Log([&] { EXPECT_EQ(model.BundleCameraMatrix(camera, x, X, 60, use, 0, -1.0), 0); });
  EXPECT_TRUE(Contains(log, "ERROR:  [e=")) << log;
  EXPECT_TRUE(SameCamera(camera, start));
}

// Moves every camera and point of a model by `off`.
void MoveModel(Model& model, const double off[3]) {
  // Recovers t from P, where rows 0 and 1 include the focal length, subtracts R·off, and rebuilds
  // with SetFRt. The centre −Rᵀt therefore moves by +off.
  for (int image : model.camera_list) {
    PMatrix& p = model.camera_matrices[image];
    double R[3][3], t[3];
    std::copy(&p.rotation[0][0], &p.rotation[0][0] + 9, &R[0][0]);
    for (int i = 0; i < 3; ++i)
      t[i] = p.projection[i][3] / (i < 2 ? p.focal : 1.0) - (R[i][0] * off[0] + R[i][1] * off[1] + R[i][2] * off[2]);
    p.SetFRt(p.focal, R, t);
  }
  // Tracks start at 1, matching the 1-based numbering used throughout.
  for (int t = 1; t < model.track_count; ++t)
    for (int k = 0; k < 3; ++k) model.track_list[t].position[k] += off[k];
}

// The cameras as a model file carries them, rotation and centre: P rebuilt
// from those two.
std::vector<PMatrix> FromCentres(const Model& model) {
  // Rebuilds P from rotation and centre alone, discarding the stored fourth column, so errors are
  // measured as the rotation and centre alone would give them.
  std::vector<PMatrix> cameras = model.camera_matrices;
  for (PMatrix& p : cameras) {
    for (int i = 0; i < 3; ++i) {
      const double s = i < 2 ? p.focal : 1.0;
      double t = 0;
      for (int j = 0; j < 3; ++j) {
        p.projection[i][j] = s * p.rotation[i][j];
        t -= p.rotation[i][j] * p.center[j];
      }
      p.projection[i][3] = s * t;
    }
  }
  return cameras;
}

// The same scene near the origin and at world coordinates of a few million
// (UTM): the adjustment starts from and ends at the same error, held cameras
// stay bit for bit, and points adjusted against held cameras (which fix
// them, unlike free cameras that leave the frame to the solver) end where
// they end near the origin.
TEST_F(BundleLibraryTest, AModelFarFromTheOriginAdjustsAsNearIt) {
  // Constant −1 with mode 2 holds all eight cameras; a count of 3 holds cameras 0..2; the last
  // case holds none.
  struct Case {
    const char* name;
    int constant, mode, held;  // held: leading cameras kept by the count
  } cases[] = {
      {"points only (add with fixcam)", -1, 2, 0},
      {"existing cameras held (resume with fixcam)", 0, 0, 3},
      {"everything free", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Run {
      LibZerkSolver library;
      NViewMatcher ws;
      BundleScene scene;
      std::vector<PMatrix> start;
      std::string log;
    } runs[2];
    const double off[3] = {500000, 5000000, 0};
    // Run 0 builds the scene near the origin; run 1 builds the same scene and moves it by off
    // before adjusting.
    for (int r = 0; r < 2; ++r) {
      Run& run = runs[r];
      run.ws.zrk_library = &run.library;
      run.scene.cameras = 8;
      run.scene.points = 300;
      run.scene.noise = 0.5;
      run.scene.perturb = 0.005;
      Log([&] { run.scene.Build(run.ws); });
      Model& model = *run.ws.model_list[0];
      if (r == 1) MoveModel(model, off);
      model.model_info.constant_camera_count = c.held;
      run.start = model.camera_matrices;
      run.log = Log([&] { EXPECT_EQ(model.RunBundleAdjustment(c.constant, 1, c.mode), 1); });
    }
    const Model& near = *runs[0].ws.model_list[0];
    const Model& far = *runs[1].ws.model_list[0];
    // The starting error is read from the first adjustment's log line. Near and far must agree on
    // it, on the final error, and on the error recomputed from rotations and centres, each to 0.1
    // %.
    const double start = korv_test::FirstAdjustmentStartError(runs[0].log);
    EXPECT_GT(start, 1) << runs[0].log;
    EXPECT_NEAR(korv_test::FirstAdjustmentStartError(runs[1].log), start, 1e-3 * start) << runs[1].log;
    EXPECT_NEAR(far.model_info.final_error, near.model_info.final_error, 1e-3 * near.model_info.final_error);
    const double near_mse = BundleScene::MeanSquaredError(near, 0, FromCentres(near), nullptr);
    EXPECT_NEAR(BundleScene::MeanSquaredError(far, 0, FromCentres(far), nullptr), near_mse, 1e-3 * near_mse);
    // Mode 2 holds all 8 cameras; otherwise the held count of the case.
    const int held = c.mode == 2 ? 8 : c.held;
    for (int k = 0; k < held; ++k) {
      EXPECT_TRUE(SameCamera(far.camera_matrices[k], runs[1].start[k])) << k;
      EXPECT_TRUE(SameCamera(near.camera_matrices[k], runs[0].start[k])) << k;
    }
    ASSERT_EQ(far.track_count, near.track_count);
    int live = 0;
    for (int t = 1; t < near.track_count; ++t) {
      EXPECT_EQ(far.track_list[t].state, near.track_list[t].state) << t;
      if (near.track_list[t].state <= 0) continue;
      ++live;
      // Positions are compared only when every camera is held. Free cameras leave the frame to the
      // solver, so their points may end in a shifted frame.
      if (held < 8) continue;
      for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(far.track_list[t].position[i] - off[i], near.track_list[t].position[i], 1e-5) << t;
    }
    // Every one of the 300 scene points must stay live in both runs.
    EXPECT_EQ(live, 300);
  }
}

TEST_F(BundleLibraryTest, WithoutTheLibraryEveryAdjustmentFailsAndSaysSo) {
  // Without a library, each attempt logs the load error again and returns 0.
  LibZerkSolver library("libzrk_not_installed.so");
  NViewMatcher ws;
  ws.zrk_library = &library;
  BundleScene scene;
  scene.perturb = 0.01;
  Log([&] { scene.Build(ws); });
  Model& model = *ws.model_list[0];
  const std::vector<PMatrix> before = model.camera_matrices;
  const double z = model.track_list[5].position[2];
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string log = Log([&] { EXPECT_EQ(model.RunBundleAdjustment(0, 0, 0), 0); });
    EXPECT_TRUE(Contains(log, "ERROR: unable to Load libzrk.so")) << log;
  }
  // The workspace-level call fails the same way. Cameras, points, final error and total time all
  // stay as they were.
  Log([&] { ws.RunBundleAdjustmentNV(1, 0, 0, 0); });
  for (int k = 0; k < scene.cameras; ++k) EXPECT_TRUE(SameCamera(model.camera_matrices[k], before[k])) << k;
  EXPECT_EQ(model.track_list[5].position[2], z);
  EXPECT_EQ(model.model_info.final_error, 0.0f);
  EXPECT_EQ(ws.bundle_time_total, 0.0f);
}

}  // namespace
