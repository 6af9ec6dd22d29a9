// The window and capture commands of the real program, driven over its
// command socket on a private X server and checked on the screen, in the
// files written and on the clipboard.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui/window/tests/support/ProgramWindow.h"

// After gtest, like the X headers of the support header.
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace {

using korv_test::Grab;
using korv_test::ProgramRun;
using korv_test::ReadFile;
using korv_test::WriteFile;
using ProgramCommandsTest = korv_test::ProgramWindowTest;

// Two cameras and eight points: two far ones set the model's size, the
// others land around the view's centre, above and below it unevenly.
const char kModel[] =
    "NVM_V3\n\n2\n"
    "a.jpg 500 1 0 0 0 0 0 0 0 0\n"
    "b.jpg 500 1 0 0 0 1 0 0 0 0\n\n8\n"
    "-5 0 5 90 90 90 2 0 0 10 20 1 0 -90 20\n"
    "5 0 5 90 90 90 2 0 1 10 20 1 1 -90 20\n"
    "0 0 5 255 0 0 2 0 2 10 20 1 2 -90 20\n"
    "0.5 0 5 0 160 0 2 0 3 10 20 1 3 -90 20\n"
    "0 0.8 5 0 0 255 2 0 4 10 20 1 4 -90 20\n"
    "-0.7 0.3 5 255 0 255 2 0 5 10 20 1 5 -90 20\n"
    "0.4 -0.4 5 0 128 255 2 0 6 10 20 1 6 -90 20\n"
    "0.9 0.9 5 128 128 0 2 0 7 10 20 1 7 -90 20\n"
    "\n0\n";

// RGB pixels, top row first, rows packed.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  bool operator==(const Image& other) const {
    return width == other.width && height == other.height && rgb == other.rgb;
  }
};

Image ReadPpm(const std::string& path) {
  Image image;
  const std::string bytes = ReadFile(path);
  int max = 0, header = 0;
  if (sscanf(bytes.c_str(), "P6 %d %d %d%n", &image.width, &image.height, &max, &header) != 3 || max != 255) {
    return Image();
  }
  const size_t size = size_t(image.width) * image.height * 3;
  if (bytes.size() != size_t(header) + 1 + size) return Image();
  image.rgb.assign(bytes.end() - long(size), bytes.end());
  return image;
}

