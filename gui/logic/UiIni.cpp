#include "gui/logic/UiIni.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "gui/logic/Console.h"

namespace {

void SkipLine(std::istream& in) { in.ignore(std::numeric_limits<std::streamsize>::max(), '\n'); }

// A flag flipped by -1 or the file's "v differs" rule: 0 becomes 1, any
// other value 0.
int Flipped(int flag) { return flag == 0 ? 1 : 0; }

// The words of the rest of the line joined by single blanks, up to a
// word that begins a comment.
std::string RestOfLineWords(std::istream& in) {
  std::string line;
  std::getline(in, line);
  std::istringstream words(line);
  std::string word, label;
  while (words >> word && word[0] != '#') {
    if (!label.empty()) label += ' ';
    label += word;
  }
  return label;
}

void ReadMenuLabel(const std::string& key, std::istream& in, UiIniSettings& settings) {
  std::string label = RestOfLineWords(in);
  if (label.empty()) return;
  std::string name = key;
  // menu_<digits> names a command's action "id<digits>"; other keys name
  // submenus and stay as written.
  if (key.size() > 5 && key[5] >= '1' && key[5] <= '9') name = "id" + key.substr(5);
  settings.label_overrides.emplace_back(name, label);
}

// A whole word that is an int; false for "abc", "1x" or one beyond int.
bool WholeInt(const std::string& word, int* value) {
  if (word.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(word.c_str(), &end, 10);
  if (*end != 0 || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
  *value = int(v);
  return true;
}

void WarnDefault(const std::string& key, const std::string& value, const char* rule, const char* kept) {
  GlobalTasks::GlobalPrintFormated("WARNING: ui.ini: %s %.64s is not %s; %s is used\r\n", key.c_str(),
                                   value.c_str(), rule, kept);
}

}  // namespace

void UiIni::Parse(std::istream& in, UiIniSettings& settings) {
  settings.label_overrides.clear();
  while (in) {
    if (in.peek() == '#') {
      SkipLine(in);
      continue;
    }
    std::string key;
    if (!(in >> key)) break;
    if (key[0] == '#') {
      SkipLine(in);
    } else if (key == "ui_dark_background") {
      std::string word;
      int v = 0;
      if (!(in >> word)) break;
      if (WholeInt(word, &v)) {
        settings.dark_background = v == -1 ? Flipped(settings.dark_background) : v;
      } else {
        WarnDefault(key, word, "a whole number (-1 flips the background)", "the view's own background");
      }
    } else if (key == "ui_logviewer_detached") {
      int v;
      if (in >> v) settings.log_detached.push_back(v);
    } else if (key == "ui_view_dimension") {
      std::string words[2];
      if (!(in >> words[0] >> words[1])) break;
      int w = 0, h = 0;
      if (WholeInt(words[0], &w) && WholeInt(words[1], &h) && w >= 1 && h >= 1 && w <= kMaxViewSide &&
          h <= kMaxViewSide) {
        settings.view_width = w;
        settings.view_height = h;
      } else {
        char rule[64];
        snprintf(rule, sizeof(rule), "a width and a height from 1 to %d", kMaxViewSide);
        WarnDefault(key, words[0] + " " + words[1], rule, "the window's own size");
        settings.view_width = settings.view_height = 0;
      }
    } else if (key == "ui_perspective_view") {
      int v = 0;
      if (!(in >> v)) v = 0;
      if (v != settings.perspective_3d) settings.perspective_3d = Flipped(settings.perspective_3d);
    } else if (key == "ui_show_research") {
      int v;
      if (in >> v) settings.show_research = v;
    } else if (key == "ui_listen_address") {
      std::string address;
      in_addr parsed;
      if (!(in >> address)) break;
      if (inet_pton(AF_INET, address.c_str(), &parsed) == 1) {
        settings.listen_address = address;
      } else {
        WarnDefault(key, address, "an IPv4 address", "127.0.0.1");
        settings.listen_address = "127.0.0.1";
      }
    } else if (key.compare(0, 5, "menu_") == 0) {
      ReadMenuLabel(key, in, settings);
    }
  }
}

int UiIni::Load(const std::string& folder, UiIniSettings& settings) {
  const std::string path = folder + "/ui.ini";
  // Without the file the window keeps its defaults; one that is there but
  // cannot be read (a folder opens as a stream and reads as nothing) is said.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  const std::string why = GlobalUtil::WhyUnreadable(path.c_str(), false);
  std::ifstream in;
  if (why.empty()) in.open(path);
  if (!in.is_open()) {
    GlobalTasks::GlobalPrintFormated("ERROR: unable to read %s (%s): the defaults are used\r\n", path.c_str(),
                                     why.empty() ? "it cannot be opened" : why.c_str());
    return 0;
  }
  in.imbue(std::locale::classic());
  Parse(in, settings);
  return 1;
}
