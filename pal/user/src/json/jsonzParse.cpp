// jsonz parser: values are walked by pointers; each parser either succeeds
// (answering the position behind the value), fails with an error position and
// type, or fails without an error (number, boolean, null: "not mine").
#include <errno.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

#include "jsonzInternal.h"

using namespace jsonz_detail;

namespace {

struct Err {
  const char *pos = nullptr;
  int32_t type = 0;
};

inline const char *fail(Err &e, const char *pos, int32_t type) {
  e.pos = pos;
  e.type = type;
  return nullptr;
}

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char *parseValue(const char *p, jsonz_ValueDesc *d, int depth, Err &e);

// Scans from the opening quote to the closing one, checking escapes without decoding them. The
// descriptor's start is just past the opening quote and its length counts the raw bytes between
// the quotes, so "a\nb" gives length 4. It answers the position just past the closing quote.
const char *parseString(const char *p, jsonz_ValueDesc *d, int, Err &e) {
  if (*p != '"') return fail(e, p, jsonz_errorDoubleQuoteExpected);
  const char *q = p + 1;
  for (;;) {
    unsigned char c = (unsigned char)*q;
    if (c == '"') break;
    // A byte below 0x20, including the text's terminating NUL, stops the scan, so an unclosed
    // string fails here instead of reading past the end.
    if (c < 0x20) return fail(e, q, jsonz_errorDoubleQuoteExpected);  // also the end of the text
    if (c != '\\') {
      ++q;
      continue;
    }
    char x = q[1];
    if (x == 'u') {
      for (int i = 2; i < 6; ++i)
        if (hexDigit(q[i]) < 0) return fail(e, q + i, jsonz_errorInvalidStringSequence);
      q += 6;
    } else if (x && strchr("\"/\\bfnrt", x)) {
      q += 2;
    } else {
      return fail(e, q + 1, jsonz_errorInvalidStringSequence);
    }
  }
  d->type = jsonz_typeString;
  d->start = p + 1;
  d->length = uint64_t(q - (p + 1));
  d->isFloat = 0;
  return q + 1;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Answers null without recording an error when the text is not a number, so another parser's error
// is the one reported. It takes an optional '-', digits, an optional fraction and an optional
// exponent, and marks the value as a float when either of the last two is present.
const char *parseNumber(const char *p, jsonz_ValueDesc *d, int, Err &) {
  if (*p != '-' && !isDigit(*p)) return nullptr;
  const char *q = p + 1;
  bool isFloat = false;
  while (isDigit(*q)) ++q;
  if (*q == '.') {
    isFloat = true;
    ++q;
    while (isDigit(*q)) ++q;
  }
  if (*q == 'e' || *q == 'E') {
    ++q;
    // After 'e' there must be a sign or a digit. For "1e" this is "not mine", and the value as a
    // whole fails.
    if (*q != '+' && *q != '-' && !isDigit(*q)) return nullptr;
    isFloat = true;
    ++q;
    while (isDigit(*q)) ++q;
  }
  d->type = jsonz_typeNumber;
  d->start = p;
  d->length = uint64_t(q - p);
  d->isFloat = isFloat;
  return q;
}

// Members' values are parsed at depth + 1, so each level of nesting counts toward the limit
// checked in parseWith. Keys go through parseString, which enforces the quotes.
const char *parseObject(const char *p, jsonz_ValueDesc *d, int depth, Err &e) {
  if (*p != '{') return fail(e, p, jsonz_errorCurlyBracketExpected);
  const char *q = skipWs(p + 1);
  // The text ends right after '{'.
  if (*q == 0) return fail(e, q, jsonz_errorCurlyBracketExpected);
  if (*q != '}') {
    for (;;) {
      jsonz_ValueDesc k, v;
      q = parseString(q, &k, depth, e);
      if (!q) return nullptr;
      q = skipWs(q);
      if (*q != ':') return fail(e, q, jsonz_errorColonExpected);
      q = parseValue(skipWs(q + 1), &v, depth + 1, e);
      if (!q) return nullptr;
      q = skipWs(q);
      if (*q == ',') {
        q = skipWs(q + 1);
        // "{"a":1,}" fails here, with the position at the '}'.
        if (*q == '}') return fail(e, q, jsonz_errorTrailingComma);
        continue;
      }
      if (*q == '}') break;
      // The end of the text reports a missing '}'; any other character reports a missing comma.
      return fail(e, q, *q == 0 ? jsonz_errorCurlyBracketExpected : jsonz_errorCommaExpected);
    }
  }
  d->type = jsonz_typeObject;
  d->start = p;
  // The length runs from '{' through '}', so "{}" gives 2.
  d->length = uint64_t(q + 1 - p);
  d->isFloat = 0;
  return q + 1;
}

const char *parseArray(const char *p, jsonz_ValueDesc *d, int depth, Err &e) {
  if (*p != '[') return fail(e, p, jsonz_errorSquareBracketExpected);
  const char *q = skipWs(p + 1);
  if (*q == 0) return fail(e, q, jsonz_errorSquareBracketExpected);
  if (*q != ']') {
    for (;;) {
      jsonz_ValueDesc v;
      // q has already had white space skipped, which parseValue needs because parseWith does not
      // skip any.
      q = parseValue(q, &v, depth + 1, e);
      if (!q) return nullptr;
      q = skipWs(q);
      if (*q == ',') {
        q = skipWs(q + 1);
        if (*q == ']') return fail(e, q, jsonz_errorTrailingComma);
        continue;
      }
      if (*q == ']') break;
      return fail(e, q, *q == 0 ? jsonz_errorSquareBracketExpected : jsonz_errorCommaExpected);
    }
  }
  d->type = jsonz_typeArray;
  d->start = p;
  d->length = uint64_t(q + 1 - p);
  d->isFloat = 0;
  return q + 1;
}

// The boolean is stored in the start pointer as 0 or 1 with length 0, and jsonz_getBool reads it
// back by testing start against null. Only the prefix is compared, so for "truex" this answers the
// position of 'x'.
const char *parseBool(const char *p, jsonz_ValueDesc *d, int, Err &) {
  int v;
  const char *end;
  if (strncmp(p, "true", 4) == 0) v = 1, end = p + 4;
  else if (strncmp(p, "false", 5) == 0) v = 0, end = p + 5;
  else return nullptr;
  d->type = jsonz_typeBool;
  d->start = reinterpret_cast<const char *>(intptr_t(v));
  d->length = 0;
  d->isFloat = 0;
  return end;
}

const char *parseNull(const char *p, jsonz_ValueDesc *d, int, Err &) {
  if (strncmp(p, "null", 4) != 0) return nullptr;
  d->type = jsonz_typeNull;
  d->start = p;
  d->length = 4;
  d->isFloat = 0;
  return p + 4;
}

// Checks only the opening '{' and answers its own position, not the end of the value. The length
// is 0 because the body is never scanned.
const char *parseObjectNoTraverse(const char *p, jsonz_ValueDesc *d, int, Err &e) {
  if (*p != '{') return fail(e, p, jsonz_errorCurlyBracketExpected);
  d->type = jsonz_typeObject;
  d->start = p;
  d->length = 0;
  d->isFloat = 0;
  return p;
}

const char *parseArrayNoTraverse(const char *p, jsonz_ValueDesc *d, int, Err &e) {
  if (*p != '[') return fail(e, p, jsonz_errorSquareBracketExpected);
  d->type = jsonz_typeArray;
  d->start = p;
  d->length = 0;
  d->isFloat = 0;
  return p;
}

typedef const char *(*ParseFn)(const char *, jsonz_ValueDesc *, int, Err &);

// The parsers in the order they are tried; at equal error positions the
// earlier one's error is reported.
const char *parseWith(const ParseFn (&parsefns)[6], const char *p, jsonz_ValueDesc *d, int depth, Err &e) {
  // The depth limit applies only to objects and arrays, and reports a missing value at the
  // bracket.
  if ((*p == '{' || *p == '[') && depth >= jsonz_maxDepth) return fail(e, p, jsonz_errorValueExpected);
  Err best;
  for (ParseFn fn : parsefns) {
    Err mine;
    const char *r = fn(p, d, depth, mine);
    if (r) return r;
    // The first parser that succeeds wins. Otherwise the error lying furthest into the text is
    // kept, and a tie keeps the earlier parser's error. For "x", every failure is at p, so
    // parseString's missing-quote error is the one reported.
    if (mine.type && (!best.type || mine.pos > best.pos)) best = mine;
  }
  if (!best.type) best = {p, jsonz_errorValueExpected};
  e = best;
  return nullptr;
}

// parseString comes first, so its error wins ties at the start position.
const ParseFn kParseFns[6] = {parseString, parseNumber, parseObject, parseArray, parseBool, parseNull};
const ParseFn kParseFnsNoTraverse[6] = {parseString,          parseNumber, parseObjectNoTraverse,
                                        parseArrayNoTraverse, parseBool,   parseNull};

const char *parseValue(const char *p, jsonz_ValueDesc *d, int depth, Err &e) {
  return parseWith(kParseFns, p, d, depth, e);
}

// An error descriptor carries the error position in start and the error type in length. A null
// descriptor is ignored.
void setError(jsonz_ValueDesc *d, const Err &e) {
  if (!d) return;
  d->type = jsonz_typeError;
  d->reserved = 0;
  d->start = e.pos;
  d->length = uint64_t(uint32_t(e.type));
  d->isFloat = 0;
}

// A null desc is replaced by a local one, so callers that only need the end position can pass
// null. Leading white space is skipped, trailing white space is not, and the answer is the
// position just behind the value.
const char *getValueWith(const ParseFn (&parsefns)[6], const char *text, jsonz_ValueDesc *desc) {
  jsonz_ValueDesc local;
  if (!desc) desc = &local;
  if (!text) {
    setError(desc, Err{nullptr, jsonz_errorValueExpected});
    return nullptr;
  }
  Err e;
  desc->reserved = 0;
  const char *r = parseWith(parsefns, skipWs(text), desc, 0, e);
  if (!r) setError(desc, e);
  return r;
}

}  // namespace

// Type k maps to kNames[k - 1]. Anything outside 1 to 9 gives "unknown".
extern "C" const char *jsonz_getErrorTypeString(int32_t type) {
  static const char *const kNames[] = {
      "jsonz_errorValueExpected",          "jsonz_errorDoubleQuoteExpected", "jsonz_errorCurlyBracketExpected",
      "jsonz_errorSquareBracketExpected", "jsonz_errorColonExpected",       "jsonz_errorCommaExpected",
      "jsonz_errorInvalidStringSequence", "jsonz_errorTrailingComma",       "jsonz_errorTrailingChar",
  };
  return (type >= 1 && type <= 9) ? kNames[type - 1] : "unknown";
}

// The byte is compared as unsigned so that bytes of 0x80 and above, such as UTF-8 continuation
// bytes, do not count as control characters.
extern "C" bool jsonz_internal_isAsciiCtrlChar(char c) { return (unsigned char)c < 0x20; }

// The whole text must be exactly one value, with white space allowed around it. For "1 x" this
// reports a trailing character at the 'x'. On success the error is set to a null position and type
// 0.
extern "C" bool jsonz_valid(const char *text, jsonz_Error *error) {
  jsonz_Error local;
  if (!error) error = &local;
  if (!text) {
    *error = {nullptr, jsonz_errorValueExpected};
    return false;
  }
  Err e;
  jsonz_ValueDesc d;
  const char *r = parseValue(skipWs(text), &d, 0, e);
  if (!r) {
    *error = {e.pos, e.type};
    return false;
  }
  r = skipWs(r);
  if (*r) {
    *error = {r, jsonz_errorTrailingChar};
    return false;
  }
  *error = {nullptr, 0};
  return true;
}

extern "C" const char *jsonz_getValue(const char *text, jsonz_ValueDesc *desc) {
  return getValueWith(kParseFns, text, desc);
}

// For an object or an array this answers the position of its opening bracket, not the end of the
// value.
extern "C" const char *jsonz_getValueNoTraverse(const char *text, jsonz_ValueDesc *desc) {
  return getValueWith(kParseFnsNoTraverse, text, desc);
}

// Answers the position of the closing bracket, not the position after it. Leading white space is
// not skipped, so text must start at '{' or '['.
extern "C" const char *jsonz_endOfCompound(const char *text) {
  if (!text || (*text != '{' && *text != '[')) return nullptr;
  Err e;
  jsonz_ValueDesc d;
  const char *r = parseValue(text, &d, 0, e);
  return r ? r - 1 : nullptr;
}

// On success the slice is raw: escapes are still encoded and the text is not terminated. Any other
// case, including a valid value that is not a string, gives the default with its strlen and sets
// end to null.
extern "C" const char *jsonz_getStringDesc(const char *text, const char *defaultText, jsonz_StringDesc *out,
                                           const char **end) {
  jsonz_ValueDesc d;
  const char *r = jsonz_getValue(text, &d);
  if (r && d.type == jsonz_typeString) {
    if (out) *out = {d.start, d.length};
    if (end) *end = r;
    return d.start;
  }
  if (out) *out = {defaultText, defaultText ? strlen(defaultText) : 0};
  if (end) *end = nullptr;
  return defaultText;
}

extern "C" const char *jsonz_getString(const char *text, const char *defaultText, uint64_t *length,
                                       const char **end) {
  jsonz_StringDesc s;
  const char *r = jsonz_getStringDesc(text, defaultText, &s, end);
  if (length) *length = s.length;
  return r;
}

// ---------------------------------------------------------------- numbers

namespace {

// The number's own characters, NUL-terminated, with the locale's decimal
// separator; false when longer than any sensible number.
bool numberText(const jsonz_ValueDesc *n, char (&buf)[1024]) {
  // The 1024-byte buffer has to hold the number and a terminator, so a length of 1024 or more is
  // refused.
  if (!n || n->type != jsonz_typeNumber || !n->start || n->length == 0 || n->length >= sizeof buf) return false;
  memcpy(buf, n->start, n->length);
  buf[n->length] = 0;
  const char *point = localeconv()->decimal_point;
  // strtod follows the locale's decimal separator, so under a locale that uses ',' the '.' is
  // swapped or the fraction would not be read.
  if (n->isFloat && point && point[0] == ',' && n->length < 64) {
    char *dot = strchr(buf, '.');
    if (dot) *dot = ',';
  }
  return true;
}

bool readDouble(const char *buf, double *v) {
  char *e;
  *v = strtod(buf, &e);
  // Success only needs one character consumed. A lone "-" consumes nothing and fails.
  return e != buf;
}

// Integers read as scanf reads them (base 10 as "%d" and "%u" do, base 0 as
// "%i" does), but a value outside the target type fails instead of wrapping.
template <typename T>
bool castInteger(const jsonz_ValueDesc *n, T *value, int base) {
  char buf[1024];
  if (!value || !numberText(n, buf)) return false;
  using L = std::numeric_limits<T>;
  if (n->isFloat) {
    double d;
    if (!readDouble(buf, &d)) return false;
    // Truncation toward zero of a value that fits; NaN and others fail.
    if (!(d > double(L::min()) - 1.0 && d < double(L::max()) + 1.0)) return false;
    *value = T(d);
    return true;
  }
  char *e;
  // errno is cleared so that the ERANGE test reflects this call only.
  errno = 0;
  if constexpr (L::is_signed) {
    // With base 0, a leading zero is read as octal: "010" gives 8 from jsonz_castToInt32 but 10
    // from jsonz_castToInt.
    long long v = strtoll(buf, &e, base);
    if (e == buf || errno == ERANGE || v < (long long)L::min() || v > (long long)L::max()) return false;
    *value = T(v);
  } else {
    bool negative = buf[0] == '-';
    // The sign is removed and the magnitude is range-checked before negating modulo 2^N. For
    // uint32_t, "-2" gives 4294967294, and "-4294967296" fails because its magnitude is too large.
    unsigned long long m = strtoull(buf + (negative ? 1 : 0), &e, base);
    if (e == buf + (negative ? 1 : 0) || errno == ERANGE || m > (unsigned long long)L::max()) return false;
    *value = negative ? T(0 - T(m)) : T(m);  // "%u" of -1 is the largest value, as scanf reads it
  }
  return true;
}

}  // namespace

extern "C" bool jsonz_castToDouble(const jsonz_ValueDesc *n, double *value) {
  char buf[1024];
  double d;
  if (!value || !numberText(n, buf) || !readDouble(buf, &d)) return false;
  *value = d;
  return true;
}
// int, uint32_t and uint64_t read in base 10. int32_t and int64_t use base 0.
extern "C" bool jsonz_castToInt(const jsonz_ValueDesc *n, int *value) { return castInteger(n, value, 10); }
extern "C" bool jsonz_castToInt32(const jsonz_ValueDesc *n, int32_t *value) { return castInteger(n, value, 0); }
extern "C" bool jsonz_castToUInt32(const jsonz_ValueDesc *n, uint32_t *value) { return castInteger(n, value, 10); }
extern "C" bool jsonz_castToInt64(const jsonz_ValueDesc *n, int64_t *value) { return castInteger(n, value, 0); }
extern "C" bool jsonz_castToUInt64(const jsonz_ValueDesc *n, uint64_t *value) { return castInteger(n, value, 10); }

namespace {
// The value at text must be a number that the cast accepts. Otherwise the default is answered and
// end is set to null, so a null end means the default was used.
template <typename T, typename C>
T getNumber(const char *text, T def, const char **end, C cast) {
  jsonz_ValueDesc d;
  const char *r = jsonz_getValue(text, &d);
  T v;
  if (r && d.type == jsonz_typeNumber && cast(&d, &v)) {
    if (end) *end = r;
    return v;
  }
  if (end) *end = nullptr;
  return def;
}
}  // namespace

extern "C" double jsonz_getDouble(const char *t, double d, const char **e) { return getNumber(t, d, e, jsonz_castToDouble); }
extern "C" int jsonz_getInt(const char *t, int d, const char **e) { return getNumber(t, d, e, jsonz_castToInt); }
extern "C" int32_t jsonz_getInt32(const char *t, int32_t d, const char **e) { return getNumber(t, d, e, jsonz_castToInt32); }
extern "C" uint32_t jsonz_getUInt32(const char *t, uint32_t d, const char **e) { return getNumber(t, d, e, jsonz_castToUInt32); }
extern "C" int64_t jsonz_getInt64(const char *t, int64_t d, const char **e) { return getNumber(t, d, e, jsonz_castToInt64); }
extern "C" uint64_t jsonz_getUInt64(const char *t, uint64_t d, const char **e) { return getNumber(t, d, e, jsonz_castToUInt64); }

extern "C" bool jsonz_getBool(const char *text, bool def, const char **end) {
  jsonz_ValueDesc d;
  const char *r = jsonz_getValue(text, &d);
  if (r && d.type == jsonz_typeBool) {
    if (end) *end = r;
    return d.start != nullptr;
  }
  if (end) *end = nullptr;
  return def;
}

// ---------------------------------------------------------------- strings

extern "C" void jsonz_StringDecoder_init(jsonz_StringDecoder *dec, uint64_t rawLength, const char *rawStart) {
  // queued holds pending UTF-8 continuation bytes, which are handed out before any further raw
  // input is read.
  dec->queued = 0;
  dec->remaining = rawLength;
  dec->position = rawStart;
}

namespace {
// Takes exactly four hex digits. On failure the position is left unchanged.
bool read4(jsonz_StringDecoder *dec, uint32_t *v) {
  if (dec->remaining < 4) return false;
  uint32_t x = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexDigit(dec->position[i]);
    if (h < 0) return false;
    x = x * 16 + uint32_t(h);
  }
  dec->position += 4;
  dec->remaining -= 4;
  *v = x;
  return true;
}
}  // namespace

