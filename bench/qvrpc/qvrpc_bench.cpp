/*
 * Times the RPC runtime against a fake remote VISA server on loopback, with three benchmarks. The
 * first sets a floor: it binds by hand and sends a fixed request over a plain TCP socket. The
 * second makes a Remote_viReadSTB stub call through a binding from bindTo. The third receives a 1
 * MiB out array from a prepared reply. Each benchmark builds its own server and connection, so no
 * state is shared between them.
 */
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <qv/testing/fakes/remote-visa-server/RemoteVisaServer.h>
#include <qv/carriols/remote/stubs/RemoteVisaStubs.h>

using namespace qv::rpcsrv;

namespace {

handle_t bindTo(uint16_t port) {
    std::string s = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(port) + "]";
    RPC_BINDING_HANDLE h = nullptr;
    RpcBindingFromStringBinding((RPC_CSTR)s.c_str(), &h);
    RpcMgmtSetComTimeout(h, 10000);
    return h;
}

struct EchoServer {
    RpcServer server;
    // Declared after server because it is constructed from it, and members are initialised in
    // declaration order.
    RemoteVisaServer rvs{server, RemoteVisaServer::Mode::Echo};
};

// Loops because recv may return fewer bytes than asked: 32 bytes arriving as 20 and then 12 take
// two calls. It returns false as soon as recv reports a closed connection (0) or an error.
bool readAll(int fd, uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// The same request a Remote_viReadSTB call sends, exchanged over a plain
// socket with the same server: the floor the runtime is measured against.
void BM_BareTcpRoundTrip(benchmark::State& state) {
    EchoServer srv;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv.server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> pdu;
    // The connection must be bound to the stub interface, with NDR syntax, before any request is
    // sent on it.
    qvrpc::Header h;
    h.ptype = qvrpc::kBind;
    h.flags = qvrpc::kFirstFrag | qvrpc::kLastFrag;
    h.callId = 1;
    qvrpc::encodeHeader(pdu, h);
    qvrpc::BindBody b;
    b.contexts.push_back({0, qvremote::kRemoteStubDesc.RpcInterfaceInformation->InterfaceId, {qvrpc::kNdrSyntax}});
    qvrpc::encodeBind(pdu, b);
    // Fills in the header's length only after the body is encoded, because the header was written
    // before the body size was known.
    qvrpc::patchFragLength(pdu, 0, false);
    ::send(fd, pdu.data(), pdu.size(), 0);
    uint8_t buf[256];
    readAll(fd, buf, 16);
    // The 16-bit little-endian length in bytes 8 and 9 counts the 16 header bytes already read; a
    // length of 60 leaves 44 bytes to read.
    uint16_t len = uint16_t(buf[8] | buf[9] << 8);
    readAll(fd, buf + 16, len - 16u);

    // Built once and resent unchanged on every iteration.
    pdu = {5, 0, 0, 3, 0x10, 0, 0, 0, 28, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 25, 0, 7, 0, 0, 0};
    // Each reply is read in full as exactly 32 bytes, so that the next iteration's read starts at
    // the next reply.
    const size_t replyLen = 24 + 8;
    for (auto _ : state) {
        ::send(fd, pdu.data(), pdu.size(), 0);
        if (!readAll(fd, buf, replyLen)) state.SkipWithError("connection lost");
    }
    ::close(fd);
}
BENCHMARK(BM_BareTcpRoundTrip)->UseRealTime();

void BM_RpcSmallCall(benchmark::State& state) {
    EchoServer srv;
    handle_t h = bindTo(srv.server.port());
    uint16_t stb;
    int32_t st;
    // Neither stb nor st is checked; the loop times the call alone.
    for (auto _ : state) qvremote::Remote_viReadSTB(h, 7, &stb, &st);
    RpcBindingFree(&h);
}
BENCHMARK(BM_RpcSmallCall)->UseRealTime();

// A 1 MiB out array (Remote_viMoveIn8_Addr64), answered from a prepared
// reply so that the figure is the runtime's and the socket's.
void BM_OutArray1MiB(benchmark::State& state) {
    constexpr uint32_t kLen = 1 << 20;
    RpcServer server;
    // Encoded once, before timing: the length kLen, then the bytes 0 to 255 repeating, then a zero
    // u32. The handler returns a copy of it on each call, so the server does no encoding inside
    // the timed loop.
    Answer reply;
    qvrpc::Writer w(reply.stub);
    w.u32(kLen);
    for (uint32_t i = 0; i < kLen; ++i) w.u8(uint8_t(i));
    w.u32(0);
    server.addInterface(qvremote::kRemoteStubDesc.RpcInterfaceInformation->InterfaceId,
                        [&](const Call&) { return reply; });
    handle_t h = bindTo(server.port());
    std::vector<uint8_t> data(kLen);
    int32_t st;
    for (auto _ : state) qvremote::Remote_viMoveIn8_Addr64(h, 2, 1, 1, 0, kLen, data.data(), &st);
    state.SetBytesProcessed(int64_t(state.iterations()) * kLen);
    RpcBindingFree(&h);
}
// Reported in milliseconds because a single 1 MiB call takes far longer than a microsecond.
BENCHMARK(BM_OutArray1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
