// Stand-ins for operations another branch provides; removed at merge.
#include "engine/NViewMatcher.h"

__attribute__((weak)) void NViewMatcher::ComputePreemption(int) {}
__attribute__((weak)) int NViewMatcher::ModelNV::GetFMatrix(int, int, float[3][3]) { return 0; }
__attribute__((weak)) int NViewMatcher::ModelNV::GetHMatrix(int, int, double[3][3]) { return 0; }
