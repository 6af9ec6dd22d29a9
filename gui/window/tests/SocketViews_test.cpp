// The views of the real program, driven over its command socket on a private
// X server: the screen against the program's own capture of the frame, and
// against positions computed from the model files the test writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/BitmapRGBI.h"
#include "foundation/FeaturePoints.h"
#include "gui/window/tests/support/ProgramWindow.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewGeometry.h"
#include "views/tests/support/ViewPixels.h"

namespace fs = std::filesystem;

namespace {

using korv_test::Grab;
using korv_test::Pixel;
using korv_test::ProgramRun;

struct Camera {
  std::string photo;  // file name beside the model
  double centre[3];
};

struct ModelPoint {
  double X, Y, Z;
  uint32_t rgb;
};

// An NVM model file: cameras looking along +z, every point seen by every
// camera (as feature k of each photo for point k).
std::string NvmText(const std::vector<Camera>& cameras, const std::vector<ModelPoint>& points) {
  std::ostringstream out;
  out << "NVM_V3\n\n" << cameras.size() << "\n";
  for (const Camera& c : cameras) {
    out << c.photo << " 400 1 0 0 0 " << c.centre[0] << ' ' << c.centre[1] << ' ' << c.centre[2] << " 0 0\n";
  }
  out << "\n" << points.size() << "\n";
  for (size_t k = 0; k < points.size(); ++k) {
    const ModelPoint& p = points[k];
    out << p.X << ' ' << p.Y << ' ' << p.Z << ' ' << (p.rgb >> 16) << ' ' << ((p.rgb >> 8) & 0xff) << ' '
        << (p.rgb & 0xff) << ' ' << cameras.size();
    for (size_t c = 0; c < cameras.size(); ++c) out << ' ' << c << ' ' << k << " 0 0";
    out << "\n";
  }
  out << "\n0\n";
  return out.str();
}

// The centre and size the program takes for a loaded model whose points all
// have three views or more.
void CentreAndSize(const std::vector<ModelPoint>& points, double c[3], double* s) {
  std::vector<korv_test::ModelPoint> seen;
  for (const ModelPoint& p : points) seen.push_back({{p.X, p.Y, p.Z}, 3});
  const korv_test::ModelFrame frame = korv_test::LoadedModelFrame(seen);
  std::copy(frame.centre, frame.centre + 3, c);
  *s = frame.size;
}

class SocketViews : public korv_test::ProgramWindowTest {
 protected:
  // Starts `korvantis listen+log` and connects; finds its window and view.
  void StartListening() {
    run_ = ProgramWindowTest::StartListening(&client_);
    ASSERT_TRUE(run_);
    ASSERT_TRUE(WaitForWindows(1)) << run_->Output();
    top_ = MainWindow();
    view_ = GlChild(top_);
    ASSERT_NE(view_, 0u);
    XWindowAttributes a;
    XGetWindowAttributes(display_, view_, &a);
    width_ = a.width;
    height_ = a.height;
  }
  // Sends a command line and waits for its reply; *before gets the log text
  // forwarded meanwhile.
  testing::AssertionResult Command(const std::string& line, std::string* before = nullptr) {
    return client_.Command(line, before);
  }
  void Stop() {
    ASSERT_TRUE(client_.SendLine("32978")) << client_.LastStep();
    EXPECT_TRUE(client_.ReadUntilClosed()) << client_.LastStep();
    CloseWindow(top_);
    EXPECT_EQ(run_->Wait(), 0) << run_->Output();
  }

  // The program's own capture of the view ("120 PATH"): the picture, cut at
  // (x, y) (rows counted from the bottom) to width x height.
  struct Capture {
    BitmapRGBI picture;
    int x = 0, y = 0, width = 0, height = 0;
  };
  testing::AssertionResult CaptureView(const std::string& path, Capture* c) {
    std::string log;
    if (!Command("120 " + path, &log)) return testing::AssertionFailure() << "no reply to 120 " << path;
    const size_t at = log.rfind("Image region ");
    if (at == std::string::npos ||
        sscanf(log.c_str() + at, "Image region %dx%d at (%d, %d)", &c->width, &c->height, &c->x, &c->y) != 4)
      return testing::AssertionFailure() << "no region in the log: " << log;
    if (!c->picture.OpenPPM(path.c_str(), 24)) return testing::AssertionFailure() << "cannot read " << path;
    return testing::AssertionSuccess();
  }
  // Waits until the screen shows the captured frame where it was cut.
  Grab WaitForCapture(const std::string& awaited, const Capture& c) {
    return WaitForScreen(awaited,
                         [&](const Grab& g) { return korv_test::CaptureDifferences(c.picture, c.x, c.y, g) == 0; });
  }

