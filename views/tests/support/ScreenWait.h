// Waiting for what the X server shows. A reply over a socket or a returned
// call means a program has asked the server for something, not that the
// server shows it yet (the program's connection may not be flushed): titles,
// properties and pixels are read until they match or the wait ends, and a
// wait that gives up says what it waited for and what it last saw.
#ifndef KORV_VIEWS_TESTS_SUPPORT_SCREENWAIT_H_
#define KORV_VIEWS_TESTS_SUPPORT_SCREENWAIT_H_

// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "views/tests/support/ScreenGrab.h"
#include "views/tests/support/XvfbServer.h"

namespace korv_test {

// Reads with `read` until `shown` holds of what it read, or kWaitSeconds
// pass. *last (when given) gets the last thing read either way; a failure
// names `awaited` and describes the last thing read.
template <class T>
testing::AssertionResult WaitUntilShown(const std::string& awaited, const std::function<T()>& read,
                                        const std::function<bool(const T&)>& shown,
                                        const std::function<std::string(const T&)>& describe, T* last = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(kWaitSeconds);
  T seen = read();
  int reads = 1;
  while (!shown(seen)) {
    if (std::chrono::steady_clock::now() > deadline) {
      testing::AssertionResult failure = testing::AssertionFailure()
                                         << "waited " << kWaitSeconds << " s (" << reads << " reads) for " << awaited
                                         << "; last saw " << describe(seen);
      if (last) *last = std::move(seen);
      return failure;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = read();
    ++reads;
  }
  if (last) *last = std::move(seen);
  return testing::AssertionSuccess();
}

// A condition with no value of its own: `seen` says what it last saw.
inline testing::AssertionResult WaitUntil(const std::string& awaited, const std::function<bool()>& done,
                                          const std::function<std::string()>& seen) {
  return WaitUntilShown<bool>(
      awaited, done, [](const bool& d) { return d; }, [&](const bool&) { return seen(); });
}

inline std::string Describe(const Grab& grab) {
  if (grab.width <= 0) return "no picture (the window is not viewable)";
  int coloured = 0, black = 0, x0 = grab.width, y0 = grab.height, x1 = -1, y1 = -1;
  for (int y = 0; y < grab.height; ++y) {
    for (int x = 0; x < grab.width; ++x) {
      const uint32_t p = grab.At(x, y);
      black += p == 0;
      if (p == 0xffffff) continue;
      ++coloured;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  }
  std::string text = "a " + std::to_string(grab.width) + " x " + std::to_string(grab.height) + " picture with " +
                     std::to_string(coloured) + " pixels other than white (" + std::to_string(black) + " black)";
  if (coloured > 0) {
    text += " within (" + std::to_string(x0) + ", " + std::to_string(y0) + ") - (" + std::to_string(x1) + ", " +
            std::to_string(y1) + ")";
  }
  return text;
}

// The window's pixels until `shown` holds of a readable picture.
inline testing::AssertionResult WaitForGrab(Display* display, Window window, const std::string& awaited,
                                            const std::function<bool(const Grab&)>& shown, Grab* last = nullptr) {
  return WaitUntilShown<Grab>(
      awaited, [&] { return GrabWindow(display, window); },
      [&](const Grab& g) { return g.width > 0 && shown(g); }, [](const Grab& g) { return Describe(g); }, last);
}

// The window's title (WM_NAME) until `shown` holds of it.
inline testing::AssertionResult WaitForTitleThat(Display* display, Window window, const std::string& awaited,
                                                 const std::function<bool(const std::string&)>& shown,
                                                 std::string* last = nullptr) {
  return WaitUntilShown<std::string>(
      awaited, [&] { return FetchName(display, window); }, shown,
      [](const std::string& title) { return "the title \"" + title + "\""; }, last);
}

inline testing::AssertionResult WaitForTitleIs(Display* display, Window window, const std::string& title) {
  return WaitForTitleThat(display, window, "the title \"" + title + "\"",
                          [&](const std::string& t) { return t == title; });
}

}  // namespace korv_test

#endif  // KORV_VIEWS_TESTS_SUPPORT_SCREENWAIT_H_
