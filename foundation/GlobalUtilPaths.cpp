#include "foundation/GlobalUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "foundation/BitmapRGBI.h"
#include "foundation/GlobalTasks.h"
#include "foundation/ProcessServices.h"
#include "geometry/MatrixUtil.h"

char GlobalUtil::szWorkPath[GlobalUtil::kPathMax] = "";
char GlobalUtil::szStartPath[GlobalUtil::kPathMax] = "";
char GlobalUtil::szPhotoPath[GlobalUtil::kPathMax] = "";
char GlobalUtil::szOutPath[GlobalUtil::kPathMax] = "";
char GlobalUtil::szTempPath[GlobalUtil::kPathMax] = "";
char GlobalUtil::szArgument[GlobalUtil::kPathMax] = "";
char GlobalUtil::szSiftBin[GlobalUtil::kPathMax] = "";
char GlobalUtil::szPhotoExt[5] = "jpg";
int GlobalUtil::gLocalDisplay = 1;

namespace {

const size_t kPathMax = GlobalUtil::kPathMax;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The last '\', else the last '/'.
const char* FindSep(const char* path) {
  const char* sep = strrchr(path, '\\');
  return sep ? sep : strrchr(path, '/');
}

// Copies when it fits; 0 leaves out untouched.
int CopyPath(char* out, const std::string& text) {
  if (text.size() >= kPathMax) return 0;
  memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CurrentFolder() {
  char buf[kPathMax];
  return getcwd(buf, sizeof(buf)) ? std::string(buf) : std::string(".");
}

// A relative path is taken against base, never against the working directory
// of whoever happens to run; an absolute one stands as it is.
std::string JoinPath(const std::string& base, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  if (base.empty()) return path;
  return base.back() == '/' ? base + path : base + "/" + path;
}

// The link the last refused lookup of this thread did not follow, for the
// message that ErrorText gives.
thread_local std::string refused_link;

// Whether the kernel's protected-symlinks rule lets a process follow the
// link: in a sticky folder that anyone may write in, only a link of the
// follower or of the folder's owner is followed, so that a link another
// user planted under a name someone will write never redirects the write.
bool LinkMayBeFollowed(const std::string& link, const struct stat& link_st) {
  const size_t cut = link.rfind('/');
  const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : link.substr(0, cut);
  struct stat dir;
  if (stat(folder.c_str(), &dir) != 0) return true;
  const mode_t shared = S_ISVTX | S_IWOTH;
  if ((dir.st_mode & shared) != shared) return true;
  return link_st.st_uid == geteuid() || link_st.st_uid == dir.st_uid;
}

// realpath, link by link, refusing a link that LinkMayBeFollowed refuses:
// realpath itself reads links by hand, where the kernel's rule never looks.
// 0 and the canonical path in out; otherwise the error number, or
// kLinkNotFollowed with the link in refused_link.
int WalkLinks(const std::string& path, std::string& out) {
  if (path.empty()) return ENOENT;
  std::string rest = path[0] == '/' ? path : JoinPath(CurrentFolder(), path);
  std::string done;  // resolved so far, without a trailing '/'; empty: the root
  int links = 0;
  size_t at = 0;
  while (at < rest.size()) {
    const size_t end = std::min(rest.find('/', at), rest.size());
    const std::string part = rest.substr(at, end - at);
    const bool more = end < rest.size();  // a '/' follows: a folder
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done.resize(done.empty() ? 0 : done.rfind('/'));
      continue;
    }
    const std::string next = done + "/" + part;
    if (next.size() >= kPathMax) return ENAMETOOLONG;
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) return errno;
    if (!S_ISLNK(st.st_mode)) {
      if (more && !S_ISDIR(st.st_mode)) return ENOTDIR;
      done = next;
      continue;
    }
    // The kernel's own bound on links followed in one lookup.
    if (++links > 40) return ELOOP;
    if (!LinkMayBeFollowed(next, st)) {
      refused_link = next;
      return GlobalUtil::kLinkNotFollowed;
    }
    char link[kPathMax];
    const ssize_t n = readlink(next.c_str(), link, sizeof(link) - 1);
    if (n < 0) return errno;
    if (n >= static_cast<ssize_t>(sizeof(link)) - 1) return ENAMETOOLONG;
    link[n] = 0;
    const std::string tail = more ? rest.substr(at) : std::string();
    rest = std::string(link) + (more ? "/" + tail : "");
    at = 0;
    if (link[0] == '/') done.clear();
  }
  out = done.empty() ? "/" : done;
  return 0;
}

