/*
 * Checks the per-thread lock-order rule: while a photo mutex from CreateNamedMutex is held, a
 * thread may re-enter a context lock it already holds but may not newly take another. The first
 * test drives the bookkeeping by hand with ContextLocked and ContextUnlocked around
 * ContextLockAllowed. The second goes through ContextMutex, which does that bookkeeping in its own
 * lock and unlock.
 */
#include "views/math/PhotoLockOrder.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/ProcessServices.h"

TEST(PhotoLockOrder, AContextMayBeReenteredButNotNewlyTakenUnderAPhotoMutex) {
  int a = 0, b = 0;
  EXPECT_EQ(photo_lock_order::ContextLockAllowed(&a), 1);
  photo_lock_order::ContextLocked(&a);
  pthread_mutex_t* photo = CreateNamedMutex("lock-order photo");
  EXPECT_EQ(photo_lock_order::ContextLockAllowed(&a), 1) << "held already: recursive";
  // A refusal prints an "ERROR: " line, so stdout is captured to count the reports from the two
  // refused calls.
  testing::internal::CaptureStdout();
  EXPECT_EQ(photo_lock_order::ContextLockAllowed(&b), 0) << "photo mutex, then a new context lock";
  EXPECT_EQ(photo_lock_order::ContextLockAllowed(&b), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  // find and rfind agree only when the text occurs at most once.
  EXPECT_EQ(log.find("ERROR: "), log.rfind("ERROR: ")) << "reported once: " << log;
  int other = -1;
  // A fresh thread holds no photo mutex, so its check passes.
  std::thread([&] { other = photo_lock_order::ContextLockAllowed(&b); }).join();
  EXPECT_EQ(other, 1) << "counted per thread";
  ReleaseNamedMutex(photo);
  EXPECT_EQ(photo_lock_order::ContextLockAllowed(&b), 1);
  photo_lock_order::ContextUnlocked(&a);
  photo = CreateNamedMutex("lock-order photo");
  EXPECT_EQ(photo_lock_order::ContextLockAllowed(&a), 0) << "released: no longer held";
  ReleaseNamedMutex(photo);
}

TEST(PhotoLockOrder, TheContextMutexCountsItsHoldersAndIsRecursive) {
  ContextMutex context;
  context.lock();
  pthread_mutex_t* photo = CreateNamedMutex("lock-order photo");
  context.lock();  // re-entered under the photo mutex: allowed, no deadlock
  bool other_got_it = true;
  // Another thread's try_lock fails while this thread still holds the context twice.
  std::thread([&] { other_got_it = context.try_lock(); }).join();
  EXPECT_FALSE(other_got_it);
  context.unlock();
  ReleaseNamedMutex(photo);
  context.unlock();
  std::thread([&] {
    other_got_it = context.try_lock();
    if (other_got_it) context.unlock();
  }).join();
  EXPECT_TRUE(other_got_it);
  photo = CreateNamedMutex("lock-order photo");
  testing::internal::CaptureStdout();
  // After the last unlock the context no longer counts as held, so taking it under a photo mutex
  // is refused; the error output is then discarded.
  EXPECT_EQ(photo_lock_order::ContextLockAllowed(&context), 0) << "released: taking it again would be out of order";
  testing::internal::GetCapturedStdout();
  ReleaseNamedMutex(photo);
}
