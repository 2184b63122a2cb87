// TCPIP SOCKET sessions through the VISA API against the simulated
// instrument on loopback, each beside the same exchange over a bare socket to
// the same server in the same run:
//   BM_VisaQuery / BM_BareQuery            "*IDN?" round trips
//   BM_VisaRead1MiB / BM_BareRead1MiB      1 MiB replies (bytes_per_second)
// The bare socket gets the options the session sets on its own (no delay,
// 32 KiB buffers), so a pair differs only by what the carriol and the
// library add; the *DefaultBuffers and *BigBuffer variants show what the
// buffer sizes themselves cost.
//
// The same exchanges over a VXI-11 INSTR session to the instrument's VXI-11
// front end (core channel found through the portmapper), in the same run:
//   BM_Vxi11Query                          "*IDN?" round trips
//   BM_Vxi11Read1MiB                       1 MiB replies (bytes_per_second)
//   BM_Vxi11Read1MiBBigBuffer              the same with a 1 MiB receive buffer
// and over a HiSLIP INSTR session to the instrument's HiSLIP front end:
//   BM_HislipQuery                         "*IDN?" round trips
//   BM_HislipRead1MiB                      1 MiB replies (bytes_per_second)
// Needs the installed layout and a portmapper: run_bench.sh. Rows meant to be
// compared are best run interleaved (--benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true): on a virtual machine the
// cost of a wake-up drifts from minute to minute.
#include <qv/testing/sim/instrument/HislipServer.h>
#include <qv/testing/sim/instrument/InstrumentModel.h>
#include <qv/testing/sim/instrument/RawSocketServer.h>
#include <qv/testing/sim/instrument/Vxi11Server.h>

#include <visa.h>

#ifdef QV_HAVE_LXI
#include <lxi.h>
#endif

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kPort = 5025;
constexpr char kResource[] = "TCPIP0::127.0.0.1::5025::SOCKET";
constexpr size_t kBulk = 1u << 20;
constexpr char kIdn[] = "Corvane,SIM-1000,SN0001,1.0";
// What the session sets on its connection when it opens.
constexpr int kSessionBufferSize = 0x8000;

ViSession g_rm = VI_NULL;
const qv::siminstr::RawSocketServer* g_rawServer = nullptr;

// A SOCKET open ends once the kernel made the connection, before the server
// took it; the SOCKET rows of the open-and-close benchmarks wait until it
// did, so that they count the server's part as the INSTR rows do.
void awaitAccepted(unsigned count) {
    while (g_rawServer != nullptr && g_rawServer->connectionCount() < count) std::this_thread::yield();
}

// A SOCKET session on the served instrument.
class VisaSocket {
public:
    VisaSocket(bool termChar, ViUInt32 recvBuffer = 0) {
        if (viOpen(g_rm, kResource, VI_NULL, 2000, &m_vi) != VI_SUCCESS) {
            m_vi = VI_NULL;
            return;
        }
        viSetAttribute(m_vi, VI_ATTR_TERMCHAR_EN, termChar ? VI_TRUE : VI_FALSE);
        if (recvBuffer != 0) viSetBuf(m_vi, VI_IO_IN_BUF, recvBuffer);
    }
    ~VisaSocket() {
        if (m_vi != VI_NULL) viClose(m_vi);
    }
    bool ok() const { return m_vi != VI_NULL; }

    bool query(const char* q, std::vector<char>& buf, size_t expect, ViStatus want) {
        ViUInt32 n = 0;
        const auto len = static_cast<ViUInt32>(std::strlen(q));
        if (viWrite(m_vi, reinterpret_cast<ViConstBuf>(q), len, &n) != VI_SUCCESS || n != len) return false;
        const ViStatus st = viRead(m_vi, reinterpret_cast<ViPBuf>(buf.data()), static_cast<ViUInt32>(expect), &n);
        return st == want && n == expect;
    }

private:
    ViSession m_vi = VI_NULL;
};

// A plain TCP connection to the same server.
class BareSocket {
public:
    explicit BareSocket(int bufferSize) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        // In the order the session sets them: after the connection is made.
        if (bufferSize != 0) {
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
            ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
        }
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~BareSocket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

