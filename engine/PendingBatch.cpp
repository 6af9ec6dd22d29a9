// Weak stand-ins for the reconstruction drivers and model merging, until
// their code is merged: they leave the workspace as it is.
#include "engine/NViewMatcher.h"

__attribute__((weak)) void NViewMatcher::RunFullReconstruction() {}

__attribute__((weak)) void NViewMatcher::ResumeReconstruction() {}

__attribute__((weak)) void NViewMatcher::HarvestPointX(ModelNV*, int) {}

__attribute__((weak)) void NViewMatcher::MergeModelNV(int) {}
