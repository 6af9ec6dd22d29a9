// Photos, thumbnails and feature glyphs on a real GL context: what reaches
// the screen, and which GL objects a workspace keeps.
#include "views/tests/GlWindowFixture.h"

#include <GL/gl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalConfig.h"
#include "matching/TwoViewMatcher.h"
#include "views/PhotoTextures.h"
#include "views/ViewHooks.h"
#include "views/math/DrawSink.h"
#include "views/math/GlyphPalette.h"
#include "views/math/PhotoPainter.h"
#include "views/math/tests/RecordedGeometry.h"

namespace {

// These colours use the 0xRRGGBB layout that Grab::At returns.
const uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kYellow = 0xffff00;

// A folder of photo files made for one test.
class PhotoFiles {
 public:
  PhotoFiles() {
    char name[] = "/tmp/korv-photos-XXXXXX";
    // mkdtemp replaces the X's in place, and folder_ keeps the created folder's name.
    folder_ = mkdtemp(name);
  }
  ~PhotoFiles() {
    // The files are unlinked first because rmdir only removes an empty folder.
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(folder_.c_str());
  }
  // width x height, split at (split_x, split_y) into red, green (right),
  // blue (below) and yellow (below right); 8 bits: grey 7u mod 256, so that
  // grey read as RGB would show colours.
  std::string Make(const std::string& name, int width, int height, int bits, int split_x, int split_y) {
    BitmapRGBI bitmap;
    bitmap.ResizeBitmap(width, height, bits);
    for (int v = 0; v < height; ++v) {
      for (int u = 0; u < width; ++u) {
        // Rows are stored one after another, each pixel taking bits / 8 bytes. The size_t cast
        // keeps large offsets from overflowing int.
        unsigned char* p = bitmap.pixels + (size_t(v) * width + u) * (bits / 8);
        if (bits == 8) {
          // The cast keeps 7u modulo 256. For example, u 261 gives 1827 mod 256 = 35.
          p[0] = static_cast<unsigned char>(7 * u);
          continue;
        }
        const bool right = u >= split_x, below = v >= split_y;
        // u and v at or past the split choose the quadrant. For example, (300, 250) with a split
        // at (256, 192) is yellow.
        const uint32_t colour = below ? (right ? kYellow : kBlue) : (right ? kGreen : kRed);
        p[0] = (colour >> 16) & 0xff;
        p[1] = (colour >> 8) & 0xff;
        p[2] = colour & 0xff;
      }
    }
    const std::string path = folder_ + "/" + name + (bits == 8 ? ".pgm" : ".ppm");
    if (bits == 8)
      bitmap.SavePGMB(path.c_str());
    else
      bitmap.SavePPMB(path.c_str());
    files_.push_back(path);
    return path;
  }

