// The model views of the program as a user drives them, on a private X
// server: picking with the pointer in the sparse and dense views, and a
// reconstruction drawn while it grows.
#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/window/tests/support/ProgramWindow.h"
#include "views/tests/support/ViewPixels.h"

namespace {

using korv_test::ModelPoint;
using korv_test::Pixel;
using korv_test::ProgramRun;
using korv_test::WriteFile;

// Four cameras looking along z in a row above a cluster of six green points,
// which every camera but the first sees five or six times; two blue points
// far out in depth give the model its size. Dense points in a row below
// the cluster. The whole model may stand at an offset, as world
// coordinates do.
struct PickModel {
  double camera_x[4] = {-4.5, -1.5, 1.5, 4.5};
  double camera_y = 0;
  // Each camera's roll about its axis, degrees.
  double camera_roll[4] = {0, 0, 0, 0};
  // Track views: the cluster's first two tracks include camera 0.
  const std::vector<std::vector<int>> views = {{2, 0, 1}, {2, 0, 3}, {2, 1, 3}, {2, 1, 3},
                                               {2, 1, 3}, {2, 1, 3}, {0, 1, 2}, {1, 2, 3}};
  std::vector<ModelPoint> points;
  std::vector<double> dense_x;
  double dense_y = 3.5;

  explicit PickModel(double ox = 0, double oy = 0, double row = 3.5) {
    for (double& x : camera_x) x += ox;
    camera_y += oy;
    for (int k = 0; k < 6; ++k) points.push_back({{-2.5 + k + ox, 2 + oy, 0}, 3});
    points.push_back({{-8 + ox, 5 + oy, -10}, 3});
    points.push_back({{8 + ox, 5 + oy, 10}, 3});
    for (int k = -5; k <= 5; ++k) dense_x.push_back(k + ox);
    dense_y = row + oy;
  }

  std::string Nvm() const {
    std::ostringstream out;
    out << std::setprecision(15) << "NVM_V3\n\n4\n";
    for (int c = 0; c < 4; ++c) {
      const double half = camera_roll[c] * M_PI / 360;
      out << "photos/synth_000" << c << ".jpg 300 " << std::cos(half) << " 0 0 " << std::sin(half) << " "
          << camera_x[c] << " " << camera_y << " 0 0 0\n";
    }
    out << "\n" << points.size() << "\n";
    for (size_t t = 0; t < points.size(); ++t) {
      const double* p = points[t].position;
      out << p[0] << " " << p[1] << " " << p[2] << (t < 6 ? " 0 200 0 " : " 0 0 200 ") << views[t].size();
      for (int c : views[t]) out << " " << c << " " << t << " 0 0";
      out << "\n";
    }
    out << "\n0\n\n1 0\n";
    return out.str();
  }

  std::string Ply() const {
    std::ostringstream out;
    out << std::setprecision(15) << "ply\nformat ascii 1.0\nelement vertex " << dense_x.size()
        << "\nproperty float x\nproperty float y\nproperty float z\n"
           "property float nx\nproperty float ny\nproperty float nz\n"
           "property uchar diffuse_red\nproperty uchar diffuse_green\nproperty uchar diffuse_blue\nend_header\n";
    for (double x : dense_x) out << x << " " << dense_y << " 0 0 0 1 255 0 255\n";
    return out.str();
  }
};

const uint32_t kRed = 0xff0000;

class ModelViewsTest : public korv_test::ProgramWindowTest {
 protected:
  korv_test::Grab WaitForScreen(const std::function<bool(const korv_test::Grab&)>& done,
                                const std::string& awaited = "the view to show the expected frame") {
    return ProgramWindowTest::WaitForScreen(view_, done, awaited);
  }
  static bool Near(const korv_test::Grab& s, Pixel p, uint32_t colour) { return korv_test::ColourNear(s, p, colour); }
  Pixel At(double x, double y) const { return korv_test::SparsePixel(frame_, width_, height_, x, y); }
  std::string Pos(Pixel p) const { return std::to_string(int(p.x)) + " " + std::to_string(int(p.y)); }
  // The pointer over the view at p, then `then`.
  int Pointer(Pixel p, std::vector<std::string> then) {
    std::vector<std::string> words = {"mousemove", "--sync", "--window", std::to_string(view_),
                                      std::to_string(int(p.x)), std::to_string(int(p.y))};
    words.insert(words.end(), then.begin(), then.end());
    return Xdotool(words);
  }
  // A rectangle dragged with the left button after `key` started it.
  int DragRectangle(const std::string& key, Pixel a, Pixel b) {
    if (Xdotool({"key", key}) != 0) return -1;
    if (Pointer(a, {"mousedown", "1"}) != 0) return -1;
    return Pointer(b, {"mouseup", "1"});
  }
  // Two clicks of the right button, far enough from the last pair that
  // they are not taken for its second.
  int DoubleRightClick(Pixel p) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return Pointer(p, {"click", "--repeat", "2", "--delay", "80", "3"});
  }

