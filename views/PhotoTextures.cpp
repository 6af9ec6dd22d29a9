/*
 * Keeps the GL textures of photo records and connects the shared painters to GL. CreateTexture
 * uploads a photo's pixels into a texture sized by PlanTexture, scaling them down with
 * gluScaleImage when the plan is reduced, then builds the thumbnail and may release the pixels;
 * CreateThumbnail stretches the pixels into a square thumbnail texture. GetTextureID,
 * AssertTexture and AssertThumbnail are the on-demand entry points: they take the photo's lock,
 * fetch pixels with GetPixelData and build whatever is missing. The gl* painters create a
 * GlDrawSink and GlPhotoTextures for each call, and the patch drawers bind the texture themselves,
 * resetting any texture matrix they load.
 */
#include "views/PhotoTextures.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalConfig.h"
#include "views/GLContext.h"
#include "views/GlDrawSink.h"
#include "views/math/GlyphPalette.h"
#include "views/math/PhotoINFOCamera.h"
#include "views/math/PhotoTextureMath.h"

namespace photo_gl {

namespace {

// Thumbnails are always this square size whatever the photo's aspect, since gluScaleImage
// stretches the whole buffer to fit.
const int kThumbnailSide = 256;

// Pixel layout of a buffer: RGB for 24 bits, luminance for 8.
bool PixelFormat(const BitmapRGBI& bitmap, GLenum& format, int& bytes) {
  // Empty buffers, unsized buffers and any depth other than 24 or 8 bits return false, and format
  // and bytes are then left unset, so callers must upload nothing.
  if (bitmap.pixels == nullptr || bitmap.width < 1 || bitmap.height < 1) return false;
  if (bitmap.bits == 24) {
    format = GL_RGB;
    bytes = 3;
  } else if (bitmap.bits == 8) {
    format = GL_LUMINANCE;
    bytes = 1;
  } else {
    return false;
  }
  return true;
}

// GL work needs a GL context on the photo's view: a view whose context could
// not be made keeps its photos without GL objects.
bool HasGL(const BasicImage& photo) { return photo.gl_context && photo.gl_context->gl_context; }

// The photo's context made current for a scope, re-entered when the calling
// thread has it current already.
class CurrentContext {
 public:
  explicit CurrentContext(BasicImage& photo) : context_(photo.gl_context), took_(0) {
    // took_ is nonzero only when EnterContext took the context, so the destructor releases only
    // what was taken; with no hooks or no context it does nothing.
    if (context_ && BasicImage::__ViewHooks) took_ = BasicImage::__ViewHooks->EnterContext(context_);
  }
  ~CurrentContext() {
    if (took_) BasicImage::__ViewHooks->LeaveContext(context_);
  }
  CurrentContext(const CurrentContext&) = delete;
  CurrentContext& operator=(const CurrentContext&) = delete;

 private:
  GLContext* context_;
  int took_;
};

// Pixels are only kept for colour sampling: once the feature file holds the
// colours, a photo that can reload them lets them go.
void FreePixelsWhenColoured(BasicImage& photo) {
  if (!photo.pinned && photo.count > 0 && photo.color_state == 1) photo.ReleasePixelData();
}

// The new texture is left bound, so callers can upload into it at once; linear filtering without
// mipmaps means only level 0 ever needs data.
GLuint NewTexture(GLint wrap) {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  return name;
}

int MaxTextureSize() {
  GLint size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
  // A zero or negative answer, such as with no context current, falls back to 2048 texels.
  return size > 0 ? size : 2048;
}

}  // namespace

void CreateThumbnail(BasicImage& photo) {
  GLenum format;
  int bytes;
  if (!HasGL(photo) || !photo.load_visual || !PixelFormat(photo, format, bytes)) return;
  CurrentContext current(photo);
  std::vector<unsigned char> scaled(size_t(kThumbnailSide) * kThumbnailSide * bytes);
  // Rows are packed tightly at 3 or 1 bytes per pixel; with alignment 1 a 257-pixel RGB row is
  // read as 771 bytes instead of being padded to 772.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gluScaleImage(format, photo.BitmapRGBI::width, photo.BitmapRGBI::height, GL_UNSIGNED_BYTE, photo.pixels,
                kThumbnailSide, kThumbnailSide, GL_UNSIGNED_BYTE, scaled.data());
  glEnable(GL_TEXTURE_2D);
  // An existing name is rebound and its image replaced; a new one comes back bound from
  // NewTexture, so both branches leave the target bound for glTexImage2D.
  if (photo.thumbnail_texture)
    glBindTexture(GL_TEXTURE_2D, GLuint(photo.thumbnail_texture));
  else
    photo.thumbnail_texture = int(NewTexture(GL_REPEAT));
  // Internal format RGB for luminance data too: a grey value L is stored as (L, L, L).
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, kThumbnailSide, kThumbnailSide, 0, format, GL_UNSIGNED_BYTE, scaled.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  glDisable(GL_TEXTURE_2D);
}

