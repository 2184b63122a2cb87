// VXI-11 INSTR sessions through the public VISA API against the simulated
// instrument's VXI-11 front end, found through the sandbox's portmapper.
#include "visa_fixture.h"

#include <qv/testing/sim/instrument/Vxi11Server.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tcpiptest {
namespace {

using qv::siminstr::Reply;
using qv::siminstr::Vxi11Call;
using qv::siminstr::Vxi11Server;
using Clock = std::chrono::steady_clock;

// These names carry no port, so opening them asks the sandbox's portmapper where the core program
// listens.
constexpr const char* kInstr = "TCPIP0::127.0.0.1::inst0::INSTR";
constexpr const char* kInstr1 = "TCPIP0::127.0.0.1::inst1::INSTR";

// The installation, with a configuration that lists both devices of the
// instrument and a SOCKET resource, so finds have VXI-11 candidates. Written
// before the process's first viOpenDefaultRM.
void installVxi11Configuration() {
    // This guard works per process like the one in installConfiguration. The rewrite must come
    // before the first viOpenDefaultRM, because the library rereads the files only when their
    // times change.
    static bool done = false;
    if (done) return;
    done = true;
    installConfiguration();
    // Truncating replaces whatever installConfiguration wrote, in every process. The disabled,
    // empty and alias resources are left out.
    std::ofstream c("/Library/Preferences/QVvisa/visaconf.ini", std::ios::trunc);
    c << "[TCPIP-RSRCS]\nNumOfResources=3\n"
      << "Name0=" << kInstr << "\nEnabled0=1\n"
      << "Name1=" << kInstr1 << "\nEnabled1=1\n"
      << "Name2=" << socketName(kPortMain) << "\nEnabled2=1\n";
}

// Shuts down this process's end of an interrupt connection: the connected
// socket whose local port is the interrupt listener's (the instrument's end
// has that port as its peer). False when there is none.
bool cutInterruptConnection(uint16_t listenPort) {
    // Entry names are descriptor numbers. Descriptors that are not sockets fail getsockname and
    // are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        // The listener may be dual-stack: the port sits at the same place
        // in both address families.
        sockaddr_in6 local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            (local.sin6_family != AF_INET && local.sin6_family != AF_INET6) || ntohs(local.sin6_port) != listenPort)
            continue;
        sockaddr_in6 peer{};
        len = sizeof peer;
        // Only a connected socket has a peer, so the listener that shares the port is passed over.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;  // the listener
        // shutdown, unlike close, leaves the descriptor with its owner, which still closes it. Its
        // reading thread sees the connection end.
        return ::shutdown(fd, SHUT_RDWR) == 0;
    }
    return false;
}

