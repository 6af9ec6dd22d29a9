// The per-photo match file: one record per other photo this photo was
// matched with, holding the putative matches, the verified two-view geometry
// and the inlier matches, each from this photo's point of view.
//
// Layout (little-endian, 32-bit ints and floats):
//   header, 20 bytes: "MT03", record_count, table_used, table_capacity,
//     this photo's feature count;
//   record table at 20, table_capacity bytes reserved: entries of
//     {other feature count, data offset, size, spare, name_length, name}
//     packed back to back, in the file order of their data;
//   data area from table_capacity + 20: per record NM, a 184-byte "MRV3"
//     geometry block, NM putative pairs (row 0 then row 1), NF inlier pairs.
//
// States: closed, open for reading, open for writing. Opening always closes
// first; users open, do a short piece of work and close again. A write open
// holds a blocking whole-file fcntl write lock of the open file until close
// (across processes, and across threads: a second write open of the same
// file in one thread would wait for itself); with multi_thread_mode every open also holds the file's named
// mutex (within the process), so each open may block. One object is used by
// one thread at a time; the class-wide settings are plain statics.
#ifndef KORV_MATCHING_MATCHFILE_H_
#define KORV_MATCHING_MATCHFILE_H_

#include <pthread.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Points.h"
#include "matching/TwoViewGeometry.h"

class MatchFile {
 public:
  // Fixed part of a table entry; the name follows in name_length + 4 bytes.
  struct RecordLoc {
    int other_feature_count;
    int offset;
    int size;
    int spare;
    int name_length;
  };
  struct Header {
    int magic;
    int record_count;
    int table_used;
    int table_capacity;
    int feature_count;
  };

  static const int kMagic = 0x3330544D;          // "MT03"
  static const int kBlockMagic = 0x3356524D;     // "MRV3"
  static const int kBlockSize = 184;
  static const int kMaxNameLength = 4096;        // longest name_length
  static const int kMaxFeatureCount = 1000000;

  MatchFile();
  // Opens the photo's file of that mode for reading.
  MatchFile(const char* path, int mode);
  ~MatchFile();
  MatchFile(const MatchFile&) = delete;
  MatchFile& operator=(const MatchFile&) = delete;

  // path is the photo's path without extension; mode 0 ".mat", 1 ".gmat",
  // other ".xmat". Returns 0 when the file cannot be opened; an empty or
  // damaged file opens as a file without records. Blocks on the locks.
  int OpenMatchFile(const char* path, int write, int mode);
  // Releases the write lock and the named mutex.
  void CloseMatchFile();
  void DeleteMatchFile();
  // Header and table in memory to the empty state; the file is untouched.
  void ResetMatchFile();
  // Reopens a read open for writing (blocks on the write lock).
  int MakeWritable();
  void LockFileForWrite();
  // Stores a first feature count; deletes the file when the count changed.
  void VerifyFeatureCount(int count);
  void GetMatchFilePath(char* out);
  void GetMatchFolderPath(char* out);
  int IsMatchFileOfImage(const char* path, const char* title);
  static void SetPrintFunction(int (*print)(const char*, ...));

  int GetImageIndex(const char* name);
  // The record's data offset, 0 when there is none.
  int HaveMatchRecord(const char* other_path);
  int GetMatchCount(const char* other_path, int& nm, int& nf);
  // Putative matches: row 0 this photo's indices, row 1 the other's (R: the
  // rows swapped). Returns NM, 0 when nothing valid is stored.
  int GetPMatch(const char* other_path, int other_feature_count, int& nm, Points<int>& matches);
  int GetPMatchR(const char* other_path, int other_feature_count, int& nm, Points<int>& matches);
  // Geometry and inliers; R gives them from the other photo's point of view.
  int GetIMatch(const char* other_path, int other_feature_count, TwoViewGeometry& g,
                Points<int>& inliers);
  int GetIMatchR(const char* other_path, int other_feature_count, TwoViewGeometry& g,
                 Points<int>& inliers);
  void GetRecordList();
  void GetMatchedImageList(std::vector<std::string>& out);

