// Descriptor matching on the feature library's matchers, and the switch of
// the matching method.
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "matching/BrinvexBinding.h"

namespace {

// Worker 1 gives up waiting for worker 0's matcher check after this many
// half-second polls: worker 0 may never reach the GPU when the other
// workers drain the queue.
const int kSecondGpuPolls = 120;

// A matcher may be a remote peer: only pairs inside both sets and within the
// room given are passed on.
int CheckedPairs(int count, int max, int m, int n, int (*out)[2]) {
  // A zero or negative count from the matcher yields no pairs, and nothing in out is read.
  if (count <= 0) return 0;
  // Only the first max entries are read, since the caller gave room for max pairs; for example,
  // count 500 with max 300 checks 300 entries.
  if (count > max) count = max;
  int kept = 0;
  // The valid pairs are compacted in place. kept never passes k, so a write to out[kept] never
  // overwrites an entry that is still unread.
  for (int k = 0; k < count; ++k) {
    if (out[k][0] < 0 || out[k][0] >= m || out[k][1] < 0 || out[k][1] >= n) continue;
    out[kept][0] = out[k][0];
    out[kept][1] = out[k][1];
    ++kept;
  }
  if (kept < count) {
    GlobalTasks::GlobalPrintFormated("ERROR: feature matcher returned %d invalid pairs\r\n",
                                     count - kept);
  }
  return kept;
}

// Turns the extra matcher off for every later call and returns 0 as the pair count.
int SecondGpuDisabled() {
  GlobalTasks::GlobalPrintFormated("ERROR: second GPU is disabled\r\n");
  GlobalConfig::param_use_brinvexmatch_extra = 0;
  return 0;
}

// In mode -1 the scope gets no context; otherwise it gets the matcher's own context.
BrinvexContext* MatcherContext(const DynamicBrinvex& b) {
  return b.mode == -1 ? nullptr : b.matcher_context;
}

// In remote mode workers 0 and 1 share one matcher object: a load and its
// match must not interleave with the other worker's.
std::mutex g_remote_sequence;

// The lock is taken only when the matcher is the remote object. Otherwise an empty lock that owns
// no mutex is returned, so local matchers never wait on each other here.
std::unique_lock<std::mutex> RemoteSequence(const DynamicBrinvex& b, BrinvexMatch* matcher) {
  if (b.remote && matcher == static_cast<BrinvexMatch*>(b.remote)) {
    return std::unique_lock<std::mutex>(g_remote_sequence);
  }
  return std::unique_lock<std::mutex>();
}

}  // namespace

// On a missing matcher, both GPU flags are cleared so later calls return at once. The lock and
// scope live until the return, so both loads and the match run as one sequence. The room is min(m,
// n); for example, m 2000 and n 1500 allow at most 1500 pairs in out.
int GlobalUtil::MatchSIFTonGPU(int m, int n, unsigned char* set1, unsigned char* set2,
                               int (*out)[2], float max_distance, float max_ratio) {
  if (GlobalConfig::param_use_brinvexmatch == 0) return 0;
  DynamicBrinvex& b = g_brinvex;
  BrinvexMatch* matcher = b.get_matcher();
  if (matcher == nullptr) {
    GlobalConfig::param_use_brinvexmatch = 0;
    GlobalConfig::param_use_brinvexmatch_extra = 0;
    GlobalTasks::GlobalPrintFormated("WARNING: GPU feature matching is disabled\r\n");
    GlobalTasks::GlobalPrintFormated("WARNING: further matching will use CPU!\r\n");
    return 0;
  }
  const int max = std::min(m, n);
  std::unique_lock<std::mutex> sequence = RemoteSequence(b, matcher);
  BrinvexContextScope scope(MatcherContext(b));
  matcher->LoadDescriptors(0, m, set1, -1);
  matcher->LoadDescriptors(1, n, set2, -1);
  const int count = matcher->MatchLoaded(max, out, GlobalConfig::param_siftmatch_mbm, max_distance,
                                         max_ratio);
  // The context is left before the pairs are checked; the check needs no GPU.
  scope.Leave();
  return CheckedPairs(count, max, m, n, out);
}

