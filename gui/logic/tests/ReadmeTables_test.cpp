/*
 * Ties README.md to ReadmeTables. Update replaces the text between each named table's begin and
 * end markers with the table the program makes. When a marker is missing or repeated, Update fails
 * with an error naming the table. The first test checks that the README on disk already matches.
 * The second builds a small document to check that only the marked parts change, that a second
 * Update changes nothing, and that each row has content.
 */
#include "gui/logic/ReadmeTables.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Reads the file byte for byte; a file that cannot be opened yields an empty string, which the
// caller rejects.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line where two texts differ, for the failure message.
std::string FirstDifference(const std::string& a, const std::string& b) {
  // Steps through both texts one line at a time. An empty result means they are equal, and a text
  // that ends first shows as (end).
  std::istringstream x(a), y(b);
  std::string p, q;
  for (int line = 1;; ++line) {
    const bool more_x = bool(std::getline(x, p)), more_y = bool(std::getline(y, q));
    if (!more_x && !more_y) return "";
    if (!more_x || !more_y || p != q) {
      return "line " + std::to_string(line) + ":\n  README: " + (more_x ? p : "(end)") + "\n  made:   " +
             (more_y ? q : "(end)");
    }
  }
}

TEST(ReadmeTables, TheReadmeHoldsTheTablesTheProgramMakes) {
  // KORV_SOURCE_DIR is joined straight to the file name, so it has to end in a path separator.
  const std::string readme = ReadText(std::string(KORV_SOURCE_DIR) + "README.md");
  ASSERT_FALSE(readme.empty());
  std::string updated, error;
  ASSERT_TRUE(ReadmeTables::Update(readme, &updated, &error)) << error;
  EXPECT_TRUE(updated == readme)
      << "README.md's key or console tables are not the program's. Make them anew from the source folder with\n"
         "  build-test/build-tools/make-readme-tables README.md\nand review the change. First difference at "
      << FirstDifference(readme, updated);
}

TEST(ReadmeTables, OnlyTheMarkedTablesAreMadeAnewAndEveryRowSaysSomething) {
  std::string text = "# Title\n\nBefore.\n";
  std::string expected = text;
  for (const std::string& name : ReadmeTables::Names()) {
    const std::string table = ReadmeTables::Table(name);
    ASSERT_NE(table.find("|---|---|\n"), std::string::npos) << name;
    // Skips the 10 characters of "|---|---|\n" so only body rows are counted.
    std::istringstream rows(table.substr(table.find("|---|---|\n") + 10));
    int count = 0;
    for (std::string row; std::getline(rows, row); ++count) {
      // "|  |" is an empty cell, a row that says nothing.
      EXPECT_EQ(row.find("|  |"), std::string::npos) << name << ": " << row;
    }
    EXPECT_GT(count, 3) << name;
    // Each table's markers hold a stale row in the input and the fresh table in the expected text,
    // and the text between tables must survive.
    text += ReadmeTables::BeginMarker(name) + "| stale | row |\n" + ReadmeTables::EndMarker(name) + "Between.\n";
    expected += ReadmeTables::BeginMarker(name) + table + ReadmeTables::EndMarker(name) + "Between.\n";
  }
  std::string updated, error;
  ASSERT_TRUE(ReadmeTables::Update(text, &updated, &error)) << error;
  EXPECT_EQ(updated, expected);
  std::string again;
  ASSERT_TRUE(ReadmeTables::Update(updated, &again, &error));
  EXPECT_EQ(again, updated);

  // A missing or repeated table is reported, never guessed at.
  const std::string keys = ReadmeTables::BeginMarker("keys");
  std::string no_keys = updated;
  no_keys.erase(no_keys.find(keys), keys.size());
  // Three inputs that must fail: no markers at all, a keys begin marker repeated at the front, and
  // a keys begin marker taken away.
  for (const std::string& bad : {std::string("# Title\n"), keys + updated, no_keys}) {
    error.clear();
    EXPECT_FALSE(ReadmeTables::Update(bad, &again, &error));
    EXPECT_NE(error.find("table "), std::string::npos) << error;
  }
}

}  // namespace
