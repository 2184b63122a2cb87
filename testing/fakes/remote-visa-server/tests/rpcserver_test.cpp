// The test RPC server under many connections: the thread of an ended
// connection is reclaimed, and a connection whose thread or descriptor cannot
// be had is refused alone while the others are served on.
#include <qv/testing/fakes/remote-visa-server/RpcServer.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::rpcsrv::RpcServer;

const RPC_SYNTAX_IDENTIFIER kIface = {{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}, 1, 0};

bool waitUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return done();
}

// A client connection on loopback (a socket made before, when given). A
// server that never answers fails served() after a while rather than hanging.
struct Client {
    explicit Client(uint16_t port, int socket = -1) {
        fd = socket >= 0 ? socket : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Binds to kIface: true when the server answers with a bind_ack.
    bool served() {
        qvrpc::BindBody b;
        qvrpc::PresContext pc;
        pc.abstract = kIface;
        pc.transfer.push_back(qvrpc::kNdrSyntax);
        b.contexts.push_back(pc);
        std::vector<uint8_t> body, pdu;
        qvrpc::encodeBind(body, b);
        qvrpc::buildPdu(pdu, qvrpc::kBind, qvrpc::kFirstFrag | qvrpc::kLastFrag, ++callId, body);
        if (::send(fd, pdu.data(), pdu.size(), MSG_NOSIGNAL) != ssize_t(pdu.size())) return false;
        uint8_t header[qvrpc::kHeaderSize];
        if (::recv(fd, header, sizeof header, MSG_WAITALL) != ssize_t(sizeof header)) return false;
        qvrpc::Header h;
        if (!qvrpc::decodeHeader(header, h) || h.fragLength < sizeof header) return false;
        std::vector<uint8_t> rest(h.fragLength - sizeof header);
        return ::recv(fd, rest.data(), rest.size(), MSG_WAITALL) == ssize_t(rest.size()) && h.ptype == qvrpc::kBindAck;
    }

    int fd = -1;
    bool connected = false;
    uint32_t callId = 0;
};

RpcServer::Options limited(unsigned maxThreads) {
    RpcServer::Options o;
    o.maxThreads = maxThreads;
    return o;
}

TEST(RpcServer, ThreadsOfEndedConnectionsAreReclaimed) {
    RpcServer server;
    server.addInterface(kIface, [](const qv::rpcsrv::Call&) { return qv::rpcsrv::Answer{}; });
    constexpr unsigned kConnections = 64;
    for (unsigned i = 0; i < kConnections; ++i) {
        Client c(server.port());
        ASSERT_TRUE(c.served()) << i;
    }
    ASSERT_TRUE(waitUntil([&] { return server.connections() == kConnections && server.openConnections() == 0; }));
    Client next(server.port());
    EXPECT_TRUE(next.served());
    EXPECT_EQ(server.threads(), 1u);  // the ended connections' threads are gone
}

TEST(RpcServer, AConnectionWithoutAThreadIsRefusedAlone) {
    RpcServer server(limited(1));
    server.addInterface(kIface, [](const qv::rpcsrv::Call&) { return qv::rpcsrv::Answer{}; });
    auto first = std::make_unique<Client>(server.port());
    ASSERT_TRUE(first->served());
    {
        Client refused(server.port());
        EXPECT_FALSE(refused.served());
    }
    EXPECT_TRUE(first->served());  // still served
    first.reset();
    ASSERT_TRUE(server.waitForOpenConnections(0, 10s));
    Client later(server.port());
    EXPECT_TRUE(later.served());
}

// While it lives, the process can open no further descriptor.
class NoMoreDescriptors {
public:
    NoMoreDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        rlimit low = m_saved;
        low.rlim_cur = rlim_t(lowestFree);
        m_on = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~NoMoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    NoMoreDescriptors(const NoMoreDescriptors&) = delete;
    NoMoreDescriptors& operator=(const NoMoreDescriptors&) = delete;
    bool on() const { return m_on && ::dup(0) < 0 && errno == EMFILE; }

private:
    rlimit m_saved{};
    bool m_on = false;
};

TEST(RpcServer, AConnectionWithoutADescriptorIsRefusedAlone) {
    RpcServer server;
    server.addInterface(kIface, [](const qv::rpcsrv::Call&) { return qv::rpcsrv::Answer{}; });
    const int sockets[] = {::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0),
                           ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    {
        NoMoreDescriptors limit;
        ASSERT_TRUE(limit.on());
        // An accept already waiting holds a descriptor taken before the
        // limit: the first caller may get that one, the next finds none.
        Client first(server.port(), sockets[0]);
        ASSERT_TRUE(first.connected);
        first.served();
        Client refused(server.port(), sockets[1]);
        ASSERT_TRUE(refused.connected);
        EXPECT_FALSE(refused.served());
    }
    Client later(server.port());
    EXPECT_TRUE(later.served());
}

}  // namespace
