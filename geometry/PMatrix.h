#ifndef KORV_GEOMETRY_PMATRIX_H_
#define KORV_GEOMETRY_PMATRIX_H_

// One camera of a model: x ~ projection * X, with pixel coordinates relative
// to the image centre. A plain record without constructor, owned by its
// model and written only by the reconstruction task thread.
struct PMatrix {
  double projection[3][4];
  double rotation[3][3];  // world to camera, always proper (det +1)
  double center[3];       // camera centre in world coordinates
  // Camera-to-world [R^T | C; 0 0 0 1] column by column, for drawing.
  double gl_matrix[16];
  double prior_focal;  // known before estimation; set by the engine only
  double focal;        // mean of the two focal entries of K
  double radial_k1;
  double radial_k2;

  // Derives center, rotation, gl_matrix and focal from projection (P =
  // K [R | -R C] up to a scale of either sign) and zeroes the distortion.
  // Returns true when K is plausible: focal lengths within a factor 2 of each
  // other and the principal point within a fifth of the focal length.
  bool decomposeP2();
  // Builds the camera from a 3x3 K and a 3x4 [R | t].
  void SetPK(const double K[3][3], const double Rt[3][4]);
  // P = diag(f, f, 1) [R | t]; rotation, centre, focal and drawing matrix
  // follow, the distortion is kept.
  void SetFRt(double f, const double R[3][3], const double t[3]);
  // K = M R^T, M the left block of projection.
  void GetK(double K[3][3]) const;
  // The point of the plane a X + b Y + c Z + d = 0 that projects onto x.
  void SolveUnProjection(const double plane[4], const double x[2], float X[3]) const;
  // The same for the plane at the given depth in front of the camera.
  void SolveUnProjectionD(double depth, const double x[2], float X[3]) const;
  // Common point of three planes (4 coefficients each); dependent planes
  // give non-finite values.
  static void Intersec3Planes(const double a[4], const double b[4], const double c[4], float X[3]);
  // Writes the camera to the log as assignments indexed by i.
  void PrintPMatrix(int i) const;
  // Decomposes 100 random cameras; a developer's smoke test.
  static void testDP();

  void UpdateGLMatrix();
};

// Rotation conversions on row-major 3x3 matrices.
class RotationUtil {
 public:
  // Unit quaternion (w, x, y, z) of a rotation matrix.
  static void Matrix2Quaternion(const double R[3][3], double q[4]);
  // Rotation of the quaternion (w, x, y, z) scaled to unit length; the
  // identity for a zero quaternion.
  static void Quaternion2Matrix(const double q[4], double R[3][3]);
  // Rotation by |v| radians about v.
  static void RotationVector2Matrix(const double v[3], double R[3][3]);
};

#endif  // KORV_GEOMETRY_PMATRIX_H_
