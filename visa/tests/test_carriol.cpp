// A small carriol for tests: resources TESTn::addr::INSTR on interface
// type 100, a second table that shares the search function, and a log of
// calls in /tmp/testcarriol.log that tests read back.
//
// Behaviour per resource address:
//   1  replies "HELLO\n" to reads, counts writes
//   2  every read and write times out (VI_ERROR_TMO)
//   3  Open fails with VI_ERROR_RSRC_NFOUND
//   8  as 1, on a table whose ReadAsync and WriteAsync slots answer
//      VI_ERROR_NIMPL_OPER (logged "readasync" / "writeasync")
//   4  as 1, on a table with a WaitOnEvent slot (each call logged "wait
//      <addr>") that blocks until /tmp/testcarriol.release exists, then
//      times out
//   5  as 4, but the WaitOnEvent slot answers at once the status scripted
//      for it in /tmp/testcarriol.wait (lines as below)
//   6  as 1, on a table whose ReadAsync slot runs the job itself: the read
//      completes at once and its VI_EVENT_IO_COMPLETION is raised on the
//      calling thread. The event table's GetAttribute leaves every attribute
//      to the library; while /tmp/testcarriol.discard exists it first removes
//      it and discards the session's held completions (logged "discard
//      <status in hex>"), as another thread would at that moment.
// Close returns the status scripted for the address in /tmp/testcarriol.close
// (lines "<addr> <status in hex>"), else VI_SUCCESS.
// AssertTrigger(vi, n) raises n VI_EVENT_SERVICE_REQ events on the calling
// thread; with bit 0x100 set they are raised from another thread; with bit
// 0x200 from a thread of the carriol's own that the call does not wait for
// (as a poller raises them); 0x400 waits for that thread to end.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <qv/testing/fixtures/visa/carriol_slots.h>
#include "qv/visa/visacarriol.h"

