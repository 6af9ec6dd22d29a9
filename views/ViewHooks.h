#ifndef KORV_VIEWS_VIEWHOOKS_H_
#define KORV_VIEWS_VIEWHOOKS_H_

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "matching/BrinvexBinding.h"
#include "views/GLContext.h"

// The views' side of the core's hooks: the workspace data lock and repaint
// request, the photo record's make-current, and the detector's private
// contexts. Installed once at start-up; batch runs leave them unset.
class GlViewHooks : public NViewMatcherViewHooks, public BasicImageViewHooks {
 public:
  void LockContext(GLContext* context) override;
  void UnlockContext(GLContext* context) override;
  void SignalPaint(GLContext* context) override;
  void ReleaseFullPaintTexList(BasicImage& photo) override;
  void ReleaseThumbnailTexture(BasicImage& photo) override;
  int AssertThumbnail(BasicImage& photo, int force) override;

  int EnterContext(GLContext* context) override;
  void LeaveContext(GLContext* context) override;
  void CreateThumbnail(BasicImage& photo) override;
  void DeleteGLObjects(BasicImage& photo) override;
};

// A private context (own display connection and unmapped window) for the
// detector or the matcher library.
class GlBrinvexContext : public BrinvexContext {
 public:
  GlBrinvexContext() : context_(1) {}
  int IsUsable() override { return context_.window != 0; }
  int HasGLContext() override { return context_.gl_context != nullptr; }
  int IsCurrent() override;
  void Lock() override;
  void Unlock() override { context_.mutex.unlock(); }
  void MakeCurrent() override;
  void DoneCurrent() override;

 private:
  GLContext context_;
};

// Sets the workspace, photo and detector hooks. Idempotent.
void InstallViewHooks();

#endif  // KORV_VIEWS_VIEWHOOKS_H_
