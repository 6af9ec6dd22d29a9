// The binary ".sift" layout and the text layouts of outside SIFT programs.
//
// Binary: "SIFT" | "V4.0" | npoint | locdim | desdim (int32 each), then
// npoint * locdim float32 locations, npoint * desdim descriptor bytes and the
// end mark 0xFF "EOF". Locations and descriptors are separate blocks so that
// either can be read alone and the descriptors skipped with one seek.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/FeaturePoints.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"
#include "foundation/UnwrittenFiles.h"

namespace {

// The five leading int32 fields of a binary feature file. They are read and written as raw ints,
// so the file holds them in the byte order of the machine that wrote it.
struct Header {
  int magic;
  int version;
  int npoint;
  int locdim;
  int desdim;
};

// Bit 0x100 is ignored in the check. The full value, with that bit, is what ends up in
// locations->version.
bool IsVersion(int version) { return (version & ~0x100) == FeatureData::kVersionV4; }

// With sift_only set, MSER files are refused. appendSIFTB and OpenSeekSIFT read that way.
bool IsMagic(int magic, bool sift_only) {
  return magic == FeatureData::kMagicSIFT || (!sift_only && magic == FeatureData::kMagicMSER);
}

// Owns one descriptor: reset closes the previous one, and release hands it to the caller, who must
// then close it.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Short reads are continued and EINTR retried. End of file before size bytes counts as failure,
// the same as a read error.
bool ReadFull(int fd, void* buffer, size_t size) {
  char* p = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t r = read(fd, p, size);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    size -= size_t(r);
  }
  return true;
}

// A write that returns 0 counts as a failure, so a device that accepts nothing cannot loop
// forever.
bool WriteFull(int fd, const void* buffer, size_t size) {
  const char* p = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t w = write(fd, p, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    size -= size_t(w);
  }
  return true;
}

// kWrongMagic means the file is no feature file of ours. kDamaged means it claims to be one but
// its counts or length do not hold.
enum HeaderState { kNoFile = -1, kWrongMagic = 0, kDamaged = 1, kHeaderOk = 2 };