void CreateTexture(BasicImage& photo) {
  GLenum format;
  int bytes;
  if (!HasGL(photo) || !PixelFormat(photo, format, bytes)) return;
  const int width = photo.BitmapRGBI::width, height = photo.BitmapRGBI::height;
  // The plan drives all that follows: texture_* and scale are stored on the photo, storage_* sizes
  // the allocation, and source_* and upload_* size a reduced upload.
  const TexturePlan plan = PlanTexture(width, height, MaxTextureSize());
  glEnable(GL_TEXTURE_2D);
  // Storage is reallocated only when the texture is new or its planned size has changed; otherwise
  // glTexSubImage2D overwrites the storage already there.
  const bool reuse = photo.texture && plan.texture_width == photo.texture_width &&
                     plan.texture_height == photo.texture_height;
  if (photo.texture)
    glBindTexture(GL_TEXTURE_2D, GLuint(photo.texture));
  else
    photo.texture = int(NewTexture(GL_CLAMP_TO_EDGE));
  photo.texture_width = plan.texture_width;
  photo.texture_height = plan.texture_height;
  photo.texture_scale = plan.scale;
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (!reuse)
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, plan.storage_width, plan.storage_height, 0, GL_RGB, GL_UNSIGNED_BYTE,
                 nullptr);
  if (plan.reduced()) {
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    const unsigned char* source = photo.pixels;
    std::vector<unsigned char> cut;
    // Each copied row is the first source_width pixels of a width-pixel line, so at 24 bits with
    // width 1001 and source_width 1000 it copies 3000 of every 3003 bytes.
    if (plan.cut(width, height)) {
      // Rows and columns beyond a multiple of the scale are cut, not squeezed in.
      const size_t row = size_t(plan.source_width) * bytes;
      cut.resize(row * plan.source_height);
      for (int r = 0; r < plan.source_height; ++r)
        memcpy(cut.data() + r * row, photo.pixels + size_t(r) * width * bytes, row);
      source = cut.data();
    }
    std::vector<unsigned char> scaled(size_t(plan.upload_width) * plan.upload_height * bytes);
    gluScaleImage(format, plan.source_width, plan.source_height, GL_UNSIGNED_BYTE, source, plan.upload_width,
                  plan.upload_height, GL_UNSIGNED_BYTE, scaled.data());
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, plan.upload_width, plan.upload_height, format, GL_UNSIGNED_BYTE,
                    scaled.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  } else {
    // Full-size case: the photo's own pixels go to the origin of the allocated storage, unscaled.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, photo.pixels);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  glDisable(GL_TEXTURE_2D);
  // Cleared so AssertTexture rebuilds only after the pixels change again.
  photo.BitmapRGBI::changed = 0;
  // Pinned photos keep their pixels and get no thumbnail here.
  if (photo.pinned) return;
  // The thumbnail is built before FreePixelsWhenColoured because it needs the pixels that call may
  // release.
  if (photo.thumbnail_texture == 0) CreateThumbnail(photo);
  FreePixelsWhenColoured(photo);
}

unsigned GetTextureID(BasicImage& photo) {
  // Fast path without the photo lock: any existing name is returned even if the pixels have
  // changed since; AssertTexture is the path that rebuilds.
  if (photo.texture) return unsigned(photo.texture);
  if (!IsDrawnPhoto(photo) || !HasGL(photo)) return 0;
  CurrentContext current(photo);
  BasicImage::PhotoLock lock(photo);
  // CreateTexture runs only when GetPixelData reports pixels; otherwise the result stays 0.
  if (photo.GetPixelData()) CreateTexture(photo);
  return unsigned(photo.texture);
}

unsigned AssertTexture(BasicImage& photo) {
  if (!HasGL(photo)) return 0;
  // The changed flag too is read under the lock: a task may be loading the
  // pixels this moment.
  BasicImage::PhotoLock lock(photo);
  if (photo.BitmapRGBI::changed || !photo.texture) {
    if (photo.GetPixelData()) CreateTexture(photo);
  }
  return unsigned(photo.texture);
}

