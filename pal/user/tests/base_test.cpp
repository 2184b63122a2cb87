/*
 * Checks the base layer's status merging, log-line formatting and severity words, version-word
 * text forms and compatibility checks, the bounded string functions, number parsing and formatted
 * printing. Most cases are tables run through the functions, with the input shown in each failure
 * message.
 */
#include "qv/pal/palBase.h"

#include <gtest/gtest.h>

#include <string>

#include "palInternal.h"

namespace {

// Packs the variable arguments into a va_list for palFormatLogLine, writing into a kPalLogLineSize
// buffer, and returns the result as a string. The buffer must therefore come back terminated.
std::string logLine(const char *module, const char *location, int32_t level, const char *component,
                    const char *format, ...) {
  char line[kPalLogLineSize];
  va_list ap;
  va_start(ap, format);
  palFormatLogLine(line, module, location, level, component, format, ap);
  va_end(ap);
  return line;
}

}  // namespace

TEST(PalStatus, MergeRuleTable) {
  // merged: the status rule for a callee's result; onlyErrors: the details
  // form, where only an error replaces a status that holds none.
  struct Case {
    // Example rows: with current 7 and incoming 5 the warning already held stays (7). With current
    // 0 and incoming 5 the merge takes 5, but the details form keeps 0 because 5 is not an error.
    // An error already held is never replaced.
    int32_t current, incoming, merged, onlyErrors;
  } cases[] = {
      {0, 0, 0, 0},      {0, 5, 5, 0},      {0, -5, -5, -5},   {7, 5, 7, 7},    {7, 0, 7, 7},
      {7, -5, -5, -5},   {-3, -5, -3, -3},  {-3, 5, -3, -3},   {-3, 0, -3, -3},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.onlyErrors, palStatusSetStatusWithErrorDetails(c.current, c.incoming, nullptr))
        << c.current << " <- " << c.incoming;
    int32_t s = c.current;
    palMergeStatus(&s, c.incoming);
    EXPECT_EQ(c.merged, s);
  }
  int32_t s = 50101;
  palSetError(&s, -50004);
  palSetError(&s, -50352);  // first error wins
  EXPECT_EQ(-50004, s);
  palSetError(nullptr, -1);  // a null status is allowed
}

TEST(PalLog, PrefixesAndSeverityWords) {
  // The layout is "[module] ", then "[component] " when one is given, then the severity word, the
  // location and the message. An empty module leaves out its bracket.
  EXPECT_EQ("[paluser]  Warning: src/x.cpp:12 - failed 7\n",
            logLine("paluser", "src/x.cpp:12 - ", 20, "", "failed %d\n", 7));
  EXPECT_EQ(" Info: here - m", logLine("", "here - ", 31, "", "m"));
  EXPECT_EQ("[m] [c]  Fatal: loc", logLine("m", "loc", 10, "c", "%s", ""));
  struct Level {
    int32_t level;
    const char *word;
  } levels[] = {{-4, " Fatal: "}, {10, " Fatal: "}, {11, " Warning: "}, {20, " Warning: "},
                {21, " Notice: "}, {30, " Notice: "}, {31, " Info: "}, {4096, " Info: "}};
  // The words fall into bands: up to 10 (including negatives) gives Fatal, 11 to 20 Warning, 21 to
  // 30 Notice, and above 30 Info.
  for (const Level &l : levels) EXPECT_STREQ(l.word, palSeverityWord(l.level)) << l.level;
}

TEST(PalLog, LongMessagesAndPrefixesAreCutWithALineFeed) {
  std::string msg(2000, 'x');
  std::string line = logLine("paluser", "f.cpp:1 - ", 20, "", "%s", msg.c_str());
  // An overlong message is cut to 1023 characters, and the last one is forced to a line feed.
  ASSERT_EQ(1023u, line.size());
  EXPECT_EQ('\n', line.back());
  EXPECT_EQ(0u, line.find("[paluser]  Warning: f.cpp:1 - xxx"));
  // A message that fits exactly is not cut.
  std::string prefix = " Info: ";
  // Prefix plus message make exactly 1022 characters with no line feed, which is the longest text
  // left uncut.
  std::string fits(1022 - prefix.size(), 'y');
  line = logLine("", "", 40, "", "%s", fits.c_str());
  EXPECT_EQ(prefix + fits, line);
  // A module text longer than the line shortens everything behind it.
  std::string huge(3000, 'm');
  line = logLine(huge.c_str(), "loc", 40, "comp", "msg");
  ASSERT_EQ(1023u, line.size());
  EXPECT_EQ('\n', line.back());
}

