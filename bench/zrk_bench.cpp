// libzrk.so against plain Ceres on the same synthetic problem, cost and
// options: time per Levenberg-Marquardt iteration, setup included for both.

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>
#include <ceres/rotation.h>

#include "ZerkCost.h"
#include "ZerkSolver.h"
#include "foundation/UsableCpus.h"
#include "tests/SyntheticBundle.h"

namespace {

// Both solvers stop at this cap, so their per-iteration times cover comparable work.
constexpr int kIterations = 10;

// Builds 40 points per camera, each seen in 8 views: 200 cameras gives 8000 points. The first two
// cameras are marked constant, which both benchmarks honour, and the scene is perturbed before it
// is returned.
zrk_test::Scene MakeProblem(int cameras) {
  zrk_test::SceneOptions o;
  o.cameras = cameras;
  o.points = 40 * cameras;
  o.views_per_point = 8;
  zrk_test::Scene s = zrk_test::MakeScene(o);
  s.cameras[0].constant = s.cameras[1].constant = 1.0f;
  zrk_test::Perturb(&s, 5);
  return s;
}

ZerkSolver* StandInSolver() {
  // The handle is a static, so the library is opened once per process and a failed open is never
  // retried. The solver itself is made anew on each call.
  static void* handle = dlopen("libzrk.so", RTLD_NOW);
  if (!handle) return nullptr;
  auto create = reinterpret_cast<NewZerkSolverProc>(dlsym(handle, ZERK_CREATOR_NAME));
  return create ? create(ZerkSolver::kDeviceCpu) : nullptr;
}

void BM_StandIn(benchmark::State& state) {
  ZerkSolver* solver = StandInSolver();
  if (!solver) {
    state.SkipWithError("libzrk.so not found beside the benchmark");
    return;
  }
  const zrk_test::Scene problem = MakeProblem(static_cast<int>(state.range(0)));
  double seconds = 0.0;
  long iterations = 0;
  for (auto _ : state) {
    // The copy is excluded from timing. Each run needs a fresh scene because the solver is handed
    // s's arrays.
    state.PauseTiming();
    zrk_test::Scene s = problem;
    state.ResumeTiming();
    // The timed span covers configuration and data transfer, to match the Ceres benchmark, which
    // builds its problem inside its own span.
    const auto start = std::chrono::steady_clock::now();
    solver->Config()->max_iterations = kIterations;
    solver->Config()->stop_mse = 0.0f;
    solver->SetCameras(s.cameras.size(), s.cameras.data());
    solver->SetPoints(s.points.size(), s.points.data());
    solver->SetProjections(s.measured.size(), s.measured.data(), s.point_index.data(), s.camera_index.data());
    solver->Run();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Counting at least one iteration keeps the per-iteration division finite when the solver
    // reports zero.
    iterations += std::max(1, solver->Config()->iterations);
  }
  state.counters["ms_per_iteration"] = 1000.0 * seconds / std::max(1L, iterations);
  state.counters["projections"] = static_cast<double>(problem.measured.size());
  // With Iterations(1) this is the LM iteration count of the single run.
  state.counters["lm_iterations"] = static_cast<double>(iterations) / std::max<int64_t>(1, state.iterations());
}

void BM_PlainCeres(benchmark::State& state) {
  const zrk_test::Scene problem = MakeProblem(static_cast<int>(state.range(0)));
  double seconds = 0.0;
  long iterations = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const size_t nc = problem.cameras.size(), np = problem.points.size();
    std::vector<double> poses(nc * 6), focals(nc), k1s(nc), coords(np * 3);
    for (size_t i = 0; i < nc; ++i) {
      const ZerkCamera& c = problem.cameras[i];
      double rotation[9];
      std::copy(c.R, c.R + 9, rotation);
      // c.R is copied to doubles and read as row-major. It becomes an angle-axis vector in the
      // first three pose values, with the translation in the last three.
      ceres::RotationMatrixToAngleAxis(ceres::RowMajorAdapter3x3(static_cast<const double*>(rotation)), &poses[i * 6]);
      for (int k = 0; k < 3; ++k) poses[i * 6 + 3 + k] = c.t[k];
      focals[i] = c.f;
      k1s[i] = c.k1;
    }
    for (size_t i = 0; i < np; ++i) {
      coords[i * 3] = problem.points[i].x;
      coords[i * 3 + 1] = problem.points[i].y;
      coords[i * 3 + 2] = problem.points[i].z;
    }
    ceres::Problem p;
    for (size_t j = 0; j < problem.measured.size(); ++j) {
      const int c = problem.camera_index[j], q = problem.point_index[j];
      // The loss is nullptr, so the residuals are plain squares. Each residual ties one pose,
      // focal length, k1 and point together.
      p.AddResidualBlock(zrk::CreateReprojectionResidual(0, problem.measured[j].x, problem.measured[j].y), nullptr,
                         &poses[c * 6], &focals[c], &k1s[c], &coords[q * 3]);
    }
    for (size_t i = 0; i < nc; ++i) {
      // k1 is frozen for every camera. Pose and focal length are frozen only for cameras with a
      // nonzero constant flag, which are the first two.
      p.SetParameterBlockConstant(&k1s[i]);
      if (problem.cameras[i].constant != 0.0f) {
        p.SetParameterBlockConstant(&poses[i * 6]);
        p.SetParameterBlockConstant(&focals[i]);
      }
    }
    ceres::Solver::Options options;
    options.max_num_iterations = kIterations;
    options.num_threads = UsableCpuCount();
    options.logging_type = ceres::SILENT;
    options.linear_solver_type = ceres::SPARSE_SCHUR;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &p, &summary);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Ceres records iteration 0, the initial evaluation, in summary.iterations, so one is
    // subtracted.
    iterations += std::max(1, static_cast<int>(summary.iterations.size()) - 1);
  }
  state.counters["ms_per_iteration"] = 1000.0 * seconds / std::max(1L, iterations);
  state.counters["projections"] = static_cast<double>(problem.measured.size());
  state.counters["lm_iterations"] = static_cast<double>(iterations) / std::max<int64_t>(1, state.iterations());
}

}  // namespace

// Each benchmark solves 50, 200 and 1000 cameras once per repetition, over five repetitions, and
// reports only aggregates.
BENCHMARK(BM_StandIn)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainCeres)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
