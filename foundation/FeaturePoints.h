#ifndef KORV_FOUNDATION_FEATUREPOINTS_H_
#define KORV_FOUNDATION_FEATUREPOINTS_H_

#include "foundation/Points.h"

// The local features of one photo: a location row and a 128-byte descriptor
// row per feature, kept in two separate matrices so that either can be loaded
// without the other (the reconstruction keeps locations only, the matcher
// reads descriptors only) and either can be a view selecting rows of another
// store without copying.
//
// States: empty (no matrices, count 0), owning (after a read, a resize or a
// copy) and view (after a clip; the viewed store must outlive the view).
// ReleaseFeatureData returns any state to empty.
//
// It also owns the feature-file formats: the binary ".sift" layout (written
// and read in whole blocks) and the two text layouts of outside SIFT
// programs. Readers bound every size they take from a file by the file's
// length; a damaged file is a failure with an "ERROR: " line, never a
// success. Writers put the new file beside its target and rename it over the
// target, so a failed write keeps the old file.
//
// No lock: the owner guards a store (the photo record takes its named mutex
// around colour write-backs). Scratch space comes from the calling thread's
// buffers "sift", "loc" and "index", so threads may read and write different
// files at once, never the same file.
class FeatureData {
 public:
  // Location rows; `width` floats per feature:
  //   5 SIFT: x, y, colour, scale, orientation (radians)
  //   6 ellipse (x, y first), 4 rectangle (x, y first),
  //   3 x, y, colour, 2 x, y.
  // Pixel centres are at half-integers. The colour slot's four bytes are R,
  // G, B and a flag byte that is 1 in the first row when the other three
  // would make the slot read as float zero, so a coloured store never starts
  // with an all-zero slot.
  class LocationData : public Points<float> {
   public:
    // The file's 4-byte version word as a little-endian int ("V4.0" for new
    // stores, 0 for views and text reads).
    int version = 0;

    LocationData() {}
    LocationData(int w, int h) : Points<float>(w, h), version(kVersionV4) {}
  };

  // Little-endian words of the binary layout's 4-character fields.
  static constexpr int kMagicSIFT = 0x54464953;  // "SIFT"
  static constexpr int kMagicMSER = 0x5245534D;  // "MSER"
  static constexpr int kVersionV4 = 0x302E3456;  // "V4.0"; "V5.0" differs in bit 8 only
  static constexpr int kEndMark = 0x464F45FF;    // 0xFF "EOF"
  static constexpr int kHeaderBytes = 20;
  static constexpr int kDescriptorWidth = 128;
  static constexpr int kMaxLocationWidth = 6;  // widest location row (ellipse)

  Points<unsigned char>* descriptors;  // null when not loaded
  LocationData* locations;             // null when not loaded
  int count;
  // Set whenever the feature set is replaced; the views rebuild their cached
  // glyphs while it is set and clear it.
  int changed;
  // 1 when writing these features to their file just failed (and said why):
  // the write that follows detection, with the colours, would only fail and
  // say it again.
  int unsaved = 0;

  // Views' glyph settings: style 0 arrows, 1 points, 2 oriented squares, and
  // the length factor of SIFT glyphs.
  static int gSiftVisualStyle;     // 0
  static float gSiftDisplayScale;  // 6.0

  FeatureData();
  virtual ~FeatureData();
  FeatureData(const FeatureData&) = delete;
  FeatureData& operator=(const FeatureData&) = delete;

  // ---- Memory (FeaturePoints.cpp)

  // Deletes both matrices; `changed` is kept.
  void ReleaseFeatureData();
  // count rows of location_width floats and of descriptor_width bytes; a
  // matrix of the same shape keeps its contents, any other is reallocated.
  // count 0 releases. The location version becomes "V4.0".
  void ResizeFeatureData(int count, int location_width, int descriptor_width = kDescriptorWidth);
  // Deep copy into target (owning matrices, descriptors 128 wide). Nothing
  // happens when this store has no features or lacks either matrix.
  void CopyToFeatureData(FeatureData& target) const;
  // Makes this (empty) store a view of the source's features with
  // x0 < x <= x1, y0 < y <= y1 and scale < max_scale, in source order.
  void CreateFeatureClip(FeatureData& source, int x0, int x1, int y0, int y1, int max_scale);
  // Replaces this store by the source rows named by indices: views of them
  // with as_view, else owning copies. count becomes n in both forms.
  // Indices are not checked (see ValidateIndex).
  void SetFeatureClip(FeatureData& source, int n, const int* indices, int as_view);
  void offsetFeatures(int dx, int dy);
  // y -> h - y (width 5 and 6; width 6 also negates column 4).
  void FlipLocation(float h);
  // Keeps the first width columns of the first n rows (n < 0: all).
  void ShrinkLocationData(int width, int n = -1);
  // Descending scale; among equal scales the later feature first. Needs
  // owning 5-wide locations and descriptors.
  void SortSIFT();
  // 1 when n <= 0 or every index lies in [0, count).
  int ValidateIndex(const int* indices, int n) const;

