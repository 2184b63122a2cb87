/*
 * Tests for the UTF-8 codec, conversions between wide text and locale or named code sets, and the
 * platform string and URL wrappers. The decoder table pairs each byte sequence with its value or a
 * refusal, and each accepted row is encoded back to the same bytes. Code set tests cover
 * replacement with '?', unknown sets, output growth for stateful sets and fixed output buffers.
 * Some tests change the process locale or the working directory. The helpers wide and narrow take
 * ownership of the returned arrays and free them.
 */
#include "qv/foundation/Utf8.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <vector>

#include "qv/foundation/Exception.h"
#include "qv/foundation/osdep/CFString.h"
#include "qv/foundation/osdep/CodeSet.h"

using namespace qv::dsc;
using namespace qv::dsc::osdep;
using namespace qv::dsc::exception;

namespace {

using Bytes = std::vector<unsigned char>;

// Accepts surrogates and values up to 0x7FFFFFFF in forms of up to six bytes. Refuses overlong
// forms, 0xFE and 0xFF, lone continuations and cut-off sequences.
TEST(Utf8, DecoderAcceptsAndRefuses)
{
    struct Row {
        Bytes in;
        long long value; // -1: refused
    } rows[] = {
        {{0x41}, 0x41},
        {{0xC3, 0xA9}, 0xE9},
        {{0xED, 0xA0, 0x80}, 0xD800},          // surrogates pass
        {{0xF4, 0x90, 0x80, 0x80}, 0x110000},  // beyond Unicode passes
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, 0x200000},
        {{0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, 0x7FFFFFFF},
        {{0xC0, 0x80}, -1}, // overlong forms
        {{0xC1, 0xBF}, -1},
        {{0xE0, 0x80, 0x80}, -1},
        {{0xE0, 0x9F, 0xBF}, -1},
        {{0xF0, 0x80, 0x80, 0x80}, -1},
        {{0xF8, 0x87, 0xBF, 0xBF, 0xBF}, -1},
        {{0xFC, 0x80, 0x80, 0x80, 0x80, 0x80}, -1},
        {{0xFE}, -1},
        {{0xFF}, -1},
        {{0x80}, -1},           // lone continuation
        {{0xE2, 0x82}, -1},     // cut off
        {{0xC3, 0x28}, -1},     // missing continuation
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.in));
        const unsigned char* f = row.in.data();
        const unsigned char* l = f + row.in.size();
        // A refused row must throw from the length count, the allocating conversion and the
        // single-character step alike.
        if (row.value < 0) {
            EXPECT_THROW(GetUtf8StringLength(f, l), InvalidSequence);
            EXPECT_THROW(delete[] Utf8ToWide(f, row.in.size()), InvalidSequence);
            wchar_t c;
            EXPECT_THROW(ConvertNextUtf8Character(f, l, c), InvalidSequence);
            continue;
        }
        wchar_t c = 0;
        // An accepted row is read as one character that ends exactly at the end of the input.
        EXPECT_EQ(ConvertNextUtf8Character(f, l, c), l);
        EXPECT_EQ(static_cast<long long>(c), row.value);
        // The encoder writes the same bytes back.
        unsigned char out[8];
        const wchar_t w = static_cast<wchar_t>(row.value);
        // Each value must encode back to the same byte count and bytes, and the size count must
        // agree.
        EXPECT_EQ(WideToUtf8(&w, &w + 1, out, out + 8), row.in.size());
        EXPECT_EQ(Bytes(out, out + row.in.size()), row.in);
        EXPECT_EQ(GetUtf8EncodingBytes(&w, &w + 1), row.in.size());
    }
}

