// The HiSLIP client connection against the simulated instrument's HiSLIP
// front end on loopback: message IDs, message sizes, RMT, reads across
// messages, interrupted exchanges, device clear, service requests, locks and
// lost connections.
#include "TcpipHislipHost.h"

#include <qv/testing/sim/instrument/HislipServer.h>
#include <qv/testing/sim/instrument/InstrumentModel.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qvvisa::tcpip;
using qv::siminstr::HislipServer;
using qv::siminstr::InstrumentModel;
using qv::siminstr::Reply;
using Msg = HislipServer::Message;

namespace {

constexpr ViUInt8 kData = 6, kDataEnd = 7;

// Each test gets a fresh instrument model and server on the default port. The server is declared
// after the model it serves, so it is built after the model and destroyed before it.
class HislipHostTest : public ::testing::Test {
protected:
    // start returns the port it bound. Any other value leaves nothing to test against, so the test
    // stops here.
    void SetUp() override { ASSERT_EQ(m_server.start(HislipServer::kDefaultPort), HislipServer::kDefaultPort); }

    // Opens both channels with a 2 s timeout. Unless told not to, it then negotiates the default
    // maximum message size, which MessageIdsSizesAndRmt expects the server to have received as
    // 0x100000.
    std::unique_ptr<CTcpipHislipHost> connect(bool negotiate = true) {
        auto h = std::make_unique<CTcpipHislipHost>("127.0.0.1", HislipServer::kDefaultPort, "hislip0");
        // EXPECT rather than ASSERT because the helper returns a value. A failed connect is
        // recorded and the test goes on with the host.
        EXPECT_EQ(h->connect(2000, nullptr), VI_SUCCESS);
        if (negotiate) {
            EXPECT_EQ(h->setMaxMessageSizeIn(CTcpipHislipHost::kDefaultMaxMessageSize), VI_SUCCESS);
        }
        return h;
    }

    // Sends the whole string in one writeData. The check holds that a successful write reports
    // every byte as sent, while a failing one may report fewer.
    static ViStatus write(CTcpipHislipHost& h, const std::string& s) {
        ViUInt32 n = 0;
        const ViStatus st = h.writeData(reinterpret_cast<const ViUInt8*>(s.data()), static_cast<ViUInt32>(s.size()), &n);
        EXPECT_EQ(st < VI_SUCCESS || n == s.size(), true);
        return st;
    }

    // Reads at most `max` bytes and keeps only the count reported, so `out` is empty when nothing
    // arrived. The status (END, term char, max count or error) is left to the caller.
    static ViStatus read(CTcpipHislipHost& h, std::string& out, ViUInt32 max = 256) {
        std::string buf(max, '\0');
        ViUInt32 n = 0;
        const ViStatus st = h.readData(reinterpret_cast<ViUInt8*>(buf.data()), max, &n);
        out.assign(buf.data(), n);
        return st;
    }

    // Sync-channel Data/DataEnd messages the server received, once at
    // least `atLeast` arrived (or after a few seconds).
    std::vector<Msg> dataMessages(size_t atLeast = 0) {
        // Polls up to 500 times at 10 ms, about 5 s. With the default atLeast of 0 it returns
        // after the first look. Async messages are skipped even when their type number matches.
        std::vector<Msg> out;
        for (int i = 0; i < 500; ++i) {
            out.clear();
            for (const Msg& m : m_server.messages())
                if (!m.async && (m.type == kData || m.type == kDataEnd)) out.push_back(m);
            if (out.size() >= atLeast) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out;
    }

    // This identity string is the *IDN? answer every exchange below compares against.
    InstrumentModel m_model{"Corvane,SIM-1000,SN0001,1.0"};
    HislipServer m_server{m_model};
};

TEST(HislipHeader, LayoutAndRmtFlag) {
    ViUInt16 rmt = 1;
    // The RMT flag is passed by pointer so the header can consume it. A set flag becomes control
    // code 1 of this header only.
    hislipMessageHeader h(kDataEnd, &rmt);
    // Fields go out big-endian: the param 0xFFFFFF00 becomes bytes 4..7 as FF FF FF 00, and the
    // 64-bit length becomes bytes 8..15 as 01..08.
    h.setMessageParam(0xFFFFFF00);
    h.setPayloadLength(0x0102030405060708ULL);
    const ViUInt8 expected[16] = {'H', 'S', 7, 1, 0xFF, 0xFF, 0xFF, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.getHeaderAsByteArray()), 16),
              std::string(reinterpret_cast<const char*>(expected), 16));
    EXPECT_EQ(rmt, 0) << "the flag is consumed";
    // Given the flag that the first header cleared, this header carries control code 0.
    hislipMessageHeader next(kData, &rmt);
    EXPECT_EQ(next.getControlCode(), 0);
    EXPECT_EQ(h.getMessageParamLowWord(), 0xFF00);
    EXPECT_EQ(h.getPayloadLength(), 0x0102030405060708ULL);
    // zeroOut clears the type but keeps the "HS" prologue, so a reused header still starts
    // correctly.
    h.zeroOut();
    EXPECT_TRUE(h.hasPrologue());
    EXPECT_EQ(h.getType(), 0);
}

