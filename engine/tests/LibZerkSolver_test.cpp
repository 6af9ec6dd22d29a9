/*
 * Tests the run-time binding to the bundle-adjustment library: loading it from the program folder,
 * the version it reports, which solver requests are cached per device, how a missing library or
 * one without the creator fails, and one full adjustment through the shared solver interface. The
 * fixture points the global work path at the build's binary folder for each test and restores it
 * afterwards. Load messages go to standard output, so tests capture it to check them.
 */
#include "engine/LibZerkSolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/GlobalUtil.h"

namespace {

// The stand-in library sits in the program folder; tests run elsewhere.
class ZerkBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved so that TearDown can put the path back and later tests see the original folder.
    memcpy(saved_, GlobalUtil::szWorkPath, sizeof(saved_));
    snprintf(GlobalUtil::szWorkPath, sizeof(GlobalUtil::szWorkPath), "%s", KORV_BIN_DIR);
  }
  void TearDown() override { memcpy(GlobalUtil::szWorkPath, saved_, sizeof(saved_)); }

  // Runs f and returns what it printed to standard output.
  template <class F>
  std::string Log(F f) {
    testing::internal::CaptureStdout();
    f();
    // Flushes buffered printf output so it lands in the capture before the capture is read.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  char saved_[GlobalUtil::kPathMax];
};

const char kMissingMessage[] =
    "ERROR: unable to Load libzrk.so (Vorlic Bundle\r\nAdjustment). Make sure you have libzrk.so in the "
    "Korvantis\r\nbin folder; Run <ldd> to check its dependencies.\r\n";

TEST_F(ZerkBinding, FindsTheLibraryInTheProgramFolderAndReadsItsVersion) {
  LibZerkSolver lib;
  // 103 is what GetVersion reports until a loaded library supplies its own; the missing and
  // creator-less cases below keep it.
  EXPECT_EQ(lib.GetVersion(), 103);
  ZerkSolver* cpu = nullptr;
  const std::string log = Log([&] { cpu = lib.GetZerkSolver(ZerkSolver::kDeviceCpu); });
  ASSERT_NE(cpu, nullptr) << log;
  EXPECT_EQ(lib.GetVersion(), ZERK_FOCAL_MASK_MIN_VERSION);
  EXPECT_NE(log.find("ZRK library version = 105\r\n"), std::string::npos);
  EXPECT_EQ(log.find("ERROR"), std::string::npos);

  // Each request makes a new solver; the kept ones are per device.
  EXPECT_NE(lib.GetZerkSolver(ZerkSolver::kDeviceCpu), cpu);
  // GetSolver keeps one solver per device: a second call returns the same object, stored in
  // solver_gpu, while device 0 gets a different one and device 7 gets none.
  ZerkSolver* gpu = lib.GetSolver(1);
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(lib.GetSolver(1), gpu);
  EXPECT_EQ(lib.solver_gpu, gpu);
  EXPECT_NE(lib.GetSolver(0), gpu);
  EXPECT_EQ(lib.GetZerkSolver(7), nullptr);
}

TEST_F(ZerkBinding, MissingLibraryFailsEveryRequestAndIsLookedForAgain) {
  LibZerkSolver lib("libzrk_not_installed.so");
  // Two rounds, because a failed load is retried and the error printed again on every request.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ZerkSolver* solver = nullptr;
    const std::string log = Log([&] { solver = lib.GetSolver(1); });
    EXPECT_EQ(solver, nullptr);
    EXPECT_NE(log.find(kMissingMessage), std::string::npos) << log;
  }
  EXPECT_EQ(lib.solver_gpu, nullptr);
  EXPECT_FALSE(lib.IsLoaded());
  EXPECT_EQ(lib.GetVersion(), 103);
}

