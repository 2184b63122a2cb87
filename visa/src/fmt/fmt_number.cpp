// Number conversion under formatted I/O. Digits come from std::to_chars with
// an explicit precision, which is exact (correctly rounded, ties to even on
// the binary value), needs no shared state and so no lock between threads.
#include "fmt_number.h"

#include <charconv>
#include <clocale>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <locale.h>

namespace qvfmt {
namespace {

// A double's exact decimal expansion has at most 767 significant digits and
// ends at most 1074 places after the point: more digits are only zeros.
constexpr int kMaxSignificant = 800;
constexpr int kMaxFraction = 1100;
constexpr std::size_t kScratch = 1500;  // 309 integer digits + point + kMaxFraction

// Copies at most cap - 1 bytes and NUL-terminates; with cap 0 nothing is written. "Infinity" with
// cap 4 gives "Inf" and returns 3.
std::size_t copyText(const char *text, char *out, std::size_t cap) {
  if (cap == 0) return 0;
  std::size_t n = std::strlen(text);
  if (n > cap - 1) n = cap - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
  return n;
}

// Bounded text builder: never writes past its limit, so a rendering is cut
// rather than overrunning the caller's buffer.
struct Writer {
  // finish writes the NUL at p[n], which can be p[limit], so the buffer needs limit + 1 bytes; put
  // silently drops characters past limit.
  char *p;
  std::size_t limit;
  std::size_t n = 0;
  void put(char c) {
    if (n < limit) p[n++] = c;
  }
  void put(const char *s, std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) put(s[i]);
  }
  void put(const char *s) { put(s, std::strlen(s)); }
  // A count of zero or less writes nothing, so callers pass width minus length without checking
  // its sign.
  void fill(char c, std::int64_t k) {
    for (; k > 0; --k) put(c);
  }
  std::size_t finish() {
    p[n] = '\0';
    return n;
  }
};

}  // namespace

// The sign comes from signbit before any special case, so -0.0 reports 1. Mode 3 counts places
// after the point; any other mode takes the significant-digit branch. Both print through to_chars
// into tmp and then squeeze the digits to its front in place.
std::size_t dtoaDigits(double value, int mode, int ndigits, char *out, std::size_t cap, int *decpt, int *sign) {
  *sign = std::signbit(value) ? 1 : 0;
  // A decimal point at 9999 marks a value with no digits (NaN, infinity), as
  // dtoa reports it; callers print the text instead.
  if (std::isnan(value)) {
    *decpt = 9999;
    return copyText("NaN", out, cap);
  }
  value = std::fabs(value);
  if (std::isinf(value)) {
    *decpt = 9999;
    return copyText("Infinity", out, cap);
  }
  if (value == 0) {
    *decpt = 1;
    return copyText("0", out, cap);
  }
  char tmp[kScratch];
  std::size_t digits = 0;  // significant digits collected in tmp (in place)
  if (mode == 3) {
    // More places would add only zeros, and 1100 keeps the fixed text within tmp.
    if (ndigits < 0) ndigits = 0;
    if (ndigits > kMaxFraction) ndigits = kMaxFraction;
    auto r = std::to_chars(tmp, tmp + sizeof tmp, value, std::chars_format::fixed, ndigits);
    const std::size_t len = static_cast<std::size_t>(r.ptr - tmp);
    // The point's index, or the whole length when ndigits is 0 and no point is printed.
    std::size_t intLen = len;
    for (std::size_t i = 0; i < len; ++i)
      if (tmp[i] == '.') intLen = i;
    // Squeeze out the point, then drop leading zeros (each moves the position).
    std::size_t k = 0;
    for (std::size_t i = 0; i < len; ++i)
      if (tmp[i] != '.') tmp[k++] = tmp[i];
    // Example: 0.0123 with ndigits 3 prints "0.012", squeezed to "0012"; lead is 2 and intLen 1,
    // so decpt is -1 with digits "12" (0.12 x 10^-1).
    std::size_t lead = 0;
    while (lead < k && tmp[lead] == '0') ++lead;
    // E.g. 0.0004 with ndigits 3 prints "0.000"; no digits at decpt -3 still let a caller place
    // the zeros after the point.
    if (lead == k) {  // rounds to zero: no digits
      *decpt = -ndigits;
      if (cap) out[0] = '\0';
      return 0;
    }
    *decpt = static_cast<int>(intLen) - static_cast<int>(lead);
    // For 123.456 with ndigits 2 the text is "123.46", squeezed to "12346"; lead is 0 and decpt 3,
    // i.e. 0.12346 x 10^3.
    std::memmove(tmp, tmp + lead, k - lead);
    digits = k - lead;
  } else {
    if (ndigits < 1) ndigits = 1;
    if (ndigits > kMaxSignificant) ndigits = kMaxSignificant;
    // One byte is held back for the NUL at r.ptr. Example: 1234.5 with ndigits 3 prints
    // "1.23e+03"; atoi reads "+03" as 3, giving digits "123" at decpt 4.
    auto r = std::to_chars(tmp, tmp + sizeof tmp - 1, value, std::chars_format::scientific, ndigits - 1);
    *r.ptr = '\0';
    const char *e = static_cast<const char *>(std::memchr(tmp, 'e', static_cast<std::size_t>(r.ptr - tmp)));
    const int exponent = std::atoi(e + 1);
    std::size_t k = 0;
    for (const char *q = tmp; q < e; ++q)
      if (*q != '.') tmp[k++] = *q;
    digits = k;
    *decpt = exponent + 1;
  }
  while (digits > 1 && tmp[digits - 1] == '0') --digits;
  // Trailing zeros were just trimmed, keeping one digit: 1.5 with ndigits 3 ("1.50e+00") leaves
  // "15" at decpt 1. With cap 0, decpt and sign are still set.
  if (cap == 0) return 0;
  if (digits > cap - 1) digits = cap - 1;
  std::memcpy(out, tmp, digits);
  out[digits] = '\0';
  return digits;
}