extern "C" char jsonz_StringDecoder_next(jsonz_StringDecoder *dec) {
  if (dec->queued) {
    char c = char(dec->pending[0]);
    dec->pending[0] = dec->pending[1];
    dec->pending[1] = dec->pending[2];
    --dec->queued;
    return c;
  }
  if (dec->remaining == 0 || !dec->position) {
    dec->position = nullptr;  // clean end
    return 0;
  }
  char c = *dec->position++;
  --dec->remaining;
  if (c != '\\') return c;
  // A backslash as the last raw byte is an error, because position is still non-null.
  if (dec->remaining == 0) return 0;
  char x = *dec->position++;
  --dec->remaining;
  switch (x) {
    case '"': case '/': case '\\': return x;
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'u': break;
    default: return 0;
  }
  uint32_t v;
  if (!read4(dec, &v)) return 0;
  int64_t cp = v;
  if ((v & 0xF800) == 0xD800) {
    uint32_t low;
    if (dec->remaining < 2 || dec->position[0] != '\\' || dec->position[1] != 'u') return 0;
    dec->position += 2;
    dec->remaining -= 2;
    if (!read4(dec, &low)) return 0;
    cp = 0x10000 + (int64_t(v) - 0xD800) * 1024 + (int64_t(low) - 0xDC00);
  }
  // Results in the surrogate range, negative results and results above 0x1FFFFF are rejected.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x1FFFFF || cp < 0) return 0;
  uint32_t u = uint32_t(cp);
  if (u < 0x80) return char(u);
  // Two-byte UTF-8 form. U+00E9 gives the lead byte 0xC3 now and queues 0xA9.
  if (u < 0x800) {
    dec->pending[0] = uint8_t(0x80 | (u & 0x3F));
    dec->queued = 1;
    return char(0xC0 | (u >> 6));
  }
  if (u < 0x10000) {
    dec->pending[0] = uint8_t(0x80 | ((u >> 6) & 0x3F));
    dec->pending[1] = uint8_t(0x80 | (u & 0x3F));
    dec->queued = 2;
    return char(0xE0 | (u >> 12));
  }
  dec->pending[0] = uint8_t(0x80 | ((u >> 12) & 0x3F));
  dec->pending[1] = uint8_t(0x80 | ((u >> 6) & 0x3F));
  dec->pending[2] = uint8_t(0x80 | (u & 0x3F));
  dec->queued = 3;
  return char(0xF0 | (u >> 18));
}