class Vxi11Test : public ::testing::Test {
protected:
    void SetUp() override {
        installVxi11Configuration();
        // Port 0 lets the server pick a free port. The registration check makes sure names without
        // a port can be resolved.
        ASSERT_NE(m_server.start(0), 0);
        ASSERT_TRUE(m_server.registered());
        // The manager opens only after the configuration is in place.
        ASSERT_EQ(viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    void TearDown() override {
        // Closing the manager also closes every session still open from it, so sessions a failing
        // test left behind are gone before the server stops.
        if (m_rm != VI_NULL) {
            EXPECT_EQ(viClose(m_rm), VI_SUCCESS);
        }
        m_server.stop();
    }

    // A read the instrument never answers (taken up `readDelay` after it
    // arrived) ends with VI_ERROR_ABORT soon after viTerminate, through the
    // abort channel, and the session works on.
    void terminateStalledRead(std::chrono::milliseconds readDelay) {
        const ViSession vi = open();
        // With a 10 s timeout, a read that ends within the 5 s bound below can only have been
        // ended by the termination.
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 10000), VI_SUCCESS);
        m_server.setReadDelay(readDelay);
        m_server.setStallReads(true);
        // A read never returns 1, so the check below shows the reader really finished.
        std::atomic<ViStatus> readStatus{1};
        std::thread reader([&] {
            std::string out;
            readStatus = read(vi, out);
        });
        while (callsOf(12).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto start = Clock::now();
        EXPECT_EQ(viTerminate(vi, VI_NULL, VI_NULL), VI_SUCCESS);
        reader.join();
        EXPECT_EQ(readStatus.load(), VI_ERROR_ABORT);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        // The abort went over the separate channel.
        bool aborted = false;
        // The abort is procedure 1 of the async program, which callsOf never returns.
        for (const Vxi11Call& c : m_server.calls()) aborted |= c.program == Vxi11Server::kProgAsync && c.proc == 1;
        EXPECT_TRUE(aborted);
        // Reads are restored to normal so the query below can show that the link survived the
        // abort.
        m_server.setReadDelay(std::chrono::milliseconds(0));
        m_server.setStallReads(false);
        EXPECT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
        std::string reply;
        EXPECT_EQ(read(vi, reply), VI_SUCCESS);
        EXPECT_EQ(reply, "Corvane,SIM-1000,SN0001,1.0\n");
        viClose(vi);
    }
    ViSession open(const std::string& name = kInstr) {
        ViSession vi = VI_NULL;
        // 2000 is the open timeout in milliseconds.
        const ViStatus st = viOpen(m_rm, name.c_str(), VI_NULL, 2000, &vi);
        EXPECT_EQ(st, VI_SUCCESS) << std::hex << st;
        return vi;
    }
    ViStatus write(ViSession vi, const std::string& text, ViUInt32* n = nullptr) {
        ViUInt32 done = 0;
        const ViStatus st =
            viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()), static_cast<ViUInt32>(text.size()), &done);
        // n may be null when the caller needs only the status.
        if (n) *n = done;
        return st;
    }
    ViStatus read(ViSession vi, std::string& out, ViUInt32 max = 256) {
        std::string buf(max, '\0');
        ViUInt32 n = 0;
        // The status is returned unchanged, because warnings such as VI_SUCCESS_TERM_CHAR and
        // VI_SUCCESS_MAX_CNT matter to the tests.
        const ViStatus st = viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), max, &n);
        out.assign(buf.data(), n);
        return st;
    }
    // Keeps only core-program calls with the given procedure number, in recorded order.
    std::vector<Vxi11Call> callsOf(uint32_t proc) {
        std::vector<Vxi11Call> out;
        for (const Vxi11Call& c : m_server.calls())
            if (c.proc == proc && c.program == Vxi11Server::kProgCore) out.push_back(c);
        return out;
    }

    ViSession m_rm = VI_NULL;
    qv::siminstr::InstrumentModel m_model{"Corvane,SIM-1000,SN0001,1.0"};
    // The server answers from m_model, so tests script replies and set the status byte on the
    // model while they check calls on the server.
    Vxi11Server m_server{m_model};
};

TEST_F(Vxi11Test, QueryThroughPortmapper) {
    const ViSession vi = open();
    ASSERT_NE(vi, VI_NULL);
    ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
    std::string reply;
    EXPECT_EQ(read(vi, reply), VI_SUCCESS);
    EXPECT_EQ(reply, "Corvane,SIM-1000,SN0001,1.0\n");

    char text[256] = {};
    // One buffer is reused, and each viGetAttribute overwrites it.
    ASSERT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, kInstr);
    ASSERT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_DEVICE_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, "inst0");
    ViUInt16 port = 0;
    ASSERT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_PORT, &port), VI_SUCCESS);
    // The port came from the portmapper, since kInstr names none.
    EXPECT_EQ(port, m_server.port());
    ASSERT_EQ(callsOf(10).size(), 1u);
    // The link request carried the device name taken from the resource string.
    EXPECT_EQ(callsOf(10)[0].text, "inst0");

    EXPECT_EQ(m_server.linkCount(), 1u);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    EXPECT_EQ(callsOf(23).size(), 1u);  // destroy_link
    EXPECT_EQ(m_server.linkCount(), 0u);
}

