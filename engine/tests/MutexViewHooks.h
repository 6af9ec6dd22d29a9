// The workspace data lock as the view's context gives it: a real recursive
// mutex, for tests that run a painter and a writer on two threads.
#ifndef KORV_ENGINE_TESTS_MUTEXVIEWHOOKS_H_
#define KORV_ENGINE_TESTS_MUTEXVIEWHOOKS_H_

#include <mutex>

#include "engine/NViewMatcher.h"

class MutexHooks : public NViewMatcherViewHooks {
 public:
  void LockContext(GLContext*) override { mutex.lock(); }
  void UnlockContext(GLContext*) override { mutex.unlock(); }
  void SignalPaint(GLContext*) override {}
  void ReleaseFullPaintTexList(BasicImage&) override {}
  void ReleaseThumbnailTexture(BasicImage&) override {}
  int AssertThumbnail(BasicImage&, int) override { return 1; }
  std::recursive_mutex mutex;
};

#endif  // KORV_ENGINE_TESTS_MUTEXVIEWHOOKS_H_
