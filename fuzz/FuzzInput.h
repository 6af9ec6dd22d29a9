// What every fuzz target shares: a scratch folder of its own, the input
// written there under the name the reader expects, and a quiet log.
//
// Adding a target: fuzz/fuzz_<reader>.cpp with
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     FuzzInput input(data, size);                 // clears the scratch folder
//     const std::string path = input.Write("x.ext");  // or input.Write("x.ext", rest)
//     ... call the real reader on path, exactly as the program does ...
//     return 0;
//   }
// and seed files in fuzz/corpus/<reader>/ (fuzz/make_seeds.cpp makes them
// with the project's writers). fuzz/CMakeLists.txt picks the target up.
#ifndef KORV_FUZZ_FUZZINPUT_H_
#define KORV_FUZZ_FUZZINPUT_H_

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/GlobalTasks.h"

// One folder per process, removed at exit; readers may write beside their
// input (rewrites, conversions), so each input starts with an empty folder.
class FuzzScratch {
 public:
  static FuzzScratch& Get() {
    static FuzzScratch scratch;
    return scratch;
  }
  const std::string& folder() const { return folder_; }

  void Clear() {
    DIR* dir = opendir(folder_.c_str());
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      unlink((folder_ + "/" + entry->d_name).c_str());
    }
    closedir(dir);
  }

  // Writes the bytes to folder/name and returns the full path.
  std::string Write(const char* name, const uint8_t* data, size_t size) {
    const std::string path = folder_ + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
      std::perror(path.c_str());
      abort();
    }
    if (size > 0 && std::fwrite(data, 1, size, file) != size) abort();
    std::fclose(file);
    return path;
  }

 private:
  FuzzScratch() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korv-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      std::perror("mkdtemp");
      abort();
    }
    folder_ = pattern;
    // The readers report damaged input through the log; thousands of inputs
    // a second would drown the fuzzer's own output.
    GlobalTasks::__bSilent = 1;
  }
  ~FuzzScratch() {
    Clear();
    rmdir(folder_.c_str());
  }
  std::string folder_;
};

// One input: option bytes taken from its front, the rest written as a file.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) { FuzzScratch::Get().Clear(); }

  // The next byte from the front (0 when none is left).
  uint8_t TakeByte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // The remaining bytes as folder/name.
  std::string Write(const char* name) { return FuzzScratch::Get().Write(name, data_, size_); }
  static std::string Folder() { return FuzzScratch::Get().folder(); }

 private:
  const uint8_t* data_;
  size_t size_;
};

#endif  // KORV_FUZZ_FUZZINPUT_H_