// A negative wide value is written as a one-byte '?'.
TEST(Utf8, EncoderLimitsAndOutputRanges)
{
    const wchar_t neg = static_cast<wchar_t>(-1);
    unsigned char out[4];
    EXPECT_EQ(WideToUtf8(&neg, &neg + 1, out, out + 4), 1u);
    EXPECT_EQ(out[0], '?');
    EXPECT_EQ(GetUtf8EncodingBytes(&neg, &neg + 1), 1u);

    const wchar_t euro = 0x20AC;
    // The euro sign needs three bytes; two cause BufferOverflow, while the NoOverflow form writes
    // nothing and leaves the input cursor unmoved.
    EXPECT_THROW(WideToUtf8(&euro, &euro + 1, out, out + 2), BufferOverflow);
    const wchar_t* f = &euro;
    EXPECT_EQ(WideToUtf8NoOverflow(f, &euro + 1, out, out + 2), 0u);
    EXPECT_EQ(f, &euro);
    // A null or reversed output range with input to write is an InvalidArgument, but empty input
    // needs no output.
    EXPECT_THROW(WideToUtf8(&euro, &euro + 1, nullptr, nullptr), InvalidArgument);
    EXPECT_THROW(WideToUtf8(&euro, &euro + 1, out + 2, out), InvalidArgument);
    EXPECT_EQ(WideToUtf8(&euro, &euro, nullptr, nullptr), 0u);

    const wchar_t aEuro[] = {L'a', 0x20AC};
    // Only whole characters count within the limit: 'a' is 1 byte and the euro 3, so a limit of 3
    // gives 1 and a limit of 4 gives 4.
    EXPECT_EQ(GetUtf8EncodingBytesWithBufferLimit(aEuro, aEuro + 2, 3), 1u);
    EXPECT_EQ(GetUtf8EncodingBytesWithBufferLimit(aEuro, aEuro + 2, 4), 4u);
    EXPECT_EQ(GetUtf8EncodingBytes(static_cast<const wchar_t*>(nullptr)), 0u);

    // A null source still yields an allocated, empty, terminated string.
    std::unique_ptr<wchar_t[]> empty(Utf8ToWide(nullptr, 5));
    EXPECT_EQ(empty[0], 0);
    std::unique_ptr<unsigned char[]> encoded(WideToUtf8(L"h\u00e9"));
    EXPECT_STREQ(reinterpret_cast<const char*>(encoded.get()), "h\xc3\xa9");

    const unsigned char two[] = {'a', 'b', 'c'};
    wchar_t w[2];
    // Three characters do not fit two wide slots; the NoOverflow form converts two and moves the
    // input cursor past them.
    EXPECT_THROW(Utf8ToWide(two, two + 3, w, w + 2), BufferOverflow);
    const unsigned char* p = two;
    EXPECT_EQ(Utf8ToWideNoOverflow(p, two + 3, w, w + 2), 2u);
    EXPECT_EQ(p, two + 2);
}

// Wraps the new[] array in unique_ptr<T[]> so it is freed with delete[] after copying.
std::wstring wide(const wchar_t* p)
{
    std::unique_ptr<const wchar_t[]> own(p);
    return std::wstring(p);
}
std::string narrow(const char* p)
{
    std::unique_ptr<const char[]> own(p);
    return std::string(p);
}

// Characters the target set lacks become '?', and an unknown set throws InvalidLocale in both
// directions.
TEST(CodeSets, UnconvertibleTextBecomesQuestionMarks)
{
    EXPECT_EQ(narrow(WideToAnsi(L"a\u20acb", "US-ASCII")), "a?b");
    const char bad[] = "a\xff" "b";
    EXPECT_EQ(wide(AnsiToWide(bad, bad + 3, "US-ASCII")), L"a?b");
    EXPECT_THROW(AnsiToWide(bad, bad + 3, "no-such-set"), InvalidLocale);
    EXPECT_THROW(WideToAnsi(L"x", "no-such-set"), InvalidLocale);
    // "" selects the process locale's code set; a count stops conversion, and so does an embedded
    // NUL before it.
    EXPECT_EQ(wide(AnsiToWide("abcdef", 3, "")), L"abc");
    EXPECT_EQ(wide(AnsiToWide("a\0b", 3, "")), L"a");
    EXPECT_EQ(wide(AnsiToWide("abc", 0, "")), L"");

    // With empty input the output is still allocated and terminated, and the end equals the start.
    char* out = nullptr;
    char* outEnd = nullptr;
    const wchar_t* none = L"";
    WideToAnsi(none, none, "", out, outEnd);
    EXPECT_EQ(outEnd, out);
    EXPECT_EQ(out[0], 0);
    delete[] out;
}

// The "" code set follows setlocale, so the same text becomes '?' under "C" and UTF-8 under
// "C.UTF-8".
TEST(CodeSets, LocaleCodeSetFollowsTheProcessLocale)
{
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(narrow(WideToAnsi(L"caf\u00e9", "")), "caf?");
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    EXPECT_EQ(narrow(WideToAnsi(L"caf\u00e9", "")), "caf\xc3\xa9");
    // A count larger than the input stops at the terminator.
    EXPECT_EQ(wide(AnsiToWide("\xe2\x82\xac", 1000, "")), L"\u20ac");
    // Restores "C" so that later tests do not see UTF-8.
    std::setlocale(LC_ALL, "C");
}

