/*
 * Returns the bytes unchanged when they are valid UTF-8, otherwise GLib's repaired copy; null text
 * gives an empty string.
 */
#include "gui/gtk/Utf8Text.h"

#include <glib.h>

std::string ValidUtf8(const char* text, size_t size) {
  if (text == nullptr) return std::string();
  const gssize length = static_cast<gssize>(size);
  if (g_utf8_validate(text, length, nullptr)) return std::string(text, size);
  gchar* valid = g_utf8_make_valid(text, length);
  std::string copy(valid);
  g_free(valid);
  return copy;
}
