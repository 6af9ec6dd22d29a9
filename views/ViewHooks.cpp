#include "views/ViewHooks.h"

#include <GL/gl.h>

#include <cassert>

#include "views/math/LockOrder.h"

void GlViewHooks::LockContext(GLContext* context) {
  assert(lock_order::ContextLockAllowed() && "data lock taken while holding a view lock");
  context->mutex.lock();
}

void GlViewHooks::UnlockContext(GLContext* context) { context->mutex.unlock(); }

void GlViewHooks::SignalPaint(GLContext* context) { context->glPaintUpdate(); }

void GlViewHooks::ReleaseFullPaintTexList(BasicImage& photo) {
  if (photo.texture) {
    const GLuint name = GLuint(photo.texture);
    glDeleteTextures(1, &name);
    photo.texture = 0;
  }
  if (photo.glyph_list) {
    glDeleteLists(GLuint(photo.glyph_list), 1);
    photo.glyph_list = 0;
  }
}

void GlViewHooks::ReleaseThumbnailTexture(BasicImage& photo) {
  if (photo.thumbnail_texture) {
    const GLuint name = GLuint(photo.thumbnail_texture);
    glDeleteTextures(1, &name);
    photo.thumbnail_texture = 0;
  }
}

// Thumbnails are made by the photo drawing, which is not part of the
// views yet: nothing is created here.
int GlViewHooks::AssertThumbnail(BasicImage& photo, int) { return photo.thumbnail_texture != 0; }

void GlViewHooks::CreateThumbnail(BasicImage&) {}

int GlViewHooks::EnterContext(GLContext* context) {
  if (context->gl_context && glXGetCurrentContext() == context->gl_context) return 0;
  context->ActivateContext();
  return 1;
}

void GlViewHooks::LeaveContext(GLContext* context) { context->DeactiveContext(); }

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
