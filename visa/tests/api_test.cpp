#include "qv/visa/visacarriol.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <qv/testing/doubles/trace-engine/GlintDouble.h>
#include <qv/testing/fixtures/visa/visa_test_env.h>

using namespace visatest;

namespace {

const char *const kAliases =
    "[VISA-CONFIG]\n"
    "[ALIASES]\n"
    "NumAliases=3\n"
    "Alias0=\"'myDmm','TCPIP0::1.2.3.4::INSTR'\"\n"
    "Alias1=\"'scope','TEST0::1::INSTR'\"\n"
    "Alias2=\"'broken'\"\n";

class Api : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { layoutInstallation(true, kAliases); }
  void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS); }
  void TearDown() override {
    if (rm) viClose(rm);
  }
  ViSession open(const char *name, ViAccessMode mode = VI_NULL) {
    ViSession vi = 0;
    EXPECT_EQ(viOpen(rm, name, mode, 0, &vi), VI_SUCCESS) << name;
    return vi;
  }
  ViSession rm = 0;
};

using Clock = std::chrono::steady_clock;
std::string hex(ViStatus st) {
  char buf[16];
  snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(st));
  return buf;
}

long msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST_F(Api, ResourceManagerLifecycleInitialisesCarriolsWithoutReloading) {
  EXPECT_EQ(rm, 0x1001u);
  ViSession second = 0;
  ASSERT_EQ(viOpenDefaultRM(&second), VI_SUCCESS);
  EXPECT_EQ(second, 0x1002u);
  int inits = countLines(carriolLog(), "init");
  EXPECT_EQ(viClose(second), VI_SUCCESS);
  EXPECT_EQ(viClose(rm), VI_SUCCESS);
  EXPECT_EQ(countLines(carriolLog(), "final"), countLines(carriolLog(), "init"));
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  EXPECT_EQ(rm, 0x1001u);  // the freed slot comes back
  auto log = carriolLog();
  EXPECT_EQ(countLines(log, "init"), inits + 1);
  EXPECT_EQ(countLines(log, "load"), 1);  // loaded once, kept loaded
  EXPECT_EQ(viClose(VI_NULL), VI_WARN_NULL_OBJECT);
  EXPECT_EQ(viClose(0x2FFF), VI_ERROR_INV_OBJECT);
}