// No escape decodes to more bytes than it takes raw, so rawLength + 1 bytes of destination are
// enough. Answers the position of the terminator, or null on a bad escape, in which case the
// output so far is left unterminated.
extern "C" char *jsonz_decodeString(const char *rawStart, uint64_t rawLength, char *destination) {
  jsonz_StringDecoder dec;
  jsonz_StringDecoder_init(&dec, rawLength, rawStart);
  char *out = destination;
  for (;;) {
    char c = jsonz_StringDecoder_next(&dec);
    if (c == 0) {
      if (dec.position) return nullptr;  // a bad escape
      *out = 0;
      return out;
    }
    *out++ = c;
  }
}

extern "C" char *jsonz_decodeStringDesc(const jsonz_StringDesc *raw, char *destination) {
  return raw ? jsonz_decodeString(raw->start, raw->length, destination) : nullptr;
}

extern "C" bool jsonz_internal_keycmp(const char *key, const char *rawStart, uint64_t rawLength) {
  jsonz_StringDecoder dec;
  jsonz_StringDecoder_init(&dec, rawLength, rawStart);
  for (const char *k = key;; ++k) {
    char c = jsonz_StringDecoder_next(&dec);
    if (c == 0) return dec.position == nullptr && *k == 0;
    if (c != *k) return false;
  }
}

