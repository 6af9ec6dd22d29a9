#ifndef KORV_GUI_LOGIC_NUMBERINPUT_H_
#define KORV_GUI_LOGIC_NUMBERINPUT_H_

// Numbers typed by the user: console words, dialog answers and the
// arguments of socket lines. Unlike scanf, a number that does not fit its
// type or is not finite ("inf", "nan", "1e999") is told apart from a
// missing one, so that it can be refused instead of stored.
enum class NumberRead { kMissing, kRead, kBad };

// A decimal integer at *text, blanks before it skipped; *text then points
// after it (unchanged when missing). kBad when it does not fit an int.
NumberRead ReadInt(const char** text, int* value);
// A floating-point number likewise; kBad when it is not finite as a double.
NumberRead ReadFinite(const char** text, double* value);

// Up to `count` integers separated by blanks, as scanf's "%d %d ..." reads
// them: the number read before the first missing one, or -1 when one is bad
// (values read so far are written, the rest left alone).
int ReadIntList(const char* text, int* values, int count);
// A dialog's whole answer: exactly `count` integers and blanks, nothing
// else ("1e99" or "3000x" are refused, not read as 1 or 3000).
bool ReadIntAnswer(const char* text, int* values, int count);
// The arguments of a typed word: up to `count` integers and nothing else.
// The number read (values beyond it left alone), or -1 when one does not
// fit or other text follows ("abc", "3x", "1 2 3" for two).
int ReadIntArguments(const char* text, int* values, int count);
// True when the text holds nothing but blanks.
bool IsBlank(const char* text);

#endif  // KORV_GUI_LOGIC_NUMBERINPUT_H_
