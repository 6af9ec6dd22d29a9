/*
 * Tests the photo drawing routines by recording their draw calls and vertices in a DrawRecorder,
 * with FakeTextures handing out fixed texture names without GL. PaintImage is checked on its
 * choice between thumbnail, reduced texture and direct pixel drawing, which it reports in
 * undistorted_drawn. The thumbnail cells, centre crops, undistorted grids and the camera glyph are
 * checked by their vertex positions, texture coordinates, depths, colours and pick names.
 */
#include "views/math/PhotoPainter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/BasicImage.h"
#include "views/math/DrawSink.h"
#include "views/math/PhotoINFOCamera.h"
#include "views/math/PhotoTextureMath.h"
#include "views/math/tests/RecordedGeometry.h"

using korv_test::PlacedVertices;

namespace {

// Textures as the GL layer would name them, without GL.
class FakeTextures : public PhotoTextureSource {
 public:
  // Counts the calls so tests can tell when the full texture was asked for. It names the texture 7
  // and sizes it as each photo side rounded up to a power of two.
  unsigned AssertTexture(BasicImage& photo) override {
    ++texture_calls;
    photo.texture = 7;
    photo.texture_width = TexRoundUp(photo.PhotoINFO::width);
    photo.texture_height = TexRoundUp(photo.PhotoINFO::height);
    return 7;
  }
  // Records each force flag. Thumbnail 9 appears only when forced or when pixels were loaded
  // before (bits > 0), and the return says whether a thumbnail exists.
  int AssertThumbnail(BasicImage& photo, int force) override {
    forces.push_back(force);
    if (force || photo.BitmapRGBI::bits > 0) photo.thumbnail_texture = 9;
    return photo.thumbnail_texture != 0;
  }
  int texture_calls = 0;
  std::vector<int> forces;
};

// A photo of that size whose pixels come from a file that is not loaded.
void MakePhoto(BasicImage& photo, int width, int height) {
  strcpy(photo.path, "/photos/p");
  // The title is the last character of the path, so writing title[0] later changes the path buffer
  // too.
  photo.title = photo.path + 8;
  photo.SetPhotoSize(width, height);
  // Slot 3 is the pick name that every camera glyph vertex must carry.
  photo.index = 3;
}

// Gathers the TexCoord arguments in call order, two per vertex, so {0,0,0,1,...} reads as four
// corner pairs.
std::vector<double> TexCoords(const DrawRecorder& rec) {
  std::vector<double> out;
  for (const DrawCall& c : rec.calls)
    if (c.op == "TexCoord") out.insert(out.end(), c.args.begin(), c.args.end());
  return out;
}

TEST(PhotoPainter, ZoomChoosesThumbnailOrTexture) {
  BasicImage photo;
  MakePhoto(photo, 2000, 1500);
  FakeTextures textures;

  DrawRecorder far;
  // Zoom 0.1 is below the thumbnail threshold for 2000 x 1500 (about 0.209), so no full texture is
  // requested.
  PaintImage(photo, far, textures, 0.1, false);
  EXPECT_EQ(textures.texture_calls, 0);
  // The force is 1 because bits is still 0, meaning no pixels were ever loaded.
  EXPECT_EQ(textures.forces.front(), 1) << "the zoomed-out view loads pixels for a thumbnail";
  EXPECT_EQ(far.calls[1].args, std::vector<double>{9}) << "bound the thumbnail";
  EXPECT_EQ(TexCoords(far), (std::vector<double>{0, 0, 0, 1, 1, 1, 1, 0}));
  EXPECT_EQ(photo.undistorted_drawn, 0);

  DrawRecorder near;
  // At zoom 0.25 the full texture is used. Both sides round up to 2048, so the far corner's
  // texture coordinates are 2000/2048 and 1500/2048, while the quad spans the photo's own 2000 x
  // 1500.
  PaintImage(photo, near, textures, 0.25, false);
  EXPECT_EQ(textures.texture_calls, 1);
  EXPECT_EQ(photo.undistorted_drawn, 1);
  const auto quad = near.VerticesOf(DrawSink::kQuads);
  ASSERT_EQ(quad.size(), 4u);
  EXPECT_EQ(quad[2].x, 2000);
  EXPECT_EQ(quad[2].y, 1500);
  const std::vector<double> st = TexCoords(near);
  EXPECT_DOUBLE_EQ(st[4], 2000.0 / 2048);
  EXPECT_DOUBLE_EQ(st[5], 1500.0 / 2048);

  // A pinned photo has no file to make a thumbnail from: always its texture.
  photo.pinned = 1;
  DrawRecorder pinned;
  PaintImage(photo, pinned, textures, 0.1, false);
  EXPECT_EQ(textures.texture_calls, 2);

  photo.pinned = 0;
  // A title starting with '?' makes PaintImage record nothing at all, even at zoom 1.
  photo.title[0] = '?';
  DrawRecorder placeholder;
  PaintImage(photo, placeholder, textures, 1, false);
  EXPECT_TRUE(placeholder.calls.empty());
  EXPECT_EQ(photo.undistorted_drawn, 0);
}

TEST(PhotoPainter, HugePhotosAreDrawnFromTheirPixelRowsAtTheirOwnDepth) {
  for (const int bits : {8, 24}) {
    BasicImage photo;
    MakePhoto(photo, 4100, 2);
    photo.pinned = 1;  // pixels made here, never reloaded
    photo.ResizeBitmap(4100, 2, bits);
    // The bytes per pixel are bits / 8, so the buffer holds 4100 x 2 pixels at 1 or 3 bytes each.
    memset(photo.pixels, 0, size_t(4100) * 2 * bits / 8);
    // The offset is pixel 4100 + 4099 (the last pixel of row 1) times its bytes per pixel, so only
    // that pixel's first byte is non-zero.
    photo.pixels[(4100 + 4099) * bits / 8] = 200;  // last pixel of row 1
    // The texture is marked as already made, so the direct path must not ask FakeTextures for one.
    photo.texture = 7;
    photo.texture_width = 8192;
    photo.texture_height = 2;
    FakeTextures textures;
    DrawRecorder rec;
    PaintImage(photo, rec, textures, 1.0, true);
    EXPECT_EQ(photo.undistorted_drawn, 2);
    const auto strip = rec.VerticesOf(DrawSink::kQuadStrip);
    // The strip holds 8200 vertices, and the last sits at pixel centre (4099.5, 1.5) with that
    // pixel's colour.
    ASSERT_EQ(strip.size(), 8200u) << bits;
    EXPECT_EQ(strip.back().x, 4099.5);
    EXPECT_EQ(strip.back().y, 1.5);
    EXPECT_FLOAT_EQ(strip.back().color[0], 200 / 255.0f);
    // A grey pixel reuses its one byte for every channel, while RGB takes green from the next
    // byte, which is 0.
    EXPECT_FLOAT_EQ(strip.back().color[1], bits == 8 ? 200 / 255.0f : 0) << "grey reads one byte per pixel";
    EXPECT_EQ(textures.texture_calls, 0);

    DrawRecorder off;
    PaintImage(photo, off, textures, 1.0, false);
    // With the direct flag off, the same photo falls back to the reduced texture.
    EXPECT_EQ(photo.undistorted_drawn, 1) << "disabled: the reduced texture";
  }
}

TEST(PhotoPainter, ThumbnailCellsAreLetterBoxedAndFramed) {
  BasicImage photo;
  MakePhoto(photo, 3000, 4000);
  FakeTextures textures;
  photo.BitmapRGBI::bits = 24;
  DrawRecorder rec;
  // A 3000 x 4000 portrait in a 256 x 192 cell fills the height and is 144 wide, centred from 56
  // to 200.
  PaintThumbnailInCell(photo, rec, textures, 256, 192, 0);
  const auto quad = rec.VerticesOf(DrawSink::kQuads);
  ASSERT_EQ(quad.size(), 4u);
  EXPECT_EQ(quad[0].x, 56);
  EXPECT_EQ(quad[0].y, 0);
  EXPECT_EQ(quad[2].x, 200);
  EXPECT_EQ(quad[2].y, 192);
  EXPECT_TRUE(rec.VerticesOf(DrawSink::kLineLoop).empty()) << "a thumbnail needs no outline";

  struct Case {
    int bits, frame;
    bool stipple;
    double z;
  } cases[] = {{24, -1, true, -10}, {24, 2, false, -12}, {0, 0, false, 0}};
  for (const Case& c : cases) {
    photo.BitmapRGBI::bits = c.bits;
    // This resets the thumbnail so each case asks FakeTextures again.
    photo.thumbnail_texture = 0;
    DrawRecorder framed;
    PaintThumbnailInCell(photo, framed, textures, 256, 192, c.frame);
    const auto loop = framed.VerticesOf(DrawSink::kLineLoop);
    ASSERT_EQ(loop.size(), 4u) << c.frame;
    EXPECT_EQ(loop[0].z, c.z);
    EXPECT_EQ(framed.Count("LineStipple"), c.stipple ? 1 : 0);
    EXPECT_EQ(framed.VerticesOf(DrawSink::kQuads).empty(), c.bits == 0) << "never-loaded photo: no thumbnail";
  }
  // Cells never force pixels to load for a thumbnail.
  EXPECT_EQ(textures.forces.back(), 0);
}

TEST(PhotoPainter, CentreCropAndUndistortedGrid) {
  BasicImage photo;
  MakePhoto(photo, 4000, 3000);
  photo.BitmapRGBI::bits = 24;
  FakeTextures textures;
  DrawRecorder crop;
  PaintThumbnailCentre(photo, crop, textures);
  const std::vector<double> st = TexCoords(crop);
  ASSERT_EQ(st.size(), 8u);
  // Cropping 4000 x 3000 to its central 3000-wide square gives s from (4000 - 3000) / 2 / 4000 =
  // 0.125 to 0.875, with t over the full height.
  EXPECT_FLOAT_EQ(st[0], 0.125);
  EXPECT_FLOAT_EQ(st[4], 0.875);
  EXPECT_FLOAT_EQ(st[5], 1);

  BasicImage small;
  MakePhoto(small, 25, 15);
  const double none[2] = {0, 0};
  DrawRecorder grid;
  PaintUndistortedImage(small, grid, textures, none, 0);
  const auto quads = grid.VerticesOf(DrawSink::kQuads);
  // A 25 x 15 photo yields three columns and two rows of quads, with the last column ending at x =
  // 30.
  ASSERT_EQ(quads.size(), 3u * 2 * 4) << "cells start below W - 1 and H - 1";
  EXPECT_EQ(quads.back().x, 30) << "edge cells reach past the photo";
  EXPECT_EQ(small.undistorted_drawn, 1);

  const double k[2] = {1e-3, 0};
  DrawRecorder warped;
  PaintUndistortedImage(small, warped, textures, k, 0);
  // Corner (0, 0) lies at (-12.5, -7.5) from the centre, r^2 = 212.5.
  const double a = 1e-3 * 212.5;
  EXPECT_NEAR(warped.vertices[0].x, -12.5 * a, 1e-9);
  EXPECT_NEAR(warped.vertices[0].y, -7.5 * a, 1e-9);
}

TEST(CameraGlyph, FrameColoursAndPickSurfaces) {
  BasicImage photo;
  MakePhoto(photo, 4000, 3000);
  photo.focal_length = 4000;
  photo.color[0] = 10, photo.color[1] = 20, photo.color[2] = 30;
  photo.BitmapRGBI::bits = 24;  // pixels were loaded once: a thumbnail can be had
  FakeTextures textures;

  DrawRecorder hilit;
  // This call draws 10 line vertices 2 wide in full red. The image corner sits at (2000/4000,
  // 1500/4000, 4000/4000), and the glyph ends by popping its matrix.
  PaintCamera(photo, hilit, textures, 0, 1, 0);
  const auto lines = hilit.VerticesOf(DrawSink::kLines);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[1].x, 0.5);
  EXPECT_EQ(lines[1].y, 0.375);
  EXPECT_EQ(lines[1].z, 1.0);
  EXPECT_EQ(lines[1].line_width, 2);
  EXPECT_EQ(lines[1].color[0], 1.0f);
  EXPECT_EQ(hilit.calls.back().op, "PopMatrix");

