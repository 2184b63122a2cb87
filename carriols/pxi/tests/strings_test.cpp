// Number and string helpers of the support library.
#include <qv/carriols/pxi/qvapal/Strings.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace nQVAPAL000;

// xitoa prefixes base 16 with 0x and base 8 with 8#, and base 10 gets none. itoa returns the end
// of the text, so "0" ends at buf + 1; UINT64_MAX in base 2 is 64 digits. paditoa zero-pads to the
// width or keeps only the lowest digits. xatoul skips spaces, reads a base prefix, stops at the
// first bad character, and reads text without a prefix as decimal, so "ff" gives 0.
TEST(PxiStrings, NumbersBothWays) {
    char buf[80];
    xitoa(buf, 255, 16);
    EXPECT_STREQ(buf, "0xFF");
    xitoa(buf, 255, 8);
    EXPECT_STREQ(buf, "8#377");
    xitoa(buf, 255, 10);
    EXPECT_STREQ(buf, "255");
    EXPECT_EQ(itoa(buf, 0, 2), buf + 1);
    EXPECT_STREQ(buf, "0");
    itoa(buf, UINT64_MAX, 2);
    EXPECT_EQ(std::string(buf).size(), 64u);
    paditoa(buf, 0x1234, 6, 16);
    EXPECT_STREQ(buf, "001234");
    paditoa(buf, 0x1234, 2, 16);
    EXPECT_STREQ(buf, "34");
    EXPECT_EQ(xatoul("16#ff"), 255u);
    EXPECT_EQ(xatoul(" 0x1A"), 26u);
    EXPECT_EQ(xatoul("42z"), 42u);
    EXPECT_EQ(xatoul("ff"), 0u);
    EXPECT_EQ(atol(nullptr, 10), 0u);
    EXPECT_EQ(atol(" 0xfF", 16), 255u);
    EXPECT_EQ(atol("12ab", 10), 12u);
}

// xstrrncpy keeps the last n characters; a shorter source is null-filled, so the check covers four
// bytes, and a null source leaves an empty string. Quotes group a token and tabs separate tokens.
// strcmp returns -1, 0 or 1 and compares signed characters, so 0x80 sorts below 'a'.
TEST(PxiStrings, CopiesTokensAndOrder) {
    char buf[8];
    xstrrncpy(buf, "abcdef", 3);
    EXPECT_STREQ(buf, "def");
    std::memset(buf, 'x', sizeof buf);
    xstrrncpy(buf, "ab", 3);
    EXPECT_EQ(std::string(buf, 4), std::string("ab\0\0", 4));
    xstrrncpy(buf, nullptr, 2);
    EXPECT_EQ(buf[0], '\0');

    char text[] = "one \"two three\"\tfour";
    ASSERT_EQ(getTokenCount(text), 3u);
    char* tokens[3] = {};
    tokenizeString(3, text, tokens);
    EXPECT_STREQ(tokens[0], "one");
    EXPECT_STREQ(tokens[1], "two three");
    EXPECT_STREQ(tokens[2], "four");
    EXPECT_EQ(getTokenCount(nullptr), 0u);
    EXPECT_EQ(getTokenCount("   "), 0u);

    EXPECT_EQ(nQVAPAL000::strcmp("abc", "abc"), 0);
    EXPECT_EQ(nQVAPAL000::strcmp("ab", "abc"), -1);
    EXPECT_EQ(nQVAPAL000::strcmp("b", "a"), 1);
    EXPECT_EQ(nQVAPAL000::strcmp("\x80", "a"), -1);  // signed characters
}

}  // namespace
