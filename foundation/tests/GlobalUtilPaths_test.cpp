/*
 * Exercises GlobalUtil's path-string helpers and its file, folder and list routines. Pure string
 * cases run on fixed buffers. Filesystem cases run inside a fresh folder from the TempFolder
 * fixture, which also fails any test that leaves the working directory changed. Many tests capture
 * stdout to compare the exact messages the helpers print when they refuse or fail. Globals such as
 * szWorkPath, szPhotoExt and PATH are shared process state, so some tests save and restore them.
 * The writer tests check that a refused write leaves its target, its links and the folder exactly
 * as they were, with no ".tmp" file behind.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/BitmapRGBI.h"
#include "foundation/GlobalUtil.h"

namespace {

typedef GlobalUtil G;

// Returns an empty string when getcwd fails, so a later comparison with the saved directory fails
// visibly instead of reading an unset buffer.
std::string Cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof(buf)) ? buf : "";
}

// The temporary stream is closed at the end of the statement, so the file is complete before the
// next line reads it; the default empty content makes a zero-byte file.
void Touch(const std::string& path, const std::string& content = "") {
  std::ofstream(path, std::ios::binary) << content;
}

// Takes the vector by value and returns it sorted, so list comparisons do not depend on the order
// in which directory entries are read.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A private folder with its real path, removed afterwards.
class TempFolder : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place and creates the folder. realpath then resolves any link
  // on the way, so dir_ matches the resolved paths the helpers return. start_ is read here for the
  // check in TearDown.
  void SetUp() override {
    char tmpl[] = "/tmp/korv_paths_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char real[PATH_MAX];
    ASSERT_NE(realpath(tmpl, real), nullptr);
    dir_ = real;
    start_ = Cwd();
  }
  void TearDown() override {
    // The working directory is checked before removal. The path is single-quoted, so the shell
    // sees it as one argument.
    EXPECT_EQ(Cwd(), start_) << "the working directory must not change";
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // The name may hold subfolders, e.g. "sub/a.jpg" gives dir_ + "/sub/a.jpg".
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Fails the test if the name already exists.
  void MakeDir(const std::string& name) const { ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0); }

  std::string dir_, start_;
};

TEST(PathNames, SplitAndJoin) {
  char buf[G::kPathMax];
  strcpy(buf, "a\\b/c.jpg");
  G::GetFolderPath(buf);
  EXPECT_STREQ(buf, "a\\") << "a '\\' wins over a later '/'";
  // A name with no separator leaves an empty folder part.
  strcpy(buf, "name.jpg");
  G::GetFolderPath(buf);
  EXPECT_STREQ(buf, "");

  EXPECT_STREQ(G::GetFileName("a\\b/c.jpg"), "c.jpg");
  EXPECT_STREQ(G::GetFileName("a/b\\c.jpg"), "c.jpg");
  EXPECT_STREQ(G::GetFileName("plain"), "plain");

  // Only the part after the last separator is searched, so a dot in a folder name gives no
  // extension; a null input gives null.
  EXPECT_EQ(G::GetFileEXT("dir.old/file"), nullptr);
  EXPECT_EQ(G::GetFileEXT(nullptr), nullptr);
  EXPECT_STREQ(G::GetFileEXT("/x/a.b.JPG"), "JPG");
  EXPECT_STREQ(G::GetFileEXT("/x.y/abc.sift", 8), "sift");
  EXPECT_EQ(G::GetFileEXT("/x.y/abc", 3), nullptr);

  // Unlike GetFileEXT, the in-place ReplaceEXT cuts at the last dot even inside a folder name:
  // "dir.old/file" becomes "dir.sift". Without any dot it returns null and leaves the buffer as it
  // was.
  strcpy(buf, "dir.old/file");
  EXPECT_NE(G::ReplaceEXT(buf, "sift"), nullptr);
  EXPECT_STREQ(buf, "dir.sift");
  strcpy(buf, "noext");
  EXPECT_EQ(G::ReplaceEXT(buf, "sift"), nullptr);
  EXPECT_STREQ(buf, "noext");
  char out[G::kPathMax];
  // The two-buffer form leaves the input alone and writes the result into out.
  EXPECT_NE(G::ReplaceEXT("/p/a.jpg", out, "mat"), nullptr);
  EXPECT_STREQ(out, "/p/a.mat");

  char folder[G::kPathMax], title[G::kPathMax], ext[G::kPathMax];
  // Only the last extension is dropped: "img.1.jpg" gives the title "img.1".
  G::GetFileTitle("/p/q.r/img.1.jpg", title);
  EXPECT_STREQ(title, "img.1");
  // With no extension the title is still filled, ext is emptied and null comes back; backslash
  // paths split the same way.
  EXPECT_EQ(G::GetFileTitleEXT("/p/img", title, ext), nullptr);
  EXPECT_STREQ(title, "img");
  EXPECT_STREQ(ext, "");
  EXPECT_STREQ(G::GetFileTitleEXT("c:\\p\\img.PPM", title, ext), "PPM");
  EXPECT_STREQ(title, "img");
  // The folder part keeps its trailing separator, so folder + title + "." + ext rebuilds the path.
  G::GetFilePathTitleExt("/p/q/img.jpg", folder, title, ext);
  EXPECT_STREQ(folder, "/p/q/");
  EXPECT_STREQ(title, "img");
  EXPECT_STREQ(ext, "jpg");
  G::GetFilePathTitleExt("img", folder, title, ext);
  EXPECT_STREQ(folder, "");
  EXPECT_STREQ(title, "img");
  EXPECT_STREQ(ext, "");

  strcpy(buf, "/p/q/img.x.jpg");
  char *t = nullptr, *e = nullptr;
  // t and e point into buf itself. With no extension, e points at an empty string rather than
  // being null.
  G::BreakFileTitleExt(buf, t, e);
  EXPECT_STREQ(t, "img.x");
  EXPECT_STREQ(e, "jpg");
  strcpy(buf, "/p/q/img");
  G::BreakFileTitleExt(buf, t, e);
  EXPECT_STREQ(t, "img");
  EXPECT_STREQ(e, "");

  // The folder is used as given; its trailing '/' is not added.
  G::MakeFileName(out, "/p/", "img", "sift");
  EXPECT_STREQ(out, "/p/img.sift");

  strcpy(buf, "c:\\a \"b\"\\c");
  // Backslashes become '/' and each double quote becomes a space. So "a \"b\"" turns into "a  b ",
  // with two spaces: the original one plus the first quote.
  G::ConvertFilePath(buf);
  EXPECT_STREQ(buf, "c:/a  b /c");
}

TEST(PathNames, LongPathsAreRefusedNotCut) {
  // lng plus ".x" is kPathMax-2 characters and fits with its NUL. Swapping "x" for "longext" would
  // need kPathMax+4 characters. ReplaceEXT must then return null and keep the buffer, and
  // MakeFileName must give an empty string instead of a cut name.
  std::string lng(G::kPathMax - 4, 'a');
  char buf[G::kPathMax];
  strcpy(buf, (lng + ".x").c_str());
  EXPECT_EQ(G::ReplaceEXT(buf, "longext"), nullptr);
  EXPECT_EQ(std::string(buf), lng + ".x");
  char out[G::kPathMax];
  G::MakeFileName(out, lng.c_str(), "title", "ext");
  EXPECT_STREQ(out, "");
}

TEST(PathNames, RemoveExtraWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" a   b\n", "a b"},
      {"   ", "   "},
      {"a\t\t b", "a\tb"},
      {"a\r\n\tb", "a b"},
      {"\t  viewer    %s.ply  ", "viewer %s.ply"},
      {"", ""},
  };
  // The cases show that ends are trimmed and a run inside shrinks to its first character (a tab
  // stays a tab). A run starting with a line break becomes one space, and all-whitespace input is
  // left unchanged.
  for (const Case& c : cases) {
    char buf[64];
    strcpy(buf, c.in);
    G::RemoveExtraWhiteSpace(buf);
    EXPECT_STREQ(buf, c.out) << "input [" << c.in << "]";
  }
  // The std::string overload only trims the ends: the inner double space survives, and a string of
  // nothing but whitespace stays as it was.
  std::string s = " \t a  b\r\n";
  G::RemoveExtraWhiteSpace(s);
  EXPECT_EQ(s, "a  b");
  s = " \n ";
  G::RemoveExtraWhiteSpace(s);
  EXPECT_EQ(s, " \n ");
}

TEST(PathNames, CommandLineToArgv) {
  char text[] = "  prog \"a b\" c\td  \"open";
  char* argv[8];
  // Tokens split on spaces and tabs, a quoted part is one token without its quotes, and an
  // unclosed quote runs to the end ("open"). The return is the token count.
  ASSERT_EQ(G::CommandLineToArgv(text, argv, 8), 5);
  EXPECT_STREQ(argv[0], "prog");
  EXPECT_STREQ(argv[1], "a b");
  EXPECT_STREQ(argv[2], "c");
  EXPECT_STREQ(argv[3], "d");
  EXPECT_STREQ(argv[4], "open");
  char text2[] = "a b c";
  // With room for two, splitting stops after the second token and the count is the limit.
  EXPECT_EQ(G::CommandLineToArgv(text2, argv, 2), 2);
  EXPECT_STREQ(argv[1], "b");
}

TEST(PathNames, RelativePath) {
  struct Case {
    const char* base;
    const char* target;
    const char* out;
  } cases[] = {
      {"/d/p/list.txt", "/d/p/a/x.jpg", "a/x.jpg"},
      {"/d/p/list.txt", "/d/q/x.jpg", "../q/x.jpg"},
      {"/d/p/list.txt", "/d/pq/x.jpg", "../pq/x.jpg"},
      {"/d/p/r/list.txt", "/d/q/x.jpg", "../../q/x.jpg"},
      {"/d/p/r/list.txt", "/d/q/s/x.jpg", "/d/q/s/x.jpg"},
      {"/a/l.txt", "/b/x.jpg", "/b/x.jpg"},
      {"/a/b/p1", "/a/b/p2", "p2"},
      {"/d/set1/p1", "/d/set10/p2", "../set10/p2"},
      {"/a/b/c/p1", "/x/y/z/p2", "/x/y/z/p2"},
      {"rel/list.txt", "/abs/x.jpg", "/abs/x.jpg"},
      {"", "x.jpg", "x.jpg"},
      {"c:\\d\\p\\list.txt", "c:\\d\\q\\x.jpg", "..\\q\\x.jpg"},
      {"/d/p//list.txt", "/d/q/x.jpg", "../q/x.jpg"},
      {"/d/p/list.txt", "/d/p/list.txt", "list.txt"},
  };
  // The cases show that folders match whole components, so "/d/p" against "/d/pq" or "set1"
  // against "set10" gives "../pq" or "../set10", not a prefix cut. A relative or empty base, or
  // some deeper or fully disjoint targets, keep the target as given. Backslash input gives
  // backslash output, a doubled slash is tolerated, and equal paths give the bare file name.
  for (const Case& c : cases) {
    char out[G::kPathMax];
    G::GetRelativePath(c.base, c.target, out);
    EXPECT_STREQ(out, c.out) << c.base << " -> " << c.target;
  }
}

TEST_F(TempFolder, FileExistenceAndFolders) {
  Touch(Path("empty"));
  Touch(Path("ten"), "0123456789");
  // The result is the size plus one when the file holds at least the given number of bytes, else
  // 0. So an empty file still counts as present (1), while asking for 1 byte of it gives 0 and
  // "ten" with 10 gives 11.
  EXPECT_EQ(G::GetFileExistence(Path("empty").c_str(), 0), 1);
  EXPECT_EQ(G::GetFileExistence(Path("empty").c_str(), 1), 0);
  EXPECT_EQ(G::GetFileExistence(Path("ten").c_str(), 10), 11);
  EXPECT_EQ(G::GetFileExistence(Path("none").c_str(), 0), 0);

  // The second call shows that an already existing folder is success too.
  EXPECT_EQ(G::CreateFolder(Path("made").c_str()), 1);
  EXPECT_EQ(G::CreateFolder(Path("made").c_str()), 1) << "an existing folder is fine";
  struct stat st;
  ASSERT_EQ(stat(Path("made").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 07000 masks the set-user-id, set-group-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07000, 0u) << "no sticky or set-id bits";

  // A folder under a regular file and a name taken by a file both return 0; the message for the
  // first is checked in the captured stdout.
  testing::internal::CaptureStdout();
  EXPECT_EQ(G::CreateFolder(Path("ten/sub").c_str()), 0);
  EXPECT_EQ(G::CreateFolder(Path("ten").c_str()), 0) << "a file is not a folder";
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Unable to create folder: " + Path("ten/sub")), std::string::npos) << log;
}

TEST_F(TempFolder, FullFilePath) {
  MakeDir("sub");
  Touch(Path("sub/a.jpg"));
  char buf[G::kPathMax];
  std::string rel = "  " + Path("sub/../sub/a.jpg");
  strcpy(buf, rel.c_str());
  // Leading spaces are dropped and "sub/../sub" is resolved; 1 means the resolved file exists.
  EXPECT_EQ(G::GetFullFilePath(buf), 1);
  EXPECT_EQ(std::string(buf), Path("sub/a.jpg"));
  // An output file still to be written keeps its name in a resolved folder.
  strcpy(buf, (Path("sub/../out.nvm")).c_str());
  EXPECT_EQ(G::GetFullFilePath(buf), 0);
  EXPECT_EQ(std::string(buf), Path("out.nvm"));
}

TEST_F(TempFolder, LocateSystemFileUsesProgramFolderAndNoQuotes) {
  // szWorkPath is a global, so it is saved here and written back at the end for later tests.
  std::string saved = G::szWorkPath;
  MakeDir("my prog");
  Touch(Path("my prog/sift"), "x");
  strcpy(G::szWorkPath, (Path("my prog") + "/").c_str());
  char out[G::kPathMax];
  // 2 means the name was found in the szWorkPath folder. The result is the bare path, although the
  // folder name holds a space.
  EXPECT_EQ(G::LocateSystemFile("sift", out), 2);
  EXPECT_EQ(std::string(out), Path("my prog/sift")) << "paths go to programs as one argument, unquoted";
  // A relative name with ".." is resolved against szWorkPath: "my prog/" + "../my prog/" leads
  // back to the same folder.
  EXPECT_GT(G::LocateSystemFile("../my prog/", out), 0);
  EXPECT_EQ(std::string(out), Path("my prog/"));
  EXPECT_GT(G::LocateSystemFile(Path("my prog/sift").c_str(), out), 0) << "absolute paths stand";
  // A name found nowhere gives 0.
  EXPECT_EQ(G::LocateSystemFile("missing", out), 0);
  strcpy(G::szWorkPath, saved.c_str());
}

TEST_F(TempFolder, ChangePhotoPath) {
  MakeDir("f");
  Touch(Path("f/img.PGM"));
  Touch(Path("f/list.txt"));
  std::string saved_ext = G::szPhotoExt;

  // A folder given with or without its trailing '/' is stored with one.
  EXPECT_EQ(G::ChangePhotoPath(Path("f").c_str()), 1);
  EXPECT_EQ(std::string(G::szPhotoPath), Path("f/"));
  EXPECT_EQ(G::ChangePhotoPath(Path("f/").c_str()), 1);
  EXPECT_EQ(std::string(G::szPhotoPath), Path("f/"));

  // A photo path stores its folder and makes its extension the new szPhotoExt.
  EXPECT_EQ(G::ChangePhotoPath(Path("f/img.PGM").c_str()), 1);
  EXPECT_EQ(std::string(G::szPhotoPath), Path("f/"));
  EXPECT_STREQ(G::szPhotoExt, "PGM");

  // A file that is no photo, or a missing file, gives 0 but is still stored whole as szPhotoPath,
  // and szPhotoExt is kept.
  EXPECT_EQ(G::ChangePhotoPath(Path("f/list.txt").c_str()), 0);
  EXPECT_EQ(std::string(G::szPhotoPath), Path("f/list.txt"));
  EXPECT_STREQ(G::szPhotoExt, "PGM");

  EXPECT_EQ(G::ChangePhotoPath(Path("f/none.jpg").c_str()), 0);
  EXPECT_EQ(std::string(G::szPhotoPath), Path("f/none.jpg"));

  testing::internal::CaptureStdout();
  // kPathMax characters plus the NUL need kPathMax+1 bytes, one more than the buffer holds.
  EXPECT_EQ(G::ChangePhotoPath(std::string(G::kPathMax, 'a').c_str()), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: "), std::string::npos);
  EXPECT_EQ(std::string(G::szPhotoPath), Path("f/none.jpg")) << "a path that does not fit is refused whole";

  // A relative input is made absolute, so a later change of working
  // directory cannot turn it into another file.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // The result is kept in a local so the working directory goes back right after the call, before
  // anything is checked.
  int relative = G::ChangePhotoPath("f/img.PGM");
  ASSERT_EQ(chdir(start_.c_str()), 0);
  EXPECT_EQ(relative, 1);
  EXPECT_EQ(std::string(G::szPhotoPath), Path("f/"));
  strcpy(G::szPhotoExt, saved_ext.c_str());
}

TEST_F(TempFolder, FileListMatchesExtensionWithoutCase) {
  MakeDir("p");
  // Among these names only "a.jpg", "b.JPG" and "e.Jpg" end in ".jpg" ignoring case; "c.jpeg",
  // "d.jpg.txt" and the dot-less "jpg" must be left out.
  for (const char* n : {"a.jpg", "b.JPG", "c.jpeg", "d.jpg.txt", "jpg", "e.Jpg"}) Touch(Path("p/") + n);
  std::vector<std::string> list = {"kept"};
  G::GetFileList(Path("p").c_str(), "jpg", list);
  // The list is appended to: the entry "kept" stays in front of the found names.
  EXPECT_EQ(Sorted(list), Sorted({"kept", Path("p/a.jpg"), Path("p/b.JPG"), Path("p/e.Jpg")}));
  // A missing folder adds nothing and leaves the four entries.
  G::GetFileList(Path("nothing").c_str(), "jpg", list);
  EXPECT_EQ(list.size(), 4u);
}

TEST_F(TempFolder, PhotoListOfFolderFallsBackToPpmThenPgm) {
  MakeDir("p");
  for (int i = 0; i < 5; ++i) Touch(Path("p/") + std::to_string(i) + ".ppm");
  Touch(Path("p/x.pgm"));
  Touch(Path("p/y.pgm"));
  std::vector<std::string> list;
  char path[G::kPathMax];
  strcpy(path, Path("p").c_str());
  testing::internal::CaptureStdout();
  // Given a folder with no jpg, the five ppm files are taken and the two pgm files are not, and
  // the count is printed with a tab and CRLF.
  G::GetPhotoList(path, list);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(list.size(), 5u);
  for (const std::string& s : list) EXPECT_EQ(G::GetFileEXT(s.c_str()), std::string("ppm"));
  EXPECT_NE(log.find("# Total Images:\t5\r\n"), std::string::npos) << log;

  // A photo stands for all photos of its folder with its extension.
  list.clear();
  strcpy(path, Path("p/x.pgm").c_str());
  testing::internal::CaptureStdout();
  G::GetPhotoList(path, list);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Sorted(list), Sorted({Path("p/x.pgm"), Path("p/y.pgm")}));
}

// List lines are split on whitespace, so "missing.jpg b.jpg" gives two entries and the blank line
// gives none. Relative names are joined to the list's folder, while an absolute name is kept.
TEST_F(TempFolder, PhotoListFromImageList) {
  MakeDir("set");
  MakeDir("other");
  Touch(Path("set/a.jpg"));
  Touch(Path("set/b.jpg"));
  Touch(Path("other/c.jpg"));
  // Names relative to the list's folder, a missing one, and an absolute
  // one as the program's own list writer leaves far-away photos.
  Touch(Path("set/list.txt"), "a.jpg\n\nmissing.jpg b.jpg\n" + Path("other/c.jpg") + "\n");
  std::vector<std::string> list;
  char path[G::kPathMax];
  strcpy(path, Path("set/list.txt").c_str());
  testing::internal::CaptureStdout();
  G::GetPhotoList(path, list);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a plain list prints nothing";
  // The missing photo stays, for the loader to count with the others.
  EXPECT_EQ(list, std::vector<std::string>(
                      {Path("set/a.jpg"), Path("set/missing.jpg"), Path("set/b.jpg"), Path("other/c.jpg")}));

  // Relative list path: names still resolve against the list's folder.
  list.clear();
  // Run with a relative list path from dir_. The working directory is checked unchanged right
  // after the call and then set back before the size check.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  strcpy(path, "set/list.txt");
  testing::internal::CaptureStdout();
  G::GetPhotoList(path, list);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Cwd(), dir_);
  ASSERT_EQ(chdir(start_.c_str()), 0);
  EXPECT_EQ(list.size(), 4u);
}

TEST_F(TempFolder, PhotoListFromFolderList) {
  MakeDir("a");
  MakeDir("b");
  Touch(Path("a/1.jpg"));
  Touch(Path("a/2.jpg"));
  Touch(Path("b/3.ppm"));
  // A list whose first line is "*" and whose other lines name folders, with and without a trailing
  // '/'. Each folder's photos follow in list order, and b/ yields its ppm file although a/ held
  // jpg files.
  Touch(Path("folders.txt"), "*\na/\nb\n");
  Touch(Path("empty.txt"));
  std::vector<std::string> list;
  char path[G::kPathMax];
  strcpy(path, Path("folders.txt").c_str());
  testing::internal::CaptureStdout();
  G::GetPhotoList(path, list);
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(Sorted({list[0], list[1]}), Sorted({Path("a/1.jpg"), Path("a/2.jpg")}));
  EXPECT_EQ(list[2], Path("b/3.ppm"));
  EXPECT_NE(log.find("# Total Images:\t3\r\n"), std::string::npos) << log;

  list.clear();
  strcpy(path, Path("empty.txt").c_str());
  testing::internal::CaptureStdout();
  // An empty list prints a total of 0, while a missing list file below prints nothing and adds
  // nothing.
  G::GetPhotoList(path, list);
  log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(list.empty());
  EXPECT_NE(log.find("# Total Images:\t0\r\n"), std::string::npos) << log;

  strcpy(path, Path("nothing.txt").c_str());
  testing::internal::CaptureStdout();
  G::GetPhotoList(path, list);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(list.empty());
}

TEST_F(TempFolder, StringLists) {
  Touch(Path("in.txt"), "12 /x/img1.jpg\n\nno match\nimg2 last");
  std::vector<std::string> all, keyed;
  // Blank lines are kept as empty strings, and a last line without a newline still counts.
  G::LoadStringList(Path("in.txt").c_str(), all);
  EXPECT_EQ(all, std::vector<std::string>({"12 /x/img1.jpg", "", "no match", "img2 last"}));
  // With a key, only lines holding it are kept, each cut to start at the key: "12 /x/img1.jpg"
  // gives "img1.jpg".
  G::LoadStringList(Path("in.txt").c_str(), keyed, "img");
  EXPECT_EQ(keyed, std::vector<std::string>({"img1.jpg", "img2 last"}));
  // A missing file leaves the vector as it was, with its two entries.
  G::LoadStringList(Path("missing.txt").c_str(), keyed);
  EXPECT_EQ(keyed.size(), 2u);

  ASSERT_EQ(G::SaveStringList(Path("in.txt").c_str(), {"a b", "", "c"}), 1);
  std::vector<std::string> back;
  G::LoadStringList(Path("in.txt").c_str(), back);
  EXPECT_EQ(back, std::vector<std::string>({"a b", "", "c"}));
  // ls -A also counts hidden names, so a dot-named temporary file left beside the list would raise
  // the count above one.
  std::string cmd = "ls -A '" + dir_ + "' | wc -l";
  FILE* ls = popen(cmd.c_str(), "r");
  int entries = 0;
  ASSERT_EQ(fscanf(ls, "%d", &entries), 1);
  pclose(ls);
  EXPECT_EQ(entries, 1) << "no temporary file left beside the list";
}

TEST_F(TempFolder, FailedListWriteKeepsTheOldFile) {
  // The rename cannot replace a folder: the write fails after the data went out.
  MakeDir("taken");
  Touch(Path("taken/inside"), "old");
  testing::internal::CaptureStdout();
  // The saved file is 0 and an ERROR is printed. Reading "taken/inside" with a minimum of 3 bytes
  // must still give 4, so its 3-byte content survived.
  EXPECT_EQ(G::SaveStringList(Path("taken").c_str(), {"new"}), 0);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("ERROR: "), std::string::npos) << log;
  EXPECT_EQ(G::GetFileExistence(Path("taken/inside").c_str(), 3), 4);

  // A folder the user may not write into; root ignores the permission.
  if (geteuid() == 0) return;
  MakeDir("ro");
  Touch(Path("ro/list.txt"), "old\n");
  // 0555 removes write permission on the folder, so the new list cannot be placed there.
  ASSERT_EQ(chmod(Path("ro").c_str(), 0555), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(G::SaveStringList(Path("ro/list.txt").c_str(), {"new"}), 0);
  log = testing::internal::GetCapturedStdout();
  // Write permission is restored before the checks, so TearDown can still remove the folder if one
  // of them fails.
  ASSERT_EQ(chmod(Path("ro").c_str(), 0755), 0);
  EXPECT_NE(log.find("ERROR: "), std::string::npos) << log;
  std::vector<std::string> back;
  G::LoadStringList(Path("ro/list.txt").c_str(), back);
  EXPECT_EQ(back, std::vector<std::string>({"old"}));
}

// A name that is there but is no regular file (a pipe, a device such as
// /dev/full, or a link to one) is never replaced by a plain file: every
// writer that renames over its target refuses it and says why.
TEST_F(TempFolder, WritersNeverReplaceWhatIsNoRegularFile) {
  // A named pipe and a link to it: the writers must refuse both by name and leave each of the same
  // type.
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink(Path("pipe").c_str(), Path("link").c_str()), 0);
  const char* const names[] = {"pipe", "link"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string target = Path(name);
    const std::string said = "ERROR: unable to write " + target + " (it is there and is no regular file)\r\n";
    // Each writer returns 0 and prints exactly the same message; the check routine refuses just as
    // the real writers do.
    const std::pair<const char*, std::function<int()>> writers[] = {
        {"whole file", [&] { return G::WriteWholeFile(target.c_str(), "x", 1); }},
        {"check", [&] { return G::CanWriteWholeFile(target.c_str()); }},
        {"string list", [&] { return G::SaveStringList(target.c_str(), {"new"}); }},
    };
    for (const auto& w : writers) {
      SCOPED_TRACE(w.first);
      testing::internal::CaptureStdout();
      EXPECT_EQ(w.second(), 0);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), said);
      struct stat st;
      ASSERT_EQ(lstat(Path("pipe").c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      ASSERT_EQ(lstat(Path("link").c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
  }
  // Nothing was left beside them.
  size_t left = 0;
  // Counts every entry in the folder: only the pipe and the link may remain.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) left += entry.path().filename() != "";
  EXPECT_EQ(left, 2u);
}

// A link at the name is written through, to its target, made when it is not
// there yet; a link that leads nowhere a file can be made is refused, and
// the link itself stays a link either way.
TEST_F(TempFolder, WritersWriteThroughLinks) {
  MakeDir("sub");
  Touch(Path("old.txt"), "old");
  struct Case {
    const char* link;
    std::string target;  // as the link holds it
    const char* written;  // the file that ends up with the text; null: refused
    const char* error;
  };
  // Relative link targets resolve against the link's own folder. "chain" leads through
  // "dangling-2" to "made-2.txt". A missing folder on the way or a link to itself are refused with
  // the system's error text.
  const Case cases[] = {
      {"to-old", Path("old.txt"), "old.txt", nullptr},
      {"dangling", "made.txt", "made.txt", nullptr},
      {"dangling-sub", "sub/made.txt", "sub/made.txt", nullptr},
      {"chain", "dangling-2", "made-2.txt", nullptr},
      {"nowhere", "missing/made.txt", nullptr, "No such file or directory"},
      {"loop", "loop", nullptr, "Too many levels of symbolic links"},
  };
  // The second hop of "chain" is made first, so it exists when the chain is followed.
  ASSERT_EQ(symlink("made-2.txt", Path("dangling-2").c_str()), 0);
  for (const Case& c : cases) ASSERT_EQ(symlink(c.target.c_str(), Path(c.link).c_str()), 0) << c.link;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string link = Path(c.link);
    // The writers run in this order on each link, so the string list runs last and its "list" is
    // the content read back.
    const std::pair<const char*, std::function<int()>> writers[] = {
        {"check", [&] { return G::CanWriteWholeFile(link.c_str()); }},
        {"whole file", [&] { return G::WriteWholeFile(link.c_str(), "new\n", 4); }},
        {"string list", [&] { return G::SaveStringList(link.c_str(), {"list"}); }},
    };
    for (const auto& w : writers) {
      SCOPED_TRACE(w.first);
      testing::internal::CaptureStdout();
      EXPECT_EQ(w.second(), c.written ? 1 : 0);
      const std::string log = testing::internal::GetCapturedStdout();
      if (c.error) EXPECT_EQ(log, "ERROR: unable to write " + link + " (" + c.error + ")\r\n");
      else EXPECT_EQ(log, "");
      struct stat st;
      // Whether written or refused, the name itself must still be a link and not a regular file
      // put in its place.
      ASSERT_EQ(lstat(link.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    if (c.written) {
      std::vector<std::string> back;
      G::LoadStringList(Path(c.written).c_str(), back);
      EXPECT_EQ(back, std::vector<std::string>({"list"}));
    }
  }
  // A refused write must not create the missing folder on its way.
  EXPECT_FALSE(std::filesystem::exists(Path("missing")));
  // Nothing was left beside them.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

// In a sticky folder that anyone may write in (a shared /tmp), a link is
// followed only where the kernel's protected-symlinks rule follows it: a
// link of the writer, or of the folder's owner. A link another user planted
// there is refused with an ERROR naming it, at every hop of a chain and in
// the folders on the way; its target is left as it was. The links of other
// users need root to make: as anyone else only the followed rows run.
TEST_F(TempFolder, WritersFollowOnlyTheLinksTheKernelWouldInASharedFolder) {
  // A user id other than the writer's, given to links and a folder so they count as another
  // user's; only root may lchown to it.
  const uid_t other = 65534;
  const bool root = geteuid() == 0;
  MakeDir("shared");
  MakeDir("theirs");  // a shared folder of another user
  MakeDir("home");
  // 01777 is the sticky bit plus write access for everyone, the state of a shared folder.
  ASSERT_EQ(chmod(Path("shared").c_str(), 01777), 0);
  ASSERT_EQ(chmod(Path("theirs").c_str(), 01777), 0);
  if (root) {
    ASSERT_EQ(lchown(Path("theirs").c_str(), other, other), 0);
  }
  auto link = [&](const std::string& name, const std::string& to, bool foreign) {
    ASSERT_EQ(symlink(to.c_str(), Path(name).c_str()), 0) << name;
    if (foreign) {
      ASSERT_EQ(lchown(Path(name).c_str(), other, other), 0) << name;
    }
  };
  struct Case {
    const char* name;
    const char* target;   // the file in home/ the write would reach
    const char* refused;  // the link named by the refusal; null: written through
  };
  // "chain" is my link in the shared folder leading to another user's link there, so it is refused
  // at the second hop. "dir" is another user's link used as a folder on the way, so paths through
  // it are refused at it, even when reached through my own link.
  const Case cases[] = {
      {"shared/mine.txt", "home/mine.txt", nullptr},
      {"shared/planted.txt", "home/planted.txt", "shared/planted.txt"},
      // The folder's owner may have links of its own followed.
      {"theirs/owners.txt", "home/owners.txt", nullptr},
      {"shared/chain.txt", "home/chain.txt", "shared/second.txt"},
      {"shared/dir/through.txt", "home/through.txt", "shared/dir"},
      {"shared/mine-via.txt", "home/via.txt", "shared/dir"},
  };
  if (root) {
    link("shared/planted.txt", Path("home/planted.txt"), true);
    link("theirs/owners.txt", Path("home/owners.txt"), true);
    link("shared/second.txt", Path("home/chain.txt"), true);
    link("shared/dir", Path("home"), true);
  }
  link("shared/mine.txt", Path("home/mine.txt"), false);
  link("shared/chain.txt", "second.txt", false);
  link("shared/mine-via.txt", Path("shared/dir/via.txt"), false);
  for (const Case& c : cases) {
    // Rows that expect a refusal need links of another user, which only root makes, so other users
    // skip them.
    if (c.refused && !root) continue;
    SCOPED_TRACE(c.name);
    const std::string name = Path(c.name);
    const std::string target = Path(c.target);
    const std::pair<const char*, std::function<int()>> writers[] = {
        {"check", [&] { return G::CanWriteWholeFile(name.c_str()); }},
        {"whole file", [&] { return G::WriteWholeFile(name.c_str(), "new\n", 4); }},
        {"string list", [&] { return G::SaveStringList(name.c_str(), {"list"}); }},
    };
    for (const auto& w : writers) {
      SCOPED_TRACE(w.first);
      // The target is reset before each writer, so a refused write can be seen to leave "kept" and
      // each followed write starts from the same file.
      Touch(target, "kept\n");
      testing::internal::CaptureStdout();
      EXPECT_EQ(w.second(), c.refused ? 0 : 1);
      const std::string log = testing::internal::GetCapturedStdout();
      if (c.refused) {
        EXPECT_EQ(log, "ERROR: unable to write " + name + " (the link " + Path(c.refused) +
                           " is another user's, in a sticky folder that anyone may write in: it is not followed)\r\n");
        std::vector<std::string> back;
        G::LoadStringList(target.c_str(), back);
        EXPECT_EQ(back, std::vector<std::string>({"kept"}));
      } else {
        EXPECT_EQ(log, "");
      }
    }
    // A full name keeps a refused link's own name: the write that follows is
    // refused, not sent to the target.
    char full[G::kPathMax];
    snprintf(full, sizeof(full), "%s", name.c_str());
    G::GetFullFilePath(full);
    EXPECT_EQ(std::string(full), c.refused ? name : target);
  }
  // Nothing was left beside them.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(TempFolder, InitFindsProgramFolderAndKeepsWorkingDirectory) {
  // PATH is copied before InitGlobalUtil changes it, so it can be set back at the end.
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  G::InitGlobalUtil();
  char exe[PATH_MAX];
  // readlink does not end its result with a NUL, so one byte is kept free and the end is set by
  // hand.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  // The folder keeps its trailing '/', as szWorkPath is expected to.
  std::string folder(exe, strrchr(exe, '/') + 1);
  EXPECT_EQ(std::string(G::szWorkPath), folder);
  EXPECT_EQ(std::string(G::szStartPath), start_);
  std::string path = getenv("PATH");
  // PATH must start with the program folder without its trailing '/'.
  EXPECT_EQ(path.compare(0, folder.size() - 1, folder.substr(0, folder.size() - 1)), 0) << path;
  EXPECT_STREQ(setlocale(LC_NUMERIC, nullptr), "C");
  // InitGlobalUtil also switches numbers to the "C" locale and installs DevilLoadImage as
  // BitmapRGBI's loader for external images.
  EXPECT_EQ(BitmapRGBI::ExternalImageLoadFunc, &G::DevilLoadImage);
  if (G::szSiftBin[0]) {
    EXPECT_EQ(G::szSiftBin[0], '/');
  }
  // Without a PATH there is nothing to keep: no empty entry, which would
  // search the working directory.
  unsetenv("PATH");
  G::InitGlobalUtil();
  // With no PATH, it becomes the program folder alone.
  EXPECT_EQ(std::string(getenv("PATH")), folder.substr(0, folder.size() - 1));
  // The saved PATH is set back for the rest of the process.
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
