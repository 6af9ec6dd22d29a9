// Every test program's private home: one per program, shared with the
// program's re-executed death-test children, and cleared by a later
// program once the process that made it has died without removing it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/tests/ProcessRun.h"

namespace {

namespace fs = std::filesystem;

TEST(PrivateHome, ReexecutedDeathTestChildLivesInItsParentsHome) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string home = getenv("HOME");
  ASSERT_EQ(home, getenv("KORV_TEST_HOME"));
  // The child runs this test again from the start: without overwriting, it
  // keeps the parent's value.
  setenv("KORV_PARENT_HOME", home.c_str(), 0);
  EXPECT_EXIT(std::exit(std::string(getenv("HOME")) == getenv("KORV_PARENT_HOME") ? 0 : 1),
              testing::ExitedWithCode(0), "");
}

TEST(PrivateHome, HomesOfEndedProgramsAreClearedAtTheNextStart) {
  const fs::path tmp = fs::path(getenv("HOME")) / "tmp";
  fs::create_directories(tmp);

  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);

  const fs::path orphan = tmp / ("korv-home-" + std::to_string(ended) + "-a1b2c3");
  const fs::path live = tmp / ("korv-home-" + std::to_string(getpid()) + "-d4e5f6");
  const fs::path unnamed = tmp / "korv-home-g7h8i9";
  for (const fs::path& folder : {orphan, live, unnamed}) {
    fs::create_directories(folder / ".config");
    std::ofstream(folder / ".config" / "settings.ini") << "kept\n";
  }

  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  const korv_test::ProcessRun run = korv_test::RunProcess(
      "", "/usr/bin/env", {"-u", "KORV_TEST_HOME", "TMPDIR=" + tmp.string(), self, "--gtest_filter=NoSuchSuite.*"});
  ASSERT_EQ(run.status, 0) << run.output;

  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(live / ".config" / "settings.ini"));
  EXPECT_TRUE(fs::exists(unnamed / ".config" / "settings.ini"));
  // The program removed its own home when it ended.
  int left = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(tmp)) left += entry.path() != live && entry.path() != unnamed;
  EXPECT_EQ(left, 0);
}

// Standard error kept apart is written into the private home, and the
// program holds the file only as its standard error.
TEST(PrivateHome, ProgramsStandardErrorKeptApartStaysInTheHome) {
  const korv_test::ProcessRun run = korv_test::RunProcess("", "/bin/ls", {"-l", "/proc/self/fd/", "/no/such"}, true);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.error.find("/no/such"), std::string::npos) << run.error;
  EXPECT_EQ(run.output.find("/no/such"), std::string::npos) << run.output;
  char home[PATH_MAX];
  ASSERT_NE(realpath(getenv("KORV_TEST_HOME"), home), nullptr);
  int held = 0;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("/stderr_") == std::string::npos) continue;
    ++held;
    EXPECT_NE(line.find(" 2 -> " + std::string(home) + "/stderr_"), std::string::npos) << line;
  }
  EXPECT_EQ(held, 1) << run.output;
}

}  // namespace
