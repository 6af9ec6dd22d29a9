/*
 * Registers the drawing for view modes 0 and 2 to 6 in a painter registry. OnWorkspace wraps each
 * mode's lambda as a ViewPainter that skips requests without a workspace, binds a GL paint frame
 * on the workspace's context to the loop's sink, and keeps that frame's scope open while the mode
 * draws.
 */
#include "gui/window/ViewPainters.h"

#include "engine/NViewMatcher.h"
#include "views/GlPaintFrame.h"
#include "views/PhotoTextures.h"

namespace {

template <class Paint>
ViewPainter OnWorkspace(Paint paint) {
  return [paint](DrawSink& sink, const PaintRequest& request) {
    NViewMatcher* workspace = request.workspace;
    if (!workspace) return;
    GlPaintFrame gl(workspace->gl_context);
    gl.frame.sink = &sink;
    // The scope stays open for the whole paint call below.
    PaintFrame::Scope scope(gl.frame);
    paint(*workspace, request);
  };
}

}  // namespace

void InstallModelPainters(PainterRegistry& painters) {
  // The photo (undistorted while Tab is held), then the control points.
  painters.Set(0, OnWorkspace([](NViewMatcher& ws, const PaintRequest& r) {
                 photo_gl::glPaintPhotoView(ws, r.show_features, r.tab_held);
                 // A pick that succeeds in the current pick mode sets point_picked to 1; a failed
                 // pick leaves the flag unchanged.
                 if (ws.glSelectPoint2D(ws.visual_param.point_pick_mode)) ws.visual_param.point_picked = 1;
               }));
  painters.Set(2, OnWorkspace([](NViewMatcher& ws, const PaintRequest&) {
                 // Putative matches and the 2D matches are never drawn together.
                 if (ws.visual_param.show_putative_matches)
                   ws.glPaintPutativeMatch();
                 else
                   ws.glPaintMatch2D();
               }));
  painters.Set(3, OnWorkspace([](NViewMatcher& ws, const PaintRequest&) { ws.glPaintMatch3D(); }));
  painters.Set(4, OnWorkspace([](NViewMatcher& ws, const PaintRequest&) { ws.glPaintPoint3DNV(); }));
  painters.Set(5, OnWorkspace([](NViewMatcher& ws, const PaintRequest& r) { ws.glPaintDensePoint3D(r.show_features); }));
  painters.Set(6, OnWorkspace([](NViewMatcher& ws, const PaintRequest& r) {
                 ws.glPaintSceneINFO(r.show_features, r.tab_held);
               }));
}