bool RealPath(const std::string& path, std::string& out) {
  return path.size() < kPathMax && WalkLinks(path, out) == 0;
}

// Absolute name with the folder resolved and the last name kept as written,
// so that it works for a file still to be made and keeps a link's own name.
bool AbsoluteName(const std::string& path, std::string& out) {
  size_t cut = path.find_last_of('/');
  std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (!RealPath(folder, out)) return false;
  if (!name.empty() && name != "." && name != "..") out = JoinPath(out, name);
  else if (!RealPath(path, out)) return false;
  return out.size() < kPathMax;
}

// The next byte of a stream buffer, EOF at its end. A file buffer throws
// when the system cannot read (a folder, an I/O error): that ends the input
// too, with the stream's badbit set for the caller to report.
int NextByte(std::istream& in, std::streambuf* sb) {
  try {
    return sb->sbumpc();
  } catch (...) {
    in.setstate(std::ios::badbit);
    return EOF;
  }
}

// Reads one line without its '\n', keeping at most cap characters of it.
// False at the end of the input.
bool ReadBoundedLine(std::istream& in, std::string& line, size_t cap, bool& cut) {
  line.clear();
  cut = false;
  std::streambuf* sb = in.rdbuf();
  if (sb == nullptr) return false;
  int c = NextByte(in, sb);
  if (c == EOF) return false;
  while (c != EOF && c != '\n') {
    if (line.size() < cap) line.push_back(static_cast<char>(c));
    else cut = true;
    c = NextByte(in, sb);
  }
  return true;
}

// White-space separated words of a list file, each at most kPathMax - 1
// characters; longer words are skipped with a warning.
class WordReader {
 public:
  explicit WordReader(std::istream& in) : in_(in), sb_(in.rdbuf()) {}
  bool Next(std::string& word, const char* file) {
    while (sb_) {
      int c = NextByte(in_, sb_);
      while (c != EOF && IsWhite(static_cast<char>(c))) c = NextByte(in_, sb_);
      if (c == EOF) return false;
      word.clear();
      bool cut = false;
      while (c != EOF && !IsWhite(static_cast<char>(c))) {
        if (word.size() < kPathMax - 1) word.push_back(static_cast<char>(c));
        else cut = true;
        c = NextByte(in_, sb_);
      }
      if (!cut) return true;
      GlobalTasks::GlobalPrintFormated("WARNING: skipped an overlong name in %s\r\n", file);
    }
    return false;
  }

 private:
  std::istream& in_;
  std::streambuf* sb_;
};

bool ExtensionEquals(const char* name, const char* ext) {
  const char* dot = strrchr(name, '.');
  return dot != nullptr && strcasecmp(dot + 1, ext) == 0;
}

}  // namespace

// ---------------------------------------------------------------- start-up

void GlobalUtil::InitGlobalUtil() {
  char exe[kPathMax];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  std::string start = CurrentFolder();
  CopyPath(szStartPath, start);
  bool located = n > 0 && exe[0] == '/';
  if (located) {
    exe[n] = 0;
    GetFolderPath(exe);
    CopyPath(szWorkPath, exe);
  } else {
    // The program folder counts as "./", taken absolute now so that it keeps
    // naming the same folder whatever the working directory becomes.
    CopyPath(szWorkPath, start.back() == '/' ? start : start + "/");
  }

  // Programs started by name are found in the program folder first. Only a
  // folder found from the executable goes in front: a fallback folder is
  // wherever the user started, which must never shadow system programs.
  if (located) {
    const char* old = getenv("PATH");
    std::string path = szWorkPath;
    if (path.size() > 1) path.pop_back();
    // An empty entry would search the working directory.
    if (old && old[0]) path += std::string(":") + old;
    setenv("PATH", path.c_str(), 1);
  }

  CheckDisplayDevice();
  FindBinaryForSIFT();
  MatrixUtil::Initialize_CLAPACK();
  BitmapRGBI::ExternalImageLoadFunc = DevilLoadImage;
  setlocale(LC_NUMERIC, "C");
}

// ------------------------------------------------------- splitting, joining

void GlobalUtil::GetFolderPath(char* path) {
  char* sep = const_cast<char*>(FindSep(path));
  if (sep) sep[1] = 0;
  else path[0] = 0;
}

