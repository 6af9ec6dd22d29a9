/*
 * Checks that RandomDraws replays the C library's rand() sequence for a given seed, and that each
 * thread draws from its own copy of that sequence. A RandomDraws::Scope switches the current
 * thread to another seed until it ends. SeedAll restarts every thread at its next draw and also
 * reseeds rand(). ItemSeed mixes two keys with the current seed. RandSequence reseeds rand()
 * itself, so each test sets its seed through SeedAll before it compares.
 */
#include "foundation/RandomDraws.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Draws from the calling thread's RandomDraws sequence, so the result depends on which thread
// calls it and on any Scope that thread has open.
std::vector<int> Draw(int count) {
  std::vector<int> v(count);
  for (int& x : v) x = RandomDraws::Next();
  return v;
}

// Reseeds the process-wide rand() state as a side effect, so it gives the reference sequence a
// RandomDraws draw must match.
std::vector<int> RandSequence(unsigned seed, int count) {
  srand(seed);
  std::vector<int> v(count);
  for (int& x : v) x = rand();
  return v;
}

TEST(RandomDraws, GivesTheSequenceOfRandAfterTheSameSeed) {
  RandomDraws::SeedAll(17);
  const std::vector<int> mine = Draw(50);
  EXPECT_EQ(mine, RandSequence(17, 50));
  {
    RandomDraws::Scope scope(23);
    EXPECT_EQ(Draw(50), RandSequence(23, 50));
  }
  // SeedAll seeds rand() too.
  RandomDraws::SeedAll(29);
  const int first = rand();
  EXPECT_EQ(first, RandSequence(29, 1)[0]);
}

TEST(RandomDraws, ThreadsDrawTheirOwnSequences) {
  RandomDraws::SeedAll(5);
  const std::vector<int> expected = RandSequence(5, 20000);
  // Each thread starts from the seed, whatever the others draw meanwhile.
  const int kThreads = 6;
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of got, so sharing the vector by reference needs no lock.
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&got, t] { got[t] = Draw(20000); });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], expected) << "thread " << t;
}

TEST(RandomDraws, SeedAllReachesAThreadAtItsNextDraw) {
  RandomDraws::SeedAll(3);
  std::vector<int> before, after;
  std::thread other([&] {
    before = Draw(3);
    // Reseeded with the same value: the sequence starts again.
    RandomDraws::SeedAll(3);
    after = Draw(3);
  });
  other.join();
  EXPECT_EQ(before, after);
  // Seed() still reports 3 after another thread's SeedAll, the last value set.
  EXPECT_EQ(RandomDraws::Seed(), 3u);
}

TEST(RandomDraws, ScopesNestAndLeaveTheOwnSequenceWhereItWas) {
  RandomDraws::SeedAll(11);
  const std::vector<int> plain = RandSequence(11, 6);
  // These three draws and the three after the scopes must together equal plain's six, which shows
  // that the scopes used no draws from the outer sequence.
  std::vector<int> own = Draw(3);
  {
    RandomDraws::Scope outer(40);
    const int a = RandomDraws::Next();
    {
      RandomDraws::Scope inner(41);
      EXPECT_EQ(RandomDraws::Next(), RandSequence(41, 1)[0]);
    }
    // After the inner scope ends, the outer scope resumes at its second value: a is seed 40's
    // first draw, and this Next() is its second.
    EXPECT_EQ(RandSequence(40, 2), (std::vector<int>{a, RandomDraws::Next()}));
  }
  const std::vector<int> rest = Draw(3);
  own.insert(own.end(), rest.begin(), rest.end());
  EXPECT_EQ(own, plain);
}

// Swapping the keys, changing one key, or changing the seed each gives another seed, and going
// back to seed 1 gives s01 again.
TEST(RandomDraws, ItemSeedsFollowTheKeysAndTheSeed) {
  RandomDraws::SeedAll(1);
  const unsigned s01 = RandomDraws::ItemSeed(0, 1);
  EXPECT_EQ(RandomDraws::ItemSeed(0, 1), s01);
  EXPECT_NE(RandomDraws::ItemSeed(1, 0), s01);
  EXPECT_NE(RandomDraws::ItemSeed(0, 2), s01);
  RandomDraws::SeedAll(2);
  EXPECT_NE(RandomDraws::ItemSeed(0, 1), s01);
  RandomDraws::SeedAll(1);
  EXPECT_EQ(RandomDraws::ItemSeed(0, 1), s01);
}

}  // namespace
