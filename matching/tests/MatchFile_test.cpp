/*
 * Exercises MatchFile, which keeps one ".mat" file beside each photo holding a record for every
 * other photo matched with it. Each file has a 20-byte header and a table of entries (other
 * photo's feature count, data offset, size, spare, name), then a data area that starts 82420 bytes
 * in. The tests check the bytes on disk, the view of a pair from either photo's file, and how
 * records grow, move and are reset. They also cover damaged files, feature-count checks, locking
 * between processes and threads, relative names and file modes. The fixture gives each test a
 * fresh temporary directory and routes MatchFile's messages into g_log so tests can compare them
 * exactly.
 */
#include "matching/MatchFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/PhotoFolder.h"
#include "foundation/BitmapRGBI.h"
#include "foundation/FeaturePoints.h"
#include "foundation/GlobalUtil.h"

namespace {

// Guards g_log, because pool and thread tests call the print function from several threads at
// once.
std::mutex g_log_mutex;
std::string g_log;

// Stands in for MatchFile's print function: it formats into an 8192-byte buffer, so longer
// messages are cut by vsnprintf, then appends to g_log. It always returns 1.
int CaptureLog(const char* format, ...) {
  char text[8192];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log += text;
  return 1;
}

// Reads the whole file as raw bytes; a missing file gives an empty vector.
std::vector<char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// memcpy avoids unaligned or aliased reads and takes host byte order; the caller must keep offset
// + 4 within the vector.
int IntAt(const std::vector<char>& bytes, size_t offset) {
  int v;
  std::memcpy(&v, &bytes[offset], 4);
  return v;
}

float FloatAt(const std::vector<char>& bytes, size_t offset) {
  float v;
  std::memcpy(&v, &bytes[offset], 4);
  return v;
}

// Overwrites 4 bytes in place with pwrite, leaving the rest of the file and its length unchanged,
// to plant one kind of damage.
void PatchInt(const std::string& path, long offset, int value) {
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &value, 4, offset), 4);
  close(fd);
}

// Pairs whose values tell the record and the row they came from.
Points<int> MakeMatches(int nm, int seed) {
  // Row 0 holds seed*1000 + c and row 1 seed*1000 + 500 + c: seed 2, column 3 gives 2003 and 2503,
  // so a swapped row or a record read from the wrong pair shows at once.
  Points<int> p(nm, 2);
  for (int c = 0; c < nm; ++c) {
    p[0][c] = seed * 1000 + c;
    p[1][c] = seed * 1000 + 500 + c;
  }
  return p;
}

// Equal only when the shapes match and every element matches; an empty result never equals a
// non-empty one.
bool SameMatches(const Points<int>& a, const Points<int>& b) {
  if (a.width != b.width || a.height != b.height) return false;
  for (int r = 0; r < a.height; ++r)
    for (int c = 0; c < a.width; ++c)
      if (a[r][c] != b[r][c]) return false;
  return true;
}

// Every field is set to a value that differs from a fresh record's defaults (NF..NH2 of 0, GE of
// 100, AA of 0), so a default read can't pass for a stored one.
TwoViewGeometry SampleGeometry(int nf, int ne) {
  TwoViewGeometry g;
  g.NF = nf;
  g.NE = ne;
  g.NH = 3;
  g.NH2 = 9;
  // A rotation about an oblique axis, so its transpose differs from it.
  const float c = std::cos(0.3f), s = std::sin(0.3f);
  const float R[3][3] = {{c, 0, s}, {s * s, c, -s * c}, {-s * c, s, c * c}};
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      g.R[r][k] = R[r][k];
      // F[0][1] is 0.2 and F[1][0] is 0.4, so a transposed F is detectable; likewise F1 of 700 and
      // F2 of 820 show a swap.
      g.F[r][k] = 0.1f * (r * 3 + k + 1);
      g.H[r][k] = 1.0f + 0.5f * r - 0.25f * k;
    }
  }
  g.T[0] = 0.8f;
  g.T[1] = -0.1f;
  g.T[2] = 0.2f;
  g.F1 = 700;
  g.F2 = 820;
  g.GE = 0.75f;
  g.AA = 4.5f;
  return g;
}

// Each test gets its own mkdtemp directory, which is removed in TearDown, so the .mat files of one
// test never meet another's.
class MatchFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korv_matchfile_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    g_log.clear();
    // Set after clearing g_log, so messages start collecting only from this test.
    MatchFile::SetPrintFunction(CaptureLog);
  }
  void TearDown() override {
    MatchFile::SetPrintFunction(saved_print_);
    // These statics persist across tests; tests that turn on thread mode or title mode rely on
    // this reset.
    MatchFile::multi_thread_mode = 0;
    MatchFile::file_title_mode = 0;
    std::filesystem::remove_all(dir_);
  }

  std::string Photo(const std::string& title) const { return dir_ + "/" + title; }

  // Table entries lie in file order and their data back to back, starting
  // in the data area.
  static void ExpectConsistentLayout(const MatchFile& file) {
    const MatchFile::Header& h = file.header();
    for (int r = 0; r < h.record_count; ++r) {
      const MatchFile::RecordLoc loc = file.Entry(r);
      // Data starts right after the 20-byte header and the table_capacity bytes of table.
      EXPECT_GE(loc.offset, h.table_capacity + 20) << "record " << r;
      if (r + 1 < h.record_count) {
        // Each record's size plus spare ends exactly where the next begins: no gaps and no
        // overlaps in file order.
        EXPECT_EQ(loc.offset + loc.size + loc.spare, file.Entry(r + 1).offset) << "record " << r;
      }
    }
  }

  std::string dir_;
  // Static and set from matchfile_printf at load time, before any SetUp replaces it, so TearDown
  // restores the library's own printer.
  static int (*saved_print_)(const char*, ...);
};

