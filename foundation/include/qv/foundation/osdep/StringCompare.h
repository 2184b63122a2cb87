// Case-insensitive and exact comparison of wide, narrow and UTF-8 text, and
// in-place lower-casing. Results: negative, zero or positive; only the sign
// carries meaning. Null zero-terminated texts count as empty.
#pragma once

#include "qv/foundation/StringFwd.h"

namespace qv::dsc::osdep {

// Case folding follows the process's current LC_CTYPE (towupper/toupper).
int StringCaseCompare(const wchar_t* a, const wchar_t* b);
int StringCaseCompare(const char* a, const char* b);
int StringCaseCompare(const wchar_t* a, const wchar_t* aEnd, const wchar_t* b, const wchar_t* bEnd);
int StringCaseCompare(const char* a, const char* aEnd, const char* b, const char* bEnd);

int StringExactCompare(const wchar_t* a, const wchar_t* b);
int StringExactCompare(const char* a, const char* b);
int StringExactCompare(const wchar_t* a, const wchar_t* aEnd, const wchar_t* b, const wchar_t* bEnd);
int StringExactCompare(const char* a, const char* aEnd, const char* b, const char* bEnd);

template <class Char>
class CharacterAttributes;

// UTF-8 comparisons decode both sides (InvalidSequence on bad input); case
// folding uses the classic "C" locale whatever the process locale.
int Utf8StringCompareInternal(const unsigned char* a, const unsigned char* aEnd,
                              const unsigned char* b, const unsigned char* bEnd,
                              bool caseInsensitive, const CharacterAttributes<wchar_t>* attrs);
int Utf8StringExactCompare(const unsigned char* a, const unsigned char* b);
int Utf8StringExactCompare(const unsigned char* a, const unsigned char* aEnd,
                           const unsigned char* b, const unsigned char* bEnd);
int Utf8StringCaseInsensitiveCompare(const unsigned char* a, const unsigned char* b);
int Utf8StringCaseInsensitiveCompare(const unsigned char* a, const unsigned char* aEnd,
                                     const unsigned char* b, const unsigned char* bEnd);

// Replaces every unit by its towlower mapping.
void StringToLower(WideString& s);

} // namespace qv::dsc::osdep
