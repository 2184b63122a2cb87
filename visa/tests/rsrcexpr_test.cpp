/*
 * Checks the resource-expression matcher visaMatchRsrcExpr and the remote-prefix splitter
 * visaIsRsrcExprRemote with table-driven cases. Each row pairs an expression and a resource name
 * with the status the matcher must return, and a scoped trace names the row when it fails. The
 * rows cover case-insensitive whole-name matching, alternation, groups, bracket lists, escapes and
 * brace attribute clauses. They also cover invalid syntax, very long or deeply nested expressions
 * that must still return a status quickly, argument checks, and host extraction from remote forms.
 */
#include "qv/visa/visacarriol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr ViSession kAnyRm = 0x1001;  // the handle is only checked for 0

// One table row: the expression, the resource name it is tried on, and the status
// visaMatchRsrcExpr must give.
struct MatchCase {
  const char *expr;
  const char *name;
  ViStatus expect;
};

// The rows show that "?" matches one character and "*" repeats the item before it, so "?*INSTR"
// accepts any name ending in INSTR. Letters compare without case, as with
// "tcpip0::host::inst0::instr". The whole name must be consumed, so "ASRL1::INSTR::X" fails.
TEST(ResourceExpressions, Matching) {
  const MatchCase cases[] = {
      {"?*INSTR", "GPIB0::5::INSTR", VI_SUCCESS},
      {"?*INSTR", "tcpip0::host::inst0::instr", VI_SUCCESS},
      {"?*INSTR", "ASRL1::INSTR::X", VI_ERROR_RSRC_NFOUND},
      {"GPIB?*INSTR|ASRL?*INSTR", "GPIB0::5::INSTR", VI_SUCCESS},
      {"GPIB?*INSTR|ASRL?*INSTR", "ASRL1::INSTR", VI_SUCCESS},
      {"GPIB?*INSTR|ASRL?*INSTR", "USB0::1::INSTR", VI_ERROR_RSRC_NFOUND},
      {"(GPIB|ASRL)[0-9]*::?*", "ASRL10::INSTR", VI_SUCCESS},
      {"(GPIB|ASRL)[0-9]*::?*", "TCPIP0::h::INSTR", VI_ERROR_RSRC_NFOUND},
      {"[^A]*", "BCD", VI_SUCCESS},
      {"[^A]*", "ABC", VI_ERROR_RSRC_NFOUND},
      {"[a-c]+X", "bcaX", VI_SUCCESS},
      {"[a-c]+X", "X", VI_ERROR_RSRC_NFOUND},
      {"AB*C", "AC", VI_SUCCESS},
      {"AB*C", "ABBBC", VI_SUCCESS},
      {"A(BC)+D", "ABCBCD", VI_SUCCESS},
      {"A(BC)+D", "AD", VI_ERROR_RSRC_NFOUND},
      {"a\\*b", "A*B", VI_SUCCESS},
      {"a\\x41b", "AAB", VI_SUCCESS},
      {"x\\ty", "x\ty", VI_SUCCESS},
      {"^-", "^-", VI_SUCCESS},          // ordinary outside a list
      {"[(|)]", "|", VI_SUCCESS},        // ordinary inside a list
      {"?*INSTR {VI_ATTR_INTF_NUM == 0}", "GPIB0::5::INSTR", VI_SUCCESS},
      {"visa://host/?*", "GPIB0::5::INSTR", VI_ERROR_RSRC_NFOUND},  // prefix only, the host stays
      {"visa:/?*INSTR", "GPIB0::5::INSTR", VI_SUCCESS},
      {"//?*", "X", VI_SUCCESS},
      {"(((((((((A)))))))))", "A", VI_SUCCESS},  // nine groups
      // invalid expressions
      {"((((((((((A))))))))))", "A", VI_ERROR_INV_EXPR},  // ten
      {"?* INSTR", "GPIB0::5::INSTR", VI_ERROR_INV_EXPR},
      {"[]", "A", VI_ERROR_INV_EXPR},
      {"[z-a]", "A", VI_ERROR_INV_EXPR},
      {"[a-]", "A", VI_ERROR_INV_EXPR},
      {"[-a]", "A", VI_ERROR_INV_EXPR},
      {"[a[b]", "A", VI_ERROR_INV_EXPR},
      {"a]", "A", VI_ERROR_INV_EXPR},
      {"(a", "A", VI_ERROR_INV_EXPR},
      {"a)", "A", VI_ERROR_INV_EXPR},
      {"()", "A", VI_ERROR_INV_EXPR},
      {"*a", "A", VI_ERROR_INV_EXPR},
      {"|a", "A", VI_ERROR_INV_EXPR},
      {"a|", "A", VI_ERROR_INV_EXPR},
      {"a\\", "A", VI_ERROR_INV_EXPR},
      {"a\\x4", "A", VI_ERROR_INV_EXPR},
      {"a\\xZZ", "A", VI_ERROR_INV_EXPR},
      {"", "A", VI_ERROR_INV_EXPR},
      {"{x}", "A", VI_ERROR_INV_EXPR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " on " + c.name);
    // Starting at 9 proves that the call writes the flag on every path, invalid expressions
    // included.
    ViUInt16 attr = 9;
    EXPECT_EQ(visaMatchRsrcExpr(kAnyRm, c.expr, c.name, &attr), c.expect);
    // The flag is 1 exactly when the expression holds a '{', even when the expression is invalid.
    // For example, "{x}" gives 1 and "[]" gives 0.
    EXPECT_EQ(attr, std::string(c.expr).find('{') != std::string::npos ? 1 : 0);
  }
}

