#include "DescriptorMatch.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "matching/CrossMatchTile.h"

namespace brinvex {
namespace {

// Row state of one set-0 feature, and column state of one set-1 feature as
// seen by one thread: best product, second product, index of the best.
struct Best {
  int32_t best = 0;
  int32_t second = 0;
  int index = -1;
};

inline void Offer(Best& s, int32_t p, int index) {
  // Strictly greater replaces the best, so the first index reaching the
  // maximum wins; a tie with the best makes the second equal to it.
  if (p > s.best) {
    s.second = s.best;
    s.best = p;
    s.index = index;
  } else if (p > s.second) {
    s.second = p;
  }
}

// Merges a later thread's column state into an earlier one's; on a tie the
// earlier thread (the lower rows) keeps the best.
inline void Merge(Best& into, const Best& later) {
  if (into.best < later.best) {
    into.second = into.best;
    into.best = later.best;
    into.index = later.index;
  } else if (into.second < later.best) {
    into.second = later.best;
  }
  if (into.second < later.second) into.second = later.second;
}

// Products are dot products of descriptors of length about 512, so 2^18
// stands for a cosine of 1.
inline bool Passes(const Best& s, const MatchRules& rules) {
  double theta1 = std::acos(std::min(s.best / 262144.0, 1.0));
  double theta2 = std::acos(std::min(s.second / 262144.0, 1.0));
  return theta1 < rules.max_distance && theta1 < theta2 * rules.max_ratio;
}

inline int32_t Sum4(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

// Four dot products of one row with four columns; 128 products of values up
// to 255 stay exact in 32 bits.
void Dot4Sse2(const int16_t* a, const int16_t* const* b, int32_t* out) {
  __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
  for (int j = 0; j < 128; j += 8) {
    __m128i r = _mm_load_si128(reinterpret_cast<const __m128i*>(a + j));
    s0 = _mm_add_epi32(s0, _mm_madd_epi16(r, _mm_load_si128(reinterpret_cast<const __m128i*>(b[0] + j))));
    s1 = _mm_add_epi32(s1, _mm_madd_epi16(r, _mm_load_si128(reinterpret_cast<const __m128i*>(b[1] + j))));
    s2 = _mm_add_epi32(s2, _mm_madd_epi16(r, _mm_load_si128(reinterpret_cast<const __m128i*>(b[2] + j))));
    s3 = _mm_add_epi32(s3, _mm_madd_epi16(r, _mm_load_si128(reinterpret_cast<const __m128i*>(b[3] + j))));
  }
  out[0] = Sum4(s0);
  out[1] = Sum4(s1);
  out[2] = Sum4(s2);
  out[3] = Sum4(s3);
}

__attribute__((target("avx2"))) void Dot4Avx2(const int16_t* a, const int16_t* const* b,
                                               int32_t* out) {
  __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
  for (int j = 0; j < 128; j += 16) {
    __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j));
    s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(r, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b[0] + j))));
    s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(r, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b[1] + j))));
    s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(r, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b[2] + j))));
    s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(r, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b[3] + j))));
  }
  __m128i h[4] = {
      _mm_add_epi32(_mm256_castsi256_si128(s0), _mm256_extracti128_si256(s0, 1)),
      _mm_add_epi32(_mm256_castsi256_si128(s1), _mm256_extracti128_si256(s1, 1)),
      _mm_add_epi32(_mm256_castsi256_si128(s2), _mm256_extracti128_si256(s2, 1)),
      _mm_add_epi32(_mm256_castsi256_si128(s3), _mm256_extracti128_si256(s3, 1))};
  for (int c = 0; c < 4; ++c) out[c] = Sum4(h[c]);
}

using Dot4Fn = void (*)(const int16_t*, const int16_t* const*, int32_t*);

Dot4Fn PickDot4() {
  static const Dot4Fn fn = __builtin_cpu_supports("avx2") ? Dot4Avx2 : Dot4Sse2;
  return fn;
}

// Geometry of one pair under the guide, precomputed per row where possible.
struct RowGuide {
  double hx = 0, hy = 0;        // H x0 after division
  double fx[3] = {0, 0, 0};     // F x0
};