int (*MatchFileTest::saved_print_)(const char*, ...) = MatchFile::matchfile_printf;

TEST_F(MatchFileTest, FirstRecordLayout) {
  // The 13-character name sets the entry's length in the table; the test checks those bytes
  // exactly.
  const std::string p1 = Photo("photo"), p2 = Photo("abcdefghijklm");  // a 13-character name
  Points<int> m = MakeMatches(5, 1);
  MatchFile::WritePMatch(p1.c_str(), p2.c_str(), 300, 400, 5, m);

  const std::vector<char> f = ReadBytes(p1 + ".mat");
  // 82420 bytes of header and table, 188 bytes of record head and 2 rows of 5 ints (40 bytes);
  // this assert keeps every IntAt below in range.
  ASSERT_GE(f.size(), 82420u + 188 + 40);
  EXPECT_EQ(std::string(f.data(), 4), "MT03");
  EXPECT_EQ(IntAt(f, 4), 1);       // records
  // table_used is the bytes the one entry fills, counted from the start of the table.
  EXPECT_EQ(IntAt(f, 8), 36);      // table_used: 12 + 24
  EXPECT_EQ(IntAt(f, 12), 82400);  // capacity
  EXPECT_EQ(IntAt(f, 16), 0);      // no feature count stored yet
  EXPECT_EQ(IntAt(f, 20), 400);    // the other photo's feature count
  // The entry's data offset, 20 + 82400: the first record starts the data area.
  EXPECT_EQ(IntAt(f, 24), 82420);
  // The record's size: 376 bytes, more than the 228 that 5 matches need.
  EXPECT_EQ(IntAt(f, 28), 376);
  EXPECT_EQ(IntAt(f, 32), 0);
  // The field the damage test treats as the name length.
  EXPECT_EQ(IntAt(f, 36), 12);
  EXPECT_STREQ(&f[40], "abcdefghijklm");

  const size_t rec = 82420;
  EXPECT_EQ(IntAt(f, rec), 5);
  EXPECT_EQ(std::string(&f[rec + 4], 4), "MRV3");
  // A fresh putative record stores no verification: NF, NE, NH and NH2 are all 0.
  for (int field = 1; field <= 4; ++field) EXPECT_EQ(IntAt(f, rec + 4 + 4 * field), 0);  // NF..NH2
  EXPECT_EQ(FloatAt(f, rec + 4 + 148), 100.0f);                                      // GE
  EXPECT_EQ(FloatAt(f, rec + 4 + 152), 0.0f);                                        // AA
  for (int c = 0; c < 5; ++c) {
    EXPECT_EQ(IntAt(f, rec + 188 + 4 * c), m[0][c]);
    EXPECT_EQ(IntAt(f, rec + 188 + 20 + 4 * c), m[1][c]);
  }
  // The other photo's file speaks from its own side: its indices first.
  const std::vector<char> g = ReadBytes(p2 + ".mat");
  EXPECT_EQ(IntAt(g, 20), 300);
  EXPECT_STREQ(&g[40], "photo");
  // Rows are swapped in the other photo's file, so its own indices come first.
  EXPECT_EQ(IntAt(g, 82420 + 188), m[1][0]);
  EXPECT_EQ(IntAt(g, 82420 + 188 + 20), m[0][0]);
}

