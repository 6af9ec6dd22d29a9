/*
 * Detects scale-invariant keypoints in an 8-bit grayscale image and computes a 128-value
 * gradient-histogram descriptor for each. DetectOctaves drives one Run through Pyramid, Find and
 * Describe, in that order: Pyramid fills octaves_ with Gaussian and difference levels of a
 * doubled, blurred image; Find scans the differences for extrema, then refines, filters and
 * orients them; Describe samples the stored Gaussian levels around each point. Filters run over
 * strips of rows, and keypoint work is split into tasks that each write only their own output, so
 * no locks are needed. Points stay in the doubled image's pixels until the end of Find, and their
 * octave field packs the octave, layer and sub-layer offset that Describe decodes.
 */
#include "ParallelSift.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <tuple>

#include <opencv2/core/hal/hal.hpp>
#include <opencv2/imgproc.hpp>

#include "ForEach.h"

namespace brinvex {
namespace {

constexpr int kBorder = 5;          // no extremum closer to an edge
constexpr int kMaxSteps = 5;        // of the extremum's refinement
constexpr int kOrientationBins = 36;
constexpr float kOrientationSigma = 1.5f;  // of the window, in keypoint sigmas
constexpr float kOrientationRadius = 3 * kOrientationSigma;
constexpr float kPeakRatio = 0.8f;  // further orientations within this of the best
constexpr int kWidth = 4;           // descriptor cells a side
constexpr int kBins = 8;            // orientations a cell
constexpr float kCellSize = 3.f;    // in keypoint sigmas
// Each descriptor element is capped at this fraction of the descriptor's Euclidean length.
constexpr float kClip = 0.2f;
// Length the clipped descriptor is scaled to before each element is saturated to 0..255.
constexpr float kDescriptorScale = 512.f;
// Rows of one difference level that a single Find task scans.
constexpr int kRowsPerTask = 64;

// Threads worth starting for work over `pixels`: a thread costs about what
// filtering kGrain pixels does.
constexpr long long kGrain = 64 << 10;
// Caps `threads` at one thread per kGrain (65536) pixels, and returns at least 1. For example,
// 1,000,000 pixels and 8 threads give min(8, 15) = 8, while 100,000 pixels give 1.
int ThreadsFor(long long pixels, int threads) {
  return static_cast<int>(std::max(1LL, std::min<long long>(threads, pixels / kGrain)));
}

// Strips of rows for `threads` threads.
std::vector<cv::Range> Strips(int rows, int threads) {
  // Twice as many strips as threads balance uneven strips, but each strip keeps about 16 rows at
  // least. For example, 1000 rows on 4 threads give min(8, 62) = 8 strips of 125 rows.
  const int count = threads == 1 ? 1 : std::max(1, std::min(threads * 2, rows / 16));
  // The bounds come from rows * k / count in 64 bits, so the strips are contiguous, do not overlap
  // and cover [0, rows) exactly.
  std::vector<cv::Range> strips;
  for (int k = 0; k < count; ++k)
    strips.emplace_back(static_cast<int>(static_cast<long long>(rows) * k / count),
                        static_cast<int>(static_cast<long long>(rows) * (k + 1) / count));
  return strips;
}

// Makes dst the size and type of src and calls fn(rows, dst's rows) for
// strips of rows, on as many threads as the size is worth.
template <class F>
void ByStrips(const cv::Mat& src, cv::Mat& dst, int threads, const F& fn) {
  // dst is allocated before any thread starts, so each strip's rowRange is a view into the one
  // shared buffer and the tasks write disjoint rows.
  dst.create(src.size(), src.type());
  threads = ThreadsFor(static_cast<long long>(src.total()), threads);
  const std::vector<cv::Range> strips = Strips(src.rows, threads);
  ForEach(static_cast<int>(strips.size()), threads, [&](int k) {
    cv::Mat out = dst.rowRange(strips[k]);
    fn(strips[k], out);
  });
}

// A filter on a strip reads the rows beyond it from the whole image (the
// border rule applies only at the image's own edges), so the strips together
// equal one whole-image call.
void Blur(const cv::Mat& src, cv::Mat& dst, double sigma, int threads) {
  // src and dst must be different matrices: a strip reads rows beyond its own, which a
  // neighbouring strip would be overwriting. Pyramid alternates carry and next for this reason.
  ByStrips(src, dst, threads, [&](const cv::Range& rows, cv::Mat& out) {
    cv::GaussianBlur(src.rowRange(rows), out, cv::Size(), sigma, sigma);
  });
}

// Writes coarser minus finer, so dog[i] = gauss[i + 1] - gauss[i].
void Difference(const cv::Mat& finer, const cv::Mat& coarser, cv::Mat& dst, int threads) {
  ByStrips(finer, dst, threads, [&](const cv::Range& rows, cv::Mat& out) {
    cv::subtract(coarser.rowRange(rows), finer.rowRange(rows), out);
  });
}

// gauss holds layers + 3 levels and dog holds layers + 2, which gives each of the dog levels
// 1..layers a neighbour above and below for the 3-D extremum test.
struct Octave {
  int index = 0;  // in the pyramid whose octave 0 is the doubled image
  std::vector<cv::Mat> gauss, dog;
};

class Run {
 public:
  explicit Run(const OctaveSettings& s) : s_(s) {}

