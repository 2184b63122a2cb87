/*
 * Converts between unsigned integers and text in radixes 2 to 36, copies the tail of a string into
 * a fixed buffer, splits a writable command line into whitespace- or quote-delimited tokens, and
 * compares strings byte by byte. The integer writers emit uppercase digits and return a pointer to
 * the terminating NUL, so calls can be chained into one buffer. The readers skip leading
 * whitespace and stop at the first character that is not a digit. xitoa and xatoul share one
 * notation: a 0x prefix for radix 16, and a decimal radix followed by '#' for any radix other than
 * 10 and 16.
 */
#include <qv/carriols/pxi/qvapal/Strings.h>

#include <cstring>

namespace nQVAPAL000 {
namespace {

// Checks the six C-locale whitespace characters directly, so the result does not depend on the
// current locale.
bool isSpace(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

// Value of a digit character in radix, or -1.
int digit(char c, uint32_t radix) {
    // Letters count as digits only in radix 16, so in any other radix only '0'..'9' are accepted.
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    return d >= 0 && static_cast<uint32_t>(d) < radix ? d : -1;
}

// Radix 0 or 1 becomes 10, and anything above 36 becomes 36.
uint32_t clampRadix(uint32_t radix) { return radix < 2 ? 10 : radix > 36 ? 36 : radix; }

}  // namespace

char* itoa(char* buffer, uint64_t value, uint32_t radix) {
    radix = clampRadix(radix);
    // Digits come out least significant first, so they are collected here and copied back
    // reversed; 64 binary digits is the most a uint64_t produces.
    char tmp[65];
    int n = 0;
    // The do-while emits one digit even for value 0, giving "0".
    do {
        const unsigned d = static_cast<unsigned>(value % radix);
        tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        value /= radix;
    } while (value != 0);
    while (n > 0) *buffer++ = tmp[--n];
    *buffer = '\0';
    return buffer;
}

char* paditoa(char* buffer, uint64_t value, uint64_t width, uint32_t radix) {
    radix = clampRadix(radix);
    // Fills exactly width digits from the right: unused leading positions become '0' and digits
    // beyond width are dropped, e.g. 0x1234 with width 2 and radix 16 gives "34". buffer needs
    // width+1 bytes.
    for (uint64_t i = width; i > 0; --i) {
        const unsigned d = static_cast<unsigned>(value % radix);
        buffer[i - 1] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        value /= radix;
    }
    buffer[width] = '\0';
    return buffer + width;
}

char* xitoa(char* buffer, uint64_t value, uint32_t radix) {
    if (radix == 16) {
        *buffer++ = '0';
        *buffer++ = 'x';
    } else if (radix != 10) {
        // Writes the radix in decimal and then '#', so 15 in radix 8 becomes "8#17".
        buffer = itoa(buffer, radix, 10);
        *buffer++ = '#';
    }
    return itoa(buffer, value, radix);
}

uint64_t xatoul(const char* text) {
    if (text == nullptr) return 0;
    while (isSpace(*text)) ++text;
    uint32_t radix = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text += 2;
    }
    uint64_t value = 0;
    // Accumulation wraps modulo 2^64 on overflow.
    for (int d; (d = digit(*text, radix)) >= 0; ++text) value = value * radix + static_cast<uint64_t>(d);
    // A decimal number followed by '#' becomes the radix for the digits after it, so "8#17" yields
    // 15; a prefix outside 2..36 leaves the '#' unparsed and returns the prefix itself.
    if (radix == 10 && *text == '#' && value >= 2 && value <= 36) {
        radix = static_cast<uint32_t>(value);
        value = 0;
        for (int d; (d = digit(*++text, radix)) >= 0;) value = value * radix + static_cast<uint64_t>(d);
    }
    return value;
}

uint32_t atol(const char* text, uint32_t radix) {
    if (text == nullptr) return 0;
    while (isSpace(*text)) ++text;
    // The 0x prefix is skipped whatever the radix, so "0x12" read with radix 10 gives 12. Every
    // radix other than 16 is read as 10, and the uint32_t result wraps modulo 2^32.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    radix = radix == 16 ? 16 : 10;
    uint32_t value = 0;
    for (int d; (d = digit(*text, radix)) >= 0; ++text) value = value * radix + static_cast<uint32_t>(d);
    return value;
}

void xstrrncpy(char* buffer, const char* text, size_t n) {
    const size_t len = text != nullptr ? std::strlen(text) : 0;
    // Keeps the last n characters when the text is long enough: "abcdef" with n 3 gives "def".
    // Shorter text is copied and NUL-padded to n. buffer needs n+1 bytes either way.
    if (len >= n) {
        std::memcpy(buffer, text + len - n, n);
    } else {
        if (len != 0) std::memcpy(buffer, text, len);
        std::memset(buffer + len, 0, n - len);
    }
    buffer[n] = '\0';
}

size_t getTokenCount(const char* text) {
    if (text == nullptr) return 0;
    size_t count = 0;
    while (*text != '\0') {
        while (isSpace(*text)) ++text;
        if (*text == '\0') break;
        ++count;
        // A quoted token runs to the next quote. Without a closing quote it takes the rest of the
        // string, and text right after a closing quote starts a new token, so "\"a\"b" counts 2.
        if (*text == '"') {
            const char* close = std::strchr(text + 1, '"');
            text = close != nullptr ? close + 1 : text + std::strlen(text);
        } else {
            while (*text != '\0' && !isSpace(*text)) ++text;
        }
    }
    return count;
}

void tokenizeString(size_t capacity, char* text, char** tokens) {
    // Splits in place using the same rules as getTokenCount, writing NULs into text. At most
    // capacity tokens are stored, and the count is not returned, so callers size tokens with
    // getTokenCount.
    if (text == nullptr || tokens == nullptr || capacity == 0) return;
    size_t i = 0;
    while (*text != '\0' && i < capacity) {
        while (isSpace(*text)) ++text;
        if (*text == '\0') break;
        if (*text == '"') {
            // The stored token starts after the opening quote, and the closing quote is
            // overwritten with NUL.
            tokens[i++] = ++text;
            char* close = std::strchr(text, '"');
            if (close == nullptr) break;
            *close = '\0';
            text = close + 1;
        } else {
            tokens[i++] = text;
            while (*text != '\0' && !isSpace(*text)) ++text;
            if (*text == '\0') break;
            *text++ = '\0';
        }
    }
}

// Compares bytes as signed char and returns only -1, 0 or 1, so bytes of 0x80 and above sort
// before ASCII.
int strcmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const signed char ca = static_cast<signed char>(*a), cb = static_cast<signed char>(*b);
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
}

}  // namespace nQVAPAL000