TEST_F(ZerkBinding, LibraryWithoutCreatorGivesNoSolver) {
  // A real shared library with no solver creator: it loads and reports the version, but the second
  // request prints nothing at all.
  LibZerkSolver lib("libm.so.6");
  ZerkSolver* solver = nullptr;
  std::string log = Log([&] { solver = lib.GetZerkSolver(ZerkSolver::kDeviceCpu); });
  EXPECT_EQ(solver, nullptr);
  EXPECT_TRUE(lib.IsLoaded());
  EXPECT_EQ(lib.GetVersion(), 103);
  EXPECT_NE(log.find("ZRK library version = 103\r\n"), std::string::npos);
  log = Log([&] { solver = lib.GetZerkSolver(ZerkSolver::kDeviceCpu); });
  EXPECT_EQ(solver, nullptr);
  EXPECT_EQ(log, "");
}

// Three cameras on a line look at a grid of points; the points are moved off
// their true places and the adjustment, through the shared interface, must
// bring the error down to nothing while the cameras stay where they are.
TEST_F(ZerkBinding, SolverAdjustsThroughTheSharedInterface) {
  LibZerkSolver lib;
  ZerkSolver* solver = nullptr;
  Log([&] { solver = lib.GetSolver(0); });
  ASSERT_NE(solver, nullptr);

  std::vector<ZerkCamera> cameras(3);
  for (int i = 0; i < 3; ++i) {
    ZerkCamera& c = cameras[i];
    memset(&c, 0, sizeof(c));
    c.f = 800;
    c.R[0] = c.R[4] = c.R[8] = 1;
    // Identity rotations with t = -(i - 1) put the centres at x = -1, 0, 1, all 10 units from the
    // grid.
    c.t[0] = -(i - 1) * 1.0f;  // centre at x = i - 1
    c.t[2] = 10;
    c.constant = 1.0f;
  }
  std::vector<ZerkPoint> truth, points;
  std::vector<ZerkProjection> measured;
  std::vector<int> point_index, camera_index;
  for (int gx = -3; gx <= 3; ++gx) {
    for (int gy = -3; gy <= 3; ++gy) {
      // 7 x 7 = 49 points; C++ % keeps the sign, so gx = -2, gy = 1 gives z = -2 * 0.3 = -0.6.
      const ZerkPoint p = {gx * 0.4f, gy * 0.4f, (gx * gy % 3) * 0.3f, 0};
      for (int i = 0; i < 3; ++i) {
        const ZerkCamera& c = cameras[i];
        const float z = p.z + c.t[2];
        // Noise-free pinhole projection with no principal point: point (0, 0, 0) in camera 0 gives
        // x = 800 * 1 / 10 = 80.
        measured.push_back({c.f * (p.x + c.t[0]) / z, c.f * (p.y + c.t[1]) / z});
        point_index.push_back(static_cast<int>(truth.size()));
        camera_index.push_back(i);
      }
      truth.push_back(p);
      points.push_back({p.x + 0.05f, p.y - 0.04f, p.z + 0.1f, 0});
    }
  }

  ZerkConfig* config = solver->Config();
  config->max_iterations = 50;
  config->stop_mse = 1e-6f;
  solver->SetCameras(cameras.size(), cameras.data());
  solver->SetPoints(points.size(), points.data());
  solver->SetProjections(measured.size(), measured.data(), point_index.data(), camera_index.data());
  solver->SetFixedIntrinsics(1);
  solver->SetDistortionType(ZerkSolver::kDistortionNone);
  solver->Run();

  EXPECT_GT(config->initial_mse, 1.0f);
  EXPECT_LT(solver->MeanSquaredError(), 1e-3f);
  EXPECT_GT(config->iterations, 0);
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_NEAR(points[i].x, truth[i].x, 1e-3) << i;
    // Depth gets the looser tolerance, since the baseline of 2 is short beside the viewing
    // distance of 10.
    EXPECT_NEAR(points[i].z, truth[i].z, 1e-2) << i;
  }
  // Exact equality: the run must leave every camera translation untouched.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cameras[i].t[0], -(i - 1) * 1.0f);
}

}  // namespace
