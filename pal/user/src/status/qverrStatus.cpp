// Status records with JSON details.
#include "qv/pal/user/qverr/Status.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "qv/pal/user/jsonz.h"

namespace {

constexpr uint32_t kMaxText = 0x7FFFFFFD;   // longest text a buffer may hold
constexpr uint32_t kMaxGrow = 0x7FFFFFFC;   // keeps every size below 2 GiB
constexpr uint32_t kFirstAllocation = 512;

// An empty code (0) takes any non-zero code; a positive code gives way only to a negative one; a
// negative code is never replaced.
bool codeChanges(int32_t current, int32_t incoming) {
  return (current == 0 && incoming != 0) || (current > 0 && incoming < 0);
}

// Capacity of at least n bytes through the record's callback.
bool reserve(qverr::Status *s, uint32_t n) {
  // A buffer that is already big enough is kept; otherwise the callback must grow it to at least
  // n, and without a callback the reserve fails.
  if (s->json && s->jsonCapacity >= n) return true;
  return s->jsonCallback && s->jsonCallback(s, n) && s->json && s->jsonCapacity >= n;
}

// Applies the first-error rule; a changed code drops earlier details.
bool applyCode(qverr::Status *s, int32_t code) {
  if (!codeChanges(s->code, code)) return false;
  s->code = code;
  // Earlier details are reset to "{}" when the buffer has at least 4 bytes or can grow to 4;
  // otherwise the old text stays.
  if (s->json) {
    if (s->jsonCapacity > 3 || reserve(s, 4)) jsonz_initBuffer(s->json, s->jsonCapacity, "{}");
  }
  return true;
}

// Doubles the buffer (2 x capacity - 2) and answers position moved into it.
char *grow(qverr::Status *s, char *position) {
  if (!s->json || s->jsonCapacity < 3 || !position) return nullptr;
  // The limit check refuses growth past kMaxGrow; for example, capacity 512 becomes 1022.
  if (uint64_t(s->jsonCapacity) * 2 - 4 > kMaxGrow) return nullptr;
  const uint32_t size = s->jsonCapacity * 2 - 2;
  const ptrdiff_t offset = position - s->json;
  if (size > s->jsonCapacity && !(s->jsonCallback && s->jsonCallback(s, size))) return nullptr;
  // The callback may move the text, so the end of the object must still be found, and the position
  // is rebuilt from its offset in the new buffer.
  if (!s->json || !jsonz_endOfCompound(s->json)) return nullptr;
  return s->json + offset;
}

// Retries the add after each growth until it fits or growth fails; an add answering null means
// there was no room.
template <typename F>
char *addGrowing(qverr::Status *s, char *position, F add) {
  for (;;) {
    char *r = add(position);
    if (r) return r;
    position = grow(s, position);
    if (!position) return nullptr;
  }
}

// Places text (already checked for length) as dst's details.
bool placeText(qverr::Status *dst, const char *text) {
  size_t len = strlen(text);
  if (len > kMaxText) return false;
  if (!reserve(dst, uint32_t(len) + 2)) return false;
  return jsonz_initBuffer(dst->json, dst->jsonCapacity, text) != nullptr;
}

// The return value tells whether the code changed; ok tells whether the details could be written
// in full. When the code is unchanged, ok stays true and nothing is written.
bool setWithLocation(qverr::Status *s, int32_t code, const qverr_Location *loc, bool *ok, bool withConstant) {
  if (!applyCode(s, code)) {
    if (ok) *ok = true;
    return false;
  }
  if (ok) *ok = true;
  if (!reserve(s, 4)) {
    if (ok) *ok = false;
    return true;
  }
  // The details restart as "{}", then gain error_constant (when asked for), file, line and
  // component.
  char *p = jsonz_initBuffer(s->json, s->jsonCapacity, "{}");
  if (withConstant && loc) {
    const char *constant = loc->errorConstant ? loc->errorConstant : "";
    p = addGrowing(s, p, [&](char *q) { return jsonz_addString(q, "error_constant", constant); });
  }
  if (p && loc) p = qverr_Status_addLocation(s, p, loc);
  if (!p && ok) *ok = false;
  return true;
}

}  // namespace

