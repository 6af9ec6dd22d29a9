/*
 * Tests the reader and the parser for lines arriving on the command socket, and the check for
 * lines that look like HTTP. ReadAll feeds the bytes to one SocketLineReader in pieces of a chosen
 * size and drains Next after each piece. kLine results become lines, and every other result short
 * of kNone counts as one too-long report. Each reader test repeats over several piece sizes, so
 * its result must not depend on how the bytes arrive. The parser table covers ids, CTRL and SHIFT
 * flag letters, arguments, close and ignore kinds, and the error text for numbers that cannot be
 * ids.
 */
#include "gui/logic/SocketLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Feeds the bytes in pieces of `step` and collects what the reader gives.
struct Read {
  std::vector<std::string> lines;
  int too_long = 0;
};
Read ReadAll(const std::string& bytes, size_t step) {
  SocketLineReader reader;
  Read read;
  // The last piece is cut to the bytes that remain, so a step larger than the input feeds
  // everything at once.
  for (size_t at = 0; at < bytes.size(); at += step) {
    reader.Feed(bytes.data() + at, std::min(step, bytes.size() - at));
    std::string line;
    // Draining after every Feed takes each line as soon as its end has arrived.
    for (SocketLineReader::Result r; (r = reader.Next(&line)) != SocketLineReader::kNone;) {
      if (r == SocketLineReader::kLine) read.lines.push_back(line);
      else ++read.too_long;
    }
  }
  return read;
}

TEST(SocketLineReader, CutsLinesWhateverPiecesTheBytesArriveIn) {
  // The s suffix keeps the NUL. Traced: "33045 a" loses its CR, "\n" gives an empty line, "  \r\n"
  // gives two blanks, the NUL in "32\0 1" becomes a blank, and "\r\n" gives another empty line.
  // The unterminated tail never comes out.
  const std::string bytes = "33045 a\r\n\n  \r\n32\0 1\n\r\ntail without end"s;
  for (size_t step : {size_t(1), size_t(3), bytes.size()}) {
    const Read read = ReadAll(bytes, step);
    EXPECT_EQ(read.lines, (std::vector<std::string>{"33045 a", "", "  ", "32  1", ""})) << step;
    EXPECT_EQ(read.too_long, 0);
  }
}

TEST(SocketLineReader, LongLineIsDroppedWholeAndReportedOnce) {
  // 1023 bytes still fit. Cut into pieces, the 1500-byte line would run its
  // tail, which begins with a command id at byte 1023, as a line of its own.
  const std::string fits(1023, 'x');
  // 7 + 1016 + 6 + 471 = 1500 bytes, with "33047 " starting at byte 7 + 1016 = 1023.
  const std::string longline = "33045 /" + std::string(1016, 'p') + "33047 " + std::string(471, 'y');
  ASSERT_EQ(longline.size(), 1500u);
  for (size_t step : {size_t(1), size_t(700), size_t(5000)}) {
    const Read read = ReadAll(fits + "\n" + longline + "\n104\n", step);
    // For every step only fits and 104 come out: the long line is dropped whole, even when it
    // arrives in 700-byte pieces.
    EXPECT_EQ(read.lines, (std::vector<std::string>{fits, "104"})) << step;
    EXPECT_EQ(read.too_long, 1);
  }
}