  // The lines sent, then the model's window focused with its view found.
  ::testing::AssertionResult ShowModel(LoopbackClient* client, ProgramRun* run,
                                       std::initializer_list<const char*> lines) {
    for (const char* line : lines)
      if (!client->Command(line)) return ::testing::AssertionFailure() << line << "\n" << client->log;
    if (!WaitForWindows(1, "Sparse Reconstruction")) return ::testing::AssertionFailure() << run->Output();
    main_ = MainWindow();
    view_ = GlChild(main_);
    if (view_ == 0) return ::testing::AssertionFailure() << "no GL view";
    if (Xdotool({"windowfocus", "--sync", std::to_string(main_)}) != 0)
      return ::testing::AssertionFailure() << "the window took no focus";
    return ::testing::AssertionSuccess();
  }

  Window main_ = 0;
  Window view_ = 0;
  int width_ = 0, height_ = 0;
  korv_test::ModelFrame frame_;
};

TEST_F(ModelViewsTest, PointerPicksCamerasAndSelectsCamerasAndDensePoints) {
  if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "no xdotool";
  ASSERT_EQ(MakePhotos(4, 120), "");
  const PickModel model;
  WriteFile(folder_ + "/m.nvm", model.Nvm());
  WriteFile(folder_ + "/m.0.ply", model.Ply());
  frame_ = korv_test::LoadedModelFrame(model.points);

  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  auto command = [&](const std::string& line) { return client.Command(line); };
  // Untextured cameras, nothing highlighted, cameras ten times larger.
  ASSERT_TRUE(ShowModel(&client, run.get(), {"33045 m.nvm", "33078", "33042", "32979 csz 10"}));

  // The points where the view's rule puts them, once all are drawn (a grab
  // may catch the view half redrawn).
  korv_test::Grab screen = WaitForScreen([&](const korv_test::Grab& s) {
    width_ = s.width;
    height_ = s.height;
    for (const ModelPoint& p : model.points)
      if (p.position[2] == 0 && !Near(s, At(p.position[0], p.position[1]), 0x00c800)) return false;
    return true;
  });
  for (const ModelPoint& p : model.points) {
    if (p.position[2] != 0) continue;  // out of the view's depth range
    EXPECT_TRUE(Near(screen, At(p.position[0], p.position[1]), 0x00c800)) << Pos(At(p.position[0], p.position[1]));
  }

  // A double right-click on camera 1's centre shows its photo; on empty
  // space, the thumbnails.
  ASSERT_EQ(DoubleRightClick(At(model.camera_x[1], model.camera_y)), 0);
  EXPECT_TRUE(WaitForTitle(main_, "Korvantis - [synth_0001]")) << korv_test::FetchName(display_, main_);
  ASSERT_TRUE(command("33037"));
  ASSERT_EQ(DoubleRightClick(At(0, -1.5)), 0);  // above the cameras
  EXPECT_TRUE(WaitForTitle(main_, "Korvantis - [Thumbnails] - [0]")) << korv_test::FetchName(display_, main_);
  ASSERT_TRUE(command("33037"));

  // A rectangle over the cluster selects the cameras that see enough of its
  // points (camera 0 sees two of six), drawn red; the one that sees most
  // becomes the current photo.
  const Pixel cluster_a = At(-3, 1.5), cluster_b = At(3, 2.5);
  ASSERT_EQ(DragRectangle("F2", cluster_a, cluster_b), 0);
  screen = WaitForScreen([&](const korv_test::Grab& s) { return Near(s, At(model.camera_x[2], model.camera_y), kRed); });
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(Near(screen, At(model.camera_x[c], model.camera_y), kRed), c != 0) << "camera " << c;
  }
  client.log.clear();
  ASSERT_TRUE(command("32979 ci"));
  EXPECT_NE(client.log.find("synth_0002\r\n[320 x 240]"), std::string::npos) << client.log;

  // By names over the same points: no camera, and the current photo stays.
  ASSERT_EQ(DragRectangle("F1", cluster_a, cluster_b), 0);
  screen = WaitForScreen([&](const korv_test::Grab& s) { return !Near(s, At(model.camera_x[2], model.camera_y), kRed); });
  for (int c = 0; c < 4; ++c) EXPECT_FALSE(Near(screen, At(model.camera_x[c], model.camera_y), kRed)) << c;
  client.log.clear();
  ASSERT_TRUE(command("32979 ci"));
  EXPECT_NE(client.log.find("synth_0002\r\n[320 x 240]"), std::string::npos) << client.log;

  // Dense view: a rectangle over the left half of the row selects it (red),
  // Delete removes it while the paint thread draws.
  ASSERT_TRUE(command("33467"));
  ASSERT_TRUE(WaitForWindows(1, "Dense Reconstruction"));
  screen = WaitForScreen([&](const korv_test::Grab& s) { return Near(s, At(5, model.dense_y), 0xff00ff); });
  ASSERT_EQ(DragRectangle("F1", At(-5.5, model.dense_y - 0.5), At(-0.5, model.dense_y + 0.5)), 0);
  screen = WaitForScreen([&](const korv_test::Grab& s) { return Near(s, At(-5, model.dense_y), kRed); });
  for (double x : model.dense_x) {
    EXPECT_TRUE(Near(screen, At(x, model.dense_y), x < 0 ? kRed : 0xff00ff)) << x;
  }
  ASSERT_EQ(Xdotool({"key", "Delete"}), 0);
  screen = WaitForScreen([&](const korv_test::Grab& s) { return !Near(s, At(-5, model.dense_y), kRed); });
  for (double x : model.dense_x) {
    EXPECT_EQ(Near(screen, At(x, model.dense_y), x < 0 ? kRed : 0xff00ff), x >= 0) << x;
  }

  ASSERT_TRUE(client.SendLine("32978")) << client.LastStep();
  EXPECT_TRUE(client.ReadUntilClosed()) << client.LastStep();
  if (HasFailure()) ADD_FAILURE() << "log since the last check:\n" << client.log;
  CloseWindow(main_);
  EXPECT_EQ(run->Wait(), 0) << run->Output();
  EXPECT_EQ(run->Output().find("AddressSanitizer"), std::string::npos);
}

