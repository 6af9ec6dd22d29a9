/*
 * Exercises NViewMatcher's photo list. The tests cover filling and reusing slots, the growth of
 * pair_matrix, and finding photos by title or path. They also cover removing photos from the
 * workspace or from single models, and the image lists built for views and files. ImageListTest
 * gives each test a fresh PhotoFolder, which writes jpg files with feature files beside them, plus
 * an empty workspace. View and photo hooks are static members (__ViewHooks), so each test that
 * installs them resets them to nullptr before it ends, keeping later tests free of them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/ModelInvariant.h"
#include "engine/tests/PhotoFolder.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"

using korv_test::ModelIsConsistent;
using korv_test::PhotoFolder;
using Model = NViewMatcher::ModelNV;

namespace {

// Cuts the last three characters, so "a.jpg" becomes "a.sift". Only names with a three-letter
// extension map correctly.
std::string SiftOf(const std::string& jpg) { return jpg.substr(0, jpg.size() - 3) + "sift"; }

class ImageListTest : public ::testing::Test {
 protected:
  // Returns the slot AddNewImage chose; 30 features unless given, which the count check relies on.
  int Add(const std::string& title, int features = 30) {
    const std::string jpg = photos.MakePhoto(title, features);
    return ws.AddNewImage(jpg.c_str(), SiftOf(jpg).c_str(), 1);
  }
  void AddMany(int n) {
    for (int k = 0; k < n; ++k) Add("p" + std::to_string(k));
  }

  PhotoFolder photos;
  NViewMatcher ws;
};

// A new workspace hands out slots 0, 1 and 2 in turn, and the current pair follows the two latest
// photos. Removing photo 1 empties its title while image_count stays 3. The next photo goes back
// into slot 1, and the current pair stays 1 and 2.
TEST_F(ImageListTest, FirstPhotosFillThePlaceholdersThenAppend) {
  EXPECT_EQ(Add("a"), 0);
  EXPECT_EQ(ws.current_image, 0);
  EXPECT_EQ(Add("b"), 1);
  EXPECT_EQ(Add("c"), 2);
  EXPECT_EQ(ws.current_pair_first, 1);
  EXPECT_EQ(ws.current_pair_second, 2);
  EXPECT_EQ(ws.current_image, 2);
  EXPECT_STREQ(ws.image_list[2]->title, "c");
  EXPECT_EQ(ws.image_list[2]->index, 2);
  EXPECT_EQ(ws.image_list[2]->count, 30);
  EXPECT_EQ(ws.image_model_count.size(), 3u);
  EXPECT_EQ(ws.GetValidImageNum(), 3);

  // An emptied slot is the next one filled.
  ws.RemoveImage(1, 1, -1);
  EXPECT_EQ(ws.image_list[1]->title[0], 0);
  EXPECT_EQ(ws.GetValidImageNum(), 2);
  EXPECT_EQ(Add("d"), 1);
  EXPECT_STREQ(ws.image_list[1]->title, "d");
  EXPECT_EQ(ws.current_pair_first, 1);
  EXPECT_EQ(ws.current_pair_second, 2);
  EXPECT_EQ(ws.image_count(), 3);
}

// The cases show pair_matrix at 100 rows through slot 99. It doubles to 200 at slot 100 and to 400
// at slot 200, then grows by only 200 to 600 at slot 400.
TEST_F(ImageListTest, PairMatrixGrowsByAtMostTwoHundredRows) {
  photos.MakePhoto("p0", 4);
  struct Step {
    int slot, size;
  } steps[] = {{99, 100}, {100, 200}, {199, 200}, {200, 400}, {399, 400}, {400, 600}};
  int next = 0;
  for (const Step& s : steps) {
    for (; next <= s.slot; ++next) {
      // Extra photos are links to p0's four-feature files, so 401 slots cost little disk space.
      const std::string jpg = next == 0 ? photos.Path("p0.jpg") : photos.LinkPhoto("p0", "p" + std::to_string(next));
      ASSERT_EQ(ws.AddNewImage(jpg.c_str(), SiftOf(jpg).c_str(), 1), next);
    }
    EXPECT_EQ(ws.pair_matrix.size, s.size) << "after slot " << s.slot;
  }
  EXPECT_EQ(ws.getMaxTrack(), 0);
}

// One call gets five paths: a's sift file, which stands for a.jpg, then b, a name without a file,
// a again, and c. Three photos result. Log lines are keyed by the index in paths, and index 3, the
// repeated a, has none.
TEST_F(ImageListTest, AddMultiplePhotoSkipsPresentPhotosAndTakesSiftNamesForPhotos) {
  const std::string a = photos.MakePhoto("a", 10);
  const std::string b = photos.MakePhoto("b", 10);
  photos.MakePhoto("c", 10);
  const std::vector<std::string> paths = {SiftOf(a), b, photos.Path("noext"), a, photos.Path("c.jpg")};
  ws.image_add_mode = 0;
  testing::internal::CaptureStdout();
  ws.AddMultiplePhoto(paths, 0);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(ws.image_count(), 3);
  EXPECT_STREQ(ws.image_list[0]->title, "a");
  EXPECT_STREQ(ws.image_list[0]->extension, "jpg");
  EXPECT_STREQ(ws.image_list[1]->title, "b");
  EXPECT_STREQ(ws.image_list[2]->title, "c");
  EXPECT_NE(log.find("0: "), std::string::npos);
  EXPECT_NE(log.find("4: "), std::string::npos);
  EXPECT_EQ(log.find("3: "), std::string::npos) << "present photo is not added again";

  // The same photo again only becomes the current image.
  ws.AddMultiplePhoto({a}, 0);
  EXPECT_EQ(ws.image_count(), 3);
  EXPECT_EQ(ws.current_image, 0);

  // A photo of the same title in another folder is another photo, unless
  // titles identify photos.
  const std::string other = photos.MakePhoto("b", 10, "other");
  ws.file_title_as_identifier = 1;
  ws.AddMultiplePhoto({other}, 0);
  EXPECT_EQ(ws.image_count(), 3);
  EXPECT_EQ(ws.current_image, 1);
  ws.file_title_as_identifier = 0;
  ws.AddMultiplePhoto({other}, 0);
  EXPECT_EQ(ws.image_count(), 4);
}

// SetImageSIFT refills slot 1 with c: the title and feature count change, the index stays 1. Slot
// 0 keeps a, because c is already in slot 1. Null paths leave slot 0 as it was.
TEST_F(ImageListTest, RefillingASlotReplacesItsPhotoUnlessThePhotoIsPresent) {
  Add("a");
  Add("b");
  const std::string c = photos.MakePhoto("c", 12);
  ws.SetImageSIFT(1, c.c_str(), SiftOf(c).c_str(), 1);
  EXPECT_STREQ(ws.image_list[1]->title, "c");
  EXPECT_EQ(ws.image_list[1]->count, 12);
  EXPECT_EQ(ws.image_list[1]->index, 1);
  ws.SetImageSIFT(0, c.c_str(), SiftOf(c).c_str(), 1);
  EXPECT_STREQ(ws.image_list[0]->title, "a") << "c is in the list already";
  ws.SetImageSIFT(0, nullptr, nullptr, 1);
  EXPECT_STREQ(ws.image_list[0]->title, "a");
}

TEST_F(ImageListTest, AddPhotoPathTakesTheWorkingFolderInNameOrder) {
  for (const char* title : {"m", "b", "x"}) photos.MakePhoto(title, 5);
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  // AddPhotoPath reads the working folder, so the test moves into the photo folder and moves back
  // before any assertion can end the test early.
  ASSERT_EQ(chdir(photos.folder().c_str()), 0);
  ws.image_add_mode = 0;
  ws.AddPhotoPath(0);
  ASSERT_EQ(chdir(previous), 0);
  ASSERT_EQ(ws.image_count(), 3);
  EXPECT_STREQ(ws.image_list[0]->title, "b");
  EXPECT_STREQ(ws.image_list[1]->title, "m");
  EXPECT_STREQ(ws.image_list[2]->title, "x");
}

// In each case the height is three quarters of the width, truncated: 1638 × 0.75 = 1228.5 gives
// 1228. An absurd focal length gives 1 << 24 on both sides. Each case uses a fresh workspace, so
// the slot is always 0.
TEST_F(ImageListTest, CameraOnlyPhotosTakeSizeFromFocalAndReuseOnlyTheFirstTwoSlots) {
  struct Case {
    double focal;
    int width, height;
  } cases[] = {{1000, 800, 600}, {8192, 3276, 2457}, {2048, 1638, 1228},
               {1e30, 1 << 24, 1 << 24}};  // absurd focal from a damaged file: clamped
  for (const Case& c : cases) {
    NViewMatcher fresh;
    const int slot = fresh.AddNullImage("cam", c.focal);
    EXPECT_EQ(slot, 0);
    BasicImage* p = fresh.image_list[slot];
    EXPECT_EQ(p->PhotoINFO::width, c.width) << c.focal;
    EXPECT_EQ(p->PhotoINFO::height, c.height) << c.focal;
    EXPECT_EQ(p->BitmapRGBI::width, c.width);
    EXPECT_EQ(p->BitmapRGBI::bits, 0);
    EXPECT_EQ(p->focal_length, static_cast<float>(c.focal));
    EXPECT_EQ(p->focal_state, PhotoINFO::FOCAL_TRUSTED);
  }
  Add("a");
  Add("b");
  Add("c");
  // Slot 2 is emptied, yet a camera-only photo goes to slot 3, past the first two slots.
  ws.RemoveImage(2, 1, -1);
  EXPECT_EQ(ws.AddNullImage("cam", 1000), 3) << "slot 2 is not reused for a camera-only photo";
}

TEST_F(ImageListTest, CameraOnlySlotsStayInsideThePairMatrix) {
  // 130 slots exceed the 100 rows of a new pair_matrix, so the matrix must have grown for
  // camera-only photos as well.
  for (int k = 0; k < 130; ++k) ws.AddNullImage(("c" + std::to_string(k)).c_str(), 1000);
  EXPECT_GE(ws.pair_matrix.size, ws.image_count());
  ws.RemoveImage(125, 1, -1);
  ws.ReleaseMatches();
  EXPECT_EQ(ws.getMaxIMatch(), 0);
  EXPECT_EQ(ws.getMatchSizeMB(), 0);
}

// FindImageByTitle needs the whole title. FindImageByPartialTitle returns the first slot whose
// title contains the text, and "" matches slot 0. FindImageByPath adds .jpg when it is missing and
// also checks the folder. With file_title_as_identifier set, a path to another folder matches by
// title, but the relative-path search still does not.
TEST_F(ImageListTest, FindingPhotos) {
  Add("house1");
  Add("house12");
  Add("tree");
  EXPECT_EQ(ws.FindImageByTitle("house12"), 1);
  EXPECT_EQ(ws.FindImageByTitle("house"), -1);
  EXPECT_EQ(ws.FindImageByPartialTitle("house"), 0);
  EXPECT_EQ(ws.FindImageByPartialTitle("12"), 1);
  EXPECT_EQ(ws.FindImageByPartialTitle(""), 0);
  EXPECT_EQ(ws.FindImageByPartialTitle("x"), -1);
  EXPECT_EQ(ws.FindImageByPath(photos.Path("tree.jpg").c_str()), 2);
  EXPECT_EQ(ws.FindImageByPath(photos.Path("tree").c_str()), 2) << ".jpg is assumed";
  EXPECT_EQ(ws.FindImageByRelativePath(photos.Path("house1.jpg").c_str()), 0);
  const std::string other = photos.MakePhoto("tree", 5, "elsewhere");
  EXPECT_EQ(ws.FindImageByPath(other.c_str()), -1);
  ws.file_title_as_identifier = 1;
  EXPECT_EQ(ws.FindImageByPath(other.c_str()), 2);
  EXPECT_EQ(ws.FindImageByRelativePath(other.c_str()), -1);
}

// Model a has cameras 0 and 2; model b has 0, 1, 2 and 3. Removing photo 2 leaves a with one
// camera, so a is reset, and b loses camera 2. Pair (2, 4) keeps its matcher but is cleared, with
// NF and NM at 0 and GE at 100. Model counts become {1, 1, 0, 1, 0}, because photo 0 is left only
// in b.
TEST_F(ImageListTest, RemovingAPhotoTakesItOutOfEveryModelAndClearsItsPairs) {
  AddMany(5);
  Model* a = ws.model_list[0];
  Model* b = ws.NewModelNV();
  const std::vector<int> cameras_a = {0, 2}, cameras_b = {0, 1, 2, 3};
  for (Model* m : {a, b}) {
    m->ResetModelNV();
    m->ReallocateModelNV(ws.image_count(), 4);
    for (int c : (m == a ? cameras_a : cameras_b)) m->AddFrameToModelNV(c, 0);
    m->track_count = 2;  // one id handed out: the model counts
  }
  // Fills image_model_count from the models: photo 2 is in both, hence 2.
  ws.GetModeldImageMask();
  TwoViewMatcher* m = new TwoViewMatcher(*ws.image_list[2], *ws.image_list[4]);
  ws.pair_matrix.at(2, 4) = m;
  m->NF = 40;
  m->NM = 90;
  m->GE = 3;
  EXPECT_EQ(ws.image_model_count[2], 2);

  ws.RemoveImage(2, 1, -1);
  EXPECT_EQ(a->track_count, 1) << "two cameras left: the model is reset";
  EXPECT_EQ(b->camera_list, (std::vector<int>{0, 1, 3}));
  EXPECT_TRUE(ModelIsConsistent(*b));
  EXPECT_EQ(ws.pair_matrix.at(2, 4), m) << "kept, cleared";
  EXPECT_EQ(m->NF, 0);
  EXPECT_EQ(m->NM, 0);
  EXPECT_EQ(m->GE, 100);
  EXPECT_EQ(ws.image_list[2]->title[0], 0);
  EXPECT_EQ(ws.image_list[2]->count, 0);
  EXPECT_EQ(ws.image_count(), 5);
  EXPECT_EQ(ws.image_model_count, (std::vector<int>{1, 1, 0, 1, 0}));

  // Out of one model only.
  ws.RemoveImage(3, 0, 1);
  EXPECT_EQ(b->camera_list, (std::vector<int>{0, 1}));
  EXPECT_STREQ(ws.image_list[3]->title, "p3");

  // Indices -1 and 5 are out of range and slot 2 is already empty, so only the earlier removal
  // counts: 5 - 1 = 4.
  ws.RemoveImage(-1, 1, -1);
  ws.RemoveImage(5, 1, -1);
  ws.RemoveImage(2, 1, -1);  // already empty
  EXPECT_EQ(ws.GetValidImageNum(), 4);
}

TEST_F(ImageListTest, RemovingIsolatedModelledOrUnmodelledPhotos) {
  AddMany(6);
  // pair_matrix.at returns a reference to the slot's pointer, so a matcher created here is stored
  // in the matrix.
  auto pair = [&](int i, int j, int nf) {
    TwoViewMatcher*& m = ws.pair_matrix.at(i, j);
    if (!m) m = new TwoViewMatcher(*ws.image_list[i], *ws.image_list[j]);
    m->NF = nf;
  };
  pair(0, 2, 40);
  pair(1, 3, 14);
  pair(3, 4, 15);
  // Photo 3 stays with a best NF of 15 while photo 1 goes with 14, so the minimum lies at 15.
  // Photo 5 has no pair at all.
  ws.RemoveIsolateImages();
  EXPECT_EQ(ws.GetValidImageNum(), 4);
  EXPECT_EQ(ws.image_list[1]->title[0], 0) << "its best pair is below the minimum";
  EXPECT_EQ(ws.image_list[5]->title[0], 0) << "no pair at all";

  ws.model_list[0]->AddFrameToModelNV(2, 1);
  ws.model_list[0]->AddFrameToModelNV(3, 1);
  ws.GetModeldImageMask();
  // Removes the photos in no model (0 and 4), keeping 2 and 3; RemoveMatchImages then removes the
  // modelled ones.
  ws.RemoveUnmatchImages();
  EXPECT_EQ(ws.GetValidImageNum(), 2);
  EXPECT_STREQ(ws.image_list[2]->title, "p2");
  ws.RemoveMatchImages();
  EXPECT_EQ(ws.GetValidImageNum(), 0);
}

// Deleting current photo 7 from the workspace moves current_image to 3, the other photo of pair
// (3, 7). Removing selected cameras 5 and 2 from the model leaves camera 3 alone, and it goes too,
// so three are counted. The model then has no points and is replaced by an empty one. A third call
// finds p3 in no model and returns 0 with an error line.
TEST_F(ImageListTest, DeleteSelectedPhotoMovesToTheOtherPhotoOfThePair) {
  AddMany(8);
  Model* model = ws.model_list[0];
  model->ResetModelNV();
  model->ReallocateModelNV(ws.image_count(), 4);
  for (int c : {2, 3, 5, 7}) model->AddFrameToModelNV(c, 0);
  model->track_count = 3;
  ws.current_pair_first = 3;
  ws.current_pair_second = 7;
  ws.current_image = 7;
  // The log says what went; the result counts it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(ws.DeleteSelectedPhoto(1, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "1 photo deleted from the workspace\r\n");
  EXPECT_EQ(ws.image_list[7]->title[0], 0);
  EXPECT_EQ(ws.current_image, 3);

  // The selection ends at -1.
  const int selection[] = {5, 2, -1};
  model->SetImageSelection(selection);
  // The second removal leaves one camera, which goes with it: three went.
  testing::internal::CaptureStdout();
  EXPECT_EQ(ws.DeleteSelectedPhoto(0, 1), 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "3 cameras removed from model #0\r\nModel #0 has no points left and is deleted\r\n");
  EXPECT_TRUE(model->selected_images.empty());
  EXPECT_STREQ(ws.image_list[5]->title, "p5") << "left the model only";
  // One camera was left: the model went the way of a model without tracks.
  EXPECT_EQ(ws.model_list.size(), 1u);
  EXPECT_TRUE(ws.model_list[0]->camera_list.empty());

  // Nothing left to take: nothing counted, and the log says why.
  testing::internal::CaptureStdout();
  EXPECT_EQ(ws.DeleteSelectedPhoto(0, 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: the current photo p3 is no camera of model #0; nothing was removed\r\n");
}

// Every camera of the model selected and deleted: the count is all of
// them, though the last two go together.
TEST_F(ImageListTest, DeletingEverySelectedCameraCountsThemAll) {
  // Nine selected cameras: removing the eighth would leave one, which goes with it, yet the count
  // is still all nine.
  const int n = 9;
  AddMany(n);
  Model* model = ws.model_list[0];
  model->ResetModelNV();
  model->ReallocateModelNV(ws.image_count(), 4);
  std::vector<int> selection;
  for (int c = 0; c < n; ++c) {
    model->AddFrameToModelNV(c, 0);
    selection.push_back(c);
  }
  selection.push_back(-1);
  model->track_count = 3;
  model->SetImageSelection(selection.data());
  testing::internal::CaptureStdout();
  EXPECT_EQ(ws.DeleteSelectedPhoto(0, 1), n);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "9 cameras removed from model #0\r\nModel #0 has no points left and is deleted\r\n");
  EXPECT_EQ(ws.GetMatchedImageCount(), 0);
}

// Entries of 0 delete their photo: two of four go. valid_image_count and the spanning forest are
// reset. A shorter vector keeps the slots past its end, and nothing deleted means nothing printed.
TEST_F(ImageListTest, DeletePhotoNotUsedRemovesUnusedPhotosAndDropsTheForest) {
  AddMany(4);
  ws.valid_image_count = 4;
  ws.spanning_forest.adjacency.init(4, 4);
  testing::internal::CaptureStdout();
  ws.DeletePhotoNotUsed({1, 0, 1, 0});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "2 images deleted\r\n");
  EXPECT_EQ(ws.GetValidImageNum(), 2);
  EXPECT_EQ(ws.valid_image_count, 0);
  EXPECT_EQ(ws.spanning_forest.adjacency.width, 0);

  testing::internal::CaptureStdout();
  ws.DeletePhotoNotUsed({1, 1});  // slots beyond the list are kept
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(ws.GetValidImageNum(), 2);
}

// With several models, modelled photos come first in slot order (1, then 3), followed by the
// others (0 next). With single_model set, only that model's cameras are listed, in camera order, 3
// before 1. GetFullImageList replaces the vector's contents with full paths and writes the space
// in "my photo" as a double quote.
TEST_F(ImageListTest, ImageListsForViewsAndModelFiles) {
  AddMany(4);
  const std::string spaced = photos.MakePhoto("my photo", 5);
  ws.AddNewImage(spaced.c_str(), SiftOf(spaced).c_str(), 1);
  ws.model_list[0]->AddFrameToModelNV(3, 1);
  ws.model_list[0]->AddFrameToModelNV(1, 1);
  ws.GetModeldImageMask();

  std::vector<BasicImage*> shown;
  ws.GetNVImageList(shown);
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0], ws.image_list[1]);
  EXPECT_EQ(shown[1], ws.image_list[3]);
  EXPECT_EQ(shown[2], ws.image_list[0]);
  shown.clear();
  ws.visual_param.single_model = 1;
  ws.GetNVImageList(shown);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], ws.image_list[3]) << "camera order";

  std::vector<std::string> names = {"stale"};
  ws.GetFullImageList(names);
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], photos.Path("p0.jpg"));
  std::string expected = photos.Path("my\"photo.jpg");
  EXPECT_EQ(names[4], expected);
}

// locks goes up and down with lock and unlock, so 0 at the end means the calls were balanced.
// released records the index of each photo whose full-paint textures were let go.
class CountingViewHooks : public NViewMatcherViewHooks {
 public:
  void LockContext(GLContext*) override { ++locks; }
  void UnlockContext(GLContext*) override { --locks; }
  void SignalPaint(GLContext*) override { ++paints; }
  void ReleaseFullPaintTexList(BasicImage& photo) override { released.push_back(photo.index); }
  void ReleaseThumbnailTexture(BasicImage&) override {}
  int AssertThumbnail(BasicImage&, int) override { return 1; }
  int locks = 0;
  int paints = 0;
  std::vector<int> released;
};

// Twelve frames, each painting one new photo, keep the ten latest in painted_images with the
// newest first; photos 0 and 1 fall out and are released. Repainting photo 5 moves it to the front
// without a duplicate and clears its flag. Photos drawn at level 2 from pixel rows keep them only
// while in the current pair: 13 keeps them, 12 loses them.
TEST_F(ImageListTest, FinishFrameKeepsTexturesOfTheTenLatestPaintedPhotos) {
  AddMany(14);
  CountingViewHooks hooks;
  NViewMatcher::__ViewHooks = &hooks;
  for (int a = 0; a < 12; ++a) {
    ws.image_list[a]->undistorted_drawn = 1;
    ws.FinishFrame();
  }
  EXPECT_EQ(ws.painted_images.size(), 10u);
  EXPECT_EQ(ws.painted_images.front(), 11);
  EXPECT_EQ(hooks.released, (std::vector<int>{0, 1}));
  // Painting an older photo again moves it to the front without duplicates.
  ws.image_list[5]->undistorted_drawn = 1;
  ws.FinishFrame();
  EXPECT_EQ(ws.painted_images.front(), 5);
  EXPECT_EQ(std::count(ws.painted_images.begin(), ws.painted_images.end(), 5), 1);
  EXPECT_EQ(ws.image_list[5]->undistorted_drawn, 0);

  // A photo drawn from its pixel rows keeps them only inside the current pair.
  for (int a : {12, 13}) {
    ws.image_list[a]->GetPixelData();
    ws.image_list[a]->undistorted_drawn = 2;
  }
  ws.current_pair_first = 0;
  ws.current_pair_second = 13;
  ws.FinishFrame();
  EXPECT_EQ(ws.image_list[12]->pixels, nullptr);
  EXPECT_NE(ws.image_list[13]->pixels, nullptr);
  EXPECT_EQ(hooks.locks, 0);
  NViewMatcher::__ViewHooks = nullptr;
}

// Counts the photo hooks' make-current calls next to the workspace's.
class CountingPhotoHooks : public BasicImageViewHooks {
 public:
  // The comma expression counts the entry and returns 1.
  int EnterContext(GLContext*) override { return ++entered, 1; }
  void LeaveContext(GLContext*) override { ++left; }
  void LockContext(GLContext*) override {}
  void UnlockContext(GLContext*) override {}
  void CreateThumbnail(BasicImage&) override {}
  void DeleteGLObjects(BasicImage&) override {}
  int entered = 0;
  int left = 0;
};

// Photo 1 has a thumbnail texture, so removing it releases its textures through one enter and
// leave of the context. Photo 2 has no pictures and causes neither.
TEST_F(ImageListTest, RemovingAPhotoDeletesItsPicturesOnTheViewsContext) {
  AddMany(3);
  CountingViewHooks hooks;
  CountingPhotoHooks photo_hooks;
  NViewMatcher::__ViewHooks = &hooks;
  BasicImage::__ViewHooks = &photo_hooks;
  int context_stand_in = 0;
  ws.gl_context = reinterpret_cast<GLContext*>(&context_stand_in);
  ws.image_list[1]->thumbnail_texture = 5;
  ws.RemoveImage(1, 1, -1);
  ws.RemoveImage(2, 1, -1);  // no pictures: the context is left alone
  EXPECT_EQ(hooks.released, (std::vector<int>{1}));
  EXPECT_EQ(photo_hooks.entered, 1);
  EXPECT_EQ(photo_hooks.left, 1);
  EXPECT_EQ(hooks.locks, 0) << "data lock released";
  ws.gl_context = nullptr;
  NViewMatcher::__ViewHooks = nullptr;
  BasicImage::__ViewHooks = nullptr;
}

}  // namespace

namespace {

// Looks at the photo each time the view's lock is let go at last: a painter
// that takes it next must find a named slot with its size.
class NamingCheckHooks : public BasicImageViewHooks {
 public:
  // Entering and leaving pass through lock and unlock, so depth counts both kinds of nesting.
  int EnterContext(GLContext* c) override { return LockContext(c), 1; }
  void LeaveContext(GLContext* c) override { UnlockContext(c); }
  void LockContext(GLContext*) override { ++depth; }
  void UnlockContext(GLContext*) override {
    // Acts only on the outermost unlock of a titled photo. unsized counts each such release where
    // either width is still 0.
    if (--depth == 0 && photo && photo->title[0] != 0) {
      ++releases;
      unsized += photo->PhotoINFO::width == 0 || photo->BitmapRGBI::width == 0;
    }
  }
  void CreateThumbnail(BasicImage&) override {}
  void DeleteGLObjects(BasicImage&) override {}
  const BasicImage* photo = nullptr;
  int depth = 0, releases = 0, unsized = 0;
};

// AddNullImage must give slot 0 its title and its size before the outermost lock is released. Any
// release that shows a title without a size counts in unsized. Focal length 1000 gives the
// 800-pixel width.
TEST(CameraOnlyPhotos, ASlotIsNamedAndSizedInOneStepUnderTheViewsLock) {
  NamingCheckHooks hooks;
  BasicImage::__ViewHooks = &hooks;
  int context_stand_in = 0;
  {
    // The inner block ends the workspace's life while the hooks are still installed; they are
    // reset only after it closes.
    NViewMatcher ws;
    for (BasicImage* p : ws.image_list) p->gl_context = reinterpret_cast<GLContext*>(&context_stand_in);
    hooks.photo = ws.image_list[0];
    ASSERT_EQ(ws.AddNullImage("cam.jpg", 1000), 0);
    EXPECT_GT(hooks.releases, 0) << "named under the view's lock";
    EXPECT_EQ(hooks.unsized, 0) << "named before it was sized";
    EXPECT_EQ(hooks.depth, 0);
    EXPECT_EQ(ws.image_list[0]->PhotoINFO::width, 800);
    for (BasicImage* p : ws.image_list) p->gl_context = nullptr;
  }
  BasicImage::__ViewHooks = nullptr;
}

}  // namespace
