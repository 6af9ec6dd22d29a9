// Putative matching of two descriptor sets by integer dot products, with the
// distance, ratio and mutual-best tests of the program's own CPU matcher, so
// both give the same pairs for the same input.
#ifndef KORV_STANDINS_BRINVEX_DESCRIPTORMATCH_H
#define KORV_STANDINS_BRINVEX_DESCRIPTORMATCH_H

#include <cstdint>
#include <vector>

namespace brinvex {

// Descriptors widened to 16 bits, 128 per row, rows on 16-byte boundaries.
class WideDescriptors {
 public:
  void Assign(int count, const unsigned char* bytes);
  int count() const { return count_; }
  const int16_t* row(int i) const { return reinterpret_cast<const int16_t*>(&data_[i * 16]); }

 private:
  struct alignas(16) Block { int16_t v[8]; };
  std::vector<Block> data_;
  int count_ = 0;
};

// Geometric guidance: a pair (i, k) is considered only when H maps x0[i]
// within h_distance of x1[k] on both axes and the Sampson distance of the
// pair to F is at most f_distance. Null matrices are not tested.
struct Guide {
  const float* H = nullptr;   // 3 x 3 row-major, set 0 -> set 1
  const float* F = nullptr;   // 3 x 3 row-major, x1^T F x0 = 0
  const float* xy0 = nullptr; // x, y per feature of set 0
  const float* xy1 = nullptr; // x, y per feature of set 1
  double h_distance = 0;
  double f_distance = 0;
};

struct MatchRules {
  double max_distance = 0.7;
  double max_ratio = 0.8;
  bool mutual_best = true;
};

// Matches the first m rows of set0 with the first n rows of set1 on up to
// `threads` threads (1 = serial) and writes at most `max` pairs in
// increasing index of set 0. Returns the number written. The result does not
// depend on the thread count.
int MatchDescriptors(const WideDescriptors& set0, int m, const WideDescriptors& set1, int n,
                     const Guide* guide, const MatchRules& rules, int max, int (*out)[2],
                     int threads);

// Dot product of two widened rows.
int32_t Dot128(const int16_t* a, const int16_t* b);

}  // namespace brinvex

#endif  // KORV_STANDINS_BRINVEX_DESCRIPTORMATCH_H
