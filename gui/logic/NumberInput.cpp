/*
 * Reads blank-separated decimal ints and finite doubles from a moving text cursor, telling a
 * missing number from an out-of-range one; the list readers built on ReadInt differ in how they
 * treat short input and trailing text.
 */
#include "gui/logic/NumberInput.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

const char* SkipBlanks(const char* text) {
  while (*text && isspace(static_cast<unsigned char>(*text))) ++text;
  return text;
}

}  // namespace

NumberRead ReadInt(const char** text, int* value) {
  const char* begin = SkipBlanks(*text);
  // strtol would take a hexadecimal "0x" or skip further blanks; scanf's
  // %d reads a sign and decimal digits only.
  const char* digits = begin + (*begin == '+' || *begin == '-');
  if (!isdigit(static_cast<unsigned char>(*digits))) return NumberRead::kMissing;
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(begin, &end, 10);
  *text = end;
  // The cursor has already moved past the digits, so 3000000000 returns kBad with the text
  // advanced.
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return NumberRead::kBad;
  *value = static_cast<int>(v);
  return NumberRead::kRead;
}

NumberRead ReadFinite(const char** text, double* value) {
  const char* begin = SkipBlanks(*text);
  char* end = nullptr;
  const double v = strtod(begin, &end);
  // With nothing to parse the cursor stays where it was.
  if (end == begin) return NumberRead::kMissing;
  *text = end;
  // Out of range gives +-HUGE_VAL; underflow to 0 or a denormal is a
  // number still.
  if (!std::isfinite(v)) return NumberRead::kBad;
  *value = v;
  return NumberRead::kRead;
}

int ReadIntList(const char* text, int* values, int count) {
  for (int k = 0; k < count; ++k) {
    switch (ReadInt(&text, values + k)) {
      // Fewer numbers than asked is no error, and trailing text is not checked.
      case NumberRead::kMissing: return k;
      case NumberRead::kBad: return -1;
      case NumberRead::kRead: break;
    }
  }
  return count;
}

bool ReadIntAnswer(const char* text, int* values, int count) {
  for (int k = 0; k < count; ++k) {
    if (ReadInt(&text, values + k) != NumberRead::kRead) return false;
  }
  // Needs exactly `count` numbers and nothing after them but blanks: "3 4 x" with count 2 fails.
  return *SkipBlanks(text) == 0;
}

int ReadIntArguments(const char* text, int* values, int count) {
  int k = 0;
  for (; k < count; ++k) {
    const NumberRead read = ReadInt(&text, values + k);
    if (read == NumberRead::kBad) return -1;
    if (read == NumberRead::kMissing) break;
  }
  // With count 2, "5" gives 1 and "5 x" gives -1.
  return IsBlank(text) ? k : -1;
}

bool IsBlank(const char* text) { return *SkipBlanks(text) == 0; }
