// The order in which blocked matching visits the block pairs of a photo
// list, as data, so that the plan can be checked without matching.
#ifndef KORV_MODELIO_MATCHBLOCKPLAN_H_
#define KORV_MODELIO_MATCHBLOCKPLAN_H_

#include <vector>

// One step of the plan. A pass starts with a workspace reset and holds its
// first block in slots [0, S); each further block of the pass replaces the
// previous one in slots [S, 2S). So the workspace never holds more than two
// blocks (2S photos).
struct MatchBlockStep {
  enum Kind { kSkippedPass, kPassStart, kFurtherBlock };
  Kind kind;
  int counter;   // block-pair number as logged (counts skipped pairs too)
  int boundary;  // block_boundary while matching: S after the first pass, else -1
  // The two list ranges logged: [a0-a1] to [b0-b1].
  long a0, a1, b0, b1;
  // List range added to the workspace (empty: nothing added); the photo
  // added first gets slot first_slot.
  long load_begin, load_end;
  int first_slot;
  int match;  // 1 unless the block pair is skipped
};

struct MatchBlockPlan {
  int blocks = 0;      // ceil(n / requested)
  int block_size = 0;  // S = ceil(n / blocks)
  std::vector<MatchBlockStep> steps;
};

// Plan for n photos, a requested block size and the number of leading block
// pairs to skip. Empty when n or the requested size is not positive.
MatchBlockPlan GetMatchBlockPlan(long n, int requested, int skip);

#endif  // KORV_MODELIO_MATCHBLOCKPLAN_H_