// Each call here must return a status in reasonable time, not merely the right one.
TEST(ResourceExpressions, PathologicalPatternsStayFast) {
  // Nested repetitions would make a naive backtracking matcher explode.
  std::string name(200, 'A');
  // The name is 200 'A's and then a 'B', so a pattern ending in 'C' can only fail after every way
  // of splitting the 'A's among the repeated groups.
  name += "B";
  ViUInt16 attr = 0;
  EXPECT_EQ(visaMatchRsrcExpr(kAnyRm, "(A*)*(A*)*(A*)*C", name.c_str(), &attr), VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(visaMatchRsrcExpr(kAnyRm, "(A*)*(A*)*B", name.c_str(), &attr), VI_SUCCESS);
  // Long runs of operators and long alternations stay flat.
  std::string stars = "A" + std::string(100000, '*') + "B";
  EXPECT_EQ(visaMatchRsrcExpr(kAnyRm, stars.c_str(), name.c_str(), &attr), VI_SUCCESS);
  // The expression becomes "A+*++++B", and its mixed run of operators acts as one star.
  std::string plusStar = "A+*+" + std::string(3, '+') + "B";
  EXPECT_EQ(visaMatchRsrcExpr(kAnyRm, plusStar.c_str(), "B", &attr), VI_SUCCESS);  // "A*B"
  std::string alternatives = "X";
  // This builds 20001 one-letter alternatives.
  for (int i = 0; i < 20000; ++i) alternatives += "|X";
  EXPECT_EQ(visaMatchRsrcExpr(kAnyRm, alternatives.c_str(), "X", &attr), VI_SUCCESS);
}

// Hostile expressions: each gives its status, and nothing reads or writes
// out of bounds (the suite runs under the sanitizers).
TEST(ResourceExpressions, HostileExpressions) {
  // Each run is 5000 deep, far past the nine-group limit, so every row built from them must be
  // refused.
  const std::string deepOpen(5000, '('), deepClose(5000, ')');
  // Two rows are worth tracing. "?" followed by 70000 stars matches any name of at least one
  // character. 4000 '?' followed by "*" needs at least 3999 characters, so "ABC" is not found.
  // Written as C++ text, "\\xFF\\x01" is an escaped expression that matches the raw bytes 0xFF
  // 0x01, not the literal text.
  const std::string cases[][3] = {
      // expression, name, expected status as text
      {std::string(300, 'A'), "A", "nfound"},
      {std::string(4096, '?'), "A", "nfound"},
      {std::string(70000, 'A'), std::string(255, 'A'), "nfound"},
      {"?" + std::string(70000, '*'), "ABC", "success"},
      {std::string(4000, '?') + "*", "ABC", "nfound"},
      {std::string(2000, '\\'), "\\", "nfound"},     // 1000 escaped backslashes
      {std::string(2001, '\\'), "\\", "invalid"},    // one left at the end
      {std::string(70000, '['), "A", "invalid"},
      {std::string(70000, ']'), "A", "invalid"},
      {"[" + std::string(70000, 'a'), "A", "invalid"},
      {"[" + std::string(70000, 'a') + "]", "A", "success"},
      {std::string(70000, '{'), "A", "invalid"},         // nothing before the brace
      {"A{" + std::string(70000, '}'), "A", "success"},  // the attribute part is not looked at here
      {std::string(70000, '|'), "A", "invalid"},
      {deepOpen + "A" + deepClose, "A", "invalid"},
      {deepOpen + "A", "A", "invalid"},
      {"A" + deepClose, "A", "invalid"},
      {"(A|" + std::string(3000, '(') + "B", "A", "invalid"},
      {"[\\x", "A", "invalid"},
      {"\\x", "A", "invalid"},
      {"\\xF", "A", "invalid"},
      {"[a-\\", "A", "invalid"},
      {"\\xFF\\x01", "\\xff\\x01", "nfound"},
      {"\\xFF\\x01", "\xff\x01", "success"},
      {"\xff\x80\x01?", "\xff\x80\x01Z", "success"},  // bytes above 127 and controls are literals
      {"[\x80-\xff]+", "\x81\xfe", "success"},
      {"[^\x01-\x7f]", "\x80", "success"},
      {"visa://", "A", "invalid"},
      {"visa:/", "A", "invalid"},
      {"//", "A", "invalid"},
      {"/", "A", "invalid"},
      {"   ", "A", "invalid"},
      {"A \\t", "A", "invalid"},    // white space inside
      {"A \t ", "A", "success"},    // trailing white space is dropped
  };
  for (const auto &c : cases) {
    // The trace keeps only 40 characters of the expression, its length, and 20 characters of the
    // name, so the 70000-character rows still print a readable failure.
    SCOPED_TRACE(c[0].substr(0, 40) + " (" + std::to_string(c[0].size()) + " chars) on " + c[1].substr(0, 20));
    // Any status text other than "success" or "nfound" stands for VI_ERROR_INV_EXPR.
    const ViStatus expect = c[2] == "success" ? VI_SUCCESS : c[2] == "nfound" ? VI_ERROR_RSRC_NFOUND : VI_ERROR_INV_EXPR;
    ViUInt16 attr = 9;
    EXPECT_EQ(visaMatchRsrcExpr(kAnyRm, c[0].c_str(), c[1].c_str(), &attr), expect);
  }
}

// Each null pointer gives VI_ERROR_USER_BUF, and a zero manager handle gives VI_ERROR_INV_OBJECT.
TEST(ResourceExpressions, ArgumentChecks) {
  ViUInt16 attr = 0;
  EXPECT_EQ(visaMatchRsrcExpr(0, "?*", "A", &attr), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaMatchRsrcExpr(kAnyRm, nullptr, "A", &attr), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaMatchRsrcExpr(kAnyRm, "?*", nullptr, &attr), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaMatchRsrcExpr(kAnyRm, "?*", "A", nullptr), VI_ERROR_USER_BUF);
  std::string longName(256, 'A');
  // A 256-character name is refused with VI_ERROR_INV_RSRC_NAME even though "[" is itself invalid,
  // so the name length is checked before the expression. The next line shows that 255 characters
  // are accepted.
  EXPECT_EQ(visaMatchRsrcExpr(kAnyRm, "[", longName.c_str(), &attr), VI_ERROR_INV_RSRC_NAME);
  EXPECT_EQ(visaMatchRsrcExpr(kAnyRm, "?*", longName.substr(1).c_str(), &attr), VI_SUCCESS);
}

TEST(ResourceExpressions, RemoteForms) {
  struct {
    const char *expr;
    int remote;
    const char *host;
    const char *rest;
  } cases[] = {
      {"visa://H/GPIB0::5::INSTR", 1, "H", "GPIB0::5::INSTR"},
      {"VISA://host.example:1234/?*", 1, "host.example:1234", "?*"},
      {"//H/?*", 1, "H", "?*"},
      {"//H", 0, "", "H"},
      {"visa://H", 0, "", "H"},
      {"GPIB?*", 0, "", "GPIB?*"},
      {"visa:/GPIB?*", 0, "", "visa:/GPIB?*"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expr);
    // "junk" shows that the host buffer is cleared in the cases that are not remote.
    char host[256] = "junk";
    const char *rest = nullptr;
    EXPECT_EQ(visaIsRsrcExprRemote(c.expr, host, &rest), c.remote);
    EXPECT_STREQ(host, c.host);
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, c.rest);
  }
  // A host part longer than a find buffer is cut, never written past it.
  std::string longHost = "//" + std::string(600, 'h') + "/?*";
  char host[256];
  // A null rest pointer is accepted here. The 600-character host is cut to 255 characters plus the
  // terminator.
  EXPECT_EQ(visaIsRsrcExprRemote(longHost.c_str(), host, nullptr), 1);
  EXPECT_EQ(std::string(host).size(), 255u);
}

}  // namespace
