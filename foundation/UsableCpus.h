// How many CPUs this process may run on, which is what a thread pool should
// size itself by: the machine's processor count overstates it under taskset,
// the cpuset of a container or CI runner, and a cgroup CPU quota, and threads
// beyond it only take turns. Header-only so that the program and the
// stand-in libraries it loads share this one implementation.
#ifndef KORV_FOUNDATION_USABLECPUS_H_
#define KORV_FOUNDATION_USABLECPUS_H_

#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace usable_cpus {

// The first line of a small file without its line end; false when it cannot
// be read.
inline bool ReadFirstLine(const std::string& path, std::string& line) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return false;
  char text[256];
  const bool read = std::fgets(text, sizeof text, file) != nullptr;
  std::fclose(file);
  if (!read) return false;
  line.assign(text, std::strcspn(text, "\n"));
  return true;
}

// The process's group in the unified (v2) hierarchy: the path of the line
// "0::/path" of /proc/self/cgroup. False on a v1-only system.
inline bool UnifiedGroup(const std::string& root, std::string& group) {
  FILE* file = std::fopen((root + "/proc/self/cgroup").c_str(), "re");
  if (!file) return false;
  char text[4096];
  bool found = false;
  while (!found && std::fgets(text, sizeof text, file)) {
    if (std::strncmp(text, "0::/", 4) != 0) continue;
    group.assign(text + 3, std::strcspn(text + 3, "\n"));
    found = true;
  }
  std::fclose(file);
  return found;
}

// CPUs a cpu.max line ("quota period", or "max period" for no limit) allows,
// rounded up; 0 for no limit and for a line that does not parse.
inline int QuotaCpus(const std::string& line) {
  const char* text = line.c_str();
  char* end = nullptr;
  errno = 0;
  const long long quota = std::strtoll(text, &end, 10);
  if (end == text || errno != 0 || quota <= 0 || *end != ' ') return 0;
  text = end;
  const long long period = std::strtoll(text, &end, 10);
  if (end == text || errno != 0 || period <= 0 || *end != '\0') return 0;
  const long long cpus = quota / period + (quota % period != 0);
  return cpus > INT_MAX ? INT_MAX : static_cast<int>(cpus);
}

}  // namespace usable_cpus

// CPUs in the calling thread's affinity mask (a thread inherits its
// creator's, so this is the process's unless a thread narrowed its own); the
// online processors when the mask cannot be read.
inline int AffinityCpuCount() {
  for (int size = CPU_SETSIZE; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    const int read = sched_getaffinity(0, bytes, set);
    const int error = errno;
    const int count = read == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (read == 0) return count > 0 ? count : 1;
    // EINVAL: the kernel's mask is larger than ours.
    if (error != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

// The tightest CPU quota (cpu.max) on the process's cgroup v2 and on each of
// its ancestors, since a limit set on a parent holds for all below it: the
// quota over the period, rounded up. 0 when none is set. `root` is put in
// front of /proc and /sys (empty for the system's own).
inline int CgroupCpuQuota(const std::string& root = std::string()) {
  std::string group;
  if (!usable_cpus::UnifiedGroup(root, group)) return 0;
  int tightest = 0;
  for (;;) {
    std::string line;
    const std::string folder = root + "/sys/fs/cgroup" + (group == "/" ? std::string() : group);
    if (usable_cpus::ReadFirstLine(folder + "/cpu.max", line)) {
      const int cpus = usable_cpus::QuotaCpus(line);
      if (cpus > 0 && (tightest == 0 || cpus < tightest)) tightest = cpus;
    }
    const size_t slash = group.rfind('/');
    if (group == "/" || slash == std::string::npos) break;
    group.erase(slash == 0 ? 1 : slash);
  }
  return tightest;
}

// The number of threads a pool should run: the affinity count, capped by
// the cgroup quota where one is set; at least 1.
inline int UsableCpuCount(const std::string& root = std::string()) {
  int cpus = AffinityCpuCount();
  const int quota = CgroupCpuQuota(root);
  if (quota > 0 && quota < cpus) cpus = quota;
  return cpus > 0 ? cpus : 1;
}

#endif  // KORV_FOUNDATION_USABLECPUS_H_