TEST_F(MatchFileTest, PairReadsTheSameFromEitherFile) {
  const std::string p1 = Photo("one"), p2 = dir_ + "/sub/two";
  std::filesystem::create_directory(dir_ + "/sub");
  Points<int> m = MakeMatches(20, 2), inliers = MakeMatches(12, 3);
  TwoViewGeometry g = SampleGeometry(12, 7);
  MatchFile::WritePMatch(p1.c_str(), p2.c_str(), 3000, 4000, 20, m);
  MatchFile::WriteIMatch(p1.c_str(), p2.c_str(), 20, g, inliers);

  MatchFile f1(p1.c_str(), 0), f2(p2.c_str(), 0);
  // Names are stored relative to the owning photo's directory, in both directions.
  EXPECT_STREQ(f1.EntryName(0), "sub/two");
  EXPECT_STREQ(f2.EntryName(0), "../one");

  Points<int> a, b;
  int nm = 0;
  EXPECT_EQ(f1.GetPMatch(p2.c_str(), 4000, nm, a), 20);
  EXPECT_EQ(nm, 20);
  // The R readers take the pair from the other photo's side, so photo 2's file yields the rows
  // just as photo 1 wrote them.
  EXPECT_EQ(f2.GetPMatchR(p1.c_str(), 3000, nm, b), 20);
  EXPECT_TRUE(SameMatches(a, m));
  EXPECT_TRUE(SameMatches(b, m));

  TwoViewGeometry g1, g2;
  EXPECT_EQ(f1.GetIMatch(p2.c_str(), 4000, g1, a), 20);
  EXPECT_EQ(f2.GetIMatchR(p1.c_str(), 3000, g2, b), 20);
  EXPECT_TRUE(SameMatches(a, inliers));
  EXPECT_TRUE(SameMatches(b, inliers));
  // Both R and non-R reads must return the geometry exactly as written from photo 1's side.
  for (const TwoViewGeometry* r : {&g1, &g2}) {
    EXPECT_EQ(r->NF, 12);
    EXPECT_EQ(r->NE, 7);
    EXPECT_EQ(r->NH, 3);
    EXPECT_EQ(r->NH2, 9);
    EXPECT_EQ(r->F1, 700);
    EXPECT_EQ(r->F2, 820);
    EXPECT_FLOAT_EQ(r->GE, 0.75f);
    EXPECT_FLOAT_EQ(r->AA, 4.5f);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(r->T[i], g.T[i], 1e-6);
      for (int k = 0; k < 3; ++k) {
        EXPECT_FLOAT_EQ(r->F[i][k], g.F[i][k]);
        EXPECT_NEAR(r->R[i][k], g.R[i][k], 1e-6);
        EXPECT_FLOAT_EQ(r->H[i][k], g.H[i][k]);
      }
    }
  }
  // Photo 2's own view: the camera of photo 1 seen from photo 2.
  TwoViewGeometry own;
  // The plain read from photo 2's file gives that photo's own view: F and R transposed, focal
  // lengths swapped, T replaced by -R^T T, and inlier rows swapped.
  f2.GetIMatch(p1.c_str(), 3000, own, a);
  EXPECT_EQ(own.F1, 820);
  EXPECT_FLOAT_EQ(own.F[0][1], g.F[1][0]);
  EXPECT_FLOAT_EQ(own.R[0][1], g.R[1][0]);
  for (int i = 0; i < 3; ++i) {
    // Column i of R dotted with T gives the i-th component of -R^T T.
    const float t = -(g.R[0][i] * g.T[0] + g.R[1][i] * g.T[1] + g.R[2][i] * g.T[2]);
    EXPECT_NEAR(own.T[i], t, 1e-6);
  }
  EXPECT_EQ(a[0][0], inliers[1][0]);

  // Stale feature counts: nothing valid; only the geometry reader says so.
  g_log.clear();
  // 3999 differs from the 4000 stored in the entry, so the record is treated as stale.
  EXPECT_EQ(f1.GetPMatch(p2.c_str(), 3999, nm, a), 0);
  EXPECT_EQ(a.width, 0);
  EXPECT_EQ(g_log, "");
  EXPECT_EQ(f1.GetIMatch(p2.c_str(), 3999, g1, a), 0);
  EXPECT_EQ(g1.NF, 0);
  // A stale read hands back the default geometry: NF 0 and GE 100, as in a fresh record.
  EXPECT_EQ(g1.GE, 100);
  EXPECT_EQ(g_log, "# features changed: [" + p2 + "][4000->3999]!!!\r\n");
  f1.CloseMatchFile();
  f2.CloseMatchFile();

  // New putative matches reset the stored verification.
  MatchFile::WritePMatch(p1.c_str(), p2.c_str(), 3000, 4000, 20, m);
  MatchFile f3(p1.c_str(), 0);
  // The return is still the 20 putative matches; only the verification was cleared.
  EXPECT_EQ(f3.GetIMatch(p2.c_str(), 4000, g1, a), 20);
  EXPECT_EQ(g1.NF, 0);
  EXPECT_EQ(a.width, 0);
}

struct GrowthCase {
  const char* label;
  int name_length;  // of the other photos' titles
  int base_nm;      // putative matches per record
  int photos;
};

