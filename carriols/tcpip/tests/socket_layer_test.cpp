/*
 * Exercises the socket wrapper directly, with no VISA session around it. A scripted instrument
 * model, served by a local raw-socket server, answers fixed commands. The fixture connects one
 * socket in SetUp, and each test then drives TcpipWrite, TcpipRead, FlushInputQueue,
 * SetSocketTimeouts and the errno mapping against the scripted replies. "TEN?" yields ten digits
 * with no line end, "BYE" ends the stream and "RESET" resets the connection, so each status the
 * wrapper can return is provoked on demand. Timed checks take the steady clock around a call and
 * assert lower bounds on the elapsed time.
 */
#include "TcpipSocketWrapper.h"

#include <qv/testing/sim/instrument/InstrumentModel.h>
#include <qv/testing/sim/instrument/RawSocketServer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace qvvisa::tcpip;
using namespace std::chrono_literals;
using qv::siminstr::InstrumentModel;
using qv::siminstr::RawSocketServer;
using qv::siminstr::Reply;

namespace {

// Each test gets a fresh model, a server on a port of its own choosing and one connected socket.
// m_peer receives the address that ConnectSocket reports for the other end.
class SocketLayer : public ::testing::Test {
protected:
    void SetUp() override {
        m_model.script("TEN?", Reply::text("0123456789"));
        m_model.script("BYE", Reply::dropped(false));
        m_model.script("RESET", Reply::dropped(true));
        // Start is given port 0 and returns the port it actually listens on; 0 is treated as
        // failure by the assertion that follows.
        m_port = m_server.start(0);
        ASSERT_NE(m_port, 0);
        // Connects within 2000 ms, and the last argument receives the peer's address, which
        // ConnectsAndReportsThePeer checks.
        ASSERT_EQ(SocketWrapper::ConnectSocket("127.0.0.1", m_port, 2000, m_sock, &m_peer), VI_SUCCESS);
    }
    // The final false means no input flush before sending. The helper fails the test unless every
    // byte of the string was accepted.
    void send(const std::string& s) {
        ViUInt32 sent = 0;
        ASSERT_EQ(SocketWrapper::TcpipWrite(m_sock, s.data(), static_cast<ViUInt32>(s.size()), &sent, false),
                  VI_SUCCESS);
        ASSERT_EQ(sent, s.size());
    }
    // Waits until the ten bytes of the reply to "TEN?" are ready to read
    // (peeked, not taken).
    void waitForTen() {
        // MSG_PEEK leaves all ten bytes queued, so whatever the test does next, a read or a flush,
        // still sees them in full.
        char peek[10];
        // Polls for up to 5 s, each round waiting at most 50 ms for readiness and then sleeping 1
        // ms.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < until) {
            if (m_sock->isReadReady(50) && m_sock->receive(peek, sizeof peek, MSG_PEEK) == sizeof peek) return;
            std::this_thread::sleep_for(1ms);
        }
        // FAIL returns from this helper only, so the calling test keeps running with the failure
        // recorded.
        FAIL() << "the reply did not arrive";
    }

    InstrumentModel m_model;
    RawSocketServer m_server{m_model};
    uint16_t m_port = 0;
    SocketPtr m_sock;
    std::string m_peer;
};

