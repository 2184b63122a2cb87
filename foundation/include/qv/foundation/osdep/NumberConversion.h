// Integers to text in radix 2-36, and text to integers and floating point.
// Every failure is UnableToConvert.
#pragma once

#include "qv/foundation/String.h"

namespace qv::dsc::osdep {

// Digits "0-9A-Z", no prefix or padding. Signed values in radix 10 print a
// minus sign and the magnitude; other radixes print the bit pattern.
WideString UInt64ToString(std::uint64_t v, std::uint32_t radix);
WideString UIntToString(std::uint64_t v, std::uint32_t radix);
WideString UInt32ToString(std::uint32_t v, std::uint32_t radix);
WideString UInt16ToString(std::uint16_t v, std::uint32_t radix);
WideString UInt8ToString(std::uint8_t v, std::uint32_t radix);
WideString Int64ToString(std::int64_t v, std::uint32_t radix);
WideString IntToString(std::int64_t v, std::uint32_t radix);
WideString Int32ToString(std::int32_t v, std::uint32_t radix);
WideString Int16ToString(std::int16_t v, std::uint32_t radix);
WideString Int8ToString(std::int8_t v, std::uint32_t radix);

// Lenient parses skip leading white space, stop at the first character that
// is not a digit of the radix, and give 0 without digits. Strict parses take
// no white space, demand that every character is a digit and at least one.
#define QV_DSC_DECLARE_PARSE(Name, Type)                                   \
    Type Name(const WideString& text, std::uint32_t radix);               \
    Type Name(const NarrowString& text, std::uint32_t radix);

QV_DSC_DECLARE_PARSE(StringToUInt64, std::uint64_t)
QV_DSC_DECLARE_PARSE(StringToUInt32, std::uint32_t)
QV_DSC_DECLARE_PARSE(StringToUInt16, std::uint16_t)
QV_DSC_DECLARE_PARSE(StringToUInt8, std::uint8_t)
QV_DSC_DECLARE_PARSE(StringToInt64, std::int64_t)
QV_DSC_DECLARE_PARSE(StringToInt32, std::int32_t)
QV_DSC_DECLARE_PARSE(StringToInt16, std::int16_t)
QV_DSC_DECLARE_PARSE(StringToInt8, std::int8_t)
QV_DSC_DECLARE_PARSE(StrictConvertStringToUInt64, std::uint64_t)
QV_DSC_DECLARE_PARSE(StrictConvertStringToUInt32, std::uint32_t)
QV_DSC_DECLARE_PARSE(StrictConvertStringToUInt16, std::uint16_t)
QV_DSC_DECLARE_PARSE(StrictConvertStringToUInt8, std::uint8_t)
QV_DSC_DECLARE_PARSE(StrictConvertStringToInt64, std::int64_t)
QV_DSC_DECLARE_PARSE(StrictConvertStringToInt32, std::int32_t)
QV_DSC_DECLARE_PARSE(StrictConvertStringToInt16, std::int16_t)
QV_DSC_DECLARE_PARSE(StrictConvertStringToInt8, std::int8_t)

#undef QV_DSC_DECLARE_PARSE

// One value from the text (up to its first NUL) by the named locale's rules:
// null = the global locale, "" = the environment's, else that name.
float StringToFloat32(const WideString& text, const char* localeName);
float ANSIStringToFloat32(const NarrowString& text, const char* localeName);
double StringToFloat64(const WideString& text, const char* localeName);
double ANSIStringToFloat64(const NarrowString& text, const char* localeName);

} // namespace qv::dsc::osdep
