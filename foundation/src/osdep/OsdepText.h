// Conversions between the library's strings and std strings, and to and from
// the locale code set that system calls take.
#pragma once

#include "qv/foundation/String.h"

#include <string>

namespace qv::dsc::osdep {

inline std::wstring Std(const WideString& s)
{
    return std::wstring(s.c_str(), s.length());
}

inline std::string Std(const NarrowString& s)
{
    return std::string(s.c_str(), s.length());
}

inline WideString Wide(const std::wstring& s)
{
    return WideString(s.data(), static_cast<WideString::size_type>(s.size()));
}

inline NarrowString Narrow(const std::string& s)
{
    return NarrowString(s.data(), static_cast<NarrowString::size_type>(s.size()));
}

inline std::string ToOs(const WideString& s)
{
    return Std(NarrowString(s));
}

inline std::string ToOs(const wchar_t* s)
{
    return ToOs(WideString(s));
}

inline std::string ToOs(const std::wstring& s)
{
    return ToOs(Wide(s));
}

inline WideString FromOs(const char* s)
{
    return WideString(NarrowString(s));
}

} // namespace qv::dsc::osdep
