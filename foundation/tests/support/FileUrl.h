// The path of a file:// address as GlobalUtil::GetFileUrl writes it
// (%XX escapes undone); empty for any other address.
#ifndef KORV_FOUNDATION_TESTS_SUPPORT_FILEURL_H_
#define KORV_FOUNDATION_TESTS_SUPPORT_FILEURL_H_

#include <string>

inline std::string DecodeFileUrl(const std::string& url) {
  if (url.compare(0, 7, "file://") != 0) return "";
  std::string path;
  for (size_t k = 7; k < url.size(); ++k) {
    if (url[k] == '%' && k + 2 < url.size()) {
      path += char(std::stoi(url.substr(k + 1, 2), nullptr, 16));
      k += 2;
    } else {
      path += url[k];
    }
  }
  return path;
}

#endif  // KORV_FOUNDATION_TESTS_SUPPORT_FILEURL_H_
