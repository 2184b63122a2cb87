// RemoteLink loaded by the VISA library from the installed system in the
// sandbox, against test remote VISA servers in this process (and, for the
// sharing methods the carriol reads once per process, in child processes
// of this program).
#include <qv/testing/doubles/trace-engine/GlintDouble.h>
#include <qv/testing/fakes/remote-visa-server/RemoteVisaServer.h>
#include <qv/testing/fakes/remote-visa-server/RpcServer.h>
#include <qv/testing/fakes/remote-visa-server/ServiceLocator.h>
#include <qv/testing/sim/instrument/InstrumentModel.h>
#include <qv/testing/fixtures/install/Install.h>

#include <qv/visa/visacarriol.h>
#include <visa.h>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using qv::rpcsrv::RemoteVisaServer;
using qv::rpcsrv::RpcServer;

constexpr const char* kSocketRsrc = "TCPIP0::127.0.0.1::5025::SOCKET";
constexpr const char* kGpibRsrc = "GPIB0::5::INSTR";
const char* g_argv0 = nullptr;

// A remote VISA server with two simulated instruments.
struct Server {
    explicit Server(unsigned version = 64, uint16_t port = 0) : rpc(options(port)) {
        rvs.setAccessWord((version << 8) | 1);
        rvs.addInstrument(kSocketRsrc, &socketInstr);
        rvs.addInstrument(kGpibRsrc, &gpibInstr);
    }
    static RpcServer::Options options(uint16_t port) {
        RpcServer::Options o;
        o.port = port;
        return o;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(rpc.port()); }
    std::string name(const char* rsrc) const { return "visa://" + host() + "/" + rsrc; }

    qv::siminstr::InstrumentModel socketInstr, gpibInstr;
    RpcServer rpc;
    RemoteVisaServer rvs{rpc, RemoteVisaServer::Mode::Instruments};
};

std::string config(const std::string& extra = "") {
    return "[REMOTE-CONFIG]\nNetworkTimeout=0\n" + extra;
}

class Remote : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        glintDoubleSetMode(0);  // the call-trace logger double traces only where a test asks
        ASSERT_TRUE(qv::testing::InstallSystem());
        if (std::getenv("QV_REMOTE_CHILD") == nullptr) {
            ASSERT_TRUE(qv::testing::WriteVisaConf(config()));
        }
    }
    void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&m_rm), VI_SUCCESS); }
    void TearDown() override { EXPECT_EQ(viClose(m_rm), VI_SUCCESS); }

    ViSession open(const std::string& name, ViStatus expected = VI_SUCCESS) {
        ViSession vi = VI_NULL;
        EXPECT_EQ(viOpen(m_rm, name.c_str(), VI_NULL, 0, &vi), expected) << name;
        return vi;
    }
    static std::string query(ViSession vi, const std::string& message) {
        ViUInt32 n = 0;
        EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>(message.data()), ViUInt32(message.size()), &n), VI_SUCCESS);
        char buf[256] = {};
        EXPECT_GE(viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n), VI_SUCCESS);
        return std::string(buf, n);
    }

    ViSession m_rm = VI_NULL;
};

// Runs test Remote.Child_<name> of this program in a process of its own
// (the carriol reads its sharing methods once per process); true when it
// passed.
bool runChild(const std::string& name) {
    const std::string filter = "--gtest_filter=Remote.Child_" + name;
    char* args[] = {const_cast<char*>(g_argv0), const_cast<char*>(filter.c_str()), nullptr};
    setenv("QV_REMOTE_CHILD", "1", 1);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, g_argv0, nullptr, nullptr, args, environ);
    unsetenv("QV_REMOTE_CHILD");
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#define CHILD_ONLY() \
    if (std::getenv("QV_REMOTE_CHILD") == nullptr) GTEST_SKIP() << "runs in a child process"

TEST_F(Remote, FindsOnOneServerAndOverConfiguredServers) {
    Server s;
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char name[256] = {};
    ASSERT_EQ(viFindRsrc(m_rm, ("visa://" + s.host() + "/?*INSTR").c_str(), &list, &count, name), VI_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(name, s.name(kGpibRsrc));
    EXPECT_EQ(s.rvs.lastCall(false, 0).array[0], std::vector<uint8_t>({'/', '?', '*', 'I', 'N', 'S', 'T', 'R', 0}));
    // The search's connection belongs to the find list until it closes.
    EXPECT_EQ(s.rpc.openConnections(), 1u);
    EXPECT_EQ(viClose(list), VI_SUCCESS);
    EXPECT_TRUE(s.rpc.waitForOpenConnections(0, 5s));

    // Over the configured servers: only the enabled one is searched.
    Server off;
    ASSERT_TRUE(qv::testing::WriteVisaConf(config(
        "NumServers=2\nServer0=127.0.0.1\nServerEnabled0=1\nPort0=" + std::to_string(s.rpc.port()) +
        "\nServer1=127.0.0.1\nServerEnabled1=0\nPort1=" + std::to_string(off.rpc.port()) + "\n")));
    ASSERT_EQ(viFindRsrc(m_rm, "?*", &list, &count, name), VI_SUCCESS);
    EXPECT_EQ(count, 2u);
    char next[256] = {};
    EXPECT_EQ(viFindNext(list, next), VI_SUCCESS);
    EXPECT_EQ(std::string(next), s.name(kSocketRsrc));
    EXPECT_EQ(off.rpc.connections(), 0u);
    viClose(list);
    ASSERT_TRUE(qv::testing::WriteVisaConf(config("NumServers=1\nServer0=127.0.0.1\nServerEnabled0=0\n")));
    EXPECT_EQ(viFindRsrc(m_rm, "?*", &list, &count, name), VI_ERROR_RSRC_NFOUND);
    ASSERT_TRUE(qv::testing::WriteVisaConf(config()));

    for (const char* bad : {"visa:/x", "/x"}) EXPECT_EQ(viFindRsrc(m_rm, bad, &list, &count, name), VI_ERROR_RSRC_NFOUND) << bad;
}

TEST_F(Remote, OpensWritesReadsAndAnswersAttributes) {
    Server s;
    const ViSession vi = open(s.name(kSocketRsrc));
    EXPECT_EQ(query(vi, "*IDN?\n"), "Corvane,SIM-1000,SN0001,1.0\n");
    char name[256] = {};
    ASSERT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_NAME, name), VI_SUCCESS);
    EXPECT_EQ(name, s.name(kSocketRsrc));
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 4321), VI_SUCCESS);
    ViUInt32 tmo = 0;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TMO_VALUE, &tmo), VI_SUCCESS);
    EXPECT_EQ(tmo, 4321u);
    // Not in the carriol's table: answered without a call.
    s.rpc.clearRecords();
    ViUInt16 u16 = 0;
    EXPECT_EQ(viGetAttribute(vi, 0x3FFF0FFE, &u16), VI_ERROR_NSUP_ATTR);
    EXPECT_TRUE(s.rpc.records().empty());
    EXPECT_EQ(viSetAttribute(vi, 0x3FFF0170, 1), VI_ERROR_ATTR_READONLY);
    ViUInt16 stb = 0xFF;
    EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
    EXPECT_EQ(stb, 0);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    EXPECT_EQ(s.rvs.openSessions(), 0u);

    open("visa://127.0.0.1::/x", VI_ERROR_RSRC_NFOUND);
    open("visa://127.0.0.1:x/y", VI_ERROR_RSRC_NFOUND);
}

