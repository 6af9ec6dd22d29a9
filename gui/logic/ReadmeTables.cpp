#include "gui/logic/ReadmeTables.h"

#include "gui/logic/Console.h"
#include "gui/logic/KeyMap.h"
#include "gui/logic/SavedViews.h"

namespace {

// A table cell: a '|' would end the cell.
std::string Cell(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return out;
}

std::string Code(const std::string& text) { return "`" + text + "`"; }

std::string Row(const std::string& a, const std::string& b) { return "| " + Cell(a) + " | " + Cell(b) + " |\n"; }

std::string ConsoleTableText(ConsoleTable table, const std::string& prefix) {
  std::string out = "| line | what it does |\n|---|---|\n";
  for (const ConsoleWordHelp& w : Console::Words(table)) out += Row(Code(prefix + w.line), w.help);
  return out;
}

}  // namespace

const std::vector<std::string>& ReadmeTables::Names() {
  static const std::vector<std::string> names = {"keys", "console", "console-task", "console-nv", "saved-views"};
  return names;
}

std::string ReadmeTables::Table(const std::string& name) {
  if (name == "keys") {
    std::string out = "| key | what it does |\n|---|---|\n";
    for (const KeyHelp& k : KeyMap::Help()) out += Row(k.name, k.help);
    return out;
  }
  if (name == "console") return ConsoleTableText(ConsoleTable::kAnyTime, "");
  if (name == "console-task") return ConsoleTableText(ConsoleTable::kNoTask, "");
  if (name == "console-nv") return ConsoleTableText(ConsoleTable::kNv, "nv ");
  if (name == "saved-views") {
    std::string out = "| line | what it does |\n|---|---|\n";
    for (const SavedViewAnimator::WordHelp& w : SavedViewAnimator::Words())
      out += Row(Code(std::string("am ") + w.word + w.args), w.help);
    return out;
  }
  return std::string();
}

std::string ReadmeTables::BeginMarker(const std::string& name) {
  return "<!-- table " + name +
         ": made from the program's own tables by build-tools/make-readme-tables; do not edit -->\n";
}

std::string ReadmeTables::EndMarker(const std::string& name) { return "<!-- end of table " + name + " -->\n"; }

bool ReadmeTables::Update(const std::string& readme, std::string* updated, std::string* error) {
  std::string out;
  size_t from = 0;
  for (const std::string& name : Names()) {
    const std::string begin = BeginMarker(name), end = EndMarker(name);
    const size_t b = readme.find(begin, from);
    const size_t e = b == std::string::npos ? b : readme.find(end, b + begin.size());
    if (b == std::string::npos || e == std::string::npos || readme.find(begin, b + 1) != std::string::npos) {
      *error = "the README needs the table " + name + " once, after the one before it, between the lines\n" + begin +
               end;
      return false;
    }
    out += readme.substr(from, b - from) + begin + Table(name) + end;
    from = e + end.size();
  }
  *updated = out + readme.substr(from);
  return true;
}