TEST(ParseSocketLine, Table) {
  // For kNoCommand cases the argument field holds a piece of the expected error text instead.
  struct Case {
    std::string line;
    SocketLine::Kind kind;
    unsigned id;
    bool ctrl, shift;
    std::string argument;
  };
  const Case cases[] = {
      {"  33045cs /a b  c\r", SocketLine::kCommand, 33045, true, true, "/a b c"},
      {"33045 cs", SocketLine::kCommand, 33045, false, false, "cs"},
      {"33045c\t/m.nvm", SocketLine::kCommand, 33045, true, false, "/m.nvm"},
      {"33471sc", SocketLine::kCommand, 33471, true, true, ""},
      // Other letters in the flag word run nothing (argument: the error).
      {"33471sx", SocketLine::kNoCommand, 0, false, false,
       "33471sx: the flags after the id are c (CTRL) and s (SHIFT), not sx"},
      {"33045zz m.nvm", SocketLine::kNoCommand, 0, false, false, "not zz"},
      {"104", SocketLine::kCommand, 104, false, false, ""},
      {"33045    ", SocketLine::kCommand, 33045, false, false, ""},
      {"32979 zoom  in", SocketLine::kCommand, 32979, false, false, "zoom in"},
      {"32978", SocketLine::kClose, 32978, false, false, ""},
      {" 32978c bye", SocketLine::kClose, 32978, false, false, ""},
      {"", SocketLine::kIgnore, 0, false, false, ""},
      {"   ", SocketLine::kIgnore, 0, false, false, ""},
      {"abc", SocketLine::kIgnore, 0, false, false, ""},
      {"0", SocketLine::kIgnore, 0, false, false, ""},
      {"000 x", SocketLine::kIgnore, 0, false, false, ""},
      {"33492", SocketLine::kIgnore, 0, false, false, ""},
      // A number that can be no id gets a reply but runs nothing.
      {"-33045", SocketLine::kNoCommand, 0, false, false, "-33045 is no command id"},
      {" -5 x", SocketLine::kNoCommand, 0, false, false, "-5 is no command id"},
      {"+33045", SocketLine::kNoCommand, 0, false, false, "+33045 is no command id"},
      {"99999999999999", SocketLine::kNoCommand, 0, false, false, "99999999999999 is no command id"},
      {"2147483648", SocketLine::kNoCommand, 0, false, false, "2147483648 is no command id"},
      {"2147483647", SocketLine::kCommand, 2147483647u, false, false, ""},
  };
  for (const Case& c : cases) {
    const SocketLine parsed = ParseSocketLine(c.line);
    EXPECT_EQ(parsed.kind, c.kind) << c.line;
    // Ignored lines are checked only for their kind, and refused lines only for their error text.
    if (c.kind == SocketLine::kIgnore) continue;
    if (c.kind == SocketLine::kNoCommand) {
      EXPECT_NE(parsed.error.find(c.argument), std::string::npos) << c.line << ": " << parsed.error;
      continue;
    }
    EXPECT_EQ(parsed.id, c.id) << c.line;
    EXPECT_EQ(parsed.ctrl, c.ctrl) << c.line;
    EXPECT_EQ(parsed.shift, c.shift) << c.line;
    EXPECT_EQ(parsed.argument, c.argument) << c.line;
  }
}

TEST(LooksLikeHttp, RequestLinesAndHostHeadersOnly) {
  // These pass: a known upper-case method with a target and HTTP/1.0 or 1.1, optionally with
  // surrounding blanks, and a Host header in any case, with or without a blank after the colon.
  for (const char* line : {"POST / HTTP/1.1", "GET /index.html?a=1 HTTP/1.0", "PUT /x HTTP/1.1", "HEAD / HTTP/1.1",
                           "OPTIONS * HTTP/1.1", "DELETE /a HTTP/1.1", "CONNECT 127.0.0.1:9999 HTTP/1.1",
                           "PATCH /p HTTP/1.1", "TRACE / HTTP/1.1", "  POST / HTTP/1.1  ", "Host: 127.0.0.1:9999",
                           "host:localhost", "HOST: x"}) {
    EXPECT_TRUE(LooksLikeHttp(line)) << line;
  }
  // These fail: HTTP text after an id, HTTP/2 or other versions, a lower-case or unknown method, a
  // missing version, Hostname, a bare Host and empty lines.
  for (const char* line : {"33045 /home/u/m.nvm", "32979 find Host: x", "33045 GET / HTTP/1.1", "GET / HTTP/2",
                           "GETS / HTTP/1.1", "POST /", "get / HTTP/1.1", "GET / HTTP/1.x", "Hostname: x", "Host",
                           "", "HTTP/1.1"}) {
    EXPECT_FALSE(LooksLikeHttp(line)) << line;
  }
}

}  // namespace