TEST(PalLog, LogEventWritesWithoutFailing) {
  // Only checks that the calls return sanely: printing gives 0, and a call stack of capacity 8
  // yields between 1 and 8 frames.
  _palLogEvent("paluser", PAL_LOCATION, 40, "", "test line %d\n", 1);
  EXPECT_EQ(0, _palPrintToLog(20, "x"));
  void *frames[8];
  int32_t n = _palGetCallStack(8, nullptr, frames);
  EXPECT_GT(n, 0);
  EXPECT_LE(n, 8);
  // A capacity of zero yields zero frames.
  EXPECT_EQ(0, _palGetCallStack(0, nullptr, frames));
}

// The shifts show the word's layout: major in bits 24 to 31, minor in 20 to 23, fix in 16 to 19,
// stage in 14 and 15 (0 d, 1 a, 2 b, 3 f), and a build below. Example: 0x1400C001 has stage 3 and
// build 1, giving 20.0.0f1.
TEST(PalVersion, TextForms) {
  struct Case {
    uint32_t word;
    const char *plain, *iface;
  } cases[] = {
      {0x1400C001, "20.0.0f1", "20.0.0f1"},
      {0x0110C004, "1.1.0f4", "1.1.0f4"},
      // 2.1.3, development, second number 5, build 17
      {(2u << 24) | (1u << 20) | (3u << 16) | (0u << 14) | (5u << 9) | 17u, "2.1.3d17", "2.1.3d5.17"},
      {(2u << 24) | (1u << 20) | (3u << 16) | (1u << 14) | (31u << 9) | 511u, "2.1.3a511", "2.1.3a31.511"},
      {(255u << 24) | (15u << 20) | (15u << 16) | (2u << 14) | 16383u, "255.15.15b16383", "255.15.15b16383"},
  };
  for (const Case &c : cases) {
    // 17 bytes hold the longest forms here, such as 255.15.15b16383 and its terminator.
    char buf[17];
    tSSVersion_toString(c.word, buf);
    EXPECT_STREQ(c.plain, buf);
    tSSVersion_toStringInterface(c.word, buf);
    EXPECT_STREQ(c.iface, buf);
    tSSVersion v{c.word};
    v.toString(buf);
    EXPECT_STREQ(c.plain, buf);
  }
}

TEST(PalVersion, CompareTable) {
  struct Case {
    uint32_t current, oldest;
    int32_t result;
  } cases[] = {
      {0x1400C001, 0x0110C004, 0},
      {0x0100C000, 0x0100C000, -50253},  // older than our oldest compatible
      {0x1500C000, 0x1500C000, -50252},  // requires a newer version than ours
      {0x0110C003, 0x0110C004, -50000},  // current older than its own oldest
      {0x0110C004, 0x0110C004, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.result, palCompareVersionForC(c.current, c.oldest)) << std::hex << c.current;
    EXPECT_EQ(c.result, palCompareVersion(tSSVersion{c.current}, tSSVersion{c.oldest}));
  }
  EXPECT_EQ(-50000, tSSVersion_check(1, 1, 1, 2));
  EXPECT_EQ(0x1400C001u, palGetCurrentVersionForC());
  EXPECT_EQ(0x0110C004u, palGetOldestCompatibleVersionForC());
  tSSVersion v{};
  palGetOldestCompatibleVersion(&v);
  EXPECT_EQ(0x0110C004u, v.word);
}

