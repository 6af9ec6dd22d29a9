/*
 * Checks how the usable CPU count combines the cgroup v2 CPU quota with the thread's CPU affinity.
 * FakeRoot makes a temporary folder that stands in for the root directory: proc/self/cgroup and
 * sys/fs/cgroup/.../cpu.max are written under it, and its path goes to CgroupCpuQuota and
 * UsableCpuCount. The table test checks which cpu.max files count, how a quota becomes whole CPUs,
 * and which malformed files are ignored. The affinity test narrows a single thread and checks that
 * the counts follow that thread while the rest of the process keeps its CPUs.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/GlobalUtil.h"
#include "foundation/UsableCpus.h"
#include "foundation/tests/support/PinnedThread.h"

namespace {

namespace fs = std::filesystem;

// A folder standing for the system's root: /proc and /sys files written
// into it are what the cgroup reading sees.
class FakeRoot {
 public:
  FakeRoot() {
    char pattern[] = "/tmp/korv_cpus_XXXXXX";
    // mkdtemp replaces the XXXXXX in pattern in place, and the resulting name is copied into
    // path_.
    path_ = mkdtemp(pattern);
  }
  ~FakeRoot() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ignored);
  }
  void Write(const std::string& relative, const std::string& text) const {
    const fs::path file = fs::path(path_) / relative;
    fs::create_directories(file.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the code under test reads it.
    std::ofstream(file) << text;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct QuotaCase {
  const char* name;
  const char* cgroup;  // /proc/self/cgroup, or null for none
  // A group folder is relative to sys/fs/cgroup, and "" names the cgroup root. The text is written
  // exactly as given.
  std::vector<std::pair<std::string, std::string>> cpu_max;  // group folder, file text
  // The expected quota in whole CPUs, 0 meaning no limit. For example, "tightest of the path" has
  // 400000/100000 = 4 on a/b and 100000/50000 = 2 on a, so the result is the smaller one, 2.
  // "quota rounded up" gives 150000/100000 = 1.5, which becomes 2.
  int quota;
};

TEST(UsableCpus, CgroupQuotaOfTheGroupAndItsAncestors) {
  const QuotaCase cases[] = {
      {"no cgroup file", nullptr, {{"", "100000 100000"}}, 0},
      {"no limit anywhere", "0::/a/b\n", {{"a/b", "max 100000"}, {"a", "max 100000"}}, 0},
      {"quota rounded up", "0::/a/b\n", {{"a/b", "150000 100000"}}, 2},
      {"less than one CPU", "0::/a/b\n", {{"a/b", "20000 100000"}}, 1},
      {"whole CPUs", "0::/a/b\n", {{"a/b", "300000 100000\n"}}, 3},
      {"on the parent only", "0::/a/b\n", {{"a/b", "max 100000"}, {"a", "200000 100000"}}, 2},
      {"tightest of the path", "0::/a/b\n", {{"a/b", "400000 100000"}, {"a", "100000 50000"}}, 2},
      {"on the namespace's root", "0::/\n", {{"", "250000 100000"}}, 3},
      {"a sibling's does not count", "0::/a/b\n", {{"a/c", "100000 100000"}}, 0},
      {"v1 lines are not the group", "4:cpu,cpuacct:/a\n1:name=systemd:/a\n", {{"a", "100000 100000"}}, 0},
      {"v1 lines beside the unified one", "4:cpu,cpuacct:/x\n0::/a\n", {{"a", "200000 100000"}}, 2},
      {"malformed files ignored", "0::/a/b/c\n",
       {{"a/b/c", "lots 100000"}, {"a/b", "150000"}, {"a", "-100000 100000"}, {"", "100000 0"}}, 0},
      {"more malformed files ignored", "0::/a/b/c\n",
       {{"a/b/c", ""}, {"a/b", "150000 100000 50000"}, {"a", "1e5 100000"}, {"", "99999999999999999999 1"}}, 0},
      {"a malformed file beside a good one", "0::/a/b\n", {{"a/b", "max"}, {"a", "300000 100000"}}, 3},
  };
  // Read from the real thread, because only the cgroup files are faked.
  const int affinity = AffinityCpuCount();
  for (const QuotaCase& c : cases) {
    FakeRoot root;
    if (c.cgroup) root.Write("proc/self/cgroup", c.cgroup);
    for (const auto& [group, text] : c.cpu_max) root.Write("sys/fs/cgroup/" + group + "/cpu.max", text);
    EXPECT_EQ(CgroupCpuQuota(root.path()), c.quota) << c.name;
    // A quota caps the affinity count, and with no quota the affinity count alone is the result.
    EXPECT_EQ(UsableCpuCount(root.path()), c.quota > 0 ? std::min(c.quota, affinity) : affinity) << c.name;
  }
}

TEST(UsableCpus, FollowNarrowedAffinity) {
  const std::vector<int> allowed = korv_test::AllowedCpus();
  ASSERT_FALSE(allowed.empty());
  ASSERT_EQ(AffinityCpuCount(), static_cast<int>(allowed.size()));

  const FakeRoot no_quota;
  // The machine's real quota, read through the default root, still limits GetNumberofComputeCores,
  // which is given no fake root.
  const int real_quota = CgroupCpuQuota();
  // Tries one CPU and, where the process has two or more, two CPUs.
  for (int wanted = 1; wanted <= std::min(2, static_cast<int>(allowed.size())); ++wanted) {
    // The narrowing stays with the thread that makes it.
    int affinity = 0, usable = 0;
    long cores = 0;
    const int narrowed = korv_test::RunOnFirstCpus(allowed, wanted, [&] {
      affinity = AffinityCpuCount();
      usable = UsableCpuCount(no_quota.path());
      cores = GlobalUtil::GetNumberofComputeCores();
    });
    ASSERT_EQ(narrowed, 0) << wanted << " CPUs";
    EXPECT_EQ(affinity, wanted);
    EXPECT_EQ(usable, wanted);
    EXPECT_EQ(cores, real_quota > 0 ? std::min(wanted, real_quota) : wanted);
  }
  // Only the pinned thread was narrowed, so this thread still sees all its allowed CPUs.
  EXPECT_EQ(AffinityCpuCount(), static_cast<int>(allowed.size()));
}

}  // namespace