TEST_F(Api, FindRsrc) {
  struct {
    const char *expr;
    ViStatus status;
    ViUInt32 count;
    const char *first;
  } cases[] = {
      {"?*", VI_SUCCESS, 3, "TEST0::1::INSTR"},
      {"test0?*instr", VI_SUCCESS, 2, "TEST0::1::INSTR"},  // local expressions are upper-cased
      {"TEST1::?*", VI_SUCCESS, 1, "TEST1::5::INSTR"},
      {"visa:/?*", VI_SUCCESS, 3, "visa:/TEST0::1::INSTR"},  // remote form: names get the prefix
      {"?*{VI_ATTR_MANF_NAME==\"abc\"}", VI_SUCCESS, 3, "TEST0::1::INSTR"},
      {"GPIB?*", VI_ERROR_RSRC_NFOUND, 0, ""},
      {"[", VI_ERROR_INV_EXPR, 0, ""},
      {"{x}", VI_ERROR_INV_EXPR, 0, "junk"},  // refused before the description is touched
      {"", VI_ERROR_INV_EXPR, 0, "junk"},
      {"?*\"", VI_ERROR_INV_EXPR, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expr);
    int findsBefore = countLines(carriolLog(), "find");
    ViFindList list = 0;
    ViUInt32 count = 99;
    char desc[256] = "junk";
    EXPECT_EQ(viFindRsrc(rm, c.expr, &list, &count, desc), c.status);
    EXPECT_EQ(count, c.count);
    EXPECT_STREQ(desc, c.first);
    if (c.status != VI_SUCCESS) {
      EXPECT_EQ(list, 0u);
      continue;
    }
    // Two tables share one search function: it runs once per search.
    EXPECT_EQ(countLines(carriolLog(), "find"), findsBefore + 1);
    EXPECT_EQ(list & 0xF000, 0x2000u);
    for (ViUInt32 i = 1; i < c.count; ++i) EXPECT_EQ(viFindNext(list, desc), VI_SUCCESS);
    EXPECT_EQ(viFindNext(list, desc), VI_ERROR_RSRC_NFOUND);
    EXPECT_STREQ(desc, "");
    EXPECT_EQ(viClose(list), VI_SUCCESS);
  }
  char desc[256];
  EXPECT_EQ(viFindRsrc(rm, "?*", nullptr, nullptr, nullptr), VI_ERROR_USER_BUF);
  ViSession vi = open("TEST0::1::INSTR");
  EXPECT_EQ(viFindRsrc(vi, "?*", nullptr, nullptr, desc), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(viFindNext(vi, desc), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(viFindNext(0x2ABC, desc), VI_ERROR_INV_OBJECT);
}

TEST_F(Api, FindWithoutListKeepsNoListOpen) {
  ViUInt32 count = 0;
  char desc[256];
  int closes = countLines(carriolLog(), "close findlist");
  ASSERT_EQ(viFindRsrc(rm, "?*", nullptr, &count, desc), VI_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_STREQ(desc, "TEST0::1::INSTR");
  EXPECT_EQ(countLines(carriolLog(), "close findlist"), closes + 1);  // closed at once
}

TEST_F(Api, ParseRsrc) {
  struct {
    const char *name;
    ViStatus status;
    ViUInt16 num;
    const char *cls, *expanded, *alias;
  } cases[] = {
      {"TEST0::1::INSTR", VI_SUCCESS, 0, "INSTR", "TEST0::1::INSTR", "scope"},
      {"test1::5::instr", VI_SUCCESS, 1, "INSTR", "TEST1::5::INSTR", ""},
      {"TEST1::5", VI_SUCCESS, 1, "INSTR", "TEST1::5::INSTR", ""},  // retried with ::INSTR
      {"visa:/TEST0::2::INSTR", VI_SUCCESS, 0, "INSTR", "TEST0::2::INSTR", ""},
      {"/TEST0::2::INSTR", VI_SUCCESS, 0, "INSTR", "TEST0::2::INSTR", ""},
      {"scope", VI_SUCCESS, 0, "INSTR", "TEST0::1::INSTR", "scope"},      // alias
      {"SCOPE", VI_SUCCESS, 0, "INSTR", "TEST0::1::INSTR", "scope"},
      {"myDmm", VI_ERROR_RSRC_NFOUND, 0, "", "TCPIP0::1.2.3.4::INSTR", ""},  // alias of an unserved bus
      {"TEST9::1::INSTR", VI_ERROR_INTF_NUM_NCONFIG, 0, "", "", ""},
      {"GPIB0::5::INSTR", VI_ERROR_RSRC_NFOUND, 0, "", "", ""},
      {"broken", VI_ERROR_RSRC_NFOUND, 0, "", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ViUInt16 type = 0, num = 77;
    char cls[256] = "x", expanded[256] = "x", alias[256] = "x";
    EXPECT_EQ(viParseRsrcEx(rm, c.name, &type, &num, cls, expanded, alias), c.status);
    EXPECT_STREQ(cls, c.cls);
    EXPECT_STREQ(expanded, c.expanded);
    EXPECT_STREQ(alias, c.alias);
    if (c.status == VI_SUCCESS) {
      EXPECT_EQ(type, 100);
      EXPECT_EQ(num, c.num);
      type = num = 0;
      EXPECT_EQ(viParseRsrc(rm, c.name, &type, &num), VI_SUCCESS);
      EXPECT_EQ(type, 100);
    }
  }
  ViUInt16 type, num;
  EXPECT_EQ(viParseRsrc(rm, std::string(256, 'T').c_str(), &type, &num), VI_ERROR_INV_RSRC_NAME);
  EXPECT_EQ(viParseRsrc(rm, nullptr, &type, &num), VI_ERROR_INV_RSRC_NAME);
  EXPECT_EQ(viParseRsrc(rm, "TEST0::1::INSTR", nullptr, &num), VI_ERROR_USER_BUF);
  EXPECT_EQ(viParseRsrc(0x1FFF, "TEST0::1::INSTR", &type, &num), VI_ERROR_INV_OBJECT);
}

// Aliases follow the file: a rewrite is seen at the next lookup (however
// the library keeps what it read), and a name its writer stored escaped is
// looked up and reported as it was given.
TEST_F(Api, AliasesFollowTheFile) {
  auto parse = [&](const char *name, std::string *expanded, std::string *alias) {
    ViUInt16 type = 0, num = 0;
    char cls[256] = "", e[256] = "", a[256] = "";
    const ViStatus st = viParseRsrcEx(rm, name, &type, &num, cls, e, a);
    *expanded = e;
    *alias = a;
    return st;
  };
  std::string expanded, alias;
  ASSERT_EQ(parse("scope", &expanded, &alias), VI_SUCCESS);
  EXPECT_EQ(expanded, "TEST0::1::INSTR");
  EXPECT_EQ(parse("probe", &expanded, &alias), VI_ERROR_RSRC_NFOUND);

  writeFile(kPrefs / "visaconf.ini",
            "[ALIASES]\nNumAliases=3\nAlias0=\"'scope','TEST0::2::INSTR'\"\nAlias1=\"'probe','TEST0::3::INSTR'\"\n"
            "Alias2=\"'my\\\"q','TEST0::4::INSTR'\"\n");
  EXPECT_EQ(parse("probe", &expanded, &alias), VI_SUCCESS) << "a new alias is seen";
  EXPECT_EQ(expanded, "TEST0::3::INSTR");
  EXPECT_EQ(parse("SCOPE", &expanded, &alias), VI_SUCCESS);
  EXPECT_EQ(expanded, "TEST0::2::INSTR") << "a changed alias is seen";
  EXPECT_EQ(parse("TEST0::1::INSTR", &expanded, &alias), VI_SUCCESS);
  EXPECT_EQ(alias, "") << "a removed alias is gone";
  EXPECT_EQ(parse("my\"q", &expanded, &alias), VI_SUCCESS);
  EXPECT_EQ(expanded, "TEST0::4::INSTR");
  EXPECT_EQ(parse("visa:/TEST0::4::INSTR", &expanded, &alias), VI_SUCCESS);
  EXPECT_EQ(alias, "my\"q") << "without the writer's escape";

  writeFile(kPrefs / "visaconf.ini", kAliases);
  EXPECT_EQ(parse("probe", &expanded, &alias), VI_ERROR_RSRC_NFOUND);
}

TEST_F(Api, OpenAndClose) {
  ViSession a = open("TEST0::1::INSTR");
  EXPECT_EQ(a, 0x0001u);
  ViSession b = open("visa:/TEST0::1::INSTR");  // same resource, prefixed form
  EXPECT_EQ(b, 0x0002u);
  auto *s = static_cast<visaSessionPublic *>(visaGetSesnImpl(b));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->intfType, 100);
  EXPECT_EQ(viClose(a), VI_SUCCESS);
  EXPECT_EQ(viClose(a), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(open("scope"), 0x0001u);  // lowest free handle again, opened through its alias

  ViSession vi = 1234;
  EXPECT_EQ(viOpen(rm, "TEST0::1::INSTR", VI_SHARED_LOCK, 0, &vi), VI_ERROR_INV_ACC_MODE);
  EXPECT_EQ(vi, 0u);
  EXPECT_EQ(viOpen(b, "TEST0::1::INSTR", 0, 0, &vi), VI_ERROR_NSUP_OPER);
  int refused = countLines(carriolLog(), "close refused");
  EXPECT_EQ(viOpen(rm, "TEST0::3::INSTR", 0, 0, &vi), VI_ERROR_RSRC_NFOUND);  // the carriol refuses
  EXPECT_EQ(vi, 0u);
  EXPECT_EQ(countLines(carriolLog(), "close refused"), refused + 1);  // and is told of the undo
  EXPECT_EQ(viOpen(rm, "GPIB0::1::INSTR", 0, 0, &vi), VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(viOpen(rm, std::string(256, 'A').c_str(), 0, 0, &vi), VI_ERROR_INV_RSRC_NAME);
  EXPECT_EQ(viOpen(rm, "TEST0::1::INSTR", 0, 0, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(open("TEST0::2::INSTR"), 0x0003u);  // no half-open session was left behind

  // Closing the resource manager closes its sessions.
  int closes = countLines(carriolLog(), "close ");
  EXPECT_EQ(viClose(rm), VI_SUCCESS);
  rm = 0;
  EXPECT_EQ(countLines(carriolLog(), "close "), closes + 3);
  ViUInt32 ret;
  EXPECT_EQ(viWrite(b, reinterpret_cast<ViConstBuf>("x"), 1, &ret), VI_ERROR_INV_OBJECT);
}

TEST_F(Api, Locks) {
  ViSession a = open("TEST0::1::INSTR"), b = open("TEST0::1::INSTR"), c = open("TEST0::1::INSTR");
  char key[256] = "junk";
  ViUInt32 ret;
  auto write = [&](ViSession vi) { return viWrite(vi, reinterpret_cast<ViConstBuf>("x"), 1, &ret); };
  EXPECT_EQ(viLock(a, 3, 0, nullptr, key), VI_ERROR_INV_LOCK_TYPE);
  EXPECT_EQ(viLock(a, VI_SHARED_LOCK, 0, nullptr, nullptr), VI_ERROR_USER_BUF);

  strcpy(key, "junk");
  EXPECT_EQ(viLock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, key), VI_SUCCESS);
  EXPECT_STREQ(key, "");  // an exclusive lock clears the caller's key buffer
  EXPECT_EQ(viLock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_EQ(write(a), VI_SUCCESS);
  EXPECT_EQ(write(b), VI_ERROR_RSRC_LOCKED);
  auto t0 = Clock::now();
  EXPECT_EQ(viLock(b, VI_EXCLUSIVE_LOCK, 50, nullptr, nullptr), VI_ERROR_RSRC_LOCKED);
  EXPECT_GE(msSince(t0), 45);
  EXPECT_EQ(viUnlock(a), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_EQ(viUnlock(a), VI_SUCCESS);
  EXPECT_EQ(viUnlock(a), VI_ERROR_SESN_NLOCKED);
  EXPECT_EQ(write(b), VI_SUCCESS);

  // Shared: a generated key, joined by the key's holders only.
  char generated[256] = "";
  ASSERT_EQ(viLock(a, VI_SHARED_LOCK, 0, "", generated), VI_SUCCESS);
  EXPECT_GT(strlen(generated), 2u);
  EXPECT_EQ(viLock(b, VI_SHARED_LOCK, 0, generated, key), VI_SUCCESS);
  EXPECT_STREQ(key, generated);
  t0 = Clock::now();
  EXPECT_EQ(viLock(c, VI_SHARED_LOCK, 50, "other", key), VI_ERROR_RSRC_LOCKED);
  EXPECT_GE(msSince(t0), 45);
  EXPECT_EQ(viLock(c, VI_SHARED_LOCK, 0, nullptr, key), VI_ERROR_INV_ACCESS_KEY);
  EXPECT_EQ(viLock(a, VI_SHARED_LOCK, 0, "different", key), VI_ERROR_INV_ACCESS_KEY);
  EXPECT_EQ(write(a), VI_SUCCESS);
  EXPECT_EQ(write(c), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(viUnlock(b), VI_SUCCESS);

  // Upgrade to exclusive and back to shared.
  EXPECT_EQ(viLock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(viUnlock(a), VI_SUCCESS_NESTED_SHARED);
  EXPECT_EQ(viUnlock(a), VI_SUCCESS);
  EXPECT_EQ(write(c), VI_SUCCESS);

  // Closing a session drops its locks.
  EXPECT_EQ(viLock(c, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(viClose(c), VI_SUCCESS);
  EXPECT_EQ(write(a), VI_SUCCESS);

  // Opening with VI_EXCLUSIVE_LOCK | VI_LOAD_CONFIG locks at once.
  ViSession d = open("TEST0::1::INSTR", VI_EXCLUSIVE_LOCK | VI_LOAD_CONFIG);
  EXPECT_EQ(write(a), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(write(d), VI_SUCCESS);
  EXPECT_EQ(viLock(99, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_INV_OBJECT);
}

TEST_F(Api, MessageBasedIo) {
  ViSession vi = open("TEST0::1::INSTR");
  ViByte buf[32];
  ViUInt32 ret = 99;
  EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &ret), VI_SUCCESS);
  EXPECT_EQ(ret, 6u);
  EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>(""), 0, &ret), VI_SUCCESS);  // passed on
  EXPECT_EQ(viRead(vi, buf, sizeof buf, &ret), VI_SUCCESS_TERM_CHAR);
  EXPECT_EQ(ret, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), ret), "HELLO\n");
  EXPECT_EQ(viRead(vi, buf, 3, nullptr), VI_SUCCESS_MAX_CNT);
  ret = 99;
  EXPECT_EQ(viRead(vi, nullptr, 0, &ret), VI_SUCCESS_MAX_CNT);  // count 0: the carriol is not asked
  EXPECT_EQ(ret, 0u);
  EXPECT_EQ(viRead(vi, nullptr, 5, &ret), VI_ERROR_USER_BUF);
  EXPECT_EQ(viWrite(vi, nullptr, 5, &ret), VI_ERROR_USER_BUF);
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 2);  // two writes so far
  EXPECT_EQ(viReadSTB(vi, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(viClear(vi), VI_ERROR_NSUP_OPER);
  ViSession slow = open("TEST0::2::INSTR");
  EXPECT_EQ(viRead(slow, buf, sizeof buf, &ret), VI_ERROR_TMO);
  EXPECT_EQ(viRead(0x0FFF, buf, sizeof buf, &ret), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viRead(rm, buf, sizeof buf, &ret), VI_ERROR_INV_OBJECT);
}

TEST_F(Api, EventQueue) {
  ViSession vi = open("TEST0::1::INSTR");
  ViEventType type = 0;
  ViEvent ctx = 0;
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, &ctx), VI_ERROR_NENABLED);
  EXPECT_EQ(viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_QUEUE, VI_NULL), VI_ERROR_NSUP_MECH);
  EXPECT_EQ(viEnableEvent(vi, VI_EVENT_TRIG, VI_QUEUE, VI_NULL), VI_ERROR_INV_EVENT);
  EXPECT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, 9, VI_NULL), VI_ERROR_INV_MECH);
  int enables = countLines(carriolLog(), "enable");
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS_EVENT_EN);
  EXPECT_EQ(countLines(carriolLog(), "enable"), enables + 1);  // the carriol is told once
  EXPECT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_ERROR_NSUP_MECH);

  ASSERT_EQ(viAssertTrigger(vi, 2), VI_SUCCESS);  // the carriol raises two service requests
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_SUCCESS_QUEUE_NEMPTY);
  EXPECT_EQ(type, VI_EVENT_SERVICE_REQ);
  EXPECT_EQ(viWaitOnEvent(vi, VI_ALL_ENABLED_EVENTS, 1000, &type, &ctx), VI_SUCCESS);
  implViEventPublic *rec = visaGetEventImpl(ctx);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->status, 1);  // the second raise
  EXPECT_EQ(viClose(ctx), VI_SUCCESS);
  EXPECT_EQ(viClose(ctx), VI_ERROR_INV_OBJECT);
  auto t0 = Clock::now();
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 30, &type, &ctx), VI_ERROR_TMO);
  EXPECT_GE(msSince(t0), 25);

  // Raised on another thread, delivered here.
  ASSERT_EQ(viAssertTrigger(vi, 0x100 | 1), VI_SUCCESS);
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 1000, &type, nullptr), VI_SUCCESS);

  // With queue length 50 the 51st undelivered occurrence is lost.
  ASSERT_EQ(viAssertTrigger(vi, 51), VI_SUCCESS);
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_WARN_QUEUE_OVERFLOW);
  for (int i = 0; i < 48; ++i) ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_SUCCESS_QUEUE_NEMPTY);
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_SUCCESS);
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_ERROR_TMO);

  // Delivered records that are never closed fill the queue.
  ASSERT_EQ(viAssertTrigger(vi, 50), VI_SUCCESS);
  for (int i = 0; i < 50; ++i) ASSERT_GE(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, &ctx), VI_SUCCESS);
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, &ctx), VI_ERROR_QUEUE_OVERFLOW);

  EXPECT_EQ(viDisableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS);
  EXPECT_EQ(viDisableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS_EVENT_DIS);
  EXPECT_EQ(viDiscardEvents(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS_QUEUE_EMPTY);
  EXPECT_EQ(viDiscardEvents(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR), VI_ERROR_INV_MECH);
}