// Every typed getter of the carriol's table reaches the server's session,
// which keeps what is set and reads by it.
TEST_F(Remote, AttributesOfEveryTypeGoThroughToTheServersSession) {
    Server s;
    s.rvs.addInstrumentAttribute(kSocketRsrc, VI_ATTR_MEM_SIZE_64, 0x123456789AULL, true);
    s.rvs.addInstrumentAttribute(kSocketRsrc, VI_ATTR_USB_BULK_OUT_PIPE, 0xFFFF);  // -1
    s.rvs.addInstrumentAttribute(kSocketRsrc, VI_ATTR_SRC_INCREMENT, 1);
    const ViSession vi = open(s.name(kSocketRsrc));
    struct Row {
        ViAttr attr;
        uint16_t getter;  // the procedure's operation number
        uint64_t initial;
        ViAttrState set;
    };
    const Row rows[] = {
        {VI_ATTR_TERMCHAR, 11, '\n', '#'},             // 8-bit
        {VI_ATTR_TERMCHAR_EN, 12, VI_FALSE, VI_TRUE},  // boolean
        {VI_ATTR_SEND_END_EN, 12, VI_TRUE, VI_FALSE},
        {VI_ATTR_IO_PROT, 10, VI_PROT_NORMAL, VI_PROT_4882_STRS},  // 16-bit
        {VI_ATTR_USB_BULK_OUT_PIPE, 9, 0xFFFF, 0x01},              // signed 16-bit
        {VI_ATTR_SRC_INCREMENT, 8, 1, 0},                          // signed 32-bit
        {VI_ATTR_TMO_VALUE, 7, 2000, 4321},                        // 32-bit
    };
    for (const Row& r : rows) {
        uint64_t v = 0;
        s.rpc.clearRecords();
        EXPECT_EQ(viGetAttribute(vi, r.attr, &v), VI_SUCCESS) << std::hex << r.attr;
        EXPECT_EQ(v, r.initial) << std::hex << r.attr;
        ASSERT_FALSE(s.rpc.records().empty());
        EXPECT_EQ(s.rpc.records().back().opnum, r.getter) << std::hex << r.attr;
        EXPECT_EQ(viSetAttribute(vi, r.attr, r.set), VI_SUCCESS) << std::hex << r.attr;
        v = 0;
        EXPECT_EQ(viGetAttribute(vi, r.attr, &v), VI_SUCCESS) << std::hex << r.attr;
        EXPECT_EQ(v, r.set) << std::hex << r.attr;
    }
    ViUInt64 size = 0;
    s.rpc.clearRecords();
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_MEM_SIZE_64, &size), VI_SUCCESS);
    EXPECT_EQ(size, 0x123456789AULL);
    EXPECT_EQ(s.rpc.records().back().opnum, 72);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_MEM_SIZE_64, 1), VI_ERROR_ATTR_READONLY);  // the server's answer
    char text[256] = {};
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_CLASS, text), VI_SUCCESS);
    EXPECT_STREQ(text, "SOCKET");
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_NORMAL), VI_SUCCESS);

    // The server's reads end at the termination character set through it.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 5000), VI_SUCCESS);
    ViUInt32 n = 0;
    ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("ECHO a#b\n"), 9, &n), VI_SUCCESS);
    char buf[16] = {};
    EXPECT_EQ(viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(std::string(buf, n), "a#");
    viClose(vi);
}

// A port written in the name is the port used, the default one included,
// through the parse's expanded name and the open that follows it.
TEST_F(Remote, APortWrittenInTheNameIsThePortUsed) {
    Server standard(64, 3537), configured;
    ASSERT_EQ(standard.rpc.port(), 3537);
    ASSERT_TRUE(qv::testing::WriteVisaConf(
        config("NumServers=1\nServer0=127.0.0.1\nPort0=" + std::to_string(configured.rpc.port()) + "\n")));
    const std::string name = std::string("visa://127.0.0.1:3537/") + kSocketRsrc;
    ViUInt16 type = 0, num = 0;
    char cls[256] = {}, expanded[256] = {}, rsrcName[256] = {};
    EXPECT_EQ(viParseRsrcEx(m_rm, name.c_str(), &type, &num, cls, expanded, VI_NULL), VI_SUCCESS);
    EXPECT_EQ(std::string(expanded), name);
    ViSession vi = open(name);
    EXPECT_EQ(standard.rvs.openSessions(), 1u);
    EXPECT_EQ(configured.rvs.openSessions(), 0u);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_NAME, rsrcName), VI_SUCCESS);
    EXPECT_EQ(std::string(rsrcName), name);
    viClose(vi);
    // Without a port the configured one is used.
    vi = open(std::string("visa://127.0.0.1/") + kSocketRsrc);
    EXPECT_EQ(configured.rvs.openSessions(), 1u);
    viClose(vi);
    // With no other port configured, the default one is left out.
    ASSERT_TRUE(qv::testing::WriteVisaConf(config()));
    EXPECT_EQ(viParseRsrcEx(m_rm, name.c_str(), &type, &num, cls, expanded, VI_NULL), VI_SUCCESS);
    EXPECT_EQ(std::string(expanded), std::string("visa://127.0.0.1/") + kSocketRsrc);
}

