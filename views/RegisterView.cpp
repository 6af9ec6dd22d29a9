/*
 * Keeps RegisterView's shown list as a ThumLayout plus two slot records, and paints it through a
 * sink. Every change of list goes through Install, which swaps in the new layout and kind under
 * the context lock and then deletes the photos the view owned from a previous path list. The list
 * setters read the spacing under the lock, build the layout, then call Install; the slot methods
 * replace records and set list_kind to 0. Every accessor takes ContextLock, and because it
 * re-enters, nested calls from Install, the painters or FollowWorkspace reuse the lock the caller
 * already holds.
 */
#include "views/RegisterView.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "views/GLContext.h"
#include "views/math/DrawSink.h"
#include "views/math/LockOrder.h"

namespace {

// The view's share of the GL context lock: the lock alone, without making
// the context current (none of the guarded work draws). Recursive, so the
// paint thread re-enters it inside its frame.
class ContextLock {
 public:
  explicit ContextLock(GLContext* context) : context_(context) {
    if (!context_) return;
    // Context before view locks: taking the context lock while a view lock is held fails the
    // assertion in debug builds.
    assert(lock_order::ContextLockAllowed() && "context lock taken while holding a view lock");
    context_->mutex.lock();
  }
  ~ContextLock() {
    if (context_) context_->mutex.unlock();
  }
  ContextLock(const ContextLock&) = delete;
  ContextLock& operator=(const ContextLock&) = delete;

 private:
  GLContext* context_;
};

}  // namespace

// Both slots hold a record from construction on; LoadSlot replaces them but never leaves them
// null.
RegisterView::RegisterView(GLContext* context)
    : gl_context(context), image_a(new BasicImage(context)), image_b(new BasicImage(context)) {}

RegisterView::~RegisterView() {
  // Owned list photos go first; image_b, which heads a path list, is deleted only here.
  ResetImageList();
  delete image_a;
  delete image_b;
}

void RegisterView::SetGLData(GLContext* context) {
  gl_context = context;
  image_a->gl_context = context;
  image_b->gl_context = context;
}

std::vector<BasicImage*> RegisterView::TakeOwnedPhotos() {
  std::vector<BasicImage*> owned;
  // The swap leaves owned_photos_ empty, so no photo can be handed out twice.
  owned.swap(owned_photos_);
  return owned;
}

void RegisterView::Install(ThumLayout&& fresh, int kind, bool clear_text) {
  ContextLock lock(gl_context);
  // Taken before Adopt, so installing any layout ends the ownership of the previous path list.
  const std::vector<BasicImage*> owned = TakeOwnedPhotos();
  thum_layout.Adopt(std::move(fresh));
  list_kind = kind;
  if (clear_text) screen_text.clear();
  // Out of the layout before they go, under the lock the painter holds.
  for (BasicImage* photo : owned) delete photo;
}

void RegisterView::ResetImageList() { Install(ThumLayout(), 0, false); }

int RegisterView::SetImageList(const std::vector<BasicImage*>& photos, int kind) {
  int spacing;
  {
    ContextLock lock(gl_context);
    // Same photos of the same kind: nothing is installed, so the selection and highlights remain.
    if (kind == list_kind && thum_layout.ShowsPhotos(photos)) return 0;
    // Only the spacing is read under the lock; the grid is built after the lock is released and
    // installed under it again.
    spacing = thum_layout.spacing;
  }
  Install(ThumLayout::MakeAutomaticGrid(photos, spacing), kind, true);
  return 1;
}

void RegisterView::SetImageList(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  ContextLock lock(gl_context);
  ResetImageList();
  std::vector<BasicImage*> photos;
  for (size_t k = 0; k < paths.size(); ++k) {
    // Three paths give image_b and two new records; only those two end up in owned_photos_.
    BasicImage* photo = k == 0 ? image_b : new BasicImage(gl_context);
    photo->LoadImagePathEX(paths[k].c_str(), 24);
    photo->index = int(k);
    photos.push_back(photo);
  }
  // Every loaded record is listed, known size or not: the view owns them.
  Install(ThumLayout::MakeComputedLayout(photos, Points<int>(), {}, 0, thum_layout.spacing), 3, true);
  // Assigned after Install, since Install would otherwise take these records and delete them.
  owned_photos_.assign(photos.begin() + 1, photos.end());
  // Highlight -1 marks no cell.
  thum_layout.hilight_a = thum_layout.hilight_b = -1;
}

