/*
 * Tests the saved views. WriteSavedViews and ReadSavedViews move GlTransform lists through a text
 * format. FlightFrame and FlightPhoto blend two views. SavedViewAnimator plays a SavedViewList
 * through an AnimationWindow, and HandleCommandAnimate edits the list from typed words. The
 * animator shares an atomic state with its caller: run sets 19, a second run sets 20 to loop, and
 * 0 stops the playing. FakeAnimationWindow keeps a fake clock that only sleeps move forward. It
 * records each drawn frame, so the tests can check pauses and flight lengths exactly.
 */
#include "gui/logic/SavedViews.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "views/math/Quaternion.h"

namespace {

// A window on a fake clock: sleeps advance it, frames take no time.
class FakeAnimationWindow : public AnimationWindow {
 public:
  // One DrawFrame call: the fake time, the two list flags the animator passed, the view at that
  // moment and the photo shown.
  struct Frame {
    int64_t time_us;
    int list_enabled, record_list;
    GlTransform view;
    int photo;
  };
  GlTransform& CurrentView() override { return view; }
  SavedViewSource Source() override { return source; }
  void SetViewMode(int mode) override { source.view_mode = mode; }
  void SetCurrentImage(int photo) override { source.current_photo = photo; }
  void SetCurrentModel(int model) override { source.current_model = model; }
  void SetShowFeatures(int value) override { source.show_features = value; }
  void SetSiftStyle(int value) override { source.sift_style = value; }
  void SetPointStyle(int value) override { source.point_style = value; }
  int PhotoCount() override { return photos; }
  void RequestRepaint() override { ++repaints; }
  // Returns whether the log was shown before hiding it; the animator uses this to bring back only
  // a log that was visible.
  bool HideLogWindow() override {
    ++log_hidden;
    const bool was = log_shown;
    log_shown = false;
    return was;
  }
  void ShowLogWindow() override { log_shown = true; }
  // Always reports 1, whatever the path.
  int SparesThePhotoFiles(const char*) override { return 1; }
  void DrawFrame(int list_enabled, int record_list) override {
    frames.push_back({now_us, list_enabled, record_list, view, source.current_photo});
    if (on_frame) on_frame();
  }
  int64_t NowMicroseconds() override { return now_us; }
  // Only sleeps move time on; a 100 ms pause adds 100000 microseconds.
  void SleepMilliseconds(int ms) override { now_us += int64_t(ms) * 1000; }
  // A negative limit never asks to close; otherwise the window asks once that many frames are
  // drawn.
  bool ExitRequested() override { return exit_after_frames >= 0 && int(frames.size()) >= exit_after_frames; }

