// The detection self-test the program's binding runs on a detector: a white
// rectangle on black and the keypoint a conforming detector must report for
// it. Shared by the tests of libbrinvex.so and of the sift program, whose
// features must follow the same conventions.
#ifndef KORV_STANDINS_BRINVEX_TESTS_SELFTESTIMAGE_H
#define KORV_STANDINS_BRINVEX_TESTS_SELFTESTIMAGE_H

#include <cmath>
#include <vector>

namespace selftest {

inline std::vector<unsigned char> RectangleImage() {
  std::vector<unsigned char> image(256 * 256, 0);
  for (int r = 80; r <= 150; ++r)
    for (int c = 64; c <= 186; ++c) image[r * 256 + c] = 255;
  return image;
}

inline const float* Weights() {
  static const float w[128] = {
      1,   0,   0,  0,  0,   0,   0,   2,  3,   0,   0,   0,   0,   4,   28,  30,
      0,   0,   0,  0,  2,   30,  28,  5,  0,   0,   0,   0,   1,   2,   0,   0,
      34,  1,   0,  0,  0,   0,   0,   13, 154, 22,  3,   7,   22,  48,  115, 154,
      23,  6,   3,  25, 154, 154, 116, 50, 0,   0,   0,   1,   26,  10,  0,   0,
      36,  12,  0,  0,  0,   0,   0,   1,  154, 154, 105, 50,  23,  7,   4,   28,
      24,  46,  104, 154, 154, 26, 4,  7,  0,   0,   0,   9,   26,  1,   0,   0,
      1,   2,   0,  0,  0,   0,   0,   0,  2,   25,  21,  4,   0,   0,   0,   0,
      0,   4,   21, 26, 3,   0,   0,   0,  0,   0,   0,   1,   1,   0,   0,   0};
  return w;
}

// The binding's acceptance rule for one keypoint (detector conventions:
// orientation as the detector reports it, descriptor as unit floats).
inline bool KeypointPasses(float x, float y, float scale, float orientation, const float* d) {
  if (std::fabs(x - 124.27f) > 10 || std::fabs(y - 115.03f) > 10 ||
      std::fabs(scale - 33.806f) > 5 || std::fabs(orientation - 1.587f) > 0.3f)
    return false;
  float sum = 0;
  for (int k = 0; k < 128; ++k) sum += Weights()[k] * d[k];
  return sum > 460.8f;
}

}  // namespace selftest

#endif  // KORV_STANDINS_BRINVEX_TESTS_SELFTESTIMAGE_H
