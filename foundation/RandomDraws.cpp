#include "foundation/RandomDraws.h"

#include <atomic>
#include <cstring>

namespace {

// Seed in the low 32 bits, the count of SeedAll calls above them, so that a
// thread sees a reseed even when the seed value repeats.
std::atomic<uint64_t> seed_stamp{1};

// 128 bytes of state is the generator rand() uses.
struct Generator {
  random_data data;
  char state[128];
};

void Init(random_data* data, char* state, unsigned seed) {
  std::memset(data, 0, sizeof(*data));
  initstate_r(seed, state, 128, data);
}

struct ThreadGenerator {
  Generator own;
  uint64_t stamp = ~uint64_t(0);
  RandomDraws::Scope* scope = nullptr;
};

thread_local ThreadGenerator thread_generator;

// splitmix64's finaliser: every input bit moves about half of the output bits.
uint64_t Mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void SeedThreads(unsigned seed) {
  uint64_t old = seed_stamp.load();
  while (!seed_stamp.compare_exchange_weak(old, (((old >> 32) + 1) << 32) | seed)) {
  }
}

}  // namespace

int RandomDraws::Next() {
  ThreadGenerator& t = thread_generator;
  int32_t value = 0;
  if (t.scope != nullptr) {
    random_r(&t.scope->data_, &value);
    return value;
  }
  const uint64_t stamp = seed_stamp.load(std::memory_order_acquire);
  if (stamp != t.stamp) {
    Init(&t.own.data, t.own.state, unsigned(stamp));
    t.stamp = stamp;
  }
  random_r(&t.own.data, &value);
  return value;
}

void RandomDraws::SeedAll(unsigned seed) {
  srand(seed);
  SeedThreads(seed);
}

void RandomDraws::RestartDraws() { SeedThreads(1); }

unsigned RandomDraws::Seed() { return unsigned(seed_stamp.load(std::memory_order_acquire)); }

unsigned RandomDraws::ItemSeed(int a, int b) {
  uint64_t x = Mix(uint64_t(Seed()) + 0x9E3779B97F4A7C15ull);
  x = Mix(x ^ uint32_t(a));
  x = Mix(x ^ uint32_t(b));
  return unsigned(x >> 32);
}

RandomDraws::Scope::Scope(unsigned seed) : outer_(thread_generator.scope) {
  Init(&data_, state_, seed);
  thread_generator.scope = this;
}

RandomDraws::Scope::~Scope() { thread_generator.scope = outer_; }
