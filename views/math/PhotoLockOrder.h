#ifndef KORV_VIEWS_MATH_PHOTOLOCKORDER_H_
#define KORV_VIEWS_MATH_PHOTOLOCKORDER_H_

#include <cassert>
#include <mutex>

// Photo textures lock the GL context first and the photo's named mutex
// second. A thread holding a photo mutex may re-enter a context lock it
// already holds (the locks are recursive), but must never take a context
// lock it does not hold yet: a paint thread holding that context and
// waiting for the photo would deadlock with it. Each thread counts the
// context locks it holds; the context lock asks before it locks.
namespace photo_lock_order {

void ContextLocked(const void* context);
void ContextUnlocked(const void* context);
// 1 when the calling thread may lock the context now: it holds it already,
// or it holds no photo mutex. Otherwise 0, with one "ERROR: " line per
// thread in the log.
int ContextLockAllowed(const void* context);

}  // namespace photo_lock_order

// The recursive lock of a GL context, counting its holders per thread and
// checking the order on every lock: debug builds stop on a violation,
// release builds log it once per thread. It is a std::recursive_mutex, so
// code that locks it through that type still compiles; such locks are not
// counted, and the check then errs towards silence.
class ContextMutex : public std::recursive_mutex {
 public:
  void lock() {
    const int allowed = photo_lock_order::ContextLockAllowed(this);
    assert(allowed && "GL context lock taken while holding a photo's mutex");
    (void)allowed;
    std::recursive_mutex::lock();
    photo_lock_order::ContextLocked(this);
  }
  bool try_lock() {
    if (!std::recursive_mutex::try_lock()) return false;
    photo_lock_order::ContextLocked(this);
    return true;
  }
  void unlock() {
    photo_lock_order::ContextUnlocked(this);
    std::recursive_mutex::unlock();
  }
};

#endif  // KORV_VIEWS_MATH_PHOTOLOCKORDER_H_
