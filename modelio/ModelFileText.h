// Small helpers shared by the readers and writers of the model files.
#ifndef KORV_MODELIO_MODELFILETEXT_H_
#define KORV_MODELIO_MODELFILETEXT_H_

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <istream>
#include <string>
#include <vector>

#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"

namespace korv_modelio {

// Bytes from the read position to the end; LLONG_MAX when the stream cannot
// tell. Moves the read position, so call it once, before reading.
inline long long RemainingBytes(std::istream& in) {
  const std::istream::pos_type here = in.tellg();
  if (here == std::istream::pos_type(-1)) return LLONG_MAX;
  in.seekg(0, std::ios::end);
  const std::istream::pos_type end = in.tellg();
  in.seekg(here);
  if (end == std::istream::pos_type(-1)) return LLONG_MAX;
  return static_cast<long long>(end - here);
}

// The largest size a coordinate read from a user's file may have. Coordinates
// are squared, summed over every point and multiplied by scales: at 1e50 a
// square is 1e100, so sums over any number of points and products with a
// scale of up to 1e100 stay far below the largest double (1.8e308). A
// larger value, finite as it is, overflows in use into infinities and NaNs.
constexpr double kLargestCoordinate = 1e50;

inline bool UsableCoordinate(double v) { return std::fabs(v) <= kLargestCoordinate; }

// The 1-based line of a stream's read position (the last line when it
// cannot tell). Moves nothing.
inline int LineOfPosition(std::istream& in) {
  const std::ios::iostate state = in.rdstate();
  in.clear();
  std::istream::pos_type here = in.tellg();
  if (here == std::istream::pos_type(-1)) {
    in.seekg(0, std::ios::end);
    here = in.tellg();
  }
  in.seekg(0);
  int line = 1;
  char c;
  for (std::streamoff k = 0; k < static_cast<std::streamoff>(here) && in.get(c); ++k) line += c == '\n';
  in.clear();
  in.seekg(here);
  in.setstate(state);
  return line;
}

// Skips white space and whole lines that begin with '#'.
inline void SkipCommentLines(std::istream& in) {
  std::string line;
  while (in >> std::ws && in.peek() == '#') std::getline(in, line);
  in.clear(in.rdstate() & ~std::ios::failbit);
}

// Appends a formatted message to a reader's notes, which its caller prints
// once it knows whether the file is taken.
inline void AddNote(std::string& notes, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void AddNote(std::string& notes, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  notes += text;
}

// Records of a pair list or a match import that name photos the workspace
// does not hold: a file written for another folder names none at all, and
// without a word the run would just match nothing.
inline void WarnUnknownPhotos(int records, const char* what, const std::string& first, const std::string& base) {
  if (records <= 0) return;
  GlobalTasks::GlobalPrintFormated(
      "WARNING: %d %s ignored: they name photos that are not loaded (first: %s; relative names count from %s)\r\n",
      records, what, first.c_str(), base.c_str());
}

// What becomes of a model's camera whose photo cannot join the workspace.
constexpr const char* kCameraKept = "is left out, its camera kept without its photo";
// What becomes of a photo of an image list that cannot join the workspace:
// its slot stays, so the slots follow the list.
constexpr const char* kSlotKept = "is left out, its slot kept as an empty photo";

// Photos a model file or an image list names that cannot be taken in: not
// on disk, or there but unreadable (each of which has had its own line).
// One line counts both, names the first of each, and says what became of
// them.
class MissingPhotos {
 public:
  // 1 when the photo at path is not there (it may still be unreadable).
  int Check(const char* path) {
    ++looked_up_;
    struct stat info;
    if (stat(path, &info) == 0 || (errno != ENOENT && errno != ENOTDIR)) return 0;
    if (count_++ == 0) first_ = path;
    return 1;
  }
  // A photo that Check found on disk but that could not be read.
  void NotRead(const char* path) {
    if (unread_++ == 0) first_unread_ = path;
  }
  // kept: what became of them ("they are left out"). A list that gives no
  // photo at all has failed; a model's cameras stand without their photos.
  void Report(const std::string& file, const char* kept, bool list) const {
    const int failed = count_ + unread_;
    if (failed == 0) return;
    std::string why;
    if (count_ > 0)
      why = std::to_string(count_) + (count_ == 1 ? " does" : " do") + " not exist (first: " + first_ + ")";
    if (count_ > 0 && unread_ > 0) why += " and ";
    if (unread_ > 0) why += std::to_string(unread_) + " cannot be read (first: " + first_unread_ + ")";
    if (list && failed == looked_up_) {
      GlobalTasks::GlobalPrintFormated("ERROR: none of the %d photos named by %s can be loaded: %s; %s\r\n", failed,
                                       file.c_str(), why.c_str(), kept);
    } else {
      GlobalTasks::GlobalPrintFormated("WARNING: %d of the %d photos named by %s are not loaded: %s; %s\r\n", failed,
                                       looked_up_, file.c_str(), why.c_str(), kept);
    }
  }
  int count() const { return count_; }

 private:
  int looked_up_ = 0;
  int count_ = 0;
  int unread_ = 0;
  std::string first_;
  std::string first_unread_;
};

// The folder of an absolute file path, with its last '/'.
inline std::string FolderOfFile(const std::string& path) { return path.substr(0, path.find_last_of('/') + 1); }

// A path word of an image list or model file, relative to the file's folder
// (absolute, ending in '/') unless it is absolute itself. Only the word is
// converted ('"' read as a blank, '\' as '/'): the folder is a name on disk,
// which may hold either. name gets the joined path (kPathMax + 16); 0 when
// it does not fit.
inline int ResolvePathWord(const std::string& word, const std::string& folder, std::vector<char>& name) {
  if (word.size() + 8 >= size_t(BasicImage::kPathMax)) return 0;
  std::vector<char> converted(word.begin(), word.end());
  converted.push_back(0);
  GlobalUtil::ConvertFilePath(converted.data());
  const std::string joined = (converted[0] == '/' ? std::string() : folder) + converted.data();
  if (joined.size() + 8 >= size_t(BasicImage::kPathMax)) return 0;
  name.assign(joined.begin(), joined.end());
  name.resize(BasicImage::kPathMax + 16, 0);
  return 1;
}

// The photo and feature file that a word of an image list or model file
// names, as ResolvePathWord reads it, with ".jpg" added to a name without a
// photo extension (BasicImage::FillComboPath, given the word alone). photo
// and feature get kPathMax + 16 bytes each; 0 when they do not fit.
inline int ResolvePhotoWord(BasicImage& any, const std::string& word, const std::string& folder,
                            std::vector<char>& photo, std::vector<char>& feature) {
  const size_t size = BasicImage::kPathMax + 16;
  if (word.size() + 8 >= size_t(BasicImage::kPathMax)) return 0;
  std::vector<char> name(size, 0), features(size, 0);
  memcpy(name.data(), word.c_str(), word.size() + 1);
  if (!any.FillComboPath(name.data(), features.data())) return 0;
  const std::string prefix = name[0] == '/' ? std::string() : folder;
  const std::string joined = prefix + name.data(), joined_features = prefix + features.data();
  if (std::max(joined.size(), joined_features.size()) + 8 >= size_t(BasicImage::kPathMax)) return 0;
  photo.assign(size, 0);
  feature.assign(size, 0);
  std::copy(joined.begin(), joined.end(), photo.begin());
  std::copy(joined_features.begin(), joined_features.end(), feature.begin());
  return 1;
}

// The photo file that a load of a model file or image list in folder finds
// for the written word, into found; 0 when it finds none (or another).
inline int ReadsBackTo(BasicImage& any, std::string word, const std::string& folder, const char* full_path,
                       std::string& found) {
  // The readers take words: white space ends the name.
  const size_t white = word.find_first_of(" \t\n\r\v\f");
  if (white != std::string::npos) word.resize(white);
  found = word;
  const size_t size = BasicImage::kPathMax + 16;
  std::vector<char> read(size), feature(size), resolved(size + PATH_MAX);
  if (!ResolvePhotoWord(any, word, folder, read, feature)) return 0;
  found = read.data();
  if (found == full_path) return 1;
  // The folder may be named through a link: the same file counts.
  const char* same = any.FillPhotoPath(read.data(), resolved.data());
  return same && strcmp(same, full_path) == 0;
}

// How model files and image lists name a photo: its path relative to the
// folder of the written file (absolute) where GlobalUtil::GetRelativePath
// makes it so, else as it is, with every blank written as '"'. Where that
// name would not read back but the absolute one would (the relative steps
// are counted through a folder whose name holds a '\'), the absolute one.
inline std::string WrittenPhotoName(BasicImage& photo, const char* file) {
  std::vector<char> full(BasicImage::kPathMax + 16), rel(GlobalUtil::kPathMax + 8);
  if (!photo.GetFullPhotoPath(full.data())) return std::string();
  GlobalUtil::GetRelativePath(file, full.data(), rel.data());
  std::string name = rel.data(), absolute = full.data(), found;
  std::replace(name.begin(), name.end(), ' ', '"');
  std::replace(absolute.begin(), absolute.end(), ' ', '"');
  if (name == absolute || photo.title[0] == '*') return name;
  const std::string folder = FolderOfFile(file);
  if (!ReadsBackTo(photo, name, folder, full.data(), found) && ReadsBackTo(photo, absolute, folder, full.data(), found))
    return absolute;
  return name;
}

// Photos that a model file or image list names under a name that a load
// would not take back to the same photo: the name as written (relative to
// the file, or absolute) holds a '"' or '\' (read as a blank and '/'), white
// space (which ends the word), or an extension other than gif, jpg, pgm, ppm
// or bmp (".jpg" is added). The folder of the file itself never decides it:
// a load joins the names to it as it is. One line at the save counts them
// and names the first with what a load looks for instead. Camera-only photos
// name no file and are not looked at.
class NamesNotReadBack {
 public:
  // file: the absolute path of the file written.
  explicit NamesNotReadBack(const char* file) : file_(file), folder_(FolderOfFile(file)) {}
  void Check(BasicImage& photo) {
    if (photo.title[0] == 0 || photo.title[0] == '?' || photo.title[0] == '*') return;
    {
      BasicImage::PhotoLock lock(photo);
      if (photo.pinned) return;
    }
    std::vector<char> full(BasicImage::kPathMax + 16);
    if (!photo.GetFullPhotoPath(full.data())) return;
    std::string found;
    if (ReadsBackTo(photo, WrittenPhotoName(photo, file_.c_str()), folder_, full.data(), found)) return;
    if (count_++ == 0) {
      first_ = full.data();
      first_read_ = found;
    }
  }
  // shown: how the line names the file.
  void Report(const char* shown) const {
    if (count_ == 0) return;
    GlobalTasks::GlobalPrintFormated("WARNING: %d %s named in %s will not read back: a load looks for %s in place "
                                     "of %s\r\n", count_, count_ == 1 ? "photo" : "photos",
                                     shown, first_read_.c_str(), first_.c_str());
  }

 private:
  std::string file_;
  std::string folder_;
  int count_ = 0;
  std::string first_;
  std::string first_read_;
};

// PLY file of model i of an NVM file: the first ".nvm" and all after it
// become ".i.ply"; without ".nvm" that text is appended.
inline std::string FormNVMPlyName(const std::string& nvm_path, int i) {
  std::string base = nvm_path;
  const size_t at = base.find(".nvm");
  if (at != std::string::npos) base.resize(at);
  return base + "." + std::to_string(i) + ".ply";
}

}  // namespace korv_modelio

#endif  // KORV_MODELIO_MODELFILETEXT_H_