// ---------------------------------------------------------------- objects and arrays

bool jsonz_detail::parseObjectItem(const char *p, Item *item) {
  Err e;
  item->start = p;
  const char *q = parseString(p, &item->key, 0, e);
  if (!q) return false;
  q = skipWs(q);
  if (*q != ':') return false;
  item->value = skipWs(q + 1);
  jsonz_ValueDesc v;
  item->end = parseValue(item->value, &v, 0, e);
  return item->end != nullptr;
}

bool jsonz_detail::parseArrayItem(const char *p, Item *item) {
  Err e;
  jsonz_ValueDesc v;
  item->start = item->value = p;
  item->end = parseValue(p, &v, 0, e);
  return item->end != nullptr;
}

namespace {

// The item at q (white space skipped): a key and the value's position.
const char *objectItemAt(const char *q, jsonz_ValueDesc *key, bool *has) {
  Err e;
  jsonz_ValueDesc k;
  const char *r = parseString(q, &k, 0, e);
  if (r) r = skipWs(r);
  if (!r || *r != ':') {
    *has = false;
    return nullptr;
  }
  if (key) *key = k;
  *has = true;
  return skipWs(r + 1);
}

// After '{' or ',' (open) or behind a value (!open).
const char *objectStep(const char *p, bool open, jsonz_ValueDesc *key, bool *has) {
  bool local;
  if (!has) has = &local;
  *has = false;
  if (!p) return nullptr;
  const char *q = skipWs(p);
  if (open) {
    if (*q == '}') return q + 1;
    return objectItemAt(q, key, has);
  }
  if (*q == '}') return q + 1;
  // Behind a value, only ',' or '}' may follow.
  if (*q != ',') return nullptr;
  return objectItemAt(skipWs(q + 1), key, has);
}

const char *toSlice(const char *r, const jsonz_ValueDesc &k, bool has, jsonz_StringDesc *key) {
  if (key && has) *key = {k.start, k.length};
  return r;
}

}  // namespace