TEST_F(Remote, SessionsOnOneNameShareAConnection) {
    Server s;
    const ViSession a = open(s.name(kGpibRsrc));
    const ViSession b = open(s.name(kGpibRsrc));
    EXPECT_TRUE(s.rpc.waitForOpenConnections(1, 5s));  // a parse's own connection ends with it
    const ViSession c = open(s.name(kSocketRsrc));
    EXPECT_TRUE(s.rpc.waitForOpenConnections(2, 5s));
    viClose(a);
    EXPECT_EQ(query(b, "*IDN?\n").substr(0, 7), "Corvane");
    viClose(b);
    EXPECT_TRUE(s.rpc.waitForOpenConnections(1, 5s));
    viClose(c);
    EXPECT_TRUE(s.rpc.waitForOpenConnections(0, 5s));
}

TEST_F(Remote, SharingMethods) {
    EXPECT_TRUE(runChild("NeverShare"));
    EXPECT_TRUE(runChild("ShareAny"));
    ASSERT_TRUE(qv::testing::WriteVisaConf(config()));
}

TEST_F(Remote, Child_NeverShare) {
    CHILD_ONLY();
    Server s;
    const ViSession a = open(s.name(kGpibRsrc));
    const ViSession b = open(s.name(kGpibRsrc));
    EXPECT_TRUE(s.rpc.waitForOpenConnections(2, 5s));
    viClose(a);
    viClose(b);
}

TEST_F(Remote, Child_ShareAny) {
    CHILD_ONLY();
    Server s;
    const ViSession a = open(s.name(kGpibRsrc));
    const ViSession b = open(s.name(kSocketRsrc));
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char name[256] = {};
    EXPECT_EQ(viFindRsrc(m_rm, ("visa://" + s.host() + "/?*").c_str(), &list, &count, name), VI_SUCCESS);
    EXPECT_EQ(s.rpc.openConnections(), 1u);
    viClose(list);
    viClose(a);
    viClose(b);
}

// The sharing method of the child's process comes from the configuration
// written before it starts.
class ChildConfig : public ::testing::Environment {
public:
    void SetUp() override {
        const char* filter = std::getenv("QV_REMOTE_CHILD");
        if (filter == nullptr) return;
        const std::string test = ::testing::GTEST_FLAG(filter);
        const char* method = test.find("NeverShare") != std::string::npos ? "1" : "0";
        ASSERT_TRUE(qv::testing::InstallSystem());
        ASSERT_TRUE(qv::testing::WriteVisaConf(config(std::string("UseUniqueConnectionPerSession=") + method + "\n")));
    }
};

TEST_F(Remote, RpcTimeoutFollowsTheVisaTimeout) {
    Server s;
    const ViSession vi = open(s.name(kSocketRsrc));
    ViUInt32 n = 0;
    ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_SUCCESS);
    // A VISA timeout of 10 s (network timeout 0) outlasts a server slow by 1 s.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 10000), VI_SUCCESS);
    s.rpc.script(qv::rpcsrv::Script(qv::rpcsrv::Script::Delay, 0, 1000ms));
    char buf[64];
    EXPECT_EQ(viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n), VI_SUCCESS);
    // 300 ms does not wait for a server slow by 5 s.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300), VI_SUCCESS);
    ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_SUCCESS);
    s.rpc.script(qv::rpcsrv::Script(qv::rpcsrv::Script::Delay, 0, 5000ms));
    EXPECT_LT(viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n), VI_SUCCESS);
    viClose(vi);
}

TEST_F(Remote, ProtocolVersionGates) {
    {
        Server s(47);
        const ViSession vi = open(s.name(kSocketRsrc));
        EXPECT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_ERROR_NSUP_OPER);
        EXPECT_EQ(viDiscardEvents(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS);
        ViUInt16 n = 0;
        EXPECT_EQ(viUsbControlIn(vi, 0, 0, 0, 0, 0, VI_NULL, &n), VI_ERROR_NIMPL_OPER);
        viClose(vi);
    }
    {
        Server s(63);
        const ViSession vi = open(s.name(kSocketRsrc));
        ViUInt64 v64 = 0;
        ViBusAddress off = 0;
        ViBusAddress64 off64 = 0;
        EXPECT_EQ(viIn64(vi, VI_A32_SPACE, 0, &v64), VI_ERROR_NSUP_OPER);
        EXPECT_EQ(viMoveEx(vi, VI_A32_SPACE, 0, 1, VI_A32_SPACE, 0, 1, 1), VI_ERROR_NSUP_OPER);
        EXPECT_EQ(viMemAllocEx(vi, 16, &off64), VI_ERROR_NSUP_OPER);
        EXPECT_EQ(viMemAlloc(vi, 0x100000000ull, &off), VI_ERROR_INV_SIZE);
        ViUInt32 v32 = 0;
        s.rpc.clearRecords();
        viIn32(vi, VI_A32_SPACE, 0, &v32);
        ASSERT_FALSE(s.rpc.records().empty());
        EXPECT_EQ(s.rpc.records().back().opnum, 33);  // the 32-bit procedure
        EXPECT_EQ(viMove(vi, VI_A32_SPACE, 0, 2, VI_A32_SPACE, 0, 4, 1), VI_ERROR_NSUP_VAR_WIDTH);
        viClose(vi);
    }
    {
        Server s;
        s.rvs.setAccessWord(64 << 8);  // no access rights
        open(s.name(kSocketRsrc), VI_ERROR_NPERMISSION);
    }
    {
        Server s(16);
        const ViSession vi = open(s.name(kSocketRsrc));
        char buf[8];
        ViJobId job = 0;
        EXPECT_EQ(viReadAsync(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &job), VI_ERROR_NSUP_OPER);
        viClose(vi);
    }
}

