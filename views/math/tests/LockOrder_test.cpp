/*
 * Checks that lock_order counts view locks per thread. ContextLockAllowed is 0 only while the
 * calling thread holds at least one view lock, nested or not.
 */
#include "views/math/LockOrder.h"

#include <gtest/gtest.h>

#include <thread>

TEST(LockOrder, ContextLockIsRefusedOnlyOnTheThreadHoldingAViewLock) {
  EXPECT_EQ(lock_order::ContextLockAllowed(), 1);
  lock_order::EnterViewLock();
  lock_order::EnterViewLock();
  EXPECT_EQ(lock_order::ContextLockAllowed(), 0);
  int other = -1;
  std::thread([&] { other = lock_order::ContextLockAllowed(); }).join();
  EXPECT_EQ(other, 1);
  lock_order::LeaveViewLock();
  EXPECT_EQ(lock_order::ContextLockAllowed(), 0) << "still one held";
  lock_order::LeaveViewLock();
  EXPECT_EQ(lock_order::ContextLockAllowed(), 1);
}
