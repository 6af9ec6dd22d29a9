// Collects what the pools print, from any thread, through the log view hook.
#ifndef KORV_MATCHING_TESTS_POOLLOG_H_
#define KORV_MATCHING_TESTS_POOLLOG_H_

#include <functional>
#include <mutex>
#include <string>

#include "foundation/GlobalTasks.h"

namespace pool_test {

class PoolLog : public LogViewHook {
 public:
  // Registers this object as the process-wide log view. The destructor stores null
  // unconditionally, so two PoolLogs alive at once leave no hook once either is destroyed.
  PoolLog() { GlobalTasks::__LogView.store(this); }
  ~PoolLog() override { GlobalTasks::__LogView.store(nullptr); }

  void Append(const char* text) override {
    // The watcher is copied under the lock and called after it is released. A watcher can
    // therefore call Text or Watch without deadlocking on the non-recursive mutex.
    std::function<void(const std::string&)> watch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ += text;
      watch = watch_;
    }
    if (watch) watch(text);
  }
  // The remaining hook calls do nothing, so the text only grows until Reset.
  int TrimFront(int) override { return 0; }
  void Clear() override {}
  void Destroy() override {}

  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }
  // Called with every printed text, on the printing thread.
  void Watch(std::function<void(const std::string&)> watch) {
    std::lock_guard<std::mutex> lock(mutex_);
    watch_ = std::move(watch);
  }
  int Count(const std::string& needle) {
    const std::string all = Text();
    int n = 0;
    // Each search restarts one past the previous hit, so overlapping hits count: "aa" in "aaa"
    // counts 2.
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  std::function<void(const std::string&)> watch_;
};

}  // namespace pool_test

#endif  // KORV_MATCHING_TESTS_POOLLOG_H_
