/*
 * Tests the formatted-output engine against a table of directives, each with the exact bytes and
 * status it should produce. Every case is rendered twice: once through a session's write buffer to
 * a scripted device, and once into a plain string destination. The two results must match each
 * other and the table. The whole table is then run again under a locale that uses a comma as its
 * decimal point. The remaining tests cover buffering: a new-line in the format sends with END and
 * restores the device's setting, overflow splits output at 4096 bytes, flush-on-access mode sends
 * on every call, `%n` counts bytes, and a failed write empties the buffer.
 */
#include "qv/visa/fmt/fmt_engine.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "comma_locale.h"
#include "engine_call.h"
#include "scripted_device.h"

namespace qvfmt {
namespace {

using test::B;
using test::Sent;
using test::Session;
using Printer = test::EngineCall;

// One table row: a label used in failure messages, a call that renders the directive, the expected
// bytes (which may hold NULs), and the expected status.
struct OutCase {
  const char *what;
  // The call receives the printer and returns the engine's status. The directive's arguments are
  // fixed inside each lambda, so a row is self-contained.
  std::function<ViStatus(const Printer &)> call;
  std::string bytes;
  ViStatus status = VI_SUCCESS;
};

// Element data for the array, block and raw directives, passed by pointer. Each array's length
// matches the count written in its directive. Because kShorts has two distinct bytes per element,
// byte order is visible in the output: `%,2hd` prints 258,772, and `%2hb` sends the bytes in
// big-endian order.
const short kShorts[] = {0x0102, 0x0304};
const int kInts[] = {1, -2, 3};
const float kFloats[] = {1.5f, 2.25f};
const float kBlockFloats[] = {1.0f, -2.0f};
const double kDoubles[] = {1.0};
const long long kLongs[] = {1};
const short kSmall[] = {1, 2};

// The expected outputs pin down details that differ from C printf. NR1 (`%@1f`) rounds 2.5 up to
// "3", while `%.0f` rounds ties to even, giving "2". NR1 saturates at the 32-bit limits.
// Infinities print as INF/NINF. Width 509 is accepted but 510 gives VI_ERROR_NSUP_FMT. A format
// cut short still keeps the "ab" rendered before the error.
const OutCase kOutCases[] = {
    // Integers.
    {"widths", [](auto &p) { return p("%5d|%-5d|%05d", 42, 42, -42); }, "   42|42   |-0042"},
    {"plus zero", [](auto &p) { return p("%+d", 0); }, "+0"},
    {"no digits", [](auto &p) { return p("[%.0d]", 0); }, "[]"},
    {"precision", [](auto &p) { return p("%.3d", 7); }, "007"},
    {"precision over zero pad", [](auto &p) { return p("%08.3d", 7); }, "     007"},
    {"space and left", [](auto &p) { return p("% d|%-+5d|", 5, 3); }, " 5|+3   |"},
    {"int min", [](auto &p) { return p("%d", INT_MIN); }, "-2147483648"},
    {"64-bit min", [](auto &p) { return p("%lld", LLONG_MIN); }, "-9223372036854775808"},
    {"short", [](auto &p) { return p("%hd %hu", 70000, 70000); }, "4464 4464"},
    {"unsigned", [](auto &p) { return p("%u %05u", -1, 42); }, "4294967295 00042"},
    {"hex alternate", [](auto &p) { return p("%#x %#X %#06x", 255, 0, 255); }, "0xff 0X0 0x00ff"},
    {"octal alternate", [](auto &p) { return p("%#o %o", 8, 8); }, "010 10"},
    {"hex of -1", [](auto &p) { return p("%x", -1); }, "ffffffff"},
    {"64-bit hex of -1", [](auto &p) { return p("%lx", -1L); }, "ffffffffffffffff"},
    {"pointer", [](auto &p) { return p("%p", reinterpret_cast<void *>(0x123456789abcdef0ull)); }, "123456789abcdef0"},
    {"char", [](auto &p) { return p("%c%3c%-2c|", 'A', 'B', 'C'); }, "A  BC |"},
    // IEEE 488.2 forms.
    {"#H", [](auto &p) { return p("%@Hd", 255); }, "#HFF"},
    {"#Q", [](auto &p) { return p("%@Qd", 8); }, "#Q10"},
    {"#B", [](auto &p) { return p("%@Bd", 5); }, "#B101"},
    {"#H of i, #B of u", [](auto &p) { return p("%@Hi %@Bu", 255, 5u); }, "#HFF #B101"},
    {"NR1 of a double", [](auto &p) { return p("%@1f", 2.5); }, "3"},
    {"NR1 rounds negatives away from zero", [](auto &p) { return p("%@1f %@1f %@1f", -2.7, -2.5, 2.4999); },
     "-3 -3 2"},
    {"NR1 out of range saturates", [](auto &p) { return p("%@1f %@1f", 1e12, -1e12); }, "2147483647 -2147483648"},
    {"#H of a double", [](auto &p) { return p("%@Hf", 254.6); }, "#HFF"},
    {"NR2 of int", [](auto &p) { return p("%@2d", 3); }, "3.000000"},
    {"NR3 of int", [](auto &p) { return p("%@3d", 1234); }, "1.234E+3"},
    {"NR3 of zero", [](auto &p) { return p("%@3d", 0); }, "0.000000E+00"},
    {"NR2 of int through single precision", [](auto &p) { return p("%@2d", 16777217); }, "16777216.000000"},
    {"NR3 of double", [](auto &p) { return p("%@3f", 0.00125); }, "1.25E-3"},
    // Arrays.
    {"int array", [](auto &p) { return p("%,3d", kInts); }, "1,-2,3"},
    {"float array", [](auto &p) { return p("%.2,2f", kFloats); }, "1.50,2.25"},
    {"short array", [](auto &p) { return p("%,2hd", kShorts); }, "258,772"},
    {"array count 0 is a single value", [](auto &p) { return p("%,*d", 0, 7); }, "7"},
    {"array count from args", [](auto &p) { return p("%,*d", 2, kInts); }, "1,-2"},
    // Floating point.
    {"f", [](auto &p) { return p("%f", 1.5); }, "1.500000"},
    {"e", [](auto &p) { return p("%e", 1234.5); }, "1.234500e+03"},
    {"E three-digit exponent", [](auto &p) { return p("%E", 1e-100); }, "1.000000E-100"},
    {"g forms", [](auto &p) { return p("%g %g %g %g", 100000.0, 1000000.0, 0.0001, 0.00001); },
     "100000 1e+06 0.0001 1e-05"},
    {"g alternate", [](auto &p) { return p("%#g", 1.5); }, "1.50000"},
    {"g places after the point", [](auto &p) { return p("%g %g", 0.0012345678, 999999.5); }, "0.001235 1000000"},
    {"ties to even", [](auto &p) { return p("%.0f %.0f %.2f %.2f", 2.5, 3.5, 0.125, 0.375); }, "2 4 0.12 0.38"},
    {"e rounding", [](auto &p) { return p("%.0e", 15.0); }, "2e+01"},
    {"alternate point", [](auto &p) { return p("%#.0f", 3.0); }, "3."},
    {"signs", [](auto &p) { return p("%+f|% f|%+ f", 1.0, 1.0, 1.0); }, "+1.000000| 1.000000|+1.000000"},
    {"zero pad after sign", [](auto &p) { return p("%010.2f", -3.14159); }, "-000003.14"},
    {"left", [](auto &p) { return p("%-10.2f|", 3.14159); }, "3.14      |"},
    {"zero value", [](auto &p) { return p("%10f|%10.1f|%e|%g", 0.0, 0.0, 0.0, -0.0); },
     "  0.000000|       0.0|0.000000e+00|0"},
    {"special values", [](auto &p) { return p("%-6f|%6f|%6f|%+f", INFINITY, NAN, -INFINITY, INFINITY); },
     "INF   |   NAN|  NINF|INF"},
    {"exact expansion", [](auto &p) { return p("%.20f %.30e", 0.1, 5e-324); },
     "0.10000000000000000555 4.940656458412465441765687928682e-324"},
    {"long double modifier reads a double", [](auto &p) { return p("%Lf", 2.0); }, "2.000000"},
    // Text.
    {"string precision", [](auto &p) { return p("%.3s|%5s|%-5s|", "abcdef", "ab", "ab"); }, "abc|   ab|ab   |"},
    {"NUL padding", [](auto &p) { return p("%-5qs|", "ab"); }, B("ab\0\0\0|", 6)},
    {"wide string padding", [](auto &p) { return p("%510s", "a"); }, std::string(509, ' ') + "a"},
    {"percent and count", [](auto &p) { return p("100%%"); }, "100%"},
    // Binary.
    {"definite block", [](auto &p) { return p("%5b", "ABCDE"); }, "#15ABCDE"},
    {"definite block of shorts", [](auto &p) { return p("%2hb", kShorts); }, B("#14\x01\x02\x03\x04", 7)},
    {"empty block", [](auto &p) { return p("%0b", "x"); }, "#0"},
    {"block of singles", [](auto &p) { return p("%2zb", kBlockFloats); }, B("#18\x3F\x80\0\0\xC0\0\0\0", 11)},
    {"indefinite block", [](auto &p) { return p("%3B", "xyz"); }, "#0xyz\n"},
    {"raw big-endian", [](auto &p) { return p("%2hy", kSmall); }, B("\0\x01\0\x02", 4)},
    {"raw little-endian", [](auto &p) { return p("%2!olhy", kSmall); }, B("\x01\0\x02\0", 4)},
    {"raw 64-bit", [](auto &p) { return p("%1ly", kLongs); }, B("\0\0\0\0\0\0\0\x01", 8)},
    {"raw double", [](auto &p) { return p("%1Zy", kDoubles); }, B("\x3F\xF0\0\0\0\0\0\0", 8)},
    {"raw bytes default count", [](auto &p) { return p("%y", "Q"); }, "Q"},
    {"count from args", [](auto &p) { return p("%*b", 3, "abc"); }, "#13abc"},
    // Malformed or unsupported.
    {"width 510", [](auto &p) { return p("%510d", 1); }, "", VI_ERROR_NSUP_FMT},
    {"precision 510", [](auto &p) { return p("%.510f", 1.0); }, "", VI_ERROR_NSUP_FMT},
    {"width 509", [](auto &p) { return p("%509d", 1); }, std::string(508, ' ') + "1"},
    {"huge width digits", [](auto &p) { return p("%99999999999999999999d", 1); }, "", VI_ERROR_NSUP_FMT},
    {"modifier without conversion", [](auto &p) { return p("%q"); }, "", VI_ERROR_INV_FMT},
    {"unknown conversion", [](auto &p) { return p("%k"); }, "", VI_ERROR_INV_FMT},
    {"array of strings", [](auto &p) { return p("%,3s", "a"); }, "", VI_ERROR_INV_FMT},
    {"L with y", [](auto &p) { return p("%Ly", "a"); }, "", VI_ERROR_INV_FMT},
    {"bad @ letter", [](auto &p) { return p("%@Xd", 1); }, "", VI_ERROR_INV_FMT},
    {"cut short", [](auto &p) { return p("ab%5"); }, "ab", VI_ERROR_INV_FMT},
    {"bad byte order", [](auto &p) { return p("%!ox", 1); }, "", VI_ERROR_INV_FMT},
    {"bang without o", [](auto &p) { return p("%!d", 1); }, "", VI_ERROR_INV_FMT},
    {"block without count", [](auto &p) { return p("%b", "a"); }, "", VI_ERROR_INV_FMT},
    {"block length needs two digits", [](auto &p) { return p("%1000000000b", "a"); }, "", VI_ERROR_NSUP_FMT},
    {"null string", [](auto &p) { return p("%s", static_cast<char *>(nullptr)); }, "", VI_ERROR_USER_BUF},
    {"null array", [](auto &p) { return p("%,2d", static_cast<int *>(nullptr)); }, "", VI_ERROR_USER_BUF},
    {"null block", [](auto &p) { return p("%2b", static_cast<char *>(nullptr)); }, "", VI_ERROR_USER_BUF},
};

// Output of one case through a session's write buffer, flushed at the end.
std::string throughDevice(const OutCase &c, ViStatus *status) {
  // A fresh session for each case, so no buffered bytes or END setting carry over from an earlier
  // row.
  Session s;
  const Printer p{[&](const char *f, va_list *ap) { return formattedOutput(s.io, f, ap); }};
  *status = c.call(p);
  // Pushes out whatever is still buffered after a call that did not flush by itself, so short
  // outputs such as "+0" reach the device too.
  s.io.flush(VI_WRITE_BUF, FMT_SEND_END_KEEP);
  std::string all;
  // Writes are joined without regard to their END flags; only the byte stream is compared here.
  for (const Sent &w : s.dev.sent) all += w.bytes;
  return all;
}

// The same through a string destination (what viSPrintf does).
std::string throughString(const OutCase &c, ViStatus *status) {
  // A zeroed buffer set with no device, set up the way the string path expects before sprintBody
  // runs.
  visaFmtBuffers session{};
  FmtIo(session, nullptr).init();
  // The fill byte is what lets the NUL padding case pass, where strlen would not. "ab\0\0\0|" plus
  // its terminator ends at index 7, where the first 0xA5 is found, so substr keeps the 6 rendered
  // bytes.
  std::string buf(4096, '\xA5');  // the rendering ends at the NUL before the first untouched byte
  const Printer p{[&](const char *f, va_list *ap) { return sprintBody(session, nullptr, buf.data(), f, ap); }};
  *status = c.call(p);
  const std::size_t end = buf.find('\xA5');
  // If the fill byte is at index 0, or is never found, the result is empty. If the engine wrote
  // only a terminator (index 1), end - 1 also gives an empty string.
  return buf.substr(0, end == std::string::npos || end == 0 ? 0 : end - 1);
}

// Each row must give the same bytes and status on both paths. The label plus " (string)" tells
// which path failed.
void runOutputTable() {
  for (const OutCase &c : kOutCases) {
    ViStatus st = 0;
    EXPECT_EQ(c.bytes, throughDevice(c, &st)) << c.what;
    EXPECT_EQ(c.status, st) << c.what;
    EXPECT_EQ(c.bytes, throughString(c, &st)) << c.what << " (string)";
    EXPECT_EQ(c.status, st) << c.what << " (string)";
  }
}

TEST(FmtOutput, DirectiveTable) { runOutputTable(); }

// The expected bytes are not changed for this run, so every decimal point must stay '.' even when
// the C locale uses ','. The test is skipped when that locale cannot be installed.
TEST(FmtOutput, DirectiveTableUnderCommaDecimalLocale) {
  test::CommaLocale locale;
  if (!locale.ok()) GTEST_SKIP() << locale.why();
  runOutputTable();
}

TEST(FmtOutput, NewLineInFormatSendsWithEndAndRestoresTheSetting) {
  Session s;
  // The device starts with END off, so a send carrying END shows that the engine switched it on
  // for the new-line flush.
  s.dev.sendEnd = VI_FALSE;
  const Printer p{[&](const char *f, va_list *ap) { return printBody(s.io, f, ap); }};
  ASSERT_EQ(VI_SUCCESS, p("VOLT %d", 5));
  EXPECT_TRUE(s.dev.sent.empty());  // stays buffered until a flush
  // The '\n' in the format flushes "VOLT 5;*IDN?\n" with END on. The text after it ("RST") stays
  // buffered, and afterwards the device's END setting is back to false.
  ASSERT_EQ(VI_SUCCESS, p(";*IDN?\nRST"));
  EXPECT_EQ((std::vector<Sent>{{"VOLT 5;*IDN?\n", true}}), s.dev.sent);
  EXPECT_EQ(VI_FALSE, s.dev.sendEnd);
  // A new-line made by a directive does not flush.
  ASSERT_EQ(VI_SUCCESS, p("%s%3B", "\n", "xyz"));
  EXPECT_EQ(1u, s.dev.sent.size());
  ASSERT_EQ(VI_SUCCESS, s.io.flush(VI_WRITE_BUF, FMT_SEND_END_KEEP));
  // FMT_SEND_END_KEEP sends with the device's own setting, here false.
  EXPECT_EQ((Sent{"RST\n#0xyz\n", false}), s.dev.sent.back());
}

TEST(FmtOutput, LongOutputGoesOutInFullBuffersWithoutEnd) {
  Session s;
  const std::string text(5000, 'A');
  const Printer p{[&](const char *f, va_list *ap) { return printBody(s.io, f, ap); }};
  // 5000 bytes plus '\n' do not fit one buffer. The first 4096 bytes go out without END, and the
  // remaining 5000 - 4096 = 904 bytes plus the new-line go out with END.
  ASSERT_EQ(VI_SUCCESS, p("%s\n", text.c_str()));
  ASSERT_EQ(2u, s.dev.sent.size());
  EXPECT_EQ((Sent{std::string(4096, 'A'), false}), s.dev.sent[0]);
  EXPECT_EQ((Sent{std::string(904, 'A') + "\n", true}), s.dev.sent[1]);
}

TEST(FmtOutput, FlushOnAccessSendsEveryCall) {
  Session s;
  // In this mode each call sends its bytes at the end, with END, even though neither "A" nor "B"
  // contains a new-line.
  s.bufs.wrBufOperMode = VI_FLUSH_ON_ACCESS;
  const Printer p{[&](const char *f, va_list *ap) { return printBody(s.io, f, ap); }};
  ASSERT_EQ(VI_SUCCESS, p("A"));
  ASSERT_EQ(VI_SUCCESS, p("B"));
  EXPECT_EQ((std::vector<Sent>{{"A", true}, {"B", true}}), s.dev.sent);
}

TEST(FmtOutput, CountReportsBytesAcceptedSoFar) {
  Session s;
  const Printer p{[&](const char *f, va_list *ap) { return formattedOutput(s.io, f, ap); }};
  int n = -1;
  short h = -1;
  long long l = -1;
  // `%n` stores the count so far in the type its modifier names. "abc" gives 3; then '\n' (1) and
  // "12345" (5) give 3 + 1 + 5 = 9 for both `%hn` and `%lln`. The count goes on across the
  // new-line that sends the first part.
  ASSERT_EQ(VI_SUCCESS, p("abc%n\n%d%hn%lln", &n, 12345, &h, &l));
  EXPECT_EQ(3, n);
  EXPECT_EQ(9, h);
  EXPECT_EQ(9, l);
  // A null `%n` target is refused with VI_ERROR_USER_BUF instead of being written through.
  EXPECT_EQ(VI_ERROR_USER_BUF, p("%n", static_cast<int *>(nullptr)));
}

TEST(FmtOutput, LongArraysAreWrittenInPieces) {
  // 300 seven-digit values with 299 commas, 2399 bytes in all. The reference is built with
  // std::to_string and compared after joining all writes, so the check does not depend on where
  // the engine splits the output.
  std::vector<int> values(300);
  std::string want;
  for (int i = 0; i < 300; ++i) {
    values[i] = 1000000 + i;
    if (i) want += ',';
    want += std::to_string(values[i]);
  }
  Session s;
  const Printer p{[&](const char *f, va_list *ap) { return formattedOutput(s.io, f, ap); }};
  ASSERT_EQ(VI_SUCCESS, p("%,300d", values.data()));
  s.io.flush(VI_WRITE_BUF, FMT_SEND_END_KEEP);
  std::string all;
  for (const Sent &w : s.dev.sent) all += w.bytes;
  EXPECT_EQ(want, all);
}

TEST(FmtOutput, WriteFailureEndsTheCallAndEmptiesTheBuffer) {
  Session s;
  s.dev.writeStatus = VI_ERROR_CONN_LOST;
  const Printer p{[&](const char *f, va_list *ap) { return formattedOutput(s.io, f, ap); }};
  // The '\n' triggers a write, which fails. The call returns the device's status, and wrCur is
  // reset to wrBuf, so the unsent "A" and the following "B" are dropped instead of being kept for
  // the next call.
  EXPECT_EQ(VI_ERROR_CONN_LOST, p("A\nB"));
  EXPECT_EQ(s.bufs.wrBuf, s.bufs.wrCur);
  s.dev.writeStatus = VI_ERROR_INV_SETUP;  // not a kept status
  // This device status is not passed through as it is; the caller gets VI_ERROR_IO instead.
  EXPECT_EQ(VI_ERROR_IO, p("C\n"));
}

}  // namespace
}  // namespace qvfmt
