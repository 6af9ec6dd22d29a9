// The view window drawing on a real GL context: what reaches the screen
// and what the GL_SELECT pass reports.
#include "views/tests/GlWindowFixture.h"
#include "views/tests/support/ScreenWait.h"

#include <GL/gl.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

void Quad(double x0, double y0, double x1, double y1, double z) {
  glBegin(GL_QUADS);
  glVertex3d(x0, y0, z);
  glVertex3d(x1, y0, z);
  glVertex3d(x1, y1, z);
  glVertex3d(x0, y1, z);
  glEnd();
}

using GlViewWindow = GlWindowTest;

// View 0 is given 100 x 50 content and a translation of (10, 5), so the quad's photo box maps to
// the window box stated in the comment below.
TEST_F(GlViewWindow, PhotoPixelsLandWhereTheViewPutsThem) {
  win_->glChangeView(0, 1);
  win_->glSetViewSize(100, 50);
  win_->CurrentView().translation[0] = 10;
  win_->CurrentView().translation[1] = 5;
  Frame([] {
    glColor3f(1, 0, 0);
    Quad(20, 10, 30, 20, 0);  // photo pixels u 20..30, v 10..20
  });
  const korv_test::Grab screen = Screen();
  // This is an ASSERT and not an EXPECT because every probe below uses fixed coordinates that
  // assume the grab has the full 200-pixel width.
  ASSERT_EQ(screen.width, kWidth);
  // (W/2 + t0 + (u - w/2), H/2 - t1 + (v - h/2)): x 80..90, y 55..65.
  EXPECT_EQ(screen.At(85, 60), 0xff0000u);
  // (81, 56) is one pixel inside the top-left corner (80, 55), so a quad shifted or shrunk by one
  // pixel would fail here.
  EXPECT_EQ(screen.At(81, 56), 0xff0000u);
  // Each of the four probes from here on lies two pixels outside the box (x 80..90, y 55..65), so
  // a larger or shifted quad would also fail.
  EXPECT_EQ(screen.At(78, 60), kWhite);
  EXPECT_EQ(screen.At(92, 60), kWhite);
  EXPECT_EQ(screen.At(85, 53), kWhite);
  EXPECT_EQ(screen.At(85, 67), kWhite);
}

TEST_F(GlViewWindow, SelectionGivesTheNearestHitFirst) {
  win_->glChangeView(4, 0);
  // The rectangle spans x 95..105 and y 70..80 around the window centre (100, 75), and each quad
  // below covers all of it.
  win_->selection_rect[0] = kWidth / 2 - 5;
  win_->selection_rect[1] = kHeight / 2 - 5;
  win_->selection_rect[2] = 10;
  win_->selection_rect[3] = 10;
  // Eye z -30, -10, -20: depths in the order 30, 10, 20.
  win_->selection_pending = 1;
  win_->glBeginPaint();
  const double z[3] = {-30, -10, -20};
  for (int k = 0; k < 3; ++k) {
    // Each quad gets its index as its selection name, so a hit record identifies the quad by k.
    glLoadName(k);
    Quad(-50, -50, 50, 50, z[k]);
  }
  win_->glEndPaint();
  // glEndPaint clears the request once the pass has run, so the next frame is a plain one unless
  // the flag is set again.
  EXPECT_EQ(win_->selection_pending, 0);
  ASSERT_EQ(win_->GetSelectionCount(), 3);
  // Only the nearest hit is brought to the front. The other names stay in drawing order, giving 1,
  // 0, 2 rather than the fully sorted 1, 2, 0.
  EXPECT_EQ(std::vector<int>(win_->selection_names, win_->selection_names + 3), (std::vector<int>{1, 0, 2}));

  // More hits than the buffer holds: no hit.
  win_->selection_pending = 1;
  win_->glBeginPaint();
  // There are 129 named quads, each covering the rectangle at its own eye depth -k, so every one
  // of them records a hit.
  for (int k = 0; k < 129; ++k) {
    glLoadName(k);
    Quad(-50, -50, 50, 50, -k);
  }
  win_->glEndPaint();
  EXPECT_EQ(win_->GetSelectionCount(), 0);
  // The error check runs in a following frame, so an error left pending by the overflowed pass
  // would still be the first one glGetError reports.
  win_->glBeginPaint();
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "the pass leaves no error behind";
  win_->glEndPaint();
}

