// The workspace's thumbnail layouts, as members for its callers.
#include "engine/NViewMatcher.h"
#include "views/math/ClusterLayouts.h"
#include "views/math/ForestLayout.h"

// Each member passes this matcher and its own arguments to the global function of the same name;
// the :: prefix is needed, since an unqualified call inside a member would find the member itself.
void NViewMatcher::FindLayoutOfMST(std::vector<BasicImage*>& photos, Points<int>& grid) {
  ::FindLayoutOfMST(*this, photos, grid);
}

// The const overload can run on a const matcher; it passes the three ints through unchanged.
void NViewMatcher::FindLayoutOfMST(int a, int b, int d, Points<int>& grid) const {
  ::FindLayoutOfMST(*this, a, b, d, grid);
}

// The vectors and grid are non-const references, so the free function can fill them and the caller
// sees the result in them.
void NViewMatcher::GetSubdivisionLayout(std::vector<int>& labels, std::vector<BasicImage*>& photos,
                                        Points<int>& grid, std::vector<int>& column_starts) {
  ::GetSubdivisionLayout(*this, labels, photos, grid, column_starts);
}

void NViewMatcher::GetSubdivisionXLayout(const std::vector<int>& labels, std::vector<BasicImage*>& photos,
                                         Points<int>& grid) {
  ::GetSubdivisionXLayout(*this, labels, photos, grid);
}

void NViewMatcher::GetPairGroupLayout(const std::vector<int>& first, const std::vector<int>& second,
                                      std::vector<BasicImage*>& photos, Points<int>& grid) {
  ::GetPairGroupLayout(*this, first, second, photos, grid);
}

void NViewMatcher::FindSpecialImagePairs(std::vector<BasicImage*>& photos, Points<int>& grid,
                                         const char* keyword) {
  ::FindSpecialImagePairs(*this, photos, grid, keyword);
}
