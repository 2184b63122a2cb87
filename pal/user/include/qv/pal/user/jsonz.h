// jsonz: JSON written and read in place in caller-owned buffers, without a
// tree and without allocating.
//
// Writer buffer of n bytes (n >= 3): the text, its terminating zero, free
// space (all zero) and the end marker 'J' in the last byte. Inserting moves
// the rest of the text right over free zeros; an insertion that does not fit
// answers null and changes nothing. Positions point into the text: at "{" or
// "[" the new item becomes the compound's first, otherwise it goes in front
// of the character pointed at (normally a closing bracket). Each add answers
// the position behind what it inserted, so adds at the answered position
// append in order.
//
// Parser: all texts are NUL-terminated; white space is space, tab, line feed
// and carriage return. Compounds nested deeper than jsonz_maxDepth are
// refused with jsonz_errorValueExpected at the bracket that goes too deep.
#pragma once

#include <stdint.h>

#include <string>

extern "C" {

enum {
  jsonz_typeError = 0,
  jsonz_typeNull = 1,
  jsonz_typeBool = 2,
  jsonz_typeNumber = 3,
  jsonz_typeString = 4,
  jsonz_typeArray = 5,
  jsonz_typeObject = 6,
};

enum {
  jsonz_errorValueExpected = 1,
  jsonz_errorDoubleQuoteExpected = 2,
  jsonz_errorCurlyBracketExpected = 3,
  jsonz_errorSquareBracketExpected = 4,
  jsonz_errorColonExpected = 5,
  jsonz_errorCommaExpected = 6,
  jsonz_errorInvalidStringSequence = 7,
  jsonz_errorTrailingComma = 8,
  jsonz_errorTrailingChar = 9,
};

enum { jsonz_maxDepth = 512 };

// A parsed value. string: start after the opening quote, raw length up to
// the closing quote; number: its characters; array/object: the opening
// bracket; boolean: 0 or 1 in start; error: the position in start and the
// error type in length.
typedef struct jsonz_ValueDesc {
  int32_t type;
  uint32_t reserved;
  const char *start;
  uint64_t length;
  uint8_t isFloat;
} jsonz_ValueDesc;

typedef struct jsonz_Error {
  const char *position;
  int32_t type;
} jsonz_Error;

typedef struct jsonz_StringDesc {
  const char *start;
  uint64_t length;
} jsonz_StringDesc;

typedef struct jsonz_StringDecoder {
  uint32_t queued;  // pending UTF-8 continuation bytes, lowest first
  uint64_t remaining;
  const char *position;
  uint8_t pending[3];
} jsonz_StringDecoder;

const char *jsonz_getErrorTypeString(int32_t type);

// ---- writer
char *jsonz_initBuffer(char *buffer, uint32_t size, const char *text);
char *jsonz_addString(char *position, const char *name, const char *value);
char *jsonz_addEncodedString(char *position, const char *name, const char *encodedValue);
char *jsonz_addBool(char *position, const char *name, int value);
char *jsonz_addNull(char *position, const char *name);
char *jsonz_addInt(char *position, const char *name, int value);
char *jsonz_addInt32(char *position, const char *name, int32_t value);
char *jsonz_addUInt32(char *position, const char *name, uint32_t value);
char *jsonz_addInt64(char *position, const char *name, int64_t value);
char *jsonz_addUInt64(char *position, const char *name, uint64_t value);
char *jsonz_addDouble(char *position, const char *name, double value);
char *jsonz_addJSON(char *position, const char *name, const char *json);
char *jsonz_addObject(char *position, const char *name);
char *jsonz_addArray(char *position, const char *name);
bool jsonz_removeObjectItem(char *object, const char *key);
bool jsonz_removeArrayItems(char *array, uint32_t index, uint32_t count);

// ---- parser
bool jsonz_valid(const char *text, jsonz_Error *error);
const char *jsonz_getValue(const char *text, jsonz_ValueDesc *desc);
const char *jsonz_getValueNoTraverse(const char *text, jsonz_ValueDesc *desc);
const char *jsonz_endOfCompound(const char *text);
const char *jsonz_getStringDesc(const char *text, const char *defaultText, jsonz_StringDesc *out,
                                const char **end);
const char *jsonz_getString(const char *text, const char *defaultText, uint64_t *length, const char **end);
double jsonz_getDouble(const char *text, double defaultValue, const char **end);
int jsonz_getInt(const char *text, int defaultValue, const char **end);
int32_t jsonz_getInt32(const char *text, int32_t defaultValue, const char **end);
uint32_t jsonz_getUInt32(const char *text, uint32_t defaultValue, const char **end);
int64_t jsonz_getInt64(const char *text, int64_t defaultValue, const char **end);
uint64_t jsonz_getUInt64(const char *text, uint64_t defaultValue, const char **end);
bool jsonz_getBool(const char *text, bool defaultValue, const char **end);
bool jsonz_castToDouble(const jsonz_ValueDesc *number, double *value);
bool jsonz_castToInt(const jsonz_ValueDesc *number, int *value);
bool jsonz_castToInt32(const jsonz_ValueDesc *number, int32_t *value);
bool jsonz_castToUInt32(const jsonz_ValueDesc *number, uint32_t *value);
bool jsonz_castToInt64(const jsonz_ValueDesc *number, int64_t *value);
bool jsonz_castToUInt64(const jsonz_ValueDesc *number, uint64_t *value);
char *jsonz_decodeString(const char *rawStart, uint64_t rawLength, char *destination);
char *jsonz_decodeStringDesc(const jsonz_StringDesc *raw, char *destination);
void jsonz_StringDecoder_init(jsonz_StringDecoder *decoder, uint64_t rawLength, const char *rawStart);
char jsonz_StringDecoder_next(jsonz_StringDecoder *decoder);
bool jsonz_internal_keycmp(const char *key, const char *rawStart, uint64_t rawLength);
bool jsonz_internal_isAsciiCtrlChar(char c);

const char *jsonz_firstObjectItem3(const char *object, jsonz_ValueDesc *key, bool *hasItem);
const char *jsonz_firstObjectItem2(const char *object, jsonz_StringDesc *key, bool *hasItem);
const char *jsonz_firstObjectItem(const char *object, jsonz_StringDesc *key);
const char *jsonz_nextObjectItem3(const char *position, jsonz_ValueDesc *key, bool *hasItem);
const char *jsonz_nextObjectItem2(const char *position, jsonz_StringDesc *key, bool *hasItem);
const char *jsonz_nextObjectItem(const char *position, jsonz_StringDesc *key);
const char *jsonz_objectItem(const char *object, const char *key);
const char *jsonz_firstArrayItem2(const char *array, bool *hasItem);
const char *jsonz_firstArrayItem(const char *array);
const char *jsonz_nextArrayItem2(const char *position, bool *hasItem);
const char *jsonz_nextArrayItem(const char *position);
uint32_t jsonz_arraySize(const char *array);
const char *jsonz_arrayItem(const char *array, uint32_t index);
}

namespace jsonz {

// Grows the buffer: answers the given position moved into the grown buffer,
// or null. A null callback means the buffer cannot grow.
struct GrowSpec {
  char *(*callback)(char *position, void *user) = nullptr;
  void *user = nullptr;
};

struct ObjectBegin {};
struct ObjectEnd {};
struct ArrayBegin {};
struct ArrayEnd {};
struct Null {};
inline constexpr ObjectBegin objectBegin{};
inline constexpr ObjectEnd objectEnd{};
inline constexpr ArrayBegin arrayBegin{};
inline constexpr ArrayEnd arrayEnd{};
inline constexpr Null null{};
struct JSONString {
  const char *text;
};

char *addGeneric(char *position, const char *name, bool value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, Null value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, const char *value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, const std::string &value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, JSONString value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, float value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, double value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, char value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, signed char value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, short value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, int value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, long value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, long long value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, unsigned char value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, unsigned short value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, unsigned int value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, unsigned long value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, unsigned long long value, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, ObjectBegin, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, ArrayBegin, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, ObjectEnd, const GrowSpec &grow);
char *addGeneric(char *position, const char *name, ArrayEnd, const GrowSpec &grow);

}  // namespace jsonz