TEST_F(Api, ImmediatePollsSleepNowAndThen) {
  ViSession vi = open("TEST0::1::INSTR");
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
  ViEventType type;
  auto t0 = Clock::now();
  for (int i = 0; i < 30; ++i) ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_ERROR_TMO);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count(), 3000);  // every 10th waits 1 ms
}

struct HandlerLog {
  std::vector<std::string> calls;
  ViStatus answer = VI_SUCCESS;
};

ViStatus handlerA(ViSession, ViEventType, ViEvent, ViAddr user) {
  static_cast<HandlerLog *>(user)->calls.push_back("A");
  return static_cast<HandlerLog *>(user)->answer;
}
ViStatus handlerB(ViSession, ViEventType, ViEvent, ViAddr user) {
  static_cast<HandlerLog *>(user)->calls.push_back("B");
  return static_cast<HandlerLog *>(user)->answer;
}

TEST_F(Api, EventHandlers) {
  ViSession vi = open("TEST0::1::INSTR");
  HandlerLog log;
  EXPECT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_ERROR_HNDLR_NINSTALLED);
  EXPECT_EQ(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, nullptr, &log), VI_ERROR_INV_HNDLR_REF);
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerA, &log), VI_SUCCESS);
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerB, &log), VI_SUCCESS);
  EXPECT_EQ(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerB, &log), VI_ERROR_HNDLR_NINSTALLED);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(viAssertTrigger(vi, 1), VI_SUCCESS);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"B", "A"}));  // newest first

  log.calls.clear();
  log.answer = VI_SUCCESS_NCHAIN;  // hides the event from older handlers
  ASSERT_EQ(viAssertTrigger(vi, 0x100 | 1), VI_SUCCESS);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"B"}));

  // Suspended: occurrences wait, and run when the handlers come back.
  log.calls.clear();
  log.answer = VI_SUCCESS;
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_SUSPEND_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(viAssertTrigger(vi, 2), VI_SUCCESS);
  EXPECT_TRUE(log.calls.empty());
  glintDoubleClear();
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"B", "A", "B", "A"}));
  // The enable's result is traced before the held occurrences' handlers run.
  const std::vector<std::string> records = glintDoubleRecords();
  const auto at = [&](const char *line) { return std::find(records.begin(), records.end(), line) - records.begin(); };
  EXPECT_LT(at("end 0204 viEnableEvent 1"), at("call 6363 Invoking VISA user callback"));

  EXPECT_EQ(viUninstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerA, nullptr), VI_ERROR_INV_HNDLR_REF);
  EXPECT_EQ(viUninstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerA, &log), VI_SUCCESS);
  EXPECT_EQ(viUninstallHandler(vi, VI_EVENT_SERVICE_REQ, nullptr, nullptr), VI_SUCCESS);  // all, and off
  ViUInt16 mech = 9;
  EXPECT_EQ(visaGetEventMech(vi, VI_EVENT_SERVICE_REQ, &mech), VI_SUCCESS);
  EXPECT_EQ(mech, 0);
  EXPECT_EQ(viUninstallHandler(vi, VI_EVENT_SERVICE_REQ, nullptr, nullptr), VI_ERROR_HNDLR_NINSTALLED);
}

