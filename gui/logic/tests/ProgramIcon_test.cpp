/*
 * Parses the icon from ProgramIcon::Xpm as an XPM image. A header gives width, height, colour
 * count and characters per pixel. Then come one palette line per colour and one string per pixel
 * row. White is the background colour.
 */
#include "gui/logic/ProgramIcon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

TEST(ProgramIcon, IsAWholeXpmWithWhiteAsItsBackground) {
  const char* const* xpm = ProgramIcon::Xpm();
  int width = 0, height = 0, colours = 0, chars = 0;
  ASSERT_EQ(sscanf(xpm[0], "%d %d %d %d", &width, &height, &colours, &chars), 4);
  EXPECT_EQ(width, 48);
  EXPECT_EQ(height, 48);
  ASSERT_EQ(chars, 1);
  // XpmLines must equal header plus palette plus rows; with 48 rows and, say, 4 colours that is
  // 53.
  ASSERT_EQ(ProgramIcon::XpmLines(), 1 + colours + height);

  std::map<char, std::string> palette;
  for (int c = 0; c < colours; ++c) {
    const std::string line = xpm[1 + c];
    // A palette line is one key character, " c #" and six hex digits: 1 + 4 + 6 = 11 characters.
    ASSERT_EQ(line.size(), 11u) << line;
    ASSERT_EQ(line.substr(1, 4), " c #") << line;
    // A key used twice would make the map keep only its first colour.
    EXPECT_TRUE(palette.emplace(line[0], line.substr(5)).second) << "colour twice: " << line;
  }
  char white = 0;
  for (const auto& entry : palette) {
    if (entry.second == "FFFFFF") white = entry.first;
  }
  ASSERT_NE(white, 0) << "no white, so nothing would be transparent";

  int drawn = 0;
  for (int y = 0; y < height; ++y) {
    const char* row = xpm[1 + colours + y];
    ASSERT_EQ(int(strlen(row)), width) << "row " << y;
    for (int x = 0; x < width; ++x) {
      ASSERT_TRUE(palette.count(row[x])) << "pixel " << x << "," << y;
      // Counts the picture pixels, meaning every pixel that is not white.
      drawn += row[x] != white;
    }
  }
  // The corners are clear, and most of the square is picture.
  const char* top = xpm[1 + colours];
  const char* bottom = xpm[colours + height];
  EXPECT_EQ(top[0], white);
  EXPECT_EQ(top[width - 1], white);
  EXPECT_EQ(bottom[0], white);
  EXPECT_EQ(bottom[width - 1], white);
  // More than three quarters of 48 x 48 = 2304 pixels, so over 1728, must be picture.
  EXPECT_GT(drawn, width * height * 3 / 4);
}

}  // namespace
