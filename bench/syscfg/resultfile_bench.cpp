// Saved result files of 10,000 and 100,000 bags: the file provider's load
// (read, parse, sort by expert and item), a search of the loaded file, and
// an import of the found bags into a system that holds the same items. The
// per_bag counter is the time per bag; it stays flat from one size to the
// next when the work is linear in the number of bags.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>

#include <qv/testing/fixtures/syscfg/import_fakes.h>
#include "qv/syscfg/providers/file/ResultDocument.h"
#include "qv/syscfg/providers/file/SysFrameworkFilename.h"

namespace fs = std::filesystem;
using namespace fakes;

namespace {

const Lumwick::CqvSystemUrl kLocal(WideString(L"localhost"));

// Items of experts A and B, half each; about ten items share a model.
void fill(Provider& p, int bags) {
  for (const wchar_t* name : {L"A", L"B"}) {
    FakeExpert* e = p.add(name);
    e->importable = {kModel, kComment};
    for (int i = 0; i < bags / 2; ++i) {
      const std::wstring n = std::wstring(name) + L"item" + std::to_wstring(i);
      e->add({n, L"model" + std::to_wstring(i / 10), L"serial-" + n});
      e->items[n]->SetStringProperty(kComment, L"comment");
    }
  }
}

// The file of a system exported with fill(); identical: every bag the same
// item of expert A.
const std::string& savedFile(int bags, bool identical) {
  static std::map<std::pair<int, bool>, std::string> files;
  std::string& path = files[{bags, identical}];
  if (!path.empty()) return path;
  path = (fs::temp_directory_path() / ("resultfile-" + std::to_string(bags) + (identical ? "-same" : "") + ".xml"))
             .string();
  CQVComObject<PropertyBagCollection>* c = nullptr;
  PropertyBagCollection::Create(nullptr, &c);
  if (identical) {
    Provider one;
    fill(one, 2);
    IztSysPropertyBag4* item = one.fake(L"A")->items.begin()->second;
    CztUriManager::CreateItemURI(kLocal, item);
    for (int i = 0; i < bags; ++i) c->AddPropertyBagInternal(item);
  } else {
    Provider p;
    fill(p, bags);
    for (auto& [name, expert] : p.experts)
      for (auto& [item, bag] : dynamic_cast<FakeExpert*>(expert)->items) {
        CztUriManager::CreateItemURI(kLocal, bag);
        bag->SetChangedTag(kModel);
        c->AddPropertyBagInternal(bag);
      }
  }
  SaveResultDocument(WideString(path.c_str()), S_OK, {}, c);
  static_cast<IztSysPropertyBagCollection4*>(c)->Release();
  return path;
}

SysUrl fileTarget(const std::string& path) { return SysUrl(WideString(("qvsysfile:" + path + "//").c_str())); }

void perBag(benchmark::State& state, int bags) {
  state.counters["per_bag"] = benchmark::Counter(static_cast<double>(state.iterations()) * bags,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Load(benchmark::State& state) {
  const int bags = static_cast<int>(state.range(0));
  SysUrl target = fileTarget(savedFile(bags, state.range(1) != 0));
  for (auto _ : state) {
    SysFrameworkFilename file(nullptr);
    std::list<IztSysExpertInfo*> experts;
    benchmark::DoNotOptimize(file.ParseFileIfNeeded(target).size());
  }
  perBag(state, bags);
}

void BM_Search(benchmark::State& state) {
  const int bags = static_cast<int>(state.range(0));
  SysUrl target = fileTarget(savedFile(bags, false));
  SysFrameworkFilename file(nullptr);
  file.ParseFileIfNeeded(target);
  for (auto _ : state) {
    CQVComObject<PropertyBagCollection>* found = nullptr;
    PropertyBagCollection::Create(nullptr, &found);
    if (file.SearchForItemsAndProperties(target, Names(), ztSysFilterMode_MatchAll, nullptr, found) != S_OK ||
        found->size() != static_cast<std::size_t>(bags))
      state.SkipWithError("search lost bags");
    static_cast<IztSysPropertyBagCollection4*>(found)->Release();
  }
  perBag(state, bags);
}

void BM_Import(benchmark::State& state) {
  const int bags = static_cast<int>(state.range(0));
  SysUrl target = fileTarget(savedFile(bags, false));
  // The file's bags as saved (their item URIs name the exported system).
  SysFrameworkFilename file(nullptr);
  CQVComObject<PropertyBagCollection>* found = nullptr;
  PropertyBagCollection::Create(nullptr, &found);
  for (const auto& [expert, data] : file.ParseFileIfNeeded(target))
    for (const auto& [item, bag] : data.items) {
      bag->SetStringProperty(kModel, L"changed");
      found->AddPropertyBagInternal(bag);
    }
  for (auto _ : state) {
    state.PauseTiming();
    auto* system = new Provider;
    fill(*system, bags);
    state.ResumeTiming();
    int restart = 0;
    std::list<IztSysImportResult*> results;
    const HRESULT hr =
        ImportExport(*system).ImportConfiguration(kLocal, Names(), found, nullptr, 0, 0, nullptr, 0, &restart, results);
    if (hr != S_OK || results.size() != static_cast<std::size_t>(bags)) {
      state.SkipWithError(
          ("import failed: " + std::to_string(hr) + ", " + std::to_string(results.size()) + " results").c_str());
      for (auto* r : results) r->Release();
      delete system;
      break;
    }
    state.PauseTiming();
    for (auto* r : results) r->Release();
    delete system;
    state.ResumeTiming();
  }
  perBag(state, bags);
  static_cast<IztSysPropertyBagCollection4*>(found)->Release();
}

}  // namespace

BENCHMARK(BM_Load)
    ->ArgNames({"bags", "identical"})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->ArgName("bags")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import)->ArgName("bags")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
