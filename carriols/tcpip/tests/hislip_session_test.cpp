// HiSLIP INSTR sessions through the VISA API against the simulated
// instrument's HiSLIP front end on port 4880 (inside the test's sandbox).
#include "TcpipHislipSesn.h"

#include <qv/testing/sim/instrument/HislipServer.h>
#include <qv/testing/sim/instrument/InstrumentModel.h>
#include <qv/testing/fixtures/install/Install.h>

#include <visa.h>
#include <qv/visa/visacarriol.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn below hands the peer this process's environment.
extern char** environ;

namespace {

using qv::siminstr::HislipServer;
using qv::siminstr::InstrumentModel;

// The resource the server on the default port answers to.
constexpr char kRsrc[] = "TCPIP0::127.0.0.1::hislip0::INSTR";

// The value is initialised, so a failed read returns zero and records a failure naming the
// attribute in hex.
template <typename T>
T hislipAttrOf(ViSession vi, ViAttr attr) {
    T v{};
    EXPECT_EQ(viGetAttribute(vi, attr, &v), VI_SUCCESS) << std::hex << attr;
    return v;
}

// Text attributes are read into a zeroed 256-byte buffer, so a failed read yields an empty string.
std::string hislipTextAttr(ViSession vi, ViAttr attr) {
    char buf[256] = {};
    EXPECT_EQ(viGetAttribute(vi, attr, buf), VI_SUCCESS) << std::hex << attr;
    return buf;
}

class HislipSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The installation must be in place before the resource manager is opened.
        ASSERT_TRUE(qv::testing::InstallSystem());
        ASSERT_EQ(m_server.start(HislipServer::kDefaultPort), HislipServer::kDefaultPort);
        ASSERT_EQ(viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    void TearDown() override {
        if (m_rm != VI_NULL) viClose(m_rm);
        m_server.stop();
    }

    // Opens with a 2 s timeout and returns VI_NULL if the open fails, which the tests then ASSERT
    // on.
    ViSession open(const char* rsrc = kRsrc) {
        ViSession vi = VI_NULL;
        const ViStatus st = viOpen(m_rm, rsrc, VI_NULL, 2000, &vi);
        EXPECT_EQ(st, VI_SUCCESS) << std::hex << st;
        return vi;
    }
    // Writes the query and then reads at most `max` bytes. A failed write is returned without any
    // read.
    static ViStatus query(ViSession vi, const std::string& q, std::string& out, ViUInt32 max = 256) {
        ViUInt32 n = 0;
        ViStatus st = viWrite(vi, reinterpret_cast<ViConstBuf>(q.data()), static_cast<ViUInt32>(q.size()), &n);
        if (st < VI_SUCCESS) return st;
        std::string buf(max, '\0');
        st = viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), max, &n);
        out.assign(buf.data(), n);
        return st;
    }
    // Waits for the server to have seen `n` messages of a type.
    unsigned countOf(bool async, ViUInt8 type, unsigned atLeast) {
        unsigned c = 0;
        for (int i = 0; i < 300; ++i) {
            c = 0;
            for (const auto& m : m_server.messages()) c += m.async == async && m.type == type;
            if (c >= atLeast) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return c;
    }

    InstrumentModel m_model{"Corvane,SIM-1000,SN0001,1.0"};
    HislipServer m_server{m_model};
    ViSession m_rm = VI_NULL;
};

