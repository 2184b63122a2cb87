// Hex and radix-64 text, MGF1, the interleaved session hash and the field
// reader of the library's text files.
#include "qv/syscfg/srp/srp_aux.h"
#include "srp_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Radix-64 digit alphabet: a character's index is its digit value, so '0' is zero and '/' is 63.
// This is not the standard base64 alphabet, and the text has no padding.
const char b64table[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz./";
const char hexDigits[] = "0123456789ABCDEF";

// Maps a character to its digit value, or to -1 for anything outside the table. The NUL check is
// needed because strchr would otherwise find the terminator and report 64.
int b64value(char c)
{
    const char* p = c != '\0' ? std::strchr(b64table, c) : nullptr;
    return p != nullptr ? static_cast<int>(p - b64table) : -1;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0; // any other character counts as 0
}

// One-shot SHA-1 of n bytes into a 20-byte output.
void sha1(unsigned char out[SHA_DIGESTSIZE], const unsigned char* p, unsigned int n)
{
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, p, n);
    SHA1Final(out, &ctx);
}

} // namespace

// Writes the bytes as one big-endian number in uppercase hex, dropping leading zero bytes and a
// leading zero nibble. For example, {0x00, 0x0A, 0xBC} gives "ABC", and an all-zero or empty input
// gives "". out needs 2 * length + 1 bytes.
char* t_tohex(char* out, const unsigned char* bytes, unsigned int length)
{
    unsigned int i = 0;
    while (i < length && bytes[i] == 0)
        ++i;
    char* p = out;
    if (i < length && bytes[i] < 16)
        *p++ = hexDigits[bytes[i++]];
    for (; i < length; ++i) {
        *p++ = hexDigits[bytes[i] >> 4];
        *p++ = hexDigits[bytes[i] & 15];
    }
    *p = '\0';
    return out;
}

char* t_tohexcstr(cstr* out, const unsigned char* bytes, unsigned int length)
{
    // The limit keeps 2 * length + 1 within int. Setting the length only reserves room; the real
    // length is taken from the text afterwards.
    if (length > 0x3FFFFFFF || cstr_set_length(out, static_cast<int>(2 * length + 1)) < 0)
        return nullptr;
    t_tohex(out->data, bytes, length);
    out->length = static_cast<int>(std::strlen(out->data));
    return out->data;
}

// Inverse of t_tohex. In an odd-length string the first character becomes a lone low nibble, so
// "ABC" gives {0x0A, 0xBC} and a count of 2. out needs (strlen + 1) / 2 bytes.
int t_fromhex(unsigned char* out, const char* text)
{
    const std::size_t n = std::strlen(text);
    int count = 0;
    std::size_t i = 0;
    if (n % 2 == 1)
        out[count++] = static_cast<unsigned char>(hexValue(text[i++]));
    for (; i < n; i += 2)
        out[count++] = static_cast<unsigned char>(hexValue(text[i]) << 4 | hexValue(text[i + 1]));
    return count;
}

// Encodes the bytes as one big-endian number in radix-64, dropping leading zero digits. Example,
// {0x01, 0x00} = 256: the low byte yields digit 0 with 2 bits left over; the high byte adds 4 << 2
// and yields digit 4; the leftover yields a 0 that is trimmed, so the result is "40". out needs (8
// * length + 5) / 6 + 1 bytes.
char* t_tob64(char* out, const unsigned char* bytes, unsigned int length)
{
    // Digits from the least significant end, six bits at a time.
    std::vector<char> digits;
    digits.reserve(length * 8 / 6 + 2);
    unsigned int acc = 0, bits = 0;
    for (unsigned int i = length; i-- > 0;) {
        acc |= static_cast<unsigned int>(bytes[i]) << bits;
        bits += 8;
        while (bits >= 6) {
            digits.push_back(b64table[acc & 63]);
            acc >>= 6;
            bits -= 6;
        }
    }
    // Up to four leftover bits still form a final digit.
    if (bits > 0)
        digits.push_back(b64table[acc & 63]);
    // The back of the vector holds the most significant digits, so trimming '0's here removes
    // leading zeros; a zero input ends up as "".
    while (!digits.empty() && digits.back() == '0')
        digits.pop_back();
    char* p = out;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it)
        *p++ = *it;
    *p = '\0';
    return out;
}

char* t_tob64cstr(cstr* out, const unsigned char* bytes, unsigned int length)
{
    // The limit keeps 8 * length within int for the size computation.
    if (length > 0x0FFFFFFF || cstr_set_length(out, static_cast<int>((8 * length + 5) / 6 + 1)) < 0)
        return nullptr;
    t_tob64(out->data, bytes, length);
    out->length = static_cast<int>(std::strlen(out->data));
    return out->data;
}

