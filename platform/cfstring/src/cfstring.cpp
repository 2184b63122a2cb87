/*
 * Implements the string and URL calls over two heap structs. A string holds Unicode scalar values
 * decoded once at creation. A URL holds its POSIX path and, for a relative path, the working
 * directory captured when it was made. Creation decodes UTF-8 by hand, UTF-32LE by copying and
 * checking each value, and Mac OS Roman through iconv. qvcfStringGetBytes encodes character by
 * character back into one of those three. Each create or copy returns a new object that the
 * matching release call frees, and allocation failure becomes a null result.
 */
#include "qv/platform/cfstring/cfstring.h"

#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

// Holds only scalar values, which encodeUtf8 and the code-point length count rely on.
struct qvcfString {
    std::u32string chars;
};

struct qvcfURL {
    std::u32string path; // POSIX form
    std::u32string base; // absolute directory ending in '/', empty for none
};

namespace {

bool isScalar(uint32_t c)
{
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// The lead byte chooses how many continuation bytes follow. C0 and C1 are refused because they
// could only spell values below 0x80, and F5 and up because they would start values above
// U+10FFFF. Example: C3 A9 gives n 1 and c 0x03, then (0x03 << 6) | 0x29 = 0xE9.
bool decodeUtf8(const uint8_t* p, const uint8_t* e, std::u32string& out)
{
    while (p < e) {
        const uint8_t b = *p++;
        if (b < 0x80) {
            out.push_back(b);
            continue;
        }
        unsigned n;
        uint32_t c;
        if (b >= 0xC2 && b < 0xE0) { n = 1; c = b & 0x1F; }
        else if (b >= 0xE0 && b < 0xF0) { n = 2; c = b & 0x0F; }
        else if (b >= 0xF0 && b < 0xF5) { n = 3; c = b & 0x07; }
        else return false;
        if (static_cast<size_t>(e - p) < n)
            return false;
        for (unsigned i = 0; i < n; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (p[i] & 0x3F);
        }
        p += n;
        // Rejects overlong forms, such as a three-byte sequence spelling a value below 0x800. It
        // also rejects surrogates and values past U+10FFFF that the lead-byte checks let through.
        static const uint32_t minimum[4] = {0, 0x80, 0x800, 0x10000};
        if (c < minimum[n] || !isScalar(c))
            return false;
        out.push_back(c);
    }
    return true;
}

// Expects a scalar value and room for 4 bytes. Example: 0x20AC gives 0xE2, then 0x80 | 0x02 =
// 0x82, then 0x80 | 0x2C = 0xAC.
size_t encodeUtf8(uint32_t c, uint8_t* o)
{
    if (c < 0x80) { o[0] = static_cast<uint8_t>(c); return 1; }
    if (c < 0x800) { o[0] = 0xC0 | (c >> 6); o[1] = 0x80 | (c & 0x3F); return 2; }
    if (c < 0x10000) {
        o[0] = 0xE0 | (c >> 12); o[1] = 0x80 | ((c >> 6) & 0x3F); o[2] = 0x80 | (c & 0x3F);
        return 3;
    }
    o[0] = 0xF0 | (c >> 18); o[1] = 0x80 | ((c >> 12) & 0x3F);
    o[2] = 0x80 | ((c >> 6) & 0x3F); o[3] = 0x80 | (c & 0x3F);
    return 4;
}

// Mac OS Roman through iconv; every byte has a character.
bool decodeMacRoman(const uint8_t* p, size_t n, std::u32string& out)
{
    iconv_t cd = iconv_open("UTF-32LE", "MACINTOSH");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    // Each input byte yields exactly one four-byte character, so n characters and n * 4 output
    // bytes are enough. The string is then trimmed to what iconv wrote.
    out.resize(n);
    char* in = reinterpret_cast<char*>(const_cast<uint8_t*>(p));
    size_t inLeft = n;
    char* o = reinterpret_cast<char*>(out.data());
    size_t outLeft = n * 4;
    const size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1))
        return false;
    out.resize(n - outLeft / 4);
    return true;
}

