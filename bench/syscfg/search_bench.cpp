// The collection work of a local search over two experts that report the
// same N instruments: each expert fills a private collection (identity
// search on every add), then its bags are found and merged into, or added
// to, the result collection.
#include <benchmark/benchmark.h>

#include <string>

#include "qv/syscfg/Collection.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/UriManager.h"

namespace {

// Makes instrument i's bag for the named expert; the host and item name depend only on i, so
// experts A and B produce matching bags for each i. The host comes from i: i = 260 gives
// 10.0.1.10. The caller owns the returned reference.
IztSysPropertyBag4* instrument(const wchar_t* expert, int i) {
  IztSysPropertyBag4* bag = nullptr;
  CztDynamicPropertyBag::Create(&bag);
  const std::wstring host = L"10.0." + std::to_wstring(i / 250) + L"." + std::to_wstring(i % 250);
  const std::wstring item = L"TCPIP0::" + host + L"::inst0::INSTR";
  bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1);
  bag->SetStringProperty(ztSysAttrTag_DriverExpertName0, expert);
  bag->SetStringProperty(ztSysAttrTag_DriverItemName0, item.c_str());
  bag->SetIntegerProperty(ztSysAttrTag_DriverWeight0, 0);
  bag->SetBooleanProperty(0x1009000, 0);
  bag->SetBooleanProperty(0x1001000, 1);
  bag->SetUnsignedIntegerProperty(0x1002000, 6);
  bag->SetStringProperty(0x1033000, host.c_str());
  bag->SetBooleanProperty(0x1034000, 1);
  return bag;
}

using Coll = CQVComObject<PropertyBagCollection>;

// Plays one expert's part in a search: it fills a private collection, then walks it and either
// merges each bag into a matching bag already in target or adds it and gives it an item URI. For
// expert A, target starts empty, so every bag is added; the size check in BM_TwoExpertSearch
// expects each of B's bags to find its match.
void expertSearch(Coll* target, const wchar_t* expert, int n) {
  Coll* priv = nullptr;
  PropertyBagCollection::Create(nullptr, &priv);
  priv->SetExpertMatchingPolicy(0);
  for (int i = 0; i < n; ++i) {
    IztSysPropertyBag4* bag = instrument(expert, i);
    priv->AddPropertyBag(bag);
    bag->Release();
  }
  IztSysPropertyBag* bag = nullptr;
  while (priv->Next(1, &bag, nullptr) == S_OK) {
    IztSysPropertyBag* found = nullptr;
    // On S_OK the lookup hands back found, which is released once the merge is done.
    if (target->FindPropertyBag(bag, nullptr, &found) == S_OK) {
      target->MergePropertyBags(bag, found, 0);
      found->Release();
    } else {
      target->AddPropertyBag(bag);
      CztUriManager::CreateItemURI(Lumwick::CqvSystemUrl(), bag);
    }
    // Each bag from Next is released here, whichever branch it took.
    bag->Release();
  }
  static_cast<IztSysPropertyBagCollection4*>(priv)->Release();
}

void BM_TwoExpertSearch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Coll* result = nullptr;
    PropertyBagCollection::Create(nullptr, &result);
    expertSearch(result, L"A", n);
    expertSearch(result, L"B", n);
    // Exactly n bags must remain: 2n means B's bags were added instead of merged, and fewer than n
    // means bags were lost.
    if (static_cast<int>(result->size()) != n) state.SkipWithError("merge lost or doubled items");
    static_cast<IztSysPropertyBagCollection4*>(result)->Release();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// Iterations(1): each size is timed in a single pass.
BENCHMARK(BM_TwoExpertSearch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