struct ExceptionSeen {
  int calls = 0;
  ViStatus status = 0;
  ViJobId job = 0;
};

ViStatus onException(ViSession, ViEventType type, ViEvent ctx, ViAddr user) {
  auto *seen = static_cast<ExceptionSeen *>(user);
  implViEventPublic *rec = visaGetEventImpl(ctx);
  if (type == VI_EVENT_EXCEPTION && rec) {
    seen->calls++;
    seen->status = rec->status;
    seen->job = rec->jobId;
  }
  return VI_SUCCESS;
}

ViStatus closesItsContext(ViSession, ViEventType, ViEvent ctx, ViAddr user) {
  *static_cast<ViStatus *>(user) = viClose(ctx);
  return VI_SUCCESS;
}

TEST_F(Api, HandlerMayCloseTheEventContext) {
  ViSession vi = open("TEST0::2::INSTR");
  ExceptionSeen older;
  ViStatus closed = 1;
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_EXCEPTION, onException, &older), VI_SUCCESS);
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_EXCEPTION, closesItsContext, &closed), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ViByte buf[4];
  EXPECT_EQ(viRead(vi, buf, sizeof buf, nullptr), VI_ERROR_TMO);
  EXPECT_EQ(closed, VI_SUCCESS);
  EXPECT_EQ(older.calls, 0);  // the chain ends with the freed record
  EXPECT_EQ(viRead(vi, buf, sizeof buf, nullptr), VI_ERROR_TMO);  // and the next one works alike
  EXPECT_EQ(closed, VI_SUCCESS);
}

