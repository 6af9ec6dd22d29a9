// Weak stand-ins for the model files, exports, dense runs, control points,
// blocked and preemptive matching and statistics, until their code is
// merged: each does nothing and reports nothing.
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"





__attribute__((weak)) int NViewMatcher::ExportPairwiseMatches(const char*, int) { return 0; }

__attribute__((weak)) void NViewMatcher::ImportPairwisePMatch(const char*) {}

__attribute__((weak)) void NViewMatcher::ComputeBlockedMatch(const std::vector<std::string>&, int, int) {}

__attribute__((weak)) void NViewMatcher::ComputePreemptiveMatch(std::vector<int>&, std::vector<int>&, int) {}

__attribute__((weak)) int NViewMatcher::GetCutMaskGreedy(std::vector<int>&, std::vector<int>&) { return 0; }



__attribute__((weak)) int NViewMatcher::ModelNV::ManualTransform() { return 0; }
