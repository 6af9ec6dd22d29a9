/*
 * Finds edges in an 8-bit grey image and splits them into labelled straight runs. canny blurs with
 * a separable Gaussian, takes gradients by pixel differences and their rounded magnitude, and
 * keeps in NonMaxSuppression the pixels that are maxima across the gradient. apply_hysteresis then
 * derives the high threshold from a histogram of candidate magnitudes, seeds a segment at each
 * strong candidate and grows it with follow_straight_edges; follow_edges is a plain connected fill
 * under one label. Both walkers use the heap-backed FollowStack rather than recursion, and every
 * failed allocation prints a message and exits.
 */
#include "geometry/canny.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Scales the blur so the shorts keep some fraction: white becomes 255 * 90 = 22950, differences
// stay within ±22950 and magnitudes at most 32456, so each fits one of the 32768 histogram bins.
const double kBoostBlur = 90.0;
const int kHistogramBins = 32768;

// Neighbour order of the followers as (dx, dy); offset dx - dy * cols.
const int kNeighbourDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
const int kNeighbourDy[8] = {0, 1, 1, 1, 0, -1, -1, -1};

void* AllocOrDie(size_t count, size_t size, const char* message) {
  // calloc zero-fills, which the histogram counts in apply_hysteresis rely on.
  void* block = calloc(count, size);
  if (block == nullptr) {
    fputs(message, stderr);
    exit(1);
  }
  return block;
}

// Growable stack of the followers; malloc-based so that a failure ends the
// process like every other allocation of the detector.
template <class T>
class FollowStack {
 public:
  ~FollowStack() { free(items_); }
  bool empty() const { return size_ == 0; }
  T& top() { return items_[size_ - 1]; }
  void pop() { --size_; }
  void push(const T& item) {
    if (size_ == capacity_) {
      // Capacity starts at 256 and doubles; realloc moves items as raw bytes, so T must be
      // trivially copyable, as long and StraightFrame are.
      const size_t capacity = capacity_ == 0 ? 256 : capacity_ * 2;
      T* items = static_cast<T*>(realloc(items_, capacity * sizeof(T)));
      if (items == nullptr) {
        fputs("Error allocating the edge stack.\n", stderr);
        exit(1);
      }
      items_ = items;
      capacity_ = capacity;
    }
    items_[size_++] = item;
  }

 private:
  T* items_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Suppression value of one side: -(major / m) (m - z), z the magnitude
// interpolated between the two neighbours nearest to the gradient direction
// on that side; negative when m is larger, zero when equal.
float SideValue(const short* mag, long pos, int cols, int gx, int gy, int sx, int sy, float m) {
  const int ax = std::abs(gx), ay = std::abs(gy);
  const float major = static_cast<float>(ax >= ay ? ax : ay);
  const float minor = static_cast<float>(ax >= ay ? ay : ax);
  // The axis neighbour along the larger component, the diagonal one between.
  const long axis = ax >= ay ? pos + sx : pos + static_cast<long>(sy) * cols;
  const long diag = pos + sx + static_cast<long>(sy) * cols;
  const float z1 = mag[axis];
  const float z2 = mag[diag];
  // Example: gx = 4, gy = 2 gives major 4, minor 2, so interpolated = (2 z1 + 2 z2) / 4, midway
  // between the axis and diagonal neighbours.
  const float interpolated = ((major - minor) * z1 + minor * z2) / major;
  return -(major / m) * (m - interpolated);
}

void NonMaxSuppression(const short* mag, const short* gradx, const short* grady, int rows, int cols,
                       unsigned char* result) {
  memset(result, 0, static_cast<size_t>(rows) * cols);
  // Border rows and columns are skipped, so every neighbour read stays inside the image and the
  // memset leaves them 0.
  for (int r = 1; r < rows - 1; ++r) {
    for (int c = 1; c < cols - 1; ++c) {
      const long pos = static_cast<long>(r) * cols + c;
      // A nonzero gradient has magnitude at least 1 after rounding, so this skip also keeps
      // SideValue from dividing by major = 0.
      if (mag[pos] == 0) continue;
      const float m = mag[pos];
      const int gx = gradx[pos], gy = grady[pos];
      const int sx = gx >= 0 ? 1 : -1;
      const int sy = gy >= 0 ? 1 : -1;
      // mag1 against the gradient (ties allowed), mag2 along it (strict).
      const float mag1 = SideValue(mag, pos, cols, gx, gy, -sx, -sy, m);
      const float mag2 = SideValue(mag, pos, cols, gx, gy, sx, sy, m);
      // Of two equal neighbours along the gradient only the one further along survives.
      result[pos] = (mag1 <= 0.0f && mag2 < 0.0f) ? 1 : 0;
    }
  }
}

bool NearlyParallel(const short* gx, const short* gy, const short* mag, long p, long q) {
  const long cross = static_cast<long>(gx[p]) * gy[q] - static_cast<long>(gy[p]) * gx[q];
  // 4 |sin| < 1.
  return 4 * std::labs(cross) < static_cast<long>(mag[q]) * mag[p];
}

// pos is relative to the walk's start pixel; aside collects directions of candidates with
// non-parallel gradients, naside counts them and next_aside is the next to start a new label.
struct StraightFrame {
  long pos;
  int label;
  signed char dir;    // next neighbour to examine, 8 when scanning is done
  signed char naside;
  signed char next_aside;
  signed char aside[8];
};

}  // namespace

