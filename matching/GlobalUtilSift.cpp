// Feature detection through the outside SIFT program, and the GPU readback
// that does not need a feature store.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/FeatureDetectHook.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/Points.h"
#include "matching/BrinvexBinding.h"

namespace {

enum : size_t { kPathMax = GlobalUtil::kPathMax };

// Writes the binary PGM to an open stream; false on any failed write.
bool WritePGM(FILE* file, Points<unsigned char>& image) {
  if (fprintf(file, "P5\n%d %d\n255\n", image.width, image.height) < 0) return false;
  for (int r = 0; r < image.height; ++r) {
    if (fwrite(image[r], 1, size_t(image.width), file) != size_t(image.width)) return false;
  }
  return true;
}

bool CloseChecked(FILE* file, bool ok) {
  return fclose(file) == 0 && ok;
}

// The temporary PGM beside the photo. A file of that name that is already
// there (a photo of its own) is never overwritten: the image then goes to a
// fresh name beside it. Empty on failure.
std::string WriteTemporaryPGM(Points<unsigned char>& image, const std::string& preferred) {
  int fd = open(preferred.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  std::string path = preferred;
  if (fd < 0 && errno == EEXIST) {
    // Cut so that the name stays one a folder entry may have.
    std::string stem = preferred.substr(0, preferred.size() - 4);
    const size_t slash = stem.rfind('/');
    const size_t title = stem.size() - (slash == std::string::npos ? 0 : slash + 1);
    const size_t room = NAME_MAX - std::strlen(".XXXXXX.pgm");
    if (title > room) stem.resize(stem.size() - (title - room));
    path = stem + ".XXXXXX.pgm";
    std::vector<char> name(path.begin(), path.end());
    name.push_back(0);
    fd = mkostemps(name.data(), 4, O_CLOEXEC);
    path = name.data();
  }
  if (fd < 0) return std::string();
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    close(fd);
    unlink(path.c_str());
    return std::string();
  }
  if (!CloseChecked(file, WritePGM(file, image))) {
    unlink(path.c_str());
    return std::string();
  }
  return path;
}

// Runs the outside program on a located input and result; no shell is
// involved, so names need no quoting.
int RunSiftProgram(const char* input, const char* result) {
  std::vector<std::string> argv{GlobalUtil::szSiftBin};
  GlobalUtil::SpawnIO io;
  if (GlobalConfig::param_use_vlfeat_or_vesk) {
    char options[256];
    snprintf(options, sizeof(options), "%s", GlobalConfig::param_vlfeat_options);
    char* words[64];
    int count = GlobalUtil::CommandLineToArgv(options, words, 64);
    for (int i = 0; i < count; ++i) argv.push_back(words[i]);
    argv.push_back("-o");
    argv.push_back(result);
    argv.push_back(input);
  } else {
    io.input_path = input;
    io.output_path = result;
  }
  return GlobalUtil::ExecuteSystemCommand(argv, io) ? 0 : 6;
}

bool IsFolder(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The photo record reaches detection through its hook. Start-up looks for
// the outside program here, which links this file into every program.
struct InstallDetectionHook {
  InstallDetectionHook() {
    FeatureDetectHook::ExtractSIFT = GlobalUtil::ExtractSIFT;
    FeatureDetectHook::DescribeRECT = GlobalUtil::DescribeRECTonGPU;
  }
} install_detection_hook;

}  // namespace

int GlobalUtil::FindBinaryForSIFT() {
  std::string path = std::string(szWorkPath) + "sift";
  char real[PATH_MAX];
  if (GetFileExistence(path.c_str()) && !IsFolder(path.c_str()) && realpath(path.c_str(), real) &&
      strlen(real) < kPathMax) {
    // Kept unquoted: it is one argument of an argument vector.
    snprintf(szSiftBin, kPathMax, "%s", real);
    return 1;
  }
  szSiftBin[0] = 0;
  return 0;
}

int GlobalUtil::TouchFile(const char* path) {
  FILE* file = fopen(path, "wb");
  if (file == nullptr) return 0;
  return fclose(file) == 0 ? 1 : 0;
}

int GlobalUtil::SaveMatrixToPGMB(Points<unsigned char>& image, const char* path) {
  FILE* file = fopen(path, "wb");
  if (file == nullptr) return 0;
  return CloseChecked(file, WritePGM(file, image)) ? 1 : 0;
}

int GlobalUtil::ExtractSIFT_ForImageFile(Points<unsigned char>& image, const char* photo_path,
                                         char* result_path) {
  std::vector<char> folder(kPathMax), title(kPathMax), ext(kPathMax);
  GetFilePathTitleExt(photo_path, folder.data(), title.data(), ext.data());
  char result[kPathMax];
  MakeFileName(result, folder.data(), title.data(), "sift.sift");
  snprintf(result_path, kPathMax, "%s", result);
  if (result[0] == 0 || !TouchFile(result)) return 3;

  char input[kPathMax];
  std::string temporary;
  if (strcasecmp(ext.data(), "pgm") == 0) {
    if (!LocateSystemFile(photo_path, input)) {
      unlink(result);
      return 4;
    }
  } else {
    temporary = WriteTemporaryPGM(image, std::string(folder.data()) + title.data() + ".pgm");
    if (temporary.empty()) return 2;
    if (!LocateSystemFile(temporary.c_str(), input)) {
      unlink(temporary.c_str());
      unlink(result);
      return 4;
    }
  }
  char located_result[kPathMax];
  int code = LocateSystemFile(result, located_result) ? RunSiftProgram(input, located_result) : 5;
  if (!temporary.empty()) unlink(temporary.c_str());
  if (code != 0) unlink(result);
  return code;
}

int GlobalUtil::ExtractSIFT_UsingTemp(Points<unsigned char>& image, const char* result_path) {
  std::string input = std::string(szWorkPath) + "temp.pgm";
  if (!SaveMatrixToPGMB(image, input.c_str())) return 2;
  if (!TouchFile(result_path)) return 3;
  char located_input[kPathMax], located_result[kPathMax];
  if (!LocateSystemFile(input.c_str(), located_input)) return 4;
  if (!LocateSystemFile(result_path, located_result)) return 5;
  return RunSiftProgram(located_input, located_result);
}

void GlobalUtil::ReportSiftErrorCode() {
  int& code = GlobalConfig::param_cpu_sift_error_code;
  if (code == 0) return;
  // The user break ends a running sift: that is no fault to look up, and
  // the stopped photo's own line has said so.
  if (FeatureDetectHook::Stopped()) {
    code = 0;
    return;
  }
  static const char* const kMessages[8] = {nullptr,
                                           "ERROR: unable to locate sift binary.\r\n",
                                           "ERROR: unable to create temporary pgm.\r\n",
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           "ERROR: unable to execute sift binary.\r\n",
                                           "ERROR: unable to read the sift result.\r\n"};
  if (code > 0 && code < 8 && kMessages[code]) GlobalTasks::GlobalPrintFormated("%s", kMessages[code]);
  // The section of the help pages the build put in the program folder.
  const std::string page = std::string(szWorkPath) + "doc/questions.html";
  GlobalTasks::GlobalPrintFormated("FAQ at %s#when-feature-detection-fails\r\n", GetFileUrl(page.c_str()).c_str());
  code = 0;
}

int GlobalUtil::ReadbackSIFTonGPU(Brinvex* detector, Points<float>& locations,
                                  Points<unsigned char>& descriptors) {
  const int n = detector->GetKeypointCount();
  if (n <= 0) return 0;
  std::vector<Brinvex::SiftKeypoint> keys;
  std::vector<float> values;
  try {
    keys.resize(size_t(n));
    values.resize(size_t(n) * 128);
  } catch (const std::exception&) {
    GlobalTasks::GlobalPrintFormated("ERROR: no memory for %d features\r\n", n);
    return 0;
  }
  detector->ReadKeypointsAndDescriptors(keys.data(), values.data());
  if (locations.is_view || locations.width != 5 || locations.height != n) locations.resize(5, n);
  if (descriptors.is_view || descriptors.width != 128 || descriptors.height != n) descriptors.resize(128, n);
  if (locations.height != n || descriptors.height != n) {
    GlobalTasks::GlobalPrintFormated("ERROR: no memory for %d features\r\n", n);
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    float* row = locations[i];
    row[0] = keys[i].x;
    row[1] = keys[i].y;
    row[2] = 0;
    row[3] = keys[i].scale;
    row[4] = -keys[i].orientation;
  }
  for (size_t k = 0; k < size_t(n) * 128; ++k) {
    // Half up, within 0..255; the cast floors what is left (no libm call).
    const double v = double(512 * values[k]) + 0.5;
    descriptors.data[k] = v >= 255 ? 255 : v >= 1 ? static_cast<unsigned char>(v) : 0;
  }
  return 1;
}
