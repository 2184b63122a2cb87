// Conversions between wide text and named code sets. The empty name means
// the process locale's code set, "carbon" the platform system encoding;
// every other name goes to iconv. Text the target cannot hold, and bytes the
// source cannot decode, become '?' and are never reported.
#pragma once

#include "qv/foundation/Basics.h"

namespace qv::dsc::osdep {

// Allocating forms return zero-terminated arrays made with new[].
void AnsiToWide(const char* first, const char* last, const char* codeSet,
                wchar_t*& out, wchar_t*& outEnd);
wchar_t* AnsiToWide(const char* first, const char* last, const char* codeSet);
// Converts s up to its first zero or n bytes, whichever comes first.
wchar_t* AnsiToWide(const char* s, int n, const char* codeSet);
std::size_t GetAnsiToWideRequiredBufferLength(const char* first, const char* last,
                                              const char* codeSet);
// Converts into [out, outEnd) and moves outEnd to the end of the output.
std::size_t AnsiToWideNoAlloc(const char* first, const char* last, const char* codeSet,
                              wchar_t* out, wchar_t*& outEnd);
bool MakeAnsiToWideThrow(bool);

void WideToAnsi(const wchar_t* first, const wchar_t* last, const char* codeSet,
                char*& out, char*& outEnd);
char* WideToAnsi(const wchar_t* first, const wchar_t* last, const char* codeSet);
char* WideToAnsi(const wchar_t* s, const char* codeSet);
std::size_t GetWideToAnsiRequiredBufferLength(const wchar_t* first, const wchar_t* last,
                                              const char* codeSet);
std::size_t WideToAnsiNoAlloc(const wchar_t* first, const wchar_t* last, const char* codeSet,
                              char* out, char*& outEnd);
bool MakeWideToAnsiThrow(bool);

// The iconv loop. Converts until the input is used up or the output has no
// room for the next character; returns where the input stopped. A code set
// iconv cannot open throws InvalidLocale.
const char* IConv(const char* first, const char* last, const char* fromCode,
                  wchar_t* out, wchar_t*& outEnd, const char* toCode);
const wchar_t* IConv(const wchar_t* first, const wchar_t* last, const char* fromCode,
                     char* out, char*& outEnd, const char* toCode);

namespace detail {
// String support: convert into a DLLMalloc block of cap + 1 units starting at
// offset, growing the block with DLLRealloc when the code set needs more than
// cap units (so nothing is dropped). Returns the offset past the output.
// block and cap always describe the current block, also when this throws.
std::size_t CodeSetToWide(const char* first, const char* last, const char* codeSet,
                          wchar_t*& block, std::size_t& cap, std::size_t offset);
std::size_t WideToCodeSet(const wchar_t* first, const wchar_t* last, const char* codeSet,
                          char*& block, std::size_t& cap, std::size_t offset);
} // namespace detail

} // namespace qv::dsc::osdep
