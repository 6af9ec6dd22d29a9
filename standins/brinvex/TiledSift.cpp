#include "TiledSift.h"

#include <algorithm>
#include <sys/mman.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "ForEach.h"
#include "ParallelSift.h"

namespace brinvex {
namespace {

constexpr int kLayers = 3;
constexpr double kBaseSigma = 1.6;
// Octaves -1 and 0 reach sigma 3.2 * 2^(2/3) in their blur stack, whose
// reach beyond 3 sigma is negligible, so 32 pixels of margin keep the
// keypoints of a tile those of a whole-image run; only the outer rim of the
// largest descriptor windows (about 40 pixels) can differ slightly.
constexpr int kMargin = 32;
constexpr int kMinTile = 192;

// Pyramid levels of the tiles' runs are large blocks, made and freed again
// for every tile (and every small photo) by whichever thread runs it
// (OpenCV's own workers among them). From malloc they would either be mapped
// anew each time, costing a page fault per page on every tile, or kept in
// per-thread arenas, so that every thread holds the largest pyramid it ever
// ran. While a detection is in progress, OpenCV's matrices of 128 kB or more
// come from this pool instead: mapped blocks that any thread reuses, kept up
// to the detection's budget (so the next photo's pyramids fault no page in)
// and returned to the system when the last detector goes.
class PyramidPool final : public cv::MatAllocator {
 public:
  // Matrices from 128 kB to 1 MB, left to the heap, sat in the arenas of
  // every thread that ran a tile: some 90 MB of a 3072 x 2048 photo.
  static constexpr size_t kMinBlock = 128 << 10;

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    size_t total = CV_ELEM_SIZE(type);
    for (int i = 0; i < dims; ++i) total *= static_cast<size_t>(sizes[i]);
    void* block = (data || active_.load() == 0 || total < kMinBlock) ? nullptr : Take(total);
    if (!block) return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
    size_t next = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      if (step) step[i] = next;
      next *= static_cast<size_t>(sizes[i]);
    }
    cv::UMatData* u = new cv::UMatData(this);
    u->data = u->origdata = static_cast<uchar*>(block);
    u->size = total;
    return u;
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override {
    return u != nullptr;
  }
  void deallocate(cv::UMatData* u) const override {
    if (!u) return;
    Give(u->origdata, u->size);
    delete u;
  }

  void Begin(long long cap) {
    std::lock_guard<std::mutex> lock(mutex_);
    cap_ = std::max(cap_, static_cast<size_t>(std::max(0LL, cap)));
    ++active_;
  }
  void End() { --active_; }
  // Unmaps the free blocks; blocks still in use go when they are freed.
  void Drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [size, block] : free_) Unmap(block, size);
    free_.clear();
    cap_ = 0;
  }

 private:
  void* Take(size_t size) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A free block of this size or up to a quarter larger.
    auto it = free_.lower_bound(size);
    if (it != free_.end() && it->first <= size + size / 4) {
      void* block = it->second;
      free_.erase(it);
      return block;
    }
    // Room for a new block: the largest free blocks go first.
    while (mapped_ + size > cap_ && !free_.empty()) {
      auto last = std::prev(free_.end());
      Unmap(last->second, last->first);
      free_.erase(last);
    }
    void* block = Map(size);
    if (block == nullptr) return nullptr;
    mapped_ += size;
    return block;
  }
  // Blocks of 2 MB and more start on a huge-page boundary and ask for huge
  // pages: a new pyramid level then costs one page fault per 2 MB instead
  // of one per 4 kB, which was a third of the detection's time.
  static void* Map(size_t size) {
    constexpr size_t kHuge = 2 << 20;
    const int prot = PROT_READ | PROT_WRITE, flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (size < kHuge) {
      void* block = mmap(nullptr, size, prot, flags, -1, 0);
      return block == MAP_FAILED ? nullptr : block;
    }
    char* raw = static_cast<char*>(mmap(nullptr, size + kHuge, prot, flags, -1, 0));
    if (raw == MAP_FAILED) return nullptr;
    char* block = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHuge - 1) & ~(kHuge - 1));
    if (block > raw) munmap(raw, block - raw);
    const size_t tail = (raw + size + kHuge) - (block + size);
    if (tail > 0) munmap(block + size, tail);
    madvise(block, size, MADV_HUGEPAGE);
    return block;
  }
  void Give(void* block, size_t size) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mapped_ <= cap_) {
      free_.emplace(size, block);
    } else {
      Unmap(block, size);
    }
  }
  void Unmap(void* block, size_t size) const {
    munmap(block, size);
    mapped_ -= size;
  }

  mutable std::mutex mutex_;
  mutable std::multimap<size_t, void*> free_;
  mutable size_t mapped_ = 0;  // free blocks and blocks in use
  size_t cap_ = 0;
  std::atomic<int> active_{0};
};