const char* GlobalUtil::GetFileName(const char* path) {
  const char* a = strrchr(path, '/');
  const char* b = strrchr(path, '\\');
  const char* sep = a > b ? a : b;
  return sep ? sep + 1 : path;
}

const char* GlobalUtil::GetFileEXT(const char* path) {
  if (path == nullptr) return nullptr;
  const char* dot = strrchr(GetFileName(path), '.');
  return dot ? dot + 1 : nullptr;
}

const char* GlobalUtil::GetFileEXT(const char* path, int n) {
  if (path == nullptr) return nullptr;
  size_t len = strlen(path);
  if (n >= 0 && len > static_cast<size_t>(n)) path += len - n;
  return GetFileEXT(path);
}

void GlobalUtil::GetFileTitle(const char* path, char* title) {
  const char* sep = FindSep(path);
  const char* name = sep ? sep + 1 : path;
  size_t len = strlen(name);
  const char* dot = strrchr(name, '.');
  if (dot) len = dot - name;
  if (len >= kPathMax) len = kPathMax - 1;
  memcpy(title, name, len);
  title[len] = 0;
}

const char* GlobalUtil::GetFileTitleEXT(const char* path, char* title, char* ext) {
  GetFileTitle(path, title);
  const char* sep = FindSep(path);
  const char* dot = strrchr(sep ? sep + 1 : path, '.');
  if (dot == nullptr) {
    ext[0] = 0;
    return nullptr;
  }
  snprintf(ext, kPathMax, "%s", dot + 1);
  return ext;
}

void GlobalUtil::GetFilePathTitleExt(const char* path, char* folder, char* title, char* ext) {
  const char* sep = FindSep(path);
  size_t flen = sep ? static_cast<size_t>(sep - path) + 1 : 0;
  if (flen >= kPathMax) flen = kPathMax - 1;
  memcpy(folder, path, flen);
  folder[flen] = 0;
  GetFileTitleEXT(path, title, ext);
}

void GlobalUtil::BreakFileTitleExt(char* path, char*& title, char*& ext) {
  char* sep = const_cast<char*>(FindSep(path));
  title = sep ? sep + 1 : path;
  char* dot = strrchr(title, '.');
  if (dot) {
    *dot = 0;
    ext = dot + 1;
  } else {
    ext = title + strlen(title);
  }
}

void GlobalUtil::MakeFileName(char* out, const char* folder, const char* title, const char* ext) {
  std::string name = std::string(folder) + title + "." + ext;
  if (!CopyPath(out, name)) out[0] = 0;
}

const char* GlobalUtil::ReplaceEXT(char* path, const char* ext) {
  char* dot = strrchr(path, '.');
  if (dot == nullptr) return nullptr;
  size_t keep = dot + 1 - path;
  if (keep + strlen(ext) >= kPathMax) return nullptr;
  strcpy(dot + 1, ext);
  return path;
}

const char* GlobalUtil::ReplaceEXT(const char* src, char* out, const char* ext) {
  if (out != src && !CopyPath(out, src)) return nullptr;
  return ReplaceEXT(out, ext);
}

void GlobalUtil::ConvertFilePath(char* path) {
  for (char* p = path; *p; ++p) {
    if (*p == '\\') *p = '/';
    else if (*p == '"') *p = ' ';
  }
}

void GlobalUtil::RemoveExtraWhiteSpace(char* text) {
  char* p = text;
  while (IsWhite(*p)) ++p;
  if (*p == 0) return;  // only white space: left as it was
  char* w = text;
  while (*p) {
    if (IsWhite(*p)) {
      char first = (*p == '\n' || *p == '\r') ? ' ' : *p;
      while (IsWhite(*p)) ++p;
      if (*p) *w++ = first;
    } else {
      *w++ = *p++;
    }
  }
  *w = 0;
}

void GlobalUtil::RemoveExtraWhiteSpace(std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return;
  size_t e = text.find_last_not_of(" \t\r\n");
  text = text.substr(b, e - b + 1);
}

int GlobalUtil::CommandLineToArgv(char* text, char** argv, int max) {
  int argc = 0;
  char* p = text;
  while (*p && argc < max) {
    while (IsWhite(*p)) *p++ = 0;
    if (*p == 0) break;
    if (*p == '"') {
      *p++ = 0;
      argv[argc++] = p;
      char* close = strchr(p, '"');
      if (close == nullptr) break;
      *close = 0;
      p = close + 1;
    } else {
      argv[argc++] = p;
      while (*p && !IsWhite(*p)) ++p;
      if (*p) *p++ = 0;
    }
  }
  return argc;
}

