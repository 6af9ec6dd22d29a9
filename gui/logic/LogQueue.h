#ifndef KORV_GUI_LOGIC_LOGQUEUE_H_
#define KORV_GUI_LOGIC_LOGQUEUE_H_

#include <mutex>
#include <string>
#include <vector>

// The log view's pending changes, in the order they were asked for. Other
// threads never touch the view's widgets: they push here and the GUI
// thread applies the queue from an idle callback, so no thread but the GUI
// thread needs the toolkit's lock (which would otherwise invert with a GL
// context lock held by a printing paint thread). The queue's mutex is a
// leaf: nothing else is locked or called while it is held.
//
// The queue also counts the view's lines as they will be once everything
// pushed has been applied, so a trim can answer at once with the line
// count it will leave.
class LogQueue {
 public:
  struct Op {
    enum Kind { kAppend, kTrimFront, kClear } kind;
    std::string text;  // kAppend
    int lines = 0;     // kTrimFront: how many leading lines go
  };

  // Each returns true when the queue was empty before, i.e. the caller must
  // schedule one drain on the GUI thread.
  bool Append(const char* text);
  // Returns through `lines_left` the line count of the view after the trim.
  bool TrimFront(int lines, int* lines_left);
  bool Clear();

  // Takes every pending change, oldest first.
  std::vector<Op> TakeAll();

  // Lines of the view once the queue is applied: newlines + 1.
  int Lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Op> pending_;
  long newlines_ = 0;
};

#endif  // KORV_GUI_LOGIC_LOGQUEUE_H_
