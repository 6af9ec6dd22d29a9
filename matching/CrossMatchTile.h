// Scalar pieces of the tiled cross match shared by the program's CPU matcher
// and the feature library's matcher (CrossMatchTile.inc holds the kernel).
//
// The same bookkeeping as the scalar loop, on tiles: two rows against eight
// columns at a time, the row state kept lane by lane and folded at the end of
// each column block, the column state updated eight columns at once. Columns
// go in blocks so that the block's descriptors stay in the core's cache while
// all of the thread's rows pass over them.
#ifndef KORV_MATCHING_CROSSMATCHTILE_H_
#define KORV_MATCHING_CROSSMATCHTILE_H_

namespace cross_tile {

const int kColumnBlock = 512;

inline bool HasAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

inline bool HasVnni() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni");
  return yes;
}

// Keeps the top two of a multiset and the first index of its maximum.
inline void Offer(int p, int k, int& b, int& s, int& c) {
  if (p > b) {
    s = b;
    b = p;
    c = k;
  } else if (p > s) {
    s = p;
  }
}

// Folds a later (best, second, index) into an earlier one; a tie keeps the
// earlier index.
inline void Fold(int later_b, int later_s, int later_c, int& b, int& s, int& c) {
  if (b < later_b) {
    s = b;
    b = later_b;
    c = later_c;
  } else if (s < later_b) {
    s = later_b;
  }
  if (s < later_s) s = later_s;
}

}  // namespace cross_tile

#endif  // KORV_MATCHING_CROSSMATCHTILE_H_
