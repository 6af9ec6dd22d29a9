// Matching time of the program's own CPU matcher for descriptor sets of
// the sizes a photo gives (up to 8192 x 8192).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "foundation/Points.h"
#include "foundation/UsableCpus.h"
#include "matching/FeatureMatch.h"

namespace {

// Unit-like SIFT descriptors scaled to a length of about 512, with a shared
// half so that about half of the rows have a true partner.
void MakeSets(int n, Points<unsigned char>& a, Points<unsigned char>& b) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0, 1);
  a.init(128, n);
  b.init(128, n);
  std::vector<float> v(128);
  for (int i = 0; i < n; ++i) {
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 0 || i % 2) {
        double len = 0;
        for (float& x : v) { x = std::fabs(g(rng)); len += x * x; }
        len = std::sqrt(len);
        for (float& x : v) x = static_cast<float>(x / len * 512);
      }
      unsigned char* row = pass == 0 ? a[i] : b[i];
      for (int k = 0; k < 128; ++k)
        row[k] = static_cast<unsigned char>(std::min(255.0f, v[k] + (pass ? std::fabs(g(rng)) * 4 : 0)));
    }
  }
}

void BM_CpuMatchPX(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Points<unsigned char> a, b;
  MakeSets(n, a, b);
  std::vector<unsigned char*> rows1(n), rows2(n);
  for (int i = 0; i < n; ++i) { rows1[i] = a[i]; rows2[i] = b[i]; }
  Points<int> out;
  int matches = 0;
  for (auto _ : state) {
    matches = FeatureMatch::MatchPX(n, n, rows1.data(), rows2.data(), out, 0.7, 0.8, 1,
                                     UsableCpuCount());
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = matches;
}
BENCHMARK(BM_CpuMatchPX)->Arg(2048)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
