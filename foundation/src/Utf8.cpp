/*
 * Converts between UTF-8 bytes and wide characters. decodeOne reads one sequence, rejecting bad
 * leads, truncated sequences, bad continuation bytes and overlong forms, while encodeOne writes
 * one character in up to six bytes; the public functions loop over these two. Counting functions
 * size buffers. The NoOverflow variants stop when output runs out and advance the caller's input
 * pointer. The checked variants throw when input remains, and the allocating variants return new[]
 * arrays with one extra slot for a zero terminator.
 */
#include "qv/foundation/Utf8.h"

#include <limits>
#include <memory>

#include "qv/foundation/Exception.h"

namespace qv::dsc {

namespace {

// Sequence length for a first byte, 0 for a byte that cannot start one.
unsigned sequenceLength(unsigned char b)
{
    if (b < 0x80) return 1;
    if (b < 0xC2) return 0; // continuation byte or overlong two-byte lead
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    if (b < 0xF8) return 4;
    if (b < 0xFC) return 5;
    if (b < 0xFE) return 6;
    return 0;
}

// Decodes one character at p (p < end); throws InvalidSequence.
const unsigned char* decodeOne(const unsigned char* p, const unsigned char* end, std::uint32_t& value)
{
    const unsigned char b = *p;
    const unsigned len = sequenceLength(b);
    if (len == 0 || static_cast<std::size_t>(end - p) < len)
        QV_DSC_THROW(exception::InvalidSequence());
    if (len == 1) {
        value = b;
        return p + 1;
    }
    // Shortest-form rule: the lowest second byte allowed after the smallest
    // lead of each length.
    static const unsigned char minSecond[7] = {0, 0, 0x80, 0xA0, 0x90, 0x88, 0x84};
    const unsigned char smallestLead[7] = {0, 0, 0xC2, 0xE0, 0xF0, 0xF8, 0xFC};
    // Keeps the payload bits of the lead: for len 2 the mask is 0x1F, so C3 A9 gives v = 0x03,
    // then (0x03 << 6) | 0x29 = 0xE9.
    std::uint32_t v = b & (0x7Fu >> len);
    for (unsigned i = 1; i < len; ++i) {
        const unsigned char c = p[i];
        if ((c & 0xC0) != 0x80)
            QV_DSC_THROW(exception::InvalidSequence());
        // With lead 0xE0, a second byte under 0xA0 would encode a value below 0x800, which already
        // fits in two bytes, so the sequence is overlong.
        if (i == 1 && b == smallestLead[len] && c < minSecond[len])
            QV_DSC_THROW(exception::InvalidSequence());
        v = (v << 6) | (c & 0x3Fu);
    }
    value = v;
    return p + len;
}

unsigned encodedLength(wchar_t c)
{
    const auto v = static_cast<std::uint32_t>(c);
    if (v < 0x80) return 1;
    if (v < 0x800) return 2;
    if (v < 0x10000) return 3;
    if (v < 0x200000) return 4;
    if (v < 0x4000000) return 5;
    if (v < 0x80000000u) return 6;
    return 1; // written as '?'
}

// Writes c at out (room for encodedLength(c) bytes).
unsigned char* encodeOne(wchar_t c, unsigned char* out)
{
    const auto v = static_cast<std::uint32_t>(c);
    const unsigned len = encodedLength(c);
    // Values at or above 0x80000000 have no sequence and become a single '?', matching the length
    // of 1 that encodedLength reported.
    if (v >= 0x80000000u) {
        *out = '?';
        return out + 1;
    }
    if (len == 1) {
        *out = static_cast<unsigned char>(v);
        return out + 1;
    }
    static const unsigned char lead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    // Fills continuation bytes from the back, six bits each; for 0xE9, len 2 gives out[1] = 0x80 |
    // 0x29 = 0xA9 and out[0] = 0xC0 | 0x03 = 0xC3.
    for (unsigned i = len - 1; i > 0; --i)
        out[i] = static_cast<unsigned char>(0x80 | ((v >> (6 * (len - 1 - i))) & 0x3F));
    out[0] = static_cast<unsigned char>(lead[len] | (v >> (6 * (len - 1))));
    return out + len;
}

void checkOutput(const void* out, const void* outEnd)
{
    if (!out || outEnd < out)
        QV_DSC_THROW(exception::InvalidArgument());
}

template <class T>
T* newArray(unsigned long count)
{
    // Rejects the largest count because count + 1 would wrap to zero, and any count whose
    // terminator-inclusive size in bytes would overflow size_t.
    if (count == std::numeric_limits<unsigned long>::max() ||
        count + 1 > std::numeric_limits<std::size_t>::max() / sizeof(T))
        QV_DSC_THROW(exception::OutOfRange());
    return new T[count + 1];
}

} // namespace

unsigned long GetUtf8StringLength(const unsigned char* first, const unsigned char* last)
{
    // A null input counts as empty; any invalid sequence throws from decodeOne instead of being
    // skipped.
    if (!first)
        return 0;
    unsigned long n = 0;
    std::uint32_t v;
    while (first < last) {
        first = decodeOne(first, last, v);
        ++n;
    }
    return n;
}

const unsigned char* ConvertNextUtf8Character(const unsigned char* p, const unsigned char* end, wchar_t& c)
{
    // Signals end of input by storing 0 and returning p unchanged.
    if (!p || p == end) {
        c = 0;
        return p;
    }
    std::uint32_t v;
    p = decodeOne(p, end, v);
    c = static_cast<wchar_t>(v);
    return p;
}

unsigned long Utf8ToWideNoOverflow(const unsigned char*& first, const unsigned char* last, wchar_t* out,
                                   wchar_t* outEnd)
{
    if (first == last)
        return 0;
    checkOutput(out, outEnd);
    unsigned long n = 0;
    std::uint32_t v;
    // Stops at whichever runs out first; first is left at the next undecoded byte, so a caller can
    // resume after providing more room.
    while (first < last && out < outEnd) {
        first = decodeOne(first, last, v);
        *out++ = static_cast<wchar_t>(v);
        ++n;
    }
    return n;
}

unsigned long Utf8ToWide(const unsigned char* first, const unsigned char* last, wchar_t* out, wchar_t* outEnd)
{
    if (first == last)
        return 0;
    checkOutput(out, outEnd);
    // Validate all input before writing anything.
    GetUtf8StringLength(first, last);
    const unsigned long n = Utf8ToWideNoOverflow(first, last, out, outEnd);
    // Leftover input means the output filled first; the characters that fit have already been
    // written when this throws.
    if (first != last)
        QV_DSC_THROW(exception::BufferOverflow());
    return n;
}

wchar_t* Utf8ToWide(const unsigned char* p, unsigned long n)
{
    if (!p) {
        wchar_t* a = new wchar_t[1];
        a[0] = 0;
        return a;
    }
    // Decoding twice, once to count and once to write, sizes the array exactly; a bad sequence
    // throws in the counting pass before anything is allocated.
    const unsigned long chars = GetUtf8StringLength(p, p + n);
    std::unique_ptr<wchar_t[]> a(newArray<wchar_t>(chars));
    const unsigned char* f = p;
    Utf8ToWideNoOverflow(f, p + n, a.get(), a.get() + chars);
    a[chars] = 0;
    return a.release();
}

unsigned long GetUtf8EncodingBytes(const wchar_t* first, const wchar_t* last)
{
    if (!first)
        return 0;
    unsigned long n = 0;
    for (; first < last; ++first)
        n += encodedLength(*first);
    return n;
}

unsigned long GetUtf8EncodingBytes(const wchar_t* s)
{
    if (!s)
        return 0;
    unsigned long n = 0;
    for (; *s; ++s)
        n += encodedLength(*s);
    return n;
}

unsigned long GetUtf8EncodingBytesWithBufferLimit(const wchar_t* first, const wchar_t* last, unsigned long limit)
{
    if (!first)
        return 0;
    unsigned long n = 0;
    for (; first < last; ++first) {
        const unsigned len = encodedLength(*first);
        // n never exceeds limit, so limit - n cannot wrap; counting stops before the first
        // character that would not fully fit.
        if (limit - n < len)
            break;
        n += len;
    }
    return n;
}

unsigned long WideToUtf8NoOverflow(const wchar_t*& first, const wchar_t* last, unsigned char* out,
                                   unsigned char* outEnd)
{
    if (first == last)
        return 0;
    checkOutput(out, outEnd);
    unsigned char* o = out;
    while (first < last) {
        // A character is written only if all its bytes fit, so the output never ends in a partial
        // sequence.
        if (static_cast<std::size_t>(outEnd - o) < encodedLength(*first))
            break;
        o = encodeOne(*first, o);
        ++first;
    }
    return static_cast<unsigned long>(o - out);
}

unsigned long WideToUtf8(const wchar_t* first, const wchar_t* last, unsigned char* out, unsigned char* outEnd)
{
    if (first == last)
        return 0;
    const unsigned long n = WideToUtf8NoOverflow(first, last, out, outEnd);
    if (first != last)
        QV_DSC_THROW(exception::BufferOverflow());
    return n;
}

unsigned char* WideToUtf8(const wchar_t* first, const wchar_t* last)
{
    if (!first) {
        unsigned char* a = new unsigned char[1];
        a[0] = 0;
        return a;
    }
    // Counts output bytes, not characters; e.g. {L'a', 0xE9} needs 1 + 2 = 3, plus one slot for
    // the terminator.
    const unsigned long bytes = GetUtf8EncodingBytes(first, last);
    std::unique_ptr<unsigned char[]> a(newArray<unsigned char>(bytes));
    WideToUtf8NoOverflow(first, last, a.get(), a.get() + bytes);
    a[bytes] = 0;
    return a.release();
}

unsigned char* WideToUtf8(const wchar_t* s)
{
    // Null yields a fresh one-element array holding only the terminator.
    if (!s)
        return WideToUtf8(nullptr, nullptr);
    const wchar_t* e = s;
    while (*e)
        ++e;
    return WideToUtf8(s, e);
}

} // namespace qv::dsc
