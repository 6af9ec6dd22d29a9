#include "gui/logic/UiIni.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "engine/tests/LogRecorder.h"

namespace {

UiIniSettings Read(const std::string& text, int dark = 0, int perspective = 0) {
  UiIniSettings settings;
  settings.dark_background = dark;
  settings.perspective_3d = perspective;
  std::istringstream in(text);
  UiIni::Parse(in, settings);
  return settings;
}

TEST(UiIni, FlagsAndSizes) {
  struct Case {
    const char* text;
    int dark_before, perspective_before;
    int dark, perspective, width, height, research;
  };
  const Case cases[] = {
      {"ui_dark_background -1", 0, 0, 1, 0, 0, 0, 1},
      {"ui_dark_background -1", 1, 0, 0, 0, 0, 0, 1},
      {"ui_dark_background -1", 7, 0, 0, 0, 0, 0, 1},
      {"ui_dark_background 5", 0, 0, 5, 0, 0, 0, 1},
      {"ui_view_dimension 800 600\nui_show_research 0", 0, 0, 0, 0, 800, 600, 0},
      // Comment lines and comment rests of lines change nothing.
      {"# ui_dark_background 1 ui_view_dimension 800 600\n", 0, 0, 0, 0, 0, 0, 1},
      {"ui_show_research 0 #ui_view_dimension 800 600\nui_dark_background 1", 0, 0, 1, 0, 0, 0, 0},
      {"#ui_dark_background 1\n", 0, 0, 0, 0, 0, 0, 1},
      // Perspective flips when the value differs from the view's flag.
      {"ui_perspective_view 1", 0, 0, 0, 1, 0, 0, 1},
      {"ui_perspective_view 1", 0, 1, 0, 1, 0, 0, 1},
      {"ui_perspective_view 0", 0, 3, 0, 0, 0, 0, 1},
      // An unreadable perspective value counts as 0, and reading stops.
      {"ui_perspective_view yes ui_dark_background 1", 0, 1, 0, 0, 0, 0, 1},
      // A bad int leaves its option and stops the reading.
      {"ui_show_research x ui_dark_background 1", 0, 0, 0, 0, 0, 0, 1},
      // A size or background that is no such value is warned of, and
      // reading goes on.
      {"ui_view_dimension 800 tall ui_show_research 0", 0, 0, 0, 0, 0, 0, 0},
      // Unknown keys take the next word along.
      {"ui_unknown 1 ui_dark_background 2", 0, 0, 2, 0, 0, 0, 1},
      {"UI_DARK_BACKGROUND 1", 0, 0, 0, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const UiIniSettings s = Read(c.text, c.dark_before, c.perspective_before);
    EXPECT_EQ(s.dark_background, c.dark);
    EXPECT_EQ(s.perspective_3d, c.perspective);
    EXPECT_EQ(s.view_width, c.width);
    EXPECT_EQ(s.view_height, c.height);
    EXPECT_EQ(s.show_research, c.research);
  }
}

TEST(UiIni, MenuLabelOverrides) {
  const UiIniSettings s = Read(
      "menu_33041   Build    Model \n"
      "menu_104 About it\n"
      "menu_file Files\n"
      "menu_33042\n"
      "menu_0x Zero # not part of it\n"
      "ui_show_research 0\n");
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(s.label_overrides, (std::vector<Pair>{{"id33041", "Build Model"},
                                                  {"id104", "About it"},
                                                  {"menu_file", "Files"},
                                                  {"menu_0x", "Zero"}}));
  EXPECT_EQ(s.show_research, 0);  // the line after an empty override is read
}

TEST(UiIni, LogViewerLinesAreKeptInOrderAndAMissingFileChangesNothing) {
  EXPECT_EQ(Read("ui_logviewer_detached 1\nui_logviewer_detached 0").log_detached, (std::vector<int>{1, 0}));
  UiIniSettings settings;
  settings.label_overrides.emplace_back("id104", "kept");
  EXPECT_EQ(UiIni::Load("/nonexistent/folder", settings), 0);
  EXPECT_EQ(settings.label_overrides.size(), 1u);
}

// A folder in the file's place opens as a stream but reads as nothing: said,
// and the settings stay as they were.
TEST(UiIni, AFolderInTheFilesPlaceIsAnErrorNamingIt) {
  char pattern[] = "/tmp/korv_uiini_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  ASSERT_EQ(mkdir((folder + "/ui.ini").c_str(), 0700), 0);
  UiIniSettings settings;
  settings.label_overrides.emplace_back("id104", "kept");
  testing::internal::CaptureStdout();
  EXPECT_EQ(UiIni::Load(folder, settings), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: unable to read " + folder + "/ui.ini (it is a folder): the defaults are used\r\n");
  EXPECT_EQ(settings.label_overrides.size(), 1u);
  rmdir((folder + "/ui.ini").c_str());
  rmdir(folder.c_str());
}

// A value the window cannot use is named in a warning and the default
// stays; the keys after it are still read.
TEST(UiIni, UnusableValuesAreWarnedOfAndTheDefaultStays) {
  struct Case {
    const char* text;
    int dark, width, height;
    const char* address;
    const char* warning;  // "" for none
  };
  const Case cases[] = {
      {"ui_listen_address 999.1.1.1 ui_show_research 0", 0, 0, 0, "127.0.0.1",
       "WARNING: ui.ini: ui_listen_address 999.1.1.1 is not an IPv4 address; 127.0.0.1 is used\r\n"},
      {"ui_listen_address localhost", 0, 0, 0, "127.0.0.1", "ui_listen_address localhost is not an IPv4 address"},
      {"ui_view_dimension 0 600", 0, 0, 0, "127.0.0.1",
       "WARNING: ui.ini: ui_view_dimension 0 600 is not a width and a height from 1 to 32767; the window's own size "
       "is used\r\n"},
      {"ui_view_dimension 800 99999999999", 0, 0, 0, "127.0.0.1", "ui_view_dimension 800 99999999999 is not"},
      {"ui_view_dimension -800 600", 0, 0, 0, "127.0.0.1", "ui_view_dimension -800 600 is not"},
      {"ui_view_dimension 800x 600", 0, 0, 0, "127.0.0.1", "ui_view_dimension 800x 600 is not"},
      {"ui_dark_background yes", 0, 0, 0, "127.0.0.1",
       "WARNING: ui.ini: ui_dark_background yes is not a whole number (-1 flips the background); the view's own "
       "background is used\r\n"},
      {"ui_dark_background 1x ui_view_dimension 800 600", 0, 800, 600, "127.0.0.1", "ui_dark_background 1x is not"},
      {"ui_dark_background 1 ui_view_dimension 32767 1 ui_listen_address 0.0.0.0", 1, 32767, 1, "0.0.0.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    korv_test::LogRecorder log;
    const UiIniSettings s = Read(c.text);
    EXPECT_EQ(s.dark_background, c.dark);
    EXPECT_EQ(s.view_width, c.width);
    EXPECT_EQ(s.view_height, c.height);
    EXPECT_EQ(s.listen_address, c.address);
    if (c.warning[0]) {
      EXPECT_TRUE(log.Has(c.warning)) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
  EXPECT_EQ(Read("ui_listen_address 999.1.1.1 ui_show_research 0").show_research, 0);
}

// The listener stays on the loopback address unless the file names another.
TEST(UiIni, ListenerAddress) {
  EXPECT_EQ(Read("").listen_address, "127.0.0.1");
  EXPECT_EQ(Read("ui_listen_address 0.0.0.0").listen_address, "0.0.0.0");
}

}  // namespace
