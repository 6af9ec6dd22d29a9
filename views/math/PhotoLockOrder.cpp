/*
 * Records, per thread, the GL contexts that thread has locked, so that a context lock can be
 * refused while a photo mutex is held and the context is not yet held.
 */
#include "views/math/PhotoLockOrder.h"

#include <algorithm>
#include <vector>

#include "foundation/GlobalTasks.h"
#include "foundation/ProcessServices.h"

namespace photo_lock_order {

namespace {
// One entry per lock, so a recursively held context appears once per depth.
thread_local std::vector<const void*> held;
thread_local bool reported = false;
}  // namespace

void ContextLocked(const void* context) { held.push_back(context); }

void ContextUnlocked(const void* context) {
  // Searches from the back and removes the latest entry; unlocking a context that is not listed
  // changes nothing.
  auto it = std::find(held.rbegin(), held.rend(), context);
  if (it != held.rend()) held.erase(std::next(it).base());
}

int ContextLockAllowed(const void* context) {
  if (NamedMutexesHeld() == 0 || std::find(held.begin(), held.end(), context) != held.end()) return 1;
  if (!reported) {
    reported = true;
    GlobalTasks::GlobalPrintFormated("ERROR: a GL context lock was taken while holding a photo's mutex\r\n");
  }
  return 0;
}

}  // namespace photo_lock_order
