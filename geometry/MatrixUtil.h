#ifndef KORV_GEOMETRY_MATRIXUTIL_H_
#define KORV_GEOMETRY_MATRIXUTIL_H_

#include <cstddef>

// Fortran LAPACK as Debian ships it: every argument by address, matrices
// column-major, 32-bit integers, and one hidden length per character
// argument appended at the end (gfortran calling convention).
extern "C" {
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
             const int* lda, double* s, double* u, const int* ldu, double* vt, const int* ldvt,
             double* work, const int* lwork, int* info, size_t jobu_len, size_t jobvt_len);
void dgeev_(const char* jobvl, const char* jobvr, const int* n, double* a, const int* lda,
            double* wr, double* wi, double* vl, const int* ldvl, double* vr, const int* ldvr,
            double* work, const int* lwork, int* info, size_t jobvl_len, size_t jobvr_len);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
            double* w, double* work, const int* lwork, int* info, size_t jobz_len,
            size_t uplo_len);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work,
             const int* lwork, int* info);
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b,
            const int* ldb, int* info);
void dgerqf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work,
             const int* lwork, int* info);
void dorgrq_(const int* m, const int* n, const int* k, double* a, const int* lda,
             const double* tau, double* work, const int* lwork, int* info);
}

// Stateless linear algebra on plain row-major double arrays: a 3x3 matrix is
// nine values, rows in order. Point sets are n rows of 2 or 3 doubles with the
// homogeneous 1 implied; the first set maps onto the second (q ~ H p).
// Results are 1 (or a count) for success and 0 for failure; nothing prints,
// nothing throws, and every function may run on several threads at once.
class MatrixUtil {
 public:
  // ---- LAPACK wrappers (MatrixUtil.cpp)

  // Whether every one of the count values is finite. The wrappers below
  // refuse (0, outputs NaN) a matrix that is not: LAPACK's iterations may
  // never end on one.
  static bool AllFinite(const double* v, size_t count);

  // A (m x n) is left unchanged. U (m x m) and VT (n x n) may be null and come
  // back row-major; S receives min(m, n) values in descending order.
  static bool lapack_svd(const double* A, double* U, double* S, double* VT, int m, int n);
  // A is m x n column-major and is destroyed. x receives the unit right
  // singular vector of the smallest singular value whenever m >= n - 1, even
  // when the conditioning test rejects it (result 0). The thresholds are
  // absolute, so callers scale their systems first.
  static int Last_Null_Vector_T(double* A, double* x, int m, int n);
  // Same for a row-major A, which is left unchanged.
  static int Last_Null_Vector_NT(const double* A, double* x, int m, int n);
  static int Matrix33_Invert(const double* A, double* Ainv);
  static int Matrix44_Invert(const double* A, double* Ainv);
  // symmetric != 0: A (row-major; its diagonal and lower part are read) is
  // kept, values get n ascending eigenvalues, row k of vectors the unit
  // eigenvector of values[k]. symmetric == 0: A is destroyed; LAPACK sees A
  // column-major, i.e. the transpose of the row-major view. values gets n real
  // parts then n imaginary parts; row k of vectors is right eigenvector k (a
  // complex pair k, k+1 stores real and imaginary parts in the two rows).
  static int lapack_eigen_decompose(int n, double* A, double* values, double* vectors,
                                    int symmetric);
  // Run once on the main thread before workers exist: LAPACK fills its machine
  // constants on first use without a lock.
  static void Initialize_CLAPACK();
  // M <- T2^-1 * M * T1 for a rows x cols transform estimated between
  // normalised coordinates (centroids c1, c2 and scales s1, s2).
  static void DeNormalize_HT(double* M, int rows, int cols, const double* c1, const double* c2,
                             double s1, double s2);

  // ---- Point normalisation, direct linear transforms, cubic roots (MatrixUtilDLT.cpp)

  // Each moves the points' centroid c to the origin and scales them by
  // s = sqrt(k) / (mean distance from c), k the dimension. The in-place forms
  // overwrite the points with s * (p - c). Degenerate sets (n = 0, all points
  // equal) give non-finite results.
  static void Normalize2DPoints(double* points, double* T, int n);
  static void Normalize2DPoints_Tinv(double* points, double* Tinv, int n);
  static void Normalize2DPoints(double* points, double* c, double& s, int n);
  // Leaves the points unchanged; a null mask selects every point.
  static void Normalize2DPoints(const double* points, double* c, double& s, int n,
                                const char* mask);
  static void Normalize3DPoints(double* points, double* T, int n);
  static void Normalize3DPoints_Tinv(double* points, double* Tinv, int n);
  static void Normalize3DPoints(double* points, double* c, double& s, int n);
  // k from 1 to 3; T is (k+1) x (k+1).
  static void NormalizePointsND(double* points, double* T, int n, int k);

  // Direct linear transforms; each returns the null-vector result (1 or 0).
  // Too few pairs leave the output unwritten.
  static int DLT_H(const double* p, const double* q, int n, double* H);
  // p holds homogeneous points (x, y, w).
  static int DLT_H_Homogeneous(const double* p, const double* q, int n, double* H);
  static int DLT_H3(const double* p, const double* q, int n, double* H);
  static int DLT_P(const double* x, const double* X, int n, double* P);
  // The normalised forms normalise the caller's arrays in place.
  // H always receives the de-normalised product, whatever DLT_H returned.
  static int DLT_H_Normalized(double* p, double* q, int n, double* H);
  static int DLT_H3_Normalized(double* p, double* q, int n, double* H);
  static int DLT_P_Normalized(double* x, double* X, int n, double* P, float f);

  // Real roots of x^3 + a x^2 + b x + c = 0 (Cardano); returns 1, 2 or 3.
  static int polynomial_solve_cubic(double a, double b, double c, double* roots);

  // ---- SIFT descriptor products (matching/FeatureMatch.cpp)
  // Descriptors are rows of 128 values; products[i * n + k] is the exact
  // integer dot product of row i of set 1 and row k of set 2. 16-bit rows
  // start on 16-byte boundaries.

  // On the calling thread.
  static void MultiplyDescriptorMatrix(int m, int n, const unsigned short* set1, const unsigned short* set2,
                                       int* products);
  // On min(threads, 64) threads when part < 0 (one thread below 2); part >= 0
  // computes that thread's 16 x 16 blocks.
  static void MultiplyDescriptorMatrixMT(int m, int n, unsigned short* set1, unsigned short* set2, int* products,
                                         int threads, int part);
  // Thread function of the above; data is a FeatureMatch::MatixMultData.
  static void* MultiplyDescriptorMatrixMT_PROC(void* data);
  // Byte rows, widened to aligned 16-bit copies first; threads > 1 uses
  // that many threads.
  static void MultiplyDescriptorMatrix(int m, int n, unsigned char** rows1, unsigned char** rows2, int* products,
                                       int threads);
  // Descriptors of the mirrored image. A descriptor is 16 cells (4 r + c)
  // of 8 orientation bins. MirrorDescriptor0 mirrors left to right: cell
  // (r, c) goes to (r, 3 - c), bin q comes from bin (4 - q) mod 8.
  // MirrorDescriptorX mirrors top to bottom: cell (r, c) goes to (3 - r, c),
  // bin q comes from bin (8 - q) mod 8. in and out must not overlap.
  static void MirrorDescriptor0(int count, unsigned char (*in)[128], unsigned char (*out)[128]);
  static void MirrorDescriptorX(int count, unsigned char (*in)[128], unsigned char (*out)[128]);
};

#endif  // KORV_GEOMETRY_MATRIXUTIL_H_
