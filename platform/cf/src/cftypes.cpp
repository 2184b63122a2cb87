// Reference-counted CoreFoundation objects: strings as keys, UUIDs,
// numbers and mutable dictionaries.
#include "qv/platform/cf/cftypes.h"

#include "cfobject.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace qvcf {

// Relaxed order is enough here because the caller already holds a reference.
void Object::retain() { refs.fetch_add(1, std::memory_order_relaxed); }

void Object::release() {
  // Interned strings and UUIDs are marked immortal, so releasing them never counts down or frees
  // them.
  if (immortal) return;
  // acq_rel ordering makes every earlier owner's writes visible to the thread that deletes the
  // object.
  if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace qvcf

using qvcf::Object;

struct __CFString : Object {
  std::string text;
  explicit __CFString(std::string t) : Object(Kind::String), text(std::move(t)) { immortal = true; }
};

struct __CFUUID : Object {
  CFUUIDBytes bytes;
  explicit __CFUUID(const CFUUIDBytes &b) : Object(Kind::Uuid), bytes(b) { immortal = true; }
};

struct __CFNumber : Object {
  // Every integer type is stored widened to 64 bits. An SInt8 number and an SInt64 number with the
  // same value are therefore equal under CFEqual and match as dictionary keys.
  int64_t value;
  explicit __CFNumber(int64_t v) : Object(Kind::Number), value(v) {}
};

struct __CFDictionary : Object {
  // Few keys in practice (matching dictionaries): a vector keeps order and
  // content comparison simple.
  std::vector<std::pair<const Object *, const Object *>> entries;
  __CFDictionary() : Object(Kind::Dictionary) {}
  // The dictionary owns one reference to each key and each value, taken in CFDictionarySetValue.
  ~__CFDictionary() override {
    for (auto &e : entries) {
      const_cast<Object *>(e.first)->release();
      const_cast<Object *>(e.second)->release();
    }
  }
};

namespace {

const Object *obj(CFTypeRef cf) { return static_cast<const Object *>(cf); }

std::mutex g_internMutex;

// Reads the value as the given type and widens it to 64 bits. ok is false for any type code not
// listed, and 0 is returned.
int64_t readNumber(CFNumberType type, const void *p, bool &ok) {
  ok = true;
  switch (type) {
    // memcpy reads through valuePtr without needing it to be aligned for the type.
    case kCFNumberSInt8Type: { int8_t v; std::memcpy(&v, p, sizeof v); return v; }
    case kCFNumberSInt16Type: { int16_t v; std::memcpy(&v, p, sizeof v); return v; }
    case kCFNumberSInt32Type: { int32_t v; std::memcpy(&v, p, sizeof v); return v; }
    case kCFNumberIntType: { int v; std::memcpy(&v, p, sizeof v); return v; }
    case kCFNumberLongType: { long v; std::memcpy(&v, p, sizeof v); return v; }
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType: { int64_t v; std::memcpy(&v, p, sizeof v); return v; }
  }
  ok = false;
  return 0;
}

template <typename T>
bool store(int64_t v, void *p) {
  // Writes the value cut to T, then reports whether it survives the round trip. For example, 300
  // stored as int8_t writes 44 and returns false.
  T t = static_cast<T>(v);
  std::memcpy(p, &t, sizeof t);
  return static_cast<int64_t>(t) == v;
}

}  // namespace

extern "C" {

CFTypeRef CFRetain(CFTypeRef cf) {
  if (cf) const_cast<Object *>(obj(cf))->retain();
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (cf) const_cast<Object *>(obj(cf))->release();
}

// The same pointer is always equal, for any kind of object. Otherwise only strings, UUIDs and
// numbers compare by content, objects of different kinds are never equal, and two distinct
// dictionaries are unequal even with the same entries.
Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return 1;
  if (!a || !b) return 0;
  const Object *x = obj(a), *y = obj(b);
  if (x->kind != y->kind) return 0;
  switch (x->kind) {
    case Object::Kind::String:
      return static_cast<const __CFString *>(x)->text == static_cast<const __CFString *>(y)->text;
    case Object::Kind::Uuid:
      return qvcfUUIDBytesEqual(static_cast<const __CFUUID *>(x)->bytes,
                                static_cast<const __CFUUID *>(y)->bytes);
    case Object::Kind::Number:
      return static_cast<const __CFNumber *>(x)->value == static_cast<const __CFNumber *>(y)->value;
    default:
      return 0;
  }
}

CFStringRef __CFStringMakeConstantString(const char *text) {
  // The table is never destroyed, so constant strings stay valid even in code that runs during
  // static destruction.
  static auto *table = new std::map<std::string, __CFString *>;  // lives with the process
  if (!text) text = "";
  std::lock_guard<std::mutex> lock(g_internMutex);
  // operator[] inserts an empty slot for new text, which the next line fills. From then on the
  // same text returns the same object.
  auto &slot = (*table)[text];
  if (!slot) slot = new __CFString(text);
  return slot;
}

const char *qvcfStringKeyText(CFStringRef s) {
  // The kind check makes any non-string object yield null instead of being read as a string.
  return s && obj(s)->kind == Object::Kind::String ? s->text.c_str() : nullptr;
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3,
                                         UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8,
                                         UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13,
                                         UInt8 b14, UInt8 b15) {
  // Lookup is a linear scan under the shared intern mutex. Each distinct UUID adds one entry, and
  // entries are never removed.
  static auto *table = new std::vector<__CFUUID *>;  // lives with the process
  CFUUIDBytes bytes{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
  std::lock_guard<std::mutex> lock(g_internMutex);
  for (auto *u : *table)
    if (qvcfUUIDBytesEqual(u->bytes, bytes)) return u;
  table->push_back(new __CFUUID(bytes));
  return table->back();
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  // A null pointer or a non-UUID object gives all-zero bytes.
  if (!uuid || obj(uuid)->kind != Object::Kind::Uuid) return CFUUIDBytes{};
  return uuid->bytes;
}

Boolean qvcfUUIDBytesEqual(CFUUIDBytes a, CFUUIDBytes b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void *valuePtr) {
  if (!valuePtr) return nullptr;
  bool ok;
  int64_t v = readNumber(type, valuePtr, ok);
  if (!ok) return nullptr;
  // nothrow makes an allocation failure return null, just like an unknown type.
  return new (std::nothrow) __CFNumber(v);
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void *valuePtr) {
  if (!number || !valuePtr || obj(number)->kind != Object::Kind::Number) return 0;
  int64_t v = number->value;
  switch (type) {
    case kCFNumberSInt8Type: return store<int8_t>(v, valuePtr);
    case kCFNumberSInt16Type: return store<int16_t>(v, valuePtr);
    case kCFNumberSInt32Type: return store<int32_t>(v, valuePtr);
    case kCFNumberIntType: return store<int>(v, valuePtr);
    case kCFNumberLongType: return store<long>(v, valuePtr);
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType: return store<int64_t>(v, valuePtr);
  }
  return 0;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const void *,
                                                 const void *) {
  return new (std::nothrow) __CFDictionary;
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key, const void *value) {
  // A null key or value, or an object that is not a dictionary, leaves everything unchanged.
  if (!dict || !key || !value || obj(dict)->kind != Object::Kind::Dictionary) return;
  // Both are retained before the search. If the key or value is the very object already stored,
  // the releases below then cannot free it.
  CFRetain(key);
  CFRetain(value);
  for (auto &e : dict->entries) {
    if (CFEqual(e.first, key)) {
      CFRelease(e.first);
      CFRelease(e.second);
      // The new key object replaces the stored equal one, so the entry now holds the caller's key.
      e = {obj(key), obj(value)};
      return;
    }
  }
  // Sets and lookups are linear in the number of entries, and entries keep their insertion order.
  dict->entries.emplace_back(obj(key), obj(value));
}

const void *CFDictionaryGetValue(CFDictionaryRef dict, const void *key) {
  if (!dict || !key || obj(dict)->kind != Object::Kind::Dictionary) return nullptr;
  for (auto &e : dict->entries)
    if (CFEqual(e.first, key)) return e.second;
  return nullptr;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
  if (!dict || obj(dict)->kind != Object::Kind::Dictionary) return 0;
  return static_cast<CFIndex>(dict->entries.size());
}

}  // extern "C"
