/*
 * Advances one window's point capture an event at a time. Start sets the mode. OnPoint stores the
 * moving point and commits it on a click, returning what the window does next: repaint, run the
 * rectangle selection, or show status text.
 */
#include "gui/logic/PointCapture.h"

#include <cstdio>

void PointCapture::Start(int mode) {
  count = 0;
  pick_mode = mode > kMaxPoints ? kMaxPoints : mode;
}

PointCapture::Step PointCapture::OnPoint(int x, int y, double u, double v, bool commit) {
  Step step;
  if (pick_mode < 0) {
    if (count > 1) count = 1;
    points[count][0] = static_cast<float>(x);
    points[count][1] = static_cast<float>(y);
    if (!commit) {
      step.repaint = count > 0;
      return step;
    }
    ++count;
    // Each corner moves pick_mode toward 0: after Start(-4) the corners leave -3 and then -2,
    // which becomes select_arg.
    ++pick_mode;
    if (count == 2) {
      step.select_rectangle = true;
      step.select_arg = pick_mode;
      step.repaint = true;
      count = 0;
      pick_mode = 0;
    } else {
      // Until the mouse moves, the second corner equals the first, so the rectangle is a point.
      points[1][0] = points[0][0];
      points[1][1] = points[0][1];
    }
    return step;
  }
  if (pick_mode > 0) {
    // A full list keeps its points; the capture simply ends.
    if (count >= kMaxPoints) {
      pick_mode = 0;
      return step;
    }
    points[count][0] = static_cast<float>(u);
    points[count][1] = static_cast<float>(v);
    if (commit) {
      ++count;
      --pick_mode;
      return step;
    }
    char text[128];
    // With an odd count the status also gives the distance from the last committed point.
    if (count % 2 == 1) {
      snprintf(text, sizeof(text), "(%.0f, %.0f) Delta<%.0f, %.0f>", points[count][0], points[count][1],
               points[count][0] - points[count - 1][0], points[count][1] - points[count - 1][1]);
    } else {
      snprintf(text, sizeof(text), "(%.0f, %.0f)", points[count][0], points[count][1]);
    }
    step.status = text;
    step.repaint = true;
  }
  return step;
}
