/*
 * One atomic counter holds the failed writes, so any thread may count them or read the total.
 */
#include "foundation/UnwrittenFiles.h"

#include <atomic>

namespace unwritten_files {

namespace {
std::atomic<int> cache_files{0};
}  // namespace

void CountCacheFile() { ++cache_files; }

int CacheFiles() { return cache_files.load(); }

}  // namespace unwritten_files