// ------------------------------------------------------------- file system

int GlobalUtil::GetFullFilePath(char* path) {
  const char* p = path;
  while (*p == ' ') ++p;
  std::string given = p, full;
  if (RealPath(given, full)) return CopyPath(path, full);
  // Not there yet (an output file): resolve its folder and keep the name.
  GetAbsoluteName(path);
  return 0;
}

void GlobalUtil::GetAbsoluteName(char* path) {
  const char* p = path;
  while (*p == ' ') ++p;
  std::string given = p, full;
  if (AbsoluteName(given, full)) CopyPath(path, full);
  else CopyPath(path, JoinPath(CurrentFolder(), given));
}

int GlobalUtil::GetFileExistence(const char* path, int min_size) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return 0;
  if (st.st_size < min_size) return 0;
  return st.st_size >= INT_MAX ? INT_MAX : static_cast<int>(st.st_size) + 1;
}

std::string GlobalUtil::WhyUnreadable(const char* path, bool empty_counts) {
  if (path == nullptr || path[0] == 0) return "no file is named";
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrorText(errno);
  struct stat st;
  std::string why;
  if (fstat(fd, &st) != 0) why = ErrorText(errno);
  else if (S_ISDIR(st.st_mode)) why = "it is a folder";
  else if (empty_counts && S_ISREG(st.st_mode) && st.st_size == 0) why = "it is empty";
  close(fd);
  return why;
}

std::string GlobalUtil::ErrorText(int error) {
  if (error == kNotRegularFile) return "it is there and is no regular file";
  if (error == kLinkNotFollowed) {
    return "the link " + (refused_link.empty() ? std::string("on the way") : refused_link) +
           " is another user's, in a sticky folder that anyone may write in: it is not followed";
  }
  char buffer[256];
  // The GNU form returns the text, which need not be in the buffer.
  return strerror_r(error, buffer, sizeof(buffer));
}

int GlobalUtil::CreateFolder(const char* path) {
  if (mkdir(path, 0777) == 0 || (errno == EEXIST && IsFolder(path))) return 1;
  const int error = errno;
  GlobalTasks::GlobalPrintFormated("ERROR: Unable to create folder: %s (%s)\r\n", path, strerror(error));
  return 0;
}

int GlobalUtil::LocateSystemFile(const char* path, char* out, int) {
  std::string joined = JoinPath(szWorkPath, path), full;
  if (!RealPath(joined, full)) {
    CopyPath(out, joined);
    return 0;
  }
  size_t len = strlen(path);
  if (len > 1 && IsSeparator(path[len - 1]) && full.back() != '/') full += "/";
  if (!CopyPath(out, full)) return 0;
  return GetFileExistence(out, 0);
}

int GlobalUtil::ChangePhotoPath(const char* path) {
  std::string full;
  if (!CopyPath(szPhotoPath, path)) {
    GlobalTasks::GlobalPrintFormated("ERROR: path too long\r\n");
    return 0;
  }
  // Absolute from here on, so that a later change of working directory
  // cannot make the input name another file.
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) {
    if (RealPath(path, full)) CopyPath(szPhotoPath, full.back() == '/' ? full : full + "/");
    return 1;
  }
  if (AbsoluteName(path, full)) CopyPath(szPhotoPath, full);
  const char* ext = GetFileEXT(path);
  if (ext && (strcasecmp(ext, "jpg") == 0 || strcasecmp(ext, "ppm") == 0 || strcasecmp(ext, "pgm") == 0)) {
    GetFolderPath(szPhotoPath);
    snprintf(szPhotoExt, sizeof(szPhotoExt), "%s", ext);
    return 1;
  }
  return 0;
}