// Opens a binary feature file and checks its header against the main
// readers' rules and against the file's length, so that no count taken
// from the file can ask for more than the file holds.
HeaderState OpenFeatureFile(const char* path, bool sift_only, ScopedFd& file, Header& h) {
  // O_CLOEXEC keeps the descriptor out of any program this process starts.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kNoFile;
  // From here on the caller's ScopedFd owns the descriptor, so each early return below still
  // closes it.
  file.reset(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kWrongMagic;
  int words[2];
  if (!ReadFull(fd, words, 8)) return kWrongMagic;
  h.magic = words[0];
  h.version = words[1];
  // A failed magic or version check says the file is not ours rather than damaged, so callers can
  // stay quiet about it.
  if (!IsMagic(h.magic, sift_only) || !IsVersion(h.version)) return kWrongMagic;
  int counts[3];
  if (!ReadFull(fd, counts, 12)) return kDamaged;
  h.npoint = counts[0];
  h.locdim = counts[1];
  h.desdim = counts[2];
  if (h.npoint <= 0 || h.locdim <= 0 || h.desdim != FeatureData::kDescriptorWidth) return kDamaged;
  // The need is summed in 64 bits: 1000 points with 5 location floats need kHeaderBytes + 20000
  // bytes + 1000 * desdim. The end mark and any bytes after it are not required.
  const uint64_t need = uint64_t(FeatureData::kHeaderBytes) + uint64_t(h.npoint) * uint64_t(h.locdim) * 4u +
                        uint64_t(h.npoint) * uint64_t(h.desdim);
  if (uint64_t(st.st_size) < need) return kDamaged;
  return kHeaderOk;
}

// The descriptor block follows the header and the npoint * locdim float32 locations.
off_t DescriptorOffset(const Header& h) {
  return off_t(FeatureData::kHeaderBytes) + off_t(h.npoint) * off_t(h.locdim) * 4;
}

void ReportDamaged(const char* path) {
  GlobalTasks::GlobalPrintFormated("ERROR: damaged feature file %s\r\n", path);
}

// A file made beside its target and renamed over it only when every byte
// was written, so a failed write never replaces a good file.
class FileBeside {
 public:
  // O_EXCL keeps an existing file at the temporary name from ever being opened and overwritten.
  explicit FileBeside(const char* path) : path_(path), temp_(GlobalUtil::TempNameBeside(path)) {
    fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ok_ = fd_ >= 0;
    if (!ok_) error_ = errno;
  }
  // Reached with the descriptor still open only when Commit was never called; the unfinished
  // temporary file is removed.
  ~FileBeside() {
    if (fd_ >= 0) {
      close(fd_);
      unlink(temp_.c_str());
    }
  }
  int fd() const { return fd_; }
  bool ok() const { return ok_; }
  void Write(const void* data, size_t size) {
    // errno is cleared first, so a failed write that sets no errno is reported as ENOSPC.
    errno = 0;
    if (ok_ && !WriteFull(fd_, data, size)) Fail(errno ? errno : ENOSPC);
  }
  void Fail(int error = 0) {
    // Only the first failure's error is kept.
    if (ok_) error_ = error;
    ok_ = false;
  }
  // 0 when the file replaced its target; -1 otherwise (the target is kept),
  // said once with the reason.
  int Commit() {
    if (fd_ >= 0) {
      int fd = fd_;
      fd_ = -1;
      // The close result is checked because a failure of data written earlier can first show at
      // close.
      if (close(fd) != 0) Fail(errno);
      if (ok_) GlobalUtil::KeepReplacedMode(path_.c_str(), temp_.c_str());
      if (ok_) {
        if (const int e = GlobalUtil::RenameOver(temp_.c_str(), path_.c_str())) Fail(e);
      }
      if (!ok_) unlink(temp_.c_str());
    }
    // Also reached when the temporary file could not be created: error_ then holds the open's
    // error.
    if (!ok_) {
      unwritten_files::CountCacheFile();
      if (error_ != 0)
        GlobalTasks::GlobalPrintFormated("ERROR: unable to write %s (%s)\r\n", path_.c_str(),
                                         GlobalUtil::ErrorText(error_).c_str());
      else
        GlobalTasks::GlobalPrintFormated("ERROR: unable to write %s\r\n", path_.c_str());
      return -1;
    }
    return 0;
  }

 private:
  std::string path_;
  std::string temp_;
  int fd_;
  bool ok_;
  int error_ = 0;
};

// Writes the first n rows of a matrix: an owning block in one write, a view
// staged through the thread's "sift" buffer a bounded chunk at a time.
template <class T>
void WriteRows(FileBeside& out, const Points<T>& m, int n) {
  // Owned matrices are written in one block. Views have rows that need not lie next to each other,
  // so each row is copied into the staging buffer.
  const size_t row_bytes = sizeof(T) * size_t(m.width);
  if (n <= 0 || row_bytes == 0) return;
  if (!m.is_view) {
    out.Write(m.data, row_bytes * size_t(n));
    return;
  }
  // About 1 MiB of rows per chunk, at least one row: 128-byte rows give 8192 rows per chunk.
  const int chunk = int(std::max<size_t>(1, (size_t(1) << 20) / row_bytes));
  char* buffer = static_cast<char*>(GetThreadLocalBuffer("sift", int(row_bytes * size_t(std::min(chunk, n)))));
  if (buffer == nullptr) {
    out.Fail();
    return;
  }
  for (int r = 0; r < n && out.ok(); r += chunk) {
    const int k = std::min(chunk, n - r);
    for (int i = 0; i < k; ++i) std::memcpy(buffer + size_t(i) * row_bytes, m.rows[r + i], row_bytes);
    out.Write(buffer, row_bytes * size_t(k));
  }
}

// Whole text file into memory, refused beyond a size no feature file has.
bool ReadTextFile(const char* path, std::string& text) {
  ScopedFd file(open(path, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return false;
  struct stat st;
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Text files above 1 GiB are refused before anything is allocated.
  const off_t kMaxText = off_t(1) << 30;
  if (st.st_size > kMaxText) return false;
  text.resize(size_t(st.st_size));
  // An empty file reads as empty text without indexing into the empty string.
  return st.st_size == 0 || ReadFull(file.get(), &text[0], text.size());
}

// Numbers of a text feature file, in the "C" locale of the program.
class TextTokens {
 public:
  // Only keeps pointers into text, which must outlive the tokens. c_str() ends in a null, so
  // strtod and strtol stop at end_.
  explicit TextTokens(const std::string& text) : p_(text.c_str()), end_(text.c_str() + text.size()) {}
  bool Number(double& value) {
    Skip();
    if (p_ >= end_) return false;
    char* stop = nullptr;
    value = strtod(p_, &stop);
    // Infinities and NaN count as unreadable numbers.
    if (stop == p_ || !std::isfinite(value)) return false;
    p_ = stop;
    return true;
  }
  bool Integer(long& value) {
    Skip();
    if (p_ >= end_) return false;
    char* stop = nullptr;
    errno = 0;
    value = strtol(p_, &stop, 10);
    // A value out of range for long counts as unreadable rather than as a clamped value.
    if (stop == p_ || errno == ERANGE) return false;
    p_ = stop;
    return true;
  }
  // Bytes not yet read, used to refuse counts the text cannot hold.
  size_t Remaining() const { return size_t(end_ - p_); }

 private:
  void Skip() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n' || *p_ == '\f' || *p_ == '\v')) ++p_;
  }
  const char* p_;
  const char* end_;
};

bool EndsWith(const char* text, size_t length, const char* tail) {
  const size_t n = strlen(tail);
  return length >= n && strcmp(text + length - n, tail) == 0;
}

}  // namespace

// ---- Writers

int FeatureData::saveSIFTB2(const char* path) {
  // Writes only the first locations->height rows of both matrices. The descriptors may hold more
  // rows, and those extra rows are left out.
  if (locations == nullptr || descriptors == nullptr) return -1;
  const int n = locations->height;
  if (n <= 0 || locations->width <= 0 || descriptors->height < n || descriptors->width <= 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: no features to write to %s\r\n", path);
    return -1;
  }
  FileBeside out(path);
  // When the temporary file cannot be made, Commit reports the error and returns -1, and the
  // features stay marked unsaved.
  if (!out.ok()) {
    unsaved = 1;
    return out.Commit();
  }
  const int header[5] = {kMagicSIFT, kVersionV4, n, locations->width, descriptors->width};
  out.Write(header, sizeof(header));
  WriteRows(out, *locations, n);
  WriteRows(out, *descriptors, n);
  const int end_mark = kEndMark;
  out.Write(&end_mark, 4);
  const int result = out.Commit();
  // unsaved mirrors whether the file on disk now holds these features.
  unsaved = result != 0;
  return result;
}

// Replaces the location block of an existing file and keeps its descriptor block byte for byte.
int FeatureData::Overwrite_SIFTLOC(const char* path) {
  if (locations == nullptr || locations->height <= 0) return -1;
  const int n = locations->height;
  const int width = locations->width;
  ScopedFd old(-1);
  Header h;
  const HeaderState state = OpenFeatureFile(path, false, old, h);
  if (state == kNoFile) return -1;
  // The descriptors behind the locations are kept, so the file must describe
  // the same features; anything else would leave a file that lies.
  if (state != kHeaderOk || h.npoint != n || h.locdim != width) {
    GlobalTasks::GlobalPrintFormated("ERROR: feature file %s does not match the features\r\n", path);
    return -1;
  }
  FileBeside out(path);
  if (!out.ok()) return out.Commit();
  // The descriptor block is the old file's, so is its width.
  const int header[5] = {kMagicSIFT, kVersionV4, n, width, h.desdim};
  out.Write(header, sizeof(header));
  WriteRows(out, *locations, n);
  // This return and the one at 641 leave the target untouched; FileBeside's destructor removes the
  // temporary file.
  if (lseek(old.get(), DescriptorOffset(h), SEEK_SET) < 0) return -1;
  std::vector<char> buffer(size_t(1) << 20);
  // Copies everything after the old location block up to the end of the old file, the end mark and
  // any trailing bytes included.
  for (;;) {
    ssize_t r = read(old.get(), buffer.data(), buffer.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    out.Write(buffer.data(), size_t(r));
  }
  return out.Commit();
}

// Keeps features with x in (x0, x1] and y in (y0, y1], lower bounds excluded, and saves them
// shifted by (-x0, -y0).
int FeatureData::SaveSIFTBClip(const char* path, int x0, int x1, int y0, int y1) {
  if (locations == nullptr || descriptors == nullptr || locations->width < 2) return -1;
  const int n = std::min(locations->height, descriptors->height);
  // The thread buffer is sized at 4 bytes per index, at least one index.
  int* index = static_cast<int*>(GetThreadLocalBuffer("index", 4 * std::max(n, 1)));
  if (index == nullptr) return -1;
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    const float* row = (*locations)[i];
    if (row[0] > x0 && row[0] <= x1 && row[1] > y0 && row[1] <= y1) index[kept++] = i;
  }
  FeatureData clip;
  clip.SetFeatureClip(*this, kept, index, 0);
  clip.offsetFeatures(-x0, -y0);
  return clip.saveSIFTB2(path);
}

int FeatureData::saveSIFTA(const char* path, int n) {
  if (locations == nullptr || descriptors == nullptr || count <= 0) return -1;
  // Never more rows than count or either matrix holds.
  const int rows = std::min(count, std::min(locations->height, descriptors->height));
  if (rows <= 0 || locations->width < 2) return -1;
  // n is clamped to 0 through the descriptor width.
  n = std::max(0, std::min(n, descriptors->width));
  // Locations narrower than 5 carry no scale or orientation, and the file gets zeros there.
  const bool sift = locations->width >= 5;
  std::string text;
  char line[256];
  snprintf(line, sizeof(line), "%d %d\n", rows, n);
  text += line;
  for (int i = 0; i < rows; ++i) {
    const float* loc = (*locations)[i];
    // The reference layout: row and column of the pixel (centres at whole
    // numbers) and the orientation with the opposite sign, so that reading
    // the file back gives the stored features unchanged.
    snprintf(line, sizeof(line), "%g %g %g %g\n", double(loc[1]) - 0.5, double(loc[0]) - 0.5,
             sift ? double(loc[3]) : 0.0, sift ? -double(loc[4]) : 0.0);
    text += line;
    const unsigned char* des = (*descriptors)[i];
    for (int j = 0; j < n; ++j) {
      snprintf(line, sizeof(line), "%d ", int(des[j]));
      text += line;
      // Twenty values to a line: with n = 128 that is six full lines and one line of 8.
      if ((j + 1) % 20 == 0 || j + 1 == n) text += '\n';
    }
  }
  FileBeside out(path);
  if (!out.ok()) return out.Commit();
  out.Write(text.data(), text.size());
  return out.Commit();
}

// Raw float pairs x, y for each feature, with no header.
int FeatureData::SaveLocationFile(const char* path) {
  if (locations == nullptr || locations->width < 2 || locations->height <= 0) return -1;
  FileBeside out(path);
  if (!out.ok()) return out.Commit();
  std::vector<float> xy(size_t(locations->height) * 2);
  for (int i = 0; i < locations->height; ++i) {
    xy[2 * size_t(i)] = (*locations)[i][0];
    xy[2 * size_t(i) + 1] = (*locations)[i][1];
  }
  out.Write(xy.data(), xy.size() * sizeof(float));
  return out.Commit();
}

// Raw descriptor rows with no header.
int FeatureData::SaveDescriptorFile(const char* path) {
  if (descriptors == nullptr || descriptors->height <= 0) return -1;
  FileBeside out(path);
  if (!out.ok()) return out.Commit();
  WriteRows(out, *descriptors, descriptors->height);
  return out.Commit();
}

// ---- Readers into the store

int FeatureData::ReadBinary(const char* path, ReadWhat what, MagicReport report) {
  ScopedFd file(-1);
  Header h;
  const HeaderState state = OpenFeatureFile(path, false, file, h);
  if (state == kNoFile) return -1;
  if (state == kWrongMagic) {
    if (report == kReportWrongMagic) {
      GlobalTasks::GlobalPrintFormated("ERROR: %s is not a binary feature file\r\n", path);
    }
    // A file that is not ours empties the location count but keeps what is held.
    if (what == kReadLocations) count = 0;
    return 0;
  }
  if (state == kDamaged) {
    ReportDamaged(path);
    ReleaseFeatureData();
    return 0;
  }
  if (locations == nullptr) locations = new LocationData();
  // Allocation failure shows as a height different from the one asked for, checked below.
  locations->resize(h.locdim, h.npoint);
  if (what == kReadAll) {
    if (descriptors == nullptr) descriptors = new Points<unsigned char>();
    descriptors->resize(h.desdim, h.npoint);
  } else {
    // Reading only locations drops any held descriptors, so the two never disagree in row count.
    delete descriptors;
    descriptors = nullptr;
  }
  if (locations->height != h.npoint || (descriptors && descriptors->height != h.npoint)) {
    GlobalTasks::GlobalPrintFormated("ERROR: %s allocation failed\r\n",
                                     what == kReadAll ? "ReadSIFTB" : "ReadSIFTB_LOC");
    ReleaseFeatureData();
    return 0;
  }
  bool ok = ReadFull(file.get(), locations->data, size_t(h.npoint) * size_t(h.locdim) * 4);
  if (ok && descriptors) ok = ReadFull(file.get(), descriptors->data, size_t(h.npoint) * size_t(h.desdim));
  if (!ok) {
    ReportDamaged(path);
    ReleaseFeatureData();
    return 0;
  }
  // count and the version change only after both blocks were read in full.
  count = h.npoint;
  locations->version = h.version;
  changed = 1;
  return 1;
}

int FeatureData::ReadSIFTB(const char* path) { return ReadBinary(path, kReadAll, kReportWrongMagic); }

int FeatureData::ReadSIFTB_LOC(const char* path) { return ReadBinary(path, kReadLocations, kReportWrongMagic); }

// Keeps at most the first 3 location columns of the first n rows; a negative n takes all rows. The
// old features are dropped only once the new rows were read.
int FeatureData::ReadSIFTB_LOCT(const char* path, int n) {
  ScopedFd file(-1);
  Header h;
  const HeaderState state = OpenFeatureFile(path, false, file, h);
  if (state != kHeaderOk) {
    if (state == kWrongMagic) GlobalTasks::GlobalPrintFormated("ERROR: %s is not a binary feature file\r\n", path);
    if (state == kDamaged) {
      ReportDamaged(path);
      ReleaseFeatureData();
    }
    count = 0;
    return 0;
  }
  const int m = n < 0 ? h.npoint : std::min(n, h.npoint);
  const int keep = std::min(h.locdim, 3);
  LocationData* out = new LocationData(keep, m);
  if (m > 0 && out->height != m) {
    delete out;
    GlobalTasks::GlobalPrintFormated("ERROR: ReadSIFTB_LOCT allocation failed\r\n");
    ReleaseFeatureData();
    return 0;
  }
  // Rows go through the thread's "loc" buffer a bounded chunk at a time.
  const size_t row_bytes = size_t(h.locdim) * 4;
  // About 4 MiB per chunk: 5-float rows of 20 bytes give 209715 rows.
  const int chunk = int(std::max<size_t>(1, (size_t(4) << 20) / row_bytes));
  bool ok = true;
  for (int r = 0; ok && r < m; r += chunk) {
    const int k = std::min(chunk, m - r);
    float* buffer = static_cast<float*>(GetThreadLocalBuffer("loc", int(row_bytes * size_t(k))));
    ok = buffer != nullptr && ReadFull(file.get(), buffer, row_bytes * size_t(k));
    for (int i = 0; ok && i < k; ++i) std::memcpy((*out)[r + i], buffer + size_t(i) * h.locdim, sizeof(float) * keep);
  }
  if (!ok) {
    delete out;
    ReportDamaged(path);
    ReleaseFeatureData();
    return 0;
  }
  ReleaseFeatureData();
  locations = out;
  locations->version = h.version;
  // Every loop over count must stay within the rows that were kept.
  count = m;
  changed = 1;
  return 1;
}

// Replaces only the descriptors, with the first n rows or all rows when n is 0, negative or too
// large. Locations and count are left as they were. On any failure the held descriptors stay.
int FeatureData::ReadSIFTB_DES(const char* path, int n) {
  ScopedFd file(-1);
  Header h;
  const HeaderState state = OpenFeatureFile(path, false, file, h);
  if (state != kHeaderOk) {
    if (state == kWrongMagic) GlobalTasks::GlobalPrintFormated("ERROR: %s is not a binary feature file\r\n", path);
    if (state == kDamaged) ReportDamaged(path);
    return 0;
  }
  const int m = (n <= 0 || n > h.npoint) ? h.npoint : n;
  Points<unsigned char>* out = new Points<unsigned char>(h.desdim, m);
  bool ok = out->height == m && lseek(file.get(), DescriptorOffset(h), SEEK_SET) >= 0 &&
            ReadFull(file.get(), out->data, size_t(m) * size_t(h.desdim));
  if (!ok) {
    delete out;
    ReportDamaged(path);
    return 0;
  }
  delete descriptors;
  descriptors = out;
  return 1;
}

int FeatureData::ReadSIFTA(const char* path) {
  std::string text;
  if (!ReadTextFile(path, text)) return 0;
  TextTokens tokens(text);
  std::vector<float> loc;
  std::vector<unsigned char> des;
  int n = 0;
  int desdim = kDescriptorWidth;
  // The header-less layout: x, y, scale and orientation, then kDescriptorWidth whole numbers.
  // Column 2 of the location row is stored as zero.
  if (GlobalConfig::param_use_vlfeat_or_vesk) {
    // No header: features until the next four numbers cannot be read.
    double v[4];
    for (;;) {
      // Reading ends quietly at the first row whose four numbers cannot be read. A row cut off
      // inside its descriptor counts as damage.
      if (!tokens.Number(v[0]) || !tokens.Number(v[1]) || !tokens.Number(v[2]) || !tokens.Number(v[3])) break;
      const float row[5] = {float(v[0]), float(v[1]), 0.0f, float(v[2]), float(v[3])};
      loc.insert(loc.end(), row, row + 5);
      for (int j = 0; j < kDescriptorWidth; ++j) {
        long value;
        if (!tokens.Integer(value)) {
          GlobalTasks::GlobalPrintFormated("ERROR: damaged feature file %s\r\n", path);
          ReleaseFeatureData();
          return 0;
        }
        // Only the low byte of each value is kept.
        des.push_back((unsigned char)(value & 0xFF));
      }
      ++n;
    }
  } else {
    long npoint = 0, dim = 0;
    if (!tokens.Integer(npoint) || !tokens.Integer(dim) || npoint <= 0 || dim <= 0) {
      ReleaseFeatureData();
      return 0;
    }
    // Every value takes at least two characters, so a count the file cannot
    // hold is refused before anything is allocated.
    if (dim > 65536 || uint64_t(npoint) * uint64_t(dim + 4) > tokens.Remaining() / 2 + 1) {
      GlobalTasks::GlobalPrintFormated("ERROR: damaged feature file %s\r\n", path);
      ReleaseFeatureData();
      return 0;
    }
    n = int(npoint);
    desdim = int(dim);
    loc.reserve(size_t(n) * 5);
    des.reserve(size_t(n) * size_t(desdim));
    for (int i = 0; i < n; ++i) {
      double v[4] = {0, 0, 0, 0};
      bool ok = tokens.Number(v[0]) && tokens.Number(v[1]) && tokens.Number(v[2]) && tokens.Number(v[3]);
      // Row and column count whole pixels there; ours have centres at halves.
      const float row[5] = {float(v[1] + 0.5), float(v[0] + 0.5), 0.0f, float(v[2]), float(-v[3])};
      loc.insert(loc.end(), row, row + 5);
      for (int j = 0; ok && j < desdim; ++j) {
        long value = 0;
        ok = tokens.Integer(value);
        des.push_back((unsigned char)(value & 0xFF));
      }
      if (!ok) {
        GlobalTasks::GlobalPrintFormated("ERROR: damaged feature file %s\r\n", path);
        ReleaseFeatureData();
        return 0;
      }
    }
  }
  // A file without features leaves the store empty and marked changed, and returns 0.
  if (n <= 0) {
    ReleaseFeatureData();
    changed = 1;
    return 0;
  }
  ReleaseFeatureData();
  locations = new LocationData(5, n);
  descriptors = new Points<unsigned char>(desdim, n);
  if (locations->height != n || descriptors->height != n) {
    GlobalTasks::GlobalPrintFormated("ERROR: ReadSIFTA allocation failed\r\n");
    ReleaseFeatureData();
    return 0;
  }
  std::memcpy(locations->data, loc.data(), loc.size() * sizeof(float));
  std::memcpy(descriptors->data, des.data(), des.size());
  // Text files carry no version, so 0 is stored.
  locations->version = 0;
  count = n;
  changed = 1;
  return 1;
}

int FeatureData::ConvertA2B(const char* path) {
  if (count <= 0 || locations == nullptr || descriptors == nullptr || locations->width != 5 ||
      locations->height != count || descriptors->height != count || descriptors->width != kDescriptorWidth) {
    GlobalTasks::GlobalPrintFormated("ERROR: no SIFT features to convert for %s\r\n", path);
    return -1;
  }
  auto length = [](const unsigned char* d) {
    double sum = 0;
    for (int j = 0; j < kDescriptorWidth; ++j) sum += double(d[j]) * d[j];
    return std::sqrt(sum);
  };
  // Descriptors of some outside programs are scaled to a shorter length and
  // list their features as (y, x); the first descriptor tells which.
  if (length((*descriptors)[0]) < 400) {
    for (int i = 0; i < count; ++i) {
      unsigned char* d = (*descriptors)[i];
      const double len = length(d);
      if (len > 0) {
        for (int j = 0; j < kDescriptorWidth; ++j) {
          // Saturated: a value that does not fit a byte must not wrap to a small one.
          const double v = std::floor(d[j] * 512.0 / len + 0.5);
          d[j] = (unsigned char)(v > 255 ? 255 : v);
        }
      }
      float* loc = (*locations)[i];
      std::swap(loc[0], loc[1]);
    }
  }
  const size_t len = strlen(path);
  // "a.sift.sift" is written to "a.sift" and the text file is then removed. The result is
  // unlink's, 0 or -1.
  if (len >= 11 && EndsWith(path, len, ".sift.sift")) {
    std::string target(path, len - 5);
    const int written = saveSIFTB2(target.c_str());
    // The text file is the only copy until the binary one is in place.
    if (written != 0) return written;
    return unlink(path);
  }
  if (len >= 6 && EndsWith(path, len, ".sift")) return saveSIFTB2(path);
  // Any other name writes nothing and returns the path's length.
  return int(len);
}

// Reads a SIFT file's features into the rows from row on. It returns the row after them, or row
// unchanged when the file is refused or fails to read.
int FeatureData::appendSIFTB(const char* path, int row) {
  ScopedFd file(-1);
  Header h;
  if (OpenFeatureFile(path, true, file, h) != kHeaderOk) return row;
  if (locations == nullptr || descriptors == nullptr || row < 0 || h.locdim != locations->width ||
      h.desdim != descriptors->width || h.npoint > locations->height - row || h.npoint > descriptors->height - row) {
    return row;
  }
  bool ok = true;
  for (int i = 0; ok && i < h.npoint; ++i) ok = ReadFull(file.get(), (*locations)[row + i], size_t(h.locdim) * 4);
  for (int i = 0; ok && i < h.npoint; ++i) ok = ReadFull(file.get(), (*descriptors)[row + i], size_t(h.desdim));
  // Rows read before the failure stay overwritten, but the row returned does not count them.
  if (!ok) {
    ReportDamaged(path);
    return row;
  }
  changed = 1;
  return row + h.npoint;
}

// ---- Static readers into caller buffers

int FeatureData::ReadSIFTB_LOC(const char* path, float* out, int max) {
  return ReadSIFTB(path, out, nullptr, max);
}

int FeatureData::ReadSIFTB_DES(const char* path, unsigned char* out, int max) {
  return ReadSIFTB(path, nullptr, out, max);
}

// Returns the number of rows read, at most max. The locations follow the header, where
// OpenFeatureFile left the file position. OpenFeatureFile already fixed desdim to
// kDescriptorWidth, so only the location width needs a check.
int FeatureData::ReadSIFTB(const char* path, float* out_locations, unsigned char* out_descriptors, int max) {
  ScopedFd file(-1);
  Header h;
  const HeaderState state = OpenFeatureFile(path, false, file, h);
  if (state != kHeaderOk) {
    if (state == kDamaged) ReportDamaged(path);
    return 0;
  }
  const int m = std::max(0, std::min(h.npoint, max));
  if (m == 0) return 0;
  // The caller sized its buffer without seeing the file: rows wider than any
  // layout of ours would run past it.
  if (out_locations && h.locdim > kMaxLocationWidth) {
    ReportDamaged(path);
    return 0;
  }
  bool ok = true;
  if (out_locations) ok = ReadFull(file.get(), out_locations, size_t(m) * size_t(h.locdim) * 4);
  if (ok && out_descriptors) {
    ok = lseek(file.get(), DescriptorOffset(h), SEEK_SET) >= 0 &&
         ReadFull(file.get(), out_descriptors, size_t(m) * size_t(h.desdim));
  }
  return ok ? m : 0;
}

// Returns a descriptor placed at the start of the descriptor block, which the caller owns and must
// close; 0 on failure.
int FeatureData::OpenSeekSIFT(const char* path, int& npoint, int& desdim) {
  ScopedFd file(-1);
  Header h;
  if (OpenFeatureFile(path, true, file, h) != kHeaderOk) return 0;
  if (lseek(file.get(), DescriptorOffset(h), SEEK_SET) < 0) return 0;
  npoint = h.npoint;
  desdim = h.desdim;
  return file.release();
}

namespace {

// Unit-length doubles of one descriptor; an all-zero descriptor stays zero.
void ToUnitDoubles(const unsigned char* d, int width, double* out) {
  double sum = 0;
  for (int j = 0; j < width; ++j) sum += double(d[j]) * d[j];
  const double scale = sum > 0 ? 1.0 / std::sqrt(sum) : 0.0;
  for (int j = 0; j < width; ++j) out[j] = d[j] * scale;
}

}  // namespace

// Streams one descriptor at a time to fd as unit-length doubles. It returns the count written, or
// 0 on any failure, and rows written before the failure stay in fd.
int FeatureData::ExportSIFT(const char* path, int fd) {
  int npoint = 0, desdim = 0;
  const int fd_in = OpenSeekSIFT(path, npoint, desdim);
  if (fd_in <= 0) return 0;
  ScopedFd file(fd_in);
  std::vector<unsigned char> bytes(static_cast<size_t>(desdim));
  std::vector<double> unit(static_cast<size_t>(desdim));
  for (int i = 0; i < npoint; ++i) {
    if (!ReadFull(file.get(), bytes.data(), bytes.size())) return 0;
    ToUnitDoubles(bytes.data(), desdim, unit.data());
    if (!WriteFull(fd, unit.data(), unit.size() * sizeof(double))) return 0;
  }
  return npoint;
}

// Reads the whole descriptor block at once and fills out with one unit-length row per feature.
int FeatureData::ExportSIFT(const char* path, Points<double>& out) {
  int npoint = 0, desdim = 0;
  const int fd_in = OpenSeekSIFT(path, npoint, desdim);
  if (fd_in <= 0) return 0;
  ScopedFd file(fd_in);
  std::vector<unsigned char> bytes(size_t(npoint) * size_t(desdim));
  if (!ReadFull(file.get(), bytes.data(), bytes.size())) return 0;
  out.resize(desdim, npoint);
  if (out.height != npoint) return 0;
  for (int i = 0; i < npoint; ++i) ToUnitDoubles(&bytes[size_t(i) * desdim], desdim, out[i]);
  return 1;
}

int FeatureData::ReadRandomFeature(const char* path, unsigned char* buffer, int desdim) {
  ScopedFd file(-1);
  Header h;
  if (OpenFeatureFile(path, false, file, h) != kHeaderOk || h.desdim != desdim) return -1;
  // OpenFeatureFile guarantees npoint > 0, so the modulo has a positive divisor. The index comes
  // from the shared rand() sequence.
  const int index = rand() % h.npoint;
  const off_t at = DescriptorOffset(h) + off_t(index) * desdim;
  if (lseek(file.get(), at, SEEK_SET) < 0 || !ReadFull(file.get(), buffer, size_t(desdim))) return -1;
  return index;
}