void RegisterView::SetThumLayout(const std::vector<BasicImage*>& photos, const Points<int>& grid,
                                 const std::vector<int>& separators, int mode) {
  int spacing;
  {
    ContextLock lock(gl_context);
    spacing = thum_layout.spacing;
  }
  // Built off the lock: the paint thread may be in the middle of a frame.
  ThumLayout fresh = ThumLayout::MakeComputedLayout(photos, grid, separators, mode, spacing);
  Install(std::move(fresh), 2, true);
}

int RegisterView::ShowWorkspacePhotos(NViewMatcher& workspace) {
  std::vector<BasicImage*> shown;
  {
    ContextLock lock(gl_context);
    // A computed layout stays as long as every non-null photo is still in the workspace's list;
    // sorting allows a binary search per photo.
    if (list_kind == 2) {
      std::vector<BasicImage*> records(workspace.image_list);
      std::sort(records.begin(), records.end());
      bool all_live = true;
      for (BasicImage* photo : thum_layout.images) {
        if (photo && !std::binary_search(records.begin(), records.end(), photo)) all_live = false;
      }
      if (all_live) return 0;
    }
    // Read under the context lock, which also guards the workspace's data.
    workspace.GetNVImageList(shown);
  }
  // Called after the lock is released; SetImageList takes it again itself.
  return SetImageList(shown, 1);
}

int RegisterView::FollowWorkspace(NViewMatcher& workspace) {
  ContextLock lock(gl_context);
  // The flag is cleared even when ShowWorkspacePhotos keeps what is shown.
  if (!workspace.visual_param.image_list_changed) return 0;
  workspace.visual_param.image_list_changed = 0;
  return ShowWorkspacePhotos(workspace);
}

// ------------------------------------------------------------- painters

void RegisterView::PaintThumbnails(DrawSink& sink, PhotoDrawPort& photos) {
  ContextLock lock(gl_context);
  PaintThumbnailGrid(thum_layout, sink, photos);
}

void RegisterView::PaintView2D(DrawSink& sink, PhotoDrawPort& photos, int show_features) {
  ContextLock lock(gl_context);
  // Any list kind draws the grid; only kind 0 shows a slot.
  if (list_kind != 0) {
    PaintThumbnailGrid(thum_layout, sink, photos);
    return;
  }
  PaintViewA(sink, photos, show_features);
}

void RegisterView::PaintViewA(DrawSink& sink, PhotoDrawPort& photos, int show_features) {
  ContextLock lock(gl_context);
  if (!shown_image) return;
  photos.Image(*shown_image, sink);
  if (show_features) photos.Features(*shown_image, sink);
}

void RegisterView::glPaintScreenText(int, int) {
  ContextLock lock(gl_context);
  // Negative frames keep the text for good. With frames 2 the calls go 2 to 1, 1 to 0, and the
  // third call clears the text.
  if (screen_text.empty() || screen_text_frames < 0) return;
  if (screen_text_frames > 0) {
    --screen_text_frames;
  } else {
    screen_text.clear();
  }
}

void RegisterView::GetViewSize(int, int& width, int& height) {
  ContextLock lock(gl_context);
  if (list_kind != 0) {
    width = thum_layout.total_width;
    height = thum_layout.total_height;
  } else if (shown_image) {
    width = shown_image->PhotoINFO::width;
    height = shown_image->PhotoINFO::height;
  } else {
    width = height = 0;
  }
}

void RegisterView::ResetGL() {
  ContextLock lock(gl_context);
  image_a->ResetGL();
  image_b->ResetGL();
  for (BasicImage* photo : image_list()) {
    if (photo) photo->ResetGL();
  }
}

// ------------------------------------------------------------- photo slots

int RegisterView::LoadSlot(BasicImage*& slot, const char* path) {
  // When CompareFilePath reports the same path, the record and its textures are kept and 1 is
  // returned without loading.
  if (path && slot->CompareFilePath(path)) return 1;
  // A fresh record: the old one's textures belong to the old pixels.
  BasicImage* fresh = new BasicImage(gl_context);
  // Repointed before the delete, so shown_image never refers to the freed record.
  if (shown_image == slot) shown_image = fresh;
  delete slot;
  slot = fresh;
  // A null path leaves an empty fresh record and returns 0.
  return path ? slot->LoadImageEZ(path, 24) : 0;
}

int RegisterView::LoadImageA(const char* path, int) {
  GLContext::Helper current(gl_context);
  const int loaded = LoadSlot(image_a, path);
  if (path) UpdateImageA();
  return loaded;
}

