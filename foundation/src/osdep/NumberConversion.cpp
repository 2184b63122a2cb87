/*
 * Converts integers to wide-character text in any radix from 2 to 36, parses wide or narrow text
 * back into integers of 8 to 64 bits, and parses floats under a chosen locale. Every
 * integer-to-text entry point ends in toText, which writes digits right to left into a fixed
 * buffer. Every text-to-integer entry point is stamped out by one macro and ends in parse, whose
 * strict flag decides whether a stray character is an error or just the end of the number. Each
 * failure, whether a bad radix, an overflow or unreadable input, throws UnableToConvert through
 * unable.
 */
#include "qv/foundation/osdep/NumberConversion.h"

#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "qv/foundation/Exception.h"
#include "qv/foundation/osdep/CharacterAttributes.h"

namespace qv::dsc::osdep {

namespace {

// Passes __FILE__ and the caller's line, so each throw site in this unit is told apart.
[[noreturn]] void unable(int line)
{
    exception::ThrowAt(exception::UnableToConvert(), __FILE__, line);
}

// Writes the magnitude v in the given radix, backwards from the end of work, least significant
// digit first. bits is the type's width and bounds the digit count, since radix 2 needs one unit
// per bit. Example: v=255 in radix 16 gives "FF"; v=0 still gives "0" because the loop body runs
// once.
WideString toText(std::uint64_t v, std::uint32_t radix, unsigned bits, bool minus)
{
    static const wchar_t digits[] = L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Checked before the loop because v % 0 is undefined; radix 1 and radixes above 36 are caught
    // inside the loop on its first pass.
    if (radix == 0)
        unable(__LINE__);
    wchar_t work[66] = {};
    // work holds at most 64 digits plus the terminator; a sign is only written for radix 10, where
    // a 64-bit value needs at most 20 digits.
    wchar_t* p = work + bits + 1; // one unit per bit, then the terminator
    *--p = 0;
    const wchar_t* end = p;
    do {
        if (radix < 2 || radix > 36)
            unable(__LINE__);
        *--p = digits[v % radix];
        v /= radix;
    } while (v);
    if (minus)
        *--p = L'-';
    return WideString(p, end);
}

template <class U>
WideString unsignedText(U v, std::uint32_t radix)
{
    return toText(v, radix, std::numeric_limits<U>::digits, false);
}

template <class S>
WideString signedText(S v, std::uint32_t radix)
{
    using U = std::make_unsigned_t<S>;
    // Only decimal output carries a sign; any other radix prints the two's-complement bit pattern,
    // so Int8 -1 in radix 16 gives "FF". The magnitude is negated in unsigned arithmetic, so -128
    // becomes 128 without signed overflow.
    if (radix == 10 && v < 0)
        return toText(static_cast<U>(U(0) - static_cast<U>(v)), radix, std::numeric_limits<U>::digits, true);
    return toText(static_cast<U>(v), radix, std::numeric_limits<U>::digits, false);
}

// One parser for every width and signedness.
template <class T, class Char>
T parse(const Char* p, const Char* end, std::uint32_t radix, bool strict)
{
    using U = std::make_unsigned_t<T>;
    // The radix is checked first, so an invalid radix fails even on empty input.
    if (radix < 2 || radix > 36)
        unable(__LINE__);
    const CharacterAttributes<Char> attrs;
    // Only lenient mode skips leading whitespace; nothing is trimmed from the end in either mode.
    if (!strict)
        while (p < end && attrs.isSpace(*p))
            ++p;
    bool minus = false;
    if (p < end && (*p == Char('+') || *p == Char('-'))) {
        minus = *p == Char('-');
        ++p;
    }
    // The 0x or 0X prefix is skipped only in radix 16, only after any sign, and only with at least
    // one character after it. "0x" alone reads the 0 and then stops at x, which throws when
    // strict.
    if (radix == 16 && end - p >= 3 && p[0] == Char('0') && (p[1] == Char('x') || p[1] == Char('X')))
        p += 2;
    U value = 0;
    bool any = false;
    for (; p < end; ++p) {
        const Char c = *p;
        // radix acts as the "not a digit" value. Letters map through toUpper, so A or a gives 10
        // and Z gives 35, and any digit at or above radix ends the number.
        unsigned digit = radix;
        if (attrs.isDigit(c))
            digit = static_cast<unsigned>(c - Char('0'));
        else if (attrs.isAlnum(c))
            digit = static_cast<unsigned>(attrs.toUpper(c)) - 55;
        // Lenient parsing stops at the first non-digit, so "12abc" in radix 10 gives 12.
        if (digit >= radix) {
            if (strict)
                unable(__LINE__);
            break;
        }
        // The value accumulates in the unsigned type of the same width, and exceeding it throws in
        // both modes: "256" for uint8 fails.
        if (__builtin_mul_overflow(value, static_cast<U>(radix), &value) ||
            __builtin_add_overflow(value, static_cast<U>(digit), &value))
            unable(__LINE__);
        any = true;
    }
    // With no digits at all, lenient parsing returns 0 (for "" or "-") and strict parsing throws.
    if (!any) {
        if (strict)
            unable(__LINE__);
        return 0;
    }
    if constexpr (std::is_unsigned_v<T>) {
        // A minus sign on unsigned decimal text wraps modulo 2^bits, so "-1" gives the type's
        // maximum; in any other radix the sign is ignored.
        if (radix == 10 && minus)
            value = static_cast<U>(U(0) - value);
        return value;
    } else {
        // Non-decimal text fills the bit pattern and the sign is dropped: "FF" for int8 gives -1,
        // and so does "-FF".
        if (radix != 10)
            return static_cast<T>(value);
        // Negative decimals may reach one past max, e.g. 128 for int8, so "-128" is accepted while
        // "128" throws.
        const U limit = minus ? static_cast<U>(U(std::numeric_limits<T>::max()) + 1) : U(std::numeric_limits<T>::max());
        if (value > limit)
            unable(__LINE__);
        return minus ? static_cast<T>(U(0) - value) : static_cast<T>(value);
    }
}

template <class T, class S>
T parseString(const S& text, std::uint32_t radix, bool strict)
{
    return parse<T>(text.begin(), text.end(), radix, strict);
}

// A null name gives the current global locale. An empty name gives the environment's preferred
// locale, or the global one if the system cannot build it. Any other name must be a locale the
// system knows, or UnableToConvert is thrown.
std::locale localeFor(const char* name)
{
    try {
        if (!name)
            return std::locale();
        if (!*name) {
            try {
                return std::locale("");
            } catch (const std::runtime_error&) {
                return std::locale();
            }
        }
        return std::locale(name);
    } catch (const std::runtime_error&) {
        unable(__LINE__);
    }
}

// Reads a single number through the stream under the chosen locale, so the decimal separator
// follows that locale. Leading whitespace is skipped and text after the number is not checked, so
// "1.5kg" gives 1.5. Only a failed extraction throws.
template <class F, class Char>
F parseFloat(const Char* text, const char* localeName)
{
    std::basic_istringstream<Char> in{std::basic_string<Char>(text)};
    in.imbue(localeFor(localeName));
    F v{};
    in >> v;
    if (in.fail())
        unable(__LINE__);
    return v;
}

} // namespace

// Both of these take 64-bit values, so UIntToString gives the same text as UInt64ToString.
WideString UInt64ToString(std::uint64_t v, std::uint32_t radix) { return unsignedText(v, radix); }
WideString UIntToString(std::uint64_t v, std::uint32_t radix) { return unsignedText(v, radix); }
WideString UInt32ToString(std::uint32_t v, std::uint32_t radix) { return unsignedText(v, radix); }
WideString UInt16ToString(std::uint16_t v, std::uint32_t radix) { return unsignedText(v, radix); }
WideString UInt8ToString(std::uint8_t v, std::uint32_t radix) { return unsignedText(v, radix); }
WideString Int64ToString(std::int64_t v, std::uint32_t radix) { return signedText(v, radix); }
WideString IntToString(std::int64_t v, std::uint32_t radix) { return signedText(v, radix); }
WideString Int32ToString(std::int32_t v, std::uint32_t radix) { return signedText(v, radix); }
WideString Int16ToString(std::int16_t v, std::uint32_t radix) { return signedText(v, radix); }
WideString Int8ToString(std::int8_t v, std::uint32_t radix) { return signedText(v, radix); }

// Each use defines a wide and a narrow overload; the last argument picks strict or lenient
// parsing.
#define QV_DSC_DEFINE_PARSE(Name, Type, Strict)                                                      \
    Type Name(const WideString& text, std::uint32_t radix) { return parseString<Type>(text, radix, Strict); } \
    Type Name(const NarrowString& text, std::uint32_t radix) { return parseString<Type>(text, radix, Strict); }

QV_DSC_DEFINE_PARSE(StringToUInt64, std::uint64_t, false)
QV_DSC_DEFINE_PARSE(StringToUInt32, std::uint32_t, false)
QV_DSC_DEFINE_PARSE(StringToUInt16, std::uint16_t, false)
QV_DSC_DEFINE_PARSE(StringToUInt8, std::uint8_t, false)
QV_DSC_DEFINE_PARSE(StringToInt64, std::int64_t, false)
QV_DSC_DEFINE_PARSE(StringToInt32, std::int32_t, false)
QV_DSC_DEFINE_PARSE(StringToInt16, std::int16_t, false)
QV_DSC_DEFINE_PARSE(StringToInt8, std::int8_t, false)
QV_DSC_DEFINE_PARSE(StrictConvertStringToUInt64, std::uint64_t, true)
QV_DSC_DEFINE_PARSE(StrictConvertStringToUInt32, std::uint32_t, true)
QV_DSC_DEFINE_PARSE(StrictConvertStringToUInt16, std::uint16_t, true)
QV_DSC_DEFINE_PARSE(StrictConvertStringToUInt8, std::uint8_t, true)
QV_DSC_DEFINE_PARSE(StrictConvertStringToInt64, std::int64_t, true)
QV_DSC_DEFINE_PARSE(StrictConvertStringToInt32, std::int32_t, true)
QV_DSC_DEFINE_PARSE(StrictConvertStringToInt16, std::int16_t, true)
QV_DSC_DEFINE_PARSE(StrictConvertStringToInt8, std::int8_t, true)

#undef QV_DSC_DEFINE_PARSE

float StringToFloat32(const WideString& text, const char* localeName)
{
    return parseFloat<float>(text.c_str(), localeName);
}
float ANSIStringToFloat32(const NarrowString& text, const char* localeName)
{
    return parseFloat<float>(text.c_str(), localeName);
}
double StringToFloat64(const WideString& text, const char* localeName)
{
    return parseFloat<double>(text.c_str(), localeName);
}
double ANSIStringToFloat64(const NarrowString& text, const char* localeName)
{
    return parseFloat<double>(text.c_str(), localeName);
}

} // namespace qv::dsc::osdep
