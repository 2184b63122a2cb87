// Forward declarations of the string template and its four instantiations.
#pragma once

#include "qv/foundation/Basics.h"

namespace qv::dsc {

template <class Char, class OtherChar, class Tag>
class StringBase;

using WideString = StringBase<wchar_t, char, wchar_t>;
using NarrowString = StringBase<char, wchar_t, wchar_t>;
using Utf8String = StringBase<unsigned char, wchar_t, wchar_t>;
using AsciiString = StringBase<char, wchar_t, char>;

} // namespace qv::dsc
