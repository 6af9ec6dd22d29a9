#include "foundation/ConfigReader.h"

#include <strings.h>

#include <cstring>
#include <locale>
#include <sstream>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"

namespace {

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The whole token must be the number: "0,6" is not 0.
template <class T>
bool ParseNumber(const std::string& token, T& value) {
  std::istringstream in(token);
  in.imbue(std::locale::classic());
  T v;
  if (!(in >> v)) return false;
  if (in.peek() != std::char_traits<char>::eof()) return false;
  value = v;
  return true;
}

}  // namespace

bool ConfigReader::KeyIs(const std::string& key, const char* name) { return strcasecmp(key.c_str(), name) == 0; }

std::string ConfigReader::NamedFilePath(const std::string& naming_file, const char* name) {
  const size_t slash = naming_file.rfind('/');
  if (name[0] == '/' || slash == std::string::npos) return name;
  return naming_file.substr(0, slash + 1) + name;
}

bool ConfigReader::NextLine() {
  // Longer lines hold nothing a setting could take.
  const size_t kLineMax = 4096;
  line_.clear();
  line_cut_ = false;
  pos_ = 0;
  std::streambuf* sb = in_.rdbuf();
  // A file buffer throws when the system cannot read (a folder, an I/O
  // error): the text ends there, with badbit set for the caller to report.
  auto next = [&]() {
    try {
      return sb ? sb->sbumpc() : EOF;
    } catch (...) {
      in_.setstate(std::ios::badbit);
      return static_cast<int>(EOF);
    }
  };
  int c = next();
  if (c == EOF) return false;
  while (c != EOF && c != '\n') {
    if (line_.size() < kLineMax) line_.push_back(static_cast<char>(c));
    else line_cut_ = true;
    c = next();
  }
  ++line_no_;
  // Some editors begin a UTF-8 file with a byte-order mark.
  if (line_no_ == 1 && line_.compare(0, 3, "\xEF\xBB\xBF") == 0) line_.erase(0, 3);
  return true;
}

std::string ConfigReader::LineFrom(size_t from) const {
  if (from >= line_.size()) return std::string();
  size_t end = line_.size();
  while (end > from && IsWhite(line_[end - 1])) --end;
  return line_.substr(from, end - from);
}

bool ConfigReader::NextToken(std::string& token) {
  while (true) {
    while (pos_ < line_.size() && IsWhite(line_[pos_])) ++pos_;
    if (pos_ < line_.size()) break;
    if (!NextLine()) return false;
  }
  token_start_ = pos_;
  token_line_ = line_no_;
  while (pos_ < line_.size() && !IsWhite(line_[pos_])) ++pos_;
  token.assign(line_, token_start_, pos_ - token_start_);
  return true;
}

bool ConfigReader::NextKey(std::string& key) {
  while (NextToken(key)) {
    if (key[0] != '#') {
      key_ = key;
      key_start_ = token_start_;
      key_line_ = token_line_;
      return true;
    }
    SkipLine();
  }
  return false;
}

void ConfigReader::Skip(const char* why) {
  ++bad_lines_;
  GlobalTasks::GlobalPrintFormated("WARNING: %s line %d: %s for %s; line skipped\r\n", name_.c_str(), line_no_, why,
                                   key_.c_str());
  SkipLine();
}

// The reader of the key takes the next token as its value (Number): one
// that is no number makes it skip the key's line, or, on a later line,
// leaves it to be read as a key.
bool ConfigReader::SkipNumberValue(bool line_ends_at_key) {
  std::string token;
  if (!NextToken(token)) return false;
  double value;
  if (ParseNumber(token, value)) return true;
  if (line_ends_at_key) pos_ = token_start_;
  else SkipLine();
  return false;
}

void ConfigReader::SkipForeignKey(ValueShape shape) {
  const bool ends_at_key = line_.find_first_not_of(" \t\r\n\v\f", pos_) == std::string::npos;
  if (shape == kTextValue) {
    SkipLine();
    return;
  }
  int extra = 0;
  if (SkipNumberValue(ends_at_key) && shape == kNumberAndInt) ReadOptionalInt(extra);
}

void ConfigReader::SkipUnknown(const char* note) {
  GlobalTasks::GlobalPrintFormated("WARNING: %s line %d: unknown setting %s%s; line skipped\r\n", name_.c_str(),
                                   key_line_, key_.c_str(), note);
  const bool ends_at_key = line_.find_first_not_of(" \t\r\n\v\f", pos_) == std::string::npos;
  std::string kept = LineFrom(key_start_);
  SkipLine();
  // A value on a line of its own goes with its word, or it would be one
  // more word that is no setting.
  std::string token;
  if (ends_at_key && NextToken(token)) {
    double value;
    if (ParseNumber(token, value) && LineFrom(pos_).empty()) {
      kept += "\n" + LineFrom(0);
      SkipLine();
    } else {
      pos_ = token_start_;
    }
  }
  unknown_lines_.push_back(kept);
}

int ConfigReader::ReadOptionalInt(int& value) {
  size_t start = pos_;
  while (start < line_.size() && IsWhite(line_[start])) ++start;
  size_t end = start;
  while (end < line_.size() && !IsWhite(line_[end])) ++end;
  int number = 0;
  if (end == start || !ParseNumber(line_.substr(start, end - start), number)) return 0;
  value = number;
  pos_ = end;
  return 1;
}

// A value may stand on a later line. One that does not parse there is most
// likely the next key, so it is put back for NextKey.
template <class T>
int ConfigReader::Number(T& value) {
  std::string token;
  if (!NextToken(token)) {
    ++bad_lines_;
    GlobalTasks::GlobalPrintFormated("WARNING: %s: no value for %s at the end\r\n", name_.c_str(), key_.c_str());
    return 0;
  }
  if (ParseNumber(token, value)) return 1;
  if (token_line_ != key_line_) {
    pos_ = token_start_;
    ++bad_lines_;
    GlobalTasks::GlobalPrintFormated("WARNING: %s line %d: no value for %s; key skipped\r\n", name_.c_str(),
                                     key_line_, key_.c_str());
  } else {
    Skip("bad value");
  }
  return 0;
}

int ConfigReader::ReadValue(int& value) { return Number(value); }
int ConfigReader::ReadValue(float& value) { return Number(value); }
int ConfigReader::ReadValue(double& value) { return Number(value); }

std::string ConfigReader::RestOfLine() {
  std::string rest = line_.substr(pos_ < line_.size() ? pos_ : line_.size());
  SkipLine();
  return rest;
}

int ConfigReader::ReadText(char* value, size_t size) {
  bool cut = line_cut_;
  std::string clean = RestOfLine();
  clean.resize(strlen(clean.c_str()));
  if (!clean.empty()) {
    GlobalUtil::RemoveExtraWhiteSpace(&clean[0]);
    clean.resize(strlen(clean.c_str()));
    // Only white space: nothing to keep of it.
    if (clean.find_first_not_of(" \t\r\n") == std::string::npos) clean.clear();
  }
  if (cut || clean.size() + 1 > size) {
    Skip("text too long");
    return 0;
  }
  memcpy(value, clean.c_str(), clean.size() + 1);
  return 1;
}
