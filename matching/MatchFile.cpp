#include "matching/MatchFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/GlobalTasks.h"
#include "foundation/ProcessServices.h"
#include "foundation/UnwrittenFiles.h"

int (*MatchFile::matchfile_printf)(const char*, ...) = GlobalTasks::GlobalPrintFormated;
int MatchFile::file_title_mode = 0;
int MatchFile::multi_thread_mode = 0;
int MatchFile::delay_header_update = 0;
int MatchFile::record_reservation = 20;
int MatchFile::num_match_verification = 1;

namespace {

// A folder whose match files cannot be read or written fails every pair of
// every photo, again at each load: said once per folder, with the first file
// and the reason.
void ReportMatchFileFault(int (*print)(const char*, ...), const char* verb, const char* file, int error) {
  static std::mutex mutex;
  static std::set<std::string> said;
  const char* slash = std::strrchr(file, '/');
  const std::string key = verb + std::string(" ") + (slash ? std::string(file, size_t(slash - file)) : ".");
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!said.insert(key).second) return;
  }
  char text[256];
  print("ERROR: unable to %s the match file %s (%s): no further match file of its folder is reported\r\n", verb,
        file, error == EISDIR ? "it is a folder" : strerror_r(error, text, sizeof(text)));
}

void ReportUnwritable(int (*print)(const char*, ...), const char* file, int error) {
  unwritten_files::CountCacheFile();
  ReportMatchFileFault(print, "write", file, error);
}

const int kEntryFixed = 20;        // entry bytes before the name
const int kHeaderSize = 20;
const int kLargestEntry = 4120;    // 24 + the longest name field
const long long kCopyChunk = 1 << 20;

// Room a record reserves for its putative matches, so that the verified
// result of the same matches (NF <= NM) always fits in place.
int PutativeAllotment(int nm) { return nm < 8 ? 376 : 24 * nm + 184; }
int InlierAllotment(int nm, int nf) { return nm + nf < 8 ? 312 : 16 * (nm + nf) + 184; }

// A damaged file is read as empty each time it is opened, which may be
// many times in one load: it is reported once while it stays as it is.
bool FirstReportOf(const struct stat& st) {
  struct Seen {
    dev_t dev;
    ino_t ino;
    off_t size;
    time_t mtime;
    long mtime_ns;
  };
  static std::mutex lock;
  static std::vector<Seen> seen;
  const Seen now = {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  std::lock_guard<std::mutex> hold(lock);
  for (const Seen& s : seen) {
    if (s.dev == now.dev && s.ino == now.ino && s.size == now.size && s.mtime == now.mtime &&
        s.mtime_ns == now.mtime_ns)
      return false;
  }
  seen.push_back(now);
  return true;
}

const char* AfterLastSlash(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The 184-byte block as stored: magic, then the geometry fields in order,
// then reserved zeros.
struct GeometryBlock {
  int magic = MatchFile::kBlockMagic;
  TwoViewGeometry g;
  char reserved[28] = {};
};
static_assert(sizeof(TwoViewGeometry) == 152, "geometry fields are stored as one block");
static_assert(sizeof(GeometryBlock) == MatchFile::kBlockSize, "geometry block size");

void Transpose(const float in[3][3], float out[3][3]) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[c][r] = in[r][c];
}

// The same pair seen from photo 2: cameras [R^T | -R^T T] and [I | 0], F and
// H transposed (H is kept as stored, not inverted), focal lengths exchanged.
void ReverseGeometry(const TwoViewGeometry& in, TwoViewGeometry& out) {
  out = in;
  out.F1 = in.F2;
  out.F2 = in.F1;
  Transpose(in.F, out.F);
  Transpose(in.R, out.R);
  Transpose(in.H, out.H);
  for (int r = 0; r < 3; ++r) {
    out.T[r] = -(in.R[0][r] * in.T[0] + in.R[1][r] * in.T[1] + in.R[2][r] * in.T[2]);
  }
}

}  // namespace

MatchFile::MatchFile() {
  header_ = Header{kMagic, 0, 0, 0, 0};
  image_path_[0] = 0;
  image_title_ = image_path_;
}

MatchFile::MatchFile(const char* path, int mode) : MatchFile() { OpenMatchFile(path, 0, mode); }

MatchFile::~MatchFile() {
  CloseMatchFile();
  table_.clear();
  records_.clear();
}

void MatchFile::SetPrintFunction(int (*print)(const char*, ...)) { matchfile_printf = print; }

void MatchFile::Damaged(const char* what) {
  matchfile_printf("ERROR: damaged match file [%s]: %s\r\n", image_path_, what);
}