// The same model in world coordinates (x about 500000, y about 5000000,
// with a centre that single precision cannot hold), seen from a camera that
// rolls the view: its points and dense points land where the view's rule
// puts them, and the pointer picks the same camera, point and dense points
// as near the origin.
TEST_F(ModelViewsTest, WorldCoordinatesAreDrawnAndPickedAsNearTheOrigin) {
  if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "no xdotool";
  ASSERT_EQ(MakePhotos(4, 120), "");
  // The dense row at 3.75: with the offset a float holds it exactly, as the
  // dense points' file keeps it.
  PickModel model(500000.25, 5000000.25, 3.75);
  const double roll = 30;
  model.camera_roll[1] = roll;
  WriteFile(folder_ + "/m.nvm", model.Nvm());
  WriteFile(folder_ + "/m.0.ply", model.Ply());
  frame_ = korv_test::LoadedModelFrame(model.points);
  ASSERT_EQ(frame_.centre[1], 5000002.25);
  // Seen from camera 1 the model turns by its roll about the window centre.
  auto rolled = [&](double x, double y) {
    const Pixel p = At(x, y);
    const double dx = p.x - width_ / 2.0, dy = p.y - height_ / 2.0, a = roll * M_PI / 180;
    return Pixel{width_ / 2.0 + std::cos(a) * dx - std::sin(a) * dy,
                 height_ / 2.0 + std::sin(a) * dx + std::cos(a) * dy};
  };

  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  auto command = [&](const std::string& line) { return client.Command(line); };
  // Cameras orange: a camera's centre is its glyph's apex point. The colour
  // asks for no repaint; the commands after it do.
  ASSERT_TRUE(ShowModel(&client, run.get(),
                        {"33045 m.nvm", "32979 setc1 255 128 0 0", "33078", "33042", "32979 csz 10"}));

  const uint32_t kOrange = 0xff8000;
  auto cluster_at = [&](const std::function<Pixel(double, double)>& place) {
    return [&, place](const korv_test::Grab& s) {
      width_ = s.width;
      height_ = s.height;
      for (int k = 0; k < 6; ++k)
        if (!Near(s, place(model.points[k].position[0], model.points[k].position[1]), 0x00c800)) return false;
      for (double x : model.camera_x)
        if (!Near(s, place(x, model.camera_y), kOrange)) return false;
      return true;
    };
  };
  auto plain = [&](double x, double y) { return At(x, y); };
  WaitForScreen(cluster_at(plain), "the cluster at its pixels");

  // A double right-click on camera 1's centre shows its photo; back in the
  // model, V looks from that camera.
  ASSERT_EQ(DoubleRightClick(At(model.camera_x[1], model.camera_y)), 0);
  EXPECT_TRUE(WaitForTitle(main_, "Korvantis - [synth_0001]")) << korv_test::FetchName(display_, main_);
  ASSERT_TRUE(command("33037"));
  ASSERT_EQ(Xdotool({"key", "v"}), 0);
  korv_test::Grab screen = WaitForScreen(cluster_at(rolled), "the cluster turned by the camera's roll");
  for (int k = 0; k < 6; ++k) {
    const Pixel p = rolled(model.points[k].position[0], model.points[k].position[1]);
    EXPECT_TRUE(Near(screen, p, 0x00c800)) << "point " << k << " at " << Pos(p);
  }
  for (int c = 0; c < 4; ++c) {
    const Pixel p = rolled(model.camera_x[c], model.camera_y);
    EXPECT_TRUE(Near(screen, p, kOrange)) << "camera " << c << " at " << Pos(p);
  }

  // Picking a correspondence: the point under the pointer becomes the
  // candidate, drawn blue over it.
  ASSERT_TRUE(command("33489")) << client.log;
  const Pixel third = rolled(model.points[2].position[0], model.points[2].position[1]);
  ASSERT_EQ(Pointer(third, {}), 0);
  screen = WaitForScreen([&](const korv_test::Grab& s) { return Near(s, third, 0x0000ff); },
                         "the candidate drawn blue at " + Pos(third));
  ASSERT_EQ(Xdotool({"key", "Escape"}), 0);

  // Dense view, which keeps the orientation: the row where it belongs; a
  // rectangle over its left half selects that half.
  ASSERT_TRUE(command("33467"));
  ASSERT_TRUE(WaitForWindows(1, "Dense Reconstruction"));
  WaitForScreen(
      [&](const korv_test::Grab& s) {
        for (double x : model.dense_x)
          if (!Near(s, rolled(x, model.dense_y), 0xff00ff)) return false;
        return true;
      },
      "the dense row turned by the camera's roll");
  const double mid = model.dense_x[5];
  ASSERT_EQ(DragRectangle("F1", rolled(mid - 5.5, model.dense_y), rolled(mid - 0.5, model.dense_y)), 0);
  screen = WaitForScreen([&](const korv_test::Grab& s) { return Near(s, rolled(mid - 5, model.dense_y), kRed); },
                         "the left half of the dense row selected");
  for (double x : model.dense_x) {
    EXPECT_TRUE(Near(screen, rolled(x, model.dense_y), x < mid ? kRed : 0xff00ff)) << x - mid;
  }

  if (HasFailure()) ADD_FAILURE() << "log since the last check:\n" << client.log;
  EndProgram(&client, run.get(), main_);
  EXPECT_EQ(run->Output().find("AddressSanitizer"), std::string::npos);
}

