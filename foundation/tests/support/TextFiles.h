// Whole files as text, for tests that write fixtures and read back what the
// program wrote.
#ifndef KORV_FOUNDATION_TESTS_SUPPORT_TEXTFILES_H_
#define KORV_FOUNDATION_TESTS_SUPPORT_TEXTFILES_H_

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace korv_test {

// The file's bytes; "" when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The number written right before the first `text` in `log`, or -1.
inline int NumberBefore(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  size_t start = at;
  while (start > 0 && isdigit(static_cast<unsigned char>(log[start - 1]))) --start;
  return start == at ? -1 : atoi(log.c_str() + start);
}

// The starting reprojection error of the first bundle adjustment in a
// run's log ("ZRK: <start> -> <end>" after "projs..."), or -1.
inline double FirstAdjustmentStartError(const std::string& log) {
  const size_t at = log.find("ZRK: ", log.find("projs..."));
  double before = -1, after = -1;
  if (at == std::string::npos || sscanf(log.c_str() + at, "ZRK: %lf -> %lf", &before, &after) != 2) return -1;
  return before;
}

}  // namespace korv_test

#endif  // KORV_FOUNDATION_TESTS_SUPPORT_TEXTFILES_H_
