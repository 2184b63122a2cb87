/*
 * Plans and carries out an import into the local computer. ImportConfiguration keys import and
 * system items by URI and gives every import item one shared Result. It also tracks the system
 * URIs still free to be a destination. Caller options are applied first, then expert matching
 * claims the remaining free destinations, then best-match and possible-match passes repeat until
 * neither asks for another round. The apply steps run once as validation and, only if nothing
 * failed and validateOnly is zero, again for real. Every outcome is folded into one running
 * HRESULT, and each Result's COM object goes to the caller.
 */
#include <new>

#include "ImportExportInternal.h"
#include "qv/syscfg/UriManager.h"

using namespace importexport;
using qv::dsc::WideString;
using Lumwick::CqvSystemUrl;

// ---- Result ---------------------------------------------------------------

void ImportExport::Result::SetDestination(const WideString& uri) {
  // Each setter keeps a copy that the planning code reads back and forwards the same value to the
  // COM object the caller receives. Writing a field directly would let the two disagree.
  destination = uri;
  object->SetDestinationItemURI(uri);
}
void ImportExport::Result::SetPossible(const std::vector<WideString>& list) {
  possible = list;
  WideStringList l(list.begin(), list.end());
  object->SetPossibleDestinationItemURIs(l);
}
void ImportExport::Result::AddPossible(const WideString& uri) {
  // Duplicates are judged without regard to case, so "A" and "a" count once.
  if (containsNoCase(possible, uri)) return;
  possible.push_back(uri);
  object->AddPossibleDestinationItemURI(uri);
}
void ImportExport::Result::AddCreateModes(unsigned bits) {
  // Modes accumulate as a bit union across calls; none is ever removed.
  createModes |= bits;
  object->AddPossibleCreateNewModes(bits);
}
void ImportExport::Result::SetMode(ztSysImportItemMode m) {
  mode = m;
  object->SetImportMode(m);
}
void ImportExport::Result::SetResult(HRESULT hr) {
  result = hr;
  object->SetResult(hr);
}
// The detail text is only forwarded; the Result keeps no copy.
void ImportExport::Result::SetDetail(const WideString& text) { object->SetDetailedResult(text); }

namespace {

std::shared_ptr<ImportExport::Result> newResult(const WideString& source) {
  // The deleter releases the Result's own COM reference, taken after creation, so the object lives
  // on only through references handed out later.
  std::shared_ptr<ImportExport::Result> r(new ImportExport::Result, [](ImportExport::Result* p) {
    QvSafeRelease(p->object);
    delete p;
  });
  check(CQVComObject<ImportResult>::CreateInstance(&r->object));
  r->object->AddRef();
  r->object->SetSourceItemURI(source);
  return r;
}

}  // namespace

// ---- options and the experts' matches -----------------------------------

bool ImportExport::FindItemImportMode(const WideString& uri, const OptionMap& options, ztSysImportItemMode& mode) {
  // Returns false without touching mode when the item has no option.
  auto it = options.find(uri);
  if (it == options.end()) return false;
  mode = it->second->importItemMode;
  return true;
}

// Walks every caller option. An option naming no import item gets a fresh result with mode 3 and
// ZT_E_NOT_FOUND. results.at requires that a Result already exists for every import item. The
// returned step is the last error seen, so NOT_FOUND followed by BAD_MODE returns BAD_MODE.
HRESULT ImportExport::EvaluateUserImportOptions(const ItemMap& importItems, const ItemMap& systemItems,
                                                const OptionMap& options, UriSet& available, ResultMap& results) {
  HRESULT step = S_OK;
  for (const auto& [uri, option] : options) {
    if (!importItems.count(uri)) {
      auto r = newResult(uri);
      r->SetMode(3);
      r->SetResult(ZT_E_NOT_FOUND);
      results[uri] = r;
      step = ZT_E_NOT_FOUND;
      continue;
    }
    auto r = results.at(uri);
    // A null destination becomes empty, which mode 0 rejects with E_INVALIDARG.
    const WideString destination(option->destinationItemURI ? option->destinationItemURI : L"");
    switch (option->importItemMode) {
      case 3:
        r->SetMode(3);
        r->SetResult(S_OK);
        break;
      case 0:
        r->SetMode(0);
        if (destination.empty()) {
          r->SetResult(E_INVALIDARG);
          step = E_INVALIDARG;
        } else {
          r->SetDestination(destination);
          if (systemItems.count(destination)) {
            // Removing it from the free set keeps expert matching from claiming it for another
            // item.
            available.erase(destination);
          } else {
            r->SetResult(ZT_E_NOT_FOUND);
            step = ZT_E_NOT_FOUND;
          }
        }
        break;
      case 1:
      case 2:
        r->SetMode(option->importItemMode);
        break;
      // Modes 4 and 5 set nothing here; EvaluateExpertImportOptions still asks the experts about
      // these items.
      case 4:
      case 5:
        break;
      default:
        r->SetResult(ZT_E_BAD_MODE);
        step = ZT_E_BAD_MODE;
    }
  }
  return step;
}

