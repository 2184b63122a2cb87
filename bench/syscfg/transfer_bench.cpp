// Configuration transfer of 2,000 items over two experts: export, save as a
// result document, reopen as a "qvsysfile:" target, and import into a
// second system that holds the same items (every item updated). Also the
// built-in expert's INI write pass, which pauses a second before and after
// writing.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <qv/testing/fixtures/syscfg/import_fakes.h>
#include "qv/syscfg/experts/builtin/IniFileManager.h"
#include "qv/syscfg/providers/file/ResultDocument.h"
#include "qv/syscfg/providers/file/SysFrameworkFilename.h"

namespace fs = std::filesystem;
using namespace fakes;

namespace {

// Two experts each get this many items, so every benchmark below handles 2,000 items per
// iteration.
constexpr int kItemsPerExpert = 1000;
const Lumwick::CqvSystemUrl kLocal(WideString(L"localhost"));

// Each call builds the same item names, so a second system filled this way holds every exported
// item. Models repeat every 97 items: A item0 and A item97 both get model0.
void fill(Provider& p) {
  for (const wchar_t* name : {L"A", L"B"}) {
    FakeExpert* e = p.add(name);
    e->importable = {kModel, kComment};
    e->delayed = {0x1040000};
    for (int i = 0; i < kItemsPerExpert; ++i) {
      const std::wstring n = std::wstring(name) + L"item" + std::to_wstring(i);
      e->add({n, L"model" + std::to_wstring(i % 97), L"serial-" + n});
      e->items[n]->SetStringProperty(kComment, L"comment");
    }
  }
}

// Exports every expert of p into a new collection, which the caller must release.
CQVComObject<PropertyBagCollection>* exportSystem(Provider& p) {
  CQVComObject<PropertyBagCollection>* c = nullptr;
  PropertyBagCollection::Create(nullptr, &c);
  ImportExport(p).ExportConfiguration(kLocal, p.AllExpertNames(), c);
  return c;
}

// One path serves both BM_Save and BM_Reopen; BM_Reopen writes the file itself, so it does not
// depend on BM_Save having run.
const std::string kFile = (fs::temp_directory_path() / "transfer-bench.xml").string();

void BM_Export(benchmark::State& state) {
  Provider a;
  fill(a);
  for (auto _ : state) {
    auto* c = exportSystem(a);
    benchmark::DoNotOptimize(c->size());
    static_cast<IztSysPropertyBagCollection4*>(c)->Release();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kItemsPerExpert);
}

void BM_Save(benchmark::State& state) {
  Provider a;
  fill(a);
  auto* c = exportSystem(a);
  // Each iteration rewrites the same file; the bytes counter reads its final size.
  for (auto _ : state) SaveResultDocument(WideString(kFile.c_str()), S_OK, {}, c);
  state.counters["bytes"] = static_cast<double>(fs::file_size(kFile));
  state.SetItemsProcessed(state.iterations() * 2 * kItemsPerExpert);
  static_cast<IztSysPropertyBagCollection4*>(c)->Release();
}

void BM_Reopen(benchmark::State& state) {
  Provider a;
  fill(a);
  auto* c = exportSystem(a);
  SaveResultDocument(WideString(kFile.c_str()), S_OK, {}, c);
  static_cast<IztSysPropertyBagCollection4*>(c)->Release();
  // The file target is the path wrapped as "qvsysfile:" + path + "//".
  SysUrl target(WideString(("qvsysfile:" + kFile + "//").c_str()));
  for (auto _ : state) {
    // Each iteration starts from a new file object, so the timed search includes reading and
    // parsing the file.
    SysFrameworkFilename file(nullptr);
    CQVComObject<PropertyBagCollection>* found = nullptr;
    PropertyBagCollection::Create(nullptr, &found);
    file.SearchForItemsAndProperties(target, Names(), ztSysFilterMode_MatchAll, nullptr, found);
    benchmark::DoNotOptimize(found->size());
    static_cast<IztSysPropertyBagCollection4*>(found)->Release();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kItemsPerExpert);
}

void BM_Import(benchmark::State& state) {
  Provider a;
  fill(a);
  auto* bags = exportSystem(a);
  // The model is changed once, before the loop; every iteration imports the same changed bags into
  // a freshly filled b.
  for (IztSysPropertyBag* b : static_cast<BagList&>(*bags)) b->SetStringProperty(kModel, L"changed");
  for (auto _ : state) {
    // Building the receiving system and releasing the results are paused, so the timing covers the
    // import call.
    state.PauseTiming();
    Provider b;
    fill(b);
    state.ResumeTiming();
    int restart = 0;
    std::list<IztSysImportResult*> results;
    const HRESULT hr =
        ImportExport(b).ImportConfiguration(kLocal, Names(), bags, nullptr, 0, 0, nullptr, 0, &restart, results);
    // An import counts as successful only with S_OK and one result per item, 2,000 in all.
    if (hr != S_OK || results.size() != 2u * kItemsPerExpert) state.SkipWithError("import failed");
    state.PauseTiming();
    for (auto* r : results) r->Release();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kItemsPerExpert);
  static_cast<IztSysPropertyBagCollection4*>(bags)->Release();
}

void BM_IniWritePass(benchmark::State& state) {
  Ref<IniFileManager> m = IniFileManager::GetSingletonManager();
  const qv::dsc::NarrowString path((fs::temp_directory_path() / "transfer-bench.ini").c_str());
  for (auto _ : state) {
    // Each pass puts one key, marks the file changed and writes all changed INI files, so the cost
    // measured is one write pass.
    IniPut(m->GetIniHandle(path), "s", "k", "v", 0);
    m->MarkChanged(path);
    m->WriteAllChangedIniFiles();
  }
}

}  // namespace

BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reopen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond);
// Each pass includes the pauses around writing, so two iterations are enough.
BENCHMARK(BM_IniWritePass)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