// With n 0 the buffer is freed. Otherwise the size is rounded up to a power of two from 512 (n 600
// gives 1024), and the current text, or "{}", is copied into the new buffer before the old one is
// freed. Sizes of 2^31 or more are refused, so the doubling cannot overflow.
extern "C" bool qverr_defaultReallocJson(qverr::Status *s, uint32_t n) {
  if (n == 0) {
    free(s->json);
    s->json = nullptr;
    s->jsonCapacity = 0;
    return true;
  }
  if (s->json && n <= s->jsonCapacity) return true;
  if (int32_t(n) < 0) return false;
  uint32_t m = kFirstAllocation;
  while (m < n) m <<= 1;
  char *buf = static_cast<char *>(malloc(m));
  if (!buf) return false;
  if (!jsonz_initBuffer(buf, m, s->json ? s->json : "{}")) {
    free(buf);
    return false;
  }
  free(s->json);
  s->json = buf;
  s->jsonCapacity = m;
  return true;
}

extern "C" bool qverr_Status_setCode(qverr::Status *s, int32_t code) { return applyCode(s, code); }

extern "C" bool qverr_Status_setCodeWithLocation(qverr::Status *s, int32_t code, const qverr_Location *loc,
                                                 bool *ok) {
  return setWithLocation(s, code, loc, ok, false);
}

extern "C" bool qverr_Status_setCodeWithLocationAndConstant(qverr::Status *s, int32_t code,
                                                            const qverr_Location *loc, bool *ok) {
  return setWithLocation(s, code, loc, ok, true);
}

extern "C" char *qverr_Status_addLocation(qverr::Status *s, char *p, const qverr_Location *loc) {
  if (!p || !loc) return nullptr;
  const char *file = loc->file ? loc->file : "";
  p = addGrowing(s, p, [&](char *q) { return jsonz_addString(q, "file", file); });
  if (p) p = addGrowing(s, p, [&](char *q) { return jsonz_addInt(q, "line", loc->line); });
  if (p && loc->component)
    p = addGrowing(s, p, [&](char *q) { return jsonz_addString(q, "component", loc->component); });
  return p;
}

extern "C" bool qverr_Status_copy(qverr::Status *dst, const qverr::Status *src) {
  // A copy always overwrites the code, bypassing the first-error rule; a source without a buffer
  // makes dst drop its own buffer through dst's callback.
  if (src->jsonCapacity) {
    if (!placeText(dst, src->json ? src->json : "{}")) return false;
  } else if (dst->jsonCallback) {
    dst->jsonCallback(dst, 0);
  }
  dst->code = src->code;
  return true;
}

extern "C" bool qverr_Status_assign(qverr::Status *dst, const qverr::Status *src, bool *ok) {
  if (ok) *ok = true;
  // Follows the first-error rule; when the text cannot be copied, the new code stays and ok turns
  // false.
  if (!applyCode(dst, src->code)) return false;
  if (src->json && !placeText(dst, src->json) && ok) *ok = false;
  return true;
}

extern "C" bool qverr_Status_assignMove(qverr::Status *dst, qverr::Status *src, bool *ok) {
  // Buffers can change hands only when both records use the same callback; otherwise the text is
  // copied.
  if (dst->jsonCallback != src->jsonCallback) return qverr_Status_assign(dst, src, ok);
  if (ok) *ok = true;
  if (!applyCode(dst, src->code)) return false;
  // Same allocator: the text changes hands without a copy.
  if (dst->jsonCallback) dst->jsonCallback(dst, 0);
  dst->json = src->json;
  dst->jsonCapacity = src->jsonCapacity;
  if (src->json) {
    src->json = nullptr;
    src->jsonCapacity = 0;
  }
  return true;
}

extern "C" char *qverr_Status_jsonSet(qverr::Status *s, const char *text) {
  if (!text) text = "{}";
  if (!placeText(s, text)) return nullptr;
  size_t len = strlen(text);
  // Answers the last character of the text, for example the '}' of "{}"; empty text answers null.
  return len ? s->json + len - 1 : nullptr;
}

extern "C" char *qverr_Status_jsonReserve(qverr::Status *s, uint32_t n) {
  // Refusing n above kMaxText keeps n + 2 from overflowing.
  if (n > kMaxText || !reserve(s, n + 2)) return nullptr;
  return const_cast<char *>(jsonz_endOfCompound(s->json));
}

extern "C" char *qverr_Status_jsonGrow(qverr::Status *s, char *position) { return grow(s, position); }

// Gives the jsonz growth callback its shape, with the status passed through the void pointer.
char *qverr::Status::jsonz_growFunc(char *position, void *status) {
  return qverr_Status_jsonGrow(static_cast<qverr::Status *>(status), position);
}
