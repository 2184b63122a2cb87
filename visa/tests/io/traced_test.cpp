// The entries' call-trace records, with this program standing in for the
// call-trace logger: libVISA binds the logger's functions weakly, and this
// executable exports them.
#include "io_fixture.h"

#include <sys/time.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qv/visa/visacarriol.h"

namespace {

// One parameter or return value as reported to the tracing hooks; code is stored as passed and
// only compared, never interpreted.
struct Item {
  std::string name;
  unsigned elemSize = 0;
  unsigned byteLen = 0;
  int code = 0;
};

// One traced call. success stays -1 until a hook sets it, so "never reported" can be told apart
// from 0.
struct Record {
  int id = 0;
  std::string oper;
  std::vector<Item> params;
  std::vector<Item> returns;
  int success = -1;
};

// The library reads the mode through the pointer QvGlintModeLocation returns, so assigning gMode
// in a test affects later calls; tests set it to 0 to turn tracing off and back to 1.
int gMode = 1;
// Owns every record; records are appended in call order, which lets Last find the newest call by
// searching from the end.
std::vector<Record *> gRecords;

}  // namespace

// C linkage and default visibility let the library's weak references bind to these definitions in
// the test executable.
#define LOGGER extern "C" __attribute__((visibility("default")))

LOGGER int *QvGlintModeLocation(void) { return &gMode; }
LOGGER void QvGlintGetVersion(int *major, int *minor) {
  *major = 2;
  *minor = 3;
}
// The returned record pointer is the cookie that the library passes back to every later hook for
// the same call.
LOGGER void *QvGlintGetCookie(int, int traceId, int, const char *name) {
  auto *r = new Record;
  r->id = traceId;
  r->oper = name ? name : "";
  gRecords.push_back(r);
  return r;
}
// Parameters are appended in the order the library reports them, which the tests compare against.
LOGGER void QvGlintSetParamElementSize_generic(void *cookie, int, const void *, unsigned elemSize, unsigned byteLen,
                                               const char *name, int code) {
  static_cast<Record *>(cookie)->params.push_back({name ? name : "", elemSize, byteLen, code});
}
LOGGER void QvGlintEndParams(void *, int) {}
LOGGER void QvGlintSetReturnElementSize_generic(void *cookie, int, const void *, unsigned elemSize, unsigned byteLen,
                                                const char *name, int code) {
  static_cast<Record *>(cookie)->returns.push_back({name ? name : "", elemSize, byteLen, code});
}
// Only the success flag is kept; the remaining arguments are ignored.
LOGGER void QvGlintSetFuncReturnElementSize_generic(void *cookie, int, const void *, unsigned, unsigned,
                                                    const char *, int, int success) {
  static_cast<Record *>(cookie)->success = success;
}
LOGGER void QvGlintEndReturns(void **, int) {}
// Also sets success, so whichever of the two hooks runs last decides the value.
LOGGER void QvGlintSetFuncSuccess(void *cookie, int done) { static_cast<Record *>(cookie)->success = done; }
// Empty bodies: these hooks exist only so their symbols resolve.
LOGGER void QvGlintDebugMessage(int, int, const char *, ...) {}
LOGGER void QvGlintProcessLogEnable(int) {}

namespace iotest {
namespace {

std::vector<std::string> Names(const std::vector<Item> &items) {
  std::vector<std::string> names;
  for (const Item &i : items) names.push_back(i.name);
  return names;
}

// Records are cleared before and after each test; TearDown frees them after IoTest::TearDown, so
// records made by its cleanup calls are freed as well.
class TracedTest : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    for (Record *r : gRecords) delete r;
    gRecords.clear();
  }
  void TearDown() override {
    IoTest::TearDown();
    for (Record *r : gRecords) delete r;
    gRecords.clear();
  }
  // The last record of an operation.
  const Record *Last(const char *oper) {
    // Returns null when no call of that name was traced since SetUp.
    for (auto it = gRecords.rbegin(); it != gRecords.rend(); ++it)
      if ((*it)->oper == oper) return *it;
    return nullptr;
  }
};

