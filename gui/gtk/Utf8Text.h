#ifndef KORV_GUI_GTK_UTF8TEXT_H_
#define KORV_GUI_GTK_UTF8TEXT_H_

#include <cstddef>
#include <string>

// Text as GTK takes it. File names and socket lines are bytes, and GTK
// refuses a whole string that is not UTF-8; each invalid byte (a NUL
// included) becomes U+FFFD instead.
std::string ValidUtf8(const char* text, size_t size);
inline std::string ValidUtf8(const std::string& text) { return ValidUtf8(text.data(), text.size()); }

#endif  // KORV_GUI_GTK_UTF8TEXT_H_