TEST_F(HislipHostTest, MessageIdsSizesAndRmt) {
    auto h = connect();
    // The negotiated 1 MiB from connect() is what the server saw.
    EXPECT_EQ(m_server.clientMaxMessageSize(), 0x100000u);
    ASSERT_EQ(write(*h, "*IDN?\n"), VI_SUCCESS);
    std::string reply;
    EXPECT_EQ(read(*h, reply), VI_SUCCESS);
    EXPECT_EQ(reply, "Corvane,SIM-1000,SN0001,1.0\n");

    // 3,000,000 bytes under a 1 MiB limit: payloads of limit - 16 each.
    h->m_sendEnd = 0;
    // 1 MiB is 1048576, less the 16-byte header leaves 1048560 per message. 3,000,000 = 2 ×
    // 1048560 + 902880, so three Data messages result.
    const std::string big(3000000, 'x');
    ASSERT_EQ(write(*h, big), VI_SUCCESS);
    // END back on, so the lone line feed goes out as a DataEnd (d[4]).
    h->m_sendEnd = 1;
    ASSERT_EQ(write(*h, "\n"), VI_SUCCESS);

    // Five messages are expected: the *IDN? DataEnd, the three Data pieces and the final DataEnd.
    const std::vector<Msg> d = dataMessages(5);
    ASSERT_EQ(d.size(), 5u);
    // The session's first message ID is 0xFFFFFF00, and each later data message adds 2. So d[1..3]
    // carry FF02, FF04 and FF06, and d[4] carries FF08.
    EXPECT_EQ(d[0].param, 0xFFFFFF00u);
    EXPECT_EQ(d[0].type, kDataEnd);
    const uint64_t lengths[] = {1048560, 1048560, 902880};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d[1 + i].type, kData) << "send END off: no DataEnd";
        EXPECT_EQ(d[1 + i].length, lengths[i]);
        EXPECT_EQ(d[1 + i].param, 0xFFFFFF02u + 2u * i);
    }
    // RMT delivered rides on the first message after the reply was read.
    EXPECT_EQ(d[0].control, 0);
    EXPECT_EQ(d[1].control, 1);
    EXPECT_EQ(d[2].control, 0);
    EXPECT_EQ(d[4].param, 0xFFFFFF08u);
    EXPECT_EQ(d[4].type, kDataEnd);

    // A device clear starts the count again. Its acknowledgement comes only
    // once the server has handled the 3 MB message, which under load can take
    // longer than the clear's I/O timeout: wait for that first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The model must have both the *IDN? and the 3 MB message before the clear, so waiting up to
    // 30 s here keeps the clear itself inside its timeout.
    while (m_model.received().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(m_model.received().size(), 2u);
    EXPECT_EQ(m_model.received()[1].size(), big.size());
    ASSERT_EQ(h->deviceClear(), VI_SUCCESS);
    // Emptying the log makes the next data message index 0 of dataMessages().
    m_server.clearMessages();
    ASSERT_EQ(write(*h, "*CLS\n"), VI_SUCCESS);
    ASSERT_EQ(dataMessages(1).size(), 1u);
    // After the clear the IDs begin at 0xFFFFFF00 again.
    EXPECT_EQ(dataMessages()[0].param, 0xFFFFFF00u);
}