void canny(unsigned char* image, int rows, int cols, short* smoothed, int* edge, float sigma, float tlow,
           float thigh) {
  if (rows <= 0 || cols <= 0) return;
  const size_t size = static_cast<size_t>(rows) * cols;

  // sigma = 1 gives 1 + 2 * 3 = 7 taps with centre 3.
  const int windowsize = 1 + 2 * static_cast<int>(std::ceil(2.5 * sigma));
  const int center = windowsize / 2;
  double* kernel =
      static_cast<double*>(AllocOrDie(windowsize, sizeof(double), "Error callocing the gaussian kernel array.\n"));
  double total = 0.0;
  for (int i = 0; i < windowsize; ++i) {
    const double x = i - center;
    // The constant factor cancels in the normalisation below, so only the shape matters.
    kernel[i] = std::pow(2.71828, -0.5 * x * x / (sigma * sigma)) / (sigma * 2.5066282731988805);
    total += kernel[i];
  }
  for (int i = 0; i < windowsize; ++i) kernel[i] /= total;

  // Kernel weights of pixels outside the image are left out of both sums.
  double* tempim = static_cast<double*>(AllocOrDie(size, sizeof(double), "Error allocating the buffer image.\n"));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      double dot = 0.0, sum = 0.0;
      for (int cc = -center; cc <= center; ++cc) {
        if (c + cc < 0 || c + cc >= cols) continue;
        dot += image[static_cast<size_t>(r) * cols + c + cc] * kernel[center + cc];
        sum += kernel[center + cc];
      }
      tempim[static_cast<size_t>(r) * cols + c] = dot / sum;
    }
  }
  for (int c = 0; c < cols; ++c) {
    for (int r = 0; r < rows; ++r) {
      double dot = 0.0, sum = 0.0;
      for (int rr = -center; rr <= center; ++rr) {
        if (r + rr < 0 || r + rr >= rows) continue;
        dot += tempim[static_cast<size_t>(r + rr) * cols + c] * kernel[center + rr];
        sum += kernel[center + rr];
      }
      // Values are non-negative, so + 0.5 rounds to nearest.
      smoothed[static_cast<size_t>(r) * cols + c] = static_cast<short>(dot * kBoostBlur / sum + 0.5);
    }
  }
  free(tempim);
  free(kernel);

  short* delta_x = static_cast<short*>(AllocOrDie(size, sizeof(short), "Error allocating the delta_x image.\n"));
  short* delta_y = static_cast<short*>(AllocOrDie(size, sizeof(short), "Error allocating the delta_x image.\n"));
  for (int r = 0; r < rows; ++r) {
    const short* s = smoothed + static_cast<size_t>(r) * cols;
    short* dx = delta_x + static_cast<size_t>(r) * cols;
    if (cols == 1) {
      dx[0] = 0;
      continue;
    }
    // One-sided differences at the first and last column; a single column has no neighbour and
    // gets 0.
    dx[0] = s[1] - s[0];
    for (int c = 1; c < cols - 1; ++c) dx[c] = s[c + 1] - s[c - 1];
    dx[cols - 1] = s[cols - 1] - s[cols - 2];
  }
  for (int c = 0; c < cols; ++c) {
    const short* s = smoothed + c;
    short* dy = delta_y + c;
    if (rows == 1) {
      dy[0] = 0;
      continue;
    }
    dy[0] = s[cols] - s[0];
    for (int r = 1; r < rows - 1; ++r) {
      dy[static_cast<size_t>(r) * cols] = s[static_cast<size_t>(r + 1) * cols] - s[static_cast<size_t>(r - 1) * cols];
    }
    dy[static_cast<size_t>(rows - 1) * cols] =
        s[static_cast<size_t>(rows - 1) * cols] - s[static_cast<size_t>(rows - 2) * cols];
  }

  short* magnitude =
      static_cast<short*>(AllocOrDie(size, sizeof(short), "Error allocating the magnitude image.\n"));
  for (size_t i = 0; i < size; ++i) {
    // The squares are computed in int; with |delta| at most 22950 each stays below 2^31.
    const float sq = static_cast<float>(delta_x[i] * delta_x[i]) + static_cast<float>(delta_y[i] * delta_y[i]);
    magnitude[i] = static_cast<short>(0.5 + std::sqrt(static_cast<double>(sq)));
  }

  unsigned char* nms =
      static_cast<unsigned char*>(AllocOrDie(size, sizeof(unsigned char), "Error allocating the nms image.\n"));
  NonMaxSuppression(magnitude, delta_x, delta_y, rows, cols, nms);
  apply_hysteresis(magnitude, delta_x, delta_y, nms, rows, cols, tlow, thigh, edge);

  free(nms);
  free(magnitude);
  free(delta_y);
  free(delta_x);
}

