/*
 * Tests the pure rules behind the file commands. They cover which writer a save name selects and
 * the path it ends up with, how dialog suggestion text is split, and which names count as an image
 * list. They also cover which paths are accepted as a model to load at start or from a dialog,
 * including the length limit. Refusals are checked through the captured log, whose error lines
 * start with "ERROR: ".
 */
#include "gui/logic/FileCommandRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/LogRecorder.h"

namespace {

using LogCapture = korv_test::LogRecorder;

TEST(FileCommandRules, SaveWriterByExtension) {
  struct Case {
    const char* name;
    SaveWriter writer;
    const char* path;
  };
  // Extensions match regardless of case and only in the last path component. Any name that maps to
  // no other writer is saved as a model, with ".nvm" appended unless it already ends in it.
  const Case cases[] = {
      {"/d/m.PLY", kSavePly, "/d/m.PLY"},
      {"/d/m.ply", kSavePly, "/d/m.ply"},
      {"list.txt", kSaveImageList, "list.txt"},
      {"run.Cmd", kSaveCommand, "run.Cmd"},
      {"pts.gcp", kSaveControlPoints, "pts.gcp"},
      {"b.out", kSaveBundler, "b.out"},
      {"t.ALN", kSaveTransform, "t.ALN"},
      {"/d/model", kSaveModel, "/d/model.nvm"},
      {"/d/m.nvm", kSaveModel, "/d/m.nvm"},
      {"/d/m.NVM", kSaveModel, "/d/m.NVM"},
      {"/d/m.nvm.bak", kSaveModel, "/d/m.nvm.bak.nvm"},
      {"/d/photo.jpg", kSaveModel, "/d/photo.jpg.nvm"},
      {"/d.ply/model", kSaveModel, "/d.ply/model.nvm"},  // a dot in a folder is no extension
      {"/d/m.gcpx", kSaveModel, "/d/m.gcpx.nvm"},
  };
  for (const Case& c : cases) {
    const SaveChoice choice = ChooseSaveWriter(c.name);
    EXPECT_EQ(choice.writer, c.writer) << c.name;
    EXPECT_EQ(choice.path, c.path) << c.name;
  }
}

TEST(FileCommandRules, SuggestionSplit) {
  EXPECT_EQ(SplitSuggestions("A\nB\n\nA\nB"), (std::vector<std::string>{"A", "B", "B"}));
  EXPECT_EQ(SplitSuggestions("\n\nfx cx fy cy r"), (std::vector<std::string>{"fx cx fy cy r"}));
  EXPECT_EQ(SplitSuggestions("x\ny\nx\n"), (std::vector<std::string>{"x", "y"}));
  // Empty and null text both yield no suggestions.
  EXPECT_TRUE(SplitSuggestions("").empty());
  EXPECT_TRUE(SplitSuggestions(nullptr).empty());
}

TEST(FileCommandRules, ImageListNameIsExactlyTxt) {
  EXPECT_TRUE(IsImageListName("/p/list.txt"));
  // Only lower-case ".txt" counts, unlike the save writer's case-insensitive match. A ".txt" in a
  // folder name does not count either.
  EXPECT_FALSE(IsImageListName("/p/list.TXT"));
  EXPECT_FALSE(IsImageListName("/p/a.jpg"));
  EXPECT_FALSE(IsImageListName("/p.txt/a"));
}

TEST(FileCommandRules, StartModelPathMustEndInItsFirstNvm) {
  struct Case {
    const char* path;
    int loaded;
  };
  const Case cases[] = {
      {"/d/m.nvm", 1}, {"m.nvm", 1}, {"/d/m.nvm2", 0}, {"/d/m.NVM", 0}, {"/d/a.nvm.nvm", 0}, {"/d/m.nvm.bak", 0},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(CheckStartModelPath(c.path), c.loaded) << c.path;
    if (c.loaded) {
      EXPECT_EQ(log.text(), "") << c.path;
    } else {
      EXPECT_EQ(log.text().rfind("ERROR: ", 0), 0u) << c.path;
      EXPECT_NE(log.text().find(c.path), std::string::npos) << log.text();
    }
  }
}

TEST(FileCommandRules, PathsOf6000CharactersAreRefusedNotCut) {
  // 1 + 5994 + 4 = 5999 characters fits. One more 'a' makes 6000, which both checks refuse with an
  // error instead of truncating.
  const std::string fits = "/" + std::string(5994, 'a') + ".nvm";  // 5999 characters
  const std::string too_long = "/" + std::string(5995, 'a') + ".nvm";
  {
    LogCapture log;
    EXPECT_EQ(CheckDialogPath(fits.c_str()), 1);
    EXPECT_EQ(CheckStartModelPath(fits.c_str()), 1);
    EXPECT_EQ(log.text(), "");
  }
  // The same too-long path goes through both checkers via a list of function pointers.
  for (int (*check)(const char*) : {CheckDialogPath, CheckStartModelPath}) {
    LogCapture log;
    EXPECT_EQ(check(too_long.c_str()), 0);
    EXPECT_EQ(log.text().rfind("ERROR: ", 0), 0u);
  }
}

}  // namespace
