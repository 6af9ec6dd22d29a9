/*
 * Double-precision 3-vectors and row-major 3x3 matrices for the synthetic scenes: arithmetic, dot
 * and cross products, norms, and products with a matrix or its transpose. For a rotation such as
 * RotationAboutZ, operator* applies it and TransposeTimes applies its inverse, which is how box
 * frames map world to local and back.
 */
#ifndef KORV_TOOLS_SYNTH_SYNTHMATH_H_
#define KORV_TOOLS_SYNTH_SYNTHMATH_H_

#include <cmath>

// Small fixed-size vector algebra for the synthetic scenes; doubles throughout.
struct SynthVec3 {
  double x = 0, y = 0, z = 0;
  SynthVec3() = default;
  SynthVec3(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
  // Any index other than 0 or 1 selects z, so an out-of-range index never reads outside the
  // struct.
  double& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
  double operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
};

inline SynthVec3 operator+(const SynthVec3& a, const SynthVec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline SynthVec3 operator-(const SynthVec3& a, const SynthVec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline SynthVec3 operator*(double s, const SynthVec3& a) { return {s * a.x, s * a.y, s * a.z}; }
inline double Dot(const SynthVec3& a, const SynthVec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline SynthVec3 Cross(const SynthVec3& a, const SynthVec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double Norm(const SynthVec3& a) { return std::sqrt(Dot(a, a)); }
inline SynthVec3 Normalized(const SynthVec3& a) {
  double n = Norm(a);
  // A zero vector comes back unchanged instead of being divided by zero.
  return n > 0 ? (1.0 / n) * a : a;
}

// Row-major 3x3 matrix.
struct SynthMat3 {
  double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  SynthVec3 Row(int i) const { return {m[i][0], m[i][1], m[i][2]}; }
  SynthVec3 operator*(const SynthVec3& v) const {
    return {Dot(Row(0), v), Dot(Row(1), v), Dot(Row(2), v)};
  }
  SynthVec3 TransposeTimes(const SynthVec3& v) const {
    return {m[0][0] * v.x + m[1][0] * v.y + m[2][0] * v.z, m[0][1] * v.x + m[1][1] * v.y + m[2][1] * v.z,
            m[0][2] * v.x + m[1][2] * v.y + m[2][2] * v.z};
  }
};

// Counter-clockwise seen from +z: at angle pi/2, (1, 0, 0) maps to (0, 1, 0).
inline SynthMat3 RotationAboutZ(double angle) {
  SynthMat3 r;
  double c = std::cos(angle), s = std::sin(angle);
  r.m[0][0] = c;
  r.m[0][1] = -s;
  r.m[1][0] = s;
  r.m[1][1] = c;
  return r;
}

#endif  // KORV_TOOLS_SYNTH_SYNTHMATH_H_