  // Writing needs a write open.
  int AddImageMatch(const char* name);
  void MoveRecordToEnd(int index);
  void UpdateHeaderAndRecordLoc();
  // Writes a putative record (resetting the stored verification), creating
  // the entry when missing.
  void WritePMatch(const char* other_path, int other_feature_count, int nm, Points<int>& matches,
                   int reversed);
  // Writes geometry and inliers into an existing record.
  void WriteIMatch(const char* other_path, int reversed, int nm, TwoViewGeometry& g,
                   Points<int>& inliers);
  // Copies the records of the listed photos into this photo's ".xmat" file.
  void SaveSubsetMatch(std::vector<std::string>& paths, std::vector<int>& feature_counts);

  // Pair writes: both photos' ".mat" files in turn, the second one from its
  // own point of view. Row 0 of the arrays holds photo 1's indices.
  static void WritePMatch(const char* path1, const char* path2, int feature_count1,
                          int feature_count2, int nm, Points<int>& matches);
  static void WriteIMatch(const char* path1, const char* path2, int nm, TwoViewGeometry& g,
                          Points<int>& inliers);
  static void WriteFMatch(const char* path1, const char* path2, int n, int* indices1,
                          int* indices2, float F[3][3]);

  // Name of path relative to the folder of base; out has room for 4096.
  static void GetRelativePath(const char* base, const char* path, char* out);
  static std::string RelativePath(const char* base, const char* path);

  static void PrefetchMatchFile(const std::vector<std::string>&) {}
  static void InitializeBuffer() {}
  static void CleanUpMatchFile() {}

  // Read-only views for diagnostics and tests.
  const Header& header() const { return header_; }
  RecordLoc Entry(int index) const;
  const char* EntryName(int index) const;
  int is_open() const { return fd_ >= 0; }
  int is_writable() const { return writable_; }

  static int (*matchfile_printf)(const char*, ...);
  static int file_title_mode;
  static int multi_thread_mode;
  static int delay_header_update;
  static int record_reservation;
  static int num_match_verification;

 private:
  std::string EntryNameOf(const char* other_path) const;
  int FindRecord(const char* other_path) const;
  size_t EntryPos(int index) const { return records_[index]; }
  void StoreEntry(int index, const RecordLoc& loc);
  void PlaceEntry(size_t pos, const RecordLoc& loc, const std::string& name);
  void RotateToTableEnd(size_t pos, size_t length);
  int GrowTable(const std::string& name, int entry_bytes);
  int CopyBytes(long long from, long long to, long long count);
  int ReadAt(long long offset, void* data, size_t bytes) const;
  int WriteAt(long long offset, const void* data, size_t bytes);
  // A record write either lands whole or leaves the file as it was: the
  // bytes it overwrites are kept as they were, and when a write fails
  // (a full disk, a size limit, an I/O error) they go back, the file is cut
  // back to its length and the table is read again.
  void BeginRecordWrite();
  void EndRecordWrite();
  void ReloadTable();
  int OpenLocked(const char* file);
  void PutPMatch(const char* other_path, int other_feature_count, int nm, Points<int>& matches, int reversed);
  void PutIMatchRows(const char* other_path, int reversed, int nm, const TwoViewGeometry& g, const int* row0,
                     const int* row1);
  void ReleaseNameLock();
  void LoadTable(const char* path);
  void IndexEntries();
  int ReadIMatch(const char* other_path, int other_feature_count, TwoViewGeometry& g,
                 Points<int>& inliers, int reversed);
  int ReadPMatch(const char* other_path, int other_feature_count, int& nm, Points<int>& matches,
                 int reversed);
  void WriteIMatchRows(const char* other_path, int reversed, int nm, const TwoViewGeometry& g,
                       const int* row0, const int* row1);
  void Damaged(const char* what);

  pthread_mutex_t* name_lock_ = nullptr;
  int fd_ = -1;
  int writable_ = 0;
  int header_dirty_ = 0;
  long long first_dirty_byte_ = 0;
  int mode_ = 0;
  Header header_;
  char image_path_[4096];
  const char* image_title_;
  // Holds the table's bytes in use (not the whole capacity, which a damaged
  // header could make huge); growth fills with zeros.
  std::vector<char> table_;
  // Byte position of each valid entry in table_, in table order.
  std::vector<size_t> records_;
  // The record write under way: whether it is, the file's length before
  // it, the bytes it overwrote within that length (in order), and whether
  // any of its writes failed.
  int in_record_write_ = 0;
  long long length_before_ = 0;
  std::vector<std::pair<long long, std::vector<char>>> overwritten_;
  int write_failed_ = 0;
};

#endif  // KORV_MATCHING_MATCHFILE_H_
