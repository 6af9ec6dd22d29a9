// Shared set-up of the detector binding tests: the binding back at its
// start-up state with the stand-in library of the program folder, and the
// log captured through the log-view hook.
#ifndef KORV_MATCHING_TESTS_BINDINGFIXTURE_H_
#define KORV_MATCHING_TESTS_BINDINGFIXTURE_H_

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "matching/BrinvexBinding.h"

class CapturedLog : public LogViewHook {
 public:
  void Append(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += text;
  }
  int TrimFront(int) override { return 0; }
  void Clear() override {}
  void Destroy() override {}
  std::string Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    out.swap(text_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// Sets an environment switch of the stand-in for one scope.
class ScopedSwitch {
 public:
  ScopedSwitch(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedSwitch() { unsetenv(name_); }

 private:
  const char* name_;
};

inline void ResetBinding() {
  DynamicBrinvex& b = g_brinvex;
  b.release_all();
  b.second_matcher = nullptr;
  b.unsupported = 0;
  b.mode = 1;
  b.language = 1;
  b.fmax = 8192;
  b.detection_test = -1;
  b.matching_test = -1;
  b.param_string[0] = 0;
  b.remote_reported = 0;
  b.local_unsupported = 0;
  b.memory_cap = 0;
  b.words_held = 0;
  b.held_words[0] = 0;
  b.library_file = "libbrinvex.so";
  DynamicBrinvex::__CreateContext = nullptr;
  GlobalConfig::param_use_brinvex = 1;
  GlobalConfig::param_use_brinvexmatch = 1;
  GlobalConfig::param_siftmatch_fmax = 8192;
  GlobalUtil::gLocalDisplay = 1;
}

class BindingTest : public testing::Test {
 protected:
  void SetUp() override {
    snprintf(GlobalUtil::szWorkPath, GlobalUtil::kPathMax, "%s", KORV_BIN_DIR);
    ResetBinding();
    GlobalTasks::__LogView.store(&log_);
  }
  void TearDown() override {
    ResetBinding();
    GlobalTasks::__LogView.store(nullptr);
  }

  std::string Log() { return log_.Take(); }

  // Queries the stand-in answers for tests; -1 when the library is not open.
  int StandinState(const char* what) {
    auto query = reinterpret_cast<int (*)(const char*)>(g_brinvex.find_function("BrinvexStandinState"));
    return query ? query(what) : -1;
  }
  std::string LastOptions() {
    auto query = reinterpret_cast<int (*)(char*, int)>(g_brinvex.find_function("BrinvexStandinLastOptions"));
    if (query == nullptr) return "?";
    char text[1024];
    query(text, sizeof(text));
    return text;
  }

  CapturedLog log_;
};

#endif  // KORV_MATCHING_TESTS_BINDINGFIXTURE_H_
