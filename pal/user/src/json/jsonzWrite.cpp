// jsonz writer: items are inserted in place, moving the rest of the text
// over the free zeros in front of the end marker.
#include <stdio.h>
#include <string.h>

#include "jsonzInternal.h"

using namespace jsonz_detail;

namespace {

// Written into the buffer's last byte by jsonz_initBuffer. The zeros between the text's terminator
// and this byte are the room that inserts use up and cuts give back.
constexpr char kEndMarker = 'J';

// Zero bytes between the text's terminator and the end marker.
size_t freeSpace(const char *terminator) {
  const char *q = terminator + 1;
  while (*q == 0) ++q;
  // The scan stops at the first non-zero byte, so anything other than the marker behind the zeros
  // counts as a full buffer. A 6-byte buffer holding '{','}',0,0,0,'J' gives 2.
  return *q == kEndMarker ? size_t(q - (terminator + 1)) : 0;
}

// Only the two bracket kinds reach these helpers, so any byte other than '{' or '}' is treated as
// the square kind.
inline char closerOf(char open) { return open == '{' ? '}' : ']'; }
inline char openerOf(char close) { return close == '}' ? '{' : '['; }

// Makes room for k bytes (and a comma when the neighbours need one) and
// answers where the caller writes them; null when they do not fit.
char *prepareForInsert(char *pos, size_t k) {
  bool atStart = false;
  // When pos is on an opener, the item becomes the container's first element, placed right behind
  // the bracket.
  if (*pos == '{' || *pos == '[') {
    ++pos;
    atStart = true;
  }
  bool comma;
  if (*pos == 0) {
    comma = false;
  } else if (atStart) {
    // When inserting first, a comma goes behind the new item only if the container already holds
    // something.
    comma = *skipWs(pos) != closerOf(pos[-1]);
  } else if (*pos == '}' || *pos == ']') {
    // When pos is on a closer, the item is appended. A comma goes in front unless the last
    // non-whitespace byte is the matching opener. With "{}" the lookback finds '{' and writes no
    // comma. With {"a":1} it finds '1' and writes one.
    const char *q = pos - 1;
    while (isWs(*q)) --q;
    comma = *q != openerOf(*pos);
  } else {
    // For any other byte, a comma is written at pos and the item behind it. After an insert at a
    // container's start, pos sits on that item's trailing comma, which gives item1,item2 in order.
    comma = true;
  }
  char *end = pos + strlen(pos);
  size_t need = k + (comma ? 1 : 0);
  // need counts the item plus any comma. On failure the text is left untouched.
  if (freeSpace(end) < need) return nullptr;
  // The +1 moves the terminator too, so it lands on a former free zero and the text stays
  // terminated.
  memmove(pos + need, pos, size_t(end - pos) + 1);
  if (!comma) return pos;
  if (atStart) {
    // At a container's start the comma follows the item, separating it from the old first element.
    pos[k] = ',';
    return pos;
  }
  *pos = ',';
  return pos + 1;
}

// Length of s once escaped.
size_t escapedLength(const char *s) {
  // This must match encodeAndStrcpy byte for byte, because addItem reserves exactly this count.
  // For a, newline, 0x01 the count is 1+2+6 = 9.
  size_t n = 0;
  for (const unsigned char *p = (const unsigned char *)s; *p; ++p) {
    unsigned char c = *p;
    if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '"' || c == '\\') n += 2;
    else if (c < 0x20 || c == 0x7F) n += 6;
    else n += 1;
  }
  return n;
}

// Writes s escaped, without a terminator; answers the position behind it.
char *encodeAndStrcpy(char *dst, const char *s) {
  static const char kHex[] = "0123456789abcdef";
  for (const unsigned char *p = (const unsigned char *)s; *p; ++p) {
    unsigned char c = *p;
    char e = 0;
    switch (c) {
      case '\b': e = 'b'; break;
      case '\t': e = 't'; break;
      case '\n': e = 'n'; break;
      case '\f': e = 'f'; break;
      case '\r': e = 'r'; break;
      case '"': e = '"'; break;
      case '\\': e = '\\'; break;
      default: break;
    }
    if (e) {
      *dst++ = '\\';
      *dst++ = e;
    } else if (c < 0x20 || c == 0x7F) {
      memcpy(dst, "\\u00", 4);
      dst[4] = kHex[c >> 4];
      dst[5] = kHex[c & 0xF];
      dst += 6;
    } else {
      *dst++ = char(c);
    }
  }
  return dst;
}

