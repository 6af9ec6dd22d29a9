/*
 * Captures X windows into arrays of packed 0xRRGGBB pixels and lists the root's mapped children by
 * name, for tests to inspect. GrabWindow reads the window with XGetImage while a silent error
 * handler is installed, with an XSync on each side of that call, so a window that is gone gives an
 * empty Grab instead of ending the process. CountOther then counts the pixels of a clipped
 * rectangle that differ from a background colour. MappedTopLevels uses FetchName to give each
 * viewable top-level window's name.
 */
#include "views/tests/support/ScreenGrab.h"

#include <X11/Xutil.h>

#include <algorithm>

namespace korv_test {

namespace {

// Xlib's default error handler exits the process; returning 0 drops the error.
int IgnoreError(Display*, XErrorEvent*) { return 0; }

// Position of a channel mask's lowest bit, for 8-bit channels.
int Shift(unsigned long mask) {
  // For example, a mask of 0xff00 gives 8, and a zero mask gives 0 instead of looping forever.
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

}  // namespace

int Grab::CountOther(int x0, int y0, int x1, int y1, uint32_t background) const {
  int count = 0;
  // The rectangle is half-open, [x0, x1) by [y0, y1), and clipped to the grab; an empty grab
  // counts 0.
  for (int y = std::max(y0, 0); y < std::min(y1, height); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, width); ++x) count += At(x, y) != background;
  return count;
}

Grab GrabWindow(Display* display, Window window) {
  Grab grab;
  XWindowAttributes attributes;
  // Flushes earlier requests so that their errors reach the previous handler and are not silently
  // dropped.
  XSync(display, False);
  // A destroyed or unmapped window must fail the test, not end it.
  XErrorHandler previous = XSetErrorHandler(IgnoreError);
  XImage* image = nullptr;
  if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
    image = XGetImage(display, window, 0, 0, unsigned(attributes.width), unsigned(attributes.height), AllPlanes,
                      ZPixmap);
  // Makes any error from the two requests above arrive while IgnoreError is still installed.
  XSync(display, False);
  XSetErrorHandler(previous);
  if (image == nullptr) return grab;
  grab.width = image->width;
  grab.height = image->height;
  grab.pixels.resize(size_t(grab.width) * grab.height);
  const int rs = Shift(image->red_mask), gs = Shift(image->green_mask), bs = Shift(image->blue_mask);
  for (int y = 0; y < grab.height; ++y)
    for (int x = 0; x < grab.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      // With a red mask of 0xff0000 (shift 16), the pixel 0x123456 gives r = 0x12; each channel is
      // assumed to be 8 bits.
      const uint32_t r = (p & image->red_mask) >> rs, g = (p & image->green_mask) >> gs,
                     b = (p & image->blue_mask) >> bs;
      grab.pixels[size_t(y) * grab.width + x] = (r << 16) | (g << 8) | b;
    }
  XDestroyImage(image);
  return grab;
}

std::string FetchName(Display* display, Window window) {
  char* name = nullptr;
  std::string out;
  // The name is kept only when the call succeeds and set it, and it is freed with XFree either
  // way.
  if (XFetchName(display, window, &name) && name) out = name;
  if (name) XFree(name);
  return out;
}

std::vector<TopLevel> MappedTopLevels(Display* display) {
  std::vector<TopLevel> found;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  // The result is not checked: on failure, children stays null and count stays 0, so the loop does
  // nothing.
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    // override_redirect marks windows that the window manager does not place, such as menus and
    // tooltips.
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    found.push_back({children[i], FetchName(display, children[i]), attributes.override_redirect != 0});
  }
  if (children) XFree(children);
  return found;
}

}  // namespace korv_test
