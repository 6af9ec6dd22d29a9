// CPU matching of SIFT descriptor sets by integer dot products.
//
// Descriptors are 128 bytes scaled to a length of about 512, so a dot product
// is about 2^18 times the cosine of the angle between two descriptors. A pair
// (i, k) is accepted when its angle acos(min(dot / 2^18, 1)) is below
// max_distance and below max_ratio times the angle of the row's second best
// product; with mutual_best, k's best row must be i and column k must pass
// the same test. Results are Points<int> of 2 rows: row 0 indices into set 1
// in increasing order, row 1 the matched indices into set 2.
//
// Each call starts and joins its own threads (at most 64); the threads write
// disjoint data. The cross matcher keeps its state in the calling thread's
// "match" scratch buffer, so several threads may match at the same time.
#ifndef KORV_MATCHING_FEATUREMATCH_H_
#define KORV_MATCHING_FEATUREMATCH_H_

#include "foundation/Points.h"

namespace FeatureMatch {

// Most threads one call starts.
const int kMaxThreads = 64;

// Thread records; part is the thread's number, threads the number running.
struct MatchDataX {
  int part, threads, m, n;
  const unsigned short* set1;
  const unsigned short* set2;
  int* index;
  int* best;
  int* second;
};

struct FindMaxData {
  int part, threads, m, n;
  const int* products;
  int* rows;
  int* columns;
  double max_distance, max_ratio;
};

struct MatixMultData {
  int part, threads, m, n;
  int* result;
  const unsigned short* set1;
  const unsigned short* set2;
};

// The matcher of the two-view matcher: never builds the m x n product matrix.
int MatchPX(int m, int n, unsigned char** rows1, unsigned char** rows2, Points<int>& out,
            double max_distance, double max_ratio, int mutual_best, int threads);
// Same result through the whole product matrix (memory m x n ints).
int MatchP(int m, int n, unsigned char** rows1, unsigned char** rows2, Points<int>& out,
           double max_distance, double max_ratio, int mutual_best, int threads);
// Matches from a ready row-major m x n product matrix; threads <= 0 means
// param_compute_core_num.
int GetMatchFromDotMatrix(int m, int n, const int* products, Points<int>& out,
                          double max_distance, double max_ratio, int mutual_best, int threads);

// Per-row best column, best and second products into index/best/second[0..m),
// per-column best row and products into each thread's copy at
// m + part * n + k. The arrays must start zeroed. part < 0 starts the threads
// (all rows), part >= 0 handles rows part, part + threads, ...
void CrossMatchMT(int m, int n, const unsigned short* set1, const unsigned short* set2,
                  int* index, int* best, int* second, int threads, int part);
// Folds copies 1..copies-1 of the column state into copy 0; the arrays start
// at the first column entry. On a tie the earlier copy keeps its row.
void MergeDotProduct(int n, int copies, int* index, int* best, int* second);
// Reads the accepted pairs off the cross-match arrays.
int GetMatchFromRowColMatchX(int m, int n, const int* index, const int* best, const int* second,
                             int mutual_best, double max_distance, double max_ratio,
                             Points<int>& out);

// products[i * n + k] = dot of row i of set1 and row k of set2, in blocks of
// 16 x 16 spread over the threads.
void MultiplyMatrixMT(int m, int n, const unsigned short* set1, const unsigned short* set2,
                      int* products, int threads, int part);
// Single-threaded product matrix of 16-bit sets.
void MultiplyDescriptorMatrix(int m, int n, const unsigned short* set1, const unsigned short* set2,
                              int* products);
// rows[i] = the accepted column of row i or -1; with columns (n indices, n
// best, n second products) also the accepted row of each column or -1.
void GetRowColMax(int m, int n, const int* products, int* rows, int* columns,
                  double max_distance, double max_ratio, int threads, int part);
// Pairs (j, rows[j]) for rows with a column, mutual when columns is given.
int GetMatchFromRowColMatch(int m, const int* rows, const int* columns, Points<int>& out);

void* CrossMatchProc(void* data);
void* MultiplyMatrixProc(void* data);
void* GetRowColMaxProc(void* data);

// Dot product of two 16-bit rows of 128 values, each row 16-byte aligned.
int Dot128(const unsigned short* a, const unsigned short* b);

// Copies byte rows into 16-bit rows of 128 values, back to back.
void Widen(int count, unsigned char** rows, unsigned short* out);
// The first 16-byte boundary at or after p.
unsigned short* AlignTo16(void* p);

}  // namespace FeatureMatch

#endif  // KORV_MATCHING_FEATUREMATCH_H_
