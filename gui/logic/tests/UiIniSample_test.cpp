/*
 * Tests the sample ui.ini text: the file in the folder named by KORV_BIN_DIR must equal
 * UiIniSample::Text and hold a commented line for every command entry, toolbar slot and listed
 * option. Uncommenting its option lines must parse back to the default settings, and its menu
 * lines to one label per command. Each listed option must also change some setting when read with
 * a non-default value.
 */
#include "gui/logic/UiIniSample.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "gui/logic/CommandTable.h"
#include "gui/logic/UiIni.h"

namespace {

std::string Shipped() {
  // A missing file reads as an empty string, which the first test stops on.
  std::ifstream in(std::string(KORV_BIN_DIR) + UiIniSample::kFileName);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sample as a user would take it into ui.ini: every line's leading '#'
// removed from the lines that begin "#<prefix>".
std::string Uncommented(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    // Keeps only lines where '#' is directly followed by the prefix: with "ui_", "#ui_x 1" becomes
    // "ui_x 1" while "# 104  ..." is left out.
    if (line.compare(0, 1 + prefix.size(), "#" + prefix) == 0) out += line.substr(1) + "\n";
  }
  return out;
}

std::string Collapsed(const std::string& label) {
  std::istringstream words(label);
  std::string word, out;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

TEST(UiIniSample, TheProgramFolderHoldsItAndNamesEveryCommand) {
  const std::string text = Shipped();
  ASSERT_FALSE(text.empty()) << "no " << UiIniSample::kFileName << " in " << KORV_BIN_DIR;
  EXPECT_EQ(text, UiIniSample::Text());
  // The sample must not carry the name of the file the program reads.
  EXPECT_STRNE(UiIniSample::kFileName, "ui.ini");

  std::set<std::string> lines;
  std::istringstream in(text);
  // Text from a "  #" trailing comment on is cut off; a line without one is kept whole.
  for (std::string line; std::getline(in, line);) lines.insert(line.substr(0, line.find("  #")));
  auto has_line_starting = [&](const std::string& start) {
    for (const std::string& line : lines) {
      if (line.compare(0, start.size(), start) == 0) return true;
    }
    return false;
  };
  for (const CommandEntry& entry : CommandTable::Entries()) {
    // Entries with an id are keyed "menu_" plus the id, others by their name, and the label
    // follows the key uncollapsed.
    const std::string key = entry.id ? "menu_" + std::to_string(entry.id) : std::string(entry.name);
    EXPECT_TRUE(has_line_starting("#" + key + " " + entry.label)) << key;
  }
  for (const ToolbarSlot& slot : CommandTable::kToolbar) {
    if (slot.separator) continue;
    // A toolbar line is '#', a blank, the slot id and two blanks.
    EXPECT_TRUE(has_line_starting("# " + std::to_string(slot.id) + "  ")) << slot.id;
  }
  for (const UiIniOption& option : UiIniSample::Options()) {
    // The option line must appear exactly, as '#', the key, a blank and its value.
    EXPECT_TRUE(lines.count("#" + std::string(option.key) + " " + option.value)) << option.key;
  }
}

TEST(UiIniSample, TakenIntoUiIniItKeepsTheDefaultsAndTheLabels) {
  const std::string text = UiIniSample::Text();
  // Every line of the sample is a comment: shipping it changes nothing
  // even if it were read as ui.ini.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.empty() || line[0] == '#') << line;

  UiIniSettings defaults;
  UiIniSettings options;
  std::istringstream option_lines(Uncommented(text, "ui_"));
  // The option values in the sample must be the defaults, so parsing them changes nothing.
  UiIni::Parse(option_lines, options);
  EXPECT_EQ(options.dark_background, defaults.dark_background);
  EXPECT_EQ(options.perspective_3d, defaults.perspective_3d);
  EXPECT_EQ(options.view_width, defaults.view_width);
  EXPECT_EQ(options.view_height, defaults.view_height);
  EXPECT_EQ(options.show_research, defaults.show_research);
  EXPECT_EQ(options.listen_address, defaults.listen_address);
  EXPECT_EQ(options.log_detached, std::vector<int>{0});  // docked, as without the line

  UiIniSettings labels;
  std::istringstream menu_lines(Uncommented(text, "menu_"));
  UiIni::Parse(menu_lines, labels);
  // One override per command entry, in table order, named by the entry's name and holding its
  // label with the blanks collapsed.
  ASSERT_EQ(labels.label_overrides.size(), CommandTable::Entries().size());
  for (size_t k = 0; k < labels.label_overrides.size(); ++k) {
    const CommandEntry& entry = CommandTable::Entries()[k];
    EXPECT_EQ(labels.label_overrides[k].first, entry.name);
    EXPECT_EQ(labels.label_overrides[k].second, Collapsed(entry.label));
  }
}

TEST(UiIniSample, EveryListedOptionIsOneTheWindowReads) {
  for (const UiIniOption& option : UiIniSample::Options()) {
    UiIniSettings read;
    // The address must be one the listener can bind.
    const bool address = std::string(option.key) == "ui_listen_address";
    // Every other option gets "7 7", a value differing from its default.
    std::istringstream in(std::string(option.key) + (address ? " 10.0.0.7\n" : " 7 7\n"));
    UiIni::Parse(in, read);
    const UiIniSettings d;
    // Any field that differs from a fresh UiIniSettings, or a non-empty log_detached, shows that
    // the option was read.
    const bool changed = read.dark_background != d.dark_background || read.perspective_3d != d.perspective_3d ||
                         read.view_width != d.view_width || read.view_height != d.view_height ||
                         read.show_research != d.show_research || read.listen_address != d.listen_address ||
                         !read.log_detached.empty();
    EXPECT_TRUE(changed) << option.key;
  }
}

}  // namespace
