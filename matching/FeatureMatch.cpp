/*
 * Matches two sets of 128-byte descriptors by their integer dot products, which stand for the
 * cosine of the angle between them. Each entry point widens the bytes to 16-bit values in a
 * thread-local buffer so that SSE or AVX2 multiply-adds can form the products. MatchPX never
 * stores the product matrix: it keeps, for each row and each column, the best and second product
 * and the best index, with a private column copy per thread that MergeDotProduct folds together.
 * MatchP and GetMatchFromDotMatrix instead work from a full m x n product matrix through
 * GetRowColMax. Both paths keep pairs that pass an angle and ratio test, optionally in both
 * directions, and write them as a 2 x count matrix. MatrixUtil wrappers, descriptor mirroring and
 * a speed test reuse the same products.
 */
#include "matching/FeatureMatch.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "foundation/GlobalConfig.h"
#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"
#include "geometry/MatrixUtil.h"
#include "matching/CrossMatchTile.h"

namespace FeatureMatch {
namespace {

// Descriptors have a length of about 512, so 2^18 stands for a cosine of 1.
inline double Angle(int product) { return std::acos(std::min(product / 262144.0, 1.0)); }

// Passes when the best angle is below max_distance and below the second's angle times max_ratio. A
// second product of 0 gives an angle of pi/2, so with a ratio of 0.8 the best angle must be under
// about 1.257. A second equal to the best fails for any ratio below 1.
inline bool PassesTests(int best, int second, double max_distance, double max_ratio) {
  const double theta1 = Angle(best);
  return theta1 < max_distance && theta1 < Angle(second) * max_ratio;
}

// Adds the four lanes: swapping the 64-bit halves leaves pair sums, and swapping neighbours then
// puts the full total in lane 0.
inline int Sum4(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

// Runs proc on `count` records, each on its own thread, and joins them all.
// A thread that cannot be started runs its part on the caller instead, so a
// part is never skipped.
template <class Record>
void RunParts(void* (*proc)(void*), std::vector<Record>& records) {
  // Only threads that were actually created are joined, so started records which of them exist.
  std::vector<pthread_t> threads(records.size());
  std::vector<char> started(records.size(), 0);
  for (size_t t = 0; t < records.size(); ++t) {
    started[t] = pthread_create(&threads[t], nullptr, proc, &records[t]) == 0;
    // This part runs to completion before the next thread is started.
    if (!started[t]) proc(&records[t]);
  }
  for (size_t t = 0; t < records.size(); ++t) {
    if (started[t]) pthread_join(threads[t], nullptr);
  }
}

// Limits a thread count to 1 through kMaxThreads, so 0 or a negative value becomes 1.
inline int ClampThreads(int threads) { return std::min(std::max(threads, 1), kMaxThreads); }

// Makes `out` 2 x count, keeping the first count columns of a wider `out`.
void ShrinkColumns(Points<int>& out, int count) {
  // An equal width needs no copy, which includes the case where every row matched.
  if (count == out.width) return;
  if (count <= 0) {
    // A matrix of no columns is empty.
    out.release();
    return;
  }
  Points<int> smaller(count, 2);
  // When the new matrix does not come out with two rows, out is emptied instead of being left
  // wider than count.
  if (smaller.height != 2) {
    out.release();
    return;
  }
  std::memcpy(smaller[0], out[0], sizeof(int) * size_t(count));
  std::memcpy(smaller[1], out[1], sizeof(int) * size_t(count));
  out = std::move(smaller);
}

// ------------------------------------------------------ AVX2 cross match

using cross_tile::HasAvx2;
using cross_tile::HasVnni;

// One copy of the kernel for AVX2 and one for AVX-VNNI, whose fused
// multiply-add halves the instructions of the inner loop.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
// The included kernel uses this multiply-add: it multiplies 16-bit pairs, sums each pair into 32
// bits and adds the result to acc, which the VNNI version does in one instruction.
#define KORV_MADD(acc, x, y) _mm256_add_epi32(acc, _mm256_madd_epi16(x, y))
#include "matching/FeatureMatchTile.inc"
#undef KORV_MADD
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,avxvnni")
namespace vnni {
#define KORV_MADD(acc, x, y) _mm256_dpwssd_avx_epi32(acc, x, y)
#include "matching/FeatureMatchTile.inc"
#undef KORV_MADD
}  // namespace vnni
#pragma GCC pop_options

}  // namespace

// Descriptor i takes 128 consecutive 16-bit values starting at out + 128 * i, which is 256 bytes
// each, as the buffer sizes below assume.
void Widen(int count, unsigned char** rows, unsigned short* out) {
  for (int i = 0; i < count; ++i) {
    const unsigned char* in = rows[i];
    unsigned short* o = out + size_t(i) * 128;
    for (int j = 0; j < 128; ++j) o[j] = in[j];
  }
}

// Rounds up to the next multiple of 16, so 0x1003 becomes 0x1010 and an aligned address is
// unchanged. The 128 spare bytes or 8 spare values in each buffer cover this gap.
unsigned short* AlignTo16(void* p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<unsigned short*>((a + 15) & ~uintptr_t(15));
}

// Both pointers must be 16-byte aligned because the loads are aligned. The largest result is 128 *
// 255 * 255 = 8,323,200, which fits in an int.
int Dot128(const unsigned short* a, const unsigned short* b) {
  __m128i sum = _mm_setzero_si128();
  for (int j = 0; j < 128; j += 8) {
    __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(a + j));
    __m128i y = _mm_load_si128(reinterpret_cast<const __m128i*>(b + j));
    // Values are at most 255, so the signed pairwise multiply-add is exact.
    sum = _mm_add_epi32(sum, _mm_madd_epi16(x, y));
  }
  return Sum4(sum);
}

// ------------------------------------------------------------ cross match

void* CrossMatchProc(void* data) {
  MatchDataX* d = static_cast<MatchDataX*>(data);
  CrossMatchMT(d->m, d->n, d->set1, d->set2, d->index, d->best, d->second, d->threads, d->part);
  return nullptr;
}

// A negative part spreads rows over threads. Otherwise this call handles rows part, part +
// threads, and so on. Its column state goes to copy `part` at index + m + part * n, so no two
// parts write the same entry, and the copies must be merged afterwards.
void CrossMatchMT(int m, int n, const unsigned short* set1, const unsigned short* set2,
                  int* index, int* best, int* second, int threads, int part) {
  if (part < 0) {
    // Fewer than two threads runs everything as part 0 on the caller.
    if (threads < 2) {
      CrossMatchMT(m, n, set1, set2, index, best, second, 1, 0);
      return;
    }
    const int count = ClampThreads(threads);
    std::vector<MatchDataX> records(count);
    for (int t = 0; t < count; ++t) {
      records[t] = MatchDataX{t, count, m, n, set1, set2, index, best, second};
    }
    RunParts(CrossMatchProc, records);
    return;
  }
  if (threads < 1) threads = 1;
  int* col_index = index + m + size_t(part) * n;
  int* col_best = best + m + size_t(part) * n;
  int* col_second = second + m + size_t(part) * n;
  // VNNI is preferred over plain AVX2, and the scalar loop below is used only when neither is
  // available.
  if (HasVnni()) {
    vnni::CrossPartAvx2(m, n, set1, set2, index, best, second, threads, part, col_index, col_best,
                        col_second);
    return;
  }
  if (HasAvx2()) {
    avx2::CrossPartAvx2(m, n, set1, set2, index, best, second, threads, part, col_index, col_best,
                        col_second);
    return;
  }
  // b and s start at 0, so only positive products count. A row with no positive product (for
  // example when n is 0) keeps c = -1 and is skipped later.
  for (int i = part; i < m; i += threads) {
    const unsigned short* row = set1 + size_t(i) * 128;
    int b = 0, s = 0, c = -1;
    for (int k = 0; k < n; ++k) {
      const int p = Dot128(row, set2 + size_t(k) * 128);
      // Strictly greater: the first column reaching the maximum wins, and a
      // tie with the best makes the second equal to it.
      if (p > b) {
        s = b;
        b = p;
        c = k;
      } else if (p > s) {
        s = p;
      }
      // The column state must start at zero, as MatchPX's memset ensures. Within one part rows
      // come in increasing order, so a tie leaves the earlier row as the column's index.
      if (p > col_best[k]) {
        col_second[k] = col_best[k];
        col_best[k] = p;
        col_index[k] = i;
      } else if (p > col_second[k]) {
        col_second[k] = p;
      }
    }
    index[i] = c;
    best[i] = b;
    second[i] = s;
  }
}

// Folds copies 1 to copies - 1 into copy 0 in order, by the same rule as cross_tile::Fold. For
// example, copy 0 with (10, 4) and copy 1 with (10, 7) gives (10, 10) and keeps copy 0's index, so
// the tie then fails the ratio test.
void MergeDotProduct(int n, int copies, int* index, int* best, int* second) {
  for (int t = 1; t < copies; ++t) {
    const int* it = index + size_t(t) * n;
    const int* bt = best + size_t(t) * n;
    const int* st = second + size_t(t) * n;
    for (int k = 0; k < n; ++k) {
      if (best[k] < bt[k]) {
        second[k] = best[k];
        best[k] = bt[k];
        index[k] = it[k];
      } else if (second[k] < bt[k]) {
        second[k] = bt[k];
      }
      if (second[k] < st[k]) second[k] = st[k];
    }
  }
}

// index, best and second hold m row entries followed by n merged column entries. A row j with best
// column k is kept if it passes the test and, under mutual_best, column k's best row is j and that
// column passes the test as well.
int GetMatchFromRowColMatchX(int m, int n, const int* index, const int* best, const int* second,
                             int mutual_best, double max_distance, double max_ratio,
                             Points<int>& out) {
  if (m <= 0) {
    out.release();
    return 0;
  }
  out.resize(m, 2);
  if (out.height != 2) return 0;
  int count = 0;
  for (int j = 0; j < m; ++j) {
    const int k = index[j];
    if (k < 0 || k >= n) continue;
    if (!PassesTests(best[j], second[j], max_distance, max_ratio)) continue;
    if (mutual_best) {
      if (index[m + k] != j) continue;
      if (!PassesTests(best[m + k], second[m + k], max_distance, max_ratio)) continue;
    }
    out[0][count] = j;
    out[1][count] = k;
    ++count;
  }
  ShrinkColumns(out, count);
  return count;
}

// The buffer holds three int arrays of f entries each, then the aligned widened descriptors. For
// example, m = 1000, n = 2000 and one copy give f = 3000 and 36,000 + 768,000 + 128 = 804,128
// bytes. The INT_MAX limit exists because the buffer size is passed as an int.
int MatchPX(int m, int n, unsigned char** rows1, unsigned char** rows2, Points<int>& out,
            double max_distance, double max_ratio, int mutual_best, int threads) {
  if (m <= 0 || n < 0) {
    out.release();
    return 0;
  }
  // Threads beyond the most that run would only hold zero column copies.
  const int copies = threads > 1 ? ClampThreads(threads) : 1;
  const size_t f = size_t(m) + size_t(n) * copies;
  const size_t bytes = 3 * f * sizeof(int) + size_t(m + n) * 256 + 128;
  if (bytes > size_t(INT_MAX)) {
    out.release();
    return 0;
  }
  char* buffer = static_cast<char*>(GetThreadLocalBuffer("match", int(bytes)));
  if (buffer == nullptr) {
    out.release();
    return 0;
  }
  int* index = reinterpret_cast<int*>(buffer);
  int* best = index + f;
  int* second = best + f;
  // Every column copy is zeroed because the column updates compare against the stored best and
  // second values.
  std::memset(index, 0, 3 * f * sizeof(int));
  unsigned short* set1 = AlignTo16(second + f);
  unsigned short* set2 = set1 + size_t(m) * 128;
  Widen(m, rows1, set1);
  Widen(n, rows2, set2);

  // Row results do not depend on the column copies, so merging is needed only when mutual_best
  // reads the column state.
  CrossMatchMT(m, n, set1, set2, index, best, second, copies, copies > 1 ? -1 : 0);
  if (mutual_best && copies > 1) MergeDotProduct(n, copies, index + m, best + m, second + m);
  return GetMatchFromRowColMatchX(m, n, index, best, second, mutual_best, max_distance, max_ratio,
                                  out);
}

// --------------------------------------------------------- product matrix

void MultiplyDescriptorMatrix(int m, int n, const unsigned short* set1, const unsigned short* set2,
                              int* products) {
  for (int i = 0; i < m; ++i) {
    for (int k = 0; k < n; ++k) {
      products[size_t(i) * n + k] = Dot128(set1 + size_t(i) * 128, set2 + size_t(k) * 128);
    }
  }
}

void* MultiplyMatrixProc(void* data) {
  MatixMultData* d = static_cast<MatixMultData*>(data);
  MultiplyMatrixMT(d->m, d->n, d->set1, d->set2, d->result, d->threads, d->part);
  return nullptr;
}

// Splits the m x n output into 16 x 16 tiles numbered row by row, and each part takes every
// threads-th tile. For m = 40 and n = 20 there are 6 tiles; tile 5 covers rows 32 to 39 and
// columns 16 to 19. The tiles are disjoint, so the parts never write the same products.
void MultiplyMatrixMT(int m, int n, const unsigned short* set1, const unsigned short* set2,
                      int* products, int threads, int part) {
  if (part < 0) {
    if (threads < 2) {
      MultiplyDescriptorMatrix(m, n, set1, set2, products);
      return;
    }
    const int count = ClampThreads(threads);
    std::vector<MatixMultData> records(count);
    for (int t = 0; t < count; ++t) records[t] = MatixMultData{t, count, m, n, products, set1, set2};
    RunParts(MultiplyMatrixProc, records);
    return;
  }
  if (threads < 1) threads = 1;
  const long long w = (n + 15) / 16;
  const long long blocks = w * ((m + 15) / 16);
  for (long long b = part; b < blocks; b += threads) {
    const int i0 = int(16 * (b / w)), k0 = int(16 * (b % w));
    const int i1 = std::min(i0 + 16, m), k1 = std::min(k0 + 16, n);
    for (int i = i0; i < i1; ++i) {
      for (int k = k0; k < k1; ++k) {
        products[size_t(i) * n + k] = Dot128(set1 + size_t(i) * 128, set2 + size_t(k) * 128);
      }
    }
  }
}

void* GetRowColMaxProc(void* data) {
  FindMaxData* d = static_cast<FindMaxData*>(data);
  GetRowColMax(d->m, d->n, d->products, d->rows, d->columns, d->max_distance, d->max_ratio,
               d->threads, d->part);
  return nullptr;
}

// Rows are shared out in strides, as in the cross match. Columns are split into contiguous ranges
// instead: with n = 10 and 3 threads, the ranges are 0-3, 3-6 and 6-10. columns holds 3n ints:
// index, best and second.
void GetRowColMax(int m, int n, const int* products, int* rows, int* columns,
                  double max_distance, double max_ratio, int threads, int part) {
  if (part < 0) {
    const int count = ClampThreads(threads);
    std::vector<FindMaxData> records(count);
    for (int t = 0; t < count; ++t) {
      records[t] = FindMaxData{t, count, m, n, products, rows, columns, max_distance, max_ratio};
    }
    RunParts(GetRowColMaxProc, records);
    return;
  }
  if (threads < 1) threads = 1;
  for (int i = part; i < m; i += threads) {
    const int* row = products + size_t(i) * n;
    int b = 0, s = 0, c = -1;
    for (int k = 0; k < n; ++k) {
      const int p = row[k];
      if (p > b) {
        s = b;
        b = p;
        c = k;
      } else if (p > s) {
        s = p;
      }
    }
    // A row gets -1 unless it has a positive product that passes the test.
    rows[i] = c >= 0 && PassesTests(b, s, max_distance, max_ratio) ? c : -1;
  }
  if (columns == nullptr) return;
  int* col_index = columns;
  int* col_best = columns + n;
  int* col_second = columns + 2 * size_t(n);
  const int k0 = int((long long)n * part / threads);
  const int k1 = int((long long)n * (part + 1) / threads);
  for (int k = k0; k < k1; ++k) {
    int b = 0, s = 0, c = -1;
    for (int i = 0; i < m; ++i) {
      const int p = products[size_t(i) * n + k];
      if (p > b) {
        s = b;
        b = p;
        c = i;
      } else if (p > s) {
        s = p;
      }
    }
    // A column's index becomes -1 when it fails the test, but its best and second are still
    // stored.
    col_index[k] = c >= 0 && PassesTests(b, s, max_distance, max_ratio) ? c : -1;
    col_best[k] = b;
    col_second[k] = s;
  }
}

// A null columns skips the mutual check. A column that failed its own test holds -1, which never
// equals j, so that pair is dropped.
int GetMatchFromRowColMatch(int m, const int* rows, const int* columns, Points<int>& out) {
  if (m < 1) {
    out.release();
    return 0;
  }
  out.resize(m, 2);
  if (out.height != 2) return 0;
  int count = 0;
  for (int j = 0; j < m; ++j) {
    if (rows[j] == -1) continue;
    if (columns != nullptr && columns[rows[j]] != j) continue;
    out[0][count] = j;
    out[1][count] = rows[j];
    ++count;
  }
  ShrinkColumns(out, count);
  return count;
}

int GetMatchFromDotMatrix(int m, int n, const int* products, Points<int>& out,
                          double max_distance, double max_ratio, int mutual_best, int threads) {
  if (m <= 0 || n < 0) {
    out.release();
    return 0;
  }
  // A zero or negative thread count falls back to the configured core count. Room for 3n column
  // entries is allocated even when mutual_best is off.
  if (threads <= 0) threads = GlobalConfig::param_compute_core_num;
  std::vector<int> buffer(size_t(m) + 3 * size_t(n), -1);
  int* rows = buffer.data();
  int* columns = mutual_best ? rows + m : nullptr;
  GetRowColMax(m, n, products, rows, columns, max_distance, max_ratio, threads,
               threads != 1 ? -1 : 0);
  return GetMatchFromRowColMatch(m, rows, columns, out);
}

int MatchP(int m, int n, unsigned char** rows1, unsigned char** rows2, Points<int>& out,
           double max_distance, double max_ratio, int mutual_best, int threads) {
  if (m <= 0 || n < 0) {
    out.release();
    return 0;
  }
  // Unlike MatchPX, the memory grows with m * n. For m = n = 1000 it needs 1,004,000 ints plus
  // 512,000 descriptor bytes plus 128, which is 4,528,128 bytes. The layout is products, then
  // rows, then 3n column entries, then the descriptors.
  const size_t entries = size_t(m) * n + m + 3 * size_t(n);
  const size_t bytes = entries * sizeof(int) + size_t(m + n) * 256 + 128;
  if (bytes > size_t(INT_MAX)) {
    out.release();
    return 0;
  }
  char* buffer = static_cast<char*>(GetThreadLocalBuffer("match", int(bytes)));
  if (buffer == nullptr) {
    out.release();
    return 0;
  }
  int* products = reinterpret_cast<int*>(buffer);
  int* rows = products + size_t(m) * n;
  int* columns = mutual_best ? rows + m : nullptr;
  unsigned short* set1 = AlignTo16(rows + m + 3 * size_t(n));
  unsigned short* set2 = set1 + size_t(m) * 128;
  Widen(m, rows1, set1);
  Widen(n, rows2, set2);
  // part is chosen before threads is clamped, so a count of 0 or 1 runs as part 0 on the caller.
  const int part = threads <= 1 ? 0 : -1;
  if (threads < 1) threads = 1;
  MultiplyMatrixMT(m, n, set1, set2, products, threads, part);
  GetRowColMax(m, n, products, rows, columns, max_distance, max_ratio, threads, part);
  return GetMatchFromRowColMatch(m, rows, columns, out);
}

}  // namespace FeatureMatch

