#include "views/math/SelectionHits.h"

#include <algorithm>
#include <cstring>

int OrderSelectionHits(const unsigned* buffer, int hits, int* names) {
  if (hits < 1 || hits > kMaxSelectionHits) {
    names[0] = -1;
    return 0;
  }
  unsigned records[kSelectionBufferSize];
  std::memcpy(records, buffer, sizeof(unsigned) * 4 * hits);
  // Only record 0 is compared: it ends as the nearest, the rest keep the
  // order the swaps leave them in.
  for (int i = 1; i < hits; ++i) {
    unsigned* first = records;
    unsigned* other = records + 4 * i;
    if (other[1] < first[1]) {
      std::swap(first[1], other[1]);
      std::swap(first[3], other[3]);
    }
  }
  for (int k = 0; k < hits; ++k) names[k] = static_cast<int>(records[4 * k + 3]);
  names[hits] = -1;
  return hits;
}