std::string GlobalUtil::GetFileUrl(const char* path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char* p = path; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (isalnum(c) || strchr("/-._~", c)) {
      url += char(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

void GlobalUtil::GetRelativePath(const char* base, const char* target, char* out) {
  if (base[0] == 0 || base[0] != target[0]) {
    if (!CopyPath(out, target)) out[0] = 0;
    return;
  }
  size_t diff = 0;
  while (base[diff] && base[diff] == target[diff]) ++diff;
  // The common part ends at base's last separator before the difference;
  // a leading root separator alone shares no folder.
  size_t common = 0;
  for (size_t i = 1; i < diff; ++i) {
    if (IsSeparator(base[i])) common = i;
  }
  if (common == 0) {
    if (!CopyPath(out, target)) out[0] = 0;
    return;
  }
  // A run of equal separators is one folder step.
  std::string steps;
  int ups = 0, downs = 0;
  for (size_t i = common + 1; base[i]; ++i) {
    if (IsSeparator(base[i]) && base[i] != base[i - 1]) {
      steps += base[i] == '/' ? "../" : "..\\";
      ++ups;
    }
  }
  for (size_t i = common + 1; target[i]; ++i) {
    if (IsSeparator(target[i]) && target[i] != target[i - 1]) ++downs;
  }
  // Climbing and descending more than one level each: the full path reads better.
  if (ups > 1 && downs > 1) {
    if (!CopyPath(out, target)) out[0] = 0;
    return;
  }
  if (!CopyPath(out, steps + (target + common + 1))) {
    if (!CopyPath(out, target)) out[0] = 0;
  }
}

// ------------------------------------------------------------------- lists

void GlobalUtil::GetFileList(const char* folder, const char* ext, std::vector<std::string>& list) {
  std::string full;
  if (!RealPath(folder[0] ? folder : ".", full)) return;
  DIR* dir = opendir(full.c_str());
  if (dir == nullptr) return;
  if (full.back() != '/') full += "/";
  while (struct dirent* entry = readdir(dir)) {
    if (ExtensionEquals(entry->d_name, ext)) list.push_back(full + entry->d_name);
  }
  closedir(dir);
}

void GlobalUtil::GetPhotoList(char* path, std::vector<std::string>& list) {
  struct stat st;
  if (stat(path, &st) != 0) return;
  std::string start = CurrentFolder();
  std::string base = start;
  std::vector<std::string> folders;
  std::string ext;
  const char* fext = GetFileEXT(path);

  if (S_ISDIR(st.st_mode)) {
    folders.push_back(path);
  } else if (fext && strcmp(fext, "txt") == 0) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) return;
    std::string list_folder = path;
    size_t cut = list_folder.find_last_of("/\\");
    list_folder = cut == std::string::npos ? start : JoinPath(start, list_folder.substr(0, cut + 1));
    WordReader reader(in);
    std::string word;
    bool any = reader.Next(word, path);
    if (any && word.find('*') == std::string::npos) {
      do {
        // A photo that is not there stays on the list for the loader to
        // report with the others.
        std::string photo = JoinPath(list_folder, word), full;
        list.push_back(RealPath(photo, full) ? full : photo);
      } while (reader.Next(word, path));
      return;
    }
    base = list_folder;
    if (!any) folders.push_back("*");
    while (any) {
      folders.push_back(word);
      any = reader.Next(word, path);
    }
  } else {
    std::string folder = path;
    size_t cut = folder.find_last_of("/\\");
    folders.push_back(cut == std::string::npos ? std::string(".") : folder.substr(0, cut + 1));
    // A file without extension names no kind of photo to list.
    ext = fext ? fext : "";
    if (ext.empty()) folders.clear();
  }

  for (std::string folder : folders) {
    while (folder.size() > 1 && IsSeparator(folder.back())) folder.pop_back();
    std::string where = JoinPath(base, folder);
    if (!IsFolder(where)) continue;
    if (!ext.empty()) {
      GetFileList(where.c_str(), ext.c_str(), list);
      continue;
    }
    size_t before = list.size();
    GetFileList(where.c_str(), "jpg", list);
    if (list.size() == before) GetFileList(where.c_str(), "ppm", list);
    if (list.size() == before) GetFileList(where.c_str(), "pgm", list);
  }
  GlobalTasks::GlobalPrintFormated("# Total Images:\t%d\r\n", static_cast<int>(list.size()));
}

void GlobalUtil::LoadStringList(const char* path, std::vector<std::string>& list, const char* key) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) return;
  const size_t kLineMax = 1 << 20;
  std::string line;
  bool cut = false, any_cut = false;
  while (ReadBoundedLine(in, line, kLineMax, cut)) {
    any_cut = any_cut || cut;
    if (key == nullptr) {
      list.push_back(line);
      continue;
    }
    size_t at = line.find(key);
    if (at != std::string::npos) list.push_back(line.substr(at));
  }
  if (any_cut) GlobalTasks::GlobalPrintFormated("WARNING: overlong lines cut in %s\r\n", path);
}