  GlTransform view;
  SavedViewSource source;
  int photos = 10;
  int repaints = 0, log_hidden = 0;
  bool log_shown = true;
  int64_t now_us = 0;
  int exit_after_frames = -1;
  std::vector<Frame> frames;
  std::function<void()> on_frame;
};

// Builds a view turned angle_deg about z: h is half the angle in radians, so 90 degrees gives h =
// pi/4 and the quaternion (cos h, 0, 0, sin h). The matrix is made from that quaternion so the two
// agree.
GlTransform View(int mode, int a, int b, double angle_deg, double zoom) {
  GlTransform v;
  v.view_mode = mode, v.index_a = a, v.index_b = b, v.break_ms = 1, v.zoom = zoom;
  const double h = angle_deg * M_PI / 360;
  const double q[4] = {cos(h), 0, 0, sin(h)};
  std::copy(q, q + 4, v.quaternion);
  QuaternionToViewMatrix(v.quaternion, v.matrix);
  return v;
}

// The content point at the view's centre: c = -(M^T t) / zoom.
std::vector<double> Centre(const GlTransform& v) {
  std::vector<double> c(3);
  // Row j of M^T is column j of M, stored at matrix[4j], matrix[4j+1] and matrix[4j+2].
  for (int j = 0; j < 3; ++j) {
    c[j] = -(v.matrix[4 * j] * v.translation[0] + v.matrix[4 * j + 1] * v.translation[1] +
             v.matrix[4 * j + 2] * v.translation[2]) / v.zoom;
  }
  return c;
}

struct Animator : public ::testing::Test {
  // Runs one animate command and returns everything it printed, so whole messages can be compared.
  std::string Am(const char* words) {
    testing::internal::CaptureStdout();
    animator.HandleCommandAnimate(words);
    return testing::internal::GetCapturedStdout();
  }
  SavedViewList list;
  std::atomic<int> state{0};
  FakeAnimationWindow window;
  // The animator holds the list, state and window above; the window is declared first so that it
  // exists before the animator does.
  SavedViewAnimator animator{list, state, window};
};

// Numbers keep six significant digits, so 1.23456789 comes back as 1.23457. The name is not
// written, and the first line holds the count.
TEST(SavedViewFile, RoundTripKeepsSixDigitsAndNoNames) {
  std::vector<GlTransform> views = {View(4, 1, 7, 30, 1.23456789), View(0, 3, 1, 0, 2)};
  views[0].translation[1] = -0.000123456789;
  views[0].content_width = 640;
  views[0].camera_size = 12345678.9;
  snprintf(views[0].name, sizeof(views[0].name), "%s", "front door");
  std::ostringstream out;
  WriteSavedViews(out, views);
  EXPECT_EQ(out.str().find("front"), std::string::npos);
  EXPECT_EQ(out.str().substr(0, 2), "2\n");

  std::istringstream in(out.str());
  std::vector<GlTransform> loaded;
  ASSERT_EQ(ReadSavedViews(in, loaded), 2);
  // The name read is empty because the file has none.
  EXPECT_EQ(loaded[0].name[0], 0);
  EXPECT_EQ(loaded[0].view_mode, 4);
  EXPECT_EQ(loaded[0].index_b, 7);
  EXPECT_EQ(loaded[0].content_width, 640);
  EXPECT_EQ(loaded[1].index_a, 3);
  EXPECT_DOUBLE_EQ(loaded[0].zoom, 1.23457);
  EXPECT_DOUBLE_EQ(loaded[0].translation[1], -0.000123457);
  EXPECT_DOUBLE_EQ(loaded[0].camera_size, 1.23457e+07);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(loaded[0].quaternion[k], views[0].quaternion[k], 1e-6);
  // The matrix is rebuilt from the quaternion read.
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(loaded[0].matrix[k], views[0].matrix[k], 1e-6);
}

TEST(SavedViewFile, CountsAndShortFiles) {
  std::vector<GlTransform> list(3);
  snprintf(list[0].name, sizeof(list[0].name), "%s", "kept");
  std::istringstream bad_count("0\n4 0 0 0 1 0 0 1 0 0 0 1 0 0 0 1 1\n");
  // A count of 0 is refused, and the list keeps its three entries.
  EXPECT_EQ(ReadSavedViews(bad_count, list), 0);
  EXPECT_EQ(list.size(), 3u);
  // A huge count keeps only the lines present; blank lines are skipped;
  // names the file does not hold stay.
  std::istringstream huge("2000000000\n\n4 0 5 0 1 0 0 2 0 0 0 1 0 0 0 1 1\n");
  EXPECT_EQ(ReadSavedViews(huge, list), 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].index_b, 5);
  EXPECT_STREQ(list[0].name, "kept");
  // A pause beyond an hour is no view this program saves: the file is damaged.
  testing::internal::CaptureStdout();
  std::istringstream long_pause("1\n4 0 5 0 2147483647 0 0 2 0 0 0 1 0 0 0 1 1\n");
  EXPECT_EQ(ReadSavedViews(long_pause, list), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: damaged saved view on line 2\r\n");
  EXPECT_EQ(list.size(), 1u);
}

TEST(Flight, HalfwayTakesTheShorterTurnAndInterpolatesTheCentre) {
  // At m = 0.5 the widths give (100 + 300) / 2 = 200, the heights (50 + 151) / 2 = 100.5 gives
  // 100, and the zooms (1 + 3) / 2 = 2.
  GlTransform a = View(4, 0, 0, 0, 1), b = View(4, 0, 0, 90, 3);
  a.content_width = 100, a.content_height = 50;
  b.content_width = 300, b.content_height = 151;
  // b points the other way round: the same orientation, negated.
  for (double& q : b.quaternion) q = -q;
  // b is centred on the content point (4, 0, 0).
  for (int k = 0; k < 3; ++k) b.translation[k] = -b.zoom * b.matrix[k] * 4;
  GlTransform view = a;
  FlightFrame(a, b, 0.5, &view);
  EXPECT_EQ(view.content_width, 200);
  EXPECT_EQ(view.content_height, 100);
  EXPECT_DOUBLE_EQ(view.zoom, 2);
  // Halfway between 0 and 90 degrees about z, not the long way round.
  EXPECT_NEAR(std::fabs(view.quaternion[0]), cos(M_PI / 8), 1e-12);
  EXPECT_NEAR(std::fabs(view.quaternion[3]), sin(M_PI / 8), 1e-12);
  const std::vector<double> c = Centre(view);
  // a centred on (0, 0, 0) and b on (4, 0, 0) meet halfway at (2, 0, 0).
  EXPECT_NEAR(c[0], 2, 1e-12);
  EXPECT_NEAR(c[1], 0, 1e-12);
  EXPECT_NEAR(c[2], 0, 1e-12);
}

TEST(Flight, PhotoIndexWrapsTheShorterWay) {
  struct Case {
    int a, b, n;
    double m;
    int photo;
  };
  // With 10 photos, going from 1 to 8 goes down through 0 (3 steps, not 7), so halfway is 0 and m
  // = 1 ends on 8. Going from 8 to 1 goes up through 9, and 2 to 4 passes 3.
  const Case cases[] = {{1, 8, 10, 0.5, 0}, {1, 8, 10, 1, 8}, {8, 1, 10, 0.5, 9}, {2, 4, 10, 0.5, 3}, {0, 0, 10, 1, 0}};
  for (const Case& c : cases) EXPECT_EQ(FlightPhoto(c.a, c.b, c.n, c.m), c.photo) << c.a << "->" << c.b << " " << c.m;
}

TEST_F(Animator, FlightsLastOnePointFiveSecondsDividedByTheSpeed) {
  for (float speed : {1.0f, 2.0f}) {
    list.views = {View(4, 0, 2, 0, 1), View(4, 0, 2, 60, 2)};
    list.speed = speed;
    state = 19;
    window.frames.clear();
    window.now_us = 0;
    animator.Play();
    // The first view, the flight's frames (from m = 0 to m = 1), the second
    // view; the flight replays the first view's recorded list.
    ASSERT_GE(window.frames.size(), 4u);
    // The first view records the list that the flight frames then replay.
    EXPECT_EQ(window.frames.front().record_list, 1);
    std::vector<int64_t> flight;
    // Every frame between the first and the last belongs to the flight.
    for (size_t k = 1; k + 1 < window.frames.size(); ++k) {
      EXPECT_EQ(window.frames[k].record_list, 0);
      EXPECT_EQ(window.frames[k].list_enabled, 1);
      flight.push_back(window.frames[k].time_us);
    }
    const double seconds = double(flight.back() - flight.front()) / 1e6;
    EXPECT_GE(seconds, 1.5 / speed) << speed;
    // The flight lasts 1.5 s divided by speed, with less than 21 ms of slack allowed.
    EXPECT_LT(seconds, 1.5 / speed + 0.021) << speed;
    EXPECT_DOUBLE_EQ(window.frames.back().view.zoom, 2);
    EXPECT_FALSE(list.playing);
  }
}

TEST_F(Animator, Mode4FlightWalksThePhotosWithoutTheRecordedList) {
  // Mode 4 views from photo 1 to photo 8 fly the short way round through photo 0.
  list.views = {View(4, 0, 1, 0, 1), View(4, 0, 8, 0, 1)};
  state = 19;
  animator.Play();
  bool went_through_zero = false;
  for (const auto& f : window.frames) {
    // Frames with neither list flag set are drawn without the recorded list.
    if (f.record_list == 0) {
      EXPECT_EQ(f.list_enabled, 0);
      went_through_zero |= f.photo == 0;
    }
  }
  EXPECT_TRUE(went_through_zero);
  EXPECT_EQ(window.source.current_photo, 8);
}

TEST_F(Animator, ViewsOfOtherModesAreCutWithAnExtraPause) {
  // 4 -> 0 -> 4: the middle view differs from both neighbours.
  list.views = {View(4, 0, 0, 0, 1), View(0, 3, 0, 0, 1), View(4, 0, 0, 0, 1)};
  // Each view pauses 100 ms at speed 2, and the views' modes differ, so no flight frames are
  // drawn.
  for (GlTransform& v : list.views) v.break_ms = 100;
  list.speed = 2;
  state = 19;
  animator.Play();
  ASSERT_EQ(window.frames.size(), 3u);  // no flight frames
  EXPECT_EQ(window.frames[1].time_us, 100000);
  // The second gap is 150 ms, 50 ms more than the first.
  EXPECT_EQ(window.frames[2].time_us, 100000 + 100000 + 50000);
}

TEST_F(Animator, LoopOfOneViewPlaysOnceAndClosingEndsALoop) {
  list.views = {View(0, 1, 0, 0, 1)};
  // State 20 loops, yet a lone view is drawn only once.
  state = 20;
  animator.Play();
  EXPECT_EQ(window.frames.size(), 1u);

  list.views = {View(0, 1, 0, 0, 1), View(0, 2, 0, 0, 1)};
  window.frames.clear();
  // Two views keep looping until the window asks to close after 7 frames.
  window.exit_after_frames = 7;
  animator.Play();
  EXPECT_EQ(window.frames.size(), 7u);
}

// "run" hides the log window while the views play; when the playing ends
// (its last view, Escape, a loop switched back to once) a log window that
// was shown comes back, and one the user had hidden stays hidden.
TEST_F(Animator, TheLogWindowComesBackWhenThePlayingEnds) {
  struct Case {
    const char* what;
    bool shown_before;
    int escape_after_frames;  // -1: play to the end
    bool closing;
  } cases[] = {
      {"played to the end", true, -1, false},
      {"ended by Escape", true, 1, false},
      {"hidden before", false, -1, false},
      {"the window closes", true, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAnimationWindow w;
    std::atomic<int> st{0};
    SavedViewList views;
    SavedViewAnimator a{views, st, w};
    views.views = {View(0, 1, 0, 0, 1), View(4, 0, 2, 0, 1), View(0, 3, 0, 0, 1)};
    w.log_shown = c.shown_before;
    testing::internal::CaptureStdout();
    a.HandleCommandAnimate("run");
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 19);
    EXPECT_FALSE(w.log_shown) << "hidden while the views play";
    if (c.escape_after_frames >= 0) {
      // Clearing the state inside a frame stands for Escape.
      w.on_frame = [&] {
        if (int(w.frames.size()) == c.escape_after_frames) st = 0;
      };
    }
    if (c.closing) w.exit_after_frames = 2;
    a.Play();
    // The state is cleared after Play, as the paint thread also does.
    st = 0;
    // The log returns only if it was shown before and the window is not closing.
    EXPECT_EQ(w.log_shown, c.shown_before && !c.closing);
  }
}

TEST_F(Animator, WordsAndTheirMessages) {
  // New views are numbered with two digits from 00.
  EXPECT_EQ(Am("add"), "Current view added to #00\r\n");
  EXPECT_EQ(Am("add"), "Current view added to #01\r\n");
  window.source.view_mode = 4;
  window.source.current_model = 2;
  window.source.current_photo = 6;
  Am("add");
  EXPECT_EQ(list.views[2].view_mode, 4);
  // In mode 4 the added view takes the model as index_a and the photo as index_b.
  EXPECT_EQ(list.views[2].index_a, 2);
  EXPECT_EQ(list.views[2].index_b, 6);
  // A break of 0 is raised to 1 ms and applied to every view.
  EXPECT_EQ(Am("break 0"), "Set animation breaks to 1 milliseconds\r\n");
  for (const GlTransform& v : list.views) EXPECT_EQ(v.break_ms, 1);
  // tsec sets the pause of one view only.
  Am("tsec 1 250");
  EXPECT_EQ(list.views[1].break_ms, 250);
  Am("name 0 front door");
  EXPECT_STREQ(list.views[0].name, "front door");
  Am("del 0");
  EXPECT_EQ(list.views.size(), 2u);
  // A refused speed leaves the speed at 1.
  EXPECT_EQ(Am("speed 0"), "ERROR: the animation speed must be a number from 0.01 to 100\r\n");
  EXPECT_FLOAT_EQ(list.speed, 1);
  EXPECT_EQ(Am("speed 2"), "Set animation speed to 2.000000x\r\n");
}

TEST(AnimatorUsage, NamesEveryWord) {
  for (const SavedViewAnimator::WordHelp& w : SavedViewAnimator::Words()) {
    // Every word in Words must appear in the usage text.
    EXPECT_NE(std::string(SavedViewAnimator::kUsage).find(w.word), std::string::npos) << w.word;
  }
}

// A word it does not know, a number that is no saved view or a value the
// word cannot take: an "ERROR: " line says which, numbered words add the
// usage, and nothing changes. No word at all only asks for the usage.
TEST_F(Animator, BadWordsAndNumbersSayWhatIsWrongAndChangeNothing) {
  const std::string usage = SavedViewAnimator::kUsage;
  struct Case {
    const char* words;
    std::string said;
  };
  // 64 characters, one past the 63 a name may hold.
  const std::string long_name = "name 0 " + std::string(64, 'x');
  // Three saved views.
  const Case cases[] = {
      {"", usage},
      {"   ", usage},
      {"fly", "ERROR: am has no word \"fly\"\r\n" + usage},
      {"fly 0", "ERROR: am has no word \"fly\"\r\n" + usage},
      {"addx", "ERROR: am has no word \"addx\"\r\n" + usage},
      {"view", "ERROR: am view takes the number of a saved view\r\n" + usage},
      {"view 5", "ERROR: am view 5: the saved views are numbered 0 to 2\r\n" + usage},
      {"del -1", "ERROR: am del -1: the saved views are numbered 0 to 2\r\n" + usage},
      {"del x", "ERROR: am del takes the number of a saved view\r\n" + usage},
      {"del 1x", "ERROR: am del takes only the number of a saved view\r\n"},
      {"set 99999999999", "ERROR: am set takes the number of a saved view\r\n" + usage},
      {"tsec 0", "ERROR: am tsec takes a saved view and a pause of 0 to 3600000 milliseconds\r\n"},
      {"tsec 0 x", "ERROR: am tsec takes a saved view and a pause of 0 to 3600000 milliseconds\r\n"},
      {"tsec 0 -5", "ERROR: am tsec takes a saved view and a pause of 0 to 3600000 milliseconds\r\n"},
      {"name 0", "ERROR: am name takes a saved view and a text of 1 to 63 characters\r\n" + usage},
      {long_name.c_str(), "ERROR: am name takes a saved view and a text of 1 to 63 characters\r\n" + usage},
      {"speed abc", "ERROR: the animation speed must be a number from 0.01 to 100\r\n"},
      {"speed 2x", "ERROR: the animation speed must be a number from 0.01 to 100\r\n"},
      {"break x", "ERROR: am break takes a pause in milliseconds, at most 3600000\r\n"},
      // Numbers that keep the paint thread (and the window's close) waiting.
      {"break 3600001", "ERROR: am break takes a pause in milliseconds, at most 3600000\r\n"},
      {"break 2147483647", "ERROR: am break takes a pause in milliseconds, at most 3600000\r\n"},
      {"tsec 0 3600001", "ERROR: am tsec takes a saved view and a pause of 0 to 3600000 milliseconds\r\n"},
      {"speed 1e-30", "ERROR: the animation speed must be a number from 0.01 to 100\r\n"},
      {"speed 0.009", "ERROR: the animation speed must be a number from 0.01 to 100\r\n"},
      {"speed 101", "ERROR: the animation speed must be a number from 0.01 to 100\r\n"},
  };
  // Three views share a break of 700 and view 0 has a name, so any change a bad word made would
  // show below.
  for (int k = 0; k < 3; ++k) Am("add");
  Am("break 700");
  Am("name 0 door");
  const std::vector<GlTransform> before = list.views;
  for (const Case& c : cases) {
    EXPECT_EQ(Am(c.words), c.said) << "am " << c.words;
  }
  ASSERT_EQ(list.views.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(list.views[k].break_ms, 700) << k;
    EXPECT_STREQ(list.views[k].name, before[k].name) << k;
  }
  EXPECT_EQ(list.break_ms, 700);
  EXPECT_FLOAT_EQ(list.speed, 1);
  list.views.clear();
  // An empty list gets its own message instead of a range.
  EXPECT_EQ(Am("view 0"), "ERROR: am view 0: there are no saved views\r\n" + usage);
  // Also while playing: nothing is changed by asking.
  state = 19;
  // An empty command prints only the usage and leaves a playing state alone.
  EXPECT_EQ(Am(""), usage);
  EXPECT_EQ(state, 19);
  state = 0;
}

TEST_F(Animator, RunTogglesTheLoopAndEditsWaitUntilThePlayingEnds) {
  // Run on an empty list prints nothing and leaves the state at 0.
  EXPECT_EQ(Am("run"), "");  // an empty list plays nothing
  EXPECT_EQ(state, 0);
  Am("add");
  Am("run");
  EXPECT_EQ(state, 19);
  // Starting to play hides the log once and asks for one repaint.
  EXPECT_EQ(window.log_hidden, 1);
  EXPECT_EQ(window.repaints, 1);
  EXPECT_EQ(Am("run"), "Animation loop started.\r\n");
  EXPECT_EQ(state, 20);
  // While the loop plays, every edit word is refused and the list stays as it was.
  for (const char* edit : {"add", "clear", "del 0", "load", "break 5", "view 0", "speed 3"}) {
    EXPECT_EQ(Am(edit), "ERROR: the saved views cannot be changed while they play\r\n") << edit;
  }
  EXPECT_EQ(list.views.size(), 1u);
  // A further run ends the loop.
  EXPECT_EQ(Am("run"), "Animation loop stoped.\r\n");
  state = 0;
  // Once the state is 0, clear works and prints nothing.
  EXPECT_EQ(Am("clear"), "");
  EXPECT_TRUE(list.views.empty());
}

// The paint thread plays while the GUI thread takes words: the list is
// never changed under it, even after Escape, until the playing has ended.
TEST_F(Animator, EditsWaitForThePaintThread) {
  list.views = {View(0, 1, 0, 0, 1), View(0, 2, 0, 0, 1)};
  std::mutex mutex;
  std::condition_variable changed;
  bool drawing = false, release = false;
  // Blocks the paint thread inside its first frame until release, so the edit below happens at a
  // known moment.
  window.on_frame = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    drawing = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  Am("run");
  std::thread painter([&] {
    animator.Play();
    state = 0;
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return drawing; });
  }
  state = 0;  // Escape: the playing ends after the current view
  // The state is already 0, yet the edit is still refused because Play has not returned.
  EXPECT_EQ(Am("del 0"), "ERROR: the saved views cannot be changed while they play\r\n");
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  painter.join();
  // Escape ended the playing after the view being drawn, so only one frame was made.
  EXPECT_EQ(window.frames.size(), 1u);
  // After the paint thread is joined, the same edit is accepted.
  EXPECT_EQ(Am("del 0"), "");
  EXPECT_EQ(list.views.size(), 1u);
}

