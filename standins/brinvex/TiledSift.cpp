#include "TiledSift.h"

#include <algorithm>
#include <exception>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <opencv2/imgproc.hpp>

namespace brinvex {
namespace {

constexpr int kLayers = 3;
constexpr double kBaseSigma = 1.6;
// Octaves -1 and 0 reach sigma 3.2 * 2^(2/3) in their blur stack and their
// descriptor windows reach about 12 sigma * sqrt(2) / 2 = 40 pixels: 64
// pixels of margin keep strip results equal to a whole-image run.
constexpr int kMargin = 64;
constexpr int kMinStripRows = 192;

int Octave(const cv::KeyPoint& p) { return static_cast<signed char>(p.octave & 255); }

struct Part {
  std::vector<cv::KeyPoint> points;
  cv::Mat descriptors;
  bool failed = false;
};

void Run(const cv::Mat& image, const SiftSettings& s, int max_features, Part& out) {
  try {
    cv::Ptr<cv::SIFT> sift =
        cv::SIFT::create(max_features, kLayers, s.contrast_threshold, s.edge_threshold, kBaseSigma);
    sift->detectAndCompute(image, cv::noArray(), out.points, out.descriptors);
  } catch (const std::exception&) {
    out.failed = true;
  }
}

// Keeps the rows of `part` that `keep` selects, scaled and moved down by dy.
template <typename Keep>
void Append(const Part& part, Keep keep, float scale, float dy, std::vector<cv::KeyPoint>& points,
            std::vector<cv::Mat>& rows) {
  for (size_t i = 0; i < part.points.size(); ++i) {
    const cv::KeyPoint& p = part.points[i];
    if (!keep(p)) continue;
    cv::KeyPoint q = p;
    // Pixel centres at integers: a half-size pixel centre x lies at 2x + 0.5.
    q.pt.x = (p.pt.x + 0.5f) * scale - 0.5f;
    q.pt.y = (p.pt.y + 0.5f) * scale - 0.5f + dy;
    q.size = p.size * scale;
    if (scale > 1.5f) q.octave = (p.octave & ~255) | ((Octave(p) + 1) & 255);
    points.push_back(q);
    rows.push_back(part.descriptors.row(static_cast<int>(i)));
  }
}

}  // namespace

void DetectSift(const cv::Mat& image, const SiftSettings& s, std::vector<cv::KeyPoint>& points,
                cv::Mat& descriptors) {
  points.clear();
  descriptors.release();
  int strips = std::min(s.threads - 1, image.rows / kMinStripRows);
  if (static_cast<long long>(image.total()) < s.tile_min_pixels || strips < 2 ||
      image.cols < 2 * kMinStripRows) {
    Part whole;
    Run(image, s, s.max_features, whole);
    if (whole.failed) throw std::runtime_error("SIFT failed");
    points.swap(whole.points);
    descriptors = whole.descriptors;
    return;
  }

  // Strip boundaries on multiples of 4 keep the doubled and the halved pixel
  // grids of every strip aligned with the whole image's.
  std::vector<int> starts(strips + 1);
  for (int t = 0; t <= strips; ++t) starts[t] = (image.rows * t / strips) & ~3;
  starts[strips] = image.rows;

  std::vector<Part> parts(strips + 1);
  cv::Mat half;
  cv::resize(image, half, cv::Size(image.cols / 2, image.rows / 2), 0, 0, cv::INTER_AREA);
  std::vector<cv::Mat> strip_images(strips);
  for (int t = 0; t < strips; ++t) {
    int r0 = std::max(0, starts[t] - kMargin), r1 = std::min(image.rows, starts[t + 1] + kMargin);
    strip_images[t] = image.rowRange(r0, r1).clone();
  }
  std::vector<std::thread> pool;
  for (int t = 0; t <= strips; ++t) {
    const cv::Mat& part_image = t < strips ? strip_images[t] : half;
    try {
      pool.emplace_back(Run, std::cref(part_image), std::cref(s), 0, std::ref(parts[t]));
    } catch (const std::system_error&) {
      Run(part_image, s, 0, parts[t]);  // no thread to be had
    }
  }
  for (std::thread& th : pool) th.join();
  for (const Part& p : parts)
    if (p.failed) throw std::runtime_error("SIFT failed");

  std::vector<cv::KeyPoint> all;
  std::vector<cv::Mat> rows;
  for (int t = 0; t < strips; ++t) {
    int r0 = std::max(0, starts[t] - kMargin);
    float lo = static_cast<float>(starts[t] - r0), hi = static_cast<float>(starts[t + 1] - r0);
    Append(parts[t],
           [&](const cv::KeyPoint& p) { return Octave(p) <= 0 && p.pt.y >= lo && p.pt.y < hi; },
           1.0f, static_cast<float>(r0), all, rows);
  }
  // The half-size run's octave -1 repeats the strips' octave 0.
  Append(parts[strips], [](const cv::KeyPoint& p) { return Octave(p) >= 0; }, 2.0f, 0.0f, all,
         rows);

  std::vector<int> order(all.size());
  std::iota(order.begin(), order.end(), 0);
  if (s.max_features > 0 && static_cast<int>(order.size()) > s.max_features) {
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return all[a].response > all[b].response; });
    order.resize(s.max_features);
    std::sort(order.begin(), order.end());
  }
  points.reserve(order.size());
  descriptors.create(static_cast<int>(order.size()), 128, CV_32F);
  for (size_t i = 0; i < order.size(); ++i) {
    points.push_back(all[order[i]]);
    rows[order[i]].copyTo(descriptors.row(static_cast<int>(i)));
  }
}

}  // namespace brinvex