TEST_F(Remote, TargetPortComesFromTheServiceLocator) {
    Server s;
    qv::rpcsrv::ServiceLocator locator;
    ASSERT_TRUE(locator.listening());
    const std::string service = "Corvane%2FQuestra%20Real%2DTime%2FTargets%2FRT%3A%3A2%2FServices%2F3537";
    locator.map(service, s.rpc.port());
    const ViSession vi = open(std::string("visa://127.0.0.1::rt::2/") + kSocketRsrc);
    EXPECT_EQ(query(vi, "*IDN?\n").substr(0, 7), "Corvane");
    ASSERT_FALSE(locator.requests().empty());
    EXPECT_EQ(locator.requests().front(), "GET " + service + " HTTP/1.0");
    viClose(vi);
    // Only a "Mapping=" line names the port.
    locator.mapRaw(service, "Port=" + std::to_string(s.rpc.port()));
    open(std::string("visa://127.0.0.1::rt::2/") + kSocketRsrc, VI_ERROR_MACHINE_NAVAIL);
}

struct HandlerLog {
    std::atomic<int> calls{0};
    std::atomic<ViEventType> type{0};
    std::atomic<ViUInt32> retCount{0};
    std::atomic<ViJobId> job{0};
    std::atomic<ViInt16> trigId{-1};
    std::atomic<bool> onAppThread{false};
    std::thread::id app = std::this_thread::get_id();
};

ViStatus logHandler(ViSession, ViEventType type, ViEvent event, ViAddr user) {
    auto* log = static_cast<HandlerLog*>(user);
    log->type = type;
    ViUInt32 n = 0;
    ViJobId job = 0;
    if (viGetAttribute(event, VI_ATTR_RET_COUNT_32, &n) == VI_SUCCESS) log->retCount = n;
    if (viGetAttribute(event, VI_ATTR_JOB_ID, &job) == VI_SUCCESS) log->job = job;
    ViInt16 trigId = 0;
    if (viGetAttribute(event, VI_ATTR_RECV_TRIG_ID, &trigId) == VI_SUCCESS) log->trigId = trigId;
    if (std::this_thread::get_id() == log->app) log->onAppThread = true;
    ++log->calls;
    return VI_SUCCESS;
}

bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

// A session on the SOCKET instrument with `log`'s handler enabled for
// `type`, once its event thread waits on the server.
ViSession openWithHandler(ViSession rm, Server& s, ViEventType type, HandlerLog& log) {
    ViSession vi = VI_NULL;
    EXPECT_EQ(viOpen(rm, s.name(kSocketRsrc).c_str(), VI_NULL, 0, &vi), VI_SUCCESS);
    EXPECT_EQ(viInstallHandler(vi, type, logHandler, &log), VI_SUCCESS);
    EXPECT_EQ(viEnableEvent(vi, type, VI_HNDLR, VI_NULL), VI_SUCCESS);
    EXPECT_TRUE(s.rpc.waitForRequest(67, 5s));
    return vi;
}

TEST_F(Remote, ServerEventsRunHandlersOnTheEventThread) {
    Server s;
    HandlerLog log;
    const ViSession vi = openWithHandler(m_rm, s, VI_EVENT_SERVICE_REQ, log);
    const uint32_t remote = s.rvs.lastSession();
    // The event thread has a connection of its own.
    EXPECT_TRUE(s.rpc.waitForOpenConnections(2, 5s));

    // An event naming another client session is dropped.
    s.rvs.pushEvent(remote, "3FFF4010=3FFF200B", "", vi + 1);
    s.rvs.pushEvent(remote, "3FFF4010=3FFF200B");
    ASSERT_TRUE(waitFor([&] { return log.calls >= 1; }));
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.type, VI_EVENT_SERVICE_REQ);
    EXPECT_FALSE(log.onAppThread);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    EXPECT_TRUE(s.rpc.waitForOpenConnections(0, 5s));
}

// The event text's pairs: a piece that is not two hexadecimal numbers joined
// by "=" is skipped, an empty piece ends the text, and a value the text
// leaves out keeps the one an earlier event gave.
TEST_F(Remote, EventTextsSkipMalformedPiecesAndEndAtAnEmptyOne) {
    Server s;
    HandlerLog log;
    const ViSession vi = openWithHandler(m_rm, s, VI_EVENT_TRIG, log);
    const uint32_t remote = s.rvs.lastSession();
    const struct {
        const char* text;
        ViInt16 trigId;
    } cases[] = {
        {"3FFF4010=BFFF200A;3FFF4012=5", 5},
        {"3FFF4010=BFFF200A;junk;=;3FFF4012;3FFF4012=zz;3FFF4012=6", 6},
        {"3FFF4010=BFFF200A;3FFF4012=7;;3FFF4012=8", 7},
        {"3FFF4010=BFFF200A", 7},
        {";3FFF4012=9", 7},
    };
    int raised = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        s.rvs.pushEvent(remote, c.text);
        ++raised;
        ASSERT_TRUE(waitFor([&] { return log.calls == raised; }));
        EXPECT_EQ(log.type, VI_EVENT_TRIG);
        EXPECT_EQ(log.trigId, c.trigId);
    }
    viClose(vi);
}