// What a handler does after closing its exception event's context: reserve
// the freed record for the next exception, or take the exception event off
// and discard it (which frees the table). The loop leaves a record whose
// context was closed alone.
struct AfterClose {
  int calls = 0;
  bool discard = false;
  implViEventPublic *reserved = nullptr;
};

ViStatus closesThenActs(ViSession vi, ViEventType, ViEvent ctx, ViAddr user) {
  auto *after = static_cast<AfterClose *>(user);
  if (++after->calls > 1) return VI_SUCCESS;
  viClose(ctx);
  if (after->discard) {
    viDisableEvent(vi, VI_EVENT_EXCEPTION, VI_ALL_MECH);
    viDiscardEvents(vi, VI_EVENT_EXCEPTION, VI_SUSPEND_HNDLR);
  } else {
    implViEventPublic *queued = nullptr;
    visaCreateEvent(vi, VI_EVENT_EXCEPTION, &queued, &after->reserved);
  }
  return VI_SUCCESS;
}

TEST_F(Api, TheLoopLeavesARecordWhoseContextClosedAlone) {
  for (bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "events discarded" : "record reserved again");
    ViSession vi = open("TEST0::2::INSTR");
    AfterClose after;
    after.discard = discard;
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_EXCEPTION, closesThenActs, &after), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_HNDLR, VI_NULL), VI_SUCCESS);
    ViByte buf[4];
    EXPECT_EQ(viRead(vi, buf, sizeof buf, nullptr), VI_ERROR_TMO);
    EXPECT_EQ(after.calls, 1);
    if (discard) {
      EXPECT_EQ(viRead(vi, buf, sizeof buf, nullptr), VI_ERROR_TMO);
      EXPECT_EQ(after.calls, 1);  // the event is off
    } else {
      // The reserved record still carries the exception it was taken for.
      ASSERT_NE(after.reserved, nullptr);
      after.reserved->status = VI_ERROR_TMO;
      after.reserved->jobId = ViJobId(0x0401) << 16;
      EXPECT_EQ(visaRaiseEvent(vi, nullptr, after.reserved), VI_SUCCESS);
      EXPECT_EQ(after.calls, 2);
    }
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

TEST_F(Api, ExceptionEventRunsBeforeTheErrorReturns) {
  ViSession vi = open("TEST0::2::INSTR");
  ExceptionSeen seen;
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_EXCEPTION, onException, &seen), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ViByte buf[8];
  ViUInt32 ret;
  EXPECT_EQ(viRead(vi, buf, sizeof buf, &ret), VI_ERROR_TMO);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, VI_ERROR_TMO);
  EXPECT_EQ(seen.job >> 16, 0x0401u);  // viRead
  EXPECT_EQ(viReadSTB(vi, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.job >> 16, 0x0406u);
}

