/*
 * Table-driven checks of the view-mode helpers, each fed literal inputs with its result compared
 * to a worked value. The helpers cover a mode's title, its 2D flag, its next/previous step and its
 * 2D/3D counterpart; the size of a photo pair and when that view is refitted; the tiles of a
 * zoomed capture; reuse of a capture region; the save format chosen from an extension; and the
 * rotation that looks from the current photo's camera.
 */
#include "gui/logic/ViewModes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/NViewMatcher.h"
#include "views/math/GlTransform.h"
#include "views/math/Quaternion.h"


namespace {

TEST(ViewModes, TitlesAnd2DFlags) {
  ViewTitleData data;
  data.photo = "IMG_1";
  data.pair_first = "a";
  data.pair_second = "b";
  data.model_index = 3;
  data.model_file = "/m/x.nvm";
  struct Case {
    int mode;
    int is_2d;
    const char* title;
  };
  const Case cases[] = {
      {0, 1, "Korvantis - [IMG_1]"},
      {1, 1, "Korvantis - [Thumbnails] - [3]"},
      {2, 1, "Korvantis - [a - b]"},
      {3, 0, "Korvantis - [Two View Reconstruction] - [a - b]"},
      {4, 0, "Korvantis - [Sparse Reconstruction] - [3] - [/m/x.nvm]"},
      {5, 0, "Korvantis - [Dense Reconstruction] - [3] - [/m/x.nvm]"},
      {6, 1, "Korvantis - Match Matrix"},
      {7, 0, "Korvantis - []"},
      {9, 0, "Korvantis - []"},   // marked 2D when built, 3D once shown
      {11, 0, "Korvantis - []"},
      {12, 0, "Recognition"},
      {13, 1, "Recognition"},
      {14, 1, "Photo Selected"},
      {15, 1, "Repetition Analysis"},
      {16, 0, "Repetition Reconstruction"},
  };
  for (const Case& c : cases) {
    std::string title;
    // ASSERT rather than EXPECT: for modes 0 to 16 a title must come back before its text and 2D
    // flag are worth comparing.
    ASSERT_TRUE(ViewModeTitle(c.mode, data, &title)) << c.mode;
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(ViewModeIs2D(c.mode), c.is_2d) << c.mode;
  }
  // "kept" proves that an unknown mode such as 17 returns false and leaves the out-parameter
  // unwritten.
  std::string title = "kept";
  EXPECT_FALSE(ViewModeTitle(17, data, &title));
  EXPECT_EQ(title, "kept");
  EXPECT_EQ(ViewModeIs2D(17), 0);
}

// Aligned pairs scale the second photo to the first's width (stacked) or height (side by side),
// with a 2-pixel gap and integer division: 200*640/300 = 426, and 482 + 426 = 908. Unaligned pairs
// keep the second's size: 640 + 2 + 300 = 942 wide, max(480, 700) = 700 high. A zero h2 side by
// side leaves the second unscaled (942), and h1 = 0 scales it to width 0 (642).
TEST(ViewModes, PairContentSizes) {
  struct Case {
    int w1, h1, w2, h2, horizontal, aligned;
    int width, height;
  };
  const Case cases[] = {
      {640, 480, 320, 240, 0, 1, 640, 480 + 2 + 480},   // stacked, second scaled to w1
      {640, 480, 300, 200, 0, 1, 640, 908},             // 482 + 200*640/300 = 908.67
      {640, 480, 0, 0, 0, 1, 640, 482},
      {640, 480, 800, 100, 0, 0, 800, 582},
      {640, 480, 320, 240, 1, 1, 640 + 2 + 640, 480},   // side by side, second scaled to h1
      {640, 480, 300, 700, 1, 1, 847, 480},             // 642 + 300*480/700 = 847.7
      {640, 480, 300, 0, 1, 1, 942, 480},
      {640, 0, 300, 200, 1, 1, 642, 200},                // 642 + 0, height max(h1, h2)
      {640, 480, 300, 700, 1, 0, 942, 700},
  };
  for (const Case& c : cases) {
    // -1 in both outputs shows that every case writes each of them.
    int width = -1, height = -1;
    PairContentSize(c.w1, c.h1, c.w2, c.h2, c.horizontal, c.aligned, &width, &height);
    EXPECT_EQ(width, c.width) << c.w2 << "x" << c.h2 << " h" << c.horizontal << " a" << c.aligned;
    EXPECT_EQ(height, c.height) << c.w2 << "x" << c.h2 << " h" << c.horizontal << " a" << c.aligned;
  }
}

// Only mode 2 is refitted, and only when its content size differs from the last one and is more
// than the 2 x 0 of the gap alone.
TEST(ViewModes, ThePairViewIsFittedWhenWhatItShowsChangesSize) {
  const struct {
    int mode, old_width, old_height, width, height;
    bool fits;
    const char* what;
  } cases[] = {
      {2, 0, 0, 640, 962, true, "the first pair shown"},
      {2, 640, 962, 640, 962, false, "another pair of the same size keeps the user's zoom"},
      {2, 640, 962, 1282, 480, true, "laid out side by side"},
      {2, 640, 962, 640, 908, true, "a second photo of another shape"},
      {2, 640, 962, 2, 0, false, "photos of no known size"},
      {0, 0, 0, 640, 480, false, "the photo view keeps its zoom"},
      {1, 0, 0, 800, 600, false, "the thumbnails fit themselves when laid out"},
      {4, 0, 0, 0, 0, false, "3D views have no content size"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FitsWhenShown(c.mode, c.old_width, c.old_height, c.width, c.height), c.fits) << c.what;
}

// Mode 4 steps by model only with several models, single_model 0 and hilight 2. Either condition
// failing gives kPair, and hilight 1 gives kPhoto. Mode 6 and the unknown 17 give kNothing.
TEST(ViewModes, NextAndPreviousStepByMode) {
  const struct {
    int mode, single_model, models, hilight;
    ViewStep step;
  } cases[] = {
      {0, 0, 1, 1, ViewStep::kPhoto}, {1, 0, 1, 1, ViewStep::kPhoto},  {2, 0, 3, 1, ViewStep::kPair},
      {3, 1, 1, 2, ViewStep::kPair},  {4, 0, 2, 2, ViewStep::kModel},  {4, 1, 2, 2, ViewStep::kPair},
      {4, 0, 1, 2, ViewStep::kPair},  {4, 1, 2, 1, ViewStep::kPhoto},  {5, 1, 1, 1, ViewStep::kModel},
      {6, 0, 2, 1, ViewStep::kNothing}, {17, 0, 2, 2, ViewStep::kNothing},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StepOfMode(c.mode, c.single_model, c.models, c.hilight), c.step)
        << c.mode << " " << c.single_model << " " << c.models << " " << c.hilight;
}

TEST(ViewModes, Switch2D3D) {
  struct Case {
    int mode, hilight, want;
  };
  // 0 and 1 go to 4, 2 and 3 swap, 4 picks 0, 2 or 1 by hilight, 7 and 8 swap. 12 and 13 have no
  // counterpart (-1), and 6, 10, 14 and 17 stay.
  const Case cases[] = {{0, 0, 4}, {1, 0, 4}, {2, 0, 3}, {3, 0, 2}, {4, 1, 0}, {4, 2, 2}, {4, 0, 1},
                        {5, 0, 1}, {6, 0, 6}, {7, 0, 8}, {8, 0, 7}, {9, 0, 7}, {10, 0, 10}, {12, 0, -1},
                        {13, 0, -1}, {14, 0, 14}, {17, 0, 17}};
  for (const Case& c : cases) EXPECT_EQ(Switch2D3D(c.mode, c.hilight), c.want) << c.mode;
}

TEST(ViewModes, ZoomCaptureTiles) {
  // k = 100 gives 41 whichever side of 600 x 400 is the width, so the cap follows the region's
  // size rather than its orientation.
  EXPECT_EQ(ZoomCaptureFactor(4, 600, 400), 4);
  EXPECT_EQ(ZoomCaptureFactor(100, 600, 400), 41);
  EXPECT_EQ(ZoomCaptureFactor(100, 400, 600), 41);
  // A region of 600 x 400 at (20, 30) (rows from the bottom) in an 800 x 500
  // window, translation (10, -5, 2), zoom 1.5, k = 4: 16 tiles of the
  // region size make the 2400 x 1600 image.
  const double t[3] = {10, -5, 2};
  const int k = 4, x = 20, y = 30, w = 600, h = 400, W0 = 800, H0 = 500;
  // 400 is half the window width W0, so tx = k*10 - (k-1)*(x - W0/2) = 40 + 1140.
  const double tx = 4 * 10 - 3 * (20 - 400);     // 1180
  // 250 is H0/2 and 400 is the region height h: ty = 4*(-5) + 3*(250 - 30 - 400) = -20 - 540.
  const double ty = 4 * -5 + 3 * (250 - 30 - 400);  // -560
  int tiles = 0;
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j) {
      // Tile (i, j) moves left by j widths and up by i heights. Depth and zoom scale by k: 2*4 = 8
      // and 1.5*4 = 6.
      const ZoomTile tile = ZoomCaptureTile(t, 1.5, k, x, y, w, h, W0, H0, i, j);
      EXPECT_DOUBLE_EQ(tile.translation[0], tx - j * w);
      EXPECT_DOUBLE_EQ(tile.translation[1], ty + i * h);
      EXPECT_DOUBLE_EQ(tile.translation[2], 8);
      EXPECT_DOUBLE_EQ(tile.zoom, 6);
      ++tiles;
    }
  }
  // 16 tiles of 600 x 400 make 3,840,000 pixels, the same as 2400 x 1600.
  EXPECT_EQ(tiles * w * h, 2400 * 1600);
}

