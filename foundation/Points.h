#ifndef KORV_FOUNDATION_POINTS_H_
#define KORV_FOUNDATION_POINTS_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// A dense matrix of `height` rows by `width` columns. An owning matrix keeps
// its row table and its elements in ONE allocation (height row pointers, then
// the elements), so `data` is the whole matrix as one block and row r starts
// at data + r * width. A view (`is_view` 1) has a row table of its own whose
// entries point at selected rows of another matrix; it borrows the elements
// and frees only its row table. The viewed matrix must outlive its views.
//
// Empty: width = height = 0, data = rows = null (a view of zero rows keeps
// the borrowed data and width but has no row table). Elements are not
// initialised. Not thread-safe; one owner at a time.
template <class T>
class Points {
 public:
  T* data = nullptr;
  T** rows = nullptr;
  int width = 0;
  int height = 0;
  unsigned char is_view = 0;

  Points() {}
  Points(int w, int h) { init(w, h); }
  Points(const Points& other) { copy(other); }
  Points(Points&& other) noexcept { take(other); }
  Points& operator=(const Points& other) {
    copy(other);
    return *this;
  }
  Points& operator=(Points&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~Points() { release(); }

  T* operator[](int r) { return rows[r]; }
  const T* operator[](int r) const { return rows[r]; }

  // Builds a fresh block; it does not free what the matrix held before, so it
  // is meant for an empty matrix. A non-positive size or a failed (or
  // overflowing) allocation leaves the matrix empty.
  void init(int w, int h) {
    is_view = 0;
    data = nullptr;
    rows = nullptr;
    width = height = 0;
    if (w <= 0 || h <= 0) return;
    const size_t row_bytes = size_t(w) * sizeof(T) + sizeof(T*);
    if (size_t(h) > size_t(PTRDIFF_MAX) / row_bytes) return;
    void* block = std::malloc(size_t(h) * row_bytes);
    if (block == nullptr) return;
    rows = static_cast<T**>(block);
    data = reinterpret_cast<T*>(rows + h);
    for (int r = 0; r < h; ++r) rows[r] = data + size_t(r) * size_t(w);
    width = w;
    height = h;
  }

  // Keeps the elements when the shape is unchanged, else reallocates (the
  // contents are lost). A view is always replaced by an owning matrix, so
  // that writing into the result never lands in the viewed matrix.
  void resize(int w, int h) {
    if (!is_view && w == width && h == height) return;
    std::free(rows);
    init(w, h);
  }

  // Deep copy into an owning matrix of the source's shape.
  void copy(const Points& src) {
    if (&src == this) return;
    resize(src.width, src.height);
    if (height == 0 || width == 0) return;
    if (src.is_view) {
      for (int r = 0; r < height; ++r) std::memcpy(rows[r], src.rows[r], sizeof(T) * size_t(width));
    } else {
      std::memcpy(data, src.data, sizeof(T) * size_t(width) * size_t(height));
    }
  }

  // Makes this a view of the rows index[0..n-1] of src (no copy of elements).
  // Indices are not checked; callers pass rows of src. With n < 1 or an
  // empty source width there is no row table.
  void view(const Points& src, const int* index, int n) {
    T** table = nullptr;
    if (n >= 1 && src.width >= 1) {
      table = static_cast<T**>(std::malloc(sizeof(T*) * size_t(n)));
      if (table == nullptr) {
        release();
        return;
      }
      for (int k = 0; k < n; ++k) table[k] = src.rows[index[k]];
    }
    std::free(rows);
    rows = table;
    data = src.data;
    width = src.width;
    height = table ? n : 0;
    is_view = 1;
  }

  // Frees the row table (for an owning matrix, the whole block) and empties.
  void release() {
    std::free(rows);
    rows = nullptr;
    data = nullptr;
    width = height = 0;
    is_view = 0;
  }

 private:
  void take(Points& other) {
    data = other.data;
    rows = other.rows;
    width = other.width;
    height = other.height;
    is_view = other.is_view;
    other.data = nullptr;
    other.rows = nullptr;
    other.width = other.height = 0;
    other.is_view = 0;
  }
};

// Upper-triangular matrix of one entry per pair i <= j (smaller index first).
// Row i is its own block of size - i entries holding columns i..size-1; the
// table keeps the blocks' real addresses and m[i][j] reads block[j - i], so
// no pointer ever points before its block. Entries are not owned: release()
// frees the storage, not what pointer entries point at. Growth keeps every
// entry and re-uses the old row blocks. Not thread-safe.
template <class T>
class PointsT {
 public:
  T** rows = nullptr;
  int size = 0;

  class Row {
   public:
    Row(T* block, int i) : block_(block), i_(i) {}
    T& operator[](int j) const { return block_[j - i_]; }

   private:
    T* block_;
    int i_;
  };

  PointsT() {}
  explicit PointsT(int n) { init(n); }
  PointsT(const PointsT&) = delete;
  PointsT& operator=(const PointsT&) = delete;
  ~PointsT() { release(); }

  Row operator[](int i) const { return Row(rows[i], i); }
  T& at(int i, int j) const { return rows[i][j - i]; }

  // Fresh matrix of n rows, every entry value-initialised (null for pointers).
  void init(int n) {
    release();
    if (n <= 0) return;
    rows = new T*[n];
    for (int i = 0; i < n; ++i) rows[i] = new T[n - i]();
    size = n;
  }

  // Grows to n rows (n > size): old row i - d moves to new row i (it has
  // exactly the n - i entries that row needs) and only d = n - size new
  // blocks are allocated; every entry (i, j) with i <= j < size keeps its
  // value and every new entry is value-initialised.
  void grow(int n) {
    if (n <= size) return;
    const int m = size;
    const int d = n - m;
    T** table = new T*[n];
    for (int i = 0; i < n; ++i) {
      table[i] = i < d ? new T[n - i]() : rows[i - d];
      if (i < m) {
        // Old row i was moved to new row i + d (or is still ours); copy its
        // columns i..m-1 before that block is overwritten by a later row.
        T* old_row = rows[i];
        if (table[i] != old_row) {
          for (int j = i; j < m; ++j) table[i][j - i] = old_row[j - i];
        }
      }
      for (int j = (i > m ? i : m); j < n; ++j) table[i][j - i] = T();
    }
    delete[] rows;
    rows = table;
    size = n;
  }

  void release() {
    if (rows != nullptr && size > 0) {
      for (int i = 0; i < size; ++i) delete[] rows[i];
      delete[] rows;
    }
    rows = nullptr;
    size = 0;
  }
};

#endif  // KORV_FOUNDATION_POINTS_H_
