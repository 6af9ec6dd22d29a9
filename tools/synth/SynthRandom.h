#ifndef KORV_TOOLS_SYNTH_SYNTHRANDOM_H_
#define KORV_TOOLS_SYNTH_SYNTHRANDOM_H_

#include <cstdint>

// splitmix64: our own generator, so a seed gives the same photos with any
// standard library (the distributions of <random> are not portable).
class SynthRandom {
 public:
  explicit SynthRandom(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double Uniform() { return (Next() >> 11) * (1.0 / 9007199254740992.0); }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }

 private:
  uint64_t state_;
};

#endif  // KORV_TOOLS_SYNTH_SYNTHRANDOM_H_
