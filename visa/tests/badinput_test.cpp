// Hostile input at the resource-manager entries (names, search expressions,
// handles) and in the files the library reads (visaconf.ini, carriol
// descriptors): each gives its status, nothing crashes or overruns (the
// suite runs under the sanitizers, with call tracing on so the traced
// copies of the arguments are exercised too).
#include "qv/visa/visacarriol.h"

#include <gtest/gtest.h>

#include <string>

#include <qv/testing/fixtures/visa/visa_test_env.h>

using namespace visatest;

namespace {

// Names of 255 characters sit one below the 256 at which the parse entries refuse a name outright.
// The "::INSTR" retry adds 7 characters, so 248 + 7 = 255 still fits, while 255 + 7 = 262 does
// not, and that retry is skipped.
const std::string kLong255(255, 'A');

// The start of a file's text on one line, for traces.
std::string oneLine(const std::string &text) {
  // The text is cut to 80 characters so that the 100000-character files stay readable in traces;
  // substr from position 0 also works on an empty text.
  std::string s = text.substr(0, 80);
  // Newlines become '|' so the trace stays on one line.
  for (char &c : s)
    if (c == '\n') c = '|';
  return s;
}

// The suite lays out one installation for all its tests, and each test opens its own default
// resource manager.
class BadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The alias items test the alias reader: a 250-character name, a resource longer than the
    // reader keeps, and an item with unbalanced quotes. ParseNames expects the first two names to
    // resolve and the last two not to.
    layoutInstallation(true,
                       "[ALIASES]\nNumAliases=4\n"
                       "Alias0=\"'scope','TEST0::1::INSTR'\"\n"
                       "Alias1=\"'" + std::string(250, 'L') + "','TEST0::2::INSTR'\"\n"
                       "Alias2=\"'x','" + std::string(400, 'R') + "'\"\n"  // cut by the 256-character reader
                       "Alias3=\"'''','\"\n");
  }
  // If the open fails, rm stays 0 and TearDown closes nothing.
  void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS); }
  void TearDown() override {
    if (rm) viClose(rm);
  }
  ViSession rm = 0;
};

TEST_F(BadInput, ParseNames) {
  // Every name goes through viParseRsrc and viParseRsrcEx, and both must give the same status.
  struct {
    std::string name;
    ViStatus expect;
  } cases[] = {
      {"", VI_ERROR_RSRC_NFOUND},
      {kLong255, VI_ERROR_RSRC_NFOUND},  // too long for the "::INSTR" retry, which is skipped
      {std::string(248, 'A'), VI_ERROR_RSRC_NFOUND},  // just room for the retry
      {std::string(256, 'A'), VI_ERROR_INV_RSRC_NAME},
      {std::string(300, 'A'), VI_ERROR_INV_RSRC_NAME},
      {std::string(4096, ':'), VI_ERROR_INV_RSRC_NAME},
      {std::string(70000, 'A'), VI_ERROR_INV_RSRC_NAME},
      {"visa:/" + std::string(250, 'A'), VI_ERROR_INV_RSRC_NAME},  // the prefix counts
      {"visa:/", VI_ERROR_RSRC_NFOUND},
      {"visa://", VI_ERROR_RSRC_NFOUND},
      {"/", VI_ERROR_RSRC_NFOUND},
      {"//", VI_ERROR_RSRC_NFOUND},
      {"TEST0::1::INSTR\xff", VI_ERROR_RSRC_NFOUND},
      {"\x01\x7f\x80\xfe", VI_ERROR_RSRC_NFOUND},
      {"TEST0::1::INSTR\n", VI_ERROR_RSRC_NFOUND},
      {"?*", VI_ERROR_RSRC_NFOUND},
      {"[{(", VI_ERROR_RSRC_NFOUND},
      {"TEST9::1", VI_ERROR_INTF_NUM_NCONFIG},
      {"TEST1::5", VI_SUCCESS},
      {"scope", VI_SUCCESS},
      {std::string(250, 'l'), VI_SUCCESS},  // the longest alias, any case
      {"x", VI_ERROR_RSRC_NFOUND},          // its resource was cut and matches nothing
      {"'", VI_ERROR_RSRC_NFOUND},          // a malformed item is no alias
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40) + " (" + std::to_string(c.name.size()) + " chars)");
    ViUInt16 type = 7, num = 7;
    EXPECT_EQ(viParseRsrc(rm, c.name.c_str(), &type, &num), c.expect);
    char cls[256], expanded[256], alias[256];
    // Each output buffer gets its own fill byte, so a buffer the call never wrote can be told
    // apart from one it wrote.
    memset(cls, 'c', sizeof cls);
    memset(expanded, 'e', sizeof expanded);
    memset(alias, 'a', sizeof alias);
    const ViStatus ex = viParseRsrcEx(rm, c.name.c_str(), &type, &num, cls, expanded, alias);
    EXPECT_EQ(ex, c.expect);
    // Each buffer is left as passed (the name was refused before any was
    // touched) or holds a terminated string.
    for (const char *b : {cls, expanded, alias})
      EXPECT_TRUE(strnlen(b, 256) < 256 || std::string(b, 256) == std::string(256, b[0]));
    // The three string outputs are optional: passing null for them must not change the status.
    EXPECT_EQ(viParseRsrcEx(rm, c.name.c_str(), &type, &num, nullptr, nullptr, nullptr), c.expect);
  }
}

