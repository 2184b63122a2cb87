/*
 * Exports the local computer's configuration into a collection of item bags. A search first fills
 * the collection with every matching item. For each bag, the URI is parsed into expert and item
 * names, and the experts named there are asked for their delayed tags, which are then refreshed
 * into the bag. The bag's changed-tag set is then reset to exactly the tags those experts call
 * importable. Bags that fail with a thrown HRESULT keep what they had. Bags whose tag 0x1024000
 * equals zero are removed at the end.
 */
#include "ImportExportInternal.h"
#include "qv/syscfg/UriManager.h"

using namespace importexport;
using qv::dsc::WideString;
using Lumwick::CqvSystemUrl;

// The fallback set. GetDelayedTagsHelper merges it into its answer whenever some expert lacks
// IztSysExpert3 or answers E_NOTIMPL.
const unsigned ImportExport::kDefaultDelayedTags[15] = {0x1040000, 0x103d000, 0x1015000, 0x1017000, 0x1069000,
                                                        0x1016000, 0x10a0000, 0x102d000, 0x1011000, 0x1012000,
                                                        0x102f000, 0x1075000, 0x102e000, 0x1059000, 0x105a000};

// A failed read goes to check rather than yielding an empty URI. The per-bag catch in
// ExportConfiguration handles failures that surface this way.
WideString ImportExport::ItemUri(IztSysPropertyBag* bag) {
  CqvBStr uri;
  check(bag->GetStringProperty(ztSysAttrTag_ItemURI, &uri));
  return uri.ToDSCString();
}

template <>
void ztTracerStringContents<PluginArg>(std::ostream& os, const ztTracerArg& arg) {
  // Trace output prefers the plugin's display name and falls back to its name when the display
  // name is empty; every entry ends with a space.
  const ImportExportProvider::Plugin* p = static_cast<const PluginArg*>(arg.value)->plugin;
  os << arg.name << "=" << qv::dsc::NarrowString(p->display.empty() ? p->name : p->display).c_str() << " ";
}

namespace {
// Collects tags until Next stops returning S_OK. A null enumerator adds nothing, so an expert that
// returned no list is harmless.
void drain(IztSysEnumPropertyTag* e, std::set<unsigned>& into) {
  unsigned t;
  while (e && e->Next(1, &t, nullptr) == S_OK) into.insert(t);
}
}  // namespace

// Plugins are paired with item names by index. With experts {A,B} and items {x}, A is asked about
// "x" and B about the empty string. The set keeps the union sorted and without duplicates.
std::vector<unsigned> ImportExport::GetDelayedTagsHelper(const Names& experts, const Names& items) {
  if (experts.empty()) return {};
  const std::vector<ImportExportProvider::Plugin> plugins = provider_.GetAllExpertPlugins(experts);
  std::set<unsigned> tags;
  bool fallback = false;
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    Held<IztSysExpert3> e3(query<IztSysExpert3>(plugins[i].expert, IID_IztSysExpert3));
    if (!e3.p) {
      fallback = true;
      continue;
    }
    const wchar_t* item = i < items.size() ? items[i].c_str() : L"";
    Held<IztSysEnumPropertyTag> delayed;
    const HRESULT hr = callExpert(
        "HRESULT SysFrameworkLocal::GetDelayedTags(PluginData *, IztSysExpert3 *, LPCWSTR, IztSysEnumPropertyTag **)",
        plugins[i], {strArg("itemName", &item)}, {ptrArg("delayedTags", &delayed.p)},
        [&] { return e3->GetDelayedTags(item, &delayed.p); });
    // Drained whatever hr was, since the expert may have filled the list even when reporting an
    // error.
    drain(delayed.p, tags);
    // E_NOTIMPL adds the fallback tags but still keeps anything this expert returned.
    if (hr == E_NOTIMPL) fallback = true;
  }
  if (fallback) tags.insert(std::begin(kDefaultDelayedTags), std::end(kDefaultDelayedTags));
  return std::vector<unsigned>(tags.begin(), tags.end());
}

