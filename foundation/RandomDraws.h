#ifndef KORV_FOUNDATION_RANDOMDRAWS_H_
#define KORV_FOUNDATION_RANDOMDRAWS_H_

#include <stdlib.h>

#include <cstdint>

// The random draws of the estimators. Each thread draws from a generator of
// its own, so the samples one estimator takes never depend on what other
// threads draw at the same time. The generators give the sequence rand()
// gives after srand with the same seed, and a draw is used as rand() is
// (an index is Next() % n).
//
// SeedAll seeds rand() and every thread's own generator (each takes the new
// seed at its next draw); before any SeedAll the seed is 1, as for rand().
// A Scope puts a generator of its own in front of the calling thread's for
// its lifetime, so a computation can draw a sequence that depends only on
// its seed and leave the thread's own generator where it was.
class RandomDraws {
 public:
  // 0 to RAND_MAX, from the innermost Scope of the calling thread, else from
  // the thread's own generator.
  static int Next();
  // Any thread; the task service calls it at each task start and the global
  // configuration when loaded, unless determinism is asked for.
  static void SeedAll(unsigned seed);
  // Every thread's own generator starts again from seed 1, as at process
  // start; rand() is left as it is.
  static void RestartDraws();
  // The seed of the last SeedAll or RestartDraws (1 before any).
  static unsigned Seed();
  // A seed for the computation of one item with keys a and b (for example a
  // photo pair) under the current SeedAll seed: equal arguments give equal
  // seeds in every run with that seed.
  static unsigned ItemSeed(int a, int b);

  // Lives on one thread's stack; Scopes nest and end in reverse order.
  class Scope {
   public:
    explicit Scope(unsigned seed);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    friend class RandomDraws;
    random_data data_;
    char state_[128];
    Scope* outer_;
  };
};

#endif  // KORV_FOUNDATION_RANDOMDRAWS_H_
