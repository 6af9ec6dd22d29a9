// Stand-ins for operations owned elsewhere, until those land.
#include "engine/NViewMatcher.h"

__attribute__((weak)) int NViewMatcher::ComputeMissingMatch(const char*, int) { return 0; }

__attribute__((weak)) void NViewMatcher::UpdateSpaningForest(int) {}