  DrawRecorder plain;
  // The plain frame takes the photo's own colour, as 20/255 green, and draws its points at size 3.
  PaintCameraFrame(photo, plain, 0, 0);
  EXPECT_FLOAT_EQ(plain.vertices[0].color[1], 20 / 255.0f);
  EXPECT_EQ(plain.VerticesOf(DrawSink::kPoints)[0].point_size, 3);

  // Textured: the thumbnail covers the image rectangle at depth f / 4000.
  DrawRecorder textured;
  PaintCameraFace(photo, textured, textures, 1, 0);
  const auto face = PlacedVertices(textured);
  ASSERT_EQ(face.size(), 4u);
  EXPECT_NEAR(face[0].x, -0.5, 1e-12);
  EXPECT_NEAR(face[0].y, -0.375, 1e-12);
  EXPECT_NEAR(face[2].x, 0.5, 1e-12);
  EXPECT_NEAR(face[2].z, 1.0, 1e-12);

  struct Case {
    float focal;
    int face_primitive, frame_primitive;
  } cases[] = {{4000, DrawSink::kQuads, DrawSink::kTriangleFan},
               {400000, DrawSink::kLineLoop, DrawSink::kLineStrip}};  // picked on its outline only
  // At focal 400000 the face becomes a line loop and the frame a line strip.
  for (const Case& c : cases) {
    photo.focal_length = c.focal;
    DrawRecorder pick;
    PaintCamera(photo, pick, textures, 1, 1, 1);
    ASSERT_EQ(pick.vertices.size(), 10u);
    EXPECT_EQ(pick.vertices[0].primitive, c.face_primitive);
    EXPECT_EQ(pick.vertices[4].primitive, c.frame_primitive);
    for (const auto& v : pick.vertices) EXPECT_EQ(v.name, 3u) << "the photo's slot names the glyph";
    // Pick drawing issues no Color calls, only names.
    EXPECT_EQ(pick.Count("Color"), 0);
  }
}

}  // namespace