// Each case adds enough records, or long enough names, to push the table past its initial
// 82400-byte capacity, forcing records out of the table's way.
TEST_F(MatchFileTest, TableGrowthKeepsEveryRecord) {
  const GrowthCase cases[] = {
      // Few small records cannot cover the larger table: all move past it.
      {"long names, small records", 4000, 5, 45},
      // Only the leading records whose space the table needs move.
      {"long names, large records", 3000, 900, 45},
      {"short names", 20, 9, 1800},
  };
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string p1 = Photo("base");
    const int photos = c.photos;
    std::vector<std::string> others;
    for (int k = 0; k < photos; ++k) {
      // Titles repeat one letter name_length times and end in k, so every name is distinct.
      std::string title(size_t(c.name_length), char('a' + k % 26));
      title += std::to_string(k);
      others.push_back(Photo(title));
    }
    for (int k = 0; k < photos; ++k) {
      MatchFile f;
      // Each record gets its own write open and close, so the table grows across many reopenings.
      ASSERT_TRUE(f.OpenMatchFile(p1.c_str(), 1, 0));
      Points<int> m = MakeMatches(c.base_nm + k, k);
      f.WritePMatch(others[k].c_str(), 5000 + k, c.base_nm + k, m, 0);
      if (k % 3 == 0) {
        TwoViewGeometry g = SampleGeometry(c.base_nm / 2 + 1, 1);
        Points<int> in = MakeMatches(g.NF, 100 + k);
        // Every third record also gets inliers, so moved records must carry their verification
        // too.
        f.WriteIMatch(others[k].c_str(), 0, 0, g, in);
      }
    }
    MatchFile f(p1.c_str(), 0);
    EXPECT_EQ(f.header().record_count, photos);
    // The table must have grown past its initial capacity.
    EXPECT_GT(f.header().table_capacity, 82400);
    ExpectConsistentLayout(f);
    for (int k = 0; k < photos; ++k) {
      Points<int> m;
      int nm = 0;
      ASSERT_EQ(f.GetPMatch(others[k].c_str(), 5000 + k, nm, m), c.base_nm + k) << "record " << k;
      EXPECT_TRUE(SameMatches(m, MakeMatches(c.base_nm + k, k))) << "record " << k;
      TwoViewGeometry g;
      Points<int> in;
      f.GetIMatch(others[k].c_str(), 5000 + k, g, in);
      if (k % 3 == 0) {
        EXPECT_TRUE(SameMatches(in, MakeMatches(c.base_nm / 2 + 1, 100 + k))) << "record " << k;
      } else {
        EXPECT_EQ(g.NF, 0);
      }
    }
    // Deletes the file so the next case starts with an empty base.
    f.DeleteMatchFile();
  }
}

TEST_F(MatchFileTest, OutgrownRecordMovesAndSpareIsReused) {
  const std::string p1 = Photo("base");
  const std::string a = Photo("a"), b = Photo("b"), c = Photo("c");
  MatchFile f;
  ASSERT_TRUE(f.OpenMatchFile(p1.c_str(), 1, 0));
  for (const std::string* other : {&a, &b, &c}) {
    // The last character's code serves as the seed, so record c is later checked against
    // MakeMatches(5, 'c').
    Points<int> m = MakeMatches(5, int(other->back()));
    f.WritePMatch(other->c_str(), 900, 5, m, 0);
  }
  // b outgrows its 376 bytes and a has no spare: b moves to the end.
  g_log.clear();
  Points<int> big = MakeMatches(40, 7);
  // 40 matches need more than b's 376 bytes, and a's spare before b is 0.
  f.WritePMatch(b.c_str(), 900, 40, big, 0);
  EXPECT_EQ(g_log, "MoveRecordToEnd [" + p1 + "]\r\n");
  // The table follows file order, so the moved b is now last, after a and c.
  EXPECT_STREQ(f.EntryName(2), "b");
  // a is now followed by the hole b left, which becomes a's spare.
  EXPECT_EQ(f.Entry(0).spare, 376);
  ExpectConsistentLayout(f);

  // a grows into the space b left, in place.
  g_log.clear();
  Points<int> mid = MakeMatches(30, 8);
  f.WritePMatch(a.c_str(), 900, 30, mid, 0);
  EXPECT_EQ(g_log, "");
  // a's old 376 bytes plus the 376 spare give 752 bytes, and the spare drops to 0.
  EXPECT_EQ(f.Entry(0).size, 752);
  EXPECT_EQ(f.Entry(0).spare, 0);
  f.CloseMatchFile();

  MatchFile r(p1.c_str(), 0);
  ExpectConsistentLayout(r);
  Points<int> m;
  int nm;
  EXPECT_EQ(r.GetPMatch(a.c_str(), 900, nm, m), 30);
  EXPECT_TRUE(SameMatches(m, mid));
  EXPECT_EQ(r.GetPMatch(b.c_str(), 900, nm, m), 40);
  EXPECT_TRUE(SameMatches(m, big));
  EXPECT_EQ(r.GetPMatch(c.c_str(), 900, nm, m), 5);
  EXPECT_TRUE(SameMatches(m, MakeMatches(5, 'c')));
}

