// Match-file writers cut off part way (a full disk, or the process killed
// between two of its writes) must leave the records that were stored whole,
// never an entry or a count that points at missing data; and a writer keeps
// other processes out until it closes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "matching/MatchFile.h"
#include "matching/TwoViewGeometry.h"

namespace {

std::string g_log;

int CaptureLog(const char* format, ...) {
  char text[8192];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  g_log += text;
  return 1;
}

const int kFeatures = 5000;

Points<int> MakeMatches(int n, int shift) {
  Points<int> m(n, 2);
  for (int i = 0; i < n; ++i) {
    m[0][i] = i;
    m[1][i] = (i + shift) % kFeatures;
  }
  return m;
}

long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// Runs `write` in a child whose files may not grow past `limit` bytes, the
// way a full disk stops a write part way.
// `write` may end the child with a status of its own, given in `status`.
void WriteInChildWithSizeLimit(long long limit, const std::function<void()>& write, int* status_out = nullptr) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit r = {rlim_t(limit), rlim_t(limit)};
    setrlimit(RLIMIT_FSIZE, &r);
    MatchFile::SetPrintFunction(CaptureLog);
    write();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (status_out) *status_out = WEXITSTATUS(status);
}

class MatchFileWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korv_matchcrash_XXXXXX";
    folder_ = mkdtemp(pattern);
    a_ = folder_ + "/a";
    b_ = folder_ + "/b";
    c_ = folder_ + "/c";
    MatchFile::SetPrintFunction(CaptureLog);
    g_log.clear();
    // One whole record a -> b to keep.
    Points<int> m = MakeMatches(300, 1);
    MatchFile file;
    ASSERT_TRUE(file.OpenMatchFile(a_.c_str(), 1, 0));
    file.WritePMatch(b_.c_str(), kFeatures, 300, m, 0);
    file.CloseMatchFile();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string folder_, a_, b_, c_;
};

TEST_F(MatchFileWriters, PutativeRecordCutShortLeavesNoEntry) {
  const long long size = FileSize(a_ + ".mat");
  WriteInChildWithSizeLimit(size + 100, [&] {
    Points<int> m = MakeMatches(2000, 2);
    MatchFile file;
    if (file.OpenMatchFile(a_.c_str(), 1, 0)) file.WritePMatch(c_.c_str(), kFeatures, 2000, m, 0);
    file.CloseMatchFile();
  });
  g_log.clear();
  MatchFile file;
  ASSERT_TRUE(file.OpenMatchFile(a_.c_str(), 0, 0));
  EXPECT_EQ(file.header().record_count, 1);
  EXPECT_EQ(file.HaveMatchRecord(c_.c_str()), 0) << "an entry without its data";
  int nm = 0;
  Points<int> m;
  EXPECT_EQ(file.GetPMatch(b_.c_str(), kFeatures, nm, m), 300);
  EXPECT_EQ(g_log.find("ERROR"), std::string::npos) << g_log;
}

TEST_F(MatchFileWriters, InlierRowsCutShortLeaveTheRecordUnverified) {
  const long long size = FileSize(a_ + ".mat");
  WriteInChildWithSizeLimit(size, [&] {
    TwoViewGeometry g;
    g.NF = 250;
    Points<int> inliers = MakeMatches(250, 1);
    MatchFile file;
    if (file.OpenMatchFile(a_.c_str(), 1, 0)) file.WriteIMatch(b_.c_str(), 0, 300, g, inliers);
    file.CloseMatchFile();
  });
  g_log.clear();
  MatchFile file;
  ASSERT_TRUE(file.OpenMatchFile(a_.c_str(), 0, 0));
  TwoViewGeometry g;
  Points<int> inliers;
  EXPECT_EQ(file.GetIMatch(b_.c_str(), kFeatures, g, inliers), 300);
  EXPECT_EQ(g.NF, 0) << "a count of inliers that were never written";
  EXPECT_EQ(g_log.find("ERROR"), std::string::npos) << g_log;
}

std::string Bytes(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return "";
  std::string bytes;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), in)) > 0;) bytes.append(buffer, n);
  std::fclose(in);
  return bytes;
}

