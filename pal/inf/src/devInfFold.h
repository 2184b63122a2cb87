// INF names (sections, keys, value names) compare case-blind in ASCII:
// indexes key them by their folded form.
#pragma once

#include <string.h>

#include <string>

namespace devinf {

inline std::string folded(const char *text, size_t length) {
  std::string s(text, length);
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
  return s;
}

inline std::string folded(const char *text) { return folded(text, strlen(text)); }

}  // namespace devinf
