// Number services of formatted I/O: locale-independent text to double,
// correctly rounded double to digits, and the renderers of one integer or
// floating-point value for one directive.
#ifndef QV_VISA_FMT_NUMBER_H
#define QV_VISA_FMT_NUMBER_H

#include <cstddef>
#include <cstdint>

#include "fmt_directive.h"

namespace qvfmt {

// Largest text a renderer writes (the NUL comes on top); callers pass
// buffers of at least FMT_STAGE_SIZE bytes.
constexpr std::size_t FMT_TEXT_MAX = 510;
constexpr std::size_t FMT_STAGE_SIZE = 520;

// Digits of |value|: mode 2 gives at most ndigits significant digits, mode 3
// the digits through ndigits places after the point; no leading or trailing
// zeros, value = 0.d1d2... x 10^decpt, ties to even on the exact binary value.
// Writes into out (NUL-terminated, at most cap - 1 digits) and returns the
// digit count. Zero gives "0" at 1; infinity "Infinity" and NaN "NaN" at 9999.
std::size_t dtoaDigits(double value, int mode, int ndigits, char *out, std::size_t cap, int *decpt, int *sign);

// Renders an integer (the raw 64 bits; signed conversions read them as
// int64) for d, i, o, u, x, X, p with the directive's flags, width and precision.
int visaFmtInteger(std::uint64_t value, char *out, const visaFmtDirective *d, std::int64_t *count);

// Base-N text to an unsigned 64-bit value, saturating; see the .cpp for the rules.
std::uint64_t strtoull_visa(const char *text, const char **end, int base);

// Decimal text [first, last) as formatted input collects it (sign, digits,
// point, exponent) to double: the value and errno qvvisa_strtod gives for it.
double decimalToDouble(const char *first, const char *last);

// Element bytes in big-endian order and back (size 1, 2, 4 or 8).
void storeBigEndian(std::uint64_t v, unsigned size, unsigned char *out);
std::uint64_t loadBigEndian(const unsigned char *in, unsigned size);
// Reverses each size-byte element of a buffer in place (host order <-> big-endian).
void swapElements(unsigned char *data, std::size_t count, unsigned size);

}  // namespace qvfmt

// Decimal text to double in the C locale, whatever the process locale is.
double qvvisa_strtod(const char *text, char **end);
// Digits of a double (see dtoaDigits); the result stays valid until the same
// thread calls again.
char *qvvisa_dtoa(double value, int mode, int ndigits, int *decpt, int *sign, char **end);
// Rounds half away from zero: 2.5 -> 3, -2.5 -> -3, -2.7 -> -3, 2.4999 -> 2.
double qvvisa_round(double value);
// Renders one floating-point value (e, E, f, g, G, NR2, NR3) into out, at most
// 510 characters plus NUL, and adds its length to *count. Always returns 0.
int qvvisaFmtFloat(double value, char *out, const visaFmtDirective *d, std::int64_t *count);

#endif