int GlobalUtil::SaveStringList(const char* path, const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& s : list) {
    text += s;
    text += '\n';
  }
  return WriteWholeFile(path, text.data(), text.size());
}

void GlobalUtil::KeepReplacedMode(const char* target, const char* temp) {
  struct stat st;
  // The owner keeps reading what was written: a replaced file without read
  // permission would otherwise pass that on, and a cache such as a feature
  // file would be written again on every run and never read.
  if (stat(target, &st) == 0 && S_ISREG(st.st_mode)) chmod(temp, (st.st_mode & 07777) | S_IRUSR);
}

namespace {

// The file a write to `target` replaces: symbolic links are followed to
// their end, also to a target that is not there yet, which the write then
// makes, but only where the kernel would follow them (LinkMayBeFollowed),
// in the folders on the way too. 0, or the error (ELOOP for links without
// an end, kLinkNotFollowed).
int WrittenName(const char* target, std::string* written) {
  std::string name = target;
  // The kernel's own bound on links followed in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      std::string folder;
      if (WalkLinks(name.substr(0, slash), folder) == GlobalUtil::kLinkNotFollowed) return GlobalUtil::kLinkNotFollowed;
    }
    struct stat st;
    if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *written = name;
      return 0;
    }
    if (!LinkMayBeFollowed(name, st)) {
      refused_link = name;
      return GlobalUtil::kLinkNotFollowed;
    }
    char link[kPathMax];
    const ssize_t n = readlink(name.c_str(), link, sizeof(link) - 1);
    if (n < 0) return errno;
    if (n >= static_cast<ssize_t>(sizeof(link)) - 1) return ENAMETOOLONG;
    link[n] = 0;
    const size_t cut = name.rfind('/');
    name = link[0] == '/' || cut == std::string::npos ? std::string(link) : name.substr(0, cut + 1) + link;
  }
  return ELOOP;
}

// The folders the process has made temporaries in. Nodes are pushed at the
// head and never freed, so that a signal handler may walk the list at any
// moment.
struct TempFolder {
  const TempFolder* next;
  std::string path;
};
std::atomic<const TempFolder*> temp_folders{nullptr};

void RemoveOwnTemporariesAtExit() { GlobalUtil::RemoveOwnTemporaries(); }

void RememberTempFolder(const std::string& folder) {
  for (const TempFolder* f = temp_folders.load(); f; f = f->next) {
    if (f->path == folder) return;
  }
  static std::once_flag once;
  // A run that returns while another thread is still writing (a window
  // closed during a save) leaves no half-written file behind either.
  std::call_once(once, [] { std::atexit(RemoveOwnTemporariesAtExit); });
  TempFolder* node = new TempFolder{temp_folders.load(), folder};
  while (!temp_folders.compare_exchange_weak(node->next, node)) {
  }
}

// ".<pid>." into out (at least 24 bytes), without the formatting functions
// that a signal handler may not call.
void FormatPidMark(char* out) {
  char digits[16];
  int n = 0;
  for (unsigned long pid = static_cast<unsigned long>(getpid()); n == 0 || pid > 0; pid /= 10)
    digits[n++] = char('0' + pid % 10);
  int k = 0;
  out[k++] = '.';
  while (n > 0) out[k++] = digits[--n];
  out[k++] = '.';
  out[k] = 0;
}

// Whether a folder entry is a temporary of TempNameBeside with the mark
// ".<pid>." of this process: name.<pid>.<number>.tmp.
bool IsOwnTemporary(const char* name, const char* mark) {
  const size_t length = strlen(name), mark_length = strlen(mark);
  if (length < 4 || memcmp(name + length - 4, ".tmp", 4) != 0) return false;
  size_t digits = length - 4;
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  if (digits == length - 4 || digits < mark_length) return false;
  return memcmp(name + digits - mark_length, mark, mark_length) == 0;
}