TEST_F(Vxi11Test, OpenFailures) {
    ViSession vi = VI_NULL;
    // An unknown device: the instrument's error 3.
    EXPECT_EQ(viOpen(m_rm, "TCPIP0::127.0.0.1::inst7::INSTR", VI_NULL, 2000, &vi), VI_ERROR_INV_RSRC_NAME);
    // A port in the name connects directly, without asking the portmapper.
    Vxi11Server unregistered(m_model);
    // With false as the third argument this server stays out of the portmapper, so only its
    // explicit port reaches it.
    const uint16_t port = unregistered.start(0, "127.0.0.1", false);
    ASSERT_NE(port, 0);
    // Stopping the registered server leaves the portmapper without the program, which the last
    // open relies on.
    m_server.stop();  // nothing registered any more
    const std::string direct = "TCPIP0::127.0.0.1::inst0::" + std::to_string(port) + "::INSTR";
    ASSERT_EQ(viOpen(m_rm, direct.c_str(), VI_NULL, 2000, &vi), VI_SUCCESS);
    EXPECT_EQ(unregistered.linkCount(), 1u);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    // The portmapper answers port 0 for a program nobody registered.
    EXPECT_EQ(viOpen(m_rm, kInstr, VI_NULL, 2000, &vi), VI_ERROR_INV_PROT);
}

TEST_F(Vxi11Test, WritesGoOutInReceiveSizeChunks) {
    struct Case {
        ViUInt32 count;
        std::vector<uint32_t> sizes;
    };
    // Chunks are 960 bytes here, so 2000 becomes 960 + 960 + 80 and 961 leaves a 1-byte tail. An
    // empty write still sends one empty chunk, so END goes out.
    const std::vector<Case> cases = {
        {2000, {960, 960, 80}},
        {960, {960}},
        {961, {960, 1}},
        {0, {0}},
    };
    const ViSession vi = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        m_server.clearCalls();
        ViUInt32 n = 0;
        EXPECT_EQ(write(vi, std::string(c.count, 'x'), &n), VI_SUCCESS);
        EXPECT_EQ(n, c.count);
        const std::vector<Vxi11Call> writes = callsOf(11);
        ASSERT_EQ(writes.size(), c.sizes.size());
        for (size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i].size, c.sizes[i]);
            EXPECT_EQ(writes[i].flags, i + 1 == writes.size() ? 8 : 0);  // END only on the last
            // Each chunk carries the session timeout, still 2000 ms here.
            EXPECT_EQ(writes[i].ioTimeout, 2000u);
        }
    }
    // Without END no chunk carries the flag.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_FALSE), VI_SUCCESS);
    m_server.clearCalls();
    EXPECT_EQ(write(vi, "abc"), VI_SUCCESS);
    ASSERT_EQ(callsOf(11).size(), 1u);
    EXPECT_EQ(callsOf(11)[0].flags, 0);
    viClose(vi);
}

