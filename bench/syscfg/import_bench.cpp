// An import whose items the system holds under other names and serial
// numbers: the expert names no best match, each item's one candidate (the
// system item of its model) goes through the framework's best-match pass
// before it is settled. The per_item counter is the time per imported item;
// it stays flat from one size to the next when that pass is linear.
#include <benchmark/benchmark.h>

#include <string>

#include <qv/testing/fixtures/syscfg/import_fakes.h>

using namespace fakes;

namespace {

const Lumwick::CqvSystemUrl kLocal(WideString(L"localhost"));

// Expert A with one item per model; prefix and serial differ per side.
void fill(Provider& p, int items, const std::wstring& prefix, const std::wstring& serial) {
  FakeExpert* e = p.add(L"A");
  e->importable = {kModel, kComment};
  for (int i = 0; i < items; ++i) {
    const std::wstring n = std::to_wstring(i);
    e->add({prefix + n, L"model" + n, serial + n});
  }
}

void BM_ImportByModel(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  Provider source;
  fill(source, items, L"moved", L"other-");
  CQVComObject<PropertyBagCollection>* bags = nullptr;
  PropertyBagCollection::Create(nullptr, &bags);
  source.SearchForItemsAndProperties(kLocal, Names(), 1, nullptr, bags);
  for (IztSysPropertyBag* b : static_cast<BagList&>(*bags)) {
    IztSysPropertyBag4* b4 = nullptr;
    b->QueryInterface(IID_IztSysPropertyBag4, reinterpret_cast<void**>(&b4));
    b4->ClearChangedTags();
    b4->SetStringProperty(kComment, L"changed");
    b4->Release();
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto* system = new Provider;
    fill(*system, items, L"item", L"serial-");
    state.ResumeTiming();
    int restart = 0;
    std::list<IztSysImportResult*> results;
    const HRESULT hr =
        ImportExport(*system).ImportConfiguration(kLocal, Names(), bags, nullptr, 0, 0, nullptr, 0, &restart, results);
    state.PauseTiming();
    bool settled = results.size() == static_cast<std::size_t>(items);
    for (auto* r : results) {
      CqvBStr destination;
      settled = settled && SUCCEEDED(r->GetDestinationItemURI(&destination)) && destination && destination.length();
      r->Release();
    }
    delete system;
    state.ResumeTiming();
    if (FAILED(hr) || !settled) {
      state.SkipWithError(("import failed or left items without a destination: " + std::to_string(hr)).c_str());
      break;
    }
  }
  state.counters["per_item"] = benchmark::Counter(static_cast<double>(state.iterations()) * items,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  static_cast<IztSysPropertyBagCollection4*>(bags)->Release();
}

}  // namespace

BENCHMARK(BM_ImportByModel)->ArgName("items")->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