  Grab Screen() { return korv_test::GrabWindow(display_, view_); }
  Grab WaitForScreen(const std::string& awaited, const std::function<bool(const Grab&)>& shown) {
    return ProgramWindowTest::WaitForScreen(view_, shown, awaited);
  }

  std::unique_ptr<ProgramRun> run_;
  LoopbackClient client_;
  Window top_ = 0, view_ = 0;
  int width_ = 0, height_ = 0;
};

TEST_F(SocketViews, PhotoViewOnScreenEqualsTheProgramsCaptureOfTheFrame) {
  if (!fs::exists(KORV_SHARED_DATA_DIR "ET/et000.jpg")) GTEST_SKIP() << "no ET photos";
  const std::string et = folder_ + "/et";
  fs::create_directory(et);
  std::vector<Camera> cameras;
  for (int k = 0; k < 3; ++k) {
    const std::string name = "et00" + std::to_string(k) + ".jpg";
    fs::copy_file(std::string(KORV_SHARED_DATA_DIR) + "ET/" + name, et + "/" + name);
    cameras.push_back({name, {0.5 * k, 0, 0}});
  }
  korv_test::WriteFile(et + "/et.nvm",
                       NvmText(cameras, {{0, 0, 5, 0xff0000}, {1, 0, 5, 0x00ff00}, {0, 1, 6, 0x0000ff}}));
  ASSERT_NO_FATAL_FAILURE(StartListening());
  std::string log;
  ASSERT_TRUE(Command("33045 " + et + "/et.nvm", &log)) << run_->Output();
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  ASSERT_TRUE(Command("32777"));
  // The last photo loaded is current; the title reaches the server after the reply.
  EXPECT_TRUE(WaitForTitle(top_, "Korvantis - [et002]"));

  // The photo fills the middle of the view once it is drawn.
  Grab screen = WaitForScreen("the photo in the middle of the view", [&](const Grab& g) {
    return g.width == width_ &&
           g.CountOther(width_ / 2 - 50, height_ / 2 - 50, width_ / 2 + 50, height_ / 2 + 50, 0xffffff) > 9000;
  });
  ASSERT_EQ(screen.width, width_);
  Capture capture;
  ASSERT_TRUE(CaptureView(folder_ + "/view.ppm", &capture));
  const int w = capture.width, h = capture.height, x = capture.x, y = capture.y;
  ASSERT_EQ(capture.picture.width, w);
  ASSERT_EQ(capture.picture.height, h);
  // The 640 x 480 photo at zoom 1, cut by the view where it is smaller.
  EXPECT_GE(w, std::min(640, width_) - 2);
  EXPECT_GE(h, std::min(480, height_) - 2);
  // The screen shows the frame the paint thread drew last; the capture drew
  // it again on the window's own thread.
  screen = WaitForCapture("the captured frame on the screen", capture);
  EXPECT_EQ(korv_test::CaptureDifferences(capture.picture, x, y, screen), 0);
  // and it is white where the capture cut it off.
  const int top = height_ - y - h;
  EXPECT_EQ(screen.CountOther(0, 0, width_, height_, 0xffffff), screen.CountOther(x, top, x + w, top + h, 0xffffff));
  Stop();
}

// Three grey photos of 220 x 160 with 20 features each, every pair matched
// feature k to feature k with its own inlier count (given as its homography
// count too, so that the match matrix shows the pair).
const int kPhotoWidth = 220, kPhotoHeight = 160, kFeatures = 20;
const char* const kPhotos[3] = {"a", "b", "c"};
struct MatchedPair {
  int i, j, inliers;
};
const MatchedPair kPairs[] = {{0, 1, 16}, {0, 2, 18}, {1, 2, 20}};

// Feature k of photo i, in the photo's pixels: the pair view's lines run
// nearly straight down, 10 pixels apart.
Pixel FeatureAt(int i, int k) { return {10.0 + 10 * k + 2 * i, 25.0 + 40 * i}; }

void WritePhotosAndMatches(const std::string& folder) {
  for (int i = 0; i < 3; ++i) {
    const std::string base = folder + "/" + kPhotos[i];
    BitmapRGBI grey;
    ASSERT_TRUE(grey.ResizeBitmap(kPhotoWidth, kPhotoHeight, 24));
    memset(grey.pixels, 96, size_t(kPhotoWidth) * kPhotoHeight * 3);
    ASSERT_TRUE(grey.SavePPMB((base + ".ppm").c_str()));
    FeatureData features;
    features.ResizeFeatureData(kFeatures, 5);
    for (int k = 0; k < kFeatures; ++k) {
      float* row = (*features.locations)[k];
      row[0] = float(FeatureAt(i, k).x);
      row[1] = float(FeatureAt(i, k).y);
      row[2] = 0;
      row[3] = 2;  // scale
      row[4] = 0;  // orientation
      memset((*features.descriptors)[k], 0, size_t(features.descriptors->width));
    }
    ASSERT_EQ(features.saveSIFTB2((base + ".sift").c_str()), 0);
  }
  for (const MatchedPair& p : kPairs) {
    Points<int> matches(p.inliers, 2);
    for (int k = 0; k < p.inliers; ++k) matches[0][k] = matches[1][k] = k;
    const std::string a = folder + "/" + kPhotos[p.i], b = folder + "/" + kPhotos[p.j];
    MatchFile::WritePMatch(a.c_str(), b.c_str(), kFeatures, kFeatures, p.inliers, matches);
    TwoViewGeometry g;
    g.NF = g.NH = p.inliers;
    MatchFile::WriteIMatch(a.c_str(), b.c_str(), p.inliers, g, matches);
  }
}

// The cell colour of a pair: its inlier count on the log scale from the
// minimum (15) to the largest count (20), in the upper half of the jet map.
uint32_t CellColour(int inliers) {
  const double delta = (std::log(inliers) - std::log(15.0)) / (std::log(20.0) - std::log(15.0));
  return korv_test::JetColour(0.5 * delta + 0.5);
}

TEST_F(SocketViews, SparsePairAndMatrixViewsDrawWhereTheModelPutsThem) {
  const std::string folder = fs::canonical(folder_).string();
  ASSERT_NO_FATAL_FAILURE(WritePhotosAndMatches(folder));
  // Eleven points around c = (1, -2, 3): a grid that the view shows 490 by
  // 294 pixels large, and two more that make the model 10 deep, which an
  // orthographic view does not show. The cameras are below the view.
  const double c0[3] = {1, -2, 3};
  const uint32_t colours[9] = {0x0000ff, 0x00ff00, 0xff00ff, 0x00ffff, 0xff8000,
                               0x8000ff, 0x008040, 0xc8c800, 0x400080};
  std::vector<ModelPoint> points;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      points.push_back({c0[0] + 2.5 * (col - 1), c0[1] + 1.5 * (row - 1), c0[2] + (row - 1), colours[3 * row + col]});
    }
  }
  points.push_back({c0[0] - 1.25, c0[1] - 0.75, c0[2] - 5, 0x804000});
  points.push_back({c0[0] + 1.25, c0[1] + 0.75, c0[2] + 5, 0x0080ff});
  std::vector<Camera> cameras;
  for (int i = 0; i < 3; ++i)
    cameras.push_back({std::string(kPhotos[i]) + ".ppm", {c0[0] + 2 * (i - 1), c0[1] + 5, c0[2] - 10}});
  korv_test::WriteFile(folder + "/m.nvm", NvmText(cameras, points));
  double c[3], s = 0;
  CentreAndSize(points, c, &s);
  ASSERT_NEAR(s, 10.2, 1e-5);

  ASSERT_NO_FATAL_FAILURE(StartListening());
  std::string log;
  ASSERT_TRUE(Command("33045 " + folder + "/m.nvm", &log)) << run_->Output();
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

  // The sparse view without highlight: each point in its own colour.
  ASSERT_TRUE(Command("33078"));
  ASSERT_TRUE(Command("33037"));
  std::vector<std::pair<Pixel, uint32_t>> shown;
  for (const ModelPoint& p : points) {
    shown.push_back({korv_test::SparsePixel(width_, height_, c, s, p.X, p.Y), p.rgb});
  }
  Grab screen = WaitForScreen("every model point in its colour", [&](const Grab& g) {
    return g.width == width_ && std::all_of(shown.begin(), shown.end(), [&](const std::pair<Pixel, uint32_t>& p) {
             return korv_test::ColourNear(g, p.first, p.second);
           });
  });
  ASSERT_EQ(screen.width, width_);
  for (const auto& p : shown) {
    EXPECT_TRUE(korv_test::ColourNear(screen, p.first, p.second))
        << std::hex << p.second << std::dec << " at " << p.first.x << ", " << p.first.y;
  }

  // The current pair's inliers: green lines from photo 1 down to photo 2,
  // stacked below it, each ending on its two features; the pair view shows
  // its first pair fitted into the window.
  ASSERT_TRUE(Command("33007"));
  int first = -1, second = -1;
  auto names_a_pair = [&](const std::string& title) {
    for (int i = 0; i < 3; ++i) {
      for (int j = i + 1; j < 3; ++j) {
        if (title == "Korvantis - [" + std::string(kPhotos[i]) + " - " + kPhotos[j] + "]") {
          first = i, second = j;
          return true;
        }
      }
    }
    return false;
  };
  ASSERT_TRUE(korv_test::WaitForTitleThat(display_, top_, "a pair view's title", names_a_pair));
  const int content_height = 2 * kPhotoHeight + 2;
  const double zoom = korv_test::FittedZoom(width_, height_, kPhotoWidth, content_height);
  struct Line {
    Pixel a, b;  // window pixels of the two ends
    Pixel Along(double t) const { return {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)}; }
    // The point `pixels` from end a toward b (negative: beyond a).
    Pixel FromA(double pixels) const { return Along(pixels / std::hypot(b.x - a.x, b.y - a.y)); }
    Pixel FromB(double pixels) const { return Along(1 - pixels / std::hypot(b.x - a.x, b.y - a.y)); }
  };
  const MatchedPair& pair = *std::find_if(std::begin(kPairs), std::end(kPairs),
                                          [&](const MatchedPair& p) { return p.i == first && p.j == second; });
  std::vector<Line> lines;
  for (int k = 0; k < pair.inliers; ++k) {
    const Pixel f1 = FeatureAt(first, k), f2 = FeatureAt(second, k);
    lines.push_back(
        {korv_test::ContentPixel(width_, height_, kPhotoWidth, content_height, f1.x, f1.y, zoom),
         korv_test::ContentPixel(width_, height_, kPhotoWidth, content_height, f2.x, f2.y + kPhotoHeight + 2, zoom)});
  }
  const uint32_t green = 0x00ff00;
  screen = WaitForScreen("the middle of every match line in green", [&](const Grab& g) {
    return g.width == width_ && std::all_of(lines.begin(), lines.end(), [&](const Line& l) {
             return korv_test::ColourNear(g, l.Along(0.5), green);
           });
  });
  ASSERT_EQ(screen.width, width_);
  for (const Line& l : lines) {
    EXPECT_TRUE(korv_test::ColourNear(screen, l.FromA(1), green)) << l.a.x << ", " << l.a.y;
    EXPECT_TRUE(korv_test::ColourNear(screen, l.Along(0.5), green)) << l.a.x << ", " << l.a.y;
    EXPECT_TRUE(korv_test::ColourNear(screen, l.FromB(1), green)) << l.b.x << ", " << l.b.y;
    // And no further.
    EXPECT_FALSE(korv_test::ColourNear(screen, l.FromA(-4), green)) << l.a.x << ", " << l.a.y;
    EXPECT_FALSE(korv_test::ColourNear(screen, l.FromB(-4), green)) << l.b.x << ", " << l.b.y;
  }

  // "sel" makes another pair current: the title names it and the screen
  // shows it (the frame the program captures of it) without a further
  // command.
  const MatchedPair& other = kPairs[&pair == &kPairs[0] ? 1 : 0];
  ASSERT_TRUE(Command("32979 sel " + std::to_string(other.j) + " " + std::to_string(other.i)));
  EXPECT_TRUE(WaitForTitle(top_, "Korvantis - [" + std::string(kPhotos[other.i]) + " - " + kPhotos[other.j] + "]"));
  Capture capture;
  ASSERT_TRUE(CaptureView(folder + "/pair.ppm", &capture));
  screen = WaitForCapture("the other pair's frame on the screen", capture);
  EXPECT_EQ(korv_test::CaptureDifferences(capture.picture, capture.x, capture.y, screen), 0);

  // The match matrix: a 4 x 4 grid of the three photos, each pair's two
  // cells in its colour, thumbnails along the last row and column.
  ASSERT_TRUE(Command("33268"));
  const korv_test::MatrixGrid grid(width_, height_, 3);
  screen = WaitForScreen("the match matrix's cell (0, 1)", [&](const Grab& g) {
    return g.width == width_ &&
           korv_test::CloseColour(g.At(int(grid.Centre(0, 1).x), int(grid.Centre(0, 1).y)), CellColour(16));
  });
  ASSERT_EQ(screen.width, width_);
  auto at = [&](int i, int j) { return screen.At(int(grid.Centre(i, j).x), int(grid.Centre(i, j).y)); };
  for (const MatchedPair& p : kPairs) {
    EXPECT_TRUE(korv_test::CloseColour(at(p.i, p.j), CellColour(p.inliers)))
        << p.i << ", " << p.j << std::hex << " " << at(p.i, p.j);
    EXPECT_TRUE(korv_test::CloseColour(at(p.j, p.i), CellColour(p.inliers))) << p.j << ", " << p.i;
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(at(k, k), 0xffffffu) << k;
    EXPECT_TRUE(korv_test::CloseColour(at(k, 3), korv_test::Rgb(96, 96, 96))) << std::hex << at(k, 3);
    EXPECT_TRUE(korv_test::CloseColour(at(3, k), korv_test::Rgb(96, 96, 96))) << std::hex << at(3, k);
  }
  EXPECT_EQ(at(3, 3), 0xffffffu);
  Stop();
}

