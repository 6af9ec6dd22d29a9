#include "DenseCommon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

namespace dense {

// Always returns false so callers can write "return Error(...)".
bool Error(const std::string& text) {
  std::fprintf(stderr, "ERROR: %s\n", text.c_str());
  return false;
}

bool ParseInt(const char* text, int& value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // Rejects trailing text such as "12x" and out-of-range values, which strtol signals through
  // errno.
  if (errno || *end || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

bool ParseReal(const char* text, double& value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  // Infinity and NaN are rejected besides overflow and trailing text.
  if (errno || *end || !std::isfinite(v)) return false;
  value = v;
  return true;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string FolderArgument(const char* text) {
  // Surrounding quotes are dropped only when the quoted name is not itself a folder; for example
  // "out" in quotes becomes out/.
  std::string folder = text ? text : "";
  if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"' && !IsFolder(folder))
    folder = folder.substr(1, folder.size() - 2);
  // An empty argument stays empty; any other gets one trailing slash, so callers can append file
  // names directly.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

bool ReadWholeFile(const std::string& path, std::string& contents, size_t max_bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::string data;
  char buffer[65536];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
    // Reading stops and fails as soon as the total would pass max_bytes.
    if (data.size() + n > max_bytes) {
      ok = false;
      break;
    }
    data.append(buffer, n);
  }
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  // contents changes only on a complete read within the limit.
  if (ok) contents.swap(data);
  return ok;
}

namespace {

bool WriteSideFile(const std::string& target, const std::string& contents, std::string& side) {
  // The temporary lies beside the target so the later rename stays within one directory.
  std::string name = target + ".XXXXXX";
  int fd = mkstemp(name.data());
  if (fd < 0) return Error("cannot create a file beside " + target + ": " + std::strerror(errno));
  // Set before any write so the caller can remove the temporary even when writing fails.
  side = name;
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return Error("cannot write " + target + ": " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  // mkstemp makes the file private; results are ordinary files.
  fchmod(fd, 0644);
  // Flushed to disk before WriteFilesWhole renames it over the target.
  if (fsync(fd) != 0 || close(fd) != 0) return Error("cannot write " + target);
  return true;
}

}  // namespace

bool WriteFilesWhole(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::string> sides;
  bool ok = true;
  for (const auto& file : files) {
    std::string side;
    ok = WriteSideFile(file.first, file.second, side);
    // Only temporaries that were created are kept for removal; on success sides lines up one to
    // one with files.
    if (!side.empty()) sides.push_back(side);
    if (!ok) break;
  }
  if (ok) {
    for (size_t i = 0; i < files.size(); ++i) {
      if (std::rename(sides[i].c_str(), files[i].first.c_str()) != 0) {
        // Earlier targets are already whole new files; the rest keep their
        // old contents.
        Error("cannot replace " + files[i].first + ": " + std::strerror(errno));
        for (size_t j = i; j < sides.size(); ++j) unlink(sides[j].c_str());
        return false;
      }
    }
    return true;
  }
  for (const std::string& side : sides) unlink(side.c_str());
  return false;
}

void ParallelFor(int count, int threads, const std::function<void(int)>& body) {
  // Never more threads than indices; count 0 gives threads 0 and the serial loop runs no body.
  if (threads > count) threads = count;
  if (threads <= 1) {
    for (int k = 0; k < count; ++k) body(k);
    return;
  }
  std::atomic<int> next(0);
  std::mutex failure_lock;
  std::exception_ptr failure;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      try {
        // Each worker takes the next unclaimed index, so every index runs exactly once while no
        // exception occurs.
        for (int k = next++; k < count; k = next++) body(k);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_lock);
        if (!failure) failure = std::current_exception();
        // Setting next to count stops every worker from taking new indices after the first
        // failure.
        next = count;
      }
    });
  for (std::thread& thread : pool) thread.join();
  // Rethrown only after all threads have joined, so no worker still uses body or the locals
  // captured by reference.
  if (failure) std::rethrow_exception(failure);
}

// Exceptions not derived from std::exception are not caught here and leave the function.
int RunGuarded(const std::function<int()>& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    Error("out of memory");
  } catch (const std::exception& e) {
    Error(e.what());
  }
  return kFailure;
}

}  // namespace dense