int AssertThumbnail(BasicImage& photo, int force) {
  if (!HasGL(photo) || !photo.load_visual) return 0;
  bool sample = false;
  {
    BasicImage::PhotoLock lock(photo);
    // bits 0 means the pixels were never loaded; without force nothing is loaded just to make a
    // thumbnail.
    if (!force && photo.BitmapRGBI::bits == 0) return 0;
    if (photo.thumbnail_texture == 0) {
      // The result is ignored: CreateThumbnail checks the buffer itself and does nothing when
      // there are no pixels.
      photo.GetPixelData();
      CreateThumbnail(photo);
      FreePixelsWhenColoured(photo);
    }
    // Decided under the lock, after FreePixelsWhenColoured may have released the pixels; in that
    // case no sampling follows.
    sample = photo.pixels != nullptr;
  }
  // Sampling takes the photo's mutex itself.
  if (sample) photo.ComputeColorData(0);
  // 1 also for a thumbnail made by an earlier call.
  return photo.thumbnail_texture != 0;
}

void ReleaseThumbnailTexture(BasicImage& photo) {
  // Name 0 means none, and the field is reset after deletion, so a second release does nothing.
  if (photo.thumbnail_texture == 0) return;
  const GLuint name = GLuint(photo.thumbnail_texture);
  glDeleteTextures(1, &name);
  photo.thumbnail_texture = 0;
}

void ReleaseFullPaintTexList(BasicImage& photo) {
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


void glPaintImage(BasicImage& photo) {
  // Cleared even when there is no context, so the flag never reports an earlier frame.
  photo.undistorted_drawn = 0;
  if (!photo.gl_context) return;
  GlDrawSink sink(photo.gl_context);
  GlPhotoTextures textures;
  PaintImage(photo, sink, textures, photo.gl_context->glGetCurrentZoom(), GlobalConfig::param_enable_huge_texture != 0);
}

void glPaintThumbnail(BasicImage& photo) {
  GlDrawSink sink(photo.gl_context);
  GlPhotoTextures textures;
  PaintThumbnail(photo, sink, textures);
}

void glPaintThumbnail(BasicImage& photo, int cell_width, int cell_height, int frame) {
  GlDrawSink sink(photo.gl_context);
  GlPhotoTextures textures;
  PaintThumbnailInCell(photo, sink, textures, cell_width, cell_height, frame);
}

void glPaintThumbnailC(BasicImage& photo) {
  GlDrawSink sink(photo.gl_context);
  GlPhotoTextures textures;
  PaintThumbnailCentre(photo, sink, textures);
}

void glPaintUndistortedImage(BasicImage& photo, const double k[2], int projection_distortion) {
  GlDrawSink sink(photo.gl_context);
  GlPhotoTextures textures;
  PaintUndistortedImage(photo, sink, textures, k, projection_distortion);
}

void glPaintFeature2D(BasicImage& photo) {
  if (photo.locations == nullptr) return;
  // The caller's depth function is saved and restored; GL_LEQUAL lets glyphs at the same depth as
  // what is already drawn pass, where GL_LESS would reject them.
  GLint depth_function = GL_LESS;
  glGetIntegerv(GL_DEPTH_FUNC, &depth_function);
  glDepthFunc(GL_LEQUAL);
  GlDrawSink sink(photo.gl_context);
  PaintFeatures(photo, sink, GlyphPalette::Shared());
  glDepthFunc(GLenum(depth_function));
}

void glDrawCameraEX(BasicImage& photo, int textured, int highlight, int selecting) {
  GlDrawSink sink(photo.gl_context);
  GlPhotoTextures textures;
  PaintCamera(photo, sink, textures, textured, highlight, selecting);
}

void glPaintPhotoView(NViewMatcher& workspace, int show_features, bool tab_held) {
  const int image = workspace.current_image;
  // An out-of-range index or an empty slot draws nothing.
  if (image < 0 || image >= workspace.image_count() || workspace.image_list[image] == nullptr) return;
  BasicImage& photo = *workspace.image_list[image];
  // Set so CreateThumbnail and AssertThumbnail work for the photo on screen.
  photo.load_visual = 1;
  double k[2];
  // The undistorted view returns early, so feature glyphs are never drawn over the warped photo.
  if (tab_held && workspace.GetCurrentImageDistortion(k)) {
    glPushMatrix();
    glPaintUndistortedImage(photo, k, workspace.param_projection_distortion);
    glPopMatrix();
    return;
  }
  glPushMatrix();
  glPaintImage(photo);
  glPopMatrix();
  if (show_features) {
    glPushMatrix();
    glPaintFeature2D(photo);
    glPopMatrix();
  }
}

namespace {

// Texture matrix of a homography in photo pixels: (s, t, 0, 1) goes to
// (H0 (s,t,1) / texture_width, H1 (s,t,1) / texture_height, 0, H2 (s,t,1)).
void LoadTextureHomography(const BasicImage& photo, double H[3][3]) {
  const double tw = photo.texture_width, th = photo.texture_height;
  // glLoadMatrixd reads column-major, so each group of four is one column holding the s, t, r and
  // q coefficients. With the identity H and a texture 1024 wide, s = 512 maps to 0.5.
  const double m[16] = {H[0][0] / tw, H[1][0] / th, 0, H[2][0], H[0][1] / tw, H[1][1] / th, 0, H[2][1],
                        0,            0,            0, 0,       H[0][2] / tw, H[1][2] / th, 0, H[2][2]};
  glMatrixMode(GL_TEXTURE);
  glLoadMatrixd(m);
  // Assumes the caller was in modelview mode.
  glMatrixMode(GL_MODELVIEW);
}

void ResetTextureMatrix() {
  glMatrixMode(GL_TEXTURE);
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
}

// Binds the photo's texture for decal drawing; false when it has none.
bool BindPhotoTexture(BasicImage& photo) {
  const unsigned texture = GetTextureID(photo);
  // A zero texture size would divide by zero in the homography and in the texture coordinates of
  // glDrawPatch.
  if (texture == 0 || photo.texture_width == 0 || photo.texture_height == 0) return false;
  glEnable(GL_TEXTURE_2D);
  // Decal mode: the RGB texture replaces the current colour for each fragment.
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_DECAL);
  glBindTexture(GL_TEXTURE_2D, texture);
  return true;
}

void UnbindPhotoTexture() {
  glBindTexture(GL_TEXTURE_2D, 0);
  glDisable(GL_TEXTURE_2D);
}

}  // namespace

