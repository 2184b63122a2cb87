// PXI register access through the VISA API over the device plug-in double:
// the carriol's cost per call is viIn32 (range checks, plug-in call) less
// viPeek32 on a mapped window of the same memory; and a 1 MiB viMoveIn32.
#include <qv/testing/fixtures/install/Install.h>
#include <qv/testing/doubles/pxi-plugin/PxiPluginDouble.h>

#include <visa.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

// Built once by fixture() on first use and shared by all three benchmarks. Any failure in
// installing the system, announcing the carriol, installing the plug-in double, opening the
// session or mapping the window aborts the process, so no benchmark ever runs without a working
// session.
struct Fixture {
    ViSession rm = VI_NULL;
    ViSession vi = VI_NULL;
    ViAddr window = nullptr;

    Fixture() {
        qv::testing::PxiDoubleApi api;
        if (!qv::testing::InstallSystem() || !qv::testing::AnnounceCarriol("PxiLink", PXILINK_PATH) ||
            !qv::testing::InstallPxiDouble(DOUBLE_PATH, api))
            std::abort();
        api.reset();
        // The first two arguments, 2 and 12, are the same numbers as the PXI2::12::INSTR resource
        // opened below.
        const int dev = api.add(2, 12, 0, 1, 0, 0);
        // A 2 MiB BAR0 (2 << 20), large enough for both the 4096-byte window at offset 0 and the 1
        // MiB move from offset 0.
        api.setBar(dev, 0, VI_PXI_ADDR_MEM, 0xF0000000, 2 << 20);
        if (viOpenDefaultRM(&rm) < VI_SUCCESS || viOpen(rm, "PXI2::12::INSTR", VI_NULL, 0, &vi) < VI_SUCCESS ||
            viMapAddress(vi, VI_PXI_BAR0_SPACE, 0, 4096, VI_FALSE, VI_NULL, &window) < VI_SUCCESS)
            std::abort();
    }
    // Only the resource manager session is closed; under VISA this also closes the sessions opened
    // through it.
    ~Fixture() { viClose(rm); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_In32ThroughPlugin(benchmark::State& state) {
    Fixture& f = fixture();
    ViUInt32 v = 0;
    for (auto _ : state) {
        // Offset 64 of BAR0 is the word that the peek reads at window + 64, so the two benchmarks
        // time the same register.
        if (viIn32(f.vi, VI_PXI_BAR0_SPACE, 64, &v) != VI_SUCCESS) state.SkipWithError("viIn32");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_In32ThroughPlugin);

void BM_Peek32OnMappedWindow(benchmark::State& state) {
    Fixture& f = fixture();
    ViUInt32 v = 0;
    for (auto _ : state) {
        viPeek32(f.vi, static_cast<char*>(f.window) + 64, &v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_Peek32OnMappedWindow);

void BM_MoveIn32_1MiB(benchmark::State& state) {
    Fixture& f = fixture();
    // (1 << 20) / 4 = 262144 elements of 4 bytes each, which is exactly 1 MiB per move.
    std::vector<ViUInt32> buf((1 << 20) / 4);
    for (auto _ : state) {
        if (viMoveIn32(f.vi, VI_PXI_BAR0_SPACE, 0, buf.size(), buf.data()) != VI_SUCCESS)
            state.SkipWithError("viMoveIn32");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_MoveIn32_1MiB);

}  // namespace

BENCHMARK_MAIN();
