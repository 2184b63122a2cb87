// ASRL INSTR sessions through the VISA API against the simulated instrument
// on a pseudo-terminal, each beside the same exchange done with plain
// write/read calls on the same terminal to the same instrument:
//   BM_VisaQuery / BM_BareQuery                "*IDN?" round trips
//   BM_VisaRead1MiB / BM_BareRead1MiB          1 MiB replies read by count
//   BM_VisaRead1MiBToTermChar                  the same reply read to its
//                                              line feed (read-ahead buffer)
// The bare side sets the terminal as the session does (raw, marks on), so a
// pair differs only by what the carriol and the library add. Needs the
// installed layout: run_bench.sh.
#include <qv/testing/sim/instrument/InstrumentModel.h>
#include <qv/testing/sim/instrument/SerialServer.h>

#include <visa.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The model answers "BULK?" with kBulk 'x' bytes and a line feed, 1048577 bytes in all, which is
// why the bulk benchmarks expect kBulk + 1.
constexpr size_t kBulk = 1u << 20;
constexpr char kIdn[] = "Corvane,SIM-1000,SN0001,1.0\n";
// main writes this name into the VISA configuration as an alias for the pseudo-terminal.
constexpr char kResource[] = "ASRL1::INSTR";

ViSession g_rm = VI_NULL;
// Path of the pseudo-terminal returned by server.start(). BarePort opens it and main writes it
// into the alias entry.
std::string g_device;

// One session per benchmark run. If the open fails, m_vi stays null and ok() returns false, so
// runQuery skips instead of using it.
class VisaPort {
public:
    explicit VisaPort(bool termChar) {
        if (viOpen(g_rm, kResource, VI_NULL, 2000, &m_vi) != VI_SUCCESS) {
            m_vi = VI_NULL;
            return;
        }
        // A 5000 ms timeout, the same wait BarePort allows for each poll.
        viSetAttribute(m_vi, VI_ATTR_TMO_VALUE, 5000);
        // With termChar true a read may end at the termination character; with false it ends only
        // on count or timeout.
        viSetAttribute(m_vi, VI_ATTR_ASRL_END_IN, termChar ? VI_ASRL_END_TERMCHAR : VI_ASRL_END_NONE);
    }
    ~VisaPort() {
        if (m_vi != VI_NULL) viClose(m_vi);
    }
    bool ok() const { return m_vi != VI_NULL; }

    // Writes the whole command, then reads the remaining count until expect bytes have arrived. A
    // read that stops short with a positive status (such as reaching its count) loops on;
    // VI_SUCCESS or VI_SUCCESS_TERM_CHAR ends the reply. The query succeeds only if exactly expect
    // bytes came.
    bool query(const char* q, std::vector<char>& buf, size_t expect) {
        ViUInt32 n = 0;
        const auto len = static_cast<ViUInt32>(std::strlen(q));
        if (viWrite(m_vi, reinterpret_cast<ViConstBuf>(q), len, &n) != VI_SUCCESS || n != len) return false;
        size_t got = 0;
        while (got < expect) {
            const ViStatus st =
                viRead(m_vi, reinterpret_cast<ViPBuf>(buf.data() + got), static_cast<ViUInt32>(expect - got), &n);
            // Added before the status check, so bytes from the last read still count when it ends
            // the loop.
            got += n;
            if (st < VI_SUCCESS) return false;
            if (st == VI_SUCCESS || st == VI_SUCCESS_TERM_CHAR) break;
        }
        return got == expect;
    }

private:
    ViSession m_vi = VI_NULL;
};

// The same terminal opened and set up as the session sets it up.
class BarePort {
public:
    BarePort() {
        m_fd = ::open(g_device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0) return;
        termios t{};
        t.c_iflag = PARMRK | INPCK;
        t.c_cflag = CLOCAL | CREAD | CS8;
        cfsetspeed(&t, B9600);
        tcsetattr(m_fd, TCSANOW, &t);
    }
    ~BarePort() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