// Photos opened into an empty window (File -> Open+ with an image list):
// the thumbnails are laid out when the task has added them, and shown
// fitted into the window at once, every cell in its photo's colour.
TEST_F(SocketViews, ThumbnailsOfOpenedPhotosAreShownFitted) {
  const std::string folder = fs::canonical(folder_).string();
  const int photos = 12, width = 256, height = 192;  // a 4 x 3 grid of 256 x 192 cells
  auto colour = [](int k) { return korv_test::Rgb(20 + 18 * k, 230 - 15 * k, 30 + (70 * k) % 200); };
  std::string list;
  for (int k = 0; k < photos; ++k) {
    char name[16];
    snprintf(name, sizeof(name), "p%02d", k);
    const std::string base = folder + "/" + name;
    BitmapRGBI photo;
    ASSERT_TRUE(photo.ResizeBitmap(width, height, 24));
    const uint32_t c = colour(k);
    for (int i = 0; i < width * height; ++i) {
      photo.pixels[3 * i] = (c >> 16) & 0xff;
      photo.pixels[3 * i + 1] = (c >> 8) & 0xff;
      photo.pixels[3 * i + 2] = c & 0xff;
    }
    ASSERT_TRUE(photo.SavePPMB((base + ".ppm").c_str()));
    FeatureData features;  // a feature file of its own: nothing to detect
    features.ResizeFeatureData(kFeatures, 5);
    for (int f = 0; f < kFeatures; ++f) {
      float* row = (*features.locations)[f];
      row[0] = float(10 * f + 5);
      row[1] = float(5 * f + 5);
      row[2] = 0;
      row[3] = 2;
      row[4] = 0;
      memset((*features.descriptors)[f], 0, size_t(features.descriptors->width));
    }
    ASSERT_EQ(features.saveSIFTB2((base + ".sift").c_str()), 0);
    list += std::string(name) + ".ppm\n";
  }
  korv_test::WriteFile(folder + "/list.txt", list);

  ASSERT_NO_FATAL_FAILURE(StartListening());
  std::string log;
  ASSERT_TRUE(Command("33166 " + folder + "/list.txt", &log)) << run_->Output();
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  const int content_width = 4 * width + 3 * 5, content_height = 3 * height + 2 * 5;
  const double zoom = korv_test::FittedZoom(width_, height_, content_width, content_height);
  ASSERT_LT(zoom, 0.9) << "the grid is larger than the window";
  auto centre = [&](int k) {
    return korv_test::ContentPixel(width_, height_, content_width, content_height, (k % 4) * (width + 5) + width / 2,
                                   (k / 4) * (height + 5) + height / 2, zoom);
  };
  // Off the view: no colour of a pixel.
  auto at = [](const Grab& g, Pixel p) {
    const int x = int(p.x), y = int(p.y);
    return x >= 0 && y >= 0 && x < g.width && y < g.height ? g.At(x, y) : 0xff000000u;
  };
  auto cells_shown = [&](const Grab& g) {
    if (g.width != width_) return false;
    for (int k = 0; k < photos; ++k) {
      if (!korv_test::CloseColour(at(g, centre(k)), colour(k))) return false;
    }
    return true;
  };
  const Grab screen = WaitForScreen("every thumbnail in its cell of the fitted grid", cells_shown);
  ASSERT_EQ(screen.width, width_);
  for (int k = 0; k < photos; ++k) {
    EXPECT_TRUE(korv_test::CloseColour(at(screen, centre(k)), colour(k)))
        << "cell " << k << " at " << centre(k).x << ", " << centre(k).y << ": " << std::hex << at(screen, centre(k));
  }
  // Outside the grid the view is empty: the grid is not drawn larger.
  const Pixel corner = korv_test::ContentPixel(width_, height_, content_width, content_height, -8, -8, zoom);
  EXPECT_EQ(at(screen, corner), 0xffffffu) << std::hex << at(screen, corner);
  Stop();
}

}  // namespace