TEST_F(HislipSessionTest, OpenQueryAndAttributes) {
    const ViSession vi = open();
    ASSERT_NE(vi, VI_NULL);
    std::string reply;
    EXPECT_EQ(query(vi, "*IDN?\n", reply), VI_SUCCESS);
    EXPECT_EQ(reply, "Corvane,SIM-1000,SN0001,1.0\n");

    EXPECT_EQ(hislipTextAttr(vi, VI_ATTR_RSRC_CLASS), "INSTR");
    EXPECT_EQ(hislipTextAttr(vi, VI_ATTR_RSRC_NAME), kRsrc);
    EXPECT_EQ(hislipTextAttr(vi, VI_ATTR_TCPIP_DEVICE_NAME), "hislip0");
    EXPECT_EQ(hislipTextAttr(vi, VI_ATTR_TCPIP_ADDR), "127.0.0.1");
    EXPECT_EQ(hislipAttrOf<ViUInt16>(vi, VI_ATTR_TCPIP_PORT), 4880);
    EXPECT_EQ(hislipAttrOf<ViBoolean>(vi, VI_ATTR_TCPIP_IS_HISLIP), VI_TRUE);
    EXPECT_EQ(hislipAttrOf<ViVersion>(vi, VI_ATTR_TCPIP_HISLIP_VERSION), 0x00100000u);
    EXPECT_EQ(hislipAttrOf<ViUInt16>(vi, VI_ATTR_MANF_ID), HislipServer::kVendorId);
    // 1024 KB is the 1 MiB that the open negotiates.
    EXPECT_EQ(hislipAttrOf<ViUInt32>(vi, VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB), 1024u);
    EXPECT_EQ(hislipAttrOf<ViBoolean>(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN), VI_FALSE);
    EXPECT_EQ(hislipAttrOf<ViBoolean>(vi, VI_ATTR_TCPIP_NODELAY), VI_TRUE);
    EXPECT_EQ(hislipAttrOf<ViAccessMode>(vi, VI_ATTR_RSRC_LOCK_STATE), VI_NO_LOCK);

    struct Case {
        ViAttr attr;
        ViAttrState value;
        ViStatus status;
    };
    // 0 KB is rejected. 1 KB is taken and sent to the server as 1024 bytes. The DMA setting is
    // accepted only with a warning.
    const Case cases[] = {
        {VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB, 0, VI_ERROR_INV_PARAMETER},
        {VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB, 1, VI_SUCCESS},
        {VI_ATTR_DMA_ALLOW_EN, 1, VI_WARN_NSUP_ATTR_STATE},
        {VI_ATTR_TCPIP_HISLIP_VERSION, 1, VI_ERROR_ATTR_READONLY},
        {VI_ATTR_TCPIP_KEEPALIVE, 1, VI_SUCCESS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(viSetAttribute(vi, c.attr, c.value), c.status) << std::hex << c.attr << " " << c.value;
    EXPECT_EQ(hislipAttrOf<ViUInt32>(vi, VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB), 1u);
    EXPECT_EQ(m_server.clientMaxMessageSize(), 1024u);
    EXPECT_EQ(hislipAttrOf<ViBoolean>(vi, VI_ATTR_TCPIP_KEEPALIVE), VI_TRUE);
    // 0x400000 KB wraps to 0 and is raised to the 1 KB minimum.
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB, 0x400000), VI_SUCCESS);
    EXPECT_EQ(hislipAttrOf<ViUInt32>(vi, VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB), 1u);

    // Buffer sizes set the message sizes; the read buffer alone changes nothing.
    EXPECT_EQ(viSetBuf(vi, VI_IO_IN_BUF, 8192), VI_SUCCESS);
    EXPECT_EQ(hislipAttrOf<ViUInt32>(vi, VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB), 8u);
    EXPECT_EQ(viSetBuf(vi, VI_READ_BUF, 4096), VI_SUCCESS);
    EXPECT_EQ(hislipAttrOf<ViUInt32>(vi, VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB), 8u);

    // Choosing the mode runs a device clear, even for the same mode.
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, VI_FALSE), VI_SUCCESS);
    EXPECT_EQ(m_server.deviceClears(), 1u);
    // The query after switching to overlapped mode checks that exchanges still work in it.
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, VI_TRUE), VI_SUCCESS);
    EXPECT_EQ(hislipAttrOf<ViBoolean>(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN), VI_TRUE);
    EXPECT_EQ(query(vi, "*IDN?\n", reply), VI_SUCCESS);
    EXPECT_EQ(reply, "Corvane,SIM-1000,SN0001,1.0\n");
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(HislipSessionTest, InstrWithoutDeviceFallsBackToHislip) {
    // No VXI-11 service runs in the sandbox: the open goes on to hislip0.
    const ViSession vi = open("TCPIP0::127.0.0.1::INSTR");
    ASSERT_NE(vi, VI_NULL);
    // The fallback reports itself under the hislip0 resource name.
    EXPECT_EQ(hislipTextAttr(vi, VI_ATTR_RSRC_NAME), kRsrc);
    std::string reply;
    EXPECT_EQ(query(vi, "*IDN?\n", reply), VI_SUCCESS);
    viClose(vi);

    // A port in the resource string is used for both channels.
    InstrumentModel other{"Corvane,SIM-2000,SN0002,1.0"};
    HislipServer second{other};
    // A second server on 4881 runs beside the one on 4880, so the test can tell which one answers.
    ASSERT_EQ(second.start(4881), 4881);
    const ViSession vp = open("TCPIP0::127.0.0.1::hislip0,4881::INSTR");
    ASSERT_NE(vp, VI_NULL);
    EXPECT_EQ(hislipAttrOf<ViUInt16>(vp, VI_ATTR_TCPIP_PORT), 4881);
    EXPECT_EQ(query(vp, "*IDN?\n", reply), VI_SUCCESS);
    EXPECT_EQ(reply, "Corvane,SIM-2000,SN0002,1.0\n");
    // Exactly one session on the second server shows that both channels went to port 4881.
    EXPECT_EQ(second.sessionCount(), 1u);
    viClose(vp);

    m_server.stop();
    ViSession none = VI_NULL;
    // With the default server stopped, the open fails as not found within its 500 ms.
    EXPECT_EQ(viOpen(m_rm, kRsrc, VI_NULL, 500, &none), VI_ERROR_RSRC_NFOUND);
}