// A full reconstruction of twelve photos with the sparse view shown: the
// view is drawn again and again while the model grows (under ASan, a change
// the painter can read outside the data lock shows up as a bad read).
TEST_F(ModelViewsTest, FullReconstructionIsDrawnWhileItGrows) {
  ASSERT_EQ(MakePhotos(12, 90), "");

  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  ASSERT_TRUE(client.Command("33166 list.txt")) << run->Output();
  ASSERT_TRUE(client.Command("33033")) << client.log;
  main_ = MainWindow();
  view_ = GlChild(main_);
  ASSERT_NE(view_, 0u);

  // The frames the view shows until the task's reply.
  std::atomic<bool> ended{false};
  testing::AssertionResult replied = testing::AssertionFailure();
  std::thread reader([&] {
    replied = client.Command("33041");
    ended = true;
  });
  std::vector<korv_test::Grab> frames;
  while (!ended) {
    korv_test::Grab screen = korv_test::GrabWindow(display_, view_);
    if (screen.width > 0 && (frames.empty() || !(screen == frames.back()))) frames.push_back(std::move(screen));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reader.join();
  ASSERT_TRUE(replied) << client.log;
  EXPECT_NE(client.log.find("Run full 3D reconstruction, finished"), std::string::npos) << client.log;
  EXPECT_GE(frames.size(), 3u) << "the view was not drawn while the model grew";
  RecordProperty("frames_seen", int(frames.size()));
  EXPECT_TRUE(WaitForWindows(1, "Sparse Reconstruction"));

  ASSERT_TRUE(client.Command("33044 out.nvm")) << client.log;
  std::istringstream saved(korv_test::ReadFile(folder_ + "/out.nvm"));
  std::string magic;
  int cameras = 0;
  saved >> magic >> cameras;
  EXPECT_GE(cameras, 8) << client.log;
  RecordProperty("cameras", cameras);

  EndProgram(&client, run.get(), main_);
  EXPECT_EQ(run->Output().find("AddressSanitizer"), std::string::npos);
}

}  // namespace
