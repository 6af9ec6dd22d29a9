#ifndef KORV_STANDINS_ZERKSOLVER_H_
#define KORV_STANDINS_ZERKSOLVER_H_

// The interface of the bundle-adjustment library "libzrk.so", shared by the
// program's binding and the library. The library is opened at run time and
// the solver is reached only through its virtual table, so the order of the
// virtual operations below is part of the binary interface: never reorder,
// insert or remove one, and add no virtual destructor (it would take slots).

#include <cstddef>

// One camera: Xc = R X + t, u = f Xc.x / Xc.z, v = f Xc.y / Xc.z, with (u, v)
// in pixels relative to the principal point.
struct ZerkCamera {
  float f;
  float t[3];
  float R[9];          // row-major
  float k1;            // radial coefficient, its unit depends on the distortion type
  int distortion_type; // informative; the solver's distortion switch decides
  float constant;      // 1.0: held unchanged by the solver, 0: free
};

// A 3D point (w is 0) and a measured point (pixels relative to the principal
// point), the layouts of the program's Point3D_<float> and Point2D.
struct ZerkPoint {
  float x, y, z, w;
};
struct ZerkProjection {
  float x, y;
};

// Settings written by the program before a run and results read back after
// it, at fixed byte offsets. Fields named unknown_* are written by the
// program with no meaning the solver relies on; the reserved bytes are zero.
struct ZerkConfig {
  int max_iterations;           // 0: limit of Levenberg-Marquardt iterations
  unsigned char reserved0[24];
  float stop_mse;               // 28: stop once the mean squared error is below
  unsigned char reserved1[24];
  unsigned char use_schur;      // 56: 1 iterative Schur solver, 0 exact Schur solver
  unsigned char reserved2[3];
  float unknown_60;             // 60: the program writes 2.0
  unsigned char reserved3[12];
  int unknown_76;               // 76: the program writes 0
  unsigned char reserved4[6];
  unsigned char unknown_86;     // 86, 87: the program writes 1 and 0 for quick runs
  unsigned char unknown_87;
  unsigned char reserved5[40];
  float initial_mse;            // 128: mean squared error before the run (px^2)
  float final_mse;              // 132: mean squared error after the run (px^2)
  unsigned char reserved6[20];
  int cg_steps;                 // 156: linear-solver (conjugate-gradient) steps
  unsigned char reserved7[4];
  int iterations;               // 164: iterations done
  unsigned char reserved8[88];
  double seconds;               // 256: time spent in the run
};

static_assert(sizeof(ZerkCamera) == 64, "camera record is 64 bytes");
static_assert(offsetof(ZerkCamera, t) == 4 && offsetof(ZerkCamera, R) == 16 &&
                  offsetof(ZerkCamera, k1) == 52 && offsetof(ZerkCamera, distortion_type) == 56 &&
                  offsetof(ZerkCamera, constant) == 60,
              "camera record layout");
static_assert(sizeof(ZerkPoint) == 16 && sizeof(ZerkProjection) == 8, "point layouts");
static_assert(offsetof(ZerkConfig, stop_mse) == 28 && offsetof(ZerkConfig, use_schur) == 56 &&
                  offsetof(ZerkConfig, unknown_60) == 60 && offsetof(ZerkConfig, unknown_76) == 76 &&
                  offsetof(ZerkConfig, unknown_86) == 86 && offsetof(ZerkConfig, unknown_87) == 87 &&
                  offsetof(ZerkConfig, initial_mse) == 128 && offsetof(ZerkConfig, final_mse) == 132 &&
                  offsetof(ZerkConfig, cg_steps) == 156 && offsetof(ZerkConfig, iterations) == 164 &&
                  offsetof(ZerkConfig, seconds) == 256 && sizeof(ZerkConfig) == 264,
              "configuration record layout");

// A solver holds the arrays of one adjustment at a time. It is never deleted
// by the program; the library frees its solvers when it is unloaded. One
// thread at a time may use a solver.
//
// The per-adjustment switches (fixed intrinsics, distortion type, bundle
// mode, focal mask) and the camera, point and projection arrays hold for the
// next Run only: Run returns them to their defaults (0, no mask, no arrays),
// so one adjustment never inherits another's settings.
class ZerkSolver {
 public:
  typedef int DeviceT;
  enum { kDeviceGpu = -1, kDeviceCpu = -2 };
  enum { kModeFull = 0, kModePointsHeld = 1, kModeCamerasHeld = 2 };
  enum { kDistortionNone = 0, kDistortionProjection = 1, kDistortionMeasurement = -1 };

  // Valid while the solver lives; the settings in it persist between runs.
  virtual ZerkConfig* Config() = 0;                                    // slot 1
  // 1 holds every camera's focal length and k1.
  virtual void SetFixedIntrinsics(int on) = 0;                         // slot 2
  // 0 none; 1 s = 1 + k1 (u^2 + v^2) / f^2 scales the projection;
  // -1 s = 1 + k1 (x^2 + y^2) scales the measured point.
  virtual void SetDistortionType(int type) = 0;                        // slot 3
  // Reserves storage for the counts; (0, 0, 0) releases it.
  virtual void Reserve(size_t cameras, size_t points, size_t projections) = 0;  // slot 4
  // The arrays are kept, not copied, and Run updates the free records in
  // place: they must stay valid until Run returns.
  virtual void SetCameras(size_t n, ZerkCamera* cameras) = 0;          // slot 5
  virtual void SetPoints(size_t n, ZerkPoint* points) = 0;             // slot 6
  // Copied; never written.
  virtual void SetProjections(size_t n, const ZerkProjection* measured, const int* point_index,
                              const int* camera_index) = 0;            // slot 7
  // kModePointsHeld or kModeCamerasHeld; kModeFull adjusts both.
  virtual void SetBundleMode(int mode) = 0;                            // slot 8
  // Adjusts and writes back. Bad input (an index out of range, a value that
  // is not finite, a focal length <= 0) leaves every record untouched and
  // reports a NaN error and 0 iterations.
  virtual void Run() = 0;                                              // slot 9
  // Final mean squared error (px^2) of the last run.
  virtual float MeanSquaredError() = 0;                                // slot 10
  // One value per camera record: cameras with the same value >= 0 share one
  // focal length, a negative value leaves the camera's own. Null clears it.
  // The weight is accepted for the program's sake; sharing is exact.
  virtual void SetFocalMask(const int* mask, float weight) = 0;        // slot 11

 protected:
  ~ZerkSolver() {}
};

// Exported by the library under these names (looked up with dlsym).
#define ZERK_CREATOR_NAME "NewZerkSolver"
#define ZERK_VERSION_NAME "ZerkSolver_GetVersion"
// Versions above this one take the focal mask; without a version query the
// program assumes 103.
#define ZERK_FOCAL_MASK_MIN_VERSION 105

extern "C" {
typedef ZerkSolver* (*NewZerkSolverProc)(int device);
typedef int (*ZerkSolverGetVersionProc)(void);
// Returns a solver for kDeviceGpu or kDeviceCpu (both run on the CPU in the
// stand-in), null for any other device.
ZerkSolver* NewZerkSolver(int device);
int ZerkSolver_GetVersion(void);
}

#endif  // KORV_STANDINS_ZERKSOLVER_H_
