// Work spread over a few threads for the length of one call.
#ifndef KORV_STANDINS_BRINVEX_FOREACH_H
#define KORV_STANDINS_BRINVEX_FOREACH_H

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace brinvex {

// Runs `work` on `threads` threads at most, the caller among them, and
// returns when every one has returned. The threads are started for the call.
template <class F>
void OnThreads(int threads, const F& work) {
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads; the caller works too
    }
  }
  work();
  for (std::thread& th : pool) th.join();
}

// The same on threads kept for the process: starting one costs here about
// what filtering a hundred thousand pixels does, and a run has dozens of
// short steps. Helpers that have not started when the caller is done are
// not waited for; `work` must not throw.
void OnKeptThreads(int threads, const std::function<void()>& work);

// Calls fn(i) for every i below `count` on up to `threads` threads, the
// caller among them; the first exception stops the rest and is rethrown.
template <class F>
void ForEach(int count, int threads, const F& fn) {
  std::atomic<int> next{0};
  std::exception_ptr error;
  std::mutex mutex;
  OnKeptThreads(std::min(threads, count), [&] {
    for (int i; (i = next++) < count;) {
      try {
        fn(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error) error = std::current_exception();
        next = count;
      }
    }
  });
  if (error) std::rethrow_exception(error);
}

}  // namespace brinvex

#endif  // KORV_STANDINS_BRINVEX_FOREACH_H
