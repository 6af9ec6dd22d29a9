// Descriptor matcher behind the BrinvexMatch interface. Owns copies of the
// two loaded sets and their locations. Every operation takes the object's
// mutex, so the program's worker 0 and a guided match on another thread
// cannot corrupt it; it needs no GL context.
#ifndef KORV_STANDINS_BRINVEX_SIFTMATCHER_H
#define KORV_STANDINS_BRINVEX_SIFTMATCHER_H

#include <mutex>
#include <vector>

#include "Brinvex.h"
#include "DescriptorMatch.h"

namespace brinvex {

class SiftMatcher final : public BrinvexMatch {
 public:
  explicit SiftMatcher(int max_features);

  int PrepareContext() override;
  void SelectDevice(int language) override;
  void SetFeatureLimit(int limit) override;
  void Destroy() override;
  void LoadDescriptors(int which, int count, const unsigned char* descriptors, int flag) override;
  int MatchLoaded(int max, int (*out)[2], int mutual_best, float max_distance,
                  float max_ratio) override;
  void LoadLocations(int which, const float* first_x, int gap) override;
  int MatchLoadedGuided(int max, int (*out)[2], float H[3][3], float F[3][3], float max_distance,
                        float max_ratio, float h_distance, float f_distance,
                        int mutual_best) override;

 private:
  ~SiftMatcher();

  std::mutex mutex_;
  int limit_;
  int language_ = 1;
  int threads_;
  WideDescriptors sets_[2];
  std::vector<float> locations_[2];  // x, y per loaded feature
};

}  // namespace brinvex

#endif  // KORV_STANDINS_BRINVEX_SIFTMATCHER_H