// palStriCmp returns the difference of the folded bytes. 'A' folds to 'a', but '[' is not folded,
// so the result is '[' minus 'a'.
TEST(PalStrings, Compare) {
  EXPECT_LT(palStriCmp("ABC", "abd"), 0);
  EXPECT_EQ(0, palStriCmp("HeLLo", "hello"));
  EXPECT_EQ(0, palStrnCmp("abc", "abd", 2));
  EXPECT_LT(palStrnCmp("abc", "abd", 3), 0);
  EXPECT_EQ(0, palStrnCmp("x", "y", 0));
  EXPECT_EQ(0, palStrniCmp("ABx", "aby", 2));
  EXPECT_GT(palStrCmp("\xff", "a"), 0);  // bytes compare unsigned
  EXPECT_EQ('[' - 'a', palStriCmp("[", "A"));  // only A-Z fold
  EXPECT_EQ(0, palStrCmp("", ""));
  EXPECT_EQ(5u, palStrLen("hello"));
}

TEST(PalStrings, BoundedCopyAndAppend) {
  char buf[8];
  memset(buf, '#', sizeof buf);
  // The size counts the terminator: size 1 writes only the terminator, longer sources are cut to
  // size - 1 characters, and size 0 writes nothing.
  palStrCpy(buf, "abc", 1);
  EXPECT_EQ(0, buf[0]);
  EXPECT_EQ('#', buf[1]);
  palStrCpy(buf, "abcdefg", 8);  // exactly size - 1
  EXPECT_STREQ("abcdefg", buf);
  palStrCpy(buf, "abcdefghijk", 8);
  EXPECT_STREQ("abcdefg", buf);
  palStrCpy(buf, "zz", 0);  // no room: nothing written
  EXPECT_STREQ("abcdefg", buf);

  memset(buf, '#', sizeof buf);
  // palStrnCpy copies at most count bytes, stops after the terminator, and pads nothing.
  palStrnCpy(buf, "abc", 3);  // count = length: unterminated
  EXPECT_EQ(0, memcmp(buf, "abc#", 4));
  palStrnCpy(buf, "ab", 8);  // stops after the terminator, no fill
  EXPECT_EQ(0, memcmp(buf, "ab\0#", 4));

  char cat[8] = "abcdefg";
  palStrCat(cat, "xyz", 8);  // already size - 1 long
  EXPECT_STREQ("abcdefg", cat);
  char cat2[8] = "ab";
  palStrCat(cat2, "cdefghijk", 8);
  EXPECT_STREQ("abcdefg", cat2);
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  // An unterminated destination is cut at size - 1, and a terminator is written there.
  palStrCat(unterminated, "x", 4);  // never reads past the size
  EXPECT_EQ(0, unterminated[3]);
}

TEST(PalStrings, NumberParsing) {
  struct Case {
    const char *text;
    uint32_t hex, dec;
  } cases[] = {
      {"0x1fZ", 31, 0}, {"1F", 31, 1},  {"0", 0, 0},       {"x12", 0, 0},        {"12ab", 0x12AB, 12},
      {"-5", 0, 0},     {"", 0, 0},     {"0X10", 16, 0},   {"4294967296", 0x94967296, 0},  // wraps modulo 2^32
      {" 7", 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.hex, palASCIIToU32Base16(c.text)) << c.text;
    EXPECT_EQ(c.dec, palASCIIToU32Base10(c.text)) << c.text;
  }
  EXPECT_EQ(0u, palASCIIToU32Base16(nullptr));
  EXPECT_EQ(0u, palASCIIToU32Base10(nullptr));
  // Decimal overflow wraps as well: 5000000000 minus 2^32 is 705032704.
  EXPECT_EQ(705032704u, palASCIIToU32Base10("5000000000"));
}

TEST(PalStrings, Formatting) {
  char buf[6] = "#####";
  // palSNPrintf returns the length the full text would have. It writes at most size - 1 characters
  // plus a terminator, and nothing at all for size 0.
  EXPECT_EQ(5, palSNPrintf(buf, 0, "%s", "hello"));
  EXPECT_STREQ("#####", buf);
  EXPECT_EQ(7, palSNPrintf(buf, sizeof buf, "%d", 1234567));
  EXPECT_STREQ("12345", buf);
  EXPECT_EQ(2, palSNPrintf(buf, sizeof buf, "%d", 42));
  EXPECT_STREQ("42", buf);
  char big[32];
  EXPECT_EQ(3, palSPrintf(big, "%s", "abc"));
  EXPECT_STREQ("abc", big);
}
