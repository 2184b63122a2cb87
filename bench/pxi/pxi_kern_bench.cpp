// PXI register access through the VISA API over the installed device
// plug-in and the kernel host (palkernd, started on demand) with a
// simulated board: viIn32 is one kernel command (a gate round trip) beside
// viPeek32 on the BAR mapped into this process and beside a bare round trip
// on the kernel socket (a command that does no work); viMoveIn32 and
// viMoveOut32 of 64 KiB and 1 MiB (one kernel move each) beside memcpy from
// and to the mapping.
#include <qv/kernel/visapci/pciKernCommands.h>
#include <qv/pal/palLib.h>
#include <qv/testing/fixtures/install/Install.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <visa.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

constexpr ViBusSize kBar = 2 << 20;
constexpr size_t kMove = 1 << 20;
constexpr size_t kSmallMove = 64 << 10;

struct Fixture {
    ViSession rm = VI_NULL;
    ViSession vi = VI_NULL;
    ViAddr window = nullptr;
    iLib* lib = nullptr;
    iLibSocket* socket = nullptr;

    Fixture() {
        if (!qv::testing::InstallSystem()) std::abort();
        // Bus 2, device 12: BAR0 2 MiB of memory. The kernel is loaded
        // through the installed loader and takes the board's INF (class
        // 'user', so the plug-in lists it).
        kernelhost::SimMachine m;
        kernelhost::SimPciFunction f;
        f.bus = 2;
        f.device = 12;
        f.vendor = 0x1234;
        f.deviceId = 0x5678;
        f.bars = {{0, "mem32", kBar, "memory"}};
        m.pci.push_back(f);
        m.write();
        std::ofstream("/var/tmp/board.inf")
            << "[Manufacturer]\nCorvane=Models\n[Models]\nBoard=Install,PCI\\VEN_1234&DEV_5678\n"
               "[Install]\nAddReg=Install.Reg\n[Install.Reg]\nHKR,,DeviceClass,0x00010001,0x75736572\n";
        if (std::system("/Library/Corvane/lib/palkextload -q /Library/Extensions/palkern.kext") != 0 ||
            std::system("/Library/Corvane/bin/infpush /var/tmp/board.inf >/dev/null") != 0)
            std::abort();
        if (viOpenDefaultRM(&rm) < VI_SUCCESS || viOpen(rm, "PXI2::12::INSTR", VI_NULL, 0, &vi) < VI_SUCCESS ||
            viMapAddress(vi, VI_PXI_BAR0_SPACE, 0, kMove, VI_FALSE, VI_NULL, &window) < VI_SUCCESS)
            std::abort();
        // A socket of this process's own, as the plug-in makes its one.
        int32_t st = 0;
        iLib::tParamLoad load;
        load.url = PCI_KERN_URL;
        lib = libLoad(load, &st);
        socket = lib ? lib->createSocketByName(PCI_KERN_NAME, nullptr, 0, &st) : nullptr;
        if (!socket || st < 0) {
            fprintf(stderr, "socket %p %d\n", static_cast<void*>(socket), st);
            std::abort();
        }
    }
    ~Fixture() {
        int32_t st = 0;
        lib->destroySocket(socket, &st);
        libUnload(lib, &st);
        viClose(rm);
    }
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
// The work happens in the kernel host: wall time, not this process's CPU.
BENCHMARK(BM_In32ByKernelCommand)->UseRealTime();

void BM_Peek32OnMappedBar(benchmark::State& state) {
    Fixture& f = fixture();
    ViUInt32 v = 0;
    for (auto _ : state) {
        viPeek32(f.vi, static_cast<char*>(f.window) + 64, &v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_Peek32OnMappedBar);

// The floor of every kernel command: one request and reply on the socket,
// with nothing to do in the extension.
void BM_BareSocketRoundTrip(benchmark::State& state) {
    Fixture& f = fixture();
    tPciPreallocReply reply{};
    for (auto _ : state) {
        uint32_t used = 0;
        int32_t st = 0;
        (*f.socket)(nullptr, 0, &reply, sizeof reply, &used, kPciCmdMemaccGetPreallocSetting, 0, &st);
        if (st < 0) state.SkipWithError("socket");
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime();

void BM_MoveIn32(benchmark::State& state) {
    Fixture& f = fixture();
    const size_t bytes = size_t(state.range(0));
    std::vector<ViUInt32> buf(bytes / 4);
    for (auto _ : state) {
        if (viMoveIn32(f.vi, VI_PXI_BAR0_SPACE, 0, buf.size(), buf.data()) != VI_SUCCESS)
            state.SkipWithError("viMoveIn32");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_MoveIn32)->Arg(kSmallMove)->Arg(kMove)->UseRealTime();

void BM_MoveOut32(benchmark::State& state) {
    Fixture& f = fixture();
    const size_t bytes = size_t(state.range(0));
    std::vector<ViUInt32> buf(bytes / 4, 0x5A5A5A5Au);
    for (auto _ : state) {
        if (viMoveOut32(f.vi, VI_PXI_BAR0_SPACE, 0, buf.size(), buf.data()) != VI_SUCCESS)
            state.SkipWithError("viMoveOut32");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_MoveOut32)->Arg(kSmallMove)->Arg(kMove)->UseRealTime();

void BM_MemcpyFromMapping(benchmark::State& state) {
    Fixture& f = fixture();
    const size_t bytes = size_t(state.range(0));
    std::vector<ViUInt32> buf(bytes / 4);
    for (auto _ : state) {
        std::memcpy(buf.data(), f.window, bytes);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_MemcpyFromMapping)->Arg(kSmallMove)->Arg(kMove);

void BM_MemcpyToMapping(benchmark::State& state) {
    Fixture& f = fixture();
    const size_t bytes = size_t(state.range(0));
    std::vector<ViUInt32> buf(bytes / 4, 0x5A5A5A5Au);
    for (auto _ : state) {
        std::memcpy(f.window, buf.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_MemcpyToMapping)->Arg(kSmallMove)->Arg(kMove);

}  // namespace

BENCHMARK_MAIN();