// Mechanisms the server is never asked for: both at once, or a handler
// where the queue is on, refused by the carriol (its slot called as the
// library would) and, for the latter, by the library itself.
TEST_F(Remote, RefusedMechanismsReachNoServer) {
    Server s;
    const ViSession vi = open(s.name(kSocketRsrc));
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    HandlerLog log;
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, logHandler, &log), VI_SUCCESS);
    s.rpc.clearRecords();
    EXPECT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_ERROR_NSUP_MECH);
    const auto enable = VISA_SLOT_FN(visaGetSesnImpl(vi)->vtable, EnableEvent);
    const struct {
        ViEventType type;
        ViUInt16 mech;
    } refused[] = {
        {VI_EVENT_TRIG, VI_QUEUE | VI_HNDLR},
        {VI_EVENT_TRIG, VI_HNDLR | VI_SUSPEND_HNDLR},
        {VI_EVENT_SERVICE_REQ, VI_HNDLR},  // the queue is on
    };
    for (const auto& r : refused) EXPECT_EQ(enable(vi, r.type, r.mech, VI_NULL), VI_ERROR_NSUP_MECH) << r.mech;
    EXPECT_TRUE(s.rpc.records().empty());
    viClose(vi);
}

ViStatus closesItsContext(ViSession, ViEventType, ViEvent ctx, ViAddr user) {
    *static_cast<ViStatus*>(user) = viClose(ctx);
    return VI_SUCCESS;
}

// The exception event is the library's own: enabling it and closing its
// context make no call.
TEST_F(Remote, ExceptionEventsMakeNoCall) {
    Server s;
    const ViSession vi = open(s.name(kSocketRsrc));
    ViStatus closed = 1;
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_EXCEPTION, closesItsContext, &closed), VI_SUCCESS);
    s.rpc.clearRecords();
    EXPECT_EQ(viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_HNDLR, VI_NULL), VI_SUCCESS);
    ViUInt16 u16 = 0;
    EXPECT_EQ(viGetAttribute(vi, 0x3FFF0FFE, &u16), VI_ERROR_NSUP_ATTR);  // answered here, raised as an exception
    EXPECT_EQ(closed, VI_SUCCESS);
    EXPECT_GE(viDisableEvent(vi, VI_EVENT_EXCEPTION, VI_HNDLR), VI_SUCCESS);
    EXPECT_TRUE(s.rpc.records().empty());
    viClose(vi);
}

TEST_F(Remote, QueuedUsbInterruptDataIsReadFromTheServersEventObject) {
    Server s;
    const ViSession vi = open(s.name(kSocketRsrc));
    const uint32_t remote = s.rvs.lastSession();
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_USB_INTR, VI_QUEUE, VI_NULL), VI_SUCCESS);
    auto dataFetches = [&] {
        size_t n = 0;
        for (const auto& r : s.rpc.records()) n += r.opnum == 74;
        return n;
    };
    s.rvs.queueEvent(remote, VI_EVENT_USB_INTR, {{VI_ATTR_USB_RECV_INTR_SIZE, 5}}, {1, 2, 3, 4, 5});
    s.rvs.queueEvent(remote, VI_EVENT_USB_INTR, {{VI_ATTR_USB_RECV_INTR_SIZE, 0}});
    ViEventType type = 0;
    ViEvent event = VI_NULL;
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_USB_INTR, 5000, &type, &event), VI_SUCCESS);
    EXPECT_EQ(type, VI_EVENT_USB_INTR);
    ViUInt8 data[16] = {};
    ASSERT_EQ(viGetAttribute(event, VI_ATTR_USB_RECV_INTR_DATA, data), VI_SUCCESS);
    // The size first, then exactly that many bytes.
    EXPECT_EQ(std::vector<uint8_t>(data, data + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0}));
    const auto fetch = s.rvs.lastCall(false, 74).value;
    ASSERT_GE(fetch.size(), 4u);
    EXPECT_EQ(fetch[0], 2u);  // address form
    EXPECT_EQ(fetch[2], VI_ATTR_USB_RECV_INTR_DATA);
    EXPECT_EQ(fetch[3], 5u);
    EXPECT_EQ(s.rvs.lastCall(false, 10).value[1], VI_ATTR_USB_RECV_INTR_SIZE);
    EXPECT_EQ(viClose(event), VI_SUCCESS);
    EXPECT_EQ(s.rvs.openEventObjects(), 0u);

    // No data: nothing is fetched and the buffer stays as it was.
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_USB_INTR, 5000, &type, &event), VI_SUCCESS);
    const size_t before = dataFetches();
    std::memset(data, 0xEE, sizeof data);
    EXPECT_EQ(viGetAttribute(event, VI_ATTR_USB_RECV_INTR_DATA, data), VI_SUCCESS);
    EXPECT_EQ(data[0], 0xEE);
    EXPECT_EQ(dataFetches(), before);
    EXPECT_EQ(viClose(event), VI_SUCCESS);
    viClose(vi);
}

TEST_F(Remote, ConcurrentEnablesStartOneEventThread) {
    Server s;
    const ViSession vi = open(s.name(kSocketRsrc));
    HandlerLog log;
    std::vector<std::thread> enables;
    for (ViEventType type : {VI_EVENT_SERVICE_REQ, VI_EVENT_TRIG, VI_EVENT_IO_COMPLETION}) {
        ASSERT_EQ(viInstallHandler(vi, type, logHandler, &log), VI_SUCCESS);
        enables.emplace_back([vi, type] { EXPECT_EQ(viEnableEvent(vi, type, VI_HNDLR, VI_NULL), VI_SUCCESS); });
    }
    for (auto& t : enables) t.join();
    ASSERT_TRUE(s.rpc.waitForRequest(67, 5s));
    std::set<unsigned> waiting;
    for (const auto& r : s.rpc.records())
        if (r.opnum == 67) waiting.insert(r.connection);
    EXPECT_EQ(waiting.size(), 1u);
    viClose(vi);
}