TEST_F(MatchFileTest, InlierWriteThatMovesKeepsPutativeMatches) {
  const std::string p1 = Photo("base"), a = Photo("a"), b = Photo("b");
  Points<int> ma = MakeMatches(8, 1), mb = MakeMatches(6, 2);
  MatchFile::WritePMatch(p1.c_str(), a.c_str(), 900, 800, 8, ma);
  MatchFile::WritePMatch(p1.c_str(), b.c_str(), 900, 700, 6, mb);
  // Guided matching may verify more pairs than were putative: 20 inliers do
  // not fit the 376 bytes of an 8-match record that is not the last.
  TwoViewGeometry g = SampleGeometry(20, 20);
  Points<int> in = MakeMatches(20, 3);
  g_log.clear();
  // After a moves to the end, the table order is b then a, so a is record 1.
  MatchFile::WriteIMatch(p1.c_str(), a.c_str(), 8, g, in);
  EXPECT_NE(g_log.find("MoveRecordToEnd [" + p1 + "]\r\nReallocate space fo record 1\r\n"),
            std::string::npos)
      << g_log;

  MatchFile f(p1.c_str(), 0);
  ExpectConsistentLayout(f);
  Points<int> m;
  int nm;
  // The putative rows written before the move still read back unchanged.
  EXPECT_EQ(f.GetPMatch(a.c_str(), 800, nm, m), 8);
  EXPECT_TRUE(SameMatches(m, ma));
  TwoViewGeometry r;
  EXPECT_EQ(f.GetIMatch(a.c_str(), 800, r, m), 8);
  EXPECT_EQ(r.NF, 20);
  EXPECT_TRUE(SameMatches(m, in));
  EXPECT_EQ(f.GetPMatch(b.c_str(), 700, nm, m), 6);
  EXPECT_TRUE(SameMatches(m, mb));
}

// A valid file of three records, then one kind of damage; reading must not
// crash, and what is damaged must not be believed.
struct Damage {
  const char* label;
  // Otherwise, the 4-byte int at offset is overwritten with value.
  long offset;  // -1: truncate the file to `value` bytes instead
  int value;
  int records;   // records still listed
  int readable;  // records whose putative matches still read
  const char* message;
};

TEST_F(MatchFileTest, DamagedFilesAreReportedAndNeverTrusted) {
  const std::string p1 = Photo("base");
  const std::string others[3] = {Photo("a"), Photo("b"), Photo("c")};
  // Entry 0 of the 1-letter names takes 24 bytes, so entry 1 starts at 20 + 24; its feature count
  // is at +0 and its size at +8. Entry 0's offset is at 20 + 4 and its name length at 20 + 16.
  const long rec0 = 82420;  // records of 30 matches take 904 bytes each
  const Damage cases[] = {
      {"short header", -1, 10, 0, 0, "ERROR: Unsupported MatchFile ["},
      {"table_used 0", 8, 0, 0, 0, "ERROR: Unsupported MatchFile ["},
      {"other magic", 0, 0x12345678, 0, 0, "ERROR: Unsupported MatchFile ["},
      {"capacity beyond the file", 12, 0x7ffffff0, 0, 0, ""},
      {"record count beyond the table", 4, 1000000, 3, 3, ""},
      {"table_used beyond the entries", 8, 5000, 3, 3, ""},
      {"absurd feature count in entry 1", 20 + 24, 2000000, 1, 1, ""},
      {"entry 1 reaching into entry 2's data", 20 + 24 + 8, 2000000, 2, 2, ""},
      {"absurd name length in entry 0", 20 + 16, 0x7ffffff0, 0, 0, ""},
      {"entry pointing into the table", 20 + 4, 100, 0, 0, ""},
      {"absurd match count", rec0, 999999, 3, 2, "ERROR: "},
      {"inliers beyond the record", rec0 + 4 + 4, 400, 3, 3, "ERROR: "},
      {"more inliers than features", rec0 + 4 + 4, 600, 3, 3, "ERROR: "},
      {"file cut inside the last record", -1, int(rec0 + 904 * 2 + 100), 3, 2, "ERROR: "},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.label);
    // Each case starts from a new file of three 30-match records against 500-feature photos.
    std::remove((p1 + ".mat").c_str());
    for (int k = 0; k < 3; ++k) {
      Points<int> m = MakeMatches(30, k);
      MatchFile::WritePMatch(p1.c_str(), others[k].c_str(), 500, 500, 30, m);
    }
    if (d.offset < 0) {
      ASSERT_EQ(truncate((p1 + ".mat").c_str(), d.value), 0);
    } else {
      PatchInt(p1 + ".mat", d.offset, d.value);
    }
    g_log.clear();
    // A read open of a damaged file must still open; records holds how many entries it still
    // lists.
    MatchFile f(p1.c_str(), 0);
    EXPECT_TRUE(f.is_open());
    EXPECT_EQ(f.header().record_count, d.records);
    int valid = 0;
    for (const std::string& other : others) {
      Points<int> m;
      TwoViewGeometry g;
      int nm;
      // Both readers are run on every record, so damaged data reached through either one gets
      // exercised.
      if (f.GetPMatch(other.c_str(), 500, nm, m) > 0) ++valid;
      f.GetIMatch(other.c_str(), 500, g, m);
    }
    EXPECT_EQ(valid, d.readable);
    if (d.message[0]) {
      EXPECT_NE(g_log.find(d.message), std::string::npos) << g_log;
    }
    f.CloseMatchFile();
    // Opened again as it is, the damage is not reported a second time.
    g_log.clear();
    // A second read open of the same bytes must log no Unsupported message.
    MatchFile(p1.c_str(), 0).CloseMatchFile();
    EXPECT_EQ(g_log.find("Unsupported MatchFile"), std::string::npos) << g_log;

    // A write open starts over from what is valid and loses nothing of it.
    MatchFile w;
    // The write open keeps the records still valid and adds one more; layout and contents must
    // hold afterwards.
    ASSERT_TRUE(w.OpenMatchFile(p1.c_str(), 1, 0));
    Points<int> m = MakeMatches(12, 9);
    w.WritePMatch(Photo("new").c_str(), 600, 12, m, 0);
    w.CloseMatchFile();
    MatchFile r(p1.c_str(), 0);
    EXPECT_EQ(r.header().record_count, d.records + 1);
    ExpectConsistentLayout(r);
    int nm;
    Points<int> back;
    EXPECT_EQ(r.GetPMatch(Photo("new").c_str(), 600, nm, back), 12);
    EXPECT_TRUE(SameMatches(back, m));
  }
}

