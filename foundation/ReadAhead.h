// One piece of work on a thread of its own while the caller goes on: the
// next photo is read while this one is detected. When no thread can be had
// the work is not done, and the caller does it the usual way when it comes
// to it.
#ifndef KORV_FOUNDATION_READAHEAD_H
#define KORV_FOUNDATION_READAHEAD_H

#include <system_error>
#include <thread>
#include <utility>

class ReadAhead {
 public:
  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() { Wait(); }

  // Waits for the work started before, then starts this one.
  template <typename Work>
  void Start(Work work) {
    Wait();
    try {
      thread_ = std::thread(std::move(work));
    } catch (const std::system_error&) {
    }
  }
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

#endif  // KORV_FOUNDATION_READAHEAD_H
