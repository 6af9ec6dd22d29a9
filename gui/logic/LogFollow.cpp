/*
 * Tracks whether the log view sits at its end and gives the top that keeps it there.
 */
#include "gui/logic/LogFollow.h"

#include <algorithm>

bool LogFollow::AtEnd(double value, double page, double upper) { return value + page >= upper - 1; }

void LogFollow::Scrolled(double value, double page, double upper) { following_ = AtEnd(value, page, upper); }

double LogFollow::Follow(double value, double page, double upper) const {
  if (!following_) return value;
  // Text shorter than the page keeps the top at 0.
  return std::max(0.0, upper - page);
}