TEST_F(Api, SimulatedAsynchronousRead) {
  ViSession vi = open("TEST0::1::INSTR");
  ViByte buf[32];
  ViJobId job = 7;
  EXPECT_EQ(viReadAsync(vi, buf, sizeof buf, &job), VI_ERROR_QUEUE_ERROR);  // no mechanism enabled
  EXPECT_EQ(job, 0u);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(viReadAsync(vi, buf, sizeof buf, &job), VI_SUCCESS_SYNC);
  EXPECT_EQ(job >> 16, 0x0402u);
  ViJobId second = 0;
  ASSERT_EQ(viWriteAsync(vi, reinterpret_cast<ViConstBuf>("ab"), 2, &second), VI_SUCCESS_SYNC);
  EXPECT_EQ(second >> 16, 0x0404u);
  EXPECT_EQ((second & 0xFFFF) - (job & 0xFFFF), 1u);  // one per-process counter
  ViEventType type;
  ViEvent ctx;
  ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 0, &type, &ctx), VI_SUCCESS_QUEUE_NEMPTY);
  implViEventPublic *rec = visaGetEventImpl(ctx);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->status, VI_SUCCESS_TERM_CHAR);
  EXPECT_EQ(rec->count.retCount, 6u);
  EXPECT_EQ(rec->jobId, job);
  EXPECT_EQ(rec->buffer, buf);
  EXPECT_EQ(viClose(ctx), VI_SUCCESS);
  ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 0, &type, &ctx), VI_SUCCESS);
  EXPECT_EQ(visaGetEventImpl(ctx)->count.retCount, 2u);
  // The simulated job is complete: another can start and the session closes at once.
  ASSERT_EQ(viReadAsync(vi, buf, sizeof buf, &job), VI_SUCCESS_SYNC);
  auto t0 = Clock::now();
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  EXPECT_LT(msSince(t0), 1000);
}

TEST_F(Api, CarriolServicesRejectBadArguments) {
  ViSession vi = open("TEST0::1::INSTR");
  implViEventPublic *q, *h;
  EXPECT_EQ(visaCreateEvent(vi, VI_EVENT_SERVICE_REQ, nullptr, &h), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaCreateEvent(vi, VI_EVENT_SERVICE_REQ, &q, &h), VI_ERROR_NENABLED);
  EXPECT_EQ(visaCreateEvent(vi, VI_EVENT_TRIG, &q, &h), VI_ERROR_INV_EVENT);
  EXPECT_EQ(visaCreateEvent(0x0FFF, VI_EVENT_SERVICE_REQ, &q, &h), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaRaiseEvent(vi, nullptr, nullptr), VI_ERROR_INV_PARAMETER);
  std::vector<ViEventType> many(31, VI_EVENT_TRIG);
  EXPECT_EQ(visaSupportEvents(vi, 31, many.data(), nullptr), VI_ERROR_ALLOC);  // counted before duplicates
  EXPECT_EQ(visaSupportEvents(vi, 1, nullptr, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaSupportEvents(vi, 1, many.data(), nullptr), VI_SUCCESS);
  ViUInt16 mech;
  EXPECT_EQ(visaGetEventMech(vi, VI_EVENT_TRIG, &mech), VI_SUCCESS);
  // A reservation never raised is handed out again.
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_TRIG, VI_QUEUE, VI_NULL), VI_SUCCESS);
  implViEventPublic *first, *again;
  ASSERT_EQ(visaCreateEvent(vi, VI_EVENT_TRIG, &first, &h), VI_SUCCESS);
  ASSERT_EQ(visaCreateEvent(vi, VI_EVENT_TRIG, &again, &h), VI_SUCCESS);
  EXPECT_EQ(first, again);
  EXPECT_EQ(h, nullptr);
  // Enumerating sessions of one table.
  int seen = 0;
  EXPECT_EQ(visaEnumSessions(
                [](ViSession, void *user) -> ViStatus {
                  ++*static_cast<int *>(user);
                  return VI_SUCCESS;
                },
                nullptr, &seen),
            VI_SUCCESS);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(visaEnumSessions(nullptr, nullptr, nullptr), VI_ERROR_INV_HNDLR_REF);
}

TEST_F(Api, CloseOfAResourceManagerReportsItsFirstError) {
  // Two sessions closed in the order opened; each carriol Close gives the scripted status.
  struct {
    ViStatus first, second, expect;
  } cases[] = {
      {VI_SUCCESS, VI_SUCCESS, VI_SUCCESS},
      {VI_ERROR_IO, VI_ERROR_TMO, VI_ERROR_IO},               // not the two OR-ed together
      {VI_ERROR_TMO, VI_SUCCESS, VI_ERROR_TMO},
      {VI_WARN_CONFIG_NLOADED, VI_ERROR_IO, VI_ERROR_IO},     // an error outranks an earlier warning
      {VI_WARN_CONFIG_NLOADED, VI_WARN_NULL_OBJECT, VI_SUCCESS},  // a Close warning is no close status
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.first << " " << c.second);
    writeFile("/tmp/testcarriol.close", "6 " + hex(c.first) + "\n7 " + hex(c.second) + "\n");
    ViSession other = 0, a = 0, b = 0;
    ASSERT_EQ(viOpenDefaultRM(&other), VI_SUCCESS);
    ASSERT_EQ(viOpen(other, "TEST0::6::INSTR", 0, 0, &a), VI_SUCCESS);
    ASSERT_EQ(viOpen(other, "TEST0::7::INSTR", 0, 0, &b), VI_SUCCESS);
    EXPECT_EQ(viClose(other), c.expect);
    EXPECT_EQ(viClose(a), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(viClose(b), VI_ERROR_INV_OBJECT);
  }
  // A session closed on its own reports its carriol's error too.
  ViSession vi = open("TEST0::6::INSTR");
  writeFile("/tmp/testcarriol.close", "6 " + hex(VI_ERROR_IO) + "\n");
  EXPECT_EQ(viClose(vi), VI_ERROR_IO);
  fs::remove("/tmp/testcarriol.close");
}