// Unlike the delayed tags, there is no fallback here. Experts without the interface, or whose call
// fails, simply contribute nothing, because the call's result is ignored.
std::set<unsigned> ImportExport::GetImportableTagsHelper(const Names& experts, const Names& items,
                                                         IztSysPropertyBag* bag) {
  std::set<unsigned> tags;
  if (!experts.empty()) {
    const std::vector<ImportExportProvider::Plugin> plugins = provider_.GetAllExpertPlugins(experts);
    for (std::size_t i = 0; i < plugins.size(); ++i) {
      Held<IztSysExpertImportExport> ie(query<IztSysExpertImportExport>(plugins[i].expert, IID_IztSysExpertImportExport));
      if (!ie.p) continue;
      const wchar_t* item = i < items.size() ? items[i].c_str() : L"";
      Held<IztSysEnumPropertyTag> importable;
      callExpert(
          "HRESULT SysFrameworkLocal::GetImportableTags(PluginData *, IztSysExpertImportExport *, LPCWSTR, "
          "IztSysEnumPropertyTag **)",
          plugins[i], {strArg("itemName", &item)}, {ptrArg("importableTags", &importable.p)},
          [&] { return ie->GetImportableTags(item, &importable.p); });
      drain(importable.p, tags);
    }
  }
  // Added from the bag alone, so it applies even when the URI names no experts.
  if (readBool(bag, ztSysAttrTag_DriverFlag0)) tags.insert(ztSysAttrTag_DriverUserAlias0);
  return tags;
}

void ImportExport::RemoveNotPresentItems(IztSysPropertyBagCollection3* collection) {
  IztSysPropertyBag4* filter = nullptr;
  check(CztDynamicPropertyBag::Create(&filter));
  Held<IztSysPropertyBag4> holdFilter(filter);
  // The filter matches bags whose tag 0x1024000 holds zero; those are the ones removed.
  filter->SetIntegerProperty(0x1024000, 0);
  Held<IztSysEnumPropertyBag> matching;
  // A failed filter, or any answer other than S_OK, leaves the collection untouched.
  if (collection->FilterItemsAndProperties(ztSysFilterMode_MatchAll, filter, &matching.p) != S_OK || !matching.p)
    return;
  IztSysPropertyBag* bag = nullptr;
  while (matching->Next(1, &bag, nullptr) == S_OK) {
    collection->RemovePropertyBag(bag);
    // Each enumerated bag carries a reference, which is released once the bag is out of the
    // collection.
    QvSafeRelease(bag);
  }
}

HRESULT ImportExport::ExportConfiguration(const CqvSystemUrl& url, const Names& experts,
                                          PropertyBagCollection* collection) {
  return resultOf([&]() -> HRESULT {
    // The search result is only kept for the return value. The walk runs even if the search
    // failed, over whatever bags it left in the collection.
    const HRESULT result = provider_.SearchForItemsAndProperties(url, experts, ztSysFilterMode_MatchAll, nullptr,
                                                                 collection);
    // The list is walked as it stands; bags are removed only after the walk.
    const std::vector<IztSysPropertyBag*> bags(collection->begin(), collection->end());
    for (IztSysPropertyBag* b : bags) {
      try {
        Held<IztSysPropertyBag4> bag(query<IztSysPropertyBag4>(b, IID_IztSysPropertyBag4));
        if (!bag.p) continue;
        const WideString uri = ItemUri(bag.p);
        CqvSystemUrl target;
        Names names, items;
        // The parse result is not checked. If it fails, names stay empty, GetDelayedTagsHelper
        // returns nothing, and only the DriverFlag0 alias tag can become changed.
        CztUriManager::ParseURI(uri, target, names, &items, true);
        const std::vector<unsigned> delayed = GetDelayedTagsHelper(names, items);
        if (!delayed.empty())
          provider_.PopulateOrRefreshProperties(target, names, items, bag.p, static_cast<unsigned>(delayed.size()),
                                                delayed.data(), 0);
        // Clearing first makes the changed set equal to the importable set rather than a union
        // with earlier marks.
        bag->ClearChangedTags();
        for (unsigned t : GetImportableTagsHelper(names, items, bag.p)) bag->SetChangedTag(t);
      } catch (HRESULT) {
        // This bag keeps what it had; the export goes on.
      }
    }
    // Runs after the walk, so removed bags were still refreshed and marked before leaving.
    RemoveNotPresentItems(collection);
    return result;
  });
}