    // Polls up to 5000 ms before each read, and fails on a timeout or a poll error. Each read asks
    // only for the remaining count, so it never takes bytes past expect. A read that returns
    // nothing just leads to another poll.
    bool query(const char* q, std::vector<char>& buf, size_t expect) {
        const size_t len = std::strlen(q);
        if (::write(m_fd, q, len) != static_cast<ssize_t>(len)) return false;
        size_t got = 0;
        while (got < expect) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return false;
            const ssize_t n = ::read(m_fd, buf.data() + got, expect - got);
            if (n > 0) got += static_cast<size_t>(n);
        }
        return true;
    }

private:
    int m_fd = -1;
};

// The buffer has 16 spare bytes. Throughput is reported only when expect is above 64, so the
// 28-byte identity queries give time alone while the 1 MiB reads also give bytes per second.
template <class Port>
void runQuery(benchmark::State& state, Port& port, const char* q, size_t expect) {
    if (!port.ok()) {
        state.SkipWithError("cannot open the port");
        return;
    }
    std::vector<char> buf(expect + 16);
    for (auto _ : state) {
        if (!port.query(q, buf, expect)) {
            state.SkipWithError("query failed");
            return;
        }
    }
    if (expect > 64) state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * expect));
}

void BM_VisaQuery(benchmark::State& state) {
    VisaPort port(true);
    // sizeof kIdn counts the terminating null, so subtracting 1 gives the 28 bytes of the reply.
    runQuery(state, port, "*IDN?\n", sizeof kIdn - 1);
}
void BM_BareQuery(benchmark::State& state) {
    BarePort port;
    runQuery(state, port, "*IDN?\n", sizeof kIdn - 1);
}
void BM_VisaRead1MiB(benchmark::State& state) {
    VisaPort port(false);
    // kBulk + 1 includes the final line feed. With no termination character the read ends by
    // count.
    runQuery(state, port, "BULK?\n", kBulk + 1);
}
void BM_VisaRead1MiBToTermChar(benchmark::State& state) {
    VisaPort port(true);
    // The line feed is the reply's last byte, so ending at the termination character also yields
    // kBulk + 1 bytes.
    runQuery(state, port, "BULK?\n", kBulk + 1);
}
void BM_BareRead1MiB(benchmark::State& state) {
    BarePort port;
    runQuery(state, port, "BULK?\n", kBulk + 1);
}

// Wall time, since most of each query is spent waiting on the terminal rather than using this
// process's CPU.
BENCHMARK(BM_VisaQuery)->UseRealTime();
BENCHMARK(BM_BareQuery)->UseRealTime();
// In milliseconds, as a 1 MiB reply is slow to read.
BENCHMARK(BM_VisaRead1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VisaRead1MiBToTermChar)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRead1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The order matters. The model is scripted before the server starts, and the pseudo-terminal path
// goes into the configuration before the resource manager opens, so the alias can resolve to it.
// The resource manager is closed only after every benchmark has finished.
int main(int argc, char** argv) {
    qv::siminstr::InstrumentModel model;
    model.script("BULK?", qv::siminstr::Reply::text(std::string(kBulk, 'x') + "\n"));
    qv::siminstr::SerialServer server(model);
    g_device = server.start();
    // An empty path means no pseudo-terminal could be made; perror adds the reason from errno.
    if (g_device.empty()) {
        std::perror("serial_bench: pseudo-terminal");
        return 1;
    }
    // Replaces the configuration file with a single alias entry mapping ASRL1::INSTR to the
    // pseudo-terminal.
    std::ofstream("/Library/Preferences/QVvisa/visaconf.ini")
        << "[ASRL-RSRC-ALIAS]\nNumOfResources=1\nName0=ASRL1::INSTR\nSystemName0=" << g_device << "\n";
    if (viOpenDefaultRM(&g_rm) != VI_SUCCESS) {
        std::fprintf(stderr, "serial_bench: no VISA resource manager (run through run_bench.sh)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    viClose(g_rm);
    return 0;
}
