/*
 * Tests the ordering of select-buffer hits. Records builds a buffer of four-word records, one name
 * each, with the names following record order. Names runs OrderSelectionHits on that buffer,
 * checks that the output is terminated by −1, and returns the names before the terminator. The
 * cases cover nearest-first order, the order in which swaps leave the rest, unsigned depths, no
 * hits, overflow, and writing the names over the buffer itself.
 */
#include "views/math/SelectionHits.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Select-buffer records of one name each, named 0, 1, ... in order.
std::vector<unsigned> Records(const std::vector<unsigned>& depths) {
  // Each record is a name count of 1, a minimum depth, a maximum depth (minimum + 5) and the name
  // k. The tail stays zero up to kSelectionBufferSize.
  std::vector<unsigned> buffer(kSelectionBufferSize, 0);
  for (size_t k = 0; k < depths.size(); ++k) {
    buffer[4 * k] = 1;
    buffer[4 * k + 1] = depths[k];
    buffer[4 * k + 2] = depths[k] + 5;
    buffer[4 * k + 3] = unsigned(k);
  }
  return buffer;
}

std::vector<int> Names(const std::vector<unsigned>& depths, int hits) {
  std::vector<unsigned> buffer = Records(depths);
  int names[kSelectionBufferSize];
  const int count = OrderSelectionHits(buffer.data(), hits, names);
  // count + 1 entries are copied so that the terminator can be checked before it is dropped.
  std::vector<int> out(names, names + count + 1);
  EXPECT_EQ(out.back(), -1) << "terminated";
  out.pop_back();
  return out;
}

TEST(SelectionHits, NearestFirstOthersAsSwapsLeaveThem) {
  struct Case {
    std::vector<unsigned> depths;
    std::vector<int> names;
  } cases[] = {
      {{30, 10, 20}, {1, 0, 2}},
      {{10, 30, 20}, {0, 1, 2}},
      {{30, 20, 10}, {2, 0, 1}},  // record 0 swapped twice: 30 -> 20 -> 10
      {{42}, {0}},
      // Unsigned depths: 0x80000000 is far, not negative.
      {{0x80000000u, 1}, {1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(c.depths, int(c.depths.size())), c.names);
  }
}

TEST(SelectionHits, NoHitOrOverflowGivesTheEmptyList) {
  EXPECT_TRUE(Names({}, 0).empty());
  // A hit count of −1 yields an empty list, even though the buffer holds a record.
  EXPECT_TRUE(Names({5}, -1).empty()) << "the render mode reports overflow as -1";
  std::vector<unsigned> many(kMaxSelectionHits, 7);
  EXPECT_EQ(Names(many, kMaxSelectionHits).size(), size_t(kMaxSelectionHits));
  // Exactly kMaxSelectionHits records are all returned, but one more than that counts as overflow
  // and gives nothing.
  EXPECT_TRUE(Names(many, kMaxSelectionHits + 1).empty());
}

TEST(SelectionHits, NamesMayOverwriteTheBuffer) {
  std::vector<unsigned> buffer = Records({30, 10, 20});
  // The names array shares storage with the records it reads, and the result must still be 1, 0, 2
  // followed by −1.
  int* names = reinterpret_cast<int*>(buffer.data());
  ASSERT_EQ(OrderSelectionHits(buffer.data(), 3, names), 3);
  EXPECT_EQ(std::vector<int>(names, names + 4), (std::vector<int>{1, 0, 2, -1}));
}

}  // namespace
