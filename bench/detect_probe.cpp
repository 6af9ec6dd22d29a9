// Detection through libbrinvex.so as the program drives it: the option words
// of the binding, then one photo after another. Prints per photo the wall
// time and keypoint count, and at the end the process's peak resident
// memory, so that one process measures one configuration.
//
//   detect_probe [--lib PATH] [--fmc] [--dump FILE] PHOTO...
//   detect_probe --compare BEFORE AFTER
//
// --dump writes every photo's keypoints; --compare reports the share of
// BEFORE's keypoints found again in AFTER (same photo, within 0.5 px and 2%
// of scale).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Brinvex.h"

namespace {

// Returns the process's peak resident size in kilobytes, from the VmHWM line, or -1 when that line
// or the file is missing. atol skips the spaces after the colon and stops at the " kB" unit.
long PeakKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Key {
  float x, y, scale;
};

using Dump = std::map<std::string, std::vector<Key>>;

// A "photo NAME" line starts a section, and out[photo] creates an empty entry even for a photo
// with no rows. Any other line that yields three floats is added to the current photo, and rows
// before the first header go under the empty name. Lines that do not parse are skipped. The
// function returns false only when the file cannot be opened.
bool ReadDump(const char* path, Dump& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line, photo;
  while (std::getline(in, line)) {
    if (line.rfind("photo ", 0) == 0) {
      photo = line.substr(6);
      out[photo];
      continue;
    }
    std::istringstream row(line);
    Key k;
    if (row >> k.x >> k.y >> k.scale) out[photo].push_back(k);
  }
  return true;
}

// Photos found only in AFTER are ignored. A before-keypoint counts as found if any AFTER keypoint
// of the same photo lies within 0.5 px and 2% of its scale. An AFTER keypoint may satisfy several
// BEFORE keypoints.
int Compare(const char* before_path, const char* after_path) {
  Dump before, after;
  if (!ReadDump(before_path, before) || !ReadDump(after_path, after)) {
    std::fprintf(stderr, "ERROR: cannot read the keypoint dumps\n");
    return 2;
  }
  size_t all = 0, found_all = 0;
  for (const auto& [photo, keys] : before) {
    // The copy is sorted by y so that lower_bound can narrow the search to the band y ± 0.5. If
    // AFTER lacks the photo, after[photo] inserts an empty entry and nothing is found.
    std::vector<Key> cand = after[photo];
    std::sort(cand.begin(), cand.end(), [](const Key& a, const Key& b) { return a.y < b.y; });
    size_t found = 0;
    for (const Key& k : keys) {
      auto lo = std::lower_bound(cand.begin(), cand.end(), k.y - 0.5f,
                                 [](const Key& a, float y) { return a.y < y; });
      for (auto it = lo; it != cand.end() && it->y <= k.y + 0.5f; ++it) {
        float dx = it->x - k.x, dy = it->y - k.y;
        // The squared distance limit of 0.25 is the 0.5 px radius. For a scale of 3.0 the scale
        // may differ by up to 0.06.
        if (dx * dx + dy * dy <= 0.25f && std::fabs(it->scale - k.scale) <= 0.02f * k.scale) {
          ++found;
          break;
        }
      }
    }
    std::printf("%-40s before %6zu after %6zu found again %6.2f%%\n", photo.c_str(), keys.size(),
                after[photo].size(), keys.empty() ? 100.0 : 100.0 * found / keys.size());
    all += keys.size();
    found_all += found;
  }
  std::printf("all photos: %.2f%% of %zu keypoints found again\n",
              all ? 100.0 * found_all / all : 100.0, all);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --compare is recognised only in this exact three-argument form. Anywhere else it is taken as a
  // photo path.
  if (argc == 4 && !std::strcmp(argv[1], "--compare")) return Compare(argv[2], argv[3]);
  std::string lib = "libbrinvex.so";
  bool cap = false;
  const char* dump_path = nullptr;
  std::vector<std::string> photos;
  for (int i = 1; i < argc; ++i) {
    // A trailing --lib or --dump with no value fails the bounds test and is taken as a photo path.
    if (!std::strcmp(argv[i], "--lib") && i + 1 < argc) {
      lib = argv[++i];
    } else if (!std::strcmp(argv[i], "--fmc")) {
      cap = true;
    } else if (!std::strcmp(argv[i], "--dump") && i + 1 < argc) {
      dump_path = argv[++i];
    } else {
      photos.push_back(argv[i]);
    }
  }
  if (photos.empty()) {
    std::fprintf(stderr, "usage: detect_probe [--lib PATH] [--fmc] [--dump FILE] PHOTO...\n");
    return 2;
  }
  // RTLD_NOW resolves every symbol while opening, so a missing dependency fails here rather than
  // partway through a photo.
  void* handle = dlopen(lib.c_str(), RTLD_NOW);
  auto create = handle ? reinterpret_cast<CreateNewBrinvexFn>(dlsym(handle, "CreateNewBrinvex"))
                       : nullptr;
  Brinvex* detector = create ? create(1) : nullptr;
  if (!detector) {
    std::fprintf(stderr, "ERROR: no detector from %s\n", lib.c_str());
    return 2;
  }
  // The binding's fixed option list.
  const char* fixed[] = {"-v", "0", "-fo", "-1", "-da", "-tc2", "7680", cap ? "-fmc" : "-nomc"};
  // 8 is the number of entries in fixed.
  detector->ApplyOptions(8, const_cast<char**>(fixed));

  FILE* dump = dump_path ? std::fopen(dump_path, "w") : nullptr;
  double seconds = 0, megapixels = 0;
  long keypoints = 0;
  for (const std::string& photo : photos) {
    cv::Mat gray = cv::imread(photo, cv::IMREAD_GRAYSCALE);
    // The pixels are passed as one pointer with cols as the row length, so a padded,
    // non-continuous Mat is refused.
    if (gray.empty() || !gray.isContinuous()) {
      std::fprintf(stderr, "ERROR: cannot read %s\n", photo.c_str());
      return 2;
    }
    auto t0 = std::chrono::steady_clock::now();
    // Only detection is timed. Decoding the image is outside the interval.
    int ok = detector->DetectInPixels(gray.cols, gray.rows, gray.data, 0x1909, 0x1401);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int n = ok ? detector->GetKeypointCount() : 0;
    std::printf("%-40s %5dx%-5d %8.3f s %7d keypoints\n", photo.c_str(), gray.cols, gray.rows, s, n);
    // The line is printed before returning, so the failing photo is named. Returning here skips
    // the totals.
    if (!ok) return 1;
    seconds += s;
    megapixels += gray.total() / 1e6;
    keypoints += n;
    // The call fills descriptors too, so a buffer of n * 128 floats is needed, although only x, y
    // and scale are written out. A photo with no keypoints gets no section in the dump.
    if (dump && n > 0) {
      std::vector<Brinvex::SiftKeypoint> keys(n);
      std::vector<float> descriptors(static_cast<size_t>(n) * 128);
      detector->ReadKeypointsAndDescriptors(keys.data(), descriptors.data());
      std::fprintf(dump, "photo %s\n", photo.c_str());
      for (const auto& k : keys) std::fprintf(dump, "%.3f %.3f %.4f\n", k.x, k.y, k.scale);
    }
  }
  if (dump) std::fclose(dump);
  detector->Destroy();
  // For example, 2.4 s over 12 MP gives 0.2 s per megapixel. A failed peak read prints -1 / 1024 =
  // 0 MB.
  std::printf("total %.3f s, %.3f s per megapixel, %ld keypoints, peak %ld MB\n", seconds,
              seconds / megapixels, keypoints, PeakKilobytes() / 1024);
  return 0;
}
