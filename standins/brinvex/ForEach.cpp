#include "ForEach.h"

#include <condition_variable>
#include <deque>

namespace brinvex {
namespace {

struct Batch {
  const std::function<void()>* work = nullptr;
  int unstarted = 0;  // helpers asked for and not yet begun
  int running = 0;
};

class Workers {
 public:
  // Never destroyed: its threads wait for work until the process ends (the
  // library stays mapped after it is closed).
  static Workers& Shared() {
    static Workers* workers = new Workers;
    return *workers;
  }

  void Run(int threads, const std::function<void()>& work) {
    Batch batch;
    batch.work = &work;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.unstarted = Grow(threads - 1);
      if (batch.unstarted > 0) queue_.push_back(&batch);
    }
    if (batch.unstarted > 0) wake_.notify_all();
    work();
    std::unique_lock<std::mutex> lock(mutex_);
    if (batch.unstarted > 0) {
      batch.unstarted = 0;
      queue_.erase(std::find(queue_.begin(), queue_.end(), &batch));
    }
    done_.wait(lock, [&] { return batch.running == 0; });
  }

 private:
  // Starts threads up to `wanted`; returns how many there are for it.
  int Grow(int wanted) {
    while (static_cast<int>(threads_) < wanted) {
      try {
        std::thread(&Workers::Serve, this).detach();
      } catch (const std::system_error&) {
        break;
      }
      ++threads_;
    }
    return std::min(wanted, static_cast<int>(threads_));
  }

  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Batch* batch = queue_.front();
      if (--batch->unstarted == 0) queue_.pop_front();
      ++batch->running;
      lock.unlock();
      (*batch->work)();
      lock.lock();
      if (--batch->running == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Batch*> queue_;
  size_t threads_ = 0;
};

}  // namespace

void OnKeptThreads(int threads, const std::function<void()>& work) {
  if (threads <= 1) {
    work();
    return;
  }
  Workers::Shared().Run(threads, work);
}

}  // namespace brinvex