TEST_F(HislipHostTest, ReadsAcrossMessagesWithEndAndTermchar) {
    auto h = connect();
    m_server.setReplyChunk(4);  // the reply arrives as Data, Data, ..., DataEnd
    std::string reply;
    ASSERT_EQ(write(*h, "*IDN?\n"), VI_SUCCESS);
    // Ten bytes fill the buffer before END arrives, so the status is MAX_CNT and the other 18 of
    // the 28 bytes stay pending for the next read.
    EXPECT_EQ(read(*h, reply, 10), VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(reply, "Corvane,SI");
    // The buffer ends exactly at the DataEnd's last byte: END wins.
    EXPECT_EQ(read(*h, reply, 18), VI_SUCCESS);
    EXPECT_EQ(reply, "M-1000,SN0001,1.0\n");

    // The scripted answer has a line feed in its middle, so termchar and END end different reads.
    m_model.script("AB?", Reply::text("ab\ncd"));
    m_server.setReplyChunk(0);
    ASSERT_EQ(h->setTermcharEnabled(1), VI_SUCCESS);
    ASSERT_EQ(write(*h, "AB?\n"), VI_SUCCESS);
    // With termchar on, the read stops after "ab\n" even though more of the same message is
    // buffered.
    EXPECT_EQ(read(*h, reply), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(reply, "ab\n");
    // The leftover "cd" ends at the DataEnd, so this read ends on END with plain success.
    EXPECT_EQ(read(*h, reply), VI_SUCCESS);
    EXPECT_EQ(reply, "cd");

    // A new write throws away what is left of an answer.
    ASSERT_EQ(write(*h, "AB?\n"), VI_SUCCESS);
    // The answer's "cd" is left unread here on purpose, so the next write has to discard it.
    EXPECT_EQ(read(*h, reply), VI_SUCCESS_TERM_CHAR);
    ASSERT_EQ(write(*h, "*IDN?\n"), VI_SUCCESS);
    // The line feed is also the DataEnd's last byte: END wins.
    EXPECT_EQ(read(*h, reply), VI_SUCCESS);
    EXPECT_EQ(reply, "Corvane,SIM-1000,SN0001,1.0\n");
}

TEST_F(HislipHostTest, StaleAndInterruptedExchangesRecover) {
    using I = HislipServer::Interrupt;
    auto h = connect();
    std::string reply;
    // Each round sets up one kind of server disorder before the same *IDN?. The *STB? that follows
    // checks that nothing of it is left over.
    for (I order : {I::None, I::SyncFirst, I::AsyncFirst}) {
        SCOPED_TRACE(static_cast<int>(order));
        if (order == I::None) m_server.staleReplyFirst();
        else m_server.interruptNextReply(order);
        ASSERT_EQ(write(*h, "*IDN?\n"), VI_SUCCESS);
        EXPECT_EQ(read(*h, reply), VI_SUCCESS);
        EXPECT_EQ(reply, "Corvane,SIM-1000,SN0001,1.0\n");
        // Both notices arrived: the next exchange runs without waiting.
        ASSERT_EQ(write(*h, "*STB?\n"), VI_SUCCESS);
        EXPECT_EQ(read(*h, reply), VI_SUCCESS);
        EXPECT_EQ(reply, "0\n");
    }
    // An answer left unread is skipped by the next exchange's read.
    ASSERT_EQ(write(*h, "*IDN?\n"), VI_SUCCESS);
    // The pause gives the unread *IDN? answer time to arrive before the next write, so the read
    // below has to pass over it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(write(*h, "*STB?\n"), VI_SUCCESS);
    EXPECT_EQ(read(*h, reply), VI_SUCCESS);
    EXPECT_EQ(reply, "0\n");
}

TEST_F(HislipHostTest, DeviceClearDiscardsAndKeepsMode) {
    auto h = connect();
    ASSERT_EQ(write(*h, "*IDN?\n"), VI_SUCCESS);
    std::string reply;
    // Reading only 4 bytes leaves the other 24 bytes of the answer pending when the clear runs.
    EXPECT_EQ(read(*h, reply, 4), VI_SUCCESS_MAX_CNT);
    ASSERT_EQ(h->deviceClear(), VI_SUCCESS);
    EXPECT_EQ(m_server.deviceClears(), 1u);
    // The rest of the old answer is gone.
    ASSERT_EQ(write(*h, "*STB?\n"), VI_SUCCESS);
    EXPECT_EQ(read(*h, reply), VI_SUCCESS);
    EXPECT_EQ(reply, "0\n");

    // Asking for overlapped mode through a clear takes the mode granted.
    h->m_syncMode = 0;
    ASSERT_EQ(h->deviceClear(), VI_SUCCESS);
    EXPECT_EQ(h->m_syncMode.load(), 0);
    // An exchange still works in whatever mode the clear settled on.
    ASSERT_EQ(write(*h, "*IDN?\n"), VI_SUCCESS);
    EXPECT_EQ(read(*h, reply), VI_SUCCESS);
    EXPECT_EQ(reply, "Corvane,SIM-1000,SN0001,1.0\n");
}

TEST_F(HislipHostTest, OverlappedServerAndStatusQuery) {
    // Set before connecting so the handshake already announces overlapped mode, which the host
    // records as m_syncMode 0.
    m_server.setOverlapped(true);
    auto h = connect();
    EXPECT_EQ(h->m_syncMode.load(), 0);
    // The vendor ID is taken from the server's handshake answer.
    EXPECT_EQ(h->m_serverVendorId, HislipServer::kVendorId);
    m_model.setStatusByte(0x42);
    ViUInt16 stb = 0;
    ASSERT_EQ(h->readStatus(&stb), VI_SUCCESS);
    EXPECT_EQ(stb, 0x42);
    EXPECT_EQ(h->setRemoteLocal(VI_GPIB_REN_ASSERT_ADDRESS), VI_SUCCESS);
    ASSERT_EQ(h->sendTrigger(), VI_SUCCESS);
    // The two channels are not ordered against each other: wait for it.
    for (int i = 0; i < 300 && m_model.triggerCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_model.triggerCount(), 1u);
}

// Records service-request status bytes in arrival order. While held, it blocks the calling thread
// inside notifyServiceRequest, so the host's delivery stalls the way a slow handler would.
class Collector : public IServiceRequestNotifier {
public:
    void notifyServiceRequest(char stb) override {
        std::unique_lock<std::mutex> lk(m_mutex);
        m_bytes.push_back(static_cast<unsigned char>(stb));
        m_cv.notify_all();
        // The byte is stored and waiters are woken before blocking, so waitFor sees it even while
        // delivery is held.
        m_cv.wait(lk, [this] { return !m_hold; });
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lk(m_mutex);
        // Gives up after 10 s and returns false, which the ASSERTs turn into a failure rather than
        // a hang.
        return m_cv.wait_for(lk, std::chrono::seconds(10), [&] { return m_bytes.size() >= n; });
    }
    void hold(bool on) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_hold = on;
        m_cv.notify_all();
    }
    std::vector<unsigned char> bytes() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_bytes;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<unsigned char> m_bytes;
    bool m_hold = false;
};

TEST_F(HislipHostTest, ServiceRequestsInOrderAndBounded) {
    auto h = connect();
    Collector c;
    // readStatus right after works as a barrier: the 0x01 request has been read and dropped before
    // reporting is switched on.
    m_server.sendServiceRequest(0x01);  // no notifier yet: not queued
    ViUInt16 stb = 0;
    ASSERT_EQ(h->readStatus(&stb), VI_SUCCESS);
    h->enableServiceReqReporting(&c);
    for (ViUInt8 b : {0x41, 0x42, 0x43}) m_server.sendServiceRequest(b);
    ASSERT_TRUE(c.waitFor(3));
    EXPECT_EQ(c.bytes(), (std::vector<unsigned char>{0x41, 0x42, 0x43}));

    // While delivery is stuck, at most 64 wait; later ones are dropped.
    c.hold(true);
    // 0x50 is the fourth byte delivered, and its delivery then blocks in the held collector.
    m_server.sendServiceRequest(0x50);
    ASSERT_TRUE(c.waitFor(4));
    // These 70 bytes are 0..69. Only the first 64 can wait, so 64..69 are dropped and the last
    // byte kept is 63.
    for (int i = 0; i < 70; ++i) m_server.sendServiceRequest(static_cast<ViUInt8>(i));
    ASSERT_EQ(h->readStatus(&stb), VI_SUCCESS);  // the reader has passed all 70
    c.hold(false);
    ASSERT_TRUE(c.waitFor(4 + 64));
    // The extra 100 ms checks that none of the dropped bytes turns up late, so the total stays at
    // 4 + 64 = 68.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto got = c.bytes();
    ASSERT_EQ(got.size(), 4u + 64u);
    EXPECT_EQ(got.back(), 63);
    // c is a local whose address the host was given, so reporting is switched off before c goes
    // out of scope.
    h->disableServiceReqReporting();
}

TEST_F(HislipHostTest, AsyncReaderStartsOnlyWhenNeeded) {
    // Exchanges and async requests alone make no thread.
    auto h = connect();
    std::string reply;
    ASSERT_EQ(write(*h, "*IDN?\n"), VI_SUCCESS);
    EXPECT_EQ(read(*h, reply), VI_SUCCESS);
    ViUInt16 stb = 0;
    ASSERT_EQ(h->readStatus(&stb), VI_SUCCESS);
    ASSERT_EQ(h->lockInstr(1000, nullptr, 0), VI_SUCCESS);
    ASSERT_EQ(h->unlockInstr(), VI_SUCCESS);
    EXPECT_TRUE(h->isConnected());
    EXPECT_FALSE(h->asyncReaderStarted());
    // Service requests come unasked: reporting them needs the reader.
    Collector c;
    ASSERT_EQ(h->enableServiceReqReporting(&c), VI_SUCCESS);
    EXPECT_TRUE(h->asyncReaderStarted());
    h->disableServiceReqReporting();

    // A message the server sends unasked starts the reader at the next look,
    // which takes over the channel without disturbing what follows.
    auto g = connect();
    EXPECT_FALSE(g->asyncReaderStarted());
    m_server.sendServiceRequest(0x41);
    // Polls up to 5 s and also stops if the connection drops, which the later exchange would then
    // reveal.
    for (int i = 0; i < 500 && g->isConnected() && !g->asyncReaderStarted(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(g->asyncReaderStarted());
    ASSERT_EQ(write(*g, "*IDN?\n"), VI_SUCCESS);
    EXPECT_EQ(read(*g, reply), VI_SUCCESS);
    EXPECT_EQ(reply, "Corvane,SIM-1000,SN0001,1.0\n");
    m_model.setStatusByte(0x10);
    ASSERT_EQ(g->readStatus(&stb), VI_SUCCESS);
    EXPECT_EQ(stb, 0x10);
}

TEST_F(HislipHostTest, LocksBetweenClients) {
    auto a = connect();
    auto b = connect();
    // Starting from 9 means a call that wrote nothing would fail the check. 0 means no lock, 1
    // held by this client, 2 held by another.
    ViUInt32 state = 9;
    ASSERT_EQ(a->getLockState(&state), VI_SUCCESS);
    EXPECT_EQ(state, 0u);
    ASSERT_EQ(a->lockInstr(1000, nullptr, 0), VI_SUCCESS);
    ASSERT_EQ(a->getLockState(&state), VI_SUCCESS);
    EXPECT_EQ(state, 1u);
    ASSERT_EQ(b->getLockState(&state), VI_SUCCESS);
    EXPECT_EQ(state, 2u) << "held by another client";
    // b waits only 50 ms for a lock that a holds, so it times out.
    EXPECT_EQ(b->lockInstr(50, nullptr, 0), VI_ERROR_TMO);
    // b holds no lock, so there is nothing for it to release.
    EXPECT_EQ(b->unlockInstr(), VI_ERROR_SESN_NLOCKED);
    ASSERT_EQ(a->unlockInstr(), VI_SUCCESS);

    // Shared locks with one key: the key travels with its zero byte and the
    // server's "granted shared" answer (2) is success.
    const ViUInt8 key[] = "abc";
    m_server.clearMessages();
    ASSERT_EQ(a->lockInstr(1000, key, 4), VI_SUCCESS);
    ASSERT_EQ(b->lockInstr(1000, key, 4), VI_SUCCESS);
    bool seen = false;
    for (const Msg& m : m_server.messages())
        if (m.async && m.type == 4 && m.control == 1) {
            EXPECT_EQ(m.length, 4u);
            seen = true;
        }
    EXPECT_TRUE(seen);
    // An exclusive request fails while a and b share the lock, even though a is one of the
    // holders.
    EXPECT_EQ(a->lockInstr(50, nullptr, 0), VI_ERROR_TMO) << "shared with b";
}

TEST_F(HislipHostTest, MaximumMessageSizes) {
    auto h = connect();
    struct Case {
        ViUInt64 asked, sent;
    };
    // 10 is raised to 1024 and 0x80000000 is capped at 0x40000000, while 4096 goes through
    // unchanged. The server and the host's m_maxMsgSizeIn agree each time.
    for (const Case& c : {Case{10, 1024}, Case{0x80000000ULL, 0x40000000}, Case{4096, 4096}}) {
        ASSERT_EQ(h->setMaxMessageSizeIn(c.asked), VI_SUCCESS);
        EXPECT_EQ(m_server.clientMaxMessageSize(), c.sent);
        EXPECT_EQ(h->m_maxMsgSizeIn, c.sent);
    }

    // A small server limit cuts writes into many messages.
    m_server.setMaxMessageSize(100);
    // Renegotiating is what makes the host take the server's new limit of 100.
    ASSERT_EQ(h->setMaxMessageSizeIn(4096), VI_SUCCESS);
    m_server.clearMessages();
    // With 100 - 16 = 84 payload bytes per message, the 200 bytes split as 84 + 84 + 32.
    ASSERT_EQ(write(*h, std::string(199, 'a') + "\n"), VI_SUCCESS);
    std::vector<uint64_t> lengths;
    for (const Msg& m : dataMessages(3)) lengths.push_back(m.length);
    EXPECT_EQ(lengths, (std::vector<uint64_t>{84, 84, 32}));

    // A limit without room for data behind the header is refused, and the
    // writes it would break send nothing.
    m_server.setMaxMessageSize(16);
    EXPECT_EQ(h->setMaxMessageSizeIn(4096), VI_ERROR_INP_PROT_VIOL);
    m_server.clearMessages();
    // Starting n at 7 shows that the failing write resets the count to 0 rather than leaving it
    // alone.
    ViUInt32 n = 7;
    EXPECT_LT(h->writeData(reinterpret_cast<const ViUInt8*>("x\n"), 2, &n), VI_SUCCESS);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(dataMessages().empty());
}

TEST_F(HislipHostTest, ConnectionLostMidReadReportsBytesDelivered) {
    // The loss is seen by the read itself, or first by the async reader
    // before the read starts: either way the bytes that arrived are delivered.
    for (const bool lossSeenFirst : {false, true}) {
        SCOPED_TRACE(lossSeenFirst ? "loss seen first by the async reader" : "loss seen by the read");
        auto h = connect();
        // A 5000-byte answer cut off after 1000 bytes.
        m_server.setBulkReply("BULK?", 5000);
        m_server.dropMidReply(1000);
        ASSERT_EQ(write(*h, "BULK?\n"), VI_SUCCESS);
        if (lossSeenFirst) {
            // Waits up to 10 s for the loss to be noticed without any read running.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (h->isConnected() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_FALSE(h->isConnected());
        }
        std::string reply;
        // The buffer is larger than the whole answer, so only the loss can end this read. The 1000
        // bytes that came through are still handed over.
        EXPECT_EQ(read(*h, reply, 10000), VI_ERROR_CONN_LOST);
        EXPECT_EQ(reply.size(), 1000u);
        EXPECT_FALSE(h->isConnected());
        // Once lost, each operation reports the loss at once, and a read delivers no bytes.
        EXPECT_EQ(write(*h, "*IDN?\n"), VI_ERROR_CONN_LOST);
        EXPECT_EQ(read(*h, reply), VI_ERROR_CONN_LOST);
        EXPECT_EQ(reply.size(), 0u);
        EXPECT_EQ(h->deviceClear(), VI_ERROR_CONN_LOST);
    }
}

TEST_F(HislipHostTest, ConnectionLostBetweenMessagesOfAReply) {
    auto h = connect();
    // Eight-byte pieces spread the reply over several messages, so the async drop can land between
    // two of them.
    m_server.setReplyChunk(8);
    m_server.dropAsyncMidReply();
    ASSERT_EQ(write(*h, "*IDN?\n"), VI_SUCCESS);
    std::string reply;
    // The read gets what arrived before the loss was seen (how much depends
    // on scheduling), but never passes a lost connection off as an answer.
    EXPECT_EQ(read(*h, reply), VI_ERROR_CONN_LOST);
    const std::string idn = "Corvane,SIM-1000,SN0001,1.0\n";
    // Whatever arrived must be a strict prefix of the real answer, never the whole of it.
    EXPECT_LT(reply.size(), idn.size());
    EXPECT_EQ(idn.compare(0, reply.size(), reply), 0) << reply;
}

TEST_F(HislipHostTest, DroppedAsyncChannelLosesTheConnection) {
    auto h = connect();
    m_server.dropAsyncChannels();
    // Losing only the async channel is enough to mark the host disconnected. The loop polls up to
    // 5 s.
    for (int i = 0; i < 500 && h->isConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(h->isConnected());
    ViUInt16 stb = 0;
    // Operations that use the async channel then fail with the loss rather than timing out.
    EXPECT_EQ(h->readStatus(&stb), VI_ERROR_CONN_LOST);
    EXPECT_EQ(h->lockInstr(100, nullptr, 0), VI_ERROR_CONN_LOST);
}

TEST_F(HislipHostTest, SlowReplyTimesOutThenArrives) {
    auto h = connect();
    // 100 ms is shorter than the 400 ms delay of the scripted answer.
    h->setTimeout(100);
    m_model.script("SLOW?", Reply::text("late\n", std::chrono::milliseconds(400)));
    ASSERT_EQ(write(*h, "SLOW?\n"), VI_SUCCESS);
    std::string reply;
    EXPECT_EQ(read(*h, reply), VI_ERROR_TMO);
    h->setTimeout(2000);
    // The late answer is not discarded after the timeout, so a read with a 2 s timeout gets it
    // whole.
    EXPECT_EQ(read(*h, reply), VI_SUCCESS);
    EXPECT_EQ(reply, "late\n");
}

TEST_F(HislipHostTest, NoServerGivesResourceNotFound) {
    m_server.stop();
    CTcpipHislipHost h("127.0.0.1", HislipServer::kDefaultPort, "hislip0");
    // With nothing listening, the connect fails within its 500 ms as resource-not-found.
    EXPECT_EQ(h.connect(500, nullptr), VI_ERROR_RSRC_NFOUND);
    ViUInt32 n = 0;
    // A host that never connected reports a lost connection on write.
    EXPECT_EQ(h.writeData(reinterpret_cast<const ViUInt8*>("x"), 1, &n), VI_ERROR_CONN_LOST);
}

// A peer that speaks just enough HiSLIP to answer the two handshakes with the
// message types a case asks for, then sends `syncTail` raw on the sync channel
// after the client's first message.
class ScriptedPeer {
public:
    ScriptedPeer(ViUInt8 initAnswer, ViUInt8 asyncInitAnswer, std::string syncTail = {})
        : m_initAnswer(initAnswer), m_asyncInitAnswer(asyncInitAnswer), m_syncTail(std::move(syncTail)) {
        // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname reads
        // back. A backlog of 2 covers the sync and async connections.
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 2);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        // The thread is started last, after m_port and the members that run() uses are set.
        m_thread = std::thread([this] { run(); });
    }
    // Shutting down the listening socket wakes a blocked accept, and shutting down the accepted
    // sockets wakes a blocked recv. Only after join are the descriptors closed, so run() never
    // uses a closed one.
    ~ScriptedPeer() {
        ::shutdown(m_listen, SHUT_RDWR);
        for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
        m_thread.join();
        for (int fd : m_fds) ::close(fd);
        ::close(m_listen);
    }
    unsigned short port() const { return m_port; }

private:
    // Reads one 16-byte header and skips its payload, taking the length from byte 15 alone, so
    // payloads must stay under 256 bytes. It returns false when the peer closes or recv fails.
    static bool readHeader(int fd, ViUInt8* h) {
        size_t got = 0;
        while (got < 16) {
            const ssize_t n = ::recv(fd, h + got, 16 - got, 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        std::vector<char> payload(h[15]);  // the payloads here are short
        for (size_t off = 0; off < payload.size();) {
            const ssize_t n = ::recv(fd, payload.data() + off, payload.size() - off, 0);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Sends a bare header of the given type and param, with no payload.
    static void answer(int fd, ViUInt8 type, ViUInt32 param) {
        hislipMessageHeader h(type);
        h.setMessageParam(param);
        ::send(fd, h.getHeaderAsByteArray(), 16, MSG_NOSIGNAL);
    }
    // The order is fixed: sync initialize, async initialize, size negotiation, then the client's
    // first sync message. Any header that cannot be read ends the thread.
    void run() {
        ViUInt8 h[16];
        const int sync = ::accept(m_listen, nullptr, nullptr);
        if (sync < 0) return;
        m_fds.push_back(sync);
        if (!readHeader(sync, h)) return;
        answer(sync, m_initAnswer, 0x01000007);
        const int async = ::accept(m_listen, nullptr, nullptr);
        if (async < 0) return;
        m_fds.push_back(async);
        if (!readHeader(async, h)) return;
        answer(async, m_asyncInitAnswer, 0x5156);
        // The third header on the async channel is the client's size request. It is answered with
        // an 8-byte payload behind the response header.
        if (!readHeader(async, h)) return;  // size negotiation
        hislipMessageHeader r(kHislipAsyncMaximumMessageSizeResponse);
        r.setPayloadLength(8);
        const ViUInt8 size[8] = {0, 0, 0, 0, 0, 0x10, 0, 0};
        ::send(async, r.getHeaderAsByteArray(), 16, MSG_NOSIGNAL);
        ::send(async, size, 8, MSG_NOSIGNAL);
        // After the client's first sync message, the raw tail goes out in place of a proper
        // answer.
        if (!readHeader(sync, h)) return;
        ::send(sync, m_syncTail.data(), m_syncTail.size(), MSG_NOSIGNAL);
        // The loop drains the sync channel until the client closes it or the destructor shuts it
        // down.
        while (readHeader(sync, h)) {
        }
    }

    ViUInt8 m_initAnswer, m_asyncInitAnswer;
    std::string m_syncTail;
    int m_listen = -1;
    unsigned short m_port = 0;
    std::vector<int> m_fds;
    std::thread m_thread;
};

TEST(HislipBrokenServer, WrongHandshakeAnswersFailTheConnect) {
    struct Case {
        ViUInt8 init, asyncInit;
    };
    // Each case answers one handshake with the wrong message type: the async answer on sync, the
    // sync answer on async, or a fatal error on async.
    for (const Case& c : {Case{kHislipAsyncInitializeResponse, kHislipAsyncInitializeResponse},
                          Case{kHislipInitializeResponse, kHislipInitializeResponse},
                          Case{kHislipInitializeResponse, kHislipFatalError}}) {
        ScriptedPeer peer(c.init, c.asyncInit);
        CTcpipHislipHost h("127.0.0.1", peer.port(), "hislip0");
        // Each bad answer must fail the connect as a protocol violation and leave the host
        // disconnected.
        EXPECT_EQ(h.connect(2000, nullptr), VI_ERROR_INP_PROT_VIOL) << int(c.init) << "/" << int(c.asyncInit);
        EXPECT_FALSE(h.isConnected());
    }
}

TEST(HislipBrokenServer, BadPrologueOnTheSyncChannelLosesTheConnection) {
    // Sixteen 'X' bytes fill a whole header but lack the "HS" prologue.
    ScriptedPeer peer(kHislipInitializeResponse, kHislipAsyncInitializeResponse, std::string(16, 'X'));
    CTcpipHislipHost h("127.0.0.1", peer.port(), "hislip0");
    ASSERT_EQ(h.connect(2000, nullptr), VI_SUCCESS);
    ASSERT_EQ(h.setMaxMessageSizeIn(0x100000), VI_SUCCESS);
    ViUInt32 n = 0;
    ASSERT_EQ(h.writeData(reinterpret_cast<const ViUInt8*>("Q?\n"), 3, &n), VI_SUCCESS);
    ViUInt8 buf[32];
    // The read reports the bad header as a system error. The calls after it show that the
    // connection was dropped as well.
    EXPECT_EQ(h.readData(buf, sizeof buf, &n), VI_ERROR_SYSTEM_ERROR);
    EXPECT_EQ(h.writeData(reinterpret_cast<const ViUInt8*>("Q?\n"), 3, &n), VI_ERROR_CONN_LOST);
    ViUInt16 stb = 0;
    EXPECT_EQ(h.readStatus(&stb), VI_ERROR_CONN_LOST);
}

}  // namespace
