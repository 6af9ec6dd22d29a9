// Screen truth for display tests: what the server shows, read back with
// XGetImage, and window titles.
#ifndef KORV_VIEWS_TESTS_SUPPORT_SCREENGRAB_H_
#define KORV_VIEWS_TESTS_SUPPORT_SCREENGRAB_H_

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korv_test {

// The pixels of a window as 0xRRGGBB, rows top first; empty when the
// window cannot be read (unmapped, destroyed).
struct Grab {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;

  uint32_t At(int x, int y) const { return pixels[size_t(y) * width + x]; }
  // Pixels in the rectangle whose colour differs from `background`.
  int CountOther(int x0, int y0, int x1, int y1, uint32_t background) const;
  bool operator==(const Grab& other) const {
    return width == other.width && height == other.height && pixels == other.pixels;
  }
};

Grab GrabWindow(Display* display, Window window);

// The window's title (XFetchName); empty when it has none.
std::string FetchName(Display* display, Window window);

// A top-level window the server shows, with its title.
struct TopLevel {
  Window window;
  std::string title;
  bool override_redirect;  // menus and tooltips
};
std::vector<TopLevel> MappedTopLevels(Display* display);

}  // namespace korv_test

#endif  // KORV_VIEWS_TESTS_SUPPORT_SCREENGRAB_H_