TEST_F(HislipSessionTest, ClearTriggerStatusAndRemoteLocal) {
    const ViSession vi = open();
    ASSERT_NE(vi, VI_NULL);
    EXPECT_EQ(viClear(vi), VI_SUCCESS);
    EXPECT_EQ(m_server.deviceClears(), 1u);
    EXPECT_EQ(countOf(false, 8, 1), 1u) << "DeviceClearComplete on the sync channel";

    EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
    // The trigger shows up as a type-12 message on the sync channel.
    EXPECT_EQ(countOf(false, 12, 1), 1u);
    // The status byte is set on the model, so viReadSTB has to fetch it from the server.
    m_model.setStatusByte(0x51);
    ViUInt16 stb = 0;
    EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
    EXPECT_EQ(stb, 0x51);
    EXPECT_EQ(viGpibControlREN(vi, VI_GPIB_REN_DEASSERT_GTL), VI_SUCCESS);
    viClose(vi);
}

// The test thread reads this counter while the library calls the handler, so it is atomic.
std::atomic<int> g_srqCount{0};
ViStatus onSrq(ViSession, ViEventType type, ViEvent, ViAddr) {
    if (type == VI_EVENT_SERVICE_REQ) ++g_srqCount;
    return VI_SUCCESS;
}

TEST_F(HislipSessionTest, ServiceRequestRunsTheHandler) {
    const ViSession vi = open();
    ASSERT_NE(vi, VI_NULL);
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, onSrq, nullptr), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
    g_srqCount = 0;
    m_server.sendServiceRequest(0x40);
    // Polls up to 5 s for the handler to run.
    for (int i = 0; i < 500 && g_srqCount == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_srqCount.load(), 1);

    ASSERT_EQ(viDisableEvent(vi, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH), VI_SUCCESS);
    m_server.sendServiceRequest(0x40);
    ViUInt16 stb = 0;
    // Once viReadSTB returns, the second request has been read. The 50 ms after it gives a stray
    // handler call time to show.
    EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);  // the reader passed the request
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_srqCount.load(), 1);
    viClose(vi);
}

TEST_F(HislipSessionTest, ConnectionLostMidReadGivesBytesDelivered) {
    const ViSession vi = open();
    ASSERT_NE(vi, VI_NULL);
    m_server.setBulkReply("BULK?", 4000);
    // A 4000-byte answer cut off after 1500 bytes.
    m_server.dropMidReply(1500);
    ViUInt32 n = 0;
    ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("BULK?\n"), 6, &n), VI_SUCCESS);
    std::string buf(8000, '\0');
    EXPECT_EQ(viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), 8000, &n), VI_ERROR_CONN_LOST);
    // The byte count still reports the 1500 bytes delivered before the loss.
    EXPECT_EQ(n, 1500u);
    EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_ERROR_CONN_LOST);
    viClose(vi);
}

