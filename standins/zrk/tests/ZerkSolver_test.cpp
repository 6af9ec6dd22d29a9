/*
 * Exercises a bundle-adjustment library loaded at run time with dlopen, through solvers made by
 * its creator symbol and never freed. Each test builds a synthetic scene with the zrk_test
 * helpers, perturbs it, sets limits with Configure, hands the scene's arrays to a solver with
 * Load, calls Run, then checks the error the solver reports and the values it wrote back into
 * those same arrays. Several tests reuse one solver for many runs, so Configure and Load come
 * before every Run. Per-run switches such as distortion type, fixed intrinsics, bundle mode and
 * focal mask follow Load. A focal mask set before the cameras makes the run fail.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SyntheticBundle.h"
#include "ZerkSolver.h"

namespace {

using zrk_test::MakeScene;
using zrk_test::MeanSquaredError;
using zrk_test::Perturb;
using zrk_test::Scene;
using zrk_test::SceneOptions;

// Opened once by its plain name, the way the program opens it, and never
// closed: solvers live until the library is unloaded.
void* Library() {
  // The static is set only on the first call, so a failed open stays null and every later call
  // returns null without retrying. RTLD_NOW makes unresolved symbols fail at load rather than at
  // first use.
  static void* handle = dlopen("libzrk.so", RTLD_NOW);
  return handle;
}

ZerkSolver* NewSolver(int device = ZerkSolver::kDeviceGpu) {
  void* handle = Library();
  if (!handle) return nullptr;
  // Null comes back when the library or the creator symbol is missing, or when the creator refuses
  // the device; the first test expects that for device number 3.
  auto create = reinterpret_cast<NewZerkSolverProc>(dlsym(handle, ZERK_CREATOR_NAME));
  return create ? create(device) : nullptr;
}

void Load(ZerkSolver* solver, Scene* s) {
  // Only sizes and data pointers are passed, and tests read the scene after Run to see the
  // adjusted values. The vectors must therefore not be resized between Load and Run. Projection j
  // is measured[j], the image of point point_index[j] in camera camera_index[j]; the three arrays
  // run in parallel.
  solver->SetCameras(s->cameras.size(), s->cameras.data());
  solver->SetPoints(s->points.size(), s->points.data());
  solver->SetProjections(s->measured.size(), s->measured.data(), s->point_index.data(), s->camera_index.data());
}

// Config() returns the solver's own struct, so these writes last for later runs. A stop_mse of 0
// leaves only the iteration limit or convergence to end a run, while the tests use 1e6 to end it
// before the first step.
void Configure(ZerkSolver* solver, int iterations, float stop_mse) {
  ZerkConfig* config = solver->Config();
  config->max_iterations = iterations;
  config->stop_mse = stop_mse;
}

// A bytewise comparison catches any write-back at all, even one that changes a value by less than
// a tolerance would notice.
bool SameBytes(const ZerkCamera& a, const ZerkCamera& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }
bool SameBytes(const ZerkPoint& a, const ZerkPoint& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// R is read row-major, and entry (i, j) of R·Rᵀ is the dot product of rows i and j. The result is
// the largest gap from the identity, or |det − 1| if larger. A reflection therefore scores 2 even
// when its rows are orthonormal.
double OrthonormalityError(const ZerkCamera& c) {
  double worst = 0.0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double dot = 0.0;
      for (int k = 0; k < 3; ++k) dot += double(c.R[i * 3 + k]) * c.R[j * 3 + k];
      worst = std::max(worst, std::fabs(dot - (i == j ? 1.0 : 0.0)));
    }
  }
  // Cofactor expansion of the determinant along the first row.
  const float* R = c.R;
  const double det = R[0] * (R[4] * R[8] - R[5] * R[7]) - R[1] * (R[3] * R[8] - R[5] * R[6]) +
                     R[2] * (R[3] * R[7] - R[4] * R[6]);
  return std::max(worst, std::fabs(det - 1.0));
}

void Centre(const ZerkCamera& c, double* o) {
  // Column k of R dotted with t gives centre = −Rᵀt, the point that maps to camera coordinate
  // zero. For example, R = identity and t = (1, 2, 3) gives (−1, −2, −3).
  for (int k = 0; k < 3; ++k) o[k] = -(c.R[k] * double(c.t[0]) + c.R[3 + k] * double(c.t[1]) + c.R[6 + k] * double(c.t[2]));
}

TEST(ZerkLibrary, OpensByNameAndCreatesSolversForBothDevices) {
  void* handle = Library();
  ASSERT_NE(handle, nullptr) << dlerror();
  auto version = reinterpret_cast<ZerkSolverGetVersionProc>(dlsym(handle, ZERK_VERSION_NAME));
  ASSERT_NE(version, nullptr);
  // The streamed text is printed only when the check fails.
  EXPECT_GT(version(), 104) << "the program only hands over a focal mask above 104";
  ZerkSolver* gpu = NewSolver(ZerkSolver::kDeviceGpu);
  ZerkSolver* cpu = NewSolver(ZerkSolver::kDeviceCpu);
  ASSERT_NE(gpu, nullptr);
  ASSERT_NE(cpu, nullptr);
  // Each creator call gives a distinct object. Config() returns the same pointer every time, which
  // Configure relies on.
  EXPECT_NE(gpu, cpu);
  EXPECT_EQ(NewSolver(3), nullptr);
  EXPECT_EQ(gpu->Config(), gpu->Config());
}

// 20 cameras, 2000 points, 1 px noise, two cameras held to fix the gauge.
TEST(ZerkBundle, ConvergesToNoiseFloorAndHoldsConstantCameras) {
  ZerkSolver* solver = NewSolver();
  ASSERT_NE(solver, nullptr);
  SceneOptions o;
  const Scene truth = MakeScene(o);
  Scene s = truth;
  // constant is a float flag, and 1 marks the camera as held.
  s.cameras[0].constant = s.cameras[1].constant = 1.0f;
  Perturb(&s, 7);
  const Scene start = s;
  // The truth's error is the noise floor; the second argument is the distortion type, 0 here.
  const double truth_mse = MeanSquaredError(truth, 0);
  const double start_mse = MeanSquaredError(s, 0);
  // The perturbation must raise the error well above the floor, or convergence would prove
  // nothing.
  ASSERT_GT(start_mse, 20.0 * truth_mse);

  Configure(solver, 50, 0.0f);
  Load(solver, &s);
  solver->Run();

  const ZerkConfig* config = solver->Config();
  // The solver's initial error matches the helper's error of the perturbed start within 0.1%, so
  // both measure the same quantity.
  EXPECT_NEAR(config->initial_mse, start_mse, 1e-3 * start_mse);
  EXPECT_EQ(config->final_mse, solver->MeanSquaredError());
  // The least-squares optimum lies at or below the truth's error, and not
  // far below it: 6160 parameters against 80000 coordinates.
  EXPECT_LE(solver->MeanSquaredError(), truth_mse * 1.0001);
  // Fitting 6160 parameters to 80000 coordinates should lower the error to about 1 − 6160/80000 ≈
  // 0.923 of the floor; 0.85 leaves room for chance.
  EXPECT_GT(solver->MeanSquaredError(), 0.85 * truth_mse);
  // The helper's error of the written-back scene equals the reported final error, so the values
  // written back are the ones that reached it.
  EXPECT_NEAR(MeanSquaredError(s, 0), solver->MeanSquaredError(), 1e-3 * truth_mse);
  EXPECT_GT(config->iterations, 0);
  EXPECT_LE(config->iterations, 50);
  EXPECT_GT(config->cg_steps, 0);
  EXPECT_GT(config->seconds, 0.0);

  // Held cameras must not be written at all.
  EXPECT_TRUE(SameBytes(s.cameras[0], start.cameras[0]));
  EXPECT_TRUE(SameBytes(s.cameras[1], start.cameras[1]));
  // Per-camera focal lengths leave depth along each optical axis loosely
  // determined, so centres are judged against the start's error.
  double start_error = 0.0, end_error = 0.0;
  for (size_t i = 0; i < s.cameras.size(); ++i) {
    SCOPED_TRACE(i);
    // Rotations stay orthonormal after being written back as floats. Each focal length also
    // returns to within 0.5% of the true one.
    EXPECT_LT(OrthonormalityError(s.cameras[i]), 2e-6);
    EXPECT_NEAR(s.cameras[i].f, o.focal, 0.005 * o.focal);
    double got[3], was[3], want[3];
    Centre(s.cameras[i], got);
    Centre(start.cameras[i], was);
    Centre(truth.cameras[i], want);
    for (int k = 0; k < 3; ++k) {
      // Each centre coordinate must lie within 0.04 of the truth. The summed squared centre error
      // must also fall below a tenth of the start's error.
      EXPECT_NEAR(got[k], want[k], 0.04);
      start_error += (was[k] - want[k]) * (was[k] - want[k]);
      end_error += (got[k] - want[k]) * (got[k] - want[k]);
    }
  }
  EXPECT_LT(end_error, 0.1 * start_error);
}

TEST(ZerkBundle, StopsAtIterationLimitOrBelowStopValue) {
  ZerkSolver* solver = NewSolver();
  ASSERT_NE(solver, nullptr);
  SceneOptions o;
  o.cameras = 6;
  o.points = 200;
  Scene s = MakeScene(o);
  s.cameras[0].constant = s.cameras[1].constant = 1.0f;
  Perturb(&s, 3);
  const Scene start = s;
  // Every run gets its own copy of start, because Run overwrites the scene it was loaded with.
  // Here limited keeps the state after one step.
  Scene limited = start;
  Configure(solver, 1, 0.0f);
  Load(solver, &limited);
  solver->Run();
  EXPECT_EQ(solver->Config()->iterations, 1);

  Configure(solver, 100, 0.0f);
  Load(solver, &s);
  solver->Run();
  // A full run ends below the helper's error of the one-step result.
  EXPECT_LT(solver->MeanSquaredError(), MeanSquaredError(limited, 0));
  const float converged = solver->MeanSquaredError();
  const int all_iterations = solver->Config()->iterations;

  Scene early = start;
  // A stop value of 1.5 × converged ends the run early. The error then lies between the converged
  // value and the stop value, and fewer iterations are used.
  Configure(solver, 100, 1.5f * converged);
  Load(solver, &early);
  solver->Run();
  EXPECT_LT(solver->MeanSquaredError(), 1.5f * converged);
  EXPECT_GT(solver->MeanSquaredError(), converged);
  EXPECT_LT(solver->Config()->iterations, all_iterations);

  // Already below the stop value: nothing moves.
  Scene again = start;
  // A stop value of 1e6 lies above any start error. The run reports 0 iterations and a final error
  // equal to the initial one, and point 0 stays byte for byte the same.
  Configure(solver, 100, 1e6f);
  Load(solver, &again);
  solver->Run();
  EXPECT_EQ(solver->Config()->iterations, 0);
  EXPECT_EQ(solver->MeanSquaredError(), solver->Config()->initial_mse);
  EXPECT_TRUE(SameBytes(again.points[0], start.points[0]));
}

// A model that fits well overall but holds one camera far from its best
// focal length and distortion (a camera just added to many adjusted ones):
// its error hides below the stop value, yet that camera must be adjusted.
TEST(ZerkBundle, CameraHiddenBelowTheStopValueIsStillAdjusted) {
  ZerkSolver* solver = NewSolver();
  ASSERT_NE(solver, nullptr);
  SceneOptions o;
  o.cameras = 30;
  o.points = 400;
  o.noise = 0.1;
  o.distortion = ZerkSolver::kDistortionMeasurement;
  o.k1 = 0.1 / (o.focal * o.focal);  // the measurement type takes k1 per squared pixel
  Scene s = MakeScene(o);
  // A reference into the scene: the last camera gets a focal length 1.5% too long and no radial
  // term, while every other camera stays exact.
  ZerkCamera& added = s.cameras.back();
  added.f *= 1.015f;
  added.k1 = 0.0f;
  const double start_mse = MeanSquaredError(s, o.distortion);
  // The precondition that makes the test meaningful is that the total error already sits under the
  // stop value passed below.
  ASSERT_LT(start_mse, 0.25) << "the scene must start below the stop value";

  Configure(solver, 100, 0.25f);
  solver->SetDistortionType(o.distortion);
  Load(solver, &s);
  solver->Run();
  // Despite that, at least one step is taken, the error halves, f comes back within 0.3% and k1
  // within 20%.
  EXPECT_GT(solver->Config()->iterations, 0);
  EXPECT_LT(solver->MeanSquaredError(), 0.5 * start_mse);
  EXPECT_NEAR(s.cameras.back().f, o.focal, 0.003 * o.focal);
  EXPECT_NEAR(s.cameras.back().k1, o.k1, 0.2 * o.k1);
}

TEST(ZerkBundle, IterativeSchurReachesTheSameMinimum) {
  SceneOptions o;
  o.cameras = 8;
  o.points = 300;
  Scene exact = MakeScene(o);
  exact.cameras[0].constant = exact.cameras[1].constant = 1.0f;
  Perturb(&exact, 29);
  Scene iterative = exact;
  float mse[2];
  int cg_steps[2], iterations[2];
  // Run 0 uses use_schur = 0 on exact, and run 1 uses 1 on iterative. Each run writes into its own
  // copy of the same perturbed start.
  Scene* scenes[2] = {&exact, &iterative};
  for (int schur = 0; schur < 2; ++schur) {
    ZerkSolver* solver = NewSolver();
    ASSERT_NE(solver, nullptr);
    Configure(solver, 50, 0.0f);
    solver->Config()->use_schur = static_cast<unsigned char>(schur);
    Load(solver, scenes[schur]);
    solver->Run();
    mse[schur] = solver->MeanSquaredError();
    cg_steps[schur] = solver->Config()->cg_steps;
    iterations[schur] = solver->Config()->iterations;
  }
  // Both settings must reach the same error within 0.1%.
  EXPECT_NEAR(mse[1], mse[0], 1e-3 * mse[0]);
  EXPECT_GT(cg_steps[1], iterations[1]) << "conjugate-gradient steps are counted";
  EXPECT_GT(cg_steps[0], 0);
}

struct DistortionCase {
  const char* name;
  int type;
  double k1;
};

TEST(ZerkBundle, RecoversTrueK1InBothDistortionForms) {
  // The two forms scale differently. At 1000 px from the centre, −1e-7 per px² gives −1e-7 × 10⁶ =
  // −0.1, the size the projection form gives at r = f.
  const DistortionCase cases[] = {
      {"measurement", ZerkSolver::kDistortionMeasurement, -1e-7},  // per px^2
      {"projection", ZerkSolver::kDistortionProjection, -0.1},     // per (r / f)^2
  };
  for (const DistortionCase& d : cases) {
    SCOPED_TRACE(d.name);
    ZerkSolver* solver = NewSolver(ZerkSolver::kDeviceCpu);
    ASSERT_NE(solver, nullptr);
    SceneOptions o;
    o.cameras = 8;
    o.points = 400;
    o.noise = 0.2;
    // A camera set closer than the default widens the view in the scene.
    o.distance = 3.5;  // a wide view, where the radial term shows
    o.distortion = d.type;
    o.k1 = d.k1;
    Scene s = MakeScene(o);
    s.cameras[0].constant = s.cameras[1].constant = 1.0f;
    Perturb(&s, 11);
    Configure(solver, 100, 0.0f);
    Load(solver, &s);
    solver->SetDistortionType(d.type);
    solver->Run();
    // The bound is 2 × 0.2 × 0.2 × 1.05 = 0.084, built from the 0.2 noise with 5% slack.
    EXPECT_LT(solver->MeanSquaredError(), 2.0 * 0.2 * 0.2 * 1.05);
    // Cameras 0 and 1 are held, so only cameras from 2 on must recover k1 within 3%.
    for (size_t i = 2; i < s.cameras.size(); ++i) EXPECT_NEAR(s.cameras[i].k1, d.k1, 0.03 * std::fabs(d.k1)) << i;
  }
}

TEST(ZerkBundle, FixedIntrinsicsHoldFocalAndK1) {
  ZerkSolver* solver = NewSolver();
  ASSERT_NE(solver, nullptr);
  SceneOptions o;
  o.cameras = 6;
  o.points = 300;
  o.distortion = ZerkSolver::kDistortionMeasurement;
  o.k1 = -3e-7;
  Scene s = MakeScene(o);
  s.cameras[0].constant = 1.0f;
  Perturb(&s, 5, true);
  const Scene start = s;
  Configure(solver, 30, 0.0f);
  Load(solver, &s);
  solver->SetDistortionType(ZerkSolver::kDistortionMeasurement);
  // With intrinsics fixed, f and k1 must come back bit-exact. t[0] must still change, which shows
  // the camera itself was adjusted.
  solver->SetFixedIntrinsics(1);
  solver->Run();
  EXPECT_LT(solver->MeanSquaredError(), solver->Config()->initial_mse);
  for (size_t i = 1; i < s.cameras.size(); ++i) {
    EXPECT_EQ(s.cameras[i].f, start.cameras[i].f) << i;
    EXPECT_EQ(s.cameras[i].k1, start.cameras[i].k1) << i;
    EXPECT_NE(s.cameras[i].t[0], start.cameras[i].t[0]) << i;
  }
}

TEST(ZerkBundle, BundleModesHoldTheirSide) {
  for (int mode : {ZerkSolver::kModePointsHeld, ZerkSolver::kModeCamerasHeld}) {
    SCOPED_TRACE(mode);
    ZerkSolver* solver = NewSolver();
    ASSERT_NE(solver, nullptr);
    SceneOptions o;
    o.cameras = 6;
    o.points = 300;
    const Scene truth = MakeScene(o);
    Scene s = truth;
    s.cameras[0].constant = 1.0f;
    Perturb(&s, 9);
    // The held side is true, so the free side alone can reach the noise floor.
    if (mode == ZerkSolver::kModePointsHeld) {
      // Restoring the held side from the truth leaves the free side to carry all of the
      // perturbation.
      s.points = truth.points;
    } else {
      s.cameras = truth.cameras;
    }
    const Scene start = s;
    Configure(solver, 30, 0.0f);
    Load(solver, &s);
    solver->SetBundleMode(mode);
    solver->Run();
    // The free side alone must reach within 5% of the floor.
    EXPECT_LT(solver->MeanSquaredError(), 1.05 * MeanSquaredError(truth, 0));
    int points_moved = 0, cameras_moved = 0;
    for (size_t i = 0; i < s.points.size(); ++i) points_moved += !SameBytes(s.points[i], start.points[i]);
    for (size_t i = 0; i < s.cameras.size(); ++i) cameras_moved += !SameBytes(s.cameras[i], start.cameras[i]);
    if (mode == ZerkSolver::kModePointsHeld) {
      EXPECT_EQ(points_moved, 0);
      // In the points-held mode every camera except held camera 0 moves. In the cameras-held mode
      // every point moves and no camera does.
      EXPECT_EQ(cameras_moved, static_cast<int>(s.cameras.size()) - 1);
    } else {
      EXPECT_EQ(cameras_moved, 0);
      EXPECT_EQ(points_moved, static_cast<int>(s.points.size()));
    }
  }
}

TEST(ZerkBundle, FocalMaskSharesOneFocalLength) {
  ZerkSolver* solver = NewSolver();
  ASSERT_NE(solver, nullptr);
  SceneOptions o;
  o.cameras = 6;
  o.points = 300;
  Scene s = MakeScene(o);
  s.cameras[0].constant = 1.0f;
  Perturb(&s, 13);
  // Held camera 0 gets a focal length of its own, which the shared value must not overwrite.
  s.cameras[0].f = 805.0f;  // a held camera keeps its own focal length
  ASSERT_NE(s.cameras[2].f, s.cameras[3].f);
  Configure(solver, 50, 0.0f);
  Load(solver, &s);
  // The mask holds a zero for every camera. The test expects free cameras to leave with one focal
  // length while held camera 0 keeps its own.
  const std::vector<int> mask(s.cameras.size(), 0);
  solver->SetFocalMask(mask.data(), 1.0f);
  solver->Run();
  EXPECT_EQ(s.cameras[0].f, 805.0f);
  // Free focal lengths must match camera 1 exactly, not merely closely, and the shared value must
  // lie within 1% of the truth.
  for (size_t i = 2; i < s.cameras.size(); ++i) EXPECT_EQ(s.cameras[i].f, s.cameras[1].f) << i;
  EXPECT_NEAR(s.cameras[1].f, o.focal, 0.01 * o.focal);

  // Already below the stop value: no step is taken, yet the free cameras
  // leave with the one focal length their error was measured with.
  Scene converged = MakeScene(o);
  converged.cameras[0].constant = 1.0f;
  converged.cameras[0].f = 805.0f;
  // Camera 2's focal length starts 1% apart from the others, so their equality afterwards shows
  // the shared value was written even with 0 iterations.
  converged.cameras[2].f *= 1.01f;
  Configure(solver, 50, 1e6f);
  Load(solver, &converged);
  // The mask is set again after this Load, as the program does for each adjustment.
  solver->SetFocalMask(mask.data(), 1.0f);
  solver->Run();
  EXPECT_EQ(solver->Config()->iterations, 0);
  EXPECT_EQ(converged.cameras[0].f, 805.0f);
  for (size_t i = 2; i < converged.cameras.size(); ++i) EXPECT_EQ(converged.cameras[i].f, converged.cameras[1].f) << i;
}

// The program sets the bundle mode, the fixed-intrinsics switch and the focal
// mask only when it wants them; a later adjustment must not inherit them.
TEST(ZerkBundle, SecondAdjustmentIgnoresFirstOnesSwitches) {
  ZerkSolver* used = NewSolver();
  ZerkSolver* fresh = NewSolver();
  ASSERT_NE(used, nullptr);
  ASSERT_NE(fresh, nullptr);
  SceneOptions o;
  o.cameras = 6;
  o.points = 300;
  o.distortion = ZerkSolver::kDistortionMeasurement;
  o.k1 = -3e-7;
  Scene first = MakeScene(o);
  first.cameras[0].constant = 1.0f;
  Perturb(&first, 17);
  Configure(used, 20, 0.0f);
  Load(used, &first);
  const std::vector<int> mask(first.cameras.size(), 0);
  used->SetFocalMask(mask.data(), 1.0f);
  used->SetFixedIntrinsics(1);
  used->SetDistortionType(ZerkSolver::kDistortionMeasurement);
  used->SetBundleMode(ZerkSolver::kModePointsHeld);
  used->Run();

  o.distortion = 0;
  o.k1 = 0.0;
  o.seed = 2;
  Scene a = MakeScene(o);
  a.cameras[0].constant = 1.0f;
  Perturb(&a, 19);
  Scene b = a;
  const Scene a_start = a;
  // Only fresh is configured now, yet used still holds the 20-iteration, zero-stop setting written
  // into its config before. Both therefore run under the same limits.
  Configure(fresh, 20, 0.0f);
  // The first run's switches are not set again on used, so its result must match a solver that
  // never had them.
  Load(used, &a);
  used->Run();
  Load(fresh, &b);
  fresh->Run();

  EXPECT_NEAR(used->MeanSquaredError(), fresh->MeanSquaredError(), 1e-4);
  // Point 0 moves, so points are no longer held.
  EXPECT_FALSE(SameBytes(a.points[0], a_start.points[0])) << "points still held";
  for (size_t i = 0; i < a.cameras.size(); ++i) {
    EXPECT_NEAR(a.cameras[i].f, b.cameras[i].f, 1e-2) << i;
    // k1 stays exactly 0 on every camera. Focal lengths match the fresh solver's, so they were
    // adjusted rather than held.
    EXPECT_EQ(a.cameras[i].k1, 0.0f) << i;
  }
  // Every 50th point's depth is compared between the two solvers.
  for (size_t i = 0; i < a.points.size(); i += 50) EXPECT_NEAR(a.points[i].z, b.points[i].z, 1e-4) << i;
  // Distinct focal lengths show that the mask was dropped.
  EXPECT_NE(a.cameras[2].f, a.cameras[3].f) << "focal lengths still shared";
}

// A point on a camera's plane has no projection there; the rest still adjusts.
TEST(ZerkBundle, PointOnACameraPlaneIsLeftOut) {
  ZerkSolver* solver = NewSolver();
  ASSERT_NE(solver, nullptr);
  SceneOptions o;
  o.cameras = 4;
  o.points = 100;
  Scene s = MakeScene(o);
  s.cameras[0].constant = s.cameras[1].constant = 1.0f;
  Perturb(&s, 31);
  // An extra camera at the origin looking along z sees only point 7, which
  // lies exactly on its plane z = 0.
  ZerkCamera extra{};
  extra.f = 800.0f;
  extra.R[0] = extra.R[4] = extra.R[8] = 1.0f;
  s.cameras.push_back(extra);
  // Walking backward lets each erase shift only entries already visited. Every earlier projection
  // of point 7 is removed from all three arrays.
  for (size_t j = s.measured.size(); j-- > 0;) {
    if (s.point_index[j] == 7) {
      s.measured.erase(s.measured.begin() + j);
      s.point_index.erase(s.point_index.begin() + j);
      s.camera_index.erase(s.camera_index.begin() + j);
    }
  }
  // With R = identity and t = 0, camera 4 sees this point at depth z = 0.
  s.points[7] = ZerkPoint{0.5f, 0.25f, 0.0f, 0.0f};
  // One projection of point 7 in camera 4 is its only one.
  s.measured.push_back(ZerkProjection{10.0f, 20.0f});
  s.point_index.push_back(7);
  s.camera_index.push_back(4);
  const Scene start = s;
  Configure(solver, 50, 0.0f);
  Load(solver, &s);
  solver->Run();
  // A finite initial error shows that the zero-depth projection was left out rather than turned
  // into an infinite or NaN value.
  EXPECT_TRUE(std::isfinite(solver->Config()->initial_mse));
  EXPECT_LT(solver->MeanSquaredError(), 2.5f);
  // Point 7 and camera 4 have no other projection, so neither may change, while camera 2 must
  // still move.
  EXPECT_TRUE(SameBytes(s.points[7], start.points[7]));
  EXPECT_TRUE(SameBytes(s.cameras[4], start.cameras[4]));
  EXPECT_FALSE(SameBytes(s.cameras[2], start.cameras[2]));
}

// Cameras turning about one centre see no depth, and Ceres cannot factorise
// the reduced camera system step after step (a warning of glog each time):
// nothing of that reaches the program's standard error.
TEST(ZerkBundle, ARankDeficientProblemWritesNothingOnStandardError) {
  ZerkSolver* solver = NewSolver(ZerkSolver::kDeviceCpu);
  ASSERT_NE(solver, nullptr);
  SceneOptions o;
  o.cameras = 4;
  o.points = 50;
  Scene s = MakeScene(o);
  // Zero translation puts every centre at the origin, and points move 10 units along z.
  for (ZerkCamera& c : s.cameras) c.t[0] = c.t[1] = c.t[2] = 0.0f;
  for (ZerkPoint& p : s.points) p.z += 10.0f;
  // Each measurement is replaced by an exact projection of the moved point, so the start is
  // consistent before Perturb.
  for (size_t j = 0; j < s.measured.size(); ++j) {
    double u, v;
    zrk_test::Project(s.cameras[s.camera_index[j]], s.points[s.point_index[j]], &u, &v);
    s.measured[j] = ZerkProjection{static_cast<float>(u), static_cast<float>(v)};
  }
  Perturb(&s, 3);
  Configure(solver, 200, 0.0f);
  Load(solver, &s);

  // mkstemp fills in the Xs and opens the file. The immediate unlink drops its name while the open
  // descriptor stays usable.
  char name[] = "/tmp/korv_zrk_stderr_XXXXXX";
  const int file = mkstemp(name);
  ASSERT_GE(file, 0);
  unlink(name);
  // Flushing first keeps output buffered before the redirect from landing in the file.
  fflush(stderr);
  // The real standard error is saved in a new descriptor. dup2 then points descriptor 2 at the
  // file, catching writes from any code in the process, the library included.
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(file, 2), 2);
  solver->Run();
  // A flush before restoring pushes anything still buffered from the run into the file.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string written;
  char buffer[4096];
  // The duplicated descriptors share one offset, left at the end by the writes, so the file is
  // rewound before reading.
  lseek(file, 0, SEEK_SET);
  for (ssize_t n; (n = read(file, buffer, sizeof(buffer))) > 0;) written.append(buffer, static_cast<size_t>(n));
  close(file);

  EXPECT_GT(solver->Config()->iterations, 0);
  EXPECT_TRUE(std::isfinite(solver->MeanSquaredError()));
  // Any captured text fails the test, and the first 400 characters are shown.
  EXPECT_TRUE(written.empty()) << written.substr(0, 400);
}

// Bad input never reaches Ceres (whose checks abort the process): the run
// changes nothing, reports a NaN error, and the next good run works.
TEST(ZerkBundle, BadInputLeavesRecordsUntouched) {
  // Each case spoils one field of an otherwise good scene.
  struct BadCase {
    const char* name;
    void (*spoil)(Scene*);
  };
  const BadCase cases[] = {
      {"point index past the end", [](Scene* s) { s->point_index[5] = static_cast<int>(s->points.size()); }},
      {"negative camera index", [](Scene* s) { s->camera_index[3] = -1; }},
      {"camera index past the end", [](Scene* s) { s->camera_index[0] = static_cast<int>(s->cameras.size()); }},
      {"point not finite", [](Scene* s) { s->points[4].y = std::nanf(""); }},
      {"measured point not finite", [](Scene* s) { s->measured[2].x = INFINITY; }},
      {"focal length zero", [](Scene* s) { s->cameras[2].f = 0.0f; }},
      {"rotation not finite", [](Scene* s) { s->cameras[3].R[4] = std::nanf(""); }},
  };
  ZerkSolver* solver = NewSolver();
  ASSERT_NE(solver, nullptr);
  SceneOptions o;
  o.cameras = 4;
  o.points = 50;
  Scene good = MakeScene(o);
  Perturb(&good, 23);
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s = good;
    c.spoil(&s);
    // The copy is taken after spoiling, so the comparison proves that the failed run wrote nothing
    // back.
    const Scene before = s;
    Configure(solver, 10, 0.0f);
    Load(solver, &s);
    solver->Run();
    EXPECT_TRUE(std::isnan(solver->MeanSquaredError()));
    EXPECT_EQ(solver->Config()->iterations, 0);
    EXPECT_EQ(std::memcmp(s.cameras.data(), before.cameras.data(), s.cameras.size() * sizeof(ZerkCamera)), 0);
    EXPECT_EQ(std::memcmp(s.points.data(), before.points.data(), s.points.size() * sizeof(ZerkPoint)), 0);
  }
  {
    SCOPED_TRACE("projection arrays missing");
    Scene s = good;
    Load(solver, &s);
    // A null point-index array must also end in a NaN error.
    solver->SetProjections(s.measured.size(), s.measured.data(), nullptr, s.camera_index.data());
    solver->Run();
    EXPECT_TRUE(std::isnan(solver->MeanSquaredError()));
  }
  {
    SCOPED_TRACE("focal mask before the cameras");
    Scene s = good;
    const std::vector<int> mask(s.cameras.size(), 0);
    // A mask set before the cameras are loaded must fail the same way.
    solver->SetFocalMask(mask.data(), 1.0f);
    Load(solver, &s);
    solver->Run();
    EXPECT_TRUE(std::isnan(solver->MeanSquaredError()));
  }
  // After all the failed runs, a good scene must still lower its error.
  solver->Reserve(0, 0, 0);
  Scene s = good;
  Load(solver, &s);
  solver->Run();
  EXPECT_LT(solver->MeanSquaredError(), solver->Config()->initial_mse);
}

}  // namespace
