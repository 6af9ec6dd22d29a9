#ifndef KORV_GUI_WINDOW_TESTS_SUPPORT_GTKEVENTS_H_
#define KORV_GUI_WINDOW_TESTS_SUPPORT_GTKEVENTS_H_

// The toolkit's main loop run by a test on its GTK thread.
// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>

#include "views/tests/support/XvfbServer.h"

namespace korv_test {

// Runs the pending events until none is left. Bounded: a source that is
// ready again each time (a redraw that asks for the next one) fails the
// test after kWaitSeconds instead of holding it.
inline void RunPending() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
  while (gtk_events_pending()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "events kept coming for " << kWaitSeconds << " s";
      return;
    }
    gtk_main_iteration();
  }
}

}  // namespace korv_test

#endif  // KORV_GUI_WINDOW_TESTS_SUPPORT_GTKEVENTS_H_