// Asks each expert plugin for its best match and possible matches. Best and possible names are
// mapped through names (expert, then item name, then system URI). The best match is the one whose
// system item gives that expert's driver slot the highest weight. For example, A picks U with
// weight 5 and B picks V with weight 7, so best is V; on a tie the earlier plugin wins. Returns
// the union of the create-new modes reported.
unsigned ImportExport::GetMatchingItemsHelper(const Names& experts, const NameMap& names, const ItemMap& systemItems,
                                              IztSysPropertyBag2* bag, WideString& best,
                                              std::vector<WideString>& possible) {
  const std::vector<ImportExportProvider::Plugin> plugins = provider_.GetAnyExpertPlugins(experts);
  // Comparison is strict, so a slot whose weight reads as INT32_MIN never becomes best.
  int bestPriority = INT32_MIN;
  unsigned modes = 0;
  UriSet found;
  std::vector<WideString> ordered;  // P, in URI order
  for (const ImportExportProvider::Plugin& plugin : plugins) {
    Held<IztSysExpertImportExport> ie(query<IztSysExpertImportExport>(plugin.expert, IID_IztSysExpertImportExport));
    if (!ie.p) continue;
    CqvBStr bestName;
    Held<IztSysEnumStringList> list;
    unsigned createModes = 0;
    const HRESULT hr = callExpert(
        "HRESULT SysFrameworkLocal::GetMatchingItems(PluginData *, IztSysExpertImportExport *, IztSysPropertyBag2 *, "
        "BSTR *, IztSysEnumStringList **, ULONG *)",
        plugin, {ptrArg("bagToMatch", &bag)},
        {strArg("*bestMatchItem", &bestName), ptrArg("*possibleMatchItems", &list.p),
         ztTraceArg("*supportedCreateNewModes", &createModes)},
        [&] { return ie->GetMatchingItems(bag, &bestName, &list.p, &createModes); });
    // A failing expert contributes no best match, no possible matches and no create modes.
    if (FAILED(hr)) continue;
    auto entry = names.find(plugin.name);
    if (entry != names.end() && nonEmpty(bestName)) {
      auto item = entry->second.find(bestName.ToDSCString());
      if (item != entry->second.end()) {
        auto node = systemItems.find(item->second);
        IztSysPropertyBag* sys = node == systemItems.end() ? nullptr : node->second->GetBag();
        // The expert's slot in the system item, and that slot's priority.
        const int n = readInt(sys, ztSysAttrTag_NumberOfDrivers);
        for (int j = 0; sys && j < n; ++j) {
          CqvBStr slotName;
          check(sys->GetStringProperty(ztSysAttrTag_DriverExpertName0 + static_cast<unsigned>(j), &slotName));
          if (slotName.ToDSCString() != plugin.name) continue;
          // A slot without a readable priority counts as the lowest.
          const int priority = readInt(sys, ztSysAttrTag_DriverWeight0 + static_cast<unsigned>(j), INT32_MIN);
          if (priority > bestPriority) {
            best = item->second;
            bestPriority = priority;
          }
          break;
        }
      }
    }
    wchar_t* name = nullptr;
    // Every returned string is freed whether or not it maps. Names the expert map does not know
    // are dropped.
    while (list.p && list->Next(1, &name, nullptr) == S_OK) {
      if (entry != names.end()) {
        auto item = entry->second.find(WideString(name ? name : L""));
        if (item != entry->second.end()) found.insert(item->second);
      }
      QvSysFreeString(name);
    }
    modes |= createModes;
  }
  // Appends to what the caller passed rather than replacing it.
  possible.insert(possible.end(), found.begin(), found.end());
  return modes;
}

