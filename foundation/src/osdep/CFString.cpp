/*
 * Converts between narrow text, wide text and the platform string type, and turns a platform URL
 * into a wide file path. Narrow text uses the platform's system encoding. Wide text is passed to
 * and from the platform as UTF-32LE. The two guard structs release platform objects when they go
 * out of scope, so every return and throw path frees what was created.
 */
#include "qv/foundation/osdep/CFString.h"

#include "qv/foundation/Exception.h"
#include "qv/foundation/osdep/Path.h"

namespace qv::dsc::osdep {

namespace {

// Owns one platform string and releases it on scope exit.
struct StringRef {
    qvcfStringRef s;
    ~StringRef() { qvcfStringRelease(s); }
};
struct URLRef {
    qvcfURLRef u;
    ~URLRef() { qvcfURLRelease(u); }
};

// The byte length is the unit count times sizeof(wchar_t), and the bytes are read as UTF-32LE.
qvcfStringRef wideToPlatform(const wchar_t* first, const wchar_t* last)
{
    return qvcfStringCreateWithBytes(reinterpret_cast<const uint8_t*>(first),
                                     static_cast<qvcfIndex>((last - first) * sizeof(wchar_t)),
                                     qvcfStringEncodingUTF32LE);
}

} // namespace

// On entry outEnd marks the end of the output buffer; on return it marks the end of what was
// written.
std::size_t CarbonAnsiToWide(const char* first, const char* last, wchar_t* out, wchar_t*& outEnd)
{
    // Empty input returns 0 without creating a platform string.
    if (first == last) {
        outEnd = out;
        return 0;
    }
    StringRef s{qvcfStringCreateWithBytes(reinterpret_cast<const uint8_t*>(first),
                                          static_cast<qvcfIndex>(last - first), qvcfStringGetSystemEncoding())};
    // A string that cannot be built from the system encoding is reported as InvalidLocale.
    if (!s.s)
        QV_DSC_THROW(exception::InvalidLocale());
    qvcfIndex used = 0;
    // The capacity is given in bytes, so the wide buffer length is scaled by sizeof(wchar_t).
    qvcfStringGetBytes(s.s, qvcfRange{0, qvcfStringGetLength(s.s)}, qvcfStringEncodingUTF32LE, 0,
                       reinterpret_cast<uint8_t*>(out), static_cast<qvcfIndex>((outEnd - out) * sizeof(wchar_t)),
                       &used);
    // used is a byte count; for example, 20 bytes with a 4-byte wchar_t give 5 units.
    outEnd = out + used / sizeof(wchar_t);
    return static_cast<std::size_t>(used / sizeof(wchar_t));
}

std::size_t CarbonWideToAnsi(const wchar_t* first, const wchar_t* last, char* out, char*& outEnd)
{
    if (first == last) {
        outEnd = out;
        return 0;
    }
    StringRef s{wideToPlatform(first, last)};
    if (!s.s)
        QV_DSC_THROW(exception::InvalidLocale());
    qvcfIndex used = 0;
    // Passes '?' as the loss byte, where the narrow-to-wide direction passes 0. The capacity here
    // is already in bytes.
    qvcfStringGetBytes(s.s, qvcfRange{0, qvcfStringGetLength(s.s)}, qvcfStringGetSystemEncoding(), '?',
                       reinterpret_cast<uint8_t*>(out), static_cast<qvcfIndex>(outEnd - out), &used);
    outEnd = out + used;
    return static_cast<std::size_t>(used);
}

std::size_t GetCarbonWideToAnsiRequiredBufferLength(const wchar_t* first, const wchar_t* last)
{
    return static_cast<std::size_t>(
        qvcfStringGetMaximumSizeForEncoding(static_cast<qvcfIndex>(last - first), qvcfStringGetSystemEncoding()));
}

// Returns an empty string for an empty input or a byte count that is not whole 4-byte units.
WideString CFStringToString(qvcfStringRef s)
{
    WideString r;
    const qvcfIndex len = qvcfStringGetLength(s);
    if (len <= 0)
        return r;
    qvcfIndex bytes = 0;
    // The first call passes no buffer and only collects the needed byte count.
    qvcfStringGetBytes(s, qvcfRange{0, len}, qvcfStringEncodingUTF32LE, 0, nullptr, 0, &bytes);
    if (bytes <= 0 || bytes % 4 != 0)
        return r;
    // Sizes the result in UTF-32 units; for example, 12 bytes give 3 characters. The second call
    // then fills that storage directly.
    r.resize(_down_cast(bytes / 4), L'\0', WideString::ShrinkBuffer);
    qvcfStringGetBytes(s, qvcfRange{0, len}, qvcfStringEncodingUTF32LE, 0, reinterpret_cast<uint8_t*>(r.begin()),
                       bytes, nullptr);
    return r;
}

qvcfStringRef StringToCFString(const WideString& s)
{
    return wideToPlatform(s.begin(), s.end());
}

WideString CFURLToFilePath(qvcfURLRef url, int pathStyle, std::uint32_t flags)
{
    // Bit 0 of flags asks for the absolute form of the URL.
    const bool absolute = (flags & 1u) != 0;
    URLRef abs{nullptr};
    if (absolute) {
        abs.u = qvcfURLCopyAbsoluteURL(url);
        if (!abs.u)
            return WideString();
        // The copied absolute URL stays owned by abs, which releases it on return.
        url = abs.u;
    }
    StringRef path{qvcfURLCopyFileSystemPath(url, pathStyle)};
    if (!path.s)
        return WideString();
    WideString r = CFStringToString(path.s);
    // Only absolute POSIX or Windows style paths are normalized.
    if (absolute && (pathStyle == qvcfURLPOSIXPathStyle || pathStyle == qvcfURLWindowsPathStyle))
        r = path::NormalizePath(r);
    return r;
}

} // namespace qv::dsc::osdep
