/*
 * Tests for string comparison, character classes and conversions between integers, floats and
 * text. Comparisons are checked in their wide, narrow, range and UTF-8 forms, with the sign of
 * each result reduced to -1, 0 or 1. Number tests use rows of input and expected value, with one
 * sentinel value meaning UnableToConvert must be thrown. Some tests set the process locale to "C",
 * since folding and character classes depend on it.
 */
#include "qv/foundation/osdep/StringCompare.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <limits>

#include "qv/foundation/Exception.h"
#include "qv/foundation/osdep/CharacterAttributes.h"
#include "qv/foundation/osdep/NumberConversion.h"

using namespace qv::dsc;
using namespace qv::dsc::osdep;
using namespace qv::dsc::exception;

namespace {

// Returns -1, 0 or 1 so that any magnitude from a comparison matches a row's sign.
int sign(int v)
{
    return (v > 0) - (v < 0);
}

const unsigned char* u8(const char* s)
{
    return reinterpret_cast<const unsigned char*>(s);
}

// Each row is checked through the wide zero-terminated and range overloads and through their
// narrow counterparts, which must all agree.
TEST(Compare, WideAndNarrowCaseInsensitive)
{
    struct Row {
        const wchar_t* a;
        const wchar_t* b;
        int sign;
    } rows[] = {{L"abc", L"ABD", -1}, {L"abc", L"ABC", 0}, {L"ab", L"abc", -1}, {L"b", L"A", 1}, {L"", L"", 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(r.a)) + " vs " + ::testing::PrintToString(std::wstring(r.b)));
        EXPECT_EQ(sign(StringCaseCompare(r.a, r.b)), r.sign);
        EXPECT_EQ(sign(StringCaseCompare(r.a, r.a + wcslen(r.a), r.b, r.b + wcslen(r.b))), r.sign);
        NarrowString na(r.a), nb(r.b);
        EXPECT_EQ(sign(StringCaseCompare(na.c_str(), nb.c_str())), r.sign);
        EXPECT_EQ(sign(StringCaseCompare(na.begin(), na.end(), nb.begin(), nb.end())), r.sign);
    }
    // Two null pointers compare equal in each form.
    EXPECT_EQ(StringCaseCompare(static_cast<const wchar_t*>(nullptr), nullptr), 0);
    EXPECT_EQ(StringCaseCompare(static_cast<const char*>(nullptr), nullptr), 0);
    EXPECT_EQ(Utf8StringCaseInsensitiveCompare(nullptr, nullptr), 0);
}

// A high byte such as 0xE9 sorts below 'a' when case-folded, since the folding path reads it as a
// negative signed char, and above 'a' in exact comparison, which reads it unsigned.
TEST(Compare, NarrowBytesFoldSignedButCompareExactlyUnsigned)
{
    std::setlocale(LC_ALL, "C");
    const char e9[] = "\xe9";
    const char a[] = "a";
    EXPECT_LT(StringCaseCompare(e9, e9 + 1, a, a + 1), 0);
    EXPECT_GT(StringExactCompare(e9, e9 + 1, a, a + 1), 0);
    const char ae9[] = "a\xe9";
    // Against a terminator of 0, a negative signed byte makes "a" the larger string.
    EXPECT_GT(StringCaseCompare(a, ae9), 0);                    // zero-terminated: signed byte
    EXPECT_LT(StringCaseCompare(a, a + 1, ae9, ae9 + 2), 0);    // range: prefix first
    EXPECT_GT(StringExactCompare(ae9, a), 0);
}