HRESULT ImportExport::EvaluateExpertImportOptions(const NameMap& names, const ItemMap& importItems,
                                                  const ItemMap& systemItems, const OptionMap& options,
                                                  UriSet& available, ResultMap& results) {
  Names experts;
  for (const auto& e : names) experts.push_back(e.first);
  Claims claims;
  for (const auto& [uri, node] : importItems) {
    ztSysImportItemMode m;
    // Items the caller gave a firm mode keep it; only items with no option or with mode 4 or 5 are
    // matched.
    if (FindItemImportMode(uri, options, m) && m != 4 && m != 5) continue;
    WideString best;
    std::vector<WideString> possible;
    Held<IztSysPropertyBag2> bag2(query<IztSysPropertyBag2>(node->GetBag(), IID_IztSysPropertyBag2));
    const unsigned modes = GetMatchingItemsHelper(experts, names, systemItems, bag2.p, best, possible);
    auto r = results.at(uri);
    // A best match is claimed only if it is still free; otherwise only the possible list and modes
    // are recorded.
    if (!best.empty() && available.count(best)) claims[best].push_back(r);
    r->SetPossible(possible);
    r->AddCreateModes(modes);
  }
  return SettleClaims(claims, available);
}

// One claimant gets the destination, mode 0 and S_FALSE. With several claimants, every one gets
// the destination and ZT_E_IMPORT_AMBIGUOUS. Either way, the destination leaves the free set.
HRESULT ImportExport::SettleClaims(const Claims& claims, UriSet& available) {
  HRESULT step = S_OK;
  for (const auto& [destination, claimants] : claims) {
    for (const auto& r : claimants) {
      r->SetDestination(destination);
      r->SetMode(0);
      r->SetResult(claimants.size() == 1 ? S_FALSE : ZT_E_IMPORT_AMBIGUOUS);
    }
    available.erase(destination);
    if (claimants.size() > 1) step = ZT_E_IMPORT_AMBIGUOUS;
  }
  return step;
}

// ---- the destination system ----------------------------------------------

CQVComObject<PropertyBagCollection>* ImportExport::GetBagsOnSystemForImport(const CqvSystemUrl& url,
                                                                            const Names& experts,
                                                                            IztSysEnumPropertyBag* systemBags) {
  // Guard releases the new collection if anything throws. Clearing it at the end hands the
  // reference to the caller.
  CQVComObject<PropertyBagCollection>* collection = nullptr;
  check(PropertyBagCollection::Create(provider_.Owner(), &collection));
  struct Guard {
    CQVComObject<PropertyBagCollection>* c;
    ~Guard() {
      if (c) c->Release();
    }
  } guard{collection};
  // Caller-supplied system bags are cloned, so the caller's bags are never changed. Each given bag
  // is released before check, so a failed clone does not leak it.
  if (systemBags) {
    systemBags->Reset();
    IztSysPropertyBag* given = nullptr;
    while (systemBags->Next(1, &given, nullptr) == S_OK) {
      IztSysPropertyBag* clone = nullptr;
      const HRESULT hr = given->Clone(&clone);
      QvSafeRelease(given);
      check(hr);
      Held<IztSysPropertyBag> hold(clone);
      int n = 0;
      check(clone->GetIntegerProperty(ztSysAttrTag_NumberOfDrivers, &n));
      std::vector<CqvBStr> unwanted;
      for (int i = 0; i < n; ++i) {
        CqvBStr name;
        check(clone->GetStringProperty(ztSysAttrTag_DriverExpertName0 + static_cast<unsigned>(i), &name));
        bool wanted = false;
        // Expert names are compared exactly, as wide strings.
        for (const WideString& e : experts) wanted = wanted || e == name.ToDSCString();
        if (!wanted) unwanted.push_back(name);
      }
      // This also drops a bag with zero drivers, since then both counts are zero.
      if (static_cast<int>(unwanted.size()) == n) continue;  // none of its experts is wanted
      if (!unwanted.empty()) {
        // The collection removes experts only from its members: a scratch
        // collection holds the clone while they go.
        CQVComObject<PropertyBagCollection>* scratch = nullptr;
        check(PropertyBagCollection::Create(nullptr, &scratch));
        Held<IztSysPropertyBagCollection4> holdScratch(scratch);
        check(scratch->AddPropertyBagInternal(clone));
        std::vector<const wchar_t*> names;
        for (const CqvBStr& s : unwanted) names.push_back(s ? static_cast<const wchar_t*>(s) : L"");
        // The count reported through whole is not used.
        int whole = 0;
        check(scratch->RemoveExpertsFromPropertyBag(clone, static_cast<unsigned>(names.size()), names.data(), &whole));
      }
      check(collection->AddPropertyBag(clone));
    }
  } else {
    // Without given bags, the system is searched and every changed mark is cleared. Only changes
    // the import makes later are then persisted.
    check(provider_.SearchForItemsAndProperties(url, experts, ztSysFilterMode_MatchAll, nullptr, collection));
    for (IztSysPropertyBag* b : static_cast<BagList&>(*collection)) {
      Held<IztSysPropertyBag2> b2(query<IztSysPropertyBag2>(b, IID_IztSysPropertyBag2));
      if (b2.p) b2->ClearChangedTags();
    }
  }
  RemoveNotPresentItems(collection);
  guard.c = nullptr;
  return collection;
}