  void Pyramid(const cv::Mat& image);
  void Find(std::vector<cv::KeyPoint>& points);
  void Describe(const std::vector<cv::KeyPoint>& points, cv::Mat& descriptors);

 private:
  bool Refine(const Octave& octave, int& layer, int& r, int& c, cv::KeyPoint& point) const;
  float OrientationHistogram(const cv::Mat& img, cv::Point pt, int radius, float sigma,
                             float* hist) const;
  void Orient(const Octave& octave, int layer, int r, int c, const cv::KeyPoint& point,
              std::vector<cv::KeyPoint>& out) const;
  void Keep(const Octave& octave, int layer, int r, int c, std::vector<cv::KeyPoint>& found) const;
  void Descriptor(const cv::Mat& img, cv::Point2f ptf, float ori, float scl, float* dst) const;

  // A reference, so the settings passed to DetectOctaves must outlive the Run.
  const OctaveSettings& s_;
  // Holds only the octaves from first_octave on, in increasing index. Describe subtracts
  // octaves_[0].index to find a point's octave here.
  std::vector<Octave> octaves_;
};

void Run::Pyramid(const cv::Mat& image) {
  const int layers = s_.layers, threads = s_.threads;
  // sig[i] is the extra blur that takes level i - 1 to level i, because blurs compose by adding
  // squares. For layers = 3 and sigma = 1.6: k is about 1.26, and sig[1] = sqrt(2.016^2 - 1.6^2),
  // about 1.23.
  std::vector<double> sig(layers + 3);
  sig[0] = s_.sigma;
  const double k = std::pow(2., 1. / layers);
  for (int i = 1; i < layers + 3; ++i) {
    const double prev = std::pow(k, static_cast<double>(i - 1)) * s_.sigma, total = prev * k;
    sig[i] = std::sqrt(total * total - prev * prev);
  }

  cv::Mat gray, doubled, carry;
  image.convertTo(gray, CV_32F);
  cv::resize(gray, doubled, cv::Size(gray.cols * 2, gray.rows * 2), 0, 0, cv::INTER_LINEAR);
  gray.release();
  const double initial = 0.5;  // the blur a photo is assumed to have
  // Doubling the image doubles its assumed 0.5 blur to 1, hence the factor 4 on initial squared.
  // With sigma 1.6 this blurs by sqrt(2.56 - 1), about 1.25. The 0.01 floor keeps the square root
  // defined when sigma is small.
  Blur(doubled, carry, std::sqrt(std::max(s_.sigma * s_.sigma - initial * initial * 4, 0.01)), threads);
  doubled.release();

  // As many octaves as OpenCV's run has: until the shorter side is about 4.
  const int count = cvRound(std::log(static_cast<double>(std::min(carry.cols, carry.rows))) / std::log(2.) - 2) + 1;
  // A reported octave is the pyramid index minus one, since index 0 is the doubled image.
  // last_octave therefore lies at index last_octave + 1, and the exclusive end is last_octave + 2,
  // capped at count.
  const int end = std::min(count, s_.last_octave >= count ? count : s_.last_octave + 2);
  for (int o = 0; o < end; ++o) {
    if (o > 0) {
      cv::Mat base;
      // Nearest-neighbour halving of the level at twice the base sigma gives the next octave's
      // base at that octave's own base sigma.
      cv::resize(carry, base, cv::Size(carry.cols / 2, carry.rows / 2), 0, 0, cv::INTER_NEAREST);
      carry = base;
    }
    // Octaves whose reported number o - 1 is below first_octave are neither stored nor scanned.
    if (o - 1 < s_.first_octave) {
      // Only far enough to halve its level of twice the base sigma into the
      // next octave's base.
      cv::Mat next;
      for (int i = 1; i <= layers; ++i) {
        Blur(carry, next, sig[i], threads);
        std::swap(carry, next);
      }
      continue;
    }
    Octave octave;
    octave.index = o;
    octave.gauss.resize(layers + 3);
    // Shares pixel data with carry. Later writes go to freshly created matrices, so the stored
    // level is not changed afterwards.
    octave.gauss[0] = carry;
    for (int i = 1; i < layers + 3; ++i) Blur(octave.gauss[i - 1], octave.gauss[i], sig[i], threads);
    octave.dog.resize(layers + 2);
    for (int i = 0; i < layers + 2; ++i)
      Difference(octave.gauss[i], octave.gauss[i + 1], octave.dog[i], threads);
    carry = octave.gauss[layers];
    octaves_.push_back(std::move(octave));
  }
}

// The difference of Gaussians' value, gradient (x, y, scale) and Hessian at
// a sample, by central differences, in units of the image's range.
struct Derivatives {
  float value = 0;
  cv::Vec3f gradient;
  cv::Matx33f hessian;
};

// Needs layer in [1, layers] and r, c at least one sample inside the image. Refine and Find keep
// both through kBorder and the layer bounds. Values are divided by 255 because the levels keep the
// 0..255 range of the 8-bit input.
Derivatives At(const Octave& octave, int layer, int r, int c) {
  const cv::Mat& img = octave.dog[layer];
  const cv::Mat& prev = octave.dog[layer - 1];
  const cv::Mat& next = octave.dog[layer + 1];
  auto at = [&](const cv::Mat& m, int y, int x) { return m.at<float>(y, x); };
  const float img_scale = 1.f / 255;
  const float deriv_scale = img_scale * 0.5f, second_scale = img_scale, cross_scale = img_scale * 0.25f;
  Derivatives d;
  d.value = at(img, r, c);
  d.gradient = cv::Vec3f((at(img, r, c + 1) - at(img, r, c - 1)) * deriv_scale,
                         (at(img, r + 1, c) - at(img, r - 1, c)) * deriv_scale,
                         (at(next, r, c) - at(prev, r, c)) * deriv_scale);
  const float v2 = d.value * 2;
  const float dxx = (at(img, r, c + 1) + at(img, r, c - 1) - v2) * second_scale;
  const float dyy = (at(img, r + 1, c) + at(img, r - 1, c) - v2) * second_scale;
  const float dss = (at(next, r, c) + at(prev, r, c) - v2) * second_scale;
  const float dxy = (at(img, r + 1, c + 1) - at(img, r + 1, c - 1) - at(img, r - 1, c + 1) +
                     at(img, r - 1, c - 1)) * cross_scale;
  const float dxs = (at(next, r, c + 1) - at(next, r, c - 1) - at(prev, r, c + 1) +
                     at(prev, r, c - 1)) * cross_scale;
  const float dys = (at(next, r + 1, c) - at(next, r - 1, c) - at(prev, r + 1, c) +
                     at(prev, r - 1, c)) * cross_scale;
  d.hessian = cv::Matx33f(dxx, dxy, dxs, dxy, dyy, dys, dxs, dys, dss);
  return d;
}

// Moves an extremum to the interpolated one, up to kMaxSteps pixels or layers
// at a time; false when it leaves the octave or is too weak or on an edge.
bool Run::Refine(const Octave& octave, int& layer, int& r, int& c, cv::KeyPoint& point) const {
  const int layers = s_.layers, rows = octave.dog[0].rows, cols = octave.dog[0].cols;
  float xi = 0, xr = 0, xc = 0;
  Derivatives d;
  int step = 0;
  for (; step < kMaxSteps; ++step) {
    d = At(octave, layer, r, c);
    // Solves H X = g. The interpolated extremum lies at -X, with X ordered as column, row, scale.
    const cv::Vec3f X = d.hessian.solve(d.gradient, cv::DECOMP_LU);
    xi = -X[2];
    xr = -X[1];
    xc = -X[0];
    // Under half a sample on every axis, the extremum lies nearest the current sample, so
    // refinement stops.
    if (std::abs(xi) < 0.5f && std::abs(xr) < 0.5f && std::abs(xc) < 0.5f) break;
    // Offsets this large would overflow cvRound and the index sums below, so the point is rejected
    // first.
    const float far = static_cast<float>(INT_MAX / 3);
    if (std::abs(xi) > far || std::abs(xr) > far || std::abs(xc) > far) return false;
    c += cvRound(xc);
    r += cvRound(xr);
    layer += cvRound(xi);
    if (layer < 1 || layer > layers || c < kBorder || c >= cols - kBorder || r < kBorder ||
        r >= rows - kBorder)
      return false;
  }
  if (step >= kMaxSteps) return false;

  // The value at the interpolated extremum, D + g . x / 2, in the 0..1 range.
  const float contr = d.value * (1.f / 255) + d.gradient.dot(cv::Vec3f(xc, xr, xi)) * 0.5f;
  if (std::abs(contr) * layers < s_.contrast_threshold) return false;

  // Edges have one large principal curvature and one small.
  const float dxx = d.hessian(0, 0), dyy = d.hessian(1, 1), dxy = d.hessian(0, 1);
  const float tr = dxx + dyy, det = dxx * dyy - dxy * dxy;
  const double edge = s_.edge_threshold;
  // Keeps tr^2 / det below (edge + 1)^2 / edge, for example 12.1 for an edge threshold of 10. A
  // non-positive det means curvatures of opposite sign and rejects the point.
  if (det <= 0 || tr * tr * edge >= (edge + 1) * (edge + 1) * det) return false;

  const int o = octave.index;
  point.pt.x = (c + xc) * (1 << o);
  point.pt.y = (r + xr) * (1 << o);
  // Packs the pyramid octave into bits 0-7, the layer into bits 8-15 and the sub-layer offset,
  // scaled to 0..255, into bits 16 and up. Find later turns the low byte into the reported octave.
  point.octave = o + (layer << 8) + (cvRound((xi + 0.5) * 255) << 16);
  // The diameter, twice the point's sigma, in the doubled image's pixels.
  point.size = static_cast<float>(s_.sigma * powf(2.f, (layer + xi) / layers) * (1 << o) * 2);
  point.response = std::abs(contr);
  return true;
}

float Run::OrientationHistogram(const cv::Mat& img, cv::Point pt, int radius, float sigma,
                                float* hist) const {
  const int n = kOrientationBins;
  const int len = (radius * 2 + 1) * (radius * 2 + 1);
  const float expf_scale = -1.f / (2.f * sigma * sigma);
  std::vector<float> buf(len * 5 + n + 4);
  // Mag shares X's storage: magnitude32f runs after fastAtan2 has consumed X, and it works element
  // by element.
  float *X = buf.data(), *Y = X + len, *Mag = X, *Ori = Y + len, *W = Ori + len;
  // Offset by 2 past W so that temphist[-2] and temphist[-1] lie inside buf. The tail leaves room
  // for temphist[n] and temphist[n + 1].
  float* temphist = W + len + 2;
  for (int i = 0; i < n; ++i) temphist[i] = 0.f;

  int k = 0;
  for (int i = -radius; i <= radius; ++i) {
    const int y = pt.y + i;
    // The outermost row and column are skipped because a central difference needs both neighbours.
    if (y <= 0 || y >= img.rows - 1) continue;
    for (int j = -radius; j <= radius; ++j) {
      const int x = pt.x + j;
      if (x <= 0 || x >= img.cols - 1) continue;
      X[k] = img.at<float>(y, x + 1) - img.at<float>(y, x - 1);
      // The upper row minus the lower one, so angles grow counter-clockwise as seen on the image.
      Y[k] = img.at<float>(y - 1, x) - img.at<float>(y + 1, x);
      W[k] = (i * i + j * j) * expf_scale;
      ++k;
    }
  }
  cv::hal::exp32f(W, W, k);
  cv::hal::fastAtan2(Y, X, Ori, k, true);
  cv::hal::magnitude32f(X, Y, Mag, k);
  for (int i = 0; i < k; ++i) {
    // There are ten degrees a bin. For example, 355 degrees rounds to 36 and wraps to bin 0.
    int bin = cvRound((n / 360.f) * Ori[i]);
    if (bin >= n) bin -= n;
    if (bin < 0) bin += n;
    temphist[bin] += W[i] * Mag[i];
  }

  // Smoothed, round the circle.
  temphist[-1] = temphist[n - 1];
  temphist[-2] = temphist[n - 2];
  temphist[n] = temphist[0];
  temphist[n + 1] = temphist[1];
  float best = 0;
  for (int i = 0; i < n; ++i) {
    // A [1, 4, 6, 4, 1] / 16 kernel, read across the copied wrap slots so bins 0 and 35 are
    // neighbours.
    hist[i] = (temphist[i - 2] + temphist[i + 2]) * (1.f / 16.f) +
              (temphist[i - 1] + temphist[i + 1]) * (4.f / 16.f) + temphist[i] * (6.f / 16.f);
    best = std::max(best, hist[i]);
  }
  return best;
}

// One keypoint for each orientation peak within kPeakRatio of the best.
void Run::Orient(const Octave& octave, int layer, int r, int c, const cv::KeyPoint& point,
                 std::vector<cv::KeyPoint>& out) const {
  const int n = kOrientationBins;
  float hist[kOrientationBins];
  // point.size is still a diameter in doubled-image pixels. Halving it and dividing by 2^octave
  // gives sigma in this octave's pixels.
  const float scl_octv = point.size * 0.5f / (1 << octave.index);
  const float best = OrientationHistogram(octave.gauss[layer], cv::Point(c, r),
                                          cvRound(kOrientationRadius * scl_octv),
                                          kOrientationSigma * scl_octv, hist);
  const float threshold = best * kPeakRatio;
  for (int j = 0; j < n; ++j) {
    const int l = j > 0 ? j - 1 : n - 1, r2 = j < n - 1 ? j + 1 : 0;
    // A peak must exceed both circular neighbours strictly and reach 80% of the highest bin, so
    // one point can yield several oriented copies.
    if (hist[j] > hist[l] && hist[j] > hist[r2] && hist[j] >= threshold) {
      // Fits a parabola through the three bins. For example, neighbours 2 and 3 around a peak of 4
      // give j + (-0.5) / (-3), so the peak moves about 0.17 bin toward the larger neighbour.
      float bin = j + 0.5f * (hist[l] - hist[r2]) / (hist[l] - 2 * hist[j] + hist[r2]);
      bin = bin < 0 ? n + bin : bin >= n ? bin - n : bin;
      cv::KeyPoint oriented = point;
      // Stored as 360 minus the angle in degrees. A peak at bin 0 would give 360, which the next
      // line maps to 0.
      oriented.angle = 360.f - (360.f / n) * bin;
      if (std::abs(oriented.angle - 360.f) < FLT_EPSILON) oriented.angle = 0.f;
      out.push_back(oriented);
    }
  }
}

// Whether the sample at `p` is at least every one of its 26 neighbours
// (at most, for a negative value); `below` and `above` are the same place in
// the adjacent levels.
bool IsExtremum(const float* p, const float* below, const float* above, int step) {
  // Compared with itself too, which always passes. A zero value takes the minimum branch, but Find
  // passes only samples whose magnitude exceeds limit.
  const float val = *p;
  for (const float* q : {p, below, above})
    for (int dy : {-step, 0, step})
      for (int dx = -1; dx <= 1; ++dx) {
        // step is the row stride in floats, so dy moves one row up or down.
        const float other = q[dy + dx];
        if (!(val > 0 ? val >= other : val <= other)) return false;
      }
  return true;
}

// Out of line, so that the scan for samples over the threshold, which most
// fail, keeps its loop in registers.
__attribute__((noinline)) void Run::Keep(const Octave& octave, int layer, int r, int c,
                                         std::vector<cv::KeyPoint>& found) const {
  cv::KeyPoint point;
  // Refine moves layer, r and c to the refined sample, and Orient samples the histogram there.
  if (Refine(octave, layer, r, c, point)) Orient(octave, layer, r, c, point, found);
}

void Run::Find(std::vector<cv::KeyPoint>& points) {
  const int layers = s_.layers;
  // Half the contrast threshold, per layer, in the 0..255 range. For example, 0.04 with 3 layers
  // gives floor(1.7) = 1.
  const float limit = static_cast<float>(cvFloor(0.5 * s_.contrast_threshold / layers * 255));
  struct Task {
    size_t octave;
    int layer, r0, r1;
    std::vector<cv::KeyPoint> found;
  };
  std::vector<Task> tasks;
  long long pixels = 0;
  for (size_t o = 0; o < octaves_.size(); ++o) {
    const int rows = octaves_[o].dog[0].rows;
    // Summed over the scanned layers and divided by 4 below, so the scan gets fewer threads than a
    // filter over as many pixels.
    pixels += static_cast<long long>(octaves_[o].dog[0].total()) * layers;
    for (int layer = 1; layer <= layers; ++layer)
      for (int r = kBorder; r < rows - kBorder; r += kRowsPerTask)
        tasks.push_back({o, layer, r, std::min(r + kRowsPerTask, rows - kBorder), {}});
  }
  // Most pixels fail the first test.
  ForEach(static_cast<int>(tasks.size()), ThreadsFor(pixels / 4, s_.threads), [&](int t) {
    // Each task appends only to its own found vector, so the tasks share nothing that is written.
    Task& task = tasks[t];
    const Octave& octave = octaves_[task.octave];
    const cv::Mat& img = octave.dog[task.layer];
    const cv::Mat& prev = octave.dog[task.layer - 1];
    const cv::Mat& next = octave.dog[task.layer + 1];
    const int step = static_cast<int>(img.step1());
    const int end = img.cols - kBorder;
    for (int r = task.r0; r < task.r1; ++r) {
      const float* cur = img.ptr<float>(r);
      const float* below = prev.ptr<float>(r);
      const float* above = next.ptr<float>(r);
      for (int c = kBorder; c < end; ++c) {
        if (!(std::abs(cur[c]) > limit)) continue;
        if (IsExtremum(cur + c, below + c, above + c, step)) Keep(octave, task.layer, r, c, task.found);
      }
    }
  });

  points.clear();
  for (Task& task : tasks) points.insert(points.end(), task.found.begin(), task.found.end());
  // In the doubled image's pixels until now.
  for (cv::KeyPoint& p : points) {
    // Lowers the low byte by one within 8 bits, so pyramid index 0 becomes 255, which Describe
    // reads as a signed -1. The layer and offset bits are kept.
    p.octave = (p.octave & ~255) | ((p.octave - 1) & 255);
    p.pt *= 0.5f;
    p.size *= 0.5f;
  }
  // An extremum refined to the same place from two samples counts once.
  auto key = [](const cv::KeyPoint& p) { return std::make_tuple(p.pt.x, p.pt.y, p.size, p.angle); };
  // After sorting, points are ordered by position, size and angle, not by task. Only exactly equal
  // keys are merged, and octave and response are not compared.
  std::sort(points.begin(), points.end(),
            [&](const cv::KeyPoint& a, const cv::KeyPoint& b) { return key(a) < key(b); });
  points.erase(std::unique(points.begin(), points.end(),
                           [&](const cv::KeyPoint& a, const cv::KeyPoint& b) { return key(a) == key(b); }),
               points.end());
}

void Run::Descriptor(const cv::Mat& img, cv::Point2f ptf, float ori, float scl, float* dst) const {
  const int d = kWidth, n = kBins;
  const cv::Point pt(cvRound(ptf.x), cvRound(ptf.y));
  float cos_t = std::cos(ori * static_cast<float>(CV_PI / 180));
  float sin_t = std::sin(ori * static_cast<float>(CV_PI / 180));
  const float bins_per_degree = n / 360.f;
  // c_rot and r_rot are in cell units once cos_t and sin_t are divided by hist_width. This is a
  // Gaussian of sigma d / 2 = 2 cells.
  const float exp_scale = -1.f / (d * d * 0.5f);
  const float hist_width = kCellSize * scl;
  // Covers the rotated grid of d + 1 cells with a diagonal margin. For example, scl = 2 gives
  // hist_width 6 and a radius of round(6 * 1.414 * 2.5) = 21.
  int radius = cvRound(hist_width * 1.4142135623730951f * (d + 1) * 0.5f);
  radius = std::min(radius, static_cast<int>(std::sqrt(static_cast<double>(img.cols) * img.cols +
                                                        static_cast<double>(img.rows) * img.rows)));
  cos_t /= hist_width;
  sin_t /= hist_width;
  const int len = (radius * 2 + 1) * (radius * 2 + 1), histlen = (d + 2) * (d + 2) * (n + 2);
  std::vector<float> buf(len * 7 + histlen);
  // Mag reuses Y's storage after fastAtan2 has read Y. The buffer holds six arrays of len floats
  // plus the histogram.
  float *X = buf.data(), *Y = X + len, *Mag = Y, *Ori = Mag + len, *W = Ori + len;
  float *RBin = W + len, *CBin = RBin + len, *hist = CBin + len;
  std::fill(hist, hist + histlen, 0.f);

  int k = 0;
  for (int i = -radius; i <= radius; ++i)
    for (int j = -radius; j <= radius; ++j) {
      // The sample's place in the rotated grid of cells.
      const float c_rot = j * cos_t - i * sin_t, r_rot = j * sin_t + i * cos_t;
      // The shift puts the cell centres on integer bins 0..d-1. Samples within (-1, d) are kept,
      // so all eight interpolation targets fall inside the padded (d + 2) x (d + 2) x (n + 2)
      // histogram.
      const float rbin = r_rot + d / 2 - 0.5f, cbin = c_rot + d / 2 - 0.5f;
      const int r = pt.y + i, c = pt.x + j;
      if (rbin > -1 && rbin < d && cbin > -1 && cbin < d && r > 0 && r < img.rows - 1 && c > 0 &&
          c < img.cols - 1) {
        X[k] = img.at<float>(r, c + 1) - img.at<float>(r, c - 1);
        Y[k] = img.at<float>(r - 1, c) - img.at<float>(r + 1, c);
        RBin[k] = rbin;
        CBin[k] = cbin;
        W[k] = (c_rot * c_rot + r_rot * r_rot) * exp_scale;
        ++k;
      }
    }
  cv::hal::fastAtan2(Y, X, Ori, k, true);
  cv::hal::magnitude32f(X, Y, Mag, k);
  cv::hal::exp32f(W, W, k);

  for (int s = 0; s < k; ++s) {
    float rbin = RBin[s], cbin = CBin[s];
    float obin = (Ori[s] - ori) * bins_per_degree;
    const float mag = Mag[s] * W[s];
    const int r0 = cvFloor(rbin), c0 = cvFloor(cbin);
    // Ori and ori are both in [0, 360), so obin lies in (-8, 8) and one wrap below brings o0 into
    // [0, 7].
    int o0 = cvFloor(obin);
    rbin -= r0;
    cbin -= c0;
    obin -= o0;
    if (o0 < 0) o0 += n;
    if (o0 >= n) o0 -= n;
    // Shared between the eight nearest bins of row, column and orientation.
    const float v_r1 = mag * rbin, v_r0 = mag - v_r1;
    const float v_rc11 = v_r1 * cbin, v_rc10 = v_r1 - v_rc11;
    const float v_rc01 = v_r0 * cbin, v_rc00 = v_r0 - v_rc01;
    const float v_rco111 = v_rc11 * obin, v_rco110 = v_rc11 - v_rco111;
    const float v_rco101 = v_rc10 * obin, v_rco100 = v_rc10 - v_rco101;
    const float v_rco011 = v_rc01 * obin, v_rco010 = v_rc01 - v_rco011;
    const float v_rco001 = v_rc00 * obin, v_rco000 = v_rc00 - v_rco001;
    // Rows and columns are shifted by one into the padding, because r0 and c0 can be -1. o0 + 1
    // can reach slot n, which the wrap loop folds back.
    const int idx = ((r0 + 1) * (d + 2) + c0 + 1) * (n + 2) + o0;
    hist[idx] += v_rco000;
    hist[idx + 1] += v_rco001;
    hist[idx + (n + 2)] += v_rco010;
    hist[idx + (n + 3)] += v_rco011;
    hist[idx + (d + 2) * (n + 2)] += v_rco100;
    hist[idx + (d + 2) * (n + 2) + 1] += v_rco101;
    hist[idx + (d + 3) * (n + 2)] += v_rco110;
    hist[idx + (d + 3) * (n + 2) + 1] += v_rco111;
  }

  // Orientation bins wrap round.
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j) {
      const int idx = ((i + 1) * (d + 2) + (j + 1)) * (n + 2);
      hist[idx] += hist[idx + n];
      hist[idx + 1] += hist[idx + n + 1];
      for (int o = 0; o < n; ++o) dst[(i * d + j) * n + o] = hist[idx + o];
    }