PyramidPool& Pool() {
  // Never destroyed: matrices may outlive every other static.
  static PyramidPool* pool = [] {
    auto* p = new PyramidPool;
    cv::Mat::setDefaultAllocator(p);
    return p;
  }();
  return *pool;
}

// Pooling for the extent of one detection.
struct PoolScope {
  explicit PoolScope(long long cap) { Pool().Begin(cap); }
  ~PoolScope() { Pool().End(); }
};

int Octave(const cv::KeyPoint& p) { return static_cast<signed char>(p.octave & 255); }

// One run: a tile of one pyramid level (OpenCV's, on about one core), or a
// whole image or level (our own, on every core).
struct Job {
  cv::Mat image;  // a view into the level's image
  int level = 0;  // 0 = the input, 1 = half size, 2 = quarter size, ...
  cv::Point origin;  // of the view in the level's image
  cv::Rect keep;     // in view coordinates; empty for a whole-level run
  long long cost = 0;
  std::vector<cv::KeyPoint> points;
  cv::Mat descriptors;
  bool failed = false;
};

void Run(const SiftSettings& s, Job& job) {
  try {
    if (job.keep.empty()) {
      OctaveSettings whole;
      whole.layers = kLayers;
      whole.contrast_threshold = s.contrast_threshold;
      whole.edge_threshold = s.edge_threshold;
      whole.sigma = kBaseSigma;
      whole.threads = s.threads;
      // A smaller level's octave -1 repeats the finer level's octave 0.
      whole.first_octave = job.level > 0 ? 0 : -1;
      DetectOctaves(job.image, whole, job.points, job.descriptors);
      return;
    }
    cv::Ptr<cv::SIFT> sift = cv::SIFT::create(0, kLayers, s.contrast_threshold, s.edge_threshold, kBaseSigma);
    sift->detectAndCompute(job.image, cv::noArray(), job.points, job.descriptors);
  } catch (const std::exception&) {
    job.failed = true;
  }
}

// Tile starts on multiples of 4 keep the doubled and the halved pixel grids
// of every tile aligned with the whole level's.
std::vector<int> Cuts(int length, int count) {
  std::vector<int> cuts(count + 1);
  for (int k = 0; k < count; ++k) cuts[k] = static_cast<int>(static_cast<long long>(length) * k / count) & ~3;
  cuts[count] = length;
  return cuts;
}

// The window of each of `cuts`' pieces along one axis: its piece and the
// margin, all of one length (the widest piece's), moved inward at the edges
// rather than cut short, so that the pyramids of every tile of a level have
// the same sizes and reuse each other's blocks. Starts stay multiples of 4.
std::vector<int> Windows(const std::vector<int>& cuts, int length, int* window) {
  int widest = 0;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) widest = std::max(widest, cuts[k + 1] - cuts[k]);
  *window = std::min(length, widest + 2 * kMargin);
  std::vector<int> starts;
  for (size_t k = 0; k + 1 < cuts.size(); ++k)
    starts.push_back(std::min(std::max(0, cuts[k] - kMargin), (length - *window) & ~3));
  return starts;
}