 private:
  std::string folder_;
  std::vector<std::string> files_;
};

class PhotoView : public GlWindowTest {
 protected:
  void SetUp() override {
    GlWindowTest::SetUp();
    InstallViewHooks();
  }
  void TearDown() override {
    // The huge-texture setting is global, and it is put back to 0 so that one test's setting
    // cannot reach the next.
    GlobalConfig::param_enable_huge_texture = 0;
    GlWindowTest::TearDown();
  }
  // The photo view of a width x height photo at a zoom, the view reset.
  void ShowPhoto(BasicImage& photo, double zoom) {
    win_->glChangeView(0, 1);
    win_->glSetViewSize(photo.PhotoINFO::width, photo.PhotoINFO::height);
    // The zoom is set after the view size, so it applies to this photo's content.
    win_->glSetZoom(zoom);
    Frame([&] { photo_gl::glPaintImage(photo); });
  }
  // Adds a photo to the workspace with a feature file that does not exist.
  static void Add(NViewMatcher& workspace, const std::string& path) {
    workspace.AddNewImage(path.c_str(), (path + ".sift").c_str(), 0);
  }
  // Screen position of photo pixel (u, v): (W/2 + z(u - w/2), H/2 + z(v - h/2)).
  static int X(const BasicImage& p, double u, double z) { return int(kWidth / 2 + z * (u - p.PhotoINFO::width / 2.0)); }
  static int Y(const BasicImage& p, double v, double z) {
    return int(kHeight / 2 + z * (v - p.PhotoINFO::height / 2.0));
  }
  PhotoFiles files_;
};

// A view whose GL context could not be made: its photos load, thumbnails
// are rebuilt and textures asked for, and no GL call runs without a context.
TEST(PhotoWithoutGL, GetsNoThumbnailOrTexture) {
  InstallViewHooks();
  PhotoFiles files;
  // A GLContext made with 0 stands for a window without a context. The workspace hands it to its
  // photos.
  GLContext no_gl(0);
  NViewMatcher workspace;
  workspace.SetGLData(&no_gl);
  const std::string path = files.Make("p", 512, 384, 24, 256, 192);
  const int slot = workspace.AddNewImage(path.c_str(), (path + ".sift").c_str(), 0);
  ASSERT_GE(slot, 0);
  BasicImage& photo = *workspace.image_list[slot];
  ASSERT_EQ(photo.LoadImagePathEX(path.c_str(), 24), 1);
  ASSERT_NE(photo.pixels, nullptr);
  // Thumbnails are rebuilt even without GL, and every query below must report 0 rather than make a
  // GL call.
  workspace.UpdatePhotoThumbnails();
  EXPECT_EQ(photo_gl::AssertThumbnail(photo, 1), 0);
  EXPECT_EQ(photo_gl::GetTextureID(photo), 0u);
  EXPECT_EQ(photo_gl::AssertTexture(photo), 0u);
  EXPECT_EQ(photo.thumbnail_texture, 0);
  EXPECT_EQ(photo.texture, 0);
}

TEST_F(PhotoView, QuadrantsLandWhereTheContentMappingPutsThem) {
  BasicImage photo(win_.get());
  ASSERT_EQ(photo.LoadImagePathEX(files_.Make("quad", 512, 384, 24, 256, 192).c_str(), 24), 1);
  EXPECT_NE(photo.thumbnail_texture, 0) << "loading with pixels makes the thumbnail";
  ShowPhoto(photo, 1);
  EXPECT_EQ(photo.undistorted_drawn, 1) << "drawn from the full texture";
  const korv_test::Grab screen = Screen();
  ASSERT_EQ(screen.width, kWidth);
  // The split (256, 192) lands at the window's centre (100, 75).
  const struct {
    double u, v;
    uint32_t colour;
  } probes[] = {{246, 182, kRed}, {253, 150, kRed}, {259, 182, kGreen}, {246, 195, kBlue}, {300, 250, kYellow}};
  for (const auto& p : probes)
    EXPECT_EQ(screen.At(X(photo, p.u, 1), Y(photo, p.v, 1)), p.colour) << p.u << "," << p.v;

  // Zoomed out, the photo would cover fewer than 131072 pixels: a fresh
  // photo is drawn from its thumbnail and gets no full texture.
  BasicImage far(win_.get());
  ASSERT_EQ(far.LoadImagePathEX(files_.Make("far", 512, 384, 24, 256, 192).c_str(), 24), 1);
  // At zoom 0.1 the 512 x 384 photo covers about 51 x 38 pixels, roughly 1966, far under 131072.
  ShowPhoto(far, 0.1);
  EXPECT_EQ(far.texture, 0);
  EXPECT_EQ(far.undistorted_drawn, 0);
  const korv_test::Grab small = Screen();
  // (128, 96) lands at (100 - 12.8, 75 - 9.6), which truncates to (87, 65) in the red quadrant.
  EXPECT_EQ(small.At(X(far, 128, 0.1), Y(far, 96, 0.1)), kRed);
  EXPECT_EQ(small.At(X(far, 400, 0.1), Y(far, 300, 0.1)), kYellow);
  // u 600 gives x 134, past the photo's right edge at 100 + 25.6.
  EXPECT_EQ(small.At(X(far, 600, 0.1), Y(far, 96, 0.1)), kWhite) << "beyond the photo";
}

TEST_F(PhotoView, GreyPixelsGoUpAsLuminance) {
  BasicImage photo(win_.get());
  ASSERT_EQ(photo.LoadImagePathEX(files_.Make("grey", 512, 384, 8, 0, 0).c_str(), 8), 1);
  ASSERT_EQ(photo.BitmapRGBI::bits, 8);
  ShowPhoto(photo, 1);
  EXPECT_EQ(photo.undistorted_drawn, 1);
  // X(261) is 105, inside the photo, with no split, on the middle row.
  EXPECT_EQ(Screen().At(X(photo, 261, 1), kHeight / 2), 0x232323u) << "7 * 261 mod 256 = 35 in every channel";
  ShowPhoto(photo, 0.1);
  // The thumbnail's exact grey depends on its reduction, so only equal channels are checked. That
  // shows the grey was not read as RGB.
  const uint32_t thumbnail = Screen().At(kWidth / 2 + 3, kHeight / 2);
  EXPECT_EQ(thumbnail & 0xff, (thumbnail >> 8) & 0xff) << std::hex << thumbnail;
  EXPECT_EQ(thumbnail & 0xff, thumbnail >> 16) << std::hex << thumbnail;
}

TEST_F(PhotoView, HugePhotosAreDrawnFromPixelsOrFromTheirReducedTexture) {
  BasicImage photo(win_.get());
  ASSERT_EQ(photo.LoadImagePathEX(files_.Make("huge", 5000, 40, 24, 2500, 20).c_str(), 24), 1);
  // Both settings are run, because the reduced texture and drawing from pixels must give the same
  // quadrants.
  for (const int huge : {0, 1}) {
    GlobalConfig::param_enable_huge_texture = huge;
    ShowPhoto(photo, 1);  // first frame makes the texture when needed
    ShowPhoto(photo, 1);
    EXPECT_EQ(photo.undistorted_drawn, huge ? 2 : 1);
    EXPECT_EQ(photo.texture_scale, 4);
    const korv_test::Grab screen = Screen();
    // X(2490) is 90 and X(2510) is 110, ten pixels on each side of the split.
    EXPECT_EQ(screen.At(X(photo, 2490, 1), Y(photo, 10, 1)), kRed) << huge;
    EXPECT_EQ(screen.At(X(photo, 2510, 1), Y(photo, 10, 1)), kGreen) << huge;
    EXPECT_EQ(screen.At(X(photo, 2490, 1), Y(photo, 30, 1)), kBlue) << huge;
  }
}

// A panorama wider than 32768 pixels rounds up to a 65536-texel side; it is
// drawn from its texture, reduced 32 times, not left white.
TEST_F(PhotoView, PanoramaWiderThan32768PixelsIsDrawnScaledDown) {
  BasicImage photo(win_.get());
  // The split on whole texels of the reduced texture: (16512, 96) = 32 x (516, 3).
  ASSERT_EQ(photo.LoadImagePathEX(files_.Make("panorama", 33000, 200, 24, 16512, 96).c_str(), 24), 1);
  ShowPhoto(photo, 1);
  EXPECT_EQ(photo.undistorted_drawn, 1) << "drawn from the full texture";
  EXPECT_EQ(photo.texture_width, 65536);
  EXPECT_EQ(photo.texture_scale, 32);
  const korv_test::Grab screen = Screen();
  // X(16470) is 70 and X(16560) is 160, while Y(60) is 35 and Y(140) is 115, all inside the 200 x
  // 150 window.
  EXPECT_EQ(screen.At(X(photo, 16470, 1), Y(photo, 60, 1)), kRed);
  EXPECT_EQ(screen.At(X(photo, 16560, 1), Y(photo, 60, 1)), kGreen);
  EXPECT_EQ(screen.At(X(photo, 16470, 1), Y(photo, 140, 1)), kBlue);
  EXPECT_EQ(screen.At(X(photo, 16560, 1), Y(photo, 140, 1)), kYellow);
}

TEST_F(PhotoView, PatchesShowThePartOfThePhotoTheyAreGiven) {
  BasicImage photo(win_.get());
  ASSERT_EQ(photo.LoadImagePathEX(files_.Make("patch", 512, 384, 24, 256, 192).c_str(), 24), 1);
  win_->glChangeView(0, 1);
  // The 112 x 84 content fits within the window at zoom 1, so content (0, 0) lands at window (44,
  // 33).
  win_->glSetViewSize(112, 84);
  win_->glSetZoom(1);
  double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // The 112 x 84 patch from (200, 150) puts the split (256, 192) at the
  // window's centre.
  Frame([&] { photo_gl::glPaintImage4(photo, 200, 150, 112, 84, identity); });
  korv_test::Grab screen = Screen();
  EXPECT_EQ(screen.At(kWidth / 2 - 10, kHeight / 2 - 10), kRed);
  EXPECT_EQ(screen.At(kWidth / 2 + 10, kHeight / 2 + 10), kYellow);
  EXPECT_EQ(screen.At(kWidth / 2 - 10, kHeight / 2 + 10), kBlue);

  // A square of the content showing a square of the green quadrant.
  float corners[4][2] = {{0, 0}, {0, 20}, {20, 20}, {20, 0}};
  float source[4][2] = {{300, 50}, {300, 70}, {320, 70}, {320, 50}};
  Frame([&] { photo_gl::glDrawPatch(photo, corners, source, 1); });
  screen = Screen();
  // Content (10, 10) is window (54, 43), inside the drawn square. Content (30, 10) is outside the
  // square and stays white.
  EXPECT_EQ(screen.At(kWidth / 2 - 56 + 10, kHeight / 2 - 42 + 10), kGreen);
  EXPECT_EQ(screen.At(kWidth / 2 - 56 + 30, kHeight / 2 - 42 + 10), kWhite);
}

TEST_F(PhotoView, SiftArrowsDrawRedWhereTheRecorderPutsThem) {
  GlyphPalette& palette = GlyphPalette::Shared();
  while (palette.requests() == 0 || palette.requests() % 2 == 1) palette.Request();  // even: red glyphs
  BasicImage photo(win_.get());
  photo.SetPhotoSize(512, 384);
  photo.ResizeFeatureData(1, 5);
  const float row[5] = {256, 150, 0, 2, 0};  // scale 2 at display scale 6: 12 px to the right
  std::memcpy((*photo.locations)[0], row, sizeof(row));
  DrawRecorder recorder;
  PaintFeatures(photo, recorder, palette);
  // The recorder gives the glyph's vertices in photo coordinates, and the first two are taken as
  // the shaft's ends.
  const auto placed = korv_test::PlacedVertices(recorder);
  ASSERT_GE(placed.size(), 2u);
  win_->glChangeView(0, 1);
  win_->glSetViewSize(512, 384);
  win_->glSetZoom(1);
  Frame([&] { photo_gl::glPaintFeature2D(photo); });
  const korv_test::Grab screen = Screen();
  const double mid = (placed[0].x + placed[1].x) / 2;
  const int x = X(photo, mid, 1), y = Y(photo, placed[0].y, 1);
  // A one-pixel line may fall on the probe row or the row above, so the row above is read when the
  // probe is white.
  const uint32_t shaft = (screen.At(x, y) != kWhite) ? screen.At(x, y) : screen.At(x, y - 1);
  EXPECT_EQ(shaft >> 16, 0xffu) << std::hex << shaft;
  // The red channel must be full and green low. The glyph need not be pure red, only clearly red.
  EXPECT_LT((shaft >> 8) & 0xff, 0x30u);
  EXPECT_EQ(screen.At(X(photo, placed[1].x + 6, 1), y), kWhite) << "ends 12 px from the feature";
  EXPECT_EQ(screen.At(x, y + 10), kWhite);
}

TEST_F(PhotoView, AWorkspaceKeepsTheTenNewestTexturesAndEveryThumbnail) {
  NViewMatcher workspace;
  workspace.SetGLData(win_.get());
  for (int k = 0; k < 12; ++k)
    Add(workspace, files_.Make("p" + std::to_string(k), 512, 384, 24, 256, 192));
  ASSERT_EQ(workspace.image_count(), 12);
  win_->glChangeView(0, 1);
  win_->glSetViewSize(512, 384);
  for (int a = 0; a < 12; ++a) {
    Frame([&] {
      photo_gl::glPaintImage(*workspace.image_list[a]);
      // FinishFrame runs at the end of each frame. The test shows it is where textures beyond the
      // newest ten are released.
      workspace.FinishFrame();
    });
  }
  // The context must be current for glIsTexture to answer about this window's objects.
  GLContext::Helper current(win_.get());
  for (int a = 0; a < 12; ++a) {
    const BasicImage& photo = *workspace.image_list[a];
    // Photos 0 and 1, the two oldest of 12, have lost their full textures. Every photo keeps its
    // thumbnail.
    EXPECT_EQ(photo.texture != 0, a >= 2) << a;
    EXPECT_TRUE(photo.texture == 0 || glIsTexture(GLuint(photo.texture))) << a;
    EXPECT_TRUE(glIsTexture(GLuint(photo.thumbnail_texture))) << a;
  }
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(PhotoView, PairStepsWhileThePairIsPaintedMakeOneMatcherPerPair) {
  NViewMatcher workspace;
  workspace.SetGLData(win_.get());
  for (int k = 0; k < 12; ++k) Add(workspace, files_.Make("s" + std::to_string(k), 16, 12, 24, 8, 6));
  workspace.visual_param.hilight_mode = 1;
  win_->glChangeView(0, 1);
  win_->glSetViewSize(16, 12);
  typedef std::map<std::pair<int, int>, TwoViewMatcher*> Seen;
  Seen painted, stepped;
  std::atomic<bool> stop{false};
  std::thread painter([&] {
    while (!stop) {
      Frame([&] {
        TwoViewMatcher* m = workspace.GetCurrentMatcher();
        photo_gl::glPaintImage(*m->image1);
        photo_gl::glPaintImage(*m->image2);
        workspace.FinishFrame();
        // The painted map is written only by the painter thread and read only after the join.
        painted[{m->image1->index, m->image2->index}] = m;
      });
    }
  });
  for (int k = 0; k < 1000; ++k) {
    workspace.SwitchToNextMatcher();
    TwoViewMatcher* m = workspace.GetCurrentMatcher();
    stepped[{m->image1->index, m->image2->index}] = m;
  }
  stop = true;
  painter.join();
  // 12 photos make 12 × 11 / 2 = 66 pairs, and 1000 steps reach every one of them.
  EXPECT_EQ(stepped.size(), 66u);
  // The matcher a pair was stepped to or painted with must be the one in the pair matrix, so there
  // is one matcher per pair.
  for (const Seen* seen : {&stepped, &painted})
    for (const auto& entry : *seen)
      EXPECT_EQ(workspace.pair_matrix.at(entry.first.first, entry.first.second), entry.second);
}

TEST_F(PhotoView, PhotosAddedAndRemovedWhileThePaintThreadDrawsThem) {
  NViewMatcher workspace;
  workspace.SetGLData(win_.get());
  std::vector<std::string> paths;
  for (int k = 0; k < 50; ++k) paths.push_back(files_.Make("r" + std::to_string(k), 16, 12, 24, 8, 6));
  win_->glChangeView(0, 1);
  win_->glSetViewSize(16, 12);
  std::atomic<int> frames{0};
  std::atomic<bool> stop{false};
  GLenum error = GL_NO_ERROR;
  std::thread painter([&] {
    while (!stop) {
      Frame([&] {
        for (int a = 0; a < workspace.image_count(); ++a) photo_gl::glPaintImage(*workspace.image_list[a]);
        workspace.FinishFrame();
        // Only the first error is kept, so a later successful call cannot hide it.
        if (error == GL_NO_ERROR) error = glGetError();
      });
      ++frames;
    }
  });
  for (const std::string& path : paths) Add(workspace, path);  // the list grows under the painter
  ASSERT_EQ(workspace.image_count(), 50);
  // The odd slots are removed while the painter keeps drawing the list.
  for (int k = 1; k < 50; k += 2) workspace.RemoveImage(k, 1, -1);
  std::vector<int> used(50, 0);
  used[0] = 1;
  // Only photo 0 is marked as used, so the deletion leaves photo 0 as the one valid photo.
  workspace.DeletePhotoNotUsed(used);
  const int after = frames;
  while (frames < after + 2) std::this_thread::yield();
  stop = true;
  painter.join();
  EXPECT_EQ(error, GLenum(GL_NO_ERROR));
  EXPECT_EQ(workspace.GetValidImageNum(), 1);
  for (int a = 1; a < 50; ++a) {
    // The removed photos stay in the list but hold no GL objects.
    EXPECT_EQ(workspace.image_list[a]->thumbnail_texture, 0) << a;
    EXPECT_EQ(workspace.image_list[a]->texture, 0) << a;
  }
}

}  // namespace