// A stateful code set needs more than four bytes for one character (escape
// sequences): the conversion must grow its output, not turn the character
// into '?' and skip it.
TEST(CodeSets, OutputTooSmallGrowsOrStopsWithoutLoss)
{
    const std::string one = narrow(WideToAnsi(L"\u65e5", "ISO-2022-JP"));
    EXPECT_EQ(one, "\x1b$BF|\x1b(B");
    const std::wstring text = L"\u65e5\u672c";
    // Two characters must convert without '?' into more than eight bytes and decode back to the
    // same text.
    const std::string sjis = narrow(WideToAnsi(text.c_str(), "ISO-2022-JP"));
    EXPECT_EQ(sjis.find('?'), std::string::npos);
    EXPECT_GT(sjis.size(), 8u);
    EXPECT_EQ(wide(AnsiToWide(sjis.data(), sjis.data() + sjis.size(), "ISO-2022-JP")), text);

    // A fixed output stops where the next character does not fit and says
    // where the input stopped.
    char buf[4];
    char* end = buf + sizeof buf;
    // The first character does not fit four bytes, so nothing is consumed: the returned input
    // position is the start, and no '?' is written.
    const wchar_t* stop = IConv(text.data(), text.data() + text.size(), "UTF-32LE", buf, end, "ISO-2022-JP");
    EXPECT_EQ(stop, text.data());
    EXPECT_EQ(std::string(buf, end).find('?'), std::string::npos);
    const wchar_t euros[] = L"\u20ac\u20ac";
    char three[4];
    char* e3 = three + 4;
    // Only one three-byte euro fits four bytes, so 3 bytes are written and the end is moved to
    // match.
    EXPECT_EQ(WideToAnsiNoAlloc(euros, euros + 2, "UTF-8", three, e3), 3u);
    EXPECT_EQ(std::string(three, e3), "\xe2\x82\xac");
}

TEST(CodeSets, CarbonIsThePlatformSystemEncoding)
{
    // Mac OS Roman: e-acute is 0x8E; the euro sign 0xDB; U+4E00 has no byte.
    EXPECT_EQ(narrow(WideToAnsi(L"\u00e9\u20ac\u4e00", "carbon")), "\x8e\xdb?");
    const char roman[] = "\x8e" "a";
    EXPECT_EQ(wide(AnsiToWide(roman, roman + 2, "carbon")), L"\u00e9a");
    const wchar_t* w = L"ab";
    // The required length is one byte per character for "carbon" and a worst case of four per
    // character for US-ASCII.
    EXPECT_EQ(GetWideToAnsiRequiredBufferLength(w, w + 2, "carbon"), 2u);
    EXPECT_EQ(GetWideToAnsiRequiredBufferLength(w, w + 2, "US-ASCII"), 8u);
    // Text the platform refuses (not a Unicode scalar value).
    const wchar_t surrogate[] = {0xD800};
    char out[8];
    char* e = out + 8;
    // The surrogate is refused by the platform and reported as InvalidLocale.
    EXPECT_THROW(CarbonWideToAnsi(surrogate, surrogate + 1, out, e), InvalidLocale);
}

// Text outside the basic plane survives the round trip; a value above 0x10FFFF yields null, and
// empty text gives an empty string back.
TEST(PlatformStrings, RoundTripAndRefusal)
{
    const WideString text(L"Gr\u00fc\u00dfe \U0001F600");
    qvcfStringRef s = StringToCFString(text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CFStringToString(s).exactCompare(text), 0);
    qvcfStringRelease(s);
    WideString bad;
    bad += static_cast<wchar_t>(0x110000);
    EXPECT_EQ(StringToCFString(bad), nullptr);
    qvcfStringRef empty = StringToCFString(WideString());
    EXPECT_TRUE(CFStringToString(empty).empty());
    qvcfStringRelease(empty);
}

TEST(PlatformStrings, UrlToPathMakesRelativePathsAbsolute)
{
    // The relative path is resolved against the working directory, set here to /tmp.
    ASSERT_EQ(chdir("/tmp"), 0);
    qvcfStringRef rel = StringToCFString(WideString(L"a/./b/../c"));
    qvcfURLRef url = qvcfURLCreateWithFileSystemPath(rel, qvcfURLPOSIXPathStyle, 0);
    ASSERT_NE(url, nullptr);
    // Resolving makes the path absolute and drops "." and "..". Without resolving, the text comes
    // back as given, and the HFS style gives an empty result.
    EXPECT_EQ(CFURLToFilePath(url, qvcfURLPOSIXPathStyle, 1).exactCompare(L"/tmp/a/c"), 0);
    EXPECT_EQ(CFURLToFilePath(url, qvcfURLPOSIXPathStyle, 0).exactCompare(L"a/./b/../c"), 0);
    EXPECT_TRUE(CFURLToFilePath(url, qvcfURLHFSPathStyle, 0).empty());
    qvcfURLRelease(url);
    qvcfStringRelease(rel);

    qvcfStringRef up = StringToCFString(WideString(L"/../x"));
    qvcfURLRef above = qvcfURLCreateWithFileSystemPath(up, qvcfURLPOSIXPathStyle, 0);
    // A path that climbs above the root cannot be resolved and yields an empty result.
    EXPECT_TRUE(CFURLToFilePath(above, qvcfURLPOSIXPathStyle, 1).empty());
    qvcfURLRelease(above);
    qvcfStringRelease(up);
}

} // namespace