void apply_hysteresis(short* magnitude, short* delta_x, short* delta_y, unsigned char* nms, int rows, int cols,
                      float tlow, float thigh, int* edge) {
  if (rows <= 0 || cols <= 0) return;
  const size_t size = static_cast<size_t>(rows) * cols;
  // The walkers only step onto pixels holding 1, so clearing the border keeps them from leaving
  // the image.
  for (size_t i = 0; i < size; ++i) edge[i] = nms[i] == 1 ? 1 : 0;
  for (int r = 0; r < rows; ++r) {
    edge[static_cast<size_t>(r) * cols] = 0;
    edge[static_cast<size_t>(r) * cols + cols - 1] = 0;
  }
  for (int c = 0; c < cols; ++c) {
    edge[c] = 0;
    edge[static_cast<size_t>(rows - 1) * cols + c] = 0;
  }

  int* hist = static_cast<int*>(AllocOrDie(kHistogramBins, sizeof(int), "Error allocating the nms image.\n"));
  for (size_t i = 0; i < size; ++i) {
    if (edge[i] == 1 && magnitude[i] >= 0) ++hist[magnitude[i]];
  }
  long numedges = 0;
  int maximum = 0;
  for (int r = 1; r < kHistogramBins; ++r) {
    if (hist[r] != 0) maximum = r;
    numedges += hist[r];
  }
  // Example: 1000 candidates and thigh 0.7 give highcount 700; r climbs from bin 1 until the bins
  // up to r hold 700, or r reaches maximum - 1. Bin 0 is never counted.
  const int highcount = static_cast<int>(static_cast<float>(numedges) * thigh + 0.5f);
  int r = 1;
  long count = hist[1];
  while (r < maximum - 1 && count < highcount) {
    ++r;
    count += hist[r];
  }
  free(hist);
  const int highthreshold = r;
  // tlow 0.5 and high threshold 41 give low round(20.5) = 21.
  const int lowthreshold = static_cast<int>(highthreshold * tlow + 0.5f);

  int labels = 0;
  for (size_t pos = 0; pos < size; ++pos) {
    // Seeds get labels from 3 up; a seed labelled 3 whose walk uses 2 new labels (4, 5) adds 3, so
    // the next seed gets 6.
    if (edge[pos] == 1 && magnitude[pos] >= highthreshold) {
      edge[pos] = 3 + labels;
      labels += 1 + follow_straight_edges(edge + pos, magnitude + pos, delta_x + pos, delta_y + pos, lowthreshold,
                                          cols);
    }
  }
  // Candidates no seed reached still hold 1 and are cleared here.
  for (size_t i = 0; i < size; ++i) {
    if (edge[i] < 3) edge[i] = 0;
  }
}