TEST_F(Vxi11Test, LongRepliesAreReadToTheEnd) {
    const std::string body(20000, 'd');
    // The reply is 20000 bytes plus a newline, well beyond one packet, so every case needs several
    // calls or fragments.
    m_model.script("DATA?", Reply::text(body + "\n"));
    struct Case {
        const char* what;
        uint32_t readChunk;
        uint32_t fragment;
    };
    const std::vector<Case> cases = {
        {"one reply larger than a packet", 0, 0},
        {"continuation reads", 3000, 0},
        {"replies in many fragments", 0, 1000},
        {"both", 4096, 333},
    };
    const ViSession vi = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case sets both server knobs, so no setting carries over from the previous case.
        m_server.setReadChunk(c.readChunk);
        m_server.setReplyFragment(c.fragment);
        m_server.clearCalls();
        ASSERT_EQ(write(vi, "DATA?\n"), VI_SUCCESS);
        std::string reply;
        // 50000 leaves room for the whole 20001-byte reply, so the read ends on END and not on the
        // count.
        EXPECT_EQ(read(vi, reply, 50000), VI_SUCCESS);
        EXPECT_EQ(reply, body + "\n");
        if (c.readChunk != 0) {
            // Each continuation asks only for what is still wanted.
            const std::vector<Vxi11Call> reads = callsOf(12);
            ASSERT_GE(reads.size(), 2u);
            EXPECT_EQ(reads[0].size, 50000u);
            // For example, with readChunk 3000 the first call asks for 50000 and the second for
            // 47000.
            EXPECT_EQ(reads[1].size, 50000u - c.readChunk);
        }
    }
    // Replies of every call cut into tiny fragments.
    m_server.setReadChunk(0);
    // 8-byte fragments split the reply headers as well as the data, for every kind of call below.
    m_server.setReplyFragment(8);
    ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
    std::string idn;
    EXPECT_EQ(read(vi, idn), VI_SUCCESS);
    EXPECT_EQ(idn, "Corvane,SIM-1000,SN0001,1.0\n");
    ViUInt16 stb = 0xFFFF;
    m_model.setStatusByte(0x24);
    EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
    EXPECT_EQ(stb, 0x24);
    m_server.setReplyFragment(0);

    // Termination character and count end a read early; the rest waits.
    m_model.script("LINES?", Reply::text("abc\ndef\n"));
    // From here on the read calls carry flag 0x80, checked after the first read.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    ASSERT_EQ(write(vi, "LINES?\n"), VI_SUCCESS);
    std::string part;
    EXPECT_EQ(read(vi, part), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(part, "abc\n");
    EXPECT_EQ(callsOf(12).back().flags, 0x80);
    // A count of 2 stops inside "def\n" and leaves "f\n" for the next read.
    EXPECT_EQ(read(vi, part, 2), VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(part, "de");
    // The last piece ends the message: END and the character at once.
    EXPECT_EQ(read(vi, part), VI_SUCCESS);
    EXPECT_EQ(part, "f\n");
    viClose(vi);
}

TEST_F(Vxi11Test, ServiceRequestRunsHandlerOnInterruptThread) {
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        int count = 0;
        ViEventType type = 0;
        std::thread::id thread;
        ViUInt16 stb = 0;
    } seen;
    // The lambda captures nothing, so it converts to the plain function pointer viInstallHandler
    // takes. It reports through Seen, reached via the user pointer, under its mutex, because it
    // runs on another thread.
    auto handler = [](ViSession vi, ViEventType type, ViEvent, ViAddr user) -> ViStatus {
        auto* s = static_cast<Seen*>(user);
        // The usual answer to a request: a serial poll from the handler.
        ViUInt16 stb = 0;
        const ViStatus st = viReadSTB(vi, &stb);
        std::lock_guard<std::mutex> lock(s->m);
        ++s->count;
        s->type = type;
        s->thread = std::this_thread::get_id();
        s->stb = st == VI_SUCCESS ? stb : 0xFFFF;
        s->cv.notify_all();
        return VI_SUCCESS;
    };
    const ViSession vi = open();
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, handler, &seen), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
    const std::vector<Vxi11Call> enables = callsOf(20);
    ASSERT_EQ(enables.size(), 1u);
    // Enabling sends one procedure-20 call with flag 1 and 40 bytes of data.
    EXPECT_EQ(enables[0].flags, 1);
    ASSERT_EQ(enables[0].text.size(), 40u);

    // requestService returns how many sessions the request reached: one here, and none after the
    // disable below.
    ASSERT_EQ(m_server.requestService(0x10), 1u);
    {
        std::unique_lock<std::mutex> lock(seen.m);
        ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.count == 1; }));
        EXPECT_EQ(seen.type, static_cast<ViEventType>(VI_EVENT_SERVICE_REQ));
        EXPECT_NE(seen.thread, std::this_thread::get_id());
        // 0x50 is the requested 0x10 plus the 0x40 bit that IEEE 488.2 status bytes use for a
        // pending request. The later poll sees that bit gone.
        EXPECT_EQ(seen.stb, 0x50);
    }
    // The serial poll reported the request once.
    ViUInt16 stb = 0;
    ASSERT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
    EXPECT_EQ(stb, 0x10);

    // ASSERT_GE also accepts the positive completion codes VISA returns when an event is already
    // disabled or enabled.
    ASSERT_GE(viDisableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR), VI_SUCCESS);
    EXPECT_EQ(callsOf(20).back().flags, 0);
    EXPECT_EQ(m_server.requestService(0x10), 0u);

    // Closing while a request is being handled.
    ASSERT_GE(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
    // The close below races the handler's serial poll. It must still succeed and tear down the
    // interrupt channel.
    ASSERT_EQ(m_server.requestService(0x10), 1u);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    EXPECT_EQ(callsOf(26).size(), 1u);  // destroy_intr_chan
}

