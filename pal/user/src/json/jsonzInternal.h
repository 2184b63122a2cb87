// Internals shared by the jsonz writer and parser.
#pragma once

#include "qv/pal/user/jsonz.h"

namespace jsonz_detail {

inline bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline const char *skipWs(const char *p) {
  while (isWs(*p)) ++p;
  return p;
}
inline char *skipWs(char *p) {
  while (isWs(*p)) ++p;
  return p;
}

// One object member: where its key starts, where its value starts and
// where the value ends (null when the member is malformed).
struct Item {
  const char *start = nullptr;
  const char *value = nullptr;
  const char *end = nullptr;
  jsonz_ValueDesc key{};
};

// Parses the member whose key starts at p (white space already skipped).
bool parseObjectItem(const char *p, Item *item);
// Parses the array element at p (white space already skipped).
bool parseArrayItem(const char *p, Item *item);

}  // namespace jsonz_detail