  // ---- Feature files (FeatureFiles.cpp)

  // Writers: 0 on success, a negative value when the file cannot be made or
  // written (the old file, if any, is then untouched).
  int saveSIFTB2(const char* path);
  // Replaces header and locations of an existing binary file whose header
  // agrees on npoint and locdim, keeping its descriptors. Writes the colours
  // sampled after a locations-only read.
  int Overwrite_SIFTLOC(const char* path);
  // Features with x0 < x <= x1, y0 < y <= y1, shifted by (-x0, -y0).
  int SaveSIFTBClip(const char* path, int x0, int x1, int y0, int y1);
  // Text layout of the reference program (row, column, scale, orientation as
  // that program writes them, so reading the file back gives the same
  // features), n descriptor values per feature.
  int saveSIFTA(const char* path, int n);
  int SaveLocationFile(const char* path);
  int SaveDescriptorFile(const char* path);

  // Readers into the store: -1 when the file cannot be opened (store
  // unchanged), 0 when it is refused (wrong magic or version: matrices
  // unchanged, and the locations reader sets count 0; bad counts or a length
  // that disagrees with the header: store emptied), 1 when read.
  int ReadSIFTB(const char* path);
  int ReadSIFTB_LOC(const char* path);
  // x, y and colour of the first n rows (n < 0: all) in an owning 3-wide
  // matrix (2-wide files stay 2 wide); count = rows kept. 1 or 0.
  int ReadSIFTB_LOCT(const char* path, int n);
  // Descriptors of the first n features (n <= 0: all); count untouched.
  int ReadSIFTB_DES(const char* path, int n);
  // Text layouts; the global param_use_vlfeat_or_vesk picks the layout.
  int ReadSIFTA(const char* path);
  // After ReadSIFTA: rescales short descriptors to length 512 and stores
  // the features in binary: "x.sift.sift" becomes "x.sift" (the text file is
  // removed only once the binary one is in place; the result is unlink's),
  // "x.sift" is replaced (saveSIFTB2's result); any other name writes
  // nothing and gives the name's length. Negative without SIFT features.
  int ConvertA2B(const char* path);
  // Reads a "SIFT" file into rows starting at row of a store sized by the
  // caller; returns the row after the last one read (row when refused).
  int appendSIFTB(const char* path, int row);

  // Static readers into caller buffers; each returns the features read.
  // Location buffers hold max rows of kMaxLocationWidth floats; a file with
  // wider rows is refused.
  static int ReadSIFTB_LOC(const char* path, float* out, int max);
  static int ReadSIFTB_DES(const char* path, unsigned char* out, int max);
  static int ReadSIFTB(const char* path, float* locations, unsigned char* descriptors, int max);
  // Open descriptor positioned at the descriptors of a valid file, or 0.
  static int OpenSeekSIFT(const char* path, int& npoint, int& desdim);
  // Descriptors as unit-length doubles, to an open descriptor or a matrix.
  static int ExportSIFT(const char* path, int fd);
  static int ExportSIFT(const char* path, Points<double>& out);
  // One descriptor at random; its index, or -1.
  static int ReadRandomFeature(const char* path, unsigned char* buffer, int desdim);

 protected:
  // Whether the binary readers report a file that is not in the binary
  // layout at all. Callers that fall back to the text layouts turn it off.
  enum MagicReport { kReportWrongMagic, kQuietWrongMagic };
  enum ReadWhat { kReadAll, kReadLocations };
  int ReadBinary(const char* path, ReadWhat what, MagicReport report);
};

#endif  // KORV_FOUNDATION_FEATUREPOINTS_H_