Image Crop(const Grab& grab, int x, int y, int width, int height) {
  Image image;
  if (x < 0 || y < 0 || x + width > grab.width || y + height > grab.height) return image;
  image.width = width;
  image.height = height;
  for (int r = y; r < y + height; ++r) {
    for (int c = x; c < x + width; ++c) {
      const uint32_t p = grab.At(c, r);
      image.rgb.insert(image.rgb.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
    }
  }
  return image;
}

// The region of the last capture logged in `text`: x, y (rows counted from
// the bottom), width, height.
struct Region {
  int x = -1, y = -1, width = 0, height = 0;
};

Region LastRegion(const std::string& text) {
  Region region;
  const size_t at = text.rfind("Image region ");
  if (at != std::string::npos) {
    sscanf(text.c_str() + at, "Image region %dx%d at (%d, %d)", &region.width, &region.height, &region.x, &region.y);
  }
  return region;
}

// The mapped top-level window titled `title`, or 0.
Window TopLevel(Display* display, const std::string& title) {
  for (const korv_test::TopLevel& top : korv_test::MappedTopLevels(display)) {
    if (top.title == title) return top.window;
  }
  return 0;
}

// How the screen's crop at the region differs from an image.
std::string Difference(const Image& shown, const Image& expected) {
  if (shown.width != expected.width || shown.height != expected.height) {
    return "a " + std::to_string(shown.width) + " x " + std::to_string(shown.height) + " crop (wanted " +
           std::to_string(expected.width) + " x " + std::to_string(expected.height) + ")";
  }
  int differences = 0, first = -1;
  for (size_t k = 0; k < shown.rgb.size(); k += 3) {
    if (shown.rgb[k] != expected.rgb[k] || shown.rgb[k + 1] != expected.rgb[k + 1] ||
        shown.rgb[k + 2] != expected.rgb[k + 2]) {
      if (first < 0) first = int(k / 3);
      ++differences;
    }
  }
  if (differences == 0) return "the same pixels";
  char text[160];
  snprintf(text, sizeof(text), "%d of %d pixels different, the first at (%d, %d): %02x%02x%02x, wanted %02x%02x%02x",
           differences, shown.width * shown.height, first % shown.width, first / shown.width, shown.rgb[3 * first],
           shown.rgb[3 * first + 1], shown.rgb[3 * first + 2], expected.rgb[3 * first], expected.rgb[3 * first + 1],
           expected.rgb[3 * first + 2]);
  return text;
}

// Waits until the view's pixels at the region are `expected`.
testing::AssertionResult WaitForRegion(Display* display, Window view, const Region& region, const Image& expected,
                                       const std::string& awaited) {
  return korv_test::WaitUntilShown<Grab>(
      awaited, [&] { return korv_test::GrabWindow(display, view); },
      [&](const Grab& g) {
        return Crop(g, region.x, g.height - region.y - region.height, region.width, region.height) == expected;
      },
      [&](const Grab& g) {
        return korv_test::Describe(g) + ", its crop " +
               Difference(Crop(g, region.x, g.height - region.y - region.height, region.width, region.height),
                          expected);
      });
}

// The next event of `type` for `window`, waiting up to the test's limit.
bool NextEvent(Display* display, Window window, int type, XEvent* event) {
  return korv_test::WaitUntil(
      "an X event of type " + std::to_string(type),
      [&] { return XCheckTypedWindowEvent(display, window, type, event) == True; },
      [] { return std::string("no such event"); });
}

// The clipboard's image as a separate X client reads it: converted to PNG
// by its owner, fetched in one piece or in increments, then decoded.
Image ClipboardImage(Display* display) {
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, window, PropertyChangeMask);
  const Atom property = XInternAtom(display, "KORV_CLIPBOARD", False);
  const Atom incremental = XInternAtom(display, "INCR", False);
  XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False), XInternAtom(display, "image/png", False),
                    property, window, CurrentTime);
  XFlush(display);
  std::string png;
  // Takes the property's bytes and deletes it; false when it holds none.
  auto take = [&](Atom* type) {
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1 << 24, True, AnyPropertyType, type, &format, &items,
                           &after, &data) != Success) {
      return false;
    }
    const size_t bytes = items * size_t(format / 8);
    if (data && *type != incremental) png.append(reinterpret_cast<char*>(data), bytes);
    if (data) XFree(data);
    return bytes > 0;
  };
  XEvent event;
  Atom type = None;
  if (NextEvent(display, window, SelectionNotify, &event) && event.xselection.property == property &&
      take(&type) && type == incremental) {
    // Deleting the property asks for the next piece; an empty one ends it.
    for (;;) {
      if (!NextEvent(display, window, PropertyNotify, &event)) break;
      if (event.xproperty.state != PropertyNewValue) continue;
      if (!take(&type)) break;
    }
  }
  XDestroyWindow(display, window);

  Image image;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  if (gdk_pixbuf_loader_close(loader, nullptr) && read) {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    image.width = gdk_pixbuf_get_width(pixbuf);
    image.height = gdk_pixbuf_get_height(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int r = 0; r < image.height; ++r) {
      for (int c = 0; c < image.width; ++c) {
        const guchar* p = pixels + size_t(r) * stride + size_t(c) * channels;
        image.rgb.insert(image.rgb.end(), p, p + 3);
      }
    }
  }
  g_object_unref(loader);
  return image;
}