// The text is built right to left: digits, precision zeros, then sign, octal zero or prefix, with
// right-justifying padding. A Writer then copies it, adding trailing spaces for left
// justification, and its length is added to *count.
int visaFmtInteger(std::uint64_t value, char *out, const visaFmtDirective *d, std::int64_t *count) {
  const std::uint32_t f = d->flags;
  // Without a long flag or %p only the low 32 bits of an unsigned value are printed.
  const bool wide = (f & (FMT_F_LONG | FMT_F_LONGLONG)) || d->conversion == FMT_CONV_p;
  const bool nondec = (f & FMT_F_NONDECIMAL) != 0;
  const bool left = f & FMT_F_LEFT;
  const bool hasPrecision = d->precision >= 0;
  const std::int64_t precision = hasPrecision ? d->precision : 1;
  const std::int64_t width = d->width >= 0 ? d->width : 0;
  const bool zeroPad = (f & FMT_F_ZERO) && !left && !hasPrecision;

  int base = 10;
  bool isSigned = false;
  switch (d->conversion) {
    case FMT_CONV_d:
    case FMT_CONV_i: isSigned = true; break;
    case FMT_CONV_o: base = 8; break;
    case FMT_CONV_x:
    case FMT_CONV_X:
    case FMT_CONV_p: base = 16; break;
    default: break;
  }
  // @H, @Q and @B override the conversion's base, checked in that order.
  if (f & FMT_F_NR_H) base = 16;
  else if (f & FMT_F_NR_Q) base = 8;
  else if (f & FMT_F_NR_B) base = 2;
  if (nondec) isSigned = false;
  const char *digitSet = (d->conversion == FMT_CONV_X || (f & FMT_F_NR_H)) ? "0123456789ABCDEF" : "0123456789abcdef";

  bool negative = false;
  std::uint64_t mag;
  if (isSigned) {
    negative = static_cast<std::int64_t>(value) < 0;
    mag = negative ? 0 - value : value;  // magnitude, right also for the most negative value
  } else {
    // Example: -1.0 rounded for a non-decimal form arrives as all ones with the long flags cleared
    // and is masked to 0xFFFFFFFF, its 32-bit two's complement.
    mag = wide ? value : (value & 0xFFFFFFFFu);
  }

  // The body (digits, zeros, prefix, sign) is built backwards from the end.
  char body[FMT_STAGE_SIZE + 80];
  char *const end = body + sizeof body;
  char *b = end;
  // Each padding stops at FMT_TEXT_MAX characters of body, whatever width or precision asks for.
  const std::int64_t maxBody = static_cast<std::int64_t>(FMT_TEXT_MAX);
  if (!(mag == 0 && hasPrecision && precision == 0)) {
    do {
      *--b = digitSet[mag % static_cast<unsigned>(base)];
      mag /= static_cast<unsigned>(base);
    } while (mag);
  }
  auto len = [&] { return static_cast<std::int64_t>(end - b); };
  auto padTo = [&](char c, std::int64_t to) {
    if (to > maxBody) to = maxBody;
    while (len() < to) *--b = c;
  };
  // E.g. 42 with precision 5 gives "00042"; precision 0 of zero printed no digits above.
  padTo('0', precision);

  std::int64_t total;
  if (isSigned) {
    const char sign = negative ? '-' : (f & FMT_F_PLUS) ? '+' : (f & FMT_F_SPACE) ? ' ' : 0;
    // One column is left for the sign: -42 with "%06d" gives "-00042".
    if (zeroPad) padTo('0', width - (sign ? 1 : 0));
    if (sign) *--b = sign;
    if (!zeroPad && !left) padTo(' ', width);
  } else if (base == 8 && !nondec) {
    if (zeroPad) padTo('0', width);
    // # adds a 0 only when the digits do not already start with one.
    if ((f & FMT_F_ALT) && (len() == 0 || *b != '0')) *--b = '0';
    if (!zeroPad && !left) padTo(' ', width);
  } else if (base == 10 && !nondec) {
    if (!left) padTo(zeroPad ? '0' : ' ', width);
  } else {
    const char *prefix = "";
    if ((f & FMT_F_ALT) && (d->conversion == FMT_CONV_x || d->conversion == FMT_CONV_p)) prefix = "0x";
    else if ((f & FMT_F_ALT) && d->conversion == FMT_CONV_X) prefix = "0X";
    else if (f & FMT_F_NR_B) prefix = "#B";
    else if (f & FMT_F_NR_Q) prefix = "#Q";
    else if (f & FMT_F_NR_H) prefix = "#H";
    // Two columns are left for a prefix: 255 with "%#08x" pads "ff" to "0000ff", then becomes
    // "0x0000ff".
    if (zeroPad) padTo('0', width - (((f & FMT_F_ALT) || nondec) ? 2 : 0));
    for (std::size_t i = std::strlen(prefix); i > 0; --i) *--b = prefix[i - 1];
    if (!zeroPad && !left) padTo(' ', width);
  }
  Writer w{out, FMT_TEXT_MAX};
  w.put(b, static_cast<std::size_t>(len()));
  if (left) w.fill(' ', width - len());
  total = static_cast<std::int64_t>(w.finish());
  *count += total;
  return 0;
}

