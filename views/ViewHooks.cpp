/*
 * Connects the core's hook interfaces to GL. The workspace and photo hooks lock a GLContext's
 * mutex, request repaints, make contexts current and free a photo's textures through photo_gl.
 * GlBrinvexContext wraps a private GLContext for the detector. InstallViewHooks points the static
 * hook pointers of NViewMatcher and BasicImage at one function-local GlViewHooks and sets the
 * factory DynamicBrinvex uses to create contexts; calling it again sets the same pointers.
 */
#include "views/ViewHooks.h"

#include <GL/gl.h>

#include <cassert>

#include "views/PhotoTextures.h"
#include "views/math/LockOrder.h"

void GlViewHooks::LockContext(GLContext* context) {
  // The lock-order assert runs before the mutex is taken, so in builds with asserts enabled a lock
  // taken in a forbidden order fails here instead of blocking.
  assert(lock_order::ContextLockAllowed() && "data lock taken while holding a view lock");
  context->mutex.lock();
}

void GlViewHooks::UnlockContext(GLContext* context) { context->mutex.unlock(); }

void GlViewHooks::SignalPaint(GLContext* context) { context->glPaintUpdate(); }

void GlViewHooks::ReleaseFullPaintTexList(BasicImage& photo) { photo_gl::ReleaseFullPaintTexList(photo); }

void GlViewHooks::ReleaseThumbnailTexture(BasicImage& photo) { photo_gl::ReleaseThumbnailTexture(photo); }

int GlViewHooks::AssertThumbnail(BasicImage& photo, int force) { return photo_gl::AssertThumbnail(photo, force); }

void GlViewHooks::CreateThumbnail(BasicImage& photo) { photo_gl::CreateThumbnail(photo); }

int GlViewHooks::EnterContext(GLContext* context) {
  // Returns 0 without switching when this context is already current on the calling thread, and 1
  // after activating it.
  if (context->gl_context && glXGetCurrentContext() == context->gl_context) return 0;
  context->ActivateContext();
  return 1;
}

void GlViewHooks::LeaveContext(GLContext* context) { context->DeactiveContext(); }

// Goes through the virtual release methods above, so both the full-paint texture list and the
// thumbnail texture are freed.
void GlViewHooks::DeleteGLObjects(BasicImage& photo) {
  ReleaseFullPaintTexList(photo);
  ReleaseThumbnailTexture(photo);
}

int GlBrinvexContext::IsCurrent() {
  return context_.gl_context != nullptr && glXGetCurrentContext() == context_.gl_context;
}

void GlBrinvexContext::Lock() {
  assert(lock_order::ContextLockAllowed());
  context_.mutex.lock();
}

void GlBrinvexContext::MakeCurrent() {
  if (context_.gl_context) glXMakeCurrent(context_.display, context_.window, context_.gl_context);
}

void GlBrinvexContext::DoneCurrent() {
  // Passing None and a null context detaches the current context from the calling thread.
  if (context_.gl_context) glXMakeCurrent(context_.display, None, nullptr);
}

namespace {

BrinvexContext* CreateBrinvexContext() { return new GlBrinvexContext(); }

}  // namespace

void InstallViewHooks() {
  static GlViewHooks hooks;
  NViewMatcher::__ViewHooks = &hooks;
  BasicImage::__ViewHooks = &hooks;
  DynamicBrinvex::__CreateContext = CreateBrinvexContext;
}
