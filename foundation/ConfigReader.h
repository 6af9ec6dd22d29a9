#ifndef KORV_FOUNDATION_CONFIGREADER_H_
#define KORV_FOUNDATION_CONFIGREADER_H_

#include <cstddef>
#include <istream>
#include <string>

// Reads settings text as nv.ini holds it: white-space separated keys and
// values, keys compared without case, a token beginning '#' commenting out
// the rest of its line, a value allowed on a following line. Lines are read
// whole and bounded, so that a value that cannot be read skips exactly its
// line with a warning and reading goes on: one bad line never costs the
// settings after it. Reads from the stream's current position; one thread.
class ConfigReader {
 public:
  explicit ConfigReader(std::istream& in) : in_(in) {}

  // The next key, comments skipped. False at the end of the stream.
  bool NextKey(std::string& key);
  static bool KeyIs(const std::string& key, const char* name);

  // The value of the key just read. 1 when read; 0 when skipped with a
  // warning, the value then keeps what it held.
  int ReadValue(int& value);
  int ReadValue(float& value);
  int ReadValue(double& value);
  // The rest of the key's line with white space cleaned, when it fits into
  // size - 1 characters.
  int ReadText(char* value, size_t size);

  // The rest of the current line; the next key is looked for after it.
  std::string RestOfLine();
  // Skips the rest of the current line.
  void SkipLine() { pos_ = line_.size(); }
  // Skips a key another reader of the same text takes, with its value: the
  // rest of the line, or, when the line ends at the key and `text` is false,
  // a number standing on a later line, which would else be read as a word
  // that is no setting.
  void SkipForeignKey(bool text);
  // Skips the line of a word that is no setting with a warning naming its
  // line and the word, `note` after it. Not counted in bad_lines(): nothing
  // of the user's settings is in it.
  void SkipUnknown(const char* note = "");

  // Lines skipped with a warning so far: a file that had any must not be
  // rewritten from memory, or the user's own lines would be lost.
  int bad_lines() const { return bad_lines_; }

 private:
  template <class T>
  int Number(T& value);
  bool NextToken(std::string& token);
  bool NextLine();
  void Skip(const char* why);

  std::istream& in_;
  std::string line_;
  std::string key_;
  size_t pos_ = 0;
  size_t token_start_ = 0;
  int token_line_ = 0;
  int key_line_ = 0;
  int line_no_ = 0;
  int bad_lines_ = 0;
  bool line_cut_ = false;
};

#endif  // KORV_FOUNDATION_CONFIGREADER_H_