// A write that fails part way leaves the file as it was before that write,
// byte for byte, and the rest of the same open works on that file: the
// earlier record stays whole, what failed is simply not there, and a file
// that nothing could be written to is not left behind empty.
TEST_F(MatchFileWriters, AFailedWriteLeavesTheFileAsItWasForTheRestOfTheOpen) {
  struct Case {
    const char* name;
    std::function<void(MatchFile&)> write;  // on a's file, open for writing
  };
  const Case cases[] = {
      // The last record grows in place past the end of the file: its first
      // bytes are overwritten before the write stops.
      {"a rewrite in place cut short",
       [&](MatchFile& file) {
         Points<int> m = MakeMatches(900, 5);
         file.WritePMatch(b_.c_str(), kFeatures, 900, m, 0);
       }},
      // The saver writes a pair's putative record and then its verified
      // result in one open of each file.
      {"a new record, then its verification",
       [&](MatchFile& file) {
         Points<int> m = MakeMatches(2000, 2);
         file.WritePMatch(c_.c_str(), kFeatures, 2000, m, 0);
         TwoViewGeometry g;
         g.NF = 100;
         Points<int> inliers = MakeMatches(100, 2);
         file.WriteIMatch(c_.c_str(), 0, 2000, g, inliers);
       }},
      {"inliers past the end",
       [&](MatchFile& file) {
         TwoViewGeometry g;
         g.NF = 250;
         Points<int> inliers = MakeMatches(250, 1);
         file.WriteIMatch(b_.c_str(), 0, 300, g, inliers);
       }},
  };
  const std::string path = a_ + ".mat";
  const std::string before = Bytes(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int damaged = 0;
    WriteInChildWithSizeLimit(
        FileSize(path),
        [&] {
          MatchFile file;
          if (file.OpenMatchFile(a_.c_str(), 1, 0)) c.write(file);
          file.CloseMatchFile();
          _exit(g_log.find("damaged") == std::string::npos ? 0 : 1);
        },
        &damaged);
    EXPECT_EQ(damaged, 0) << "the open read back what it failed to write";
    EXPECT_TRUE(Bytes(path) == before) << "the file is " << FileSize(path) << " bytes, not " << before.size();
    g_log.clear();
    MatchFile file;
    ASSERT_TRUE(file.OpenMatchFile(a_.c_str(), 0, 0));
    int nm = 0;
    Points<int> m;
    EXPECT_EQ(file.GetPMatch(b_.c_str(), kFeatures, nm, m), 300);
    EXPECT_EQ(file.HaveMatchRecord(c_.c_str()), 0);
    EXPECT_EQ(g_log, "");
  }

  // Nothing written to a file this open made: no file under the name.
  const std::string fresh = folder_ + "/fresh";
  WriteInChildWithSizeLimit(1000, [&] {
    Points<int> m = MakeMatches(40, 3);
    MatchFile::WritePMatch(fresh.c_str(), b_.c_str(), kFeatures, kFeatures, 40, m);
  });
  EXPECT_EQ(FileSize(fresh + ".mat"), -1);
  EXPECT_EQ(FileSize(b_ + ".mat"), -1);
  // Nor from a write open that found nothing to write.
  TwoViewGeometry g;
  Points<int> none;
  MatchFile::WriteIMatch(fresh.c_str(), b_.c_str(), 0, g, none);
  EXPECT_EQ(FileSize(fresh + ".mat"), -1);
}

TEST_F(MatchFileWriters, FirstRecordWithoutItsHeaderIsAnEmptyFile) {
  // What a writer killed after the first record's data, before the table
  // and header, leaves: zeros up to the data.
  const std::string path = c_ + ".mat";
  {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(out != nullptr);
    std::fseek(out, 82420, SEEK_SET);
    const int data[4] = {30, 0x3356524D, 0, 0};
    std::fwrite(data, sizeof(data), 1, out);
    std::fclose(out);
  }
  g_log.clear();
  {
    MatchFile file;
    ASSERT_TRUE(file.OpenMatchFile(c_.c_str(), 0, 0));
    EXPECT_EQ(file.header().record_count, 0);
  }
  EXPECT_EQ(g_log, "");
  Points<int> m = MakeMatches(40, 3);
  MatchFile::WritePMatch(c_.c_str(), b_.c_str(), kFeatures, kFeatures, 40, m);
  MatchFile file;
  ASSERT_TRUE(file.OpenMatchFile(c_.c_str(), 0, 0));
  int nm = 0;
  Points<int> back;
  EXPECT_EQ(file.GetPMatch(b_.c_str(), kFeatures, nm, back), 40);
}

TEST_F(MatchFileWriters, WriteLockOutlivesAnotherOpenOfTheSameFile) {
  MatchFile writer;
  ASSERT_TRUE(writer.OpenMatchFile(a_.c_str(), 1, 0));
  // Another thread's reader of the same file opens and closes meanwhile.
  {
    MatchFile reader;
    ASSERT_TRUE(reader.OpenMatchFile(a_.c_str(), 0, 0));
    reader.CloseMatchFile();
  }
  const std::string path = a_ + ".mat";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = open(path.c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // 0: another process could take the lock, and write over the writer.
    _exit(fd >= 0 && fcntl(fd, F_SETLK, &lock) == -1 ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the write lock was lost";
  writer.CloseMatchFile();
}

}  // namespace