bool Allowed(const Guide& g, const RowGuide& r, int k) {
  double x1 = g.xy1[2 * k], y1 = g.xy1[2 * k + 1];
  if (g.F) {
    const float* F = g.F;
    double e = x1 * r.fx[0] + y1 * r.fx[1] + r.fx[2];
    double t0 = F[0] * x1 + F[3] * y1 + F[6];
    double t1 = F[1] * x1 + F[4] * y1 + F[7];
    double sampson = e * e / (r.fx[0] * r.fx[0] + r.fx[1] * r.fx[1] + t0 * t0 + t1 * t1);
    if (sampson > g.f_distance) return false;
  }
  if (g.H) {
    if (!(std::fabs(r.hx - x1) < g.h_distance && std::fabs(r.hy - y1) < g.h_distance))
      return false;
  }
  return true;
}

RowGuide MakeRowGuide(const Guide& g, int i) {
  RowGuide r;
  double x = g.xy0[2 * i], y = g.xy0[2 * i + 1];
  if (g.H) {
    const float* H = g.H;
    double w = H[6] * x + H[7] * y + H[8];
    r.hx = (H[0] * x + H[1] * y + H[2]) / w;
    r.hy = (H[3] * x + H[4] * y + H[5]) / w;
  }
  if (g.F) {
    const float* F = g.F;
    for (int c = 0; c < 3; ++c) r.fx[c] = F[3 * c] * x + F[3 * c + 1] * y + F[3 * c + 2];
  }
  return r;
}

// ------------------------------------------------------ AVX2 cross match

using cross_tile::HasAvx2;
using cross_tile::HasVnni;

// One copy of the kernel for AVX2 and one for AVX-VNNI, whose fused
// multiply-add halves the instructions of the inner loop.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#define KORV_MADD(acc, x, y) _mm256_add_epi32(acc, _mm256_madd_epi16(x, y))
#include "CrossTile.inc"
#undef KORV_MADD
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,avxvnni")
namespace vnni {
#define KORV_MADD(acc, x, y) _mm256_dpwssd_avx_epi32(acc, x, y)
#include "CrossTile.inc"
#undef KORV_MADD
}  // namespace vnni
#pragma GCC pop_options

// The tiled kernel works on plain arrays; the thread's rows and its column
// copy go through them and back.
void CrossRangeTiled(const WideDescriptors& set0, int r0, int r1, const WideDescriptors& set1,
                     int n, Best* rows, Best* columns) {
  if (r1 <= r0) return;
  std::vector<int> row_state(static_cast<size_t>(r1) * 3), col_state(static_cast<size_t>(n) * 3);
  int* index = row_state.data();
  int* best = index + r1;
  int* second = best + r1;
  int* col_index = col_state.data();
  int* col_best = col_index + n;
  int* col_second = col_best + n;
  for (int k = 0; k < n; ++k) {
    col_index[k] = columns[k].index;
    col_best[k] = columns[k].best;
    col_second[k] = columns[k].second;
  }
  if (HasVnni())
    vnni::CrossRowsAvx2(r0, r1, n, set0.row(0), set1.row(0), index, best, second, col_index,
                        col_best, col_second);
  else
    avx2::CrossRowsAvx2(r0, r1, n, set0.row(0), set1.row(0), index, best, second, col_index,
                        col_best, col_second);
  for (int i = r0; i < r1; ++i) rows[i] = Best{best[i], second[i], index[i]};
  for (int k = 0; k < n; ++k) columns[k] = Best{col_best[k], col_second[k], col_index[k]};
}

