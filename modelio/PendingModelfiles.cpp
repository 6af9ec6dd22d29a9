// Stand-ins for operations other branches provide; removed at merge.
#include "engine/NViewMatcher.h"

__attribute__((weak)) void NViewMatcher::EstimateSpatialExtent() {}
__attribute__((weak)) void NViewMatcher::UpdateReconstructionCount() {}
__attribute__((weak)) int NViewMatcher::LoadControlPoints(const char*) { return 0; }
__attribute__((weak)) void NViewMatcher::ModelTransform::SaveTransformAsALN(const char*) {}
