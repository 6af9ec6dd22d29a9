// Detection time per megapixel and matching time of libbrinvex.so, loaded
// as the program loads it. Run from the program folder's copy:
//   build-bench/bin/brinvex_bench
#include <dlfcn.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "Brinvex.h"

namespace {

// Holds the two creator entry points of libbrinvex.so. Each one stays null when the library or its
// symbol is missing, and both benchmarks skip on null rather than crash. The handle is neither
// kept nor closed, so the library stays mapped for the whole run.
struct Library {
  CreateNewBrinvexFn create = nullptr;
  CreateNewBrinvexMatchFn create_match = nullptr;
  Library() {
    // RTLD_LAZY binds each function on its first call. A failed open returns early and leaves both
    // pointers null.
    void* handle = dlopen("libbrinvex.so", RTLD_LAZY);
    if (!handle) return;
    create = reinterpret_cast<CreateNewBrinvexFn>(dlsym(handle, "CreateNewBrinvex"));
    create_match = reinterpret_cast<CreateNewBrinvexMatchFn>(dlsym(handle, "CreateNewBrinvexMatch"));
  }
};

// As a function-local static, the library is opened once, by whichever benchmark runs first, and
// then shared by both.
Library& Lib() {
  static Library lib;
  return lib;
}

// A photo-like texture: blobs of many sizes over a smooth gradient, so the
// feature density per megapixel resembles a real scene.
std::vector<unsigned char> Texture(int width, int height) {
  // The fixed seed gives every run the same blob layout for a given size, so timings of the same
  // size stay comparable.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<float> v(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) v[static_cast<size_t>(y) * width + x] = 80 + 40.0f * x / width;
  // There is one blob per 2500 pixels, rounded down: 640x480 = 307200 pixels, which gives 122
  // blobs.
  int blobs = width * height / 2500;
  for (int b = 0; b < blobs; ++b) {
    // Multiplying two uniforms skews the sizes toward the small end of the range 1.5 to 13.5.
    float cx = u(rng) * width, cy = u(rng) * height, s = 1.5f + 12 * u(rng) * u(rng);
    float a = 120 * u(rng) - 60;
    // The box reaches a little beyond three times s, where the Gaussian is negligible. The loops
    // below clip it to the image.
    int r = static_cast<int>(3 * s) + 1;
    for (int y = std::max(0, static_cast<int>(cy) - r); y < std::min(height, static_cast<int>(cy) + r); ++y)
      for (int x = std::max(0, static_cast<int>(cx) - r); x < std::min(width, static_cast<int>(cx) + r); ++x)
        v[static_cast<size_t>(y) * width + x] +=
            a * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * s * s));
  }
  std::vector<unsigned char> out(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    out[i] = static_cast<unsigned char>(std::min(255.0f, std::max(0.0f, v[i])));
  return out;
}

void BM_DetectPerMegapixel(benchmark::State& state) {
  if (!Lib().create) return state.SkipWithError("libbrinvex.so not loaded");
  // The arguments give 640x480 (0.31 MP), 1600x1200 (1.92 MP) and 3200x2400 (7.68 MP).
  const int width = static_cast<int>(state.range(0)), height = width * 3 / 4;
  std::vector<unsigned char> image = Texture(width, height);
  Brinvex* d = Lib().create(1);
  int features = 0;
  for (auto _ : state) {
    // The result is not checked. features keeps the count from the last iteration only.
    d->DetectInPixels(width, height, image.data(), 0x1909, 0x1401);
    features = d->GetKeypointCount();
  }
  d->Destroy();
  double megapixels = width * static_cast<double>(height) / 1e6;
  state.counters["features"] = features;
  // kIsIterationInvariantRate multiplies megapixels by the iteration count and divides by the
  // time, giving MP/s. kInvert turns that into seconds per megapixel.
  state.counters["s_per_MP"] = benchmark::Counter(
      megapixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DetectPerMegapixel)
    ->Arg(640)->Arg(1600)->Arg(3200)
    ->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);

// Each row is a random 128-vector normalised to length 512, rounded and capped at 255. For
// example, a component of 0.3 of the length becomes floor(153.6 + 0.5) = 154.
std::vector<unsigned char> Descriptors(int count, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<unsigned char> out(static_cast<size_t>(count) * 128);
  for (int i = 0; i < count; ++i) {
    double v[128], length = 0;
    for (double& x : v) {
      x = u(rng) * u(rng);
      length += x * x;
    }
    length = std::sqrt(length);
    for (int j = 0; j < 128; ++j)
      out[static_cast<size_t>(i) * 128 + j] =
          static_cast<unsigned char>(std::min(255.0, std::floor(512 * v[j] / length + 0.5)));
  }
  return out;
}

void BM_Match(benchmark::State& state) {
  if (!Lib().create_match) return state.SkipWithError("libbrinvex.so not loaded");
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(2);
  std::vector<unsigned char> a = Descriptors(n, rng), b = Descriptors(n, rng);
  // Half of set 1 are slightly changed copies of set 0.
  std::uniform_int_distribution<int> noise(-8, 8);
  // b.size() / 2 bytes is n * 64 bytes, which is the first n/2 rows. Each byte is shifted by up to
  // ±8 and clamped to [0, 255].
  for (size_t i = 0; i < b.size() / 2; ++i)
    b[i] = static_cast<unsigned char>(std::min(255, std::max(0, a[i] + noise(rng))));
  BrinvexMatch* m = Lib().create_match(n);
  std::vector<int> out(2 * static_cast<size_t>(n));
  int pairs = 0;
  for (auto _ : state) {
    // Both sets are reloaded inside the loop, so the timing includes the load as well as the
    // match.
    m->LoadDescriptors(0, n, a.data(), -1);
    m->LoadDescriptors(1, n, b.data(), -1);
    // out is viewed as n index pairs. pairs keeps the count from the last iteration.
    pairs = m->MatchLoaded(n, reinterpret_cast<int(*)[2]>(out.data()), 1, 0.7f, 0.8f);
  }
  m->Destroy();
  state.counters["pairs"] = pairs;
}
BENCHMARK(BM_Match)
    ->Arg(2048)->Arg(8192)
    ->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