int GlobalUtil::MatchSIFTonGPU2(int m, int n, unsigned char* set1, unsigned char* set2,
                                int (*out)[2], float max_distance, float max_ratio) {
  if (GlobalConfig::param_use_brinvexmatch_extra == 0) return 0;
  // The extra matcher is used only while the main one is on.
  if (GlobalConfig::param_use_brinvexmatch == 0) return SecondGpuDisabled();
  DynamicBrinvex& b = g_brinvex;
  // matching_test -1 means worker 0 has not finished its check yet. The loop polls every half
  // second for at most 120 polls (60 s) and gives up on the termination flag or when main matching
  // is turned off meanwhile.
  for (int polls = 0; b.matching_test == -1; ++polls) {
    if (polls == 0) GlobalTasks::GlobalPrintFormated("INFO: waiting for the second GPU\r\n");
    if (GlobalTasks::__TerminateFlag || polls >= kSecondGpuPolls) return SecondGpuDisabled();
    usleep(500000);
    if (GlobalConfig::param_use_brinvexmatch == 0) return SecondGpuDisabled();
  }
  // 0 means worker 0's matcher check failed.
  if (b.matching_test == 0) return SecondGpuDisabled();

  // The second matcher is built once and kept in b for later calls. In shared mode it is the
  // remote combo; otherwise a new one comes from the library's factory.
  if (b.second_matcher == nullptr) {
    const bool shared = b.mode == -1;
    BrinvexMatch* second = nullptr;
    if (shared) {
      second = b.get_remote_combo();
    } else {
      if (b.library_state == 0) b.load_brinvex_lib();
      auto create =
          reinterpret_cast<CreateNewBrinvexMatchFn>(b.find_function("CreateNewBrinvexMatch"));
      if (!b.unsupported && create) second = create(b.fmax);
    }
    if (second == nullptr) return SecondGpuDisabled();
    // The device number is the extra setting plus one.
    second->SelectDevice(GlobalConfig::param_use_brinvexmatch_extra + 1);
    if (second->PrepareContext() == 0) {
      // The remote object also serves worker 0 and the detector: worker 1
      // only lets go of it.
      if (!shared) second->Destroy();
      return SecondGpuDisabled();
    }
    // The limit matches fmax.
    second->SetFeatureLimit(b.fmax);
    b.second_matcher = second;
  }
  const int max = std::min(m, n);
  // No context scope is entered for the second matcher.
  std::unique_lock<std::mutex> sequence = RemoteSequence(b, b.second_matcher);
  b.second_matcher->LoadDescriptors(0, m, set1, -1);
  b.second_matcher->LoadDescriptors(1, n, set2, -1);
  const int count = b.second_matcher->MatchLoaded(max, out, GlobalConfig::param_siftmatch_mbm,
                                                  max_distance, max_ratio);
  return CheckedPairs(count, max, m, n, out);
}

// The homography is narrowed to float only when one is given; a null H passes no homography, while
// F is passed on as it is.
int GlobalUtil::MatchSIFTonGPU_G(int m, int n, unsigned char* set1, unsigned char* set2,
                                 float* locations1, float* locations2, int gap, double (*H)[3],
                                 float h_distance, float (*F)[3], float f_distance,
                                 float max_distance, float max_ratio, int max, int (*out)[2]) {
  DynamicBrinvex& b = g_brinvex;
  BrinvexMatch* matcher = b.get_matcher();
  if (matcher == nullptr) {
    GlobalConfig::param_use_brinvexmatch = 0;
    return 0;
  }
  float h[3][3];
  if (H) {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) h[r][c] = float(H[r][c]);
  }
  std::unique_lock<std::mutex> sequence = RemoteSequence(b, matcher);
  BrinvexContextScope scope(MatcherContext(b));
  // The limit stays at 8192 afterwards.
  matcher->SetFeatureLimit(8192);
  matcher->LoadDescriptors(0, m, set1, -1);
  matcher->LoadLocations(0, locations1, gap);
  matcher->LoadDescriptors(1, n, set2, -1);
  matcher->LoadLocations(1, locations2, gap);
  const int count = matcher->MatchLoadedGuided(max, out, H ? h : nullptr, F, max_distance,
                                               max_ratio, h_distance, f_distance,
                                               GlobalConfig::param_siftmatch_mbm);
  scope.Leave();
  return CheckedPairs(count, max, m, n, out);
}

// -2 releases the GPU matcher, -3 drops the second matcher, and any other value toggles or selects
// a method.
void GlobalUtil::ChangeSiftMatchMethod(int method, int toggle, int mutual_best) {
  DynamicBrinvex& b = g_brinvex;
  if (method == -2) {
    // Worker 1 must not keep the remote object this deletes.
    if (b.remote && b.second_matcher == static_cast<BrinvexMatch*>(b.remote)) {
      b.second_matcher = nullptr;
    }
    b.release_matchgpu();
    return;
  }
  if (method == -3) {
    // In remote mode the second matcher is the shared remote object.
    if (b.second_matcher && b.second_matcher != static_cast<BrinvexMatch*>(b.remote)) {
      b.second_matcher->Destroy();
    }
    b.second_matcher = nullptr;
    return;
  }
  int& current = GlobalConfig::param_use_brinvexmatch;
  // Selecting the method that is already on with toggle set turns matching off; for example,
  // current 2, method 2 and toggle 1 give 0. The mutual-best setting is still applied after this.
  if (toggle && current != 0 && method == current) {
    current = 0;
  } else {
    // A method below 1 returns before the mutual-best setting is applied.
    if (method < 1) return;
    current = method;
    b.fmax = GlobalConfig::param_siftmatch_fmax;
    if (method == 1) {
      b.language = 1;
    } else {
      // The matcher is destroyed inside its own context. The context is deleted even when there
      // was no matcher, and language becomes method + 1 (method 2 gives 3).
      if (b.matcher && b.matcher_context) {
        BrinvexContextScope scope(b.matcher_context);
        b.matcher->Destroy();
        b.matcher = nullptr;
      }
      delete b.matcher_context;
      b.matcher_context = nullptr;
      b.language = method + 1;
    }
  }
  // A negative mutual_best leaves the current setting.
  if (mutual_best >= 0) GlobalConfig::param_siftmatch_mbm = mutual_best;
}
