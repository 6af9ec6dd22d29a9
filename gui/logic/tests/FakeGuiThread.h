#ifndef KORV_GUI_LOGIC_TESTS_FAKEGUITHREAD_H_
#define KORV_GUI_LOGIC_TESTS_FAKEGUITHREAD_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "gui/logic/TaskRunner.h"

namespace korv_test {

// A GUI thread for tests: runs posted closures in order on its own thread
// until destroyed (what is still queued then runs first).
class FakeGuiThread : public GuiThreadPort {
 public:
  FakeGuiThread() : thread_([this] { Loop(); }) {}
  ~FakeGuiThread() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Post(std::function<void()> work) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(work));
    }
    wake_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace korv_test

#endif  // KORV_GUI_LOGIC_TESTS_FAKEGUITHREAD_H_