TEST_F(Animator, SaveAndLoadThroughTheWords) {
  char folder[] = "/tmp/korv_views_XXXXXX";
  // mkdtemp replaces XXXXXX with a unique folder name and creates the folder.
  ASSERT_TRUE(mkdtemp(folder));
  const std::string path = std::string(folder) + "/views.txt";
  Am("add");
  Am("add");
  EXPECT_EQ(Am(("save " + path).c_str()), "2 viewpoints saved to " + path + "\r\n");
  list.views.clear();
  EXPECT_EQ(Am(("load " + path).c_str()), "2 viewpoints loaded\r\n");
  EXPECT_EQ(list.views.size(), 2u);
  // A file that is missing or holds no view loads nothing and says so.
  EXPECT_EQ(Am("load /nonexistent/views.txt"), "ERROR: unable to open the saved views /nonexistent/views.txt\r\n");
  // A file that holds only a count of 0 loads no view, and the list keeps its two entries.
  std::ofstream(path) << "0\n";
  EXPECT_EQ(Am(("load " + path).c_str()), "ERROR: no saved view was loaded from " + path + "\r\n");
  EXPECT_EQ(list.views.size(), 2u);
  // An empty list saves nothing over the file.
  list.views.clear();
  EXPECT_EQ(Am(("save " + path).c_str()),
            "ERROR: there are no saved views to save; " + path + " was not written\r\n");
  std::ifstream kept(path);
  // The file still holds exactly what was written before the refused save.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "0\n");
  // Removes the file and then its folder, which must be empty for rmdir.
  unlink(path.c_str());
  rmdir(folder);
}

}  // namespace