TEST_F(Remote, AsynchronousReadLandsInTheCallersBuffer) {
    Server s;
    HandlerLog log;
    const ViSession vi = openWithHandler(m_rm, s, VI_EVENT_IO_COMPLETION, log);
    const uint32_t remote = s.rvs.lastSession();
    ViUInt32 n = 0;
    ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_SUCCESS);
    char buf[64] = {};
    ViJobId job = 0;
    ASSERT_EQ(viReadAsync(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &job), VI_SUCCESS);
    ViJobId second = 0;
    EXPECT_EQ(viReadAsync(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &second), VI_ERROR_IN_PROGRESS);
    EXPECT_EQ(viTerminate(vi, VI_NULL, job + 1), VI_ERROR_INV_JOB_ID);
    s.rvs.pushEvent(remote, "3FFF4010=3FFF2009;3FFF4025=0;3FFF4026=1C;3FFF4006=7", "viReadAsync");
    ASSERT_TRUE(waitFor([&] { return log.calls == 1; }));
    EXPECT_EQ(log.type, VI_EVENT_IO_COMPLETION);
    EXPECT_EQ(log.retCount, 0x1Cu);
    EXPECT_EQ(log.job, job);
    EXPECT_EQ(std::string(buf), "Corvane,SIM-1000,SN0001,1.0\n");
    viClose(vi);
}

// A completed asynchronous read is traced with what its event reports: the
// caller's buffer and the server's count, never more than that buffer holds;
// by the event thread's handler loop, or by viWaitOnEvent (which frees the
// event at once when no context is asked for).
TEST_F(Remote, CompletedAsynchronousReadsAreTracedWithTheCallersBytes) {
    struct Case {
        ViUInt16 mech;
        uint32_t reported;  // the server's return count
        const char* record;
        const char* countParam;
    } cases[] = {
        {VI_HNDLR, 601, "6363 Completing viReadAsync", "actualCount"},
        {VI_HNDLR, 0x100000, "6363 Completing viReadAsync", "actualCount"},  // more than was asked for
        {VI_QUEUE, 601, "0207 Completing viReadAsync", "count"},
        {VI_QUEUE, 0x100000, "0207 Completing viReadAsync", "count"},
    };
    const std::string answer = std::string(600, 'q') + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.record) + " reporting " + std::to_string(c.reported));
        Server s;
        HandlerLog log;
        ViSession vi = VI_NULL;
        if (c.mech == VI_HNDLR) {
            vi = openWithHandler(m_rm, s, VI_EVENT_IO_COMPLETION, log);
        } else {
            vi = open(s.name(kSocketRsrc));
            ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
        }
        const uint32_t remote = s.rvs.lastSession();
        const std::string echo = "ECHO " + answer;
        ViUInt32 n = 0;
        ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>(echo.data()), ViUInt32(echo.size()), &n), VI_SUCCESS);
        char buf[1024] = {};
        ViJobId job = 0;
        glintDoubleClear();
        glintDoubleSetMode(1);
        ASSERT_EQ(viReadAsync(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &job), VI_SUCCESS);
        char count[16];
        std::snprintf(count, sizeof count, "%X", c.reported);
        if (c.mech == VI_HNDLR) {
            s.rvs.pushEvent(remote, std::string("3FFF4010=3FFF2009;3FFF4025=0;3FFF4026=") + count + ";3FFF4006=7",
                            "viReadAsync");
            EXPECT_TRUE(waitFor([&] { return log.calls == 1; }));
        } else {
            s.rvs.queueEvent(
                remote, VI_EVENT_IO_COMPLETION,
                {{VI_ATTR_STATUS, 0}, {VI_ATTR_RET_COUNT_32, c.reported}, {VI_ATTR_RET_COUNT_64, c.reported}});
            ViEventType type = 0;
            EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 5000, &type, VI_NULL), VI_SUCCESS);
        }
        glintDoubleSetMode(0);
        EXPECT_EQ(std::string(buf, answer.size()), answer);
        const size_t shown = std::min<size_t>(c.reported, sizeof buf);
        if (c.mech == VI_HNDLR) {
            EXPECT_EQ(log.retCount, shown);
        }
        const std::vector<std::string> lines = glintDoubleRecord(glintDoubleRecords(), c.record);
        ASSERT_GE(lines.size(), 6u);
        EXPECT_EQ(lines[3], std::string("param 2 ") + c.countParam + " 95");
        EXPECT_EQ(lines[4], "param 3 " + std::string(c.mech == VI_HNDLR ? "actualBuf" : "buf") + " 41");
        EXPECT_EQ(lines[5], "bytes " + std::string(buf, shown));
        EXPECT_EQ(viClose(vi), VI_SUCCESS);
    }
}

// What a handler read of its completion's count.
struct CountSeen {
    ViStatus st64 = VI_SUCCESS, st32 = VI_SUCCESS;
    ViUInt64 n64 = 0;
    ViUInt32 n32 = 0;
    std::atomic<int> calls{0};
};

ViStatus readsItsCount(ViSession, ViEventType, ViEvent event, ViAddr user) {
    auto* seen = static_cast<CountSeen*>(user);
    seen->st64 = viGetAttribute(event, VI_ATTR_RET_COUNT_64, &seen->n64);
    seen->st32 = viGetAttribute(event, VI_ATTR_RET_COUNT_32, &seen->n32);
    ++seen->calls;
    return VI_SUCCESS;
}

