#ifndef KORV_VIEWS_MATH_LOCKORDER_H_
#define KORV_VIEWS_MATH_LOCKORDER_H_

// The view window's lock order: the GL context lock first, then the view
// lock, never the other way round. Each thread counts the view locks it
// holds; taking the context lock while the count is nonzero is the
// inversion that can deadlock against the paint thread. Debug builds
// assert on it where the context lock is taken.
namespace lock_order {

void EnterViewLock();
void LeaveViewLock();
// 0 while the calling thread holds a view lock.
int ContextLockAllowed();

}  // namespace lock_order

#endif  // KORV_VIEWS_MATH_LOCKORDER_H_