// ------------------------------ MatrixUtil's descriptor products, speed test

void MatrixUtil::MultiplyDescriptorMatrix(int m, int n, const unsigned short* set1, const unsigned short* set2,
                                          int* products) {
  FeatureMatch::MultiplyDescriptorMatrix(m, n, set1, set2, products);
}

void MatrixUtil::MultiplyDescriptorMatrixMT(int m, int n, unsigned short* set1, unsigned short* set2,
                                            int* products, int threads, int part) {
  FeatureMatch::MultiplyMatrixMT(m, n, set1, set2, products, threads, part);
}

void* MatrixUtil::MultiplyDescriptorMatrixMT_PROC(void* data) { return FeatureMatch::MultiplyMatrixProc(data); }

// Nothing is written when m or n is zero or less. products must have room for m * n ints, and the
// 8 extra values give the alignment slack.
void MatrixUtil::MultiplyDescriptorMatrix(int m, int n, unsigned char** rows1, unsigned char** rows2,
                                          int* products, int threads) {
  if (m <= 0 || n <= 0) return;
  std::vector<unsigned short> copies(size_t(m + n) * 128 + 8);
  unsigned short* set1 = FeatureMatch::AlignTo16(copies.data());
  unsigned short* set2 = set1 + size_t(m) * 128;
  FeatureMatch::Widen(m, rows1, set1);
  FeatureMatch::Widen(n, rows2, set2);
  FeatureMatch::MultiplyMatrixMT(m, n, set1, set2, products, threads, threads > 1 ? -1 : 0);
}

