/*
 * Cuts a command socket's byte stream into bounded lines and parses each line into a command id,
 * CTRL/SHIFT flags and a collapsed argument, and spots lines that come from a web client.
 * SocketLineReader buffers fed bytes in ready_ and moves them into pending_ as Next scans, so no
 * byte is scanned twice. ParseSocketLine and LooksLikeHttp then work on each complete line.
 */
#include "gui/logic/SocketLine.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Trimmed, with every run of white space as one blank.
std::string Collapse(const std::string& text, size_t from) {
  std::string out;
  bool gap = false;
  for (size_t i = from; i < text.size(); ++i) {
    if (IsBlank(text[i])) {
      // gap is set only once something has been written, so leading blanks vanish, and a trailing
      // gap is never written; for example, "  a \t b  " becomes "a b".
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out += text[i];
    }
  }
  return out;
}

}  // namespace

void SocketLineReader::Feed(const char* data, size_t size) { ready_.append(data, size); }

SocketLineReader::Result SocketLineReader::Next(std::string* line) {
  size_t used = 0;
  Result result = kNone;
  for (; used < ready_.size(); ++used) {
    const char c = ready_[used];
    if (c == '\n') {
      ++used;
      result = overflow_ ? kTooLong : kLine;
      break;
    }
    // Bytes past kMaxLine are dropped, but the line is still read up to its newline; for example,
    // a 1024-byte line sets overflow_ and comes back as kTooLong.
    if (pending_.size() < size_t(kMaxLine)) {
      pending_ += c == 0 ? ' ' : c;
    } else {
      overflow_ = true;
    }
  }
  // Scanned bytes leave ready_ even when no newline was found, since they already sit in pending_.
  ready_.erase(0, used);
  if (result == kNone) return kNone;
  line->clear();
  if (result == kLine) {
    line->swap(pending_);
    if (!line->empty() && line->back() == '\r') line->pop_back();
  }
  pending_.clear();
  overflow_ = false;
  return result;
}

bool LooksLikeHttp(const std::string& line) {
  size_t from = 0, to = line.size();
  while (from < to && IsBlank(line[from])) ++from;
  while (to > from && IsBlank(line[to - 1])) --to;
  const std::string text = line.substr(from, to - from);
  if (strncasecmp(text.c_str(), "host:", 5) == 0) return true;
  static const char* const kMethods[] = {"GET ",    "POST ",    "PUT ",   "HEAD ", "OPTIONS ",
                                         "DELETE ", "CONNECT ", "PATCH ", "TRACE "};
  bool method = false;
  for (const char* m : kMethods) method = method || text.compare(0, strlen(m), m) == 0;
  // Ends in " HTTP/1." and the minor version.
  const size_t n = text.size();
  // The version check uses fixed offsets: in "GET / HTTP/1.1" (14 bytes), bytes 5 to 12 are "
  // HTTP/1." and the last byte is a digit. Methods are compared case-sensitively; the Host header
  // is not.
  return method && n >= 9 && text.compare(n - 9, 8, " HTTP/1.") == 0 &&
         isdigit(static_cast<unsigned char>(text[n - 1]));
}

SocketLine ParseSocketLine(const std::string& line) {
  SocketLine parsed;
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  const bool signed_number = i < line.size() && (line[i] == '-' || line[i] == '+');
  if (signed_number) ++i;
  const size_t digits = i;
  long long id = 0;
  bool too_large = false;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    if (!too_large) id = id * 10 + (line[i] - '0');
    // Accumulation stops once the value passes INT_MAX, so a long run of digits cannot overflow
    // id.
    too_large = too_large || id > INT_MAX;
  }
  // "0" and "-0" are both ignored. A signed 33492 is not ignored; it falls through to kNoCommand.
  if (i == digits || (id == 0 && !too_large) || (id == 33492 && !signed_number)) return parsed;
  if (signed_number || too_large) {
    parsed.kind = SocketLine::kNoCommand;
    // The error quotes the sign as well; for example, "-5 x" gives "-5 is no command id".
    parsed.error = line.substr(digits - signed_number, i - digits + signed_number) + " is no command id";
    return parsed;
  }
  parsed.id = unsigned(id);
  if (id == 32978) {
    parsed.kind = SocketLine::kClose;
    return parsed;
  }
  parsed.kind = SocketLine::kCommand;
  // Letters glued to the id are the flag word; after a blank they belong to
  // the argument.
  const size_t flags = i;
  for (; i < line.size() && !IsBlank(line[i]); ++i) {
    parsed.ctrl = parsed.ctrl || line[i] == 'c';
    parsed.shift = parsed.shift || line[i] == 's';
  }
  const std::string word = line.substr(flags, i - flags);
  if (word.find_first_not_of("cs") != std::string::npos) {
    // A mistyped flag would run the command with keys the user did not mean.
    parsed = SocketLine();
    parsed.kind = SocketLine::kNoCommand;
    // The id is printed from its value, so leading zeros are dropped: "0120x" is reported as
    // "120x".
    parsed.error = std::to_string(id) + word + ": the flags after the id are c (CTRL) and s (SHIFT), not " + word;
    return parsed;
  }
  parsed.argument = Collapse(line, i);
  return parsed;
}
