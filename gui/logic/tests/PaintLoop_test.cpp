#include "gui/logic/PaintLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "views/math/DrawSink.h"

namespace {

// A GL window that records what the loop asks of it. Each entry of `wakes`
// is one wake-up: the window width at that moment; the loop exits when the
// list is used up.
class FakePort : public PaintPort {
 public:
  std::deque<int> wakes;
  std::vector<std::string> log;
  DrawRecorder sink;
  bool locked_view = false;
  bool selection = false;
  bool drawable = true;
  int width = 0;

  int WaitForRepaint() override {
    if (wakes.empty()) return 0;
    width = wakes.front();
    wakes.pop_front();
    return 1;
  }
  int WindowWidth() override { return width; }
  int WindowHeight() override { return 300; }
  void PauseUnconfigured() override { log.push_back("pause"); }
  void PlaySavedViews() override { log.push_back("animate"); }
  void AnimationSkipped() override { log.push_back("skipped"); }
  void FreeThreadBuffers() override { log.push_back("free"); }
  bool BeginPaint() override {
    log.push_back("begin");
    return drawable;
  }
  bool ReplayLockedView() override {
    if (locked_view) log.push_back("replay");
    return locked_view;
  }
  void CoordTransformVision3D() override { log.push_back("flip"); }
  void CenterView() override { log.push_back("center"); }
  DrawSink& Sink() override { return sink; }
  void LoadIdentity() override { log.push_back("identity"); }
  bool SelectionPending() override { return selection; }
  bool TabHeld() override { return false; }
  void Flush() override { log.push_back("flush"); }
  void SwapBuffers() override { log.push_back("swap"); }
  void ReadBack(unsigned char* pixels) override {
    pixels[0] = 7;
    log.push_back("read");
  }
  void EndPaint() override { log.push_back("end"); }
};

struct Fixture {
  FakePort port;
  PaintState state;
  PainterRegistry painters;
  PointCapture capture;
  std::mutex capture_mutex;
  std::vector<int> painted;
  PaintLoop loop{&port, &state, &painters, &capture, &capture_mutex, nullptr};
  Fixture() {
    for (int mode = 0; mode < kViewModeCount; ++mode) {
      painters.Set(mode, [this](DrawSink&, const PaintRequest& request) { painted.push_back(request.view_mode); });
    }
  }
};

using Log = std::vector<std::string>;

TEST(PaintLoop, OneFramePerWakeUpAndNoneForAnUnconfiguredWindow) {
  Fixture f;
  f.state.view_mode = 4;
  f.port.wakes = {0, 640};
  EXPECT_EQ(f.loop.Run(), 1);
  // The first frame at a size is drawn twice (see the next test).
  const Log frame{"begin", "flip", "center", "flush", "swap", "end"};
  Log expected{"pause"};
  for (int k = 0; k < 2; ++k) expected.insert(expected.end(), frame.begin(), frame.end());
  expected.push_back("free");
  EXPECT_EQ(f.port.log, expected);
  EXPECT_EQ(f.painted, (std::vector<int>{4, 4}));
  EXPECT_EQ(f.loop.frames(), 2);
  // The model painter sits in a push/pop with the scale 100.
  EXPECT_EQ(f.port.sink.Count("PushMatrix"), 2);
  EXPECT_EQ(f.port.sink.Count("Scale"), 2);
}

// The software GL draws the first frame after a resize into buffers of the
// old size and sizes them anew only at the swap: that frame is drawn again
// at once, and a capture reads back only a frame drawn after such a swap.
// Otherwise the screen kept a lost frame (black) until some later repaint.
TEST(PaintLoop, AFrameAtANewSizeIsDrawnAgainAndACaptureShowsOneFirst) {
  Fixture f;
  f.port.wakes = {640, 640, 800};
  f.loop.Run();
  EXPECT_EQ(std::count(f.port.log.begin(), f.port.log.end(), "swap"), 2 + 1 + 2);
  EXPECT_EQ(f.loop.frames(), 5);

  Fixture g;
  g.port.width = 640;
  unsigned char pixels[4] = {0, 0, 0, 0};
  g.loop.PaintCurrentView(pixels);
  EXPECT_EQ(g.port.log, (Log{"begin", "flip", "center", "flush", "swap", "end", "begin", "flip", "center", "flush",
                             "read", "end"}));
  g.port.log.clear();
  g.loop.PaintCurrentView(pixels);
  EXPECT_EQ(g.port.log, (Log{"begin", "flip", "center", "flush", "read", "end"}));
  g.port.log.clear();
  g.port.width = 800;
  g.port.selection = true;
  g.loop.PaintCurrentView(nullptr);  // a picking pass is never shown
  EXPECT_EQ(g.port.log, (Log{"begin", "flip", "center", "flush", "end"}));
}

TEST(PaintLoop, SelectionPassIsNotShownAndALockedViewCallsNoPainter) {
  Fixture f;
  f.port.selection = true;
  f.port.wakes = {640};
  f.loop.Run();
  EXPECT_EQ(f.port.log, (Log{"begin", "flip", "center", "flush", "end", "free"}));

  Fixture g;
  g.port.locked_view = true;
  g.port.wakes = {640};
  g.loop.Run();
  EXPECT_TRUE(g.painted.empty());
  EXPECT_EQ(g.port.log, (Log{"begin", "replay", "flush", "swap", "end", "begin", "replay", "flush", "swap", "end",
                             "free"}));

  // Without a GL context the lock is still taken and released.
  Fixture h;
  h.port.drawable = false;
  h.port.wakes = {640};
  h.loop.Run();
  EXPECT_TRUE(h.painted.empty());
  EXPECT_EQ(h.port.log, (Log{"begin", "end", "free"}));
}

TEST(PaintLoop, AnimationStatesSkipOrPlayWithoutAFrame) {
  for (int animation : {4, 15, 17, 19, 20}) {
    Fixture f;
    f.state.animation_state = animation;
    f.port.wakes = {640};
    f.loop.Run();
    EXPECT_EQ(f.state.animation_state, 0);
    EXPECT_EQ(f.loop.frames(), 0);
    EXPECT_EQ(f.port.log, animation >= 19 ? (Log{"animate", "free"}) : (Log{"skipped", "free"}));
  }
}

TEST(PaintLoop, ModesWithoutVisionFlipAndWithoutPainters) {
  struct Case {
    int mode;
    bool flip;
    bool push;
  };
  const Case cases[] = {{0, true, false}, {1, true, true}, {2, true, true}, {6, true, false},
                        {7, false, false}, {10, false, false}, {11, false, false}, {12, false, true},
                        {13, true, true}, {16, true, true}, {17, true, false}};
  for (const Case& c : cases) {
    const PainterFrame frame = FrameOfMode(c.mode);
    EXPECT_EQ(frame.vision_flip, c.flip) << c.mode;
    EXPECT_EQ(frame.push_pop, c.push) << c.mode;
  }
  PainterRegistry empty;
  EXPECT_EQ(empty.Find(4), nullptr);
  EXPECT_EQ(empty.Find(18), nullptr);
}

TEST(PaintLoop, SynchronousFrameReadsBackInsteadOfSwapping) {
  Fixture f;
  f.port.width = 640;
  f.loop.PaintCurrentView(nullptr);  // shown: swapped
  EXPECT_EQ(f.port.log, (Log{"begin", "flip", "center", "flush", "swap", "end"}));
  f.port.log.clear();
  unsigned char pixels[4] = {0, 0, 0, 0};
  f.loop.PaintCurrentView(pixels);
  EXPECT_EQ(pixels[0], 7);
  EXPECT_EQ(f.port.log, (Log{"begin", "flip", "center", "flush", "read", "end"}));
  f.port.log.clear();
  f.port.selection = true;
  f.loop.PaintCurrentView(nullptr);  // picking pass: neither read nor shown
  EXPECT_EQ(f.port.log, (Log{"begin", "flip", "center", "flush", "end"}));
}

TEST(PaintLoop, CaptureOverlayFollowsTheMovingPoint) {
  Fixture f;
  f.state.view_mode = 15;
  f.state.pick_mode = 1;
  f.capture.count = 1;
  f.capture.points[0][0] = 10;
  f.capture.points[0][1] = 20;
  f.capture.points[1][0] = 110;
  f.capture.points[1][1] = 70;
  f.loop.PaintCurrentView(nullptr);
  // The line from the committed point to the moving one, then the cross.
  const auto lines = f.port.sink.VerticesOf(DrawSink::kLines);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].x, 10);
  EXPECT_EQ(lines[1].x, 110);
  EXPECT_EQ(lines[2].x, 60);
  EXPECT_EQ(lines[3].x, 160);
  EXPECT_EQ(f.port.sink.VerticesOf(DrawSink::kLineLoop).size(), 4u);

  Fixture g;
  g.state.pick_mode = -1;  // first corner committed: window pixels
  g.capture.count = 1;
  g.loop.PaintCurrentView(nullptr);
  EXPECT_EQ(std::count(g.port.log.begin(), g.port.log.end(), "identity"), 1);
  EXPECT_EQ(g.port.sink.VerticesOf(DrawSink::kLineLoop).size(), 4u);
}

}  // namespace