namespace {

// Mirrors count descriptors: cell (r, c) goes to cell(r, c), bin q comes from bin(q).
template <class CellMap, class BinMap>
void MirrorDescriptors(int count, unsigned char (*in)[128], unsigned char (*out)[128], CellMap cell, BinMap bin) {
  // Treats a descriptor as 4 x 4 cells of 8 bins each, with cell (r, c) starting at byte 8 * (4r +
  // c).
  for (int i = 0; i < count; ++i) {
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) {
        const unsigned char* from = in[i] + 8 * (4 * r + c);
        unsigned char* to = out[i] + 8 * cell(r, c);
        for (int q = 0; q < 8; ++q) to[q] = from[bin(q)];
      }
    }
  }
}

}  // namespace

void MatrixUtil::MirrorDescriptor0(int count, unsigned char (*in)[128], unsigned char (*out)[128]) {
  // Reverses the columns of cells: bin q is read from bin (4 - q) & 7, so 0 comes from 4, 1 from
  // 3, and 5 from 7.
  MirrorDescriptors(
      count, in, out, [](int r, int c) { return 4 * r + 3 - c; }, [](int q) { return (4 - q) & 7; });
}

void MatrixUtil::MirrorDescriptorX(int count, unsigned char (*in)[128], unsigned char (*out)[128]) {
  // Reverses the rows of cells: bin q is read from bin (8 - q) & 7, so 0 and 4 stay in place and 1
  // comes from 7.
  MirrorDescriptors(
      count, in, out, [](int r, int c) { return 4 * (3 - r) + c; }, [](int q) { return (8 - q) & 7; });
}

// Returns -1 if the 8192 x 8192 product matrix (256 MiB of ints) cannot be allocated. Otherwise it
// returns the seconds taken by 100 single-thread full products of constant descriptors, each of
// which is 128 * 2 * 5 = 1280.
double GlobalUtil::TestSpeed() {
  const int n = 8192;
  std::unique_ptr<int[]> products(new (std::nothrow) int[size_t(n) * n]);
  if (!products) return -1;
  std::vector<unsigned short> copies(size_t(2 * n) * 128 + 8);
  unsigned short* set1 = FeatureMatch::AlignTo16(copies.data());
  unsigned short* set2 = set1 + size_t(n) * 128;
  std::fill(set1, set2, static_cast<unsigned short>(2));
  std::fill(set2, set2 + size_t(n) * 128, static_cast<unsigned short>(5));
  const auto start = std::chrono::steady_clock::now();
  for (int run = 0; run < 100; ++run) MatrixUtil::MultiplyDescriptorMatrix(n, n, set1, set2, products.get());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
