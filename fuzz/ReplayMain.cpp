// Stand-in for libFuzzer's driver in the ordinary test build: runs every seed
// of a corpus, then a fixed series of simple mutations of them, so a fault in
// a reader shows up under the test build's sanitizers without clang.
//
//   fuzz_<reader> <corpus folder or file>... [-iterations=N]
//
// The same arguments give the same inputs on every run.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

typedef std::vector<uint8_t> Bytes;

bool ReadFile(const std::string& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void CollectSeeds(const std::string& path, std::vector<std::string>& out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "ERROR: no seed file or folder %s\n", path.c_str());
    std::exit(2);
  }
  if (!S_ISDIR(st.st_mode)) {
    out.push_back(path);
    return;
  }
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) out.push_back(path + "/" + name);
}

// splitmix64: small, and the same on every platform.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return n == 0 ? 0 : size_t(Next() % n); }

 private:
  uint64_t state_;
};

void Mutate(Bytes& b, Random& random) {
  static const uint8_t kBytes[] = {0, 0xff, 0x7f, 0x80, '\n', ' ', '-', '9', '.', 'e', 0x01, 0xfe};
  static const int32_t kWords[] = {0, -1, 1, 0x7fffffff, int32_t(0x80000000), 0x10000, 0x7fff, 255};
  switch (random.Below(6)) {
    case 0:  // bit flip
      if (!b.empty()) b[random.Below(b.size())] ^= uint8_t(1u << random.Below(8));
      break;
    case 1:  // truncation
      b.resize(random.Below(b.size() + 1));
      break;
    case 2: {  // inserted bytes
      const size_t at = random.Below(b.size() + 1), n = 1 + random.Below(8);
      Bytes add(n);
      for (uint8_t& c : add) c = random.Below(2) ? kBytes[random.Below(sizeof(kBytes))] : uint8_t(random.Next());
      b.insert(b.begin() + at, add.begin(), add.end());
      break;
    }
    case 3: {  // a count field bumped: a 32-bit word, aligned, most often near the front
      if (b.size() < 4) break;
      const size_t words = b.size() / 4;
      const size_t at = 4 * (random.Below(2) ? random.Below(std::min<size_t>(words, 16)) : random.Below(words));
      uint32_t v;
      std::memcpy(&v, &b[at], 4);
      switch (random.Below(4)) {
        case 0: v += 1; break;
        case 1: v -= 1; break;
        case 2: v = v * 2u + 1u; break;
        default: v = uint32_t(kWords[random.Below(sizeof(kWords) / sizeof(kWords[0]))]);
      }
      std::memcpy(&b[at], &v, 4);
      break;
    }
    case 4:  // one byte replaced by a telling value
      if (!b.empty()) b[random.Below(b.size())] = kBytes[random.Below(sizeof(kBytes))];
      break;
    default: {  // a piece copied over another place
      if (b.size() < 2) break;
      const size_t from = random.Below(b.size()), to = random.Below(b.size());
      const size_t n = std::min({1 + random.Below(32), b.size() - from, b.size() - to});
      std::memmove(&b[to], &b[from], n);
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = 1000;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-iterations=", 12) == 0)
      iterations = std::atol(argv[i] + 12);
    else
      CollectSeeds(argv[i], paths);
  }
  std::vector<Bytes> seeds;
  for (const std::string& path : paths) {
    Bytes bytes;
    if (!ReadFile(path, bytes)) {
      std::fprintf(stderr, "ERROR: cannot read seed %s\n", path.c_str());
      return 2;
    }
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    seeds.push_back(bytes);
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "ERROR: no seeds given\n");
    return 2;
  }
  static const uint8_t kEmpty[1] = {0};
  LLVMFuzzerTestOneInput(kEmpty, 0);
  Random random(0x4B6F7276);
  for (long i = 0; i < iterations; ++i) {
    Bytes input = seeds[random.Below(seeds.size())];
    const size_t steps = 1 + random.Below(4);
    for (size_t s = 0; s < steps; ++s) Mutate(input, random);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%zu seeds and %ld mutated inputs ran\n", seeds.size(), iterations);
  return 0;
}