void glPaintImage4(BasicImage& photo, float u, float v, float w, float h, double H[3][3]) {
  if (!BindPhotoTexture(photo)) return;
  LoadTextureHomography(photo, H);
  // Vertices run from (0,0) to (w,h); texture coordinates are the same corners shifted by (u,v) in
  // photo pixels before H maps them.
  const double quad[4][2] = {{0, 0}, {0, h}, {w, h}, {w, 0}};
  glBegin(GL_QUADS);
  for (const auto& q : quad) {
    glTexCoord2d(u + q[0], v + q[1]);
    glVertex2d(q[0], q[1]);
  }
  glEnd();
  ResetTextureMatrix();
  UnbindPhotoTexture();
}

void glDrawPatch(BasicImage& photo, float corners[4][2], float source[4][2], int textured) {
  // Untextured quads take the current colour and leave the texture state as it is.
  if (!textured) {
    glBegin(GL_QUADS);
    for (int k = 0; k < 4; ++k) glVertex2f(corners[k][0], corners[k][1]);
    glEnd();
    return;
  }
  if (!BindPhotoTexture(photo)) return;
  // Source points are in texture pixels: a corner at (512, 256) on a 1024 x 512 texture samples
  // (0.5, 0.5).
  float (*from)[2] = source ? source : corners;
  glBegin(GL_QUADS);
  for (int k = 0; k < 4; ++k) {
    glTexCoord2d(from[k][0] / double(photo.texture_width), from[k][1] / double(photo.texture_height));
    glVertex2f(corners[k][0], corners[k][1]);
  }
  glEnd();
  UnbindPhotoTexture();
}

void glDrawPatch3D(BasicImage& photo, float corners[4][3], float source[4][3], double H[3][3]) {
  if (!BindPhotoTexture(photo)) return;
  // Without H the source points go through the texture matrix as it already stands, and it is not
  // reset afterwards.
  if (H) LoadTextureHomography(photo, H);
  glBegin(GL_QUADS);
  for (int k = 0; k < 4; ++k) {
    // source[k][2] becomes q, so GL divides s and t by it per fragment for a projective lookup.
    glTexCoord4d(source[k][0], source[k][1], 0, source[k][2]);
    glVertex3f(corners[k][0], corners[k][1], corners[k][2]);
  }
  glEnd();
  if (H) ResetTextureMatrix();
  UnbindPhotoTexture();
}

}  // namespace photo_gl