int RegisterView::LoadImageB(const char* path, int) {
  GLContext::Helper current(gl_context);
  const int loaded = LoadSlot(image_b, path);
  if (path) UpdateImageB();
  return loaded;
}

void RegisterView::LoadImageA(BasicImage& photo, int count, int* feature_indices) {
  // Empty titles and titles starting with '?' leave slot A unchanged.
  if (photo.title[0] == 0 || photo.title[0] == '?') return;
  GLContext::Helper current(gl_context);
  if (!image_a->CheckSamePhoto(photo)) {
    char path[BasicImage::kPathMax];
    // The slot first gets an empty record, so a failed path lookup leaves A empty rather than
    // showing the previous photo.
    LoadSlot(image_a, nullptr);
    if (photo.GetFullPhotoPath(path)) {
      ++GlobalTasks::__bSilent;
      image_a->LoadImagePathEX(path, 24);
      --GlobalTasks::__bSilent;
    }
  }
  // The feature clip is set only for a positive count.
  if (count > 0) image_a->SetFeatureClip(photo, count, feature_indices, 1);
  UpdateImageA();
}

void RegisterView::ShowSlot(BasicImage* slot) {
  ContextLock lock(gl_context);
  // Photos the view loaded itself would be lost once the list is left.
  if (!owned_photos_.empty()) ResetImageList();
  shown_image = slot;
  image_empty = 0;
  list_kind = 0;
  screen_text.clear();
}

void RegisterView::UpdateImageA() { ShowSlot(image_a); }

void RegisterView::UpdateImageB() { ShowSlot(image_b); }

void RegisterView::SwitchAB() {
  ContextLock lock(gl_context);
  // Toggles only while a slot is shown; any shown record other than image_a becomes image_a.
  if (list_kind == 0 && image_empty == 0) shown_image = shown_image == image_a ? image_b : image_a;
  screen_text.clear();
}

void RegisterView::SwitchView3D() {
  ContextLock lock(gl_context);
  screen_text.clear();
}

void RegisterView::GetImageSizeA(int& width, int& height) {
  ContextLock lock(gl_context);
  width = image_a->PhotoINFO::width;
  height = image_a->PhotoINFO::height;
}

void RegisterView::SetScreenText(const char* text, int frames, float, int) {
  ContextLock lock(gl_context);
  screen_text = text ? text : "";
  screen_text_frames = frames;
}

// ------------------------------------------------------------- pointer and marks

int RegisterView::UpdateHover(double u, double v, std::string* status) {
  ContextLock lock(gl_context);
  if (!thum_layout.UpdateHover(u, v)) return 0;
  const int cell = thum_layout.hover;
  const BasicImage* photo =
      cell < 0 ? nullptr : thum_layout.CellPhoto(cell / thum_layout.columns(), cell % thum_layout.columns());
  if (photo && status) *status = HoverStatusText(*photo);
  return 1;
}

BasicImage* RegisterView::HitPhoto(double u, double v, int* slot) {
  ContextLock lock(gl_context);
  BasicImage* photo = thum_layout.HitPhoto(u, v);
  // The slot is the photo's own index, or -1 when no photo is hit.
  if (slot) *slot = photo ? photo->index : -1;
  return photo;
}

void RegisterView::SetHighlights(int a, int b) {
  ContextLock lock(gl_context);
  thum_layout.hilight_a = a;
  thum_layout.hilight_b = b;
}

void RegisterView::GetHighlights(int& a, int& b) {
  ContextLock lock(gl_context);
  a = thum_layout.hilight_a;
  b = thum_layout.hilight_b;
}

void RegisterView::SetSelectionEX(const std::vector<int>& photo_indices) {
  ContextLock lock(gl_context);
  thum_layout.SetSelectionEX(photo_indices);
}

void RegisterView::StepSpacing() {
  ContextLock lock(gl_context);
  const int spacing = thum_layout.spacing;
  // Cycles 0, 5, 32 and back to 0; any other spacing goes to 0.
  thum_layout.SetSpacing(spacing == 0 ? 5 : spacing == 5 ? 32 : 0);
}

ThumLayout RegisterView::LayoutCopy() {
  ContextLock lock(gl_context);
  // Copied under the lock, so the caller gets a whole layout that no later install can change.
  return thum_layout;
}

int RegisterView::ListKind() {
  ContextLock lock(gl_context);
  return list_kind;
}

std::string RegisterView::ScreenText() {
  ContextLock lock(gl_context);
  return screen_text;
}
