/*
 * Queues each change to the log view under one mutex and counts the newlines the view will hold,
 * so a writer learns at once the line count a trim leaves; TakeAll hands the GUI thread the whole
 * batch in order.
 */
#include "gui/logic/LogQueue.h"

#include <algorithm>
#include <cstring>

bool LogQueue::Append(const char* text) {
  long newlines = 0;
  // Newlines are counted before locking, which keeps the held section short.
  for (const char* p = text; *p; ++p) newlines += *p == '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  const bool was_empty = pending_.empty();
  // Consecutive appends are joined: one insertion per drain, not per line.
  if (!was_empty && pending_.back().kind == Op::kAppend) {
    pending_.back().text += text;
  } else {
    pending_.push_back(Op{Op::kAppend, text, 0});
  }
  newlines_ += newlines;
  return was_empty;
}

bool LogQueue::TrimFront(int lines, int* lines_left) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool was_empty = pending_.empty();
  // With 10 newlines pending (11 lines), trimming 4 leaves 6 newlines and reports 7; a larger trim
  // stops at 0 newlines, one line.
  pending_.push_back(Op{Op::kTrimFront, std::string(), lines});
  // Deleting up to the start of line `lines` removes that many newlines.
  newlines_ = std::max(0L, newlines_ - lines);
  *lines_left = static_cast<int>(newlines_ + 1);
  return was_empty;
}

bool LogQueue::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool was_empty = pending_.empty();
  pending_.push_back(Op{Op::kClear, std::string(), 0});
  newlines_ = 0;
  return was_empty;
}

std::vector<LogQueue::Op> LogQueue::TakeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Op> taken;
  taken.swap(pending_);
  return taken;
}

int LogQueue::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(newlines_ + 1);
}
