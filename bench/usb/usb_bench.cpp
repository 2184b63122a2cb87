// USB INSTR sessions through the VISA API against the simulated USBTMC
// instrument on the in-process USB bus (the bus serves the stand-in's socket
// from a thread of this process):
//   BM_UsbQuery          "*IDN?" round trips (write, then one read)
//   BM_UsbRead1MiB       1 MiB replies (bytes_per_second)
// Needs the installed layout: run_bench.sh.
#include <qv/testing/sim/usb/Models.h>

#include <visa.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr char kResource[] = "USB0::0x1234::0x5678::BENCH::INSTR";
constexpr size_t kBulk = 1u << 20;

ViSession g_rm = VI_NULL;
ViSession g_vi = VI_NULL;

bool query(const char* cmd, std::vector<char>& buf, ViUInt32 max, ViUInt32* got) {
    ViUInt32 n = 0;
    const ViUInt32 len = static_cast<ViUInt32>(std::char_traits<char>::length(cmd));
    if (viWrite(g_vi, reinterpret_cast<ViConstBuf>(cmd), len, &n) < VI_SUCCESS || n != len) return false;
    *got = 0;
    ViStatus st;
    do {
        n = 0;
        st = viRead(g_vi, reinterpret_cast<ViPBuf>(buf.data() + *got), max - *got, &n);
        *got += n;
    } while (st == VI_SUCCESS_MAX_CNT && *got < max);
    return st >= VI_SUCCESS;
}

void BM_UsbQuery(benchmark::State& state) {
    std::vector<char> buf(256);
    for (auto _ : state) {
        ViUInt32 got = 0;
        if (!query("*IDN?\n", buf, 256, &got) || got == 0) return state.SkipWithError("query failed");
    }
}
BENCHMARK(BM_UsbQuery)->Unit(benchmark::kMicrosecond);

void BM_UsbRead1MiB(benchmark::State& state) {
    std::vector<char> buf(kBulk);
    for (auto _ : state) {
        ViUInt32 got = 0;
        if (!query("BULK?\n", buf, kBulk, &got) || got != kBulk) return state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBulk);
}
BENCHMARK(BM_UsbRead1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The bus serves before the VISA library loads the carriol.
    qv::usbsim::Bus bus;
    auto tmc = std::make_shared<qv::usbsim::UsbtmcInstrument>(qv::usbsim::specs::usb488(0x1234, 0x5678, "BENCH"));
    tmc->respond("BULK?", std::string(kBulk - 1, 'x') + "\n");
    bus.plug(tmc, 0x14100000);
    if (viOpenDefaultRM(&g_rm) < VI_SUCCESS || viOpen(g_rm, kResource, VI_NULL, 2000, &g_vi) < VI_SUCCESS) {
        std::fprintf(stderr, "usb_bench: cannot open %s\n", kResource);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    viClose(g_vi);
    viClose(g_rm);
    return 0;
}
