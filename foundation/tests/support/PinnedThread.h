// Runs test work on a thread whose CPU affinity is narrowed, leaving the
// rest of the process on every CPU it had.
#ifndef KORV_FOUNDATION_TESTS_SUPPORT_PINNEDTHREAD_H_
#define KORV_FOUNDATION_TESTS_SUPPORT_PINNEDTHREAD_H_

#include <sched.h>

#include <thread>
#include <vector>

namespace korv_test {

// The CPUs the process may run on, lowest first; empty when unknown.
inline std::vector<int> AllowedCpus() {
  std::vector<int> allowed;
  cpu_set_t ours;
  if (sched_getaffinity(0, sizeof ours, &ours) != 0) return allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &ours)) allowed.push_back(cpu);
  return allowed;
}

// Runs `work` on a new thread narrowed to the first `count` of `allowed`
// and joins it. Returns 0 when the narrowing took, else what
// sched_setaffinity returned (and `work` did not run).
template <typename Work>
int RunOnFirstCpus(const std::vector<int>& allowed, int count, Work work) {
  int narrowed = -1;
  std::thread pinned([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < count && i < static_cast<int>(allowed.size()); ++i) CPU_SET(allowed[i], &set);
    narrowed = sched_setaffinity(0, sizeof set, &set);
    if (narrowed == 0) work();
  });
  pinned.join();
  return narrowed;
}

}  // namespace korv_test

#endif  // KORV_FOUNDATION_TESTS_SUPPORT_PINNEDTHREAD_H_