TEST(ViewModes, CaptureRegionIsReusedOnlyForTheSameWindowSize) {
  CaptureRegion last;
  last.window_width = 664;
  last.window_height = 400;
  // Reuse needs the flag set and the exact last window size; a single pixel more of height refuses
  // it.
  EXPECT_TRUE(ReuseCaptureRegion(1, last, 664, 400));
  EXPECT_FALSE(ReuseCaptureRegion(0, last, 664, 400));
  EXPECT_FALSE(ReuseCaptureRegion(1, last, 664, 401));
}

TEST(ViewModes, SavedViewFormatFollowsTheExtension) {
  struct Case {
    const char* chosen;
    ImageSaveFormat format;
    const char* path;
  };
  // .ppm and .pgm are kept whatever their case, as is .jpg. Any other extension, such as .png, or
  // none gets ".jpg" appended, and a dot in a folder name is not taken as an extension.
  const Case cases[] = {
      {"/t/v.png", ImageSaveFormat::kJpeg, "/t/v.png.jpg"},
      {"/t/v.PPM", ImageSaveFormat::kPpm, "/t/v.PPM"},
      {"/t/v.pgm", ImageSaveFormat::kPgm, "/t/v.pgm"},
      {"/t/v.JPG", ImageSaveFormat::kJpeg, "/t/v.JPG"},
      {"/t/v", ImageSaveFormat::kJpeg, "/t/v.jpg"},
      {"/t.d/v", ImageSaveFormat::kJpeg, "/t.d/v.jpg"},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(ChooseImageSave(c.chosen, &path), c.format) << c.chosen;
    EXPECT_EQ(path, c.path);
  }
}