TEST_F(TracedTest, RegisterEntriesTraceTheirParametersAndResults) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  ViUInt16 v16 = 0;
  ASSERT_EQ(viIn16Ex(vi, 1, 0x10, &v16), VI_SUCCESS);
  const Record *r = Last("viIn16Ex");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->id, 0x515);
  // The out pointer is listed as a parameter, and the value it receives appears as the return
  // "*value".
  EXPECT_EQ(Names(r->params), (std::vector<std::string>{"vi", "space", "offset", "value"}));
  EXPECT_EQ(Names(r->returns), (std::vector<std::string>{"*value"}));
  EXPECT_EQ(r->success, 1);

  ViUInt32 block[3] = {1, 2, 3};
  ASSERT_EQ(viMoveOut32(vi, 1, 0, 3, block), VI_SUCCESS);
  r = Last("viMoveOut32");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->params.size(), 5u);
  EXPECT_EQ(r->params[4].name, "buf");
  // The block is traced as 4-byte elements, with a byte length of 3 × 4 = 12.
  EXPECT_EQ(r->params[4].elemSize, 4u);
  EXPECT_EQ(r->params[4].byteLen, 12u);

  // Makes the fixture's device answer with a bus error, so success must be 0; the status is reset
  // to keep the later calls succeeding.
  state_->status = VI_ERROR_BERR;
  EXPECT_EQ(viOut8(vi, 1, 0, 1), VI_ERROR_BERR);
  EXPECT_EQ(Last("viOut8")->success, 0);
  state_->status = VI_SUCCESS;

  // Peeks report a success flag in place of a status.
  ViUInt8 b = 0;
  // A peek at a null address reports failure as flag 0, and a peek inside a mapped window reports
  // 1.
  viPeek8(vi, nullptr, &b);
  EXPECT_EQ(Last("viPeek8")->success, 0);
  ViAddr a = nullptr;
  ASSERT_EQ(viMapAddress(vi, 1, 0, 16, VI_FALSE, nullptr, &a), VI_SUCCESS);
  viPeek8(vi, a, &b);
  EXPECT_EQ(Last("viPeek8")->success, 1);
  EXPECT_EQ(Names(Last("viPeek8")->returns), (std::vector<std::string>{"*value"}));
  ASSERT_EQ(viUnmapAddress(vi), VI_SUCCESS);
  viClose(vi);
}

TEST_F(TracedTest, AttributeAndFileEntriesTraceUnderTheirIds) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  ViUInt16 num = 0;
  ASSERT_EQ(viGetAttribute(vi, VI_ATTR_INTF_NUM, &num), VI_SUCCESS);
  const Record *r = Last("viGetAttribute");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->id, 0x102);
  EXPECT_EQ(Names(r->params), (std::vector<std::string>{"vi", "attributeID", "ptr"}));
  ASSERT_EQ(r->returns.size(), 1u);
  // The attribute read is a ViUInt16, so the return is traced with 2 bytes.
  EXPECT_EQ(r->returns[0].byteLen, 2u);

  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USER_DATA_64, 5), VI_SUCCESS);
  EXPECT_EQ(Last("viSetAttribute")->id, 0x103);
  char desc[256];
  viStatusDesc(vi, VI_ERROR_TMO, desc);
  EXPECT_EQ(Last("viStatusDesc")->id, 0x101);

  // Gives the device one byte to read, so the file read moves data.
  state_->message = "x";
  ViUInt32 ret = 0;
  ASSERT_EQ(viReadToFile(vi, "/tmp/t.bin", 1, &ret), VI_SUCCESS);
  r = Last("viReadToFile");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->id, 0x408);
  EXPECT_EQ(Names(r->params), (std::vector<std::string>{"vi", "filename", "cnt", "retCnt"}));
  EXPECT_EQ(Names(r->returns), (std::vector<std::string>{"*retCnt"}));
  viClose(vi);
}

// Writes the configuration file and sets its access and modification times to stamp; each call
// passes a different stamp, so the file time changes between writes even within one second.
void SetForcePeekPoke(int value, time_t stamp) {
  const std::string ini = std::string(kConfigDir) + "/visaconf.ini";
  WriteFile(ini, "[VISA-CONFIG]\nForceGlintPeekPoke=" + std::to_string(value) + "\n");
  struct timeval times[2] = {{stamp, 0}, {stamp, 0}};
  utimes(ini.c_str(), times);
}