enum class Kind { Raw, Escaped, Quoted };

// Inserts [name:]value: Raw copies value as it stands, Escaped writes it as a
// JSON string, Quoted puts an already escaped text between quotes.
char *addItem(char *pos, const char *name, const char *value, Kind kind) {
  // A null pos passes on the failure of an earlier add, so a chain of adds stops there.
  if (!pos || !value) return nullptr;
  size_t nameLen = name ? escapedLength(name) : 0;
  size_t valueLen = kind == Kind::Escaped ? escapedLength(value) : strlen(value);
  // A name costs its escaped length plus two quotes and a colon. A non-raw value costs two quotes.
  // For name "a" with Escaped value "x", k is 1+3+1+2 = 7.
  size_t k = (name ? nameLen + 3 : 0) + valueLen + (kind == Kind::Raw ? 0 : 2);
  char *w = prepareForInsert(pos, k);
  if (!w) return nullptr;
  char *p = w;
  if (name) {
    *p++ = '"';
    p = encodeAndStrcpy(p, name);
    *p++ = '"';
    *p++ = ':';
  }
  if (kind != Kind::Raw) *p++ = '"';
  if (kind == Kind::Escaped) p = encodeAndStrcpy(p, value);
  else {
    memcpy(p, value, valueLen);
    p += valueLen;
  }
  if (kind != Kind::Raw) *p++ = '"';
  // w+k is just behind the item. After an insert at a container's start it lands on the item's
  // trailing comma, otherwise on the byte that used to be at pos.
  return w + k;
}

}  // namespace

extern "C" char *jsonz_initBuffer(char *buffer, uint32_t size, const char *text) {
  if (!buffer || size < 3) return nullptr;
  // With null text, the buffer already holds the text, and its length is bounded by size.
  size_t len = text ? strlen(text) : strnlen(buffer, size);
  // The text, its terminator and the marker must all fit, so a 4-byte buffer holds at most 2 text
  // bytes.
  if (len + 2 > size) return nullptr;
  if (text) memmove(buffer, text, len);
  // This zeroes the terminator and every byte up to the marker.
  memset(buffer + len, 0, size - 1 - len);
  buffer[size - 1] = kEndMarker;
  // The result is the text's last byte, normally its closing bracket, so the first add appends
  // inside; "{}" yields the '}'. An empty text gives null, which makes every add fail.
  return len ? buffer + len - 1 : nullptr;
}

extern "C" char *jsonz_addString(char *pos, const char *name, const char *value) {
  return addItem(pos, name, value, Kind::Escaped);
}
extern "C" char *jsonz_addEncodedString(char *pos, const char *name, const char *value) {
  return addItem(pos, name, value, Kind::Quoted);
}
extern "C" char *jsonz_addBool(char *pos, const char *name, int value) {
  return addItem(pos, name, value ? "true" : "false", Kind::Raw);
}
extern "C" char *jsonz_addNull(char *pos, const char *name) { return addItem(pos, name, "null", Kind::Raw); }
extern "C" char *jsonz_addJSON(char *pos, const char *name, const char *json) {
  return addItem(pos, name, json, Kind::Raw);
}
extern "C" char *jsonz_addObject(char *pos, const char *name) { return addItem(pos, name, "{}", Kind::Raw); }
extern "C" char *jsonz_addArray(char *pos, const char *name) { return addItem(pos, name, "[]", Kind::Raw); }

namespace {
template <typename T>
char *addNumber(char *pos, const char *name, const char *format, T value) {
  // 64 bytes holds any formatted 64-bit integer and any %.20g double.
  char buf[64];
  snprintf(buf, sizeof buf, format, value);
  return addItem(pos, name, buf, Kind::Raw);
}
}  // namespace