// The key V: only the sparse view, only with a camera for the current
// photo; the view it then gets, with the frame's flip about x, shows the
// camera's x to the right, its y down the screen and its z into it.
TEST(ViewModes, LookingFromTheCurrentCamera) {
  NViewMatcher ws;
  // Three photos are added, but only photo 2 is given a camera below, with rotation r; r's rows
  // are orthonormal.
  for (int k = 0; k < 3; ++k) ws.AddNullImage(("photo" + std::to_string(k)).c_str(), 1000);
  NViewMatcher::ModelNV* model = ws.model_list[0];
  model->ResetModelNV();
  model->ReallocateModelNV(ws.image_count(), 2);
  model->AddFrameToModelNV(2, 1);
  const double r[3][3] = {{0.36, 0.48, -0.8}, {-0.8, 0.6, 0}, {0.48, 0.64, 0.6}};
  std::copy(&r[0][0], &r[0][0] + 9, &model->camera_matrices[2].rotation[0][0]);

  double rotation[3][3];
  struct Case {
    int mode, photo;
    bool looks;
  };
  // Only the sparse view (mode 4) with current photo 2 has a camera to look from: mode 5, mode 0
  // and photo 1 all refuse.
  for (const Case& c : {Case{4, 2, true}, Case{5, 2, false}, Case{0, 2, false}, Case{4, 1, false}}) {
    ws.current_image = c.photo;
    EXPECT_EQ(CurrentCameraRotation(ws, c.mode, rotation), c.looks) << c.mode << " " << c.photo;
  }
  ws.current_image = 2;
  ASSERT_TRUE(CurrentCameraRotation(ws, 4, rotation));
  double q[4];
  CameraViewQuaternion(rotation, 0, q);
  GlTransform view;
  view.translation[0] = 7;
  // Translation[0] is set to 7 first, so a reset that wrote the place would show.
  ResetView(view, 3, q);
  EXPECT_EQ(view.translation[0], 7) << "the view keeps its place";
  // The frame applies the view matrix (column-major), then the flip
  // diag(1, -1, -1); a world direction X must end at diag(1, -1, -1) r X.
  const double flip[3] = {1, -1, -1};
  // seen = M[i][j]*f[j] = f[i]*r[i][j] means M = F r F with F = diag(1, -1, -1). Entries with
  // exactly one index 0 change sign, so r[0][1] = 0.48 is expected at matrix[4] as -0.48.
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) {
      const double seen = view.matrix[4 * j + i] * flip[j];
      EXPECT_NEAR(seen, flip[i] * r[i][j], 1e-9) << i << j;
    }
  }
}

}  // namespace