// White space and one sign are skipped, then a lowercase "0x" for any base; letters of either case
// count 10 to 35, and the first character that is not a digit below base ends the scan.
std::uint64_t strtoull_visa(const char *text, const char **end, int base) {
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '+' || *p == '-') ++p;  // skipped, never applied
  if (p[0] == '0' && p[1] == 'x') p += 2;
  std::uint64_t v = 0;
  bool saturated = false;
  for (;; ++p) {
    int digit;
    const char c = *p;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') digit = c - 'A' + 10;
    else break;
    if (digit >= base) break;
    const std::uint64_t ub = static_cast<std::uint64_t>(base);
    // v * base + digit overflows exactly when v exceeds (UINT64_MAX - digit) / base; digits are
    // still consumed afterwards so that *end lands after the whole number.
    if (!saturated && (v > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / ub)) saturated = true;
    if (!saturated) v = v * ub + static_cast<std::uint64_t>(digit);
  }
  if (end) *end = p;
  return saturated ? UINT64_MAX : v;
}

double decimalToDouble(const char *first, const char *last) {
  // from_chars is exact and locale-free like strtod, and several times faster.
  // Zero, subnormal and out-of-range results go to strtod, which also sets
  // errno for them.
  const char *p = first != last && *first == '+' ? first + 1 : first;
  // from_chars takes no leading '+', so it is stepped over; the strtod fallback still sees the
  // original text.
  double v = 0;
  const auto r = std::from_chars(p, last, v);
  // The fast path needs the whole range consumed and a normal finite magnitude; DBL_MIN is
  // positive, so zero also goes to strtod.
  if (r.ec == std::errc() && r.ptr == last && std::fabs(v) >= DBL_MIN && std::fabs(v) <= DBL_MAX) return v;
  const std::size_t n = static_cast<std::size_t>(last - first);
  char local[FMT_STAGE_SIZE];
  // strtod needs a NUL-terminated string: short text is copied to the stack, longer text into a
  // std::string.
  if (n < sizeof local) {
    std::memcpy(local, first, n);
    local[n] = '\0';
    return qvvisa_strtod(local, nullptr);
  }
  return qvvisa_strtod(std::string(first, n).c_str(), nullptr);
}