// Saving, zoomed saving, saving as JPEG and copying the view; then the
// locked view, which replays its recorded frame until it is unlocked.
TEST_F(ProgramCommandsTest, ViewCapturesAndTheLockedView) {
  WriteFile(folder_ + "/m.nvm", kModel);
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  std::string before;
  auto command = [&](const std::string& line) { return client.Command(line, &before); };
  ASSERT_TRUE(command("33045 m.nvm") && command("32979 psz 3")) << client.LastStep() << "\n" << run->Output();
  ASSERT_TRUE(WaitForWindows(1, "Sparse Reconstruction"));
  const Window view = GlChild(MainWindow());
  ASSERT_NE(view, 0u);

  // The file holds the logged region of what the screen shows.
  const std::string ppm = folder_ + "/v.ppm";
  ASSERT_TRUE(command("120 " + ppm)) << client.log;
  const Region region = LastRegion(before);
  ASSERT_GT(region.width, 2) << before;
  const Image saved = ReadPpm(ppm);
  ASSERT_EQ(saved.width, region.width);
  ASSERT_EQ(saved.height, region.height);
  EXPECT_TRUE(WaitForRegion(display_, view, region, saved, "the saved view on the screen"));

  ASSERT_TRUE(command("32979 czoom 2")) << client.log;
  EXPECT_NE(before.find("Set screen capture zoom to 2"), std::string::npos) << before;
  ASSERT_TRUE(command("120s " + folder_ + "/zoomed.ppm")) << client.log;
  EXPECT_NE(before.find("Screen capture with Zoom factor 2"), std::string::npos) << before;
  // One region for the capture, not one per tile.
  EXPECT_EQ(before.find("Image region "), before.rfind("Image region ")) << before;
  const Image zoomed = ReadPpm(folder_ + "/zoomed.ppm");
  EXPECT_EQ(zoomed.width, 2 * region.width);
  EXPECT_EQ(zoomed.height, 2 * region.height);

  ASSERT_TRUE(command("120 " + folder_ + "/v.png")) << client.log;
  EXPECT_FALSE(korv_test::fs::exists(folder_ + "/v.png"));
  EXPECT_EQ(ReadFile(folder_ + "/v.png.jpg").substr(0, 3), "\xFF\xD8\xFF");

  ASSERT_TRUE(command("125")) << client.log;
  const Image copied = ClipboardImage(display_);
  EXPECT_TRUE(copied == saved) << "the clipboard's image differs from the saved view";

  // Locked, the frame drawn after the lock is replayed: bigger points do
  // not show, neither in a capture nor on the screen.
  ASSERT_TRUE(command("33441") && command("120 " + folder_ + "/locked.ppm")) << client.LastStep() << "\n" << client.log;
  EXPECT_TRUE(ReadPpm(folder_ + "/locked.ppm") == saved);
  ASSERT_TRUE(command("32979 psz 6") && command("120 " + folder_ + "/replayed.ppm"))
      << client.LastStep() << "\n" << client.log;
  EXPECT_TRUE(ReadPpm(folder_ + "/replayed.ppm") == saved) << "a locked view drew a new frame";
  auto screen = [&] { return korv_test::GrabWindow(display_, view); };
  EXPECT_TRUE(WaitForRegion(display_, view, region, saved, "the locked frame on the screen"));
  const Grab locked_screen = screen();

  // Unlocked, captures are drawn live again, but the screen keeps the last
  // frame until something asks for a repaint.
  ASSERT_TRUE(command("33441") && command("120 " + folder_ + "/live.ppm")) << client.LastStep() << "\n" << client.log;
  const Image live = ReadPpm(folder_ + "/live.ppm");
  EXPECT_GT(live.width, saved.width);
  EXPECT_TRUE(screen() == locked_screen) << "unlocking repainted the view";
  ASSERT_TRUE(command("32979 psz 6")) << client.log;
  EXPECT_TRUE(korv_test::WaitUntilShown<Grab>(
      "a new frame after the unlock", screen, [&](const Grab& g) { return g.width > 0 && !(g == locked_screen); },
      [](const Grab& g) { return korv_test::Describe(g) + ", the locked frame"; }));

  EndProgram(&client, run.get(), MainWindow());
}

// A view size X or GL cannot give is refused with an "ERROR: " line and the
// program goes on; asked for, X would fail the request and end the program.
TEST_F(ProgramCommandsTest, ViewSizesBeyondTheScreenAreRefused) {
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  ASSERT_TRUE(WaitForWindows(1));
  const Window view = GlChild(MainWindow());
  ASSERT_NE(view, 0u);
  std::string before;
  auto command = [&](const std::string& line) { return client.Command(line, &before); };
  // Beyond X's coordinates, beyond the 1280 x 1024 screen, and a view as
  // tall as the screen, which leaves no room for the menus and bars.
  for (const char* size : {"100000x100000", "5000x5000", "1280x1024"}) {
    ASSERT_TRUE(command(std::string("32979 winsz ") + size)) << run->Output();
    EXPECT_NE(before.find("ERROR: "), std::string::npos) << size << ": " << before;
  }
  ASSERT_TRUE(command("32979 winsz 320x240")) << run->Output();
  auto sized = [&] {
    XWindowAttributes a;
    return XGetWindowAttributes(display_, view, &a) && a.width == 320 && a.height == 240;
  };
  EXPECT_TRUE(korv_test::WaitUntil("the view at 320 x 240", sized, [&] {
    XWindowAttributes a = {};
    XGetWindowAttributes(display_, view, &a);
    return "the view at " + std::to_string(a.width) + " x " + std::to_string(a.height);
  })) << "the view did not take a size it can have";

  EndProgram(&client, run.get(), MainWindow());
}

