// Bridges between the library's text and the platform's string and URL
// objects (the qvcf stand-in on Linux), and the "carbon" code set, which is
// the platform's system encoding.
#pragma once

#include "qv/foundation/String.h"
#include "qv/platform/cfstring/cfstring.h"

namespace qv::dsc::osdep {

// Bytes in the system encoding to UTF-32 in [out, outEnd); outEnd moves past
// the whole characters written. Bytes the platform refuses: InvalidLocale.
std::size_t CarbonAnsiToWide(const char* first, const char* last, wchar_t* out, wchar_t*& outEnd);
// Wide text to the system encoding, '?' for what it lacks; text the platform
// refuses: InvalidLocale.
std::size_t CarbonWideToAnsi(const wchar_t* first, const wchar_t* last, char* out, char*& outEnd);
std::size_t GetCarbonWideToAnsiRequiredBufferLength(const wchar_t* first, const wchar_t* last);

// The empty string for an empty or unreadable platform string.
WideString CFStringToString(qvcfStringRef s);
// A new platform string (the caller releases it), or null when refused.
qvcfStringRef StringToCFString(const WideString& s);
// The URL's file-system path; flag bit 0 makes it absolute and normalised.
WideString CFURLToFilePath(qvcfURLRef url, int pathStyle, std::uint32_t flags);

} // namespace qv::dsc::osdep