TEST_F(BadInput, ParseArgumentsAndHandles) {
  ViUInt16 type = 0, num = 0;
  ViSession vi = 0;
  // The instrument session is a live object of the wrong kind, so the resource-manager entries
  // answer VI_ERROR_NSUP_OPER rather than VI_ERROR_INV_OBJECT.
  ASSERT_EQ(viOpen(rm, "TEST0::1::INSTR", 0, 0, &vi), VI_SUCCESS);
  // This handle was once valid, and closing it at once leaves a stale value the library must
  // refuse.
  ViSession closedRm = 0;
  ASSERT_EQ(viOpenDefaultRM(&closedRm), VI_SUCCESS);
  ASSERT_EQ(viClose(closedRm), VI_SUCCESS);
  ViFindList list = 0;
  char desc[256];
  // A live find list is expected to count as an invalid object for the resource-manager entries,
  // just like unused or closed handles.
  ASSERT_EQ(viFindRsrc(rm, "?*", &list, nullptr, desc), VI_SUCCESS);
  struct {
    ViSession handle;
    ViStatus expect;
  } handles[] = {
      {0, VI_ERROR_INV_OBJECT},        {0xFFFF, VI_ERROR_INV_OBJECT}, {0xFFFFFFFF, VI_ERROR_INV_OBJECT},
      {0x10001001, VI_ERROR_INV_OBJECT}, {closedRm, VI_ERROR_INV_OBJECT}, {list, VI_ERROR_INV_OBJECT},
      {vi, VI_ERROR_NSUP_OPER},        {0x0FFF, VI_ERROR_INV_OBJECT},   // a session slot never used
  };
  for (const auto &h : handles) {
    SCOPED_TRACE(h.handle);
    EXPECT_EQ(viParseRsrc(h.handle, "TEST0::1::INSTR", &type, &num), h.expect);
    EXPECT_EQ(viParseRsrcEx(h.handle, "TEST0::1::INSTR", &type, &num, nullptr, nullptr, nullptr), h.expect);
    // l starts at 5 so that the check below proves a failing viFindRsrc writes 0 to the list
    // output.
    ViFindList l = 5;
    EXPECT_EQ(viFindRsrc(h.handle, "?*", &l, nullptr, desc), h.expect);
    EXPECT_EQ(l, 0u);
  }
  // A null name is an invalid name, while a null type or number output is a user-buffer error,
  // even when the name is good.
  EXPECT_EQ(viParseRsrc(rm, nullptr, &type, &num), VI_ERROR_INV_RSRC_NAME);
  EXPECT_EQ(viParseRsrc(rm, "TEST0::1::INSTR", nullptr, &num), VI_ERROR_USER_BUF);
  EXPECT_EQ(viParseRsrc(rm, "TEST0::1::INSTR", &type, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(viParseRsrcEx(rm, nullptr, &type, &num, nullptr, nullptr, nullptr), VI_ERROR_INV_RSRC_NAME);
  EXPECT_EQ(viParseRsrcEx(rm, "TEST0::1::INSTR", nullptr, nullptr, nullptr, nullptr, nullptr), VI_ERROR_USER_BUF);

  // viFindNext on what is not a live find list.
  for (ViFindList bad : {ViFindList(0), ViFindList(0x2FFF), ViFindList(0xFFFFFFFF), ViFindList(rm)}) {
    SCOPED_TRACE(bad);
    // desc starts as "junk" so that the check below proves a failing viFindNext empties the
    // caller's buffer.
    strcpy(desc, "junk");
    EXPECT_EQ(viFindNext(bad, desc), VI_ERROR_INV_OBJECT);
    EXPECT_STREQ(desc, "");
    EXPECT_EQ(viFindNext(bad, nullptr), VI_ERROR_INV_OBJECT);
  }
  EXPECT_EQ(viFindNext(vi, desc), VI_ERROR_NSUP_OPER);
  // The list is still live here, so the null buffer is the only fault, and the list can still be
  // closed after it.
  EXPECT_EQ(viFindNext(list, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(viClose(list), VI_SUCCESS);
  // The same value that worked before viClose is refused after it.
  EXPECT_EQ(viFindNext(list, desc), VI_ERROR_INV_OBJECT);  // closed
}

TEST_F(BadInput, FindExpressions) {
  // 5000 levels of parentheses are refused, while the nine levels in the cases below are accepted,
  // so depth has a bound somewhere between the two.
  const std::string deep = std::string(5000, '(') + "TEST?*" + std::string(5000, ')');
  struct {
    std::string expr;
    ViStatus expect;
    // count is the number of matches viFindRsrc reports: "?*" finds 3 resources in this
    // installation and TEST0 finds 2.
    ViUInt32 count;
  } cases[] = {
      {"", VI_ERROR_INV_EXPR, 0},
      {"{VI_ATTR_INTF_NUM==0}", VI_ERROR_INV_EXPR, 0},
      {std::string(300, 'A'), VI_ERROR_RSRC_NFOUND, 0},
      {std::string(4096, '?'), VI_ERROR_RSRC_NFOUND, 0},
      {std::string(70000, 'A'), VI_ERROR_RSRC_NFOUND, 0},
      {"?" + std::string(70000, '*'), VI_SUCCESS, 3},
      {std::string(70000, '*'), VI_ERROR_INV_EXPR, 0},
      {std::string(300, '?') + "*", VI_ERROR_RSRC_NFOUND, 0},
      {"TEST[", VI_ERROR_INV_EXPR, 0},
      {"TEST[0-", VI_ERROR_INV_EXPR, 0},
      {std::string(70000, '['), VI_ERROR_INV_EXPR, 0},
      {"TEST0?*{", VI_SUCCESS, 2},  // the attribute part belongs to the carriol
      {"TEST0?*{{{{" + std::string(70000, '{'), VI_SUCCESS, 2},
      {"?*{VI_ATTR_MANF_NAME==\"abc}", VI_ERROR_INV_EXPR, 0},  // quote left open
      {"\"?*", VI_ERROR_INV_EXPR, 0},                           // quote before the brace
      {deep, VI_ERROR_INV_EXPR, 0},
      {"(((((((((TEST0?*)))))))))", VI_SUCCESS, 2},
      {"TEST0::1::INSTR\xff", VI_ERROR_RSRC_NFOUND, 0},
      {"\x01\x7f\x80\xfe?*", VI_ERROR_RSRC_NFOUND, 0},
      {"\\xff\\x80?*", VI_ERROR_RSRC_NFOUND, 0},
      {"test0::1::instr", VI_SUCCESS, 1},
      {"visa://" + std::string(70000, 'h') + "/?*", VI_ERROR_RSRC_NFOUND, 0},  // remote: not this carriol's
      {"visa://", VI_ERROR_INV_EXPR, 0},
      {"visa:/", VI_ERROR_INV_EXPR, 0},
      {"//", VI_ERROR_INV_EXPR, 0},
      {"?*|" + std::string(3000, '|'), VI_ERROR_INV_EXPR, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expr.substr(0, 40) + " (" + std::to_string(c.expr.size()) + " chars)");
    // Both outputs start at 9, so each failing case proves that list and count are set to 0.
    ViFindList list = 9;
    ViUInt32 count = 9;
    char desc[256];
    memset(desc, 'd', sizeof desc);
    EXPECT_EQ(viFindRsrc(rm, c.expr.c_str(), &list, &count, desc), c.expect);
    EXPECT_EQ(count, c.count);
    // desc follows the same rule as the parse buffers: terminated, or still all fill bytes.
    EXPECT_TRUE(strnlen(desc, 256) < 256 || std::string(desc, 256) == std::string(256, 'd'));
    if (c.expect == VI_SUCCESS) {
      EXPECT_NE(list, 0u);
      // Each successful list is closed so that no find list stays open into the next case.
      EXPECT_EQ(viClose(list), VI_SUCCESS);
    } else {
      EXPECT_EQ(list, 0u);
    }
  }
  char desc[256];
  // A null expression is checked before the null list and count outputs.
  EXPECT_EQ(viFindRsrc(rm, nullptr, nullptr, nullptr, desc), VI_ERROR_INV_EXPR);
  // With a valid expression, the null list output is what gets reported.
  EXPECT_EQ(viFindRsrc(rm, "?*", nullptr, nullptr, nullptr), VI_ERROR_USER_BUF);
}

// Each case runs in a fresh process, which loads the carriols and reads
// visaconf.ini at its first viOpenDefaultRM.
class BadFiles : public ::testing::Test {
 protected:
  // The preferences directory and the test carriol log are removed so nothing written by an
  // earlier case carries over.
  void SetUp() override {
    fs::remove_all("/Library/Preferences/QVvisa");
    fs::remove("/tmp/testcarriol.log");
  }
  // Returns the peer's answer to "rm". If that answer starts with "00000000" or "3fff0077", the
  // peer also opens TEST0::1::INSTR. Only an open answer that does not start with "00000000" is
  // appended, so a library that started and can open compares equal to the bare answer.
  static std::string rmAnswer() {
    Peer p;
    std::string answer = p.cmd("rm");
    if (answer.rfind("00000000", 0) == 0 || answer.rfind("3fff0077", 0) == 0) {
      // A library that started must also work.
      std::string open = p.cmd("open TEST0::1::INSTR 0 0");
      if (open.rfind("00000000", 0) != 0) answer += " open " + open;
    }
    return answer;
  }
};

TEST_F(BadFiles, Descriptors) {
  const std::string good = "LibName0=TestLink.bundle\n";
  // Each text becomes the carriol descriptor test.ini. The cases show that a declared count larger
  // than the carriols that load gives the same answer as a library that fails to load.
  // Concatenating onto std::string keeps the 200000 NUL bytes, which a C string would end at.
  struct {
    std::string text;
    const char *answer;
  } cases[] = {
      {"", "bfff009e 0"},
      {"[CARRIOLS]\n" + good, "bfff009e 0"},  // no count
      {"[CARRIOLS]\nNumberOfCarriols=abc\n" + good, "bfff009e 0"},
      {"[CARRIOLS]\nNumberOfCarriols=-5\n" + good, "bfff009e 0"},
      {"[CARRIOLS]\nNumberOfCarriols=0x10\n" + good, "bfff009e 0"},  // read as 0
      {"[CARRIOLS]\nNumberOfCarriols=1\n", "bfff009e 0"},            // no LibName
      {"[CARRIOLS]\nNumberOfCarriols=1\nLibName0=" + std::string(5000, 'x') + "\n", "bfff009e 0"},
      {"[CARRIOLS]\nNumberOfCarriols=1\nLibName0=../../../../etc/passwd\n", "bfff009e 0"},
      {"[CARRIOLS]\nNumberOfCarriols=1\nLibName0=\xff\xfe\x01\n", "bfff009e 0"},
      {"[CARRIOLS]\nNumberOfCarriols=1\ncarriolEnabled0=zz\n" + good, "bfff009e 0"},  // "zz" reads as 0: disabled
      {"[CARRIOLS]\nNumberOfCarriols=99999999999999999999\n" + good, "bfff009e 0"},   // -1 in 32 bits
      {"[CARRIOLS]\nNumberOfCarriols=2147483647\n" + good, "3fff0077 4097"},
      {"[CARRIOLS]\nNumberOfCarriols=3\nLibName0=TestLink.bundle\nLibName1=TestLink.bundle\ncarriolEnabled2=0\n",
       "00000000 4097"},
      {"[CARRIOLS\nNumberOfCarriols=1\n" + good, "bfff009e 0"},  // broken section header
      {"[" + std::string(100000, 'S') + "]\nNumberOfCarriols=1\n" + good, "bfff009e 0"},
      {"[CARRIOLS]\n" + std::string(100000, 'k') + "=1\nNumberOfCarriols=1\n" + good, "00000000 4097"},
      {"[CARRIOLS]\nNumberOfCarriols=1\n" + good + std::string(200000, '\0'), "00000000 4097"},
      {std::string(100000, '\n') + "[CARRIOLS]\nNumberOfCarriols=1\n" + good, "00000000 4097"},
      // A carriol that is there but does not load is not counted as loaded.
      {"[CARRIOLS]\nNumberOfCarriols=2\n" + good + "LibName1=/tmp/Broken.so\n", "3fff0077 4097"},
      {"[CARRIOLS]\nNumberOfCarriols=1\nLibName0=/tmp/Broken.so\n", "bfff009e 0"},
  };
  // Written once for the last two cases: a file that exists and is long enough to read, but is
  // text and not a shared object.
  writeFile("/tmp/Broken.so", "not a shared object, just text long enough to be read as a header\n");
  for (const auto &c : cases) {
    SCOPED_TRACE(oneLine(c.text));
    // Each case starts from a freshly laid out installation, then replaces test.ini with its own
    // text.
    layoutInstallation(true);
    writeFile(kCarriolDir / "test.ini", c.text);
    EXPECT_EQ(rmAnswer(), c.answer);
  }
}

TEST_F(BadFiles, Configuration) {
  // Each text is passed as the configuration text of the installation. The last case passes 18 as
  // the length because the literal holds a NUL: 4 bytes + 13 for "[VISA-CONFIG]" + 1 newline = 18,
  // and without the length the string would end after 2 bytes.
  struct {
    std::string text;
    const char *answer;
  } cases[] = {
      {"[VISA-CONFIG]\nSharedMemSize=abc\n", "bfff0000 0"},  // size 0: the services cannot start
      {"[VISA-CONFIG]\nSharedMemSize=-1\n", "bfff0000 0"},
      {"[VISA-CONFIG]\nSharedMemSize=99999999999999999999\n", "bfff0000 0"},
      {"[VISA-CONFIG]\nMaxNumResources=0\n", "bfff0000 0"},
      {"[VISA-CONFIG]\nMaxNumResources=-1\n", "bfff0000 0"},
      {"[VISA-CONFIG]\nMaxNumResources=100000\n", "bfff0000 0"},  // more records than the segment holds
      {"[VISA-CONFIG]\nNumSystemSems=0\n", "bfff0000 0"},
      {"[VISA-CONFIG]\nNumSystemSems=4000000000\n", "bfff0000 0"},
      {"[VISA-CONFIG]\nNumProcessSems=-3\n", "bfff0000 0"},
      {"[VISA-CONFIG]\nInternalCleanupTimeout=-1\nSleepAfterPolls=abc\nSleepAfterPollsTimeout=99999999999\n",
       "00000000 4097"},
      {"[VISA-CONFIG]\nUnloadCarriols=70000\nShowRegisteredDevOnly=-99999\n", "00000000 4097"},
      {"[ALIASES]\nNumAliases=32767\n", "00000000 4097"},  // items missing
      {"[ALIASES]\nNumAliases=-1\nAlias0=\"'a','b'\"\n", "00000000 4097"},
      {"[ALIASES]\nNumAliases=1\nAlias0=" + std::string(100000, '\'') + "\n", "00000000 4097"},
      {"[VISA-CONFIG]\nSharedMemSize=" + std::string(100000, '9') + "\n", "bfff0000 0"},
      {"[VISA-CONFIG]\n" + std::string(100000, 'x') + "\n", "00000000 4097"},
      {std::string("\xff\xfe\x00\x01[VISA-CONFIG]\n", 18), "00000000 4097"},
  };
  // Bad sizes, resource counts and semaphore counts keep the library from starting. Bad timeouts,
  // flags and alias items still give a library that starts and opens.
  for (const auto &c : cases) {
    SCOPED_TRACE(oneLine(c.text));
    layoutInstallation(true, c.text);
    EXPECT_EQ(rmAnswer(), c.answer);
  }
}

}  // namespace