namespace {

constexpr ViUInt16 kIntfType = 100;
visaVtbl *gRsrcTable = nullptr;
visaVtbl *gSecondTable = nullptr;
visaVtbl *gSessionTable = nullptr;
visaVtbl *gAsyncTable = nullptr;
visaVtbl *gWaitTable = nullptr;
visaVtbl *gOwnAsyncTable = nullptr;
visaVtbl *gEventTable = nullptr;
ViSession gOwnJobSession = 0;  // the session of the last job ReadAsync ran

std::set<void *> *gSessions = new std::set<void *>;

// Formats without std::to_string, whose unique symbols would make this
// object impossible to unload.
std::string num(unsigned long v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%lu", v);
  return buf;
}

void logCall(const std::string &line) {
  if (FILE *f = fopen("/tmp/testcarriol.log", "a")) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

struct TestSession {
  unsigned addr;
  unsigned writes;
};

// Parses "TESTn::addr::INSTR" (any case); false when it is not ours.
bool parseName(const char *name, unsigned *board, unsigned *addr) {
  char cls[16] = "";
  int used = 0;
  if (strncasecmp(name, "TEST", 4) != 0) return false;
  if (sscanf(name + 4, "%u::%u::%15[A-Za-z]%n", board, addr, cls, &used) != 3) return false;
  return name[4 + used] == 0 && strcasecmp(cls, "INSTR") == 0;
}

const char *const kResources[] = {"TEST0::1::INSTR", "TEST0::2::INSTR", "TEST1::5::INSTR"};

ViStatus findRsrc(ViSession rm, ViConstString expr, ViPFindList list, ViPUInt32, ViChar[]) {
  logCall(std::string("find ") + expr);
  char host[256];
  if (visaIsRsrcExprRemote(expr, host, nullptr)) return VI_ERROR_RSRC_NFOUND;
  bool any = false;
  for (const char *r : kResources) {
    ViUInt16 hasAttr = 0;
    ViStatus st = visaMatchRsrcExpr(rm, expr, r, &hasAttr);
    if (st == VI_ERROR_INV_EXPR) return st;
    if (st == VI_SUCCESS && visaRsrcFound(*list, r, gRsrcTable) == VI_SUCCESS) any = true;
  }
  return any ? VI_SUCCESS : VI_ERROR_RSRC_NFOUND;
}

ViStatus parseRsrc(ViSession, ViConstRsrc name, ViPUInt16 type, ViPUInt16 num) {
  unsigned board, addr;
  if (!parseName(name, &board, &addr) || board == 9) return VI_ERROR_RSRC_NFOUND;
  *type = kIntfType;
  *num = static_cast<ViUInt16>(board);
  return VI_SUCCESS;
}

ViStatus parseRsrcEx(ViSession rm, ViConstRsrc name, ViPUInt16 type, ViPUInt16 num, ViChar cls[], ViChar expanded[],
                     ViChar[]) {
  ViStatus st = parseRsrc(rm, name, type, num);
  if (st != VI_SUCCESS) return st;
  if (cls) strcpy(cls, "INSTR");
  if (expanded) {
    unsigned board, addr;
    parseName(name, &board, &addr);
    snprintf(expanded, 256, "TEST%u::%u::INSTR", board, addr);
  }
  return VI_SUCCESS;
}

// The second table claims nothing; TEST9 names give "interface not configured".
ViStatus secondParse(ViSession, ViConstRsrc name, ViPUInt16, ViPUInt16) {
  return strncasecmp(name, "TEST9", 5) == 0 ? VI_ERROR_INTF_NUM_NCONFIG : VI_ERROR_RSRC_NFOUND;
}

ViStatus open(ViSession, ViConstRsrc name, ViAccessMode mode, ViUInt32, ViPSession vi) {
  logCall(std::string("open ") + name + " mode " + num(mode));
  unsigned board, addr;
  if (!parseName(name, &board, &addr) || addr == 3) return VI_ERROR_RSRC_NFOUND;
  visaSessionPublic *s = visaGetSesnImpl(*vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  s->carriolObject = new TestSession{addr, 0};
  gSessions->insert(s->carriolObject);
  const ViEventType srq = VI_EVENT_SERVICE_REQ, io = VI_EVENT_IO_COMPLETION;
  visaSupportEvents(*vi, 1, &srq, nullptr);
  if (addr == 6) visaSupportEvents(*vi, 1, &io, gEventTable);
  visaVtbl *table = addr == 8 ? gAsyncTable : addr == 4 || addr == 5 ? gWaitTable : gSessionTable;
  if (addr == 6) table = gOwnAsyncTable;
  return visaSetSessionInfo(*vi, table, 0, addr, 0);
}

ViStatus scriptedStatus(const char *path, unsigned addr) {
  ViStatus status = VI_SUCCESS;
  if (FILE *f = fopen(path, "r")) {
    unsigned a = 0, st = 0;
    while (fscanf(f, "%u %x", &a, &st) == 2) {
      if (a == addr) status = static_cast<ViStatus>(st);
    }
    fclose(f);
  }
  return status;
}

ViStatus close(ViObject vi) {
  if (((vi >> 12) & 0xF) == 2) {
    logCall("close findlist");
    return VI_SUCCESS;
  }
  visaSessionPublic *s = visaGetSesnImpl(vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  if (!s->carriolObject) {  // the undo of an open this carriol refused
    logCall("close refused");
    return VI_SUCCESS;
  }
  const unsigned addr = static_cast<TestSession *>(s->carriolObject)->addr;
  logCall("close " + num(addr));
  gSessions->erase(s->carriolObject);
  delete static_cast<TestSession *>(s->carriolObject);
  s->carriolObject = nullptr;
  return scriptedStatus("/tmp/testcarriol.close", addr);
}

TestSession *sessionOf(ViSession vi) {
  visaSessionPublic *s = visaGetSesnImpl(vi);
  return s ? static_cast<TestSession *>(s->carriolObject) : nullptr;
}

ViStatus read(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 ret) {
  TestSession *t = sessionOf(vi);
  if (!t) return VI_ERROR_INV_OBJECT;
  if (t->addr == 2) return VI_ERROR_TMO;
  static const char reply[] = "HELLO\n";
  ViUInt32 n = cnt < 6 ? cnt : 6;
  memcpy(buf, reply, n);
  *ret = n;
  return n == 6 ? VI_SUCCESS_TERM_CHAR : VI_SUCCESS_MAX_CNT;
}

ViStatus write(ViSession vi, ViConstBuf, ViUInt32 cnt, ViPUInt32 ret) {
  TestSession *t = sessionOf(vi);
  if (!t) return VI_ERROR_INV_OBJECT;
  if (t->addr == 2) return VI_ERROR_TMO;
  t->writes++;
  *ret = cnt;
  return VI_SUCCESS;
}

ViStatus readSTB(ViSession vi, ViPUInt16 status) {
  TestSession *t = sessionOf(vi);
  if (!t) return VI_ERROR_INV_OBJECT;
  *status = static_cast<ViUInt16>(t->writes);
  return VI_SUCCESS;
}

void raiseSrq(ViSession vi, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    implViEventPublic *q = nullptr, *h = nullptr;
    if (visaCreateEvent(vi, VI_EVENT_SERVICE_REQ, &q, &h) != VI_SUCCESS) continue;
    for (implViEventPublic *r : {q, h})
      if (r) r->status = static_cast<ViStatus>(i);
    visaRaiseEvent(vi, q, h);
  }
}

ViStatus assertTrigger(ViSession vi, ViUInt16 protocol) {
  static std::thread raiser;
  if (protocol & 0x600) {
    if (raiser.joinable()) raiser.join();
    if (protocol & 0x200) raiser = std::thread([vi, protocol] { raiseSrq(vi, protocol & 0xFF); });
  } else if (protocol & 0x100) {
    std::thread([vi, protocol] { raiseSrq(vi, protocol & 0xFF); }).join();
  } else {
    raiseSrq(vi, protocol);
  }
  return VI_SUCCESS;
}

ViStatus enableEvent(ViSession, ViEventType type, ViUInt16 mech, ViEventFilter) {
  logCall("enable " + num(type) + " " + num(mech));
  return VI_SUCCESS;
}

ViStatus disableEvent(ViSession, ViEventType type, ViUInt16 mech) {
  logCall("disable " + num(type) + " " + num(mech));
  return VI_SUCCESS;
}

ViStatus waitOnEvent(ViSession vi, ViEventType, ViUInt32, ViPEventType, ViPEvent) {
  TestSession *t = sessionOf(vi);
  if (!t) return VI_ERROR_INV_OBJECT;
  logCall("wait " + num(t->addr));
  if (t->addr == 5) return scriptedStatus("/tmp/testcarriol.wait", 5);
  while (access("/tmp/testcarriol.release", F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return VI_ERROR_TMO;
}

ViStatus readAsync(ViSession, ViPBuf, ViUInt32, ViPJobId) {
  logCall("readasync");
  return VI_ERROR_NIMPL_OPER;
}

ViStatus writeAsync(ViSession, ViConstBuf, ViUInt32, ViPJobId) {
  logCall("writeasync");
  return VI_ERROR_NIMPL_OPER;
}

ViStatus ownReadAsync(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPJobId job) {
  implViEventPublic *q = nullptr, *h = nullptr;
  if (visaCreateEvent(vi, VI_EVENT_IO_COMPLETION, &q, &h) != VI_SUCCESS) return VI_ERROR_QUEUE_ERROR;
  ViUInt32 ret = 0;
  const ViStatus st = read(vi, buf, cnt, &ret);
  for (implViEventPublic *r : {q, h}) {
    if (!r) continue;
    r->buffer = buf;
    r->count.retCount = ret;
    r->jobId = *job;
    r->status = st;
  }
  gOwnJobSession = vi;
  visaRaiseEvent(vi, q, h);
  return VI_SUCCESS;
}

ViStatus eventGetAttribute(ViEvent event, ViAttr, void *) {
  if (visaGetEventImpl(event) && unlink("/tmp/testcarriol.discard") == 0) {
    char st[16];
    snprintf(st, sizeof st, "%08X",
             static_cast<unsigned>(viDiscardEvents(gOwnJobSession, VI_EVENT_IO_COMPLETION, VI_SUSPEND_HNDLR)));
    logCall(std::string("discard ") + st);
  }
  return VI_ERROR_NSUP_ATTR;
}

using qvtest::regRows;

struct Registrar {
  Registrar() {
    logCall("load");
    visaRegisterTable("QV-VISA Carriol for TEST SECOND", VISA_CARRIOL_SPEC_VERSION, 0, &gSecondTable);
    regRows(gSecondTable, {QV_CARRIOL_SLOT(FindRsrc, &findRsrc), QV_CARRIOL_SLOT(ParseRsrc, &secondParse)});
    visaRegisterTable("QV-VISA Carriol for TEST INSTR", VISA_CARRIOL_SPEC_VERSION, 0, &gRsrcTable);
    regRows(gRsrcTable, {QV_CARRIOL_SLOT(FindRsrc, &findRsrc), QV_CARRIOL_SLOT(ParseRsrc, &parseRsrc),
                         QV_CARRIOL_SLOT(ParseRsrcEx, &parseRsrcEx), QV_CARRIOL_SLOT(Open, &open),
                         QV_CARRIOL_SLOT(Close, &close)});
    visaRegisterTable("QV-VISA Carriol for TEST Session", VISA_CARRIOL_SPEC_VERSION, 0, &gSessionTable);
    regRows(gSessionTable, {QV_CARRIOL_SLOT(Close, &close), QV_CARRIOL_SLOT(Read, &read),
                            QV_CARRIOL_SLOT(Write, &write), QV_CARRIOL_SLOT(ReadSTB, &readSTB),
                            QV_CARRIOL_SLOT(AssertTrigger, &assertTrigger),
                            QV_CARRIOL_SLOT(EnableEvent, &enableEvent),
                            QV_CARRIOL_SLOT(DisableEvent, &disableEvent)});
    visaRegisterTable("QV-VISA Carriol for TEST Async", VISA_CARRIOL_SPEC_VERSION, 0, &gAsyncTable);
    regRows(gAsyncTable, {QV_CARRIOL_SLOT(Close, &close), QV_CARRIOL_SLOT(Read, &read),
                          QV_CARRIOL_SLOT(Write, &write), QV_CARRIOL_SLOT(ReadAsync, &readAsync),
                          QV_CARRIOL_SLOT(WriteAsync, &writeAsync)});
    visaRegisterTable("QV-VISA Carriol for TEST OwnAsync", VISA_CARRIOL_SPEC_VERSION, 0, &gOwnAsyncTable);
    regRows(gOwnAsyncTable, {QV_CARRIOL_SLOT(Close, &close), QV_CARRIOL_SLOT(Read, &read),
                             QV_CARRIOL_SLOT(Write, &write), QV_CARRIOL_SLOT(ReadAsync, &ownReadAsync)});
    visaRegisterTable("QV-VISA Carriol for TEST Events", VISA_CARRIOL_SPEC_VERSION, 0, &gEventTable);
    regRows(gEventTable, {QV_CARRIOL_SLOT(GetAttribute, &eventGetAttribute)});
    visaRegisterTable("QV-VISA Carriol for TEST Wait", VISA_CARRIOL_SPEC_VERSION, 0, &gWaitTable);
    regRows(gWaitTable, {QV_CARRIOL_SLOT(Close, &close), QV_CARRIOL_SLOT(Read, &read), QV_CARRIOL_SLOT(Write, &write),
                         QV_CARRIOL_SLOT(AssertTrigger, &assertTrigger), QV_CARRIOL_SLOT(WaitOnEvent, &waitOnEvent)});
  }
  ~Registrar() {
    logCall("unload");
    // Sessions the library did not close (it skips carriols at process exit).
    for (void *p : *gSessions) delete static_cast<TestSession *>(p);
    delete gSessions;
    gSessions = nullptr;
    visaLibIsUnloading(nullptr);
  }
} gRegistrar;

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void bundleLoad(void) {}

__attribute__((visibility("default"))) ViStatus InitializeCarriol(visaLibHandle) {
  logCall("init");
  return getenv("TEST_CARRIOL_INIT_FAILS") ? VI_ERROR_SYSTEM_ERROR : VI_SUCCESS;
}

__attribute__((visibility("default"))) void FinalizeCarriol(void) { logCall("final"); }
}
