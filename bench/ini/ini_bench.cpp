// Parsing and writing back INI files of growing size; the complexity fits
// show that both stay linear in the file size.
#include "qv/ini/qvini.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// A configuration-like file of `items` items, `perSection` to a section.
std::string makeFile(int items, int perSection) {
    // mkstemp replaces the XXXXXX in place, so path then names the file it created.
    char path[] = "/tmp/ini_bench.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::abort();
    FILE* f = fdopen(fd, "w");
    for (int i = 0; i < items; ++i) {
        // A header starts every perSection items, with a blank line before each one except the
        // first; item 45 at 20 per section lands in Section2.
        if (i % perSection == 0) std::fprintf(f, "%s[Section%d]\n", i ? "\n" : "", i / perSection);
        std::fprintf(f, "Item%d = \"TCPIP0::192.168.%d.%d::inst0::INSTR\"\n", i, (i / 256) % 256, i % 256);
    }
    std::fprintf(f, "\n");
    std::fclose(f);
    // The caller removes the file with unlink when done.
    return path;
}

void BM_Parse(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    const std::string path = makeFile(items, static_cast<int>(state.range(1)));
    // One handle reused, each iteration reading the whole file into it again.
    IniHandle h = IniNew(0);
    for (auto _ : state) {
        if (IniReadFromFile(h, path.c_str()) != 0) state.SkipWithError("read failed");
    }
    // The item count is the N that Complexity(oN) fits time against.
    state.SetComplexityN(items);
    state.SetItemsProcessed(state.iterations() * items);
    IniDispose(h);
    unlink(path.c_str());
}

void BM_ParseAndWriteBack(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    const std::string path = makeFile(items, static_cast<int>(state.range(1)));
    // The output path shares the unique prefix, so runs do not clash.
    const std::string out = path + ".out.ini";
    IniHandle h = IniNew(0);
    // The default flags less the fsync, which measures the disk, not the library.
    IniSetWriteOptions(h, 80, 0, 0x0E);
    for (auto _ : state) {
        // The || means a failed read skips the write.
        if (IniReadFromFile(h, path.c_str()) != 0 || IniWriteToFile(h, out.c_str()) != 0)
            state.SkipWithError("read or write failed");
    }
    state.SetComplexityN(items);
    state.SetItemsProcessed(state.iterations() * items);
    IniDispose(h);
    unlink(path.c_str());
    unlink(out.c_str());
}

void BM_LookupAll(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    const std::string path = makeFile(items, static_cast<int>(state.range(1)));
    IniHandle h = IniNew(0);
    // Parsed once before the loop, so only lookups are timed.
    IniReadFromFile(h, path.c_str());
    const int perSection = static_cast<int>(state.range(1));
    for (auto _ : state) {
        char sec[32], item[32];
        for (int i = 0; i < items; ++i) {
            // Rebuilds the names exactly as makeFile wrote them, so every lookup targets an
            // existing item.
            std::snprintf(sec, sizeof sec, "Section%d", i / perSection);
            std::snprintf(item, sizeof item, "Item%d", i);
            const char* v;
            benchmark::DoNotOptimize(IniGetPointerToRawString(h, sec, item, &v));
        }
    }
    state.SetComplexityN(items);
    state.SetItemsProcessed(state.iterations() * items);
    IniDispose(h);
    unlink(path.c_str());
}

// {items, items per section}: typical sections of 20 items, and one big one.
void sizes(benchmark::internal::Benchmark* b) {
    // 1 << 30 exceeds the largest count, 400,000, so that variant puts every item in Section0.
    for (int per : {20, 1 << 30})
        for (int n : {1000, 10000, 100000, 400000}) b->Args({n, per});
}

BENCHMARK(BM_Parse)->Apply(sizes)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ParseAndWriteBack)->Apply(sizes)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_LookupAll)->Apply(sizes)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