// A completed read's count is the one the server gives: in the width asked
// for, else in the other one it knows; where it gives neither (or the call
// fails) the caller gets an error, never 0 as success, and the trace shows no
// bytes. Fetched by viWaitOnEvent, the server's event object answers; held for
// the handlers, the event's own text does (an earlier completion's count is
// not this one's).
TEST_F(Remote, ACompletionsCountIsTheOneTheServerGives) {
    constexpr uint32_t kOp64 = 72;  // GetAttrUInt64
    constexpr uint32_t k32 = VI_ATTR_RET_COUNT_32, k64 = VI_ATTR_RET_COUNT_64;
    constexpr ViStatus kNoCount = VI_ERROR_NSUP_ATTR_STATE;  // the server gives no count
    struct Case {
        const char* what;
        ViUInt16 mech;
        std::map<uint32_t, uint32_t> numbers;  // VI_QUEUE: the server's event object
        const char* text;                      // VI_HNDLR: the count pieces of the event text
        const char* earlier;                   // VI_HNDLR: those of a completion handled before it
        unsigned version;
        bool fails64;  // every GetAttrUInt64 call fails
        ViStatus status;
        ViUInt64 count;
    } cases[] = {
        {"queued: only the 32-bit count", VI_QUEUE, {{k32, 10}}, "", "", 64, false, VI_SUCCESS, 10},
        {"queued: only the 64-bit count", VI_QUEUE, {{k64, 10}}, "", "", 64, false, VI_SUCCESS, 10},
        {"queued: no 64-bit getter", VI_QUEUE, {{k32, 10}}, "", "", 63, true, VI_SUCCESS, 10},
        {"queued: no count", VI_QUEUE, {}, "", "", 64, false, kNoCount, 0},
        {"queued: the call fails", VI_QUEUE, {}, "", "", 64, true, VI_ERROR_SYSTEM_ERROR, 0},
        {"handled: the 32-bit count", VI_HNDLR, {}, "3FFF4026=A", "", 64, false, VI_SUCCESS, 10},
        {"handled: no count", VI_HNDLR, {}, "", "", 64, false, kNoCount, 0},
        {"handled: no count after a counted one", VI_HNDLR, {}, "", "3FFF4026=5;3FFF4028=1", 64, false, kNoCount, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Server s(c.version);
        CountSeen seen;
        const ViSession vi = open(s.name(kSocketRsrc));
        if (c.mech == VI_HNDLR) {
            ASSERT_EQ(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, readsItsCount, &seen), VI_SUCCESS);
            ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL), VI_SUCCESS);
            ASSERT_TRUE(s.rpc.waitForRequest(67, 5s));
        } else {
            ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
        }
        if (c.fails64) s.rpc.faultOn(kOp64, 0x1C010003);
        const uint32_t remote = s.rvs.lastSession();
        auto buf = std::make_unique<char[]>(16);  // on the heap: a read past it is caught
        // Starts a read of the instrument's answer; held for the handlers, its completion's text ends in `pieces`.
        auto readAndHandle = [&](const char* pieces) {
            ViUInt32 n = 0;
            ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_SUCCESS);
            ViJobId job = 0;
            ASSERT_EQ(viReadAsync(vi, reinterpret_cast<ViPBuf>(buf.get()), 16, &job), VI_SUCCESS);
            if (c.mech == VI_QUEUE) return;
            const int before = seen.calls;
            s.rvs.pushEvent(remote, std::string("3FFF4010=3FFF2009;3FFF4025=0;3FFF4006=7;") + pieces, "viReadAsync");
            ASSERT_TRUE(waitFor([&] { return seen.calls == before + 1; }));
        };
        if (*c.earlier) {
            ASSERT_NO_FATAL_FAILURE(readAndHandle(c.earlier));
        }
        glintDoubleClear();
        glintDoubleSetMode(1);
        ASSERT_NO_FATAL_FAILURE(readAndHandle(c.text));
        ViEvent ctx = VI_NULL;
        if (c.mech == VI_QUEUE) {
            std::map<uint32_t, uint32_t> numbers = c.numbers;
            numbers[VI_ATTR_STATUS] = 0;
            s.rvs.queueEvent(remote, VI_EVENT_IO_COMPLETION, numbers);
            ViEventType type = 0;
            EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 5000, &type, &ctx), VI_SUCCESS);
            readsItsCount(vi, type, ctx, &seen);
        }
        glintDoubleSetMode(0);
        EXPECT_EQ(seen.st64, c.status);
        EXPECT_EQ(seen.st32, c.status);
        if (c.status == VI_SUCCESS) {
            EXPECT_EQ(seen.n64, c.count);
            EXPECT_EQ(seen.n32, c.count);
        }
        const std::vector<std::string> lines = glintDoubleRecord(
            glintDoubleRecords(), c.mech == VI_QUEUE ? "0207 Completing viReadAsync" : "6363 Completing viReadAsync");
        ASSERT_FALSE(lines.empty());
        const auto bytes =
            std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("bytes", 0) == 0; });
        EXPECT_EQ(bytes == lines.end() ? "" : *bytes, c.count == 0 ? "" : "bytes " + std::string(buf.get(), c.count));
        if (ctx != VI_NULL) {
            EXPECT_EQ(viClose(ctx), VI_SUCCESS);
        }
        viClose(vi);
    }
}

// What a handler read of its completion's bytes.
struct BytesSeen {
    std::string bytes;
    std::atomic<int> calls{0};
};

ViStatus readsItsBytes(ViSession, ViEventType, ViEvent event, ViAddr user) {
    auto* seen = static_cast<BytesSeen*>(user);
    ViUInt64 buffer = 0, count = 0;
    if (viGetAttribute(event, VI_ATTR_BUFFER, &buffer) == VI_SUCCESS &&
        viGetAttribute(event, VI_ATTR_RET_COUNT_64, &count) == VI_SUCCESS && buffer != 0)
        seen->bytes.assign(reinterpret_cast<const char*>(uintptr_t(buffer)), size_t(count));
    ++seen->calls;
    return VI_SUCCESS;
}

