#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "views/GLContext.h"
#include "views/RegisterView.h"
#include "views/math/DrawSink.h"
#include "views/math/tests/SizedPhotos.h"

namespace {

// Records which photos the view asked to draw, and how.
class RecordingPhotos : public PhotoDrawPort {
 public:
  void Thumbnail(BasicImage& photo, DrawSink&, int, int, int frame) override {
    thumbs.push_back(photo.index);
    frames.push_back(frame);
  }
  void Image(BasicImage& photo, DrawSink&) override { images.push_back(&photo); }
  void Features(BasicImage& photo, DrawSink&) override { features.push_back(&photo); }
  std::vector<int> thumbs, frames;
  std::vector<BasicImage*> images, features;
};

typedef SizedPhotos Photos;

// The view locks a context without a display, as a window's view does
// before its GL window exists.
class RegisterViewTest : public testing::Test {
 protected:
  GLContext context{0};
  RegisterView view{&context};
};

TEST_F(RegisterViewTest, TheSameListKeepsTheSelectionAndAnotherKindLaysOutAnew) {
  Photos photos;
  photos.Add(3, 800, 600);
  view.SetImageList(photos.list, 1);
  view.SetSelectionEX({1});
  view.SetImageList(photos.list, 1);
  EXPECT_TRUE(view.LayoutCopy().IsSelected(0, 1));
  int width = 0, height = 0;
  view.GetViewSize(1, width, height);
  EXPECT_EQ(width, 517);
  EXPECT_EQ(height, 389);

  view.SetImageList(photos.list, 2);
  EXPECT_FALSE(view.LayoutCopy().IsSelected(0, 1));
  EXPECT_EQ(view.ListKind(), 2);
  // Only photos the view loaded itself are ever freed by it: the caller's
  // stay whatever kind they were listed as.
  view.SetImageList(photos.list, 3);
  view.ResetImageList();
  EXPECT_EQ(photos.list[2]->PhotoINFO::width, 800);
}

TEST_F(RegisterViewTest, AComputedLayoutIsCutAndStaysUntilItsPhotosAreGone) {
  Photos photos;
  photos.Add(4, 800, 600);
  Points<int> grid(8, 6);
  for (int k = 0; k < 48; ++k) grid.data[k] = -1;
  grid[0][0] = 0;
  grid[0][3] = 1;
  grid[2][1] = 2;
  grid[1][2] = -2;
  view.SetScreenText("#1 match", 2, 0, 1);
  view.SetThumLayout(photos.list, grid, {}, 1);
  ThumLayout shown = view.LayoutCopy();
  EXPECT_EQ(shown.columns(), 4);
  EXPECT_EQ(shown.rows(), 3);
  EXPECT_EQ(shown.layout_mode, 1);
  EXPECT_EQ(view.ListKind(), 2);
  EXPECT_EQ(view.ScreenText(), "");

}

TEST_F(RegisterViewTest, TheWorkspaceGridFollowsItsListButKeepsALiveComputedLayout) {
  NViewMatcher workspace;
  for (int p = 0; p < 4; ++p) workspace.AddNullImage(("p" + std::to_string(p)).c_str(), 1000);
  for (BasicImage* photo : workspace.image_list) {
    photo->PhotoINFO::width = 800;
    photo->PhotoINFO::height = 600;
  }
  workspace.visual_param.image_list_changed = 1;
  EXPECT_EQ(view.FollowWorkspace(workspace), 1);
  EXPECT_EQ(workspace.visual_param.image_list_changed, 0);
  EXPECT_EQ(view.LayoutCopy().images.size(), 4u);
  EXPECT_EQ(view.FollowWorkspace(workspace), 0);  // nothing changed since
  // The same photos are not laid out again: the caller keeps its zoom.
  workspace.visual_param.image_list_changed = 1;
  EXPECT_EQ(view.FollowWorkspace(workspace), 0);
  EXPECT_EQ(view.ShowWorkspacePhotos(workspace), 0);
  // A photo more is a new grid, which the caller fits.
  workspace.AddNullImage("p4", 1000);
  workspace.image_list.back()->PhotoINFO::width = 800;
  workspace.image_list.back()->PhotoINFO::height = 600;
  EXPECT_EQ(view.ShowWorkspacePhotos(workspace), 1);
  EXPECT_EQ(view.LayoutCopy().images.size(), 5u);
  EXPECT_EQ(view.ShowWorkspacePhotos(workspace), 0);

  Points<int> path(2, 1);
  path[0][0] = 3;
  path[0][1] = 1;
  view.SetThumLayout(workspace.image_list, path, {}, 1);
  workspace.visual_param.image_list_changed = 1;
  EXPECT_EQ(view.FollowWorkspace(workspace), 0);
  EXPECT_EQ(view.ListKind(), 2);
  // A layout holding a record the workspace no longer has (here: a photo
  // that never was one of its records) gives way to the workspace's grid.
  Photos stranger;
  stranger.Add(1, 800, 600);
  std::vector<BasicImage*> mixed = workspace.image_list;
  mixed[1] = stranger.list[0];
  view.SetThumLayout(mixed, path, {}, 1);
  workspace.visual_param.image_list_changed = 1;
  EXPECT_EQ(view.FollowWorkspace(workspace), 1);
  EXPECT_EQ(view.ListKind(), 1);
  EXPECT_EQ(view.LayoutCopy().images, workspace.image_list);
}

TEST_F(RegisterViewTest, HoverNamesThePhotoOnceAndTheFrameFollowsIt) {
  Photos photos;
  photos.Add(2, 800, 600);
  view.SetImageList(photos.list, 1);
  std::string status;
  EXPECT_EQ(view.UpdateHover(300, 10, &status), 1);  // second cell
  EXPECT_EQ(status, "#1:  [800x600] [0]");
  status.clear();
  EXPECT_EQ(view.UpdateHover(310, 20, &status), 0);  // same cell: nothing new
  EXPECT_EQ(status, "");
  RecordingPhotos drawn;
  DrawRecorder sink;
  view.PaintThumbnails(sink, drawn);
  EXPECT_EQ(drawn.frames, (std::vector<int>{0, 1}));
  EXPECT_EQ(view.UpdateHover(258, 10, &status), 1);  // the gap
  EXPECT_EQ(view.LayoutCopy().hover, -1);
  int slot = 0;
  EXPECT_EQ(view.HitPhoto(10, 10, &slot), photos.list[0]);
  EXPECT_EQ(slot, 0);
}

TEST_F(RegisterViewTest, ScreenTextLastsItsFramesAndNegativeKeepsIt) {
  view.SetScreenText("#3 match", 2, 0.01f, 1);
  view.glPaintScreenText(100, 100);
  view.glPaintScreenText(100, 100);
  EXPECT_EQ(view.ScreenText(), "#3 match");
  view.glPaintScreenText(100, 100);
  EXPECT_EQ(view.ScreenText(), "");
  view.SetScreenText("always", -1, 0, 0);
  for (int k = 0; k < 5; ++k) view.glPaintScreenText(100, 100);
  EXPECT_EQ(view.ScreenText(), "always");
}

TEST_F(RegisterViewTest, SlotsShowTheLoadedPhotoAndTheListHidesThem) {
  RecordingPhotos drawn;
  DrawRecorder sink;
  int width = -1, height = -1;
  view.GetViewSize(13, width, height);
  EXPECT_EQ(width, 0);
  view.SwitchAB();  // nothing loaded yet: nothing to switch
  EXPECT_EQ(view.shown_image, nullptr);

  view.image_a->PhotoINFO::width = 40;
  view.image_a->PhotoINFO::height = 30;
  view.UpdateImageA();
  view.GetViewSize(13, width, height);
  EXPECT_EQ(width, 40);
  EXPECT_EQ(height, 30);
  view.PaintView2D(sink, drawn, 1);
  EXPECT_EQ(drawn.images, (std::vector<BasicImage*>{view.image_a}));
  EXPECT_EQ(drawn.features.size(), 1u);
  view.SwitchAB();
  EXPECT_EQ(view.shown_image, view.image_b);

  Photos photos;
  photos.Add(1, 800, 600);
  view.SetImageList(photos.list, 1);
  drawn = RecordingPhotos();
  view.PaintView2D(sink, drawn, 1);
  EXPECT_TRUE(drawn.images.empty());
  EXPECT_EQ(drawn.thumbs, (std::vector<int>{0}));
  // The A view draws the slot whatever the list.
  view.PaintViewA(sink, drawn, 0);
  EXPECT_EQ(drawn.images, (std::vector<BasicImage*>{view.image_b}));
}

class RegisterViewPhotos : public RegisterViewTest {
 protected:
  void SetUp() override {
    if (!std::ifstream(KORV_SHARED_DATA_DIR "ET/et000.jpg")) GTEST_SKIP() << "no ET photos";
    char pattern[] = "/tmp/korv_view_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    for (const char* name : {"et000.jpg", "et001.jpg"}) {
      std::filesystem::copy_file(std::string(KORV_SHARED_DATA_DIR) + "ET/" + name, folder_ + "/" + name);
      paths_.push_back(folder_ + "/" + name);
    }
    GlobalTasks::__bSilent = 1;
  }
  void TearDown() override {
    GlobalTasks::__bSilent = 0;
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  std::string folder_;
  std::vector<std::string> paths_;
};

TEST_F(RegisterViewPhotos, SlotALoadsAFileOnceAndAPathListIsOwned) {
  view.LoadImageA(paths_[0].c_str(), 0);
  BasicImage* loaded = view.image_a;
  EXPECT_EQ(view.shown_image, loaded);
  EXPECT_EQ(loaded->PhotoINFO::width, 640);
  view.LoadImageA(paths_[0].c_str(), 0);  // the same file: kept as it is
  EXPECT_EQ(view.image_a, loaded);

  // Two records from paths: image B and one the view owns; leaving the
  // list for a slot frees it (the leak check of the sanitizer run sees it).
  view.SetImageList(paths_);
  EXPECT_EQ(view.ListKind(), 3);
  const ThumLayout listed = view.LayoutCopy();
  ASSERT_EQ(listed.images.size(), 2u);
  EXPECT_EQ(listed.images[0], view.image_b);
  EXPECT_EQ(listed.images[1]->index, 1);
  EXPECT_EQ(listed.images[1]->PhotoINFO::height, 480);
  view.UpdateImageA();
  EXPECT_EQ(view.ListKind(), 0);
  EXPECT_TRUE(view.LayoutCopy().images.empty());
}

// The task thread swaps layouts in while the paint thread draws and the GUI
// thread moves the pointer and marks photos; run under the sanitizers.
TEST_F(RegisterViewTest, LayoutSwapsDrawingAndPointerShareTheLock) {
  Photos photos;
  photos.Add(9, 800, 600);
  Points<int> tree(3, 2);
  const int cells[] = {0, 1, 2, -1, -3, 3};
  for (int k = 0; k < 6; ++k) tree.data[k] = cells[k];
  const int rounds = 300;
  std::thread task([&] {
    for (int k = 0; k < rounds; ++k) {
      if (k % 2) view.SetThumLayout(photos.list, tree, {}, 1);
      else view.SetImageList(photos.list, 1 + k % 4 / 2);
    }
  });
  std::thread paint([&] {
    for (int k = 0; k < rounds; ++k) {
      DrawRecorder sink;
      RecordingPhotos drawn;
      view.PaintThumbnails(sink, drawn);
      for (int index : drawn.thumbs) ASSERT_TRUE(index >= 0 && index < 9);
    }
  });
  for (int k = 0; k < rounds; ++k) {
    std::string status;
    view.UpdateHover(k * 7 % 800, k * 3 % 600, &status);
    view.SetHighlights(k % 9, (k + 1) % 9);
    if (k % 5 == 0) view.SetSelectionEX({k % 9});
  }
  task.join();
  paint.join();
  const ThumLayout last = view.LayoutCopy();
  EXPECT_EQ(last.selection.width == 0 || last.selection.width == last.grid.width, true);
}

}  // namespace
