// A test's own folder under /tmp: removed when the test passes, kept and
// named on standard error when it fails, so what the program left behind
// can be looked at.
#ifndef KORV_FOUNDATION_TESTS_SUPPORT_KEPTFOLDER_H_
#define KORV_FOUNDATION_TESTS_SUPPORT_KEPTFOLDER_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>

namespace korv_test {

class KeptFolderTest : public testing::Test {
 protected:
  // `prefix` starts the folder's name, e.g. "korv_roads_".
  explicit KeptFolderTest(const char* prefix) : prefix_(prefix) {}

  void SetUp() override {
    std::string pattern = "/tmp/" + prefix_ + "XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(pattern.c_str(), resolved), nullptr);
    root_ = resolved;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!HasFailure()) std::filesystem::remove_all(root_, ignored);
    else std::fprintf(stderr, "kept %s\n", root_.c_str());
  }

  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  std::string root_;

 private:
  std::string prefix_;
};

}  // namespace korv_test

#endif  // KORV_FOUNDATION_TESTS_SUPPORT_KEPTFOLDER_H_
