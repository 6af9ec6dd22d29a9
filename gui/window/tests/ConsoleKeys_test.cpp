// The console of the real program typed into as a user does, with the
// pointer resting on the view, on a private X server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "gui/window/tests/support/ProgramWindow.h"

namespace {

using korv_test::ProgramRun;
using ConsoleKeysTest = korv_test::ProgramWindowTest;

// Rows of the status line (below the view, the window's own bottom edge
// left out) whose left part is almost free of the status bar's grey, taken
// at the line's bottom padding. The console entry, shown, fills that part
// with its field (white, or its selected text); hidden, the grey holds
// all rows but the line's frame and between the glyphs of its text.
int EntryRowsBelowView(Display* display, Window top, Window view) {
  XWindowAttributes v;
  if (!XGetWindowAttributes(display, view, &v)) return -1;
  const korv_test::Grab grab = korv_test::GrabWindow(display, top);
  if (grab.width < 120 || grab.height < 3) return -1;
  const uint32_t grey = grab.At(50, grab.height - 2);
  int rows = 0;
  for (int y = v.y + v.height; y < grab.height - 3; ++y) {
    int background = 0;
    for (int x = 10; x < 110; ++x) background += grab.At(x, y) == grey;
    rows += background < 10;
  }
  return rows;
}

// Return opens the console over the view; the line typed there runs on
// Return, Escape closes the entry without running its line, and with the
// entry gone keys over the view reach the key map again.
TEST_F(ConsoleKeysTest, TheEntryTakesTheKeysTypedOverTheView) {
  if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "no xdotool";
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  const Window main = MainWindow();
  ASSERT_NE(main, 0u) << run->Output();
  const Window view = GlChild(main);
  ASSERT_NE(view, 0u);
  const std::string title = korv_test::FetchName(display_, main);
  std::string size_seen;
  auto view_is = [&](int width, int height) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display_, view, &a)) return false;
    size_seen = std::to_string(a.width) + "x" + std::to_string(a.height);
    return a.width == width && a.height == height;
  };
  auto pointer_on_view = [&] { return Xdotool({"mousemove", "--window", std::to_string(view), "30", "30"}); };
  int entry_rows = 0;
  auto entry_shows = [&](bool shows) {
    entry_rows = EntryRowsBelowView(display_, main, view);
    return shows ? entry_rows >= 12 : entry_rows >= 0 && entry_rows <= 4;
  };
  auto rows_seen = [&] { return std::to_string(entry_rows) + " rows of the entry in the status line"; };
  ASSERT_TRUE(korv_test::WaitUntil(
      "the console entry hidden", [&] { return entry_shows(false); }, rows_seen));

  // With the X focus on the main window (as a window manager may set it),
  // then on whatever window is under the pointer (a server without one).
  struct Round {
    const char* focus;
    int width, height;
  };
  for (const Round& round : {Round{"main window", 400, 300}, Round{"pointer root", 480, 320}}) {
    SCOPED_TRACE(round.focus);
    if (round.focus == std::string("main window")) {
      ASSERT_EQ(Xdotool({"windowfocus", "--sync", std::to_string(main)}), 0);
    } else {
      XSetInputFocus(display_, PointerRoot, RevertToPointerRoot, CurrentTime);
      XSync(display_, False);
    }
    ASSERT_EQ(pointer_on_view(), 0);
    ASSERT_EQ(Xdotool({"key", "Return"}), 0);
    ASSERT_TRUE(korv_test::WaitUntil(
        "the console entry shown", [&] { return entry_shows(true); }, rows_seen))
        << "the console entry did not show after Return over the view; rows " << entry_rows;
    // A slip mended with BackSpace: the key edits the line, and does not
    // also reach the key map, where it would show the thumbnails.
    const std::string size = std::to_string(round.width) + "x" + std::to_string(round.height);
    ASSERT_EQ(Xdotool({"type", "winsz " + size + "9"}), 0);
    ASSERT_EQ(Xdotool({"key", "BackSpace"}), 0);
    ASSERT_EQ(Xdotool({"key", "Return"}), 0);
    ASSERT_TRUE(korv_test::WaitUntil(
        "the view sized " + size, [&] { return view_is(round.width, round.height); }, [&] { return size_seen; }))
        << "the typed \"winsz " << size << "\" did not size the view; last seen " << size_seen;
    // The window asked for the title of a key-map BackSpace before the
    // view's size: the size shown means the title would show too.
    EXPECT_EQ(korv_test::FetchName(display_, main), title) << "BackSpace in the entry reached the key map";
    EXPECT_TRUE(korv_test::WaitUntil(
        "the console entry hidden", [&] { return entry_shows(false); }, rows_seen))
        << "after Return";

    // Escape closes the entry and drops its line.
    ASSERT_EQ(pointer_on_view(), 0);
    ASSERT_EQ(Xdotool({"key", "Return"}), 0);
    ASSERT_TRUE(korv_test::WaitUntil(
        "the console entry shown", [&] { return entry_shows(true); }, rows_seen))
        << "the second time";
    ASSERT_EQ(Xdotool({"type", "winsz 320x240"}), 0);
    ASSERT_EQ(Xdotool({"key", "Escape"}), 0);
    EXPECT_TRUE(korv_test::WaitUntil(
        "the console entry hidden", [&] { return entry_shows(false); }, rows_seen))
        << "after Escape";
    // The window sizes its view before it redraws the status line, and a
    // toplevel waits for its new size before it redraws: the entry shown
    // hidden means a line run by Escape would have sized the view by now.
    EXPECT_TRUE(view_is(round.width, round.height)) << "the line closed by Escape ran: the view is " << size_seen;
  }

  // BackSpace over the view shows the thumbnails; the line closed by
  // Escape never ran.
  ASSERT_EQ(Xdotool({"key", "BackSpace"}), 0);
  EXPECT_TRUE(WaitForTitle(main, "Korvantis - [Thumbnails] - [0]"))
      << "BackSpace over the view; title " << korv_test::FetchName(display_, main) << " (was " << title << ")";
  EXPECT_TRUE(view_is(480, 320)) << size_seen;

  EndProgram(&client, run.get(), main);
}

}  // namespace
