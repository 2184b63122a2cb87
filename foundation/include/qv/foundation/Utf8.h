// The library's own UTF-8 codec. It accepts the original (pre-RFC 3629)
// range: sequences of up to six bytes, surrogates and values up to
// 0x7FFFFFFF, but never overlong forms. Decoders and encoders never read
// outside the input range nor write outside [out, outEnd).
#pragma once

#include "qv/foundation/Basics.h"

namespace qv::dsc {

// Allocating forms return zero-terminated arrays made with new[]; release
// them with delete[].
wchar_t* Utf8ToWide(const unsigned char* p, unsigned long n);
// Decodes all of [first, last) into [out, outEnd); BufferOverflow when input
// is left over, InvalidArgument for a null or inverted output range.
unsigned long Utf8ToWide(const unsigned char* first, const unsigned char* last,
                         wchar_t* out, wchar_t* outEnd);
// Decodes as many characters as fit and advances first past them.
unsigned long Utf8ToWideNoOverflow(const unsigned char*& first, const unsigned char* last,
                                   wchar_t* out, wchar_t* outEnd);
// Decodes one character; a null p or p == end stores 0 and returns p.
const unsigned char* ConvertNextUtf8Character(const unsigned char* p, const unsigned char* end,
                                              wchar_t& c);
// Number of characters; validates the whole range (InvalidSequence).
unsigned long GetUtf8StringLength(const unsigned char* first, const unsigned char* last);

unsigned char* WideToUtf8(const wchar_t* s);
unsigned char* WideToUtf8(const wchar_t* first, const wchar_t* last);
unsigned long WideToUtf8(const wchar_t* first, const wchar_t* last,
                         unsigned char* out, unsigned char* outEnd);
// Encodes whole characters while they fit; advances first past them and
// returns the bytes written.
unsigned long WideToUtf8NoOverflow(const wchar_t*& first, const wchar_t* last,
                                   unsigned char* out, unsigned char* outEnd);

unsigned long GetUtf8EncodingBytes(const wchar_t* s);
unsigned long GetUtf8EncodingBytes(const wchar_t* first, const wchar_t* last);
// Bytes of the longest prefix of whole characters that fits in limit.
unsigned long GetUtf8EncodingBytesWithBufferLimit(const wchar_t* first, const wchar_t* last,
                                                  unsigned long limit);

} // namespace qv::dsc
