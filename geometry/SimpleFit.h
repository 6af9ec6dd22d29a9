#ifndef KORV_GEOMETRY_SIMPLEFIT_H_
#define KORV_GEOMETRY_SIMPLEFIT_H_

// Least-squares and robust fits of similarities, planes and lines, and
// camera resection from 2D-3D pairs. Stateless; samples are drawn from the
// calling thread's RandomDraws; nothing prints; may run on several threads
// at once.
//
// Point sets are flat arrays of n rows of 2 or 3 doubles; matrices are
// row-major (3x3 as 9 values, 4x4 as 16, cameras as [3][4]). Image points of
// the resection are in pixels relative to the principal point, and every
// reprojection threshold is a squared distance in pixels that a pair passes
// when its error is strictly below it.
class SimpleFit {
 public:
  // ---- Similarities, planes and lines

  // H (4x4) maps P1 onto P2: [s R | T; 0 0 0 1]. Returns n, or 0 for n <= 2
  // with H untouched. Both point arrays are normalised in place: pass copies.
  static int Similarity3D(double* P1, double* P2, int n, double* H);
  // The same split into X' = s R X + T (R 3x3, T 3 values). Returns 1 when a
  // similarity with positive scale was found.
  static int Similarity3D(double* P1, double* P2, int n, double& s, double* R, double* T);
  // Splits the upper 3x4 part of H. A non-positive determinant of its left
  // block gives false with s set to that determinant, R and T unwritten.
  static bool DecomposeSimilarity3D(const double* H, double& s, double* R, double* T);
  // H (3x3) maps p1 onto p2 with the best proper similarity (a mirror image
  // is not followed). Returns n, or 0 for n <= 2. Normalises in place.
  static int Similarity2D(double* p1, double* p2, int n, double* H);
  // Plane (a, b, c, d), unit normal, through n points of 3 floats: points
  // whose distance is below threshold are inliers; a non-zero excluded[i]
  // keeps point i out of sampling and counting. Returns the inlier count of
  // the best plane (at least 5 to be kept), or 0; 0 also when fewer than
  // three points may be sampled. flag is not read.
  static int RANSAC_PLANE(float** points, int n, double* plane, double threshold, int* excluded, int flag);
  // Line (a, b, c) with unit normal through n points of 2 floats, refitted to
  // its inliers. soft != 0 scores points by closeness instead of counting.
  // Returns the inlier count, or 0 with at most 2 inliers.
  static int RANSAC_LINE(int n, float** points, double* line, double threshold, double confidence,
                         int min_iterations, int max_iterations, int soft);
  static void RunExperiment();

  // ---- Resection

  // Pairs within threshold and in front of the camera (depth > 0).
  // mean_error averages their errors; NaN when none counts.
  static int Count_Inlier_P(const double* x, const double* X, int n, const double P[3][4], double threshold,
                            double& mean_error);
  // Pose with a known focal length from three-point samples. mask (may be
  // null) receives 1 for the inliers of the final pose. Returns the inlier
  // count (>= 4), or 0 with mask untouched.
  static int RANSAC_P3P(const double* x, const double* X, int n, double P[3][4], double focal, double threshold,
                        char* mask, float confidence);
  // Pose and focal length from four-point samples; focal_max <= 0 leaves
  // the focal length unbounded above. Returns the inlier count (>= 5), or 0.
  static int RANSAC_P(const double* x, const double* X, int n, double P[3][4], double threshold, char* mask,
                      float focal_min, float focal_max);
  // Up to four poses P = K [R | t], K = diag(focal, focal, 1), from three
  // world points X and their image points x. Returns the number of poses.
  static int PerspectivePose3P(const double* X, const double* x, double focal, double P[4][3][4]);
};

#endif  // KORV_GEOMETRY_SIMPLEFIT_H_