// 33485 and 33207 start animations that last one frame of the paint
// thread: the view-mode commands after them run again. The paint thread
// ends them after the reply, so each view line is sent until its view shows.
TEST_F(ProgramCommandsTest, OneFrameAnimationsLetTheViewModeCommandsRunAgain) {
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  const Window main = MainWindow();
  auto shows = [&](const std::string& line, const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(korv_test::kWaitSeconds);
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!client.Command(line)) return testing::AssertionFailure() << client.LastStep();
      for (int k = 0; k < 10; ++k) {
        if ((seen = korv_test::FetchName(display_, main)) == title) return testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return testing::AssertionFailure() << line << " never showed \"" << title << "\"; the title stayed \"" << seen
                                       << "\"";
  };
  ASSERT_TRUE(client.Command("33485")) << run->Output();
  EXPECT_TRUE(shows("33268", "Korvantis - Match Matrix"));
  ASSERT_TRUE(client.Command("33207")) << run->Output();
  EXPECT_TRUE(shows("33190", "Korvantis - [Thumbnails] - [0]"));
  EndProgram(&client, run.get(), main);
}

// Over the socket About answers at once with its text in the log; from
// the menu it shows the box, which waits for its OK. A second window opens
// and the first closes.
TEST_F(ProgramCommandsTest, AboutBoxAndWindows) {
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);

  std::string before;
  ASSERT_TRUE(client.Command("104", &before)) << run->Output();
  EXPECT_NE(before.find("About Korvantis\r\nKorvantis\r\n"), std::string::npos) << before;

  // The File menu opens; Left wraps round to Help, the last menu, whose
  // last item is About.
  Window box = 0;
  auto titles = [&] {
    std::string seen = "the top-level windows";
    for (const korv_test::TopLevel& top : korv_test::MappedTopLevels(display_)) seen += " \"" + top.title + "\"";
    return seen;
  };
  ASSERT_EQ(Xdotool({"mousemove", "--window", std::to_string(MainWindow()), "15", "10", "click", "1"}), 0);
  XWindowAttributes menu = {};
  ASSERT_TRUE(WaitForPopupMenu(&menu)) << run->Output();
  ASSERT_EQ(Xdotool({"key", "Left", "Up", "Return"}), 0);
  ASSERT_TRUE(korv_test::WaitUntil("the About box", [&] { return (box = TopLevel(display_, "About Korvantis")) != 0; },
                                   titles))
      << run->Output();
  ASSERT_EQ(Xdotool({"key", "--window", std::to_string(box), "Return"}), 0);
  EXPECT_TRUE(korv_test::WaitUntil("the About box to close", [&] { return TopLevel(display_, "About Korvantis") == 0; },
                                   titles));

  ASSERT_TRUE(client.Command("32841")) << client.log;
  EXPECT_TRUE(WaitForWindows(2));
  // The listening window closes, and its client with it.
  ASSERT_TRUE(client.SendLine("105")) << client.LastStep();
  EXPECT_TRUE(client.ReadUntilClosed()) << client.LastStep();
  EXPECT_TRUE(WaitForWindows(1));
  CloseWindow(MainWindow());
  EXPECT_EQ(run->Wait(), 0) << run->Output();
}

// The listening window closes while a second window stays open: its
// client is told why the connection ends, whether it closed the window
// itself (after that line's reply) or the user did (before a next line
// could go unanswered), with or without log forwarding.
TEST_F(ProgramCommandsTest, ClosingTheListeningWindowTellsItsClientWhy) {
  struct Case {
    const char* mode;
    bool by_socket;
  };
  for (const Case& c : {Case{"listen+log", true}, Case{"listen", false}, Case{"listen+log", false}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.by_socket ? ", 105 over the socket" : ", closed by the user"));
    const int port = LoopbackClient::FreePort();
    std::unique_ptr<ProgramRun> run = Start({c.mode, std::to_string(port)});
    LoopbackClient client;
    ASSERT_TRUE(Connect(&client, port, run.get())) << client.LastStep() << "\n" << run->Output();
    const Window listening = MainWindow();
    ASSERT_TRUE(client.Command("32841")) << client.LastStep();
    ASSERT_TRUE(WaitForWindows(2));
    if (c.by_socket) {
      ASSERT_TRUE(client.Command("105")) << client.LastStep();
    } else {
      CloseWindow(listening);
      ASSERT_TRUE(WaitForWindows(1));
      // The connection has ended by now; the line may not even be taken.
      client.SendLine("33225");
    }
    EXPECT_TRUE(client.ReadUntilClosed()) << client.LastStep();
    const std::string said = "ERROR: The window listening on port " + std::to_string(port) +
                             " was closed: the connection ends, and no line sent from now on is run\r\n";
    EXPECT_NE(client.log.find(said), std::string::npos) << client.log;
    EXPECT_EQ(client.log.find(said), client.log.rfind(said)) << client.log << ": once";
    ASSERT_TRUE(WaitForWindows(1));
    CloseWindow(MainWindow());
    EXPECT_EQ(run->Wait(), 0) << run->Output();
  }
}

}  // namespace