TEST_F(Vxi11Test, RefusedInterruptChannelCanBeRetried) {
    const ViSession vi = open();
    // Error 29 maps to VI_ERROR_RSRC_BUSY in the table of InstrumentErrorsMapToStatuses.
    m_server.failNext(25, 29);  // create_intr_chan: channel not established
    const auto start = Clock::now();
    EXPECT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_ERROR_RSRC_BUSY);
    // The waiting thread is stopped, not left to its accept limit.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    // A status byte of 0 still delivers an event.
    ASSERT_EQ(m_server.requestService(0), 1u);
    ViEventType type = 0;
    ViEvent ev = VI_NULL;
    EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 5000, &type, &ev), VI_SUCCESS);
    viClose(ev);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(Vxi11Test, ServiceRequestQueuedAndSeparatedBySession) {
    const ViSession a = open();
    const ViSession b = open();
    for (ViSession vi : {a, b}) ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    // Each session has its own link on the same server, so one request reaches two channels.
    ASSERT_EQ(m_server.requestService(0x01), 2u);
    for (ViSession vi : {a, b}) {
        ViEventType type = 0;
        ViEvent ev = VI_NULL;
        ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 5000, &type, &ev), VI_SUCCESS);
        EXPECT_EQ(type, static_cast<ViEventType>(VI_EVENT_SERVICE_REQ));
        viClose(ev);
        // One request per session, not two.
        EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 200, &type, &ev), VI_ERROR_TMO);
    }
    viClose(a);
    viClose(b);
}

TEST_F(Vxi11Test, TerminateEndsBlockedReadThroughAbortChannel) { terminateStalledRead(std::chrono::milliseconds(0)); }

// An abort that reaches the instrument before the read it is meant for is
// dropped there: the termination asks again while the read runs on.
TEST_F(Vxi11Test, TerminateRepeatsAnAbortTheInstrumentDropped) {
    // The 300 ms delay lets the abort arrive before the server takes up the read.
    terminateStalledRead(std::chrono::milliseconds(300));
}