// Answers the start of the first member's value. Before calling next, the caller must move past
// that value, as jsonz_objectItem does with jsonz_getValue.
extern "C" const char *jsonz_firstObjectItem3(const char *object, jsonz_ValueDesc *key, bool *hasItem) {
  bool local;
  if (!hasItem) hasItem = &local;
  *hasItem = false;
  if (!object) return nullptr;
  const char *p = skipWs(object);
  if (*p != '{') return nullptr;
  return objectStep(p + 1, true, key, hasItem);
}
extern "C" const char *jsonz_nextObjectItem3(const char *position, jsonz_ValueDesc *key, bool *hasItem) {
  return objectStep(position, false, key, hasItem);
}
extern "C" const char *jsonz_firstObjectItem2(const char *object, jsonz_StringDesc *key, bool *hasItem) {
  jsonz_ValueDesc k{};
  bool has;
  const char *r = jsonz_firstObjectItem3(object, &k, &has);
  if (hasItem) *hasItem = has;
  return toSlice(r, k, has, key);
}
extern "C" const char *jsonz_nextObjectItem2(const char *position, jsonz_StringDesc *key, bool *hasItem) {
  jsonz_ValueDesc k{};
  bool has;
  const char *r = jsonz_nextObjectItem3(position, &k, &has);
  if (hasItem) *hasItem = has;
  return toSlice(r, k, has, key);
}
// These one-argument forms answer null both at the end of the object and on malformed text, so the
// two cannot be told apart.
extern "C" const char *jsonz_firstObjectItem(const char *object, jsonz_StringDesc *key) {
  bool has;
  const char *r = jsonz_firstObjectItem2(object, key, &has);
  return has ? r : nullptr;
}
extern "C" const char *jsonz_nextObjectItem(const char *position, jsonz_StringDesc *key) {
  bool has;
  const char *r = jsonz_nextObjectItem2(position, key, &has);
  return has ? r : nullptr;
}