// Each case lists the arguments after vi; the loop compares name, element size and code, but not
// byte length.
TEST_F(TracedTest, ControlEntriesTraceEachArgumentInOrder) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  struct Case {
    const char *oper;
    int id;
    std::function<ViStatus()> call;
    std::vector<Item> args;  // after "vi"
  };
  const Case cases[] = {
      {"viGpibControlREN", VISA_OP_viGpibControlREN, [&] { return viGpibControlREN(vi, 1); }, {{"mode", 2, 2, 5}}},
      {"viGpibSendIFC", VISA_OP_viGpibSendIFC, [&] { return viGpibSendIFC(vi); }, {}},
      {"viGpibPassControl", VISA_OP_viGpibPassControl, [&] { return viGpibPassControl(vi, 3, 4); },
       {{"primAddr", 2, 2, 5}, {"secAddr", 2, 2, 5}}},
      {"viAssertIntrSignal", VISA_OP_viAssertIntrSignal, [&] { return viAssertIntrSignal(vi, -1, 7); },
       {{"mode", 2, 2, 7}, {"statusID", 4, 4, 1}}},
      {"viMapTrigger", VISA_OP_viMapTrigger, [&] { return viMapTrigger(vi, 1, 2, 0); },
       {{"trigSrc", 2, 2, 7}, {"trigDest", 2, 2, 7}, {"mode", 2, 2, 5}}},
      {"viVxiServantResponse", VISA_OP_viVxiServantResponse, [&] { return viVxiServantResponse(vi, 0, 9); },
       {{"mode", 2, 2, 7}, {"response", 4, 4, 1}}},
      {"viInstallHandler", VISA_OP_viInstallHandler,
       [&] { return viInstallHandler(vi, VI_EVENT_SERVICE_REQ, nullptr, nullptr); },
       {{"eventType", 4, 4, 27}, {"handler", 8, 8, 56}, {"userHandle", 8, 8, 15}}},
      {"viDiscardEvents", VISA_OP_viDiscardEvents, [&] { return viDiscardEvents(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE); },
       {{"eventType", 4, 4, 27}, {"mech", 2, 2, 5}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.oper);
    const ViStatus st = c.call();
    const Record *r = Last(c.oper);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, c.id);
    // Warnings and success are not negative and count as 1; any error status, being negative,
    // expects 0.
    EXPECT_EQ(r->success, st >= VI_SUCCESS ? 1 : 0);
    // Every call traces vi first, so there is one more parameter than the listed arguments.
    ASSERT_EQ(r->params.size(), c.args.size() + 1);
    EXPECT_EQ(r->params[0].name, "vi");
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      EXPECT_EQ(r->params[i + 1].name, c.args[i].name);
      EXPECT_EQ(r->params[i + 1].elemSize, c.args[i].elemSize);
      EXPECT_EQ(r->params[i + 1].code, c.args[i].code);
    }
  }
  viClose(vi);
}

TEST_F(TracedTest, WritesShowTheBytesTheySend) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  const ViByte data[] = {'a', 'b', 'c'};
  ViUInt32 ret = 0;
  viWrite(vi, data, 3, &ret);
  const Record *r = Last("viWrite");
  ASSERT_NE(r, nullptr);
  // Writes trace buf twice: first as the pointer argument, then a fifth entry with byte length 3,
  // the bytes sent. Reads trace no such extra entry.
  EXPECT_EQ(Names(r->params), (std::vector<std::string>{"vi", "buf", "cnt", "retCnt", "buf"}));
  EXPECT_EQ(r->params[4].byteLen, 3u);
  ViByte in[4];
  viRead(vi, in, sizeof in, &ret);
  r = Last("viRead");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Names(r->params), (std::vector<std::string>{"vi", "buf", "cnt", "retCnt"}));
  viClose(vi);
}

// With ForceGlintPeekPoke=1 a traced session reports window access through operations; switching
// tracing off brings direct access back although the file still says 1.
TEST_F(TracedTest, TracedSessionsCanBeSteeredThroughPeekAndPoke) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  ViUInt16 access = 0;
  SetForcePeekPoke(0, 1000000000);
  ASSERT_EQ(viGetAttribute(vi, VI_ATTR_WIN_ACCESS, &access), VI_SUCCESS);
  EXPECT_EQ(access, VI_DEREF_ADDR);
  SetForcePeekPoke(1, 1000000100);
  ASSERT_EQ(viGetAttribute(vi, VI_ATTR_WIN_ACCESS, &access), VI_SUCCESS);
  EXPECT_EQ(access, VI_USE_OPERS);
  gMode = 0;  // tracing switched off: direct access again
  ASSERT_EQ(viGetAttribute(vi, VI_ATTR_WIN_ACCESS, &access), VI_SUCCESS);
  EXPECT_EQ(access, VI_DEREF_ADDR);
  // gMode is shared by all tests, so tracing is switched back on before the next one runs.
  gMode = 1;
  viClose(vi);
}

}  // namespace
}  // namespace iotest