// Writes the low size bytes of v, most significant first: 0x0102 with size 2 gives 01 02.
void storeBigEndian(std::uint64_t v, unsigned size, unsigned char *out) {
  for (unsigned i = size; i > 0; --i) {
    out[i - 1] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
}

std::uint64_t loadBigEndian(const unsigned char *in, unsigned size) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i) v = v << 8 | in[i];
  return v;
}

// With size 2, bytes 01 02 03 04 become 02 01 04 03; count is in elements, not bytes.
void swapElements(unsigned char *data, std::size_t count, unsigned size) {
  if (size < 2) return;
  for (std::size_t e = 0; e < count; ++e) {
    unsigned char *p = data + e * size;
    for (unsigned i = 0; i < size / 2; ++i) {
      const unsigned char t = p[i];
      p[i] = p[size - 1 - i];
      p[size - 1 - i] = t;
    }
  }
}

}  // namespace qvfmt

using namespace qvfmt;

double qvvisa_strtod(const char *text, char **end) {
  // One C locale for the life of the process; a lost race only frees a duplicate.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (!cLocale) {  // cannot happen for "C"; fall back rather than use the process locale blindly
    if (end) *end = const_cast<char *>(text);
    return 0.0;
  }
  // strtod_l reads '.' as the decimal point whatever the process locale is.
  return strtod_l(text, end, cLocale);
}

// sign may be null; *end, when asked for, points at the terminating NUL.
char *qvvisa_dtoa(double value, int mode, int ndigits, int *decpt, int *sign, char **end) {
  thread_local char result[kScratch];
  int dummySign;
  const std::size_t n = dtoaDigits(value, mode, ndigits, result, sizeof result, decpt, sign ? sign : &dummySign);
  if (end) *end = result + n;
  return result;
}

double qvvisa_round(double value) {
  // Half away from zero on both sides: a negative value is rounded, not truncated (-2.7 gives -3, not -2).
  // NaN and infinities pass through.
  return std::round(value);
}