extern "C" char *jsonz_addInt(char *pos, const char *name, int value) { return addNumber(pos, name, "%i", value); }
extern "C" char *jsonz_addInt32(char *pos, const char *name, int32_t value) {
  return addNumber(pos, name, "%i", value);
}
extern "C" char *jsonz_addUInt32(char *pos, const char *name, uint32_t value) {
  return addNumber(pos, name, "%u", value);
}
extern "C" char *jsonz_addInt64(char *pos, const char *name, int64_t value) {
  return addNumber(pos, name, "%lli", (long long)value);
}
extern "C" char *jsonz_addUInt64(char *pos, const char *name, uint64_t value) {
  return addNumber(pos, name, "%llu", (unsigned long long)value);
}
extern "C" char *jsonz_addDouble(char *pos, const char *name, double value) {
  char buf[64];
  // Twenty significant digits are more than a double carries, so the printed text keeps the value;
  // 0.1 prints as 0.10000000000000000555.
  snprintf(buf, sizeof buf, "%.20g", value);
  // A locale with a decimal comma: the first comma before any point becomes one.
  for (char *c = buf; *c && *c != '.'; ++c)
    if (*c == ',') {
      *c = '.';
      break;
    }
  return addItem(pos, name, buf, Kind::Raw);
}

// ---------------------------------------------------------------- removal

namespace {

// Removes [from, to) from the text and zeroes the bytes freed at its end.
void cut(char *from, char *to) {
  // rest includes the terminator, so the moved text stays terminated.
  size_t rest = strlen(to) + 1;
  size_t gap = size_t(to - from);
  memmove(from, to, rest);
  // Zeroing the gap behind the new terminator gives the bytes back to freeSpace. Cutting [1,3)
  // from "abcdef" leaves "adef" and zeroes bytes 5 and 6.
  memset(from + rest, 0, gap);
}

}  // namespace

extern "C" bool jsonz_removeObjectItem(char *object, const char *key) {
  if (!object || !key) return false;
  char *p = skipWs(object);
  if (*p != '{') return false;
  char *q = skipWs(p + 1);
  if (*q == '}') return false;
  char *previousEnd = nullptr;  // behind the previous member's value
  for (;;) {
    Item item;
    if (!parseObjectItem(q, &item)) return false;
    char *end = const_cast<char *>(item.end);
    char *after = skipWs(end);
    // Only the first member whose key matches is removed.
    bool match = jsonz_internal_keycmp(key, item.key.start, item.key.length);
    if (*after == ',') {
      char *next = skipWs(after + 1);
      if (match) {
        // Cutting up to the next member's start removes the member, its comma and the whitespace
        // after it.
        cut(q, next);
        return true;
      }
      previousEnd = end;
      q = next;
      continue;
    }
    if (*after != '}') return false;
    // A key that is absent reports false.
    if (!match) return false;
    // The last member: the comma in front of it goes instead of one behind.
    cut(previousEnd ? previousEnd : q, after);
    return true;
  }
}

extern "C" bool jsonz_removeArrayItems(char *array, uint32_t index, uint32_t count) {
  if (!array) return false;
  // Removing nothing at the start succeeds without looking at the text, even for an empty array.
  if (index == 0 && count == 0) return true;
  char *p = skipWs(array);
  if (*p != '[') return false;
  char *q = skipWs(p + 1);
  if (*q == ']') return false;
  char *previousEnd = nullptr, *runStart = nullptr, *runPreviousEnd = nullptr;
  for (uint32_t i = 0;; ++i) {
    if (i == index) {
      runStart = q;
      runPreviousEnd = previousEnd;
    }
    // The widening keeps index+count from wrapping in 32 bits. With count 0 this fires in the same
    // pass that records runStart, so nothing is cut.
    if (i == uint64_t(index) + count) {  // the element behind the run
      cut(runStart, q);
      return true;
    }
    Item item;
    if (!parseArrayItem(q, &item)) return false;
    char *end = const_cast<char *>(item.end);
    char *after = skipWs(end);
    if (*after == ',') {
      previousEnd = end;
      q = skipWs(after + 1);
      continue;
    }
    if (*after != ']') return false;
    // A run that starts or ends beyond the last element fails without changing anything.
    if (uint64_t(i) + 1 < uint64_t(index) + count) return false;  // too few elements
    if (count == 0) return true;
    // For [1,2,3] with index 1 and count 2, runPreviousEnd is the end of "1", and cutting up to
    // ']' leaves "[1]".
    cut(runPreviousEnd ? runPreviousEnd : runStart, after);  // the run reaches the end
    return true;
  }
}

// ---------------------------------------------------------------- addGeneric

