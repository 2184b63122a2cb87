// PXI register access through the VISA API over the installed device
// plug-in and the kernel host (palkernd, started on demand) with a
// simulated board: viIn32 is one kernel command (a gate round trip) beside
// viPeek32 on the BAR mapped into this process; a 1 MiB viMoveIn32 (one
// kernel move) beside memcpy from the mapping.
#include <qv/testing/fixtures/install/Install.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <visa.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr ViBusSize kBar = 2 << 20;
constexpr size_t kMove = 1 << 20;

struct Fixture {
    ViSession rm = VI_NULL;
    ViSession vi = VI_NULL;
    ViAddr window = nullptr;

    Fixture() {
        if (!qv::testing::InstallSystem()) std::abort();
        // Bus 2, device 12: BAR0 2 MiB of memory; class 'user' from its
        // registry, so the plug-in lists it without an INF push.
        kernelhost::SimMachine m;
        kernelhost::SimPciFunction f;
        f.bus = 2;
        f.device = 12;
        f.vendor = 0x1234;
        f.deviceId = 0x5678;
        f.bars = {{0, "mem32", kBar, "memory"}};
        f.properties = {{"DeviceClass", std::to_string(0x75736572u)}};
        m.pci.push_back(f);
        m.write();
        if (viOpenDefaultRM(&rm) < VI_SUCCESS || viOpen(rm, "PXI2::12::INSTR", VI_NULL, 0, &vi) < VI_SUCCESS ||
            viMapAddress(vi, VI_PXI_BAR0_SPACE, 0, kMove, VI_FALSE, VI_NULL, &window) < VI_SUCCESS)
            std::abort();
    }
    ~Fixture() { viClose(rm); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_In32ByKernelCommand(benchmark::State& state) {
    Fixture& f = fixture();
    ViUInt32 v = 0;
    for (auto _ : state) {
        if (viIn32(f.vi, VI_PXI_BAR0_SPACE, 64, &v) != VI_SUCCESS) state.SkipWithError("viIn32");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_In32ByKernelCommand);

void BM_Peek32OnMappedBar(benchmark::State& state) {
    Fixture& f = fixture();
    ViUInt32 v = 0;
    for (auto _ : state) {
        viPeek32(f.vi, static_cast<char*>(f.window) + 64, &v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_Peek32OnMappedBar);

void BM_MoveIn32_1MiB(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<ViUInt32> buf(kMove / 4);
    for (auto _ : state) {
        if (viMoveIn32(f.vi, VI_PXI_BAR0_SPACE, 0, buf.size(), buf.data()) != VI_SUCCESS)
            state.SkipWithError("viMoveIn32");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * kMove);
}
BENCHMARK(BM_MoveIn32_1MiB);

void BM_MemcpyFromMapping_1MiB(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<ViUInt32> buf(kMove / 4);
    for (auto _ : state) {
        std::memcpy(buf.data(), f.window, kMove);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kMove);
}
BENCHMARK(BM_MemcpyFromMapping_1MiB);

}  // namespace

BENCHMARK_MAIN();
