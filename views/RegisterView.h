#ifndef KORV_VIEWS_REGISTERVIEW_H_
#define KORV_VIEWS_REGISTERVIEW_H_

#include <string>
#include <vector>

#include "foundation/Points.h"
#include "views/math/ThumLayout.h"
#include "views/math/ThumbnailPainter.h"

class BasicImage;
class DrawSink;
class GLContext;
class NViewMatcher;

// The 2D views of a main window that belong to no model: the thumbnails of
// the workspace's photos (an automatic grid), a layout computed from the
// match graph, photos loaded from paths, and the two single-photo slots A
// and B.
//
// Threads: the paint thread draws while it holds the view's GL context
// lock for the frame; the task thread installs computed layouts, and the GUI
// thread moves the hover and sets highlights and the selection. Every
// operation here that reads or writes the listed photos, the layout or the
// screen text takes that lock itself (recursively when the caller holds
// it). New layouts are built before the lock is taken and swapped in under
// it, so a frame or a hit test never sees half a layout.
//
// Lists: 0 nothing (the slots are shown), 1 workspace photos in an automatic
// grid, 2 a computed layout, 3 photos the view loaded and owns (all but the
// first, which is image B).
class RegisterView {
 public:
  explicit RegisterView(GLContext* context);
  ~RegisterView();
  RegisterView(const RegisterView&) = delete;
  RegisterView& operator=(const RegisterView&) = delete;

  void SetGLData(GLContext* context);

  // The automatic grid of the photos that have a known size, unless the same
  // photos of the same kind are shown already (the selection then stays).
  // Returns 1 when the grid was laid out anew.
  int SetImageList(const std::vector<BasicImage*>& photos, int kind);
  // Loads every path into a grid of photos the view owns; the first goes
  // into image B. Nothing for an empty list.
  void SetImageList(const std::vector<std::string>& paths);
  // Shows a computed layout of the photos (cut to its used part); an empty
  // grid lays the photos out as an automatic grid.
  void SetThumLayout(const std::vector<BasicImage*>& photos, const Points<int>& grid,
                     const std::vector<int>& separators, int mode);
  // The thumbnails of the workspace's display list (an automatic grid),
  // unless a computed layout is shown whose photos are all still records of
  // the workspace. A layout that lost a photo is dropped: it would draw a
  // freed record. Returns 1 when the grid was laid out anew (the caller
  // then sizes and fits the view), 0 when it shows what it showed. Takes
  // the context lock, which is the workspace's data lock too.
  int ShowWorkspacePhotos(NViewMatcher& workspace);
  // Mode 1 before its frame: once the workspace's photo list changed (the
  // flag is cleared), ShowWorkspacePhotos.
  int FollowWorkspace(NViewMatcher& workspace);
  void ResetImageList();

  // ---- Painters (paint thread, inside a frame)
  // On the GL context current on the calling thread (RegisterViewGL.cpp).
  void glPaintThumbnails();
  void glPaintView2D(int show_features);
  void glPaintViewA(int show_features);
  // Through any sink, with the photos drawn by `photos`.
  void PaintThumbnails(DrawSink& sink, PhotoDrawPort& photos);
  void PaintView2D(DrawSink& sink, PhotoDrawPort& photos, int show_features);
  void PaintViewA(DrawSink& sink, PhotoDrawPort& photos, int show_features);
  // Counts the screen text's frames down; the text itself is not drawn.
  void glPaintScreenText(int view_width, int view_height);
  void glPaintView3D(const int&, const int&) {}
  void glPaintText3D(const char*) {}
  void GetCameraMatrixT(double[3][3]) {}

  // The content size: the layout's while a list is shown, else the shown
  // photo's, else 0 x 0.
  void GetViewSize(int mode, int& width, int& height);
  // Forgets the GL names of the slots and the listed photos.
  void ResetGL();

  // ---- Photo slots
  int LoadImageA(const char* path, int unused);
  int LoadImageB(const char* path, int unused);
  // Image A shows a workspace photo, with a view onto some of its features.
  void LoadImageA(BasicImage& photo, int count, int* feature_indices);
  void UpdateImageA();
  void UpdateImageB();
  void SwitchAB();
  void SwitchView3D();
  int GetRecognitionView() { return 13; }
  int IsViewingAB3D() { return 0; }
  void GetImageSizeA(int& width, int& height);
  void SetScreenText(const char* text, int frames, float, int);

  // ---- Pointer, highlights and selection (GUI thread)
  // The pointer is at content point (u, v): the hover cell follows it.
  // Returns 1 when the cell changed; then, when it shows a photo, `status`
  // gets its status line.
  int UpdateHover(double u, double v, std::string* status);
  // The photo of the cell at (u, v), null for none; its slot in `slot`.
  BasicImage* HitPhoto(double u, double v, int* slot);
  void SetHighlights(int a, int b);
  void GetHighlights(int& a, int& b);
  // ThumLayout::SetSelectionEX under the lock.
  void SetSelectionEX(const std::vector<int>& photo_indices);
  // The next cell gap of 0, 5 and 32.
  void StepSpacing();

  // A copy of what is shown, for tests and the hit test of other views.
  ThumLayout LayoutCopy();
  int ListKind();
  std::string ScreenText();

  // Fields as the view keeps them. Read the shared ones through the
  // accessors above unless the context lock is held.
  GLContext* gl_context;
  std::string screen_text;
  int screen_text_frames = 0;
  BasicImage* shown_image = nullptr;
  BasicImage* image_a;
  BasicImage* image_b;
  int image_empty = 1;
  int list_kind = 0;
  ThumLayout thum_layout;

 private:
  // The list shown now; the layout's photos are the list.
  const std::vector<BasicImage*>& image_list() const { return thum_layout.images; }
  // Takes the photos the view loaded from paths (all of its list but image
  // B) out of its keeping, for deletion; the lock is held.
  std::vector<BasicImage*> TakeOwnedPhotos();
  void Install(ThumLayout&& fresh, int kind, bool clear_text);
  void ShowSlot(BasicImage* slot);
  int LoadSlot(BasicImage*& slot, const char* path);

  // Set only by the path list; the photo-list form never owns its photos.
  std::vector<BasicImage*> owned_photos_;
};

// The photos of the image view on GL: thumbnails from their textures.
class GlPhotoDraw : public PhotoDrawPort {
 public:
  void Thumbnail(BasicImage& photo, DrawSink& sink, int cell_width, int cell_height, int frame) override;
  void Image(BasicImage& photo, DrawSink& sink) override;
  void Features(BasicImage& photo, DrawSink& sink) override;
};

#endif  // KORV_VIEWS_REGISTERVIEW_H_
