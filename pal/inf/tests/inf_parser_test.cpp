// The INF parser and the [Strings] substitution: accepted forms, refused
// forms, and hostile input that must end in a status, never a crash or hang.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "inf_fixture.h"

namespace {

// `dump` is the dumpInf text in FormsOfLinesAndTokens. In StringsSubstitution it is the expected
// first value of [S], and there an empty dump skips that check.
struct Case {
  const char *name;
  std::string text;
  int32_t status;
  std::string dump;  // checked when the status is 0
};

TEST(InfParser, FormsOfLinesAndTokens) {
  // Blanks that stand between separators become empty items. Quotes keep ; = and , and are
  // removed. A backslash followed by a line end joins the token with a space. Headers that differ
  // only in case merge into the first section. A token is limited to 1022 characters, and trailing
  // blanks count toward that limit before they are stripped.
  const std::vector<Case> cases = {
      {"empty", "", 0, ""},
      {"crlf and no final newline", "[S]\r\na=b\r\nc", 0, "[S] a=b; c;"},
      {"empty key between commas", "[S]\na, ,b", 0, "[S] a||b;"},
      {"key and equals only", "[S]\nk=", 0, "[S] k=;"},
      {"equals, comma, value", "[S]\nk=,x", 0, "[S] k=|x;"},
      {"value, two commas, value", "[S]\nk=a,,b", 0, "[S] k=a||b;"},
      {"quoted ; and =", "[S]\n\"a;b=c\" ; note", 0, "[S] a;b=c;"},
      {"fifth item quoted", "[S]\nk=1,2,3,4,\"x;y,z\"", 0, "[S] k=1|2|3|4|x;y,z;"},
      {"comment strips blanks", "[S]\nk=v   ; c\n; only a comment\n", 0, "[S] k=v;"},
      {"comma and backslash continue", "[S]\nk=a,\\\n b", 0, "[S] k=a|b;"},
      {"backslash joins a token", "[S]\nk=ab\\\ncd", 0, "[S] k=ab cd;"},
      {"backslash, blanks, letter", "[S]\nk=PCI\\  VEN_1", 0, "[S] k=PCI\\VEN_1;"},
      {"backslash kept", "[S]\nk=x\\y", 0, "[S] k=x\\y;"},
      {"header without ]", "[Sec\nk=v", 0, "[Sec] k=v;"},
      {"headers differ in case", "[s]\na\n[x]\n[S]\nb", 0, "[s] a; b; [x]"},
      {"two quotes", "[S]\nk=\"\"", 0, "[S] k=;"},
      {"blanks inside quotes at the end", "[S]\nk=\"ab  \"", 0, "[S] k=ab;"},
      {"open group keeps the line feed", "[S]\nk=%ab\nx", 0, "[S] k=%ab\n; x;"},
      {"percent and bracket groups kept", "[S]\nk=%a,b% [c=d]", 0, "[S] k=%a,b% [c=d];"},
      {"NUL ends a token's text", std::string("[S]\nk=ab\0cd\n", 12), 0, "[S] k=ab;"},
      {"text before a section", "a=b", kPalErrTokenUnknown, ""},
      {"line begins with =", "[S]\n=a", kPalErrTokenUnknown, ""},
      {"separator after a header", "[S] = x", kPalErrTokenUnknown, ""},
      {"second equals", "[S]\na=b=c", kPalErrTokenUnknown, ""},
      {"lone CR splits a line", "[S]\na\rb", kPalErrTokenUnknown, ""},
      {"ends inside a continuation", "[S]\na\\", kPalErrTokenUnknown, ""},
      {"1022 characters", "[S]\nk=" + std::string(1022, 'x'), 0, "[S] k=" + std::string(1022, 'x') + ";"},
      {"1023 characters", "[S]\nk=" + std::string(1023, 'x'), kPalErrTokenUnknown, ""},
      {"1022 and blanks", "[S]\nk=" + std::string(1022, 'x') + "  ", kPalErrTokenUnknown, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parseInf(c.text);
    EXPECT_EQ(p.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(dumpInf(*p.file), c.dump);
    }
    // The same text fed one byte at a time builds the same model.
    Parsed q = parseInf(c.text, true, 1);
    EXPECT_EQ(q.status, p.status);
    if (c.status == 0) {
      EXPECT_EQ(dumpInf(*q.file), c.dump);
    }
  }
}

TEST(InfParser, StringsSubstitution) {
  const std::string strings = "[Strings]\nMfgName=Maker\nOther\nLong=" + std::string(1000, 'L') + "\n";
  // A [Strings] key that begins with the name matches it (%Mfg% finds MfgName), and %% matches the
  // first line. Each value is substituted once, so %B% inside A's value stays. 8 × 1000 + 191 =
  // 8191 characters fit; one more gives kPalErrMemoryFull.
  const std::vector<Case> cases = {
      {"a name", strings + "[S]\nk=%MfgName%", 0, "Maker"},
      {"any case", strings + "[S]\nk=%mfgname% x", 0, "Maker x"},
      {"unknown name stays", strings + "[S]\nk=%Nope%", 0, "%Nope%"},
      {"a key that begins with the name", strings + "[S]\nk=%Mfg%", 0, "Maker"},
      {"%% is the first line", strings + "[S]\nk=a%%b", 0, "aMakerb"},
      {"no value: the second sign opens the next pair", strings + "[S]\nk=%Other%MfgName%", 0, "%OtherMaker\n"},
      {"inserted text not scanned", "[Strings]\nA=%B%\nB=x\n[S]\nk=%A%", 0, "%B%"},
      {"keys too", strings + "[S]\n%MfgName%=v", 0, ""},
      {"no strings section", "[S]\nk=%MfgName%", 0, "%MfgName%"},
      {"8191 characters", strings + "[S]\nk=%Long%%Long%%Long%%Long%%Long%%Long%%Long%%Long%" + std::string(191, 'x'),
       0, ""},
      {"8192 characters", strings + "[S]\nk=%Long%%Long%%Long%%Long%%Long%%Long%%Long%%Long%" + std::string(192, 'x'),
       kPalErrMemoryFull, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parseInf(c.text);
    ASSERT_EQ(p.status, c.status);
    if (c.status) continue;
    tDevInfSection *s = p.file->findSection("S");
    ASSERT_NE(s, nullptr);
    tDevInfLine *line = s->line(0);
    if (!c.dump.empty()) {
      EXPECT_STREQ(line->item(kDevInfValues, 0), c.dump.c_str());
    }
  }
  // Keys are substituted as well as values.
  Parsed keys = parseInf(strings + "[S]\n%MfgName%=v");
  EXPECT_STREQ(keys.file->findSection("S")->line(0)->item(kDevInfKeys, 0), "Maker");
  Parsed longest =
      parseInf(strings + "[S]\nk=%Long%%Long%%Long%%Long%%Long%%Long%%Long%%Long%" + std::string(191, 'x'));
  EXPECT_EQ(strlen(longest.file->findSection("S")->line(0)->item(kDevInfValues, 0)), 8191u);
  // The strings section itself stays as written; getString answers as the
  // substitution does.
  Parsed s = parseInf("[Strings]\nA=%B%\nB=x\n[S]\nk=1");
  // "strings" finds [Strings] although the case differs; that section is not itself substituted.
  EXPECT_STREQ(s.file->findSection("strings")->line(0)->item(kDevInfValues, 0), "%B%");
  EXPECT_STREQ(s.file->getString("%b%", 0, 2), "x");
  EXPECT_EQ(s.file->getString("%c%", 0, 2), nullptr);
}

// Hostile texts: every one ends with a status of the model, never a crash,
// and large ones without a cost quadratic in their size.
TEST(InfParser, HostileTexts) {
  // A fixed seed makes every run feed the same texts.
  std::mt19937 random(45);
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    std::string t(size_t(random() % 4096), 0);
    for (char &c : t) c = char(random());
    texts.push_back(t);
    texts.push_back("[S]\n" + t);
  }
  const char *alphabet = "[]%\"$;,=\\\r\n aZ";
  for (int i = 0; i < 300; ++i) {
    std::string t = "[Strings]\na=%a%%a%\n[S]\n";
    // The alphabet has 14 characters; index 14 of random() % 15 is its terminator, so NUL bytes
    // are mixed in too.
    for (int k = 0; k < 2000; ++k) t += alphabet[random() % 15];
    texts.push_back(t);
  }
  texts.push_back("[S]\nk=\"unterminated\n[T]\nx");
  texts.push_back("[S]\nk=[never closed");
  texts.push_back(std::string(1 << 20, 'x'));
  // 1 MiB with no section header, and a key followed by a megabyte of commas.
  texts.push_back("[S]\nk" + std::string(1 << 20, ','));
  for (const std::string &t : texts) {
    Parsed p = parseInf(t);
    EXPECT_TRUE(p.status == 0 || p.status == kPalErrTokenUnknown || p.status == kPalErrMemoryFull) << p.status;
  }

  // Many sections and many substitutions against a large [Strings] section.
  std::string big = "[Strings]\n";
  for (int i = 0; i < 60000; ++i) big += "n" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  // Section s0 refers to n59999, so S0 (found regardless of case) reads v59999. The count is the
  // 60000 sections plus [Strings].
  for (int i = 0; i < 60000; ++i) big += "[s" + std::to_string(i) + "]\nk=%n" + std::to_string(59999 - i) + "%\n";
  Parsed p = parseInf(big);
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.file->sectionCount(), 60001u);
  EXPECT_STREQ(p.file->findSection("S0")->line(0)->item(kDevInfValues, 0), "v59999");
  // n1 is a prefix of n10, n100 ...: the first line in file order wins.
  Parsed prefix = parseInf("[Strings]\nn10=ten\nn1=one\n[S]\nk=%n1%");
  // n10 comes first in file order and begins with n1, so %n1% reads "ten".
  EXPECT_STREQ(prefix.file->findSection("S")->line(0)->item(kDevInfValues, 0), "ten");
}

}  // namespace
