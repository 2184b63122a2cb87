// GPIB query round trips: through the VISA API and GpibLink, synchronous and
// asynchronous (completion handler), beside the driver double's own call pair.
#include <visa.h>

#include <dlfcn.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

// The query text with its trailing newline; the terminating NUL is never sent.
constexpr char kQuery[] = "*IDN?\n";
// sizeof counts the NUL, so subtracting one gives the six bytes of "*IDN?\n" written on each
// iteration.
constexpr ViUInt32 kQueryLen = sizeof kQuery - 1;
// Resource manager session that main opens before any benchmark runs and closes after all of them;
// both VISA benchmarks open their instrument through it.
ViSession g_rm = VI_NULL;

using WrtFn = int (*)(int, const void*, long);
using RdFn = int (*)(int, void*, long);
using DevFn = int (*)(int, int, int, int, int, int);

// Baseline for the VISA figures: the same query written and read straight through the library's
// ibwrt and ibrd.
void BM_DriverPair(benchmark::State& state) {
    void* lib = dlopen("/Library/Frameworks/QV4882.so", RTLD_NOW);
    auto ibdev = reinterpret_cast<DevFn>(dlsym(lib, "ibdev"));
    auto ibwrt = reinterpret_cast<WrtFn>(dlsym(lib, "ibwrt"));
    auto ibrd = reinterpret_cast<RdFn>(dlsym(lib, "ibrd"));
    // The descriptor is obtained once, outside the timed loop, so its cost is not part of the
    // measurement.
    const int ud = ibdev(0, 5, 0, 13, 1, 0x100A);
    char buf[256];
    for (auto _ : state) {
        // A status with bit 0x8000 set is counted as a failed call; the || skips the read when the
        // write already failed.
        if ((ibwrt(ud, kQuery, kQueryLen) & 0x8000) || (ibrd(ud, buf, sizeof buf) & 0x8000)) {
            state.SkipWithError("driver call failed");
            break;
        }
    }
}
BENCHMARK(BM_DriverPair);

void BM_VisaQuery(benchmark::State& state) {
    ViSession vi = VI_NULL;
    // Needs g_rm to be open already, which main guarantees before running benchmarks.
    if (viOpen(g_rm, "GPIB0::5::INSTR", VI_NULL, 0, &vi) != VI_SUCCESS) {
        state.SkipWithError("viOpen failed");
        return;
    }
    char buf[256];
    ViUInt32 n = 0;
    for (auto _ : state) {
        // Only statuses below VI_SUCCESS count as errors, so positive completion codes, such as a
        // read that ends on its count, still pass.
        if (viWrite(vi, reinterpret_cast<ViConstBuf>(kQuery), kQueryLen, &n) < VI_SUCCESS ||
            viRead(vi, reinterpret_cast<ViBuf>(buf), sizeof buf, &n) < VI_SUCCESS) {
            state.SkipWithError("query failed");
            break;
        }
    }
    // The session is opened and closed outside the loop, so neither is timed.
    viClose(vi);
}
BENCHMARK(BM_VisaQuery);

// Shared by the benchmark thread and the completion handler: count is the number of completion
// events so far, guarded by m, and cv is signalled after each increment.
struct Done {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
};

// Completion handler; user is the Done passed to viInstallHandler.
ViStatus onCompletion(ViSession, ViEventType, ViEvent, ViAddr user) {
    auto* d = static_cast<Done*>(user);
    {
        std::lock_guard<std::mutex> g(d->m);
        // Incremented under the lock so a waiter checking its predicate never misses the change.
        ++d->count;
    }
    d->cv.notify_all();
    return VI_SUCCESS;
}

void BM_VisaQueryAsync(benchmark::State& state) {
    ViSession vi = VI_NULL;
    if (viOpen(g_rm, "GPIB0::5::INSTR", VI_NULL, 0, &vi) != VI_SUCCESS) {
        state.SkipWithError("viOpen failed");
        return;
    }
    Done done;
    // The handler is installed before events are enabled with VI_HNDLR, so no completion arrives
    // without a handler.
    viInstallHandler(vi, VI_EVENT_IO_COMPLETION, &onCompletion, &done);
    viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL);
    char buf[256];
    ViJobId job = 0;
    // Completions seen through the previous iterations; each iteration adds two, a write and a
    // read, so after three iterations it is 6.
    int expected = 0;
    for (auto _ : state) {
        if (viWriteAsync(vi, reinterpret_cast<ViConstBuf>(kQuery), kQueryLen, &job) < VI_SUCCESS) break;
        std::unique_lock<std::mutex> g(done.m);
        // The read starts only after the write completes; with expected 4 this proceeds when count
        // reaches 5.
        done.cv.wait(g, [&] { return done.count == expected + 1; });
        // Released while the read is issued, because the handler must take m to record the read's
        // completion.
        g.unlock();
        if (viReadAsync(vi, reinterpret_cast<ViBuf>(buf), sizeof buf, &job) < VI_SUCCESS) break;
        g.lock();
        // The read's completion makes count expected + 2, and expected then moves on by two for
        // the next iteration.
        done.cv.wait(g, [&] { return done.count == expected + 2; });
        expected += 2;
    }
    viClose(vi);
}
// Real time, because the thread spends most of each iteration blocked rather than on the CPU.
BENCHMARK(BM_VisaQueryAsync)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Any argument the benchmark library did not consume ends the program with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Opened before any benchmark runs, since each VISA benchmark opens its session through g_rm.
    if (viOpenDefaultRM(&g_rm) != VI_SUCCESS) {
        std::fprintf(stderr, "gpib_bench: viOpenDefaultRM failed; run through run_bench.sh\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    viClose(g_rm);
    return 0;
}