TEST_F(Vxi11Test, CloseWhileReadBlockedReturnsWithinTheTimeout) {
    const ViSession vi = open();
    // This 1000 ms timeout is the first term of the bound below.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 1000), VI_SUCCESS);
    m_server.setStallReads(true);
    std::atomic<ViStatus> readStatus{1};
    std::thread reader([&] {
        std::string out;
        readStatus = read(vi, out);
    });
    while (callsOf(12).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = Clock::now();
    const ViStatus closed = viClose(vi);
    // The read gives up after the session timeout plus the internal margin;
    // the close then finishes without waiting on the wire again.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000 + 500 + 2500));
    reader.join();
    // Either close result is accepted. The read, however, must report the timeout.
    EXPECT_TRUE(closed == VI_SUCCESS || closed == VI_ERROR_CLOSING_FAILED) << std::hex << closed;
    EXPECT_EQ(readStatus.load(), VI_ERROR_TMO);
}

TEST_F(Vxi11Test, ExclusiveLockMapsToDeviceLock) {
    const ViSession vi = open();
    ASSERT_EQ(viLock(vi, VI_EXCLUSIVE_LOCK, 3000, VI_NULL, VI_NULL), VI_SUCCESS);
    std::vector<Vxi11Call> locks = callsOf(18);
    ASSERT_EQ(locks.size(), 1u);
    // The lock call carries flag 1 and the timeout that was given to viLock.
    EXPECT_EQ(locks[0].flags, 1);
    EXPECT_EQ(locks[0].lockTimeout, 3000u);
    ASSERT_EQ(viUnlock(vi), VI_SUCCESS);
    EXPECT_EQ(callsOf(19).size(), 1u);

    // A shared lock stays with the library.
    char key[256] = {};
    ASSERT_EQ(viLock(vi, VI_SHARED_LOCK, 1000, VI_NULL, key), VI_SUCCESS);
    ASSERT_EQ(viUnlock(vi), VI_SUCCESS);
    // The counts are unchanged, because the shared lock sent no lock or unlock call.
    EXPECT_EQ(callsOf(18).size(), 1u);
    EXPECT_EQ(callsOf(19).size(), 1u);

    // The instrument refusing the lock leaves no device lock behind.
    m_server.failNext(18, 11);
    EXPECT_EQ(viLock(vi, VI_EXCLUSIVE_LOCK, 1000, VI_NULL, VI_NULL), VI_ERROR_RSRC_LOCKED);
    // The session is left holding no lock, so unlock fails locally and sends nothing.
    EXPECT_EQ(viUnlock(vi), VI_ERROR_SESN_NLOCKED);
    EXPECT_EQ(callsOf(19).size(), 1u);
    viClose(vi);
}

TEST_F(Vxi11Test, InstrumentErrorsMapToStatuses) {
    // The table is indexed by instrument error 0..30. For example, error 15 gives table[15],
    // VI_ERROR_TMO.
    const ViStatus table[31] = {
        VI_SUCCESS,             VI_ERROR_INV_EXPR,      VI_ERROR_RSRC_NFOUND,  VI_ERROR_INV_RSRC_NAME,
        VI_ERROR_INV_OBJECT,    VI_ERROR_INV_PARAMETER, VI_ERROR_NLISTENERS,   VI_ERROR_INV_ACC_MODE,
        VI_ERROR_NSUP_OPER,     VI_ERROR_ALLOC,         VI_ERROR_NCIC,         VI_ERROR_RSRC_LOCKED,
        VI_ERROR_SESN_NLOCKED,  VI_ERROR_INV_FMT,       VI_ERROR_SYSTEM_ERROR, VI_ERROR_TMO,
        VI_ERROR_SYSTEM_ERROR,  VI_ERROR_IO,            VI_ERROR_SYSTEM_ERROR, VI_ERROR_INV_SIZE,
        VI_ERROR_RSRC_NFOUND,   VI_ERROR_INV_RSRC_NAME, VI_ERROR_NIMPL_OPER,   VI_ERROR_ABORT,
        VI_ERROR_INV_SETUP,     VI_ERROR_SYSTEM_ERROR,  VI_ERROR_SYSTEM_ERROR, VI_ERROR_QUEUE_ERROR,
        VI_ERROR_RSRC_BUSY,     VI_ERROR_RSRC_BUSY,     VI_ERROR_BERR,
    };
    const ViSession vi = open();
    ViUInt16 stb = 0;
    // Errors 31 and 32 lie past the table and fall back to VI_ERROR_SYSTEM_ERROR. Each failNext
    // affects only the next call of that procedure.
    for (int32_t e = 0; e <= 32; ++e) {
        m_server.failNext(13, e);
        EXPECT_EQ(viReadSTB(vi, &stb), e <= 30 ? table[e] : VI_ERROR_SYSTEM_ERROR) << "error " << e;
    }
    // Every kind of call goes through the same table.
    m_server.failNext(11, 5);
    EXPECT_EQ(write(vi, "x"), VI_ERROR_INV_PARAMETER);
    m_server.failNext(12, 17);
    std::string out;
    EXPECT_EQ(read(vi, out), VI_ERROR_IO);
    m_server.failNext(14, 11);
    EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_ERROR_RSRC_LOCKED);
    m_server.failNext(15, 15);
    EXPECT_EQ(viClear(vi), VI_ERROR_TMO);
    m_server.failNext(16, 8);
    EXPECT_EQ(viGpibControlREN(vi, VI_GPIB_REN_ASSERT_ADDRESS), VI_ERROR_NSUP_OPER);
    viClose(vi);
}

