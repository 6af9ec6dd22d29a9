// Collects everything the log sink writes while it is installed, and can
// raise the user-break flag when a given text is logged.
#ifndef KORV_ENGINE_TESTS_LOGRECORDER_H_
#define KORV_ENGINE_TESTS_LOGRECORDER_H_

#include <string>

#include "foundation/GlobalTasks.h"

namespace korv_test {

class LogRecorder : public LogViewHook {
 public:
  LogRecorder() { GlobalTasks::__LogView.store(this); }
  ~LogRecorder() override {
    GlobalTasks::__LogView.store(nullptr);
    GlobalTasks::__TerminateFlag = 0;
  }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  void Append(const char* text) override {
    text_ += text;
    if (!break_on_.empty() && text_.find(break_on_) != std::string::npos) GlobalTasks::__TerminateFlag = 1;
  }
  int TrimFront(int) override { return 0; }
  void Clear() override {}
  void Destroy() override {}

  // Raises the user-break flag once the log holds this text.
  void BreakOn(const std::string& text) { break_on_ = text; }
  bool Has(const std::string& text) const { return text_.find(text) != std::string::npos; }
  int Count(const std::string& text) const {
    int n = 0;
    for (size_t p = text_.find(text); p != std::string::npos; p = text_.find(text, p + 1)) ++n;
    return n;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string break_on_;
};

}  // namespace korv_test

#endif  // KORV_ENGINE_TESTS_LOGRECORDER_H_