// Cuts `level` into the tiles of least total area whose runs each stay
// within `max_area` pixels (the smallest tiles there are when none does).
void AddTiles(const cv::Mat& level, int index, long long max_area, std::vector<Job>& jobs) {
  const int width = level.cols, height = level.rows;
  std::vector<int> best_x{0, width}, best_y{0, height};
  long long best_total = LLONG_MAX, best_area = LLONG_MAX;
  bool best_fits = false;
  for (int ny = 1; ny <= std::max(1, height / kMinTile); ++ny)
    for (int nx = 1; nx <= std::max(1, width / kMinTile); ++nx) {
      std::vector<int> xs = Cuts(width, nx), ys = Cuts(height, ny);
      int w, h;
      Windows(xs, width, &w);
      Windows(ys, height, &h);
      const long long area = static_cast<long long>(w) * h;
      const long long total = area * nx * ny;
      const bool fits = area <= max_area;
      if (fits ? (!best_fits || total < best_total) : (!best_fits && area < best_area)) {
        best_x = xs;
        best_y = ys;
        best_total = total;
        best_area = area;
        best_fits = fits;
      }
    }
  int w, h;
  const std::vector<int> x0s = Windows(best_x, width, &w), y0s = Windows(best_y, height, &h);
  for (size_t j = 0; j + 1 < best_y.size(); ++j)
    for (size_t i = 0; i + 1 < best_x.size(); ++i) {
      // A window moved inward starts on a multiple of 4 and may end up to 3
      // pixels short of the edge; it then runs to the edge.
      const int x0 = x0s[i], y0 = y0s[j];
      const int x1 = x0 + w >= width - 3 ? width : x0 + w, y1 = y0 + h >= height - 3 ? height : y0 + h;
      Job job;
      job.image = level(cv::Range(y0, y1), cv::Range(x0, x1));
      job.level = index;
      job.origin = cv::Point(x0, y0);
      job.keep = cv::Rect(best_x[i] - x0, best_y[j] - y0, best_x[i + 1] - best_x[i],
                          best_y[j + 1] - best_y[j]);
      job.cost = static_cast<long long>(job.image.total()) * kSiftBytesPerPixel;
      jobs.push_back(std::move(job));
    }
}

// Runs the jobs on up to `threads` threads (the caller among them), largest
// first, starting one only while the runs in progress leave room for it in
// the budget; a job over the budget runs alone.
void RunAll(const SiftSettings& s, std::vector<Job>& jobs) {
  std::vector<size_t> order(jobs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return jobs[a].cost > jobs[b].cost; });
  const long long budget = s.memory_budget > 0 ? s.memory_budget : LLONG_MAX;
  std::mutex mutex;
  std::condition_variable room;
  size_t next = 0;
  long long in_flight = 0;
  int running = 0;
  auto work = [&] {
    for (;;) {
      Job* job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        room.wait(lock, [&] {
          return next == order.size() || running == 0 ||
                 in_flight + jobs[order[next]].cost <= budget;
        });
        if (next == order.size()) return;
        job = &jobs[order[next++]];
        in_flight += job->cost;
        ++running;
      }
      Run(s, *job);
      {
        std::lock_guard<std::mutex> lock(mutex);
        in_flight -= job->cost;
        --running;
      }
      room.notify_all();
    }
  };
  OnThreads(std::min(s.threads, static_cast<int>(jobs.size())), work);
}

// The jobs' keypoints in the whole image's pixels, with their descriptors;
// the strongest `max_features` when that is set.
void Merge(const std::vector<Job>& jobs, const SiftSettings& s, std::vector<cv::KeyPoint>& points,
           cv::Mat& descriptors) {
  const int max_features = s.max_features;
  std::vector<cv::KeyPoint> all;
  std::vector<const float*> rows;
  for (const Job& job : jobs) {
    const bool tile = !job.keep.empty();
    const float scale = static_cast<float>(1 << job.level);
    for (size_t i = 0; i < job.points.size(); ++i) {
      const cv::KeyPoint& p = job.points[i];
      const int octave = Octave(p);
      if (tile) {
        // The input's tiles keep octaves -1 and 0, a smaller level's only 0.
        if (octave > 0 || (job.level > 0 && octave < 0)) continue;
        if (p.pt.x < job.keep.x || p.pt.x >= job.keep.x + job.keep.width ||
            p.pt.y < job.keep.y || p.pt.y >= job.keep.y + job.keep.height)
          continue;
      } else if (job.level > 0 && octave < 0) {
        continue;
      }
      cv::KeyPoint q = p;
      q.pt += cv::Point2f(job.origin);
      if (job.level > 0) {
        // Pixel centres at integers: a half-size pixel centre x lies at 2x + 0.5.
        q.pt.x = (q.pt.x + 0.5f) * scale - 0.5f;
        q.pt.y = (q.pt.y + 0.5f) * scale - 0.5f;
        q.size = p.size * scale;
      }
      q.octave = (p.octave & ~255) | ((octave + job.level) & 255);
      all.push_back(q);
      rows.push_back(job.descriptors.ptr<float>(static_cast<int>(i)));
    }
  }

  std::vector<int> order(all.size());
  std::iota(order.begin(), order.end(), 0);
  if (max_features > 0 && static_cast<int>(order.size()) > max_features) {
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return all[a].response > all[b].response; });
    order.resize(max_features);
    std::sort(order.begin(), order.end());
  }
  points.resize(order.size());
  descriptors.create(static_cast<int>(order.size()), 128, CV_32F);
  // The next photo waits for this.
  const int chunk = 1024, chunks = static_cast<int>((order.size() + chunk - 1) / chunk);
  ForEach(chunks, s.threads, [&](int c) {
    const size_t end = std::min(order.size(), static_cast<size_t>(c + 1) * chunk);
    for (size_t i = static_cast<size_t>(c) * chunk; i < end; ++i) {
      points[i] = all[order[i]];
      std::memcpy(descriptors.ptr<float>(static_cast<int>(i)), rows[order[i]], 128 * sizeof(float));
    }
  });
}

}  // namespace