// UTF-8 comparison folds only ASCII letters, orders by decoded value and throws on invalid bytes.
TEST(Compare, Utf8FoldsOnlyAsciiLetters)
{
    EXPECT_EQ(Utf8StringCaseInsensitiveCompare(u8("abc"), u8("ABC")), 0);
    // The two-byte sequences for lower and upper accented e stay different.
    EXPECT_NE(Utf8StringCaseInsensitiveCompare(u8("\xc3\xa9"), u8("\xc3\x89")), 0);
    EXPECT_LT(Utf8StringExactCompare(u8("ab"), u8("abc")), 0);
    EXPECT_GT(Utf8StringExactCompare(u8("\xc3\xa9"), u8("e")), 0);
    EXPECT_THROW(Utf8StringExactCompare(u8("\x80"), u8("a")), InvalidSequence);
    EXPECT_THROW(Utf8StringCaseInsensitiveCompare(u8("ab"), u8("a\x80")), InvalidSequence);
    // The string template's UTF-8 operators go the same way.
    Utf8String x(nullptr, WideString(L"Stra\u00dfe")), y(nullptr, WideString(L"STRA\u00dfE"));
    // Both strings keep the same sharp s and differ only in ASCII case, so they compare equal.
    EXPECT_TRUE(x == y);
    EXPECT_THROW((void)(x == Utf8String(u8("\xff"))), InvalidSequence);
}

TEST(Compare, LowerCasingAndCharacterClasses)
{
    WideString s(L"ABC-Def\u00c9");
    // Only ASCII letters are lowered; the accented capital stays as it was.
    StringToLower(s);
    EXPECT_EQ(s.exactCompare(L"abc-def\u00c9"), 0);

    const CharacterAttributes<char> c;
    // Under the default locale a high byte belongs to no character class.
    EXPECT_FALSE(c.isAlpha('\xe9') || c.isPrint('\xe9') || c.isPunct('\xe9') || c.isSpace('\xe9'));
    for (char ws : {' ', '\t', '\n'})
        EXPECT_TRUE(c.isSpace(ws));
    EXPECT_TRUE(c.isXDigit('f') && !c.isXDigit('g'));
    EXPECT_EQ(c.toUpper('q'), 'Q');
    const CharacterAttributes<wchar_t> w;
    EXPECT_TRUE(w.isAlnum(L'7'));
    EXPECT_EQ(w.toUpper(L'\u00e9'), L'\u00e9'); // "C" locale: only a-z fold
    try {
        // An unknown locale name throws InvalidArgument2 whose message starts with a fixed prefix
        // and adds detail after it.
        CharacterAttributes<char> bad("no-such-locale");
        FAIL();
    } catch (const InvalidArgument2& e) {
        EXPECT_EQ(std::strncmp(e.what(), "Invalid argument(s): ", 21), 0);
        EXPECT_GT(std::strlen(e.what()), 21u);
    }
}

