// Replays a recording's matrix calls, so tests see where vertices land.
#ifndef KORV_VIEWS_MATH_TESTS_RECORDEDGEOMETRY_H_
#define KORV_VIEWS_MATH_TESTS_RECORDEDGEOMETRY_H_

#include <cmath>
#include <vector>

#include "views/math/DrawSink.h"

namespace korv_test {

// primitive is the argument of the last Begin seen, or −1 if no Begin came before the vertex; x, y
// and z are in the starting frame.
struct PlacedVertex {
  int primitive;
  double x, y, z;
};

// Vertices of the recording in the frame the recording started in, in
// drawing order (Push/Pop, Translate, Rotate about z, Scale).
inline std::vector<PlacedVertex> PlacedVertices(const DrawRecorder& recorder) {
  struct Affine {
    // Row-major 3 × 4 affine: the first three columns hold the linear part and column 3 the
    // translation. It starts as the identity.
    double m[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  };
  // Returns a∘b, where b acts first. Example: with a = translate x by 1 and b = scale x by 2,
  // r.m[0][0] = 2 and r.m[0][3] = 1, so vertex x = 1 lands at 3.
  auto compose = [](const Affine& a, const Affine& b) {
    Affine r;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) {
        r.m[i][j] = (j == 3) ? a.m[i][3] : 0;
        for (int k = 0; k < 3; ++k) r.m[i][j] += a.m[i][k] * b.m[k][j];
      }
    return r;
  };
  // The bottom entry is the starting frame. Push copies the top entry, and Pop drops it.
  std::vector<Affine> stack(1);
  std::vector<PlacedVertex> out;
  int primitive = -1;
  for (const DrawCall& c : recorder.calls) {
    Affine t;
    if (c.op == "PushMatrix") {
      stack.push_back(stack.back());
    } else if (c.op == "PopMatrix") {
      stack.pop_back();
    } else if (c.op == "Translate") {
      for (int i = 0; i < 3; ++i) t.m[i][3] = c.args[i];
      // Each new transform is composed on the right, so it acts on vertices before the transforms
      // issued earlier, as the matrix calls of the recording nest.
      stack.back() = compose(stack.back(), t);
    } else if (c.op == "Scale") {
      for (int i = 0; i < 3; ++i) t.m[i][i] = c.args[i];
      stack.back() = compose(stack.back(), t);
    } else if (c.op == "Rotate") {  // about z only
      // Rotate arguments are in degrees.
      const double a = c.args[0] * M_PI / 180;
      t.m[0][0] = std::cos(a), t.m[0][1] = -std::sin(a);
      t.m[1][0] = std::sin(a), t.m[1][1] = std::cos(a);
      stack.back() = compose(stack.back(), t);
    } else if (c.op == "Begin") {
      primitive = int(c.args[0]);
    } else if (c.op == "Vertex") {
      const Affine& m = stack.back();
      double p[3];
      // Applies the top affine to the vertex, with the translation column added once.
      for (int i = 0; i < 3; ++i) p[i] = m.m[i][0] * c.args[0] + m.m[i][1] * c.args[1] + m.m[i][2] * c.args[2] + m.m[i][3];
      out.push_back(PlacedVertex{primitive, p[0], p[1], p[2]});
    }
  }
  return out;
}

}  // namespace korv_test

#endif  // KORV_VIEWS_MATH_TESTS_RECORDEDGEOMETRY_H_