TEST_F(SocketLayer, ConnectsAndReportsThePeer) {
    EXPECT_EQ(m_peer, "127.0.0.1");
    SocketPtr other;
    // Nothing is expected to listen on loopback port 1, so the refused connect maps to
    // resource-not-found. A null peer out-parameter is accepted.
    EXPECT_EQ(SocketWrapper::ConnectSocket("127.0.0.1", 1, 500, other, nullptr), VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(SocketWrapper::ComputeLockValueFromSocket(m_sock), 0xD7B7E7A8u) << "CRC-32 of \"127.0.0.1\"";
}

TEST_F(SocketLayer, ReadsCountTimeoutsAndReadAll) {
    // A 200 ms receive limit with no extra time, so each blocking receive gives up after about 200
    // ms.
    SocketWrapper::SetSocketTimeouts(m_sock, 200, 0);
    char buf[32];
    ViUInt32 got = 0;

    send("TEN?\n");
    // Exactly what is there is MAX_CNT, not a plain success.
    EXPECT_EQ(SocketWrapper::TcpipRead(m_sock, buf, 10, &got, true), VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(std::string(buf, got), "0123456789");

    send("TEN?\n");
    waitForTen();
    // Count 16 with only ten bytes waiting and no read-all: one receive returns the ten, which is
    // a plain success rather than MAX_CNT.
    EXPECT_EQ(SocketWrapper::TcpipRead(m_sock, buf, 16, &got, false), VI_SUCCESS);
    EXPECT_EQ(got, 10u);

    // Read-all: the second receive times out and keeps the first part.
    send("TEN?\n");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SocketWrapper::TcpipRead(m_sock, buf, 16, &got, true), VI_ERROR_TMO);
    EXPECT_EQ(got, 10u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);

    // Nothing is left on the socket, so one receive times out and the count is 0.
    EXPECT_EQ(SocketWrapper::TcpipRead(m_sock, buf, 16, &got, false), VI_ERROR_TMO);
    EXPECT_EQ(got, 0u);
    // A zero count is already met before anything is read, hence MAX_CNT.
    EXPECT_EQ(SocketWrapper::TcpipRead(m_sock, buf, 0, &got, false), VI_SUCCESS_MAX_CNT);
}

TEST_F(SocketLayer, FlushDiscardsReadyInput) {
    SocketWrapper::SetSocketTimeouts(m_sock, 200, 0);
    send("TEN?\n");
    // Waiting until all ten bytes are queued makes the flush outcome fixed; with fewer present,
    // the bytes left after it would vary.
    waitForTen();
    EXPECT_EQ(SocketWrapper::FlushInputQueue(m_sock, 4), VI_SUCCESS);
    char buf[16];
    ViUInt32 got = 0;
    EXPECT_EQ(SocketWrapper::TcpipRead(m_sock, buf, 16, &got, false), VI_SUCCESS);
    EXPECT_EQ(std::string(buf, got), "456789") << "a limit discards only that much";

    send("TEN?\n");
    waitForTen();
    // A limit of 0 discards everything that is ready, so the following read finds nothing and
    // times out after 200 ms.
    EXPECT_EQ(SocketWrapper::FlushInputQueue(m_sock, 0), VI_SUCCESS);
    EXPECT_EQ(SocketWrapper::TcpipRead(m_sock, buf, 16, &got, false), VI_ERROR_TMO);

    // A write that flushes first drops stale input before it sends.
    send("TEN?\n");
    waitForTen();
    ViUInt32 sent = 0;
    // The true flag flushes first, so the ten stale digits are dropped and the next read begins at
    // the identification reply.
    EXPECT_EQ(SocketWrapper::TcpipWrite(m_sock, "*IDN?\n", 6, &sent, true), VI_SUCCESS);
    // The reply is longer than 16 bytes, so read-all stops at the count and returns its first 16
    // characters with MAX_CNT.
    EXPECT_EQ(SocketWrapper::TcpipRead(m_sock, buf, 16, &got, true), VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(std::string(buf, got), "Corvane,SIM-1000");
}

TEST_F(SocketLayer, LostPeerMapsToConnectionLost) {
    SocketWrapper::SetSocketTimeouts(m_sock, 1000, 0);
    char buf[16];
    ViUInt32 got = 0;
    send("BYE\n");
    // The peer closed the stream, and a receive that gets end of stream maps to connection lost.
    EXPECT_EQ(SocketWrapper::TcpipRead(m_sock, buf, 16, &got, false), VI_ERROR_CONN_LOST) << "end of stream";

    SocketPtr reset;
    // A second connection is needed because the first one is now closed by the peer.
    ASSERT_EQ(SocketWrapper::ConnectSocket("127.0.0.1", m_port, 2000, reset, nullptr), VI_SUCCESS);
    SocketWrapper::SetSocketTimeouts(reset, 1000, 0);
    ViUInt32 sent = 0;
    ASSERT_EQ(SocketWrapper::TcpipWrite(reset, "RESET\n", 6, &sent, false), VI_SUCCESS);
    EXPECT_EQ(SocketWrapper::TcpipRead(reset, buf, 16, &got, false), VI_ERROR_CONN_LOST) << "reset";
    // Writing to a connection the peer reset.
    ViStatus st = VI_SUCCESS;
    // Writes right after a reset can still be accepted locally; up to 20 attempts give the reset
    // time to surface. The failing write reports 0 bytes sent.
    for (int i = 0; i < 20 && st == VI_SUCCESS; ++i) st = SocketWrapper::TcpipWrite(reset, "x\n", 2, &sent, false);
    EXPECT_EQ(st, VI_ERROR_CONN_LOST);
    EXPECT_EQ(sent, 0u);

    EXPECT_EQ(SocketWrapper::CloseSocket(reset), VI_SUCCESS);
    // CleanupSocket releases the wrapper and sets the pointer to null, which the next line checks.
    SocketWrapper::CleanupSocket(reset);
    EXPECT_EQ(reset, nullptr);
}

// GetTcpipErrorStatus reads errno, so each case sets errno directly. Errors meaning the peer or
// connection went away map to CONN_LOST, and others map to VI_ERROR_IO. A 0 errno also counts as
// lost.
TEST(SocketErrorMapping, ErrnoTable) {
    struct {
        int err;
        ViStatus status;
    } cases[] = {
        {0, VI_ERROR_CONN_LOST},          {ENETDOWN, VI_ERROR_CONN_LOST},   {ENETUNREACH, VI_ERROR_IO},
        {ENETRESET, VI_ERROR_CONN_LOST},  {ECONNABORTED, VI_ERROR_CONN_LOST}, {ECONNRESET, VI_ERROR_CONN_LOST},
        {ENOBUFS, VI_ERROR_IO},           {EISCONN, VI_ERROR_IO},           {ENOTCONN, VI_ERROR_IO},
        {ESHUTDOWN, VI_ERROR_CONN_LOST},  {EPIPE, VI_ERROR_CONN_LOST},      {EBADF, VI_ERROR_IO},
    };
    for (const auto& c : cases) {
        errno = c.err;
        EXPECT_EQ(SocketWrapper::GetTcpipErrorStatus(), c.status) << c.err;
    }
}

TEST(SocketTimeouts, InfiniteAndExtra) {
    // The receive limit includes the extra time; infinite stays infinite.
    // Observed through a read that has nothing to read.
    InstrumentModel model;
    RawSocketServer server(model);
    SocketPtr sock;
    ASSERT_EQ(SocketWrapper::ConnectSocket("127.0.0.1", server.start(0), 2000, sock, nullptr), VI_SUCCESS);
    // A 100 ms limit plus 150 ms extra, so the empty read below takes at least 250 ms.
    SocketWrapper::SetSocketTimeouts(sock, 100, 150);
    char buf[4];
    ViUInt32 got = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SocketWrapper::TcpipRead(sock, buf, 4, &got, false), VI_ERROR_TMO);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);

    // An infinite limit ignores the extra time, and the read ends only when the server drops the
    // connection from another thread 400 ms later.
    SocketWrapper::SetSocketTimeouts(sock, VI_TMO_INFINITE, 150);
    std::thread later([&] {
        std::this_thread::sleep_for(400ms);
        server.dropConnections(false);
    });
    EXPECT_EQ(SocketWrapper::TcpipRead(sock, buf, 4, &got, false), VI_ERROR_CONN_LOST)
        << "no limit: waits until the peer goes";
    // The thread captures the server by reference and must be joined before this scope ends; a
    // joinable std::thread destroyed at scope end calls terminate.
    later.join();
}

}  // namespace