// Opens the shared lock table by name as 4096 bytes, that is 1024 32-bit slots, and collects each
// nonzero slot as a process ID. The set folds together the several slots that one process's
// sessions take, and a null block gives an empty set.
std::set<ViUInt32> lockTablePids() {
    void* block = nullptr;
    ViUInt16 created = 0;
    EXPECT_EQ(visaAllocShared(qvvisa::tcpip::CTcpipHislipSesn::kLockTableName, 4096, &block, &created), VI_SUCCESS);
    std::set<ViUInt32> pids;
    const auto* table = static_cast<const ViUInt32*>(block);
    for (int i = 0; block && i < 1024; ++i)
        if (table[i] != 0) pids.insert(table[i]);
    return pids;
}

TEST_F(HislipSessionTest, SlotsPerSessionAndLocksHeldElsewhere) {
    const ViSession a = open();
    const ViSession b = open();
    ASSERT_NE(a, VI_NULL);
    ASSERT_NE(b, VI_NULL);
    // Two sessions of one process: two slots, two identities.
    EXPECT_NE(visaGetSesnImpl(a)->rsrcIdent2, visaGetSesnImpl(b)->rsrcIdent2);
    EXPECT_EQ(visaGetSesnImpl(a)->rsrcIdent1, visaGetSesnImpl(b)->rsrcIdent1);
    // a is still open, so this process keeps a slot in the table.
    viClose(b);

    // A second process takes its own slot and the server's exclusive lock.
    int toPeer[2], fromPeer[2];
    ASSERT_EQ(pipe(toPeer), 0);
    ASSERT_EQ(pipe(fromPeer), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads toPeer and writes fromPeer as its stdin and stdout. Closing its copy of
    // toPeer's write end lets it see EOF later.
    posix_spawn_file_actions_adddup2(&fa, toPeer[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromPeer[1], 1);
    posix_spawn_file_actions_addclose(&fa, toPeer[1]);
    posix_spawn_file_actions_addclose(&fa, fromPeer[0]);
    char* argv[] = {const_cast<char*>(HISLIP_PEER_PATH), const_cast<char*>(kRsrc), nullptr};
    pid_t peer = 0;
    ASSERT_EQ(posix_spawn(&peer, HISLIP_PEER_PATH, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its copies of the child's ends, so only the child holds them.
    close(toPeer[0]);
    close(fromPeer[1]);
    char line[16] = {};
    // Blocks until the peer prints "locked", so it holds the exclusive lock before the checks
    // below.
    ASSERT_GT(read(fromPeer[0], line, sizeof line - 1), 0);
    EXPECT_EQ(std::string(line), "locked\n");

    const std::set<ViUInt32> pids = lockTablePids();
    EXPECT_EQ(pids, (std::set<ViUInt32>{static_cast<ViUInt32>(getpid()), static_cast<ViUInt32>(peer)}));

    // A time-out while the server confirms another client's lock.
    ASSERT_EQ(viSetAttribute(a, VI_ATTR_TMO_VALUE, 200), VI_SUCCESS);
    EXPECT_EQ(hislipAttrOf<ViAccessMode>(a, VI_ATTR_RSRC_LOCK_STATE), VI_SHARED_LOCK) << "held elsewhere";
    char buf[64];
    ViUInt32 n = 0;
    EXPECT_EQ(viRead(a, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n), VI_ERROR_RSRC_LOCKED);

    // Closing the write end gives the peer EOF, so it unlocks and exits. Exit code 0 means its
    // unlock succeeded.
    close(toPeer[1]);
    int status = 0;
    ASSERT_EQ(waitpid(peer, &status, 0), peer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(fromPeer[0]);

    // After the peer exits, only this process's slot remains.
    EXPECT_EQ(lockTablePids(), (std::set<ViUInt32>{static_cast<ViUInt32>(getpid())}));
    EXPECT_EQ(viRead(a, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n), VI_ERROR_TMO) << "nobody holds a lock";
    viClose(a);
}

}  // namespace
