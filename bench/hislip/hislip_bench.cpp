// HiSLIP throughput and latency on loopback. BM_BareTcpRead moves the same
// bytes over one plain TCP connection, the ceiling the HiSLIP read is
// measured against (bytes_per_second of the two).
#include "HislipHost.h"

#include <qv/siminstr/HislipServer.h>
#include <qv/siminstr/InstrumentModel.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using qvvisa::tcpip::CTcpipHislipHost;

namespace {

// 10 shifted left by 20: 10,485,760 bytes, the size of the bulk reply and of the buffers that
// receive it.
constexpr size_t kBulk = 10u << 20;

// Simulated instrument served over HiSLIP on loopback plus a client connected to it; model is
// declared first because server is built from it.
struct HislipFixture {
    qv::siminstr::InstrumentModel model;
    qv::siminstr::HislipServer server{model};
    std::unique_ptr<CTcpipHislipHost> host;

    bool open() {
        // Port 0 lets the server choose a free port; a returned 0 is taken as failure to listen.
        const uint16_t port = server.start(0);
        if (port == 0) return false;
        // Registers a reply of kBulk bytes to "BULK?" for the throughput benchmark.
        server.setBulkReply("BULK?", kBulk);
        host = std::make_unique<CTcpipHislipHost>("127.0.0.1", port, "hislip0");
        // Both the connection, with a 2000 timeout, and the maximum incoming message size must
        // succeed for the fixture to be usable.
        return host->connect(2000, nullptr) == VI_SUCCESS &&
               host->setMaxMessageSizeIn(CTcpipHislipHost::kDefaultMaxMessageSize) == VI_SUCCESS;
    }
    // Writes q and reads until the reply ends; expect 0 accepts any length, otherwise the summed
    // byte count must match exactly.
    bool query(const char* q, std::vector<ViUInt8>& buf, size_t expect) {
        ViUInt32 n = 0;
        if (host->writeData(reinterpret_cast<const ViUInt8*>(q), static_cast<ViUInt32>(strlen(q)), &n) != VI_SUCCESS)
            return false;
        size_t total = 0;
        for (;;) {
            ViUInt32 got = 0;
            // Every read starts again at the front of buf, so earlier chunks are overwritten and
            // only the byte count accumulates.
            const ViStatus st = host->readData(buf.data(), static_cast<ViUInt32>(buf.size()), &got);
            total += got;
            // VI_SUCCESS ends the message, while VI_SUCCESS_MAX_CNT means the buffer filled with
            // more to come; with a 256-byte buffer a 600-byte reply arrives as 256, 256 and 88.
            if (st == VI_SUCCESS) break;
            if (st != VI_SUCCESS_MAX_CNT) return false;
        }
        return expect == 0 || total == expect;
    }
};

void BM_HislipQuery(benchmark::State& state) {
    HislipFixture f;
    // The fixture is built before the loop, so connecting is not timed.
    if (!f.open()) return state.SkipWithError("no connection");
    std::vector<ViUInt8> buf(256);
    for (auto _ : state)
        if (!f.query("*IDN?\n", buf, 0)) return state.SkipWithError("query failed");
}
BENCHMARK(BM_HislipQuery)->UseRealTime();

void BM_HislipRead10MiB(benchmark::State& state) {
    HislipFixture f;
    if (!f.open()) return state.SkipWithError("no connection");
    // As large as the whole bulk reply, so one readData can hold it all.
    std::vector<ViUInt8> buf(kBulk);
    for (auto _ : state)
        if (!f.query("BULK?\n", buf, kBulk)) return state.SkipWithError("read failed");
    // Iterations times 10 MiB, giving a bytes_per_second figure comparable with the bare TCP run.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBulk));
}
BENCHMARK(BM_HislipRead10MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// A server that answers each request byte with kBulk bytes.
void BM_BareTcpRead10MiB(benchmark::State& state) {
    // Bound to loopback with port 0; getsockname then writes the chosen port back into a, which
    // connect below uses.
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return state.SkipWithError("no listener");
    // Accepts the single connection and answers each one-byte request with all kBulk bytes,
    // looping over partial sends.
    std::thread server([lfd] {
        const int c = ::accept(lfd, nullptr, nullptr);
        const std::string data(kBulk, 'x');
        char req;
        // recv returns 0 once the client shuts the connection down, which ends this loop and the
        // thread.
        while (::recv(c, &req, 1, 0) == 1) {
            size_t off = 0;
            while (off < data.size()) {
                // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and
                // that return ends the send loop.
                const ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
        }
        ::close(c);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // TCP_NODELAY keeps the one-byte request from being held back before it is sent.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A 1 MiB receive buffer is requested before connect.
    const int rcv = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) state.SkipWithError("no connection");
    std::vector<char> buf(kBulk);
    // Each iteration sends one request byte and then reads until all kBulk bytes have arrived, so
    // its time covers the whole reply.
    for (auto _ : state) {
        ::send(fd, "?", 1, 0);
        size_t got = 0;
        while (got < kBulk) {
            const ssize_t n = ::recv(fd, buf.data() + got, kBulk - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBulk));
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    // The shutdown above makes the server's recv return 0; without it this join would wait
    // forever.
    server.join();
    ::close(lfd);
}
BENCHMARK(BM_BareTcpRead10MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