TEST_F(Vxi11Test, ControlCallsAndAttributes) {
    const ViSession vi = open();
    // The default trigger protocol reaches the instrument, whose model counts it.
    EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
    EXPECT_EQ(m_model.triggerCount(), 1u);
    // VI_TRIG_PROT_ON is refused without a call, as the unchanged count of procedure 14 shows.
    EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_ON), VI_ERROR_INV_PROT);
    EXPECT_EQ(callsOf(14).size(), 1u);
    EXPECT_EQ(viClear(vi), VI_SUCCESS);
    EXPECT_EQ(callsOf(15).size(), 1u);

    struct Ren {
        ViUInt16 mode;
        ViStatus status;
        bool remote;
    };
    // The assert modes leave the instrument in remote, and the two GTL modes return it to local.
    for (const Ren& r : {Ren{VI_GPIB_REN_ASSERT_ADDRESS, VI_SUCCESS, true}, Ren{VI_GPIB_REN_DEASSERT_GTL, VI_SUCCESS, false},
                         Ren{VI_GPIB_REN_ASSERT_ADDRESS_LLO, VI_SUCCESS, true}, Ren{VI_GPIB_REN_ADDRESS_GTL, VI_SUCCESS, false}}) {
        EXPECT_EQ(viGpibControlREN(vi, r.mode), r.status) << r.mode;
        EXPECT_EQ(m_server.remote(), r.remote) << r.mode;
    }
    const size_t calls = m_server.calls().size();
    // VI_GPIB_REN_ASSERT is refused locally, and the server records no new call.
    EXPECT_EQ(viGpibControlREN(vi, VI_GPIB_REN_ASSERT), VI_ERROR_INV_MODE);
    EXPECT_EQ(m_server.calls().size(), calls);

    struct Tmo {
        ViAttrState set;
        ViStatus status;
        ViUInt32 stored;
    };
    // 0 reads back as 10, and 0xFFFFFFFF reads back unchanged. 0x80000000 is refused and keeps the
    // previous 0xFFFFFFFF, and 1500 reads back unchanged.
    for (const Tmo& t : {Tmo{0, VI_SUCCESS, 10}, Tmo{0xFFFFFFFF, VI_SUCCESS, 0xFFFFFFFF},
                         Tmo{0x80000000, VI_ERROR_NSUP_ATTR_STATE, 0xFFFFFFFF}, Tmo{1500, VI_SUCCESS, 1500}}) {
        EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, t.set), t.status) << t.set;
        ViUInt32 tmo = 0;
        ASSERT_EQ(viGetAttribute(vi, VI_ATTR_TMO_VALUE, &tmo), VI_SUCCESS);
        EXPECT_EQ(tmo, t.stored) << t.set;
    }
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TCPIP_DEVICE_NAME, 0), VI_ERROR_ATTR_READONLY);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_4882_STRS), VI_ERROR_NSUP_ATTR_STATE);
    ViBoolean noDelay = VI_FALSE;
    ASSERT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_NODELAY, &noDelay), VI_SUCCESS);
    EXPECT_EQ(noDelay, VI_TRUE);
    viClose(vi);
}

TEST_F(Vxi11Test, DroppedLinkIsReported) {
    const ViSession vi = open();
    // The short sleep lets the server's close reach the client before the write.
    m_server.dropLinks();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const ViStatus st = write(vi, "*IDN?\n");
    // Which of the two errors comes back depends on where the write notices the closed link.
    EXPECT_TRUE(st == VI_ERROR_CONN_LOST || st == VI_ERROR_IO) << std::hex << st;
    // A link the instrument dropped while answering.
    const ViSession vi2 = open();
    // The link drops while the instrument answers this command, and the write reports only
    // VI_ERROR_CONN_LOST.
    m_model.script("BYE", Reply::dropped());
    ASSERT_EQ(write(vi2, "BYE\n"), VI_ERROR_CONN_LOST);
    viClose(vi);
    viClose(vi2);
}

