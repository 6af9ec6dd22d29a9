// The photo view of the real program as a user drives it, on a private X
// server: "Extract SIFT for a rectangle" (F2, two clicks, T) again and again
// on a model whose feature files hold the colours, so that the view frees
// the photo's pixels after each upload and every task loads them again
// while the view is drawn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/BitmapRGBI.h"
#include "foundation/FeaturePoints.h"
#include "gui/window/tests/support/ProgramWindow.h"

namespace {

using korv_test::ProgramRun;

const int kPhotos = 2, kFeatures = 20;

class PhotoViewRectangle : public korv_test::ProgramWindowTest {
 protected:
  // p<k>.jpg of 640 x 480 with p<k>.sift, whose features carry colours, and
  // m.nvm with a camera for each and a point for each feature.
  void MakeModel() {
    std::ostringstream nvm;
    nvm << "NVM_V3\n\n" << kPhotos << "\n";
    for (int k = 0; k < kPhotos; ++k) {
      const std::string title = "p" + std::to_string(k);
      BitmapRGBI bitmap;
      bitmap.ResizeBitmap(640, 480, 24);
      for (int i = 0; i < 640 * 480 * 3; ++i) bitmap.pixels[i] = (unsigned char)((i / 3 % 640) * (i / 1920 + k) % 251);
      ASSERT_TRUE(bitmap.SaveJPEG((folder_ + "/" + title + ".jpg").c_str(), 90));
      FeatureData features;
      features.ResizeFeatureData(kFeatures, 5);
      for (int f = 0; f < kFeatures; ++f) {
        float* row = (*features.locations)[f];
        row[0] = 30.5f * (f + 1);
        row[1] = 20.5f * (f + 1);
        const unsigned char rgb[4] = {180, 90, 40, 0};
        memcpy(&row[2], rgb, 4);
        row[3] = 3;
        row[4] = 0;
      }
      ASSERT_EQ(features.saveSIFTB2((folder_ + "/" + title + ".sift").c_str()), 0);
      nvm << title << ".jpg 500 1 0 0 0 " << k << " 0 0 0 0\n";
    }
    nvm << "\n" << kFeatures << "\n";
    for (int f = 0; f < kFeatures; ++f) {
      nvm << 0.1 * f << " 0.2 5 180 90 40 " << kPhotos;
      for (int k = 0; k < kPhotos; ++k) nvm << ' ' << k << ' ' << f << " 0 0";
      nvm << "\n";
    }
    nvm << "\n0\n";
    korv_test::WriteFile(folder_ + "/m.nvm", nvm.str());
  }
};

TEST_F(PhotoViewRectangle, FiftyRoundsOfF2TwoClicksAndT) {
  if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "no xdotool";
  ASSERT_NO_FATAL_FAILURE(MakeModel());
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  ASSERT_TRUE(client.Command("33045 m.nvm")) << run->Output();
  ASSERT_TRUE(client.Command("32777")) << client.log;
  // The last photo loaded is current.
  const Window main = MainWindow();
  ASSERT_TRUE(WaitForTitle(main, "Korvantis - [p1]")) << korv_test::FetchName(display_, main);
  const Window view = GlChild(main);
  ASSERT_NE(view, 0u);
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(display_, view, &a));
  ASSERT_EQ(Xdotool({"windowfocus", "--sync", std::to_string(main)}), 0);

  // Two corners inside the fitted photo, then the pointer moves on while
  // the task runs, so that the view is drawn meanwhile.
  const std::string w = std::to_string(view);
  auto at = [&](double x, double y) {
    return std::vector<std::string>{std::to_string(int(x * a.width)), std::to_string(int(y * a.height))};
  };
  std::vector<std::string> round = {"key", "F2", "mousemove", "--sync", "--window", w};
  for (const std::vector<std::string>& words :
       {at(0.35, 0.35), {"click", "1", "mousemove", "--window", w}, at(0.6, 0.55),
        {"click", "1", "key", "t", "mousemove", "--window", w}, at(0.45, 0.5),
        {"mousemove", "--window", w}, at(0.5, 0.45)}) {
    round.insert(round.end(), words.begin(), words.end());
  }
  // The task is released just after its closing line: the next T must find
  // it free, and `pwd` answers only while no task runs.
  auto task_released = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(korv_test::kWaitSeconds);
    std::string before;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!client.Command("32979 pwd", &before)) return false;
      if (before.find(folder_) != std::string::npos) return true;
    }
    return false;
  };
  client.log.clear();
  for (int k = 1; k <= 50; ++k) {
    ASSERT_EQ(Xdotool(round), 0) << "round " << k;
    ASSERT_TRUE(client.ReadUntil("Extract SIFT for a rectangle, finished"))
        << "round " << k << ": " << client.LastStep() << "\n" << run->Output();
    ASSERT_TRUE(task_released()) << "round " << k << ": " << client.LastStep();
  }
  // Each round printed the rectangle's 128 descriptor values, "%d," each.
  size_t values = 0;
  std::istringstream lines(client.log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("rectangle") == std::string::npos) values += std::count(line.begin(), line.end(), ',');
  }
  EXPECT_EQ(values, 50u * 128u) << client.log;
  EXPECT_EQ(client.log.find("ERROR"), std::string::npos) << client.log;
  EndProgram(&client, run.get(), main);
  EXPECT_EQ(run->Output().find("Sanitizer"), std::string::npos) << run->Output();
}

}  // namespace