    // Sends q and receives until `expect` bytes came, the last a line feed.
    bool query(const char* q, std::vector<char>& buf, size_t expect) {
        const size_t len = std::strlen(q);
        if (::send(m_fd, q, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) return false;
        size_t got = 0;
        while (got < expect) {
            const ssize_t n = ::recv(m_fd, buf.data() + got, expect - got, 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return buf[expect - 1] == '\n';
    }

private:
    int m_fd = -1;
};

const size_t kIdnReply = sizeof kIdn;  // with the line feed

void BM_VisaQuery(benchmark::State& state) {
    VisaSocket s(true);
    if (!s.ok()) return state.SkipWithError("no session");
    std::vector<char> buf(256);
    for (auto _ : state)
        if (!s.query("*IDN?\n", buf, kIdnReply, VI_SUCCESS_TERM_CHAR)) return state.SkipWithError("query failed");
}
BENCHMARK(BM_VisaQuery)->UseRealTime();

void BM_BareQuery(benchmark::State& state) {
    BareSocket s(kSessionBufferSize);
    if (!s.ok()) return state.SkipWithError("no connection");
    std::vector<char> buf(256);
    for (auto _ : state)
        if (!s.query("*IDN?\n", buf, kIdnReply)) return state.SkipWithError("query failed");
}
BENCHMARK(BM_BareQuery)->UseRealTime();

// A read of exactly the reply's size (the count ends it), or up to its
// termination character through the session's read buffer.
void visaBulk(benchmark::State& state, bool termChar, ViUInt32 recvBuffer) {
    VisaSocket s(termChar, recvBuffer);
    if (!s.ok()) return state.SkipWithError("no session");
    std::vector<char> buf(kBulk);
    const ViStatus want = termChar ? VI_SUCCESS_TERM_CHAR : VI_SUCCESS_MAX_CNT;
    for (auto _ : state)
        if (!s.query("BULK?\n", buf, kBulk, want)) return state.SkipWithError("read failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBulk));
}

void bareBulk(benchmark::State& state, int bufferSize) {
    BareSocket s(bufferSize);
    if (!s.ok()) return state.SkipWithError("no connection");
    std::vector<char> buf(kBulk);
    for (auto _ : state)
        if (!s.query("BULK?\n", buf, kBulk)) return state.SkipWithError("read failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBulk));
}

void BM_VisaRead1MiB(benchmark::State& state) { visaBulk(state, false, 0); }
void BM_VisaRead1MiBTermChar(benchmark::State& state) { visaBulk(state, true, 0); }
void BM_BareRead1MiB(benchmark::State& state) { bareBulk(state, kSessionBufferSize); }
void BM_VisaRead1MiBBigBuffer(benchmark::State& state) { visaBulk(state, false, 1u << 20); }
void BM_BareRead1MiBDefaultBuffers(benchmark::State& state) { bareBulk(state, 0); }
BENCHMARK(BM_VisaRead1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VisaRead1MiBTermChar)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRead1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VisaRead1MiBBigBuffer)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRead1MiBDefaultBuffers)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- VXI-11

constexpr char kVxi11Resource[] = "TCPIP0::127.0.0.1::inst0::INSTR";
constexpr char kHislipResource[] = "TCPIP0::127.0.0.1::hislip0::INSTR";
bool g_vxi11Served = false;
bool g_hislipServed = false;

// An INSTR session (VXI-11 or HiSLIP) on the served instrument. Replies end
// with END, so a read ends there (VI_SUCCESS) without a termination character.
class VisaInstr {
public:
    explicit VisaInstr(const char* resource, bool served, ViUInt32 recvBuffer = 0) {
        if (!served || viOpen(g_rm, resource, VI_NULL, 2000, &m_vi) != VI_SUCCESS) {
            m_vi = VI_NULL;
            return;
        }
        if (recvBuffer != 0) viSetBuf(m_vi, VI_IO_IN_BUF, recvBuffer);
    }
    ~VisaInstr() {
        if (m_vi != VI_NULL) viClose(m_vi);
    }
    bool ok() const { return m_vi != VI_NULL; }

    bool query(const char* q, std::vector<char>& buf, size_t expect) {
        ViUInt32 n = 0;
        const auto len = static_cast<ViUInt32>(std::strlen(q));
        if (viWrite(m_vi, reinterpret_cast<ViConstBuf>(q), len, &n) != VI_SUCCESS || n != len) return false;
        const ViStatus st = viRead(m_vi, reinterpret_cast<ViPBuf>(buf.data()), static_cast<ViUInt32>(buf.size()), &n);
        return st == VI_SUCCESS && n == expect;
    }

private:
    ViSession m_vi = VI_NULL;
};

void instrQuery(benchmark::State& state, const char* resource, bool served) {
    VisaInstr s(resource, served);
    if (!s.ok()) return state.SkipWithError("no session");
    std::vector<char> buf(256);
    for (auto _ : state)
        if (!s.query("*IDN?\n", buf, kIdnReply)) return state.SkipWithError("query failed");
}

void instrBulk(benchmark::State& state, const char* resource, bool served, ViUInt32 recvBuffer) {
    VisaInstr s(resource, served, recvBuffer);
    if (!s.ok()) return state.SkipWithError("no session");
    std::vector<char> buf(kBulk);
    for (auto _ : state)
        if (!s.query("BULK?\n", buf, kBulk)) return state.SkipWithError("read failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBulk));
}

void BM_Vxi11Query(benchmark::State& state) { instrQuery(state, kVxi11Resource, g_vxi11Served); }
void BM_Vxi11Read1MiB(benchmark::State& state) { instrBulk(state, kVxi11Resource, g_vxi11Served, 0); }
void BM_Vxi11Read1MiBBigBuffer(benchmark::State& state) { instrBulk(state, kVxi11Resource, g_vxi11Served, 1u << 20); }
BENCHMARK(BM_Vxi11Query)->UseRealTime();

#ifdef QV_HAVE_LXI
// The same "*IDN?" query through liblxi, on the same VXI-11 server.
void BM_LxiVxi11Query(benchmark::State& state) {
    if (!g_vxi11Served) return state.SkipWithError("no VXI-11 instrument");
    static const bool inited = lxi_init() == LXI_OK;
    const int dev = inited ? lxi_connect("127.0.0.1", 0, "inst0", 2000, VXI11) : LXI_ERROR;
    if (dev == LXI_ERROR) return state.SkipWithError("lxi_connect failed");
    char buf[256];
    for (auto _ : state) {
        if (lxi_send(dev, "*IDN?\n", 6, 2000) != 6) return state.SkipWithError("lxi_send failed");
        if (lxi_receive(dev, buf, sizeof buf, 2000) != static_cast<int>(kIdnReply)) {
            lxi_disconnect(dev);
            return state.SkipWithError("lxi_receive failed");
        }
    }
    lxi_disconnect(dev);
}
BENCHMARK(BM_LxiVxi11Query)->UseRealTime();
#endif
BENCHMARK(BM_Vxi11Read1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Vxi11Read1MiBBigBuffer)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- HiSLIP

void BM_HislipQuery(benchmark::State& state) { instrQuery(state, kHislipResource, g_hislipServed); }
void BM_HislipRead1MiB(benchmark::State& state) { instrBulk(state, kHislipResource, g_hislipServed, 0); }
BENCHMARK(BM_HislipQuery)->UseRealTime();
BENCHMARK(BM_HislipRead1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- open and close
//   BM_OpenClose/<kind>                    one session opened and closed, one
//                                          after another
//   BM_BareOpenClose/<kind>                the same connections and handshake
//                                          over bare sockets: what the
//                                          protocol itself costs (SOCKET:
//                                          connect and close; HiSLIP: both
//                                          channels, Initialize,
//                                          AsyncInitialize and the size
//                                          negotiation the open makes)
//   BM_OpenClose200/<kind>                 200 sessions opened, then all closed

const char* resourceOf(int kind) {
    return kind == 0 ? kResource : kind == 1 ? kVxi11Resource : kHislipResource;
}
bool servedOf(int kind) { return kind == 0 || (kind == 1 ? g_vxi11Served : g_hislipServed); }
const char* const kKindNames[] = {"SOCKET", "VXI-11", "HiSLIP"};

void BM_OpenClose(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(kKindNames[kind]);
    if (!servedOf(kind)) return state.SkipWithError("not served");
    for (auto _ : state) {
        ViSession vi = VI_NULL;
        const unsigned before = g_rawServer->connectionCount();
        if (viOpen(g_rm, resourceOf(kind), VI_NULL, 2000, &vi) != VI_SUCCESS) return state.SkipWithError("open failed");
        if (kind == 0) awaitAccepted(before + 1);
        if (viClose(vi) != VI_SUCCESS) return state.SkipWithError("close failed");
    }
}
BENCHMARK(BM_OpenClose)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMicrosecond);

int connectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
}

bool recvExact(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A HiSLIP message: header (type, control, parameter, length) and payload.
bool sendHislip(int fd, uint8_t type, uint32_t param, const void* payload, uint64_t length) {
    uint8_t m[16 + 16];
    m[0] = 'H';
    m[1] = 'S';
    m[2] = type;
    m[3] = 0;
    for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<uint8_t>(param >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
    std::memcpy(m + 16, payload, static_cast<size_t>(length));
    const auto n = static_cast<ssize_t>(16 + length);
    return ::send(fd, m, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
}

// Opens and closes a HiSLIP connection as the session does, without a
// library: false when the server did not answer as expected.
bool bareHislipOpenClose() {
    uint8_t h[16 + 8];
    const int sync = connectLoopback(qv::siminstr::HislipServer::kDefaultPort);
    if (sync < 0) return false;
    bool ok = sendHislip(sync, 0, 0x0100'5156, "hislip0", 7) && recvExact(sync, h, 16) && h[2] == 1;
    const uint32_t session = static_cast<uint32_t>(h[6]) << 8 | h[7];
    const int async = ok ? connectLoopback(qv::siminstr::HislipServer::kDefaultPort) : -1;
    ok = async >= 0 && sendHislip(async, 17, session, nullptr, 0) && recvExact(async, h, 16) && h[2] == 18;
    static const uint8_t kSize[8] = {0, 0, 0, 0, 0, 0x10, 0, 0};
    ok = ok && sendHislip(async, 15, 0, kSize, 8) && recvExact(async, h, 24) && h[2] == 16;
    if (async >= 0) ::close(async);
    ::close(sync);
    return ok;
}

void BM_BareOpenClose(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(kKindNames[kind]);
    if (!servedOf(kind)) return state.SkipWithError("not served");
    for (auto _ : state) {
        if (kind == 0) {
            const unsigned before = g_rawServer->connectionCount();
            const int fd = connectLoopback(kPort);
            if (fd < 0) return state.SkipWithError("connect failed");
            awaitAccepted(before + 1);
            ::close(fd);
        } else if (!bareHislipOpenClose()) {
            return state.SkipWithError("handshake failed");
        }
    }
}
BENCHMARK(BM_BareOpenClose)->Arg(0)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OpenClose200(benchmark::State& state) {
    constexpr unsigned kSessions = 200;
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(kKindNames[kind]);
    if (!servedOf(kind)) return state.SkipWithError("not served");
    std::vector<ViSession> vis(kSessions, VI_NULL);
    for (auto _ : state) {
        const unsigned before = g_rawServer->connectionCount();
        for (unsigned i = 0; i < kSessions; ++i) {
            if (viOpen(g_rm, resourceOf(kind), VI_NULL, 5000, &vis[i]) != VI_SUCCESS)
                return state.SkipWithError("open failed");
        }
        if (kind == 0) awaitAccepted(before + kSessions);
        for (ViSession& vi : vis)
            if (viClose(vi) != VI_SUCCESS) return state.SkipWithError("close failed");
    }
}
BENCHMARK(BM_OpenClose200)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    qv::siminstr::InstrumentModel model(kIdn);
    model.script("BULK?", qv::siminstr::Reply::text(std::string(kBulk - 1, 'x') + "\n"));
    qv::siminstr::RawSocketServer server(model);
    g_rawServer = &server;
    if (server.start(kPort) != kPort) {
        std::perror("tcpip_bench: cannot serve the instrument on port 5025");
        return 1;
    }
    // The VXI-11 rows report an error of their own without a portmapper.
    qv::siminstr::Vxi11Server vxi11(model);
    g_vxi11Served = vxi11.start(0) != 0 && vxi11.registered();
    if (!g_vxi11Served) std::fprintf(stderr, "tcpip_bench: no VXI-11 instrument (is rpcbind running?)\n");
    qv::siminstr::HislipServer hislip(model);
    g_hislipServed = hislip.start() != 0;
    if (!g_hislipServed) std::perror("tcpip_bench: no HiSLIP instrument on port 4880");
    const ViStatus st = viOpenDefaultRM(&g_rm);
    if (st != VI_SUCCESS) {
        std::fprintf(stderr, "tcpip_bench: viOpenDefaultRM failed (0x%08X); run through run_bench.sh\n",
                     static_cast<unsigned>(st));
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    viClose(g_rm);
    return 0;
}