TEST_F(MatchFileTest, VerifyFeatureCount) {
  const std::string p1 = Photo("base"), a = Photo("a");
  Points<int> m = MakeMatches(9, 1);
  MatchFile::WritePMatch(p1.c_str(), a.c_str(), 100, 200, 9, m);
  const std::string path = p1 + ".mat";

  MatchFile f(p1.c_str(), 0);
  // Feature count 0 means unknown, so the header's field at offset 16 stays 0.
  f.VerifyFeatureCount(0);  // nothing known: nothing done
  EXPECT_EQ(IntAt(ReadBytes(path), 16), 0);
  f.VerifyFeatureCount(100);  // first count is stored, records stay
  f.CloseMatchFile();
  // The stored count reaches the file by the time of the close.
  EXPECT_EQ(IntAt(ReadBytes(path), 16), 100);

  // A read open, mode 0; the matching count leaves it open and its records readable.
  ASSERT_TRUE(f.OpenMatchFile(p1.c_str(), 0, 0));
  f.VerifyFeatureCount(100);
  EXPECT_TRUE(f.is_open());
  int nm;
  EXPECT_EQ(f.GetPMatch(a.c_str(), 200, nm, m), 9);
  g_log.clear();
  f.VerifyFeatureCount(101);  // the photo's features changed: its matches are void
  EXPECT_FALSE(f.is_open());
  // The file is removed from disk, not just closed.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(g_log, "Delete match record: feature changed!\r\n");
}

// A record added by another writer between a read open and the count's
// write survives the count's write.
TEST_F(MatchFileTest, FeatureCountWriteKeepsRecordsAddedMeanwhile) {
  const std::string p1 = Photo("base");
  Points<int> m = MakeMatches(9, 1);
  MatchFile::WritePMatch(p1.c_str(), Photo("a").c_str(), 100, 200, 9, m);

  // The reader's view of the header predates b's record, which is written by a separate static
  // call.
  MatchFile reader(p1.c_str(), 0);
  MatchFile::WritePMatch(p1.c_str(), Photo("b").c_str(), 100, 300, 9, m);
  // Storing the count must not write back the reader's stale record count of 1.
  reader.VerifyFeatureCount(100);
  reader.CloseMatchFile();

  MatchFile f(p1.c_str(), 0);
  EXPECT_EQ(f.header().feature_count, 100);
  EXPECT_EQ(f.header().record_count, 2);
  int nm;
  EXPECT_EQ(f.GetPMatch(Photo("b").c_str(), 300, nm, m), 9);
}

TEST_F(MatchFileTest, TwoProcessesAddingRecordsLoseNothing) {
  const std::string p1 = Photo("shared");
  const int per_process = 30;
  int start[2];
  // The pipe is a start gate: each child blocks on one byte, so both begin writing together.
  ASSERT_EQ(pipe(start), 0);
  pid_t children[2];
  for (int child = 0; child < 2; ++child) {
    children[child] = fork();
    ASSERT_GE(children[child], 0);
    if (children[child] == 0) {
      char go;
      // _exit skips gtest and static teardown in the child; codes 2 and 3 mark a failed gate or a
      // failed open.
      if (read(start[0], &go, 1) != 1) _exit(2);
      for (int k = 0; k < per_process; ++k) {
        MatchFile f;
        if (!f.OpenMatchFile(p1.c_str(), 1, 0)) _exit(3);
        const int id = child * 100 + k;
        Points<int> m = MakeMatches(10 + k, id);
        f.WritePMatch(Photo("other" + std::to_string(id)).c_str(), 700, 10 + k, m, 0);
        f.CloseMatchFile();
      }
      _exit(0);
    }
  }
  // Two bytes, one per child, release both.
  ASSERT_EQ(write(start[1], "gg", 2), 2);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  close(start[0]);
  close(start[1]);

  MatchFile f(p1.c_str(), 0);
  // 60 records: none lost to the two processes interleaving their opens and writes.
  EXPECT_EQ(f.header().record_count, 2 * per_process);
  ExpectConsistentLayout(f);
  for (int child = 0; child < 2; ++child) {
    for (int k = 0; k < per_process; ++k) {
      const int id = child * 100 + k;
      Points<int> m;
      int nm;
      EXPECT_EQ(f.GetPMatch(Photo("other" + std::to_string(id)).c_str(), 700, nm, m), 10 + k);
      EXPECT_TRUE(SameMatches(m, MakeMatches(10 + k, id))) << id;
    }
  }
}

