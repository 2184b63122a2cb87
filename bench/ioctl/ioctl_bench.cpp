// Resource-name lists of the I/O-control plug-in: 3 present resources and
// 1,000 configured aliases of absent ones, listed with mode 0x11.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <string>

#include <qv/testing/doubles/questra/questra_host.h>
#include <qv/testing/fixtures/visa/visa_test_env.h>

namespace {

using Names = int32_t (*)(uint32_t, void *, uint64_t *, UHandle *, void *, int32_t);
// Stays null when the plug-in or its symbol cannot be found, and run then skips.
Names gNames = nullptr;
questra::Container *gControl = nullptr;
constexpr int kAliases = 1000;

void setUp() {
  // Alias0, for instance, names 'dev0' and 'TEST0::100::INSTR'.
  std::string conf = "[ALIASES]\nNumAliases=" + std::to_string(kAliases) + "\n";
  for (int i = 0; i < kAliases; ++i)
    conf += "Alias" + std::to_string(i) + "=\"'dev" + std::to_string(i) + "','TEST0::" + std::to_string(100 + i) +
            "::INSTR'\"\n";
  // The installation is laid out before the plug-in is loaded.
  visatest::layoutInstallation(true, conf);
  void *plugin = dlopen(IOCTL_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  gNames = plugin ? reinterpret_cast<Names>(dlsym(plugin, "GetIOControlNames")) : nullptr;
  questra::setTargetURL(1, "");
  // One control container, shared by the warm-up request and every timed call.
  gControl = questra::newContainer();
  questra::setText(gControl, "classString", "?*INSTR");
  questra::setText(gControl, "visaQueryExpr", "?*");
  questra::setU32(gControl, "visaRsrcMode", 0x11);
  // The first request binds the environment's functions, opens the resource
  // manager and fills the cache.
  if (gNames) {
    uint64_t count = 0;
    UHandle list = nullptr;
    // The warm-up's result is discarded and its list freed.
    gNames(1, nullptr, &count, &list, gControl, 0);
    questra::disposeList(list);
  }
}

// reason is 0 for the cached run and 1 for the refreshed run; freeing each list inside the loop is
// part of the timed cost.
void run(benchmark::State &state, int32_t reason) {
  if (!gNames) {
    state.SkipWithError("plug-in not loaded");
    return;
  }
  uint64_t count = 0;
  for (auto _ : state) {
    UHandle list = nullptr;
    if (gNames(1, nullptr, &count, &list, gControl, reason) != 0) state.SkipWithError("request failed");
    questra::disposeList(list);
  }
  // Reports the count from the last call.
  state.counters["names"] = static_cast<double>(count);
}

void BM_GetIOControlNames_Cached(benchmark::State &state) { run(state, 0); }
void BM_GetIOControlNames_Refreshed(benchmark::State &state) { run(state, 1); }
BENCHMARK(BM_GetIOControlNames_Cached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetIOControlNames_Refreshed)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  // Runs before Initialize, so the environment and the cache are ready before any timing.
  setUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
