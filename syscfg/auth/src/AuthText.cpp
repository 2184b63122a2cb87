/*
 * Implements the login client's text helpers: base64 encoding in the standard or URL-safe
 * alphabet, strict standard-alphabet decoding, ASCII lowercasing, percent-escaping and two header
 * readers. captureHeaderLine is fed one received line at a time and keeps the value of one named
 * header. parseSRPHeader splits such a value into comma-separated name=value items and decodes
 * each one with the base64 and decimal readers. Both report faults as false and may leave partial
 * output behind.
 */
#include "AuthText.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qv::auth::text {

namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of a standard-alphabet character, -1 for every other byte.
int value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool decode(const char* t, std::size_t n, std::vector<unsigned char>& out)
{
    out.clear();
    // Four characters make three bytes: n = 8 yields at most 6 bytes, and n = 6 fails at once.
    if (n % 4 != 0) return false;
    out.reserve(n / 4 * 3);
    for (std::size_t i = 0; i < n; i += 4) {
        const unsigned char* g = reinterpret_cast<const unsigned char*>(t + i);
        const int a = value(g[0]), b = value(g[1]);
        if (a < 0 || b < 0) return false;
        const bool last = i + 4 == n;
        const bool pad3 = g[2] == '=', pad4 = g[3] == '=';
        // Padding may appear only in the last group, and "=" in third place needs "=" in fourth:
        // "xy=z" is refused, "xy==" gives one byte and "xyz=" gives two.
        if ((pad3 || pad4) && !last) return false;
        if (pad3 && !pad4) return false;
        const int c = pad3 ? 0 : value(g[2]), d = pad4 ? 0 : value(g[3]);
        if (c < 0 || d < 0) return false;
        // Four 6-bit values fill 24 bits; the top byte is always kept and each lower byte only
        // where its place was not padding.
        const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
        out.push_back(static_cast<unsigned char>(v >> 16));
        if (!pad3) out.push_back(static_cast<unsigned char>(v >> 8));
        if (!pad4) out.push_back(static_cast<unsigned char>(v));
    }
    return true;
}

bool parseIndex(const std::string& v, unsigned long& out)
{
    if (v.empty()) return false;
    // Digits only, because strtoul would also accept leading blanks and a sign, and "-1" would
    // wrap to all ones.
    for (char c : v)
        if (c < '0' || c > '9') return false;
    // strtoul sets errno only on failure, so it must be cleared first to tell overflow from a
    // stale value.
    errno = 0;
    const unsigned long n = std::strtoul(v.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    out = n;
    return true;
}

}  // namespace

std::string base64Encode(const unsigned char* bytes, std::size_t n, bool urlSafe)
{
    const char* abc = urlSafe ? kUrl : kStd;
    std::string out;
    // For example, n = 4 reserves (4+2)/3*4 = 8 characters.
    out.reserve((n + 2) / 3 * 4);
    for (std::size_t i = 0; i < n; i += 3) {
        // With n = 4, the second group has left = 1 and writes two characters plus "==".
        const std::size_t left = n - i;
        const unsigned v = (unsigned(bytes[i]) << 16) | (left > 1 ? unsigned(bytes[i + 1]) << 8 : 0u) |
                           (left > 2 ? unsigned(bytes[i + 2]) : 0u);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += left > 1 ? abc[(v >> 6) & 63] : '=';
        out += left > 2 ? abc[v & 63] : '=';
    }
    return out;
}

bool base64Decode(const char* textIn, std::vector<unsigned char>& out)
{
    return textIn && decode(textIn, std::strlen(textIn), out);
}

bool base64Decode(const std::string& textIn, std::vector<unsigned char>& out)
{
    return decode(textIn.data(), textIn.size(), out);
}

std::string lowerPosix(const char* s)
{
    // Only ASCII A-Z change, so the result does not depend on the locale.
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string percentEncode(const char* s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Encoding stops at the first NUL; for example, byte 0x20 becomes "%20", high nibble first.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        const unsigned char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool captureHeaderLine(const char* line, std::size_t len, const char* name, std::string& captured)
{
    const char* end = line + len;
    // Only the first colon splits the name from the value, so a value may contain further colons.
    const char* colon = static_cast<const char*>(std::memchr(line, ':', len));
    if (!colon) return true;  // status line, or the empty line after the headers
    const char* v = colon + 1;
    while (v < end && isSpace(*v)) ++v;
    if (v == end) return true;
    if (*v == '\0') return false;
    const char* cr = static_cast<const char*>(std::memchr(v, '\r', static_cast<std::size_t>(end - v)));
    // The value must end in CR LF, and the line with it.
    if (!cr || cr + 2 != end || cr[1] != '\n') return false;
    // The name must match exactly, case included, and each later match replaces the earlier value
    // without its CR LF.
    if (static_cast<std::size_t>(colon - line) == std::strlen(name) &&
        std::memcmp(line, name, static_cast<std::size_t>(colon - line)) == 0) {
        try {
            captured.assign(v, cr);
        } catch (...) {
            return false;
        }
    }
    return true;
}

bool parseSRPHeader(const std::string& value, SrpParams& out)
{
    bool haveN = false, haveS = false, haveB = false, haveSs = false;
    std::size_t pos = 0;
    while (pos < value.size() && isSpace(value[pos])) ++pos;
    while (pos < value.size()) {
        const std::size_t eq = value.find('=', pos);
        // An item without "=" ends parsing, and the rest of the value is ignored.
        if (eq == std::string::npos) break;
        // The comma is searched for after the first "=", so base64 padding stays in the item:
        // "s=AB==" yields "AB==".
        std::size_t stop = value.find(',', eq + 1);
        if (stop == std::string::npos) stop = value.size();
        const std::string name = value.substr(pos, eq - pos);
        const std::string item = value.substr(eq + 1, stop - eq - 1);
        if (name == "N") {
            haveN = parseIndex(item, out.index);
            // A bad N puts the index back to all ones.
            if (!haveN) out.index = static_cast<unsigned long>(-1);
        } else if (name == "s") {
            haveS = base64Decode(item, out.salt);
        } else if (name == "B") {
            haveB = base64Decode(item, out.b);
        } else if (name == "ss") {
            out.ss = item;
            haveSs = true;
        }
        // When stop is the end of the value, pos moves past it and the loop ends.
        pos = stop + 1;
    }
    // A repeated item overrides the earlier one, so a later bad s clears haveS again.
    return haveN && haveS && haveB && haveSs;
}

}  // namespace qv::auth::text
