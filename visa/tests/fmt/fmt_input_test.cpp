/*
 * Tests the formatted-input engine by running scans against a scripted device and against plain
 * strings. Each InCase pairs a reply with a check lambda that scans through a Scanner and asserts
 * the values. runInputTable feeds each reply to a fresh Session and calls scanBody. When
 * alsoString is set, it joins the chunks and runs the same check through sscanBody on a fresh
 * visaFmtBuffers. The table also runs under a comma-decimal locale with the same expectations.
 * Later tests shrink the read buffer with setBuf to move refills across numbers, white space and
 * blocks, and cover time-outs, leftovers, flush on access, queries and a random run.
 */
#include "qv/visa/fmt/fmt_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "comma_locale.h"
#include "engine_call.h"
#include "scripted_device.h"

namespace qvfmt {
namespace {

using test::B;
using test::Chunk;
using test::Session;
using Scanner = test::EngineCall;

// A reply and what a scan of it gives. The check runs the scan and tests the
// values; the status is compared by the table runner.
struct InCase {
  // Label streamed into every failure message of the case.
  const char *what;
  std::vector<Chunk> reply;  // each chunk ends with its status (END, term char, time-out)
  // Runs one or more scans on the Scanner it is given; only the status it returns is compared with
  // status.
  std::function<ViStatus(const Scanner &)> check;
  // Expected status of the scan the check returns.
  ViStatus status = VI_SUCCESS;
  bool alsoString = true;  // the same text through viSScanf gives the same result
};

// Copies the float's bytes into an integer so a NaN can be compared exactly; EXPECT_EQ on two NaN
// values always fails because NaN never equals itself.
std::uint32_t floatBits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Rows keep their default VI_SUCCESS status and string run unless they give more fields.
const InCase kInCases[] = {
    // Numbers of d, f, u.
    {"decimal", {{"42\n", VI_SUCCESS}}, [](auto &s) {
       int v = 0;
       const ViStatus st = s("%d", &v);
       EXPECT_EQ(42, v);
       return st;
     }},
    {"literal mismatch holds the character back", {{"1;2", VI_SUCCESS}}, [](auto &s) {
       int a = 0, b = -1;
       char c = 0;
       const ViStatus st = s("%d,%d", &a, &b);
       EXPECT_EQ(1, a);
       EXPECT_EQ(-1, b);
       // A second scan in the same session reads the ';' that the failed literal left unread.
       EXPECT_EQ(VI_SUCCESS, s("%c", &c));
       EXPECT_EQ(';', c);
       return st;
     }, VI_ERROR_INV_FMT, false},
    {"d of fixed and exponent text", {{"3.7 1E3 -2.9", VI_SUCCESS}}, [](auto &s) {
       int a = 0, b = 0, c = 0;
       const ViStatus st = s("%d %d %d", &a, &b, &c);
       EXPECT_EQ(3, a);
       EXPECT_EQ(1000, b);
       EXPECT_EQ(-2, c);
       return st;
     }},
    {"f with spaces around the exponent", {{"1.5 E 2", VI_SUCCESS}}, [](auto &s) {
       float f = 0;
       const ViStatus st = s("%f", &f);
       EXPECT_EQ(150.0f, f);
       return st;
     }},
    {"exponent letter without digits is given back", {{"2.5e+x", VI_SUCCESS}}, [](auto &s) {
       double f = 0;
       char rest[8] = {};
       const ViStatus st = s("%lf%3c", &f, rest);
       EXPECT_EQ(2.5, f);
       EXPECT_STREQ("e+x", rest);
       return st;
     }},
    {"INF NINF NAN", {{"inf,NINF,NaN", VI_SUCCESS}}, [](auto &s) {
       float v[3] = {};
       const ViStatus st = s("%,3f", v);
       EXPECT_EQ(INFINITY, v[0]);
       EXPECT_EQ(-INFINITY, v[1]);
       // The NaN is checked by its bits because NaN never compares equal.
       EXPECT_EQ(0x7FBFFFFFu, floatBits(v[2]));
       return st;
     }},
    {"incomplete INF", {{"INX", VI_SUCCESS}}, [](auto &s) {
       float f = 0;
       return s("%f", &f);
     }, VI_ERROR_INV_FMT},
    {"non-decimal forms", {{"#HFF #q17 #B101", VI_SUCCESS}}, [](auto &s) {
       int a = 0, b = 0;
       double c = 0;
       const ViStatus st = s("%d %u %lf", &a, &b, &c);
       EXPECT_EQ(255, a);
       EXPECT_EQ(15, b);
       EXPECT_EQ(5.0, c);
       return st;
     }},
    {"non-decimal form not allowed by the flag", {{"#HFF", VI_SUCCESS}}, [](auto &s) {
       int a = 0;
       return s("%@Bd", &a);
     }, VI_ERROR_INV_FMT},
    {"non-decimal form without digits", {{"#Hxyz", VI_SUCCESS}}, [](auto &s) {
       int a = 0;
       return s("%d", &a);
     }, VI_ERROR_INV_FMT},
    {"array", {{"1, 2, 3", VI_SUCCESS}}, [](auto &s) {
       int v[3] = {};
       const ViStatus st = s("%,3d", v);
       EXPECT_EQ(1, v[0]);
       EXPECT_EQ(2, v[1]);
       EXPECT_EQ(3, v[2]);
       return st;
     }},
    {"space before a comma ends the array", {{"1, 2 ,3", VI_SUCCESS}}, [](auto &s) {
       int v[3] = {9, 9, 9};
       const ViStatus st = s("%,3d", v);
       EXPECT_EQ(1, v[0]);
       EXPECT_EQ(2, v[1]);
       EXPECT_EQ(9, v[2]);
       return st;
     }},
    {"array size through a pointer", {{"7,8", VI_SUCCESS}}, [](auto &s) {
       int v[5] = {};
       int n = 5;
       const ViStatus st = s("%,#d", &n, v);
       EXPECT_EQ(2, n);
       EXPECT_EQ(7, v[0]);
       EXPECT_EQ(8, v[1]);
       return st;
     }},
    {"array never passes its size", {{"1,2,3,4", VI_SUCCESS}}, [](auto &s) {
       int v[3] = {0, 0, 77};
       int n = 2;
       const ViStatus st = s("%,#d", &n, v);
       EXPECT_EQ(2, n);
       EXPECT_EQ(77, v[2]);
       return st;
     }},
    {"64-bit and short arrays", {{"-5,6000000000;1,70000", VI_SUCCESS}}, [](auto &s) {
       long long l[2] = {};
       short h[2] = {};
       const ViStatus st = s("%,2ld;%,2hd", l, h);
       EXPECT_EQ(-5, l[0]);
       EXPECT_EQ(6000000000LL, l[1]);
       EXPECT_EQ(1, h[0]);
       EXPECT_EQ(static_cast<short>(70000), h[1]);
       return st;
     }},
    {"double array", {{"1.5,2.5,-3", VI_SUCCESS}}, [](auto &s) {
       double v[3] = {};
       const ViStatus st = s("%,3lf", v);
       EXPECT_EQ(1.5, v[0]);
       EXPECT_EQ(-3.0, v[2]);
       return st;
     }},
    {"saturating decimal", {{"-99999999999999999999 18446744073709551615", VI_SUCCESS}}, [](auto &s) {
       long long d = 0;
       unsigned long long u = 0;
       const ViStatus st = s("%ld %lu", &d, &u);
       EXPECT_EQ(-INT64_MAX, d);
       EXPECT_EQ(UINT64_MAX, u);
       return st;
     }},
    {"width limits numeric text", {{"12345", VI_SUCCESS}}, [](auto &s) {
       int a = 0, b = 0;
       const ViStatus st = s("%3d%d", &a, &b);
       EXPECT_EQ(123, a);
       EXPECT_EQ(45, b);
       return st;
     }},
    {"suppressed field", {{"1 2", VI_SUCCESS}}, [](auto &s) {
       int a = 0;
       const ViStatus st = s("%*d%d", &a);
       EXPECT_EQ(2, a);
       return st;
     }},
    // e, E, g, G.
    {"strict floating point", {{"-1.25e-2 3e 7", VI_SUCCESS}}, [](auto &s) {
       double a = 0;
       float b = 0;
       char e = 0;
       const ViStatus st = s("%le %g%c", &a, &b, &e);
       EXPECT_EQ(-0.0125, a);
       EXPECT_EQ(3.0f, b);
       EXPECT_EQ('e', e);
       return st;
     }},
    {"e width 0", {{"1", VI_SUCCESS}}, [](auto &s) {
       float f;
       return s("%0e", &f);
     }, VI_ERROR_INV_FMT},
    // i, o, x, X, p.
    {"bases", {{"0x1F 010 -0x10 777 ff", VI_SUCCESS}}, [](auto &s) {
       int x = 0, i8 = 0, neg = 0, o = 0, X = 0;
       const ViStatus st = s("%x %i %i %o %X", &x, &i8, &neg, &o, &X);
       EXPECT_EQ(31, x);
       EXPECT_EQ(8, i8);
       EXPECT_EQ(-16, neg);
       EXPECT_EQ(511, o);
       EXPECT_EQ(255, X);
       return st;
     }},
    {"saturation of the target", {{"12345 -40000 99999999999", VI_SUCCESS}}, [](auto &s) {
       unsigned short hx = 0;
       short hi = 0;
       int i = 0;
       const ViStatus st = s("%hx %hi %i", &hx, &hi, &i);
       EXPECT_EQ(0xFFFF, hx);
       EXPECT_EQ(-32768, hi);
       EXPECT_EQ(2147483647, i);
       return st;
     }},
    {"pointer", {{"0x123456789abcdef0", VI_SUCCESS}}, [](auto &s) {
       void *p = nullptr;
       const ViStatus st = s("%p", &p);
       EXPECT_EQ(0x123456789abcdef0ull, reinterpret_cast<std::uintptr_t>(p));
       return st;
     }},
    {"0x without digits is a zero", {{"0xg", VI_SUCCESS}}, [](auto &s) {
       int v = -1;
       char rest[3] = {};
       const ViStatus st = s("%x%2c", &v, rest);
       EXPECT_EQ(0, v);
       EXPECT_STREQ("xg", rest);
       return st;
     }},
    // Text.
    {"word", {{"  hello world", VI_SUCCESS}}, [](auto &s) {
       char w[16] = {};
       char c = 0;
       const ViStatus st = s("%s%c", w, &c);
       EXPECT_STREQ("hello", w);
       EXPECT_EQ(' ', c);
       return st;
     }},
    {"word width through a pointer", {{"abcdef gh", VI_SUCCESS}}, [](auto &s) {
       char w[4] = {'x', 'x', 'x', 'x'};
       char rest[3] = {};
       int n = 4;
       const ViStatus st = s("%#s %s", &n, w, rest);
       EXPECT_STREQ("abc", w);
       EXPECT_EQ(3, n);
       EXPECT_STREQ("gh", rest);
       return st;
     }},
    {"word after the end of the message", {{"one", VI_SUCCESS}}, [](auto &s) {
       char a[8], b[8];
       return s("%s%s", a, b);
     }, VI_ERROR_INV_FMT, false},
    {"message with its termination character", {{"abc\n", VI_SUCCESS_TERM_CHAR}}, [](auto &s) {
       char m[16] = {};
       const ViStatus st = s("%t", m);
       EXPECT_STREQ("abc\n", m);
       return st;
     }, VI_SUCCESS, false},
    {"message cut to its width", {{"abcdef", VI_SUCCESS}}, [](auto &s) {
       char m[4] = {};
       int n = 0;
       const ViStatus st = s("%4t%n", m, &n);
       EXPECT_STREQ("abc", m);
       EXPECT_EQ(6, n);  // the rest was read and dropped
       return st;
     }, VI_SUCCESS, false},
    {"line", {{"line1\nline2", VI_SUCCESS}}, [](auto &s) {
       char m[16] = {};
       const ViStatus st = s("%T", m);
       EXPECT_STREQ("line1\n", m);
       return st;
     }},
    {"characters", {{"ab cd", VI_SUCCESS}}, [](auto &s) {
       char m[6] = {};
       const ViStatus st = s("%5c", m);
       EXPECT_STREQ("ab cd", m);
       return st;
     }},
    {"scan sets", {{"abcabxd hello,world", VI_SUCCESS}}, [](auto &s) {
       char a[16] = {}, b[16] = {};
       const ViStatus st = s("%[abc]xd %[^,]", a, b);
       EXPECT_STREQ("abcab", a);
       EXPECT_STREQ("hello", b);
       return st;
     }},
    {"scan set dropping the rest of the word", {{"abba-123 rest", VI_SUCCESS}}, [](auto &s) {
       char a[16] = {}, b[16] = {};
       const ViStatus st = s("%!x[ab]%s", a, b);
       EXPECT_STREQ("abba", a);
       EXPECT_STREQ("rest", b);
       return st;
     }},
    {"scan set without a match", {{"xyz", VI_SUCCESS}}, [](auto &s) {
       char a[4];
       return s("%[ab]", a);
     }, VI_ERROR_INV_FMT},
    {"count", {{"abc", VI_SUCCESS}}, [](auto &s) {
       int n = 0;
       short h = 0;
       const ViStatus st = s("abc%n%*hn", &n, &h);
       EXPECT_EQ(3, n);
       EXPECT_EQ(3, h);  // %n takes its pointer even when suppressed
       return st;
     }},
    // Binary.
    {"definite block with count", {{"#14ABCD", VI_SUCCESS}}, [](auto &s) {
       char d[8] = {};
       ViUInt64 n = 4;
       const ViStatus st = s("%#b", &n, d);
       EXPECT_EQ(4u, n);
       EXPECT_STREQ("ABCD", d);
       return st;
     }},
    {"block of shorts from big-endian", {{B("#18\0\1\0\2\0\3\1\0", 11), VI_SUCCESS}}, [](auto &s) {
       short v[4] = {};
       const ViStatus st = s("%4hb", v);
       EXPECT_EQ(1, v[0]);
       EXPECT_EQ(3, v[2]);
       EXPECT_EQ(256, v[3]);
       return st;
     }},
    {"block larger than the buffer", {{"#15ABCDE;", VI_SUCCESS}}, [](auto &s) {
       char d[4] = {0, 0, 0, 'G'};
       char c = 0;
       const ViStatus st = s("%3b%c", d, &c);
       EXPECT_EQ(0, std::memcmp(d, "ABCG", 4));
       EXPECT_EQ(';', c);
       return st;
     }},
    {"indefinite block", {{"#0xyz\n", VI_SUCCESS}}, [](auto &s) {
       char d[8] = {};
       const ViStatus st = s("%3b", d);
       EXPECT_STREQ("xyz", d);
       return st;
     }},
    {"indefinite block keeps inner line feeds", {{"#0a\nb\n", VI_SUCCESS}}, [](auto &s) {
       char d[8] = {};
       ViUInt64 n = 8;
       const ViStatus st = s("%#b", &n, d);
       EXPECT_EQ(3u, n);
       EXPECT_STREQ("a\nb", d);
       return st;
     }},
    // END inside a block does not end it: the device is read on and times out.
    {"block length that lies", {{"#15AB", VI_SUCCESS}}, [](auto &s) {
       // The header promises 5 bytes but 2 arrive, so the scripted device is read past END until
       // it reports a time-out.
       char d[8];
       return s("%5b", d);
     }, VI_ERROR_TMO, false},
    {"block length digits that are not digits", {{"#3x12", VI_SUCCESS}}, [](auto &s) {
       char d[8];
       return s("%5b", d);
     }, VI_ERROR_INV_FMT},
    {"block without #", {{"14ABCD", VI_SUCCESS}}, [](auto &s) {
       char d[8];
       return s("%4b", d);
     }, VI_ERROR_INV_FMT},
    {"empty indefinite block", {{"#0\n", VI_SUCCESS}}, [](auto &s) {
       char d[8];
       return s("%4b", d);
     }, VI_ERROR_INV_FMT},
    {"raw shorts big-endian and little-endian", {{B("\0\1\0\2\1\0\2\0", 8), VI_SUCCESS}}, [](auto &s) {
       short a[2] = {}, b[2] = {};
       const ViStatus st = s("%2hy%2!olhy", a, b);
       EXPECT_EQ(1, a[0]);
       EXPECT_EQ(2, a[1]);
       EXPECT_EQ(1, b[0]);
       EXPECT_EQ(2, b[1]);
       return st;
     }},
    {"raw bytes stop at the end of the message", {{"abc", VI_SUCCESS}}, [](auto &s) {
       char d[8] = {};
       ViUInt64 n = 8;
       const ViStatus st = s("%#y", &n, d);
       EXPECT_EQ(3u, n);
       return st;
     }, VI_SUCCESS, false},
    // Malformed formats and arguments.
    {"bad formats", {{"1", VI_SUCCESS}}, [](auto &s) {
       int v;
       char t[8];
       for (const char *f : {"%", "%5", "%@Xd", "%!qd", "%,3s", "%b", "%y", "%[abc", "%k", "%,x"})
         EXPECT_EQ(VI_ERROR_INV_FMT, s(f, &v)) << f;
       EXPECT_EQ(VI_ERROR_USER_BUF, s("%d", static_cast<int *>(nullptr)));
       EXPECT_EQ(VI_ERROR_USER_BUF, s("%#s", static_cast<int *>(nullptr), t));
       return s("%d", &v);
     }},
};

// Runs every row twice, through a device Session and through a string when allowed, with the same
// check and expected status.
void runInputTable() {
  for (const InCase &c : kInCases) {
    {
      // A fresh Session per case keeps the leftovers of one case from reaching the next.
      Session s;
      // Chunks are queued in order, so each device read returns the next chunk with its status.
      for (const Chunk &ch : c.reply) s.dev.replies.push_back(ch);
      // The Scanner turns the check's variadic call into a va_list and hands it to scanBody on the
      // session's io.
      const Scanner scan{[&](const char *f, va_list *ap) { return scanBody(s.io, f, ap); }};
      EXPECT_EQ(c.status, c.check(scan)) << c.what;
    }
    if (c.alsoString) {
      std::string text;
      for (const Chunk &ch : c.reply) text += ch.bytes;
      if (text.find('\0') != std::string::npos) continue;  // a string source ends at its NUL
      // The string scan gets its own zeroed buffers, initialised by FmtIo before sscanBody uses
      // them.
      visaFmtBuffers session{};
      FmtIo(session, nullptr).init();
      const Scanner scan{[&](const char *f, va_list *ap) { return sscanBody(session, nullptr, text.c_str(), f, ap); }};
      EXPECT_EQ(c.status, c.check(scan)) << c.what << " (string)";
    }
  }
}

TEST(FmtInput, DirectiveTable) { runInputTable(); }

// Runs the same table under a comma-decimal locale; it is skipped when CommaLocale cannot set that
// locale.
TEST(FmtInput, DirectiveTableUnderCommaDecimalLocale) {
  test::CommaLocale locale;
  if (!locale.ok()) GTEST_SKIP() << locale.why();
  runInputTable();
}

// "#H1f" reads as 31 and "2.5e1" as 25, and ',' is a literal before %c reads 'x'.
TEST(FmtInput, StringScanGivesTheSameValues) {
  visaFmtBuffers session{};
  FmtIo(session, nullptr).init();
  const Scanner scan{[&](const char *f, va_list *ap) { return sscanBody(session, nullptr, "12 34 #H1f 2.5e1,x", f, ap); }};
  int a = 0, b = 0, c = 0;
  float d = 0;
  char e = 0;
  EXPECT_EQ(VI_SUCCESS, scan("%d %d %d %f,%c", &a, &b, &c, &d, &e));
  EXPECT_EQ(12, a);
  EXPECT_EQ(34, b);
  EXPECT_EQ(31, c);
  EXPECT_EQ(25.0f, d);
  EXPECT_EQ('x', e);
  char blk[8];
  EXPECT_EQ(VI_ERROR_INV_FMT, [&] {
    // The string source has no device to read further, so the short block is a format error rather
    // than a time-out.
    const Scanner lies{[&](const char *f, va_list *ap) { return sscanBody(session, nullptr, "#15AB", f, ap); }};
    return lies("%5b", blk);
  }());
  // The session's own buffers were not touched.
  EXPECT_EQ(nullptr, session.rdBuf);
  // sscanBody must leave both the read buffer and the string-read marker as they were.
  EXPECT_EQ(0u, session.rdFromString);
}

// A 4-byte read buffer forces numbers and the %t text across refills.
TEST(FmtInput, ReadsAcrossBufferRefills) {
  Session s;
  ASSERT_EQ(VI_SUCCESS, s.io.setBuf(VI_READ_BUF, 4));
  s.dev.reply("12345,678 text that spans refills\n");
  const Scanner scan{[&](const char *f, va_list *ap) { return scanBody(s.io, f, ap); }};
  int v[2] = {};
  char t[64] = {};
  EXPECT_EQ(VI_SUCCESS, scan("%,2d%t", v, t));
  EXPECT_EQ(12345, v[0]);
  EXPECT_EQ(678, v[1]);
  EXPECT_STREQ(" text that spans refills\n", t);
  // Every device read asks for no more than the buffer size.
  for (ViUInt32 n : s.dev.readSizes) EXPECT_EQ(4u, n);
}

// Numbers are taken straight from the buffer when they lie whole in it and
// character by character when they reach its end: wherever a refill falls
// (inside a number, on the character that ends it, inside the white space
// or exponent behind it) the values, the count and the rest are the same.
TEST(FmtInput, NumbersReadTheSameAtEveryBufferBoundary) {
  // Scanning this reply gives 12 and -350, then 70 for "7 E1" (spaces around the exponent), then
  // 0.825 and 'x'. After that come 42 and 43, then 7 for %u with "e+" given back to %3c. %lf reads
  // 0.5, %n counts everything but the final line feed, and %t reads that line feed.
  const std::string reply = "12,-3.5e2 ,7 E1;+8.25e-1x   42          43 7e+,0.5\n";
  auto check = [&](const Scanner &scan, const std::string &where) {
    int a = 0, c = 0, e = 0, f = 0, n = 0;
    double b = 0, g = 0;
    float d = 0;
    char x = 0;
    unsigned u = 0;
    // %3c writes no NUL, so the first bytes are compared with memcmp, and %t writes from rest+4 so
    // the zeros between them end the strings.
    char rest[16] = {};
    EXPECT_EQ(VI_SUCCESS, scan("%d,%lf ,%d;%f%c%d%d%u%3c%lf%n%t", &a, &b, &c, &d, &x, &e, &f, &u, rest, &g, &n,
                               rest + 4))
        << where;
    EXPECT_EQ(12, a) << where;
    EXPECT_EQ(-350.0, b) << where;
    EXPECT_EQ(70, c) << where;
    EXPECT_EQ(0.825f, d) << where;
    EXPECT_EQ('x', x) << where;
    EXPECT_EQ(42, e) << where;
    EXPECT_EQ(43, f) << where;
    EXPECT_EQ(7u, u) << where;
    EXPECT_EQ(0, std::memcmp(rest, "e+,", 3)) << where;
    EXPECT_EQ(0.5, g) << where;
    EXPECT_EQ(static_cast<int>(reply.size()) - 1, n) << where;
    EXPECT_STREQ("\n", rest + 4) << where;
  };
  // Buffer sizes run from 0 to one past the whole reply, so each refill boundary falls at every
  // position once.
  for (ViUInt32 size = 0; size <= reply.size() + 1; ++size) {
    Session s;
    ASSERT_EQ(VI_SUCCESS, s.io.setBuf(VI_READ_BUF, size));
    s.dev.reply(reply);
    check(Scanner{[&](const char *f, va_list *ap) { return scanBody(s.io, f, ap); }},
          "buffer of " + std::to_string(size));
  }
  visaFmtBuffers session{};
  FmtIo(session, nullptr).init();
  check(Scanner{[&](const char *f, va_list *ap) { return sscanBody(session, nullptr, reply.c_str(), f, ap); }},
        "string");
}

// The white space read past a number while looking for an exponent is all
// given back, however long it is and wherever refills split it; an exponent
// behind it still counts while it all lies in the buffer.
TEST(FmtInput, WhiteSpaceBehindANumberIsNeverLost) {
  // Gap lengths around 10 and one far longer, to match the buffer sizes below.
  for (std::size_t spaces : {9u, 10u, 12u, 600u}) {
    const std::string gap(spaces, ' ');
    const std::string reply = "1" + gap + "x\n";
    auto check = [&](const Scanner &scan, const std::string &where, bool split) {
      int v = 0, n = -1;
      char t[700] = {};
      if (split) {  // the rest is left for the next scan
        // n=1 shows the number ended at its last digit, and the gap is left unread for the next
        // scan.
        EXPECT_EQ(VI_SUCCESS, scan("%d%n", &v, &n)) << where;
        EXPECT_EQ(VI_SUCCESS, scan("%c%t", t, t + 1)) << where;
      } else {
        EXPECT_EQ(VI_SUCCESS, scan("%d%n%t", &v, &n, t)) << where;
      }
      EXPECT_EQ(1, v) << where;
      EXPECT_EQ(1, n) << where;
      EXPECT_EQ(gap + "x\n", t) << where;
    };
    for (bool split : {false, true}) {
      // Sizes sit around the gap lengths so that refills cut the gap at its start, inside it and
      // at its end.
      for (ViUInt32 size : {0u, 1u, 2u, 5u, 10u, 11u, 12u, 13u, 14u, 15u, 64u, 601u, 602u, 603u, 4096u}) {
        Session s;
        ASSERT_EQ(VI_SUCCESS, s.io.setBuf(VI_READ_BUF, size));
        s.dev.reply(reply);
        check(Scanner{[&](const char *f, va_list *ap) { return scanBody(s.io, f, ap); }},
              std::to_string(spaces) + " spaces, buffer of " + std::to_string(size), split);
      }
    }
    visaFmtBuffers session{};
    FmtIo(session, nullptr).init();
    check(Scanner{[&](const char *f, va_list *ap) { return sscanBody(session, nullptr, reply.c_str(), f, ap); }},
          std::to_string(spaces) + " spaces, string", false);
    // In a string the whole gap is in memory, so "e2" after it still counts as the exponent and
    // gives 100.
    const std::string exp = "1" + gap + "e2;";
    const Scanner scan{[&](const char *f, va_list *ap) { return sscanBody(session, nullptr, exp.c_str(), f, ap); }};
    int v = 0;
    char c = 0;
    EXPECT_EQ(VI_SUCCESS, scan("%d%c", &v, &c)) << spaces;
    EXPECT_EQ(100, v) << spaces;
    EXPECT_EQ(';', c) << spaces;
  }
}

// A failed read ends its message: the character read past the last number
// of it is not carried into the next scan, wherever it stood in the buffer.
TEST(FmtInput, FailedMessageEndsBehindItsLastNumber) {
  // The first message's read reports VI_ERROR_CONN_LOST, yet the %d that took its 5 succeeds. The
  // ';' is dropped with that message, so the second %d reads 6 instead of failing on ';'.
  for (ViUInt32 size : {0u, 1u, 2u, 64u}) {
    Session s;
    ASSERT_EQ(VI_SUCCESS, s.io.setBuf(VI_READ_BUF, size));
    s.dev.reply("5;", VI_ERROR_CONN_LOST);
    s.dev.reply("6\n");
    const Scanner scan{[&](const char *f, va_list *ap) { return scanBody(s.io, f, ap); }};
    int a = 0, b = 0;
    EXPECT_EQ(VI_SUCCESS, scan("%d", &a)) << size;
    EXPECT_EQ(VI_SUCCESS, scan("%d", &b)) << size;
    EXPECT_EQ(5, a) << size;
    EXPECT_EQ(6, b) << size;
  }
}

// The "#210" header (one length digit, then 2 digits giving length 10) arrives alone with
// VI_SUCCESS_MAX_CNT, and the data is read next.
TEST(FmtInput, BlockReadsAskForNoMoreThanTheBlockNeeds) {
  Session s;
  ASSERT_EQ(VI_SUCCESS, s.io.setBuf(VI_READ_BUF, 64));
  s.dev.reply("#210", VI_SUCCESS_MAX_CNT);  // the header arrives on its own
  s.dev.reply("0123456789", VI_SUCCESS);    // END in the middle of nothing: the block continues
  s.dev.reply("NEXT", VI_SUCCESS);
  const Scanner scan{[&](const char *f, va_list *ap) { return scanBody(s.io, f, ap); }};
  char d[11] = {};
  EXPECT_EQ(VI_SUCCESS, scan("%10b", d));
  EXPECT_STREQ("0123456789", d);
  ASSERT_EQ(2u, s.dev.readSizes.size());
  EXPECT_EQ(10u, s.dev.readSizes[1]);  // not the whole buffer: the next message stays unread
  EXPECT_EQ(1u, s.dev.replies.size());
}

// END after "#16ab" does not close the 6-byte block; the read continues and takes "cdef".
TEST(FmtInput, EndInsideABlockDoesNotEndIt) {
  Session s;
  s.dev.reply("#16ab", VI_SUCCESS);
  s.dev.reply("cdef", VI_SUCCESS);
  const Scanner scan{[&](const char *f, va_list *ap) { return scanBody(s.io, f, ap); }};
  char d[7] = {};
  EXPECT_EQ(VI_SUCCESS, scan("%6b", d));
  EXPECT_STREQ("abcdef", d);
}

TEST(FmtInput, TimeoutMidNumberEndsTheCallUnassigned) {
  Session s;
  s.dev.reply("12", VI_ERROR_TMO);  // two bytes arrive, then the device goes quiet
  const Scanner scan{[&](const char *f, va_list *ap) { return scanBody(s.io, f, ap); }};
  int v = -1;
  EXPECT_EQ(VI_ERROR_TMO, scan("%d", &v));
  EXPECT_EQ(-1, v);
  // The timed-out message was discarded: the next scan starts a new read.
  s.dev.reply("7\n");
  EXPECT_EQ(VI_SUCCESS, scan("%d", &v));
  EXPECT_EQ(7, v);
}

// The header promises 5 bytes, but 2 arrive before the device times out, so the call returns
// VI_ERROR_TMO.
TEST(FmtInput, TimeoutInsideBlockText) {
  Session s;
  s.dev.reply("#15AB", VI_ERROR_TMO);
  const Scanner scan{[&](const char *f, va_list *ap) { return scanBody(s.io, f, ap); }};
  char d[8] = {};
  EXPECT_EQ(VI_ERROR_TMO, scan("%5b", d));
}

// The second %d finds the message over, so the call returns the read's status VI_SUCCESS_TERM_CHAR
// and leaves b at -1.
TEST(FmtInput, InputEndingEarlyGivesTheReadStatus) {
  Session s;
  s.dev.reply("42\n", VI_SUCCESS_TERM_CHAR);
  const Scanner scan{[&](const char *f, va_list *ap) { return scanBody(s.io, f, ap); }};
  int a = 0, b = -1;
  EXPECT_EQ(VI_SUCCESS_TERM_CHAR, scan("%d%d", &a, &b));
  EXPECT_EQ(42, a);
  EXPECT_EQ(-1, b);
  // A device failure in the middle of the format.
  Session f;
  f.dev.reply("1,", VI_ERROR_CONN_LOST);
  const Scanner scanF{[&](const char *fm, va_list *ap) { return scanBody(f.io, fm, ap); }};
  int v[2] = {};
  EXPECT_EQ(VI_ERROR_CONN_LOST, scanF("%,2d", v));
  // The element read before the connection failed keeps its value.
  EXPECT_EQ(1, v[0]);
}

// "%d," consumes "1,", and the next scan starts at "2", which is still in the buffer.
TEST(FmtInput, LeftoverOfAMessageStaysForTheNextScan) {
  Session s;
  s.dev.reply("1,2,3\n");
  const Scanner scan{[&](const char *f, va_list *ap) { return scanBody(s.io, f, ap); }};
  int a = 0, b = 0;
  EXPECT_EQ(VI_SUCCESS, scan("%d,", &a));
  EXPECT_EQ(VI_SUCCESS, scan("%d", &b));
  EXPECT_EQ(1, a);
  EXPECT_EQ(2, b);
  // With flush on access the rest of the message is dropped after each scan.
  s.bufs.rdBufOperMode = VI_FLUSH_ON_ACCESS;
  s.dev.reply("4,5\n");
  s.dev.reply("6\n");
  char rest[8] = {};
  EXPECT_EQ(VI_SUCCESS, scan("%s", rest));  // ",3\n" left over from the first message
  EXPECT_STREQ(",3", rest);
  // "%d," reads 4 from "4,5\n"; flush on access then drops "5\n", so the next %d reads "6\n".
  EXPECT_EQ(VI_SUCCESS, scan("%d,", &a));
  EXPECT_EQ(VI_SUCCESS, scan("%d", &b));
  EXPECT_EQ(4, a);
  EXPECT_EQ(6, b);
}

// queryBody sends the command text, then scans the reply with the format.
TEST(FmtInput, QueryWritesThenReads) {
  Session s;
  s.dev.reply("QV,Model 1,42,1.0\n");
  const Scanner query{[&](const char *f, va_list *ap) { return queryBody(s.io, "*IDN?\n", f, ap); }};
  char idn[64] = {};
  EXPECT_EQ(VI_SUCCESS, query("%t", idn));
  EXPECT_STREQ("QV,Model 1,42,1.0\n", idn);
  ASSERT_EQ(1u, s.dev.sent.size());
  EXPECT_EQ("*IDN?\n", s.dev.sent[0].bytes);
  // The command goes out as one write marked with END.
  EXPECT_TRUE(s.dev.sent[0].end);
}

}  // namespace
}  // namespace qvfmt

