#ifndef KORV_VIEWS_PHOTOTEXTURES_H_
#define KORV_VIEWS_PHOTOTEXTURES_H_

#include "views/math/PhotoPainter.h"

class BasicImage;
class NViewMatcher;

// The GL objects of a photo record: its full texture (capped at 2048 texels
// a side, reduced by halving) and its 256 x 256 thumbnail, both RGB. 8-bit
// grey pixels go up as luminance, so a grey buffer is never read as RGB.
//
// Locks: the photo's GL context first, then its named mutex. CreateThumbnail
// and GetTextureID make the context current themselves (re-entering it when
// the caller holds it); the others expect it current already. Photos
// without a GL context (batch runs) get no GL objects.
namespace photo_gl {

// Builds or refreshes the thumbnail from the pixels; nothing without a
// context, pixels or the photo's visual flag.
void CreateThumbnail(BasicImage& photo);
// Builds or refreshes the full texture from the pixels (context current),
// then makes the thumbnail when there is none and, unless pinned, frees the
// pixels once the feature file holds the colours.
void CreateTexture(BasicImage& photo);
// The texture, made on demand with the context made current; 0 for a photo
// that is not drawn or whose pixels cannot be had.
unsigned GetTextureID(BasicImage& photo);
// The texture matching the current pixels (context current); 0 none.
unsigned AssertTexture(BasicImage& photo);
// Makes sure the thumbnail exists; 1 when it does. force 0 loads nothing
// for a photo whose pixels were never loaded.
int AssertThumbnail(BasicImage& photo, int force);
// Delete the GL objects; the context is current.
void ReleaseThumbnailTexture(BasicImage& photo);
void ReleaseFullPaintTexList(BasicImage& photo);

// The painters on the current GL context, inside a frame.
void glPaintImage(BasicImage& photo);
void glPaintThumbnail(BasicImage& photo);
void glPaintThumbnail(BasicImage& photo, int cell_width, int cell_height, int frame);
void glPaintThumbnailC(BasicImage& photo);
void glPaintUndistortedImage(BasicImage& photo, const double k[2], int projection_distortion);
void glPaintFeature2D(BasicImage& photo);
void glDrawCameraEX(BasicImage& photo, int textured, int highlight, int selecting);

// The photo view of a workspace (view mode 0): the current photo, made
// visual; while Tab is held and its camera in the current model has radial
// distortion, warped by it; otherwise as it is, with its feature glyphs
// when show_features is set.
void glPaintPhotoView(NViewMatcher& workspace, int show_features, bool tab_held);

// Textured patches of the photo (no view of this program draws them).
// glPaintImage4: the quad (0,0)-(w,h) showing the photo from (u, v) on,
// its texture coordinates mapped through the homography H (photo pixels).
void glPaintImage4(BasicImage& photo, float u, float v, float w, float h, double H[3][3]);
// The quad of the corners, showing the photo at the source points (the
// corners when null); untextured: the plain quad.
void glDrawPatch(BasicImage& photo, float corners[4][2], float source[4][2], int textured);
// A quad of 3D corners, textured from the source points (s0, s1, s2) taken
// projectively, optionally through H.
void glDrawPatch3D(BasicImage& photo, float corners[4][3], float source[4][3], double H[3][3]);

}  // namespace photo_gl

// The texture source the painters use on GL.
class GlPhotoTextures : public PhotoTextureSource {
 public:
  unsigned AssertTexture(BasicImage& photo) override { return photo_gl::AssertTexture(photo); }
  int AssertThumbnail(BasicImage& photo, int force) override { return photo_gl::AssertThumbnail(photo, force); }
};

#endif  // KORV_VIEWS_PHOTOTEXTURES_H_
