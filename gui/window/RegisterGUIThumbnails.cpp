// The main window's image view: the thumbnail painters, the pointer over
// the thumbnails and their clicks, and the layouts handed in by tasks.
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/BasicImage.h"
#include "gui/logic/WindowEvents.h"
#include "gui/window/RegisterGUI.h"

// Registers one painter per view mode in painters_, which CreatePaintWnd hands to the paint loop.
// Mode 1 draws the thumbnail grid, 13 and 14 draw their image views with screen text, and 15 draws
// the screen text alone.
void RegisterWin::InstallImageViewPainters() {
  painters_.Set(1, [this](DrawSink& sink, const PaintRequest&) {
    if (register_view.FollowWorkspace(workspace)) {
      int width = 0, height = 0;
      // The grid's size for mode 1 becomes the view's content size, and zoom 0 is the value that
      // the fitting paths in PaintViewUpdate also set.
      register_view.GetViewSize(1, width, height);
      glSetViewSize(width, height);
      glSetZoom(0);
      // This frame was set up with the old view; the next one is fitted.
      glSignalRePaint();
    }
    GlPhotoDraw photos;
    register_view.PaintThumbnails(sink, photos);
  });
  painters_.Set(13, [this](DrawSink& sink, const PaintRequest& request) {
    GlPhotoDraw photos;
    register_view.PaintView2D(sink, photos, request.show_features);
    // The overlay text is placed using the current view's content size.
    const GlTransform& view = CurrentView();
    register_view.glPaintScreenText(view.content_width, view.content_height);
  });
  painters_.Set(14, [this](DrawSink& sink, const PaintRequest& request) {
    GlPhotoDraw photos;
    register_view.PaintViewA(sink, photos, request.show_features);
    const GlTransform& view = CurrentView();
    register_view.glPaintScreenText(view.content_width, view.content_height);
  });
  painters_.Set(15, [this](DrawSink&, const PaintRequest&) {
    const GlTransform& view = CurrentView();
    register_view.glPaintScreenText(view.content_width, view.content_height);
  });
}

void RegisterWin::SetThumLayout(const std::vector<BasicImage*>& photos, const Points<int>& grid,
                                const std::vector<int>& separators, int mode) {
  // Forwarded unchanged; register_view owns the layout.
  register_view.SetThumLayout(photos, grid, separators, mode);
}

void RegisterWin::ResetImageList() { register_view.ResetImageList(); }

// The view is resized only when the thumbnail mode is showing, but a repaint is always asked for.
void RegisterWin::StepThumbnailSpacing() {
  register_view.StepSpacing();
  int width = 0, height = 0;
  register_view.GetViewSize(1, width, height);
  if (dispatch_state.view_mode == 1) glSetViewSize(width, height);
  glSignalRePaint();
}

void RegisterWin::HighlightThumbnails() {
  std::vector<int> cameras;
  int current = -1, partner = -1;
  {
    NViewMatcher::DataLock lock(&workspace);
    current = workspace.current_image;
    // The partner is the other member of the current pair. With pair (3,7), current 7 gives 3, and
    // current 5 gives 3 as well, since 5 is not the first member.
    partner = workspace.current_pair_first == current ? workspace.current_pair_second
                                                       : workspace.current_pair_first;
    cameras = workspace.GetCurrentModel()->camera_list;
  }
  register_view.SetHighlights(current, partner);
  register_view.SetSelectionEX(cameras);
  glSignalRePaint();
}

void RegisterWin::OnThumbnailHover(int x, int y, int mode) {
  double u = 0, v = 0;
  ContentPoint(x, y, &u, &v);
  std::string status;
  // UpdateHover returning false means nothing changed, so no status is set and no repaint is asked
  // for.
  if (!register_view.UpdateHover(u, v, &status)) return;
  if (!status.empty()) {
    if (mode == 13) {
      int slot = -1;
      register_view.HitPhoto(u, v, &slot);
      char text[32];
      // The slot is shown 1-based: slot 0 gives "#1 match", and a miss that leaves slot -1 gives
      // "#0 match".
      snprintf(text, sizeof(text), "#%d match", slot + 1);
      register_view.SetScreenText(text, 2, 0.01f, 1);
    } else {
      SetStatusbarMSG(status.c_str(), 1);
    }
  }
  int idle = 0;
  repaint_state.compare_exchange_strong(idle, 1);
  glSignalRePaint();
}

void RegisterWin::OnThumbnailRightClick(int x, int y, int double_click, unsigned state) {
  double u = 0, v = 0;
  ContentPoint(x, y, &u, &v);
  int slot = -1;
  const bool hit = register_view.HitPhoto(u, v, &slot) != nullptr;
  // A miss or an out-of-range slot: a double click returns to the previous view, and a single
  // click clears the highlights.
  if (!hit || slot < 0 || slot >= workspace.image_count()) {
    if (double_click) {
      PaintViewSetPrevious();
    } else {
      register_view.SetHighlights(-1, -1);
      glSignalRePaint();
    }
    return;
  }
  int first_mark = -1, unused = -1;
  // Read before SetHighlights changes it, so the code can tell a second click on the photo already
  // marked.
  register_view.GetHighlights(first_mark, unused);
  const bool ctrl = (state & kStateControl) != 0;
  int partner = -1;
  std::vector<int> cameras, links;
  {
    NViewMatcher::DataLock lock(&workspace);
    workspace.SetCurrentImage(slot);
    if (BasicImage* photo = workspace.image_list[slot]) photo->load_visual = 1;
    // Ctrl changes the current pair, so the partner is computed after this line.
    if (ctrl) workspace.SeekBestMatcher();
    partner = workspace.current_pair_first == slot ? workspace.current_pair_second : workspace.current_pair_first;
    cameras = workspace.GetCurrentModel()->camera_list;
    if (ctrl && !double_click) workspace.GetCurrentImageLinks(links);
  }
  register_view.SetHighlights(slot, partner);
  if (double_click) {
    // A double click opens pair mode 2 when Ctrl or Shift is held, and mode 4 otherwise.
    PaintViewSwitch(ctrl || (state & kStateShift) ? 2 : 4, 0);
    return;
  }
  if (ctrl) {
    // The photos linked to it marked; the same click again unmarks them.
    register_view.SetSelectionEX(links);
  } else if (first_mark == slot) {
    register_view.SetSelectionEX(cameras);
  } else {
    register_view.SetSelectionEX({});
  }
  workspace.SignalPaintScene();
  glSignalRePaint();
}

void RegisterWin::OnThumbnailClickNV(const char* path, int kind) {
  // A null path or kind 0 is ignored. Kind 1 loads the path into view 14. Any other kind adds the
  // photo if the workspace lacks it, with a feature path derived from the current photo; nothing
  // is added when there is no current photo or FillSiftPath fails.
  if (path == nullptr || kind == 0) return;
  if (kind == 1) {
    dispatch_state.view_mode = 14;
    register_view.LoadImageA(path, 0);
  } else if (workspace.FindImageByPath(path) < 0) {
    char feature_path[BasicImage::kPathMax];
    BasicImage* current = workspace.current_image >= 0 && workspace.current_image < workspace.image_count()
                              ? workspace.image_list[workspace.current_image]
                              : nullptr;
    if (current && current->FillSiftPath(path, feature_path)) workspace.AddNewImage(path, feature_path, 0);
  }
  PaintViewUpdate(0);
}
