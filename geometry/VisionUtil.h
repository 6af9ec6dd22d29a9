#ifndef KORV_GEOMETRY_VISIONUTIL_H_
#define KORV_GEOMETRY_VISIONUTIL_H_

#include "foundation/Points.h"

// Two-view geometry on plain row-major double arrays, following MatrixUtil's
// conventions: p from image 1, q from image 2, q^T F p = 0, q ~ H p, counts
// with 0 for failure. Stateless apart from RANSAC_MAX_SAMPLING; every function
// may run on several threads at once. Samples are drawn from the calling
// thread's RandomDraws, so concurrent estimators never change each other's
// samples.
class VisionUtil {
 public:
  // ---- Robust estimation (VisionUtilRansac.cpp)

  // Upper bound of every adaptive RANSAC iteration count; 300 at start, set
  // only when the reconstruction parameters are loaded.
  static int RANSAC_MAX_SAMPLING;

  // Essential matrix (five-point samples) or fundamental matrix (seven-point
  // samples, refitted by the eight-point solver) for n focal-normalised pairs.
  // threshold bounds the Sampson distance. inliers (room for n) receives the
  // indices, in increasing order, of the pairs within the threshold of the
  // returned F (a refit that keeps fewer than its seven-point model is not
  // used). Returns the inlier count (at least 9) or 0.
  static int RANSAC_F(const double* p, const double* q, int n, double threshold, double* F,
                      int* inliers);
  // threshold bounds the symmetric transfer error. mask (null or n entries)
  // receives 1 for inliers, and then H is refitted to all of them. Returns the
  // inlier count, or 0 when no model reached 5 inliers (H and mask unwritten).
  static int RANSAC_H(const double* p, const double* q, int n, double* H, double threshold,
                      char* mask);
  // Exactly 7 pairs; F receives 1 to 3 consecutive 3x3 solutions.
  static int FMatrix_7Point(const double* p, const double* q, double* F);
  // Fits F to the pairs with a non-zero mask entry (null mask: all), rank 2,
  // scaled to F[2][2] = 1 when possible. Returns the number of pairs used or 0.
  static int FMatrix_8Point(const double* p, const double* q, const char* mask, int n, double* F);

  // ---- Essential-matrix decomposition and triangulation (VisionUtilTriangulate.cpp)

  // Chooses the pose [R | T] of camera 2 (camera 1 is [I | 0]) hidden in E for
  // n focal-normalised pairs (rows of 2 doubles), triangulates them into X
  // (n x 3) and accepts the pose when at least visibility * n pairs lie in
  // front of both cameras and the mean squared reprojection error in pixels
  // (through f1, f2) is below max_error. E is normalised in place. R, T and
  // error are written only on success.
  static int TriangulateE(Points<double>& p1, Points<double>& p2, int n, double* E, float f1,
                          float f2, float* R, float* T, Points<double>& X, float& error, float fsv,
                          float visibility, float max_error);
  // Mean squared reprojection error in pixels over the 2n observations.
  static float ComputeProjectionError(double** p1, double** p2, double** X, int n,
                                      const double* R, const double* T, double f1, double f2);
  // Linear triangulation from two 3x4 cameras. w1, w2 weight the rows (focal
  // lengths). d1, d2 are (k1, k2) pairs or null; flag non-zero selects the
  // solving distortion model. Writes (0, 0, 0) and returns 0 for a point at
  // infinity.
  static int TriangulatePP(const double* x1, const double* x2, const double* P1, const double* P2,
                           double* X, float w1, float w2, const double* d1, const double* d2,
                           int flag);
  // From n >= 2 views: P holds n 3x4 matrices, f n focal lengths, x n points,
  // d n (k1, k2) pairs. X is left unwritten on failure.
  static int TriangulateNP(int n, const double* P, const double* f, const double* x,
                           const double* d, double* X, int flag);
  // ratio = s2 / s1 of E; epipole = the larger |z| of its two unit epipoles.
  static void CheckEssentialMatrix(const double* E, double& epipole, double& ratio);
  // The root r of r + k r^3 = rd closest to rd; rd itself when k is 0.
  static double SolveInverseDistortion(double rd, double k);
  static int FitPlaneNormNP(const double* X, int n, double* normal);
  static void TestVisionUtil();

  // ---- Robust 3D similarity (defined with the similarity fits)

  static int RANSAC_S3(double* P1, double* P2, int n, const double* thresholds, double* H,
                       char* mask);
};

#endif  // KORV_GEOMETRY_VISIONUTIL_H_