namespace qvfmt {
namespace {

// Random formats over random replies, through a device and through a string:
// whatever comes, the engine returns a status and stays inside the buffers
// it was given (the sanitizers watch).
TEST(FmtInput, RandomFormatsAndRepliesStayInBounds) {
  // Tokens are mostly fragments of directives, with "%" listed three times so directives come up
  // often.
  static const char *const kTokens[] = {"%", "%", "%", "d", "f", "u", "e", "i", "x", "s", "c", "t", "T", "b", "y",
                                        "n", "[", "]", "^", ",", "#", "*", "@", "H", "B", "3", "12", "0", "!o", "!x",
                                        "l", "h", "z", " ", "\n", ";", "ab"};
  // Reply bytes are drawn from characters the numeric, keyword, block and separator rules react
  // to.
  static const char kBytes[] = "#0123456789,.eE+-HQBINFNA xyz\n;";
  // A fixed seed makes each failing round repeat.
  std::mt19937 rng(4116);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Each of the 24 targets is a zeroed 512-byte area, so any pointer-typed argument has room to
  // write into.
  std::vector<std::vector<char>> areas(24, std::vector<char>(512));
  for (int round = 0; round < 3000; ++round) {
    std::string format;
    int directives = 0;
    for (int k = pick(12) + 1; k > 0; --k) {
      const char *t = kTokens[pick(sizeof kTokens / sizeof *kTokens)];
      if (*t == '%' && ++directives > 7) continue;  // each takes at most 3 of the 24 arguments
      format += t;
    }
    std::string reply;
    for (int k = pick(48); k > 0; --k) reply += kBytes[pick(sizeof kBytes - 1)];
    for (auto &a : areas) std::fill(a.begin(), a.end(), 0);
    auto run = [&](auto &&engine) {
      void *p[24];
      for (int i = 0; i < 24; ++i) p[i] = areas[i].data();
      const Scanner scan{engine};
      // All 24 pointers are always passed; the engine reads only as many as the format's
      // directives take.
      return scan(format.c_str(), p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12],
                  p[13], p[14], p[15], p[16], p[17], p[18], p[19], p[20], p[21], p[22], p[23]);
    };
    Session s;
    // One reply in three ends with the termination-character status.
    s.dev.reply(reply, pick(3) == 0 ? VI_SUCCESS_TERM_CHAR : VI_SUCCESS);
    // Half the rounds use a read buffer of 1 to 8 bytes, so refills fall inside tokens.
    if (pick(2)) s.io.setBuf(VI_READ_BUF, 1 + pick(8));
    const ViStatus st = run([&](const char *f, va_list *ap) { return scanBody(s.io, f, ap); });
    EXPECT_TRUE(st == VI_SUCCESS || st == VI_SUCCESS_TERM_CHAR || st == VI_ERROR_INV_FMT || st == VI_ERROR_TMO ||
                st == VI_ERROR_USER_BUF)
        << format << " on " << reply << ": " << st;
    visaFmtBuffers session{};
    FmtIo(session, nullptr).init();
    // Only bounds matter for the string run, so its status is not checked.
    run([&](const char *f, va_list *ap) { return sscanBody(session, nullptr, reply.c_str(), f, ap); });
  }
}

}  // namespace
}  // namespace qvfmt
