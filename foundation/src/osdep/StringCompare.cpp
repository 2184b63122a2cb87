/*
 * Orders strings exactly or ignoring case, over NUL-terminated, pointer-range and UTF-8 inputs,
 * and wraps std::locale ctype lookups in CharacterAttributes. Results follow the strcmp
 * convention: only the sign is meant, and differences are worked out in long long before clampDiff
 * squeezes them into int. Null C-string arguments count as empty. The range forms compare the
 * common prefix element by element; when it matches, the shorter range orders first. The UTF-8
 * forms decode one character from each side per step, and can upper-case both through a
 * CharacterAttributes built on the classic locale.
 */
#include "qv/foundation/osdep/StringCompare.h"

#include <cctype>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <stdexcept>

#include "qv/foundation/Exception.h"
#include "qv/foundation/osdep/CharacterAttributes.h"

namespace qv::dsc::osdep {

namespace {

// Only the sign of a result carries meaning; keep the difference when it fits.
int clampDiff(long long d)
{
    if (d > std::numeric_limits<int>::max())
        return 1;
    if (d < std::numeric_limits<int>::min())
        return -1;
    return static_cast<int>(d);
}

// Narrow bytes fold as signed values: 0x80-0xFF are negative, fold to
// themselves and order before every ASCII character.
int foldNarrow(char c)
{
    // Example: 'a' against 'B' folds to 65 and 66, giving -1, while byte 0xE9 stays at -23 and so
    // orders before 'A'.
    const int v = static_cast<signed char>(c);
    return v < 0 ? v : std::toupper(v);
}

long long foldWide(wchar_t c)
{
    // towupper follows the global C locale's LC_CTYPE, not a CharacterAttributes locale.
    return static_cast<long long>(std::towupper(static_cast<wint_t>(c)));
}

const wchar_t* orEmpty(const wchar_t* s)
{
    return s ? s : L"";
}
const char* orEmpty(const char* s)
{
    return s ? s : "";
}

template <class Char, class Value>
int rangeCompare(const Char* a, const Char* ae, const Char* b, const Char* be, Value value)
{
    // Example: "abc" against "abd" returns 'c'-'d' = -1, and "ab" against "abc" ends with 0 and 1
    // elements left, returning -1.
    for (; a < ae && b < be; ++a, ++b) {
        const long long x = value(*a), y = value(*b);
        if (x != y)
            return clampDiff(x - y);
    }
    return clampDiff(static_cast<long long>(ae - a) - static_cast<long long>(be - b));
}

const unsigned char* zeroEnd(const unsigned char* s)
{
    // A null pointer gives a null end, so the range is empty and compares like "".
    return s ? s + std::strlen(reinterpret_cast<const char*>(s)) : s;
}

} // namespace

int StringCaseCompare(const wchar_t* a, const wchar_t* b)
{
    a = orEmpty(a);
    b = orEmpty(b);
    for (;; ++a, ++b) {
        // The loop stops as soon as either string ends and returns the raw difference of the two
        // characters there. For example, "ab" against "ABC" gives 0 - 'C', which is negative, and
        // strings that match through a shared end give 0.
        if (*a == 0 || *b == 0)
            return clampDiff(static_cast<long long>(*a) - static_cast<long long>(*b));
        const long long x = foldWide(*a), y = foldWide(*b);
        if (x != y)
            return clampDiff(x - y);
    }
}

int StringCaseCompare(const char* a, const char* b)
{
    a = orEmpty(a);
    b = orEmpty(b);
    while (*a && *b && foldNarrow(*a) == foldNarrow(*b)) {
        ++a;
        ++b;
    }
    // Both folded values fit in a byte's range, so the plain difference fits in int without
    // clampDiff.
    return foldNarrow(*a) - foldNarrow(*b);
}

int StringCaseCompare(const wchar_t* a, const wchar_t* aEnd, const wchar_t* b, const wchar_t* bEnd)
{
    return rangeCompare(a, aEnd, b, bEnd, foldWide);
}

int StringCaseCompare(const char* a, const char* aEnd, const char* b, const char* bEnd)
{
    return rangeCompare(a, aEnd, b, bEnd, foldNarrow);
}

int StringExactCompare(const wchar_t* a, const wchar_t* b)
{
    return std::wcscmp(orEmpty(a), orEmpty(b));
}

int StringExactCompare(const char* a, const char* b)
{
    return std::strcmp(orEmpty(a), orEmpty(b));
}

int StringExactCompare(const wchar_t* a, const wchar_t* aEnd, const wchar_t* b, const wchar_t* bEnd)
{
    return rangeCompare(a, aEnd, b, bEnd, [](wchar_t c) { return static_cast<long long>(c); });
}

int StringExactCompare(const char* a, const char* aEnd, const char* b, const char* bEnd)
{
    // Unlike the case-folding range form, this one reads bytes as unsigned, so 0x80-0xFF order
    // after ASCII.
    return rangeCompare(a, aEnd, b, bEnd, [](char c) { return static_cast<long long>(static_cast<unsigned char>(c)); });
}

int Utf8StringCompareInternal(const unsigned char* a, const unsigned char* aEnd, const unsigned char* b,
                              const unsigned char* bEnd, bool caseInsensitive,
                              const CharacterAttributes<wchar_t>* attrs)
{
    // Each step consumes one encoded character from each side, and the two may take different byte
    // counts. The final result compares leftover bytes, not characters, and case folding happens
    // only when attrs is given.
    while (a < aEnd && b < bEnd) {
        wchar_t x, y;
        a = ConvertNextUtf8Character(a, aEnd, x);
        b = ConvertNextUtf8Character(b, bEnd, y);
        if (caseInsensitive && attrs) {
            x = attrs->toUpper(x);
            y = attrs->toUpper(y);
        }
        if (x != y)
            return clampDiff(static_cast<long long>(x) - static_cast<long long>(y));
    }
    return clampDiff(static_cast<long long>(aEnd - a) - static_cast<long long>(bEnd - b));
}

int Utf8StringExactCompare(const unsigned char* a, const unsigned char* aEnd, const unsigned char* b,
                           const unsigned char* bEnd)
{
    return Utf8StringCompareInternal(a, aEnd, b, bEnd, false, nullptr);
}

int Utf8StringExactCompare(const unsigned char* a, const unsigned char* b)
{
    return Utf8StringExactCompare(a, zeroEnd(a), b, zeroEnd(b));
}

int Utf8StringCaseInsensitiveCompare(const unsigned char* a, const unsigned char* aEnd, const unsigned char* b,
                                     const unsigned char* bEnd)
{
    // The default constructor uses the classic locale, so folding here does not follow the
    // process's global locale.
    const CharacterAttributes<wchar_t> attrs;
    return Utf8StringCompareInternal(a, aEnd, b, bEnd, true, &attrs);
}

int Utf8StringCaseInsensitiveCompare(const unsigned char* a, const unsigned char* b)
{
    return Utf8StringCaseInsensitiveCompare(a, zeroEnd(a), b, zeroEnd(b));
}

void StringToLower(WideString& s)
{
    // Lower-cases in place, element by element, with towlower under the global C locale.
    for (wchar_t& c : s)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

// ---- CharacterAttributes --------------------------------------------------

const std::locale& GetDefaultSystemLocale()
{
    // A function-local static is initialised once, even when several threads make the first call
    // at the same time, and then lives for the rest of the program.
    static const std::locale classic = std::locale::classic();
    return classic;
}

namespace {
// Created at load too, so it exists before any concurrent use.
[[maybe_unused]] const std::locale& g_defaultLocaleAtLoad = GetDefaultSystemLocale();
} // namespace

template <class Char>
CharacterAttributes<Char>::CharacterAttributes() : m_locale(GetDefaultSystemLocale())
{
}

template <class Char>
CharacterAttributes<Char>::CharacterAttributes(const char* localeName)
{
    try {
        // A null name means the "C" locale. An unknown name makes std::locale throw runtime_error,
        // which is rethrown as InvalidArgument2 carrying its message.
        m_locale = std::locale(localeName ? localeName : "C");
    } catch (const std::runtime_error& e) {
        QV_DSC_THROW(exception::InvalidArgument2(e.what()));
    }
}

template <class Char>
bool CharacterAttributes<Char>::is(std::ctype_base::mask m, Char c) const
{
    if constexpr (sizeof(Char) == 1) {
        // For char, bytes 0x80 and above belong to no class at all, whatever the locale says.
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return std::use_facet<std::ctype<Char>>(m_locale).is(m, c);
}

template <class Char>
Char CharacterAttributes<Char>::toLower(Char c) const
{
    return std::use_facet<std::ctype<Char>>(m_locale).tolower(c);
}

template <class Char>
Char CharacterAttributes<Char>::toUpper(Char c) const
{
    return std::use_facet<std::ctype<Char>>(m_locale).toupper(c);
}

// The member templates are defined in this file, so only these two instantiations exist for other
// files to use.
template class CharacterAttributes<char>;
template class CharacterAttributes<wchar_t>;

} // namespace qv::dsc::osdep
