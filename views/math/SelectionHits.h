#ifndef KORV_VIEWS_MATH_SELECTIONHITS_H_
#define KORV_VIEWS_MATH_SELECTIONHITS_H_

// Capacity of the GL_SELECT buffer in words; each hit record is read as
// four words (name count, minimum depth, maximum depth, name).
const int kSelectionBufferSize = 512;
const int kMaxSelectionHits = kSelectionBufferSize / 4;

// Turns `hits` records of `buffer` into names, -1 terminated: the nearest
// hit first (each later record whose unsigned minimum depth is below record
// 0's is swapped with it), the others in the order the swaps leave them.
// No hit, or an overflow (hits < 1 or above the buffer's capacity), gives
// the empty list. buffer and names may be the same array. Returns the count.
int OrderSelectionHits(const unsigned* buffer, int hits, int* names);

#endif  // KORV_VIEWS_MATH_SELECTIONHITS_H_
