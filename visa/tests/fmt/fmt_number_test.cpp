/*
 * Tests the number helpers behind the formatter against the C library and fixed tables. dtoaDigits
 * and qvvisa_dtoa give digits and a point position, checked against printf's exact expansion by
 * way of referenceDigits. Other tests cover qvvisa_round and qvvisa_strtod (also under a
 * comma-decimal locale), and compare decimalToDouble with qvvisa_strtod bit for bit and errno for
 * errno. They also cover strtoull_visa and the longest text qvvisaFmtFloat may write. Random
 * inputs come from fixed seeds so failures repeat.
 */
#include "fmt_number.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "comma_locale.h"

namespace qvfmt {
namespace {

// The exact decimal expansion as glibc's printf produces it (exact, ties to
// even), reduced to dtoa's form: digits without leading/trailing zeros and the
// decimal-point position.
void referenceDigits(double v, int mode, int nd, std::string *digits, int *decpt) {
  char buf[2000];
  if (mode == 2) {
    // Mode 2 asks for nd significant digits. For 1234.5 with nd 3, "%.2e" gives "1.23e+03": digits
    // "123" and decpt 3+1 = 4.
    std::snprintf(buf, sizeof buf, "%.*e", nd - 1, v);
    const char *e = std::strchr(buf, 'e');
    std::string d;
    for (const char *p = buf; p < e; ++p)
      if (*p != '.') d += *p;
    *decpt = std::atoi(e + 1) + 1;
    while (d.size() > 1 && d.back() == '0') d.pop_back();
    *digits = d;
    return;
  }
  // Mode 3 asks for nd digits after the point. For 0.0006 with nd 3, "0.001" gives "0001" with
  // intLen 1, so lead 3 leaves "1" and decpt 1-3 = -2.
  std::snprintf(buf, sizeof buf, "%.*f", nd, v);
  std::string d;
  int intLen = -1;
  for (const char *p = buf; *p; ++p) {
    if (*p == '.') intLen = static_cast<int>(d.size());
    else d += *p;
  }
  if (intLen < 0) intLen = static_cast<int>(d.size());
  std::size_t lead = 0;
  while (lead < d.size() && d[lead] == '0') ++lead;
  // All digits zero: the value rounds to nothing. 0.0004 with nd 3 gives digits "" and decpt -3.
  if (lead == d.size()) {
    *digits = "";
    *decpt = -nd;
    return;
  }
  *decpt = intLen - static_cast<int>(lead);
  d.erase(0, lead);
  while (!d.empty() && d.back() == '0') d.pop_back();
  *digits = d;
}

TEST(FmtNumber, DigitsAreTheCorrectlyRoundedExpansion) {
  std::mt19937_64 rng(20261213);
  std::uniform_int_distribution<std::uint64_t> bits;
  std::uniform_int_distribution<int> nd2(1, 40), nd3(0, 30);
  for (int i = 0; i < 4000; ++i) {
    double v;
    // The sign bit is cleared, so only positive values are tried.
    const std::uint64_t b = bits(rng) & 0x7FFFFFFFFFFFFFFFull;
    std::memcpy(&v, &b, sizeof v);
    if (!std::isfinite(v) || v == 0) continue;
    const int n2 = nd2(rng), n3 = nd3(rng);
    char out[1600];
    int decpt, sign;
    std::string want;
    int wantPos;
    dtoaDigits(v, 2, n2, out, sizeof out, &decpt, &sign);
    referenceDigits(v, 2, n2, &want, &wantPos);
    ASSERT_EQ(want, out) << v << " mode 2 ndigits " << n2;
    ASSERT_EQ(wantPos, decpt) << v;
    // Mode 3 on values near the scale where the fixed form is meaningful.
    const double scaled = std::ldexp(std::frexp(v, &decpt), (int)(b % 80) - 40);
    dtoaDigits(scaled, 3, n3, out, sizeof out, &decpt, &sign);
    referenceDigits(scaled, 3, n3, &want, &wantPos);
    ASSERT_EQ(want, out) << scaled << " mode 3 ndigits " << n3;
    ASSERT_EQ(wantPos, decpt) << scaled;
  }
}

// Inf and NaN report decpt 9999 with their names as digits, -0.0 keeps sign 1, and end must point
// at the terminating NUL.
TEST(FmtNumber, DtoaSpecialValuesAndTies) {
  struct Case {
    double v;
    int mode, nd;
    const char *digits;
    int decpt, sign;
  } cases[] = {
      {0.1, 2, 25, "1000000000000000055511151", 0, 0},  // the exact binary value shows
      {2.5, 3, 0, "2", 1, 0},                            // tie to even
      {3.5, 3, 0, "4", 1, 0},
      {0.125, 3, 2, "12", 0, 0},
      {-0.375, 3, 2, "38", 0, 1},
      {0.0004, 3, 3, "", -3, 0},  // rounds to nothing
      {0.0006, 3, 3, "1", -2, 0},
      {1234.5, 2, 0, "1", 4, 0},  // ndigits below 1 is 1
      {0.0, 2, 5, "0", 1, 0},
      {-0.0, 3, 5, "0", 1, 1},
      {INFINITY, 2, 5, "Infinity", 9999, 0},
      {-INFINITY, 3, 5, "Infinity", 9999, 1},
      {NAN, 2, 5, "NaN", 9999, 0},
      {DBL_TRUE_MIN, 2, 3, "494", -323, 0},
      {DBL_MAX, 2, 17, "17976931348623157", 309, 0},
  };
  for (const Case &c : cases) {
    int decpt = 0, sign = 0;
    char *end = nullptr;
    const char *d = qvvisa_dtoa(c.v, c.mode, c.nd, &decpt, &sign, &end);
    EXPECT_STREQ(c.digits, d) << c.v;
    EXPECT_EQ(c.decpt, decpt) << c.v;
    EXPECT_EQ(c.sign, sign) << c.v;
    EXPECT_EQ(end, d + std::strlen(d));
  }
}

// Halves go away from zero. 0.49999999999999994, the largest double below 0.5, must give 0. 2^52+1
// is already an integer and must come back unchanged.
TEST(FmtNumber, RoundIsHalfAwayFromZero) {
  const struct {
    double in, out;
  } cases[] = {{2.5, 3}, {-2.5, -3}, {-2.7, -3}, {2.4999, 2}, {-2.4999, -2}, {2.7, 3},
               {0.49999999999999994, 0}, {-0.5, -1}, {4503599627370497.0, 4503599627370497.0}};
  for (const auto &c : cases) EXPECT_EQ(c.out, qvvisa_round(c.in)) << c.in;
}

// "1,5" stops at the comma with 1 character used, "0x1p4" is a hex float worth 16, "abc" consumes
// nothing, and "1e400" overflows to HUGE_VAL.
void strtodTable() {
  const struct {
    const char *text;
    double value;
    std::size_t used;
  } cases[] = {
      {"1.5", 1.5, 3},       {"  -2.25e2x", -225, 9}, {"1,5", 1, 1},     {"0x1p4", 16, 5},
      {"inf", INFINITY, 3},  {".5", 0.5, 2},          {"abc", 0, 0},     {"1e400", HUGE_VAL, 5},
  };
  for (const auto &c : cases) {
    char *end = nullptr;
    EXPECT_EQ(c.value, qvvisa_strtod(c.text, &end)) << c.text;
    EXPECT_EQ(c.used, static_cast<std::size_t>(end - c.text)) << c.text;
  }
}

TEST(FmtNumber, StrtodReadsThePointInTheCLocale) { strtodTable(); }

TEST(FmtNumber, StrtodIgnoresACommaDecimalProcessLocale) {
  test::CommaLocale locale;
  if (!locale.ok()) GTEST_SKIP() << locale.why();
  strtodTable();
}

// The fast decimal conversion gives strtod's bits and errno, also where it
// hands over to strtod: overflow, underflow, subnormals, zeros, a '+' sign,
// text that is not cut at its end, and random values of every magnitude.
TEST(FmtNumber, DecimalToDoubleMatchesStrtod) {
  std::vector<std::string> texts = {"1.5", "+2.5e-3", "-0", "0.000", "+0", "5.", "-.5", "5.e3", "1e400", "-1e400",
                                    "1e-400", "1e-310", "2.2250738585072011e-308", "4.9406564584124654e-324",
                                    "1.7976931348623157e308", "1.7976931348623159e308", "00012.5e-0003",
                                    "123456789012345678901234567890", "0.1000000000000000055511151231257827",
                                    std::string(600, '9') + ".5"};
  std::mt19937_64 rng(4116);
  char buf[40];
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, 8);
    if (!std::isfinite(v)) continue;
    // Random finite doubles are printed alternately with 17 significant digits and in short
    // exponent form.
    std::snprintf(buf, sizeof buf, i % 2 ? "%.17g" : "%.6e", v);
    texts.emplace_back(buf);
  }
  for (const std::string &t : texts) {
    // errno is cleared before each call, so only what that call sets is compared.
    errno = 0;
    const double want = qvvisa_strtod(t.c_str(), nullptr);
    const int wantErrno = errno;
    errno = 0;
    // decimalToDouble takes a begin and end pointer rather than a NUL-terminated string.
    const double got = decimalToDouble(t.data(), t.data() + t.size());
    EXPECT_EQ(0, std::memcmp(&want, &got, sizeof got)) << t;
    EXPECT_EQ(wantErrno, errno) << t;
  }
}

