/*
 * Exercises the bookkeeping of the NViewMatcher workspace on camera-only photos. It covers the
 * initial placeholders, the track and memory estimates, and how the model list is deleted, sorted
 * and pruned. It also checks what a reset keeps, which matchers and feature buffers the release
 * calls free, how the current pair follows the current image, when the view hooks take the data
 * lock, and delayed pixel loading. Helpers build state directly by writing matcher NF values and
 * model track counts, so most tests depend on these counters rather than on real matching.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/ModelInvariant.h"
#include "engine/tests/PhotoFolder.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"

using korv_test::ModelIsConsistent;
using Model = NViewMatcher::ModelNV;

namespace {

// n camera-only photos in slots 0 .. n-1.
void AddPhotos(NViewMatcher& ws, int n) {
  // The first two photos fill the placeholder slots, so n photos give image_count() == n; the
  // reset test later sees their focal 1000 replaced by 1500.
  for (int k = 0; k < n; ++k) ws.AddNullImage(("photo" + std::to_string(k)).c_str(), 1000);
}

// Reuses a matcher already in the pair matrix, such as the placeholder at (0, 1), and only sets
// its NF; otherwise a new matcher for images i, j is created and stored in the matrix.
TwoViewMatcher* SetPair(NViewMatcher& ws, int i, int j, int nf) {
  TwoViewMatcher*& m = ws.pair_matrix.at(i, j);
  if (!m) m = new TwoViewMatcher(*ws.image_list[i], *ws.image_list[j]);
  m->NF = nf;
  return m;
}

// A model with the given cameras and track_count (ids handed out).
Model* MakeModel(NViewMatcher& ws, Model* model, const std::vector<int>& cameras, int tracks) {
  model->ResetModelNV();
  model->ReallocateModelNV(ws.image_count(), tracks + 1);
  for (int c : cameras) model->AddFrameToModelNV(c, 1);
  model->track_count = tracks;
  return model;
}

TEST(Workspace, StartsWithTwoPlaceholdersOneMatcherAndOneModel) {
  NViewMatcher ws;
  EXPECT_EQ(ws.image_count(), 2);
  // The pair matrix is sized for 100 photos although only two slots are used.
  EXPECT_EQ(ws.pair_matrix.size, 100);
  int matchers = 0;
  // Counts matchers over the upper triangle, diagonal included, since pairs are stored with the
  // lower slot first.
  for (int i = 0; i < ws.pair_matrix.size; ++i)
    for (int j = i; j < ws.pair_matrix.size; ++j) matchers += ws.pair_matrix.at(i, j) != nullptr;
  EXPECT_EQ(matchers, 1);
  ASSERT_NE(ws.pair_matrix.at(0, 1), nullptr);
  EXPECT_EQ(ws.pair_matrix.at(0, 1)->image1, ws.image_list[0]);
  EXPECT_EQ(ws.model_list.size(), 1u);
  EXPECT_EQ(ws.model_list[0]->camera_scale, 1.0);
  EXPECT_EQ(ws.model_list[0]->workspace, &ws);
  EXPECT_EQ(ws.current_pair_first, 0);
  EXPECT_EQ(ws.current_pair_second, 1);
  EXPECT_EQ(ws.loading_image, -1);
  EXPECT_EQ(ws.initial_pair[0], -1);
  EXPECT_EQ(ws.initial_pair[1], -1);
  EXPECT_EQ(ws.image_model_count, (std::vector<int>{0, 0}));
  EXPECT_EQ(ws.GetValidImageNum(), 0);
  EXPECT_EQ(ws.gl_context, nullptr);
}

TEST(Workspace, MaxTrackEstimate) {
  // Photos 1 and 2 each take their largest NF with an earlier photo, and the sum is doubled. In
  // the first case photo 1 gets 0 and photo 2 gets max(40, 60) = 60, giving 2 x 60 = 120. The last
  // case would give 2 x (1500 + 9000) = 21000 and is capped at 20000.
  struct Case {
    int nf02, nf12, nf01, extra, expected;
  } cases[] = {
      {40, 60, 0, 0, 120},      // best pair per later image, twice
      {40, -1, 0, 0, 80},       // failed pairs count as 0
      {40, 60, 30, 0, 180},
      {9000, 9000, 1500, 0, 20000},  // capped
  };
  for (const Case& c : cases) {
    NViewMatcher ws;
    AddPhotos(ws, 3);
    SetPair(ws, 0, 2, c.nf02);
    SetPair(ws, 1, 2, c.nf12);
    ws.pair_matrix.at(0, 1)->NF = c.nf01;
    EXPECT_EQ(ws.getMaxTrack(), c.expected) << c.nf02 << " " << c.nf12 << " " << c.nf01;
    // getMaxIMatch is the plain maximum NF over the three pairs, and getMaxPoint equals it.
    EXPECT_EQ(ws.getMaxIMatch(), std::max({c.nf02, c.nf12, c.nf01}));
    EXPECT_EQ(ws.getMaxPoint(), ws.getMaxIMatch());
  }
}

TEST(Workspace, MatchAndFeatureMemoryEstimates) {
  NViewMatcher ws;
  // An empty workspace stays far below 100 MB, so nothing is printed.
  testing::internal::CaptureStdout();
  EXPECT_EQ(ws.getMatchSizeMB(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(ws.match_size_mb, 0);

  AddPhotos(ws, 3);
  ws.image_list[2]->ResizeFeatureData(200000, 5);
  ws.image_list[1]->ResizeFeatureData(100, 5);
  EXPECT_EQ(ws.getMaxFeature(), 200000);
  // 4 bytes times 200100 features (both photos) times 5 values is 4002000 bytes, which shifts down
  // to 3 MB.
  EXPECT_EQ(ws.getFeatureSizeMB(0), int((4LL * 200100 * 5) >> 20));
  // Passing 50 yields 0 although the same data measured 3 MB.
  EXPECT_EQ(ws.getFeatureSizeMB(50), 0);
  ws.param_less_visualization_data = 1;
  // With less visualization data the per-feature count drops from 5 to 3: 2401200 bytes, or 2 MB.
  EXPECT_EQ(ws.getFeatureSizeMB(0), int((4LL * 200100 * 3) >> 20));

  // Two large matchers go over 100 MB and are reported.
  for (int j : {1, 2}) {
    // j = 1 reuses the placeholder at (0, 1), so the two records are the placeholder and a new
    // matcher at (0, 2).
    TwoViewMatcher* m = SetPair(ws, 0, j, 10);
    m->inlier_matches.init(8000000, 2);
  }
  testing::internal::CaptureStdout();
  const int mb = ws.getMatchSizeMB();
  const std::string log = testing::internal::GetCapturedStdout();
  // A 100 x 100 matrix at 4 bytes per entry plus, per matcher, 304 bytes and 16000000 ints of
  // inliers: 128040608 bytes, or 122 MB.
  EXPECT_EQ(mb, int((100LL * 100 * 4 + 2 * (304 + 4LL * 16000000)) >> 20));
  EXPECT_EQ(log, std::to_string(mb) + "MB used to store 2 matching records;\r\n");
}

TEST(Workspace, DeletingModelsKeepsTheListAndTheCurrentModel) {
  NViewMatcher ws;
  AddPhotos(ws, 4);
  MakeModel(ws, ws.model_list[0], {0, 1}, 5);
  ws.DeleteModelNV(0);
  EXPECT_EQ(ws.model_list.size(), 1u) << "the only model is emptied, not removed";
  EXPECT_TRUE(ws.model_list[0]->camera_list.empty());

  // Three models now: the emptied first one, m1 and m2.
  for (int k = 0; k < 2; ++k) ws.NewModelNV();
  Model* m1 = ws.model_list[1];
  Model* m2 = ws.model_list[2];
  ws.current_model = 2;
  // Deleting model 0 shifts m2 from index 2 to 1, and current_model follows it.
  ws.DeleteModelNV(0);
  EXPECT_EQ(ws.current_model, 1);
  EXPECT_EQ(ws.model_list[1], m2);
  // The current model stays the model it was when an earlier one goes.
  ws.current_model = 0;
  ws.NewModelNV();
  ws.current_model = 1;
  ws.DeleteModelNV(0);
  EXPECT_EQ(ws.current_model, 0);
  EXPECT_EQ(ws.model_list[0], m2);
  (void)m1;
}

TEST(Workspace, DeleteCurrentModelKeepingOnlyItAndDeleteAll) {
  NViewMatcher ws;
  AddPhotos(ws, 6);
  for (int k = 0; k < 4; ++k) ws.NewModelNV();
  MakeModel(ws, ws.model_list[2], {3, 4}, 3);
  Model* keep = ws.model_list[2];
  ws.current_model = 2;
  // Argument 1 keeps only the current model and removes the other four, while camera 3 still
  // counts one model.
  ws.DeleteCurrentModel(1);
  ASSERT_EQ(ws.model_list.size(), 1u);
  EXPECT_EQ(ws.model_list[0], keep);
  EXPECT_EQ(ws.current_model, 0);
  EXPECT_EQ(ws.image_model_count[3], 1);

  ws.NewModelNV();
  ws.current_model = 1;
  // Argument 0 removes just the current, empty model, leaving the kept one.
  ws.DeleteCurrentModel(0);
  EXPECT_EQ(ws.model_list.size(), 1u);
  EXPECT_EQ(ws.model_list[0], keep);

  ws.nvm_path = "x.nvm";
  ws.NewModelNV();
  // Unlike a reset, deleting all models also clears nvm_path and zeroes every photo's model count,
  // leaving one empty model.
  ws.DeleteAllModelNV();
  EXPECT_EQ(ws.model_list.size(), 1u);
  EXPECT_TRUE(ws.model_list[0]->camera_list.empty());
  EXPECT_TRUE(ws.nvm_path.empty());
  EXPECT_EQ(ws.image_model_count[3], 0);
}

TEST(Workspace, SortOrdersByCamerasThenTracksAndDropsTracklessModels) {
  NViewMatcher ws;
  AddPhotos(ws, 70);
  // Two thirty-camera models let the track count break the tie.
  std::vector<int> ten, thirty_a, thirty_b;
  for (int k = 0; k < 10; ++k) ten.push_back(k);
  for (int k = 0; k < 30; ++k) thirty_a.push_back(k + 10);
  for (int k = 0; k < 30; ++k) thirty_b.push_back(k + 40);
  Model* a = MakeModel(ws, ws.model_list[0], ten, 100);
  Model* b = MakeModel(ws, ws.NewModelNV(), thirty_a, 50);
  Model* c = MakeModel(ws, ws.NewModelNV(), thirty_b, 80);
  // A model with no cameras, though its track count is 1.
  Model* empty = MakeModel(ws, ws.NewModelNV(), {}, 1);
  (void)empty;
  ws.current_model = 0;
  // Most cameras come first and ties go to more tracks, so c (30, 80) precedes b (30, 50), and a
  // (10, 100) comes last despite having the most tracks. The camera-less model is removed.
  ws.SortModelNV();
  ASSERT_EQ(ws.model_list.size(), 3u);
  EXPECT_EQ(ws.model_list[0], c);
  EXPECT_EQ(ws.model_list[1], b);
  EXPECT_EQ(ws.model_list[2], a);
  EXPECT_EQ(ws.current_model, 2) << "follows its model";
  // Sorting leaves tried_mask sized to the 70 photos with every entry cleared.
  for (Model* m : ws.model_list) EXPECT_EQ(m->tried_mask, std::vector<unsigned char>(70, 0));
}

TEST(Workspace, RedundantModelsAreDeletedFromTheBack) {
  NViewMatcher ws;
  AddPhotos(ws, 6);
  Model* first = MakeModel(ws, ws.model_list[0], {0, 1, 2}, 10);
  MakeModel(ws, ws.NewModelNV(), {0, 1, 2}, 10);
  testing::internal::CaptureStdout();
  // The second model repeats the first's cameras, so it goes. The first survives and keeps three
  // cameras that no other model holds.
  ws.DeleteRedundantModels();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "NOTE: 1 small models are deleted\r\n");
  ASSERT_EQ(ws.model_list.size(), 1u);
  EXPECT_EQ(ws.model_list[0], first);
  EXPECT_EQ(ws.GetExclusiveFrameCount(first), 3);
  EXPECT_EQ(ws.GetMatchedImageCount(), 3);
}

TEST(Workspace, ResetKeepsThePlaceholderObjectsAndFreesTheRest) {
  NViewMatcher ws;
  AddPhotos(ws, 50);
  BasicImage* p0 = ws.image_list[0];
  BasicImage* p1 = ws.image_list[1];
  // The placeholder gets nonzero NF, GE and NP so the reset's effect on each field shows.
  TwoViewMatcher* placeholder = ws.pair_matrix.at(0, 1);
  placeholder->NF = 30;
  placeholder->GE = 2;
  placeholder->NP = 4;
  // Two extra matchers that the reset must remove.
  SetPair(ws, 3, 40, 20);
  SetPair(ws, 1, 7, 20);
  Model* first = MakeModel(ws, ws.model_list[0], {3, 4, 5}, 4);
  MakeModel(ws, ws.NewModelNV(), {6, 7}, 3);
  ws.current_model = 1;
  ws.current_image = 7;
  ws.initial_pair[0] = 3;
  ws.loaded_match_records = 12;
  ws.transform_data.control_points.resize(2);
  ws.transform_data.picked_index = 1;
  // nvm_path is set to show that a reset, unlike DeleteAllModelNV, keeps it.
  ws.nvm_path = "kept.nvm";

  ws.ResetNViewMatch();
  EXPECT_EQ(ws.image_count(), 2);
  EXPECT_EQ(ws.image_list[0], p0);
  EXPECT_EQ(ws.image_list[1], p1);
  // The placeholders survive as the same objects, with an empty title and focal 1500 instead of
  // 1000.
  EXPECT_EQ(p0->title[0], 0);
  EXPECT_EQ(p1->focal_length, 1500);
  EXPECT_EQ(ws.pair_matrix.at(0, 1), placeholder);
  EXPECT_EQ(placeholder->NF, 0);
  // GE returns to 100 and NF to 0, while NP keeps 4.
  EXPECT_EQ(placeholder->GE, 100);
  EXPECT_EQ(placeholder->NP, 4) << "left as it was";
  EXPECT_EQ(ws.pair_matrix.at(1, 7), nullptr);
  EXPECT_EQ(ws.pair_matrix.at(3, 40), nullptr);
  ASSERT_EQ(ws.model_list.size(), 1u);
  EXPECT_EQ(ws.model_list[0], first);
  EXPECT_TRUE(first->camera_list.empty());
  // The emptied first model is reused as the only model and must pass the shared model checks.
  EXPECT_TRUE(ModelIsConsistent(*first));
  EXPECT_EQ(ws.current_model, 0);
  EXPECT_EQ(ws.current_image, 0);
  EXPECT_EQ(ws.initial_pair[0], -1);
  EXPECT_EQ(ws.image_model_count, (std::vector<int>{0, 0}));
  EXPECT_EQ(ws.loaded_match_records, 0);
  EXPECT_TRUE(ws.transform_data.control_points.empty());
  EXPECT_EQ(ws.transform_data.picked_index, -1);
  EXPECT_EQ(ws.visual_param.image_list_changed, 1);
  EXPECT_EQ(ws.nvm_path, "kept.nvm");

  // The workspace works as new afterwards.
  AddPhotos(ws, 3);
  // New photos refill the placeholder slots first, so three photos give three images.
  EXPECT_EQ(ws.image_count(), 3);
  EXPECT_EQ(ws.GetValidImageNum(), 3);
}

TEST(Workspace, ReleasesKeepThePlaceholderMatcher) {
  NViewMatcher ws;
  AddPhotos(ws, 5);
  SetPair(ws, 0, 2, 20);
  SetPair(ws, 2, 4, 20);
  SetPair(ws, 1, 3, 20);
  Model* model = MakeModel(ws, ws.model_list[0], {0, 1, 4, 2}, 3);
  // The model has cameras 0, 1, 4 and 2. Matchers between two of them go, but the placeholder (0,
  // 1) stays, and (1, 3) stays because photo 3 is not in the model.
  ws.ReleaseUsedMatch(model);
  EXPECT_EQ(ws.pair_matrix.at(0, 2), nullptr);
  EXPECT_EQ(ws.pair_matrix.at(2, 4), nullptr);
  EXPECT_NE(ws.pair_matrix.at(1, 3), nullptr);
  EXPECT_NE(ws.pair_matrix.at(0, 1), nullptr);
  // Frees every remaining matcher except the placeholder.
  ws.ReleaseMatches();
  EXPECT_EQ(ws.pair_matrix.at(1, 3), nullptr);
  EXPECT_NE(ws.pair_matrix.at(0, 1), nullptr);

  ws.image_list[3]->ResizeFeatureData(10, 5);
  // Descriptors are freed on their own while locations stay, until ReleaseFeatureData frees those
  // too.
  ws.ReleaseDescriptorData();
  EXPECT_EQ(ws.image_list[3]->descriptors, nullptr);
  EXPECT_NE(ws.image_list[3]->locations, nullptr);
  ws.ReleaseFeatureData();
  EXPECT_EQ(ws.image_list[3]->locations, nullptr);
}

TEST(Workspace, CurrentImageMovesTheOtherMemberOfThePair) {
  NViewMatcher ws;
  AddPhotos(ws, 8);
  ws.current_pair_first = 2;
  ws.current_pair_second = 5;
  ws.current_image = 5;
  // Current image 5 is the second member, so the first member moves to 1.
  ws.SetCurrentImage(1);
  EXPECT_EQ(ws.current_pair_first, 1);
  EXPECT_EQ(ws.current_pair_second, 5);
  EXPECT_EQ(ws.current_image, 1);
  ws.SetCurrentImage(7);  // the current image is the first member now
  EXPECT_EQ(ws.current_pair_first, 1);
  EXPECT_EQ(ws.current_pair_second, 7);
  // With 8 photos, slot 8 is past the end and the call changes nothing.
  ws.SetCurrentImage(8);
  EXPECT_EQ(ws.current_image, 7) << "out of range";
}

}  // namespace

namespace {

// Declared before the workspace in a test, the holder is destroyed after it, so the photo folder
// is removed only once the workspace is gone.
struct PhotoFolderHolder {
  korv_test::PhotoFolder photos;
};

// Records the data lock; the context is never dereferenced by the core.
class LockRecorder : public NViewMatcherViewHooks {
 public:
  // Counts nesting and total locks and keeps the context passed. It also notes whether the watched
  // model had its reallocating flag set while locked.
  void LockContext(GLContext* context) override {
    ++depth;
    ++locks;
    last = context;
    if (watched) saw_reallocating = saw_reallocating || watched->model_info.reallocating == 1;
  }
  void UnlockContext(GLContext*) override { --depth; }
  void SignalPaint(GLContext*) override { ++paints; }
  void ReleaseFullPaintTexList(BasicImage&) override {}
  void ReleaseThumbnailTexture(BasicImage&) override {}
  int AssertThumbnail(BasicImage&, int) override {
    // Stays true only if every thumbnail check happens with the lock held.
    thumbnails_locked = thumbnails_locked && depth > 0;
    return 1;
  }
  int depth = 0;
  int locks = 0;
  int paints = 0;
  bool thumbnails_locked = true;
  bool saw_reallocating = false;
  GLContext* last = nullptr;
  Model* watched = nullptr;
};

TEST(Workspace, ChangesSeenByTheViewTakeTheDataLock) {
  NViewMatcher ws;
  AddPhotos(ws, 4);
  LockRecorder hooks;
  // The hooks are a static pointer shared by all workspaces, so it is cleared at the end, before
  // the local recorder goes out of scope.
  NViewMatcher::__ViewHooks = &hooks;
  int dummy = 0;
  // An int's address serves as a context that is only compared, never used.
  GLContext* context = reinterpret_cast<GLContext*>(&dummy);

  ws.ResetNViewMatch();
  EXPECT_EQ(hooks.locks, 0) << "no view: nothing locked";

  AddPhotos(ws, 4);
  ws.gl_context = context;
  ws.ResetNViewMatch();
  EXPECT_EQ(hooks.locks, 1);
  EXPECT_EQ(hooks.last, context);
  ws.NewModelNV();
  EXPECT_EQ(hooks.locks, 2) << "the model list grows under the lock";
  // Deleting a model locks once more and asks for one repaint.
  ws.DeleteModelNV(1);
  EXPECT_EQ(hooks.locks, 3);
  EXPECT_EQ(hooks.paints, 1);
  ws.UpdatePhotoThumbnails();
  EXPECT_TRUE(hooks.thumbnails_locked);
  // Balanced locking leaves the depth at zero after all the calls.
  EXPECT_EQ(hooks.depth, 0);

  // Track growth locks through the context of the photo in slot 0 and holds
  // the painter off with the reallocating flag.
  ws.gl_context = nullptr;
  // The context of the photo in slot 0 is now the only one set.
  ws.image_list[0]->gl_context = context;
  Model* model = ws.model_list[0];
  hooks.watched = model;
  hooks.locks = 0;
  // Growing to 10 tracks locks twice; reallocating is set during the locks and cleared afterwards.
  model->ReallocateModelNV(ws.image_count(), 10);
  // Once for the per-photo tables, once for the tracks.
  EXPECT_EQ(hooks.locks, 2);
  EXPECT_TRUE(hooks.saw_reallocating);
  EXPECT_EQ(model->model_info.reallocating, 0);
  model->ReallocateModelNV(ws.image_count(), 5);
  EXPECT_EQ(hooks.locks, 2) << "nothing shrinks, nothing locked";
  // Cameras join and leave under the lock.
  model->AddFrameToModelNV(1, 0);
  EXPECT_EQ(hooks.locks, 3);
  EXPECT_EQ(hooks.depth, 0);
  EXPECT_EQ(hooks.depth, 0);
  ws.image_list[0]->gl_context = nullptr;
  NViewMatcher::__ViewHooks = nullptr;
}

TEST(Workspace, DelayedPixelLoadingInBatchRunsClearsThePendingFlags) {
  PhotoFolderHolder holder;
  NViewMatcher ws;
  for (int k = 0; k < 3; ++k) {
    // Each photo gets 8 features, and the feature path is the photo path with jpg replaced by
    // sift.
    const std::string jpg = holder.photos.MakePhoto("d" + std::to_string(k), 8);
    ws.AddNewImage(jpg.c_str(), (jpg.substr(0, jpg.size() - 3) + "sift").c_str(), 1);
  }
  // Marks every photo's bitmap as changed so loading has pending flags to clear.
  for (BasicImage* p : ws.image_list) p->BitmapRGBI::changed = 1;
  testing::internal::CaptureStdout();
  ws.LoadDelayedPixels();
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Loading image pixel data ..."), std::string::npos) << log;
  EXPECT_NE(log.find("done in "), std::string::npos);
  for (BasicImage* p : ws.image_list) {
    EXPECT_EQ(p->BitmapRGBI::changed, 0);
    EXPECT_EQ(p->load_visual, 0);
  }

  // In less-visualization mode the loader prints a notice and skips loading.
  ws.param_less_visualization_data = 1;
  testing::internal::CaptureStdout();
  ws.LoadDelayedPixels();
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Pixel data is not loaded in this mode."), std::string::npos);
  EXPECT_EQ(log.find("Loading image pixel data"), std::string::npos);
}

}  // namespace
