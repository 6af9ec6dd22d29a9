#include "SiftDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "ForEach.h"
#include "StandinSwitches.h"
#include "TiledSift.h"
#include "foundation/UsableCpus.h"

namespace brinvex {
namespace {

constexpr unsigned kLuminance = 0x1909;
constexpr unsigned kUnsignedByte = 0x1401;
constexpr double kPi = 3.14159265358979323846;
// OpenCV's SIFT starts one octave below the input (doubled image) and keeps
// three layers per octave at sigma 1.6 * 2^(octave + layer / 3).
constexpr int kLayers = 3;
constexpr double kBaseSigma = 1.6;

float WrapAngle(double radians) {
  while (radians > kPi) radians -= 2 * kPi;
  while (radians <= -kPi) radians += 2 * kPi;
  return static_cast<float>(radians);
}

// OpenCV describes a given keypoint on the pyramid image named by its packed
// octave and layer, so a keypoint from outside needs the level its sigma
// belongs to. `sigma` is in pixels of the image handed to OpenCV.
int PackOctave(double sigma, int width, int height) {
  double t = kLayers * std::log2(std::max(sigma, 1e-3) / kBaseSigma);
  int total = static_cast<int>(std::floor(t + 0.5));
  // Octaves below -1 do not exist; small images have few octaves.
  int top_octave = std::max(-1, static_cast<int>(std::log2(std::min(width, height))) - 4);
  total = std::max(-2, std::min(total, kLayers * top_octave + kLayers));
  int octave = static_cast<int>(std::floor((total - 1) / static_cast<double>(kLayers)));
  int layer = total - kLayers * octave;
  return (octave & 255) | (layer << 8);
}

// Bytes the pyramids of a detection may hold at once: five sixths of what
// the program warns the detector may take for this size (a quarter of the
// pixels times 384 bytes), the rest left to keypoints, descriptors and
// OpenCV's small buffers; and never less than one plain run of an image
// just under the tiling size needs. That is room for the half-size run and
// three tiles beside it.
long long MemoryBudget(int width, int height, bool cap) {
  long long pixels = static_cast<long long>(width) * height;
  long long budget = std::max(pixels * 80, 1000000 * kSiftBytesPerPixel);
  return cap ? budget / 2 : budget;
}

// Threads for a detector: as many as the process may use. OpenCV's own pool,
// which its SIFT and filters run on, is sized the same way, once: resizing it
// while another detector is inside it is not safe.
int DetectorThreads() {
  const int threads = UsableCpuCount();
  static std::once_flag once;
  std::call_once(once, [threads] { cv::setNumThreads(threads); });
  return threads;
}

}  // namespace

SiftDetector::SiftDetector() : threads_(DetectorThreads()) {
  CountDetector(1);
  NoteThreads(true, threads_);
}
SiftDetector::~SiftDetector() {
  if (CountDetector(-1) == 0) ReleasePyramidPool();
}

void SiftDetector::Destroy() { delete this; }

int SiftDetector::GetKeypointCount() { return static_cast<int>(keys_.size()); }

void SiftDetector::ReadKeypointsAndDescriptors(SiftKeypoint* keys, float* descriptors) {
  if (keys && !keys_.empty()) std::memcpy(keys, keys_.data(), keys_.size() * sizeof(SiftKeypoint));
  if (descriptors && !descriptors_.empty())
    std::memcpy(descriptors, descriptors_.data(), descriptors_.size() * sizeof(float));
}

void SiftDetector::SetInputKeypoints(int count, const float* records, int flag) {
  pending_.clear();
  if (count <= 0 || !records) return;
  try {
    pending_.reserve(count);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (int i = 0; i < count; ++i) {
    const float* r = records + 4 * i;
    if (flag == -1) {
      // A rectangle becomes an upright feature whose 4 x 4 cells of 3 sigma
      // cover the rectangle's longer side.
      float w = std::fabs(r[2]), h = std::fabs(r[3]);
      pending_.push_back({r[0] + r[2] * 0.5f, r[1] + r[3] * 0.5f,
                          std::max(std::max(w, h) / 12.0f, 0.5f), 0.0f});
    } else {
      pending_.push_back({r[0], r[1], r[2], r[3]});
    }
  }
}

int SiftDetector::PrepareGLContext() { return SwitchValue("KORV_BRINVEX_GL_RESULT", 2); }

void SiftDetector::ApplyOptions(int count, char** words) {
  NoteOptions(count, words);
  if (count <= 0 || !words) return;
  for (int i = 0; i < count; ++i) {
    const char* w = words[i];
    if (!w) continue;
    const char* next = (i + 1 < count) ? words[i + 1] : nullptr;
    bool has_value = next != nullptr;
    if ((!std::strcmp(w, "-tc") || !std::strcmp(w, "-tc1") || !std::strcmp(w, "-tc2") ||
         !std::strcmp(w, "-tc3")) && has_value) {
      max_features_ = std::max(0, std::atoi(next));
      ++i;
    } else if (!std::strcmp(w, "-maxd") && has_value) {
      SetMaxImageDimension(std::atoi(next));
      ++i;
    } else if (!std::strcmp(w, "-e") && has_value) {
      double e = std::atof(next);
      if (e > 1.0) edge_threshold_ = e;
      ++i;
    } else if (!std::strcmp(w, "-fmc")) {
      // The memory cap halves the budget of the pyramids in progress: fewer
      // and smaller tiles at once, and a half-size level that no longer
      // fits is tiled as well. The finest octaves stay as they are; the
      // coarsest come from a smaller image and may move a little.
      memory_cap_ = true;
    } else if (!std::strcmp(w, "-nomc")) {
      memory_cap_ = false;
    }
    // Everything else (-v, -fo, -da, -cuda, -unn, -ndes, ...) concerns a GPU
    // implementation and has no effect here.
  }
}

int SiftDetector::DetectInPixels(int width, int height, const void* pixels, unsigned format,
                                 unsigned type) {
  if (width <= 0 || height <= 0 || !pixels || format != kLuminance || type != kUnsignedByte) {
    pending_.clear();
    return 0;
  }
  const unsigned char* p = static_cast<const unsigned char*>(pixels);
  try {
    image_.assign(p, p + static_cast<size_t>(width) * height);
  } catch (const std::bad_alloc&) {
    image_.clear();
    keys_.clear();
    descriptors_.clear();
    pending_.clear();
    return 0;
  }
  width_ = width;
  height_ = height;
  std::vector<SiftKeypoint> input;
  input.swap(pending_);
  return Run(input);
}

int SiftDetector::DetectCurrentImage() {
  std::vector<SiftKeypoint> input;
  input.swap(pending_);
  if (image_.empty()) return 0;
  return Run(input);
}

int SiftDetector::DescribeInputKeypoints(int count, const SiftKeypoint* keys, int flag) {
  if (count <= 0 || !keys || flag != 1 || image_.empty()) return 0;
  try {
    std::vector<SiftKeypoint> input(keys, keys + count);
    return Run(input);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void SiftDetector::ReservePyramid(int, int) {}

void SiftDetector::SetMaxImageDimension(int dimension) {
  if (dimension > 0) max_dimension_ = dimension;
}

int SiftDetector::Run(const std::vector<SiftKeypoint>& input) {
  keys_.clear();
  descriptors_.clear();
  if (SwitchOn("KORV_BRINVEX_FAIL_DETECT")) return 0;
  if (SwitchOn("KORV_BRINVEX_ZERO_FEATURES")) return 1;
  try {
    cv::Mat full(height_, width_, CV_8UC1, image_.data());
    // Halve until the image fits; keypoints are scaled back by `factor`.
    int factor = 1;
    while (std::max(width_, height_) / factor > max_dimension_ && factor < (1 << 12)) factor *= 2;
    cv::Mat work = full;
    if (factor > 1)
      cv::resize(full, work, cv::Size(std::max(1, width_ / factor), std::max(1, height_ / factor)),
                 0, 0, cv::INTER_AREA);
    const float to_full = static_cast<float>(width_) / work.cols;
    const float to_full_y = static_cast<float>(height_) / work.rows;

    bool describe = !input.empty();
    std::vector<cv::KeyPoint> points;
    if (describe) {
      points.reserve(input.size());
      for (const SiftKeypoint& k : input) {
        // Our pixel centres are at half-integers, OpenCV's at integers.
        float x = k.x / to_full - 0.5f, y = k.y / to_full_y - 0.5f;
        float size = 2.0f * k.scale / to_full;
        double degrees = std::fmod(k.orientation * 180.0 / kPi, 360.0);
        if (degrees < 0) degrees += 360.0;
        cv::KeyPoint p(x, y, size, static_cast<float>(degrees));
        p.octave = PackOctave(k.scale / to_full, work.cols, work.rows);
        points.push_back(p);
      }
    }
    cv::Mat descriptors;
    if (describe) {
      cv::Ptr<cv::SIFT> sift = cv::SIFT::create(0, kLayers, 0.04, edge_threshold_, kBaseSigma);
      sift->detectAndCompute(work, cv::noArray(), points, descriptors, true);
    } else {
      SiftSettings settings;
      settings.max_features = max_features_;
      settings.edge_threshold = edge_threshold_;
      settings.threads = threads_;
      settings.memory_budget = MemoryBudget(work.cols, work.rows, memory_cap_);
      DetectSift(work, settings, points, descriptors);
    }
    // OpenCV drops no provided keypoint, but keep the counts in step anyway.
    if (static_cast<int>(points.size()) != descriptors.rows) return 0;

    const bool turn = SwitchOn("KORV_BRINVEX_FAIL_SELFTEST");
    keys_.resize(points.size());
    descriptors_.resize(points.size() * 128);
    // The next photo waits for this.
    const int chunk = 1024, chunks = static_cast<int>((points.size() + chunk - 1) / chunk);
    ForEach(chunks, threads_, [&](int c) {
      const size_t end = std::min(points.size(), static_cast<size_t>(c + 1) * chunk);
      for (size_t i = static_cast<size_t>(c) * chunk; i < end; ++i) {
        const cv::KeyPoint& p = points[i];
        SiftKeypoint& k = keys_[i];
        if (describe) {
          k = input[i];
        } else {
          // OpenCV's size is twice the sigma; its angle is in degrees from +x
          // towards +y with y down, which is our sign.
          k.x = (p.pt.x + 0.5f) * to_full;
          k.y = (p.pt.y + 0.5f) * to_full_y;
          k.scale = 0.5f * p.size * to_full;
          k.orientation = WrapAngle(p.angle * kPi / 180.0);
        }
        if (turn) k.orientation = WrapAngle(k.orientation + kPi / 2);
        const float* d = descriptors.ptr<float>(static_cast<int>(i));
        double length = 0;
        for (int j = 0; j < 128; ++j) length += static_cast<double>(d[j]) * d[j];
        length = std::sqrt(length);
        float* out = &descriptors_[i * 128];
        for (int j = 0; j < 128; ++j)
          out[j] = length > 0 ? static_cast<float>(std::max(0.0f, d[j]) / length) : 0.0f;
      }
    });
    return 1;
  } catch (const std::exception&) {
    keys_.clear();
    descriptors_.clear();
    return 0;
  }
}

}  // namespace brinvex
