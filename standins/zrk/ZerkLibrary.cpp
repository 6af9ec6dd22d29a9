// The two symbols the program looks up in libzrk.so.

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "CeresZerkSolver.h"

namespace {

// The program never deletes a solver; the library frees them when unloaded.
struct SolverRegistry {
  std::mutex mutex;
  std::vector<std::unique_ptr<zrk::CeresZerkSolver>> solvers;
};

SolverRegistry& Registry() {
  static SolverRegistry registry;
  return registry;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ZerkSolver* NewZerkSolver(int device) {
  // There is no GPU back-end: the GPU device runs on the CPU as well.
  if (device != ZerkSolver::kDeviceGpu && device != ZerkSolver::kDeviceCpu) return nullptr;
  SolverRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  try {
    registry.solvers.emplace_back(new zrk::CeresZerkSolver());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return registry.solvers.back().get();
}

extern "C" __attribute__((visibility("default"))) int ZerkSolver_GetVersion(void) {
  return ZERK_FOCAL_MASK_MIN_VERSION;
}