// A forked child gets its own process and thread ids, starts the library
// again and takes locks under its own pid: its exclusive lock is dropped as
// a dead owner's once it has gone, which the parent's pid would never be.
TEST_F(Api, ForkedChildRunsTheLibraryUnderItsOwnIds) {
  const ViInt32 parentPid = visaProcGetID();
  const ViUInt64 parentTid = visaThreadGetID();
  EXPECT_EQ(parentPid, getpid());
  EXPECT_EQ(parentTid, static_cast<ViUInt64>(syscall(SYS_gettid)));
  ViUInt64 otherTid = 0, otherTidSys = 0;
  std::thread([&] {
    otherTid = visaThreadGetID();
    otherTidSys = static_cast<ViUInt64>(syscall(SYS_gettid));
  }).join();
  EXPECT_EQ(otherTid, otherTidSys);
  EXPECT_NE(otherTid, parentTid);

  ViSession mine = open("TEST0::4::INSTR");
  pid_t child = fork();
  if (child == 0) {
    // Exit codes name the first check that failed.
    if (visaProcGetID() != getpid()) _exit(10);
    if (visaThreadGetID() != static_cast<ViUInt64>(syscall(SYS_gettid))) _exit(11);
    ViSession crm = 0, vi = 0;
    if (viOpenDefaultRM(&crm) != VI_SUCCESS) _exit(12);
    if (viOpen(crm, "TEST0::4::INSTR", 0, 0, &vi) != VI_SUCCESS) _exit(13);
    if (viLock(vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr) != VI_SUCCESS) _exit(14);
    _exit(0);  // dies holding the lock: no exit-time cleanup runs
  }
  ASSERT_GT(child, 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  ASSERT_EQ(WEXITSTATUS(wstatus), 0);
  EXPECT_EQ(visaProcGetID(), parentPid);  // the parent's cached ids are untouched
  EXPECT_EQ(visaThreadGetID(), parentTid);
  EXPECT_EQ(viLock(mine, VI_EXCLUSIVE_LOCK, 2000, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(viUnlock(mine), VI_SUCCESS);
}

// The first line that begins with `prefix`; records.size() when none does.
size_t indexOf(const std::vector<std::string> &records, const std::string &prefix) {
  return std::find_if(records.begin(), records.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }) -
         records.begin();
}

ViStatus countsCalls(ViSession, ViEventType, ViEvent, ViAddr user) {
  ++*static_cast<int *>(user);
  return VI_SUCCESS;
}

// A finished asynchronous read or write is traced with what it moved: by the
// handler loop before the handlers run, or by viWaitOnEvent after its own
// record when the completion is taken from the queue.
TEST_F(Api, AsyncCompletionsAreTracedWhereTheyAreDelivered) {
  struct Case {
    ViUInt16 mech;
    bool write;
    const char *record;
    std::vector<std::string> params;
    const char *bytes;
    const char *status;
  } cases[] = {
      {VI_HNDLR,
       false,
       "6363 Completing viReadAsync",
       {"actualJob 49", "actualBuf 41", "actualCount 95"},
       "HELLO\n",
       "3fff0005"},
      {VI_HNDLR,
       true,
       "6363 Completing viWriteAsync",
       {"actualJob 49", "actualBuf 41", "actualCount 95"},
       "ab",
       "00000000"},
      {VI_QUEUE, false, "0207 Completing viReadAsync", {"jobId 49", "buf 41", "count 95"}, "HELLO\n", "3fff0005"},
      {VI_QUEUE, true, "0207 Completing viWriteAsync", {"jobId 49", "buf 41", "count 95"}, "ab", "00000000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.record);
    ViSession vi = open("TEST0::1::INSTR");
    int handled = 0;
    if (c.mech == VI_HNDLR) {
      ASSERT_EQ(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, countsCalls, &handled), VI_SUCCESS);
    }
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, c.mech, VI_NULL), VI_SUCCESS);
    glintDoubleClear();
    ViByte buf[32];
    ViJobId job = 0;
    ASSERT_EQ(c.write ? viWriteAsync(vi, reinterpret_cast<ViConstBuf>("ab"), 2, &job)
                      : viReadAsync(vi, buf, sizeof buf, &job),
              VI_SUCCESS_SYNC);
    ViEventType type = 0;
    if (c.mech == VI_QUEUE) {
      ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 0, &type, nullptr), VI_SUCCESS);
    } else {
      EXPECT_EQ(handled, 1);
    }
    const std::vector<std::string> records = glintDoubleRecords();
    const std::vector<std::string> lines = glintDoubleRecord(records, c.record);
    ASSERT_GE(lines.size(), 7u);
    for (size_t i = 0; i < c.params.size(); ++i)
      EXPECT_EQ(lines[1 + i], "param " + std::to_string(i) + " " + c.params[i]);
    EXPECT_EQ(lines[5], std::string("bytes ") + c.bytes);
    EXPECT_EQ(lines[lines.size() - 2], std::string("status ") + c.status + " 1");
    // Where it stands among the other records.
    const size_t at = indexOf(records, "call " + std::string(c.record));
    if (c.mech == VI_QUEUE) {
      EXPECT_GT(at, indexOf(records, "end 0207 viWaitOnEvent "));
      EXPECT_LT(indexOf(records, "call 0207 viWaitOnEvent"), records.size());
    } else {
      EXPECT_LT(at, indexOf(records, "call 6363 Invoking VISA user callback"));
    }
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

