// System strings: length-prefixed wide strings that cross the framework's
// interfaces and are freed by the receiver. The block (from DLLMalloc) holds
// a 32-bit count, the characters and a NUL; the handle is the address of the
// first character.
#pragma once

#include "qv/foundation/Basics.h"

namespace qv::dsc::osdep {

// Null on any failure (a block beyond 32 bits, memory exhausted); a null
// source leaves the characters and terminator for the caller to fill.
wchar_t* SystemAllocStringLen(const wchar_t* s, std::uint32_t n) noexcept;
wchar_t* SystemAllocString(const wchar_t* s) noexcept;
void SystemFreeString(wchar_t* s) noexcept;
std::uint32_t SystemStringLength(const wchar_t* s) noexcept;

} // namespace qv::dsc::osdep
