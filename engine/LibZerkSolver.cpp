#include "engine/LibZerkSolver.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"

LibZerkSolver global_lib_zrk;

LibZerkSolver::LibZerkSolver(const char* library_name)
    : solver_gpu(nullptr),
      solver_cpu(nullptr),
      handle_(nullptr),
      creator_(nullptr),
      version_(kDefaultVersion),
      missed_(0) {
  snprintf(name_, sizeof(name_), "%s", library_name);
}

LibZerkSolver::~LibZerkSolver() {
  if (handle_) dlclose(handle_);
}

namespace {

void* OpenLibrary(const char* name) {
  // Kept mapped after dlclose: its worker threads and static destructors
  // would otherwise run into unmapped code at process exit.
  void* handle = dlopen(name, RTLD_LAZY | RTLD_NODELETE);
  if (!handle) {
    const char* why = dlerror();
    GlobalTasks::GlobalPrintFormated("%s\r\n", why ? why : name);
  }
  return handle;
}

}  // namespace

bool LibZerkSolver::Load() {
  // A plain name is never looked up in the working directory, so the program
  // folder is named in full rather than changed into.
  void* handle = OpenLibrary(name_);
  if (!handle && strchr(name_, '/') == nullptr && GlobalUtil::szWorkPath[0]) {
    char path[GlobalUtil::kPathMax + 256];
    snprintf(path, sizeof(path), "%s%s", GlobalUtil::szWorkPath, name_);
    handle = OpenLibrary(path);
  }
  if (!handle) {
    // A library built for the GPU may need the CUDA run time first.
    void* cuda = dlopen("/usr/local/cuda/lib64/libcudart.so", RTLD_LAZY | RTLD_GLOBAL);
    if (cuda) {
      handle = dlopen(name_, RTLD_LAZY | RTLD_NODELETE);
      dlclose(cuda);
    }
  }
  if (!handle) {
    GlobalTasks::GlobalPrintFormated(
        "ERROR: unable to Load libzrk.so (Vorlic Bundle\r\nAdjustment). Make sure you have libzrk.so in the "
        "Korvantis\r\nbin folder; Run <ldd> to check its dependencies.\r\n");
    return false;
  }
  handle_ = handle;
  creator_ = reinterpret_cast<NewZerkSolverProc>(dlsym(handle_, ZERK_CREATOR_NAME));
  auto get_version = reinterpret_cast<ZerkSolverGetVersionProc>(dlsym(handle_, ZERK_VERSION_NAME));
  version_ = get_version ? get_version() : static_cast<int>(kDefaultVersion);
  GlobalTasks::GlobalPrintFormated("ZRK library version = %d\r\n", version_);
  return true;
}

ZerkSolver* LibZerkSolver::GetZerkSolver(ZerkSolver::DeviceT device) {
  if (creator_) return creator_(device);
  // Opened but without a creator: opening it again changes nothing.
  if (handle_ || !Load() || !creator_) {
    ++missed_;
    return nullptr;
  }
  return creator_(device);
}

ZerkSolver* LibZerkSolver::GetSolver(int prefer_gpu) {
  ZerkSolver*& solver = prefer_gpu ? solver_gpu : solver_cpu;
  if (!solver) solver = GetZerkSolver(prefer_gpu ? ZerkSolver::kDeviceGpu : ZerkSolver::kDeviceCpu);
  return solver;
}
