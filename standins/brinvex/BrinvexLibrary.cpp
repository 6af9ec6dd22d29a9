// Factories and test queries exported by libbrinvex.so.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "Brinvex.h"
#include "SiftDetector.h"
#include "SiftMatcher.h"
#include "StandinSwitches.h"

namespace brinvex {
namespace {

std::mutex g_note_mutex;
std::string g_last_options;
std::atomic<int> g_language{0};
std::atomic<int> g_detectors{0};
std::atomic<int> g_matchers{0};
std::atomic<int> g_detector_threads{0};
std::atomic<int> g_matcher_threads{0};

}  // namespace

bool SwitchOn(const char* name) { return SwitchValue(name, 0) != 0; }

int SwitchValue(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end && *end == '\0') ? static_cast<int>(n) : fallback;
}

void NoteOptions(int count, char** words) {
  std::string joined;
  for (int i = 0; i < count && words; ++i) {
    if (i) joined += ' ';
    if (words[i]) joined += words[i];
  }
  std::lock_guard<std::mutex> lock(g_note_mutex);
  g_last_options = joined;
}

void NoteLanguage(int language) { g_language = language; }
int CountDetector(int delta) { return g_detectors += delta; }
void CountMatcher(int delta) { g_matchers += delta; }
void NoteThreads(bool detector, int threads) { (detector ? g_detector_threads : g_matcher_threads) = threads; }

}  // namespace brinvex

extern "C" {

__attribute__((visibility("default"))) Brinvex* CreateNewBrinvex(int) {
  if (brinvex::SwitchOn("KORV_BRINVEX_FAIL_CREATE")) return nullptr;
  return new (std::nothrow) brinvex::SiftDetector();
}

__attribute__((visibility("default"))) BrinvexMatch* CreateNewBrinvexMatch(int max_features) {
  if (brinvex::SwitchOn("KORV_BRINVEX_FAIL_CREATE_MATCH")) return nullptr;
  return new (std::nothrow) brinvex::SiftMatcher(max_features);
}

// There is no detection server to reach.
__attribute__((visibility("default"))) RemoteBrinvex* CreateRemoteBrinvex(int, const char*) {
  return nullptr;
}

// Test queries: the option words last given to any detector, joined by
// blanks (returns the full length; copies at most size - 1 characters), and
// the number of live detectors ("detectors"), live matchers ("matchers"),
// the last matcher language selected ("language") or the threads the latest
// detector or matcher chose ("detector threads", "matcher threads"); -1 for
// other names.
__attribute__((visibility("default"))) int BrinvexStandinLastOptions(char* out, int size) {
  std::lock_guard<std::mutex> lock(brinvex::g_note_mutex);
  int length = static_cast<int>(brinvex::g_last_options.size());
  if (out && size > 0) {
    int n = std::min(length, size - 1);
    std::memcpy(out, brinvex::g_last_options.data(), n);
    out[n] = '\0';
  }
  return length;
}

__attribute__((visibility("default"))) int BrinvexStandinState(const char* what) {
  if (!what) return -1;
  if (!std::strcmp(what, "detectors")) return brinvex::g_detectors;
  if (!std::strcmp(what, "matchers")) return brinvex::g_matchers;
  if (!std::strcmp(what, "language")) return brinvex::g_language;
  if (!std::strcmp(what, "detector threads")) return brinvex::g_detector_threads;
  if (!std::strcmp(what, "matcher threads")) return brinvex::g_matcher_threads;
  return -1;
}

}  // extern "C"