TEST_F(MatchFileTest, WriteOpenHoldsWholeFileLockUntilClose) {
  const std::string p1 = Photo("locked");
  MatchFile f;
  ASSERT_TRUE(f.OpenMatchFile(p1.c_str(), 1, 0));
  // A record, so that the file stays after the close.
  Points<int> m = MakeMatches(9, 1);
  f.WritePMatch(Photo("other").c_str(), 50, 9, m, 0);
  auto probe = [&]() {
    // A separate process is needed: F_GETLK does not report the caller's own fcntl locks as
    // conflicts.
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open((p1 + ".mat").c_str(), O_RDWR);
      struct flock lock;
      std::memset(&lock, 0, sizeof(lock));
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_GETLK, &lock) != 0) _exit(2);
      // Exit 1 means a write lock covering the whole file (start 0, length 0 to the end); 0 means
      // no conflicting lock; 2 means the probe failed.
      _exit(lock.l_type == F_WRLCK && lock.l_start == 0 && lock.l_len == 0 ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(probe(), 1);
  f.CloseMatchFile();
  EXPECT_EQ(probe(), 0);
}

// Whether a lock request on the file `inode` waits, as /proc/locks shows it.
bool LockWaitedFor(ino_t inode) {
  // Lines with "->" are blocked lock requests waiting behind a held lock.
  std::ifstream locks("/proc/locks");
  // The device and inode field ends with ":inode", so this text matches that file's lines.
  const std::string mark = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(mark) != std::string::npos) return true;
  }
  return false;
}