// A selection pass draws its quads only to collect hits. The test shows that swapping or copying
// the frame never happens in that mode.
TEST_F(GlViewWindow, ASelectionFrameNeverReachesTheScreen) {
  win_->glChangeView(4, 0);
  Frame([] {
    glColor3f(1, 0, 0);
    Quad(-30, -30, 30, 30, 0);
  });
  const korv_test::Grab before = Screen();
  // A red centre proves the first frame really reached the screen, so the equality at the end is
  // not a comparison of two blank grabs.
  ASSERT_EQ(before.At(kWidth / 2, kHeight / 2), 0xff0000u);
  // Only the rectangle's size is set here. Its origin keeps whatever value the window starts with.
  win_->selection_rect[2] = win_->selection_rect[3] = 10;
  win_->selection_pending = 1;
  Frame([] {
    glColor3f(0, 0, 1);
    // The blue quad is larger than the red one, so if it were shown it would change the grab
    // inside and around the red square.
    Quad(-60, -60, 60, 60, 0);
  });
  // The whole grab is compared, not a single probe, so any shown pixel of the selection frame
  // fails the test.
  EXPECT_TRUE(Screen() == before);
}

// The title on servers with different fonts: only the built-in ones; the
// misc bitmap fonts of xfonts-base, whose first font of all is Arabic
// Newspaper without Latin glyphs; the scalable Type1 fonts of
// fonts-urw-base35; all of them, as a desktop's X server has.
struct FontPath {
  const char* name;
  // The value is a comma-separated font path, handed as-is to the test server after the "-fp"
  // word.
  const char* path;  // the server's -fp
};

// gtest calls this to print the parameter in failure messages, and it prints only the path.
void PrintTo(const FontPath& row, std::ostream* out) { *out << row.path; }

// Each row first checks that its font folders exist, then starts a server whose font path is that
// row's path.
class GlViewWindowFonts : public GlWindowTest, public testing::WithParamInterface<FontPath> {
 protected:
  void SetUp() override {
    // scripts/install-deps.sh installs every folder: a row never skips.
    std::string path = GetParam().path;
    // The loop walks the comma-separated folders, and "at <= size" makes it visit the last one.
    // For "a,b": at 0 finds the comma at 1 and yields "a"; at 2 finds no comma, so min clamps to 3
    // and it yields "b"; at 4 the loop ends.
    for (size_t at = 0; at <= path.size();) {
      const size_t comma = std::min(path.find(',', at), path.size());
      const std::string folder = path.substr(at, comma - at);
      // "built-ins" names the server's compiled-in fonts, not a folder, so it has no fonts.dir to
      // check.
      if (folder != "built-ins") {
        ASSERT_EQ(access((folder + "/fonts.dir").c_str(), R_OK), 0)
            << folder << " holds no fonts; scripts/install-deps.sh installs xfonts-base and fonts-urw-base35";
      }
      at = comma + 1;
    }
    // The base SetUp runs only after every folder has passed its check, so a missing folder fails
    // the row before any server is started.
    GlWindowTest::SetUp();
  }
  // The base SetUp calls this virtual after construction is complete, so this override supplies
  // the server words.
  std::vector<std::string> ServerWords() const override { return {"-fp", GetParam().path}; }
};

