/*
 * Stand-in for the CoreFoundation object subset that the USB layer and the
 * USB re-enumeration tool call: reference counting (CFRetain, CFRelease),
 * UUIDs (CFUUIDGetConstantUUIDWithBytes, CFUUIDGetUUIDBytes), numbers
 * (CFNumberCreate, CFNumberGetValue), mutable dictionaries
 * (CFDictionarySetValue, CFDictionaryGetValue) and constant string keys
 * (CFSTR).
 *
 * On Linux every object here is a reference-counted C++ object behind an
 * opaque pointer. Constant UUIDs and CFSTR strings are interned for the life
 * of the process, as CoreFoundation does; CFRelease on them does nothing.
 * Dictionaries retain their keys and values and compare keys by content
 * (strings, numbers, UUIDs).
 *
 * What it cannot do: allocators (the allocator argument is ignored),
 * numbers other than the signed integer types, floating point and
 * booleans, immutable dictionaries and the dictionary API beyond get/set,
 * string operations (the text stand-ins are in qv/platform/cfstring/cfstring.h, whose
 * objects are not CFTypes), property lists and run-time type queries.
 */
#ifndef QV_CF_CFTYPES_H
#define QV_CF_CFTYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef const void *CFTypeRef;
typedef const void *CFAllocatorRef;
typedef long CFIndex;
typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;

#define kCFAllocatorDefault ((CFAllocatorRef)0)

typedef const struct __CFString *CFStringRef;
typedef const struct __CFUUID *CFUUIDRef;
typedef const struct __CFNumber *CFNumberRef;
typedef const struct __CFDictionary *CFDictionaryRef;
typedef struct __CFDictionary *CFMutableDictionaryRef;

/* Adds a reference; null is returned as it is. */
CFTypeRef CFRetain(CFTypeRef cf);
/* Drops a reference; the last one frees the object. Null is ignored. */
void CFRelease(CFTypeRef cf);
/* Content equality of two objects of this header (1 equal, 0 not). */
Boolean CFEqual(CFTypeRef a, CFTypeRef b);

/* A constant string, interned: the same text gives the same object. */
CFStringRef __CFStringMakeConstantString(const char *text);
#define CFSTR(text) __CFStringMakeConstantString("" text "")
/* The text of a string of this header, or null for anything else. */
const char *qvcfStringKeyText(CFStringRef s);

typedef struct {
  UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
} CFUUIDBytes;

/* The interned UUID of these 16 bytes (never freed). */
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef alloc, UInt8 b0, UInt8 b1, UInt8 b2,
                                         UInt8 b3, UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7,
                                         UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12,
                                         UInt8 b13, UInt8 b14, UInt8 b15);
/* The bytes of a UUID; all zero for null. */
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);
Boolean qvcfUUIDBytesEqual(CFUUIDBytes a, CFUUIDBytes b);

typedef CFIndex CFNumberType;
enum {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberIntType = 9,
  kCFNumberLongType = 10,
  kCFNumberLongLongType = 11
};

/* A number of that type read from *valuePtr; null for an unknown type or a
 * null pointer. */
CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void *valuePtr);
/* Writes the value as that type; 0 when it does not fit (the value is then
 * cut to the type) or the type is unknown. */
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void *valuePtr);

/* An empty mutable dictionary; the capacity and callbacks are ignored (keys
 * and values are always retained). */
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                                 const void *keyCallBacks,
                                                 const void *valueCallBacks);
/* Sets or replaces the value of key; null arguments are ignored. */
void CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key, const void *value);
/* The value of key (not retained), or null. */
const void *CFDictionaryGetValue(CFDictionaryRef dict, const void *key);
CFIndex CFDictionaryGetCount(CFDictionaryRef dict);

#ifdef __cplusplus
}
#endif

#endif