// A completion held for the handlers carries its own job's buffer with its
// count: a read started before it is handled, into a smaller buffer, changes
// neither what the trace shows nor what the handler reads.
TEST_F(Remote, AHeldCompletionKeepsItsOwnJobsBuffer) {
    Server s;
    BytesSeen seen;
    const ViSession vi = open(s.name(kSocketRsrc));
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, readsItsBytes, &seen), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_SUSPEND_HNDLR, VI_NULL), VI_SUCCESS);
    ASSERT_TRUE(s.rpc.waitForRequest(67, 5s));
    const uint32_t remote = s.rvs.lastSession();
    const std::string answer = std::string(600, 'q') + "\n";
    const std::string echo = "ECHO " + answer;
    ViUInt32 n = 0;
    ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>(echo.data()), ViUInt32(echo.size()), &n), VI_SUCCESS);
    std::vector<char> first(1024);
    ViJobId job = 0;
    ASSERT_EQ(viReadAsync(vi, reinterpret_cast<ViPBuf>(first.data()), ViUInt32(first.size()), &job), VI_SUCCESS);
    glintDoubleClear();
    glintDoubleSetMode(1);
    s.rvs.pushEvent(remote, "3FFF4010=3FFF2009;3FFF4025=0;3FFF4026=259;3FFF4006=7", "viReadAsync");
    // The next read starts once the completion is held.
    auto second = std::make_unique<char[]>(16);  // on the heap: a read past it is caught
    ViJobId next = 0;
    ViStatus started = VI_ERROR_IN_PROGRESS;
    ASSERT_TRUE(waitFor([&] {
        if (started == VI_ERROR_IN_PROGRESS)
            started = viReadAsync(vi, reinterpret_cast<ViPBuf>(second.get()), 16, &next);
        return started != VI_ERROR_IN_PROGRESS;
    }));
    ASSERT_EQ(started, VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL), VI_SUCCESS);
    ASSERT_TRUE(waitFor([&] { return seen.calls == 1; }));
    glintDoubleSetMode(0);
    EXPECT_EQ(seen.bytes, answer);
    const std::vector<std::string> lines = glintDoubleRecord(glintDoubleRecords(), "6363 Completing viReadAsync");
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[5], "bytes " + answer);
    viClose(vi);
}

TEST_F(Remote, CloseWithAHungEventThreadFailsAndTheProcessLivesOn) {
    Server s;
    s.rvs.holdEventWaits(true);
    const ViSession vi = open(s.name(kSocketRsrc));
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_SUSPEND_HNDLR, VI_NULL), VI_SUCCESS);
    // The event thread's wait is blocked in the server (not only sent).
    ASSERT_TRUE(waitFor([&] { return s.rvs.eventWaiters() == 1; }));
    EXPECT_EQ(viClose(vi), VI_ERROR_CLOSING_FAILED);
    // The carriol goes on serving.
    const ViSession again = open(s.name(kGpibRsrc));
    EXPECT_EQ(query(again, "*IDN?\n").substr(0, 7), "Corvane");
    viClose(again);
}

TEST_F(Remote, ServerDeathGivesConnectionLost) {
    auto s = std::make_unique<Server>();
    const ViSession vi = open(s->name(kSocketRsrc));
    s->rpc.stop();
    ViUInt32 n = 0;
    EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_ERROR_CONN_LOST);
    EXPECT_EQ(viClose(vi), VI_ERROR_CONN_LOST);
}

TEST_F(Remote, FailedFindReleasesItsConnectionOnce) {
    Server s;
    const std::string expr = "visa://" + s.host() + "/?*";
    ViFindList first = VI_NULL, list = VI_NULL;
    ViUInt32 count = 0;
    char name[256] = {};
    // A first list holds the search connection...
    ASSERT_EQ(viFindRsrc(m_rm, expr.c_str(), &first, &count, name), VI_SUCCESS);
    ASSERT_EQ(count, 2u);
    // ...that a second search shares and whose second step fails.
    s.rvs.overrideOut(1, 4, uint32_t(VI_ERROR_SYSTEM_ERROR));
    EXPECT_EQ(viFindRsrc(m_rm, expr.c_str(), &list, &count, name), VI_ERROR_SYSTEM_ERROR);
    // The first list still holds the connection: released once, not twice.
    EXPECT_EQ(s.rpc.openConnections(), 1u);
    ViUInt32 value = 0;
    s.rpc.clearRecords();
    viGetAttribute(first, 0x3FFF8110, &value);
    EXPECT_FALSE(s.rpc.records().empty());
    EXPECT_EQ(viClose(first), VI_SUCCESS);
    EXPECT_TRUE(s.rpc.waitForOpenConnections(0, 5s));
}

TEST_F(Remote, HostileCountsAndTextsStayWithinBounds) {
    Server s;
    // More event types than a reply has room for.
    s.rvs.overrideOut(3, 4, 1000);
    // A read count beyond what was asked for.
    s.rvs.overrideOut(19, 3, 100000);
    const ViSession vi = open(s.name(kSocketRsrc));
    ViUInt32 n = 0;
    ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_SUCCESS);
    char buf[8] = {};
    viRead(vi, reinterpret_cast<ViPBuf>(buf), 4, &n);
    EXPECT_LE(n, 4u);
    // A resource name of 256 bytes without its terminator.
    s.rvs.overrideOutArray(6, 2, std::vector<uint8_t>(256, 'A'));
    char name[256];
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_NAME, name), VI_SUCCESS);
    EXPECT_LT(strnlen(name, sizeof name), sizeof name);
    // A match count of four billion names.
    s.rvs.overrideOut(0, 2, 0xFFFFFFFF);
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    EXPECT_EQ(viFindRsrc(m_rm, ("visa://" + s.host() + "/?*").c_str(), &list, &count, name), VI_SUCCESS);
    EXPECT_EQ(count, 2u);
    viClose(list);
    viClose(vi);
}

TEST_F(Remote, LockKeysLongerThan255BytesAreRefused) {
    Server s;
    const ViSession vi = open(s.name(kSocketRsrc));
    char key[256] = {};
    EXPECT_EQ(viLock(vi, VI_SHARED_LOCK, 0, std::string(300, 'k').c_str(), key), VI_ERROR_INV_ACCESS_KEY);
    EXPECT_GE(viLock(vi, VI_SHARED_LOCK, 0, std::string(255, 'k').c_str(), key), VI_SUCCESS);
    viClose(vi);
}

}  // namespace

int main(int argc, char** argv) {
    g_argv0 = argv[0];
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ChildConfig);
    return RUN_ALL_TESTS();
}