TEST_P(GlViewWindowFonts, TitleDrawsAtTopCentreWithNoErrorLeft) {
  {
    // The error check runs inside this scope for the window and before any frame, so an error
    // found here comes from the text set-up alone.
    GLContext::Helper current(win_.get());
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "text set-up left an error pending";
  }
  // The font is null when the server offers none the window could load. Every check below needs
  // the font's metrics.
  ASSERT_NE(win_->font, nullptr) << "no X font on the server";
  const char kTitle[] = "Korvantis 3D";
  // snprintf cuts the title to fit the view's name buffer and always terminates it.
  snprintf(win_->views[4].name, sizeof(win_->views[4].name), "%s", kTitle);
  win_->glChangeView(4, 0);
  // The painter draws nothing, so the only ink the window can show is the frame's own title.
  Frame([] {});
  // Where the font puts the title's ink: centred by its advance width, its
  // baseline text_scale rows below the top.
  XCharStruct ink;
  int direction, ascent, descent;
  // The length passed is sizeof minus one, which leaves out the string's terminating zero.
  XTextExtents(win_->font, kTitle, int(sizeof(kTitle) - 1), &direction, &ascent, &descent, &ink);
  // ink.width is the advance width, so the text origin is half the leftover width. For example, a
  // 70-pixel advance puts the origin at (200 - 70) / 2 = 65.
  const double origin = (kWidth - ink.width) / 2.0;
  // The bearings are measured from the origin. rbearing is one past the last inked column, hence
  // the -1.
  const int left = int(origin + ink.lbearing), right = int(origin + ink.rbearing) - 1;
  // The baseline sits text_scale rows below the top. The top bound allows 2 extra rows above the
  // ascent, and the bottom bound is the baseline plus the descent.
  const int top = int(win_->text_scale) - ink.ascent - 2, bottom = int(win_->text_scale) + ink.descent;
  const std::string awaited = "the title alone, its ink in columns " + std::to_string(left) + " - " +
                              std::to_string(right) + " and within rows " + std::to_string(top) + " - " +
                              std::to_string(bottom) + " (font " + std::to_string(ascent + descent) + " px)";
  EXPECT_TRUE(korv_test::WaitForGrab(display_, win_->window, awaited, [&](const korv_test::Grab& g) {
    // The predicate takes the bounding box of all non-white pixels. The horizontal edges must
    // match within 1 pixel, while the vertical extent only has to fit inside the rows.
    int x0 = g.width, y0 = g.height, x1 = -1, y1 = -1, drawn = 0;
    for (int y = 0; y < g.height; ++y) {
      for (int x = 0; x < g.width; ++x) {
        if (g.At(x, y) == kWhite) continue;
        ++drawn;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    }
    // Requiring more than 20 inked pixels rules out a stray dot or an empty window that happens to
    // fit the bounds.
    return drawn > 20 && std::abs(x0 - left) <= 1 && std::abs(x1 - right) <= 1 && y0 >= top && y1 <= bottom;
  }));
}

// The fourth argument names each instance from FontPath::name, so the path, which has slashes,
// never becomes part of a test name.
INSTANTIATE_TEST_SUITE_P(FontPaths, GlViewWindowFonts,
                         testing::Values(FontPath{"BuiltInsOnly", "built-ins"},
                                         FontPath{"MiscBitmaps", "/usr/share/fonts/X11/misc"},
                                         FontPath{"Type1", "/usr/share/fonts/X11/Type1"},
                                         FontPath{"All", "/usr/share/fonts/X11/misc,/usr/share/fonts/X11/Type1,built-ins"}),
                         [](const testing::TestParamInfo<FontPath>& info) { return info.param.name; });

TEST_F(GlViewWindow, CursorAndKeyQueriesReadTheServer) {
  XWarpPointer(display_, None, win_->window, 0, 0, 0, 0, 100, 75);
  // XSync makes sure the server has moved the pointer before the window reads its position.
  XSync(display_, False);
  win_->glChangeView(4, 0);
  win_->glBeginPaint();
  double x = -1, y = -1;
  win_->GetCursorWinPos(x, y);
  EXPECT_EQ(x, 100);
  // The window height is 150, so the expected y is 150 - 75 - 0.5 = 74.5, while x stays exactly
  // 100.
  EXPECT_EQ(y, kHeight - 75 - 0.5) << "GL window coordinates, origin bottom left";
  float around[4][3] = {{-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}};
  // The "around" quad surrounds the origin, and the "aside" quad lies only at x 20..40, so the two
  // quads never overlap.
  float aside[4][3] = {{20, -10, 0}, {40, -10, 0}, {40, 10, 0}, {20, 10, 0}};
  EXPECT_EQ(win_->IsCursorInQuadProjection(around), 1);
  EXPECT_EQ(win_->IsCursorInQuadProjection(aside), 0);
  win_->glEndPaint();

  const char* xdotool = "/usr/bin/xdotool";
  // The cursor checks above have already run, so only the key checks are skipped when xdotool is
  // missing.
  if (access(xdotool, X_OK) != 0) GTEST_SKIP() << "no xdotool";
  // DISPLAY points xdotool at this test's own server, not at any desktop.
  const std::vector<std::string> env = {"DISPLAY=" + server_->name()};
  std::string output;
  ASSERT_EQ(korv_test::RunProgram({xdotool, "keydown", "Control_L"}, env, &output), 0) << output;
  // The key is held only on the server, so GetKeyPressed returns 1 without the window ever
  // receiving a key event.
  EXPECT_EQ(win_->GetKeyPressed(XK_Control_L), 1);
  EXPECT_EQ(win_->GetKeyPressed(XK_Shift_L), 0);
  // Releasing the key must bring the query back to 0, which shows the state is read fresh each
  // time.
  ASSERT_EQ(korv_test::RunProgram({xdotool, "keyup", "Control_L"}, env, &output), 0) << output;
  EXPECT_EQ(win_->GetKeyPressed(XK_Control_L), 0);
  EXPECT_EQ(win_->GetCapsLock(), 0);
}

// Reads the window's synthetic Exposes on a connection of its own, as the
// window's event filter does, and turns each into a redraw request.
class ExposeReader {
 public:
  // The reader opens its own connection and selects ExposureMask on the window, and XSync applies
  // the selection before the thread starts, so no early Expose is lost.
  ExposeReader(const char* name, GlPaintWin* win) : win_(win) {
    display_ = XOpenDisplay(name);
    XSelectInput(display_, win->window, ExposureMask);
    XSync(display_, False);
    thread_ = std::thread([this] { Run(); });
  }
  // The thread is stopped and joined before the connection closes, because Run is still using
  // display_ until it returns.
  ~ExposeReader() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  // This counter is read by both the paint thread and the test thread, hence it is atomic.
  std::atomic<int> handled{0};

 private:
  void Run() {
    // Each pass drains every queued event, then polls the connection for at most 20 ms, so stop_
    // is seen within about 20 ms of being set.
    while (!stop_) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        // Only synthetic Exposes 100 wide are counted; Exposes from mapping or covering do not
        // count. The test relies on each glPaintUpdate producing exactly one of these.
        if (event.type == Expose && event.xexpose.send_event && event.xexpose.width == 100) {
          ++handled;
          win_->glSignalRePaint();
        }
      }
      pollfd p = {ConnectionNumber(display_), POLLIN, 0};
      poll(&p, 1, 20);
    }
  }
  GlPaintWin* win_;
  Display* display_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(GlViewWindow, ManyRepaintRequestsFromManyThreadsEndInAFrameAfterTheLast) {
  std::mutex mutex;
  std::condition_variable framed;
  int frames = 0, handled_at_last_frame = -1;
  // The reader connects to the same server as the fixture, but on a second connection.
  ExposeReader reader(DisplayString(display_), win_.get());
  win_->StartPaintThread([&] {
    while (win_->glWaitForRePaint()) {
      // The count is read before drawing. A request handled after this read signals again, so a
      // later frame is still owed to it.
      const int seen = reader.handled;
      win_->glBeginPaint();
      win_->glEndPaint();
      std::lock_guard<std::mutex> lock(mutex);
      ++frames;
      handled_at_last_frame = seen;
      framed.notify_all();
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      // Four threads each make 250 calls, for 1000 requests in all.
      for (int k = 0; k < 250; ++k) win_->glPaintUpdate();
    });
  for (std::thread& s : senders) s.join();
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The wait ends only when some frame began after all 1000 requests were handled. Frames may be
    // far fewer than requests, since signals can merge.
    EXPECT_TRUE(framed.wait_for(lock, std::chrono::seconds(korv_test::kWaitSeconds), [&] { return handled_at_last_frame == 1000; }))
        << "the last frame saw " << handled_at_last_frame << " requests";
    EXPECT_GE(frames, 1);
  }
  win_->StopPaintThread();
  // After the paint thread stops, exactly 1000 handled Exposes shows that no request was lost or
  // counted twice.
  EXPECT_EQ(reader.handled, 1000);
}

}  // namespace