// Searches in text order and answers the first match, so with duplicate keys the first one wins.
// If a value fails to parse, jsonz_getValue answers null and the loop ends.
extern "C" const char *jsonz_objectItem(const char *object, const char *key) {
  if (!key) return nullptr;
  jsonz_ValueDesc k;
  bool has;
  for (const char *v = jsonz_firstObjectItem3(object, &k, &has); v && has;
       v = jsonz_nextObjectItem3(jsonz_getValue(v, nullptr), &k, &has)) {
    if (jsonz_internal_keycmp(key, k.start, k.length)) return v;
  }
  return nullptr;
}

namespace {
const char *arrayStep(const char *p, bool open, bool *has) {
  bool local;
  if (!has) has = &local;
  *has = false;
  if (!p) return nullptr;
  const char *q = skipWs(p);
  if (*q == ']') return q + 1;
  if (open) {
    *has = *q != 0;
    return *has ? q : nullptr;
  }
  if (*q != ',') return nullptr;
  *has = true;
  return skipWs(q + 1);
}
}  // namespace

extern "C" const char *jsonz_firstArrayItem2(const char *array, bool *hasItem) {
  if (hasItem) *hasItem = false;
  if (!array) return nullptr;
  const char *p = skipWs(array);
  if (*p != '[') return nullptr;
  return arrayStep(p + 1, true, hasItem);
}
extern "C" const char *jsonz_nextArrayItem2(const char *position, bool *hasItem) {
  return arrayStep(position, false, hasItem);
}
extern "C" const char *jsonz_firstArrayItem(const char *array) {
  bool has;
  const char *r = jsonz_firstArrayItem2(array, &has);
  return has ? r : nullptr;
}
extern "C" const char *jsonz_nextArrayItem(const char *position) {
  bool has;
  const char *r = jsonz_nextArrayItem2(position, &has);
  return has ? r : nullptr;
}

// Every element is parsed, and an element that fails makes the answer 0. "[1,2]" gives 2 and "[]"
// gives 0.
extern "C" uint32_t jsonz_arraySize(const char *array) {
  uint32_t n = 0;
  bool has;
  for (const char *v = jsonz_firstArrayItem2(array, &has); v && has;
       v = jsonz_nextArrayItem2(jsonz_getValue(v, nullptr), &has)) {
    if (!jsonz_getValue(v, nullptr)) return 0;
    ++n;
  }
  return n;
}

// The index is zero-based. An index past the last element gives null.
extern "C" const char *jsonz_arrayItem(const char *array, uint32_t index) {
  bool has;
  uint32_t i = 0;
  for (const char *v = jsonz_firstArrayItem2(array, &has); v && has;
       v = jsonz_nextArrayItem2(jsonz_getValue(v, nullptr), &has), ++i)
    if (i == index) return v;
  return nullptr;
}