// Only system calls: safe in a signal handler.
void RemoveOwnTemporariesIn(const char* folder, const char* mark) {
  const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  // Entries removed during a listing may hide others from it: list again
  // until a listing removes nothing.
  for (int pass = 0, removed = 1; removed && pass < 8; ++pass) {
    removed = 0;
    if (lseek(dir, 0, SEEK_SET) != 0) break;
    alignas(dirent64) char buffer[8192];
    ssize_t got;
    while ((got = getdents64(dir, buffer, sizeof(buffer))) > 0) {
      for (ssize_t at = 0; at < got;) {
        const dirent64* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        if (IsOwnTemporary(entry->d_name, mark) && unlinkat(dir, entry->d_name, 0) == 0) removed = 1;
      }
    }
  }
  close(dir);
}

}  // namespace

std::string GlobalUtil::TempNameBeside(const char* target) {
  static std::atomic<unsigned> counter{0};
  char suffix[64];
  snprintf(suffix, sizeof(suffix), ".%d.%u.tmp", static_cast<int>(getpid()), counter++);
  std::string path = target;
  // Beside the file the rename will replace, so that it stays in one
  // file system; a loop of links is refused by RenameOver.
  std::string written;
  if (WrittenName(target, &written) == 0) path = written;
  const size_t cut = path.rfind('/');
  const size_t name_start = cut == std::string::npos ? 0 : cut + 1;
  std::string name = path.substr(name_start);
  const size_t room = NAME_MAX - strlen(suffix);
  if (name.size() > room) name.resize(room);
  const std::string folder = path.substr(0, name_start);
  RememberTempFolder(folder.empty() || folder[0] != '/' ? JoinPath(CurrentFolder(), folder) : folder);
  return folder + name + suffix;
}

void GlobalUtil::RemoveOwnTemporaries() {
  char mark[24];
  FormatPidMark(mark);
  for (const TempFolder* f = temp_folders.load(); f; f = f->next) RemoveOwnTemporariesIn(f->path.c_str(), mark);
}

int GlobalUtil::RenameOver(const char* temp, const char* target) {
  // A rename would put the file in place of a link; the link's target is
  // what the user named.
  std::string written;
  if (const int e = WrittenName(target, &written)) return e;
  struct stat st;
  if (stat(written.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return kNotRegularFile;
  return rename(temp, written.c_str()) == 0 ? 0 : errno;
}

namespace {

// False, with the ERROR line, when no file may be written at `path`.
bool WritableNameOrReport(const char* path) {
  std::string written;
  if (const int e = WrittenName(path, &written)) {
    GlobalTasks::GlobalPrintFormated("ERROR: unable to write %s (%s)\r\n", path, GlobalUtil::ErrorText(e).c_str());
    return false;
  }
  return true;
}

}  // namespace

int GlobalUtil::CanWriteWholeFile(const char* path) {
  if (!WritableNameOrReport(path)) return 0;
  const std::string temp = TempNameBeside(path);
  struct stat st;
  // A folder cannot be renamed over, nor is a device or pipe replaced.
  const bool there = stat(path, &st) == 0;
  const bool folder = there && S_ISDIR(st.st_mode);
  const bool special = there && !folder && !S_ISREG(st.st_mode);
  const int fd = folder || special ? -1 : open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: unable to write %s (%s)\r\n", path,
                                     folder    ? "it is a folder"
                                     : special ? ErrorText(kNotRegularFile).c_str()
                                               : ErrorText(errno).c_str());
    return 0;
  }
  close(fd);
  unlink(temp.c_str());
  return 1;
}

int GlobalUtil::WriteWholeFile(const char* path, const char* data, size_t size) {
  if (!WritableNameOrReport(path)) return 0;
  const std::string temp = TempNameBeside(path);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  bool ok = fd >= 0;
  int error = ok ? 0 : errno;
  for (size_t done = 0; ok && done < size;) {
    ssize_t w = write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
    else error = w < 0 ? errno : ENOSPC;
  }
  auto fail = [&](int e) {
    ok = false;
    error = e;
  };
  if (fd >= 0) {
    if (ok && fsync(fd) != 0 && errno != EINVAL) fail(errno);
    if (close(fd) != 0 && ok) fail(errno);
  }
  if (ok) PauseWhenAsked(std::string("save ") + GetFileName(path));
  if (ok) KeepReplacedMode(path, temp.c_str());
  if (ok) {
    if (const int e = RenameOver(temp.c_str(), path)) fail(e);
  }
  if (!ok) {
    if (fd >= 0) unlink(temp.c_str());
    GlobalTasks::GlobalPrintFormated("ERROR: unable to write %s (%s)\r\n", path, ErrorText(error).c_str());
    return 0;
  }
  return 1;
}