TEST_F(Vxi11Test, FindMatchesVxi11Attributes) {
    // The SOCKET resource is served too: its session opens, but it knows no
    // device name, so device-name expressions never list it.
    qv::siminstr::RawSocketServer socketServer(m_model);
    // The SOCKET resource in the configuration uses kPortMain, so its temporary session can open.
    ASSERT_EQ(socketServer.start(kPortMain), kPortMain);
    // The port is built into the expressions at run time, because the server picked it.
    const std::string port = std::to_string(m_server.port());
    struct Case {
        std::string expr;
        ViStatus status;
        std::vector<std::string> found;
    };
    // Names match without regard to case, != excludes a name, and && combines terms. Matching on
    // port lists both INSTR names, and matching on address also lists the SOCKET one. An unknown
    // attribute finds nothing, while comparing the device name with a number is an invalid
    // expression.
    const std::vector<Case> cases = {
        {"TCPIP?*INSTR{VI_ATTR_TCPIP_DEVICE_NAME == \"inst0\"}", VI_SUCCESS, {kInstr}},
        {"tcpip?*instr{vi_attr_tcpip_device_name == \"inst0\"}", VI_SUCCESS, {kInstr}},
        {"TCPIP?*{VI_ATTR_TCPIP_DEVICE_NAME == \"inst1\"}", VI_SUCCESS, {kInstr1}},
        {"TCPIP?*{VI_ATTR_TCPIP_DEVICE_NAME != \"inst0\"}", VI_SUCCESS, {kInstr1}},
        {"TCPIP?*INSTR{VI_ATTR_TCPIP_PORT == " + port + "}", VI_SUCCESS, {kInstr, kInstr1}},
        {"TCPIP?*{VI_ATTR_TCPIP_ADDR == \"127.0.0.1\" && VI_ATTR_TCPIP_DEVICE_NAME == \"inst1\"}", VI_SUCCESS,
         {kInstr1}},
        {"TCPIP?*{VI_ATTR_TCPIP_ADDR == \"127.0.0.1\"}", VI_SUCCESS, {kInstr, kInstr1, socketName(kPortMain)}},
        {"TCPIP?*INSTR{VI_ATTR_TCPIP_DEVICE_NAME == \"inst9\"}", VI_ERROR_RSRC_NFOUND, {}},
        {"TCPIP?*INSTR{VI_ATTR_TCPIP_NO_SUCH_ATTR == 1}", VI_ERROR_RSRC_NFOUND, {}},
        {"TCPIP?*INSTR{VI_ATTR_TCPIP_DEVICE_NAME == 5}", VI_ERROR_INV_EXPR, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char desc[256] = {};
        // desc receives the first match, and viFindNext returns the rest, count in all.
        ASSERT_EQ(viFindRsrc(m_rm, c.expr.c_str(), &list, &count, desc), c.status);
        std::vector<std::string> found;
        if (c.status == VI_SUCCESS) {
            found.emplace_back(desc);
            for (ViUInt32 i = 1; i < count; ++i) {
                ASSERT_EQ(viFindNext(list, desc), VI_SUCCESS);
                found.emplace_back(desc);
            }
            viClose(list);
        }
        EXPECT_EQ(found, c.found);
        // The temporary sessions that read the attributes are gone.
        EXPECT_EQ(m_server.linkCount(), 0u);
    }
}

TEST_F(Vxi11Test, LaterEnableAfterLostInterruptConnectionMakesANewOne) {
    const ViSession vi = open();
    ViEventType type = 0;
    ViEvent ev = VI_NULL;
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    // One channel-creation call so far.
    ASSERT_EQ(callsOf(25).size(), 1u);
    ASSERT_EQ(m_server.requestService(0), 1u);
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 5000, &type, &ev), VI_SUCCESS);
    viClose(ev);

    // The size field the server recorded for the channel-creation call carries the interrupt
    // listener's port.
    ASSERT_TRUE(cutInterruptConnection(static_cast<uint16_t>(callsOf(25)[0].size)));
    // The channel's thread sees the closed connection within a few reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // ASSERT_GE also accepts a positive completion code here.
    ASSERT_GE(viDisableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    // A success means requests arrive again: the instrument was asked for a
    // new channel.
    EXPECT_EQ(callsOf(25).size(), 2u);
    ASSERT_EQ(m_server.requestService(0), 1u);
    EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 5000, &type, &ev), VI_SUCCESS);
    viClose(ev);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

}  // namespace
}  // namespace tcpiptest
