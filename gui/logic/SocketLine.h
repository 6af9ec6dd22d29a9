#ifndef KORV_GUI_LOGIC_SOCKETLINE_H_
#define KORV_GUI_LOGIC_SOCKETLINE_H_

#include <cstddef>
#include <string>

// Cuts the byte stream of a command socket into lines. A line ends at '\n'
// (not kept); a NUL byte stands for a blank; a '\r' ending a non-empty line
// is dropped. A line of more than kMaxLine bytes is given back once as too
// long, without its text, and nothing of it runs: the tail of a long path
// must never be taken for a command of its own. Not thread-safe: one reader
// per connection.
class SocketLineReader {
 public:
  enum { kMaxLine = 1023 };
  enum Result { kNone, kLine, kTooLong };

  // Appends received bytes.
  void Feed(const char* data, size_t size);
  // The next complete line into *line: kLine, kTooLong (line emptied), or
  // kNone while no line is complete yet.
  Result Next(std::string* line);

 private:
  std::string pending_;  // bytes of the line being received, at most kMaxLine
  std::string ready_;    // bytes fed but not yet cut into lines
  bool overflow_ = false;
};

// What one socket line asks for.
struct SocketLine {
  enum Kind {
    kIgnore,     // empty, no number first, 0 or 33492: no reply
    kClose,      // 32978: the connection ends
    kCommand,    // run `id` with the flags and argument
    kNoCommand,  // a number that can be no id (signed, too large) or flag
                 // letters other than c and s: nothing runs, the reply
                 // follows
  };
  Kind kind = kIgnore;
  unsigned id = 0;
  bool ctrl = false;   // a 'c' in the word glued to the id
  bool shift = false;  // an 's' in that word
  std::string argument;  // the rest, trimmed, white space runs as one blank
  std::string error;     // kNoCommand: why the line runs nothing
};

// A line a web client sends: a request line ("POST / HTTP/1.1" and the other
// methods) or a Host header. Browsers post to any loopback port, so such a
// connection is a web page speaking, not the user's own client.
bool LooksLikeHttp(const std::string& line);

// Reads "id[flags] [argument]". White space may precede the id; an id is a
// decimal number from 1 to 2147483647 (a sign, or a number beyond, is no id:
// kNoCommand).
SocketLine ParseSocketLine(const std::string& line);

#endif  // KORV_GUI_LOGIC_SOCKETLINE_H_
