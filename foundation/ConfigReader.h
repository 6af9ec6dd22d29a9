#ifndef KORV_FOUNDATION_CONFIGREADER_H_
#define KORV_FOUNDATION_CONFIGREADER_H_

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

// Reads settings text as nv.ini holds it: white-space separated keys and
// values, keys compared without case, a token beginning '#' commenting out
// the rest of its line, a value allowed on a following line. Lines are read
// whole and bounded, so that a value that cannot be read skips exactly its
// line with a warning and reading goes on: one bad line never costs the
// settings after it. Reads from the stream's current position; one thread.
// Warnings name the file by the name given (the file that was opened).
// A UTF-8 byte-order mark at the start of the stream is no part of line 1.
class ConfigReader {
 public:
  explicit ConfigReader(std::istream& in, const std::string& name = "nv.ini") : in_(in), name_(name) {}

  // The next key, comments skipped. False at the end of the stream.
  bool NextKey(std::string& key);
  static bool KeyIs(const std::string& key, const char* name);
  // The file a "config_file" line of `naming_file` names: a relative name
  // counts from the folder of the file that names it.
  static std::string NamedFilePath(const std::string& naming_file, const char* name);

  // The value of the key just read. 1 when read; 0 when skipped with a
  // warning, the value then keeps what it held.
  int ReadValue(int& value);
  int ReadValue(float& value);
  int ReadValue(double& value);
  // The rest of the key's line with white space cleaned, when it fits into
  // size - 1 characters.
  int ReadText(char* value, size_t size);

  // A whole number right after the value just read, on its line: 1 when
  // there was one (taken), 0 when not (nothing taken).
  int ReadOptionalInt(int& value);
  // The rest of the current line; the next key is looked for after it.
  std::string RestOfLine();
  // Skips the rest of the current line.
  void SkipLine() { pos_ = line_.size(); }
  // Skips the line of the key just read with a warning "`why` for KEY";
  // counted in bad_lines().
  void Skip(const char* why);

  // How the value of a key that another reader of the same text takes
  // stands after it: the rest of the line; a number (which may stand on a
  // later line); a number and, on its line, an optional whole number.
  enum ValueShape { kTextValue, kNumberValue, kNumberAndInt };
  // Skips such a key with its value, as the other reader reads it, so that
  // words after the value are read as keys here, as after a value of ours.
  void SkipForeignKey(ValueShape shape);
  // Skips the line of a word that is no setting with a warning naming its
  // line and the word, `note` after it, and a number standing alone on the
  // next line when the word's line ends at it (its value). Not counted in
  // bad_lines(): nothing of the user's settings is in it; its text is kept
  // in unknown_lines().
  void SkipUnknown(const char* note = "");

  // Lines skipped with a warning so far: a file that had any must not be
  // rewritten from memory, or the user's own lines would be lost.
  int bad_lines() const { return bad_lines_; }
  // The text of every word that is no setting, from the word to the end of
  // its line (and its value's line), for a rewrite to keep.
  const std::vector<std::string>& unknown_lines() const { return unknown_lines_; }

 private:
  template <class T>
  int Number(T& value);
  bool NextToken(std::string& token);
  bool NextLine();
  // Passes over the number after a key as a reader of it would take it.
  // 1 when it was a number.
  bool SkipNumberValue(bool line_ends_at_key);
  // The current line from `from` on, without the white space at its end.
  std::string LineFrom(size_t from) const;

  std::istream& in_;
  std::string name_;
  std::vector<std::string> unknown_lines_;
  std::string line_;
  std::string key_;
  size_t pos_ = 0;
  size_t token_start_ = 0;
  int token_line_ = 0;
  size_t key_start_ = 0;
  int key_line_ = 0;
  int line_no_ = 0;
  int bad_lines_ = 0;
  bool line_cut_ = false;
};

#endif  // KORV_FOUNDATION_CONFIGREADER_H_