// Negative values in a radix other than 10 print the two's-complement pattern at the type's width,
// so Int16 -1 in base 2 is sixteen ones; in base 10 they print a minus sign.
TEST(Numbers, IntegerToText)
{
    struct Row {
        WideString text;
        const wchar_t* expect;
    } rows[] = {
        {UInt32ToString(255, 16), L"FF"},
        {UInt32ToString(0, 2), L"0"},
        {UInt64ToString(35, 36), L"Z"},
        {Int32ToString(std::numeric_limits<std::int32_t>::min(), 10), L"-2147483648"},
        {Int64ToString(std::numeric_limits<std::int64_t>::min(), 10), L"-9223372036854775808"},
        {Int16ToString(-1, 2), L"1111111111111111"},
        {Int32ToString(-1, 16), L"FFFFFFFF"},
        {Int8ToString(-1, 16), L"FF"},
        {IntToString(-42, 10), L"-42"},
        {UIntToString(~0ull, 16), L"FFFFFFFFFFFFFFFF"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.text.exactCompare(r.expect), 0) << NarrowString(r.text).c_str();
    EXPECT_EQ(UInt64ToString(~0ull, 2).exactCompare(WideString(64u, L'1')), 0);
    // Radixes outside the ones these rows use, 0, 1 and 37, throw.
    for (std::uint32_t radix : {0u, 1u, 37u})
        EXPECT_THROW(UInt32ToString(5, radix), UnableToConvert) << radix;
}

// Lenient parses skip leading blanks, take a sign and stop at the first non-digit: "0x1f" in radix
// 10 gives 0, "-1" as unsigned 32-bit wraps to 4294967295, and "80" in hex as Int8 gives the -128
// bit pattern. Strict parses refuse blanks, letters, empty text and a lone sign.
TEST(Numbers, LenientAndStrictParses)
{
    // 1 << 62 is larger than any value these rows expect, so it cannot be mistaken for a parse
    // result.
    constexpr long long X = 1LL << 62; // marks "throws UnableToConvert"
    struct Row {
        const char* name;
        long long (*parse)(const WideString&);
        const wchar_t* text;
        long long expect;
    } rows[] = {
#define U32(t, r) [](const WideString& s) -> long long { return StringToUInt32(s, r); }
#define I8(t, r) [](const WideString& s) -> long long { return StringToInt8(s, r); }
#define SU16(t, r) [](const WideString& s) -> long long { return StrictConvertStringToUInt16(s, r); }
        {"u32 blanks sign letters", U32(, 10), L"  +42abc", 42},
        {"u32 minus one", U32(, 10), L"-1", 4294967295LL},
        {"u32 empty", U32(, 10), L"", 0},
        {"u32 blanks only", U32(, 10), L"   ", 0},
        {"u32 overflow", U32(, 10), L"4294967296", X},
        {"u32 hex prefix", U32(, 16), L"0x1f", 31},
        {"u32 hex prefix upper", U32(, 16), L"0X1F", 31},
        {"u32 hex prefix alone", U32(, 16), L"0x", 0},
        {"u32 prefix in radix 10", U32(, 10), L"0x1f", 0},
        {"u32 radix 36", U32(, 36), L"zz", 1295},
        {"u32 bad radix", U32(, 1), L"1", X},
        {"i8 min", I8(, 10), L"-128", -128},
        {"i8 too big", I8(, 10), L"128", X},
        {"i8 too small", I8(, 10), L"-129", X},
        {"i8 minus zero", I8(, 10), L"-0", 0},
        {"i8 hex pattern", I8(, 16), L"80", -128},
        {"i8 hex overflow", I8(, 16), L"100", X},
        {"strict ok", SU16(, 10), L"8080", 8080},
        {"strict leading blank", SU16(, 10), L" 8080", X},
        {"strict trailing blank", SU16(, 10), L"8080 ", X},
        {"strict letter", SU16(, 10), L"80a", X},
        {"strict empty", SU16(, 10), L"", X},
        {"strict sign alone", SU16(, 10), L"-", X},
        {"strict overflow", SU16(, 10), L"65536", X},
#undef U32
#undef I8
#undef SU16
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The sentinel row expects a throw; any other row compares the parsed value.
        if (r.expect == X)
            EXPECT_THROW(r.parse(WideString(r.text)), UnableToConvert);
        else
            EXPECT_EQ(r.parse(WideString(r.text)), r.expect);
    }
    // Eight hex F digits as Int32 read as the bit pattern, giving -1.
    EXPECT_EQ(StringToInt32(NarrowString("FFFFFFFF"), 16), -1);
    EXPECT_EQ(StringToInt64(NarrowString("-9223372036854775808"), 10), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(StrictConvertStringToUInt64(NarrowString("18446744073709551615"), 10), ~0ull);
    // A byte that is no digit in any radix is refused by the strict form.
    EXPECT_THROW(StrictConvertStringToUInt8(NarrowString("\xe9"), 16), UnableToConvert);
}

// The locale argument selects the decimal convention; "" and null are accepted, and the parse
// stops at trailing text.
TEST(Numbers, FloatingPoint)
{
    EXPECT_EQ(StringToFloat64(WideString(L" 2.5e3 and more"), "C"), 2500.0);
    EXPECT_EQ(ANSIStringToFloat64(NarrowString("-0.125"), nullptr), -0.125);
    EXPECT_FLOAT_EQ(StringToFloat32(WideString(L"1.5"), ""), 1.5f);
    EXPECT_FLOAT_EQ(ANSIStringToFloat32(NarrowString("3"), "C"), 3.0f);
    EXPECT_THROW(StringToFloat64(WideString(L"abc"), "C"), UnableToConvert);
    // An unknown locale name throws rather than falling back.
    EXPECT_THROW(StringToFloat64(WideString(L"1.0"), "xx_NO.such"), UnableToConvert);
}

} // namespace