void ReleasePyramidPool() { Pool().Drain(); }

void DetectSift(const cv::Mat& image, const SiftSettings& s, std::vector<cv::KeyPoint>& points,
                cv::Mat& descriptors) {
  points.clear();
  descriptors.release();
  if (static_cast<long long>(image.total()) < s.tile_min_pixels || image.rows < 2 * kMinTile ||
      image.cols < 2 * kMinTile) {
    PoolScope pooling(s.memory_budget);
    std::vector<Job> whole(1);
    whole[0].image = image;
    Run(s, whole[0]);
    if (whole[0].failed) throw std::runtime_error("SIFT failed");
    Merge(whole, s, points, descriptors);
    return;
  }

  const long long budget = s.memory_budget > 0 ? s.memory_budget : LLONG_MAX;
  PoolScope pooling(s.memory_budget);
  // The tiles of the input give octaves -1 and 0. Each smaller level either
  // runs whole for all its octaves from 0 up, or, when that run is over the
  // budget or the level is large, is tiled for its octave 0 and leaves the
  // rest to the next level.
  std::vector<cv::Mat> levels{image};
  long long whole_cost = 0;
  for (;;) {
    cv::Mat half;
    const cv::Mat& finer = levels.back();
    // An odd last row or column is left out, so that every half-size pixel
    // is exactly two by two finer ones: scaled as a whole, the odd side's
    // pixels would drift by up to one pixel towards its far end.
    const cv::Mat even = finer(cv::Rect(0, 0, finer.cols & ~1, finer.rows & ~1));
    cv::resize(even, half, cv::Size(finer.cols / 2, finer.rows / 2), 0, 0, cv::INTER_AREA);
    levels.push_back(half);
    whole_cost = static_cast<long long>(half.total()) * kCoarseBytesPerPixel;
    if (whole_cost <= budget || static_cast<long long>(half.total()) < s.tile_min_pixels ||
        half.rows < 2 * kMinTile || half.cols < 2 * kMinTile)
      break;
  }
  Job last;
  last.image = levels.back();
  last.level = static_cast<int>(levels.size()) - 1;
  last.cost = whole_cost;
  // The whole level's run starts first (largest first) and spreads over every
  // core; a tile's OpenCV run builds its blur stack on one core, so the tiles
  // share what the whole run leaves of the budget, one on each core. When
  // that would make them too small, it runs before them and they share the
  // whole budget.
  const int threads = std::max(1, s.threads);
  const long long min_area = static_cast<long long>(kMinTile + 2 * kMargin) * (kMinTile + 2 * kMargin);
  long long tile_area = (budget - whole_cost) / kSiftBytesPerPixel / threads;
  const bool before = tile_area < 2 * min_area;
  if (before) tile_area = budget / kSiftBytesPerPixel / threads;
  tile_area = std::max(tile_area, min_area);
  std::vector<Job> jobs;
  for (size_t index = 0; index + 1 < levels.size(); ++index)
    AddTiles(levels[index], static_cast<int>(index), tile_area, jobs);
  if (before) Run(s, last);
  else jobs.push_back(std::move(last));
  RunAll(s, jobs);
  if (before) jobs.push_back(std::move(last));
  for (const Job& job : jobs)
    if (job.failed) throw std::runtime_error("SIFT failed");
  Merge(jobs, s, points, descriptors);
}

}  // namespace brinvex