  // Large gradients clipped, so that lighting changes count less.
  const int total = d * d * n;
  float nrm2 = 0;
  for (int i = 0; i < total; ++i) nrm2 += dst[i] * dst[i];
  const float thr = std::sqrt(nrm2) * kClip;
  nrm2 = 0;
  for (int i = 0; i < total; ++i) {
    const float val = std::min(dst[i], thr);
    dst[i] = val;
    nrm2 += val * val;
  }
  // The FLT_EPSILON floor makes an all-zero histogram give zeros rather than NaN.
  nrm2 = kDescriptorScale / std::max(std::sqrt(nrm2), FLT_EPSILON);
  // Saturated to 0..255 as bytes but kept in the float output.
  for (int i = 0; i < total; ++i) dst[i] = cv::saturate_cast<uchar>(dst[i] * nrm2);
}

void Run::Describe(const std::vector<cv::KeyPoint>& points, cv::Mat& descriptors) {
  descriptors.create(static_cast<int>(points.size()), kWidth * kWidth * kBins, CV_32F);
  const int per_task = 64;
  const int count = static_cast<int>((points.size() + per_task - 1) / per_task);
  ForEach(count, s_.threads, [&](int t) {
    const size_t end = std::min(points.size(), static_cast<size_t>(t + 1) * per_task);
    for (size_t i = static_cast<size_t>(t) * per_task; i < end; ++i) {
      const cv::KeyPoint& p = points[i];
      // The low byte is read as a signed octave, -1 for the doubled image, and bits 8-15 hold the
      // integer layer. The stored sub-layer offset is not used here.
      const int octave = static_cast<signed char>(p.octave & 255), layer = (p.octave >> 8) & 255;
      // Maps input-image coordinates into that octave's pixels. For example, octave -1 gives scale
      // 2 (doubled image) and octave 2 gives 0.25.
      const float scale = octave >= 0 ? 1.f / (1 << octave) : static_cast<float>(1 << -octave);
      const cv::Point2f ptf(p.pt.x * scale, p.pt.y * scale);
      float angle = 360.f - p.angle;
      if (std::abs(angle - 360.f) < FLT_EPSILON) angle = 0.f;
      // octave + 1 is the pyramid index, minus the first stored octave's index. For example,
      // first_octave 0 stores index 1 first, so octave 2 reads octaves_[2].
      Descriptor(octaves_[octave + 1 - octaves_[0].index].gauss[layer], ptf, angle, p.size * scale * 0.5f,
                 descriptors.ptr<float>(static_cast<int>(i)));
    }
  });
}

}  // namespace

void DetectOctaves(const cv::Mat& image, const OctaveSettings& settings,
                   std::vector<cv::KeyPoint>& points, cv::Mat& descriptors) {
  // Only single-channel 8-bit images are accepted. Derivatives and thresholds assume the 0..255
  // range.
  CV_Assert(image.type() == CV_8UC1 && !image.empty());
  Run run(settings);
  run.Pyramid(image);
  run.Find(points);
  if (points.empty()) {
    // With no points, descriptors comes back as an empty matrix rather than one sized 0 x 128.
    descriptors.release();
    return;
  }
  run.Describe(points, descriptors);
}

}  // namespace brinvex