// One character in Mac OS Roman, or -1 when it has none.
int encodeMacRoman(uint32_t c)
{
    // Below 0x80 the character is its own byte, which skips opening an iconv converter for plain
    // ASCII.
    if (c < 0x80)
        return static_cast<int>(c);
    iconv_t cd = iconv_open("MACINTOSH", "UTF-32LE");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return -1;
    char in[4];
    std::memcpy(in, &c, 4);
    char* ip = in;
    size_t inLeft = 4;
    char out[4];
    char* op = out;
    size_t outLeft = sizeof out;
    const size_t r = iconv(cd, &ip, &inLeft, &op, &outLeft);
    iconv_close(cd);
    // A character is accepted only when iconv turns it into exactly one byte.
    if (r == static_cast<size_t>(-1) || op - out != 1)
        return -1;
    return static_cast<unsigned char>(out[0]);
}

qvcfStringRef makeString(std::u32string chars)
{
    return new (std::nothrow) qvcfString{std::move(chars)};
}

} // namespace

extern "C" {

qvcfStringRef qvcfStringCreateWithBytes(const uint8_t* bytes, qvcfIndex numBytes, qvcfStringEncoding encoding)
{
    // A negative count, or a null pointer with a nonzero count, is refused; zero bytes with a null
    // pointer get past this check.
    if (numBytes < 0 || (!bytes && numBytes))
        return nullptr;
    try {
        std::u32string chars;
        const size_t n = static_cast<size_t>(numBytes);
        switch (encoding) {
        case qvcfStringEncodingUTF8:
            if (!decodeUtf8(bytes, bytes + n, chars))
                return nullptr;
            break;
        case qvcfStringEncodingUTF32LE:
            // Input must be whole four-byte units, so 3 bytes are refused.
            if (n % 4)
                return nullptr;
            for (size_t i = 0; i < n; i += 4) {
                uint32_t c;
                std::memcpy(&c, bytes + i, 4);
                if (!isScalar(c))
                    return nullptr;
                chars.push_back(c);
            }
            break;
        case qvcfStringEncodingMacRoman:
            if (!decodeMacRoman(bytes, n, chars))
                return nullptr;
            break;
        default:
            return nullptr;
        }
        return makeString(std::move(chars));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

qvcfIndex qvcfStringGetLength(qvcfStringRef s)
{
    return s ? static_cast<qvcfIndex>(s->chars.size()) : 0;
}

qvcfIndex qvcfStringGetBytes(qvcfStringRef s, qvcfRange range, qvcfStringEncoding encoding, uint8_t lossByte,
                             uint8_t* buffer, qvcfIndex maxBufLen, qvcfIndex* usedBufLen)
{
    qvcfIndex used = 0, converted = 0;
    // The range must lie inside the string, checked in size_t. Otherwise nothing is converted and
    // usedBufLen gets 0.
    if (s && range.location >= 0 && range.length >= 0 &&
        static_cast<size_t>(range.location) + static_cast<size_t>(range.length) <= s->chars.size()) {
        for (qvcfIndex i = 0; i < range.length; ++i) {
            const uint32_t c = s->chars[static_cast<size_t>(range.location + i)];
            uint8_t tmp[4];
            size_t n;
            if (encoding == qvcfStringEncodingUTF8) {
                n = encodeUtf8(c, tmp);
            } else if (encoding == qvcfStringEncodingUTF32LE) {
                std::memcpy(tmp, &c, 4);
                n = 4;
            } else if (encoding == qvcfStringEncodingMacRoman) {
                const int b = encodeMacRoman(c);
                // With no loss byte, the first character missing from Mac OS Roman ends the
                // conversion, so the returned count stops before it.
                if (b < 0 && lossByte == 0)
                    break;
                tmp[0] = b < 0 ? lossByte : static_cast<uint8_t>(b);
                n = 1;
            } else {
                // An unknown encoding stops at the first character, so nothing is converted.
                break;
            }
            if (buffer) {
                // A character that does not fit whole ends the loop. Example: é then € in UTF-8
                // into 2 bytes: é uses 2, € needs 3 with 0 left, so 1 character and 2 bytes are
                // reported. A null buffer has no limit and only measures.
                if (maxBufLen - used < static_cast<qvcfIndex>(n))
                    break;
                std::memcpy(buffer + used, tmp, n);
            }
            used += static_cast<qvcfIndex>(n);
            ++converted;
        }
    }
    if (usedBufLen)
        *usedBufLen = used;
    return converted;
}

qvcfIndex qvcfStringGetMaximumSizeForEncoding(qvcfIndex length, qvcfStringEncoding encoding)
{
    switch (encoding) {
    case qvcfStringEncodingMacRoman:
        return length;
    case qvcfStringEncodingUTF8:
    case qvcfStringEncodingUTF32LE:
        // Four bytes is the longest UTF-8 form of a scalar value and the fixed size in UTF-32LE.
        return length * 4;
    default:
        return -1;
    }
}

qvcfStringEncoding qvcfStringGetSystemEncoding(void)
{
    return qvcfStringEncodingMacRoman;
}

qvcfURLRef qvcfURLCreateWithFileSystemPath(qvcfStringRef path, int pathStyle, int /*isDirectory*/)
{
    if (!path || (pathStyle != qvcfURLPOSIXPathStyle && pathStyle != qvcfURLWindowsPathStyle))
        return nullptr;
    try {
        auto* url = new qvcfURL;
        url->path = path->chars;
        // Windows separators become '/', so the stored path is in POSIX form whichever style it
        // came in.
        if (pathStyle == qvcfURLWindowsPathStyle)
            for (auto& c : url->path)
                if (c == U'\\')
                    c = U'/';
        // An empty path counts as relative. The base is the working directory as UTF-8, with one
        // trailing '/' ensured; "/" already has it. If getcwd fails or its text is not valid
        // UTF-8, the URL is freed and null returned.
        if (url->path.empty() || url->path[0] != U'/') {
            // Relative paths are relative to the working directory now.
            std::string cwd(4096, '\0');
            if (!getcwd(cwd.data(), cwd.size()) || !decodeUtf8(reinterpret_cast<const uint8_t*>(cwd.c_str()),
                                                               reinterpret_cast<const uint8_t*>(cwd.c_str()) +
                                                                   std::strlen(cwd.c_str()),
                                                               url->base)) {
                delete url;
                return nullptr;
            }
            if (url->base.empty() || url->base.back() != U'/')
                url->base.push_back(U'/');
        }
        return url;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

qvcfURLRef qvcfURLCopyAbsoluteURL(qvcfURLRef url)
{
    if (!url)
        return nullptr;
    try {
        auto* abs = new qvcfURL;
        // An absolute URL has an empty base, so its copy equals it. Example: base /var/tmp/ and
        // path x/y/ give path /var/tmp/x/y/ with an empty base.
        abs->path = url->base + url->path;
        return abs;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

qvcfStringRef qvcfURLCopyFileSystemPath(qvcfURLRef url, int pathStyle)
{
    if (!url || (pathStyle != qvcfURLPOSIXPathStyle && pathStyle != qvcfURLWindowsPathStyle))
        return nullptr;
    try {
        std::u32string p = url->path;
        // One trailing '/' is dropped unless the path is only "/", so x/y/ becomes x/y. Only the
        // path is used, so relative URLs give relative paths.
        if (p.size() > 1 && p.back() == U'/')
            p.pop_back();
        if (pathStyle == qvcfURLWindowsPathStyle)
            for (auto& c : p)
                if (c == U'/')
                    c = U'\\';
        return makeString(std::move(p));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void qvcfStringRelease(qvcfStringRef s)
{
    delete s;
}

void qvcfURLRelease(qvcfURLRef url)
{
    delete url;
}

} // extern "C"
