// A local search through the framework object over two fake experts that
// report the same N items (one merged bag per item), with call tracing off
// and with trace mask 0x10 (every expert call framed by '>' and '<'
// records in the log file). Run inside testing/sandbox: it writes the
// expert descriptors under /Library.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qv/syscfg/core/SysFramework.h"

namespace fs = std::filesystem;

namespace {

// Experts A and B report 10,000 items, C and D 1,000.
void writeExperts() {
  const fs::path descriptors = "/Library/Application Support/Corvane/syscfgcore", scripts = "/var/tmp/fakeexpert";
  fs::create_directories(descriptors);
  fs::create_directories(scripts);
  std::ofstream ini(descriptors / "bench.ini");
  for (const char* e : {"A", "B", "C", "D"}) {
    ini << "[" << e << "]\nPath = " QV_FAKEEXPERT "\nExpertFactory = createFake" << e << "\n";
    std::ofstream script(scripts / (std::string("createFake") + e + ".script"));
    script << "name " << e << "\n";
    const int n = (*e == 'A' || *e == 'B') ? 10000 : 1000;
    for (int i = 0; i < n; ++i) script << "item " << e << i << " k" << i << "\n";
  }
}

CQVComObject<SysFramework>* framework() {
  static CQVComObject<SysFramework>* f = [] {
    writeExperts();
    fs::create_directories("/var/tmp/benchlog");
    ExpertManager::InitDiagnosticsByValue(L"/var/tmp/benchlog/", 0, 0x01, ztTracer::kTargetFile);
    CQVComObject<SysFramework>* fw = nullptr;
    CQVComObject<SysFramework>::CreateInstance(&fw);
    fw->AddRef();
    fw->Initialize(1, 0, ztSysFilterMode_MatchAny, nullptr);
    return fw;
  }();
  return f;
}

void BM_LocalSearch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const wchar_t* target = n == 10000 ? L"//localhost/A,B" : L"//localhost/C,D";
  CQVComObject<SysFramework>* f = framework();
  ztTracer::gs_traceMask = state.range(1) ? 0x11 : 0x01;
  for (auto _ : state) {
    IztSysEnumPropertyBag* bags = nullptr;
    if (f->SearchForItemsAndProperties(target, &bags) != S_OK) state.SkipWithError("search failed");
    unsigned count = 0;
    IztSysPropertyBag* bag = nullptr;
    while (bags && bags->Next(1, &bag, nullptr) == S_OK) {
      ++count;
      bag->Release();
    }
    if (bags) bags->Release();
    if (static_cast<int>(count) != n) state.SkipWithError("merge lost or doubled items");
  }
  ztTracer::gs_traceMask = 0x01;
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_LocalSearch)
    ->ArgNames({"items", "trace0x10"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
