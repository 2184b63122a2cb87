// A remote SOCKET session through the VISA API (RemoteLink, the VISA
// library) against the test remote VISA server on loopback, beside the same
// remote procedures called with the bare stubs on one binding, in one run:
//   BM_VisaQuery / BM_StubQuery            "*IDN?" round trips (write + read)
//   BM_VisaRead64KiB / BM_StubRead64KiB    64 KiB replies (bytes_per_second)
// The difference of a pair is what the carriol and the library add to the
// two RPCs. Run through run_bench.sh (needs the installed layout).
#include <qv/testing/fakes/remote-visa-server/RemoteVisaServer.h>
#include <qv/testing/fakes/remote-visa-server/RpcServer.h>
#include <qv/testing/sim/instrument/InstrumentModel.h>
#include <qv/carriols/remote/stubs/RemoteVisaStubs.h>

#include <visa.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Serves three roles: the name registered on the server, the path in the remote VISA resource
// name, and the name passed to Remote_viOpen.
constexpr char kInstrument[] = "TCPIP0::127.0.0.1::5025::SOCKET";
constexpr size_t kBulk = 64u << 10;

// The script answers "BULK?" with kBulk - 1 'x' bytes plus a line feed, exactly 65536 bytes, which
// matches the replySize that the 64 KiB benchmarks expect. rvs is declared after rpc because it is
// built from it.
struct Served {
    qv::siminstr::InstrumentModel model;
    qv::rpcsrv::RpcServer rpc;
    qv::rpcsrv::RemoteVisaServer rvs{rpc, qv::rpcsrv::RemoteVisaServer::Mode::Instruments};
    Served() {
        rvs.addInstrument(kInstrument, &model);
        model.script("BULK?", qv::siminstr::Reply::text(std::string(kBulk - 1, 'x') + "\n"));
    }
};
// Set by main before any benchmark runs; remoteName and stubExchange read its port from here.
Served* g_served = nullptr;
ViSession g_rm = VI_NULL;

std::string remoteName() { return "visa://127.0.0.1:" + std::to_string(g_served->rpc.port()) + "/" + kInstrument; }

// Opens one session per run, with a 2000 ms open timeout. The buffer is 16 bytes larger than the
// expected reply, so a longer reply shows up as n != replySize instead of being cut to fit.
void visaExchange(benchmark::State& state, const std::string& command, size_t replySize) {
    ViSession vi = VI_NULL;
    if (viOpen(g_rm, remoteName().c_str(), VI_NULL, 2000, &vi) != VI_SUCCESS) return state.SkipWithError("open");
    std::vector<char> buf(replySize + 16);
    for (auto _ : state) {
        ViUInt32 n = 0;
        viWrite(vi, reinterpret_cast<ViConstBuf>(command.data()), ViUInt32(command.size()), &n);
        if (viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), ViUInt32(buf.size()), &n) < VI_SUCCESS || n != replySize)
            return state.SkipWithError("read");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(replySize));
    viClose(vi);
}

// Composes a binding to the same server port, then opens the instrument through the stub, which
// hands back a session number. It then times write and read pairs on that session. Any
// RpcException thrown by a stub turns into a skipped benchmark.
void stubExchange(benchmark::State& state, const std::string& command, size_t replySize) {
    RPC_CSTR text = nullptr;
    handle_t b = nullptr;
    const std::string port = std::to_string(g_served->rpc.port());
    RpcStringBindingCompose(nullptr, (RPC_CSTR) "ncacn_ip_tcp", (RPC_CSTR) "127.0.0.1", (RPC_CSTR)port.c_str(), nullptr,
                            &text);
    RpcBindingFromStringBinding(text, &b);
    RpcStringFree(&text);
    // events and types are only outputs of Remote_viOpen and are not read afterwards.
    uint32_t events = 0, types[32], session = 0;
    int32_t st = 0;
    try {
        // sizeof kInstrument counts the terminating null: the 31 characters of the name plus 1
        // gives 32.
        qvremote::Remote_viOpen(b, reinterpret_cast<const uint8_t*>(kInstrument), sizeof kInstrument, 0, 2000, &events,
                                types, &session, &st);
        std::vector<uint8_t> buf(replySize + 16);
        for (auto _ : state) {
            uint32_t n = 0;
            qvremote::Remote_viWrite(b, session, reinterpret_cast<const uint8_t*>(command.data()),
                                     uint32_t(command.size()), &n, &st);
            qvremote::Remote_viRead(b, session, buf.data(), uint32_t(buf.size()), &n, &st);
            // n holds the read count here, because Remote_viRead overwrote the count from the
            // write.
            if (n != replySize) return state.SkipWithError("read");
        }
        qvremote::Remote_viClose(b, session, &st);
    } catch (const qvrpc::RpcException&) {
        state.SkipWithError("rpc");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(replySize));
    RpcBindingFree(&b);
}

// Computed at startup: 28 bytes including the line feed. A reply of any other length skips the
// benchmark.
const size_t kIdnSize = std::string("Corvane,SIM-1000,SN0001,1.0\n").size();

void BM_VisaQuery(benchmark::State& s) { visaExchange(s, "*IDN?\n", kIdnSize); }
void BM_StubQuery(benchmark::State& s) { stubExchange(s, "*IDN?\n", kIdnSize); }
void BM_VisaRead64KiB(benchmark::State& s) { visaExchange(s, "BULK?\n", kBulk); }
void BM_StubRead64KiB(benchmark::State& s) { stubExchange(s, "BULK?\n", kBulk); }
BENCHMARK(BM_VisaQuery);
BENCHMARK(BM_StubQuery);
BENCHMARK(BM_VisaRead64KiB);
BENCHMARK(BM_StubRead64KiB);

}  // namespace

// Flags are parsed first. The server then lives on main's stack for the whole run, and g_served
// points to it before any benchmark reads the port. The resource manager is opened once and shared
// by every VISA benchmark.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Served served;
    g_served = &served;
    // Without a resource manager, main exits with 1 before any benchmark runs.
    if (viOpenDefaultRM(&g_rm) != VI_SUCCESS) return 1;
    benchmark::RunSpecifiedBenchmarks();
    viClose(g_rm);
    benchmark::Shutdown();
    return 0;
}