// Depth-first with an explicit stack: a long edge would otherwise need one
// call frame per pixel.
int follow_straight_edges(int* edge, short* magnitude, short* delta_x, short* delta_y, int low, int cols) {
  long offsets[8];
  // Positive dy is the previous row: direction 1, (1, 1), is offset 1 - cols, up and right.
  for (int i = 0; i < 8; ++i) offsets[i] = kNeighbourDx[i] - static_cast<long>(kNeighbourDy[i]) * cols;

  FollowStack<StraightFrame> stack;
  // New labels count up from the first pixel's label over the whole walk,
  // so that no two segments share one however deep they branch.
  const int first_label = edge[0];
  int used = 0;
  StraightFrame root = {};
  root.pos = 0;
  root.label = first_label;
  stack.push(root);
  while (!stack.empty()) {
    // push may move the stack's storage, so frame is not touched once a child is pushed.
    StraightFrame& frame = stack.top();
    StraightFrame child = {};
    bool descend = false;
    while (frame.dir < 8 && !descend) {
      const int i = frame.dir++;
      const long q = frame.pos + offsets[i];
      // Neighbours at or below low are dropped here and never join aside.
      if (edge[q] != 1 || magnitude[q] <= low) continue;
      if (NearlyParallel(delta_x, delta_y, magnitude, frame.pos, q)) {
        // The label is written before pushing, so no pixel is entered twice.
        edge[q] = frame.label;
        child.pos = q;
        child.label = frame.label;
        descend = true;
      } else {
        frame.aside[frame.naside++] = static_cast<signed char>(i);
      }
    }
    // Non-parallel neighbours wait until every parallel continuation of this pixel is exhausted;
    // each then starts one new label.
    while (!descend && frame.next_aside < frame.naside) {
      const long q = frame.pos + offsets[static_cast<int>(frame.aside[frame.next_aside++])];
      // A continuation below may have taken it already.
      if (edge[q] != 1) continue;
      ++used;
      edge[q] = first_label + used;
      child.pos = q;
      child.label = edge[q];
      descend = true;
    }
    if (descend) {
      stack.push(child);
      continue;
    }
    stack.pop();
  }
  return used;
}

void follow_edges(int* edge, short* magnitude, int low, int cols) {
  long offsets[8];
  for (int i = 0; i < 8; ++i) offsets[i] = kNeighbourDx[i] - static_cast<long>(kNeighbourDy[i]) * cols;
  // Plain flood fill without the gradient test; pixels are marked before pushing, so each is
  // pushed at most once.
  const int label = edge[0];
  FollowStack<long> stack;
  stack.push(0);
  while (!stack.empty()) {
    const long pos = stack.top();
    stack.pop();
    for (int i = 0; i < 8; ++i) {
      const long q = pos + offsets[i];
      if (edge[q] == 1 && magnitude[q] > low) {
        edge[q] = label;
        stack.push(q);
      }
    }
  }
}