// The trace record of an exception handler's call stays open while the
// handler runs; closing the event's context ends it, and the loop then
// leaves it alone.
TEST_F(Api, ExceptionHandlerTraceEndsWhenItsContextCloses) {
  ViSession vi = open("TEST0::2::INSTR");
  ViStatus closed = 1;
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_EXCEPTION, closesItsContext, &closed), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_HNDLR, VI_NULL), VI_SUCCESS);
  glintDoubleClear();
  ViByte buf[4];
  EXPECT_EQ(viRead(vi, buf, sizeof buf, nullptr), VI_ERROR_TMO);
  EXPECT_EQ(closed, VI_SUCCESS);
  std::vector<std::string> records = glintDoubleRecords();
  const std::string handler = "6363 Invoking VISA user callback";
  std::vector<std::string> lines = glintDoubleRecord(records, handler);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "end " + handler + " 0");  // no result: the close ended it
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("status", 0) == 0; }),
            0);
  const size_t end = indexOf(records, "end " + handler + " 0");
  EXPECT_GT(end, indexOf(records, "call 0104 viClose"));
  EXPECT_LT(end, indexOf(records, "end 0104 viClose "));
  EXPECT_LT(indexOf(records, "end 0401 viRead "), indexOf(records, "call " + handler));

  // A handler that keeps its context has its record ended by the loop, with its result.
  ASSERT_EQ(viUninstallHandler(vi, VI_EVENT_EXCEPTION, closesItsContext, &closed), VI_SUCCESS);
  int calls = 0;
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_EXCEPTION, countsCalls, &calls), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_HNDLR, VI_NULL), VI_SUCCESS);
  glintDoubleClear();
  EXPECT_EQ(viRead(vi, buf, sizeof buf, nullptr), VI_ERROR_TMO);
  EXPECT_EQ(calls, 1);
  lines = glintDoubleRecord(glintDoubleRecords(), handler);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "status 00000000 1");
  EXPECT_EQ(lines.back(), "end " + handler + " 1");
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

struct HandlerLeft {};

ViStatus closesAndLeaves(ViSession, ViEventType, ViEvent ctx, ViAddr user) {
  ++*static_cast<int *>(user);
  viClose(ctx);
  throw HandlerLeft{};
}

// An exception handler may leave by a C++ exception once it has closed its
// context: the close has done what the loop would have done after it, so the
// next error runs the handlers again.
TEST_F(Api, ExceptionHandlerMayLeaveAfterClosingItsContext) {
  ViSession vi = open("TEST0::2::INSTR");
  int calls = 0;
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_EXCEPTION, closesAndLeaves, &calls), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ViByte buf[4];
  for (int round = 1; round <= 3; ++round) {
    EXPECT_THROW(viRead(vi, buf, sizeof buf, nullptr), HandlerLeft);
    EXPECT_EQ(calls, round);
  }
  auto t0 = Clock::now();
  EXPECT_EQ(viUninstallHandler(vi, VI_EVENT_EXCEPTION, closesAndLeaves, &calls), VI_SUCCESS);
  EXPECT_LT(msSince(t0), 1000);  // no handler is taken for still running
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(Api, CallsAreTraced) {
  glintDoubleClear();
  ViSession vi = open("TEST0::1::INSTR");
  ViByte buf[8];
  viRead(vi, buf, sizeof buf, nullptr);
  auto records = glintDoubleRecords();
  auto has = [&](const std::string &r) { return std::find(records.begin(), records.end(), r) != records.end(); };
  EXPECT_TRUE(has("call 0304 viOpen"));
  EXPECT_TRUE(has("call 0401 viRead"));
  EXPECT_TRUE(has("param 0 dummyses 45"));  // logger 2.5 takes the session's name first
  EXPECT_TRUE(has("param 1 vi 35"));
  EXPECT_TRUE(has("status 3fff0005 1"));
}

// The record the handler loop takes is delivered from that moment: a discard
// of the held completions while the loop has the event semaphore released
// (here from the carriol's event getter, which the completion's trace asks
// first) leaves it alone, and it goes back to the free list once.
TEST_F(Api, TheHandlerLoopsRecordIsNotDiscardedUnderIt) {
  ViSession vi = open("TEST0::6::INSTR");
  int handled = 0;
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, countsCalls, &handled), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL), VI_SUCCESS);
  writeFile("/tmp/testcarriol.discard", "");
  ViByte buf[16];
  ViJobId job = 0;
  ASSERT_EQ(viReadAsync(vi, buf, sizeof buf, &job), VI_SUCCESS);
  const std::vector<std::string> log = carriolLog();
  const auto discard =
      std::find_if(log.begin(), log.end(), [](const std::string &l) { return l.rfind("discard ", 0) == 0; });
  ASSERT_NE(discard, log.end());
  ASSERT_EQ(*discard, "discard " + hex(VI_SUCCESS_QUEUE_EMPTY));  // nothing held: the loop's record is delivered
  EXPECT_EQ(handled, 1);
  // The table is whole: later completions each get a record and run once.
  for (int i = 2; i <= 5; ++i) {
    ASSERT_EQ(viReadAsync(vi, buf, sizeof buf, &job), VI_SUCCESS);
    EXPECT_EQ(handled, i);
  }
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// Last: the switch stays off for the rest of the process.
TEST_F(Api, EnvironmentSwitchesTracingOff) {
  setenv("VelcorGlintSetting", "No Logging", 1);
  ViSession other = 0;
  ASSERT_EQ(viOpenDefaultRM(&other), VI_SUCCESS);
  glintDoubleClear();
  viClose(other);
  EXPECT_TRUE(glintDoubleRecords().empty());
}

}  // namespace
