/*
 * Checks how a workspace of camera-only photos steps its current pair, photo and model, answers
 * camera and link queries for the current photo, and hands out one matcher per pair while a
 * painter thread reads the lists. Each test writes the selection fields directly, builds models
 * from camera lists, calls one stepping or query method and reads the fields back. The view-thread
 * fixture installs hooks whose data lock is a recursive mutex, so DataLock frames on the painter
 * thread take turns with the calls on the test's thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/LogRecorder.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"

using Model = NViewMatcher::ModelNV;
using Pair = std::pair<int, int>;

namespace {

// A workspace of n camera-only photos in slots 0 .. n-1 (the placeholders
// are reused for the first two).
void AddPhotos(NViewMatcher& ws, int n) {
  // The count check allows for the first two slots existing before any photo is added: for n = 1
  // the workspace still holds two photos.
  for (int k = 0; k < n; ++k) ws.AddNullImage(("photo" + std::to_string(k)).c_str(), 1000);
  ASSERT_EQ(ws.image_count(), std::max(n, 2));
}

// Writes the three selection fields as given, so a case can start from any pair and photo, even
// one no stepping method would produce.
void Select(NViewMatcher& ws, int first, int second, int image) {
  ws.current_pair_first = first;
  ws.current_pair_second = second;
  ws.current_image = image;
}

Pair PairOf(const NViewMatcher& ws) { return {ws.current_pair_first, ws.current_pair_second}; }

// The model is emptied and sized for every slot before the cameras go in, and GetModeldImageMask
// runs after them so the workspace sees the new cameras before the calls under test.
Model* MakeModel(NViewMatcher& ws, Model* model, const std::vector<int>& cameras) {
  model->ResetModelNV();
  model->ReallocateModelNV(ws.image_count(), 2);
  for (int c : cameras) model->AddFrameToModelNV(c, 1);
  ws.GetModeldImageMask();
  return model;
}

// With four photos the six pairs i < j are ordered by their second photo, then by the first, and a
// step past (2, 3) wraps to (0, 1).
TEST(Selection, PairsAreSteppedColumnByColumnWithTheSecondPhotoCurrent) {
  NViewMatcher ws;
  AddPhotos(ws, 4);
  Select(ws, 0, 1, 0);
  const Pair expected[] = {{0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}, {0, 1}};
  for (const Pair& p : expected) {
    ws.SwitchToNextMatcher();
    EXPECT_EQ(PairOf(ws), p);
    EXPECT_EQ(ws.current_image, p.second);
  }
  // Backwards the first photo of the pair becomes current.
  ws.SwitchToPrevMatcher();
  EXPECT_EQ(PairOf(ws), Pair(2, 3));
  EXPECT_EQ(ws.current_image, 2);
  ws.SwitchToPrevMatcher();
  EXPECT_EQ(PairOf(ws), Pair(1, 3));
  EXPECT_EQ(ws.current_image, 1);
}

TEST(Selection, PairHighlightKeepsToPairsInsideModels) {
  NViewMatcher ws;
  AddPhotos(ws, 4);
  ws.visual_param.hilight_mode = 2;

  // No photo in any model: the search gives up after 2n steps.
  Select(ws, 0, 1, 0);
  // The pair is kept, yet the current photo has moved: forwards it ends on slot 3, backwards on
  // slot 0.
  ws.SwitchToNextMatcher();
  EXPECT_EQ(PairOf(ws), Pair(0, 1));
  EXPECT_EQ(ws.current_image, 3);
  ws.SwitchToPrevMatcher();
  EXPECT_EQ(PairOf(ws), Pair(0, 1));
  EXPECT_EQ(ws.current_image, 0);

  // Only (1, 3) lies inside model 0, so both directions land on it from (0, 1); forwards its
  // second photo is current, backwards its first.
  MakeModel(ws, ws.model_list[0], {1, 3});
  Select(ws, 0, 1, 0);
  ws.SwitchToNextMatcher();
  EXPECT_EQ(PairOf(ws), Pair(1, 3));
  EXPECT_EQ(ws.current_image, 3);
  Select(ws, 0, 1, 0);
  ws.SwitchToPrevMatcher();
  EXPECT_EQ(PairOf(ws), Pair(1, 3));
  EXPECT_EQ(ws.current_image, 1);
}

TEST(Selection, PhotoStepsMakeThePairOldAndNewPhoto) {
  NViewMatcher ws;
  AddPhotos(ws, 4);
  // Each case starts from a pair and photo, steps once and expects the new pair and photo. Inside
  // the slots the pair becomes the old and the new photo in order; arriving on slot 0 keeps the
  // pair's second photo and makes 1 the first, or gives (0, 1) when the second was 1.
  struct Case {
    Pair pair;
    int image;
    int step;
    Pair expected_pair;
    int expected_image;
  } cases[] = {
      {{0, 1}, 1, +1, {1, 2}, 2},
      {{1, 2}, 2, -1, {1, 2}, 1},
      {{0, 2}, 0, -1, {0, 3}, 3},  // backwards from the first slot to the last
      {{1, 3}, 3, +1, {1, 3}, 0},  // wrap: photo 0, pair first 1, second kept
      {{0, 1}, 3, +1, {0, 1}, 0},  // wrap with second 1: (0, 1), not photo 1 with itself
      {{1, 2}, 1, -1, {1, 2}, 0},  // stepping back onto slot 0 is the same wrap
  };
  for (const Case& c : cases) {
    Select(ws, c.pair.first, c.pair.second, c.image);
    if (c.step > 0)
      ws.SwitchPhotoNext();
    else
      ws.SwitchPhotoPrev();
    EXPECT_EQ(PairOf(ws), c.expected_pair) << c.image << " step " << c.step;
    EXPECT_EQ(ws.current_image, c.expected_image) << c.image << " step " << c.step;
  }
}

TEST(Selection, PhotoStepsWalkTheCurrentModelsCamerasWhenTheViewKeepsToIt) {
  NViewMatcher ws;
  AddPhotos(ws, 5);
  MakeModel(ws, ws.model_list[0], {3, 1, 4});
  ws.visual_param.single_model = 1;
  Select(ws, 1, 3, 3);
  std::vector<int> visited;
  for (int k = 0; k < 3; ++k) {
    // The steps follow the camera list 3, 1, 4 and wrap from 4 back to 3; the last step leaves the
    // pair (3, 4) of old and new photo.
    ws.SwitchPhotoNext();
    visited.push_back(ws.current_image);
  }
  EXPECT_EQ(visited, (std::vector<int>{1, 4, 3}));
  EXPECT_EQ(PairOf(ws), Pair(3, 4));

  // With fewer than two cameras the slots are walked.
  MakeModel(ws, ws.model_list[0], {3});
  ws.SwitchPhotoNext();
  EXPECT_EQ(ws.current_image, 4);
}

TEST(Selection, CurrentImageReplacesThePairMemberThatIsNotCurrent) {
  NViewMatcher ws;
  AddPhotos(ws, 8);
  struct Case {
    int current;
    int k;
    Pair expected;
  } cases[] = {{7, 5, {5, 7}}, {2, 5, {2, 5}}, {7, 1, {1, 7}}, {2, 9, {2, 7}}, {2, -1, {2, 7}}, {2, 2, {2, 7}}};
  // An in-range k replaces the pair member that is not current and becomes current, the pair kept
  // in order: current 7 with k 5 turns (2, 7) into (5, 7). An out-of-range k, or k already
  // current, leaves pair and photo as they are.
  for (const Case& c : cases) {
    Select(ws, 2, 7, c.current);
    ws.SetCurrentImage(c.k);
    EXPECT_EQ(PairOf(ws), c.expected) << c.current << " " << c.k;
    EXPECT_EQ(ws.current_image, (c.k >= 0 && c.k < 8) ? c.k : c.current);
  }
}

TEST(Selection, CameraQueriesOfTheCurrentPhoto) {
  NViewMatcher ws;
  AddPhotos(ws, 3);
  Model* model = MakeModel(ws, ws.model_list[0], {0, 2});
  const double r[3][3] = {{0.36, 0.48, -0.8}, {-0.8, 0.6, 0}, {0.48, 0.64, 0.6}};
  PMatrix& camera = model->camera_matrices[2];
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) camera.rotation[a][b] = r[a][b];
  camera.radial_k1 = 0;
  camera.radial_k2 = 1e-9;

  ws.current_image = 2;
  double R[3][3];
  ASSERT_EQ(ws.GetCurrentCameraMatrixT(R), 1);
  // The result is the transpose with the sign flipped wherever exactly one index is 0: R[0][1] =
  // -r[1][0] = 0.8, while R[1][2] = r[2][1] = 0.64.
  const double expected[3][3] = {{r[0][0], -r[1][0], -r[2][0]}, {-r[0][1], r[1][1], r[2][1]}, {-r[0][2], r[1][2], r[2][2]}};
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) EXPECT_DOUBLE_EQ(R[a][b], expected[a][b]) << a << b;
  double k[2] = {7, 7};
  EXPECT_EQ(ws.GetCurrentImageDistortion(k), 1) << "k2 alone counts";
  EXPECT_EQ(k[1], 1e-9);
  camera.radial_k2 = 0;
  EXPECT_EQ(ws.GetCurrentImageDistortion(k), 0);

  // Photo 1 is not a camera of the model: nothing is written.
  ws.current_image = 1;
  k[0] = k[1] = 7;
  R[0][0] = 7;
  EXPECT_EQ(ws.GetCurrentCameraMatrixT(R), 0);
  EXPECT_EQ(ws.GetCurrentImageDistortion(k), 0);
  EXPECT_EQ(R[0][0], 7);
  EXPECT_EQ(k[0], 7);
  ws.current_image = 9;  // left beyond the list by a loader
  EXPECT_EQ(ws.GetCurrentCameraMatrixT(R), 0);
}

TEST(Selection, ModelsAreSteppedAndFoundByTheirCameras) {
  NViewMatcher ws;
  AddPhotos(ws, 5);
  MakeModel(ws, ws.model_list[0], {0, 1});
  MakeModel(ws, ws.NewModelNV(), {2, 3});
  MakeModel(ws, ws.NewModelNV(), {1, 3});
  ws.current_model = 0;
  ws.SwitchToPrevModelNV();
  EXPECT_EQ(ws.current_model, 2);
  ws.SwitchToNextModelNV();
  EXPECT_EQ(ws.current_model, 0);

  // The search runs from the current model onwards for one holding the current photo: photo 3 is
  // in models 1 and 2, and from model 0 it stops at 1.
  ws.current_image = 3;
  ws.FindCurrentModelNV();
  EXPECT_EQ(ws.current_model, 1) << "first model from the current one on";
  ws.current_model = 2;
  ws.FindCurrentModelNV();
  EXPECT_EQ(ws.current_model, 2);
  ws.current_image = 0;
  ws.FindCurrentModelNV();
  EXPECT_EQ(ws.current_model, 0) << "wraps round";
  ws.current_image = 4;
  ws.current_model = 1;
  ws.FindCurrentModelNV();
  EXPECT_EQ(ws.current_model, 1) << "no model holds it: unchanged";
}

TwoViewMatcher* SetNF(NViewMatcher& ws, int i, int j, int nf) {
  TwoViewMatcher*& m = ws.pair_matrix.at(i, j);
  if (!m) m = new TwoViewMatcher(*ws.image_list[i], *ws.image_list[j]);
  m->NF = nf;
  return m;
}

TEST(Selection, BestMatchAndLinksOfTheCurrentPhoto) {
  NViewMatcher ws;
  AddPhotos(ws, 6);
  ws.param_pair_inlier_num_min = 15;
  Select(ws, 0, 1, 3);
  ws.pair_matrix.at(0, 1)->NF = 0;
  ws.SeekBestMatcher();
  EXPECT_EQ(PairOf(ws), Pair(0, 1)) << "no matcher with inliers";

  SetNF(ws, 1, 3, 40);
  SetNF(ws, 3, 5, 40);
  SetNF(ws, 2, 3, 10);
  SetNF(ws, 0, 4, 20);
  // Photo 3 is current; its pairs (1, 3) and (3, 5) tie at 40 inliers and the smaller partner
  // wins, while (2, 3) and (0, 4) have fewer.
  ws.SeekBestMatcher();
  EXPECT_EQ(PairOf(ws), Pair(1, 3)) << "ties go to the smaller slot";
  EXPECT_EQ(ws.current_image, 3);

  // Links are appended, so the 99 already there stays; photo 2 is left out because its 10 inliers
  // are below the minimum of 15.
  std::vector<int> links{99};
  ws.GetCurrentImageLinks(links);
  EXPECT_EQ(links, (std::vector<int>{99, 1, 5}));
  // Pair highlight adds the links of the pair's other photo.
  Select(ws, 3, 4, 3);
  ws.visual_param.hilight_mode = 2;
  links.clear();
  ws.GetCurrentImageLinks(links);
  // Photo 4 adds photo 0 through its 20-inlier pair.
  EXPECT_EQ(links, (std::vector<int>{0, 1, 5}));
}

TEST(Selection, CameraInfoNamesThePhotoAndEachModelHoldingIt) {
  NViewMatcher ws;
  AddPhotos(ws, 3);
  Model* model = MakeModel(ws, ws.model_list[0], {0, 1});
  model->camera_matrices[1].focal = 1000;
  model->camera_matrices[1].radial_k1 = 2e-8;
  ws.current_image = 1;
  korv_test::LogRecorder log;
  ws.PrintCurrentCameraInfo();
  EXPECT_TRUE(log.Has("\r\nphoto1\r\n[800 x 600] [F0 = 1000x][0]\r\n")) << log.text();
  EXPECT_TRUE(log.Has("F = 1000, D = [0.020 -> ")) << log.text();
  // Photo 1 is in model 0 alone, so one per-model line carries "F = "; the header's "F0 = " does
  // not match it.
  EXPECT_EQ(log.Count("F = "), 1);
}

TEST(Selection, CurrentMatcherIsMadeOnceAndEmptyForPlaceholders) {
  NViewMatcher ws;
  AddPhotos(ws, 3);
  Select(ws, 2, 2, 2);
  TwoViewMatcher* self = ws.GetCurrentMatcher();
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(ws.pair_matrix.at(2, 2), self);
  Select(ws, 1, 2, 2);
  TwoViewMatcher* m = ws.GetCurrentMatcher();
  EXPECT_EQ(ws.GetCurrentMatcher(), m);
  EXPECT_EQ(m->NF, 0);
  EXPECT_EQ(m->NM, 0);
  // A pair left beyond the list gets the placeholder pair's matcher.
  Select(ws, 1, 40, 1);
  EXPECT_EQ(ws.GetCurrentMatcher(), ws.pair_matrix.at(0, 1));
}

// The data lock as a real recursive mutex, as the view's context gives it.
class MutexHooks : public NViewMatcherViewHooks {
 public:
  // A recursive mutex lets a thread that already holds the lock take it again without blocking.
  void LockContext(GLContext*) override { mutex.lock(); }
  void UnlockContext(GLContext*) override { mutex.unlock(); }
  void SignalPaint(GLContext*) override {}
  void ReleaseFullPaintTexList(BasicImage&) override {}
  void ReleaseThumbnailTexture(BasicImage&) override {}
  int AssertThumbnail(BasicImage&, int) override { return 1; }
  std::recursive_mutex mutex;
};

class ViewThreads : public testing::Test {
 protected:
  void SetUp() override {
    NViewMatcher::__ViewHooks = &hooks;
    ws.gl_context = reinterpret_cast<GLContext*>(&context_stand_in);
  }
  // The hooks pointer is static, so it is cleared together with gl_context before the fixture and
  // its members go away.
  void TearDown() override {
    ws.gl_context = nullptr;
    NViewMatcher::__ViewHooks = nullptr;
  }
  MutexHooks hooks;
  int context_stand_in = 0;
  NViewMatcher ws;
};

TEST_F(ViewThreads, PairStepsAndThePainterShareOneMatcherPerPair) {
  AddPhotos(ws, 12);
  std::atomic<bool> done{false};
  std::map<Pair, TwoViewMatcher*> seen_by_gui, seen_by_painter;
  std::thread painter([&] {
    while (!done.load()) {
      NViewMatcher::DataLock frame(&ws);
      TwoViewMatcher* m = ws.GetCurrentMatcher();
      seen_by_painter[{m->image1->index, m->image2->index}] = m;
    }
  });
  for (int k = 0; k < 1000; ++k) {
    ws.SwitchToNextMatcher();
    TwoViewMatcher* m = ws.GetCurrentMatcher();
    seen_by_gui[{m->image1->index, m->image2->index}] = m;
  }
  done = true;
  painter.join();
  // Twelve photos make 66 pairs and 1000 steps go round them all; every matcher either thread saw
  // must still be the one in the pair matrix.
  EXPECT_EQ(seen_by_gui.size(), 66u);
  for (const auto& seen : {seen_by_gui, seen_by_painter}) {
    for (const auto& entry : seen) {
      EXPECT_EQ(ws.pair_matrix.at(entry.first.first, entry.first.second), entry.second)
          << entry.first.first << "," << entry.first.second;
    }
  }
}

TEST_F(ViewThreads, PhotosAddedWhileThePainterWalksTheLists) {
  std::atomic<bool> done{false};
  TwoViewMatcher* volatile last = nullptr;
  std::thread painter([&] {
    while (!done.load()) {
      NViewMatcher::DataLock frame(&ws);
      for (int a = 0; a < ws.image_count(); ++a) {
        ws.image_list[a]->undistorted_drawn = 1;
        // The painter reads every photo and pair entry under the data lock while the test's thread
        // adds photos and grows the matrix; last is volatile so these reads are kept.
        for (int b = a + 1; b < ws.image_count(); ++b) last = ws.pair_matrix.at(a, b);
      }
      ws.FinishFrame();
    }
  });
  AddPhotos(ws, 50);
  for (int k = 0; k < 50; ++k) ws.EnsurePairMatrixSize(300 + 10 * k);
  done = true;
  painter.join();
  EXPECT_EQ(ws.image_count(), 50);
  // The last request is 300 + 10 * 49 = 790, so the matrix holds at least that many slots.
  EXPECT_GE(ws.pair_matrix.size, 790);
}

}  // namespace