// Builds expert, then item name, then system URI, pairing the parsed lists by index up to the
// shorter one. A later bag with the same pair overwrites an earlier one. A URI that fails to parse
// throws.
ImportExport::NameMap ImportExport::CreateExpertItemNameMap(PropertyBagCollection* collection) {
  NameMap map;
  for (IztSysPropertyBag* bag : static_cast<BagList&>(*collection)) {
    const WideString uri = ItemUri(bag);
    CqvSystemUrl target;
    Names experts, items;
    check(CztUriManager::ParseURI(uri, target, experts, &items, true));
    for (std::size_t i = 0; i < experts.size() && i < items.size(); ++i) map[experts[i]][items[i]] = uri;
  }
  return map;
}

// ---- the import ------------------------------------------------------------

HRESULT ImportExport::ImportConfiguration(const CqvSystemUrl& url, const Names& callerExperts,
                                          IztSysEnumPropertyBag* importBags, IztSysEnumPropertyBag* systemBags,
                                          unsigned systemMode, unsigned optionCount,
                                          const ztSysItemImportOption* options, int validateOnly,
                                          int* restartRequired, std::list<IztSysImportResult*>& out) {
  // *restartRequired is zeroed before the mode check, so even a ZT_E_BAD_MODE return leaves it set
  // to 0.
  if (!importBags || !restartRequired || (optionCount && !options)) return E_POINTER;
  *restartRequired = 0;
  if (systemMode > 3) return ZT_E_BAD_MODE;
  return resultOf([&]() -> HRESULT {
    OptionMap optionMap;
    for (unsigned i = 0; i < optionCount; ++i) {
      // A null item URI is the empty text: no import item has it, so that option gets its own result.
      const wchar_t* uri = options[i].sourceItemURI ? options[i].sourceItemURI : L"";
      // Two options for the same source URI make the whole import fail with E_INVALIDARG.
      if (!optionMap.emplace(WideString(uri), &options[i]).second) return E_INVALIDARG;
    }
    // An empty expert list means every expert the provider knows.
    const Names experts = callerExperts.empty() ? provider_.AllExpertNames() : callerExperts;

    CQVComObject<PropertyBagCollection>* system = GetBagsOnSystemForImport(url, experts, systemBags);
    Held<IztSysPropertyBagCollection4> holdSystem(system);

    ItemMap importItems, systemItems;
    NodeList importTops, systemTops;
    UriSet available;
    PopulateContainersForImport(importBags, importItems, importTops, nullptr);
    // Only the system side fills the free set; import items never become destinations.
    PopulateContainersForImport(system, systemItems, systemTops, &available);
    NameMap names = CreateExpertItemNameMap(system);

    ResultMap results;
    // Created before any evaluator runs, since they look results up with at and would throw for a
    // missing item.
    for (const auto& item : importItems) results[item.first] = newResult(item.first);

    HRESULT running = EvaluateUserImportOptions(importItems, systemItems, optionMap, available, results);
    Combine(running, EvaluateExpertImportOptions(names, importItems, systemItems, optionMap, available, results));
    AddFrameworkPossibleMatches(system, importItems, systemItems, optionMap, results);

    bool again;
    HRESULT processed;
    // Either pass may set again to ask for another round. Only the last round's processed code is
    // kept.
    do {
      again = false;
      Combine(running, FindBestMatchesFromPossible(system, importTops, importItems, systemItems, available, results,
                                                   again));
      processed = ProcessPossibleMatches(systemMode, importItems, available, available, optionMap, results, again);
    } while (again);
    Combine(running, processed);

    ChangedTagMap changed = PrepareChangedTagsForImport(importTops, systemItems, results);
    // The validate argument 1 runs creation and persist as a dry run first, so the real steps
    // below run only if that pass left running non-negative.
    Combine(running, CreateNewItemsForImport(url, experts, importItems, importTops, 1, results));
    Combine(running, PersistItemsForImport(systemTops, changed, 1, nullptr, results));
    if (running >= 0 && !validateOnly) {
      Combine(running, RenameItemsForImport(systemItems, changed, names, results));
      Combine(running, CreateNewItemsForImport(url, experts, importItems, importTops, 0, results));
      Combine(running, PersistItemsForImport(systemTops, changed, 0, restartRequired, results));
    }
    // Each object gets one added reference for the caller. The list follows the results map's key
    // order.
    for (auto& entry : results) {
      entry.second->object->AddRef();
      out.push_back(entry.second->object);
    }
    return running;
  });
}
