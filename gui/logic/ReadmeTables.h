#ifndef KORV_GUI_LOGIC_READMETABLES_H_
#define KORV_GUI_LOGIC_READMETABLES_H_

#include <string>
#include <vector>

// The README's tables of the window's keys and console words, made from the
// key map's and the console's own tables so that they cannot drift. The
// README holds each between two marker lines; a test checks that it equals
// what is made here, and make-readme-tables writes it in.
class ReadmeTables {
 public:
  // The names of the tables, in the order the README holds them.
  static const std::vector<std::string>& Names();
  // A table in markdown, one line per row, ending in a newline.
  static std::string Table(const std::string& name);
  static std::string BeginMarker(const std::string& name);
  static std::string EndMarker(const std::string& name);
  // The README text with every marked table made anew. false, with *error
  // saying what, when a table's markers are missing, repeated or out of order.
  static bool Update(const std::string& readme, std::string* updated, std::string* error);
};

#endif  // KORV_GUI_LOGIC_READMETABLES_H_
