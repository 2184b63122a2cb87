#include "qv/platform/cfstring/cfstring.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

namespace {

qvcfStringRef utf8(const char* s)
{
    return qvcfStringCreateWithBytes(reinterpret_cast<const uint8_t*>(s), static_cast<qvcfIndex>(std::strlen(s)),
                                     qvcfStringEncodingUTF8);
}

// The 64-byte buffer limits what this can check. A longer encoding would be cut at the last whole
// character that fits.
std::string bytes(qvcfStringRef s, qvcfStringEncoding enc, uint8_t loss)
{
    uint8_t buf[64];
    qvcfIndex used = 0;
    qvcfStringGetBytes(s, qvcfRange{0, qvcfStringGetLength(s)}, enc, loss, buf, sizeof buf, &used);
    return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(used));
}

TEST(CFStringStandIn, CreationRefusesInvalidInput)
{
    // Each hits a different refusal in decodeUtf8: a lead byte below 0xC2, a three-byte form of a
    // surrogate, a four-byte form above U+10FFFF, a sequence cut short, and a byte that starts
    // none.
    const char* refused[] = {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xff"};
    for (const char* r : refused)
        EXPECT_EQ(utf8(r), nullptr) << r;
    const uint32_t surrogate = 0xDFFF;
    EXPECT_EQ(qvcfStringCreateWithBytes(reinterpret_cast<const uint8_t*>(&surrogate), 4, qvcfStringEncodingUTF32LE),
              nullptr);
    EXPECT_EQ(qvcfStringCreateWithBytes(reinterpret_cast<const uint8_t*>("abc"), 3, qvcfStringEncodingUTF32LE),
              nullptr);
    EXPECT_EQ(qvcfStringCreateWithBytes(nullptr, 1, qvcfStringEncodingUTF8), nullptr);
    // 0x1234 matches none of the three known encodings.
    EXPECT_EQ(qvcfStringCreateWithBytes(reinterpret_cast<const uint8_t*>("a"), 1, 0x1234), nullptr);
}

TEST(CFStringStandIn, SystemEncodingIsMacRoman)
{
    EXPECT_EQ(qvcfStringGetSystemEncoding(), static_cast<qvcfStringEncoding>(qvcfStringEncodingMacRoman));
    qvcfStringRef s = utf8("\xc3\xa9\xe2\x82\xac\xe4\xb8\x80z"); // e-acute, euro, U+4E00, z
    ASSERT_NE(s, nullptr);
    // Nine UTF-8 bytes make four characters, as lengths count code points.
    EXPECT_EQ(qvcfStringGetLength(s), 4);
    // U+4E00 is expected to have no Mac OS Roman byte, so it becomes the loss byte '?'.
    EXPECT_EQ(bytes(s, qvcfStringEncodingMacRoman, '?'), "\x8e\xdb?z");
    EXPECT_EQ(bytes(s, qvcfStringEncodingMacRoman, 0), "\x8e\xdb"); // no loss byte: stop
    EXPECT_EQ(bytes(s, qvcfStringEncodingUTF8, 0), "\xc3\xa9\xe2\x82\xac\xe4\xb8\x80z");
    // Whole characters only, and a null buffer measures.
    uint8_t two[2];
    qvcfIndex used = 0;
    // é fits in the 2 bytes, but € needs 3 more, so conversion stops after one character.
    EXPECT_EQ(qvcfStringGetBytes(s, qvcfRange{0, 4}, qvcfStringEncodingUTF8, 0, two, 2, &used), 1);
    EXPECT_EQ(used, 2);
    // A null buffer only measures: four characters at four bytes each in UTF-32LE give 16.
    EXPECT_EQ(qvcfStringGetBytes(s, qvcfRange{0, 4}, qvcfStringEncodingUTF32LE, 0, nullptr, 0, &used), 4);
    EXPECT_EQ(used, 16);
    // 3 + 2 runs past the four characters, so nothing is converted.
    EXPECT_EQ(qvcfStringGetBytes(s, qvcfRange{3, 2}, qvcfStringEncodingUTF8, 0, two, 2, &used), 0);
    EXPECT_EQ(qvcfStringGetMaximumSizeForEncoding(5, qvcfStringEncodingMacRoman), 5);
    qvcfStringRelease(s);

    // Every byte decodes, so these bytes are expected to survive a round trip through Mac OS Roman
    // unchanged.
    const uint8_t all[] = {0x80, 0xFF, 0x41};
    qvcfStringRef roman = qvcfStringCreateWithBytes(all, 3, qvcfStringEncodingMacRoman);
    ASSERT_NE(roman, nullptr);
    EXPECT_EQ(bytes(roman, qvcfStringEncodingMacRoman, 0), "\x80\xff\x41");
    qvcfStringRelease(roman);
}

TEST(CFStringStandIn, UrlsResolveAgainstTheWorkingDirectory)
{
    // Starting in /var/tmp makes the relative path x/y/ resolve to /var/tmp/x/y/, and the trailing
    // '/' is dropped when the path is read back.
    ASSERT_EQ(chdir("/var/tmp"), 0);
    qvcfStringRef rel = utf8("x/y/");
    qvcfURLRef url = qvcfURLCreateWithFileSystemPath(rel, qvcfURLPOSIXPathStyle, 1);
    ASSERT_EQ(chdir("/"), 0); // the base was taken at creation
    qvcfURLRef abs = qvcfURLCopyAbsoluteURL(url);
    qvcfStringRef relPath = qvcfURLCopyFileSystemPath(url, qvcfURLPOSIXPathStyle);
    qvcfStringRef absPath = qvcfURLCopyFileSystemPath(abs, qvcfURLPOSIXPathStyle);
    qvcfStringRef winPath = qvcfURLCopyFileSystemPath(abs, qvcfURLWindowsPathStyle);
    EXPECT_EQ(bytes(relPath, qvcfStringEncodingUTF8, 0), "x/y");
    EXPECT_EQ(bytes(absPath, qvcfStringEncodingUTF8, 0), "/var/tmp/x/y");
    EXPECT_EQ(bytes(winPath, qvcfStringEncodingUTF8, 0), "\\var\\tmp\\x\\y");
    // Only POSIX and Windows styles are accepted, so HFS gives null.
    EXPECT_EQ(qvcfURLCopyFileSystemPath(abs, qvcfURLHFSPathStyle), nullptr);
    for (qvcfStringRef s : {rel, relPath, absPath, winPath})
        qvcfStringRelease(s);
    qvcfURLRelease(url);
    qvcfURLRelease(abs);
    qvcfURLRelease(nullptr);
    qvcfStringRelease(nullptr);
}

} // namespace