// Rows [r0, r1) against all n columns; rows[] is shared (disjoint ranges),
// columns[] is this thread's own copy.
void CrossRange(const WideDescriptors& set0, int r0, int r1, const WideDescriptors& set1, int n,
                const Guide* guide, Best* rows, Best* columns) {
  if (!guide && HasAvx2()) {
    CrossRangeTiled(set0, r0, r1, set1, n, rows, columns);
    return;
  }
  Dot4Fn dot4 = PickDot4();
  for (int i = r0; i < r1; ++i) {
    const int16_t* a = set0.row(i);
    Best& row = rows[i];
    if (guide) {
      RowGuide rg = MakeRowGuide(*guide, i);
      for (int k = 0; k < n; ++k) {
        if (!Allowed(*guide, rg, k)) continue;  // as a product of 0
        int32_t p = Dot128(a, set1.row(k));
        Offer(row, p, k);
        Offer(columns[k], p, i);
      }
      continue;
    }
    int k = 0;
    for (; k + 4 <= n; k += 4) {
      const int16_t* b[4] = {set1.row(k), set1.row(k + 1), set1.row(k + 2), set1.row(k + 3)};
      int32_t p[4];
      dot4(a, b, p);
      for (int c = 0; c < 4; ++c) {
        Offer(row, p[c], k + c);
        Offer(columns[k + c], p[c], i);
      }
    }
    for (; k < n; ++k) {
      int32_t p = Dot128(a, set1.row(k));
      Offer(row, p, k);
      Offer(columns[k], p, i);
    }
  }
}

}  // namespace

void WideDescriptors::Assign(int count, const unsigned char* bytes) {
  count_ = std::max(0, count);
  data_.assign(static_cast<size_t>(count_) * 16, Block{});
  for (int i = 0; i < count_; ++i)
    for (int j = 0; j < 128; ++j) data_[i * 16 + j / 8].v[j % 8] = bytes[i * 128 + j];
}

int32_t Dot128(const int16_t* a, const int16_t* b) {
  __m128i s = _mm_setzero_si128();
  for (int j = 0; j < 128; j += 8)
    s = _mm_add_epi32(s, _mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(a + j)),
                                        _mm_load_si128(reinterpret_cast<const __m128i*>(b + j))));
  return Sum4(s);
}

int MatchDescriptors(const WideDescriptors& set0, int m, const WideDescriptors& set1, int n,
                     const Guide* guide, const MatchRules& rules, int max, int (*out)[2],
                     int threads) {
  m = std::min(m, set0.count());
  n = std::min(n, set1.count());
  if (m <= 0 || n <= 0 || max <= 0 || !out) return 0;
  if (guide && (!guide->xy0 || !guide->xy1)) return 0;

  // Few rows are not worth a thread each.
  int t_count = std::max(1, std::min({threads, m / 32 + 1, 64}));
  std::vector<Best> rows(m);
  std::vector<Best> columns(static_cast<size_t>(t_count) * n);
  if (t_count == 1) {
    CrossRange(set0, 0, m, set1, n, guide, rows.data(), columns.data());
  } else {
    // Contiguous row ranges in thread order keep the lowest row first on
    // ties, as a serial run does.
    std::vector<std::thread> pool;
    pool.reserve(t_count);
    for (int t = 0; t < t_count; ++t) {
      int r0 = static_cast<int>(static_cast<int64_t>(m) * t / t_count);
      int r1 = static_cast<int>(static_cast<int64_t>(m) * (t + 1) / t_count);
      Best* own = columns.data() + static_cast<size_t>(t) * n;
      try {
        pool.emplace_back(CrossRange, std::cref(set0), r0, r1, std::cref(set1), n, guide,
                          rows.data(), own);
      } catch (const std::system_error&) {
        CrossRange(set0, r0, r1, set1, n, guide, rows.data(), own);  // no thread to be had
      }
    }
    for (std::thread& th : pool) th.join();
    if (rules.mutual_best)
      for (int t = 1; t < t_count; ++t)
        for (int k = 0; k < n; ++k) Merge(columns[k], columns[static_cast<size_t>(t) * n + k]);
  }

  int count = 0;
  for (int j = 0; j < m && count < max; ++j) {
    const Best& row = rows[j];
    if (row.index < 0 || !Passes(row, rules)) continue;
    if (rules.mutual_best) {
      const Best& column = columns[row.index];
      if (column.index != j || !Passes(column, rules)) continue;
    }
    out[count][0] = j;
    out[count][1] = row.index;
    ++count;
  }
  return count;
}

}  // namespace brinvex