// NaN and infinities, then zero, are handled apart; other values get a decimal exponent estimate
// that picks the e or fixed layout, digits from dtoaDigits, and padBefore places spaces or zeros
// around the sign.
int qvvisaFmtFloat(double value, char *out, const visaFmtDirective *d, std::int64_t *count) {
  const std::uint32_t f = d->flags;
  const int conv = d->conversion;
  const bool left = f & FMT_F_LEFT;
  const bool widthGiven = d->width >= 0;
  const std::int64_t widthLimit = widthGiven ? (d->width > static_cast<std::int64_t>(FMT_TEXT_MAX)
                                                    ? static_cast<std::int64_t>(FMT_TEXT_MAX)
                                                    : d->width)
                                             : 0;
  const bool isG = conv == FMT_CONV_g || conv == FMT_CONV_G;
  const bool isE = conv == FMT_CONV_e || conv == FMT_CONV_E;
  const bool upper = conv == FMT_CONV_E || conv == FMT_CONV_G;
  const bool alt = f & FMT_F_ALT;
  std::int64_t p = d->precision >= 0 ? d->precision : 6;
  Writer w{out, FMT_TEXT_MAX};

  if (std::isnan(value) || std::isinf(value)) {
    // Sign flags do not apply here: negative infinity is spelled "NINF" and padding is spaces
    // only.
    const char *t = std::isnan(value) ? "NAN" : value > 0 ? "INF" : "NINF";
    const std::int64_t pad = widthLimit - static_cast<std::int64_t>(std::strlen(t));
    if (!left) w.fill(' ', pad);
    w.put(t);
    if (left) w.fill(' ', pad);
    *count += static_cast<std::int64_t>(w.finish());
    return 0;
  }

  // A negative zero gets no '-', so -0.0 prints like 0.0.
  const char sign = std::signbit(value) && value != 0 ? '-'
                    : (f & FMT_F_PLUS)                ? '+'
                    : (f & FMT_F_SPACE)               ? ' '
                                                      : 0;
  const std::int64_t signLen = sign ? 1 : 0;

  if (value == 0) {
    const char *expText = isE ? (upper ? "E+00" : "e+00") : "";
    const std::int64_t expLen = static_cast<std::int64_t>(std::strlen(expText));
    std::int64_t zeros = 0;
    bool point = false;
    // %g without # prints a bare "0"; otherwise p zeros follow the point, and precision 0 shows
    // the point only with #: "%e" of 0 gives "0.000000e+00".
    if (!(isG && !alt)) {
      if (p >= 1) {
        point = true;
        zeros = p;
      } else if (alt) {
        point = true;
      }
    }
    const std::int64_t room = static_cast<std::int64_t>(FMT_TEXT_MAX) - signLen - 2 - expLen;
    if (zeros > room) zeros = room;
    const std::int64_t length = signLen + 1 + (point ? 1 : 0) + zeros + expLen;
    const std::int64_t pad = widthLimit - length;
    // Zeros go between sign and digits: "%+08.2f" of 0 gives "+0000.00".
    const bool zeroPad = (f & FMT_F_ZERO) && !left;
    if (!left && !zeroPad) w.fill(' ', pad);
    if (sign) w.put(sign);
    if (zeroPad) w.fill('0', pad);
    w.put('0');
    if (point) w.put('.');
    w.fill('0', zeros);
    w.put(expText);
    if (left) w.fill(' ', pad);
    *count += static_cast<std::int64_t>(w.finish());
    return 0;
  }

  const bool zeroPad = (f & FMT_F_ZERO) && !left;
  // Trimming shows only the digits dtoaDigits returns, which never end in a zero, so trailing
  // fraction zeros vanish.
  const bool trimming = !alt && (isG || (f & FMT_F_NR3));
  const char letter = upper ? 'E' : 'e';
  if (isG && p == 0) p = 1;
  const double a = std::fabs(value);

  // Decimal exponent estimate, in floating-point arithmetic as the layout expects.
  int x10 = 0;
  // E.g. 123 divides to 12.3 and 1.23, so x10 is 2; 0.05 multiplies to 0.5 and 5, so x10 is -2.
  if (a >= 1) {
    for (double q = a; q >= 10; q /= 10) ++x10;
  } else {
    for (double q = a; q < 1; q *= 10) --x10;
  }

  bool exponential = isE;
  std::int64_t n = p;
  if (isG) {
    // With p 6, 1234567 takes the e form with 5 places after the point.
    if (a < 0.0001 || a >= std::pow(10.0, static_cast<double>(p))) {
      exponential = true;
      n = p - 1;
    } else {
      exponential = false;
      // In fixed form n counts places after the point: 123.456 with p 6 (x10 2) gets 3; a value
      // below 1 gets p, so 0.05 is "0.050000", or "0.05" when trimmed.
      n = x10 >= 0 ? p - (x10 + 1) : p;
      if (n < 0) n = 0;
    }
  }

  char digs[kScratch];
  int decpt = 0, dsign = 0;
  auto padBefore = [&](std::int64_t length) {
    const std::int64_t pad = (widthGiven && !left && length < widthLimit) ? widthLimit - length : 0;
    if (!zeroPad) w.fill(' ', pad);
    if (sign) w.put(sign);
    if (zeroPad) w.fill('0', pad);
  };

  if (exponential) {
    // E.g. 1234.5 with "%.2e": digits "123" at decpt 4, so E is 3 and the text "1.23e+03".
    const std::size_t len = dtoaDigits(a, 2, static_cast<int>(n + 1), digs, sizeof digs, &decpt, &dsign);
    const int E = decpt - 1;
    // %G of 1e10 gives digits "1" and n 0, so "1E+10".
    if (trimming) n = static_cast<std::int64_t>(len) - 1;
    char expText[16];
    const bool nr3 = f & FMT_F_NR3;
    const int absE = E < 0 ? -E : E;
    // NR3 writes "E+3"; the other forms use at least two exponent digits, "e+03".
    std::snprintf(expText, sizeof expText, nr3 ? "%c%c%d" : "%c%c%02d", letter, E < 0 ? '-' : '+', absE);
    const std::int64_t expLen = static_cast<std::int64_t>(std::strlen(expText));
    const std::int64_t room = static_cast<std::int64_t>(FMT_TEXT_MAX) - signLen - 2 - expLen;
    if (n > room) n = room;
    const std::int64_t length = signLen + 1 + (n > 0 ? 1 + n : (alt ? 1 : 0)) + expLen;
    padBefore(length);
    w.put(digs[0]);
    if (n > 0 || alt) w.put('.');
    for (std::int64_t i = 1; i <= n; ++i) w.put(static_cast<std::size_t>(i) < len ? digs[i] : '0');
    w.put(expText);
    if (left && widthGiven) w.fill(' ', widthLimit - static_cast<std::int64_t>(w.n));
  } else {
    std::size_t len = dtoaDigits(a, 3, static_cast<int>(n), digs, sizeof digs, &decpt, &dsign);
    // Digits of 0.000ddd: lead with zeros so that the position is 0.
    std::int64_t leadZeros = 0;
    // Example: 0.012 with n 3 gives "12" at decpt -1, so one lead zero and pos 0 print "0.012"; a
    // value rounding to nothing gives no digits at decpt -n and prints n zeros.
    if (decpt < 0) {
      leadZeros = -static_cast<std::int64_t>(decpt);
      decpt = 0;
    }
    const std::int64_t total = leadZeros + static_cast<std::int64_t>(len);
    auto digitAt = [&](std::int64_t i) -> char {
      if (i < leadZeros) return '0';
      i -= leadZeros;
      return i < static_cast<std::int64_t>(len) ? digs[i] : '0';
    };
    const std::int64_t pos = decpt;
    if (trimming) n = total > pos ? total - pos : 0;
    const std::int64_t length = signLen + (pos > 1 ? pos : 1) + (n > 0 ? 1 + n : (alt ? 1 : 0));
    padBefore(length);
    if (pos == 0) w.put('0');
    for (std::int64_t i = 0; i < pos; ++i) w.put(digitAt(i));
    if (n > 0 || alt) w.put('.');
    for (std::int64_t i = 0; i < n; ++i) w.put(digitAt(pos + i));
    if (left && widthGiven) w.fill(' ', widthLimit - static_cast<std::int64_t>(w.n));
  }
  *count += static_cast<std::int64_t>(w.finish());
  return 0;
}
