/*
 * Keeps a per-thread count of held view locks; each enter has to be paired with a leave.
 */
#include "views/math/LockOrder.h"

namespace lock_order {

namespace {
thread_local int view_locks_held = 0;
}

void EnterViewLock() { ++view_locks_held; }
void LeaveViewLock() { --view_locks_held; }
int ContextLockAllowed() { return view_locks_held == 0; }

}  // namespace lock_order
