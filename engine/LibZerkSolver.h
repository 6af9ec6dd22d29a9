#ifndef KORV_ENGINE_LIBZERKSOLVER_H_
#define KORV_ENGINE_LIBZERKSOLVER_H_

#include "ZerkSolver.h"

// The binding of the bundle-adjustment library, opened on the first request
// for a solver and closed when the binding is destroyed (the global one at
// exit). States: closed (a request tries to open the library again, so a
// library installed later is still found), open without a creator (every
// request fails), open. Solvers are never deleted; the library frees them
// when it is unloaded. Task thread only: no lock.
class LibZerkSolver {
 public:
  // The version assumed when the library has no version query.
  enum { kDefaultVersion = 103 };

  // library_name: the file looked for by name on the library path, then in
  // the program folder.
  explicit LibZerkSolver(const char* library_name = "libzrk.so");
  ~LibZerkSolver();
  LibZerkSolver(const LibZerkSolver&) = delete;
  LibZerkSolver& operator=(const LibZerkSolver&) = delete;

  // A new solver for ZerkSolver::kDeviceGpu or kDeviceCpu, or null when the
  // library or its creator is missing (logged) or the device is refused.
  ZerkSolver* GetZerkSolver(ZerkSolver::DeviceT device);
  // The solver of the preferred device, created on first use and kept.
  ZerkSolver* GetSolver(int prefer_gpu);

  bool IsLoaded() const { return handle_ != nullptr; }
  // The library's version; kDefaultVersion until read or without a query.
  int GetVersion() const { return version_; }
  // Requests that found no library or no creator, since construction: a
  // run that compares it before and after knows whether it went without
  // bundle adjustment.
  int MissedRequests() const { return missed_; }

  // Filled on first use by GetSolver (or by the callers).
  ZerkSolver* solver_gpu;  // device -1
  ZerkSolver* solver_cpu;  // device -2

 private:
  bool Load();

  char name_[256];
  void* handle_;
  NewZerkSolverProc creator_;
  int version_;
  int missed_;
};

extern LibZerkSolver global_lib_zrk;

#endif  // KORV_ENGINE_LIBZERKSOLVER_H_
