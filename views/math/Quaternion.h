#ifndef KORV_VIEWS_MATH_QUATERNION_H_
#define KORV_VIEWS_MATH_QUATERNION_H_

// Quaternions are (w, x, y, z), scalar part first. Rotation matrices are
// row-major double[3][3] unless the name says column-major.

// out = a b (Hamilton product); out may alias neither input.
void QuaternionMultiply(const double a[4], const double b[4], double out[4]);

// Normalises q in place; 0 (q untouched) when it has zero length.
int QuaternionNormalize(double q[4]);

// The usual rotation matrix of q normalised; the identity for zero length.
void QuaternionToRotation(const double q[4], double r[3][3]);

// The view's column-major matrix of q: the transpose of the usual rotation
// matrix, last row and column (0, 0, 0, 1); the identity for zero length.
void QuaternionToViewMatrix(const double q[4], double m[16]);

// The quaternion of a rotation matrix. Near a half turn (trace close to -1)
// it builds from the largest diagonal element instead of dividing by ~0.
void RotationToQuaternion(const double m[3][3], double q[4]);

// The orientation a view takes to look from a camera of rotation r;
// variant nonzero first turns r by the fixed matrix with rows (1, 0, 0),
// (0, 0, 1), (0, -1, 0) (a right-hand product).
void CameraViewQuaternion(const double r[3][3], int variant, double q[4]);

#endif  // KORV_VIEWS_MATH_QUATERNION_H_