// Decodes radix-64 text after any leading spaces, tabs and newlines, stopping at the first
// character not in the table. Returns the byte count, 0 if there are no digits, or -1 if the work
// buffer cannot be allocated. "40" decodes to {0x01, 0x00}: '0' gives 6 bits; '4' adds 4 << 6 and
// emits a 0x00 byte; the leftover 1 becomes the top byte.
int t_fromb64(unsigned char* out, const char* text)
{
    while (*text == ' ' || *text == '\t' || *text == '\n')
        ++text;
    std::size_t n = 0;
    while (b64value(text[n]) >= 0)
        ++n;
    if (n == 0)
        return 0;
    unsigned char* work = static_cast<unsigned char*>(std::malloc((6 * n + 7) / 8));
    if (work == nullptr)
        return -1;
    // Bytes from the least significant end into work, then reversed.
    std::size_t w = 0;
    unsigned int acc = 0, bits = 0;
    for (std::size_t i = n; i-- > 0;) {
        acc |= static_cast<unsigned int>(b64value(text[i])) << bits;
        bits += 6;
        if (bits >= 8) {
            work[w++] = static_cast<unsigned char>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0 && acc != 0)
        work[w++] = static_cast<unsigned char>(acc);
    // Zero bytes at the top are leading zeros of the number and are dropped.
    while (w > 0 && work[w - 1] == 0)
        --w;
    for (std::size_t i = 0; i < w; ++i)
        out[i] = work[w - 1 - i];
    std::free(work);
    return static_cast<int>(w);
}

int t_cstrfromb64(cstr* out, const char* text)
{
    const std::size_t chars = std::strlen(text);
    // The buffer is sized from the whole string. Decoding stops at or before the string's end, so
    // this bounds the result; the length is then cut to the real count.
    if (chars > 0x0FFFFFFF || cstr_set_length(out, static_cast<int>((6 * chars + 7) / 8)) < 0)
        return -1;
    const int n = t_fromb64(reinterpret_cast<unsigned char*>(out->data), text);
    if (n >= 0)
        cstr_set_length(out, n);
    return n;
}

// MGF1 over SHA-1: each block is SHA-1(seed || counter), with the counter as four big-endian bytes
// counting 0, 1, 2 and so on. The blocks are concatenated and cut to outlen, so outlen 45 uses
// counters 0 to 2 and keeps 20 + 20 + 5 bytes.
void t_mgf1(unsigned char* out, unsigned int outlen, const unsigned char* seed, unsigned int seedlen)
{
    unsigned char digest[SHA_DIGESTSIZE];
    for (std::uint32_t counter = 0; outlen > 0; ++counter) {
        const unsigned char c[4] = {static_cast<unsigned char>(counter >> 24),
                                    static_cast<unsigned char>(counter >> 16),
                                    static_cast<unsigned char>(counter >> 8),
                                    static_cast<unsigned char>(counter)};
        SHA1_CTX ctx;
        SHA1Init(&ctx);
        SHA1Update(&ctx, seed, seedlen);
        SHA1Update(&ctx, c, 4);
        SHA1Final(digest, &ctx);
        const unsigned int n = outlen < 20u ? outlen : 20u;
        std::memcpy(out, digest, n);
        out += n;
        outlen -= n;
    }
    std::memset(digest, 0, sizeof digest);
}

// Fills a 40-byte key. Leading zero bytes are skipped, bytes counted from the end alternate
// between two halves, each half is hashed, and the two digests are interleaved. With {0, 1, 2, 3,
// 4}: the zero goes, h is 2, the halves are {4, 2} and {3, 1}, and key is he[0], hf[0], he[1],
// hf[1] and so on. With an odd length, the first remaining byte is not used.
unsigned char* t_sessionkey(unsigned char* key, const unsigned char* bytes, unsigned int length)
{
    while (length > 0 && *bytes == 0) {
        ++bytes;
        --length;
    }
    const unsigned int h = length / 2;
    // At least one byte is allocated, so malloc never sees 0.
    auto* work = static_cast<unsigned char*>(std::malloc(h > 0 ? h : 1));
    if (work == nullptr)
        return nullptr;
    unsigned char he[SHA_DIGESTSIZE], hf[SHA_DIGESTSIZE];
    for (unsigned int i = 0; i < h; ++i)
        work[i] = bytes[length - 1 - 2 * i];
    sha1(he, work, h);
    for (unsigned int i = 0; i < h; ++i)
        work[i] = bytes[length - 2 - 2 * i];
    sha1(hf, work, h);
    for (unsigned int i = 0; i < SHA_DIGESTSIZE; ++i) {
        key[2 * i] = he[i];
        key[2 * i + 1] = hf[i];
    }
    std::memset(work, 0, h > 0 ? h : 1);
    std::free(work);
    return key;
}

// Reads one field ending at ':', which is consumed; at a line end, which is pushed back for
// t_nextline; or at EOF. At most size - 1 characters are kept and NUL-terminated; the rest are
// read and dropped. Returns the count kept.
int t_nextfield(std::FILE* f, char* buffer, unsigned int size)
{
    int kept = 0;
    int c;
    while ((c = std::getc(f)) != EOF && c != ':') {
        if (c == '\r' || c == '\n') {
            std::ungetc(c, f);
            break;
        }
        if (size > 0 && static_cast<unsigned int>(kept) < size - 1)
            buffer[kept++] = static_cast<char>(c);
    }
    if (size > 0)
        buffer[kept] = '\0';
    return kept;
}

// Like t_nextfield but with no length limit; the field replaces the contents of out. Returns the
// number of characters read, or -1 if appending fails, which leaves the stream partway through the
// field.
int t_nextcstrfield(std::FILE* f, cstr* out)
{
    cstr_set_length(out, 0);
    int read = 0;
    int c;
    while ((c = std::getc(f)) != EOF && c != ':') {
        if (c == '\r' || c == '\n') {
            std::ungetc(c, f);
            break;
        }
        const char ch = static_cast<char>(c);
        if (cstr_appendn(out, &ch, 1) < 0)
            return -1;
        ++read;
    }
    return read;
}

// Consumes input through the next '\n'; returns -1 when EOF comes first.
int t_nextline(std::FILE* f)
{
    int c;
    while ((c = std::getc(f)) != EOF && c != '\n') {
    }
    return c == EOF ? -1 : 0;
}

// Parses a positive decimal that fits an int, otherwise returns 0. Trailing text is allowed, so
// "12abc" gives 12, while "0", "-3", "" and out-of-range values give 0.
int t_parseindex(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    return errno == 0 && end != text && v > 0 && v <= INT_MAX ? static_cast<int>(v) : 0;
}