int MatchFile::ReadAt(long long offset, void* data, size_t bytes) const {
  size_t done = 0;
  while (done < bytes) {
    ssize_t n = pread(fd_, static_cast<char*>(data) + done, bytes - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done == bytes;
}

int MatchFile::WriteAt(long long offset, const void* data, size_t bytes) {
  int error = 0;
  if (in_record_write_ && offset < length_before_ && bytes > 0) {
    const long long end = std::min(offset + (long long)bytes, length_before_);
    std::vector<char> old(size_t(end - offset));
    // Bytes that cannot be read now could not be put back after a failure.
    if (ReadAt(offset, old.data(), old.size()))
      overwritten_.emplace_back(offset, std::move(old));
    else
      error = errno ? errno : EIO;
  }
  for (size_t done = 0; error == 0 && done < bytes;) {
    ssize_t n = pwrite(fd_, static_cast<const char*>(data) + done, bytes - done,
                       off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : ENOSPC;
    else done += size_t(n);
  }
  if (error == 0) return 1;
  write_failed_ = 1;
  char file[4096];
  GetMatchFilePath(file);
  ReportUnwritable(matchfile_printf, file, error);
  return 0;
}

void MatchFile::BeginRecordWrite() {
  struct stat st;
  overwritten_.clear();
  write_failed_ = 0;
  in_record_write_ = fstat(fd_, &st) == 0;
  length_before_ = in_record_write_ ? (long long)st.st_size : 0;
}

void MatchFile::EndRecordWrite() {
  const int undo = in_record_write_ && write_failed_;
  in_record_write_ = 0;
  if (undo) {
    // What the write added goes, then what it overwrote comes back, the
    // last overwrite first. Put back a page at a time, quietly: a page the
    // failed write could not fill was never changed, and holds its old
    // bytes whether or not they can be written again.
    struct stat st;
    if (fstat(fd_, &st) == 0 && (long long)st.st_size > length_before_) {
      while (ftruncate(fd_, off_t(length_before_)) != 0 && errno == EINTR) {
      }
    }
    const long long kPage = 4096;
    for (auto it = overwritten_.rbegin(); it != overwritten_.rend(); ++it) {
      const long long start = it->first, end = it->first + (long long)it->second.size();
      for (long long at = start; at < end;) {
        const long long next = std::min(end, (at / kPage + 1) * kPage);
        ssize_t n;
        do {
          n = pwrite(fd_, it->second.data() + (at - start), size_t(next - at), off_t(at));
        } while (n < 0 && errno == EINTR);
        at = next;
      }
    }
    ReloadTable();
  }
  overwritten_.clear();
  write_failed_ = 0;
}

void MatchFile::ReloadTable() {
  const int feature_count = header_.feature_count;
  header_ = Header{kMagic, 0, 0, 0, 0};
  table_.clear();
  records_.clear();
  first_dirty_byte_ = 0;
  header_dirty_ = 0;
  Header h;
  if (pread(fd_, &h, sizeof(h), 0) == ssize_t(sizeof(h)) && h.magic == kMagic && h.table_used <= 0 &&
      h.record_count == 0) {
    // A header written before any record, holding the feature count.
    header_.feature_count = h.feature_count;
    return;
  }
  LoadTable(image_path_);
  if (header_.feature_count < 1) header_.feature_count = feature_count;
}

// ---------------------------------------------------------------- naming

std::string MatchFile::RelativePath(const char* base, const char* path) {
  if (path[0] == 0 || path[0] != base[0]) return path;
  size_t i = 0;
  while (base[i] && base[i] == path[i]) ++i;
  // The end of the last folder both paths share; a leading '/' alone shares
  // nothing.
  size_t j = 0;
  for (size_t p = 1; p < i; ++p) {
    if (base[p] == '/') j = p;
  }
  if (j == 0) return path;
  // A run of slashes is one folder step.
  auto steps = [j](const char* s) {
    int count = 0;
    for (size_t p = j + 1; s[p]; ++p) {
      if (s[p] == '/' && s[p + 1] != '/') ++count;
    }
    return count;
  };
  const int k = steps(base), l = steps(path);
  if (l > 1 && k > 1) return path;
  std::string out;
  for (int n = 0; n < k; ++n) out += "../";
  out += path + j + 1;
  return out;
}

void MatchFile::GetRelativePath(const char* base, const char* path, char* out) {
  std::string relative = RelativePath(base, path);
  if (relative.size() >= 4096) relative = path;
  std::snprintf(out, 4096, "%s", relative.c_str());
}

std::string MatchFile::EntryNameOf(const char* other_path) const {
  if (file_title_mode) return AfterLastSlash(other_path);
  return RelativePath(image_path_, other_path);
}

MatchFile::RecordLoc MatchFile::Entry(int index) const {
  RecordLoc loc;
  std::memcpy(&loc, &table_[EntryPos(index)], sizeof(loc));
  return loc;
}

const char* MatchFile::EntryName(int index) const { return &table_[EntryPos(index) + kEntryFixed]; }

void MatchFile::StoreEntry(int index, const RecordLoc& loc) {
  std::memcpy(&table_[EntryPos(index)], &loc, sizeof(loc));
}

void MatchFile::PlaceEntry(size_t pos, const RecordLoc& loc, const std::string& name) {
  const size_t end = pos + kEntryFixed + size_t(loc.name_length) + 4;
  if (table_.size() < end) table_.resize(end, 0);
  std::memcpy(&table_[pos], &loc, sizeof(loc));
  std::memset(&table_[pos + kEntryFixed], 0, size_t(loc.name_length) + 4);
  std::memcpy(&table_[pos + kEntryFixed], name.data(), name.size());
}

int MatchFile::GetImageIndex(const char* name) {
  const char* wanted = file_title_mode ? AfterLastSlash(name) : name;
  const size_t length = std::strlen(wanted);
  for (size_t r = 0; r < records_.size(); ++r) {
    // GetRecordList made sure the name field ends with a NUL.
    const char* stored = EntryName(int(r));
    if (file_title_mode) stored = AfterLastSlash(stored);
    if (std::strlen(stored) == length && std::memcmp(stored, wanted, length) == 0) return int(r);
  }
  return -1;
}

int MatchFile::FindRecord(const char* other_path) const {
  if (fd_ < 0 || other_path == nullptr || other_path[0] == 0) return -1;
  return const_cast<MatchFile*>(this)->GetImageIndex(EntryNameOf(other_path).c_str());
}

void MatchFile::GetMatchFilePath(char* out) {
  const char* ext = mode_ == 0 ? ".mat" : mode_ == 1 ? ".gmat" : ".xmat";
  // Open keeps image paths short enough for the extension.
  const std::string file = std::string(image_path_) + ext;
  const size_t bytes = std::min(file.size(), size_t(4095));
  std::memcpy(out, file.data(), bytes);
  out[bytes] = 0;
  image_title_ = AfterLastSlash(image_path_);
}

void MatchFile::GetMatchFolderPath(char* out) {
  std::snprintf(out, 4096, "%s", image_path_);
  char* slash = std::strrchr(out, '/');
  if (slash) slash[1] = 0;
}

int MatchFile::IsMatchFileOfImage(const char* path, const char* title) {
  if (file_title_mode && title) return std::strcmp(image_title_, title) == 0;
  return path && std::strcmp(image_path_, path) == 0;
}

void MatchFile::GetMatchedImageList(std::vector<std::string>& out) {
  char folder[4096];
  GetMatchFolderPath(folder);
  out.clear();
  for (size_t r = 0; r < records_.size(); ++r) out.push_back(std::string(folder) + EntryName(int(r)));
}

// ------------------------------------------------------------ open, close

void MatchFile::ReleaseNameLock() {
  if (name_lock_) {
    pthread_mutex_unlock(name_lock_);
    name_lock_ = nullptr;
  }
}

void MatchFile::ResetMatchFile() {
  header_.magic = kMagic;
  header_.record_count = 0;
  header_.table_used = 0;
  header_.table_capacity = 0;
  records_.clear();
  table_.clear();
  first_dirty_byte_ = 0;
  header_dirty_ = 1;
}

int MatchFile::OpenMatchFile(const char* path, int write, int mode) {
  CloseMatchFile();
  mode_ = mode;
  if (path == nullptr || std::strlen(path) + 6 >= sizeof(image_path_)) {
    image_path_[0] = 0;
    image_title_ = image_path_;
    return 0;
  }
  std::snprintf(image_path_, sizeof(image_path_), "%s", path);
  char file[4096];
  GetMatchFilePath(file);

  if (multi_thread_mode) name_lock_ = NamedMutexRegistry::MatchFiles().Lock(AfterLastSlash(file));

  // Caches beside shared photos are for every user who can read the photos.
  fd_ = write ? OpenLocked(file) : open(file, O_RDONLY | O_CLOEXEC);
  // A folder opens for reading, and then reads as an error.
  struct stat st;
  if (fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd_);
    fd_ = -1;
    errno = EISDIR;
  }
  if (fd_ < 0) {
    // A photo without matches yet has no file: nothing to say.
    if (write) ReportUnwritable(matchfile_printf, file, errno);
    else if (errno != ENOENT) ReportMatchFileFault(matchfile_printf, "read", file, errno);
    ReleaseNameLock();
    image_path_[0] = 0;
    image_title_ = image_path_;
    return 0;
  }
  writable_ = write ? 1 : 0;
  // A new file starts from a clean header, not the last file's.
  header_ = Header{kMagic, 0, 0, 0, 0};
  LoadTable(path);
  return 1;
}

void MatchFile::LoadTable(const char* path) {
  Header h;
  ssize_t got = pread(fd_, &h, sizeof(h), 0);
  if (got == 0) return;  // empty or new file
  // A first record's data lands before the header is written: a file whose
  // header is still all zeros holds no record yet.
  const Header unwritten = {0, 0, 0, 0, 0};
  if (got == ssize_t(sizeof(h)) && std::memcmp(&h, &unwritten, sizeof(h)) == 0) return;
  struct stat st;
  const long long file_size = fstat(fd_, &st) == 0 ? (long long)st.st_size : 0;
  if (got == ssize_t(sizeof(h)) && h.table_used > 0 && h.table_capacity >= h.table_used &&
      h.magic == kMagic) {
    header_ = h;
    // Only the table bytes the file holds are read, so a damaged capacity
    // never sizes an allocation; a table cut short ends the record list
    // where its entries stop (GetRecordList).
    const long long present =
        std::max(0LL, std::min<long long>(h.table_used, file_size - kHeaderSize));
    table_.assign(size_t(present), 0);
    if (present > 0) ReadAt(kHeaderSize, table_.data(), size_t(present));
    GetRecordList();
    header_dirty_ = 0;
    first_dirty_byte_ = header_.table_used;
    return;
  }
  if (!(fstat(fd_, &st) == 0 && !FirstReportOf(st))) matchfile_printf("ERROR: Unsupported MatchFile [%s]\r\n", path);
  if (got == ssize_t(sizeof(h))) header_.feature_count = h.feature_count;
  ResetMatchFile();
  if (writable_) UpdateHeaderAndRecordLoc();
}

int MatchFile::OpenLocked(const char* file) {
  // A file removed by the writer whose lock this one waited for (an empty
  // file, at its close) is no longer the photo's: the name is opened again.
  for (int tries = 0;; ++tries) {
    fd_ = open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return -1;
    LockFileForWrite();
    struct stat held, named;
    if (tries >= 8 || (fstat(fd_, &held) == 0 && stat(file, &named) == 0 && held.st_dev == named.st_dev &&
                       held.st_ino == named.st_ino))
      return fd_;
    close(fd_);
    fd_ = -1;
  }
}

void MatchFile::CloseMatchFile() {
  if (fd_ >= 0) {
    if (writable_ && delay_header_update) UpdateHeaderAndRecordLoc();
    const int feature_count = header_.feature_count;
    ResetMatchFile();
    header_.feature_count = feature_count;
    if (writable_) {
      char file[4096];
      GetMatchFilePath(file);
      // A file made by a write that then failed, or that found nothing to
      // write, holds no record: it goes, while the lock keeps other writers
      // out, rather than stay as an empty file under the photo's name (a
      // link there stays).
      struct stat held, named;
      if (fstat(fd_, &held) == 0 && S_ISREG(held.st_mode) && held.st_size == 0 && lstat(file, &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        unlink(file);
      // Closing the descriptor releases the fcntl lock. A file system that
      // reports a failed write only now has lost some of it.
      if (close(fd_) != 0 && errno != EINTR) ReportUnwritable(matchfile_printf, file, errno);
    } else {
      close(fd_);
    }
    fd_ = -1;
    writable_ = 0;
    mode_ = 0;
  }
  ReleaseNameLock();
}

void MatchFile::DeleteMatchFile() {
  if (image_path_[0] == 0) {
    CloseMatchFile();
    return;
  }
  char file[4096];
  GetMatchFilePath(file);
  CloseMatchFile();
  unlink(file);
}

void MatchFile::LockFileForWrite() {
  struct flock lock;
  std::memset(&lock, 0, sizeof(lock));
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
#ifdef F_OFD_SETLKW
  // A lock of this open file, not of the process: a process lock would be
  // dropped when any other descriptor of the file closes, such as a matching
  // worker's read open while the writer thread holds the file.
  for (;;) {
    if (fcntl(fd_, F_OFD_SETLKW, &lock) == 0) return;
    if (errno == EINTR) continue;
    if (errno != EINVAL) return;
    break;  // a kernel without open-file locks
  }
#endif
  while (fcntl(fd_, F_SETLKW, &lock) == -1 && errno == EINTR) {
  }
}

int MatchFile::MakeWritable() {
  if (fd_ < 0) return 0;
  if (writable_) return 1;
  char file[4096];
  GetMatchFilePath(file);
  close(fd_);
  if (OpenLocked(file) < 0) {
    ReportUnwritable(matchfile_printf, file, errno);
    writable_ = 0;
    ReleaseNameLock();
    return 0;
  }
  writable_ = 1;
  // Another process may have written between our read and the write lock;
  // writing from a stale table would cut its records off.
  Header on_disk;
  if (pread(fd_, &on_disk, sizeof(on_disk), 0) != ssize_t(sizeof(on_disk)) ||
      std::memcmp(&on_disk, &header_, sizeof(on_disk)) != 0) {
    const int feature_count = header_.feature_count;
    header_ = Header{kMagic, 0, 0, 0, 0};
    table_.clear();
    records_.clear();
    LoadTable(image_path_);
    if (header_.feature_count < 1) header_.feature_count = feature_count;
  }
  return 1;
}

void MatchFile::VerifyFeatureCount(int count) {
  if (fd_ < 0) return;
  if (header_.feature_count < 1 && count >= 1) {
    if (!MakeWritable()) return;
    header_.feature_count = count;
    WriteAt(0, &header_, sizeof(header_));
  } else if (header_.feature_count >= 1 && count > 0 && header_.feature_count != count) {
    DeleteMatchFile();
    matchfile_printf("Delete match record: feature changed!\r\n");
  }
}

// ------------------------------------------------------------ the table

void MatchFile::GetRecordList() {
  records_.clear();
  const size_t limit = std::min(table_.size(), size_t(std::max(header_.table_used, 0)));
  const long long data_start = (long long)header_.table_capacity + kHeaderSize;
  size_t pos = 0;
  long long data_end = data_start;
  for (int r = 0; r < header_.record_count; ++r) {
    bool valid = pos + kEntryFixed + 4 <= limit;
    RecordLoc loc = {};
    if (valid) {
      std::memcpy(&loc, &table_[pos], sizeof(loc));
      // Beyond the format's own tests, a record must lie in the data area
      // after the one before it and its name inside the table, so a damaged
      // entry can send a write neither over the table nor over another
      // record, nor a read past the buffer.
      valid = loc.offset > 0 && loc.size != 0 && (unsigned)loc.name_length <= kMaxNameLength &&
              (unsigned)loc.other_feature_count <= kMaxFeatureCount && loc.size > 0 &&
              loc.spare >= 0 && loc.offset >= data_end &&
              (long long)loc.offset + loc.size + loc.spare <= INT_MAX &&
              pos + kEntryFixed + size_t(loc.name_length) + 4 <= limit;
    }
    if (!valid) {
      header_.record_count = r;
      header_.table_used = int(pos);
      return;
    }
    char* name = &table_[pos + kEntryFixed];
    const size_t field = size_t(loc.name_length) + 4;
    name[field - 1] = 0;
    for (size_t c = 0; c < field; ++c) {
      if (name[c] == '\\') name[c] = '/';
    }
    records_.push_back(pos);
    pos += kEntryFixed + field;
    data_end = (long long)loc.offset + loc.size + loc.spare;
  }
  // Bytes after the last entry belong to no record; new entries go there.
  header_.table_used = int(pos);
}

void MatchFile::RotateToTableEnd(size_t pos, size_t length) {
  const size_t used = size_t(header_.table_used);
  if (table_.size() < used) table_.resize(used, 0);
  std::rotate(table_.begin() + long(pos), table_.begin() + long(pos + length),
              table_.begin() + long(used));
}

// Positions of the entries after a move within the table; the entries were
// checked when the file was read.
void MatchFile::IndexEntries() {
  records_.clear();
  size_t pos = 0;
  for (int r = 0; r < header_.record_count; ++r) {
    records_.push_back(pos);
    RecordLoc loc;
    std::memcpy(&loc, &table_[pos], sizeof(loc));
    pos += kEntryFixed + size_t(loc.name_length) + 4;
  }
}

void MatchFile::UpdateHeaderAndRecordLoc() {
  if (fd_ < 0) return;
  // The table before the header: a process killed in between leaves the old
  // header, whose count stops before any entry not yet written.
  const long long used = header_.table_used;
  if (first_dirty_byte_ < used) {
    if (table_.size() < size_t(used)) table_.resize(size_t(used), 0);
    if (!WriteAt(kHeaderSize + first_dirty_byte_, &table_[size_t(first_dirty_byte_)],
                 size_t(used - first_dirty_byte_)))
      return;
  }
  if (header_dirty_) WriteAt(0, &header_, sizeof(header_));
  header_dirty_ = 0;
  first_dirty_byte_ = used;
}

int MatchFile::CopyBytes(long long from, long long to, long long count) {
  std::vector<char> chunk(size_t(std::min(count, kCopyChunk)));
  for (long long done = 0; done < count;) {
    const long long n = std::min(count - done, kCopyChunk);
    // A record shorter than its reservation reads short; the rest is zeros.
    std::fill(chunk.begin(), chunk.end(), 0);
    ReadAt(from + done, chunk.data(), size_t(n));
    if (!WriteAt(to + done, chunk.data(), size_t(n))) return 0;
    done += n;
  }
  return 1;
}

int MatchFile::AddImageMatch(const char* name) {
  if (fd_ < 0 || !writable_) return -1;
  const size_t length = std::strlen(name);
  if (length >= size_t(kMaxNameLength) + 4) {
    matchfile_printf("ERROR: name too long for a match file [%s]\r\n", name);
    return -1;
  }
  const int name_length = int(4 * (length / 4));
  const int b = name_length + 24;
  header_dirty_ = 1;
  RecordLoc loc = {0, 0, 0, 0, name_length};

  if (header_.record_count == 0) {
    header_.magic = kMagic;
    header_.record_count = 1;
    header_.table_capacity = std::max(record_reservation, 20) * kLargestEntry;
    header_.table_used = b;
    table_.clear();
    loc.offset = header_.table_capacity + kHeaderSize;
    PlaceEntry(0, loc, name);
    records_.assign(1, 0);
    first_dirty_byte_ = 0;
    return 0;
  }
  if ((long long)header_.table_used + b < header_.table_capacity) {
    const RecordLoc last = Entry(header_.record_count - 1);
    loc.offset = last.offset + last.size + last.spare;
    const size_t pos = size_t(header_.table_used);
    PlaceEntry(pos, loc, name);
    records_.push_back(pos);
    header_.record_count += 1;
    header_.table_used += b;
    return header_.record_count - 1;
  }
  return GrowTable(name, b);
}

// Doubles the table: the leading records whose data lie where the larger
// table will be move to the end of the file.
int MatchFile::GrowTable(const std::string& name, int b) {
  const long long old_capacity = header_.table_capacity;
  const long long new_capacity = 2 * old_capacity + b;
  const long long new_start = new_capacity + kHeaderSize;
  if (new_capacity > INT_MAX / 2) {
    matchfile_printf("ERROR: match file table too large [%s]\r\n", image_path_);
    return -1;
  }
  const int count = header_.record_count;
  int k = 0;
  long long covered = 0;
  while (k < count && covered < old_capacity + b) {
    const RecordLoc loc = Entry(k);
    covered += (long long)loc.size + loc.spare;
    ++k;
  }
  const RecordLoc last = Entry(count - 1);
  // When all records together cover less than the new table, the moved data
  // must still start beyond it.
  long long end = std::max((long long)last.offset + last.size + last.spare, new_start);
  for (int r = 0; r < k; ++r) {
    RecordLoc loc = Entry(r);
    if (end + loc.size > INT_MAX) {
      matchfile_printf("ERROR: match file too large [%s]\r\n", image_path_);
      return -1;
    }
    if (!CopyBytes(loc.offset, end, loc.size)) return -1;
    loc.offset = int(end);
    loc.spare = 0;
    StoreEntry(r, loc);
    end += loc.size;
  }
  if (k < count) {
    const size_t moved = EntryPos(k);
    RotateToTableEnd(0, moved);
  }
  header_.table_capacity = int(new_capacity);
  IndexEntries();
  // The table as it now stands, so the moved offsets reach the file before
  // the new entry is used.
  WriteAt(kHeaderSize, table_.data(), size_t(header_.table_used));
  first_dirty_byte_ = 0;

  RecordLoc loc = {0, int(end), 0, 0, b - 24};
  const size_t pos = size_t(header_.table_used);
  PlaceEntry(pos, loc, name);
  records_.push_back(pos);
  header_.record_count += 1;
  header_.table_used += b;
  return header_.record_count - 1;
}

void MatchFile::MoveRecordToEnd(int index) {
  const int count = header_.record_count;
  if (index < 0 || index >= count - 1 || count <= 1) return;
  const RecordLoc moved = Entry(index);
  const size_t pos = EntryPos(index);
  const size_t length = kEntryFixed + size_t(moved.name_length) + 4;
  RotateToTableEnd(pos, length);
  first_dirty_byte_ = std::min<long long>(first_dirty_byte_, (long long)pos);
  IndexEntries();

  const long long space = (long long)moved.size + moved.spare;
  if (index > 0) {
    RecordLoc before = Entry(index - 1);
    before.spare = int(before.spare + space);
    StoreEntry(index - 1, before);
    first_dirty_byte_ = std::min<long long>(first_dirty_byte_, (long long)EntryPos(index - 1));
  } else {
    header_.table_capacity = int(header_.table_capacity + space);
    header_dirty_ = 1;
  }
  const RecordLoc tail = Entry(count - 2);
  RecordLoc now = moved;
  now.offset = tail.offset + tail.size + tail.spare;
  now.spare = 0;
  StoreEntry(count - 1, now);
  matchfile_printf("MoveRecordToEnd [%s]\r\n", image_path_);
}

// ------------------------------------------------------------ writing

void MatchFile::WritePMatch(const char* other_path, int other_feature_count, int nm,
                            Points<int>& matches, int reversed) {
  if (other_path == nullptr || other_path[0] == 0 || fd_ < 0 || !writable_) return;
  if (nm > 0 && (matches.height < 2 || matches.width < nm)) {
    matchfile_printf("ERROR: %d matches asked, %d given [%s]\r\n", nm, matches.width, other_path);
    return;
  }
  if (nm > (INT_MAX - 4096) / 24) return;
  BeginRecordWrite();
  PutPMatch(other_path, other_feature_count, nm, matches, reversed);
  EndRecordWrite();
}

void MatchFile::PutPMatch(const char* other_path, int other_feature_count, int nm, Points<int>& matches,
                          int reversed) {
  int index = FindRecord(other_path);
  if (index < 0) index = AddImageMatch(EntryNameOf(other_path).c_str());
  if (index < 0 || write_failed_) return;
  RecordLoc loc = Entry(index);
  loc.other_feature_count = other_feature_count;
  StoreEntry(index, loc);
  first_dirty_byte_ = std::min<long long>(first_dirty_byte_, (long long)EntryPos(index));

  const long long need = (long long)std::max(nm, 0) * 16 + 184;
  const int allotment = PutativeAllotment(nm);
  const bool last = index == header_.record_count - 1;
  if (loc.size != 0 && !last) {
    if (loc.size < need) {
      if ((long long)loc.size + loc.spare < need) {
        MoveRecordToEnd(index);
        index = header_.record_count - 1;
        loc = Entry(index);
        loc.size = allotment;
      } else {
        loc.size += loc.spare;
        loc.spare = 0;
      }
    }
  } else {
    loc.size = allotment;
  }
  if ((long long)loc.offset + loc.size > INT_MAX) {
    matchfile_printf("ERROR: match file too large [%s]\r\n", image_path_);
    return;
  }
  StoreEntry(index, loc);

  // The record's data before the entry that points at it, so that a process
  // killed in between leaves no entry over missing data.
  GeometryBlock block;
  std::vector<char> record(4 + kBlockSize + 8 * size_t(std::max(nm, 0)));
  std::memcpy(&record[0], &nm, 4);
  std::memcpy(&record[4], &block, kBlockSize);
  if (nm > 0) {
    const int* first = reversed ? matches[1] : matches[0];
    const int* second = reversed ? matches[0] : matches[1];
    std::memcpy(&record[4 + kBlockSize], first, 4 * size_t(nm));
    std::memcpy(&record[4 + kBlockSize + 4 * size_t(nm)], second, 4 * size_t(nm));
  }
  if (!WriteAt(loc.offset, record.data(), record.size())) return;
  if (!delay_header_update) UpdateHeaderAndRecordLoc();
}

void MatchFile::WriteIMatch(const char* other_path, int reversed, int nm, TwoViewGeometry& g,
                            Points<int>& inliers) {
  if (g.NF > 0 && (inliers.height < 2 || inliers.width < g.NF)) {
    matchfile_printf("ERROR: %d inliers asked, %d given [%s]\r\n", g.NF, inliers.width,
                     other_path ? other_path : "");
    return;
  }
  WriteIMatchRows(other_path, reversed, nm, g, g.NF > 0 ? inliers[0] : nullptr,
                  g.NF > 0 ? inliers[1] : nullptr);
}

void MatchFile::WriteIMatchRows(const char* other_path, int reversed, int nm,
                                const TwoViewGeometry& g, const int* row0, const int* row1) {
  if (fd_ < 0 || !writable_) return;
  BeginRecordWrite();
  PutIMatchRows(other_path, reversed, nm, g, row0, row1);
  EndRecordWrite();
}

void MatchFile::PutIMatchRows(const char* other_path, int reversed, int nm, const TwoViewGeometry& g,
                              const int* row0, const int* row1) {
  int index = FindRecord(other_path);
  if (index < 0) return;
  RecordLoc loc = Entry(index);
  if (num_match_verification || nm == 0) {
    int stored = 0;
    if (!ReadAt(loc.offset, &stored, 4) || stored < 0 || stored > loc.other_feature_count) {
      Damaged("putative match count");
      return;
    }
    nm = stored;
  }
  const int nf = std::max(g.NF, 0);
  if (nm < 0 || nm > kMaxFeatureCount || nf > kMaxFeatureCount) return;
  const long long need = 8LL * nf + 8LL * nm + 188;
  int moved = 0;
  if (loc.size < need) {
    first_dirty_byte_ = std::min<long long>(first_dirty_byte_, (long long)EntryPos(index));
    const int allotment = InlierAllotment(nm, nf);
    const bool last = index == header_.record_count - 1;
    if (loc.size != 0 && !last) {
      if ((long long)loc.size + loc.spare < need) {
        const int old_offset = loc.offset;
        MoveRecordToEnd(index);
        index = header_.record_count - 1;
        loc = Entry(index);
        loc.size = allotment;
        // The moved record keeps its count and putative rows, which this
        // write does not rewrite.
        if (!CopyBytes(old_offset, loc.offset, 188 + 8LL * nm)) return;
      } else {
        loc.size += loc.spare;
        loc.spare = 0;
      }
    } else {
      loc.size = allotment;
    }
    if ((long long)loc.offset + loc.size > INT_MAX) {
      matchfile_printf("ERROR: match file too large [%s]\r\n", image_path_);
      return;
    }
    StoreEntry(index, loc);
    if (!delay_header_update) matchfile_printf("Reallocate space fo record %d\r\n", index);
    moved = 1;
  }

  // Inlier rows, then the block that gives their count, then a moved
  // record's entry: a process killed part way leaves the old result.
  if (nf > 0) {
    const int* first = reversed ? row1 : row0;
    const int* second = reversed ? row0 : row1;
    const long long rows_at = (long long)loc.offset + 188 + 8LL * nm;
    if (!WriteAt(rows_at, first, 4 * size_t(nf)) ||
        !WriteAt(rows_at + 4LL * nf, second, 4 * size_t(nf))) {
      return;
    }
  }
  GeometryBlock block;
  if (reversed) {
    ReverseGeometry(g, block.g);
  } else {
    block.g = g;
  }
  if (!WriteAt((long long)loc.offset + 4, &block, kBlockSize)) return;
  if (moved && !delay_header_update) UpdateHeaderAndRecordLoc();
}

// ------------------------------------------------------------ reading

int MatchFile::HaveMatchRecord(const char* other_path) {
  const int index = FindRecord(other_path);
  return index < 0 ? 0 : Entry(index).offset;
}

int MatchFile::GetMatchCount(const char* other_path, int& nm, int& nf) {
  nm = nf = 0;
  const int index = FindRecord(other_path);
  if (index < 0) return 0;
  int head[3] = {0, kBlockMagic, 0};
  ReadAt(Entry(index).offset, head, sizeof(head));
  nm = head[0];
  nf = head[2];
  return 1;
}

int MatchFile::GetPMatch(const char* other_path, int other_feature_count, int& nm,
                         Points<int>& matches) {
  return ReadPMatch(other_path, other_feature_count, nm, matches, 0);
}

int MatchFile::GetPMatchR(const char* other_path, int other_feature_count, int& nm,
                          Points<int>& matches) {
  return ReadPMatch(other_path, other_feature_count, nm, matches, 1);
}

int MatchFile::ReadPMatch(const char* other_path, int other_feature_count, int& nm,
                          Points<int>& matches, int reversed) {
  nm = 0;
  const int index = FindRecord(other_path);
  if (index < 0) {
    matches.release();
    return 0;
  }
  const RecordLoc loc = Entry(index);
  int stored = 0;
  if (loc.other_feature_count != other_feature_count || !ReadAt(loc.offset, &stored, 4) ||
      stored <= 0) {
    matches.release();
    return 0;
  }
  if (stored > other_feature_count || 188 + 8LL * stored > (long long)loc.size + loc.spare) {
    Damaged("putative match count");
    matches.release();
    return 0;
  }
  matches.resize(stored, 2);
  if (matches.height != 2) return 0;
  const long long rows_at = (long long)loc.offset + 188;
  if (!ReadAt(rows_at, matches[reversed ? 1 : 0], 4 * size_t(stored)) ||
      !ReadAt(rows_at + 4LL * stored, matches[reversed ? 0 : 1], 4 * size_t(stored))) {
    Damaged("putative matches cut short");
    matches.release();
    return 0;
  }
  nm = stored;
  return stored;
}

int MatchFile::GetIMatch(const char* other_path, int other_feature_count, TwoViewGeometry& g,
                         Points<int>& inliers) {
  return ReadIMatch(other_path, other_feature_count, g, inliers, 0);
}

int MatchFile::GetIMatchR(const char* other_path, int other_feature_count, TwoViewGeometry& g,
                          Points<int>& inliers) {
  return ReadIMatch(other_path, other_feature_count, g, inliers, 1);
}

int MatchFile::ReadIMatch(const char* other_path, int other_feature_count, TwoViewGeometry& g,
                          Points<int>& inliers, int reversed) {
  auto nothing = [&]() {
    g.ResetGeometry();
    inliers.release();
    return 0;
  };
  const int index = FindRecord(other_path);
  if (index < 0) return nothing();
  const RecordLoc loc = Entry(index);
  if (loc.other_feature_count != other_feature_count) {
    matchfile_printf(reversed ? "# feature changed: [%s][%d->%d]!!!\r\n"
                              : "# features changed: [%s][%d->%d]!!!\r\n",
                     other_path, loc.other_feature_count, other_feature_count);
    return nothing();
  }
  int nm = 0;
  GeometryBlock block;
  if (!ReadAt(loc.offset, &nm, 4) || !ReadAt((long long)loc.offset + 4, &block, kBlockSize)) {
    Damaged("record cut short");
    return nothing();
  }
  if (nm <= 0 || block.magic != kBlockMagic) return nothing();
  if (nm > other_feature_count || block.g.NF > other_feature_count) {
    Damaged("match counts");
    return nothing();
  }
  const TwoViewGeometry& s = block.g;
  const int nf = std::max(s.NF, 0);
  if ((nf > 0 && (s.NE < 0 || s.NE > nf)) || 188 + 8LL * nm + 8LL * nf > (long long)loc.size + loc.spare) {
    Damaged("inlier counts");
    return nothing();
  }
  TwoViewGeometry r;
  if (reversed) ReverseGeometry(s, r);
  const TwoViewGeometry& v = reversed ? r : s;
  g.NF = v.NF;
  g.NE = v.NE;
  g.NH = v.NH;
  g.NH2 = v.NH2;
  g.F1 = v.F1;
  g.F2 = v.F2;
  g.GE = v.GE;
  g.AA = v.AA;
  if (v.NF > 0) std::memcpy(g.F, v.F, sizeof(g.F));
  if (v.NF > 0 && v.NE > 0) {
    std::memcpy(g.R, v.R, sizeof(g.R));
    std::memcpy(g.T, v.T, sizeof(g.T));
  }
  if (v.NH2 > 0) std::memcpy(g.H, v.H, sizeof(g.H));
  if (nf == 0) {
    inliers.release();
    return nm;
  }
  inliers.resize(nf, 2);
  if (inliers.height != 2) return nothing();
  const long long rows_at = (long long)loc.offset + 188 + 8LL * nm;
  if (!ReadAt(rows_at, inliers[reversed ? 1 : 0], 4 * size_t(nf)) ||
      !ReadAt(rows_at + 4LL * nf, inliers[reversed ? 0 : 1], 4 * size_t(nf))) {
    Damaged("inlier matches cut short");
    return nothing();
  }
  return nm;
}

// ------------------------------------------------------------ subsets, pairs

void MatchFile::SaveSubsetMatch(std::vector<std::string>& paths,
                                std::vector<int>& feature_counts) {
  if (fd_ < 0) return;
  MatchFile subset;
  if (!subset.OpenMatchFile(image_path_, 1, 2)) return;
  subset.ResetMatchFile();
  Points<int> matches, inliers;
  TwoViewGeometry g;
  const size_t count = std::min(paths.size(), feature_counts.size());
  for (size_t k = 0; k < count; ++k) {
    int nm = 0;
    if (GetPMatch(paths[k].c_str(), feature_counts[k], nm, matches) <= 0) continue;
    subset.WritePMatch(paths[k].c_str(), feature_counts[k], nm, matches, 0);
    const int stored = GetIMatch(paths[k].c_str(), feature_counts[k], g, inliers);
    if (stored != 0) subset.WriteIMatch(paths[k].c_str(), 0, stored, g, inliers);
  }
  subset.CloseMatchFile();
}

void MatchFile::WritePMatch(const char* path1, const char* path2, int feature_count1,
                            int feature_count2, int nm, Points<int>& matches) {
  MatchFile file;
  if (file.OpenMatchFile(path1, 1, 0)) {
    file.WritePMatch(path2, feature_count2, nm, matches, 0);
    file.CloseMatchFile();
  }
  if (file.OpenMatchFile(path2, 1, 0)) {
    file.WritePMatch(path1, feature_count1, nm, matches, 1);
    file.CloseMatchFile();
  }
}

void MatchFile::WriteIMatch(const char* path1, const char* path2, int nm, TwoViewGeometry& g,
                            Points<int>& inliers) {
  MatchFile file;
  if (file.OpenMatchFile(path1, 1, 0)) {
    file.WriteIMatch(path2, 0, nm, g, inliers);
    file.CloseMatchFile();
  }
  if (file.OpenMatchFile(path2, 1, 0)) {
    file.WriteIMatch(path1, 1, nm, g, inliers);
    file.CloseMatchFile();
  }
}

void MatchFile::WriteFMatch(const char* path1, const char* path2, int n, int* indices1,
                            int* indices2, float F[3][3]) {
  if (indices1 == nullptr || indices2 == nullptr) return;
  TwoViewGeometry g;
  g.NF = n;
  std::memcpy(g.F, F, sizeof(g.F));
  MatchFile file;
  if (file.OpenMatchFile(path1, 1, 0)) {
    file.WriteIMatchRows(path2, 0, 0, g, indices1, indices2);
    file.CloseMatchFile();
  }
  if (file.OpenMatchFile(path2, 1, 0)) {
    file.WriteIMatchRows(path1, 1, 0, g, indices1, indices2);
    file.CloseMatchFile();
  }
}