namespace jsonz {

namespace {
template <typename F>
char *withGrow(char *position, const GrowSpec &grow, F add) {
  // On failure, the callback returns a position to retry at. This repeats until an add succeeds or
  // the callback answers null.
  char *r = add(position);
  while (!r && position && grow.callback) {
    position = grow.callback(position, grow.user);
    if (!position) return nullptr;
    r = add(position);
  }
  return r;
}
}  // namespace

char *addGeneric(char *p, const char *n, bool v, const GrowSpec &g) {
  return withGrow(p, g, [&](char *q) { return jsonz_addBool(q, n, v); });
}
char *addGeneric(char *p, const char *n, Null, const GrowSpec &g) {
  return withGrow(p, g, [&](char *q) { return jsonz_addNull(q, n); });
}
char *addGeneric(char *p, const char *n, const char *v, const GrowSpec &g) {
  return withGrow(p, g, [&](char *q) { return jsonz_addString(q, n, v); });
}
char *addGeneric(char *p, const char *n, const std::string &v, const GrowSpec &g) {
  // The std::string's characters are escaped as a JSON string.
  return addGeneric(p, n, v.c_str(), g);
}
char *addGeneric(char *p, const char *n, JSONString v, const GrowSpec &g) {
  return withGrow(p, g, [&](char *q) { return jsonz_addJSON(q, n, v.text); });
}
char *addGeneric(char *p, const char *n, float v, const GrowSpec &g) { return addGeneric(p, n, double(v), g); }
char *addGeneric(char *p, const char *n, double v, const GrowSpec &g) {
  return withGrow(p, g, [&](char *q) { return jsonz_addDouble(q, n, v); });
}
char *addGeneric(char *p, const char *n, int v, const GrowSpec &g) {
  return withGrow(p, g, [&](char *q) { return jsonz_addInt32(q, n, v); });
}
// A char is written as its number, so 'A' becomes 65, not a one-letter string.
char *addGeneric(char *p, const char *n, char v, const GrowSpec &g) { return addGeneric(p, n, int(v), g); }
char *addGeneric(char *p, const char *n, signed char v, const GrowSpec &g) { return addGeneric(p, n, int(v), g); }
char *addGeneric(char *p, const char *n, short v, const GrowSpec &g) { return addGeneric(p, n, int(v), g); }
char *addGeneric(char *p, const char *n, long long v, const GrowSpec &g) {
  return withGrow(p, g, [&](char *q) { return jsonz_addInt64(q, n, v); });
}
char *addGeneric(char *p, const char *n, long v, const GrowSpec &g) { return addGeneric(p, n, (long long)v, g); }
char *addGeneric(char *p, const char *n, unsigned int v, const GrowSpec &g) {
  return withGrow(p, g, [&](char *q) { return jsonz_addUInt32(q, n, v); });
}
char *addGeneric(char *p, const char *n, unsigned char v, const GrowSpec &g) {
  return addGeneric(p, n, (unsigned int)v, g);
}
char *addGeneric(char *p, const char *n, unsigned short v, const GrowSpec &g) {
  return addGeneric(p, n, (unsigned int)v, g);
}
char *addGeneric(char *p, const char *n, unsigned long long v, const GrowSpec &g) {
  return withGrow(p, g, [&](char *q) { return jsonz_addUInt64(q, n, v); });
}
char *addGeneric(char *p, const char *n, unsigned long v, const GrowSpec &g) {
  return addGeneric(p, n, (unsigned long long)v, g);
}
// Compounds answer their closing bracket, so that the next adds go inside.
char *addGeneric(char *p, const char *n, ObjectBegin, const GrowSpec &g) {
  char *r = withGrow(p, g, [&](char *q) { return jsonz_addObject(q, n); });
  // r is behind "{}" or on its trailing comma, so r-1 is the new '}'. Adds at that position append
  // inside the object.
  return r ? r - 1 : nullptr;
}
char *addGeneric(char *p, const char *n, ArrayBegin, const GrowSpec &g) {
  char *r = withGrow(p, g, [&](char *q) { return jsonz_addArray(q, n); });
  return r ? r - 1 : nullptr;
}
// This steps over the closing bracket that the matching Begin returned, so later adds go into the
// enclosing container.
char *addGeneric(char *p, const char *, ObjectEnd, const GrowSpec &) { return p ? p + 1 : nullptr; }
char *addGeneric(char *p, const char *, ArrayEnd, const GrowSpec &) { return p ? p + 1 : nullptr; }

}  // namespace jsonz