// A write open that made a file and wrote nothing removes it at its close;
// a writer that meanwhile waited for the lock of that file writes its
// record under the photo's name, not into the file that went.
TEST_F(MatchFileTest, AWriterThatWaitedForARemovedFileWritesUnderTheName) {
  const std::string p1 = Photo("waited");
  MatchFile first;
  ASSERT_TRUE(first.OpenMatchFile(p1.c_str(), 1, 0));
  struct stat st;
  ASSERT_EQ(stat((p1 + ".mat").c_str(), &st), 0);
  // The write open created an empty file and holds its lock.
  ASSERT_EQ(st.st_size, 0);
  std::thread second([&] {
    Points<int> m = MakeMatches(9, 7);
    MatchFile::WritePMatch(p1.c_str(), Photo("other").c_str(), 50, 60, 9, m);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every millisecond for up to 20 seconds until the second writer is seen waiting, so the
  // close below happens only after it blocks.
  while (!LockWaitedFor(st.st_ino) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(LockWaitedFor(st.st_ino)) << "the second writer never waited for the lock";
  // With no records written, this close removes the file the second writer was waiting on.
  first.CloseMatchFile();
  second.join();
  MatchFile f(p1.c_str(), 0);
  Points<int> m;
  int nm = 0;
  EXPECT_EQ(f.GetPMatch(Photo("other").c_str(), 60, nm, m), 9);
}

// fcntl locks do not exclude threads of one process: the named mutex does.
TEST_F(MatchFileTest, ThreadsShareFilesThroughNamedMutexes) {
  // Thread mode adds the named mutex; TearDown turns it off again.
  MatchFile::multi_thread_mode = 1;
  const std::string p1 = Photo("shared");
  const int per_thread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t]() {
      for (int k = 0; k < per_thread; ++k) {
        const int id = t * 100 + k;
        Points<int> m = MakeMatches(9, id);
        MatchFile::WritePMatch(p1.c_str(), Photo("o" + std::to_string(id)).c_str(), 50, 60, 9, m);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  MatchFile f(p1.c_str(), 0);
  // 4 threads of 25 records each: 100 records, none lost.
  EXPECT_EQ(f.header().record_count, 4 * per_thread);
  for (int t = 0; t < 4; ++t) {
    for (int k = 0; k < per_thread; ++k) {
      Points<int> m;
      int nm;
      const int id = t * 100 + k;
      EXPECT_EQ(f.GetPMatch(Photo("o" + std::to_string(id)).c_str(), 60, nm, m), 9);
      EXPECT_TRUE(SameMatches(m, MakeMatches(9, id)));
    }
  }
}

TEST_F(MatchFileTest, NamesOfOtherPhotos) {
  struct Case {
    const char *base, *path, *out;
  } cases[] = {
      {"/a/b/p1", "/a/b/p2", "p2"},
      {"/a/b/p1", "/a/c/p2", "../c/p2"},
      {"/d/set1/p1", "/d/set10/p2", "../set10/p2"},
      {"/a/b/c/p1", "/x/y/z/p2", "/x/y/z/p2"},
      {"/a/b/p1", "a/b/p2", "a/b/p2"},
      {"/a/b//p1", "/a/c/p2", "../c/p2"},
  };
  // Cases: same directory gives the bare title; a sibling gives "../"; set1 against set10 gives
  // "../set10/p2", so a shared prefix counts only at a slash; no shared directory keeps the
  // absolute path; a relative path stays as given; a doubled slash in the base does not change the
  // result.
  for (const Case& c : cases) {
    char out[4096];
    MatchFile::GetRelativePath(c.base, c.path, out);
    EXPECT_STREQ(out, c.out) << c.base << " " << c.path;
  }

  // Title mode names photos by title, wherever they lie.
  MatchFile::file_title_mode = 1;
  const std::string p1 = Photo("base");
  Points<int> m = MakeMatches(9, 4);
  MatchFile f;
  ASSERT_TRUE(f.OpenMatchFile(p1.c_str(), 1, 0));
  // Only the title IMG_7 is stored, not the directory.
  f.WritePMatch("/elsewhere/deep/IMG_7", 10, 9, m, 0);
  EXPECT_STREQ(f.EntryName(0), "IMG_7");
  int nm;
  Points<int> back;
  // Found by title although the directory differs.
  EXPECT_EQ(f.GetPMatch("/moved/IMG_7", 10, nm, back), 9);
  EXPECT_TRUE(f.IsMatchFileOfImage("/x/y", "base"));
}

TEST_F(MatchFileTest, SubsetCopyHoldsListedRecords) {
  const std::string p1 = Photo("base");
  std::vector<std::string> others = {Photo("a"), Photo("b"), Photo("c")};
  for (int k = 0; k < 3; ++k) {
    Points<int> m = MakeMatches(15, k);
    MatchFile::WritePMatch(p1.c_str(), others[k].c_str(), 100, 200 + k, 15, m);
  }
  TwoViewGeometry g = SampleGeometry(9, 4);
  Points<int> in = MakeMatches(9, 77);
  MatchFile::WriteIMatch(p1.c_str(), others[2].c_str(), 15, g, in);

  std::vector<std::string> subset = {others[0], others[2]};
  std::vector<int> counts = {200, 202};
  MatchFile f(p1.c_str(), 0);
  // Copies only the records of the listed photos, each checked against the feature count at the
  // same index.
  f.SaveSubsetMatch(subset, counts);
  f.CloseMatchFile();

  // Mode 2 opens the subset copy rather than the main file.
  MatchFile x(p1.c_str(), 2);
  EXPECT_EQ(x.header().record_count, 2);
  Points<int> m;
  int nm;
  EXPECT_EQ(x.GetPMatch(others[0].c_str(), 200, nm, m), 15);
  // b was left out of the subset, so no record is found.
  EXPECT_EQ(x.GetPMatch(others[1].c_str(), 201, nm, m), 0);
  TwoViewGeometry r;
  // c's verified record comes through the copy with its inliers.
  EXPECT_EQ(x.GetIMatch(others[2].c_str(), 202, r, m), 15);
  EXPECT_EQ(r.NF, 9);
  EXPECT_TRUE(SameMatches(m, in));
}

// Caches beside shared photos must be readable by whoever may read the
// photos: a new file gets 0666 less the umask, a replaced one keeps its mode.
TEST(CacheFileModes, OrdinaryForNewFilesAndKeptForReplacedOnes) {
  korv_test::PhotoFolder folder;
  const std::string a = folder.Path("a"), b = folder.Path("b");
  FeatureData features;
  features.ResizeFeatureData(3, 5);
  Points<int> matches(1, 2);
  matches[0][0] = matches[1][0] = 1;
  BitmapRGBI bitmap;
  bitmap.ResizeBitmap(8, 8, 24);
  std::memset(bitmap.pixels, 90, 8 * 8 * 3);
  struct Writer {
    const char* name;
    std::string path;
    std::function<bool()> write;
  };
  const Writer writers[] = {
      {"feature file", a + ".sift", [&] { return features.saveSIFTB2((a + ".sift").c_str()) == 0; }},
      {"match file", a + ".mat",
       [&] {
         MatchFile::WritePMatch(a.c_str(), b.c_str(), 3, 3, 1, matches);
         return true;
       }},
      {"whole file", folder.Path("list.txt"),
       [&] { return GlobalUtil::WriteWholeFile(folder.Path("list.txt").c_str(), "x\n", 2) == 1; }},
      {"photo", folder.Path("u.jpg"), [&] { return bitmap.SaveJPEG(folder.Path("u.jpg").c_str(), 90) == 1; }},
  };
  // With umask 022, a new file gets 0666 & ~022 = 0644.
  const mode_t saved = umask(022);
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    struct stat st;
    // Each writer runs twice: first to create the file, then to replace it after the mode is
    // changed.
    ASSERT_TRUE(w.write());
    ASSERT_EQ(stat(w.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // 0640 differs from what a fresh file would get, so a kept mode can be told apart from a new
    // one.
    ASSERT_EQ(chmod(w.path.c_str(), 0640), 0);
    ASSERT_TRUE(w.write());
    ASSERT_EQ(stat(w.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  // The process-wide umask is put back so that later tests create files as usual.
  umask(saved);
}

}  // namespace