TEST(FmtNumber, StrtoullVisa) {
  const struct {
    const char *text;
    int base;
    std::uint64_t value;
    std::size_t used;
  } cases[] = {
      {"  +42", 10, 42, 5},
      {"-5", 10, 5, 2},  // the sign is skipped, never applied
      {"0x1F", 16, 31, 4},
      {"0x12", 10, 12, 4},  // "0x" is skipped whatever the base
      {"777", 8, 511, 3},
      {"1012", 2, 5, 3},
      {"zz", 36, 1295, 2},
      {"99999999999999999999999", 10, UINT64_MAX, 23},
      {"ffffffffffffffff", 16, UINT64_MAX, 16},
  };
  for (const auto &c : cases) {
    const char *end = nullptr;
    EXPECT_EQ(c.value, strtoull_visa(c.text, &end, c.base)) << c.text;
    EXPECT_EQ(c.used, static_cast<std::size_t>(end - c.text)) << c.text;
  }
}

// Precision and width are pushed to 509 for each conversion and flag set. The output is pre-filled
// with 0x5A so a write past the terminator at FMT_TEXT_MAX shows at FMT_TEXT_MAX+1. The returned
// count must equal the string length.
TEST(FmtNumber, RenderingNeverPassesTheTextLimit) {
  // Widest precision the engines let through, on the widest values.
  for (double v : {DBL_MAX, -DBL_MAX, DBL_TRUE_MIN, 1.0, 0.0, -0.0}) {
    for (int conv : {FMT_CONV_e, FMT_CONV_E, FMT_CONV_f, FMT_CONV_g, FMT_CONV_G}) {
      for (std::uint32_t flags : {0u, std::uint32_t{FMT_F_ALT | FMT_F_PLUS}, std::uint32_t{FMT_F_NR3}, std::uint32_t{FMT_F_LEFT}}) {
        visaFmtDirective d;
        clearDirective(d);
        d.conversion = conv;
        d.flags = flags;
        d.precision = 509;
        d.width = 509;
        char out[FMT_STAGE_SIZE + 64];
        std::memset(out, 0x5A, sizeof out);
        std::int64_t count = 0;
        EXPECT_EQ(0, qvvisaFmtFloat(v, out, &d, &count));
        const std::size_t len = std::strlen(out);
        EXPECT_LE(len, FMT_TEXT_MAX) << v << " conv " << conv;
        EXPECT_EQ(static_cast<std::int64_t>(len), count);
        EXPECT_EQ(0x5A, static_cast<unsigned char>(out[FMT_TEXT_MAX + 1]));
      }
    }
  }
}

}  // namespace
}  // namespace qvfmt
